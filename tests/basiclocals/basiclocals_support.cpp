/*
 * Implements the fixture's hooks. SetUp seeds the default host once the server model fixture is
 * up. TearDown undoes the library's init, then the environment cache and the local id, before the
 * base teardown. initLibrary takes one SDK count before the library's init, so the fini in
 * TearDown has a count to give back.
 */
#include "basiclocals_support.h"

#include "QXPBasicFunctionalityLocal.h"

#include <QXL/QXLInstance.h>

namespace BasicLocalsTest {

void BasicLocalsTest::SetUp()
{
    ServerTest::ServerModelTest::SetUp();
    setHost(defaultHost());
}

void BasicLocalsTest::TearDown()
{
    finiQXPBasicFunctionalityLocal();  // gives back the count of initLibrary
    QXL::setEnvCacheEnabled(false);
    // Resets the local id to a default QXLEID, so an id a test set as the node's own does not
    // carry over into the next test.
    QXL::QXLConfiguration::setLocalEID(QXL::QXLEID());
    ServerTest::ServerModelTest::TearDown();
}

void BasicLocalsTest::initLibrary()
{
    ASSERT_EQ(0, QXP::SDK.init());
    ASSERT_EQ(0, initQXPBasicFunctionalityLocal());
}

TvlSimHostInfo BasicLocalsTest::defaultHost()
{
    TvlSimHostInfo info{};
    info.cpuCount = 8;
    info.cpuSpeedMhz = 2400;
    info.cpuModel = "Model Q";
    info.cpuMode = TCM_CPU_MODE_64;
    info.ramMb = 4096;
    info.osType = THOT_LINUX;
    info.osMajor = 5;
    info.osMinor = 10;
    info.osSubMinor = 2;
    info.osName = "Distro 5";
    return info;
}

void BasicLocalsTest::setHost(const TvlSimHostInfo& info)
{
    ASSERT_EQ(0, sim().SetHostInfo(nullptr, &info));
    ServerTest::FakeClock::now += 60;
}

}  // namespace BasicLocalsTest
