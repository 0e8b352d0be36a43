// Who writes and who reads a folder on a share, so that a template's images
// always come from one export (docs/smb-shares.md, "One export at a time in a
// folder").
//
// An export holds the folder (QXPShareFolderLock) while it writes its images
// there; a request that reads them (an import, a reinstall, a creation from
// the storage: QXPShareFolderReader) takes part too:
// - Within this process the holders of a folder (share address and folder
//   path compared without case) wait for each other: an export for the
//   folder's other export and its readers, a reader for an export (readers
//   share the folder). Each waits at most its request's time limit, or
//   kDefaultWaitSeconds when the request gives none.
// - Between processes and hosts an export holds a lease, the lock file
//   kFileName in the folder: made exclusively with the holder's text, its
//   time touched every kRenewSeconds after a read that finds the holder's own
//   text, and removed at the end while it still holds that text. A renewal
//   that finds another's text stops: the lease was taken over, and the
//   holder's checks (stillHeld) fail from then on. A reader of another
//   process waits for a live lease and, after its last fetch, checks that no
//   export wrote meanwhile (unchanged).
// - A lease is stale when this process has seen it unchanged (its text, size,
//   time and file id, as the share gives them) for kStaleSeconds of its own
//   monotonic clock, or when its holder, by the host, boot, process id
//   namespace and process its text names, is a process of this host that is
//   gone. The share's clock is never compared with this host's. An export
//   takes a stale lease over; a reader reads beside it.
#pragma once

#include <QXPFunctionality/QXPShareConnection.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace QXP {

class QXPShareFolderLock {
public:
    static const char* const kFileName;
    static constexpr int kRenewSeconds = 60;
    static constexpr int kStaleSeconds = 600;
    static constexpr int kDefaultWaitSeconds = 600;

    // share: the share path the folder lies below; folder: its name there.
    // waitSeconds: the request's time limit (0: none given).
    QXPShareFolderLock(const QXPShareParams& share, const std::string& folder, int waitSeconds = 0);
    ~QXPShareFolderLock();
    QXPShareFolderLock(const QXPShareFolderLock&) = delete;
    QXPShareFolderLock& operator=(const QXPShareFolderLock&) = delete;

    // Takes the folder within this process, once its other export and its
    // readers have let it go; false with the error text when the wait ends
    // first. claim() enters first when this was not done.
    bool enter();
    // Makes the lock file in the folder (which exists). False with the error
    // text when the share fails, or when another holds a live lease: "another
    // export is writing '<folder>' (...)" naming its holder's process and
    // host and the lease's age (logged too). A stale lease is taken over; a
    // folder in the lock file's place is removed when empty, else refused.
    bool claim();
    // One renewal (the holder's own thread renews every kRenewSeconds): reads
    // the lease and touches its time while it holds this holder's text. False
    // with the error text when it holds another's ("the lock of '<folder>'
    // was taken over": no renewal follows) or the share fails.
    bool renew();
    // The lease is still this holder's: false with "the lock of '<folder>'
    // was taken over", or with the read's failure. Checked before anything
    // in the folder is renamed or removed.
    bool stillHeld();
    // Puts back each earlier copy ".<file>.old-<random>" whose <file> is
    // missing (a transfer killed while its files took their places), when it
    // is the only one of that file. False with the error text when the lease
    // is not held, the folder cannot be read or a copy cannot be put back.
    bool restoreEarlierCopies();
    // The folder holds nothing but the named files (compared without case)
    // and the transfers' hidden files: false with "'<folder>' holds images of
    // another export: 'b.hdd', 'c.hdd'" otherwise, or with the read's failure.
    bool refuseOtherImages(const std::vector<std::string>& files);
    // Removes what killed transfers left in the folder: every part file, the
    // earlier copies of the named files and stale lock files on their way
    // out. Checks the lease first (false with its text, nothing removed); one
    // that cannot be removed is logged and stays.
    bool removeLeftovers(const std::vector<std::string>& files);
    // Removes the lock file when it is still this holder's (also at
    // destruction, which then lets this process's other holders in).
    void release();

    // The monotonic clock leases are judged stale by; tests move it on. An
    // empty one is the steady clock.
    typedef std::function<std::chrono::steady_clock::time_point()> Clock;
    static void setClock(Clock clock);

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// A request's read of one folder on a share. begin() before the first fetch:
// it waits (as above) for this process's export of the folder and for a live
// lease of another, and takes note of what the folder holds; unchanged()
// after the last fetch: no export wrote meanwhile. A reader of a folder this
// thread already reads joins the outer one, which does both.
class QXPShareFolderReader {
public:
    // folder: the share parameters whose path names the folder.
    // waitSeconds: the request's time limit (0: none given).
    explicit QXPShareFolderReader(const QXPShareParams& folder, int waitSeconds = 0);
    ~QXPShareFolderReader();
    QXPShareFolderReader(const QXPShareFolderReader&) = delete;
    QXPShareFolderReader& operator=(const QXPShareFolderReader&) = delete;

    // Opens the share with the parameters' credentials (a password the share
    // takes is kept), waits and takes note. False with the error text: the
    // share fails, or the wait ended ("an export is writing '<folder>' ...").
    bool begin();
    // After the last fetch: the folder, its files (names, sizes, times, ids)
    // and its lease are as begin() found them. False with "an export replaced
    // '<folder>' while it was read" (replaced() is then true), or with the
    // read's failure.
    bool unchanged();
    bool replaced() const;
    // After a fetch that failed: true when an export replaced the folder
    // meanwhile (the error text then says so); false with the fetch's text
    // kept.
    bool replacedMeanwhile();

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// The folders one request reads, each under a reader of its own from the
// first fetch to the check after the last.
class QXPShareFolderReaders {
public:
    explicit QXPShareFolderReaders(int waitSeconds = 0);
    ~QXPShareFolderReaders();
    // Before a fetch from the folder the parameters' path names: begins its
    // reader the first time (false with its text).
    bool reading(const QXPShareParams& folder);
    // After the last fetch: every folder read is unchanged (false with the
    // first change's text).
    bool unchanged();
    // The last unchanged() found a folder an export replaced.
    bool replaced() const { return m_replaced; }
    // After a fetch that failed: as QXPShareFolderReader::replacedMeanwhile.
    bool replacedMeanwhile();

private:
    int m_wait;
    bool m_replaced = false;
    std::map<std::string, std::unique_ptr<QXPShareFolderReader>> m_readers;
};

}  // namespace QXP
