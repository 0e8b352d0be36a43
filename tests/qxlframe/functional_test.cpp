// Reference counting, multiplexer registration, local factories and the
// process-wide functionality kit.
#include <QXL/QXLFunctional.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace QXL;

namespace {

// Counts how often objects of this type are destroyed.
struct Counted : QXLRefCounter {
    // Counted points at a counter owned by the test, so the count can still be read after the
    // object has deleted itself.
    explicit Counted(int* deaths) : deaths(deaths) {}
    // Each destruction adds one to the external counter, so tests tell "not deleted" (0) from
    // "deleted once" (1) from "deleted twice" (2).
    ~Counted() override { ++*deaths; }
    int* deaths;
};

// An empty subclass, enough to create a concrete access provider whose reference count the tests
// can watch.
struct FunctionalAccess : QXLAccessProviderPrototype {};

struct Widget {
    virtual ~Widget() = default;
    virtual std::string kind() const = 0;
};
typedef boost::shared_ptr<Widget> WidgetSP;

struct LocalWidget : Widget {
    // The widget keeps its own reference to the provider, so a test can check that the factory
    // passed it through and that the widget holds it while alive.
    explicit LocalWidget(QXLAccessProviderSP access) : access(std::move(access)) {}
    std::string kind() const override { return "local"; }
    QXLAccessProviderSP access;
};

struct RemoteWidget : Widget {
    explicit RemoteWidget(const QXLEID& node) : node(node) {}
    std::string kind() const override { return "remote " + node.toString(); }
    QXLEID node;
};

struct RemoteWidgetFactory : QXLFunctionalFactoryAgent<WidgetSP> {
    // Both overloads build a RemoteWidget for the given node and ignore the provider; the string
    // overload drops its extra argument and forwards.
    WidgetSP createNew(const QXLEID& node, QXLAccessProviderSP) override { return WidgetSP(new RemoteWidget(node)); }
    WidgetSP createNew(const QXLEID& node, QXLAccessProviderSP access, const std::string&) override
    {
        return createNew(node, access);
    }
};

// OtherWidget answers "other", so kind() would show it if the second, refused factory had replaced
// the first.
struct OtherWidget : LocalWidget {
    using LocalWidget::LocalWidget;
    std::string kind() const override { return "other"; }
};

}  // namespace

TEST(QXLRefCounter, DeletesExactlyOnceWhenTheLastReferenceGoes)
{
    int deaths = 0;
    // The counts below rely on a new object starting at zero references: two addRef calls and one
    // release leave 1, and the second release reaches 0 and deletes.
    Counted* object = new Counted(&deaths);
    object->addRef();
    object->addRef();
    object->release();  // 2 -> 1
    EXPECT_EQ(0, deaths);
    EXPECT_EQ(1, object->refCount());
    object->release();  // 1 -> 0
    EXPECT_EQ(1, deaths);
}

TEST(QXLRefCounter, IntrusivePointersShareOneCount)
{
    int deaths = 0;
    {
        boost::intrusive_ptr<Counted> first(new Counted(&deaths));
        // The second pointer is typed as the base but raises the same count inside the object, so
        // it reads 2 and resetting first alone deletes nothing.
        boost::intrusive_ptr<QXLRefCounter> second(first);
        EXPECT_EQ(2, first->refCount());
        first.reset();
        EXPECT_EQ(0, deaths);
    }
    // Leaving the scope drops the second pointer, which holds the last reference.
    EXPECT_EQ(1, deaths);
}

TEST(QXLRefCounter, ConcurrentReleasesDeleteOnce)
{
    int deaths = 0;
    const int threads = 8, perThread = 1000;
    Counted* object = new Counted(&deaths);
    // Adds exactly threads * perThread references (8 * 1000 = 8000), the same number the workers
    // release, so only the very last release brings the count to zero.
    for (int i = 0; i < threads * perThread; ++i)
        object->addRef();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([object] {
            for (int i = 0; i < perThread; ++i)
                object->release();
        });
    for (std::thread& worker : workers)
        worker.join();
    // Exactly one deletion shows that among 8000 concurrent decrements exactly one thread saw the
    // count reach zero and none was lost.
    EXPECT_EQ(1, deaths);
}

TEST(QXLFunctionalMultiplexer, TakenNameKeepsTheFirstFactory)
{
    QXLFunctionalMultiplexer<WidgetSP> multiplexer;
    typedef QXLFunctionalMultiplexer<WidgetSP>::LocalFactorySP FactorySP;
    FactorySP first(new QXLFunctionalFactoryLocalImpl<WidgetSP, LocalWidget>);
    FactorySP second(new QXLFunctionalFactoryLocalImpl<WidgetSP, OtherWidget>);

    // The first registration of a name returns 0; a second one under the same name returns -1 and
    // the first factory stays registered.
    EXPECT_EQ(0, multiplexer.registerLocalFactory(first, "talvane"));
    EXPECT_EQ(-1, multiplexer.registerLocalFactory(second, "talvane"));
    EXPECT_EQ(first, multiplexer.localFactory("talvane"));
    // A use count of 1 means only the test's own pointer holds the refused factory, so the
    // multiplexer kept no copy.
    EXPECT_EQ(1, second.use_count()) << "the refused factory must not be stored";
    EXPECT_EQ("local", multiplexer.createLocal("talvane", nullptr)->kind());

    // Unregistering drops the multiplexer's copy: first goes back to one owner, and both lookup
    // and createLocal on the name give empty pointers.
    multiplexer.unregisterLocalFactory("talvane");
    EXPECT_FALSE(multiplexer.localFactory("talvane"));
    EXPECT_EQ(1, first.use_count());
    EXPECT_FALSE(multiplexer.createLocal("talvane", nullptr));
}

TEST(QXLFunctionalMultiplexer, UnregisteringAnAbsentNameChangesNothing)
{
    QXLFunctionalMultiplexer<WidgetSP> multiplexer;
    QXLFunctionalMultiplexer<WidgetSP>::LocalFactorySP factory(
        new QXLFunctionalFactoryLocalImpl<WidgetSP, LocalWidget>);
    ASSERT_EQ(0, multiplexer.registerLocalFactory(factory, "talvane"));
    // Neither an unknown local name nor the same name in the agent table touches the local
    // registration, which stays the single entry.
    multiplexer.unregisterLocalFactory("other");
    multiplexer.unregisterAgentFactory("talvane");
    ASSERT_EQ(1u, multiplexer.localFactories().size());
    EXPECT_EQ(factory, multiplexer.localFactory("talvane"));
}

TEST(QXLFunctionalMultiplexer, AgentFactoriesMakeFunctionalsForANode)
{
    QXLFunctionalMultiplexer<WidgetSP> multiplexer;
    QXLFunctionalMultiplexer<WidgetSP>::AgentFactorySP factory(new RemoteWidgetFactory);
    ASSERT_EQ(0, multiplexer.registerAgentFactory(factory, "talvane"));
    EXPECT_EQ(-1, multiplexer.registerAgentFactory(
                      QXLFunctionalMultiplexer<WidgetSP>::AgentFactorySP(new RemoteWidgetFactory), "talvane"));
    QXLEID node(0, 0x42);
    // createAgent hands the node to the agent factory's createNew, and RemoteWidget reports that
    // node in kind().
    WidgetSP remote = multiplexer.createAgent("talvane", node, nullptr);
    ASSERT_TRUE(remote);
    EXPECT_EQ("remote " + node.toString(), remote->kind());
    EXPECT_FALSE(multiplexer.createLocal("talvane", nullptr)) << "local and agent factories are apart";
    multiplexer.unregisterAgentFactory("talvane");
    EXPECT_FALSE(multiplexer.createAgent("talvane", node, nullptr));
}

TEST(QXLFunctionalFactoryLocalImpl, CreatesWithTheAccessProviderEvenWhenEmpty)
{
    QXLFunctionalFactoryLocalImpl<WidgetSP, LocalWidget> factory;
    // An empty provider is accepted: the factory still builds the widget and stores the empty
    // pointer in it.
    WidgetSP empty = factory.createNew(QXLAccessProviderSP());
    ASSERT_TRUE(empty);
    EXPECT_FALSE(static_cast<LocalWidget&>(*empty).access);

    QXLAccessProviderSP access(new FunctionalAccess);
    WidgetSP widget = factory.createNew(access);
    ASSERT_TRUE(widget);
    EXPECT_EQ(access, static_cast<LocalWidget&>(*widget).access);
    // 2 is the test's pointer plus the copy held by the widget; resetting the widget brings it
    // back to 1.
    EXPECT_EQ(2, access->refCount());
    widget.reset();
    EXPECT_EQ(1, access->refCount()) << "the functional releases its provider";
}

TEST(QXLLibFunctionality, OneKitPerProcessAcrossSharedObjects)
{
    // Loaded the way the agent loads plug-ins, and never unloaded.
    void* module = dlopen(QXLFRAME_KIT_PROBE, RTLD_NOW | RTLD_GLOBAL);
    // When the shared object fails to load, dlerror's text is attached to the failure.
    ASSERT_NE(nullptr, module) << dlerror();
    typedef void* (*Probe)();
    // Looks up the C-linkage probe in the loaded object; it returns the kit pointer as that object
    // sees it.
    Probe probe = reinterpret_cast<Probe>(dlsym(module, "qxlframeKitProbe"));
    ASSERT_NE(nullptr, probe);
    // Equal addresses mean the test binary and the loaded object use one kit, not a separate copy
    // each.
    EXPECT_EQ(static_cast<void*>(QXLLibFunctionality::kit()), probe());
    // The kit's environment and computer multiplexers must be separate objects.
    EXPECT_NE(static_cast<void*>(QXLLibFunctionality::kit()->getEnvMMultiplexer()),
              static_cast<void*>(QXLLibFunctionality::kit()->getComputerMMultiplexer()));
}
