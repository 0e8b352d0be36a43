// The simulator's state files: one record a line, fields split by tabs, with
// "\\", "\t", "\n" and "\r" escaped inside fields.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tvlsim {

std::string escape(const std::string& text);
// Appends the escaped text to out.
void appendEscaped(std::string& out, const std::string& text);
std::string unescape(const std::string& text);
std::vector<std::string> splitTabs(const std::string& line);
uint32_t toU32(const std::string& text, uint32_t fallback);
// Writes the file beside its final name first (created with `mode`), so a
// crash never leaves half of it. False when it could not be written.
// `fresh`: no file can stand at path yet (its folder was just made by the
// caller), so the written file is renamed there without first trying a swap.
bool writeAtomically(const std::string& path, const std::string& content, mode_t mode = 0644, bool fresh = false);
// The temporary file writeAtomically writes path's new content into.
inline std::string temporaryOf(const std::string& path) { return path + ".tmp"; }
// Writes a small record file of lines over its present text in one write
// (a process that ends meanwhile cannot leave half of it), padded with a
// blank line to the present length; a new, missing or large file is written
// as writeAtomically does. Spares the file system the new file and rename
// that writeAtomically costs on every power action. `fresh` as for
// writeAtomically (no present file is looked for).
bool overwriteRecords(const std::string& path, const std::string& content, mode_t mode = 0644, bool fresh = false);
// Text for an XML element or attribute value ('&', '<', '>', '"' escaped).
std::string xmlEscape(const std::string& text);
// The whole file; false when it cannot be read.
bool readFile(const std::string& path, std::string* content);
// A state file that may be absent: true with its whole text ("" when nothing
// stands at path); false when something stands there that cannot be read (a
// folder, a pipe, a read error), with *error naming the file and the read's
// own text ("can't read PATH: WHY").
bool readStateFile(const std::string& path, std::string* content, std::string* error);

// A list kept in one setting: fields escaped and split by tabs.
inline std::string joinFields(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i)
    out += (i ? "\t" : "") + escape(items[i]);
  return out;
}
inline std::vector<std::string> splitFields(const std::string& text) {
  return text.empty() ? std::vector<std::string>() : splitTabs(text);
}

}  // namespace tvlsim
