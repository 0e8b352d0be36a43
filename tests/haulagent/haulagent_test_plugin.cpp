// The plug-in of the two-agent transfer tests: the test stage operator
// ("haul_test_stage", with the stages of the test party and "stall" / "trickle",
// which run until released: silently, or with a progress notice every 200 ms)
// and "haul_test_driver", whose commands drive agent parties against the stage
// operator of a node:
//   run      (node): remember 41, recall it, read the parameters' backup id,
//            a failing stage, finish; each result as a named value, and the
//            progress texts that the first and the second stage's handlers
//            received ("progress1", "progress2");
//   parallel (node, count): count transfers at once, each on its own thread
//            (remember, recall, finish); "done" = how many read their value;
//   connect  (source, destination, user, password): a migration control of
//            the kit makes both parties from these connections (the
//            serializer on the access getServerAccess answers, the
//            deserializer after checkConnectionParams); "prepare" = the
//            result and error text, "node" = the serializer's node, "token"
//            = yes/no whether each party sends a login token, then the
//            serializer's remember 41 / recall and the deserializer's "quiet";
//   forge    (node): a stage with a login token the node never gave;
//   login    (node, user, password): a login to node; "result" = code:text,
//            "token" = the token it gave;
//   open     (node, token optional): remember 41 in a new transfer left open,
//            with that login; "result" = code:text, "transfer" = its id;
//   stage    (node, transfer, name, token optional): the stage name of that
//            transfer, sent by hand with that login; "result" = code:text,
//            "value" = its 1704 answer;
//   stuck    (node, name, timeout): the stage name with that request time-out;
//   advance  (seconds): moves this node's stage operator's clock on;
//   kept:    parties this node's stage operator keeps;
//   stalled: stages "stall"/"trickle" running on this node; release: ends them.
#include "haulagent_support.h"

#include <QXL/QXLLog.h>
#include <QXL/QXLMigrateV2VControl.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLUtils.h>

#include <condition_variable>
#include <thread>
#include <vector>

using namespace QXL;
using namespace HaulAgentTest;

namespace {

const char* const KIT_KEY = "haul_test";

// The stage operator of the plug-in: the test stages, a clock the driver
// moves on, and stages that run until released.
class PluginStageOperator : public StageOperator {
public:
    PluginStageOperator()
    {
        static const QXLOpMethodEntry rows[] = {
            {"stall", method(&PluginStageOperator::stall), 0, nullptr},
            {"trickle", method(&PluginStageOperator::trickle), 0, nullptr},
            {"", nullptr, 0, nullptr},
        };
        addMethods(rows);
        setClock([] { return Clock::now() + std::chrono::seconds(s_offset.load()); });
        s_instance = this;
    }
    ~PluginStageOperator() override
    {
        PluginStageOperator* self = this;
        s_instance.compare_exchange_strong(self, nullptr);
    }

    static inline std::atomic<long> s_offset{0};
    static inline std::atomic<PluginStageOperator*> s_instance{nullptr};
    static inline std::mutex s_mutex;
    static inline std::condition_variable s_released;
    static inline int s_running = 0;
    static inline long s_generation = 0;

    static void releaseAll()
    {
        std::lock_guard<std::mutex> guard(s_mutex);
        ++s_generation;
        s_released.notify_all();
    }
    static int running()
    {
        std::lock_guard<std::mutex> guard(s_mutex);
        return s_running;
    }

private:
    // Runs until released (or 60 s), with a progress notice every tick when
    // ticking; then ends the party's command with success.
    void hold(bool ticking)
    {
        StageParty* party = dynamic_cast<StageParty*>(getCurrentParty().get());
        if (party == nullptr)
            return;
        party->beginCommand();
        std::unique_lock<std::mutex> lock(s_mutex);
        const long generation = s_generation;
        ++s_running;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (s_generation == generation && std::chrono::steady_clock::now() < end) {
            s_released.wait_for(lock, std::chrono::milliseconds(200));
            if (ticking) {
                lock.unlock();
                party->getContextLocal()->freportProgress("%s", "still working");
                lock.lock();
            }
        }
        --s_running;
        lock.unlock();
        party->endStage(0);
    }
    void stall(QXLMessageIterator*, QXLMessageIterator*) { hold(false); }
    void trickle(QXLMessageIterator*, QXLMessageIterator*) { hold(true); }
};

// Collects the progress texts of the stages it is installed for.
class ProgressTexts : public QXLRequestSyncHandlerPrototype {
public:
    void handleProgress(const QXLRequestProgressData& data) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_texts += (m_texts.empty() ? "" : "|") + data.text;
    }
    void handleError(const QXLRequestErrorData&) override {}
    std::string texts()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_texts;
    }

private:
    std::mutex m_mutex;
    std::string m_texts;
};

// The migration control of the connect command (see the file's head).
class ConnectControl : public QXLMigrateV2VControl {
public:
    ConnectControl() : QXLMigrateV2VControl(QXLAccessProviderSP()) {}
    int process() override { return 0; }
    QXLHaulSerializerSP createSerializer() override
    {
        QXLConnectionInfoSP source = getSourceConnection();
        if (!m_sourceAccess && getServerAccess(source, m_sourceNode, m_sourceAccess, getProgressHandler()) != 0)
            return QXLHaulSerializerSP();
        return QXLFunctionality<QXLHaulControlFactory>::kit()->getMigrateV2VSerializerAgent(m_sourceNode,
                                                                                            m_sourceAccess, KIT_KEY);
    }
    QXLHaulDeserializerSP createDeserializer() override
    {
        if (checkConnectionParams(getDestinationConnection(), m_destinationNode) < 0)
            return QXLHaulDeserializerSP();
        return QXLFunctionality<QXLHaulControlFactory>::kit()->getMigrateV2VDeserializerAgent(m_destinationNode,
                                                                                              getAccess(), KIT_KEY);
    }
    const QXLEID& sourceNode() const { return m_sourceNode; }
};

class HaulTestDriver : public QXLOperatorDemandPrototype {
public:
    HaulTestDriver()
    {
        static const QXLOpMethodEntry rows[] = {
            {"run", method(&HaulTestDriver::run), 0, nullptr},
            {"parallel", method(&HaulTestDriver::parallel), 0, nullptr},
            {"connect", method(&HaulTestDriver::connect), 0, nullptr},
            {"forge", method(&HaulTestDriver::forge), 0, nullptr},
            {"login", method(&HaulTestDriver::login), 0, nullptr},
            {"open", method(&HaulTestDriver::open), 0, nullptr},
            {"stage", method(&HaulTestDriver::stage), 0, nullptr},
            {"stuck", method(&HaulTestDriver::stuck), 0, nullptr},
            {"advance", method(&HaulTestDriver::advance), 0, nullptr},
            {"kept", method(&HaulTestDriver::kept), 0, nullptr},
            {"stalled", method(&HaulTestDriver::stalled), 0, nullptr},
            {"release", method(&HaulTestDriver::release), 0, nullptr},
            {"", nullptr, 0, nullptr},
        };
        addMethods(rows);
    }

private:
    static bool nodeOf(QXLMessageIterator* in, QXLEID& node)
    {
        std::string text;
        return in->getValue(text, std::string("node")) == 0 && node.fromString(text) == 0;
    }

    // An agent of the test party for the request's node; empty, with the
    // error answered, when the request names none.
    boost::intrusive_ptr<StageAgent> agentFor(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        QXLEID node;
        if (!nodeOf(in, node)) {
            addError(out, QXLErrors, 400, "node required");
            return boost::intrusive_ptr<StageAgent>();
        }
        return boost::intrusive_ptr<StageAgent>(new StageAgent(node, QXLAccessProviderSP()));
    }

    void run(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        boost::intrusive_ptr<StageAgent> party = agentFor(in, out);
        if (!party)
            return;
        boost::shared_ptr<QXLRestoreSerializerParams> params(new QXLRestoreSerializerParams);
        params->backupId = "vm-7@3";
        party->setParams(params);

        // Each stage with its own handler, as a control installs before every stage.
        boost::intrusive_ptr<ProgressTexts> first(new ProgressTexts), second(new ProgressTexts);
        party->sync(first, "");
        const int remembered = party->callStageWithComplexParameterIn("remember", 41, 1260);
        int recalled = 0;
        party->sync(second, "");
        const int recall = party->callStageWithSimpleParameterOut("recall", &recalled, 1704);
        std::string backupId;
        const int backup = party->callStageWithSimpleParameterOutBase64("backup_id", &backupId, 1962);
        clearErrorMessage();
        const int failed = party->callStage("fail");
        const std::string failText = getErrorMessage();
        const int finished = party->finish();

        out->putValue(intToStr(remembered), std::string("remember"));
        out->putValue(intToStr(recall) + ":" + intToStr(recalled), std::string("recall"));
        out->putValue(intToStr(backup) + ":" + backupId, std::string("backup_id"));
        out->putValue(intToStr(failed) + ":" + failText, std::string("fail"));
        out->putValue(intToStr(finished), std::string("finish"));
        out->putValue(first->texts(), std::string("progress1"));
        out->putValue(second->texts(), std::string("progress2"));
    }

    void parallel(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        QXLEID node;
        int count = 0;
        std::string countText;
        if (!nodeOf(in, node) || in->getValue(countText, std::string("count")) != 0 || !strToInt(countText, count) ||
            count < 1 || count > 64) {
            addError(out, QXLErrors, 400, "node and count (1 to 64) required");
            return;
        }
        std::vector<int> values(count, -1);
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([i, node, &values] {
                boost::intrusive_ptr<StageAgent> party(new StageAgent(node, QXLAccessProviderSP()));
                int value = -1;
                if (party->callStageWithComplexParameterIn("remember", 100 + i, 1260) == 0 &&
                    party->callStageWithSimpleParameterOut("recall", &value, 1704) == 0 && party->finish() == 0)
                    values[i] = value;
            });
        }
        for (std::thread& t : threads)
            t.join();
        int done = 0;
        for (int i = 0; i < count; ++i)
            done += values[i] == 100 + i ? 1 : 0;
        out->putValue(intToStr(done), std::string("done"));
    }

    static std::string text(QXLMessageIterator* in, const char* name)
    {
        std::string value;
        in->getValue(value, std::string(name));
        return value;
    }
    static std::string outcome(int result) { return intToStr(result) + ":" + getErrorMessage(); }

    static QXLConnectionInfoSP connection(const std::string& address, const std::string& user,
                                          const std::string& password)
    {
        QXLConnectionInfoSP info(new QXLConnectionInfo);
        info->address = address;
        if (!user.empty())
            info->credentials.name = user;
        info->password = password;
        return info;
    }

    void connect(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        const std::string user = text(in, "user"), password = text(in, "password");
        const std::string destination = text(in, "destination");
        ConnectControl control;
        control.setConnections(connection(text(in, "source"), user, password),
                               connection(destination.empty() ? text(in, "source") : destination, user, password));
        clearErrorMessage();
        const int prepared = control.prepareParties();
        out->putValue(outcome(prepared), std::string("prepare"));
        if (prepared != 0)
            return;
        out->putValue(control.sourceNode().toString(), std::string("node"));
        auto* serializer = dynamic_cast<StageAgent*>(control.getSerializer().get());
        auto* deserializer = dynamic_cast<StageDeserializerAgent*>(control.getDeserializer().get());
        if (serializer == nullptr || deserializer == nullptr) {
            addError(out, QXLErrors, 1, "the kit made no test agents");
            return;
        }
        out->putValue(std::string(serializer->hasLoginToken() ? "yes" : "no") + "/" +
                          (deserializer->hasLoginToken() ? "yes" : "no"),
                      std::string("token"));
        clearErrorMessage();
        out->putValue(outcome(serializer->callStageWithComplexParameterIn("remember", 41, 1260)),
                      std::string("remember"));
        int value = 0;
        const int recalled = serializer->callStageWithSimpleParameterOut("recall", &value, 1704);
        out->putValue(intToStr(recalled) + ":" + intToStr(value), std::string("recall"));
        clearErrorMessage();
        out->putValue(outcome(deserializer->callStage("quiet")), std::string("quiet"));
        serializer->finish();
    }

    void forge(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        boost::intrusive_ptr<StageAgent> party = agentFor(in, out);
        if (!party)
            return;
        party->setLoginToken(std::string(64, 'f'));
        clearErrorMessage();
        out->putValue(outcome(party->callStage("quiet")), std::string("result"));
    }

    void login(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        QXLEID node;
        if (!nodeOf(in, node)) {
            addError(out, QXLErrors, 400, "node required");
            return;
        }
        std::string token;
        clearErrorMessage();
        out->putValue(outcome(QXLHaulLogin(node, node.toString(), text(in, "user"), text(in, "password"), token)),
                      std::string("result"));
        out->putValue(token, std::string("token"));
    }

    void open(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        boost::intrusive_ptr<StageAgent> party = agentFor(in, out);
        if (!party)
            return;
        party->setLoginToken(text(in, "token"));
        clearErrorMessage();
        out->putValue(outcome(party->callStageWithComplexParameterIn("remember", 41, 1260)), std::string("result"));
        out->putValue(party->getTransferId(), std::string("transfer"));
    }

    // A stage of a given transfer, written by hand as an agent party writes it.
    void stage(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        QXLEID node;
        const std::string transfer = text(in, "transfer"), name = text(in, "name");
        if (!nodeOf(in, node) || transfer.empty() || name.empty()) {
            addError(out, QXLErrors, 400, "node, transfer and name required");
            return;
        }
        QXLRawRequestAgent request(node, QXLAccessProviderSP());
        const std::string token = text(in, "token");
        request.setLoginToken(token);
        std::unique_ptr<QXLMessageIterator> it(request.beginCommand(name, 0, STAGE_OPERATOR));
        it->putValue(transfer, std::string(QXLHaulSerializerBaseAgentPrototype::HAUL_TRANSFER));
        if (!token.empty())
            it->putValue(token, std::string(QXLHaulSerializerBaseAgentPrototype::HAUL_TOKEN));
        int value = -1;
        clearErrorMessage();
        const int result = request.endCommandWithAnswer(new QXLMsgReaderData<int, QXLReaderIDT<int, QXLReaderInt>>(
            &value, QXLReaderID(QXLReaderInt(), 1704, 0)));
        out->putValue(outcome(result), std::string("result"));
        out->putValue(intToStr(value), std::string("value"));
    }

    void stuck(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        int timeout = 0;
        if (!strToInt(text(in, "timeout"), timeout)) {
            addError(out, QXLErrors, 400, "timeout required");
            return;
        }
        boost::intrusive_ptr<StageAgent> party = agentFor(in, out);
        if (!party)
            return;
        party->timeout(timeout, true);
        clearErrorMessage();
        out->putValue(outcome(party->callStage(text(in, "name").c_str())), std::string("result"));
    }

    void advance(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        int seconds = 0;
        if (!strToInt(text(in, "seconds"), seconds)) {
            addError(out, QXLErrors, 400, "seconds required");
            return;
        }
        PluginStageOperator::s_offset += seconds;
        addOk(out);
    }

    void kept(QXLMessageIterator*, QXLMessageIterator* out)
    {
        PluginStageOperator* op = PluginStageOperator::s_instance.load();
        out->putValue(op != nullptr ? intToStr(static_cast<int>(op->keptParties())) : std::string("none"),
                      std::string("kept"));
    }

    void stalled(QXLMessageIterator*, QXLMessageIterator* out)
    {
        out->putValue(intToStr(PluginStageOperator::running()), std::string("stalled"));
    }

    void release(QXLMessageIterator*, QXLMessageIterator* out)
    {
        PluginStageOperator::releaseAll();
        addOk(out);
    }
};

typedef QXLHaulControlFactory::SerializerMultiplexer SerializerMultiplexer;
typedef QXLHaulControlFactory::DeserializerMultiplexer DeserializerMultiplexer;

}  // namespace

QXLOpFactorySP factoryHaulTestStage =
    newOperatorFactory<PluginStageOperator, 10, 20, 4, true>(STAGE_OPERATOR, "", 10);
QXLOpFactorySP factoryHaulTestDriver = newOperatorFactory<HaulTestDriver, 10, 20, 4, true>("haul_test_driver", "", 10);

extern "C" int initQXLPlugIn()
{
    QXLHaulControlFactory* kit = QXLFunctionality<QXLHaulControlFactory>::kit();
    kit->getMigrateV2VSerializerMultiplexer()->registerAgentFactory(
        SerializerMultiplexer::AgentFactorySP(new QXLFunctionalFactoryAgentImpl<QXLHaulSerializerSP, StageAgent>),
        KIT_KEY);
    kit->getMigrateV2VDeserializerMultiplexer()->registerAgentFactory(
        DeserializerMultiplexer::AgentFactorySP(
            new QXLFunctionalFactoryAgentImpl<QXLHaulDeserializerSP, StageDeserializerAgent>),
        KIT_KEY);
    return 0;
}

extern "C" int finiQXLPlugIn()
{
    QXLHaulControlFactory* kit = QXLFunctionality<QXLHaulControlFactory>::kit();
    kit->getMigrateV2VSerializerMultiplexer()->unregisterAgentFactory(KIT_KEY);
    kit->getMigrateV2VDeserializerMultiplexer()->unregisterAgentFactory(KIT_KEY);
    return 0;
}
