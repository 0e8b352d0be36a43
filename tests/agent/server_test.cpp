// The serving core with dispatchers inside the test process, reached through
// the real client over its Unix socket (and raw frames where no client would
// send them).
#include "agent_test_support.h"

#include <QXLAgent/QXLAgentServer.h>
#include <QXLAgent/QXLAgentTestDispatcher.h>

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace QXLAgent;
using agenttest::makeRequest;
using agenttest::valueOf;

namespace {

// The built-in test operator plus "gate": "block" waits until the test opens
// the gate, "report" reports one notice and then waits the same way,
// "stream" sends progress notices until then, "throw" throws,
// "threads" reports progress from another thread, "ends" reports the notice
// that the work is over ("finish") between others of its own and of another
// thread.
class GateDispatcher : public QXLAgentDispatcher {
public:
    void dispatch(const QXLAgentRequest& request, const ProgressReporter& progress,
                  QXLAgentAnswer& answer) override {
        if (request.target != "gate") {
            m_test.dispatch(request, progress, answer);
            ++m_dispatched;
            return;
        }
        if (request.command == "block" || request.command == "report") {
            if (request.command == "report") {
                QXL::QXLRequestProgressData data("before the gate");
                data.percentage = 7;
                progress(data);
            }
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_blocked;
            m_changed.notify_all();
            // Bounded, so a failing test cannot hang the run.
            const bool opened = m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_open; });
            --m_blocked;
            std::unique_ptr<QXL::QXLMessageIterator> it(answer.result->createIterator());
            it->putValue(std::string(opened ? "opened" : "timed out"), std::string("gate"));
        } else if (request.command == "stream") {
            // Progress notice after notice until the gate opens. Bounded by
            // time, as "block" is, not by a count of notices: a loaded machine
            // may run the stream to any count before the test's thread goes
            // on, and a stream that ends too soon changes what a test sees
            // (its answer, past a deaf client's bound, drops that client
            // before the test sent it anything).
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_blocked;
            m_changed.notify_all();
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            int sent = 0;
            while (!m_open && std::chrono::steady_clock::now() < end) {
                lock.unlock();
                QXL::QXLRequestProgressData data("streaming");
                data.percentage = ++sent % 100;
                progress(data);
                lock.lock();
            }
            --m_blocked;
            std::unique_ptr<QXL::QXLMessageIterator> it(answer.result->createIterator());
            it->putValue(std::to_string(sent), std::string("sent"));
        } else if (request.command == "throw") {
            throw std::runtime_error("secret detail");
        } else if (request.command == "threads") {
            std::thread reporter([&progress] {
                for (int i = 1; i <= 3; ++i) {
                    QXL::QXLRequestProgressData data("from another thread");
                    data.percentage = i;
                    progress(data);
                }
            });
            reporter.join();
        } else if (request.command == "ends") {
            auto report = [&progress](int percentage, const char* name) {
                QXL::QXLRequestProgressData data("ends");
                data.percentage = percentage;
                data.info.name = name;
                progress(data);
            };
            report(1, "start");
            report(2, "finish");
            std::thread([&report] { report(3, ""); }).join();
            report(4, "finish");
            report(5, "finish");
        } else {
            answerUnknownCommand(request, answer);
        }
    }

    // Waits (bounded) until count requests are blocked at the gate.
    bool waitBlocked(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_blocked >= count; });
    }

    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

    // Requests of the built-in test operator answered so far.
    int dispatched() const { return m_dispatched.load(); }

private:
    QXLAgentTestDispatcher m_test;
    std::atomic<int> m_dispatched{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_blocked = 0;
    bool m_open = false;
};

// Waits (bounded) until condition holds.
template <class Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class AgentServer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    void TearDown() override {
        gate->open();
        if (server)
            server->stop();
    }

    void startServer(int workers = QXLAgentServerOptions::MIN_WORKERS, size_t maxClients = 0) {
        QXLAgentServerOptions options;
        options.socketPath = socket;
        options.workers = workers;
        options.maxClients = maxClients;
        server.reset(new QXLAgentServer(gate, options));
        ASSERT_EQ(0, server->start()) << QXL::getErrorMessage();
    }

    // One request on a client of its own; the answer, or a failed answer with
    // code 1 when none came.
    QXLAgentAnswer call(QXLAgentRequest request, std::vector<QXLAgentProgress>* notices = nullptr) {
        QXLAgentClient client(socket);
        QXLAgentAnswer answer;
        if (client.call(request, answer, [notices](const QXLAgentProgress& p) {
                if (notices != nullptr)
                    notices->push_back(p);
            }) != 0)
            answer.fail(1, QXL::getErrorMessage());
        return answer;
    }

    // Serving peers on a free port of 127.0.0.1 (*port) at host ("0.0.0.0":
    // every address) with the agent's keys, accepting those listed.
    static QXLAgentServerOptions peerOptions(const agenttest::KeyPair& agent, const std::vector<std::string>& listed,
                                             const std::string& host, int* port) {
        *port = agenttest::freeLoopbackPort();
        QXLAgentServerOptions options;
        options.tcpEndpoint = "tcp://" + host + ":" + std::to_string(*port);
        options.secretKey = agent.secretKey;
        options.peerKeys = listed;
        return options;
    }

    // A folder in dir so long that a socket path in it ("a.sock") just fits
    // in a socket address, and the server's private folder beside it does not.
    std::string longFolder() {
        const size_t length = sizeof(sockaddr_un().sun_path) - 1 - std::strlen("/a.sock");
        const std::string folder = dir.path() + "/" + std::string(length - dir.path().size() - 1, 'l');
        ::mkdir(folder.c_str(), 0700);
        return folder;
    }

    agenttest::TempDir dir;
    const std::string socket = dir.file("agent.sock");
    std::shared_ptr<GateDispatcher> gate = std::make_shared<GateDispatcher>();
    std::unique_ptr<QXLAgentServer> server;
};

using RawPeer = agenttest::RawClient;

// Keeps the log lines written while it lives (in place of the process's sink).
class CapturedLog : public QXL::LogSink {
public:
    CapturedLog() = default;
    void write(const QXL::LogRecord& record) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(record.text);
    }
    size_t count(const std::string& part) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<size_t>(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        }));
    }
    std::string all() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string text;
        for (const std::string& line : m_lines)
            text += line + "\n";
        return text;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Puts a CapturedLog in place for the scope.
class LogCapture {
public:
    LogCapture() : log(std::make_shared<CapturedLog>()), m_previous(QXL::setLogSink(log)) {}
    ~LogCapture() { QXL::setLogSink(m_previous); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    const std::shared_ptr<CapturedLog> log;

private:
    std::shared_ptr<QXL::LogSink> m_previous;
};

}  // namespace

TEST_F(AgentServer, ManyClientsAtOnceEachGetTheirOwnAnswers) {
    startServer(6);
    const int clients = 12, requests = 20;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            QXLAgentClient client(socket);
            for (int r = 0; r < requests; ++r) {
                const std::string value = "client " + std::to_string(c) + " request " + std::to_string(r);
                QXLAgentRequest request = makeRequest("test", "echo", {{"value", value}});
                QXLAgentAnswer answer;
                if (client.call(request, answer, nullptr) == 0 && !answer.error && answer.id == request.id &&
                    valueOf(*answer.result, "value") == value)
                    ++good;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(clients * requests, good.load());
}

TEST_F(AgentServer, LongRequestsDoNotHoldUpOthers) {
    startServer(QXLAgentServerOptions::MIN_WORKERS);
    const int blockers = QXLAgentServerOptions::MIN_WORKERS - 1;
    std::atomic<int> finished{0};
    std::vector<QXLAgentAnswer> blocked(blockers);
    std::vector<std::thread> threads;
    for (int i = 0; i < blockers; ++i)
        threads.emplace_back([&, i] {
            blocked[i] = call(makeRequest("gate", "block"));
            ++finished;
        });
    ASSERT_TRUE(gate->waitBlocked(blockers));

    // The one free worker serves request after request meanwhile.
    for (int i = 0; i < 10; ++i) {
        QXLAgentAnswer answer = call(makeRequest("test", "echo", {{"n", std::to_string(i)}}));
        ASSERT_FALSE(answer.error) << answer.text;
        EXPECT_EQ(std::to_string(i), valueOf(*answer.result, "n"));
    }
    EXPECT_EQ(0, finished.load());

    gate->open();
    for (std::thread& t : threads)
        t.join();
    for (const QXLAgentAnswer& answer : blocked) {
        EXPECT_FALSE(answer.error) << answer.text;
        EXPECT_EQ("opened", valueOf(*answer.result, "gate"));
    }
}

TEST_F(AgentServer, ProgressNoticesArriveInOrderBeforeTheAnswer) {
    startServer();
    struct Case {
        QXLAgentRequest request;
        std::vector<int> percentages;
        std::string text;
    };
    Case cases[] = {
        {makeRequest("test", "progress", {{"steps", "4"}}), {25, 50, 75, 100}, "step"},
        {makeRequest("gate", "threads"), {1, 2, 3}, "from another thread"},
        // Notices that the work is over stay in their place among the others.
        {makeRequest("gate", "ends"), {1, 2, 3, 4, 5}, "ends"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.request.target + " " + c.request.command);
        std::vector<QXLAgentProgress> notices;
        QXLAgentAnswer answer = call(c.request, &notices);
        EXPECT_FALSE(answer.error) << answer.text;
        std::vector<int> percentages;
        for (const QXLAgentProgress& notice : notices) {
            percentages.push_back(notice.data.percentage);
            EXPECT_EQ(answer.id, notice.id);
            EXPECT_EQ(0u, notice.data.text.find(c.text)) << notice.data.text;
        }
        EXPECT_EQ(c.percentages, percentages);
    }
}

// Notices wait a moment to leave with what their request sends next; one
// whose request then blocks still reaches the client while it blocks.
TEST_F(AgentServer, ANoticeOfABlockedRequestArrivesWhileItBlocks) {
    startServer();
    RawPeer client(socket);
    QXLAgentRequest request = makeRequest("gate", "report");
    ASSERT_TRUE(client.sendRequest(request));
    ASSERT_TRUE(gate->waitBlocked(1));
    unsigned char kind = 0;
    std::string text;
    ASSERT_TRUE(client.receive(kind, text));
    ASSERT_EQ(FRAME_PROGRESS, kind);
    QXLAgentProgress notice;
    ASSERT_EQ(0, decode(text, notice));
    EXPECT_EQ(request.id, notice.id);
    EXPECT_EQ("before the gate", notice.data.text);
    EXPECT_EQ(7, notice.data.percentage);
    gate->open();
    ASSERT_TRUE(client.receive(kind, text));
    ASSERT_EQ(FRAME_ANSWER, kind);
    QXLAgentAnswer answer;
    ASSERT_EQ(0, decode(text, answer));
    EXPECT_EQ(request.id, answer.id);
    EXPECT_EQ("opened", valueOf(*answer.result, "gate"));
}

TEST_F(AgentServer, FailuresOfARequestComeBackAsErrorAnswers) {
    startServer();
    struct Case {
        QXLAgentRequest request;
        int code;
        std::string text;
    };
    const Case cases[] = {
        {makeRequest("nobody", "list"), ANSWER_UNKNOWN_OPERATOR, "Unknown operator 'nobody'"},
        {makeRequest("test", "dance"), ANSWER_UNKNOWN_COMMAND, "The operator 'test' has no command 'dance'"},
        {makeRequest("test", "fail", {{"code", "-7"}, {"text", "disk full"}}), -7, "disk full"},
        {makeRequest("test", "progress", {{"steps", "many"}}), ANSWER_BAD_REQUEST,
         "'steps' must be a number from 1 to 100"},
        // What an exception says stays inside the agent.
        {makeRequest("gate", "throw"), ANSWER_INTERNAL, "The request failed unexpectedly"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.target + " " + c.request.command);
        QXLAgentAnswer answer = call(c.request);
        EXPECT_TRUE(answer.error);
        EXPECT_EQ(c.code, answer.code);
        EXPECT_EQ(c.text, answer.text);
    }
    EXPECT_FALSE(call(makeRequest("test", "echo")).error);
}

// A frame: its kind and text.
struct RawFrame {
    unsigned char kind;
    std::string text;
};

TEST_F(AgentServer, MalformedMessagesGetBadRequestAnswers) {
    startServer();
    const std::string noTarget = "<qxl-message format=\"1\"><h name=\"command\" value=\"x\"/></qxl-message>";
    const std::vector<RawFrame> cases = {
        {FRAME_REQUEST, ""},
        {'h', "world"},
        {0, ""},
        {FRAME_REQUEST, "not a message"},
        {FRAME_REQUEST, noTarget},
        {FRAME_REQUEST, "<qxl-message format=\"1\"><h name=\"target\" value=\"test\"/><h name=\"command\" "
                        "value=\"echo\"/><h name=\"command\" value=\"fail\"/></qxl-message>"},
        {FRAME_ANSWER, "<qxl-message format=\"1\"><h name=\"code\" value=\"0\"/></qxl-message>"},
        {FRAME_PROGRESS, "<qxl-message format=\"1\"/>"},
    };
    RawPeer peer(socket);
    ASSERT_TRUE(peer.connected());
    for (const RawFrame& frame : cases) {
        SCOPED_TRACE(std::string("kind ") + std::to_string(int(frame.kind)) + ": " + frame.text);
        ASSERT_TRUE(peer.send(frame.kind, frame.text));
        QXLAgentAnswer answer;
        ASSERT_TRUE(peer.receiveAnswer(answer));
        EXPECT_TRUE(answer.error);
        EXPECT_EQ(ANSWER_BAD_REQUEST, answer.code);
        EXPECT_FALSE(answer.text.empty());
    }
    // The connection is still served.
    QXLAgentRequest echo = makeRequest("test", "echo", {{"n", "7"}});
    echo.id = "after";
    ASSERT_TRUE(peer.sendRequest(echo));
    QXLAgentAnswer answer;
    ASSERT_TRUE(peer.receiveAnswer(answer));
    EXPECT_EQ("after", answer.id);
    EXPECT_EQ("7", valueOf(*answer.result, "n"));
    EXPECT_FALSE(call(makeRequest("test", "echo")).error);
}

// Sent back to back in one write, requests and malformed frames are read and
// answered one after the other, and frames cut anywhere are put together.
TEST_F(AgentServer, RequestsAndMalformedMessagesSentTogetherAreAllAnswered) {
    startServer();
    const std::vector<RawFrame> cases = {
        {FRAME_REQUEST, ""}, {'h', "world"}, {FRAME_ANSWER, "x"}, {FRAME_REQUEST, "not a message"},
    };
    const int rounds = 20;
    std::string bytes;
    for (int round = 0; round < rounds; ++round) {
        QXLAgentRequest echo = makeRequest("test", "echo");
        echo.id = "echo-" + std::to_string(round);
        std::string text;
        ASSERT_EQ(0, encode(echo, text));
        bytes += RawPeer::frame(FRAME_REQUEST, text);
        for (const RawFrame& frame : cases)
            bytes += RawPeer::frame(frame.kind, frame.text);
    }
    // All at once on one connection, and byte by byte on another.
    for (const bool oneByOne : {false, true}) {
        SCOPED_TRACE(oneByOne ? "byte by byte" : "all at once");
        RawPeer peer(socket);
        ASSERT_TRUE(peer.connected());
        if (oneByOne) {
            for (char byte : bytes)
                ASSERT_TRUE(peer.sendBytes(std::string(1, byte)));
        } else {
            ASSERT_TRUE(peer.sendBytes(bytes));
        }
        std::set<std::string> served;
        int refused = 0;
        for (size_t i = 0; i < rounds * (cases.size() + 1); ++i) {
            QXLAgentAnswer answer;
            ASSERT_TRUE(peer.receiveAnswer(answer)) << "answers so far: " << i;
            if (answer.id.empty()) {
                EXPECT_EQ(ANSWER_BAD_REQUEST, answer.code);
                ++refused;
            } else {
                EXPECT_FALSE(answer.error) << answer.text;
                served.insert(answer.id);
            }
        }
        EXPECT_EQ(int(rounds * cases.size()), refused);
        EXPECT_EQ(size_t(rounds), served.size());
    }
}

// A frame over the limit, announced or sent: the connection that sent it
// gets an error answer and is closed; everyone else is served on.
TEST_F(AgentServer, OversizedMessageDropsOnlyItsOwnConnection) {
    QXL::QXLMessageLimits small;
    small.maxTextSize = 4096;
    const QXL::QXLMessageLimits previous = QXL::QXLMessage::setLimits(small);
    startServer();
    QXL::QXLMessage::setLimits(previous);
    const std::string oversized = RawPeer::frame(FRAME_REQUEST, std::string(64 * 1024, 'x'));
    const std::vector<std::string> cases = {
        oversized,
        oversized.substr(0, FRAME_HEADER_SIZE),       // only the header came
        std::string("\xff\xff\xff\xff\xff", 5),  // the largest size there is
    };
    for (const std::string& bytes : cases) {
        RawPeer peer(socket);
        ASSERT_TRUE(peer.connected());
        // What came before it is served.
        QXLAgentRequest echo = makeRequest("test", "echo");
        echo.id = "before";
        ASSERT_TRUE(peer.sendRequest(echo));
        peer.sendBytes(bytes);
        std::map<std::string, QXLAgentAnswer> answers;
        for (int i = 0; i < 2; ++i) {
            QXLAgentAnswer answer;
            ASSERT_TRUE(peer.receiveAnswer(answer)) << i;
            answers[answer.id] = answer;
        }
        EXPECT_FALSE(answers["before"].error) << answers["before"].text;
        ASSERT_EQ(1u, answers.count(""));
        EXPECT_EQ(ANSWER_BAD_REQUEST, answers[""].code);
        EXPECT_NE(std::string::npos, answers[""].text.find("limit")) << answers[""].text;
        EXPECT_TRUE(peer.endsSoon());
        // The server keeps serving everyone else.
        EXPECT_FALSE(call(makeRequest("test", "echo")).error);
    }
}

TEST_F(AgentServer, StopAnswersQueuedRequestsAndWaitsForRunningOnes) {
    startServer(QXLAgentServerOptions::MIN_WORKERS);
    const int running = QXLAgentServerOptions::MIN_WORKERS, queued = 2;
    std::vector<QXLAgentAnswer> answers(running + queued);
    std::vector<std::thread> threads;
    for (int i = 0; i < running; ++i)
        threads.emplace_back([&, i] { answers[i] = call(makeRequest("gate", "block")); });
    ASSERT_TRUE(gate->waitBlocked(running));
    for (int i = running; i < running + queued; ++i)
        threads.emplace_back([&, i] { answers[i] = call(makeRequest("test", "echo")); });
    ASSERT_TRUE(eventually([&] { return server->queuedRequests() == size_t(queued); }));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        server->stop();
        stopped = true;
    });
    // The queued requests are answered at once; the running ones are not cut off.
    for (int i = running; i < running + queued; ++i) {
        threads[i].join();
        EXPECT_EQ(ANSWER_SHUTTING_DOWN, answers[i].code) << answers[i].text;
        EXPECT_TRUE(answers[i].error);
    }
    EXPECT_FALSE(stopped.load());
    gate->open();
    for (int i = 0; i < running; ++i) {
        threads[i].join();
        EXPECT_FALSE(answers[i].error) << answers[i].text;
        EXPECT_EQ("opened", valueOf(*answers[i].result, "gate"));
    }
    stopper.join();
    struct stat st;
    EXPECT_NE(0, ::lstat(socket.c_str(), &st)) << "the socket file stays behind";
    QXLAgentAnswer late = call(makeRequest("test", "echo"));
    EXPECT_TRUE(late.error);
}

// The process umask as the kernel shows it (-1 when it does not).
int umaskNow() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<int>(std::strtol(line.c_str() + 6, nullptr, 8));
    return -1;
}

// The socket file is private (mode 0600) from the start whatever the umask,
// which starting never changes (other threads may be making files then),
// for a path whose folder leaves room to stage the socket beside it and one
// whose folder does not. A live agent's socket, a file that is not a socket
// and a missing folder are never replaced; a stale socket file is.
TEST_F(AgentServer, SocketFileIsPrivateAndBindingReplacesNothingElse) {
    auto startAt = [&](const std::string& path) {
        QXLAgentServerOptions options;
        options.socketPath = path;
        QXLAgentServer other(gate, options);
        QXL::clearErrorMessage();
        const int result = other.start();
        return std::make_pair(result, std::string(QXL::getErrorMessage()));
    };
    const mode_t savedUmask = ::umask(0);
    ASSERT_EQ(0, umaskNow());
    std::atomic<bool> done{false};
    std::atomic<int> umaskChanged{0};
    std::thread umaskWatcher([&] {
        while (!done)
            if (umaskNow() != 0)
                ++umaskChanged;
    });
    for (const std::string& path : {socket, longFolder() + "/a.sock"}) {
        SCOPED_TRACE(path);
        for (int round = 0; round < 20; ++round) {
            QXLAgentServerOptions options;
            options.socketPath = path;
            QXLAgentServer server(gate, options);
            ASSERT_EQ(0, server.start()) << QXL::getErrorMessage();
            struct stat st;
            ASSERT_EQ(0, ::lstat(path.c_str(), &st));
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            EXPECT_EQ(0600u, st.st_mode & 07777u);
            // A live agent keeps its socket.
            auto live = startAt(path);
            EXPECT_NE(0, live.first);
            EXPECT_NE(std::string::npos, live.second.find("Another agent")) << live.second;
            QXLAgentClient client(path);
            QXLAgentRequest echo = makeRequest("test", "echo");
            QXLAgentAnswer answer;
            EXPECT_EQ(0, client.call(echo, answer, nullptr)) << QXL::getErrorMessage();
            EXPECT_FALSE(answer.error) << answer.text;
        }
        // A socket file nobody serves any more is stale and is taken over.
        {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address;
            std::memset(&address, 0, sizeof(address));
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
            ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
            ::close(fd);
        }
        EXPECT_EQ(0, startAt(path).first) << QXL::getErrorMessage();
    }
    done = true;
    umaskWatcher.join();
    ::umask(savedUmask);
    EXPECT_EQ(0, umaskChanged.load()) << "starting changed the process umask";

    // A file that is not a socket is never removed.
    const std::string plain = dir.file("plain");
    ASSERT_EQ(0, QXL::str2file(plain, "keep me"));
    EXPECT_NE(0, startAt(plain).first);
    std::string content;
    ASSERT_EQ(0, QXL::file2str(plain, content));
    EXPECT_EQ("keep me", content);

    EXPECT_NE(0, startAt(dir.file(std::string(120, 'x'))).first);
    EXPECT_NE(0, startAt(dir.file("missing/agent.sock")).first);
}

// A client that sees the socket file connects at once and is accepted: the
// file never exists before its socket listens, for a path whose folder leaves
// room to stage the socket beside it and one whose folder does not, and
// starting leaves no other file beside it.
TEST_F(AgentServer, TheSocketFileAppearsOnlyOnceItAcceptsConnections) {
    const std::string folder = longFolder();
    for (const std::string& path : {socket, folder + "/a.sock"}) {
        SCOPED_TRACE(path);
        ASSERT_LT(path.size(), sizeof(sockaddr_un().sun_path));
        for (int round = 0; round < 100; ++round) {
            std::atomic<bool> quit{false};
            int refused = -1;
            // Connects over and over until the file is there: the first
            // attempt that finds it must be accepted.
            std::thread watcher([&] {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
                while (!quit) {
                    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
                        refused = 0;
                        break;
                    }
                    if (errno != ENOENT) {
                        refused = 1;
                        break;
                    }
                }
                ::close(fd);
            });
            QXLAgentServerOptions options;
            options.socketPath = path;
            QXLAgentServer server(gate, options);
            const int started = server.start();
            const std::string error = QXL::getErrorMessage();
            if (started != 0)
                quit = true;
            watcher.join();
            ASSERT_EQ(0, started) << error;
            ASSERT_EQ(0, refused) << "round " << round << ": the socket file refused a connection";
            server.stop();
        }
    }
    for (const std::string& inside : {dir.path(), folder}) {
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(inside))
            if (entry.path() != folder)
                left.push_back(entry.path().filename().string());
        EXPECT_TRUE(left.empty()) << inside << ": " << left.front();
    }
}

TEST_F(AgentServer, ClientMatchesAnswersAfterATimeout) {
    startServer();
    QXLAgentClient client(socket);
    QXLAgentRequest slow = makeRequest("gate", "block");
    QXLAgentAnswer answer;
    EXPECT_NE(0, client.call(slow, answer, nullptr, 200));
    ASSERT_TRUE(gate->waitBlocked(1));
    gate->open();
    // The late answer of the first request is passed over.
    QXLAgentRequest echo = makeRequest("test", "echo", {{"n", "2"}});
    ASSERT_EQ(0, client.call(echo, answer, nullptr)) << QXL::getErrorMessage();
    EXPECT_EQ(echo.id, answer.id);
    EXPECT_EQ("2", valueOf(*answer.result, "n"));
}

TEST_F(AgentServer, ClientReportsAMissingAgentOrALostConnection) {
    QXLAgentAnswer answer;
    QXLAgentRequest request = makeRequest("test", "echo");
    {
        QXLAgentClient client(socket);
        EXPECT_NE(0, client.call(request, answer, nullptr));
        EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find("No agent socket"));
    }

    // An agent that takes the request and goes away.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, ::listen(listener, 4));
    int result = 0;
    std::string error;
    std::thread caller([&] {
        QXLAgentClient client(socket);
        result = client.call(request, answer, nullptr, 30000);
        error = QXL::getErrorMessage();
    });
    const int taken = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(taken, 0);
    char header[FRAME_HEADER_SIZE];
    EXPECT_EQ(ssize_t(sizeof(header)), ::recv(taken, header, sizeof(header), MSG_WAITALL));
    ::close(taken);
    ::close(listener);
    caller.join();
    EXPECT_NE(0, result);
    EXPECT_NE(std::string::npos, error.find("closed the connection")) << error;
}

// A socket file whose owner does not listen (yet): an agent between its bind
// and its listen, or one whose backlog is full. The client keeps trying for a
// moment, so an agent that starts listening is reached, and one that never
// does is reported unreachable.
class NotListening {
public:
    explicit NotListening(const std::string& path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ::unlink(path.c_str());  // what an earlier one left
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            throw std::runtime_error("can't bind " + path);
    }
    ~NotListening() { close(); }
    void close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

TEST_F(AgentServer, ClientWaitsOutAnAgentThatDoesNotListenYet) {
    QXLAgentRequest request = makeRequest("test", "echo");
    {
        NotListening never(socket);
        QXLAgentClient client(socket);
        QXLAgentAnswer answer;
        EXPECT_NE(0, client.call(request, answer, nullptr, 30000));
        EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find("Can't reach the agent"))
            << QXL::getErrorMessage();
    }

    std::unique_ptr<NotListening> early(new NotListening(socket));
    QXLAgentAnswer answer;
    int result = -1;
    std::string error;
    std::thread caller([&] {
        QXLAgentClient client(socket);
        result = client.call(request, answer, nullptr, 30000);
        error = QXL::getErrorMessage();
    });
    // Let the client be refused a few times before the agent comes up on the
    // same path (binding replaces the stale socket file).
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    early.reset();
    startServer();
    caller.join();
    EXPECT_EQ(0, result) << error;
    EXPECT_FALSE(answer.error) << answer.text;
}

// Serving peers: only CURVE clients whose public key is listed get through;
// any other gets no answer at all.
TEST_F(AgentServer, PeersWithAListedKeyAreServedAndOthersGetNothing) {
    const agenttest::KeyPair agent = agenttest::KeyPair::make();
    const agenttest::KeyPair listed = agenttest::KeyPair::make();
    const agenttest::KeyPair unlisted = agenttest::KeyPair::make();
    int port = 0;
    const QXLAgentServerOptions options = peerOptions(agent, {listed.publicKey}, "127.0.0.1", &port);
    ASSERT_NE(0, port);
    server.reset(new QXLAgentServer(gate, options));
    ASSERT_EQ(0, server->start()) << QXL::getErrorMessage();

    const auto callAs = [&](const std::string& serverKey, const agenttest::KeyPair& keys, QXLAgentAnswer& answer,
                            std::vector<QXLAgentProgress>* notices) {
        QXLAgentClient client(QXLAgentPeerEndpoint{options.tcpEndpoint, serverKey, keys.publicKey, keys.secretKey, ""});
        QXLAgentRequest request = makeRequest("test", "progress", {{"steps", "2"}});
        return client.call(request, answer, [notices](const QXLAgentProgress& p) { notices->push_back(p); }, 30000);
    };
    // Several listed clients at once, each with its progress and answer.
    std::vector<std::thread> callers;
    std::atomic<int> served{0};
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            QXLAgentAnswer answer;
            std::vector<QXLAgentProgress> notices;
            if (callAs(agent.publicKey, listed, answer, &notices) == 0 && !answer.error && notices.size() == 2 &&
                notices[1].data.text == "step 2")
                ++served;
        });
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(4, served.load());

    struct Refused {
        const char* what;
        std::string serverKey;
        agenttest::KeyPair keys;
    } refused[] = {
        {"an unlisted key", agent.publicKey, unlisted},
        {"another agent's server key", listed.publicKey, listed},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.what);
        QXLAgentAnswer answer;
        std::vector<QXLAgentProgress> notices;
        EXPECT_NE(0, callAs(c.serverKey, c.keys, answer, &notices));
        EXPECT_TRUE(notices.empty());
        EXPECT_FALSE(answer.result) << "no answer came";
    }

    // A client without CURVE: its request is never read.
    zmq::context_t context(1);
    zmq::socket_t plain(context, zmq::socket_type::dealer);
    plain.set(zmq::sockopt::linger, 0);
    plain.connect(options.tcpEndpoint);
    std::string text;
    QXLAgentRequest request = makeRequest("test", "echo");
    request.id = "plain-1";
    ASSERT_EQ(0, encode(request, text));
    plain.send(zmq::buffer(std::string(KIND_REQUEST)), zmq::send_flags::sndmore);
    plain.send(zmq::buffer(text), zmq::send_flags::none);
    zmq::pollitem_t item = {plain.handle(), 0, ZMQ_POLLIN, 0};
    EXPECT_EQ(0, zmq::poll(&item, 1, std::chrono::milliseconds(1000)));

    // The listed peer is still served afterwards.
    QXLAgentAnswer answer;
    std::vector<QXLAgentProgress> notices;
    EXPECT_EQ(0, callAs(agent.publicKey, listed, answer, &notices)) << QXL::getErrorMessage();
    server->stop();
}

namespace {

// TCP connections to a peers' endpoint that send the first bytes of a
// greeting and nothing more, as anyone who reaches the port can, each from
// its source address; closed by the destructor.
class UnfinishedHandshakes {
public:
    UnfinishedHandshakes(int port, const std::vector<std::string>& sources) {
        for (const std::string& source : sources) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in from{}, to{};
            from.sin_family = to.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            to.sin_port = htons(static_cast<uint16_t>(port));
            const unsigned char greeting[10] = {0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0x7F};
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
                ::send(fd, greeting, sizeof greeting, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof greeting))
                ADD_FAILURE() << "connection " << m_fds.size() << " from " << source << ": " << std::strerror(errno);
            m_fds.push_back(fd);
            m_sources.push_back(source);
        }
    }
    ~UnfinishedHandshakes() {
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    // The connections the agent has not closed, by their number.
    std::vector<size_t> open() const {
        std::vector<size_t> open;
        for (size_t i = 0; i < m_fds.size(); ++i) {
            char buffer[256];
            ssize_t got;
            while ((got = ::recv(m_fds[i], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                open.push_back(i);
        }
        return open;
    }
    const std::string& source(size_t i) const { return m_sources[i]; }

private:
    std::vector<int> m_fds;
    std::vector<std::string> m_sources;
};

}  // namespace

// Whoever reaches the peers' port, without a key, holds at most a few
// connections there: past the bound of one source address, or of all, the
// oldest connection still in its handshake is dropped. A listed peer's
// connection (its handshake done, its request running) is never touched, and
// a listed peer that comes during the flood is served.
TEST_F(AgentServer, ConnectionsThatDoNotFinishTheirHandshakeAreBoundedOldestFirst) {
    const agenttest::KeyPair agent = agenttest::KeyPair::make();
    const agenttest::KeyPair listed = agenttest::KeyPair::make();
    int port = 0;
    QXLAgentServerOptions options = peerOptions(agent, {listed.publicKey}, "0.0.0.0", &port);
    ASSERT_NE(0, port);
    options.maxHandshakes = 8;  // 2 from one address
    LogCapture log;
    server.reset(new QXLAgentServer(gate, options));
    ASSERT_EQ(0, server->start()) << QXL::getErrorMessage();
    const QXLAgentPeerEndpoint endpoint{"tcp://127.0.0.1:" + std::to_string(port), agent.publicKey, listed.publicKey,
                                        listed.secretKey, ""};
    // A listed peer's request that runs through both floods.
    QXLAgentAnswer held;
    std::thread holder([&] {
        QXLAgentClient client(endpoint);
        QXLAgentRequest request = makeRequest("gate", "block");
        if (client.call(request, held, nullptr, 60000) != 0)
            held.fail(1, QXL::getErrorMessage());
    });
    ASSERT_TRUE(gate->waitBlocked(1));

    struct Flood {
        const char* what;
        std::vector<std::string> sources;  // one connection each, in this order
        size_t total, perAddress;          // what may stay open
    };
    std::vector<std::string> one(200, "127.0.0.1"), several;
    for (int i = 0; i < 120; ++i)
        several.push_back("127.0.0." + std::to_string(2 + i % 6));
    const Flood floods[] = {
        {"200 from one address", one, 2, 2},
        {"120 from six addresses", several, 8, 2},
    };
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.what);
        UnfinishedHandshakes connections(port, flood.sources);
        // Within 2 s: well before the handshake time (5 s) would drop them.
        std::vector<size_t> open = connections.open();
        for (int i = 0; i < 200 && open.size() > flood.total; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            open = connections.open();
        }
        EXPECT_LE(open.size(), flood.total);
        std::map<std::string, size_t> perAddress;
        for (size_t i : open) {
            EXPECT_GE(i, flood.sources.size() - 2 * flood.total) << "the oldest go first";
            ++perAddress[connections.source(i)];
        }
        for (const auto& address : perAddress)
            EXPECT_LE(address.second, flood.perAddress) << address.first;
        // A listed peer that comes now is served.
        QXLAgentClient client(endpoint);
        QXLAgentRequest request = makeRequest("test", "echo", {{"word", "through"}});
        QXLAgentAnswer answer;
        ASSERT_EQ(0, client.call(request, answer, nullptr, 30000)) << QXL::getErrorMessage();
        EXPECT_FALSE(answer.error) << answer.text;
        EXPECT_EQ("through", valueOf(*answer.result, "word"));
    }
    gate->open();
    holder.join();
    EXPECT_FALSE(held.error) << held.text;
    EXPECT_EQ("opened", valueOf(*held.result, "gate")) << "the listed peer's running request was never dropped";
    server->stop();
    EXPECT_LE(1u, log.log->count("Dropping connections to the peers' endpoint")) << log.log->all();
    EXPECT_LE(1u, log.log->count("that did not finish their handshake")) << log.log->all();
}

// A process out of descriptors makes a peer call: the call fails with a
// text that says so, and the process lives (ZeroMQ aborts a process whose
// context gets no descriptor for its threads). Whether the peer context was
// made before or not, and with no descriptor free or a few (the call's
// sockets get some, its connection none).
TEST(AgentPeerCallsDeathTest, APeerCallOutOfDescriptorsFailsWithAnErrorAndTheProcessLives) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no context of an earlier test
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers open a pipe to check an object's type before a call on
    // it; with no descriptor free they take every object for a bad one.
    GTEST_SKIP() << "the sanitizers need descriptors of their own in a process out of them";
#endif
    const agenttest::KeyPair agent = agenttest::KeyPair::make();
    const agenttest::KeyPair self = agenttest::KeyPair::make();
    const int port = agenttest::freeLoopbackPort();
    ASSERT_NE(0, port);
    struct Case {
        bool started;
        int free;
        const char* says;
    } cases[] = {
        {true, 0, "Too many open files"},
        // Whether the connection finds a descriptor depends on how many the
        // call's sockets took: it says out of descriptors, or that nobody
        // listens at the port.
        {true, 3, "Can't reach the agent at 'tcp://127.0.0.1:"},
        {false, 0, "Can't make the connection to peer agents: Too many open files"},
        {false, 3, "Can't make the connection to peer agents: Too many open files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.started ? "made at start, " : "not made, ") + std::to_string(c.free) + " free");
        const auto callOutOfDescriptors = [&] {
            if (c.started && startPeerCalls() != 0)
                std::exit(2);
            std::vector<int> held;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
                held.push_back(fd);
            for (int i = 0; i < c.free && !held.empty(); ++i) {
                ::close(held.back());
                held.pop_back();
            }
            QXLAgentClient client(QXLAgentPeerEndpoint{"tcp://127.0.0.1:" + std::to_string(port), agent.publicKey,
                                                       self.publicKey, self.secretKey, ""});
            QXLAgentRequest request = makeRequest("test", "echo");
            QXLAgentAnswer answer;
            const int result = client.call(request, answer, nullptr, 10000);
            std::fprintf(stderr, "call %d: %s\n", result, QXL::getErrorMessage());
            std::exit(result == -1 ? 0 : 1);
        };
        // Few descriptors, so that taking them all is quick.
        struct rlimit limit;
        ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
        const struct rlimit was = limit;
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 512);
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &limit));
        EXPECT_EXIT(callOutOfDescriptors(), ::testing::ExitedWithCode(0), std::string("call -1: .*") + c.says);
        ::setrlimit(RLIMIT_NOFILE, &was);
    }
}

TEST_F(AgentServer, PeerServingNeedsASecretKeyAndAFreeEndpoint) {
    const agenttest::KeyPair agent = agenttest::KeyPair::make();
    const int port = agenttest::freeLoopbackPort();
    ASSERT_NE(0, port);
    QXLAgentServerOptions options;
    options.tcpEndpoint = "tcp://127.0.0.1:" + std::to_string(port);
    options.secretKey = "not a key";
    EXPECT_NE(0, QXLAgentServer(gate, options).start());

    options.secretKey = agent.secretKey;
    QXLAgentServer first(gate, options);
    ASSERT_EQ(0, first.start()) << QXL::getErrorMessage();
    QXLAgentServer second(gate, options);
    EXPECT_NE(0, second.start());
    EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find("Can't serve peers at")) << QXL::getErrorMessage();
    EXPECT_EQ(std::string::npos, std::string(QXL::getErrorMessage()).find(agent.secretKey));
    first.stop();
}

// The threads that serve requests also send their answers and take turns on
// the socket: what they must keep under load.
TEST_F(AgentServer, ProgressLeavesInOrderBeforeTheAnswerWhileManyClientsCall) {
    // Fewer workers than clients: requests also wait for a free worker.
    startServer(QXLAgentServerOptions::MIN_WORKERS);
    const int clients = 10, requests = 15;
    std::atomic<int> good{0};
    std::vector<std::string> failures;
    std::mutex failuresMutex;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            QXLAgentClient client(socket);
            for (int r = 0; r < requests; ++r) {
                // Every other client's notices come from a thread of the dispatcher's own.
                const bool own = c % 2 == 1;
                QXLAgentRequest request = own ? makeRequest("gate", "threads")
                                              : makeRequest("test", "progress", {{"steps", "5"}});
                const std::vector<int> expected = own ? std::vector<int>{1, 2, 3} : std::vector<int>{20, 40, 60, 80, 100};
                std::vector<int> seen;
                QXLAgentAnswer answer;
                const int sent = client.call(request, answer, [&](const QXLAgentProgress& p) {
                    if (p.id == request.id)
                        seen.push_back(p.data.percentage);
                }, 30000);
                if (sent == 0 && !answer.error && seen == expected) {
                    ++good;
                } else {
                    std::lock_guard<std::mutex> lock(failuresMutex);
                    failures.push_back("client " + std::to_string(c) + ": " + std::to_string(seen.size()) +
                                       " notices, " + (sent == 0 ? answer.text : QXL::getErrorMessage()));
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(clients * requests, good.load());
    for (const std::string& failure : failures)
        ADD_FAILURE() << failure;
}

TEST_F(AgentServer, RequestsThatComeWhileEveryWorkerIsBusyAreAllServedLater) {
    const int workers = QXLAgentServerOptions::MIN_WORKERS;
    startServer(workers);
    std::vector<std::thread> threads;
    std::vector<QXLAgentAnswer> blocked(workers);
    for (int i = 0; i < workers; ++i)
        threads.emplace_back([&, i] { blocked[i] = call(makeRequest("gate", "block")); });
    ASSERT_TRUE(gate->waitBlocked(workers));

    // Several clients, several requests each on one connection, none served yet.
    const int clients = 5, each = 4;
    std::vector<std::unique_ptr<RawPeer>> owned;
    for (int c = 0; c < clients; ++c) {
        owned.emplace_back(new RawPeer(socket));
        for (int r = 0; r < each; ++r) {
            QXLAgentRequest request = makeRequest("test", "echo", {{"n", std::to_string(r)}});
            request.id = "c" + std::to_string(c) + "-r" + std::to_string(r);
            owned.back()->sendRequest(request);
        }
    }
    // At most `workers` requests run at once, though the pool has a thread more.
    ASSERT_TRUE(eventually([&] { return server->queuedRequests() == size_t(clients * each); }));

    gate->open();
    for (std::thread& t : threads)
        t.join();
    for (const QXLAgentAnswer& answer : blocked)
        EXPECT_EQ("opened", valueOf(*answer.result, "gate"));
    // Each connection gets the answers of all its requests (in any order:
    // they run side by side).
    for (int c = 0; c < clients; ++c) {
        std::set<std::string> ids, expected;
        for (int r = 0; r < each; ++r) {
            expected.insert("c" + std::to_string(c) + "-r" + std::to_string(r));
            QXLAgentAnswer answer;
            ASSERT_TRUE(owned[c]->receiveAnswer(answer)) << "client " << c << " answer " << r;
            EXPECT_FALSE(answer.error) << answer.text;
            ids.insert(answer.id);
        }
        EXPECT_EQ(expected, ids);
    }
    EXPECT_EQ(0u, server->queuedRequests());
}

// The socket signals nothing for the next message of a connection another
// thread has just read from: such requests must still run side by side, on
// half of the workers at most. The rest wait for one of them to end, so
// other clients find a free worker meanwhile, however many the connection
// sends.
TEST_F(AgentServer, RequestsOfOneConnectionRunSideBySideOnHalfTheWorkers) {
    const int workers = QXLAgentServerOptions::MIN_WORKERS, half = workers / 2;
    startServer(workers);
    const int requests = 2 * workers;
    RawPeer peer(socket);
    for (int i = 0; i < requests; ++i) {
        QXLAgentRequest request = makeRequest("gate", "block");
        request.id = "block-" + std::to_string(i);
        peer.sendRequest(request);
    }
    ASSERT_TRUE(gate->waitBlocked(half));
    // Every request that is not running waits: half of them run.
    EXPECT_TRUE(eventually([&] { return server->queuedRequests() == size_t(requests - half); }))
        << server->queuedRequests();
    for (int i = 0; i < workers; ++i) {
        QXLAgentClient other(socket);
        QXLAgentRequest echo = makeRequest("test", "echo", {{"n", std::to_string(i)}});
        QXLAgentAnswer answer;
        ASSERT_EQ(0, other.call(echo, answer, nullptr, 20000)) << QXL::getErrorMessage();
        EXPECT_EQ(std::to_string(i), valueOf(*answer.result, "n"));
    }
    EXPECT_EQ(size_t(requests - half), server->queuedRequests());
    gate->open();
    std::set<std::string> ids;
    for (int i = 0; i < requests; ++i) {
        QXLAgentAnswer answer;
        ASSERT_TRUE(peer.receiveAnswer(answer)) << i;
        EXPECT_EQ("opened", valueOf(*answer.result, "gate"));
        ids.insert(answer.id);
    }
    EXPECT_EQ(size_t(requests), ids.size());
}

// A client that sends more at once than one thread reads in its turn: the
// rest is read on (by that thread or another) until every request is
// answered, with the client still writing while the first are served.
TEST_F(AgentServer, ABurstLongerThanOneReadingTurnIsReadToItsEnd) {
    startServer();
    const int requests = 48;
    const std::string filler(48 * 1024, 'x');  // ~2.3 MB in all, over two turns
    const std::string bytes = agenttest::requestFrames(requests, "burst-", [&](int i) {
        return makeRequest("test", "echo", {{"n", std::to_string(i)}, {"fill", filler}});
    });
    ASSERT_FALSE(bytes.empty());
    RawPeer peer(socket);
    ASSERT_TRUE(peer.connected());
    bool sent = false;
    std::thread sender([&] { sent = peer.sendBytes(bytes); });
    std::set<std::string> ids;
    for (int i = 0; i < requests; ++i) {
        QXLAgentAnswer answer;
        if (!peer.receiveAnswer(answer)) {
            ADD_FAILURE() << "answers so far: " << i;
            break;
        }
        EXPECT_FALSE(answer.error) << answer.text;
        EXPECT_EQ(answer.id, "burst-" + valueOf(*answer.result, "n"));
        EXPECT_EQ(filler.size(), valueOf(*answer.result, "fill").size());
        ids.insert(answer.id);
    }
    peer.shutdown();  // frees a sender the agent stopped reading
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(size_t(requests), ids.size());
}

// A thread that sends progress notices uses the socket between the others'
// turns, and may take the socket's signal of a request that came meanwhile:
// that request must still be served, not wait for the stream to end.
TEST_F(AgentServer, RequestsComingWhileAnotherThreadSendsAreNotMissed) {
    startServer(QXLAgentServerOptions::MIN_WORKERS);
    const int streams = 2;
    std::vector<QXLAgentAnswer> streamed(streams);
    std::vector<std::thread> streamers;
    for (int i = 0; i < streams; ++i)
        streamers.emplace_back([&, i] { streamed[i] = call(makeRequest("gate", "stream")); });
    ASSERT_TRUE(gate->waitBlocked(streams));

    // One request at a time per client, so no answer of another request
    // wakes the socket for them.
    const int clients = 1, requests = 300;
    std::atomic<int> good{0};
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            QXLAgentClient client(socket);
            for (int r = 0; r < requests && lost.load() == 0; ++r) {
                const std::string n = std::to_string(c) + "/" + std::to_string(r);
                QXLAgentRequest request = makeRequest("test", "echo", {{"n", n}});
                QXLAgentAnswer answer;
                if (client.call(request, answer, nullptr, 20000) != 0)
                    ++lost;
                else if (!answer.error && valueOf(*answer.result, "n") == n)
                    ++good;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, lost.load()) << "a request was not answered while notices were sent";
    EXPECT_EQ(clients * requests, good.load());
    gate->open();
    for (std::thread& t : streamers)
        t.join();
    for (const QXLAgentAnswer& answer : streamed)
        EXPECT_FALSE(answer.error) << answer.text;
}

TEST_F(AgentServer, StopWhileClientsKeepCallingLeavesNoCallWithoutAnEnd) {
    startServer(QXLAgentServerOptions::MIN_WORKERS);
    const int clients = 8;
    std::atomic<int> answered{0};
    std::atomic<int> perClient[clients] = {};
    std::atomic<bool> stopped{false};
    std::vector<std::string> failures;
    std::mutex failuresMutex;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            QXLAgentClient client(socket);
            for (int r = 0;; ++r) {
                const std::string n = std::to_string(c) + "/" + std::to_string(r);
                QXLAgentRequest request = c % 2 == 0 ? makeRequest("test", "echo", {{"n", n}})
                                                     : makeRequest("test", "progress", {{"steps", "3"}});
                QXLAgentAnswer answer;
                // The time-out only ends a test that went wrong: every call ends
                // with an answer or a lost connection long before.
                const int sent = client.call(request, answer, nullptr, 30000);
                const std::string error = sent == 0 ? std::string() : QXL::getErrorMessage();
                if (sent == 0 && !answer.error && (c % 2 == 1 || valueOf(*answer.result, "n") == n)) {
                    ++answered;
                    ++perClient[c];
                    continue;
                }
                // The end: refused as not started, or the connection closed.
                const bool refused = sent == 0 && answer.code == ANSWER_SHUTTING_DOWN;
                const bool closed = sent != 0 && (error.find("closed the connection") != std::string::npos ||
                                                  error.find("is lost") != std::string::npos);
                if (!stopped.load() || !(refused || closed)) {
                    std::lock_guard<std::mutex> lock(failuresMutex);
                    failures.push_back("client " + std::to_string(c) + " request " + std::to_string(r) + ": " +
                                       (sent == 0 ? answer.text : error));
                }
                return;
            }
        });
    // Every client is connected and calling when the stop comes.
    ASSERT_TRUE(eventually([&] {
        for (const std::atomic<int>& count : perClient)
            if (count.load() < 5)
                return false;
        return answered.load() >= 200;
    }));
    stopped = true;
    server->stop();
    for (std::thread& t : threads)
        t.join();
    for (const std::string& failure : failures)
        ADD_FAILURE() << failure;
}

TEST_F(AgentServer, ASlowOrVanishedClientHoldsUpNobody) {
    startServer(QXLAgentServerOptions::MIN_WORKERS);
    // A client that sends and never reads: its answers pile up for it.
    // Each answer differs, so one answer's text written over another's while
    // it waits in ZeroMQ's queue would show.
    RawPeer slow(socket);
    const int piled = 40;
    std::vector<std::string> bigs;
    for (int i = 0; i < piled; ++i) {
        bigs.push_back(std::string(200 * 1024, char('a' + i % 26)) + std::to_string(i));
        QXLAgentRequest request = makeRequest("test", "echo", {{"big", bigs.back()}});
        request.id = "slow-" + std::to_string(i);
        slow.sendRequest(request);
    }
    // A client that leaves while its request runs, with progress still to come.
    {
        RawPeer gone(socket);
        gone.sendRequest(makeRequest("gate", "stream"));
        ASSERT_TRUE(gate->waitBlocked(1));
        gone.close();
    }
    for (int i = 0; i < 20; ++i) {
        QXLAgentClient client(socket);
        QXLAgentRequest request = makeRequest("test", "progress", {{"steps", "2"}});
        QXLAgentAnswer answer;
        ASSERT_EQ(0, client.call(request, answer, nullptr, 30000)) << QXL::getErrorMessage();
        EXPECT_FALSE(answer.error) << answer.text;
    }
    gate->open();
    // The slow client still gets every answer, whole.
    std::set<std::string> ids;
    for (int i = 0; i < piled; ++i) {
        QXLAgentAnswer answer;
        ASSERT_TRUE(slow.receiveAnswer(answer)) << i;
        const size_t dash = answer.id.find('-');
        ASSERT_NE(std::string::npos, dash) << answer.id;
        const int index = std::stoi(answer.id.substr(dash + 1));
        ASSERT_TRUE(index >= 0 && index < piled) << answer.id;
        EXPECT_TRUE(bigs[index] == valueOf(*answer.result, "big")) << answer.id;
        ids.insert(answer.id);
    }
    EXPECT_EQ(size_t(piled), ids.size());
    EXPECT_FALSE(call(makeRequest("test", "echo")).error);
}

// A client that sends and never reads: what it is owed waits for it up to a
// bound; past it, progress notices for it are dropped and the next answer
// drops the connection, and no worker ever waits for it.
TEST_F(AgentServer, AClientThatNeverReadsIsDroppedAtTheBoundAndBlocksNoWorker) {
    LogCapture capture;
    startServer(QXLAgentServerOptions::MIN_WORKERS);
    RawPeer deaf(socket);
    ASSERT_TRUE(deaf.connected());
    // A stream of notices first, then answers of 1 MiB each, twice the bound in all.
    ASSERT_TRUE(deaf.sendRequest(makeRequest("gate", "stream")));
    ASSERT_TRUE(gate->waitBlocked(1));
    const std::string big(1 << 20, 'b');
    // Sending stops when the agent dropped the connection.
    int sent = 0;
    for (; sent < int(2 * (16u << 20) / big.size()); ++sent) {
        QXLAgentRequest request = makeRequest("test", "echo", {{"big", big}});
        request.id = "deaf-" + std::to_string(sent);
        if (!deaf.sendRequest(request))
            break;
    }
    // Every worker serves others meanwhile, all at once.
    std::vector<std::thread> others;
    std::atomic<int> served{0};
    for (int c = 0; c < QXLAgentServerOptions::MIN_WORKERS; ++c)
        others.emplace_back([&] {
            for (int r = 0; r < 10; ++r)
                if (!call(makeRequest("test", "progress", {{"steps", "2"}})).error)
                    ++served;
        });
    for (std::thread& t : others)
        t.join();
    EXPECT_EQ(QXLAgentServerOptions::MIN_WORKERS * 10, served.load());
    // Its echoes run on half of the workers, in turn with the others': the
    // one past the bound drops it, maybe after the others were served.
    EXPECT_TRUE(eventually([&] { return capture.log->count("Dropped a client that read nothing") == 1; }))
        << capture.log->all();
    gate->open();
    // What the client finally reads: whole frames (whole answers), fewer
    // answers than it asked for, then the end of the connection.
    int answers = 0;
    unsigned char kind = 0;
    std::string text;
    while (deaf.receive(kind, text)) {
        if (kind != FRAME_ANSWER)
            continue;
        QXLAgentAnswer answer;
        ASSERT_EQ(0, decode(text, answer));
        if (answer.id.rfind("deaf-", 0) == 0) {
            EXPECT_TRUE(valueOf(*answer.result, "big") == big) << answer.id;
            ++answers;
        }
    }
    EXPECT_TRUE(deaf.ended());
    EXPECT_LT(answers, sent);
    EXPECT_FALSE(call(makeRequest("test", "echo")).error);
}

// Clients that end anywhere in a frame, in every way in turn (agenttest::breakOff),
// several at once: each connection is closed and freed, so the server holds the
// descriptors it held before, and a normal client is served.
TEST_F(AgentServer, ClientsThatBreakOffAnywhereLeaveNothingOpen) {
    startServer();
    ASSERT_TRUE(agenttest::callToTheEnd(socket));
    const size_t before = agenttest::openDescriptors();
    EXPECT_EQ(0, agenttest::breakOffMany(socket, 1000, 8));
    EXPECT_TRUE(eventually([&] { return agenttest::openDescriptors() == before; }))
        << agenttest::openDescriptors() << " descriptors open, " << before << " before";
    EXPECT_FALSE(call(makeRequest("test", "echo")).error);
}

// A client that sends its requests and half-closes in the same moment (so the
// end may come with the last bytes) gets every answer, then the end.
TEST_F(AgentServer, AHalfClosedClientGetsEveryAnswerThenTheEnd) {
    startServer();
    for (int attempt = 0; attempt < 200; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        // Now and then more than the server reads of one connection at once:
        // the rest is read as its requests end.
        const int requests = attempt % 20 == 19 ? 3 * CLIENT_REQUESTS_BOUND : 1 + attempt % 4;
        std::string bytes;
        std::set<std::string> sent;
        for (int r = 0; r < requests; ++r) {
            QXLAgentRequest request = r % 2 == 0 ? makeRequest("test", "echo", {{"n", std::to_string(r)}})
                                                 : makeRequest("test", "progress", {{"steps", "2"}});
            request.id = "half-" + std::to_string(attempt) + "-" + std::to_string(r);
            std::string text;
            ASSERT_EQ(0, encode(request, text));
            bytes += RawPeer::frame(FRAME_REQUEST, text);
            sent.insert(request.id);
        }
        RawPeer peer(socket);
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.sendBytes(bytes));
        peer.shutdownWrite();
        std::set<std::string> answered;
        for (QXLAgentAnswer answer; peer.receiveAnswer(answer);) {
            EXPECT_FALSE(answer.error) << answer.text;
            answered.insert(answer.id);
        }
        ASSERT_TRUE(peer.ended()) << "the connection did not end after " << answered.size() << " answers";
        ASSERT_EQ(sent, answered);
    }
}

// A client killed while it sends a 10 MB request (half of it sent): its
// connection and the half request it holds are freed.
TEST_F(AgentServer, AClientKilledInTheMiddleOfALargeRequestIsFreed) {
    startServer();
    ASSERT_TRUE(agenttest::callToTheEnd(socket));
    const size_t before = agenttest::openDescriptors();
    ASSERT_TRUE(agenttest::killMidRequest(socket));
    EXPECT_TRUE(eventually([&] { return agenttest::openDescriptors() == before; }))
        << agenttest::openDescriptors() << " descriptors open, " << before << " before";
    EXPECT_FALSE(call(makeRequest("test", "echo")).error);
}

// Past its bound of connections the server refuses a new client at once (an
// answer that says why, then the end) and logs it once for the burst; a
// client is taken again as soon as one closes.
TEST_F(AgentServer, PastItsBoundOfClientsANewOneIsRefusedUntilOneCloses) {
    LogCapture capture;
    const size_t bound = 8;
    startServer(QXLAgentServerOptions::MIN_WORKERS, bound);
    std::vector<std::unique_ptr<RawPeer>> held;
    auto holdOne = [&] {
        held.emplace_back(new RawPeer(socket));
        QXLAgentRequest echo = makeRequest("test", "echo");
        echo.id = "held-" + std::to_string(held.size());
        QXLAgentAnswer answer;
        return held.back()->sendRequest(echo) && held.back()->receiveAnswer(answer) && answer.id == echo.id;
    };
    for (size_t i = 0; i < bound; ++i)
        ASSERT_TRUE(holdOne()) << i;
    const int refusedCount = 20, comings = 10;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("burst " + std::to_string(round));
        for (int i = 0; i < refusedCount; ++i) {
            RawPeer refused(socket);
            ASSERT_TRUE(refused.connected());
            QXLAgentAnswer answer;
            ASSERT_TRUE(refused.receiveAnswer(answer)) << i;
            EXPECT_EQ(ANSWER_BUSY, answer.code);
            EXPECT_TRUE(answer.id.empty());
            EXPECT_NE(std::string::npos, answer.text.find("(8)")) << answer.text;
            EXPECT_TRUE(refused.endsSoon());
        }
        // The client library says why.
        QXLAgentAnswer failed = call(makeRequest("test", "echo"));
        EXPECT_NE(std::string::npos, failed.text.find("as many local clients as it takes")) << failed.text;
        // Clients that come and go at the bound: one closes, the next is
        // taken at once, the one after is refused. The burst goes on.
        for (int i = 0; i < comings; ++i) {
            held.erase(held.begin());
            bool taken = false;
            for (int tries = 0; tries < 300 && !taken; ++tries) {
                taken = holdOne();
                if (!taken) {  // the server had not seen the end yet
                    held.pop_back();
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            ASSERT_TRUE(taken) << i;
            RawPeer refused(socket);
            QXLAgentAnswer answer;
            ASSERT_TRUE(refused.receiveAnswer(answer)) << i;
            EXPECT_EQ(ANSWER_BUSY, answer.code) << i;
        }
        EXPECT_EQ(size_t(round + 1), capture.log->count("Refusing new local clients")) << capture.log->all();
        EXPECT_EQ(size_t(round), capture.log->count("Taking local clients again")) << capture.log->all();
        // A second after the last refusal the burst is over: the next client
        // taken says so. One held client closes first, so that the server
        // has seen the room it leaves before the second is over (a client
        // that came while it had not would be refused, and start the second
        // anew).
        held.erase(held.begin());
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        EXPECT_TRUE(eventually([&] { return agenttest::callToTheEnd(socket); }));
        EXPECT_EQ(size_t(round + 1), capture.log->count("Taking local clients again")) << capture.log->all();
        ASSERT_TRUE(holdOne());
    }
}

// One client that sends far more requests than the workers take, then
// leaves, takes the server from nobody: its connection is read no further
// while CLIENT_REQUESTS_BOUND of its requests are open (the rest stays
// unsent in its socket), and once it left, those that had not started are
// dropped, logged once; those that ran end as they would.
TEST_F(AgentServer, AClientThatFloodsAndLeavesHoldsNoMoreThanItsBound) {
    LogCapture capture;
    const int level = QXL::debugLevel();
    QXL::setDebugLevel(QXL::LOG_DEBUG);
    const int workers = QXLAgentServerOptions::MIN_WORKERS, half = workers / 2;
    startServer(workers);
    const std::string bytes = agenttest::requestFrames(400, "flood-", [](int) { return makeRequest("gate", "block"); });
    ASSERT_FALSE(bytes.empty());
    RawPeer flood(socket);
    ASSERT_TRUE(flood.connected());
    std::thread sender([&] { flood.sendBytes(bytes); });
    ASSERT_TRUE(gate->waitBlocked(half));
    const size_t waiting = size_t(CLIENT_REQUESTS_BOUND - half);
    EXPECT_TRUE(eventually([&] { return server->queuedRequests() == waiting; })) << server->queuedRequests();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(waiting, server->queuedRequests());
    // It leaves; the gate opens for the requests that run.
    flood.shutdown();
    sender.join();
    flood.close();
    EXPECT_TRUE(eventually([&] { return server->queuedRequests() == 0; }));
    gate->open();
    EXPECT_TRUE(eventually([&] {
        return capture.log->count(std::to_string(waiting) + " requests of a client that left were dropped") == 1;
    })) << capture.log->all();
    EXPECT_FALSE(call(makeRequest("test", "echo")).error);
    EXPECT_EQ(1u, capture.log->count("requests of a client that left")) << capture.log->all();
    QXL::setDebugLevel(level);
}

// The frames still arriving from all clients hold at most
// ARRIVING_FRAMES_BOUND largest frames of room: each frame larger than a
// read gets room of its own size, a client whose frame would pass the
// bound is read no further (its frame stays in its socket; logged once for
// the burst), never refused, while a small request comes through; once the
// others' frames arrived whole (and were served) the room is free again and
// the clients that waited are read on and served.
TEST_F(AgentServer, FramesStillArrivingHoldAtMostTheirBound) {
    LogCapture capture;
    QXL::QXLMessageLimits small;
    small.maxTextSize = 256 * 1024;
    const QXL::QXLMessageLimits previous = QXL::QXLMessage::setLimits(small);
    startServer();
    QXL::QXLMessage::setLimits(previous);
    // A request just under the limit: the bound takes ARRIVING_FRAMES_BOUND of them.
    auto frameOf = [](const std::string& id) {
        QXLAgentRequest echo = makeRequest("test", "echo", {{"fill", std::string(250 * 1024, 'f')}});
        echo.id = id;
        std::string text;
        EXPECT_EQ(0, encode(echo, text));
        return RawPeer::frame(FRAME_REQUEST, text);
    };
    const size_t part = 128 * 1024;  // more than one read: its header came, its room is taken
    auto unread = [](RawPeer& peer) {
        int bytes = -1;
        return ::ioctl(peer.fd(), SIOCOUTQ, &bytes) == 0 ? bytes : -1;
    };
    // Twice: the room of the frames that arrived whole is free again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<RawPeer>> arriving, waiting;
        for (size_t i = 0; i < ARRIVING_FRAMES_BOUND; ++i) {
            arriving.emplace_back(new RawPeer(socket));
            ASSERT_TRUE(arriving.back()->sendBytes(frameOf("a" + std::to_string(i)).substr(0, part))) << i;
            // Read by the server: nothing waits in the socket.
            ASSERT_TRUE(eventually([&] { return unread(*arriving.back()) == 0; })) << i;
        }
        for (int i = 0; i < 3; ++i) {
            waiting.emplace_back(new RawPeer(socket));
            ASSERT_TRUE(waiting.back()->sendBytes(frameOf("w" + std::to_string(i)).substr(0, part))) << i;
        }
        // Each is read up to its frame's header and no further: the rest of
        // what it sent stays in its socket, and nothing comes back.
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(eventually([&] { return unread(*waiting[i]) > 0 && unread(*waiting[i]) < int(part); }))
                << i << ": " << unread(*waiting[i]);
            struct pollfd item = {waiting[i]->fd(), POLLIN, 0};
            EXPECT_EQ(0, ::poll(&item, 1, 0)) << i;
        }
        // Logged once for the three (in the second round once more at most:
        // the first round's burst may have ended meanwhile).
        const size_t lines = capture.log->count("Reading local clients no further for now");
        EXPECT_GE(lines, 1u) << capture.log->all();
        EXPECT_LE(lines, size_t(1 + round)) << capture.log->all();
        // A small request still comes through meanwhile.
        EXPECT_FALSE(call(makeRequest("test", "echo")).error);
        std::vector<std::unique_ptr<RawPeer>*> all;
        for (auto& peer : arriving)
            all.push_back(&peer);
        for (auto& peer : waiting)
            all.push_back(&peer);
        for (size_t i = 0; i < all.size(); ++i) {
            const std::string id = (i < arriving.size() ? "a" : "w") +
                                    std::to_string(i < arriving.size() ? i : i - arriving.size());
            ASSERT_TRUE((*all[i])->sendBytes(frameOf(id).substr(part))) << id;
            QXLAgentAnswer answer;
            ASSERT_TRUE((*all[i])->receiveAnswer(answer)) << id;
            EXPECT_FALSE(answer.error) << answer.text;
            EXPECT_EQ(id, answer.id);
            EXPECT_EQ(250u * 1024, valueOf(*answer.result, "fill").size());
        }
    }
}

// A request of nearly the largest size, as one frame: an echo of a filler
// (its answer as large), or a sleep of no time with it (its answer small).
std::string largeRequest(const std::string& id, size_t fill, const std::string& command = "echo") {
    QXLAgentRequest echo = makeRequest("test", command, {{"fill", std::string(fill, 'f')}, {"ms", "0"}});
    echo.id = id;
    std::string text;
    EXPECT_EQ(0, encode(echo, text));
    return RawPeer::frame(FRAME_REQUEST, text);
}

// Requests waiting for a worker hold at most their bytes: one connection
// one largest text, all of them together WAITING_FRAMES_BOUND largest texts
// beyond each one's read room. A client past either is read no further (what
// it sends stays in its socket) and served once workers are free, never
// refused; a small request of another client is still read meanwhile.
TEST_F(AgentServer, RequestsWaitingForAWorkerHoldAtMostTheirBytes) {
    QXL::QXLMessageLimits small;
    small.maxTextSize = 256 * 1024;
    const QXL::QXLMessageLimits previous = QXL::QXLMessage::setLimits(small);
    const int workers = QXLAgentServerOptions::MIN_WORKERS;
    startServer(workers);
    QXL::QXLMessage::setLimits(previous);
    const QXLAgentLocalBounds bounds = QXLAgentLocalBounds::of(workers, 0, small.maxTextSize, 0);
    std::vector<std::thread> blockers;
    for (int i = 0; i < workers; ++i)
        blockers.emplace_back([&] { EXPECT_EQ("opened", valueOf(*call(makeRequest("gate", "block")).result, "gate")); });
    ASSERT_TRUE(gate->waitBlocked(workers));

    const size_t fill = 250 * 1024, text = largeRequest("c0-0", fill, "sleep").size() - FRAME_HEADER_SIZE;
    ASSERT_LE(text, small.maxTextSize);
    ASSERT_GT(2 * text, bounds.clientWaitingBytes);  // one of them fills a connection's share
    // The first client sends three of them, the others one each: what the
    // bound of all connections takes of them, one a connection.
    const int clients = 6, first = 3;
    const size_t held = std::min(size_t(clients), bounds.waitingBytes / (text - bounds.readRoom));
    ASSERT_LT(held, size_t(clients));
    // One after the other, so that no more of them arrive at once than the
    // room of frames still arriving takes.
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<std::thread> senders;
    for (int c = 0; c < clients; ++c) {
        peers.emplace_back(new RawPeer(socket));
        std::string bytes;
        for (int r = 0; r < (c == 0 ? first : 1); ++r)
            bytes += largeRequest("c" + std::to_string(c) + "-" + std::to_string(r), fill, "sleep");
        RawPeer* peer = peers.back().get();
        senders.emplace_back([peer, bytes] { EXPECT_TRUE(peer->sendBytes(bytes)); });
        const size_t queued = std::min(held, size_t(c + 1));
        EXPECT_TRUE(eventually([&] { return server->queuedRequests() == queued; })) << server->queuedRequests();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(held, server->queuedRequests());
    RawPeer other(socket);
    ASSERT_TRUE(other.sendRequest(makeRequest("test", "echo", {{"n", "small"}})));
    EXPECT_TRUE(eventually([&] { return server->queuedRequests() == held + 1; })) << server->queuedRequests();

    gate->open();
    for (std::thread& t : blockers)
        t.join();
    for (std::thread& t : senders)
        t.join();
    for (int c = 0; c < clients; ++c) {
        std::set<std::string> ids;
        for (int r = 0; r < (c == 0 ? first : 1); ++r) {
            QXLAgentAnswer answer;
            ASSERT_TRUE(peers[c]->receiveAnswer(answer)) << c << " " << r;
            EXPECT_FALSE(answer.error) << answer.text;
            ids.insert(answer.id);
        }
        EXPECT_EQ(size_t(c == 0 ? first : 1), ids.size());
    }
    QXLAgentAnswer answer;
    ASSERT_TRUE(other.receiveAnswer(answer));
    EXPECT_EQ("small", valueOf(*answer.result, "n"));
}

// What clients did not read of their answers is bounded for all of them
// together (OUTPUT_FRAMES_BOUND largest frames): past it the client that
// held most is dropped, then the next, until it fits. A client that reads
// gets its answers whole meanwhile, and one that holds little keeps what it
// is owed.
TEST_F(AgentServer, AnswersClientsDoNotReadHoldAtMostTheirBound) {
    QXL::QXLMessageLimits small;
    small.maxTextSize = 256 * 1024;
    const QXL::QXLMessageLimits previous = QXL::QXLMessage::setLimits(small);
    startServer();
    QXL::QXLMessage::setLimits(previous);
    const QXLAgentLocalBounds bounds =
        QXLAgentLocalBounds::of(QXLAgentServerOptions::MIN_WORKERS, 0, small.maxTextSize, 0);
    // Clients that never read, one after the other: each is owed about
    // twice what its socket takes (some 200 KB), well under the bound of
    // all, and together far more.
    const size_t fill = 100 * 1024;
    const int deafs = 4, each = 4;
    auto ended = [](RawPeer& peer) {
        struct pollfd item = {peer.fd(), POLLRDHUP, 0};
        return ::poll(&item, 1, 0) == 1 && (item.revents & (POLLRDHUP | POLLHUP)) != 0;
    };
    std::vector<std::unique_ptr<RawPeer>> deaf;
    int expected = 0;
    for (int d = 0; d < deafs; ++d) {
        deaf.emplace_back(new RawPeer(socket));
        for (int r = 0; r < each && deaf.back()->sendBytes(largeRequest("d" + std::to_string(d) + "-" + std::to_string(r), fill)); ++r)
            ++expected;
        ASSERT_TRUE(eventually([&] { return gate->dispatched() == expected || ended(*deaf.back()); }))
            << gate->dispatched();
        expected = gate->dispatched();
    }
    RawPeer little(socket);
    ASSERT_TRUE(little.sendRequest(makeRequest("test", "echo", {{"n", "little"}})));
    RawPeer reader(socket);
    ASSERT_TRUE(reader.sendBytes(largeRequest("read", fill)));
    QXLAgentAnswer read;
    ASSERT_TRUE(reader.receiveAnswer(read));
    EXPECT_EQ(fill, valueOf(*read.result, "fill").size());
    ASSERT_TRUE(eventually([&] { return gate->dispatched() == expected + 2; })) << gate->dispatched();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last answers are written
    EXPECT_LE(server->unsentBytes(), bounds.outputBytes);

    int dropped = 0;
    for (int d = 0; d < deafs; ++d) {
        std::set<std::string> ids;
        QXLAgentAnswer answer;
        while (ids.size() < size_t(each) && deaf[d]->receiveAnswer(answer)) {
            EXPECT_EQ(fill, valueOf(*answer.result, "fill").size()) << answer.id;
            ids.insert(answer.id);
        }
        if (ids.size() < size_t(each)) {
            EXPECT_TRUE(deaf[d]->ended()) << d;
            ++dropped;
        }
    }
    EXPECT_GE(dropped, 1);
    EXPECT_LT(dropped, deafs);
    QXLAgentAnswer answer;
    ASSERT_TRUE(little.receiveAnswer(answer));
    EXPECT_EQ("little", valueOf(*answer.result, "n"));
    EXPECT_TRUE(eventually([&] { return server->unsentBytes() == 0; })) << server->unsentBytes();
}

// Out of descriptors, the server still takes each waiting client, with a
// descriptor it keeps spare, and refuses it, logging that once, instead of
// leaving it waiting (or trying again and again); once descriptors are
// free it serves again.
TEST_F(AgentServer, OutOfDescriptorsNewClientsAreRefusedAndServedOnceSomeAreFree) {
    LogCapture capture;
    startServer();
    ASSERT_TRUE(agenttest::callToTheEnd(socket));  // no connection left open to close meanwhile
    const int clients = 6;
    std::vector<int> sockets;
    for (int i = 0; i < clients; ++i) {
        sockets.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(sockets.back(), 0);
    }
    // Every descriptor number under the limit is taken.
    struct rlimit saved;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    std::vector<int> fillers;
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    struct rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    for (int fd; (fd = ::fcntl(sockets[0], F_DUPFD_CLOEXEC, 0)) >= 0;)
        fillers.push_back(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    std::vector<QXLAgentAnswer> answers(clients);
    std::vector<bool> ended(clients, false);
    for (int i = 0; i < clients; ++i) {
        if (::connect(sockets[i], reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            continue;
        FrameBuffer in;
        FrameView frame;
        for (int waited = 0; waited < 300; ++waited) {
            const int got = in.next(frame);
            if (got == 1 && frame.kind == FRAME_ANSWER)
                decode(frame.text, frame.size, answers[i]);
            if (got != 0)
                continue;
            struct pollfd item = {sockets[i], POLLIN, 0};
            if (::poll(&item, 1, 100) == 1 && in.readFrom(sockets[i], 65536) <= 0) {
                ended[i] = true;
                break;
            }
        }
    }
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    for (int fd : sockets)
        ::close(fd);
    for (int i = 0; i < clients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(ANSWER_BUSY, answers[i].code) << answers[i].text;
        EXPECT_NE(std::string::npos, answers[i].text.find("out of file descriptors")) << answers[i].text;
        EXPECT_TRUE(ended[i]);
    }
    EXPECT_EQ(1u, capture.log->count("Refusing new local clients")) << capture.log->all();
    EXPECT_EQ(1u, capture.log->count("Too many open files")) << capture.log->all();
    // The burst ends with the first client taken a second after its last refusal.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const QXLAgentAnswer after = call(makeRequest("test", "echo"));
    EXPECT_FALSE(after.error) << after.text;
    EXPECT_EQ(1u, capture.log->count("Taking local clients again; 6 were refused")) << capture.log->all();
}

// Out of descriptors with not even its spare one to take a client with, the
// server leaves the waiting client waiting and pauses accepting (no thread
// spins on the listening socket, and the log says it once); once
// descriptors are free again it takes and serves that client.
TEST_F(AgentServer, OutOfDescriptorsEvenForItsSpareOneTheServerPausesAndServesLater) {
    LogCapture capture;
    // Every descriptor the server makes (its spare one too) is numbered at
    // least `lowest`, so none of them frees room under a limit of `lowest`.
    const int probe = ::dup(2);
    ASSERT_GE(probe, 0);
    const int lowest = probe;
    ::close(probe);
    startServer();
    ASSERT_TRUE(agenttest::callToTheEnd(socket));
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    struct rlimit saved;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    struct rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> fillers;
    for (int fd; (fd = ::fcntl(client, F_DUPFD_CLOEXEC, 0)) >= 0;)
        fillers.push_back(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    struct rusage start, end;
    ::getrusage(RUSAGE_SELF, &start);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::getrusage(RUSAGE_SELF, &end);
    struct pollfd item = {client, POLLIN, 0};
    const int heard = ::poll(&item, 1, 0);
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    ASSERT_TRUE(connected);
    EXPECT_EQ(0, heard) << "the waiting client was answered or closed";
    auto microseconds = [](const struct timeval& t) { return long(t.tv_sec) * 1000000 + t.tv_usec; };
    const long used = microseconds(end.ru_utime) - microseconds(start.ru_utime) + microseconds(end.ru_stime) -
                      microseconds(start.ru_stime);
    EXPECT_LT(used, 250000) << "the process used " << used << " us of processor time in 500 ms of waiting";
    EXPECT_EQ(1u, capture.log->count("Refusing new local clients: can't take a connection: Too many open files"))
        << capture.log->all();
    // Served once descriptors are free (the pause ends on its own).
    QXLAgentRequest echo = makeRequest("test", "echo");
    echo.id = "waited";
    std::string text;
    ASSERT_EQ(0, encode(echo, text));
    const std::string bytes = RawPeer::frame(FRAME_REQUEST, text);
    ASSERT_EQ(ssize_t(bytes.size()), ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    FrameBuffer in;
    FrameView frame;
    QXLAgentAnswer answer;
    for (int waited = 0; waited < 300 && in.next(frame) != 1; ++waited)
        if (::poll(&item, 1, 100) == 1 && in.readFrom(client, 65536) <= 0)
            break;
    ::close(client);
    ASSERT_EQ(FRAME_ANSWER, frame.kind);
    ASSERT_EQ(0, decode(frame.text, frame.size, answer));
    EXPECT_EQ("waited", answer.id);
    EXPECT_FALSE(answer.error) << answer.text;
    // The burst ends with the first client taken a second after the pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_FALSE(call(makeRequest("test", "echo")).error);
    EXPECT_EQ(1u, capture.log->count("Taking local clients again")) << capture.log->all();
}
