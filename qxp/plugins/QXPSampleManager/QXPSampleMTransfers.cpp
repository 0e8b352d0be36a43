// Templates storage transfers and reinstall of the sample manager.
//
// exportSample uploads the local image files of a VM or template to the
// templates storage and answers its configuration rewritten to point at the
// storage; only files that the object's own stored configuration names as
// images, or that lie inside its home folder, are uploaded (compared after
// links are resolved), so a request cannot send any other local file to a
// share of its choice. A storage folder is removed after a failed upload only
// when this call made it and it is empty; one export at a time writes into a
// storage folder (QXPShareFolderLock), which holds one export's images and
// tidies what killed transfers left there. importSample makes a template from
// such a configuration and downloads what the storage folder holds beyond the
// images its creation fetched into the template's home folder (nothing there
// is replaced, and the transfers' hidden files are left out); the storage
// folder's name must be one plain name, and a failed download deletes the
// template again. reinstall replaces the hard-disk images of a VM with those
// of a template, from the storage or from the folder of the template the VM
// was made from, or re-creates them. Imports and reinstalls read a storage
// folder under its lock (QXPShareFolderReader): an export that replaced it
// meanwhile makes them read it once more.
//
// Export and reinstall hold the VM's change gate and then the server's lock
// of the VM for as long as they read its files or replace its disks.
#include "QXPSampleMLocal.h"

#include "QXPShareProgress.h"
#include "QXPVirtualMachineConfig.h"
#include "QXPVmConfigEdit.h"
#include "QXPVmLock.h"

#include <QXPFunctionality/QXPShareConnection.h>
#include <QXPFunctionality/QXPShareFolderLock.h>
#include <QXPFunctionality/QXPVMDevice.h>

#include <QXL/QXLEnvCache.h>
#include <QXL/QXLError.h>
#include <QXL/QXLFiler.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <functional>
#include <map>
#include <set>

namespace QXP {

namespace {


typedef QXPShareProgressReporter ProgressReporter;

bool checkFileExists(const std::string& path)
{
    boost::system::error_code ec;
    const bool exists = boost::filesystem::exists(path, ec);
    if (ec) {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Can't check files locally for '%s': %s", path.c_str(),
                                   ec.message().c_str());
        return false;
    }
    if (exists)
        return true;
    QXL::setErrorMessage("File '%s' does not exist", path.c_str());
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "%s", QXL::getErrorMessage());
    return false;
}

// One element of a path, fit for a share: no separator, ':' or control
// character, not "." or "..".
bool plainName(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos)
        return false;
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// The path with links resolved, or "" when it cannot be resolved.
std::string canonical(const std::string& path)
{
    boost::system::error_code ec;
    const boost::filesystem::path resolved = boost::filesystem::canonical(path, ec);
    return ec ? std::string() : resolved.string();
}

// A relative device path names a file of the VM's home folder.
std::string inHome(const std::string& path, const std::string& home)
{
    return !path.empty() && path[0] != '/' ? home + path : path;
}

bool isImageDevice(const QXPVMDevice& device)
{
    return dynamic_cast<const QXPVMFloppyDiskDevice*>(&device) || dynamic_cast<const QXPVMHardDiskDevice*>(&device) ||
           dynamic_cast<const QXPVMOpticalDiskDevice*>(&device) ||
           dynamic_cast<const QXPVMParallelPortDevice*>(&device) ||
           dynamic_cast<const QXPVMSerialPortDevice*>(&device);
}

// The local files a VM or template may send to a templates storage: the
// images its stored configuration names and whatever lies inside its home.
class OwnFiles {
public:
    OwnFiles(const QXPEnvConfig& stored, const std::string& home) : m_home(canonical(home))
    {
        QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
        if (stored.getDevices(devices) != 0 || !devices.isSpecified())
            return;
        for (const QXPVMDeviceSP& device : devices.get()) {
            if (!isImageDevice(*device) || device->emulationType != 1 || !device->sysName.isSpecified())
                continue;
            const std::string resolved = canonical(inHome(device->sysName.get(), home));
            if (!resolved.empty())
                m_images.insert(resolved);
        }
    }

    bool owns(const std::string& path) const
    {
        const std::string resolved = canonical(path);
        if (resolved.empty())
            return false;
        if (m_images.count(resolved) != 0)
            return true;
        return !m_home.empty() && resolved.compare(0, m_home.size() + 1, m_home + "/") == 0;
    }

private:
    std::string m_home;
    std::set<std::string> m_images;
};

// An exported configuration goes back to the client without any password. A
// device now on the storage without a share user of its own gets the
// storage's user, whose password the storage took when it was checked (so
// the credentials store holds it). A device's own share password is kept in
// the store once its share takes it (QXPShareConnection::keepPassword), and
// never when the share refuses it or cannot be reached. So a reinstall from
// this configuration finds them there (QXPShareConnection takes a missing
// password from the store).
void keepPasswordsInStore(QXPVMDeviceList& devices, const std::string& storage, const std::string& user)
{
    for (const QXPVMDeviceSP& device : devices) {
        const std::string name = device->sysName.isSpecified() ? device->sysName.get() : std::string();
        const bool onStorage = device->emulationType == 10 && name.compare(0, storage.size() + 1, storage + "\\") == 0;
        if (onStorage && (!device->shareUser.isSpecified() || device->shareUser.get().empty()))
            device->shareUser = user;
        if (device->sharePassword.isSpecified()) {
            const QXPShareParams share(name, device->shareUser.isSpecified() ? device->shareUser.get() : std::string(),
                                       device->sharePassword.get());
            QXPUNCPath where;
            if (!share.user.empty() && !share.password.empty() && QXPShareConnection::parseUNCPath(name, where) &&
                !QXPShareConnection::keepPassword(share))
                QXL_LOG(QXP_COMPONENT).put(QXL::LOG_WARNING,
                                           "The password of user '%s' for share '%s' is not kept: the share did not "
                                           "take it",
                                           QXL::shownText(share.user).c_str(),
                                           QXL::shownText(where.shareAddress()).c_str());
            device->sharePassword.get().clear();
            device->sharePassword.specify(false);
        }
    }
}

// This host's record in the agent's environment cache (empty while the agent
// keeps no cache). A cache without it gets one, named after the host.
QXL::QXLEnvSP hostRecord()
{
    QXL::QXLEnvCache* cache = QXL::envCache();
    const QXL::QXLEID local = QXL::QXLConfiguration::getLocalEID();
    if (cache == nullptr || !local.isValid())
        return QXL::QXLEnvSP();
    if (QXL::QXLEnvSP record = cache->getEnvCopy(local))
        return record;
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return QXL::QXLEnvSP();
    boost::shared_ptr<QXL::QXLEnvConfig> config(new QXL::QXLEnvConfig());
    config->setName(std::string(name));
    config->setHostname(std::string(name));
    cache->insert(QXL::QXLEnvSP(new QXL::QXLEnv(local, config)));
    return cache->getEnvCopy(local);
}

int homeDirOf(const QXPVirtualMachine& vm, std::string* home)
{
    QXPVirtualMachineConfigSP config;
    if (vm.getConfig(&config) < 0 || config->getHomeDir(home) < 0)
        return -1;
    return 0;
}

typedef std::function<int(QXPVMHardDiskDevice&)> Copier;

// Two disk sizes are the same when neither is given or both are, equal.
bool sameSize(const QXL::QXLOptionalProperty<int>& a, const QXL::QXLOptionalProperty<int>& b)
{
    if (a.isSpecified() != b.isSpecified())
        return false;
    return !a.isSpecified() || a.get() == b.get();
}

// Finds the hard disk of a device list whose image has a given file name.
class Lookup : public QXPVMDeviceVisitor {
public:
    explicit Lookup(const QXPVMDeviceList& devices) : m_devices(devices) {}

    QXPVMHardDiskDevice* find(const std::string& name)
    {
        m_name = name;
        m_found = nullptr;
        for (const QXPVMDeviceSP& device : m_devices)
            if (device->accept(*this) == 0)
                break;
        m_name.clear();
        return m_found;
    }

    int visit(QXPVMHardDiskDevice& device) override
    {
        std::string head, last;
        if (!device.sysName.isSpecified() || !QXPShareConnection::splitPath(device.sysName.get(), head, last) ||
            last != m_name)
            return -17;
        m_found = &device;
        return 0;
    }
    int visit(QXPVMFloppyDiskDevice&) override { return -17; }
    int visit(QXPVMOpticalDiskDevice&) override { return -17; }
    int visit(QXPVMSCSIDevice&) override { return -17; }
    int visit(QXPVMPCIDevice&) override { return -17; }
    int visit(QXPVMSerialPortDevice&) override { return -17; }
    int visit(QXPVMParallelPortDevice&) override { return -17; }
    int visit(QXPVMNetworkDevice&) override { return -17; }
    int visit(QXPVMSoundDevice&) override { return -17; }
    int visit(QXPVMUSBDevice&) override { return -17; }

private:
    const QXPVMDeviceList& m_devices;
    std::string m_name;
    QXPVMHardDiskDevice* m_found = nullptr;
};

// Walks the VM's devices: each hard disk with a template disk of the same
// image file name gets that disk's image; a size that differs is counted and
// marks the disk for the server's extended resize.
class Visitor : public QXPVMDeviceVisitor {
public:
    Visitor(const QXPVMDeviceList& templateDevices, Copier copier)
        : m_lookup(templateDevices), m_copier(std::move(copier))
    {
    }

    int visit(QXPVMHardDiskDevice& device) override
    {
        std::string head, last;
        if (!device.sysName.isSpecified() || !QXPShareConnection::splitPath(device.sysName.get(), head, last))
            return 0;
        QXPVMHardDiskDevice* source = m_lookup.find(last);
        if (source == nullptr)
            return 0;
        if (!sameSize(device.diskSize, source->diskSize)) {
            ++m_differences;
            device.resizeOption = true;
        }
        return m_copier(*source);
    }
    int visit(QXPVMFloppyDiskDevice&) override { return 0; }
    int visit(QXPVMOpticalDiskDevice&) override { return 0; }
    int visit(QXPVMSCSIDevice&) override { return 0; }
    int visit(QXPVMPCIDevice&) override { return 0; }
    int visit(QXPVMSerialPortDevice&) override { return 0; }
    int visit(QXPVMParallelPortDevice&) override { return 0; }
    int visit(QXPVMNetworkDevice&) override { return 0; }
    int visit(QXPVMSoundDevice&) override { return 0; }
    int visit(QXPVMUSBDevice&) override { return 0; }

    int differences() const { return m_differences; }

private:
    Lookup m_lookup;
    Copier m_copier;
    int m_differences = 0;
};

// The file name of a template disk's image, which lands in the VM's home
// folder under that name: one plain name, else -1 with the text.
int imageFileName(const QXPVMHardDiskDevice& disk, std::string* share, std::string* file)
{
    const std::string path = disk.sysName.isSpecified() ? disk.sysName.get() : std::string();
    if (!QXPShareConnection::splitPath(path, *share, *file) || !plainName(*file)) {
        QXL::setErrorMessage("Invalid image path '%s'",
                             QXL::shownText(QXPShareConnection::withoutPassword(path)).c_str());
        return -1;
    }
    return 0;
}

// An environment manager bound to one VM: the three reinstall strategies.
class ReInstall : public QXPEnvMLocal {
public:
    ReInstall(QXPVirtualMachineSP vm, QXL::QXLRequestHandlerSP handler, QXL::QXLRequestContextLocalSP context)
        : QXPEnvMLocal(QXL::QXLAccessProviderSP()), m_vm(std::move(vm)), m_handler(std::move(handler)),
          m_context(std::move(context))
    {
    }
    ~ReInstall() override = default;

    int system()
    {
        QXL::QXLGUID uuid;
        if (m_vm->getUuid(uuid) < 0)
            return -1;
        sync(m_handler, "");
        return QXPEnvMLocal::reinstall(QXL::QXLEID(uuid));
    }

    int fromTemplate(const QXL::QXLGUID& id, const QXPEnvConfig& current)
    {
        QXPVirtualMachineSP sample;
        if (localServer().lookUp(QXL::QXLEID(id), QXPServer::Kind::TEMPLATE).orNone(sample) < 0)
            return -1;
        if (!sample) {
            QXL::setErrorMessage("Unable to find original VM Template");
            return -1;
        }
        QXPEnvConfig templateConfig;
        if (convertVMConfigToEnv(sample, templateConfig) != 0)
            return -1;
        std::string vmHome, templateHome;
        if (homeDirOf(*m_vm, &vmHome) != 0 || homeDirOf(*sample, &templateHome) != 0)
            return -1;
        QXL::QXLRequestHandlerSP handler = m_handler;
        Copier local = [handler, vmHome, templateHome](QXPVMHardDiskDevice& disk) {
            std::string head, file;
            if (imageFileName(disk, &head, &file) != 0)
                return -1;
            QXL::QXLFilerLocal filer{QXL::QXLAccessProviderSP()};
            filer.sync(handler, "");
            if (filer.copy({templateHome + file}, vmHome, QXL::QXLFilerOptions(3)) == 0)
                return 0;
            const std::string reason = QXL::getErrorMessage();
            QXL::setErrorMessage("Failed to copy HDD images: %s", reason.c_str());
            return -1;
        };
        return replaceDisks(current, templateConfig, local);
    }

    // The folders on the storage are read under their readers' lock and
    // checked after the last image arrived: when an export replaced one
    // meanwhile, the images are fetched once more.
    int fromStorage(const QXPEnvConfig& current, const QXPEnvConfig& sampleConfig)
    {
        std::string vmHome;
        if (homeDirOf(*m_vm, &vmHome) != 0)
            return -1;
        QXL::QXLRequestContextLocalSP context = m_context;
        for (int attempt = 0;; ++attempt) {
            QXPShareFolderReaders readers(context->getTimeout());
            Copier storage = [context, vmHome, &readers](QXPVMHardDiskDevice& disk) {
                std::string share, file;
                if (imageFileName(disk, &share, &file) != 0)
                    return -1;
                const QXPShareParams params = QXPShareConnection::accessOf(
                    share, disk.shareUser.isSpecified() ? disk.shareUser.get() : "",
                    disk.sharePassword.isSpecified() ? disk.sharePassword.get() : "");
                if (!QXPShareConnection::check(params)) {
                    QXL::setErrorMessage("Failed to establish connection to '%s'. Check that VM Templates Storage "
                                         "is accessible from Hardware Node",
                                         QXL::shownText(params.path).c_str());
                    return -1;
                }
                if (!readers.reading(params))
                    return -1;
                ProgressReporter reporter(context, "Copying files from Templates Storage for " + file);
                if (QXPShareConnection::getFiles({file}, params, vmHome, true, &reporter))
                    return 0;
                const std::string reason = QXL::getErrorMessage();
                QXL::setErrorMessage("Can't download files from Templates Storage: %s", reason.c_str());
                return -1;
            };
            const int result = replaceDisks(current, sampleConfig, storage, [&readers] { return readers.unchanged(); });
            if (result == 0 || !(readers.replaced() || readers.replacedMeanwhile()) || attempt > 0)
                return result;
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "%s; the reinstall fetches the images once more",
                                       QXL::getErrorMessage());
        }
    }

private:
    // fetched, when given, is asked after the last image was copied and
    // before the disks are resized: false (with the text) answers -1.
    int replaceDisks(const QXPEnvConfig& current, const QXPEnvConfig& source, const Copier& copier,
                     const std::function<bool()>& fetched = nullptr)
    {
        QXL::QXLOptionalProperty<QXPVMDeviceList> vmDevices, sourceDevices;
        if (current.getDevices(vmDevices) != 0 || source.getDevices(sourceDevices) != 0) {
            QXL::setErrorMessage("Can't read devices");
            return -1;
        }
        if (!vmDevices.isSpecified())
            return 0;
        const QXPVMDeviceList none;
        Visitor visitor(sourceDevices.isSpecified() ? sourceDevices.get() : none, copier);
        for (const QXPVMDeviceSP& device : vmDevices.get())
            if (const int result = device->accept(visitor))
                return result;
        if (fetched && !fetched())
            return -1;
        if (visitor.differences() == 0)
            return 0;
        QXPEnvConfig disks;
        if (disks.setDevices(vmDevices) != 0)
            return -1;
        sync(m_handler, "");
        return setConfigAndCommit(m_vm, disks, FILTER_DEVICES);
    }

    QXPVirtualMachineSP m_vm;
    QXL::QXLRequestHandlerSP m_handler;
    QXL::QXLRequestContextLocalSP m_context;
};

// Makes the storage folder below the share (or takes it as there) and, when
// files go into it, claims it for this export. The failed export of another
// agent may remove the folder between the two (its undo removes a folder it
// made once it is empty): it is then made again. `created`: whether this
// call made the folder.
bool makeFolder(QXPShareFolderLock& writer, const std::string& folder, const QXPShareParams& share,
                const std::string& path, bool claim, bool* created)
{
    for (int attempt = 0;; ++attempt) {
        bool made = false;
        if (!QXPShareConnection::createDir(folder, share, &made))
            return false;
        *created = *created || made;
        if (!claim || writer.claim())
            return true;
        const std::string why = QXL::getErrorMessage();
        if (attempt == 2 || QXPShareConnection::check(QXPShareParams(path, share.user, share.password))) {
            QXL::setErrorMessage("%s", why.c_str());
            return false;
        }
    }
}

std::vector<std::string> fileNames(const std::vector<std::string>& paths)
{
    std::vector<std::string> names;
    for (const std::string& path : paths) {
        std::string head, last;
        QXPShareConnection::splitPath(path, head, last);
        names.push_back(last);
    }
    return names;
}

// Copies the storage folder `name` into the home folder, without replacing
// anything there: the images of the template's storage disks were fetched
// when the template was made, and its own files are the server's. The hidden
// files of transfers are left out.
bool downloadMissing(const std::string& name, const QXPShareParams& params, const std::string& home,
                     ProgressReporter& reporter)
{
    std::vector<QXPShareEntry> entries;
    {
        std::string where;
        std::unique_ptr<QXPShareSession> session = QXPShareConnection::open(params, where);
        if (!session || !session->list(where.empty() ? name : where + "/" + name, entries))
            return false;
    }
    QXPShareConnection::NameList files;
    for (const QXPShareEntry& entry : entries) {
        boost::system::error_code ec;
        if (!plainName(entry.name)) {
            QXL::setErrorMessage("The share lists an invalid name in '%s'", QXL::shownText(name).c_str());
            return false;
        }
        // The transfers' own hidden files (parts and earlier copies a killed
        // export left, its lock) are no part of the template.
        if (QXPShareConnection::isTransferName(entry.name) ||
            boost::filesystem::symlink_status(home + entry.name, ec).type() != boost::filesystem::file_not_found)
            continue;
        if (!entry.directory)
            files.push_back(name + "/" + entry.name);
        else if (!QXPShareConnection::getFiles({name + "/" + entry.name}, params, home + entry.name, false, &reporter))
            return false;
    }
    return files.empty() || QXPShareConnection::getFiles(files, params, home, false, &reporter);
}

}  // namespace

int QXPSampleMLocal::importSample(const QXL::QXLEnvSample& sample, const std::string& address,
                                  const std::string& givenUser, const std::string& givenPassword)
{
    const QXPShareParams storage = QXPShareConnection::accessOf(address, givenUser, givenPassword);
    const std::string &path = storage.path, &user = storage.user, &password = storage.password;
    // The storage folder's contents land in the new template's home folder:
    // its name must be one plain name.
    std::string sharePath, name;
    if (!QXPShareConnection::splitPath(path, sharePath, name) || !plainName(name)) {
        QXL::setErrorMessage("Invalid VM Templates Storage path '%s'", QXL::shownText(path).c_str());
        return -6;
    }
    // The folder is read under its readers' lock: an export of this agent
    // waits, one of another agent is waited for. When an export replaced the
    // folder meanwhile, the template goes and is made once more.
    for (int attempt = 0;; ++attempt) {
        QXPShareFolderReader reader(QXPShareParams(path, user, password), getContextLocal()->getTimeout());
        // The storage is opened with the request's user and password before
        // anything is fetched (the password is kept once the share takes it,
        // so that the creation's fetches find it).
        if (!reader.begin())
            return -6;
        QXL::QXLGUID id;
        const bool added = add(sample, &id) == 0;
        int result = added ? 0 : -6;
        QXPVirtualMachineSP made;
        std::string home;
        if (!added) {
        } else if (QXPEnvMLocal::localServer().findTemplate(QXL::QXLEID(id), made) < 0 ||
                   homeDirOf(*made, &home) != 0) {
            result = -8;
        } else if (home.empty()) {
            QXL::setErrorMessage("The home folder of the new VM Template is unknown");
            result = -8;
        } else {
            const QXPShareParams params(sharePath, user, password);
            ProgressReporter reporter(getContextLocal(), "Copying files from VM Templates Storage");
            if (!downloadMissing(name, params, home, reporter))
                result = -6;
        }
        if (result == 0 && reader.unchanged())
            return 0;
        const bool replaced = result == 0 ? reader.replaced() : reader.replacedMeanwhile();
        if (result == 0)
            result = -6;
        const std::string failure = QXL::getErrorMessage();
        if (added)
            del(std::set<QXL::QXLGUID>{id});
        QXL::setErrorMessage("%s", failure.c_str());
        if (!replaced || attempt > 0)
            return result;
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "%s; the import reads it once more", failure.c_str());
    }
}

int QXPSampleMLocal::exportSample(QXL::QXLEnvSample* out, const QXL::QXLGUID& id, const QXL::QXLEnvConfig* config,
                                  const std::string& address, const std::string& givenUser,
                                  const std::string& givenPassword)
{
    const QXPShareParams storage = QXPShareConnection::accessOf(address, givenUser, givenPassword);
    const std::string &path = storage.path, &user = storage.user, &password = storage.password;
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "[%s] Exporting sample: id=%s", "exportSample", id.toString().c_str());
    QXPVirtualMachineSP vm;
    if (QXPEnvMLocal::localServer().findVMOrTemplate(QXL::QXLEID(id), vm) < 0)
        return -8;
    QXPVmChangeGate gate(*vm);
    QXPVmLock lock(vm);
    if (lock.lock() < 0)
        return -6;

    QXPEnvConfig stored;
    std::string home;
    if (envManager(false)->convertVMConfigToEnv(vm, stored) != 0 || homeDirOf(*vm, &home) != 0)
        return -6;
    const OwnFiles own(stored, home);
    QXPEnvConfigSP wanted(config ? new QXPEnvConfig(*config) : new QXPEnvConfig(stored));
    // The stored configuration's home folder is this host's; a template made
    // from the export gets a home of its own.
    if (!config)
        wanted->removeAttr(QXPEnvConfig::ID_HOME_PATH);

    int result = 0;
    bool changed = false;
    std::vector<std::string> uploads;
    std::map<std::string, std::pair<std::string, std::string>> byName;  // file name: (device's name, file)
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    if (wanted->getDevices(devices) != 0) {
        QXL::setErrorMessage("Can't read devices");
        result = -6;
    } else if (devices.isSpecified()) {
        for (const QXPVMDeviceSP& device : devices.get()) {
            if (!device->sysName.isSpecified() || !isImageDevice(*device))
                continue;
            const std::string name = device->sysName.get();
            std::string head, last;
            QXPShareConnection::splitPath(name, head, last);
            if (device->emulationType == 2) {
                changed = true;
                device->sysName = last;
            } else if (device->emulationType == 0) {
                changed = true;
                device->sysName.get().clear();
                device->sysName.specify(false);
            } else if (device->emulationType == 1) {
                const QXPVMFloppyDiskDevice* floppy = dynamic_cast<const QXPVMFloppyDiskDevice*>(device.get());
                const QXPVMHardDiskDevice* disk = dynamic_cast<const QXPVMHardDiskDevice*>(device.get());
                const bool toCreate =
                    (floppy && floppy->createImage.isSpecified()) || (disk && disk->createImage.isSpecified());
                if (QXPShareConnection::isUNCPath(name) || toCreate || name.empty())
                    continue;
                changed = true;
                const std::string local = inHome(name, home);
                if (!checkFileExists(local))
                    continue;
                if (!own.owns(local)) {
                    QXL::setErrorMessage("File '%s' is not an image of the virtual machine", name.c_str());
                    result = -6;
                    break;
                }
                // Each image is stored under its file name: two files of one
                // name would leave one of them in the storage.
                const auto same = byName.emplace(QXL::toLower(last), std::make_pair(name, canonical(local)));
                if (!same.second && same.first->second.second != canonical(local)) {
                    QXL::setErrorMessage("Two image files have the same name '%s' in VM Templates Storage: '%s' and "
                                         "'%s'",
                                         last.c_str(), same.first->second.first.c_str(), name.c_str());
                    result = -6;
                    break;
                }
                if (same.second)
                    uploads.push_back(local);
                device->sysName = path + "\\" + last;
                device->emulationType = 10;
            }
        }
    }

    if (result == 0 && changed) {
        std::string sharePath, folder;
        if (!QXPShareConnection::splitPath(path, sharePath, folder) || !plainName(folder)) {
            QXL::setErrorMessage("Invalid VM Templates Storage path '%s'", QXL::shownText(path).c_str());
            result = -6;
        }
        QXPShareParams params(sharePath, user, password);
        if (result != 0) {
        } else if (!QXPShareConnection::check(params)) {
            result = -6;
            const std::string reason = QXL::getErrorMessage();
            if (QXL::QXLEnvSP host = hostRecord())
                QXL::setErrorMessage("Failed to establish connection from \"%s\" to \"%s\": %s",
                                     host->getTitle().c_str(), QXL::shownText(sharePath).c_str(), reason.c_str());
        } else {
            wanted->setDevices(devices);
            report("Creating folder on VM Templates Storage");
            // One export at a time writes into a folder, and no import or
            // reinstall of this agent reads it meanwhile: another of this
            // agent waits here (within the request's time limit), one of
            // another agent is refused.
            QXPShareFolderLock writer(params, folder, getContextLocal()->getTimeout());
            bool created = false;
            if (!writer.enter() || !makeFolder(writer, folder, params, path, !uploads.empty(), &created)) {
                result = -6;
            } else if (!uploads.empty()) {
                ProgressReporter reporter(getContextLocal(), "Copying files to VM Templates Storage");
                const std::vector<std::string> names = fileNames(uploads);
                params.path = path;
                // A folder holds one export's images; its files take their
                // places and leftovers go only while the lock is this export's.
                if (!writer.restoreEarlierCopies() || !writer.refuseOtherImages(names) ||
                    !QXPShareConnection::putFiles(uploads, params, true, &reporter,
                                                  [&writer] { return writer.stillHeld(); }) ||
                    !writer.removeLeftovers(names))
                    result = -6;
                params.path = sharePath;
            }
            writer.release();
            // Only a folder this call made is removed again, and only while
            // it is empty.
            if (result != 0 && created) {
                const std::string failure = QXL::getErrorMessage();
                QXPShareConnection::removeDir(folder, params);
                QXL::setErrorMessage("%s", failure.c_str());
            }
        }
    }
    if (result == 0 && out != nullptr) {
        if (devices.isSpecified()) {
            keepPasswordsInStore(devices.get(), path, user);
            wanted->setDevices(devices);
        }
        out->configuration = wanted;
    }
    return result;
}

int QXPSampleMLocal::reinstall(const QXL::QXLEID& id, const QXL::QXLEnvSample& sample)
{
    QXPVirtualMachineSP vm;
    if (QXPEnvMLocal::localServer().findVM(id, vm) < 0)
        return -8;
    // Without a configuration the images come from the VM's own base
    // template (or are made anew): a sample that names another template is
    // refused before anything changes.
    if (!sample.configuration && sample.id.isValid()) {
        QXPEnvConfig own;
        if (envManager(false)->convertVMConfigToEnv(vm, own) != 0)
            return -1;
        QXL::QXLOptionalProperty<QXL::QXLGUID> base;
        const bool hasBase = own.getBaseSampleId(base) == 0 && base.isSpecified();
        if (!hasBase || base.get() != sample.id) {
            QXL::setErrorMessage("The sample names VM Template %s, but a reinstall without a sample configuration "
                                 "takes the VM's own base template (%s)",
                                 sample.id.toString().c_str(), hasBase ? base.get().toString().c_str() : "none");
            return -1;
        }
    }
    VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
    if (vm->readState(&state) < 0)
        return -1;  // nothing is stopped or written
    const bool wasRunning = state == VMS_RUNNING;
    if (state != VMS_STOPPED && envManager(true)->stop(id, true) != 0)
        return -1;

    int result = 0;
    {
        QXPVmChangeGate gate(*vm);
        QXPVmLock lock(vm);
        if (lock.lock() < 0)
            return -6;
        QXPEnvConfig current;
        if (envManager(false)->convertVMConfigToEnv(vm, current) != 0)
            return -1;
        ReInstall strategy(vm, getProgressHandler(), getContextLocal());
        QXL::QXLOptionalProperty<QXL::QXLGUID> base;
        if (sample.configuration)
            result = strategy.fromStorage(current, QXPEnvConfig(*sample.configuration));
        else if (current.getBaseSampleId(base) == 0 && base.isSpecified())
            result = strategy.fromTemplate(base.get(), current);
        else
            result = strategy.system();
    }
    if (result == 0 && wasRunning)
        result = envManager(true)->start(id);
    return result;
}

}  // namespace QXP
