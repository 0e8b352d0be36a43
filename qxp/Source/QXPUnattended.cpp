// Unattended installation media: the readers of the answer records out of a
// request, and the VM operations that have the server make the media.
#include <QXPFunctionality/QXPUnattended.h>

#include "QXPJobCall.h"
#include "QXPSDK.h"
#include "QXPServer.h"
#include "QXPVirtualMachine.h"

#include <QXL/QXLMessageIterator.h>

namespace QXP {

namespace {

// Element ids of the request vocabulary.
const int kUserNameId = 1025;
const int kOrganizationId = 1315;
const int kProductKeyId = 1591;
const int kPasswordId = 1032;
const char kFullUserName[] = "full_user_name";

}  // namespace

namespace Unattended {

int Windows::Reader::operator()(const QXL::QXLMessageIterator& it, Windows& record) const {
    if (it.getValue(record.userName, kUserNameId) != 0)
        return -1;
    it.getValue(record.productKey, kProductKeyId);  // optional: the field keeps its value
    it.getValue(record.organization, kOrganizationId);
    return 0;
}

int Linux::Reader::operator()(const QXL::QXLMessageIterator& it, Linux& record) const {
    if (it.getValue(record.userName, kUserNameId) != 0)
        return -1;
    it.getValue(record.password, kPasswordId);  // optional: the field keeps its value
    it.getValue(record.fullUserName, std::string(kFullUserName));
    return 0;
}

}  // namespace Unattended

TVL_RESULT QXPVirtualMachine::createUnattendedFloppyDisk(TVL_GUEST_DISTRO_VERSION_ENUM version,
                                                        const Unattended::Windows& answers) {
    return detail::JobCall(SDK.TvlVm_CreateUnattendedFloppy(handle(), version, answers.userName.c_str(),
                                                            answers.organization.c_str(), answers.productKey.c_str()),
                           "Can't create floppy disk image")
        .result;
}

TVL_RESULT QXPVirtualMachine::createUnattendedIso(unsigned osVersion, const std::string& distroPath,
                                                 const std::string& imagePath, const Unattended::Linux& answers) {
    const char* const title = "Can't create ISO";
    QXPServerSP server;
    const TVL_RESULT found = requireServer(title, &server);
    if (found < 0)
        return found;
    const QXPHandleSP session = server->handleObject();
    return detail::JobCall(SDK.TvlSrv_CreateUnattendedCd(session->handle(), osVersion, answers.userName.c_str(),
                                                         answers.password.c_str(), answers.fullUserName.c_str(),
                                                         distroPath.c_str(), imagePath.c_str()),
                           title)
        .result;
}

}  // namespace QXP
