// The framework's migrator interface: conversions of machines into VMs,
// transfers of VMs to other nodes, moves, clones and the calculation of a
// configuration. Its multiplexer is the framework kit's
// (QXLLibFunctionality::getMigratorMultiplexer()).
//
// QXLMigratorLocal is the framework's local implementation: every operation
// runs as a local command (beginCommand, then one endCommand). The VM-to-VM
// migration runs one haul per VM through the V2V control registered under
// "talvane" in the haul kit; the other operations end with -424, "not
// supported on this node"; a node's own migrator derives from it and replaces
// the operations it offers.
#pragma once

#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLFunctional.h>
#include <QXL/QXLGUID.h>
#include <QXL/QXLProperty.h>
#include <QXL/QXLRequestModificator.h>
#include <QXL/QXLWriter.h>

#include <boost/shared_ptr.hpp>

#include <string>

namespace QXL {

class QXLConnectionInfo;

// Options of each operation (the node's own classes derive from them). The
// conversion and clone options are read and written as derived types: a
// node's class registers its own parser factory, and these bases are the
// defaults of their registries (elements without fields of their own).
class QXLP2VMigrateOptions {
public:
    virtual ~QXLP2VMigrateOptions() = default;

    struct Writer : QXLWriterBaseT<Writer> {
        static const char* getStrTypeID() { return "p2v_migrate_optionsType"; }
        int operator()(QXLMessageIterator&, const QXLP2VMigrateOptions&) const { return 0; }
    };
    struct Reader {
        int operator()(const QXLMessageIterator&, QXLP2VMigrateOptions&) const { return 0; }
    };
};
// The framework's VM-to-VM migration options. The second flag and the mode
// steer the migration (the flags the source server is given, whether the VM
// is started on the destination); the other members travel unread.
// Copies share the configuration.
class QXLV2VMigrateOptions {
public:
    virtual ~QXLV2VMigrateOptions() = default;

    QXLOptionalProperty<bool> flag1;
    QXLOptionalProperty<bool> flag2;  // the second flag
    QXLOptionalProperty<bool> flag3;
    boost::shared_ptr<QXLEnvConfig> config;
    QXLOptionalProperty<int> mode;
    QXLOptionalProperty<std::string> text;

    // Members as child elements 1-6 in the order above; a member not given
    // (an empty configuration) is absent. A read that fails changes nothing.
    struct Writer : QXLWriterBaseT<Writer> {
        static const char* getStrTypeID() { return "v2v_migrate_optionsType"; }
        int operator()(QXLMessageIterator& it, const QXLV2VMigrateOptions& options) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLV2VMigrateOptions& options) const;
    };
};
// The framework's options of a transfer of a VM onto a physical machine.
class QXLV2PMigrateOptions {
public:
    virtual ~QXLV2PMigrateOptions() = default;

    boost::shared_ptr<QXLEnvConfig> config;

    // The configuration as child element 1 (absent when empty).
    struct Writer : QXLWriterBaseT<Writer> {
        static const char* getStrTypeID() { return "v2p_migrate_optionsType"; }
        int operator()(QXLMessageIterator& it, const QXLV2PMigrateOptions& options) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLV2PMigrateOptions& options) const;
    };
};
class QXLMigratorCloneOptions {
public:
    virtual ~QXLMigratorCloneOptions() = default;

    struct Writer : QXLWriterBaseT<Writer> {
        static const char* getStrTypeID() { return "migrator_clone_optionsType"; }
        int operator()(QXLMessageIterator&, const QXLMigratorCloneOptions&) const { return 0; }
    };
    struct Reader {
        int operator()(const QXLMessageIterator&, QXLMigratorCloneOptions&) const { return 0; }
    };
};
class QXLCalculateHWNodeNotes {
public:
    virtual ~QXLCalculateHWNodeNotes() = default;
};

class QXLMigratorBase : public QXLFunctional {
public:
    ~QXLMigratorBase() override = default;

    virtual int migratePhysicalToVirtual(const QXLConnectionInfo& src, boost::shared_ptr<QXLP2VMigrateOptions> options,
                                         QXLEID* newEid) = 0;
    virtual int migrateVirtualToVirtual(const QXLEIDList& eids, const QXLConnectionInfo& dst,
                                        boost::shared_ptr<QXLV2VMigrateOptions> options) = 0;
    virtual int migrateVirtualToPhysical(const QXLEID& eid, const QXLConnectionInfo& dst,
                                         boost::shared_ptr<QXLV2PMigrateOptions> options) = 0;
    virtual int move(const QXLEID& eid, boost::shared_ptr<QXLEnvConfig> config) = 0;
    virtual int clone(const QXLEID& eid, int count, QXLEIDList* newEids,
                      boost::shared_ptr<QXLMigratorCloneOptions> options) = 0;
    virtual int calcEnvConfig(boost::shared_ptr<QXLEnvConfig>* config,
                              boost::shared_ptr<QXLCalculateHWNodeNotes>* notes) = 0;
};

class QXLMigrator : public virtual QXLRequestModificator<QXLMigrator>, public virtual QXLMigratorBase {
public:
    ~QXLMigrator() override = default;
    QXLMigrator* getThis() override { return this; }
};

class QXLMigratorLocal : public QXLRequestModificatorLocal<QXLMigrator>, public virtual QXLMigrator {
public:
    explicit QXLMigratorLocal(QXLAccessProviderSP access) : QXLRequestModificatorLocal<QXLMigrator>(access) {}
    ~QXLMigratorLocal() override = default;

    QXLMigrator* getThis() override { return this; }

    int migratePhysicalToVirtual(const QXLConnectionInfo&, boost::shared_ptr<QXLP2VMigrateOptions>,
                                 QXLEID*) override
    {
        return notSupported("migratePhysicalToVirtual");
    }
    // One haul per id, in the list's order, through a new V2V control of the
    // haul kit registered under "talvane": this node's access provider, no
    // source connection (the source is this node), the destination's
    // connection information, and the id with the options as the parameters
    // of both parties; the control's progress goes to this request's handler.
    // 0 when every haul succeeded; the first failure ends the command with its
    // code (-1 when no control is registered or a party cannot be made).
    int migrateVirtualToVirtual(const QXLEIDList& eids, const QXLConnectionInfo& destination,
                                boost::shared_ptr<QXLV2VMigrateOptions> options) override;
    int migrateVirtualToPhysical(const QXLEID&, const QXLConnectionInfo&,
                                 boost::shared_ptr<QXLV2PMigrateOptions>) override
    {
        return notSupported("migrateVirtualToPhysical");
    }
    int move(const QXLEID&, boost::shared_ptr<QXLEnvConfig>) override { return notSupported("move"); }
    int clone(const QXLEID&, int, QXLEIDList*, boost::shared_ptr<QXLMigratorCloneOptions>) override
    {
        return notSupported("clone");
    }
    int calcEnvConfig(boost::shared_ptr<QXLEnvConfig>*, boost::shared_ptr<QXLCalculateHWNodeNotes>*) override
    {
        return notSupported("calcEnvConfig");
    }

    enum { RESULT_NOT_SUPPORTED = -424 };

protected:
    // Ends the operation's command with -424 and a text naming it.
    int notSupported(const char* operation)
    {
        beginCommand();
        return endCommand(QXLRequestErrorData(RESULT_NOT_SUPPORTED, std::string("The migrator operation '") +
                                                                        operation + "' is not supported on this node"));
    }
};

}  // namespace QXL
