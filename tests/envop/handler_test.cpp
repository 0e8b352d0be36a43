// The environment operator's request frame in the test process: the common
// commands over a scripted environment manager, dispatched through the
// operator's accesser as the agent host does. What is checked: arguments read
// by element id (400 and its text when one is missing), the local's result
// codes translated into reply codes and texts, the progress and the start and
// finish reports, the environment-id list, and the code tables.
#include "envop_support.h"

#include "Operators/QXPEnvMOperator.h"

#include <QXPFunctionality/QXPEnvConfig.h>
#include <QXPFunctionality/QXPVtInfo.h>

#include <QXLAgent/QXLAgentOperatorDispatcher.h>
#include <QXLAgent/QXLAgentServer.h>
#include <QXLAgent/QXLAgentWire.h>

#include <QXL/QXLError.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLOperatorHost.h>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>
#include "../support/test_dirs.h"

using namespace envoptest;
using QXL::QXLEID;
using QXL::QXLMessageIterator;

namespace {

// Two fixed ids. getList answers both, getInfo answers both when no id is asked, and create falls
// back to VM_B when the id it gets is not valid.
const QXLEID VM_A(0x1111, 0xA);
const QXLEID VM_B(0x2222, 0xB);

// What the scripted manager answers and what it was asked.
struct Script {
    // Every fake manager method takes this lock around its reads and writes of the fields below,
    // and calls() copies the record under it too.
    std::mutex mutex;
    // The code every fake operation returns. When it is nonzero, the operation also sets the error
    // message to text, so the operator can build its reply text from it.
    int result = 0;
    std::string text = "scripted failure";
    // One entry per manager call, in call order, as "<operation> <arguments>". The tests compare
    // whole vectors, so an extra or missing call shows up.
    std::vector<std::string> calls;
    // The filter and ids of the last getInfo call, recorded so the tests can check how the
    // request's elements were turned into them.
    unsigned filter = 0;
    QXL::QXLEnvIDList ids;
    bool force = false;
    // The mode of the last set call, or "<null>" when the pointer passed was null.
    std::string mode = "<null>";
    // For the guid form of set, the union of both name sets it received.
    std::set<std::string> names;

    // The Script is one object for the whole process, shared by every test and operator, so each
    // case calls this first to clear the record left by earlier calls.
    void reset(int r = 0, const std::string& t = "scripted failure")
    {
        std::lock_guard<std::mutex> guard(mutex);
        result = r;
        text = t;
        calls.clear();
        filter = 0;
        ids.clear();
        force = false;
        mode = "<null>";
        names.clear();
    }
};

// A function-local static: it is built on first use, C++11 makes that first construction
// thread-safe, and every caller gets the same object.
Script& script()
{
    static Script s;
    return s;
}

// The environment manager of the tests: records each call, reports one
// progress notice through the installed handler, answers the scripted code.
class FakeEnvMLocal : public QXP::QXPEnvMLocal {
public:
    // The access provider goes straight to the base; the fake keeps no state of its own apart from
    // the shared Script.
    explicit FakeEnvMLocal(QXL::QXLAccessProviderSP access) : QXPEnvMLocal(access) {}

    // Each one-environment operation records "<verb> <id>" and answers through answer(), which
    // takes the lock, records the call, reports one progress notice and returns the scripted code.
    int start(const QXLEID& id) override { return answer("start " + id.toString()); }
    int restart(const QXLEID& id) override { return answer("restart " + id.toString()); }
    int destroy(const QXLEID& id) override { return answer("destroy " + id.toString()); }
    int suspend(const QXLEID& id) override { return answer("suspend " + id.toString()); }
    int pause(const QXLEID& id) override { return answer("pause " + id.toString()); }
    // Takes the lock itself and calls answerLocked, so force and the call record are written under
    // one lock. Calling answer() here would lock the same std::mutex twice on one thread, which is
    // undefined.
    int stop(const QXLEID& id, bool force) override
    {
        std::lock_guard<std::mutex> guard(script().mutex);
        script().force = force;
        return answerLocked("stop " + id.toString());
    }
    // On success a new environment named "made" is handed back. Its id is the one asked for when
    // valid, otherwise VM_B: a create without element 1866 passes a default QXLEID, records
    // "create " plus that id's text, and VM_B is the id that gets listed.
    int create(QXL::QXLEnvSP* env, const QXL::QXLEnvConfig&, const std::set<std::string>& names, bool force,
               const QXLEID& id) override
    {
        std::lock_guard<std::mutex> guard(script().mutex);
        script().names = names;
        script().force = force;
        const int r = answerLocked("create " + id.toString());
        if (r == 0) {
            QXP::QXPEnvConfigSP config(new QXP::QXPEnvConfig());
            config->setName(std::string("made"));
            env->reset(new QXP::QXPEnv(id.isValid() ? id : VM_B, config));
        }
        return r;
    }
    // This is the configuration form of set. It records the names, the force flag and the mode; a
    // null mode is recorded as "<null>".
    int set(const QXLEID& id, const QXL::QXLEnvConfig&, QXL::QXLEnvConfig*, const std::set<std::string>& names,
            bool force, const char* mode) override
    {
        std::lock_guard<std::mutex> guard(script().mutex);
        script().names = names;
        script().force = force;
        script().mode = mode ? mode : "<null>";
        return answerLocked("set config " + id.toString());
    }
    // This is the GUID form of set. names and others are merged into one set, so arguments "one"
    // and "two" are checked as {"one","two"}, whichever set carried them.
    int set(const QXLEID& id, const QXL::QXLGUID& guid, const char* mode, const std::set<std::string>& names,
            const std::set<std::string>& others) override
    {
        std::lock_guard<std::mutex> guard(script().mutex);
        script().names = names;
        script().names.insert(others.begin(), others.end());
        script().mode = mode ? mode : "<null>";
        return answerLocked("set guid " + id.toString() + " " + guid.toString());
    }
    // The limit is written into the call record, so a get_list with no limit argument shows up as
    // "get_list -1". On success both fixed ids are inserted.
    int getList(QXL::QXLEnvIDList* ids, const QXL::QXLEnvMListOptions& options) override
    {
        std::lock_guard<std::mutex> guard(script().mutex);
        const int r = answerLocked("get_list " + std::to_string(options.limit));
        if (r == 0) {
            ids->insert(VM_A);
            ids->insert(VM_B);
        }
        return r;
    }
    // On success it answers one record per id asked, or both fixed ids when the list is empty. For
    // example, ids {VM_A} gives 1 record and {} gives 2. That difference is what the record counts
    // in ListAndInfoAnswerIdsAndRecords check.
    int getInfo(const QXL::QXLEnvIDList& ids, QXL::QXLEnvList* envs, unsigned int filter) override
    {
        std::lock_guard<std::mutex> guard(script().mutex);
        script().ids = ids;
        script().filter = filter;
        const int r = answerLocked("get_info");
        if (r == 0) {
            for (const QXLEID& id : ids.empty() ? QXL::QXLEnvIDList{VM_A, VM_B} : ids)
                envs->push_back(QXL::QXLEnvSP(new QXP::QXPEnv(id, QXP::QXPEnvConfigSP(new QXP::QXPEnvConfig()))));
        }
        return r;
    }
    int putPrivate(const QXLEID& id, const std::string& name, const std::string& content) override
    {
        return answer("put_private " + id.toString() + " " + name + "=" + content);
    }
    // The answer is 7 bytes with a NUL in the middle, built with the (pointer, length) constructor
    // so the NUL is kept. This lets the base64 path be checked with binary content.
    int getPrivate(const QXLEID& id, const std::string& name, std::string* content) override
    {
        const int r = answer("get_private " + id.toString() + " " + name);
        if (r == 0)
            *content = std::string("bin\0ary", 7);
        return r;
    }
    // The folder "/vms" is what the round trip in
    // VirtualisationSettingsAndInformationUseThePlugInTypes expects to find again in
    // set_vt_settings.
    int getVtSettings(QXL::QXLVtSettingsSP* settings) override
    {
        const int r = answer("get_vt_settings");
        if (r == 0) {
            QXP::QXPVtSettings* s = new QXP::QXPVtSettings();
            s->defaultVMFolder = std::string("/vms");
            settings->reset(s);
        }
        return r;
    }
    // The settings are downcast to the plug-in type. If the cast fails or the folder is
    // unspecified, the call is recorded with nothing after the space.
    int setVtSettings(const QXL::QXLVtSettings& settings) override
    {
        const QXP::QXPVtSettings* s = dynamic_cast<const QXP::QXPVtSettings*>(&settings);
        return answer("set_vt_settings " + (s && s->defaultVMFolder.isSpecified() ? s->defaultVMFolder.get() : ""));
    }
    int getVtInfo(QXL::QXLVtInfoSP* info) override
    {
        const int r = answer("get_vt_info");
        if (r == 0) {
            QXP::QXPVtInfo* i = new QXP::QXPVtInfo();
            i->productVersion = "5.0";
            info->reset(i);
        }
        return r;
    }

private:
    // This entry point is for operations that don't write any other Script field. It takes the
    // lock and delegates.
    int answer(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(script().mutex);
        return answerLocked(call);
    }
    // The caller must already hold script().mutex. Each call adds exactly one "working on <call>"
    // progress notice through the context, and the tests expect that notice between the start and
    // finish reports. The error message is set only for a nonzero scripted code.
    int answerLocked(const std::string& call)
    {
        script().calls.push_back(call);
        getContextLocal()->freportProgress("%s", ("working on " + call).c_str());
        if (script().result != 0)
            QXL::setErrorMessage("%s", script().text.c_str());
        return script().result;
    }
};

}  // namespace

namespace QXL {
// Gives the fake manager the same associated types as QXPEnvMLocal, so QXLEnvMOperatorCommon can
// be instantiated over FakeEnvMLocal.
template <>
struct QXLEnvMOperatorTypes<FakeEnvMLocal> : QXLEnvMOperatorTypes<QXP::QXPEnvMLocal> {};
}  // namespace QXL

namespace {

// The common environment operator running over the fake manager, with the demand prototype as its
// base. Its static code tables are the ones the table-size checks read.
typedef QXL::QXLEnvMOperatorCommon<FakeEnvMLocal, QXL::QXLOperatorDemandPrototype> FakeOperatorBase;

// Notes where the request iterator stands when the finish is reported: a
// handler must hand it back where it found it.
class FakeOperator : public FakeOperatorBase {
public:
    // Counts each finish reported while the request iterator is not at the top, then reports as
    // usual. TearDown expects the count to be zero after every test.
    void reportFinish(QXLMessageIterator* in) override
    {
        if (!in->isTop())
            ++finishesOffTop;
        FakeOperatorBase::reportFinish(in);
    }
    // Atomic because requests are dispatched from several threads in the concurrency test. SetUp
    // resets it.
    static std::atomic<int> finishesOffTop;
};
std::atomic<int> FakeOperator::finishesOffTop{0};

// The operator's factory, registered once in the process's operator registry.
QXL::QXLOpFactorySP fakeFactory()
{
    // Static, so the factory is made once per process. The wire test reaches the same registration
    // under the name "envop_fake".
    static QXL::QXLOpFactorySP factory =
        QXL::newOperatorFactory<FakeOperator, 10, 20, 4, true>("envop_fake", 264, 10);
    return factory;
}

class EnvOperatorHandlers : public ::testing::Test {
protected:
    // Each test gets a fresh operator and accesser bound to each other. fake is the downcast that
    // gives access to listedEnvIds(). The Script and the counter are process-wide, so they are
    // cleared here.
    void SetUp() override
    {
        QXL::QXLOpFactorySP factory = fakeFactory();
        op = factory->newOperator();
        accesser = factory->newAccesser(op);
        op->initAccesser(accesser);
        fake = dynamic_cast<FakeOperator*>(op.get());
        script().reset();
        FakeOperator::finishesOffTop = 0;
    }
    // The finish check runs before the accesser is disconnected, so it covers every request the
    // test made.
    void TearDown() override
    {
        EXPECT_EQ(0, FakeOperator::finishesOffTop.load());
        op->disconnect(accesser);
    }

    // Builds the request from (element, value) pairs and dispatches the command through the
    // accesser. Every progress notice is kept in arrival order, with pushes guarded by a mutex
    // local to the call. The dispatch result goes in returned, and the answer is left in
    // reply.message.
    Reply call(const std::string& command, const std::vector<std::pair<std::string, std::string>>& args = {})
    {
        Reply reply;
        MessageSP request = makeArgs(args);
        std::mutex progressMutex;
        reply.returned = accesser->dispatch(command, *request, *reply.message,
                                            [&](const QXL::QXLRequestProgressData& data) {
                                                std::lock_guard<std::mutex> guard(progressMutex);
                                                reply.progress.push_back(data);
                                            });
        return reply;
    }

    // Returns a copy made under the lock, so a test never reads the vector while a manager call is
    // writing it.
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> guard(script().mutex);
        return script().calls;
    }

    QXL::QXLOperatorSP op;
    QXL::QXLAccesserSP accesser;
    FakeOperator* fake = nullptr;
    // The text forms of the fixed ids, used both as request values and in expected call records.
    const std::string a = VM_A.toString();
    const std::string b = VM_B.toString();
};

// For each command: reply code "0", no error, exactly one manager call, and the notices start,
// working, finish. After five calls with the same id, the listed ids hold VM_A once.
TEST_F(EnvOperatorHandlers, OneEnvironmentCommandsCallTheirOperationReportAndListTheId)
{
    for (const std::string command : {"start", "restart", "destroy", "suspend", "pause"}) {
        script().reset();
        Reply reply = call(command, {{"1866", a}});
        EXPECT_EQ(0, reply.returned) << command;
        EXPECT_EQ("0", reply.header("code")) << command;
        EXPECT_FALSE(reply.error()) << command;
        EXPECT_EQ(std::vector<std::string>{command + " " + a}, calls());
        EXPECT_EQ((std::vector<std::string>{"start", "working on " + command + " " + a, "finish"}), reply.notices());
    }
    EXPECT_EQ(QXL::QXLEIDList{VM_A}, fake->listedEnvIds());
}

// Each of these three commands answers 424 with the generic operator's fixed text.
TEST_F(EnvOperatorHandlers, UnsupportedGenericOperationsAnswer424)
{
    for (const std::string command : {"repair", "stop_repair", "resume"}) {
        Reply reply = call(command, {{"1866", a}});
        EXPECT_EQ(424, reply.code()) << command;
        EXPECT_EQ("This operation is not supported by generic operator. Use specific one instead.", reply.text());
        EXPECT_TRUE(reply.error());
    }
}

// Each case is a scripted manager code, the reply code it becomes, and the reply text. Codes with
// a table entry get a prefix before the manager's text. -1 and 414 keep the bare text. -77 has no
// entry and passes through unchanged.
TEST_F(EnvOperatorHandlers, LocalResultCodesBecomeReplyCodesAndTexts)
{
    struct Case {
        int local;
        int reply;
        std::string text;
    };
    const Case cases[] = {
        {-1, 1, "it broke"},  // no format: the operation's text itself
        {-2, 0, "it broke"},  // reply code 0, still an error
        {-3, 424, "This operation is not supported by generic operator. Use specific one instead."},
        {-4, 3800, "Error reading Environment configuration: it broke"},
        {-5, 3801, "Some other operation is done with Environment at the moment: it broke"},
        {-6, 3802, "Error invoking external utility: it broke"},
        {-7, 3803, "Configuration error: it broke"},
        {-8, 3804, "This operation is prohibited for this Environment: it broke"},
        {-9, 3805, "Error writing Environment configuration: it broke"},
        {-10, 1023, "Error IP address allocation from pool: it broke"},
        {414, 414, "it broke"},
        {-77, -77, "it broke"},  // not in the table: passed on unchanged
    };
    // Every case must be an error and give a nonzero dispatch result, including -2, whose reply
    // code is 0.
    for (const Case& c : cases) {
        script().reset(c.local, "it broke");
        Reply reply = call("start", {{"1866", a}});
        EXPECT_EQ(c.reply, reply.code()) << c.local;
        EXPECT_EQ(c.text, reply.text()) << c.local;
        EXPECT_TRUE(reply.error()) << c.local;
        EXPECT_NE(0, reply.returned) << c.local;
    }
    // A failure without any text still answers a text.
    script().reset(-1, "");
    Reply reply = call("start", {{"1866", a}});
    EXPECT_EQ(1, reply.code());
    EXPECT_EQ("The operation failed with code 1", reply.text());

    // The sizes tie the two static tables to the cases above: an entry added or removed changes
    // these counts.
    EXPECT_EQ(12u, FakeOperatorBase::LocalEnvMCodes.size());
    EXPECT_EQ(9u, FakeOperatorBase::QXLEnvMErrors.size());
}

// Every case is refused with 400 before the manager is reached. The text names the missing
// argument ("<name> is absent"), or quotes the value that doesn't read ("eid is invalid:
// '<value>'").
TEST_F(EnvOperatorHandlers, MissingArgumentsAnswer400WithoutCallingTheManager)
{
    struct Case {
        std::string command;
        std::vector<std::pair<std::string, std::string>> args;
        std::string text;
    };
    const Case cases[] = {
        {"start", {}, "eid is absent"},
        {"pause", {{"1866", "not-an-id"}}, "eid is invalid: 'not-an-id'"},
        {"stop", {{"1152!", ""}}, "eid is absent"},
        {"create", {{"1866", a}}, "config|sample_conf is absent"},
        {"set", {{"1185/1500", "x"}}, "eid is absent"},
        {"put_private", {{"1866", a}, {"1018#b64", "v"}}, "name is absent"},
        {"put_private", {{"1866", a}, {"1026", "n"}}, "value is absent"},
        {"put_private", {{"1026", "n"}, {"1018#b64", "v"}}, "eid is absent"},
        {"get_private", {{"1866", a}}, "name is absent"},
        {"get_private", {{"1026", "n"}}, "eid is absent"},
        {"set_vt_settings", {}, "vt_settings is absent"},
        {"get_log", {{"1064", "2"}}, "start_time is absent"},
        {"get_log", {{"1063", "1"}}, "end_time is absent"},
        {"get_native_config", {}, "virtual_config is absent"},
        {"get_virtual_config", {}, "native_config is absent"},
    };
    for (const Case& c : cases) {
        Reply reply = call(c.command, c.args);
        EXPECT_EQ(400, reply.code()) << c.command << " " << c.text;
        EXPECT_EQ(c.text, reply.text()) << c.command;
        // Nothing is reported, but the time-out "create" announces first.
        if (c.command == "create")
            EXPECT_EQ(std::vector<std::string>{"timeout"}, reply.notices());
        else
            EXPECT_TRUE(reply.progress.empty()) << c.command;
    }
    // The check comes after the whole loop, so no case reached the manager or listed an id.
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(fake->listedEnvIds().empty());
}

// Only the presence of element 1152 counts: "", "0" and "1" all give force true, and leaving it
// out gives false.
TEST_F(EnvOperatorHandlers, StopForceIsThePresenceOfItsElement)
{
    for (const std::string value : {"", "0", "1"}) {
        call("stop", {{"1866", a}, {"1152", value}});
        EXPECT_TRUE(script().force) << "'" << value << "'";
    }
    call("stop", {{"1866", a}});
    EXPECT_FALSE(script().force);
}

TEST_F(EnvOperatorHandlers, CreateNamesItsStartReportAndListsTheNewId)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> config;
        std::string object;
    };
    const Case cases[] = {
        {{{"1185/1500", "web-01"}, {"1185/1502", "web1"}}, "of \"web-01\""},
        {{{"1185/1502", "web1"}}, "of \"web1\""},
        {{{"1185/1510/1", "10.0.0.5"}, {"1185/1510/2", "255.0.0.0"}}, "of \"10.0.0.5\""},
        {{{"1185/1510/1", "0.0.0.0"}, {"1185/1510/2", "0.0.0.0"}}, ""},
        {{{"1185/1501", "only a description"}}, ""},
    };
    for (const Case& c : cases) {
        script().reset();
        Reply reply = call("create", c.config);
        ASSERT_EQ(0, reply.returned) << reply.text();
        // Four notices: a timeout announcement (value "3600", object "create"), then start, the
        // manager's one notice, and finish.
        ASSERT_EQ(4u, reply.progress.size());
        EXPECT_EQ("timeout", reply.progress[0].info.name);
        EXPECT_EQ("3600", reply.progress[0].info.value);
        EXPECT_EQ("create", reply.progress[0].object);
        EXPECT_EQ("start", reply.progress[1].info.name);
        EXPECT_EQ(c.object, reply.progress[1].object);
        // No 1866 was given, so the manager received a default id, and its notice names that id's
        // text.
        EXPECT_EQ("working on create " + QXLEID().toString(), reply.progress[2].text);
        EXPECT_EQ("finish", reply.progress.back().info.name);
    }
    // No id asked for: the manager chose VM_B, which joins the list.
    EXPECT_EQ(QXL::QXLEIDList{VM_B}, fake->listedEnvIds());
    EXPECT_FALSE(script().force);

    // The record of the new environment comes back at 1624.
    Reply made = call("create", {{"1866", a}, {"1185/1500", "x"}, {"1152", ""}, {"1305", "n1"}, {"1305", "n2"}});
    EXPECT_EQ(0, made.returned);
    EXPECT_TRUE(hasChild(*made.message, 1624));
    EXPECT_TRUE(script().force);
    EXPECT_EQ((std::set<std::string>{"n1", "n2"}), script().names);
    EXPECT_EQ((QXL::QXLEIDList{VM_A, VM_B}), fake->listedEnvIds());

    // A failed create lists nothing more.
    const QXLEID other(0x3333, 3);
    // -7 becomes 3803. The failed create's id is not added, so the list still holds the two ids
    // from before.
    script().reset(-7, "no address");
    Reply failed = call("create", {{"1866", other.toString()}, {"1185/1500", "y"}});
    EXPECT_EQ(3803, failed.code());
    EXPECT_EQ((QXL::QXLEIDList{VM_A, VM_B}), fake->listedEnvIds());
}

// Element 1767 gives the mode passed to the configuration form, and the answer carries a
// configuration back at 1185.
TEST_F(EnvOperatorHandlers, SetTakesTheConfigurationOrTheGuidForm)
{
    Reply reply = call("set", {{"1866", a}, {"1767", "reboot"}, {"1185/1500", "x"}, {"1305", "n"}});
    EXPECT_EQ(0, reply.returned) << reply.text();
    EXPECT_EQ(std::vector<std::string>{"set config " + a}, calls());
    EXPECT_EQ("reboot", script().mode);
    EXPECT_TRUE(hasChild(*reply.message, 1185));

    script().reset();
    // Without 1767, the manager receives a null mode.
    call("set", {{"1866", a}, {"1185/1500", "x"}});
    EXPECT_EQ("<null>", script().mode);

    // The configuration missing: 400, and the finish follows the start.
    script().reset();
    // Unlike a missing eid, a missing configuration is found after the start report, so start and
    // finish are both reported and the manager is never called.
    Reply missing = call("set", {{"1866", a}});
    EXPECT_EQ(400, missing.code());
    EXPECT_EQ("env is absent", missing.text());
    EXPECT_EQ((std::vector<std::string>{"start", "finish"}), missing.notices());
    EXPECT_TRUE(calls().empty());

    // The GUID form reads inside 1754 and comes back out of it.
    const QXL::QXLGUID guid(0xAB, 0xCD);
    script().reset(-3, "Not supported");
    // Elements inside 1754 choose the GUID form: 1284 holds the GUID, while 1017 and 1264 each
    // hold a name. The scripted -3 comes back as 424, and the finish is still the last notice.
    Reply guidForm = call("set", {{"1866", a},
                                  {"1754/1284", guid.toString()},
                                  {"1754/1017", "one"},
                                  {"1754/1264", "two"}});
    EXPECT_EQ(424, guidForm.code());
    EXPECT_EQ(std::vector<std::string>{"set guid " + a + " " + guid.toString()}, calls());
    EXPECT_EQ((std::set<std::string>{"one", "two"}), script().names);
    EXPECT_EQ("finish", guidForm.notices().back());
}

// Each value is checked for both set and create. The whole request is refused with 400 before the
// manager is called, and the text names the argument, the element and the element's own range.
TEST_F(EnvOperatorHandlers, AConfigurationValueThatDoesNotReadAnswers400NamingItsElement)
{
    struct Case {
        std::string element;
        std::string value;
        std::string range;  // the element's name and its own range
    };
    const std::string memory = "(memory_size) holds \"%\", which is not a whole number within the host's minimum to "
                               "maximum VM memory";
    const Case cases[] = {
        {"4116", "abc", memory},
        {"4116", "1e9", memory},
        {"4116", "0x10", memory},
        {"4116", "2147483648", memory},
        {"4111", "-1", "(cpu_units) holds \"%\", which is not a whole number from 0 to 500000"},
        {"4130", "-1", "(iops_limit) holds \"%\", which is not a whole number from 0 to 1000000"},
    };
    for (const Case& c : cases) {
        for (const std::string command : {"set", "create"}) {
            script().reset();
            Reply reply = call(command, {{"1866", a}, {"1185/1500", "x"}, {"1185/" + c.element, c.value}});
            EXPECT_EQ(400, reply.code()) << command << " " << c.element << "=" << c.value;
            const std::string argument = command == "set" ? "env" : "config|sample_conf";
            // rfind with position 0 returns 0 only when the text starts with the prefix, so this
            // is a prefix check.
            EXPECT_EQ(0u, reply.text().rfind(argument + " is invalid: ", 0)) << reply.text();
            std::string named = c.range;
            // The single '%' in the range text is replaced by the value being checked. For "abc"
            // this gives "(memory_size) holds \"abc\", ...".
            named.replace(named.find('%'), 1, c.value);
            EXPECT_EQ(argument + " is invalid: Configuration element " + c.element + " " + named, reply.text());
            EXPECT_TRUE(calls().empty()) << command << " " << c.element << "=" << c.value;
        }
    }
    // The same values in range reach the manager.
    script().reset();
    Reply fits = call("set", {{"1866", a}, {"1185/4116", "2147483647"}, {"1185/4111", "0"}, {"1185/4130", "4294967295"}});
    EXPECT_EQ(0, fits.returned) << fits.text();
    EXPECT_EQ(std::vector<std::string>{"set config " + a}, calls());
}

TEST_F(EnvOperatorHandlers, ListAndInfoAnswerIdsAndRecords)
{
    // get_list answers the ids as 1866 children in the order a, b. Its only notice is the
    // manager's, with "-1" as the limit; no start or finish is reported.
    Reply list = call("get_list");
    EXPECT_EQ(0, list.returned);
    EXPECT_EQ((std::vector<std::string>{a, b}), childTexts(*list.message, 1866));
    EXPECT_TRUE(list.progress.size() == 1u && list.progress[0].text == "working on get_list -1");

    struct Case {
        std::vector<std::pair<std::string, std::string>> args;
        unsigned filter;
        size_t records;
    };
    // Cases as arguments, filter, records. No arguments: filter 0 and both records. One id: 1
    // record. "1185!" alone: a filter with every bit set. "1185!" with 1877=3: filter 3.
    const Case cases[] = {
        {{}, 0u, 2},
        {{{"1866", a}}, 0u, 1},
        {{{"1866", a}, {"1866", b}, {"1185!", ""}}, static_cast<unsigned>(-1), 2},
        {{{"1185!", ""}, {"1877", "3"}}, 3u, 2},
    };
    for (const Case& c : cases) {
        script().reset();
        Reply info = call("get_info", c.args);
        EXPECT_EQ(0, info.returned) << info.text();
        EXPECT_EQ(c.filter, script().filter);
        std::unique_ptr<QXLMessageIterator> it(info.message->createIterator());
        size_t records = 0;
        // enterChild and enterNextSibling return 0 while another 1624 element is found, so the
        // loop counts the records.
        for (int r = it->enterChild(1624); r == 0; r = it->enterNextSibling(1624))
            ++records;
        EXPECT_EQ(c.records, records);
    }

    // An id that is there but does not read is refused, naming it; the
    // request does not turn into one for every environment.
    for (const auto& args : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"1866", "not-an-id"}}, {{"1866", a}, {"1866", "not-an-id"}, {"1185!", ""}}}) {
        script().reset();
        Reply refused = call("get_info", args);
        EXPECT_EQ(400, refused.code());
        EXPECT_NE(std::string::npos, refused.text().find("'not-an-id'")) << refused.text();
        EXPECT_FALSE(hasChild(*refused.message, 1624));
        EXPECT_TRUE(calls().empty());
    }

    // -6 becomes 3802 with its prefix, and no ids are written into the failed answer.
    script().reset(-6, "server gone");
    Reply failed = call("get_list");
    EXPECT_EQ(3802, failed.code());
    EXPECT_EQ("Error invoking external utility: server gone", failed.text());
    EXPECT_FALSE(hasChild(*failed.message, 1866));
}

TEST_F(EnvOperatorHandlers, PrivateValuesTravelBase64)
{
    // The "#b64" element is decoded before the manager sees it, so the recorded value holds a real
    // newline.
    Reply put = call("put_private", {{"1866", a}, {"1026", "note"}, {"1018#b64", "sec\nret"}});
    EXPECT_EQ(0, put.returned);
    EXPECT_EQ(std::vector<std::string>{"put_private " + a + " note=sec\nret"}, calls());

    Reply got = call("get_private", {{"1866", a}, {"1026", "note"}});
    EXPECT_EQ(0, got.returned);
    std::unique_ptr<QXLMessageIterator> it(got.message->createIterator());
    std::string value;
    // Element 1018 is decoded from base64 and compared with all 7 bytes, NUL included.
    ASSERT_EQ(0, it->getValueBase64(value, 1018));
    EXPECT_EQ(std::string("bin\0ary", 7), value);

    // -4 and -9 map to the configuration read and write codes, 3800 and 3805.
    script().reset(-4, "unreadable");
    EXPECT_EQ(3800, call("get_private", {{"1866", a}, {"1026", "note"}}).code());
    script().reset(-9, "unwritable");
    EXPECT_EQ(3805, call("put_private", {{"1866", a}, {"1026", "n"}, {"1018#b64", "v"}}).code());
}

TEST_F(EnvOperatorHandlers, VirtualisationSettingsAndInformationUseThePlugInTypes)
{
    Reply settings = call("get_vt_settings");
    EXPECT_EQ(0, settings.returned);
    std::unique_ptr<QXLMessageIterator> it(settings.message->createIterator());
    // The settings come back at 1892, and their type name must end in vt_settingsType after the
    // last ':'.
    ASSERT_EQ(0, it->enterChild(1892));
    EXPECT_EQ("vt_settingsType", it->getTypeName().substr(it->getTypeName().rfind(':') + 1));
    QXP::QXPVtSettings back;
    ASSERT_EQ(0, QXP::QXPVtSettings::Reader()(*it, back));
    EXPECT_EQ("/vms", back.defaultVMFolder.get());

    // What get_vt_settings answered is what set_vt_settings takes.
    MessageSP request = newMessage();
    std::unique_ptr<QXLMessageIterator> in(request->createIterator());
    // The object just read is written back at 1892 and dispatched with an empty progress sink. The
    // manager then records the same folder.
    ASSERT_EQ(0, in->putObject(back, QXP::QXPVtSettings::Writer(), 1892));
    Reply set;
    set.returned = accesser->dispatch("set_vt_settings", *request, *set.message, QXL::QXLProgressSink());
    EXPECT_EQ(0, set.returned);
    EXPECT_EQ("set_vt_settings /vms", calls().back());

    Reply info = call("get_vt_info");
    EXPECT_EQ(0, info.returned);
    std::unique_ptr<QXLMessageIterator> infoIt(info.message->createIterator());
    // The information comes back at 1891 and reads into the plug-in type with its version.
    ASSERT_EQ(0, infoIt->enterChild(1891));
    QXP::QXPVtInfo vt;
    ASSERT_EQ(0, QXP::QXPVtInfo::Reader()(*infoIt, vt));
    EXPECT_EQ("5.0", vt.productVersion);
}

TEST_F(EnvOperatorHandlers, LogAndConfigurationFormsAreTheFrameworks)
{
    Reply log = call("get_log", {{"1063", "1"}, {"1064", "2"}});
    EXPECT_EQ(424, log.code());  // this agent keeps no environment log

    // A virtual configuration at 1872 comes back as native text in base64 under 2124/1. Feeding
    // that text back to get_virtual_config must give a configuration named "web-01" again.
    Reply native = call("get_native_config", {{"1872/1500", "web-01"}});
    ASSERT_EQ(0, native.returned) << native.text();
    std::unique_ptr<QXLMessageIterator> it(native.message->createIterator());
    ASSERT_EQ(0, it->enterChild(2124));
    std::string text;
    ASSERT_EQ(0, it->getValueBase64(text, 1));

    Reply back = call("get_virtual_config", {{"2124/1#b64", text}});
    ASSERT_EQ(0, back.returned) << back.text();
    QXL::QXLVEnvConfig config;
    std::unique_ptr<QXLMessageIterator> backIt(back.message->createIterator());
    ASSERT_EQ(0, backIt->getObj(config, 1872));
    QXL::QXLOptionalProperty<std::string> name;
    config.getName(name);
    EXPECT_EQ("web-01", name.get());
}

// Eight threads each start 25 distinct ids, (100 + thread, i). Any nonzero dispatch result counts
// as a failure, and the list must end with all 200 ids.
TEST_F(EnvOperatorHandlers, ConcurrentRequestsKeepEveryListedId)
{
    const int threads = 8;
    const int perThread = 25;
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const QXLEID id(100 + t, i);
                MessageSP request = makeArgs({{"1866", id.toString()}});
                MessageSP reply = newMessage();
                if (accesser->dispatch("start", *request, *reply, QXL::QXLProgressSink()) != 0)
                    ++failures;
            }
        });
    }
    for (std::thread& w : workers)
        w.join();
    // The pool lets 10 run and 20 wait: 8 callers are never refused.
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(static_cast<size_t>(threads * perThread), fake->listedEnvIds().size());
}

// Across the agent's wire: the operator served by the agent host's dispatcher
// on a socket, reached with the client library qxlctl uses.
TEST(EnvOperatorOverTheWire, ErrorsWithCodeZeroStayErrorsAndProgressArrivesFirst)
{
    // Makes sure the factory, and its "envop_fake" registration, exist before the host serves
    // requests.
    fakeFactory();
    std::string error;
    // A folder unique to this run holds the socket. An empty result means it could not be made,
    // and error says why.
    const std::string folder =
        qxptest::makeUniqueFolder(std::filesystem::temp_directory_path(), "envop-wire-", &error);
    ASSERT_NE("", folder) << error;
    {
        // This scope makes the client, server and host be destroyed before the folder is removed.
        QXL::QXLOperatorHost host;
        QXLAgent::QXLAgentServerOptions options;
        options.socketPath = folder + "/agent.sock";
        options.workers = 4;
        // The dispatcher serves the host's operators over the socket with 4 workers; start must
        // return 0 before the client is made.
        QXLAgent::QXLAgentServer server(std::make_shared<QXLAgent::QXLAgentOperatorDispatcher>(host), options);
        ASSERT_EQ(0, server.start()) << QXL::getErrorMessage();
        QXLAgent::QXLAgentClient client(options.socketPath);

        struct Case {
            int local;
            int code;
            bool error;
            std::string text;
        };
        // Each case is the scripted code, the reply code, the error flag and the text. -2 must
        // arrive with code 0 and still be flagged as an error.
        const Case cases[] = {
            {0, 0, false, ""},
            {-2, 0, true, "timed out"},
            {-1, 1, true, "timed out"},
            {-8, 3804, true, "This operation is prohibited for this Environment: timed out"},
        };
        for (const Case& c : cases) {
            script().reset(c.local, "timed out");
            QXLAgent::QXLAgentRequest request;
            request.target = "envop_fake";
            request.command = "restart";
            request.args = makeArgs({{"1866", VM_A.toString()}});
            QXLAgent::QXLAgentAnswer answer;
            std::vector<std::string> notices;
            // A result of 0 means the call itself went through; the operator's outcome is in
            // answer. Each notice is recorded by its info name, or by its text when there is none.
            ASSERT_EQ(0, client.call(request, answer,
                                     [&](const QXLAgent::QXLAgentProgress& p) {
                                         notices.push_back(p.data.info.name.empty() ? p.data.text : p.data.info.name);
                                     },
                                     60000));
            EXPECT_EQ(c.code, answer.code) << c.local;
            EXPECT_EQ(c.error, answer.error) << c.local;
            EXPECT_EQ(c.text, answer.text) << c.local;
            EXPECT_EQ((std::vector<std::string>{"start", "working on restart " + VM_A.toString(), "finish"}), notices);
        }
        // The server is stopped before the host is shut down, so no request is dispatched into a
        // host that is going away.
        server.stop();
        host.shutdown();
    }
    // The error_code overload reports failure instead of throwing, and the removal's result is
    // ignored.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(folder, ignored);
}

// A base of its own gives the template fresh (empty) tables.
class FreshBase : public QXL::QXLOperatorDemandPrototype {};
// The same template over a new base, so its tables start empty and are first filled by the
// constructions below.
typedef QXL::QXLEnvMOperatorCommon<FakeEnvMLocal, FreshBase> FreshOperator;

// Eight threads each construct one operator at the same time. Every thread must then see complete
// tables (12 codes, 9 texts, -8 mapped to 3804) and 22 methods. Any mismatch counts as wrong.
TEST(EnvOperatorTables, FirstConstructionsFillTheTablesOnceWhileOthersRead)
{
    std::vector<std::thread> workers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&] {
            boost::intrusive_ptr<FreshOperator> op(new FreshOperator());
            if (FreshOperator::LocalEnvMCodes.size() != 12u || FreshOperator::QXLEnvMErrors.size() != 9u ||
                FreshOperator::LocalEnvMCodes.at(-8) != 3804)
                ++wrong;
            if (op->methods().size() != 22u)
                ++wrong;
        });
    }
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
