// What the two-agent backup tests and benchmark share: the "qxlbackupctl"
// requests, the backup list of a node, and the plug-ins every agent loads.
#pragma once

#include "../migctl/migctl_pair_support.h"

#include <QXL/QXLTransferTypes.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace backupctltest {

using agenttest::AgentPair;
using migctltest::newMessage;

// A connection information as the request carries it (empty address: none).
struct Connection {
    std::string address, user, password;
};

// Settings of a backup's options (-1: not given).
struct BackupSettings {
    int type = -1;
    int maxChainLength = -1;
    int keepCount = -1;
};

// Options a backup gives less often (empty: not given).
struct BackupExtras {
    std::string renewId;      // the backup to renew
    std::string customStore;  // a custom storage location's path
};

inline bool putConnection(QXL::QXLMessageIterator& it, const Connection& c, int id)
{
    if (c.address.empty() && c.user.empty())
        return true;
    QXL::QXLConnectionInfo connection;
    connection.address = c.address;
    if (!c.user.empty())
        connection.credentials.name.set(c.user);
    connection.password = c.password;
    return it.putObj(connection, id) == 0;
}

// "qxlbackupctl" "backup" of vm from source to destination, at most timeout
// seconds for the run.
inline std::shared_ptr<QXL::QXLMessage> backupRequest(const std::string& vm, const Connection& source,
                                                       const Connection& destination, const BackupSettings& s,
                                                       int timeout = 120, const BackupExtras& extras = BackupExtras())
{
    std::shared_ptr<QXL::QXLMessage> message = newMessage();
    message->setHeader("target", "qxlbackupctl");
    message->setHeader("command", "backup");
    message->setHeader("timeout", std::to_string(timeout));
    QXL::QXLMessageIterator it(message.get());
    QXL::QXLEID eid;
    if (eid.fromString(vm) != 0 || it.putObj(eid, 1866) != 0 || !putConnection(it, source, 1649) ||
        !putConnection(it, destination, 1652))
        return nullptr;
    QXL::QXLBackupOptions options;
    if (s.type >= 0)
        options.operation.backupType = s.type;
    if (s.maxChainLength >= 0)
        options.operation.maxChainLength = s.maxChainLength;
    if (s.keepCount >= 0)
        options.operation.keepCount = s.keepCount;
    options.renewId = extras.renewId;
    if (!extras.customStore.empty()) {
        QXL::QXLDSLocation location;
        location.path = extras.customStore;
        options.customStorage = location;
    }
    return it.putObj(options, 1260) == 0 ? message : nullptr;
}

// "qxlbackupctl" "restore" of backupId from source to destination; vm, when
// given, is sent as the request's VM id (1866).
inline std::shared_ptr<QXL::QXLMessage> restoreRequest(const std::string& backupId, const Connection& source,
                                                        const Connection& destination, int timeout = 120,
                                                        const std::string& vm = std::string())
{
    std::shared_ptr<QXL::QXLMessage> message = newMessage();
    message->setHeader("target", "qxlbackupctl");
    message->setHeader("command", "restore");
    message->setHeader("timeout", std::to_string(timeout));
    QXL::QXLMessageIterator it(message.get());
    if (it.putValue(backupId, 1979) != 0 || !putConnection(it, source, 1649) || !putConnection(it, destination, 1652))
        return nullptr;
    QXL::QXLEID eid;
    if (!vm.empty() && (eid.fromString(vm) != 0 || it.putObj(eid, 1866) != 0))
        return nullptr;
    return message;
}

// The backup records in a "qxpbackupm" "list" answer as qxlctl printed it
// (progress lines, then the answer's text form).
inline std::vector<QXL::QXLBackup> backupRecords(const std::string& printed)
{
    std::vector<QXL::QXLBackup> records;
    const size_t start = printed.find("<?xml");
    std::shared_ptr<QXL::QXLMessage> answer = newMessage();
    if (start == std::string::npos || answer->load(printed.substr(start), 0) != 0)
        return records;
    QXL::QXLMessageIterator it(answer.get());
    for (int found = it.enterChild(1006); found == 0; found = it.enterNextSibling(1006)) {
        QXL::QXLBackup record;
        if (QXL::QXLBackup::Reader()(it, record) == 0)
            records.push_back(record);
    }
    return records;
}

// Every file below dir with its bytes, by path within dir.
inline std::map<std::string, std::string> filesBelow(const std::string& dir)
{
    std::map<std::string, std::string> found;
    boost::system::error_code ec;
    for (boost::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (boost::filesystem::is_regular_file(it->path()))
            found[it->path().string().substr(dir.size())] = migctltest::readFile(it->path().string());
    return found;
}

// Fills a VM bundle's disk image with mebibytes of new random bytes.
inline bool writeRandomDisk(const std::string& bundle, unsigned mebibytes)
{
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::string bytes(size_t(mebibytes) << 20, '\0');
    // Eight bytes a draw: a draw per byte costs seconds under the sanitizers.
    for (size_t at = 0; at < bytes.size(); at += sizeof(uint64_t)) {
        const uint64_t word = random();
        std::memcpy(&bytes[at], &word, std::min(sizeof word, bytes.size() - at));
    }
    return QXL::str2file(bundle + "/harddisk.hdd", bytes) == 0;
}

// The VM's configuration and state as node n's agent reads them back
// ("qxpenvm" "get_info": its element 1624; empty when it can't be read).
inline std::string vmConfiguration(AgentPair& pair, const AgentPair::Node& n, const std::string& id)
{
    std::string out;
    if (pair.ctl(n, {"qxpenvm", "get_info", "1866=" + id}, &out) != 0)
        return std::string();
    const size_t at = out.find("<e id=\"1624\"");
    return at == std::string::npos ? std::string() : out.substr(at);
}

// The VM id as backup names carry it (lower case, no braces).
inline std::string plainId(const std::string& id)
{
    QXL::QXLEID eid;
    eid.fromString(id);
    return eid.toString();
}

// The backups node n lists of the VM id (empty also when it can't list).
inline std::vector<QXL::QXLBackup> listedBackups(AgentPair& pair, const AgentPair::Node& n, const std::string& id)
{
    std::string out;
    std::vector<QXL::QXLBackup> of;
    if (pair.ctl(n, {"qxpbackupm", "list"}, &out) != 0)
        return of;
    for (const QXL::QXLBackup& record : backupRecords(out))
        if (record.name.find(plainId(id) + "@") == 0)
            of.push_back(record);
    return of;
}

}  // namespace backupctltest
