// Fuzzes the agent's wire reader with arbitrary bytes: as the stream of a
// connection, cut into frames whose texts are decoded by their kind, and as
// one message text, decoded as a request, an answer and a progress notice.
// What must hold for every input: nothing crashes; the stream is cut into the
// same frames whether it comes at once or in small pieces, and a frame over
// the limit ends it the same way; a text that is refused leaves the output as
// it was; a text that is accepted encodes again, and that text decodes and
// encodes to the same text (what one side writes, the other reads unchanged).
#include "fuzz_check.h"

#include <QXLAgent/QXLAgentWire.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

template <class T>
void roundTrip(const std::string& text) {
    T decoded;
    decoded.id = "untouched";
    if (QXLAgent::decode(text, decoded) != 0) {
        QXP_FUZZ_CHECK(decoded.id == "untouched", "a refused text changed the output");
        return;
    }
    std::string first;
    if (QXLAgent::encode(decoded, first) != 0)
        return;  // decoded but not sendable (a request without target or command)
    T again;
    QXP_FUZZ_CHECK(QXLAgent::decode(first, again) == 0, "an encoded text can't be decoded");
    std::string second;
    QXP_FUZZ_CHECK(QXLAgent::encode(again, second) == 0, "a decoded text can't be encoded again");
    QXP_FUZZ_CHECK(first == second, "a text changes on its way through decode and encode");
}

struct Frame {
    unsigned char kind;
    std::string text;
    bool operator==(const Frame& other) const { return kind == other.kind && text == other.text; }
};

// The frames of stream fed in pieces of piece bytes (0: at once); broken is
// set when it ended in a frame over the limit.
std::vector<Frame> framesOf(const std::string& stream, size_t piece, bool& broken) {
    QXLAgent::FrameBuffer buffer;
    buffer.setLimit(1 << 16);  // small, so that the limit is met often
    std::vector<Frame> frames;
    broken = false;
    const size_t step = piece == 0 ? stream.size() : piece;
    for (size_t at = 0; at < stream.size() && !broken; at += step) {
        buffer.append(stream.data() + at, std::min(step, stream.size() - at));
        QXLAgent::FrameView frame;
        int got;
        while ((got = buffer.next(frame)) == 1)
            frames.push_back(Frame{frame.kind, std::string(frame.text, frame.size)});
        broken = got < 0;
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    bool broken = false, brokenInPieces = false;
    const std::vector<Frame> frames = framesOf(input, 0, broken);
    QXP_FUZZ_CHECK(framesOf(input, 3, brokenInPieces) == frames, "the frames depend on how the stream came");
    QXP_FUZZ_CHECK(broken == brokenInPieces, "the limit depends on how the stream came");
    for (const Frame& frame : frames) {
        // A frame written again with its header reads back the same.
        char header[QXLAgent::FRAME_HEADER_SIZE];
        QXLAgent::putFrameHeader(frame.kind, frame.text.size(), header);
        bool again = false;
        const std::vector<Frame> reread = framesOf(std::string(header, sizeof(header)) + frame.text, 0, again);
        QXP_FUZZ_CHECK(!again && reread.size() == 1 && reread[0] == frame, "a frame does not read back");
        if (frame.kind == QXLAgent::FRAME_REQUEST)
            roundTrip<QXLAgent::QXLAgentRequest>(frame.text);
        else if (frame.kind == QXLAgent::FRAME_ANSWER)
            roundTrip<QXLAgent::QXLAgentAnswer>(frame.text);
        else if (frame.kind == QXLAgent::FRAME_PROGRESS)
            roundTrip<QXLAgent::QXLAgentProgress>(frame.text);
    }
    roundTrip<QXLAgent::QXLAgentRequest>(input);
    roundTrip<QXLAgent::QXLAgentAnswer>(input);
    roundTrip<QXLAgent::QXLAgentProgress>(input);
    return 0;
}
