// The VM-to-VM options and haul parameters as they travel: the plug-in's
// options under element 1260 (type, namespace, every member, the session id
// Base64-coded) read back as written, by their own reader and as a derived
// type of the framework options; defaults; reads that fail change nothing;
// copies keep whether each optional member was given.
#include "../envop/envop_support.h"

#include <QXPFunctionality/QXPMigrator.h>

#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLMigrateV2VParams.h>

#include <gtest/gtest.h>

namespace {

using envoptest::MessageSP;
using envoptest::newMessage;
using QXP::QXPV2VMigrateOptions;

// Every member is given, with true and false flags, a negative extra and a named configuration, so
// a round trip that dropped or defaulted any member would show in expectSame.
QXPV2VMigrateOptions full()
{
    QXPV2VMigrateOptions o;
    o.flag1.set(true);
    o.flag2.set(false);
    o.flag3.set(true);
    o.config.reset(new QXL::QXLEnvConfig());
    o.config->setName(QXL::QXLOptionalProperty<std::string>("carried"));
    o.mode.set(4);
    o.text.set("note");
    o.extra.set(-3);
    o.host = "192.0.2.44";
    o.sessionId = "{0f0f0f0f-1111-4222-8333-444455556666}";
    o.port = 64002;
    return o;
}

// The optional members are compared with their own ==, and the plain members with EXPECT_EQ.
void expectSame(const QXPV2VMigrateOptions& a, const QXPV2VMigrateOptions& b)
{
    EXPECT_TRUE(a.flag1 == b.flag1);
    EXPECT_TRUE(a.flag2 == b.flag2);
    EXPECT_TRUE(a.flag3 == b.flag3);
    EXPECT_TRUE(a.mode == b.mode);
    EXPECT_TRUE(a.text == b.text);
    EXPECT_TRUE(a.extra == b.extra);
    EXPECT_EQ(a.host, b.host);
    EXPECT_EQ(a.sessionId, b.sessionId);
    EXPECT_EQ(a.port, b.port);
    // ASSERT, not EXPECT, so the test stops before isEqual could dereference a configuration that
    // only one side has.
    ASSERT_EQ(bool(a.config), bool(b.config));
    if (a.config) {
        EXPECT_TRUE(a.config->isEqual(*b.config));
    }
}

TEST(V2VOptions, RoundTripUnder1260WithTheirTypeAndTheSessionIdCoded)
{
    // Runs once with every member given and once with default options, so both encodings pass the
    // same checks.
    for (const QXPV2VMigrateOptions& written : {full(), QXPV2VMigrateOptions()}) {
        MessageSP message = newMessage();
        QXL::QXLMessageIterator it(message.get());
        ASSERT_EQ(0, it.putObj(written, 1260));
        ASSERT_EQ(0, it.enterChild(1260));
        EXPECT_EQ(std::string(QXP::QXPRelocatorNamespace) + ":migrate_optionsType", it.getTypeName());
        std::string raw;
        // The stored session text is fetched as written; the id must not appear in it. The check
        // is skipped for the default options because find of an empty id would match at position
        // 0.
        ASSERT_EQ(0, it.getValue(raw, std::string("session")));
        if (!written.sessionId.empty()) {
            EXPECT_EQ(std::string::npos, raw.find(written.sessionId)) << "the session id is not plain text";
        }
        // Goes back to the top of the message so that getObj can look up element 1260 again.
        it.reset();

        QXPV2VMigrateOptions read;
        // A non-default port, so reading the default options must overwrite it with their 0 for
        // expectSame to pass.
        read.port = 1;
        ASSERT_EQ(0, it.getObj(read, 1260)) << QXL::getErrorMessage();
        expectSame(written, read);

        // As the framework options, read in full as the plug-in's class.
        boost::shared_ptr<QXL::QXLV2VMigrateOptions> derived;
        // Reads the same element through a reader of the framework type with the derived flag set.
        // The dynamic_cast below shows the object built is the plug-in class, not the base.
        ASSERT_EQ(0, it.getObject(derived, QXL::QXLReaderID(QXL::QXLReaderDerivedValid<QXL::QXLV2VMigrateOptions>(true),
                                                            1260, 1),
                                  0));
        auto* plugin = dynamic_cast<QXPV2VMigrateOptions*>(derived.get());
        ASSERT_NE(nullptr, plugin);
        expectSame(written, *plugin);
    }
}

TEST(V2VOptions, ANewObjectAndAnElementWithoutMembersCarryNoGarbage)
{
    const QXPV2VMigrateOptions fresh;
    EXPECT_EQ(0, fresh.port);
    EXPECT_TRUE(fresh.host.empty());
    EXPECT_TRUE(fresh.sessionId.empty());
    EXPECT_FALSE(fresh.mode.isSpecified());
    EXPECT_FALSE(fresh.flag2.isSpecified());
    EXPECT_FALSE(fresh.config);

    // An element 1260 with no members must read successfully and leave every member at its
    // default.
    MessageSP message = newMessage();
    QXL::QXLMessageIterator it(message.get());
    ASSERT_EQ(0, it.addChild(1260));
    it.leaveChild();
    QXPV2VMigrateOptions read;
    ASSERT_EQ(0, it.getObj(read, 1260));
    EXPECT_EQ(0, read.port);
    EXPECT_FALSE(read.mode.isSpecified());
}

TEST(V2VOptions, AMemberThatDoesNotReadFailsTheReadAndChangesNothing)
{
    // Each case overwrites one member of a full element with text that cannot be read as that
    // member.
    struct Case {
        const char* name;
        int id;  // a framework member, or 0 for a named one
        const char* value;
    };
    const Case cases[] = {
        {"port", 0, "forty"}, {"extra", 0, "x"}, {"session", 0, "%%not base64%%"}, {"mode", 5, "four"},
        {"second flag", 2, "perhaps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageSP message = newMessage();
        QXL::QXLMessageIterator it(message.get());
        // The full options are written first, so the bad value is the only thing that can make the
        // read fail.
        ASSERT_EQ(0, it.putObj(full(), 1260));
        ASSERT_EQ(0, it.enterChild(1260));
        if (c.id != 0)
            ASSERT_EQ(0, it.putValue(std::string(c.value), c.id));
        else
            ASSERT_EQ(0, it.putValue(std::string(c.value), std::string(c.name)));
        it.reset();
        QXPV2VMigrateOptions target;
        // Host and port differ from both full() and the defaults, and mode is not given. Any
        // member the read set before failing would show below.
        target.host = "kept";
        target.port = 77;
        EXPECT_NE(0, it.getObj(target, 1260));
        EXPECT_EQ("kept", target.host);
        EXPECT_EQ(77, target.port);
        EXPECT_FALSE(target.mode.isSpecified());
    }
}

TEST(V2VOptions, CopiesKeepWhetherEachMemberWasGiven)
{
    QXPV2VMigrateOptions source = full();
    // mode holds 2 but is marked not given. The copy must take over that state even though its own
    // mode was given as 9.
    source.mode.set(2);
    source.mode.specify(false);  // a value that was never given
    QXPV2VMigrateOptions copy;
    copy.mode.set(9);
    copy = source;
    EXPECT_FALSE(copy.mode.isSpecified());
    // The pointers are equal after assignment, so both objects refer to one configuration, and a
    // change through one is seen by the other.
    EXPECT_EQ(source.config, copy.config) << "the configuration is shared, not copied";

    QXPV2VMigrateOptions assigned;
    assigned.host = "mine";
    assigned.port = 5;
    assigned.mode.set(1);
    // assignBase overwrites mode and flag1 from the source, including mode's not-given state, and
    // leaves host and port alone.
    assigned.assignBase(source);
    EXPECT_FALSE(assigned.mode.isSpecified());
    EXPECT_TRUE(assigned.flag1 == source.flag1);
    EXPECT_EQ("mine", assigned.host) << "only the framework part is assigned";
    EXPECT_EQ(5, assigned.port);
}

TEST(V2VParams, TheParametersCarryTheVmAndTheOptionsAsTheirDerivedType)
{
    QXL::QXLMigrateV2VSerializerParams written;
    written.eid = QXL::QXLEID(0x1234, 0x5678);
    // The options are stored through the parameters' framework-typed pointer, and the read must
    // rebuild them as the plug-in class.
    written.options.reset(new QXPV2VMigrateOptions(full()));
    MessageSP message = newMessage();
    QXL::QXLMessageIterator it(message.get());
    ASSERT_EQ(0, it.putObj(written, 0));
    QXL::QXLMigrateV2VSerializerParams read;
    ASSERT_EQ(0, it.getObj(read, 0)) << QXL::getErrorMessage();
    EXPECT_EQ(written.eid.toString(), read.eid.toString());
    auto* options = dynamic_cast<QXPV2VMigrateOptions*>(read.options.get());
    ASSERT_NE(nullptr, options);
    expectSame(full(), *options);

    // Without options, and with framework options only.
    QXL::QXLMigrateV2VSerializerParams bare;
    bare.eid = written.eid;
    MessageSP second = newMessage();
    QXL::QXLMessageIterator it2(second.get());
    ASSERT_EQ(0, it2.putObj(bare, 0));
    // read still holds the plug-in options from the first read, so this shows that parameters
    // without options clear them.
    ASSERT_EQ(0, it2.getObj(read, 0));
    EXPECT_FALSE(read.options);
    // Plain framework options come back as the framework class, not the plug-in one, and keep
    // their mode.
    bare.options.reset(new QXL::QXLV2VMigrateOptions);
    bare.options->mode.set(1);
    ASSERT_EQ(0, it2.putObj(bare, 0));
    ASSERT_EQ(0, it2.getObj(read, 0));
    ASSERT_TRUE(read.options);
    EXPECT_EQ(nullptr, dynamic_cast<QXPV2VMigrateOptions*>(read.options.get()));
    EXPECT_TRUE(read.options->mode == 1);
}

TEST(V2POptions, TheConfigurationTravelsAsTheDefaultDerivedType)
{
    boost::shared_ptr<QXL::QXLV2PMigrateOptions> written(new QXL::QXLV2PMigrateOptions);
    written->config.reset(new QXL::QXLEnvConfig());
    written->config->setName(QXL::QXLOptionalProperty<std::string>("physical"));
    MessageSP message = newMessage();
    QXL::QXLMessageIterator it(message.get());
    // V2P options written with a derived writer at 1260 and read with the matching derived reader;
    // only the configuration is compared.
    ASSERT_EQ(0, it.putObject(written, QXL::QXLWriterID(QXL::QXLWriterDerived<QXL::QXLV2PMigrateOptions>(), 1260), 0));
    boost::shared_ptr<QXL::QXLV2PMigrateOptions> read;
    ASSERT_EQ(0, it.getObject(read, QXL::QXLReaderID(QXL::QXLReaderDerivedValid<QXL::QXLV2PMigrateOptions>(true),
                                                     1260, 1),
                              0));
    ASSERT_TRUE(read && read->config);
    EXPECT_TRUE(read->config->isEqual(*written->config));
}

}  // namespace
