#include "host.h"
#include "transfer.h"
#include "vm_util.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <initializer_list>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace tvlsim {

std::string newUuid() {
  thread_local boost::uuids::random_generator generator;
  return "{" + boost::uuids::to_string(generator()) + "}";
}

bool isValidServerName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..")
    return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.')
      return false;
  return true;
}

Host::Host(std::string name, std::string stateDir)
    : name_(std::move(name)),
      id_(newUuid()),
      stateDir_(std::move(stateDir)),
      server_(stateDir_),
      vms_(stateDir_),
      networks_(stateDir_),
      backups_(stateDir_),
      commands_([this](const std::string& sessionId) { return isValidSession(sessionId); }) {
  commands_.setAddresses(NetAddresses::fromEnvironment());
  addVmCommands(*this);
  addBackupCommands(*this);
  addConvertCommands(*this);
}

std::string Host::issueConvertToken() {
  const std::string token = newUuid() + newUuid();
  std::lock_guard<std::mutex> lock(mutex_);
  convertTokens_.insert(token);
  return token;
}

bool Host::takeConvertToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  return convertTokens_.erase(token) != 0;
}

namespace {

// The machine a conversion copied: its processors, memory and disks.
struct ConvertedMachine {
  uint32_t cpus = 1, ramMb = 1024;
  std::vector<uint32_t> disksMb;
};

constexpr uint32_t kMaxConvertedCpus = 64, kMaxConvertedRamMb = 1u << 20, kMaxConvertedDisks = 8,
                   kMaxConvertedDiskMb = 1u << 20;

// The words from `first` on: <cpus> <memory MB> <disk MiB>...; none keeps a new VM's defaults.
bool readMachine(const std::vector<std::string>& a, size_t first, ConvertedMachine* m) {
  if (a.size() <= first)
    return true;
  if (a.size() < first + 2 || a.size() - first - 2 > kMaxConvertedDisks || !parseU32(a[first], &m->cpus) ||
      !parseU32(a[first + 1], &m->ramMb) || m->cpus == 0 || m->cpus > kMaxConvertedCpus || m->ramMb == 0 ||
      m->ramMb > kMaxConvertedRamMb)
    return false;
  for (size_t i = first + 2; i < a.size(); ++i) {
    uint32_t size = 0;
    if (!parseU32(a[i], &size) || size == 0 || size > kMaxConvertedDiskMb)
      return false;
    m->disksMb.push_back(size);
  }
  return true;
}

// A new registered VM of that name holding the machine: its bundle in the
// default VM folder, one image file a disk (as large as the disk, sparse;
// emulation type 1, an image file, as a new hard disk has).
// Nothing is left when a step fails.
VmModelSP addConverted(Host& host, const std::string& name, const ConvertedMachine& machine) {
  auto vm = std::make_shared<VmModel>(newUuid());
  vm->settings = newVmSettings(vm->uuid, name);
  vm->settings["cpu_count"] = std::to_string(machine.cpus);
  vm->settings["ram"] = std::to_string(machine.ramMb);
  const std::string bundle = newBundlePath(host.vms().defaultDir(), name);
  for (size_t i = 0; i < machine.disksMb.size(); ++i) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%s%06zu.", kDevPrefix, i + 1);
    const std::string p = prefix, image = bundle + "/harddisk" + std::to_string(i + 1) + ".hdd";
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, std::string>>{
             {"index", std::to_string(i)}, {"stack_index", std::to_string(i)}, {"enabled", "1"},
             {"connected", "1"}, {"sys_name", image}, {"disk_size", std::to_string(machine.disksMb[i])},
             {"disk_type", "1"}, {"emulated_type", "1"}, {"type", "6"}})
      vm->settings[p + key] = value;
  }
  bool made;
  {
    std::lock_guard<std::mutex> lock(vm->mutex);
    made = createBundle(*vm, bundle);
  }
  for (size_t i = 0; made && i < machine.disksMb.size(); ++i) {
    const std::string image = bundle + "/harddisk" + std::to_string(i + 1) + ".hdd";
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    made = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(machine.disksMb[i]) * 1024 * 1024) == 0;
    if (fd >= 0)
      made = ::close(fd) == 0 && made;
  }
  if (made && host.vms().addRegistered(vm))
    return vm;
  std::error_code ec;
  std::filesystem::remove_all(bundle, ec);
  return nullptr;
}

}  // namespace

// VM_REGISTER_CONVERTED <token> <name as a wire word> [<cpus> <memory MB> <disk MiB>...]:
// registers a new VM of that name holding the machine the conversion program
// copied (a fresh uuid, its bundle in the default VM folder), as the program
// does once the machine is copied. Answers "OK <uuid>"; a token that was not
// issued or was used already gets "ERROR <code>" and nothing is made.
void addConvertCommands(Host& host) {
  Host* target = &host;  // the command lives in the host's own port
  host.commands().addCommand("VM_REGISTER_CONVERTED", [target](const std::string& args) {
    const std::vector<std::string> a = splitWords(args);
    std::string name;
    ConvertedMachine machine;
    if (a.size() < 2 || !fromWire(a[1], &name) || name.empty() || !readMachine(a, 2, &machine))
      return errorLine(TVL_ERR_INVALID_ARG);
    if (!target->takeConvertToken(a[0]))
      return errorLine(TVL_ERR_ACCESS_DENIED);
    VmModelSP vm = addConverted(*target, name, machine);
    if (!vm)
      return errorLine(TVL_ERR_FAILURE, "the virtual machine's files cannot be made");
    // A pointer that does not own the host: looking the host up would take
    // the simulator's lock from the port's thread.
    sendVmEvent(HostSP(HostSP(), target), vm->uuid, TET_VM_ADDED);
    return "OK " + vm->uuid;
  });
}

void Host::recordMigration(uint32_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastMigration_ = flags;
}

bool Host::lastMigration(uint32_t* flags) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lastMigration_)
    *flags = *lastMigration_;
  return lastMigration_.has_value();
}

bool Host::online() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return online_;
}

uint64_t Host::generation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

bool Host::setOnline(bool online) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool goesAway = online_ && !online;
  if (goesAway) {
    ++generation_;
    sessions_.clear();
  }
  online_ = online;
  return goesAway;
}

bool Host::addVm(const VmRecord& vm) { return vms_.seed(vm.uuid, vm.name) != nullptr; }

bool Host::findVm(const std::string& uuid, VmRecord* vm) const {
  VmModelSP model = vms_.find(uuid);
  if (!model)
    return false;
  if (vm) {
    std::lock_guard<std::mutex> lock(model->mutex);
    *vm = VmRecord{uuid, settingText(model->settings, "name")};
  }
  return true;
}

void Host::addSession(const std::string& sessionId, const std::shared_ptr<Session>& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_[sessionId] = session;
  // A test that runs the product in another process learns the ids of its
  // sessions here (one line each), to check that none of them leaks.
  if (const char* file = std::getenv("TVLSIM_SESSION_FILE"); file && *file)
    std::ofstream(file, std::ios::app) << sessionId << '\n';
}

void Host::dropSession(const std::string& sessionId) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(sessionId);
}

bool Host::isValidSession(const std::string& sessionId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(sessionId);
  return it != sessions_.end() && !it->second.expired();
}

Session::Session() : Object(THT_SERVER) {}

Session::Session(HostSP host, std::string user) : Object(THT_SERVER) {
  host_ = std::move(host);
  user_ = std::move(user);
  admin_ = local_ = true;
  generation_ = host_->generation();
  sessionId_ = newUuid();
}

Session::~Session() { logoff(); }

HostSP Session::host() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return host_;
}

std::string Session::sessionId() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return sessionId_;
}

std::string Session::user() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return user_;
}

bool Session::admin() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return admin_;
}

bool Session::isLocal() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return local_;
}

HostSP Session::connectedHost() const {
  HostSP host;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (sessionId_.empty())
      return nullptr;
    host = host_;
    generation = generation_;
  }
  return host->online() && host->generation() == generation ? host : nullptr;
}

TVL_RESULT Session::login(const HostSP& host, const std::string& user, bool admin, bool local) {
  if (connectedHost())
    return TVL_ERR_ALREADY_CONNECTED;
  std::string oldId;
  HostSP oldHost;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    oldId.swap(sessionId_);
    oldHost = host_;
    host_ = host;
    user_ = user;
    admin_ = admin;
    local_ = local;
    generation_ = host->generation();
    sessionId_ = newUuid();
    for (std::optional<uint64_t>& begun : edits_)
      begun.reset();
  }
  if (oldHost && !oldId.empty())
    oldHost->dropSession(oldId);
  host->addSession(sessionId(), std::static_pointer_cast<Session>(shared_from_this()));
  return TVL_ERR_SUCCESS;
}

void Session::logoff() {
  std::string id;
  HostSP host;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    id.swap(sessionId_);
    host = host_;
    for (std::optional<uint64_t>& begun : edits_)
      begun.reset();
  }
  if (host && !id.empty())
    host->dropSession(id);
}

void Session::beginEdit(Edit edit, uint64_t version) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  edits_[static_cast<int>(edit)] = version;
}

bool Session::takeEdit(Edit edit, uint64_t* version) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  std::optional<uint64_t>& begun = edits_[static_cast<int>(edit)];
  if (!begun)
    return false;
  *version = *begun;
  begun.reset();
  return true;
}

bool Session::nonInteractive() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return nonInteractive_;
}

void Session::setNonInteractive(bool value) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  nonInteractive_ = value;
}

std::string Session::localUser() {
  // Looked up once per user id: the user database is not asked on every login.
  static std::mutex mutex;
  static uid_t cachedUid = static_cast<uid_t>(-1);
  static std::string cachedName;
  const uid_t uid = ::getuid();
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (uid == cachedUid && !cachedName.empty())
      return cachedName;
  }
  std::string name = lookUpUser(uid);
  std::lock_guard<std::mutex> lock(mutex);
  cachedUid = uid;
  cachedName = name;
  return name;
}

std::string Session::lookUpUser(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return "uid" + std::to_string(uid);
}

std::shared_ptr<VmObject> Session::vm(const std::string& uuid) {
  HostSP host = this->host();
  VmModelSP model = host ? host->vms().find(uuid) : nullptr;
  if (!model)
    return nullptr;
  return vm(uuid, model);
}

std::shared_ptr<VmObject> Session::vm(const std::string& uuid, const VmModelSP& model) {
  std::lock_guard<std::mutex> lock(mutex_);
  return vmLocked(uuid, model, nullptr);
}

std::vector<std::shared_ptr<VmObject>> Session::vms(const std::vector<VmModelSP>& registered) {
  std::vector<std::shared_ptr<VmObject>> out;
  out.reserve(registered.size());
  // The objects this list makes hold the session through a holder of their
  // own (aliasing pointers into it): they keep the session alive all the
  // same, and lists on many threads, which all go through the agent's one
  // session, do not all count on the session's one reference count, a
  // cache line every processor would take in turn for every VM.
  const auto holder = std::make_shared<SessionSP>(std::static_pointer_cast<Session>(shared_from_this()));
  const SessionSP self(holder, holder->get());
  std::lock_guard<std::mutex> lock(mutex_);
  // The models of a large host are not in the cache: each is fetched a few
  // models ahead of its turn, and its uuid's text (whose address the model
  // holds) once the model is there.
  constexpr size_t kModelsAhead = 8, kUuidsAhead = 4;
  const size_t count = registered.size();
  for (size_t i = 0; i < count; ++i) {
    if (i + kModelsAhead < count) {
      const VmModel* ahead = registered[i + kModelsAhead].get();
      // The reference count a new object's copy writes (made by make_shared,
      // the count lies just before the model), and the uuid's address.
      __builtin_prefetch(reinterpret_cast<const char*>(ahead) - 8);
      __builtin_prefetch(&ahead->uuid);
    }
    if (i + kUuidsAhead < count)
      __builtin_prefetch(registered[i + kUuidsAhead]->uuid.data());
    const VmModelSP& model = registered[i];
    // Read without the model's lock: registration gave the VM a bundle, and
    // only a VM without one takes a new uuid (adoptUuid), so it stays as is.
    out.push_back(vmLocked(model->uuid, model, &self));
  }
  return out;
}

std::shared_ptr<VmObject> Session::vmLocked(const std::string& uuid, const VmModelSP& model, const SessionSP* self) {
  std::vector<Handed>& handed = vms_[model.get()];
  Handed* reuse = nullptr;
  for (Handed& h : handed) {
    std::shared_ptr<VmObject> existing = h.vm.lock();
    if (existing && existing->model() == model && h.uuid == uuid)
      return existing;
    if (!existing || h.uuid == uuid)
      reuse = &h;
  }
  auto vm = std::make_shared<VmObject>(self ? *self : std::static_pointer_cast<Session>(shared_from_this()), model);
  if (!reuse)
    reuse = &handed.emplace_back();
  if (reuse->uuid != uuid)
    reuse->uuid = uuid;
  reuse->vm = vm;
  return vm;
}

}  // namespace tvlsim
