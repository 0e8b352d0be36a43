#include "QXPAuthMVELocal.h"

#include "QXPEnvMLocal.h"
#include "QXPSDK.h"
#include "QXPVirtualMachine.h"

#include <QXL/QXLDebug.h>
#include <QXL/QXLEnvCache.h>
#include <QXL/QXLError.h>

namespace QXP {

namespace {

const uint32_t kUserPrincipal = 1;
const uint32_t kVMPrincipal = 2;
const uint32_t kWellKnownGuest = 9;
// The host's answer to credentials its guest refused.
const TVL_RESULT kCredentialsRefused = TVL_RESULT_CODE(0x80000223u);

// The SDK is started here when no one started it yet; a successful start
// keeps its count for the life of the process, a failed one gives it back (a
// count kept after a failed start would make every later start fail).
bool sdkReady()
{
    if (SDK.isLoaded())
        return true;
    if (SDK.init() == 0)
        return true;
    SDK.deinit();
    return false;
}

// Sets the token's own id and adds the VM's id, the well-known id and the
// token's id to its set; ids already in the set stay.
void fillToken(QXL::QXLToken* token, const QXL::QXLSID& sid, const QXL::QXLEID& vmId)
{
    token->sid = sid;
    token->sids.insert(QXL::QXLLocalSID(0, kVMPrincipal, vmId).getSID());
    token->sids.insert(QXL::QXLSID::createWellKnownSID(kWellKnownGuest));
    token->sids.insert(sid);
}

}  // namespace

const QXL::QXLGUID QXPAuthMVELocal::guestRealmId(0, 2);

QXPAuthMVELocal::QXPAuthMVELocal(QXL::QXLAuthMBaseLocalManager& manager) : QXL::QXLAuthMBaseLocal(manager) {}

QXPAuthMVELocal::~QXPAuthMVELocal() {}

const QXL::QXLRealmList& QXPAuthMVELocal::getWellKnownRealms()
{
    static const QXL::QXLRealmList realms = [] {
        QXL::QXLRealmSP realm(new QXL::QXLRealm());
        realm->id = guestRealmId;
        realm->name = "Talvane Server";
        realm->type = realmType;
        realm->flag = true;
        return QXL::QXLRealmList{realm};
    }();
    return realms;
}

std::string QXPAuthMVELocal::guestAccountName(const QXL::QXLOS& os)
{
    return os.platform.isSpecified() && os.platform.get() == "Windows" ? "Administrator" : "root";
}

int QXPAuthMVELocal::authenticate(QXL::QXLToken* token, const QXL::QXLAuthName& name, const std::string& password)
{
    if (!sdkReady())
        return -7;
    QXL::QXLEnvCache* cache = QXL::envCache();
    if (cache == nullptr) {
        QXL::setErrorMessage("The environment cache doesn't exist");
        return -8;
    }
    QXL::QXLEID vmId;
    if (!name.domain.isSpecified() || vmId.fromString(name.domain.get()) != 0) {
        QXL::setErrorMessage("Can't get EID");
        return -1;
    }
    QXL::QXLEnvSP env = cache->getEnvCopy(vmId);
    if (!env) {
        QXL::setErrorMessage("Cannot find Virtual Machine by EID");
        return 317;
    }
    QXL::QXLOS os;
    if (!env->getConfig() || env->getConfig()->getOS(os) != 0) {
        QXL::setErrorMessage("Can't get OS info");
        return 3803;
    }
    // A VM whose lookup failed may well exist: the read's failure.
    QXPVirtualMachineSP vm;
    if (const int code = QXPEnvMLocal::localServer().lookUp(vmId, QXPServer::Kind::VM).answer(317, -1, vm))
        return code;
    const std::string user = name.name.isSpecified() ? name.name.get() : std::string();
    const TVL_RESULT checked = vm->checkAuth(user, password, 0);
    // Only the host's refusal of the credentials is "invalid credentials": a
    // caller may count those. Any other failure (a job that could not be
    // read, a guest without its tools) is the failure it is.
    if (checked == kCredentialsRefused) {
        const std::string reason = QXL::getErrorMessage();
        QXL::setErrorMessage("Invalid credentials: %s", reason.c_str());
        return -2;
    }
    if (checked < 0) {
        if (std::string(QXL::getErrorMessage()).empty())
            QXL::setErrorMessage("Can't check the guest account: the host answered %s", tvlResultToString(checked).c_str());
        return -1;
    }
    QXL_CHECK(QXP_COMPONENT, token != nullptr);
    fillToken(token, QXL::QXLLocalSID(0, kUserPrincipal, vmId).getSID(), vmId);
    return 0;
}

int QXPAuthMVELocal::createToken(QXL::QXLToken* token, const QXL::QXLSID& sid)
{
    QXL_CHECK(QXP_COMPONENT, token != nullptr);
    fillToken(token, sid, QXL::QXLLocalSID(sid).getEID());
    return 0;
}

int QXPAuthMVELocal::getAuthName(QXL::QXLAuthName* name, QXL::QXLAuthNameType* type, const QXL::QXLSID& sid,
                                 const QXL::QXLGUID*)
{
    if (!sdkReady())
        return -1;
    QXL_CHECK(QXP_COMPONENT, name != nullptr);
    QXL_CHECK(QXP_COMPONENT, type != nullptr);
    const QXL::QXLEID vmId = QXL::QXLLocalSID(sid).getEID();
    QXL::QXLEnvCache* cache = QXL::envCache();
    if (cache == nullptr)
        return -1;
    QXL::QXLEnvSP env = cache->getEnvCopy(vmId);
    if (!env) {
        QXL::setErrorMessage("The specified Virtual Machine doesn't exist");
        return -8;
    }
    QXL::QXLOS os;
    if (!env->getConfig() || env->getConfig()->getOS(os) != 0) {
        QXL::setErrorMessage("Can't get OS info");
        return -1;
    }
    // A VM whose lookup failed may well exist: the read's failure.
    QXPVirtualMachineSP vm;
    if (const int code = QXPEnvMLocal::localServer().lookUp(vmId, QXPServer::Kind::VM).answer(-8, -1, vm)) {
        if (code == -8)
            QXL::setErrorMessage("The specified Virtual Machine doesn't exist");
        return code;
    }
    name->name = guestAccountName(os);
    name->domain = vmId.toString();
    name->realm = guestRealmId;
    return 0;
}

}  // namespace QXP
