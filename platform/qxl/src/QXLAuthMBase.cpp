/*
 * Builds and decodes the byte forms of security ids, gives authentication modules a base that
 * refuses realm editing, and keeps a registry mapping realm types and realm ids to module
 * factories. The manager resolves a realm id through that registry, creates a fresh module per
 * call and initialises it with the registered realm record before passing it the request.
 */
#include <QXL/QXLAuthMBase.h>
#include <QXL/QXLAuthTypes.h>

#include <QXL/QXLError.h>

namespace QXL {

namespace {

void putUint32(std::vector<unsigned char>& bytes, uint32_t value)
{
    // Writes the value big-endian: 0x01020304 becomes the bytes 01 02 03 04, the order getUint32
    // reads back.
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<unsigned char>(value >> shift));
}

uint32_t getUint32(const unsigned char* bytes)
{
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

// One tag byte, the GUID bytes, then the number and the principal type, four bytes each.
const size_t localSIDSize = 1 + QXLGUIDBase::SIZE + 4 + 4;

}  // namespace

QXLSID QXLSID::createWellKnownSID(uint32_t number)
{
    std::vector<unsigned char> bytes;
    // A well-known SID is five bytes: the WELL_KNOWN tag and the number.
    bytes.push_back(WELL_KNOWN);
    putUint32(bytes, number);
    return QXLSID(std::move(bytes));
}

QXLLocalSID::QXLLocalSID(uint32_t number, uint32_t principalType, const QXLEID& eid)
    : m_eid(eid), m_number(number), m_principalType(principalType), m_local(true)
{
    std::vector<unsigned char> bytes;
    bytes.reserve(localSIDSize);
    bytes.push_back(QXLSID::LOCAL);
    for (int i = 0; i < QXLGUIDBase::SIZE; ++i)
        bytes.push_back(eid.data()[i]);
    putUint32(bytes, number);
    putUint32(bytes, principalType);
    m_sid = QXLSID(std::move(bytes));
}

QXLLocalSID::QXLLocalSID(const QXLSID& sid) : m_sid(sid)
{
    const std::vector<unsigned char>& bytes = sid.bytes();
    // Bytes of any other length or tag are kept as the SID only; no local field is filled from
    // them and m_local is not set here.
    if (bytes.size() != localSIDSize || bytes[0] != QXLSID::LOCAL)
        return;
    m_eid.setData(&bytes[1]);
    m_number = getUint32(&bytes[1 + QXLGUIDBase::SIZE]);
    m_principalType = getUint32(&bytes[1 + QXLGUIDBase::SIZE + 4]);
    m_local = true;
}

int QXLAuthMBaseLocal::notImplemented()
{
    setErrorMessage("The operation is not implemented by this authentication module");
    // -3 marks an unsupported operation, distinct from the -1 the other methods answer.
    return -3;
}

int QXLAuthMBaseLocal::init(const QXLRealmSP& realm, const std::string&)
{
    m_realm = realm;
    return 0;
}

int QXLAuthMBaseLocal::getRealm(QXLRealmList* realms)
{
    if (!realms)
        return -1;
    // The list is emptied first, so a module without a realm answers an empty list and 0.
    realms->clear();
    if (m_realm)
        realms->push_back(m_realm);
    return 0;
}

// A module serves the realms its factory was registered with; they are not
// edited through it.
int QXLAuthMBaseLocal::addRealm(const QXLRealm&, const std::string&) { return notImplemented(); }
int QXLAuthMBaseLocal::delRealm(const QXLGUID&) { return notImplemented(); }
int QXLAuthMBaseLocal::setRealm(const QXLRealm&, const std::string*) { return notImplemented(); }

QXLAuthMBaseLocalFactory& QXLAuthMBaseLocalFactory::getInstance()
{
    static QXLAuthMBaseLocalFactory registry;
    return registry;
}

void QXLAuthMBaseLocalFactory::unregisterFactory(int realmType)
{
    std::map<int, FactorySP>::iterator type = m_byType.find(realmType);
    if (type == m_byType.end())
        return;
    FactorySP factory = type->second;
    m_byType.erase(type);

    // One factory object may be registered under several types; m_factories holds one entry per
    // registration.
    bool stillRegistered = false;
    for (const std::pair<const int, FactorySP>& entry : m_byType)
        stillRegistered = stillRegistered || entry.second == factory;
    if (stillRegistered) {
        // Registered under another type too: one registration less.
        std::multimap<FactorySP, QXLRealmList>::iterator one = m_factories.find(factory);
        if (one != m_factories.end())
            m_factories.erase(one);
        return;
    }
    // With its last registration gone, all its realm lists and every realm routed to it are
    // dropped.
    m_factories.erase(factory);
    for (std::map<QXLGUID, FactorySP>::iterator it = m_byRealm.begin(); it != m_byRealm.end();) {
        if (it->second == factory)
            it = m_byRealm.erase(it);
        else
            ++it;
    }
}

QXLAuthMBaseLocalFactory::FactorySP QXLAuthMBaseLocalFactory::factoryByType(int realmType) const
{
    std::map<int, FactorySP>::const_iterator it = m_byType.find(realmType);
    return it == m_byType.end() ? FactorySP() : it->second;
}

QXLAuthMBaseLocalFactory::FactorySP QXLAuthMBaseLocalFactory::factoryByRealm(const QXLGUID& realmId) const
{
    std::map<QXLGUID, FactorySP>::const_iterator it = m_byRealm.find(realmId);
    return it == m_byRealm.end() ? FactorySP() : it->second;
}

QXLRealmList QXLAuthMBaseLocalFactory::realms() const
{
    QXLRealmList all;
    std::set<QXLGUID> seen;
    // A realm listed by several registrations is reported once, at its first appearance; null
    // entries are skipped.
    for (const std::pair<const FactorySP, QXLRealmList>& entry : m_factories)
        for (const QXLRealmSP& realm : entry.second)
            if (realm && seen.insert(realm->id).second)
                all.push_back(realm);
    return all;
}

QXLAuthMBaseLocalSP QXLAuthMBaseLocalManager::moduleOf(const QXLGUID& realmId)
{
    QXLAuthMBaseLocalFactory& registry = QXLAuthMBaseLocalFactory::getInstance();
    QXLAuthMBaseLocalFactory::FactorySP factory = registry.factoryByRealm(realmId);
    if (!factory) {
        setErrorMessage("No authentication module serves the realm %s", realmId.toString().c_str());
        return QXLAuthMBaseLocalSP();
    }
    // Each call gets a new module from the factory; nothing is cached between calls.
    QXLAuthMBaseLocalSP module = factory->createNew(*this);
    if (!module) {
        setErrorMessage("The authentication module of the realm %s cannot be created",
                        realmId.toString().c_str());
        return QXLAuthMBaseLocalSP();
    }
    // The module is initialised with the realm's registered record; when no registered list holds
    // that id, it is returned without init.
    for (const QXLRealmSP& realm : registry.realms())
        if (realm->id == realmId) {
            module->init(realm, std::string());
            break;
        }
    return module;
}

int QXLAuthMBaseLocalManager::authenticate(QXLToken* token, const QXLAuthName& name, const std::string& password)
{
    // moduleOf has already set the error text when it gives no module.
    QXLAuthMBaseLocalSP module = moduleOf(name.realm);
    if (!module)
        return -1;
    return module->authenticate(token, name, password);
}

int QXLAuthMBaseLocalManager::getRealm(QXLRealmList* realms)
{
    if (!realms)
        return -1;
    *realms = QXLAuthMBaseLocalFactory::getInstance().realms();
    return 0;
}

}  // namespace QXL
