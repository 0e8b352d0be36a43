// QXPServer: the dispatcher configuration and user profile with their edits,
// and the host information of a server configuration.
#include "QXPJobCall.h"
#include "QXPSDK.h"
#include "QXPServer.h"

#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>

#include <mutex>

namespace QXP {

using detail::JobCall;

namespace {

// The answer of the three offline service methods at the end of this file.
const TVL_RESULT kNotImplemented = TVL_RESULT_CODE(0x80000008u);

// The raw handle of an object; a missing object reaches the SDK as the null
// handle, which it refuses.
TVL_HANDLE rawOf(const QXPHandleSP& object) { return object ? object->handle() : nullptr; }

// A property getter of this family: the out pointer must be given; the value
// is stored only on success (texts become empty on failure).
template <class T, class Getter>
TVL_RESULT getProperty(T* value, Getter getter, const QXPHandleSP& object, const char* title) {
    // The out pointer is checked before the SDK is called.
    QXL_CHECK(QXP_COMPONENT, value);
    return SDK.propertyFromSDK(*value, getter, rawOf(object), title);
}

template <class T, class Setter>
TVL_RESULT setProperty(const T& value, Setter setter, const QXPHandleSP& object, const char* title) {
    return SDK.propertyToSDK(value, setter, rawOf(object), title);
}

// Minimum recommended memory of a new VM in MB by guest OS version code.
int recommendedMinimumMemory(unsigned int os) {
    // Inclusive range test: in(0x802, 0x806) holds for 0x802 through 0x806.
    const auto in = [os](unsigned int first, unsigned int last) { return os >= first && os <= last; };
    // The tests run in order and the first match wins. For example, 0x805 is not in the 16 or 32
    // lists, falls in in(0x802, 0x806) and gives 64; a code named nowhere, such as 0x700, gives
    // 128.
    if (os == 0x801 || os == 0x8FF || os == 0xC01 || os == 0xCFF)
        return 16;
    if (os == 0xB01 || os == 0xBFF)
        return 32;
    if (in(0x802, 0x806) || in(0x901, 0x90A) || os == 0x9FF || in(0xB02, 0xB05) || os == 0xFF02 || os == 0xFFFF)
        return 64;
    if (os == 0x80A || os == 0xA03 || in(0xD01, 0xD03) || os == 0xDFF || os == 0xE02)
        return 256;
    if (os == 0x809)
        return 512;
    if (os == 0x702)
        return 1024;
    return 128;
}

// The memory a new VM of the guest OS version gets, in MB, on a host with
// that much memory (0 when it could not be read).
int optimalMemory(unsigned int os, int hostMemory) {
    // The family is bits 8 to 15 of the code: 0x807 >> 8 is 8, and 0xB04 >> 8 is 11.
    const unsigned int family = (os >> 8) & 0xFF;
    switch (family) {
        case 8:
            switch (os) {
                case 0x801: return 64;
                case 0x802:
                case 0x805: return 128;
                case 0x803:
                case 0x804:
                case 0x806: return 256;
                // The only case that depends on host memory. A failed host read arrives as 0,
                // which is at most 1023 and gives 256; a 2048 MB host gives 512.
                case 0x807: return hostMemory <= 1023 ? 256 : 512;
                case 0x808: return 384;
                case 0x809:
                case 0x80A: return 512;
                // Family 8 codes not listed, such as 0x80F, get 256.
                default: return 256;
            }
        case 7: return 1024;
        // 0xB03 through 0xB05 get 256; any other family 11 code, such as 0xB01, gets 128.
        case 11: return os >= 0xB03 && os <= 0xB05 ? 256 : 128;
        case 12: return 32;
        // Any family not listed gets 256 whatever the host memory.
        default: return 256;
    }
}

}  // namespace

// ---------------------------------------------------------------- dispatcher configuration

TVL_RESULT QXPServer::getDispatcherConfig(QXPHandleSP* config) const {
    // Without a session, this returns before any SDK call; otherwise fetchObject stores the
    // fetched configuration object in *config.
    QXL_CHECK(QXP_COMPONENT, config);
    QXPHandleSP h = guardedHandle();
    if (!h)
        return TVL_RESULT_CODE(0x80000009u);
    return fetchObject(SDK.TvlSrv_GetCommonPrefs(h->handle()), "Can't get dispatcher configuration", config);
}

namespace {

// The gate every dispatcher configuration edit of the process holds.
std::mutex& dispatcherEditGate() {
    // A function-local static is initialized once, on first use, and is safe under concurrent
    // first calls; one mutex serves every QXPServer in the process.
    static std::mutex gate;
    return gate;
}

}  // namespace

namespace {

// A job whose wait failed may still run on the server. The server keys an
// edit by session, so a begin or commit left running could take the next
// edit's place (a commit of this copy would then overwrite what the next edit
// stores): it is waited for once more while the gate is still held. The
// failure stays the answer.
void settle(JobCall& call) {
    // The wait time is the commit's, both for a failed begin and for a failed commit.
    call.job.settle(SDK.getWaitTime(QXPSDK::WAIT_COMMIT_DISPATCHER_CONFIG));
}

}  // namespace

TVL_RESULT QXPServer::beginDispatcherConfigEdit(QXPDispatcherConfigEdit* edit) {
    // The out edit must not already hold an open edit.
    QXL_CHECK(QXP_COMPONENT, edit && !edit->isOpen());
    // Locked before the configuration is fetched, so the fetch and the begin both happen while no
    // other edit can begin or commit.
    std::unique_lock<std::mutex> gate(dispatcherEditGate());
    // Cleared so a failed fetch leaves no configuration from an earlier edit.
    edit->m_config.reset();
    const TVL_RESULT fetched = getDispatcherConfig(&edit->m_config);
    // Every return before the move below drops the unique_lock and releases the gate.
    if (fetched < 0)
        return fetched;
    QXPHandleSP h = guardedHandle();
    if (!h)
        return TVL_RESULT_CODE(0x80000009u);
    JobCall begin(SDK.TvlSrv_CommonPrefsBeginEdit(h->handle()), "Can't begin dispatcher configuration editing");
    if (begin.result < 0) {
        // Settled before the return releases the gate, so the next edit cannot begin while this
        // begin may still run.
        settle(begin);
        return begin.result;
    }
    // The lock moves into the edit, so the gate stays held after this returns, until
    // commitDispatcherConfigEdit takes it back.
    edit->m_gate = std::move(gate);
    return 0;
}

TVL_RESULT QXPServer::commitDispatcherConfigEdit(QXPDispatcherConfigEdit& edit) {
    if (!edit.isOpen()) {
        // Nothing is sent to the server and no lock is touched.
        QXL::setErrorMessage("%s", "Can't commit changes to dispatcher configuration: no edit was begun");
        return TVL_RESULT_CODE(0x80000009u);
    }
    // The edit ends here whatever the commit answers.
    QXPDispatcherConfigEdit ended;
    // The lock moves into the local ended, whose destructor releases the gate when this returns,
    // on every path including the missing-session one.
    std::swap(ended.m_gate, edit.m_gate);
    QXPHandleSP h = guardedHandle();
    if (!h)
        return TVL_RESULT_CODE(0x80000009u);
    // The configuration fetched at the edit's begin, with the caller's changes on it, is the one
    // committed, with a longer wait than a plain job.
    JobCall commit(SDK.TvlSrv_CommonPrefsCommit(h->handle(), rawOf(edit.m_config)),
                   "Can't commit changes to dispatcher configuration",
                   SDK.getWaitTime(QXPSDK::WAIT_COMMIT_DISPATCHER_CONFIG));
    // True only when the commit failed and the job's outcome was never read, meaning the server
    // may still have applied it; a successful commit sets it false.
    edit.m_mayHaveCommitted = commit.result < 0 && commit.job.outcomeUnread();
    if (commit.result < 0)
        settle(commit);
    return commit.result;
}

// ---------------------------------------------------------------- user profile

TVL_RESULT QXPServer::getUserProfile(QXPHandleSP* profile) const {
    // The out pointer is checked before the session.
    QXL_CHECK(QXP_COMPONENT, profile);
    QXPHandleSP h = guardedHandle();
    if (!h)
        return TVL_RESULT_CODE(0x80000009u);
    return fetchObject(SDK.TvlSrv_GetUserProfile(h->handle()), "Can't get user profile settings", profile);
}

TVL_RESULT QXPServer::beginUserProfileEdit(QXPHandleSP* profile) {
    QXL_CHECK(QXP_COMPONENT, profile);
    const QXPHandleSP h = handleObject();
    // The profile is fetched before editing begins, so a fetch failure returns with no edit begun;
    // a failed begin leaves *profile filled.
    const TVL_RESULT fetched =
        fetchObject(SDK.TvlSrv_GetUserProfile(h->handle()), "Can't get user profile settings", profile);
    if (fetched < 0)
        return fetched;
    // Unlike the dispatcher configuration edit, no gate is held between this begin and the commit.
    return JobCall(SDK.TvlSrv_UserProfileBeginEdit(h->handle()), "Can't start user profile editing").result;
}

TVL_RESULT QXPServer::commitUserProfileEdit(QXPHandleSP profile) {
    const QXPHandleSP h = handleObject();
    // A missing profile reaches the SDK as the null handle; the commit has its own wait time.
    return JobCall(SDK.TvlSrv_UserProfileCommit(h->handle(), rawOf(profile)),
                   "Can't commit changes to user profile settings", SDK.getWaitTime(QXPSDK::WAIT_COMMIT_USER_PROFILE))
        .result;
}

// ---------------------------------------------------------------- setters

TVL_RESULT QXPServer::setDefaultBackupFolder(const std::string& folder, QXPHandleSP config) {
    // Each setter forwards its value and the given object to setProperty; only the object passed
    // is changed, and a missing object reaches the SDK as the null handle.
    return setProperty(folder, SDK.TvlDispCfg_SetDefaultBackupDirectory, config,
                       "Can't set default virtual machines backups folder");
}
TVL_RESULT QXPServer::setDefaultVNCNetworkInterface(const std::string& host, QXPHandleSP config) {
    return setProperty(host, SDK.TvlDispCfg_SetDefaultVNCHostName, config, "Can't set default VNC network interface");
}
TVL_RESULT QXPServer::setDefaultVNCPort(int port, QXPHandleSP config) {
    return setProperty(port, SDK.TvlDispCfg_SetVNCBasePort, config, "Can't set default VNC port");
}
TVL_RESULT QXPServer::setMaxReservedMemoryLimit(int size, QXPHandleSP config) {
    return setProperty(size, SDK.TvlDispCfg_SetMaxReservMemLimit, config,
                       "Can't set max reserved for all virtual machines memory size");
}
TVL_RESULT QXPServer::setMinReservedMemoryLimit(int size, QXPHandleSP config) {
    return setProperty(size, SDK.TvlDispCfg_SetMinReservMemLimit, config,
                       "Can't set min reserved for all virtual machines memory size");
}
TVL_RESULT QXPServer::setMaxVMMemorySize(int size, QXPHandleSP config) {
    return setProperty(size, SDK.TvlDispCfg_SetMaxVmMem, config, "Can't set max virtual machine memory size");
}
TVL_RESULT QXPServer::setMinVMMemorySize(int size, QXPHandleSP config) {
    return setProperty(size, SDK.TvlDispCfg_SetMinVmMem, config, "Can't set min virtual machine memory size");
}
TVL_RESULT QXPServer::setReservedVMMemorySize(int size, QXPHandleSP config) {
    return setProperty(size, SDK.TvlDispCfg_SetReservedMemLimit, config,
                       "Can't set reserved for all virtual machines memory size");
}
TVL_RESULT QXPServer::setAutoAdjustReservedVMMemorySize(bool enabled, QXPHandleSP config) {
    return setProperty(enabled, SDK.TvlDispCfg_SetAdjustMemAuto, config,
                       "Can't set auto adjust reserved for all virtual machines memory size flag");
}
TVL_RESULT QXPServer::setVMDirUuid(const std::string& uuid, QXPHandleSP profile) {
    return setProperty(uuid, SDK.TvlUsrCfg_SetVmDirUuid, profile, "Can't set VM directory UUID");
}
TVL_RESULT QXPServer::setDefaultUserVMFolder(const std::string& folder, QXPHandleSP profile) {
    return setProperty(folder, SDK.TvlUsrCfg_SetDefaultVmFolder, profile, "Can't set default virtual machines folder");
}

// ---------------------------------------------------------------- getters of the edited objects

TVL_RESULT QXPServer::getDefaultVNCPort(int* port, QXPHandleSP config) const {
    // Each getter stores through its out pointer only on success; a null out pointer fails the
    // check in getProperty.
    return getProperty(port, SDK.TvlDispCfg_GetVNCBasePort, config, "Can't get default VNC port");
}
TVL_RESULT QXPServer::getMaxReservedMemoryLimit(int* size, QXPHandleSP config) const {
    return getProperty(size, SDK.TvlDispCfg_GetMaxReservMemLimit, config,
                       "Can't get max reserved for all virtual machines memory size");
}
TVL_RESULT QXPServer::getMinReservedMemoryLimit(int* size, QXPHandleSP config) const {
    return getProperty(size, SDK.TvlDispCfg_GetMinReservMemLimit, config,
                       "Can't get min reserved for all virtual machines memory size");
}
TVL_RESULT QXPServer::getMaxVMMemorySize(int* size, QXPHandleSP config) const {
    return getProperty(size, SDK.TvlDispCfg_GetMaxVmMem, config, "Can't get max virtual machine memory size");
}
TVL_RESULT QXPServer::getMinVMMemorySize(int* size, QXPHandleSP config) const {
    return getProperty(size, SDK.TvlDispCfg_GetMinVmMem, config, "Can't get min virtual machine memory size");
}
TVL_RESULT QXPServer::getReservedVMMemorySize(int* size, QXPHandleSP config) const {
    return getProperty(size, SDK.TvlDispCfg_GetReservedMemLimit, config,
                       "Can't get reserved for virtual machines memory size");
}
TVL_RESULT QXPServer::getAutoAdjustReservedVMMemorySize(bool* enabled, QXPHandleSP config) const {
    return getProperty(enabled, SDK.TvlDispCfg_IsAdjustMemAuto, config,
                       "Can't get auto adjust reserved for virtual machines memory size flag");
}
TVL_RESULT QXPServer::getDefaultBackupFolder(std::string* folder, QXPHandleSP config) const {
    return getProperty(folder, SDK.TvlDispCfg_GetDefaultBackupDirectory, config,
                       "Can't get default virtual machines backups folder");
}
TVL_RESULT QXPServer::getDefaultVNCNetworkInterface(std::string* host, QXPHandleSP config) const {
    return getProperty(host, SDK.TvlDispCfg_GetDefaultVNCHostName, config, "Can't get default VNC network interface");
}
TVL_RESULT QXPServer::getDefaultVMFolder(std::string* folder, QXPHandleSP config) const {
    return getProperty(folder, SDK.TvlDispCfg_GetDefaultVmDir, config, "Can't get default virtual machines folder");
}
TVL_RESULT QXPServer::getVMDirUuid(std::string* uuid, QXPHandleSP profile) const {
    return getProperty(uuid, SDK.TvlUsrCfg_GetVmDirUuid, profile, "Can't get VM directory UUID");
}
TVL_RESULT QXPServer::getDefaultUserVMFolder(std::string* folder, QXPHandleSP profile) const {
    return getProperty(folder, SDK.TvlUsrCfg_GetDefaultVmFolder, profile, "Can't get default virtual machine folder");
}
TVL_RESULT QXPServer::canChangeServerSettings(bool* allowed, QXPHandleSP profile) const {
    return getProperty(allowed, SDK.TvlUsrCfg_CanChangeSrvSets, profile,
                       "Can't get change server settings enabled flag");
}
TVL_RESULT QXPServer::canUseManagementConsole(bool* allowed, QXPHandleSP profile) const {
    return getProperty(allowed, SDK.TvlUsrCfg_CanUseMngConsole, profile, "Can't get use management console flag");
}

// ---------------------------------------------------------------- host information

TVL_RESULT QXPServer::getCPUCount(int* count, QXPHandleSP config) const {
    // These read the server configuration object the caller passes.
    return getProperty(count, SDK.TvlSrvCfg_GetCpuCount, config, "Can't get server CPU count");
}
TVL_RESULT QXPServer::getCPUSpeed(int* speed, QXPHandleSP config) const {
    return getProperty(speed, SDK.TvlSrvCfg_GetCpuSpeed, config, "Can't get server CPU speed");
}
TVL_RESULT QXPServer::getCPUModel(std::string* model, QXPHandleSP config) const {
    return getProperty(model, SDK.TvlSrvCfg_GetCpuModel, config, "Can't get server CPU model");
}
TVL_RESULT QXPServer::getCPUMode(TVL_CPU_MODE* mode, QXPHandleSP config) const {
    return getProperty(mode, SDK.TvlSrvCfg_GetCpuMode, config, "Can't get server CPU architecture");
}
TVL_RESULT QXPServer::getCPUHvt(TVL_CPU_HVT* hvt, QXPHandleSP config) const {
    return getProperty(hvt, SDK.TvlSrvCfg_GetCpuHvt, config, "Can't get server CPU hardware virtualization type");
}
TVL_RESULT QXPServer::isVTdSupported(bool* supported, QXPHandleSP config) const {
    return getProperty(supported, SDK.TvlSrvCfg_IsVtdSupported, config, "Can't get VT-d supported property for server");
}
TVL_RESULT QXPServer::getMemorySize(int* size, QXPHandleSP config) const {
    return getProperty(size, SDK.TvlSrvCfg_GetHostRamSize, config, "Can't get server memory size");
}
TVL_RESULT QXPServer::getOSType(TVL_HOST_OS_TYPE* type, QXPHandleSP config) const {
    return getProperty(type, SDK.TvlSrvCfg_GetHostOsType, config, "Can't get server host operating system type");
}
TVL_RESULT QXPServer::getOSName(std::string* name, QXPHandleSP config) const {
    return getProperty(name, SDK.TvlSrvCfg_GetHostOsStrPresentation, config, "Can't get server OS name");
}

TVL_RESULT QXPServer::getOSVersion(int* major, int* minor, int* subminor, QXPHandleSP config) const {
    // All three out pointers are checked before any read.
    QXL_CHECK(QXP_COMPONENT, major && minor && subminor);
    // The reads stop at the first failure, leaving earlier outputs stored: if minor fails, *major
    // holds its value and *subminor is untouched.
    TVL_RESULT result = getProperty(major, SDK.TvlSrvCfg_GetHostOsMajor, config, "Can't get server OS major version");
    if (result >= 0)
        result = getProperty(minor, SDK.TvlSrvCfg_GetHostOsMinor, config, "Can't get server OS minor version");
    if (result >= 0)
        result = getProperty(subminor, SDK.TvlSrvCfg_GetHostOsSubMinor, config, "Can't get server OS subminor version");
    // Any non-negative result is reported as 0.
    return result < 0 ? result : 0;
}

TVL_RESULT QXPServer::isUSBSupported(bool* supported) const {
    QXL_CHECK(QXP_COMPONENT, supported);
    QXPHandleSP config;
    // This fetches the server configuration itself rather than taking one from the caller; a fetch
    // failure returns before the property read.
    const TVL_RESULT result = getServerConfig(&config);
    if (result < 0)
        return result;
    return getProperty(supported, SDK.TvlSrvCfg_IsUsbSupported, config, "Can't get USB supported property for server");
}

TVL_RESULT QXPServer::isDefaultSoundEnabled(bool* enabled) const {
    QXL_CHECK(QXP_COMPONENT, enabled);
    QXPHandleSP config;
    // Same as isUSBSupported: the configuration is fetched here first.
    const TVL_RESULT result = getServerConfig(&config);
    if (result < 0)
        return result;
    return getProperty(enabled, SDK.TvlSrvCfg_IsSoundDefaultEnabled, config,
                       "Can't get default sound enabled property for server");
}

TVL_RESULT QXPServer::getDefaultVideoMemorySize(int* size, unsigned int osVersion, bool is3D, QXPHandleSP config) const {
    QXL_CHECK(QXP_COMPONENT, size);
    TVL_UINT32 value = 0;
    // The value is read into a local, so *size changes only on success; is3D reaches the SDK as 1
    // or 0.
    const TVL_RESULT result = checkTvlResult(
        SDK.TvlVmCfg_GetDefaultVideoRamSize(osVersion, rawOf(config), is3D ? 1 : 0, &value),
        "Can't get default video RAM size");
    if (result >= 0)
        *size = static_cast<int>(value);
    return result;
}

TVL_RESULT QXPServer::getRecommendedVMMemorySizeRange(unsigned int osVersion, int* minimum, int* maximum,
                                                      QXPHandleSP dispatcherConfig) const {
    QXL_CHECK(QXP_COMPONENT, minimum && maximum);
    // The maximum comes from the dispatcher configuration; if that read fails, *minimum is left
    // unchanged.
    const TVL_RESULT result = getProperty(maximum, SDK.TvlDispCfg_GetRecommendMaxVmMem, dispatcherConfig,
                                          "Can't get recommended virtual machine memory size");
    if (result < 0)
        return result;
    *minimum = recommendedMinimumMemory(osVersion);
    return 0;
}

// The third argument is not read.
TVL_RESULT QXPServer::getOptimalVMMemorySize(unsigned int osVersion, int* size, QXPHandleSP /*unused*/,
                                             QXPHandleSP serverConfig) const {
    QXL_CHECK(QXP_COMPONENT, size);
    int hostMemory = 0;
    // A failed host memory read is not an error: hostMemory becomes 0, so, for example, 0x807
    // gives 256. This method returns 0 whenever size is given.
    if (getMemorySize(&hostMemory, serverConfig) < 0)
        hostMemory = 0;
    *size = optimalMemory(osVersion, hostMemory);
    return 0;
}

// These return kNotImplemented without reading their arguments.
TVL_RESULT QXPServer::updateOfflineService(QXPHandleSP) { return kNotImplemented; }
TVL_RESULT QXPServer::deleteOfflineService(QXPHandleSP) { return kNotImplemented; }
TVL_RESULT QXPServer::getOfflineServices(std::vector<QXPHandleSP>&) const { return kNotImplemented; }

}  // namespace QXP
