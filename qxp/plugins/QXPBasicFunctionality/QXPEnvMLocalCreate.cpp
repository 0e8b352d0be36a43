// Creating environments: a new VM from an environment configuration and a VM
// cloned from a template and adjusted to the request (either deleted again
// when its creation does not complete: VMAutoDestroyer), and the copy of a
// template's images from the templates storage into a new VM's home folder.
#include "QXPEnvMLocalLife.h"

#include "QXPEnvConfigRead.h"
#include "QXPEnvConfigWrite.h"
#include "QXPSDK.h"
#include "QXPVMAutoDestroyer.h"
#include "QXPShareProgress.h"
#include "QXPVirtualMachineConfig.h"
#include "QXPVmConfigEdit.h"
#include "QXPVmLock.h"

#include <QXPFunctionality/QXPShareConnection.h>

#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLRequestProgressData.h>
#include <QXL/QXLUtils.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <unistd.h>

namespace QXP {

namespace {

// The ids of the VMs being created, in the plug-in's data folder. An id is
// noted before its VM is registered and dropped once the creation completed
// or its VM was deleted again, so an id found there when the agent starts
// names a VM that may be registered half made. This process is the file's
// only writer: it reads the file once and keeps the list in memory from
// then on.
//
// The file is a log of changes, one a line: "+<id>" noted, "-<id>" dropped,
// and a bare "<id>" (a whole list, as the file is written at its first use,
// when it has grown long, or after a failed append) noted. A change is one
// append under the list's lock, so it is on the file before it returns;
// once nothing is under way the file is emptied. A line a killed process
// left half written names nothing and is dropped at the next first use,
// which writes the list whole before appending to it.
class CreationsUnderWay {
public:
    static bool add(const std::string& id)
    {
        std::lock_guard<std::mutex> guard(lock());
        Noted& list = noted();
        if (!list.ids.insert(id).second)
            return true;
        if (list.record('+', id))
            return true;
        list.ids.erase(id);
        list.record('-', id);  // in case part of the line reached the file
        return false;
    }

    static void remove(const std::string& id)
    {
        std::lock_guard<std::mutex> guard(lock());
        Noted& list = noted();
        if (list.ids.erase(id) != 0 && !list.record('-', id))
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_WARNING, "Can't update '%s'", list.file.c_str());
    }

    static std::set<std::string> list()
    {
        std::lock_guard<std::mutex> guard(lock());
        return noted().ids;
    }

private:
    // Once the log is this long, the next change writes the list whole.
    static constexpr off_t kLogBound = 64 * 1024;

    // The file, the ids it holds (with every change made since) and the
    // log appended to; all under the lock.
    struct Noted {
        std::string file;
        std::set<std::string> ids;
        int fd = -1;      // open for appending; -1: the next change writes the list whole
        off_t bytes = 0;  // the file's length as written through fd

        // Puts the change just made to ids on the file; false when the file
        // may not hold it.
        bool record(char change, const std::string& id)
        {
            if (ids.empty())
                return empty();
            if (fd < 0 || bytes >= kLogBound)
                return rewrite();
            const std::string line = change + id + "\n";
            const ssize_t n = ::write(fd, line.data(), line.size());
            if (n == static_cast<ssize_t>(line.size())) {
                bytes += n;
                return true;
            }
            // A line cut short (no room left) would run into the next one:
            // the list is written whole instead.
            return rewrite();
        }

        // Nothing under way: an empty file (or none). Needs no room on the
        // file system.
        bool empty()
        {
            if (fd >= 0 && ::ftruncate(fd, 0) == 0) {
                bytes = 0;
                return true;
            }
            close();
            return ::truncate(file.c_str(), 0) == 0 || errno == ENOENT;
        }

        // The list written beside the file and put in its place in one step,
        // then opened for appending.
        bool rewrite()
        {
            close();
            std::string text;
            for (const std::string& id : ids)
                text += id + "\n";
            const std::string temp = file + ".new";
            const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (out < 0)
                return false;
            bool ok = ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ok = ::close(out) == 0 && ok;
            ok = ok && replace(temp, file);
            if (!ok) {
                ::unlink(temp.c_str());
                return false;
            }
            fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
            bytes = static_cast<off_t>(text.size());
            return true;
        }

        void close()
        {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    };

    static std::mutex& lock()
    {
        static std::mutex mutex;
        return mutex;
    }

    // The list (under the lock), read again should the data folder change.
    static Noted& noted()
    {
        static Noted* noted = new Noted;  // used while the process exits
        std::string file =
            QXL::QXLInstanceFolders::plugins().leaf("QXPBasicFunctionality").leaf("creations-under-way").str();
        if (file != noted->file) {
            noted->close();
            noted->ids = read(file);
            noted->file = std::move(file);
        }
        return *noted;
    }

    // The ids the file names as under way.
    static std::set<std::string> read(const std::string& file)
    {
        std::set<std::string> ids;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (in.eof())
                break;  // no line end: cut short by a killed process
            const char change = line.empty() ? '\0' : line[0];
            QXL::QXLGUID id;
            if (id.fromString(change == '+' || change == '-' ? line.substr(1) : line) != 0)
                continue;
            if (change == '-')
                ids.erase(id.toString());
            else
                ids.insert(id.toString());
        }
        return ids;
    }

    // The new list takes the old one's place in one step. Where the file
    // system can, the two are swapped and the old one removed after: a
    // rename over an existing file makes a journalling file system push the
    // new file's data out first. Either way the list is whole at every
    // moment.
    static bool replace(const std::string& temp, const std::string& file)
    {
        // Only a list takes a list's place: a swap would move anything else
        // (a folder of that name) aside under the temporary name.
        struct stat now;
        if (::lstat(file.c_str(), &now) == 0 && !S_ISREG(now.st_mode))
            return false;
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) == 0) {
            ::unlink(temp.c_str());  // the old list; a leftover is emptied by the next write
            return true;
        }
        return ::rename(temp.c_str(), file.c_str()) == 0;  // no list yet, or no swap here
    }
};

// The creations under way in this process and the work held for each.
struct Holds {
    struct Creation {
        std::vector<std::function<void(const QXPCreationHold::Made&)>> held;
        QXPCreationHold::Made made;
    };
    std::mutex mutex;
    std::map<QXL::QXLEID, Creation> held;  // by VM id; an entry while created

    static Holds& get()
    {
        static Holds* holds = new Holds;  // never destroyed: creations may end while the process exits
        return *holds;
    }
};

}  // namespace

void QXPCreationHold::begin(const QXL::QXLEID& id)
{
    Holds& holds = Holds::get();
    std::lock_guard<std::mutex> guard(holds.mutex);
    holds.held[id];
}

void QXPCreationHold::end(const QXL::QXLEID& id)
{
    Holds::Creation ended;
    {
        Holds& holds = Holds::get();
        std::lock_guard<std::mutex> guard(holds.mutex);
        const auto it = holds.held.find(id);
        if (it == holds.held.end())
            return;
        ended = std::move(it->second);
        holds.held.erase(it);
    }
    for (const auto& release : ended.held)
        release(ended.made);
}

bool QXPCreationHold::hold(const QXL::QXLEID& id, std::function<void(const Made&)> release)
{
    Holds& holds = Holds::get();
    std::lock_guard<std::mutex> guard(holds.mutex);
    const auto it = holds.held.find(id);
    if (it == holds.held.end())
        return false;
    it->second.held.push_back(std::move(release));
    return true;
}

void QXPCreationHold::offer(const QXL::QXLEID& id, Made made)
{
    Holds& holds = Holds::get();
    std::lock_guard<std::mutex> guard(holds.mutex);
    const auto it = holds.held.find(id);
    if (it != holds.held.end())
        it->second.made = std::move(made);
}

int QXPEnvMLocal::undoUnfinishedCreations()
{
    int deleted = 0;
    for (const std::string& text : CreationsUnderWay::list()) {
        QXL::QXLGUID id;
        id.fromString(text);
        QXPVirtualMachineSP vm;
        if (localServer().lookUp(QXL::QXLEID(id), QXPServer::Kind::EITHER).orNone(vm) < 0) {
            // Unknown whether it was registered: the note stays for the next start.
            QXL_LOG(QXP_COMPONENT)
                .put(QXL::LOG_ERROR, "Can't tell whether the unfinished Virtual Machine %s exists: %s", text.c_str(),
                     QXL::getErrorMessage());
            continue;
        }
        if (!vm) {
            CreationsUnderWay::remove(text);  // never registered
            continue;
        }
        if (vm->destroy(nullptr) < 0) {
            QXL_LOG(QXP_COMPONENT)
                .put(QXL::LOG_ERROR, "Can't delete the unfinished Virtual Machine %s: %s", text.c_str(),
                     QXL::getErrorMessage());
            continue;  // tried again at the next start
        }
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_WARNING, "Deleted the unfinished Virtual Machine %s", text.c_str());
        CreationsUnderWay::remove(text);
        ++deleted;
    }
    return deleted;
}

VMAutoDestroyer::~VMAutoDestroyer()
{
    // A VM that cannot be deleted now stays noted: the next start tries again.
    std::set<std::string> kept;
    if (m_result != 0 && !m_vms.empty()) {
        const std::string failure = QXL::getErrorMessage();
        for (const QXPVirtualMachineSP& vm : m_vms) {
            QXL::QXLGUID uuid;
            const bool named = vm->getUuid(uuid) >= 0;
            if (vm->destroy(nullptr) >= 0)
                continue;
            QXL_LOG(QXP_COMPONENT)
                .put(QXL::LOG_ERROR, "Can't delete the Virtual Machine of a failed creation: %s",
                     QXL::getErrorMessage());
            if (named)
                kept.insert(uuid.toString());
        }
        QXL::setErrorMessage("%s", failure.c_str());
    }
    for (const std::string& id : m_noted)
        if (kept.count(id) == 0)
            CreationsUnderWay::remove(id);
}

void VMAutoDestroyer::note(const QXL::QXLGUID& uuid)
{
    m_noted.push_back(uuid.toString());
    if (!CreationsUnderWay::add(m_noted.back()))
        QXL_LOG(QXP_COMPONENT)
            .put(QXL::LOG_WARNING, "Can't note the creation of %s: an agent that ends before it completes "
                                   "leaves the Virtual Machine half made", m_noted.back().c_str());
}

bool VMAutoDestroyer::registerVM(QXPVirtualMachineSP vm, const std::string& path, bool freshId,
                                 QXPJobProgressReporter* reporter)
{
    QXL::QXLGUID uuid;
    QXPVirtualMachineSP existing;
    const bool named = vm->getUuid(uuid) >= 0;
    // Whether the id is another VM's decides whether a failure deletes the
    // VM of this id: a lookup that fails registers nothing.
    if (named && !freshId &&
        !tvlCheck(QXPEnvMLocal::localServer().lookUp(QXL::QXLEID(uuid), QXPServer::Kind::VM).orNone(existing), -6))
        return false;
    const bool takenBefore = existing != nullptr;
    // The new VM's id is noted first: should the agent end before the
    // creation is over, its next start deletes the VM.
    if (named && !takenBefore) {
        // The VM's events are read once its creation ended.
        m_hold.begin(QXL::QXLEID(uuid));
        note(uuid);
    }
    if (tvlCheck(vm->registerOnServer(path, reporter), -6)) {
        m_vms.push_back(vm);
        return true;
    }
    const std::string failure = QXL::getErrorMessage();
    QXPVirtualMachineSP made;
    if (named && !takenBefore) {
        if (QXPEnvMLocal::localServer().lookUp(QXL::QXLEID(uuid), QXPServer::Kind::VM).orNone(made) < 0) {
            // Unknown whether it was registered: the note stays, so that the
            // next start deletes it if it was.
            m_noted.erase(std::remove(m_noted.begin(), m_noted.end(), uuid.toString()), m_noted.end());
        } else if (made) {
            made->destroy(nullptr);
        }
    }
    QXL::setErrorMessage("%s", failure.c_str());
    return false;
}

void VMAutoDestroyer::adopt(QXPVirtualMachineSP copy)
{
    QXL_CHECK(QXP_COMPONENT, copy);
    m_vms.push_back(copy);
    // A copy whose id cannot be read is still deleted by this process; only
    // a next start would not know it.
    QXL::QXLGUID uuid;
    if (copy->getUuid(uuid) >= 0)
        note(uuid);
    else
        QXL_LOG(QXP_COMPONENT)
            .put(QXL::LOG_WARNING, "Can't note the creation of a copy: %s", QXL::getErrorMessage());
}

namespace {

// What a new VM gets unless the request says otherwise: the server's video
// memory size for its guest system, answers given by default, and no sharing
// of folders with the host.
void setNewVMDefaults(QXPEnvConfig& config)
{
    int videoMemory = 0;
    QXL::QXLOS os;
    if (config.getVideoMemorySize(videoMemory) != 0 && config.getOS(os) == 0) {
        QXPServer& server = QXPEnvMLocal::localServer();
        QXPHandleSP serverConfig;
        int size = 0;
        if (server.getServerConfig(&serverConfig) >= 0 &&
            server.getDefaultVideoMemorySize(&size, findGuestOSCode(os), false, serverConfig) >= 0)
            config.setVideoMemorySize(size);
    }
    config.setUseDefaultAnswers(true);
    config.setUserSharedFoldersEnabled(false);
    config.setHostSharingEnabled(false);
}

// The environment record of a VM read back after its creation; 0, or -6 when
// the VM cannot be read or its state is unknown. The status is the state the
// record was read with. With `offered`, the record is offered to the work
// held for the creation (the configuration operator's first read of the VM):
// it shows every change made before its read began.
int describeNewVM(QXPVirtualMachineSP vm, const QXL::QXLEID& id, QXL::QXLEnvSP* env, bool offered = false)
{
    const std::chrono::steady_clock::time_point readFrom = std::chrono::steady_clock::now();
    QXPEnvConfigSP config(new QXPEnvConfig());
    VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
    if (fillEnvConfig(vm, *config, &state) < 0)
        return -6;
    if (state == 0)
        return -6;
    QXL::QXLEnvSP record(new QXPEnv(id, config));
    record->setParentEID(QXL::QXLConfiguration::getLocalEID());
    record->setStatus(makeEnvStatus(state));
    if (offered)
        QXPCreationHold::offer(id, QXPCreationHold::Made{record, readFrom});
    *env = record;
    return 0;
}

}  // namespace

int QXPEnvMLocal::create(QXL::QXLEnvSP* env, const QXL::QXLEnvConfig& config, const std::set<std::string>&, bool,
                         const QXL::QXLEID& id)
{
    QXL_CHECK(QXP_COMPONENT, env != nullptr);
    env->reset();  // a failed creation hands back no record
    // Nothing is made for a configuration the VM's read would refuse.
    if (checkEnvConfigReadsBack(QXPEnvConfig(config)) < 0)
        return -7;
    if (const int refused = checkRequestedValues(QXPEnvConfig(config), nullptr, "config|sample_conf"))
        return refused;

    // A base template the server does not have is left out (a plain VM is
    // made); one that cannot be looked up fails the creation.
    QXL::QXLOptionalProperty<QXL::QXLGUID> base;
    if (config.getBaseSampleId(base) == 0 && base.isSpecified()) {
        QXPVirtualMachineSP sample;
        if (localServer().lookUp(QXL::QXLEID(base.get()), QXPServer::Kind::TEMPLATE).orNone(sample) < 0)
            return -6;
        if (sample)
            return createFromTemplate(env, config, sample, id);
    }

    QXPVirtualMachineSP vm;
    QXPVirtualMachineConfigSP vmConfig;
    if (localServer().createVirtualMachine(&vm) < 0 || vm->getConfig(&vmConfig) < 0 ||
        vmConfig->setVNCMode(static_cast<TVL_VM_REMOTE_DISPLAY_MODE>(1)) < 0)
        return -6;
    if (id.isValid() && vmConfig->setUuid(QXL::QXLGUID(id)) < 0)
        return -6;

    QXPEnvConfigSP wanted(new QXPEnvConfig(config));
    setNewVMDefaults(*wanted);
    if (autoIPAllocate(wanted, QXL::QXLConfiguration::getLocalEID()) < 0)
        return -7;
    if (setConfigToVM(vmConfig, *wanted, SET_CONFIG_NAME | SET_CONFIG_SETTINGS) < 0)
        return -7;
    if (vm->setConfig(vmConfig) < 0)
        return -6;

    std::string homePath;
    wanted->getHomePath(homePath);  // not given: the server's default place
    VMAutoDestroyer guard;
    if (!guard.registerVM(vm, homePath, !id.isValid(), this))
        return guard.result();
    QXPVmChangeGate gate(*vm);
    QXPVmLock lock(vm);  // released before the guard acts
    QXL::QXLGUID uuid;
    if (!guard.tvlCheck(lock.lock(), -6) || !guard.tvlCheck(vm->getUuid(uuid), -6))
        return guard.result();
    const QXL::QXLEID newId(uuid);
    if (!guard.check(updateFromSample(newId, QXPEnvConfig(config))))
        return guard.result();
    if (!guard.check(setConfigAndCommit(vm, *wanted, FILTER_DEVICES)))
        return guard.result();
    if (!guard.check(describeNewVM(vm, newId, env, true)))
        return guard.result();
    return 0;
}

int QXPEnvMLocal::createFromTemplate(QXL::QXLEnvSP* env, const QXL::QXLEnvConfig& config,
                                     QXPVirtualMachineSP sample, const QXL::QXLEID& id)
{
    QXL_CHECK(QXP_COMPONENT, env != nullptr);
    env->reset();
    if (id.isValid()) {
        QXL::setErrorMessage("A Virtual Machine made from a template cannot be given an id");
        return -3;
    }
    QXL::QXLGUID fresh;
    if (fresh.generate() != 0)
        return -6;

    QXPEnvConfigSP wanted(new QXPEnvConfig(config));
    QXL::QXLOptionalProperty<std::string> givenName;
    const std::string name =
        wanted->getName(givenName) == 0 && givenName.isSpecified() ? givenName.get() : fresh.toString();
    std::string homePath;
    wanted->getHomePath(homePath);

    // Two VMs of one name would leave the user unable to tell them apart.
    QXPVirtualMachineSP existing;
    if (localServer().lookUp(name, QXPServer::Kind::VM).orNone(existing) < 0)
        return -6;
    if (existing) {
        QXL::setErrorMessage("A Virtual Machine named '%s' already exists", QXL::shownText(name).c_str());
        return -6;
    }
    // The copy is the clone job's result; a failure after it deletes it.
    VMAutoDestroyer guard;
    QXPVirtualMachineSP clone;
    if (!guard.tvlCheck(sample->clone(name, homePath, this, &clone), -6))
        return guard.result();
    guard.adopt(clone);
    QXPVmChangeGate gate(*clone);
    QXPVmLock lock(clone);  // released before the guard acts
    if (!guard.tvlCheck(lock.lock(), -6))
        return guard.result();
    QXL::QXLGUID cloneId, sampleId;
    if (!guard.tvlCheck(clone->getUuid(cloneId), -6) || !guard.tvlCheck(sample->getUuid(sampleId), -6))
        return guard.result();
    if (!guard.check(autoIPAllocate(wanted, QXL::QXLConfiguration::getLocalEID()) >= 0, -7))
        return guard.result();
    if (!guard.check(setCloned(cloneId, sampleId, *wanted) == 0, -6))
        return guard.result();
    guard.check(describeNewVM(clone, cloneId, env));
    return guard.result();
}

int QXPEnvMLocal::updateFromSample(QXL::QXLEID id, const QXPEnvConfig& config)
{
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    if (config.getDevices(devices) != 0) {
        QXL::setErrorMessage("Can't read devices");
        return -6;
    }
    if (!devices.isSpecified())
        return 0;

    // The VM's home folder is read only when an image is to be copied into it.
    std::string homeDir;
    bool homeRead = false;
    for (const QXPVMDeviceSP& device : devices.get()) {
        if (device->emulationType != 10)
            continue;
        if (!homeRead) {
            QXPVirtualMachineSP vm;
            QXPVirtualMachineConfigSP vmConfig;
            // A new template (created with its template flag) is no VM to findVM.
            if (localServer().findVMOrTemplate(id, vm) < 0 || vm->refreshConfig(id) < 0 ||
                vm->getConfig(&vmConfig) < 0 || vmConfig->getHomeDir(&homeDir) < 0)
                return -6;
            homeRead = true;
        }
        const std::string path = device->sysName.isSpecified() ? device->sysName.get() : std::string();
        std::string sharePath, fileName, checked;
        // The file lands in the VM's home folder under its own name, so that
        // name must be one plain file name.
        if (!QXPShareConnection::splitPath(path, sharePath, fileName) || !homeImageFileName(fileName, &checked) ||
            checked != fileName) {
            QXL::setErrorMessage("Invalid Templates Storage image path '%s'",
                                 QXPShareConnection::withoutPassword(path).c_str());
            return -6;
        }
        // An "smb://" address reaches its share by its UNC path; a password
        // written in it goes along, into the credentials store once the share
        // takes it, never into a text.
        const QXPShareParams params = QXPShareConnection::accessOf(
            sharePath, device->shareUser.isSpecified() ? device->shareUser.get() : "",
            device->sharePassword.isSpecified() ? device->sharePassword.get() : "");
        if (!QXPShareConnection::check(params)) {
            QXL::setErrorMessage(
                "Failed to establish connection to '%s'. Check that VM Templates Storage is accessible from "
                "Hardware Node",
                params.path.c_str());
            return -6;
        }
        QXPShareProgressReporter reporter(getContextLocal(), "Copying files from Templates Storage for " + fileName);
        if (!QXPShareConnection::getFiles(QXPShareConnection::NameList{fileName}, params, homeDir, true, &reporter)) {
            const std::string reason = QXL::getErrorMessage();
            QXL::setErrorMessage("Can't download files from Templates Storage: %s", reason.c_str());
            return -6;
        }
    }
    return 0;
}

int QXPEnvMLocal::setCloned(const QXL::QXLEID& clone, const QXL::QXLEID& source, const QXPEnvConfig& config)
{
    QXPEnvConfig cloneConfig, sourceConfig;
    if (int rc = getEnvConfig(clone, cloneConfig))
        return rc;
    if (int rc = getEnvConfig(source, sourceConfig))
        return rc;

    QXPEnvConfig wanted(config);
    QXL::QXLOptionalProperty<QXPVMDeviceList> requested, sourceDevices, cloneDevices;
    if (wanted.getDevices(requested) != 0 || sourceConfig.getDevices(sourceDevices) != 0 ||
        cloneConfig.getDevices(cloneDevices) != 0) {
        QXL::setErrorMessage("Can't get device list");
        return -6;
    }
    if (requested.isSpecified() && !requested.get().empty()) {
        const QXPVMDeviceList none;
        const QXPVMDeviceList& sources = sourceDevices.isSpecified() ? sourceDevices.get() : none;
        const QXPVMDeviceList& clones = cloneDevices.isSpecified() ? cloneDevices.get() : none;
        for (const QXPVMDeviceSP& r : requested.get()) {
            const QXL::QXLOptionalProperty<std::string> requestedName = r->sysName;
            for (const QXPVMDeviceSP& s : sources) {
                if (QXL::compare(requestedName, s->sysName) != 0)
                    continue;
                // The clone keeps its own new MAC address where the request
                // repeats the source's.
                QXPVMNetworkDevice* rNet = dynamic_cast<QXPVMNetworkDevice*>(r.get());
                QXPVMNetworkDevice* sNet = dynamic_cast<QXPVMNetworkDevice*>(s.get());
                if (rNet && sNet && rNet->macAddress == sNet->macAddress) {
                    rNet->macAddress.get().clear();
                    rNet->macAddress.specify(false);
                }
                // The request now names the clone's device of the same kind and index.
                const TVL_DEVICE_TYPE type = getVMDeviceType(s);
                for (const QXPVMDeviceSP& c : clones) {
                    if (getVMDeviceType(c) == type && c->index.isSpecified() && s->index.isSpecified() &&
                        c->index.get() == s->index.get())
                        r->sysName = c->sysName;
                }
            }
        }
        wanted.setDevices(requested);
    }
    return setWithLock(false, clone, wanted, nullptr, std::set<std::string>(), false, nullptr);
}

}  // namespace QXP
