/*
 * Carries out the local sample manager's template operations on the local server: listing, adding,
 * changing and deleting templates, copying them, and turning VMs into templates and back, plus the
 * plug-in's registration of this class as the local factory. Each operation looks up its VM or
 * template on the local server, makes a fresh QXPEnvMLocal for each manager step, and reports
 * progress through report. Every copy goes through copyToTemplate, which picks a unique name and
 * has the VMAutoDestroyer passed by its caller make and hold the new template.
 */
#include "QXPSampleMLocal.h"

#include "QXPBasicFunctionalityLocal.h"
#include "QXPSampleManagerLocal.h"
#include "QXPVmConfigEdit.h"

#include <QXPFunctionality/QXPLibFunctionality.h>

#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>
#include <QXL/QXLFunctional.h>
#include <QXL/QXLUtils.h>

namespace QXP {

namespace {

// Lets init and fini be called more than once: a repeated init registers nothing more, and a fini
// without a registration unregisters nothing.
bool g_registered = false;

const char kMustBeStopped[] = "Virtual Environment must be stopped before it can be converted(cloned) to template";

std::string nameOf(const QXPVirtualMachine& vm)
{
    std::string name;
    vm.getName(&name);
    return name;
}

// The sample's configuration as the plug-in's configuration class; -1 with
// the text when the sample carries none.
int requireConfiguration(const QXL::QXLEnvSample& sample)
{
    if (sample.configuration)
        return 0;
    QXL::setErrorMessage("Sample configuration is absent");
    return -1;
}

}  // namespace

QXPSampleMLocal::QXPSampleMLocal(QXL::QXLAccessProviderSP access)
    : QXL::QXLRequestModificatorLocal<QXPSampleM>(access)
{
}

QXPSampleMLocal::~QXPSampleMLocal() = default;

void QXPSampleMLocal::report(const std::string& text)
{
    // Without a request context there is no requester, so the progress text is dropped.
    QXL::QXLRequestContextLocalSP context = getContextLocal();
    if (context)
        context->freportProgress("%s", text.c_str());
}

std::unique_ptr<QXPEnvMLocal> QXPSampleMLocal::envManager(bool progress)
{
    // Steps that report progress sync the manager with this request's handler; the others run
    // without one.
    std::unique_ptr<QXPEnvMLocal> manager(new QXPEnvMLocal(QXL::QXLAccessProviderSP()));
    if (progress)
        manager->sync(getProgressHandler(), "");
    return manager;
}

int QXPSampleMLocal::get(std::vector<QXL::QXLEnvSample>* samples, const std::set<QXL::QXLGUID>& ids)
{
    QXL_CHECK(QXP_COMPONENT, samples != nullptr);
    // Cleared first, so a -6 answer leaves an empty list rather than earlier contents.
    samples->clear();
    QXL::QXLEnvIDList eids;
    for (const QXL::QXLGUID& id : ids)
        eids.insert(QXL::QXLEID(id));
    QXL::QXLEnvList envs;
    if (envManager(false)->getTemplateInfo(eids, &envs, 0) < 0)
        return -6;
    for (const QXL::QXLEnvSP& env : envs) {
        // A template without a configuration still gets an empty QXPEnvConfig, so every returned
        // sample carries a non-null configuration.
        boost::shared_ptr<QXL::QXLEnvConfig> config(
            env->getConfig() ? new QXPEnvConfig(*env->getConfig()) : new QXPEnvConfig());
        samples->push_back(QXL::QXLEnvSample(QXL::QXLGUID(env->getEID()), config));
    }
    return 0;
}

int QXPSampleMLocal::add(const QXL::QXLEnvSample& sample, QXL::QXLGUID* id)
{
    QXL_CHECK(QXP_COMPONENT, id != nullptr);
    if (requireConfiguration(sample) != 0)
        return -1;
    QXPEnvConfig config(*sample.configuration);
    // The flag on this copy of the configuration is what makes the created environment a template
    // rather than a VM.
    config.setTemplate(true);
    QXL::QXLEnvSP env;
    const int made = envManager(true)->create(&env, config, std::set<std::string>(), false, QXL::QXLEID::EID_INVALID);
    if (made == 400)
        return made;  // a value out of its range or bound: nothing was made
    // A creation that reports success but returns no environment also counts as a failure, since
    // there is no id to answer.
    if (made != 0 || !env)
        return -6;
    *id = QXL::QXLGUID(env->getEID());
    return 0;
}

int QXPSampleMLocal::del(const std::set<QXL::QXLGUID>& ids)
{
    int result = 0;
    // A failure does not end the loop, and each later failure overwrites the result: for ids A
    // (not found) then B (destroy fails) the answer is -6; in the opposite order it is -8.
    for (const QXL::QXLGUID& id : ids) {
        QXPVirtualMachineSP sample;
        if (QXPEnvMLocal::localServer().findTemplate(QXL::QXLEID(id), sample) < 0) {
            result = -8;
            continue;
        }
        report("Deleting VM Template \"" + nameOf(*sample) + "\"");
        if (sample->destroy(this) < 0)
            result = -6;
    }
    return result;
}

int QXPSampleMLocal::set(const QXL::QXLGUID& id, const QXL::QXLEnvSample& sample, QXL::QXLEnvSample* out)
{
    if (requireConfiguration(sample) != 0)
        return -1;
    const int result = envManager(false)->setTemplate(QXL::QXLEID(id), *sample.configuration, nullptr);
    // The manager's result is passed on unchanged, and nothing is read back when the caller asked
    // for no answer.
    if (result != 0 || out == nullptr)
        return result;
    // The answer is the template as stored now.
    QXPEnvConfigSP stored(new QXPEnvConfig());
    // When the stored configuration cannot be read back, the change still succeeded: 0 is answered
    // and out is left as it was.
    if (getEnvConfig(QXL::QXLEID(id), *stored) == 0) {
        out->id = id;
        out->configuration = stored;
    }
    return 0;
}

TVL_RESULT QXPSampleMLocal::getRegisteredNames(std::set<std::string>& names)
{
    QXPVirtualMachinesList vms;
    const TVL_RESULT listed = QXPEnvMLocal::localServer().getVMObjects(vms, QXL::QXLEnvIDList());
    if (listed < 0)
        return listed;
    for (const QXPVirtualMachineSP& vm : vms) {
        std::string name;
        const TVL_RESULT read = vm->getName(&name);
        if (read < 0)
            return read;
        // Names are added to the caller's set, so names it already holds (such as those of copies
        // being made) stay in it.
        names.insert(name);
    }
    return 0;
}

int QXPSampleMLocal::clone(const QXL::QXLGUID& id, QXL::QXLGUID* newId)
{
    QXL_CHECK(QXP_COMPONENT, newId != nullptr);
    QXPVirtualMachineSP sample;
    if (QXPEnvMLocal::localServer().findTemplate(QXL::QXLEID(id), sample) < 0)
        return -6;
    VMAutoDestroyer guard;
    return copyToTemplate(sample, "Clone of ", newId, guard);
}

int QXPSampleMLocal::convertToVm(const QXL::QXLGUID& id, QXL::QXLEID* eid)
{
    QXL_CHECK(QXP_COMPONENT, eid != nullptr);
    QXPVirtualMachineSP sample;
    if (QXPEnvMLocal::localServer().findTemplate(QXL::QXLEID(id), sample) < 0)
        return -8;
    report("Setting VM Template configuration for \"" + nameOf(*sample) + "\"");
    QXPEnvConfig config;
    // The configuration carries only the cleared flag and is committed with FILTER_ALL; the change
    // gate is held only for that commit.
    config.setTemplate(false);
    {
        QXPVmChangeGate gate(*sample);
        if (envManager(false)->setConfigAndCommit(sample, config, QXPEnvMLocal::FILTER_ALL) != 0)
            return -6;
    }
    *eid = QXL::QXLEID(id);
    return 0;
}

int QXPSampleMLocal::convertToTempl(const QXL::QXLEID& eid, bool stop, QXL::QXLGUID* id)
{
    return cloneConvertVmImpl(eid, false, stop, id);
}

int QXPSampleMLocal::cloneToTempl(const QXL::QXLEID& eid, bool stop, QXL::QXLGUID* id)
{
    return cloneConvertVmImpl(eid, true, stop, id);
}

int QXPSampleMLocal::cloneConvertVmImpl(const QXL::QXLEID& eid, bool clone, bool stop, QXL::QXLGUID* id)
{
    QXL_CHECK(QXP_COMPONENT, id != nullptr);
    QXPVirtualMachineSP vm;
    if (QXPEnvMLocal::localServer().findVM(eid, vm) < 0)
        return -8;
    // What is done depends on the state: one that does not read fails the
    // request before anything changes.
    VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
    if (vm->readState(&state) < 0)
        return -6;
    // Read before any stop, so only a source that was running is started again: a running source
    // with stop and clone set is stopped, copied, then restarted, while a paused one is stopped
    // and left stopped.
    const bool wasRunning = state == VMS_RUNNING;
    if (stop) {
        const int stopped = envManager(true)->stop(eid, false);
        if (stopped != 0)
            return stopped;
    } else if (state != VMS_STOPPED) {
        QXL::setErrorMessage(kMustBeStopped);
        return -1;
    }
    // A copy is deleted again when the request fails after it, the start of
    // its source included; a conversion works in place and deletes nothing.
    VMAutoDestroyer guard;
    int result = clone ? cloneToTemplImpl(vm, id, guard) : convertToTemplImpl(vm, id);
    // A converted VM is a template now and never started again.
    if (stop && clone && wasRunning) {
        // Starting the source may overwrite the thread's error text. The copy's failure text is
        // saved first: a start failure replaces both code and text, and a successful start
        // restores the copy's text.
        const std::string failure = QXL::getErrorMessage();
        const int started = envManager(true)->start(eid);
        if (started != 0)
            result = started;
        else if (result != 0)
            QXL::setErrorMessage("%s", failure.c_str());
    }
    guard.check(result);
    return result;
}

int QXPSampleMLocal::convertToTemplImpl(QXPVirtualMachineSP vm, QXL::QXLGUID* id)
{
    report("Creating VM Template \"" + nameOf(*vm) + "\"");
    // The id is read before the change: once the template flag is stored,
    // a failure must not be answered.
    QXL::QXLGUID uuid;
    if (vm->getUuid(uuid) < 0)
        return -6;
    QXPEnvConfig config;
    config.setTemplate(true);
    {
        QXPVmChangeGate gate(*vm);
        if (envManager(false)->setConfigAndCommit(vm, config, QXPEnvMLocal::FILTER_ALL) != 0)
            return -6;
    }
    *id = uuid;
    return 0;
}

int QXPSampleMLocal::cloneToTemplImpl(QXPVirtualMachineSP vm, QXL::QXLGUID* id, VMAutoDestroyer& guard)
{
    std::vector<QXL::QXLEnvSample> templates;
    if (get(&templates, std::set<QXL::QXLGUID>()) != 0)
        return -1;
    return copyToTemplate(vm, "Template of ", id, guard);
}

int QXPSampleMLocal::copyToTemplate(QXPVirtualMachineSP source, const std::string& prefix, QXL::QXLGUID* id,
                                    VMAutoDestroyer& guard)
{
    // The copy's name is made of the source's: a name that can't be read
    // fails the copy before anything is made.
    std::string sourceName;
    if (source->getName(&sourceName) < 0)
        return -6;
    // Names that noted creations hold are counted as taken together with the registered ones, so a
    // copy made meanwhile by another request does not get the same name. For a source "Web" the
    // name is "Template of Web", changed by makeUniqueName when that is taken.
    std::set<std::string> names = VMAutoDestroyer::heldNames();
    if (getRegisteredNames(names) < 0)
        return -6;
    std::string name = prefix + sourceName;
    QXL::makeUniqueName(name, names);
    report("Creating VM Template \"" + name + "\"");
    // The copy is the job's result (its outcome settled before the answer):
    // the answer names it, and a failure after it deletes it.
    QXPVirtualMachineSP made;
    VMAutoDestroyer::CopyOptions copying;
    copying.asTemplate = true;
    // The copy runs within the request's time limit, or 0 when there is no request context.
    copying.timeLimit = getContextLocal() ? getContextLocal()->getTimeout() : 0;
    copying.reporter = this;
    if (!guard.cloneOf(source, name, std::string(), copying, &made))
        return guard.result();
    QXL::QXLGUID uuid;
    // A copy whose uuid cannot be read fails with -6 through the guard, which still holds the
    // copy.
    if (!guard.tvlCheck(made->getUuid(uuid), -6))
        return guard.result();
    *id = uuid;
    return 0;
}

}  // namespace QXP

using namespace QXP;

extern "C" int initQXPSampleManagerLocal()
{
    if (g_registered)
        return 0;
    // The local implementation is registered under kFactoryKey in the sample manager multiplexer
    // of the functionality kit.
    QXPLibFunctionality::kit()->getQXPSampleMMultiplexer()->registerLocalFactory(
        QXL::QXLFunctionalMultiplexer<QXPSampleMSP>::LocalFactorySP(
            new QXL::QXLFunctionalFactoryLocalImpl<QXPSampleMSP, QXPSampleMLocal>()),
        kFactoryKey);
    g_registered = true;
    return 0;
}

extern "C" int finiQXPSampleManagerLocal()
{
    if (!g_registered)
        return 0;
    // Removes the registration under the same key that init used.
    QXPLibFunctionality::kit()->getQXPSampleMMultiplexer()->unregisterLocalFactory(kFactoryKey);
    g_registered = false;
    return 0;
}
