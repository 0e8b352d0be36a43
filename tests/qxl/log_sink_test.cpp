#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>

#include <unistd.h>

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

TEST_F(TextLog, LinesFromManyThreadsStayWhole) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] {
            for (int k = 0; k < 100; ++k) QXL_LOG("T").put(LOG_ERROR, "thread %d line %d end", i, k);
        });
    for (auto& t : threads) t.join();
    auto written = lines();
    ASSERT_EQ(800u, written.size());
    std::regex form(R"(.* error +T operator\(\): thread \d line \d+ end)");
    for (const std::string& line : written) ASSERT_TRUE(std::regex_match(line, form)) << line;
}
