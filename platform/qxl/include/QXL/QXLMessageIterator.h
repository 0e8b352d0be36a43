// The walker of a framework message. It stands on one element (at first the
// message's top element) and moves into and out of child elements addressed by
// numeric element id or by name; it reads and writes the current element's
// value, schema namespace and type.
//
// Results follow the framework: 0 is success, anything else failure. A failed
// move leaves the iterator where it was. Moving does not change the message, so
// the moves are const (readers get a const iterator); writes are not.
//
// Objects are written with putObject/putObj and read with getObject/getObj
// through the reader and writer templates of QXLWriter.h and QXLReader.h.
#pragma once

#include <string>
#include <unordered_set>

namespace QXL {

class QXLMessage;
namespace Internal {
struct QXLElement;
}

class QXLMessageIterator {
public:
    // An iterator at the top element of the message (which must outlive it).
    explicit QXLMessageIterator(const QXLMessage* message);
    QXLMessageIterator(const QXLMessageIterator& other) = default;
    QXLMessageIterator& operator=(const QXLMessageIterator& other) = default;
    virtual ~QXLMessageIterator();

    QXLMessage* getMessage() const { return m_message; }

    // ---- moving (by id; 0 as id is never a child's id) ----
    // Into the first child element with the id.
    int enterChild(int id) const;
    int enterFirstChild(int id) const { return enterChild(id); }
    // From a child, to its next sibling with the id.
    int enterNextSibling(int id) const;
    // Into the first child element with the name.
    int enterChild(const std::string& name) const;
    // Into the first child element, whatever its id or name.
    int enterFirstChild() const;
    // To the next sibling, whatever its id or name.
    int enterNextSibling() const;
    // Back to the parent element; non-zero at the top element.
    int leaveChild() const;
    // Back to the top element.
    void reset() const;
    bool isTop() const;

    // 0 when the current element has a child with that id (or name).
    int checkChild(int id) const;
    int checkChild(const std::string& name) const;
    // True when the current element has two or more children with that id.
    bool repeatsChild(int id) const;
    bool repeatsChild(const std::string& name) const;
    // The id of the first child of the current element whose id an earlier
    // child has too, skipping the ids `mayRepeat` answers true for; 0 when
    // none. One walk over the children.
    template <class MayRepeat>
    int findRepeatedChild(MayRepeat mayRepeat) const;
    // 0 when the child with that id is the marker of an empty list.
    int checkEmptyList(int id) const;

    // ---- the current element ----
    int getID() const;                  // 0 for a named element and the top element
    const std::string& getName() const; // empty for an element with an id
    int getNamespaceId() const;
    const std::string& getNamespaceName() const;
    int getTypeNamespaceId() const;
    int getTypeId() const;
    // The schema type as one text: "namespace:type" (or "type" without a namespace)
    // for a type set by name; for a type set by ids the default names of the ids
    // (QXLDefaultMap) joined the same way; empty when no type is set.
    std::string getTypeName() const;
    int getItemNamespace() const;
    const std::string& getItemNamespaceName() const;
    bool isEmptyList() const;
    bool hasValue() const;

    // ---- changing the tree ----
    // Appends a child element with the id (or name) and moves into it. Adding an
    // item to a list recorded as empty drops the empty-list marker.
    int addChild(int id);
    int addChild(const std::string& name);
    int addChild(std::string&& name);
    // A name given as a text of its own (a record's field names): no string
    // made for it first. Refused when null.
    int addChild(const char* name);
    // Deletes the current element and moves to its parent; non-zero at the top.
    int removeCurrent();
    // Deletes every child of the current element with the id (or name); the
    // number removed.
    int removeChildren(int id);
    int removeChildren(const std::string& name);
    // Deletes every child of the current element.
    void removeAllChildren();
    // Appends deep copies of the children of the element the source stands on
    // (which may belong to another message) to the current element.
    int copyChildrenFrom(const QXLMessageIterator& source);
    // Moves the children of the element the source stands on (which may belong
    // to another message) to the end of the current element's children, without
    // copying them; the source element is left without children. Refused (-1)
    // when the source element is the current element or one of its ancestors.
    int moveChildrenFrom(const QXLMessageIterator& source);

    // Schema namespace (0 or "" clears it) and type of the current element.
    int setNamespaceId(int nsId);
    int setNamespaceName(const std::string& nsName);
    int setTypeId(int nsId, int typeId);
    int setTypeName(const std::string& nsName, const std::string& typeName);
    // The same from C texts (a writer's static names), without a string made
    // of them; a null text is refused (-1).
    int setNamespaceName(const char* nsName);
    int setTypeName(const char* nsName, const char* typeName);
    // The namespace that the element's items carry.
    int setItemNamespace(int nsId);
    int setItemNamespaceName(const std::string& nsName);
    // Records an empty list under the id: replaces every child with that id by one
    // marker element, which list readers read as a list without items.
    int putEmptyList(int id);

    // ---- values ----
    // id 0: the current element; another id: the first child with that id, added
    // when there is none. Getters fail (non-zero, output untouched) when the
    // element or its value is missing or is not a number of that type.
    int putValue(const std::string& value, int id = 0);
    int putValue(std::string&& value, int id = 0);  // the text is moved into the element
    int putValue(const char* value, int id = 0) { return putValue(std::string(value ? value : ""), id); }
    int putValue(int value, int id = 0) { return putValue(static_cast<long long>(value), id); }
    int putValue(unsigned value, int id = 0) { return putValue(static_cast<unsigned long long>(value), id); }
    int putValue(long value, int id = 0) { return putValue(static_cast<long long>(value), id); }
    int putValue(unsigned long value, int id = 0) { return putValue(static_cast<unsigned long long>(value), id); }
    int putValue(long long value, int id = 0);
    int putValue(unsigned long long value, int id = 0);
    int putValue(bool value, int id = 0);  // "1" or "0"
    int putValue(double value, int id = 0);

    int getValue(std::string& value, int id = 0) const;
    int getValue(int& value, int id = 0) const;
    int getValue(unsigned& value, int id = 0) const;
    int getValue(long& value, int id = 0) const;
    int getValue(unsigned long& value, int id = 0) const;
    int getValue(long long& value, int id = 0) const;
    int getValue(unsigned long long& value, int id = 0) const;
    int getValue(bool& value, int id = 0) const;  // "1"/"true" or "0"/"false"
    int getValue(double& value, int id = 0) const;

    // The value is kept Base64-encoded in the tree, so any bytes travel.
    int putValueBase64(const std::string& value, int id = 0);
    int getValueBase64(std::string& value, int id = 0) const;

    // By key name: the child element named key holds the value. A put removes
    // every child of that name (a stored text may hold several) and appends one
    // with the value, so exactly one remains and a get reads what was put; the
    // Base64 forms are what the framework's name-addressed text writer uses
    // (putObject with a name).
    int putValue(const std::string& value, const std::string& key);
    int getValue(std::string& value, const std::string& key) const;
    int putValueBase64(const std::string& value, const std::string& key);
    int getValueBase64(std::string& value, const std::string& key) const;

    // ---- reading at a path ----
    // path "/a/b/c" starts at the top element, "a/b" at the current one; each step
    // is an element name or, for a decimal step without such a name, an element id.
    // 0 when the element exists and its value reads as the type.
    virtual int readInt(const std::string& path, int& value) const;
    virtual int readDouble(const std::string& path, double& value) const;
    virtual int readString(const std::string& path, std::string& value) const;

    // ---- objects (QXLWriter.h / QXLReader.h) ----
    // id 0: writes at the current element; another id (or name) first removes
    // every child with it, then adds a new child written by the writer, so the
    // new one is the only one (and the one a read by that id or name finds).
    template <class T, class W>
    int putObject(const T& value, const W& writer, int id);
    template <class T, class W>
    int putObject(const T& value, const W& writer, const std::string& name);
    // Sets the writer's namespace and type on the current element, runs it, and
    // clears a namespace it set.
    template <class T, class W>
    int putObjectInternal(const T& value, const W& writer);
    // putObject with the value type's default writer.
    template <class T>
    int putObj(const T& value, int id);

    // id 0: reads the current element; another id: the child with it, which must
    // be present (-1 otherwise).
    template <class T, class R>
    int getObject(T& target, const R& reader, int id) const;
    // getObject with the value type's default reader.
    template <class T>
    int getObj(T& target, int id) const;

    Internal::QXLElement* current() const { return m_current; }

private:
    Internal::QXLElement* childWithValue(int id) const;
    // The element putValue(..., id) writes into, made when there is none;
    // null without a current element.
    Internal::QXLElement* valueElement(int id);
    int readPath(const std::string& path, std::string& text) const;

    QXLMessage* m_message;
    mutable Internal::QXLElement* m_current;
};

}  // namespace QXL

namespace QXL {

template <class MayRepeat>
int QXLMessageIterator::findRepeatedChild(MayRepeat mayRepeat) const {
    QXLMessageIterator child(*this);
    if (child.enterFirstChild() != 0)
        return 0;
    std::unordered_set<int> seen;
    do {
        const int id = child.getID();
        if (id != 0 && !mayRepeat(id) && !seen.insert(id).second)
            return id;
    } while (child.enterNextSibling() == 0);
    return 0;
}

namespace Internal {

// One record read (QXLReaderIDT: every getObject and getObj by id or name,
// and each item of a list) and the reads inside it. A field the record holds
// twice that a reader takes as one value (getValue by id or by name, a
// record by id or by name) fails the whole read, whatever the reader does
// with that failure, with the thread's error text "<path> is given twice":
// the ids and names of the elements from below the message's top to the
// field ("2291/1872", "1114/friendly_name"). Lists are taken item by item and
// may repeat. Not concerned: reads outside a record read, reads of another
// message than the record's (a copy the reader made), and the request's own
// elements, which the operator frame checks.
class QXLRecordRead {
public:
    explicit QXLRecordRead(const QXLMessageIterator& record);
    ~QXLRecordRead();
    QXLRecordRead(const QXLRecordRead&) = delete;
    QXLRecordRead& operator=(const QXLRecordRead&) = delete;

    // The reader's result, or -1 (with the text) when a field of this
    // record, or of one inside it, was found given twice.
    int result(int read) const;
    // True, the field noted, when a record read of the iterator's message
    // runs on this thread and the iterator's element holds the child twice.
    static bool refuses(const QXLMessageIterator& it, int id);
    static bool refuses(const QXLMessageIterator& it, const std::string& name);

private:
    const QXLMessage* m_outer;
    unsigned m_noted;
};

}  // namespace Internal

}  // namespace QXL

#include <QXL/QXLWriterTemplates.h>
#include <QXL/QXLReaderTemplates.h>
