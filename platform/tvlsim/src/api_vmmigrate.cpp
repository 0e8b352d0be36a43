// VM migration between simulated servers: the source sends the VM's bundle to
// the target server's command port over loopback TCP, logged in there with a
// session id of the target; the target registers what it received.
//
// Conversation after "HELLO <session id>" / "OK" (fields escaped, split by tabs):
//   VM_BEGIN <uuid> <name> <parent dir, empty: the server's VM directory>
//                                   -> OK <token>      (the VM's new bundle is reserved)
//   FILE <token> <relative path>    -> OK              (an empty file, directories made)
//   DATA <token> <hex bytes>        -> OK              (appended to the last FILE)
//   VM_END <token>                  -> OK <home path>  (registered on the target)
//   VM_ABORT <token>                -> OK              (the reserved bundle goes)
// Any refusal is "ERROR <text>".
#include "state_file.h"
#include "vm_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace tvlsim;
namespace fs = std::filesystem;

namespace {

Simulator& sim() { return Simulator::get(); }

std::string str(TVL_CONST_STR s) { return s ? s : ""; }

constexpr size_t kChunk = 1500;  // bytes per DATA line (hex doubles it; lines stay under 4096)

std::string hex(const char* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[(static_cast<unsigned char>(data[i]) >> 4) & 0xF];
    out += digits[static_cast<unsigned char>(data[i]) & 0xF];
  }
  return out;
}

bool unhex(const std::string& text, std::string* out) {
  if (text.size() % 2)
    return false;
  auto value = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    *out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// A relative path that stays inside the directory it is joined to.
bool isSafeRelative(const std::string& path) {
  if (path.empty() || path[0] == '/')
    return false;
  for (const auto& part : fs::path(path))
    if (part == ".." || part == ".")
      return false;
  return true;
}

// -------------------------------------------------------- receiving side

struct Incoming {
  std::string uuid, bundle, lastFile;
};

class Receiver {
 public:
  explicit Receiver(Host& host) : host_(host) {}

  std::string begin(const std::string& args) {
    const auto f = splitTabs(args);
    if (f.size() < 2 || f.size() > 3 || !isBracedUuid(f[0]))
      return "ERROR bad request";
    const std::string parent = f.size() == 3 ? f[2] : "";
    if (!parent.empty() && !isCleanAbsolutePath(parent))
      return "ERROR the target path must be absolute";
    if (VmModelSP known = host_.vms().find(f[0])) {
      std::lock_guard<std::mutex> lock(known->mutex);
      if (known->registered)
        return "ERROR the virtual machine is registered on the target already";
    }
    uint64_t version;
    const std::string dir = parent.empty() ? host_.server().prefs(&version).defaultVmDir : parent;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string bundle = newBundlePath(dir, f[1].empty() ? f[0] : f[1]);
    std::error_code ec;
    fs::create_directories(bundle, ec);
    if (ec)
      return "ERROR cannot create " + bundle;
    const std::string token = newUuid();
    incoming_[token] = Incoming{f[0], bundle, {}};
    return "OK " + token;
  }

  std::string file(const std::string& args) {
    const auto f = splitTabs(args);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = f.size() == 2 ? incoming_.find(f[0]) : incoming_.end();
    if (it == incoming_.end() || !isSafeRelative(f[1]))
      return "ERROR bad request";
    const fs::path target = fs::path(it->second.bundle) / f[1];
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (ec || !out)
      return "ERROR cannot write " + f[1];
    it->second.lastFile = target.string();
    return "OK";
  }

  std::string data(const std::string& args) {
    const auto f = splitTabs(args);
    std::string bytes;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = f.size() == 2 ? incoming_.find(f[0]) : incoming_.end();
    if (it == incoming_.end() || it->second.lastFile.empty() || !unhex(f[1], &bytes))
      return "ERROR bad request";
    std::ofstream out(it->second.lastFile, std::ios::binary | std::ios::app);
    out << bytes;
    return out ? "OK" : "ERROR cannot write";
  }

  std::string end(const std::string& token) {
    Incoming in;
    if (!take(token, &in))
      return "ERROR bad request";
    VmModelSP m = VmModel::load(in.bundle);
    if (!m || m->uuid != in.uuid) {
      remove(in);
      return "ERROR the virtual machine's files are incomplete";
    }
    m->settings["server_host"] = host_.name();
    m->save();
    if (!host_.vms().addRegistered(m)) {
      remove(in);
      return "ERROR the virtual machine is registered on the target already";
    }
    // A pointer that does not own the host: the receiver lives inside it, and
    // looking the host up would take the simulator's lock from the port's thread.
    sendVmEvent(HostSP(HostSP(), &host_), in.uuid, TET_VM_ADDED);
    return "OK " + escape(m->homePath());
  }

  std::string abort(const std::string& token) {
    Incoming in;
    if (take(token, &in))
      remove(in);
    return "OK";
  }

 private:
  bool take(const std::string& token, Incoming* in) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = incoming_.find(token);
    if (it == incoming_.end())
      return false;
    *in = std::move(it->second);
    incoming_.erase(it);
    return true;
  }
  static void remove(const Incoming& in) {
    std::error_code ec;
    fs::remove_all(in.bundle, ec);
  }

  Host& host_;  // the receiver lives in the host's command port
  std::mutex mutex_;
  std::map<std::string, Incoming> incoming_;
};

// ---------------------------------------------------------- sending side

class Connection {
 public:
  ~Connection() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  // Connects to the loopback port and logs in with the session id.
  TVL_RESULT open(const std::string& address, uint32_t port, const std::string& sessionId) {
    if ((address != "127.0.0.1" && address != "localhost") || port == 0 || port > 65535)
      return TVL_ERR_CANT_CONNECT_TO_SERVER;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
      return TVL_ERR_CANT_CONNECT_TO_SERVER;
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return TVL_ERR_CANT_CONNECT_TO_SERVER;
    std::string answer;
    if (!ask("HELLO " + sessionId, &answer))
      return TVL_ERR_CANT_CONNECT_TO_SERVER;
    return answer == "OK" ? TVL_ERR_SUCCESS : TVL_ERR_AUTHENTICATION_FAILED;
  }
  // One command line and its answer line; false when the connection failed.
  bool ask(const std::string& line, std::string* answer) {
    const std::string out = line + "\n";
    for (size_t sent = 0; sent < out.size();) {
      const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      sent += static_cast<size_t>(n);
    }
    answer->clear();
    for (char c;;) {
      if (::recv(fd_, &c, 1, 0) != 1 || answer->size() > 4096)
        return false;
      if (c == '\n')
        return true;
      *answer += c;
    }
  }

 private:
  int fd_ = -1;
};

struct Target {
  std::string address, sessionId, path;
  uint32_t port = 0;
  TVL_VM_MIGRATION_FLAGS flags = 0;
  bool force = false;
};

// Sends the bundle; the target answers the new home path.
TVL_RESULT send(JobRun& run, Connection& c, const std::string& uuid, const std::string& name,
                const std::string& bundle, const std::string& path, std::string* error) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec))
      files.push_back(it->path());
  if (ec)
    return TVL_ERR_VM_DIRECTORY_NOT_EXIST;
  std::string answer;
  if (!c.ask("VM_BEGIN " + escape(uuid) + "\t" + escape(name) + "\t" + escape(path), &answer))
    return TVL_ERR_CANT_CONNECT_TO_SERVER;
  if (answer.compare(0, 3, "OK ") != 0) {
    *error = answer;
    return TVL_ERR_FAILURE;
  }
  const std::string token = answer.substr(3);
  auto fail = [&](TVL_RESULT r) {
    c.ask("VM_ABORT " + token, &answer);
    return r;
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string rel = fs::relative(files[i], bundle, ec).string();
    if (ec || !c.ask("FILE " + token + "\t" + escape(rel), &answer) || answer != "OK")
      return fail(TVL_ERR_FAILURE);
    std::ifstream in(files[i], std::ios::binary);
    char buffer[kChunk];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      if (!c.ask("DATA " + token + "\t" + hex(buffer, static_cast<size_t>(in.gcount())), &answer) || answer != "OK")
        return fail(TVL_ERR_FAILURE);
    }
    run.progress(TET_VM_MIGRATE_PROGRESS, static_cast<uint32_t>((i + 1) * 99 / files.size()));
  }
  if (!c.ask("VM_END " + token, &answer) || answer.compare(0, 3, "OK ") != 0) {
    *error = answer;
    return TVL_ERR_FAILURE;
  }
  return TVL_ERR_SUCCESS;
}

void migrate(JobRun& run, VmObject& vm, VmModel& m, const HostSP& host, const Target& t) {
  if (!t.path.empty() && !isCleanAbsolutePath(t.path))
    return run.fail(TVL_ERR_INVALID_ARG, {"The target path must be absolute: " + t.path});
  std::string uuid, name, bundle;
  VIRTUAL_MACHINE_STATE state;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    const bool live = t.force && (m.state == VMS_RUNNING || m.state == VMS_PAUSED);
    if (TVL_RESULT r = checkVm(m, {VMS_STOPPED, VMS_SUSPENDED}); r && !(r == TVL_ERR_VM_WRONG_STATE && live))
      return run.fail(r, {});
    if (!m.edits.empty())
      return run.fail(TVL_ERR_VM_WRONG_STATE, {"The configuration of the virtual machine is being edited."});
    uuid = m.uuid;
    name = settingText(m.settings, "name");
    bundle = m.bundle;
    state = m.state;
    m.state = VMS_MIGRATING;
  }
  auto restore = [&] {
    std::lock_guard<std::mutex> lock(m.mutex);
    m.state = state;
  };
  sendVmEvent(host, uuid, TET_VM_MIGRATE_STARTED, run.job());
  Connection c;
  TVL_RESULT r = c.open(t.address, t.port, t.sessionId);
  std::string error;
  if (r == TVL_ERR_SUCCESS)
    r = send(run, c, uuid, name, bundle, t.path, &error);
  if (r) {
    restore();
    sendVmEvent(host, uuid, TET_VM_MIGRATE_CANCELLED, run.job());
    return run.fail(r, error.empty() ? std::vector<std::string>{} : std::vector<std::string>{error});
  }
  restore();
  if (t.flags & TVL_MIGRATION_FLAG_MOVE) {  // the source goes: it lives on the target now
    host->vms().removeRegistered(vm.model());
    std::error_code ec;
    fs::remove_all(bundle, ec);
    sendVmEvent(host, uuid, TET_VM_UNREGISTERED);
  }
  run.progress(TET_VM_MIGRATE_PROGRESS, 100);
  sendVmEvent(host, uuid, TET_VM_MIGRATE_FINISHED, run.job());
  run.succeed(nullptr);
}

}  // namespace

namespace tvlsim {

void addVmCommands(Host& host) {
  auto receiver = std::make_shared<Receiver>(host);
  CommandPort& port = host.commands();
  port.addCommand("VM_BEGIN", [receiver](const std::string& a) { return receiver->begin(a); });
  port.addCommand("FILE", [receiver](const std::string& a) { return receiver->file(a); });
  port.addCommand("DATA", [receiver](const std::string& a) { return receiver->data(a); });
  port.addCommand("VM_END", [receiver](const std::string& a) { return receiver->end(unescape(a)); });
  port.addCommand("VM_ABORT", [receiver](const std::string& a) { return receiver->abort(unescape(a)); });
}

}  // namespace tvlsim

TVLSIM_EXPORT TVL_HANDLE TvlVm_MigrateEx(TVL_HANDLE hVm, TVL_CONST_STR sTargetHost, TVL_UINT32 nTargetPort,
                                         TVL_CONST_STR sTargetSessionUuid, TVL_CONST_STR sTargetVmHomePath,
                                         TVL_VM_MIGRATION_FLAGS nMigrationFlags, TVL_UINT32 nReservedFlags,
                                         TVL_BOOL bForceOperation) {
  (void)nReservedFlags;
  const Target t{str(sTargetHost), str(sTargetSessionUuid), str(sTargetVmHomePath), nTargetPort, nMigrationFlags,
                 bForceOperation != 0};
  return TVLSIM_VM_JOB(TvlVm_MigrateEx, hVm, [t](JobRun& run, VmObject& vm, VmModel& m, const HostSP& host) {
    migrate(run, vm, m, host, t);
  });
}

// The target is a logged-in session of the simulated server to move to.
TVLSIM_EXPORT TVL_HANDLE TvlVm_Migrate(TVL_HANDLE hVm, TVL_HANDLE hTargetServer, TVL_CONST_STR sTargetVmHomePath,
                                       TVL_VM_MIGRATION_FLAGS nMigrationFlags, TVL_UINT32 nReservedFlags,
                                       TVL_BOOL bForceOperation) {
  (void)nReservedFlags;
  SessionSP target = sim().find<Session>(hTargetServer, THT_SERVER);
  const std::string path = str(sTargetVmHomePath);
  return TVLSIM_VM_JOB(TvlVm_Migrate, hVm, [=](JobRun& run, VmObject& vm, VmModel& m, const HostSP& host) {
    HostSP targetHost = target ? target->connectedHost() : nullptr;
    if (!targetHost)
      return run.fail(TVL_ERR_NOT_CONNECTED_TO_SERVER, {});
    if (targetHost == host)
      return run.fail(TVL_ERR_INVALID_ARG, {"The virtual machine is on that server already."});
    const uint16_t port = targetHost->commands().open();
    migrate(run, vm, m, host,
            Target{"127.0.0.1", target->sessionId(), path, port, nMigrationFlags, bForceOperation != 0});
  });
}
