// Server settings of the simulated SDK: the server configuration with host
// devices of every kind, the dispatcher configuration and user profile with
// their edit protocol and persistence, and statistics of the host and a VM.
#include "server_support.h"

#include <vector>

namespace {

using simtest::ServerSimTest;

class ServerConfigTest : public ServerSimTest {
 protected:
  // Each test keeps its servers' state in a directory of its own.
  void SetUp() override {
    ServerSimTest::SetUp();
    const std::string dir = stateRoot() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(ctl.SetStateRoot(dir.c_str()), 0);
    // The state root is set first. Reset and Init then start from it, so the login below works on
    // this test's directory.
    ctl.Reset();
    ASSERT_EQ(sdk.TvlApi_Init(TVL_API_VER_5), 0);
    server = loginLocal();
  }
  void TearDown() override {
    sdk.TvlHandle_Free(server);
    ServerSimTest::TearDown();
  }
  TVL_HANDLE server = nullptr;
};

TEST_F(ServerConfigTest, HardwareReadsBackAsSeeded) {
  // Zero-initialised: fields not set here stay 0.
  TvlSimHostInfo info{};
  info.cpuCount = 16;
  info.cpuSpeedMhz = 3100;
  info.cpuModel = "Test CPU";
  info.cpuMode = TCM_CPU_MODE_64;
  info.cpuHvt = THV_AMD;
  info.vtdSupported = 1;
  info.ramMb = 1023;
  info.osType = THOT_WINDOWS;
  info.osMajor = 10;
  info.osMinor = 2;
  info.osSubMinor = 7;
  info.osName = "Windows Server";
  // A seeded 0 reads back as 0, not as some default.
  info.usbSupported = 0;
  info.soundDefaultEnabled = 1;
  ASSERT_EQ(ctl.SetHostInfo(nullptr, &info), 0);

  TVL_HANDLE cfg = fetch(SIMFN(TvlSrv_GetSrvConfig), server);
  EXPECT_EQ(value<TVL_HANDLE_TYPE>(sdk.TvlHandle_GetType, cfg), THT_SERVER_CONFIG);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlSrvCfg_GetCpuCount), cfg), 16u);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlSrvCfg_GetCpuSpeed), cfg), 3100u);
  EXPECT_EQ(text(SIMFN(TvlSrvCfg_GetCpuModel), cfg), "Test CPU");
  EXPECT_EQ(value<TVL_CPU_HVT>(SIMFN(TvlSrvCfg_GetCpuHvt), cfg), THV_AMD);
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlSrvCfg_IsVtdSupported), cfg), 1u);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlSrvCfg_GetHostRamSize), cfg), 1023u);
  EXPECT_EQ(value<TVL_HOST_OS_TYPE>(SIMFN(TvlSrvCfg_GetHostOsType), cfg), THOT_WINDOWS);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlSrvCfg_GetHostOsSubMinor), cfg), 7u);
  EXPECT_EQ(text(SIMFN(TvlSrvCfg_GetHostOsStrPresentation), cfg), "Windows Server");
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlSrvCfg_IsUsbSupported), cfg), 0u);
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlSrvCfg_IsSoundDefaultEnabled), cfg), 1u);
  TVL_UINT32 video = 0;
  // For the argument 0x905 this host configuration gives 64 MB of default video RAM. Passing the
  // server handle where a configuration belongs gives TVL_ERR_INVALID_HANDLE.
  EXPECT_EQ(SIMFN(TvlVmCfg_GetDefaultVideoRamSize)(0x905, cfg, 0, &video), 0);
  EXPECT_EQ(video, 64u);
  EXPECT_EQ(SIMFN(TvlVmCfg_GetDefaultVideoRamSize)(0x905, server, 0, &video), TVL_ERR_INVALID_HANDLE);

  // A configuration is the snapshot its job took.
  info.ramMb = 4096;
  ASSERT_EQ(ctl.SetHostInfo(nullptr, &info), 0);
  // `cfg` was fetched before the change, so it still holds 1023.
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlSrvCfg_GetHostRamSize), cfg), 1023u);
  sdk.TvlHandle_Free(cfg);
}

// Host device lists: what each count and item getter pair hands out.
struct DeviceKind {
  // The device kind. The test also uses its value as the number of devices of that kind to add.
  uint32_t kind;
  // Getter for the number of devices of this kind in a configuration.
  TVL_RESULT (*count)(TVL_HANDLE, TVL_UINT32*);
  // Getter for the device of this kind at an index.
  TVL_RESULT (*item)(TVL_HANDLE, TVL_UINT32, TVL_HANDLE*);
  // The handle type the item getter's devices must have.
  TVL_HANDLE_TYPE type;
};

TEST_F(ServerConfigTest, DevicesOfEveryKindAreListedInTheirOwnLists) {
  const DeviceKind kinds[] = {
      {TVLSIM_DEV_FLOPPY_DISK, SIMFN(TvlSrvCfg_GetFloppyDisksCount), SIMFN(TvlSrvCfg_GetFloppyDisk), THT_HW_GENERIC_DEVICE},
      {TVLSIM_DEV_OPTICAL_DISK, SIMFN(TvlSrvCfg_GetOpticalDisksCount), SIMFN(TvlSrvCfg_GetOpticalDisk), THT_HW_GENERIC_DEVICE},
      {TVLSIM_DEV_SERIAL_PORT, SIMFN(TvlSrvCfg_GetSerialPortsCount), SIMFN(TvlSrvCfg_GetSerialPort), THT_HW_GENERIC_DEVICE},
      {TVLSIM_DEV_PARALLEL_PORT, SIMFN(TvlSrvCfg_GetParallelPortsCount), SIMFN(TvlSrvCfg_GetParallelPort), THT_HW_GENERIC_DEVICE},
      {TVLSIM_DEV_PRINTER, SIMFN(TvlSrvCfg_GetPrintersCount), SIMFN(TvlSrvCfg_GetPrinter), THT_HW_GENERIC_DEVICE},
      {TVLSIM_DEV_SOUND_OUTPUT, SIMFN(TvlSrvCfg_GetSoundOutputDevsCount), SIMFN(TvlSrvCfg_GetSoundOutputDev), THT_HW_GENERIC_DEVICE},
      {TVLSIM_DEV_SOUND_MIXER, SIMFN(TvlSrvCfg_GetSoundMixerDevsCount), SIMFN(TvlSrvCfg_GetSoundMixerDev), THT_HW_GENERIC_DEVICE},
      {TVLSIM_DEV_HARD_DISK, SIMFN(TvlSrvCfg_GetHardDisksCount), SIMFN(TvlSrvCfg_GetHardDisk), THT_HW_HARD_DISK},
      {TVLSIM_DEV_NET_ADAPTER, SIMFN(TvlSrvCfg_GetNetAdaptersCount), SIMFN(TvlSrvCfg_GetNetAdapter), THT_HW_NET_ADAPTER},
      {TVLSIM_DEV_PCI, SIMFN(TvlSrvCfg_GetGenericPciDevicesCount), SIMFN(TvlSrvCfg_GetGenericPciDevice), THT_SERVER_CONFIG_DEVICE},
      {TVLSIM_DEV_SCSI, SIMFN(TvlSrvCfg_GetGenericScsiDevicesCount), SIMFN(TvlSrvCfg_GetGenericScsiDevice), THT_SERVER_CONFIG_DEVICE},
      {TVLSIM_DEV_USB, SIMFN(TvlSrvCfg_GetUsbDevsCount), SIMFN(TvlSrvCfg_GetUsbDev), THT_HW_GENERIC_DEVICE},
  };
  // The default host devices are removed so that each count is exactly the number added.
  ASSERT_EQ(ctl.ClearHostDevices(nullptr), 0);
  // Kind k gets k devices, named "<k>.<n>".
  std::vector<std::string> names;
  // Filled completely before any c_str() is taken, so later push_backs cannot move strings whose
  // pointers were handed out.
  for (const DeviceKind& k : kinds)
    for (uint32_t n = 0; n < k.kind; ++n)
      names.push_back(std::to_string(k.kind) + "." + std::to_string(n));
  size_t next = 0;
  for (const DeviceKind& k : kinds)
    for (uint32_t n = 0; n < k.kind; ++n) {
      TvlSimHostDevice d{};
      d.kind = k.kind;
      d.name = names[next].c_str();
      // The device's name and id share one string. `next` moves on only after its second use.
      d.id = names[next++].c_str();
      ASSERT_EQ(ctl.AddHostDevice(nullptr, &d), 0);
    }
  TvlSimHostDevice bad{};
  bad.kind = 99;
  // Kind 99 is refused.
  EXPECT_EQ(ctl.AddHostDevice(nullptr, &bad), TVL_ERR_INVALID_ARG);

  TVL_HANDLE cfg = fetch(SIMFN(TvlSrv_GetSrvConfig), server);
  for (const DeviceKind& k : kinds) {
    SCOPED_TRACE(k.kind);
    EXPECT_EQ(value<TVL_UINT32>(k.count, cfg), k.kind);
    for (uint32_t n = 0; n < k.kind; ++n) {
      TVL_HANDLE dev = nullptr, again = nullptr;
      // Two fetches of one index give the same raw value, and each is freed, so every fetch holds
      // a reference of its own.
      ASSERT_EQ(k.item(cfg, n, &dev), 0);
      ASSERT_EQ(k.item(cfg, n, &again), 0);
      EXPECT_EQ(dev, again) << "one raw value per device of a configuration";
      EXPECT_EQ(value<TVL_HANDLE_TYPE>(sdk.TvlHandle_GetType, dev), k.type);
      EXPECT_EQ(text(SIMFN(TvlSrvCfgDev_GetName), dev), std::to_string(k.kind) + "." + std::to_string(n));
      sdk.TvlHandle_Free(dev);
      sdk.TvlHandle_Free(again);
    }
    TVL_HANDLE none = nullptr;
    // Index k.kind is one past the last device, and the call leaves `none` unwritten.
    EXPECT_EQ(k.item(cfg, k.kind, &none), TVL_ERR_INVALID_ARG);
    EXPECT_EQ(none, nullptr);
  }
  sdk.TvlHandle_Free(cfg);
}

TEST_F(ServerConfigTest, DisksAdaptersAndPciDevicesTellTheirDetails) {
  ASSERT_EQ(ctl.ClearHostDevices(nullptr), 0);
  const TvlSimHostPartition parts[] = {{"boot", "/dev/sdb1", 100}, {"data", "/dev/sdb2", 900}};
  TvlSimHostDevice disk{};
  disk.kind = TVLSIM_DEV_HARD_DISK;
  disk.name = "Disk B";
  disk.id = "/dev/sdb";
  disk.sizeMb = 1000;
  disk.partitions = parts;
  disk.partitionCount = 2;
  // Addresses are given as "address/mask" strings and come back in the same order through a
  // strings list.
  const char* addresses[] = {"10.0.0.5/255.255.255.0", "fe80::1/64"};
  TvlSimHostDevice nic{};
  nic.kind = TVLSIM_DEV_NET_ADAPTER;
  nic.name = "Uplink";
  nic.id = "eth7";
  nic.adapterType = THNA_VLAN;
  nic.sysIndex = 7;
  nic.vlanTag = 42;
  nic.mac = "00:11:22:33:44:55";
  nic.dhcp = 1;
  nic.addresses = addresses;
  nic.addressCount = 2;
  TvlSimHostDevice pci{};
  pci.kind = TVLSIM_DEV_PCI;
  pci.name = "GPU";
  pci.pciClass = TGPDC_DISPLAY;
  pci.state = TGDS_DISABLED;
  for (const TvlSimHostDevice* d : {&disk, &nic, &pci})
    ASSERT_EQ(ctl.AddHostDevice(nullptr, d), 0);

  TVL_HANDLE cfg = fetch(SIMFN(TvlSrv_GetSrvConfig), server);
  TVL_HANDLE hdd = nullptr, part = nullptr, adapter = nullptr, gpu = nullptr, list = nullptr;
  ASSERT_EQ(SIMFN(TvlSrvCfg_GetHardDisk)(cfg, 0, &hdd), 0);
  EXPECT_EQ(text(SIMFN(TvlSrvCfgHdd_GetDevName), hdd), "Disk B");
  EXPECT_EQ(text(SIMFN(TvlSrvCfgHdd_GetDevId), hdd), "/dev/sdb");
  EXPECT_EQ(text(SIMFN(TvlSrvCfgDev_GetId), hdd), "/dev/sdb") << "generic getters work on every device";
  // The seeded sizeMb of 1000 is read back unchanged.
  EXPECT_EQ(value<TVL_UINT64>(SIMFN(TvlSrvCfgHdd_GetDevSize), hdd), 1000u);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlSrvCfgHdd_GetPartsCount), hdd), 2u);
  ASSERT_EQ(SIMFN(TvlSrvCfgHdd_GetPart)(hdd, 1, &part), 0);
  EXPECT_EQ(value<TVL_HANDLE_TYPE>(sdk.TvlHandle_GetType, part), THT_HW_HARD_DISK_PARTITION);
  EXPECT_EQ(text(SIMFN(TvlSrvCfgHddPart_GetName), part), "data");
  EXPECT_EQ(text(SIMFN(TvlSrvCfgHddPart_GetSysName), part), "/dev/sdb2");
  // A partition's index is its position in the disk's list.
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlSrvCfgHddPart_GetIndex), part), 1u);

  ASSERT_EQ(SIMFN(TvlSrvCfg_GetNetAdapter)(cfg, 0, &adapter), 0);
  EXPECT_EQ(value<TVL_HW_INFO_NET_ADAPTER_TYPE>(SIMFN(TvlSrvCfgNet_GetNetAdapterType), adapter), THNA_VLAN);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlSrvCfgNet_GetSysIndex), adapter), 7u);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlSrvCfgNet_GetVlanTag), adapter), 42u);
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlSrvCfgNet_IsConfigureWithDhcp), adapter), 1u);
  EXPECT_EQ(text(SIMFN(TvlSrvCfgNet_GetMacAddress), adapter), "00:11:22:33:44:55");
  ASSERT_EQ(SIMFN(TvlSrvCfgNet_GetNetAddresses)(adapter, &list), 0);
  EXPECT_EQ(value<TVL_UINT32>(sdk.TvlStrList_GetItemsCount, list), 2u);
  EXPECT_EQ(text(sdk.TvlStrList_GetItem, list, 1u), "fe80::1/64");

  ASSERT_EQ(SIMFN(TvlSrvCfg_GetGenericPciDevice)(cfg, 0, &gpu), 0);
  EXPECT_EQ(value<TVL_GENERIC_PCI_DEVICE_CLASS>(SIMFN(TvlSrvCfgPci_GetDeviceClass), gpu), TGPDC_DISPLAY);
  EXPECT_EQ(value<TVL_GENERIC_DEVICE_STATE>(SIMFN(TvlSrvCfgDev_GetDeviceState), gpu), TGDS_DISABLED);

  // Getters of one kind refuse devices of another.
  TVL_UINT32 n = 0;
  TVL_GENERIC_PCI_DEVICE_CLASS cls = 0;
  // Each typed getter checks the device's kind. The configuration itself is no device at all, so
  // even the generic type getter refuses it.
  EXPECT_EQ(SIMFN(TvlSrvCfgNet_GetSysIndex)(hdd, &n), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(SIMFN(TvlSrvCfgPci_GetDeviceClass)(adapter, &cls), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(SIMFN(TvlSrvCfgHdd_GetPartsCount)(gpu, &n), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(SIMFN(TvlSrvCfgDev_GetType)(cfg, &n), TVL_ERR_INVALID_HANDLE);
  for (TVL_HANDLE h : {hdd, part, adapter, gpu, list, cfg})
    sdk.TvlHandle_Free(h);
}

class PrefsTest : public ServerConfigTest {
 protected:
  // Reads the VNC base port from a new copy fetched through `session`, so it shows what the server
  // holds, not a local edit.
  TVL_UINT32 vncPort(TVL_HANDLE session) {
    TVL_HANDLE prefs = fetch(SIMFN(TvlSrv_GetCommonPrefs), session);
    const TVL_UINT32 port = value<TVL_UINT32>(SIMFN(TvlDispCfg_GetVNCBasePort), prefs);
    sdk.TvlHandle_Free(prefs);
    return port;
  }
};

TEST_F(PrefsTest, CommitStoresAnEditBegunByTheSameSessionAndSurvivesARestart) {
  TVL_HANDLE prefs = fetch(SIMFN(TvlSrv_GetCommonPrefs), server);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlDispCfg_GetVNCBasePort), prefs), 5900u);
  ASSERT_EQ(SIMFN(TvlDispCfg_SetVNCBasePort)(prefs, 6100), 0);
  // Ports 0 and 65536 are refused, while 6100 above is taken.
  EXPECT_EQ(SIMFN(TvlDispCfg_SetVNCBasePort)(prefs, 0), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(SIMFN(TvlDispCfg_SetVNCBasePort)(prefs, 65536), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(SIMFN(TvlDispCfg_SetDefaultBackupDirectory)(prefs, nullptr), TVL_ERR_INVALID_ARG);
  // The tab and line break come back byte for byte after the restart below.
  ASSERT_EQ(SIMFN(TvlDispCfg_SetDefaultBackupDirectory)(prefs, "/backups\twith tab\nand line"), 0);
  ASSERT_EQ(SIMFN(TvlDispCfg_SetMaxVmMem)(prefs, 12345), 0);
  ASSERT_EQ(SIMFN(TvlDispCfg_SetAdjustMemAuto)(prefs, 0), 0);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlDispCfg_GetVNCBasePort), prefs), 6100u) << "the copy changes at once";
  EXPECT_EQ(vncPort(server), 5900u) << "the server only at the commit";

  // Committing without a BeginEdit fails, even though the copy has changes.
  EXPECT_EQ(retOf(SIMFN(TvlSrv_CommonPrefsCommit)(server, prefs)), TVL_ERR_EDIT_NOT_STARTED);
  ASSERT_EQ(retOf(SIMFN(TvlSrv_CommonPrefsBeginEdit)(server)), 0);
  ASSERT_EQ(retOf(SIMFN(TvlSrv_CommonPrefsCommit)(server, prefs)), 0);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_CommonPrefsCommit)(server, prefs)), TVL_ERR_EDIT_NOT_STARTED) << "one commit per edit";
  EXPECT_EQ(vncPort(server), 6100u);
  sdk.TvlHandle_Free(prefs);

  // A new process finds the committed settings in the server's directory.
  sdk.TvlHandle_Free(server);
  // The session is freed before Reset, and a new login then reads the settings from the state
  // directory.
  ctl.Reset();
  ASSERT_EQ(sdk.TvlApi_Init(TVL_API_VER_5), 0);
  server = loginLocal();
  TVL_HANDLE reloaded = fetch(SIMFN(TvlSrv_GetCommonPrefs), server);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlDispCfg_GetVNCBasePort), reloaded), 6100u);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlDispCfg_GetMaxVmMem), reloaded), 12345u);
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlDispCfg_IsAdjustMemAuto), reloaded), 0u);
  EXPECT_EQ(text(SIMFN(TvlDispCfg_GetDefaultBackupDirectory), reloaded), "/backups\twith tab\nand line");
  sdk.TvlHandle_Free(reloaded);
}

TEST_F(PrefsTest, ACommitFailsWhenAnotherSessionCommittedOrTheUserMayNotChangeSettings) {
  TVL_HANDLE other = loginLocal();
  TVL_HANDLE mine = fetch(SIMFN(TvlSrv_GetCommonPrefs), server);
  TVL_HANDLE theirs = fetch(SIMFN(TvlSrv_GetCommonPrefs), other);
  // Both sessions begin edits and `other` commits first. The later commit from `server` is refused
  // with TVL_ERR_CONFIG_CHANGED, and the server keeps 7000.
  ASSERT_EQ(retOf(SIMFN(TvlSrv_CommonPrefsBeginEdit)(server)), 0);
  ASSERT_EQ(retOf(SIMFN(TvlSrv_CommonPrefsBeginEdit)(other)), 0);
  ASSERT_EQ(SIMFN(TvlDispCfg_SetVNCBasePort)(theirs, 7000), 0);
  ASSERT_EQ(retOf(SIMFN(TvlSrv_CommonPrefsCommit)(other, theirs)), 0);
  ASSERT_EQ(SIMFN(TvlDispCfg_SetVNCBasePort)(mine, 8000), 0);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_CommonPrefsCommit)(server, mine)), TVL_ERR_CONFIG_CHANGED);
  EXPECT_EQ(vncPort(server), 7000u);

  // A second user who logs in remotely through "localhost".
  ASSERT_EQ(ctl.AddUser(nullptr, "guest", "pw", 0), 0);
  TVL_RESULT ret = -1;
  TVL_HANDLE guest = loginRemote("localhost", "guest", "pw", &ret);
  ASSERT_EQ(ret, 0);
  ASSERT_EQ(retOf(SIMFN(TvlSrv_CommonPrefsBeginEdit)(guest)), 0);
  // The guest may begin an edit, but the commit is denied; its profile below shows that it may not
  // change server settings.
  EXPECT_EQ(retOf(SIMFN(TvlSrv_CommonPrefsCommit)(guest, mine)), TVL_ERR_ACCESS_DENIED);
  // A server handle given as the configuration makes the call return nullptr rather than a job.
  EXPECT_EQ(SIMFN(TvlSrv_CommonPrefsCommit)(guest, guest), nullptr) << "a server is no configuration";
  for (TVL_HANDLE h : {mine, theirs, guest, other})
    sdk.TvlHandle_Free(h);
}

TEST_F(PrefsTest, UserProfilesBelongToTheirUsers) {
  TVL_HANDLE profile = fetch(SIMFN(TvlSrv_GetUserProfile), server);
  EXPECT_EQ(value<TVL_HANDLE_TYPE>(sdk.TvlHandle_GetType, profile), THT_USER_PROFILE);
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlUsrCfg_CanChangeSrvSets), profile), 1u) << "the local user administers";
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlUsrCfg_CanUseMngConsole), profile), 1u);
  ASSERT_EQ(SIMFN(TvlUsrCfg_SetDefaultVmFolder)(profile, "/vms/mine"), 0);
  ASSERT_EQ(SIMFN(TvlUsrCfg_SetVmDirUuid)(profile, "{dir}"), 0);
  // A profile commit also needs a BeginEdit first.
  EXPECT_EQ(retOf(SIMFN(TvlSrv_UserProfileCommit)(server, profile)), TVL_ERR_EDIT_NOT_STARTED);
  ASSERT_EQ(retOf(SIMFN(TvlSrv_UserProfileBeginEdit)(server)), 0);
  ASSERT_EQ(retOf(SIMFN(TvlSrv_UserProfileCommit)(server, profile)), 0);
  sdk.TvlHandle_Free(profile);

  // A new fetch reads the committed folder and directory uuid.
  TVL_HANDLE again = fetch(SIMFN(TvlSrv_GetUserProfile), server);
  EXPECT_EQ(text(SIMFN(TvlUsrCfg_GetDefaultVmFolder), again), "/vms/mine");
  EXPECT_EQ(text(SIMFN(TvlUsrCfg_GetVmDirUuid), again), "{dir}");
  sdk.TvlHandle_Free(again);

  ASSERT_EQ(ctl.AddUser(nullptr, "guest", "pw", 0), 0);
  TVL_RESULT ret = -1;
  TVL_HANDLE guest = loginRemote("localhost", "guest", "pw", &ret);
  ASSERT_EQ(ret, 0);
  TVL_HANDLE theirs = fetch(SIMFN(TvlSrv_GetUserProfile), guest);
  // Each user has a profile of their own: the guest's folder is empty, and the guest may not
  // change server settings.
  EXPECT_EQ(text(SIMFN(TvlUsrCfg_GetDefaultVmFolder), theirs), "");
  EXPECT_EQ(value<TVL_BOOL>(SIMFN(TvlUsrCfg_CanChangeSrvSets), theirs), 0u);
  sdk.TvlHandle_Free(theirs);
  sdk.TvlHandle_Free(guest);
}

using StatisticsTest = ServerConfigTest;

TEST_F(StatisticsTest, SeededFiguresOfTheHostAndOfAVmReadBack) {
  // Read below in field order as usage, total, system and user. For example, cpus[1] gives usage
  // 55 and system time 50.
  const TvlSimCpuStat cpus[] = {{10, 100, 20, 80}, {55, 200, 50, 150}};
  // Checked below are id 77, owner "ann", virtual memory 80, CPU usage 33 and TPS_ZOMBIE for
  // "worker".
  const TvlSimProcStat procs[] = {{"init", 1, "root", 10, 8, 40, 5, 900, 300, 600, 1, TPS_SLEEPING},
                                  {"worker", 77, "ann", 20, 16, 80, 6, 90, 30, 60, 33, TPS_ZOMBIE}};
  const TvlSimPartStat parts[] = {{"sda1", 5, 6}, {"sda2", 7, 8}};
  // The 2 before `parts` matches the partition count read back below.
  const TvlSimDiskStat disks[] = {{"sda", 12, 14, 2, parts}};
  const TvlSimUserStat users[] = {{"ann", "ssh", "10.0.0.9", 3600}};
  const TvlSimIfaceStat ifaces[] = {{"eth0", 1000, 10, 2000, 20}};
  TvlSimStatistics stats{};
  stats.osUptime = 123;
  stats.dispUptime = 45;
  // 1 << 40 needs more than 32 bits, so the total RAM must come back through the 64-bit getter
  // unchanged.
  stats.totalRam = 1ull << 40;
  stats.usedRam = 3;
  stats.freeRam = 4;
  stats.totalSwap = 5;
  stats.usedSwap = 6;
  stats.freeSwap = 7;
  stats.cpus = cpus;
  stats.cpuCount = 2;
  stats.procs = procs;
  stats.procCount = 2;
  stats.disks = disks;
  stats.diskCount = 1;
  stats.users = users;
  stats.userCount = 1;
  stats.ifaces = ifaces;
  stats.ifaceCount = 1;
  // A null VM id seeds the host's figures, and an unknown VM id is refused.
  ASSERT_EQ(ctl.SetStatistics(nullptr, nullptr, &stats), 0);
  EXPECT_EQ(ctl.SetStatistics(nullptr, "{no-such-vm}", &stats), TVL_ERR_VM_UUID_NOT_FOUND);

  TVL_HANDLE s = fetch(SIMFN(TvlSrv_GetStatistics), server);
  EXPECT_EQ(value<TVL_HANDLE_TYPE>(sdk.TvlHandle_GetType, s), THT_SYSTEM_STATISTICS);
  EXPECT_EQ(value<TVL_UINT64>(SIMFN(TvlStat_GetTotalRamSize), s), 1ull << 40);
  EXPECT_EQ(value<TVL_UINT64>(SIMFN(TvlStat_GetFreeSwapSize), s), 7u);
  EXPECT_EQ(value<TVL_UINT64>(SIMFN(TvlStat_GetDispUptime), s), 45u);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlStat_GetCpusStatsCount), s), 2u);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlStat_GetProcsStatsCount), s), 2u);

  TVL_HANDLE cpu = nullptr, proc = nullptr, disk = nullptr, part = nullptr, user = nullptr, iface = nullptr;
  ASSERT_EQ(SIMFN(TvlStat_GetCpuStat)(s, 1, &cpu), 0);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlStatCpu_GetCpuUsage), cpu), 55u);
  EXPECT_EQ(value<TVL_UINT64>(SIMFN(TvlStatCpu_GetSystemTime), cpu), 50u);
  ASSERT_EQ(SIMFN(TvlStat_GetProcStat)(s, 1, &proc), 0);
  EXPECT_EQ(text(SIMFN(TvlStatProc_GetCommandName), proc), "worker");
  EXPECT_EQ(text(SIMFN(TvlStatProc_GetOwnerUserName), proc), "ann");
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlStatProc_GetId), proc), 77u);
  EXPECT_EQ(value<TVL_PROCESS_STATE_TYPE>(SIMFN(TvlStatProc_GetState), proc), TPS_ZOMBIE);
  EXPECT_EQ(value<TVL_UINT64>(SIMFN(TvlStatProc_GetVirtMemUsage), proc), 80u);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlStatProc_GetCpuUsage), proc), 33u);
  ASSERT_EQ(SIMFN(TvlStat_GetDiskStat)(s, 0, &disk), 0);
  EXPECT_EQ(text(SIMFN(TvlStatDisk_GetSystemName), disk), "sda");
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlStatDisk_GetPartsStatsCount), disk), 2u);
  ASSERT_EQ(SIMFN(TvlStatDisk_GetPartStat)(disk, 1, &part), 0);
  EXPECT_EQ(text(SIMFN(TvlStatDiskPart_GetSystemName), part), "sda2");
  EXPECT_EQ(value<TVL_UINT64>(SIMFN(TvlStatDiskPart_GetFreeDiskSpace), part), 8u);
  ASSERT_EQ(SIMFN(TvlStat_GetUserStat)(s, 0, &user), 0);
  EXPECT_EQ(text(SIMFN(TvlStatUser_GetHostName), user), "10.0.0.9");
  EXPECT_EQ(value<TVL_UINT64>(SIMFN(TvlStatUser_GetSessionTime), user), 3600u);
  ASSERT_EQ(SIMFN(TvlStat_GetIfaceStat)(s, 0, &iface), 0);
  EXPECT_EQ(value<TVL_UINT64>(SIMFN(TvlStatIface_GetOutPkgsCount), iface), 20u);
  TVL_HANDLE none = nullptr;
  // Index 2 is past the two processes, and a CPU item is not a statistics object.
  EXPECT_EQ(SIMFN(TvlStat_GetProcStat)(s, 2, &none), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(SIMFN(TvlStat_GetProcStat)(cpu, 0, &none), TVL_ERR_INVALID_HANDLE);
  for (TVL_HANDLE h : {cpu, proc, disk, part, user, iface, s})
    sdk.TvlHandle_Free(h);

  // A VM reports its own figures; an unseeded one an idle VM.
  ASSERT_EQ(ctl.AddVm(nullptr, "{vm-1}", "one"), 0);
  ASSERT_EQ(ctl.AddVm(nullptr, "{vm-2}", "two"), 0);
  // With procCount set to 0 before seeding vm-1, that VM reports no processes but still two CPUs.
  stats.procCount = 0;
  ASSERT_EQ(ctl.SetStatistics(nullptr, "{vm-1}", &stats), 0);
  TVL_HANDLE vm1 = nullptr, vm2 = nullptr;
  ASSERT_EQ(ctl.GetVm(server, "{vm-1}", &vm1), 0);
  ASSERT_EQ(ctl.GetVm(server, "{vm-2}", &vm2), 0);
  TVL_HANDLE s1 = fetch(SIMFN(TvlVm_GetStatistics), vm1);
  TVL_HANDLE s2 = fetch(SIMFN(TvlVm_GetStatistics), vm2);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlStat_GetProcsStatsCount), s1), 0u);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlStat_GetCpusStatsCount), s1), 2u);
  // The unseeded VM reports one CPU.
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlStat_GetCpusStatsCount), s2), 1u);
  // A server handle given where a VM belongs makes the call return nullptr rather than a job.
  EXPECT_EQ(SIMFN(TvlVm_GetStatistics)(server), nullptr) << "a server is no VM";
  for (TVL_HANDLE h : {s1, s2, vm1, vm2})
    sdk.TvlHandle_Free(h);
}

TEST_F(StatisticsTest, AnIdleHostReportsFiguresOfItsHardware) {
  TvlSimHostInfo info{};
  info.cpuCount = 3;
  info.ramMb = 2048;
  ASSERT_EQ(ctl.SetHostInfo(nullptr, &info), 0);
  TVL_HANDLE s = fetch(SIMFN(TvlSrv_GetStatistics), server);
  EXPECT_EQ(value<TVL_UINT32>(SIMFN(TvlStat_GetCpusStatsCount), s), 3u);
  // The host's 2048 MB reads back in bytes: 2048 << 20 = 2147483648.
  EXPECT_EQ(value<TVL_UINT64>(SIMFN(TvlStat_GetTotalRamSize), s), 2048ull << 20);
  sdk.TvlHandle_Free(s);
}

}  // namespace
