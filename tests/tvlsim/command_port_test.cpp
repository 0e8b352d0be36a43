// The command port of a simulated server: loopback only, a live session id of
// that server first, then one answer line per command line.
#include "sim_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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
  EXPECT_EQ(talk(local, {"HELLO " + std::string(5000, 'x')}), std::vector<std::string>{})
      << "an over-long line ends the connection";

  sdk.TvlHandle_Free(session);
  EXPECT_EQ(talk(local, {"HELLO " + id}), std::vector<std::string>{"DENIED"}) << "the session is gone";
}

}  // namespace
