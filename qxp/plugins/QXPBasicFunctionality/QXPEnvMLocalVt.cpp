// The host as a virtualisation host (version, hardware virtualisation, the
// server's settings for VMs), pictures of a VM's screen and how to reach a
// VM's console.
#include "QXPEnvMLocal.h"

#include "QXPEnvConfigRead.h"
#include "QXPSDK.h"
#include "QXPVirtualMachineConfig.h"

#include <QXPFunctionality/QXPVtInfo.h>

#include <QXL/QXLDebug.h>
#include <QXL/QXLElementIds.h>
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLRequestAgent.h>
#include <QXL/QXLUtils.h>

#include <sys/stat.h>

#include <memory>

namespace QXP {

namespace {

// ensureFolder also gives this text when the backup folder cannot be made, so a failed backup
// folder reads as a VM folder failure.
const char* const kCantCreateFolder = "Can't create directory for default folder of Virtual Machines";

// Where the stock pictures of the plug-in lie.
std::string stockPicture(const char* name)
{
    return QXL::QXLInstanceFolders::plugins().leaf("QXPBasicFunctionality").leaf(name).str();
}

// For example "/vms" gives "/vms/" and "/vms/" is kept; an empty path would give "/", though
// readFolder never passes one.
std::string withTrailingSlash(const std::string& path)
{
    return !path.empty() && path.back() == '/' ? path : path + "/";
}

bool isDirectory(const std::string& path)
{
    struct stat st;
    // ::stat follows symbolic links, so a link to a folder counts as a folder; a path that cannot
    // be read counts as none.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the folder with its parents unless it exists; on failure the error
// text of the folder refusal and 0x80000009.
TVL_RESULT ensureFolder(const std::string& path)
{
    // The check comes first so mkDeepDir runs only for a missing folder, and its 0 is taken as the
    // folder now being there.
    if (isDirectory(path) || QXL::mkDeepDir(path) == 0)
        return 0;
    return checkQXLResult(-6, kCantCreateFolder, TVL_ERR_INVALID_ARG);
}

// Reads one setting into an optional member: given only when the read
// succeeded. A failed read is not reported.
template <class T, class Read>
void readOptional(QXL::QXLOptionalProperty<T>& member, Read read)
{
    T value = T();
    if (read(&value) >= 0)
        member = value;
}

// A folder text: given only when read and not empty, with a "/" at its end.
template <class Read>
void readFolder(QXL::QXLOptionalProperty<std::string>& member, Read read)
{
    std::string folder;
    // An empty folder is treated like a failed read, so a reader of the settings cannot tell the
    // two apart.
    if (read(&folder) >= 0 && !folder.empty())
        member = withTrailingSlash(folder);
}

// The memory rows of every guest system of the table, in ascending order of
// its code; a row whose sizes cannot all be read is left out.
std::vector<QXPGuestOSMemoryRequirements> memoryRequirements(const QXPServer& server, QXPHandleSP dispatcher,
                                                             QXPHandleSP serverConfig)
{
    std::vector<QXPGuestOSMemoryRequirements> rows;
    // entry.first is the guest code the server's memory getters take; osType and osName keep their
    // defaults when the table leaves them unset.
    for (const auto& entry : guestOSTypes()) {
        QXPGuestOSMemoryRequirements row;
        if (entry.second.platform.isSpecified())
            row.osType = entry.second.platform.get();
        if (entry.second.name.isSpecified())
            row.osName = entry.second.name.get();
        // The three reads stop at the first failure, so one failing size drops the whole row
        // rather than leaving it partly filled.
        if (server.getOptimalVMMemorySize(entry.first, &row.optimalMemorySize, dispatcher, serverConfig) < 0 ||
            server.getRecommendedVMMemorySizeRange(entry.first, &row.minRecommendedMemorySize,
                                                   &row.maxRecommendedMemorySize, dispatcher) < 0 ||
            server.getDefaultVideoMemorySize(&row.defaultVideoMemorySize, entry.first, false, serverConfig) < 0)
            continue;
        rows.push_back(row);
    }
    return rows;
}

// Calls the dispatcher setter of a given member; true when it failed.
template <class T, class Set>
bool setIfGiven(const QXL::QXLOptionalProperty<T>& member, Set set)
{
    // An unspecified member calls nothing and counts as success; in setVtSettings's chain, the
    // first failing setter ends it and later ones are not tried.
    return member.isSpecified() && set(member.get()) < 0;
}

// The thumbnail's height for the screen: the screen's proportions at the
// given width. False when no picture of that width can be made.
bool thumbnailHeight(const TVL_IO_SCREEN_SIZE& screen, int width, int& height)
{
    // A zero screen width would divide by zero, and a width of zero or less gives no picture.
    if (width <= 0 || screen.nWidth == 0)
        return false;
    // Computed in 64 bits so nHeight times width cannot overflow; the division truncates, e.g. a
    // 1920x1080 screen at width 200 gives 1080*200/1920 = 112.
    const long long scaled = static_cast<long long>(screen.nHeight) * width / screen.nWidth;
    // A very short screen can scale to 0 (height 5 at width 200 over 1920), which is refused like
    // a height above INT32_MAX.
    if (scaled <= 0 || scaled > INT32_MAX)
        return false;
    height = static_cast<int>(scaled);
    return true;
}

}  // namespace

int QXPEnvMLocal::getVtInfo(QXL::QXLVtInfoSP* info)
{
    QXL_CHECK(QXP_COMPONENT, info != nullptr);
    QXPServer& server = localServer();
    int version = 0;
    std::string productVersion;
    // Any failed read returns -6 before *info is written, so the caller's pointer is left as it
    // was.
    if (server.getVersion(&version) < 0 || server.getProductVersion(&productVersion) < 0)
        return -6;
    QXPHandleSP serverConfig;
    bool vtd = false;
    TVL_CPU_HVT hvt = THV_NONE;
    if (server.getServerConfig(&serverConfig) < 0 || server.isVTdSupported(&vtd, serverConfig) < 0 ||
        server.getCPUHvt(&hvt, serverConfig) < 0)
        return -6;

    boost::shared_ptr<QXPVtInfo> vt(new QXPVtInfo());
    vt->sdkVersion = version;
    vt->productVersion = productVersion;
    if (vtd)
        vt->vtdSupported = true;
    // Any CPU value other than the Intel and AMD ones, THV_NONE included, is shown as "None".
    vt->hardwareVirtualization = std::string(hvt == THV_INTEL ? "Intel VT-x" : hvt == THV_AMD ? "AMD-V" : "None");
    *info = vt;
    return 0;
}

int QXPEnvMLocal::getVtSettings(QXL::QXLVtSettingsSP* settings)
{
    QXL_CHECK(QXP_COMPONENT, settings != nullptr);
    // *settings points at the new object before anything is read, so the caller gets an object
    // even when a handle cannot be fetched.
    boost::shared_ptr<QXPVtSettings> vt(new QXPVtSettings());
    *settings = vt;

    const QXPServer& server = localServer();
    QXPHandleSP dispatcher, profile, serverConfig;
    // The three handles are fetched in order and the chain stops at the first failure; that server
    // code, not -6, is returned.
    TVL_RESULT result = server.getDispatcherConfig(&dispatcher);
    if (result >= 0)
        result = server.getUserProfile(&profile);
    if (result >= 0)
        result = server.getServerConfig(&serverConfig);
    if (result < 0)
        return result;

    // From here each setting is read on its own: a failed read leaves just that member unset and
    // the method still returns 0.
    readFolder(vt->defaultVMFolder, [&](std::string* v) { return server.getDefaultVMFolder(v, dispatcher); });
    readFolder(vt->defaultUserVMFolder, [&](std::string* v) { return server.getDefaultUserVMFolder(v, profile); });
    // The backup folder is kept as read, without the trailing slash the two VM folders get.
    std::string backupFolder;
    if (server.getDefaultBackupFolder(&backupFolder, dispatcher) >= 0 && !backupFolder.empty())
        vt->defaultBackupFolder = backupFolder;
    readOptional(vt->vmDirectoryId, [&](std::string* v) { return server.getVMDirUuid(v, profile); });
    readOptional(vt->canUseManagementConsole, [&](bool* v) { return server.canUseManagementConsole(v, profile); });
    readOptional(vt->canChangeServerSettings, [&](bool* v) { return server.canChangeServerSettings(v, profile); });
    readOptional(vt->autoAdjustReservedMemory,
                 [&](bool* v) { return server.getAutoAdjustReservedVMMemorySize(v, dispatcher); });
    readOptional(vt->reservedMemorySize, [&](int* v) { return server.getReservedVMMemorySize(v, dispatcher); });
    readOptional(vt->minVMMemorySize, [&](int* v) { return server.getMinVMMemorySize(v, dispatcher); });
    readOptional(vt->maxVMMemorySize, [&](int* v) { return server.getMaxVMMemorySize(v, dispatcher); });
    vt->guestOSMemoryRequirements = memoryRequirements(server, dispatcher, serverConfig);
    readOptional(vt->minReservedMemoryLimit, [&](int* v) { return server.getMinReservedMemoryLimit(v, dispatcher); });
    readOptional(vt->maxReservedMemoryLimit, [&](int* v) { return server.getMaxReservedMemoryLimit(v, dispatcher); });
    readOptional(vt->defaultVNCPort, [&](int* v) { return server.getDefaultVNCPort(v, dispatcher); });
    readOptional(vt->defaultVNCNetworkInterface,
                 [&](std::string* v) { return server.getDefaultVNCNetworkInterface(v, dispatcher); });
    readOptional(vt->commandPort, [&](int* v) { return server.getCmdPort(v); });
    return 0;
}

int QXPEnvMLocal::setVtSettings(const QXL::QXLVtSettings& settings)
{
    // Settings of any other type are taken as all members unset, so they pass through the checks
    // and both edits with nothing to change.
    static const QXPVtSettings none;
    const QXPVtSettings* given = dynamic_cast<const QXPVtSettings*>(&settings);
    const QXPVtSettings& vt = given != nullptr ? *given : none;
    // A nonzero refusal from checkVtSettings is returned as it is, before either edit begins.
    if (const int refused = checkVtSettings(vt))
        return refused;

    // The backup folder is created by the agent; a relative path would name a
    // folder under the agent's working directory, which nobody means. Refused
    // before anything changes.
    if (vt.defaultBackupFolder.isSpecified() && (vt.defaultBackupFolder.get().empty() ||
                                                 vt.defaultBackupFolder.get()[0] != '/')) {
        QXL::setErrorMessage("The default folder of backups must be an absolute path: '%s'",
                             QXL::shownText(vt.defaultBackupFolder.get()).c_str());
        return TVL_ERR_INVALID_ARG;
    }

    QXPServer& server = localServer();
    QXPHandleSP profile;
    // The profile edit is committed before the dispatcher edit begins, so a later dispatcher
    // failure leaves the profile changes in place.
    if (server.beginUserProfileEdit(&profile) < 0)
        return -6;
    if (vt.defaultUserVMFolder.isSpecified()) {
        const std::string& folder = vt.defaultUserVMFolder.get();
        // Only an absolute folder is created here; a relative or empty one goes straight to the
        // setter.
        if (!folder.empty() && folder[0] == '/') {
            const TVL_RESULT created = ensureFolder(folder);
            // Returning here skips the profile commit, so none of the profile changes are
            // committed.
            if (created != 0)
                return created;
        }
        if (server.setDefaultUserVMFolder(folder, profile) < 0)
            return -6;
    }
    if (setIfGiven(vt.vmDirectoryId, [&](const std::string& v) { return server.setVMDirUuid(v, profile); }))
        return -6;
    if (server.commitUserProfileEdit(profile) < 0)
        return -6;

    QXPDispatcherConfigEdit edit;
    if (server.beginDispatcherConfigEdit(&edit) < 0)
        return -6;
    const QXPHandleSP& dispatcher = edit.config();
    if (setIfGiven(vt.autoAdjustReservedMemory,
                   [&](bool v) { return server.setAutoAdjustReservedVMMemorySize(v, dispatcher); }) ||
        setIfGiven(vt.reservedMemorySize, [&](int v) { return server.setReservedVMMemorySize(v, dispatcher); }) ||
        setIfGiven(vt.minVMMemorySize, [&](int v) { return server.setMinVMMemorySize(v, dispatcher); }) ||
        setIfGiven(vt.maxVMMemorySize, [&](int v) { return server.setMaxVMMemorySize(v, dispatcher); }) ||
        setIfGiven(vt.minReservedMemoryLimit, [&](int v) { return server.setMinReservedMemoryLimit(v, dispatcher); }) ||
        setIfGiven(vt.maxReservedMemoryLimit, [&](int v) { return server.setMaxReservedMemoryLimit(v, dispatcher); }) ||
        setIfGiven(vt.defaultVNCPort, [&](int v) { return server.setDefaultVNCPort(v, dispatcher); }) ||
        setIfGiven(vt.defaultVNCNetworkInterface,
                   [&](const std::string& v) { return server.setDefaultVNCNetworkInterface(v, dispatcher); }))
        return -6;
    if (vt.defaultBackupFolder.isSpecified()) {
        // Created only after the other dispatcher settings are set; a creation failure returns
        // before the commit. The path is already absolute from the check above.
        const TVL_RESULT created = ensureFolder(vt.defaultBackupFolder.get());
        if (created != 0)
            return created;
        if (server.setDefaultBackupFolder(vt.defaultBackupFolder.get(), dispatcher) < 0)
            return -6;
    }
    return server.commitDispatcherConfigEdit(edit) < 0 ? -6 : 0;
}

QXPEnvMLocal* QXPEnvMLocal::setScreenshotClock(std::function<std::time_t()> now)
{
    // An empty function makes getScreenshotFilename fall back to std::time; returning this lets
    // calls be chained.
    m_screenshotClock = std::move(now);
    return this;
}

int QXPEnvMLocal::getScreenshotFilename(std::string* path, QXPVirtualMachineSP vm, bool thumbnail) const
{
    QXL_CHECK(QXP_COMPONENT, path != nullptr);
    VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
    if (vm->readState(&state) < 0)
        return -6;
    // A suspended VM gets the stock picture, a running or paused one its own, any other state -6,
    // which getScreenshot turns into the stock VM picture.
    if (state == VMS_SUSPENDED) {
        *path = stockPicture("vm_suspended.png");
        return 0;
    }
    if (state != VMS_RUNNING && state != VMS_PAUSED)
        return -6;

    const std::string name = thumbnail ? "thumbnail.png" : "screenshot.png";
    if (vm->getPrivateDataFileFullPathName(name, path) < 0)
        return -6;
    struct stat st;
    const std::time_t now = m_screenshotClock ? m_screenshotClock() : std::time(nullptr);
    // A file younger than m_screenshotUpdateTime seconds is reused: with 10 and a file written 4
    // seconds ago, no capture is made. A missing file fails ::stat and is captured.
    if (::stat(path->c_str(), &st) == 0 && std::difftime(now, st.st_mtime) < m_screenshotUpdateTime)
        return 0;  // the cached picture is recent enough

    // The display stays connected only for the size read and capture; every path after this line
    // disconnects it.
    if (vm->connectDeviceDisplay() < 0)
        return -6;
    // Starts as a failure so that a failed size read or an impossible thumbnail size still ends in
    // -6.
    TVL_RESULT captured = TVL_ERR_INVALID_ARG;
    if (thumbnail) {
        TVL_IO_SCREEN_SIZE screen{};
        int height = 0;
        if (vm->getScreenSize(&screen) >= 0) {
            if (thumbnailHeight(screen, m_thumbnailWidth, height))
                captured = vm->captureScaledFullScreenToFile(name, TIF_PNG, -1, m_thumbnailWidth, height);
            else
                QXL::setErrorMessage("Can't make a thumbnail %d pixels wide of a %ux%u screen", m_thumbnailWidth,
                                     screen.nWidth, screen.nHeight);
        }
    } else {
        captured = vm->captureFullScreenToFile(name, TIF_PNG, -1);
    }
    if (captured < 0) {
        // The disconnect's own result is ignored here so the capture failure decides the result.
        vm->disconnectDeviceDisplay();
        return -6;
    }
    // A failed disconnect gives -6 even though the picture was written, and getScreenshot then
    // shows the stock VM picture instead.
    return vm->disconnectDeviceDisplay() < 0 ? -6 : 0;
}

int QXPEnvMLocal::getScreenshot(std::string* content, const QXL::QXLEID& id, bool thumbnail)
{
    QXL_CHECK(QXP_COMPONENT, content != nullptr);
    QXPVirtualMachineSP vm;
    if (localServer().findVM(id, vm) < 0)
        return -8;
    std::string path;
    // Any failure or an empty path falls back to the stock VM picture; only a failed read below is
    // an error.
    if (getScreenshotFilename(&path, vm, thumbnail) != 0 || path.empty())
        path = stockPicture("vm.png");
    if (vm->getPrivateFileBinary(path, *content, true) < 0) {
        QXL::setErrorMessage("Can't get screenshot from cache file");
        return -6;
    }
    return 0;
}

int QXPEnvMLocal::getConsoleInfo(const QXL::QXLEID& id, QXL::QXLVncConsoleInfo* info)
{
    QXL_CHECK(QXP_COMPONENT, info != nullptr);
    QXPServer& server = localServer();
    QXPVirtualMachineSP vm;
    if (server.findVM(id, vm) < 0)
        return -8;

    if (vm->connectDeviceDisplay() < 0)
        return -6;
    TVL_IO_SCREEN_SIZE screen{};
    // The disconnect runs before the size result is checked, so a failed size read never leaves
    // the display connected.
    const TVL_RESULT sized = vm->getScreenSize(&screen);
    const TVL_RESULT disconnected = vm->disconnectDeviceDisplay();
    if (sized < 0)
        return -6;
    // The sizes are written before the disconnect failure is checked, so on that -6 *info already
    // holds them.
    info->screenWidth = static_cast<int>(screen.nWidth);
    info->screenHeight = static_cast<int>(screen.nHeight);
    info->screenDepth = static_cast<int>(screen.nBitsPerPixel);
    if (disconnected < 0)
        return -6;

    std::string productVersion, vncInterface;
    QXPVirtualMachineConfigSP config;
    if (server.getProductVersion(&productVersion) < 0 || vm->getConfig(&config) < 0 ||
        config->getVNCNetworkInterface(&vncInterface) < 0)
        return -6;

    if (QXL::Version::Format::MMBR(productVersion) > QXL::Version::Format::MMBR(6, 0, 0, 0)) {
        // The server's own service starts the console and tells where it is.
        QXL::QXLRawRequestAgent request(QXL::QXLEID::EID_INVALID, access());
        std::unique_ptr<QXL::QXLMessageIterator> args(request.beginCommand("start_vm_console", 0, "service_hub"));
        args->putValue(id.toString(), QXL::ID_EID);
        // The answer is read straight into *info; any nonzero result from the command gives -6.
        if (request.endCommandWithAnswer(QXL::newQXLReaderData(*info, QXL::QXLVncConsoleInfo::Reader(), 2313, 1)) != 0)
            return -6;
        // A VNC interface set in the configuration replaces the host the service gave.
        if (!vncInterface.empty())
            info->connection.host = vncInterface;
        return 0;
    }

    std::string password;
    int port = 0;
    if (config->getVNCPassword(&password) < 0 || config->getVNCPort(&port) < 0)
        return -6;
    info->connection.password = password;
    info->connection.port = port;
    // Without a VNC interface, host and connectionClass are left as *info already had them.
    if (!vncInterface.empty()) {
        info->connection.host = vncInterface;
        info->connectionClass = std::string(QXL::QXLSocketPipePrototype::getClassName());
    }
    return 0;
}

}  // namespace QXP
