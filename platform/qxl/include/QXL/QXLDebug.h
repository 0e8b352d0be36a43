// Fatal assertions: a broken precondition ends the process after one log line.
#pragma once

namespace QXL {

namespace Debug {
// Returns its argument, so a caller can write: if (!Debug::check(x)) abort(...).
inline bool check(bool condition) { return condition; }
}  // namespace Debug

// Logs the place of the failed check at level 1 and ends the process.
[[noreturn]] void abort(const char* component, const char* file, int line, const char* function,
                        const char* signature);

}  // namespace QXL

#define QXL_CHECK(component, condition)                                                  \
    do {                                                                                 \
        if (!::QXL::Debug::check(static_cast<bool>(condition)))                          \
            ::QXL::abort((component), __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__); \
    } while (0)
