// The environment manager of another node, reached through that node's agent:
// each call is one request to the node's environment manager operator.
// - QXL::QXLEnvMAgentT<X>: the framework's agent form (the request frame and
//   the calls); X is the functional the request options answer.
// - QXP::QXPEnvMAgent: the plug-in set's agent, whose requests go to
//   "qxpenvm".
// Only the calls the plug-ins make on another node are offered.
#pragma once

#include <QXL/QXLElementIds.h>
#include <QXL/QXLError.h>
#include <QXL/QXLHaulAgent.h>
#include <QXL/QXLRequestAgent.h>

#include <memory>
#include <string>

namespace QXL {

template <class X>
class QXLEnvMAgentT : public QXLRequestModificatorAgent<X> {
public:
    QXLEnvMAgentT(const QXLEID& node, QXLAccessProviderSP access, const std::string& target)
        : QXLRequestModificatorAgent<X>(node, access)
    {
        this->setTarget(target);
    }
    ~QXLEnvMAgentT() override;

    // Starts the VM eid on the node ("start" with the id under 1866). 0, or the
    // answer's code (-1 when no answer came) with the node's text as this
    // thread's error text. A node other than this one is waited for at most
    // the request's time-out, and no longer than the transfers' no-progress
    // limit without progress or the answer.
    int start(const QXLEID& eid) { return call("start", eid); }

private:
    int call(const char* command, const QXLEID& eid)
    {
        std::unique_ptr<QXLMessageIterator> it(this->beginCommand(command, 0, this->getTarget()));
        if (it->putObj(eid, QXL::ID_EID) != 0) {
            setErrorMessage("The VM id can't be written into the request");
            return -1;
        }
        QXLAgentWaitLimits limits;
        const int32_t timeout = this->getContext()->getTimeout();
        limits.totalS = timeout > 0 ? timeout : 0;
        limits.idleS = QXLHaulSerializerBaseAgentPrototype::noProgressLimit();
        QXLAgentWaitScope wait(limits);
        return this->endCommandWithAnswer(nullptr);
    }
};

template <class X>
QXLEnvMAgentT<X>::~QXLEnvMAgentT() = default;

}  // namespace QXL

namespace QXP {

class QXPEnvMAgent : public QXL::QXLEnvMAgentT<QXPEnvMAgent> {
public:
    // The operator the requests go to.
    static const char* const TARGET;

    QXPEnvMAgent(const QXL::QXLEID& node, QXL::QXLAccessProviderSP access);
    ~QXPEnvMAgent() override;

    QXPEnvMAgent* getThis() override { return this; }
};

}  // namespace QXP
