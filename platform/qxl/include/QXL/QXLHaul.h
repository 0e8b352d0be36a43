// Hauls: transfers of a VM's data between two nodes (backup, restore, VM-to-VM
// migration). A haul has three parties: a control on the node that received the
// request, which drives named stages; a serializer on the node that sends; a
// deserializer on the node that receives. Each party is made by a factory
// registered in the process-wide haul kit, three multiplexers per kind of haul.
//
// - QXLHaulSerializerBasePrototype: what every party is (request options,
//   create/init/finish, the haul parameters). QXLHaulSerializerPrototype and
//   QXLHaulDeserializerPrototype are the two roles; a kind's own interfaces
//   derive from them.
// - QXLHaulSerializerBaseLocalPrototype: the base of a party that works on this
//   node, with the frame every local stage follows (beginStage, endStage,
//   endStageWithAnswer).
// - QXLHaulControl: the control; the framework gives it its access provider,
//   connection informations and parameters, then asks it for both parties
//   (prepareParties) and runs process().
// - QXLHaulControlFactory: the kit. docs/transfer-framework.md has the rules.
#pragma once

#include <QXL/QXLError.h>
#include <QXL/QXLFunctional.h>
#include <QXL/QXLRequestModificator.h>

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>

namespace QXL {

class QXLConnectionInfo;
class QXLMsgWriter;

// The polymorphic base of the parameters of one kind of haul.
class QXLHaulSerializerBaseParams {
public:
    virtual ~QXLHaulSerializerBaseParams() = default;
    // The VM of this node the party works on, for the VM gate of the stages
    // that declare it (QXLVmGate.h); empty when none.
    virtual QXLEID namedVm() const { return QXLEID(); }
};

typedef boost::shared_ptr<QXLHaulSerializerBaseParams> QXLHaulParamsSP;
typedef boost::shared_ptr<QXLConnectionInfo> QXLConnectionInfoSP;

// Every haul party: its request options (for itself), the haul operations and
// the parameters it was given.
class QXLHaulSerializerBasePrototype : public virtual QXLRequestModificator<QXLHaulSerializerBasePrototype>,
                                       public virtual QXLRefCounter {
public:
    ~QXLHaulSerializerBasePrototype() override = default;

    // Prepares the party on its node; 0 on success.
    virtual int create() = 0;
    // Gives the party the connection information of its node (empty for a
    // party on this node) and its parameters; 0 on success.
    virtual int init(QXLConnectionInfoSP connection, QXLHaulParamsSP params)
    {
        m_connection = connection;
        setParams(params);
        return 0;
    }
    // Makes the connector through which the other party reaches this one.
    virtual int createConnectorFromSelf() = 0;
    // Ends the party's part of the haul; 0 on success.
    virtual int finish() { return 0; }
    virtual QXLHaulParamsSP getParams() { return m_params; }
    virtual void setParams(QXLHaulParamsSP params) { m_params = params; }

    QXLHaulSerializerBasePrototype* getThis() override { return this; }

    // The connection information init() was given (empty for this node).
    const QXLConnectionInfoSP& getConnection() const { return m_connection; }

private:
    QXLHaulParamsSP m_params;
    QXLConnectionInfoSP m_connection;
};

// The sending party.
class QXLHaulSerializerPrototype : public QXLFunctional, public virtual QXLHaulSerializerBasePrototype {
public:
    ~QXLHaulSerializerPrototype() override = default;
};

// The receiving party.
class QXLHaulDeserializerPrototype : public QXLFunctional, public virtual QXLHaulSerializerBasePrototype {
public:
    ~QXLHaulDeserializerPrototype() override = default;
};

typedef boost::intrusive_ptr<QXLHaulSerializerBasePrototype> QXLHaulPartySP;
typedef boost::intrusive_ptr<QXLHaulSerializerPrototype> QXLHaulSerializerSP;
typedef boost::intrusive_ptr<QXLHaulDeserializerPrototype> QXLHaulDeserializerSP;

// The base of every party that works on this node. A local party class derives
// from its kind's interface first, then (for job progress) from its progress
// reporter, then from this.
//
// Every stage of a local party follows one frame:
//
//     int result;
//     if (!beginStage(QXP::SDK, failureCode, result))
//         return result;                     // the SDK could not be brought up
//     ... the stage's work ...
//     return endStage(code);                 // or endStageWithAnswer(writer)
class QXLHaulSerializerBaseLocalPrototype : public QXLRequestModificatorLocal<QXLHaulSerializerBasePrototype>,
                                            public virtual QXLHaulSerializerBasePrototype {
public:
    explicit QXLHaulSerializerBaseLocalPrototype(QXLAccessProviderSP access)
        : QXLRequestModificatorLocal<QXLHaulSerializerBasePrototype>(access)
    {
    }
    ~QXLHaulSerializerBaseLocalPrototype() override = default;

    // Nothing to prepare or connect on this node.
    int create() override { return 0; }
    int createConnectorFromSelf() override { return 0; }
    int finish() override { return 0; }

    QXLHaulSerializerBasePrototype* getThis() override { return this; }

    // Opens the stage's command and makes sure the SDK is up: when sdk is not
    // loaded, sdk.init() is called (never when it is loaded). When that fails,
    // the error text becomes "Failed to load Talvane SDK", the command ends
    // with sdkFailureCode and an empty text, result is that end's value and the
    // answer is false: the stage returns result at once. The count a
    // successful init() took is the stage owner's to keep or give back.
    // Sdk offers isLoaded() and init() (QXP::QXPSDK).
    template <class Sdk>
    bool beginStage(Sdk& sdk, int sdkFailureCode, int& result)
    {
        beginCommand();
        if (!sdk.isLoaded() && sdk.init() != 0) {
            setErrorMessage("Failed to load Talvane SDK");
            result = endCommand(QXLRequestErrorData(sdkFailureCode, std::string()));
            return false;
        }
        return true;
    }

    // Ends the stage without an answer: code 0 for success, else the stage's
    // failure code with its text left in the thread's error text.
    int endStage(int code) { return endCommand(QXLRequestErrorData(code, std::string())); }
    // Ends the stage with success and the answer written by writer (made by
    // newQXLWriterData over a variable of the caller that outlives the call).
    int endStageWithAnswer(QXLMsgWriter* writer)
    {
        return endCommandWithAnswer(writer, QXLRequestErrorData(0, std::string()));
    }
};

// The control of a haul. The framework (the agent side's driver) uses it so:
//   setAccess(access); setConnections(source, destination);
//   setParams(serializerParams, deserializerParams);
//   prepareParties();   // createSerializer/createDeserializer, then init of each
//   process();
// A control decides in createSerializer/createDeserializer whether a party is
// local or an agent (by its own connection information).
class QXLHaulControl : public QXLFunctional, public virtual QXLRequestModificator<QXLHaulControl> {
public:
    // Ends the logins this control still holds (logout()).
    ~QXLHaulControl() override;

    // Runs the haul; 0 on success, -1 on failure.
    virtual int process() = 0;
    // The parties; empty when one cannot be made.
    virtual QXLHaulSerializerSP createSerializer() = 0;
    virtual QXLHaulDeserializerSP createDeserializer() = 0;

    QXLHaulControl* getThis() override { return this; }

    void setAccess(QXLAccessProviderSP access) { m_access = access; }
    const QXLAccessProviderSP& getAccess() const { return m_access; }

    // Source: the serializer's node; destination: the deserializer's node.
    // Either may be empty (that party is on this node).
    void setConnections(QXLConnectionInfoSP source, QXLConnectionInfoSP destination)
    {
        m_source = source;
        m_destination = destination;
    }
    const QXLConnectionInfoSP& getSourceConnection() const { return m_source; }
    const QXLConnectionInfoSP& getDestinationConnection() const { return m_destination; }

    void setParams(QXLHaulParamsSP serializerParams, QXLHaulParamsSP deserializerParams)
    {
        m_serializerParams = serializerParams;
        m_deserializerParams = deserializerParams;
    }

    // Makes both parties and gives each its node's connection information and
    // its parameters; a party that is an agent gets the login token this
    // control's connection step got for its node and this control's request
    // time-out (prepareAgent). 0, or -1 with the error text
    // when a party cannot be made or refuses its init (the parties made are
    // dropped then).
    int prepareParties();

    // What a driver does once the control holds its access, connections and
    // parameters: prepareParties(), then process(), then finish() of both
    // parties (their nodes keep a party per transfer until then) and
    // logout(), keeping the run's error text. 0, or the failure of the first
    // step that failed.
    int prepareAndProcess();

    // The connection step of a party named by connection (QXLHaulConnect, in
    // QXLHaulAgent.h): 0 and node for the one listed peer whose host the
    // connection's address is, logged into as the connection's user (the
    // token is kept for that node, see prepareParties); 1 for this node (node
    // = this agent's id, no login); negative with the error text for no
    // connection information, an address of no node or of more than one, a
    // missing user name, a refused login or a node that can't be reached. The
    // login waits at most this control's request time-out.
    int checkConnectionParams(QXLConnectionInfoSP connection, QXLEID& node);
    // The login token the connection step got for node (empty: none).
    std::string getLoginToken(const QXLEID& node) const;
    // Ends every login the connection steps made (the nodes drop their
    // tokens), so that no later request can use them; prepareAndProcess does
    // it at its end, the destructor for a control that did not get there.
    void logout();
    // When party is an agent: gives it the login token of its node and this
    // control's request time-out (its context's getTimeout()), each only when
    // it has none of its own yet. prepareParties does this for both parties;
    // a control that makes an agent at another time calls it itself.
    void prepareAgent(QXLHaulSerializerBasePrototype* party);

    const QXLHaulSerializerSP& getSerializer() const { return m_serializer; }
    const QXLHaulDeserializerSP& getDeserializer() const { return m_deserializer; }

private:
    // This control's request time-out in seconds (0: none, or not a request).
    int32_t requestTimeout();

    QXLAccessProviderSP m_access;
    QXLConnectionInfoSP m_source;
    QXLConnectionInfoSP m_destination;
    QXLHaulParamsSP m_serializerParams;
    QXLHaulParamsSP m_deserializerParams;
    QXLHaulSerializerSP m_serializer;
    QXLHaulDeserializerSP m_deserializer;
    std::map<QXLEID, std::string> m_logins;  // node -> login token
};

typedef boost::shared_ptr<QXLHaulControl> QXLHaulControlSP;

// The haul kit: eight kinds of haul, three multiplexers each (control,
// serializer, deserializer), built in this order and destroyed in reverse.
// Kinds: 1 backup, 2 restore, 3-5 framework kinds, 6 VM-to-VM migration,
// 7-8 framework kinds. One kit per process (QXLFunctionality<...>::kit()).
class QXLHaulControlFactory : public QXLFunctionality<QXLHaulControlFactory> {
public:
    typedef QXLFunctionalMultiplexer<QXLHaulControlSP> ControlMultiplexer;
    typedef QXLFunctionalMultiplexer<QXLHaulSerializerSP> SerializerMultiplexer;
    typedef QXLFunctionalMultiplexer<QXLHaulDeserializerSP> DeserializerMultiplexer;

    QXLHaulControlFactory() = default;
    QXLHaulControlFactory(const QXLHaulControlFactory&) = delete;
    QXLHaulControlFactory& operator=(const QXLHaulControlFactory&) = delete;

    ControlMultiplexer* getBackupControlMultiplexer() { return &m_backupControl; }
    SerializerMultiplexer* getBackupSerializerMultiplexer() { return &m_backupSerializer; }
    DeserializerMultiplexer* getBackupDeserializerMultiplexer() { return &m_backupDeserializer; }
    ControlMultiplexer* getRestoreControlMultiplexer() { return &m_restoreControl; }
    SerializerMultiplexer* getRestoreSerializerMultiplexer() { return &m_restoreSerializer; }
    DeserializerMultiplexer* getRestoreDeserializerMultiplexer() { return &m_restoreDeserializer; }
    ControlMultiplexer* getMigrateV2VControlMultiplexer() { return &m_migrateV2VControl; }
    SerializerMultiplexer* getMigrateV2VSerializerMultiplexer() { return &m_migrateV2VSerializer; }
    DeserializerMultiplexer* getMigrateV2VDeserializerMultiplexer() { return &m_migrateV2VDeserializer; }

    // A new local party made by the factory registered under key on access;
    // empty when none is registered under key.
    QXLHaulSerializerSP getBackupSerializerLocal(QXLAccessProviderSP access, const std::string& key) const
    {
        return m_backupSerializer.createLocal(key, access);
    }
    QXLHaulDeserializerSP getBackupDeserializerLocal(QXLAccessProviderSP access, const std::string& key) const
    {
        return m_backupDeserializer.createLocal(key, access);
    }
    QXLHaulSerializerSP getRestoreSerializerLocal(QXLAccessProviderSP access, const std::string& key) const
    {
        return m_restoreSerializer.createLocal(key, access);
    }
    QXLHaulDeserializerSP getRestoreDeserializerLocal(QXLAccessProviderSP access, const std::string& key) const
    {
        return m_restoreDeserializer.createLocal(key, access);
    }
    QXLHaulSerializerSP getMigrateV2VSerializerLocal(QXLAccessProviderSP access, const std::string& key) const
    {
        return m_migrateV2VSerializer.createLocal(key, access);
    }
    QXLHaulDeserializerSP getMigrateV2VDeserializerLocal(QXLAccessProviderSP access, const std::string& key) const
    {
        return m_migrateV2VDeserializer.createLocal(key, access);
    }

    // A new agent-side party for node made by the agent factory registered
    // under key on access; empty when none is registered under key.
    QXLHaulSerializerSP getBackupSerializerAgent(const QXLEID& node, QXLAccessProviderSP access,
                                                 const std::string& key) const
    {
        return m_backupSerializer.createAgent(key, node, access);
    }
    QXLHaulDeserializerSP getBackupDeserializerAgent(const QXLEID& node, QXLAccessProviderSP access,
                                                     const std::string& key) const
    {
        return m_backupDeserializer.createAgent(key, node, access);
    }
    QXLHaulSerializerSP getRestoreSerializerAgent(const QXLEID& node, QXLAccessProviderSP access,
                                                  const std::string& key) const
    {
        return m_restoreSerializer.createAgent(key, node, access);
    }
    QXLHaulDeserializerSP getRestoreDeserializerAgent(const QXLEID& node, QXLAccessProviderSP access,
                                                      const std::string& key) const
    {
        return m_restoreDeserializer.createAgent(key, node, access);
    }
    QXLHaulSerializerSP getMigrateV2VSerializerAgent(const QXLEID& node, QXLAccessProviderSP access,
                                                     const std::string& key) const
    {
        return m_migrateV2VSerializer.createAgent(key, node, access);
    }
    QXLHaulDeserializerSP getMigrateV2VDeserializerAgent(const QXLEID& node, QXLAccessProviderSP access,
                                                         const std::string& key) const
    {
        return m_migrateV2VDeserializer.createAgent(key, node, access);
    }

private:
    // Declaration order is construction order: position 1 first.
    ControlMultiplexer m_backupControl;                    // 1
    SerializerMultiplexer m_backupSerializer;              // 2
    DeserializerMultiplexer m_backupDeserializer;          // 3
    ControlMultiplexer m_restoreControl;                   // 4
    SerializerMultiplexer m_restoreSerializer;             // 5
    DeserializerMultiplexer m_restoreDeserializer;         // 6
    ControlMultiplexer m_kind3Control;                     // 7
    SerializerMultiplexer m_kind3Serializer;               // 8
    DeserializerMultiplexer m_kind3Deserializer;           // 9
    ControlMultiplexer m_kind4Control;                     // 10
    SerializerMultiplexer m_kind4Serializer;               // 11
    DeserializerMultiplexer m_kind4Deserializer;           // 12
    ControlMultiplexer m_kind5Control;                     // 13
    SerializerMultiplexer m_kind5Serializer;               // 14
    DeserializerMultiplexer m_kind5Deserializer;           // 15
    ControlMultiplexer m_migrateV2VControl;                // 16
    SerializerMultiplexer m_migrateV2VSerializer;          // 17
    DeserializerMultiplexer m_migrateV2VDeserializer;      // 18
    ControlMultiplexer m_kind7Control;                     // 19
    SerializerMultiplexer m_kind7Serializer;               // 20
    DeserializerMultiplexer m_kind7Deserializer;           // 21
    ControlMultiplexer m_kind8Control;                     // 22
    SerializerMultiplexer m_kind8Serializer;               // 23
    DeserializerMultiplexer m_kind8Deserializer;           // 24
};

// The haul kit lives in libQXL.
extern template class QXLFunctionality<QXLHaulControlFactory>;

}  // namespace QXL
