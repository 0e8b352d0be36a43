// The element of a message tree (private to libQXL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace QXL {

class QXLMessage;

namespace Internal {

// A namespace name of an element. Every element added inside a namespace
// takes its parent's, so the name is shared, not copied: a copy takes a
// reference to the same unchangeable text.
class SharedText {
public:
    SharedText() = default;
    SharedText& operator=(const std::string& text) {
        if (text.empty())
            m_text.reset();
        else if (!m_text || *m_text != text)
            m_text = std::make_shared<const std::string>(text);
        return *this;
    }
    const std::string& str() const { return m_text ? *m_text : none(); }
    operator const std::string&() const { return str(); }
    bool empty() const { return !m_text; }
    size_t size() const { return m_text ? m_text->size() : 0; }
    // Which shared text this is: equal ids hold the same text.
    const void* id() const { return m_text.get(); }
    void clear() { m_text.reset(); }
    bool operator==(const SharedText& o) const { return m_text == o.m_text || str() == o.str(); }
    // Takes a text checked as checkXmlText checks (empty: none), shared with
    // the texts the thread set lately (see QXLMessage.cpp).
    bool setChecked(std::string_view text, const char* what);

private:
    static const std::string& none() {
        static const std::string text;
        return text;
    }
    std::shared_ptr<const std::string> m_text;
};

struct QXLElement {
    int id = 0;  // numeric element id; 0 for a named element and the top element
    int nsId = 0;
    int typeNsId = 0;
    int typeId = 0;
    int itemNsId = 0;
    bool hasValue = false;
    bool emptyList = false;  // the marker of a list recorded as empty
    // A child may be an empty-list marker: set whenever one is linked here or
    // marked, cleared when a scan finds none. Spares adding an item the walk
    // over every sibling, which made writing a list of n items cost n².
    bool markerChild = false;
    // One bit per child id modulo 64: set for the id of every child linked
    // here (and kept after it goes, until all children go). A clear bit says
    // that no child has an id of that bit, so most looks for an id that is
    // not there (every field added to a new record) walk no child.
    uint64_t childIds = 0;
    static uint64_t idBit(int id) { return uint64_t(1) << (static_cast<unsigned>(id) & 63u); }
    bool mayHoldChild(int id) const { return (childIds & idBit(id)) != 0; }
    // To be called when a linked child's id is set.
    void noteChildId(int id) { childIds |= idBit(id); }
    std::string name;
    SharedText nsName;
    SharedText typeNsName;
    std::string typeName;
    SharedText itemNsName;
    std::string value;

    QXLElement* parent = nullptr;
    QXLElement* first = nullptr;
    QXLElement* last = nullptr;
    QXLElement* next = nullptr;
    QXLElement* prev = nullptr;

    // Provided (not defaulted), so that "new QXLElement()" runs the member
    // initializers above only and does not first zero the whole element as
    // value-initialization of a defaulted constructor would: every member
    // has an initializer.
    QXLElement() {}
    QXLElement(const QXLElement&) = delete;
    // Elements come from, and go back to, a small cache of the thread's own
    // (QXLMessage.cpp): a message of a hundred elements made and dropped per
    // request would otherwise cost two trips through the allocator each.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;
    QXLElement& operator=(const QXLElement&) = delete;
    ~QXLElement() { clearChildren(); }

    // Appends a child (owned from now on).
    void append(QXLElement* child) {
        if (child->emptyList)
            markerChild = true;
        child->parent = this;
        noteChildId(child->id);
        child->prev = last;
        child->next = nullptr;
        if (last != nullptr)
            last->next = child;
        else
            first = child;
        last = child;
    }

    // Takes a child out of the list of children (the caller owns it then).
    void unlink(QXLElement* child) {
        if (child->prev != nullptr)
            child->prev->next = child->next;
        else
            first = child->next;
        if (child->next != nullptr)
            child->next->prev = child->prev;
        else
            last = child->prev;
        child->parent = child->next = child->prev = nullptr;
    }

    void clearChildren() {
        QXLElement* c = first;
        while (c != nullptr) {
            QXLElement* n = c->next;
            delete c;
            c = n;
        }
        first = last = nullptr;
        childIds = 0;
    }

    // Everything but the place in the tree and the children.
    void copyOwnFrom(const QXLElement& o) {
        id = o.id;
        nsId = o.nsId;
        typeNsId = o.typeNsId;
        typeId = o.typeId;
        itemNsId = o.itemNsId;
        hasValue = o.hasValue;
        emptyList = o.emptyList;
        copyText(name, o.name);
        nsName = o.nsName;
        typeNsName = o.typeNsName;
        copyText(typeName, o.typeName);
        itemNsName = o.itemNsName;
        copyText(value, o.value);
    }

    // Most texts of an element are empty: copying an empty text over an
    // empty one is skipped (a tree copy makes three of them per element).
    static void copyText(std::string& to, const std::string& from) {
        if (!from.empty() || !to.empty())
            to = from;
    }

    bool sameOwn(const QXLElement& o) const {
        return id == o.id && nsId == o.nsId && typeNsId == o.typeNsId && typeId == o.typeId &&
               itemNsId == o.itemNsId && hasValue == o.hasValue && emptyList == o.emptyList && name == o.name &&
               nsName == o.nsName && typeNsName == o.typeNsName && typeName == o.typeName &&
               itemNsName == o.itemNsName && value == o.value;
    }
};

#if defined(__x86_64__) && defined(__GLIBCXX__)
// The constructor runs the members' initializers only, and elements are
// made in memory that held other elements before: a member added without an
// initializer would start with a former element's bytes. Whoever adds one
// meets this size and its reason here.
static_assert(sizeof(QXLElement) == 216, "a new QXLElement member needs a default member initializer");
#endif

// True when none of the eight bytes is below 0x20, 0x7F or 0x80 and up: a
// byte below 0x20 borrows into its top bit, 0x7F carries into it, and 0x80
// and up have it; a borrow or carry across bytes comes only from a byte that
// is flagged itself.
inline bool printableWord(uint64_t x) {
    return (((x - 0x2020202020202020ull) | (x + 0x0101010101010101ull) | x) & 0x8080808080808080ull) == 0;
}

// The n bytes at p (0 < n < 8) as the low bytes of a word, in two loads that
// may overlap (no call for a copy of a size not known here), the bytes above
// them spaces.
inline uint64_t shortWord(const unsigned char* p, size_t n) {
    uint64_t x = 0;
    if (n >= 4) {
        uint32_t lo = 0, hi = 0;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        x = uint64_t(lo) | (uint64_t(hi) << ((n - 4) * 8));
    } else if (n >= 2) {
        uint16_t lo = 0, hi = 0;
        std::memcpy(&lo, p, 2);
        std::memcpy(&hi, p + n - 2, 2);
        x = uint64_t(lo) | (uint64_t(hi) << ((n - 2) * 8));
    } else {
        x = p[0];
    }
    return x | (0x2020202020202020ull << (n * 8));
}

// True when the text is valid UTF-8 that the text form writes as it is: no
// control character (C0 but tab and line ends, DEL, C1) and no character XML
// excludes.
bool isXmlText(std::string_view text);
// The same, with the error text "Can't use "TEXT" as WHAT: it is not valid
// UTF-8 text without control characters" set when it is not.
bool checkXmlText(std::string_view text, const char* what);
// True when the text has one to sixteen bytes of printable ASCII: a short
// text that isXmlText takes, told here without a call (element names).
inline bool isShortPrintable(const char* text, size_t n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    if (n == 0 || n > 16)
        return false;
    if (n < 8)
        return printableWord(shortWord(p, n));
    uint64_t first = 0, last = 0;
    std::memcpy(&first, p, 8);
    std::memcpy(&last, p + n - 8, 8);
    return printableWord(first) && printableWord(last);
#else
    (void)text;
    (void)n;
    return false;
#endif
}
inline bool isShortPrintable(const std::string& text) { return isShortPrintable(text.data(), text.size()); }

// The message's text form (what save() gives) into text; false, with the
// error text set and text empty, when the message holds a name the form
// cannot carry.
bool writeMessageText(const QXLMessage& message, std::string& text);

// Deep copy of an element and its children.
QXLElement* cloneElement(const QXLElement& e);
// True when both trees are the same.
bool sameTree(const QXLElement& a, const QXLElement& b);

}  // namespace Internal
}  // namespace QXL
