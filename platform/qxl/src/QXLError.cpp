#include <QXL/QXLError.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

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
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        std::vector<char> buffer(static_cast<size_t>(n) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        text.assign(buffer.data(), static_cast<size_t>(n));
    }
    va_end(args);
    t_errorMessage.swap(text);
}

const char* getErrorMessage() { return t_errorMessage.c_str(); }

void clearErrorMessage() { t_errorMessage.clear(); }

}  // namespace QXL
