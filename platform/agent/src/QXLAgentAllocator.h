// The agent's memory allocator (QXLAgentAllocator.cpp says which and why).
#pragma once

namespace QXLAgent {

// Gives the memory the process freed and still keeps back to the system.
void releaseFreedMemory();

}  // namespace QXLAgent
