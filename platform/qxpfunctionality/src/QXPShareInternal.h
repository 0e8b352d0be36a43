// Helpers shared by the share sources of this library.
#pragma once

#include <QXPFunctionality/QXPShareConnection.h>

#include <string>

struct stat;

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

// A folder entry of that name as a file's status describes it.
QXPShareEntry shareEntryOf(const std::string& name, const struct stat& st);
// Two share-relative paths joined with '/' (either may be empty).
std::string joinShare(const std::string& a, const std::string& b);
// The last element of a share path ("" when there is none).
std::string lastShareElement(const std::string& path);
// Twelve random letters or digits.
std::string randomLetters();
// A name for a file beside `path` in the same folder, hidden and unlikely to
// be taken: ".<name>.<kind>-<12 random letters or digits>".
std::string besideName(const std::string& path, const char* kind);

}  // namespace detail
}  // namespace QXP
