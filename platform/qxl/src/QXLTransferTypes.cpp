/*
 * Maps the backup and restore transfer types to and from QXLMessageIterator messages, with each
 * field under a fixed numeric child id. Every type has a Writer and a Reader functor. Writers
 * often join step results with a bitwise OR, so every field is still attempted and any failure
 * yields -1. Readers fill local values and assign the target only after every field has been read,
 * so a failed read leaves the target as it was. Local helpers handle nested QXLInfo trees bounded
 * in depth, shared records stored as optional child elements, and secrets stored in base64.
 */
#include <QXL/QXLTransferTypes.h>

namespace QXL {

namespace {

// The deepest nesting accepted. Callers start at depth 1, so trees of up to 16 levels are written
// or read, and anything deeper fails with -1 instead of recursing without bound.
const int MAX_INFO_DEPTH = 16;

int putInfoAt(QXLMessageIterator& it, const QXLInfo& info, int depth)
{
    if (depth > MAX_INFO_DEPTH)
        return -1;
    // A bitwise OR, not ||, so name, value and flag are all written even when one fails; any
    // nonzero part makes the call return -1.
    int result = it.putValue(info.name, 1) | it.putValue(info.value, 2) | it.putValue(info.flag, 3);
    // Existing items under id 4 are removed first, so writing over an element replaces its item
    // list instead of adding to it.
    it.removeChildren(4);
    for (const auto& item : info.items) {
        // Each item gets its own id 4 child. The recursive call writes inside that child, and
        // leaveChild returns to this level before the next item.
        if (it.addChild(4) != 0)
            return -1;
        result |= putInfoAt(it, item.second, depth + 1);
        it.leaveChild();
    }
    return result == 0 ? 0 : -1;
}

int getInfoAt(const QXLMessageIterator& it, QXLInfo& info, int depth)
{
    if (depth > MAX_INFO_DEPTH)
        return -1;
    QXLInfo read;
    if (it.getValue(read.name, 1) != 0 || it.getValue(read.value, 2) != 0 || it.getValue(read.flag, 3) != 0)
        return -1;
    // enterChild(4) fails when there are no items, which reads as an empty list, not as an error.
    if (it.enterChild(4) == 0) {
        int more = 0;
        // more stays 0 only when the loop ends through break on a bad item. A normal end leaves
        // enterNextSibling's nonzero result, so a zero after leaveChild means failure.
        for (; more == 0; more = it.enterNextSibling(4)) {
            QXLInfo item;
            if (getInfoAt(it, item, depth + 1) != 0)
                break;
            read.items.insert(std::make_pair(item.name, item));
        }
        it.leaveChild();
        if (more == 0)
            return -1;
    }
    info = read;
    return 0;
}

// A shared record: a child element when there is one, absent otherwise.
template <class T>
int putShared(QXLMessageIterator& it, const boost::shared_ptr<T>& value, int id)
{
    // A null pointer removes the child so that it is absent from the message; getShared turns that
    // absence back into a null pointer.
    if (!value) {
        it.removeChildren(id);
        return 0;
    }
    return it.putObj(*value, id);
}

template <class T>
int getShared(const QXLMessageIterator& it, boost::shared_ptr<T>& value, int id)
{
    // A missing child is a valid null record, not an error.
    if (it.checkChild(id) != 0) {
        value.reset();
        return 0;
    }
    // The new object is stored in value only after getObj succeeds; on failure value keeps what it
    // held.
    boost::shared_ptr<T> read(new T);
    if (it.getObj(*read, id) != 0)
        return -1;
    value = read;
    return 0;
}

int putSecret(QXLMessageIterator& it, const std::string& value, int id)
{
    // Secrets go on the wire in base64. getSecret reads a missing child as an empty string, so
    // messages without the field still read.
    return it.putValueBase64(value, id);
}

int getSecret(const QXLMessageIterator& it, std::string& value, int id)
{
    if (it.checkChild(id) != 0) {
        value.clear();
        return 0;
    }
    return it.getValueBase64(value, id);
}

}  // namespace

namespace Internal {

int putOptionalText(QXLMessageIterator& it, const QXLOptionalProperty<std::string>& value, int id)
{
    return putOptional(it, value, id);
}

int getOptionalText(const QXLMessageIterator& it, QXLOptionalProperty<std::string>& value, int id)
{
    return getOptional(it, value, id);
}

int putInfo(QXLMessageIterator& it, const QXLInfo& info, int id)
{
    // Any element already at id is dropped, and the tree is written into a fresh child that the
    // iterator enters and then leaves.
    it.removeChildren(id);
    if (it.addChild(id) != 0)
        return -1;
    const int result = putInfoAt(it, info, 1);
    it.leaveChild();
    return result;
}

int getInfo(const QXLMessageIterator& it, QXLInfo& info, int id)
{
    // Unlike getShared, a missing element here is an error.
    if (it.enterChild(id) != 0)
        return -1;
    const int result = getInfoAt(it, info, 1);
    it.leaveChild();
    return result;
}

}  // namespace Internal

// Writes and reads a QXLInfo at the iterator's current element, starting at depth 1, for use
// through putObj and getObj.
int QXLInfo::Writer::operator()(QXLMessageIterator& it, const QXLInfo& v) const { return putInfoAt(it, v, 1); }

int QXLInfo::Reader::operator()(const QXLMessageIterator& it, QXLInfo& v) const { return getInfoAt(it, v, 1); }

int QXLAuthNameWriter::operator()(QXLMessageIterator& it, const QXLAuthName& v) const
{
    // name and domain are optional texts at ids 1 and 2; realm is a nested object at id 3.
    if (Internal::putOptionalText(it, v.name, 1) != 0 || Internal::putOptionalText(it, v.domain, 2) != 0)
        return -1;
    return it.putObj(v.realm, 3);
}

int QXLAuthNameReader::operator()(const QXLMessageIterator& it, QXLAuthName& v) const
{
    QXLAuthName read;
    if (Internal::getOptionalText(it, read.name, 1) != 0 || Internal::getOptionalText(it, read.domain, 2) != 0 ||
        it.getObj(read.realm, 3) != 0)
        return -1;
    v = read;
    return 0;
}

int QXLConnectivityInfo::Writer::operator()(QXLMessageIterator& it, const QXLConnectivityInfo& v) const
{
    // | binds tighter than ?:, so all three fields are written and any failure gives -1.
    return it.putValue(v.name, 1) | it.putValue(v.address, 2) | it.putValue(v.port, 3) ? -1 : 0;
}

int QXLConnectivityInfo::Reader::operator()(const QXLMessageIterator& it, QXLConnectivityInfo& v) const
{
    // Read into locals so that v keeps its old fields when any read fails.
    std::string name, address;
    int port = 0;
    if (it.getValue(name, 1) != 0 || it.getValue(address, 2) != 0 || it.getValue(port, 3) != 0)
        return -1;
    v.name = name;
    v.address = address;
    v.port = port;
    return 0;
}

int QXLConnectionInfo::Writer::operator()(QXLMessageIterator& it, const QXLConnectionInfo& v) const
{
    // Uses ids 1 to 3 for the connectivity fields through QXLConnectivityInfo's own writer, then
    // adds credentials at 4 and the base64 password at 5. The reader follows the same order.
    if (QXLConnectivityInfo::Writer()(it, v) != 0 || it.putObj(v.credentials, 4) != 0)
        return -1;
    return putSecret(it, v.password, 5);
}

int QXLConnectionInfo::Reader::operator()(const QXLMessageIterator& it, QXLConnectionInfo& v) const
{
    QXLConnectionInfo read;
    if (QXLConnectivityInfo::Reader()(it, read) != 0 || it.getObj(read.credentials, 4) != 0 ||
        getSecret(it, read.password, 5) != 0)
        return -1;
    v = read;
    return 0;
}

bool operator==(const QXLDSLocation& a, const QXLDSLocation& b)
{
    // Credentials are compared field by field: name, domain and realm.
    return a.type == b.type && a.path == b.path && a.credentials.name == b.credentials.name &&
           a.credentials.domain == b.credentials.domain && a.credentials.realm == b.credentials.realm &&
           a.password == b.password;
}

int QXLDSLocation::Writer::operator()(QXLMessageIterator& it, const QXLDSLocation& v) const
{
    // The parentheses make the OR of the type and path results the value compared with 0.
    if ((it.putValue(v.type, 1) | it.putValue(v.path, 2)) != 0 || it.putObj(v.credentials, 3) != 0)
        return -1;
    return putSecret(it, v.password, 4);
}

int QXLDSLocation::Reader::operator()(const QXLMessageIterator& it, QXLDSLocation& v) const
{
    QXLDSLocation read;
    if (it.getValue(read.type, 1) != 0 || it.getValue(read.path, 2) != 0 || it.getObj(read.credentials, 3) != 0 ||
        getSecret(it, read.password, 4) != 0)
        return -1;
    v = read;
    return 0;
}

int QXLExcludeList::Writer::operator()(QXLMessageIterator& it, const QXLExcludeList& v) const
{
    if (Internal::putItems(it, v.items, 1) != 0)
        return -1;
    // The items list goes at id 1 and the two flags at ids 2 and 3; any failure of the flags gives
    // -1.
    return it.putValue(v.flag1, 2) | it.putValue(v.flag2, 3) ? -1 : 0;
}

int QXLExcludeList::Reader::operator()(const QXLMessageIterator& it, QXLExcludeList& v) const
{
    QXLExcludeList read;
    if (Internal::getItems(it, read.items, 1) != 0 || it.getValue(read.flag1, 2) != 0 ||
        it.getValue(read.flag2, 3) != 0)
        return -1;
    v = read;
    return 0;
}

int QXLBackupOperationStuff::Writer::operator()(QXLMessageIterator& it, const QXLBackupOperationStuff& v) const
{
    // Each optional field is written even after an earlier one fails, and the ORed result gives -1
    // on any failure.
    int result = Internal::putOptional(it, v.connection, 1);
    result |= Internal::putOptional(it, v.maxChainLength, 2);
    result |= Internal::putOptional(it, v.maxChainAge, 3);
    result |= Internal::putOptional(it, v.keepCount, 4);
    result |= Internal::putOptional(it, v.reserved, 5);
    result |= Internal::putOptional(it, v.backupType, 6);
    return result == 0 ? 0 : -1;
}

int QXLBackupOperationStuff::Reader::operator()(const QXLMessageIterator& it, QXLBackupOperationStuff& v) const
{
    QXLBackupOperationStuff read;
    if (Internal::getOptional(it, read.connection, 1) != 0 || Internal::getOptional(it, read.maxChainLength, 2) != 0 ||
        Internal::getOptional(it, read.maxChainAge, 3) != 0 || Internal::getOptional(it, read.keepCount, 4) != 0 ||
        Internal::getOptional(it, read.reserved, 5) != 0 || Internal::getOptional(it, read.backupType, 6) != 0)
        return -1;
    v = read;
    return 0;
}

int QXLBackupOptions::Writer::operator()(QXLMessageIterator& it, const QXLBackupOptions& v) const
{
    // Plain fields, the text list, the exclude list, the optional custom storage and the operation
    // settings are all written before the combined result is checked.
    int result = it.putValue(v.number, 1) | it.putValue(v.replace, 2) | it.putValue(v.renewId, 3) |
                 it.putValue(v.description, 4);
    result |= Internal::putItems(it, v.texts, 5);
    result |= it.putObj(v.excludeList, 6);
    result |= Internal::putOptional(it, v.customStorage, 7);
    result |= it.putObj(v.operation, 8);
    return result == 0 ? 0 : -1;
}

int QXLBackupOptions::Reader::operator()(const QXLMessageIterator& it, QXLBackupOptions& v) const
{
    // Every field goes into a local first; v is assigned field by field only after all eight reads
    // succeed.
    int32_t number = 0;
    bool replace = false;
    std::string renewId, description;
    std::vector<std::string> texts;
    QXLExcludeList excludeList;
    QXLOptionalProperty<QXLDSLocation> customStorage;
    QXLBackupOperationStuff operation;
    if (it.getValue(number, 1) != 0 || it.getValue(replace, 2) != 0 || it.getValue(renewId, 3) != 0 ||
        it.getValue(description, 4) != 0 || Internal::getItems(it, texts, 5) != 0 ||
        it.getObj(excludeList, 6) != 0 || Internal::getOptional(it, customStorage, 7) != 0 ||
        it.getObj(operation, 8) != 0)
        return -1;
    v.number = number;
    v.replace = replace;
    v.renewId = renewId;
    v.description = description;
    v.texts = texts;
    v.excludeList = excludeList;
    v.customStorage = customStorage;
    v.operation = operation;
    return 0;
}

int QXLBackup::Writer::operator()(QXLMessageIterator& it, const QXLBackup& v) const
{
    // time and size go on the wire as long long; the reader narrows time back to long.
    int result = it.putValue(static_cast<long long>(v.time), 1) | it.putValue(static_cast<long long>(v.size), 2) |
                 it.putValue(v.type, 3) | it.putValue(v.name, 4);
    result |= it.putObj(v.storageId, 5);
    result |= Internal::putInfo(it, v.parameters, 6);
    result |= it.putObj(v.vmId, 7);
    result |= it.putValue(v.description, 8) | it.putValue(v.number1, 9) | it.putValue(v.number2, 10) |
              it.putValue(v.number3, 11);
    // storageType and storageTitle are written only when non-empty, and the reader reads ids 12
    // and 13 only when present, so a message without them reads as empty strings.
    if (!v.storageType.empty())
        result |= it.putValue(v.storageType, 12);
    if (!v.storageTitle.empty())
        result |= it.putValue(v.storageTitle, 13);
    return result == 0 ? 0 : -1;
}

int QXLBackup::Reader::operator()(const QXLMessageIterator& it, QXLBackup& v) const
{
    QXLBackup read;
    long long time = 0, size = 0;
    if (it.getValue(time, 1) != 0 || it.getValue(size, 2) != 0 || it.getValue(read.type, 3) != 0 ||
        it.getValue(read.name, 4) != 0 || it.getObj(read.storageId, 5) != 0 ||
        Internal::getInfo(it, read.parameters, 6) != 0 || it.getObj(read.vmId, 7) != 0 ||
        it.getValue(read.description, 8) != 0 || it.getValue(read.number1, 9) != 0 ||
        it.getValue(read.number2, 10) != 0 || it.getValue(read.number3, 11) != 0)
        return -1;
    // A present but unreadable 12 or 13 is still an error.
    if ((it.checkChild(12) == 0 && it.getValue(read.storageType, 12) != 0) ||
        (it.checkChild(13) == 0 && it.getValue(read.storageTitle, 13) != 0))
        return -1;
    read.time = static_cast<long>(time);
    read.size = size;
    v = read;
    return 0;
}

int QXLBackupSerializerParams::Writer::operator()(QXLMessageIterator& it, const QXLBackupSerializerParams& v) const
{
    // || stops at the first failure; a null options pointer is written as an absent child.
    return it.putObj(v.vmId, 1) != 0 || putShared(it, v.options, 2) != 0 ? -1 : 0;
}

int QXLBackupSerializerParams::Reader::operator()(const QXLMessageIterator& it, QXLBackupSerializerParams& v) const
{
    QXLEID vmId;
    boost::shared_ptr<QXLBackupOptions> options;
    if (it.getObj(vmId, 1) != 0 || getShared(it, options, 2) != 0)
        return -1;
    v.vmId = vmId;
    v.options = options;
    return 0;
}

int QXLBackupDeserializerParams::Writer::operator()(QXLMessageIterator& it,
                                                    const QXLBackupDeserializerParams& v) const
{
    // Writes vmId, options, config and backup at ids 1 to 4 and stops at the first failure.
    return it.putObj(v.vmId, 1) != 0 || putShared(it, v.options, 2) != 0 || it.putObj(v.config, 3) != 0 ||
                   it.putObj(v.backup, 4) != 0
               ? -1
               : 0;
}

int QXLBackupDeserializerParams::Reader::operator()(const QXLMessageIterator& it,
                                                    QXLBackupDeserializerParams& v) const
{
    QXLEID vmId;
    boost::shared_ptr<QXLBackupOptions> options;
    QXLBackupMConfig config;
    QXLBackup backup;
    if (it.getObj(vmId, 1) != 0 || getShared(it, options, 2) != 0 || it.getObj(config, 3) != 0 ||
        it.getObj(backup, 4) != 0)
        return -1;
    v.vmId = vmId;
    v.options = options;
    v.config = config;
    v.backup = backup;
    return 0;
}

int QXLRestoreSerializerParams::Writer::operator()(QXLMessageIterator& it, const QXLRestoreSerializerParams& v) const
{
    // The optional location goes at id 1 and the backup id at id 2.
    return Internal::putOptional(it, v.location, 1) != 0 || it.putValue(v.backupId, 2) != 0 ? -1 : 0;
}

int QXLRestoreSerializerParams::Reader::operator()(const QXLMessageIterator& it, QXLRestoreSerializerParams& v) const
{
    QXLOptionalProperty<QXLDSLocation> location;
    std::string backupId;
    if (Internal::getOptional(it, location, 1) != 0 || it.getValue(backupId, 2) != 0)
        return -1;
    v.location = location;
    v.backupId = backupId;
    return 0;
}

// When backupId has an '@' and the text before the first '@' parses as a QXLEID, that id is
// returned. With no '@', or when that text does not parse, envId is returned.
QXLEID QXLRestoreDeserializerParams::namedVm() const
{
    const size_t at = backupId.find('@');
    QXLEID vm;
    if (at != std::string::npos && vm.fromString(backupId.substr(0, at)) == 0)
        return vm;
    return envId;
}

int QXLRestoreDeserializerParams::Writer::operator()(QXLMessageIterator& it,
                                                     const QXLRestoreDeserializerParams& v) const
{
    // Writes the backup id, the environment id and the shared options at ids 1 to 3, stopping at
    // the first failure.
    return it.putValue(v.backupId, 1) != 0 || it.putObj(v.envId, 2) != 0 || putShared(it, v.options, 3) != 0 ? -1
                                                                                                            : 0;
}

int QXLRestoreDeserializerParams::Reader::operator()(const QXLMessageIterator& it,
                                                     QXLRestoreDeserializerParams& v) const
{
    std::string backupId;
    QXLEID envId;
    boost::shared_ptr<QXLRestoreOptions> options;
    // options comes back null when child 3 is absent.
    if (it.getValue(backupId, 1) != 0 || it.getObj(envId, 2) != 0 || getShared(it, options, 3) != 0)
        return -1;
    v.backupId = backupId;
    v.envId = envId;
    v.options = options;
    return 0;
}

}  // namespace QXL
