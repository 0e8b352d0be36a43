// Readers: small function objects that read a value out of a message through a
// QXLMessageIterator, composed by element id, by list or set and by dynamic type.
//
// A reader R is applied as R(iterator, target) and answers 0 on success. Reader
// flags 0 make an element optional (a missing one reads as success); any other
// flags make it required (a missing one gives -1). A failed read leaves the
// iterator at the element where it started and never leaves a half-read item in
// a list. Included at the end of QXLMessageIterator.h (include
// QXLMessageIterator.h, QXLWriter.h or QXLReader.h, never this file alone).
#pragma once

#include <set>
#include <string>
#include <type_traits>

#include <boost/shared_ptr.hpp>

#include <QXL/QXLDebug.h>
#include <QXL/QXLDerivedParserFactory.h>

namespace QXL {

// Reads the current element's value with one iterator getter, for example
// QXLReaderSimple<std::string, &QXLMessageIterator::getValue>.
template <class T, int (QXLMessageIterator::*Get)(T&, int) const>
class QXLReaderSimple {
public:
    int operator()(const QXLMessageIterator& it, T& value) const { return (it.*Get)(value, 0) == 0 ? 0 : -1; }
};

typedef QXLReaderSimple<std::string, &QXLMessageIterator::getValue> QXLReaderString;
typedef QXLReaderSimple<std::string, &QXLMessageIterator::getValueBase64> QXLReaderStringBase64;
typedef QXLReaderSimple<int, &QXLMessageIterator::getValue> QXLReaderInt;
typedef QXLReaderSimple<unsigned, &QXLMessageIterator::getValue> QXLReaderUInt;
typedef QXLReaderSimple<long long, &QXLMessageIterator::getValue> QXLReaderLongLong;
typedef QXLReaderSimple<unsigned long long, &QXLMessageIterator::getValue> QXLReaderULongLong;
typedef QXLReaderSimple<bool, &QXLMessageIterator::getValue> QXLReaderBool;
typedef QXLReaderSimple<double, &QXLMessageIterator::getValue> QXLReaderDouble;

// Reads the child element with the id with the inner reader R.
template <class Id, class R>
class QXLReaderIDT {
public:
    QXLReaderIDT(const R& reader, const Id& id, int flags) : m_reader(reader), m_id(id), m_optional(flags == 0) {}

    static bool isIdEmpty(const Id& id) { return id == QXLEmptyID<Id>::get(); }

    // A child given twice inside a record is refused (Internal::QXLRecordRead).
    template <class T>
    int operator()(const QXLMessageIterator& it, T& target) const {
        QXL_CHECK("QXL", !isIdEmpty(m_id));
        if (Internal::QXLRecordRead::refuses(it, m_id))
            return -1;
        if (Internal::enterChildById(it, m_id) != 0)
            return m_optional ? 0 : -1;
        int result = 0;
        {
            const Internal::QXLRecordRead record(it);
            result = record.result(m_reader(it, target));
        }
        it.leaveChild();
        return result;
    }

    const R& getReader() const { return m_reader; }
    const Id& getID() const { return m_id; }
    bool isOptional() const { return m_optional; }

private:
    R m_reader;
    Id m_id;
    bool m_optional;
};

// Reads one object of a polymorphic base through the parser factory registered
// for the element's schema type; with the fall-back flag an unknown type is read
// by the default factory. On success out owns the new object; on failure out is
// unchanged.
template <class Base>
class QXLReaderDerived {
public:
    explicit QXLReaderDerived(bool fallback = false) : m_fallback(fallback) {}

    int operator()(const QXLMessageIterator& it, boost::shared_ptr<Base>& out) const {
        typedef QXLDerivedParserFactory<Base, Base> Factory;
        const Factory* factory = Factory::findByName(it.getTypeName());
        if (factory == nullptr && m_fallback)
            factory = Factory::defaultFactory();
        if (factory == nullptr)
            return -1;
        Base* object = nullptr;
        int result = factory->read(it, object);
        if (result != 0)
            return result;
        out.reset(object);
        return 0;
    }

    bool isFallback() const { return m_fallback; }

private:
    bool m_fallback;
};

// Item reader of a list: appends a new item, reads into it, and removes it again
// when the read fails (-1).
template <class R>
class QXLReaderListDataT {
public:
    explicit QXLReaderListDataT(const R& reader) : m_reader(reader) {}

    template <class L>
    int operator()(const QXLMessageIterator& it, L& list) const {
        list.emplace_back();
        if (m_reader(it, list.back()) != 0) {
            list.pop_back();
            return -1;
        }
        return 0;
    }

private:
    R m_reader;
};

// Item reader of a set: reads one value and inserts it (-1 when it cannot be read).
template <class R>
class QXLReaderSetDataT {
public:
    explicit QXLReaderSetDataT(const R& reader) : m_reader(reader) {}

    template <class S>
    int operator()(const QXLMessageIterator& it, S& set) const {
        typename S::value_type value;
        if (m_reader(it, value) != 0)
            return -1;
        set.insert(value);
        return 0;
    }

private:
    R m_reader;
};

// Reads every child element with the item id, in order, with the list data
// reader. A missing list is 0 when optional, -1 otherwise; a list recorded as
// empty (putEmptyList) reads as no items. Stops at the first failing item and
// returns its result, keeping the items read before it.
template <class Id, class D>
class QXLReaderListT {
public:
    QXLReaderListT(const D& data, const Id& itemId, int flags) : m_data(data), m_id(itemId), m_optional(flags == 0) {}

    template <class L>
    int operator()(const QXLMessageIterator& it, L& list) const {
        if (Internal::enterChildById(it, m_id) != 0)
            return m_optional ? 0 : -1;
        if (it.isEmptyList()) {
            it.leaveChild();
            return 0;
        }
        int result = 0;
        do {
            const Internal::QXLRecordRead item(it);
            result = item.result(m_data(it, list));
        } while (result == 0 && it.enterNextSibling(m_id) == 0);
        it.leaveChild();
        return result;
    }

    const Id& getID() const { return m_id; }
    bool isOptional() const { return m_optional; }

private:
    D m_data;
    Id m_id;
    bool m_optional;
};

// A list of derived objects (shared pointers), each a child element with the item id.
template <class Id, class Base, template <class> class D = QXLReaderListDataT>
class QXLReaderDerivedList : public QXLReaderListT<Id, D<QXLReaderDerived<Base>>> {
public:
    typedef QXLReaderListT<Id, D<QXLReaderDerived<Base>>> List;
    QXLReaderDerivedList(const Id& itemId, int flags, bool fallback)
        : List(D<QXLReaderDerived<Base>>(QXLReaderDerived<Base>(fallback)), itemId, flags) {}
};

// Reads an object into a new Data and hands it out as a pointer to its base
// (owned by the caller); on failure nothing is kept and the result is -1.
template <class Data, class R>
class QXLReaderPointerDataT {
public:
    template <class B>
    int operator()(const QXLMessageIterator& it, B*& out) const {
        Data* data = new Data();
        if (R()(it, *data) != 0) {
            delete data;
            return -1;
        }
        out = data;
        return 0;
    }
};

// Reads an object into a new T held by the shared pointer (T built empty, then
// filled by R); on failure the pointer is emptied and the result is -1.
template <class R>
class QXLReaderPointerT {
public:
    template <class T>
    int operator()(const QXLMessageIterator& it, boost::shared_ptr<T>& out) const {
        out.reset(new T());
        if (R()(it, *out) != 0) {
            out.reset();
            return -1;
        }
        return 0;
    }
};

// Reads a GUID (an environment id too) from its text form; -1 for any other text.
class QXLGUIDReader {
public:
    int operator()(const QXLMessageIterator& it, QXLGUIDBase& guid) const {
        std::string text;
        if (it.getValue(text, 0) != 0)
            return -1;
        QXLGUIDBase parsed;
        if (parsed.fromString(text) != 0)
            return -1;
        guid = parsed;
        return 0;
    }
};

// The default reader of a value type: its nested Reader, or a simple reader.
template <class T, class Enable = void>
struct QXLDefaultReader {};
template <class T>
struct QXLDefaultReader<T, std::void_t<typename T::Reader>> {
    typedef typename T::Reader type;
};
template <>
struct QXLDefaultReader<QXLGUIDBase> {
    typedef QXLGUIDReader type;
};
template <>
struct QXLDefaultReader<QXLGUID> {
    typedef QXLGUIDReader type;
};
template <>
struct QXLDefaultReader<QXLEID> {
    typedef QXLGUIDReader type;
};
template <>
struct QXLDefaultReader<std::string> {
    typedef QXLReaderString type;
};
template <>
struct QXLDefaultReader<int> {
    typedef QXLReaderInt type;
};
template <>
struct QXLDefaultReader<unsigned> {
    typedef QXLReaderUInt type;
};
template <>
struct QXLDefaultReader<long long> {
    typedef QXLReaderLongLong type;
};
template <>
struct QXLDefaultReader<unsigned long long> {
    typedef QXLReaderULongLong type;
};
template <>
struct QXLDefaultReader<bool> {
    typedef QXLReaderBool type;
};
template <>
struct QXLDefaultReader<double> {
    typedef QXLReaderDouble type;
};

// Abstract reader of one answer message.
class QXLMsgReader {
public:
    virtual int read(const QXLMessageIterator& it) = 0;
    virtual ~QXLMsgReader() = default;
};

// Reads the answer into a target object (not owned) with an element reader.
template <class T, class R>
class QXLMsgReaderData : public QXLMsgReader {
public:
    QXLMsgReaderData(T* target, const R& reader) : m_target(target), m_reader(reader) {}
    int read(const QXLMessageIterator& it) override { return m_reader(it, *m_target); }

private:
    T* m_target;
    R m_reader;
};

// ---- makers ----
template <class R>
QXLReaderIDT<int, R> QXLReaderID(const R& reader, int id, int flags) {
    return QXLReaderIDT<int, R>(reader, id, flags);
}
template <class R>
QXLReaderIDT<std::string, R> QXLReaderID(const R& reader, const std::string& name, int flags) {
    return QXLReaderIDT<std::string, R>(reader, name, flags);
}
template <class T>
QXLReaderIDT<int, typename QXLDefaultReader<T>::type> QXLReaderData(const T&, int id, int flags) {
    return QXLReaderID(typename QXLDefaultReader<T>::type(), id, flags);
}
template <class R>
QXLReaderSetDataT<R> QXLReaderSetData(const R& itemReader) {
    return QXLReaderSetDataT<R>(itemReader);
}
template <class D>
QXLReaderListT<int, D> QXLReaderListEx(const D& listData, int id, int flags) {
    return QXLReaderListT<int, D>(listData, id, flags);
}
template <class R>
QXLReaderListT<int, QXLReaderSetDataT<R>> QXLReaderSet(const R& itemReader, int id, int flags) {
    return QXLReaderListEx(QXLReaderSetData(itemReader), id, flags);
}
template <class R>
QXLReaderListT<int, QXLReaderListDataT<R>> QXLReaderList(const R& itemReader, int id, int flags) {
    return QXLReaderListEx(QXLReaderListDataT<R>(itemReader), id, flags);
}
template <class T>
QXLReaderDerived<T> QXLReaderDerivedValid(bool fallback) {
    return QXLReaderDerived<T>(fallback);
}

// Answer readers, owned by the caller (they are handed to the request, which frees them).
template <class T, class R>
QXLMsgReader* newQXLReaderData(T& target, const R& reader) {
    return new QXLMsgReaderData<T, R>(&target, reader);
}
template <class T, class R>
QXLMsgReader* newQXLReaderData(T& target, const R& itemReader, int id, int flags) {
    return newQXLReaderData(target, QXLReaderID(itemReader, id, flags));
}
template <class T>
QXLMsgReader* newQXLReaderData(T& target, int id, int flags) {
    return newQXLReaderData(target, QXLReaderData(target, id, flags));
}

// ---- iterator members ----
template <class T, class R>
int QXLMessageIterator::getObject(T& target, const R& reader, int id) const {
    if (id == 0)
        return reader(*this, target);
    return QXLReaderID(reader, id, 1)(*this, target);
}

template <class T>
int QXLMessageIterator::getObj(T& target, int id) const {
    return getObject(target, typename QXLDefaultReader<T>::type(), id);
}

// ---- derived parser factory members ----
template <class Derived, class Base, class Data, class Reader, class Writer>
int QXLDerivedParserFactoryT<Derived, Base, Data, Reader, Writer>::read(const QXLMessageIterator& it,
                                                                        Data*& out) const {
    return QXLReaderPointerDataT<Derived, Reader>()(it, out);
}

template <class Derived, class Base, class Data, class Reader, class Writer>
int QXLDerivedParserFactoryT<Derived, Base, Data, Reader, Writer>::write(QXLMessageIterator& it,
                                                                         const Data* data) const {
    return it.putObject(data, QXLWriterPointerDataT<Derived, Writer>(), 0);
}

}  // namespace QXL
