/*
 * Puts QXP::SDK on the simulated SDK once per program: a global gtest environment sets the search
 * directory, initializes the binding, resolves the simulator's control functions and deinitializes
 * at the end. Each SimulatedSDKTest resets the simulator, starts its API again through the
 * binding, and wraps a newly opened session as the test's server. Teardown waits for the simulator
 * to go idle, drops the server and clears injected failures. The builders fill zero-initialized
 * simulator structs, and RecordingReporter guards both lists with one mutex so job threads may
 * report while a test reads copies.
 */
#include "sdkcore_support.h"

#include "sdk_test_support.h"

#include <QXL/QXLError.h>

namespace SDKCoreTest {

namespace {

// Filled in by the environment's SetUp; until then sim() returns a Control that was never
// resolved.
tvlsim::Control g_control;

// Starts QXP::SDK on the simulated SDK once for the whole program.
class SimulatorEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        QXP::SDK.setSearchDirectory(QXPTest::simulatorDir());
        // The binding is initialized before the control functions are resolved, and a failure
        // shows the binding's error text.
        ASSERT_EQ(0, QXP::SDK.init()) << QXL::getErrorMessage();
        g_control = tvlsim::Control::resolve(tvlsim::defaultLibraryPath());
        ASSERT_TRUE(g_control.complete) << "simulator control functions not found";
    }
    void TearDown() override { QXP::SDK.deinit(); }
};

// Registered during static initialization, so the environment exists before any test runs; gtest
// takes ownership of it.
const ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new SimulatorEnvironment);

}  // namespace

const tvlsim::Control& sim() { return g_control; }

TvlSimEventParam textParam(const char* name, const char* text, TVL_PARAM_FIELD_DATA_TYPE kind) {
    // Value-initialized so the fields this kind does not use stay zero.
    TvlSimEventParam p{};
    p.name = name;
    p.kind = kind;
    p.text = text;
    return p;
}

TvlSimEventParam numberParam(const char* name, TVL_PARAM_FIELD_DATA_TYPE kind, int64_t number) {
    TvlSimEventParam p{};
    p.name = name;
    p.kind = kind;
    p.number = number;
    return p;
}

TvlSimEventParam handleParam(const char* name, TVL_HANDLE handle) {
    TvlSimEventParam p{};
    p.name = name;
    p.kind = TPFD_HANDLE;
    p.handle = handle;
    return p;
}

QXP::QXPHandleSP createEvent(TVL_EVENT_TYPE type, TVL_RESULT errCode,
                             const std::vector<TvlSimEventParam>& params, TVL_HANDLE job) {
    TvlSimEvent event{};
    event.type = type;
    event.errCode = errCode;
    event.job = job;
    event.paramCount = static_cast<uint32_t>(params.size());
    // The simulator sees an empty list as null; the pointer refers to the caller's vector and is
    // used only during CreateEvent.
    event.params = params.empty() ? nullptr : params.data();
    QXP::QXPHandleSP handle = QXP::QXPHandle::create(nullptr, false);
    // The simulator writes the new event handle into the wrapper created just above it.
    EXPECT_EQ(0, sim().CreateEvent(&event, handle->handlePtr()));
    return handle;
}

TvlSimJobScript jobScript(uint32_t durationMs, TVL_RESULT retCode) {
    TvlSimJobScript script{};
    script.durationMs = durationMs;
    script.retCode = retCode;
    return script;
}

void RecordingReporter::reportProgressPercentage(const std::string& message, int percentage) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_percentages.emplace_back(message, percentage);
}

void RecordingReporter::reportMessage(const std::string& message) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_messages.push_back(message);
}

// Returns a copy taken under the lock, so the caller can read it while jobs keep reporting.
std::vector<std::pair<std::string, int>> RecordingReporter::percentages() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_percentages;
}

std::vector<std::string> RecordingReporter::messages() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_messages;
}

void SimulatedSDKTest::SetUp() {
    ASSERT_TRUE(sim().complete);
    // A reset also stops the simulator's API: start it again under the binding.
    sim().Reset();
    ASSERT_EQ(0, QXP::SDK.TvlApi_Init(TVL_API_VER_5));
    QXP::QXPHandleSP session = QXP::QXPHandle::create(nullptr, false);
    ASSERT_EQ(0, sim().OpenSession(nullptr, session->handlePtr()));
    m_server.reset(new QXP::QXPServer(session));
    QXL::clearErrorMessage();
}

void SimulatedSDKTest::TearDown() {
    // Waits first, so no job step or event delivery is still running when the server is dropped.
    waitIdle();
    m_server.reset();
    // Clears the failures injected by this test so they cannot reach the next one.
    sim().ClearFailures();
}

QXP::QXPHandleSP SimulatedSDKTest::startJob(const TvlSimJobScript& script) {
    TVL_HANDLE job = nullptr;
    EXPECT_EQ(0, sim().StartJob(server().handleObject()->handle(), &script, &job));
    return QXP::QXPHandle::create(job, false);
}

QXP::QXPHandleSP SimulatedSDKTest::addVm(const char* uuid) {
    EXPECT_EQ(0, sim().AddVm(nullptr, uuid, "vm"));
    QXP::QXPHandleSP vm = QXP::QXPHandle::create(nullptr, false);
    EXPECT_EQ(0, sim().GetVm(server().handleObject()->handle(), uuid, vm->handlePtr()));
    return vm;
}

// Allows up to 30000 ms for the simulator's threads to go idle and fails the test if they do not.
void SimulatedSDKTest::waitIdle() { ASSERT_EQ(0, sim().WaitIdle(30000)); }

}  // namespace SDKCoreTest
