// The base of the operators that answer the stages of a haul on the node of a
// party (the remote ends of the agent-side parties).
//
// For each stage request (command = stage name) the base:
//   1. looks the stage up in the method table: an unknown stage is answered
//      with 3304 (ERROR_UNKNOWN_STAGE);
//   2. checks the login: a request that carries a login token (element
//      "haul_token") is refused with 401 (ERROR_LOGIN) unless the process's
//      token check (setTokenCheck) holds the token for the key the sending
//      peer authenticated with, and unless it is the token the transfer's
//      first stage carried. A kept transfer uses its token from its first
//      stage to its release (the login is not ended to make room for another
//      of that peer); once the login ended (logged out, unused too long, its
//      account or its peer's key removed) its party is released at the next
//      sweep (every reconfigure(), every stage of a kept transfer; a running
//      stage's party at that stage's end), and a stage or keep-alive of it
//      that reaches the operator is refused with 401 "The login of this
//      transfer has ended on this node ..." until the idle limit. A request
//      without one runs only for a local
//      client (this agent's own operators) or a peer the agent host let in
//      by a grant of this node's configuration (QXLClientIdentity::granted);
//      any other peer is refused with 401;
//   3. finds the party: a request that carries a transfer id (element
//      "haul_transfer", sent by every agent-side party) uses the party kept for
//      (sending node, transfer id), made at that transfer's first stage; a
//      transfer id held for another sending node is refused (-1), as is a
//      stage of a transfer whose previous stage still runs. A request without
//      a transfer id gets a party of its own, released with the request;
//   4. for a new party: createSerializer(), the haul parameters read from the
//      request's element "haul_params" (HAUL_PARAMS) into newParams() with
//      deserializeParams (no element: the fresh parameters; unreadable ones:
//      400), and init() with no connection information;
//   5. gives the party this stage's own synchronous progress handler, so that
//      the party's progress reaches this stage's requester;
//   6. runs the stage's handler, which calls the stage on getCurrentParty(),
//      through the frame, which takes the VM gate the stage's row declares
//      (QXLVmGate.h): a kept transfer keeps its holds until its party is
//      released here, and they lapse after the idle limit without a stage or
//      keep-alive;
//   7. writes the reply from the stage's command record: a failure as an
//      error with the record's code and text, a success as the party's answer
//      (or an empty success). A reply the handler already made an error of
//      (a missing argument) stays as it is.
// A kept party is released after the stage "haul_finish" (which calls its
// finish()), after a stage isLastStage() names, or when it was idle longer
// than the idle limit; a sending node holds at most the per-node limit of
// parties at once (more are refused). The stage "haul_keepalive" of a kept
// transfer only marks its party used now (no handler, no party made): the
// sending control keeps a party alive while other nodes run long stages.
// A transfer id carries the incarnation of the sending agent's process
// (QXLHaulSerializerBaseAgentPrototype::incarnation): once a stage of a later
// incarnation of a sending node arrives, the parties of its earlier
// incarnations are released (a party whose stage still runs, when that stage
// ends): that agent restarted, so no later stage of theirs can come.
#pragma once

#include <QXL/QXLHaul.h>
#include <QXL/QXLLoginUse.h>
#include <QXL/QXLOperator.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QXL {

// The framework's signal receiver; process() does nothing here.
class QXLSignalHandlerPrototype {
public:
    virtual void process() {}
    virtual ~QXLSignalHandlerPrototype() = default;
};

class QXLHaulControlOperatorPrototype : public QXLOperatorAsyncPrototype, public QXLSignalHandlerPrototype {
public:
    enum { ERROR_UNKNOWN_STAGE = 3304, ERROR_LOGIN = 401 };
    // The element of a stage request that holds the haul parameters.
    static const char* const HAUL_PARAMS;

    ~QXLHaulControlOperatorPrototype() override = default;

    // Fresh parameters of the operator's kind of haul.
    virtual QXLHaulParamsSP newParams() = 0;
    // Reads params at it (-1 when params is of another kind).
    virtual int deserializeParams(const QXLMessageIterator* it, QXLHaulParamsSP params) = 0;
    // Writes params at it (-1 when params is of another kind).
    virtual int serializeParams(QXLHaulParamsSP params, QXLMessageIterator* it) = 0;
    // The party that answers one stage request.
    virtual QXLHaulPartySP createSerializer() = 0;

    using QXLSignalHandlerPrototype::process;
    // Serves one stage request (steps above).
    virtual void process(const std::string& stage, QXLMessageIterator* request, QXLMessageIterator* reply);

    void handleIncoming(const std::string& command, QXLMessageIterator* request, QXLMessageIterator* reply) override
    {
        process(command, request, reply);
    }

    // The party of the stage request this thread serves (empty outside one).
    QXLHaulPartySP getCurrentParty() const;
    // The VM the current party's parameters name, for the stages whose rows
    // declare it by the transfer (QXLOpVm::kTransfer): the gate's hold is
    // kept in the transfer from its first stage that takes it to the
    // release of its party here, and lapses as the party would (the idle
    // limit) while no stage or keep-alive of it comes.
    void transferVms(QXLEIDList& vms) const override;

    // True for the stage after which a transfer's party is released (none by
    // default; "haul_finish" always releases).
    virtual bool isLastStage(const std::string&) const { return false; }

    typedef std::chrono::steady_clock Clock;
    // Limits of the kept parties: idle time (the process's default until
    // set) and parties per sending node (default 16).
    void setPartyLimits(std::chrono::seconds idle, size_t perNode);
    // The idle limit of operators that set none (process-wide; default 600 s).
    static void setDefaultIdleLimit(std::chrono::seconds idle);
    static std::chrono::seconds defaultIdleLimit();
    // The clock that idle times are measured with (tests step it by hand).
    void setClock(std::function<Clock::time_point()> clock);
    // Parties kept for transfers now.
    size_t keptParties() const;
    // Releases the parties of the transfers whose login ended (a running
    // stage's at its end), and those idle too long; also at every
    // reconfigure() (a reload of the agent's configuration may end logins):
    // an override of it calls this class's.
    void releaseEndedLogins();
    int reconfigure() override;
    // Releases every kept party (the operator's stop; the parties' access
    // providers may hold the operator).
    void releaseParties();

    // Whether token is a login this node gave to the peer of senderKey: a
    // use of it (the login stays while one lives), or null when it is not.
    // The agent host installs it for the process (from its logins); without
    // one, every stage that carries a token is refused.
    typedef QXLLoginUseSP TokenUse;
    typedef std::function<TokenUse(const std::string& token, const std::string& senderKey)> TokenCheck;
    static void setTokenCheck(TokenCheck check);

private:
    struct Transfer {
        std::string sender;  // the sending node ("" for a local client)
        std::string token;   // the login token of its first stage ("" none)
        TokenUse login;      // its use of that login, while it is kept
        bool loginEnded = false;  // the login ended: no party, kept to answer why until the idle limit
        QXLHaulPartySP party;
        std::string incarnation;  // of the sending agent's process ("" unknown)
        Clock::time_point lastUsed;
        bool busy = false;
        bool orphaned = false;  // its sender restarted: released when its stage ends
        QXLVmHoldsSP vmHolds;   // the VMs its stages hold here (QXLVmGate.h), released with the party
    };
    // Makes and inits the party of a stage; empty with the reply's error written.
    QXLHaulPartySP newParty(const std::string& stage, QXLMessageIterator* request, QXLMessageIterator* reply);
    // Drops the parties idle too long and those of earlier incarnations of a
    // sender than the latest seen; m_transfersMutex held. The dropped
    // parties go to dropped, to be let go of outside the lock.
    void sweepLocked(Clock::time_point now, std::vector<QXLHaulPartySP>& dropped);
    // True when the kept transfer of sender was opened with token: its login
    // has ended since, and it ends (endLoginLocked).
    bool loginEnded(const std::string& transferId, const std::string& sender, const std::string& token);
    // The transfer's login ended: its party goes to dropped (a running
    // stage's at that stage's end); the transfer stays, without it, to
    // answer why until the idle limit. m_transfersMutex held.
    void endLoginLocked(Transfer& transfer, std::vector<QXLHaulPartySP>& dropped);
    Clock::time_point now() const;

    mutable std::mutex m_partiesMutex;
    std::map<std::thread::id, QXLHaulPartySP> m_parties;

    mutable std::mutex m_transfersMutex;
    std::map<std::string, Transfer> m_transfers;  // by transfer id
    std::chrono::seconds m_idleLimit{0};
    bool m_idleLimitSet = false;
    size_t m_perNodeLimit = 16;
    std::function<Clock::time_point()> m_clock;
};

}  // namespace QXL
