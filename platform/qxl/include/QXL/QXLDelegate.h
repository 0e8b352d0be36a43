// Callbacks made of a context pointer and a plain function that takes the
// context first, then the arguments. Null after default construction; a delegate
// tests true when its function is set.
#pragma once

namespace QXL {

template <class R, class A1>
class QXLDelegate1FreeThreaded {
public:
    typedef R (*Function)(void* context, A1);

    QXLDelegate1FreeThreaded() = default;
    QXLDelegate1FreeThreaded(void* context, Function function) : m_context(context), m_function(function) {}

    // The delegate of context and function (either may be null).
    static QXLDelegate1FreeThreaded fromStub(void* context, Function function)
    {
        return QXLDelegate1FreeThreaded(context, function);
    }

    explicit operator bool() const { return m_function != nullptr; }
    R operator()(A1 a1) const { return m_function(m_context, a1); }

private:
    void* m_context = nullptr;
    Function m_function = nullptr;
};

template <class R, class A1, class A2>
class QXLDelegate2FreeThreaded {
public:
    typedef R (*Function)(void* context, A1, A2);

    QXLDelegate2FreeThreaded() = default;
    QXLDelegate2FreeThreaded(void* context, Function function) : m_context(context), m_function(function) {}

    explicit operator bool() const { return m_function != nullptr; }
    R operator()(A1 a1, A2 a2) const { return m_function(m_context, a1, a2); }

private:
    void* m_context = nullptr;
    Function m_function = nullptr;
};

}  // namespace QXL
