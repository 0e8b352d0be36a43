/*
 * Local environment manager that keeps no log and converts between a virtual configuration and a
 * text form by writing or loading its message.
 */
#include <QXL/QXLEnvMLocal.h>

#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>

namespace QXL {

int QXLEnvMLocal::getLog(std::string* text, time_t, time_t, int, const QXLLogOptions&)
{
    // The text pointer is checked, then the call answers -3 with an error text.
    QXL_CHECK("QXL", text != nullptr);
    setErrorMessage("This agent keeps no log of its environments");
    return -3;
}

int QXLEnvMLocal::getNativeConfig(QXLNativeConfig* native, const QXLVEnvConfig* virtualConfig)
{
    QXL_CHECK("QXL", native != nullptr);
    if (!virtualConfig) {
        setErrorMessage("The configuration is not a virtual environment configuration");
        return -1;
    }
    // Works on a copy, so initMsg can give a configuration without a message an empty one without
    // touching the caller's const object.
    QXLVEnvConfig copy(*virtualConfig);
    copy.initMsg();
    native->text = copy.getMsg()->toString();
    // A configuration that turns into empty text is treated as a failure.
    if (native->text.empty()) {
        setErrorMessage("The configuration cannot be written as text");
        return -1;
    }
    return 0;
}

int QXLEnvMLocal::getVirtualConfig(QXLVEnvConfig* virtualConfig, const QXLNativeConfig& native)
{
    QXL_CHECK("QXL", virtualConfig != nullptr);
    auto_destroy<QXLMessage> message(QXLMessage::getFactory()->createNew());
    message->init(0);
    if (message->load(native.text, 0) != 0)
        return -1;  // the message's own error text says why
    QXLMessageIterator it(message.get());
    *virtualConfig = QXLVEnvConfig(&it);
    return 0;
}

}  // namespace QXL
