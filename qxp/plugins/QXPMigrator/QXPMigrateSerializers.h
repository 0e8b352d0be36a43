// The two parties of a VM-to-VM migration besides its control:
// - the serializer, on the node that holds the VM, answers "migrateVm2Vm":
//   it has its server send the VM to the destination server the options name;
// - the deserializer, on the destination node, answers "getSession" (the id
//   of a session on its server, which the source server presents there) and
//   "getPort" (its server's command port).
// The local forms answer on their own node (QXPMigrateSerializersLocal.h);
// agent forms send each stage to the stage operators of the party's node.
#pragma once

#include <QXPFunctionality/QXPMigrator.h>

#include <QXL/QXLHaul.h>

#include <string>

namespace QXP {

class QXPMigrateSerializerPrototype : public QXL::QXLHaulSerializerPrototype {
public:
    ~QXPMigrateSerializerPrototype() override = default;

    // 0 on success.
    virtual int migrateVm2Vm(const QXPV2VMigrateOptions& options) = 0;
};

class QXPMigrateDeserializerPrototype : public QXL::QXLHaulDeserializerPrototype {
public:
    ~QXPMigrateDeserializerPrototype() override = default;

    // 0 on success.
    virtual int getSession(std::string* session) = 0;
    virtual int getPort(int* port) = 0;
};

}  // namespace QXP
