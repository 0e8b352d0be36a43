// Who writes and who reads a folder on a share (QXPShareFolderLock.h,
// docs/smb-shares.md): within this process one table of the folders held and
// waited for; between processes and hosts the export's lease, the lock file
// in the folder, judged stale only by what this process has seen of it and
// by its holder's process when that is one of this host. Nothing here
// compares a time the share gives with this host's clock.
#include <QXPFunctionality/QXPShareFolderLock.h>

#include "QXPShareInternal.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace QXP {

using detail::besideName;
using detail::joinShare;
using detail::randomLetters;

const char* const QXPShareFolderLock::kFileName = ".export.lock";

namespace {

const char kLockLog[] = "QXPFunctionality";
typedef std::chrono::steady_clock Steady;

// One folder's use within this process.
struct FolderUse {
    bool writer = false;  // an export holds it
    int writersWaiting = 0;
    int readersWaiting = 0;
    int readers = 0;
    bool idle() const { return !writer && writersWaiting == 0 && readersWaiting == 0 && readers == 0; }
};

// How this process last saw a lease, and since when (its own clock).
struct Sight {
    std::string signature;
    Steady::time_point since;
};

// What this process knows of share folders, under one lock: their uses (by
// share address and folder path, without case), the texts of the leases its
// exports made, and the leases it has seen.
struct Folders {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, FolderUse> uses;
    std::set<std::string> texts;
    std::map<std::string, Sight> sights;
    QXPShareFolderLock::Clock clock;
};
Folders& folders() {
    static Folders f;
    return f;
}

// At most this many leases are remembered; the one seen first goes.
const size_t kMaxSights = 1024;

// The folders this thread reads, with how many of its readers read each: a
// reader of a folder the thread reads already joins the outer one.
thread_local std::map<std::string, int> readingHere;

int waitLimit(int seconds) { return seconds > 0 ? seconds : QXPShareFolderLock::kDefaultWaitSeconds; }

// How long (seconds) this process has seen the lease at `key` as
// `signature`: 0 when it first sees it so.
int64_t seenUnchanged(const std::string& key, const std::string& signature) {
    Folders& f = folders();
    std::lock_guard<std::mutex> guard(f.lock);
    const Steady::time_point now = f.clock ? f.clock() : Steady::now();
    auto it = f.sights.find(key);
    if (it != f.sights.end() && it->second.signature == signature)
        return std::chrono::duration_cast<std::chrono::seconds>(now - it->second.since).count();
    if (it == f.sights.end() && f.sights.size() >= kMaxSights)
        f.sights.erase(std::min_element(f.sights.begin(), f.sights.end(), [](const auto& a, const auto& b) {
            return a.second.since < b.second.since;
        }));
    f.sights[key] = Sight{signature, now};
    return 0;
}

void forgetSight(const std::string& key) {
    std::lock_guard<std::mutex> guard(folders().lock);
    folders().sights.erase(key);
}

void eraseIfIdle(Folders& f, const std::string& key) {
    auto it = f.uses.find(key);
    if (it != f.uses.end() && it->second.idle()) f.uses.erase(it);
}

// Takes the folder within this process: for an export (writer) once no
// other export holds it and no reader reads it, for a reader once no export
// holds it or waits for it (readers share it). False with the error text
// when the wait ends first.
bool enterFolder(const std::string& key, const std::string& shown, int waitSeconds, bool writer) {
    Folders& f = folders();
    std::unique_lock<std::mutex> guard(f.lock);
    FolderUse& use = f.uses[key];
    int& waiting = writer ? use.writersWaiting : use.readersWaiting;
    ++waiting;
    const int limit = waitLimit(waitSeconds);
    const bool free = f.changed.wait_for(guard, std::chrono::seconds(limit), [&] {
        return !use.writer && (writer ? use.readers == 0 : use.writersWaiting == 0);
    });
    --waiting;
    if (free) {
        if (writer)
            use.writer = true;
        else
            ++use.readers;
        return true;
    }
    const std::string name = QXL::shownText(shown);
    if (use.writer)
        QXL::setErrorMessage("%s export is writing '%s' (an export of this agent; waited %d s)",
                             writer ? "another" : "an", name.c_str(), limit);
    else if (writer)
        QXL::setErrorMessage("'%s' is being read (by %d requests of this agent; waited %d s)", name.c_str(),
                             use.readers, limit);
    else
        QXL::setErrorMessage("an export is about to write '%s' (an export of this agent; waited %d s)", name.c_str(),
                             limit);
    eraseIfIdle(f, key);
    guard.unlock();
    f.changed.notify_all();  // readers wait while an export waits
    return false;
}

void leave(const std::string& key, bool writer) {
    Folders& f = folders();
    {
        std::lock_guard<std::mutex> guard(f.lock);
        FolderUse& use = f.uses[key];
        if (writer)
            use.writer = false;
        else if (use.readers > 0)
            --use.readers;
        eraseIfIdle(f, key);
    }
    f.changed.notify_all();
}

std::string hostName() {
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

// When the process started (field 22 of /proc/<pid>/stat, clock ticks since
// the host's boot); "" when there is no such process, or it has ended and
// waits for its parent to take its status (its state, field 3, "Z" or "X").
std::string processStart(const std::string& pid) {
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 10) return "";
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(in, line)) return "";
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return "";
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 3 && (field == "Z" || field == "X")) return "";
        if (i == 22) return field;
    }
    return "";
}

// Where the process ids of this process are valid: the boot of the kernel
// and the process id namespace (containers of one host may share a host
// name); "" when unknown.
std::string processSpace() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string boot;
    char ns[64] = {};
    const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
    if (!std::getline(in, boot) || boot.empty() || n <= 0) return "";
    return boot + " " + std::string(ns, static_cast<size_t>(n));
}

// What a lease says of its holder, a line each: "host <name>", "space <boot
// id> <pid namespace>", "process <pid> <start>", "holder <random>" (a token
// of the holder's own) and "since <seconds since the epoch>" (when it was
// made, by the holder's clock: only ever shown).
std::string holderText() {
    const std::string pid = std::to_string(::getpid());
    return "host " + hostName() + "\nspace " + processSpace() + "\nprocess " + pid + " " + processStart(pid) +
           "\nholder " + randomLetters() + "\nsince " + std::to_string(static_cast<long long>(std::time(nullptr))) +
           "\n";
}

// The lines of a lease's text by their first word.
std::map<std::string, std::string> fieldsOf(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space != std::string::npos) fields.emplace(line.substr(0, space), line.substr(space + 1));
    }
    return fields;
}

// A holder that is a process of this host (the same host name, boot and
// process id namespace), by a lease's text: is it gone? False for a holder
// of another host (or a text that names none).
bool holderGoneHere(const std::string& text) {
    const std::map<std::string, std::string> fields = fieldsOf(text);
    const std::string space = processSpace();
    const auto host = fields.find("host"), where = fields.find("space"), process = fields.find("process");
    if (host == fields.end() || host->second != hostName() || space.empty() || where == fields.end() ||
        where->second != space || process == fields.end())
        return false;
    std::istringstream in(process->second);
    std::string pid, start;
    if (!(in >> pid >> start)) return false;
    if (pid == std::to_string(::getpid())) {
        // This process: gone unless one of its exports made it (the same
        // folder may be reached under another address).
        std::lock_guard<std::mutex> guard(folders().lock);
        return folders().texts.count(text) == 0;
    }
    const std::string now = processStart(pid);
    return now.empty() || now != start;
}

// The first bytes of a small share file; false with the error text when it
// cannot be read.
bool readSmall(QXPShareSession& session, const std::string& path, std::string& text) {
    text.clear();
    std::unique_ptr<QXPShareFile> file = session.openRead(path);
    if (!file) return false;
    char buffer[1024];
    const int64_t n = file->read(buffer, sizeof buffer);
    if (n < 0) return false;
    text.assign(buffer, static_cast<size_t>(n));
    return true;
}

// Makes a small share file exclusively and writes it whole; one that this
// call made and could not write (a full share) is removed again.
bool writeNew(QXPShareSession& session, const std::string& path, const std::string& text) {
    std::unique_ptr<QXPShareFile> file = session.openWrite(path, false);
    if (!file) return false;
    const bool ok = file->write(text.data(), text.size()) && file->finish();
    file.reset();  // closed before it is removed
    if (!ok) {
        const std::string why = QXL::getErrorMessage();
        session.remove(path);
        QXL::setErrorMessage("%s", why.c_str());
    }
    return ok;
}

// A folder's lease as the share shows it.
struct Lease {
    bool present = false;
    bool folder = false;  // a folder in the lock file's place
    bool read = false;    // its text could be read
    std::string text;
    QXPShareEntry entry;

    // What must stay the same for the lease to be seen unchanged.
    std::string signature() const {
        std::ostringstream out;
        out << (read ? "text " + text : std::string("unread")) << "\nsize " << entry.size << " time "
            << entry.modified << "." << entry.modifiedNs << " id " << entry.fileId;
        return out.str();
    }
};

// The entries of a folder and its lease; false with the error text when the
// folder cannot be listed.
bool look(QXPShareSession& session, const std::string& folder, std::vector<QXPShareEntry>& entries, Lease& lease) {
    lease = Lease();
    if (!session.list(folder, entries)) return false;
    for (const QXPShareEntry& entry : entries) {
        if (entry.name != QXPShareFolderLock::kFileName) continue;
        lease.present = true;
        lease.folder = entry.directory;
        lease.entry = entry;
    }
    if (lease.present && !lease.folder)
        lease.read = readSmall(session, joinShare(folder, QXPShareFolderLock::kFileName), lease.text);
    return true;
}

// Who holds a lease and its age, for texts: "process 4242 on host 'b', its
// lock made 2025-01-02 03:04:05 UTC by that host's clock and seen unchanged
// here for 12 s". What the file says is outside input: quoted by its prefix.
std::string describe(const Lease& lease, int64_t seen) {
    const std::map<std::string, std::string> fields = fieldsOf(lease.text);
    const auto host = fields.find("host"), process = fields.find("process"), since = fields.find("since");
    std::string who;
    if (!lease.read) {
        who = "its lock file cannot be read";
    } else if (host == fields.end() || process == fields.end()) {
        who = "its lock file names no holder";
    } else {
        const std::string pid = process->second.substr(0, process->second.find(' '));
        const bool number = !pid.empty() && pid.size() <= 10 && pid.find_first_not_of("0123456789") == std::string::npos;
        who = "process " + (number ? pid : QXL::quoted(pid)) + " on host " + QXL::quoted(host->second);
    }
    long long made = 0;
    if (lease.read && since != fields.end() && !since->second.empty() && since->second.size() <= 12 &&
        since->second.find_first_not_of("0123456789") == std::string::npos)
        made = std::stoll(since->second);
    if (made > 0) {
        const std::time_t t = static_cast<std::time_t>(made);
        std::tm utc{};
        char shown[64] = {};
        if (::gmtime_r(&t, &utc) && std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M:%S UTC", &utc) > 0)
            who += std::string(", its lock made ") + shown + " by that host's clock";
    }
    return who + " and seen unchanged here for " + std::to_string(seen) + " s";
}

// Whether a lease is stale, and why (or who holds it, when it is not).
struct Judgement {
    bool stale = false;
    std::string why;
};
Judgement judge(const std::string& key, const Lease& lease) {
    const int64_t seen = seenUnchanged(key, lease.signature());
    if (lease.read && holderGoneHere(lease.text)) return {true, "its holder, a process of this host, is gone"};
    if (seen >= QXPShareFolderLock::kStaleSeconds) return {true, describe(lease, seen)};
    return {false, describe(lease, seen)};
}

// What a folder holds, as one text: its own time and id, each entry's name,
// kind, size, time and id, and its lease. False with the error text when it
// cannot be read.
bool snapshot(QXPShareSession& session, const std::string& folder, std::string& what, Lease& lease) {
    QXPShareEntry self;
    std::vector<QXPShareEntry> entries;
    if (!session.stat(folder, self) || !look(session, folder, entries, lease)) return false;
    std::sort(entries.begin(), entries.end(),
              [](const QXPShareEntry& a, const QXPShareEntry& b) { return a.name < b.name; });
    std::ostringstream out;
    out << "folder " << self.modified << "." << self.modifiedNs << " " << self.fileId << "\n";
    for (const QXPShareEntry& e : entries)
        out << e.name << (e.directory ? " folder " : " file ") << e.size << " " << e.modified << "." << e.modifiedNs
            << " " << e.fileId << "\n";
    out << "lease " << (lease.present ? lease.signature() : std::string("none"));
    what = out.str();
    return true;
}

// A folder below a share: the share itself (its parameters), the folder's
// path below it ('/'-joined, "" for the share), its name in texts and the
// key this process knows it by.
struct FolderPlace {
    QXPShareParams share;
    std::string path;
    std::string shown;
    std::string key;
    bool valid = false;

    FolderPlace(const QXPShareParams& params, const std::string& below, const std::string& name) : shown(name) {
        QXPUNCPath unc;
        std::string relative;
        if (!QXPShareConnection::parseUNCPath(params.path, unc) ||
            (!below.empty() && !detail::relativeShareName(below, relative)))
            return;
        share = QXPShareParams("\\\\" + unc.server + "\\" + unc.share, params.user, params.password);
        path = joinShare(unc.rest, relative);
        key = QXL::toLower(unc.shareAddress() + "/" + path);
        valid = true;
    }

    std::string leaseKey() const { return key + "/" + QXL::toLower(QXPShareFolderLock::kFileName); }
    std::unique_ptr<QXPShareSession> open() const {
        std::string where;
        return QXPShareConnection::open(share, where);
    }
};

std::string lastElementOf(const std::string& path) {
    std::string head, last;
    QXPShareConnection::splitPath(path, head, last);
    return last;
}

}  // namespace

struct QXPShareFolderLock::State {
    State(const QXPShareParams& share, const std::string& folder, int wait)
        : place(share, folder, folder), waitSeconds(wait) {}

    FolderPlace place;
    int waitSeconds;
    bool entered = false;
    std::string path;  // the lock file below the share, once claimed
    std::string text;  // what it holds
    std::atomic<bool> lost{false};
    std::mutex lock;
    std::condition_variable stop;
    bool stopping = false;
    std::thread renewer;
    // The share as the holder's own thread reaches it, opened once (opening
    // one costs a connection and a login); the renewals open their own.
    std::unique_ptr<QXPShareSession> opened;

    const char* shown() const { return place.shown.c_str(); }

    QXPShareSession* session() {
        if (!opened) opened = place.open();
        return opened.get();
    }

    bool takenOver() {
        QXL::setErrorMessage("the lock of '%s' was taken over", QXL::shownText(place.shown).c_str());
        return false;
    }

    // The lease still holds this holder's text: false with "taken over"
    // (noted for good, and logged once) or with the read's failure.
    bool holds(QXPShareSession* session) {
        if (path.empty()) {
            QXL::setErrorMessage("the lock of '%s' is not held", QXL::shownText(place.shown).c_str());
            return false;
        }
        if (lost) return takenOver();
        std::vector<QXPShareEntry> entries;
        Lease lease;
        if (!session || !look(*session, place.path, entries, lease) || (lease.present && !lease.folder && !lease.read)) {
            const std::string why = QXL::getErrorMessage();
            QXL::setErrorMessage("Can't check the lock of '%s': %s", QXL::shownText(place.shown).c_str(), why.c_str());
            return false;
        }
        if (lease.present && !lease.folder && lease.text == text) return true;
        lost = true;
        QXL_LOG(kLockLog).put(QXL::LOG_WARNING, "The lock of '%s' was taken over (%s); this export no longer renews it",
                              QXL::shownText(place.shown).c_str(),
                              lease.present ? describe(lease, 0).c_str() : "its lock file is gone");
        return takenOver();
    }

    // Moves a stale lease aside (so that of two that find it stale only one
    // takes it) and removes it, when what was moved is still the one judged.
    // False with the error text when it was renewed meanwhile.
    bool takeOver(QXPShareSession& session, const Lease& lease, const Judgement& judged) {
        const std::string lockFile = joinShare(place.path, kFileName), aside = besideName(lockFile, "stale");
        if (!session.rename(lockFile, aside)) return true;  // gone meanwhile: look again
        Lease moved;
        moved.present = session.stat(aside, moved.entry);
        moved.read = moved.present && readSmall(session, aside, moved.text);
        if (moved.present && moved.signature() == lease.signature()) {
            session.remove(aside);
            forgetSight(place.leaseKey());
            QXL_LOG(kLockLog).put(QXL::LOG_WARNING, "Took over the stale lock of '%s' (%s): %s", shown(),
                                  judged.why.c_str(), QXL::escapeControls(lease.text).c_str());
            return true;
        }
        if (!session.rename(aside, lockFile))
            QXL_LOG(kLockLog).put(QXL::LOG_ERROR, "Can't put the lock file of '%s' back from '%s': %s", shown(),
                                  aside.c_str(), QXL::getErrorMessage());
        QXL::setErrorMessage("another export is writing '%s' (its lock was renewed while it was taken over)",
                             QXL::shownText(place.shown).c_str());
        return false;
    }

    // A folder where the lock file belongs: removed when empty, else refused.
    bool removeLeaseFolder(QXPShareSession& session) {
        const std::string lockFile = joinShare(place.path, kFileName);
        std::vector<QXPShareEntry> inside;
        if (!session.list(lockFile, inside)) return false;
        if (!inside.empty()) {
            QXL::setErrorMessage("'%s' holds a folder '%s' where its lock file belongs, and the folder is not empty: "
                                 "remove it by hand when no export writes into '%s'",
                                 QXL::shownText(place.shown).c_str(), kFileName, QXL::shownText(place.shown).c_str());
            QXL_LOG(kLockLog).put(QXL::LOG_WARNING, "%s", QXL::getErrorMessage());
            return false;
        }
        if (!session.remove(lockFile)) return false;
        QXL_LOG(kLockLog).put(QXL::LOG_WARNING, "Removed the empty folder '%s' from '%s', where its lock file belongs",
                              kFileName, shown());
        return true;
    }
};

QXPShareFolderLock::QXPShareFolderLock(const QXPShareParams& share, const std::string& folder, int waitSeconds)
    : m_state(new State(share, folder, waitSeconds)) {}

QXPShareFolderLock::~QXPShareFolderLock() {
    release();
    if (m_state->entered) leave(m_state->place.key, true);
}

void QXPShareFolderLock::setClock(Clock clock) {
    std::lock_guard<std::mutex> guard(folders().lock);
    folders().clock = std::move(clock);
}

bool QXPShareFolderLock::enter() {
    State& s = *m_state;
    if (s.entered) return true;
    if (!s.place.valid) {
        QXL::setErrorMessage("Invalid folder name '%s' on the share", QXL::shownText(s.place.shown).c_str());
        return false;
    }
    if (!enterFolder(s.place.key, s.place.shown, s.waitSeconds, true)) {
        QXL_LOG(kLockLog).put(QXL::LOG_WARNING, "%s", QXL::getErrorMessage());
        return false;
    }
    s.entered = true;
    return true;
}

bool QXPShareFolderLock::claim() {
    State& s = *m_state;
    if (!s.path.empty()) return true;  // claimed already
    if (!enter()) return false;
    QXPShareSession* session = s.session();
    if (!session) return false;
    const std::string path = joinShare(s.place.path, kFileName), text = holderText();
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (writeNew(*session, path, text)) {
            s.path = path;
            s.text = text;
            s.lost = false;
            {
                std::lock_guard<std::mutex> guard(folders().lock);
                folders().texts.insert(text);
            }
            s.stopping = false;
            s.renewer = std::thread([this] {
                State& state = *m_state;
                std::unique_lock<std::mutex> guard(state.lock);
                while (!state.stop.wait_for(guard, std::chrono::seconds(kRenewSeconds), [&] { return state.stopping; })) {
                    guard.unlock();
                    renew();
                    guard.lock();
                    if (state.lost) break;
                }
            });
            return true;
        }
        why = QXL::getErrorMessage();
        std::vector<QXPShareEntry> entries;
        Lease lease;
        if (!look(*session, s.place.path, entries, lease)) return false;
        if (!lease.present) continue;  // the creation itself failed, or it went meanwhile
        if (lease.folder) {
            if (!s.removeLeaseFolder(*session)) return false;
            continue;
        }
        const Judgement judged = judge(s.place.leaseKey(), lease);
        if (!judged.stale) {
            QXL::setErrorMessage("another export is writing '%s' (%s)", QXL::shownText(s.place.shown).c_str(),
                                 judged.why.c_str());
            QXL_LOG(kLockLog).put(QXL::LOG_WARNING, "Refused to write into '%s' of '%s': %s", s.shown(),
                                  QXL::shownText(s.place.share.path).c_str(), QXL::getErrorMessage());
            return false;
        }
        if (!s.takeOver(*session, lease, judged)) return false;
    }
    QXL::setErrorMessage("%s", why.c_str());
    return false;
}

bool QXPShareFolderLock::renew() {
    State& s = *m_state;
    std::unique_ptr<QXPShareSession> session = s.path.empty() ? nullptr : s.place.open();
    if (!s.holds(session.get())) {
        if (!s.lost && !s.path.empty())
            QXL_LOG(kLockLog).put(QXL::LOG_WARNING, "Can't renew the lock of '%s': %s", s.shown(),
                                  QXL::getErrorMessage());
        return false;
    }
    if (!session->touch(s.path)) {
        const std::string why = QXL::getErrorMessage();
        QXL::setErrorMessage("Can't renew the lock of '%s': %s", QXL::shownText(s.place.shown).c_str(), why.c_str());
        QXL_LOG(kLockLog).put(QXL::LOG_WARNING, "%s", QXL::getErrorMessage());
        return false;
    }
    return true;
}

bool QXPShareFolderLock::stillHeld() {
    State& s = *m_state;
    return s.holds(s.path.empty() ? nullptr : s.session());
}

bool QXPShareFolderLock::restoreEarlierCopies() {
    State& s = *m_state;
    if (!stillHeld()) return false;
    QXPShareSession* session = s.session();
    std::vector<QXPShareEntry> entries;
    if (!session || !session->list(s.place.path, entries)) return false;
    std::set<std::string> present;
    std::map<std::string, std::vector<std::string>> earlier;  // file (lower case): its earlier copies
    std::map<std::string, std::string> fileOf;
    for (const QXPShareEntry& entry : entries) {
        std::string file, kind;
        if (!QXPShareConnection::isTransferName(entry.name, &file, &kind)) {
            present.insert(QXL::toLower(entry.name));
        } else if (kind == "old" && !entry.directory && detail::validListedName(file)) {
            earlier[QXL::toLower(file)].push_back(entry.name);
            fileOf[QXL::toLower(file)] = file;
        }
    }
    for (const auto& copies : earlier) {
        if (present.count(copies.first) != 0) continue;
        const std::string& file = fileOf[copies.first];
        if (copies.second.size() != 1) {
            QXL_LOG(kLockLog).put(QXL::LOG_WARNING, "'%s' is missing in '%s' beside %zu earlier copies; none is put back",
                                  file.c_str(), s.shown(), copies.second.size());
            continue;
        }
        if (!session->rename(joinShare(s.place.path, copies.second.front()), joinShare(s.place.path, file))) {
            const std::string why = QXL::getErrorMessage();
            QXL::setErrorMessage("Can't put the earlier copy '%s' of '%s' back: %s", copies.second.front().c_str(),
                                 file.c_str(), why.c_str());
            return false;
        }
        QXL_LOG(kLockLog).put(QXL::LOG_INFO, "Put the earlier copy '%s' back as '%s' in '%s'",
                              copies.second.front().c_str(), file.c_str(), s.shown());
    }
    return true;
}

bool QXPShareFolderLock::refuseOtherImages(const std::vector<std::string>& files) {
    State& s = *m_state;
    std::set<std::string> wanted;
    for (const std::string& file : files) wanted.insert(QXL::toLower(file));
    QXPShareSession* session = s.session();
    std::vector<QXPShareEntry> entries;
    if (!session || !session->list(s.place.path, entries)) return false;
    std::vector<std::string> others;
    for (const QXPShareEntry& entry : entries)
        if (!QXPShareConnection::isTransferName(entry.name) && wanted.count(QXL::toLower(entry.name)) == 0)
            others.push_back(entry.name);
    if (others.empty()) return true;
    std::sort(others.begin(), others.end());
    std::string names;
    const size_t kShown = 8;
    for (size_t i = 0; i < others.size() && i < kShown; ++i) names += (i ? ", " : "") + QXL::quoted(others[i]);
    if (others.size() > kShown) names += " and " + std::to_string(others.size() - kShown) + " more";
    QXL::setErrorMessage("'%s' holds images of another export: %s", QXL::shownText(s.place.shown).c_str(),
                         names.c_str());
    return false;
}

bool QXPShareFolderLock::removeLeftovers(const std::vector<std::string>& files) {
    State& s = *m_state;
    if (!stillHeld()) return false;
    std::set<std::string> wanted;
    for (const std::string& file : files) wanted.insert(QXL::toLower(file));
    QXPShareSession* session = s.session();
    std::vector<QXPShareEntry> entries;
    if (!session || !session->list(s.place.path, entries)) {
        QXL_LOG(kLockLog).put(QXL::LOG_WARNING, "Can't look for leftovers in '%s': %s", s.shown(),
                              QXL::getErrorMessage());
        return true;
    }
    for (const QXPShareEntry& entry : entries) {
        std::string file, kind;
        // While this export holds the folder no other transfer is live there:
        // every part file and stale lock is a leftover; an earlier copy only
        // of a file this export wrote (another may be the one copy left of
        // an image, which restoreEarlierCopies did not put back).
        if (entry.directory || !QXPShareConnection::isTransferName(entry.name, &file, &kind) ||
            (kind != "part" && kind != "stale" && !(kind == "old" && wanted.count(QXL::toLower(file)) != 0)))
            continue;
        if (!session->remove(joinShare(s.place.path, entry.name)))
            QXL_LOG(kLockLog).put(QXL::LOG_WARNING, "Can't remove the leftover '%s' in '%s': %s", entry.name.c_str(),
                                  s.shown(), QXL::getErrorMessage());
    }
    return true;
}

void QXPShareFolderLock::release() {
    State& s = *m_state;
    if (s.path.empty()) return;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.stopping = true;
    }
    s.stop.notify_all();
    if (s.renewer.joinable()) s.renewer.join();
    const std::string error = QXL::getErrorMessage();
    QXPShareSession* session = s.session();
    // Only a lease that is still this holder's goes.
    if (!s.holds(session)) {
        if (!s.lost)
            QXL_LOG(kLockLog).put(QXL::LOG_WARNING, "Can't remove the lock file of '%s': %s", s.shown(),
                                  QXL::getErrorMessage());
        else
            QXL_LOG(kLockLog).put(QXL::LOG_WARNING, "The lock file of '%s' is no longer this export's; it stays",
                                  s.shown());
    } else if (!session->remove(s.path)) {
        QXL_LOG(kLockLog).put(QXL::LOG_WARNING, "Can't remove the lock file of '%s': %s", s.shown(),
                              QXL::getErrorMessage());
    }
    {
        std::lock_guard<std::mutex> guard(folders().lock);
        folders().texts.erase(s.text);
    }
    s.path.clear();
    s.opened.reset();
    QXL::setErrorMessage("%s", error.c_str());
}

struct QXPShareFolderReader::State {
    State(const QXPShareParams& params, int wait)
        : folder(params), place(params, "", lastElementOf(params.path)), waitSeconds(wait) {}

    QXPShareParams folder;
    FolderPlace place;
    int waitSeconds;
    bool begun = false;
    bool joined = false;   // a reader of this thread reads the folder already
    bool entered = false;  // holds the folder within this process
    bool replaced = false;
    std::string before;  // what the folder held when begun
    std::unique_ptr<QXPShareSession> session;  // opened by begin(), with the request's credentials
};

QXPShareFolderReader::QXPShareFolderReader(const QXPShareParams& folder, int waitSeconds)
    : m_state(new State(folder, waitSeconds)) {}

QXPShareFolderReader::~QXPShareFolderReader() {
    State& s = *m_state;
    if (s.joined || s.entered) {
        auto it = readingHere.find(s.place.key);
        if (it != readingHere.end() && --it->second <= 0) readingHere.erase(it);
    }
    if (s.entered) leave(s.place.key, false);
}

bool QXPShareFolderReader::begin() {
    State& s = *m_state;
    if (s.begun) return true;
    if (!s.place.valid) {
        std::string where;
        if (QXPShareConnection::open(s.folder, where))
            QXL::setErrorMessage("Invalid folder '%s' on the share", QXL::shownText(s.folder.path).c_str());
        return false;
    }
    if (!s.entered && !s.joined) {
        auto here = readingHere.find(s.place.key);
        if (here != readingHere.end() && here->second > 0) {
            ++here->second;
            s.joined = s.begun = true;
            return true;
        }
    }
    const Steady::time_point deadline = Steady::now() + std::chrono::seconds(waitLimit(s.waitSeconds));
    if (!s.entered) {
        if (!enterFolder(s.place.key, s.place.shown, s.waitSeconds, false)) {
            QXL_LOG(kLockLog).put(QXL::LOG_WARNING, "%s", QXL::getErrorMessage());
            return false;
        }
        s.entered = true;
        ++readingHere[s.place.key];
    }
    // Opened with the request's credentials: a password the share takes is kept.
    std::string where;
    if (!s.session) s.session = QXPShareConnection::open(s.folder, where);
    if (!s.session) return false;
    for (;;) {
        Lease lease;
        std::string what;
        if (!snapshot(*s.session, s.place.path, what, lease)) return false;
        Judgement judged;
        if (lease.present && !lease.folder) judged = judge(s.place.leaseKey(), lease);
        if (!lease.present || lease.folder || judged.stale) {
            s.before = what;
            s.begun = true;
            return true;
        }
        const Steady::time_point now = Steady::now();
        if (now >= deadline) {
            QXL::setErrorMessage("an export is writing '%s' (%s; waited %d s)", QXL::shownText(s.place.shown).c_str(),
                                 judged.why.c_str(), waitLimit(s.waitSeconds));
            QXL_LOG(kLockLog).put(QXL::LOG_WARNING, "Refused to read '%s' of '%s': %s", s.place.shown.c_str(),
                                  QXL::shownText(s.place.share.path).c_str(), QXL::getErrorMessage());
            return false;
        }
        std::this_thread::sleep_for(std::min<Steady::duration>(std::chrono::milliseconds(500), deadline - now));
    }
}

bool QXPShareFolderReader::unchanged() {
    State& s = *m_state;
    s.replaced = false;
    if (!s.begun || s.joined) return true;
    std::string now;
    Lease lease;
    if (!snapshot(*s.session, s.place.path, now, lease)) {
        const std::string why = QXL::getErrorMessage();
        QXL::setErrorMessage("Can't check '%s' after reading it: %s", QXL::shownText(s.place.shown).c_str(),
                             why.c_str());
        return false;
    }
    if (now == s.before) return true;
    s.replaced = true;
    QXL::setErrorMessage("an export replaced '%s' while it was read", QXL::shownText(s.place.shown).c_str());
    QXL_LOG(kLockLog).put(QXL::LOG_WARNING, "%s (it held:\n%s\nand holds:\n%s)", QXL::getErrorMessage(),
                          QXL::escapeControls(s.before).c_str(), QXL::escapeControls(now).c_str());
    return false;
}

bool QXPShareFolderReader::replaced() const { return m_state->replaced; }

namespace {

// A fetch failed: was the folder replaced meanwhile? The fetch's text stays
// when it was not.
template <class R>
bool replacedWhileFetched(R& readers) {
    const std::string failure = QXL::getErrorMessage();
    if (!readers.unchanged() && readers.replaced()) return true;
    QXL::setErrorMessage("%s", failure.c_str());
    return false;
}

}  // namespace

bool QXPShareFolderReader::replacedMeanwhile() { return replacedWhileFetched(*this); }

QXPShareFolderReaders::QXPShareFolderReaders(int waitSeconds) : m_wait(waitSeconds) {}

QXPShareFolderReaders::~QXPShareFolderReaders() = default;

bool QXPShareFolderReaders::reading(const QXPShareParams& folder) {
    const std::string key = QXL::toLower(folder.path);
    std::unique_ptr<QXPShareFolderReader>& reader = m_readers[key];
    if (!reader) reader.reset(new QXPShareFolderReader(folder, m_wait));
    if (reader->begin()) return true;
    m_readers.erase(key);  // its hold goes with it
    return false;
}

bool QXPShareFolderReaders::replacedMeanwhile() { return replacedWhileFetched(*this); }

bool QXPShareFolderReaders::unchanged() {
    m_replaced = false;
    for (auto& reader : m_readers) {
        if (reader.second->unchanged()) continue;
        m_replaced = reader.second->replaced();
        return false;
    }
    return true;
}

}  // namespace QXP
