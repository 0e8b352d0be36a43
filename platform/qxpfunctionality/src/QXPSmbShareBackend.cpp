// Shares reached over SMB through libsmbclient.
//
// Each session owns one library context (never the library's global
// compatibility interface). Contexts are made and freed under one lock, as the
// library's set-up touches its process-wide parameters; calls on different
// contexts run in parallel. The library is first set up with an empty private
// configuration, so neither a user's nor the system's smb.conf is read.
#include <QXPFunctionality/QXPCredentialsStore.h>
#include <QXPFunctionality/QXPShareConnection.h>

#include "QXPShareInternal.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <libsmbclient.h>

#include <algorithm>
#include <cerrno>
#include <dlfcn.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace QXP {

namespace {

// The library is opened on the first share reached over SMB, not when this
// library loads: its dependencies come to over a hundred shared objects, which
// every program linking us (the agent, qxlctl, the tools) would otherwise map
// and relocate at each start without ever using them.
#define QXP_SMB_FUNCTIONS(X) \
    X(smbc_free_context) \
    X(smbc_getFunctionClose) \
    X(smbc_getFunctionClosedir) \
    X(smbc_getFunctionMkdir) \
    X(smbc_getFunctionOpen) \
    X(smbc_getFunctionOpendir) \
    X(smbc_getFunctionRead) \
    X(smbc_getFunctionReaddir) \
    X(smbc_getFunctionRename) \
    X(smbc_getFunctionRmdir) \
    X(smbc_getFunctionStat) \
    X(smbc_getFunctionUnlink) \
    X(smbc_getFunctionUtimes) \
    X(smbc_getFunctionWrite) \
    X(smbc_getOptionUserData) \
    X(smbc_init_context) \
    X(smbc_new_context) \
    X(smbc_setDebug) \
    X(smbc_setFunctionAuthDataWithContext) \
    X(smbc_setLogCallback) \
    X(smbc_setOptionFallbackAfterKerberos) \
    X(smbc_setOptionNoAutoAnonymousLogin) \
    X(smbc_setOptionUseCCache) \
    X(smbc_setOptionUseKerberos) \
    X(smbc_setOptionUserData) \
    X(smbc_setPort) \
    X(smbc_setTimeout)

struct SmbClient {
    void* handle = nullptr;
#define QXP_SMB_POINTER(name) decltype(&::name) name = nullptr;
    QXP_SMB_FUNCTIONS(QXP_SMB_POINTER)
#undef QXP_SMB_POINTER
};

SmbClient& smb() {
    static SmbClient client;
    return client;
}

// Opens the library and looks its functions up, once (under contextLock); false
// when either fails.
bool openSmbClient() {
    SmbClient& c = smb();
    if (c.handle) return true;
    void* handle = ::dlopen("libsmbclient.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        QXL_LOG("QXPFunctionality").put(QXL::LOG_ERROR, "Can't load the SMB client library: %s", ::dlerror());
        return false;
    }
    SmbClient loaded;
    bool complete = true;
#define QXP_SMB_LOOK_UP(name) \
    complete = complete && (loaded.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name))) != nullptr;
    QXP_SMB_FUNCTIONS(QXP_SMB_LOOK_UP)
#undef QXP_SMB_LOOK_UP
    if (!complete) {
        QXL_LOG("QXPFunctionality").put(QXL::LOG_ERROR, "The SMB client library lacks a function it should have");
        ::dlclose(handle);
        return false;
    }
    loaded.handle = handle;
    c = loaded;
    return true;
}

std::mutex& contextLock() {
    static std::mutex lock;
    return lock;
}

// The distribution's library keeps its temporary memory frames process-wide
// (its thread hooks are not exported), so no two of its calls may run at the
// same time, even on different contexts: each call takes the one lock. A call
// is bounded by the context's time-out, and so is the wait of another thread.
template <class F>
auto locked(F&& f) -> decltype(f()) {
    std::lock_guard<std::mutex> guard(contextLock());
    return f();
}

// A private folder (0700) made on first use; false when it cannot be made or is
// not a folder of this user closed to others.
bool privateFolder(const std::string& path) {
    std::string partial;
    for (size_t pos = 0; pos != std::string::npos;) {
        size_t next = path.find('/', pos + 1);
        partial = path.substr(0, next);
        pos = next;
        if (!partial.empty()) ::mkdir(partial.c_str(), 0700);
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    return (st.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

std::string stateFolder(const std::string& configured) {
    if (!configured.empty()) return configured;
    std::string store = QXPCredentialsStore::instance().path();
    size_t slash = store.rfind('/');
    return slash == std::string::npos ? std::string(".") : store.substr(0, slash);
}

void libraryMessage(void*, int, const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) QXL_LOG("QXPFunctionality").put(QXL::LOG_DEBUG, "SMB client: %s", text.c_str());
}

// Each new library context reads $HOME/.smb/smb.conf (and its ".append"
// file) when there is one, else the configuration file the library was built
// with (the system's smb.conf). The latter is pointed once, here, at an empty
// file of ours (0600 in a 0700 folder of the agent's state); the library
// exports no declared way to do so, so the setter of its support library is
// looked up by name, and without it the backend refuses to work. A user
// smb.conf makes every operation refuse (userConfiguration).
bool setUpLibrary(const std::string& state) {
    static bool done = false;
    static bool ok = false;
    if (done) return ok;
    done = true;
    std::string folder = state + "/smb-client";
    if (!privateFolder(folder)) return false;
    std::string conf = folder + "/smb.conf";
    int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    if (!openSmbClient()) return false;
    typedef const char* (*SetConfigFile)(const char*);
    SetConfigFile setConfigFile = reinterpret_cast<SetConfigFile>(::dlsym(smb().handle, "set_dyn_CONFIGFILE"));
    if (!setConfigFile) return false;
    setConfigFile(conf.c_str());
    SMBCCTX* probe = smb().smbc_new_context();
    if (!probe) return false;
    // The library's own messages go to the agent's log, not to its output.
    smb().smbc_setLogCallback(probe, nullptr, libraryMessage);
    smb().smbc_free_context(probe, 1);
    ok = true;
    return true;
}

// A configuration of the user running the agent that a new context would read.
std::string userConfiguration() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return "";
    for (const char* name : {"/.smb/smb.conf", "/.smb/smb.conf.append"}) {
        std::string path = std::string(home) + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) return path;
    }
    return "";
}

// What the authentication callback hands to the library.
struct Credentials {
    std::string workgroup;
    std::string user;
    std::string password;
};

void copyField(char* out, int size, const std::string& value) {
    if (size <= 0) return;
    size_t n = std::min(value.size(), static_cast<size_t>(size - 1));
    std::memcpy(out, value.data(), n);
    out[n] = '\0';
}

void authenticate(SMBCCTX* context, const char*, const char*, char* workgroup, int workgroupSize, char* user,
                  int userSize, char* password, int passwordSize) {
    const Credentials* c = static_cast<const Credentials*>(smb().smbc_getOptionUserData(context));
    if (!c) return;
    if (!c->workgroup.empty()) copyField(workgroup, workgroupSize, c->workgroup);
    copyField(user, userSize, c->user);
    copyField(password, passwordSize, c->password);
}

std::string reason(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return "access denied";
    case ETIMEDOUT:
        return "the server did not answer in time";
    case ECONNREFUSED:
        return "the server refused the connection";
    default:
        return std::strerror(error);
    }
}

class SmbFile : public QXPShareFile {
public:
    SmbFile(SMBCCTX* context, SMBCFILE* file, std::string path)
        : m_context(context), m_file(file), m_path(std::move(path)) {}
    ~SmbFile() override {
        if (m_file) locked([&] { return smb().smbc_getFunctionClose(m_context)(m_context, m_file); });
    }

    int64_t read(char* buffer, size_t size) override {
        ssize_t n = locked([&] { return smb().smbc_getFunctionRead(m_context)(m_context, m_file, buffer, size); });
        if (n < 0) QXL::setErrorMessage("Can't read '%s' on the share: %s", m_path.c_str(), reason(errno).c_str());
        return n;
    }

    bool write(const char* buffer, size_t size) override {
        for (size_t done = 0; done < size;) {
            ssize_t n =
                locked([&] { return smb().smbc_getFunctionWrite(m_context)(m_context, m_file, buffer + done, size - done); });
            if (n <= 0) {
                QXL::setErrorMessage("Can't write '%s' on the share: %s", m_path.c_str(), reason(errno).c_str());
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    bool finish() override {
        SMBCFILE* file = m_file;
        m_file = nullptr;
        if (locked([&] { return smb().smbc_getFunctionClose(m_context)(m_context, file); }) != 0) {
            QXL::setErrorMessage("Can't write '%s' on the share: %s", m_path.c_str(), reason(errno).c_str());
            return false;
        }
        return true;
    }

private:
    SMBCCTX* m_context;
    SMBCFILE* m_file;
    std::string m_path;
};

// A share file copied into a private local folder; the copy goes with the
// mount.
class SmbMount : public QXPShareMount {
public:
    SmbMount(std::string folder, std::string path) : m_folder(std::move(folder)), m_path(std::move(path)) {}
    ~SmbMount() override {
        ::unlink(m_path.c_str());
        ::rmdir(m_folder.c_str());
    }
    const std::string& localPath() const override { return m_path; }

private:
    std::string m_folder;
    std::string m_path;
};

class SmbSession : public QXPShareSession {
public:
    SmbSession(SMBCCTX* context, std::unique_ptr<Credentials> credentials, std::string base, std::string address,
               std::string state)
        : m_context(context),
          m_credentials(std::move(credentials)),
          m_base(std::move(base)),
          m_address(std::move(address)),
          m_state(std::move(state)) {}

    ~SmbSession() override {
        std::lock_guard<std::mutex> guard(contextLock());
        smb().smbc_free_context(m_context, 1);
    }

    // The share is there and the credentials are taken.
    bool reach() {
        SMBCFILE* dir = locked([&] { return smb().smbc_getFunctionOpendir(m_context)(m_context, m_base.c_str()); });
        if (!dir) {
            int error = errno;
            QXL::setErrorMessage("Can't reach share '%s': %s", QXL::shownText(m_address).c_str(),
                                 reason(error).c_str());
            return false;
        }
        locked([&] { return smb().smbc_getFunctionClosedir(m_context)(m_context, dir); });
        return true;
    }

    bool stat(const std::string& path, QXPShareEntry& entry) override {
        struct stat st;
        if (locked([&] { return smb().smbc_getFunctionStat(m_context)(m_context, url(path).c_str(), &st); }) != 0)
            return fail("Can't find '%s' on share '%s': %s", path);
        entry = detail::shareEntryOf(path.substr(path.rfind('/') + 1), st);
        return true;
    }

    bool list(const std::string& path, std::vector<QXPShareEntry>& entries) override {
        SMBCFILE* dir = locked([&] { return smb().smbc_getFunctionOpendir(m_context)(m_context, url(path).c_str()); });
        if (!dir) return fail("Can't list '%s' on share '%s': %s", path);
        entries.clear();
        errno = 0;
        while (smbc_dirent* d = locked([&] { return smb().smbc_getFunctionReaddir(m_context)(m_context, dir); })) {
            std::string name(d->name, strnlen(d->name, d->namelen ? d->namelen : sizeof(d->name)));
            if (name == "." || name == "..") continue;
            // Only files and folders; links, pipes and the like are left out.
            if (d->smbc_type != SMBC_FILE && d->smbc_type != SMBC_DIR) continue;
            QXPShareEntry entry;
            entry.name = name;
            entry.directory = d->smbc_type == SMBC_DIR;
            entries.push_back(entry);
        }
        locked([&] { return smb().smbc_getFunctionClosedir(m_context)(m_context, dir); });
        // The sizes, times and ids of the files; a name that the caller will
        // refuse is not asked for, and a file that went meanwhile (another
        // client renamed or removed it) is left out.
        std::vector<QXPShareEntry> listed;
        for (QXPShareEntry& entry : entries) {
            if (entry.directory || !detail::validListedName(entry.name)) {
                listed.push_back(entry);
                continue;
            }
            const std::string child = path.empty() ? entry.name : path + "/" + entry.name;
            struct stat st;
            if (locked([&] { return smb().smbc_getFunctionStat(m_context)(m_context, url(child).c_str(), &st); }) != 0) {
                if (errno == ENOENT) continue;
                return fail("Can't find '%s' on share '%s': %s", child);
            }
            listed.push_back(detail::shareEntryOf(entry.name, st));
        }
        entries.swap(listed);
        return true;
    }

    bool makeDir(const std::string& path) override {
        if (locked([&] { return smb().smbc_getFunctionMkdir(m_context)(m_context, url(path).c_str(), 0755); }) != 0)
            return fail("Can't create folder '%s' on share '%s': %s", path);
        return true;
    }

    bool remove(const std::string& path) override {
        QXPShareEntry entry;
        if (!stat(path, entry)) return false;
        int rc = entry.directory
                     ? locked([&] { return smb().smbc_getFunctionRmdir(m_context)(m_context, url(path).c_str()); })
                     : locked([&] { return smb().smbc_getFunctionUnlink(m_context)(m_context, url(path).c_str()); });
        if (rc != 0) return fail("Can't remove '%s' on share '%s': %s", path);
        return true;
    }

    // The library removes an existing target before it renames, so the new
    // path must be free.
    bool rename(const std::string& from, const std::string& to) override {
        QXPShareEntry entry;
        if (stat(to, entry)) {
            errno = EEXIST;
            return fail("Can't rename '%s' on share '%s': %s", from);
        }
        if (locked([&] {
                return smb().smbc_getFunctionRename(m_context)(m_context, url(from).c_str(), m_context, url(to).c_str());
            }) != 0)
            return fail("Can't rename '%s' on share '%s': %s", from);
        return true;
    }

    std::unique_ptr<QXPShareFile> openRead(const std::string& path) override {
        SMBCFILE* f =
            locked([&] { return smb().smbc_getFunctionOpen(m_context)(m_context, url(path).c_str(), O_RDONLY, 0); });
        if (!f) {
            fail("Can't open '%s' on share '%s': %s", path);
            return nullptr;
        }
        return std::unique_ptr<QXPShareFile>(new SmbFile(m_context, f, path));
    }

    std::unique_ptr<QXPShareFile> openWrite(const std::string& path, bool overwrite) override {
        int flags = O_WRONLY | O_CREAT | (overwrite ? O_TRUNC : O_EXCL);
        SMBCFILE* f =
            locked([&] { return smb().smbc_getFunctionOpen(m_context)(m_context, url(path).c_str(), flags, 0644); });
        if (!f) {
            fail("Can't create '%s' on share '%s': %s", path);
            return nullptr;
        }
        return std::unique_ptr<QXPShareFile>(new SmbFile(m_context, f, path));
    }

    // The library sets the time by this host's clock; it is only ever
    // compared with other times of the same file.
    bool touch(const std::string& path) override {
        if (locked([&] { return smb().smbc_getFunctionUtimes(m_context)(m_context, url(path).c_str(), nullptr); }) != 0)
            return fail("Can't touch '%s' on share '%s': %s", path);
        return true;
    }

    std::unique_ptr<QXPShareMount> mount(const std::string& path) override {
        QXPShareEntry entry;
        if (!stat(path, entry)) return nullptr;
        if (entry.directory) {
            QXL::setErrorMessage("'%s' on share '%s' is not a file", QXL::shownText(path).c_str(),
                                 QXL::shownText(m_address).c_str());
            return nullptr;
        }
        std::string images = m_state + "/share-images";
        if (!privateFolder(images)) {
            QXL::setErrorMessage("Can't make the private folder '%s'", images.c_str());
            return nullptr;
        }
        std::string pattern = images + "/XXXXXX";
        if (!::mkdtemp(&pattern[0])) {
            QXL::setErrorMessage("Can't make a folder in '%s': %s", images.c_str(), std::strerror(errno));
            return nullptr;
        }
        std::string name = entry.name.empty() ? std::string("image") : entry.name;
        std::unique_ptr<SmbMount> mount(new SmbMount(pattern, pattern + "/" + name));
        std::unique_ptr<QXPShareFile> in = openRead(path);
        if (!in) return nullptr;
        int fd = ::open(mount->localPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            QXL::setErrorMessage("Can't create '%s': %s", mount->localPath().c_str(), std::strerror(errno));
            return nullptr;
        }
        std::vector<char> buffer(1 << 16);
        bool ok = true;
        for (;;) {
            int64_t n = in->read(buffer.data(), buffer.size());
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            for (int64_t done = 0; ok && done < n;) {
                ssize_t w = ::write(fd, buffer.data() + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    QXL::setErrorMessage("Can't write '%s': %s", mount->localPath().c_str(), std::strerror(errno));
                    ok = false;
                }
                done += w > 0 ? w : 0;
            }
            if (!ok) break;
        }
        ok = ::close(fd) == 0 && ok;
        if (!ok) return nullptr;
        return std::unique_ptr<QXPShareMount>(mount.release());
    }

private:
    std::string url(const std::string& path) const {
        return path.empty() ? m_base : m_base + "/" + detail::percentEncode(path, "/-._~");
    }

    // The error text names the path and the share, never the credentials. A
    // file another client holds open cannot be renamed or removed: the text
    // says so.
    bool fail(const char* format, const std::string& path) {
        int error = errno;
        const std::string why = error == EBUSY ? "another client has " + QXL::quoted(path) + " open" : reason(error);
        QXL::setErrorMessage(format, QXL::shownText(path).c_str(), QXL::shownText(m_address).c_str(), why.c_str());
        return false;
    }

    SMBCCTX* m_context;
    std::unique_ptr<Credentials> m_credentials;
    std::string m_base;
    std::string m_address;
    std::string m_state;
};

}  // namespace

QXPSmbShareBackend::QXPSmbShareBackend() : QXPSmbShareBackend(Options()) {}

// The library is set up on the first share reached (open), so that an agent
// that never reaches a share makes no folder for it.
QXPSmbShareBackend::QXPSmbShareBackend(const Options& options) : m_options(options) {}

QXPSmbShareBackend::~QXPSmbShareBackend() = default;

std::unique_ptr<QXPShareSession> QXPSmbShareBackend::open(const QXPUNCPath& share, const std::string& user,
                                                          const std::string& password) {
    std::string address = share.shareAddress();
    if (!detail::validListedName(share.server) || !detail::validListedName(share.share) ||
        share.server.find_first_of("@?#% ") != std::string::npos) {
        QXL::setErrorMessage("Invalid share address '%s'",
                             QXL::shownText(detail::percentEncode(address, "\\._-$")).c_str());
        return nullptr;
    }
    std::string state = stateFolder(m_options.stateDir);
    std::unique_ptr<Credentials> credentials(new Credentials);
    size_t sep = user.find_first_of("\\/");
    if (sep != std::string::npos) {
        credentials->workgroup = user.substr(0, sep);
        credentials->user = user.substr(sep + 1);
    } else {
        credentials->user = user;
    }
    credentials->password = password;

    SMBCCTX* context = nullptr;
    {
        std::lock_guard<std::mutex> guard(contextLock());
        if (!setUpLibrary(state)) {
            QXL::setErrorMessage("Can't set up the SMB client in '%s'", state.c_str());
            return nullptr;
        }
        std::string userConf = userConfiguration();
        if (!userConf.empty()) {
            QXL::setErrorMessage("The SMB client would read '%s'; remove it to reach shares", userConf.c_str());
            return nullptr;
        }
        context = smb().smbc_new_context();
        if (context) {
            smb().smbc_setDebug(context, 0);
            smb().smbc_setTimeout(context, m_options.timeoutMs);
            smb().smbc_setPort(context, m_options.port);
            smb().smbc_setOptionUseKerberos(context, 0);
            smb().smbc_setOptionFallbackAfterKerberos(context, 0);
            smb().smbc_setOptionUseCCache(context, 0);
            smb().smbc_setOptionNoAutoAnonymousLogin(context, 1);
            smb().smbc_setOptionUserData(context, credentials.get());
            smb().smbc_setFunctionAuthDataWithContext(context, authenticate);
            if (!smb().smbc_init_context(context)) {
                smb().smbc_free_context(context, 1);
                context = nullptr;
            }
        }
    }
    if (!context) {
        QXL::setErrorMessage("Can't set up the SMB client for share '%s'", QXL::shownText(address).c_str());
        return nullptr;
    }
    std::string base = "smb://" + share.server + "/" + detail::percentEncode(share.share, "-._~$");
    std::unique_ptr<SmbSession> session(new SmbSession(context, std::move(credentials), base, address, state));
    if (!session->reach()) return nullptr;
    return std::unique_ptr<QXPShareSession>(session.release());
}

}  // namespace QXP
