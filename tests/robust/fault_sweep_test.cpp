// SDK failures on the environment operator's main request paths (see
// fault_sweep.h): list, information, create, set, start, stop, snapshot,
// private values, registration.
#include "fault_sweep.h"

namespace {

using namespace sweep;

const std::string kValue = "sweep-private-value";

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

}  // namespace
