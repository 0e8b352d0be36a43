// Shapes shared by the exported getters of the server family: a value, a
// text or a child object read from the object behind a handle.
#pragma once

#include "faults.h"
#include "server_objects.h"
#include "sim.h"

#include <cstring>

namespace tvlsim {

// The object of a live handle of T's type, or null.
template <class T>
std::shared_ptr<T> lookup(TVL_HANDLE h) {
  return Simulator::get().find<T>(h, T::kType);
}

// Host devices answer the generic device getters whatever their kind.
template <>
inline std::shared_ptr<HostDeviceObject> lookup<HostDeviceObject>(TVL_HANDLE h) {
  ObjectSP o = Simulator::get().handles.find(h);
  if (!o)
    return nullptr;
  switch (o->type()) {
    case THT_HW_GENERIC_DEVICE:
    case THT_HW_HARD_DISK:
    case THT_HW_NET_ADAPTER:
    case THT_SERVER_CONFIG_DEVICE:
      return std::static_pointer_cast<HostDeviceObject>(o);
    default:
      return nullptr;
  }
}

template <class T, class Out, class Get>
TVL_RESULT readValue(TVL_HANDLE h, Out* out, Get get) {
  if (!out)
    return TVL_ERR_INVALID_ARG;
  std::shared_ptr<T> o = lookup<T>(h);
  if (!o)
    return TVL_ERR_INVALID_HANDLE;
  *out = static_cast<Out>(get(*o));
  return TVL_ERR_SUCCESS;
}

template <class T, class Get>
TVL_RESULT readText(TVL_HANDLE h, TVL_STR buffer, TVL_UINT32* length, Get get) {
  std::shared_ptr<T> o = lookup<T>(h);
  if (!o)
    return TVL_ERR_INVALID_HANDLE;
  return copyText(get(*o), buffer, length);
}

// Item `index` of a list of objects that the parent owns, as a new reference.
// With a count getter, an index past the list reads as that getter's false
// count asks (see itemIndex).
template <class T, class Items>
TVL_RESULT readItem(TVL_HANDLE h, TVL_UINT32 index, TVL_HANDLE* out, Items items, Function* countGetter = nullptr) {
  if (!out)
    return TVL_ERR_INVALID_ARG;
  std::shared_ptr<T> o = lookup<T>(h);
  if (!o)
    return TVL_ERR_INVALID_HANDLE;
  const auto list = items(*o);
  if (countGetter)
    index = itemIndex(*countGetter, index, static_cast<uint32_t>(list.size()));
  if (index >= list.size())
    return TVL_ERR_INVALID_ARG;
  Simulator::get().handOut(list[index], out);
  return TVL_ERR_SUCCESS;
}

// Changes an editable copy under its lock; `change` answers the result.
template <class T, class Change>
TVL_RESULT update(TVL_HANDLE h, Change change) {
  std::shared_ptr<T> o = lookup<T>(h);
  if (!o)
    return TVL_ERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(o->mutex);
  return change(o.get());
}

// A job result holding one object.
inline ResultSP resultOf(ObjectSP object) {
  auto result = std::make_shared<Result>();
  result->params.push_back(Result::Param{std::move(object), {}});
  return result;
}

// Starts a job of a session; its work runs only while the session's login
// holds (else the job fails with TVL_ERR_NOT_CONNECTED_TO_SERVER) and gets the
// session and its host. A handle that is no session gives the null handle.
template <class Work>
TVL_HANDLE connectedJob(Function& fn, TVL_HANDLE hServer, Work work) {
  SessionSP s = Simulator::get().find<Session>(hServer, THT_SERVER);
  if (!s)
    return nullptr;
  return Simulator::get().startJob(fn, EventScope{s->host(), s, ""}, [s, work](JobRun& run) {
    HostSP host = s->connectedHost();
    if (!host)
      return run.fail(TVL_ERR_NOT_CONNECTED_TO_SERVER, {});
    work(run, *s, host);
  });
}

// A text handed to the caller in a buffer of the simulator that the caller
// frees with TvlBuffer_Free (the ToString functions).
inline TVL_RESULT textBuffer(const std::string& text, TVL_VOID_PTR* out) {
  if (!out)
    return TVL_ERR_INVALID_ARG;
  char* buffer = static_cast<char*>(Simulator::get().allocBuffer(text.size() + 1));
  if (!buffer)
    return TVL_ERR_OUT_OF_MEMORY;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *out = buffer;
  return TVL_ERR_SUCCESS;
}

// Whether a handle names a live object of that type. Looking counts a call on
// a freed handle as every lookup does.
inline bool isLive(TVL_HANDLE h, TVL_HANDLE_TYPE type) {
  ObjectSP o = Simulator::get().handles.find(h);
  return o && o->type() == type;
}

// For objects this host never hands out (the guest's emitters and tools): no
// handle names one, a freed one is counted all the same.
inline bool neverHandedOut(TVL_HANDLE h) {
  Simulator::get().handles.find(h);
  return false;
}

}  // namespace tvlsim

#define TVLSIM_SESSION_JOB(Name, hServer, ...) \
  TVLSIM_START(Name, [&] { return ::tvlsim::connectedJob(TVLSIM_FN(Name), hServer, __VA_ARGS__); })

// Exported getters of one field, written as `o` -> value.
#define TVLSIM_VALUE_GETTER(Name, Obj, OutType, expr)                                                     \
  TVLSIM_EXPORT TVL_RESULT Name(TVL_HANDLE h, OutType* out) {                                             \
    return TVLSIM_CALL(Name, [&] {                                                                        \
      return ::tvlsim::readValue<Obj>(h, out, [](const Obj& o) { return (expr); });                      \
    });                                                                                                   \
  }
#define TVLSIM_TEXT_GETTER(Name, Obj, expr)                                                               \
  TVLSIM_EXPORT TVL_RESULT Name(TVL_HANDLE h, TVL_STR sBuf, TVL_UINT32* pnBufLength) {                   \
    return TVLSIM_CALL(Name, [&] {                                                                        \
      return ::tvlsim::readText<Obj>(h, sBuf, pnBufLength, [](const Obj& o) { return std::string(expr); }); \
    });                                                                                                   \
  }
// A count getter and an item getter over a list of child objects `o.member`.
#define TVLSIM_LIST_GETTERS(CountName, ItemName, Obj, items)                                              \
  TVLSIM_EXPORT TVL_RESULT CountName(TVL_HANDLE h, TVL_UINT32* out) {                                    \
    return TVLSIM_CALL(CountName, [&] {                                                                   \
      return ::tvlsim::readValue<Obj>(h, out, [](const Obj& o) {                                         \
        return ::tvlsim::reportedCount(TVLSIM_FN(CountName), static_cast<TVL_UINT32>((items).size()));   \
      });                                                                                                 \
    });                                                                                                   \
  }                                                                                                       \
  TVLSIM_EXPORT TVL_RESULT ItemName(TVL_HANDLE h, TVL_UINT32 nIndex, TVL_HANDLE* phItem) {                \
    return TVLSIM_CALL(ItemName, [&] {                                                                    \
      return ::tvlsim::readItem<Obj>(h, nIndex, phItem, [](const Obj& o) { return (items); },           \
                                     &TVLSIM_FN(CountName));                                              \
    });                                                                                                   \
  }

// Functions this host does not support. The handle is checked first (`found`,
// an expression of `h`): a freed or wrong one fails with TVL_ERR_INVALID_HANDLE
// as anywhere else; then TVL_ERR_UNSUPPORTED_OPERATION. A FromString also
// refuses a null text. A job starter checks its session and starts a job that
// fails with the code (after the login check every session job makes).
#define TVLSIM_UNSUPPORTED(Name, found)                                                              \
  TVLSIM_EXPORT TVL_RESULT Name(TVL_HANDLE h) {                                                      \
    return TVLSIM_CALL(Name, [&] { return (found) ? TVL_ERR_UNSUPPORTED_OPERATION : TVL_ERR_INVALID_HANDLE; }); \
  }
#define TVLSIM_UNSUPPORTED_FROM_STRING(Name, found)                                                  \
  TVLSIM_EXPORT TVL_RESULT Name(TVL_HANDLE h, TVL_CONST_STR sString) {                               \
    return TVLSIM_CALL(Name, [&] {                                                                   \
      if (!(found))                                                                                  \
        return TVL_ERR_INVALID_HANDLE;                                                               \
      return sString ? TVL_ERR_UNSUPPORTED_OPERATION : TVL_ERR_INVALID_ARG;                          \
    });                                                                                              \
  }
#define TVLSIM_UNSUPPORTED_SESSION_JOB(Name)                                                         \
  TVLSIM_EXPORT TVL_HANDLE Name(TVL_HANDLE hServer) {                                                \
    return TVLSIM_SESSION_JOB(Name, hServer, [](::tvlsim::JobRun& run, ::tvlsim::Session&, const ::tvlsim::HostSP&) { \
      run.fail(TVL_ERR_UNSUPPORTED_OPERATION, {});                                                   \
    });                                                                                              \
  }
