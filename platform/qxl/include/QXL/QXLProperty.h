// Property holders of the framework's records: QXLProperty (a plain value) and
// QXLOptionalProperty (a value that also knows whether it was given), and the
// fixed-capacity text limited_length_string.
#pragma once

#include <cstring>
#include <string>
#include <utility>

#include <QXL/QXLDebug.h>

namespace QXL {

template <class T>
class QXLProperty {
public:
    QXLProperty() : m_value() {}
    QXLProperty(const T& value) : m_value(value) {}
    QXLProperty(T&& value) : m_value(std::move(value)) {}

    const T& get() const { return m_value; }
    T& get() { return m_value; }
    const T* operator->() const { return &m_value; }
    T* operator->() { return &m_value; }
    operator const T&() const { return m_value; }
    // Stores the value and returns what was stored.
    const T& set(const T& value) { return m_value = value; }

protected:
    T m_value;
};

template <class T>
class QXLOptionalProperty : public QXLProperty<T> {
public:
    QXLOptionalProperty() : m_specified(false) {}
    QXLOptionalProperty(const T& value) : QXLProperty<T>(value), m_specified(true) {}
    // A value that is not needed after (a getter's result) is taken, not copied.
    QXLOptionalProperty(T&& value) : QXLProperty<T>(std::move(value)), m_specified(true) {}
    QXLOptionalProperty(const QXLOptionalProperty&) = default;
    QXLOptionalProperty& operator=(const QXLOptionalProperty&) = default;

    QXLOptionalProperty& operator=(const T& value) { return set(value); }
    // Stores the value and marks it given.
    QXLOptionalProperty& set(const T& value) {
        this->m_value = value;
        m_specified = true;
        return *this;
    }

    bool isSpecified() const { return m_specified; }
    // Changes only the flag; the value stays as it is.
    void specify(bool specified) { m_specified = specified; }
    // Back to the default value, not given.
    void reset() {
        this->m_value = T();
        m_specified = false;
    }

private:
    bool m_specified;
};

// Equal when both are not given, or both are given with equal values.
template <class T>
bool operator==(const QXLOptionalProperty<T>& a, const QXLOptionalProperty<T>& b) {
    if (a.isSpecified() != b.isSpecified())
        return false;
    return !a.isSpecified() || a.get() == b.get();
}
template <class T>
bool operator!=(const QXLOptionalProperty<T>& a, const QXLOptionalProperty<T>& b) {
    return !(a == b);
}
// Equal only when the property is given and holds the value.
template <class T>
bool operator==(const QXLOptionalProperty<T>& a, const T& b) {
    return a.isSpecified() && a.get() == b;
}
template <class T>
bool operator==(const T& a, const QXLOptionalProperty<T>& b) {
    return b == a;
}
template <class T>
bool operator!=(const QXLOptionalProperty<T>& a, const T& b) {
    return !(a == b);
}
template <class T>
bool operator!=(const T& a, const QXLOptionalProperty<T>& b) {
    return !(b == a);
}
inline bool operator==(const QXLOptionalProperty<std::string>& a, const char* b) {
    return a.isSpecified() && b != nullptr && a.get() == b;
}
inline bool operator!=(const QXLOptionalProperty<std::string>& a, const char* b) { return !(a == b); }

// The sign of the text comparison: negative, 0 or positive.
inline int compare(const std::string& a, const std::string& b) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
// Not given sorts before given; two given texts compare as texts.
inline int compare(const QXLOptionalProperty<std::string>& a, const QXLOptionalProperty<std::string>& b) {
    if (!a.isSpecified())
        return b.isSpecified() ? -1 : 0;
    if (!b.isSpecified())
        return 1;
    return compare(a.get(), b.get());
}

// A text of at most N-1 characters in an inline buffer of N. Its "given" state
// lives in the buffer: a non-empty text is always given; for the empty text the
// byte after the terminator holds the flag.
template <size_t N, class C = char>
class limited_length_string {
    static_assert(N >= 2, "room for a terminator and the flag");

public:
    limited_length_string() { std::memset(m_buf, 0, sizeof(m_buf)); }
    limited_length_string(const C* text) {
        std::memset(m_buf, 0, sizeof(m_buf));
        *this = text;
    }
    limited_length_string(const std::basic_string<C>& text) {
        std::memset(m_buf, 0, sizeof(m_buf));
        *this = text;
    }

    // True when the text with its terminator fits; check outside input with this
    // first, as assigning a longer text is a fatal error.
    static bool fits(const std::basic_string<C>& text) { return text.size() + 1 <= N; }

    limited_length_string& operator=(const C* text) {
        return *this = std::basic_string<C>(text != nullptr ? text : std::basic_string<C>());
    }
    limited_length_string& operator=(const std::basic_string<C>& text) {
        QXL_CHECK("QXL", fits(text));
        std::memset(m_buf, 0, sizeof(m_buf));
        std::memcpy(m_buf, text.c_str(), (text.size() + 1) * sizeof(C));
        m_buf[N - 1] = 0;
        specify(true);
        return *this;
    }

    void specify(bool specified) {
        if (m_buf[0] == 0)
            m_buf[1] = specified ? 1 : 0;
    }
    bool isSpecified() const { return m_buf[0] != 0 || m_buf[1] != 0; }

    const C* c_str() const { return m_buf; }
    std::basic_string<C> str() const { return std::basic_string<C>(m_buf); }
    bool empty() const { return m_buf[0] == 0; }

private:
    C m_buf[N];
};

}  // namespace QXL
