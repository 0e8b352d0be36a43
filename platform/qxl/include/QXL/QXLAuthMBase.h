// Authentication against realms.
//
// A realm is served by a local authentication module derived from
// QXLAuthMBaseLocal. The process-wide registry QXLAuthMBaseLocalFactory maps
// realm types and realm ids to the factories of these modules; the local
// authentication manager QXLAuthMBaseLocalManager consults it to find the module
// of a realm and creates one module per use.
//
// The registry takes no lock: factories are registered and unregistered only by
// the library init and fini entries, on the thread that loads plug-ins.
#pragma once

#include <QXL/QXLAuthTypes.h>
#include <QXL/QXLFunctional.h>
#include <QXL/QXLGUID.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace QXL {

class QXLRealm {
public:
    virtual ~QXLRealm() = default;

    QXLGUID id;
    int32_t type = 0;
    std::string name;
    bool flag = false;
};

typedef boost::shared_ptr<QXLRealm> QXLRealmSP;

class QXLRealmList : public std::vector<QXLRealmSP> {
public:
    using std::vector<QXLRealmSP>::vector;
};

typedef boost::shared_ptr<QXLSecurityPrincipal> QXLSecurityPrincipalSP;
typedef std::set<QXLSecurityPrincipalSP> QXLSecurityPrincipals;
typedef std::vector<std::string> QXLAuthAttributes;
typedef std::set<QXLAuthName> QXLAuthNames;

// The authentication-manager interface.
class QXLAuthMBase : public QXLFunctional {
public:
    virtual int addUser(const QXLSecurityPrincipal& principal, const std::string& password) = 0;
    virtual int addGroup(const QXLSecurityPrincipal& principal) = 0;
    virtual int getUser(QXLSecurityPrincipals* principals, QXLAuthAttributes* attributes,
                        const QXLAuthName& name) = 0;
    virtual int getUser(QXLSecurityPrincipals* principals, const std::string& filter,
                        const std::string& domain, const QXLGUID& realm, QXLAuthAttributes* attributes) = 0;
    virtual int getGroup(QXLSecurityPrincipals* principals, QXLAuthAttributes* attributes,
                         const QXLAuthName& name) = 0;
    virtual int getGroup(QXLSecurityPrincipals* principals, const std::string& filter,
                         const std::string& domain, const QXLGUID& realm, QXLAuthAttributes* attributes) = 0;
    virtual int editUser(const QXLAuthName& name, const QXLSecurityPrincipal& principal,
                         const std::string& password) = 0;
    virtual int editGroup(const QXLAuthName& name, const QXLSecurityPrincipal& principal) = 0;
    virtual int addToGroup(const QXLAuthName& group, const QXLAuthNames& names) = 0;
    virtual int delFromGroup(const QXLAuthName& group, const QXLAuthNames& names) = 0;
    virtual int delUser(const QXLAuthNames& names) = 0;
    virtual int delGroup(const QXLAuthNames& names) = 0;
    virtual int authenticate(QXLToken* token, const QXLAuthName& name, const std::string& password) = 0;
    virtual int addRealm(const QXLRealm& realm, const std::string& module) = 0;
    virtual int delRealm(const QXLGUID& id) = 0;
    virtual int getRealm(QXLRealmList* realms) = 0;
    virtual int setRealm(const QXLRealm& realm, const std::string* module) = 0;
    virtual int getAuthName(QXLAuthName* name, QXLAuthNameType* nameType, const QXLSID& sid,
                            const QXLGUID* realm) = 0;
    virtual int getSID(QXLSID* sid, const QXLAuthName& name) = 0;
    virtual int createToken(QXLToken* token, const QXLSID& sid) = 0;
};

class QXLAuthMBaseLocalManager;

// Base of local authentication modules. Every user, group and token operation
// answers notImplemented() until a module overrides it. The realm operations
// answer the one realm the module was initialised with; it cannot be changed.
class QXLAuthMBaseLocal : public QXLAuthMBase {
public:
    explicit QXLAuthMBaseLocal(QXLAuthMBaseLocalManager& manager) : m_manager(manager) {}

    // The result of an operation a module does not support; sets the error text.
    static int notImplemented();

    int addUser(const QXLSecurityPrincipal&, const std::string&) override { return notImplemented(); }
    int addGroup(const QXLSecurityPrincipal&) override { return notImplemented(); }
    int getUser(QXLSecurityPrincipals*, QXLAuthAttributes*, const QXLAuthName&) override
    {
        return notImplemented();
    }
    int getUser(QXLSecurityPrincipals*, const std::string&, const std::string&, const QXLGUID&,
                QXLAuthAttributes*) override
    {
        return notImplemented();
    }
    int getGroup(QXLSecurityPrincipals*, QXLAuthAttributes*, const QXLAuthName&) override
    {
        return notImplemented();
    }
    int getGroup(QXLSecurityPrincipals*, const std::string&, const std::string&, const QXLGUID&,
                 QXLAuthAttributes*) override
    {
        return notImplemented();
    }
    int editUser(const QXLAuthName&, const QXLSecurityPrincipal&, const std::string&) override
    {
        return notImplemented();
    }
    int editGroup(const QXLAuthName&, const QXLSecurityPrincipal&) override { return notImplemented(); }
    int addToGroup(const QXLAuthName&, const QXLAuthNames&) override { return notImplemented(); }
    int delFromGroup(const QXLAuthName&, const QXLAuthNames&) override { return notImplemented(); }
    int delUser(const QXLAuthNames&) override { return notImplemented(); }
    int delGroup(const QXLAuthNames&) override { return notImplemented(); }
    int authenticate(QXLToken*, const QXLAuthName&, const std::string&) override { return notImplemented(); }
    int getAuthName(QXLAuthName*, QXLAuthNameType*, const QXLSID&, const QXLGUID*) override
    {
        return notImplemented();
    }
    int getSID(QXLSID*, const QXLAuthName&) override { return notImplemented(); }
    int createToken(QXLToken*, const QXLSID&) override { return notImplemented(); }

    int addRealm(const QXLRealm& realm, const std::string& module) override;
    int delRealm(const QXLGUID& id) override;
    int getRealm(QXLRealmList* realms) override;
    int setRealm(const QXLRealm& realm, const std::string* module) override;
    // Binds the module to the realm it serves; the manager calls it once.
    virtual int init(const QXLRealmSP& realm, const std::string& module);

    const QXLRealmSP& realm() const { return m_realm; }
    QXLAuthMBaseLocalManager& manager() const { return m_manager; }

protected:
    QXLRealmSP m_realm;
    QXLAuthMBaseLocalManager& m_manager;
};

typedef boost::shared_ptr<QXLAuthMBaseLocal> QXLAuthMBaseLocalSP;

// The registry of module factories, by realm type and by realm id.
class QXLAuthMBaseLocalFactory {
public:
    class AuthMBaseLocalFactory {
    public:
        virtual ~AuthMBaseLocalFactory() = default;
        virtual QXLAuthMBaseLocalSP createNew(QXLAuthMBaseLocalManager& manager) = 0;
    };
    typedef boost::shared_ptr<AuthMBaseLocalFactory> FactorySP;

    // Makes modules of class T, which provides the static getWellKnownRealms().
    template <class T>
    class AuthMBaseLocalFactoryImpl : public AuthMBaseLocalFactory {
    public:
        QXLAuthMBaseLocalSP createNew(QXLAuthMBaseLocalManager& manager) override
        {
            return QXLAuthMBaseLocalSP(new T(manager));
        }
    };

    static QXLAuthMBaseLocalFactory& getInstance();

    // 0 when registered; -1 when the realm type or one of T's well-known realm
    // ids is already registered, in which case nothing of this factory stays.
    template <class T>
    int registerFactory(int realmType, boost::shared_ptr<AuthMBaseLocalFactoryImpl<T>> factory)
    {
        FactorySP base(factory);
        if (!m_byType.insert(std::make_pair(realmType, base)).second)
            return -1;
        int result = 0;
        const QXLRealmList& realms = T::getWellKnownRealms();
        if (m_factories.find(base) == m_factories.end()) {
            for (QXLRealmList::const_iterator it = realms.begin(); it != realms.end() && result == 0; ++it)
                if (!m_byRealm.insert(std::make_pair((*it)->id, base)).second)
                    result = -1;
        }
        m_factories.insert(std::make_pair(base, realms));
        if (result != 0)
            unregisterFactory(realmType);
        return result;
    }

    // Takes out the factory registered for the realm type; its realm ids go too
    // once no other type names it. An absent type changes nothing.
    void unregisterFactory(int realmType);

    FactorySP factoryByType(int realmType) const;
    FactorySP factoryByRealm(const QXLGUID& realmId) const;
    // Every realm of every registered factory, in factory order.
    QXLRealmList realms() const;

private:
    QXLAuthMBaseLocalFactory() = default;

    std::multimap<FactorySP, QXLRealmList> m_factories;
    std::map<int, FactorySP> m_byType;
    std::map<QXLGUID, FactorySP> m_byRealm;
};

// The framework's local authentication manager: finds the module of a realm in
// the registry, makes it and hands the request to it.
class QXLAuthMBaseLocalManager {
public:
    // A new module bound to the realm, or empty (with the error text set) when
    // no registered factory serves that realm id.
    QXLAuthMBaseLocalSP moduleOf(const QXLGUID& realmId);
    // Authenticates name in the realm that name's realm id gives.
    int authenticate(QXLToken* token, const QXLAuthName& name, const std::string& password);
    // Every realm of the registered modules.
    int getRealm(QXLRealmList* realms);
};

}  // namespace QXL
