// The process monitor operator in a process whose SDK cannot be loaded: its
// start logs why, starts no monitor machinery, and the operator still answers
// "get" (with 1901) and refuses "start_monitor".
#include "procmon_support.h"
#include "../support/test_dirs.h"

#include "Operators/QXPProcessMonitorPeriodic.h"
#include "QXPSDK.h"

#include <QXL/QXLEventLoop.h>
#include <QXL/QXLLogCapture.h>
#include <QXL/QXLOpFactory.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace procmontest;

namespace {

TEST(ProcessMonitorWithoutSdk, StartLogsTheFailureGetAnswers1901AndNoMonitorStarts)
{
    // A search directory without any SDK library, under the program's own state folder.
    const std::filesystem::path dir = qxptest::programStateFolder() / "nosdk";
    ASSERT_EQ("", qxptest::makeFreshFolder(dir));
    QXP::SDK.setSearchDirectory(dir.string());

    QXL::LogCapture log;
    QXL::QXLOperatorSP op = QXP::factoryQXPProcessMonitorPeriodic->newOperator();
    QXL::QXLAccesserSP accesser = QXP::factoryQXPProcessMonitorPeriodic->newAccesser(op);
    QXL::QXLEventLoopSP loop(new QXL::QXLEventLoopPrototype);
    op->initAccesser(accesser);
    op->setEventLoop(loop);
    op->init();
    op->initAll();
    EXPECT_TRUE(log.contains("Can't init QXPProcessMonitorPeriodic: ", QXL::LOG_ERROR));
    EXPECT_FALSE(QXP::SDK.isLoaded());

    struct Case {
        std::string command;
        Args args;
        int code;
        std::string text;
    };
    const std::string host = QXL::QXLEID::EID_LOCAL.toString();
    const Case cases[] = {
        {"get", {{"1866", host}}, 1901, "Error getting processes info."},
        {"start_monitor", {{"1866", host}, {"period", "1"}}, 1901, "Error getting processes info."},
    };
    for (const Case& c : cases) {
        MessageSP reply = newMessage();
        EXPECT_EQ(c.code, accesser->dispatch(c.command, *request(c.args), *reply, QXL::QXLProgressSink()))
            << c.command;
        std::string text;
        reply->getHeader("text", text);
        EXPECT_EQ(c.text, text) << c.command;
    }
    EXPECT_EQ(0u, loop->handlerCount());
    op->disconnect(accesser);
}

}  // namespace
