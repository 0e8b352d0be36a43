// The notes of the creations under way and the undoing of what a creation
// left: VMAutoDestroyer, and the looks at every start, before every copy job
// and once a minute (QXPEnvMLocal::undoUnfinishedCreations,
// QXPCreationNotes::lookRegularly). The agent deletes only a VM it can prove
// it made and nobody has used since: one whose id it noted before the VM was
// registered, or the one VM that bears every mark of a copy job it noted
// (CopyIntent) while that note's time has not passed. A mark that cannot be
// read keeps the VM and the note; a note past its time deletes nothing.
#include "QXPCreationNotes.h"

#include "QXPEnvConfigRead.h"
#include "QXPEnvMLocal.h"
#include "QXPSDK.h"
#include "QXPVMAutoDestroyer.h"
#include "QXPVirtualMachineConfig.h"

#include <QXL/QXLBase64.h>
#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdio.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace QXP {

namespace {

// A copy job's creation, noted before the host's job: the copy's id is known
// only once the job ended, so until then the copy is known by marks. It is a
// VM (or, for a template's copy, a template) of the name whose home the host
// made in the folder, not one of the VMs registered when the creation was
// noted (the SDK reads no creation time of a VM), stopped, and with the
// configuration of its source but for what the copy job gives every copy
// (sameAsSource): a VM a request made, registered or changed under that name
// differs from it. The host's job may outlive the agent, so a noted creation
// whose copy is not there is kept until the job's wait time has passed; from
// then on it deletes nothing. A note whose request answered (its outcome
// still unknown then) holds the name until that time and deletes nothing.
struct CopyIntent {
    std::string key;     // a fresh id naming the note
    std::string sample;  // the source's id (the template, or the VM copied)
    std::string name;
    std::string folder;
    std::time_t deadline = 0;      // past it the note deletes nothing
    std::set<std::string> before;  // the ids of the VMs registered when noted
    bool asTemplate = false;       // the copy is a template
    bool answered = false;         // its request answered: the note only holds the name

    // One line of the note, without its end: the key, the source's id, the
    // deadline (seconds since 1970), the folder and the name (in Base64: they
    // may hold any character), the ids before, the copy's kind ("vm" or
    // "template") and "open" or "answered", each after a tab. A line of the
    // first six fields alone is an open note of a VM.
    std::string text() const
    {
        std::string line = key + "\t" + sample + "\t" + std::to_string(static_cast<long long>(deadline)) + "\t" +
                           QXL::base64Encode(folder) + "\t" + QXL::base64Encode(name) + "\t";
        const char* separator = "";
        for (const std::string& id : before) {
            line += separator + id;
            separator = ",";
        }
        return line + (asTemplate ? "\ttemplate" : "\tvm") + (answered ? "\tanswered" : "\topen");
    }

    // False for a line that is not a whole note of this form.
    static bool parse(const std::string& line, CopyIntent& intent)
    {
        std::vector<std::string> fields;
        for (size_t begin = 0;;) {
            const size_t tab = line.find('\t', begin);
            fields.push_back(line.substr(begin, tab == std::string::npos ? std::string::npos : tab - begin));
            if (tab == std::string::npos)
                break;
            begin = tab + 1;
        }
        if ((fields.size() != 6 && fields.size() != 8) || !canonicalId(fields[0], intent.key) ||
            !canonicalId(fields[1], intent.sample) ||
            !QXL::base64Decode(fields[3], intent.folder) || !QXL::base64Decode(fields[4], intent.name) ||
            intent.name.empty() || intent.folder.empty())
            return false;
        char* end = nullptr;
        errno = 0;
        const long long deadline = std::strtoll(fields[2].c_str(), &end, 10);
        if (fields[2].empty() || *end != '\0' || errno != 0 || deadline <= 0)
            return false;
        intent.deadline = static_cast<std::time_t>(deadline);
        intent.asTemplate = fields.size() == 8 && fields[6] == "template";
        intent.answered = fields.size() == 8 && fields[7] == "answered";
        if (fields.size() == 8 && ((!intent.asTemplate && fields[6] != "vm") ||
                                   (!intent.answered && fields[7] != "open")))
            return false;
        intent.before.clear();
        for (size_t begin = 0; begin < fields[5].size();) {
            const size_t comma = std::min(fields[5].find(',', begin), fields[5].size());
            std::string id;
            if (!canonicalId(fields[5].substr(begin, comma - begin), id))
                return false;
            intent.before.insert(id);
            begin = comma + 1;
        }
        return true;
    }

    // The id in the one form the note compares.
    static bool canonicalId(const std::string& text, std::string& id)
    {
        QXL::QXLGUID guid;
        if (guid.fromString(text) != 0)
            return false;
        id = guid.toString();
        return true;
    }
};

// The ids of the VMs being created, and the copy jobs' creations whose copy
// is not known yet, in the plug-in's data folder. An id is noted before
// its VM is registered (or taken over from the copy job that made it) and
// dropped once the creation completed or its VM was deleted again, so an id
// found there when the agent starts names a VM that may be registered half
// made. This process is the file's only writer: it reads the file once and
// keeps the list in memory from then on.
//
// The file is a log of changes, one a line: "+<id>" noted, "-<id>" dropped,
// and a bare "<id>" (a whole list, as the file is written at its first use,
// when it has grown long, or after a failed append) noted; a creation from a
// template is noted the same way with its key followed by the rest of its
// line (CopyIntent::text) and dropped by its key; once answered, it is
// dropped and noted again as answered in one append. A change is one append
// under the list's lock, so it is on the file before it returns (a copy
// job's note is flushed to the disk before the job starts); once
// nothing is under way the file is emptied. A line a killed process left
// half written names nothing and is dropped at the next first use, which
// writes the list whole before appending to it.
class CreationsUnderWay {
public:
    static bool add(const std::string& id)
    {
        std::lock_guard<std::mutex> guard(lock());
        Noted& list = noted();
        if (!list.ids.insert(id).second)
            return true;
        if (list.record("+" + id + "\n"))
            return true;
        list.ids.erase(id);
        list.record("-" + id + "\n");  // in case part of the line reached the file
        return false;
    }

    static void remove(const std::string& id)
    {
        std::lock_guard<std::mutex> guard(lock());
        Noted& list = noted();
        if (list.ids.erase(id) != 0 && !list.record("-" + id + "\n"))
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_WARNING, "Can't update '%s'", list.file.c_str());
    }

    static std::set<std::string> list()
    {
        std::lock_guard<std::mutex> guard(lock());
        return noted().ids;
    }

    // Notes a copy job's creation, under way in this process until it is
    // dropped, exchanged or answered; false for a name that another noted
    // creation holds (*holder: that one, and whether it is under way in this
    // process). *written: whether the file holds the note, flushed to the
    // disk (else it is kept in memory only, and written with the next change
    // that writes the list whole).
    static bool intend(const CopyIntent& intent, CopyIntent* holder, bool* holderLive, bool* written)
    {
        std::lock_guard<std::mutex> guard(lock());
        Noted& list = noted();
        for (const auto& [key, held] : list.intents) {
            if (held.name == intent.name) {
                *holder = held;
                *holderLive = list.live.count(key) != 0;
                return false;
            }
        }
        list.intents[intent.key] = intent;
        list.live.insert(intent.key);
        *written = list.record("+" + intent.text() + "\n", true);
        return true;
    }

    // The copy of the creation is known: its id noted and the creation
    // dropped in one append.
    static bool exchange(const std::string& key, const std::string& id)
    {
        std::lock_guard<std::mutex> guard(lock());
        Noted& list = noted();
        list.live.erase(key);
        list.ids.insert(id);
        list.intents.erase(key);
        return list.record("+" + id + "\n-" + key + "\n");
    }

    static void drop(const std::string& key)
    {
        std::lock_guard<std::mutex> guard(lock());
        Noted& list = noted();
        list.live.erase(key);
        if (list.intents.erase(key) != 0 && !list.record("-" + key + "\n"))
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_WARNING, "Can't update '%s'", list.file.c_str());
    }

    // The creation's request answered while its copy was not known: the
    // note stays, holding the name until its time has passed, and deletes
    // nothing (the answer told of a copy the user may take up).
    static void answer(const std::string& key)
    {
        std::lock_guard<std::mutex> guard(lock());
        Noted& list = noted();
        list.live.erase(key);
        const auto it = list.intents.find(key);
        if (it == list.intents.end() || it->second.answered)
            return;
        it->second.answered = true;
        if (!list.record("-" + key + "\n+" + it->second.text() + "\n"))
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_WARNING, "Can't update '%s'", list.file.c_str());
    }

    // The names the noted creations hold.
    static std::set<std::string> heldNames()
    {
        std::lock_guard<std::mutex> guard(lock());
        std::set<std::string> names;
        for (const auto& [key, intent] : noted().intents)
            names.insert(intent.name);
        return names;
    }

    // The noted creations not under way in this process.
    static std::vector<CopyIntent> left()
    {
        std::lock_guard<std::mutex> guard(lock());
        Noted& list = noted();
        std::vector<CopyIntent> found;
        for (const auto& [key, intent] : list.intents)
            if (list.live.count(key) == 0)
                found.push_back(intent);
        return found;
    }

private:
    // Once the log is this long, the next change writes the list whole.
    static constexpr off_t kLogBound = 64 * 1024;

    // The file, the ids and creations it holds (with every change made
    // since) and the log appended to; all under the lock.
    struct Noted {
        std::string file;
        std::set<std::string> ids;
        std::map<std::string, CopyIntent> intents;  // by key
        std::set<std::string> live;                 // the keys under way in this process
        int fd = -1;      // open for appending; -1: the next change writes the list whole
        off_t bytes = 0;  // the file's length as written through fd

        // Puts the change just made (its lines) on the file, with `flush`
        // on the disk too; false when the file may not hold it.
        bool record(const std::string& lines, bool flush = false)
        {
            if (ids.empty() && intents.empty())
                return empty();
            if (fd < 0 || bytes >= kLogBound)
                return rewrite();
            const ssize_t n = ::write(fd, lines.data(), lines.size());
            if (n == static_cast<ssize_t>(lines.size())) {
                bytes += n;
                return !flush || ::fdatasync(fd) == 0;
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

        // The list written beside the file, flushed to the disk and put in
        // its place in one step, then opened for appending.
        bool rewrite()
        {
            close();
            std::string text;
            for (const std::string& id : ids)
                text += id + "\n";
            for (const auto& [key, intent] : intents)
                text += intent.text() + "\n";
            const std::string temp = file + ".new";
            const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (out < 0)
                return false;
            bool ok = ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ok = ok && ::fsync(out) == 0;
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
            noted->ids.clear();
            noted->intents.clear();
            read(file, *noted);
            noted->file = std::move(file);
        }
        return *noted;
    }

    // The ids and creations the file names as under way.
    static void read(const std::string& file, Noted& list)
    {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (in.eof())
                break;  // no line end: cut short by a killed process
            const char change = line.empty() ? '\0' : line[0];
            const std::string body = change == '+' || change == '-' ? line.substr(1) : line;
            std::string id;
            CopyIntent intent;
            if (change == '-') {
                if (CopyIntent::canonicalId(body, id)) {
                    list.ids.erase(id);
                    list.intents.erase(id);
                }
            } else if (body.find('\t') != std::string::npos) {
                if (CopyIntent::parse(body, intent))
                    list.intents[intent.key] = intent;
            } else if (CopyIntent::canonicalId(body, id)) {
                list.ids.insert(id);
            }
        }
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

}  // namespace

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
    return deleted + VMAutoDestroyer::undoLeftCopies();
}

namespace {

// Whether two folders are one: the same folder when both exist, else the
// same path once normalised.
bool sameFolder(const std::string& a, const std::string& b)
{
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec) && !ec)
        return true;
    const auto normal = [](const std::string& path) {
        std::string text = std::filesystem::path(path).lexically_normal().string();
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        return text;
    };
    return normal(a) == normal(b);
}

// The folder a VM's home was made in: the parent of its home folder.
TVL_RESULT homeFolderOf(const QXPVirtualMachineSP& vm, std::string* folder)
{
    QXPVirtualMachineConfigSP config;
    std::string home;
    TVL_RESULT rc = vm->getConfig(&config);
    if (rc >= 0)
        rc = config->getHomeDir(&home);
    if (rc < 0)
        return rc;
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    *folder = std::filesystem::path(home).parent_path().string();
    return 0;
}

// How long the host's copy job may run: the copy's wait time (else the
// general one); a day where neither is set.
std::time_t copyTimeLimit(bool asTemplate)
{
    int ms = SDK.getWaitTime(asTemplate ? QXPSDK::WAIT_CREATE_TEMPLATE : QXPSDK::WAIT_CLONE);
    if (ms <= 0)
        ms = SDK.getWaitTime(QXPSDK::WAIT_JOB);
    return ms > 0 ? (static_cast<std::time_t>(ms) + 999) / 1000 : 24 * 60 * 60;
}

std::string utcText(std::time_t when)
{
    std::tm parts{};
    char text[32] = "";
    if (::gmtime_r(&when, &parts) != nullptr)
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// A VM's record as far as a copy job keeps it: without the name, the
// template flag, the home folder, what the host stamps (the last change and
// its author, the server's name, the run state of the tools and of the
// remote display) and the MAC addresses (a host may give a copy new ones);
// a device's paths inside the home folder are taken relative to it. *state:
// the VM's state the record was read with.
TVL_RESULT copiedRecord(const QXPVirtualMachineSP& vm, QXPEnvConfig& record, VIRTUAL_MACHINE_STATE* state)
{
    QXPVirtualMachineConfigSP config;
    std::string home;
    TVL_RESULT read = vm->getConfig(&config);
    if (read >= 0)
        read = config->getHomeDir(&home);
    if (read >= 0)
        read = fillEnvConfig(vm, record, state);
    if (read < 0)
        return read;
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    for (const int id : {static_cast<int>(QXL::QXLEnvConfig::ID_NAME), static_cast<int>(QXPEnvConfig::ID_TEMPLATE),
                         static_cast<int>(QXPEnvConfig::ID_HOME_PATH),
                         static_cast<int>(QXPEnvConfig::ID_LAST_MODIFIED_DATE),
                         static_cast<int>(QXPEnvConfig::ID_LAST_MODIFIER_NAME),
                         static_cast<int>(QXPEnvConfig::ID_SERVER_HOST_NAME),
                         static_cast<int>(QXPEnvConfig::ID_TOOLS_STATUS),
                         static_cast<int>(QXPEnvConfig::ID_VNC_STARTED)})
        record.removeAttr(id);
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    if (record.getDevices(devices) != 0) {
        QXL::setErrorMessage("Can't read the devices of a Virtual Machine");
        return TVL_ERR_INVALID_ARG;
    }
    if (!devices.isSpecified())
        return 0;
    // The home folder's path wherever a device's texts hold it.
    const std::string within = home + "/";
    const auto inHome = [&within](QXL::QXLOptionalProperty<std::string>& text) {
        if (within.size() < 2 || !text.isSpecified())
            return;
        for (size_t at = text.get().find(within); at != std::string::npos; at = text.get().find(within, at))
            text.get().erase(at, within.size());
    };
    for (const QXPVMDeviceSP& device : devices.get()) {
        inHome(device->sysName);
        inHome(device->friendlyName);
        inHome(device->description);
        if (QXPVMNetworkDevice* adapter = dynamic_cast<QXPVMNetworkDevice*>(device.get()))
            adapter->macAddress = QXL::QXLOptionalProperty<std::string>();
    }
    record.setDevices(devices);
    return 0;
}

// What a look for the copy of a noted creation found.
enum class Look {
    FOUND,     // the one VM that bears every mark
    NONE,      // no VM of the name made in the folder since the note
    UNPROVEN,  // such VMs, none known to be the copy (each kept and logged)
    UNREAD,    // a mark that decides could not be read (logged)
};

// Looks for the copy of the noted creation among the VMs: a VM of the name
// and the copy's kind, whose home is in the noted folder and that was not
// registered when the creation was noted, stopped and with its source's
// record as a copy job makes it (copiedRecord). Each VM that bears only some
// of these is logged as kept, and so are several that bear them all.
Look findCopy(const CopyIntent& intent, const QXPVirtualMachinesList& vms, QXPVirtualMachineSP* copy,
              std::string* copyId)
{
    const std::string name = QXL::shownText(intent.name);
    const char* const copied = intent.asTemplate ? "template" : "Virtual Machine";
    const auto unread = [&](const std::string& which) {
        QXL_LOG(QXP_COMPONENT)
            .put(QXL::LOG_ERROR, "Can't tell whether %s is the copy '%s' of %s an unfinished creation began: %s",
                 which.c_str(), name.c_str(), intent.sample.c_str(), QXL::getErrorMessage());
        return Look::UNREAD;
    };
    const auto kept = [&](const std::string& id, const char* why) {
        QXL_LOG(QXP_COMPONENT)
            .put(QXL::LOG_WARNING, "Kept the Virtual Machine %s named '%s': %s, so it is not known to be the %s "
                 "an unfinished creation from %s left in '%s'", id.c_str(), name.c_str(), why, copied,
                 intent.sample.c_str(), QXL::shownText(intent.folder).c_str());
    };
    std::vector<std::pair<QXPVirtualMachineSP, std::string>> named;
    for (const QXPVirtualMachineSP& vm : vms) {
        std::string vmName, folder;
        QXL::QXLGUID uuid;
        bool isTemplate = false;
        if (vm->getName(&vmName) < 0 || (vmName == intent.name && vm->getUuid(uuid) < 0))
            return unread("a Virtual Machine");
        if (vmName != intent.name || intent.before.count(uuid.toString()) != 0)
            continue;  // another VM, or one there before the creation
        const std::string id = uuid.toString();
        if (vm->isTemplate(&isTemplate) < 0 || homeFolderOf(vm, &folder) < 0)
            return unread("the Virtual Machine " + id);
        if (isTemplate != intent.asTemplate)
            kept(id, isTemplate ? "it is a template" : "it is no template");
        else if (!sameFolder(folder, intent.folder))
            kept(id, "it is in another folder");
        else
            named.emplace_back(vm, id);
    }
    if (named.empty())
        return Look::NONE;

    // The source as it is now: a copy that a request changed differs from it.
    QXPVirtualMachineSP source;
    QXPEnvConfig sourceRecord;
    QXL::QXLGUID sourceId;
    sourceId.fromString(intent.sample);
    if (QXPEnvMLocal::localServer().lookUp(QXL::QXLEID(sourceId), QXPServer::Kind::EITHER).orNone(source) < 0 ||
        (source && copiedRecord(source, sourceRecord, nullptr) < 0))
        return unread("a Virtual Machine");
    std::vector<std::pair<QXPVirtualMachineSP, std::string>> marked;
    for (const auto& [vm, id] : named) {
        QXPEnvConfig record;
        VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
        if (!source) {
            kept(id, "its source is gone");
            continue;
        }
        if (copiedRecord(vm, record, &state) < 0)
            return unread("the Virtual Machine " + id);
        if (state != VMS_STOPPED)
            kept(id, "it is not stopped");
        else if (!record.isEqual(sourceRecord)) {
            kept(id, "its configuration is not its source's");
            QXL_LOG(QXP_COMPONENT)
                .put(QXL::LOG_DEBUG, "The configuration of %s: %s", id.c_str(),
                     record.getMsg() ? record.getMsg()->toString().c_str() : "");
            QXL_LOG(QXP_COMPONENT)
                .put(QXL::LOG_DEBUG, "The configuration of its source: %s",
                     sourceRecord.getMsg() ? sourceRecord.getMsg()->toString().c_str() : "");
        }
        else
            marked.emplace_back(vm, id);
    }
    if (marked.size() > 1)
        QXL_LOG(QXP_COMPONENT)
            .put(QXL::LOG_ERROR, "Kept the %zu Virtual Machines named '%s' made in '%s' since an unfinished creation "
                 "from %s began: which one is its copy is unknown", marked.size(), name.c_str(),
                 QXL::shownText(intent.folder).c_str(), intent.sample.c_str());
    if (marked.size() != 1)
        return Look::UNPROVEN;
    *copy = marked[0].first;
    *copyId = marked[0].second;
    return Look::FOUND;
}

// One look for the copy of a creation an ended agent left, or whose request
// answered: true when the note can go. Only the copy of an open note whose
// time has not passed is deleted; a passed note deletes nothing and goes.
bool undoLeftCopy(const CopyIntent& intent, const QXPVirtualMachinesList& vms, int* deleted)
{
    const std::string name = QXL::shownText(intent.name);
    const bool passed = std::time(nullptr) >= intent.deadline;
    if (intent.answered) {
        if (passed)
            QXL_LOG(QXP_COMPONENT)
                .put(QXL::LOG_INFO, "The answered creation of '%s' from %s no longer holds its name", name.c_str(),
                     intent.sample.c_str());
        return passed;
    }
    QXPVirtualMachineSP copy;
    std::string copyId;
    switch (findCopy(intent, vms, &copy, &copyId)) {
    case Look::UNREAD:
        if (!passed)
            return false;  // looked at again later
        break;
    case Look::NONE:
        if (!passed)
            return false;  // the host's job may still make it
        QXL_LOG(QXP_COMPONENT)
            .put(QXL::LOG_INFO, "An unfinished creation of '%s' from %s made no copy by %s", name.c_str(),
                 intent.sample.c_str(), utcText(intent.deadline).c_str());
        return true;
    case Look::UNPROVEN:
        return true;  // each kept VM is logged
    case Look::FOUND:
        if (passed)
            break;
        if (copy->destroy(nullptr) < 0) {
            QXL_LOG(QXP_COMPONENT)
                .put(QXL::LOG_ERROR, "Can't delete the copy %s an unfinished creation from %s left: %s",
                     copyId.c_str(), intent.sample.c_str(), QXL::getErrorMessage());
            return false;  // tried again later
        }
        QXL_LOG(QXP_COMPONENT)
            .put(QXL::LOG_WARNING, "Deleted the copy %s named '%s' an unfinished creation from %s left",
                 copyId.c_str(), name.c_str(), intent.sample.c_str());
        ++*deleted;
        return true;
    }
    QXL_LOG(QXP_COMPONENT)
        .put(QXL::LOG_WARNING, "The unfinished creation of '%s' from %s passed its time at %s: it deletes nothing%s",
             name.c_str(), intent.sample.c_str(), utcText(intent.deadline).c_str(),
             copy ? (" (kept the Virtual Machine " + copyId + " that bears its marks)").c_str() : "");
    return true;
}

// The regular look for the copies of left creations: due at the earliest
// time a left note passes and at least once a minute while there is one.
class LeftCopiesLook : public QXL::QXLTimeoutHandlerPrototype {
public:
    LeftCopiesLook() : QXL::QXLTimeoutHandlerPrototype(1, 0, 0, true) {}

    void timeoutEvent(long now, unsigned int) override
    {
        const std::vector<CopyIntent> left = CreationsUnderWay::left();
        if (left.empty() || now < m_next)
            return;
        VMAutoDestroyer::undoLeftCopies();
        m_next = now + kInterval;
        for (const CopyIntent& intent : CreationsUnderWay::left())
            m_next = std::min<long>(m_next, std::max<long>(now + 1, static_cast<long>(intent.deadline)));
    }

private:
    static constexpr long kInterval = 60;
    long m_next = 0;  // on the loop's thread only
};

}  // namespace

namespace {

// The regular look and the loop it is on (compared only).
struct Looking {
    std::mutex mutex;
    const void* loop = nullptr;
    QXL::QXLTimeoutHandlerSP look;

    static Looking& get()
    {
        static Looking* looking = new Looking;  // used while the process exits
        return *looking;
    }
};

}  // namespace

void QXPCreationNotes::lookRegularly(const QXL::QXLEventLoopSP& loop)
{
    Looking& looking = Looking::get();
    std::lock_guard<std::mutex> guard(looking.mutex);
    if (!loop || looking.loop != nullptr)
        return;
    looking.loop = loop.get();
    looking.look.reset(new LeftCopiesLook());
    loop->addHandler(looking.look);
}

void QXPCreationNotes::stopLooking(const QXL::QXLEventLoopSP& loop)
{
    Looking& looking = Looking::get();
    std::lock_guard<std::mutex> guard(looking.mutex);
    if (!loop || looking.loop != loop.get())
        return;
    loop->delHandler(looking.look);
    looking.look.reset();
    looking.loop = nullptr;
}

std::set<std::string> VMAutoDestroyer::heldNames() { return CreationsUnderWay::heldNames(); }

int VMAutoDestroyer::undoLeftCopies()
{
    // One look at a time: two would delete one copy twice.
    static std::mutex looking;
    std::lock_guard<std::mutex> guard(looking);
    const std::vector<CopyIntent> left = CreationsUnderWay::left();
    if (left.empty())
        return 0;
    QXPVirtualMachinesList vms;
    if (QXPEnvMLocal::localServer().getVMObjects(vms, QXL::QXLEnvIDList()) < 0) {
        QXL_LOG(QXP_COMPONENT)
            .put(QXL::LOG_ERROR, "Can't look for the copies unfinished creations left: %s", QXL::getErrorMessage());
        // Passed notes go all the same: they delete nothing.
        for (const CopyIntent& intent : left)
            if (std::time(nullptr) >= intent.deadline)
                CreationsUnderWay::drop(intent.key);
        return 0;
    }
    int deleted = 0;
    for (const CopyIntent& intent : left)
        if (undoLeftCopy(intent, vms, &deleted))
            CreationsUnderWay::drop(intent.key);
    return deleted;
}

VMAutoDestroyer::~VMAutoDestroyer()
{
    // A VM that cannot be deleted now stays noted: the next start tries again.
    std::set<std::string> kept;
    bool allDeleted = true;
    if (m_result != 0 && !m_vms.empty()) {
        const std::string failure = QXL::getErrorMessage();
        for (const QXPVirtualMachineSP& vm : m_vms) {
            QXL::QXLGUID uuid;
            const bool named = vm->getUuid(uuid) >= 0;
            if (vm->destroy(nullptr) >= 0)
                continue;
            allDeleted = false;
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
    // A copy job's creation whose copy is not known by its id: dropped when
    // its copy is known gone; else the answer told that the copy may be
    // made, and the note only holds the name until its time has passed.
    if (!m_intent.empty()) {
        if (m_intentDone && allDeleted)
            CreationsUnderWay::drop(m_intent);
        else
            CreationsUnderWay::answer(m_intent);
    }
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

namespace {

// Settles a copy job's outcome that could not be read, before the request
// answers: the copy found by its marks; else null with the failure's text,
// and *none when the job is known to have made no copy.
QXPVirtualMachineSP settleCopy(const CopyIntent& intent, QXPVirtualMachine::CopyFailure failure, int timeLimit,
                               bool* none)
{
    *none = false;
    // The failure as the job's wait or reads gave it, without the "may have
    // been made" the copy said.
    const std::string said = QXL::getErrorMessage();
    const std::string prefix = "the copy may have been made: ";
    const std::string reason = said.compare(0, prefix.size(), prefix) == 0 ? said.substr(prefix.size()) : said;
    const std::string name = QXL::shownText(intent.name);
    // A job seen ended has made its copy or not: one look tells. One that may
    // still run is looked after until its time has passed, within the
    // request's.
    const std::time_t started = std::time(nullptr);
    std::time_t lookUntil = started;
    if (failure == QXPVirtualMachine::CopyFailure::UNREAD_MAY_RUN)
        lookUntil = timeLimit > 0 ? std::min<std::time_t>(intent.deadline, started + timeLimit) : intent.deadline;
    for (;;) {
        QXPVirtualMachinesList vms;
        QXPVirtualMachineSP copy;
        std::string copyId;
        const Look look = QXPEnvMLocal::localServer().getVMObjects(vms, QXL::QXLEnvIDList()) < 0
                              ? Look::UNREAD
                              : findCopy(intent, vms, &copy, &copyId);
        if (look == Look::FOUND) {
            QXL_LOG(QXP_COMPONENT)
                .put(QXL::LOG_WARNING, "Found the copy %s named '%s' by its marks after its job's outcome could not "
                     "be read: %s", copyId.c_str(), name.c_str(), reason.c_str());
            return copy;
        }
        if (look == Look::NONE && failure == QXPVirtualMachine::CopyFailure::UNREAD_ENDED) {
            *none = true;
            QXL::setErrorMessage("%s (the job ended and made no copy)", reason.c_str());
            return QXPVirtualMachineSP();
        }
        if (look == Look::UNPROVEN) {
            QXL::setErrorMessage("the copy may have been made: %s (a Virtual Machine named '%s' is there but is "
                                 "not known to be the copy: it is kept)", reason.c_str(), name.c_str());
            return QXPVirtualMachineSP();
        }
        if (std::time(nullptr) >= lookUntil) {
            QXL::setErrorMessage("the copy may have been made: %s (not found by %s: whatever its job makes is kept, "
                                 "and the name '%s' is held until %s)", reason.c_str(),
                                 utcText(std::time(nullptr)).c_str(), name.c_str(), utcText(intent.deadline).c_str());
            return QXPVirtualMachineSP();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

}  // namespace

bool VMAutoDestroyer::cloneOf(QXPVirtualMachineSP source, const std::string& name, const std::string& folder,
                              const CopyOptions& options, QXPVirtualMachineSP* copy)
{
    QXL_CHECK(QXP_COMPONENT, copy != nullptr && m_intent.empty());
    copy->reset();
    // Copies that creations an ended agent left may since have been made:
    // deleted first, so that one does not hold its name.
    undoLeftCopies();
    QXPServer& server = QXPEnvMLocal::localServer();
    CopyIntent intent;
    QXL::QXLGUID key, sourceId;
    if (!tvlCheck(source->getUuid(sourceId), -6))
        return false;
    if (key.generate() != 0) {
        QXL::setErrorMessage("Can't make an id");
        return check(-6);
    }
    intent.key = key.toString();
    intent.sample = sourceId.toString();
    intent.name = name;
    intent.folder = folder;
    intent.asTemplate = options.asTemplate;
    // The folder the host makes the copy's home in, read now: the default
    // may change before a later look.
    if (intent.folder.empty()) {
        QXPHandleSP config;
        if (!tvlCheck(server.getDispatcherConfig(&config), -6) ||
            !tvlCheck(server.getDefaultVMFolder(&intent.folder, config), -6))
            return false;
    }
    QXPVirtualMachinesList vms;
    if (!tvlCheck(server.getVMObjects(vms, QXL::QXLEnvIDList()), -6))
        return false;
    for (const QXPVirtualMachineSP& vm : vms) {
        QXL::QXLGUID uuid;
        if (!tvlCheck(vm->getUuid(uuid), -6))
            return false;
        intent.before.insert(uuid.toString());
    }
    intent.deadline = std::time(nullptr) + copyTimeLimit(options.asTemplate);

    CopyIntent holder;
    bool holderLive = false, written = false;
    if (!CreationsUnderWay::intend(intent, &holder, &holderLive, &written)) {
        if (holderLive)
            QXL::setErrorMessage("A Virtual Machine named '%s' is being created from a template",
                                 QXL::shownText(name).c_str());
        else
            QXL::setErrorMessage("A Virtual Machine named '%s' may still be made by a creation from a template "
                                 "that did not complete: try again after %s",
                                 QXL::shownText(name).c_str(), utcText(holder.deadline).c_str());
        return check(-6);
    }
    if (!written)
        QXL_LOG(QXP_COMPONENT)
            .put(QXL::LOG_WARNING, "Can't note the creation of '%s' from a template: an agent that ends before "
                                   "its copy job does leaves the copy", QXL::shownText(name).c_str());
    m_intent = intent.key;

    QXPVirtualMachine::CopyFailure failure = QXPVirtualMachine::CopyFailure::NOT_MADE;
    QXPVirtualMachineSP made;
    const TVL_RESULT copied =
        options.asTemplate ? source->createTemplate(name, intent.folder, options.reporter, &made, &failure)
                           : source->clone(name, intent.folder, options.reporter, &made, &failure);
    if (copied < 0) {
        if (failure == QXPVirtualMachine::CopyFailure::NOT_MADE) {
            m_intentDone = true;  // the host said the job failed: no copy
            return tvlCheck(copied, -6);
        }
        bool none = false;
        made = settleCopy(intent, failure, options.timeLimit, &none);
        if (!made) {
            m_intentDone = none;
            return check(-6);
        }
    }
    m_vms.push_back(made);
    *copy = made;
    // The copy's id replaces the marks; without it the marks stay until the
    // copy is gone.
    QXL::QXLGUID uuid;
    if (made->getUuid(uuid) < 0) {
        QXL_LOG(QXP_COMPONENT)
            .put(QXL::LOG_WARNING, "Can't note the creation of a copy: %s", QXL::getErrorMessage());
        m_intentDone = true;
        return true;
    }
    m_noted.push_back(uuid.toString());
    if (!CreationsUnderWay::exchange(m_intent, m_noted.back()))
        QXL_LOG(QXP_COMPONENT)
            .put(QXL::LOG_WARNING, "Can't note the creation of %s: an agent that ends before it completes "
                                   "leaves the Virtual Machine half made", m_noted.back().c_str());
    m_intent.clear();
    return true;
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

}  // namespace QXP
