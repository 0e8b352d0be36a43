#include <QXL/QXLHaulOperator.h>

#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLRequest.h>

namespace QXL {

const char* const QXLHaulControlOperatorPrototype::HAUL_PARAMS = "haul_params";

namespace {

// Passes the party's progress to the requester of the stage request.
class StageProgress : public QXLRequestSyncHandlerPrototype {
public:
    explicit StageProgress(const QXLMessageIterator* request) : m_request(request) {}
    void handleProgress(const QXLRequestProgressData& data) override { QXLOpRequestScope::report(m_request, data); }
    // The outcome is written from the command record once the stage returns.
    void handleError(const QXLRequestErrorData&) override {}

private:
    const QXLMessageIterator* m_request;
};

bool isErrorReply(const QXLMessageIterator* reply)
{
    std::string text;
    return reply->getMessage()->getHeader(QXL_REPLY_ERROR, text) == 0;
}

}  // namespace

QXLHaulPartySP QXLHaulControlOperatorPrototype::getCurrentParty() const
{
    std::lock_guard<std::mutex> guard(m_partiesMutex);
    auto it = m_parties.find(std::this_thread::get_id());
    return it == m_parties.end() ? QXLHaulPartySP() : it->second;
}

void QXLHaulControlOperatorPrototype::process(const std::string& stage, QXLMessageIterator* request,
                                              QXLMessageIterator* reply)
{
    auto method = m_methods.find(stage);
    if (stage.empty() || method == m_methods.end() || method->second.handler == nullptr) {
        addError(reply, QXLErrors, ERROR_UNKNOWN_STAGE, ("The transfer has no stage '" + stage + "'").c_str());
        return;
    }
    QXLHaulPartySP party = createSerializer();
    QXLRequestLocal* local = dynamic_cast<QXLRequestLocal*>(party.get());
    if (!party || local == nullptr) {
        addError(reply, QXLErrors, 1, ("The party of the stage '" + stage + "' can't be made").c_str());
        return;
    }
    QXLHaulParamsSP params = newParams();
    if (request->checkChild(std::string(HAUL_PARAMS)) == 0) {
        QXLMessageIterator at(*request);
        at.enterChild(std::string(HAUL_PARAMS));
        if (!params || deserializeParams(&at, params) != 0) {
            addError(reply, QXLErrors, 400, "The transfer parameters are unreadable");
            return;
        }
    }
    if (party->init(QXLConnectionInfoSP(), params) != 0) {
        addError(reply, QXLErrors, 1, ("The party of the stage '" + stage + "' refused its parameters").c_str());
        return;
    }
    party->sync(QXLRequestHandlerSP(new StageProgress(request)), std::string());

    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> guard(m_partiesMutex);
        m_parties[self] = party;
    }
    struct Release {
        QXLHaulControlOperatorPrototype* op;
        std::thread::id self;
        ~Release()
        {
            std::lock_guard<std::mutex> guard(op->m_partiesMutex);
            op->m_parties.erase(self);
        }
    } release{this, self};

    QXLOperatorFunctionalPrototype::handleIncoming(stage, request, reply);
    if (isErrorReply(reply))
        return;
    if (!local->hasRecord()) {
        addError(reply, QXLErrors, 1, ("The stage '" + stage + "' ended without a result").c_str());
        return;
    }
    const QXLRequestErrorData& record = local->getRecord();
    if (record.code != 0) {
        addError(reply, QXLErrors, record.code, record.text.c_str());
        return;
    }
    const QXLMessage* answer = local->getAnswer();
    if (answer != nullptr) {
        QXLMessageIterator from(answer);
        if (from.enterFirstChild() == 0) {
            from.leaveChild();
            if (reply->copyChildrenFrom(from) != 0) {
                addError(reply, QXLErrors, 1, ("The answer of the stage '" + stage + "' can't be written").c_str());
                return;
            }
        }
    }
    addOk(reply);
}

}  // namespace QXL
