// Backups kept by a simulated server for other servers (or itself), and the
// command-port commands through which peers push, pull, list and remove them.
//
// Layout under <state dir>/backups: <vm uuid>/<full id>/ holds "backup.info"
// and the bundle copy in "data/"; a partial (incremental or differential)
// backup lies under the full one it depends on, in partials/<n>/, and its id
// is "<full id>.<n>". Staged uploads live in .staging/ until committed.
#pragma once

#include "tvl_sdk.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tvlsim {

class Host;

struct BackupInfo {
  std::string id, vmUuid, vmName, description;
  std::string type;      // "f" full, "i" incremental, "d" differential
  std::string dateTime;  // "Y-M-D h:m:s", local time
  uint64_t size = 0;     // bytes of the bundle copy
  uint64_t created = 0;  // ordering: newest full is the greatest
};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in hexadecimal digits.
bool isBracedUuid(const std::string& text);
// A full backup id or "<full id>.<n>"; nothing else may name a directory.
bool isValidBackupId(const std::string& id);

class BackupStore {
 public:
  explicit BackupStore(const std::string& stateDir);

  // An upload in progress: where its files go and what it will become.
  struct Staging {
    BackupInfo info;
    std::string dir;  // data goes under dir + "/data"
    std::string fullId;
    uint32_t partial = 0;  // 0 for a full backup
  };
  // Starts receiving a backup of the kind the flags name (full when none).
  TVL_RESULT begin(const std::string& vmUuid, uint32_t flags, const std::string& vmName,
                   const std::string& description, Staging* out);
  // Moves a finished upload into place; fails when its full backup went away.
  TVL_RESULT commit(Staging& staging, uint64_t size);
  void abandon(const Staging& staging);

  // The data directory of a backup.
  TVL_RESULT find(const std::string& vmUuid, const std::string& backupId, BackupInfo* info,
                  std::string* dataDir) const;
  // Removing a full backup removes its partials.
  TVL_RESULT remove(const std::string& vmUuid, const std::string& backupId);
  // The backup tree of one VM, or of all VMs for an empty uuid.
  std::string treeXml(const std::string& vmUuid) const;

 private:
  std::vector<BackupInfo> fullBackups(const std::string& vmUuid) const;  // under mutex_

  const std::string root_;
  mutable std::mutex mutex_;
  // The greatest partial number handed out per full backup, so two uploads
  // staged at once never share one.
  std::map<std::string, uint32_t> lastPartial_;
};

// Adds the backup commands to the host's command port.
void addBackupCommands(Host& host);

}  // namespace tvlsim
