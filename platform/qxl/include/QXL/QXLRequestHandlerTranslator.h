// A request handler that turns each outcome of an agent request into a call of
// one callback, handing every callback the identifier it was built with (so one
// receiver can tell several requests apart). An unset callback makes its
// outcome a no-op.
#pragma once

#include <QXL/QXLAccessProvider.h>
#include <QXL/QXLDelegate.h>
#include <QXL/QXLRequest.h>
#include <QXL/QXLRequestProgressData.h>

namespace QXL {

template <class Id>
class QXLReqestHandlerAgentTranslator : public QXLRequestHandlerAgentPrototype {
public:
    typedef QXLDelegate1FreeThreaded<void, Id> Notice;
    typedef QXLDelegate2FreeThreaded<void, Id, const QXLRequestErrorData&> Error;
    typedef QXLDelegate2FreeThreaded<void, Id, const QXLRequestProgressData&> Progress;

    QXLReqestHandlerAgentTranslator(Id id, Notice ok, Error error, Progress progress, Notice start, Notice finish)
    {
        set(id, ok, error, progress, start, finish);
    }

    // Replaces the identifier and every callback.
    void set(Id id, Notice ok, Error error, Progress progress, Notice start, Notice finish)
    {
        m_id = id;
        m_ok = ok;
        m_error = error;
        m_progress = progress;
        m_start = start;
        m_finish = finish;
    }

    void handleStart() override { notify(m_start); }
    void handleFinish() override { notify(m_finish); }
    void handleOk() override { notify(m_ok); }
    void handleError(const QXLRequestErrorData& data) override
    {
        if (m_error)
            m_error(m_id, data);
    }
    void handleProgress(const QXLRequestProgressData& data) override
    {
        if (m_progress)
            m_progress(m_id, data);
    }

private:
    void notify(const Notice& callback)
    {
        if (callback)
            callback(m_id);
    }

    Id m_id;
    Notice m_ok;
    Error m_error;
    Progress m_progress;
    Notice m_start;
    Notice m_finish;
};

}  // namespace QXL
