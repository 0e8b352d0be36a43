// The looks for what creations left (QXPCreationNotes.cpp, beside
// VMAutoDestroyer's notes).
#pragma once

#include <QXL/QXLEventLoop.h>

namespace QXP {

class QXPCreationNotes {
public:
    // Looks on the loop for the copies of creations an ended agent left, at
    // the earliest time a note passes and at least once a minute while there
    // is one (VMAutoDestroyer::undoLeftCopies). Once per loop.
    static void lookRegularly(const QXL::QXLEventLoopSP& loop);
};

}  // namespace QXP
