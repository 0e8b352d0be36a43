// The progress record a running request hands to its context, with the
// information item and session id it carries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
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
    // The same, taking the item's text and sub-items over.
    void setParameter(QXLInfo&& item)
    {
        items.erase(item.name);
        std::string key = item.name;
        items.emplace(std::move(key), std::move(item));
    }

    // Sets the value text and drops the sub-items; the name and flag stay.
    QXLInfo& operator=(const std::string& text)
    {
        items.clear();
        value = text;
        return *this;
    }

    // The first sub-item named name, or null.
    const QXLInfo* getParameter(const std::string& name) const;
    // Adds item as a sub-item under its own name (after those of that name).
    void addParameter(const QXLInfo& item);

    // The value text with its placeholders expanded: a name between two "%"
    // stands for the expansions of the sub-items of that name, joined by ",",
    // each expanded by the same rule (nothing when there is none); pairs are
    // taken from left to right, and a "%" without a partner stays. Expansion
    // stops at MAX_TEXT_DEPTH nested levels and at MAX_TEXT_SIZE bytes of
    // text: 0, or -1 with the error text and text unchanged beyond either.
    int toString(std::string& text) const;
    // The same; an empty text when the expansion fails.
    std::string toString() const;
    static const int MAX_TEXT_DEPTH = 16;
    static const size_t MAX_TEXT_SIZE = 64 * 1024;

    // In messages as namespace id 292, type id 161 (QXLTransferTypes.h).
    struct Writer;
    struct Reader;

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
