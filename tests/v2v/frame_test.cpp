// The migrator operator template over a scripted migrator: each request's
// arguments (400 and its text when one is missing or unreadable, what reaches
// the migrator otherwise), the environment-id list, the request time-out,
// every local code through the code tables (an unlisted one passes with its
// own code), and the tables filled once however many operators are built at
// once, never added to by a lookup.
#include "../envop/envop_support.h"

#include <QXPFunctionality/QXPMigrator.h>
#include <QXPFunctionality/QXPTypesMessage.h>

#include <QXL/QXLMigratorOperatorCommon.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLTransferTypes.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

using envoptest::MessageSP;
using envoptest::makeArgs;
using envoptest::newMessage;
using envoptest::Reply;

// Every scripted call sets this error message, whatever its result; the code-table test expects it
// alone or after a prefix.
const char* const kText = "scripted failure";
// The migrator hands back this id for p2v and clone, and the operator is expected to list it.
const QXL::QXLEID kNewId(0x77, 0x1);

// What the scripted migrator answers and what it was given.
struct Script {
    // The mutex guards calls and timeout while answer() writes them.
    std::mutex mutex;
    // The local code that every scripted call ends with; SetUp resets it to 0, which gives a reply
    // with no error.
    int result = 0;
    std::vector<std::string> calls;  // "operation args..."
    int timeout = -1;                // the request context's time-out at the last call
};
Script g_script;

// An invalid id prints as "<empty>", as in the expected "move <empty> moved".
std::string text(const QXL::QXLEID& id) { return id.isValid() ? id.toString() : "<empty>"; }
// Returns "none" for null options, "qxp" when they are the QXP derived type, and "base" otherwise;
// it shows whether the operator read the options as their derived type.
template <class T>
std::string kind(const boost::shared_ptr<T>& options)
{
    return options ? (dynamic_cast<const QXP::QXPV2VMigrateOptions*>(options.get()) ? "qxp" : "base") : "none";
}

// Each operation turns its arguments into one text line and hands it to answer(), which records it
// and returns the scripted result.
class ScriptedMigrator : public QXL::QXLRequestModificatorLocal<QXL::QXLMigrator>, public virtual QXL::QXLMigrator {
public:
    explicit ScriptedMigrator(QXL::QXLAccessProviderSP access)
        : QXL::QXLRequestModificatorLocal<QXL::QXLMigrator>(access)
    {
    }
    QXL::QXLMigrator* getThis() override { return this; }

    // The new id is set before answering, so p2v lists kNewId.
    int migratePhysicalToVirtual(const QXL::QXLConnectionInfo& src, boost::shared_ptr<QXL::QXLP2VMigrateOptions> o,
                                 QXL::QXLEID* newEid) override
    {
        *newEid = kNewId;
        return answer("p2v " + src.address + " " + (o ? "options" : "none"));
    }
    int migrateVirtualToVirtual(const QXL::QXLEIDList& eids, const QXL::QXLConnectionInfo& dst,
                                boost::shared_ptr<QXL::QXLV2VMigrateOptions> o) override
    {
        std::string ids;
        for (const QXL::QXLEID& id : eids)
            ids += text(id) + ",";
        return answer("v2v " + ids + " " + dst.address + " " + kind(o));
    }
    int migrateVirtualToPhysical(const QXL::QXLEID& eid, const QXL::QXLConnectionInfo& dst,
                                 boost::shared_ptr<QXL::QXLV2PMigrateOptions> o) override
    {
        return answer("v2p " + text(eid) + " " + dst.address + " " + (o ? "options" : "none"));
    }
    int move(const QXL::QXLEID& eid, boost::shared_ptr<QXL::QXLEnvConfig> config) override
    {
        QXL::QXLOptionalProperty<std::string> name;
        if (config)
            config->getName(name);
        return answer("move " + text(eid) + " " + (name.isSpecified() ? name.get() : "<none>"));
    }
    int clone(const QXL::QXLEID& eid, int count, QXL::QXLEIDList* newEids,
              boost::shared_ptr<QXL::QXLMigratorCloneOptions> o) override
    {
        // Adds kNewId, so a clone of kVm lists {kVm, kNewId}.
        newEids->insert(kNewId);
        return answer("clone " + text(eid) + " " + std::to_string(count) + " " + (o ? "options" : "none"));
    }
    int calcEnvConfig(boost::shared_ptr<QXL::QXLEnvConfig>*, boost::shared_ptr<QXL::QXLCalculateHWNodeNotes>*) override
    {
        return answer("calc");
    }

private:
    // Between beginCommand and endCommand it records the call line and the request context's
    // time-out under the lock, sets kText as the error message, and ends the command with
    // g_script.result.
    int answer(const std::string& call)
    {
        beginCommand();
        {
            std::lock_guard<std::mutex> lock(g_script.mutex);
            g_script.calls.push_back(call);
            // The time-out test reads this value: the time-out the operator put on the migrator's
            // context.
            g_script.timeout = getContextLocal()->getTimeout();
        }
        QXL::setErrorMessage("%s", kText);
        return endCommand(QXL::QXLRequestErrorData(g_script.result, std::string()));
    }
};

typedef QXL::QXLMigratorOperatorCommon<ScriptedMigrator, QXL::QXLOperatorDemandPrototype> ScriptedOperator;

QXL::QXLOpFactorySP scriptedFactory()
{
    // The factory is a function-local static, so all fixture tests share one; ScriptedOperator's
    // code tables are filled by whichever test first builds an operator.
    static QXL::QXLOpFactorySP factory =
        QXL::newOperatorFactory<ScriptedOperator, 10, 20, 4, true>("relocator_scripted", "", 10);
    return factory;
}

class MigratorFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_script.result = 0;
        g_script.calls.clear();
        g_script.timeout = -1;
        // Each test gets a fresh operator and accesser; TearDown disconnects them.
        op = scriptedFactory()->newOperator();
        accesser = scriptedFactory()->newAccesser(op);
        op->initAccesser(accesser);
    }
    void TearDown() override { op->disconnect(accesser); }

    // Dispatches one command; the progress callback appends every progress record to the reply,
    // and returned holds dispatch's own result.
    Reply call(const std::string& command, const QXL::QXLMessage& request)
    {
        Reply reply;
        reply.returned = accesser->dispatch(command, request, *reply.message,
                                            [&reply](const QXL::QXLRequestProgressData& data) {
                                                reply.progress.push_back(data);
                                            });
        return reply;
    }
    QXL::QXLEIDList listed() const
    {
        // These are the environment ids the operator listed while serving the request.
        return dynamic_cast<QXL::QXLOperatorFunctionalPrototype&>(*op).listedEnvIds();
    }

    QXL::QXLOperatorSP op;
    QXL::QXLAccesserSP accesser;
};

const QXL::QXLEID kVm(0x5a5a, 0x1);
const QXL::QXLEID kOther(0x5a5a, 0x2);

// A request with the arguments, the connection at each id of `connections`.
MessageSP request(const std::vector<std::pair<std::string, std::string>>& args, std::vector<int> connections = {})
{
    MessageSP message = makeArgs(args);
    QXL::QXLConnectionInfo connection;
    connection.name = "node";
    connection.address = "192.0.2.9";
    for (int id : connections)
        EXPECT_EQ(0, QXL::QXLMessageIterator(message.get()).putObj(connection, id));
    return message;
}

TEST_F(MigratorFrameTest, MissingOrInvalidArgumentsAnswer400AndDoNothingElse)
{
    struct Case {
        const char* command;
        std::vector<std::pair<std::string, std::string>> args;
        std::vector<int> connections;
        const char* text;
    };
    const std::string vm = kVm.toString();
    // A valid id next to an unreadable one under 1899 still fails the whole list, and a bare
    // address under 1649/2 doesn't count as a src connection.
    const std::vector<Case> cases = {
        {"migrate_p2v", {}, {}, "src is missing or invalid"},
        {"migrate_p2v", {{"1649/2", "only an address"}}, {}, "src is missing or invalid"},
        {"migrate_v2v", {}, {1652}, "source eid is missing or invalid"},
        {"migrate_v2v", {{"1899", vm}, {"1899", "not-an-id"}}, {1652}, "source eid is missing or invalid"},
        {"migrate_v2v", {{"1899", vm}}, {}, "dst is missing or invalid"},
        {"migrate_v2p", {}, {1652}, "source eid is missing or invalid"},
        {"migrate_v2p", {{"1866", vm}}, {}, "dst is missing or invalid"},
        {"move", {{"1866", vm}}, {}, "config is absent"},
        {"clone", {{"1259", "2"}}, {}, "source eid is missing or invalid"},
        {"clone", {{"1866", vm}}, {}, "dst is missing or invalid"},
        {"clone", {{"1866", vm}, {"1259", "two"}}, {}, "dst is missing or invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.text);
        Reply reply = call(c.command, *request(c.args, c.connections));
        EXPECT_EQ(400, reply.code());
        EXPECT_TRUE(reply.error());
        EXPECT_EQ(c.text, reply.text());
        // Only the time-out notice appears, because the arguments are rejected before the migrator
        // is reached.
        EXPECT_EQ(std::vector<std::string>{"timeout"}, reply.notices()) << "no start, no finish";
    }
    // Across all cases no scripted call ran and no id was listed.
    EXPECT_TRUE(g_script.calls.empty());
    EXPECT_TRUE(listed().empty());
}

TEST_F(MigratorFrameTest, OptionsThatDoNotReadAnswer400)
{
    struct Case {
        const char* command;
        std::vector<std::pair<std::string, std::string>> args;
        std::string ns, type, field, value;
    };
    const std::string vm = kVm.toString();
    const std::vector<Case> cases = {
        {"migrate_v2v", {{"1899", vm}}, "", "v2v_migrate_optionsType", "", "fast"},
        {"migrate_v2v", {{"1899", vm}}, QXP::QXPRelocatorNamespace, "migrate_optionsType", "port", "many"},
        {"clone", {{"1866", vm}, {"1259", "1"}}, QXP::QXPTypesNamespace, "migrator_clone_optionsType", "stop", "maybe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        MessageSP message = request(c.args, {1652});
        QXL::QXLMessageIterator it(message.get());
        ASSERT_EQ(0, it.addChild(1260));
        ASSERT_EQ(0, it.setTypeName(c.ns, c.type));
        // With no field name, the value goes in at numeric id 5; otherwise it goes under the named
        // field.
        if (c.field.empty())
            ASSERT_EQ(0, it.putValue(c.value, 5));  // the mode
        else
            ASSERT_EQ(0, it.putValue(c.value, c.field));
        Reply reply = call(c.command, *message);
        EXPECT_EQ(400, reply.code());
        // Each case has an options child whose one value doesn't parse, and none of them reaches
        // the migrator.
        EXPECT_EQ("Invalid options were specified", reply.text());
    }
    EXPECT_TRUE(g_script.calls.empty());
}

TEST_F(MigratorFrameTest, EachRequestHandsItsArgumentsToTheMigratorAndListsItsIds)
{
    struct Case {
        const char* command;
        std::vector<std::pair<std::string, std::string>> args;
        std::vector<int> connections;
        std::string call;
        QXL::QXLEIDList listed;
        bool timed;
    };
    const std::string vm = kVm.toString(), other = kOther.toString();
    const std::vector<Case> cases = {
        {"migrate_p2v", {}, {1649}, "p2v 192.0.2.9 none", {kNewId}, true},
        {"migrate_v2v", {{"1899", vm}, {"1899", other}}, {1652}, "v2v " + vm + "," + other + ", 192.0.2.9 none",
         {kVm, kOther}, true},
        {"migrate_v2p", {{"1866", vm}}, {1652}, "v2p " + vm + " 192.0.2.9 none", {kVm}, true},
        {"move", {{"1185/1500", "moved"}}, {}, "move <empty> moved", {}, true},
        {"move", {{"1866", vm}, {"1185/1500", "moved"}}, {}, "move " + vm + " moved", {kVm}, true},
        {"clone", {{"1866", vm}, {"1259", "3"}}, {}, "clone " + vm + " 3 none", {kVm, kNewId}, true},
        {"calc_env_config", {}, {}, "calc", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // The operator is rebuilt for each case, so the listed ids and calls start empty; TearDown
        // disconnects the last one.
        g_script.calls.clear();
        op->disconnect(accesser);
        SetUp();
        Reply reply = call(c.command, *request(c.args, c.connections));
        EXPECT_EQ(0, reply.code()) << reply.text();
        EXPECT_FALSE(reply.error());
        EXPECT_EQ(std::vector<std::string>{c.call}, g_script.calls);
        EXPECT_EQ(c.listed, listed());
        std::vector<std::string> notices = reply.notices();
        // Timed requests give three notices, with "timeout" first; calc_env_config gives two,
        // neither of them "timeout".
        EXPECT_EQ(c.timed ? 3u : 2u, notices.size());
        EXPECT_EQ(c.timed, !notices.empty() && notices.front() == "timeout") << "calc_env_config has no time-out";
    }
}

TEST_F(MigratorFrameTest, OptionsAreReadAsTheirDerivedType)
{
    MessageSP message = request({{"1899", kVm.toString()}}, {1652});
    QXP::QXPV2VMigrateOptions options;
    options.host = "ignored";
    QXL::QXLMessageIterator it(message.get());
    // The options are written with a derived writer at 1260; kind() yields "qxp" only if the
    // operator read them back as the QXP type.
    ASSERT_EQ(0, it.putObject(boost::shared_ptr<QXL::QXLV2VMigrateOptions>(new QXP::QXPV2VMigrateOptions(options)),
                              QXL::QXLWriterID(QXL::QXLWriterDerived<QXL::QXLV2VMigrateOptions>(), 1260), 0));
    Reply reply = call("migrate_v2v", *message);
    EXPECT_EQ(0, reply.code()) << reply.text();
    ASSERT_EQ(1u, g_script.calls.size());
    EXPECT_EQ("v2v " + kVm.toString() + ", 192.0.2.9 qxp", g_script.calls[0]);
}

TEST_F(MigratorFrameTest, LocalCodesBecomeReplyCodesThroughTheTables)
{
    struct Case {
        int local;
        int reply;
        std::string text;
    };
    const std::string t = kText;
    // For example, -12 becomes 428 with the plain text, -101 becomes 1006 with a prefix, and -77
    // is in no table, so it passes through unchanged as -77.
    const std::vector<Case> cases = {
        {-12, 428, t},   {-6, 400, t},   {-101, 1006, "Private area already exists : " + t},
        {-11, 1, t},     {-1, 1, t},     {-424, 424, t},
        {3301, 1, t},    {3306, 1, t},   {2, 1, t},
        {-8, 1, t},      {404, 1, t},    {414, 414, t},
        {-77, -77, t},   {1320, 1320, "Can not migrate: " + t}, {1329, 1329, "Migrate object already exists: " + t},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        g_script.result = c.local;
        Reply reply = call("clone", *request({{"1866", kVm.toString()}, {"1259", "1"}}));
        EXPECT_EQ(c.reply, reply.code());
        EXPECT_TRUE(reply.error());
        EXPECT_EQ(c.text, reply.text());
    }
    // These sizes are taken after fifteen lookups, including -77, which is absent from the table.
    EXPECT_EQ(16u, ScriptedOperator::LocalMigratorCodes.size()) << "lookups never insert";
    EXPECT_EQ(4u, ScriptedOperator::QXLMigratorErrors.size());
}

TEST_F(MigratorFrameTest, TheRequestTimeOutBecomesTheMigratorsOnlyWhenPositive)
{
    struct Case {
        const char* header;  // nullptr: none
        const char* element;
        int timeout;
    };
    const int level = QXL::debugLevel();
    // The level is raised to debug for the log line counted below, and restored after the loop.
    QXL::setDebugLevel(QXL::LOG_DEBUG);
    // A readable timeout element wins over the unreadable header "soon" (30), a negative header
    // gives 0, and a zero or absent time-out leaves the context at 0.
    const Case cases[] = {
        {nullptr, nullptr, 0}, {"0", nullptr, 0}, {"120", nullptr, 120}, {nullptr, "45", 45},
        {"soon", "30", 30},    {"-5", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        MessageSP message = request({{"1866", kVm.toString()}, {"1259", "1"}});
        if (c.header != nullptr)
            message->setHeader("timeout", c.header);
        if (c.element != nullptr)
            QXL::QXLMessageIterator(message.get()).putValue(std::string(c.element), std::string("timeout"));
        std::vector<std::string> lines;
        {
            struct Sink : QXL::LogSink {
                std::vector<std::string>* lines;
                void write(const QXL::LogRecord& r) override { lines->push_back(r.text); }
            };
            // The sink collects every log text during the one call, and the previous sink is put
            // back right after.
            auto sink = std::make_shared<Sink>();
            sink->lines = &lines;
            std::shared_ptr<QXL::LogSink> previous = QXL::setLogSink(sink);
            call("clone", *message);
            QXL::setLogSink(previous);
        }
        EXPECT_EQ(c.timeout, g_script.timeout);
        size_t logged = 0;
        for (const std::string& line : lines)
            logged += line == "[getMigrator] set timeout '" + std::to_string(c.timeout) + "' sec for migrator";
        EXPECT_EQ(c.timeout > 0 ? 1u : 0u, logged);
    }
    QXL::setDebugLevel(level);
}

// A class of its own, so that its tables are first filled in this test.
class RaceMigrator : public ScriptedMigrator {
public:
    using ScriptedMigrator::ScriptedMigrator;
};
// A distinct instantiation has its own static tables, so they are still empty when this test
// begins.
typedef QXL::QXLMigratorOperatorCommon<RaceMigrator, QXL::QXLOperatorDemandPrototype> RaceOperator;

TEST(MigratorFrameTables, ConcurrentFirstConstructionsFillTheTablesOnce)
{
    QXL::QXLOpFactorySP factory = QXL::newOperatorFactory<RaceOperator, 10, 20, 4, true>("relocator_race", "", 10);
    // Building the factory alone leaves the tables empty; only constructing an operator fills
    // them.
    ASSERT_TRUE(RaceOperator::LocalMigratorCodes.empty());
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // Each thread spins until go is set, so all eight constructions start together.
            while (!go.load())
                std::this_thread::yield();
            QXL::QXLOperatorSP op = factory->newOperator();
            // Every constructed operator sees whole tables.
            if (RaceOperator::LocalMigratorCodes.size() != 16 || RaceOperator::QXLMigratorErrors.size() != 4 ||
                RaceOperator::LocalMigratorCodes.at(-12) != 428)
                ++wrong;
        });
    go = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(16u, RaceOperator::LocalMigratorCodes.size());
    // The table holds the format with "%s"; the replies seen earlier show it filled in as "Can not
    // migrate: " plus the message.
    EXPECT_STREQ("Can not migrate: %s", RaceOperator::QXLMigratorErrors.at(1320));
}

}  // namespace
