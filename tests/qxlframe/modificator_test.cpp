// Request options through the modificators of a local functional.
#include <QXL/QXLFunctional.h>
#include <QXL/QXLRequestModificator.h>

#include <gtest/gtest.h>

using namespace QXL;

namespace {

// A functional interface built the framework's way: a domain base and the
// interface deriving virtually from its modificator and from the base.
class QXLTestMBase : public QXLFunctional {
public:
    virtual int work() = 0;
};

// Both bases are virtual, so the modificator and QXLTestMBase parts are shared with
// QXLTestMLocal's bases; getThis returns that shared interface.
class QXLTestM : public virtual QXLRequestModificator<QXLTestM>, public virtual QXLTestMBase {
public:
    QXLTestM* getThis() override { return this; }
};

// Joins the local modificator implementation to the interface: the constructor passes the access
// provider to the modificator, and work gives a fixed 7.
class QXLTestMLocal : public QXLRequestModificatorLocal<QXLTestM>, public virtual QXLTestM {
public:
    explicit QXLTestMLocal(QXLAccessProviderSP access) : QXLRequestModificatorLocal<QXLTestM>(access) {}
    int work() override { return 7; }
};

struct Handler : QXLRequestHandlerPrototype {
    // Counts progress deliveries, so a test can show that a call reported nothing.
    void onProgress(const QXLRequestProgressData&) override { ++calls; }
    int calls = 0;
};

struct Connection : QXLConnectionPrototype {};

}  // namespace

TEST(QXLRequestModificatorLocal, EveryOptionReturnsGetThis)
{
    QXLTestMLocal local(nullptr);
    QXLTestM* self = local.getThis();
    // getThis answers the local object seen through its interface, and every option must return
    // this same pointer.
    ASSERT_EQ(static_cast<QXLTestM*>(&local), self);
    QXLRequestHandlerSP handler(new Handler);
    // Each option returns getThis, so options chain and a domain call such as work can follow on
    // the result.
    EXPECT_EQ(self, local.async(handler, "a"));
    EXPECT_EQ(self, local.sync(handler, ""));
    EXPECT_EQ(self, local.timeout(5, true));
    EXPECT_EQ(self, local.remote("peer", true));
    EXPECT_EQ(self, local.priority(3));
    EXPECT_EQ(self, local.exclusive());
    EXPECT_EQ(self, local.connection(new Connection));
    EXPECT_EQ(self, local.progress(false));
    EXPECT_EQ(self, local.log(false));
    EXPECT_EQ(self, local.session("s"));
    EXPECT_EQ(self, local.store());
    EXPECT_EQ(7, local.sync(handler, "")->work()) << "calls go on through the returned interface";
}

TEST(QXLRequestModificatorLocal, RecordsLocalOptionsAndIgnoresAgentOnes)
{
    QXLTestMLocal local(nullptr);
    QXLRequestContextSP context = local.getContext();
    // A copy taken before the agent-only options, compared field by field after them.
    QXLRequestOptions before = context->getOptions();

    // remote, exclusive, connection and session are accepted and chain, but leave the recorded
    // options unchanged; no connection is stored.
    local.remote("peer", true)->exclusive()->connection(new Connection)->session("sid");
    QXLRequestOptions after = context->getOptions();
    EXPECT_EQ(before.remoteTarget, after.remoteTarget);
    EXPECT_EQ(before.remote, after.remote);
    EXPECT_EQ(before.exclusive, after.exclusive);
    EXPECT_FALSE(after.connection);
    EXPECT_EQ(before.session, after.session);

    QXLRequestHandlerSP handler(new Handler);
    // Each of these is recorded in the context; async also stores the handler and command name and
    // leaves synchronous false.
    local.timeout(30000, true)->priority(2)->progress(false)->log(false)->store()->async(handler, "create");
    QXLRequestOptions options = context->getOptions();
    EXPECT_EQ(30000, options.timeout);
    EXPECT_TRUE(options.timeoutFlag);
    EXPECT_EQ(2, options.priority);
    EXPECT_FALSE(options.progress);
    EXPECT_FALSE(options.log);
    EXPECT_TRUE(options.store);
    EXPECT_EQ(handler, options.handler);
    EXPECT_EQ("create", options.commandName);
    EXPECT_FALSE(options.synchronous);

    // sync with an empty name keeps the name given to async.
    local.sync(handler, "");
    EXPECT_EQ("create", context->getCommandName());
    EXPECT_TRUE(context->getOptions().synchronous);
    // The handler given to sync is also the one progress is delivered to.
    EXPECT_EQ(handler, local.getProgressHandler());
    EXPECT_EQ(context, QXLRequestContextSP(local.getContextLocal()));
}

TEST(QXLRequestModificatorLocal, TransactionsAreNoOpsThatLeaveTheHandlerAlone)
{
    QXLTestMLocal local(nullptr);
    boost::intrusive_ptr<Handler> handler(new Handler);
    // Both transaction calls return 0 without touching the handler: it is not called, not retained
    // (count stays 1) and not installed for progress.
    EXPECT_EQ(0, local.beginTransaction());
    EXPECT_EQ(0, local.endTransaction(handler));
    EXPECT_EQ(0, handler->calls);
    EXPECT_EQ(1, handler->refCount());
    EXPECT_FALSE(local.getProgressHandler());
}

TEST(QXLRequestLocal, KeepsAndReleasesItsAccessProvider)
{
    struct Access : QXLAccessProviderPrototype {};
    QXLAccessProviderSP access(new Access);
    {
        QXLTestMLocal local(access);
        // access() returns the provider given to the constructor; the object holds a reference
        // while alive and releases it when destroyed.
        EXPECT_EQ(access, local.access());
        EXPECT_EQ(2, access->refCount());
    }
    EXPECT_EQ(1, access->refCount());
    QXLTestMLocal empty(nullptr);
    EXPECT_FALSE(empty.access());
}
