// The framework's file functional, of which this stand-in carries what the
// plug-ins use: copying local files into a local folder, with progress to the
// request.
#pragma once

#include <QXL/QXLFunctional.h>
#include <QXL/QXLRequestModificator.h>

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

namespace QXL {

// How a copy goes: bit 1 replaces a file of the same name in the
// destination (without it such a file is a failure), bit 2 copies folders
// with everything in them (without it a folder is a failure).
class QXLFilerOptions {
public:
    enum { OVERWRITE = 1, RECURSIVE = 2 };
    explicit QXLFilerOptions(int flags = 0) : flags(flags) {}
    int flags;
};

class QXLFilerBase : public QXLFunctional {
public:
    ~QXLFilerBase() override = default;
    // Copies each path into the folder `destination` under its own name. 0,
    // or -1 with the error text naming the path and the reason; files copied
    // before a failure stay.
    virtual int copy(const std::vector<std::string>& paths, const std::string& destination,
                     const QXLFilerOptions& options) = 0;
};

class QXLFiler : public virtual QXLRequestModificator<QXLFiler>, public virtual QXLFilerBase {
public:
    QXLFiler* getThis() override { return this; }
};

typedef boost::shared_ptr<QXLFiler> QXLFilerSP;

// The local file functional. A copy never goes through a link: a source that
// is a link, or a destination entry that is one, is refused. Each file is
// written under a temporary name in the destination folder and renamed into
// place when complete, so a failed copy leaves no half-written file under the
// target name. The percentage of the bytes copied goes to the request's
// progress handler (info text "Copying files").
class QXLFilerLocal : public QXLRequestModificatorLocal<QXLFiler>, public virtual QXLFiler {
public:
    explicit QXLFilerLocal(QXLAccessProviderSP access);
    ~QXLFilerLocal() override;

    int copy(const std::vector<std::string>& paths, const std::string& destination,
             const QXLFilerOptions& options) override;
};

}  // namespace QXL
