/*
 * Maps a failure code to a fixed text (-2 timeout, -3 cancel, -4 disconnect, -5 broken connection,
 * anything else a general failure) and passes it to handleError, which by default ignores it.
 */
#include <QXL/QXLAccessProvider.h>

#include <QXL/QXLRequest.h>

namespace QXL {

void QXLRequestHandlerPrototype::handleError(const QXLRequestErrorData&) {}

void QXLRequestHandlerPrototype::defaultHandleError(int code)
{
    const char* text = "The request failed";
    switch (code) {
    case -2: text = "The request timed out"; break;
    case -3: text = "The request was cancelled"; break;
    case -4: text = "The requester disconnected"; break;
    case -5: text = "The connection of the request broke"; break;
    default: break;
    }
    handleError(QXLRequestErrorData(code, text));
}

}  // namespace QXL
