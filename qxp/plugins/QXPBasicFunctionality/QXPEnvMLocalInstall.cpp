// Unattended installation of a guest system.
//
// Windows: the server writes an answer floppy "unattended.fdd" into the VM's
// floppy drive, the VM's device list as it was is kept in the private file
// "OldBootOrder" (with "NeedInstallCleanup" marking the pending clean-up) and
// the VM is started from its CD/DVD; cleanupOnStop puts the old devices back
// once the VM stopped.
//
// Linux: the server builds an installation CD image from the distribution on
// the VM's CD/DVD drive and the answers, the drive is switched to that image
// (kept in the VM's home folder), the VM is started and the image connected.
#include "QXPEnvMLocal.h"

#include "QXPEnvConfigRead.h"
#include "QXPVirtualMachineConfig.h"
#include "QXPVirtualMachineDevice.h"
#include "QXPVmConfigEdit.h"

#include <QXPFunctionality/QXPShareConnection.h>

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLReaderTemplates.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLWriterTemplates.h>

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace QXP {

namespace {

const char* const kNeedInstallCleanup = "NeedInstallCleanup";
const char* const kOldBootOrder = "OldBootOrder";
const char* const kNoCdDevice = "Can't install OS: CD virtual device is absent";

// Emulation types of a drive: a host drive, an image file.
const int kRealDrive = 0;
const int kImageFile = 1;

// Element ids of the saved device list and of its items.
enum : int { DEVICE_LIST_ID = 1112, DEVICE_ITEM_ID = 1114 };

// The device list as the text of a framework message. Share passwords never
// reach it: the records' passwords are left out and their share paths carry
// none; the records themselves are unchanged afterwards.
std::string deviceListText(const QXPVMDeviceList& devices)
{
    std::vector<std::pair<QXL::QXLOptionalProperty<std::string>, QXL::QXLOptionalProperty<std::string>>> kept;
    for (const QXPVMDeviceSP& device : devices) {
        kept.emplace_back(device->sharePassword, device->description);
        device->sharePassword.reset();
        if (device->description.isSpecified())
            device->description = QXPShareConnection::withoutPassword(device->description.get());
    }
    std::string text;
    QXL::auto_destroy<QXL::QXLMessage> message(QXL::QXLMessage::getFactory()->createNew());
    message->init(0);
    QXL::QXLMessageIterator it(message.get());
    if (it.putObject(devices, QXL::QXLWriterDerivedList<int, QXPVMDevice>(DEVICE_ITEM_ID), DEVICE_LIST_ID) == 0) {
        if (char* saved = message->save(0, "", 40500)) {
            text = saved;
            std::free(saved);
        }
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        devices[i]->sharePassword = kept[i].first;
        devices[i]->description = kept[i].second;
    }
    return text;
}

// The device list of a text made by deviceListText; a text that does not load
// leaves the list empty.
void readDeviceList(const std::string& text, QXPVMDeviceList& devices)
{
    devices.clear();
    QXL::auto_destroy<QXL::QXLMessage> message(QXL::QXLMessage::getFactory()->createNew());
    if (message->load(text, 0) != 0)
        return;
    QXL::QXLMessageIterator it(message.get());
    if (it.getObject(devices, QXL::QXLReaderDerivedList<int, QXPVMDevice>(DEVICE_ITEM_ID, 0, true), DEVICE_LIST_ID) !=
        0)
        devices.clear();
}

// Writes the context's device list into the VM and drops the configuration,
// so that the next lookup reads the VM again. 0, or 1 on failure.
int commitContext(InstallContext& context, QXPEnvMLocal& env)
{
    if (!context.configuration)
        return 0;
    if (context.configuration->setDevices(context.devices) != 0 ||
        env.setConfigAndCommit(context.vm, *context.configuration, QXPEnvMLocal::FILTER_DEVICES) != 0)
        return 1;
    context.configuration.reset();
    return 0;
}

// Where a Linux distribution comes from: the image on the VM's CD/DVD drive,
// local or on a share. A share connected for it is dropped with the object.
class InstallMedia {
public:
    explicit InstallMedia(QXPVirtualMachineSP vm) : m_vm(vm)
    {
        // The drives as a start reads them: a share address with the password
        // an address written before passwords moved to the store may hold.
        QXPVirtualMachineConfigSP config;
        QXL::QXLOptionalProperty<QXPVMDeviceList> drives;
        if (vm->getConfig(&config) < 0 || fillEnvOpticalDrives(config, drives) < 0 || !drives.isSpecified() ||
            drives.get().empty())
            return;
        const QXPVMDeviceSP cd = drives.get().front();
        if (cd->emulationType == kRealDrive) {
            m_path = cd->sysName.isSpecified() ? cd->sysName.get() : std::string();
            m_connector = &InstallMedia::connectRealDrive;
        } else if (cd->emulationType == kImageFile) {
            // A network image keeps its share path in the description; a
            // local image is its system name.
            m_path = cd->description.isSpecified() ? cd->description.get() : std::string();
            const std::string sysName = cd->sysName.isSpecified() ? cd->sysName.get() : std::string();
            if (m_path.empty())
                m_path = QXPShareConnection::isUNCPath(sysName) ? "smb://" + sysName.substr(2) : sysName;
            m_connector = &InstallMedia::connectImage;
        }
    }
    ~InstallMedia()
    {
        if (!m_name.empty() && !QXPShareConnection::isSambaPath(m_path))
            QXPStaticConnections::remove(m_name);
    }
    InstallMedia(const InstallMedia&) = delete;
    InstallMedia& operator=(const InstallMedia&) = delete;

    // The distribution as a local path. 0, or 1 with the error text set.
    int connect(std::string& local)
    {
        if (m_connector == nullptr) {
            QXL::setErrorMessage("Can't install OS: the CD virtual device holds no distribution image");
            return 1;
        }
        return (this->*m_connector)(local) != 0 ? 1 : 0;
    }

private:
    typedef int (InstallMedia::*Connector)(std::string&);

    int connectRealDrive(std::string&)
    {
        QXL::setErrorMessage("Can't install OS from the host's CD/DVD drive %s: an image file is needed",
                             m_path.c_str());
        return 1;
    }

    int connectImage(std::string& local)
    {
        if (!QXPShareConnection::isSambaPath(m_path)) {
            local = m_path;
            return 0;
        }
        if (m_vm->getName(&m_name) < 0)
            return 1;
        const QXPShareParams share = QXPShareConnection::convertFromSamba(m_path);
        if (!QXPStaticConnections::add(share, m_name, &local))
            return 1;
        m_path = local;
        return 0;
    }

    QXPVirtualMachineSP m_vm;
    std::string m_name;
    std::string m_path;
    Connector m_connector = nullptr;
};

// One Linux installation of a VM.
class LinuxInstaller {
public:
    LinuxInstaller(QXPVirtualMachineSP vm, QXPEnvMLocal& env) : m_vm(vm), m_context(vm), m_env(env) {}

    bool hasCdDevice() { return static_cast<bool>(findEnvDeviceOfType(m_context, TDE_OPTICAL_DISK)); }

    // Builds the installation image into iso (set as soon as its name is
    // made) and points the CD/DVD drive at it. True on failure.
    bool prepareImage(const Unattended::Linux& answers, std::string& iso)
    {
        unsigned code = 0;
        if (readGuestOSCode(m_vm, code))
            return true;
        std::string distribution;
        {
            InstallMedia media(m_vm);
            if (media.connect(distribution) != 0 || makeImageName(iso))
                return true;
            if (m_vm->createUnattendedIso(supportedGuest(code), distribution, iso, answers) < 0)
                return true;
        }  // a share connected for the distribution is dropped here
        QXPVMDeviceSP cd = findEnvDeviceOfType(m_context, TDE_OPTICAL_DISK);
        if (!cd)
            return true;
        m_savedCd.take(*cd);
        cd->enabled = true;
        cd->remote = false;
        cd->bootable = true;
        cd->emulationType = kImageFile;
        cd->sysName = iso;
        cd->description.reset();
        cd->friendlyName = iso;
        if (commitContext(m_context, m_env) != 0)
            return true;
        m_cdChanged = true;
        return false;
    }

    // After a failed installation: the CD/DVD drive's record as prepareImage
    // read it, so the VM keeps its distribution image. True on failure.
    bool restoreDrive()
    {
        if (!m_cdChanged)
            return false;
        InstallContext context(m_vm);
        QXPVMDeviceSP cd = findEnvDeviceOfType(context, TDE_OPTICAL_DISK);
        if (!cd)
            return true;
        m_savedCd.putBack(*cd);
        if (commitContext(context, m_env) != 0)
            return true;
        m_cdChanged = false;
        return false;
    }

    // Connects the image's device of the started VM. True on failure.
    bool connectImage(const std::string& iso)
    {
        QXPVirtualMachineConfigSP config;
        QXPVirtualMachineDevicesList devices;
        if (m_vm->getConfig(&config) < 0 || config->getDevicesList(&devices) < 0)
            return true;
        for (const QXPVirtualMachineDeviceSP& device : devices) {
            std::string sysName;
            if (device->getSysName(&sysName) < 0 || sysName != iso)
                continue;
            bool connected = false;
            if (device->isConnected(&connected) >= 0 && connected)
                return false;
            return device->connect(&m_env) < 0;
        }
        QXL::setErrorMessage("Can't find the installation image's device %s", iso.c_str());
        return true;
    }

private:
    // A new file name in the VM's home folder, ending in ".iso".
    bool makeImageName(std::string& iso)
    {
        QXPVirtualMachineConfigSP config;
        std::string home;
        if (m_vm->getConfig(&config) < 0 || config->getHomeDir(&home) < 0)
            return true;
        if (home.size() > 1 && home.back() == '/')
            home.pop_back();
        std::string name;
        if (QXL::TemporaryFile::generateTmpName(name, home) != 0)
            return true;
        iso = name + ".iso";

        return false;
    }

    // The guest codes the server builds installation images for; any other
    // becomes the generic Linux code.
    static unsigned supportedGuest(unsigned code)
    {
        const bool known = (code >= 0x901 && code <= 0x914) || code == 0x9FF || code == 0xF01 || code == 0xFFF;
        return known ? code : 0x901;
    }

    // The fields of the CD/DVD drive's record that prepareImage changes.
    struct DriveFields {
        QXL::QXLOptionalProperty<bool> enabled, remote;
        bool bootable = false;
        int emulationType = 0;
        QXL::QXLOptionalProperty<std::string> sysName, description, friendlyName;

        void take(const QXPVMDevice& d)
        {
            enabled = d.enabled;
            remote = d.remote;
            bootable = d.bootable;
            emulationType = d.emulationType;
            sysName = d.sysName;
            description = d.description;
            friendlyName = d.friendlyName;
        }
        void putBack(QXPVMDevice& d) const
        {
            d.enabled = enabled;
            d.remote = remote;
            d.bootable = bootable;
            d.emulationType = emulationType;
            d.sysName = sysName;
            d.description = description;
            d.friendlyName = friendlyName;
        }
    };

    QXPVirtualMachineSP m_vm;
    InstallContext m_context;
    QXPEnvMLocal& m_env;
    DriveFields m_savedCd;
    bool m_cdChanged = false;
};

}  // namespace

int QXPEnvMLocal::install(const QXL::QXLEID& id, const Unattended::Windows& answers)
{
    QXPVirtualMachineSP vm;
    if (localServer().findVM(id, vm) < 0)
        return -8;
    // Held from the read of the devices to the write of the answer floppy.
    std::optional<QXPVmChangeGate> gate(std::in_place, *vm);
    QXPEnvConfig config(nullptr);
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    if (fillEnvConfig(vm, config) < 0 || config.getDevices(devices) != 0)
        return -6;
    if (!devices.isSpecified() || devices.get().empty()) {
        QXL::setErrorMessage("Can't express OS install: device list is empty");
        return -6;
    }
    QXPVMDeviceList& list = devices.get();
    const std::string oldDevices = deviceListText(list);

    bool hasCd = false;
    QXPVMDeviceSP floppy;
    for (const QXPVMDeviceSP& device : list) {
        const TVL_DEVICE_TYPE type = getVMDeviceType(device);
        hasCd = hasCd || type == TDE_OPTICAL_DISK;
        if (type == TDE_FLOPPY)
            floppy = device;
    }
    if (!hasCd) {
        QXL::setErrorMessage("%s", kNoCdDevice);
        return -6;
    }
    if (answers.userName.empty()) {
        gate.reset();
        return startImpl(id, true);
    }

    if (!floppy) {
        floppy.reset(new QXPVMFloppyDiskDevice());
        list.push_back(floppy);
    }
    QXPVMFloppyDiskDevice& drive = static_cast<QXPVMFloppyDiskDevice&>(*floppy);
    drive.enabled = true;
    drive.createImage = true;
    drive.connected = true;
    drive.sysName = std::string("unattended.fdd");
    drive.emulationType = kImageFile;
    drive.bootable = false;
    if (config.setDevices(devices) != 0 || setConfigAndCommit(vm, config, FILTER_DEVICES) != 0)
        return -6;

    TVL_GUEST_DISTRO_VERSION_ENUM version = 2;
    unsigned guest = 0;
    if (!readGuestOSCode(vm, guest) && guest >= 0x809)
        version = 1;
    if (vm->createUnattendedFloppyDisk(version, answers) < 0)
        return -6;
    vm->putPrivateFile(kNeedInstallCleanup, "1");
    vm->putPrivateFile(kOldBootOrder, oldDevices);
    gate.reset();
    return startImpl(id, true);
}

int QXPEnvMLocal::installOS(const QXL::QXLEID& id, const std::string& userName, const std::string& organization,
                            const std::string& productKey)
{
    Unattended::Windows answers;
    answers.userName = userName;
    answers.organization = organization;
    answers.productKey = productKey;
    return install(id, answers);
}

int QXPEnvMLocal::install(const QXL::QXLEID& id, const Unattended::Linux& answers)
{
    QXPVirtualMachineSP vm;
    if (localServer().findVM(id, vm) < 0)
        return -8;
    // Held from the installer's read of the devices to its write of the drive.
    std::optional<QXPVmChangeGate> gate(std::in_place, *vm);
    LinuxInstaller installer(vm, *this);
    if (!installer.hasCdDevice()) {
        QXL::setErrorMessage("%s", kNoCdDevice);
        return -6;
    }
    std::string iso;
    int result = installer.prepareImage(answers, iso) ? -6 : 0;
    gate.reset();
    if (result == 0) {
        result = startImpl(id, true);
        if (result == 0 && installer.connectImage(iso))
            result = -6;
    }
    if (result != 0 && !iso.empty()) {
        const std::string why = QXL::getErrorMessage();
        // The drive names the distribution again before the built image goes.
        if (installer.restoreDrive())
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Can't restore the CD/DVD drive after a failed install: %s",
                                    QXL::getErrorMessage());
        QXL::removeFile(iso);  // may not exist yet
        QXL::setErrorMessage("%s", why.c_str());
    }
    return result;
}

bool QXPEnvMLocal::mayNeedCleanupOnStop(const QXPVirtualMachineSP& vm)
{
    return vm && !vm->privateFileAbsent(kNeedInstallCleanup);
}

int QXPEnvMLocal::cleanupOnStop(QXPVirtualMachineSP vm, bool* busy)
{
    if (busy != nullptr)
        *busy = false;
    // Nearly every stop has nothing to clean up. The flag is read first
    // without the VM's gate, so a request that starts the VM again right
    // after its stop does not wait behind this read; the flag is written by
    // replacing its file, so the read sees it whole. When it is set it is
    // read again under the gate before anything changes. Without the file
    // (the flag is cleared by removing it) the read is not made: it would
    // fail, after comparing the name with every file of the VM (a path
    // resolved per device: most of a stop's clean-up).
    std::string pending;
    if (!mayNeedCleanupOnStop(vm) || vm->getPrivateFile(kNeedInstallCleanup, pending) < 0 || pending != "1")
        return 0;
    // One clean-up, and no change between its read and its write.
    std::optional<QXPVmChangeGate> gate;
    if (busy != nullptr)
        gate.emplace(*vm, QXPVmChangeGate::noWait);
    else
        gate.emplace(*vm);
    if (gate->busy()) {
        *busy = true;
        return 0;
    }
    if (vm->getPrivateFile(kNeedInstallCleanup, pending) < 0 || pending != "1")
        return 0;
    std::string saved;
    vm->getPrivateFile(kOldBootOrder, saved);
    // From here on the clean-up is not repeated, whatever follows.
    vm->putPrivateFile(kNeedInstallCleanup, "");
    vm->putPrivateFile(kOldBootOrder, "");

    QXPEnvConfig config(nullptr);
    if (fillEnvConfig(vm, config) < 0)
        return -6;
    if (!saved.empty()) {
        QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
        devices = QXPVMDeviceList();
        readDeviceList(saved, devices.get());
        if (config.setDevices(devices) != 0)
            return -6;
    }
    return setConfigAndCommit(vm, config, FILTER_ALL) != 0 ? -6 : 0;
}

}  // namespace QXP
