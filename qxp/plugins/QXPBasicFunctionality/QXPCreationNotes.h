// The looks for what creations left (QXPCreationNotes.cpp, beside
// VMAutoDestroyer's notes).
#pragma once

#include <QXL/QXLEventLoop.h>

namespace QXP {

class QXPCreationNotes {
public:
    // Looks on the loop for the copies of creations an ended agent left, at
    // the earliest time a note passes and at least once a minute while there
    // is one (VMAutoDestroyer::undoLeftCopies). On one loop at a time.
    static void lookRegularly(const QXL::QXLEventLoopSP& loop);
    // Ends the looks on the loop (the operator's disconnect).
    static void stopLooking(const QXL::QXLEventLoopSP& loop);
};

}  // namespace QXP
