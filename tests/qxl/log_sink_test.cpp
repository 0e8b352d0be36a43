#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "../support/test_dirs.h"

using namespace QXL;

namespace {

// Sends the log to a fresh file for the life of the fixture.
class TextLog : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_folder = qxptest::makeUniqueFolder(qxptest::programStateFolder(), "log-", &error);
        ASSERT_NE("", m_folder) << error;
        m_path = m_folder + "/agent.log";
        m_previous = setLogSink(makeTextLogSink(m_path));
    }
    void TearDown() override {
        setLogSink(m_previous);
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    std::vector<std::string> lines() const {
        std::string content;
        EXPECT_EQ(0, file2str(m_path, content));
        std::vector<std::string> result;
        std::istringstream in(content);
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    std::string m_folder;
    std::string m_path;
    std::shared_ptr<LogSink> m_previous;
};

// A line "<time> error   T operator(): thread <d> <words...> end" cut into
// the thread's digit and what stands between it and " end" (no regex: the
// long lines' runs would recurse once per character).
bool splitThreadLine(const std::string& line, int* thread, std::string* middle) {
    static const std::string head = " error   T operator(): thread ";
    const size_t at = line.find(head);
    if (at != 23 || line.size() < at + head.size() + 6 || line.compare(line.size() - 4, 4, " end") != 0)
        return false;
    const char digit = line[at + head.size()];
    if (digit < '0' || digit > '7' || line[at + head.size() + 1] != ' ')
        return false;
    *thread = digit - '0';
    *middle = line.substr(at + head.size() + 2, line.size() - 4 - (at + head.size() + 2));
    return true;
}

}  // namespace

TEST_F(TextLog, OneLinePerCallWithTimeLevelComponentFunctionAndText) {
    QXL_LOG("QXPCommon").put(LOG_ERROR, "Talvane SDK failure: %s : %s", "title", "reason");
    QXL_LOG("QXPCommon").put(LOG_WARNING, "%s", "first\nforged 2026-01-01 00:00:00.000 error\r\n");
    auto written = lines();
    ASSERT_EQ(2u, written.size());
    std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} error +QXPCommon TestBody: )"
                    R"(Talvane SDK failure: title : reason)");
    EXPECT_TRUE(std::regex_match(written[0], form)) << written[0];
    EXPECT_NE(std::string::npos, written[1].find("warning QXPCommon TestBody: first\\nforged")) << written[1];
    EXPECT_NE(std::string::npos, written[1].find("error\\r\\n")) << written[1];
}

TEST_F(TextLog, ControlCharactersFromATextNeverReachTheLogRaw) {
    QXL_LOG("QXPCommon").put(LOG_ERROR, "VM '%s' failed: %s", "\x1b]0;owned\x07name", "\x1b[2J\xc2\x9b" "1m\x7f\tend");
    auto written = lines();
    ASSERT_EQ(1u, written.size());
    EXPECT_NE(std::string::npos,
              written[0].find("VM '\\x1b]0;owned\\x07name' failed: \\x1b[2J\\u009b1m\\x7f\\tend"))
        << written[0];
    for (unsigned char c : written[0])
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "a raw byte " << int(c) << " in " << written[0];
}

// A line's text is at most kMaxMessageText bytes; this filler makes the
// longest whole text, whose line is longer than a pipe's atomic write.
const size_t kFiller = kMaxMessageText - 32;

// Short lines and lines longer than a pipe's atomic write (written apart
// from the short ones), all at once from eight threads: each stays whole.
TEST_F(TextLog, LinesFromManyThreadsStayWhole) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] {
            const std::string filler(kFiller, static_cast<char>('a' + i));
            for (int k = 0; k < 100; ++k) {
                if (k % 10 == 3) {
                    QXL_LOG("T").put(LOG_ERROR, "thread %d line %d %s end", i, k, filler.c_str());
                } else {
                    QXL_LOG("T").put(LOG_ERROR, "thread %d line %d end", i, k);
                }
            }
        });
    for (auto& t : threads) t.join();
    auto written = lines();
    ASSERT_EQ(800u, written.size());
    std::vector<int> seen(8, 0);
    for (const std::string& line : written) {
        int thread = 0;
        std::string middle;
        ASSERT_TRUE(splitThreadLine(line, &thread, &middle)) << line.substr(0, 200);
        const int k = std::atoi(middle.c_str() + 5);
        const std::string number = "line " + std::to_string(k);
        if (k % 10 == 3) {
            EXPECT_GT(line.size(), static_cast<size_t>(PIPE_BUF));
            EXPECT_EQ(number + " " + std::string(kFiller, static_cast<char>('a' + thread)), middle)
                << line.substr(0, 200);
        } else {
            EXPECT_EQ(number, middle);
        }
        ++seen[thread];
    }
    for (int count : seen)
        EXPECT_EQ(100, count);
}

// The log on the standard error, a pipe read slowly: lines longer than the
// pipe takes in one write, from eight threads at once, still arrive whole.
TEST(TextLogOnStandardError, LongLinesFromManyThreadsStayWholeInAPipe) {
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    const int savedStderr = ::dup(STDERR_FILENO);
    ASSERT_LE(0, savedStderr);
    ASSERT_EQ(STDERR_FILENO, ::dup2(pipeFds[1], STDERR_FILENO));
    ::close(pipeFds[1]);
    std::string received;
    std::thread reader([&] {
        char buffer[512];
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::shared_ptr<LogSink> previous = setLogSink(makeTextLogSink(std::string()));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] {
            const std::string filler(kFiller, static_cast<char>('a' + i));
            for (int k = 0; k < 5; ++k) QXL_LOG("T").put(LOG_ERROR, "thread %d %s end", i, filler.c_str());
        });
    for (auto& t : threads) t.join();
    setLogSink(previous);
    ::dup2(savedStderr, STDERR_FILENO);  // the reader meets the end
    ::close(savedStderr);
    reader.join();
    ::close(pipeFds[0]);
    std::istringstream in(received);
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        int thread = 0;
        std::string middle;
        ASSERT_TRUE(splitThreadLine(line, &thread, &middle)) << line.substr(0, 200);
        ASSERT_GT(line.size(), static_cast<size_t>(PIPE_BUF));
        ASSERT_EQ(std::string(kFiller, static_cast<char>('a' + thread)), middle) << line.substr(0, 200);
    }
    EXPECT_EQ(40, count);
}

// Each level's name padded to seven, and a text longer than a short line's
// buffer, whole: everything after the time is compared byte for byte.
TEST_F(TextLog, LevelNamesArePaddedAndLongTextsStayWhole) {
    setDebugLevel(LOG_DEBUG);
    const std::string longText = std::string(300, 'a') + "|" + std::string(700, 'b');
    QXL_LOG("C").put(LOG_ERROR, "e%d", 1);
    QXL_LOG("C").put(LOG_WARNING, "w%s", "2");
    QXL_LOG("C").put(LOG_INFO, "i");
    QXL_LOG("C").put(LOG_DEBUG, "%s-%d", longText.c_str(), 42);
    QXL_LOG("C").put(LOG_INFO, "%s", std::string(255, 'x').c_str());
    QXL_LOG("C").put(LOG_INFO, "%s", std::string(256, 'y').c_str());
    setDebugLevel(LOG_INFO);
    const std::vector<std::string> expected = {
        "error   C TestBody: e1",
        "warning C TestBody: w2",
        "info    C TestBody: i",
        "debug   C TestBody: " + longText + "-42",
        "info    C TestBody: " + std::string(255, 'x'),
        "info    C TestBody: " + std::string(256, 'y'),
    };
    const auto written = lines();
    ASSERT_EQ(expected.size(), written.size());
    const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_GT(written[i].size(), 24u) << written[i];
        EXPECT_TRUE(std::regex_match(written[i].substr(0, 24), stamp)) << written[i];
        EXPECT_EQ(expected[i], written[i].substr(24));
    }
}

namespace {

// Logs from its destructor, as the plug-ins' process-wide objects do at exit.
struct LogsAtExit {
    ~LogsAtExit() { QXL_LOG("C").put(LOG_ERROR, "%s", "from a destructor at exit"); }
};

}  // namespace

// The objects of the exiting thread are gone before the static ones: a line
// logged from a static destructor is still written whole (under ASan a buffer
// kept per thread showed up here as a use after free).
TEST_F(TextLog, StaticDestructorsStillLogAtExit) {
    EXPECT_EXIT(
        {
            QXL_LOG("C").put(LOG_ERROR, "%s", "before exit");
            static LogsAtExit logsAtExit;
            (void)logsAtExit;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const auto written = lines();
    ASSERT_EQ(2u, written.size());
    EXPECT_NE(std::string::npos, written[0].find("error   C TestBody: before exit")) << written[0];
    EXPECT_NE(std::string::npos, written[1].find("error   C ~LogsAtExit: from a destructor at exit")) << written[1];
}

// The log file is the process's own: a link (to a file only root may read,
// or dangling), a file of another user or a folder others can write is
// refused with a text that says why, and nothing is written or made through
// it; a file of its own is made 0600, and a FIFO of its own with a reader
// takes the lines.
TEST(TextLogFile, OnlyAFileOfItsOwnIsTaken) {
    std::string error;
    const std::string folder = qxptest::makeUniqueFolder(qxptest::programStateFolder(), "log-own-", &error);
    ASSERT_NE("", folder) << error;
    const std::string secret = folder + "/secret", run = folder + "/run", path = run + "/agent.log";
    ASSERT_EQ(0, str2file(secret, "only root reads this\n"));
    ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* says;  // "": taken
        bool needsRoot;
    };
    const std::vector<Case> cases = {
        {"a link to a file only root may read", [&] { ASSERT_EQ(0, ::symlink(secret.c_str(), path.c_str())); },
         "is a link", false},
        {"a dangling link", [&] { ASSERT_EQ(0, ::symlink((secret + ".made").c_str(), path.c_str())); }, "is a link",
         false},
        {"a file of another user",
         [&] {
             ASSERT_EQ(0, str2file(path, ""));
             ASSERT_EQ(0, ::chown(path.c_str(), 4242, 4242));
         },
         "belongs to uid 4242", true},
        {"a folder everybody may write", [&] { ASSERT_EQ(0, ::chmod(run.c_str(), 01777)); },
         "its folder can be written by others (mode 1777)", false},
        {"its own file of mode 0644",
         [&] {
             ASSERT_EQ(0, str2file(path, "before\n"));
             ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
         },
         "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;
        std::error_code ignored;
        std::filesystem::remove_all(run, ignored);
        ASSERT_EQ(0, ::mkdir(run.c_str(), 0755));
        c.plant();
        std::shared_ptr<LogSink> sink = openTextLogSink(path);
        std::string text;
        if (*c.says != '\0') {
            EXPECT_FALSE(sink);
            EXPECT_NE(std::string::npos, std::string(getErrorMessage()).find(c.says)) << getErrorMessage();
            EXPECT_NE(std::string::npos, std::string(getErrorMessage()).find(path)) << getErrorMessage();
        } else {
            ASSERT_TRUE(sink) << getErrorMessage();
            std::shared_ptr<LogSink> previous = setLogSink(sink);
            QXL_LOG("T").put(LOG_ERROR, "taken");
            setLogSink(previous);
            struct stat st;
            ASSERT_EQ(0, ::stat(path.c_str(), &st));
            EXPECT_EQ(0600u, st.st_mode & 07777u);
            ASSERT_EQ(0, file2str(path, text));
            EXPECT_NE(std::string::npos, text.find("before\n")) << text;
            EXPECT_NE(std::string::npos, text.find("taken")) << text;
        }
        EXPECT_EQ(0, file2str(secret, text));
        EXPECT_EQ("only root reads this\n", text);
        struct stat st;
        EXPECT_NE(0, ::lstat((secret + ".made").c_str(), &st)) << "nothing made where a link points";
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
