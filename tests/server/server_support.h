// Fixture of the server model tests: a reset simulator with its state in a
// directory of the test's own, the binding started on it, and helpers to
// observe SDK calls, error texts and log lines.
#pragma once

#include "QXPSDK.h"
#include "QXPServer.h"
#include "sdkcore_support.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLLogCapture.h>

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

// Log lines written while it is installed. The logger holds the capture's
// sink by shared ownership (QXL::LogCapture): a thread that took the sink
// before the capture ended, such as an SDK event delivery still logging while
// a test's scope closes, writes into that sink, never into a destroyed capture.
class LogCapture {
public:
    std::vector<std::string> lines() const;
    // The component of the first line holding the fragment, or "" when none does.
    std::string componentOf(const std::string& fragment) const;

private:
    QXL::LogCapture m_capture;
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
