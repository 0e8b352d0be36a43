// Writers: small function objects that put a value into a message through a
// QXLMessageIterator, composed by element id, by list and by dynamic type.
//
// A writer W is applied as W(iterator, value) and answers 0 on success. Its
// schema namespace and type come from getNSID()/getStrNSID() and
// getTypeID()/getStrTypeID(); the base defaults (0, "", 50, "") set nothing.
// Included at the end of QXLMessageIterator.h (include QXLMessageIterator.h,
// QXLWriter.h or QXLReader.h, never this file alone).
#pragma once

#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <QXL/QXLDebug.h>
#include <QXL/QXLDerivedParserFactory.h>
#include <QXL/QXLGUID.h>

namespace QXL {

// Base of every writer: no namespace, no type (a type id of 100 or less is none).
class QXLWriterBase {
public:
    static int getNSID() { return 0; }
    static const char* getStrNSID() { return ""; }
    static int getTypeID() { return 50; }
    static const char* getStrTypeID() { return ""; }
};

// Base of a concrete writer W; W hides the members above that it defines.
template <class W>
class QXLWriterBaseT : public QXLWriterBase {};

// Calls one iterator member with the value and element id 0, for example
// QXLWriterSimple<const std::string&, &QXLMessageIterator::putValue>.
template <class T, int (QXLMessageIterator::*Put)(T, int)>
class QXLWriterSimple : public QXLWriterBaseT<QXLWriterSimple<T, Put>> {
public:
    template <class V>
    int operator()(QXLMessageIterator& it, const V& value) const {
        return (it.*Put)(value, 0);
    }
};

typedef QXLWriterSimple<const std::string&, &QXLMessageIterator::putValue> QXLWriterString;
typedef QXLWriterSimple<const std::string&, &QXLMessageIterator::putValueBase64> QXLWriterStringBase64;
typedef QXLWriterSimple<int, &QXLMessageIterator::putValue> QXLWriterInt;
typedef QXLWriterSimple<unsigned, &QXLMessageIterator::putValue> QXLWriterUInt;
typedef QXLWriterSimple<long long, &QXLMessageIterator::putValue> QXLWriterLongLong;
typedef QXLWriterSimple<unsigned long long, &QXLMessageIterator::putValue> QXLWriterULongLong;
typedef QXLWriterSimple<bool, &QXLMessageIterator::putValue> QXLWriterBool;
typedef QXLWriterSimple<double, &QXLMessageIterator::putValue> QXLWriterDouble;

// The empty element id of each id type: 0 for numbers, the empty text for names.
template <class Id>
struct QXLEmptyID {
    static Id get() { return Id(0); }
};
template <>
struct QXLEmptyID<std::string> {
    static const std::string& get() {
        static const std::string empty;
        return empty;
    }
};

namespace Internal {
inline int addChildById(QXLMessageIterator& it, int id) { return it.addChild(id); }
inline int addChildById(QXLMessageIterator& it, const std::string& name) { return it.addChild(name); }
inline int enterChildById(const QXLMessageIterator& it, int id) { return it.enterChild(id); }
inline int enterChildById(const QXLMessageIterator& it, const std::string& name) { return it.enterChild(name); }
inline int setItemNamespaceOf(QXLMessageIterator& it, int ns) { return it.setItemNamespace(ns); }
inline int setItemNamespaceOf(QXLMessageIterator& it, const std::string& ns) { return it.setItemNamespaceName(ns); }
}  // namespace Internal

// Writes one child element with the id, holding the value written by W.
template <class Id, class W, class Ns = int>
class QXLWriterIDT : public QXLWriterBaseT<QXLWriterIDT<Id, W, Ns>> {
public:
    QXLWriterIDT(const W& writer, const Id& id) : m_writer(writer), m_id(id), m_itemNs(QXLEmptyID<Ns>::get()) {}
    QXLWriterIDT(const W& writer, const Id& id, const Ns& itemNs) : m_writer(writer), m_id(id), m_itemNs(itemNs) {}

    static Id getEmptyID() { return QXLEmptyID<Id>::get(); }
    static bool isIdEmpty(const Id& id) { return id == QXLEmptyID<Id>::get(); }

    template <class T>
    int operator()(QXLMessageIterator& it, const T& value) const {
        QXL_CHECK("QXL", !isIdEmpty(m_id));
        if (Internal::addChildById(it, m_id) != 0)
            return -1;
        int result = it.putObject(value, m_writer, 0);
        if (!(m_itemNs == QXLEmptyID<Ns>::get()))
            Internal::setItemNamespaceOf(it, m_itemNs);
        it.leaveChild();
        return result;
    }

    const W& getWriter() const { return m_writer; }
    const Id& getID() const { return m_id; }
    const Ns& getItemNamespace() const { return m_itemNs; }
    void setItemNamespace(const Ns& ns) { m_itemNs = ns; }

private:
    W m_writer;
    Id m_id;
    Ns m_itemNs;
};

// Writes every element of a container, in its order, with the item id writer.
// 0 when all were written; 1 when it stopped at the first failing element.
template <class IdW>
class QXLWriterListT : public QXLWriterBaseT<QXLWriterListT<IdW>> {
public:
    explicit QXLWriterListT(const IdW& itemWriter) : m_itemWriter(itemWriter) {}
    // The list of texts under an element id, each written with putValue.
    explicit QXLWriterListT(int id) : m_itemWriter(QXLWriterString(), id) {}

    template <class C>
    int operator()(QXLMessageIterator& it, const C& container) const {
        for (const auto& item : container)
            if (m_itemWriter(it, item) != 0)
                return 1;
        return 0;
    }

    const IdW& getItemWriter() const { return m_itemWriter; }

private:
    IdW m_itemWriter;
};

// Runs an item writer on one element of a container.
template <class W>
class QXLWriterListItemT {
public:
    QXLWriterListItemT(QXLMessageIterator& it, const W& writer) : m_it(it), m_writer(writer) {}
    template <class T>
    int operator()(const T& item) const {
        return m_writer(m_it, item);
    }

private:
    QXLMessageIterator& m_it;
    const W& m_writer;
};

// Writes an object of a polymorphic base through the parser factory registered
// for its dynamic type, else the default factory; -1 when there is neither.
template <class Base>
struct QXLDerivedWrite {
    static int write(QXLMessageIterator& it, const Base* object) {
        if (object == nullptr)
            return -1;
        typedef QXLDerivedParserFactory<Base, Base> Factory;
        const Factory* factory = Factory::findByType(typeid(*object));
        if (factory == nullptr)
            factory = Factory::defaultFactory();
        if (factory == nullptr)
            return -1;
        return factory->write(it, object);
    }
};

// Writes one object held by a shared pointer through the policy; an empty
// pointer is not written (-1).
template <class Base, class Policy = QXLDerivedWrite<Base>>
class QXLWriterDerived : public QXLWriterBaseT<QXLWriterDerived<Base, Policy>> {
public:
    int operator()(QXLMessageIterator& it, const boost::shared_ptr<Base>& object) const {
        return Policy::write(it, object.get());
    }
    int operator()(QXLMessageIterator& it, const Base* object) const { return Policy::write(it, object); }
};

// A list of derived objects, each a child element with the item id.
template <class Id, class Base, class Policy = QXLDerivedWrite<Base>>
class QXLWriterDerivedList : public QXLWriterListT<QXLWriterIDT<Id, QXLWriterDerived<Base, Policy>, int>> {
public:
    typedef QXLWriterListT<QXLWriterIDT<Id, QXLWriterDerived<Base, Policy>, int>> List;
    explicit QXLWriterDerivedList(const Id& itemId)
        : List(QXLWriterIDT<Id, QXLWriterDerived<Base, Policy>, int>(QXLWriterDerived<Base, Policy>(), itemId)) {}
};

// Writes an object given by a pointer to its base when it is a Data, with W;
// any other object, or null, gives -1. Carries W's namespace and type.
template <class Data, class W>
class QXLWriterPointerDataT : public QXLWriterBase {
public:
    static int getNSID() { return W::getNSID(); }
    static const char* getStrNSID() { return W::getStrNSID(); }
    static int getTypeID() { return W::getTypeID(); }
    static const char* getStrTypeID() { return W::getStrTypeID(); }

    template <class B>
    int operator()(QXLMessageIterator& it, const B* object) const {
        const Data* data = dynamic_cast<const Data*>(object);
        if (data == nullptr)
            return -1;
        return W()(it, *data);
    }
};

// Writes a GUID (an environment id too) as its text form.
class QXLGUIDWriter : public QXLWriterBaseT<QXLGUIDWriter> {
public:
    int operator()(QXLMessageIterator& it, const QXLGUIDBase& guid) const { return it.putValue(guid.toString(), 0); }
};

// The default writer of a value type: its nested Writer, or a simple writer.
template <class T, class Enable = void>
struct QXLDefaultWriter {};
template <class T>
struct QXLDefaultWriter<T, std::void_t<typename T::Writer>> {
    typedef typename T::Writer type;
};
template <>
struct QXLDefaultWriter<QXLGUIDBase> {
    typedef QXLGUIDWriter type;
};
template <>
struct QXLDefaultWriter<QXLGUID> {
    typedef QXLGUIDWriter type;
};
template <>
struct QXLDefaultWriter<QXLEID> {
    typedef QXLGUIDWriter type;
};
template <>
struct QXLDefaultWriter<std::string> {
    typedef QXLWriterString type;
};
template <>
struct QXLDefaultWriter<int> {
    typedef QXLWriterInt type;
};
template <>
struct QXLDefaultWriter<unsigned> {
    typedef QXLWriterUInt type;
};
template <>
struct QXLDefaultWriter<long long> {
    typedef QXLWriterLongLong type;
};
template <>
struct QXLDefaultWriter<unsigned long long> {
    typedef QXLWriterULongLong type;
};
template <>
struct QXLDefaultWriter<bool> {
    typedef QXLWriterBool type;
};
template <>
struct QXLDefaultWriter<double> {
    typedef QXLWriterDouble type;
};

// ---- makers ----
template <class W>
QXLWriterIDT<int, W, int> QXLWriterID(const W& itemWriter, int id) {
    return QXLWriterIDT<int, W, int>(itemWriter, id);
}
template <class W>
QXLWriterIDT<std::string, W, std::string> QXLWriterID(const W& itemWriter, const std::string& name) {
    return QXLWriterIDT<std::string, W, std::string>(itemWriter, name);
}
template <class W>
QXLWriterListT<QXLWriterIDT<int, W, int>> QXLWriterList(const W& itemWriter, int id) {
    return QXLWriterListT<QXLWriterIDT<int, W, int>>(QXLWriterID(itemWriter, id));
}
template <class IdW>
QXLWriterListT<IdW> QXLWriterList(const IdW& idWriter) {
    return QXLWriterListT<IdW>(idWriter);
}
// The id writer of a value with its type's default writer.
template <class T>
QXLWriterIDT<int, typename QXLDefaultWriter<T>::type, int> QXLWriterData(const T&, int id) {
    return QXLWriterID(typename QXLDefaultWriter<T>::type(), id);
}
// A vector: one child element with the id per item.
template <class T, class A>
QXLWriterListT<QXLWriterIDT<int, typename QXLDefaultWriter<T>::type, int>> QXLWriterData(const std::vector<T, A>&,
                                                                                        int id) {
    return QXLWriterList(typename QXLDefaultWriter<T>::type(), id);
}

// Abstract writer of one answer.
class QXLMsgWriter {
public:
    virtual int write(QXLMessageIterator& it) const = 0;
    virtual ~QXLMsgWriter() = default;
};

// Writes a value (referred to, not copied) with an element writer.
template <class T, class W>
class QXLMsgWriterData : public QXLMsgWriter {
public:
    QXLMsgWriterData(const T* value, const W& writer) : m_value(value), m_writer(writer) {}
    int write(QXLMessageIterator& it) const override { return it.putObject(*m_value, m_writer, 0); }

private:
    const T* m_value;
    W m_writer;
};

// The answer writers of a local command. Each refers to value, which must
// outlive the writer's use: the answer holds what value holds when the
// framework writes it, not what it held when the writer was made.
// - (value, writer): writes value with an element writer (a QXLWriterIDT names
//   the element id);
// - (value, id): the type's default writer under element id;
// - (value, itemWriter, id): itemWriter (a simple writer such as
//   QXLWriterStringBase64) under element id.
template <class T, class W>
QXLMsgWriter* newQXLWriterData(const T& value, const W& writer) {
    return new QXLMsgWriterData<T, W>(&value, writer);
}

template <class T>
QXLMsgWriter* newQXLWriterData(const T& value, int id) {
    return newQXLWriterData(value, QXLWriterData(value, id));
}

template <class T, class W>
QXLMsgWriter* newQXLWriterData(const T& value, const W& itemWriter, int id) {
    typedef QXLWriterIDT<int, W, int> IdW;
    return new QXLMsgWriterData<T, IdW>(&value, IdW(itemWriter, id));
}

// ---- iterator members ----
template <class T, class W>
int QXLMessageIterator::putObjectInternal(const T& value, const W& writer) {
    QXL_CHECK("QXL", writer.getStrNSID() != nullptr);
    QXL_CHECK("QXL", writer.getStrTypeID() != nullptr);
    // The writer's names are set as the C texts they are: no string is made
    // of them per object written.
    const int nsId = writer.getNSID();
    const char* const nsName = writer.getStrNSID();
    const bool namespaceSet = nsId != 0 || *nsName != '\0';
    if (nsId != 0)
        setNamespaceId(nsId);
    else if (*nsName != '\0')
        setNamespaceName(nsName);
    const int typeId = writer.getTypeID();
    const char* const typeName = writer.getStrTypeID();
    if (typeId > 100)
        setTypeId(nsId, typeId);
    else if (*typeName != '\0')
        setTypeName(nsName, typeName);
    int result = writer(*this, value);
    if (namespaceSet)
        setNamespaceId(0);
    return result;
}

template <class T, class W>
int QXLMessageIterator::putObject(const T& value, const W& writer, int id) {
    if (id == 0)
        return putObjectInternal(value, writer);
    removeChildren(id);
    return QXLWriterIDT<int, W, int>(writer, id)(*this, value);
}

template <class T, class W>
int QXLMessageIterator::putObject(const T& value, const W& writer, const std::string& name) {
    if (name.empty())
        return putObjectInternal(value, writer);
    removeChildren(name);
    return QXLWriterIDT<std::string, W, std::string>(writer, name)(*this, value);
}

template <class T>
int QXLMessageIterator::putObj(const T& value, int id) {
    return putObject(value, typename QXLDefaultWriter<T>::type(), id);
}

}  // namespace QXL
