// SDK failures on the main request paths of the other operators (see
// fault_sweep.h): the device manager ("qxpdevm"), the network manager
// ("qxpnetworkm": host adapters and the network service), the sample manager
// ("qxpsample_manager": templates) and the computer operator
// ("qxpcomputerm"). The host's state tells what was made: the server's stored
// host adapters (netadapters.conf), a VM's template flag, the registered VMs
// and templates.
#include "fault_sweep.h"

#include <QXPFunctionality/QXPEnvConfig.h>
#include <QXPFunctionality/QXPNetworkM.h>

#include <QXL/QXLEnvSample.h>
#include <QXL/QXLReader.h>
#include <QXL/QXLWriter.h>

#include <tvl_sdk.h>

namespace {

using namespace sweep;

// Gives a builder that ignores the run's VM and makes an empty argument message, for requests that
// take no arguments.
std::function<MessageSP(const Vm&)> noArgs()
{
    return [](const Vm&) { return makeArgs({}); };
}

// The host and its VMs are as they were (requests that only read).
std::string readOnly(InProcessAgent& a, const Vm& vm, bool ok) { return unchanged(a, vm, ok); }

// ---------------------------------------------------------------- networks

// Whether the server stores a host adapter of this friendly name.
bool adapterStored(InProcessAgent& a, const std::string& name)
{
    // Every field of every line in netadapters.conf is compared, so the name counts as stored
    // wherever it appears on a line, not only in one column.
    for (const std::vector<std::string>& f : stateLines(a.server + "/netadapters.conf"))
        for (const std::string& field : f)
            if (field == name)
                return true;
    return false;
}

// Packs one device into a fresh message under tag 2053, the same tag listedAdapter reads the list
// under, so a device read back from the list can be sent again unchanged.
MessageSP withDevice(const boost::shared_ptr<QXL::QXLNetDevice>& device)
{
    MessageSP args = envoptest::newMessage();
    std::unique_ptr<QXL::QXLMessageIterator> it(args->createIterator());
    it->putObject(device, QXL::QXLWriterDerived<QXL::QXLNetDevice>(), 2053);
    return args;
}

// Only the friendly name and enabled state are set; the run's VM name becomes the adapter name,
// which is how checks and cleanup find it again.
boost::shared_ptr<QXP::QXPVirtualNetNIC> adapterNamed(const std::string& name)
{
    boost::shared_ptr<QXP::QXPVirtualNetNIC> nic(new QXP::QXPVirtualNetNIC());
    nic->friendlyName = name;
    nic->state = QXL::QXLNetDevice::STATE_ENABLED;
    return nic;
}

// The listed host adapter of this friendly name (null when none), read
// without failures.
boost::shared_ptr<QXL::QXLNetDevice> listedAdapter(InProcessAgent& a, const std::string& name)
{
    // An error answer or an empty result gives null, so callers see a failed listing the same as
    // an adapter that was never made.
    const Answer listed = a.call("qxpnetworkm", "list", makeArgs({}));
    if (listed.error || !listed.result)
        return {};
    QXL::QXLNetDeviceList devices;
    std::unique_ptr<QXL::QXLMessageIterator> it(listed.result->createIterator());
    // Entries that are not virtual NICs fail the dynamic_cast below and are skipped.
    it->getObject(devices, QXL::QXLReaderDerivedList<int, QXL::QXLNetDevice>(2053, 0, false), 0);
    for (const boost::shared_ptr<QXL::QXLNetDevice>& d : devices) {
        const QXP::QXPVirtualNetNIC* nic = dynamic_cast<const QXP::QXPVirtualNetNIC*>(d.get());
        if (nic != nullptr && nic->friendlyName == name)
            return d;
    }
    return {};
}

// The adapters the runs made, by run: removed again after each run.
std::map<std::string, boost::shared_ptr<QXL::QXLNetDevice>> adapters;

// Runs before the request with no failures checked: if the add or the listing fails, the map holds
// null for this VM name, and the set and del cases then report that no adapter was made.
void addAdapter(InProcessAgent& a, Vm& vm)
{
    a.call("qxpnetworkm", "add", withDevice(adapterNamed(vm.name)));
    adapters[vm.name] = listedAdapter(a, vm.name);
}

// Removes what the run left: the adapter under either of its names.
void removeAdapters(InProcessAgent& a, const Vm& vm)
{
    // Both names are tried because a successful set renames the adapter; a name is deleted only
    // when it is both stored and listed, so a run that made nothing sends no del.
    for (const std::string& name : {vm.name, vm.name + "-renamed"})
        if (adapterStored(a, name))
            if (boost::shared_ptr<QXL::QXLNetDevice> d = listedAdapter(a, name))
                a.call("qxpnetworkm", "del", withDevice(d));
}

// Gives -1 when the call fails, has no result, or its info cannot be read under tag 1134;
// otherwise the status read from the answer.
int serviceStatus(InProcessAgent& a)
{
    const Answer info = a.call("qxpnetworkm", "get_network_service_info", makeArgs({}));
    QXP::QXPNetworkServiceInfo read;
    if (info.error || !info.result)
        return -1;
    std::unique_ptr<QXL::QXLMessageIterator> it(info.result->createIterator());
    return it->getObject(read, QXP::QXPNetworkServiceInfo::Reader(), 1134) == 0 ? read.status : -1;
}

// ---------------------------------------------------------------- templates

bool isTemplate(InProcessAgent& a, const std::string& id) { return a.setting(id, "template") == "1"; }

// The registered templates a request made of the run's VM: by the names a
// copy or a new template of it gets (a late host job of an earlier run may add
// templates of its own meanwhile).
size_t templatesOf(InProcessAgent& a, const Vm& vm)
{
    // Only templates carrying one of these names count, so templates of other VMs do not affect
    // this run's count.
    const std::set<std::string> names = {"Clone of " + vm.name, "Template of " + vm.name, vm.name + "-template"};
    size_t count = 0;
    // For each registered bundle, a later name or template line overrides an earlier one; a bundle
    // counts only with flag "1" and a listed name, for example "Clone of X" with flag "0" adds
    // nothing.
    for (const std::string& bundle : a.registered()) {
        std::string name, flag;
        for (const std::vector<std::string>& f : stateLines(bundle + "/config.tvs"))
            if (f.size() == 2 && f[0] == "name")
                name = f[1];
            else if (f.size() == 2 && f[0] == "template")
                flag = f[1];
        count += flag == "1" && names.count(name) == 1 ? 1 : 0;
    }
    return count;
}

// Drops the first and last character, so "{abc}" becomes "abc"; the requests below take the id
// this way under tag 1010.
std::string bare(const std::string& braced) { return braced.substr(1, braced.size() - 2); }

// The key/value arguments come first, then a sample whose configuration sets only its name,
// written under tag 2291.
MessageSP withSample(const std::vector<std::pair<std::string, std::string>>& args, const std::string& name)
{
    MessageSP message = makeArgs(args);
    QXL::QXLEnvSample sample;
    sample.configuration.reset(new QXP::QXPEnvConfig());
    sample.configuration->setName(name);
    std::unique_ptr<QXL::QXLMessageIterator> it(message->createIterator());
    it->putObject(sample, QXL::QXLEnvSample::Writer(), 2291);
    return message;
}

std::function<Answer(InProcessAgent&, const Vm&)> samples(const char* command, std::function<MessageSP(const Vm&)> args)
{
    return request("qxpsample_manager", command, std::move(args));
}

// Before-step for cases that need a template: the run's VM is converted without checking the
// answer, so a failed conversion shows up only in the later check.
void toTemplate(InProcessAgent& a, Vm& vm)
{
    a.call("qxpsample_manager", "convert_to_sample", makeArgs({{"1866", vm.id}}));
}

// One template made of the VM by the request, or none.
std::string oneMore(InProcessAgent& a, const Vm& vm, bool ok)
{
    // A success must leave exactly one matching template and a failure none; a count of 2 reads "2
    // templates made".
    const size_t made = templatesOf(a, vm);
    return expect(made == (ok ? 1u : 0u), std::to_string(made) + " templates made");
}

std::vector<SweepCase> sweepCases()
{
    // Each case gives its name, a before-step, the request, and a check of the host state that is
    // told whether the request succeeded.
    return {
        // Device manager.
        {"qxpdevm list_device", nothingBefore, request("qxpdevm", "list_device", noArgs()), readOnly},
        {"qxpdevm create_vm_device", nothingBefore,
         request("qxpdevm", "create_vm_device",
                 [](const Vm&) {
                     // The argument is one empty child typed as a hard disk; with readOnly as the
                     // check, the host must stay as it was whether the call succeeds or fails.
                     MessageSP args = envoptest::newMessage();
                     std::unique_ptr<QXL::QXLMessageIterator> it(args->createIterator());
                     it->addChild(1112);
                     it->setTypeName("http://qxp.localdomain/webservices/qxp/4.0.0/qxptypes", "vm_hard_diskType");
                     return args;
                 }),
         readOnly},
        // Network manager.
        {"qxpnetworkm list", nothingBefore, request("qxpnetworkm", "list", noArgs()), readOnly},
        {"qxpnetworkm add", nothingBefore,
         [](InProcessAgent& a, const Vm& vm) { return a.call("qxpnetworkm", "add", withDevice(adapterNamed(vm.name))); },
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             // The adapter must be stored exactly when the add succeeded.
             const bool stored = adapterStored(a, vm.name);
             return expect(stored == ok, ok ? "the added adapter is not stored" : "an adapter whose addition failed is stored");
         },
         0, 8, removeAdapters},
        {"qxpnetworkm set", addAdapter,
         [](InProcessAgent& a, const Vm& vm) {
             // A copy of the listed adapter is renamed, so the set request carries everything the
             // list gave except the new friendly name.
             boost::shared_ptr<QXL::QXLNetDevice> d = adapters[vm.name];
             if (!d)
                 return Answer();  // not made: the check says so
             boost::shared_ptr<QXP::QXPVirtualNetNIC> renamed(
                 new QXP::QXPVirtualNetNIC(dynamic_cast<const QXP::QXPVirtualNetNIC&>(*d)));
             renamed->friendlyName = vm.name + "-renamed";
             return a.call("qxpnetworkm", "set", withDevice(renamed));
         },
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             // On success only the new name may be stored; on failure only the old one; a null map
             // entry fails the check either way.
             const bool renamed = adapterStored(a, vm.name + "-renamed"), kept = adapterStored(a, vm.name);
             return expect(adapters[vm.name] && renamed == ok && kept != ok,
                           std::string(adapters[vm.name] ? "" : "no adapter was made; ") + "stored under its old name: " +
                               (kept ? "yes" : "no") + ", under its new name: " + (renamed ? "yes" : "no"));
         },
         0, 8, removeAdapters},
        {"qxpnetworkm del", addAdapter,
         [](InProcessAgent& a, const Vm& vm) {
             // Without an adapter no request is sent, and the default Answer goes to the check.
             boost::shared_ptr<QXL::QXLNetDevice> d = adapters[vm.name];
             return d ? a.call("qxpnetworkm", "del", withDevice(d)) : Answer();
         },
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             // A success must remove the adapter and a failure must keep it; either way the
             // adapter must have been made first.
             const bool stored = adapterStored(a, vm.name);
             return expect(adapters[vm.name] && stored != ok,
                           ok ? "the deleted adapter is still stored" : "an adapter whose deletion failed is gone");
         },
         0, 8, removeAdapters},
        {"qxpnetworkm get_network_service_info", nothingBefore,
         request("qxpnetworkm", "get_network_service_info", noArgs()), readOnly},
        {"qxpnetworkm stop_network_service",
         [](InProcessAgent& a, Vm&) { a.call("qxpnetworkm", "start_network_service", makeArgs({})); },
         request("qxpnetworkm", "stop_network_service", noArgs()),
         [](InProcessAgent& a, const Vm&, bool ok) {
             // The before-step starts the service, so a failed stop must leave it started and a
             // successful one stopped.
             const int status = serviceStatus(a);
             return expect(status == static_cast<int>(ok ? TSSE_STOPPED : TSSE_STARTED), "network service status " + std::to_string(status));
         }},
        {"qxpnetworkm start_network_service",
         [](InProcessAgent& a, Vm&) { a.call("qxpnetworkm", "stop_network_service", makeArgs({})); },
         request("qxpnetworkm", "start_network_service", noArgs()),
         [](InProcessAgent& a, const Vm&, bool ok) {
             // Mirror of the stop case: the service is stopped first, so only a successful start
             // may leave it started.
             const int status = serviceStatus(a);
             return expect(status == static_cast<int>(ok ? TSSE_STARTED : TSSE_STOPPED), "network service status " + std::to_string(status));
         }},
        // Sample manager.
        {"qxpsample_manager get", nothingBefore, samples("get", noArgs()), readOnly},
        {"qxpsample_manager add", nothingBefore,
         samples("add", [](const Vm& vm) { return withSample({}, vm.name + "-template"); }), oneMore, 1},
        {"qxpsample_manager convert_to_sample", nothingBefore,
         samples("convert_to_sample", [](const Vm& vm) { return makeArgs({{"1866", vm.id}}); }),
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             // The VM must stay registered either way, with the template flag set exactly when the
             // conversion succeeded.
             return expect(a.isRegistered(vm.id) && isTemplate(a, vm.id) == ok,
                           ok ? "the VM is not a template" : "a VM whose conversion failed is a template");
         }},
        {"qxpsample_manager convert_to_vm", toTemplate,
         samples("convert_to_vm", [](const Vm& vm) { return makeArgs({{"1010", bare(vm.id)}}); }),
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             // Unlike the conversion to a template, this request names the template by its id
             // without braces, under tag 1010.
             return expect(a.isRegistered(vm.id) && isTemplate(a, vm.id) != ok,
                           ok ? "the template is still a template" : "a template whose conversion failed is a VM");
         }},
        {"qxpsample_manager clone_to_sample", nothingBefore,
         samples("clone_to_sample", [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1152", ""}}); }),
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             // An empty string from oneMore means the count matched; only then is the source
             // checked, since cloning must never turn the source VM itself into a template.
             const std::string more = oneMore(a, vm, ok);
             return !more.empty() ? more : expect(!isTemplate(a, vm.id), "the source VM became a template");
         },
         1},
        {"qxpsample_manager clone", toTemplate,
         samples("clone", [](const Vm& vm) { return makeArgs({{"1010", bare(vm.id)}}); }), oneMore, 1},
        {"qxpsample_manager del", toTemplate,
         samples("del", [](const Vm& vm) { return makeArgs({{"1010", bare(vm.id)}}); }),
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             // Deleting a template must unregister it exactly when the answer is a success.
             return expect(a.isRegistered(vm.id) != ok,
                           ok ? "the deleted template is registered" : "a template whose deletion failed is gone");
         },
         -1},
        {"qxpsample_manager set", toTemplate,
         samples("set", [](const Vm& vm) { return withSample({{"1010", bare(vm.id)}}, vm.name + "-renamed"); }),
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             // The stored name follows the answer, and a successful or failed set must both leave
             // the template flag in place.
             const std::string name = a.setting(vm.id, "name");
             return expect(isTemplate(a, vm.id) && name == (ok ? vm.name + "-renamed" : vm.name),
                           "the template's stored name is " + name);
         }},
        // Computer operator.
        {"qxpcomputerm get_system", nothingBefore, request("qxpcomputerm", "get_system", noArgs()), readOnly},
    };
}

TEST_F(FaultSweep, EveryFailedSdkCallOfTheOtherOperatorsGivesAnAnswerTheHostAgreesWith)
{
    // The fixture reports setup problems in prepared; the sweep runs only when that text is empty.
    ASSERT_EQ("", prepared);
    sweepAll(*agent, sweepCases());
}

}  // namespace
