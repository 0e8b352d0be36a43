// Reading and writing a realistic environment configuration message (about 40
// elements with a device list), beside libxml2's own parse-and-free of the
// same text. At the end the rates of reading are printed as a ratio.
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLMessage.h>

using namespace QXL;

namespace {

// Writes a configuration with names, addresses, quality-of-service, integer and string attributes
// as element 1185, then adds a device list with five devices of mixed types inside it, and returns
// the message as text.
std::string configurationText() {
    QXLVEnvConfig c;
    c.setName(std::string("build-server-01"));
    c.setDescription(std::string("CI build machine & cache <primary>"));
    c.setHostname(std::string("build01.example.test"));
    c.setType("talvane");
    c.setArchitecture(std::string("x86_64"));
    c.setOS(QXLOS("Linux", "Debian GNU/Linux", "12", nullptr));
    c.setBaseSampleId(QXLGUID(0x0123456789abcdefULL, 0xfedcba9876543210ULL));
    c.setAddresses(QXLIPAddressList{QXLIPAddress("10.10.0.21", "255.255.255.0"), QXLIPAddress("fd00::21", "64")});
    c.setNameservers(std::vector<std::string>{"10.10.0.53", "10.10.1.53"});
    c.setSearchDomains(std::set<std::string>{"example.test", "ci.example.test"});
    c.setDisabled(false);
    QXLQoS q("cpu");
    q.hard = 4000;
    q.soft = 2000LL;
    c.setQoSes(std::set<QXLQoS>{q});
    // Ten integer attributes, each worth three times its id: 4000 holds 12000 and 4009 holds
    // 12027.
    for (int id = 4000; id < 4010; ++id)
        c.setIntAttr(id, id * 3);
    c.setStringAttr(4010, "/var/vms/build-server-01");

    auto_destroy<QXLMessage> m(QXLMessage::getFactory()->createNew());
    QXLMessageIterator it(m.get());
    it.putObject(c, QXLVEnvConfig::Writer(), 1185);
    // Entering 1185 puts the device list inside the configuration element written just above
    // rather than beside it.
    it.enterChild(1185);
    it.addChild(1112);  // the device list
    const char* kinds[] = {"hddType", "cdromType", "netType", "netType", "usbType"};
    for (int i = 0; i < 5; ++i) {
        it.addChild(1114);
        it.setTypeName("urn:qxp:vm", kinds[i]);
        it.putValue(i, 1);
        it.putValue(std::string("/var/vms/build-server-01/device") + std::to_string(i), 2);
        it.putValue(true, 3);
        // Each addChild is paired with a leaveChild, so the five devices stay side by side under
        // the device list.
        it.leaveChild();
    }
    return m->toString();
}

// Built once on first use, so every benchmark reads the same text and building it is never timed.
const std::string& text() {
    static const std::string t = configurationText();
    return t;
}

void BM_QXLLoad(benchmark::State& state) {
    const std::string& t = text();
    for (auto _ : state) {
        // A new message each iteration, destroyed inside the loop, so creating and freeing it
        // count, as libxml2's parse-and-free does below.
        QXLMessage* m = QXLMessage::getFactory()->createNew();
        if (m->load(t, 0) != 0)
            state.SkipWithError("load failed");
        m->destroy();
    }
    state.SetItemsProcessed(state.iterations());
    // Bytes per iteration are the text's length, so the report also gives a byte rate.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_QXLLoad);

void BM_LibXml2ParseAndFree(benchmark::State& state) {
    const std::string& t = text();
    // The parser's one-time set-up happens before the loop and stays out of the timing.
    xmlInitParser();
    for (auto _ : state) {
        // XML_PARSE_NONET forbids any network access while parsing.
        xmlDocPtr doc = xmlReadMemory(t.data(), static_cast<int>(t.size()), nullptr, nullptr, XML_PARSE_NONET);
        if (doc == nullptr)
            state.SkipWithError("parse failed");
        xmlFreeDoc(doc);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_LibXml2ParseAndFree);

void BM_QXLSave(benchmark::State& state) {
    auto_destroy<QXLMessage> m(QXLMessage::getFactory()->createNew());
    // Loaded once outside the loop, so only save is timed.
    m->load(text(), 0);
    for (auto _ : state) {
        char* t = m->save(0, "", 40500);
        // Keeps the saved text from being optimised away before it is freed.
        benchmark::DoNotOptimize(t);
        free(t);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QXLSave);

void BM_QXLLoadReadAndSave(benchmark::State& state) {
    const std::string& t = text();
    for (auto _ : state) {
        // The whole round trip each iteration: load, read the configuration back as an object, get
        // its name, save.
        auto_destroy<QXLMessage> m(QXLMessage::getFactory()->createNew());
        m->load(t, 0);
        QXLMessageIterator it(m.get());
        QXLVEnvConfig c;
        it.getObject(c, QXLVEnvConfig::Reader(), 1185);
        QXLOptionalProperty<std::string> name;
        c.getName(name);
        benchmark::DoNotOptimize(name);
        free(m->save(0, "", 40500));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QXLLoadReadAndSave);

// A text of `n` attributes: arg 0 spread over elements of 32 each with the
// same 31 names on each, which the loader reads; arg 1 all on one element,
// arg 2 spread over elements but every name different, both of which it
// refuses before parsing. Each takes time in proportion to the text.
std::string attributeText(int n, int shape) {
    std::string s = "<qxl-message format=\"1\">";
    const int per = shape == 1 ? n : 32;
    // Trace for shape 0 with n 64: the inner loop adds a1 to a31 as done goes 0 to 31, ++done
    // makes 32, and a second identical element ends at 64: two elements of 32 attributes counting
    // id. Shape 2 names them a<done>, so no name repeats across the text.
    for (int done = 0; done < n;) {
        s += "<e id=\"1\"";
        for (int i = 1; i < per && done < n; ++i, ++done)
            s += " a" + std::to_string(shape == 0 ? i : done) + "=\"v\"";
        ++done;
        s += "/>";
    }
    return s + "</qxl-message>";
}

void BM_QXLLoadAttributes(benchmark::State& state) {
    const std::string t = attributeText(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        QXLMessage* m = QXLMessage::getFactory()->createNew();
        benchmark::DoNotOptimize(m->load(t, 0));
        m->destroy();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}
// Nine runs: three sizes, each in the three shapes.
BENCHMARK(BM_QXLLoadAttributes)->ArgsProduct({{50000, 200000, 400000}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of each benchmark to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Runs that failed or made no iterations leave no entry, so a skipped benchmark yields no
    // ratio.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.iterations > 0 && !r.error_occurred)
                perIteration[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // With no arguments these benchmarks are reported under their plain names; if a filter left
    // either out, find fails and the rates are not printed.
    const auto ours = reporter.perIteration.find("BM_QXLLoad");
    const auto theirs = reporter.perIteration.find("BM_LibXml2ParseAndFree");
    std::printf("\nmessage text: %zu bytes\n", text().size());
    if (ours != reporter.perIteration.end() && theirs != reporter.perIteration.end() && ours->second > 0) {
        std::printf("messages read per second: %.0f (QXL load) vs %.0f (libxml2 parse and free)\n", 1.0 / ours->second,
                    1.0 / theirs->second);
        // Time per iteration turned into a rate ratio: for example 2 µs for QXL and 1 µs for
        // libxml2 prints 0.50.
        std::printf("ratio QXL load / libxml2 parse-and-free (rate): %.2f\n", theirs->second / ours->second);
    }
    benchmark::Shutdown();
    return 0;
}
