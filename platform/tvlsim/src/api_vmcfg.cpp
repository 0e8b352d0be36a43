// Exported functions of the VM configuration (TvlVmCfg_*), of access rights
// (TvlAcl_*) and of network rates. The configuration functions take a VM handle
// or a configuration copy alike (see withSettings).
#include "net_addresses.h"
#include "state_file.h"
#include "vm_util.h"

#include <cctype>
#include <cstring>
#include <sstream>

using namespace tvlsim;

namespace {

// The getters below take their key hashed once (a static of each exported
// getter) rather than on every call.
template <class T>
TVL_RESULT getNumber(TVL_HANDLE h, const SettingKey& key, T* out) {
  // A null out pointer is refused before any settings are read, so the callback never writes
  // through null.
  if (!out)
    return TVL_ERR_INVALID_ARG;
  // When readSettings supplies a shared table, the value is read from it by the hashed key;
  // otherwise it is read from s by the key's text. static_cast then fits the stored number to T,
  // so an enum or TVL_BOOL out type receives the raw stored number.
  return readSettings(vmOf(h), [&](const VmSettings& s, const SharedSettings* shared) {
    *out = static_cast<T>(shared ? shared->u32(key) : settingU32(s, key.text()));
    return TVL_ERR_SUCCESS;
  });
}

// Unlike getNumber, the key arrives as plain text rather than a SettingKey. Every setter in this
// file passes true as withSettings' second argument, while the read paths pass false.
TVL_RESULT setNumber(TVL_HANDLE h, const char* key, uint32_t value) {
  return withSettings(h, true, [&](VmSettings& s) {
    // The value is stored through setSettingU32, the numeric counterpart of the settingU32 and
    // shared->u32 reads in getNumber.
    setSettingU32(s, key, value);
    return TVL_ERR_SUCCESS;
  });
}

TVL_RESULT getText(TVL_HANDLE h, const SettingKey& key, TVL_STR buffer, TVL_UINT32* length) {
  // Only length is checked here; buffer is handed to copyText as given, so copyText alone decides
  // what a null buffer does.
  if (!length)
    return TVL_ERR_INVALID_ARG;
  return readSettings(vmOf(h), [&](const VmSettings& s, const SharedSettings* shared) {
    // The UUID is taken from shared->uuid() rather than from the value map.
    if (shared && key.isUuid())
      return copyText(shared->uuid(), buffer, length);  // in place: every list reads it per VM
    if (shared) {
      // Copied out of the map in place (an unset key reads as empty), not
      // through a string made of it on every read.
      static const std::string none;
      // A null result means the key is absent from the shared map. The empty string is a
      // function-local static, so the reference given to copyText never dangles.
      const std::string* value = shared->value(key);
      return copyText(value ? *value : none, buffer, length);
    }
    // Without a shared table, the text is looked up in s by the key's plain text.
    return copyText(settingText(s, key.text()), buffer, length);
  });
}

TVL_RESULT setText(TVL_HANDLE h, const std::string& key, TVL_CONST_STR value) {
  // Both checks run before withSettings, so a refused value leaves the settings untouched. Only
  // the "uuid" key gets a format check and must be in braced form; any other key accepts any
  // non-null text.
  if (!value || (key == "uuid" && !isBracedUuid(value)))
    return TVL_ERR_INVALID_ARG;
  return withSettings(h, true, [&](VmSettings& s) {
    // Stored as the raw text under key, replacing any earlier value.
    s[key] = value;
    return TVL_ERR_SUCCESS;
  });
}

// Hands out a new object made from the settings a handle stands for.
template <class Make>
TVL_RESULT handOutMade(TVL_HANDLE h, TVL_HANDLE* out, Make make) {
  // out is checked first, so a null out pointer causes nothing to be made.
  if (!out)
    return TVL_ERR_INVALID_ARG;
  ObjectSP made;
  // make runs inside withSettings with the flag false, as the read paths use. Its result is kept
  // in made so that handing out happens after withSettings returns.
  TVL_RESULT r = withSettings(h, false, [&](const VmSettings& s) {
    made = make(s);
    return TVL_ERR_SUCCESS;
  });
  // Only on success is the object registered and *out written. On failure *out keeps its old value
  // and made is dropped.
  if (r == TVL_ERR_SUCCESS)
    sim().handOut(made, out);
  return r;
}

// Levels of access for others and what each allows a user who is neither the
// owner nor an administrator.
bool othersMay(TVL_VM_ACCESS_FOR_OTHERS level, TVL_ALLOWED_VM_COMMAND command) {
  // Each case is a threshold on the level, compared with >=. Read needs at least TAO_VM_VIEW_ONLY,
  // execute at least TAO_VM_VIEW_AND_RUN, and every other command TAO_VM_FULL_ACCESS.
  switch (command) {
    case TAC_VM_READ: return level >= TAO_VM_VIEW_ONLY;
    case TAC_VM_EXECUTE: return level >= TAO_VM_VIEW_AND_RUN;
    default: return level >= TAO_VM_FULL_ACCESS;
  }
}

}  // namespace

// The plain settings, from their table.
#define TVL_VMCFG_VALUE_GETTER(T, GET, KEY)                                      \
  TVLSIM_EXPORT TVL_RESULT TvlVmCfg_##GET(TVL_HANDLE hVmCfg, T* pnValue) {     \
    static const SettingKey key(KEY);                                          \
    return TVLSIM_CALL(TvlVmCfg_##GET, [&] { return getNumber(hVmCfg, key, pnValue); }); \
  }
// Each entry of tvl_vmcfg_props.h expands to a getter holding a static pre-hashed key and a setter
// that passes the raw KEY text to setNumber. Both bodies are wrapped in TVLSIM_CALL.
#define TVL_VMCFG_VALUE(T, GET, SET, KEY)                                        \
  TVL_VMCFG_VALUE_GETTER(T, GET, KEY)                                            \
  TVLSIM_EXPORT TVL_RESULT TvlVmCfg_##SET(TVL_HANDLE hVmCfg, T nValue) {       \
    return TVLSIM_CALL(TvlVmCfg_##SET, [&] { return setNumber(hVmCfg, KEY, nValue); }); \
  }
// Flags take the numeric path with TVL_BOOL as the type, so they are stored and read as numbers.
#define TVL_VMCFG_FLAG_GETTER(GET, KEY) TVL_VMCFG_VALUE_GETTER(TVL_BOOL, GET, KEY)
#define TVL_VMCFG_FLAG(GET, SET, KEY) TVL_VMCFG_VALUE(TVL_BOOL, GET, SET, KEY)
#define TVL_VMCFG_TEXT_GETTER(GET, KEY)                                                                  \
  TVLSIM_EXPORT TVL_RESULT TvlVmCfg_##GET(TVL_HANDLE hVmCfg, TVL_STR sBuf, TVL_UINT32* pnBufLength) { \
    static const SettingKey key(KEY);                                                                 \
    return TVLSIM_CALL(TvlVmCfg_##GET, [&] { return getText(hVmCfg, key, sBuf, pnBufLength); });    \
  }
// Text settings pair getText with setText, so a table entry whose key is "uuid" also gets the
// braced-form check.
#define TVL_VMCFG_TEXT(GET, SET, KEY)                                                     \
  TVL_VMCFG_TEXT_GETTER(GET, KEY)                                                         \
  TVLSIM_EXPORT TVL_RESULT TvlVmCfg_##SET(TVL_HANDLE hVmCfg, TVL_CONST_STR sValue) {    \
    return TVLSIM_CALL(TvlVmCfg_##SET, [&] { return setText(hVmCfg, KEY, sValue); });    \
  }
#include "tvl_vmcfg_props.h"

// Only a getter is exported for vm_type; it reads through getNumber with the enum as the out type.
TVLSIM_EXPORT TVL_RESULT TvlVmCfg_GetVmType(TVL_HANDLE hVmCfg, TVL_VM_TYPE* pnVmType) {
  static const SettingKey key("vm_type");
  return TVLSIM_CALL(TvlVmCfg_GetVmType, [&] { return getNumber(hVmCfg, key, pnVmType); });
}

TVLSIM_EXPORT TVL_RESULT TvlVmCfg_SetStartUserCreds(TVL_HANDLE hVmCfg, TVL_CONST_STR sStartUserLogin,
                                                    TVL_CONST_STR sPassword) {
  return TVLSIM_CALL(TvlVmCfg_SetStartUserCreds, [&] {
    // Both texts are checked before either is stored, so a null in one leaves the other unchanged.
    if (!sStartUserLogin || !sPassword)
      return TVL_ERR_INVALID_ARG;
    // Login and password are written within a single withSettings call.
    return withSettings(hVmCfg, true, [&](VmSettings& s) {
      s["start_user_login"] = sStartUserLogin;
      s["start_user_password"] = sPassword;
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVmCfg_GetCpuLimitEx(TVL_HANDLE hVmCfg, TVL_CPULIMIT_DATA* pVmCpuLimit) {
  return TVLSIM_CALL(TvlVmCfg_GetCpuLimitEx, [&] {
    if (!pVmCpuLimit)
      return TVL_ERR_INVALID_ARG;
    return withSettings(hVmCfg, false, [&](const VmSettings& s) {
      pVmCpuLimit->value = settingU32(s, "cpu_limit");
      // When cpu_limit_type is unset, TCL_PERCENTS is reported.
      pVmCpuLimit->type = settingU32(s, "cpu_limit_type", TCL_PERCENTS);
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVmCfg_SetCpuLimitEx(TVL_HANDLE hVmCfg, TVL_CPULIMIT_DATA* pVmCpuLimit) {
  return TVLSIM_CALL(TvlVmCfg_SetCpuLimitEx, [&] {
    // Only TCL_MHZ and TCL_PERCENTS are accepted as types; the value itself is not range-checked.
    if (!pVmCpuLimit || (pVmCpuLimit->type != TCL_MHZ && pVmCpuLimit->type != TCL_PERCENTS))
      return TVL_ERR_INVALID_ARG;
    // The struct is copied before withSettings, so the callback reads a local rather than the
    // caller's memory.
    const TVL_CPULIMIT_DATA limit = *pVmCpuLimit;
    return withSettings(hVmCfg, true, [&](VmSettings& s) {
      setSettingU32(s, "cpu_limit", limit.value);
      setSettingU32(s, "cpu_limit_type", limit.type);
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVmCfg_GetIoLimit(TVL_HANDLE hVmCfg, TVL_IOLIMIT_DATA* pVmIoLimit) {
  return TVLSIM_CALL(TvlVmCfg_GetIoLimit, [&] {
    if (!pVmIoLimit)
      return TVL_ERR_INVALID_ARG;
    return withSettings(hVmCfg, false, [&](const VmSettings& s) {
      pVmIoLimit->value = settingU32(s, "io_limit");
      // The type is reported as 1 on every read, the only type SetIoLimit accepts; only the value
      // is stored.
      pVmIoLimit->type = 1;
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVmCfg_SetIoLimit(TVL_HANDLE hVmCfg, TVL_IOLIMIT_DATA* pVmIoLimit) {
  return TVLSIM_CALL(TvlVmCfg_SetIoLimit, [&] {
    if (!pVmIoLimit || pVmIoLimit->type != 1)
      return TVL_ERR_INVALID_ARG;
    return setNumber(hVmCfg, "io_limit", pVmIoLimit->value);
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVmCfg_GetOfflineServices(TVL_HANDLE hVmCfg, TVL_HANDLE* phOfflineServices) {
  return TVLSIM_CALL(TvlVmCfg_GetOfflineServices, [&] {
    // The stored text is split by splitFields into a new StringList, which is handed out under a
    // new handle. Edits to that list reach the settings only through SetOfflineServices.
    return handOutMade(hVmCfg, phOfflineServices, [](const VmSettings& s) {
      auto list = std::make_shared<StringList>();
      list->items = splitFields(settingText(s, "offline_services"));
      return list;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVmCfg_SetOfflineServices(TVL_HANDLE hVmCfg, TVL_HANDLE hOfflineServices) {
  return TVLSIM_CALL(TvlVmCfg_SetOfflineServices, [&] {
    auto list = sim().find<StringList>(hOfflineServices, THT_STRINGS_LIST);
    if (!list)
      return TVL_ERR_INVALID_HANDLE;
    std::vector<std::string> items;
    {
      // Items are copied under the list's own mutex, and that lock is released before withSettings
      // is entered, so this function never holds both at once.
      std::lock_guard<std::mutex> lock(list->mutex);
      items = list->items;
    }
    return withSettings(hVmCfg, true, [&](VmSettings& s) {
      // Replaces the whole stored text with the joined items.
      s["offline_services"] = joinFields(items);
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVmCfg_GetNetworkRateList(TVL_HANDLE hVmCfg, TVL_HANDLE* phNetworkRateList) {
  return TVLSIM_CALL(TvlVmCfg_GetNetworkRateList, [&] {
    return handOutMade(hVmCfg, phNetworkRateList, [](const VmSettings& s) {
      auto list = std::make_shared<HandleList>();
      // Fields pair up as a class id followed by a rate. With three fields [a, b, c], only (a, b)
      // becomes a rate, because the i + 1 < size test drops the odd trailing field. toU32 is given
      // 0 as its fallback.
      const auto fields = splitFields(settingText(s, "network_rates"));
      for (size_t i = 0; i + 1 < fields.size(); i += 2)
        list->items.push_back(std::make_shared<NetworkRate>(toU32(fields[i], 0), toU32(fields[i + 1], 0)));
      return list;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVmCfg_SetNetworkRateList(TVL_HANDLE hVmCfg, TVL_HANDLE hNetworkRateList) {
  return TVLSIM_CALL(TvlVmCfg_SetNetworkRateList, [&] {
    auto list = sim().find<HandleList>(hNetworkRateList, THT_HANDLES_LIST);
    if (!list)
      return TVL_ERR_INVALID_HANDLE;
    std::vector<std::string> fields;
    {
      std::lock_guard<std::mutex> lock(list->mutex);
      // Every item must be a NetworkRate. The first null or other item returns INVALID_ARG, and
      // nothing is written because the settings are touched only after this loop.
      for (const ObjectSP& item : list->items) {
        if (!item || item->type() != THT_NETWORK_RATE)
          return TVL_ERR_INVALID_ARG;
        // The type check above is what makes this static_cast valid.
        const auto& rate = static_cast<const NetworkRate&>(*item);
        // Each item is written as classId then rate, the order GetNetworkRateList reads back.
        fields.push_back(std::to_string(rate.classId));
        fields.push_back(std::to_string(rate.rate));
      }
    }
    return withSettings(hVmCfg, true, [&](VmSettings& s) {
      s["network_rates"] = joinFields(fields);
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVmCfg_SetDefaultConfig(TVL_HANDLE hVmCfg, TVL_HANDLE hSrvConfig, TVL_UINT32 nOsVersion,
                                                   TVL_BOOL bCreateDevices) {
  return TVLSIM_CALL(TvlVmCfg_SetDefaultConfig, [&] {
    (void)bCreateDevices;  // VM devices are not modelled yet
    // A null hSrvConfig is allowed. A non-null one must be a known handle, though nothing is read
    // from it.
    if (hSrvConfig && !sim().handles.find(hSrvConfig))
      return TVL_ERR_INVALID_HANDLE;
    return withSettings(hVmCfg, true, [&](VmSettings& s) {
      // uuid and name are taken from the current settings so the defaults keep them. Each default
      // key then overwrites s, while keys absent from the defaults stay as they were.
      const VmSettings defaults = newVmSettings(settingText(s, "uuid"), settingText(s, "name"));
      for (const auto& [key, value] : defaults)
        s[key] = value;
      // Applied after the defaults, so nOsVersion overrides any os_version they carry.
      setSettingU32(s, "os_version", nOsVersion);
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlVmCfg_GetAccessRights(TVL_HANDLE hVmCfg, TVL_HANDLE* phAccessRights) {
  return TVLSIM_CALL(TvlVmCfg_GetAccessRights, [&] {
    // The VM is needed for its session; a handle that vmOf cannot resolve fails here.
    VmObjectSP vm = vmOf(hVmCfg);
    if (!vm)
      return TVL_ERR_INVALID_HANDLE;
    // User and admin are read from the session before the settings are read.
    const std::string user = vm->session()->user();
    const bool admin = vm->session()->admin();
    return handOutMade(hVmCfg, phAccessRights, [&](const VmSettings& s) {
      std::string owner = settingText(s, "owner");
      // An unset owner is taken to be Session::localUser(), so the ownership test below compares
      // against that name.
      if (owner.empty())
        owner = Session::localUser();
      // isOwner and admin are copied into the object when it is made, so later session changes do
      // not reach it. access_for_others reads as TAO_VM_NOT_SHARED when unset.
      return std::make_shared<AccessRights>(owner, owner == user, admin,
                                            settingU32(s, "access_for_others", TAO_VM_NOT_SHARED));
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlAcl_GetAccessForOthers(TVL_HANDLE hAcl, TVL_VM_ACCESS_FOR_OTHERS* pnAccessForOthers) {
  return TVLSIM_CALL(TvlAcl_GetAccessForOthers, [&] {
    return readValue<AccessRights>(hAcl, pnAccessForOthers, [](AccessRights& a) {
      std::lock_guard<std::mutex> lock(a.mutex);
      return a.accessForOthers;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlAcl_SetAccessForOthers(TVL_HANDLE hAcl, TVL_VM_ACCESS_FOR_OTHERS nAccessForOthers) {
  return TVLSIM_CALL(TvlAcl_SetAccessForOthers, [&] {
    auto acl = lookup<AccessRights>(hAcl);
    if (!acl)
      return TVL_ERR_INVALID_HANDLE;
    // Values above TAO_VM_FULL_ACCESS are refused. Only the handed-out object changes; no VM
    // setting is written here.
    if (nAccessForOthers > TAO_VM_FULL_ACCESS)
      return TVL_ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(acl->mutex);
    acl->accessForOthers = nAccessForOthers;
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_TEXT_GETTER(TvlAcl_GetOwnerName, AccessRights, o.owner)
TVLSIM_VALUE_GETTER(TvlAcl_IsCurrentSessionOwner, AccessRights, TVL_BOOL, o.isOwner)

TVLSIM_EXPORT TVL_RESULT TvlAcl_IsAllowed(TVL_HANDLE hAcl, TVL_ALLOWED_VM_COMMAND nPermission,
                                          TVL_BOOL* pbIsAllowed) {
  return TVLSIM_CALL(TvlAcl_IsAllowed, [&] {
    // Commands beyond TAC_VM_DELETE are refused before the handle is read.
    if (nPermission > TAC_VM_DELETE)
      return TVL_ERR_INVALID_ARG;
    return readValue<AccessRights>(hAcl, pbIsAllowed, [&](AccessRights& a) {
      std::lock_guard<std::mutex> lock(a.mutex);
      // An owner or administrator is allowed every command; anyone else is judged by othersMay on
      // the stored level.
      return a.isOwner || a.admin || othersMay(a.accessForOthers, nPermission);
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlNetworkRate_Create(TVL_UINT32 nClassId, TVL_UINT32 nRate, TVL_HANDLE* phNetworkRate) {
  return TVLSIM_CALL(TvlNetworkRate_Create, [&] {
    if (!phNetworkRate)
      return TVL_ERR_INVALID_ARG;
    // Neither number is range-checked. The new object is registered and its handle is written to
    // *phNetworkRate.
    sim().handOut(std::make_shared<NetworkRate>(nClassId, nRate), phNetworkRate);
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_VALUE_GETTER(TvlNetworkRate_GetClassId, NetworkRate, TVL_UINT32, o.classId)
TVLSIM_VALUE_GETTER(TvlNetworkRate_GetRate, NetworkRate, TVL_UINT32, o.rate)

// ------------------------------------------------------------ default gateways

namespace {

// A gateway is a numeric address of the family, or empty for none; anything
// else (a name, the other family) is refused and nothing changes.
TVL_RESULT setGateway(TVL_HANDLE h, const char* key, TVL_CONST_STR value, int family) {
  // The handle must resolve to a VM through vmOf before the address is even checked.
  VmObjectSP vm = vmOf(h);
  if (!vm)
    return TVL_ERR_INVALID_HANDLE;
  IpAddress address;
  if (!value || (*value && (!IpAddress::parse(value, &address) || address.family != family)))
    return TVL_ERR_INVALID_ARG;
  return withSettings(vm, true, [&](VmSettings& s) {
    // The text is stored as given, not in any form produced by parsing.
    s[key] = value;
    return TVL_ERR_SUCCESS;
  });
}

}  // namespace

// The getter uses the common text path, while the setter adds the address check for FAMILY.
#define TVLSIM_GATEWAY(GET, SET, KEY, FAMILY)                                                                      \
  TVL_VMCFG_TEXT_GETTER(GET, KEY)                                                                                  \
  TVLSIM_EXPORT TVL_RESULT TvlVmCfg_##SET(TVL_HANDLE hVmCfg, TVL_CONST_STR sDefaultGateway) {                     \
    return TVLSIM_CALL(TvlVmCfg_##SET, [&] { return setGateway(hVmCfg, KEY, sDefaultGateway, FAMILY); });         \
  }
// The IPv4 and IPv6 gateways live under separate keys, each checked against its own family.
TVLSIM_GATEWAY(GetDefaultGateway, SetDefaultGateway, "default_gateway", AF_INET)
TVLSIM_GATEWAY(GetDefaultGatewayIPv6, SetDefaultGatewayIPv6, "default_gateway_ipv6", AF_INET6)
