#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLLogCapture.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace QXL;

TEST(ErrorMessage, EachThreadKeepsItsOwnText) {
    setErrorMessage("main %d", 1);
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i, &seen] {
            EXPECT_STREQ("", getErrorMessage());  // a new thread starts without text
            for (int k = 0; k < 1000; ++k) setErrorMessage("thread %d step %d", i, k);
            seen[i] = getErrorMessage();
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ("thread " + std::to_string(i) + " step 999", seen[i]);
    EXPECT_STREQ("main 1", getErrorMessage());
}

// An object destroyed after the thread's error text (a session releasing its
// handles at exit) may still fail and set a text: it is dropped, not written
// into freed memory.
namespace {
std::string g_lateText = "unset";
struct LateFailure {
    ~LateFailure() {
        setErrorMessage("late failure %d", 1);
        g_lateText = getErrorMessage();
        clearErrorMessage();
    }
};
}  // namespace

TEST(ErrorMessage, TextsSetAfterTheThreadsTextIsGoneAreDropped) {
    std::thread([] {
        static thread_local LateFailure late;  // built first, so destroyed last
        (void)&late;
        setErrorMessage("early");
        EXPECT_STREQ("early", getErrorMessage());
    }).join();
    EXPECT_EQ("", g_lateText);
}

TEST(ErrorMessage, LongTextsAndPercentSignsSurvive) {
    // Up to the bound of an error text a text is kept whole; past it, its
    // start and "...".
    std::string big(kMaxMessageText, 'x');
    setErrorMessage("%s", big.c_str());
    EXPECT_EQ(big, getErrorMessage());
    setErrorMessage("%s", std::string(10000, 'x').c_str());
    EXPECT_EQ(std::string(kMaxMessageText - 3, 'x') + "...", getErrorMessage());
    setErrorMessage("%s", "100% sure %s");
    EXPECT_STREQ("100% sure %s", getErrorMessage());
    clearErrorMessage();
    EXPECT_STREQ("", getErrorMessage());
}

TEST(Log, CaptureKeepsLevelComponentAndTextAndHonoursThreshold) {
    LogCapture capture;
    int previous = debugLevel();
    setDebugLevel(LOG_INFO);
    QXL_LOG("QXPCommon").put(LOG_ERROR, "failure %d", 7);
    QXL_LOG("QXPCommon").put(LOG_DEBUG, "dropped");
    QXL_LOG("Other").put(LOG_INFO, "%s", "text with %d inside");
    setDebugLevel(previous);

    auto records = capture.records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(LOG_ERROR, records[0].level);
    EXPECT_EQ("QXPCommon", records[0].component);
    EXPECT_EQ("failure 7", records[0].text);
    EXPECT_EQ("text with %d inside", records[1].text);
    EXPECT_TRUE(capture.contains("failure", LOG_ERROR));
    EXPECT_FALSE(capture.contains("failure", LOG_WARNING));
    EXPECT_FALSE(capture.contains("dropped"));
}

TEST(Log, CaptureIsSafeFromManyThreads) {
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] {
            for (int k = 0; k < 200; ++k) QXL_LOG("T").put(LOG_ERROR, "line %d", k);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(1600u, capture.records().size());
}

TEST(DebugDeathTest, FailedCheckLogsAndEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(QXL_CHECK("QXPCommon", 1 + 1 == 3), "Assertion failed at .*log_error_test.cpp");
    EXPECT_TRUE(Debug::check(true));
    EXPECT_FALSE(Debug::check(false));
}

// Objects destroyed at process exit still log: the sink must outlive every
// static object, including those whose destructors were registered after it.
TEST(LogDeathTest, LinesWrittenDuringExitAfterTheSinkWasFirstUsed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] { QXL_LOG("Late").put(LOG_ERROR, "written at exit"); });
            QXL_LOG("Early").put(LOG_ERROR, "first line");  // builds the sink after the handler
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "written at exit");
}
