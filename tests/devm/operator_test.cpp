// The "qxpdevm" operator in the test process: the plug-in loaded by the
// in-process operator host on the simulated host, requests dispatched as the
// agent host does. What is checked: arguments by element id (400 and its text
// when one is missing), 424 for what this host does not support, the host
// device list with its filter, a failing listing answered as an error with
// code 0 and the operation's text, "create_vm_device" for every kind of VM
// device, and the environment-id list.
#include "devm_answers.h"
#include "devm_support.h"

#include "../envop/envop_support.h"

#include <QXL/QXLOperator.h>
#include <QXL/QXLOperatorHost.h>

#include <atomic>
#include <map>
#include <thread>

namespace {

using namespace DevMTest;
using envoptest::MessageSP;
using envoptest::makeArgs;
using envoptest::newMessage;
using envoptest::Reply;

// This prefix starts every 424 text. The name that follows is the one the operator reports, which
// for "mount" is "new_mount".
const char* const kNotSupported = "This operation is not supported here: ";

class DevMOperatorTest : public ::DevMTest::DevMTest {
protected:
    // The plug-in is loaded only after the base fixture has reset the simulator and cleared the
    // host devices. TearDown undoes these steps in reverse, shutting the host down before the base
    // TearDown.
    void SetUp() override
    {
        DevMTest::SetUp();
        ASSERT_EQ(0, host.loadPlugIn(QXP_DEVM_PLUGIN)) << errorText();
    }
    void TearDown() override
    {
        host.shutdown();
        DevMTest::TearDown();
    }

    // Sends the request to the "qxpdevm" operator as the agent host would. Each progress callback
    // is collected into reply.progress, and the dispatch's own result goes to reply.returned,
    // apart from the reply code.
    Reply call(const std::string& command, const QXL::QXLMessage& request)
    {
        Reply reply;
        reply.returned = host.dispatch("qxpdevm", command, request, *reply.message,
                                       [&reply](const QXL::QXLRequestProgressData& data) {
                                           reply.progress.push_back(data);
                                       });
        return reply;
    }
    // Builds the request from path and value pairs with makeArgs. The default is a request with no
    // elements.
    Reply call(const std::string& command, const std::vector<std::pair<std::string, std::string>>& args = {})
    {
        return call(command, *makeArgs(args));
    }

    QXL::QXLOperatorHost host;
};


// The type name in the form getTypeName returns it: the plug-in's types namespace, a colon, then
// the local type name.
std::string typed(const char* type) { return std::string(QXP::QXPTypesNamespace) + ":" + type; }

TEST_F(DevMOperatorTest, MissingArgumentsAnswer400WithTheirTexts)
{
    struct Case {
        std::string command;
        std::vector<std::pair<std::string, std::string>> args;
        std::string text;
    };
    const std::string eid = "5a5a5a5a-0000-4000-8000-000000000001";
    // Each case gives some of the needed elements but not all, which ties each text to its
    // element. For example, create_drive with 1117 and 1114 but no 1024 answers "size is absent".
    // A forward needs both ends as valid ids. A nested element under 1114 does not count as a
    // device.
    const std::vector<Case> cases = {
        {"format_drive", {{"1007", "ext4"}}, "device is absent"},
        {"format_drive", {{"1114", "/dev/sdb"}, {"1883", "quick"}}, "type is absent"},
        {"create_drive", {{"1024", "10"}}, "point is absent"},
        {"create_drive", {{"1117", "/mnt/a"}, {"1114", "/dev/sdb"}}, "size is absent"},
        {"resize_drive", {{"1117", "/mnt/a"}}, "size is absent"},
        {"delete_drive", {{"1114", "/dev/sdb"}}, "point is absent"},
        {"mount", {{"1117", "/mnt/a"}}, "device is absent"},
        {"new_mount", {{"1117", "/mnt/a"}, {"1866", eid}}, "device is absent"},
        {"new_mount", {{"1114", "/dev/sdb"}}, "point is absent"},
        {"umount", {{"1114", "/dev/sdb"}}, "point is absent"},
        {"forward_device", {}, "forward is absent or invalid"},
        {"forward_device", {{"1373/1/1866", eid}}, "forward is absent or invalid"},
        {"forward_device", {{"1373/1/1866", "not-an-id"}, {"1373/2/1866", eid}}, "forward is absent or invalid"},
        {"remove_forward", {{"1152!", ""}}, "forward is absent or invalid"},
        {"list_device", {{"1114/1/3", "nested"}}, "device is absent"},
        {"create_vm_device", {}, "device info is absent"},
    };
    for (const Case& c : cases) {
        Reply reply = call(c.command, c.args);
        EXPECT_EQ(400, reply.code()) << c.command << " " << c.text;
        EXPECT_TRUE(reply.error()) << c.command;
        EXPECT_EQ(c.text, reply.text()) << c.command;
        EXPECT_TRUE(reply.notices().empty()) << c.command << ": nothing is reported before the arguments are read";
    }
}

TEST_F(DevMOperatorTest, UnsupportedRequestsAnswer424WithTheirReportedName)
{
    struct Case {
        std::string command;
        std::vector<std::pair<std::string, std::string>> args;
        std::string name;
        bool reported;  // start and finish notices
    };
    const std::string eid = "5a5a5a5a-0000-4000-8000-000000000001";
    // reported marks the requests whose 424 comes after start and finish notices. The others
    // answer 424 without any notice. "mount" is reported under the name new_mount.
    const std::vector<Case> cases = {
        {"get_info", {}, "get_info", false},
        {"format_drive", {{"1114", "/dev/sdb"}, {"1007", "ext4"}}, "format_drive", false},
        {"create_drive", {{"1117", "/mnt/a"}, {"1024", "10"}}, "create_drive", true},
        {"delete_drive", {{"1117", "/mnt/a"}}, "delete_drive", true},
        {"resize_drive", {{"1117", "/mnt/a"}, {"1024", "20"}}, "resize_drive", true},
        {"mount", {{"1114", "/dev/sdb"}, {"1117", "/mnt/a"}}, "new_mount", true},
        {"new_mount", {{"1114", "/dev/sdb"}, {"1117", "/mnt/a"}, {"1116!", ""}}, "new_mount", true},
        {"umount", {{"1117", "/mnt/a"}}, "umount", true},
        {"get_mounts", {{"1866", eid}}, "get_mounts", false},
        {"forward_device", {{"1373/1/1866", eid}, {"1373/2/1866", eid}}, "forward_device", false},
        {"remove_forward", {{"1373/1/1866", eid}, {"1373/2/1866", eid}, {"1152!", ""}}, "remove_forward", false},
        {"list_forward", {}, "list_forward", false},
    };
    for (const Case& c : cases) {
        Reply reply = call(c.command, c.args);
        EXPECT_EQ(424, reply.code()) << c.command;
        EXPECT_TRUE(reply.error()) << c.command;
        EXPECT_EQ(kNotSupported + c.name, reply.text()) << c.command;
        const std::vector<std::string> notices =
            c.reported ? std::vector<std::string>{"start", "finish"} : std::vector<std::string>{};
        EXPECT_EQ(notices, reply.notices())
            << c.command;
    }
}

TEST_F(DevMOperatorTest, AMountRequestListsItsEnvironment)
{
    QXL::QXLOperatorSP op = host.getOperator("qxpdevm");
    ASSERT_TRUE(op);
    // listedEnvIds is reached through the functional prototype, so the host's operator must be of
    // that type.
    auto* functional = dynamic_cast<QXL::QXLOperatorFunctionalPrototype*>(op.get());
    ASSERT_NE(nullptr, functional);
    const QXL::QXLEID eid(0x5a5a, 0x77);
    // The first two calls leave the list empty: a umount with no 1866 element, then a get_mounts
    // that has an id but is not a mount request. Only the third call, a umount that carries the
    // id, fills the list, even though it is answered 424.
    call("umount", {{"1117", "/mnt/a"}});
    call("get_mounts", {{"1866", eid.toString()}});
    EXPECT_TRUE(functional->listedEnvIds().empty()) << "no id, or not a mount request";
    Reply reply = call("umount", {{"1117", "/mnt/a"}, {"1866", eid.toString()}});
    EXPECT_EQ(424, reply.code());
    EXPECT_EQ(QXL::QXLEIDList{eid}, functional->listedEnvIds());
}

TEST_F(DevMOperatorTest, ListDeviceAnswersTheHostsDevicesEachAsItsClass)
{
    seedEveryKind();
    Reply all = call("list_device");
    ASSERT_EQ(0, all.code()) << all.text();
    EXPECT_FALSE(all.error());
    // This is the same order as everyKindListing. The seeded USB, network adapter and PCI devices
    // are not listed.
    EXPECT_EQ((std::vector<std::string>{
                  typed("host_serial_portType") + " COM2 | /dev/ttyS1",
                  typed("host_serial_portType") + " COM1 | /dev/ttyS0",
                  typed("host_parallel_portType") + " LPT1 | /dev/parport0",
                  typed("host_printerType") + " Laser | lp0",
                  typed("host_printerType") + " Inkjet | lp1",
                  typed("host_optical_diskType") + " DVD | /dev/sr0",
                  typed("host_hard_diskType") + " Disk Z | /dev/sdz",
                  typed("host_hard_diskType") + " Disk A | /dev/sda",
                  typed("host_floppy_diskType") + " Floppy | /dev/fd0",
                  typed("host_sound_outputType") + " Speakers | Speakers",
                  typed("host_sound_outputType") + " Headphones | Headphones",
                  typed("host_sound_mixerType") + " Mixer A | Mixer A",
              }),
              listed(*all.message));

    // A filter: every printer, and the serial port ttyS0.
    MessageSP filter = newMessage();
    {
        // Each addChild/leaveChild pair writes one element 1114 with a schema type. The printer
        // element has no value 20, the system name that listed() reads, so it selects every
        // printer. The serial element selects only /dev/ttyS0.
        std::unique_ptr<QXL::QXLMessageIterator> it(filter->createIterator());
        it->addChild(1114);
        it->setTypeName(QXP::QXPTypesNamespace, "host_printerType");
        it->leaveChild();
        it->addChild(1114);
        it->setTypeName(QXP::QXPTypesNamespace, "host_serial_portType");
        it->putValue("/dev/ttyS0", 20);
        it->leaveChild();
    }
    Reply some = call("list_device", *filter);
    ASSERT_EQ(0, some.code()) << some.text();
    // The serial port comes before the printers: listing order, not filter order.
    EXPECT_EQ((std::vector<std::string>{
                  typed("host_serial_portType") + " COM1 | /dev/ttyS0",
                  typed("host_printerType") + " Laser | lp0",
                  typed("host_printerType") + " Inkjet | lp1",
              }),
              listed(*some.message));
    // With an element of a type nobody registered the filter does not read.
    {
        // A third element is appended to the same filter, after the printer and serial elements.
        // That one unreadable element turns the whole request into a 400.
        std::unique_ptr<QXL::QXLMessageIterator> it(filter->createIterator());
        it->addChild(1114);
        it->setTypeName("urn:elsewhere", "gadgetType");
        it->putValue("/dev/fd0", 20);
        it->leaveChild();
    }
    Reply unknown = call("list_device", *filter);
    EXPECT_EQ(400, unknown.code());
    EXPECT_EQ("device is absent", unknown.text());

    // A host without devices: an empty success.
    ASSERT_EQ(0, sim().ClearHostDevices(nullptr));
    // Advancing the clock as seed() does lets the cached server configuration expire, so the
    // cleared host is what gets listed.
    ServerTest::FakeClock::now += 60;
    Reply none = call("list_device");
    EXPECT_EQ(0, none.code());
    EXPECT_FALSE(none.error());
    EXPECT_TRUE(listed(*none.message).empty());
}

TEST_F(DevMOperatorTest, ListingsOnSeveralRequestThreadsAtOnceAllAnswerTheWholeList)
{
    seedEveryKind();
    const std::vector<std::string> expected = listed(*call("list_device").message);
    ASSERT_EQ(12u, expected.size());
    std::atomic<int> whole{0};
    // Six threads make five listings each through one host at the same time. whole counts only
    // replies with code 0, no error mark and exactly the expected records, so 30 means no reply
    // was partial or mixed.
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                Reply reply = call("list_device");
                if (reply.code() == 0 && !reply.error() && listed(*reply.message) == expected)
                    ++whole;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(30, whole.load());
}

TEST_F(DevMOperatorTest, AFailingListingIsAnErrorWithCodeZeroAndTheOperationsText)
{
    seedEveryKind();
    // The printer count fails after the serial and parallel records have been read.
    ASSERT_EQ(0, sim().FailFunction("TvlSrvCfg_GetPrintersCount", TVL_ERR_FAILURE, 1, 1));
    Reply reply = call("list_device");
    EXPECT_EQ(0, reply.code());
    EXPECT_TRUE(reply.error()) << "code 0 must not read as success";
    EXPECT_EQ(0u, reply.text().rfind("Can't get devices count", 0)) << reply.text();
    EXPECT_TRUE(listed(*reply.message).empty()) << "the records listed before the failure are not sent";
    // The dispatch result is nonzero even though the reply code is 0.
    EXPECT_NE(0, reply.returned);
}

// A "create_vm_device" request with an element 1112 of the type given.
MessageSP vmDeviceRequest(const std::string& ns, const std::string& type)
{
    // Writes one element 1112 of the given type with a sys_name field of "ignored". A reply can
    // then show that the server replaced the request's fields.
    MessageSP request = newMessage();
    std::unique_ptr<QXL::QXLMessageIterator> it(request->createIterator());
    it->addChild(1112);
    it->setTypeName(ns, type);
    it->putValue(std::string("ignored"), std::string("sys_name"));
    it->leaveChild();
    return request;
}

TEST_F(DevMOperatorTest, CreateVmDeviceCompletesEveryKindWithTheServersDefaults)
{
    struct Case {
        const char* type;
        int code;
        std::string text;  // of a failure
    };
    // Eight kinds are completed with server defaults. SCSI and PCI instead answer 1550, with the
    // server's text appended to the operation's own.
    const Case cases[] = {
        {"vm_floppy_diskType", 0, ""},
        {"vm_optical_diskType", 0, ""},
        {"vm_hard_diskType", 0, ""},
        {"vm_serial_portType", 0, ""},
        {"vm_parallel_portType", 0, ""},
        {"vm_network_adapterType", 0, ""},
        {"vm_sound_deviceType", 0, ""},
        {"vm_usb_deviceType", 0, ""},
        {"vm_scsi_deviceType", 1550, "Can't create VM device:Devices of type 18 have no default description"},
        {"vm_pci_deviceType", 1550, "Can't create VM device:Devices of type 17 have no default description"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Reply reply = call("create_vm_device", *vmDeviceRequest(QXP::QXPTypesNamespace, c.type));
        EXPECT_EQ(c.code, reply.code()) << reply.text();
        if (c.code != 0) {
            EXPECT_TRUE(reply.error());
            EXPECT_EQ(c.text, reply.text());
            continue;
        }
        std::unique_ptr<QXL::QXLMessageIterator> it(reply.message->createIterator());
        ASSERT_EQ(0, it->enterChild(1112));
        EXPECT_EQ(typed(c.type), it->getTypeName()) << "written back as its own kind";
        QXP::QXPVMDeviceSP device;
        // readVMDevice parses the reply element back into a device. Its sysName must differ from
        // "ignored" (an unspecified name compares as empty), and enabled must be specified.
        ASSERT_EQ(0, QXP::readVMDevice(*it, device)) << errorText();
        EXPECT_NE(device->sysName.isSpecified() ? device->sysName.get() : std::string(), "ignored")
            << "the request's fields are replaced by the server's";
        EXPECT_TRUE(device->enabled.isSpecified());
    }

    // An unknown type in the plug-in's namespace and a known type name in another namespace both
    // make the element unreadable. Each is answered 400, like a missing element.
    Reply unknown = call("create_vm_device", *vmDeviceRequest(QXP::QXPTypesNamespace, "vm_toasterType"));
    EXPECT_EQ(400, unknown.code());
    EXPECT_EQ("device info is absent", unknown.text());
    Reply foreign = call("create_vm_device", *vmDeviceRequest("urn:elsewhere", "vm_floppy_diskType"));
    EXPECT_EQ(400, foreign.code());
    EXPECT_EQ("device info is absent", foreign.text());
}

}  // namespace
