// Transfers between simulated servers on addresses of their own: migration,
// backup and restore over the framed protocol between 127.0.0.2 and 127.0.0.3,
// the peer addresses each server admits, loopback served beside the node's
// address, the recorded migration flags, and peers that send broken streams.
#include "vm_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using simtest::VmSimTest;

constexpr const char* kEast = "127.0.0.2";  // the local server
constexpr const char* kWest = "127.0.0.3";  // the server "west"
constexpr const char* kFar = "127.0.0.4";   // the server "stranger", which neither lists

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Random bytes with a run of zeros in the middle (a hole for the sender to skip).
std::string image(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string data(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = random();
    std::memcpy(&data[i], &v, 8);
  }
  const size_t from = size / 3, to = std::min(size, from + (2u << 20));
  std::fill(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(to), '\0');
  return data;
}

// A TCP connection from address `from` (bound first) to to:port; -1 when it
// cannot be made.
int connectFrom(const char* from, const char* to, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  ::inet_pton(AF_INET, to, &addr.sin_addr);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One answer line; "" when the server closed or went silent.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
    line.push_back(c);
  return line;
}

// The first line the server says after `line`, from `from`.
std::string firstAnswer(const char* from, const char* to, uint16_t port, const std::string& line) {
  const int fd = connectFrom(from, to, port);
  if (fd < 0)
    return "<no connection>";
  sendAll(fd, line + "\n");
  const std::string answer = readLine(fd);
  ::close(fd);
  return answer;
}

// A frame of the transfer protocol.
std::string frame(char kind, const std::string& payload) {
  std::string out(1, kind);
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  return out + payload;
}
std::string u64(uint64_t v) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
  return out;
}
std::string wire(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "x";
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class TransferSimTest : public VmSimTest {
 protected:
  void SetUp() override {
    VmSimTest::SetUp();
    ASSERT_EQ(ctl.CreateServer("west", nullptr), 0);
    ASSERT_EQ(ctl.CreateServer("stranger", nullptr), 0);
    // Each lists the other; the stranger admits all of loopback, but nobody lists it.
    ASSERT_EQ(ctl.SetServerAddresses(nullptr, kEast, kWest), 0);
    ASSERT_EQ(ctl.SetServerAddresses("west", kWest, kEast), 0);
    ASSERT_EQ(ctl.SetServerAddresses("stranger", kFar, "127.0.0.0/8"), 0);
    west = openSession("west");
    stranger = openSession("stranger");
    for (auto& [server, port] : {std::pair<const char*, uint16_t*>{nullptr, &eastPort}, {"west", &westPort},
                                 {"stranger", &farPort}})
      ASSERT_EQ(ctl.GetServerPort(server, port), 0);
  }
  void TearDown() override {
    for (TVL_HANDLE h : {west, stranger})
      sdk.TvlHandle_Free(h);
    VmSimTest::TearDown();
  }

  fs::path home(const char* server, const char* uuid) {
    char buf[4096] = {};
    uint32_t len = sizeof buf;
    EXPECT_EQ(ctl.GetVmHome(server, uuid, buf, &len), 0) << (server ? server : "local") << " " << uuid;
    return buf;
  }
  // Seeds a VM on the server with an image file of random data; its content.
  std::string seedWithImage(const char* server, const char* uuid, const char* name, size_t size) {
    EXPECT_EQ(ctl.AddVm(server, uuid, name), 0);
    const std::string data = image(size, std::random_device{}());
    std::ofstream(home(server, uuid) / "harddisk.hdd", std::ios::binary) << data;
    return data;
  }
  TVL_RESULT migrate(TVL_HANDLE vmHandle, const char* address, uint16_t port, TVL_HANDLE target, uint32_t flags) {
    return retOf(SIMFN(TvlVm_MigrateEx)(vmHandle, address, port, sessionId(target).c_str(), "", flags, 0, 0));
  }
  // Backs the VM up from `from` to the server at address:port; the backup id or "".
  std::string backup(TVL_HANDLE from, const char* uuid, const char* address, uint16_t port, TVL_HANDLE target,
                     TVL_RESULT* ret) {
    TVL_HANDLE job = SIMFN(TvlSrv_CreateVmBackup)(from, uuid, address, port, sessionId(target).c_str(), "",
                                                  TBF_FULL | TBF_NON_INTERACTIVE, 0, 1);
    std::string id;
    *ret = finishWithText(job, 1, &id);
    return id;
  }
  TVL_RESULT restore(TVL_HANDLE into, const char* uuid, const std::string& id, const char* address, uint16_t port,
                     TVL_HANDLE vault) {
    return retOf(SIMFN(TvlSrv_RestoreVmBackup)(into, uuid, id.c_str(), address, port, sessionId(vault).c_str(), "",
                                               nullptr, TBF_NON_INTERACTIVE, 0, 1));
  }
  std::vector<std::string> registered(TVL_HANDLE server) {
    return uuidsOf(SIMFN(TvlSrv_GetVmListEx)(server, 0xA800));
  }

  TVL_HANDLE west = nullptr, stranger = nullptr;
  uint16_t eastPort = 0, westPort = 0, farPort = 0;
};

TEST_F(TransferSimTest, MigrationBackupAndRestoreBetweenTwoAddressesKeepEveryByte) {
  const std::string data = seedWithImage(nullptr, kVm1, "traveller", 6u << 20);
  uint32_t flags = 0;
  EXPECT_EQ(ctl.GetLastMigrationFlags("west", &flags), TVL_ERR_NO_DATA) << "nothing received yet";

  // East to west at west's address; the flags travel with the VM.
  TVL_HANDLE h = vm(kVm1);
  simtest::EventLog log;
  ASSERT_EQ(sdk.TvlSrv_RegEventHandler(session, &simtest::EventLog::callback, &log), 0);
  const uint32_t sent = TVL_MIGRATION_FLAG_MOVE | 0x40000;
  ASSERT_EQ(migrate(h, kWest, westPort, west, sent), 0);
  ctl.WaitIdle(10000);
  sdk.TvlSrv_UnregEventHandler(session, &simtest::EventLog::callback, &log);
  sdk.TvlHandle_Free(h);
  EXPECT_EQ(registered(session), std::vector<std::string>{});
  EXPECT_EQ(registered(west), std::vector<std::string>{kVm1});
  const fs::path there = home("west", kVm1);
  EXPECT_EQ(readFile(there / "harddisk.hdd"), data) << "the image arrives byte for byte";
  EXPECT_EQ(fs::status(there / "config.tvs").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(ctl.GetLastMigrationFlags("west", &flags), 0);
  EXPECT_EQ(flags, sent);
  EXPECT_EQ(ctl.GetLastMigrationFlags(nullptr, &flags), TVL_ERR_NO_DATA) << "the sender received nothing";
  // Progress came as the image streamed, at most once per percent.
  EXPECT_GE(log.of(TET_VM_MIGRATE_PROGRESS).size(), 6u);
  EXPECT_LE(log.of(TET_VM_MIGRATE_PROGRESS).size(), 100u);

  // West backs it up to east's address, the image changes, the restore brings it back.
  TVL_RESULT ret = -1;
  const std::string id = backup(west, kVm1, kEast, eastPort, session, &ret);
  ASSERT_EQ(ret, 0);
  std::ofstream(there / "harddisk.hdd", std::ios::binary | std::ios::trunc) << "overwritten";
  ASSERT_EQ(restore(west, kVm1, id, kEast, eastPort, session), 0);
  EXPECT_EQ(readFile(home("west", kVm1) / "harddisk.hdd"), data) << "the restore brings back every byte";

  // Migrated once more, back to east by address: the flags recorded are the new ones.
  TVL_HANDLE back = vm(kVm1, west);
  ASSERT_EQ(migrate(back, kEast, eastPort, session, 0), 0);
  sdk.TvlHandle_Free(back);
  ASSERT_EQ(ctl.GetLastMigrationFlags(nullptr, &flags), 0);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(readFile(home(nullptr, kVm1) / "harddisk.hdd"), data);
  EXPECT_EQ(registered(west), std::vector<std::string>{kVm1}) << "without the move flag the source keeps its VM";
}

TEST_F(TransferSimTest, TransfersToOrFromAnAddressOutsideTheListAreRefused) {
  seedWithImage(nullptr, kVm1, "east-vm", 1u << 20);
  const std::string farData = seedWithImage("stranger", kVm2, "far-vm", 1u << 20);
  TVL_HANDLE eastVm = vm(kVm1), farVm = vm(kVm2, stranger);
  TVL_RESULT ret = -1;

  struct Case {
    const char* what;
    std::function<TVL_RESULT()> run;
  } cases[] = {
      {"east migrates to an address it does not list",
       [&] { return migrate(eastVm, kFar, farPort, stranger, TVL_MIGRATION_FLAG_MOVE); }},
      {"east backs up to an address it does not list",
       [&] { return (backup(session, kVm1, kFar, farPort, stranger, &ret), ret); }},
      {"east restores from an address it does not list",
       [&] { return restore(session, kVm1, "{00000000-0000-0000-0000-000000000001}", kFar, farPort, stranger); }},
      {"the stranger migrates to east, which does not admit it",
       [&] { return migrate(farVm, kEast, eastPort, session, TVL_MIGRATION_FLAG_MOVE); }},
      {"the stranger backs up to east, which does not admit it",
       [&] { return (backup(stranger, kVm2, kEast, eastPort, session, &ret), ret); }},
      {"an address that is a name", [&] { return migrate(eastVm, "west.example", westPort, west, 0); }},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.run(), TVL_ERR_CANT_CONNECT_TO_SERVER) << c.what;

  // Nothing moved, nothing was left behind.
  EXPECT_EQ(registered(session), std::vector<std::string>{kVm1});
  EXPECT_EQ(registered(stranger), std::vector<std::string>{kVm2});
  EXPECT_EQ(readFile(home("stranger", kVm2) / "harddisk.hdd"), farData);
  uint32_t flags = 0;
  EXPECT_EQ(ctl.GetLastMigrationFlags(nullptr, &flags), TVL_ERR_NO_DATA);
  EXPECT_EQ(ctl.GetLastMigrationFlags("stranger", &flags), TVL_ERR_NO_DATA);
  for (const char* server : {"local", "stranger"}) {
    std::error_code ec;
    EXPECT_FALSE(fs::exists(dir() + "/" + server + "/backups/.staging", ec) &&
                 !fs::is_empty(dir() + "/" + server + "/backups/.staging", ec))
        << server;
  }

  // The port itself: a peer from an address east does not admit hears "REFUSED" before anything else.
  EXPECT_EQ(firstAnswer(kFar, kEast, eastPort, "HELLO " + sessionId(session)), "REFUSED");
  EXPECT_EQ(firstAnswer(kWest, kEast, eastPort, "HELLO " + sessionId(session)), "OK");
  EXPECT_EQ(firstAnswer(kWest, kEast, eastPort, "HELLO " + sessionId(west)), "DENIED")
      << "an admitted address still needs a session of the server";
  for (TVL_HANDLE x : {eastVm, farVm})
    sdk.TvlHandle_Free(x);
}

TEST_F(TransferSimTest, LoopbackIsServedBesideTheNodesAddress) {
  const std::string id = sessionId(session);
  struct Case {
    const char* from;
    const char* to;
    std::string answer;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "OK"},   // the all-local case
      {kWest, kEast, "OK"},               // the node's address, from a listed peer
      {"127.0.0.1", kEast, "OK"},         // the machine itself is always admitted
      {"127.0.0.1", kWest, "<no connection>"},  // east's port is not on west's address
  };
  for (const Case& c : cases)
    EXPECT_EQ(firstAnswer(c.from, c.to, eastPort, "HELLO " + id), c.answer) << c.from << " -> " << c.to;

  // Migrations that name the target "localhost" or go by session handle keep working.
  seedWithImage(nullptr, kVm1, "local-vm", 1u << 20);
  TVL_HANDLE h = vm(kVm1);
  ASSERT_EQ(migrate(h, "localhost", westPort, west, TVL_MIGRATION_FLAG_MOVE), 0);
  TVL_HANDLE there = vm(kVm1, west);
  ASSERT_EQ(retOf(SIMFN(TvlVm_Migrate)(there, session, "", TVL_MIGRATION_FLAG_MOVE, 0, 0)), 0);
  uint32_t flags = 0;
  ASSERT_EQ(ctl.GetLastMigrationFlags(nullptr, &flags), 0);
  EXPECT_EQ(flags, TVL_MIGRATION_FLAG_MOVE);
  EXPECT_EQ(registered(session), std::vector<std::string>{kVm1});
  for (TVL_HANDLE x : {h, there})
    sdk.TvlHandle_Free(x);
}

TEST_F(TransferSimTest, AddressesAreTakenAsWrittenOrRefused) {
  struct Case {
    const char* listen;
    const char* peers;
    TVL_RESULT ret;
  } cases[] = {
      {"127.0.0.9", "127.0.0.0/24, ::1", 0},
      {"::1", nullptr, 0},
      {nullptr, "", 0},
      {"west.example", nullptr, TVL_ERR_INVALID_ARG},
      {"0.0.0.0", nullptr, TVL_ERR_INVALID_ARG},
      {"::", nullptr, TVL_ERR_INVALID_ARG},
      {"224.0.0.1", nullptr, TVL_ERR_INVALID_ARG},
      {"127.0.0.2", "127.0.0.0/33", TVL_ERR_INVALID_ARG},
      {"127.0.0.2", "127.0.0.3/x", TVL_ERR_INVALID_ARG},
      {"127.0.0.2", "localhost", TVL_ERR_INVALID_ARG},
      {"127.0.0.2", "127.0.0.3/", TVL_ERR_INVALID_ARG},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ctl.SetServerAddresses("west", c.listen, c.peers), c.ret)
        << (c.listen ? c.listen : "null") << " / " << (c.peers ? c.peers : "null");
  EXPECT_EQ(ctl.SetServerAddresses("nobody", kWest, nullptr), TVL_ERR_INVALID_ARG);

  // A refused value changed nothing: west keeps the last good one (loopback only).
  uint16_t port = 0;
  ASSERT_EQ(ctl.GetServerPort("west", &port), 0);
  EXPECT_EQ(firstAnswer("127.0.0.1", "127.0.0.1", port, "PING"), "DENIED");
  EXPECT_EQ(firstAnswer("127.0.0.1", kWest, port, "PING"), "<no connection>");
}

// The environment gives the servers a process makes their addresses; a value
// that does not parse leaves the port closed instead of guessing.
TEST_F(TransferSimTest, TheEnvironmentSetsTheAddressesOfNewServers) {
  struct Case {
    const char* listen;
    const char* peers;
    bool portOpens;
    const char* admittedFrom;  // an address whose peer gets past the port, or null
    const char* refusedFrom;   // one that is refused, or null
  } cases[] = {
      {"127.0.0.7", "127.0.0.8", true, "127.0.0.8", "127.0.0.9"},
      {"127.0.0.7", nullptr, true, "127.0.0.9", nullptr},  // loopback peers by default
      {"127.0.0.7", "not-an-address", true, "127.0.0.1", "127.0.0.8"},  // only the machine itself
      {"no.such.address", "127.0.0.8", false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    ::setenv("TVLSIM_LISTEN_ADDRESS", c.listen, 1);
    if (c.peers)
      ::setenv("TVLSIM_PEER_ADDRESSES", c.peers, 1);
    else
      ::unsetenv("TVLSIM_PEER_ADDRESSES");
    restart();
    ::unsetenv("TVLSIM_LISTEN_ADDRESS");
    ::unsetenv("TVLSIM_PEER_ADDRESSES");
    uint16_t port = 0;
    EXPECT_EQ(ctl.GetServerPort(nullptr, &port) == 0, c.portOpens) << c.listen;
    const std::string hello = "HELLO " + sessionId(session);
    if (c.admittedFrom) {
      EXPECT_EQ(firstAnswer(c.admittedFrom, "127.0.0.7", port, hello), "OK") << c.listen << " " << c.admittedFrom;
    }
    if (c.refusedFrom) {
      EXPECT_EQ(firstAnswer(c.refusedFrom, "127.0.0.7", port, hello), "REFUSED") << c.listen << " " << c.refusedFrom;
    }
  }
}

// A peer that breaks the stream in the middle of a migration or a backup
// leaves nothing behind on the receiver.
TEST_F(TransferSimTest, BrokenStreamsLeaveNothingBehind) {
  const std::string vmPut = "VM_PUT " + std::string(kVm3) + " " + wire("ghost") + " " + wire("") + " 0";
  const std::string backupPut = "BACKUP_PUT " + std::string(kVm3) + " 2048 " + wire("ghost") + " " + wire("");
  const std::string config = frame('F', u64(4) + "config.tvs") + frame('B', "abcd");
  struct Case {
    const char* what;
    std::string stream;
    bool vmOnly;  // a backup keeps any tree; only a VM must be one
  } cases[] = {
      {"a path that leaves the bundle", frame('F', u64(1) + "../evil") + frame('B', "x") + frame('E', ""), false},
      {"an absolute path", frame('D', "/etc") + frame('E', ""), false},
      {"more bytes than the file announced", frame('F', u64(2) + "a") + frame('B', "abc") + frame('E', ""), false},
      {"a hole past the file's end", frame('F', u64(2) + "a") + frame('Z', u64(3)) + frame('E', ""), false},
      {"a frame longer than the bound", config + frame('F', u64(1u << 30) + "disk") + "B\x7f\xff\xff\xff", false},
      {"an unknown frame kind", frame('Q', "x"), false},
      {"the end inside a file", frame('F', u64(10) + "a") + frame('B', "abc") + frame('E', ""), false},
      {"the connection drops in the middle", config + frame('F', u64(100) + "disk") + frame('B', "only part"), false},
      {"a tree that is no VM", frame('D', "dir") + frame('E', ""), true},
  };
  const fs::path vmDir = dir() + "/local/vms";
  for (const std::string& command : {vmPut, backupPut}) {
    for (const Case& c : cases) {
      if (c.vmOnly && command != vmPut)
        continue;
      const int fd = connectFrom(kWest, kEast, eastPort);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(sendAll(fd, "HELLO " + sessionId(session) + "\n"));
      ASSERT_EQ(readLine(fd), "OK");
      ASSERT_TRUE(sendAll(fd, command + "\n"));
      EXPECT_EQ(readLine(fd).substr(0, 2), "OK") << c.what;
      sendAll(fd, c.stream);
      ::shutdown(fd, SHUT_WR);
      const std::string last = readLine(fd);
      ::close(fd);
      EXPECT_TRUE(last.empty() || last.compare(0, 6, "ERROR ") == 0) << c.what << ": " << last;
      EXPECT_FALSE(fs::exists(vmDir / "ghost.tvm")) << c.what;
      EXPECT_FALSE(fs::exists(vmDir / "evil")) << c.what;
    }
  }
  EXPECT_EQ(registered(session), std::vector<std::string>{});
  std::error_code ec;
  for (const std::string& kept : {dir() + "/local/backups/" + kVm3, dir() + "/local/backups/.staging"})
    EXPECT_TRUE(!fs::exists(kept, ec) || fs::is_empty(kept, ec)) << kept;
  uint32_t flags = 0;
  EXPECT_EQ(ctl.GetLastMigrationFlags(nullptr, &flags), TVL_ERR_NO_DATA);
}

}  // namespace
