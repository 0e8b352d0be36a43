// Accessers: how many requests run in an operator at once, and what happens to
// the ones that find no room.
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLOperatorHost.h>

#include "test_messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace QXL;
using namespace opframe_test;

namespace {

// "hold" stays inside until `open`; records how many run at once.
class GateOperator : public QXLOperatorDemandPrototype {
public:
    // Registers both commands from a table; the row with the empty name and null method ends it.
    GateOperator()
    {
        static const QXLOpMethodEntry rows[] = {
            {"hold", method(&GateOperator::hold), 0, nullptr},
            {"quick", method(&GateOperator::quick), 0, nullptr},
            {"", nullptr, 0, nullptr},
        };
        addMethods(rows);
    }

    // Counts itself in, raises most to the peak count, and wakes waitInside. It then blocks until
    // release opens the gate, leaves, and answers ok. The number of requests inside at once is
    // what the tests measure.
    void hold(QXLMessageIterator*, QXLMessageIterator* out)
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        if (inside > most)
            most = inside;
        changed.notify_all();
        // Bounded, so that a frame that serialises fails instead of hanging.
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
        // Leaving before answering keeps inside equal to the number of requests still held.
        --inside;
        addOk(out);
    }
    void quick(QXLMessageIterator*, QXLMessageIterator* out) { addOk(out); }

    // Returns false when fewer than n requests are inside after 30 s, so the test fails its EXPECT
    // instead of waiting forever.
    bool waitInside(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside >= n; });
    }
    // open never closes again, so every later hold passes straight through.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }

    // The counters and the gate are shared between request threads and the test thread, and they
    // are touched only under this mutex.
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int most = 0;
    bool open = false;
};

struct Served {
    // Kept as a GateOperator so the tests can reach the gate and the counters directly.
    boost::intrusive_ptr<GateOperator> op;
    QXLAccesserSP accesser;
};

// Makes a "gate" operator and its accesser from one factory, passing the template arguments to
// QXLOperatorFactory unchanged. The tests below expect serve<10, 20, 4> to run four holds
// together. They expect serve<1, 1, 1> to give a resident operator that runs one request at a
// time.
template <int A, int B, int C>
Served serve()
{
    QXLOpFactorySP factory(new QXLOperatorFactory<GateOperator, const char*, A, B, C, true>("gate", "", 10));
    QXLOperatorSP op = factory->newOperator();
    QXLAccesserSP accesser = factory->newAccesser(op);
    return Served{boost::static_pointer_cast<GateOperator>(op), accesser};
}

// Dispatches command with an empty request and returns the accesser's result. When text is given,
// the reply's "text" header is copied into it, as for the busy answer.
int call(const QXLAccesserSP& accesser, const std::string& command, std::string* text = nullptr)
{
    std::shared_ptr<QXLMessage> request = newMessage();
    std::shared_ptr<QXLMessage> reply = newMessage();
    int result = accesser->dispatch(command, *request, *reply, QXLProgressSink());
    if (text != nullptr)
        reply->getHeader("text", *text);
    return result;
}

TEST(Accesser, ThePoolRunsRequestsTogether)
{
    Served s = serve<10, 20, 4>();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { ok += call(s.accesser, "hold") == 0; });
    // All four requests are inside hold together before any is released, so most reaches 4.
    EXPECT_TRUE(s.op->waitInside(4));
    s.op->release();
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(4, ok.load());
    EXPECT_EQ(4, s.op->most);
}

TEST(Accesser, TheSingleAccesserRunsOneRequestAtATime)
{
    Served s = serve<1, 1, 1>();
    EXPECT_TRUE(s.op->isResident());
    std::thread first([&] { EXPECT_EQ(0, call(s.accesser, "hold")); });
    EXPECT_TRUE(s.op->waitInside(1));
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
        EXPECT_EQ(0, call(s.accesser, "quick"));
        secondDone = true;
    });
    // After 50 ms the quick request still has not finished, so it waited behind the hold rather
    // than being refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(secondDone.load());
    s.op->release();
    first.join();
    second.join();
    EXPECT_TRUE(secondDone.load());
    EXPECT_EQ(1, s.op->most);
}

TEST(Accesser, ARequestThatFindsNoRoomIsAnsweredBusy)
{
    QXLOpFactorySP factory(new QXLOperatorFactory<GateOperator, const char*, 10, 20, 4, true>("gate", "", 10));
    boost::intrusive_ptr<GateOperator> op(new GateOperator);
    op->setID("gate");
    // This pool is built by hand with the arguments 1, 0, 1. While one hold occupies it, the next
    // request does not wait: it returns 1 with the busy text, which names the id set above.
    QXLAccesserSP accesser(new QXLAccesserPoolPrototype(op, factory, 1, 0, 1));
    std::thread holder([&] { EXPECT_EQ(0, call(accesser, "hold")); });
    ASSERT_TRUE(op->waitInside(1));
    std::string text;
    EXPECT_EQ(1, call(accesser, "quick", &text));
    EXPECT_EQ("The operator 'gate' is busy", text);
    op->release();
    holder.join();
    // Once the hold has ended, the same accesser serves again.
    EXPECT_EQ(0, call(accesser, "quick"));
}

// Many requesters at once through the host, while the periodic operator of the
// test plug-in ticks on the loop's thread.
TEST(Accesser, TheHostServesManyRequestersAtOnce)
{
    QXLOperatorHost host;
    std::atomic<int> posts{0};
    host.setPostSink([&](const QXLMessage&, int) { ++posts; });
    ASSERT_EQ(0, host.loadPlugIn(OPFRAME_TEST_PLUGIN));
    long start = qxlNow();
    // The injected clock runs an hour ahead, so the periodic operator is overdue on every pass
    // while the requests go on. The previous clock is restored after shutdown.
    QXLClock previous = setClock([start] { return start + 3600; });  // the ticks are all overdue
    host.startEventLoop();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                std::shared_ptr<QXLMessage> request = newMessage();
                std::string text = "r" + std::to_string(t) + "." + std::to_string(i);
                // Each text is unique per thread and round, and the echo in element 2 must match
                // it. Six threads times forty rounds gives the 240 expected below.
                QXLMessageIterator(request.get()).putValue(text, 1);
                std::shared_ptr<QXLMessage> answer = newMessage();
                std::string echoed;
                if (host.dispatch("test_demand", "echo", *request, *answer) == 0 &&
                    QXLMessageIterator(answer.get()).getValue(echoed, 2) == 0 && echoed == text)
                    ++good;
                std::shared_ptr<QXLMessage> count = newMessage();
                // The count result is not checked; the call mixes requests to the periodic
                // operator in with its ticks.
                host.dispatch("test_periodic", "count", *request, *count);
            }
        });
    for (std::thread& t : threads)
        t.join();
    host.shutdown();
    setClock(previous);
    EXPECT_EQ(240, good.load());
    // After shutdown, no handler is left on the event loop.
    EXPECT_EQ(0u, host.eventLoop()->handlerCount());
}

}  // namespace
