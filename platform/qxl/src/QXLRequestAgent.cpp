#include <QXL/QXLRequestAgent.h>

#include <QXL/QXLError.h>
#include <QXL/QXLRequestProgressData.h>
#include <QXL/QXLUtils.h>

namespace QXL {

namespace {

std::mutex transportMutex;

std::shared_ptr<QXLAgentTransport>& transportSlot()
{
    static std::shared_ptr<QXLAgentTransport> transport = std::make_shared<QXLLocalAgentTransport>();
    return transport;
}

std::shared_ptr<QXLMessage> newMessage()
{
    QXLMessage* message = QXLMessage::getFactory()->createNew();
    message->init(0);
    return std::shared_ptr<QXLMessage>(message, [](QXLMessage* m) { m->destroy(); });
}

}  // namespace

void setAgentTransport(std::shared_ptr<QXLAgentTransport> transport)
{
    std::lock_guard<std::mutex> guard(transportMutex);
    transportSlot() = transport ? transport : std::make_shared<QXLLocalAgentTransport>();
}

std::shared_ptr<QXLAgentTransport> getAgentTransport()
{
    std::lock_guard<std::mutex> guard(transportMutex);
    return transportSlot();
}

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
    Component component;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::map<std::string, Component>::const_iterator it = m_components.find(target);
        if (it == m_components.end()) {
            setErrorMessage("No agent component '%s' to send the request to", target.c_str());
            return -1;
        }
        component = it->second;
    }
    // The request crosses as text, the way it would cross a wire.
    std::shared_ptr<QXLMessage> received = newMessage();
    if (received->load(request.toString(), 0) != 0)
        return -1;
    QXLMessageIterator in(received.get());
    std::string command;
    in.getValue(command, std::string("command"));
    std::shared_ptr<QXLMessage> reply = newMessage();
    QXLMessageIterator out(reply.get());
    out.addChild(std::string("result"));
    std::string text;
    int code;
    if (in.enterChild(std::string("args")) != 0) {
        code = -1;
        text = "The request has no arguments";
    } else {
        code = component(command, in, out, text, progress);
    }
    out.reset();
    out.putValue(intToStr(code), std::string("code"));
    out.putValue(text, std::string("text"));
    if (code != 0)
        out.putValue(std::string("1"), std::string("error"));
    return answer.load(reply->toString(), 0);
}

QXLRequestAgent::QXLRequestAgent(const QXLEID& eid, QXLAccessProviderSP access)
    : m_eid(eid), m_access(std::move(access))
{
}

QXLRequestAgent::~QXLRequestAgent() = default;

int QXLRequestAgent::beginTransaction()
{
    m_inTransaction = true;
    return 0;
}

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

QXLMessageIterator* QXLRequestAgent::beginCommandInternal(int, const std::string& target)
{
    m_building = newMessage();
    m_buildingTarget = target.empty() ? m_target : target;
    return new QXLMessageIterator(m_building.get());
}

QXLMessageIterator* QXLRequestAgent::addCommand(QXLMessageIterator* it, const std::string& command, int id,
                                                const std::string& target)
{
    it->reset();
    it->putValue(target.empty() ? m_target : target, std::string("target"));
    it->putValue(command, std::string("command"));
    it->putValue(intToStr(id), std::string("id"));
    it->addChild(std::string("args"));
    return it;
}

int QXLRequestAgent::endCommandWithAnswer(QXLMsgReader* reader)
{
    Command command;
    command.reader.reset(reader);
    if (!m_building) {
        setErrorMessage("No command was begun on this request");
        return -1;
    }
    command.message.swap(m_building);
    command.target = m_buildingTarget;
    if (m_inTransaction) {
        m_queued.push_back(std::move(command));
        return 0;
    }
    return send(command);
}

int QXLRequestAgent::send(Command& command)
{
    std::shared_ptr<QXLAgentTransport> transport = getAgentTransport();
    QXLRequestContextSP context = getContext();
    std::shared_ptr<QXLMessage> answer = newMessage();
    QXLProgressSink progress = [context](const QXLRequestProgressData& data) { context->reportProgress(data); };
    if (transport->send(m_eid, command.target, *command.message, *answer, progress) != 0)
        return -1;
    QXLMessageIterator it(answer.get());
    int code = -1;
    std::string text;
    if (it.getValue(text, std::string("code")) != 0 || !strToInt(text, code)) {
        setErrorMessage("The answer of '%s' carries no result code", command.target.c_str());
        return -1;
    }
    // An answer marked as an error fails whatever its code (an operator may
    // answer an error with code 0).
    if (code != 0 || it.checkChild(std::string("error")) == 0) {
        text.clear();
        it.getValue(text, std::string("text"));
        setErrorMessage("%s", text.c_str());
        return code != 0 ? code : -1;
    }
    if (!command.reader)
        return 0;
    if (it.enterChild(std::string("result")) != 0) {
        setErrorMessage("The answer of '%s' carries no result", command.target.c_str());
        return -1;
    }
    return command.reader->read(it);
}

}  // namespace QXL
