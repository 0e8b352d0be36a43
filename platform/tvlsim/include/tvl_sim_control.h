/*
 * tvl_sim_control.h - test-control interface of the simulated SDK.
 *
 * The simulated SDK library exports these TvlSim_* functions beside the SDK
 * functions. Tests never link the library: they resolve the functions with
 * dlopen(path, RTLD_NOW | RTLD_NOLOAD) and dlsym on the library that the code
 * under test has loaded (see tvlsim::Control below). None of these functions
 * needs TvlApi_Init, and none counts as an SDK call.
 *
 * Simulated servers are named; NULL as a server name means the local server
 * (the one a local login reaches; "local" after a reset).
 */
#ifndef TVL_SIM_CONTROL_H
#define TVL_SIM_CONTROL_H

#include "tvl_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "count" of TvlSim_FailFunction and TvlSim_ScriptJobs: every call from the first on. */
#define TVLSIM_ALWAYS ((uint32_t)0xFFFFFFFFu)

/* One parameter of a simulated event. Which fields count depends on the kind:
 * text for TPFD_STRING and TPFD_CDATA, number for the integer, boolean and
 * enumeration kinds, handle for TPFD_HANDLE (the parameter keeps a reference
 * of its own), buffer and bufferSize for TPFD_BINARY. Any other kind number is
 * stored as given; its value reads back as text only. */
typedef struct TvlSimEventParam {
  const char* name;
  TVL_PARAM_FIELD_DATA_TYPE kind;
  const char* text;
  int64_t number;
  TVL_HANDLE handle;
  const void* buffer;
  uint32_t bufferSize;
} TvlSimEventParam;

/* A simulated event. */
typedef struct TvlSimEvent {
  TVL_EVENT_TYPE type;
  const char* server;   /* simulated server; NULL: the local one */
  const char* vmUuid;   /* a seeded VM of that server ("{uuid}"), or NULL */
  TVL_HANDLE job;       /* the job the event belongs to, or NULL */
  TVL_RESULT errCode;
  const char* briefText; /* message texts; NULL: the description of errCode */
  const char* fullText;
  const char* issuerId;  /* "{uuid}"; NULL: the VM's id, else the server's id */
  TVL_EVENT_ISSUER_TYPE issuerType;
  TVL_BOOL answerRequired;
  TVL_BOOL canBeIgnored;
  uint32_t paramCount;
  const TvlSimEventParam* params;
  TVL_HANDLE session;   /* a session (THT_SERVER) of the server: the only receiver, and
                           the event's server; NULL: every session of the server */
} TvlSimEvent;

/* A scripted job: it runs durationMs on the simulator's worker threads, sends
 * progressEvents events of progressEventType spread over that time (each with
 * the percentage as TPFD_UINT32 parameter "progress" at progressParamIndex,
 * the parameters before it being empty strings), then finishes with retCode.
 * A succeeding job's result holds resultHandles (new references for each
 * reader) followed by resultTexts as strings; a failing job's result holds one
 * TET_JOB_ERROR event per resultTexts entry, carrying that text as its
 * message, and its error event carries errorText (NULL: the description of
 * retCode). A job of durationMs TVLSIM_ALWAYS never finishes and reports
 * nothing. */
typedef struct TvlSimJobScript {
  uint32_t durationMs;
  uint32_t progressEvents;
  TVL_EVENT_TYPE progressEventType;
  uint32_t progressParamIndex;
  TVL_RESULT retCode;
  const char* errorText;
  uint32_t resultTextCount;
  const char* const* resultTexts;
  uint32_t resultHandleCount;
  const TVL_HANDLE* resultHandles;
} TvlSimJobScript;

/* Waits for running jobs and event deliveries to end, then drops every
 * server, handle, registration, counter, failure, script and buffer; the
 * local server "local" is created anew and the accepted API versions and the
 * API start count return to their defaults. Handles from before the reset
 * fail cleanly afterwards. */
TVL_SDK_EXPORT void TvlSim_Reset(void);

/* Servers and fixtures. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_SetStateRoot(const char* directory);
TVL_SDK_EXPORT TVL_RESULT TvlSim_GetStateRoot(char* buffer, uint32_t* length);
TVL_SDK_EXPORT TVL_RESULT TvlSim_CreateServer(const char* name, const char* stateDirectory);
TVL_SDK_EXPORT TVL_RESULT TvlSim_SetLocalServer(const char* name);
TVL_SDK_EXPORT TVL_RESULT TvlSim_GetServerStateDir(const char* server, char* buffer, uint32_t* length);
/* A logged-in session of the server; TVL_ERR_CANT_CONNECT_TO_SERVER when the
 * server cannot serve (a stored list of its VMs stands there but cannot be read). */
TVL_SDK_EXPORT TVL_RESULT TvlSim_OpenSession(const char* server, TVL_HANDLE* phServer);
TVL_SDK_EXPORT TVL_RESULT TvlSim_GetSessionId(TVL_HANDLE hServer, char* buffer, uint32_t* length);
TVL_SDK_EXPORT TVL_BOOL TvlSim_IsValidSessionId(const char* server, const char* sessionId);
/* The server's command port, opened on first use: on 127.0.0.1 and, when the
 * server has a listen address, on that address with the same port number. A
 * peer whose address the server does not admit gets the line "REFUSED" and
 * the end. A connection starts with the line "HELLO <session id>" naming a
 * live session of that server and gets "OK" (else "DENIED" and the end); then
 * one answer line per command line ("PING" -> "PONG"; unknown -> "ERROR
 * unknown command"). */
TVL_SDK_EXPORT TVL_RESULT TvlSim_GetServerPort(const char* server, uint16_t* port);
/* A one-time token for the command port's VM_REGISTER_CONVERTED (the
 * conversion program's registration of the VM it made); two-step text getter. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_IssueConvertToken(const char* server, char* buffer, uint32_t* length);
/* Where the server is on the network, as the environment sets it for the
 * servers a process makes (TVLSIM_LISTEN_ADDRESS, TVLSIM_PEER_ADDRESSES):
 * listenAddress, one numeric IPv4 or IPv6 address that the command port
 * listens on beside 127.0.0.1 (NULL or "": loopback only); peerAddresses,
 * addresses and address/prefix ranges split by commas or blanks that the
 * server sends transfers to and accepts them from (NULL or "": loopback,
 * "127.0.0.0/8,::1"). 127.0.0.1, ::1 and the listen address are always
 * admitted. TVL_ERR_INVALID_ARG (nothing changed) for a value that does not
 * parse, a name, or an unspecified or multicast listen address. An open port
 * closes (after the connection it serves) and opens anew on next use. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_SetServerAddresses(const char* server, const char* listenAddress,
                                                    const char* peerAddresses);
/* The migration flags (TvlVm_MigrateEx / TvlVm_Migrate) of the last VM the
 * server received by migration; TVL_ERR_NO_DATA before the first. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_GetLastMigrationFlags(const char* server, uint32_t* flags);
/* A registered VM of the server (its bundle in the server's VM folder);
 * TVL_ERR_FAILURE when it cannot be made or the server cannot serve. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_AddVm(const char* server, const char* vmUuid, const char* vmName);
/* The bundle directory of a VM of the server ("{uuid}" braced). */
TVL_SDK_EXPORT TVL_RESULT TvlSim_GetVmHome(const char* server, const char* vmUuid, char* buffer, uint32_t* length);
TVL_SDK_EXPORT TVL_RESULT TvlSim_GetVm(TVL_HANDLE hServer, const char* vmUuid, TVL_HANDLE* phVm);
/* A VM's stored setting by its key (the keys of tvl_vmcfg_props.h, and
 * "vm_type", "owner", "access_for_others", "offline_services", ...), written
 * as the server keeps it, outside any edit (open edits then fail to commit
 * with TVL_ERR_CONFIG_CHANGED). The VM may be registered or not. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_SetVmSetting(const char* server, const char* vmUuid, const char* key,
                                              const char* value);
TVL_SDK_EXPORT TVL_RESULT TvlSim_GetVmSetting(const char* server, const char* vmUuid, const char* key,
                                              char* buffer, uint32_t* length);
/* A VM the server itself refuses to start, suspend or resume
 * (TVL_ERR_VM_IS_DISABLED). */
TVL_SDK_EXPORT TVL_RESULT TvlSim_SetVmDisabled(const char* server, const char* vmUuid, TVL_BOOL disabled);
/* Puts a VM into a run state at once, also a passing one (VMS_STOPPING,
 * VMS_RESETTING, ...) that it then keeps until a job or this call moves it on;
 * every session gets the TET_VM_STATE_CHANGED event. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_SetVmState(const char* server, const char* vmUuid, VIRTUAL_MACHINE_STATE state);
/* Takes a registered VM off the server's list without an event (the test sends
 * the events it wants). Resolved by name; not in TVLSIM_CONTROL_FUNCTIONS. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_RemoveVm(const char* server, const char* vmUuid);
/* A guest account of a VM, checked by TvlVm_AuthWithGuestSecurityDb (memory only). */
TVL_SDK_EXPORT TVL_RESULT TvlSim_AddGuestUser(const char* server, const char* vmUuid, const char* user,
                                              const char* password);

/* The flags of the last TvlVm_Stop (graceful) and TvlVm_Pause (ACPI) job that
 * ran on the VM: 1 or 0, -1 before any. A graceful stop needs a running VM
 * with running guest tools (else TVL_ERR_GUEST_TOOLS_MESSAGE, as on a host). */
TVL_SDK_EXPORT TVL_RESULT TvlSim_GetVmPowerFlags(const char* server, const char* vmUuid, int32_t* stopGraceful,
                                                 int32_t* pauseAcpi);
/* Puts a VM into any run state (a passing one too) with that tools state, as
 * the server keeps it, without a job or an event; the state stays until the
 * next power action. Not in TVLSIM_CONTROL_FUNCTIONS: resolve it by name. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_SetVmRunState(const char* server, const char* vmUuid, VIRTUAL_MACHINE_STATE state,
                                               TVL_VM_TOOLS_STATE tools);

/* Accounts for remote logins (TvlSrv_LoginEx): a user name, its password and
 * whether it is an administrator (may change server settings). Local logins
 * are the process's own user, an administrator. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_AddUser(const char* server, const char* user, const char* password,
                                         TVL_BOOL admin);
/* Takes the server away (online false) or brings it back. Going away cuts off
 * every session of the server: their ids die, TvlSrv_IsConnected reports them
 * not connected, their server jobs fail with TVL_ERR_NOT_CONNECTED_TO_SERVER
 * and handlers registered on them receive TET_SERVER_CONNECTION_LOST. Logins
 * fail while it is away; after its return a session must log in again.
 * TvlSrv_Shutdown takes a server away the same way. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_SetServerOnline(const char* server, TVL_BOOL online);

/* Host hardware as the server configuration shows it (host devices apart). */
typedef struct TvlSimHostInfo {
  uint32_t cpuCount;
  uint32_t cpuSpeedMhz;
  const char* cpuModel;
  TVL_CPU_MODE cpuMode;
  TVL_CPU_HVT cpuHvt;
  TVL_BOOL vtdSupported;
  uint32_t ramMb;
  TVL_HOST_OS_TYPE osType;
  uint32_t osMajor, osMinor, osSubMinor;
  const char* osName;
  TVL_BOOL usbSupported;
  TVL_BOOL soundDefaultEnabled;
  const char* productVersion; /* NULL: unchanged */
  const char* hostName;       /* what server infos give as the host; NULL: unchanged */
} TvlSimHostInfo;
TVL_SDK_EXPORT TVL_RESULT TvlSim_SetHostInfo(const char* server, const TvlSimHostInfo* info);

/* Kinds of host device. */
#define TVLSIM_DEV_FLOPPY_DISK   1u
#define TVLSIM_DEV_OPTICAL_DISK  2u
#define TVLSIM_DEV_SERIAL_PORT   3u
#define TVLSIM_DEV_PARALLEL_PORT 4u
#define TVLSIM_DEV_PRINTER       5u
#define TVLSIM_DEV_SOUND_OUTPUT  6u
#define TVLSIM_DEV_SOUND_MIXER   7u
#define TVLSIM_DEV_HARD_DISK     8u
#define TVLSIM_DEV_NET_ADAPTER   9u
#define TVLSIM_DEV_PCI           10u
#define TVLSIM_DEV_SCSI          11u
#define TVLSIM_DEV_USB           12u

typedef struct TvlSimHostPartition {
  const char* name;
  const char* sysName;
  uint64_t sizeMb;
} TvlSimHostPartition;

/* One host device. Hard disks (THT_HW_HARD_DISK) use sizeMb and the
 * partitions; network adapters (THT_HW_NET_ADAPTER) the adapter fields, with
 * addresses as "address/mask" texts; PCI devices pciClass. Floppy and optical
 * drives, ports, printers, sound and USB devices are THT_HW_GENERIC_DEVICE,
 * PCI and SCSI devices THT_SERVER_CONFIG_DEVICE. */
typedef struct TvlSimHostDevice {
  uint32_t kind; /* TVLSIM_DEV_* */
  const char* name;
  const char* id;
  TVL_GENERIC_DEVICE_STATE state;
  TVL_GENERIC_PCI_DEVICE_CLASS pciClass;
  uint64_t sizeMb;
  uint32_t partitionCount;
  const TvlSimHostPartition* partitions;
  TVL_HW_INFO_NET_ADAPTER_TYPE adapterType;
  uint32_t sysIndex;
  uint32_t vlanTag;
  const char* mac;
  TVL_BOOL dhcp;
  uint32_t addressCount;
  const char* const* addresses;
} TvlSimHostDevice;
/* A new server has a floppy drive ("/dev/fd0"), an optical drive
 * ("/dev/sr0"), the serial port "/dev/ttyS0", the parallel port
 * "/dev/parport0", the printer "office-printer", a sound output ("hw:0,0") and
 * a sound mixer ("mixer0"), a hard disk with two partitions ("/dev/sda"), the
 * network adapter "eth0" and a PCI network controller. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_AddHostDevice(const char* server, const TvlSimHostDevice* device);
TVL_SDK_EXPORT TVL_RESULT TvlSim_ClearHostDevices(const char* server);

/* Statistics of a server (vmUuid NULL) or of one of its VMs, as
 * TvlSrv_GetStatistics / TvlVm_GetStatistics report them from now on. Without
 * seeded figures a server reports an idle host built from its hardware. */
typedef struct TvlSimCpuStat {
  uint32_t usage;
  uint64_t totalTime, systemTime, userTime;
} TvlSimCpuStat;
typedef struct TvlSimProcStat {
  const char* command;
  uint32_t id;
  const char* owner;
  uint64_t totalMem, realMem, virtMem, startTime, totalTime, systemTime, userTime;
  uint32_t cpuUsage;
  TVL_PROCESS_STATE_TYPE state;
} TvlSimProcStat;
typedef struct TvlSimPartStat {
  const char* name;
  uint64_t used, free;
} TvlSimPartStat;
typedef struct TvlSimDiskStat {
  const char* name;
  uint64_t used, free;
  uint32_t partCount;
  const TvlSimPartStat* parts;
} TvlSimDiskStat;
typedef struct TvlSimUserStat {
  const char* user;
  const char* service;
  const char* host;
  uint64_t sessionTime;
} TvlSimUserStat;
typedef struct TvlSimIfaceStat {
  const char* name;
  uint64_t inBytes, inPackets, outBytes, outPackets;
} TvlSimIfaceStat;
typedef struct TvlSimStatistics {
  uint64_t osUptime, dispUptime;
  uint64_t totalRam, usedRam, freeRam, totalSwap, usedSwap, freeSwap;
  uint32_t cpuCount;
  const TvlSimCpuStat* cpus;
  uint32_t procCount;
  const TvlSimProcStat* procs;
  uint32_t diskCount;
  const TvlSimDiskStat* disks;
  uint32_t userCount;
  const TvlSimUserStat* users;
  uint32_t ifaceCount;
  const TvlSimIfaceStat* ifaces;
} TvlSimStatistics;
TVL_SDK_EXPORT TVL_RESULT TvlSim_SetStatistics(const char* server, const char* vmUuid, const TvlSimStatistics* stats);

/* Performance statistics of subscribed VMs (TvlVm_SubscribeToPerfStats): the
 * period of their TET_VM_PERFSTATS events in milliseconds (default 2000; 0:
 * none but the one a subscription sends), and a subscribed VM's guest moved on
 * by `seconds` with its event sent now (TVL_ERR_INVALID_ARG when the VM is not
 * subscribed). A running guest's CPU times, uptime, network and disk counters
 * grow with its load; they begin at 0 whenever it starts. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_SetPerfStatsPeriod(uint32_t ms);
TVL_SDK_EXPORT TVL_RESULT TvlSim_AdvanceGuest(const char* server, const char* vmUuid, uint32_t seconds);

/* API start: the versions TvlApi_Init accepts (default: 0x20000 to 0x50000). */
TVL_SDK_EXPORT TVL_RESULT TvlSim_SetApiVersions(const TVL_UINT32* versions, uint32_t count);
TVL_SDK_EXPORT int32_t TvlSim_GetApiInitCount(void);

/* Failure injection: among the calls of the SDK function that follow, the
 * calls firstCall (counted from 1) to firstCall + count - 1 fail at once with
 * code (a job-starting function returns a null handle instead). A new rule for
 * a function replaces the old one; count 0 removes it. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_FailFunction(const char* function, TVL_RESULT code, uint32_t firstCall,
                                              uint32_t count);
TVL_SDK_EXPORT void TvlSim_ClearFailures(void);

/* Counters: calls per SDK function (injected failures included), and
 * TvlHandle_AddRef / TvlHandle_Free calls per raw handle value. */
TVL_SDK_EXPORT uint64_t TvlSim_GetCallCount(const char* function);
TVL_SDK_EXPORT uint64_t TvlSim_GetAddRefCount(TVL_HANDLE handle);
TVL_SDK_EXPORT uint64_t TvlSim_GetFreeCount(TVL_HANDLE handle);
/* Calls that named a handle after its last TvlHandle_Free (a call on freed
 * memory on a host), counted since the last reset, TvlHandle_AddRef and
 * TvlHandle_Free included. The handles of the last 65,536 frees are known. */
TVL_SDK_EXPORT uint64_t TvlSim_GetFreedHandleCalls(void);
/* Wall time callers spent inside the exported SDK functions since the process
 * loaded the simulator (waits for jobs included; a call made from inside
 * another counts once) and the number of such calls, for benchmarks that
 * split a request's time between the simulator and its caller. Not in
 * TVLSIM_CONTROL_FUNCTIONS: resolve it by name. Never reset. */
TVL_SDK_EXPORT void TvlSim_GetCallTime(uint64_t* nanoseconds, uint64_t* calls);
/* Runs hook(data) on the caller's thread at the start of every call of the
 * named SDK function, before it looks at its arguments (NULL removes it), so
 * a test can act between a caller taking a handle and the SDK using it.
 * Named points inside jobs' work take hooks the same way (docs/simulator.md:
 * "point:restore-moved-in"). */
TVL_SDK_EXPORT TVL_RESULT TvlSim_SetCallHook(const char* function, void (*hook)(void* data), void* data);
/* False counts and lengths: among the calls of the named count or length
 * getter that follow, the calls firstCall to firstCall + count - 1 report
 * value instead of the real count (count 0 removes the rule). Getters that
 * take it: TvlApi_GetResultDescription (the length asked with a null buffer),
 * TvlStrList_GetItemsCount, TvlResult_GetParamsCount, TvlVmCfg_GetBootDevCount
 * and the count getters of the server configuration's lists (such as
 * TvlSrvCfg_GetNetAdaptersCount). While a rule is set, the item getters of
 * that list answer every index with the list's items over again (the index
 * modulo the real size), so a reader that trusts the count reads as many
 * items as it claims. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_SetFalseCount(const char* function, uint32_t value, uint32_t firstCall,
                                               uint32_t count);
/* How the servers answer TvlSrv_LookupTalvaneServers from now on (until a
 * reset): each answer takes delayMs (TVLSIM_ALWAYS: never comes). A lookup
 * that honours its time-out (the default, as on a host) ends when its answers
 * are in or its time-out passed, whichever is first, and drops the answers
 * that come later; one that does not (honourTimeout false, a faulty host)
 * ends only after its answers, calling the handler however late, and never
 * ends when they never come. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_SetLookupAnswers(uint32_t delayMs, TVL_BOOL honourTimeout);
/* References held on a handle now; 0 when it is not live. */
TVL_SDK_EXPORT uint32_t TvlSim_GetHandleRefs(TVL_HANDLE handle);
/* Live handles of a type; type 0 counts every type. */
TVL_SDK_EXPORT uint32_t TvlSim_GetLiveHandles(TVL_HANDLE_TYPE type);

/* Jobs. TvlSim_StartJob starts a scripted job in a session (NULL: the local
 * server, events to all its sessions) and returns its handle. TvlSim_ScriptJobs
 * makes the jobs that the named SDK function starts follow the script, for its
 * calls firstCall to firstCall + count - 1 from now on. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_StartJob(TVL_HANDLE hServer, const TvlSimJobScript* script, TVL_HANDLE* phJob);
TVL_SDK_EXPORT TVL_RESULT TvlSim_ScriptJobs(const char* function, const TvlSimJobScript* script,
                                            uint32_t firstCall, uint32_t count);

/* Events. TvlSim_CreateEvent makes an event object without delivering it (to
 * read it directly or to nest it in a parameter); its server is the given
 * session, if any. TvlSim_EmitEvent sends the event from `threads` threads,
 * `eventsPerThread` times each, to the handlers registered on the sessions of
 * its server (only the given session, when there is one) and on its VM; it
 * returns when all are queued. Deliveries run on the simulator's event
 * threads. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_CreateEvent(const TvlSimEvent* event, TVL_HANDLE* phEvent);
TVL_SDK_EXPORT TVL_RESULT TvlSim_EmitEvent(const TvlSimEvent* event, uint32_t threads, uint32_t eventsPerThread);
/* Number of callback calls made since the last reset. */
TVL_SDK_EXPORT uint64_t TvlSim_GetDeliveryCount(void);

/* Waits until no job step and no event delivery is queued or running;
 * TVL_ERR_TIMEOUT when that takes longer than timeoutMs. */
TVL_SDK_EXPORT TVL_RESULT TvlSim_WaitIdle(uint32_t timeoutMs);

#ifdef __cplusplus
}

#include <dlfcn.h>
#include <unistd.h>
#include <cstdlib>
#include <string>

namespace tvlsim {

// Path of the simulated SDK in the build tree: the one CTest names in
// QXP_BUILD_DIR, else the parent of the running program's directory (tests/
// and bench/ lie directly in the build tree).
inline std::string defaultLibraryPath(const char* variant = nullptr) {
  std::string dir;
  if (const char* build = std::getenv("QXP_BUILD_DIR"))
    dir = build;
  else {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("./x");
    dir = dir.substr(0, dir.rfind('/')) + "/..";
  }
  if (variant)
    return dir + "/sdk-variants/" + variant + "/libtvl_sdk.so.5";
  return dir + "/sdk/libtvl_sdk.so.5";
}

#define TVLSIM_CONTROL_FUNCTIONS(X)                                                                      \
  X(Reset) X(SetStateRoot) X(GetStateRoot) X(CreateServer) X(SetLocalServer) X(GetServerStateDir)       \
  X(OpenSession) X(GetSessionId) X(IsValidSessionId) X(GetServerPort) X(IssueConvertToken) X(AddVm) X(GetVmHome) X(GetVm) X(SetApiVersions)                \
  X(GetApiInitCount) X(FailFunction) X(ClearFailures) X(GetCallCount) X(GetAddRefCount) X(GetFreeCount) \
  X(GetHandleRefs) X(GetLiveHandles) X(GetFreedHandleCalls) X(SetCallHook) X(StartJob) X(ScriptJobs) X(CreateEvent) X(EmitEvent)             \
  X(GetDeliveryCount) X(WaitIdle) X(AddUser) X(SetServerOnline) X(SetHostInfo) X(AddHostDevice)           \
  X(ClearHostDevices) X(SetStatistics)                                                                   \
  X(SetVmSetting) X(GetVmSetting) X(SetVmDisabled) X(AddGuestUser)                                      \
  X(SetVmState) X(GetVmPowerFlags) \
  X(SetServerAddresses) X(GetLastMigrationFlags) X(SetFalseCount) X(SetLookupAnswers) X(SetPerfStatsPeriod) X(AdvanceGuest)

// The control functions of a simulated SDK that is already loaded in the
// process (RTLD_NOLOAD: resolving never loads a second copy).
struct Control {
#define TVLSIM_MEMBER(name) decltype(&::TvlSim_##name) name = nullptr;
  TVLSIM_CONTROL_FUNCTIONS(TVLSIM_MEMBER)
#undef TVLSIM_MEMBER

  // True when every control function was found.
  bool complete = false;

  static Control resolve(const std::string& libraryPath) {
    Control c;
    void* lib = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib)
      return c;
    c.complete = true;
#define TVLSIM_RESOLVE(name)                                                               \
  c.name = reinterpret_cast<decltype(&::TvlSim_##name)>(::dlsym(lib, "TvlSim_" #name)); \
  c.complete = c.complete && c.name != nullptr;
    TVLSIM_CONTROL_FUNCTIONS(TVLSIM_RESOLVE)
#undef TVLSIM_RESOLVE
    ::dlclose(lib);  // drops only the reference RTLD_NOLOAD took
    return c;
  }
};

}  // namespace tvlsim
#endif

#endif /* TVL_SIM_CONTROL_H */
