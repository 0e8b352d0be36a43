// The local parties of a VM-to-VM migration and the library entries of
// libQXPMigratorLocal.
//
// Every stage follows the local stage frame (beginStage, one endStage or
// endStageWithAnswer) and loads the SDK on demand (its count is kept).
#pragma once

#include "QXPLocalJobProgressReporter.h"
#include "QXPMigrateSerializers.h"

#include <QXL/QXLMigrateV2VParams.h>

#include <boost/shared_ptr.hpp>

namespace QXP {

// The source node's party.
class QXPMigrateSerializerLocalPrototype : public QXPMigrateSerializerPrototype,
                                           public QXPLocalJobProgressReporter<QXPMigrateSerializerLocalPrototype>,
                                           public QXL::QXLHaulSerializerBaseLocalPrototype {
public:
    // Codes of "migrateVm2Vm".
    enum { RESULT_FAILED = 1320 };
    // Migration flags handed to the server.
    enum : unsigned {
        FLAGS_DEFAULT = 0x800,
        FLAGS_MODE_2 = 0x1000,
        FLAGS_MODE_4 = 0x2000,
        FLAG_SECOND = 0x4000,
    };

    explicit QXPMigrateSerializerLocalPrototype(QXL::QXLAccessProviderSP access);
    ~QXPMigrateSerializerLocalPrototype() override;

    QXL::QXLHaulSerializerBasePrototype* getThis() override { return this; }

    // The haul parameters when they are a VM-to-VM migration's, else empty.
    boost::shared_ptr<QXL::QXLMigrateV2VSerializerParams> params();

    // Migrates the VM of the parameters to the server of the options: mode 2
    // or 4 (flags 0x1000, 0x2000) moves a running VM as it runs; any other or
    // no mode (0x800) stops a running VM first (gracefully, as the environment
    // manager stops it; the VM stays stopped when the migration fails). The
    // second flag adds 0x4000. 0 or 1320: the SDK cannot be loaded, the
    // parameters are not a VM-to-VM migration's, the destination has no host
    // or a port outside 1..65535, the VM is not on this server, or the stop or
    // the migration fails (the failing step's text).
    int migrateVm2Vm(const QXPV2VMigrateOptions& options) override;

    // The flags for a mode (given or not) and the second flag.
    static unsigned flagsFor(const QXL::QXLOptionalProperty<int>& mode, bool second);
};

// The destination node's party.
class QXPMigrateDeserializerLocalPrototype : public QXPMigrateDeserializerPrototype,
                                             public QXL::QXLHaulSerializerBaseLocalPrototype {
public:
    enum { ELEMENT_SESSION = 1962, ELEMENT_PORT = 1704 };

    explicit QXPMigrateDeserializerLocalPrototype(QXL::QXLAccessProviderSP access);
    ~QXPMigrateDeserializerLocalPrototype() override;

    QXL::QXLHaulSerializerBasePrototype* getThis() override { return this; }

    // The local server session's id, answered Base64-coded as element 1962.
    // -1 when the SDK cannot be loaded or the session is not connected or
    // has no id.
    int getSession(std::string* session) override;
    // The local server's command port, answered as element 1704. -1 (and
    // *port -1) when the SDK cannot be loaded or the port cannot be read.
    int getPort(int* port) override;
};

}  // namespace QXP

// Registers, once per process, under "talvane": the SDK-guarded local
// migrator on the framework kit's migrator multiplexer, then the local
// serializer and deserializer on the haul kit's VM-to-VM multiplexers. 0.
extern "C" int initQXPMigratorLocal();
// Unregisters the three when they are registered. 0.
extern "C" int finiQXPMigratorLocal();
