// Shared helpers of the agent host tests.
#pragma once

#include <QXLAgent/QXLAgentKeys.h>
#include <QXLAgent/QXLAgentWire.h>

#include <QXL/QXLMessageIterator.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "../support/free_port.h"
#include "../support/test_dirs.h"

extern char** environ;

namespace agenttest {

// qxlctl's words OPERATOR COMMAND [PATH=VALUE ...] as they go to it: when an
// argument carries a secret the tests give (a password, a login token:
// qxlctl refuses them on its command line, QXP::secretName), the whole
// request goes in a file of mode 0600 (--xml FILE), its elements as qxlctl
// makes them (PATH: steps joined by '/', numbers as ids, else names; a
// leading step repeated enters the first such element, the last step always
// adds). Other words go as they are.
inline std::vector<std::string> secretsInFile(const std::vector<std::string>& words, const std::string& file) {
    bool secret = false;
    for (size_t i = 2; i < words.size(); ++i) {
        std::string name = words[i].substr(0, words[i].find('='));
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t token = name.rfind("token");
        secret |= name.find("password") != std::string::npos ||
                  (token != std::string::npos && token + 5 == name.size() &&
                   (token == 0 || name[token - 1] == '_' || name[token - 1] == '/'));
    }
    if (!secret)
        return words;
    struct Node {
        std::string step, value;
        std::vector<Node> children;
    };
    Node top;
    for (size_t i = 2; i < words.size(); ++i) {
        const size_t eq = words[i].find('=');
        std::string path = words[i].substr(0, eq);
        Node* at = &top;
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/')) {
            const std::string step = path.substr(0, slash);
            path.erase(0, slash + 1);
            Node* found = nullptr;
            for (Node& child : at->children)
                if (!found && child.step == step)
                    found = &child;
            if (!found) {
                at->children.push_back(Node{step, "", {}});
                found = &at->children.back();
            }
            at = found;
        }
        at->children.push_back(Node{path, words[i].substr(eq + 1), {}});
    }
    const auto escaped = [](const std::string& text) {
        std::string out;
        for (const char c : text)
            out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : std::string(1, c);
        return out;
    };
    std::function<std::string(const Node&)> write = [&](const Node& node) {
        const bool number = !node.step.empty() && node.step.find_first_not_of("0123456789") == std::string::npos;
        std::string text = std::string("<e ") + (number ? "id" : "name") + "=\"" + escaped(node.step) + "\">";
        text += escaped(node.value);
        for (const Node& child : node.children)
            text += write(child);
        return text + "</e>";
    };
    std::string xml = "<qxl-message format=\"1\"><h name=\"target\" value=\"" + escaped(words[0]) +
                      "\"/><h name=\"command\" value=\"" + escaped(words[1]) + "\"/>";
    for (const Node& child : top.children)
        xml += write(child);
    xml += "</qxl-message>";
    std::remove(file.c_str());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && ::write(fd, xml.data(), xml.size()) == static_cast<ssize_t>(xml.size());
    if (fd >= 0)
        ::close(fd);
    return written ? std::vector<std::string>{"--xml", file} : words;
}

// Starts program with args, standard output (and error) into outFile, standard
// input from inFile when given. 0 for a failed start.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& outFile, const std::string& inFile = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!inFile.empty())
        posix_spawn_file_actions_addopen(&actions, 0, inFile.c_str(), O_RDONLY, 0);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits (about a minute at most) for pid to end: its exit code, or -1 (killed
// when it hung, or ended by a signal).
inline int waitExit(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 6000; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// Adds the named VMs to the simulated host's state folder with the seeding tool
// (its output into outFile); their ids ("{uuid}"), in order, or none when the
// tool failed.
inline std::vector<std::string> seedHost(const std::string& seedBinary, const std::string& stateDir,
                                         const std::vector<std::string>& names, const std::string& outFile) {
    std::vector<std::string> args = {seedBinary, stateDir};
    args.insert(args.end(), names.begin(), names.end());
    if (waitExit(spawn(args, outFile)) != 0)
        return {};
    std::ifstream in(outFile);
    std::vector<std::string> ids;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            ids.push_back(line.substr(0, line.find(' ')));
    return ids;
}

// SIGTERM to a started program (pid, then 0) and wait: its exit code, or -1
// (none started, hung, or ended by a signal).
inline int terminate(pid_t& pid) {
    if (pid == 0)
        return -1;
    ::kill(pid, SIGTERM);
    const int code = waitExit(pid);
    pid = 0;
    return code;
}

// Waits (half a minute at most) until an agent takes connections on its
// socket. The file alone says nothing: an agent killed in that folder before
// leaves its socket there, and a client of the restarted agent would reach it
// (refused) until the new one stands at the path.
inline bool waitForSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (int i = 0; i < 3000; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool serves = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (fd >= 0)
            ::close(fd);
        if (serves)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A fresh, uniquely named folder under the temp folder (short, so socket paths
// fit), removed with its content.
class TempDir {
public:
    TempDir() { m_path = qxptest::makeUniqueFolder(std::filesystem::temp_directory_path(), "qxlagent-", nullptr); }
    ~TempDir() {
        if (!m_path.empty()) {
            boost::system::error_code ignored;
            boost::filesystem::remove_all(m_path, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A request whose arguments are name -> value pairs.
inline QXLAgent::QXLAgentRequest makeRequest(const std::string& target, const std::string& command,
                                             std::initializer_list<std::pair<std::string, std::string>> args = {}) {
    QXLAgent::QXLAgentRequest request;
    request.target = target;
    request.command = command;
    request.args = QXLAgent::newMessage();
    std::unique_ptr<QXL::QXLMessageIterator> it(request.args->createIterator());
    for (const auto& arg : args)
        it->putValue(arg.second, arg.first);
    return request;
}

// The text of the named child of the top element of message ("" when absent).
inline std::string valueOf(const QXL::QXLMessage& message, const std::string& name) {
    std::unique_ptr<QXL::QXLMessageIterator> it(message.createIterator());
    std::string value;
    it->getValue(value, name);
    return value;
}

// A CURVE key pair (Z85).
struct KeyPair {
    std::string publicKey, secretKey;
    static KeyPair make() {
        KeyPair keys;
        QXLAgent::generateCurveKeyPair(keys.publicKey, keys.secretKey);
        return keys;
    }
};

// A TCP port on 127.0.0.1 that no other test program is handed meanwhile.
using qxptest::freeLoopbackPort;

// A connection to an agent's Unix socket that writes raw bytes and reads raw
// frames, for input the client library never sends and for clients that read
// late or never.
class RawClient {
public:
    explicit RawClient(const std::string& socketPath) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_fd >= 0; }

    // One frame: the kind byte, the size (4 bytes, big-endian), the text.
    static std::string frame(unsigned char kind, const std::string& text) {
        char header[QXLAgent::FRAME_HEADER_SIZE];
        QXLAgent::putFrameHeader(kind, text.size(), header);
        return std::string(header, sizeof(header)) + text;
    }

    // Writes all of bytes; false when the agent closed the connection.
    bool sendBytes(const std::string& bytes) {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t sent = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            done += static_cast<size_t>(sent);
        }
        return true;
    }
    bool send(unsigned char kind, const std::string& text) { return sendBytes(frame(kind, text)); }
    bool sendRequest(const QXLAgent::QXLAgentRequest& request) {
        std::string text;
        return QXLAgent::encode(request, text) == 0 && send(QXLAgent::FRAME_REQUEST, text);
    }

    // The next frame (30 s at most): its kind and text; false at the end of
    // the stream, after the time, or when the stream is no frames.
    bool receive(unsigned char& kind, std::string& text) {
        for (int waited = 0; waited < 300;) {
            QXLAgent::FrameView frame;
            const int got = m_in.next(frame);
            if (got < 0)
                return false;
            if (got > 0) {
                kind = frame.kind;
                text.assign(frame.text, frame.size);
                return true;
            }
            struct pollfd item = {m_fd, POLLIN, 0};
            const int ready = ::poll(&item, 1, 100);
            if (ready == 0) {
                ++waited;
                continue;
            }
            const ssize_t read = m_in.readFrom(m_fd, 65536);
            if (read == 0 || (read < 0 && errno != EAGAIN && errno != EINTR)) {
                m_ended = true;
                return false;
            }
        }
        return false;
    }

    // The next answer, passing over progress notices.
    bool receiveAnswer(QXLAgent::QXLAgentAnswer& answer) {
        unsigned char kind = 0;
        std::string text;
        while (receive(kind, text))
            if (kind == QXLAgent::FRAME_ANSWER)
                return QXLAgent::decode(text, answer) == 0;
        return false;
    }

    // True when the agent closes the connection (within 30 s) after what
    // is still to be read.
    bool endsSoon() {
        unsigned char kind = 0;
        std::string text;
        while (receive(kind, text)) {
        }
        return m_ended;
    }
    // The agent closed the connection (seen by receive()).
    bool ended() const { return m_ended; }

    void close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // Ends both directions: a send blocked in another thread returns.
    void shutdown() {
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
    }
    // Ends the sending side only: the agent sees the end of what was sent,
    // and the answers can still be read.
    void shutdownWrite() {
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_WR);
    }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    bool m_ended = false;
    QXLAgent::FrameBuffer m_in;
};

// The frames of `count` requests back to back, as one client sends them:
// request i is make(i), its id prefix + i.
template <class Make>
std::string requestFrames(int count, const std::string& prefix, Make make) {
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        QXLAgent::QXLAgentRequest request = make(i);
        request.id = prefix + std::to_string(i);
        std::string text;
        if (QXLAgent::encode(request, text) != 0)
            return std::string();
        bytes += RawClient::frame(QXLAgent::FRAME_REQUEST, text);
    }
    return bytes;
}

// The descriptors process pid (0: this one) holds open.
inline size_t openDescriptors(pid_t pid = 0) {
    const std::string folder = pid == 0 ? std::string("/proc/self/fd") : "/proc/" + std::to_string(pid) + "/fd";
    size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        ++count;
    return count;
}

// One echo request on a connection that half-closes at once: true when its
// answer came and then the end. The agent holds no descriptor of that
// connection any more then (the end comes once it closed every one), so
// what it holds open is what it holds without clients.
inline bool callToTheEnd(const std::string& socketPath) {
    RawClient client(socketPath);
    QXLAgent::QXLAgentAnswer answer;
    if (!client.connected() || !client.sendRequest(makeRequest("test", "echo")))
        return false;
    client.shutdownWrite();
    return client.receiveAnswer(answer) && !answer.error && client.endsSoon();
}

// The ways a client breaks off its connection, taken in turn by breakOff().
const int BREAK_OFF_WAYS = 9;

// Connects to the agent at socketPath and breaks off in one of
// BREAK_OFF_WAYS ways (way modulo their count) around the frame of a
// request that takes 5 ms ("test" "sleep"): it ends having sent nothing,
// the kind byte, part of the size, the header, part of the text, the
// whole request (still running), or the whole request after reading its
// answer; or it half-closes inside the text and leaves, or half-closes
// inside the next frame's size and reads its answer and then the end.
// False when it could not connect or a step it waits for did not come.
inline bool breakOff(const std::string& socketPath, int way) {
    QXLAgent::QXLAgentRequest request = makeRequest("test", "sleep", {{"ms", "5"}});
    request.id = "broken-off-" + std::to_string(way);
    std::string text;
    if (QXLAgent::encode(request, text) != 0)
        return false;
    const std::string frame = RawClient::frame(QXLAgent::FRAME_REQUEST, text);
    const size_t header = QXLAgent::FRAME_HEADER_SIZE;
    RawClient client(socketPath);
    if (!client.connected())
        return false;
    QXLAgent::QXLAgentAnswer answer;
    switch (way % BREAK_OFF_WAYS) {
    case 0:
        return true;
    case 1:
        return client.sendBytes(frame.substr(0, 1));
    case 2:
        return client.sendBytes(frame.substr(0, 3));
    case 3:
        return client.sendBytes(frame.substr(0, header));
    case 4:
        return client.sendBytes(frame.substr(0, header + text.size() / 2));
    case 5:
        return client.sendBytes(frame);
    case 6:
        return client.sendBytes(frame) && client.receiveAnswer(answer) && answer.id == request.id;
    case 7: {
        const bool sent = client.sendBytes(frame.substr(0, header + 2));
        client.shutdownWrite();
        return sent;
    }
    default: {
        const bool sent = client.sendBytes(frame + frame.substr(0, 3));
        client.shutdownWrite();
        return sent && client.receiveAnswer(answer) && answer.id == request.id && client.endsSoon();
    }
    }
}

// breakOff() by `clients` clients, `threads` at once, each way in turn,
// then one callToTheEnd(): the agent takes connections in order, so it has
// taken every one of them by then. The number that failed (the last call
// counted as one).
inline int breakOffMany(const std::string& socketPath, int clients, int threads) {
    std::atomic<int> failed{0};
    std::vector<std::thread> breakers;
    for (int t = 0; t < threads; ++t)
        breakers.emplace_back([&, t] {
            for (int way = t; way < clients; way += threads)
                if (!breakOff(socketPath, way))
                    ++failed;
        });
    for (std::thread& breaker : breakers)
        breaker.join();
    return failed.load() + (callToTheEnd(socketPath) ? 0 : 1);
}

// A client killed while it sends a 10 MB request: it sends the frame's
// header, then a process of its own sends 5 MB of the text on the same
// connection (this one lets go of it), stops itself and is killed. False
// when that did not go as planned.
inline bool killMidRequest(const std::string& socketPath) {
    RawClient client(socketPath);
    char header[QXLAgent::FRAME_HEADER_SIZE];
    QXLAgent::putFrameHeader(QXLAgent::FRAME_REQUEST, 10 << 20, header);
    if (!client.connected() || !client.sendBytes(std::string(header, sizeof(header))))
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, client.fd(), 1);
    const char* const argv[] = {"/bin/sh", "-c", "head -c 5242880 /dev/zero; kill -STOP $$", nullptr};
    pid_t sender = 0;
    const int spawned = posix_spawn(&sender, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    client.close();  // the sender holds the only end of the connection now
    if (spawned != 0)
        return false;
    int status = 0;
    const bool stopped = ::waitpid(sender, &status, WUNTRACED) == sender && WIFSTOPPED(status);
    ::kill(sender, SIGKILL);
    ::waitpid(sender, &status, 0);
    return stopped;
}

}  // namespace agenttest
