// Checks of values a request asks this host to store: texts that must stay
// bounded and printable, IPv4 addresses and masks, and the quoting of a bad
// value in an error text. Every check is a pure function of its arguments;
// the callers decide the answer's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace QXP {

// The longest stored name (an adapter's friendly name, a process-monitor
// name), in bytes. Names the host itself gives are far shorter.
constexpr size_t kMaxStoredName = 256;
// The longest stored free text (a VM or snapshot description), in bytes.
constexpr size_t kMaxStoredText = 4096;
// The longest name a request may give a VM or template, in bytes: the host
// names the VM's folder after it, and the folder's name (the VM's name, a
// number when the name is taken, and the bundle's extension) must stay within
// a file name's 255 bytes, also for the copies the host names "Clone of ...".
constexpr size_t kMaxVmName = 200;
// The longest host name of a VM's guest, in bytes (a DNS name's 253 and more).
constexpr size_t kMaxHostName = 255;

// The text of a requested text longer than its bound, naming the element:
// "<what> <id> (<name>) holds <size> bytes, more than <max>"; the text itself
// is not quoted.
std::string tooLong(const char* what, int id, const char* name, size_t size, size_t max);
// value between single quotes, cut as QXL::shownLength cuts it ("..." and the
// whole length follow a cut value); control characters are shown as '?'.
std::string quoteValue(const std::string& value);

// The byte offset of the first control character (below 0x20, or 0x7f) of
// value, or std::string::npos when it has none.
size_t findControlCharacter(const std::string& value);

// A stored name: at most kMaxStoredName bytes, no control character. On a
// refusal why says so, naming field (for example "friendly_name is longer than
// 256 bytes").
bool checkStoredName(const std::string& field, const std::string& value, std::string* why);

// A dotted-quad IPv4 address ("10.0.0.1"; no other form); its value in host
// order.
bool parseIPv4(const std::string& text, uint32_t* address);

// A network mask: one or more leading one bits, then only zero bits.
bool isNetMask(uint32_t mask);

}  // namespace QXP
