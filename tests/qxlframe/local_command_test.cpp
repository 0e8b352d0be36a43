// The command of a local party: opened, then closed with a record or an answer.
#include <QXL/QXLError.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLRequest.h>
#include <QXL/QXLRequestModificator.h>
#include <QXL/QXLWriterTemplates.h>

#include <gtest/gtest.h>

using namespace QXL;

TEST(QXLRequestLocalCommand, EndsWithTheRecordOrTheAnswer)
{
    QXLRequestLocal request(nullptr);
    // endCommand without a matching beginCommand returns -1.
    EXPECT_EQ(-1, request.endCommand(QXLRequestErrorData())) << "no command open";

    request.beginCommand();
    // With an error record, endCommand returns that record's code (1320 here) and sets the
    // thread's error message to its text.
    EXPECT_EQ(1320, request.endCommand(QXLRequestErrorData(1320, "Migration failed")));
    EXPECT_STREQ("Migration failed", getErrorMessage());
    // The first endCommand closes the command, so a second one fails.
    EXPECT_EQ(-1, request.endCommand(QXLRequestErrorData())) << "closed once";

    request.beginCommand();
    int value = 42;
    // The writer data is handed to the request, which stores the written int in its answer message
    // under id 1704, where an iterator reads it back.
    ASSERT_EQ(0, request.endCommandWithAnswer(
                     newQXLWriterData(value, QXLDefaultWriter<int>::type(), 1704), QXLRequestErrorData()));
    ASSERT_NE(nullptr, request.getAnswer());
    QXLMessageIterator it(request.getAnswer());
    int read = 0;
    EXPECT_EQ(0, it.getValue(read, 1704));
    EXPECT_EQ(42, read);

    // The writer handed over without an open command is still freed (ASan).
    EXPECT_EQ(-1, request.endCommandWithAnswer(newQXLWriterData(value, QXLDefaultWriter<int>::type(), 1),
                                               QXLRequestErrorData()));
}

// The handler installed with sync() learns how each command ended.
TEST(QXLRequestLocalCommand, TheHandlerReceivesTheOutcome)
{
    struct Outcomes : QXLRequestHandlerPrototype {
        // Each success is logged as "ok" and each error as its code and text, in the order the
        // commands ended.
        void handleOk() override { seen.push_back("ok"); }
        void handleError(const QXLRequestErrorData& data) override
        {
            seen.push_back(std::to_string(data.code) + " " + data.text);
        }
        std::vector<std::string> seen;
    };
    struct Party : QXLRequestModificatorLocal<Party> {
        Party() : QXLRequestModificatorLocal<Party>(nullptr) {}
        // The party returns itself, and its option methods hand back this pointer.
        Party* getThis() override { return this; }
    };
    Party party;
    boost::intrusive_ptr<Outcomes> outcomes(new Outcomes);
    // sync installs the handler: each end then calls handleOk for an empty record or handleError
    // with the record, whether or not an answer is given.
    party.sync(outcomes, "");
    party.beginCommand();
    party.endCommand(QXLRequestErrorData(1320, "Migration failed"));
    party.beginCommand();
    party.endCommand(QXLRequestErrorData());
    party.beginCommand();
    int value = 1;
    party.endCommandWithAnswer(newQXLWriterData(value, QXLDefaultWriter<int>::type(), 1704), QXLRequestErrorData());
    party.progress(false);  // outcomes still arrive
    party.beginCommand();
    // A null answer with an error record is reported as that error.
    party.endCommandWithAnswer(nullptr, QXLRequestErrorData(5, "no space"));
    EXPECT_EQ((std::vector<std::string>{"1320 Migration failed", "ok", "ok", "5 no space"}), outcomes->seen);
}
