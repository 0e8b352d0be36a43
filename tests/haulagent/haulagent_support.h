// A stage operator on the stage-operator base, agent parties that call it, and
// an agent transport that delivers their stage requests to it in this process
// as if they came from a chosen node.
#pragma once

#include <QXL/QXLError.h>
#include <QXL/QXLHaulAgent.h>
#include <QXL/QXLHaulOperator.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLOpSync.h>
#include <QXL/QXLSecurity.h>
#include <QXL/QXLTransferTypes.h>
#include <QXL/QXLWriterTemplates.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace HaulAgentTest {

using namespace QXL;

// The target every StageAgent sends to and the only target StageTransport accepts; any other
// target fails with -1.
const char* const STAGE_OPERATOR = "haul_test_stage";
// Two peers' node ids, for transports that play either side.
const QXLEID NODE_A(0x1111, 0xa);
const QXLEID NODE_B(0x2222, 0xb);

// The party on the stage operator's node. It keeps what "remember" was given.
class StageParty : public QXLHaulSerializerPrototype, public QXLHaulSerializerBaseLocalPrototype {
public:
    // The operator passes an access built on itself, through which the party's progress reaches
    // the current request.
    explicit StageParty(QXLAccessProviderSP access) : QXLHaulSerializerBaseLocalPrototype(access) {}
    QXLHaulSerializerBasePrototype* getThis() override { return this; }

    // Records itself in lastRemembering so tests can reach the operator-side party. Each stage
    // method here opens with beginCommand and closes with endStage or endStageWithAnswer.
    int remember(int value)
    {
        lastRemembering = this;
        beginCommand();
        m_value = value;
        return endStage(0);
    }
    // Answers what was remembered (-1: nothing) under 1704, with a progress
    // notice naming it.
    int recall()
    {
        beginCommand();
        // The notice includes m_value, so it is "recalling -1" when nothing has been remembered.
        getContextLocal()->freportProgress("recalling %d", m_value);
        // The answer goes under 1704, where the agents read it.
        return endStageWithAnswer(newQXLWriterData(m_value, QXLWriterInt(), 1704));
    }
    // The same value as the answer element itself.
    int recallBare()
    {
        beginCommand();
        // No id is given, so the agent must read with id 0 to reach the element.
        return endStageWithAnswer(newQXLWriterData(m_value, QXLWriterInt()));
    }
    // The backup id of the parameters, Base64-coded under 1962.
    int backupId()
    {
        beginCommand();
        // Parameters of any other kind cast to null and give the text "<other kind>".
        auto* params = dynamic_cast<QXLRestoreSerializerParams*>(getParams().get());
        m_text = params != nullptr ? params->backupId : "<other kind>";
        return endStageWithAnswer(newQXLWriterData(m_text, QXLWriterStringBase64(), 1962));
    }
    int fail()
    {
        beginCommand();
        // The text and the code -7 reach the agent as the remote error.
        setErrorMessage("The backup storage is full");
        return endStage(-7);
    }
    int quiet()
    {
        beginCommand();
        return endStage(0);
    }
    // Counts calls so tests can see that an agent's finish reached the party.
    int finish() override
    {
        ++finished;
        return 0;
    }

    // Static and shared by every StageParty in the process, so tests compare against a value read
    // before they act.
    static inline std::atomic<int> finished{0};
    static inline std::atomic<StageParty*> lastRemembering{nullptr};
    // Reports progress outside any stage.
    void reportBetweenStages() { getContextLocal()->freportProgress("%s", "between stages"); }

private:
    // -1 until "remember" stores a value.
    int m_value = -1;
    std::string m_text;
};

class StageOperator : public QXLHaulControlOperatorPrototype {
public:
    StageOperator()
    {
        // "last" runs quiet, but isLastStage picks it out so the party is dropped after it; the
        // row with an empty name ends the table.
        static const QXLOpMethodEntry rows[] = {
            {"remember", method(&StageOperator::remember), 0, nullptr},
            {"recall", method(&StageOperator::recall), 0, nullptr},
            {"recall_bare", method(&StageOperator::recallBare), 0, nullptr},
            {"backup_id", method(&StageOperator::backupId), 0, nullptr},
            {"fail", method(&StageOperator::fail), 0, nullptr},
            {"quiet", method(&StageOperator::quiet), 0, nullptr},
            {"last", method(&StageOperator::quiet), 0, nullptr},
            {"", nullptr, 0, nullptr},
        };
        addMethods(rows);
    }

    // Incoming parameters are always read into restore parameters.
    QXLHaulParamsSP newParams() override { return QXLHaulParamsSP(new QXLRestoreSerializerParams); }
    int deserializeParams(const QXLMessageIterator* it, QXLHaulParamsSP params) override
    {
        auto* p = dynamic_cast<QXLRestoreSerializerParams*>(params.get());
        // Only restore parameters can be read or written; any other kind gives -1.
        return p == nullptr ? -1 : it->getObj(*p, 0);
    }
    int serializeParams(QXLHaulParamsSP params, QXLMessageIterator* it) override
    {
        auto* p = dynamic_cast<QXLRestoreSerializerParams*>(params.get());
        return p == nullptr ? -1 : it->putObj(*p, 0);
    }
    // Called when a stage arrives for a transfer with no kept party, so made counts the parties
    // created. The access holds QXLOperatorSP(this), which is why TearDown releases the parties.
    QXLHaulPartySP createSerializer() override
    {
        ++made;
        boost::intrusive_ptr<QXLOpSyncAccessPrototype> access =
            QXLOpSyncAccessPrototype::createInstance("", QXLOperatorSP(this));
        // Progress is unmuted so recall's notice reaches the requester's handler.
        access->muteProgress(false);
        return QXLHaulPartySP(new StageParty(access));
    }
    // Only "last" ends the transfer on the operator's side.
    bool isLastStage(const std::string& stage) const override { return stage == "last"; }

    std::atomic<int> made{0};

private:
    // Null when no party is current; each stage handler then does nothing.
    StageParty* party() { return dynamic_cast<StageParty*>(getCurrentParty().get()); }

    void remember(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        int value = 0;
        // With no 1260 input the stage answers 400 and the party is never called.
        if (in->getValue(value, 1260) != 0) {
            addError(out, QXLErrors, 400, "param required");
            return;
        }
        if (StageParty* p = party())
            p->remember(value);
    }
    void recall(QXLMessageIterator*, QXLMessageIterator*)
    {
        if (StageParty* p = party())
            p->recall();
    }
    void recallBare(QXLMessageIterator*, QXLMessageIterator*)
    {
        if (StageParty* p = party())
            p->recallBare();
    }
    void backupId(QXLMessageIterator*, QXLMessageIterator*)
    {
        if (StageParty* p = party())
            p->backupId();
    }
    void fail(QXLMessageIterator*, QXLMessageIterator*)
    {
        if (StageParty* p = party())
            p->fail();
    }
    void quiet(QXLMessageIterator*, QXLMessageIterator*)
    {
        if (StageParty* p = party())
            p->quiet();
    }
};

// The agent of the test party. Its parameters are restore serializer ones.
class StageAgent : public QXLHaulSerializerPrototype, public QXLHaulSerializerBaseAgentPrototype {
public:
    // The target is fixed to STAGE_OPERATOR; the factory's createNew can replace it with a
    // non-empty name.
    StageAgent(const QXLEID& node, QXLAccessProviderSP access)
        : QXLHaulSerializerBaseAgentPrototype(node, access, STAGE_OPERATOR, 0)
    {
    }
    QXLHaulSerializerBasePrototype* getThis() override { return this; }

    // Only restore parameters are sent; for any other kind this returns -1 and the stage is never
    // sent.
    int serializeParams(QXLHaulParamsSP params, QXLMessageIterator* it) override
    {
        auto* p = dynamic_cast<QXLRestoreSerializerParams*>(params.get());
        return p == nullptr ? -1 : it->putObj(*p, 0);
    }
    int deserializeParams(const QXLMessageIterator* it, QXLHaulParamsSP params) override
    {
        auto* p = dynamic_cast<QXLRestoreSerializerParams*>(params.get());
        return p == nullptr ? -1 : it->getObj(*p, 0);
    }
};

// No parameter hooks are overridden, so its base refuses any kind of parameters.
class StageDeserializerAgent : public QXLHaulDeserializerPrototype, public QXLHaulSerializerBaseAgentPrototype {
public:
    StageDeserializerAgent(const QXLEID& node, QXLAccessProviderSP access)
        : QXLHaulSerializerBaseAgentPrototype(node, access, STAGE_OPERATOR, 0)
    {
    }
    QXLHaulSerializerBasePrototype* getThis() override { return this; }
};

typedef std::shared_ptr<QXLMessage> MessageSP;

// The message is created by the library's factory and released through destroy rather than delete,
// which the custom deleter does.
inline MessageSP newMessage()
{
    MessageSP message(QXLMessage::getFactory()->createNew(), [](QXLMessage* m) { m->destroy(); });
    message->init(0);
    return message;
}

// Delivers stage requests to one stage operator, as text, with the client
// set to the node and key of setSender (a local client while none is set),
// let in by a grant of the stage operator unless granted is false (a peer let
// in by its login, or by nothing). The last request's text is kept
// (lastRequest).
class StageTransport : public QXLAgentTransport {
public:
    explicit StageTransport(StageOperator& op) : m_op(op) {}

    // A default node makes later sends act as a local client; key and granted shape the peer
    // identity.
    void setSender(const QXLEID& node, const std::string& key = std::string(), bool granted = true)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_sender = node;
        m_key = key;
        m_granted = granted;
    }
    std::string lastRequest()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lastRequest;
    }

    // Counts every call, refused ones included. Copies the sender settings under the lock so a
    // setSender from another thread cannot mix two settings, then passes the request to the
    // operator through its text, the same way a message that really travelled would arrive.
    int send(const QXLEID&, const std::string& target, const QXLMessage& request, QXLMessage& answer,
             const QXLProgressSink& progress) override
    {
        ++sent;
        if (target != STAGE_OPERATOR) {
            setErrorMessage("No operator '%s' here", target.c_str());
            return -1;
        }
        QXLEID sender;
        std::string key;
        bool granted;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            sender = m_sender;
            key = m_key;
            granted = m_granted;
            m_lastRequest = request.toString();
        }
        MessageSP received = newMessage();
        // Text the message cannot load fails the send with -1.
        if (received->load(request.toString(), 0) != 0)
            return -1;
        std::string command;
        received->getHeader("command", command);
        MessageSP reply = newMessage();
        {
            // A valid sender acts as a peer with its key, granted the target unless granted is
            // false; otherwise the client is local.
            QXLClientIdentity peer = QXLClientIdentity::peer(sender, key);
            if (granted)
                peer = peer.withGrant(target);
            // The client and request scopes stay open only around handleIncoming, so the
            // operator's handlers see this identity, request and progress sink.
            QXLClientScope client(sender.isValid() ? peer : QXLClientIdentity::local());
            QXLOpRequestScope scope(received.get(), command, progress);
            QXLMessageIterator in(received.get());
            QXLMessageIterator out(reply.get());
            m_op.handleIncoming(command, &in, &out);
        }
        std::string id;
        // The request's ID is copied to the reply so the answer matches the request it came from.
        if (received->getID(id) == 0)
            reply->setID(id);
        return answer.load(reply->toString(), 0);
    }

    std::atomic<int> sent{0};

private:
    StageOperator& m_op;
    std::mutex m_mutex;
    QXLEID m_sender;
    std::string m_key;
    bool m_granted = true;
    std::string m_lastRequest;
};

}  // namespace HaulAgentTest
