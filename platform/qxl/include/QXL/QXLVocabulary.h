// Vocabularies: the ".voc" files of plug-ins, read through the local cache.
//
// A vocabulary file is XML. Its root element is <system>; every <parameter>
// child describes one parameter: its <id>, the <category> it belongs to, and
// any further child elements, which are the parameter's attributes by element
// name (for example <name>, <platform>, <adapter_type>). A <category> child of
// the root, built the same way, describes a category: its <id>, the group it
// belongs to in its own <category> child, and its attributes. Comments, such
// as the "$Id: NAME.voc ... $" revision line, are ignored.
//
//   <system>
//   <!-- $Id: QXPBasicFunctionality.voc 5b0e... $ -->
//   <parameter>
//   <id>2305</id>
//   <category>guest_os_type</category>
//   <platform>Linux</platform>
//   <name>Red Hat Enterprise Linux</name>
//   </parameter>
//   </system>
//
// Iterators are made by readCategory() and owned by the caller.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace QXL {

// One parameter or category of a vocabulary.
struct QXLVocItem {
    std::string id;
    std::string category;
    std::map<std::string, std::string> attributes;
};

// Walks a list of items; the first/next operations of the derived iterators
// answer 0 while they are on an item. Item queries answer non-zero (or false)
// when the iterator is not on an item.
class QXLVocMap;

class QXLVocIterator {
public:
    // owner (may be empty) keeps the vocabulary the items live in alive.
    QXLVocIterator(std::vector<const QXLVocItem*> items, std::string vocID,
                   std::shared_ptr<const QXLVocMap> owner = std::shared_ptr<const QXLVocMap>());
    virtual ~QXLVocIterator() = default;

    int getID(std::string& id) const;
    // 0 and the value when the item has the attribute; non-zero otherwise.
    int getAttribute(const std::string& name, std::string& value) const;
    bool hasAttribute(const std::string& name) const;
    // The name of the vocabulary the items come from.
    const std::string& getVocID() const { return m_vocID; }
    size_t size() const { return m_items.size(); }

protected:
    int first();
    int next();

private:
    const QXLVocItem* current() const;

    std::shared_ptr<const QXLVocMap> m_owner;
    std::vector<const QXLVocItem*> m_items;
    std::string m_vocID;
    size_t m_position;
};

// The parameters of one category, in file order.
class QXLVocParameterIterator : public QXLVocIterator {
public:
    using QXLVocIterator::QXLVocIterator;
    int firstParameter() { return first(); }
    int nextParameter() { return next(); }
};

// The categories of a set of category groups, in file order.
class QXLVocCategoryIterator : public QXLVocIterator {
public:
    using QXLVocIterator::QXLVocIterator;
    int firstCategory() { return first(); }
    int nextCategory() { return next(); }
};

class QXLVocMap : public std::enable_shared_from_this<QXLVocMap> {
public:
    explicit QXLVocMap(const std::string& name) : m_name(name) {}

    // Parses a vocabulary text; non-zero with the error text set when it is not
    // a well-formed vocabulary (no entity expansion, no DTD or network access).
    int parse(const std::string& text);
    // Reads and parses a file of at most 16 MiB.
    int load(const std::string& path);

    const std::string& name() const { return m_name; }

    // A new iterator over the parameters of the category; the caller owns it.
    // It keeps a vocabulary held by a shared pointer alive while it lives.
    // It is empty (firstParameter answers non-zero) when no parameter has it.
    QXLVocParameterIterator* readCategory(const std::string& category) const;
    // A new iterator over the categories whose group is in groups.
    QXLVocCategoryIterator* readCategory(const std::set<std::string>& groups) const;
    // Limits the reads above to the vocabularies named in vocs: while this
    // vocabulary is not among them, every readCategory gives an empty
    // iterator. An empty set lifts the limit.
    void setRestrictVocSet(const std::set<std::string>& vocs) const;

    const std::vector<QXLVocItem>& parameters() const { return m_parameters; }
    const std::vector<QXLVocItem>& categories() const { return m_categories; }

private:
    std::string m_name;
    std::vector<QXLVocItem> m_parameters;
    std::vector<QXLVocItem> m_categories;
    mutable std::mutex m_restrictMutex;
    mutable std::set<std::string> m_restrict;
    bool restricted() const;
};

typedef std::shared_ptr<const QXLVocMap> QXLVocMapSP;

// The vocabularies of the plug-ins of this agent, each read once from
// QXLInstanceFolders::plugins()/NAME/NAME.voc and kept. Thread-safe.
class QXLVocCacheLocal {
public:
    // The vocabulary of that name, or empty when its file is missing or bad
    // (the error text says why). A missing file is looked for again next time.
    QXLVocMapSP getVocabulary(const std::string& name);
    // Forgets every vocabulary read so far (after an install changed them).
    void clear();

private:
    std::mutex m_mutex;
    std::map<std::string, QXLVocMapSP> m_maps;
};

// The process-wide cache.
QXLVocCacheLocal* vocCacheLocal();

}  // namespace QXL
