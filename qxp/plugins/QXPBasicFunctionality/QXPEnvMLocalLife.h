// Helpers shared by the power, change and creation operations of the
// environment manager (QXPEnvMLocalPower.cpp, QXPEnvMLocalChange.cpp,
// QXPEnvMLocalCreate.cpp).
#pragma once

#include "QXPEnvMLocal.h"

#include <string>

namespace QXP {
namespace EnvLife {

// A formatted sentence to the requester of the manager's current request.
void report(QXPEnvMLocal& manager, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The VM's name; empty when it cannot be read.
std::string nameOf(const QXPVirtualMachine& vm);

}  // namespace EnvLife
}  // namespace QXP
