// The network family of the simulated SDK: virtual networks, the host-side
// adapters of the dispatcher configuration (edited, committed, dropped and
// changed directly), the network service and disks opened locally.
#include "server_support.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using simtest::ServerSimTest;

// Each test works in its own state directory, named "net-" plus the test name. restart() gives a
// fresh login over it; TearDown frees the last session.
class NetworkSimTest : public ServerSimTest {
 protected:
  void SetUp() override {
    ServerSimTest::SetUp();
    // A per-test directory keeps networks and adapters stored by one test out of the others.
    const std::string dir = stateRoot() + "/net-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(ctl.SetStateRoot(dir.c_str()), 0);
    // At SetUp `server` is still nullptr, so restart frees nothing before logging in.
    restart();
  }
  void TearDown() override {
    sdk.TvlHandle_Free(server);
    ServerSimTest::TearDown();
  }
  // A new process's view of the same state directory.
  void restart() {
    // The old session is freed before Reset, so no handle of the discarded state is left behind.
    if (server)
      sdk.TvlHandle_Free(server);
    // Reset drops what is held in memory. Values are read back after it only because they were
    // stored under the state root.
    ctl.Reset();
    ASSERT_EQ(sdk.TvlApi_Init(TVL_API_VER_5), 0);
    server = loginLocal();
  }
  // Builds a network object locally; nothing reaches the server until it is added. The caller
  // frees it.
  TVL_HANDLE newNet(const char* id, const char* description) {
    TVL_HANDLE net = nullptr;
    EXPECT_EQ(SIMFN(TvlVirtNet_Create)(&net), 0);
    EXPECT_EQ(SIMFN(TvlVirtNet_SetNetworkId)(net, id), 0);
    EXPECT_EQ(SIMFN(TvlVirtNet_SetDescription)(net, description), 0);
    return net;
  }
  // The ids of the server's networks, in its order.
  std::vector<std::string> networkIds() {
    // The list request returns a job handle, which is waited on for up to 20 s. Its result params
    // are the network objects in the server's order.
    TVL_HANDLE job = SIMFN(TvlSrv_GetVirtualNetworkList)(server, 0);
    EXPECT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
    TVL_HANDLE result = nullptr;
    EXPECT_EQ(sdk.TvlJob_GetResult(job, &result), 0);
    TVL_UINT32 count = 0;
    sdk.TvlResult_GetParamsCount(result, &count);
    std::vector<std::string> ids;
    for (TVL_UINT32 i = 0; i < count; ++i) {
      TVL_HANDLE net = nullptr;
      EXPECT_EQ(sdk.TvlResult_GetParamByIndex(result, i, &net), 0);
      // Each listed object is read for its id and freed at once.
      ids.push_back(text(SIMFN(TvlVirtNet_GetNetworkId), net));
      sdk.TvlHandle_Free(net);
    }
    sdk.TvlHandle_Free(result);
    sdk.TvlHandle_Free(job);
    return ids;
  }
  // The system names of the adapters of a fresh dispatcher configuration.
  std::vector<std::string> adapterNames() {
    // A new copy is taken on each call, so an edit left uncommitted on another copy does not show
    // here.
    TVL_HANDLE cfg = fetch(SIMFN(TvlSrv_GetCommonPrefs), server);
    TVL_UINT32 count = 0;
    EXPECT_EQ(SIMFN(TvlDispCfg_GetDispNetCount)(cfg, &count), 0);
    std::vector<std::string> names;
    for (TVL_UINT32 i = 0; i < count; ++i) {
      TVL_HANDLE a = nullptr;
      EXPECT_EQ(SIMFN(TvlDispCfg_GetDispNet)(cfg, i, &a), 0);
      names.push_back(text(SIMFN(TvlDispNet_GetSysName), a));
      sdk.TvlHandle_Free(a);
    }
    sdk.TvlHandle_Free(cfg);
    return names;
  }
  // The current session. restart() replaces it, and every request in a test goes through it.
  TVL_HANDLE server = nullptr;
};

TEST_F(NetworkSimTest, VirtualNetworksAreAddedChangedDeletedAndKept) {
  // A fresh state directory starts with no networks.
  EXPECT_TRUE(networkIds().empty());
  TVL_HANDLE a = newNet("Shared", "first");
  TVL_HANDLE b = newNet("Bridged", "second");
  EXPECT_EQ(SIMFN(TvlVirtNet_SetNetworkType)(b, TVNT_BRIDGED_ETHERNET), 0);
  EXPECT_EQ(value<TVL_HANDLE_TYPE>(sdk.TvlHandle_GetType, a), THT_VIRTUAL_NETWORK);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_AddVirtualNetwork)(server, a, 0)), 0);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_AddVirtualNetwork)(server, b, 0)), 0);
  // Adding an object whose id is already on the server is refused, even when it is the same
  // object.
  EXPECT_EQ(retOf(SIMFN(TvlSrv_AddVirtualNetwork)(server, a, 0)), TVL_ERR_NETWORK_ID_IN_USE);
  // The list keeps the order in which networks were added.
  EXPECT_EQ(networkIds(), (std::vector<std::string>{"Shared", "Bridged"}));

  // A changed copy reaches the server only through the update.
  EXPECT_EQ(SIMFN(TvlVirtNet_SetDescription)(a, "changed"), 0);
  // Only the update sends the new description. After restart, a new session still reads "changed",
  // so the update was stored.
  EXPECT_EQ(retOf(SIMFN(TvlSrv_UpdateVirtualNetwork)(server, a, 0)), 0);
  restart();
  EXPECT_EQ(networkIds(), (std::vector<std::string>{"Shared", "Bridged"}));
  // The list is fetched again to read the objects themselves: index 0 is "Shared" and 1 is
  // "Bridged", as the order check showed.
  TVL_HANDLE job = SIMFN(TvlSrv_GetVirtualNetworkList)(server, 0);
  ASSERT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
  TVL_HANDLE result = nullptr, first = nullptr, second = nullptr;
  ASSERT_EQ(sdk.TvlJob_GetResult(job, &result), 0);
  ASSERT_EQ(sdk.TvlResult_GetParamByIndex(result, 0, &first), 0);
  ASSERT_EQ(sdk.TvlResult_GetParamByIndex(result, 1, &second), 0);
  EXPECT_EQ(text(SIMFN(TvlVirtNet_GetDescription), first), "changed");
  EXPECT_EQ(value<TVL_NET_VIRTUAL_NETWORK_TYPE>(SIMFN(TvlVirtNet_GetNetworkType), second), TVNT_BRIDGED_ETHERNET);

  // A listed object identifies the network to delete. Deleting it a second time finds nothing.
  EXPECT_EQ(retOf(SIMFN(TvlSrv_DeleteVirtualNetwork)(server, first, 0)), 0);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_DeleteVirtualNetwork)(server, first, 0)), TVL_ERR_NETWORK_NOT_FOUND);
  EXPECT_EQ(networkIds(), (std::vector<std::string>{"Bridged"}));
  // The local objects a and b still need freeing, even though "Shared" is gone from the server.
  for (TVL_HANDLE h : {a, b, result, first, second, job})
    sdk.TvlHandle_Free(h);
}

TEST_F(NetworkSimTest, NetworkWithoutIdIsRefused) {
  TVL_HANDLE net = nullptr;
  ASSERT_EQ(SIMFN(TvlVirtNet_Create)(&net), 0);
  // A network with no id set is refused, and so is an attempt to set a null id.
  EXPECT_EQ(retOf(SIMFN(TvlSrv_AddVirtualNetwork)(server, net, 0)), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(SIMFN(TvlVirtNet_SetNetworkId)(net, nullptr), TVL_ERR_INVALID_ARG);
  sdk.TvlHandle_Free(net);
}

// The bound adapter is looked up among the host adapters of the server configuration by MAC. A MAC
// that no adapter has gives TVL_ERR_NO_DATA; the second MAC belongs to the host's eth0.
TEST_F(NetworkSimTest, BoundAdapterIsTheHostAdapterWithThatMac) {
  TVL_HANDLE net = newNet("Bridged", "");
  // The server configuration describes host hardware; it is not the dispatcher preferences used by
  // the adapter tests.
  TVL_HANDLE cfg = fetch(SIMFN(TvlSrv_GetSrvConfig), server);
  TVL_HANDLE dev = nullptr;
  EXPECT_EQ(SIMFN(TvlVirtNet_SetBoundCardMac)(net, "00:00:00:00:00:99"), 0);
  EXPECT_EQ(SIMFN(TvlVirtNet_GetBoundAdapterInfo)(net, cfg, &dev), TVL_ERR_NO_DATA);
  EXPECT_EQ(SIMFN(TvlVirtNet_SetBoundCardMac)(net, "00:1C:42:00:00:01"), 0);
  ASSERT_EQ(SIMFN(TvlVirtNet_GetBoundAdapterInfo)(net, cfg, &dev), 0);
  EXPECT_EQ(value<TVL_HANDLE_TYPE>(sdk.TvlHandle_GetType, dev), THT_HW_NET_ADAPTER);
  EXPECT_EQ(text(SIMFN(TvlSrvCfgDev_GetName), dev), "eth0");
  for (TVL_HANDLE h : {net, cfg, dev})
    sdk.TvlHandle_Free(h);
}

TEST_F(NetworkSimTest, AdaptersChangeWithTheCommitOnlyAndPersist) {
  // A fresh dispatcher configuration has the single adapter "vnic0".
  EXPECT_EQ(adapterNames(), (std::vector<std::string>{"vnic0"}));
  // An edit dropped without a commit changes nothing.
  {
    TVL_HANDLE cfg = fetch(SIMFN(TvlSrv_GetCommonPrefs), server);
    // The adapter is created on the local copy only, and the edit is never committed. The
    // BeginEdit below still succeeds while this one is open.
    ASSERT_EQ(retOf(SIMFN(TvlSrv_CommonPrefsBeginEdit)(server)), 0);
    TVL_HANDLE a = nullptr;
    ASSERT_EQ(SIMFN(TvlDispCfg_CreateDispNet)(cfg, &a), 0);
    sdk.TvlHandle_Free(a);
    sdk.TvlHandle_Free(cfg);
    EXPECT_EQ(adapterNames(), (std::vector<std::string>{"vnic0"}));
  }
  TVL_HANDLE cfg = fetch(SIMFN(TvlSrv_GetCommonPrefs), server);
  ASSERT_EQ(retOf(SIMFN(TvlSrv_CommonPrefsBeginEdit)(server)), 0);
  TVL_HANDLE a = nullptr;
  ASSERT_EQ(SIMFN(TvlDispCfg_CreateDispNet)(cfg, &a), 0);
  EXPECT_EQ(value<TVL_HANDLE_TYPE>(sdk.TvlHandle_GetType, a), THT_DISP_NET_ADAPTER);
  // The new adapter takes index 1, the one after vnic0's 0.
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlDispNet_GetIndex), a), 1u);
  EXPECT_EQ(SIMFN(TvlDispNet_SetSysName)(a, "vnic7"), 0);
  EXPECT_EQ(SIMFN(TvlDispNet_SetDhcpScopeStartIp)(a, "10.0.7.1"), 0);
  // Any non-zero value is taken as enabled: the 5 set here reads back as 1 after the restart.
  EXPECT_EQ(SIMFN(TvlDispNet_SetDhcpEnabled)(a, 5), 0);
  // The commit sends the whole copy `cfg`, new adapter included.
  ASSERT_EQ(retOf(SIMFN(TvlSrv_CommonPrefsCommit)(server, cfg)), 0);
  restart();
  EXPECT_EQ(adapterNames(), (std::vector<std::string>{"vnic0", "vnic7"}));

  // A removed adapter object fails cleanly afterwards.
  TVL_HANDLE cfg2 = fetch(SIMFN(TvlSrv_GetCommonPrefs), server);
  TVL_HANDLE b = nullptr;
  // Index 1 is vnic7, the adapter committed above.
  ASSERT_EQ(SIMFN(TvlDispCfg_GetDispNet)(cfg2, 1, &b), 0);
  EXPECT_EQ(text(SIMFN(TvlDispNet_GetDhcpScopeStartIp), b), "10.0.7.1");
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlDispNet_IsDhcpEnabled), b), 1u);
  // After Remove, `b` no longer refers to an adapter and getters give TVL_ERR_INVALID_HANDLE. The
  // handle itself is still freed below.
  EXPECT_EQ(SIMFN(TvlDispNet_Remove)(b), 0);
  TVL_UINT32 index = 0;
  EXPECT_EQ(SIMFN(TvlDispNet_GetIndex)(b, &index), TVL_ERR_INVALID_HANDLE);
  // `cfg` and `a` were taken before the restart but still have to be freed.
  for (TVL_HANDLE h : {cfg, a, cfg2, b})
    sdk.TvlHandle_Free(h);
}

// These calls change the server at once, with no BeginEdit or commit. `cfg` serves only to create
// the adapter object.
TEST_F(NetworkSimTest, AdaptersChangedDirectlyOnTheServer) {
  TVL_HANDLE cfg = fetch(SIMFN(TvlSrv_GetCommonPrefs), server);
  TVL_HANDLE a = nullptr;
  ASSERT_EQ(SIMFN(TvlDispCfg_CreateDispNet)(cfg, &a), 0);
  EXPECT_EQ(SIMFN(TvlDispNet_SetSysName)(a, "vnic3"), 0);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_AddNetAdapter)(server, a)), 0);
  // Adding the same adapter object a second time is refused.
  EXPECT_EQ(retOf(SIMFN(TvlSrv_AddNetAdapter)(server, a)), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(SIMFN(TvlDispNet_SetSysName)(a, "vnic4"), 0);
  // The list then shows vnic4 and no vnic3, so the update replaced the added adapter rather than
  // adding another.
  EXPECT_EQ(retOf(SIMFN(TvlSrv_UpdateNetAdapter)(server, a)), 0);
  EXPECT_EQ(adapterNames(), (std::vector<std::string>{"vnic0", "vnic4"}));
  // Deleting with 0 removes vnic0. A second delete with 0 is refused even though vnic4 remains, as
  // the list after it shows.
  EXPECT_EQ(retOf(SIMFN(TvlSrv_DeleteNetAdapter)(server, 0)), 0);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_DeleteNetAdapter)(server, 0)), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(adapterNames(), (std::vector<std::string>{"vnic4"}));
  sdk.TvlHandle_Free(a);
  sdk.TvlHandle_Free(cfg);
}

TEST_F(NetworkSimTest, NetworkServiceStatusFollowsStartAndStop) {
  // Each call fetches a new status object, reads it and frees it.
  const auto status = [&] {
    TVL_HANDLE s = fetch(SIMFN(TvlSrv_GetNetServiceStatus), server);
    TVL_SERVICE_STATUS_ENUM v = TSSE_UNKNOWN;
    EXPECT_EQ(SIMFN(TvlNetSvc_GetStatus)(s, &v), 0);
    sdk.TvlHandle_Free(s);
    return v;
  };
  // The network service starts out running; Stop and Restart move it between the two states.
  EXPECT_EQ(status(), TSSE_STARTED);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_NetServiceStop)(server)), 0);
  EXPECT_EQ(status(), TSSE_STOPPED);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_NetServiceRestart)(server)), 0);
  EXPECT_EQ(status(), TSSE_STARTED);

  TVL_HANDLE loggedOut = nullptr;
  // The created server object has never logged in, so the request fails with
  // TVL_ERR_NOT_CONNECTED_TO_SERVER.
  ASSERT_EQ(SIMFN(TvlSrv_Create)(&loggedOut), 0);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_GetNetServiceStatus)(loggedOut)), TVL_ERR_NOT_CONNECTED_TO_SERVER);
  sdk.TvlHandle_Free(loggedOut);
}

TEST_F(NetworkSimTest, DisksOpenFromRealFilesOnly) {
  const std::string image = stateRoot() + "/disk.hdd";
  // The temporary stream is flushed and closed at the end of the statement, so the file exists
  // before the open.
  std::ofstream(image) << "image";
  TVL_HANDLE disk = nullptr;
  ASSERT_EQ(SIMFN(TvlDisk_OpenDisk_Local)(&disk, image.c_str(), TVL_DISK_OPEN_READ_ONLY, nullptr), 0);
  EXPECT_EQ(value<TVL_HANDLE_TYPE>(sdk.TvlHandle_GetType, disk), THT_VIRTUAL_DISK);
  EXPECT_EQ(sdk.TvlHandle_Free(disk), 0);

  TVL_HANDLE none = nullptr;
  EXPECT_EQ(SIMFN(TvlDisk_OpenDisk_Local)(&none, (image + ".missing").c_str(), 8, nullptr),
            TVL_ERR_HDD_IMAGE_NOT_FOUND);
  // A missing image and a null path fail differently, and neither failure writes `none`.
  EXPECT_EQ(SIMFN(TvlDisk_OpenDisk_Local)(&none, nullptr, 8, nullptr), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(none, nullptr);
}

// What an image of each kind opens as, read-only and for writing: a bundled
// image (a directory) opens either way; a name that is not there, also
// behind a file taken for a directory, is not found; a file that is there
// but cannot be opened (a socket) is a read error.
TEST_F(NetworkSimTest, DiskOpenResultsByKindOfImage) {
  const std::string dir = stateRoot() + "/disks";
  // The bundle is a directory. plain.hdd, written next, is an ordinary file.
  std::filesystem::create_directories(dir + "/bundle.hdd");
  std::ofstream(dir + "/plain.hdd") << "image";
  const std::string socketPath = dir + "/socket.hdd";
  // A Unix socket bound at socket.hdd leaves an entry in the directory that exists but cannot be
  // opened as a file.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `address` is zero-initialised, so a path shorter than sun_path keeps at least one trailing
  // zero byte after the copy.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const struct {
    const char* name;
    TVL_RESULT readOnly, readWrite;
  } cases[] = {
      {"plain.hdd", 0, 0},
      {"bundle.hdd", 0, 0},
      {"missing.hdd", TVL_ERR_HDD_IMAGE_NOT_FOUND, TVL_ERR_HDD_IMAGE_NOT_FOUND},
      {"plain.hdd/inner.hdd", TVL_ERR_HDD_IMAGE_NOT_FOUND, TVL_ERR_HDD_IMAGE_NOT_FOUND},
      {"socket.hdd", TVL_ERR_FILE_READ_ERROR, TVL_ERR_FILE_READ_ERROR},
  };
  // Every image is tried twice, read-only and for writing, and the expected code is picked per
  // mode.
  for (const auto& c : cases) {
    for (const bool readOnly : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (readOnly ? " read-only" : " for writing"));
      const std::string path = dir + "/" + c.name;
      TVL_HANDLE disk = nullptr;
      const TVL_RESULT expected = readOnly ? c.readOnly : c.readWrite;
      // A flags value of 0 asks for writing; TVL_DISK_OPEN_READ_ONLY asks for read-only.
      EXPECT_EQ(SIMFN(TvlDisk_OpenDisk_Local)(&disk, path.c_str(), readOnly ? TVL_DISK_OPEN_READ_ONLY : 0, nullptr),
                expected);
      // A handle comes back exactly when the open succeeds.
      EXPECT_EQ(disk != nullptr, expected == 0);
      if (disk) {
        EXPECT_EQ(value<TVL_HANDLE_TYPE>(sdk.TvlHandle_GetType, disk), THT_VIRTUAL_DISK);
        EXPECT_EQ(sdk.TvlHandle_Free(disk), 0);
      }
    }
  }
  ::close(sock);
}

}  // namespace
