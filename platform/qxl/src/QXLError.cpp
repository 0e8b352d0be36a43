#include <QXL/QXLError.h>

#include <QXL/QXLUtils.h>

#include <cstdarg>

namespace QXL {

namespace {
thread_local std::string t_errorMessage;
}

void setErrorMessage(const char* format, ...) {
    if (!format) {
        t_errorMessage.clear();
        return;
    }
    va_list args;
    va_start(args, format);
    std::string text = formatText(format, args);
    va_end(args);
    t_errorMessage.swap(text);
}

const char* getErrorMessage() { return t_errorMessage.c_str(); }

void clearErrorMessage() { t_errorMessage.clear(); }

}  // namespace QXL
