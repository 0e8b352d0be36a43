// The framework's backup storage and backup manager on this node.
//
// - QXLBackupStorageMLocal keeps one information item (QXLInfo) per backup
//   object, by the object's name ("<vm id>@<backup id>"), in a folder: the
//   default folder of the node, or a custom location whose path lies under one
//   of the storage roots the node's configuration lists. Names are escaped
//   into file names, so no name can leave the folder.
// - QXLBackupMLocal removes a backup and its dependants: the node's backup
//   remover (the plug-in that reaches the virtualisation server hands it over
//   with setRemover) removes the data and says which backups went; then their
//   stored items go.
// - initQXLBackupManagerLocal/finiQXLBackupManagerLocal: the framework's own
//   entries of the backup manager (nothing to set up here; they count).
//
// docs/backup-local.md has the rules.
#pragma once

#include <QXL/QXLFunctional.h>
#include <QXL/QXLRequestModificator.h>
#include <QXL/QXLTransferTypes.h>
#include <QXL/QXLMessageIterator.h>

#include <boost/shared_ptr.hpp>

#include <functional>
#include <string>
#include <vector>

namespace QXL {

class QXLBackupStorageMLocal {
public:
    // The parameter every stored item carries: the kind of storage that keeps
    // it ("storage_type"); its value here is STORAGE_TYPE ("local").
    static const char* const storageTypeParameter;
    static const char* const STORAGE_TYPE;
    // The parameter that gives each stored item its place in the order the
    // items of its folder were stored ("sequence": 1, 2, ... in decimal), so
    // that backups made within one second of each other can still be told
    // apart by when they were made. Items stored before it was kept have none.
    static const char* const sequenceParameter;
    // The sequence number a stored item carries: 1 or more; 0 when it has
    // none or its text is no number of up to 18 decimal digits.
    static unsigned long long sequenceOf(const QXLInfo& item);
    // Largest stored item file read back.
    static const size_t MAX_ITEM_FILE = 1024 * 1024;

    // The access provider is the caller's (may be empty); the storage keeps it.
    explicit QXLBackupStorageMLocal(QXLAccessProviderSP access);
    virtual ~QXLBackupStorageMLocal();

    // The names of owner's objects (names that begin with owner and "@"),
    // sorted. `withInfo` is the framework's flag (list objects with their
    // information); this storage keeps nothing else, so it lists the same
    // either way. A location folder that does not exist yet holds no
    // objects. 0, or -1 with the error text.
    virtual int getList(const std::string& owner, std::vector<std::string>& names, bool withInfo,
                        const QXLDSLocation* location);
    // The object's record: its name, this node as storage id, the stored
    // item as parameters, and for a QXLBackup the VM id of the name. Time,
    // size and type are the caller's to fill (this storage does not know the
    // data). 0, or -1 with the error text (no such object, unreadable item).
    virtual int getObjectInfo(const std::string& name, QXLDSObjectInfo& info, const QXLDSLocation* location);
    // Stores info under name (replacing an earlier one), with the parameters
    // storageTypeParameter and sequenceParameter set by the storage (one the
    // caller gives is replaced): the sequence is the next of the folder's,
    // counted in its file ".sequence" under a lock of the folder (rebuilt from
    // the items when that file is missing or unreadable). 0, or -1 with the
    // error text.
    virtual int setObjectInfo(const std::string& name, const QXLInfo& info, const QXLDSLocation* location);
    // Removes the stored item of name; 0 also when there was none.
    virtual int removeObjectInfo(const std::string& name, const QXLDSLocation* location);

    // The node's folders: the default one (where objects go without a
    // location) and the roots a custom location must lie under. Set by the
    // agent host from /agent/backups/storage and /agent/backups/root; tests
    // set them too. Until set, both are empty: every operation fails with
    // "The backup storage is not configured on this node".
    static void configure(const std::string& defaultFolder, const std::vector<std::string>& roots);
    // The folder of a location (null: the default one): 0, or -1 with the
    // error text when the default folder is not configured or the location's
    // path is not an absolute path under a configured root. Neither the path
    // nor the location's credentials reach the error text.
    static int resolveFolder(const QXLDSLocation* location, std::string& folder);
    // A backup or object name as a file name: bytes other than letters,
    // digits, "-", "_", "@", "{", "}" become "%" and two hex digits.
    static std::string escapeName(const std::string& name);

private:
    QXLAccessProviderSP m_access;
};

// Options of a removal (the framework's; no member is read on this node).
class QXLBackupRemoveOptions {
public:
    virtual ~QXLBackupRemoveOptions() = default;
};

// The framework's backup manager interface.
class QXLBackupM : public QXLFunctional, public virtual QXLRequestModificator<QXLBackupM> {
public:
    ~QXLBackupM() override = default;
    QXLBackupM* getThis() override { return this; }

    // Removes the backup of that name and the backups that depend on it.
    virtual int remove(const std::string& name, boost::shared_ptr<QXLBackupRemoveOptions> options) = 0;
};

class QXLBackupMLocal : public QXLRequestModificatorLocal<QXLBackupM>, public virtual QXLBackupM {
public:
    // Removes the server's backup `backupId` of the VM and the backups that
    // depend on it, and fills `removed` with the ids of every backup that
    // went (the one named included). 0, or non-zero with the error text.
    typedef std::function<int(const QXLEID& vm, const std::string& backupId, std::vector<std::string>& removed)>
        Remover;

    explicit QXLBackupMLocal(QXLAccessProviderSP access);
    ~QXLBackupMLocal() override;
    QXLBackupM* getThis() override { return this; }

    // A local command: the name is "<vm id>@<backup id>" (else -1 "Invalid
    // backup name: %s"); the remover removes the data (none registered: -1
    // "No backup remover is registered on this node"); then the stored items
    // of the removed backups go from the default folder. The command ends
    // with 0 or -1 (the text in the error text).
    int remove(const std::string& name, boost::shared_ptr<QXLBackupRemoveOptions> options) override;

    // The node's remover; an empty one unregisters it.
    static void setRemover(const Remover& remover);
};

typedef boost::shared_ptr<QXLBackupMLocal> QXLBackupMLocalSP;

// Splits "<vm id>@<backup id>" at the first "@": 0 when the text before it is
// a GUID and the id is a safe name (not empty, no "/", no "..", no NUL),
// else -1 (no error text).
int splitBackupName(const std::string& name, QXLEID& vm, std::string& backupId);
// A backup id that may name a storage object: not empty, without "/", ".."
// or NUL.
bool isSafeBackupId(const std::string& id);
// A backup name "<vm id>@<backup id>" as an error text or a log line quotes
// it: a VM id of a GUID's length whole, the backup id cut as shownText cuts
// it; any other text as shownText cuts it.
std::string shownBackupName(const std::string& name);

// The answer of the stage "get_metadata": the information item under element
// 1134 and the data item under 1307. Both are referred to, not copied; write()
// ignores both results and answers 0.
class QXLBackupMetadataWriter : public QXLMsgWriter {
public:
    QXLBackupMetadataWriter(QXLInfo* info, QXLAnyData* data) : m_info(info), m_data(data) {}
    int write(QXLMessageIterator& it) const override
    {
        it.putObj(*m_info, 1134);
        it.putObj(*m_data, 1307);
        return 0;
    }

private:
    QXLInfo* m_info;
    QXLAnyData* m_data;
};

// The framework's entries of the local backup manager; 0. Counted, so every
// init has its fini.
int initQXLBackupManagerLocal();
int finiQXLBackupManagerLocal();

}  // namespace QXL
