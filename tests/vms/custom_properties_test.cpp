// The custom-property store: categories and keys in the configuration's
// custom-property text, the typed accessors and their failures.
#include "vms_support.h"

#include <functional>
#include "../support/vm_state.h"

namespace VmTest {
namespace {

using QXP::QXPVirtualMachineConfig;
using QXP::QXPVirtualMachineConfigSP;
using QXP::QXPVirtualMachineSP;
using ServerTest::kRefused;

// Each test runs inside one open edit; m_cfg is fetched after begin, so every read and write lands
// in that edit's configuration.
class CustomPropertiesTest : public VmModelTest {
protected:
    void SetUp() override {
        VmModelTest::SetUp();
        m_vm = seedVm();
        // Held in an optional so it is made after the VM exists and ended in TearDown before the
        // base TearDown.
        m_edit.emplace(*m_vm);
        ASSERT_EQ(0, m_edit->begin(nullptr)) << errorText();
        m_cfg = config(m_vm);
        ASSERT_TRUE(m_cfg);
    }
    // The whole stored text, as the SDK holds it.
    std::string raw() {
        std::string text;
        EXPECT_EQ(0, m_cfg->getCustomProperty(&text));
        return text;
    }
    std::string value(const char* category, const char* key) {
        // Filled beforehand so a getter that leaves its output alone shows up as "not read".
        std::string text = "not read";
        EXPECT_EQ(0, m_cfg->getCustomProperty(category, key, &text)) << errorText();
        return text;
    }

    void TearDown() override {
        m_edit.reset();
        VmModelTest::TearDown();
    }

    QXPVirtualMachineSP m_vm;
    std::optional<QXP::QXPVmConfigEdit> m_edit;
    QXPVirtualMachineConfigSP m_cfg;  // inside m_edit
};

TEST_F(CustomPropertiesTest, AnEmptyStoreReadsAsEmpty) {
    // No stored text: the getters below still succeed and give the empty value for each.
    ASSERT_EQ("", raw());
    bool disabled = true;
    EXPECT_EQ(0, m_cfg->getDisabled(&disabled));
    EXPECT_FALSE(disabled);
    std::string sample = "x";
    EXPECT_EQ(0, m_cfg->getOriginSample(&sample));
    EXPECT_EQ("", sample);
    QXL::QXLGUID id(1, 2);
    EXPECT_EQ(0, m_cfg->getSampleID(&id));
    // The empty store gives an id that is not valid, replacing the (1, 2) set before.
    EXPECT_FALSE(id.isValid());
    EXPECT_EQ("", value("qoses", "id0"));
}

TEST_F(CustomPropertiesTest, CategoriesAndKeysAreChangedOneAtATime) {
    ASSERT_EQ(0, m_cfg->setOriginSample("base template"));
    ASSERT_EQ(0, m_cfg->setSampleID(QXL::QXLGUID(3, 4)));
    ASSERT_EQ(0, m_cfg->setCustomProperty("qoses", "id0", "q1"));
    ASSERT_EQ(0, m_cfg->setCustomProperty("qoses", "soft0", "10"));
    ASSERT_EQ(0, m_cfg->setDisabled(false));
    // Setting false then true leaves the last write, and the same holds for soft0 going from 10 to
    // 20.
    ASSERT_EQ(0, m_cfg->setDisabled(true));
    ASSERT_EQ(0, m_cfg->setCustomProperty("qoses", "soft0", "20"));

    EXPECT_EQ("base template", value("sample", "name"));
    // Inside the store the id is written without braces; QXLGUID(3, 4) fills the third and last
    // groups.
    EXPECT_EQ("00000000-0000-0003-0000-000000000004", value("sample", "id"));
    EXPECT_EQ("q1", value("qoses", "id0"));
    EXPECT_EQ("20", value("qoses", "soft0"));
    // The disabled mark lives under root as the text "1".
    EXPECT_EQ("1", value("root", "disabled"));

    // Deleting qoses takes only that category; sample stays and the sample id still parses.
    ASSERT_EQ(0, m_cfg->deleteCustomCategory("qoses"));
    EXPECT_EQ("", value("qoses", "id0"));
    EXPECT_EQ("base template", value("sample", "name"));
    QXL::QXLGUID id;
    ASSERT_EQ(0, m_cfg->getSampleID(&id));
    EXPECT_EQ(QXL::QXLGUID(3, 4), id);

    // The store travels with the committed configuration.
    ASSERT_EQ(0, m_vm->setConfig(m_cfg));
    ASSERT_EQ(0, m_edit->commit(nullptr)) << errorText();
    bool disabled = false;
    ASSERT_EQ(0, findVm(kVmA)->getDisabled(&disabled));
    EXPECT_TRUE(disabled);
}

TEST_F(CustomPropertiesTest, DeletingAnAbsentCategoryStillWritesTheText) {
    ASSERT_EQ(0, m_cfg->setOriginSample("s"));
    // Deleting a category that is not there still writes the store once, leaving its content as
    // before.
    const uint64_t writes = calls("TvlVmCfg_SetCustomProperty");
    EXPECT_EQ(0, m_cfg->deleteCustomCategory("absent"));
    EXPECT_EQ(writes + 1, calls("TvlVmCfg_SetCustomProperty"));
    EXPECT_EQ("s", value("sample", "name"));
}

TEST_F(CustomPropertiesTest, OnlyTheNumberOneReadsAsDisabled) {
    // Only the exact text "1" reads as disabled; a leading space, another number, a word or an
    // empty text all read false, and the read still succeeds.
    for (const char* text : {"2", "0", "yes", "-1", " 1", ""}) {
        SCOPED_TRACE(text);
        ASSERT_EQ(0, m_cfg->setCustomProperty("root", "disabled", text));
        bool disabled = true;
        EXPECT_EQ(0, m_cfg->getDisabled(&disabled));
        EXPECT_FALSE(disabled);
    }
    ASSERT_EQ(0, m_cfg->setCustomProperty("root", "disabled", "1"));
    bool disabled = false;
    EXPECT_EQ(0, m_cfg->getDisabled(&disabled));
    EXPECT_TRUE(disabled);
}

// A store whose top element is marked as an empty list takes categories: each
// write answers success only with a text that reads back, and every later
// read and write still works.
TEST_F(CustomPropertiesTest, AStoreMarkedAsAnEmptyListTakesCategoriesAndReadsBack) {
    const QXL::QXLGUID id(0xAB, 0xCD);
    const struct {
        const char* name;
        std::function<TVL_RESULT()> write;
        std::function<bool()> readsBack;
    } writes[] = {
        {"setOriginSample", [&] { return m_cfg->setOriginSample("base"); },
         [&] {
             std::string name;
             return m_cfg->getOriginSample(&name) == 0 && name == "base";
         }},
        {"setSampleID", [&] { return m_cfg->setSampleID(id); },
         [&] {
             QXL::QXLGUID read;
             return m_cfg->getSampleID(&read) == 0 && read == id;
         }},
        {"setDisabled", [&] { return m_cfg->setDisabled(true); },
         [&] {
             bool disabled = false;
             return m_cfg->getDisabled(&disabled) == 0 && disabled;
         }},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        // Each round starts from a store whose top element carries list="empty", so each setter is
        // tried on that store alone.
        ASSERT_EQ(0, m_cfg->setCustomProperty(std::string("<qxl-message list=\"empty\"/>")));
        ASSERT_EQ(0, w.write()) << errorText();
        EXPECT_TRUE(w.readsBack()) << errorText() << "\n" << raw();
        // A category write after the setter must also succeed, and the setter's value must survive
        // it.
        EXPECT_EQ(0, m_cfg->setCustomProperty("qoses", "id0", "q1")) << errorText() << "\n" << raw();
        EXPECT_EQ("q1", value("qoses", "id0"));
        EXPECT_TRUE(w.readsBack()) << raw();
    }
}

// A stored text written by hand (or by an older version) may hold a key, or a
// whole category, more than once. A write answers success only with a text
// that holds the key once and reads back what was written; a deleted category
// is gone with all its namesakes, so a list written after it holds only what
// was written.
TEST_F(CustomPropertiesTest, AKeyOrCategoryStoredSeveralTimesIsReplacedWhole) {
    // Counts every occurrence of part by searching again one character after each hit.
    const auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    };
    for (int times : {2, 3}) {
        SCOPED_TRACE(std::to_string(times) + " times");
        // Builds a store where root's disabled key, sample's name key and the whole qoses category
        // each appear as often as times says; with 2, the text holds two disabled keys, two names
        // and two qoses categories.
        std::string stored = "<qxl-message format=\"1\"><e name=\"root\">";
        for (int i = 0; i < times; ++i)
            stored += "<e name=\"disabled\">0</e>";
        stored += "</e><e name=\"sample\">";
        for (int i = 0; i < times; ++i)
            stored += "<e name=\"name\">old " + std::to_string(i) + "</e>";
        stored += "</e>";
        for (int i = 0; i < times; ++i)
            stored += "<e name=\"qoses\"><e name=\"id0\">old-a</e><e name=\"hard0\">1</e>"
                      "<e name=\"id1\">old-b</e><e name=\"hard1\">2</e></e>";
        stored += "</qxl-message>";
        ASSERT_EQ(0, m_cfg->setCustomProperty(stored));

        // Writing the repeated key must leave it once, with the new value read back.
        ASSERT_EQ(0, m_cfg->setDisabled(true));
        bool disabled = false;
        ASSERT_EQ(0, m_cfg->getDisabled(&disabled));
        EXPECT_TRUE(disabled) << raw();
        ASSERT_EQ(0, m_cfg->setOriginSample("new"));
        EXPECT_EQ("new", value("sample", "name")) << raw();

        // As the QoS list is written: the category goes, then the new entries.
        ASSERT_EQ(0, m_cfg->deleteCustomCategory("qoses"));
        ASSERT_EQ(0, m_cfg->setCustomProperty("qoses", "id0", "q"));
        ASSERT_EQ(0, m_cfg->setCustomProperty("qoses", "hard0", "9"));
        EXPECT_EQ("q", value("qoses", "id0"));
        EXPECT_EQ("", value("qoses", "id1")) << raw();

        const std::string text = raw();
        // Exactly one disabled key, one name key and one qoses category remain, and no old value
        // is left anywhere.
        EXPECT_EQ(1u, count(text, "name=\"disabled\"")) << text;
        EXPECT_EQ(1u, count(text, "name=\"name\"")) << text;
        EXPECT_EQ(1u, count(text, "name=\"qoses\"")) << text;
        EXPECT_EQ(0u, count(text, "old")) << text;
    }
}

TEST_F(CustomPropertiesTest, ASampleIdThatIsNoIdIsRefused) {
    // Stored as a raw key, so the text reaches getSampleID without a GUID check on write.
    ASSERT_EQ(0, m_cfg->setCustomProperty("sample", "id", "not-a-guid"));
    QXL::QXLGUID id(5, 5);
    EXPECT_EQ(kRefused, m_cfg->getSampleID(&id));
    // find returning 0 means the message begins with this text.
    EXPECT_EQ(0u, errorText().find("Can't convert sample ID from string")) << errorText();
}

TEST_F(CustomPropertiesTest, ATextThatIsNoMessageFailsEveryOperationAndStays) {
    // The whole-text setter takes the broken text as it is; every keyed operation after it fails.
    ASSERT_EQ(0, m_cfg->setCustomProperty(std::string("<not a message")));
    std::string text;
    EXPECT_EQ(kRefused, m_cfg->getCustomProperty("sample", "name", &text));
    EXPECT_EQ(0u, errorText().find("Can't get file with custom properties")) << errorText();
    EXPECT_EQ(kRefused, m_cfg->setCustomProperty("sample", "name", "x"));
    EXPECT_EQ(kRefused, m_cfg->deleteCustomCategory("sample"));
    bool disabled = false;
    EXPECT_EQ(kRefused, m_cfg->getDisabled(&disabled));
    // Failed keyed writes and deletes leave the broken text exactly as stored.
    EXPECT_EQ("<not a message", raw());
}

TEST_F(CustomPropertiesTest, EntitiesInTheStoredTextAreNotExpanded) {
    // A stored text with an external entity must not reach outside the message.
    ASSERT_EQ(0, m_cfg->setCustomProperty(std::string(
                     "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><m>&x;</m>")));
    std::string text = "kept";
    EXPECT_EQ(kRefused, m_cfg->getCustomProperty("sample", "name", &text));
    EXPECT_EQ("", text);
}

TEST_F(CustomPropertiesTest, AnUnreadableStoreIsEmptyForReadsButNeverOverwritten) {
    ASSERT_EQ(0, m_cfg->setOriginSample("keep me"));
    const std::string before = raw();
    // From here every read of the stored text fails in the SDK.
    ASSERT_EQ(0, sim().FailFunction("TvlVmCfg_GetCustomProperty", TVL_ERR_FAILURE, 1, TVLSIM_ALWAYS));
    const uint64_t writes = calls("TvlVmCfg_SetCustomProperty");
    std::string name = "x";
    // A read treats the unreadable store as empty and still succeeds.
    EXPECT_EQ(0, m_cfg->getCustomProperty("sample", "name", &name));
    EXPECT_EQ("", name);
    // Writes fail instead, because a text rebuilt from an empty store would overwrite what is
    // kept.
    EXPECT_EQ(TVL_ERR_FAILURE, m_cfg->setCustomProperty("qoses", "id0", "q"));
    EXPECT_EQ(TVL_ERR_FAILURE, m_cfg->deleteCustomCategory("sample"));
    EXPECT_EQ(TVL_ERR_FAILURE, m_cfg->setDisabled(true));
    // No write reached the SDK at all during the failures.
    EXPECT_EQ(writes, calls("TvlVmCfg_SetCustomProperty"));
    sim().ClearFailures();
    // Once reads work again, the store holds the text written before.
    EXPECT_EQ(before, raw());
}

// Within a read scope the stored text is read once; every change made
// through the configuration meanwhile is seen, and neither a text that could
// not be read nor one that is no message is kept. Another configuration of
// the same VM reads on its own.
TEST_F(CustomPropertiesTest, AReadScopeReadsTheTextOnceAndSeesEveryChange) {
    ASSERT_EQ(0, m_cfg->setOriginSample("base"));
    ASSERT_EQ(0, m_cfg->setCustomProperty("qoses", "id0", "q1"));
    const std::string firstText = raw();
    const char* kRead = "TvlVmCfg_GetCustomProperty";
    {
        // While scope lives, m_cfg serves keyed reads from one read of the stored text.
        const QXPVirtualMachineConfig::CustomPropertiesReadScope scope(*m_cfg);
        const uint64_t before = calls(kRead);
        EXPECT_EQ("base", value("sample", "name"));
        const uint64_t afterFirst = calls(kRead);
        // The first keyed read inside the scope calls the SDK at least once.
        EXPECT_LT(before, afterFirst);
        EXPECT_EQ("q1", value("qoses", "id0"));
        EXPECT_EQ("", value("qoses", "id1"));
        bool disabled = true;
        EXPECT_EQ(0, m_cfg->getDisabled(&disabled));
        EXPECT_FALSE(disabled);
        // The later reads, including getDisabled, added no SDK reads.
        EXPECT_EQ(afterFirst, calls(kRead));

        // Changes by category and by the whole text.
        ASSERT_EQ(0, m_cfg->setCustomProperty("qoses", "id0", "q2"));
        EXPECT_EQ("q2", value("qoses", "id0"));
        ASSERT_EQ(0, m_cfg->setDisabled(true));
        EXPECT_EQ(0, m_cfg->getDisabled(&disabled));
        EXPECT_TRUE(disabled);
        ASSERT_EQ(0, m_cfg->deleteCustomCategory("qoses"));
        EXPECT_EQ("", value("qoses", "id0"));
        ASSERT_EQ(0, m_cfg->setCustomProperty(std::string("<not a message")));
        std::string text = "kept";
        EXPECT_EQ(kRefused, m_cfg->getCustomProperty("sample", "name", &text));
        EXPECT_EQ(kRefused, m_cfg->getCustomProperty("sample", "name", &text));

        // A text that could not be read reads as empty and is read again.
        ASSERT_EQ(0, m_cfg->setCustomProperty(firstText));
        ASSERT_EQ(0, sim().FailFunction(kRead, TVL_ERR_FAILURE, 1, TVLSIM_ALWAYS));
        // The failed read gives an empty value with success, and once failures are cleared the
        // next read goes to the SDK again and finds base.
        EXPECT_EQ("", value("sample", "name"));
        sim().ClearFailures();
        EXPECT_EQ("base", value("sample", "name"));
        EXPECT_EQ("q1", value("qoses", "id0"));
        // A write after the failure is read back, so the scope still follows changes.
        EXPECT_EQ(0, m_cfg->setOriginSample("after"));
        EXPECT_EQ("after", value("sample", "name"));

        // Another configuration object of the VM is not served from the scope.
        QXPVirtualMachineConfigSP other = config(m_vm);
        ASSERT_TRUE(other);
        const uint64_t beforeOther = calls(kRead);
        std::string name;
        EXPECT_EQ(0, other->getCustomProperty("sample", "name", &name));
        EXPECT_EQ(0, other->getCustomProperty("sample", "name", &name));
        // Two reads on the other object cost at least two SDK reads, so it shares nothing with
        // m_cfg's scope.
        EXPECT_LT(beforeOther + 1, calls(kRead));
    }
    // After the scope every read reads the text again.
    const uint64_t before = calls(kRead);
    EXPECT_EQ("after", value("sample", "name"));
    EXPECT_EQ("after", value("sample", "name"));
    // Outside the scope, each of the two reads calls the SDK again.
    EXPECT_LT(before + 1, calls(kRead));
}

class DisableTest : public VmModelTest {};

TEST_F(DisableTest, DisablingStopsARunningVmAfterMarkingIt) {
    QXPVirtualMachineSP vm = seedVm();
    ASSERT_EQ(0, vm->start(nullptr)) << errorText();
    edit(vm, [](QXPVirtualMachineConfig& cfg) { ASSERT_EQ(0, cfg.setDisabled(true)) << QXL::getErrorMessage(); });
    // Committing the disabled mark on a running VM stopped it with a single stop call.
    EXPECT_EQ(VMS_STOPPED, qxptest::stateOf(*vm));
    EXPECT_EQ(1u, calls("TvlVm_Stop"));

    // Enabling never starts; disabling a stopped VM only marks it.
    edit(vm, [](QXPVirtualMachineConfig& cfg) { ASSERT_EQ(0, cfg.setDisabled(false)); });
    edit(vm, [](QXPVirtualMachineConfig& cfg) { ASSERT_EQ(0, cfg.setDisabled(true)); });
    EXPECT_EQ(VMS_STOPPED, qxptest::stateOf(*vm));
    EXPECT_EQ(1u, calls("TvlVm_Stop"));
}

TEST_F(DisableTest, AFailedStopLeavesTheVmMarkedDisabled) {
    QXPVirtualMachineSP vm = seedVm();
    ASSERT_EQ(0, vm->start(nullptr)) << errorText();
    QXP::QXPVmConfigEdit edit(*vm);
    ASSERT_EQ(0, edit.begin(nullptr));
    QXPVirtualMachineConfigSP cfg = config(vm);
    // A scripted stop job that fails, so setDisabled meets a failing stop.
    TvlSimJobScript failing = SDKCoreTest::jobScript(0, TVL_ERR_FAILURE);
    ASSERT_EQ(0, sim().ScriptJobs("TvlVm_Stop", &failing, 1, 1));
    // setDisabled passes on the stop's error.
    EXPECT_EQ(TVL_ERR_FAILURE, cfg->setDisabled(true));
    bool disabled = false;
    EXPECT_EQ(0, cfg->getDisabled(&disabled));
    // The mark was written before the stop, so it stays even though the stop failed.
    EXPECT_TRUE(disabled);
}

}  // namespace
}  // namespace VmTest
