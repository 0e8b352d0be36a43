// Names of message elements in their places, as qxlctl prints them beside the
// ids: one id names different things in the record, its status, its
// configuration and the message; where the vocabulary says nothing, no name.
#include <QXPFunctionality/QXPElementNames.h>

#include <gtest/gtest.h>

namespace {

TEST(ElementNames, AnIdIsNamedAfterItsPlace) {
    const struct {
        std::vector<int> path;
        const char* name;  // null: not named
    } cases[] = {
        {{1866}, "eid"},
        {{1624}, "env"},
        {{1624, 1}, "eid"},
        {{1624, 2}, "config"},
        {{1624, 3}, "status"},
        {{1624, 3, 1}, "status"},
        {{1624, 3, 2}, "transition"},
        {{1624, 2, 1500}, "name"},
        {{1624, 2, 4116}, "memory_size"},
        {{1624, 2, 4170}, "home_path"},
        {{1185, 1558}, "search_domain"},
        {{1185, 1520}, "disabled"},
        {{1}, nullptr},                // a record part outside a record
        {{1500}, nullptr},             // a configuration element outside a configuration
        {{1624, 2, 1505, 1}, nullptr}, // inside a part the vocabulary does not describe
        {{1023, 1}, nullptr},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        std::string where;
        for (int id : c.path)
            where += "/" + std::to_string(id);
        const char* name = QXP::elementName(c.path);
        if (c.name == nullptr)
            EXPECT_EQ(nullptr, name) << where;
        else
            EXPECT_STREQ(c.name, name) << where;
    }
}

TEST(ElementNames, StatusAndTransitionCodesHaveWords) {
    const struct {
        std::vector<int> path;
        const char* value;
        const char* word;
    } cases[] = {
        {{1624, 3, 1}, "3", "stopped"},    {{1624, 3, 1}, "6", "running"},
        {{1624, 3, 1}, "10", "paused"},    {{1624, 3, 1}, "5", "suspended"},
        {{1624, 3, 2}, "4", "starting"},   {{1624, 3, 2}, "0", "none"},
        {{1624, 3, 1}, "7", ""},           {{1624, 3, 1}, "x", ""},
        {{1624, 2, 4116}, "3", ""},        {{1866}, "6", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.word, QXP::elementValueName(c.path, c.value)) << c.value;
}

}  // namespace

// A name a user gives for an argument goes as the number the help shows for
// it; a name without a number, and every name of a command the help does not
// list, goes as it is.
TEST(ElementNames, ANamedArgumentGoesAsItsNumber) {
    const struct {
        const char* op;
        const char* command;
        const char* given;
        const char* sent;
    } cases[] = {
        {"qxpenvm", "get_info", "eid", "1866"},
        {"qxpenvm", "start", "eid", "1866"},
        {"qxpenvm", "get_info", "1866", "1866"},
        {"qxpenvm", "create", "config/name", "1185/1500"},
        {"qxpenvm", "set", "config/memory_size", "1185/4116"},
        {"qxpenvm", "create", "1185/name", "1185/1500"},
        {"qxpenvm", "create", "name", "1305"},           // the command's own "name": a name of a set
        {"qxpenvm", "create_snapshot", "name", "1026"},  // here the snapshot's
        {"qxpcomputerm", "reboot", "force", "1810"},
        {"qxpenvm", "stop", "force", "1152"},
        {"qxpproc_monitor", "start_monitor", "period", "period"},
        {"qxpproc_monitor", "start_monitor", "monitor", "monitor"},
        {"qxp_perf", "set_period", "class", "class"},
        {"qxpenvm", "get_screenshot", "thumbnail", "thumbnail"},
        {"qxpenvm", "get_info", "edi", "edi"},                   // no such argument: as given
        {"qxpenvm", "start", "config", "config"},                // not an argument of this command
        {"qxpenvm", "create", "config/nosuch/name", "1185/nosuch/name"},  // below a name, names stay
        {"qxpenvm", "create", "1260/1/eid", "1260/1/eid"},       // a place the vocabulary does not describe
        {"agent_test", "progress", "steps", "steps"},            // no argument list: names stay
        {"agent_test", "progress", "eid", "eid"},
        {"qxp_conf", "anything", "eid", "eid"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.sent, QXP::argumentPath(c.op, c.command, c.given)) << c.op << " " << c.command << " " << c.given;
}

// Every name the help shows beside an argument's number leads back to that
// number: no two arguments of a command share a name.
TEST(ElementNames, EveryNameTheHelpShowsGoesAsItsNumber) {
    const std::vector<std::string> operators = {
        "qxpenvm", "qxpcomputerm", "qxpproc_monitor", "qxp_perf", "qxpnetworkm", "qxpdevm", "qxpsample_manager",
        "qxprelocator", "qxpbackupm", "qxlbackupctl", "qxp_migrate_serializer", "qxp_migrate_deserializer",
        "qxp_backup_serializer", "qxp_backup_deserializer", "qxp_restore_serializer", "qxp_restore_deserializer",
        "service_hub"};
    size_t named = 0;
    for (const std::string& op : operators) {
        const std::vector<std::string> commands = QXP::operatorCommands(op);
        EXPECT_FALSE(commands.empty()) << op;
        for (const std::string& command : commands) {
            for (const QXP::CommandArgument& arg : *QXP::commandArguments(op, command)) {
                const std::string name = QXP::argumentName(arg.path);
                if (name.empty() || name == arg.path)
                    continue;
                EXPECT_EQ(arg.path, QXP::argumentPath(op, command, name)) << op << " " << command << " " << name;
                ++named;
            }
        }
    }
    EXPECT_GT(named, 100u);
}
