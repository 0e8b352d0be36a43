// Fuzzes the custom-property store with arbitrary stored text: the text is
// written as a VM configuration's custom-property text on the simulated host
// and read and changed through the typed accessors. What must hold for every
// input: nothing crashes; a text the store cannot read fails every change and
// stays as it was; a text it reads takes a change of one key, keeps it, and
// keeps the other categories it had.
#include "fuzz_check.h"
#include "../support/test_dirs.h"

#include "QXPSDK.h"
#include "QXPServer.h"
#include "QXPVirtualMachine.h"
#include "QXPVirtualMachineConfig.h"
#include "QXPVmConfigEdit.h"

#include <QXL/QXLGUID.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>

#include <tvl_sim_control.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>

namespace {

const char kVm[] = "{7c0ffee0-1d2e-4f30-8a4b-5c6d7e8f9a0b}";

struct Host {
    std::unique_ptr<QXP::QXPServer> server;
    QXP::QXPVirtualMachineSP vm;
};

Host* g_host = nullptr;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "custom_properties_fuzz: %s: %s\n", what, QXL::getErrorMessage());
    std::exit(2);
}

// The simulated host under the program's state folder (a new one under the
// temp folder when none is given), with one VM, and a session on it.
Host* startHost() {
    const std::string state = qxptest::programStateFolder().string();
    if (state.empty())
        fail("can't make a state folder");
    std::error_code ec;
    std::filesystem::remove_all(state, ec);
    std::filesystem::create_directories(state, ec);

    QXL::setDebugLevel(0);
    QXP::SDK.setSearchDirectory(TVLSIM_SDK_DIR);
    if (QXP::SDK.init() != 0)
        fail("can't load the SDK");
    // The simulator the SDK was loaded from: the libFuzzer programs of a
    // sanitizer build lie a folder deeper than the build's other programs.
    const tvlsim::Control sim = tvlsim::Control::resolve(TVLSIM_SDK_DIR "/libtvl_sdk.so.5");
    if (!sim.complete || sim.SetStateRoot(state.c_str()) != 0)
        fail("can't reach the simulator");
    sim.Reset();
    if (QXP::SDK.TvlApi_Init(TVL_API_VER_5) != 0)
        fail("can't start the SDK");
    if (sim.AddVm(nullptr, kVm, "fuzz-01") != 0)
        fail("can't seed the VM");

    auto* host = new Host;
    host->server.reset(new QXP::QXPServer());
    if (host->server->create() != 0 || host->server->loginLocal() != 0)
        fail("can't log in to the simulated host");
    QXL::QXLEID id;
    id.fromString(std::string(kVm).substr(1, 36));
    if (host->server->findVM(id, host->vm) != 0)
        fail("can't find the seeded VM");
    return host;
}

// The names of the store's categories (the top element's children).
std::set<std::string> categories(const QXL::QXLMessage& store) {
    std::set<std::string> names;
    std::unique_ptr<QXL::QXLMessageIterator> it(store.createIterator());
    for (int found = it->enterFirstChild(); found == 0; found = it->enterNextSibling())
        names.insert(it->getName());
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_host = startHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The SDK stores C text: what is stored ends at the first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::min(text.size(), text.find('\0')));
    // Changes go to an edit that is never committed: every input starts from
    // the stored configuration.
    QXP::QXPVmConfigEdit edit(*g_host->vm);
    if (edit.begin(nullptr) != 0)
        fail("can't open an edit");
    QXP::QXPVirtualMachineConfigSP config;
    if (g_host->vm->getConfig(&config) != 0 || !config)
        fail("can't read the configuration");
    if (config->setCustomProperty(text) != 0)
        fail("can't store a custom-property text");

    QXL::auto_destroy<QXL::QXLMessage> store(QXL::QXLMessage::getFactory()->createNew());
    const bool readable = QXP::loadCustomProperties(*config, store.get()) == 0;

    std::string value;
    bool disabled = false;
    QXL::QXLGUID sample;
    config->getCustomProperty("sample", "name", &value);
    config->getOriginSample(&value);
    config->getSampleID(&sample);
    config->getDisabled(&disabled);

    std::string stored;
    const TVL_RESULT changed = config->setCustomProperty("qoses", "id0", "fuzzed");
    if (!readable) {
        QXP_FUZZ_CHECK(changed != 0, "a change was written over a text the store can't read");
        QXP_FUZZ_CHECK(config->getCustomProperty(&stored) == 0 && stored == text,
                       "an unreadable text was not kept");
        return 0;
    }
    QXP_FUZZ_CHECK(changed == 0, "a readable store refused a change");
    QXP_FUZZ_CHECK(config->getCustomProperty("qoses", "id0", &value) == 0 && value == "fuzzed",
                   "a changed key did not read back");
    QXL::auto_destroy<QXL::QXLMessage> after(QXL::QXLMessage::getFactory()->createNew());
    QXP_FUZZ_CHECK(QXP::loadCustomProperties(*config, after.get()) == 0, "a changed store can't be read");
    std::set<std::string> kept = categories(*after);
    for (const std::string& name : categories(*store))
        QXP_FUZZ_CHECK(kept.count(name) == 1, "a change of one key lost another category");
    return 0;
}
