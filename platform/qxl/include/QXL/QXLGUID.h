// Globally unique ids of the framework: 16 bytes, written as text in the form
// 8-4-4-4-12 of lower-case hex digits ("0123abcd-..."), without braces.
//
// QXLGUID is a general id (snapshots, templates, realms); QXLEID (eid_t) is an
// environment id. Both hold the same 16 bytes and convert into each other by
// copying them; they compare as GUIDs, whatever their type.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

namespace QXL {

class QXLGUIDBase {
public:
    enum { SIZE = 16 };

    // The empty id: sixteen zero bytes; isValid() is false for it.
    constexpr QXLGUIDBase() : m_bytes{} {}
    // From two numbers: `high` gives bytes 0-7 and `low` bytes 8-15, most
    // significant byte first, so QXLGUIDBase(0, 2) reads 00000000-0000-0000-0000-000000000002.
    constexpr QXLGUIDBase(uint64_t high, uint64_t low) : m_bytes{} {
        for (int i = 0; i < 8; ++i) {
            m_bytes[i] = static_cast<unsigned char>(high >> (56 - 8 * i));
            m_bytes[8 + i] = static_cast<unsigned char>(low >> (56 - 8 * i));
        }
    }

    // Replaces the id by a new random one (version 4). 0 on success; -1 with the
    // error text set when the system gives no random bytes (the id is unchanged).
    int generate();

    // True unless all sixteen bytes are zero.
    bool isValid() const;
    // Back to the empty id.
    void clear() { std::memset(m_bytes, 0, SIZE); }

    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, no braces.
    std::string toString() const;
    // Reads the 8-4-4-4-12 form, bare or within "{" and "}", in any letter case.
    // 0 on success; non-zero when the text is anything else, and then the id is
    // left as it was.
    int fromString(const std::string& text) { return fromText(text.data(), text.size()); }
    // The same for `length` characters at `text` (no terminator needed).
    int fromText(const char* text, size_t length);

    const unsigned char* data() const { return m_bytes; }
    // Copies SIZE bytes from `bytes`.
    void setData(const void* bytes) { std::memcpy(m_bytes, bytes, SIZE); }

    friend bool operator==(const QXLGUIDBase& a, const QXLGUIDBase& b) {
        return a.half(0) == b.half(0) && a.half(1) == b.half(1);
    }
    friend bool operator!=(const QXLGUIDBase& a, const QXLGUIDBase& b) { return !(a == b); }
    // Byte-wise order, which is also the order of the text forms: the two
    // halves compared as big-endian numbers, without a call (ids are compared
    // in every ordered set and sort of a host's VMs).
    friend bool operator<(const QXLGUIDBase& a, const QXLGUIDBase& b) {
        const uint64_t ah = a.orderedHalf(0), bh = b.orderedHalf(0);
        return ah != bh ? ah < bh : a.orderedHalf(1) < b.orderedHalf(1);
    }
    friend bool operator>(const QXLGUIDBase& a, const QXLGUIDBase& b) { return b < a; }
    friend bool operator<=(const QXLGUIDBase& a, const QXLGUIDBase& b) { return !(b < a); }
    friend bool operator>=(const QXLGUIDBase& a, const QXLGUIDBase& b) { return !(a < b); }

protected:
    unsigned char m_bytes[SIZE];

private:
    // Bytes 0-7 (i = 0) or 8-15 (i = 1) as they lie in memory.
    uint64_t half(int i) const {
        uint64_t v;
        std::memcpy(&v, m_bytes + 8 * i, sizeof v);
        return v;
    }
    // The same read most significant byte first.
    uint64_t orderedHalf(int i) const {
        const uint64_t v = half(i);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return __builtin_bswap64(v);
#else
        return v;
#endif
    }
};

class QXLGUID : public QXLGUIDBase {
public:
    constexpr QXLGUID() = default;
    constexpr QXLGUID(uint64_t high, uint64_t low) : QXLGUIDBase(high, low) {}
    // Copies the bytes of any id, an environment id included.
    constexpr QXLGUID(const QXLGUIDBase& other) : QXLGUIDBase(other) {}
};

// The id of an environment (a VM, a template, the host itself).
class QXLEID : public QXLGUIDBase {
public:
    constexpr QXLEID() = default;
    constexpr QXLEID(uint64_t high, uint64_t low) : QXLGUIDBase(high, low) {}
    // Copies the bytes of any id, a QXLGUID included.
    constexpr QXLEID(const QXLGUIDBase& other) : QXLGUIDBase(other) {}

    // No environment: the empty id.
    static const QXLEID EID_INVALID;
    // "This node", whatever its own id: 00000000-0000-0000-0000-000000000001.
    static const QXLEID EID_LOCAL;
};

inline const QXLEID QXLEID::EID_INVALID{};
inline const QXLEID QXLEID::EID_LOCAL{0, 1};

typedef QXLEID eid_t;

// Orders environment ids as GUIDs.
struct QXLEnvIDComparator {
    bool operator()(const QXLGUIDBase& a, const QXLGUIDBase& b) const { return a < b; }
};

// An ordered set of environment ids. QXLEnvIDList is the same type.
class QXLEIDList : public std::set<QXLEID, QXLEnvIDComparator> {
public:
    using std::set<QXLEID, QXLEnvIDComparator>::set;
};

typedef QXLEIDList QXLEnvIDList;

}  // namespace QXL
