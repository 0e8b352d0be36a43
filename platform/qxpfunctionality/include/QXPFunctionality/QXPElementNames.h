// Names of message elements by their numeric ids, for people reading agent
// answers (qxlctl prints them beside the ids). An id means something only in
// its place: the environment record (1624) numbers its own parts from 1, its
// status holds a status and a transition, and its configuration (record part
// 2, or 1185) uses the configuration's element ids. Elsewhere the ids of the
// framework's message vocabulary that the operators read and write are named.
#pragma once

#include <string>
#include <vector>

namespace QXP {

// The name of the element at the end of path (the ids from the top element
// down to it), or null when the vocabulary does not know it there.
const char* elementName(const std::vector<int>& path);

// A word for the element's value where the value is a code with a name (the
// status and the transition of an environment record), else "".
std::string elementValueName(const std::vector<int>& path, const std::string& value);

}  // namespace QXP
