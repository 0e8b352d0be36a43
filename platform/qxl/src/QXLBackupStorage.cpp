// The backup storage of this node: one file per stored information item,
// "<escaped name>.info", holding a message whose element 1 is the item. Names
// and locations come from requests (and from other nodes): a name is escaped
// byte by byte, so it can never leave the folder; a custom location is taken
// only when its path lies under a configured storage root after "." and ".."
// are resolved and links followed. Items are written to a new file that is
// renamed into place (mode 0600), and read back bounded in size. Each item
// stored gets the folder's next sequence number, counted in ".sequence".
#include <QXL/QXLBackupStorage.h>

#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLUtils.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QXL {

namespace fs = boost::filesystem;

namespace {

// Item files are selected by this suffix in getList and highestStoredSequence, so ".sequence" and
// any leftover ".info.new" file are never taken for items.
const char kSuffix[] = ".info";
// Holds the last sequence number handed out, as decimal text. Its name lacks the ".info" suffix,
// so it is never listed as an item.
const char kSequenceFile[] = ".sequence";
// The largest sequence number kept (18 decimal digits).
const unsigned long long kMaxSequence = 999999999999999999ULL;
const char kNotConfigured[] = "The backup storage is not configured on this node";

// Process-wide configuration: configure writes it and resolveFolder copies it, both under mutex.
struct Folders {
    std::mutex mutex;
    std::string defaultFolder;
    std::vector<std::string> roots;
};

// A function-local static, so the configuration exists on first use whatever the order of static
// initialisation.
Folders& folders()
{
    static Folders f;
    return f;
}

// Guards g_remover. remove copies the remover under this lock and calls the copy after releasing
// it.
std::mutex g_removerMutex;
QXLBackupMLocal::Remover g_remover;
// Counts initQXLBackupManagerLocal calls not yet matched by finiQXLBackupManagerLocal.
std::atomic<int> g_managerInits{0};

// Bytes kept as they are in file names. Every other byte, including '/', '.', '%' and NUL, is
// escaped, so an escaped name holds no path separator and can never be "." or "..".
bool isPlain(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '@' || c == '{' || c == '}';
}

// Only upper-case hex digits are accepted, as escapeName writes them, so unescapeName rejects
// "%2f".
int fromHex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The name of an escaped file name stem; false when it is not one escapeName makes.
bool unescapeName(const std::string& stem, std::string& name)
{
    std::string out;
    for (size_t i = 0; i < stem.size(); ++i) {
        if (stem[i] != '%') {
            if (!isPlain(static_cast<unsigned char>(stem[i])))
                return false;
            out += stem[i];
            continue;
        }
        // A '%' needs two characters after it. In "ab%4" the '%' has only one, so the stem is
        // rejected.
        if (i + 2 >= stem.size())
            return false;
        const int high = fromHex(stem[i + 1]), low = fromHex(stem[i + 2]);
        if (high < 0 || low < 0)
            return false;
        // Two hex digits make one byte, e.g. "%2F" gives 2*16+15 = 47, which is '/'.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // name changes only when the whole stem decodes.
    name.swap(out);
    return true;
}

// The path with links, "." and ".." resolved as far as it exists; empty on failure.
std::string resolvedPath(const std::string& path)
{
    boost::system::error_code ec;
    // weakly_canonical follows links and resolves the part of the path that exists.
    // lexically_normal then folds any "." and ".." left in the part that does not.
    const fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
    return ec ? std::string() : resolved.lexically_normal().string();
}

// True when path is root itself or lies below it. The check on the byte after the prefix keeps
// "/srv/backups2" from counting as under "/srv/backups". A root ending in '/' matches any path
// that starts with it.
bool isUnder(const std::string& path, const std::string& root)
{
    if (root.empty() || path.compare(0, root.size(), root) != 0)
        return false;
    return path.size() == root.size() || root.back() == '/' || path[root.size()] == '/';
}

std::string itemPath(const std::string& folder, const std::string& name)
{
    return folder + "/" + QXLBackupStorageMLocal::escapeName(name) + kSuffix;
}

int writeItem(const std::string& path, const std::string& text)
{
    // Writing a sibling file and renaming it over the target means a reader sees either the old
    // item or the whole new one. O_NOFOLLOW makes open fail when the temporary name is a symbolic
    // link.
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        setErrorMessage("Cannot write the backup information item: %s", std::strerror(errno));
        return -1;
    }
    size_t done = 0;
    // write may take only part of the text, so the loop resumes after the written bytes. A failure
    // removes the partial file.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            setErrorMessage("Cannot write the backup information item: %s", std::strerror(errno));
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    // fsync comes before rename so the content is on disk before it replaces the old file. Each
    // step runs only if the one before succeeded, and any failure removes the temporary file.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        setErrorMessage("Cannot store the backup information item: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

int readItem(const std::string& path, std::string& text)
{
    // O_NOFOLLOW makes a symbolic link in place of an item file fail just like a missing file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // The bound is checked before appending, so a file over MAX_ITEM_FILE fails without ever
        // holding more than the bound in memory. On any failure text is left unchanged.
        if (n < 0 || out.size() + static_cast<size_t>(n) > QXLBackupStorageMLocal::MAX_ITEM_FILE) {
            ::close(fd);
            return -1;
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    text.swap(out);
    return 0;
}

// A sequence number's text: 1 to kMaxSequence in plain decimal digits; 0 otherwise.
unsigned long long parseSequence(const std::string& text)
{
    // At most 18 digits keeps stoull in range and the value at most kMaxSequence. Leading zeros
    // are accepted ("007" gives 7), and "0" gives 0 just as invalid text does.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoull(text);
}

// The stored item of a file: 0; -1 when the file cannot be read, -2 when it
// holds no item.
int loadItem(const std::string& path, QXLInfo& item)
{
    std::string text;
    if (readItem(path, text) != 0)
        return -1;
    // The two codes are kept apart so getObjectInfo can tell a missing or unreadable file from one
    // whose content holds no item.
    auto_destroy<QXLMessage> message(QXLMessage::getFactory()->createNew());
    if (message->init(0) != 0 || message->load(text, 0) != 0)
        return -2;
    QXLMessageIterator it(message.get());
    return it.getObj(item, 1) == 0 ? 0 : -2;
}

// The highest sequence number the folder's items carry (0 when none does).
unsigned long long highestStoredSequence(const std::string& folder)
{
    unsigned long long highest = 0;
    boost::system::error_code ec;
    // An error opening or advancing the directory ends the scan, returning the highest number
    // found so far. Files that are not items or fail to load are skipped.
    for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
        const std::string file = entry->path().filename().string();
        const size_t suffix = sizeof kSuffix - 1;
        QXLInfo item;
        if (file.size() <= suffix || file.compare(file.size() - suffix, suffix, kSuffix) != 0 ||
            loadItem(entry->path().string(), item) != 0)
            continue;
        highest = std::max(highest, QXLBackupStorageMLocal::sequenceOf(item));
    }
    return highest;
}

// Takes the folder's next sequence number: 0, or -1 with the error text. The
// folder is locked while its counter is read and replaced, so stores by
// several threads or processes each take a number of their own.
int takeSequence(const std::string& folder, unsigned long long& next)
{
    // The lock is taken on the directory, not on the counter file, because the counter file is
    // replaced by rename on each store.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::flock(dir, LOCK_EX) != 0) {
        setErrorMessage("Cannot lock the backup storage: %s", std::strerror(errno));
        if (dir >= 0)
            ::close(dir);
        return -1;
    }
    const std::string path = folder + "/" + kSequenceFile;
    std::string text;
    unsigned long long last = readItem(path, text) == 0 ? parseSequence(text) : 0;
    // Rescanning the items keeps a new number above every stored one. For example, items carrying
    // 4 and 9 with no counter give next = 10.
    if (last == 0)
        last = highestStoredSequence(folder);  // no counter yet, or a damaged one
    int result = 0;
    // The call fails at the limit instead of wrapping, so a number is never handed out twice.
    if (last >= kMaxSequence) {
        setErrorMessage("The backup storage has no sequence number left");
        result = -1;
    } else {
        next = last + 1;
        // The counter is written before the lock is released, so the next store reads the new
        // value.
        result = writeItem(path, std::to_string(next));
    }
    ::close(dir);  // the lock goes with it
    return result;
}

}  // namespace

const char* const QXLBackupStorageMLocal::storageTypeParameter = "storage_type";
const char* const QXLBackupStorageMLocal::STORAGE_TYPE = "local";
const char* const QXLBackupStorageMLocal::sequenceParameter = "sequence";

unsigned long long QXLBackupStorageMLocal::sequenceOf(const QXLInfo& item)
{
    // Returns 0 when the item has no sequence parameter or its text is not a valid number.
    const QXLInfo* sequence = item.getParameter(sequenceParameter);
    return sequence ? parseSequence(sequence->value) : 0;
}

QXLBackupStorageMLocal::QXLBackupStorageMLocal(QXLAccessProviderSP access) : m_access(access) {}

QXLBackupStorageMLocal::~QXLBackupStorageMLocal() {}

// Replaces the default folder and the roots for every instance in the process. A resolveFolder
// already under way keeps the copy it took.
void QXLBackupStorageMLocal::configure(const std::string& defaultFolder, const std::vector<std::string>& roots)
{
    Folders& f = folders();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.defaultFolder = defaultFolder;
    f.roots = roots;
}

int QXLBackupStorageMLocal::resolveFolder(const QXLDSLocation* location, std::string& folder)
{
    // Copied under the lock so the checks below run without holding it.
    std::string defaultFolder;
    std::vector<std::string> roots;
    {
        Folders& f = folders();
        std::lock_guard<std::mutex> lock(f.mutex);
        defaultFolder = f.defaultFolder;
        roots = f.roots;
    }
    // Without a location, the configured default folder is used as given; it is not checked
    // against the roots.
    if (location == nullptr) {
        if (defaultFolder.empty()) {
            setErrorMessage(kNotConfigured);
            return -1;
        }
        folder = defaultFolder;
        return 0;
    }
    const std::string& path = location->path;
    // Only absolute paths without NUL are resolved. Any other path leaves resolved empty, and it
    // is refused below.
    const std::string resolved = !path.empty() && path[0] == '/' && path.find('\0') == std::string::npos
                                     ? resolvedPath(path)
                                     : std::string();
    for (const std::string& root : roots) {
        // Each root is resolved on every call, so a root that is a link is compared by its target.
        // A root that cannot be resolved matches nothing.
        const std::string resolvedRoot = resolvedPath(root);
        if (!resolved.empty() && !resolvedRoot.empty() && isUnder(resolved, resolvedRoot)) {
            // The resolved path is returned rather than the requested text, so the folder used is
            // exactly the one that was checked.
            folder = resolved;
            return 0;
        }
    }
    setErrorMessage("The custom backup location is not under a backup storage root of this node");
    return -1;
}

// Each byte outside isPlain becomes '%' and two upper-case hex digits, e.g. "a/b.c" gives
// "a%2Fb%2Ec". unescapeName reverses this.
std::string QXLBackupStorageMLocal::escapeName(const std::string& name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (isPlain(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Returns the stored names that start with owner and '@', sorted. A missing folder gives an empty
// list, not an error. A listing error fails the call and leaves names unchanged. Files whose stems
// do not unescape are skipped.
int QXLBackupStorageMLocal::getList(const std::string& owner, std::vector<std::string>& names, bool,
                                    const QXLDSLocation* location)
{
    std::string folder;
    if (resolveFolder(location, folder) != 0)
        return -1;
    std::vector<std::string> found;
    const std::string prefix = owner + "@";
    boost::system::error_code ec;
    if (!fs::exists(folder, ec)) {
        names.clear();
        return 0;
    }
    fs::directory_iterator entry(folder, ec), end;
    if (ec) {
        setErrorMessage("Cannot list the backup storage: %s", ec.message().c_str());
        return -1;
    }
    for (; entry != end; entry.increment(ec)) {
        if (ec) {
            setErrorMessage("Cannot list the backup storage: %s", ec.message().c_str());
            return -1;
        }
        const std::string file = entry->path().filename().string();
        const size_t suffix = sizeof kSuffix - 1;
        if (file.size() <= suffix || file.compare(file.size() - suffix, suffix, kSuffix) != 0)
            continue;
        std::string name;
        if (unescapeName(file.substr(0, file.size() - suffix), name) && name.compare(0, prefix.size(), prefix) == 0)
            found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    names.swap(found);
    return 0;
}

int QXLBackupStorageMLocal::getObjectInfo(const std::string& name, QXLDSObjectInfo& info,
                                          const QXLDSLocation* location)
{
    std::string folder;
    if (resolveFolder(location, folder) != 0)
        return -1;
    QXLInfo item;
    const int loaded = loadItem(itemPath(folder, name), item);
    if (loaded == -1) {
        setErrorMessage("No readable information is stored for the backup object %s", name.c_str());
        return -1;
    }
    if (loaded != 0) {
        setErrorMessage("The stored information of the backup object %s is unreadable", name.c_str());
        return -1;
    }
    info.name = name;
    info.storageId = QXLConfiguration::getLocalEID();
    info.parameters = item;
    // vmId is filled only when info is a QXLBackup and the name splits as "<eid>@<id>". The other
    // fields are set either way.
    if (QXLBackup* backup = dynamic_cast<QXLBackup*>(&info)) {
        std::string id;
        QXLEID vm;
        if (splitBackupName(name, vm, id) == 0)
            backup->vmId = vm;
    }
    return 0;
}

int QXLBackupStorageMLocal::setObjectInfo(const std::string& name, const QXLInfo& info,
                                          const QXLDSLocation* location)
{
    std::string folder;
    if (resolveFolder(location, folder) != 0)
        return -1;
    if (name.empty()) {
        setErrorMessage("A backup object needs a name");
        return -1;
    }
    // The folder is created with mode 0700 if it is absent, since takeSequence must open it.
    if (mkDeepDir(folder, 0700) != 0)
        return -1;
    unsigned long long sequence = 0;
    // The number is taken before the message is built, so it stays used even if a later step
    // fails.
    if (takeSequence(folder, sequence) != 0)
        return -1;
    // Any storage type or sequence the caller passed is replaced by this storage's own values.
    QXLInfo stored = info;
    stored.items.erase(storageTypeParameter);
    stored.addParameter(QXLInfo(STORAGE_TYPE, storageTypeParameter, true));
    stored.items.erase(sequenceParameter);
    stored.addParameter(QXLInfo(std::to_string(sequence), sequenceParameter, true));
    auto_destroy<QXLMessage> message(QXLMessage::getFactory()->createNew());
    message->init(0);
    QXLMessageIterator it(message.get());
    if (it.putObj(stored, 1) != 0) {
        setErrorMessage("The information of the backup object %s cannot be written", name.c_str());
        return -1;
    }
    const std::string text = message->toString();
    if (text.empty()) {
        setErrorMessage("The information of the backup object %s cannot be written", name.c_str());
        return -1;
    }
    // Writing replaces any earlier item of the same name, and the new item carries the new
    // sequence number.
    return writeItem(itemPath(folder, name), text);
}

int QXLBackupStorageMLocal::removeObjectInfo(const std::string& name, const QXLDSLocation* location)
{
    std::string folder;
    if (resolveFolder(location, folder) != 0)
        return -1;
    // A missing file counts as removed, so removing the same item twice succeeds.
    if (::unlink(itemPath(folder, name).c_str()) != 0 && errno != ENOENT) {
        setErrorMessage("Cannot remove the stored information of the backup object %s", name.c_str());
        return -1;
    }
    return 0;
}

// Rejects empty ids and ids holding '/', NUL or ".." anywhere, e.g. "a..b".
bool isSafeBackupId(const std::string& id)
{
    return !id.empty() && id.find('/') == std::string::npos && id.find("..") == std::string::npos &&
           id.find('\0') == std::string::npos;
}

// When '@' comes within the first 38 characters, the text up to and including it is kept as it is
// and only the rest goes through shownText. Otherwise the whole name goes through shownText.
std::string shownBackupName(const std::string& name)
{
    const size_t at = name.find('@');
    const size_t braced = 38;  // "{8-4-4-4-12}"
    if (at == std::string::npos || at > braced)
        return shownText(name);
    return name.substr(0, at + 1) + shownText(name.substr(at + 1));
}

// Splits at the first '@'. The part before must parse as an EID and the part after must pass
// isSafeBackupId. vm and backupId change only on success.
int splitBackupName(const std::string& name, QXLEID& vm, std::string& backupId)
{
    const size_t at = name.find('@');
    if (at == std::string::npos)
        return -1;
    QXLEID parsed;
    if (parsed.fromString(name.substr(0, at)) != 0)
        return -1;
    const std::string id = name.substr(at + 1);
    if (!isSafeBackupId(id))
        return -1;
    vm = parsed;
    backupId = id;
    return 0;
}

QXLBackupMLocal::QXLBackupMLocal(QXLAccessProviderSP access) : QXLRequestModificatorLocal<QXLBackupM>(access) {}

QXLBackupMLocal::~QXLBackupMLocal() {}

// Process-wide: the remover set here applies to every QXLBackupMLocal.
void QXLBackupMLocal::setRemover(const Remover& remover)
{
    std::lock_guard<std::mutex> lock(g_removerMutex);
    g_remover = remover;
}

// An invalid name or a missing remover fails before anything is removed. Every path returns
// through endCommand.
int QXLBackupMLocal::remove(const std::string& name, boost::shared_ptr<QXLBackupRemoveOptions>)
{
    beginCommand();
    QXLEID vm;
    std::string id;
    if (splitBackupName(name, vm, id) != 0) {
        setErrorMessage("Invalid backup name: %s", shownBackupName(name).c_str());
        return endCommand(QXLRequestErrorData(-1, std::string()));
    }
    Remover remover;
    {
        std::lock_guard<std::mutex> lock(g_removerMutex);
        // The remover is copied so it runs without the lock; a setRemover during the call takes
        // effect only for later removals.
        remover = g_remover;
    }
    if (!remover) {
        setErrorMessage("No backup remover is registered on this node");
        return endCommand(QXLRequestErrorData(-1, std::string()));
    }
    std::vector<std::string> removed;
    if (remover(vm, id, removed) != 0)
        return endCommand(QXLRequestErrorData(-1, std::string()));
    // The stored items of what went: a leftover item would name a backup
    // that no longer exists.
    QXLBackupStorageMLocal storage(access());
    // splitBackupName succeeded, so name holds '@' and prefix is "<eid>@".
    const std::string prefix = name.substr(0, name.find('@') + 1);
    // The requested id is always included, so its item is removed even when the remover does not
    // list it.
    if (std::find(removed.begin(), removed.end(), id) == removed.end())
        removed.push_back(id);
    for (const std::string& gone : removed)
        if (isSafeBackupId(gone))
            storage.removeObjectInfo(prefix + gone, nullptr);
    return endCommand(QXLRequestErrorData(0, std::string()));
}

int initQXLBackupManagerLocal()
{
    ++g_managerInits;
    return 0;
}

int finiQXLBackupManagerLocal()
{
    int count = g_managerInits.load();
    // compare_exchange_weak reloads count when it fails, so the loop retries with the current
    // value and stops at zero, never taking the counter below it.
    while (count > 0 && !g_managerInits.compare_exchange_weak(count, count - 1)) {
    }
    return 0;
}

}  // namespace QXL
