// What an operator hands the local functional that serves one request: a
// synchronous access bound to the operator, and a request handler that passes
// the functional's progress to the requester and writes its failure into the
// reply.
#pragma once

#include <QXL/QXLAccessProvider.h>
#include <QXL/QXLOperator.h>
#include <QXL/QXLRequest.h>

#include <map>
#include <mutex>
#include <string>

namespace QXL {

// An access provider whose requests run synchronously within a request of
// the operator. Progress of the requests made on it is muted until
// muteProgress(false); functionals that pass their sub-requests' progress on
// read isProgressMuted().
class QXLOpSyncAccessPrototype : public QXLAccessProviderPrototype {
public:
    static boost::intrusive_ptr<QXLOpSyncAccessPrototype> createInstance(const std::string& name, QXLOperatorSP op);

    void muteProgress(bool mute) { m_muted = mute; }
    bool isProgressMuted() const { return m_muted; }
    const std::string& getName() const { return m_name; }
    QXLOperatorSP getOperator() const { return m_operator; }

private:
    QXLOpSyncAccessPrototype(const std::string& name, QXLOperatorSP op) : m_name(name), m_operator(std::move(op)) {}

    std::string m_name;
    QXLOperatorSP m_operator;
    std::atomic<bool> m_muted{true};
};

// The handler a functional runs under while the operator's request waits for
// it. Progress goes to the requester of request. An error is answered into
// reply: its code is translated through codes (when given and listed; other
// codes pass unchanged), its text formatted with texts (QXLOperatorFunctionalPrototype::addError).
// The request and reply must outlive the handler's use, which ends when the
// operator's handler returns.
class QXLOpRequestSyncHandlerPrototype : public QXLRequestSyncHandlerPrototype {
public:
    QXLOpRequestSyncHandlerPrototype(QXLMessageIterator* request, QXLMessageIterator* reply,
                                     boost::intrusive_ptr<QXLOperatorFunctionalPrototype> op,
                                     const std::map<int, const char*>& texts, const std::map<int, int>* codes);

    void handleProgress(const QXLRequestProgressData& data) override;
    void handleError(const QXLRequestErrorData& data) override;

private:
    QXLMessageIterator* m_request;
    QXLMessageIterator* m_reply;
    boost::intrusive_ptr<QXLOperatorFunctionalPrototype> m_operator;
    const std::map<int, const char*>& m_texts;
    const std::map<int, int>* m_codes;
    std::mutex m_replyMutex;
};

}  // namespace QXL
