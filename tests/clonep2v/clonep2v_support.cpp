/*
 * Implements the migrator fixture's setup and two readers: the server's VM list keyed by name, and
 * the id texts held in the migrator's last answer. SetUp runs the environment-manager fixture
 * first and then ties the migrator to the shared progress recorder. A failed listing or id read is
 * reported as a test failure rather than an error code.
 */
#include "clonep2v_support.h"

#include "QXPServer.h"
#include "QXPVirtualMachine.h"

#include <QXL/QXLMessageIterator.h>

namespace ClonePtvTest {

void MigratorTest::SetUp()
{
    ::EnvLifeTest::EnvLifeTest::SetUp();
    migrator.sync(progress, "migrator");
}

std::multimap<std::string, std::string> MigratorTest::vmsByName()
{
    std::multimap<std::string, std::string> out;
    QXP::QXPVirtualMachinesList vms;
    EXPECT_GE(QXP::QXPEnvMLocal::localServer().listVirtualMachines(vms), 0) << errorText();
    for (const QXP::QXPVirtualMachineSP& vm : vms) {
        std::string name;
        QXL::QXLGUID uuid;
        EXPECT_GE(vm->getName(&name), 0);
        EXPECT_GE(vm->getUuid(uuid), 0);
        out.emplace(name, uuid.toString());
    }
    return out;
}

std::vector<std::string> MigratorTest::answeredIds(int element)
{
    std::vector<std::string> ids;
    const QXL::QXLMessage* answer = migrator.getAnswer();
    if (answer == nullptr)
        return ids;
    QXL::QXLMessageIterator it(answer);
    // With no answer, or an answer without the element, the result is empty. Otherwise each
    // sibling with that element id is read as text.
    if (it.enterChild(element) != 0)
        return ids;
    do {
        std::string text;
        EXPECT_EQ(0, it.getValue(text, 0));
        ids.push_back(text);
    } while (it.enterNextSibling(element) == 0);
    return ids;
}

}  // namespace ClonePtvTest
