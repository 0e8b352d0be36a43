// The haul parameters of a VM-to-VM migration: the VM to migrate and the
// framework's migrate options. Every party of the haul gets them; they travel
// with each stage request as the current element (element id 0).
#pragma once

#include <QXL/QXLGUID.h>
#include <QXL/QXLHaul.h>
#include <QXL/QXLMigrator.h>

#include <boost/shared_ptr.hpp>

namespace QXL {

class QXLMigrateV2VSerializerParams : public QXLHaulSerializerBaseParams {
public:
    ~QXLMigrateV2VSerializerParams() override = default;

    QXLEID eid;
    boost::shared_ptr<QXLV2VMigrateOptions> options;

    QXLEID namedVm() const override { return eid; }

    // 1 the VM id (absent when empty), 2 the options, written as their derived
    // type (absent when empty). A read that fails changes nothing.
    struct Writer : QXLWriterBaseT<Writer> {
        int operator()(QXLMessageIterator& it, const QXLMigrateV2VSerializerParams& params) const;
    };
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLMigrateV2VSerializerParams& params) const;
    };
};

}  // namespace QXL
