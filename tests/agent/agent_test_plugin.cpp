// The operator plug-in the agent host's process tests load into qxlagent:
// - "agent_test" (on demand): echo, progress, sleep, wait, fail, settings, sdk;
// - "agent_ticker" (resident, every second): posts an event with its tick
//   number and the label of its configuration.
// Its entry points log, so the tests see them run in the agent's log.
#include <QXL/QXLInstance.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLOperator.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLWaiter.h>

#include <QXPSDK.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>

using namespace QXL;

namespace {

const std::map<int, const char*> TestErrors = {{0, ""}};

class AgentTestOperator : public QXLOperatorDemandPrototype {
public:
    AgentTestOperator() {
        static const QXLOpMethodEntry rows[] = {
            {"echo", method(&AgentTestOperator::echo), 0, nullptr},
            {"progress", method(&AgentTestOperator::progress), 0, nullptr},
            {"sleep", method(&AgentTestOperator::sleep), 0, nullptr},
            {"wait", method(&AgentTestOperator::wait), 0, nullptr},
            {"fail", method(&AgentTestOperator::fail), 0, nullptr},
            {"settings", method(&AgentTestOperator::settings), 0, nullptr},
            {"sdk", method(&AgentTestOperator::sdk), 0, nullptr},
            {"", nullptr, 0, nullptr},
        };
        addMethods(rows);
    }

    // The result is the argument tree.
    void echo(QXLMessageIterator* in, QXLMessageIterator* out) {
        addOk(out);
        out->copyChildrenFrom(*in);
    }

    // "steps" notices "step N", then an empty success.
    void progress(QXLMessageIterator* in, QXLMessageIterator* out) {
        std::string text;
        int steps = 3;
        if (in->getValue(text, std::string("steps")) == 0 && (!strToInt(text, steps) || steps < 1)) {
            addError(out, TestErrors, 400, "steps must be a positive number");
            return;
        }
        for (int i = 1; i <= steps && i <= 100; ++i) {
            QXLRequestProgressData data("step " + intToStr(i));
            data.percentage = i * 100 / steps;
            reportProgress(in, data);
        }
        addOk(out);
    }

    // Waits "ms" milliseconds (at most a minute).
    void sleep(QXLMessageIterator* in, QXLMessageIterator* out) {
        std::string text;
        int ms = 0;
        in->getValue(text, std::string("ms"));
        if (!strToInt(text, ms) || ms < 0 || ms > 60000) {
            addError(out, TestErrors, 400, "ms must be a number from 0 to 60000");
            return;
        }
        QXLWaiter().wait(static_cast<unsigned>(ms));
        out->putValue(intToStr(ms), std::string("slept"));
    }

    // Reports "waiting", then waits until the file "file" exists (at most a
    // minute): a request that runs for as long as the test wants.
    void wait(QXLMessageIterator* in, QXLMessageIterator* out) {
        std::string file;
        in->getValue(file, std::string("file"));
        reportProgress(in, QXLRequestProgressData("waiting"));
        struct stat st;
        bool found = false;
        for (int i = 0; i < 6000 && !(found = ::stat(file.c_str(), &st) == 0); ++i)
            QXLWaiter().wait(10);
        out->putValue(std::string(found ? "1" : "0"), std::string("found"));
    }

    // An error answer with "code" and "text".
    void fail(QXLMessageIterator* in, QXLMessageIterator* out) {
        std::string code, text;
        in->getValue(code, std::string("code"));
        in->getValue(text, std::string("text"));
        int number = 0;
        strToInt(code, number);
        addError(out, TestErrors, number, text.c_str());
    }

    // Starts the SDK from the search directory the host set, then gives the
    // count back.
    void sdk(QXLMessageIterator*, QXLMessageIterator* out) {
        const bool started = QXP::SDK.init() == 0 && QXP::SDK.isLoaded();
        out->putValue(std::string(started ? "1" : "0"), std::string("started"));
        QXP::SDK.deinit();
    }

    // What the host gave this process and this operator.
    void settings(QXLMessageIterator*, QXLMessageIterator* out) {
        const char* state = std::getenv("TVLSIM_STATE_DIR");
        out->putValue(std::string(state != nullptr ? state : ""), std::string("state"));
        out->putValue(QXP::SDK.searchDirectory(), std::string("sdk"));
        out->putValue(QXLInstanceFolders::plugins().str(), std::string("plugins"));
        out->putValue(QXLConfiguration::getLocalEID().toString(), std::string("node"));
        std::string waitJob;
        if (getConfiguration() != nullptr)
            QXLMessageIterator(getConfiguration()).readString("/data/qxp/configuration/wait_job", waitJob);
        out->putValue(waitJob, std::string("wait_job"));
    }
};

class AgentTickerOperator : public QXLOperatorPeriodicPrototype {
public:
    AgentTickerOperator() : QXLOperatorPeriodicPrototype(1, 0) {}

    int reconfigure() override {
        if (getConfiguration() != nullptr)
            QXLMessageIterator(getConfiguration()).readString("/data/agent_ticker/configuration/label", m_label);
        return 0;
    }

    void timeoutEvent(long, unsigned int) override {
        QXLMessage* event = QXLMessage::getFactory()->createNew();
        event->init(0);
        event->setFlags(QXLMessage::FLAG_EVENT);
        QXLMessageIterator it(event);
        it.putValue(intToStr(++m_ticks), std::string("tick"));
        it.putValue(m_label, std::string("label"));
        post(event, 0);
    }

private:
    std::atomic<int> m_ticks{0};
    std::string m_label;
};

}  // namespace

QXLOpFactorySP factoryAgentTest = newOperatorFactory<AgentTestOperator, 10, 20, 4, true>("agent_test", "", 10);
QXLOpFactorySP factoryAgentTicker = newOperatorFactory<AgentTickerOperator, 1, 1, 1, true>("agent_ticker", "", 1);

extern "C" int initQXLPlugIn() {
    QXL_LOG("agent_test_plugin").put(LOG_INFO, "The agent test plug-in starts");
    return 0;
}

extern "C" int finiQXLPlugIn() {
    QXL_LOG("agent_test_plugin").put(LOG_INFO, "The agent test plug-in ends");
    return 0;
}
