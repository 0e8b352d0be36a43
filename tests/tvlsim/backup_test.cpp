// Backups of the simulated SDK between two servers over their command ports:
// full and partial backups, the backup tree, restore, removal, refusals of
// a wrong session id and of ids that could name other files.
#include "server_support.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using simtest::ServerSimTest;

const char kVm[] = "{0b5e7d2a-1c3f-4a6b-9d8e-7f6a5b4c3d2e}";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below root (links not followed): a folder as "dir", a link as
// "link " and its target, a file as "file " and its bytes.
std::map<std::string, std::string> treeContent(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (fs::is_symlink(fs::symlink_status(p)))
      out[p.string()] = "link " + fs::read_symlink(p).string();
    else if (fs::is_directory(p))
      out[p.string()] = "dir";
    else
      out[p.string()] = "file " + readFile(p);
  }
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

class BackupSimTest : public ServerSimTest {
 protected:
  void SetUp() override {
    ServerSimTest::SetUp();
    const std::string dir = stateRoot() + "/bk-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(ctl.SetStateRoot(dir.c_str()), 0);
    ctl.Reset();
    ASSERT_EQ(sdk.TvlApi_Init(TVL_API_VER_5), 0);
    ASSERT_EQ(ctl.CreateServer("vault", nullptr), 0);
    ASSERT_EQ(ctl.AddVm(nullptr, kVm, "Web server"), 0);
    home = vmHome();
    fs::create_directories(home / "disk.hdd");
    std::ofstream(home / "config.xml") << "<Vm/>";
    std::string binary(100000, '\0');
    for (size_t i = 0; i < binary.size(); ++i)
      binary[i] = static_cast<char>(i * 7);
    std::ofstream(home / "disk.hdd" / "data.bin", std::ios::binary) << binary;
    server = loginLocal();
    vault = openSession("vault");
    ASSERT_EQ(ctl.GetServerPort("vault", &vaultPort), 0);
  }
  void TearDown() override {
    sdk.TvlHandle_Free(server);
    sdk.TvlHandle_Free(vault);
    ServerSimTest::TearDown();
  }
  fs::path vmHome() {
    char buf[4096] = {};
    uint32_t len = sizeof buf;
    EXPECT_EQ(ctl.GetVmHome(nullptr, kVm, buf, &len), 0);
    return buf;
  }
  // Backs the VM up to the vault; the backup id, or "" with *ret set.
  std::string backup(uint32_t flags, TVL_RESULT* ret, const std::string& session = "") {
    const std::string sid = session.empty() ? sessionId(vault) : session;
    TVL_HANDLE job = SIMFN(TvlSrv_CreateVmBackup)(server, kVm, "127.0.0.1", vaultPort, sid.c_str(), "nightly",
                                                  flags | TBF_NON_INTERACTIVE, 0, 1);
    std::string id;
    *ret = finishWithText(job, 1, &id, &lastProgress);
    return id;
  }
  std::string tree() {
    const std::string sid = sessionId(vault);
    TVL_HANDLE job = SIMFN(TvlSrv_GetBackupTree)(server, "", "localhost", vaultPort, sid.c_str(), 2, 0, 1);
    EXPECT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
    TVL_HANDLE result = nullptr;
    EXPECT_EQ(sdk.TvlJob_GetResult(job, &result), 0);
    const std::string xml = text(sdk.TvlResult_GetParamAsString, result);
    sdk.TvlHandle_Free(result);
    sdk.TvlHandle_Free(job);
    return xml;
  }
  TVL_RESULT restore(const std::string& id) {
    const std::string sid = sessionId(vault);
    TVL_HANDLE job = SIMFN(TvlSrv_RestoreVmBackup)(server, kVm, id.c_str(), "127.0.0.1", vaultPort, sid.c_str(), "",
                                                   nullptr, 2, 0, 1);
    TVL_RESULT ret = -1;
    EXPECT_EQ(sdk.TvlJob_Wait(job, 20000), 0);
    EXPECT_EQ(sdk.TvlJob_GetRetCode(job, &ret), 0);
    EXPECT_EQ(sdk.TvlJob_GetProgress(job, &lastProgress), 0);
    sdk.TvlHandle_Free(job);
    return ret;
  }
  TVL_RESULT remove(const std::string& id) {
    const std::string sid = sessionId(vault);
    return retOf(
        SIMFN(TvlSrv_RemoveVmBackup)(server, kVm, id.c_str(), "127.0.0.1", vaultPort, sid.c_str(), 2, 0, 1));
  }

  // Starts the simulated host again on its state root (the handles freed
  // first): the vault made anew, logged in and opened, its port read.
  void startAgain() {
    ctl.Reset();
    ASSERT_EQ(sdk.TvlApi_Init(TVL_API_VER_5), 0);
    ASSERT_EQ(ctl.CreateServer("vault", nullptr), 0);
    server = loginLocal();
    vault = openSession("vault");
    ASSERT_EQ(ctl.GetServerPort("vault", &vaultPort), 0);
  }

  uint32_t lastProgress = 0;  // of the last backup job
  fs::path home;
  TVL_HANDLE server = nullptr, vault = nullptr;
  uint16_t vaultPort = 0;
};

TEST_F(BackupSimTest, BackupListRestoreRemoveCycle) {
  // The VM's disk, named absolutely inside its bundle.
  const std::string disk = (home / "disk.hdd").string();
  ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm, "dev.000001.sys_name", disk.c_str()), 0);
  ASSERT_EQ(ctl.SetVmSetting(nullptr, kVm, "dev.000001.type", "6"), 0);
  TVL_RESULT ret = -1;
  const std::string full = backup(TBF_FULL, &ret);
  ASSERT_EQ(ret, 0);
  ASSERT_EQ(full.size(), 38u);
  EXPECT_EQ(lastProgress, 100u);
  const std::string incremental = backup(TBF_INCREMENTAL, &ret);
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(incremental, full + ".2");
  EXPECT_EQ(backup(TBF_DIFFERENTIAL, &ret), full + ".3");

  const std::string xml = tree();
  EXPECT_NE(xml.find("<BackupTree>"), std::string::npos);
  EXPECT_NE(xml.find(std::string("<Uuid>") + kVm + "</Uuid>"), std::string::npos);
  EXPECT_NE(xml.find("<Name>Web server</Name>"), std::string::npos);
  EXPECT_NE(xml.find("<Id>" + full + "</Id>"), std::string::npos);
  EXPECT_NE(xml.find("<PartialBackupItem>\n    <Id>" + incremental + "</Id>"), std::string::npos);
  EXPECT_NE(xml.find("<Type>i</Type>"), std::string::npos);
  EXPECT_NE(xml.find("<Type>d</Type>"), std::string::npos);
  // The bundle's files: the VM's own and the ones this test wrote.
  const size_t size = xml.find("<Size>");
  ASSERT_NE(size, std::string::npos);
  EXPECT_GT(std::stoull(xml.substr(size + 6)), 100005u);
  EXPECT_NE(xml.find("<Description>nightly</Description>"), std::string::npos);

  // The restore brings the bundle back as it was backed up.
  const std::string original = readFile(home / "disk.hdd" / "data.bin");
  std::ofstream(home / "disk.hdd" / "data.bin") << "damaged";
  std::ofstream(home / "stray.txt") << "added later";
  ASSERT_EQ(restore(incremental), 0);
  EXPECT_EQ(lastProgress, 100u);
  EXPECT_EQ(readFile(home / "disk.hdd" / "data.bin"), original);
  EXPECT_EQ(readFile(home / "config.xml"), "<Vm/>");
  EXPECT_FALSE(fs::exists(home / "stray.txt"));
  char sysName[4096] = {};
  uint32_t length = sizeof sysName;
  ASSERT_EQ(ctl.GetVmSetting(nullptr, kVm, "dev.000001.sys_name", sysName, &length), 0);
  EXPECT_EQ(std::string(sysName), disk) << "the restored VM names its own disk, not the staging copy";

  // Removing the full backup removes its partials; the vault keeps state on disk.
  ASSERT_EQ(remove(full), 0);
  EXPECT_EQ(remove(incremental), TVL_ERR_BACKUP_NOT_FOUND);
  EXPECT_EQ(tree().find("<VmItem>"), std::string::npos);
}

TEST_F(BackupSimTest, BackupsSurviveARestartOfTheProcess) {
  TVL_RESULT ret = -1;
  const std::string full = backup(0, &ret);
  ASSERT_EQ(ret, 0);
  sdk.TvlHandle_Free(server);
  sdk.TvlHandle_Free(vault);
  ASSERT_NO_FATAL_FAILURE(startAgain());
  EXPECT_NE(tree().find("<Id>" + full + "</Id>"), std::string::npos);
}

TEST_F(BackupSimTest, RefusalsLeaveNothingBehind) {
  TVL_RESULT ret = -1;
  EXPECT_EQ(backup(TBF_FULL, &ret, "{not-a-session-of-the-vault}"), "");
  EXPECT_EQ(ret, TVL_ERR_ACCESS_DENIED);
  // The local server's own session id is no session of the vault.
  EXPECT_EQ(backup(TBF_FULL, &ret, sessionId(server)), "");
  EXPECT_EQ(ret, TVL_ERR_ACCESS_DENIED);
  EXPECT_EQ(backup(TBF_INCREMENTAL, &ret), "");
  EXPECT_EQ(ret, TVL_ERR_BACKUP_NO_FULL_BACKUP);
  EXPECT_EQ(backup(TBF_FULL | TBF_INCREMENTAL, &ret), "");
  EXPECT_EQ(ret, TVL_ERR_INVALID_ARG);
  EXPECT_EQ(tree().find("<VmItem>"), std::string::npos);
  char dir[4096] = {};
  uint32_t len = sizeof dir;
  ASSERT_EQ(ctl.GetServerStateDir("vault", dir, &len), 0);
  const fs::path staging = fs::path(dir) / "backups" / ".staging";
  EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
}

TEST_F(BackupSimTest, IdsThatCouldNameOtherFilesAreRefused) {
  TVL_RESULT ret = -1;
  const std::string full = backup(TBF_FULL, &ret);
  ASSERT_EQ(ret, 0);
  for (const std::string& id : {std::string("../../vms"), full + "/..", full + ".0", full + ".", std::string("")}) {
    EXPECT_EQ(restore(id), TVL_ERR_INVALID_ARG) << id;
    EXPECT_EQ(remove(id), TVL_ERR_INVALID_ARG) << id;
  }
  EXPECT_EQ(restore("{00000000-0000-4000-8000-000000000000}"), TVL_ERR_BACKUP_NOT_FOUND);
  EXPECT_NE(tree().find(full), std::string::npos);
}

TEST_F(BackupSimTest, RestoreRegistersAVmTheServerDidNotKnowAndSparesARunningOne) {
  TVL_RESULT ret = -1;
  const std::string full = backup(TBF_FULL, &ret);
  ASSERT_EQ(ret, 0);
  const std::string original = readFile(home / "disk.hdd" / "data.bin");

  // The vault restores the backup it keeps into itself: a new VM there.
  const std::string sid = sessionId(vault);
  EXPECT_EQ(retOf(SIMFN(TvlSrv_RestoreVmBackup)(vault, kVm, full.c_str(), "127.0.0.1", vaultPort, sid.c_str(), "",
                                                nullptr, 2, 0, 1)),
            0);
  char buf[4096] = {};
  uint32_t len = sizeof buf;
  ASSERT_EQ(ctl.GetVmHome("vault", kVm, buf, &len), 0);
  EXPECT_NE(fs::path(buf), home);
  EXPECT_EQ(readFile(fs::path(buf) / "disk.hdd" / "data.bin"), original);

  // A running VM keeps its bundle.
  TVL_HANDLE vm = nullptr;
  ASSERT_EQ(ctl.GetVm(server, kVm, &vm), 0);
  ASSERT_EQ(retOf(SIMFN(TvlVm_Start)(vm)), 0);
  std::ofstream(home / "config.xml") << "changed while running";
  EXPECT_EQ(restore(full), TVL_ERR_VM_WRONG_STATE);
  EXPECT_EQ(readFile(home / "config.xml"), "changed while running");
  sdk.TvlHandle_Free(vm);
}

// A restore into a VM the server does not know moves the received copy into
// a new home, registers it and then drops the home's receiving mark. A
// process that ends between two of these steps must leave, at its next
// start, nothing (before the registration) or the VM whole and registered
// (after it). The state root is copied at each point (as a kill would leave
// it; its lists name absolute paths), put back in place of the finished
// state and the server started on it.
TEST_F(BackupSimTest, ARestoreIntoANewVmEndedMidWayLeavesNothingOrTheWholeVmAtTheNextStart) {
  // In this order: after the first case the vault has no VM of the uuid again.
  const struct {
    const char* point;
    bool registered;  // at the next start
  } cases[] = {{"point:restore-moved-in", false}, {"point:restore-registered", true}};
  const std::string original = readFile(home / "disk.hdd" / "data.bin");
  TVL_RESULT ret = -1;
  const std::string full = backup(TBF_FULL, &ret);
  ASSERT_EQ(ret, 0);
  char dir[4096] = {};
  uint32_t len = sizeof dir;
  ASSERT_EQ(ctl.GetStateRoot(dir, &len), 0);
  const fs::path root = dir;
  len = sizeof dir;
  ASSERT_EQ(ctl.GetServerStateDir("vault", dir, &len), 0);
  const fs::path vaultState = root / fs::path(dir).filename();
  // The vault's VM folders that hold the VM's disk.
  const auto bundlesWithTheDisk = [&] {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(vaultState / "vms", ec))
      if (fs::exists(e.path() / "disk.hdd" / "data.bin"))
        found.push_back(e.path());
    return found;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    struct Copy {
      fs::path from, to;
      bool taken = false;
    } copy{root, root.string() + "-at-point"};
    fs::remove_all(copy.to);
    ASSERT_EQ(ctl.SetCallHook(c.point,
                              [](void* data) {
                                auto* c = static_cast<Copy*>(data);
                                std::error_code ec;
                                fs::copy(c->from, c->to, fs::copy_options::recursive, ec);
                                c->taken = !ec;
                              },
                              &copy),
              0);
    // The vault restores the backup it keeps into itself: a new VM there.
    const std::string sid = sessionId(vault);
    EXPECT_EQ(retOf(SIMFN(TvlSrv_RestoreVmBackup)(vault, kVm, full.c_str(), "127.0.0.1", vaultPort, sid.c_str(), "",
                                                  nullptr, 2, 0, 1)),
              0);
    ASSERT_EQ(ctl.SetCallHook(c.point, nullptr, nullptr), 0);
    ASSERT_TRUE(copy.taken);
    // The live process finished the restore: registered, nothing marked or listed.
    len = sizeof dir;
    ASSERT_EQ(ctl.GetVmHome("vault", kVm, dir, &len), 0);
    EXPECT_FALSE(fs::exists(fs::path(dir) / ".receiving"));
    EXPECT_FALSE(fs::exists(vaultState / "receiving.list"));

    // Back to the state the copy holds; the server starts on it.
    sdk.TvlHandle_Free(server);
    sdk.TvlHandle_Free(vault);
    ASSERT_EQ(ctl.SetStateRoot((root.string() + "-aside").c_str()), 0);
    ctl.Reset();  // nothing runs on the state root any more
    fs::remove_all(root);
    fs::rename(copy.to, root);
    fs::remove_all(root.string() + "-aside");
    ASSERT_EQ(bundlesWithTheDisk().size(), 1u) << "the copy was taken with the VM's files moved in";
    ASSERT_EQ(ctl.SetStateRoot(root.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(startAgain());
    len = sizeof dir;
    const bool registered = ctl.GetVmHome("vault", kVm, dir, &len) == 0;
    EXPECT_EQ(c.registered, registered);
    const std::vector<fs::path> left = bundlesWithTheDisk();
    if (c.registered) {
      ASSERT_EQ(left, std::vector<fs::path>{fs::path(dir)}) << "the registered VM keeps its home";
      EXPECT_EQ(readFile(left[0] / "disk.hdd" / "data.bin"), original);
      EXPECT_FALSE(fs::exists(left[0] / ".receiving"));
    } else {
      EXPECT_EQ(left, std::vector<fs::path>{}) << "the unregistered copy is gone";
    }
    EXPECT_FALSE(fs::exists(vaultState / "receiving.list"));
    EXPECT_NE(tree().find("<Id>" + full + "</Id>"), std::string::npos) << "the backup is kept";
  }
}

// A host that ended while it began receiving a VM's files leaves the folder
// empty, marked, or (from an earlier version, which wrote the mark through a
// temporary file) holding only the mark's temporary file: the next start
// removes each of these, and keeps a listed folder that holds anything else.
TEST_F(BackupSimTest, FoldersLeftWhileBeginningToReceiveAreRemovedAtTheNextStart) {
  char dir[4096] = {};
  uint32_t len = sizeof dir;
  ASSERT_EQ(ctl.GetServerStateDir("vault", dir, &len), 0);
  const fs::path vms = fs::path(dir) / "vms";
  const fs::path empty = vms / "empty.tvm", marked = vms / "marked.tvm", half = vms / "half.tvm",
                 users = vms / "users.tvm";
  for (const fs::path& folder : {empty, marked, half, users})
    fs::create_directories(folder);
  std::ofstream(marked / ".receiving") << "";
  std::ofstream(marked / "config.tvs") << "partial";
  std::ofstream(half / ".receiving.tmp") << "";
  std::ofstream(users / "notes.txt") << "kept";
  std::ofstream(fs::path(dir) / "receiving.list")
      << empty.string() << "\n" << marked.string() << "\n" << half.string() << "\n" << users.string() << "\n";
  ASSERT_NO_FATAL_FAILURE(startAgain());
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_FALSE(fs::exists(marked));
  EXPECT_FALSE(fs::exists(half));
  EXPECT_EQ(readFile(users / "notes.txt"), "kept");
  EXPECT_FALSE(fs::exists(fs::path(dir) / "receiving.list"));
}

}  // namespace

// A list of the local server's state that stands there but cannot be read
// (a folder at its name, a link that loops) makes the server unusable: every
// login and session is refused with the read's own text, and nothing of its
// state is removed or written, not even the bundle of a registered VM that
// still carries its receiving mark (a start that took the host for empty
// would remove it, and the next registration would write a list without the
// VM). Once the path is mended the server serves the VM again. An absent list
// is a server with no VM.
TEST_F(BackupSimTest, AStateListThatCannotBeReadMakesTheServerUnusableAndChangesNothing) {
  char buf[4096] = {};
  uint32_t len = sizeof buf;
  ASSERT_EQ(ctl.GetStateRoot(buf, &len), 0);
  const fs::path root = buf;
  len = sizeof buf;
  ASSERT_EQ(ctl.GetServerStateDir(nullptr, buf, &len), 0);
  const fs::path state = root / fs::path(buf).filename();
  const std::string aside = root.string() + "-aside";
  sdk.TvlHandle_Free(server);
  sdk.TvlHandle_Free(vault);
  server = vault = nullptr;
  // Stops the simulated host on the state root (it runs on another meanwhile).
  const auto stop = [&] {
    ASSERT_EQ(ctl.SetStateRoot(aside.c_str()), 0);
    ctl.Reset();
    ASSERT_EQ(ctl.SetStateRoot(root.c_str()), 0);
  };
  const auto mark = [&] {
    std::ofstream(home / ".receiving") << "";
    std::ofstream(state / "receiving.list") << home.string() << "\n";
  };
  const struct {
    const char* file;
    std::function<void(const fs::path&)> spoil;
    const char* why;
  } cases[] = {
      {"vms.list", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
      {"vms.list", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
       "Too many levels of symbolic links"},
      {"receiving.list", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    const fs::path spoilt = state / c.file, kept = root.string() + "-" + c.file;
    SCOPED_TRACE(spoilt.string() + ": " + c.why);
    ASSERT_NO_FATAL_FAILURE(stop());
    mark();
    fs::rename(spoilt, kept);
    c.spoil(spoilt);
    const auto before = treeContent(root);
    ctl.Reset();  // the local server starts on the spoilt state
    ASSERT_EQ(sdk.TvlApi_Init(TVL_API_VER_5), 0);
    const std::string expected = "The server cannot start: can't read " + spoilt.string() + ": " + c.why;
    for (const bool local : {true, false}) {
      TVL_HANDLE h = nullptr;
      ASSERT_EQ(SIMFN(TvlSrv_Create)(&h), 0);
      TVL_HANDLE job = local ? SIMFN(TvlSrv_LoginLocalEx)(h, "", 0, 2, 4)
                             : SIMFN(TvlSrv_LoginEx)(h, "localhost", "ann", "pw", "", 0, 0, 2, 4);
      EXPECT_EQ(failureOf(job), std::make_pair(TVL_ERR_CUSTOM_MESSAGE, expected));
      EXPECT_EQ(connection(h), std::make_pair(false, false));
      sdk.TvlHandle_Free(h);
    }
    TVL_HANDLE opened = nullptr;
    EXPECT_EQ(ctl.OpenSession(nullptr, &opened), TVL_ERR_CANT_CONNECT_TO_SERVER);
    EXPECT_EQ(ctl.AddVm(nullptr, "{6d1f0c9e-2b3a-4c5d-8e7f-9a0b1c2d3e4f}", "New"), TVL_ERR_FAILURE);
    EXPECT_EQ(treeContent(root), before) << "nothing of the state was removed or written";

    ASSERT_NO_FATAL_FAILURE(stop());
    fs::remove(spoilt);
    fs::rename(kept, spoilt);
    ASSERT_NO_FATAL_FAILURE(startAgain());
    len = sizeof buf;
    ASSERT_EQ(ctl.GetVmHome(nullptr, kVm, buf, &len), 0);
    EXPECT_EQ(fs::path(buf), home);
    EXPECT_EQ(readFile(home / "disk.hdd" / "data.bin").size(), 100000u);
    EXPECT_FALSE(fs::exists(home / ".receiving")) << "a registered VM's mark goes";
    EXPECT_FALSE(fs::exists(state / "receiving.list"));
    sdk.TvlHandle_Free(server);
    sdk.TvlHandle_Free(vault);
    server = vault = nullptr;
  }

  // No list at all: a server with no VM, which serves.
  ASSERT_NO_FATAL_FAILURE(stop());
  fs::rename(state / "vms.list", root.string() + "-vms.list");
  ASSERT_NO_FATAL_FAILURE(startAgain());
  len = sizeof buf;
  EXPECT_EQ(ctl.GetVmHome(nullptr, kVm, buf, &len), TVL_ERR_INVALID_ARG);
  EXPECT_EQ(connection(server), std::make_pair(true, true));
}
