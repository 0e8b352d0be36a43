#include <QXL/QXLHaul.h>

namespace QXL {

// The one haul kit of the process.
template class QXLFunctionality<QXLHaulControlFactory>;

int QXLHaulControl::prepareParties()
{
    QXLHaulSerializerSP serializer = createSerializer();
    if (!serializer) {
        setErrorMessage("The serializer of the transfer can't be made");
        return -1;
    }
    QXLHaulDeserializerSP deserializer = createDeserializer();
    if (!deserializer) {
        setErrorMessage("The deserializer of the transfer can't be made");
        return -1;
    }
    if (serializer->init(m_source, m_serializerParams) != 0 ||
        deserializer->init(m_destination, m_deserializerParams) != 0) {
        setErrorMessage("A party of the transfer refused its parameters");
        return -1;
    }
    m_serializer = serializer;
    m_deserializer = deserializer;
    return 0;
}

}  // namespace QXL
