#include <QXL/QXLError.h>

#include <QXL/QXLUtils.h>

#include <cstdarg>

namespace QXL {

namespace {

// The thread's error text. The main thread's copy is destroyed before the
// process's static objects, whose destructors may still fail and set a text
// (a session releasing its handles at exit): once the text is gone, such late
// texts are dropped and reads answer "".
struct ErrorText {
    std::string text;
    ~ErrorText() { gone = true; }
    // Trivially destructible, so it stays readable after the text is gone.
    static thread_local bool gone;
};

thread_local bool ErrorText::gone = false;
thread_local ErrorText t_error;

}  // namespace

void setErrorMessage(const char* format, ...) {
    if (ErrorText::gone)
        return;
    if (!format) {
        t_error.text.clear();
        return;
    }
    va_list args;
    va_start(args, format);
    std::string text = formatText(format, args);
    va_end(args);
    boundMessageText(text);
    t_error.text.swap(text);
}

const char* getErrorMessage() { return ErrorText::gone ? "" : t_error.text.c_str(); }

void clearErrorMessage() {
    if (!ErrorText::gone)
        t_error.text.clear();
}

}  // namespace QXL
