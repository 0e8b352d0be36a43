// The command of a local party: opened, then closed with a record or an answer.
#include <QXL/QXLError.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLRequest.h>
#include <QXL/QXLWriterTemplates.h>

#include <gtest/gtest.h>

using namespace QXL;

TEST(QXLRequestLocalCommand, EndsWithTheRecordOrTheAnswer)
{
    QXLRequestLocal request(nullptr);
    EXPECT_EQ(-1, request.endCommand(QXLRequestErrorData())) << "no command open";

    request.beginCommand();
    EXPECT_EQ(1320, request.endCommand(QXLRequestErrorData(1320, "Migration failed")));
    EXPECT_STREQ("Migration failed", getErrorMessage());
    EXPECT_EQ(-1, request.endCommand(QXLRequestErrorData())) << "closed once";

    request.beginCommand();
    int value = 42;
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
