// The program as an installation runs it: command line, step order, exit
// codes, what it leaves on the simulated host and in the vocabulary file.
#include "installhelper_support.h"

#include "sdk_test_support.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

namespace InstallHelperTest {
namespace {

namespace fs = std::filesystem;
using ServerTest::sim;

// The error code the simulator is told to return in each TVLSIM_FAIL setting. Each setting is
// written as the function name, this code and two more fields, as in the cases below.
const char kRefusedCode[] = "0x80000009";

// Every option with its help text, as the option table shows it.
const std::vector<std::string> kOptionLines = {
    "--help                produce help message",
    "--vnc-configure       configure default VNC port",
    "--offmgmt-configure   configure Offline Management Service",
    "--port arg (=5800)    default VNC port value",
    "--guests-configure    configure supported guests"};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts matches that do not overlap, resuming after the end of each one.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Turns each parameter id into a number with stoi, so an id that is not a number throws and fails
// the test.
std::set<int> ids(const std::map<std::string, QXL::QXLVocItem>& items) {
    std::set<int> result;
    for (const auto& [id, item] : items)
        result.insert(std::stoi(id));
    return result;
}

// Ids of the guest parameters whose platform is the given one.
std::set<int> idsOfPlatform(const std::map<std::string, QXL::QXLVocItem>& guests, const std::string& platform) {
    std::set<int> result;
    for (const auto& [id, item] : guests)
        if (item.attributes.at("platform") == platform)
            result.insert(std::stoi(id));
    return result;
}

// Both ends are included, so range(2049, 2063) holds 15 values.
std::set<int> range(int first, int last) {
    std::set<int> result;
    for (int v = first; v <= last; ++v)
        result.insert(v);
    return result;
}

class ProgramTest : public InstallHelperTest {
protected:
    // The default VNC base port of the simulated host, as a restarted server
    // reads it from its state.
    int storedVncPort() {
        m_server.reset();  // the fixture's session does not outlive the restart
        sim().Reset();
        EXPECT_EQ(0, QXP::SDK.TvlApi_Init(TVL_API_VER_5));
        std::unique_ptr<QXP::QXPServer> server = openLocal();
        QXP::QXPHandleSP config;
        EXPECT_EQ(0, server->getDispatcherConfig(&config)) << errorText();
        int port = 0;
        EXPECT_EQ(0, server->getDefaultVNCPort(&port, config)) << errorText();
        server->logoff();
        return port;
    }
};

// Every command line here must print the help alone, exit with 1, run no step, and leave the
// vocabulary and the host's port as they were. Errors such as an unknown option or a non-numeric
// port count as well. The host's port is first checked to differ from 5800, so a stray write of
// the program's default would show.
TEST_F(ProgramTest, HelpIsShownAloneWithExitCodeOne) {
    const std::string original = vocabulary();
    const int port = storedVncPort();
    ASSERT_NE(5800, port) << "the host's own default differs from the program's";
    const std::vector<std::vector<std::string>> commandLines = {
        {},
        {"--help"},
        {"--help", "--vnc-configure", "--guests-configure"},
        {"--guests-configure", "--port", "6000", "--help"},
        {"--unknown-option"},
        {"--vnc-configure", "--port", "not-a-number"},
    };
    for (const auto& args : commandLines) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Outcome r = run(args);
        EXPECT_EQ(1, r.exitCode) << r.err;
        EXPECT_EQ(0u, r.out.find("Allowed options:\n")) << r.out;
        for (const std::string& line : kOptionLines)
            EXPECT_TRUE(contains(r.out, "  " + line + "\n")) << line << "\n" << r.out;
        // The folders the program takes from the environment are named too.
        EXPECT_TRUE(contains(r.out, "QXL_PLUGINS_DIR") && contains(r.out, "QXP_SDK_DIR")) << r.out;
        EXPECT_FALSE(contains(r.out, "Init TVL SDK")) << "no step runs";
        EXPECT_FALSE(contains(r.out, "Finished successfully"));
        EXPECT_FALSE(contains(r.err, "Error with error code"));
        EXPECT_EQ(original, vocabulary());
    }
    EXPECT_EQ(port, storedVncPort()) << "nothing reached the host";
}

// The cases depend on their order. The host holds 6123 when the second case runs, so reading 5800
// afterwards proves the default was written.
TEST_F(ProgramTest, VncPortIsSetOnTheHost) {
    const struct {
        std::vector<std::string> args;
        int port;
    } cases[] = {
        {{"--port", "6123", "--vnc-configure"}, 6123},
        {{"--vnc-configure"}, 5800},  // after 6123, so the default is written, not kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Outcome r = run(c.args);
        ASSERT_EQ(0, r.exitCode) << r.out << r.err;
        EXPECT_EQ("Default VNC port will be set to " + std::to_string(c.port) +
                      ".\nInit TVL SDK\nLogin local to Talvane server\nConfigure VNC port\n"
                      "Finished successfully with code 0\n",
                  r.out);
        EXPECT_EQ(c.port, storedVncPort());
    }
}

// The VNC step runs before the guests step whatever the argument order. Each step starts the SDK
// and logs in on its own, hence the two pairs of lines. --offmgmt-configure adds no output.
TEST_F(ProgramTest, StepsRunInTheirFixedOrderWhateverTheCommandLineOrder) {
    const Outcome r = run({"--offmgmt-configure", "--guests-configure", "--port", "5901", "--vnc-configure"});
    ASSERT_EQ(0, r.exitCode) << r.out << r.err;
    EXPECT_EQ(
        "Default VNC port will be set to 5901.\n"
        "Init TVL SDK\nLogin local to Talvane server\nConfigure VNC port\n"
        "Init TVL SDK\nLogin local to Talvane server\n"
        "Getting list of supported OSes\nGetting list of supported network adapters\n"
        "Reading vocabulary\nWriting vocabulary\n"
        "Finished successfully with code 0\n",
        r.out);
    EXPECT_EQ(5901, storedVncPort());
}

TEST_F(ProgramTest, OfflineManagementAloneDoesNothingAndSucceeds) {
    const std::string original = vocabulary();
    // QXP_SDK_DIR names a folder that does not exist. Success therefore shows the SDK is never
    // loaded when only --offmgmt-configure is given.
    const Outcome r = run({"--offmgmt-configure"}, {{"QXP_SDK_DIR", m_folder + "/no-sdk-here"}});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("Finished successfully with code 0\n", r.out) << "the SDK is not even started";
    EXPECT_EQ(original, vocabulary());
}

// The first login and three retries all fail. The run ends with code 4 before the guests step,
// leaving the vocabulary unchanged.
TEST_F(ProgramTest, NoConnectionEndsWithCodeFourAndSkipsTheGuests) {
    const std::string original = vocabulary();
    // The local server refuses every login; "guests-configure" comes first on
    // the command line, yet the VNC step runs first and its failure ends the run.
    const Outcome r = run({"--guests-configure", "--vnc-configure"},
                      {{"TVLSIM_FAIL", std::string("TvlSrv_LoginLocalEx:") + kRefusedCode + ":1:always"}});
    EXPECT_EQ(4, r.exitCode) << r.out << r.err;
    EXPECT_EQ(
        "Default VNC port will be set to 5800.\nInit TVL SDK\nLogin local to Talvane server\n"
        "Try to login again\nTry to login again\nTry to login again\n",
        r.out);
    EXPECT_TRUE(contains(r.err, "Error with error code 4: ")) << r.err;
    EXPECT_EQ(original, vocabulary());
}

// Exit 0 and the Linux guest 2305 in the vocabulary show the run completed after the failed step,
// with no second login on the session.
TEST_F(ProgramTest, FailedStepAfterLoginIsNotRetriedOnTheLoggedInSession) {
    // The login itself succeeds and its follow-up step fails: the session is
    // logged in, so a second login on it would be refused (and is a fault).
    const Outcome r = run({"--guests-configure"},
                      {{"TVLSIM_FAIL", std::string("TvlSrv_SetNonInteractiveSession:") + kRefusedCode + ":1:1"}});
    EXPECT_EQ(0, r.exitCode) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "Try to login again")) << r.out;
    EXPECT_EQ(1u, parametersOf(*readVocabulary(), "guest_os_type").count("2305"));
}

// Each case fails a different host call. All must exit with 5, stop before the vocabulary is read,
// and leave the vocabulary and the stored port unchanged. In the last two cases the port change is
// refused while being edited or committed.
TEST_F(ProgramTest, FailedOperationEndsWithCodeFiveAndChangesNothing) {
    const std::string original = vocabulary();
    const int port = storedVncPort();
    const struct {
        const char* function;
        std::vector<std::string> args;
    } cases[] = {
        {"TvlSrv_GetServerInfo", {"--guests-configure"}},  // the product version
        {"TvlApi_GetSupportedOsesTypes", {"--guests-configure"}},
        {"TvlSrv_CommonPrefsBeginEdit", {"--vnc-configure", "--port", "6001", "--guests-configure"}},
        {"TvlSrv_CommonPrefsCommit", {"--vnc-configure", "--port", "6002"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        const Outcome r = run(c.args, {{"TVLSIM_FAIL", std::string(c.function) + ":" + kRefusedCode + ":1:always"}});
        EXPECT_EQ(5, r.exitCode) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "Error with error code 5: ")) << r.err;
        EXPECT_FALSE(contains(r.out, "Reading vocabulary")) << "the guests step did not go on";
        EXPECT_EQ(original, vocabulary());
        EXPECT_EQ(port, storedVncPort());
    }
}

// Two ways the SDK fails to start: the simulator's "no-init" variant and an empty folder. Both
// stop at code 3 after "Init TVL SDK".
TEST_F(ProgramTest, SdkThatDoesNotStartEndsWithCodeThree) {
    const std::string original = vocabulary();
    for (const std::string& folder : {QXPTest::variantDir("no-init"), m_folder + "/empty"}) {
        SCOPED_TRACE(folder);
        // create_directories does nothing on later passes, where the folder already exists.
        fs::create_directories(m_folder + "/empty");
        const Outcome r = run({"--guests-configure"}, {{"QXP_SDK_DIR", folder}});
        EXPECT_EQ(3, r.exitCode) << r.out << r.err;
        EXPECT_EQ("Init TVL SDK\n", r.out);
        EXPECT_TRUE(contains(r.err, "Error with error code 3: ")) << r.err;
        EXPECT_EQ(original, vocabulary());
    }
}

TEST_F(ProgramTest, PluginFolderComesFromTheEnvironment) {
    // A second plug-in folder with its own vocabulary: only the named one changes.
    const std::string other = m_folder + "/other-plugins";
    fs::create_directories(other + "/QXPBasicFunctionality");
    const std::string otherVocabulary = other + "/QXPBasicFunctionality/QXPBasicFunctionality.voc";
    fs::copy_file(QXP_BASE_VOCABULARY, otherVocabulary);
    const std::string original = vocabulary();
    const Outcome r = run({"--guests-configure"}, {{"QXL_PLUGINS_DIR", other}});
    ASSERT_EQ(0, r.exitCode) << r.out << r.err;
    EXPECT_EQ(original, vocabulary());
    EXPECT_TRUE(contains(readFile(otherVocabulary), "<category>guest_os_type</category>"));
}

// The program must add a new id after the marker and put its blocks before the final </system>.
// The counter class written here must stay readable through the framework.
TEST_F(ProgramTest, WrittenVocabularyReadsBackThroughTheFramework) {
    // The vocabulary holds a counter class beside the marker, as the
    // performance collector's classes come with it.
    writeFile(vocabularyPath(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<system>\n"
              "<!-- $Id: QXPBasicFunctionality.voc $ -->\n"
              "<category>\n<id>qxp_cpu</id>\n<category>counters</category>\n<postfix>%</postfix>\n</category>\n"
              "<parameter>\n<id>counter_cpu_used</id>\n<category>qxp_cpu</category>\n</parameter>\n"
              "</system>\n");
    const Outcome r = run({"--guests-configure"});
    ASSERT_EQ(0, r.exitCode) << r.out << r.err;
    const std::string text = vocabulary();
    // The id is a lowercase, hyphenated hexadecimal identifier in the usual 8-4-4-4-12 groups,
    // followed by one space before "$".
    EXPECT_TRUE(std::regex_search(text, std::regex("<!-- \\$Id: QXPBasicFunctionality\\.voc "
                                                   "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12} "
                                                   "\\$ -->\n")))
        << "a new id and a blank after the marker\n"
        << text.substr(0, 200);
    // The last "</system>" starts exactly its own length plus the newline before the end, so
    // nothing follows the closing tag.
    EXPECT_EQ(text.size() - std::string("</system>\n").size(), text.rfind("</system>")) << "blocks go before it";

    const std::shared_ptr<QXL::QXLVocMap> map = readVocabulary();
    std::unique_ptr<QXL::QXLVocCategoryIterator> classes(map->readCategory(std::set<std::string>{"counters"}));
    ASSERT_TRUE(classes);
    ASSERT_EQ(0, classes->firstCategory());
    std::string classId;
    EXPECT_EQ(0, classes->getID(classId));
    EXPECT_EQ("qxp_cpu", classId);
    EXPECT_TRUE(classes->hasAttribute("postfix"));
    std::unique_ptr<QXL::QXLVocParameterIterator> counters(map->readCategory("qxp_cpu"));
    ASSERT_EQ(0, counters->firstParameter());
    std::string counter;
    EXPECT_EQ(0, counters->getID(counter));
    EXPECT_EQ("counter_cpu_used", counter);

    // Windows gets 15 ids from range(2049, 2063), minus 2054 and 2057, plus 2303: 14 in all. Linux
    // gets 16 from range(2305, 2320) plus 3 more: 19, the count checked again in the type-failure
    // test.
    const auto guests = parametersOf(*map, "guest_os_type");
    // The simulated host's Windows list without 2054 and 2057; Linux and the
    // "Other" family whole.
    std::set<int> windows = range(2049, 2063);
    windows.erase(2054);
    windows.erase(2057);
    windows.insert(2303);
    EXPECT_EQ(windows, idsOfPlatform(guests, "Windows"));
    std::set<int> linuxIds = range(2305, 2320);
    linuxIds.insert({2323, 2324, 2559});
    EXPECT_EQ(linuxIds, idsOfPlatform(guests, "Linux"));
    EXPECT_EQ((std::set<int>{65281, 65282, 65535}), idsOfPlatform(guests, "Other"));
    EXPECT_EQ("Talvane Server Bare Metal", guests.at("2320").attributes.at("name"));
    EXPECT_EQ("Other Windows", guests.at("2303").attributes.at("name"));
    EXPECT_EQ("QNX", guests.at("65281").attributes.at("name"));
    for (const auto& [id, item] : guests) {
        const int code = std::stoi(id);
        // boot_efi is "1" for 2060 and 2061 and "0" for every other guest.
        EXPECT_EQ(code == 2060 || code == 2061 ? "1" : "0", item.attributes.at("boot_efi")) << id;
        EXPECT_NE("unknown", item.attributes.at("name")) << id;
        EXPECT_EQ("100", item.attributes.at("min_hdd_size"));
        EXPECT_EQ("16777216", item.attributes.at("max_hdd_size"));
        EXPECT_EQ("65536", item.attributes.at("recommended_hdd_size"));
    }
    // The same blocks through the framework's category reader, in file order.
    std::unique_ptr<QXL::QXLVocParameterIterator> it(map->readCategory("guest_os_type"));
    ASSERT_EQ(0, it->firstParameter());
    std::string first;
    EXPECT_EQ(0, it->getID(first));
    EXPECT_EQ("2049", first);
    // The reader's first block is 2049, the lowest Windows id, and it holds as many blocks as
    // parametersOf found.
    EXPECT_EQ(guests.size(), it->size());
}

TEST_F(ProgramTest, VirtioDependsOnTheProductVersion) {
    const struct {
        const char* version;
        bool virtio;
    } cases[] = {
        {"6.9.23835.1111922", false},  // the threshold itself
        {"6.9.23835.1111923", true},   // a higher revision
        {"6.10.0.0", true},            // a higher minor version, any build
        {"6.9.23834.9999999", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // The shipped vocabulary is restored before each run, because a further run adds its
        // blocks again, as the last test shows.
        fs::copy_file(QXP_BASE_VOCABULARY, vocabularyPath(), fs::copy_options::overwrite_existing);
        const Outcome r = run({"--guests-configure"}, {{"TVLSIM_PRODUCT_VERSION", c.version}});
        ASSERT_EQ(0, r.exitCode) << r.out << r.err;
        const std::shared_ptr<QXL::QXLVocMap> map = readVocabulary();
        const auto adapters = parametersOf(*map, "qxp_network_adapter_type");
        EXPECT_EQ(c.virtio ? (std::set<int>{1, 2, 3}) : (std::set<int>{1, 2}), ids(adapters));
        EXPECT_EQ("Realtek RTL8029AS", adapters.at("1").attributes.at("name"));
        EXPECT_EQ("Intel PRO/1000 MT", adapters.at("2").attributes.at("name"));
        if (c.virtio) {
            EXPECT_EQ("VirtIO", adapters.at("3").attributes.at("name"));
        }
        for (const auto& [id, item] : parametersOf(*map, "guest_os_type")) {
            const bool isLinux = item.attributes.at("platform") == "Linux";
            EXPECT_EQ(isLinux && c.virtio ? "3" : "2", item.attributes.at("adapter_type")) << id;
        }
    }
}

// Only the Windows versions fail, so no Windows guest is written, while all 19 Linux ids are.
TEST_F(ProgramTest, TypeWhoseVersionsCannotBeReadIsLeftOut) {
    // The first type the host lists (Windows) fails; the others are written.
    const Outcome r = run({"--guests-configure"},
                      {{"TVLSIM_FAIL", std::string("TvlApi_GetSupportedOsesVersions:") + kRefusedCode + ":1:1"}});
    ASSERT_EQ(0, r.exitCode) << r.out << r.err;
    const auto guests = parametersOf(*readVocabulary(), "guest_os_type");
    EXPECT_TRUE(idsOfPlatform(guests, "Windows").empty());
    EXPECT_EQ(19u, idsOfPlatform(guests, "Linux").size());
}

// Without a closing tag the run fails with 5. The file stays byte for byte as it was, and no other
// file is left in the folder.
TEST_F(ProgramTest, VocabularyWithoutItsEndIsLeftUntouched) {
    const std::string broken = "<system>\n<!-- $Id: QXPBasicFunctionality.voc $ -->\n";
    writeFile(vocabularyPath(), broken);
    const Outcome r = run({"--guests-configure"});
    EXPECT_EQ(5, r.exitCode) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Error with error code 5: ")) << r.err;
    EXPECT_EQ(broken, vocabulary());
    EXPECT_EQ(1, std::distance(fs::directory_iterator(m_plugins + "/QXPBasicFunctionality"),
                               fs::directory_iterator()))
        << "no file is left beside it";
}

// A closing tag inside a comment does not count; the error says the tag must be found outside a
// comment.
TEST_F(ProgramTest, VocabularyWhoseOnlyEndIsInACommentIsLeftUntouched) {
    const std::string broken = "<system>\n<!-- $Id: QXPBasicFunctionality.voc $ </system> -->\n";
    writeFile(vocabularyPath(), broken);
    const Outcome r = run({"--guests-configure"});
    EXPECT_EQ(5, r.exitCode) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "outside a comment")) << r.err;
    EXPECT_EQ(broken, vocabulary());
}

// A vocabulary installed as a link to a shared copy: the copy gets the
// entries and the link stays.
TEST_F(ProgramTest, AVocabularyLinkIsWrittenThrough) {
    const std::string shared = m_plugins + "/shared.voc";
    fs::copy_file(QXP_BASE_VOCABULARY, shared);
    fs::remove(vocabularyPath());
    fs::create_symlink(shared, vocabularyPath());
    const Outcome r = run({"--guests-configure"});
    ASSERT_EQ(0, r.exitCode) << r.out << r.err;
    EXPECT_TRUE(fs::is_symlink(vocabularyPath()));
    EXPECT_EQ(shared, fs::read_symlink(vocabularyPath()).string());
    EXPECT_EQ(1u, parametersOf(*readVocabulary(), "qxp_network_adapter_type").count("3"));
}

// Without the marker the run still succeeds and warns on standard error. The blocks follow
// <system> directly and no id is added.
TEST_F(ProgramTest, VocabularyWithoutMarkerGetsTheBlocksAndNoId) {
    writeFile(vocabularyPath(), "<system>\n</system>\n");
    const Outcome r = run({"--guests-configure"});
    EXPECT_EQ(0, r.exitCode) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "$Id: QXPBasicFunctionality.voc ")) << "a warning names the marker\n" << r.err;
    const std::string text = vocabulary();
    EXPECT_EQ(0u, text.find("<system>\n<parameter>\n")) << text.substr(0, 100);
    EXPECT_EQ(1u, parametersOf(*readVocabulary(), "qxp_network_adapter_type").count("3"));
}

// For both modes the rewritten file keeps its mode, owner and group while its inode changes, since
// a new file is renamed over the old one. The folder still holds a single file afterwards.
TEST_F(ProgramTest, RewrittenVocabularyKeepsItsMode) {
    for (const fs::perms mode : {fs::perms(0640), fs::perms(0604)}) {
        fs::copy_file(QXP_BASE_VOCABULARY, vocabularyPath(), fs::copy_options::overwrite_existing);
        fs::permissions(vocabularyPath(), mode);
        struct stat before;
        ASSERT_EQ(0, ::stat(vocabularyPath().c_str(), &before));
        const Outcome r = run({"--guests-configure"});
        ASSERT_EQ(0, r.exitCode) << r.out << r.err;
        struct stat after;
        ASSERT_EQ(0, ::stat(vocabularyPath().c_str(), &after));
        EXPECT_EQ(static_cast<unsigned>(mode), after.st_mode & 07777);
        EXPECT_EQ(before.st_uid, after.st_uid);
        EXPECT_EQ(before.st_gid, after.st_gid);
        EXPECT_NE(before.st_ino, after.st_ino) << "a new file was renamed over the old one";
        EXPECT_EQ(1, std::distance(fs::directory_iterator(m_plugins + "/QXPBasicFunctionality"),
                                   fs::directory_iterator()));
    }
}

// Each run adds its own id after the previous one and writes every block again, so guest 2305
// appears twice.
TEST_F(ProgramTest, SecondRunAddsAnotherIdAndTheBlocksAgain) {
    ASSERT_EQ(0, run({"--guests-configure"}).exitCode);
    ASSERT_EQ(0, run({"--guests-configure"}).exitCode);
    const std::string text = vocabulary();
    EXPECT_TRUE(std::regex_search(text, std::regex("\\$Id: QXPBasicFunctionality\\.voc [0-9a-f-]{36} [0-9a-f-]{36} \\$")))
        << text.substr(0, 200);
    EXPECT_EQ(2u, occurrences(text, "<id>2305</id>\n"));
}

}  // namespace
}  // namespace InstallHelperTest
