// Guest authentication: accounts of a VM's guest system, named by the account
// and the VM's id as domain, checked with their password inside the guest
// through the server. A local authentication module of the framework,
// registered for realm type 10000 and its one well-known realm.
#pragma once

#include <QXL/QXLAuthMBase.h>
#include <QXL/QXLValueTypes.h>

#include <string>

namespace QXP {

class QXPAuthMVELocal : public QXL::QXLAuthMBaseLocal {
public:
    static const int realmType = 10000;
    // The id of the guest realm and of every name getAuthName makes.
    static const QXL::QXLGUID guestRealmId;

    explicit QXPAuthMVELocal(QXL::QXLAuthMBaseLocalManager& manager);
    ~QXPAuthMVELocal() override;

    // The realms of this module: one, "Talvane Server", built on first use.
    static const QXL::QXLRealmList& getWellKnownRealms();

    // Checks name (account, VM id as domain) with the password inside the
    // guest and fills the token with the guest user's ids. 0; -7 SDK not
    // loadable; -8 no environment cache; -1 the domain is no VM id; 317 the VM
    // is unknown; 3803 its OS cannot be read; -2 the guest refused. The
    // password goes to the guest check only.
    int authenticate(QXL::QXLToken* token, const QXL::QXLAuthName& name, const std::string& password) override;
    // The token of a guest security id. Always 0.
    int createToken(QXL::QXLToken* token, const QXL::QXLSID& sid) override;
    // The guest administrator's name of the VM that sid belongs to. 0; -1 SDK
    // not loadable, no environment cache or OS unreadable; -8 the VM is unknown.
    int getAuthName(QXL::QXLAuthName* name, QXL::QXLAuthNameType* type, const QXL::QXLSID& sid,
                    const QXL::QXLGUID* realm) override;

    // The administrator account of a guest system: "Administrator" on the
    // Windows platform, "root" on every other (or unknown) one.
    static std::string guestAccountName(const QXL::QXLOS& os);
};

}  // namespace QXP
