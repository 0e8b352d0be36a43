// Fixture of the performance collector tests: the simulated host with the
// binding started, the plug-in vocabulary of the test fixtures, a test clock
// and event loop, operators made by the plug-in's factory and started as the
// agent host starts them, their reports captured and read back.
#pragma once

#include "basiclocals_support.h"
#include "perfcol_report.h"

#include "Operators/QXPPerformanceCollectorOperator.h"
#include "Operators/QXPPerformanceCollectors.h"

#include <QXL/QXLCollectorCommon.h>
#include <QXL/QXLEventLoop.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLVocabulary.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace perfcoltest {

using BasicLocalsTest::sim;

typedef boost::intrusive_ptr<QXP::QXPPerformanceCollectorOperator> OperatorSP;

class PerfTest : public ::BasicLocalsTest::BasicLocalsTest {
protected:
    void SetUp() override
    {
        ::BasicLocalsTest::BasicLocalsTest::SetUp();
        previousClock = QXL::setClock([this] { return now.load(); });
        usePlugins(QXLFRAME_FIXTURES);
        ASSERT_EQ(0, sim().SetPerfStatsPeriod(0));  // statistics events only when a test sends them
    }
    void TearDown() override
    {
        for (const auto& started : operators)
            started.first->disconnect(started.second);
        operators.clear();
        usePlugins("");
        QXL::setClock(previousClock);
        ::BasicLocalsTest::BasicLocalsTest::TearDown();
    }

    static void usePlugins(const std::string& folder)
    {
        QXL::QXLInstanceFolders::setPlugins(folder);
        QXL::vocCacheLocal()->clear();
    }

    // The agent's configuration with the operator's refresh period.
    static MessageSP configWithRefresh(const std::string& refresh)
    {
        MessageSP config = newMessage();
        QXL::QXLMessageIterator it(config.get());
        it.addChild(std::string("data"));
        it.addChild(std::string("qxp_perf"));
        it.addChild(std::string("timeouts"));
        it.putValue(refresh, std::string("refresh"));
        return config;
    }

    // A new operator from the plug-in's factory, started as the agent host
    // starts it (configuration, reconfigure, init, initAll).
    OperatorSP start(const std::string& refresh = std::string(), bool initAll = true)
    {
        QXL::QXLOperatorSP made = QXP::factoryQXPPerformanceCollectorOperator->newOperator();
        OperatorSP p(dynamic_cast<QXP::QXPPerformanceCollectorOperator*>(made.get()));
        if (!p)
            return p;
        QXL::QXLAccesserSP accesser = QXP::factoryQXPPerformanceCollectorOperator->newAccesser(made);
        accesser->setPostSink([this](const QXL::QXLMessage& message, int) {
            std::lock_guard<std::mutex> guard(postsMutex);
            posts.push_back(MessageSP(message.copy(0), [](QXL::QXLMessage* m) { m->destroy(); }));
        });
        p->initAccesser(accesser);
        p->setEventLoop(loop);
        if (!refresh.empty()) {
            p->setConfiguration(configWithRefresh(refresh).get());
        } else {
            p->setConfiguration(nullptr);
        }
        p->reconfigure();
        p->init();
        if (initAll)
            p->initAll();
        operators.push_back(std::make_pair(made, accesser));
        return p;
    }

    // Moves the test clock on and runs what is due.
    int advance(long seconds)
    {
        now += seconds;
        return loop->runDue();
    }

    std::vector<MessageSP> takePosts()
    {
        std::lock_guard<std::mutex> guard(postsMutex);
        std::vector<MessageSP> taken;
        taken.swap(posts);
        return taken;
    }

    // Every value of the reports posted since the last call.
    ReportValues takeValues()
    {
        ReportValues all;
        for (const MessageSP& post : takePosts())
            for (const auto& value : readReport(*post))
                all[value.first] = value.second;
        return all;
    }

    QXP::QXPVirtualMachineSP vmOf(const char* uuid)
    {
        QXP::QXPVirtualMachineSP vm;
        QXL::QXLEID eid;
        EXPECT_EQ(0, eid.fromString(uuid));
        EXPECT_EQ(0, m_server->findVM(eid, vm)) << errorText();
        return vm;
    }
    boost::shared_ptr<QXP::QXPStatistics> statisticsOf(const QXP::QXPVirtualMachineSP& vm)
    {
        boost::shared_ptr<QXP::QXPStatistics> statistics;
        EXPECT_EQ(0, vm->getStatistics(&statistics)) << errorText();
        return statistics;
    }

    std::atomic<long> now{100000};
    QXL::QXLClock previousClock;
    QXL::QXLEventLoopSP loop{new QXL::QXLEventLoopPrototype};
    std::vector<std::pair<QXL::QXLOperatorSP, QXL::QXLAccesserSP>> operators;
    std::mutex postsMutex;
    std::vector<MessageSP> posts;
};

}  // namespace perfcoltest
