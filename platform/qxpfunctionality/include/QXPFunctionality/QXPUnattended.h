// The answers of an unattended guest installation, as a request gives them.
// Their readers (nested Reader functors, applied to the request's element)
// are declared here but defined in libQXPCommon (qxp/Source/QXPUnattended.cpp,
// beside the server model that builds the install media), not in this
// library: code that calls a Reader must link libQXPCommon.
#pragma once

#include <string>

namespace QXL {
class QXLMessageIterator;
}

namespace QXP {
namespace Unattended {

// A Windows guest: the answer floppy's three texts.
struct Windows {
    std::string userName;
    std::string organization;
    std::string productKey;

    struct Reader {
        int operator()(const QXL::QXLMessageIterator& it, Windows& record) const;
    };
};

// A Linux guest: the answer image's three texts.
struct Linux {
    std::string userName;
    std::string fullUserName;
    std::string password;

    struct Reader {
        int operator()(const QXL::QXLMessageIterator& it, Linux& record) const;
    };
};

}  // namespace Unattended
}  // namespace QXP
