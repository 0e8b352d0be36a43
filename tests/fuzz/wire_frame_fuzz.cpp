// Fuzzes the agent's wire reader with arbitrary bytes: as the stream of a
// connection, cut into frames whose texts are decoded by their kind, and as
// one message text, decoded as a request, an answer and a progress notice.
// What must hold for every input: nothing crashes; the stream is cut into the
// same frames whether it comes at once or in small pieces, and a frame over
// the limit ends it the same way; a text that is refused leaves the output as
// it was; a text that is accepted encodes again, and that text decodes and
// encodes to the same text (what one side writes, the other reads unchanged).
//
// The same bytes are also sent as a client of the agent's local server (in
// this process), which mostly ends inside a frame: an input of even length
// half-closes its connection and must get one answer for each whole frame
// (and one for a frame over the limit), then the end; one of odd length
// closes at once, and the server must close and free that connection (it
// holds the descriptors it held before).
#include "fuzz_check.h"
#include "../support/test_dirs.h"

#include <QXLAgent/QXLAgentServer.h>
#include <QXLAgent/QXLAgentWire.h>

#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

template <class T>
void roundTrip(const std::string& text) {
    T decoded;
    decoded.id = "untouched";
    if (QXLAgent::decode(text, decoded) != 0) {
        QXP_FUZZ_CHECK(decoded.id == "untouched", "a refused text changed the output");
        return;
    }
    std::string first;
    if (QXLAgent::encode(decoded, first) != 0)
        return;  // decoded but not sendable (a request without target or command)
    T again;
    QXP_FUZZ_CHECK(QXLAgent::decode(first, again) == 0, "an encoded text can't be decoded");
    std::string second;
    QXP_FUZZ_CHECK(QXLAgent::encode(again, second) == 0, "a decoded text can't be encoded again");
    QXP_FUZZ_CHECK(first == second, "a text changes on its way through decode and encode");
}

struct Frame {
    unsigned char kind;
    std::string text;
    bool operator==(const Frame& other) const { return kind == other.kind && text == other.text; }
};

// Small, so that the limit is met often.
const size_t FRAME_LIMIT = 1 << 16;

// The frames of stream fed in pieces of piece bytes (0: at once); broken is
// set when it ended in a frame over the limit.
std::vector<Frame> framesOf(const std::string& stream, size_t piece, bool& broken) {
    QXLAgent::FrameBuffer buffer;
    buffer.setLimit(FRAME_LIMIT);
    std::vector<Frame> frames;
    broken = false;
    const size_t step = piece == 0 ? stream.size() : piece;
    for (size_t at = 0; at < stream.size() && !broken; at += step) {
        buffer.append(stream.data() + at, std::min(step, stream.size() - at));
        QXLAgent::FrameView frame;
        int got;
        while ((got = buffer.next(frame)) == 1)
            frames.push_back(Frame{frame.kind, std::string(frame.text, frame.size)});
        broken = got < 0;
    }
    return frames;
}

// Answers every request with its own arguments, after one progress notice.
class EchoDispatcher : public QXLAgent::QXLAgentDispatcher {
public:
    void dispatch(const QXLAgent::QXLAgentRequest& request, const QXLAgent::ProgressReporter& progress,
                  QXLAgent::QXLAgentAnswer& answer) override {
        progress(QXL::QXLRequestProgressData("echo"));
        answer.result.reset(request.args->copy(0), [](QXL::QXLMessage* m) { m->destroy(); });
    }
};

std::string g_socket;  // the local server's, once it runs

size_t openDescriptors() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Starts the local server, once per process, in a folder of its own (libFuzzer
// may run several processes of this target at once), with the frame limit of
// framesOf. It serves until the process ends.
void startServer() {
    if (!g_socket.empty())
        return;
    const std::string folder = qxptest::makeUniqueFolder(qxptest::programStateFolder(), "wire-", nullptr);
    QXP_FUZZ_CHECK(!folder.empty(), "can't make a folder for the server's socket");
    g_socket = folder + "/agent.sock";
    QXL::QXLMessageLimits small = QXL::QXLMessage::limits();
    small.maxTextSize = FRAME_LIMIT;
    const QXL::QXLMessageLimits previous = QXL::QXLMessage::setLimits(small);
    QXLAgent::QXLAgentServerOptions options;
    options.socketPath = g_socket;
    // Never destroyed: it serves every input, and its threads run until the end.
    static QXLAgent::QXLAgentServer* const server =
        new QXLAgent::QXLAgentServer(std::make_shared<EchoDispatcher>(), options);
    const int started = server->start();
    QXL::QXLMessage::setLimits(previous);
    QXP_FUZZ_CHECK(started == 0, "the local server does not start");
    static std::string removeAtExit;
    removeAtExit = folder;
    std::atexit([] {
        ::unlink((removeAtExit + "/agent.sock").c_str());
        ::rmdir(removeAtExit.c_str());
    });
}

int connectToServer() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QXP_FUZZ_CHECK(fd >= 0, "no socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, g_socket.c_str(), sizeof(address.sun_path) - 1);
    QXP_FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0,
                   "can't connect to the local server");
    return fd;
}

// Sends stream on fd (all of it, or until the server ends the stream),
// half-closes when halfClose is set, and reads what comes back meanwhile (so
// the server never waits to write) until the end of the stream, or, without
// halfClose, until all was sent. The answers counted; ended: the end came.
size_t exchange(int fd, const std::string& stream, bool halfClose, bool& ended) {
    QXLAgent::FrameBuffer in;
    size_t sent = 0, answered = 0;
    ended = false;
    if (stream.empty() && halfClose)
        ::shutdown(fd, SHUT_WR);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended && !(sent == stream.size() && !halfClose) && std::chrono::steady_clock::now() < giveUp) {
        struct pollfd item = {fd, static_cast<short>(POLLIN | (sent < stream.size() ? POLLOUT : 0)), 0};
        if (::poll(&item, 1, 100) <= 0)
            continue;
        if (item.revents & POLLOUT) {
            const ssize_t wrote = ::send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (wrote > 0)
                sent += static_cast<size_t>(wrote);
            else if (wrote < 0 && errno != EAGAIN && errno != EINTR)
                sent = stream.size();  // the server ended the stream (a frame over the limit)
            if (sent == stream.size() && halfClose)
                ::shutdown(fd, SHUT_WR);
        }
        if (item.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = in.readFrom(fd, 65536);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                ended = true;
            QXLAgent::FrameView frame;
            while (in.next(frame) == 1)
                if (frame.kind == QXLAgent::FRAME_ANSWER)
                    ++answered;
        }
    }
    return answered;
}

// Sends stream to the local server as one client and ends as the input's
// length says; `answers`: the answers it must get before the end when it
// half-closes.
void sendAndEnd(const std::string& stream, size_t answers) {
    startServer();
    const size_t before = openDescriptors();
    const bool halfClose = stream.size() % 2 == 0;
    int fd = connectToServer();
    bool ended = false;
    const size_t answered = exchange(fd, stream, halfClose, ended);
    ::close(fd);
    if (halfClose) {
        QXP_FUZZ_CHECK(ended, "a half-closed connection was not ended by the server");
        QXP_FUZZ_CHECK(answered == answers, "a half-closed client did not get one answer for each frame");
    }
    // One request on a connection of its own, read to its end: the server
    // takes connections in order, so it has taken the one above by then.
    static const std::string request = [] {
        QXLAgent::QXLAgentRequest echo;
        echo.target = "fuzz";
        echo.command = "after";
        echo.args = QXLAgent::newMessage();
        std::string text;
        QXP_FUZZ_CHECK(QXLAgent::encode(echo, text) == 0, "can't encode a request");
        char header[QXLAgent::FRAME_HEADER_SIZE];
        QXLAgent::putFrameHeader(QXLAgent::FRAME_REQUEST, text.size(), header);
        return std::string(header, sizeof(header)) + text;
    }();
    fd = connectToServer();
    const size_t served = exchange(fd, request, true, ended);
    ::close(fd);
    QXP_FUZZ_CHECK(ended && served == 1, "the server does not serve a client after another");
    // Then it lets go of the connection once it is over.
    bool freed = false;
    for (int i = 0; i < 20000 && !(freed = openDescriptors() == before); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    QXP_FUZZ_CHECK(freed, "the server keeps a connection its client ended");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    bool broken = false, brokenInPieces = false;
    const std::vector<Frame> frames = framesOf(input, 0, broken);
    QXP_FUZZ_CHECK(framesOf(input, 3, brokenInPieces) == frames, "the frames depend on how the stream came");
    QXP_FUZZ_CHECK(broken == brokenInPieces, "the limit depends on how the stream came");
    for (const Frame& frame : frames) {
        // A frame written again with its header reads back the same.
        char header[QXLAgent::FRAME_HEADER_SIZE];
        QXLAgent::putFrameHeader(frame.kind, frame.text.size(), header);
        bool again = false;
        const std::vector<Frame> reread = framesOf(std::string(header, sizeof(header)) + frame.text, 0, again);
        QXP_FUZZ_CHECK(!again && reread.size() == 1 && reread[0] == frame, "a frame does not read back");
        if (frame.kind == QXLAgent::FRAME_REQUEST)
            roundTrip<QXLAgent::QXLAgentRequest>(frame.text);
        else if (frame.kind == QXLAgent::FRAME_ANSWER)
            roundTrip<QXLAgent::QXLAgentAnswer>(frame.text);
        else if (frame.kind == QXLAgent::FRAME_PROGRESS)
            roundTrip<QXLAgent::QXLAgentProgress>(frame.text);
    }
    roundTrip<QXLAgent::QXLAgentRequest>(input);
    roundTrip<QXLAgent::QXLAgentAnswer>(input);
    roundTrip<QXLAgent::QXLAgentProgress>(input);
    sendAndEnd(input, frames.size() + (broken ? 1 : 0));
    return 0;
}
