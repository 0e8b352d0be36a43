// The migrator's clone and conversion options through a message: the plug-in
// set's clone options are read back as themselves through the framework
// base's derived reader; the framework's own options read back as the bases.
#include <QXPFunctionality/QXPMigrator.h>

#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLReaderTemplates.h>
#include <QXL/QXLWriterTemplates.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using QXP::QXPMigratorCloneOptions;

// The shared_ptr's deleter calls destroy() on the message instead of delete.
std::shared_ptr<QXL::QXLMessage> newMessage()
{
    return std::shared_ptr<QXL::QXLMessage>(QXL::QXLMessage::getFactory()->createNew(),
                                            [](QXL::QXLMessage* m) { m->destroy(); });
}

// Writes the object at element 1260 through the base's derived writer, goes
// through the text form, and reads it back through the base's derived reader.
template <class Base>
boost::shared_ptr<Base> throughMessage(const Base& object, std::string* typeName)
{
    std::shared_ptr<QXL::QXLMessage> out = newMessage();
    QXL::QXLMessageIterator w(out.get());
    EXPECT_EQ(0, w.putObject(&object, QXL::QXLWriterDerived<Base>(), 1260));
    std::shared_ptr<QXL::QXLMessage> in = newMessage();
    // The second message is loaded from the first one's text form. The read therefore sees only
    // what that text keeps, not the object written.
    EXPECT_EQ(0, in->load(out->toString(), 0));
    QXL::QXLMessageIterator r(in.get());
    EXPECT_EQ(0, r.enterChild(1260));
    *typeName = r.getTypeName();
    boost::shared_ptr<Base> read;
    EXPECT_EQ(0, QXL::QXLReaderDerived<Base>(false)(r, read));
    return read;
}

TEST(CloneOptions, TravelAsTheirOwnType)
{
    struct Case {
        const char* what;
        const char* name;
        int stop;  // -1: not given
        bool config;
    };
    const Case cases[] = {
        {"name only", "copy", -1, false},
        {"stop true with a configuration", "web", 1, true},
        {"stop false", "db", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QXPMigratorCloneOptions options;
        options.name = c.name;
        if (c.stop >= 0)
            options.stop.set(c.stop == 1);
        if (c.config) {
            options.config.reset(new QXP::QXPEnvConfig);
            ASSERT_EQ(0, options.config->setMemorySize(2048));
        }
        std::string type;
        // The object is read through the framework base's reader but must still cast down to
        // QXPMigratorCloneOptions. This shows the plug-in type was written and restored.
        auto read = boost::dynamic_pointer_cast<QXPMigratorCloneOptions>(
            throughMessage<QXL::QXLMigratorCloneOptions>(options, &type));
        ASSERT_TRUE(read);
        EXPECT_NE(std::string::npos, type.find("migrator_clone_optionsType")) << type;
        EXPECT_EQ(c.name, read->name);
        // An unspecified stop comes back unspecified, while an explicit false comes back specified
        // and false.
        EXPECT_EQ(c.stop >= 0, read->stop.isSpecified());
        if (c.stop >= 0) {
            EXPECT_EQ(c.stop == 1, read->stop.get());
        }
        ASSERT_EQ(c.config, static_cast<bool>(read->config));
        if (c.config) {
            int memory = 0;
            EXPECT_EQ(0, read->config->getMemorySize(memory));
            EXPECT_EQ(2048, memory);
        }
    }
}

TEST(CloneOptions, UnreadableStopFlagFailsTheRead)
{
    std::shared_ptr<QXL::QXLMessage> in = newMessage();
    // The stop element holds a value that is not a boolean.
    ASSERT_EQ(0, in->load("<?xml version=\"1.0\"?><qxl-message format=\"1\"><e id=\"1260\">"
                          "<e name=\"name\">copy</e><e name=\"stop\">perhaps</e></e></qxl-message>",
                          0));
    QXL::QXLMessageIterator r(in.get());
    ASSERT_EQ(0, r.enterChild(1260));
    QXPMigratorCloneOptions options;
    options.name = "kept";
    // The failed read leaves the target as it was. The name set beforehand stays, although the
    // message's name comes before the bad stop, and stop stays unspecified.
    EXPECT_NE(0, QXPMigratorCloneOptions::Reader()(r, options));
    EXPECT_EQ("kept", options.name);
    EXPECT_FALSE(options.stop.isSpecified());
}

TEST(FrameworkOptions, BasesReadBackAsBases)
{
    std::string type;
    QXL::QXLP2VMigrateOptions p2v;
    auto readP2V = throughMessage<QXL::QXLP2VMigrateOptions>(p2v, &type);
    ASSERT_TRUE(readP2V);
    const QXL::QXLP2VMigrateOptions& readP2VObject = *readP2V;
    // typeid applied to the dereferenced object compares dynamic types, so a reader that returned
    // a subclass would fail here.
    EXPECT_EQ(typeid(QXL::QXLP2VMigrateOptions), typeid(readP2VObject));
    EXPECT_NE(std::string::npos, type.find("p2v_migrate_optionsType")) << type;

    QXL::QXLMigratorCloneOptions clone;
    auto readClone = throughMessage<QXL::QXLMigratorCloneOptions>(clone, &type);
    ASSERT_TRUE(readClone);
    const QXL::QXLMigratorCloneOptions& readCloneObject = *readClone;
    EXPECT_EQ(typeid(QXL::QXLMigratorCloneOptions), typeid(readCloneObject));
    EXPECT_NE(std::string::npos, type.find("migrator_clone_optionsType")) << type;
}

}  // namespace
