// Unattended installation: the answer records read from a request, and the
// media the server makes from them.
#include <QXPFunctionality/QXPUnattended.h>

#include "vms_support.h"
#include "QXPVmConfigEdit.h"

#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLUtils.h>

#include <boost/make_shared.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace VmTest {
namespace {

using QXP::Unattended::Linux;
using ServerTest::kRefused;
using QXP::Unattended::Windows;
namespace fs = std::filesystem;

// A request element holding the given texts by element id, plus named children.
class Request {
public:
    // m_message is declared before m_it, so it exists when the iterator is built on it; values by
    // id go in first, then the named children.
    Request(std::vector<std::pair<int, std::string>> byId, std::vector<std::pair<std::string, std::string>> byName = {})
        : m_message(QXL::QXLMessage::getFactory()->createNew()), m_it(m_message.get()) {
        for (const auto& [id, text] : byId)
            EXPECT_EQ(0, m_it.putValue(text, id));
        for (const auto& [name, text] : byName)
            EXPECT_EQ(0, m_it.putValue(text, name));
    }
    const QXL::QXLMessageIterator& it() const { return m_it; }

private:
    QXL::auto_destroy<QXL::QXLMessage> m_message;
    QXL::QXLMessageIterator m_it;
};

TEST(UnattendedReaderTest, UserNameIsRequiredAndTheRestIsOptional) {
    Windows w;
    // Without the user-name id the reader returns -1 and fills none of the fields.
    EXPECT_EQ(-1, Windows::Reader()(Request({{1315, "org"}, {1591, "key"}}).it(), w));
    EXPECT_EQ("", w.userName);
    EXPECT_EQ("", w.organization) << "nothing is read after a missing user name";
    EXPECT_EQ("", w.productKey);

    // w is reused: this read sets only the user name, the optional fields stay empty.
    EXPECT_EQ(0, Windows::Reader()(Request({{1025, "admin"}}).it(), w));
    EXPECT_EQ("admin", w.userName);
    EXPECT_EQ("", w.organization);
    EXPECT_EQ("", w.productKey);

    EXPECT_EQ(0, Windows::Reader()(Request({{1025, "admin"}, {1315, "org"}, {1591, "key"}}).it(), w));
    EXPECT_EQ("org", w.organization);
    EXPECT_EQ("key", w.productKey);

    Linux l;
    // A password without a user name is refused and the password is not taken.
    EXPECT_EQ(-1, Linux::Reader()(Request({{1032, "secret"}}).it(), l));
    EXPECT_EQ("", l.password);
    EXPECT_EQ(0, Linux::Reader()(Request({{1025, "root"}, {1032, "secret"}}).it(), l));
    EXPECT_EQ("root", l.userName);
    EXPECT_EQ("secret", l.password);
    EXPECT_EQ("", l.fullUserName) << "a missing full name is no failure";
    // The full name is read from a named child, not by id.
    EXPECT_EQ(0, Linux::Reader()(Request({{1025, "root"}}, {{"full_user_name", "Root User"}}).it(), l));
    EXPECT_EQ("Root User", l.fullUserName);
}

// Reads the whole file as bytes; a missing file gives an empty string.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using UnattendedMediaTest = VmModelTest;

TEST_F(UnattendedMediaTest, FloppyGoesToTheVmsDriveAndTheCdPassesThePasswordBeforeTheFullName) {
    QXP::QXPVirtualMachineSP vm = seedVm();
    Windows w;
    w.userName = "admin";
    w.organization = "Example Ltd";
    w.productKey = "KEY-1";
    // No floppy drive is configured yet, so there is nowhere to write the image.
    EXPECT_GT(0, vm->createUnattendedFloppyDisk(7, w)) << "no floppy drive yet";

    edit(vm, [](QXP::QXPVirtualMachineConfig& cfg) {
        QXP::QXPVirtualMachineDeviceSP floppy;
        ASSERT_EQ(0, cfg.createDevice(TDE_FLOPPY, &floppy));
        ASSERT_EQ(0, floppy->setSysName("unattended.fdd"));
    });
    // The image is written to the file named by the floppy device, in the VM's home directory.
    ASSERT_EQ(0, vm->createUnattendedFloppyDisk(7, w)) << errorText();
    std::string home;
    ASSERT_EQ(0, config(vm)->getHomeDir(&home));
    const std::string floppy = contents(home + "unattended.fdd");
    // 1,474,560 bytes is a 1.44 MB floppy image: 2,880 sectors of 512 bytes.
    EXPECT_EQ(1474560u, floppy.size());
    // The answers start at offset 0, one key=value line each.
    EXPECT_EQ(0u, floppy.find("distro=7\nuser=admin\norganization=Example Ltd\nproduct_key=KEY-1\n"));

    Linux l;
    l.userName = "root";
    l.fullUserName = "Root User";
    l.password = "secret";
    const std::string distro = home + "distro.iso", image = home + "answers.iso";
    std::ofstream(distro) << "distribution";
    ASSERT_EQ(0, vm->createUnattendedIso(3, distro, image, l)) << errorText();
    // The order of lines is fixed: guest, user, password, full name, then the distribution path.
    EXPECT_EQ("guest=3\nuser=root\npassword=secret\nfull_name=Root User\ndistro=" + distro + "\n", contents(image));
    // A distribution image that does not exist makes the call fail.
    EXPECT_GT(0, vm->createUnattendedIso(3, home + "missing.iso", image, l));
}

// A VM object without a server session (an SDK event can give one): what
// needs the server fails with a text, and nothing is made.
TEST_F(UnattendedMediaTest, AVmWithoutSessionRefusesWhatNeedsTheServer) {
    QXP::QXPVirtualMachineSP seeded = seedVm();
    // An empty server pointer gives a VM that has a handle but no server session.
    QXP::QXPVirtualMachineSP vm = boost::make_shared<QXP::QXPVirtualMachine>(
        QXP::QXPHandle::create(seeded->handle(), true), QXP::QXPServerSP());
    std::string home;
    ASSERT_EQ(0, config(vm)->getHomeDir(&home));
    const std::string distro = home + "distro.iso", image = home + "answers.iso";
    std::ofstream(distro) << "distribution";
    Linux l;
    l.userName = "root";
    EXPECT_EQ(kRefused, vm->createUnattendedIso(3, distro, image, l));
    EXPECT_NE(std::string::npos, errorText().find("Can't create ISO")) << errorText();
    EXPECT_NE(std::string::npos, errorText().find("no server session")) << errorText();
    // The refusal comes before any file is written.
    EXPECT_FALSE(fs::exists(image));

    QXP::QXPVmConfigEdit edit(*vm);
    ASSERT_EQ(0, edit.begin(nullptr)) << errorText();
    QXP::QXPVirtualMachineConfigSP cfg = config(vm);
    ASSERT_TRUE(cfg);
    struct Case {
        const char* what;
        TVL_RESULT (QXP::QXPVirtualMachineConfig::*create)();
    };
    for (const Case& c : {Case{"hard disk", &QXP::QXPVirtualMachineConfig::createDefaultHardDisk},
                          Case{"floppy disk", &QXP::QXPVirtualMachineConfig::createDefaultFloppyDisk}}) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so the text checked belongs to this call.
        QXL::clearErrorMessage();
        // Called through a member pointer so both default-device creators are checked the same
        // way.
        EXPECT_EQ(kRefused, ((*cfg).*c.create)());
        EXPECT_NE(std::string::npos, errorText().find(std::string("Can't create default ") + c.what)) << errorText();
        QXP::QXPVirtualMachineDevicesList devices;
        ASSERT_EQ(0, cfg->getDevicesList(&devices));
        EXPECT_TRUE(devices.empty()) << "no device is left half made";
    }
}

}  // namespace
}  // namespace VmTest
