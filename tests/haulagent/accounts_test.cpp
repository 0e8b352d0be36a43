// The accounts a node checks logins against: password hashes made by
// qxlctl --hash-password, the "/agent/accounts" configuration, and checks of
// a name and password.
#include "../agent/agent_test_support.h"

#include <QXLAgent/QXLAgentAccounts.h>
#include <QXLAgent/QXLAgentConfig.h>

#include <QXL/QXLError.h>
#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

using namespace QXLAgent;

namespace {

// Builds a whole configuration text with a fixed socket entry and the given accounts elements
// inside the agent element.
std::string configText(const std::string& accounts)
{
    return "<qxl-message format=\"1\"><e name=\"agent\"><e name=\"socket\">/run/a.sock</e>" + accounts +
           "</e></qxl-message>";
}

std::string account(const std::string& name, const std::string& hash)
{
    return "<e name=\"account\"><e name=\"name\">" + name + "</e><e name=\"hash\">" + hash + "</e></e>";
}

// Hashes are cached per password in a static map so each one is made once across all tests; an
// empty cached hash counts as not yet made.
const std::string& hashOf(const std::string& password)
{
    static std::map<std::string, std::string> made;
    std::string& hash = made[password];
    if (hash.empty()) {
        EXPECT_EQ(0, QXLAgentAccounts::hashPassword(password, hash));
    }
    // The reference into std::map stays valid while entries for other passwords are added.
    return hash;
}

TEST(AgentAccounts, ChecksANameAndItsPassword)
{
    QXLAgentAccounts accounts;
    ASSERT_EQ(0, accounts.add("operator", hashOf("tr0ub4dor&3")));
    ASSERT_EQ(0, accounts.add("backup", hashOf("correct horse")));
    EXPECT_EQ(-1, accounts.add("operator", hashOf("correct horse"))) << "a name is given once";
    EXPECT_EQ(-1, accounts.add("plain", "tr0ub4dor&3")) << "only password hashes are accepted";

    // The cases cover the right pairs, the other account's password, a prefix of the password, an
    // empty password, an unknown name and an empty name; only exact pairs pass.
    struct Case {
        const char* name;
        const char* password;
        bool accepted;
    } const cases[] = {
        {"operator", "tr0ub4dor&3", true},      {"backup", "correct horse", true},
        {"operator", "correct horse", false},   {"operator", "tr0ub4dor&", false},
        {"operator", "", false},                {"nobody", "tr0ub4dor&3", false},
        {"", "tr0ub4dor&3", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.accepted, accounts.check(c.name, c.password)) << c.name << " / " << c.password;
    // The stored hash must carry the argon2 marker and must not contain the password's text.
    EXPECT_NE(hashOf("tr0ub4dor&3").find("$argon2"), std::string::npos);
    EXPECT_EQ(std::string::npos, hashOf("tr0ub4dor&3").find("tr0ub4dor")) << "the hash does not hold the password";
}

TEST(AgentAccounts, AreReadFromTheConfigurationAndKeptFromTheOperators)
{
    QXLAgentConfig config;
    ASSERT_EQ(0, config.loadText(configText("<e name=\"accounts\">" + account("operator", hashOf("tr0ub4dor&3")) +
                                            account("backup", hashOf("correct horse")) + "</e>"),
                                 "/etc"))
        << QXL::getErrorMessage();
    EXPECT_EQ(2u, config.accounts.size());
    EXPECT_TRUE(config.accounts.check("backup", "correct horse"));
    EXPECT_EQ(std::string::npos, config.tree->toString().find("accounts")) << "operators never see the hashes";

    // Each block must be refused with an error naming the account path: an empty name, a value
    // that is not a hash, an empty hash, and a repeated name.
    const std::string bad[] = {
        "<e name=\"accounts\">" + account("", hashOf("tr0ub4dor&3")) + "</e>",
        "<e name=\"accounts\">" + account("operator", "tr0ub4dor3") + "</e>",
        "<e name=\"accounts\">" + account("operator", "") + "</e>",
        "<e name=\"accounts\">" + account("operator", hashOf("tr0ub4dor&3")) +
            account("operator", hashOf("correct horse")) + "</e>",
    };
    for (const std::string& accounts : bad) {
        SCOPED_TRACE(accounts);
        QXLAgentConfig refused;
        EXPECT_NE(0, refused.loadText(configText(accounts), "/etc"));
        const std::string text = QXL::getErrorMessage();
        EXPECT_NE(std::string::npos, text.find("/agent/accounts/account")) << text;
        // The searched text is a prefix of the non-hash value in the second case, so that value
        // must not be echoed either.
        EXPECT_EQ(std::string::npos, text.find("tr0ub4dor")) << "the file is not quoted";
    }
}

TEST(AgentAccounts, AFileWithAccountsMustBeTheOwnersAlone)
{
    agenttest::TempDir dir;
    const std::string path = dir.file("agent.xml");
    ASSERT_EQ(0, QXL::str2file(path, configText("<e name=\"accounts\">" + account("operator", hashOf("x1")) + "</e>")));
    // With 0644 others can read the file, so loading fails with a message naming chmod 600; after
    // the mode is tightened to 0600, the same file loads.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    QXLAgentConfig config;
    EXPECT_NE(0, config.load(path));
    EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find("chmod 600"));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
    EXPECT_EQ(0, config.load(path)) << QXL::getErrorMessage();
}

TEST(AgentAccounts, QxlctlHashesThePasswordOnStandardInput)
{
    agenttest::TempDir dir;
    // Only the first line is hashed, so the CRLF case hashes "crlf line" alone; empty input must
    // exit with status 2, and its output is not checked.
    struct Case {
        const char* input;
        int exit;
        const char* password;
    } const cases[] = {
        {"s3cret pass\n", 0, "s3cret pass"},
        {"crlf line\r\nsecond line\n", 0, "crlf line"},
        {"", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        ASSERT_EQ(0, QXL::str2file(dir.file("in"), c.input));
        const pid_t pid = agenttest::spawn({QXLCTL_BINARY, "--hash-password"}, dir.file("out"), dir.file("in"));
        ASSERT_NE(0, pid);
        EXPECT_EQ(c.exit, agenttest::waitExit(pid));
        std::string out;
        ASSERT_EQ(0, QXL::file2str(dir.file("out"), out));
        if (c.exit != 0)
            continue;
        ASSERT_FALSE(out.empty());
        // The output must be a single line ending in a newline; without that newline, add must
        // accept it as a hash that verifies only the exact password.
        ASSERT_EQ('\n', out.back());
        out.pop_back();
        EXPECT_EQ(std::string::npos, out.find(c.password)) << "the password is not printed";
        QXLAgentAccounts accounts;
        ASSERT_EQ(0, accounts.add("operator", out)) << out;
        EXPECT_TRUE(accounts.check("operator", c.password));
        EXPECT_FALSE(accounts.check("operator", std::string(c.password) + "x"));
    }
}

}  // namespace
