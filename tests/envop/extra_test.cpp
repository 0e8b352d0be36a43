// The environment operator's commands of the plug-in's own namespace, its
// configuration, and the computer operator, served in the test process on the
// simulated host (the real operators and managers, no agent).
#include "basiclocals_support.h"

#include "envop_support.h"

#include "Operators/QXPComputerMOperator.h"
#include "Operators/QXPEnvMOperator.h"

#include <QXPFunctionality/QXPTypesMessage.h>
#include <QXPFunctionality/QXPVMDevice.h>

#include <QXL/QXLBase64.h>
#include <QXL/QXLComputerMLocal.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLogCapture.h>

#include <dlfcn.h>

#include <atomic>
#include <fstream>
#include <thread>
#include "../support/test_dirs.h"

namespace {

using SDKCoreTest::sim;
using envoptest::MessageSP;
using envoptest::makeArgs;
using envoptest::newMessage;

// kVm is the braced form that QXLEID::fromString and the simulator take, and kVmBare is the same
// id unbraced, as requests carry it. kUnknown is never added to the simulator, so commands naming
// it reach the not-found answer.
const char kVm[] = "{0e5c1d2a-3b4c-4d5e-8f60-7a8b9c0d1e2f}";
const char kVmBare[] = "0e5c1d2a-3b4c-4d5e-8f60-7a8b9c0d1e2f";
const char kUnknown[] = "6b0e4c44-0000-4000-8000-00000000dead";

// Holds one reply message and the three headers that serve reads back once the operator has
// answered. Each accessor makes a fresh iterator, so every lookup starts at the message's top
// level whatever was read before. The iterator's return code is ignored.
struct Reply {
    MessageSP message = newMessage();
    std::string code, text, error;

    std::string value(const std::string& name) const {
        // This local shadows the member text, so reading a value never touches the reply text
        // header that serve stored.
        std::string text;
        std::unique_ptr<QXL::QXLMessageIterator> it(message->createIterator());
        it->getValue(text, name);
        return text;
    }
    std::string base64(const std::string& name) const {
        std::string text;
        std::unique_ptr<QXL::QXLMessageIterator> it(message->createIterator());
        it->getValueBase64(text, name);
        return text;
    }
    std::string value(int id) const {
        std::string text;
        std::unique_ptr<QXL::QXLMessageIterator> it(message->createIterator());
        it->getValue(text, id);
        return text;
    }
};

// Both iterators must stay alive across handleIncoming, because the handler writes its answer
// through out. The headers are read only afterwards, since the handler sets them as part of
// answering.
Reply serve(QXL::QXLOperatorFunctionalPrototype& op, const std::string& command, const MessageSP& request) {
    Reply reply;
    std::unique_ptr<QXL::QXLMessageIterator> in(request->createIterator());
    std::unique_ptr<QXL::QXLMessageIterator> out(reply.message->createIterator());
    op.handleIncoming(command, in.get(), out.get());
    reply.message->getHeader(QXL::QXL_REPLY_CODE, reply.code);
    reply.message->getHeader(QXL::QXL_REPLY_TEXT, reply.text);
    reply.message->getHeader(QXL::QXL_REPLY_ERROR, reply.error);
    return reply;
}

class EnvExtraTest : public ::BasicLocalsTest::BasicLocalsTest {
protected:
    // The base setup runs first, then the library is initialised, and only then can the simulator
    // take the VM. Every test therefore starts with kVm registered under the name extra-01.
    void SetUp() override {
        BasicLocalsTest::SetUp();
        initLibrary();
        ASSERT_EQ(0, sim().AddVm(nullptr, kVm, "extra-01"));
    }

    // The VM running, its guest tools installed (guest logins need both).
    static void runWithTools() {
        // RTLD_NOLOAD only finds a library that is already loaded and never loads one, so set
        // stays null if the simulator is absent and the assert stops the test. Closing the handle
        // drops just the reference this dlopen took, and the function pointer stays usable while
        // the earlier load remains.
        typedef decltype(&::TvlSim_SetVmRunState) SetRunState;
        void* lib = ::dlopen(tvlsim::defaultLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
        SetRunState set = lib ? reinterpret_cast<SetRunState>(::dlsym(lib, "TvlSim_SetVmRunState")) : nullptr;
        if (lib)
            ::dlclose(lib);
        ASSERT_NE(nullptr, set);
        ASSERT_EQ(0, set(nullptr, kVm, VMS_RUNNING, 2));
    }

    // Both helpers turn name/value pairs into a request with makeArgs and answer through serve, so
    // each call uses a fresh request and reply.
    Reply env(const std::string& command, const std::vector<std::pair<std::string, std::string>>& args = {}) {
        return serve(*m_env, command, makeArgs(args));
    }
    Reply computer(const std::string& command, const std::vector<std::pair<std::string, std::string>>& args = {}) {
        return serve(*m_computer, command, makeArgs(args));
    }
    // The data is pasted into the markup unescaped, so callers must pass well-formed elements.
    // EXPECT is used here rather than ASSERT because gtest's fatal assertions only work in
    // functions returning void.
    static MessageSP configuration(const std::string& data) {
        MessageSP message = newMessage();
        EXPECT_EQ(0, message->load("<qxl-message format=\"1\"><e name=\"data\">" + data + "</e></qxl-message>", 0));
        return message;
    }

    // Each test gets fresh operators, so configuration and ID set by one test never reach the
    // next.
    boost::intrusive_ptr<QXP::QXPEnvMOperator> m_env{new QXP::QXPEnvMOperator()};
    boost::intrusive_ptr<QXP::QXPComputerMOperator> m_computer{new QXP::QXPComputerMOperator()};
};

// Cases that already supply the eid show what each handler checks next. For example,
// create_snapshot with only the eid answers "name is absent", and adding a name moves the answer
// to "descr is absent". A uid that is not a GUID, as in the delete_snapshot case, is answered as
// absent.
TEST_F(EnvExtraTest, MissingArgumentsAnswer400WithTheirTexts) {
    const std::string eid = kVmBare;
    const struct {
        const char* command;
        std::vector<std::pair<std::string, std::string>> args;
        const char* text;
    } cases[] = {
        {"reset", {}, "eid is absent"},
        {"unreg", {}, "eid is absent"},
        {"reg", {}, "path is absent"},
        {"install_os", {}, "eid is absent"},
        {"install_os", {{"1866", eid}}, "invalid info for Windows unattended installation"},
        {"install_tools", {}, "eid is absent"},
        {"get_screenshot", {}, "eid is absent"},
        {"get_device_summary", {}, "devices list is absent"},
        {"update_device", {}, "eid is absent"},
        {"update_device", {{"1866", eid}}, "device sys_name is absent"},
        {"get_console_info", {}, "eid is absent"},
        {"create_snapshot", {{"1866", eid}}, "name is absent"},
        {"create_snapshot", {{"1866", eid}, {"1026", "n"}}, "descr is absent"},
        {"get_snapshot_tree", {}, "eid is absent"},
        {"switch_to_snapshot", {{"1866", eid}}, "uid is absent"},
        {"delete_snapshot", {{"1866", eid}, {"1030", "not-a-guid"}}, "uid is absent"},
        {"change_snapshot_data", {{"1866", eid}, {"1030", kUnknown}}, "name is absent"},
        {"change_snapshot_data", {{"1866", eid}, {"1030", kUnknown}, {"1026", "n"}}, "descr is absent"},
        {"check_share", {}, "path is absent"},
        {"determine_env", {}, "ip is absent"},
        {"set_user_password", {{"1866", eid}}, "password is absent"},
    };
    // Streaming the command into each expectation names the failing case in the test output.
    for (const auto& c : cases) {
        const Reply reply = env(c.command, c.args);
        EXPECT_EQ("400", reply.code) << c.command;
        EXPECT_EQ(c.text, reply.text) << c.command;
    }
}

// isLinux starts as the opposite of the expected answer, so a call that returns 0 without writing
// it fails the comparison. The table pins the family for codes on both sides of each boundary it
// tests.
TEST_F(EnvExtraTest, TheGuestCodeDecidesTheInstallationFamily) {
    const struct {
        unsigned code;
        bool linux;
    } cases[] = {{0x901, true}, {0x914, true}, {0x915, false}, {0x9FF, true}, {0xFFF, true},
                 {0xF01, true}, {0xF02, false}, {0x702, false}, {0x900, false}};
    QXL::QXLEID id;
    ASSERT_EQ(0, id.fromString(kVm));
    for (const auto& c : cases) {
        // The simulator stores os_version as a decimal string, so 0x901 is written as "2305".
        ASSERT_EQ(0, sim().SetVmSetting(nullptr, kVm, "os_version", std::to_string(c.code).c_str()));
        bool isLinux = !c.linux;
        EXPECT_EQ(0, QXP::QXPEnvMOperator::isLinuxGuest(id, &isLinux)) << std::hex << c.code;
        EXPECT_EQ(c.linux, isLinux) << std::hex << c.code;
    }
    // An unknown VM still returns 0 and reports false, so callers take the non-Linux path instead
    // of failing.
    QXL::QXLEID unknown;
    ASSERT_EQ(0, unknown.fromString(kUnknown));
    bool isLinux = true;
    EXPECT_EQ(0, QXP::QXPEnvMOperator::isLinuxGuest(unknown, &isLinux));
    EXPECT_FALSE(isLinux);

    // A Linux guest wants the Linux record; an unknown VM goes the Windows way.
    ASSERT_EQ(0, sim().SetVmSetting(nullptr, kVm, "os_version", "2305"));  // 0x901
    // With only the eid, the Linux guest reaches the Linux record check. With a user given, the
    // unknown VM gets past argument checks and the manager's not-found becomes 3804.
    EXPECT_EQ("invalid info for Linux unattended installation", env("install_os", {{"1866", kVmBare}}).text);
    EXPECT_EQ("3804", env("install_os", {{"1866", kUnknown}, {"1025", "admin"}}).code);
}

TEST_F(EnvExtraTest, SnapshotsAreMadeListedChangedAndDeleted) {
    ASSERT_EQ("0", env("create_snapshot", {{"1866", kVmBare}, {"1026", "before"}, {"1496", "clean state"}}).code);
    Reply tree = env("get_snapshot_tree", {{"1866", kVmBare}});
    ASSERT_EQ("0", tree.code) << tree.text;
    // The tree travels base64-encoded under snapshot_tree, so it is decoded before searching for
    // the name.
    const std::string text = tree.base64("snapshot_tree");
    EXPECT_NE(std::string::npos, text.find("before")) << text;

    // The snapshot's id as the tree names it.
    const size_t brace = text.find('{');
    ASSERT_NE(std::string::npos, brace) << text;
    // A braced GUID is 38 characters long: 36 for the id plus the two braces. Taking 38 from the
    // first brace therefore yields the snapshot's uid.
    const std::string uid = text.substr(brace, 38);
    EXPECT_EQ("0", env("change_snapshot_data", {{"1866", kVmBare}, {"1030", uid}, {"1026", "renamed"}, {"1496", "d"}}).code);
    EXPECT_NE(std::string::npos, env("get_snapshot_tree", {{"1866", kVmBare}}).base64("snapshot_tree").find("renamed"));
    EXPECT_EQ("0", env("switch_to_snapshot", {{"1866", kVmBare}, {"1030", uid}}).code);
    EXPECT_EQ("0", env("delete_snapshot", {{"1866", kVmBare}, {"1030", uid}, {"2268!", ""}}).code);
    // After deletion, the renamed snapshot must no longer appear in a freshly fetched tree.
    EXPECT_EQ(std::string::npos,
              env("get_snapshot_tree", {{"1866", kVmBare}}).base64("snapshot_tree").find("renamed"));
    // An unknown VM: the manager's -8.
    EXPECT_EQ("3804", env("create_snapshot", {{"1866", kUnknown}, {"1026", "a"}, {"1496", "b"}}).code);
}

// Resetting an unknown VM answers 3804, the same code the unregistered VM gets later.
TEST_F(EnvExtraTest, ResetUnregisterAndRegisterAgain) {
    EXPECT_EQ("3804", env("reset", {{"1866", kUnknown}}).code);
    std::string home;
    {
        char buffer[4096];
        uint32_t length = sizeof buffer;
        // The home folder must be read before unreg, because afterwards the simulator no longer
        // knows kVm. The length is passed in as the buffer size.
        ASSERT_EQ(0, sim().GetVmHome(nullptr, kVm, buffer, &length));
        home = buffer;
    }
    // After unreg, a reset of the formerly known VM answers 3804 just as the unknown id did.
    ASSERT_EQ("0", env("unreg", {{"1866", kVmBare}}).code);
    EXPECT_EQ("3804", env("reset", {{"1866", kVmBare}}).code);
    // Registering from the saved home brings back the same id, which the operator lists again and
    // which the reply carries in element 1624.
    const Reply reg = env("reg", {{"1156", home}});
    ASSERT_EQ("0", reg.code) << reg.text;
    std::unique_ptr<QXL::QXLMessageIterator> it(reg.message->createIterator());
    EXPECT_EQ(0, it->checkChild(1624));
    QXL::QXLEID id;
    ASSERT_EQ(0, id.fromString(kVm));
    EXPECT_EQ(1u, m_env->listedEnvIds().count(id));
}

TEST_F(EnvExtraTest, ScreenshotAndThumbnailTravelBase64) {
    // The plug-in data folder is set before any screenshot is requested.
    QXL::QXLInstanceFolders::setPlugins(PLUGIN_DATA_DIR);
    for (bool thumbnail : {false, true}) {
        std::vector<std::pair<std::string, std::string>> args = {{"1866", kVmBare}};
        MessageSP request = makeArgs(args);
        if (thumbnail) {
            std::unique_ptr<QXL::QXLMessageIterator> it(request->createIterator());
            // The thumbnail child is added after makeArgs, through a new iterator on the same
            // request, so the eid argument stays in place.
            it->addChild(std::string("thumbnail"));
        }
        const Reply reply = serve(*m_env, "get_screenshot", request);
        ASSERT_EQ("0", reply.code) << reply.text;
        const std::string png = reply.base64("screenshot");
        ASSERT_GE(png.size(), 8u);
        // The length is given explicitly so the comparison covers exactly the four bytes of the
        // PNG signature's start. The size check above ensures the full eight-byte signature is
        // present.
        EXPECT_EQ(std::string("\x89PNG", 4), png.substr(0, 4));
    }
}

TEST_F(EnvExtraTest, ShareChecksAnswerTheResultBesideAnOk) {
    // Share paths travel base64-encoded. The share cannot be reached, but the command still
    // answers 0 and puts the check's own result in a separate element.
    const std::string path = QXL::base64Encode("\\\\nowhere\\share\\image.iso");
    const Reply checked = env("check_share", {{"1156", path}});
    EXPECT_EQ("0", checked.code) << checked.text;
    EXPECT_EQ("0", checked.value(1852));
    const Reply withUser = env("check_share", {{"1156", path}, {"1025", QXL::base64Encode("u")}, {"1032", QXL::base64Encode("secret-share-pw")}});
    EXPECT_EQ("0", withUser.code);
    // A password that is not valid base64 is rejected with 400 before any check runs.
    EXPECT_EQ("400", env("check_share", {{"1156", path}, {"1032", "%%%not base64"}}).code);
}

TEST_F(EnvExtraTest, DetermineEnvAndGuestPasswordsKeepSecretsOutOfTheLog) {
    // The capture collects what the log receives while it lives, so every call below is checked
    // against it.
    QXL::LogCapture log;
    EXPECT_EQ("3802", env("determine_env", {{"2047/1", "192.0.2.77"}}).code);
    // The guest user is added and the VM put into running-with-tools state before
    // set_user_password, as guest logins need both.
    ASSERT_EQ(0, sim().AddGuestUser(nullptr, kVm, "root", "old"));
    runWithTools();
    const Reply set = env("set_user_password",
                          {{"1866", kVmBare}, {"1025", "root"}, {"1032", QXL::base64Encode("planted-guest-pw")}});
    EXPECT_EQ("0", set.code) << set.text;
    ASSERT_EQ(0, sim().SetVmSetting(nullptr, kVm, "os_version", "2305"));
    // The install_os answers are ignored, because only the log text matters here. 1794 is 0x702,
    // which the family table maps to the non-Linux path, so the product key is exercised too.
    env("install_os", {{"1866", kVmBare}, {"1025", "admin"}, {"1032", "planted-install-pw"}});
    ASSERT_EQ(0, sim().SetVmSetting(nullptr, kVm, "os_version", "1794"));
    env("install_os", {{"1866", kVmBare}, {"1025", "admin"}, {"1591", "PLANTED-PRODUCT-KEY"}});
    for (const char* secret : {"planted-guest-pw", "planted-install-pw", "PLANTED-PRODUCT-KEY"})
        EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST_F(EnvExtraTest, DeviceSummaryAndConsoleInformation) {
    MessageSP request = newMessage();
    {
        std::unique_ptr<QXL::QXLMessageIterator> it(request->createIterator());
        // The device list is written under child 1114 of element 1112 and read back from the same
        // places in the reply.
        ASSERT_EQ(0, it->addChild(1112));
        QXP::QXPVMDeviceList devices;
        const std::string folder = ServerTest::testFolder("summary");
        // makeFreshFolder returns an empty string on success, and otherwise its text is shown by
        // the assertion.
        ASSERT_EQ("", qxptest::makeFreshFolder(folder));
        std::ofstream(folder + "/distro.iso") << "an image";
        QXP::QXPVMDeviceSP cd(new QXP::QXPVMOpticalDiskDevice());
        cd->sysName.set(folder + "/distro.iso");
        cd->emulationType = 1;  // an image file, not a host drive
        devices.push_back(cd);
        ASSERT_EQ(0, QXP::writeVMDeviceList(*it, 1114, devices));
    }
    const Reply summary = serve(*m_env, "get_device_summary", request);
    ASSERT_EQ("0", summary.code) << summary.text;
    std::unique_ptr<QXL::QXLMessageIterator> it(summary.message->createIterator());
    ASSERT_EQ(0, it->enterChild(1112));
    QXP::QXPVMDeviceList back;
    EXPECT_EQ(0, QXP::readVMDeviceList(*it, 1114, back));
    ASSERT_EQ(1u, back.size());
    ASSERT_TRUE(back[0]->friendlyName.isSpecified());
    EXPECT_NE(std::string::npos, back[0]->friendlyName.get().find("distro.iso"));

    EXPECT_EQ("3804", env("get_console_info", {{"1866", kUnknown}}).code);
}

TEST_F(EnvExtraTest, ReconfigureReadsTheScreenshotKeysAndTheWaitTimes) {
    // Without an ID the operator cannot find its section, so reconfigure returns -1 and the
    // defaults of 0.0 and 160 hold.
    EXPECT_EQ(-1, m_env->reconfigure());
    EXPECT_EQ(0.0, m_env->screenshotSettings().updateTime);
    EXPECT_EQ(160, m_env->screenshotSettings().thumbnailWidth);

    // The ID selects the qxpenvm section, while wait_start is read from the separate qxp section
    // into the process-wide SDK.
    m_env->setID("qxpenvm");
    MessageSP only = configuration("<e name=\"qxpenvm\"><e name=\"configuration\"><e name=\"thumbnail_width\">320</e></e></e>"
                                   "<e name=\"qxp\"><e name=\"configuration\"><e name=\"wait_start\">1234</e></e></e>");
    m_env->setConfiguration(only.get());
    EXPECT_EQ(0, m_env->reconfigure());
    EXPECT_EQ(0.0, m_env->screenshotSettings().updateTime);
    EXPECT_EQ(320, m_env->screenshotSettings().thumbnailWidth);
    EXPECT_EQ(1234, QXP::SDK.getWaitTime(QXP::QXPSDK::WAIT_START));

    MessageSP both = configuration(
        "<e name=\"qxpenvm\"><e name=\"configuration\"><e name=\"screenshot_update_time\">2.5</e></e></e>");
    m_env->setConfiguration(both.get());
    EXPECT_EQ(0, m_env->reconfigure());
    EXPECT_EQ(2.5, m_env->screenshotSettings().updateTime);
    EXPECT_EQ(160, m_env->screenshotSettings().thumbnailWidth) << "a removed key returns to its default";
    // The SDK wait time persists across configurations, so it is reset to 0 to keep it from
    // leaking into later tests.
    EXPECT_EQ(1234, QXP::SDK.getWaitTime(QXP::QXPSDK::WAIT_START)) << "a removed wait key keeps its value";
    QXP::SDK.setWaitTime(QXP::QXPSDK::WAIT_START, 0);
}

// A screenshot request reading the settings while reconfigure replaces them
// sees one configuration's pair, never a mix of two.
TEST_F(EnvExtraTest, ScreenshotSettingsChangeAsOnePair) {
    // The reader accepts the defaults (0.0, 160) and both configured pairs. Any other combination
    // means it saw half of one update.
    m_env->setID("qxpenvm");
    MessageSP first = configuration("<e name=\"qxpenvm\"><e name=\"configuration\"><e name=\"screenshot_update_time\">1.5</e>"
                                     "<e name=\"thumbnail_width\">200</e></e></e>");
    MessageSP second = configuration("<e name=\"qxpenvm\"><e name=\"configuration\"><e name=\"screenshot_update_time\">3</e>"
                                      "<e name=\"thumbnail_width\">400</e></e></e>");
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::thread reader([&] {
        while (!done) {
            const QXP::QXPEnvMOperator::ScreenshotSettings s = m_env->screenshotSettings();
            const bool consistent = (s.updateTime == 0.0 && s.thumbnailWidth == 160) ||
                                    (s.updateTime == 1.5 && s.thumbnailWidth == 200) ||
                                    (s.updateTime == 3.0 && s.thumbnailWidth == 400);
            if (!consistent)
                ++mixed;
        }
    });
    // Odd iterations load the first configuration and even ones the second, so the settings swap
    // on every one of the 200 passes.
    for (int i = 0; i < 200; ++i) {
        m_env->setConfiguration((i % 2 ? first : second).get());
        m_env->reconfigure();
    }
    done = true;
    reader.join();
    EXPECT_EQ(0, mixed.load());
}

// ------------------------------------------------------------------ computer

class ComputerOperatorTest : public EnvExtraTest {};

// Exposes the failure path to a result the code table does not list.
class OpenComputerOperator : public QXP::QXPComputerMOperator {
public:
    using QXP::QXPComputerMOperator::fail;
};

// Each host query must answer 0 and include its own element at the top level of the reply.
TEST_F(ComputerOperatorTest, QuestionsAboutTheHostAnswerTheirElements) {
    const struct {
        const char* command;
        int element;
    } cases[] = {{"get_system", 1044}, {"get_disk", 1275}, {"get_network", 1280}, {"get_date", 1023}, {"get_zones_info", 2007}};
    for (const auto& c : cases) {
        const Reply reply = computer(c.command);
        EXPECT_EQ("0", reply.code) << c.command << ": " << reply.text;
        std::unique_ptr<QXL::QXLMessageIterator> it(reply.message->createIterator());
        EXPECT_EQ(0, it->checkChild(c.element)) << c.command;
    }
}

TEST_F(ComputerOperatorTest, SetDateAndRebootReadTheirArguments) {
    const Reply noDate = computer("set_date");
    EXPECT_EQ("400", noDate.code);
    EXPECT_EQ("invalid date", noDate.text);

    // The reboot counter is static and shared across tests, so the check compares against its
    // value before the two requests. One request is plain and one carries the 1810! argument, and
    // both are counted.
    const int before = QXL::QXLComputerMLocal::rebootRequests();
    EXPECT_EQ("0", computer("reboot").code);
    EXPECT_EQ("0", computer("reboot", {{"1810!", ""}}).code);
    EXPECT_EQ(before + 2, QXL::QXLComputerMLocal::rebootRequests());
}

TEST_F(ComputerOperatorTest, LocalFailuresAnswerTheTableOrCodeZeroStillAnError) {
    // The failure injected into TvlSrv_GetSrvConfig makes get_system answer the table's 1316, with
    // text that begins with the CPU prefix. The failures are cleared so later tests see a working
    // host.
    ASSERT_EQ(0, sim().FailFunction("TvlSrv_GetSrvConfig", TVL_ERR_FAILURE, 1, 100));
    ServerTest::FakeClock::now += 60;
    const Reply system = computer("get_system");
    EXPECT_EQ("1316", system.code);
    EXPECT_EQ(0u, system.text.find("Can't get CPU info: ")) << system.text;
    sim().ClearFailures();

    boost::intrusive_ptr<OpenComputerOperator> op(new OpenComputerOperator());
    Reply reply;
    std::unique_ptr<QXL::QXLMessageIterator> out(reply.message->createIterator());
    // The error message must be set before fail, which copies it into the reply text. -6 has no
    // entry in the table, so the reply keeps code 0 but sets the error header to 1.
    QXL::setErrorMessage("%s", "an unlisted failure");
    op->fail(out.get(), -6);
    reply.message->getHeader(QXL::QXL_REPLY_CODE, reply.code);
    reply.message->getHeader(QXL::QXL_REPLY_TEXT, reply.text);
    reply.message->getHeader(QXL::QXL_REPLY_ERROR, reply.error);
    EXPECT_EQ("0", reply.code);
    EXPECT_EQ("1", reply.error);
    EXPECT_EQ("an unlisted failure", reply.text);
}

}  // namespace
