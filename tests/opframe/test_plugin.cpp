// A small operator plug-in for the frame's tests: a request/answer operator with
// a text namespace, one with a numeric namespace, one that cannot be built, a
// periodic operator that counts its ticks and posts each, and a periodic
// operator with period 0.
#include <QXL/QXLError.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLOpSync.h>
#include <QXL/QXLRequestModificator.h>

#include <atomic>
#include <stdexcept>
#include <string>

using namespace QXL;

namespace {

const std::map<int, int> testCodes = {{-2, 1314}, {-3, 1315}};
const std::map<int, const char*> TestErrors = {{1314, "Can't get partition info: %s"},
                                               {1315, "Can't get memory info: %s"},
                                               {0, ""}};

std::atomic<int> plugInStarts{0};
std::atomic<int> plugInEnds{0};

// A local functional whose one operation reports progress and ends with code.
class TestLocal : public QXLRequestModificatorLocal<TestLocal> {
public:
    explicit TestLocal(QXLAccessProviderSP access) : QXLRequestModificatorLocal<TestLocal>(access) {}
    TestLocal* getThis() override { return this; }

    int work(int code)
    {
        beginCommand();
        getContextLocal()->freportProgress("half way");
        return endCommand(QXLRequestErrorData(code, code != 0 ? "stuck" : ""));
    }
};

class TestDemandOperator : public QXLOperatorDemandPrototype {
public:
    TestDemandOperator()
    {
        static const QXLOpMethodEntry rows[] = {
            {"echo", method(&TestDemandOperator::echo), 0, nullptr},
            {"flag", method(&TestDemandOperator::flag), 100, nullptr},
            {"fail", method(&TestDemandOperator::fail), 0, nullptr},
            {"ok", method(&TestDemandOperator::ok), 0, "urn:test:ok"},
            {"silent", method(&TestDemandOperator::silent), 0, nullptr},
            {"timed", method(&TestDemandOperator::timed), 0, nullptr},
            {"untimed", method(&TestDemandOperator::untimed), 0, nullptr},
            {"sync", method(&TestDemandOperator::sync), 0, nullptr},
            {"throw", method(&TestDemandOperator::fails), 0, nullptr},
            {"echo", method(&TestDemandOperator::ok), 0, nullptr},  // a second entry: the first stays
            {"nohandler", nullptr, 0, nullptr},
            {"", nullptr, 0, nullptr},
        };
        static const QXLOpTimeOutEntry timeouts[] = {{"create", 3600}, {"", 0}};
        addMethods(rows);
        addTimeouts(timeouts);
    }

    // Element 1 (required) comes back at 2.
    void echo(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        std::string text;
        if (in->getValue(text, 1) != 0) {
            addError(out, QXLErrors, 400, "text is absent");
            return;
        }
        out->putValue(text, 2);
    }

    // The flag is the presence of element 3, whatever it holds.
    void flag(QXLMessageIterator* in, QXLMessageIterator* out) { out->putValue(in->checkChild(3) == 0, 4); }

    // A local failure with the result code of element 5.
    void fail(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        int result = 0;
        in->getValue(result, 5);
        std::string text;
        in->getValue(text, 6);
        setErrorMessage("%s", text.c_str());
        std::map<int, int>::const_iterator it = testCodes.find(result);
        addError(out, TestErrors, it == testCodes.end() ? 0 : it->second, getErrorMessage());
    }

    void ok(QXLMessageIterator*, QXLMessageIterator* out) { addOk(out); }
    void silent(QXLMessageIterator*, QXLMessageIterator*) {}

    void timed(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        if (reportTimeoutS(in, "create") != 0)
            return;
        reportStart(in, "of \"web1\"", "");
        addOk(out);
        reportFinish(in);
    }

    void untimed(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        if (reportTimeoutS(in, "clone") != 0)
            return;
        addOk(out);
    }

    // A local functional's progress and failure reach the requester and the
    // reply through the synchronous handler.
    void sync(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        boost::intrusive_ptr<QXLOpSyncAccessPrototype> access = QXLOpSyncAccessPrototype::createInstance("", this);
        access->muteProgress(false);
        TestLocal local(access);
        QXLRequestHandlerSP handler(new QXLOpRequestSyncHandlerPrototype(
            in, out, boost::intrusive_ptr<QXLOperatorFunctionalPrototype>(this), TestErrors, &testCodes));
        int code = 0;
        in->getValue(code, 5);
        if (local.sync(handler, "")->work(code) == 0)
            addOk(out);
    }

    void fails(QXLMessageIterator*, QXLMessageIterator*) { throw std::runtime_error("out of luck"); }
};

class TestNumericOperator : public QXLOperatorDemandPrototype {
public:
    TestNumericOperator()
    {
        static const QXLOpMethodEntry rows[] = {
            {"ping", method(&TestNumericOperator::ping), 0, nullptr},
            {"", nullptr, 0, nullptr},
        };
        addMethods(rows);
    }
    void ping(QXLMessageIterator*, QXLMessageIterator* out) { addOk(out); }
};

// Ticks every 5 seconds; each tick posts a message holding the tick's number.
class TestPeriodicOperator : public QXLOperatorPeriodicPrototype {
public:
    TestPeriodicOperator() : QXLOperatorPeriodicPrototype(5, 0)
    {
        static const QXLOpMethodEntry rows[] = {
            {"count", method(&TestPeriodicOperator::count), 0, nullptr},
            {"", nullptr, 0, nullptr},
        };
        addMethods(rows);
    }

    void timeoutEvent(long, unsigned int) override
    {
        int tick = ++m_ticks;
        QXLMessage* report = QXLMessage::getFactory()->createNew();
        report->init(QXLMessage::FLAG_EVENT);
        QXLMessageIterator it(report);
        it.putValue(tick, 1);
        post(report, -1);
    }

    void count(QXLMessageIterator*, QXLMessageIterator* out) { out->putValue(m_ticks.load(), 1); }

private:
    std::atomic<int> m_ticks{0};
};

class TestIdleOperator : public QXLOperatorPeriodicPrototype {
public:
    TestIdleOperator() : QXLOperatorPeriodicPrototype(0, 0) {}
    void timeoutEvent(long, unsigned int) override {}
};

// Its construction fails: the host does not start it.
class TestBrokenOperator : public QXLOperatorDemandPrototype {
public:
    TestBrokenOperator() { throw std::runtime_error("no disk"); }
};

}  // namespace

QXLOpFactorySP factoryTestBroken = newOperatorFactory<TestBrokenOperator, 10, 20, 4, true>("test_broken", "", 10);
QXLOpFactorySP factoryTestDemand = newOperatorFactory<TestDemandOperator, 10, 20, 4, true>(
    "test_demand", "http://example.test/webservices/qxp/4.0.0/test_demand", 10);
QXLOpFactorySP factoryTestNumeric = newOperatorFactory<TestNumericOperator, 10, 20, 4, true>("test_numeric", 264, 10);
QXLOpFactorySP factoryTestPeriodic = newOperatorFactory<TestPeriodicOperator, 1, 1, 1, true>("test_periodic", "", 1);
QXLOpFactorySP factoryTestIdle = newOperatorFactory<TestIdleOperator, 1, 1, 1, true>("test_idle", "", 1);
// A second factory under a taken name is refused; the first serves.
QXLOpFactorySP factoryTestDuplicate = newOperatorFactory<TestNumericOperator, 10, 20, 4, true>("test_demand", 1, 10);

extern "C" int initQXLPlugIn()
{
    ++plugInStarts;
    return 0;
}

extern "C" int finiQXLPlugIn()
{
    ++plugInEnds;
    return 0;
}

extern "C" int testPlugInStarts() { return plugInStarts.load(); }
extern "C" int testPlugInEnds() { return plugInEnds.load(); }
