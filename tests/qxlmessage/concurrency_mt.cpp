// Messages are used by one thread each, but many threads read and write their
// own messages at once, and derived types are looked up while others register.
#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLNetDevice.h>

#include <QXL/QXLError.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace QXL;

namespace {

struct TestDevice : QXLNetDevice {
    // TestDevice's reader and writer reuse QXLNetDevice's, so it adds only a new type name,
    // "testDeviceType", for the derived-type lookup.
    struct Writer : QXLWriterBaseT<Writer> {
        static const char* getStrTypeID() { return "testDeviceType"; }
        int operator()(QXLMessageIterator& it, const TestDevice& v) const { return QXLNetDevice::Writer()(it, v); }
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, TestDevice& v) const { return QXLNetDevice::Reader()(it, v); }
    };
};

TEST(MessageThreads, ParallelLoadsSavesAndDerivedLookups) {
    // One source message, with the config under id 1185 and a one-bridge derived list under id
    // 1315, is turned into text once; every thread parses that same text.
    QXLEnvConfig c;
    c.setName(std::string("vm"));
    c.setSearchDomains(std::set<std::string>{"a", "b"});
    auto_destroy<QXLMessage> source(QXLMessage::getFactory()->createNew());
    QXLMessageIterator sit(source.get());
    sit.putObject(c, QXLEnvConfig::Writer(), 1185);
    QXLNetDeviceList devices{boost::shared_ptr<QXLNetDevice>(new QXLNetBridge("vnet0"))};
    sit.putObject(devices, QXLWriterDerivedList<int, QXLNetDevice>(1315), 0);
    const std::string text = source->toString();

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Each iteration parses into its own message, so no message is shared between
                // threads.
                auto_destroy<QXLMessage> m(QXLMessage::getFactory()->createNew());
                if (m->load(text, 0) != 0) {
                    ++failures;
                    continue;
                }
                QXLMessageIterator it(m.get());
                QXLEnvConfig read;
                QXLNetDeviceList list;
                // Both objects must read back equal to what was written: the config compares equal
                // and the list has its one device.
                if (it.getObject(read, QXLEnvConfig::Reader(), 1185) != 0 || !read.isEqual(c) ||
                    it.getObject(list, QXLReaderDerivedList<int, QXLNetDevice>(1315, 1, false), 0) != 0 ||
                    list.size() != 1)
                    ++failures;
                // Turning the parsed message back into text must give exactly the source text.
                if (m->toString() != text)
                    ++failures;
                // Only thread 0 registers: the factory registers TestDevice when built and goes
                // away at the end of this block, while other threads look derived types up as they
                // read their lists.
                if (t == 0) {
                    // A type registers and goes again while the others look types up.
                    QXLDerivedParserFactoryT<TestDevice, QXLNetDevice, QXLNetDevice, TestDevice::Reader,
                                             TestDevice::Writer>
                        factory(false);
                    // Right after construction, a lookup by the writer's type name must find this
                    // factory.
                    if (QXLDerivedParserFactory<QXLNetDevice>::findByName("testDeviceType") != &factory)
                        ++failures;
                }
                auto_destroy<QXLMessage> bad(QXLMessage::getFactory()->createNew());
                // Half the text is cut off, so load must fail; this exercises the failure path
                // under concurrency.
                if (bad->load(text.substr(0, text.size() / 2), 0) == 0)
                    ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // failures is atomic because every thread adds to it.
    EXPECT_EQ(0, failures.load());
}

// What reading the text gives: the tree's text, or the error text.
std::string readOutcome(const std::string& text) {
    auto_destroy<QXLMessage> m(QXLMessage::getFactory()->createNew());
    // The error message is cleared first so a refusal reports only this load's error.
    clearErrorMessage();
    if (m->load(text, 0) != 0)
        return std::string("refused: ") + getErrorMessage();
    return "read: " + m->toString();
}

TEST(MessageThreads, ThreadsKeepingTheirParsersReadAsAFreshOneWould) {
    // Each thread keeps its parser between reads; threads reading good and
    // refused texts in different orders each get what a first read gives.
    const std::vector<std::string> texts = {
        "<qxl-message format=\"1\" msg-id=\"a\"><h name=\"target\" value=\"env\"/><e id=\"1\">x</e></qxl-message>",
        "<qxl-message format=\"1\">\n<e id=\"1\">&nbsp;</e></qxl-message>",
        "<qxl-message format=\"1\">\n\n<e id=\"1\"><y/></e></qxl-message>",
        "<qxl-message format=\"1\"><e id=\"2\" n1=\"a\" n2=\"b\"><e name=\"k\">v</e></e></qxl-message>",
        "<qxl-message format=\"1\"><e id=\"3\">open",
    };
    // The expected outcomes come from a new thread that has parsed nothing before, so each is what
    // a first read gives.
    std::vector<std::string> expected(texts.size());
    std::thread([&] {
        for (size_t i = 0; i < texts.size(); ++i)
            expected[i] = readOutcome(texts[i]);
    }).join();
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // (i * (t + 1) + t) mod 5 gives each thread its own order; thread 1 reads texts 1,
                // 3, 0 at steps 0, 1, 2.
                const size_t k = static_cast<size_t>(i * (t + 1) + t) % texts.size();
                if (readOutcome(texts[k]) != expected[k])
                    ++mismatches;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(0, mismatches.load());
    // The first text is accepted and the second, with the &nbsp; entity, is refused, so both
    // outcomes are covered.
    EXPECT_EQ(0u, expected[0].rfind("read: ", 0));
    EXPECT_EQ(0u, expected[1].rfind("refused: ", 0));
}

}  // namespace
