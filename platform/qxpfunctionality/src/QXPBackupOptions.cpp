/*
 * Serializes the backup options of a QXP node: each Writer and Reader first handles the base QXL
 * backup options, then target address, Base64 session and port as child elements 9, 10 and 11.
 * Both option classes report one namespace id.
 */
#include <QXPFunctionality/QXPBackupOptions.h>

#include <QXL/QXLError.h>

namespace QXP {

const char* const QXPBackupNamespace = "http://qxp.localdomain/webservices/qxp/4.0.0/qxpbackupm";

QXPBackupOptions::QXPBackupOptions() {}

QXPBackupOptions::~QXPBackupOptions() {}

QXPRestoreOptions::QXPRestoreOptions() {}

QXPRestoreOptions::~QXPRestoreOptions() {}

const char* QXPBackupOptions::Writer::getStrNSID() { return QXPBackupNamespace; }

const char* QXPRestoreOptions::Writer::getStrNSID() { return QXPBackupNamespace; }

int QXPBackupOptions::Writer::operator()(QXL::QXLMessageIterator& it, const QXPBackupOptions& v) const
{
    if (QXL::QXLBackupOptions::Writer()(it, v) != 0)
        return -1;
    // The bitwise ORs run all three puts without short-circuit; any nonzero result makes the whole
    // write return -1.
    return it.putValue(v.targetAddress, 9) | it.putValueBase64(v.session, 10) | it.putValue(v.port, 11) ? -1 : 0;
}

int QXPBackupOptions::Reader::operator()(const QXL::QXLMessageIterator& it, QXPBackupOptions& v) const
{
    QXL::QXLBackupOptions base;
    std::string address, session;
    int32_t port = 0;
    // Fields go into locals first, so v stays untouched when the base or any present child fails;
    // an absent child leaves an empty string or port 0.
    if (QXL::QXLBackupOptions::Reader()(it, base) != 0 ||
        (it.checkChild(9) == 0 && it.getValue(address, 9) != 0) ||
        (it.checkChild(10) == 0 && it.getValueBase64(session, 10) != 0) ||
        (it.checkChild(11) == 0 && it.getValue(port, 11) != 0)) {
        QXL::setErrorMessage("Invalid backup options");
        return -1;
    }
    static_cast<QXL::QXLBackupOptions&>(v) = base;
    v.targetAddress = address;
    v.session = session;
    v.port = port;
    return 0;
}

}  // namespace QXP
