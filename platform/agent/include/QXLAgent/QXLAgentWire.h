// The agent host's wire: how one request, its progress notices and its answer
// travel between qxlctl (or any local client) and qxlagent over the agent's
// Unix stream socket, and between agents over ZeroMQ.
//
// Every message is a kind ("request", "progress" or "answer") and the text
// form of one QXLMessage. On the Unix socket each is one frame (kind byte,
// text length, text: see FrameHeader below); between agents, a ZeroMQ message
// of two frames (the kind word, the text).
// - request:  headers "target" (operator name) and "command"; msg-id set by the
//             client; the tree is the argument tree.
// - progress: msg-id of the request; the tree holds the progress record by
//             element name (text, object, details, percentage, info, parameters).
// - answer:   msg-id of the request; headers "code" (decimal), "error" ("1" or
//             "0") and "text"; the tree is the result tree.
// docs/agent-host.md has the full layout and the answer codes of the host.
#pragma once

#include <QXL/QXLMessage.h>
#include <QXL/QXLRequestProgressData.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

namespace QXLAgent {

// A message owned through its destroy().
typedef std::shared_ptr<QXL::QXLMessage> MessageSP;
// A new empty message.
MessageSP newMessage();

// Frame 0 of every ZeroMQ message between agents.
extern const char* const KIND_REQUEST;
extern const char* const KIND_PROGRESS;
extern const char* const KIND_ANSWER;

// Answer codes of the host itself (an operator's own codes pass unchanged).
enum AnswerCode {
    ANSWER_OK = 0,
    ANSWER_BAD_REQUEST = -100,      // unreadable request text, missing target or command
    ANSWER_UNKNOWN_OPERATOR = -101, // no operator of the target's name
    ANSWER_UNKNOWN_COMMAND = -102,  // the operator has no such command
    ANSWER_SHUTTING_DOWN = -103,    // the host stopped before the request ran
    ANSWER_INTERNAL = -104,         // the request ended without an answer of its own
    ANSWER_WRONG_NODE = -105,       // a peer's request names another node than this agent's
    ANSWER_UNKNOWN_PEER = -106,     // a peer's request came with a key no listed peer has
    ANSWER_BUSY = -107,             // a local client the agent does not take now (id empty; it closes the connection)
};

struct QXLAgentRequest {
    std::string id;      // message id; progress notices and the answer carry it back
    std::string target;  // operator name
    std::string command;
    std::string node;    // header "node": the agent meant, on requests between agents (empty otherwise)
    std::string login;   // header "login": a login token of that agent, on requests between agents (never logged)
    MessageSP args;      // argument tree (never null once decoded)
    // Not on the wire: the public key (Z85) the sending peer authenticated
    // with; empty for a local client.
    std::string senderKey;
};

struct QXLAgentAnswer {
    std::string id;      // the request's message id
    int code = ANSWER_OK;
    bool error = false;  // the request failed; code and text say how
    std::string text;
    MessageSP result;    // result tree (never null once decoded)

    // Marks the answer failed with code and text; the result tree is emptied.
    void fail(int failCode, const std::string& failText);
};

struct QXLAgentProgress {
    std::string id;      // the request's message id
    QXL::QXLRequestProgressData data;  // the session id does not travel
};

// Text forms. encode() answers 0 and the text, or -1 with the thread's error
// text (a request needs a target and a command); decode() answers 0, or -1 with
// the error text and the output untouched.
int encode(const QXLAgentRequest& request, std::string& text);
int encode(const QXLAgentAnswer& answer, std::string& text);
int encode(const QXLAgentProgress& progress, std::string& text);
// A text in a buffer of its own, as the writer left it (no copy): handed on
// as it is, e.g. to ZeroMQ, which frees it with std::free() once it is sent.
struct QXLAgentText {
    struct Free {
        void operator()(char* data) const { std::free(data); }
    };
    std::unique_ptr<char, Free> data;
    size_t size = 0;
};
int encode(const QXLAgentAnswer& answer, QXLAgentText& text);
int encode(const QXLAgentProgress& progress, QXLAgentText& text);
int decode(const std::string& text, QXLAgentRequest& request);
int decode(const std::string& text, QXLAgentAnswer& answer);
int decode(const std::string& text, QXLAgentProgress& progress);
// The same, reading size bytes at text (a received frame, read in place).
int decode(const char* text, size_t size, QXLAgentRequest& request);
int decode(const char* text, size_t size, QXLAgentAnswer& answer);
int decode(const char* text, size_t size, QXLAgentProgress& progress);

// ---- frames on the agent's Unix socket ----
//
// A frame: one kind byte, the text's size as 4 bytes (big-endian, unsigned),
// then the text. The size may be 0 to the message text limit
// (QXLMessage::limits().maxTextSize); a larger one means the stream cannot be
// trusted any more, and the reader drops the connection.
enum FrameKind : unsigned char {
    FRAME_REQUEST = 'q',
    FRAME_PROGRESS = 'p',
    FRAME_ANSWER = 'a',
};
const size_t FRAME_HEADER_SIZE = 5;

// Writes the header of a frame of kind with a text of size bytes.
void putFrameHeader(unsigned char kind, size_t size, char header[FRAME_HEADER_SIZE]);
// The largest text a frame may carry.
size_t maxFrameTextSize();

// One frame as read, pointing into the buffer that read it.
struct FrameView {
    unsigned char kind = 0;
    const char* text = nullptr;
    size_t size = 0;
};

// Bytes read from a stream socket, cut into frames. One thread uses it at a time.
class FrameBuffer {
public:
    // Reads what the descriptor has (one recv() of at most atMost bytes, not
    // waiting unless wait is set): the count read, 0 at the end of the
    // stream, -1 with errno (EAGAIN: nothing there yet). The buffer holds
    // atMost bytes; a frame larger than that gets room for exactly itself
    // once its header is read (it never grows by more than its frame still
    // needs), and that room is let go once the frame was taken.
    ssize_t readFrom(int fd, size_t atMost, bool wait = false);
    // The room readFrom(fd, atMost) reads into: what the buffer will hold
    // then (its capacity), so that a caller can check it against a bound
    // before it is taken.
    size_t roomFor(size_t atMost) const;
    // The room the buffer holds now.
    size_t capacity() const { return m_capacity; }
    // The bytes the last readFrom() asked for (at most its atMost; less
    // when its frame needed no more room): a read that got fewer took all
    // the socket held.
    size_t asked() const { return m_asked; }
    // Lets go of the room of a frame that was taken: when nothing is held
    // and the room is over keep bytes.
    void trim(size_t keep);
    // Appends bytes (what readFrom() does, from memory).
    void append(const char* data, size_t size);
    // The next whole frame: 1 with frame (valid until the next call of any
    // member), 0 when it has not all come yet, -1 with the error text when its
    // header announces a text over the limit (every later call says the same).
    int next(FrameView& frame);
    // What next() would give, the frame left in place.
    int peek(FrameView& frame) const;
    // The text size the next frame's header announces, once its header came.
    bool announced(size_t& size) const;
    // Bytes held that are no whole frame yet.
    size_t pending() const { return m_end - m_begin; }
    // The largest text a frame may carry here (default: maxFrameTextSize()
    // when next() reads a header).
    void setLimit(size_t limit) { m_limit = limit; }

private:
    void makeRoom(size_t capacity, size_t atMost);
    std::unique_ptr<char[]> m_data;
    size_t m_capacity = 0, m_begin = 0, m_end = 0, m_asked = 0;
    size_t m_limit = 0;  // 0: maxFrameTextSize()
    bool m_broken = false;
};

// Largest ZeroMQ message either side accepts: the message text limit plus room
// for the kind frame. A larger message drops the connection that sent it.
int64_t maxWireMessageSize();

typedef std::function<void(const QXLAgentProgress&)> ProgressHandler;

// What a client of a peer agent needs: the peer's tcp:// endpoint and CURVE
// public key, and this agent's key pair (all keys in Z85 form).
struct QXLAgentPeerEndpoint {
    std::string endpoint;
    std::string serverKey;
    std::string publicKey;
    std::string secretKey;
    std::string node;  // the peer's node id, for error texts ("" where unknown)
};

// Makes the one ZeroMQ context that every peer client of this process
// shares, with its threads, now instead of at the first peer call: qxlagent
// calls it at start. Its threads need descriptors of their own, and ZeroMQ
// aborts the process when they find none; once they run, a peer call that
// finds no descriptor fails as an error. 0, or -1 with the error text
// (the process is out of descriptors).
int startPeerCalls();

// A client of an agent: one connection to the agent's Unix socket, or, as a
// ZeroMQ CURVE client, to a peer agent's tcp:// endpoint. Its requests go one
// at a time; the agent may serve several of one connection at once. One thread
// uses a client at a time; several clients may run in one process. Once its
// connection dropped or was refused (the agent stopped or went away, the
// peer did not accept this agent's key), every call fails: a new client is
// needed to reach a new agent.
class QXLAgentClient {
public:
    explicit QXLAgentClient(const std::string& socketPath);
    explicit QXLAgentClient(const QXLAgentPeerEndpoint& peer);
    ~QXLAgentClient();
    QXLAgentClient(const QXLAgentClient&) = delete;
    QXLAgentClient& operator=(const QXLAgentClient&) = delete;

    // Sends request (giving it a new message id when it has none) and waits for
    // its answer; progress notices go to progress (may be empty) as they come.
    // 0 when an answer came back (it may still be an error answer); -1 with the
    // error text when none did: no agent at the path, the connection dropped,
    // an unreadable answer, timeoutMs (negative: no limit) passed, or idleMs
    // (negative: no limit) passed without a progress notice of the request.
    int call(QXLAgentRequest& request, QXLAgentAnswer& answer, const ProgressHandler& progress,
             int timeoutMs = -1, int idleMs = -1);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace QXLAgent
