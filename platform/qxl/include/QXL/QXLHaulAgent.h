// The agent side of a haul party: a local object that implements a party's
// interface by sending each of its calls as one named stage request to the
// stage operator of the same role on the party's node (docs/transfer-framework.md).
//
// Every stage request carries, beside its own inputs:
// - the element "haul_transfer": the agent's transfer id, made when the agent
//   is made, so that the stage operator keeps one party for all the stages of
//   this agent (HAUL_TRANSFER). It is "<incarnation>.<random id>": the
//   incarnation names this run of the sending process (incarnation()), so a
//   node whose agent restarted is told apart from its earlier run;
// - the element "haul_params" with the haul parameters written by
//   serializeParams (when the agent has parameters);
// - the element "haul_token" with the login token the party's node answered
//   at the transfer's connection step (when the agent has one; HAUL_TOKEN).
//   The token is never logged.
// finish() sends the stage "haul_finish", which ends and releases that party.
// Between its first stage and finish() (or its end) the agent's transfer is
// kept alive: every keep-alive interval (setKeepAliveInterval) a thread of the
// process sends "haul_keepalive" with the transfer id (and token) to the
// party's node, so a party that waits while another node runs a long stage is
// not taken for abandoned.
// A stage to another node waits at most the request's time-out, and fails
// earlier when neither progress nor the answer came for the no-progress limit.
#pragma once

#include <QXL/QXLHaul.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLReaderTemplates.h>
#include <QXL/QXLRequestAgent.h>

#include <memory>
#include <string>

namespace QXL {

class QXLHaulSerializerBaseAgentPrototype
    : public QXLRequestModificatorAgent<QXLHaulSerializerBasePrototype>,
      public virtual QXLHaulSerializerBasePrototype {
public:
    // The element of a stage request that holds the transfer id.
    static const char* const HAUL_TRANSFER;
    // The stage that ends the transfer's party on the remote node.
    static const char* const FINISH_STAGE;
    // The element of a stage request that holds the login token.
    static const char* const HAUL_TOKEN;
    // The stage that tells the remote node the transfer's party is still wanted.
    static const char* const KEEP_ALIVE_STAGE;

    // This run of the process: 16 hexadecimal digits of its start time in
    // microseconds since the epoch, "-" and 8 random hexadecimal digits. A
    // later run of a node's agent has a greater start time.
    static const std::string& incarnation();
    // The incarnation a transfer id carries ("" when it carries none).
    static std::string incarnationOf(const std::string& transferId);
    // True when incarnation a names a later run than b (both as incarnation()
    // makes them; false when either is empty or malformed).
    static bool isLaterIncarnation(const std::string& a, const std::string& b);

    // Stages go to the operator named target on node; flags are kept for the
    // framework (0 everywhere in this system). When access is the access of a
    // node logged into (QXLHaulNodeAccess) and that node is node, its login
    // token goes with every stage.
    QXLHaulSerializerBaseAgentPrototype(const QXLEID& node, QXLAccessProviderSP access, const std::string& target,
                                        int flags);
    // Stops the keep-alives of this transfer.
    ~QXLHaulSerializerBaseAgentPrototype() override;

    // Nothing to prepare or connect on this side.
    int create() override { return 0; }
    int createConnectorFromSelf() override { return 0; }
    // Ends the party of this transfer on the remote node.
    int finish() override;

    // Parameter hooks: write params at it / read them from it; -1 when params
    // are of another kind. The agent base knows no kind, so both refuse.
    virtual int serializeParams(QXLHaulParamsSP params, QXLMessageIterator* it);
    virtual int deserializeParams(const QXLMessageIterator* it, QXLHaulParamsSP params);

    QXLHaulSerializerBasePrototype* getThis() override { return this; }

    // The seconds a remote stage may go without progress or an answer before
    // it fails (process-wide; 0: no such limit). A stage waits at most its
    // request's time-out (timeout(), 0: none) in all.
    static void setNoProgressLimit(int seconds);
    static int noProgressLimit();
    // The seconds between two keep-alives of an open transfer (process-wide;
    // default 60, 0: none). It must stay well below the idle limit of the
    // parties' nodes (QXLHaulControlOperatorPrototype::setDefaultIdleLimit).
    static void setKeepAliveInterval(int seconds);
    static int keepAliveInterval();

    const std::string& getTransferId() const { return m_transferId; }
    int getFlags() const { return m_flags; }

    // The login token sent with every stage, as the element "haul_token" and
    // as the request's login (QXLRequestAgent::setLoginToken; empty: none is
    // sent: the node is this one, or grants this agent's node the stages).
    bool hasLoginToken() const { return !getLoginToken().empty(); }

    // Starts the stage request name: a new iterator at the top of its argument
    // tree, owned by the caller.
    QXLMessageIterator* beginStage(const char* name);
    // Sends the stage begun last and waits: 0, or the stage's failure code with
    // the remote error text as this thread's error text.
    int endStage();
    // The same; on success reader (taken over) reads the answer.
    int endStageWithAnswer(QXLMsgReader* reader);
    // A whole stage without input or answer.
    int callStage(const char* name);

    // The stage's int answer: from the child element id (required), or from
    // the answer element itself when id is 0.
    int callStageWithSimpleParameterOut(const char* name, int* output, int id);
    // The stage's text answer, Base64-coded in the child element id (required).
    int callStageWithSimpleParameterOutBase64(const char* name, std::string* output, int id);
    // Sends value under the element id with the stage request.
    template <class T>
    int callStageWithComplexParameterIn(const char* name, const T& value, int id)
    {
        std::unique_ptr<QXLMessageIterator> it(beginStage(name));
        it->putObj(value, id);
        return endStage();
    }

private:
    std::string m_transferId;
    int m_flags;
    bool m_stageBroken = false;
    bool m_keptAlive = false;  // registered for keep-alives
    bool m_finishing = false;  // finish() sends its stage
};

// The access to a node that a transfer's connection step logged into: the
// node, the token it answered (empty for this node) and the access provider
// of the requester the transfer runs for. An agent made on it for that node
// sends the token with its stages.
class QXLHaulNodeAccess : public QXLAccessProviderPrototype, public QXLAgentLoginAccess {
public:
    QXLHaulNodeAccess(const QXLEID& node, const std::string& token, QXLAccessProviderSP requester)
        : m_node(node), m_token(token), m_requester(std::move(requester))
    {
    }
    const QXLEID& node() const { return m_node; }
    const std::string& token() const { return m_token; }
    const QXLEID& loginNode() const override { return m_node; }
    const std::string& loginToken() const override { return m_token; }
    const QXLAccessProviderSP& requester() const { return m_requester; }

private:
    QXLEID m_node;
    std::string m_token;
    QXLAccessProviderSP m_requester;
};

// The connection step of a transfer: logs into node (reached at address) as
// user with password. 0 and the token node gave; this node needs no login (0,
// empty token, nothing sent). -1 with "A user name is required for <address>"
// when user is empty; otherwise the node's refusal (its code and text). The
// password travels only inside the peer link and is kept nowhere.
int QXLHaulLogin(const QXLEID& node, const std::string& address, const std::string& user,
                 const std::string& password, std::string& token);

// Ends the login token gave on node (nothing to do for an empty token). 0, or
// the node's refusal or -1 when it can't be reached, with the error text.
int QXLHaulLogout(const QXLEID& node, const std::string& token);

// The connection step of a transfer (shared by the controls' connection
// checks): maps connection's address to a node (QXLAgentNodeAddresses) and
// logs in there with the connection's user name and password. 1: this node
// (node = this agent's id, empty token, no login); 0: the one listed peer whose
// host the address is, logged into (node and token filled); -1 with the
// error text (a refusal's own text): no address, an address of no node
// or of more than one, a peer without a user name ("A user name is required
// for <address>"), a refused login or a node that can't be reached. The
// password is kept nowhere and never logged.
int QXLHaulConnect(const QXLConnectionInfo& connection, QXLEID& node, std::string& token);

}  // namespace QXL
