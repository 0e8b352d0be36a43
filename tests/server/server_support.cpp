/*
 * Implements the fixture helpers: capture queries over log records, a fake clock the server reads
 * instead of the real one, a folder per test, a configuration edit for virtual machines, and the
 * fixture's setup and teardown. Setup wipes the test's folder, points the simulator at it, resets
 * the simulator, starts the API again, and logs one session in locally before clearing the error
 * text. Teardown drops that session before waiting for the simulator to go idle and clearing its
 * injected failures.
 */
#include "server_support.h"

#include "QXPVirtualMachine.h"
#include "QXPVmConfigEdit.h"

#include <cstdlib>
#include <filesystem>
#include "../support/test_dirs.h"

namespace ServerTest {

const char* const kNotLoggedIn = "Not logged into Talvane Server (may be Talvane Server is not started)";

// Returns the component of the first matching record, in capture order.
std::string LogCapture::componentOf(const std::string& fragment) const {
    for (const QXL::LogRecord& record : m_capture.records())
        if (record.text.find(fragment) != std::string::npos)
            return record.component;
    return std::string();
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> lines;
    for (const QXL::LogRecord& record : m_capture.records())
        lines.push_back(record.text);
    return lines;
}

// Shared by every FakeClock; tests move it directly with += and -=.
std::time_t FakeClock::now = 0;

FakeClock::FakeClock() {
    now = 1000000;
    // The server calls the lambda each time, so changes to now take effect immediately.
    QXP::QXPServer::setClock([] { return now; });
}

FakeClock::~FakeClock() { QXP::QXPServer::setClock(nullptr); }

std::string testFolder(const std::string& area) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Under the program's own state folder: programs (and worktrees) running at
    // once never share a test's files.
    std::filesystem::path root = qxptest::programStateFolder();
    if (!area.empty())
        root /= area;
    // For example, an empty area in ConfigCacheTest.ReusedForNineSecondsThenFetchedAgain gives
    // <state folder>/ConfigCacheTest.ReusedForNineSecondsThenFetchedAgain.
    return (root / (std::string(test->test_suite_name()) + "." + test->name())).string();
}

// An ASSERT that fails returns from this helper only, not from the calling test.
void editVmConfig(QXP::QXPVirtualMachine& vm, const std::function<void(QXP::QXPVirtualMachineConfig&)>& change) {
    QXP::QXPVmConfigEdit edit(vm);
    ASSERT_EQ(0, edit.begin(nullptr)) << QXL::getErrorMessage();
    QXP::QXPVirtualMachineConfigSP config;
    ASSERT_EQ(0, vm.getConfig(&config)) << QXL::getErrorMessage();
    ASSERT_TRUE(config);
    change(*config);
    ASSERT_EQ(0, vm.setConfig(config)) << QXL::getErrorMessage();
    ASSERT_EQ(0, edit.commit(nullptr)) << QXL::getErrorMessage();
}

void ServerModelTest::SetUp() {
    ASSERT_TRUE(sim().complete);
    const std::string dir = testFolder("");
    std::error_code ec;
    // The error_code form means a missing folder is not an error; files left by an earlier run are
    // removed.
    std::filesystem::remove_all(dir, ec);
    ASSERT_EQ(0, sim().SetStateRoot(dir.c_str()));
    // A reset also stops the simulator's API: start it again under the binding.
    sim().Reset();
    ASSERT_EQ(0, QXP::SDK.TvlApi_Init(TVL_API_VER_5));
    m_server = openLocal();
    // Clears the message so errorText in a test reports only that test's own failures.
    QXL::clearErrorMessage();
}

void ServerModelTest::TearDown() {
    // The session goes first, then the simulator must go idle within 30 s, so no work of this test
    // runs into the next.
    m_server.reset();
    ASSERT_EQ(0, sim().WaitIdle(30000));
    sim().ClearFailures();
}

std::unique_ptr<QXP::QXPServer> ServerModelTest::openLocal() {
    std::unique_ptr<QXP::QXPServer> server(new QXP::QXPServer());
    // EXPECT rather than ASSERT: a failed create or login is recorded, but the session is still
    // returned.
    EXPECT_EQ(0, server->create());
    EXPECT_EQ(0, server->loginLocal()) << QXL::getErrorMessage();
    return server;
}

}  // namespace ServerTest
