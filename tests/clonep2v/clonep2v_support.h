// Fixture of the local migrator's tests: the environment manager's fixture
// (simulated host in the test's own state folder, progress recorded) with a
// migrator serving one request, and readers of what the server and the
// migrator's answer hold.
#pragma once

#include "envlife_support.h"

#include "QXPMigratorLocal.h"

#include <map>
#include <string>
#include <vector>

namespace ClonePtvTest {

using ServerTest::sim;

class MigratorTest : public ::EnvLifeTest::EnvLifeTest {
protected:
    void SetUp() override;

    // Every registered VM of the server: name -> ids (braced-less text).
    std::multimap<std::string, std::string> vmsByName();
    // The ids of the migrator's answer, children `element` of it, as texts.
    std::vector<std::string> answeredIds(int element);

    QXP::QXPMigratorLocal migrator{QXL::QXLAccessProviderSP()};
};

}  // namespace ClonePtvTest
