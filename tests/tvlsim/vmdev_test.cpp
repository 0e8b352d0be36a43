// VM devices and boot-order entries of the simulated SDK: devices of every
// kind in a configuration edit, their settings, the boot order, the image
// jobs (create, information, resize, conversion) and configuration checks.
#include "vm_support.h"

#include <fstream>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using simtest::EventLog;
using simtest::JobOutcome;
using simtest::VmSimTest;
namespace fs = std::filesystem;

// Fixture for the device tests: each test starts with hVm set to the handle returned by
// seeded(kVm1, "devvm"), and TearDown frees that handle before the base fixture shuts down. A test
// that swaps hVm for a new handle (after restart()) leaves the new one to be freed here.
class VmDevTest : public VmSimTest {
 protected:
  void SetUp() override {
    VmSimTest::SetUp();
    hVm = seeded(kVm1, "devvm");
    // ASSERT in SetUp stops the test body, but TearDown still runs and frees hVm, which may then
    // be null.
    ASSERT_TRUE(hVm);
  }
  void TearDown() override {
    sdk.TvlHandle_Free(hVm);
    VmSimTest::TearDown();
  }
  // Uses EXPECT rather than ASSERT, so a refused creation records a failure naming the type and
  // returns a null handle; the test keeps going. The caller owns the returned handle and must free
  // it.
  TVL_HANDLE addDevice(TVL_DEVICE_TYPE type) {
    TVL_HANDLE d = nullptr;
    EXPECT_EQ(SIMFN(TvlVmCfg_CreateVmDev)(hVm, type, &d), 0) << type;
    return d;
  }
  // `count` goes in as the room in the buffer and comes back as the number filled, so the vector
  // is cut to what the SDK wrote. With room 3 and 11 devices, three handles come back. Every
  // returned handle is new and must be freed by the caller, usually through freeAll.
  std::vector<TVL_HANDLE> devices(TVL_UINT32 room = 64) {
    std::vector<TVL_HANDLE> list(room, nullptr);
    TVL_UINT32 count = room;
    EXPECT_EQ(SIMFN(TvlVmCfg_GetDevsList)(hVm, list.data(), &count), 0);
    list.resize(count);
    return list;
  }
  // Frees each handle in the list; the vector itself still holds the now-dangling values.
  void freeAll(const std::vector<TVL_HANDLE>& hs) {
    for (TVL_HANDLE h : hs)
      sdk.TvlHandle_Free(h);
  }
  // A committed hard disk with an image file of `sizeMb` in the bundle.
  TVL_HANDLE diskWithImage(uint32_t sizeMb, uint32_t iface = 0) {
    // The device is created, named and sized inside an edit and committed, so the stored settings
    // hold it before any image exists.
    EXPECT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(hVm)), 0);
    TVL_HANDLE d = addDevice(TDE_HARD_DISK);
    EXPECT_EQ(SIMFN(TvlVmDev_SetSysName)(d, "harddisk.hdd"), 0);
    EXPECT_EQ(SIMFN(TvlVmDevHd_SetDiskSize)(d, sizeMb), 0);
    EXPECT_EQ(SIMFN(TvlVmDev_SetIfaceType)(d, iface), 0);
    EXPECT_EQ(retOf(SIMFN(TvlVm_CommitEx)(hVm, 0)), 0);
    EXPECT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(hVm)), 0);  // the image jobs read the edit the session sees
    // The function returns with this second edit still open, so a test that needs the stored
    // settings must commit it (as the conversion and size-on-disk tests do). The returned disk
    // handle belongs to the caller.
    EXPECT_EQ(retOf(SIMFN(TvlVmDev_CreateImage)(d, 0, 1)), 0);
    return d;
  }
  // The bundle is the parent directory of home_path, and the file name matches the sys name that
  // diskWithImage gives its disk.
  std::string imagePath() { return fs::path(setting(kVm1, "home_path")).parent_path().string() + "/harddisk.hdd"; }

  TVL_HANDLE hVm = nullptr;
};

// Device creation is refused until an edit is open; the refused call must leave the output alone,
// or hVm would be overwritten.
TEST_F(VmDevTest, DevicesOfEveryKindBelongToTheEditAndSurviveARestart) {
  EXPECT_EQ(SIMFN(TvlVmCfg_CreateVmDev)(hVm, TDE_HARD_DISK, &hVm), TVL_ERR_EDIT_NOT_STARTED)
      << "a registered VM changes through an edit only";
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(hVm)), 0);
  // Eleven entries with the hard disk listed twice, so the stored order and the per-type index of
  // a second device of one kind can both be checked after the restart.
  const std::vector<std::pair<TVL_DEVICE_TYPE, TVL_HANDLE_TYPE>> kinds = {
      {TDE_FLOPPY, THT_VIRTUAL_DEV_FLOPPY},
      {TDE_OPTICAL_DISK, THT_VIRTUAL_DEV_OPTICAL_DISK},
      {TDE_HARD_DISK, THT_VIRTUAL_DEV_HARD_DISK},
      {TDE_GENERIC_NETWORK_ADAPTER, THT_VIRTUAL_DEV_NET_ADAPTER},
      {TDE_SERIAL_PORT, THT_VIRTUAL_DEV_SERIAL_PORT},
      {TDE_PARALLEL_PORT, THT_VIRTUAL_DEV_PARALLEL_PORT},
      {TDE_SOUND_DEVICE, THT_VIRTUAL_DEV_SOUND},
      {TDE_USB_DEVICE, THT_VIRTUAL_DEV_USB_DEVICE},
      {TDE_GENERIC_PCI_DEVICE, THT_VIRTUAL_DEV_GENERIC_PCI},
      {TDE_GENERIC_SCSI_DEVICE, THT_VIRTUAL_DEV_GENERIC_SCSI},
      {TDE_HARD_DISK, THT_VIRTUAL_DEV_HARD_DISK}};
  // Only creation is tested here; each handle is freed at once, since the devices stay in the
  // edit.
  for (const auto& [type, ht] : kinds)
    sdk.TvlHandle_Free(addDevice(type));
  TVL_HANDLE bad = nullptr;
  // 23 is outside the device types listed above and must be refused without adding a device, or
  // the count after the restart would be twelve.
  EXPECT_EQ(SIMFN(TvlVmCfg_CreateVmDev)(hVm, 23, &bad), TVL_ERR_INVALID_ARG);
  ASSERT_EQ(retOf(SIMFN(TvlVm_CommitEx)(hVm, 0)), 0);

  // After the restart the VM is looked up again; all checks below read what was saved, not what
  // the edit held in memory.
  restart();
  hVm = vm(kVm1);
  TVL_UINT32 count = 0;
  ASSERT_EQ(SIMFN(TvlVmCfg_GetDevsCount)(hVm, &count), 0);
  ASSERT_EQ(count, kinds.size());
  std::vector<TVL_HANDLE> list = devices();
  ASSERT_EQ(list.size(), kinds.size());
  // The list comes back in creation order, so entry i is compared with kinds[i] both as a device
  // type and as a handle type.
  for (size_t i = 0; i < list.size(); ++i) {
    TVL_DEVICE_TYPE type = 0;
    EXPECT_EQ(SIMFN(TvlVmDev_GetType)(list[i], &type), 0);
    EXPECT_EQ(type, kinds[i].first) << i;
    EXPECT_EQ(value<TVL_HANDLE_TYPE>(sdk.TvlHandle_GetType, list[i]), kinds[i].second) << i;
  }
  TVL_INT32 index = -1;
  // list[10] is the second TDE_HARD_DISK entry; the first disk holds index 0.
  EXPECT_EQ(SIMFN(TvlVmDev_GetIndex)(list[10], &index), 0);
  EXPECT_EQ(index, 1) << "the second hard disk takes the next free index";
  // list[3] is the network adapter; the MAC address is read as twelve characters, without
  // separators.
  EXPECT_EQ(text(SIMFN(TvlVmDevNet_GetMacAddress), list[3]).size(), 12u) << "adapters get a MAC address";
  freeAll(list);

  // The list is filled up to the room the caller gives.
  list = devices(3);
  EXPECT_EQ(list.size(), 3u);
  freeAll(list);
}

TEST_F(VmDevTest, SettingsRoundTripAndBadValuesAreRefused) {
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(hVm)), 0);
  TVL_HANDLE net = addDevice(TDE_GENERIC_NETWORK_ADAPTER);
  // The address is accepted in lower case and read back in upper case.
  EXPECT_EQ(SIMFN(TvlVmDevNet_SetMacAddress)(net, "001c42aabbcc"), 0);
  EXPECT_EQ(text(SIMFN(TvlVmDevNet_GetMacAddress), net), "001C42AABBCC");
  // Refused forms: colon separators, ten digits instead of twelve, and non-hex digits.
  for (const char* bad : {"00:1C:42:AA:BB:CC", "001C42AABB", "001C42AABBZZ"})
    EXPECT_EQ(SIMFN(TvlVmDevNet_SetMacAddress)(net, bad), TVL_ERR_INVALID_ARG) << bad;
  EXPECT_EQ(SIMFN(TvlVmDevNet_SetDefaultGateway)(net, "10.0.0.1"), 0);
  EXPECT_EQ(text(SIMFN(TvlVmDevNet_GetDefaultGateway), net), "10.0.0.1");
  EXPECT_EQ(SIMFN(TvlVmDevNet_SetDefaultGateway)(net, nullptr), TVL_ERR_INVALID_ARG);

  TVL_HANDLE list = nullptr;
  ASSERT_EQ(sdk.TvlApi_CreateStringsList(&list), 0);
  ASSERT_EQ(sdk.TvlStrList_AddItem(list, "10.0.0.5/255.255.255.0"), 0);
  ASSERT_EQ(sdk.TvlStrList_AddItem(list, "fe80::1/64"), 0);
  // Each item is an address with a mask after a slash, for both IPv4 and IPv6.
  EXPECT_EQ(SIMFN(TvlVmDevNet_SetNetAddresses)(net, list), 0);
  ASSERT_EQ(sdk.TvlStrList_AddItem(list, "10.0.0.6"), 0);
  // The third item has no mask, so the whole list is refused, even though its first two items were
  // accepted a moment ago.
  EXPECT_EQ(SIMFN(TvlVmDevNet_SetNetAddresses)(net, list), TVL_ERR_INVALID_ARG) << "an item without a mask";
  sdk.TvlHandle_Free(list);
  // The name `list` is reused: the string list was freed above, and this call puts the adapter's
  // own address list into the same variable.
  ASSERT_EQ(SIMFN(TvlVmDevNet_GetNetAddresses)(net, &list), 0);
  TVL_UINT32 count = 0;
  EXPECT_EQ(sdk.TvlStrList_GetItemsCount(list, &count), 0);
  EXPECT_EQ(count, 2u) << "the refused list changed nothing";
  sdk.TvlHandle_Free(list);

  // Boot entries and devices are different things.
  TVL_HANDLE boot = nullptr;
  ASSERT_EQ(SIMFN(TvlVmCfg_CreateBootDev)(hVm, &boot), 0);
  TVL_INT32 index = 0;
  // A boot entry handle passed to a device call, and a device handle passed to a boot call, both
  // fail as invalid handles rather than being treated as the other kind.
  EXPECT_EQ(SIMFN(TvlVmDev_GetIndex)(boot, &index), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(SIMFN(TvlBootDev_GetIndex)(net, &index), TVL_ERR_INVALID_HANDLE);
  EXPECT_EQ(SIMFN(TvlBootDev_SetType)(boot, TDE_HARD_DISK), 0);

  // A removed device's handle fails cleanly.
  EXPECT_EQ(SIMFN(TvlVmDev_Remove)(net), 0);
  // The handle still exists after the removal and must still be freed; only its reads fail.
  EXPECT_EQ(SIMFN(TvlVmDev_GetIndex)(net, &index), TVL_ERR_INVALID_HANDLE);
  sdk.TvlHandle_Free(net);
  sdk.TvlHandle_Free(boot);
}

// Reads of a stored device follow every change of the settings behind it:
// a commit, a change of the stored VM, a write to a configuration copy, and a
// removal, after reads of the same fields in the state before.
TEST_F(VmDevTest, StoredDeviceReadsFollowEditsChangesAndRemoval) {
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(hVm)), 0);
  TVL_HANDLE disk = addDevice(TDE_HARD_DISK);
  ASSERT_EQ(SIMFN(TvlVmDev_SetFriendlyName)(disk, "one"), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_CommitEx)(hVm, 0)), 0);
  std::vector<TVL_HANDLE> list = devices();
  ASSERT_EQ(list.size(), 1u);
  // `dev` comes from listing the committed devices; it is a different handle from `disk`, the one
  // that created the device, and both are compared below.
  const TVL_HANDLE dev = list[0];
  auto index = [&](TVL_HANDLE h) {
    TVL_INT32 i = -1;
    EXPECT_EQ(SIMFN(TvlVmDev_GetIndex)(h, &i), 0);
    return i;
  };
  EXPECT_EQ(text(SIMFN(TvlVmDev_GetFriendlyName), dev), "one");
  EXPECT_EQ(index(dev), 0);
  // A field that was never set reads as an empty string rather than failing.
  EXPECT_EQ(text(SIMFN(TvlVmDev_GetDescription), dev), "") << "a field never set reads empty";

  // An edit: its own settings while open, the stored ones once committed.
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(hVm)), 0);
  EXPECT_EQ(SIMFN(TvlVmDev_SetFriendlyName)(dev, "two"), 0);
  EXPECT_EQ(SIMFN(TvlVmDev_SetIndex)(dev, 3), 0);
  EXPECT_EQ(text(SIMFN(TvlVmDev_GetFriendlyName), dev), "two");
  ASSERT_EQ(retOf(SIMFN(TvlVm_CommitEx)(hVm, 0)), 0);
  EXPECT_EQ(text(SIMFN(TvlVmDev_GetFriendlyName), dev), "two");
  EXPECT_EQ(index(dev), 3);
  EXPECT_EQ(text(SIMFN(TvlVmDev_GetFriendlyName), disk), "two") << "the creating handle reads the same device";
  // The index is still 3 and the edit is closed, so this write is refused even though the handle
  // has just been read from.
  EXPECT_EQ(SIMFN(TvlVmDev_SetIndex)(dev, 4), TVL_ERR_EDIT_NOT_STARTED) << "reads do not open writes";

  // A change of the stored VM, seen with or without a refresh.
  ASSERT_EQ(setting(kVm1, "dev.000001.friendly_name"), "two");
  // Settings of the first device are stored under keys with the dev.000001 prefix. Writing one
  // through ctl changes the stored VM directly, and the existing handle sees the change before any
  // refresh.
  ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm1, "dev.000001.friendly_name", "three"), 0);
  EXPECT_EQ(text(SIMFN(TvlVmDev_GetFriendlyName), dev), "three");
  ASSERT_EQ(retOf(SIMFN(TvlVm_RefreshConfig)(hVm)), 0);
  EXPECT_EQ(text(SIMFN(TvlVmDev_GetFriendlyName), dev), "three");

  // A configuration copy's devices read the copy, which writes apart.
  TVL_HANDLE copy = config(hVm);
  TVL_HANDLE copyDev = nullptr;
  TVL_UINT32 count = 1;
  ASSERT_EQ(SIMFN(TvlVmCfg_GetDevsList)(copy, &copyDev, &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(text(SIMFN(TvlVmDev_GetFriendlyName), copyDev), "three");
  // The copy is written without an edit, and the write stays in the copy: the stored device keeps
  // "three".
  EXPECT_EQ(SIMFN(TvlVmDev_SetFriendlyName)(copyDev, "four"), 0);
  EXPECT_EQ(text(SIMFN(TvlVmDev_GetFriendlyName), copyDev), "four");
  EXPECT_EQ(text(SIMFN(TvlVmDev_GetFriendlyName), dev), "three");

  // A removal: the old handles fail, the copy keeps its device.
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(hVm)), 0);
  // Removing through `disk` also makes `dev` fail after the commit, since both stand for the same
  // stored device.
  EXPECT_EQ(SIMFN(TvlVmDev_Remove)(disk), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_CommitEx)(hVm, 0)), 0);
  TVL_INT32 i = -1;
  EXPECT_EQ(SIMFN(TvlVmDev_GetIndex)(dev, &i), TVL_ERR_INVALID_HANDLE);
  char buf[64];
  // `len` holds the buffer size going in; the read must fail on the handle, not on the buffer.
  TVL_UINT32 len = sizeof buf;
  EXPECT_EQ(SIMFN(TvlVmDev_GetFriendlyName)(dev, buf, &len), TVL_ERR_INVALID_HANDLE);
  // The copy was taken before the removal and still holds its own device.
  EXPECT_EQ(text(SIMFN(TvlVmDev_GetFriendlyName), copyDev), "four");

  // A freed handle fails as any other.
  sdk.TvlHandle_Free(copyDev);
  EXPECT_EQ(SIMFN(TvlVmDev_GetIndex)(copyDev, &i), TVL_ERR_INVALID_HANDLE);
  sdk.TvlHandle_Free(copy);
  sdk.TvlHandle_Free(disk);
  freeAll(list);
}

// Every configuration read hands out new device handles; each reads the
// state of the settings its configuration holds, whichever handles of the
// same device read before it, on this thread, and however many.
TEST_F(VmDevTest, NewHandlesOfADeviceReadTheirOwnConfigurationsState) {
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(hVm)), 0);
  TVL_HANDLE disk = addDevice(TDE_HARD_DISK);
  ASSERT_EQ(SIMFN(TvlVmDev_SetFriendlyName)(disk, "n0"), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_CommitEx)(hVm, 0)), 0);
  sdk.TvlHandle_Free(disk);

  // A configuration copy paired with the one device handle listed from it; drop frees the device
  // before its configuration.
  struct Read {
    TVL_HANDLE config = nullptr;
    TVL_HANDLE device = nullptr;
  };
  auto read = [&]() {
    Read r;
    r.config = config(hVm);
    TVL_UINT32 count = 1;
    EXPECT_EQ(SIMFN(TvlVmCfg_GetDevsList)(r.config, &r.device, &count), 0);
    EXPECT_EQ(count, 1u);
    return r;
  };
  auto drop = [&](const Read& r) {
    sdk.TvlHandle_Free(r.device);
    sdk.TvlHandle_Free(r.config);
  };
  // `first` is kept for the whole test and must keep reading "n0" while the stored name changes 40
  // times.
  const Read first = read();
  EXPECT_EQ(text(SIMFN(TvlVmDev_GetFriendlyName), first.device), "n0");
  // More states than a thread keeps, each read through new handles, with the
  // first configuration read between them.
  for (int i = 1; i <= 40; ++i) {
    const std::string name = "n" + std::to_string(i);
    ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm1, "dev.000001.friendly_name", name.c_str()), 0);
    const Read r = read();
    EXPECT_EQ(text(SIMFN(TvlVmDev_GetFriendlyName), r.device), name);
    // A second pair of new handles, read right after the first, must show the same new state.
    const Read again = read();
    EXPECT_EQ(text(SIMFN(TvlVmDev_GetFriendlyName), again.device), name);
    EXPECT_EQ(text(SIMFN(TvlVmDev_GetFriendlyName), first.device), "n0") << i;
    drop(again);
    drop(r);
  }

  // A device added to the stored VM: the configurations read after count and
  // list both, those read before keep their one.
  const Read one = read();
  // Despite the name, this is the network adapter type. Setting only the type of key dev.000007 is
  // enough to add a second stored device.
  const std::string diskType = std::to_string(TDE_GENERIC_NETWORK_ADAPTER);
  ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm1, "dev.000007.type", diskType.c_str()), 0);
  // Run twice so that a second fresh configuration also counts two devices and lists them.
  for (int i = 0; i < 2; ++i) {
    TVL_HANDLE two = config(hVm);
    TVL_UINT32 n = 0;
    EXPECT_EQ(SIMFN(TvlVmCfg_GetDevsCount)(two, &n), 0);
    EXPECT_EQ(n, 2u);
    TVL_HANDLE both[2] = {};
    n = 2;
    // The hard disk under key 000001 comes first and the adapter under 000007 second, which is
    // what the handle types below check.
    ASSERT_EQ(SIMFN(TvlVmCfg_GetDevsList)(two, both, &n), 0);
    ASSERT_EQ(n, 2u);
    TVL_HANDLE_TYPE type = 0;
    EXPECT_EQ(sdk.TvlHandle_GetType(both[0], &type), 0);
    EXPECT_EQ(type, THT_VIRTUAL_DEV_HARD_DISK);
    EXPECT_EQ(sdk.TvlHandle_GetType(both[1], &type), 0);
    EXPECT_EQ(type, THT_VIRTUAL_DEV_NET_ADAPTER);
    sdk.TvlHandle_Free(both[0]);
    sdk.TvlHandle_Free(both[1]);
    TVL_UINT32 before = 0;
    // `one` was read before the adapter was added and still counts one device.
    EXPECT_EQ(SIMFN(TvlVmCfg_GetDevsCount)(one.config, &before), 0);
    EXPECT_EQ(before, 1u);
    sdk.TvlHandle_Free(two);
  }
  drop(one);

  // Removed: handles from a configuration read before still read the device
  // of their configuration; a new configuration has none.
  const Read before = read();
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(hVm)), 0);
  // The edit's own list also shows both devices; both are removed and committed together.
  std::vector<TVL_HANDLE> list = devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(SIMFN(TvlVmDev_Remove)(list[0]), 0);
  EXPECT_EQ(SIMFN(TvlVmDev_Remove)(list[1]), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_CommitEx)(hVm, 0)), 0);
  freeAll(list);
  // n40 is the last name the loop set, the state `before` was read in.
  EXPECT_EQ(text(SIMFN(TvlVmDev_GetFriendlyName), before.device), "n40");
  TVL_HANDLE after = config(hVm);
  TVL_HANDLE none = nullptr;
  TVL_UINT32 count = 1;
  ASSERT_EQ(SIMFN(TvlVmCfg_GetDevsList)(after, &none, &count), 0);
  EXPECT_EQ(count, 0u);
  sdk.TvlHandle_Free(after);
  drop(before);
  drop(first);
}

// A thread keeps where it found each device's fields; reads of several
// devices' fields in changing orders, and of a field first read after the
// others, each give that device's own value, also through the handles of a
// later configuration read and after a change of the stored settings.
TEST_F(VmDevTest, FieldsOfSeveralDevicesReadInAnyOrderGiveTheirOwnValues) {
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(hVm)), 0);
  // Two adapters, a and b, each with three text fields. The first is stored under key dev.000001
  // and gets index 0, the second index 1.
  for (const char* name : {"a", "b"}) {
    TVL_HANDLE d = addDevice(TDE_GENERIC_NETWORK_ADAPTER);
    EXPECT_EQ(SIMFN(TvlVmDev_SetFriendlyName)(d, (std::string(name) + "-name").c_str()), 0);
    EXPECT_EQ(SIMFN(TvlVmDev_SetDescription)(d, (std::string(name) + "-description").c_str()), 0);
    EXPECT_EQ(SIMFN(TvlVmDev_SetSysName)(d, (std::string(name) + "-sys").c_str()), 0);
    sdk.TvlHandle_Free(d);
  }
  ASSERT_EQ(retOf(SIMFN(TvlVm_CommitEx)(hVm, 0)), 0);

  // kSys and kIndex appear only in the later orders, so those fields are first read after other
  // fields of the same devices have been read.
  enum Field { kName, kDescription, kSys, kIndex };
  auto read = [&](TVL_HANDLE dev, Field f) -> std::string {
    switch (f) {
      case kName: return text(SIMFN(TvlVmDev_GetFriendlyName), dev);
      case kDescription: return text(SIMFN(TvlVmDev_GetDescription), dev);
      case kSys: return text(SIMFN(TvlVmDev_GetSysName), dev);
      case kIndex: {
        TVL_INT32 i = -1;
        EXPECT_EQ(SIMFN(TvlVmDev_GetIndex)(dev, &i), 0);
        return std::to_string(i);
      }
    }
    // Reached only for a value outside the enum; this lambda and `expected` both return "" then.
    return "";
  };
  // For device 0 the prefix is `first`, which changes from "a" to "a2" once the stored settings
  // are rewritten; device 1 always keeps "b". The expected index is the device's list position.
  auto expected = [](int dev, Field f, const std::string& first) -> std::string {
    const std::string name = dev == 0 ? first : "b";
    switch (f) {
      case kName: return name + "-name";
      case kDescription: return name + "-description";
      case kSys: return name + "-sys";
      case kIndex: return std::to_string(dev);
    }
    return "";
  };
  // Each order mixes the devices and fields differently: device by device, reversed, interleaved,
  // a late first read of sys name and index, and fields read twice in a row.
  const std::vector<std::vector<std::pair<int, Field>>> orders = {
      {{0, kName}, {0, kDescription}, {1, kName}, {1, kDescription}},
      {{1, kDescription}, {1, kName}, {0, kDescription}, {0, kName}},
      {{0, kName}, {1, kName}, {0, kDescription}, {1, kDescription}, {0, kSys}, {1, kIndex}},
      {{1, kSys}, {0, kIndex}, {0, kSys}, {1, kName}, {0, kName}, {1, kIndex}, {0, kDescription}},
      {{0, kName}, {0, kName}, {1, kName}, {1, kName}, {0, kDescription}, {1, kDescription}},
  };
  // The second pass rewrites all three text fields of device 0 in the stored VM before reading, so
  // any value kept from the first pass would show as a mismatch.
  for (const char* first : {"a", "a2"}) {
    if (std::string(first) == "a2") {
      ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm1, "dev.000001.friendly_name", "a2-name"), 0);
      ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm1, "dev.000001.description", "a2-description"), 0);
      ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm1, "dev.000001.sys_name", "a2-sys"), 0);
    }
    for (int round = 0; round < 2; ++round) {  // new handles of the same state
      TVL_HANDLE copy = config(hVm);
      TVL_HANDLE devs[2] = {};
      TVL_UINT32 count = 2;
      ASSERT_EQ(SIMFN(TvlVmCfg_GetDevsList)(copy, devs, &count), 0);
      ASSERT_EQ(count, 2u);
      for (size_t o = 0; o < orders.size(); ++o)
        for (const auto& [dev, field] : orders[o]) {
          // The trace names pass, round, order, device and field, so a mismatch points to the
          // exact read.
          SCOPED_TRACE(testing::Message() << first << " round " << round << " order " << o << " device " << dev
                                          << " field " << field);
          EXPECT_EQ(read(devs[dev], field), expected(dev, field, first));
        }
      sdk.TvlHandle_Free(devs[0]);
      sdk.TvlHandle_Free(devs[1]);
      sdk.TvlHandle_Free(copy);
    }
  }
}

TEST_F(VmDevTest, BootOrderEntriesTakeTheNextPositionAndCanBeRemoved) {
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(hVm)), 0);
  // Each new boot entry takes the next sequence position, so these three get positions 0, 1 and 2.
  for (TVL_DEVICE_TYPE type : {TDE_HARD_DISK, TDE_OPTICAL_DISK, TDE_GENERIC_NETWORK_ADAPTER}) {
    TVL_HANDLE b = nullptr;
    ASSERT_EQ(SIMFN(TvlVmCfg_CreateBootDev)(hVm, &b), 0);
    EXPECT_EQ(SIMFN(TvlBootDev_SetType)(b, type), 0);
    sdk.TvlHandle_Free(b);
  }
  TVL_HANDLE second = nullptr;
  ASSERT_EQ(SIMFN(TvlVmCfg_GetBootDev)(hVm, 1, &second), 0);
  // `seq` starts at 9 so that a call that never writes the output cannot pass for position 1.
  TVL_UINT32 seq = 9;
  TVL_DEVICE_TYPE type = 0;
  EXPECT_EQ(SIMFN(TvlBootDev_GetSequenceIndex)(second, &seq), 0);
  EXPECT_EQ(SIMFN(TvlBootDev_GetType)(second, &type), 0);
  EXPECT_EQ(seq, 1u);
  EXPECT_EQ(type, TDE_OPTICAL_DISK);
  // Removing the middle entry leaves two. Position 2, which existed before the removal, is now out
  // of range and refused.
  EXPECT_EQ(SIMFN(TvlBootDev_Remove)(second), 0);
  sdk.TvlHandle_Free(second);
  TVL_UINT32 count = 0;
  EXPECT_EQ(SIMFN(TvlVmCfg_GetBootDevCount)(hVm, &count), 0);
  EXPECT_EQ(count, 2u);
  TVL_HANDLE none = nullptr;
  EXPECT_EQ(SIMFN(TvlVmCfg_GetBootDev)(hVm, 2, &none), TVL_ERR_INVALID_ARG);
}

TEST_F(VmDevTest, ImageIsCreatedResizedAndReportedWithProgress) {
  // The handler is registered before diskWithImage, so the progress events of the image creation
  // inside it are logged too.
  EventLog log;
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(session, &EventLog::callback, &log), 0);
  TVL_HANDLE d = diskWithImage(64);
  std::error_code ec;
  // The file is exactly 64 MiB: 64 × 1024 × 1024 bytes.
  EXPECT_EQ(fs::file_size(imagePath(), ec), 64u * 1024 * 1024);
  EXPECT_EQ(retOf(SIMFN(TvlVmDev_CreateImage)(d, 0, 1)), TVL_ERR_INVALID_ARG) << "an existing image stays";

  // A size of 0 with these flags resizes nothing; the job's first result parameter reports the
  // current size and whether resizing is supported, as the XML below shows.
  TVL_HANDLE job = SIMFN(TvlVmDev_ResizeImage)(d, 0, 0x1800);
  ASSERT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
  TVL_HANDLE result = nullptr;
  ASSERT_EQ(sdk.TvlJob_GetResult(job, &result), 0);
  EXPECT_EQ(text(sdk.TvlResult_GetParamByIndexAsString, result, 0u),
            "<DiskImageInfo><CurrentSize>64</CurrentSize><ResizeSupported>1</ResizeSupported></DiskImageInfo>");
  sdk.TvlHandle_Free(result);
  sdk.TvlHandle_Free(job);

  // A size of 128 grows the file to 128 MiB and also updates disk_size in the stored
  // configuration.
  EXPECT_EQ(retOf(SIMFN(TvlVmDev_ResizeImage)(d, 128, 0x4)), 0);
  EXPECT_EQ(fs::file_size(imagePath(), ec), 128u * 1024 * 1024);
  EXPECT_EQ(setting(kVm1, "dev.000001.disk_size"), "128") << "the stored configuration follows the file";
  TVL_UINT32 onDisk = 99;
  EXPECT_EQ(SIMFN(TvlVmDevHd_GetSizeOnDisk)(d, &onDisk), 0);
  // Bytes allocated on disk stay below the logical 128 MiB.
  EXPECT_LT(onDisk, 128u) << "the image is sparse";

  // Waits for the simulated server to go idle before the log is read, so the progress events of
  // both jobs are in it.
  ASSERT_EQ(ctl.WaitIdle(20000), 0);
  EXPECT_FALSE(log.of(TET_VM_IMAGE_CREATE_PROGRESS).empty());
  EXPECT_FALSE(log.of(TET_VM_IMAGE_RESIZE_PROGRESS).empty());
  // Unregistered before `log` goes out of scope, since the handler holds its address.
  sdk.TvlSrv_UnregEventHandler(session, &EventLog::callback, &log);
  sdk.TvlHandle_Free(d);
}

// A disk's size on disk is what its image file holds now, read through the
// settings its handle stands for (an edit, the stored configuration read
// often enough to be indexed, a configuration copy), and follows a change of
// the stored image name; a removed device is an invalid handle.
TEST_F(VmDevTest, SizeOnDiskFollowsTheImageThroughEveryKindOfSettings) {
  // diskWithImage leaves an edit open, so the first size check below reads through that edit.
  TVL_HANDLE d = diskWithImage(8);
  {
    // Opening with in|out writes over the start of the existing file without truncating it, so 3
    // MiB of data become allocated.
    std::ofstream image(imagePath(), std::ios::binary | std::ios::in | std::ios::out);
    const std::string block(3 * 1024 * 1024, '\xAB');
    image.write(block.data(), static_cast<std::streamsize>(block.size()));
    ASSERT_TRUE(image.good());
  }
  auto fileMb = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(imagePath().c_str(), &st), 0);
    // Allocated 512-byte blocks, rounded up to whole MiB. For example, 6144 blocks are 3145728
    // bytes: (3145728 + 1048575) >> 20 = 3. One block more would give 4.
    return static_cast<TVL_UINT32>((uint64_t(st.st_blocks) * 512 + (1u << 20) - 1) >> 20);
  };
  auto onDisk = [&](TVL_HANDLE h) {
    // 999 is a marker value; a read that does not write the output shows up as a mismatch.
    TVL_UINT32 mb = 999;
    EXPECT_EQ(SIMFN(TvlVmDevHd_GetSizeOnDisk)(h, &mb), 0);
    return mb;
  };
  ASSERT_GE(fileMb(), 3u);
  EXPECT_EQ(onDisk(d), fileMb()) << "through the open edit";
  ASSERT_EQ(retOf(SIMFN(TvlVm_CommitEx)(hVm, 0)), 0);
  for (int i = 0; i < 300; ++i)  // past the reads after which the stored settings get an index
    ASSERT_EQ(onDisk(d), fileMb()) << "stored settings, read " << i;

  // Changing the stored sys name makes the same handle look for a different file; a name that does
  // not exist reads 0 rather than failing.
  ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm1, "dev.000001.sys_name", "missing.hdd"), 0);
  EXPECT_EQ(onDisk(d), 0u) << "no file under the new name";
  // A relative name pointing out of the bundle also reads 0 even though such a file exists; only
  // the name inside the bundle finds it again.
  ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm1, "dev.000001.sys_name", "../harddisk.hdd"), 0);
  EXPECT_EQ(onDisk(d), 0u) << "a name leaving the bundle names no file";
  ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm1, "dev.000001.sys_name", "harddisk.hdd"), 0);
  EXPECT_EQ(onDisk(d), fileMb());

  TVL_HANDLE copy = config(hVm);
  TVL_HANDLE copyDev = nullptr;
  TVL_UINT32 count = 1;
  ASSERT_EQ(SIMFN(TvlVmCfg_GetDevsList)(copy, &copyDev, &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(onDisk(copyDev), fileMb()) << "through a configuration copy";

  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(hVm)), 0);
  // Inside the edit, the removal makes the handle fail at once, before any commit.
  EXPECT_EQ(SIMFN(TvlVmDev_Remove)(d), 0);
  TVL_UINT32 mb = 999;
  EXPECT_EQ(SIMFN(TvlVmDevHd_GetSizeOnDisk)(d, &mb), TVL_ERR_INVALID_HANDLE) << "removed in the edit";
  ASSERT_EQ(retOf(SIMFN(TvlVm_CommitEx)(hVm, 0)), 0);
  EXPECT_EQ(SIMFN(TvlVmDevHd_GetSizeOnDisk)(d, &mb), TVL_ERR_INVALID_HANDLE) << "removed from the stored settings";
  EXPECT_EQ(mb, 999u) << "a failed read leaves the output alone";
  EXPECT_EQ(onDisk(copyDev), fileMb()) << "the copy keeps its device";
  sdk.TvlHandle_Free(copyDev);
  sdk.TvlHandle_Free(copy);
  sdk.TvlHandle_Free(d);
}

// A configuration copy read by several threads while another writes it:
// every read, of the copy's own settings or of its device's, gives one whole
// value that was set, never a mix or a failure.
TEST_F(VmDevTest, ACopyReadOnManyThreadsWhileWrittenGivesWholeValues) {
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(hVm)), 0);
  TVL_HANDLE disk = addDevice(TDE_HARD_DISK);
  ASSERT_EQ(retOf(SIMFN(TvlVm_CommitEx)(hVm, 0)), 0);
  sdk.TvlHandle_Free(disk);
  TVL_HANDLE copy = config(hVm);
  TVL_HANDLE dev = nullptr;
  TVL_UINT32 count = 1;
  ASSERT_EQ(SIMFN(TvlVmCfg_GetDevsList)(copy, &dev, &count), 0);
  ASSERT_EQ(count, 1u);
  // Each value is 40 characters of one letter, so a torn read would show as a string that equals
  // neither value.
  const std::string values[2] = {std::string(40, 'a'), std::string(40, 'b')};  // past the short-text size
  ASSERT_EQ(SIMFN(TvlVmCfg_SetName)(copy, values[0].c_str()), 0);
  ASSERT_EQ(SIMFN(TvlVmDev_SetFriendlyName)(dev, values[0].c_str()), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread writer([&] {
    // The loop alternates with i % 2, starting at values[1] for i = 1 and ending on values[0] for
    // i = 2000, which is what the final checks expect.
    for (int i = 1; i <= 2000; ++i) {
      const char* v = values[i % 2].c_str();
      // Every failed write counts as a bad result, the same as a torn read.
      bad += SIMFN(TvlVmCfg_SetName)(copy, v) != 0;
      bad += SIMFN(TvlVmDev_SetFriendlyName)(dev, v) != 0;
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      // A do-while, so each reader reads at least once even if the writer has already finished.
      do {
        for (const std::string& read : {text(SIMFN(TvlVmCfg_GetName), copy), text(SIMFN(TvlVmDev_GetFriendlyName), dev)})
          bad += read != values[0] && read != values[1];
        TVL_BOOL enabled = 0;
        // The device is expected to read as enabled throughout; a failed call or any other value
        // counts as bad.
        bad += SIMFN(TvlVmDev_IsEnabled)(dev, &enabled) != 0 || enabled != 1;
      } while (!stop);
    });
  writer.join();
  for (std::thread& r : readers)
    r.join();
  // Counted only after all threads have joined, so every increment is included.
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(text(SIMFN(TvlVmCfg_GetName), copy), values[0]);
  EXPECT_EQ(text(SIMFN(TvlVmDev_GetFriendlyName), dev), values[0]);
  sdk.TvlHandle_Free(dev);
  sdk.TvlHandle_Free(copy);
}

TEST_F(VmDevTest, ImagePathsMayNotLeaveTheBundle) {
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(hVm)), 0);
  TVL_HANDLE d = addDevice(TDE_HARD_DISK);
  EXPECT_EQ(SIMFN(TvlVmDevHd_SetDiskSize)(d, 1), 0);
  // The setter takes the name that points out of the bundle; only image creation refuses it.
  EXPECT_EQ(SIMFN(TvlVmDev_SetSysName)(d, "../../escape.hdd"), 0);
  EXPECT_EQ(retOf(SIMFN(TvlVmDev_CreateImage)(d, 1, 1)), TVL_ERR_INVALID_ARG);
  // From home_path, up to the bundle and then two more levels: where "../../escape.hdd" would
  // land. No file may appear there.
  EXPECT_FALSE(fs::exists(fs::path(setting(kVm1, "home_path")).parent_path().parent_path().parent_path() /
                          "escape.hdd"));
  sdk.TvlHandle_Free(d);
}

TEST_F(VmDevTest, ConversionChangesTheDisksOfTheMaskOnly) {
  EventLog log;
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(session, &EventLog::callback, &log), 0);
  TVL_HANDLE d = diskWithImage(8, 1);  // SCSI, stack index 0: bit 16
  // Commits the edit that diskWithImage left open, so the conversion works on stored settings.
  ASSERT_EQ(retOf(SIMFN(TvlVm_CommitEx)(hVm, 0)), 0);
  // A mask of 0 starts no job and returns a null job handle instead of a failing one.
  EXPECT_EQ(SIMFN(TvlVm_ConvertDisks)(hVm, 0, 0x4), nullptr) << "an empty mask starts nothing";
  EXPECT_EQ(retOf(SIMFN(TvlVm_ConvertDisks)(hVm, 1, 0x4)), TVL_ERR_INVALID_ARG) << "no IDE disk";
  // The SCSI disk's bit converts it, and its disk_type in the stored configuration changes to "1".
  EXPECT_EQ(retOf(SIMFN(TvlVm_ConvertDisks)(hVm, 16, 0x4)), 0);
  EXPECT_EQ(setting(kVm1, "dev.000001.disk_type"), "1");
  ASSERT_EQ(ctl.WaitIdle(20000), 0);
  EXPECT_FALSE(log.of(TET_VM_DISK_CONVERT_PROGRESS).empty());
  sdk.TvlSrv_UnregEventHandler(session, &EventLog::callback, &log);
  sdk.TvlHandle_Free(d);
}

TEST_F(VmDevTest, ValidationReportsDiskWithoutImageAndSharedIndexes) {
  ASSERT_EQ(retOf(SIMFN(TvlVm_BeginEdit)(hVm)), 0);
  TVL_HANDLE a = addDevice(TDE_HARD_DISK), b = addDevice(TDE_HARD_DISK);
  EXPECT_EQ(SIMFN(TvlVmDev_SetSysName)(a, "a.hdd"), 0);
  EXPECT_EQ(SIMFN(TvlVmDev_SetSysName)(b, "b.hdd"), 0);
  // Passes even though neither image file was ever created; the problems reported below come from
  // the changes that follow.
  EXPECT_EQ(retOf(SIMFN(TvlVm_ValidateConfig)(hVm, 0)), 0);
  // Both disks now share index 0, and b's sys name is cleared: two separate problems for the next
  // validation.
  EXPECT_EQ(SIMFN(TvlVmDev_SetIndex)(b, 0), 0);
  EXPECT_EQ(SIMFN(TvlVmDev_SetSysName)(b, ""), 0);
  TVL_HANDLE job = SIMFN(TvlVm_ValidateConfig)(hVm, 0);
  ASSERT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
  TVL_RESULT ret = 0;
  // The job finishes normally; the invalid-configuration code comes from its return code, not from
  // TvlJob_Wait.
  EXPECT_EQ(sdk.TvlJob_GetRetCode(job, &ret), 0);
  EXPECT_EQ(ret, TVL_ERR_INVALID_VM_CONFIG);
  TVL_HANDLE result = nullptr;
  ASSERT_EQ(sdk.TvlJob_GetResult(job, &result), 0);
  TVL_UINT32 count = 0;
  EXPECT_EQ(sdk.TvlResult_GetParamsCount(result, &count), 0);
  EXPECT_EQ(count, 2u) << "one error event per problem";
  sdk.TvlHandle_Free(result);
  sdk.TvlHandle_Free(job);
  sdk.TvlHandle_Free(a);
  sdk.TvlHandle_Free(b);
}

}  // namespace
