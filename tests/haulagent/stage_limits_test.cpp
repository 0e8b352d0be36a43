// Time limits of a remote stage: the agent party hands its request's time-out
// and the no-progress limit to the transport, and the client that waits on
// another agent gives up at either.
#include "haulagent_support.h"

#include "../agent/agent_test_support.h"

#include <QXLAgent/QXLAgentConfig.h>
#include <QXLAgent/QXLAgentServer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace QXL;
using namespace QXLAgent;
using namespace HaulAgentTest;

namespace {

// Records the wait limits the thread carries while it sends a request.
class LimitsTransport : public QXLAgentTransport {
public:
    // Replaces the network for the stage call. It copies the limits QXLAgentWaitScope reports on
    // the sending thread at that moment, then answers with reply code "0" and returns 0, so the
    // stage succeeds without any peer.
    int send(const QXLEID&, const std::string&, const QXLMessage&, QXLMessage& answer,
             const QXLProgressSink&) override
    {
        seen = QXLAgentWaitScope::current();
        answer.setHeader(QXL_REPLY_CODE, "0");
        return 0;
    }
    // These are the limits captured by the last send. The test resets them before each call, so a
    // value left from an earlier case cannot make a later case pass.
    QXLAgentWaitLimits seen;
};

// For each case, totalS must equal a positive time-out and be 0 for a time-out of 0 or below
// (36000 gives 36000, -5 gives 0). idleS must carry the process-wide no-progress limit set to 45
// below, whatever the time-out.
TEST(StageLimits, AStageCarriesItsTimeOutAndTheNoProgressLimit)
{
    auto transport = std::make_shared<LimitsTransport>();
    setAgentTransport(transport);
    // The no-progress limit is a static shared by the whole process. It is saved here so the end
    // of the test can put it back for later tests.
    const int before = QXLHaulSerializerBaseAgentPrototype::noProgressLimit();
    QXLHaulSerializerBaseAgentPrototype::setNoProgressLimit(45);

    struct Case {
        int timeout;
        int totalS;
    } const cases[] = {{36000, 36000}, {0, 0}, {-5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        boost::intrusive_ptr<StageAgent> party(new StageAgent(QXLEID(1, 2), QXLAccessProviderSP()));
        party->timeout(c.timeout, true);
        // A fresh, all-zero value, so each case's check reads only what this case's send recorded.
        transport->seen = QXLAgentWaitLimits();
        EXPECT_EQ(0, party->callStage("quiet"));
        EXPECT_EQ(c.totalS, transport->seen.totalS);
        EXPECT_EQ(45, transport->seen.idleS);
    }
    // Checked on the test thread after every stage has returned. The wait scope must report zero
    // again, so the limits hold only while a stage is being sent.
    EXPECT_EQ(0, QXLAgentWaitScope::current().totalS) << "the limits end with the stage";
    EXPECT_EQ(0, QXLAgentWaitScope::current().idleS);

    // EXPECT failures do not leave the test, so this restore and the transport reset are reached
    // even when a case above fails.
    QXLHaulSerializerBaseAgentPrototype::setNoProgressLimit(before);
    setAgentTransport(nullptr);
}

// "stall" answers only when the test lets it (bounded); "trickle" reports
// progress every 100 ms, 20 times, then answers.
class StallDispatcher : public QXLAgentDispatcher {
public:
    // "trickle" sleeps 100 ms before each of 20 progress reports, about 2 s in all, then returns
    // an empty answer. Any other command waits on m_changed until open() has run, and for 60 s at
    // most, so a stalled request cannot hold the suite forever.
    void dispatch(const QXLAgentRequest& request, const ProgressReporter& progress, QXLAgentAnswer&) override
    {
        if (request.command == "trickle") {
            for (int i = 0; i < 20; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                progress(QXLRequestProgressData("still copying"));
            }
            return;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate form of wait_for checks m_open under the lock. It handles spurious
        // wake-ups and an open() that ran before this wait began.
        m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_open; });
    }
    // Sets the flag under the mutex before notifying, so a waiter cannot miss it. Once open, every
    // later "stall" request returns at once.
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Starts a real agent server on a socket inside a fresh temporary folder, with every request going
// to the StallDispatcher.
class StuckStage : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        QXLAgentServerOptions options;
        options.socketPath = dir.path() + "/agent.sock";
        // Kept because each test connects its clients to this path.
        socket = options.socketPath;
        server.reset(new QXLAgentServer(dispatcher, options));
        ASSERT_EQ(0, server->start()) << getErrorMessage();
    }
    void TearDown() override
    {
        // Opening the dispatcher first frees any handler still blocked in "stall". Without it,
        // stop() could wait up to 60 s for such a handler.
        dispatcher->open();
        if (server)
            server->stop();
    }

    agenttest::TempDir dir;
    std::string socket;
    // Made before SetUp runs and passed to the server. TearDown still holds it through this
    // member, so open() can reach it.
    std::shared_ptr<StallDispatcher> dispatcher = std::make_shared<StallDispatcher>();
    std::unique_ptr<QXLAgentServer> server;
};

// -1 marks a limit that is not set. With only 300 ms of idle time the no-progress text is
// reported. With 300 ms overall and a 60000 ms idle limit, the 300 ms time-out comes first, so
// both later cases expect the time-out text. Each call must return -1 and leave that text as the
// error message.
TEST_F(StuckStage, EndsAtTheNoProgressLimitOrTheTimeOut)
{
    struct Case {
        const char* name;
        int timeoutMs, idleMs;
        const char* text;
    } const cases[] = {
        {"no progress", -1, 300, "Neither progress nor an answer from the agent for 300 ms"},
        {"time-out", 300, -1, "No answer from the agent within 300 ms"},
        {"both", 300, 60000, "No answer from the agent within 300 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QXLAgentClient client(socket);
        QXLAgentRequest request = agenttest::makeRequest("stage", "stall");
        QXLAgentAnswer answer;
        // No progress callback is given, since "stall" never reports progress.
        EXPECT_EQ(-1, client.call(request, answer, nullptr, c.timeoutMs, c.idleMs));
        EXPECT_STREQ(c.text, getErrorMessage());
    }
}

// Only the 1000 ms idle limit is set. Each 100 ms progress report must restart that clock, so the
// roughly 2 s call succeeds; if progress did not count, the call would end after 1 s.
TEST_F(StuckStage, ProgressKeepsAStageWithinTheNoProgressLimitGoing)
{
    QXLAgentClient client(socket);
    QXLAgentRequest request = agenttest::makeRequest("stage", "trickle");
    QXLAgentAnswer answer;
    int notices = 0;
    // 20 notices 100 ms apart: two seconds in all, never one second without one.
    EXPECT_EQ(0, client.call(request, answer, [&notices](const QXLAgentProgress&) { ++notices; }, -1, 1000))
        << getErrorMessage();
    // Every report reaches the callback: exactly the 20 that "trickle" sends.
    EXPECT_EQ(20, notices);
    EXPECT_EQ(0, answer.code);
}

// The transfer limits of /agent/transfers: each key's default, its bounds
// and what lies outside them (refused, naming the key).
TEST(StageLimits, TheTransferLimitsAreConfigurationKeys)
{
    // Builds a whole configuration with the socket path set, so only the transfers element differs
    // between cases.
    const auto text = [](const std::string& transfers) {
        return "<qxl-message format=\"1\"><e name=\"agent\"><e name=\"socket\">/run/a.sock</e>" + transfers +
               "</e></qxl-message>";
    };
    struct Key {
        const char* name;
        // A pointer to the config member lets one loop check each key's field.
        int QXLAgentConfig::*member;
        int byDefault, low, high;
    } const keys[] = {
        {"no_progress", &QXLAgentConfig::stageNoProgress, 300, 0, 86400},
        {"idle", &QXLAgentConfig::transferIdle, 600, 1, 86400},
        {"keep_alive", &QXLAgentConfig::transferKeepAlive, 60, 0, 86400},
    };
    for (const Key& key : keys) {
        const auto element = [&key](const std::string& value) {
            return std::string("<e name=\"transfers\"><e name=\"") + key.name + "\">" + value + "</e></e>";
        };
        struct Case {
            std::string transfers;
            int result, seconds;
        } const cases[] = {
            {"", 0, key.byDefault},
            {element(std::to_string(key.low)), 0, key.low},
            {element(std::to_string(key.high)), 0, key.high},
            {element("45"), 0, 45},
            {element(std::to_string(key.low - 1)), -1, 0},
            {element(std::to_string(key.high + 1)), -1, 0},
            {element("soon"), -1, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.transfers.empty() ? std::string(key.name) + " not given" : c.transfers);
            QXLAgentConfig config;
            // Any non-zero result of loadText counts as a refusal and is folded to -1.
            EXPECT_EQ(c.result, config.loadText(text(c.transfers), "/etc") == 0 ? 0 : -1);
            // The value is read only after a successful load. A refusal must instead name the
            // key's full path, such as "/agent/transfers/idle", in the error message.
            if (c.result == 0)
                EXPECT_EQ(c.seconds, config.*key.member);
            else
                EXPECT_NE(std::string::npos,
                          std::string(getErrorMessage()).find(std::string("/agent/transfers/") + key.name));
        }
    }
}

}  // namespace
