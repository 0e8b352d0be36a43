// Security ids and tokens of the framework's authentication.
//
// A security id (QXLSID) is a byte string. Its first byte tells the kind:
//  - well-known: kind 0, then a 32-bit number (big-endian);
//  - local:      kind 1, then the 16 bytes of an environment id, the 32-bit
//                principal number and the 32-bit principal type (big-endian),
//                so the ids of one environment sort together.
#pragma once

#include <QXL/QXLGUID.h>
#include <QXL/QXLProperty.h>

#include <cstdint>
#include <set>
#include <vector>

namespace QXL {

class QXLSID {
public:
    enum Kind { WELL_KNOWN = 0, LOCAL = 1 };

    QXLSID() = default;
    explicit QXLSID(std::vector<unsigned char> bytes) : m_bytes(std::move(bytes)) {}

    static QXLSID createWellKnownSID(uint32_t number);

    const std::vector<unsigned char>& bytes() const { return m_bytes; }
    bool empty() const { return m_bytes.empty(); }

    friend bool operator==(const QXLSID& a, const QXLSID& b) { return a.m_bytes == b.m_bytes; }
    friend bool operator!=(const QXLSID& a, const QXLSID& b) { return !(a == b); }
    friend bool operator<(const QXLSID& a, const QXLSID& b) { return a.m_bytes < b.m_bytes; }

private:
    std::vector<unsigned char> m_bytes;
};

// A security id local to one environment: a principal of a VM's guest system.
class QXLLocalSID {
public:
    QXLLocalSID(uint32_t number, uint32_t principalType, const QXLEID& eid);
    // Reads a security id; one that is not local gives the invalid environment
    // id, number 0 and type 0 (isLocal() tells).
    explicit QXLLocalSID(const QXLSID& sid);

    QXLEID getEID() const { return m_eid; }
    uint32_t getNumber() const { return m_number; }
    uint32_t getPrincipalType() const { return m_principalType; }
    const QXLSID& getSID() const { return m_sid; }
    bool isLocal() const { return m_local; }

private:
    QXLEID m_eid;
    uint32_t m_number = 0;
    uint32_t m_principalType = 0;
    QXLSID m_sid;
    bool m_local = false;
};

// What an authenticated user holds: its own security id and the further ids
// (groups, well-known ids) it acts with.
class QXLToken {
public:
    QXLSID sid;
    std::set<QXLSID> sids;
};

enum QXLAuthNameType : int { QXL_AUTH_NAME_USER = 1, QXL_AUTH_NAME_GROUP = 2 };

// A user or group identity: the account name, its domain (for a guest account
// the VM's id as GUID text) and the realm it belongs to.
class QXLAuthName {
public:
    QXLOptionalProperty<std::string> name;
    QXLOptionalProperty<std::string> domain;
    QXLGUID realm;

    friend bool operator<(const QXLAuthName& a, const QXLAuthName& b)
    {
        if (int c = compare(a.name, b.name))
            return c < 0;
        if (int c = compare(a.domain, b.domain))
            return c < 0;
        return a.realm < b.realm;
    }
};

// A user or group as a realm describes it.
class QXLSecurityPrincipal {
public:
    virtual ~QXLSecurityPrincipal() = default;
    QXLAuthName name;
    QXLAuthNameType type = QXL_AUTH_NAME_USER;
    QXLSID sid;
};

}  // namespace QXL
