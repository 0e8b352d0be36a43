// The control of a VM-to-VM migration run by the agent that received the
// request, and the two parties through which it talks to the source and the
// destination node. The parties are always agents: each stage is one request
// to the stage operator of the party's node ("qxp_migrate_serializer",
// "qxp_migrate_deserializer"), also when that node is this one.
//
// One migration (process):
// 1. the destination node answers its server's session id ("getSession") and
//    command port ("getPort");
// 2. the source node's serializer has its server send the VM there
//    ("migrateVm2Vm" with the options, now naming the destination host,
//    session id and port);
// 3. with mode 1 and the second flag not set, the VM is started on the
//    destination node through its environment manager.
#pragma once

#include "QXPMigrateSerializers.h"

#include <QXL/QXLHaulAgent.h>
#include <QXL/QXLMigrateV2VControl.h>
#include <QXL/QXLMigrateV2VParams.h>

#include <string>

namespace QXP {

// The component the migrate control plug-in logs under.
constexpr char kMigrateControlComponent[] = "QXPMigrateControl";

// The key of the plug-in set's factories in the haul kit.
extern const char* const QXPMigrateControlKey;

class QXPMigrateControl : public QXL::QXLMigrateV2VControl {
public:
    explicit QXPMigrateControl(QXL::QXLAccessProviderSP access);
    ~QXPMigrateControl() override;

    // 0 on success; -1 (error text set) when a stage fails or the control
    // lacks its destination or a party; otherwise the result of the start on
    // the destination.
    int process() override;
    // The parties on the source and the destination node; empty (with the
    // reason as error text) when the node can't be reached or logged into.
    QXL::QXLHaulSerializerSP createSerializer() override;
    QXL::QXLHaulDeserializerSP createDeserializer() override;

    QXL::QXLHaulControl* getThis() override { return this; }

private:
    // The node and access of a party: kept when access is set already, else
    // the connection step of connection. False with the reason as error text
    // (unnamed when there is no connection or no address).
    bool reach(QXL::QXLConnectionInfoSP connection, QXL::QXLEID& node, QXL::QXLAccessProviderSP& access,
               const char* unnamed);
};

class QXPMigrateSerializerAgent : public QXPMigrateSerializerPrototype,
                                  public QXL::QXLHaulSerializerBaseAgentPrototype {
public:
    static const char* const TARGET;  // "qxp_migrate_serializer"

    QXPMigrateSerializerAgent(const QXL::QXLEID& node, QXL::QXLAccessProviderSP access);
    ~QXPMigrateSerializerAgent() override;

    // "migrateVm2Vm" with the options under 1260.
    int migrateVm2Vm(const QXPV2VMigrateOptions& options) override;
    // The parameters as QXLMigrateV2VSerializerParams (element 0); -1 for
    // parameters of another kind.
    int serializeParams(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it) override;
    int deserializeParams(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params) override;

    QXL::QXLHaulSerializerBasePrototype* getThis() override { return this; }
};

class QXPMigrateDeserializerAgent : public QXPMigrateDeserializerPrototype,
                                    public QXL::QXLHaulSerializerBaseAgentPrototype {
public:
    static const char* const TARGET;  // "qxp_migrate_deserializer"

    QXPMigrateDeserializerAgent(const QXL::QXLEID& node, QXL::QXLAccessProviderSP access);
    ~QXPMigrateDeserializerAgent() override;

    // "getSession": the session id, Base64-coded in 1962.
    int getSession(std::string* session) override;
    // "getPort": the command port in 1704.
    int getPort(int* port) override;
    int serializeParams(QXL::QXLHaulParamsSP params, QXL::QXLMessageIterator* it) override;
    int deserializeParams(const QXL::QXLMessageIterator* it, QXL::QXLHaulParamsSP params) override;

    QXL::QXLHaulSerializerBasePrototype* getThis() override { return this; }
};

}  // namespace QXP
