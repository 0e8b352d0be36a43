// The session object of the virtualisation server.
#pragma once

#include "QXPHandle.h"

#include <QXL/QXLGUID.h>
#include <QXL/QXLUtils.h>

#include <tvl_sdk.h>

#include <boost/shared_ptr.hpp>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QXL {
class QXLNetBridge;
}  // namespace QXL

namespace QXP {

class QXPEvent;
class QXPJobProgressReporter;
class QXPVirtualNetwork;
class QXPVirtualNetworkAdapter;
class QXPEventHandler;
class QXPStatistics;
class QXPServerDevice;
namespace Event {
namespace Handler {
class SessionEvents;
}
}  // namespace Event
typedef boost::shared_ptr<QXPServerDevice> QXPServerDeviceSP;
typedef std::vector<QXPServerDeviceSP> QXPServerDeviceList;
class QXPVirtualMachine;
typedef boost::shared_ptr<QXPVirtualMachine> QXPVirtualMachineSP;
// VMs in the server's order.
typedef std::vector<QXPVirtualMachineSP> QXPVirtualMachinesList;
class QXPVirtualMachineConfig;
typedef boost::shared_ptr<QXPVirtualMachineConfig> QXPVirtualMachineConfigSP;
// Configuration snapshots, one per VM of a list, in its order.
typedef std::vector<QXPVirtualMachineConfigSP> QXPVirtualMachineConfigsList;

// One session to the virtualisation server. It holds the SDK server handle
// through a shared QXPHandle, so several session objects (a VM's, an event's)
// may share one SDK handle.
//
// Any number of threads may use one session object: a private lock guards its
// handle object, logged-in flag, cached configuration and session id, and each
// call takes a copy of the handle object under it before reaching the SDK, so
// a re-login on another thread never pulls the handle away from a running
// call. The lock is never held across an SDK call.
// One edit of a server's dispatcher configuration: the only way to change it.
// Every request of the process shares the one local session and the server
// keys an edit by session, so two requests editing at once would work on one
// edit and each commit the other's changes. An edit therefore holds the
// process-wide dispatcher gate from its begin until it is committed or
// dropped. Dropping it (destroying it uncommitted, for example after a failed
// step) releases the edited copy unstored; the next edit starts from the
// stored configuration.
class QXPDispatcherConfigEdit : private QXL::noncopyable_::noncopyable {
public:
    QXPDispatcherConfigEdit() = default;

    // The edited copy of the configuration (the fetched one also when the
    // begin itself failed); empty before a begin.
    const QXPHandleSP& config() const { return m_config; }
    // Whether the edit was begun and is neither committed nor dropped.
    bool isOpen() const { return m_gate.owns_lock(); }
    // Whether a commit that failed ran on the server but its outcome could
    // not be read: the change may have been stored.
    bool mayHaveCommitted() const { return m_mayHaveCommitted; }

private:
    friend class QXPServer;
    // Declared first so that it is released last: the copy goes before the
    // gate lets the next edit begin.
    std::unique_lock<std::mutex> m_gate;
    QXPHandleSP m_config;
    bool m_mayHaveCommitted = false;
};

// What a lookup of one VM (or template) found: the VM; none, the server
// having answered to the end and holding no such VM; or a read that failed on
// the way (the session's login, the search, a VM's type, configuration,
// template flag or name), with that read's own result and text. A failed read
// is never "none": the two are apart here, while their codes are not (the
// login guard and the lookups' "no such VM" both answer 0x80000009).
//
// Only QXPServer makes one, and the VM comes out of it only through the
// answers below, each of which states what "none" and a failed read become:
// a caller with a code of its own for "no such VM" names it beside its
// failure code in answer(), which alone picks between the two, so a failed
// read reaches every caller as a failure; kNotFound, the not-found result of
// findVM and findTemplate, is made here alone.
class QXPLookUp {
public:
    // The not-found result of findVM, findTemplate and findVMOrTemplate.
    static const TVL_RESULT kNotFound;

    // For a caller with codes of its own: 0 and the VM; `notFound`, the text
    // "Can't find specified virtual machine (template) on server: <id or
    // name>", when the server has none; `failed`, the read's own text, when a
    // read failed. The text is the thread's error text on return; `vm` is
    // empty but when found.
    int answer(int notFound, int failed, QXPVirtualMachineSP& vm) const;
    // For a caller to whom "none" is a normal outcome (it goes on without the
    // VM): 0 and the VM; 0 and an empty `vm` when the server has none; the
    // failed read's own negative result with its text.
    TVL_RESULT orNone(QXPVirtualMachineSP& vm) const;

private:
    friend class QXPServer;
    // A lookup of the id's text or of the name (as a request value is shown).
    QXPLookUp(std::string key, bool byName) : m_key(std::move(key)), m_byName(byName) {}
    // For findVM and findTemplate: 0 and the VM; kNotFound when the server
    // has none (by id with the not-found text and a log line; by name with a
    // warning only, the error text untouched); the read's own result and text.
    TVL_RESULT required(QXPVirtualMachineSP& vm) const;
    // Whether a read failed; if so its text is made the thread's error text.
    bool readFailed() const;

    std::string m_key;
    bool m_byName;
    QXPVirtualMachineSP m_vm;
    TVL_RESULT m_result = 0;  // the failed read's (negative), else 0
    std::string m_text;       // the failed read's text
};

class QXPServer : private QXL::noncopyable_::noncopyable {
public:
    // The error text and result (0x80000009) of a call that needs a session
    // when there is none: the login guard's.
    static const char* const kNotLoggedIn;
    static const TVL_RESULT kNotLoggedInResult;

    // Wraps an existing SDK server handle (for instance the one an SDK event
    // names): no SDK call, no type check, and the object counts as logged in.
    // Destroying it drops the handle without a logoff.
    explicit QXPServer(QXPHandleSP handle);
    ~QXPServer();

    // A copy of the SDK server handle object (checked present: fatal
    // otherwise). A caller keeps the copy for the whole SDK call it passes the
    // handle to, so a re-login on another thread cannot free it under the call.
    QXPHandleSP handleObject() const;
    bool loggedIn() const;

    // Registers the SDK callback with the handler's address as user data on
    // this server; the SDK's result unchanged, no error text.
    TVL_RESULT registerEventHandler(QXPEventHandler& handler) const;
    // The reverse; 0 without an SDK call when the server holds no SDK handle.
    TVL_RESULT unregisterEventHandler(QXPEventHandler& handler) const;
    // The job events of this server's session, through which the waits of
    // its jobs receive their events (one SDK registration per session, not
    // one per wait). Made on first use; shared with the server objects made
    // from this one (createCopy, the VMs' sessions).
    std::shared_ptr<Event::Handler::SessionEvents> jobEvents() const;

    // ---------------------------------------------------------------------
    // Session life, login and connection checks.

    // A session without handle: not logged in, nothing cached.
    QXPServer();
    // Drops the cached configuration and the handle and clears the logged-in
    // flag; keeps the session id. No SDK call.
    void release();
    // release(), then a new SDK server handle (TvlSrv_Create); no login.
    TVL_RESULT create();
    // A new session object sharing this one's handle object and logged-in
    // flag, with an empty cache and session id.
    boost::shared_ptr<QXPServer> createCopy() const;
    // The session id of the last successful login ("" before one).
    std::string getSessionUuid() const;

    // TvlSrv_IsConnected; a negative result or both flags false clear the
    // logged-in flag. Both pointers must be given.
    TVL_RESULT checkConnection(TVL_BOOL* connected, TVL_BOOL* local) const;
    // False without an SDK call when not logged in; else the first (second)
    // flag of checkConnection.
    bool connected() const;
    bool connectedLocal() const;
    // 0 when connected and logged in; else release(), create() and
    // loginLocal(), then 2 when logged in, 1 when not.
    int ensureConnectionValid();

    // Logs in to the local server, or to a remote one with the credentials;
    // the session must hold a handle and must not be logged in (fatal).
    TVL_RESULT loginLocal();
    TVL_RESULT login(const std::string& host, const std::string& user, const std::string& password);
    // Logs off when logged in; the flag and the cache are cleared whatever
    // the SDK answers.
    void logoff();

    // ---------------------------------------------------------------------
    // Server configuration, information and single operations.

    // The server (host hardware) configuration: the cached one while it is at
    // most 9 seconds old, else fetched anew. Login guard.
    TVL_RESULT getServerConfig(QXPHandleSP* config) const;
    TVL_RESULT sendAnswer(boost::shared_ptr<QXPEvent> answer);
    TVL_RESULT getVersion(int* version) const;
    TVL_RESULT getProductVersion(std::string* version) const;
    // The server's command port, which peers reach with this session's id.
    TVL_RESULT getCmdPort(int* port) const;
    static TVL_RESULT getOs(QXPHandleSP serverInfo, std::string* os);
    static TVL_RESULT getAddress(QXPHandleSP serverInfo, unsigned int* address);
    // Login guard; TvlSrv_Shutdown.
    TVL_RESULT shutdown();
    // Looks up the servers that answer; one server-info handle each. Waits
    // at most the time-out (ms) plus a margin; answers after that are dropped.
    static TVL_RESULT hnLookup(int timeout, std::vector<QXPHandleSP>* servers);
    static TVL_RESULT hnLookupEventCallback(TVL_HANDLE handle, void* userData);
    // Login guard; a statistics snapshot of the host.
    TVL_RESULT getStatistics(boost::shared_ptr<QXPStatistics>* statistics) const;

    // The clock of the configuration cache (std::time by default); tests set
    // their own, null restores the default.
    static void setClock(std::time_t (*now)());

    // ---------------------------------------------------------------------
    // Server settings and host information.

    // Dispatcher configuration: fetch (login guard); begin an edit, which
    // waits for any other edit of the process to end (see
    // QXPDispatcherConfigEdit; a failed begin leaves the edit closed); commit
    // (login guard, waited with "wait_commit_dispatcher_config"), which ends
    // the edit whatever its result. Committing an edit that is not open
    // fails with 0x80000009 and calls nothing.
    TVL_RESULT getDispatcherConfig(QXPHandleSP* config) const;
    TVL_RESULT beginDispatcherConfigEdit(QXPDispatcherConfigEdit* edit);
    TVL_RESULT commitDispatcherConfigEdit(QXPDispatcherConfigEdit& edit);
    // User profile: fetch (login guard); the edit and commit have no guard.
    TVL_RESULT getUserProfile(QXPHandleSP* profile) const;
    TVL_RESULT beginUserProfileEdit(QXPHandleSP* profile);
    TVL_RESULT commitUserProfileEdit(QXPHandleSP profile);

    // Setters of an edited dispatcher configuration or user profile.
    TVL_RESULT setDefaultBackupFolder(const std::string& folder, QXPHandleSP config);
    TVL_RESULT setDefaultVNCNetworkInterface(const std::string& host, QXPHandleSP config);
    TVL_RESULT setDefaultVNCPort(int port, QXPHandleSP config);
    TVL_RESULT setMaxReservedMemoryLimit(int size, QXPHandleSP config);
    TVL_RESULT setMinReservedMemoryLimit(int size, QXPHandleSP config);
    TVL_RESULT setMaxVMMemorySize(int size, QXPHandleSP config);
    TVL_RESULT setMinVMMemorySize(int size, QXPHandleSP config);
    TVL_RESULT setReservedVMMemorySize(int size, QXPHandleSP config);
    TVL_RESULT setAutoAdjustReservedVMMemorySize(bool enabled, QXPHandleSP config);
    TVL_RESULT setVMDirUuid(const std::string& uuid, QXPHandleSP profile);
    TVL_RESULT setDefaultUserVMFolder(const std::string& folder, QXPHandleSP profile);

    // Getters of a dispatcher configuration or user profile.
    TVL_RESULT getDefaultVNCPort(int* port, QXPHandleSP config) const;
    TVL_RESULT getMaxReservedMemoryLimit(int* size, QXPHandleSP config) const;
    TVL_RESULT getMinReservedMemoryLimit(int* size, QXPHandleSP config) const;
    TVL_RESULT getMaxVMMemorySize(int* size, QXPHandleSP config) const;
    TVL_RESULT getMinVMMemorySize(int* size, QXPHandleSP config) const;
    TVL_RESULT getReservedVMMemorySize(int* size, QXPHandleSP config) const;
    TVL_RESULT getAutoAdjustReservedVMMemorySize(bool* enabled, QXPHandleSP config) const;
    TVL_RESULT getDefaultBackupFolder(std::string* folder, QXPHandleSP config) const;
    TVL_RESULT getDefaultVNCNetworkInterface(std::string* host, QXPHandleSP config) const;
    TVL_RESULT getDefaultVMFolder(std::string* folder, QXPHandleSP config) const;
    TVL_RESULT getVMDirUuid(std::string* uuid, QXPHandleSP profile) const;
    TVL_RESULT getDefaultUserVMFolder(std::string* folder, QXPHandleSP profile) const;
    TVL_RESULT canChangeServerSettings(bool* allowed, QXPHandleSP profile) const;
    TVL_RESULT canUseManagementConsole(bool* allowed, QXPHandleSP profile) const;

    // Getters of a server (host hardware) configuration.
    TVL_RESULT getCPUCount(int* count, QXPHandleSP config) const;
    TVL_RESULT getCPUSpeed(int* speed, QXPHandleSP config) const;
    TVL_RESULT getCPUModel(std::string* model, QXPHandleSP config) const;
    TVL_RESULT getCPUMode(TVL_CPU_MODE* mode, QXPHandleSP config) const;
    TVL_RESULT getCPUHvt(TVL_CPU_HVT* hvt, QXPHandleSP config) const;
    TVL_RESULT isVTdSupported(bool* supported, QXPHandleSP config) const;
    TVL_RESULT getMemorySize(int* size, QXPHandleSP config) const;
    TVL_RESULT getOSType(TVL_HOST_OS_TYPE* type, QXPHandleSP config) const;
    TVL_RESULT getOSName(std::string* name, QXPHandleSP config) const;
    // Stops at the first part that cannot be read; earlier parts are stored.
    TVL_RESULT getOSVersion(int* major, int* minor, int* subminor, QXPHandleSP config) const;
    // From the cached server configuration.
    TVL_RESULT isUSBSupported(bool* supported) const;
    TVL_RESULT isDefaultSoundEnabled(bool* enabled) const;
    TVL_RESULT getDefaultVideoMemorySize(int* size, unsigned int osVersion, bool is3D, QXPHandleSP config) const;
    // The recommended range of a new VM's memory for the guest OS version, in MB.
    TVL_RESULT getRecommendedVMMemorySizeRange(unsigned int osVersion, int* minimum, int* maximum,
                                               QXPHandleSP dispatcherConfig) const;
    // The memory a new VM of the guest OS version is given, in MB; always 0.
    TVL_RESULT getOptimalVMMemorySize(unsigned int osVersion, int* size, QXPHandleSP unused,
                                      QXPHandleSP serverConfig) const;
    // Placeholders: 0x80000008 at once.
    TVL_RESULT updateOfflineService(QXPHandleSP service);
    TVL_RESULT deleteOfflineService(QXPHandleSP service);
    TVL_RESULT getOfflineServices(std::vector<QXPHandleSP>& services) const;

    // ---------------------------------------------------------------------
    // Host devices, from the cached server configuration. A failure empties
    // the list.

    TVL_RESULT getFloppyDisks(QXPServerDeviceList* devices) const;
    TVL_RESULT getOpticalDisks(QXPServerDeviceList* devices) const;
    TVL_RESULT getSerialPorts(QXPServerDeviceList* devices) const;
    TVL_RESULT getParallelPorts(QXPServerDeviceList* devices) const;
    TVL_RESULT getPrinters(QXPServerDeviceList* devices) const;
    TVL_RESULT getSoundOutputDevices(QXPServerDeviceList* devices) const;
    TVL_RESULT getSoundMixerDevices(QXPServerDeviceList* devices) const;
    TVL_RESULT getHardDisks(QXPServerDeviceList* devices) const;
    TVL_RESULT getHostNetAdapters(QXPServerDeviceList& devices) const;
    // Appends the PCI devices of class 0 (network) to the list.
    TVL_RESULT getNetwork(QXPServerDeviceList* devices) const;
    // One device list: a count getter and an item getter of the configuration.
    TVL_RESULT getServerDevicesList(QXPServerDeviceList* devices, TVL_RESULT (*count)(TVL_HANDLE, TVL_UINT32*),
                                    TVL_RESULT (*item)(TVL_HANDLE, TVL_UINT32, TVL_HANDLE*)) const;

    // ---------------------------------------------------------------------
    // Virtual networks (no login guard), host-side virtual network adapters
    // and the network service (QXPServerNetworks.cpp).

    TVL_RESULT listVirtualNets(std::vector<boost::shared_ptr<QXPVirtualNetwork>>& networks) const;
    TVL_RESULT addVirtualNet(QXL::QXLNetBridge& bridge, TVL_NET_VIRTUAL_NETWORK_TYPE type);
    TVL_RESULT updateVirtualNet(boost::shared_ptr<QXPVirtualNetwork> network);
    // The first network of the server's list with the id.
    TVL_RESULT delVirtualNet(const std::string& id);
    // A new adapter in the dispatcher configuration (which is being edited).
    TVL_RESULT createVirtualNetworkAdapter(QXPHandleSP dispatcherConfig,
                                           boost::shared_ptr<QXPVirtualNetworkAdapter>* adapter);
    // The adapters of the dispatcher configuration; on a failure the ones read
    // before it stay in the list.
    TVL_RESULT listVirtualNetworkAdapters(QXPHandleSP dispatcherConfig,
                                          std::vector<boost::shared_ptr<QXPVirtualNetworkAdapter>>* adapters) const;
    // Direct changes on the server; login guard.
    TVL_RESULT addNetworkAdapter(boost::shared_ptr<QXPVirtualNetworkAdapter> adapter);
    TVL_RESULT updateNetworkAdapter(boost::shared_ptr<QXPVirtualNetworkAdapter> adapter);
    TVL_RESULT deleteNetworkAdapter(unsigned int index);
    // Login guard.
    TVL_RESULT startNetworkService();
    TVL_RESULT stopNetworkService();
    TVL_RESULT restartNetworkService();
    TVL_RESULT getNetworkServiceStatus(TVL_SERVICE_STATUS_ENUM* status) const;

    // ---------------------------------------------------------------------
    // Backups made, restored, listed and removed by the server
    // (QXPServerBackups.cpp). No login guard. The session ids passed are
    // credentials of the other server and never logged.

    // The backup id is stored in `backupId` when the job succeeded and named one.
    // On failure, *mayBeMade (when given) tells whether the job ran but its
    // outcome or its backup id could not be read: the backup may exist.
    TVL_RESULT backup(const QXL::eid_t& vmId, const std::string& address, int port, const std::string& sessionId,
                      TVL_VM_BACKUP_FLAGS flags, std::string description, QXPJobProgressReporter* reporter,
                      std::string& backupId, bool* mayBeMade = nullptr);
    // A failure whose job ran but whose outcome could not be read ends its text
    // with " (the VM may have been restored)".
    TVL_RESULT restore(const QXL::eid_t& vmId, const std::string& backupId, const std::string& address, int port,
                       const std::string& sessionId, QXPJobProgressReporter* reporter);
    // The backup-tree XML of the backups this server keeps.
    TVL_RESULT getBackups(std::string& tree);
    // The backup-tree XML of the backups of vmId that the server named keeps.
    TVL_RESULT getBackups(const QXL::eid_t& vmId, const std::string& address, int port, const std::string& sessionId,
                          std::string& tree);
    // Removes a backup kept by this server, or by the server named.
    TVL_RESULT removeBackup(const QXL::eid_t& vmId, const std::string& backupId, QXPJobProgressReporter* reporter);
    TVL_RESULT removeBackup(const QXL::eid_t& vmId, const std::string& backupId, const std::string& address, int port,
                            const std::string& sessionId, QXPJobProgressReporter* reporter);

    // ---------------------------------------------------------------------
    // Virtual machines: lists, lookup, creation and registration, and the
    // server's file system (QXPServerVms.cpp). Login guard throughout.
    //
    // The VMs of one call share a new session object that holds its own SDK
    // reference to the server handle, so they stay usable after this session
    // is released or destroyed.

    // One of the list getters below, for the lookups.
    typedef TVL_RESULT (QXPServer::*VmListGetter)(QXPVirtualMachinesList&, const QXL::QXLEnvIDList&) const;

    // All VMs and templates, or those with the ids (ids the server does not
    // know are skipped). The list is cleared first.
    TVL_RESULT getVMObjects(QXPVirtualMachinesList& vms, const QXL::QXLEnvIDList& ids) const;
    // Appends (without clearing) the VMs, or the templates, of getVMObjects; a
    // VM whose template flag cannot be read fails a lookup by ids (that read's
    // result and text) and is left out of the whole list.
    TVL_RESULT getVMorTemplates(QXPVirtualMachinesList& vms, const QXL::QXLEnvIDList& ids, bool templates) const;
    // The same, also appending to `configs` the configuration snapshot each
    // listed VM's template flag was read from: a caller that reads more of
    // each VM within one request reads it there, not from another snapshot.
    TVL_RESULT getVMorTemplates(QXPVirtualMachinesList& vms, const QXL::QXLEnvIDList& ids, bool templates,
                                QXPVirtualMachineConfigsList* configs) const;
    TVL_RESULT getVirtualMachines(QXPVirtualMachinesList& vms, const QXL::QXLEnvIDList& ids) const;
    TVL_RESULT getVirtualMachineTemplates(QXPVirtualMachinesList& vms, const QXL::QXLEnvIDList& ids) const;
    TVL_RESULT listVirtualMachines(QXPVirtualMachinesList& vms) const;
    // The VMs with their snapshots (getVMorTemplates); both lists are cleared first.
    TVL_RESULT listVirtualMachines(QXPVirtualMachinesList& vms, QXPVirtualMachineConfigsList& configs) const;
    TVL_RESULT listVirtualMachineTemplates(QXPVirtualMachinesList& vms) const;
    // The lookups tell "the server has no such VM" apart from a read that
    // failed (the session not logged in included): lookUp answers which
    // (QXPLookUp), and every caller that needs to know goes through it.
    //
    // For a caller that fails either way. By id: 0 and the VM; kNotFound
    // (0x80000009), an empty `vm` and the text "Can't find specified virtual
    // machine (template) on server: <id>" when the server answered and has
    // none; a read that failed answers its own negative result and keeps its
    // text. The codes alone do not tell the two apart (the login guard's is
    // 0x80000009 too): a caller with a "no such VM" of its own uses lookUp.
    TVL_RESULT findVM(const QXL::eid_t& id, QXPVirtualMachineSP& vm) const;
    TVL_RESULT findTemplate(const QXL::eid_t& id, QXPVirtualMachineSP& vm) const;
    // A VM, or else a template, of the id, as above.
    TVL_RESULT findVMOrTemplate(const QXL::eid_t& id, QXPVirtualMachineSP& vm) const;
    // By exact name, the first in the server's order: kNotFound and an empty
    // `vm` (the error text untouched) when none carries it; a failed read, the
    // list's or a listed VM's name, answers its own result and text.
    TVL_RESULT findVM(const std::string& name, QXPVirtualMachineSP& vm) const;
    TVL_RESULT findTemplate(const std::string& name, QXPVirtualMachineSP& vm) const;
    TVL_RESULT findVMObject(VmListGetter getter, const QXL::eid_t& id, QXPVirtualMachineSP& vm) const;
    // By id, or by exact name (the first in the server's order), a VM, a
    // template or either: the VM, none, or the read that failed (QXPLookUp).
    enum class Kind { VM, TEMPLATE, EITHER };
    QXPLookUp lookUp(const QXL::eid_t& id, Kind kind) const;
    // By name every listed VM's name is read, and the template flag of each
    // that bears the name: a failure of either is the lookup's (a VM of the
    // name may be the one whose read failed), never "none".
    QXPLookUp lookUp(const std::string& name, Kind kind) const;
    // A new VM object, unregistered until QXPVirtualMachine::registerOnServer.
    TVL_RESULT createVirtualMachine(QXPVirtualMachineSP* vm);
    // Registers the existing VM in the folder `path`.
    TVL_RESULT registerVirtualMachine(const std::string& path, QXPVirtualMachineSP* vm);
    // Absolute paths of a server folder's entries, or of the server's disks;
    // after a failure the paths read before it stay.
    TVL_RESULT getDirEntries(const std::string& dir, std::vector<std::string>& entries) const;
    TVL_RESULT getDiskList(std::vector<std::string>& disks) const;
    // dir + base + ext, or dir + base + 1, 2, ... + ext, the first that no
    // entry of the folder uses. `dir` ends in its separator.
    TVL_RESULT getUniqueFileName(const std::string& dir, const std::string& base, const std::string& ext,
                                 std::string& name) const;

private:
    // The session shared by the VMs of one call (see above).
    boost::shared_ptr<QXPServer> vmSession(const QXPHandleSP& handle) const;
    // The entries of a file-system information job.
    TVL_RESULT readFsEntries(TVL_HANDLE job, std::vector<std::string>& paths) const;
    // The lookups through one list getter (see lookUp).
    QXPLookUp lookUpObject(VmListGetter getter, const QXL::eid_t& id) const;
    QXPLookUp lookUpObjectByName(Kind kind, const std::string& name) const;
    TVL_RESULT findVMObjectByName(Kind kind, const std::string& name, QXPVirtualMachineSP& vm) const;

    // Puts the handle in place of the present one (empty: none), clearing
    // the cached configuration and the logged-in flag; the job events leave
    // the dropped session.
    void replaceHandle(const QXPHandleSP& replacement);
    // The login guard: a copy of the handle object while logged in, else
    // null with the error text set.
    QXPHandleSP guardedHandle() const;
    // As guardedHandle, without an error text.
    QXPHandleSP loggedInHandle() const;
    TVL_RESULT checkConnectionOf(const QXPHandleSP& handle, TVL_BOOL* connected, TVL_BOOL* local) const;
    TVL_RESULT doLogin(TVL_HANDLE job, const char* title);
    TVL_RESULT doPostLoginAction(QXPHandleSP response);
    TVL_RESULT getServerInfo(QXPHandleSP* info) const;
    // A job's result handle: the out value of the fetching getters.
    TVL_RESULT fetchObject(TVL_HANDLE job, const char* title, QXPHandleSP* out, int waitTime = 0) const;

    std::mutex m_reopenMutex;    // one ensureConnectionValid at a time
    mutable std::mutex m_mutex;  // guards every member below
    QXPHandleSP m_handle;
    mutable bool m_loggedIn;
    // The cached server configuration and when it was fetched; per session.
    mutable QXPHandleSP m_config;
    mutable std::time_t m_configTime;
    std::string m_sessionId;
    // Last, so that it unregisters before the handle goes. Guarded by m_mutex.
    mutable std::shared_ptr<Event::Handler::SessionEvents> m_jobEvents;
};

typedef boost::shared_ptr<QXPServer> QXPServerSP;

// Fills the list from a server configuration with a count getter and an item
// getter; any failure empties the list.
TVL_RESULT fillDevicesList(QXPServerDeviceList* devices, QXPHandleSP config,
                           TVL_RESULT (*count)(TVL_HANDLE, TVL_UINT32*),
                           TVL_RESULT (*item)(TVL_HANDLE, TVL_UINT32, TVL_HANDLE*));

}  // namespace QXP
