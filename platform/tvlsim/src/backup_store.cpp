/*
 * Keeps backups that peers push over the command port on disk, and serves them back. An upload
 * runs begin, then receiveTree into the staging data directory, then commit, which writes
 * backup.info and renames the staging directory into the VM's tree; abandon discards it instead.
 * find, remove and treeXml read that tree back through readInfo, which rejects short, non-numeric
 * or badly identified records. begin, commit, find, remove and treeXml hold mutex_ around their
 * disk work, and lastPartial_ reserves partial numbers so stagings of one full backup that overlap
 * get different numbers.
 */
#include "backup_store.h"

#include "transfer.h"
#include "host.h"
#include "state_file.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tvlsim {

namespace {

// The one-line record in every backup directory; readInfo treats a directory without a readable
// one as holding no backup.
const char kInfoFile[] = "backup.info";

// Accepts ASCII hex digits of either case; isBracedUuid uses it for every position that is not a
// brace or dash.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Local time in the display form kept in BackupInfo::dateTime; localtime_r fills a caller-owned tm
// instead of shared static storage.
std::string nowText() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // 32 bytes hold the 19 characters of the format plus the terminator.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Wall-clock nanoseconds since the epoch, stored as BackupInfo::created; fullBackups and
// partialsOf sort by it, so their order follows the system clock.
uint64_t nowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void writeInfo(const std::string& dir, const BackupInfo& b) {
  std::ostringstream out;
  // Eight tab-separated fields in the order readInfo expects them back; only the four free texts
  // go through escape.
  out << escape(b.id) << '\t' << escape(b.vmUuid) << '\t' << escape(b.vmName) << '\t' << escape(b.description) << '\t'
      << b.type << '\t' << b.dateTime << '\t' << b.size << '\t' << b.created << '\n';
  writeAtomically(dir + "/" + kInfoFile, out.str());
}

// Fills *b from the first line of dir/backup.info. Returns false for a missing or empty file,
// fewer than eight fields, a non-numeric size or created, or an id isValidBackupId rejects; *b may
// be partly filled when it does.
bool readInfo(const std::string& dir, BackupInfo* b) {
  std::ifstream in(dir + "/" + kInfoFile);
  std::string line;
  if (!std::getline(in, line))
    return false;
  const std::vector<std::string> f = splitTabs(line);
  if (f.size() < 8)
    return false;
  b->id = f[0];
  b->vmUuid = f[1];
  b->vmName = f[2];
  b->description = f[3];
  b->type = f[4];
  b->dateTime = f[5];
  // stoull throws on non-numeric text or on a value past 64 bits; either makes the record
  // unreadable instead of ending the caller.
  try {
    b->size = std::stoull(f[6]);
    b->created = std::stoull(f[7]);
  } catch (...) {
    return false;
  }
  // Callers compare this id with a directory name or a requested id, so only well-formed ids reach
  // that comparison.
  return isValidBackupId(b->id);
}

// Writes the five elements treeXml shows for one backup; id and description are XML-escaped, size,
// type and dateTime are written as stored, and vmUuid, vmName and created are left out.
void itemXml(std::ostringstream& out, const BackupInfo& b, const char* indent) {
  out << indent << "<Id>" << xmlEscape(b.id) << "</Id>\n"
      << indent << "<Size>" << b.size << "</Size>\n"
      << indent << "<Description>" << xmlEscape(b.description) << "</Description>\n"
      << indent << "<Type>" << b.type << "</Type>\n"
      << indent << "<DateTime>" << b.dateTime << "</DateTime>\n";
}

// The partial backups of a full one, oldest first.
std::vector<BackupInfo> partialsOf(const std::string& fullDir) {
  std::vector<BackupInfo> partials;
  std::error_code ec;
  // A missing partials directory sets ec and yields no entries, so a full backup without partials
  // gives an empty list; entries whose info does not read are skipped.
  for (const auto& entry : fs::directory_iterator(fullDir + "/partials", ec)) {
    BackupInfo b;
    if (readInfo(entry.path().string(), &b))
      partials.push_back(b);
  }
  // Order is by created time, not by the number after the dot in the id.
  std::sort(partials.begin(), partials.end(), [](const BackupInfo& a, const BackupInfo& b) { return a.created < b.created; });
  return partials;
}

}  // namespace

// Exactly 38 characters: braces at 0 and 37, dashes at 9, 14, 19 and 24, hex digits at the other
// 32 positions.
bool isBracedUuid(const std::string& t) {
  if (t.size() != 38 || t.front() != '{' || t.back() != '}')
    return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? t[i] != '-' : !isHex(t[i]))
      return false;
  }
  return true;
}

// A full id is a braced uuid; a partial id adds a dot and 1 to 9 digits without a leading zero, so
// 40 to 47 characters. For example "{uuid}.12" (41 characters) passes, while "{uuid}.0" and
// "{uuid}.012" fail at id[39]. Since ids become directory names, no separator or ".." can pass.
bool isValidBackupId(const std::string& id) {
  if (isBracedUuid(id))
    return true;
  if (id.size() < 40 || id.size() > 47 || !isBracedUuid(id.substr(0, 38)) || id[38] != '.')
    return false;
  for (size_t i = 39; i < id.size(); ++i)
    if (id[i] < '0' || id[i] > '9')
      return false;
  return id[39] != '0';
}

BackupStore::BackupStore(const std::string& stateDir) : root_(stateDir + "/backups") {
  std::error_code ec;
  // Staging objects live only in memory, so a staging directory left from an earlier run can never
  // be committed; errors here are ignored through ec.
  fs::remove_all(root_ + "/.staging", ec);  // uploads a crash interrupted
}

// Oldest first. A directory counts only when its info reads, has type "f" and its id equals the
// directory's own name; a missing VM directory gives an empty list. Callers hold mutex_.
std::vector<BackupInfo> BackupStore::fullBackups(const std::string& vmUuid) const {
  std::vector<BackupInfo> fulls;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_ + "/" + vmUuid, ec)) {
    BackupInfo b;
    if (readInfo(entry.path().string(), &b) && b.type == "f" && entry.path().filename() == b.id)
      fulls.push_back(b);
  }
  std::sort(fulls.begin(), fulls.end(), [](const BackupInfo& a, const BackupInfo& b) { return a.created < b.created; });
  return fulls;
}

// Validates the request and reserves an id and a staging directory for it; the lock is released on
// return, so the upload itself runs unlocked between begin and commit.
TVL_RESULT BackupStore::begin(const std::string& vmUuid, uint32_t flags, const std::string& vmName,
                              const std::string& description, Staging* out) {
  if (!isBracedUuid(vmUuid))
    return TVL_ERR_INVALID_ARG;
  // kinds & (kinds - 1) clears the lowest set bit, so it is non-zero only when two or more kind
  // bits are set (bits 0b110 give 0b110 & 0b101 = 0b100). No kind bit at all gives kinds 0 and a
  // full backup.
  const uint32_t kinds = flags & (TBF_FULL | TBF_INCREMENTAL | TBF_DIFFERENTIAL);
  if (kinds & (kinds - 1))
    return TVL_ERR_INVALID_ARG;  // more than one kind
  std::lock_guard<std::mutex> lock(mutex_);
  Staging s;
  s.info.vmUuid = vmUuid;
  s.info.vmName = vmName;
  s.info.description = description;
  s.info.dateTime = nowText();
  s.info.created = nowNs();
  if (kinds == TBF_INCREMENTAL || kinds == TBF_DIFFERENTIAL) {
    // A partial always hangs under the newest full backup, the last one in created order.
    const std::vector<BackupInfo> fulls = fullBackups(vmUuid);
    if (fulls.empty())
      return TVL_ERR_BACKUP_NO_FULL_BACKUP;
    s.fullId = fulls.back().id;
    // A first use adds a 0 entry; the max with 1 then gives 1, so with no partials on disk the
    // first number handed out is 2.
    uint32_t& last = lastPartial_[s.fullId];
    last = std::max<uint32_t>(last, 1);
    // Raising last to the numbers already on disk keeps numbers growing after a restart has
    // emptied lastPartial_; the digits start at index 39, after the dot.
    for (const BackupInfo& p : partialsOf(root_ + "/" + vmUuid + "/" + s.fullId))
      last = std::max(last, static_cast<uint32_t>(std::stoul(p.id.substr(39))));
    // Incrementing under mutex_ reserves the number at begin, so two uploads staged at once on one
    // full backup get different numbers before either commits.
    s.partial = ++last;
    s.info.id = s.fullId + "." + std::to_string(s.partial);
    s.info.type = kinds == TBF_INCREMENTAL ? "i" : "d";
  } else {
    // partial stays 0, which commit uses to tell a full backup from a partial one.
    s.info.id = newUuid();
    s.fullId = s.info.id;
    s.info.type = "f";
  }
  // A random name keeps concurrent uploads apart; data/ is created here because receiveTree writes
  // into an existing directory.
  s.dir = root_ + "/.staging/" + newUuid();
  std::error_code ec;
  fs::create_directories(s.dir + "/data", ec);
  if (ec)
    return TVL_ERR_FAILURE;
  *out = s;
  return TVL_ERR_SUCCESS;
}

// Writes backup.info into the staging directory first, so the single rename moves a complete
// backup into place: <vm>/<fullId> for a full one, <vm>/<fullId>/partials/<n> for a partial one.
// Every failure removes the staging directory.
TVL_RESULT BackupStore::commit(Staging& s, uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  s.info.size = size;
  writeInfo(s.dir, s.info);
  const std::string fullDir = root_ + "/" + s.info.vmUuid + "/" + s.fullId;
  std::error_code ec;
  std::string target = fullDir;
  if (s.partial) {
    // begin released the lock before the upload, so remove may have deleted the full backup since
    // then.
    if (!fs::exists(fullDir + "/" + kInfoFile, ec)) {
      fs::remove_all(s.dir, ec);
      return TVL_ERR_BACKUP_NOT_FOUND;  // its full backup was removed meanwhile
    }
    target = fullDir + "/partials/" + std::to_string(s.partial);
  }
  // Creates <vm> for a first full backup, or partials/ for a first partial one.
  fs::create_directories(fs::path(target).parent_path(), ec);
  fs::rename(s.dir, target, ec);
  if (ec) {
    fs::remove_all(s.dir, ec);
    return TVL_ERR_FAILURE;
  }
  return TVL_ERR_SUCCESS;
}

// Touches only this upload's staging directory, so it runs without mutex_.
void BackupStore::abandon(const Staging& s) {
  std::error_code ec;
  fs::remove_all(s.dir, ec);
}

// Builds the path from the validated ids alone: "{U}" maps to <root>/<vm>/{U} and "{U}.3" to
// <root>/<vm>/{U}/partials/3. The stored id and vmUuid must then match the request, otherwise the
// backup counts as not found.
TVL_RESULT BackupStore::find(const std::string& vmUuid, const std::string& backupId, BackupInfo* info,
                             std::string* dataDir) const {
  if (!isBracedUuid(vmUuid) || !isValidBackupId(backupId))
    return TVL_ERR_INVALID_ARG;
  std::string dir = root_ + "/" + vmUuid + "/" + backupId.substr(0, 38);
  if (backupId.size() > 38)
    dir += "/partials/" + backupId.substr(39);
  std::lock_guard<std::mutex> lock(mutex_);
  BackupInfo b;
  if (!readInfo(dir, &b) || b.id != backupId || b.vmUuid != vmUuid)
    return TVL_ERR_BACKUP_NOT_FOUND;
  *info = b;
  *dataDir = dir + "/data";
  return TVL_ERR_SUCCESS;
}

// find takes and releases the lock itself, and remove takes it again for the deletion.
TVL_RESULT BackupStore::remove(const std::string& vmUuid, const std::string& backupId) {
  BackupInfo info;
  std::string data;
  if (TVL_RESULT r = find(vmUuid, backupId, &info, &data))
    return r;
  std::lock_guard<std::mutex> lock(mutex_);
  std::error_code ec;
  // The parent of the data directory is the backup's own directory; for a full backup it holds
  // partials/, so they go with it.
  fs::remove_all(fs::path(data).parent_path(), ec);
  return ec ? TVL_ERR_FAILURE : TVL_ERR_SUCCESS;
}

// A non-empty uuid that is not braced gives an empty tree instead of an error; with an empty uuid,
// every braced-uuid directory under root_ is listed in sorted order.
std::string BackupStore::treeXml(const std::string& vmUuid) const {
  std::vector<std::string> vms;
  std::error_code ec;
  if (!vmUuid.empty()) {
    if (isBracedUuid(vmUuid))
      vms.push_back(vmUuid);
  } else {
    for (const auto& entry : fs::directory_iterator(root_, ec))
      if (isBracedUuid(entry.path().filename().string()))
        vms.push_back(entry.path().filename().string());
    std::sort(vms.begin(), vms.end());
  }
  // The directory listing above runs before the lock; fullBackups and partialsOf below run under
  // it.
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BackupTree>\n";
  for (const std::string& vm : vms) {
    const std::vector<BackupInfo> fulls = fullBackups(vm);
    if (fulls.empty())
      continue;
    // The VM's name is taken from its newest full backup; VMs without a full backup were skipped
    // above.
    out << " <VmItem>\n  <Uuid>" << vm << "</Uuid>\n  <Name>" << xmlEscape(fulls.back().vmName) << "</Name>\n";
    for (const BackupInfo& full : fulls) {
      out << "  <BackupItem>\n";
      itemXml(out, full, "   ");
      for (const BackupInfo& p : partialsOf(root_ + "/" + vm + "/" + full.id)) {
        out << "   <PartialBackupItem>\n";
        itemXml(out, p, "    ");
        out << "   </PartialBackupItem>\n";
      }
      out << "  </BackupItem>\n";
    }
    out << " </VmItem>\n";
  }
  out << "</BackupTree>\n";
  return out.str();
}

// ------------------------------------------------------------ command-port side

void addBackupCommands(Host& host) {
  // Each handler keeps this pointer, so the store must outlive the command port's use of these
  // handlers.
  BackupStore* store = &host.backups();
  CommandPort& port = host.commands();
  // BACKUP_PUT <vm uuid> <flags> <name> <description> (texts as wire text):
  // "OK <id>", then the bundle's entries, then "DONE <size>" or "ERROR <code>".
  port.addStreamCommand("BACKUP_PUT", [store](const std::string& args, Connection& peer) {
    const std::vector<std::string> a = splitWords(args);
    uint32_t flags = 0;
    std::string name, description;
    BackupStore::Staging staging;
    TVL_RESULT r = TVL_ERR_INVALID_ARG;
    // Any malformed argument leaves r at TVL_ERR_INVALID_ARG, which is answered with an ERROR line
    // before anything is staged.
    if (a.size() == 4 && parseU32(a[1], &flags) && fromWire(a[2], &name) && fromWire(a[3], &description))
      r = store->begin(a[0], flags, name, description, &staging);
    if (r)
      return peer.writeLine(errorLine(r));
    uint64_t size = 0;
    // A failed write or a broken stream drops the staging directory and returns false with no
    // ERROR line, since the connection can no longer carry one.
    if (!peer.writeLine("OK " + staging.info.id) || !receiveTree(peer, staging.dir + "/data", &size)) {
      store->abandon(staging);
      return false;
    }
    // A commit failure arrives after the whole tree and is reported as an ERROR line instead of
    // DONE.
    r = store->commit(staging, size);
    return peer.writeLine(r ? errorLine(r) : "DONE " + std::to_string(size));
  });
  // BACKUP_GET <vm uuid> <backup id>: "OK <name> <size>" and the entries, or "ERROR <code>".
  port.addStreamCommand("BACKUP_GET", [store](const std::string& args, Connection& peer) {
    const std::vector<std::string> a = splitWords(args);
    BackupInfo info;
    std::string data;
    const TVL_RESULT r = a.size() == 2 ? store->find(a[0], a[1], &info, &data) : TVL_ERR_INVALID_ARG;
    if (r)
      return peer.writeLine(errorLine(r));
    // The stored size goes to sendTree as the total for progress; vmName travels as wire text so
    // spaces fit in one word.
    return peer.writeLine("OK " + toWire(info.vmName) + " " + std::to_string(info.size)) &&
           sendTree(peer, data, info.size);
  });
  // BACKUP_TREE [<vm uuid>]: "OK <length>" and the XML.
  port.addStreamCommand("BACKUP_TREE", [store](const std::string& args, Connection& peer) {
    const std::string xml = store->treeXml(args);
    // The length lets the client read exactly the multi-line XML that follows.
    return peer.writeLine("OK " + std::to_string(xml.size())) && peer.write(xml.data(), xml.size());
  });
  // BACKUP_REMOVE <vm uuid> <backup id>: "OK" or "ERROR <code>".
  port.addCommand("BACKUP_REMOVE", [store](const std::string& args) {
    const std::vector<std::string> a = splitWords(args);
    const TVL_RESULT r = a.size() == 2 ? store->remove(a[0], a[1]) : TVL_ERR_INVALID_ARG;
    return r ? errorLine(r) : std::string("OK");
  });
}

}  // namespace tvlsim
