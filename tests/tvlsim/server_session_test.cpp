// The server session of the simulated SDK: local and remote logins, logoff,
// the connection state through a loss of the server and its return, server
// information, the server lookup, answers and shutdown.
#include "server_support.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

namespace {

using simtest::ServerSimTest;

// Fills a zeroed 64-byte buffer, so the id stays terminated even when the call fails; len is the
// buffer size going in.
std::string sessionIdOf(tvlsim::Control& ctl, TVL_HANDLE server) {
  char id[64] = {};
  uint32_t len = sizeof id;
  EXPECT_EQ(ctl.GetSessionId(server, id, &len), 0);
  return id;
}

using SessionTest = ServerSimTest;

TEST_F(SessionTest, LocalLoginGivesALocalSessionUntilLogoff) {
  TVL_HANDLE server = nullptr;
  ASSERT_EQ(SIMFN(TvlSrv_Create)(&server), 0);
  EXPECT_EQ(value<TVL_HANDLE_TYPE>(sdk.TvlHandle_GetType, server), THT_SERVER);
  EXPECT_EQ(connection(server), std::make_pair(false, false)) << "created, not logged in";

  // finish() hands back the job's return code and the object it produced, here the login response.
  simtest::JobOutcome login = finish(SIMFN(TvlSrv_LoginLocalEx)(server, "", 0, 2, 4));
  ASSERT_EQ(login.ret, 0);
  EXPECT_EQ(value<TVL_HANDLE_TYPE>(sdk.TvlHandle_GetType, login.object), THT_LOGIN_RESPONSE);
  const std::string id = text(SIMFN(TvlLoginResponse_GetSessionUuid), login.object);
  EXPECT_EQ(id, sessionIdOf(ctl, server));
  // 38 characters are a 36-character UUID plus its two braces.
  EXPECT_EQ(id.size(), 38u) << "{uuid}";
  // A null server name checks the id against the local server, the same one that AddUser(nullptr,
  // ...) fills in the remote test.
  EXPECT_TRUE(ctl.IsValidSessionId(nullptr, id.c_str()));
  EXPECT_EQ(text(SIMFN(TvlLoginResponse_GetServerUuid), login.object).size(), 38u);
  // Freeing the response leaves the session in place, as the next check shows.
  sdk.TvlHandle_Free(login.object);
  // The pair reads (logged in, local): a local login sets both.
  EXPECT_EQ(connection(server), std::make_pair(true, true));

  // A handle that is already logged in refuses a second login rather than replacing its session.
  EXPECT_EQ(retOf(SIMFN(TvlSrv_LoginLocalEx)(server, "", 0, 2, 4)), TVL_ERR_ALREADY_CONNECTED);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_SetNonInteractiveSession)(server, 1, 0)), 0);
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlSrv_IsNonInteractiveSession), server), 1u);

  EXPECT_EQ(retOf(SIMFN(TvlSrv_Logoff)(server)), 0);
  EXPECT_EQ(connection(server), std::make_pair(false, false));
  EXPECT_FALSE(ctl.IsValidSessionId(nullptr, id.c_str())) << "the id dies with the login";
  // Logging off twice fails the second time; the first logoff already cleared the session.
  EXPECT_EQ(retOf(SIMFN(TvlSrv_Logoff)(server)), TVL_ERR_NOT_CONNECTED_TO_SERVER);

  // The same handle logs in again under a new id.
  ASSERT_EQ(retOf(SIMFN(TvlSrv_LoginLocalEx)(server, "", 0, 2, 4)), 0);
  EXPECT_NE(sessionIdOf(ctl, server), id);
  sdk.TvlHandle_Free(server);
}

// A remote login needs an exact user and password on the named server, and a remote session is
// never reported as local.
TEST_F(SessionTest, RemoteLoginChecksTheAccountAndIsNotLocal) {
  ASSERT_EQ(ctl.CreateServer("remote", nullptr), 0);
  ASSERT_EQ(ctl.AddUser("remote", "ann", "s3cret", 0), 0);
  // Each case is one login attempt and the result it must give.
  struct Case {
    const char* server;
    const char* user;
    const char* password;
    TVL_RESULT expected;
  } cases[] = {
      {"remote", "ann", "s3cret", 0},
      {"remote", "ann", "s3cre", TVL_ERR_AUTHENTICATION_FAILED},
      {"remote", "ann", "s3cret!", TVL_ERR_AUTHENTICATION_FAILED},
      {"remote", "bob", "s3cret", TVL_ERR_AUTHENTICATION_FAILED},
      {"127.0.0.1", "ann", "s3cret", TVL_ERR_AUTHENTICATION_FAILED},  // the local server has no such account
      {"nowhere", "ann", "s3cret", TVL_ERR_CANT_CONNECT_TO_SERVER},
      {"../remote", "ann", "s3cret", TVL_ERR_CANT_CONNECT_TO_SERVER},
  };
  // Every case starts a fresh handle, so no case sees the session of an earlier one.
  for (const Case& c : cases) {
    // Labels any failure in this pass with the server, user and password it tried.
    SCOPED_TRACE(std::string(c.server) + " " + c.user + " " + c.password);
    TVL_RESULT ret = -1;
    // loginRemote returns the handle even when the login fails, so it is freed below in every
    // case.
    TVL_HANDLE server = loginRemote(c.server, c.user, c.password, &ret);
    EXPECT_EQ(ret, c.expected);
    // The second member is false for every remote session, and the first is true only when the
    // login succeeded.
    EXPECT_EQ(connection(server), std::make_pair(c.expected == 0, false));
    if (c.expected == 0) {
      EXPECT_TRUE(ctl.IsValidSessionId("remote", sessionIdOf(ctl, server).c_str()));
    }
    sdk.TvlHandle_Free(server);
  }
  // The same user name on the local server gets a different password, so a success below can only
  // come from the local account.
  ASSERT_EQ(ctl.AddUser(nullptr, "ann", "local-pw", 0), 0);
  TVL_RESULT ret = -1;
  TVL_HANDLE viaLoopback = loginRemote("localhost", "ann", "local-pw", &ret);
  EXPECT_EQ(ret, 0) << "a loopback name reaches the local server";
  sdk.TvlHandle_Free(viaLoopback);
}

// Records the types of the events delivered to it.
struct EventTypes {
  // The callback locks this and so does the test, because events may arrive on another thread
  // while the test reads.
  std::mutex mutex;
  std::vector<TVL_EVENT_TYPE> types;
  simtest::Sdk* sdk = nullptr;
  static TVL_RESULT callback(TVL_HANDLE event, void* data) {
    auto* self = static_cast<EventTypes*>(data);
    TVL_EVENT_TYPE type = 0;
    // If the type cannot be read, the entry recorded is 0.
    self->sdk->TvlEvent_GetType(event, &type);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->types.push_back(type);
    }
    // The callback owns the event's reference and frees it once its type is recorded.
    self->sdk->TvlHandle_Free(event);
    return 0;
  }
};

// Taking the local server offline ends its sessions at once, and bringing it back does not restore
// them.
TEST_F(SessionTest, LostServerCutsSessionsOffUntilTheyLogInAgainAfterItsReturn) {
  TVL_HANDLE server = loginLocal();
  EventTypes seen;
  seen.sdk = &sdk;
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(server, &EventTypes::callback, &seen), 0);
  const std::string id = sessionIdOf(ctl, server);

  // A null name is the local server, and 0 takes it offline.
  ASSERT_EQ(ctl.SetServerOnline(nullptr, 0), 0);
  EXPECT_EQ(connection(server), std::make_pair(false, false));
  EXPECT_FALSE(ctl.IsValidSessionId(nullptr, id.c_str()));
  // Calls that need a session fail with "not connected" once the server is gone.
  EXPECT_EQ(retOf(SIMFN(TvlSrv_GetSrvConfig)(server)), TVL_ERR_NOT_CONNECTED_TO_SERVER);
  TVL_HANDLE info = nullptr;
  EXPECT_EQ(SIMFN(TvlSrv_GetServerInfo)(server, &info), TVL_ERR_NOT_CONNECTED_TO_SERVER);
  // The output handle is left untouched on failure.
  EXPECT_EQ(info, nullptr);
  // A new login while the server is down fails with "can't connect", which is a different error
  // from the one a missing session gives.
  EXPECT_EQ(retOf(SIMFN(TvlSrv_LoginLocalEx)(server, "", 0, 2, 4)), TVL_ERR_CANT_CONNECT_TO_SERVER);
  // Waits until queued work and event delivery are done, so the list below is complete: exactly
  // one connection-lost event.
  ASSERT_EQ(ctl.WaitIdle(10000), 0);
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.types, std::vector<TVL_EVENT_TYPE>{TET_SERVER_CONNECTION_LOST});
  }

  ASSERT_EQ(ctl.SetServerOnline(nullptr, 1), 0);
  // Bringing the server back does not log the handle in again; only the explicit login below does.
  EXPECT_EQ(connection(server), std::make_pair(false, false)) << "the old login stays ended";
  ASSERT_EQ(retOf(SIMFN(TvlSrv_LoginLocalEx)(server, "", 0, 2, 4)), 0);
  EXPECT_EQ(connection(server), std::make_pair(true, true));
  // Unregistered before `seen` leaves scope, so no later event can reach a dead object.
  EXPECT_EQ(sdk.TvlSrv_UnregEventHandler(server, &EventTypes::callback, &seen), 0);
  sdk.TvlHandle_Free(server);
}

TEST_F(SessionTest, ServerInfoDescribesTheServerOfTheSession) {
  TVL_HANDLE server = loginLocal();
  TVL_HANDLE info = nullptr;
  ASSERT_EQ(SIMFN(TvlSrv_GetServerInfo)(server, &info), 0);
  EXPECT_EQ(value<TVL_HANDLE_TYPE>(sdk.TvlHandle_GetType, info), THT_SERVER_INFO);
  uint16_t port = 0;
  ASSERT_EQ(ctl.GetServerPort(nullptr, &port), 0);
  // The command port in the info matches the port the control layer reports for the local server.
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlSrvInfo_GetCmdPort), info), port);
  EXPECT_EQ(text(SIMFN(TvlSrvInfo_GetHostName), info), "127.0.0.1");
  EXPECT_EQ(text(SIMFN(TvlSrvInfo_GetProductVersion), info), "7.0.0.1");
  EXPECT_EQ(text(SIMFN(TvlSrvInfo_GetOsVersion), info), "Linux 5.15.0");
  TVL_UINT32 version = 0;
  EXPECT_EQ(SIMFN(TvlApi_GetVersion)(&version), 0);
  // TvlApi_GetVersion reports TVL_API_VER_5, the version the child in the state-root test passes
  // to TvlApi_Init.
  EXPECT_EQ(version, TVL_API_VER_5);
  sdk.TvlHandle_Free(info);

  TVL_HANDLE created = nullptr;
  ASSERT_EQ(SIMFN(TvlSrv_Create)(&created), 0);
  // A created handle that has never logged in has no server to describe.
  EXPECT_EQ(SIMFN(TvlSrv_GetServerInfo)(created, &info), TVL_ERR_NOT_CONNECTED_TO_SERVER);
  // A server handle passed to an info getter is the wrong type; `version` only serves as an output
  // slot here.
  EXPECT_EQ(SIMFN(TvlSrvInfo_GetCmdPort)(created, &version), TVL_ERR_INVALID_HANDLE) << "a server is no info";
  sdk.TvlHandle_Free(created);
  sdk.TvlHandle_Free(server);
}

// Collects what the lookup callback receives.
struct Found {
  // There is no lock because the assertions run only after the lookup job has finished.
  simtest::Sdk* sdk = nullptr;
  std::vector<TVL_HANDLE_TYPE> types;
  static TVL_RESULT callback(TVL_HANDLE info, void* data) {
    auto* self = static_cast<Found*>(data);
    TVL_HANDLE_TYPE type = 0;
    self->sdk->TvlHandle_GetType(info, &type);
    self->types.push_back(type);
    // Each info handed to the callback is freed here, which the live-handle count in the lookup
    // test confirms.
    self->sdk->TvlHandle_Free(info);
    return 0;
  }
};

// The local server, "second" and the offline "third" exist, so only two answers are expected.
TEST_F(SessionTest, LookupCallsBackOncePerServerThatIsUp) {
  ASSERT_EQ(ctl.CreateServer("second", nullptr), 0);
  ASSERT_EQ(ctl.CreateServer("third", nullptr), 0);
  ASSERT_EQ(ctl.SetServerOnline("third", 0), 0);
  Found found;
  found.sdk = &sdk;
  // 1000 is the lookup's time limit.
  EXPECT_EQ(retOf(SIMFN(TvlSrv_LookupTalvaneServers)(1000, &Found::callback, &found)), 0);
  EXPECT_EQ(found.types, (std::vector<TVL_HANDLE_TYPE>{THT_SERVER_INFO, THT_SERVER_INFO}));
  // Without a callback the lookup starts no job.
  EXPECT_EQ(SIMFN(TvlSrv_LookupTalvaneServers)(1000, nullptr, &found), nullptr);
  // Zero live server infos means every answer handed over was freed in the callback and none was
  // kept elsewhere.
  EXPECT_EQ(ctl.GetLiveHandles(THT_SERVER_INFO), 0u) << "each answer's reference was the callback's";
}

TEST_F(SessionTest, ShutdownNeedsAnAdministratorAndTakesTheServerAway) {
  ASSERT_EQ(ctl.AddUser(nullptr, "guest", "pw", 0), 0);
  TVL_RESULT ret = -1;
  // "localhost" reaches the local server as a remote login, so guest is logged in but not local.
  TVL_HANDLE guest = loginRemote("localhost", "guest", "pw", &ret);
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_Shutdown)(guest, 1)), TVL_ERR_ACCESS_DENIED);
  // The refused shutdown leaves guest's session untouched.
  EXPECT_EQ(connection(guest), std::make_pair(true, false));

  TVL_HANDLE admin = loginLocal();
  // The local login has the rights guest lacks, and its shutdown ends both sessions on that
  // server.
  EXPECT_EQ(retOf(SIMFN(TvlSrv_Shutdown)(admin, 1)), 0);
  EXPECT_EQ(connection(admin), std::make_pair(false, false));
  EXPECT_EQ(connection(guest), std::make_pair(false, false));
  sdk.TvlHandle_Free(guest);
  sdk.TvlHandle_Free(admin);
}

TEST_F(SessionTest, AnswersTakeAnEventAndInjectedFailuresGiveNoJob) {
  TVL_HANDLE server = loginLocal();
  TvlSimEvent question{};
  question.type = TET_SERVER_ALERT;
  question.answerRequired = 1;
  TVL_HANDLE event = nullptr;
  ASSERT_EQ(ctl.CreateEvent(&question, &event), 0);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_SendAnswer)(server, event)), 0);
  // A handle that is not an event is refused before any job is made.
  EXPECT_EQ(SIMFN(TvlSrv_SendAnswer)(server, server), nullptr) << "a server is no answer";

  // Makes the named function fail once, as the two calls below show: the first gives no job and
  // the next one succeeds.
  ASSERT_EQ(ctl.FailFunction("TvlSrv_GetSrvConfig", TVL_ERR_FAILURE, 1, 1), 0);
  EXPECT_EQ(SIMFN(TvlSrv_GetSrvConfig)(server), nullptr);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_GetSrvConfig)(server)), 0) << "only the one call failed";
  sdk.TvlHandle_Free(event);
  sdk.TvlHandle_Free(server);
}

// With no state root given and no HOME, a server keeps its state under
// "/tmp/tvlsim-<uid>", where any user may make that name first. The folder
// is made (0700) when absent and used only when it is this user's own folder
// of mode 0700, not a link: anything else planted there makes the local
// server refuse every login, saying why, and nothing is made through it.
// Each case runs as another local user in a fresh process (the death-test
// machinery starts the program anew), planted there as root first.
struct TmpRootCase {
  // The label shown in traces for this case.
  const char* what;
  void (*plant)(const std::string& root, const std::string& aside, uid_t other);  // as root
  const char* refusal;  // "": the login succeeds
};

// lchown changes the path itself, not the target of a link; the && skips chmod when the chown
// fails.
bool ownedBy(const std::string& path, uid_t other, mode_t mode) {
  return ::lchown(path.c_str(), other, other) == 0 && ::chmod(path.c_str(), mode) == 0;
}

// Each case plants one thing at the root path; only the first two must lead to a successful login.
const TmpRootCase kTmpRootCases[] = {
    {"nothing there", [](const std::string&, const std::string&, uid_t) {}, ""},
    {"its own folder of mode 0700",
     [](const std::string& root, const std::string&, uid_t other) { (void)(::mkdir(root.c_str(), 0700) == 0 && ownedBy(root, other, 0700)); },
     ""},
    {"a link to a folder of its own",
     [](const std::string& root, const std::string& aside, uid_t other) {
       (void)(::mkdir(aside.c_str(), 0700) == 0 && ownedBy(aside, other, 0700) &&
              ::symlink(aside.c_str(), root.c_str()) == 0);
     },
     "is a link"},
    {"a file",
     [](const std::string& root, const std::string&, uid_t other) {
       // The temporary stream writes one byte and closes at the end of the statement, before the
       // ownership change.
       std::ofstream(root) << "x";
       (void)ownedBy(root, other, 0600);
     },
     "is not a folder"},
    {"a folder of root", [](const std::string& root, const std::string&, uid_t) { (void)::mkdir(root.c_str(), 0700); },
     "belongs to uid 0"},
    {"its own folder others may enter",
     [](const std::string& root, const std::string&, uid_t other) { (void)(::mkdir(root.c_str(), 0700) == 0 && ownedBy(root, other, 0755)); },
     "has mode 0755"},
    {"its own folder everybody may write",
     [](const std::string& root, const std::string&, uid_t other) { (void)(::mkdir(root.c_str(), 0700) == 0 && ownedBy(root, other, 01777)); },
     "has mode 1777"},
};

// The parameter is an index into kTmpRootCases.
class DefaultStateRootTest : public ::testing::TestWithParam<size_t> {};

TEST_P(DefaultStateRootTest, TheFolderUnderTmpIsUsedOnlyWhenItIsThisUsersOwn) {
  // Changing ownership and switching to another uid both need root.
  if (::geteuid() != 0)
    GTEST_SKIP() << "another local user needs root";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TmpRootCase& c = kTmpRootCases[GetParam()];
  SCOPED_TRACE(c.what);
  // A user of this run alone (runs of other builds at the same time use
  // other names), the same in the child, which reads it from the environment.
  if (std::getenv("SIMTEST_OTHER_UID") == nullptr)
    ::setenv("SIMTEST_OTHER_UID", std::to_string(4200000 + ::getpid() % 100000).c_str(), 1);
  // For example, pid 123456 gives 4200000 + 23456, so uid 4223456 and root "/tmp/tvlsim-4223456".
  const uid_t other = static_cast<uid_t>(std::stoul(std::getenv("SIMTEST_OTHER_UID")));
  const std::string root = "/tmp/tvlsim-" + std::to_string(other);
  // The target of the link case, kept outside /tmp.
  const std::string aside = (qxptest::programStateFolder() / ("tmp-root-" + std::to_string(other))).string();
  std::error_code ec;
  // Leftovers from an earlier run would change what each case plants.
  std::filesystem::remove_all(root, ec);
  std::filesystem::remove_all(aside, ec);
  // The child's exit code tells which step went wrong; what it saw goes to its standard error.
  const auto child = [&]() -> int {
    c.plant(root, aside, other);
    // With none of these set, the server must fall back to the /tmp folder.
    for (const char* name : {"TVLSIM_STATE_DIR", "XDG_STATE_HOME", "HOME"})
      ::unsetenv(name);
    // Groups and gid are changed while still root, since after setresuid the process could no
    // longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(other, other, other) != 0 ||
        ::setresuid(other, other, other) != 0)
      return 2;
    simtest::Sdk& sdk = simtest::Library::get().sdk;
    TVL_HANDLE server = nullptr;
    if (sdk.TvlApi_Init(TVL_API_VER_5) != 0 || SIMFN(TvlSrv_Create)(&server) != 0)
      return 3;
    // The arguments are the same local login the other tests use.
    TVL_HANDLE job = SIMFN(TvlSrv_LoginLocalEx)(server, "", 0, 2, 4);
    TVL_RESULT ret = -1;
    if (sdk.TvlJob_Wait(job, 20000) != 0 || sdk.TvlJob_GetRetCode(job, &ret) != 0)
      return 4;
    if (*c.refusal == '\0')
      return ret == 0 ? 0 : 5;
    TVL_HANDLE error = nullptr, param = nullptr;
    char why[1024] = {};
    TVL_UINT32 length = sizeof why;
    if (ret != TVL_ERR_CUSTOM_MESSAGE || sdk.TvlJob_GetError(job, &error) != 0 ||
        sdk.TvlEvent_GetParam(error, 0, &param) != 0 || sdk.TvlEvtPrm_ToString(param, why, &length) != 0)
      return 6;
    std::fprintf(stderr, "refused: %s\n", why);
    // For example, the "has mode 0755" case expects "... state folder '/tmp/tvlsim-4223456' has
    // mode 0755".
    const std::string expected = "The server cannot start: its state folder '" + root + "' " + c.refusal;
    return std::string(why).find(expected) == std::string::npos ? 7 : 0;
  };
  // _Exit ends the child at once with the step's code, skipping destructors and exit handlers.
  EXPECT_EXIT(std::_Exit(child()), testing::ExitedWithCode(0), "");
  struct stat st;
  if (*c.refusal == '\0') {
    // Used: this user's own folder of mode 0700, the local server's state in it.
    EXPECT_EQ(::lstat(root.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, other);
    // The 07777 mask keeps the sticky and set-id bits, so a folder left at 01777 would fail here.
    EXPECT_EQ(st.st_mode & 07777u, 0700u);
    // A "local" subfolder shows the local server kept its state in this root.
    EXPECT_TRUE(std::filesystem::is_directory(root + "/local"));
  } else {
    // Nothing may appear in the link's target, even when the root was a link to it.
    EXPECT_FALSE(std::filesystem::exists(aside + "/local")) << "nothing made through the link";
    // Emptiness is checked only when the root is a real folder; a file or a link has nothing to
    // look into.
    if (::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      EXPECT_TRUE(std::filesystem::is_empty(root)) << "nothing made in a folder that is refused";
    }
  }
  // Removes both paths so the next case starts from nothing.
  std::filesystem::remove_all(root, ec);
  std::filesystem::remove_all(aside, ec);
}

// One instance per case: the range runs from 0 to the number of entries in kTmpRootCases.
INSTANTIATE_TEST_SUITE_P(Planted, DefaultStateRootTest,
                         ::testing::Range(size_t(0), sizeof kTmpRootCases / sizeof kTmpRootCases[0]));

}  // namespace
