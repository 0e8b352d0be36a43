// Element ids of the framework's message vocabulary that many operators and
// their clients read and write, under one name each.
#pragma once

#include <map>

namespace QXL {

// The environment id, "eid" (1866): the VM a request names, the ids a list
// or a creation answers. (Inside an environment record the id is the
// record's own part 1, QXLEnv::ID_EID.)
const int ID_EID = 1866;

// The names of the elements of the message vocabulary that operators read
// and write as a request's or an answer's own elements (not inside a
// record), by id: the names clients show and take ("eid" for 1866), and
// the names the frame's answers give an argument unless its command names
// it otherwise.
const std::map<int, const char*>& messageElementNames();

}  // namespace QXL
