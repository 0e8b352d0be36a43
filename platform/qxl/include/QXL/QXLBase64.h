// Base64 (RFC 4648, standard alphabet, "=" padding) for binary values carried
// as text, in messages and in stored files.
#pragma once

#include <cstddef>
#include <string>

namespace QXL {

// Padded text without line breaks.
std::string base64Encode(const void* data, size_t size);
std::string base64Encode(const std::string& data);

// Decodes padded Base64; ASCII white space (line breaks included) is skipped.
// False on any other character outside the alphabet, a length that is not a
// multiple of four, or "=" anywhere but in the last one or two places; `out` is
// left untouched then.
bool base64Decode(const std::string& text, std::string& out);

}  // namespace QXL
