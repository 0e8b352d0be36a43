// The message tree and its iterator.
#include <QXL/QXLMessage.h>

#include <atomic>
#include <charconv>
#include <type_traits>
#include <vector>
#include <cstring>
#include <mutex>
#include <string>

#include <QXL/QXLBase64.h>
#include <QXL/QXLBlockCache.h>
#include <QXL/QXLError.h>
#include <QXL/QXLGUID.h>
#include <QXL/QXLUtils.h>

#include "QXLMessageElement.h"

namespace QXL {

using Internal::QXLElement;

namespace Internal {

namespace {

// Freed elements kept for the thread's next ones. Bounded, so a thread that
// once dropped a large message keeps at most 512 of them; the rest go back
// to the allocator.
thread_local QXLBlockCache<512> t_elements;

}  // namespace

// Only a request of exactly one element's size is served from the thread's cache. Any other size,
// or an empty cache (take gives null), goes to the global allocator.
void* QXLElement::operator new(std::size_t size) {
    if (size == sizeof(QXLElement))
        if (void* block = t_elements.take(size))
            return block;
    return ::operator new(size);
}

// The cache is per thread, so a block freed on a thread other than the one that allocated it joins
// the freeing thread's cache. When keep refuses the block, it goes back to the global allocator.
void QXLElement::operator delete(void* p, std::size_t size) noexcept {
    if (p == nullptr)
        return;
    if (size == sizeof(QXLElement) && t_elements.keep(p, size))
        return;
    ::operator delete(p);
}

namespace {

// Namespace texts the thread set lately. A writer sets the same few on
// every record it writes, so each is checked and made once per thread and
// then shared, instead of checked, allocated and freed per record. None
// under the sanitizers (see QXLBlockCache).
constexpr size_t kRecentTexts = QXLBlockCacheOn ? 4 : 0;
// At least one slot, so the array below is never zero-sized when the cache is off. In that case
// setChecked skips the ring entirely.
constexpr size_t kRecentSlots = kRecentTexts > 0 ? kRecentTexts : 1;

// A ring of recently set texts, where next is the slot to overwrite. With 4 slots, the fifth
// distinct text replaces the first.
struct RecentTexts {
    std::shared_ptr<const std::string> texts[kRecentSlots];
    size_t next = 0;
};

thread_local RecentTexts t_recentTexts;

}  // namespace

// A hit in the ring shares the kept pointer without checking again, since only checked texts enter
// the ring. A miss runs checkXmlText, then records the new text. Empty text, or a build with the
// cache off, takes the plain path at the end. Every refusal returns false before the element's
// text is touched.
bool SharedText::setChecked(std::string_view text, const char* what) {
    if (!text.empty() && kRecentTexts > 0) {
        RecentTexts& recent = t_recentTexts;
        for (size_t i = 0; i < kRecentTexts; ++i) {
            const std::shared_ptr<const std::string>& kept = recent.texts[i];
            if (kept && *kept == text) {
                m_text = kept;  // checked when it was kept
                return true;
            }
        }
        if (!checkXmlText(text, what))
            return false;
        // Reuses the element's own allocation when it already holds the same text.
        if (!m_text || *m_text != text)
            m_text = std::make_shared<const std::string>(text);
        // The ring holds a shared reference, so a kept text outlives the element that set it.
        recent.texts[recent.next] = m_text;
        recent.next = (recent.next + 1) % kRecentSlots;
        return true;
    }
    if (!checkXmlText(text, what))
        return false;
    *this = std::string(text);
    return true;
}

// Copies the element's own fields, then each child in order, recursively. The recursion depth
// equals the tree's depth.
QXLElement* cloneElement(const QXLElement& e) {
    QXLElement* copy = new QXLElement();
    copy->copyOwnFrom(e);
    for (const QXLElement* c = e.first; c != nullptr; c = c->next)
        copy->append(cloneElement(*c));
    return copy;
}

// Compares the elements' own fields, then their children pairwise in order. When the child lists
// differ in length, one pointer reaches null first and the trees are unequal.
bool sameTree(const QXLElement& a, const QXLElement& b) {
    if (!a.sameOwn(b))
        return false;
    const QXLElement* x = a.first;
    const QXLElement* y = b.first;
    for (; x != nullptr && y != nullptr; x = x->next, y = y->next)
        if (!sameTree(*x, *y))
            return false;
    return x == nullptr && y == nullptr;
}

namespace {

// Writes 7 bits per byte, low bits first, with the top bit marking that more bytes follow. For
// example, 300 (0x12C) becomes 0xAC, 0x02. A negative int cast to uint32_t takes 5 bytes.
void putNumber(std::string& image, uint32_t n) {
    while (n >= 0x80) {
        image.push_back(static_cast<char>((n & 0x7f) | 0x80));
        n >>= 7;
    }
    image.push_back(static_cast<char>(n));
}

// The texts last written in full, by field, within one child of the top
// element: a text equal to its field's last one is written as a mark only
// (every field of a device repeats the same namespace). Each child of the
// top element starts afresh, so its bytes depend on it alone.
struct LastTexts {
    // These pointers are borrowed from elements of the tree being written. They stay valid only
    // while one putImage call runs on an unchanged tree.
    const std::string* texts[6] = {};
};

// An element's own fields, then its children, then a 0 byte. The first byte
// has its top bit set (so it is never the 0 that ends a list of children)
// and says which fields follow; each number and text comes only when it is
// not 0 or empty, a text with its size first unless it repeats its field's
// last text. So the image is read back in one way only, and equal images
// are equal trees.
void putImage(std::string& image, const QXLElement& e, int noted, std::vector<std::pair<size_t, size_t>>* places,
              LastTexts* last) {
    // The array order fixes the bit positions in the masks: bit 0 is id among the numbers and name
    // among the texts, and the value is text bit 5.
    const int numbers[] = {e.id, e.nsId, e.typeNsId, e.typeId, e.itemNsId};
    const std::string* texts[] = {&e.name,     &e.nsName.str(),     &e.typeNsName.str(),
                                  &e.typeName, &e.itemNsName.str(), &e.value};
    unsigned numberMask = 0, textMask = 0, repeatMask = 0;
    for (size_t i = 0; i < 5; ++i)
        numberMask |= numbers[i] != 0 ? 1u << i : 0u;
    for (size_t i = 0; i < 6; ++i) {
        if (texts[i]->empty())
            continue;
        textMask |= 1u << i;
        if (last != nullptr && last->texts[i] != nullptr && *last->texts[i] == *texts[i])
            repeatMask |= 1u << i;
    }
    // The flag byte is 0x80, plus 1 for a value, 2 for an empty-list marker, 4 when numbers follow
    // and 8 when texts follow. For example, an element with id 5 and value "x" gives 0x8D, number
    // mask 0x01, the byte 5, text mask 0x20, repeat mask 0, size 1, then 'x'.
    image.push_back(static_cast<char>(0x80u | (e.hasValue ? 1u : 0u) | (e.emptyList ? 2u : 0u) |
                                      (numberMask != 0 ? 4u : 0u) | (textMask != 0 ? 8u : 0u)));
    if (numberMask != 0) {
        image.push_back(static_cast<char>(numberMask));
        for (size_t i = 0; i < 5; ++i)
            if (numbers[i] != 0)
                putNumber(image, static_cast<uint32_t>(numbers[i]));
    }
    if (textMask != 0) {
        image.push_back(static_cast<char>(textMask));
        // The repeat mask is always written after the text mask, so a reader knows which present
        // texts were left out.
        image.push_back(static_cast<char>(repeatMask));
        for (size_t i = 0; i < 6; ++i) {
            if (texts[i]->empty() || (repeatMask & (1u << i)) != 0)
                continue;
            putNumber(image, static_cast<uint32_t>(texts[i]->size()));
            image.append(*texts[i]);
            // Only texts written in full become their field's last one; a repeated text already
            // equals it.
            if (last != nullptr)
                last->texts[i] = texts[i];
        }
    }
    // Only the top call passes last as null. Each child of the top element therefore gets a fresh
    // LastTexts, which its whole subtree then shares. Places and noted are used only at this top
    // level: each top child whose id equals noted is recorded as its offset and byte length in the
    // image.
    for (const QXLElement* c = e.first; c != nullptr; c = c->next) {
        const size_t from = image.size();
        if (last != nullptr) {
            putImage(image, *c, 0, nullptr, last);
            continue;
        }
        LastTexts fresh;
        putImage(image, *c, 0, nullptr, &fresh);
        if (places != nullptr && noted != 0 && c->id == noted)
            places->emplace_back(from, image.size() - from);
    }
    // The terminating 0 cannot be mistaken for a child's first byte, because that byte always has
    // its top bit set.
    image.push_back('\0');
}

}  // namespace

}  // namespace Internal

// ---- QXLDefaultMap ----

std::string QXLDefaultMap::findNSID(int nsId) { return nsId == 0 ? std::string() : std::to_string(nsId); }

// An id becomes its decimal text; 0 becomes the empty text.
std::string QXLDefaultMap::findTypeID(int typeId) { return typeId == 0 ? std::string() : std::to_string(typeId); }

// Gives "ns:type", or the type name alone when the namespace is empty.
std::string QXLDefaultMap::typeKey(const std::string& nsName, const std::string& typeName) {
    return nsName.empty() ? typeName : nsName + ":" + typeName;
}

// ---- QXLMessage ----

namespace {
// The limits are shared by every message in the process. setLimits and limits copy them whole
// under this lock.
std::mutex g_limitsLock;
QXLMessageLimits g_limits;
}  // namespace

QXLMessage* QXLMsgFactory::createNew() { return new QXLMessage(); }

QXLMsgFactory* QXLMessage::getFactory() {
    static QXLMsgFactory factory;
    return &factory;
}

// Defined here, where QXLElement is a complete type, so the unique_ptr holding the top element can
// delete it.
void QXLMessage::ElementDeleter::operator()(QXLElement* e) const { delete e; }

// Every message has a top element from construction on; the shown code never leaves m_top null.
QXLMessage::QXLMessage() : m_top(new QXLElement()) {}

QXLMessage::~QXLMessage() = default;

// The message must have been created with new, as createNew and copy do.
void QXLMessage::destroy() { delete this; }

// Takes ownership of top. The current children are cleared, the own fields copied, and the
// children moved across one at a time. The emptied incoming element is deleted when the function
// returns.
void QXLMessage::adoptTop(QXLElement* top) {
    // The top element object stays, so iterators standing on it remain valid.
    std::unique_ptr<QXLElement> incoming(top);
    m_top->clearChildren();
    m_top->copyOwnFrom(*incoming);
    while (QXLElement* c = incoming->first) {
        incoming->unlink(c);
        m_top->append(c);
    }
}

// flags is not read. The tree, flags, id, subscription and headers all return to their state after
// construction.
int QXLMessage::init(int flags) {
    (void)flags;
    adoptTop(new QXLElement());
    m_flags = 0;
    m_id.clear();
    m_subscription.clear();
    m_headers.clear();
    return 0;
}

// flags is not read. reset deletes the empty top made by the constructor and puts a deep copy of
// this tree in its place. The caller owns the result and frees it with destroy.
QXLMessage* QXLMessage::copy(int flags) const {
    (void)flags;
    QXLMessage* m = new QXLMessage();
    m->m_top.reset(Internal::cloneElement(*m_top));
    m->m_flags = m_flags;
    m->m_id = m_id;
    m->m_subscription = m_subscription;
    m->m_headers = m_headers;
    return m;
}

// The iterator starts at the top element and keeps a plain pointer to this message, so the message
// must outlive it. The caller owns the iterator.
QXLMessageIterator* QXLMessage::createIterator() const { return new QXLMessageIterator(this); }

// When no id is set, the result is -1 and id is left as it was.
int QXLMessage::getID(std::string& id) const {
    if (m_id.empty())
        return -1;
    id = m_id;
    return 0;
}

int QXLMessage::getHeader(const std::string& name, std::string& value) const {
    std::map<std::string, std::string>::const_iterator i = m_headers.find(name);
    if (i == m_headers.end())
        return -1;
    value = i->second;
    return 0;
}

// If generating the GUID fails, the result is "local-1", "local-2" and so on. The counter is
// atomic, so two threads never receive the same one.
std::string QXLMessage::generateID() {
    QXLGUID guid;
    if (guid.generate() != 0) {
        // No random bytes: a process-unique id still serves as a message id.
        static std::atomic<unsigned long long> counter{0};
        return "local-" + std::to_string(++counter);
    }
    return guid.toString();
}

// Compares the trees alone; isEqual also compares flags, id, subscription and headers.
bool QXLMessage::isEqualTree(const QXLMessage& other) const { return Internal::sameTree(*m_top, *other.m_top); }

// Equal images mean equal trees, so the image can stand in for the tree in comparisons. See
// putImage for noted and places.
std::string QXLMessage::treeImage(int noted, std::vector<std::pair<size_t, size_t>>* places) const {
    std::string image;
    Internal::putImage(image, *m_top, noted, places, nullptr);
    image.shrink_to_fit();  // kept long: no room to spare
    return image;
}

bool QXLMessage::isEqual(const QXLMessage& other) const {
    return m_flags == other.m_flags && m_id == other.m_id && m_subscription == other.m_subscription &&
           m_headers == other.m_headers && isEqualTree(other);
}

// The previous limits are returned so the caller can restore them.
QXLMessageLimits QXLMessage::setLimits(const QXLMessageLimits& limits) {
    std::lock_guard<std::mutex> guard(g_limitsLock);
    QXLMessageLimits old = g_limits;
    g_limits = limits;
    return old;
}

QXLMessageLimits QXLMessage::limits() {
    std::lock_guard<std::mutex> guard(g_limitsLock);
    return g_limits;
}

// A null text loads as the empty text.
int QXLMessage::load(const char* text, int flags) {
    if (text == nullptr)
        return loadText("", 0, flags);
    return loadText(text, std::strlen(text), flags);
}

std::string QXLMessage::toString() const {
    // The same text as save() gives, written straight into the string.
    std::string text;
    Internal::writeMessageText(*this, text);
    return text;
}

// ---- QXLMessageIterator ----

namespace {

// mayHoldChild rejects quickly before the scan. Otherwise the first child with the id, in order,
// is returned.
QXLElement* findChild(const QXLElement* parent, int id) {
    if (!parent->mayHoldChild(id))
        return nullptr;
    for (QXLElement* c = parent->first; c != nullptr; c = c->next)
        if (c->id == id)
            return c;
    return nullptr;
}

// Only named children (id 0) match, and the first in order wins.
QXLElement* findChild(const QXLElement* parent, const std::string& name) {
    for (QXLElement* c = parent->first; c != nullptr; c = c->next)
        if (c->id == 0 && c->name == name)
            return c;
    return nullptr;
}

// An element name is a text the text form carries: most are short plain
// names, told inline; the rest, and the refusal's error text, go through
// checkXmlText.
inline bool validElementName(const char* name, size_t length) {
    // The std::string copy is made only on the slow path.
    return Internal::isShortPrintable(name, length) ||
           (length > 0 && Internal::checkXmlText(std::string(name, length), "an element name"));
}
inline bool validElementName(const std::string& name) {
    return Internal::isShortPrintable(name) || (!name.empty() && Internal::checkXmlText(name, "an element name"));
}

// The child is appended last, so children stay in insertion order. The iterator is not moved here.
QXLElement* newChild(QXLElement* parent, int id = 0) {
    // An element with a child is no longer a list recorded as empty (the text
    // form could not hold both, and its reader refuses a marker with items).
    parent->emptyList = false;
    QXLElement* child = new QXLElement();
    child->id = id;
    // A child is created in the namespace of its parent, so a namespace set on a
    // container (and cleared after writing) marks everything written inside it.
    child->nsId = parent->nsId;
    child->nsName = parent->nsName;
    parent->append(child);
    return child;
}

// Adding an item to a list recorded as empty makes it a list with items.
void dropEmptyMarkers(QXLElement* parent, int id) {
    // markerChild says an empty-list marker may exist, so the scan is skipped when it is clear.
    // Only markers for this id are removed, and the flag is then recomputed from the markers that
    // remain.
    if (!parent->markerChild || !parent->mayHoldChild(id))
        return;
    bool othersLeft = false;
    QXLElement* c = parent->first;
    while (c != nullptr) {
        QXLElement* n = c->next;
        if (c->emptyList && c->id == id) {
            parent->unlink(c);
            delete c;
        } else if (c->emptyList) {
            othersLeft = true;
        }
        c = n;
    }
    parent->markerChild = othersLeft;
}

// Strips space, tab, CR and LF from both ends; an all-blank text gives "".
std::string trimmed(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\n' || text[b] == '\r'))
        ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\n' || text[e - 1] == '\r'))
        --e;
    return text.substr(b, e - b);
}

// One leading '+' is skipped, but "++5" is refused, and so is "-5" for an unsigned type. The whole
// trimmed text must parse: "12x" and an out-of-range value both fail. On failure, out is left
// unchanged.
template <class T>
bool parseNumber(const std::string& raw, T& out) {
    const std::string text = trimmed(raw);
    if (text.empty())
        return false;
    const char* b = text.data();
    const char* e = b + text.size();
    if (*b == '+')
        ++b;
    if (b == e || *b == '+' || ((std::is_unsigned<T>::value) && *b == '-'))
        return false;
    T value{};
    std::from_chars_result r = std::from_chars(b, e, value);
    if (r.ec != std::errc() || r.ptr != e)
        return false;
    out = value;
    return true;
}

// After trimming, only "1", "true", "0" and "false" are accepted. "TRUE" or "yes" fail, and out is
// left unchanged.
bool parseBool(const std::string& raw, bool& out) {
    const std::string text = trimmed(raw);
    if (text == "1" || text == "true") {
        out = true;
        return true;
    }
    if (text == "0" || text == "false") {
        out = false;
        return true;
    }
    return false;
}

}  // namespace

// const is dropped so the same iterator type can also write. A null message leaves the current
// element null, so every move and read fails.
QXLMessageIterator::QXLMessageIterator(const QXLMessage* message)
    : m_message(const_cast<QXLMessage*>(message)), m_current(message ? message->top() : nullptr) {}

QXLMessageIterator::~QXLMessageIterator() = default;

// id 0 is refused because 0 marks a named child. The iterator moves only on success.
int QXLMessageIterator::enterChild(int id) const {
    if (m_current == nullptr || id == 0)
        return -1;
    QXLElement* c = findChild(m_current, id);
    if (c == nullptr)
        return -1;
    m_current = c;
    return 0;
}

// Searches only the later siblings, not from the parent's first child. It is refused at the top
// element.
int QXLMessageIterator::enterNextSibling(int id) const {
    if (m_current == nullptr || m_current->parent == nullptr || id == 0)
        return -1;
    for (QXLElement* s = m_current->next; s != nullptr; s = s->next)
        if (s->id == id) {
            m_current = s;
            return 0;
        }
    return -1;
}

int QXLMessageIterator::enterChild(const std::string& name) const {
    if (m_current == nullptr || name.empty())
        return -1;
    QXLElement* c = findChild(m_current, name);
    if (c == nullptr)
        return -1;
    m_current = c;
    return 0;
}

// Enters the first child of any kind, named or numbered.
int QXLMessageIterator::enterFirstChild() const {
    if (m_current == nullptr || m_current->first == nullptr)
        return -1;
    m_current = m_current->first;
    return 0;
}

int QXLMessageIterator::enterNextSibling() const {
    if (m_current == nullptr || m_current->next == nullptr)
        return -1;
    m_current = m_current->next;
    return 0;
}

// At the top element there is no parent, so the result is -1 and the iterator stays.
int QXLMessageIterator::leaveChild() const {
    if (m_current == nullptr || m_current->parent == nullptr)
        return -1;
    m_current = m_current->parent;
    return 0;
}

void QXLMessageIterator::reset() const { m_current = m_message ? m_message->top() : nullptr; }

bool QXLMessageIterator::isTop() const { return m_current != nullptr && m_current->parent == nullptr; }

// True only when at least two named children carry this name.
bool QXLMessageIterator::repeatsChild(const std::string& name) const {
    if (m_current == nullptr || name.empty())
        return false;
    const QXLElement* c = findChild(m_current, name);
    if (c == nullptr)
        return false;
    for (c = c->next; c != nullptr; c = c->next)
        if (c->id == 0 && c->name == name)
            return true;
    return false;
}

int QXLMessageIterator::checkChild(int id) const {
    return m_current != nullptr && id != 0 && findChild(m_current, id) != nullptr ? 0 : -1;
}

int QXLMessageIterator::checkChild(const std::string& name) const {
    return m_current != nullptr && !name.empty() && findChild(m_current, name) != nullptr ? 0 : -1;
}

bool QXLMessageIterator::repeatsChild(int id) const {
    if (m_current == nullptr || id == 0)
        return false;
    const QXLElement* c = findChild(m_current, id);
    if (c == nullptr)
        return false;
    for (c = c->next; c != nullptr; c = c->next)
        if (c->id == id)
            return true;
    return false;
}

// Only the first child with this id is examined.
int QXLMessageIterator::checkEmptyList(int id) const {
    if (m_current == nullptr || id == 0)
        return -1;
    const QXLElement* c = findChild(m_current, id);
    return c != nullptr && c->emptyList ? 0 : -1;
}

namespace {
// Returned by reference when no element is current, so callers never hold a reference to a
// temporary.
const std::string kEmpty;
}

int QXLMessageIterator::getID() const { return m_current ? m_current->id : 0; }
const std::string& QXLMessageIterator::getName() const { return m_current ? m_current->name : kEmpty; }
int QXLMessageIterator::getNamespaceId() const { return m_current ? m_current->nsId : 0; }
const std::string& QXLMessageIterator::getNamespaceName() const { return m_current ? m_current->nsName.str() : kEmpty; }
int QXLMessageIterator::getTypeNamespaceId() const { return m_current ? m_current->typeNsId : 0; }
int QXLMessageIterator::getTypeId() const { return m_current ? m_current->typeId : 0; }
int QXLMessageIterator::getItemNamespace() const { return m_current ? m_current->itemNsId : 0; }
const std::string& QXLMessageIterator::getItemNamespaceName() const {
    return m_current ? m_current->itemNsName.str() : kEmpty;
}
bool QXLMessageIterator::isEmptyList() const { return m_current != nullptr && m_current->emptyList; }
bool QXLMessageIterator::hasValue() const { return m_current != nullptr && m_current->hasValue; }

// Text names are preferred; the id form is used only when no type name is set. Neither set gives
// "".
std::string QXLMessageIterator::getTypeName() const {
    if (m_current == nullptr)
        return std::string();
    if (!m_current->typeName.empty())
        return QXLDefaultMap::typeKey(m_current->typeNsName, m_current->typeName);
    if (m_current->typeId != 0)
        return QXLDefaultMap::typeKey(m_current->typeNsId, m_current->typeId);
    return std::string();
}

// Markers for this id are dropped first, so adding an item to a list marked empty removes the
// marker. The iterator then moves onto the new child. The named overloads do not drop markers.
int QXLMessageIterator::addChild(int id) {
    if (m_current == nullptr || id == 0)
        return -1;
    dropEmptyMarkers(m_current, id);
    QXLElement* c = newChild(m_current, id);
    m_current = c;
    return 0;
}

int QXLMessageIterator::addChild(const std::string& name) {
    if (m_current == nullptr || !validElementName(name))
        return -1;
    QXLElement* c = newChild(m_current);
    c->name = name;
    m_current = c;
    return 0;
}

int QXLMessageIterator::addChild(std::string&& name) {
    if (m_current == nullptr || !validElementName(name))
        return -1;
    QXLElement* c = newChild(m_current);
    c->name = std::move(name);
    m_current = c;
    return 0;
}

// A null name is refused, and its length is measured once for both the check and the copy.
int QXLMessageIterator::addChild(const char* name) {
    if (m_current == nullptr || name == nullptr)
        return -1;
    const size_t length = std::strlen(name);
    if (!validElementName(name, length))
        return -1;
    QXLElement* c = newChild(m_current);
    c->name.assign(name, length);
    m_current = c;
    return 0;
}

// The top element cannot be removed. After removal the iterator stands on the former parent.
int QXLMessageIterator::removeCurrent() {
    if (m_current == nullptr || m_current->parent == nullptr)
        return -1;
    QXLElement* parent = m_current->parent;
    parent->unlink(m_current);
    delete m_current;
    m_current = parent;
    return 0;
}

namespace {
// Deletes every child of parent that matches; the number removed.
template <class Match>
int removeMatching(QXLElement* parent, Match matches) {
    // The next pointer is saved before c may be deleted.
    int removed = 0;
    QXLElement* c = parent->first;
    while (c != nullptr) {
        QXLElement* n = c->next;
        if (matches(*c)) {
            parent->unlink(c);
            delete c;
            ++removed;
        }
        c = n;
    }
    return removed;
}
}  // namespace

// Returns 0 without scanning when mayHoldChild rejects the id.
int QXLMessageIterator::removeChildren(int id) {
    if (m_current == nullptr || id == 0 || !m_current->mayHoldChild(id))
        return 0;
    return removeMatching(m_current, [id](const QXLElement& c) { return c.id == id; });
}

int QXLMessageIterator::removeChildren(const std::string& name) {
    if (m_current == nullptr || name.empty())
        return 0;
    return removeMatching(m_current, [&name](const QXLElement& c) { return c.id == 0 && c.name == name; });
}

void QXLMessageIterator::removeAllChildren() {
    if (m_current != nullptr)
        m_current->clearChildren();
}

// The copies are deep, and existing children are kept, with the copies appended after them.
// emptyList is cleared only when something was copied.
int QXLMessageIterator::copyChildrenFrom(const QXLMessageIterator& source) {
    if (m_current == nullptr || source.m_current == nullptr)
        return -1;
    // Copy first, then append: the source may be this very element.
    std::vector<QXLElement*> copies;
    for (const QXLElement* c = source.m_current->first; c != nullptr; c = c->next)
        copies.push_back(Internal::cloneElement(*c));
    if (!copies.empty())
        m_current->emptyList = false;
    for (QXLElement* c : copies)
        m_current->append(c);
    return 0;
}

// Walks up from the destination. If the source is the destination or one of its ancestors, the
// move is refused. Moving empties the source, so its marker flag is cleared along with its
// children.
int QXLMessageIterator::moveChildrenFrom(const QXLMessageIterator& source) {
    if (m_current == nullptr || source.m_current == nullptr)
        return -1;
    for (const QXLElement* e = m_current; e != nullptr; e = e->parent)
        if (e == source.m_current)
            return -1;  // a tree cannot be moved into itself
    QXLElement* from = source.m_current;
    if (from->first != nullptr)
        m_current->emptyList = false;
    while (QXLElement* c = from->first) {
        from->unlink(c);
        m_current->append(c);
    }
    from->markerChild = false;
    return 0;
}

// An element carries its namespace as an id or as a name, never both, so setting one clears the
// other.
int QXLMessageIterator::setNamespaceId(int nsId) {
    if (m_current == nullptr)
        return -1;
    m_current->nsId = nsId;
    m_current->nsName.clear();
    return 0;
}

namespace {

// A refused name leaves the element unchanged; an accepted one clears the namespace id.
int setNamespaceText(QXLElement* e, std::string_view nsName) {
    if (e == nullptr || !e->nsName.setChecked(nsName, "a namespace name"))
        return -1;
    e->nsId = 0;
    return 0;
}

int setTypeText(QXLElement* e, std::string_view nsName, std::string_view typeName) {
    // Both are checked (the namespace first) before the element changes.
    Internal::SharedText ns;
    if (e == nullptr || !ns.setChecked(nsName, "a type namespace name") ||
        !Internal::checkXmlText(typeName, "a type name"))
        return -1;
    e->typeNsName = std::move(ns);
    e->typeName.assign(typeName.data(), typeName.size());
    e->typeNsId = 0;
    e->typeId = 0;
    return 0;
}

}  // namespace

int QXLMessageIterator::setNamespaceName(const std::string& nsName) { return setNamespaceText(m_current, nsName); }

int QXLMessageIterator::setNamespaceName(const char* nsName) {
    return nsName == nullptr ? -1 : setNamespaceText(m_current, nsName);
}

// Clears both type names, so getTypeName falls back to the ids.
int QXLMessageIterator::setTypeId(int nsId, int typeId) {
    if (m_current == nullptr)
        return -1;
    m_current->typeNsId = nsId;
    m_current->typeId = typeId;
    m_current->typeNsName.clear();
    m_current->typeName.clear();
    return 0;
}

int QXLMessageIterator::setTypeName(const std::string& nsName, const std::string& typeName) {
    return setTypeText(m_current, nsName, typeName);
}

int QXLMessageIterator::setTypeName(const char* nsName, const char* typeName) {
    return nsName == nullptr || typeName == nullptr ? -1 : setTypeText(m_current, nsName, typeName);
}

int QXLMessageIterator::setItemNamespace(int nsId) {
    if (m_current == nullptr)
        return -1;
    m_current->itemNsId = nsId;
    m_current->itemNsName.clear();
    return 0;
}

// As with the namespace, a refused name leaves the element unchanged and an accepted one clears
// the id.
int QXLMessageIterator::setItemNamespaceName(const std::string& nsName) {
    if (m_current == nullptr || !m_current->itemNsName.setChecked(nsName, "an item namespace name"))
        return -1;
    m_current->itemNsId = 0;
    return 0;
}

// Every child with this id, whether item or marker, is removed first, leaving one marker. The
// iterator stays on the parent, and newChild clears the parent's own emptyList flag.
int QXLMessageIterator::putEmptyList(int id) {
    if (m_current == nullptr || id == 0)
        return -1;
    removeChildren(id);
    QXLElement* c = newChild(m_current, id);
    c->emptyList = true;
    m_current->markerChild = true;
    return 0;
}

// ---- values ----

QXLElement* QXLMessageIterator::childWithValue(int id) const {
    // id 0 means the current element itself; otherwise the first child with the id.
    if (m_current == nullptr)
        return nullptr;
    if (id == 0)
        return m_current;
    return findChild(m_current, id);
}

// Creates the child when it is missing, dropping this id's empty markers first. The target is
// marked as holding a value and not as an empty list. The iterator does not move.
QXLElement* QXLMessageIterator::valueElement(int id) {
    if (m_current == nullptr)
        return nullptr;
    QXLElement* e = childWithValue(id);
    if (e == nullptr) {
        dropEmptyMarkers(m_current, id);
        e = newChild(m_current, id);
    }
    e->emptyList = false;
    e->hasValue = true;
    return e;
}

int QXLMessageIterator::putValue(const std::string& value, int id) {
    QXLElement* e = valueElement(id);
    if (e == nullptr)
        return -1;
    e->value = value;
    return 0;
}

int QXLMessageIterator::putValue(std::string&& value, int id) {
    QXLElement* e = valueElement(id);
    if (e == nullptr)
        return -1;
    e->value = std::move(value);
    return 0;
}

namespace {
// A value of a few bytes (a number's digits, a flag): appended byte by byte
// to the emptied text, which for the few bytes a number has never leaves
// the text's own room, instead of the library's general replace.
inline void setShortValue(std::string& value, const char* text, size_t n) {
    value.clear();
    for (size_t i = 0; i < n; ++i)
        value.push_back(text[i]);
}

// A number's decimal text straight into the element's value.
template <class T>
int putNumber(QXLElement* e, T value) {
    // For example, -42 is written as the three bytes "-42".
    if (e == nullptr)
        return -1;
    char buf[24];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), value);
    setShortValue(e->value, buf, static_cast<size_t>(r.ptr - buf));
    return 0;
}
}  // namespace

int QXLMessageIterator::putValue(long long value, int id) { return putNumber(valueElement(id), value); }

int QXLMessageIterator::putValue(unsigned long long value, int id) { return putNumber(valueElement(id), value); }

// Stored as '1' or '0', which parseBool reads back.
int QXLMessageIterator::putValue(bool value, int id) {
    QXLElement* e = valueElement(id);
    if (e == nullptr)
        return -1;
    const char flag = value ? '1' : '0';
    setShortValue(e->value, &flag, 1);
    return 0;
}

// std::to_chars gives the shortest text that reads back to the same double. Its error is reported
// as -1.
int QXLMessageIterator::putValue(double value, int id) {
    char buf[64];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), value);
    if (r.ec != std::errc())
        return -1;
    return putValue(std::string(buf, r.ptr), id);
}

// Inside a record read, a child given twice is refused before its value is read. An element
// without a value yields -1, even if it exists.
int QXLMessageIterator::getValue(std::string& value, int id) const {
    if (id != 0 && Internal::QXLRecordRead::refuses(*this, id))
        return -1;
    const QXLElement* e = childWithValue(id);
    if (e == nullptr || !e->hasValue)
        return -1;
    value = e->value;
    return 0;
}

namespace {
// The text comes through getValue, so the same refusals apply. A parse failure gives -1 and leaves
// value unchanged.
template <class T>
int getNumber(const QXLMessageIterator& it, T& value, int id) {
    std::string text;
    if (it.getValue(text, id) != 0)
        return -1;
    return parseNumber(text, value) ? 0 : -1;
}
}  // namespace

int QXLMessageIterator::getValue(int& value, int id) const { return getNumber(*this, value, id); }
int QXLMessageIterator::getValue(unsigned& value, int id) const { return getNumber(*this, value, id); }
int QXLMessageIterator::getValue(long& value, int id) const { return getNumber(*this, value, id); }
int QXLMessageIterator::getValue(unsigned long& value, int id) const { return getNumber(*this, value, id); }
int QXLMessageIterator::getValue(long long& value, int id) const { return getNumber(*this, value, id); }
int QXLMessageIterator::getValue(unsigned long long& value, int id) const { return getNumber(*this, value, id); }
int QXLMessageIterator::getValue(double& value, int id) const { return getNumber(*this, value, id); }

int QXLMessageIterator::getValue(bool& value, int id) const {
    std::string text;
    if (getValue(text, id) != 0)
        return -1;
    return parseBool(text, value) ? 0 : -1;
}

// The bytes are stored as base64 text; getValueBase64 decodes it back.
int QXLMessageIterator::putValueBase64(const std::string& value, int id) { return putValue(base64Encode(value), id); }

int QXLMessageIterator::getValueBase64(std::string& value, int id) const {
    std::string text;
    if (getValue(text, id) != 0)
        return -1;
    return base64Decode(text, value) ? 0 : -1;
}

// Replaces every named child called key with one new child holding the value. leaveChild then
// returns the iterator to where it was.
int QXLMessageIterator::putValue(const std::string& value, const std::string& key) {
    if (m_current == nullptr || !validElementName(key))
        return -1;
    removeChildren(key);
    addChild(key);
    int result = putValue(value, 0);
    leaveChild();
    return result;
}

// Only the first named child with this key is read, and the record-read refusal applies as for
// ids.
int QXLMessageIterator::getValue(std::string& value, const std::string& key) const {
    if (m_current == nullptr || key.empty() || Internal::QXLRecordRead::refuses(*this, key))
        return -1;
    const QXLElement* e = findChild(m_current, key);
    if (e == nullptr || !e->hasValue)
        return -1;
    value = e->value;
    return 0;
}

int QXLMessageIterator::putValueBase64(const std::string& value, const std::string& key) {
    return putValue(base64Encode(value), key);
}

int QXLMessageIterator::getValueBase64(std::string& value, const std::string& key) const {
    std::string text;
    if (getValue(text, key) != 0)
        return -1;
    return base64Decode(text, value) ? 0 : -1;
}

// ---- paths ----

int QXLMessageIterator::readPath(const std::string& path, std::string& text) const {
    // "/a/3/b" starts at the top element; a path without the leading slash starts at the current
    // element. Empty steps are skipped, so "a//b" equals "a/b". Each step tries a name first, then
    // a nonzero all-digit id, so "0" fails. The last element must hold a value, and the iterator
    // does not move.
    if (m_current == nullptr)
        return -1;
    const QXLElement* e = m_current;
    size_t pos = 0;
    if (!path.empty() && path[0] == '/') {
        e = m_message->top();
        pos = 1;
    }
    // pos may equal the size, so the step after the last slash is still read. pos then becomes
    // size + 1 and the loop ends.
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        const std::string step = path.substr(pos, end - pos);
        pos = end + 1;
        if (step.empty())
            continue;
        const QXLElement* c = findChild(e, step);
        if (c == nullptr) {
            int id = 0;
            if (step.find_first_not_of("0123456789") == std::string::npos && parseNumber(step, id) && id != 0)
                c = findChild(e, id);
        }
        if (c == nullptr)
            return -1;
        e = c;
    }
    if (!e->hasValue)
        return -1;
    text = e->value;
    return 0;
}

// The path's value is parsed as an int; a missing value and bad text both give -1.
int QXLMessageIterator::readInt(const std::string& path, int& value) const {
    std::string text;
    if (readPath(path, text) != 0)
        return -1;
    return parseNumber(text, value) ? 0 : -1;
}

int QXLMessageIterator::readDouble(const std::string& path, double& value) const {
    std::string text;
    if (readPath(path, text) != 0)
        return -1;
    return parseNumber(text, value) ? 0 : -1;
}

int QXLMessageIterator::readString(const std::string& path, std::string& value) const {
    return readPath(path, value);
}

// ---- record reads ----

namespace Internal {

namespace {

// The record reads of this thread: the message the innermost reads, how many
// fields given twice were found, and the last one's path.
thread_local const QXLMessage* t_recordMessage = nullptr;
// Compared by QXLRecordRead::result against the count noted at construction.
thread_local unsigned t_repeatsFound = 0;
thread_local std::string t_repeatedPath;

// The ids and names from below the top element to the element, then step.
std::string pathTo(const QXLElement* element, const std::string& step) {
    // Each level is written as its id when nonzero, else its name. For example, a child with id 7
    // under "dev" under the top element, with step "x", gives "dev/7/x".
    std::string path = step;
    for (const QXLElement* e = element; e != nullptr && e->parent != nullptr; e = e->parent)
        path = (e->id != 0 ? std::to_string(e->id) : e->name) + "/" + path;
    return path;
}

// Refuses only while a record read is active for this iterator's message and the key appears more
// than once. It records the path and counts the repeat.
template <class Key>
bool refusesChild(const QXLMessageIterator& it, const Key& key, const std::string& step) {
    if (t_recordMessage == nullptr || it.getMessage() != t_recordMessage || !it.repeatsChild(key))
        return false;
    t_repeatedPath = pathTo(it.current(), step);
    ++t_repeatsFound;
    return true;
}

}  // namespace

// Saves the enclosing record read's message and the current repeat count, so nested reads stack
// and result sees only this read's repeats.
QXLRecordRead::QXLRecordRead(const QXLMessageIterator& record)
    : m_outer(t_recordMessage), m_noted(t_repeatsFound) {
    t_recordMessage = record.getMessage();
}

// Restores the enclosing read, or none.
QXLRecordRead::~QXLRecordRead() { t_recordMessage = m_outer; }

// Returns read unchanged unless a repeat was found since construction. In that case the error
// names the last repeated path.
int QXLRecordRead::result(int read) const {
    if (t_repeatsFound == m_noted)
        return read;
    setErrorMessage("%s is given twice", shownText(t_repeatedPath).c_str());
    return -1;
}

bool QXLRecordRead::refuses(const QXLMessageIterator& it, int id) {
    return refusesChild(it, id, std::to_string(id));
}

bool QXLRecordRead::refuses(const QXLMessageIterator& it, const std::string& name) {
    return refusesChild(it, name, name);
}

}  // namespace Internal

}  // namespace QXL
