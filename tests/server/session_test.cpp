// The server session: login guard, local and remote login, post-login step,
// connection checks and re-opening, copies, logoff, information and lookup.
#include "server_support.h"

#include "QXPEvent.h"
#include "QXPStatistics.h"

#include <boost/make_shared.hpp>

#include <functional>
#include <memory>

namespace {

using namespace ServerTest;
using QXP::QXPHandleSP;
using QXP::QXPServer;

using SessionTest = ServerModelTest;

// A default-constructed session without create() reports every flag false and an empty id, and
// asking for them makes no connection query.
TEST_F(SessionTest, ANewSessionIsNotLoggedInAndAsksNothing) {
    QXPServer fresh;
    const uint64_t before = calls("TvlSrv_IsConnected");
    EXPECT_FALSE(fresh.loggedIn());
    EXPECT_FALSE(fresh.connected());
    EXPECT_FALSE(fresh.connectedLocal());
    EXPECT_EQ(fresh.getSessionUuid(), "");
    EXPECT_EQ(calls("TvlSrv_IsConnected"), before);
}

// A created but not logged-in session refuses each guarded method with kRefused and the
// not-logged-in text, without calling the named SDK function. The device and USB queries are
// checked against the configuration fetch they would go through.
TEST_F(SessionTest, GuardedMethodsRefuseWithoutLoginAndWithoutAnSdkCall) {
    QXPServer created;
    ASSERT_EQ(0, created.create());
    QXPHandleSP handle;
    boost::shared_ptr<QXP::QXPStatistics> stats;
    QXP::QXPServerDeviceList devices;
    const struct {
        const char* sdkFunction;
        std::function<TVL_RESULT()> call;
    } cases[] = {
        {"TvlSrv_Shutdown", [&] { return created.shutdown(); }},
        {"TvlSrv_GetSrvConfig", [&] { return created.getServerConfig(&handle); }},
        {"TvlSrv_GetStatistics", [&] { return created.getStatistics(&stats); }},
        {"TvlSrv_GetCommonPrefs", [&] { return created.getDispatcherConfig(&handle); }},
        {"TvlSrv_GetUserProfile", [&] { return created.getUserProfile(&handle); }},
        {"TvlSrv_CommonPrefsBeginEdit", [&] { QXP::QXPDispatcherConfigEdit edit; return created.beginDispatcherConfigEdit(&edit); }},
        {"TvlSrv_GetSrvConfig", [&] { return created.getOpticalDisks(&devices); }},
        {"TvlSrv_GetSrvConfig", [&] { bool usb; return created.isUSBSupported(&usb); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sdkFunction);
        // Cleared per case, so each error text comes from that case's own call.
        QXL::clearErrorMessage();
        EXPECT_EQ(c.call(), kRefused);
        EXPECT_EQ(errorText(), kNotLoggedIn);
        EXPECT_EQ(calls(c.sdkFunction), 0u);
    }
}

TEST_F(SessionTest, LocalLoginStoresTheSessionIdAndLogsItMasked) {
    LogCapture log;
    std::unique_ptr<QXPServer> server = openLocal();
    EXPECT_TRUE(server->loggedIn());
    EXPECT_TRUE(server->connected());
    EXPECT_TRUE(server->connectedLocal());
    char id[64] = {};
    uint32_t length = sizeof id;
    // The id buffer holds 64 bytes; length carries the buffer size in.
    ASSERT_EQ(0, sim().GetSessionId(server->handleObject()->handle(), id, &length));
    EXPECT_EQ(server->getSessionUuid(), id);
    // Call counts since the reset include SetUp's login, so two logins mean two calls.
    EXPECT_EQ(calls("TvlSrv_SetNonInteractiveSession"), 2u) << "one per login (SetUp's and this one)";

    const std::vector<std::string> lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Logining to local Talvane Server, security level=2"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Successfully logged in to local Talvane Server, session id=<hidden>"),
              lines.end());
    // The id must appear in no captured line, not only in the success line.
    for (const std::string& line : lines)
        EXPECT_EQ(line.find(id), std::string::npos) << "the session id is a credential: " << line;
}

// A remote server with one user: the wrong password fails authentication and leaves the session
// logged out. The right password gives a connected session that is not local and whose id the
// remote server accepts.
TEST_F(SessionTest, RemoteLoginChecksCredentialsAndIsNotLocal) {
    ASSERT_EQ(0, sim().CreateServer("remote", nullptr));
    ASSERT_EQ(0, sim().AddUser("remote", "operator", "pass-1", 1));
    LogCapture log;

    QXPServer wrong;
    ASSERT_EQ(0, wrong.create());
    EXPECT_EQ(wrong.login("remote", "operator", "pass-2"), TVL_ERR_AUTHENTICATION_FAILED);
    EXPECT_FALSE(wrong.loggedIn());
    EXPECT_NE(errorText().find("Can't login to Talvane Server. "), std::string::npos) << errorText();

    QXPServer right;
    ASSERT_EQ(0, right.create());
    ASSERT_EQ(0, right.login("remote", "operator", "pass-1")) << errorText();
    EXPECT_TRUE(right.connected());
    EXPECT_FALSE(right.connectedLocal()) << "a remote session";
    EXPECT_TRUE(sim().IsValidSessionId("remote", right.getSessionUuid().c_str()));
    // Both passwords begin with "pass-", so one search covers them.
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("pass-"), std::string::npos) << "no password is logged: " << line;
}

TEST_F(SessionTest, FailedLoginJobsLeaveTheSessionLoggedOut) {
    TvlSimJobScript failing = SDKCoreTest::jobScript(0, TVL_ERR_FAILURE);
    ASSERT_EQ(0, sim().ScriptJobs("TvlSrv_LoginLocalEx", &failing, 1, 1));
    QXPServer server;
    ASSERT_EQ(0, server.create());
    // The login returns the scripted job's error and stays logged out.
    EXPECT_EQ(server.loginLocal(), TVL_ERR_FAILURE);
    EXPECT_FALSE(server.loggedIn());

    // A job that succeeds without a result object is no login either.
    TvlSimJobScript empty = SDKCoreTest::jobScript(0, 0);
    ASSERT_EQ(0, sim().ScriptJobs("TvlSrv_LoginLocalEx", &empty, 1, 1));
    // A success without a result object is refused with the not-logged-in text.
    EXPECT_EQ(server.loginLocal(), kRefused);
    EXPECT_FALSE(server.loggedIn());
    EXPECT_EQ(errorText(), kNotLoggedIn);
}

// Login itself succeeds but a later step fails. The result is negative, yet the session stays
// logged in, and the error text starts with that step's title.
TEST_F(SessionTest, AFailedPostLoginStepLeavesTheSessionLoggedIn) {
    struct Case {
        const char* function;
        const char* title;
    } cases[] = {
        {"TvlLoginResponse_GetSessionUuid", "Can't get session uuid from login response. "},
        {"TvlSrv_SetNonInteractiveSession", "Can't set noninteractive session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        ASSERT_EQ(0, sim().FailFunction(c.function, TVL_ERR_NO_DATA, 1, 1));
        QXPServer server;
        ASSERT_EQ(0, server.create());
        EXPECT_LT(server.loginLocal(), 0);
        EXPECT_TRUE(server.loggedIn());
        EXPECT_EQ(errorText().rfind(c.title, 0), 0u) << errorText();
    }
}

TEST_F(SessionTest, ALostServerClearsTheLoginAndTheSessionReopensAfterItsReturn) {
    // ensureConnectionValid returns 0 for a valid session, 1 while the server is away, and 2 after
    // re-opening with a new id.
    EXPECT_EQ(m_server->ensureConnectionValid(), 0);
    EXPECT_EQ(calls("TvlSrv_Create"), 1u) << "a valid session is left alone";

    ASSERT_EQ(0, sim().SetServerOnline(nullptr, 0));
    EXPECT_FALSE(m_server->connectedLocal());
    EXPECT_FALSE(m_server->loggedIn()) << "both flags false end the login";
    const uint64_t shutdowns = calls("TvlSrv_Shutdown");
    // Once the login has ended, shutdown is refused before it reaches the SDK.
    EXPECT_EQ(m_server->shutdown(), kRefused);
    EXPECT_EQ(calls("TvlSrv_Shutdown"), shutdowns);
    EXPECT_EQ(m_server->ensureConnectionValid(), 1) << "the server is still away";
    EXPECT_FALSE(m_server->loggedIn());

    ASSERT_EQ(0, sim().SetServerOnline(nullptr, 1));
    // The id is taken before the re-open, which replaces it.
    const std::string oldId = m_server->getSessionUuid();
    EXPECT_EQ(m_server->ensureConnectionValid(), 2);
    EXPECT_TRUE(m_server->connectedLocal());
    EXPECT_NE(m_server->getSessionUuid(), oldId);
    EXPECT_EQ(m_server->ensureConnectionValid(), 0);
}

TEST_F(SessionTest, CopiesShareTheHandleButNotTheCacheOrId) {
    QXPHandleSP config;
    ASSERT_EQ(0, m_server->getServerConfig(&config));
    // A copy shares the handle object and is logged in, but has an empty id and no cache, so its
    // first configuration read fetches.
    QXP::QXPServerSP copy = m_server->createCopy();
    EXPECT_TRUE(copy->loggedIn());
    EXPECT_EQ(copy->handleObject(), m_server->handleObject());
    EXPECT_EQ(copy->getSessionUuid(), "");
    const uint64_t fetches = calls("TvlSrv_GetSrvConfig");
    QXPHandleSP copied;
    ASSERT_EQ(0, copy->getServerConfig(&copied));
    EXPECT_EQ(calls("TvlSrv_GetSrvConfig"), fetches + 1) << "the copy has no cache";

    // release() forgets everything but the session id.
    const std::string id = m_server->getSessionUuid();
    m_server->release();
    EXPECT_FALSE(m_server->loggedIn());
    EXPECT_EQ(m_server->getSessionUuid(), id);
    // After release the original is logged out but keeps its id, and the copy stays connected.
    EXPECT_TRUE(copy->connected()) << "the copy keeps the SDK handle alive";
}

TEST_F(SessionTest, LogoffEndsTheLoginAndDropsTheCacheEvenWhenItFails) {
    QXPHandleSP config;
    ASSERT_EQ(0, m_server->getServerConfig(&config));
    // Logoff ends the login and invalidates the id. A second logoff makes no SDK call, and after a
    // new login the configuration is fetched again.
    m_server->logoff();
    EXPECT_FALSE(m_server->loggedIn());
    EXPECT_FALSE(sim().IsValidSessionId(nullptr, m_server->getSessionUuid().c_str()));
    const uint64_t logoffs = calls("TvlSrv_Logoff");
    m_server->logoff();
    EXPECT_EQ(calls("TvlSrv_Logoff"), logoffs) << "nothing to log off";

    ASSERT_EQ(0, m_server->loginLocal());
    const uint64_t fetches = calls("TvlSrv_GetSrvConfig");
    ASSERT_EQ(0, m_server->getServerConfig(&config));
    EXPECT_EQ(calls("TvlSrv_GetSrvConfig"), fetches + 1) << "the cache went with the logoff";

    ASSERT_EQ(0, sim().FailFunction("TvlSrv_Logoff", TVL_ERR_FAILURE, 1, 1));
    // A failing SDK logoff still ends the login, so guarded methods are refused afterwards.
    m_server->logoff();
    EXPECT_FALSE(m_server->loggedIn()) << "whatever the SDK answered";
    EXPECT_EQ(m_server->getServerConfig(&config), kRefused);
}

TEST_F(SessionTest, ServerInformation) {
    std::string version;
    // The version, command port and API version must match the simulator's values and the version
    // passed at init.
    ASSERT_EQ(0, m_server->getProductVersion(&version));
    EXPECT_EQ(version, "7.0.0.1");
    int port = 0;
    ASSERT_EQ(0, m_server->getCmdPort(&port));
    uint16_t simPort = 0;
    ASSERT_EQ(0, sim().GetServerPort(nullptr, &simPort));
    EXPECT_EQ(port, simPort);
    int apiVersion = 0;
    ASSERT_EQ(0, m_server->getVersion(&apiVersion));
    EXPECT_EQ(apiVersion, static_cast<int>(TVL_API_VER_5));

    std::vector<QXPHandleSP> servers;
    // The lookup finds the one local server, whose OS text and IPv4 address are read from the
    // result handle.
    ASSERT_EQ(0, QXPServer::hnLookup(1000, &servers));
    ASSERT_EQ(servers.size(), 1u);
    std::string os;
    EXPECT_EQ(0, QXPServer::getOs(servers[0], &os));
    EXPECT_EQ(os, "Linux 5.15.0");
    unsigned int address = 0;
    EXPECT_EQ(0, QXPServer::getAddress(servers[0], &address));
    EXPECT_EQ(address, QXL::strToIp("127.0.0.1"));

    // A host name that is no IPv4 address is refused, not turned into 0.
    TvlSimHostInfo named{};
    named.hostName = "host.invalid";
    ASSERT_EQ(0, sim().SetHostInfo(nullptr, &named));
    servers.clear();
    ASSERT_EQ(0, QXPServer::hnLookup(1000, &servers));
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(QXPServer::getAddress(servers[0], &address), kRefused);
    // The refused address leaves the earlier value in place.
    EXPECT_EQ(address, QXL::strToIp("127.0.0.1")) << "untouched";

    ASSERT_EQ(0, sim().FailFunction("TvlSrv_GetServerInfo", TVL_ERR_FAILURE, 1, 1));
    // A failed server-info read returns the SDK error, sets the text prefix, and leaves the port
    // unchanged.
    EXPECT_EQ(m_server->getCmdPort(&port), TVL_ERR_FAILURE);
    EXPECT_EQ(errorText().rfind("Can't get server info. ", 0), 0u) << errorText();
    EXPECT_EQ(port, simPort) << "untouched on failure";
}

TEST_F(SessionTest, TheLookupCallbackKeepsServerInfosAndRefusesOtherHandles) {
    std::vector<QXPHandleSP> servers;
    TVL_HANDLE list = nullptr;
    ASSERT_EQ(0, QXP::SDK.TvlApi_CreateStringsList(&list));
    // A strings-list handle passed to the lookup callback is refused with an error code. Nothing
    // is added, the error text is set, and the handle is freed.
    EXPECT_EQ(QXPServer::hnLookupEventCallback(list, &servers), TVL_RESULT_CODE(0x80000004u));
    EXPECT_TRUE(servers.empty());
    EXPECT_EQ(errorText(), "Error: wrong handle type");
    EXPECT_EQ(sim().GetLiveHandles(THT_STRINGS_LIST), 0u) << "the refused handle was freed";

    // With a second server present, the lookup returns both.
    ASSERT_EQ(0, sim().CreateServer("peer", nullptr));
    ASSERT_EQ(0, QXPServer::hnLookup(1000, &servers));
    EXPECT_EQ(servers.size(), 2u);
}

TEST_F(SessionTest, TheLookupOutlivesAShortGeneralWaitTime) {
    struct Restore {
        // The destructor runs on every exit from the test, including a failed ASSERT, so the short
        // wait time never reaches later tests.
        ~Restore() { QXP::SDK.setWaitTime(QXP::QXPSDK::WAIT_JOB, 0); }
    } restore;
    // The general job wait becomes 20 ms while the lookup job takes 300 ms; the lookup still
    // returns 0.
    QXP::SDK.setWaitTime(QXP::QXPSDK::WAIT_JOB, 20);
    TvlSimJobScript slow = SDKCoreTest::jobScript(300, 0);
    ASSERT_EQ(0, sim().ScriptJobs("TvlSrv_LookupTalvaneServers", &slow, 1, 1));
    std::vector<QXPHandleSP> servers;
    EXPECT_EQ(0, QXPServer::hnLookup(1000, &servers)) << "the lookup ran to its end";
}

// As on a host, the lookup ends with its time-out: answers that would come
// later are not waited for.
TEST_F(SessionTest, TheLookupEndsWithItsTimeOut) {
    ASSERT_EQ(0, sim().CreateServer("peer", nullptr));
    const struct {
        uint32_t answerMs;
        int timeout;
        size_t found;
    } cases[] = {{0, 1000, 2u}, {50, 1000, 2u}, {60000, 100, 0u}, {TVLSIM_ALWAYS, 100, 0u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "answers after " << c.answerMs << " ms, time-out " << c.timeout);
        ASSERT_EQ(0, sim().SetLookupAnswers(c.answerMs, 1));
        std::vector<QXPHandleSP> servers;
        EXPECT_EQ(0, QXPServer::hnLookup(c.timeout, &servers)) << errorText();
        EXPECT_EQ(c.found, servers.size());
    }
}

// A lookup that never ends (a host ignoring its time-out) holds its caller
// only for the time-out and a margin.
TEST_F(SessionTest, ALookupThatNeverEndsIsGivenUp) {
    ASSERT_EQ(0, sim().SetLookupAnswers(TVLSIM_ALWAYS, 0));
    std::vector<QXPHandleSP> servers;
    // The lookup returns TVL_ERR_TIMEOUT with its error-text prefix and leaves the list empty.
    EXPECT_EQ(TVL_ERR_TIMEOUT, QXPServer::hnLookup(100, &servers));
    EXPECT_EQ(errorText().rfind("Can't lookup hardware nodes : ", 0), 0u) << errorText();
    EXPECT_TRUE(servers.empty());
}

// An answer that comes after the caller gave up finds no list to write into:
// the caller's list is freed before it comes (a write would be a use after
// free under the address sanitizer), and the answer's handle is freed.
TEST_F(SessionTest, AnAnswerAfterTheWaitGaveUpTouchesNothingOfTheCaller) {
    ASSERT_EQ(0, sim().SetLookupAnswers(2500, 0));  // well after the 1 s the caller waits
    auto servers = std::make_unique<std::vector<QXPHandleSP>>();
    EXPECT_EQ(TVL_ERR_TIMEOUT, QXPServer::hnLookup(0, servers.get()));
    // The count is taken after the caller returned, so exactly one more type query must come from
    // the late answer.
    const uint64_t typeQueries = calls("TvlHandle_GetType");
    EXPECT_TRUE(servers->empty());
    // The list is destroyed before the answer comes; WaitIdle then lets the late answer be
    // delivered.
    servers.reset();
    ASSERT_EQ(0, sim().WaitIdle(60000));
    EXPECT_EQ(typeQueries + 1, calls("TvlHandle_GetType")) << "the late answer reached the callback";
    EXPECT_EQ(0u, sim().GetLiveHandles(THT_SERVER_INFO)) << "and its handle was freed";
}

TEST_F(SessionTest, ShutdownAndAnswersAreServerJobs) {
    // An alert that needs an answer; sendAnswer must succeed on the event built from its handle.
    TvlSimEvent question{};
    question.type = TET_SERVER_ALERT;
    question.answerRequired = 1;
    QXPHandleSP answer = QXP::QXPHandle::create(nullptr, false);
    ASSERT_EQ(0, sim().CreateEvent(&question, answer->handlePtr()));
    EXPECT_EQ(0, m_server->sendAnswer(boost::make_shared<QXP::QXPEvent>(answer)));

    // A successful shutdown leaves the session neither connected nor logged in.
    EXPECT_EQ(0, m_server->shutdown());
    EXPECT_FALSE(m_server->connected());
    EXPECT_FALSE(m_server->loggedIn());
}

// Each deliverable logs the SDK failures it checks under its own component,
// whichever copy of the inline checks the process met first.
TEST_F(SessionTest, SdkFailuresAreLoggedUnderTheComponentThatCheckedThem) {
    // Capture starts before the failures, so every check's line is in it.
    LogCapture log;
    ASSERT_EQ(0, sim().FailFunction("TvlSrv_GetServerInfo", TVL_ERR_FAILURE, 1, 1));
    int port = 0;
    EXPECT_EQ(TVL_ERR_FAILURE, m_server->getCmdPort(&port));
    EXPECT_EQ(TVL_ERR_FAILURE, QXP::checkTvlResult(TVL_ERR_FAILURE, "A check of the test program"));
    EXPECT_EQ(TVL_ERR_FAILURE,
              QXP::checkTvlResult(TVL_ERR_FAILURE, "A detailed check of the test program", "detail"));
    // The server's failed check logs under QXPCommon, while the test program's own checkTvlResult
    // calls log under QXPServerTests.
    EXPECT_EQ("QXPCommon", log.componentOf("Can't get server info"));
    EXPECT_EQ("QXPServerTests", log.componentOf("A check of the test program"));
    EXPECT_EQ("QXPServerTests", log.componentOf("A detailed check of the test program"));
}

}  // namespace
