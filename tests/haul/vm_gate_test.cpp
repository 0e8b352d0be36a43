// The VM gate the operator frame takes from each command's declaration: two
// readers share a VM, a replacer runs alone and the later request waits at
// most its bound, then is refused with what runs; a transfer's stages keep
// their hold from the first to the release of the transfer's party, and the
// hold lapses when neither a stage nor a keep-alive came for its lease.
#include <QXL/QXLError.h>
#include <QXL/QXLHaulAgent.h>
#include <QXL/QXLHaulOperator.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLOpSync.h>
#include <QXL/QXLTransferTypes.h>
#include <QXL/QXLVmGate.h>
#include <QXL/QXLWriterTemplates.h>

#include <gtest/gtest.h>

#include "haul_support.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

using namespace QXL;

// A namespace of its own: the unity build joins this file with the other
// stage operator tests.
namespace vmgatetest {
namespace {

using HaulTest::MessageSP;
using HaulTest::newMessage;

const char* const VM_0 = "{6f1c2a4e-0000-4b2c-9d3e-000000000000}";  // sorts first
const char* const VM_A = "{6f1c2a4e-1111-4b2c-9d3e-00000000000a}";
const char* const VM_B = "{6f1c2a4e-2222-4b2c-9d3e-00000000000b}";

// A handler that blocks until opened; counts who entered.
class Latch {
public:
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_entered;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    bool waitEntered(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_entered >= count; });
    }
    int entered()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entered;
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_entered = 0;
    bool m_open = false;
};

struct Reply {
    std::string code, text;
};

Reply replyOf(const MessageSP& message)
{
    Reply r;
    message->getHeader(QXL_REPLY_CODE, r.code);
    message->getHeader(QXL_REPLY_TEXT, r.text);
    return r;
}

// An operator whose commands declare each use of the VM in 1866.
class GateOperator : public QXLOperatorDemandPrototype {
public:
    explicit GateOperator(int waitSeconds)
    {
        setID("gate_test");
        static const QXLOpMethodEntry rows[] = {
            {"read", method(&GateOperator::work), 0, nullptr, {{1866}, {}, {QXLOpVm::reads, 1866}}},
            {"replace", method(&GateOperator::work), 0, nullptr, {{1866}, {}, {QXLOpVm::replaces, 1866}}},
            {"look", method(&GateOperator::work), 0, nullptr, {{1866}, {}, {QXLOpVm::none}}},
            {"nested", method(&GateOperator::nested), 0, nullptr, {{}, {}, {QXLOpVm::reads, 1866}}},
            {"", nullptr, 0, nullptr},
        };
        addMethods(rows);
        const QXLOpTimeOutEntry timeouts[] = {{"vm_gate", waitSeconds}, {"", 0}};
        addTimeouts(timeouts);
    }
    Latch* latch = nullptr;
    std::atomic<int> ran{0};

    void work(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        ++ran;
        if (latch != nullptr && in->checkChild(std::string("block")) == 0)
            latch->pass();
        addOk(out);
    }
    // Serves a replacer of the same VM on this thread, as a stage sent to
    // this node runs on the thread that sends it.
    void nested(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        MessageSP inner = newMessage();
        QXLMessageIterator innerOut(inner.get());
        handleIncoming("replace", in, &innerOut);
        const Reply r = replyOf(inner);
        if (r.code != "0")
            return addError(out, QXLErrors, 1, ("the nested request failed: " + r.text).c_str());
        addOk(out);
    }
};

MessageSP request(const std::vector<const char*>& vms, bool block = false, int timeout = 0)
{
    MessageSP message = newMessage();
    QXLMessageIterator in(message.get());
    std::vector<QXLGUID> ids;
    for (const char* vm : vms) {
        ids.emplace_back();
        EXPECT_EQ(0, ids.back().fromString(vm));
    }
    EXPECT_EQ(0, in.putObject(ids, QXLWriterList(QXLGUIDWriter(), 1866), 0));
    if (block)
        in.putValue(std::string("1"), std::string("block"));
    if (timeout > 0)
        message->setHeader("timeout", std::to_string(timeout));
    return message;
}

Reply send(QXLOperatorFunctionalPrototype& op, const std::string& command, const MessageSP& message)
{
    MessageSP reply = newMessage();
    QXLMessageIterator in(message.get());
    QXLMessageIterator out(reply.get());
    op.handleIncoming(command, &in, &out);
    return replyOf(reply);
}

TEST(VmGate, ReadersShareAReplacerRunsAloneAndTheLaterRequestIsRefusedWithWhatRuns)
{
    boost::intrusive_ptr<GateOperator> op(new GateOperator(0));  // no wait: refused at once
    Latch latch;
    op->latch = &latch;

    // Two readers of A at once; a replacer of A is refused while they run,
    // one of B is not; a command that touches no VM passes.
    auto first = std::async(std::launch::async, [&] { return send(*op, "read", request({VM_A}, true)); });
    auto second = std::async(std::launch::async, [&] { return send(*op, "read", request({VM_A}, true)); });
    ASSERT_TRUE(latch.waitEntered(2)) << "two readers of one VM run at once";
    const Reply refused = send(*op, "replace", request({VM_A}));
    EXPECT_EQ("1", refused.code);
    EXPECT_EQ("the VM is busy: gate_test read", refused.text);
    EXPECT_EQ("0", send(*op, "replace", request({VM_B})).code) << "another VM is free";
    EXPECT_EQ("0", send(*op, "look", request({VM_A})).code) << "a command that touches no VM takes no gate";
    // A request naming two VMs takes them in order and is refused as a
    // whole; it holds nothing after.
    EXPECT_EQ("1", send(*op, "replace", request({VM_A, VM_0})).code);
    EXPECT_EQ("0", send(*op, "replace", request({VM_0})).code) << "the refused request let the first VM go";
    latch.open();
    EXPECT_EQ("0", first.get().code);
    EXPECT_EQ("0", second.get().code);
    EXPECT_EQ("0", send(*op, "replace", request({VM_A})).code) << "the readers' holds went with them";

    // A replacer excludes a reader too.
    Latch held;
    op->latch = &held;
    auto replacer = std::async(std::launch::async, [&] { return send(*op, "replace", request({VM_A}, true)); });
    ASSERT_TRUE(held.waitEntered(1));
    EXPECT_EQ("the VM is busy: gate_test replace", send(*op, "read", request({VM_A})).text);
    held.open();
    EXPECT_EQ("0", replacer.get().code);
}

TEST(VmGate, TheLaterRequestWaitsForTheGateAtMostItsBound)
{
    boost::intrusive_ptr<GateOperator> op(new GateOperator(30));
    Latch latch;
    op->latch = &latch;
    auto holder = std::async(std::launch::async, [&] { return send(*op, "replace", request({VM_A}, true)); });
    ASSERT_TRUE(latch.waitEntered(1));

    // A request whose own time limit is 1 s waits that long, not 30 s.
    const auto start = std::chrono::steady_clock::now();
    const Reply limited = send(*op, "read", request({VM_A}, false, 1));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ("the VM is busy: gate_test replace", limited.text);
    EXPECT_GE(waited, std::chrono::milliseconds(900)) << "it waited for the gate";
    EXPECT_LT(waited, std::chrono::seconds(20)) << "no longer than its own limit";

    // One without a limit of its own waits and runs once the holder ends.
    const int ranBefore = op->ran;
    auto waiter = std::async(std::launch::async, [&] { return send(*op, "read", request({VM_A})); });
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(200)));
    EXPECT_EQ(ranBefore, op->ran.load()) << "the reader's handler waits while the replacer runs";
    latch.open();
    EXPECT_EQ("0", holder.get().code);
    EXPECT_EQ("0", waiter.get().code);
    EXPECT_EQ(ranBefore + 1, op->ran.load());
}

// A reader that comes while a replacer waits for the VM waits behind it, so
// readers that keep overlapping never hold the replacer out; the waiting
// replacer is named in the reader's refusal, and once the earlier reader
// ends the replacer runs and then the reader behind it.
TEST(VmGate, AReaderThatComesWhileAReplacerWaitsWaitsBehindIt)
{
    boost::intrusive_ptr<GateOperator> op(new GateOperator(30));
    Latch latch;
    op->latch = &latch;
    auto reader = std::async(std::launch::async, [&] { return send(*op, "read", request({VM_A}, true)); });
    ASSERT_TRUE(latch.waitEntered(1));
    auto replacer = std::async(std::launch::async, [&] { return send(*op, "replace", request({VM_A})); });
    // Until the replacer waits, a reader with a limit of 1 s shares the VM
    // with the first one; from then on it is refused.
    Reply late;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do
        late = send(*op, "read", request({VM_A}, false, 1));
    while (late.code == "0" && std::chrono::steady_clock::now() < until);
    EXPECT_EQ("1", late.code);
    EXPECT_EQ("the VM is busy: gate_test replace", late.text);
    EXPECT_EQ(std::future_status::timeout, replacer.wait_for(std::chrono::milliseconds(0)))
        << "the replacer still waits for the first reader";
    auto behind = std::async(std::launch::async, [&] { return send(*op, "read", request({VM_A})); });
    latch.open();
    EXPECT_EQ("0", reader.get().code);
    EXPECT_EQ("0", replacer.get().code);
    EXPECT_EQ("0", behind.get().code);
    EXPECT_EQ("0", send(*op, "replace", request({VM_A})).code) << "nothing is left held or waiting";
}

TEST(VmGate, ARequestServedOnTheThreadOfOneHoldingTheVmPassesItsGate)
{
    boost::intrusive_ptr<GateOperator> op(new GateOperator(0));
    EXPECT_EQ("0", send(*op, "nested", request({VM_A})).code) << send(*op, "nested", request({VM_A})).text;
    EXPECT_EQ("0", send(*op, "replace", request({VM_A})).code) << "nothing is left held";
}

// A party that answers each stage at once, or when the latch opens.
class GateParty : public QXLHaulSerializerPrototype, public QXLHaulSerializerBaseLocalPrototype {
public:
    explicit GateParty(QXLAccessProviderSP access) : QXLHaulSerializerBaseLocalPrototype(access) {}
    QXLHaulSerializerBasePrototype* getThis() override { return this; }
    int work(Latch* latch)
    {
        beginCommand();
        if (latch != nullptr)
            latch->pass();
        return endCommand(QXLRequestErrorData());
    }
};

// The VM's node of a restore: "restore" replaces the VM its backup id names,
// "check" reads it, "last" ends the transfer.
class GateStageOperator : public QXLHaulControlOperatorPrototype {
public:
    GateStageOperator()
    {
        setID("gate_stages");
        static const QXLOpMethodEntry rows[] = {
            {"check", method(&GateStageOperator::stage), 0, nullptr, {{}, {}, {QXLOpVm::reads, QXLOpVm::kTransfer}}},
            {"restore", method(&GateStageOperator::stage), 0, nullptr,
             {{}, {}, {QXLOpVm::replaces, QXLOpVm::kTransfer}}},
            {"last", method(&GateStageOperator::stage), 0, nullptr, {{}, {}, {QXLOpVm::reads, QXLOpVm::kTransfer}}},
            {"", nullptr, 0, nullptr},
        };
        addMethods(rows);
        const QXLOpTimeOutEntry timeouts[] = {{"vm_gate", 0}, {"", 0}};
        addTimeouts(timeouts);
        setPartyLimits(std::chrono::seconds(60), 16);
    }
    Latch* latch = nullptr;

    bool isLastStage(const std::string& stage) const override { return stage == "last"; }
    QXLHaulParamsSP newParams() override { return QXLHaulParamsSP(new QXLRestoreDeserializerParams); }
    int deserializeParams(const QXLMessageIterator* it, QXLHaulParamsSP params) override
    {
        auto* p = dynamic_cast<QXLRestoreDeserializerParams*>(params.get());
        return p == nullptr ? -1 : it->getObj(*p, 0);
    }
    int serializeParams(QXLHaulParamsSP params, QXLMessageIterator* it) override
    {
        auto* p = dynamic_cast<QXLRestoreDeserializerParams*>(params.get());
        return p == nullptr ? -1 : it->putObj(*p, 0);
    }
    QXLHaulPartySP createSerializer() override
    {
        return QXLHaulPartySP(new GateParty(QXLOpSyncAccessPrototype::createInstance("", QXLOperatorSP(this))));
    }
    void stage(QXLMessageIterator* in, QXLMessageIterator*)
    {
        if (auto* party = dynamic_cast<GateParty*>(getCurrentParty().get()))
            party->work(in->checkChild(std::string("block")) == 0 ? latch : nullptr);
    }
};

// A stage of transfer id (none: a request of its own) restoring a backup of vm.
Reply sendStage(GateStageOperator& op, const std::string& stage, const std::string& transfer, const char* vm,
                bool block = false)
{
    MessageSP message = newMessage();
    QXLMessageIterator in(message.get());
    if (!transfer.empty())
        in.putValue(transfer, std::string(QXLHaulSerializerBaseAgentPrototype::HAUL_TRANSFER));
    boost::shared_ptr<QXLRestoreDeserializerParams> params(new QXLRestoreDeserializerParams);
    QXLEID id;
    id.fromString(vm);
    params->backupId = id.toString() + "@1";
    in.addChild(std::string(QXLHaulControlOperatorPrototype::HAUL_PARAMS));
    EXPECT_EQ(0, op.serializeParams(params, &in));
    in.leaveChild();
    if (block)
        in.putValue(std::string("1"), std::string("block"));
    return send(op, stage, message);
}

TEST(VmGate, ATransfersStagesKeepTheVmFromTheirFirstStageToTheReleaseOfTheirParty)
{
    boost::intrusive_ptr<GateOperator> requests(new GateOperator(0));
    boost::intrusive_ptr<GateStageOperator> stages(new GateStageOperator);

    // Between its stages a transfer that read the VM keeps it: a replacer
    // is refused, a reader shares; its last stage lets it go.
    ASSERT_EQ("0", sendStage(*stages, "check", "t1", VM_A).code);
    EXPECT_EQ("the VM is busy: gate_stages check", send(*requests, "replace", request({VM_A})).text);
    EXPECT_EQ("0", send(*requests, "read", request({VM_A})).code);
    EXPECT_EQ("1", sendStage(*stages, "restore", "t2", VM_A).code) << "another transfer's replacer waits its turn";
    ASSERT_EQ("0", sendStage(*stages, "last", "t1", VM_A).code);
    EXPECT_EQ("0", send(*requests, "replace", request({VM_A})).code) << "the last stage released the VM";

    // "haul_finish" releases it too; a refused stage holds nothing.
    ASSERT_EQ("0", sendStage(*stages, "restore", "t3", VM_A).code);
    EXPECT_EQ("1", send(*requests, "read", request({VM_A})).code) << "a restore's VM is read by nobody";
    EXPECT_EQ("0", sendStage(*stages, QXLHaulSerializerBaseAgentPrototype::FINISH_STAGE, "t3", VM_A).code);
    EXPECT_EQ("0", send(*requests, "replace", request({VM_A})).code);
    EXPECT_EQ("0", sendStage(*stages, "restore", "", VM_A).code) << "a stage of no transfer holds for its request";
    EXPECT_EQ("0", send(*requests, "replace", request({VM_A})).code);

    // While a stage of the transfer runs, a request is refused with it.
    Latch latch;
    stages->latch = &latch;
    auto running = std::async(std::launch::async, [&] { return sendStage(*stages, "restore", "t4", VM_B, true); });
    ASSERT_TRUE(latch.waitEntered(1));
    EXPECT_EQ("the VM is busy: gate_stages restore", send(*requests, "read", request({VM_B})).text);
    latch.open();
    EXPECT_EQ("0", running.get().code);
    EXPECT_EQ("0", sendStage(*stages, "last", "t4", VM_B).code);
    EXPECT_EQ("0", send(*requests, "replace", request({VM_B})).code);

    // The refused transfer's party is kept for its next stage until it
    // finishes (its party holds the operator).
    EXPECT_EQ("0", sendStage(*stages, QXLHaulSerializerBaseAgentPrototype::FINISH_STAGE, "t2", VM_A).code);
}

TEST(VmGate, ATransfersHoldLapsesWhenNoStageOrKeepAliveCameForItsLease)
{
    static std::atomic<long long> offset;
    offset = 0;
    QXLVmHolds::setClock([] { return QXLVmHolds::Clock::now() + std::chrono::seconds(offset.load()); });
    struct Restore {
        ~Restore() { QXLVmHolds::setClock(nullptr); }
    } restore;
    boost::intrusive_ptr<GateOperator> requests(new GateOperator(0));
    boost::intrusive_ptr<GateStageOperator> stages(new GateStageOperator);  // its lease: 60 s

    ASSERT_EQ("0", sendStage(*stages, "check", "lapse", VM_A).code);
    offset = 50;
    EXPECT_EQ("1", send(*requests, "replace", request({VM_A})).code) << "within its lease";
    EXPECT_EQ("0", sendStage(*stages, QXLHaulSerializerBaseAgentPrototype::KEEP_ALIVE_STAGE, "lapse", VM_A).code);
    offset = 100;
    EXPECT_EQ("1", send(*requests, "replace", request({VM_A})).code) << "the keep-alive started the lease again";
    offset = 200;
    EXPECT_EQ("0", send(*requests, "replace", request({VM_A})).code) << "a dead control holds no VM for ever";
    // The transfer's next stage takes the VM again.
    EXPECT_EQ("0", sendStage(*stages, "last", "lapse", VM_A).code);
}

}  // namespace
}  // namespace vmgatetest
