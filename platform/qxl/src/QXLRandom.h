// Random bytes from the kernel, for ids and temporary names.
#pragma once

#include <cstddef>

namespace QXL {
namespace detail {

// Fills `size` bytes; false (with errno set) when the system gives none.
bool randomBytes(void* buffer, size_t size);

}  // namespace detail
}  // namespace QXL
