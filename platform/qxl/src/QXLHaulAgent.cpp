#include <QXL/QXLHaulAgent.h>

#include <QXL/QXLError.h>
#include <QXL/QXLHaulOperator.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLTransferTypes.h>

#include <atomic>

namespace QXL {

const char* const QXLHaulSerializerBaseAgentPrototype::HAUL_TRANSFER = "haul_transfer";
const char* const QXLHaulSerializerBaseAgentPrototype::FINISH_STAGE = "haul_finish";
const char* const QXLHaulSerializerBaseAgentPrototype::HAUL_TOKEN = "haul_token";

namespace {
std::atomic<int> s_noProgressLimit{300};

// A login or logout waits like a stage: at most the caller's limits, and never
// longer than the no-progress limit without an answer.
QXLAgentWaitLimits loginLimits()
{
    QXLAgentWaitLimits limits = QXLAgentWaitScope::current();
    if (limits.idleS <= 0)
        limits.idleS = s_noProgressLimit;
    return limits;
}
}  // namespace

void QXLHaulSerializerBaseAgentPrototype::setNoProgressLimit(int seconds)
{
    s_noProgressLimit = seconds < 0 ? 0 : seconds;
}

int QXLHaulSerializerBaseAgentPrototype::noProgressLimit()
{
    return s_noProgressLimit;
}

QXLHaulSerializerBaseAgentPrototype::QXLHaulSerializerBaseAgentPrototype(const QXLEID& node,
                                                                         QXLAccessProviderSP access,
                                                                         const std::string& target, int flags)
    : QXLRequestModificatorAgent<QXLHaulSerializerBasePrototype>(node, access),
      m_transferId(QXLMessage::generateID()),
      m_flags(flags)
{
    setTarget(target);
}

int QXLHaulSerializerBaseAgentPrototype::serializeParams(QXLHaulParamsSP, QXLMessageIterator*)
{
    return -1;
}

int QXLHaulSerializerBaseAgentPrototype::deserializeParams(const QXLMessageIterator*, QXLHaulParamsSP)
{
    return -1;
}

QXLMessageIterator* QXLHaulSerializerBaseAgentPrototype::beginStage(const char* name)
{
    QXLMessageIterator* it = beginCommand(name != nullptr ? name : "", 0, std::string());
    m_stageBroken = it->putValue(m_transferId, std::string(HAUL_TRANSFER)) != 0;
    if (hasLoginToken() && !m_stageBroken)
        m_stageBroken = it->putValue(getLoginToken(), std::string(HAUL_TOKEN)) != 0;
    QXLHaulParamsSP params = getParams();
    if (params && !m_stageBroken) {
        if (it->addChild(std::string(QXLHaulControlOperatorPrototype::HAUL_PARAMS)) != 0)
            m_stageBroken = true;
        else {
            if (serializeParams(params, it) != 0)
                m_stageBroken = true;
            it->leaveChild();
        }
    }
    it->reset();
    return it;
}

int QXLHaulSerializerBaseAgentPrototype::endStage()
{
    return endStageWithAnswer(nullptr);
}

int QXLHaulSerializerBaseAgentPrototype::endStageWithAnswer(QXLMsgReader* reader)
{
    if (m_stageBroken) {
        delete reader;
        m_stageBroken = false;
        setErrorMessage("The transfer parameters can't be written into the stage request");
        return -1;
    }
    QXLAgentWaitLimits limits;
    const int32_t timeout = getContext()->getTimeout();
    limits.totalS = timeout > 0 ? timeout : 0;
    limits.idleS = s_noProgressLimit;
    QXLAgentWaitScope wait(limits);
    return endCommandWithAnswer(reader);
}

int QXLHaulSerializerBaseAgentPrototype::callStage(const char* name)
{
    std::unique_ptr<QXLMessageIterator> it(beginStage(name));
    return endStage();
}

int QXLHaulSerializerBaseAgentPrototype::callStageWithSimpleParameterOut(const char* name, int* output, int id)
{
    std::unique_ptr<QXLMessageIterator> it(beginStage(name));
    if (id != 0)
        return endStageWithAnswer(new QXLMsgReaderData<int, QXLReaderIDT<int, QXLReaderInt>>(
            output, QXLReaderID(QXLReaderInt(), id, 1)));
    return endStageWithAnswer(new QXLMsgReaderData<int, QXLReaderInt>(output, QXLReaderInt()));
}

int QXLHaulSerializerBaseAgentPrototype::callStageWithSimpleParameterOutBase64(const char* name,
                                                                               std::string* output, int id)
{
    std::unique_ptr<QXLMessageIterator> it(beginStage(name));
    return endStageWithAnswer(new QXLMsgReaderData<std::string, QXLReaderIDT<int, QXLReaderStringBase64>>(
        output, QXLReaderID(QXLReaderStringBase64(), id, 1)));
}

int QXLHaulSerializerBaseAgentPrototype::finish()
{
    return callStage(FINISH_STAGE);
}

int QXLHaulLogin(const QXLEID& node, const std::string& address, const std::string& user,
                 const std::string& password, std::string& token)
{
    token.clear();
    if (!node.isValid() || node == QXLEID::EID_LOCAL || node == QXLConfiguration::getLocalEID())
        return 0;
    if (user.empty()) {
        setErrorMessage("A user name is required for %s", address.c_str());
        return -1;
    }
    QXLAgentWaitScope wait(loginLimits());
    QXLRawRequestAgent request(node, QXLAccessProviderSP());
    std::unique_ptr<QXLMessageIterator> it(request.beginCommand("login", 0, "agent_login"));
    it->putValue(user, std::string("user"));
    it->putValue(password, std::string("password"));
    std::string answered;
    const int result = request.endCommandWithAnswer(
        new QXLMsgReaderData<std::string, QXLReaderIDT<std::string, QXLReaderString>>(
            &answered, QXLReaderID(QXLReaderString(), std::string("token"), 1)));
    if (result != 0)
        return result;
    token = answered;
    return 0;
}

int QXLHaulLogout(const QXLEID& node, const std::string& token)
{
    if (token.empty())
        return 0;
    QXLAgentWaitScope wait(loginLimits());
    QXLRawRequestAgent request(node, QXLAccessProviderSP());
    request.setLoginToken(token);
    std::unique_ptr<QXLMessageIterator> it(request.beginCommand("logout", 0, "agent_login"));
    return request.endCommandWithAnswer(nullptr);
}

int QXLHaulConnect(const QXLConnectionInfo& connection, QXLEID& node, std::string& token)
{
    token.clear();
    QXLEID resolved;
    const int found = getAgentNodeAddresses().resolve(connection.address, resolved);
    if (found < 0)
        return -1;
    node = resolved;
    if (found > 0)
        return 1;
    std::string received;
    const int result =
        QXLHaulLogin(node, connection.address, connection.credentials.name.get(), connection.password, received);
    if (result != 0)
        return -1;  // a refusal's own code may be positive, which callers read as this node
    if (received.empty()) {
        setErrorMessage("The node at %s answered its login without a token", connection.address.c_str());
        return -1;
    }
    token = received;
    return 0;
}

}  // namespace QXL
