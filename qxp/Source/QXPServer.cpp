/*
 * Implements the session object around a shared SDK server handle: the handle, logged-in flag,
 * cached configuration and session id live under m_mutex, and each call copies the handle out
 * under that lock before it reaches the SDK. Login runs the SDK's login job through JobCall, sets
 * the flag from the response, then reads the session id and marks the session non-interactive.
 * ensureConnectionValid re-creates the handle and logs in again when the connection check fails.
 * The server configuration is cached per session and aged by a clock that tests can replace.
 * Server lookup passes a number from a process-wide registry as callback user data, so answers
 * that arrive after the wait ends are dropped.
 */
#include "QXPServer.h"

#include "QXPEvent.h"
#include "QXPEventWaiter.h"
#include "QXPJob.h"
#include "QXPJobCall.h"
#include "QXPSDK.h"
#include "QXPServerDevice.h"
#include "QXPStatistics.h"

#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>

namespace QXP {

using detail::JobCall;
using detail::resultObject;

const char* const QXPServer::kNotLoggedIn = "Not logged into Talvane Server (may be Talvane Server is not started)";
const TVL_RESULT QXPServer::kNotLoggedInResult = TVL_RESULT_CODE(0x80000009u);

namespace {

// Both logins: security level and login flags.
const TVL_UINT32 kSecurityLevel = 2;
const TVL_UINT32 kLoginFlags = 4;
// The longest time a cached server configuration is reused, in seconds.
const std::time_t kConfigCacheSeconds = 9;
// How much longer than its own time-out the product waits for a lookup.
const int kLookupMarginMs = 1000;

// Atomic so that setClock on one thread and now() on another never race; null means std::time.
std::atomic<std::time_t (*)()> g_clock{nullptr};

std::time_t now() {
    std::time_t (*clock)() = g_clock.load(std::memory_order_acquire);
    return clock ? clock() : std::time(nullptr);
}

// The lookups in progress. The SDK's callback gets a lookup's number as its
// user data, never the list itself: a wait that gave up removes its number,
// so an answer that comes later finds no lookup and touches nothing the
// caller has dropped. A callback running meanwhile holds the lookup it found.
struct Lookup {
    std::mutex mutex;
    std::vector<QXPHandleSP> found;
};

class Lookups {
public:
    static Lookups& get() {
        static Lookups* lookups = new Lookups;  // SDK threads may call back while the process exits
        return *lookups;
    }
    // Numbers start at 1 and only grow, so the user data is never null and a number is never
    // reused. A late answer for lookup 1 therefore cannot land in lookup 2.
    void* add(const std::shared_ptr<Lookup>& lookup) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::uintptr_t id = ++m_last;
        m_running.emplace(id, lookup);
        return reinterpret_cast<void*>(id);
    }
    // The returned shared_ptr keeps the Lookup alive for the callback even if remove() erases the
    // entry while the callback is still pushing.
    std::shared_ptr<Lookup> find(void* id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_running.find(reinterpret_cast<std::uintptr_t>(id));
        return it == m_running.end() ? std::shared_ptr<Lookup>() : it->second;
    }
    // Erasing a number that is not in the map does nothing.
    void remove(void* id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running.erase(reinterpret_cast<std::uintptr_t>(id));
    }

private:
    std::mutex m_mutex;
    std::uintptr_t m_last = 0;
    std::map<std::uintptr_t, std::shared_ptr<Lookup>> m_running;
};

}  // namespace

// ---------------------------------------------------------------- life

QXPServer::QXPServer() : m_loggedIn(false), m_configTime(0) {}

// No SDK call is made here, so nothing checks that the wrapped handle is really logged in.
QXPServer::QXPServer(QXPHandleSP handle) : m_handle(handle), m_loggedIn(true), m_configTime(0) {}

QXPServer::~QXPServer() = default;

bool QXPServer::loggedIn() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loggedIn;
}

// The copy is taken under the lock, but the check runs outside it, so a fatal check never fires
// while the lock is held.
QXPHandleSP QXPServer::handleObject() const {
    QXPHandleSP h;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        h = m_handle;
    }
    QXL_CHECK(QXP_COMPONENT, h);
    return h;
}

// The error text is set only on the failing path, after the lock is released.
QXPHandleSP QXPServer::guardedHandle() const {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_loggedIn && m_handle)
            return m_handle;
    }
    QXL::setErrorMessage("%s", kNotLoggedIn);
    return QXPHandleSP();
}

// Used where a missing session is a normal outcome (connected, logoff), so no error text is set.
QXPHandleSP QXPServer::loggedInHandle() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loggedIn ? m_handle : QXPHandleSP();
}

void QXPServer::release() { replaceHandle(QXPHandleSP()); }

void QXPServer::replaceHandle(const QXPHandleSP& replacement) {
    // The old handle and config move into these locals and are freed when the function returns,
    // after the lock is gone. m_sessionId and m_jobEvents stay; the events only leave the dropped
    // session.
    QXPHandleSP dropped, droppedConfig;  // freed outside the lock
    std::shared_ptr<Event::Handler::SessionEvents> events;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_handle);
        droppedConfig.swap(m_config);
        m_handle = replacement;
        m_loggedIn = false;
        events = m_jobEvents;
    }
    // The dropped session's events registration goes with it.
    if (events)
        events->leave();
}

// Created lazily under the lock. The member is mutable, so const callers can create it too.
std::shared_ptr<Event::Handler::SessionEvents> QXPServer::jobEvents() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_jobEvents)
        m_jobEvents = std::make_shared<Event::Handler::SessionEvents>();
    return m_jobEvents;
}

TVL_RESULT QXPServer::create() {
    // The new handle replaces the old one in one step, so a call running on
    // another thread always finds a handle object.
    QXPHandleSP created = QXPHandle::create(nullptr, false);
    const TVL_RESULT result =
        checkTvlResult(SDK.TvlSrv_Create(created->handlePtr()), "Can't create Talvane Server object");
    // Runs whatever TvlSrv_Create returned, so the new handle object is installed and the flag
    // cleared even on failure; the SDK result is returned afterwards.
    replaceHandle(created);
    return result;
}

QXPServerSP QXPServer::createCopy() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag is copied as it is now: a later logoff on either object does not change the other's
    // flag. The cache and session id start empty in the copy.
    QXPServerSP copy = boost::make_shared<QXPServer>(m_handle);
    copy->m_loggedIn = m_loggedIn;
    // Created here when missing, so the original and the copy always share one SessionEvents.
    if (!m_jobEvents)
        m_jobEvents = std::make_shared<Event::Handler::SessionEvents>();
    copy->m_jobEvents = m_jobEvents;
    return copy;
}

std::string QXPServer::getSessionUuid() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessionId;
}

// The release store pairs with the acquire load in now().
void QXPServer::setClock(std::time_t (*clock)()) { g_clock.store(clock, std::memory_order_release); }

// ---------------------------------------------------------------- connection

TVL_RESULT QXPServer::checkConnection(TVL_BOOL* connected, TVL_BOOL* local) const {
    QXL_CHECK(QXP_COMPONENT, connected && local);
    return checkConnectionOf(handleObject(), connected, local);
}

TVL_RESULT QXPServer::checkConnectionOf(const QXPHandleSP& h, TVL_BOOL* connected, TVL_BOOL* local) const {
    const TVL_RESULT result = SDK.TvlSrv_IsConnected(h->handle(), connected, local);
    // If the result is negative, the SDK may not have written *connected and *local. Callers such
    // as connected() pre-set both to 0.
    if (result < 0 || (!*connected && !*local)) {
        // Only the login of this handle ended; a re-login meanwhile stands.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Example: this call checked handle h1 while ensureConnectionValid installed h2 and logged
        // in. Here m_handle is h2, so the flag stays true.
        if (m_handle == h)
            m_loggedIn = false;
    }
    return result;
}

bool QXPServer::connected() const {
    QXPHandleSP h = loggedInHandle();
    TVL_BOOL isConnected = 0, isLocal = 0;
    // Short-circuit order: when not logged in there is no SDK call, and a failed check reads as
    // not connected.
    return h && checkConnectionOf(h, &isConnected, &isLocal) >= 0 && isConnected;
}

bool QXPServer::connectedLocal() const {
    QXPHandleSP h = loggedInHandle();
    TVL_BOOL isConnected = 0, isLocal = 0;
    return h && checkConnectionOf(h, &isConnected, &isLocal) >= 0 && isLocal;
}

// Returns 0 when the session was already valid, 2 when a new login succeeded, and 1 when it
// failed. m_reopenMutex, unlike m_mutex, is held across SDK calls.
int QXPServer::ensureConnectionValid() {
    // One re-opening at a time; a thread that waited finds the session valid.
    std::lock_guard<std::mutex> reopening(m_reopenMutex);
    if (connected() && loggedIn())
        return 0;
    // create() drops the old handle, the flag and the cache in one step with
    // the new handle, so other threads never see the session without one.
    create();
    // The result of create() is ignored. Whether the attempt worked is read only from the
    // logged-in flag below.
    loginLocal();
    return loggedIn() ? 2 : 1;
}

// ---------------------------------------------------------------- login

TVL_RESULT QXPServer::loginLocal() {
    // The copy keeps the handle alive for the whole login job, even if another thread replaces
    // m_handle meanwhile.
    QXPHandleSP h = handleObject();
    QXL_CHECK(QXP_COMPONENT, !loggedIn());
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Logining to local Talvane Server, security level=%d",
                               static_cast<int>(kSecurityLevel));
    return doLogin(SDK.TvlSrv_LoginLocalEx(h->handle(), "", 0, kSecurityLevel, kLoginFlags),
                   "Can't login to local Talvane Server");
}

TVL_RESULT QXPServer::login(const std::string& host, const std::string& user, const std::string& password) {
    QXPHandleSP h = handleObject();
    QXL_CHECK(QXP_COMPONENT, !loggedIn());
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Logining to remote Talvane Server, server=%s, security level=%d",
                               host.c_str(), static_cast<int>(kSecurityLevel));
    return doLogin(SDK.TvlSrv_LoginEx(h->handle(), host.c_str(), user.c_str(), password.c_str(), "", 0, 0,
                                      kSecurityLevel, kLoginFlags),
                   "Can't login to Talvane Server");
}

TVL_RESULT QXPServer::doLogin(TVL_HANDLE job, const char* title) {
    JobCall call(job, title);
    // A failed job call returns before the flag is touched, so an earlier flag value stays.
    if (call.result < 0)
        return call.result;
    // A login without a login response is no login.
    QXPHandleSP response = call.job.isSucceeded() ? call.job.resultHandle() : QXPHandleSP();
    const bool succeeded = response && response->isValid();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag is set before the post-login steps. If reading the session id or setting
        // non-interactive fails, the session still counts as logged in, and that failure is the
        // returned result.
        m_loggedIn = succeeded;
    }
    if (succeeded)
        return doPostLoginAction(response);
    QXL::setErrorMessage("%s", kNotLoggedIn);
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "%s", QXL::getErrorMessage());
    return kNotLoggedInResult;
}

TVL_RESULT QXPServer::doPostLoginAction(QXPHandleSP response) {
    const char* const title = "Can't get session uuid from login response";
    std::string sessionId;
    const TVL_RESULT read = SDK.propertyFromSDK(sessionId, SDK.TvlLoginResponse_GetSessionUuid, response->handle(), title);
    if (read < 0)
        return read;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stored before the non-interactive call, so getSessionUuid answers even when that call
        // fails.
        m_sessionId = sessionId;
    }
    const QXPHandleSP h = handleObject();
    JobCall call(SDK.TvlSrv_SetNonInteractiveSession(h->handle(), 1, 0), "Can't set noninteractive session");
    // The session id lets other servers act in this session's name: it never
    // goes to the log.
    if (call.result >= 0)
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Successfully logged in to local Talvane Server, session id=%s",
                                   "<hidden>");
    return call.result;
}

void QXPServer::logoff() {
    QXPHandleSP h = loggedInHandle();
    if (!h)
        return;
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Logoff from local Talvane Server");
    const char* const title = "Can't logoff from Talvane Server";
    // The logoff result is only reported through checkTvlResult and then ignored. The state below
    // is cleared either way.
    JobCall call(SDK.TvlSrv_Logoff(h->handle()), title);
    checkTvlResult(call.result, title);
    // Declared before the lock guard, so it is destroyed after the guard unlocks; the old config
    // is freed outside the lock.
    QXPHandleSP droppedConfig;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loggedIn = false;
    droppedConfig.swap(m_config);
}

// ---------------------------------------------------------------- configuration, events, information

TVL_RESULT QXPServer::getServerConfig(QXPHandleSP* config) const {
    QXL_CHECK(QXP_COMPONENT, config);
    QXPHandleSP h = guardedHandle();
    if (!h)
        return kNotLoggedInResult;
    // Taken before the fetch, so a configuration's age counts from when it was requested. Example:
    // fetched at 100, a call at 109 reuses it (9 <= 9) and one at 110 fetches again. A clock set
    // back to 95 fails taken >= m_configTime, so the config is fetched again.
    const std::time_t taken = now();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A clock set back never makes an old configuration young.
        if (m_config && taken >= m_configTime && taken - m_configTime <= kConfigCacheSeconds) {
            *config = m_config;
            return 0;
        }
    }
    QXPHandleSP fetched;
    // Two threads with a stale cache may both fetch; the one that stores last wins.
    const TVL_RESULT result = fetchObject(SDK.TvlSrv_GetSrvConfig(h->handle()), "Can't get server configuration", &fetched);
    if (result < 0)
        return result;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_config = fetched;
        m_configTime = taken;
    }
    *config = fetched;
    return 0;
}

TVL_RESULT QXPServer::registerEventHandler(QXPEventHandler& handler) const {
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "[QXPServer::registerEventHandler] %p", static_cast<void*>(&handler));
    const QXPHandleSP h = handleObject();
    // Unregistering must pass the same callback and handler address.
    return SDK.TvlSrv_RegEventHandler(h->handle(), &QXPEventHandler::eventCallback, &handler);
}

TVL_RESULT QXPServer::unregisterEventHandler(QXPEventHandler& handler) const {
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "[QXPServer::unregisterEventHandler] %p", static_cast<void*>(&handler));
    QXPHandleSP h;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        h = m_handle;
    }
    // Returns 0 without an SDK call and without error text when there is no handle or it is
    // invalid.
    if (!h || !h->isValid())
        return 0;
    return SDK.TvlSrv_UnregEventHandler(h->handle(), &QXPEventHandler::eventCallback, &handler);
}

TVL_RESULT QXPServer::sendAnswer(boost::shared_ptr<QXPEvent> answer) {
    QXL_CHECK(QXP_COMPONENT, answer);
    const QXPHandleSP h = handleObject();
    return JobCall(SDK.TvlSrv_SendAnswer(h->handle(), answer->handle()), "Can't send answer to server").result;
}

TVL_RESULT QXPServer::getVersion(int* version) const {
    QXL_CHECK(QXP_COMPONENT, version);
    TVL_UINT32 value = 0;
    // SDK-wide, so no session or handle is needed.
    const TVL_RESULT result = SDK.TvlApi_GetVersion(&value);
    if (result < 0) {
        QXL::setErrorMessage("can't get Talvane SDK version");
        return result;
    }
    *version = static_cast<int>(value);
    return 0;
}

TVL_RESULT QXPServer::getServerInfo(QXPHandleSP* info) const {
    *info = QXPHandle::create(nullptr, false);
    const QXPHandleSP h = handleObject();
    return checkTvlResult(SDK.TvlSrv_GetServerInfo(h->handle(), (*info)->handlePtr()), "Can't get server info");
}

TVL_RESULT QXPServer::getProductVersion(std::string* version) const {
    QXL_CHECK(QXP_COMPONENT, version);
    QXPHandleSP info;
    const TVL_RESULT result = getServerInfo(&info);
    if (result < 0)
        return result;
    return SDK.propertyFromSDK(*version, SDK.TvlSrvInfo_GetProductVersion, info->handle(), "Can't get product version");
}

TVL_RESULT QXPServer::getCmdPort(int* port) const {
    QXL_CHECK(QXP_COMPONENT, port);
    QXPHandleSP info;
    const TVL_RESULT result = getServerInfo(&info);
    if (result < 0)
        return result;
    return SDK.propertyFromSDK(*port, SDK.TvlSrvInfo_GetCmdPort, info->handle(),
                               "Can't get Talvane Server listening port");
}

// Static: it reads a server-info handle from getServerInfo or from a lookup, not this session.
TVL_RESULT QXPServer::getOs(QXPHandleSP serverInfo, std::string* os) {
    QXL_CHECK(QXP_COMPONENT, serverInfo && os);
    return SDK.propertyFromSDK(*os, SDK.TvlSrvInfo_GetOsVersion, serverInfo->handle(), "Can't get Talvane Server OS");
}

TVL_RESULT QXPServer::getAddress(QXPHandleSP serverInfo, unsigned int* address) {
    QXL_CHECK(QXP_COMPONENT, serverInfo && address);
    const char* const title = "Can't get Talvane Server address";
    std::string text;
    const TVL_RESULT result = SDK.propertyFromSDK(text, SDK.TvlSrvInfo_GetHostName, serverInfo->handle(), title);
    if (result < 0)
        return result;
    // A host name that is no IPv4 address has no 32-bit form.
    unsigned int parsed = 0;
    if (!QXL::strToIp(text, parsed)) {
        QXL::setErrorMessage("%s. %s", title, ("not an IPv4 address: " + QXL::shownText(text)).c_str());
        return TVL_ERR_INVALID_ARG;
    }
    *address = parsed;
    return 0;
}

TVL_RESULT QXPServer::shutdown() {
    QXPHandleSP h = guardedHandle();
    if (!h)
        return kNotLoggedInResult;
    return JobCall(SDK.TvlSrv_Shutdown(h->handle(), 1), "Can't shutdown the Talvane Server").result;
}

TVL_RESULT QXPServer::hnLookup(int timeout, std::vector<QXPHandleSP>* servers) {
    QXL_CHECK(QXP_COMPONENT, servers);
    // An SDK without this entry point gets TVL_ERR_INVALID_ARG and no error text.
    if (!SDK.TvlSrv_LookupTalvaneServers)
        return TVL_ERR_INVALID_ARG;
    // The callback collects the servers on the SDK's thread while this one
    // waits. The lookup ends after its time-out; the wait gives it a margin
    // more (not the general job wait time, which may be shorter), so a lookup
    // that never ends cannot hold the caller.
    const TVL_UINT32 sdkTimeout = static_cast<TVL_UINT32>(timeout);
    // Computed in 64 bits before the clamp. Example: timeout 5000 waits 6000 ms; timeout -1
    // becomes 4294967295 for the SDK, plus 1000 is above INT_MAX, so the wait is INT_MAX.
    const int waitTime = static_cast<int>(std::min<std::int64_t>(std::int64_t(sdkTimeout) + kLookupMarginMs, INT_MAX));
    const auto lookup = std::make_shared<Lookup>();
    void* const id = Lookups::get().add(lookup);
    const TVL_RESULT result =
        JobCall(SDK.TvlSrv_LookupTalvaneServers(sdkTimeout, &hnLookupEventCallback, id), "Can't lookup hardware nodes",
                waitTime)
            .result;
    // Removed before the results are read, so later answers find nothing. A callback already
    // holding the Lookup pushes under its mutex, which the read below also takes.
    Lookups::get().remove(id);
    std::lock_guard<std::mutex> lock(lookup->mutex);
    // Appends to the caller's vector without clearing it, whatever the job result.
    servers->insert(servers->end(), lookup->found.begin(), lookup->found.end());
    return result;
}

TVL_RESULT QXPServer::hnLookupEventCallback(TVL_HANDLE handle, void* userData) {
    // Wrapped first, so the handle is released on every return path below, the rejected ones
    // included.
    QXPHandleSP server = QXPHandle::create(handle, false);
    TVL_HANDLE_TYPE type = 0;
    const TVL_RESULT result = SDK.TvlHandle_GetType(handle, &type);
    if (result < 0) {
        QXL::setErrorMessage("TvlHandle_GetType call error");
        return result;
    }
    // Only server-info handles are accepted; any other type fails the callback with an error text.
    if (type != THT_SERVER_INFO) {
        QXL::setErrorMessage("Error: wrong handle type");
        return TVL_RESULT_CODE(0x80000004u);
    }
    // A lookup whose wait has ended drops the answer (freed with its wrapper).
    const std::shared_ptr<Lookup> lookup = Lookups::get().find(userData);
    if (!lookup)
        return 0;
    std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->found.push_back(server);
    return 0;
}

TVL_RESULT QXPServer::fetchObject(TVL_HANDLE job, const char* title, QXPHandleSP* out, int waitTime) const {
    return detail::fetchResult(job, title, out, waitTime);
}

TVL_RESULT QXPServer::getStatistics(boost::shared_ptr<QXPStatistics>* statistics) const {
    QXL_CHECK(QXP_COMPONENT, statistics);
    QXPHandleSP h = guardedHandle();
    if (!h)
        return kNotLoggedInResult;
    QXPHandleSP snapshot;
    // A negative result leaves *statistics untouched. Otherwise the snapshot handle is wrapped in
    // a new QXPStatistics.
    const TVL_RESULT result = fetchObject(SDK.TvlSrv_GetStatistics(h->handle()), "Can't get server statistics", &snapshot);
    if (result < 0)
        return result;
    *statistics = boost::make_shared<QXPStatistics>(snapshot);
    return 0;
}

}  // namespace QXP
