// The guest-OS table as a vocabulary gives it, the shipped base vocabulary and
// the filled one, and the fixed-point text of disk sizes.
#include "QXPEnvReadInternal.h"
#include "envread_support.h"

#include <QXL/QXLVocabulary.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace EnvReadTest {
namespace {

// The attributes text is inserted raw, so callers pass platform, name and version elements as XML.
std::string parameter(const std::string& id, const std::string& category, const std::string& attributes) {
    return "<parameter><id>" + id + "</id><category>" + category + "</category>" + attributes + "</parameter>\n";
}

// Wraps the parameters in a system document carrying the $Id marker comment, parses it as the
// named vocabulary and reads its guest-OS table.
QXP::GuestOSTypes table(const std::string& parameters) {
    QXL::QXLVocMap map("QXPBasicFunctionality");
    EXPECT_EQ(0, map.parse("<system>\n<!-- $Id: QXPBasicFunctionality.voc $ -->\n" + parameters + "</system>\n"));
    return QXP::EnvRead::readGuestOSTypes(map);
}

TEST(GuestOSTableTest, ParameterIdsAndAttributes) {
    const QXP::GuestOSTypes t = table(
        parameter("2305", "guest_os_type", "<platform>Linux</platform><name>RHEL</name><version>9</version>") +
        parameter("0x10", "guest_os_type", "<platform>Hex</platform><name>Sixteen</name>") +
        parameter("010", "guest_os_type", "<platform>Octal</platform><name>Eight</name>") +
        parameter("0", "guest_os_type", "<platform>Zero</platform><name>Zero</name>") +
        parameter("linux", "guest_os_type", "<platform>Word</platform><name>Word</name>") +
        parameter("12abc", "guest_os_type", "<platform>Tail</platform><name>Tail</name>") +
        parameter("-3", "guest_os_type", "<platform>Minus</platform><name>Minus</name>") +
        parameter("99999999999", "guest_os_type", "<platform>Big</platform><name>Big</name>") +
        parameter("3000", "qxp_network_adapter_type", "<name>VirtIO</name>") +
        parameter("2306", "guest_os_type", "<name>No platform</name><version></version>") +
        parameter("2305", "guest_os_type", "<platform>Linux</platform><name>Later</name>"));
    // Four codes survive: 2305, 16 from 0x10, 8 from 010, and 2306. The zero, the word, the
    // trailing text, the negative and the too large id are dropped, and 3000 has another category.
    ASSERT_EQ(4u, t.size());
    EXPECT_EQ("Sixteen", t.at(16).name.get());
    EXPECT_EQ("Eight", t.at(8).name.get());
    const QXL::QXLOS& later = t.at(2305);
    EXPECT_EQ("Later", later.name.get()) << "a later parameter with the same code replaces the earlier";
    EXPECT_FALSE(later.version.isSpecified());
    const QXL::QXLOS& bare = t.at(2306);
    EXPECT_TRUE(bare.platform.isSpecified() && bare.platform.get().empty()) << "name and platform are always given";
    EXPECT_FALSE(bare.version.isSpecified()) << "an empty version is not given";
    EXPECT_EQ(0u, t.count(3000));
}

TEST(GuestOSTableTest, VersionIsKeptWhenGiven) {
    const QXP::GuestOSTypes t =
        table(parameter("9", "guest_os_type", "<platform>Linux</platform><name>L</name><version>6.1</version>"));
    ASSERT_EQ(1u, t.size());
    EXPECT_EQ("6.1", t.at(9).version.get());
}

// The shipped base keeps the $Id marker and parses to a table with no guest entries; filling it is
// left to the install tool.
TEST(VocabularyFileTest, ShippedBaseHasTheMarkerAndNoGuests) {
    std::ifstream in(QXP_BASE_VOCABULARY);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(std::string::npos, text.str().find("$Id: QXPBasicFunctionality.voc "));
    QXL::QXLVocMap map("QXPBasicFunctionality");
    ASSERT_EQ(0, map.parse(text.str()));
    EXPECT_TRUE(QXP::EnvRead::readGuestOSTypes(map).empty());
}

// Reads the process-wide cache, so it relies on the filled vocabulary being installed before the
// cache is first built, which is built only once per process.
TEST(VocabularyFileTest, FilledVocabularyNamesEveryGuestOfTheHost) {
    // The process's filled vocabulary (see config_read_test.cpp) as the cache reads it.
    const QXP::GuestOSTypes& t = QXP::guestOSTypes();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ("Windows", t.at(2063).platform.get());
    EXPECT_EQ("Windows 10", t.at(2063).name.get());
    EXPECT_EQ("Talvane Server Bare Metal", t.at(2320).name.get());
    EXPECT_EQ("Other", t.at(0xffff).name.get());
    // No entry of the filled table carries the name unknown; a failure reports its code.
    for (const auto& entry : t)
        EXPECT_NE("unknown", entry.second.name.get()) << entry.first;
    std::ifstream in(std::filesystem::path(pluginFolder()) / "QXPBasicFunctionality" / "QXPBasicFunctionality.voc");
    std::stringstream text;
    text << in.rdbuf();
    // The plain marker, closed by its dollar sign right after the file name, must be gone from the
    // installed copy.
    EXPECT_EQ(std::string::npos, text.str().find("$Id: QXPBasicFunctionality.voc $")) << "a revision id was added";
}

TEST(FormatFixedTest, RoundsHalfUpWithoutPadding) {
    struct Case {
        double x;
        int n;
        const char* text;
    };
    // Worked cases: 1000/1024 is about 0.977 and gives 1.0; 1.25 rounds up to 1.3 and 0.04 down to
    // 0.0; with no digits asked, 2.5 still prints one fraction digit, as 3.0.
    const Case cases[] = {
        {64, 1, "64.0"}, {1000 / 1024.0, 1, "1.0"}, {1.25, 1, "1.3"}, {0.04, 1, "0.0"},
        {2.5, 0, "3.0"}, {1.05, 2, "1.5"},  // the fraction 05 is not padded
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, QXP::EnvRead::formatFixed(c.x, c.n)) << c.x << " " << c.n;
}

}  // namespace
}  // namespace EnvReadTest
