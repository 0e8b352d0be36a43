// The device manager end to end: qxlagent loads QXPBasicFunctionality and
// QXPDeviceManager on a fresh simulated host (which has a device of every
// class a listing reports), and the tests send "qxpdevm" requests over the
// agent's socket with the client library qxlctl uses.
#include "devm_answers.h"
#include "envop_agent.h"

#include <gtest/gtest.h>

using namespace envoptest;
using DevMTest::listed;

namespace {

// Namespace prefix, ending with a colon, that the listed and returned type names carry.
const std::string kTypes = "http://qxp.localdomain/webservices/qxp/4.0.0/qxptypes:";


class DevMAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(agent.dir().empty());
        // The agent log is printed if the agent cannot start.
        ASSERT_TRUE(agent.start()) << agent.log();
        // The client connects only after the agent's socket is up.
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
    }
    void TearDown() override
    {
        // The client is dropped before the agent stops, so its connection closes first.
        client.reset();
        EXPECT_EQ(0, agent.stop()) << agent.log();
    }

    EnvCall call(const std::string& command, MessageSP args)
    {
        EnvCall c = callOperator(*client, "qxpdevm", command, args);
        // A non-zero sent means the request got no answer.
        EXPECT_EQ(0, c.sent) << command << ": no answer";
        return c;
    }
    EnvCall call(const std::string& command, const std::vector<std::pair<std::string, std::string>>& args = {})
    {
        return call(command, makeArgs(args));
    }

    // The agent loads both plug-ins.
    EnvAgent agent{{QXPBF_PLUGIN, QXPDM_PLUGIN}};
    std::unique_ptr<QXLAgent::QXLAgentClient> client;
};

TEST_F(DevMAgent, ListDeviceAnswersEveryClassOfTheHostInOrder)
{
    EnvCall all = call("list_device");
    ASSERT_EQ(0, all.answer.code) << all.answer.text;
    EXPECT_FALSE(all.answer.error);
    // Every device class of the simulated host, in this fixed order, each as its type name then
    // name | path.
    EXPECT_EQ((std::vector<std::string>{
                  kTypes + "host_serial_portType ttyS0 | /dev/ttyS0",
                  kTypes + "host_parallel_portType parport0 | /dev/parport0",
                  kTypes + "host_printerType Office Printer | office-printer",
                  kTypes + "host_optical_diskType Virtual DVD Drive | /dev/sr0",
                  kTypes + "host_hard_diskType Simulated Disk | /dev/sda",
                  kTypes + "host_floppy_diskType Floppy Drive | /dev/fd0",
                  kTypes + "host_sound_outputType Built-in Audio Output | Built-in Audio Output",
                  kTypes + "host_sound_mixerType Built-in Audio Mixer | Built-in Audio Mixer",
              }),
              listed(*all.answer.result));

    // Sound devices are selected by their friendly name.
    MessageSP filter = newMessage();
    {
        // The iterator lives only in this block, so it is gone before the message is sent.
        std::unique_ptr<QXL::QXLMessageIterator> it(filter->createIterator());
        it->addChild(1114);
        it->setTypeName("http://qxp.localdomain/webservices/qxp/4.0.0/qxptypes", "host_sound_outputType");
        it->putValue("Built-in Audio Output", 20);
    }
    EnvCall sound = call("list_device", filter);
    ASSERT_EQ(0, sound.answer.code) << sound.answer.text;
    EXPECT_EQ(std::vector<std::string>{kTypes + "host_sound_outputType Built-in Audio Output | Built-in Audio Output"},
              listed(*sound.answer.result));
}

// A filter element of a class no plug-in knows does not read: 400, whatever
// the other elements; a known class that matches nothing is an empty list.
TEST_F(DevMAgent, AnUnknownFilterClassIsRefusedAndAKnownOneMatchingNothingIsEmpty)
{
    const auto filterOf = [](std::vector<std::pair<const char*, const char*>> elements) {
        MessageSP filter = newMessage();
        std::unique_ptr<QXL::QXLMessageIterator> it(filter->createIterator());
        for (const auto& element : elements) {
            // Each filter element is a child with a type name and the value under id 20.
            it->addChild(1114);
            it->setTypeName("http://qxp.localdomain/webservices/qxp/4.0.0/qxptypes", element.first);
            it->putValue(element.second, 20);
            // Leaving the child after each element puts the next one beside it, not inside it.
            it->leaveChild();
        }
        return filter;
    };
    for (const auto& elements : std::vector<std::vector<std::pair<const char*, const char*>>>{
             {{"host_tape_driveType", "/dev/st0"}},
             {{"host_sound_outputType", "Built-in Audio Output"}, {"host_tape_driveType", "/dev/st0"}}}) {
        EnvCall refused = call("list_device", filterOf(elements));
        EXPECT_EQ(400, refused.answer.code) << elements.size();
        EXPECT_TRUE(refused.answer.error);
        EXPECT_EQ("device is absent", refused.answer.text);
    }
    // A known class with a name no device has is no error, just an empty list.
    EnvCall none = call("list_device", filterOf({{"host_sound_outputType", "No Such Output"}}));
    EXPECT_EQ(0, none.answer.code) << none.answer.text;
    EXPECT_FALSE(none.answer.error);
    EXPECT_TRUE(listed(*none.answer.result).empty());
}

TEST_F(DevMAgent, RequestsAnswerTheirArgumentsAndWhatTheHostDoesNotSupport)
{
    struct Case {
        std::string command;
        std::vector<std::pair<std::string, std::string>> args;
        int code;
        std::string text;
    };
    // The first five lack a required argument and get 400; the rest are complete but unsupported
    // by the simulated host and get 424. Complete mount reports the operation as new_mount.
    const std::vector<Case> cases = {
        {"mount", {{"1117", "/mnt/a"}}, 400, "device is absent"},
        {"create_drive", {{"1117", "/mnt/a"}}, 400, "size is absent"},
        {"format_drive", {{"1114", "/dev/sdb"}}, 400, "type is absent"},
        {"forward_device", {}, 400, "forward is absent or invalid"},
        {"create_vm_device", {}, 400, "device info is absent"},
        {"mount", {{"1114", "/dev/sdb"}, {"1117", "/mnt/a"}}, 424, "This operation is not supported here: new_mount"},
        {"umount", {{"1117", "/mnt/a"}}, 424, "This operation is not supported here: umount"},
        {"get_info", {}, 424, "This operation is not supported here: get_info"},
        {"list_forward", {}, 424, "This operation is not supported here: list_forward"},
    };
    for (const Case& c : cases) {
        EnvCall got = call(c.command, c.args);
        EXPECT_EQ(c.code, got.answer.code) << c.command;
        // Both kinds of answer are flagged as errors.
        EXPECT_TRUE(got.answer.error) << c.command;
        EXPECT_EQ(c.text, got.answer.text) << c.command;
    }
}

TEST_F(DevMAgent, CreateVmDeviceAnswersTheCompletedRecord)
{
    MessageSP request = newMessage();
    {
        std::unique_ptr<QXL::QXLMessageIterator> it(request->createIterator());
        // Only the type of the new device is given; everything else is left to the server.
        it->addChild(1112);
        it->setTypeName("http://qxp.localdomain/webservices/qxp/4.0.0/qxptypes", "vm_sound_deviceType");
    }
    EnvCall made = call("create_vm_device", request);
    ASSERT_EQ(0, made.answer.code) << made.answer.text;
    std::unique_ptr<QXL::QXLMessageIterator> it(made.answer.result->createIterator());
    // The answer holds the record under the same id 1112 as the request.
    ASSERT_EQ(0, it->enterChild(1112));
    EXPECT_EQ(kTypes + "vm_sound_deviceType", it->getTypeName());
    // enabled was not in the request, so it must have been filled in by the server.
    EXPECT_EQ(0, it->checkChild(std::string("enabled"))) << "the server's defaults are filled in";
}

}  // namespace
