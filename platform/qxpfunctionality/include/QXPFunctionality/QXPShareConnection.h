// Network shares: the parameters of a share, the path helpers, and the file
// operations on a share behind one backend interface.
//
// Paths: a share is addressed by a UNC path, two backslashes, server, share and
// optional folders below it ("\\server\share\dir\file.iso"). In a VM's device
// description a share image is kept in the "smb://" form, with the user but without
// the password ("smb://user@server/share/dir/file.iso"); the password lives in the
// agent's credentials store (QXPCredentialsStore.h), keyed by share address and
// user, where it is put once the share has taken it.
//
// Every operation answers false on failure and leaves the reason in the
// framework's error text (QXL::getErrorMessage); no password ever reaches it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace QXP {

// A share path (UNC), the user name and the password of a network share.
class QXPShareParams {
public:
    QXPShareParams() = default;
    QXPShareParams(const std::string& path, const std::string& user, const std::string& password);

    // True when the record names no share.
    bool isEmpty() const { return path.empty(); }

    std::string path;
    std::string user;
    std::string password;
};

// A UNC path taken apart: server, share, and the folders and file below the
// share joined with '/' (empty for the share itself).
struct QXPUNCPath {
    std::string server;
    std::string share;
    std::string rest;

    // "\\server\share", lower case: the key under which credentials are kept.
    std::string shareAddress() const;
};

// One entry of a folder on a share.
struct QXPShareEntry {
    std::string name;
    bool directory = false;
    uint64_t size = 0;
    // When it was last written, in seconds since the epoch by the share's
    // clock (0: unknown), and the nanoseconds beyond them.
    int64_t modified = 0;
    int64_t modifiedNs = 0;
    // The share's number of the file (0: unknown): a file renamed into the
    // place of another has another.
    uint64_t fileId = 0;
};

// An open file on a share. read() answers the bytes read (0 at the end, -1 on
// failure); finish() completes a written file (false: the file is not complete).
class QXPShareFile {
public:
    virtual ~QXPShareFile();
    virtual int64_t read(char* buffer, size_t size) = 0;
    virtual bool write(const char* buffer, size_t size) = 0;
    virtual bool finish() = 0;
};

// A share file made reachable under a local path; it stays reachable while
// this object lives.
class QXPShareMount {
public:
    virtual ~QXPShareMount();
    virtual const std::string& localPath() const = 0;
};

// A logged-in connection to one share. Paths are relative to the share root,
// '/'-separated, already checked to stay inside the share ("" is the root).
class QXPShareSession {
public:
    virtual ~QXPShareSession();
    virtual bool stat(const std::string& path, QXPShareEntry& entry) = 0;
    virtual bool list(const std::string& path, std::vector<QXPShareEntry>& entries) = 0;
    virtual bool makeDir(const std::string& path) = 0;
    // Removes a file or an empty folder.
    virtual bool remove(const std::string& path) = 0;
    // Gives a file or folder a new path; false when something is at the new
    // path already (it is never replaced).
    virtual bool rename(const std::string& from, const std::string& to) = 0;
    virtual std::unique_ptr<QXPShareFile> openRead(const std::string& path) = 0;
    // Creates the file; an existing one is replaced only when overwrite is set.
    virtual std::unique_ptr<QXPShareFile> openWrite(const std::string& path, bool overwrite) = 0;
    // Sets the time the file was last written to now, nothing else.
    virtual bool touch(const std::string& path) = 0;
    virtual std::unique_ptr<QXPShareMount> mount(const std::string& path) = 0;
};

// The way shares are reached. open() answers null (with the error text) when
// the share cannot be reached with the credentials.
class QXPShareBackend {
public:
    virtual ~QXPShareBackend();
    virtual std::unique_ptr<QXPShareSession> open(const QXPUNCPath& share, const std::string& user,
                                                  const std::string& password) = 0;
};

class QXPShareConnection {
public:
    // Receives the progress of a share copy, in percent. The copier reports each
    // time the copy has gone on by at least step() percent, and 100 at its end.
    class Progress {
    public:
        explicit Progress(int step);
        virtual void progress(double percent) = 0;
        virtual ~Progress();
        int step() const { return m_step; }

    protected:
        int m_step;
    };

    typedef std::vector<std::string> NameList;

    // Path helpers.
    // A local path normalised lexically (no "." or "..", no doubled or trailing
    // separator); a UNC path keeps its form with backslashes throughout.
    static std::string canonizePath(const std::string& path);
    // Splits off the last element (file or folder name) of a local, UNC or
    // "smb://" path; trailing separators are ignored. False when there is none.
    static bool splitPath(const std::string& path, std::string& head, std::string& last);
    // "\\server\share..." with a server and a share.
    static bool isUNCPath(const std::string& path);
    // A path in the "smb://" form (the scheme in any case).
    static bool isSambaPath(const std::string& path);
    static bool parseUNCPath(const std::string& path, QXPUNCPath& out);
    // The share parameters of an "smb://" path: its UNC path, and the user
    // and the password written in it (addresses written before passwords
    // moved to the credentials store carry one; the share operations keep it
    // there once the share has taken it). Empty on bad input, and for a server
    // or share name holding ':' or '@' (what a separator in a password written
    // as it is leaves of the address's user part).
    static QXPShareParams convertFromSamba(const std::string& path);
    // The address as texts may show it: an "smb://" address without the
    // password of its user part; one that does not parse without anything up
    // to its last '@' (with no '@', empty when a ':' follows its scheme);
    // any other text unchanged.
    static std::string withoutPassword(const std::string& address);
    // How a share given by an address and a user and password is reached:
    // an "smb://" address becomes its UNC path (when it does not parse, the
    // address as withoutPassword shows it), and the user and password written
    // in it stand in for missing ones; any other address is kept as it is.
    static QXPShareParams accessOf(const std::string& address, const std::string& user,
                                   const std::string& password);
    // The "smb://" form of the parameters, with the user and without password.
    // Empty when the path is not UNC.
    static std::string convertToSamba(const QXPShareParams& params);
    // The same with the password written in the user part. Only for keeping
    // the password of an address written before passwords moved to the store,
    // while no share has taken it yet: nothing else writes one into an address.
    static std::string convertToSambaKeepingPassword(const QXPShareParams& params);

    // Share operations. A missing password is taken from the credentials
    // store; a given one (with a user) is put there once the share has taken
    // it (open), never before and never when it is refused.
    // check: the share is reachable and the path names a folder on it.
    static bool check(const QXPShareParams& params);
    // checkFile: the path names a file that can be read.
    static bool checkFile(const QXPShareParams& params);
    // Copies the named files or folders (relative to the share path) into localDir;
    // a folder's contents go into localDir itself. Existing local files are
    // replaced only when overwrite is set.
    static bool getFiles(const NameList& names, const QXPShareParams& params, const std::string& localDir,
                         bool overwrite, Progress* progress);
    // Copies local files or folders into the share path, each under its own
    // name, all or none: every file is sent under a hidden name first, and
    // only when all have arrived do they replace the earlier files (which are
    // put back when any step fails). A failure leaves every earlier file as
    // it was (docs/smb-shares.md). beforePlacing, when given, is asked once
    // all have arrived, before anything is renamed: false (with the error
    // text) fails the copy.
    static bool putFiles(const NameList& paths, const QXPShareParams& params, bool overwrite,
                         Progress* progress, const std::function<bool()>& beforePlacing = nullptr);
    // Creates the folder below the share path (an existing folder is fine, and
    // so is one that another client makes meanwhile). `created` (when given)
    // is set to whether this call created the folder, so that a caller
    // removes only a folder of its own.
    static bool createDir(const std::string& name, const QXPShareParams& params, bool* created = nullptr);
    // Removes the folder below the share path when it is empty; never
    // anything in it (others may have written there meanwhile).
    static bool removeDir(const std::string& name, const QXPShareParams& params);
    // The hidden names the transfers give their own files in a share folder:
    // ".<file>.part-<random>" (a file on its way), ".<file>.old-<random>" (an
    // earlier copy moved aside while the new one takes its place), the lock
    // file of a folder an export writes (QXPShareFolderLock::kFileName, kind
    // "lock", no file) and a stale one on its way out (".<lock>.stale-<random>",
    // QXPShareFolderLock.h).
    // `file` and `kind` receive the parts when given.
    static bool isTransferName(const std::string& name, std::string* file = nullptr, std::string* kind = nullptr);

    // The process-wide backend; setBackend answers the previous one. A null
    // backend restores the default, which reaches no share.
    static std::shared_ptr<QXPShareBackend> setBackend(std::shared_ptr<QXPShareBackend> backend);
    static std::shared_ptr<QXPShareBackend> backend();

    // Opens the share of a UNC path (credentials resolved and kept as above);
    // null with the error text on failure. `where` receives the path below the share.
    static std::unique_ptr<QXPShareSession> open(const QXPShareParams& params, std::string& where);
    // Has the credentials store hold the parameters' password for their share
    // and user: true when it does already, or once the share has taken it
    // (the share is opened only when the store holds another or none). False
    // for a password the share refuses or a share that cannot be reached, and
    // without a user, a password or a UNC path.
    static bool keepPassword(const QXPShareParams& params);
};

// Share connections made for an owner (a VM's name) and kept until removed:
// the share image is reachable under the local path that add() gives.
// Process-wide; every operation takes one lock.
class QXPStaticConnections {
public:
    static bool add(const QXPShareParams& params, const std::string& owner, std::string* localPath);
    static bool isExist(const std::string& owner);
    // Drops every connection made under the owner's name.
    static void remove(const std::string& owner);
};

// A backend that serves shares from local folders, for tests and for hosts
// where the shares are mounted already. A share is reachable with the user and
// password it was added with (an empty user: anyone).
class QXPLocalShareBackend : public QXPShareBackend {
public:
    QXPLocalShareBackend();
    ~QXPLocalShareBackend() override;

    void addShare(const std::string& server, const std::string& share, const std::string& directory,
                  const std::string& user, const std::string& password);
    std::unique_ptr<QXPShareSession> open(const QXPUNCPath& share, const std::string& user,
                                          const std::string& password) override;
    // Mounts given out and not yet released.
    int mountCount() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// A backend that reaches real shares over SMB (libsmbclient). Every
// operation works in a library context of its own, set up with no user or
// system smb.conf; the credentials reach the library only through its
// authentication callback; every network call is bounded by the time-out.
// mount() copies the share file into a private folder (0700, the file 0600)
// under the state folder and removes the copy when the mount is released: no
// kernel mount is needed.
class QXPSmbShareBackend : public QXPShareBackend {
public:
    struct Options {
        uint16_t port = 445;
        int timeoutMs = 20000;
        // Where private copies of mounted share files go ("" : $QXP_STATE_DIR,
        // else ~/.qxp).
        std::string stateDir;
    };

    QXPSmbShareBackend();
    explicit QXPSmbShareBackend(const Options& options);
    ~QXPSmbShareBackend() override;

    std::unique_ptr<QXPShareSession> open(const QXPUNCPath& share, const std::string& user,
                                          const std::string& password) override;

private:
    Options m_options;
};

}  // namespace QXP
