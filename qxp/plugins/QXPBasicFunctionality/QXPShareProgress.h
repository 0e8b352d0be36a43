// The progress of a copy to or from a network share, as the progress of the
// request a local functional serves: the copy's percentages under one title.
#pragma once

#include <QXPFunctionality/QXPShareConnection.h>

#include <QXL/QXLRequest.h>
#include <QXL/QXLRequestProgressData.h>

#include <string>

namespace QXP {

class QXPShareProgressReporter : public QXPShareConnection::Progress {
public:
    // context may be empty (nothing is reported then).
    QXPShareProgressReporter(QXL::QXLRequestContextLocalSP context, const std::string& title)
        : QXPShareConnection::Progress(10), m_context(std::move(context)), m_data(std::string())
    {
        m_data.info = title;
    }

    // The percentage, cut towards zero, with the title.
    void progress(double percent) override
    {
        m_data.percentage = static_cast<int>(percent);
        if (m_context)
            m_context->reportProgress(m_data);
    }

private:
    QXL::QXLRequestContextLocalSP m_context;
    QXL::QXLRequestProgressData m_data;
};

}  // namespace QXP
