// The vocabulary reader over a fixture file as the install helper writes it.
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLVocabulary.h>

#include <gtest/gtest.h>

#include <memory>

using namespace QXL;

namespace {

struct Parameter {
    std::string id, name, platform;
    bool hasVersion;
};

// Takes ownership of the raw iterator, which is deleted on return, and reads one Parameter per
// step until firstParameter or nextParameter returns non-zero.
std::vector<Parameter> walk(QXLVocParameterIterator* raw)
{
    std::unique_ptr<QXLVocParameterIterator> it(raw);
    std::vector<Parameter> out;
    for (int rc = it->firstParameter(); rc == 0; rc = it->nextParameter()) {
        Parameter p;
        EXPECT_EQ(0, it->getID(p.id));
        it->getAttribute("name", p.name);
        it->getAttribute("platform", p.platform);
        p.hasVersion = it->hasAttribute("version");
        out.push_back(p);
    }
    return out;
}

class VocabularyCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Points the plug-in folder at the fixtures so getVocabulary finds the fixture file, and
        // empties the cache so each test reads it afresh.
        QXLInstanceFolders::setPlugins(QXLFRAME_FIXTURES);
        vocCacheLocal()->clear();
    }
    void TearDown() override
    {
        // Restores an empty plug-in folder and empties the cache, so later tests see no fixture
        // vocabulary.
        QXLInstanceFolders::setPlugins(std::string());
        vocCacheLocal()->clear();
    }
};

}  // namespace

TEST_F(VocabularyCache, ReadsTheParametersOfOneCategoryInFileOrder)
{
    QXLVocMapSP voc = vocCacheLocal()->getVocabulary("QXPBasicFunctionality");
    ASSERT_TRUE(voc) << getErrorMessage();
    // The same pointer on the second call shows it came from the cache, not from a second read.
    EXPECT_EQ(voc, vocCacheLocal()->getVocabulary("QXPBasicFunctionality")) << "read once, then cached";

    std::vector<Parameter> guests = walk(voc->readCategory("guest_os_type"));
    ASSERT_EQ(2u, guests.size());
    // Parameters come in file order, and ids stay as written: "0x10" is kept as text, not
    // converted.
    EXPECT_EQ("2305", guests[0].id);
    EXPECT_EQ("Red Hat Enterprise Linux", guests[0].name);
    EXPECT_EQ("Linux", guests[0].platform);
    EXPECT_FALSE(guests[0].hasVersion);
    EXPECT_EQ("0x10", guests[1].id);
    EXPECT_EQ("Spaced & escaped", guests[1].name);
    EXPECT_EQ("", guests[1].platform);
    EXPECT_TRUE(guests[1].hasVersion);

    std::vector<Parameter> adapters = walk(voc->readCategory("qxp_network_adapter_type"));
    ASSERT_EQ(1u, adapters.size());
    EXPECT_EQ("Intel PRO/1000 MT", adapters[0].name);
}

TEST_F(VocabularyCache, UnknownCategoryAndFinishedIteratorAnswerNonZero)
{
    QXLVocMapSP voc = vocCacheLocal()->getVocabulary("QXPBasicFunctionality");
    ASSERT_TRUE(voc);
    // An unknown category still gives an iterator; it fails at firstParameter, and getID then
    // fails and leaves its argument unchanged.
    std::unique_ptr<QXLVocParameterIterator> none(voc->readCategory("no_such_category"));
    EXPECT_NE(0, none->firstParameter());
    std::string id = "unchanged";
    EXPECT_NE(0, none->getID(id));
    EXPECT_EQ("unchanged", id);

    std::unique_ptr<QXLVocParameterIterator> it(voc->readCategory("qxp_network_adapter_type"));
    ASSERT_EQ(0, it->firstParameter());
    std::string value;
    EXPECT_NE(0, it->getAttribute("platform", value)) << "absent attribute";
    // After the only parameter, nextParameter fails and keeps failing, and getID fails too.
    EXPECT_NE(0, it->nextParameter());
    EXPECT_NE(0, it->nextParameter());
    EXPECT_NE(0, it->getID(id));
}

TEST_F(VocabularyCache, CategoriesOfSelectedGroups)
{
    QXLVocMapSP voc = vocCacheLocal()->getVocabulary("QXPBasicFunctionality");
    ASSERT_TRUE(voc);
    // Given a set of group names, readCategory returns a category iterator over the categories of
    // those groups, in the order listed below.
    std::unique_ptr<QXLVocCategoryIterator> it(voc->readCategory(std::set<std::string>{"counters", "talvane"}));
    std::vector<std::string> ids;
    std::vector<bool> postfix;
    for (int rc = it->firstCategory(); rc == 0; rc = it->nextCategory()) {
        std::string id;
        ASSERT_EQ(0, it->getID(id));
        ids.push_back(id);
        postfix.push_back(it->hasAttribute("postfix"));
        EXPECT_EQ("QXPBasicFunctionality", it->getVocID());
    }
    EXPECT_EQ((std::vector<std::string>{"counters_qxp_cpu", "counters_qxp_quota", "counters_qxp_memory",
                                        "counters_qxp_net", "counters_qxp_system", "guest_os_type",
                                        "qxp_network_adapter_type"}),
              ids);
    // Every category has a postfix attribute except qxp_network_adapter_type, the last one.
    EXPECT_EQ((std::vector<bool>{true, true, true, true, true, true, false}), postfix);
}

TEST_F(VocabularyCache, ARestrictionToOtherVocabulariesHidesEveryCategoryUntilLifted)
{
    QXLVocMapSP voc = vocCacheLocal()->getVocabulary("QXPBasicFunctionality");
    ASSERT_TRUE(voc);
    auto parameters = [&voc] {
        std::unique_ptr<QXLVocParameterIterator> it(voc->readCategory("counters_qxp_system"));
        std::vector<std::string> ids;
        for (int rc = it->firstParameter(); rc == 0; rc = it->nextParameter()) {
            std::string id;
            it->getID(id);
            ids.push_back(id);
        }
        return ids;
    };
    auto categories = [&voc] {
        std::unique_ptr<QXLVocCategoryIterator> it(voc->readCategory(std::set<std::string>{"counters"}));
        return it->size();
    };
    const std::vector<std::string> system{"counter_system_uptime", "counter_system_users"};
    // A restriction set that names this vocabulary leaves its parameters visible; one that names
    // only others hides every parameter and category; an empty set lifts it.
    voc->setRestrictVocSet({"QXPBasicFunctionality", "Other"});
    EXPECT_EQ(system, parameters());
    voc->setRestrictVocSet({"Other"});
    EXPECT_TRUE(parameters().empty());
    EXPECT_EQ(0u, categories());
    voc->setRestrictVocSet({});
    EXPECT_EQ(system, parameters());
    // The counters group holds five categories, the five counters_ ids seen in the previous test.
    EXPECT_EQ(5u, categories());
}

TEST_F(VocabularyCache, IteratorOutlivesTheCacheEntry)
{
    std::unique_ptr<QXLVocParameterIterator> it(
        vocCacheLocal()->getVocabulary("QXPBasicFunctionality")->readCategory("guest_os_type"));
    // Emptying the cache drops its reference; the iterator keeps the parsed vocabulary alive, so
    // reading still works.
    vocCacheLocal()->clear();  // the iterator is now the only holder
    ASSERT_EQ(0, it->firstParameter());
    std::string name;
    EXPECT_EQ(0, it->getAttribute("name", name));
    EXPECT_EQ("Red Hat Enterprise Linux", name);
}

TEST_F(VocabularyCache, MissingOrUnsafeNamesYieldNothing)
{
    EXPECT_FALSE(vocCacheLocal()->getVocabulary("NoSuchPlugin"));
    // A vocabulary that cannot be found also sets a non-empty error message.
    EXPECT_NE(std::string(), getErrorMessage());
    // Names that are empty, are "..", or contain ".." or a slash give no vocabulary.
    for (const char* name : {"", "..", "../QXPBasicFunctionality", "a/b"})
        EXPECT_FALSE(vocCacheLocal()->getVocabulary(name)) << name;
}

TEST(QXLVocMap, RefusesBadText)
{
    struct Case {
        const char* what;
        const char* text;
    } cases[] = {
        {"truncated", "<system><parameter><id>1</id>"},
        {"wrong root", "<vocabulary><parameter><id>1</id></parameter></vocabulary>"},
        {"not xml", "guest_os_type=1"},
        {"entity bomb",
         "<?xml version=\"1.0\"?><!DOCTYPE system [<!ENTITY a \"aaaaaaaaaa\">"
         "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
         "<system><parameter><id>1</id><name>&c;</name></parameter></system>"},
        {"external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE system [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
         "<system><parameter><id>1</id><name>&x;</name></parameter></system>"},
    };
    for (const Case& c : cases) {
        // Each text must fail to parse and leave no parameters: truncated input, a root other than
        // system, plain text, nested entity expansion, and an external entity reference.
        QXLVocMap map("Test");
        EXPECT_NE(0, map.parse(c.text)) << c.what;
        EXPECT_TRUE(map.parameters().empty()) << c.what;
    }
}
