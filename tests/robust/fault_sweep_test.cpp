// SDK failures on the environment operator's main request paths (see
// fault_sweep.h): list, information, create, set, start, stop, snapshot,
// private values, registration.
#include "fault_sweep.h"
#include "vm_copies.h"

namespace {

using namespace sweep;
using robusttest::copyOf;
using robusttest::storedSettings;

const std::string kValue = "sweep-private-value";

// Gives the VM a hard disk whose image in its bundle holds random bytes, and
// a network adapter (the simulated host's configuration keys).
void giveDevices(InProcessAgent& a, const Vm& vm)
{
    const std::string home = a.home(vm.id);
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string bytes(4096, '\0');
    random.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    std::ofstream(home + "/harddisk.hdd", std::ios::binary) << bytes;
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"dev.000001.index", "0"}, {"dev.000001.stack_index", "0"}, {"dev.000001.enabled", "1"},
        {"dev.000001.connected", "1"}, {"dev.000001.sys_name", home + "/harddisk.hdd"},
        {"dev.000001.disk_size", "4"}, {"dev.000001.emulated_type", "1"}, {"dev.000001.type", "6"},
        {"dev.000002.index", "0"}, {"dev.000002.enabled", "1"}, {"dev.000002.connected", "1"},
        {"dev.000002.mac", "001C42" + vm.id.substr(1, 6)}, {"dev.000002.emulated_type", "1"},
        {"dev.000002.type", "8"},
    };
    for (const auto& [key, value] : settings)
        EXPECT_EQ(0, a.sim.SetVmSetting(nullptr, vm.id.c_str(), key.c_str(), value.c_str())) << key;
}

// A request to the environment operator.
std::function<Answer(InProcessAgent&, const Vm&)> env(const char* command, std::function<MessageSP(const Vm&)> args)
{
    return request("qxpenvm", command, std::move(args));
}

std::vector<SweepCase> sweepCases()
{
    return {
        {"list", nothingBefore, env("get_info", [](const Vm&) { return makeArgs({}); }), unchanged},
        {"get_info", nothingBefore, env("get_info", [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1185!", ""}}); }),
         unchanged},
        {"create", [](InProcessAgent&, Vm& vm) { vm.id = newId(); },
         env("create", [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1185/1500", vm.name + "-new"}}); }),
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             return expect(a.isRegistered(vm.id) == ok, ok ? "the created VM is not registered"
                                                            : "a VM whose creation failed is registered");
         },
         1},
        // A VM from a template (the run's VM, with a disk and an adapter, made
        // a template first): the copy is registered as a VM, with the
        // template's devices and its own copy of the template's disk, or
        // nothing is, and the template stays.
        {"create from a template",
         [](InProcessAgent& a, Vm& vm) {
             giveDevices(a, vm);
             a.call("qxpsample_manager", "convert_to_sample", makeArgs({{"1866", vm.id}}));
         },
         env("create",
             [](const Vm& vm) {
                 return makeArgs({{"1185/1500", vm.name + "-new"}, {"1185/1504", vm.id.substr(1, vm.id.size() - 2)}});
             }),
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             if (!a.isRegistered(vm.id) || a.setting(vm.id, "template") != "1")
                 return std::string("the template changed");
             size_t copies = 0;
             std::string copied;
             for (const std::string& bundle : a.registered()) {
                 std::map<std::string, std::string> stored = storedSettings(bundle);
                 if (stored["name"] != vm.name + "-new")
                     continue;
                 copies += stored["template"] == "1" ? 10 : 1;  // a template copy is no VM
                 copied = copyOf(bundle, a.home(vm.id));
             }
             if (copies != (ok ? 1u : 0u))
                 return std::to_string(copies) + " copies of the template";
             return copied;
         },
         1},
        {"set", nothingBefore,
         env("set", [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1185/1500", vm.name + "-renamed"}}); }),
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             const std::string name = a.setting(vm.id, "name");
             return expect(name == (ok ? vm.name + "-renamed" : vm.name), "the stored name is " + name);
         }},
        {"start", nothingBefore, env("start", [](const Vm& vm) { return makeArgs({{"1866", vm.id}}); }), unchanged},
        {"stop", [](InProcessAgent& a, Vm& vm) { a.call("start", makeArgs({{"1866", vm.id}})); },
         env("stop", [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1152!", ""}}); }), unchanged},
        {"create_snapshot", nothingBefore,
         env("create_snapshot", [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1026", "s1"}, {"1496", "sweep"}}); }),
         unchanged},
        {"put_private", nothingBefore,
         env("put_private", [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1026", "notes"}, {"1018#b64", kValue}}); }),
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             const Answer got = a.call("get_private", makeArgs({{"1866", vm.id}, {"1026", "notes"}}));
             std::string back;
             if (!got.error && got.result) {
                 std::unique_ptr<QXL::QXLMessageIterator> it(got.result->createIterator());
                 it->getValueBase64(back, 1018);
             }
             return expect((back == kValue) == ok, ok ? "the stored value was lost" : "a refused value was stored");
         }},
        {"get_private",
         [](InProcessAgent& a, Vm& vm) {
             a.call("put_private", makeArgs({{"1866", vm.id}, {"1026", "notes"}, {"1018#b64", kValue}}));
         },
         env("get_private", [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1026", "notes"}}); }), unchanged},
        {"unreg", nothingBefore, env("unreg", [](const Vm& vm) { return makeArgs({{"1866", vm.id}}); }),
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             return expect(a.isRegistered(vm.id) != ok, ok ? "an unregistered VM is still registered"
                                                            : "a VM whose unregistration failed is gone");
         },
         -1},
        // Registers the VM's bundle again: "other" holds it.
        {"reg",
         [](InProcessAgent& a, Vm& vm) {
             a.call("unreg", makeArgs({{"1866", vm.id}}));
             vm.other = a.home(vm.id);
         },
         env("reg", [](const Vm& vm) { return makeArgs({{"1156", vm.other}}); }),
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             return expect(a.isRegistered(vm.id) == ok, ok ? "the registered VM is not registered"
                                                            : "a VM whose registration failed is registered");
         },
         1},
    };
}

TEST_F(FaultSweep, EveryFailedSdkCallOnTheMainPathsGivesAnAnswerTheHostAgreesWith)
{
    ASSERT_EQ("", prepared);
    sweepAll(*agent, sweepCases());
}

// get_info of one existing VM, with each of the first calls of the reads that
// tell a VM from a template failing: a success holds the VM's record.
TEST_F(FaultSweep, InformationOfAnExistingVmIsItsRecordOrAnError)
{
    ASSERT_EQ("", prepared);
    const std::string id = newId();
    ASSERT_EQ(0, agent->sim.AddVm(nullptr, id.c_str(), "described"));
    const std::string bare = id.substr(1, id.size() - 2);
    for (const char* function : {"TvlHandle_GetType", "TvlVm_GetConfig", "TvlVmCfg_IsTemplate"}) {
        for (uint32_t k = 1; k <= 12; ++k) {
            SCOPED_TRACE(std::string(function) + " call " + std::to_string(k));
            agent->sim.FailFunction(function, failureCode(function), k, 1);
            const Answer answer = agent->call("get_info", makeArgs({{"1866", id}, {"1185!", ""}}));
            agent->sim.ClearFailures();
            if (answer.error || answer.code != 0) {
                EXPECT_FALSE(answer.text.empty());
                continue;
            }
            ASSERT_TRUE(answer.result);
            EXPECT_NE(std::string::npos, answer.result->toString().find(bare)) << "answered 0 without the record";
        }
    }
    agent->removeVm(nullptr, id.c_str());
}

// A list job whose result cannot be read answers a failure with a text, never
// an empty list.
TEST_F(FaultSweep, AListWhoseResultCannotBeReadIsAnError)
{
    ASSERT_EQ("", prepared);
    const std::string id = newId();
    ASSERT_EQ(0, agent->sim.AddVm(nullptr, id.c_str(), "listed"));
    const Answer listed = agent->call("get_list", makeArgs({}));
    ASSERT_EQ(0, listed.code) << listed.text;
    EXPECT_FALSE(envoptest::childTexts(*listed.result, 1866).empty());
    // Every result read fails while the list runs (a background thread may
    // read one too).
    agent->sim.FailFunction("TvlJob_GetResult", TVL_ERR_FAILURE, 1, TVLSIM_ALWAYS);
    const Answer failed = agent->call("get_list", makeArgs({}));
    agent->sim.ClearFailures();
    EXPECT_NE(0, failed.code);
    EXPECT_FALSE(failed.text.empty());
    agent->removeVm(nullptr, id.c_str());
}

}  // namespace
