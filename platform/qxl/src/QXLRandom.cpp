/*
 * Fills a buffer from getrandom, looping over partial reads and retrying interruptions; any other
 * failure returns false with errno as getrandom left it.
 */
#include "QXLRandom.h"

#include <cerrno>

#include <sys/random.h>

namespace QXL {
namespace detail {

bool randomBytes(void* buffer, size_t size) {
    unsigned char* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t n = getrandom(out, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace detail
}  // namespace QXL
