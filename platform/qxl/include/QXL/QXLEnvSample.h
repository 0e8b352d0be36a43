// The sample record of the framework: a VM template's id and its environment
// configuration. Copies share the configuration object (they do not clone it).
#pragma once

#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLGUID.h>
#include <QXL/QXLMessageIterator.h>

#include <boost/shared_ptr.hpp>

#include <vector>

namespace QXL {

class QXLEnvSample {
public:
    // Element ids of the record's fields.
    enum ElementId { ID_ID = 1010, ID_CONFIG = 1872 };

    QXLEnvSample() = default;
    QXLEnvSample(const QXLGUID& id, const boost::shared_ptr<QXLEnvConfig>& configuration)
        : id(id), configuration(configuration)
    {
    }

    QXLGUID id;
    // May be empty.
    boost::shared_ptr<QXLEnvConfig> configuration;

    // The id (element 1010, only when valid) and the configuration (element
    // 1872, only when there is one), with the schema ids 311 / 384.
    struct Writer : QXLWriterBaseT<Writer> {
        static int getNSID() { return 311; }
        static int getTypeID() { return 384; }
        int operator()(QXLMessageIterator& it, const QXLEnvSample& sample) const;
    };
    // Both fields are optional. A configuration is read into the record's own
    // configuration object when it has one (so a derived configuration class
    // checks its fields), else into a new QXLEnvConfig; a record without the
    // element ends with no configuration. An id or a configuration that is
    // there but does not read fails the read (-1, error text set) and leaves
    // the record as it was.
    struct Reader {
        int operator()(const QXLMessageIterator& it, QXLEnvSample& sample) const;
    };
};

typedef std::vector<QXLEnvSample> QXLEnvSampleList;

}  // namespace QXL
