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
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "../support/test_dirs.h"

extern char** environ;

namespace agenttest {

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

// Waits (half a minute at most) for an agent's socket to appear.
inline bool waitForSocket(const std::string& path) {
    struct stat st;
    for (int i = 0; i < 3000; ++i) {
        if (::lstat(path.c_str(), &st) == 0)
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

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none was found).
inline int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

}  // namespace agenttest
