/*
 * Reads and writes an environment sample, made of an optional GUID at ID_ID and an optional
 * configuration at ID_CONFIG.
 */
#include <QXL/QXLEnvSample.h>

#include <QXL/QXLError.h>
#include <QXL/QXLReader.h>
#include <QXL/QXLWriter.h>

namespace QXL {

int QXLEnvSample::Writer::operator()(QXLMessageIterator& it, const QXLEnvSample& sample) const
{
    // An invalid id is left out of the message rather than written.
    if (sample.id.isValid() && it.putObject(sample.id, QXLGUIDWriter(), ID_ID) != 0)
        return -1;
    if (sample.configuration &&
        it.putObject(QXLVEnvConfig(*sample.configuration), QXLVEnvConfig::Writer(), ID_CONFIG) != 0)
        return -1;
    return 0;
}

int QXLEnvSample::Reader::operator()(const QXLMessageIterator& it, QXLEnvSample& sample) const
{
    QXLGUID id;
    if (it.checkChild(ID_ID) == 0 && it.getObject(id, QXLGUIDReader(), ID_ID) != 0) {
        setErrorMessage("The sample id does not read as an id");
        return -1;
    }
    boost::shared_ptr<QXLEnvConfig> configuration;
    if (it.checkChild(ID_CONFIG) == 0) {
        // Reads into the sample's existing configuration object when there is one, so other
        // holders of that pointer see the new fields; otherwise a new object is made.
        configuration = sample.configuration ? sample.configuration : boost::shared_ptr<QXLEnvConfig>(new QXLEnvConfig());
        // A failed read leaves the configuration's fields as they were.
        if (it.getObject(*configuration, QXLEnvConfig::Reader(), ID_CONFIG) != 0)
            return -1;
    }
    // Assigned only after every read has succeeded. An absent id or configuration resets that
    // field to a default id or a null pointer.
    sample.id = id;
    sample.configuration = configuration;
    return 0;
}

}  // namespace QXL
