// Loading and lifetime of the SDK, wait times and result texts.
#include "QXPSDK.h"

#include "QXPHandle.h"

#include <QXL/QXLDebug.h>
#include <QXL/QXLLibrary.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLUtils.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <system_error>
#include <type_traits>
#include <utility>

namespace QXP {

// The single instance through which the rest of the code reaches the SDK's functions; the free
// text functions below call through it as SDK.
QXPSDK SDK;

const char* const QXPSDK::DEFAULT_SEARCH_DIRECTORY = "/usr/lib/talvane-server/libs";

namespace {

#define QXP_SDK_LOG() QXL_LOG(QXP_COMPONENT)

const char* const LIBRARY_PREFIX = "libtvl_sdk.so";
// Tried in this order by the API start, and the first version the library accepts is kept, so each
// library starts at the highest version listed here that it accepts.
const TVL_UINT32 API_VERSIONS[] = {0x50000, 0x40000, 0x30000, 0x20000};  // highest first
// Prefix of each wait-time key, so that, for example, wait_start is read at
// /data/qxp/configuration/wait_start.
const char* const CONFIGURATION_PATH = "/data/qxp/configuration/";

// Handle types of the handle dump, in the order logged.
struct HandleTypeName {
    TVL_HANDLE_TYPE type;
    const char* name;
};
// Pairs each handle type with its own spelling as text, so the dump's labels always match the enum
// names.
#define QXP_HANDLE_TYPE(t) {t, #t}
const HandleTypeName HANDLE_TYPES[] = {
    QXP_HANDLE_TYPE(THT_SERVER),
    QXP_HANDLE_TYPE(THT_SERVER_CONFIG),
    QXP_HANDLE_TYPE(THT_REMOTE_FILESYSTEM_INFO),
    QXP_HANDLE_TYPE(THT_REMOTE_FILESYSTEM_ENTRY),
    QXP_HANDLE_TYPE(THT_VIRTUAL_MACHINE),
    QXP_HANDLE_TYPE(THT_VIRTUAL_DEV_DISPLAY),
    QXP_HANDLE_TYPE(THT_VIRTUAL_DEV_KEYBOARD),
    QXP_HANDLE_TYPE(THT_VIRTUAL_DEV_MOUSE),
    QXP_HANDLE_TYPE(THT_VIRTUAL_DEV_FLOPPY),
    QXP_HANDLE_TYPE(THT_VIRTUAL_DEV_HARD_DISK),
    QXP_HANDLE_TYPE(THT_VIRTUAL_DEV_NET_ADAPTER),
    QXP_HANDLE_TYPE(THT_VIRTUAL_DEV_PARALLEL_PORT),
    QXP_HANDLE_TYPE(THT_VIRTUAL_DEV_SERIAL_PORT),
    QXP_HANDLE_TYPE(THT_VIRTUAL_DEV_OPTICAL_DISK),
    QXP_HANDLE_TYPE(THT_VIRTUAL_DEV_USB_DEVICE),
    QXP_HANDLE_TYPE(THT_VIRTUAL_DEV_SOUND),
    QXP_HANDLE_TYPE(THT_JOB),
    QXP_HANDLE_TYPE(THT_EVENT),
    QXP_HANDLE_TYPE(THT_RESULT),
    QXP_HANDLE_TYPE(THT_VM_INFO),
    QXP_HANDLE_TYPE(THT_USER_PROFILE),
    QXP_HANDLE_TYPE(THT_DISP_CONFIG),
    QXP_HANDLE_TYPE(THT_SHARE),
    QXP_HANDLE_TYPE(THT_SCREEN_RESOLUTION),
    QXP_HANDLE_TYPE(THT_DISP_NET_ADAPTER),
    QXP_HANDLE_TYPE(THT_HW_GENERIC_DEVICE),
    QXP_HANDLE_TYPE(THT_HW_HARD_DISK),
    QXP_HANDLE_TYPE(THT_HW_HARD_DISK_PARTITION),
    QXP_HANDLE_TYPE(THT_HW_NET_ADAPTER),
    QXP_HANDLE_TYPE(THT_EVENT_PARAMETER),
    QXP_HANDLE_TYPE(THT_REMOTEDEV_CMD),
    QXP_HANDLE_TYPE(THT_SYSTEM_STATISTICS),
    QXP_HANDLE_TYPE(THT_SYSTEM_STATISTICS_CPU),
    QXP_HANDLE_TYPE(THT_SYSTEM_STATISTICS_IFACE),
    QXP_HANDLE_TYPE(THT_SYSTEM_STATISTICS_USER_SESSION),
    QXP_HANDLE_TYPE(THT_SYSTEM_STATISTICS_DISK),
    QXP_HANDLE_TYPE(THT_SYSTEM_STATISTICS_DISK_PARTITION),
    QXP_HANDLE_TYPE(THT_SYSTEM_STATISTICS_PROCESS),
    QXP_HANDLE_TYPE(THT_SERVER_INFO),
    QXP_HANDLE_TYPE(THT_BOOT_DEVICE),
    QXP_HANDLE_TYPE(THT_STRINGS_LIST),
    QXP_HANDLE_TYPE(THT_LOGIN_RESPONSE),
    QXP_HANDLE_TYPE(THT_RUNNING_TASK),
    QXP_HANDLE_TYPE(THT_NET_SERVICE_STATUS),
    QXP_HANDLE_TYPE(THT_HANDLES_LIST),
};
#undef QXP_HANDLE_TYPE

// The configuration key of each wait operation, indexed by QXPSDK::WaitOperation.
const char* const WAIT_TIME_KEYS[QXPSDK::WAIT_OPERATIONS_COUNT] = {
    "wait_job",
    "wait_commit_dispatcher_config",
    "wait_commit_user_profile",
    "wait_commit_vm_config",
    "wait_set_access_rights",
    "wait_start",
    "wait_stop",
    "wait_send_shutdown",
    "wait_suspend",
    "wait_resume",
    "wait_drop_suspend",
    "wait_pause",
    "wait_reset",
    "wait_restart",
    "wait_clone",
    "wait_create_template",
    "wait_register_on_server",
    "wait_create_image",
    "wait_register_vm",
    "wait_migrate_vm",
    "wait_auth_user",
    "wait_backup_vm",
};

// The slot list and the SDK header must agree: the functions that start jobs
// return a handle, all others a result.
template <class F>
struct ReturnsHandle;
// Only function pointer types have a specialization, so a slot name that is not a function fails
// to compile; value is 1 for a handle return and 0 for a result.
template <class R, class... A>
struct ReturnsHandle<R (*)(A...)> {
    static_assert(std::is_same<R, TVL_HANDLE>::value || std::is_same<R, TVL_RESULT>::value,
                  "an SDK function returns a TVL_RESULT or a TVL_HANDLE");
    static constexpr int value = std::is_same<R, TVL_HANDLE>::value ? 1 : 0;
};
// In this pass each slot expands to +1 or +0, so the initializer below becomes 0 followed by one
// term per slot, which adds up to the number of handle-returning functions.
#define QXP_SDK_LOGGED(name) +ReturnsHandle<decltype(&::name)>::value
#define QXP_SDK_QUIET(name) +ReturnsHandle<decltype(&::name)>::value
constexpr int HANDLE_RETURNING_SLOTS = 0
#include "QXPSDKSlots.def"
    ;
#undef QXP_SDK_LOGGED
#undef QXP_SDK_QUIET
// Adding or removing a handle-returning slot, or changing an SDK function's return type, changes
// the sum and makes this assertion fail at compile time.
static_assert(HANDLE_RETURNING_SLOTS == 213, "213 SDK functions return a handle");

// Guards the array index for both wait-time accessors; WAIT_OPERATIONS_COUNT itself is already out
// of range.
bool isWaitOperation(int operation) {
    return operation >= 0 && operation < QXPSDK::WAIT_OPERATIONS_COUNT;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifetime

QXPSDK::QXPSDK() : m_initCount(0), m_waitTimes{}, m_loaded(false),
                   m_searchDirectory(DEFAULT_SEARCH_DIRECTORY) {}

QXPSDK::~QXPSDK() = default;

void QXPSDK::setSearchDirectory(const std::string& directory) {
    QXL::QXLGuardT<QXL::QXLLock> guard(m_lock);
    m_searchDirectory = directory;
}

std::string QXPSDK::searchDirectory() const {
    QXL::QXLGuardT<QXL::QXLLock> guard(m_lock);
    return m_searchDirectory;
}

// A counted start: only the first caller loads the library. Later callers get 0 if that load
// succeeded and -1 if not, while the count still rises, so every call, failed or not, is matched
// by its own deinit.
int QXPSDK::init() {
    QXL::QXLGuardT<QXL::QXLLock> guard(m_lock);
    if (++m_initCount > 1)
        return isLoaded() ? 0 : -1;
    const int result = init(m_searchDirectory);
    if (result == 0)
        return 0;
    stubAfterFailedStart();
    return result;
}

int QXPSDK::init(const std::string& directory) { return initImpl(directory); }

// A logged slot's absence is kept for the binding's summary and written at
// debug level; the quiet ones only leave the error text.
void QXPSDK::reportMissing(const char* name, bool logged) {
    // An empty path is logged when no library object exists yet.
    const char* path = m_library ? m_library->getLibPath().c_str() : "";
    if (logged) {
        m_missing.push_back(name);
        QXP_SDK_LOG().put(QXL::LOG_DEBUG, "Can't find symbol '%s' in Talvane SDK library '%s'", name, path);
    } else
        QXL::setErrorMessage("Can't find symbol '%s' in Talvane SDK library '%s'", name, path);
}

// Stores the library's function of that name in the slot, or the slot's stub.
template <class F>
void QXPSDK::bindSlot(F& slot, const char* name, bool logged) {
    // The looked-up address is cast to the slot's own function type, since F is deduced from the
    // slot passed in.
    slot = m_library ? reinterpret_cast<F>(m_library->getProc(name)) : nullptr;
    if (slot == nullptr) {
        reportMissing(name, logged);
        // Passing the slot selects the stub that matches its type.
        slot = getFuncPtrWithFailedResult(slot);
    }
}

// One warning per binding: the line of the one missing function, or the
// count and names of all of them, so that a library lacking many functions
// does not bury the start in warnings.
void QXPSDK::reportMissingSummary() {
    const char* path = m_library ? m_library->getLibPath().c_str() : "";
    // Example: if only 'A' is missing, the single-symbol line is written; if 'A' and 'B' are
    // missing, one line reads "Can't find 2 symbols in Talvane SDK library '...': 'A', 'B'".
    if (m_missing.size() == 1) {
        QXP_SDK_LOG().put(QXL::LOG_WARNING, "Can't find symbol '%s' in Talvane SDK library '%s'",
                          m_missing.front().c_str(), path);
    } else if (!m_missing.empty()) {
        std::string names;
        for (const std::string& name : m_missing)
            names += (names.empty() ? "'" : ", '") + name + "'";
        QXP_SDK_LOG().put(QXL::LOG_WARNING, "Can't find %zu symbols in Talvane SDK library '%s': %s",
                          m_missing.size(), path, names.c_str());
    }
    // Cleared so that the next binding pass starts its own list.
    m_missing.clear();
}

// Binds every slot in list order; the logged ones that fail are collected and reported once at the
// end.
void QXPSDK::bindAll() {
    m_missing.clear();
#define QXP_SDK_LOGGED(name) bindSlot(name, #name, true);
#define QXP_SDK_QUIET(name) bindSlot(name, #name, false);
#include "QXPSDKSlots.def"
#undef QXP_SDK_LOGGED
#undef QXP_SDK_QUIET
    reportMissingSummary();
}

// After a failed start every slot must still be callable: the logged slots get
// what a new lookup finds, the quiet ones (the API start among them) their stubs.
void QXPSDK::stubAfterFailedStart() {
    m_missing.clear();
#define QXP_SDK_LOGGED(name) bindSlot(name, #name, true);
// The quiet slots are not looked up again, so after a failed start they call their stubs even when
// the library has the function.
#define QXP_SDK_QUIET(name) name = getFuncPtrWithFailedResult(name);
#include "QXPSDKSlots.def"
#undef QXP_SDK_LOGGED
#undef QXP_SDK_QUIET
    reportMissingSummary();
}

// The greatest path, byte-wise, of a non-directory entry named "libtvl_sdk.so*".
// A directory that can't be listed yields no candidate and a reason.
std::string QXPSDK::findLibrary(const std::string& directory, std::string& listingError) const {
    namespace fs = std::filesystem;
    std::string best;
    std::error_code ec;
    // The error_code overloads keep a missing or unreadable directory from throwing, and the loop
    // stops at the first listing error.
    fs::directory_iterator it(directory, ec);
    const fs::directory_iterator end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A starts-with test, so libtvl_sdk.so, libtvl_sdk.so.2 and libtvl_sdk.so.2.1 all qualify.
        if (name.compare(0, std::strlen(LIBRARY_PREFIX), LIBRARY_PREFIX) != 0)
            continue;
        std::error_code statusError;
        const fs::file_status status = fs::status(it->path(), statusError);  // follows links
        // Entries whose status cannot be read, such as a link to nothing, are skipped.
        if (statusError || fs::is_directory(status))
            continue;
        const std::string path = directory + "/" + name;
        // The comparison is byte-wise, so between .../libtvl_sdk.so.3 and .../libtvl_sdk.so.10 the
        // first wins, because '3' sorts after '1'.
        if (path > best)
            best = path;
    }
    // A listing that breaks off part way still returns the best candidate found before the error,
    // together with the reason.
    if (ec)
        listingError = "can't list directory " + directory + ": " + ec.message();
    return best;
}

int QXPSDK::initImpl(const std::string& directory) {
    QXP_SDK_LOG().put(QXL::LOG_INFO, "Start loading Talvane SDK...");

    std::string listingError;
    const std::string path = findLibrary(directory, listingError);
    // With no candidate the library is made with an empty path, and its load failure below then
    // carries the listing reason if there is one.
    m_library = boost::make_shared<QXL::QXLLibrary>(path);
    if (!m_library->load(QXL::QXLLibrary::LOAD_LAZY)) {
        // A listing error, when there is one, explains an empty path better than the loader's own
        // text.
        const std::string reason = listingError.empty() ? QXL::getErrorMessage() : listingError;
        QXL::setErrorMessage("Can't load Talvane SDK library %s: %s", m_library->getLibPath().c_str(),
                             reason.c_str());
        QXP_SDK_LOG().put(QXL::LOG_INFO, "[tvl-sdk] %s", QXL::getErrorMessage());
        return -1;
    }
    QXP_SDK_LOG().put(QXL::LOG_INFO, "Talvane SDK has loaded successfully");

    // The API start below is itself a slot, so binding has to come first.
    bindAll();

    for (TVL_UINT32 version : API_VERSIONS) {
        // Each failing version goes through checkTvlResult with the same title; if all four fail,
        // the library stays loaded and m_loaded stays false.
        if (checkTvlResult(TvlApi_Init(version), "Can't initialize Talvane SDK") >= 0) {
            m_loaded.store(true, std::memory_order_release);
            return 0;
        }
    }
    return -1;
}

void QXPSDK::deinit() {
    QXP_SDK_LOG().put(QXL::LOG_INFO, "QXPSDK::deinit");
    QXL::QXLGuardT<QXL::QXLLock> guard(m_lock);
    if (m_initCount <= 0) {
        // A stop without a start: the slots may be empty or point into a
        // released library, so nothing may be called.
        QXP_SDK_LOG().put(QXL::LOG_WARNING, "QXPSDK::deinit without a matching init; ignored");
        return;
    }
    // Only the last matching deinit tears down; earlier ones just lower the count.
    if (--m_initCount > 0)
        return;
    QXP_SDK_LOG().put(QXL::LOG_INFO, "Unloading Talvane SDK...");
    // The API is stopped through its slot while the library is still held, the handle counts are
    // dumped, and only then is the library released.
    checkTvlResult(TvlApi_Deinit(), "Can't deinitialize Talvane SDK");
    dumpHandles();
    m_library.reset();
    m_loaded.store(false, std::memory_order_release);
}

void QXPSDK::dumpHandles() {
    // Type value 0 is passed for the first line, then each listed type follows in table order.
    QXP_SDK_LOG().put(QXL::LOG_DEBUG, "Talvane handles count %d.",
                      QXPHandle::getHandlesCount(static_cast<TVL_HANDLE_TYPE>(0)));
    for (const HandleTypeName& t : HANDLE_TYPES)
        QXP_SDK_LOG().put(QXL::LOG_DEBUG, "%s %d.", t.name, QXPHandle::getHandlesCount(t.type));
}

// ---------------------------------------------------------------------------
// Wait times

int QXPSDK::getWaitTime(WaitOperation operation) const {
    QXL_CHECK(QXP_COMPONENT, isWaitOperation(operation));
    QXL::QXLGuardT<QXL::QXLLock> guard(m_lock);
    return m_waitTimes[operation];
}

void QXPSDK::setWaitTime(WaitOperation operation, int value) {
    QXL_CHECK(QXP_COMPONENT, isWaitOperation(operation));
    QXL::QXLGuardT<QXL::QXLLock> guard(m_lock);
    m_waitTimes[operation] = value;
}

void QXPSDK::setWaitTime(QXL::QXLMessageIterator& configuration, const std::string& key,
                         WaitOperation operation) {
    int value = 0;
    // A key the configuration lacks, or a value readInt rejects, leaves the earlier time in place,
    // which is 0 unless it was set before.
    if (configuration.readInt(CONFIGURATION_PATH + key, value) == 0)
        setWaitTime(operation, value);
}

void QXPSDK::initWaitTimes(QXL::QXLMessageIterator& configuration) {
    // Relies on WAIT_TIME_KEYS following the enum's order, since the index serves as both the
    // key's position and the operation.
    for (int op = 0; op < WAIT_OPERATIONS_COUNT; ++op)
        setWaitTime(configuration, WAIT_TIME_KEYS[op], static_cast<WaitOperation>(op));
}

// ---------------------------------------------------------------------------
// Result texts

namespace {

typedef std::pair<std::string, std::string> BriefAndFull;

// Results listed here skip the SDK text entirely. The empty pair for success makes both passes
// empty, so the combined text falls back to the result's name.
const QXL::scalarPair<std::map<TVL_RESULT, BriefAndFull>> RESULT_OVERRIDE_ROWS[] = {
    {TVL_ERR_TIMEOUT,
     {"Time for operation is out",
      "Talvane Server may be busy or connection to Talvane Server was lost. Please check the "
      "connection to Talvane Server and try again."}},
    {TVL_ERR_SUCCESS, {"", ""}},
};
const std::map<TVL_RESULT, BriefAndFull> resultOverrides(std::begin(RESULT_OVERRIDE_ROWS),
                                                         std::end(RESULT_OVERRIDE_ROWS));

// Used by convertParam: a device parameter of 6 reads as Hard Disk, and any unlisted number
// becomes empty text.
const QXL::scalarPair<std::map<int, std::string>, int, const char*> DEVICE_TYPE_ROWS[] = {
    {3, "Floppy Disk"}, {5, "CD/DVD-ROM"}, {6, "Hard Disk"},  {8, "Network Adapter"},
    {10, "Serial Port"}, {11, "Parallel Port"}, {12, "Sound"}, {15, "USB"},
};
const std::map<int, std::string> deviceTypeNames(std::begin(DEVICE_TYPE_ROWS),
                                                 std::end(DEVICE_TYPE_ROWS));

// The keys are state names given as text; an unlisted state name becomes empty text in the
// wrong-state message.
const QXL::scalarPair<std::map<std::string, std::string>, const char*, const char*> VM_STATE_ROWS[] = {
    {"VMS_STOPPED", "Stopped"},       {"VMS_STARTING", "Starting"},
    {"VMS_RESTORING", "Restoring"},   {"VMS_RUNNING", "Running"},
    {"VMS_PAUSED", "Paused"},         {"VMS_SUSPENDING", "Suspending"},
    {"VMS_STOPPING", "Stopping"},     {"VMS_COMPACTING", "Compacting"},
    {"VMS_SUSPENDED", "Suspended"},   {"VMS_SNAPSHOTING", "Snapshotting"},
    {"VMS_RESETTING", "Resetting"},   {"VMS_PAUSING", "Pausing"},
    {"VMS_CONTINUING", "Continuing"}, {"VMS_MIGRATING", "Migrating"},
    {"VMS_DELETING_STATE", "Merging"}, {"VMS_RESUMING", "Resuming"},
};
const std::map<std::string, std::string> vmStateNames(std::begin(VM_STATE_ROWS),
                                                      std::end(VM_STATE_ROWS));

const char* const API_NOT_INITIALIZED_TEXT = "TVL API is not initialized";
const char* const UNKNOWN_RESULT_TEXT = "unknown result";

// Removes trailing white space and punctuation as the global locale classifies them.
std::string& trimTrailing(std::string& text) {
    // Example: "Done.  " loses both spaces and the period, giving "Done"; a text made only of
    // punctuation becomes empty.
    while (!text.empty()) {
        const unsigned char last = static_cast<unsigned char>(text.back());
        if (!std::isspace(last) && !std::ispunct(last))
            break;
        text.pop_back();
    }
    return text;
}

// Rewrites the parameters (or the text) that the SDK's message of `result`
// needs corrected. False when the result needs more parameters than given.
bool fixUpParams(TVL_RESULT result, std::vector<std::string>& params, std::string& text) {
    switch (result) {
    case TVL_ERR_DEVICE_CANNOT_CONNECT:
    case TVL_ERR_DEVICE_SOURCE_MISSING:
    case TVL_WRN_DEVICE_DISCONNECTED:
        if (params.size() < 2)
            return false;
        // Example: params {"6", "0"} become {"Hard Disk", "1"}.
        convertParam(deviceTypeNames, params[0]);
        increaseInteger(params[1]);
        return true;
    case TVL_ERR_HDD_IMAGE_NOT_FOUND:
    case TVL_ERR_DISK_INDEX_OUT_OF_RANGE:
    case TVL_ERR_SERIAL_PORT_BUSY:
    case TVL_ERR_SERIAL_PORT_NOT_FOUND:
    case TVL_ERR_SERIAL_PORT_NO_ACCESS:
    case TVL_ERR_PARALLEL_PORT_BUSY:
    case TVL_ERR_PARALLEL_PORT_NOT_FOUND:
    case TVL_ERR_PARALLEL_PORT_NO_ACCESS:
        if (params.empty())
            return false;
        increaseInteger(params[0]);
        return true;
    case TVL_ERR_CUSTOM_MESSAGE:
    case TVL_ERR_GUEST_TOOLS_MESSAGE:
        // The SDK's text is replaced by the first parameter, which still goes through tag
        // stripping and %k substitution; with no parameter the SDK text is kept.
        if (!params.empty())
            text = params[0];
        return true;
    case TVL_ERR_VM_WRONG_STATE: {
        if (params.size() < 2)
            return false;
        const auto word = vmStateNames.find(params[1]);
        params[1] = word == vmStateNames.end() ? std::string() : word->second;
        return true;
    }
    default:
        return true;
    }
}

// The next search starts behind an inserted text, so a replacement that holds
// the searched text is not replaced again and again.
size_t resumeAfter(size_t position, const std::string& replacement) {
    // Example: replacing "a" with "aa" in "a" gives "aa" and resumes at 2, past both letters, so
    // the loop ends; an empty replacement still moves on by one.
    return position + std::max<size_t>(1, replacement.size());
}

}  // namespace

// Each match removes the text from the opening marker through the first closing marker after it.
// An opening marker with no closing one after it ends the loop and leaves the rest as it is.
// Example: "<a href=x>Go</a>" with "<a" and ">" gives "Go</a>".
void find_and_replace(std::string& text, const std::string& open, const std::string& close,
                      const std::string& replacement) {
    if (open.empty())
        return;
    size_t p = text.find(open);
    while (p != std::string::npos) {
        const size_t c = text.find(close, p);
        if (c == std::string::npos)
            return;
        text.replace(p, c + close.size() - p, replacement);
        p = text.find(open, resumeAfter(p, replacement));
    }
}

void find_and_replace(std::string& text, const std::string& searched, const std::string& replacement) {
    // An empty search text would match at every position, so the function returns at once.
    if (searched.empty())
        return;
    size_t p = text.find(searched);
    while (p != std::string::npos) {
        text.replace(p, searched.size(), replacement);
        p = text.find(searched, resumeAfter(p, replacement));
    }
}

// Example: "2" becomes "3". When the parsed value is INT_MAX the sum no longer fits an int, so it
// is written as an unsigned long, "2147483648", and does not wrap.
void increaseInteger(std::string& text) {
    const long long raised = static_cast<long long>(QXL::strToInt(text)) + 1;
    text = raised > INT_MAX ? QXL::ulongToStr(static_cast<unsigned long>(raised))
                            : QXL::intToStr(static_cast<int>(raised));
}

void convertParam(const std::map<int, std::string>& names, std::string& text) {
    const auto name = names.find(QXL::strToInt(text));
    // An unknown number becomes empty text rather than staying as digits.
    text = name == names.end() ? std::string() : name->second;
}

const char* tvlResultToStringSimple(TVL_RESULT result) {
    // Answered from a fixed text without asking the SDK.
    if (result == TVL_ERR_API_WASNT_INITIALIZED)
        return API_NOT_INITIALIZED_TEXT;
    TVL_CONST_STR name = nullptr;
    // A failed lookup and a null name both give the fixed unknown text, so callers always receive
    // a non-null pointer.
    if (SDK.TvlDbg_TvlResultToString(result, &name) < 0 || name == nullptr)
        return UNKNOWN_RESULT_TEXT;
    return name;
}

const char* tvlEventTypeToStringSimple(TVL_EVENT_TYPE type) {
    TVL_CONST_STR name = nullptr;
    if (SDK.TvlDbg_EventTypeToString(type, &name) < 0 || name == nullptr)
        return UNKNOWN_RESULT_TEXT;
    return name;
}

std::string tvlResultToString(TVL_RESULT result, bool brief) {
    if (result == TVL_ERR_API_WASNT_INITIALIZED)
        return API_NOT_INITIALIZED_TEXT;
    TVL_UINT32 length = 0;
    // The first pass passes a null buffer and asks only for the length. A failure or a zero length
    // gives empty text, which tvlProcessMessageWithParams treats as no message.
    if (SDK.TvlApi_GetResultDescription(result, brief ? 1 : 0, 0, nullptr, &length) < 0 || length == 0)
        return std::string();
    // A length the SDK cannot mean is not allocated (as for every SDK text):
    // this runs on error paths and in destructors, where a throw would end
    // the process.
    if (length > QXPSDK::MAX_SDK_TEXT_LENGTH)
        return std::string();
    // Zero-filled, so a text shorter than the buffer ends at the first zero byte after it.
    std::vector<char> buffer(length, '\0');
    if (SDK.TvlApi_GetResultDescription(result, brief ? 1 : 0, 0, buffer.data(), &length) < 0)
        return std::string();
    // The SDK may report a different length the second time; read only what
    // the buffer holds.
    std::string text(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
    return trimTrailing(text);
}

// params is taken by value: fixUpParams edits this copy, so the brief and full passes each start
// from the caller's parameters.
std::string tvlProcessMessageWithParamsImpl(TVL_RESULT result, std::vector<std::string> params,
                                            bool brief) {
    const auto override = resultOverrides.find(result);
    if (override != resultOverrides.end())
        return brief ? override->second.first : override->second.second;

    std::string text = tvlResultToString(result, brief);

    // The parameters are values from outside (often a path or a name a
    // request gave): the log line and the text quote them by their prefix.
    std::string paramList;
    // Example: parameters a and b give ", [0]: 'a', [1]: 'b'", each value passed through
    // shownText.
    for (size_t i = 0; i < params.size(); ++i)
        paramList += ", [" + std::to_string(i) + "]: '" + QXL::shownText(params[i]) + "'";
    QXP_SDK_LOG().put(QXL::LOG_INFO, "TVL message (%s): %s%s", tvlResultToStringSimple(result),
                      text.c_str(), paramList.c_str());

    // A result with too few parameters yields empty text, which makes tvlProcessMessageWithParams
    // fall back to the result's name.
    if (!fixUpParams(result, params, text))
        return std::string();

    // Strips link and bold markup: first each opening link tag with its attributes, then the
    // closing tags, so the link's own words stay.
    find_and_replace(text, "<a", ">", "");
    find_and_replace(text, "</a>", "");
    find_and_replace(text, "<b>", "");
    find_and_replace(text, "</b>", "");

    // Placeholders count from one: %1 takes params[0] and %2 takes params[1], each value passed
    // through shownText before it is inserted.
    for (size_t k = 1; k <= params.size(); ++k)
        find_and_replace(text, "%" + std::to_string(k), QXL::shownText(params[k - 1]));
    return text;
}

std::string tvlProcessMessageWithParams(TVL_RESULT result, const std::vector<std::string>& params) {
    // Both passes run, and each makes its own SDK queries and writes its own log line.
    std::string brief = tvlProcessMessageWithParamsImpl(result, params, true);
    std::string full = tvlProcessMessageWithParamsImpl(result, params, false);
    if (brief.empty() || full.empty())
        return tvlResultToStringSimple(result);
    if (brief == full)
        return trimTrailing(brief);
    // Example for a timeout: the brief "Time for operation is out" and the full "...and try
    // again." combine to "Time for operation is out. Talvane Server may be busy ... and try
    // again", with the full text's final period trimmed.
    return trimTrailing(brief) + ". " + trimTrailing(full);
}

std::string tvlResultToString(TVL_RESULT result) {
    // With no parameters, any placeholders in the SDK text stay as %1, %2 and so on.
    return tvlProcessMessageWithParams(result, std::vector<std::string>());
}

// ---------------------------------------------------------------------------
// Property access.

namespace {

// The host OS type that asks for the guests of any host.
const TVL_UINT8 ANY_HOST_OS_TYPE = 255;

// The two passes of a text getter; `call` runs the getter with a buffer (null
// in the first pass) and the length's address.
template <class Call>
TVL_RESULT readSdkText(std::string& value, const char* title, Call call) {
    TVL_UINT32 length = 0;
    // The first pass sends a null buffer so that the getter reports only the length it needs.
    TVL_RESULT result = checkTvlResult(call(static_cast<TVL_CHAR*>(nullptr), &length), title);
    if (result < 0 || length == 0) {
        value.clear();
        return result;
    }
    if (length > QXPSDK::MAX_SDK_TEXT_LENGTH) {
        // A length the SDK cannot mean is refused rather than allocated.
        value.clear();
        return checkTvlResult(TVL_ERR_BUFFER_OVERRUN, title);
    }
    // A buffer of exactly the reported size, zero-filled; short texts (most
    // of a VM's settings) use one on the stack instead of the heap.
    const size_t size = length;
    // Lengths up to 256 use this array, and memset clears only the reported size of it.
    TVL_CHAR small[256];
    std::vector<TVL_CHAR> large;
    TVL_CHAR* buffer = small;
    if (size <= sizeof small)
        std::memset(small, 0, size);
    else
        buffer = (large.assign(size, '\0'), large.data());
    // length may change on this call; the text is cut at its first zero byte within the first
    // reported size, not at the new length.
    result = checkTvlResult(call(buffer, &length), title);
    if (result < 0) {
        value.clear();
        return result;
    }
    value.assign(buffer, ::strnlen(buffer, size));
    return result;
}

// Appends the TVL_UINT16 items of an SDK list to `values`; the count call's
// result. Unreadable items are skipped; nothing sets an error text.
TVL_RESULT opTypeListFromSDK(TVL_HANDLE list, std::vector<int>& values) {
    TVL_UINT32 count = 0;
    const TVL_RESULT result = SDK.TvlOpTypeList_GetItemsCount(list, &count);
    if (result < 0)
        return result;
    // A list that reports more than MAX_SDK_LIST_ITEMS yields at most that many items.
    count = std::min(count, QXPSDK::MAX_SDK_LIST_ITEMS);
    values.reserve(values.size() + count);
    for (TVL_UINT32 index = 0; index < count; ++index) {
        TVL_UINT16 item = 0;
        // A failing item is left out, so values can end up shorter than count, with no sign of
        // which index was lost.
        if (SDK.TvlOpTypeList_GetItem(list, index, &item) >= 0)
            values.push_back(fromTvlType<int>(item));
    }
    return result;
}

}  // namespace

TVL_RESULT QXPSDK::propertyFromSDK(std::string& value,
                                   TVL_RESULT (*getter)(TVL_HANDLE, TVL_CHAR*, TVL_UINT32*),
                                   TVL_HANDLE handle, const char* title) const {
    QXL_CHECK("QXPCommon", getter != nullptr);
    return readSdkText(value, title, [&](TVL_CHAR* buffer, TVL_UINT32* length) {
        return getter(handle, buffer, length);
    });
}

TVL_RESULT QXPSDK::propertyFromSDK(std::string& value,
                                   TVL_RESULT (*getter)(TVL_HANDLE, TVL_UINT32, TVL_CHAR*, TVL_UINT32*),
                                   TVL_HANDLE handle, TVL_UINT32 index, const char* title) const {
    QXL_CHECK("QXPCommon", getter != nullptr);
    return readSdkText(value, title, [&](TVL_CHAR* buffer, TVL_UINT32* length) {
        return getter(handle, index, buffer, length);
    });
}

TVL_RESULT QXPSDK::propertyFromSDK(QXL::QXLGUIDBase& value,
                                   TVL_RESULT (*getter)(TVL_HANDLE, TVL_CHAR*, TVL_UINT32*),
                                   TVL_HANDLE handle, const char* title) const {
    std::string text;
    const TVL_RESULT result = propertyFromSDK(text, getter, handle, title);
    if (result < 0)
        return result;
    // A text that does not parse as a GUID gives TVL_ERR_INVALID_ARG, returned directly without
    // checkTvlResult; value keeps whatever fromString left in it.
    if (value.fromString(text) != 0)
        return TVL_ERR_INVALID_ARG;
    return result;
}

TVL_RESULT QXPSDK::handleFromSDK(QXPHandleSP* out, TVL_RESULT (*getter)(TVL_HANDLE, TVL_HANDLE*),
                                 TVL_HANDLE parent, const char* title) const {
    QXL_CHECK("QXPCommon", out != nullptr);
    *out = QXPHandle::create(nullptr, false);
    return checkTvlResult(getter(parent, (*out)->handlePtr()), title);
}

TVL_RESULT QXPSDK::getSupportedGuestTypes(std::vector<int>& types) const {
    QXPHandleSP list = QXPHandle::create(nullptr, false);
    // Unlike the text getters, a failure here is returned without passing through checkTvlResult.
    const TVL_RESULT result = TvlApi_GetSupportedOsesTypes(ANY_HOST_OS_TYPE, list->handlePtr());
    if (result < 0)
        return result;
    return opTypeListFromSDK(list->handle(), types);
}

TVL_RESULT QXPSDK::getSupportedGuests(int guestOsType, std::vector<int>& versions) const {
    QXPHandleSP list = QXPHandle::create(nullptr, false);
    const TVL_RESULT result = TvlApi_GetSupportedOsesVersions(
        ANY_HOST_OS_TYPE, static_cast<TVL_UINT8>(guestOsType & 0xFF), list->handlePtr());
    if (result < 0)
        return result;
    return opTypeListFromSDK(list->handle(), versions);
}

}  // namespace QXP
