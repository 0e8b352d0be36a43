/*
 * Support code for the install helper tests. SetUp empties the test's folder, makes its plug-in
 * tree and copies the shipped vocabulary into it. run() builds the child's environment from this
 * process's, removing every name the test controls and then adding the test's non-empty values. It
 * spawns the program with standard output and standard error sent to files in that folder and
 * returns the exit code and both texts. readVocabulary and parametersOf read the result back
 * through the framework, failing the test on a load error or a repeated parameter id.
 */
#include "installhelper_support.h"

#include "agent_test_support.h"
#include "sdk_test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace InstallHelperTest {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // Checked after close(), so a failed final flush also fails the test. The ASSERT only leaves
    // this helper, not the calling test.
    ASSERT_TRUE(out.good()) << path;
}

void InstallHelperTest::SetUp() {
    ServerTest::ServerModelTest::SetUp();
    m_state = ServerTest::testFolder("");
    m_folder = ServerTest::testFolder("installhelper");
    m_plugins = m_folder + "/plugins";
    std::error_code ec;
    // The error code is ignored, so a folder that does not exist yet is not an error, and each
    // test starts from an empty folder.
    fs::remove_all(m_folder, ec);
    fs::create_directories(m_plugins + "/QXPBasicFunctionality");
    fs::copy_file(QXP_BASE_VOCABULARY, vocabularyPath());
}

std::string InstallHelperTest::vocabularyPath() const {
    return m_plugins + "/QXPBasicFunctionality/QXPBasicFunctionality.voc";
}

std::shared_ptr<QXL::QXLVocMap> InstallHelperTest::readVocabulary() const {
    auto map = std::make_shared<QXL::QXLVocMap>("QXPBasicFunctionality");
    EXPECT_EQ(0, map->load(vocabularyPath())) << vocabulary();
    return map;
}

Outcome InstallHelperTest::run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> settings = {
        {"QXL_PLUGINS_DIR", m_plugins}, {"QXP_SDK_DIR", QXPTest::simulatorDir()}, {"TVLSIM_STATE_DIR", m_state},
        {"TVLSIM_FAIL", ""},            {"TVLSIM_PRODUCT_VERSION", ""}};
    // Given variables override the defaults. An empty value, as TVLSIM_FAIL and
    // TVLSIM_PRODUCT_VERSION have by default, keeps the name out of the child's environment
    // altogether.
    for (const auto& [name, value] : env)
        settings[name] = value;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Drops every inherited entry whose name is in settings. An outer TVLSIM_FAIL, for
        // example, can never reach the child, even when the test leaves that variable empty.
        if (settings.count(text.substr(0, text.find('='))) == 0)
            environment.push_back(text);
    }
    for (const auto& [name, value] : settings)
        if (!value.empty())
            environment.push_back(name + "=" + value);

    std::vector<std::string> command = {INSTALL_HELPER};
    command.insert(command.end(), args.begin(), args.end());
    const std::string outFile = m_folder + "/stdout.txt";
    const std::string errFile = m_folder + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opens descriptors 1 and 2 in the child on the two files, truncating whatever an earlier run
    // in the same test left there.
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv, envp;
    // argv and envp point into the strings of command and environment. Those vectors must not
    // change until posix_spawn has returned.
    for (std::string& arg : command)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn takes argv[0] as a path and does not search PATH. It returns the error number
    // instead of setting errno, hence strerror(spawned).
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome result;
    EXPECT_EQ(0, spawned) << std::strerror(spawned);
    // On a failed spawn the Outcome keeps exitCode -1 and empty texts.
    if (spawned != 0)
        return result;
    result.exitCode = agenttest::waitExit(pid);
    result.out = readFile(outFile);
    result.err = readFile(errFile);
    return result;
}

std::map<std::string, QXL::QXLVocItem> parametersOf(const QXL::QXLVocMap& map, const std::string& category) {
    std::map<std::string, QXL::QXLVocItem> items;
    for (const QXL::QXLVocItem& item : map.parameters()) {
        if (item.category == category) {
            // emplace gives false for an id already present, so a parameter written twice fails
            // the test; only the first copy is kept.
            EXPECT_TRUE(items.emplace(item.id, item).second) << "parameter " << item.id << " written twice";
        }
    }
    return items;
}

}  // namespace InstallHelperTest
