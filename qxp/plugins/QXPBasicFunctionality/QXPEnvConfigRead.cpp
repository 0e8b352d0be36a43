// Reading a VM's settings into an environment configuration, the environment
// status of a VM state, and the guest-OS table of the plug-in's vocabulary.
// The devices are read in QXPEnvReadDevices.cpp.
#include "QXPEnvConfigRead.h"
#include "QXPEnvMLocal.h"
#include "QXPEnvReadInternal.h"

#include <QXPSDK.h>

#include <QXL/QXLComputerMLocal.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLVocabulary.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

namespace QXP {

namespace EnvRead {
const char* const kVocabulary = "QXPBasicFunctionality";
const char* const kGuestOSCategory = "guest_os_type";
}  // namespace EnvRead

namespace {


// The environment type of the plug-in set's VMs.
const char* const kEnvType = "talvane";

// ---------------------------------------------------------------------------
// Copying one property.

// VM configuration getter -> environment setter. The getter's failure is
// returned as it is; a setter that refuses the value gives 0x80000009. The
// value is handed over as the setter's type (an SDK code as its integer, a
// text as a given optional).
template <class VmValue, class Env, class EnvValue>
TVL_RESULT setPropertyToEnv(const QXPVirtualMachineConfig& source,
                            TVL_RESULT (QXPVirtualMachineConfig::*getter)(VmValue*) const, QXPEnvConfig& target,
                            int (Env::*setter)(const EnvValue&))
{
    VmValue value{};
    const TVL_RESULT result = (source.*getter)(&value);
    if (result < 0)
        return result;
    // The same type (a text) is passed as it is, not through a copy; a text
    // the setter takes as an optional one is moved into it.
    if constexpr (std::is_same<VmValue, EnvValue>::value)
        return (target.*setter)(value) != 0 ? TVL_ERR_INVALID_ARG : 0;
    else
        return (target.*setter)(static_cast<EnvValue>(std::move(value))) != 0 ? TVL_ERR_INVALID_ARG : 0;
}

// A value of the VM itself, which cannot fail (the VM reads 0 or false when
// the SDK does).
template <class VmValue, class Env, class EnvValue>
TVL_RESULT setPropertyToEnv(const QXPVirtualMachine& source, VmValue (QXPVirtualMachine::*getter)() const,
                            QXPEnvConfig& target, int (Env::*setter)(const EnvValue&))
{
    return (target.*setter)(static_cast<EnvValue>((source.*getter)())) != 0 ? TVL_ERR_INVALID_ARG : 0;
}

typedef QXPVirtualMachine::RunState RunState;
typedef TVL_RESULT (*EnvStep)(const QXPVirtualMachineConfig&, const RunState&, QXPEnvConfig&);

// ---------------------------------------------------------------------------
// Steps with rules of their own.

TVL_RESULT fillEnvAutoStart(const QXPVirtualMachineConfig& vm, QXPEnvConfig& env)
{
    TVL_RESULT result = setPropertyToEnv(vm, &QXPVirtualMachineConfig::getAutoStart, env, &QXPEnvConfig::setAutoStart);
    if (result < 0)
        return result;
    result = setPropertyToEnv(vm, &QXPVirtualMachineConfig::getAutoStartDelay, env, &QXPEnvConfig::setAutoStartDelay);
    if (result < 0)
        return result;
    result = setPropertyToEnv(vm, &QXPVirtualMachineConfig::getStartLoginMode, env,
                              &QXPEnvConfig::setStartLoginMode);
    if (result < 0)
        return result;
    result = setPropertyToEnv(vm, &QXPVirtualMachineConfig::getStartUserLogin, env,
                              &QXPEnvConfig::setStartUserLogin);
    if (result < 0)
        return result;
    return setPropertyToEnv(vm, &QXPVirtualMachineConfig::getAutoStop, env, &QXPEnvConfig::setAutoStop);
}

// The template the VM was made from; an empty id leaves the field as it is.
TVL_RESULT fillEnvBaseSampleId(const QXPVirtualMachineConfig& vm, QXPEnvConfig& env)
{
    QXL::QXLGUID id;
    const TVL_RESULT result = vm.getSampleID(&id);
    if (result < 0)
        return result;
    if (id != QXL::QXLGUID() && env.setBaseSampleId(QXL::QXLOptionalProperty<QXL::QXLGUID>(id)) != 0)
        return TVL_ERR_INVALID_ARG;
    return 0;
}

TVL_RESULT fillEnvAccess(const QXPVirtualMachineConfig& vm, QXPEnvConfig& env)
{
    QXPVirtualMachineAccessSP access;
    TVL_RESULT result = vm.getAccessRights(&access);
    if (result < 0)
        return result;
    TVL_VM_ACCESS_FOR_OTHERS others = 0;
    result = access->getAccessForOthers(&others);
    if (result < 0)
        return result;
    return env.setAccessForOthers(static_cast<int>(others)) != 0 ? TVL_ERR_INVALID_ARG : 0;
}

// The QoS entries id<i>, soft<i>, hard<i> for i = 0, 1, ... up to the first
// missing id; an entry without a hard limit fails the read. The category is
// read in one walk: each entry is then one look-up.
TVL_RESULT fillEnvQoSes(const QXPVirtualMachineConfig& vm, QXPEnvConfig& env)
{
    std::map<std::string, std::string> stored;
    const TVL_RESULT read = checkTvlResult(vm.getCustomCategory("qoses", &stored), "Can't get the QoS entries");
    if (read < 0)
        return read;
    const auto valueOf = [&stored](const char* name, long index) {
        const auto it = stored.find(name + QXL::longToStr(index));
        return it == stored.end() ? std::string() : it->second;
    };
    std::set<QXL::QXLQoS> records;
    for (long i = 0;; ++i) {
        const std::string id = valueOf("id", i);
        if (id.empty())
            break;
        QXL::QXLQoS record(id);
        const std::string soft = valueOf("soft", i), hard = valueOf("hard", i);
        if (!soft.empty())
            record.soft = QXL::strToLonglong(soft);
        if (hard.empty())
            return checkTvlResult(TVL_ERR_INVALID_ARG, "QoS hard limit must be specified");
        record.hard = QXL::strToLonglong(hard);
        records.insert(record);
    }
    QXL::QXLOptionalProperty<std::set<QXL::QXLQoS>> qoses;
    if (!records.empty())
        qoses = records;
    return checkQXLResult(env.setQoSes(qoses), "Can't set the QoSes list", TVL_ERR_INVALID_ARG);
}

// The host's system information, read until it is read once; only its
// architecture is used here. Concurrent first readers wait for one another.
std::string hostArchitecture()
{
    static std::mutex mutex;
    static std::atomic<bool> filled(false);
    static QXL::QXLSystemInfo info;  // written under the mutex, only before filled is set
    if (filled.load(std::memory_order_acquire))
        return info.architecture;
    std::lock_guard<std::mutex> lock(mutex);
    if (!filled.load(std::memory_order_relaxed)) {
        QXL::QXLComputerMLocal computer((QXL::QXLAccessProviderSP()));
        QXL::QXLSystemInfo read;
        if (computer.getSystem(&read) == 0) {
            info = read;
            filled.store(true, std::memory_order_release);
        }
    }
    return info.architecture;
}

// The guest system of the VM as the plug-in's vocabulary names it, and the
// architecture of the host the agent runs on.
TVL_RESULT fillEnvOS(const QXPVirtualMachineConfig& vm, QXPEnvConfig& env)
{
    unsigned code = 0;
    const TVL_RESULT result = vm.getGuestOS(&code);
    if (result < 0)
        return result;
    env.setOS(guestOSRecord(code));

    if (env.setArchitecture(QXL::QXLOptionalProperty<std::string>(hostArchitecture())) != 0) {
        QXL::setErrorMessage("Can't set architecture");
        return TVL_ERR_INVALID_ARG;
    }
    return 0;
}

// A limit in percent (type 3) or in MHz (any other type).
TVL_RESULT fillEnvCPULimit(const QXPVirtualMachineConfig& vm, QXPEnvConfig& env)
{
    TVL_CPULIMIT_DATA limit;
    limit.value = 0;
    limit.type = 3;
    const TVL_RESULT result = vm.getCPULimitEx(&limit);
    if (result < 0)
        return result;
    if (limit.type == 3)
        env.setCPULimit(static_cast<int>(limit.value));
    else
        env.setCPULimitMhz(static_cast<int>(limit.value));
    return result;
}

// ---------------------------------------------------------------------------
// The steps of a read, in order. The VM's remote-desktop password is a secret
// and is not among them: every read returns the configuration to its
// requester, so the password stays with the VM (the console request answers
// it on its own).

TVL_RESULT fillEnvGeneral(const QXPVirtualMachineConfig& vm, const RunState& run, QXPEnvConfig& env)
{
    typedef QXPVirtualMachineConfig C;
    typedef QXPEnvConfig E;
// One copied setting: VM configuration getter -> environment setter.
#define QXP_ENV_COPY(getter, setter) \
    [](const C& v, const RunState&, E& e) { return setPropertyToEnv(v, &C::getter, e, &E::setter); }
// One value of the VM's run state, read once for the record.
#define QXP_ENV_COPY_RUN(field, Type, setter) \
    [](const C&, const RunState& r, E& e) { return e.setter(static_cast<Type>(r.field)) != 0 ? TVL_ERR_INVALID_ARG : 0; }
// A step with rules of its own.
#define QXP_ENV_STEP(step) [](const C& v, const RunState&, E& e) { return step(v, e); }
    const EnvStep steps[] = {
        QXP_ENV_COPY(getName, setName),
        QXP_ENV_COPY(getDescription, setDescription),
        QXP_ENV_COPY(getHomePath, setHomePath),
        QXP_ENV_COPY(getMemorySize, setMemorySize),
        QXP_ENV_COPY(getVideoMemorySize, setVideoMemorySize),
        QXP_ENV_COPY(getCPUCount, setCPUCount),
        QXP_ENV_COPY(getCPUMode, setCPUMode),
        QXP_ENV_COPY(getCPUUnits, setCPUUnits),
        QXP_ENV_COPY(getIoPriority, setIoPriority),
        QXP_ENV_COPY(getIoLimit, setIoLimit),
        QXP_ENV_COPY(getIopsLimit, setIopsLimit),
        QXP_ENV_COPY(getOfflineManagementEnabled, setOfflineManagementEnabled),
        QXP_ENV_COPY(getToolsAutoUpdateEnabled, setToolsAutoUpdateEnabled),
        QXP_ENV_COPY(getUseDefaultAnswers, setUseDefaultAnswers),
        QXP_ENV_COPY(getUserSharedFoldersEnabled, setUserSharedFoldersEnabled),
        QXP_ENV_COPY(getOfflineServices, setOfflineServices),
        QXP_ENV_COPY(getCPUAccelLevel, setCPUAccelLevel),
        QXP_ENV_STEP(fillEnvAutoStart),
        QXP_ENV_COPY(getWindowMode, setWindowMode),
        QXP_ENV_COPY(getLastModifiedDate, setLastModifiedDate),
        QXP_ENV_COPY(getLastModifierName, setLastModifierName),
        QXP_ENV_COPY(getGuestSharingEnabled, setGuestSharingEnabled),
        QXP_ENV_COPY(getGuestSharingAutoMount, setGuestSharingAutoMount),
        QXP_ENV_COPY(getHostSharingEnabled, setHostSharingEnabled),
        QXP_ENV_COPY(getHostSharingLocal, setHostSharingLocal),
        QXP_ENV_COPY(getHostSharingGlobal, setHostSharingGlobal),
        QXP_ENV_COPY(getDiskCacheWriteBack, setDiskCacheWriteBack),
        QXP_ENV_COPY(getCloseAppOnShutdown, setCloseAppOnShutdown),
        QXP_ENV_COPY(getSystemFlags, setSystemFlags),
        QXP_ENV_COPY(getForegroundPriority, setForegroundPriority),
        QXP_ENV_COPY(getBackgroundPriority, setBackgroundPriority),
        QXP_ENV_COPY(getServerHostName, setServerHostName),
        QXP_ENV_COPY(getHostname, setHostname),
        QXP_ENV_COPY(getIcon, setIcon),
        QXP_ENV_COPY(getShowTaskBar, setShowTaskBar),
        QXP_ENV_COPY(getRelocateTaskBar, setRelocateTaskBar),
        QXP_ENV_COPY(getExcludeDock, setExcludeDock),
        QXP_ENV_COPY(getMultiDisplay, setMultiDisplay),
        QXP_ENV_COPY(isTemplate, setTemplate),
        QXP_ENV_COPY(getAdditionalScreenResolutionsEnabled, setAdditionalScreenResolutionsEnabled),
        QXP_ENV_COPY(getOSScreenResolutionInFullScreenModeEnabled, setOSScreenResolutionInFullScreenModeEnabled),
        QXP_ENV_COPY(getAppInDockMode, setAppInDockMode),
        QXP_ENV_COPY(getDockIconType, setDockIconType),
        QXP_ENV_COPY(getVNCMode, setVNCMode),
        QXP_ENV_COPY(getVNCPort, setVNCPort),
        QXP_ENV_COPY(getVNCNetworkInterface, setVNCNetworkInterface),
        QXP_ENV_COPY(getDisabled, setDisabled),
        QXP_ENV_STEP(fillEnvBaseSampleId),
        QXP_ENV_COPY(getOriginSample, setOriginSample),
        // The tools state only when it was read: a failed read's 0 would say
        // "possibly installed".
        [](const C&, const RunState& r, E& e) {
            return !r.toolsRead || e.setToolsStatus(static_cast<int>(r.tools)) == 0 ? 0 : TVL_ERR_INVALID_ARG;
        },
        QXP_ENV_COPY_RUN(vncStarted, bool, setVNCStarted),
        QXP_ENV_COPY(getRateBound, setRateBound),
        QXP_ENV_COPY(getBootEfi, setBootEfi),
        QXP_ENV_COPY(getRatesList, setRatesList),
        QXP_ENV_STEP(fillEnvAccess),
        QXP_ENV_STEP(fillEnvQoSes),
        QXP_ENV_STEP(fillEnvOS),
    };
#undef QXP_ENV_COPY
#undef QXP_ENV_COPY_RUN
#undef QXP_ENV_STEP
    for (EnvStep step : steps) {
        const TVL_RESULT result = step(vm, run, env);
        if (result < 0)
            return result;
    }
    return 0;
}

// The table's entry for one vocabulary parameter: its id as a nonzero
// unsigned number (decimal, "0x" hexadecimal or leading-zero octal), or 0
// when the id is no such number.
unsigned guestOSCode(const std::string& id)
{
    if (id.empty() || id[0] == '-' || id[0] == '+')
        return 0;
    errno = 0;
    char* end = nullptr;
    const unsigned long code = std::strtoul(id.c_str(), &end, 0);
    if (errno != 0 || end == id.c_str() || *end != '\0' || code > UINT_MAX)
        return 0;
    return static_cast<unsigned>(code);
}

}  // namespace

// ---------------------------------------------------------------------------

namespace EnvRead {

GuestOSTypes readGuestOSTypes(const QXL::QXLVocMap& vocabulary)
{
    GuestOSTypes table;
    std::unique_ptr<QXL::QXLVocParameterIterator> it(vocabulary.readCategory(kGuestOSCategory));
    if (!it)
        return table;
    for (int more = it->firstParameter(); more == 0; more = it->nextParameter()) {
        std::string name, platform, version, id;
        it->getAttribute("name", name);
        it->getAttribute("platform", platform);
        it->getAttribute("version", version);
        if (it->getID(id) != 0)
            continue;
        const unsigned code = guestOSCode(id);
        if (code == 0)
            continue;
        QXL::QXLOS os;
        os.name = name;
        os.platform = platform;
        if (!version.empty())
            os.version = version;
        table[code] = os;
    }
    return table;
}

std::string formatFixed(double x, int n)
{
    double p = 1;
    for (int i = 0; i < n; ++i)
        p *= 10;
    const double y = x + 0.5 / p;
    const double whole = std::floor(y);
    const long fraction = static_cast<long>(std::floor((y - whole) * p));
    return QXL::longToStr(static_cast<long>(whole)) + "." + QXL::longToStr(fraction);
}

}  // namespace EnvRead

const GuestOSTypes& guestOSTypes()
{
    // Built by the first caller; concurrent first callers wait for it.
    static const GuestOSTypes table = [] {
        QXL::QXLVocMapSP vocabulary = QXL::vocCacheLocal()->getVocabulary(EnvRead::kVocabulary);
        if (!vocabulary) {
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_WARNING, "No vocabulary %s: guest systems read as unknown",
                                       EnvRead::kVocabulary);
            return GuestOSTypes();
        }
        return EnvRead::readGuestOSTypes(*vocabulary);
    }();
    return table;
}

const QXL::QXLOS& guestOSRecord(unsigned code)
{
    static const QXL::QXLOS none;
    const GuestOSTypes& table = guestOSTypes();
    GuestOSTypes::const_iterator os = table.find(code);
    if (os == table.end())
        os = table.find(GUEST_OS_OTHER);
    return os != table.end() ? os->second : none;
}

unsigned findGuestOSCode(const QXL::QXLOS& os)
{
    for (const GuestOSTypes::value_type& entry : guestOSTypes())
        if (entry.second.platform == os.platform && entry.second.name == os.name)
            return entry.first;
    return GUEST_OS_OTHER;
}

bool readGuestOSCode(QXPVirtualMachineSP vm, unsigned& code)
{
    QXPVirtualMachineConfigSP config;
    if (vm->getConfig(&config) < 0)
        return true;
    unsigned read = 0;
    if (config->getGuestOS(&read) < 0)
        return true;
    code = read;
    return false;
}

TVL_RESULT checkQXLResult(int qxlResult, const char* title, TVL_RESULT tvlResult)
{
    if (qxlResult == 0)
        return 0;
    setTvlMessage(title, tvlResultToString(tvlResult).c_str());
    return tvlResult;
}

void getStateAndTransition(VIRTUAL_MACHINE_STATE state, int& status, int& transition)
{
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "%d", static_cast<int>(state));
    struct Entry {
        VIRTUAL_MACHINE_STATE state;
        int status;
        int transition;
    };
    static const Entry map[] = {
        {0x30000001u, 3, 0},  {0x30000002u, 3, 4},  {0x30000003u, 3, 16}, {0x30000004u, 6, 0},
        {0x30000005u, 10, 0}, {0x30000006u, 6, 18}, {0x30000007u, 6, 5},  {0x30000008u, 3, 15},
        {0x30000009u, 5, 0},  {0x3000000au, 3, 15}, {0x3000000bu, 6, 20}, {0x3000000cu, 6, 18},
        {0x3000000du, 10, 19}, {0x3000000eu, 3, 10}, {0x3000000fu, 3, 15}, {0x30000010u, 5, 19},
    };
    for (const Entry& entry : map) {
        if (entry.state == state) {
            status = entry.status;
            transition = entry.transition;
            return;
        }
    }
    status = 0;
    transition = 1;
}

QXL::QXLEnvStatus makeEnvStatus(VIRTUAL_MACHINE_STATE state)
{
    int status = 0;
    int transition = 0;
    getStateAndTransition(state, status, transition);
    return QXL::QXLEnvStatus(status, transition);
}

TVL_RESULT fillEnvConfig(QXPVirtualMachineSP vm, QXPEnvConfig& config, VIRTUAL_MACHINE_STATE* state)
{
    QXPVirtualMachineConfigSP vmConfig;
    const TVL_RESULT result = vm->getConfig(&vmConfig);
    return result < 0 ? result : fillEnvConfigFrom(vmConfig, config, state);
}

TVL_RESULT fillEnvConfigFrom(QXPVirtualMachineConfigSP vmConfig, QXPEnvConfig& config, VIRTUAL_MACHINE_STATE* state)
{
    config.setType(kEnvType);
    // The record reads several custom properties (origin, disabled flag,
    // QoS entries): the stored text is read and parsed once for all of them.
    const QXPVirtualMachineConfig::CustomPropertiesReadScope customProperties(*vmConfig);
    const RunState run = vmConfig->vm()->getRunState();
    if (state)
        *state = run.state;
    TVL_RESULT result = fillEnvGeneral(*vmConfig, run, config);
    if (result < 0)
        return result;
    result = fillEnvDevices(vmConfig, run, config);
    if (result < 0)
        return result;
    result = fillEnvCPULimit(*vmConfig, config);
    return result < 0 ? result : 0;
}

int QXPEnvMLocal::convertVMConfigToEnv(QXPVirtualMachineSP vm, QXPEnvConfig& config)
{
    return fillEnvConfig(vm, config) < 0 ? -6 : 0;
}

}  // namespace QXP
