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
// Control characters make a name refused wherever it comes from.
bool relativeShareName(const std::string& name, std::string& out);
bool hasControlCharacter(const std::string& text);
// A name listed by a share as one folder entry: no separator, ':', ".", ".."
// or control character.
bool validListedName(const std::string& name);

}  // namespace detail
}  // namespace QXP
