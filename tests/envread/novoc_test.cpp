// A process whose plug-in folder has no vocabulary when the guest systems are
// first needed: every VM reads an empty guest system for the life of the
// process, also after the vocabulary appears. Several threads make that first
// use at once.
#include "envread_support.h"

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace EnvReadTest {
namespace {

class EmptyPluginFolder : public ::testing::Environment {
public:
    void SetUp() override { pluginFolder(); }
};
::testing::Environment* const folder = ::testing::AddGlobalTestEnvironment(new EmptyPluginFolder);

class NoVocabularyTest : public EnvReadTest {};

TEST_F(NoVocabularyTest, EveryVmReadsAnEmptyGuestSystemForTheProcessLife) {
    addVm(kVmA, "vm-a");
    addVm(kVmB, "vm-b");
    setting("os_version", "2305");
    const QXP::QXPVirtualMachineSP vms[] = {findVm(kVmA), findVm(kVmB)};
    std::atomic<int> failures(0), named(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            QXP::QXPEnvConfig env;
            QXL::QXLOS os;
            if (QXP::fillEnvConfig(vms[t % 2], env) != 0 || env.getOS(os) != 0)
                ++failures;
            else if (os.platform.isSpecified() || os.name.isSpecified() || os.version.isSpecified())
                ++named;
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, named.load());
    EXPECT_TRUE(QXP::guestOSTypes().empty());

    installFilledVocabulary();
    QXP::QXPEnvConfig env;
    ASSERT_EQ(0, QXP::fillEnvConfig(vms[0], env)) << errorText();
    QXL::QXLOS os;
    ASSERT_EQ(0, env.getOS(os));
    EXPECT_FALSE(os.name.isSpecified()) << "the table is built once per process";
    EXPECT_EQ(0xffffu, QXP::findGuestOSCode(QXL::QXLOS("Linux", "Red Hat Enterprise Linux", nullptr, nullptr)));
}

}  // namespace
}  // namespace EnvReadTest
