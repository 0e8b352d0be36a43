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
#include <QXPFunctionality/QXPShareFolderLock.h>

#include <QXL/QXLBase64.h>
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
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <unistd.h>

namespace QXP {

namespace {

// A creation from a template, noted before the host's copy job: the copy's
// id is known only once the job ended, so until then the copy is known by
// marks. It is a VM (not a template) of the name whose home the host made in
// the folder, and not one of the VMs registered when the creation was noted
// (the SDK reads no creation time of a VM). The host's job may outlive the
// agent, so a noted creation whose copy is not there is kept until the
// clone's wait time has passed.
struct CopyIntent {
    std::string key;     // a fresh id naming the note
    std::string sample;  // the template's id
    std::string name;
    std::string folder;
    std::time_t deadline = 0;      // a copy not there by then was not made
    std::set<std::string> before;  // the ids of the VMs registered when noted

    // One line of the note, without its end: the key, the template's id, the
    // deadline (seconds since 1970), the folder and the name (in Base64: they
    // may hold any character) and the ids before, each after a tab.
    std::string text() const
    {
        std::string line = key + "\t" + sample + "\t" + std::to_string(static_cast<long long>(deadline)) + "\t" +
                           QXL::base64Encode(folder) + "\t" + QXL::base64Encode(name) + "\t";
        const char* separator = "";
        for (const std::string& id : before) {
            line += separator + id;
            separator = ",";
        }
        return line;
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
        if (fields.size() != 6 || !canonicalId(fields[0], intent.key) || !canonicalId(fields[1], intent.sample) ||
            !QXL::base64Decode(fields[3], intent.folder) || !QXL::base64Decode(fields[4], intent.name) ||
            intent.name.empty() || intent.folder.empty())
            return false;
        char* end = nullptr;
        errno = 0;
        const long long deadline = std::strtoll(fields[2].c_str(), &end, 10);
        if (fields[2].empty() || *end != '\0' || errno != 0 || deadline <= 0)
            return false;
        intent.deadline = static_cast<std::time_t>(deadline);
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

// The ids of the VMs being created, and the creations from a template whose
// copy is not known yet, in the plug-in's data folder. An id is noted before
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
// line (CopyIntent::text) and dropped by its key. A change is one append
// under the list's lock, so it is on the file before it returns; once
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

    // Notes a creation from a template, under way in this process until it
    // is dropped, exchanged or released; false for a name that another noted
    // creation holds (*holder: that one, and whether it is under way in this
    // process). *written: whether the file holds the note (else it is kept
    // in memory only, and written with the next change that writes the list
    // whole).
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
        *written = list.record("+" + intent.text() + "\n");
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

    // The creation stays noted, no longer under way in this process: its
    // copy is looked for as for one an ended agent left.
    static void release(const std::string& key)
    {
        std::lock_guard<std::mutex> guard(lock());
        noted().live.erase(key);
    }

    // The noted creations from a template not under way in this process.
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

        // Puts the change just made (its lines) on the file; false when the
        // file may not hold it.
        bool record(const std::string& lines)
        {
            if (ids.empty() && intents.empty())
                return empty();
            if (fd < 0 || bytes >= kLogBound)
                return rewrite();
            const ssize_t n = ::write(fd, lines.data(), lines.size());
            if (n == static_cast<ssize_t>(lines.size())) {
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
            for (const auto& [key, intent] : intents)
                text += intent.text() + "\n";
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

// How long the host's copy job may run: the clone's wait time (else the
// general one); a day where neither is set.
std::time_t cloneTimeLimit()
{
    int ms = SDK.getWaitTime(QXPSDK::WAIT_CLONE);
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

// One look for the copy of a noted creation among the VMs: true when the
// note can go (the copy deleted, or the job's time passed without one).
bool undoLeftCopy(const CopyIntent& intent, const QXPVirtualMachinesList& vms, int* deleted)
{
    const std::string name = QXL::shownText(intent.name);
    std::vector<QXPVirtualMachineSP> copies;
    std::vector<std::string> copyIds;
    for (const QXPVirtualMachineSP& vm : vms) {
        std::string vmName, folder;
        QXL::QXLGUID uuid;
        bool isTemplate = false;
        if (vm->getName(&vmName) < 0 || (vmName == intent.name && vm->getUuid(uuid) < 0)) {
            QXL_LOG(QXP_COMPONENT)
                .put(QXL::LOG_ERROR, "Can't tell whether a Virtual Machine is the copy '%s' an unfinished creation "
                     "from template %s left: %s", name.c_str(), intent.sample.c_str(), QXL::getErrorMessage());
            return false;
        }
        if (vmName != intent.name || intent.before.count(uuid.toString()) != 0)
            continue;  // another VM, or one there before the creation
        if (vm->isTemplate(&isTemplate) < 0 || (!isTemplate && homeFolderOf(vm, &folder) < 0)) {
            QXL_LOG(QXP_COMPONENT)
                .put(QXL::LOG_ERROR, "Can't tell whether the Virtual Machine %s is the copy '%s' an unfinished "
                     "creation from template %s left: %s", uuid.toString().c_str(), name.c_str(),
                     intent.sample.c_str(), QXL::getErrorMessage());
            return false;
        }
        if (isTemplate || !sameFolder(folder, intent.folder)) {
            QXL_LOG(QXP_COMPONENT)
                .put(QXL::LOG_WARNING, "Kept the Virtual Machine %s named '%s': it is %s, so not the copy an "
                     "unfinished creation from template %s left in '%s'", uuid.toString().c_str(), name.c_str(),
                     isTemplate ? "a template" : "in another folder", intent.sample.c_str(),
                     QXL::shownText(intent.folder).c_str());
            continue;
        }
        copies.push_back(vm);
        copyIds.push_back(uuid.toString());
    }
    if (copies.size() > 1) {
        QXL_LOG(QXP_COMPONENT)
            .put(QXL::LOG_ERROR, "Kept the %zu Virtual Machines named '%s' made in '%s' since an unfinished creation "
                 "from template %s began: which one is its copy is unknown", copies.size(), name.c_str(),
                 QXL::shownText(intent.folder).c_str(), intent.sample.c_str());
        return true;
    }
    if (copies.empty()) {
        if (std::time(nullptr) < intent.deadline)
            return false;  // the host's job may still make it
        QXL_LOG(QXP_COMPONENT)
            .put(QXL::LOG_INFO, "An unfinished creation of '%s' from template %s made no copy", name.c_str(),
                 intent.sample.c_str());
        return true;
    }
    if (copies[0]->destroy(nullptr) < 0) {
        QXL_LOG(QXP_COMPONENT)
            .put(QXL::LOG_ERROR, "Can't delete the copy %s an unfinished creation from template %s left: %s",
                 copyIds[0].c_str(), intent.sample.c_str(), QXL::getErrorMessage());
        return false;  // tried again later
    }
    QXL_LOG(QXP_COMPONENT)
        .put(QXL::LOG_WARNING, "Deleted the copy %s named '%s' an unfinished creation from template %s left",
             copyIds[0].c_str(), name.c_str(), intent.sample.c_str());
    ++*deleted;
    return true;
}

}  // namespace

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
            .put(QXL::LOG_ERROR, "Can't look for the copies unfinished creations from a template left: %s",
                 QXL::getErrorMessage());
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
    // A creation from a template whose copy is not known by its id: dropped
    // when its copy is known gone, else left for a later look.
    if (!m_intent.empty()) {
        if (m_intentDone && allDeleted)
            CreationsUnderWay::drop(m_intent);
        else
            CreationsUnderWay::release(m_intent);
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

bool VMAutoDestroyer::cloneOf(QXPVirtualMachineSP sample, const std::string& name, const std::string& folder,
                              QXPJobProgressReporter* reporter, QXPVirtualMachineSP* copy)
{
    QXL_CHECK(QXP_COMPONENT, copy != nullptr && m_intent.empty());
    copy->reset();
    QXPServer& server = QXPEnvMLocal::localServer();
    CopyIntent intent;
    QXL::QXLGUID key, sampleId;
    if (!tvlCheck(sample->getUuid(sampleId), -6))
        return false;
    if (key.generate() != 0) {
        QXL::setErrorMessage("Can't make an id");
        return check(-6);
    }
    intent.key = key.toString();
    intent.sample = sampleId.toString();
    intent.name = name;
    intent.folder = folder;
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
    intent.deadline = std::time(nullptr) + cloneTimeLimit();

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

    bool mayBeMade = false;
    QXPVirtualMachineSP made;
    if (!tvlCheck(sample->clone(name, intent.folder, reporter, &made, &mayBeMade), -6)) {
        // A copy the job may yet make is looked for later; with none the
        // creation is over.
        m_intentDone = !mayBeMade;
        return false;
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

    // Copies that creations an ended agent left may since have been made:
    // deleted first, so that one does not hold its name.
    VMAutoDestroyer::undoLeftCopies();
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
    if (!guard.cloneOf(sample, name, homePath, this, &clone))
        return guard.result();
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
    // Each storage folder is read under its readers' lock, from the first
    // fetch to a check after the last that no export replaced it meanwhile.
    QXPShareFolderReaders readers(getContextLocal()->getTimeout());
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
                                 QXL::shownText(QXPShareConnection::withoutPassword(path)).c_str());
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
                QXL::shownText(params.path).c_str());
            return -6;
        }
        if (!readers.reading(params))
            return -6;
        QXPShareProgressReporter reporter(getContextLocal(), "Copying files from Templates Storage for " + fileName);
        if (!QXPShareConnection::getFiles(QXPShareConnection::NameList{fileName}, params, homeDir, true, &reporter)) {
            const std::string reason = QXL::getErrorMessage();
            QXL::setErrorMessage("Can't download files from Templates Storage: %s", reason.c_str());
            return -6;
        }
    }
    return readers.unchanged() ? 0 : -6;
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
