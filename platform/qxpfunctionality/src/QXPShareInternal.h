// Helpers shared by the share sources of this library.
#pragma once

#include <string>

namespace QXP {
namespace detail {

// Escapes every byte that is neither alphanumeric nor in `keep` as %XX.
std::string percentEncode(const std::string& text, const char* keep);
// Undoes percentEncode; a '%' not followed by two hex digits stays as it is.
std::string percentDecode(const std::string& text);
// A name relative to a share folder, '/'-joined; false for an absolute name or
// one that would leave the folder ("..").
bool relativeShareName(const std::string& name, std::string& out);

}  // namespace detail
}  // namespace QXP
