// The frame of a local stage (the SDK brought up on demand) and the answer
// writers a stage ends with.
#include <QXL/QXLError.h>
#include <QXL/QXLHaul.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLWriterTemplates.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace QXL;

namespace {

// Stands in for the SDK object: counts its starts.
struct FakeSdk {
    bool loaded = false;
    int initResult = 0;
    int initCalls = 0;
    bool isLoaded() const { return loaded; }
    // init counts every call, but it marks the SDK loaded only when it succeeds, so a failed start
    // can be tried again.
    int init()
    {
        ++initCalls;
        if (initResult == 0)
            loaded = true;
        return initResult;
    }
};

class StageParty : public QXLHaulSerializerPrototype, public QXLHaulSerializerBaseLocalPrototype {
public:
    StageParty() : QXLHaulSerializerBaseLocalPrototype(nullptr) {}
    QXLHaulSerializerBasePrototype* getThis() override { return this; }

    // A stage with an answer (the port) that fails with 1320 on a SDK failure.
    int getPort(FakeSdk& sdk, int* port)
    {
        int result = 0;
        // beginStage returns false when the stage must stop, with result set to the code given
        // here. According to the cases below, it starts the SDK only when it is not loaded, and on
        // a failed start it sets the error text and a record with code 1320.
        if (!beginStage(sdk, 1320, result))
            return result;
        // worked counts how many times the stage body runs, which shows that the body is skipped
        // after a failed start.
        ++worked;
        *port = 7301;
        // The answer is written under key 1704, and the stage returns 0.
        return endStageWithAnswer(newQXLWriterData(*port, QXLWriterInt(), 1704));
    }
    // A stage without an answer.
    int cleanup(FakeSdk& sdk, int code)
    {
        int result = 0;
        if (!beginStage(sdk, -6, result))
            return result;
        ++worked;
        // The error text is set before endStage so that the record can take it over.
        if (code != 0)
            setErrorMessage("cleanup failed here");
        return endStage(code);
    }

    int worked = 0;
};

TEST(LocalStageFrame, BringsTheSdkUpOnlyWhenItIsNotLoaded)
{
    const struct {
        const char* name;
        bool loaded;
        int initResult;
        int expectInitCalls;
        int expectResult;
        int expectWorked;
    } cases[] = {
        {"already loaded: no second init", true, -1, 0, 0, 1},
        {"not loaded: started once", false, 0, 1, 0, 1},
        {"not loaded and cannot start", false, -1, 1, 1320, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSdk sdk;
        sdk.loaded = c.loaded;
        sdk.initResult = c.initResult;
        StageParty party;
        int port = 0;
        // The earlier text is seeded so the test can show that a failed start overwrites it.
        setErrorMessage("earlier text");
        EXPECT_EQ(c.expectResult, party.getPort(sdk, &port));
        EXPECT_EQ(c.expectInitCalls, sdk.initCalls);
        EXPECT_EQ(c.expectWorked, party.worked);
        // A record exists after every case, whether the stage succeeded or failed.
        ASSERT_TRUE(party.hasRecord());
        EXPECT_EQ(c.expectResult, party.getRecord().code);
        if (c.expectResult != 0) {
            EXPECT_STREQ("Failed to load Talvane SDK", getErrorMessage());
            EXPECT_EQ("Failed to load Talvane SDK", party.getRecord().text);
            EXPECT_EQ(nullptr, party.getAnswer());
        } else {
            ASSERT_NE(nullptr, party.getAnswer());
            int answered = 0;
            // The answer is a message whose key 1704 holds the port.
            EXPECT_EQ(0, QXLMessageIterator(party.getAnswer()).getValue(answered, 1704));
            EXPECT_EQ(7301, answered);
        }
    }
}

TEST(LocalStageFrame, AFailingStageKeepsItsTextInTheRecord)
{
    FakeSdk sdk;
    sdk.loaded = true;
    StageParty party;
    EXPECT_EQ(-11, party.cleanup(sdk, -11));
    EXPECT_EQ(-11, party.getRecord().code);
    EXPECT_EQ("cleanup failed here", party.getRecord().text);
    EXPECT_STREQ("cleanup failed here", getErrorMessage()) << "an empty record text leaves the error text";
    // A later successful stage replaces the record, so its code goes back to 0.
    EXPECT_EQ(0, party.cleanup(sdk, 0));
    EXPECT_EQ(0, party.getRecord().code);
}

// The three forms of newQXLWriterData refer to the variable: what is written is
// what it holds when write() runs.
TEST(AnswerWriters, WriteTheValueCurrentAtWriteTime)
{
    int port = 1;
    std::string session = "first";
    QXLEID eid;
    ASSERT_EQ(0, eid.fromString("7c9e6679-7425-45de-9a1b-2c3d4e5f6071"));
    std::unique_ptr<QXLMsgWriter> portWriter(newQXLWriterData(port, QXLWriterInt(), 1704));
    std::unique_ptr<QXLMsgWriter> sessionWriter(newQXLWriterData(session, QXLWriterStringBase64(), 1962));
    std::unique_ptr<QXLMsgWriter> eidWriter(newQXLWriterData(eid, 1866));
    // QXLWriterID wraps another writer and sets the key to 1007.
    std::unique_ptr<QXLMsgWriter> fullWriter(newQXLWriterData(port, QXLWriterID(QXLWriterInt(), 1007)));

    // Every variable is changed after its writer was built; the reads below expect the new values.
    port = 7301;
    session = "s3cr3t session";
    ASSERT_EQ(0, eid.fromString("a1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b"));

    std::shared_ptr<QXLMessage> message(QXLMessage::getFactory()->createNew(), [](QXLMessage* m) { m->destroy(); });
    message->init(0);
    QXLMessageIterator it(message.get());
    // All four writers write into the same iterator, one after another.
    for (QXLMsgWriter* writer : {portWriter.get(), sessionWriter.get(), eidWriter.get(), fullWriter.get()})
        ASSERT_EQ(0, writer->write(it));

    int readPort = 0, readKind = 0;
    std::string readSession, raw;
    QXLEID readEid;
    EXPECT_EQ(0, it.getValue(readPort, 1704));
    EXPECT_EQ(7301, readPort);
    EXPECT_EQ(0, it.getValueBase64(readSession, 1962));
    EXPECT_EQ("s3cr3t session", readSession);
    // Reading the raw value under the same key shows that the stored form differs from the plain
    // text.
    EXPECT_EQ(0, it.getValue(raw, 1962));
    EXPECT_NE("s3cr3t session", raw) << "the session id travels Base64-coded";
    EXPECT_EQ(0, it.getObj(readEid, 1866));
    EXPECT_EQ(eid, readEid);
    // The wrapped writer stored the current port under key 1007.
    EXPECT_EQ(0, it.getValue(readKind, 1007));
    EXPECT_EQ(7301, readKind);
}

}  // namespace
