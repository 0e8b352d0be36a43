// Shared fixture and helpers of the SDK core tests: the simulated SDK is
// started once per program, reset before every test, and reached through its
// control functions.
#pragma once

#include "QXPHandle.h"
#include "QXPJob.h"
#include "QXPSDK.h"
#include "QXPServer.h"

#include <tvl_sim_control.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace SDKCoreTest {

// The control functions of the simulator that QXP::SDK loaded.
const tvlsim::Control& sim();

// One parameter of a simulated event.
TvlSimEventParam textParam(const char* name, const char* text, TVL_PARAM_FIELD_DATA_TYPE kind = TPFD_STRING);
TvlSimEventParam numberParam(const char* name, TVL_PARAM_FIELD_DATA_TYPE kind, int64_t number);
TvlSimEventParam handleParam(const char* name, TVL_HANDLE handle);

// A simulated event object, not delivered; owned by the returned pointer.
QXP::QXPHandleSP createEvent(TVL_EVENT_TYPE type, TVL_RESULT errCode,
                             const std::vector<TvlSimEventParam>& params = {}, TVL_HANDLE job = nullptr);

// A job script with the given result and no events.
TvlSimJobScript jobScript(uint32_t durationMs, TVL_RESULT retCode);

// Records what a job reports, from any thread.
class RecordingReporter : public QXP::QXPJobProgressReporter {
public:
    void reportProgressPercentage(const std::string& message, int percentage) override;
    void reportMessage(const std::string& message) override;
    std::vector<std::pair<std::string, int>> percentages() const;
    std::vector<std::string> messages() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, int>> m_percentages;
    std::vector<std::string> m_messages;
};

// Resets the simulator and opens a session on the local server for each test;
// waits for the simulator's threads to go idle afterwards.
class SimulatedSDKTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QXP::QXPServer& server() { return *m_server; }
    // Starts a scripted job in the test's session.
    QXP::QXPHandleSP startJob(const TvlSimJobScript& script);
    // Seeds a VM on the local server and returns its handle in the session.
    QXP::QXPHandleSP addVm(const char* uuid);
    // Waits until no job step and no event delivery is running.
    void waitIdle();

    std::unique_ptr<QXP::QXPServer> m_server;
};

}  // namespace SDKCoreTest
