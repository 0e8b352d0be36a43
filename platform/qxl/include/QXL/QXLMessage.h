// The framework's message: a tree of elements addressed by numeric element id or
// by name, with an XML text form (docs/messages.md).
//
// A message is not locked: one thread uses it at a time, or the owner locks.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace QXL {

class QXLMessage;
class QXLMessageIterator;
namespace Internal {
struct QXLElement;
bool writeMessageText(const QXLMessage& message, std::string& text);
// The same text in a buffer handed to the caller (free it with std::free()):
// the writer's own buffer, so the text is never copied. data is null and
// false returned with the error text when the message could not be written.
bool writeMessageBuffer(const QXLMessage& message, char*& data, size_t& size);

// Writes a message's text element by element, with no element tree: byte for
// byte what writeMessageBuffer writes for a message of the same id whose
// elements have the same names and values (no ids, namespaces, types or
// headers), children in the order written.
class QXLElementTextWriter {
public:
    QXLElementTextWriter();
    ~QXLElementTextWriter();
    QXLElementTextWriter(const QXLElementTextWriter&) = delete;
    QXLElementTextWriter& operator=(const QXLElementTextWriter&) = delete;

    // The text's start, up to the message's children; false with the error
    // text when the id is no text the form can carry (then nothing is written).
    bool begin(const std::string& id);
    // A child of the element open last (or of the message): one with a value
    // and no children, or one whose children follow up to its close().
    void value(const char* name, const std::string& value);
    void open(const char* name);
    void close();
    // The whole text (every element still open closed), in a buffer the
    // caller frees with std::free(); null when a name could not be written
    // (the error text says why) or begin() failed.
    char* release(size_t& size);

private:
    bool startChild(const char* name);

    struct State;
    std::unique_ptr<State> m_state;
};
}

// Makes new messages. One process-wide factory: QXLMessage::getFactory().
class QXLMsgFactory {
public:
    virtual ~QXLMsgFactory() = default;
    // A new empty message, owned by the caller (free it with destroy()).
    virtual QXLMessage* createNew();
};

// Limits applied when a message is read from text that came from outside.
struct QXLMessageLimits {
    size_t maxTextSize = 64u * 1024u * 1024u;  // bytes of text
    int maxDepth = 128;                         // element nesting below the top element
    int maxAttributes = 64;                     // attributes on one element or header
    int maxNames = 256;                         // different attribute and instruction names in one text
};

class QXLMessage {
public:
    // The current version of the text form; load() accepts every version up to it.
    static const int FORMAT_VERSION = 1;
    // Bit of the flags that marks an event message.
    static const int FLAG_EVENT = 0x20;

    QXLMessage();
    QXLMessage(const QXLMessage&) = delete;
    QXLMessage& operator=(const QXLMessage&) = delete;

    static QXLMsgFactory* getFactory();

    // Starts an empty message: no elements, flags 0, no id, no subscription name,
    // no headers.
    virtual int init(int flags);

    // Replaces the content with the message read from its text form. 0 on success;
    // on failure the message is left as it was, the thread's error text says why
    // and the result is non-zero. Entities, DTDs and network access are refused.
    // init() and load() keep the top element: an iterator standing on it stays
    // valid, iterators standing below it do not.
    virtual int load(const char* text, int flags);
    int load(const std::string& text, int flags) { return loadText(text.data(), text.size(), flags); }
    int loadText(const char* text, size_t size, int flags);

    // The text form as a malloc'd, NUL-terminated buffer the caller frees with free()
    // (see createCharsSP), or null on failure. encoding "" or "UTF-8" is UTF-8, the
    // only one written; level is the framework level the caller asks for (40500 or
    // less are all served by the current format version).
    virtual char* save(int flags, const char* encoding, int level) const;
    // The same text as a string (empty on failure).
    std::string toString() const;

    // A deep copy of the whole message (elements, flags, id, subscription name),
    // owned by the caller.
    virtual QXLMessage* copy(int flags) const;

    // Destroys the message; the counterpart of QXLMsgFactory::createNew().
    virtual void destroy();

    // A new iterator at the top element, owned by the caller (delete it).
    QXLMessageIterator* createIterator() const;

    int getFlags() const { return m_flags; }
    void setFlags(int flags) { m_flags = flags; }

    // The message id: 0 and the id when one is set, non-zero when it is empty.
    int getID(std::string& id) const;
    // Texts that the text form writes as they are (the id, the subscription
    // name, header names, and element, namespace and type names) must be
    // valid UTF-8 without control characters: the setters refuse any other
    // text (non-zero, error text set, nothing changed) and save() refuses a
    // message that holds one.
    int setID(const std::string& id);
    // A new unique message id text.
    static std::string generateID();

    const std::string& getSubscriptionName() const { return m_subscription; }
    int setSubscriptionName(const std::string& name);

    // Named header texts that travel beside the tree (the transport's target,
    // command, answer code and text). getHeader answers 0 when the header is set.
    // A header name is not empty. Any value is kept (it travels Base64-encoded
    // when it needs to).
    int setHeader(const std::string& name, const std::string& value);
    int getHeader(const std::string& name, std::string& value) const;
    void removeHeader(const std::string& name) { m_headers.erase(name); }
    const std::map<std::string, std::string>& headers() const { return m_headers; }

    // True when both messages hold the same elements (ids, names, namespaces,
    // types, values, empty-list markers, order) and the same flags, id,
    // subscription name and headers.
    bool isEqual(const QXLMessage& other) const;
    // True when both hold the same elements; flags, id, subscription and headers
    // are ignored.
    bool isEqualTree(const QXLMessage& other) const;
    // The tree as a string of bytes that stands in for it where it is only
    // compared and kept long, at a tenth or less of its size: two messages'
    // images are equal exactly when isEqualTree() holds between them. Each
    // child of the top element whose id is `noted` (not 0) adds its place in
    // the image to *places (offset, size): the image with those bytes cut out
    // is the image of the tree without those children.
    std::string treeImage(int noted = 0, std::vector<std::pair<size_t, size_t>>* places = nullptr) const;

    Internal::QXLElement* top() const { return m_top.get(); }

    // Limits for load(); process-wide. Returns the previous limits.
    static QXLMessageLimits setLimits(const QXLMessageLimits& limits);
    static QXLMessageLimits limits();

protected:
    virtual ~QXLMessage();

private:
    friend bool Internal::writeMessageText(const QXLMessage& message, std::string& text);
    friend bool Internal::writeMessageBuffer(const QXLMessage& message, char*& data, size_t& size);
    void adoptTop(Internal::QXLElement* top);

    struct ElementDeleter {
        void operator()(Internal::QXLElement* e) const;
    };
    std::unique_ptr<Internal::QXLElement, ElementDeleter> m_top;
    int m_flags = 0;
    std::string m_id;
    std::string m_subscription;
    std::map<std::string, std::string> m_headers;
};

// Scope guard for a message: destroys it through destroy() (never delete).
template <class T>
class auto_destroy {
public:
    explicit auto_destroy(T* p = nullptr) : m_p(p) {}
    ~auto_destroy() {
        if (m_p != nullptr)
            m_p->destroy();
    }
    auto_destroy(const auto_destroy&) = delete;
    auto_destroy& operator=(const auto_destroy&) = delete;

    T* get() const { return m_p; }
    T& operator*() const { return *m_p; }
    T* operator->() const { return m_p; }
    // Gives up ownership without destroying.
    T* release() {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    T* m_p;
};

// A shared owner of a malloc'd C text (as save() returns); frees it with free().
inline boost::shared_ptr<char> createCharsSP(char* text) {
    if (text == nullptr)
        return boost::shared_ptr<char>();
    return boost::shared_ptr<char>(text, [](char* p) { std::free(p); });
}

}  // namespace QXL

#include <QXL/QXLMessageIterator.h>
