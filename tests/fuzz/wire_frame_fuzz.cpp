// Fuzzes the agent's wire decoder with arbitrary frames, as a request, an
// answer and a progress notice. What must hold for every input: decoding
// never crashes; a frame that is refused leaves the output as it was; a frame
// that is accepted encodes again, and that text decodes and encodes to the
// same text (what one side writes, the other reads unchanged).
#include "fuzz_check.h"

#include <QXLAgent/QXLAgentWire.h>

#include <cstdint>
#include <string>

namespace {

template <class T>
void roundTrip(const std::string& frame) {
    T decoded;
    decoded.id = "untouched";
    if (QXLAgent::decode(frame, decoded) != 0) {
        QXP_FUZZ_CHECK(decoded.id == "untouched", "a refused frame changed the output");
        return;
    }
    std::string first;
    if (QXLAgent::encode(decoded, first) != 0)
        return;  // decoded but not sendable (a request without target or command)
    T again;
    QXP_FUZZ_CHECK(QXLAgent::decode(first, again) == 0, "an encoded frame can't be decoded");
    std::string second;
    QXP_FUZZ_CHECK(QXLAgent::encode(again, second) == 0, "a decoded frame can't be encoded again");
    QXP_FUZZ_CHECK(first == second, "a frame changes on its way through decode and encode");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string frame(reinterpret_cast<const char*>(data), size);
    roundTrip<QXLAgent::QXLAgentRequest>(frame);
    roundTrip<QXLAgent::QXLAgentAnswer>(frame);
    roundTrip<QXLAgent::QXLAgentProgress>(frame);
    return 0;
}
