// The events file: records appended by the agent and followed by qxlctl.
#include "agent_test_support.h"

#include <QXLAgent/QXLAgentEvents.h>

#include <QXL/QXLError.h>
#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>
#include <vector>

using namespace QXLAgent;

namespace {

// Follows path in a thread; the output lands in a file read back by text().
class Follower {
public:
    Follower(const std::string& path, const std::string& outPath, int count, int timeoutMs,
             const std::string& only = "")
        : m_outPath(outPath), m_out(std::fopen(outPath.c_str(), "w")) {
        m_thread = std::thread([=] {
            m_result = followEvents(path, count, timeoutMs, m_out, only);
            m_done = true;
        });
    }
    ~Follower() { join(); }
    bool done() const { return m_done.load(); }
    int join() {
        if (m_thread.joinable())
            m_thread.join();
        if (m_out != nullptr)
            std::fclose(m_out);
        m_out = nullptr;
        return m_result;
    }
    std::string text() const {
        std::string text;
        QXL::file2str(m_outPath, text);
        return text;
    }

private:
    std::string m_outPath;
    std::FILE* m_out;
    int m_result = -2;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

MessageSP event(const std::string& tick) {
    MessageSP message = newMessage();
    message->setFlags(QXL::QXLMessage::FLAG_EVENT);
    std::unique_ptr<QXL::QXLMessageIterator> it(message->createIterator());
    it->putValue(tick, std::string("tick"));
    return message;
}

}  // namespace

TEST(AgentEvents, TheFollowerPrintsWholeRecordsAppendedAfterItStarted) {
    agenttest::TempDir dir;
    const std::string path = dir.file("events.xml");
    QXLAgentEventsFile file;
    ASSERT_EQ(0, file.open(path)) << QXL::getErrorMessage();
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    ASSERT_EQ(0, file.append(*event("before")));

    // Records are appended until the follower has three; it may start reading
    // after any of them, so it prints three consecutive whole records. Values
    // that look like record lines, and one-line (empty) records, stay inside
    // their record.
    Follower follower(path, dir.file("out"), 3, 30000);
    std::vector<std::string> texts;
    for (int i = 0; i < 3000 && !follower.done(); ++i) {
        MessageSP record = i % 2 ? newMessage() : event(std::to_string(i) + "\n</qxl-message>\n<?xml x?>");
        texts.push_back(record->toString());
        ASSERT_EQ(0, file.append(*record));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(0, follower.join());
    const std::string out = follower.text();
    EXPECT_EQ(std::string::npos, out.find("before")) << out;
    bool matched = false;
    for (size_t k = 0; k + 3 <= texts.size() && !matched; ++k)
        matched = out == texts[k] + texts[k + 1] + texts[k + 2];
    EXPECT_TRUE(matched) << out;
}

// With a subscription named, the follower copies and counts only its records
// (an operator's, or every kind of an event name), whole, however the others
// look inside.
TEST(AgentEvents, TheFollowerKeepsOnlyTheRecordsOfOneSubscription) {
    agenttest::TempDir dir;
    const std::string path = dir.file("events.xml");
    QXLAgentEventsFile file;
    ASSERT_EQ(0, file.open(path)) << QXL::getErrorMessage();
    // subscription, tick; the ticks say which records each follower keeps.
    const std::vector<std::pair<std::string, std::string>> records = {
        {"qxp_perf", "perf subscription=\"qxpproc_monitor\""},
        {"qxpproc_monitor", "proc-1"},
        {"qxpproc_monitor_old", "other"},
        {"", "none"},
        {"qxl_event/env_status", "event-1"},
        {"qxpproc_monitor", "proc-2"},
        {"qxl_event/env_config", "event-2"},
        {"qxpproc_monitor", "proc-3"},
    };
    // Each follower's records, in the order they are appended.
    struct Case {
        std::string only;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"qxpproc_monitor", {"proc-1", "proc-2", "proc-3"}},
        {"qxl_event", {"event-1", "event-2"}},
        {"qxl_event/env_config", {"event-2"}},
    };
    std::map<std::string, std::string> texts;
    std::vector<MessageSP> messages;
    for (const auto& [subscription, tick] : records) {
        messages.push_back(event(tick));
        if (!subscription.empty()) {
            ASSERT_EQ(0, messages.back()->setSubscriptionName(subscription));
        }
        texts[tick] = messages.back()->toString();
    }
    // Each follower takes four records; it may start reading in any round of
    // appends, so it prints four consecutive ones of its own, whole.
    const int count = 4;
    std::vector<std::unique_ptr<Follower>> followers;
    for (size_t c = 0; c < cases.size(); ++c)
        followers.push_back(
            std::make_unique<Follower>(path, dir.file("out" + std::to_string(c)), count, 30000, cases[c].only));
    const auto allDone = [&followers] {
        for (const auto& follower : followers)
            if (!follower->done())
                return false;
        return true;
    };
    for (int round = 0; round < 3000 && !allDone(); ++round) {
        for (const MessageSP& message : messages)
            ASSERT_EQ(0, file.append(*message));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (size_t c = 0; c < cases.size(); ++c) {
        ASSERT_EQ(0, followers[c]->join()) << cases[c].only;
        const std::string out = followers[c]->text();
        const std::vector<std::string>& kept = cases[c].kept;
        bool matched = false;
        for (size_t k = 0; k < kept.size() && !matched; ++k) {
            std::string expected;
            for (int i = 0; i < count; ++i)
                expected += texts[kept[(k + i) % kept.size()]];
            matched = out == expected;
        }
        EXPECT_TRUE(matched) << cases[c].only << ":\n" << out;
    }
}

TEST(AgentEvents, TheFollowerStopsAtItsTimeOutAndOnAMissingFile) {
    agenttest::TempDir dir;
    QXLAgentEventsFile file;
    ASSERT_EQ(0, file.open(dir.file("events.xml")));
    std::FILE* out = std::fopen(dir.file("out").c_str(), "w");
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(1, followEvents(dir.file("events.xml"), 1, 50, out));
    EXPECT_EQ(-1, followEvents(dir.file("absent.xml"), 1, 50, out));
    EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find("absent.xml"));
    std::fclose(out);
    EXPECT_EQ(-1, file.open(dir.file("missing/events.xml")));
}
