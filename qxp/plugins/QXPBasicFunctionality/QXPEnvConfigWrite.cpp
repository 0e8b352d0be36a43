// Writing an environment configuration into a VM: the entry of the write, its
// task chain around the general settings, and the settings writer.
//
// A write opens the VM's configuration edit, builds one chain of tasks from
// the request and the edited configuration (the devices are paired, created
// and removed while the chain is built, see QXPEnvWriteDevices.cpp), then runs
// the chain once: general settings, device tasks, boot order, commit, then the
// remote-desktop start and the access change on the committed VM.
#include "QXPEnvConfigRead.h"
#include "QXPEnvConfigWrite.h"
#include "QXPEnvMLocal.h"
#include "QXPEnvWriteTasks.h"

#include "QXPVmConfigEdit.h"

#include <QXPFunctionality/QXPShareConnection.h>

#include <QXL/QXLError.h>
#include <QXL/QXLUtils.h>

namespace QXP {

namespace Set {

Task::~Task() {}

namespace {

// The last task: the edited configuration goes back to its VM and is committed.
class Commit : public Task {
public:
    Commit(QXPVmConfigEdit& edit, QXPVirtualMachineConfigSP config) : m_edit(edit), m_config(std::move(config)) {}

    bool execute(QXPJobProgressReporter& reporter) override
    {
        if (m_config->vm()->setConfig(m_config) < 0)
            return true;
        return m_edit.commit(&reporter) < 0;
    }

private:
    QXPVmConfigEdit& m_edit;
    QXPVirtualMachineConfigSP m_config;
};

// The general settings (first task of every chain).
class Apply : public Decorator {
public:
    Apply(TaskPtr next, const QXPEnvConfig& env, QXPVirtualMachineConfigSP config, int flags)
        : Decorator(std::move(next)), m_env(env), m_config(std::move(config)), m_flags(flags)
    {
    }

    bool execute(QXPJobProgressReporter& reporter) override
    {
        if (setConfigToVM(m_config, m_env, m_flags) < 0)
            return true;
        return runNext(reporter);
    }

private:
    const QXPEnvConfig& m_env;
    QXPVirtualMachineConfigSP m_config;
    int m_flags;
};

// Changes the access for others on the committed VM, when the request gives it
// and it differs from the VM's.
class Access : public Decorator {
public:
    Access(TaskPtr next, const QXPEnvConfig& env, QXPVirtualMachineConfigSP config)
        : Decorator(std::move(next)), m_config(std::move(config))
    {
        int wanted = 0;
        if (env.getAccessForOthers(wanted) == 0)
            m_wanted = wanted;
    }

    bool execute(QXPJobProgressReporter& reporter) override
    {
        if (runNext(reporter))
            return true;
        if (!m_wanted.isSpecified())
            return false;
        QXPVirtualMachineAccessSP access;
        TVL_VM_ACCESS_FOR_OTHERS current = 0;
        if (m_config->getAccessRights(&access) < 0 || access->getAccessForOthers(&current) < 0)
            return true;
        const TVL_VM_ACCESS_FOR_OTHERS wanted = toTvlType<TVL_VM_ACCESS_FOR_OTHERS>(m_wanted.get());
        if (wanted == current)
            return false;
        if (access->setAccessForOthers(wanted) < 0)
            return true;
        return m_config->vm()->setAccessRights(access) < 0;
    }

private:
    QXL::QXLOptionalProperty<int> m_wanted;
    QXPVirtualMachineConfigSP m_config;
};

// Starts the VNC server of the committed VM when it runs, has a remote-desktop
// mode and its server is not started yet. Its state is read before the
// commit: a state that does not read fails the write before anything is
// committed. After the commit it is read again (a write that disables the VM
// stops it); when that read fails, the one before it stands.
class Desktop : public Decorator {
public:
    Desktop(TaskPtr next, const QXPVirtualMachineConfigSP& config) : Decorator(std::move(next)), m_vm(config->vm()) {}

    bool execute(QXPJobProgressReporter& reporter) override
    {
        VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE(), now = VIRTUAL_MACHINE_STATE();
        bool started = false, startedNow = false;
        if (m_vm->readState(&state, &started) < 0 || runNext(reporter))
            return true;
        if (m_vm->readState(&now, &startedNow) >= 0) {
            state = now;
            started = startedNow;
        }
        if (started || state != VMS_RUNNING)
            return false;
        QXPVirtualMachineConfigSP config;
        if (m_vm->getConfig(&config) < 0)
            return true;
        TVL_VM_REMOTE_DISPLAY_MODE mode = 0;
        config->getVNCMode(&mode);
        return mode != 0 && m_vm->startVncServer() < 0;
    }

private:
    QXPVirtualMachineSP m_vm;
};

// The assembly of one write.
class Chain {
public:
    Chain(QXPVmConfigEdit& edit, const QXPEnvConfig& env, QXPVirtualMachineConfigSP config)
        : m_edit(edit), m_env(env), m_config(std::move(config))
    {
    }

    // Builds the chain from its last task to its first. True on failure.
    bool prepare(int filter)
    {
        TaskPtr chain(new Commit(m_edit, m_config));
        if (filter & QXPEnvMLocal::FILTER_SETTINGS)
            chain.reset(new Desktop(std::move(chain), m_config));
        chain.reset(new Access(std::move(chain), m_env, m_config));
        if ((filter & QXPEnvMLocal::FILTER_DEVICES) &&
            Device::addDeviceTasks(m_env, m_config, chain, m_devices))
            return true;
        m_head.reset(new Apply(std::move(chain), m_env, m_config, filter & ~QXPEnvMLocal::FILTER_DEVICES));
        return false;
    }

    // Runs the chain once and drops it. True when every task succeeded.
    bool run(QXPJobProgressReporter& reporter)
    {
        if (!m_head)
            return false;
        const bool failed = m_head->execute(reporter);
        m_head.reset();
        return !failed;
    }

private:
    QXPVmConfigEdit& m_edit;
    const QXPEnvConfig& m_env;
    QXPVirtualMachineConfigSP m_config;
    TaskPtr m_head;
    // The records the device tasks point at.
    QXPVMDeviceList m_devices;
};

}  // namespace
}  // namespace Set

int QXPEnvMLocal::setConfigAndCommit(QXPVirtualMachineSP vm, const QXPEnvConfig& config, ConfigFilter filter)
{
    if (QXL::QXLRequestContextLocalSP context = getContextLocal())
        context->freportProgress("Setting Virtual Machine configuration");
    if (!vm)
        return -6;
    if (checkEnvConfigReadsBack(config) < 0)
        return -7;
    // The edit holds the VM's change gate until this write is over; when any
    // step fails before the commit, the edit is dropped as it goes.
    QXPVmConfigEdit edit(*vm);
    if (vm->refreshConfigOnlyOnUnix() < 0 || edit.begin(this) < 0)
        return -6;
    QXPVirtualMachineConfigSP vmConfig;
    if (vm->getConfig(&vmConfig) < 0)
        return -6;
    Set::Chain chain(edit, config, vmConfig);
    if (chain.prepare(filter))
        return -6;
    return chain.run(*this) ? 0 : -6;
}

// ---------------------------------------------------------------------------
// The settings writer

namespace {


// Whether a share address parses as the read parses it.
bool isParsableShareAddress(const std::string& address)
{
    return !QXPShareConnection::convertFromSamba(address).isEmpty();
}

}  // namespace

TVL_RESULT checkEnvConfigReadsBack(const QXPEnvConfig& env)
{
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    if (env.getDevices(devices) == 0 && devices.isSpecified()) {
        for (const QXPVMDeviceSP& device : devices.get()) {
            if (!device || !device->description.isSpecified())
                continue;
            const std::string& description = device->description.get();
            if (QXPShareConnection::isSambaPath(description) && !isParsableShareAddress(description))
                return checkTvlResult(TVL_ERR_INVALID_ARG, "Can't parse smb image path");
        }
    }
    QXL::QXLOptionalProperty<std::set<QXL::QXLQoS>> qoses;
    if (env.hasAttr(QXL::QXLVEnvConfig::ID_QOS) && env.getQoSes(qoses) == 0 && qoses.isSpecified()) {
        for (const QXL::QXLQoS& qos : qoses.get())
            if (qos.id.empty())
                return checkTvlResult(TVL_ERR_INVALID_ARG, "QoS id must be specified");
    }
    return 0;
}

namespace {

// The CPU limit: a limit in percent when the request gives one, else in MHz
// when it gives that; nothing when it gives neither.
TVL_RESULT setCPULimit(const QXPVirtualMachineConfigSP& config, const QXPEnvConfig& env)
{
    TVL_CPULIMIT_DATA limit = {0, 0};
    int value = 0;
    if (env.getCPULimit(value) == 0)
        limit.type = TCL_PERCENTS;
    else if (env.getCPULimitMhz(value) == 0)
        limit.type = TCL_MHZ;
    else
        return 0;
    limit.value = static_cast<TVL_UINT32>(value);
    return config->setCPULimitEx(&limit);
}

TVL_RESULT setStartStopOptions(const QXPVirtualMachineConfigSP& config, const QXPEnvConfig& env)
{
    TVL_RESULT result = setPropertyToVM(config, env, &QXPEnvConfig::getAutoStart, &QXPVirtualMachineConfig::setAutoStart);
    if (result < 0)
        return result;
    result = setPropertyToVM(config, env, &QXPEnvConfig::getAutoStartDelay, &QXPVirtualMachineConfig::setAutoStartDelay);
    if (result < 0)
        return result;
    result = setPropertyToVM(config, env, &QXPEnvConfig::getStartLoginMode, &QXPVirtualMachineConfig::setStartLoginMode);
    if (result < 0)
        return result;
    // The host keeps the start-up login and its password together. A side
    // not given is the VM's own: a password alone goes with the VM's login;
    // a login alone that is the VM's own (a record read back, which never
    // holds the password) changes nothing, and another is written with an
    // empty password. That is a new VM's: requests of another login without
    // a password for an existing VM are refused before the write
    // (QXPEnvMLocal::checkRequestedValues), as it would lose the password.
    std::string login, password;
    const bool loginGiven = env.getStartUserLogin(login) == 0;
    const bool passwordGiven = env.getStartUserPassword(password) == 0;
    if (loginGiven || passwordGiven) {
        std::string own;
        if (!(loginGiven && passwordGiven) && (result = config->getStartUserLogin(&own)) < 0)
            return result;
        if (!loginGiven)
            login = own;
        if (passwordGiven || login != own) {
            result = config->setStartUserCredentials(login, password);
            if (result < 0)
                return result;
        }
    }
    return setPropertyToVM(config, env, &QXPEnvConfig::getAutoStop, &QXPVirtualMachineConfig::setAutoStop);
}

// The QoS list lives in the custom properties, category "qoses": entry n as
// "id<n>", "soft<n>" (when given) and "hard<n>". A given list replaces the
// stored one; an absent list leaves it.
TVL_RESULT setQoSes(const QXPVirtualMachineConfigSP& config, const QXPEnvConfig& env)
{
    // A list that is not there is not given; one that is there must read.
    if (!env.hasAttr(QXL::QXLVEnvConfig::ID_QOS))
        return 0;
    QXL::QXLOptionalProperty<std::set<QXL::QXLQoS>> qoses;
    TVL_RESULT result = checkQXLResult(env.getQoSes(qoses), "Can't get the QoSes list", TVL_ERR_INVALID_ARG);
    if (result < 0 || !qoses.isSpecified())
        return result;
    // Written in one change of the stored text (linear in the list).
    std::vector<std::pair<std::string, std::string>> values;
    values.reserve(3 * qoses.get().size());
    long n = 0;
    for (const QXL::QXLQoS& qos : qoses.get()) {
        const std::string number = QXL::longToStr(n++);
        values.emplace_back("id" + number, qos.id);
        if (qos.soft.isSpecified())
            values.emplace_back("soft" + number, QXL::longlongToStr(qos.soft.get()));
        values.emplace_back("hard" + number, QXL::longlongToStr(qos.hard));
    }
    return checkTvlResult(config->setCustomCategory("qoses", values), "Can't set the QoS entries");
}

// The guest system. A VM whose current code already reads as the requested
// platform and name keeps its code: several codes share one name, and codes
// the vocabulary lacks read as "other", so writing back what was read must
// not replace the VM's exact code.
TVL_RESULT setGuestOS(const QXPVirtualMachineConfigSP& config, const QXPEnvConfig& env)
{
    QXL::QXLOS os;
    if (env.getOS(os) != 0)
        return 0;
    unsigned current = 0;
    if (config->getGuestOS(&current) >= 0) {
        const QXL::QXLOS& now = guestOSRecord(current);
        if (now.platform == os.platform && now.name == os.name)
            return 0;
    }
    return config->setGuestOS(findGuestOSCode(os));
}

// Refuses early a change of the access for others that the session could not
// make after the commit (only the VM's owner may change it).
TVL_RESULT checkAccessOwner(const QXPVirtualMachineConfigSP& config, const QXPEnvConfig& env)
{
    int wanted = 0;
    if (env.getAccessForOthers(wanted) != 0)
        return 0;
    QXPVirtualMachineAccessSP access;
    TVL_RESULT result = config->getAccessRights(&access);
    if (result < 0)
        return result;
    TVL_VM_ACCESS_FOR_OTHERS current = 0;
    result = access->getAccessForOthers(&current);
    if (result < 0)
        return result;
    if (wanted == fromTvlType<int>(current))
        return 0;
    bool owner = false;
    result = access->isCurrentSessionOwner(&owner);
    if (result < 0)
        return result;
    return owner ? 0 : checkTvlResult(TVL_ERR_INVALID_ARG, "Can't set access rights: only owner can change it");
}

}  // namespace

int setConfigToVM(QXPVirtualMachineConfigSP config, const QXPEnvConfig& env, int flags)
{
    typedef QXPVirtualMachineConfig C;
    typedef QXPEnvConfig E;
    typedef QXL::QXLEnvConfig L;
    typedef QXL::QXLVEnvConfig V;
    if (flags & SET_CONFIG_NAME) {
        const TVL_RESULT result = setPropertyToVM(config, env, &L::getName, &C::setName);
        if (result < 0)
            return result;
    }
    if (!(flags & SET_CONFIG_SETTINGS))
        return 0;

    // One step per setting, in this order; the first failure ends the write.
    // CPU units, I/O priority and limits are written only when given, so a
    // partial write keeps the VM's values and a new VM the server's defaults.
#define QXP_ROW(getter, setter) \
    [](const QXPVirtualMachineConfigSP& c, const E& e) { return setPropertyToVM(c, e, getter, setter); }
#define QXP_STEP(step) [](const QXPVirtualMachineConfigSP& c, const E& e) { return step(c, e); }
    TVL_RESULT (*const steps[])(const QXPVirtualMachineConfigSP&, const E&) = {
        QXP_ROW(&L::getDescription, &C::setDescription),
        QXP_ROW(&E::getMemorySize, &C::setMemorySize),
        QXP_ROW(&E::getVideoMemorySize, &C::setVideoMemorySize),
        QXP_ROW(&E::getCPUCount, &C::setCPUCount),
        QXP_ROW(&E::getOfflineManagementEnabled, &C::setOfflineManagementEnabled),
        QXP_ROW(&E::getToolsAutoUpdateEnabled, &C::setToolsAutoUpdateEnabled),
        QXP_ROW(&E::getUseDefaultAnswers, &C::setUseDefaultAnswers),
        QXP_ROW(&E::getUserSharedFoldersEnabled, &C::setUserSharedFoldersEnabled),
        QXP_ROW(&E::getOfflineServices, &C::setOfflineServices),
        QXP_ROW(&E::getCPUMode, &C::setCPUMode),
        QXP_ROW(&E::getCPUUnits, &C::setCPUUnits),
        QXP_ROW(&E::getIoPriority, &C::setIoPriority),
        QXP_ROW(&E::getIoLimit, &C::setIoLimit),
        QXP_ROW(&E::getIopsLimit, &C::setIopsLimit),
        QXP_STEP(setCPULimit),
        QXP_ROW(&E::getCPUAccelLevel, &C::setCPUAccelLevel),
        QXP_STEP(setStartStopOptions),
        QXP_ROW(&E::getWindowMode, &C::setWindowMode),
        QXP_ROW(&E::getGuestSharingEnabled, &C::setGuestSharingEnabled),
        QXP_ROW(&E::getGuestSharingAutoMount, &C::setGuestSharingAutoMount),
        QXP_ROW(&E::getHostSharingEnabled, &C::setHostSharingEnabled),
        QXP_ROW(&E::getHostSharingLocal, &C::setHostSharingLocal),
        QXP_ROW(&E::getHostSharingGlobal, &C::setHostSharingGlobal),
        QXP_ROW(&E::getDiskCacheWriteBack, &C::setDiskCacheWriteBack),
        QXP_ROW(&E::getCloseAppOnShutdown, &C::setCloseAppOnShutdown),
        QXP_ROW(&E::getSystemFlags, &C::setSystemFlags),
        QXP_ROW(&E::getForegroundPriority, &C::setForegroundPriority),
        QXP_ROW(&E::getBackgroundPriority, &C::setBackgroundPriority),
        QXP_ROW(&L::getHostname, &C::setHostname),
        QXP_ROW(&E::getIcon, &C::setIcon),
        QXP_ROW(&E::getShowTaskBar, &C::setShowTaskBar),
        QXP_ROW(&E::getRelocateTaskBar, &C::setRelocateTaskBar),
        QXP_ROW(&E::getExcludeDock, &C::setExcludeDock),
        QXP_ROW(&E::getMultiDisplay, &C::setMultiDisplay),
        QXP_ROW(&E::getTemplate, &C::setTemplate),
        QXP_ROW(&E::getAdditionalScreenResolutionsEnabled, &C::setAdditionalScreenResolutionsEnabled),
        QXP_ROW(&E::getOSScreenResolutionInFullScreenModeEnabled, &C::setOSScreenResolutionInFullScreenModeEnabled),
        QXP_ROW(&E::getAppInDockMode, &C::setAppInDockMode),
        QXP_ROW(&E::getDockIconType, &C::setDockIconType),
        QXP_ROW(&E::getVNCMode, &C::setVNCMode),
        QXP_ROW(&E::getVNCPort, &C::setVNCPort),
        QXP_ROW(&E::getVNCNetworkInterface, &C::setVNCNetworkInterface),
        QXP_ROW(&E::getVNCPassword, &C::setVNCPassword),
        QXP_ROW(&V::getDisabled, &C::setDisabled),
        QXP_ROW(&L::getBaseSampleId, &C::setSampleID),
        QXP_ROW(&E::getOriginSample, &C::setOriginSample),
        QXP_ROW(&E::getRateBound, &C::setRateBound),
        QXP_ROW(&E::getBootEfi, &C::setBootEfi),
        QXP_ROW(&E::getRatesList, &C::setRatesList),
        QXP_STEP(setQoSes),
        QXP_STEP(setGuestOS),
        QXP_STEP(checkAccessOwner),
    };
#undef QXP_ROW
#undef QXP_STEP
    for (auto step : steps) {
        const TVL_RESULT result = step(config, env);
        if (result < 0)
            return result;
    }
    return 0;
}

}  // namespace QXP
