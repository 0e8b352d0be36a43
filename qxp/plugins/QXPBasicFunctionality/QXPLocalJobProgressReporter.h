// The job progress reporter of a local functional: a functional T that serves
// agent requests inherits it, so T itself can be handed to long VM operations
// as their reporter, and everything they report reaches the context of the
// request T is serving.
//
// T derives from this and from the framework's local request (through its
// local request modificator), so the reporter and the request are two bases of
// one object. Reports arrive on the SDK's event threads; the request context
// accepts them from any thread, and the reporter adds no lock of its own.
#pragma once

#include "QXPJobProgressReporter.h"

#include <QXL/QXLRequest.h>
#include <QXL/QXLRequestProgressData.h>

#include <string>

namespace QXP {

template <class T>
class QXPLocalJobProgressReporter : public QXPJobProgressReporter {
public:
    ~QXPLocalJobProgressReporter() override {}

    // The functional this reporter is a base of.
    T* parent() { return static_cast<T*>(this); }

    // The context of T's current request, fetched anew for every report.
    QXL::QXLRequestContextLocalSP contextLocal() { return parent()->getContextLocal(); }

    // The text goes to the requester unchanged, "%" and all.
    void reportMessage(const std::string& text) override
    {
        QXL::QXLRequestContextLocalSP context = contextLocal();
        if (context)
            context->freportProgress("%s", text.c_str());
    }

    // A progress record whose information text is the text and whose
    // percentage is the number as reported (not clamped, not scaled).
    void reportProgressPercentage(const std::string& text, int percent) override
    {
        QXL::QXLRequestProgressData data(std::string(""));
        data.info = text;
        data.percentage = percent;
        QXL::QXLRequestContextLocalSP context = contextLocal();
        if (context)
            context->reportProgress(data);
    }
};

}  // namespace QXP
