// The control API: failure injection, call counters, servers and their state
// directories and session ids, and the variant libraries.
#include "sim_support.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using simtest::SimTest;

class InjectionTest : public SimTest {
 protected:
  // Results of `calls` list creations, freeing what succeeded.
  std::vector<TVL_RESULT> createLists(int calls) {
    std::vector<TVL_RESULT> results;
    for (int i = 0; i < calls; ++i) {
      TVL_HANDLE h = nullptr;
      results.push_back(sdk.TvlApi_CreateStringsList(&h));
      if (h)
        sdk.TvlHandle_Free(h);
      else
        EXPECT_LT(results.back(), 0) << "no handle without a failure";
    }
    return results;
  }
};

TEST_F(InjectionTest, WindowsOfCallsFailWithTheChosenCode) {
  const TVL_RESULT E = TVL_ERR_OUT_OF_MEMORY;
  struct Case {
    uint32_t first, count;
    std::vector<TVL_RESULT> expected;
  } cases[] = {
      {1, 2, {E, E, 0, 0, 0}},                   // the next two calls
      {3, 1, {0, 0, E, 0, 0}},                   // only the third call
      {2, TVLSIM_ALWAYS, {0, E, E, E, E}},       // from the second call on
      {1, 0, {0, 0, 0, 0, 0}},                   // count 0 removes the rule
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "/" << c.count);
    ASSERT_EQ(ctl.FailFunction("TvlApi_CreateStringsList", E, c.first, c.count), 0);
    EXPECT_EQ(createLists(5), c.expected);
  }
}

TEST_F(InjectionTest, RulesAreKeptPerFunctionAndClearedTogether) {
  ASSERT_EQ(ctl.FailFunction("TvlHandle_GetType", TVL_ERR_FAILURE, 1, TVLSIM_ALWAYS), 0);
  ASSERT_EQ(ctl.FailFunction("TvlStrList_GetItemsCount", TVL_ERR_NO_DATA, 2, 1), 0);
  TVL_HANDLE list = nullptr;
  ASSERT_EQ(sdk.TvlApi_CreateStringsList(&list), 0);
  TVL_HANDLE_TYPE type = 0;
  EXPECT_EQ(sdk.TvlHandle_GetType(list, &type), TVL_ERR_FAILURE);
  EXPECT_EQ(type, 0u) << "an injected failure writes nothing";
  TVL_UINT32 n = 0;
  EXPECT_EQ(sdk.TvlStrList_GetItemsCount(list, &n), 0);
  EXPECT_EQ(sdk.TvlStrList_GetItemsCount(list, &n), TVL_ERR_NO_DATA);
  EXPECT_EQ(sdk.TvlStrList_GetItemsCount(list, &n), 0);

  ctl.ClearFailures();
  EXPECT_EQ(sdk.TvlHandle_GetType(list, &type), 0);
  EXPECT_EQ(ctl.GetCallCount("TvlHandle_GetType"), 2u);
  EXPECT_EQ(ctl.GetCallCount("TvlStrList_GetItemsCount"), 3u);
  EXPECT_EQ(ctl.GetCallCount("TvlVm_Start"), 0u);
  sdk.TvlHandle_Free(list);
  EXPECT_EQ(ctl.FailFunction(nullptr, TVL_ERR_FAILURE, 1, 1), TVL_ERR_INVALID_ARG);
}

// A function's hook and its rule are each kept while the other is set and
// removed, and every call is counted whichever of them is set.
TEST_F(InjectionTest, AHookAndARuleEachHoldWhileTheOtherComesAndGoes) {
  const char* fn = "TvlApi_CreateStringsList";
  const TVL_RESULT E = TVL_ERR_OUT_OF_MEMORY;
  int hooked = 0;
  auto hook = [](void* data) { ++*static_cast<int*>(data); };
  struct Step {
    const char* what;
    int rule;  // -1: as before, 0: remove, 1: fail every call
    int setHook;  // -1: as before, 0: remove, 1: set
    std::vector<TVL_RESULT> results;
    int hooks;  // hook runs so far
  } steps[] = {
      {"hook alone", -1, 1, {0, 0}, 2},
      {"hook and rule", 1, -1, {E, E}, 4},
      {"rule removed, hook kept", 0, -1, {0}, 5},
      {"rule again, hook removed", 1, 0, {E, E}, 5},
      {"hook again, rule kept", -1, 1, {E}, 6},
      {"both removed", 0, 0, {0}, 6},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.rule >= 0) {
      ASSERT_EQ(ctl.FailFunction(fn, E, 1, s.rule ? TVLSIM_ALWAYS : 0), 0);
    }
    if (s.setHook >= 0) {
      ASSERT_EQ(s.setHook ? ctl.SetCallHook(fn, hook, &hooked) : ctl.SetCallHook(fn, nullptr, nullptr), 0);
    }
    EXPECT_EQ(createLists(static_cast<int>(s.results.size())), s.results);
    EXPECT_EQ(hooked, s.hooks);
  }
  EXPECT_EQ(ctl.GetCallCount(fn), 9u);
}

TEST_F(InjectionTest, ResetClearsCountersAndRules) {
  ASSERT_EQ(ctl.FailFunction("TvlApi_CreateStringsList", TVL_ERR_FAILURE, 1, TVLSIM_ALWAYS), 0);
  createLists(2);
  ctl.Reset();
  ASSERT_EQ(sdk.TvlApi_Init(TVL_API_VER_5), 0);
  EXPECT_EQ(ctl.GetCallCount("TvlApi_CreateStringsList"), 0u);
  EXPECT_EQ(createLists(1), std::vector<TVL_RESULT>{0});
}

// The rules of TVLSIM_FAIL hold from the first call of a fresh process: the
// test runs in a child that the death-test machinery starts anew (threadsafe
// style: a new program, so the library is loaded there for the first time).
TEST(EnvironmentRulesTest, TheFirstCallOfAFreshProcessCanFail) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string code = std::to_string(static_cast<uint32_t>(TVL_ERR_OUT_OF_MEMORY));
  const std::string rules = "TvlApi_Init:" + code + ":1:1,TvlApi_CreateStringsList:" + code + ":2:1";
  // The child's exit code tells which step went wrong.
  const auto child = [&rules]() -> int {
    ::setenv("TVLSIM_FAIL", rules.c_str(), 1);
    simtest::Sdk& sdk = simtest::Library::get().sdk;
    if (sdk.TvlApi_Init(TVL_API_VER_5) != TVL_ERR_OUT_OF_MEMORY)
      return 2;  // the process's first call was not failed
    if (sdk.TvlApi_Init(TVL_API_VER_5) != 0 || sdk.TvlApi_Deinit() != 0 || sdk.TvlApi_Init(TVL_API_VER_5) != 0)
      return 3;  // a rule was installed again after calls had counted
    TVL_HANDLE first = nullptr;
    TVL_HANDLE second = nullptr;
    if (sdk.TvlApi_CreateStringsList(&first) != 0 || sdk.TvlApi_CreateStringsList(&second) != TVL_ERR_OUT_OF_MEMORY)
      return 4;  // another function's window is off
    return 0;
  };
  EXPECT_EXIT(std::_Exit(child()), testing::ExitedWithCode(0), "");
}

class ServersTest : public SimTest {
 protected:
  std::string stateDir(const char* server) {
    TVL_UINT32 len = 0;
    if (ctl.GetServerStateDir(server, nullptr, &len) != 0)
      return "<none>";
    std::string s(len, '\0');
    ctl.GetServerStateDir(server, s.data(), &len);
    return s.c_str();
  }
};

TEST_F(ServersTest, EachServerHasItsOwnStateDirectory) {
  EXPECT_EQ(stateDir(nullptr), stateRoot() + "/local");
  ASSERT_EQ(ctl.CreateServer("peer", nullptr), 0);
  EXPECT_EQ(stateDir("peer"), stateRoot() + "/peer");
  EXPECT_TRUE(std::filesystem::is_directory(stateRoot() + "/peer"));
  const std::string custom = stateRoot() + "/elsewhere/peer2";
  ASSERT_EQ(ctl.CreateServer("peer2", custom.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(custom));

  EXPECT_EQ(ctl.CreateServer("peer", nullptr), TVL_ERR_INVALID_ARG) << "names are unique";
  for (const char* bad : {"", "..", "a/b", "../escape", "x y"})
    EXPECT_EQ(ctl.CreateServer(bad, nullptr), TVL_ERR_INVALID_ARG) << bad;
  EXPECT_FALSE(std::filesystem::exists(stateRoot() + "/../escape"));
}

TEST_F(ServersTest, TheLocalServerCanBeChosen) {
  ASSERT_EQ(ctl.CreateServer("peer", nullptr), 0);
  ASSERT_EQ(ctl.SetLocalServer("peer"), 0);
  EXPECT_EQ(stateDir(nullptr), stateRoot() + "/peer");
  EXPECT_EQ(ctl.SetLocalServer("missing"), TVL_ERR_INVALID_ARG);
}

TEST_F(ServersTest, SessionIdsAreValidOnlyOnTheirServerWhileTheSessionLives) {
  ASSERT_EQ(ctl.CreateServer("peer", nullptr), 0);
  TVL_HANDLE a = openSession();
  TVL_HANDLE b = openSession("peer");
  const std::string idA = sessionId(a), idB = sessionId(b);
  EXPECT_NE(idA, idB);
  EXPECT_EQ(idA.size(), 38u) << idA;
  EXPECT_TRUE(ctl.IsValidSessionId(nullptr, idA.c_str()));
  EXPECT_FALSE(ctl.IsValidSessionId("peer", idA.c_str()));
  EXPECT_TRUE(ctl.IsValidSessionId("peer", idB.c_str()));
  sdk.TvlHandle_Free(a);
  EXPECT_FALSE(ctl.IsValidSessionId(nullptr, idA.c_str()));
  sdk.TvlHandle_Free(b);
}

// Variants are separate copies of the library with chosen exports missing.
TEST(VariantsTest, VariantsLackExactlyTheirChosenFunctions) {
  struct Case {
    const char* variant;
    std::vector<const char*> missing, present;
  } cases[] = {
      {"sparse", {"TvlApi_Deinit", "TvlDbg_GetHandlesNum"}, {"TvlApi_Init", "TvlJob_Wait", "TvlSim_Reset"}},
      {"no-init", {"TvlApi_Init"}, {"TvlApi_Deinit", "TvlHandle_Free", "TvlSim_Reset"}},
      {nullptr, {}, {"TvlApi_Init", "TvlApi_Deinit", "TvlDbg_GetHandlesNum", "TvlSim_FailFunction"}},
  };
  for (const Case& c : cases) {
    const std::string path = tvlsim::defaultLibraryPath(c.variant);
    SCOPED_TRACE(path);
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    for (const char* name : c.missing)
      EXPECT_EQ(::dlsym(lib, name), nullptr) << name;
    for (const char* name : c.present)
      EXPECT_NE(::dlsym(lib, name), nullptr) << name;
    // Nothing but SDK and control functions is exported.
    EXPECT_EQ(::dlsym(lib, "_ZN6tvlsim9Simulator3getEv"), nullptr);

    // Each lies alone in its directory, so a scan for the SDK finds only it.
    int candidates = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
      candidates += entry.path().filename().string().rfind("libtvl_sdk.so", 0) == 0;
    EXPECT_EQ(candidates, 1);
  }
}

}  // namespace
