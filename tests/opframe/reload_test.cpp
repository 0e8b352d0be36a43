// Configuration reloads while requests run: every request reads a whole copy
// (the one before a reload or the one after it), a replaced copy is freed as
// soon as no reader holds it, and thousands of reloads keep one copy alive.
// Run under AddressSanitizer (a copy read after it was freed) and
// ThreadSanitizer (the pointer read while a reload replaces it).
#include <QXL/QXLError.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLOperatorHost.h>

#include "test_messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace QXL;
using opframe_test::newMessage;

namespace {

// The agent's configuration with test_demand's "create" time-out set to seconds.
std::shared_ptr<QXLMessage> configWithTimeout(int seconds)
{
    std::shared_ptr<QXLMessage> config = newMessage();
    const std::string text = "<qxl-message format=\"1\"><e name=\"data\"><e name=\"test_demand\">"
                             "<e name=\"timeouts\"><e name=\"create\">" +
                             std::to_string(seconds) + "</e></e></e></e></qxl-message>";
    EXPECT_EQ(0, config->load(text, 0));
    return config;
}

int timeoutIn(const QXLConfigurationSP& config)
{
    int seconds = -1;
    if (config)
        QXLMessageIterator(config.get()).readInt("/data/test_demand/timeouts/create", seconds);
    return seconds;
}

class ReloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.setConfiguration(configWithTimeout(1000).get());
        ASSERT_EQ(0, host.loadPlugIn(OPFRAME_TEST_PLUGIN)) << getErrorMessage();
        op = host.getOperator("test_demand");
        ASSERT_TRUE(op);
    }

    QXLOperatorHost host;
    QXLOperatorSP op;
};

// Readers see the time-outs of the reloads in the order they were made, each
// from a whole copy, while the reloads free what they replace.
TEST_F(ReloadTest, RequestsReadWholeCopiesWhileReloadsReplaceThem)
{
    constexpr int kReloads = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    auto requests = [&] {
        int last = 1000;
        while (!done.load()) {
            std::shared_ptr<QXLMessage> in = newMessage(), out = newMessage();
            std::vector<QXLRequestProgressData> seen;
            host.dispatch("test_demand", "timed", *in, *out,
                          [&](const QXLRequestProgressData& d) { seen.push_back(d); });
            const int served = seen.empty() ? -1 : std::stoi(seen[0].info.value);
            const int read = timeoutIn(op->getConfiguration());
            // Every value is one a reload wrote, never older than one seen before.
            if (served < last || read < served || read > 1000 + kReloads)
                ++failures;
            last = read;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back(requests);
    for (int i = 1; i <= kReloads; ++i)
        host.reconfigure(configWithTimeout(1000 + i).get());
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(1000 + kReloads, timeoutIn(op->getConfiguration()));
}

// A copy a reader holds outlives its replacement and is freed when the reader
// lets go; of 2,000 replaced copies none is left.
TEST_F(ReloadTest, AReplacedCopyIsFreedWhenItsLastReaderLetsGo)
{
    QXLConfigurationSP held = op->getConfiguration();
    std::weak_ptr<const QXLMessage> heldCopy = held;
    host.reconfigure(configWithTimeout(7).get());
    EXPECT_EQ(1000, timeoutIn(held));  // still whole
    EXPECT_EQ(7, timeoutIn(op->getConfiguration()));
    held.reset();
    EXPECT_TRUE(heldCopy.expired());

    std::vector<std::weak_ptr<const QXLMessage>> copies;
    for (int i = 0; i < 2000; ++i) {
        host.reconfigure(configWithTimeout(i).get());
        copies.push_back(op->getConfiguration());
    }
    size_t alive = 0;
    for (const auto& copy : copies)
        alive += copy.expired() ? 0 : 1;
    EXPECT_EQ(1u, alive);
    EXPECT_FALSE(copies.back().expired());
}

}  // namespace
