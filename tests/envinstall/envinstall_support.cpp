#include "envinstall_support.h"

#include <QXL/QXLInstance.h>
#include <QXL/QXLUtils.h>

namespace EnvInstallTest {

const char* const kVm = "{6b6b6b6b-0000-4000-8000-0000000017ab}";

void EnvInstallTest::SetUp()
{
    BasicLocalsTest::BasicLocalsTest::SetUp();
    QXL::QXLInstanceFolders::setPlugins(PLUGIN_DATA_DIR);
    ASSERT_EQ(0, vmId.fromString(kVm));
    ASSERT_EQ(0, sim().AddVm(nullptr, kVm, "guest"));
    ASSERT_EQ(0, QXP::QXPEnvMLocal::localServer().findVM(vmId, vm)) << errorText();
}

void EnvInstallTest::TearDown()
{
    vm.reset();
    QXL::QXLInstanceFolders::setPlugins("");
    BasicLocalsTest::BasicLocalsTest::TearDown();
}

void EnvInstallTest::setVmSetting(const char* key, const std::string& value)
{
    ASSERT_EQ(0, sim().SetVmSetting(nullptr, kVm, key, value.c_str()));
    ASSERT_EQ(0, vm->refreshConfig()) << errorText();
}

void EnvInstallTest::startVm()
{
    ASSERT_EQ(0, vm->start(nullptr)) << errorText();
    ASSERT_EQ(VMS_RUNNING, vm->getState());
}

void EnvInstallTest::suspendVm()
{
    ASSERT_EQ(0, vm->suspend(nullptr)) << errorText();
    ASSERT_EQ(VMS_SUSPENDED, vm->getState());
}

std::string EnvInstallTest::homeFile(const std::string& name) const
{
    std::string path;
    EXPECT_EQ(0, vm->getPrivateDataFileFullPathName(name, &path)) << QXL::getErrorMessage();
    return path;
}

std::string EnvInstallTest::stockPicture(const char* name)
{
    return std::string(PLUGIN_DATA_DIR) + "/QXPBasicFunctionality/" + name;
}

std::string EnvInstallTest::readFile(const std::string& path)
{
    std::string content;
    QXL::file2str(path, content);
    return content;
}

bool pngSize(const std::string& bytes, unsigned& width, unsigned& height)
{
    static const std::string signature("\x89PNG\r\n\x1a\n", 8);
    if (bytes.size() < 24 || bytes.compare(0, 8, signature) != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return false;
    auto word = [&](size_t at) {
        unsigned value = 0;
        for (size_t i = 0; i < 4; ++i)
            value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    width = word(16);
    height = word(20);
    return true;
}

}  // namespace EnvInstallTest
