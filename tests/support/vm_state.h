// What a test reads of a VM's run. The product has no reader that answers a
// state it could not read; a test compares what it reads with what it
// expects, so here a read that fails is 0 (false): no VM state is 0, and no
// test expects the tools state 0 ("possibly installed").
#pragma once

#include "QXPVirtualMachine.h"

namespace qxptest {

inline VIRTUAL_MACHINE_STATE stateOf(const QXP::QXPVirtualMachine& vm)
{
    VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
    return vm.readState(&state) < 0 ? VIRTUAL_MACHINE_STATE() : state;
}

inline bool vncStarted(const QXP::QXPVirtualMachine& vm)
{
    VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
    bool started = false;
    return vm.readState(&state, &started) >= 0 && started;
}

inline TVL_VM_TOOLS_STATE toolsOf(const QXP::QXPVirtualMachine& vm)
{
    TVL_VM_TOOLS_STATE tools = TVL_VM_TOOLS_STATE();
    return vm.readToolsStatus(&tools) < 0 ? TVL_VM_TOOLS_STATE() : tools;
}

}  // namespace qxptest
