// Exported functions of a VM's guest side: its display (connection, screen
// size, screen captures written as real PNG pictures), guest-account
// authentication and performance statistics.
#include "perf_feed.h"
#include "state_file.h"
#include "tvl_sim_control.h"
#include "vm_util.h"

#include <array>
#include <atomic>

using namespace tvlsim;

namespace {

// The guest screen of a running or paused VM.
constexpr uint32_t kScreenWidth = 1024, kScreenHeight = 768;

// Only running and paused VMs have a screen; capture, display connection and screen size all
// refuse every other state with TVL_ERR_VM_WRONG_STATE.
bool hasScreen(VIRTUAL_MACHINE_STATE s) { return s == VMS_RUNNING || s == VMS_PAUSED; }

// -------------------------------------------------------------- PNG writer

uint32_t crc32(const std::string& bytes, uint32_t crc = 0) {
  // The 256-entry table is built once, on first use, from the reflected polynomial 0xEDB88320,
  // which is the CRC-32 that PNG chunks carry.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // The running value is inverted on entry and exit, so the default crc of 0 starts the register
  // at all ones.
  crc = ~crc;
  for (unsigned char b : bytes)
    crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Writes v big-endian, as PNG requires: 13 becomes the bytes 00 00 00 0D.
void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((v >> shift) & 0xFF);
}

// The length field counts only data, while the CRC covers the four type bytes plus data; IEND with
// empty data gets length 0 and the CRC of "IEND" alone.
void chunk(std::string& png, const char* type, const std::string& data) {
  putU32(png, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  putU32(png, crc32(body));
}

// An RGB picture of the guest screen's region: a gradient that depends on the
// VM, so pictures of different VMs differ. Stored (uncompressed) deflate.
std::string pngOf(uint32_t width, uint32_t height, uint32_t seed) {
  // Each row is a filter byte followed by 3 bytes per pixel, so a 4x2 picture needs (4*3+1)*2 = 26
  // bytes.
  std::string raw;
  raw.reserve((width * 3 + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    for (uint32_t x = 0; x < width; ++x) {
      // Red ramps across the row and is XORed with the seed's low byte: for width 1024, x = 512
      // gives 512*255/1024 = 127 before the XOR. Green does the same down the rows with the seed's
      // second byte, and blue is the seed's third byte throughout.
      raw += static_cast<char>((x * 255 / (width ? width : 1)) ^ (seed & 0xFF));
      raw += static_cast<char>((y * 255 / (height ? height : 1)) ^ ((seed >> 8) & 0xFF));
      raw += static_cast<char>((seed >> 16) & 0xFF);
    }
  }
  // z holds a zlib stream: this header, then stored deflate blocks of raw, then an Adler-32
  // trailer.
  std::string z = "\x78\x01";
  // A stored block holds at most 65535 bytes, so 200,000 raw bytes become blocks of 65535, 65535,
  // 65535 and 3395. The at == 0 test still emits one empty final block if raw is empty.
  for (size_t at = 0; at < raw.size() || at == 0;) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    // The first byte marks the final block (BFINAL set, type 0 = stored). LEN follows as two
    // little-endian bytes, then NLEN, its one's complement, as two more.
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z.append(raw, at, n);
    at += n;
    if (last)
      break;
  }
  // Adler-32 over the uncompressed bytes: a starts at 1 and b at 0, both taken modulo 65521, and b
  // sits in the high half of the big-endian trailer.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  putU32(z, (b << 16) | a);

  // IHDR data is width and height as big-endian 32-bit values, followed by the five format bytes.
  std::string ihdr;
  putU32(ihdr, width);
  putU32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

// Writes the region (width or height -1: to the screen's edge), scaled to
// the target size when one is given, as a picture file.
TVL_RESULT capture(TVL_HANDLE hVm, TVL_CONST_STR file, TVL_IMAGE_FORMAT format, TVL_INT32 x, TVL_INT32 y,
                   TVL_INT32 width, TVL_INT32 height, uint32_t targetWidth, uint32_t targetHeight) {
  // Handle, path, origin and format are checked before the VM mutex is taken. The path must be
  // absolute and non-empty, and the origin must lie inside the 1024x768 screen.
  VmObjectSP vm = vmOf(hVm);
  if (!vm)
    return TVL_ERR_INVALID_HANDLE;
  const std::string path = str(file);
  if (path.empty() || path[0] != '/' || x < 0 || y < 0 || width < -1 || height < -1 ||
      static_cast<uint32_t>(x) >= kScreenWidth || static_cast<uint32_t>(y) >= kScreenHeight)
    return TVL_ERR_INVALID_ARG;
  if (format != TIF_PNG)
    return TVL_ERR_UNSUPPORTED_OPERATION;
  // The VM's state, display connection and uuid are read under the mutex. The picture is built and
  // written after the lock is released, so the mutex is not held during file I/O.
  VmModel& m = *vm->model();
  uint32_t seed;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (TVL_RESULT r = checkVm(m))
      return r;
    if (!hasScreen(m.state))
      return TVL_ERR_VM_WRONG_STATE;
    // A screen also needs an earlier TvlDevDisplay_ConnectToVm on this VM object; DisconnectFromVm
    // clears the flag.
    if (!vm->displayConnected.load())
      return TVL_ERR_FAILURE;  // as on a host: no display connection, no screen
    // The seed comes from the uuid, so repeated captures of one VM give the same colours while
    // different VMs differ.
    seed = crc32(m.uuid);
  }
  // The region is clipped to the screen's edge. With x = 1000, width -1 gives 24 and width 100
  // gives min(100, 24) = 24. Width 0 stays 0 and is refused below.
  uint32_t w = width < 0 ? kScreenWidth - x : std::min<uint32_t>(width, kScreenWidth - x);
  uint32_t h = height < 0 ? kScreenHeight - y : std::min<uint32_t>(height, kScreenHeight - y);
  // A target size replaces the clipped region's size entirely, capped at 4096 per side. Only the
  // scaled entry point passes non-zero targets.
  if (targetWidth && targetHeight) {
    w = std::min<uint32_t>(targetWidth, 4096);
    h = std::min<uint32_t>(targetHeight, 4096);
  }
  if (w == 0 || h == 0)
    return TVL_ERR_INVALID_ARG;
  // The file is written through writeAtomically, whose false result becomes TVL_ERR_FAILURE.
  return writeAtomically(path, pngOf(w, h, seed)) ? TVL_ERR_SUCCESS : TVL_ERR_FAILURE;
}

}  // namespace

TVLSIM_EXPORT TVL_HANDLE TvlDevDisplay_ConnectToVm(TVL_HANDLE hVm, TVL_UINT32 nFlags) {
  (void)nFlags;
  // The work runs as a VM job, and the returned handle is the job's. The flag is set only while
  // the VM is running or paused.
  return TVLSIM_VM_JOB(TvlDevDisplay_ConnectToVm, hVm, [](JobRun& run, VmObject& vm, VmModel& m, const HostSP&) {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (TVL_RESULT r = checkVm(m))
      return failOnVm(run, r, m);
    if (!hasScreen(m.state))
      return failOnVm(run, TVL_ERR_VM_WRONG_STATE, m);
    vm.displayConnected = true;
    run.succeed(nullptr);
  });
}

// Clears the flag with no VM lock and no state check, so it succeeds in any state for a valid
// handle.
TVLSIM_EXPORT TVL_RESULT TvlDevDisplay_DisconnectFromVm(TVL_HANDLE hVm) {
  return TVLSIM_CALL(TvlDevDisplay_DisconnectFromVm, [&] {
    VmObjectSP vm = vmOf(hVm);
    if (!vm)
      return TVL_ERR_INVALID_HANDLE;
    vm->displayConnected = false;
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlDevDisplay_GetScreenSize(TVL_HANDLE hVm, TVL_IO_SCREEN_SIZE* pScreenSize) {
  return TVLSIM_CALL(TvlDevDisplay_GetScreenSize, [&] {
    VmObjectSP vm = vmOf(hVm);
    if (!vm)
      return TVL_ERR_INVALID_HANDLE;
    if (!pScreenSize)
      return TVL_ERR_INVALID_ARG;
    // The screen size is fixed; the mutex only guards the state check.
    std::lock_guard<std::mutex> lock(vm->model()->mutex);
    if (!hasScreen(vm->model()->state))
      return TVL_ERR_VM_WRONG_STATE;
    *pScreenSize = TVL_IO_SCREEN_SIZE{kScreenWidth, kScreenHeight, 32, 60};
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlDevDisplay_SyncCaptureScreenRegionToFile(TVL_HANDLE hVm, TVL_CONST_STR sFileName,
                                                                     TVL_IMAGE_FORMAT nFormat,
                                                                     TVL_INT32 nCompression, TVL_INT32 nX,
                                                                     TVL_INT32 nY, TVL_INT32 nWidth,
                                                                     TVL_INT32 nHeight) {
  (void)nCompression;
  // Target size 0x0 tells capture not to scale, so the clipped region's own size is used.
  return TVLSIM_CALL(TvlDevDisplay_SyncCaptureScreenRegionToFile,
                     [&] { return capture(hVm, sFileName, nFormat, nX, nY, nWidth, nHeight, 0, 0); });
}

TVLSIM_EXPORT TVL_RESULT TvlDevDisplay_SyncCaptureScaledScreenRegionToFile(
    TVL_HANDLE hVm, TVL_CONST_STR sFileName, TVL_IMAGE_FORMAT nFormat, TVL_INT32 nCompression, TVL_INT32 nX,
    TVL_INT32 nY, TVL_INT32 nWidth, TVL_INT32 nHeight, TVL_UINT32 nTargetWidth, TVL_UINT32 nTargetHeight) {
  (void)nCompression;
  // Zero targets are refused here because capture reads 0 as "no scaling".
  return TVLSIM_CALL(TvlDevDisplay_SyncCaptureScaledScreenRegionToFile, [&] {
    if (nTargetWidth == 0 || nTargetHeight == 0)
      return TVL_ERR_INVALID_ARG;
    return capture(hVm, sFileName, nFormat, nX, nY, nWidth, nHeight, nTargetWidth, nTargetHeight);
  });
}

// Checks a guest account of a running VM with guest tools.
TVLSIM_EXPORT TVL_HANDLE TvlVm_AuthWithGuestSecurityDb(TVL_HANDLE hVm, TVL_CONST_STR sUserName,
                                                       TVL_CONST_STR sUserPassword, TVL_UINT32 nFlags) {
  (void)nFlags;
  // The strings are copied before the job starts, since the caller's pointers need not outlive
  // this call.
  const std::string user = str(sUserName), password = str(sUserPassword);
  return TVLSIM_VM_JOB(TvlVm_AuthWithGuestSecurityDb, hVm,
                       [user, password](JobRun& run, VmObject&, VmModel& m, const HostSP&) {
                         std::lock_guard<std::mutex> lock(m.mutex);
                         // Authentication needs a running VM, and guest tools that are installed
                         // or outdated. An empty user name never authenticates, and the password
                         // must match the stored one exactly.
                         if (TVL_RESULT r = checkVm(m, {VMS_RUNNING}))
                           return failOnVm(run, r, m);
                         if (m.tools != TTS_INSTALLED && m.tools != TTS_OUTDATED)
                           return run.failWithParameters(TVL_ERR_GUEST_TOOLS_MESSAGE, {"The guest tools are not installed."});
                         auto it = m.guestUsers.find(user);
                         if (user.empty() || it == m.guestUsers.end() || it->second != password)
                           return run.fail(TVL_ERR_AUTHENTICATION_FAILED, {});
                         run.succeed(nullptr);
                       });
}

// Subscribes the VM's performance statistics: one TET_VM_PERFSTATS event
// follows at once, then one every period (perf_feed.h).
TVLSIM_EXPORT TVL_HANDLE TvlVm_SubscribeToPerfStats(TVL_HANDLE hVm, TVL_CONST_STR sFilter) {
  // The filter is copied for the job. Its content is not used beyond refusing an empty one.
  const std::string filter = str(sFilter);
  return TVLSIM_VM_JOB(TvlVm_SubscribeToPerfStats, hVm,
                       [filter](JobRun& run, VmObject&, VmModel& m, const HostSP& host) {
                         std::string uuid;
                         {
                           std::lock_guard<std::mutex> lock(m.mutex);
                           // Only the uuid is taken under the lock, so perfSubscribe runs without
                           // holding the VM mutex. The VM is checked before the filter, so a bad
                           // VM reports its own error first.
                           if (TVL_RESULT r = checkVm(m))
                             return failOnVm(run, r, m);
                           uuid = m.uuid;
                         }
                         if (filter.empty())
                           return run.fail(TVL_ERR_INVALID_ARG, {});
                         run.succeed(nullptr);
                         perfSubscribe(host, uuid);
                       });
}

// ---------------------------------------------------------------- VM lock

namespace {

// Lock and unlock share this job; lockedBy 0 means unlocked. Locking when already locked by this
// session succeeds and leaves it locked, unlocking an unlocked VM is denied, and any lock held by
// another edit key denies both.
TVL_HANDLE lockJob(Function& fn, TVL_HANDLE hVm, bool lock) {
  return vmJob(fn, hVm, [lock](JobRun& run, VmObject& vm, VmModel& m, const HostSP&) {
    // The edit key is taken before the VM mutex, so it identifies this VM object's session and not
    // the model.
    const uintptr_t me = editKey(vm);
    std::lock_guard<std::mutex> guard(m.mutex);
    if (TVL_RESULT r = checkVm(m))
      return failOnVm(run, r, m);
    if (m.lockedBy != 0 && m.lockedBy != me)
      return run.fail(TVL_ERR_ACCESS_DENIED, {"The virtual machine is locked by another session."});
    if (!lock && m.lockedBy == 0)
      return run.fail(TVL_ERR_ACCESS_DENIED, {"The virtual machine is not locked."});
    m.lockedBy = lock ? me : 0;
    run.succeed(nullptr);
  });
}

// A session in a VM's guest; closed by its logout.
class GuestSession : public Object {
 public:
  // The session keeps a shared pointer to its VM object, so later guest jobs still find that VM
  // through it.
  GuestSession(VmObjectSP vm, bool privileged) : Object(THT_VM_GUEST_SESSION), vm(std::move(vm)), privileged(privileged) {}
  const VmObjectSP vm;
  const bool privileged;
  // Atomic because guestJob reads it before taking the VM mutex, while Logout may clear it.
  std::atomic<bool> open{true};
};

// A job on an open guest session of a running VM.
template <class Work>
TVL_HANDLE guestJob(Function& fn, TVL_HANDLE hGuest, Work work) {
  // An unknown handle, or one that is not a guest session, yields a null job handle without
  // starting a job.
  auto guest = Simulator::get().find<GuestSession>(hGuest, THT_VM_GUEST_SESSION);
  if (!guest)
    return nullptr;
  return vmJob(fn, guest->vm, [guest, work](JobRun& run, VmObject&, VmModel& m, const HostSP&) {
    // A closed session is refused before the VM lock or state check. Then the work runs under the
    // VM mutex, with the VM required to be running.
    if (!guest->open)
      return run.fail(TVL_ERR_INVALID_HANDLE, {"The guest session is closed."});
    std::lock_guard<std::mutex> lock(m.mutex);
    if (TVL_RESULT r = checkVm(m, {VMS_RUNNING}))
      return failOnVm(run, r, m);
    work(run, *guest, m);
  });
}

}  // namespace

TVLSIM_EXPORT TVL_HANDLE TvlVm_Lock(TVL_HANDLE hVm, TVL_UINT32 nReserved) {
  (void)nReserved;
  // Both calls pass through TVLSIM_START and share lockJob; only the lock flag differs.
  return TVLSIM_START(TvlVm_Lock, [&] { return lockJob(TVLSIM_FN(TvlVm_Lock), hVm, true); });
}

TVLSIM_EXPORT TVL_HANDLE TvlVm_Unlock(TVL_HANDLE hVm, TVL_UINT32 nReserved) {
  (void)nReserved;
  return TVLSIM_START(TvlVm_Unlock, [&] { return lockJob(TVLSIM_FN(TvlVm_Unlock), hVm, false); });
}

// ---------------------------------------------------------------- guest sessions

TVLSIM_EXPORT TVL_HANDLE TvlVm_LoginInGuest(TVL_HANDLE hVm, TVL_CONST_STR sUserName, TVL_CONST_STR sUserPassword,
                                            TVL_UINT32 nFlags) {
  (void)nFlags;
  // The VM object is looked up here, outside the job, so the new session refers to it.
  const std::string user = str(sUserName), password = str(sUserPassword);
  auto vm = vmOf(hVm);
  return TVLSIM_VM_JOB(TvlVm_LoginInGuest, hVm, [vm, user, password](JobRun& run, VmObject&, VmModel& m, const HostSP&) {
    bool privileged = false;
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      if (TVL_RESULT r = checkVm(m, {VMS_RUNNING}))
        return failOnVm(run, r, m);
      if (m.tools != TTS_INSTALLED && m.tools != TTS_OUTDATED)
        return run.failWithParameters(TVL_ERR_GUEST_TOOLS_MESSAGE, {"The guest tools are not installed."});
      // The privileged session is granted for that user name with an empty password, without an
      // account lookup. Any other user must exist in guestUsers with a matching password.
      privileged = user == TVL_PRIVILEGED_GUEST_SESSION && password.empty();
      auto it = m.guestUsers.find(user);
      if (!privileged && (user.empty() || it == m.guestUsers.end() || it->second != password))
        return run.fail(TVL_ERR_AUTHENTICATION_FAILED, {});
    }
    // The session is built after the lock is released; its handle is the job's result.
    run.succeed(resultOf(std::make_shared<GuestSession>(vm, privileged)));
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlVmGuest_Logout(TVL_HANDLE hVmGuest, TVL_UINT32 nFlags) {
  (void)nFlags;
  return TVLSIM_START(TvlVmGuest_Logout, [&] {
    // Logging out only marks the session closed. Every later job on it, including a second logout,
    // fails with TVL_ERR_INVALID_HANDLE.
    return guestJob(TVLSIM_FN(TvlVmGuest_Logout), hVmGuest, [](JobRun& run, GuestSession& guest, VmModel&) {
      guest.open = false;
      run.succeed(nullptr);
    });
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlVmGuest_SetUserPasswd(TVL_HANDLE hVmGuest, TVL_CONST_STR sUserName,
                                                  TVL_CONST_STR sUserPasswd, TVL_UINT32 nFlags) {
  (void)nFlags;
  const std::string user = str(sUserName), password = str(sUserPasswd);
  return TVLSIM_START(TvlVmGuest_SetUserPasswd, [&] {
    return guestJob(TVLSIM_FN(TvlVmGuest_SetUserPasswd), hVmGuest,
                    [user, password](JobRun& run, GuestSession& guest, VmModel& m) {
                      // Only a privileged session may change passwords, and only for existing
                      // accounts, so no account is created here.
                      if (!guest.privileged)
                        return run.fail(TVL_ERR_ACCESS_DENIED, {"Only the privileged session changes passwords."});
                      auto it = m.guestUsers.find(user);
                      if (it == m.guestUsers.end())
                        return run.fail(TVL_ERR_INVALID_ARG, {"The guest has no account " + user + "."});
                      it->second = password;
                      run.succeed(nullptr);
                    });
  });
}

TVLSIM_EXPORT TVL_HANDLE TvlVmGuest_GetNetworkSettings(TVL_HANDLE hVmGuest, TVL_UINT32 nFlags) {
  (void)nFlags;
  return TVLSIM_START(TvlVmGuest_GetNetworkSettings, [&] {
    return guestJob(TVLSIM_FN(TvlVmGuest_GetNetworkSettings), hVmGuest, [](JobRun& run, GuestSession&, VmModel& m) {
      // The list is cleared so the result holds only the adapters added below.
      HostHardware guest;
      guest.devices.clear();
      // Each setting part under kDevPrefix is one device. Only generic network adapters whose
      // "enabled" setting is non-zero become entries.
      for (const std::string& p : settingParts(m.settings, kDevPrefix)) {
        if (settingU32(m.settings, p + "type") != TDE_GENERIC_NETWORK_ADAPTER ||
            settingU32(m.settings, p + "enabled") == 0)
          continue;
        HostDevice d;
        d.kind = TVLSIM_DEV_NET_ADAPTER;
        d.sysIndex = settingU32(m.settings, p + "index");
        // Name and id are both built from the index: index 2 gives "eth2".
        d.name = d.id = "eth" + std::to_string(d.sysIndex);
        d.mac = settingText(m.settings, p + "mac");
        d.dhcp = settingU32(m.settings, p + "dhcp") != 0;
        // What the guest itself uses (a DHCP lease, say) when seeded under
        // "guest_addresses"; else the configured addresses.
        const std::string leased = settingText(m.settings, p + "guest_addresses");
        // splitFields turns the chosen text into the address list, preferring guest_addresses when
        // it is non-empty.
        d.addresses = splitFields(leased.empty() ? settingText(m.settings, p + "net_addresses") : leased);
        guest.devices.push_back(std::move(d));
      }
      // The adapters are returned as a ServerConfig built from the filled HostHardware.
      run.succeed(resultOf(std::make_shared<ServerConfig>(guest)));
    });
  });
}

// ------------------------------------------------------------ not supported
// Commands to the guest tools beyond shutdown, the guest's emitters and tools
// registered through the SDK, the clipboard and screen surfaces of a client.

TVLSIM_UNSUPPORTED(TvlVm_SendToolsGeneralCommand, vmOf(h))
TVLSIM_UNSUPPORTED(TvlVm_ToolsEmptyRecycleBin, vmOf(h))
TVLSIM_UNSUPPORTED(TvlVm_ToolsSetTaskBarVisibility, vmOf(h))
TVLSIM_UNSUPPORTED(TvlVm_ToolsWindowsShellToggleDesktop, vmOf(h))
TVLSIM_UNSUPPORTED(TvlVm_ToolsMoveTaskBar, vmOf(h))
TVLSIM_UNSUPPORTED(TvlVm_ToolsShowRecycleBin, vmOf(h))
TVLSIM_UNSUPPORTED(TvlVm_ToolsChangeScreenSaverState, vmOf(h))
TVLSIM_UNSUPPORTED(TvlVm_ToolsAdjustWorkingArea, vmOf(h))
TVLSIM_UNSUPPORTED(TvlTools_SendUtilityCommand, vmOf(h))
TVLSIM_UNSUPPORTED(TvlVm_TisGetEmitter, vmOf(h))
TVLSIM_UNSUPPORTED(TvlVm_RegisterTool, vmOf(h))
TVLSIM_UNSUPPORTED(TvlDevSIA_SendSIAData, vmOf(h))
TVLSIM_UNSUPPORTED(TvlDevDisplay_SyncSetScreenSurface, vmOf(h))
TVLSIM_UNSUPPORTED(TvlTisEmitter_GetUid, neverHandedOut(h))
TVLSIM_UNSUPPORTED(TvlTisEmitter_RegCallback, neverHandedOut(h))
TVLSIM_UNSUPPORTED(TvlTisEmitter_UnregCallback, neverHandedOut(h))
TVLSIM_UNSUPPORTED(TvlTool_SendData, neverHandedOut(h))
TVLSIM_UNSUPPORTED(TvlTool_FreeBuffer, neverHandedOut(h))
TVLSIM_UNSUPPORTED(TvlTool_Unregister, neverHandedOut(h))
TVLSIM_UNSUPPORTED_VM_JOB(TvlVm_SendClipboardRequest)
TVLSIM_UNSUPPORTED_VM_JOB(TvlVm_UpdateToolsSection)
