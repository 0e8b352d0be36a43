// Element ids of the framework's message vocabulary that many operators and
// their clients read and write, under one name each.
#pragma once

namespace QXL {

// The environment id, "eid" (1866): the VM a request names, the ids a list
// or a creation answers. (Inside an environment record the id is the
// record's own part 1, QXLEnv::ID_EID.)
const int ID_EID = 1866;

}  // namespace QXL
