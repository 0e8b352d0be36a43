// Entry of the agent-side plug-in types library. Every plug-in that reads or
// writes the plug-in set's types in agent messages calls init at load and fini
// at unload; the calls nest, so the types stay known until the last fini.
#pragma once

namespace QXP {

// Answers 0; the number of outstanding inits grows by one.
int initQXPFunctionalityAgent();
// Answers 0; after the last outstanding init the agent-side registrations go.
int finiQXPFunctionalityAgent();

}  // namespace QXP
