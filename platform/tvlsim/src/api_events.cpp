// Exported functions: events, event parameters and event registration.
#include "api_util.h"
#include "sim.h"

#include <cstring>

using namespace tvlsim;

namespace {

// Looks the event up as THT_EVENT; a failed lookup gives TVL_ERR_INVALID_HANDLE and body never
// runs. Unlike the list helpers, no lock is taken around body.
template <class Body>
TVL_RESULT withEvent(TVL_HANDLE h, Body&& body) {
  EventSP e = sim().find<Event>(h, THT_EVENT);
  return e ? body(*e) : TVL_ERR_INVALID_HANDLE;
}

// Same pattern as withEvent, for handles of type THT_EVENT_PARAMETER.
template <class Body>
TVL_RESULT withParam(TVL_HANDLE h, Body&& body) {
  EventParamSP p = sim().find<EventParam>(h, THT_EVENT_PARAMETER);
  return p ? body(*p) : TVL_ERR_INVALID_HANDLE;
}

// The null output is rejected before the handle is looked up. read's return value is stored into
// *out, converted to T.
template <class T, class Read>
TVL_RESULT readEvent(TVL_HANDLE h, T* out, Read&& read) {
  if (!out)
    return TVL_ERR_INVALID_ARG;
  return withEvent(h, [&](Event& e) {
    *out = read(e);
    return TVL_ERR_SUCCESS;
  });
}

// field is a pointer to member that picks the event's server, VM or job. An event with that field
// empty, such as one with no VM, gives TVL_ERR_NO_DATA and hands out nothing.
TVL_RESULT handOutFromEvent(TVL_HANDLE h, TVL_HANDLE* out, ObjectSP Event::*field) {
  if (!out)
    return TVL_ERR_INVALID_ARG;
  return withEvent(h, [&](Event& e) {
    if (!(e.*field))
      return TVL_ERR_NO_DATA;
    sim().handOut(e.*field, out);
    return TVL_ERR_SUCCESS;
  });
}

// A number of the parameter, when its kind holds one that fits T.
template <class T>
TVL_RESULT readNumber(TVL_HANDLE h, T* out) {
  if (!out)
    return TVL_ERR_INVALID_ARG;
  // Only kinds that isNumeric accepts pass; any other kind gives TVL_ERR_INVALID_ARG. The one
  // stored number feeds all four integer getters, each cast to its own T with static_cast.
  return withParam(h, [&](EventParam& p) {
    if (!p.isNumeric())
      return TVL_ERR_INVALID_ARG;
    *out = static_cast<T>(p.number);
    return TVL_ERR_SUCCESS;
  });
}

// Unregistering needs only the found target. When registering, if constexpr picks the form at
// compile time: a VM registers under its session with itself as the second argument, and a server
// session registers itself with nullptr.
template <class Target>
TVL_RESULT registration(TVL_HANDLE h, TVL_HANDLE_TYPE type, bool add, TVL_EVENT_HANDLER_PTR cb, void* ud) {
  auto target = sim().find<Target>(h, type);
  if (!target)
    return TVL_ERR_INVALID_HANDLE;
  if (!add)
    return sim().hub().unreg(*target, cb, ud);
  if constexpr (std::is_same_v<Target, VmObject>)
    return sim().hub().reg(target->session(), target, cb, ud);
  else
    return sim().hub().reg(target, nullptr, cb, ud);
}

}  // namespace

// ------------------------------------------------------------------ events

TVLSIM_EXPORT TVL_RESULT TvlEvent_GetType(TVL_HANDLE hEvent, TVL_EVENT_TYPE* pType) {
  // The stored event type is copied out; a null pType gives TVL_ERR_INVALID_ARG.
  return TVLSIM_CALL(TvlEvent_GetType, [&] { return readEvent(hEvent, pType, [](Event& e) { return e.eventType; }); });
}

TVLSIM_EXPORT TVL_RESULT TvlEvent_GetServer(TVL_HANDLE hEvent, TVL_HANDLE* phServer) {
  // Server, VM and job all go through handOutFromEvent and differ only in the member pointer
  // passed.
  return TVLSIM_CALL(TvlEvent_GetServer, [&] { return handOutFromEvent(hEvent, phServer, &Event::server); });
}

TVLSIM_EXPORT TVL_RESULT TvlEvent_GetVm(TVL_HANDLE hEvent, TVL_HANDLE* phVm) {
  return TVLSIM_CALL(TvlEvent_GetVm, [&] { return handOutFromEvent(hEvent, phVm, &Event::vm); });
}

TVLSIM_EXPORT TVL_RESULT TvlEvent_GetJob(TVL_HANDLE hEvent, TVL_HANDLE* phJob) {
  return TVLSIM_CALL(TvlEvent_GetJob, [&] { return handOutFromEvent(hEvent, phJob, &Event::job); });
}

TVLSIM_EXPORT TVL_RESULT TvlEvent_GetParamsCount(TVL_HANDLE hEvent, TVL_UINT32* pnCount) {
  return TVLSIM_CALL(TvlEvent_GetParamsCount, [&] {
    return readEvent(hEvent, pnCount, [](Event& e) { return static_cast<TVL_UINT32>(e.params.size()); });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlEvent_GetParam(TVL_HANDLE hEvent, TVL_UINT32 nIndex, TVL_HANDLE* phParam) {
  return TVLSIM_CALL(TvlEvent_GetParam, [&] {
    if (!phParam)
      return TVL_ERR_INVALID_ARG;
    return withEvent(hEvent, [&](Event& e) {
      // An index at or past the parameter count gives TVL_ERR_INVALID_ARG, while a name that is
      // not found in GetParamByName gives TVL_ERR_NO_DATA.
      if (nIndex >= e.params.size())
        return TVL_ERR_INVALID_ARG;
      sim().handOut(e.params[nIndex], phParam);
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlEvent_GetParamByName(TVL_HANDLE hEvent, TVL_CONST_STR sName, TVL_HANDLE* phParam) {
  return TVLSIM_CALL(TvlEvent_GetParamByName, [&] {
    // A null name or output fails before the event is looked up.
    if (!phParam || !sName)
      return TVL_ERR_INVALID_ARG;
    return withEvent(hEvent, [&](Event& e) {
      EventParamSP p = e.param(sName);
      if (!p)
        return TVL_ERR_NO_DATA;
      sim().handOut(p, phParam);
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlEvent_GetErrCode(TVL_HANDLE hEvent, TVL_RESULT* pnErrCode) {
  return TVLSIM_CALL(TvlEvent_GetErrCode, [&] { return readEvent(hEvent, pnErrCode, [](Event& e) { return e.errCode; }); });
}

TVLSIM_EXPORT TVL_RESULT TvlEvent_GetErrString(TVL_HANDLE hEvent, TVL_BOOL bIsBriefMessage, TVL_BOOL /*bFormated*/,
                                               TVL_STR sBuf, TVL_UINT32* pnBufLength) {
  return TVLSIM_CALL(TvlEvent_GetErrString, [&] {
    // bIsBriefMessage picks briefText or fullText; the formatting flag is not read.
    return withEvent(hEvent, [&](Event& e) { return copyText(bIsBriefMessage ? e.briefText : e.fullText, sBuf, pnBufLength); });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlEvent_CanBeIgnored(TVL_HANDLE hEvent, TVL_BOOL* pbCanBeIgnored) {
  return TVLSIM_CALL(TvlEvent_CanBeIgnored, [&] {
    // TVL_BOOL of a bool is always 0 or 1.
    return readEvent(hEvent, pbCanBeIgnored, [](Event& e) { return TVL_BOOL(e.canBeIgnored); });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlEvent_IsAnswerRequired(TVL_HANDLE hEvent, TVL_BOOL* pbIsAnswerRequired) {
  return TVLSIM_CALL(TvlEvent_IsAnswerRequired, [&] {
    return readEvent(hEvent, pbIsAnswerRequired, [](Event& e) { return TVL_BOOL(e.answerRequired); });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlEvent_GetIssuerType(TVL_HANDLE hEvent, TVL_EVENT_ISSUER_TYPE* pnIssuerType) {
  return TVLSIM_CALL(TvlEvent_GetIssuerType, [&] {
    return readEvent(hEvent, pnIssuerType, [](Event& e) { return e.issuerType; });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlEvent_GetIssuerId(TVL_HANDLE hEvent, TVL_STR sBuf, TVL_UINT32* pnBufLength) {
  return TVLSIM_CALL(TvlEvent_GetIssuerId,
                     [&] { return withEvent(hEvent, [&](Event& e) { return copyText(e.issuerId, sBuf, pnBufLength); }); });
}

// -------------------------------------------------------- event parameters

TVLSIM_EXPORT TVL_RESULT TvlEvtPrm_GetName(TVL_HANDLE hParam, TVL_STR sBuf, TVL_UINT32* pnBufLength) {
  return TVLSIM_CALL(TvlEvtPrm_GetName,
                     [&] { return withParam(hParam, [&](EventParam& p) { return copyText(p.name, sBuf, pnBufLength); }); });
}

TVLSIM_EXPORT TVL_RESULT TvlEvtPrm_GetType(TVL_HANDLE hParam, TVL_PARAM_FIELD_DATA_TYPE* pnType) {
  return TVLSIM_CALL(TvlEvtPrm_GetType, [&] {
    if (!pnType)
      return TVL_ERR_INVALID_ARG;
    // The kind is stored as the parameter's data type and decides which of the To getters below
    // accept it.
    return withParam(hParam, [&](EventParam& p) {
      *pnType = p.kind;
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlEvtPrm_ToString(TVL_HANDLE hParam, TVL_STR sBuf, TVL_UINT32* pnBufLength) {
  return TVLSIM_CALL(TvlEvtPrm_ToString, [&] {
    // asText serves every kind, unlike ToCData, which accepts only text kinds.
    return withParam(hParam, [&](EventParam& p) { return copyText(p.asText(), sBuf, pnBufLength); });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlEvtPrm_ToCData(TVL_HANDLE hParam, TVL_STR sBuf, TVL_UINT32* pnBufLength) {
  return TVLSIM_CALL(TvlEvtPrm_ToCData, [&] {
    return withParam(hParam, [&](EventParam& p) {
      // Only CDATA and string kinds are accepted. A numeric or handle parameter gives
      // TVL_ERR_INVALID_ARG here and has to be read through ToString or its own getter.
      if (p.kind != TPFD_CDATA && p.kind != TPFD_STRING)
        return TVL_ERR_INVALID_ARG;
      return copyText(p.text, sBuf, pnBufLength);
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlEvtPrm_ToUint32(TVL_HANDLE hParam, TVL_UINT32* pnValue) {
  // Shares readNumber with the other integer getters; only the output type differs.
  return TVLSIM_CALL(TvlEvtPrm_ToUint32, [&] { return readNumber(hParam, pnValue); });
}

TVLSIM_EXPORT TVL_RESULT TvlEvtPrm_ToInt32(TVL_HANDLE hParam, TVL_INT32* pnValue) {
  return TVLSIM_CALL(TvlEvtPrm_ToInt32, [&] { return readNumber(hParam, pnValue); });
}

TVLSIM_EXPORT TVL_RESULT TvlEvtPrm_ToUint64(TVL_HANDLE hParam, TVL_UINT64* pnValue) {
  return TVLSIM_CALL(TvlEvtPrm_ToUint64, [&] { return readNumber(hParam, pnValue); });
}

TVLSIM_EXPORT TVL_RESULT TvlEvtPrm_ToInt64(TVL_HANDLE hParam, TVL_INT64* pnValue) {
  return TVLSIM_CALL(TvlEvtPrm_ToInt64, [&] { return readNumber(hParam, pnValue); });
}

TVLSIM_EXPORT TVL_RESULT TvlEvtPrm_ToBoolean(TVL_HANDLE hParam, TVL_BOOL* pbValue) {
  return TVLSIM_CALL(TvlEvtPrm_ToBoolean, [&] {
    if (!pbValue)
      return TVL_ERR_INVALID_ARG;
    return withParam(hParam, [&](EventParam& p) {
      if (!p.isNumeric())
        return TVL_ERR_INVALID_ARG;
      *pbValue = p.number != 0;
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlEvtPrm_ToHandle(TVL_HANDLE hParam, TVL_HANDLE* phHandle) {
  return TVLSIM_CALL(TvlEvtPrm_ToHandle, [&] {
    if (!phHandle)
      return TVL_ERR_INVALID_ARG;
    return withParam(hParam, [&](EventParam& p) {
      // Needs both the handle kind and a non-null object. A handle-kind parameter with no object
      // fails with TVL_ERR_INVALID_ARG instead of handing out an empty handle.
      if (p.kind != TPFD_HANDLE || !p.object)
        return TVL_ERR_INVALID_ARG;
      sim().handOut(p.object, phHandle);
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlEvtPrm_GetBuffer(TVL_HANDLE hParam, TVL_VOID_PTR pBuffer, TVL_UINT32* pnBufLength) {
  return TVLSIM_CALL(TvlEvtPrm_GetBuffer, [&] {
    if (!pnBufLength)
      return TVL_ERR_INVALID_ARG;
    return withParam(hParam, [&](EventParam& p) {
      if (p.kind != TPFD_BINARY)
        return TVL_ERR_INVALID_ARG;
      const TVL_UINT32 size = static_cast<TVL_UINT32>(p.bytes.size());
      // A null buffer is a size query: it reports the byte count and succeeds.
      if (!pBuffer) {
        *pnBufLength = size;
        return TVL_ERR_SUCCESS;
      }
      const TVL_UINT32 room = *pnBufLength;
      *pnBufLength = size;
      if (room < size)
        return TVL_ERR_BUFFER_OVERRUN;
      // An empty buffer skips the copy and succeeds with length 0.
      if (size)
        std::memcpy(pBuffer, p.bytes.data(), size);
      return TVL_ERR_SUCCESS;
    });
  });
}

// ------------------------------------------------------------ registration

TVLSIM_EXPORT TVL_RESULT TvlSrv_RegEventHandler(TVL_HANDLE hServer, TVL_EVENT_HANDLER_PTR handler, void* pUserData) {
  // Server handlers register on the session itself, through the Session branch of registration.
  return TVLSIM_CALL(TvlSrv_RegEventHandler,
                     [&] { return registration<Session>(hServer, THT_SERVER, true, handler, pUserData); });
}

TVLSIM_EXPORT TVL_RESULT TvlSrv_UnregEventHandler(TVL_HANDLE hServer, TVL_EVENT_HANDLER_PTR handler,
                                                  void* pUserData) {
  return TVLSIM_CALL(TvlSrv_UnregEventHandler,
                     [&] { return registration<Session>(hServer, THT_SERVER, false, handler, pUserData); });
}

TVLSIM_EXPORT TVL_RESULT TvlVm_RegEventHandler(TVL_HANDLE hVm, TVL_EVENT_HANDLER_PTR handler, void* pUserData) {
  // VM handlers register through the VmObject branch, which passes the VM's session along.
  return TVLSIM_CALL(TvlVm_RegEventHandler,
                     [&] { return registration<VmObject>(hVm, THT_VIRTUAL_MACHINE, true, handler, pUserData); });
}

TVLSIM_EXPORT TVL_RESULT TvlVm_UnregEventHandler(TVL_HANDLE hVm, TVL_EVENT_HANDLER_PTR handler, void* pUserData) {
  return TVLSIM_CALL(TvlVm_UnregEventHandler,
                     [&] { return registration<VmObject>(hVm, THT_VIRTUAL_MACHINE, false, handler, pUserData); });
}

// The expression given to the macro checks that h is a live THT_EVENT handle.
TVLSIM_UNSUPPORTED_FROM_STRING(TvlEvent_FromString, isLive(h, THT_EVENT))
