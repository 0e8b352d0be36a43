// A use of a login token by a running request or transfer, as the agent
// host's logins hand it out (the stage operators' token check,
// QXLHaulControlOperatorPrototype::setTokenCheck): while it lives, the login
// is not ended to make room for another login of its peer. The login may end
// all the same (a logout, a reload that removes its account or its peer's
// key): ended() tells.
#pragma once

#include <memory>

namespace QXL {

class QXLLoginUse {
public:
    virtual ~QXLLoginUse() = default;
    virtual bool ended() const = 0;
};

typedef std::shared_ptr<const QXLLoginUse> QXLLoginUseSP;

}  // namespace QXL
