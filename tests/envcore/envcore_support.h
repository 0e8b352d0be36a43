// Fixture of the environment manager tests: the basic locals fixture (reset
// simulator in a state directory of the test's own, the binding started) with
// seeded VMs and one environment manager for utility use.
#pragma once

#include "basiclocals_support.h"

#include "QXPEnvMLocal.h"
#include "QXPVirtualMachine.h"
#include "QXPVirtualMachineConfig.h"

#include <QXL/QXLGUID.h>

#include <functional>
#include <string>
#include <vector>

namespace EnvCoreTest {

using ServerTest::sim;

// Ids of VMs to seed, in the braced form the simulator takes; in ascending
// order of their ids.
extern const char* const kVms[5];

QXL::QXLEID eid(const char* braced);

class EnvCoreTest : public ::BasicLocalsTest::BasicLocalsTest {
protected:
    // Seeds a registered VM on the local server.
    QXL::QXLEID addVm(const char* uuid, const char* name);
    // Seeds a VM and marks it a template.
    QXL::QXLEID addTemplate(const char* uuid, const char* name);
    // The VM (or template) through the test's own session; asserted found.
    QXP::QXPVirtualMachineSP vm(const QXL::QXLEID& id);
    // The bundle directory of a seeded VM, as the simulator names it.
    std::string bundle(const char* uuid);
    // Starts the VM and waits for the start.
    void startVm(const QXL::QXLEID& id);
    // Changes the VM's configuration through one committed edit.
    void edit(const QXL::QXLEID& id, const std::function<void(QXP::QXPVirtualMachineConfig&)>& change);
    // Adds a network adapter with these configured addresses ("address" or
    // "address/mask" texts).
    void addAdapter(const QXL::QXLEID& id, const std::vector<std::string>& addresses);
    // A QoS entry without its hard limit: the VM can no longer be read into an
    // environment configuration.
    void breakConversion(const QXL::QXLEID& id);

    QXP::QXPEnvMLocal m_env;
};

}  // namespace EnvCoreTest
