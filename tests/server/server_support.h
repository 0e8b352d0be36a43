// Fixture of the server model tests: a reset simulator with its state in a
// directory of the test's own, the binding started on it, and helpers to
// observe SDK calls, error texts and log lines.
#pragma once

#include "QXPSDK.h"
#include "QXPServer.h"
#include "sdkcore_support.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QXP {
class QXPVirtualMachine;
class QXPVirtualMachineConfig;
}  // namespace QXP

namespace ServerTest {

using SDKCoreTest::sim;

const TVL_RESULT kRefused = TVL_RESULT_CODE(0x80000009u);
extern const char* const kNotLoggedIn;

// Log lines written while it is installed.
class LogCapture : public QXL::LogSink {
public:
    LogCapture();
    ~LogCapture() override;
    void write(const QXL::LogRecord& record) override;
    std::vector<std::string> lines() const;
    // The component of the first line holding the fragment, or "" when none does.
    std::string componentOf(const std::string& fragment) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_components;
    std::shared_ptr<QXL::LogSink> m_previous;
};

// A fake clock for the configuration cache, in seconds.
struct FakeClock {
    FakeClock();
    ~FakeClock();
    static std::time_t now;
};

// Changes a VM's configuration through the edit protocol (begin, get, change,
// set, commit), asserting every step.
void editVmConfig(QXP::QXPVirtualMachine& vm, const std::function<void(QXP::QXPVirtualMachineConfig&)>& change);

// The current test's own folder: <program's state folder>/<area>/<Suite>.<Test>
// (an empty area: the folder of the test's simulated host). Not created.
std::string testFolder(const std::string& area);

class ServerModelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new session logged in locally through QXPServer.
    std::unique_ptr<QXP::QXPServer> openLocal();
    // SDK calls of the function since the last reset.
    uint64_t calls(const char* function) const { return sim().GetCallCount(function); }
    std::string errorText() const { return QXL::getErrorMessage(); }

    std::unique_ptr<QXP::QXPServer> m_server;  // logged in by SetUp
};

}  // namespace ServerTest
