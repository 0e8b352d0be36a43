// The device operator template over a scripted local: every local result code
// of every request becomes the reply code and text of the code tables (with
// the request's default for a code the tables do not list), the tables are
// filled once however many operators are built at once, and lookups never
// add to them.
#include "../envop/envop_support.h"

#include <QXL/QXLDevMOperatorCommon.h>
#include <QXL/QXLOpFactory.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using envoptest::MessageSP;
using envoptest::makeArgs;
using envoptest::newMessage;

// What every operation of the scripted local answers, and its error text.
std::atomic<int> g_result{0};
// Every scripted operation sets this as the error message, so a case's expected text shows whether
// the operator appended the local's message (a table text followed by t) or gave only its own
// table text.
const char* const kText = "scripted failure";

// Each operation ignores its arguments and leaves its outputs alone, and returns the shared
// g_result. A test chooses the local result code by storing g_result before it dispatches. Because
// g_result is a global, a test that changes it puts it back to 0 at its end.
class ScriptedDevMLocal : public QXL::QXLRequestModificatorLocal<QXL::QXLDevM>, public virtual QXL::QXLDevM {
public:
    explicit ScriptedDevMLocal(QXL::QXLAccessProviderSP access) : QXL::QXLRequestModificatorLocal<QXL::QXLDevM>(access)
    {
    }
    int getMounts(const QXL::QXLEID&, std::vector<QXL::QXLDevMountInfo>*) override { return answer(); }
    int getInfo(QXL::QXLDeviceInfo*) override { return answer(); }
    int newMount(const QXL::QXLEID&, const QXL::QXLDevMountInfo&) override { return answer(); }
    int unmount(const QXL::QXLEID&, const QXL::QXLDevMountInfo&) override { return answer(); }
    int createDrive(const QXL::QXLEID&, const QXL::QXLDevMountInfo&, std::string*) override { return answer(); }
    int deleteDrive(const QXL::QXLEID&, const QXL::QXLDevMountInfo&) override { return answer(); }
    int resizeDrive(const QXL::QXLEID&, const QXL::QXLDevMountInfo&) override { return answer(); }
    int formatDrive(const std::string&, const std::string&, const std::string&, long long) override
    {
        return answer();
    }
    int listDevice(QXL::QXLDeviceList*, const QXL::QXLDeviceList&) override { return answer(); }
    int forwardDevice(const QXL::QXLForwardDevice&) override { return answer(); }
    int removeForward(const QXL::QXLForwardDevice&, bool) override { return answer(); }
    int listForward(std::vector<QXL::QXLForwardDevice>*, const QXL::QXLEID&) override { return answer(); }

private:
    // The message is set even when the result is 0. EveryRequestSucceedsWhenItsLocalDoes shows
    // that a success then carries an empty reply text.
    static int answer()
    {
        QXL::setErrorMessage("%s", kText);
        return g_result.load();
    }
};

// The real operator template is built over the scripted local. Its static tables LocalDevMCodes
// and QXLDevMErrors are what the tests below count.
typedef QXL::QXLDevMOperatorCommonPrototype<ScriptedDevMLocal, QXL::QXLOperatorDemandPrototype> ScriptedOperator;

// A function-local static, so every test and every thread shares one factory, made on the first
// call. C++11 makes that first construction thread-safe, which the concurrent test relies on.
QXL::QXLOpFactorySP scriptedFactory()
{
    static QXL::QXLOpFactorySP factory =
        QXL::newOperatorFactory<ScriptedOperator, 10, 20, 4, true>("devm_scripted", "", 10);
    return factory;
}

// Each test gets a new operator and an accesser that initAccesser binds to it. TearDown
// disconnects that same accesser.
class DevMFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        op = scriptedFactory()->newOperator();
        accesser = scriptedFactory()->newAccesser(op);
        op->initAccesser(accesser);
    }
    void TearDown() override { op->disconnect(accesser); }

    // The reply's code and text.
    std::pair<int, std::string> call(const std::string& command,
                                     const std::vector<std::pair<std::string, std::string>>& args)
    {
        // The request is built from element paths and values. The reply's code and text headers
        // are then read back.
        MessageSP request = makeArgs(args);
        MessageSP reply = newMessage();
        accesser->dispatch(command, *request, *reply, QXL::QXLProgressSink());
        std::string code, text, error;
        reply->getHeader("code", code);
        reply->getHeader("text", text);
        // When the "error" header is missing or is not "1", the text is prefixed with "<no error
        // mark> ". A success then reads as {0, "<no error mark> "}, and an error case without the
        // mark can't match its expected text.
        if (reply->getHeader("error", error) != 0 || error != "1")
            text = "<no error mark> " + text;
        // std::stoi throws when the code header is absent (an empty string), so a missing code
        // fails the test instead of reading as 0.
        return {std::stoi(code), text};
    }

    QXL::QXLOperatorSP op;
    QXL::QXLAccesserSP accesser;
};

// The arguments each request needs to reach its local operation.
const std::map<std::string, std::vector<std::pair<std::string, std::string>>>& requests()
{
    static const std::string eid = "5a5a5a5a-0000-4000-8000-000000000001";
    // These are the fewest arguments each request needs. Without one, the request stops at 400
    // before the local runs, and g_result would never reach the reply.
    static const std::map<std::string, std::vector<std::pair<std::string, std::string>>> r = {
        {"get_info", {}},
        {"format_drive", {{"1114", "d"}, {"1007", "t"}}},
        {"create_drive", {{"1117", "p"}, {"1024", "1"}}},
        {"delete_drive", {{"1117", "p"}}},
        {"resize_drive", {{"1117", "p"}, {"1024", "1"}}},
        {"mount", {{"1114", "d"}, {"1117", "p"}}},
        {"new_mount", {{"1114", "d"}, {"1117", "p"}}},
        {"umount", {{"1117", "p"}}},
        {"get_mounts", {}},
        {"list_device", {}},
        {"forward_device", {{"1373/1/1866", eid}, {"1373/2/1866", eid}}},
        {"remove_forward", {{"1373/1/1866", eid}, {"1373/2/1866", eid}}},
        {"list_forward", {}},
    };
    return r;
}

TEST_F(DevMFrameTest, LocalCodesBecomeReplyCodesWithTheirTexts)
{
    struct Case {
        const char* command;
        int result;
        int code;
        std::string text;
    };
    const std::string t = kText;
    // Example: resize_drive with 7 is not a listed code, so the reply takes the request's default
    // 1508 and that default's text plus t. list_forward with 414 is listed, maps to itself and
    // keeps only t. A mount request runs the new_mount local, which is why its 424 text names
    // new_mount.
    const Case cases[] = {
        // Listed codes, whatever the request.
        {"get_mounts", -2, 1501, "Can not get list of mounts"},
        {"get_info", -3, 1502, "Can not get device info"},
        {"umount", -4, 1503, "Mount entry already exists"},
        {"mount", -5, 1504, "Can't add/delete permanent mount point"},
        {"new_mount", -6, 1505, "Can't mount/umount device:\n" + t},
        {"create_drive", -7, 1506, "Can't create mount point : " + t},
        {"format_drive", -8, 1507, "Container is in improper state"},
        {"forward_device", -10, 1509, "Can't forward/list/remove forward on device:" + t},
        {"list_forward", 414, 414, t},
        // Unlisted codes: the request's default.
        {"get_info", -1, 1502, "Can not get device info"},
        {"get_mounts", -9, 1501, "Can not get list of mounts"},
        {"umount", -1, 1505, "Can't mount/umount device:\n" + t},
        {"delete_drive", -1, 1508, "Can't create/delete/resize drive:\n" + t},
        {"resize_drive", 7, 1508, "Can't create/delete/resize drive:\n" + t},
        {"remove_forward", -1, -1, t},
        {"list_forward", -11, -1, t},
        // Default 0: an error all the same, with the operation's text.
        {"list_device", -1, 0, t},
        {"format_drive", -1, 0, t},
        // Not supported: 424 with the reported name.
        {"mount", -424, 424, "This operation is not supported here: new_mount"},
        {"list_device", -424, 424, "This operation is not supported here: list_device"},
    };
    // The table sizes are taken before any dispatch. A lookup that inserted the missing keys (such
    // as -9 or 7) would then change the counts checked after the loop.
    const size_t codes = ScriptedOperator::LocalDevMCodes.size();
    const size_t texts = ScriptedOperator::QXLDevMErrors.size();
    for (const Case& c : cases) {
        g_result = c.result;
        EXPECT_EQ(std::make_pair(c.code, c.text), call(c.command, requests().at(c.command)))
            << c.command << " " << c.result;
    }
    EXPECT_EQ(codes, ScriptedOperator::LocalDevMCodes.size()) << "lookups add nothing";
    EXPECT_EQ(texts, ScriptedOperator::QXLDevMErrors.size());
    // Puts the shared result back to success for later tests.
    g_result = 0;
}

// Every entry of requests() is run with result 0. Each must answer code 0 with no error mark and
// an empty text.
TEST_F(DevMFrameTest, EveryRequestSucceedsWhenItsLocalDoes)
{
    g_result = 0;
    for (const auto& r : requests())
        EXPECT_EQ(std::make_pair(0, std::string("<no error mark> ")), call(r.first, r.second)) << r.first;
}

TEST(DevMFrameTables, OperatorsBuiltAtOnceFillTheTablesOnce)
{
    // Eight threads build ten operators each through the shared factory at the same moment. The
    // exact table sizes afterwards show that concurrent first builds neither repeat nor drop
    // entries.
    std::vector<std::thread> threads;
    std::atomic<int> built{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 10; ++j)
                if (scriptedFactory()->newOperator())
                    ++built;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(80, built.load());
    EXPECT_EQ(10u, ScriptedOperator::LocalDevMCodes.size());
    EXPECT_EQ(11u, ScriptedOperator::QXLDevMErrors.size());
    EXPECT_EQ(0u, ScriptedOperator::LocalDevMCodes.count(-1)) << "no local code maps to 1508 or is -1";
    EXPECT_EQ(13u + 1u, ScriptedOperator().methods().size()) << "thirteen requests and the terminator";
}

}  // namespace
