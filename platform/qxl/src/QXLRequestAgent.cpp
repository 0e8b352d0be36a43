/*
 * Sends agent requests through a replaceable process-wide transport, by default an in-process one
 * that hands each request to a component registered under a target name. A request agent builds
 * one message per command, queues it while a transaction is open and otherwise sends it at once.
 * It then checks the answer's code and error headers and passes the answer to the command's
 * reader. Thread-local scopes carry wait limits and a login token for the current thread, and a
 * process-wide address table maps a host to this node or to one peer node.
 */
#include <QXL/QXLRequestAgent.h>

#include <algorithm>
#include <cctype>

#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLOperator.h>
#include <QXL/QXLRequestProgressData.h>
#include <QXL/QXLUtils.h>

namespace QXL {

namespace {

// The request's headers; the answer's are the operator frame's reply headers.
const char* const H_TARGET = "target";
const char* const H_COMMAND = "command";

// Guards transportSlot; getAgentTransport hands out a shared_ptr copy, so a transport replaced
// during a send stays alive until that send ends.
std::mutex transportMutex;

std::shared_ptr<QXLAgentTransport>& transportSlot()
{
    // A function-local static, so the default transport exists on first use whatever the order of
    // static initialization.
    static std::shared_ptr<QXLAgentTransport> transport = std::make_shared<QXLLocalAgentTransport>();
    return transport;
}

std::shared_ptr<QXLMessage> newMessage()
{
    QXLMessage* message = QXLMessage::getFactory()->createNew();
    message->init(0);
    // The deleter calls destroy rather than delete, since messages come from the message factory.
    return std::shared_ptr<QXLMessage>(message, [](QXLMessage* m) { m->destroy(); });
}

// Each thread sees only the values set by its own scopes; outside any scope they are
// default-constructed.
thread_local QXLAgentWaitLimits t_waitLimits;
thread_local QXLEID t_loginNode;
thread_local std::string t_loginToken;

std::mutex addressesMutex;

QXLAgentNodeAddresses& addressesSlot()
{
    // By default only loopback names count as this node, and no peers are listed.
    static QXLAgentNodeAddresses addresses{{"localhost", "127.0.0.1", "::1"}, {}};
    return addresses;
}

// A host as compared: lower case, without the brackets of an IPv6 address.
std::string hostKey(const std::string& host)
{
    std::string key = host;
    // Examples: "[::1]" becomes "::1", and "LocalHost" becomes "localhost".
    if (key.size() >= 2 && key.front() == '[' && key.back() == ']')
        key = key.substr(1, key.size() - 2);
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

}  // namespace

// Each scope saves the previous value and restores it when destroyed, so nested scopes unwind like
// a stack.
QXLAgentWaitScope::QXLAgentWaitScope(const QXLAgentWaitLimits& limits) : m_previous(t_waitLimits)
{
    t_waitLimits = limits;
}

QXLAgentWaitScope::~QXLAgentWaitScope()
{
    t_waitLimits = m_previous;
}

QXLAgentWaitLimits QXLAgentWaitScope::current()
{
    return t_waitLimits;
}

QXLAgentLoginScope::QXLAgentLoginScope(const QXLEID& node, const std::string& token)
    : m_previousNode(t_loginNode), m_previousToken(t_loginToken)
{
    t_loginNode = node;
    t_loginToken = token;
}

QXLAgentLoginScope::~QXLAgentLoginScope()
{
    t_loginNode = m_previousNode;
    t_loginToken = m_previousToken;
}

std::string QXLAgentLoginScope::tokenFor(const QXLEID& node)
{
    // The token is given only for the node it was set for; with no token set, every node gets an
    // empty string.
    return !t_loginToken.empty() && node == t_loginNode ? t_loginToken : std::string();
}

void setAgentTransport(std::shared_ptr<QXLAgentTransport> transport)
{
    std::lock_guard<std::mutex> guard(transportMutex);
    // A null transport puts back a new local transport, so the slot is never empty.
    transportSlot() = transport ? transport : std::make_shared<QXLLocalAgentTransport>();
}

std::shared_ptr<QXLAgentTransport> getAgentTransport()
{
    std::lock_guard<std::mutex> guard(transportMutex);
    return transportSlot();
}

// Returns 1 for this node, 0 for a single peer, and -1 with an error message when the address is
// empty, matches more than one node, or matches none. Peers equal to the local node are skipped,
// and one peer listed twice counts once. Example: "LOCALHOST" matches an own host and gives 1.
int QXLAgentNodeAddresses::resolve(const std::string& address, QXLEID& node) const
{
    const std::string key = hostKey(address);
    if (key.empty()) {
        setErrorMessage("The connection names no address");
        return -1;
    }
    bool self = false;
    for (const std::string& host : ownHosts)
        self = self || hostKey(host) == key;
    std::vector<QXLEID> peers;
    for (const auto& peer : peerHosts)
        if (hostKey(peer.second) == key && peer.first != QXLConfiguration::getLocalEID() &&
            std::find(peers.begin(), peers.end(), peer.first) == peers.end())
            peers.push_back(peer.first);
    // An address shared by an own host and a peer counts as two nodes and is refused, rather than
    // resolving to this node.
    if (peers.size() + (self ? 1 : 0) > 1) {
        setErrorMessage("The address %s names more than one node", QXL::shownText(address).c_str());
        return -1;
    }
    if (self) {
        node = QXLConfiguration::getLocalEID();
        return 1;
    }
    if (peers.empty()) {
        setErrorMessage("The address %s is neither this node's nor a listed peer's", QXL::shownText(address).c_str());
        return -1;
    }
    node = peers.front();
    return 0;
}

void setAgentNodeAddresses(const QXLAgentNodeAddresses& addresses)
{
    std::lock_guard<std::mutex> guard(addressesMutex);
    addressesSlot() = addresses;
}

QXLAgentNodeAddresses getAgentNodeAddresses()
{
    std::lock_guard<std::mutex> guard(addressesMutex);
    return addressesSlot();
}

// A null component removes the target's registration.
void QXLLocalAgentTransport::serve(const std::string& target, Component component)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (component)
        m_components[target] = component;
    else
        m_components.erase(target);
}

int QXLLocalAgentTransport::send(const QXLEID&, const std::string& target, const QXLMessage& request,
                                 QXLMessage& answer, const QXLProgressSink& progress)
{
    // The component is copied under the lock and called after it is released, so a component may
    // call serve or send again without deadlocking on m_mutex.
    Component component;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::map<std::string, Component>::const_iterator it = m_components.find(target);
        if (it == m_components.end()) {
            setErrorMessage("No agent component '%s' to send the request to", QXL::shownText(target).c_str());
            return -1;
        }
        component = it->second;
    }
    // The request crosses as text, the way it would cross a wire.
    std::shared_ptr<QXLMessage> received = newMessage();
    if (received->load(request.toString(), 0) != 0)
        return -1;
    std::string command;
    received->getHeader(H_COMMAND, command);
    QXLMessageIterator in(received.get());
    std::shared_ptr<QXLMessage> reply = newMessage();
    QXLMessageIterator out(reply.get());
    std::string text;
    // The component's text goes into the reply even on success; only a nonzero code adds the error
    // header.
    const int code = component(command, in, out, text, progress);
    reply->setHeader(QXL_REPLY_CODE, intToStr(code));
    reply->setHeader(QXL_REPLY_TEXT, text);
    if (code != 0)
        reply->setHeader(QXL_REPLY_ERROR, "1");
    std::string id;
    if (received->getID(id) == 0)
        reply->setID(id);
    // The answer is replaced by a reload of the reply's text, and the load's result is returned.
    return answer.load(reply->toString(), 0);
}

// The login token is taken only when the access provider is a QXLAgentLoginAccess logged in to
// this agent's node; otherwise m_login stays empty.
QXLRequestAgent::QXLRequestAgent(const QXLEID& eid, QXLAccessProviderSP access)
    : m_eid(eid), m_access(std::move(access))
{
    if (const auto* logged = dynamic_cast<const QXLAgentLoginAccess*>(m_access.get()))
        if (logged->loginNode() == m_eid)
            m_login = logged->loginToken();
}

QXLRequestAgent::~QXLRequestAgent() = default;

int QXLRequestAgent::beginTransaction()
{
    m_inTransaction = true;
    return 0;
}

// The flag is cleared before sending so each queued command goes out at once. Sending stops at the
// first failure, returning its result, and the commands after it are discarded because the queue
// was already swapped out.
int QXLRequestAgent::endTransaction(QXLRequestHandlerSP handler)
{
    if (handler)
        getContext()->setHandler(handler);
    m_inTransaction = false;
    std::vector<Command> queued;
    queued.swap(m_queued);
    for (Command& command : queued) {
        int result = send(command);
        if (result != 0)
            return result;
    }
    return 0;
}

QXLMessageIterator* QXLRequestAgent::beginCommand(const std::string& command, int id, const std::string& target)
{
    return addCommand(beginCommandInternal(id, target), command, id, target);
}

// Each call starts a fresh message, dropping any command begun but not ended; an empty target
// falls back to m_target, as the header does in addCommand.
QXLMessageIterator* QXLRequestAgent::beginCommandInternal(int, const std::string& target)
{
    m_building = newMessage();
    m_buildingTarget = target.empty() ? m_target : target;
    return new QXLMessageIterator(m_building.get());
}

// Stamps the target, command and a new message id as headers, then resets the iterator for the
// caller's body.
QXLMessageIterator* QXLRequestAgent::addCommand(QXLMessageIterator* it, const std::string& command, int,
                                                const std::string& target)
{
    QXLMessage* message = it->getMessage();
    message->setHeader(H_TARGET, target.empty() ? m_target : target);
    message->setHeader(H_COMMAND, command);
    message->setID(QXLMessage::generateID());
    it->reset();
    return it;
}

int QXLRequestAgent::endCommandWithAnswer(QXLMsgReader* reader)
{
    Command command;
    // The reader is owned at once, so it is freed even when the call fails.
    command.reader.reset(reader);
    if (!m_building) {
        setErrorMessage("No command was begun on this request");
        return -1;
    }
    command.message.swap(m_building);
    command.target = m_buildingTarget;
    // A queued command reports 0 here; its answer is checked only when endTransaction sends it.
    if (m_inTransaction) {
        m_queued.push_back(std::move(command));
        return 0;
    }
    return send(command);
}

// Sends one command and reads its answer. The login scope lets the transport see this agent's
// token for its node during the send, and progress is forwarded to the context. Returns -1 when
// the transport fails or the answer has no code.
int QXLRequestAgent::send(Command& command)
{
    std::shared_ptr<QXLAgentTransport> transport = getAgentTransport();
    QXLRequestContextSP context = getContext();
    std::shared_ptr<QXLMessage> answer = newMessage();
    QXLProgressSink progress = [context](const QXLRequestProgressData& data) { context->reportProgress(data); };
    QXLAgentLoginScope login(m_eid, m_login);
    if (transport->send(m_eid, command.target, *command.message, *answer, progress) != 0)
        return -1;
    int code = -1;
    std::string text;
    if (answer->getHeader(QXL_REPLY_CODE, text) != 0 || !strToInt(text, code)) {
        setErrorMessage("The answer of '%s' carries no result code", QXL::shownText(command.target).c_str());
        return -1;
    }
    // An answer marked as an error fails whatever its code (an operator may
    // answer an error with code 0).
    std::string error;
    // Examples: code 0 with error header "1" returns -1; code 5 returns 5. Either way the answer's
    // text becomes the error message.
    if (code != 0 || (answer->getHeader(QXL_REPLY_ERROR, error) == 0 && error == "1")) {
        text.clear();
        answer->getHeader(QXL_REPLY_TEXT, text);
        setErrorMessage("%s", text.c_str());
        return code != 0 ? code : -1;
    }
    // Without a reader a good answer gives 0; with one, the reader's result is returned.
    if (!command.reader)
        return 0;
    QXLMessageIterator it(answer.get());
    return command.reader->read(it);
}

}  // namespace QXL
