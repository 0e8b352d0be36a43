/*
 * Scoped SDK operations on a VM. QXPVmLock sends the server's lock job in lock(), and its
 * destructor sends the unlock job only when that lock succeeded. QXPVmGuestSession logs into the
 * guest with the privileged identity and logs out when destroyed. Both destructors save the
 * thread's error text before their SDK job and restore it afterwards, so a cleanup failure is only
 * logged. The guest operations of QXPVirtualMachine build on the session: the network reads open
 * one, fetch the guest's network configuration, and wrap each of its adapters as a server network
 * device.
 */
#include "QXPVmLock.h"

#include "QXPJob.h"
#include "QXPJobCall.h"
#include "QXPSDK.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>

#include <boost/make_shared.hpp>

#include <string>

namespace QXP {

namespace {


// The SDK's identity of the privileged guest session: a user id with an
// empty password, not a secret. It is never logged.
const char kPrivilegedGuestUser[] = TVL_PRIVILEGED_GUEST_SESSION;

// Used only in log lines; the result of getName is not checked.
std::string nameOf(const QXPVirtualMachine& vm) {
    std::string name;
    vm.getName(&name);
    return name;
}

// A VM job waited for with the default wait time and no reporter.
TVL_RESULT runJob(TVL_HANDLE job, const char* title) { return detail::JobCall(job, title).result; }

}  // namespace

// ---------------------------------------------------------------- lock

QXPVmLock::QXPVmLock(QXPVirtualMachineSP vm) : m_vm(vm) {}

QXPVmLock::~QXPVmLock() {
    // A lock() that failed has already reset m_vm, so neither case sends an unlock job.
    if (!m_vm || !m_locked)
        return;
    // The operation's own outcome is what its caller answers: a failed
    // unlock is logged, and the thread's error text is left as it was.
    const std::string why = QXL::getErrorMessage();
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Unlocking VM:%s", nameOf(*m_vm).c_str());
    if (runJob(SDK.TvlVm_Unlock(m_vm->handle(), 0), "Can't unlock Virtual Environment") < 0)
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "%s", QXL::getErrorMessage());
    QXL::setErrorMessage("%s", why.c_str());
    m_vm.reset();
}

TVL_RESULT QXPVmLock::lock() {
    if (!m_vm)
        return TVL_ERR_INVALID_ARG;
    if (m_locked)
        return 0;
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Locking VM:%s", nameOf(*m_vm).c_str());
    const TVL_RESULT result = runJob(SDK.TvlVm_Lock(m_vm->handle(), 0), "Can't lock Virtual Environment");
    if (result < 0) {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "%s", QXL::getErrorMessage());
        // With the VM dropped, a later lock() returns TVL_ERR_INVALID_ARG and the destructor sends
        // no unlock.
        m_vm.reset();
        return result;
    }
    m_locked = true;
    return result;
}

// ---------------------------------------------------------------- guest session

QXPVmGuestSession::QXPVmGuestSession() : m_session(QXPHandle::create(nullptr, false)) {}

QXPVmGuestSession::~QXPVmGuestSession() {
    const std::string why = QXL::getErrorMessage();  // kept, as by the lock
    // The constructor gives an empty handle, which is not valid, so a session that never logged in
    // sends no logout.
    if (m_session->isValid() &&
        runJob(SDK.TvlVmGuest_Logout(m_session->handle(), 0), "Failed to close guest session") < 0)
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "[%s] %s", __PRETTY_FUNCTION__, QXL::getErrorMessage());
    QXL::setErrorMessage("%s", why.c_str());
    m_session.reset();
}

TVL_RESULT QXPVmGuestSession::login(QXPHandleSP vm) {
    // vm must be non-empty: its handle is read without a check.
    detail::JobCall call(SDK.TvlVm_LoginInGuest(vm->handle(), kPrivilegedGuestUser, "", 0), "Can't login in VM");
    if (call.result < 0)
        return call.result;
    QXPHandleSP session = call.job.resultHandle();
    // A missing result handle becomes an empty one, so handle() and the destructor never
    // dereference a null pointer.
    m_session = session ? session : QXPHandle::create(nullptr, false);
    if (!m_session->isValid()) {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "[%s] m_sessHandle is 0", __PRETTY_FUNCTION__);
        return TVL_ERR_INVALID_ARG;
    }
    return 0;
}

// ---------------------------------------------------------------- guest operations

TVL_RESULT QXPVirtualMachine::setUserPassword(const std::string& user, const std::string& password) {
    detail::JobCall login(SDK.TvlVm_LoginInGuest(handle(), kPrivilegedGuestUser, "", 0), "Can't login in VM");
    if (login.result < 0)
        return login.result;
    QXPHandleSP session = login.job.resultHandle();
    if (!session || !session->isValid())
        return TVL_ERR_INVALID_ARG;
    const TVL_RESULT result =
        runJob(SDK.TvlVmGuest_SetUserPasswd(session->handle(), user.c_str(), password.c_str(), 0),
               "Can't set user password");
    // The logout runs on without being waited for.
    QXPHandle::create(SDK.TvlVmGuest_Logout(session->handle(), 0), false);
    return result;
}

TVL_RESULT QXPVirtualMachine::getNetDevices(QXPServerNetworkDeviceList& devices) const {
    QXPVmGuestSession session;
    TVL_RESULT result = session.login(QXPHandle::create(handle(), true));
    if (result < 0)
        return result;
    // The guest session lives until this method returns, so every adapter handle below is taken
    // while it is open; the logout runs at return.
    detail::JobCall call(SDK.TvlVmGuest_GetNetworkSettings(session.handle(), 0), "Can't get guest network settings");
    if (call.result < 0)
        return call.result;
    QXPHandleSP config = call.job.resultHandle();
    if (!config || !config->isValid()) {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "srvCfg is 0");
        return TVL_ERR_INVALID_ARG;
    }
    TVL_UINT32 count = 0;
    result = SDK.propertyFromSDK(count, SDK.TvlSrvCfg_GetNetAdaptersCount, config->handle(), "Can't get devices count");
    if (result < 0)
        return result;
    // devices is appended to, not cleared, and at most MAX_SDK_LIST_ITEMS adapters are taken. A
    // failure at adapter i returns with the adapters before i already added: with count 5 and a
    // failure at 3, three entries were added.
    for (TVL_UINT32 i = 0; i < count && i < QXPSDK::MAX_SDK_LIST_ITEMS; ++i) {
        QXPHandleSP adapter = QXPHandle::create(nullptr, false);
        result = checkTvlResult(SDK.TvlSrvCfg_GetNetAdapter(config->handle(), i, adapter->handlePtr()),
                                "Can't get device information");
        if (result < 0)
            return result;
        devices.push_back(boost::make_shared<QXPServerNetworkDevice>(adapter));
    }
    return 0;
}

TVL_RESULT QXPVirtualMachine::getNetAddresses(
    QXL::QXLOptionalProperty<std::vector<QXL::QXLIPAddress>>& addresses) const {
    QXPServerNetworkDeviceList devices;
    TVL_RESULT result = getNetDevices(devices);
    if (result < 0)
        return result;
    // Cleared only after the devices were read, so a failed device read leaves the caller's
    // addresses untouched; a failure in the loop leaves a partial list marked unspecified.
    addresses.get().clear();
    addresses.specify(false);
    for (const QXPServerNetworkDeviceSP& device : devices) {
        std::vector<QXL::QXLIPAddress> own;
        result = device->getNetAddresses(own);
        if (result < 0)
            return result;
        addresses.get().insert(addresses.get().end(), own.begin(), own.end());
    }
    // Specified only when some device reported an address: two devices with none give an empty,
    // unspecified list.
    addresses.specify(!addresses.get().empty());
    return 0;
}

}  // namespace QXP
