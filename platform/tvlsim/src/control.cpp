// The test-control API (TvlSim_*).
#include "tvl_sim_control.h"

#include "faults.h"
#include "sim.h"
#include "texts.h"

#include <thread>

using namespace tvlsim;

namespace {


// Copies one event parameter. A handle parameter is resolved through the handle table, and a
// handle that is not live makes the whole event fail with TVL_ERR_INVALID_HANDLE. A handle
// parameter with a null handle keeps no object. Binary bytes are copied only when the buffer is
// non-null, bufferSize of them.
TVL_RESULT buildParam(const TvlSimEventParam& in, EventParamSP& out) {
  auto p = std::make_shared<EventParam>();
  p->name = str(in.name);
  p->kind = in.kind;
  p->text = str(in.text);
  p->number = in.number;
  if (in.kind == TPFD_HANDLE && in.handle) {
    p->object = sim().handles.find(in.handle);
    if (!p->object)
      return TVL_ERR_INVALID_HANDLE;
  }
  if (in.kind == TPFD_BINARY && in.buffer)
    p->bytes.assign(static_cast<const char*>(in.buffer), static_cast<const char*>(in.buffer) + in.bufferSize);
  out = std::move(p);
  return TVL_ERR_SUCCESS;
}

// A checked copy of an event description, from which one event per receiver is made.
struct EventTemplate {
  // host and session are checked once in load, and then shared by every event that make builds.
  HostSP host;
  SessionSP session;
  JobSP job;
  std::vector<EventParamSP> params;
  // This points into the caller's description and is read again by make. The template therefore
  // only serves within the exported call that loaded it.
  const TvlSimEvent* spec = nullptr;

  // Checks run in this order: the argument arrays, the session handle, server against session, VM,
  // job, then each parameter. The first failure returns its result and the partly filled template
  // is discarded.
  TVL_RESULT load(const TvlSimEvent* e) {
    if (!e || (e->paramCount && !e->params))
      return TVL_ERR_INVALID_ARG;
    spec = e;
    if (e->session) {
      session = sim().find<Session>(e->session, THT_SERVER);
      if (!session)
        return TVL_ERR_INVALID_HANDLE;
      host = session->host();
      // A server name that names a host other than the session's is rejected, rather than one of
      // the two being chosen.
      if (e->server && host != sim().host(e->server))
        return TVL_ERR_INVALID_ARG;
    } else {
      // Without a session the host comes from the server name alone; when nothing matches, the
      // check below gives TVL_ERR_INVALID_ARG.
      host = sim().host(e->server);
    }
    if (!host)
      return TVL_ERR_INVALID_ARG;
    if (e->vmUuid && !host->findVm(e->vmUuid, nullptr))
      return TVL_ERR_VM_UUID_NOT_FOUND;
    // The job is optional; a non-null handle must name a live job.
    if (e->job && !(job = sim().find<Job>(e->job, THT_JOB)))
      return TVL_ERR_INVALID_HANDLE;
    for (uint32_t i = 0; i < e->paramCount; ++i) {
      EventParamSP p;
      if (TVL_RESULT r = buildParam(e->params[i], p))
        return r;
      params.push_back(std::move(p));
    }
    return TVL_ERR_SUCCESS;
  }

  // Builds a fresh event for one receiver. Missing texts fall back to the result table's entry for
  // errCode, or to "" when errCode has none. A missing issuer id falls back to the VM uuid, then
  // to the host's id.
  EventSP make(const SessionSP& session, const VmObjectSP& vm) const {
    auto ev = std::make_shared<Event>();
    ev->eventType = spec->type;
    ev->errCode = spec->errCode;
    const ResultText* r = findResult(spec->errCode);
    ev->briefText = spec->briefText ? spec->briefText : (r ? r->brief : "");
    ev->fullText = spec->fullText ? spec->fullText : (r ? r->full : "");
    ev->issuerType = spec->issuerType;
    ev->issuerId = spec->issuerId ? spec->issuerId : (spec->vmUuid ? spec->vmUuid : host->id());
    ev->answerRequired = spec->answerRequired != 0;
    ev->canBeIgnored = spec->canBeIgnored != 0;
    ev->server = session;
    ev->vm = vm;
    ev->job = job;
    // Each event owns its parameters, so each parameter has one event.
    for (const EventParamSP& p : params) {
      auto copy = std::make_shared<EventParam>();
      copy->name = p->name;
      copy->kind = p->kind;
      copy->text = p->text;
      copy->number = p->number;
      copy->object = p->object;
      copy->bytes = p->bytes;
      ev->params.push_back(std::move(copy));
    }
    return ev;
  }
};

// Copies a job script. Counts paired with null arrays are refused. Each result handle must be
// live; the first that is not stops the copy with TVL_ERR_INVALID_HANDLE and leaves out partly
// filled.
TVL_RESULT loadScript(const TvlSimJobScript* in, JobScript& out) {
  if (!in || (in->resultTextCount && !in->resultTexts) || (in->resultHandleCount && !in->resultHandles))
    return TVL_ERR_INVALID_ARG;
  out.durationMs = in->durationMs;
  out.progressEvents = in->progressEvents;
  out.progressEventType = in->progressEventType;
  out.progressParamIndex = in->progressParamIndex;
  out.retCode = in->retCode;
  out.errorText = str(in->errorText);
  for (uint32_t i = 0; i < in->resultTextCount; ++i)
    out.resultTexts.push_back(str(in->resultTexts[i]));
  for (uint32_t i = 0; i < in->resultHandleCount; ++i) {
    ObjectSP o = sim().handles.find(in->resultHandles[i]);
    if (!o)
      return TVL_ERR_INVALID_HANDLE;
    out.resultObjects.push_back(std::move(o));
  }
  return TVL_ERR_SUCCESS;
}

}  // namespace

TVLSIM_EXPORT void TvlSim_Reset(void) { sim().reset(); }

TVLSIM_EXPORT TVL_RESULT TvlSim_SetStateRoot(const char* directory) {
  // guarded turns an escaping exception into a result, since nothing may cross the C boundary.
  return guarded([&] { return sim().setStateRoot(str(directory)); });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_GetStateRoot(char* buffer, uint32_t* length) {
  return guarded([&] { return copyText(sim().stateRoot(), buffer, length); });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_CreateServer(const char* name, const char* stateDirectory) {
  return guarded([&] { return sim().createHost(str(name), str(stateDirectory)); });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_SetLocalServer(const char* name) {
  return guarded([&] { return sim().setLocalHost(str(name)); });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_GetServerStateDir(const char* server, char* buffer, uint32_t* length) {
  return guarded([&] {
    HostSP host = sim().host(server);
    // An unknown server is TVL_ERR_INVALID_ARG.
    return host ? copyText(host->stateDir(), buffer, length) : TVL_ERR_INVALID_ARG;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_OpenSession(const char* server, TVL_HANDLE* phServer) {
  return guarded([&] {
    HostSP host = sim().host(server);
    if (!host || !phServer)
      return TVL_ERR_INVALID_ARG;
    // A session that cannot be opened on a known host is reported as a failed connection.
    SessionSP session = sim().openSession(host);
    if (!session)
      return TVL_ERR_CANT_CONNECT_TO_SERVER;
    sim().handOut(session, phServer);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_GetSessionId(TVL_HANDLE hServer, char* buffer, uint32_t* length) {
  return guarded([&] {
    SessionSP s = sim().find<Session>(hServer, THT_SERVER);
    return s ? copyText(s->sessionId(), buffer, length) : TVL_ERR_INVALID_HANDLE;
  });
}

TVLSIM_EXPORT TVL_BOOL TvlSim_IsValidSessionId(const char* server, const char* sessionId) {
  HostSP host = sim().host(server);
  return host && sessionId && host->isValidSession(sessionId);
}

TVLSIM_EXPORT TVL_RESULT TvlSim_GetServerPort(const char* server, uint16_t* port) {
  return guarded([&] {
    HostSP host = sim().host(server);
    if (!host || !port)
      return TVL_ERR_INVALID_ARG;
    *port = host->commands().open();
    return *port ? TVL_ERR_SUCCESS : TVL_ERR_FAILURE;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_IssueConvertToken(const char* server, char* buffer, uint32_t* length) {
  return guarded([&] {
    HostSP host = sim().host(server);
    if (!host || !length)
      return TVL_ERR_INVALID_ARG;
    // Only length is required here; buffer goes on to copyText as given.
    return copyText(host->issueConvertToken(), buffer, length);
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_AddVm(const char* server, const char* vmUuid, const char* vmName) {
  return guarded([&] {
    HostSP host = sim().host(server);
    // An empty uuid is refused as well as a null one; the VM name may be null.
    if (!host || !vmUuid || !*vmUuid)
      return TVL_ERR_INVALID_ARG;
    return host->addVm(VmRecord{vmUuid, str(vmName)}) ? TVL_ERR_SUCCESS : TVL_ERR_FAILURE;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_GetVmHome(const char* server, const char* vmUuid, char* buffer, uint32_t* length) {
  return guarded([&] {
    HostSP host = sim().host(server);
    VmModelSP vm = host && vmUuid ? host->vms().find(vmUuid) : nullptr;
    if (!vm)
      return TVL_ERR_INVALID_ARG;
    std::string bundle;
    {
      // The bundle is copied under the VM's own mutex, so copyText runs without holding it.
      std::lock_guard<std::mutex> lock(vm->mutex);
      bundle = vm->bundle;
    }
    // A VM with no bundle gives TVL_ERR_NO_DATA rather than an empty text.
    return bundle.empty() ? TVL_ERR_NO_DATA : copyText(bundle, buffer, length);
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_GetVm(TVL_HANDLE hServer, const char* vmUuid, TVL_HANDLE* phVm) {
  return guarded([&] {
    SessionSP s = sim().find<Session>(hServer, THT_SERVER);
    if (!s)
      return TVL_ERR_INVALID_HANDLE;
    // The handle is checked before the arguments, so a bad handle is reported even when the
    // arguments are also null.
    if (!vmUuid || !phVm)
      return TVL_ERR_INVALID_ARG;
    VmObjectSP vm = s->vm(vmUuid);
    if (!vm)
      return TVL_ERR_VM_UUID_NOT_FOUND;
    sim().handOut(vm, phVm);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_SetApiVersions(const TVL_UINT32* versions, uint32_t count) {
  return guarded([&] {
    // A count of 0 accepts a null array and sets an empty list.
    if (count && !versions)
      return TVL_ERR_INVALID_ARG;
    sim().setApiVersions(std::vector<uint32_t>(versions, versions + count));
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT int32_t TvlSim_GetApiInitCount(void) { return sim().apiInitCount(); }

TVLSIM_EXPORT TVL_RESULT TvlSim_FailFunction(const char* function, TVL_RESULT code, uint32_t firstCall,
                                             uint32_t count) {
  return guarded([&] {
    if (!function || !*function)
      return TVL_ERR_INVALID_ARG;
    // get creates the record on first use. A rule can therefore be set before any call, and the
    // name is not checked against the exported functions.
    functions().get(function).failCalls(code, firstCall, count);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT void TvlSim_ClearFailures(void) {
  functions().clearFailures();  // the call counters stay
}

TVLSIM_EXPORT uint64_t TvlSim_GetCallCount(const char* function) {
  // find creates nothing, so a name never called or armed gives 0.
  Function* f = function ? functions().find(function) : nullptr;
  return f ? f->calls() : 0;
}

TVLSIM_EXPORT uint64_t TvlSim_GetAddRefCount(TVL_HANDLE handle) { return sim().handles.addRefCalls(handle); }
TVLSIM_EXPORT uint64_t TvlSim_GetFreeCount(TVL_HANDLE handle) { return sim().handles.freeCalls(handle); }
TVLSIM_EXPORT uint32_t TvlSim_GetHandleRefs(TVL_HANDLE handle) { return sim().handles.refs(handle); }
TVLSIM_EXPORT uint32_t TvlSim_GetLiveHandles(TVL_HANDLE_TYPE type) { return sim().handles.count(type); }
TVLSIM_EXPORT uint64_t TvlSim_GetFreedHandleCalls(void) { return sim().handles.freedHandleCalls(); }

TVLSIM_EXPORT TVL_RESULT TvlSim_SetCallHook(const char* function, void (*hook)(void* data), void* data) {
  return guarded([&] {
    if (!function || !*function)
      return TVL_ERR_INVALID_ARG;
    // A null hook removes the function's hook.
    functions().get(function).setHook(hook, data);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_SetFalseCount(const char* function, uint32_t value, uint32_t firstCall,
                                              uint32_t count) {
  return guarded([&] {
    if (!function || !*function)
      return TVL_ERR_INVALID_ARG;
    setFalseCount(function, value, firstCall, count);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_SetLookupAnswers(uint32_t delayMs, TVL_BOOL honourTimeout) {
  // The settings are stored without checks, and the call always succeeds.
  setLookupAnswers(LookupAnswers{delayMs, honourTimeout != 0});
  return TVL_ERR_SUCCESS;
}

TVLSIM_EXPORT TVL_RESULT TvlSim_StartJob(TVL_HANDLE hServer, const TvlSimJobScript* script, TVL_HANDLE* phJob) {
  return guarded([&] {
    if (!phJob)
      return TVL_ERR_INVALID_ARG;
    JobScript s;
    if (TVL_RESULT r = loadScript(script, s))
      return r;
    EventScope scope;
    // With a session handle the job belongs to that session and its host. Without one, only a host
    // is chosen, the one host(nullptr) gives.
    if (hServer) {
      scope.session = sim().find<Session>(hServer, THT_SERVER);
      if (!scope.session)
        return TVL_ERR_INVALID_HANDLE;
      scope.host = scope.session->host();
    } else {
      scope.host = sim().host(nullptr);
    }
    *phJob = sim().startScripted(scope, s);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_ScriptJobs(const char* function, const TvlSimJobScript* script, uint32_t firstCall,
                                           uint32_t count) {
  return guarded([&] {
    if (!function || !*function)
      return TVL_ERR_INVALID_ARG;
    JobScript s;
    // With count 0 the script is not read, so it may be null.
    if (count != 0)
      if (TVL_RESULT r = loadScript(script, s))
        return r;
    sim().scriptJobs(function, s, firstCall, count);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_CreateEvent(const TvlSimEvent* event, TVL_HANDLE* phEvent) {
  return guarded([&] {
    if (!phEvent)
      return TVL_ERR_INVALID_ARG;
    EventTemplate t;
    if (TVL_RESULT r = t.load(event))
      return r;
    // A VM object is attached only when the event has both a session and a VM uuid.
    VmObjectSP vm = t.session && event->vmUuid ? t.session->vm(event->vmUuid) : nullptr;
    sim().handOut(t.make(t.session, vm), phEvent);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_EmitEvent(const TvlSimEvent* event, uint32_t threads, uint32_t eventsPerThread) {
  return guarded([&] {
    EventTemplate t;
    if (TVL_RESULT r = t.load(event))
      return r;
    // This range is checked after the template has loaded, so errors in the description are
    // reported first.
    if (threads == 0 || threads > 256)
      return TVL_ERR_INVALID_ARG;
    EventScope scope{t.host, t.session, event->vmUuid ? event->vmUuid : ""};
    const auto emit = [&] {
      for (uint32_t i = 0; i < eventsPerThread; ++i)
        sim().hub().send(scope, [&](const SessionSP& s, const VmObjectSP& vm) { return t.make(s, vm); });
    };
    std::vector<std::thread> emitters;
    // The calling thread is one of the emitters, so threads - 1 are started. Example: threads 4
    // and eventsPerThread 10 start 3 threads, and 4 × 10 = 40 sends are made in all.
    for (uint32_t i = 1; i < threads; ++i)
      emitters.emplace_back(emit);
    emit();
    // The call returns only after every emitter has finished its sends.
    for (std::thread& th : emitters)
      th.join();
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT uint64_t TvlSim_GetDeliveryCount(void) { return sim().hub().deliveries(); }

TVLSIM_EXPORT TVL_RESULT TvlSim_WaitIdle(uint32_t timeoutMs) {
  // waitIdle returning false is reported as TVL_ERR_TIMEOUT.
  return sim().waitIdle(timeoutMs) ? TVL_ERR_SUCCESS : TVL_ERR_TIMEOUT;
}

// ------------------------------------------------------------- server model

TVLSIM_EXPORT TVL_RESULT TvlSim_AddUser(const char* server, const char* user, const char* password, TVL_BOOL admin) {
  return guarded([&] {
    HostSP host = sim().host(server);
    // The password may be empty but not null; the user name must be non-empty.
    if (!host || !user || !*user || !password)
      return TVL_ERR_INVALID_ARG;
    host->server().addAccount(user, password, admin != 0);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_SetServerOnline(const char* server, TVL_BOOL online) {
  return guarded([&] {
    HostSP host = sim().host(server);
    if (!host)
      return TVL_ERR_INVALID_ARG;
    sim().setHostOnline(host, online != 0);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_SetHostInfo(const char* server, const TvlSimHostInfo* info) {
  return guarded([&] {
    HostSP host = sim().host(server);
    if (!host || !info)
      return TVL_ERR_INVALID_ARG;
    // Every field is taken from info except productVersion and hostName. Those keep their current
    // values when info leaves them null.
    HostHardware hw = host->server().hardware();
    hw.cpuCount = info->cpuCount;
    hw.cpuSpeedMhz = info->cpuSpeedMhz;
    hw.cpuModel = str(info->cpuModel);
    hw.cpuMode = info->cpuMode;
    hw.cpuHvt = info->cpuHvt;
    hw.vtd = info->vtdSupported != 0;
    hw.ramMb = info->ramMb;
    hw.osType = info->osType;
    hw.osMajor = info->osMajor;
    hw.osMinor = info->osMinor;
    hw.osSubMinor = info->osSubMinor;
    hw.osName = str(info->osName);
    hw.usb = info->usbSupported != 0;
    hw.soundDefault = info->soundDefaultEnabled != 0;
    if (info->productVersion)
      hw.productVersion = info->productVersion;
    if (info->hostName)
      hw.hostName = info->hostName;
    host->server().setHardware(std::move(hw));
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_AddHostDevice(const char* server, const TvlSimHostDevice* in) {
  return guarded([&] {
    HostSP host = sim().host(server);
    // kind must lie in the range TVLSIM_DEV_FLOPPY_DISK to TVLSIM_DEV_USB. Any non-zero count with
    // a null array is refused.
    if (!host || !in || in->kind < TVLSIM_DEV_FLOPPY_DISK || in->kind > TVLSIM_DEV_USB ||
        (in->partitionCount && !in->partitions) || (in->addressCount && !in->addresses))
      return TVL_ERR_INVALID_ARG;
    HostDevice d;
    d.kind = in->kind;
    d.name = str(in->name);
    d.id = str(in->id);
    d.state = in->state;
    d.pciClass = in->pciClass;
    d.sizeMb = in->sizeMb;
    for (uint32_t i = 0; i < in->partitionCount; ++i) {
      const TvlSimHostPartition& p = in->partitions[i];
      // The last field is the partition's position in the given array.
      d.partitions.push_back(HostPartition{str(p.name), str(p.sysName), p.sizeMb, i});
    }
    d.adapterType = in->adapterType;
    d.sysIndex = in->sysIndex;
    d.vlanTag = in->vlanTag;
    d.mac = str(in->mac);
    d.dhcp = in->dhcp != 0;
    for (uint32_t i = 0; i < in->addressCount; ++i)
      d.addresses.push_back(str(in->addresses[i]));
    host->server().addDevice(std::move(d));
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlSim_ClearHostDevices(const char* server) {
  return guarded([&] {
    HostSP host = sim().host(server);
    if (!host)
      return TVL_ERR_INVALID_ARG;
    host->server().clearDevices();
    return TVL_ERR_SUCCESS;
  });
}

namespace {

// Appends count converted items to out. A non-zero count with a null array gives false and appends
// nothing.
template <class In, class Out, class Convert>
bool copyItems(const In* in, uint32_t count, std::vector<Out>& out, Convert convert) {
  if (count && !in)
    return false;
  for (uint32_t i = 0; i < count; ++i)
    out.push_back(convert(in[i]));
  return true;
}

}  // namespace

TVLSIM_EXPORT TVL_RESULT TvlSim_SetStatistics(const char* server, const char* vmUuid, const TvlSimStatistics* in) {
  return guarded([&] {
    HostSP host = sim().host(server);
    if (!host || !in)
      return TVL_ERR_INVALID_ARG;
    // A null vmUuid stores the host's own statistics, under the key "".
    if (vmUuid && !host->findVm(vmUuid, nullptr))
      return TVL_ERR_VM_UUID_NOT_FOUND;
    Statistics s;
    s.osUptime = in->osUptime;
    s.dispUptime = in->dispUptime;
    s.totalRam = in->totalRam;
    s.usedRam = in->usedRam;
    s.freeRam = in->freeRam;
    s.totalSwap = in->totalSwap;
    s.usedSwap = in->usedSwap;
    s.freeSwap = in->freeSwap;
    bool ok = copyItems(in->cpus, in->cpuCount, s.cpus, [](const TvlSimCpuStat& c) {
      return CpuStat{c.usage, c.totalTime, c.systemTime, c.userTime};
    });
    ok = ok && copyItems(in->procs, in->procCount, s.procs, [](const TvlSimProcStat& p) {
      ProcStat o;
      o.command = str(p.command);
      o.owner = str(p.owner);
      o.id = p.id;
      o.totalMem = p.totalMem;
      o.realMem = p.realMem;
      o.virtMem = p.virtMem;
      o.startTime = p.startTime;
      o.totalTime = p.totalTime;
      o.systemTime = p.systemTime;
      o.userTime = p.userTime;
      o.cpuUsage = p.cpuUsage;
      o.state = p.state;
      return o;
    });
    // A disk count with a null array fails here, since copyItems is not used for the disks
    // themselves.
    for (uint32_t i = 0; ok && i < in->diskCount; ++i) {
      if (!in->disks) {
        ok = false;
        break;
      }
      const TvlSimDiskStat& d = in->disks[i];
      DiskStat disk{str(d.name), d.used, d.free, {}};
      ok = copyItems(d.parts, d.partCount, disk.parts,
                     [](const TvlSimPartStat& p) { return PartStat{str(p.name), p.used, p.free}; });
      // A disk is kept even when its parts failed, but ok is false then and the whole record is
      // discarded.
      s.disks.push_back(std::move(disk));
    }
    ok = ok && copyItems(in->users, in->userCount, s.users, [](const TvlSimUserStat& u) {
      return UserStat{str(u.user), str(u.service), str(u.host), u.sessionTime};
    });
    ok = ok && copyItems(in->ifaces, in->ifaceCount, s.ifaces, [](const TvlSimIfaceStat& f) {
      return IfaceStat{str(f.name), f.inBytes, f.inPackets, f.outBytes, f.outPackets};
    });
    // Any invalid array leaves the statistics already stored unchanged.
    if (!ok)
      return TVL_ERR_INVALID_ARG;
    host->server().setStatistics(vmUuid ? vmUuid : "", std::move(s));
    return TVL_ERR_SUCCESS;
  });
}
