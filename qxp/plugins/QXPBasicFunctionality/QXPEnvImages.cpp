// Actions on files that a configuration write asks for beside the settings:
// creating, resizing and converting disk and floppy images, and reaching CD/DVD
// images that lie on a network share. Also the visitor with which a VM's
// network images are connected before it starts.
//
// A network CD/DVD image is kept in two forms: the device's description holds
// the share's "smb://" address (with the user but without the password, which
// goes to the credentials store once the share takes it; see
// Device::keptShareAddress), and its system and display names the local path
// under which the share is connected on this host.
#include "QXPEnvConfigWrite.h"
#include "QXPEnvWriteTasks.h"

#include <QXPFunctionality/QXPShareConnection.h>

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace QXP {

int diskConversionFlag(int diskType)
{
    switch (diskType) {
    case 0: return 4096;
    case 1: return 8192;
    default: return -1;
    }
}

namespace Set {
namespace {

using Device::Surrogate;


// Whom the image file a device names now belongs to.
enum class ImageOwner {
    None,     // no file there yet
    Vm,       // the VM's own image: named by its devices before the write, or a plain file inside its bundle
    Foreign,  // any other existing file
};

// The owner of the device's image file; `path` receives the file's full path.
ImageOwner imageOwner(const Surrogate& s, std::string* path)
{
    std::string sysName, home;
    if (s.device->getSysName(&sysName) < 0 || sysName.empty() || s.config->getHomeDir(&home) < 0)
        return ImageOwner::Foreign;  // nothing may be touched without knowing what
    *path = sysName[0] == '/' ? sysName : home + sysName;
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0)
        return errno == ENOENT ? ImageOwner::None : ImageOwner::Foreign;
    if (!S_ISREG(st.st_mode))
        return ImageOwner::Foreign;
    for (const std::string& own : *s.ownImages) {
        struct stat ownSt {};
        if (::stat(own.c_str(), &ownSt) == 0 && ownSt.st_dev == st.st_dev && ownSt.st_ino == st.st_ino)
            return ImageOwner::Vm;
    }
    // Inside the bundle, and no other name of a file elsewhere.
    std::error_code ec;
    const std::string folder = std::filesystem::canonical(std::filesystem::path(*path).parent_path(), ec).string();
    const std::string bundle = std::filesystem::canonical(home, ec).string();
    if (ec || st.st_nlink != 1 || folder.compare(0, bundle.size(), bundle) != 0 ||
        (folder.size() > bundle.size() && folder[bundle.size()] != '/'))
        return ImageOwner::Foreign;
    return ImageOwner::Vm;
}

// The refusal of a change to a file that is not the VM's own image.
bool refuseForeignImage(const char* title, const std::string& path)
{
    const std::string detail = "The image file " + path + " already exists.";
    checkTvlResult(TVL_ERR_INVALID_ARG, title, detail.c_str());
    return true;
}

// Creates the device's image file (a pre-step).
class CreateImage : public Decorator {
public:
    CreateImage(TaskPtr next, const Surrogate& surrogate, bool recreate)
        : Decorator(std::move(next)), m_surrogate(surrogate), m_recreate(recreate)
    {
    }

    // Only the VM's own image is made anew: for any other existing file the
    // creation is asked without recreating, which the server refuses as
    // "already exists", touching nothing.
    bool execute(QXPJobProgressReporter& reporter) override
    {
        std::string path;
        const bool recreate = m_recreate && imageOwner(m_surrogate, &path) == ImageOwner::Vm;
        if (m_surrogate.device->createImageFile(m_surrogate.vm(), &reporter, recreate) < 0)
            return true;
        return runNext(reporter);
    }

private:
    Surrogate m_surrogate;
    bool m_recreate;
};

// Resizes the disk image to the wanted size when it differs (a pre-step).
class ReSize : public Decorator {
public:
    static const int kExtendedResize = 0x800;

    ReSize(TaskPtr next, const Surrogate& surrogate, int size, int flags)
        : Decorator(std::move(next)), m_surrogate(surrogate), m_size(size), m_flags(flags)
    {
    }

    bool execute(QXPJobProgressReporter& reporter) override
    {
        std::string path;
        if (imageOwner(m_surrogate, &path) == ImageOwner::Foreign)
            return refuseForeignImage("Can't resize Virtual Machine device image file", path);
        // A disk whose extended resize is asked has had its image replaced
        // (a reinstall copies a template's image of another size): its image's
        // own size counts, not the size the configuration stores.
        int current = 0;
        if (m_flags & kExtendedResize) {
            QXPVirtualMachineDevice::DiskImageInfo info;
            if (m_surrogate.device->getImageInfo(info) < 0)
                return true;
            current = info.currentSize;
        } else if (m_surrogate.device->getDiskSizeEx(current) < 0) {
            return true;
        }
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "Current disk size: %d", current);
        if (m_size != current &&
            m_surrogate.device->resizeImageFile(m_surrogate.vm(), m_size, m_flags, &reporter) < 0)
            return true;
        return runNext(reporter);
    }

private:
    Surrogate m_surrogate;
    int m_size;
    int m_flags;
};

// Converts the disk to the wanted format when it has another (a pre-step).
// An unknown format fails the write when the task runs.
class Convert : public Decorator {
public:
    Convert(TaskPtr next, const Surrogate& surrogate, int diskType)
        : Decorator(std::move(next)), m_surrogate(surrogate), m_flag(diskConversionFlag(diskType))
    {
        if (m_flag == -1)
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "Invalid disk convertion value %d", diskType);
    }

    bool execute(QXPJobProgressReporter& reporter) override
    {
        if (m_flag == -1)
            return true;
        std::string path;
        if (imageOwner(m_surrogate, &path) == ImageOwner::Foreign)
            return refuseForeignImage("Can't change type of a disk of a Virtual Machine", path);
        TVL_HARD_DISK_INTERNAL_FORMAT current = 0;
        if (m_surrogate.device->getDiskType(&current) < 0)
            return true;
        if (m_flag != diskConversionFlag(fromTvlType<int>(current)) &&
            m_surrogate.device->convertDisk(*m_surrogate.vm(), m_flag, &reporter) < 0)
            return true;
        return runNext(reporter);
    }

private:
    Surrogate m_surrogate;
    int m_flag;
};

namespace Connect {

// Turns a CD/DVD image on a network share (a UNC path) into its "smb://"
// description and the local path of the connected share, before the record's
// unit writes them (a pre-step).
class Decorator : public Set::Decorator {
public:
    Decorator(TaskPtr next, const Surrogate& surrogate, QXPVMOpticalDiskDevice& record)
        : Set::Decorator(std::move(next)), m_surrogate(surrogate), m_record(record)
    {
    }

    bool execute(QXPJobProgressReporter& reporter) override
    {
        QXPVMOpticalDiskDevice& r = m_record;
        if (r.emulationType != 1 || !r.sysName.isSpecified() || !QXPShareConnection::isUNCPath(r.sysName.get()))
            return runNext(reporter);
        const QXPShareParams params(r.sysName.get(), r.shareUser.isSpecified() ? r.shareUser.get() : std::string(),
                                    r.sharePassword.isSpecified() ? r.sharePassword.get() : std::string());
        // The address keeps the user only; the password goes to the store
        // once the share takes it.
        std::string stored;
        if (m_surrogate.device->getDescription(&stored) < 0)
            stored.clear();
        const std::string address = Device::keptShareAddress(params, stored);
        if (!QXPShareConnection::checkFile(params))
            reporter.reportMessage("Couldn't connect to network CD/DVD Image " + QXL::quoted(params.path));
        std::string vmName;
        if (m_surrogate.device->setDescription(address) < 0 || m_surrogate.vm()->getName(&vmName) < 0)
            return true;
        r.description = address;
        std::string localPath;
        if (connectShareImage(ImageConnectionRequest(vmName, r), reporter, &localPath) != 0)
            return true;
        r.sysName = localPath;
        r.friendlyName = localPath;
        return runNext(reporter);
    }

private:
    Surrogate m_surrogate;
    QXPVMOpticalDiskDevice& m_record;
};

}  // namespace Connect

// The home folder, or false when it cannot be read.
bool homeDir(const Surrogate& surrogate, std::string* home)
{
    return surrogate.config->getHomeDir(home) >= 0;
}

}  // namespace

TaskPtr buildFddImageSteps(QXPVMFloppyDiskDevice& record, const Device::Surrogate& surrogate, TaskPtr chain)
{
    std::string home;
    if (!homeDir(surrogate, &home))
        return TaskPtr();
    if (!home.empty() && record.createImage.isSpecified())
        chain.reset(new CreateImage(std::move(chain), surrogate, record.createImage.get()));
    return chain;
}

TaskPtr buildHddImageSteps(QXPVMHardDiskDevice& record, const Device::Surrogate& surrogate, TaskPtr chain)
{
    std::string home;
    if (!homeDir(surrogate, &home))
        return TaskPtr();
    if (!home.empty() && record.createImage.isSpecified()) {
        chain.reset(new CreateImage(std::move(chain), surrogate, record.createImage.get()));
        return chain;
    }
    if (!home.empty() && record.diskSize.isSpecified())
        chain.reset(new ReSize(std::move(chain), surrogate, record.diskSize.get(),
                               record.resizeOption.isSpecified() ? 0x800 : 0));
    if (record.diskType.isSpecified())
        chain.reset(new Convert(std::move(chain), surrogate, record.diskType.get()));
    return chain;
}

TaskPtr makeConnectDecorator(QXPVMOpticalDiskDevice& record, const Device::Surrogate& surrogate, TaskPtr chain)
{
    return TaskPtr(new Connect::Decorator(std::move(chain), surrogate, record));
}

}  // namespace Set

// ---------------------------------------------------------------------------
// Network CD/DVD images

int connectShareImage(const ImageConnectionRequest& request, QXPJobProgressReporter& reporter, std::string* localPath)
{
    const QXPVMOpticalDiskDevice& r = request.record;
    const std::string description = r.description.isSpecified() ? r.description.get() : std::string();
    if (r.emulationType != 1 || !QXPShareConnection::isSambaPath(description) || !r.enabled.isSpecified() ||
        !r.enabled.get())
        return 0;
    if (description.size() >= 4 && QXL::toLower(description.substr(description.size() - 4)) == ".dmg") {
        QXL::setErrorMessage("CD/DVD-ROM dmg images are supported only on MAC OS X hardware platform");
        return -3;
    }
    const QXPShareParams params = QXPShareConnection::convertFromSamba(description);
    reporter.reportMessage("Connecting to file " + QXL::quoted(params.path));
    return QXPStaticConnections::add(params, request.vmName, localPath) ? 0 : -6;
}

namespace Device {

Connect::Connect(const std::string& vmName, QXPJobProgressReporter& reporter) : m_vmName(vmName), m_reporter(reporter) {}

Connect::~Connect() {}

int Connect::visit(QXPVMOpticalDiskDevice& device)
{
    ++m_count;
    std::string localPath;
    const int result = connectShareImage(ImageConnectionRequest(m_vmName, device), m_reporter, &localPath);
    if (result != 0)
        return result;
    if (!localPath.empty()) {
        m_connected = true;
        device.sysName = localPath;
        device.friendlyName = localPath;
    }
    return 0;
}

int Connect::visit(QXPVMFloppyDiskDevice&) { return 0; }
int Connect::visit(QXPVMHardDiskDevice&) { return 0; }
int Connect::visit(QXPVMSCSIDevice&) { return 0; }
int Connect::visit(QXPVMPCIDevice&) { return 0; }
int Connect::visit(QXPVMSerialPortDevice&) { return 0; }
int Connect::visit(QXPVMParallelPortDevice&) { return 0; }
int Connect::visit(QXPVMNetworkDevice&) { return 0; }
int Connect::visit(QXPVMSoundDevice&) { return 0; }
int Connect::visit(QXPVMUSBDevice&) { return 0; }

}  // namespace Device

}  // namespace QXP
