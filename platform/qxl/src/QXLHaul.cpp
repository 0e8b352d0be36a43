/*
 * Runs one transfer by this control: it makes the serializer and the deserializer, gives each
 * remote agent this control's login token and time-out, initialises both with their parameters,
 * then processes and finishes them. Logins made by checkConnectionParams are kept per node in
 * m_logins, and all are logged out after the run and again by the destructor. The error text
 * carries the reasons: it is cleared before each step whose failure reason is read, and saved and
 * restored around finish and logout so that their calls don't replace the reason for the run.
 */
#include <QXL/QXLHaul.h>

#include <QXL/QXLHaulAgent.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLRequestAgent.h>
#include <QXL/QXLTransferTypes.h>

namespace QXL {

// The one haul kit of the process.
template class QXLFunctionality<QXLHaulControlFactory>;

namespace {

// "<what> can't be made", with the reason the party's maker left, if any.
int partyNotMade(const char* what)
{
    // Read before any new text is set: an empty text means the maker left no reason, because
    // prepareParties clears the text just before each maker.
    const std::string why = getErrorMessage();
    if (why.empty())
        setErrorMessage("The %s of the transfer can't be made", what);
    else
        setErrorMessage("The %s of the transfer can't be made: %s", what, why.c_str());
    return -1;
}

// A party's init refused its parameters: its own code and reason (which a
// local party leaves in the error text) go to the requester and to this
// node's log; a refusal without a reason gets the general one.
int partyRefused(int code)
{
    const std::string why = getErrorMessage();
    if (why.empty())
        setErrorMessage("A party of the transfer refused its parameters");
    QXL_LOG("QXL").put(LOG_ERROR, "A party of the transfer refused its parameters (%d): %s", code,
                       why.empty() ? "no reason given" : why.c_str());
    return code;
}

}  // namespace

int QXLHaulControl::prepareParties()
{
    clearErrorMessage();
    QXLHaulSerializerSP serializer = createSerializer();
    if (!serializer)
        return partyNotMade("serializer");
    // Cleared again so that a reason left by the serializer's maker can't be taken for the
    // deserializer's.
    clearErrorMessage();
    QXLHaulDeserializerSP deserializer = createDeserializer();
    if (!deserializer)
        return partyNotMade("deserializer");
    prepareAgent(serializer.get());
    prepareAgent(deserializer.get());
    clearErrorMessage();
    int refused = serializer->init(m_source, m_serializerParams);
    // The deserializer is initialised only if the serializer accepted, so a refusal's code is
    // always the first party's that refused.
    if (refused == 0) {
        clearErrorMessage();
        refused = deserializer->init(m_destination, m_deserializerParams);
    }
    if (refused != 0)
        return partyRefused(refused);
    // Both members are set only when both parties were made and accepted.
    m_serializer = serializer;
    m_deserializer = deserializer;
    return 0;
}

QXLHaulControl::~QXLHaulControl()
{
    logout();
}

int QXLHaulControl::prepareAndProcess()
{
    clearErrorMessage();
    int result = prepareParties();
    if (result == 0) {
        result = process();
        // finish may set its own error text, so process's text is saved here and put back after
        // both calls.
        const std::string text = getErrorMessage();
        m_serializer->finish();
        m_deserializer->finish();
        setErrorMessage("%s", text.c_str());
    }
    const std::string text = getErrorMessage();
    logout();
    setErrorMessage("%s", text.c_str());
    return result;
}

void QXLHaulControl::logout()
{
    std::map<QXLEID, std::string> logins;
    // Swapped out first, so the map is already empty during the logouts and a second call, such as
    // the destructor's, sends none of them again.
    logins.swap(m_logins);
    for (const auto& login : logins)
        QXLHaulLogout(login.first, login.second);
}

int QXLHaulControl::checkConnectionParams(QXLConnectionInfoSP connection, QXLEID& node)
{
    if (!connection) {
        setErrorMessage("The transfer names no connection information");
        return -1;
    }
    // The login waits like the stages: at most this control's time-out.
    QXLAgentWaitLimits limits = QXLAgentWaitScope::current();
    if (requestTimeout() > 0)
        limits.totalS = requestTimeout();
    QXLAgentWaitScope wait(limits);
    std::string token;
    const int result = QXLHaulConnect(*connection, node, token);
    // Only a full login (0) stores a token; a result of 1 or -1 leaves m_logins unchanged.
    if (result == 0)
        m_logins[node] = token;
    return result;
}

std::string QXLHaulControl::getLoginToken(const QXLEID& node) const
{
    auto it = m_logins.find(node);
    return it == m_logins.end() ? std::string() : it->second;
}

void QXLHaulControl::prepareAgent(QXLHaulSerializerBasePrototype* party)
{
    auto* agent = dynamic_cast<QXLHaulSerializerBaseAgentPrototype*>(party);
    if (agent == nullptr)
        return;
    const std::string token = getLoginToken(agent->getEID());
    // A token the agent already has is kept, and so is a positive time-out already set on the
    // agent.
    if (!agent->hasLoginToken() && !token.empty())
        agent->setLoginToken(token);
    const int32_t timeout = requestTimeout();
    if (agent->getContext()->getTimeout() <= 0 && timeout > 0)
        agent->timeout(timeout, true);
}

int32_t QXLHaulControl::requestTimeout()
{
    // A control that is not also a request has no time-out and gives 0, which callers read as
    // none.
    QXLRequest* request = dynamic_cast<QXLRequest*>(this);
    return request != nullptr ? request->getContext()->getTimeout() : 0;
}

}  // namespace QXL
