// The agent host's suppressions of races inside uninstrumented libzmq and
// libsodium, for the test programs that talk ZeroMQ themselves.
#include "../../platform/agent/src/QXLAgentTsanSuppressions.cpp"
