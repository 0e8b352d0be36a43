// The error text of the current operation, one per thread. A failing operation
// leaves its text here; callers copy it into replies and logs.
#pragma once

#include <string>

namespace QXL {

void setErrorMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* getErrorMessage();
void clearErrorMessage();

}  // namespace QXL
