// Shared helpers of the agent host tests.
#pragma once

#include <QXLAgent/QXLAgentWire.h>

#include <QXL/QXLMessageIterator.h>

#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <memory>
#include <string>

namespace agenttest {

// A fresh folder under /tmp (short, so socket paths fit), removed with its content.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/qxlagent-XXXXXX";
        if (::mkdtemp(pattern) != nullptr)
            m_path = pattern;
    }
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

}  // namespace agenttest
