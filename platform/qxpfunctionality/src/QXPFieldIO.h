// Writing and reading record fields as named child elements. A record lists
// its fields once, as calls f("name", member), and the same list serves the
// writer (which puts each given field) and the reader (which takes each field
// present). An optional field that is not given has no element; a given empty
// list has an element without items. A field that is itself a record is
// walked by walkRecord(f, record), found beside the record's type.
#pragma once

#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLProperty.h>
#include <QXL/QXLValueTypes.h>

#include <set>
#include <string>
#include <vector>

namespace QXP {
namespace detail {

const char kItem[] = "item";

class FieldWriter {
public:
    explicit FieldWriter(QXL::QXLMessageIterator& it) : m_it(it) {}

    int result() const { return m_result; }

    template <class T>
    void operator()(const char* name, const QXL::QXLOptionalProperty<T>& field) {
        if (field.isSpecified()) (*this)(name, field.get());
    }
    template <class T>
    void operator()(const char* name, const T& value) {
        if (m_result != 0) return;
        if (m_it.addChild(name) != 0) {
            m_result = -1;
            return;
        }
        if (put(value) != 0) m_result = -1;
        m_it.leaveChild();
    }

private:
    int put(const std::string& v) { return m_it.putValue(v, 0); }
    int put(int v) { return m_it.putValue(v, 0); }
    int put(unsigned v) { return m_it.putValue(v, 0); }
    int put(bool v) { return m_it.putValue(v, 0); }
    int put(const QXL::QXLIPAddress& v) { return QXL::QXLIPAddress::Writer()(m_it, v); }
    template <class R>
    int put(const R& record) {
        walkRecord(*this, record);
        return m_result;
    }
    template <class C>
    int putItems(const C& items) {
        for (const auto& item : items) (*this)(kItem, item);
        return m_result;
    }
    template <class T>
    int put(const std::vector<T>& items) { return putItems(items); }
    template <class T>
    int put(const std::set<T>& items) { return putItems(items); }

    QXL::QXLMessageIterator& m_it;
    int m_result = 0;
};

class FieldReader {
public:
    explicit FieldReader(const QXL::QXLMessageIterator& it) : m_it(it) {}

    // 0, or -1 when a present field did not read as its type.
    int result() const { return m_result; }
    // The first field that did not read.
    const std::string& badField() const { return m_bad; }

    template <class T>
    void operator()(const char* name, QXL::QXLOptionalProperty<T>& field) {
        T value{};
        if (take(name, value)) field.set(value);
    }
    template <class T>
    void operator()(const char* name, T& value) {
        take(name, value);
    }

private:
    // A field given twice fails the read (QXL::Internal::QXLRecordRead says so).
    template <class T>
    bool take(const char* name, T& value) {
        if (m_result != 0) return false;
        if (QXL::Internal::QXLRecordRead::refuses(m_it, std::string(name))) {
            m_result = -1;
            m_bad = name;
            return false;
        }
        if (m_it.enterChild(std::string(name)) != 0) return false;
        bool ok = get(value) == 0;
        m_it.leaveChild();
        if (!ok && m_result == 0) {
            m_result = -1;
            m_bad = name;
        }
        return ok;
    }

    int get(std::string& v) { return m_it.getValue(v, 0); }
    int get(int& v) { return m_it.getValue(v, 0); }
    int get(unsigned& v) { return m_it.getValue(v, 0); }
    int get(bool& v) { return m_it.getValue(v, 0); }
    int get(QXL::QXLIPAddress& v) { return QXL::QXLIPAddress::Reader()(m_it, v); }
    template <class R>
    int get(R& record) {
        walkRecord(*this, record);
        return m_result;
    }
    // Every child of the list element is one item, in order.
    template <class T, class Add>
    int getItems(Add add) {
        if (m_it.enterFirstChild() != 0) return 0;  // an empty list
        int result = 0;
        do {
            T item{};
            if (m_it.getName() != kItem || getItem(item) != 0) {
                result = -1;
                break;
            }
            add(item);
        } while (m_it.enterNextSibling() == 0);
        m_it.leaveChild();
        return result;
    }
    template <class T>
    int getItem(T& item) {
        return get(item);
    }
    template <class T>
    int get(std::vector<T>& items) {
        items.clear();
        return getItems<T>([&items](const T& i) { items.push_back(i); });
    }
    template <class T>
    int get(std::set<T>& items) {
        items.clear();
        return getItems<T>([&items](const T& i) { items.insert(i); });
    }

    const QXL::QXLMessageIterator& m_it;
    int m_result = 0;
    std::string m_bad;
};

}  // namespace detail
}  // namespace QXP
