// Names of message elements in their places, as qxlctl prints them beside the
// ids: one id names different things in the record, its status, its
// configuration and the message; where the vocabulary says nothing, no name.
#include <QXPFunctionality/QXPElementNames.h>

#include <QXL/QXLBase64.h>

#include <algorithm>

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
// it; a name without a number goes as it is, and so does every name of a
// command the help does not list (unchecked) and every name in a place the
// vocabulary does not describe. A number always goes as given.
TEST(ElementNames, ANamedArgumentGoesAsItsNumber) {
    const struct {
        const char* op;
        const char* command;
        const char* given;
        const char* sent;
        bool known;
    } cases[] = {
        {"qxpenvm", "get_info", "eid", "1866", true},
        {"qxpenvm", "start", "eid", "1866", true},
        {"qxpenvm", "get_info", "1866", "1866", true},
        {"qxpenvm", "create", "config/name", "1185/1500", true},
        {"qxpenvm", "set", "config/memory_size", "1185/4116", true},
        {"qxpenvm", "create", "1185/name", "1185/1500", true},
        {"qxpenvm", "create", "name", "1305", true},           // the command's own "name": a name of a set
        {"qxpenvm", "create_snapshot", "name", "1026", true},  // here the snapshot's
        {"qxpcomputerm", "reboot", "force", "1810", true},
        {"qxpenvm", "stop", "force", "1152", true},
        {"qxpproc_monitor", "start_monitor", "period", "period", true},
        {"qxpproc_monitor", "start_monitor", "monitor", "monitor", true},
        {"qxp_perf", "set_period", "class", "class", true},
        {"qxpenvm", "get_screenshot", "thumbnail", "thumbnail", true},
        {"qxpenvm", "start", "1185", "1185", true},                   // a number the command does not read
        {"qxpenvm", "start", "99999/x", "99999/x", true},             // and a name below it
        {"qxpenvm", "create", "1185/99999", "1185/99999", true},
        {"qxpenvm", "create", "1260/1/eid", "1260/1/eid", true},      // a place the vocabulary does not describe
        {"qxprelocator", "clone", "1260/name", "1260/name", true},
        {"qxpproc_monitor", "start_monitor", "period/x", "period/x", true},  // below a name, names stay
        {"agent_test", "progress", "steps", "steps", false},          // no argument list: names stay
        {"agent_test", "progress", "eid", "eid", false},
        {"qxp_conf", "anything", "eid", "eid", false},
    };
    for (const auto& c : cases) {
        const QXP::ArgumentPath path = QXP::argumentPath(c.op, c.command, c.given);
        EXPECT_EQ(c.sent, path.sent) << c.op << " " << c.command << " " << c.given;
        EXPECT_EQ("", path.refusal) << c.op << " " << c.command << " " << c.given;
        EXPECT_EQ(c.known, path.known) << c.op << " " << c.command << " " << c.given;
    }
}

// A name the command does not take, or that its place does not have, is
// refused with the nearest name when one is close: a typo never goes as a
// name the operator would ignore.
TEST(ElementNames, ANameTheCommandDoesNotHaveIsRefused) {
    const struct {
        const char* op;
        const char* command;
        const char* given;
        const char* refusal;
    } cases[] = {
        {"qxpproc_monitor", "start_monitor", "perod",
         "no argument 'perod' for qxpproc_monitor start_monitor (see --help): did you mean 'period'?"},
        {"qxpenvm", "get_info", "edi", "no argument 'edi' for qxpenvm get_info (see --help): did you mean 'eid'?"},
        {"qxpenvm", "set", "config/memroy_size",
         "no argument 'config/memroy_size' for qxpenvm set (see --help): did you mean 'config/memory_size'?"},
        {"qxpenvm", "create", "config/nmae",
         "no argument 'config/nmae' for qxpenvm create (see --help): did you mean 'config/name'?"},
        {"qxpenvm", "create", "1185/nmae",
         "no argument '1185/nmae' for qxpenvm create (see --help): did you mean '1185/name'?"},
        {"qxpenvm", "start", "config", "no argument 'config' for qxpenvm start (see --help)"},  // another command's
        {"qxpenvm", "start", "vm", "no argument 'vm' for qxpenvm start (see --help)"},
        {"qxpenvm", "create", "config/nosuch/name", "no argument 'config/nosuch' for qxpenvm create (see --help)"},
        {"qxpenvm", "get_info", "", "no argument '' for qxpenvm get_info (see --help)"},
        {"qxpenvm", "get_list", "statuses", "no argument 'statuses' for qxpenvm get_list (see --help)"},
        {"qxpcomputerm", "get_system", "x", "no argument 'x' for qxpcomputerm get_system (see --help)"},
    };
    for (const auto& c : cases) {
        const QXP::ArgumentPath path = QXP::argumentPath(c.op, c.command, c.given);
        EXPECT_EQ(c.refusal, path.refusal) << c.op << " " << c.command << " " << c.given;
    }
    // A long name is quoted cut, and no distance is taken for it.
    const std::string longName(100000, 'p');
    const QXP::ArgumentPath path = QXP::argumentPath("qxpproc_monitor", "start_monitor", longName);
    EXPECT_EQ("no argument '" + longName.substr(0, 64) + "...' for qxpproc_monitor start_monitor (see --help)",
              path.refusal);
}

// Passwords and keys are secrets wherever they stand, by number or by name,
// for a command with an argument list or without one.
TEST(ElementNames, PasswordsAreSecrets) {
    const struct {
        const char* op;
        const char* command;
        const char* given;
        bool secret;
    } cases[] = {
        {"qxpsample_manager", "export", "1032", true},
        {"qxpsample_manager", "import", "1032", true},
        {"qxpenvm", "set_user_password", "password", true},
        {"qxpenvm", "check_share", "1032", true},
        {"qxpenvm", "install_os", "product_key", true},
        {"qxprelocator", "migrate_v2v", "1652/5", true},
        {"qxlbackupctl", "backup", "1652/5", true},
        {"qxlbackupctl", "restore", "1649/5", true},
        {"qxpenvm", "set", "config/vnc_password", true},
        {"qxpenvm", "create", "1185/4177", true},
        {"qxpsample_manager", "add", "2291/1872/4176", true},
        {"agent_test", "progress", "1032", true},          // no argument list: still a password
        {"agent_test", "progress", "password", true},
        {"qxprelocator", "clone", "1260/share_password", true},
        {"qxpsample_manager", "export", "1025", false},
        {"qxprelocator", "migrate_v2v", "1652/2", false},
        {"qxprelocator", "migrate_v2v", "1652/4/1", false},
        {"qxpenvm", "set", "config/vnc_port", false},
        {"qxpenvm", "get_info", "eid", false},
        {"qxlbackupctl", "backup", "1260/5", false},
        // Names without a list, in any case and by their words.
        {"agent_test", "progress", "Password", true},
        {"agent_test", "progress", "passwd", true},
        {"agent_test", "progress", "PASSWD", true},
        {"agent_test", "progress", "share_secret", true},
        {"agent_test", "progress", "apiKey", true},
        {"agent_test", "progress", "private-key", true},
        {"agent_test", "progress", "LICENSE_KEY", true},
        {"agent_test", "progress", "token", true},
        {"agent_test", "progress", "pwd", true},
        {"agent_test", "progress", "credentials/user", true},
        {"qxprelocator", "clone", "1260/Share_Key", true},
        {"qxprelocator", "clone", "1260/key", false},
        {"agent_test", "progress", "keyboard_layout", false},
        {"agent_test", "progress", "KeyboardLayout", false},
        {"agent_test", "progress", "monkey", false},
        {"agent_test", "progress", "hotkeys_enabled", false},
        {"agent_test", "progress", "secretary", false},
        {"agent_test", "progress", "steps", false},
        {"agent_test", "simvm", "key", false},  // a setting's name
        {"agent_test", "progress", "public_key", false},
        // A name the command's own list gives is what the list says.
        {"qxlbackupctl", "backup", "key", false},
        {"qxlbackupctl", "restore", "key", false},
        {"qxp_migrate_serializer", "migrateVm2Vm", "haul_token", true},  // the list says so
        {"qxp_backup_serializer", "backup", "haul_params", false},
    };
    for (const auto& c : cases) {
        const QXP::ArgumentPath path = QXP::argumentPath(c.op, c.command, c.given);
        EXPECT_EQ("", path.refusal) << c.op << " " << c.command << " " << c.given;
        EXPECT_EQ(c.secret, path.secret) << c.op << " " << c.command << " " << c.given;
    }
}

// Every command the table lists says what it does.
TEST(ElementNames, EveryCommandSaysWhatItDoes) {
    size_t commands = 0;
    for (const char* op :
         {"qxpenvm", "qxpcomputerm", "qxpproc_monitor", "qxp_perf", "qxpnetworkm", "qxpdevm", "qxpsample_manager",
          "qxprelocator", "qxpbackupm", "qxlbackupctl", "qxp_migrate_serializer", "qxp_migrate_deserializer",
          "qxp_backup_serializer", "qxp_backup_deserializer", "qxp_restore_serializer", "qxp_restore_deserializer",
          "service_hub"}) {
        for (const std::string& command : QXP::operatorCommands(op)) {
            const char* about = QXP::commandAbout(op, command);
            ASSERT_NE(nullptr, about) << op << " " << command;
            EXPECT_GT(std::string(about).size(), 10u) << op << " " << command;
            ++commands;
        }
    }
    EXPECT_GT(commands, 100u);
    EXPECT_EQ(nullptr, QXP::commandAbout("qxpenvm", "no_such_command"));
    EXPECT_NE(std::string(QXP::commandAbout("qxpenvm", "destroy")).find("deletes the VM"), std::string::npos);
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
                EXPECT_EQ(arg.path, QXP::argumentPath(op, command, name).sent) << op << " " << command << " " << name;
                ++named;
            }
        }
    }
    EXPECT_GT(named, 100u);
}

// A secret read for an element goes Base64-encoded where the command reads
// that element so, and as it is elsewhere.
TEST(ElementNames, SecretsTravelAsTheirCommandsReadThem) {
    const struct {
        const char* op;
        const char* command;
        std::vector<int> path;
        bool base64;
    } cases[] = {
        {"qxpsample_manager", "export", {1032}, true},
        {"qxpsample_manager", "import", {1032}, true},
        {"qxpenvm", "check_share", {1032}, true},
        {"qxpenvm", "set_user_password", {1032}, true},
        {"qxpenvm", "install_os", {1032}, false},  // a guest's password, read as it is
        {"qxprelocator", "migrate_v2v", {1652, 5}, true},
        {"qxlbackupctl", "backup", {1649, 5}, true},
        {"qxpenvm", "install_os", {1591}, false},
        {"qxpenvm", "set", {1185, 4176}, false},
        {"agent_test", "progress", {0}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.base64, QXP::secretInBase64(c.op, c.command, c.path)) << c.op << " " << c.command;
}

// A password written into an address is found as it is and Base64-encoded;
// an address without one, a port, an '@' in a path and other text are not.
TEST(ElementNames, APasswordInAnAddressIsFound) {
    const struct {
        std::string value;
        bool password;
    } cases[] = {
        {"smb://user:S3cretPw@host/share/x", true},
        {"smb://DOM;user:pw@host", true},
        {"http://a:b@example.org", true},
        {"smb://user:pa/ss@host/share", true},      // a separator in the password
        {"smb://user:pa\\ss@host/share", true},
        {QXL::base64Encode("smb://user:S3cretPw@host/share/x"), true},
        {"smb://user@host/share/x", false},
        {"smb://host:445/share/x", false},
        {"smb://host:445/share/a@b", false},
        {"smb://[::1]/share/a@b", false},
        {"\\\\fs\\templates\\web", false},
        {"user:pw@host", false},                    // no address
        {"c2VjcmV0LXB3", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.password, QXP::passwordInAddress(c.value)) << c.value;
}

// The hint for a misspelt operator or command names the nearest one that is
// close enough, and nothing for a name too far from every one.
TEST(ElementNames, TheNearestNameIsHintedOnlyWhenClose) {
    const std::vector<std::string> operators = QXP::knownOperators();
    EXPECT_EQ("qxpenvm", QXP::nearestName("qxpenv", operators));
    EXPECT_EQ("qxpdevm", QXP::nearestName("qxpdvem", operators));
    EXPECT_EQ("", QXP::nearestName("webserver", operators));
    const std::vector<std::string> commands = QXP::operatorCommands("qxpenvm");
    EXPECT_EQ("start", QXP::nearestName("strat", commands));
    EXPECT_EQ("get_list", QXP::nearestName("getlist", commands));
    EXPECT_EQ("", QXP::nearestName("launch", commands));
    EXPECT_NE(std::find(operators.begin(), operators.end(), "qxlbackupctl"), operators.end());
}
