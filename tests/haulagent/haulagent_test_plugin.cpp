// The plug-in of the two-agent transfer tests: the test stage operator
// ("haul_test_stage") and "haul_test_driver", whose commands drive agent
// parties against the stage operator of a node:
//   run      (node): remember 41, recall it, read the parameters' backup id,
//            a failing stage, finish; each result as a named value;
//   parallel (node, count): count transfers at once, each on its own thread
//            (remember, recall, finish); "done" = how many read their value.
#include "haulagent_support.h"

#include <QXL/QXLLog.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLUtils.h>

#include <thread>
#include <vector>

using namespace QXL;
using namespace HaulAgentTest;

namespace {

class HaulTestDriver : public QXLOperatorDemandPrototype {
public:
    HaulTestDriver()
    {
        static const QXLOpMethodEntry rows[] = {
            {"run", method(&HaulTestDriver::run), 0, nullptr},
            {"parallel", method(&HaulTestDriver::parallel), 0, nullptr},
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

    void run(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        QXLEID node;
        if (!nodeOf(in, node)) {
            addError(out, QXLErrors, 400, "node required");
            return;
        }
        boost::intrusive_ptr<StageAgent> party(new StageAgent(node, QXLAccessProviderSP()));
        boost::shared_ptr<QXLRestoreSerializerParams> params(new QXLRestoreSerializerParams);
        params->backupId = "vm-7@3";
        party->setParams(params);

        const int remembered = party->callStageWithComplexParameterIn("remember", 41, 1260);
        int recalled = 0;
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
};

}  // namespace

QXLOpFactorySP factoryHaulTestStage = newOperatorFactory<StageOperator, 10, 20, 4, true>(STAGE_OPERATOR, "", 10);
QXLOpFactorySP factoryHaulTestDriver = newOperatorFactory<HaulTestDriver, 10, 20, 4, true>("haul_test_driver", "", 10);

extern "C" int initQXLPlugIn()
{
    return 0;
}

extern "C" int finiQXLPlugIn()
{
    return 0;
}
