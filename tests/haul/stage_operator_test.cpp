// A stage operator on the stage-operator base: the party made per request, its
// parameters read from the request, the reply from the stage's command record.
#include <QXL/QXLError.h>
#include <QXL/QXLHaulOperator.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLOpSync.h>
#include <QXL/QXLTransferTypes.h>
#include <QXL/QXLWriterTemplates.h>

#include <gtest/gtest.h>

#include "haul_support.h"

#include <memory>
#include <string>
#include <vector>

using namespace QXL;

namespace {

using HaulTest::MessageSP;
using HaulTest::newMessage;

// What the parties of the test saw.
struct Seen {
    std::vector<std::string> backupIds;
    int parties = 0;
};
// Global, because parties are made inside the operator; each test resets it before it starts.
Seen seen;

// A local restore serializer: "getPort" answers 1704, "getSession" fails.
class TestParty : public QXLHaulSerializerPrototype, public QXLHaulSerializerBaseLocalPrototype {
public:
    // Counting in the constructor shows how many parties the operator made.
    explicit TestParty(QXLAccessProviderSP access) : QXLHaulSerializerBaseLocalPrototype(access) { ++seen.parties; }
    QXLHaulSerializerBasePrototype* getThis() override { return this; }

    int getPort(int* port)
    {
        beginCommand();
        auto* params = dynamic_cast<QXLRestoreSerializerParams*>(getParams().get());
        seen.backupIds.push_back(params != nullptr ? params->backupId : "<none>");
        // The progress travels through the access provider to the callback of the request scope in
        // stage().
        getContextLocal()->freportProgress("%s", "reading the port");
        *port = 7301;
        // With empty error data the reply code is "0", and the answer goes into the reply under
        // key 1704.
        return endCommandWithAnswer(newQXLWriterData(*port, QXLWriterInt(), 1704), QXLRequestErrorData());
    }
    int getSession(std::string*)
    {
        beginCommand();
        setErrorMessage("Not logged into the server");
        // Code -1 with an empty text: the reply carries -1, error "1", and the error text set just
        // before.
        return endCommand(QXLRequestErrorData(-1, std::string()));
    }
    int forget()
    {
        beginCommand();
        // Returning without ending the command leaves no record, and the reply then reports an
        // error.
        return 0;  // ends without a record
    }
};

class TestStageOperator : public QXLHaulControlOperatorPrototype {
public:
    TestStageOperator()
    {
        // Rows map request names to handlers, and a row with an empty name ends the table;
        // handleIncoming dispatches by these names.
        static const QXLOpMethodEntry rows[] = {
            {"getPort", method(&TestStageOperator::getPort), 0, nullptr},
            {"getSession", method(&TestStageOperator::getSession), 0, nullptr},
            {"needsOptions", method(&TestStageOperator::needsOptions), 0, nullptr},
            {"forget", method(&TestStageOperator::forget), 0, nullptr},
            {"", nullptr, 0, nullptr},
        };
        addMethods(rows);
    }

    // Used when a request carries no parameters, which is how a party gets a backupId that is
    // empty.
    QXLHaulParamsSP newParams() override { return QXLHaulParamsSP(new QXLRestoreSerializerParams); }
    int deserializeParams(const QXLMessageIterator* it, QXLHaulParamsSP params) override
    {
        auto* p = dynamic_cast<QXLRestoreSerializerParams*>(params.get());
        // Parameters of any other type are refused with -1; otherwise the object is read from key
        // 0.
        return p == nullptr ? -1 : it->getObj(*p, 0);
    }
    int serializeParams(QXLHaulParamsSP params, QXLMessageIterator* it) override
    {
        auto* p = dynamic_cast<QXLRestoreSerializerParams*>(params.get());
        return p == nullptr ? -1 : it->putObj(*p, 0);
    }
    QXLHaulPartySP createSerializer() override
    {
        // The access is bound to this operator, and progress is left unmuted so that
        // freportProgress reaches the requester.
        boost::intrusive_ptr<QXLOpSyncAccessPrototype> access =
            QXLOpSyncAccessPrototype::createInstance("", QXLOperatorSP(this));
        access->muteProgress(false);
        return QXLHaulPartySP(new TestParty(access));
    }

    // Null when no party is attached to the current request.
    TestParty* party() { return dynamic_cast<TestParty*>(getCurrentParty().get()); }

    void getPort(QXLMessageIterator*, QXLMessageIterator*)
    {
        int port;
        if (TestParty* p = party())
            p->getPort(&port);
    }
    void getSession(QXLMessageIterator*, QXLMessageIterator*)
    {
        std::string session;
        if (TestParty* p = party())
            p->getSession(&session);
    }
    void needsOptions(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        int value = 0;
        // A missing key 1260 gives a 400 error in the reply, and the party is never asked to do
        // anything.
        if (in->getValue(value, 1260) != 0)
            addError(out, QXLErrors, 400, "param required");
    }
    void forget(QXLMessageIterator*, QXLMessageIterator*)
    {
        if (TestParty* p = party())
            p->forget();
    }
};

struct Reply {
    MessageSP message;
    std::string code, text, error;
    std::vector<std::string> progress;
};

// Sends one stage request (with the parameters of backupId unless empty).
Reply stage(TestStageOperator& op, const std::string& name, const std::string& backupId, bool garbageParams = false)
{
    MessageSP request = newMessage();
    QXLMessageIterator in(request.get());
    if (garbageParams) {
        // A parameters child holding a bare value that the parameters reader cannot parse as an
        // object.
        in.addChild(std::string(QXLHaulControlOperatorPrototype::HAUL_PARAMS));
        in.putValue(std::string("not a location"), 1);
        in.leaveChild();
    } else if (!backupId.empty()) {
        auto params = boost::shared_ptr<QXLRestoreSerializerParams>(new QXLRestoreSerializerParams);
        params->backupId = backupId;
        in.addChild(std::string(QXLHaulControlOperatorPrototype::HAUL_PARAMS));
        EXPECT_EQ(0, op.serializeParams(params, &in));
        in.leaveChild();
    }
    Reply reply;
    reply.message = newMessage();
    {
        // The scope makes this request current and collects its progress texts; it ends before the
        // headers are read.
        QXLOpRequestScope scope(request.get(), name, [&reply](const QXLRequestProgressData& data) {
            reply.progress.push_back(data.text);
        });
        QXLMessageIterator req(request.get());
        QXLMessageIterator out(reply.message.get());
        op.handleIncoming(name, &req, &out);
    }
    reply.message->getHeader(QXL_REPLY_CODE, reply.code);
    reply.message->getHeader(QXL_REPLY_TEXT, reply.text);
    reply.message->getHeader(QXL_REPLY_ERROR, reply.error);
    return reply;
}

TEST(StageOperator, AnswersEachStageFromItsPartysCommandRecord)
{
    seen = Seen();
    boost::intrusive_ptr<TestStageOperator> op(new TestStageOperator);

    Reply port = stage(*op, "getPort", "7c9e6679@42");
    EXPECT_EQ("0", port.code);
    EXPECT_EQ("", port.error);
    int answered = 0;
    EXPECT_EQ(0, QXLMessageIterator(port.message.get()).getValue(answered, 1704));
    EXPECT_EQ(7301, answered);
    EXPECT_EQ(std::vector<std::string>{"reading the port"}, port.progress) << "the party's progress reaches the requester";

    Reply session = stage(*op, "getSession", "7c9e6679@42");
    EXPECT_EQ("-1", session.code);
    EXPECT_EQ("1", session.error);
    EXPECT_EQ("Not logged into the server", session.text);

    // An unknown stage name gives 3304 with error "1", and no party is made for it.
    Reply unknown = stage(*op, "get_backup_type", "7c9e6679@42");
    EXPECT_EQ("3304", unknown.code);
    EXPECT_EQ("1", unknown.error);

    Reply missing = stage(*op, "needsOptions", "7c9e6679@42");
    EXPECT_EQ("400", missing.code);
    EXPECT_EQ("param required", missing.text);

    Reply noRecord = stage(*op, "forget", "");
    EXPECT_EQ("1", noRecord.error);
    EXPECT_NE("0", noRecord.code);

    // getPort, getSession, needsOptions and forget each made one party.
    EXPECT_EQ(4, seen.parties) << "one party per known stage request, none for an unknown stage";
    EXPECT_FALSE(op->getCurrentParty()) << "the party goes with its request";
}

TEST(StageOperator, ReadsTheParametersOfEachRequest)
{
    seen = Seen();
    boost::intrusive_ptr<TestStageOperator> op(new TestStageOperator);
    EXPECT_EQ("0", stage(*op, "getPort", "vm-a@1").code);
    EXPECT_EQ("0", stage(*op, "getPort", "vm-b@2").code);
    // With no parameters in the request, the party gets fresh ones, so an empty backupId is
    // recorded.
    EXPECT_EQ("0", stage(*op, "getPort", "").code);
    EXPECT_EQ((std::vector<std::string>{"vm-a@1", "vm-b@2", ""}), seen.backupIds)
        << "without parameters the party gets fresh ones";

    Reply garbage = stage(*op, "getPort", "", true);
    // The unreadable parameters give 400, and the stage body never runs.
    EXPECT_EQ("400", garbage.code);
    EXPECT_EQ(3u, seen.backupIds.size()) << "the stage does not run on unreadable parameters";
}

}  // namespace
