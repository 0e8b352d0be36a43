// Text forms of the agent's request, progress notice and answer.
#include <QXLAgent/QXLAgentWire.h>

#include <QXL/QXLError.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLUtils.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace QXLAgent {

using QXL::QXLMessage;
using QXL::QXLMessageIterator;

// Kind names for the three texts this file writes and reads; unlike the names in the unnamed
// namespace below, they can be seen from outside this file.
const char* const KIND_REQUEST = "request";
const char* const KIND_PROGRESS = "progress";
const char* const KIND_ANSWER = "answer";

namespace {

// Header names: target, command, node and login are stamped on a request's message and removed
// again on decode, and code, error and text do the same for an answer.
const char* const H_TARGET = "target";
const char* const H_COMMAND = "command";
const char* const H_NODE = "node";
const char* const H_LOGIN = "login";
const char* const H_CODE = "code";
const char* const H_ERROR = "error";
const char* const H_TEXT = "text";

// Element names of a progress record.
const char* const P_TEXT = "text";
const char* const P_OBJECT = "object";
const char* const P_DETAILS = "details";
const char* const P_PERCENTAGE = "percentage";
const char* const P_INFO = "info";
const char* const P_PARAMETERS = "parameters";
const char* const P_ITEM = "item";
// Element names inside one info record; an item element holds a nested info record with the same
// three elements.
const char* const I_NAME = "name";
const char* const I_VALUE = "value";
const char* const I_FLAG = "flag";

// The shared pointer frees the message through destroy() rather than delete; a null message yields
// an empty pointer that the deleter skips.
MessageSP adopt(QXLMessage* message) {
    return MessageSP(message, [](QXLMessage* m) {
        if (m != nullptr)
            m->destroy();
    });
}

// The caller owns the iterator that createIterator hands back, so it is deleted when the
// unique_ptr goes out of scope.
std::unique_ptr<QXLMessageIterator> iterate(const QXLMessage& message) {
    return std::unique_ptr<QXLMessageIterator>(message.createIterator());
}

// The text of the message with the transport headers set; the message is the
// caller's own, so the headers are stamped on it.
int save(QXLMessage& message, const std::string& id, std::string& text) {
    // A failed ID stamp stops here, before any text is produced.
    if (message.setID(id) != 0)
        return -1;
    std::string out = message.toString();
    if (out.empty())
        return -1;  // the error text says why
    // Swapping means the caller's text changes only on success.
    text.swap(out);
    return 0;
}

// The same, into a buffer of the text's own.
int save(QXLMessage& message, const std::string& id, QXLAgentText& text) {
    if (message.setID(id) != 0)
        return -1;
    char* data = nullptr;
    size_t size = 0;
    // On failure the caller's text is left as it was; on success reset releases its previous
    // buffer.
    if (!QXL::Internal::writeMessageBuffer(message, data, size))
        return -1;  // the error text says why
    text.data.reset(data);
    text.size = size;
    return 0;
}

// Reads text into a new message; null with the error text on failure.
MessageSP load(const char* text, size_t size, const char* what) {
    MessageSP message = newMessage();
    if (message->loadText(text, size, 0) != 0) {
        // The library's reason is copied first, because setErrorMessage replaces the error text it
        // comes from; e.g. "Can't read the request: <reason>".
        const std::string why = QXL::getErrorMessage();
        QXL::setErrorMessage("Can't read the %s: %s", what, why.c_str());
        return MessageSP();
    }
    return message;
}

// The result of getID is not checked, so a message without an ID gives whatever getID left in the
// string, which starts empty.
std::string idOf(const QXLMessage& message) {
    std::string id;
    message.getID(id);
    return id;
}

// Reads the info record the iterator stands on; the iterator ends where it began.
void readInfo(const QXLMessageIterator& it, QXL::QXLInfo& info) {
    it.getValue(info.name, std::string(I_NAME));
    it.getValue(info.value, std::string(I_VALUE));
    std::string flag;
    // The flag is true only when the element is present and exactly "1"; a missing flag or any
    // other text gives false.
    info.flag = it.getValue(flag, std::string(I_FLAG)) == 0 && flag == "1";
    // With no children the iterator never moved, so there is nothing to leave.
    if (it.enterFirstChild() != 0)
        return;
    do {
        // Children not named item are skipped; each item is read by recursion, so nesting can go
        // to any depth.
        if (it.getName() == P_ITEM) {
            QXL::QXLInfo item;
            readInfo(it, item);
            info.items.emplace(item.name, item);
        }
    } while (it.enterNextSibling() == 0);
    // Going back to the record it started on lets the parameters loop in decode move on to the
    // next sibling.
    it.leaveChild();
}

}  // namespace

MessageSP newMessage() { return adopt(QXLMessage::getFactory()->createNew()); }

// The result is replaced by an empty message, so a failed answer carries none of the earlier
// payload.
void QXLAgentAnswer::fail(int failCode, const std::string& failText) {
    code = failCode;
    error = true;
    text = failText;
    result = newMessage();
}

int encode(const QXLAgentRequest& request, std::string& text) {
    if (request.target.empty() || request.command.empty()) {
        QXL::setErrorMessage("A request needs an operator name and a command");
        return -1;
    }
    // When the request carries args, the headers and the ID are stamped on that shared message
    // itself, not on a copy.
    MessageSP message = request.args ? request.args : newMessage();
    // Target and command are always set; node and login are set only when non-empty.
    if (message->setHeader(H_TARGET, request.target) != 0 || message->setHeader(H_COMMAND, request.command) != 0 ||
        (!request.node.empty() && message->setHeader(H_NODE, request.node) != 0) ||
        (!request.login.empty() && message->setHeader(H_LOGIN, request.login) != 0))
        return -1;
    return save(*message, request.id, text);
}

namespace {

// The answer's message with its headers stamped on.
MessageSP answerMessage(const QXLAgentAnswer& answer) {
    // Like encode(request), this stamps onto the answer's own result message when there is one;
    // the error flag travels as "1" or "0".
    MessageSP message = answer.result ? answer.result : newMessage();
    message->setHeader(H_CODE, QXL::intToStr(answer.code));
    message->setHeader(H_ERROR, answer.error ? "1" : "0");
    message->setHeader(H_TEXT, answer.text);
    return message;
}

// An info record's elements, under the element open last.
void writeInfo(QXL::Internal::QXLElementTextWriter& out, const QXL::QXLInfo& info) {
    out.value(I_NAME, info.name);
    out.value(I_VALUE, info.value);
    out.value(I_FLAG, info.flag ? "1" : "0");
    // Each nested item gets its own item element, written by recursion, mirroring how readInfo
    // reads them back.
    for (const auto& item : info.items) {
        out.open(P_ITEM);
        writeInfo(out, item.second);
        out.close();
    }
}

// The text of a progress notice, written as it goes: no message tree is
// built for it (a notice is written once and never read here).
char* progressText(const QXLAgentProgress& progress, size_t& size) {
    size = 0;
    QXL::Internal::QXLElementTextWriter out;
    // If begin fails, the function returns null and size stays 0.
    if (!out.begin(progress.id))
        return nullptr;
    const QXL::QXLRequestProgressData& data = progress.data;
    out.value(P_TEXT, data.text);
    out.value(P_OBJECT, data.object);
    out.value(P_DETAILS, data.details);
    // The percentage is written as decimal text; decode reads it back with strToInt.
    out.value(P_PERCENTAGE, QXL::intToStr(data.percentage));
    out.open(P_INFO);
    writeInfo(out, data.info);
    out.close();
    out.open(P_PARAMETERS);
    // The parameters are written in vector order, and decode appends them back in that same order.
    for (const QXL::QXLInfo& parameter : data.parameters) {
        out.open(P_ITEM);
        writeInfo(out, parameter);
        out.close();
    }
    out.close();
    // release hands the buffer to the caller; the string encode frees it with std::free after
    // copying it.
    return out.release(size);
}

}  // namespace

int encode(const QXLAgentAnswer& answer, std::string& text) { return save(*answerMessage(answer), answer.id, text); }

int encode(const QXLAgentAnswer& answer, QXLAgentText& text) { return save(*answerMessage(answer), answer.id, text); }

int encode(const QXLAgentProgress& progress, std::string& text) {
    size_t size = 0;
    char* data = progressText(progress, size);
    if (data == nullptr)
        return -1;  // the error text says why
    text.assign(data, size);
    std::free(data);
    return 0;
}

int encode(const QXLAgentProgress& progress, QXLAgentText& text) {
    size_t size = 0;
    char* data = progressText(progress, size);
    if (data == nullptr)
        return -1;  // the error text says why
    // The text takes the writer's buffer as it is, without copying it.
    text.data.reset(data);
    text.size = size;
    return 0;
}

int decode(const std::string& text, QXLAgentRequest& request) { return decode(text.data(), text.size(), request); }

int decode(const char* text, size_t size, QXLAgentRequest& request) {
    MessageSP message = load(text, size, "request");
    if (!message)
        return -1;
    // The request is built in a local and moved out only on success, so a failed decode leaves the
    // caller's request untouched.
    QXLAgentRequest out;
    // A missing header and an empty value are both rejected, the same rule encode applies.
    if (message->getHeader(H_TARGET, out.target) != 0 || out.target.empty() ||
        message->getHeader(H_COMMAND, out.command) != 0 || out.command.empty()) {
        QXL::setErrorMessage("The request names no operator or no command");
        return -1;
    }
    // Node and login are optional; their results are not checked.
    message->getHeader(H_NODE, out.node);
    message->getHeader(H_LOGIN, out.login);
    // Stripping the routing headers leaves args holding only the payload, the reverse of encode,
    // which adds them.
    message->removeHeader(H_TARGET);
    message->removeHeader(H_COMMAND);
    message->removeHeader(H_NODE);
    message->removeHeader(H_LOGIN);
    out.id = idOf(*message);
    out.args = message;
    request = std::move(out);
    return 0;
}

int decode(const std::string& text, QXLAgentAnswer& answer) { return decode(text.data(), text.size(), answer); }

int decode(const char* text, size_t size, QXLAgentAnswer& answer) {
    MessageSP message = load(text, size, "answer");
    if (!message)
        return -1;
    QXLAgentAnswer out;
    std::string code;
    // The code header is required and must parse as an integer.
    if (message->getHeader(H_CODE, code) != 0 || !QXL::strToInt(code, out.code)) {
        QXL::setErrorMessage("The answer carries no result code");
        return -1;
    }
    std::string error;
    // When the error header is present, any value other than "0" means error. When it is absent,
    // the code decides: code 5 gives error true and code 0 gives false.
    out.error = message->getHeader(H_ERROR, error) == 0 ? error != "0" : out.code != 0;
    message->getHeader(H_TEXT, out.text);
    message->removeHeader(H_CODE);
    message->removeHeader(H_ERROR);
    message->removeHeader(H_TEXT);
    out.id = idOf(*message);
    out.result = message;
    answer = std::move(out);
    return 0;
}

int decode(const std::string& text, QXLAgentProgress& progress) { return decode(text.data(), text.size(), progress); }

int decode(const char* text, size_t size, QXLAgentProgress& progress) {
    MessageSP message = load(text, size, "progress notice");
    if (!message)
        return -1;
    QXLAgentProgress out;
    out.id = idOf(*message);
    // The iterator starts at the message root, where the top-level progress elements are.
    std::unique_ptr<QXLMessageIterator> it = iterate(*message);
    QXL::QXLRequestProgressData& data = out.data;
    it->getValue(data.text, std::string(P_TEXT));
    it->getValue(data.object, std::string(P_OBJECT));
    it->getValue(data.details, std::string(P_DETAILS));
    std::string percentage;
    // An absent percentage keeps the default in out; only a present one that fails to parse is
    // refused.
    if (it->getValue(percentage, std::string(P_PERCENTAGE)) == 0 && !QXL::strToInt(percentage, data.percentage)) {
        QXL::setErrorMessage("The progress notice carries a bad percentage");
        return -1;
    }
    if (it->enterChild(std::string(P_INFO)) == 0) {
        readInfo(*it, data.info);
        // readInfo leaves the iterator on the info element, so reset returns it to the root before
        // the parameters are looked up.
        it->reset();
    }
    if (it->enterChild(std::string(P_PARAMETERS)) == 0) {
        // Children that are not item elements are skipped; each item is read into a new parameter
        // at the end of the vector.
        for (int found = it->enterFirstChild(); found == 0; found = it->enterNextSibling()) {
            if (it->getName() != P_ITEM)
                continue;
            data.parameters.emplace_back();
            readInfo(*it, data.parameters.back());
        }
    }
    progress = std::move(out);
    return 0;
}

// The first byte is the kind, then the size as four bytes in big-endian order: size 300 (0x12C)
// gives bytes 0, 0, 1, 0x2C.
void putFrameHeader(unsigned char kind, size_t size, char header[FRAME_HEADER_SIZE]) {
    const uint32_t n = static_cast<uint32_t>(size);
    header[0] = static_cast<char>(kind);
    header[1] = static_cast<char>((n >> 24) & 0xff);
    header[2] = static_cast<char>((n >> 16) & 0xff);
    header[3] = static_cast<char>((n >> 8) & 0xff);
    header[4] = static_cast<char>(n & 0xff);
}

size_t maxFrameTextSize() { return QXLMessage::limits().maxTextSize; }

// Works out the capacity the buffer needs before a read of up to atMost bytes; it reads the header
// but does not change the buffer.
size_t FrameBuffer::roomFor(size_t atMost) const {
    const size_t held = m_end - m_begin;
    // An empty buffer larger than atMost counts as holding no room, so its size is not kept; this
    // matches trim().
    size_t capacity = held == 0 && m_capacity > atMost ? 0 : m_capacity;  // see trim()
    capacity = std::max(capacity, atMost);
    if (held >= FRAME_HEADER_SIZE && !m_broken) {
        const unsigned char* header = reinterpret_cast<const unsigned char*>(m_data.get() + m_begin);
        const size_t size =
            (size_t(header[1]) << 24) | (size_t(header[2]) << 16) | (size_t(header[3]) << 8) | header[4];
        const size_t total = FRAME_HEADER_SIZE + size;
        // A frame larger than the room: exactly its own size (one over the
        // limit is refused by next(), so it gets none).
        if (size <= (m_limit != 0 ? m_limit : maxFrameTextSize()) && total > capacity)
            capacity = total;
    }
    // Held bytes that fill the room (frames not taken yet): room to read on.
    if (held >= capacity)
        capacity = held + atMost;
    // Example with atMost 4096 and capacity 4096: 5 held bytes whose header announces 10000 give
    // 10005; 4096 held bytes of small frames give 4096 + 4096 = 8192.
    return capacity;
}

void FrameBuffer::trim(size_t keep) {
    // The buffer is freed only when it is empty and larger than keep, so a buffer of ordinary size
    // is reused.
    if (m_begin == m_end && m_capacity > keep) {
        m_data.reset();
        m_capacity = m_begin = m_end = 0;
    }
}

void FrameBuffer::makeRoom(size_t capacity, size_t atMost) {
    const size_t held = m_end - m_begin;
    // Growing copies the held bytes to the start of the new buffer.
    if (capacity > m_capacity) {
        std::unique_ptr<char[]> data(new char[capacity]);
        if (held > 0)
            std::memcpy(data.get(), m_data.get() + m_begin, held);
        m_data.swap(data);
        m_capacity = capacity;
    } else if (m_begin > 0 && m_capacity - m_end < atMost) {
        std::memmove(m_data.get(), m_data.get() + m_begin, held);
    } else {
        return;
    }
    // Both branches leave the held bytes at offsets 0 to held.
    m_begin = 0;
    m_end = held;
}

ssize_t FrameBuffer::readFrom(int fd, size_t atMost, bool wait) {
    if (m_begin == m_end)
        trim(atMost);  // the room of a large frame is not kept for the rest of the connection
    makeRoom(roomFor(atMost), atMost);
    // The read is capped at the free tail, which can be smaller than atMost when makeRoom neither
    // grew nor moved anything.
    m_asked = std::min(atMost, m_capacity - m_end);
    // recv's result is returned as it is: more than 0 is the number of bytes added, 0 means the
    // peer closed, and -1 leaves errno set (for example EAGAIN when wait is false and nothing is
    // pending).
    const ssize_t got = ::recv(fd, m_data.get() + m_end, m_asked, wait ? 0 : MSG_DONTWAIT);
    if (got > 0)
        m_end += static_cast<size_t>(got);
    return got;
}

void FrameBuffer::append(const char* data, size_t size) {
    if (m_begin == m_end)
        m_begin = m_end = 0;
    const size_t need = m_end - m_begin + size;
    // Growth is to at least twice the capacity. Example: capacity 10 with 8 held and size 5 gives
    // need 13 and a new capacity of 20. When the bytes fit, the current capacity is passed and
    // makeRoom only moves data.
    makeRoom(need > m_capacity ? std::max(need, 2 * m_capacity) : m_capacity, size);
    if (size > 0)
        std::memcpy(m_data.get() + m_end, data, size);
    m_end += size;
}

// Reads the announced size only; it checks neither the kind nor the limit.
bool FrameBuffer::announced(size_t& size) const {
    if (m_end - m_begin < FRAME_HEADER_SIZE)
        return false;
    const unsigned char* header = reinterpret_cast<const unsigned char*>(m_data.get() + m_begin);
    size = (size_t(header[1]) << 24) | (size_t(header[2]) << 16) | (size_t(header[3]) << 8) | header[4];
    return true;
}

// Returns 1 for a whole frame, 0 for an incomplete one, and -1 when the stream is broken or the
// size is over the limit. frame.text points into the buffer and stays valid only until the next
// read or append.
int FrameBuffer::peek(FrameView& frame) const {
    size_t size = 0;
    if (!announced(size))
        return m_broken ? -1 : 0;
    const size_t limit = m_limit != 0 ? m_limit : maxFrameTextSize();
    if (m_broken || size > limit) {
        QXL::setErrorMessage("A frame announced %zu bytes, more than the limit of %zu", size, limit);
        return -1;
    }
    // announced() ensured that at least a header's bytes are held, so this difference is the body
    // bytes received so far.
    if (m_end - m_begin - FRAME_HEADER_SIZE < size)
        return 0;
    frame.kind = static_cast<unsigned char>(m_data[m_begin]);
    frame.text = m_data.get() + m_begin + FRAME_HEADER_SIZE;
    frame.size = size;
    return 1;
}

int FrameBuffer::next(FrameView& frame) {
    // A frame is taken only when peek returns it whole; an error marks the stream broken.
    const int got = peek(frame);
    if (got < 0)
        m_broken = true;  // every later call says the same
    else if (got > 0)
        m_begin += FRAME_HEADER_SIZE + frame.size;
    return got;
}

int64_t maxWireMessageSize() {
    // The text limit plus a fixed 64, computed in int64_t.
    return static_cast<int64_t>(QXLMessage::limits().maxTextSize) + 64;
}

}  // namespace QXLAgent
