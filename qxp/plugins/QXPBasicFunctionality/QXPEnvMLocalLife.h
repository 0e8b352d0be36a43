// Helpers shared by the power, change and creation operations of the
// environment manager (QXPEnvMLocalPower.cpp, QXPEnvMLocalChange.cpp,
// QXPEnvMLocalCreate.cpp).
#pragma once

#include "QXPEnvMLocal.h"

#include <QXL/QXLUtils.h>

#include <string>

namespace QXP {
namespace EnvLife {

// A formatted sentence to the requester of the manager's current request.
void report(QXPEnvMLocal& manager, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The VM's name; empty when it cannot be read.
std::string nameOf(const QXPVirtualMachine& vm);

// Serialises the configuration changes of one VM among the requests of this
// process. The server's lock of a VM (QXPVmLock) keeps other clients out, but
// it belongs to a session, and every request of the agent uses the one local
// session: two requests of the agent would both hold it and share one edit of
// the configuration. The operations that take the server's lock take this
// gate first and hold it for as long: a second request on the VM waits for
// the first to finish. Keyed by the VM's uuid; a thread may enter the gate of
// a VM it already holds. A VM whose uuid cannot be read passes ungated.
class VmChangeGate : private QXL::noncopyable_::noncopyable {
public:
    explicit VmChangeGate(const QXPVirtualMachine& vm);
    ~VmChangeGate();

private:
    std::string m_key;
};

}  // namespace EnvLife
}  // namespace QXP
