// The command port of a simulated server: loopback only, a live session id of
// that server first, then one answer line per command line.
#include "sim_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using simtest::SimTest;

// Sends each line in turn and collects the answer lines until the server
// closes or stops answering.
std::vector<std::string> talk(uint16_t port, const std::vector<std::string>& lines) {
  std::vector<std::string> answers;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return {"<no socket>"};
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {"<no connection>"};
  }
  for (const std::string& line : lines) {
    const std::string out = line + "\n";
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
      break;
    std::string answer;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
      answer.push_back(c);
    if (answer.empty())
      break;
    answers.push_back(answer);
  }
  ::close(fd);
  return answers;
}

class CommandPortTest : public SimTest {
 protected:
  uint16_t port(const char* server = nullptr) {
    uint16_t p = 0;
    EXPECT_EQ(ctl.GetServerPort(server, &p), 0);
    return p;
  }
};

TEST_F(CommandPortTest, OnlyALiveSessionOfThisServerGetsIn) {
  ASSERT_EQ(ctl.CreateServer("peer", nullptr), 0);
  const uint16_t local = port(), peer = port("peer");
  ASSERT_NE(local, 0);
  EXPECT_NE(local, peer);
  EXPECT_EQ(port(), local) << "one port per server";

  TVL_HANDLE session = openSession();
  const std::string id = sessionId(session);
  EXPECT_EQ(talk(local, {"HELLO " + id, "PING", "NOPE x"}),
            (std::vector<std::string>{"OK", "PONG", "ERROR unknown command"}));
  EXPECT_EQ(talk(peer, {"HELLO " + id, "PING"}), std::vector<std::string>{"DENIED"}) << "another server's session";
  EXPECT_EQ(talk(local, {"PING"}), std::vector<std::string>{"DENIED"}) << "no greeting";
  EXPECT_EQ(talk(local, {"HELLO {00000000-0000-0000-0000-000000000000}"}), std::vector<std::string>{"DENIED"});
  EXPECT_EQ(talk(local, {"HELLO " + std::string(20000, 'x')}), std::vector<std::string>{})
      << "an over-long line ends the connection";

  sdk.TvlHandle_Free(session);
  EXPECT_EQ(talk(local, {"HELLO " + id}), std::vector<std::string>{"DENIED"}) << "the session is gone";
}

// The conversion program's registration: a well-formed line with a token the
// server issued makes one VM holding the machine (processors, memory, one
// image a disk in its own bundle, as large as the disk); a line that does not
// read is refused before the token is spent, and a spent token makes nothing.
TEST_F(CommandPortTest, AConvertedMachineIsRegisteredOnceAndOnlyFromAWellFormedLine) {
  TVL_HANDLE session = openSession();
  char token[160] = {};
  uint32_t tokenLength = sizeof token;
  ASSERT_EQ(ctl.IssueConvertToken(nullptr, token, &tokenLength), 0);
  const std::string hello = "HELLO " + sessionId(session), name = "x70327632";  // "p2v2" as a wire word
  const std::string head = std::string("VM_REGISTER_CONVERTED ") + token + " " + name;
  const char* const refused[] = {
      " 0 1024 8",                    // no processor
      " 65 1024 8",                   // too many
      " 2 0 8",                       // no memory
      " 2 1024 0",                    // an empty disk
      " 2 1024 8 8 8 8 8 8 8 8 8",    // nine disks
      " 2 1024 eight",                // not a number
      " 2",                           // no memory given
      " 2 1024 1048577",              // a disk over 1 TiB
  };
  for (const char* words : refused) {
    SCOPED_TRACE(words);
    const std::vector<std::string> answers = talk(port(), {hello, head + words});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].compare(0, 6, "ERROR "), 0) << answers[1];
  }

  const std::vector<std::string> answers = talk(port(), {hello, head + " 2 2048 8 16", head + " 2 2048 8 16"});
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_EQ(answers[1].compare(0, 3, "OK "), 0) << answers[1];
  EXPECT_EQ(answers[2].compare(0, 6, "ERROR "), 0) << "the token is spent: " << answers[2];
  const std::string uuid = answers[1].substr(3);
  char home[4096] = {};
  uint32_t homeLength = sizeof home;
  ASSERT_EQ(ctl.GetVmHome(nullptr, uuid.c_str(), home, &homeLength), 0);
  auto setting = [&](const char* key) {
    char value[4096] = {};
    uint32_t length = sizeof value;
    EXPECT_EQ(ctl.GetVmSetting(nullptr, uuid.c_str(), key, value, &length), 0) << key;
    return std::string(value);
  };
  EXPECT_EQ(setting("name"), "p2v2");
  EXPECT_EQ(setting("cpu_count"), "2");
  EXPECT_EQ(setting("ram"), "2048");
  const struct {
    const char* key;
    const char* image;
    uintmax_t bytes;
  } disks[] = {{"dev.000001.sys_name", "/harddisk1.hdd", 8u << 20}, {"dev.000002.sys_name", "/harddisk2.hdd", 16u << 20}};
  for (const auto& disk : disks) {
    SCOPED_TRACE(disk.image);
    EXPECT_EQ(setting(disk.key), std::string(home) + disk.image);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(std::string(home) + disk.image, ec), disk.bytes) << ec.message();
  }
  sdk.TvlHandle_Free(session);
}

// A connection to a server's command port, held open by the test.
class Held {
 public:
  explicit Held(uint16_t port, const std::string& first = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (!first.empty() && ::send(fd_, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size())))
      ADD_FAILURE() << "can't connect: " << std::strerror(errno);
  }
  ~Held() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  // The next line the server sends, waiting at most a few seconds ("<end>"
  // when it closed, "<none>" when nothing came).
  std::string line() {
    std::string text;
    char c;
    for (;;) {
      pollfd item{fd_, POLLIN, 0};
      if (::poll(&item, 1, 5000) != 1)
        return "<none>";
      const ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n <= 0)
        return text.empty() ? "<end>" : text;
      if (c == '\n')
        return text;
      text.push_back(c);
    }
  }
  // Whether the server closed the connection, waiting at most ms.
  bool closed(int ms) {
    pollfd item{fd_, POLLIN, 0};
    char c;
    return ::poll(&item, 1, ms) == 1 && ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }
  void send(const std::string& text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }

 private:
  int fd_ = -1;
};

// Connections are served at once: ones that trickle bytes and never end a
// line, or send nothing, hold nobody up; they are dropped once a line has
// had its time (10 s), or at once when more connections that have not said
// HELLO come than the port keeps (8), the oldest first. Past 32 connections
// a new one gets "BUSY", and is served again once one of them closed.
TEST_F(CommandPortTest, ConnectionsAreServedAtOnceAndNoneThatSendsNoWholeLineHoldsTheServer) {
  const uint16_t local = port();
  ASSERT_NE(local, 0);
  TVL_HANDLE session = openSession();
  const std::string hello = "HELLO " + sessionId(session);

  Held trickle(local, "HEL");
  std::vector<std::unique_ptr<Held>> silent;
  for (int i = 0; i < 6; ++i)
    silent.push_back(std::make_unique<Held>(local));
  trickle.send("L");
  EXPECT_EQ(talk(local, {hello, "PING"}), (std::vector<std::string>{"OK", "PONG"})) << "served beside the slow ones";
  silent.push_back(std::make_unique<Held>(local));
  EXPECT_FALSE(trickle.closed(200)) << "eight have not said HELLO: none dropped yet";
  auto ninth = std::make_unique<Held>(local);
  EXPECT_TRUE(trickle.closed(3000)) << "the ninth drops the oldest";
  for (const auto& one : silent)
    EXPECT_FALSE(one->closed(0));

  // Past 32 connections: "BUSY". Two silent ones stay (and count), the
  // others close; their threads see it and are let go.
  silent.resize(2);
  ninth.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::unique_ptr<Held>> greeted;
  for (int i = 0; i < 30; ++i) {
    greeted.push_back(std::make_unique<Held>(local, hello + "\n"));
    ASSERT_EQ(greeted.back()->line(), "OK") << i;
  }
  Held busy(local, hello + "\n");
  EXPECT_EQ(busy.line(), "BUSY");
  EXPECT_EQ(busy.line(), "<end>");
  greeted.pop_back();  // one closes: the next one is served again
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i)
    served = talk(local, {hello, "PING"}) == std::vector<std::string>{"OK", "PONG"};
  EXPECT_TRUE(served);

  // The two kept ones now trickle a byte every half second and never end a
  // line: within a line's time (10 s) they go, and the greeted ones too,
  // having sent no command since.
  std::vector<bool> gone(silent.size(), false);
  for (int i = 0; i < 30 && std::find(gone.begin(), gone.end(), false) != gone.end(); ++i)
    for (size_t k = 0; k < silent.size(); ++k)
      if (!gone[k]) {
        silent[k]->send("x");
        gone[k] = silent[k]->closed(500);
      }
  EXPECT_EQ(gone, std::vector<bool>(silent.size(), true)) << "a connection that trickles bytes is dropped";
  EXPECT_TRUE(greeted.front()->closed(5000));
  sdk.TvlHandle_Free(session);
}

}  // namespace
