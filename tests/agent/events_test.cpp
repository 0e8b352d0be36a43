// The events file: records appended by the agent and followed by qxlctl.
#include "agent_test_support.h"
#include "events_support.h"

#include <QXLAgent/QXLAgentEvents.h>

#include <QXL/QXLError.h>
#include <QXL/QXLLogCapture.h>
#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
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

MessageSP event(const std::string& tick, const std::string& subscription = "") {
    MessageSP message = newMessage();
    message->setFlags(QXL::QXLMessage::FLAG_EVENT);
    if (!subscription.empty())
        message->setSubscriptionName(subscription);
    std::unique_ptr<QXL::QXLMessageIterator> it(message->createIterator());
    it->putValue(tick, std::string("tick"));
    return message;
}

// The ticks of records, in order.
std::vector<std::string> ticksOf(const std::vector<std::string>& records) {
    std::vector<std::string> ticks;
    for (const std::string& record : records)
        ticks.push_back(agenttest::recordValue(record, "tick"));
    return ticks;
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

// Several threads post past a small bound while a follower, started before,
// reads: the file is rotated once, every record lies whole in exactly one of
// the two files, neither file is past the bound, and the follower saw every
// record, each thread's in order.
TEST(AgentEvents, PostsFromSeveralThreadsPastTheBoundLieWholeInOneOfTheTwoFilesAndAreAllFollowed) {
    agenttest::TempDir dir;
    const std::string path = dir.file("events.xml");
    const std::string earlier = QXLAgentEventsFile::earlierPath(path);
    EXPECT_EQ(dir.file("events.xml.1"), earlier);
    const int threads = 4, perThread = 150;
    // The records, and a bound two thirds of them: one rotation.
    std::vector<std::vector<MessageSP>> posts(threads);
    long long total = 0;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < perThread; ++i) {
            posts[t].push_back(event(std::to_string(t) + "-" + std::to_string(i), "t"));
            total += static_cast<long long>(posts[t].back()->toString().size());
        }
    const long long limit = total * 2 / 3;
    QXLAgentEventsFile file;
    ASSERT_EQ(0, file.open(path, limit)) << QXL::getErrorMessage();
    ASSERT_EQ(0, file.append(*event("before")));
    Follower follower(path, dir.file("out"), threads * perThread, 60000, "t");
    ASSERT_TRUE(agenttest::waitUntilFollowing(::getpid(), path));

    std::vector<std::thread> posting;
    std::atomic<int> failed{0};
    for (int t = 0; t < threads; ++t)
        posting.emplace_back([&, t] {
            for (const MessageSP& message : posts[t])
                failed += file.append(*message) != 0 ? 1 : 0;
        });
    for (std::thread& thread : posting)
        thread.join();
    EXPECT_EQ(0, failed.load());
    ASSERT_EQ(0, follower.join());

    const agenttest::EventRecords old = agenttest::recordsOfFile(earlier), now = agenttest::recordsOfFile(path);
    EXPECT_TRUE(old.whole);
    EXPECT_TRUE(now.whole);
    ASSERT_FALSE(old.records.empty()) << "no rotation";
    ASSERT_FALSE(now.records.empty());
    EXPECT_EQ("before", ticksOf(old.records).front());
    struct stat st;
    for (const std::string& f : {earlier, path}) {
        ASSERT_EQ(0, ::stat(f.c_str(), &st));
        EXPECT_LE(st.st_size, limit) << f;
        EXPECT_EQ(0600u, st.st_mode & 0777u) << f;
    }
    std::multiset<std::string> stored;
    for (const auto* records : {&old.records, &now.records})
        for (const std::string& tick : ticksOf(*records))
            stored.insert(tick);
    std::multiset<std::string> expected = {"before"};
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < perThread; ++i)
            expected.insert(std::to_string(t) + "-" + std::to_string(i));
    EXPECT_TRUE(stored == expected) << "every record in exactly one of the files";

    // The follower: every record once, whole, each thread's in its order.
    const agenttest::EventRecords seen = agenttest::recordsOf(follower.text());
    EXPECT_TRUE(seen.whole);
    std::vector<int> next(threads, 0);
    for (const std::string& tick : ticksOf(seen.records)) {
        const int t = std::atoi(tick.c_str());
        ASSERT_TRUE(t >= 0 && t < threads) << tick;
        EXPECT_EQ(std::to_string(t) + "-" + std::to_string(next[t]), tick);
        ++next[t];
    }
    EXPECT_EQ(std::vector<int>(threads, perThread), next);
}

// A follower that falls more than a whole file behind (many rotations between
// two of its reads) goes on with the oldest file kept: what it prints is
// whole, in order, without a record twice, and ends with every record of the
// two files kept.
TEST(AgentEvents, AFollowerThatFellBehindGoesOnWithTheOldestFileKept) {
    agenttest::TempDir dir;
    const std::string path = dir.file("events.xml");
    QXLAgentEventsFile file;
    ASSERT_EQ(0, file.open(path, QXLAgentEventsFile::MIN_LIMIT)) << QXL::getErrorMessage();
    ASSERT_EQ(0, file.append(*event("before")));
    // It stops at its time-out: how many records it prints depends on when it read.
    Follower follower(path, dir.file("out"), 1000000, 3000);
    ASSERT_TRUE(agenttest::waitUntilFollowing(::getpid(), path));
    const int records = 400;  // about ten files
    for (int i = 0; i < records; ++i)
        ASSERT_EQ(0, file.append(*event(std::to_string(i))));
    EXPECT_EQ(1, follower.join());

    std::vector<std::string> kept = ticksOf(agenttest::recordsOfFile(QXLAgentEventsFile::earlierPath(path)).records);
    for (const std::string& tick : ticksOf(agenttest::recordsOfFile(path).records))
        kept.push_back(tick);
    ASSERT_LT(kept.size(), static_cast<size_t>(records) / 2) << "the file was rotated several times";
    const agenttest::EventRecords seen = agenttest::recordsOf(follower.text());
    EXPECT_TRUE(seen.whole);
    const std::vector<std::string> ticks = ticksOf(seen.records);
    ASSERT_GE(ticks.size(), kept.size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), ticks.end() - static_cast<long>(kept.size())));
    for (size_t i = 1; i < ticks.size(); ++i)
        EXPECT_LT(std::atoi(ticks[i - 1].c_str()), std::atoi(ticks[i].c_str())) << i;
}

// The bound: a file found past it is rotated at the first record, and a
// record larger than it has a file to itself.
TEST(AgentEvents, TheBoundHoldsForAFileFoundPastItAndForARecordLargerThanIt) {
    agenttest::TempDir dir;
    const std::string path = dir.file("events.xml");
    const long long limit = QXLAgentEventsFile::MIN_LIMIT;
    std::string found;
    for (int i = 0; found.size() <= static_cast<size_t>(limit); ++i)
        found += event("found-" + std::to_string(i))->toString();
    ASSERT_EQ(0, QXL::str2file(path, found));
    QXLAgentEventsFile file;
    ASSERT_EQ(0, file.open(path, limit));
    ASSERT_EQ(0, file.append(*event("first")));
    std::string text;
    ASSERT_EQ(0, QXL::file2str(QXLAgentEventsFile::earlierPath(path), text));
    EXPECT_EQ(found, text);
    EXPECT_EQ(std::vector<std::string>{"first"}, ticksOf(agenttest::recordsOfFile(path).records));

    const std::string large(static_cast<size_t>(limit) * 2, 'x');
    ASSERT_EQ(0, file.append(*event(large)));
    ASSERT_EQ(0, file.append(*event("after")));
    EXPECT_EQ(std::vector<std::string>{large}, ticksOf(agenttest::recordsOfFile(QXLAgentEventsFile::earlierPath(path)).records));
    EXPECT_EQ(std::vector<std::string>{"after"}, ticksOf(agenttest::recordsOfFile(path).records));

    // A link, even to a device, is never followed: nothing is written or renamed.
    const std::string device = dir.file("null");
    ASSERT_EQ(0, ::symlink("/dev/null", device.c_str()));
    QXLAgentEventsFile null;
    EXPECT_EQ(-1, null.open(device, limit));
    EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find("is a link")) << QXL::getErrorMessage();
    struct stat st;
    EXPECT_NE(0, ::lstat(QXLAgentEventsFile::earlierPath(device).c_str(), &st));
    EXPECT_EQ(0, ::lstat(device.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A rotation that cannot be done (the earlier file's name is taken by a
// folder) is logged, and the records go on into the file: none is lost or
// split, the passing name is left behind neither time, and once the name is
// free again the file is rotated. A reloaded bound holds from the next record.
TEST(AgentEvents, ARotationThatFailsLosesNoRecordAndANewBoundHoldsFromTheNextRecord) {
    agenttest::TempDir dir;
    const std::string path = dir.file("events.xml");
    const std::string earlier = QXLAgentEventsFile::earlierPath(path);
    const long long limit = QXLAgentEventsFile::MIN_LIMIT;
    ASSERT_EQ(0, ::mkdir(earlier.c_str(), 0700));
    ASSERT_EQ(0, QXL::str2file(earlier + "/taken", "x"));
    QXL::LogCapture log;
    QXLAgentEventsFile file;
    ASSERT_EQ(0, file.open(path, limit));
    std::vector<std::string> written;
    struct stat st;
    int i = 0;
    for (; ::stat(path.c_str(), &st) == 0 && st.st_size <= limit + 1000; ++i) {
        written.push_back(std::to_string(i));
        ASSERT_EQ(0, file.append(*event(written.back())));
    }
    EXPECT_TRUE(log.contains("Can't rotate the events file '" + path + "'", QXL::LOG_WARNING));
    EXPECT_EQ(written, ticksOf(agenttest::recordsOfFile(path).records));
    EXPECT_NE(0, ::lstat((path + ".new").c_str(), &st));

    ASSERT_EQ(0, ::unlink((earlier + "/taken").c_str()));
    ASSERT_EQ(0, ::rmdir(earlier.c_str()));
    while (::stat(earlier.c_str(), &st) != 0 && i < 10000) {
        written.push_back(std::to_string(i++));
        ASSERT_EQ(0, file.append(*event(written.back())));
    }
    std::vector<std::string> stored = ticksOf(agenttest::recordsOfFile(earlier).records);
    for (const std::string& tick : ticksOf(agenttest::recordsOfFile(path).records))
        stored.push_back(tick);
    EXPECT_EQ(written, stored);
    EXPECT_NE(0, ::lstat((path + ".new").c_str(), &st));

    // A bound ten times larger: the file grows past the old one.
    file.setLimit(limit * 10);
    for (int j = 0; j < 200; ++j)
        ASSERT_EQ(0, file.append(*event("wide-" + std::to_string(j))));
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_GT(st.st_size, limit * 2);
    EXPECT_LE(st.st_size, limit * 10);
}

// A write that fails half-way (here at the file-size limit) takes back what
// went of its record: the file ends with the last whole record, and the next
// record, once there is room, follows it.
TEST(AgentEventsDeathTest, ARecordWhoseWriteFailsHalfWayIsTakenBack) {
    agenttest::TempDir dir;
    const std::string path = dir.file("events.xml");
    QXLAgentEventsFile file;
    ASSERT_EQ(0, file.open(path));
    ASSERT_EQ(0, file.append(*event("first")));
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    const off_t whole = st.st_size;
    // In a child process: the limit is the whole process's.
    const auto writeAtTheLimit = [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        ::getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t was = limit.rlim_cur;
        limit.rlim_cur = static_cast<rlim_t>(whole) + 40;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool refused = file.append(*event(std::string(200, 'x'))) != 0;
        struct stat after;
        const bool takenBack = ::stat(path.c_str(), &after) == 0 && after.st_size == whole;
        limit.rlim_cur = was;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool next = file.append(*event("second")) == 0;
        const agenttest::EventRecords records = agenttest::recordsOfFile(path);
        const std::vector<std::string> expected = {"first", "second"};
        const bool kept = records.whole && ticksOf(records.records) == expected;
        std::fprintf(stderr, "refused %d taken back %d next %d kept %d\n", refused, takenBack, next, kept);
        std::exit(refused && takenBack && next && kept ? 0 : 1);
    };
    EXPECT_EXIT(writeAtTheLimit(), ::testing::ExitedWithCode(0), "refused 1 taken back 1 next 1 kept 1");
}

namespace {

// Another local user: the owner of planted files and folders.
const uid_t OTHER_UID = 4242;

// The text of a file ("<none>" when there is none).
std::string contentOf(const std::string& path) {
    std::string text;
    return QXL::file2str(path, text) == 0 ? text : "<none>";
}

}  // namespace

// The agent writes, and a follower reads, only a file that is the agent's
// own: each object planted at the path (or the folder it lies in) is
// refused with a text that says what is wrong, the writer waits for none of
// them, and nothing is written where a link points or made where a dangling
// one does. A file of the agent's own with another mode is made 0600.
TEST(AgentEvents, TheFileAndItsFollowerTakeOnlyAFileThatIsTheAgentsOwn) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        std::function<void(const std::string& folder, const std::string& path, const std::string& secret)> plant;
        const char* writer;    // what the writer's refusal says
        const char* follower;  // and the follower's
        bool needsRoot;        // files of another user are made by root
    };
    const std::vector<Case> cases = {
        {"a link to a file only root may read",
         [](const std::string&, const std::string& path, const std::string& secret) {
             ASSERT_EQ(0, ::symlink(secret.c_str(), path.c_str()));
         },
         "is a link", "is a link", false},
        {"a dangling link",
         [](const std::string&, const std::string& path, const std::string& secret) {
             ASSERT_EQ(0, ::symlink((secret + ".made").c_str(), path.c_str()));
         },
         "is a link", "is a link", false},
        {"a FIFO nobody reads",
         [](const std::string&, const std::string& path, const std::string&) {
             ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
         },
         "is a FIFO nobody reads", "is not a regular file", false},
        {"a folder",
         [](const std::string&, const std::string& path, const std::string&) {
             ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
         },
         "is neither a regular file nor a FIFO", "is not a regular file", false},
        {"a file of another user",
         [](const std::string&, const std::string& path, const std::string&) {
             ASSERT_EQ(0, QXL::str2file(path, event("forged")->toString()));
             ASSERT_EQ(0, ::chown(path.c_str(), OTHER_UID, OTHER_UID));
         },
         "belongs to uid 4242, not to this user", "belongs to uid 4242, not to this user", true},
        {"a folder everybody may write (1777), with a file of another user",
         [](const std::string& folder, const std::string& path, const std::string&) {
             ASSERT_EQ(0, ::chmod(folder.c_str(), 01777));
             ASSERT_EQ(0, QXL::str2file(path, event("forged")->toString()));
             ASSERT_EQ(0, ::chown(path.c_str(), OTHER_UID, OTHER_UID));
         },
         "its folder can be written by others (mode 1777)", "its folder can be written by others (mode 1777)", true},
        {"a file of another user in a folder its group may write",
         [](const std::string& folder, const std::string& path, const std::string&) {
             ASSERT_EQ(0, ::chmod(folder.c_str(), 0770));
             ASSERT_EQ(0, QXL::str2file(path, event("forged")->toString()));
             ASSERT_EQ(0, ::chown(path.c_str(), OTHER_UID, OTHER_UID));
         },
         "belongs to uid 4242, not to this user", "belongs to uid 4242, not to this user", true},
        {"a folder of another user",
         [](const std::string& folder, const std::string&, const std::string&) {
             ASSERT_EQ(0, ::chown(folder.c_str(), OTHER_UID, OTHER_UID));
         },
         "its folder belongs to uid 4242", "its folder belongs to uid 4242", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root)
            continue;
        agenttest::TempDir dir;
        const std::string secret = dir.file("secret"), folder = dir.file("run"), path = folder + "/events.xml";
        ASSERT_EQ(0, QXL::str2file(secret, "only root reads this\n"));
        ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        c.plant(folder, path, secret);
        QXLAgentEventsFile file;
        EXPECT_EQ(-1, file.open(path));
        EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find(c.writer)) << QXL::getErrorMessage();
        EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find(path)) << QXL::getErrorMessage();
        EXPECT_EQ(-1, file.append(*event("lost")));
        std::FILE* out = std::fopen(dir.file("out").c_str(), "w");
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(-1, followEvents(path, 1, 50, out));
        EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find(c.follower)) << QXL::getErrorMessage();
        std::fclose(out);
        EXPECT_EQ("", contentOf(dir.file("out"))) << "no forged record reaches a follower";
        EXPECT_EQ("only root reads this\n", contentOf(secret));
        struct stat st;
        EXPECT_NE(0, ::lstat((secret + ".made").c_str(), &st)) << "nothing made where a link points";
    }

    // The agent's own file, found with mode 0644 in a folder its group may
    // write (a private group under umask 002): taken, and made 0600.
    agenttest::TempDir dir;
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0770));
    const std::string path = dir.file("events.xml");
    ASSERT_EQ(0, QXL::str2file(path, ""));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    QXLAgentEventsFile file;
    ASSERT_EQ(0, file.open(path)) << QXL::getErrorMessage();
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777u);
    EXPECT_EQ(0, file.append(*event("own")));
}

// A FIFO takes what it can at once: a post never waits for its reader. A
// record it cannot take is dropped and counted (the first drop of a run and
// the run's count logged), one it takes in part is finished before any
// other, so its reader gets whole records only, in order; a reader that
// left costs a post nothing either.
TEST(AgentEvents, AFifoTakesWhatItCanAndNeverHoldsAPost) {
    const auto previous = std::signal(SIGPIPE, SIG_IGN);  // as qxlagent does
    agenttest::TempDir dir;
    const std::string path = dir.file("events.fifo");
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_LE(0, reader);
    const auto drain = [reader](size_t atMost) {
        std::string text;
        char buffer[4096];
        ssize_t got;
        while (text.size() < atMost && (got = ::read(reader, buffer, std::min(sizeof buffer, atMost - text.size()))) > 0)
            text.append(buffer, static_cast<size_t>(got));
        return text;
    };
    QXL::LogCapture log;
    QXLAgentEventsFile file;
    ASSERT_EQ(0, file.open(path, QXLAgentEventsFile::MIN_LIMIT)) << QXL::getErrorMessage();
    // Records of about a kilobyte until the FIFO is full; nobody reads.
    std::vector<std::string> sent;
    int result = 0;
    for (int i = 0; i < 10000 && (result = file.append(*event(std::to_string(i) + std::string(1000, '.')))) == 0; ++i)
        sent.push_back(std::to_string(i) + std::string(1000, '.'));
    ASSERT_EQ(1, result) << "the full FIFO dropped a record";
    EXPECT_EQ(1, file.append(*event("dropped too" + std::string(1000, '.'))));
    EXPECT_EQ(2u, file.dropped());
    EXPECT_TRUE(log.contains("Dropping posted records: the events file '" + path + "' is a FIFO that is full",
                             QXL::LOG_WARNING));
    // A little room: a large record goes in part, the rest waits for room
    // and the next record is dropped meanwhile.
    std::string read = drain(8192);
    const std::string large(200000, 'L');
    EXPECT_EQ(0, file.append(*event(large)));
    sent.push_back(large);
    EXPECT_EQ(1, file.append(*event("while the rest waits")));
    // Room again: the rest of the large record goes first, then this one.
    for (int i = 0; i < 100 && file.append(*event("after")) != 0; ++i)
        read += drain(1 << 20);
    sent.push_back("after");
    read += drain(1 << 20);
    const agenttest::EventRecords got = agenttest::recordsOf(read);
    EXPECT_TRUE(got.whole);
    EXPECT_EQ(sent, ticksOf(got.records));
    EXPECT_TRUE(log.contains("The events file '" + path + "' takes records again; 2 were dropped", QXL::LOG_INFO));
    // Its reader left: dropped, the process unharmed.
    ::close(reader);
    EXPECT_EQ(1, file.append(*event("nobody reads")));
    EXPECT_TRUE(log.contains("is a FIFO nobody reads now", QXL::LOG_WARNING));
    std::signal(SIGPIPE, previous);
}

// A rotation takes the passing name "<file>.new" whatever a leftover left
// there (a file, a link, which is removed and never followed, a FIFO, an
// empty folder); a folder with files in it stops the rotation, and the file
// then grows to twice its bound and no further: what comes past it is
// dropped and counted.
TEST(AgentEvents, ARotationTakesThePassingNameOrRefusesAFolderThatHoldsFiles) {
    struct Case {
        const char* what;
        std::function<void(const std::string& fresh, const std::string& secret)> plant;
        bool rotates;
    };
    const std::vector<Case> cases = {
        {"a file", [](const std::string& fresh, const std::string&) { ASSERT_EQ(0, QXL::str2file(fresh, "x")); }, true},
        {"a link to a file only root may read",
         [](const std::string& fresh, const std::string& secret) { ASSERT_EQ(0, ::symlink(secret.c_str(), fresh.c_str())); },
         true},
        {"a FIFO", [](const std::string& fresh, const std::string&) { ASSERT_EQ(0, ::mkfifo(fresh.c_str(), 0600)); }, true},
        {"an empty folder", [](const std::string& fresh, const std::string&) { ASSERT_EQ(0, ::mkdir(fresh.c_str(), 0700)); },
         true},
        {"a folder with a file in it",
         [](const std::string& fresh, const std::string&) {
             ASSERT_EQ(0, ::mkdir(fresh.c_str(), 0700));
             ASSERT_EQ(0, QXL::str2file(fresh + "/kept", "kept"));
         },
         false},
    };
    const long long limit = QXLAgentEventsFile::MIN_LIMIT;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        agenttest::TempDir dir;
        const std::string path = dir.file("events.xml"), fresh = path + ".new", secret = dir.file("secret");
        ASSERT_EQ(0, QXL::str2file(secret, "only root reads this\n"));
        ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
        c.plant(fresh, secret);
        QXL::LogCapture log;
        QXLAgentEventsFile file;
        ASSERT_EQ(0, file.open(path, limit)) << QXL::getErrorMessage();
        // Enough for one rotation (a record is about 110 bytes), or for twice
        // the bound and more where none can be made.
        const int records = c.rotates ? 50 : 100;
        std::vector<std::string> written;
        for (int i = 0; i < records; ++i)
            if (file.append(*event(std::to_string(i))) == 0)
                written.push_back(std::to_string(i));
        std::vector<std::string> stored = ticksOf(agenttest::recordsOfFile(QXLAgentEventsFile::earlierPath(path)).records);
        for (const std::string& tick : ticksOf(agenttest::recordsOfFile(path).records))
            stored.push_back(tick);
        EXPECT_EQ(written, stored) << "every record taken lies whole in one of the files";
        EXPECT_EQ("only root reads this\n", contentOf(secret));
        struct stat st;
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        if (c.rotates) {
            EXPECT_EQ(50u, written.size());
            EXPECT_FALSE(agenttest::recordsOfFile(QXLAgentEventsFile::earlierPath(path)).records.empty()) << "rotated";
            EXPECT_LE(st.st_size, limit);
            EXPECT_NE(0, ::lstat(fresh.c_str(), &st)) << "the passing name is free again";
            EXPECT_EQ(0u, file.dropped());
        } else {
            EXPECT_LT(written.size(), 100u);
            EXPECT_LE(st.st_size, 2 * limit) << "never past twice the bound";
            EXPECT_EQ(100u - written.size(), file.dropped());
            EXPECT_TRUE(log.contains("Can't rotate the events file '" + path + "'", QXL::LOG_WARNING));
            EXPECT_TRUE(log.contains("can't be rotated and holds twice its bound", QXL::LOG_WARNING));
            EXPECT_EQ("kept", contentOf(fresh + "/kept"));
        }
    }
}

// A follower never goes back to a file it read: after the file at the path
// was removed (the agent writes on into it) and the next rotation put a new
// one there without keeping it, the earlier file "<file>.1" is the one the
// follower read before, and it goes on with the new file.
TEST(AgentEvents, AFollowerNeverGoesBackToAFileItRead) {
    agenttest::TempDir dir;
    const std::string path = dir.file("events.xml");
    QXLAgentEventsFile file;
    ASSERT_EQ(0, file.open(path, QXLAgentEventsFile::MIN_LIMIT)) << QXL::getErrorMessage();
    ASSERT_EQ(0, file.append(*event("before")));
    const std::string pad(800, '.');  // four records and "before" fill a file
    Follower follower(path, dir.file("out"), 9, 30000);
    ASSERT_TRUE(agenttest::waitUntilFollowing(::getpid(), path));
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(0, file.append(*event(std::to_string(i) + pad)));
    struct stat st;
    ASSERT_EQ(0, ::stat(QXLAgentEventsFile::earlierPath(path).c_str(), &st)) << "rotated once";
    bool second = false;
    for (int i = 0; i < 3000 && !second; ++i) {
        second = follower.text().find("4" + pad) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(second) << "the follower reads the second file";
    ASSERT_EQ(0, ::unlink(path.c_str()));
    for (int i = 5; i < 9; ++i)  // into the removed file, then a new one at the path
        ASSERT_EQ(0, file.append(*event(std::to_string(i) + pad)));
    ASSERT_EQ(0, ::stat(path.c_str(), &st)) << "a new file at the path";
    EXPECT_EQ(0, follower.join());
    std::vector<std::string> expected;
    for (int i = 0; i < 9; ++i)
        expected.push_back(std::to_string(i) + pad);
    const agenttest::EventRecords printed = agenttest::recordsOf(follower.text());
    EXPECT_TRUE(printed.whole);
    EXPECT_EQ(expected, ticksOf(printed.records)) << "each record once, in order: the first file is not read again";
}
