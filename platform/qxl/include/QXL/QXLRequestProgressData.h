// The progress record a running request hands to its context, with the
// information item and session id it carries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace QXL {

// An information item: a name, a value text, a flag and named sub-items.
class QXLInfo {
public:
    // No name, no value, the flag set, no sub-items.
    QXLInfo() = default;
    // The value text comes first, then the name text, then the flag; all three
    // are given, so the two texts cannot be swapped by leaving one out.
    QXLInfo(const std::string& value, const std::string& name, bool flag) : name(name), value(value), flag(flag) {}

    void setName(const std::string& text) { name = text; }
    // Adds the item as a sub-item under its own name, replacing one of that name.
    void setParameter(const QXLInfo& item)
    {
        items.erase(item.name);
        items.insert(std::make_pair(item.name, item));
    }

    // Sets the value text and drops the sub-items; the name and flag stay.
    QXLInfo& operator=(const std::string& text)
    {
        items.clear();
        value = text;
        return *this;
    }

    std::string name;
    std::string value;
    bool flag = true;
    std::multimap<std::string, QXLInfo> items;
};

// The session a request belongs to.
class QXLSessionID {
public:
    QXLSessionID() = default;
    explicit QXLSessionID(const std::string& id) : id(id) {}
    std::string id;
};

class QXLRequestProgressData {
public:
    // A record whose text is text; everything else empty, percentage 0.
    explicit QXLRequestProgressData(const std::string& text = std::string()) : text(text) {}

    std::string text;       // what the requester reads
    std::string object;     // the object the request works on, when named
    QXLInfo info;           // the information text of a progress step
    std::string details;
    int32_t percentage = 0; // not clamped: passed on as reported
    std::vector<QXLInfo> parameters;
    QXLSessionID session;
};

}  // namespace QXL
