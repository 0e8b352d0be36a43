// The process-wide binding of the virtualisation SDK.
//
// The SDK library is never linked: QXP::SDK loads it at run time and binds
// every SDK function by name into a slot of the same name. A caller writes
// QXP::SDK.TvlVm_Start(hVm, ...) and passes the result through checkTvlResult.
// Slots are callable from the first init() to the last deinit(); a function the
// installed SDK lacks is served by a failure stub of the slot's own type, which
// returns TVL_ERR_UNSUPPORTED_FUNCTION (0x80000012) or a null handle at once.
#pragma once

#include <QXL/QXLError.h>
#include <QXL/QXLGUID.h>
#include <QXL/QXLLock.h>
#include <QXL/QXLLog.h>

#include <tvl_sdk.h>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Every deliverable that includes this header logs its SDK failures under its
// own component name, given per target (for example QXP_COMPONENT="QXPCommon").
#ifndef QXP_COMPONENT
#error "QXP_COMPONENT must name the deliverable that includes QXPSDK.h"
#endif

namespace QXL {
class QXLLibrary;
class QXLMessageIterator;
}  // namespace QXL

namespace QXP {

// ---------------------------------------------------------------------------
// Failure stubs: one instance per distinct slot signature.

template <class R>
inline R getFailedResult();
template <>
inline TVL_RESULT getFailedResult<TVL_RESULT>() { return TVL_ERR_UNSUPPORTED_FUNCTION; }
template <>
inline TVL_HANDLE getFailedResult<TVL_HANDLE>() { return nullptr; }

template <class R>
R returnFailedResult0() { return getFailedResult<R>(); }
template <class R, class A1>
R returnFailedResult1(A1) { return getFailedResult<R>(); }
template <class R, class A1, class A2>
R returnFailedResult2(A1, A2) { return getFailedResult<R>(); }
template <class R, class A1, class A2, class A3>
R returnFailedResult3(A1, A2, A3) { return getFailedResult<R>(); }
template <class R, class A1, class A2, class A3, class A4>
R returnFailedResult4(A1, A2, A3, A4) { return getFailedResult<R>(); }
template <class R, class A1, class A2, class A3, class A4, class A5>
R returnFailedResult5(A1, A2, A3, A4, A5) { return getFailedResult<R>(); }
template <class R, class A1, class A2, class A3, class A4, class A5, class A6>
R returnFailedResult6(A1, A2, A3, A4, A5, A6) { return getFailedResult<R>(); }
template <class R, class A1, class A2, class A3, class A4, class A5, class A6, class A7>
R returnFailedResult7(A1, A2, A3, A4, A5, A6, A7) { return getFailedResult<R>(); }
template <class R, class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8>
R returnFailedResult8(A1, A2, A3, A4, A5, A6, A7, A8) { return getFailedResult<R>(); }
template <class R, class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8,
          class A9>
R returnFailedResult9(A1, A2, A3, A4, A5, A6, A7, A8, A9) { return getFailedResult<R>(); }
template <class R, class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8,
          class A9, class A10>
R returnFailedResult10(A1, A2, A3, A4, A5, A6, A7, A8, A9, A10) { return getFailedResult<R>(); }
template <class R, class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8,
          class A9, class A10, class A11>
R returnFailedResult11(A1, A2, A3, A4, A5, A6, A7, A8, A9, A10, A11) { return getFailedResult<R>(); }
template <class R, class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8,
          class A9, class A10, class A11, class A12>
R returnFailedResult12(A1, A2, A3, A4, A5, A6, A7, A8, A9, A10, A11, A12) {
    return getFailedResult<R>();
}

// The failure stub of a slot's type. The argument only selects the type and may
// be null: a slot is stubbed by slot = getFuncPtrWithFailedResult(slot).
template <class R>
auto getFuncPtrWithFailedResult(R (*)()) -> R (*)() { return &returnFailedResult0<R>; }
template <class R, class A1>
auto getFuncPtrWithFailedResult(R (*)(A1)) -> R (*)(A1) { return &returnFailedResult1<R, A1>; }
template <class R, class A1, class A2>
auto getFuncPtrWithFailedResult(R (*)(A1, A2)) -> R (*)(A1, A2) {
    return &returnFailedResult2<R, A1, A2>;
}
template <class R, class A1, class A2, class A3>
auto getFuncPtrWithFailedResult(R (*)(A1, A2, A3)) -> R (*)(A1, A2, A3) {
    return &returnFailedResult3<R, A1, A2, A3>;
}
template <class R, class A1, class A2, class A3, class A4>
auto getFuncPtrWithFailedResult(R (*)(A1, A2, A3, A4)) -> R (*)(A1, A2, A3, A4) {
    return &returnFailedResult4<R, A1, A2, A3, A4>;
}
template <class R, class A1, class A2, class A3, class A4, class A5>
auto getFuncPtrWithFailedResult(R (*)(A1, A2, A3, A4, A5)) -> R (*)(A1, A2, A3, A4, A5) {
    return &returnFailedResult5<R, A1, A2, A3, A4, A5>;
}
template <class R, class A1, class A2, class A3, class A4, class A5, class A6>
auto getFuncPtrWithFailedResult(R (*)(A1, A2, A3, A4, A5, A6)) -> R (*)(A1, A2, A3, A4, A5, A6) {
    return &returnFailedResult6<R, A1, A2, A3, A4, A5, A6>;
}
template <class R, class A1, class A2, class A3, class A4, class A5, class A6, class A7>
auto getFuncPtrWithFailedResult(R (*)(A1, A2, A3, A4, A5, A6, A7))
    -> R (*)(A1, A2, A3, A4, A5, A6, A7) {
    return &returnFailedResult7<R, A1, A2, A3, A4, A5, A6, A7>;
}
template <class R, class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8>
auto getFuncPtrWithFailedResult(R (*)(A1, A2, A3, A4, A5, A6, A7, A8))
    -> R (*)(A1, A2, A3, A4, A5, A6, A7, A8) {
    return &returnFailedResult8<R, A1, A2, A3, A4, A5, A6, A7, A8>;
}
template <class R, class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8,
          class A9>
auto getFuncPtrWithFailedResult(R (*)(A1, A2, A3, A4, A5, A6, A7, A8, A9))
    -> R (*)(A1, A2, A3, A4, A5, A6, A7, A8, A9) {
    return &returnFailedResult9<R, A1, A2, A3, A4, A5, A6, A7, A8, A9>;
}
template <class R, class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8,
          class A9, class A10>
auto getFuncPtrWithFailedResult(R (*)(A1, A2, A3, A4, A5, A6, A7, A8, A9, A10))
    -> R (*)(A1, A2, A3, A4, A5, A6, A7, A8, A9, A10) {
    return &returnFailedResult10<R, A1, A2, A3, A4, A5, A6, A7, A8, A9, A10>;
}
template <class R, class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8,
          class A9, class A10, class A11>
auto getFuncPtrWithFailedResult(R (*)(A1, A2, A3, A4, A5, A6, A7, A8, A9, A10, A11))
    -> R (*)(A1, A2, A3, A4, A5, A6, A7, A8, A9, A10, A11) {
    return &returnFailedResult11<R, A1, A2, A3, A4, A5, A6, A7, A8, A9, A10, A11>;
}
template <class R, class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8,
          class A9, class A10, class A11, class A12>
auto getFuncPtrWithFailedResult(R (*)(A1, A2, A3, A4, A5, A6, A7, A8, A9, A10, A11, A12))
    -> R (*)(A1, A2, A3, A4, A5, A6, A7, A8, A9, A10, A11, A12) {
    return &returnFailedResult12<R, A1, A2, A3, A4, A5, A6, A7, A8, A9, A10, A11, A12>;
}

// ---------------------------------------------------------------------------

// Property access (below) hands out handle objects.
class QXPHandle;
typedef boost::shared_ptr<QXPHandle> QXPHandleSP;

class QXPSDK {
public:
    // Kinds of SDK operation with a configured wait time; see initWaitTimes.
    enum WaitOperation : int {
        WAIT_JOB = 0,
        WAIT_COMMIT_DISPATCHER_CONFIG,
        WAIT_COMMIT_USER_PROFILE,
        WAIT_COMMIT_VM_CONFIG,
        WAIT_SET_ACCESS_RIGHTS,
        WAIT_START,
        WAIT_STOP,
        WAIT_SEND_SHUTDOWN,
        WAIT_SUSPEND,
        WAIT_RESUME,
        WAIT_DROP_SUSPEND,
        WAIT_PAUSE,
        WAIT_RESET,
        WAIT_RESTART,
        WAIT_CLONE,
        WAIT_CREATE_TEMPLATE,
        WAIT_REGISTER_ON_SERVER,
        WAIT_CREATE_IMAGE,
        WAIT_REGISTER_VM,
        WAIT_MIGRATE_VM,
        WAIT_AUTH_USER,
        WAIT_BACKUP_VM,
        WAIT_OPERATIONS_COUNT
    };

    // Where the counted init() looks for the SDK library unless told otherwise.
    static const char* const DEFAULT_SEARCH_DIRECTORY;

    QXPSDK();
    ~QXPSDK();
    QXPSDK(const QXPSDK&) = delete;
    QXPSDK& operator=(const QXPSDK&) = delete;

    // The function slots, one per SDK function, named and typed as the SDK
    // declares it. Null until the first init(), never null after it.
#define QXP_SDK_LOGGED(name) decltype(&::name) name = nullptr;
#define QXP_SDK_QUIET(name) decltype(&::name) name = nullptr;
#include "QXPSDKSlots.def"
#undef QXP_SDK_LOGGED
#undef QXP_SDK_QUIET

    // Counted start: the first call loads the library from the search
    // directory, binds every slot and starts the API; later calls only count.
    // 0 when the SDK is started, -1 when it is not (the error text says why).
    // Every call takes one count, which deinit() gives back.
    int init();
    // Runs the load sequence on the given directory without counting.
    int init(const std::string& directory);
    int initImpl(const std::string& directory);
    // Counted stop: the call that gives back the last count stops the API,
    // logs the live handle counts and drops the library object.
    void deinit();
    // True while the API is started.
    bool isLoaded() const { return m_loaded.load(std::memory_order_acquire); }
    // Logs the number of live SDK handles, in total and per handle type.
    void dumpHandles();

    // The directory searched for "libtvl_sdk.so*" by the counted init(). The
    // agent host sets it from its configuration before any plug-in loads.
    void setSearchDirectory(const std::string& directory);
    std::string searchDirectory() const;

    // Wait times, in the unit of TvlJob_Wait; 0 means "use WAIT_JOB".
    int getWaitTime(WaitOperation operation) const;
    void setWaitTime(WaitOperation operation, int value);
    // Reads "/data/qxp/configuration/<key>" as an integer and stores it when present.
    void setWaitTime(QXL::QXLMessageIterator& configuration, const std::string& key,
                     WaitOperation operation);
    // Copies every configured wait time of the 22 keys from the configuration.
    void initWaitTimes(QXL::QXLMessageIterator& configuration);

    // -----------------------------------------------------------------------
    // Property access. Each call converts the value between the agent-side and
    // the SDK-side type (toTvlType / fromTvlType), passes the SDK result
    // through checkTvlResult with the title and returns it unchanged. The
    // getter or setter is a slot of this object (or any function of its type).

    // A typed property. On failure the getter leaves `value` untouched.
    // Instantiated in each deliverable and kept there (QXP_PER_DELIVERABLE
    // below), so failures log under the caller's component.
    template <class T, class S>
    __attribute__((visibility("hidden"))) TVL_RESULT propertyFromSDK(T& value, TVL_RESULT (*getter)(TVL_HANDLE, S*),
                                                                     TVL_HANDLE handle, const char* title) const;
    template <class T, class S>
    __attribute__((visibility("hidden"))) TVL_RESULT propertyToSDK(T value, TVL_RESULT (*setter)(TVL_HANDLE, S),
                                                                   TVL_HANDLE handle, const char* title) const;
    // A text, read in two passes (the length, then the text up to its first
    // zero byte). On failure `value` is empty. A length beyond
    // MAX_SDK_TEXT_LENGTH is refused with TVL_ERR_BUFFER_OVERRUN.
    TVL_RESULT propertyFromSDK(std::string& value,
                               TVL_RESULT (*getter)(TVL_HANDLE, TVL_CHAR*, TVL_UINT32*),
                               TVL_HANDLE handle, const char* title) const;
    // A text at an index; as above.
    TVL_RESULT propertyFromSDK(std::string& value,
                               TVL_RESULT (*getter)(TVL_HANDLE, TVL_UINT32, TVL_CHAR*, TVL_UINT32*),
                               TVL_HANDLE handle, TVL_UINT32 index, const char* title) const;
    // A GUID read as text. The GUID is untouched on failure; a text that is no
    // GUID gives TVL_ERR_INVALID_ARG without an error text.
    TVL_RESULT propertyFromSDK(QXL::QXLGUIDBase& value,
                               TVL_RESULT (*getter)(TVL_HANDLE, TVL_CHAR*, TVL_UINT32*),
                               TVL_HANDLE handle, const char* title) const;
    // A child object: *out becomes a new handle object into which the getter
    // stores the child's handle (empty when the getter fails).
    TVL_RESULT handleFromSDK(QXPHandleSP* out, TVL_RESULT (*getter)(TVL_HANDLE, TVL_HANDLE*),
                             TVL_HANDLE parent, const char* title) const;
    // A child object delivered by a job (QXPJob.cpp): starts the job on the
    // parent, waits for it with the general job wait time and stores the
    // job's result handle in *out. A failed wait leaves *out as it was.
    TVL_RESULT handleFromSDK(QXPHandleSP* out, TVL_HANDLE (*starter)(TVL_HANDLE),
                             TVL_HANDLE parent, const char* title) const;
    // The guest OS types the host supports, and the versions of one type;
    // appended to the vector. No error text on failure.
    TVL_RESULT getSupportedGuestTypes(std::vector<int>& types) const;
    TVL_RESULT getSupportedGuests(int guestOsType, std::vector<int>& versions) const;

    // Longest text, and most list items, taken from the SDK at once.
    static constexpr TVL_UINT32 MAX_SDK_TEXT_LENGTH = 64u * 1024u * 1024u;
    static constexpr TVL_UINT32 MAX_SDK_LIST_ITEMS = 65536u;
    // -----------------------------------------------------------------------

private:
    template <class F>
    void bindSlot(F& slot, const char* name, bool logged);
    void bindAll();
    void stubAfterFailedStart();
    void reportMissing(const char* name, bool logged);
    void reportMissingSummary();
    std::string findLibrary(const std::string& directory, std::string& listingError) const;

    boost::shared_ptr<QXL::QXLLibrary> m_library;
    mutable QXL::QXLLock m_lock;
    int32_t m_initCount;
    int32_t m_waitTimes[WAIT_OPERATIONS_COUNT];
    std::atomic<bool> m_loaded;
    std::string m_searchDirectory;
    // The logged slots the last binding found missing, for its summary line.
    std::vector<std::string> m_missing;
};

// The one SDK object of the process.
extern QXPSDK SDK;

// ---------------------------------------------------------------------------
// Result texts (QXPSDK.cpp).

// The user message of a result, without and with message parameters.
std::string tvlResultToString(TVL_RESULT result);
std::string tvlProcessMessageWithParams(TVL_RESULT result, const std::vector<std::string>& params);
std::string tvlProcessMessageWithParamsImpl(TVL_RESULT result, std::vector<std::string> params,
                                            bool brief);
// The SDK's own description of a result, brief or full, trimmed; empty on failure.
std::string tvlResultToString(TVL_RESULT result, bool brief);
// The SDK's symbolic names; the texts are literals or kept by the SDK.
const char* tvlResultToStringSimple(TVL_RESULT result);
const char* tvlEventTypeToStringSimple(TVL_EVENT_TYPE type);

// Replaces every span from `open` up to and including the next `close`.
void find_and_replace(std::string& text, const std::string& open, const std::string& close,
                      const std::string& replacement);
// Replaces every occurrence of `searched`.
void find_and_replace(std::string& text, const std::string& searched, const std::string& replacement);
// Raises the decimal number in the text by one.
void increaseInteger(std::string& text);
// Replaces the decimal key in the text by its name in the map (empty when absent).
void convertParam(const std::map<int, std::string>& names, std::string& text);

// ---------------------------------------------------------------------------
// Result checks, inline so that each deliverable logs under its own component.
// Inline functions are shared across the libraries of a process unless hidden:
// QXP_PER_DELIVERABLE keeps each shared object's and program's own copy (and
// so its own QXP_COMPONENT), whatever order the libraries were loaded in.
#define QXP_PER_DELIVERABLE __attribute__((visibility("hidden")))

// Sets the error text "<title>. <text>" and logs it at level 1.
QXP_PER_DELIVERABLE inline void setTvlMessage(const char* title, const char* text) {
    QXL::setErrorMessage("%s. %s", title, text);
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Talvane SDK failure: %s : %s", title, text);
}

// Reports a failed result under the title; returns the result unchanged.
QXP_PER_DELIVERABLE inline TVL_RESULT checkTvlResult(TVL_RESULT result, const char* title) {
    if (result >= 0 || title == nullptr)
        return result;
    setTvlMessage(title, tvlResultToString(result).c_str());
    return result;
}

// As above with "<title> : <detail>" as the title; nothing when either is null.
QXP_PER_DELIVERABLE inline TVL_RESULT checkTvlResult(TVL_RESULT result, const char* title,
                                                   const char* detail) {
    if (result >= 0 || title == nullptr || detail == nullptr)
        return result;
    const std::string joined = std::string(title) + " : " + detail;
    return checkTvlResult(result, joined.c_str());
}

// ---------------------------------------------------------------------------
// Value casts and the typed property templates.

// Plain value conversions between the agent-side and the SDK-side type:
// integers keep their bits, narrower unsigned values are zero-extended, any
// non-zero value is true, a bool is 1 or 0, enumerations and records convert
// by value. A std::string goes to the SDK as its character data, valid while
// the string lives unchanged.
template <class To, class From>
inline To toTvlType(const From& value) {
    return static_cast<To>(value);
}
template <>
inline const char* toTvlType<const char*, std::string>(const std::string& value) {
    return value.c_str();
}
template <class To, class From>
inline To fromTvlType(const From& value) {
    return static_cast<To>(value);
}

// The form in which the SDK takes an id: "{" + text + "}".
inline std::string toTvlUuid(const QXL::QXLGUIDBase& id) { return "{" + id.toString() + "}"; }

template <class T, class S>
TVL_RESULT QXPSDK::propertyFromSDK(T& value, TVL_RESULT (*getter)(TVL_HANDLE, S*),
                                   TVL_HANDLE handle, const char* title) const {
    S sdkValue = S();
    const TVL_RESULT result = checkTvlResult(getter(handle, &sdkValue), title);
    if (result >= 0)
        value = fromTvlType<T>(sdkValue);
    return result;
}

template <class T, class S>
TVL_RESULT QXPSDK::propertyToSDK(T value, TVL_RESULT (*setter)(TVL_HANDLE, S), TVL_HANDLE handle,
                                 const char* title) const {
    return checkTvlResult(setter(handle, toTvlType<S>(value)), title);
}

}  // namespace QXP
