// The install helper's text forms and file replacement, without a server:
// guest names, the VirtIO threshold, the parameter blocks, where they go in
// the vocabulary text, and how the file is replaced.
#include "QXPInstallHelper.h"

#include <QXL/QXLError.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "../support/test_dirs.h"

namespace {

namespace fs = std::filesystem;
using namespace QXP::InstallHelper;

// Each code is a type times 256 plus a version: 2063 is 8 * 256 + 15 and gives "Windows 10". A
// version of 255 gives the type's "Other" name, and a bare type below 256 gives the family name. A
// version the table lacks gives "unknown", as does a type it lacks.
TEST(GuestOsNameTest, NamesOfTypesAndVersions) {
    const struct {
        unsigned int code;
        const char* name;
    } cases[] = {
        {7, "Mac OS X"},       {8, "Windows"},          {9, "Linux"},
        {15, "Chrome OS"},     {255, "Other"},          {1793, "Mac OS X"},
        {1795, "Mac OS X"},    {1796, "unknown"},       {7 * 256 + 255, "unknown"},  // no "Other Mac OS X"
        {2049, "Windows 3.11"}, {2054, "Windows 2000"}, {2057, "Windows Vista"},
        {2063, "Windows 10"},  {2064, "unknown"},       {2303, "Other Windows"},
        {2305, "Red Hat Enterprise Linux"}, {2320, "Talvane Server Bare Metal"},
        {2321, "unknown"},     {2322, "unknown"},       {2323, "Red Hat Enterprise Linux"},
        {2324, "CentOS Linux"}, {2325, "unknown"},      {2559, "Other Linux"},
        {2565, "FreeBSD 8.x"}, {2815, "Other FreeBSD"}, {2821, "eComStation 1.2"},
        {3071, "Other OS/2"},  {3073, "MS-DOS 6.22"},   {3074, "unknown"},
        {3327, "Other DOS"},   {3331, "NetWare 6.x"},   {3583, "Other NetWare"},
        {3587, "Solaris 11"},  {3839, "Other Solaris"}, {3841, "Chrome OS"},
        {4095, "Other Chrome OS"}, {65281, "QNX"},      {65282, "OpenStep"},
        {65283, "unknown"},    {65535, "Other"},        {0, "unknown"},
        {16, "unknown"},       {256, "unknown"},        {0xffffffffu, "unknown"},
    };
    // The code is streamed after each failure, so a wrong entry shows which case failed.
    for (const auto& c : cases)
        EXPECT_EQ(c.name, guestOsName(c.code)) << c.code;
}

// Counts every name in the 16-bit range that is not "unknown". Codes above 0xffff already give
// "unknown" in the test above, so this count covers the whole table; adding or removing an entry
// means changing 75.
TEST(GuestOsNameTest, TableHoldsSeventyFiveCodes) {
    int named = 0;
    for (unsigned int code = 0; code <= 0xffff; ++code)
        if (guestOsName(code) != "unknown")
            ++named;
    EXPECT_EQ(75, named);
}

// The cutoff is exclusive: build 1111922 of 6.9.23835 is refused and 1111923 is accepted. Versions
// with fewer parts are compared as written, so "6.9" and "6.9.23835" are refused while "6.10" is
// accepted. A fifth part, an empty string or text that is not a version are all refused.
TEST(VirtioTest, ThresholdIsExclusive) {
    const struct {
        const char* version;
        bool capable;
    } cases[] = {
        {"6.9.23835.1111922", false}, {"6.9.23835.1111923", true}, {"6.9.23836.0", true},
        {"6.10", true},               {"6.10.1.0", true},          {"7.0.0.1", true},
        {"6.9.23835", false},         {"6.9", false},              {"5.99.99999.9999999", false},
        {"", false},                  {"not a version", false},    {"6.9.23835.1111923.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.capable, isVirtioCapable(c.version)) << c.version;
        // For type 9 the adapter follows the cutoff: 3 when capable, 2 otherwise. Types 8 and 255
        // get 2 for every version in this table.
        EXPECT_EQ(c.capable ? 3 : 2, recommendedAdapterType(9, c.version)) << c.version;
        EXPECT_EQ(2, recommendedAdapterType(8, c.version)) << "only Linux guests get VirtIO";
        EXPECT_EQ(2, recommendedAdapterType(255, c.version));
    }
}

TEST(ComposeTest, GuestBlocksInListOrder) {
    // An empty id list gives an empty string, not an empty block.
    EXPECT_EQ("", composeParams(8, {}, "7.0"));
    // Each id becomes one block that ends in a blank line, in the order of the list. The platform
    // comes from the type argument, and the name comes from the guest name of the id. Sizes and
    // the adapter are the same for both ids; only boot_efi differs.
    EXPECT_EQ(
        "<parameter>\n<id>2061</id>\n<category>guest_os_type</category>\n<platform>Windows</platform>\n"
        "<name>Windows Server 2012</name>\n<min_hdd_size>100</min_hdd_size>\n"
        "<max_hdd_size>16777216</max_hdd_size>\n<recommended_hdd_size>65536</recommended_hdd_size>\n"
        "<adapter_type>2</adapter_type>\n<boot_efi>1</boot_efi>\n</parameter>\n\n"
        "<parameter>\n<id>2062</id>\n<category>guest_os_type</category>\n<platform>Windows</platform>\n"
        "<name>Windows 8.1</name>\n<min_hdd_size>100</min_hdd_size>\n"
        "<max_hdd_size>16777216</max_hdd_size>\n<recommended_hdd_size>65536</recommended_hdd_size>\n"
        "<adapter_type>2</adapter_type>\n<boot_efi>0</boot_efi>\n</parameter>\n\n",
        composeParams(8, {2061, 2062}, "7.0"));
    // Id 2321 has no name, yet it still gets a block named "unknown". Under type 9 with version
    // "7.0" it gets adapter 3.
    const std::string linuxBlock = composeParams(9, {2321}, "7.0");
    EXPECT_NE(std::string::npos, linuxBlock.find("<platform>Linux</platform>\n<name>unknown</name>\n"));
    EXPECT_NE(std::string::npos, linuxBlock.find("<adapter_type>3</adapter_type>\n"));
}

TEST(ComposeTest, AdapterBlocks) {
    const std::string two =
        "<parameter>\n<id>1</id>\n<category>qxp_network_adapter_type</category>\n"
        "<name>Realtek RTL8029AS</name>\n</parameter>\n\n"
        "<parameter>\n<id>2</id>\n<category>qxp_network_adapter_type</category>\n"
        "<name>Intel PRO/1000 MT</name>\n</parameter>\n\n";
    // Adapters 1 and 2 are always listed. The VirtIO block with id 3 is appended only from the
    // same cutoff that isVirtioCapable uses.
    EXPECT_EQ(two, composeAdapters("6.9.23835.1111922"));
    EXPECT_EQ(two +
                  "<parameter>\n<id>3</id>\n<category>qxp_network_adapter_type</category>\n"
                  "<name>VirtIO</name>\n</parameter>\n\n",
              composeAdapters("6.9.23835.1111923"));
}

// The id is inserted after the last "$Id: QXPBasicFunctionality.voc " marker, which needs its
// trailing space. The blocks go just before the last "</system>" that lies outside a comment.
TEST(InsertTest, IdAfterTheLastMarkerAndBlocksBeforeTheLastEnd) {
    const struct {
        const char* before;
        const char* after;
        bool marker;
    } cases[] = {
        {"<system>\n<!-- $Id: QXPBasicFunctionality.voc $ -->\n</system>\n",
         "<system>\n<!-- $Id: QXPBasicFunctionality.voc ID $ -->\nBLOCKS</system>\n", true},
        // An earlier run's id stays behind the new one.
        {"<system><!-- $Id: QXPBasicFunctionality.voc old $ --></system>",
         "<system><!-- $Id: QXPBasicFunctionality.voc ID old $ -->BLOCKS</system>", true},
        // The last of each counts.
        {"$Id: QXPBasicFunctionality.voc A</system>$Id: QXPBasicFunctionality.voc B</system>",
         "$Id: QXPBasicFunctionality.voc A</system>$Id: QXPBasicFunctionality.voc ID BBLOCKS</system>", true},
        // Without the marker the blocks still go in, without an id.
        {"<system>\n</system>\n", "<system>\nBLOCKS</system>\n", false},
        {"<system><!-- $Id: QXPBasicFunctionality.voc$ --></system>",
         "<system><!-- $Id: QXPBasicFunctionality.voc$ -->BLOCKS</system>", false},
        // An end inside a comment is no end: the last one outside counts.
        {"<system></system><!-- </system> -->", "<system>BLOCKS</system><!-- </system> -->", false},
        {"<system><!-- a --></system><!-- </system>", "<system><!-- a -->BLOCKS</system><!-- </system>", false},
    };
    for (const auto& c : cases) {
        std::string content = c.before;
        // marker starts as the opposite of the expected result, so the check below proves the
        // function writes it in both directions.
        bool marker = !c.marker;
        EXPECT_EQ(0, insertIntoVocabulary(content, "ID", "BLOCKS", marker)) << c.before;
        EXPECT_EQ(c.after, content);
        EXPECT_EQ(c.marker, marker) << c.before;
    }
}

// Each of these texts lacks a usable end tag: there is none, it is self-closing, it is only inside
// a comment, or the comment is never closed. The call must then change nothing and must report
// why.
TEST(InsertTest, TextWithoutTheEndIsLeftAsItWas) {
    for (const char* text : {"", "<system>\n<!-- $Id: QXPBasicFunctionality.voc $ -->\n", "<system/>",
                             "<system>\n<!-- $Id: QXPBasicFunctionality.voc $ </system> -->\n",
                             "<system><!-- </system>"}) {
        std::string content = text;
        bool marker = true;
        QXL::clearErrorMessage();
        EXPECT_EQ(-1, insertIntoVocabulary(content, "ID", "BLOCKS", marker)) << text;
        EXPECT_EQ(text, content);
        // marker is reset to false even when the text holds a marker.
        EXPECT_FALSE(marker);
        EXPECT_NE(std::string(), QXL::getErrorMessage());
    }
}

class ReplaceFileTest : public ::testing::Test {
protected:
    // Each test gets a fresh folder named after the test, so the file counts below see only that
    // test's files. If the folder cannot be made, the ASSERT ends the test before its body runs.
    void SetUp() override {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        m_folder = (qxptest::programStateFolder() / "replace-file" / test->name()).string();
        const std::string made = qxptest::makeFreshFolder(m_folder);
        ASSERT_EQ("", made);
    }
    // Reads the whole file in binary, so the content is compared byte for byte.
    std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Counts the folder's entries; it is used to detect leftover temporary files.
    size_t files() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(m_folder), fs::directory_iterator()));
    }

    std::string m_folder;
};

TEST_F(ReplaceFileTest, ContentIsReplacedAndModeKept) {
    const std::string path = m_folder + "/QXPBasicFunctionality.voc";
    for (const fs::perms mode : {fs::perms(0640), fs::perms(0604), fs::perms(0600)}) {
        // The old content is longer than "new", so a write without truncation would leave its tail
        // behind and the check below would fail.
        std::ofstream(path, std::ios::trunc) << "old content that is longer than the new one";
        fs::permissions(path, mode);
        ASSERT_EQ(0, replaceFile(path, "new")) << QXL::getErrorMessage();
        EXPECT_EQ("new", read(path));
        struct stat st;
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        // Only the permission bits are compared; the file type bits are masked off.
        EXPECT_EQ(static_cast<unsigned>(mode), st.st_mode & 07777);
        EXPECT_EQ(1u, files()) << "no temporary file is left";
    }
}

// A vocabulary reached through a link: the file it leads to gets the content
// (in its own folder), the link stays a link.
TEST_F(ReplaceFileTest, ALinkIsWrittenThroughAndStays) {
    const std::string target = m_folder + "/real/QXPBasicFunctionality.voc";
    const std::string link = m_folder + "/QXPBasicFunctionality.voc";
    fs::create_directory(m_folder + "/real");
    std::ofstream(target) << "old";
    fs::permissions(target, fs::perms(0640));
    // The link target is relative, so it resolves against the link's own folder.
    fs::create_symlink("real/QXPBasicFunctionality.voc", link);
    ASSERT_EQ(0, replaceFile(link, "new")) << QXL::getErrorMessage();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ("real/QXPBasicFunctionality.voc", fs::read_symlink(link).string());
    EXPECT_EQ("new", read(target));
    struct stat st;
    ASSERT_EQ(0, ::stat(target.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    // The real folder holds only the target, so the replacement left no temporary file beside it.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(m_folder + "/real"), fs::directory_iterator()));
}

TEST_F(ReplaceFileTest, MissingFileIsAnErrorAndNothingIsCreated) {
    const std::string path = m_folder + "/absent.voc";
    QXL::clearErrorMessage();
    EXPECT_EQ(-1, replaceFile(path, "text"));
    EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find(path));
    // A failed call leaves the folder empty: it creates neither the file nor a temporary.
    EXPECT_EQ(0u, files());
}

}  // namespace
