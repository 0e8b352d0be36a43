/*
 * Logs a failed assertion as an error with its file, line and signature (or else the function),
 * then ends the process through std::abort.
 */
#include <QXL/QXLDebug.h>
#include <QXL/QXLLog.h>

#include <cstdlib>

namespace QXL {

void abort(const char* component, const char* file, int line, const char* function,
           const char* signature) {
    Log2(component, file, line, function, signature)
        .put(LOG_ERROR, "Assertion failed at %s:%d in %s", file ? file : "?", line,
             signature ? signature : (function ? function : "?"));
    std::abort();
}

}  // namespace QXL
