// Parser factories of derived types: a process-wide registry per base type that
// maps the schema type text of an element, and the dynamic type of an object, to
// the factory that reads and writes objects of one derived class.
//
// A derived class registers itself by building one QXLDerivedParserFactoryT
// (usually a static object in its source file); the readers and writers of
// derived types (QXLReaderDerived, QXLWriterDerived) consult the registry.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <typeinfo>

#include <boost/shared_ptr.hpp>

#include <QXL/QXLDebug.h>

namespace QXL {

class QXLMessageIterator;

// Default texts of numeric schema ids, and the registry key of a schema type.
struct QXLDefaultMap {
    static std::string findNSID(int nsId);      // "" for 0, else the decimal text
    static std::string findTypeID(int typeId);  // "" for 0, else the decimal text
    // "namespace:type", or "type" when the namespace is empty.
    static std::string typeKey(const std::string& nsName, const std::string& typeName);
    static std::string typeKey(int nsId, int typeId) { return typeKey(findNSID(nsId), findTypeID(typeId)); }
};

template <class Base, class Data = Base>
class QXLDerivedParserFactory {
public:
    typedef std::map<std::string, QXLDerivedParserFactory*> Map;

    struct Registry {
        std::mutex lock;
        Map byName;  // schema type text -> factory
        Map byType;  // run-time type name of the data class -> factory
        QXLDerivedParserFactory* defaultFactory = nullptr;
    };

    virtual ~QXLDerivedParserFactory() = default;

    // Reads a new object at the current element; the caller owns out. 0 on success.
    virtual int read(const QXLMessageIterator& it, Data*& out) const = 0;
    // Writes the object at the current element (namespace and type included).
    virtual int write(QXLMessageIterator& it, const Data* data) const = 0;
    // A new default object of the factory's class.
    virtual boost::shared_ptr<Data> createObject() const = 0;

    // The registry of the base type, one per process.
    static boost::shared_ptr<Registry> factoryInternalData() {
        static boost::shared_ptr<Registry> registry(new Registry());
        return registry;
    }
    // The maps themselves; use them while no factory is being registered (the
    // find functions below lock).
    static Map& factories() { return factoryInternalData()->byName; }
    static Map& factoriesByType() { return factoryInternalData()->byType; }
    static QXLDerivedParserFactory* defaultFactory() {
        boost::shared_ptr<Registry> r = factoryInternalData();
        std::lock_guard<std::mutex> guard(r->lock);
        return r->defaultFactory;
    }
    static QXLDerivedParserFactory* findByName(const std::string& typeName) {
        boost::shared_ptr<Registry> r = factoryInternalData();
        std::lock_guard<std::mutex> guard(r->lock);
        typename Map::const_iterator i = r->byName.find(typeName);
        return i == r->byName.end() ? nullptr : i->second;
    }
    static QXLDerivedParserFactory* findByType(const std::type_info& type) {
        boost::shared_ptr<Registry> r = factoryInternalData();
        std::lock_guard<std::mutex> guard(r->lock);
        typename Map::const_iterator i = r->byType.find(type.name());
        return i == r->byType.end() ? nullptr : i->second;
    }

protected:
    QXLDerivedParserFactory() : m_registry(factoryInternalData()) {}

    boost::shared_ptr<Registry> m_registry;
};

// The factory of one derived class: Derived is read with Reader and written with
// Writer (whose namespace and type name the elements). Registered under the
// writer's type key and Derived's run-time type name; a second registration of
// either is a fatal error. isDefault makes it the base type's default factory.
// Destroying the factory removes its registration.
template <class Derived, class Base, class Data, class Reader, class Writer>
class QXLDerivedParserFactoryT : public QXLDerivedParserFactory<Base, Data> {
public:
    typedef QXLDerivedParserFactory<Base, Data> Parent;

    explicit QXLDerivedParserFactoryT(bool isDefault) {
        QXL_CHECK("QXL", Writer::getStrNSID() != nullptr);
        QXL_CHECK("QXL", Writer::getStrTypeID() != nullptr);
        const std::string typeText = Writer::getStrTypeID();
        m_key = !typeText.empty() ? QXLDefaultMap::typeKey(Writer::getStrNSID(), typeText)
                                  : QXLDefaultMap::typeKey(Writer::getNSID(), Writer::getTypeID());
        typename Parent::Registry& r = *this->m_registry;
        std::lock_guard<std::mutex> guard(r.lock);
        QXL_CHECK("QXL", r.byName.find(m_key) == r.byName.end());
        QXL_CHECK("QXL", r.byType.find(typeid(Derived).name()) == r.byType.end());
        r.byName[m_key] = this;
        r.byType[typeid(Derived).name()] = this;
        if (isDefault) {
            QXL_CHECK("QXL", r.defaultFactory == nullptr);
            r.defaultFactory = this;
        }
    }

    ~QXLDerivedParserFactoryT() override {
        typename Parent::Registry& r = *this->m_registry;
        std::lock_guard<std::mutex> guard(r.lock);
        r.byName.erase(m_key);
        r.byType.erase(typeid(Derived).name());
        if (r.defaultFactory == this)
            r.defaultFactory = nullptr;
    }

    const std::string& key() const { return m_key; }

    int read(const QXLMessageIterator& it, Data*& out) const override;
    int write(QXLMessageIterator& it, const Data* data) const override;
    boost::shared_ptr<Data> createObject() const override { return boost::shared_ptr<Data>(new Derived()); }

private:
    std::string m_key;
};

}  // namespace QXL
