// The local migrator of the plug-in set: copies of a VM on this server
// (clone) and the conversion of a physical machine into a new VM of this
// server by the external program "tmigrate" (migratePhysicalToVirtual). The
// other operations are the framework's local migrator's.
//
// Both run as local commands: beginCommand, then exactly one end record whose
// code they return.
#pragma once

#include "QXPLocalJobProgressReporter.h"

#include <QXL/QXLMigrator.h>

#include <string>

namespace QXL {
class QXLConnectionInfo;
}

namespace QXP {

class QXPMigratorLocal : public QXL::QXLMigratorLocal, public QXPLocalJobProgressReporter<QXPMigratorLocal> {
public:
    // Result codes of the two operations.
    enum {
        RESULT_INVALID_ARGUMENT = -6,
        RESULT_FAILED = -11,
        RESULT_SOURCE_NOT_FOUND = -12,
        RESULT_NO_RIGHT = 414,
    };
    // The right a client needs for a conversion.
    static const int P2V_RIGHT = 72;
    // The answer's element of the copies' ids (the converted VM's id goes
    // under QXL::ID_EID).
    static const int ELEMENT_COPIES = 1899;
    // The environment variable that hands the source's password to "tmigrate".
    static const char* const PASSWORD_VARIABLE;

    explicit QXPMigratorLocal(QXL::QXLAccessProviderSP access);
    ~QXPMigratorLocal() override;

    // `count` copies of the VM `eid` named by the options (the name itself for
    // one copy, the name followed by 1..count otherwise); with the options'
    // stop flag true a running source is stopped (forced) for the copy and
    // started again afterwards. The copies' ids are stored in `newEids` and
    // answered; VMs that carried a copy's name before are not among them.
    // 0; -6 bad arguments; -12 unknown source; -11 a copy, a stop or start of
    // the source, the listing or a copy's configuration failed.
    int clone(const QXL::QXLEID& eid, int count, QXL::QXLEIDList* newEids,
              boost::shared_ptr<QXL::QXLMigratorCloneOptions> options) override;

    // Converts the machine at the source's address into a new VM of this
    // server with "tmigrate"; the new VM's id is stored in `newEid` (when
    // given) and answered. 0; 414 without the right; -6 a user name or host
    // that cannot be handed to the program; -11 the program could not run or
    // failed, or its VM is not found.
    int migratePhysicalToVirtual(const QXL::QXLConnectionInfo& source,
                                 boost::shared_ptr<QXL::QXLP2VMigrateOptions> options,
                                 QXL::QXLEID* newEid) override;

    // Checks on what reaches the program's command line: a user name without
    // ':', '@', white space or control characters that does not begin with
    // '-'; a host that is a host name or an IPv4 or IPv6 address.
    static bool isAcceptableUser(const std::string& user);
    static bool isAcceptableHost(const std::string& host);
};

}  // namespace QXP
