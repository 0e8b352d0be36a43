// The process-wide local session of the environment manager: one object for
// the whole process, logged in again by the next caller after the server was
// gone, and usable from many threads at once.
#include "envcore_support.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using namespace EnvCoreTest;

class LocalSessionTest : public ::EnvCoreTest::EnvCoreTest {};

const char* const kCantConnect = "Couldn't connect to Talvane Server";

size_t countLines(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

TEST_F(LocalSessionTest, WhileTheServerIsDownEveryCallLogsAndGetsTheSameSession) {
    QXP::QXPServer& session = QXP::QXPEnvMLocal::localServer();
    ASSERT_TRUE(session.loggedIn());
    const QXL::QXLEID id = addVm(kVms[0], "vm");

    ASSERT_EQ(0, sim().SetServerOnline(nullptr, 0));
    {
        ServerTest::LogCapture log;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(&QXP::QXPEnvMLocal::localServer(), &session);
            EXPECT_FALSE(session.loggedIn());
        }
        EXPECT_EQ(countLines(log.lines(), kCantConnect), 3u);

        // Operations fail cleanly: the VM is not found.
        std::string content;
        EXPECT_EQ(m_env.getPrivate(id, "note", &content), -8);
    }

    // Back again: the next caller logs in, nothing is logged.
    ASSERT_EQ(0, sim().SetServerOnline(nullptr, 1));
    ServerTest::LogCapture log;
    EXPECT_EQ(&QXP::QXPEnvMLocal::localServer(), &session);
    EXPECT_TRUE(session.loggedIn());
    EXPECT_EQ(m_env.putPrivate(id, "note", "back"), 0) << errorText();
    EXPECT_EQ(countLines(log.lines(), kCantConnect), 0u);
}

TEST_F(LocalSessionTest, ThreadsArrivingTogetherAfterALossLogInOnce) {
    QXP::QXPServer& session = QXP::QXPEnvMLocal::localServer();
    ASSERT_TRUE(session.loggedIn());
    const uint64_t logins = calls("TvlSrv_LoginLocalEx");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(&QXP::QXPEnvMLocal::localServer(), &session);
    EXPECT_EQ(calls("TvlSrv_LoginLocalEx"), logins) << "a connected session is handed out as it is";

    // The server drops every login and comes back; eight threads then ask at once.
    ASSERT_EQ(0, sim().SetServerOnline(nullptr, 0));
    ASSERT_EQ(0, sim().SetServerOnline(nullptr, 1));
    std::atomic<int> ready{0}, connected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            ++ready;
            while (ready < 8)
                std::this_thread::yield();
            if (QXP::QXPEnvMLocal::localServer().loggedIn())
                ++connected;
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(connected.load(), 8);
    EXPECT_EQ(calls("TvlSrv_LoginLocalEx"), logins + 1) << "one thread logs in, the others find it done";
}

TEST_F(LocalSessionTest, ManyThreadsShareTheSessionWhileTheServerComesAndGoes) {
    QXL::QXLEnvIDList all;
    for (int i = 0; i < 3; ++i)
        all.insert(addVm(kVms[i], "vm"));
    QXP::QXPServer* const session = &QXP::QXPEnvMLocal::localServer();

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, other{0}, sessions{0};
    // Whether a thread's write was ever taken: while the server is away every
    // write of a thread may be refused (-8).
    std::vector<char> wrote(6, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            QXP::QXPEnvMLocal env;  // one object per request, as the factories make them
            const QXL::QXLEID id = eid(kVms[t % 3]);
            for (int i = 0; i < 40 && !stop; ++i) {
                if (&QXP::QXPEnvMLocal::localServer() != session)
                    ++sessions;
                // The server may be away for a moment: the list fails (or a VM
                // that cannot be read then is left out) and the VM is not
                // found, cleanly.
                QXL::QXLEnvIDList ids;
                const int listed = env.getList(&ids, QXL::QXLEnvMListOptions());
                const bool known = std::includes(all.begin(), all.end(), ids.begin(), ids.end(), all.key_comp());
                if ((listed == 0 && known) || (listed == -6 && ids.empty()))
                    ++answered;
                else
                    ++other;
                const int written = env.putPrivate(id, "thread" + std::to_string(t), "x");
                if (written == 0)
                    wrote[t] = 1;
                if (written == 0 || written == -8)
                    ++answered;
                else
                    ++other;
            }
        });
    // Takes the server away and back a few times meanwhile.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(0, sim().SetServerOnline(nullptr, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(0, sim().SetServerOnline(nullptr, 1));
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(sessions.load(), 0) << "one session for the process";
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(answered.load(), 6 * 40 * 2);

    // Afterwards every thread is served again.
    QXL::QXLEnvIDList ids;
    EXPECT_EQ(m_env.getList(&ids, QXL::QXLEnvMListOptions()), 0) << errorText();
    EXPECT_EQ(ids, all);
    for (int t = 0; t < 6; ++t) {
        std::string content;
        if (wrote[t]) {
            EXPECT_EQ(m_env.getPrivate(eid(kVms[t % 3]), "thread" + std::to_string(t), &content), 0) << t;
            EXPECT_EQ("x", content) << t;
        }
        EXPECT_EQ(m_env.putPrivate(eid(kVms[t % 3]), "after" + std::to_string(t), "y"), 0) << t;
    }
}

}  // namespace
