// The IP director filling marked adapter addresses from the in-memory pool.
#include <QXL/IPAutoAllocation.h>
#include <QXL/QXLError.h>
#include <QXL/QXLValueTypes.h>

#include <gtest/gtest.h>

using namespace QXL;

namespace {

typedef QXLIPAddress Address;

// addresses is what the director reads and rewrites in place; recorded lists, in call order, the
// address of each allocation passed to set().
struct Adapter {
    std::vector<Address> addresses;
    std::vector<std::string> recorded;  // what set() was told
};

// A builder over a list of adapters, as the plug-in's builder is over the
// network devices of a configuration.
struct Builder {
    // Builder offers what Director<Builder> uses: begin/end over adapters, get returning a mutable
    // address list, and set called with each allocation for an adapter.
    typedef std::vector<Adapter>::iterator iterator;
    iterator begin() { return adapters.begin(); }
    iterator end() { return adapters.end(); }
    std::vector<Address>& get(iterator it) { return it->addresses; }
    void set(const QXLIPPoolAllocation& allocation, iterator it) { it->recorded.push_back(allocation.address); }
    std::vector<Adapter> adapters;
};

typedef IPAutoAllocation::Director<Builder> Director;

// Each text becomes an address with an empty mask, so a filled slot shows by its mask from the
// pool.
Adapter adapter(std::initializer_list<const char*> texts)
{
    Adapter a;
    for (const char* text : texts)
        a.addresses.push_back(QXLIPAddress(text, ""));
    return a;
}

class IPDirector : public ::testing::Test {
protected:
    // The pool is a process-wide singleton, so it is emptied before and after each test to keep
    // addresses from leaking between tests.
    void SetUp() override { pool.clear(); }
    void TearDown() override { pool.clear(); }
    void fill(std::initializer_list<const char*> addresses)
    {
        // A fatal assertion inside this helper returns only from fill, so the calling test goes on
        // after a failed add.
        for (const char* address : addresses)
            ASSERT_EQ(0, pool.add(address, "255.255.255.0"));
    }
    QXLIPPool& pool = QXLIPPool::instance();
    // The exact text that marks an address slot to be filled from the pool.
    const std::string mark = IPAutoAllocation::Utility::mark();
};

}  // namespace

TEST_F(IPDirector, FirstMarkReceivesTheLastAllocation)
{
    fill({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    Builder builder;
    builder.adapters.push_back(adapter({mark.c_str(), "192.168.1.5", mark.c_str()}));
    Director director(nullptr);
    ASSERT_EQ(0, director.assign(builder));

    const std::vector<Address>& a = builder.adapters[0].addresses;
    EXPECT_EQ("10.0.0.2", a[0].address);
    EXPECT_EQ("255.255.255.0", a[0].mask);
    EXPECT_EQ("192.168.1.5", a[1].address);
    EXPECT_EQ("", a[1].mask);
    EXPECT_EQ("10.0.0.1", a[2].address);
    EXPECT_EQ((std::vector<std::string>{"10.0.0.2", "10.0.0.1"}), builder.adapters[0].recorded);
    EXPECT_EQ(1u, pool.freeCount());
}

TEST_F(IPDirector, OnlyTheExactMarkIsSelected)
{
    // select accepts the mark text only as an exact match: another case, added spaces, suffixes or
    // an empty string are all rejected.
    EXPECT_TRUE(Director::select(mark));
    std::string upper = mark;
    for (char& c : upper)
        c = static_cast<char>(toupper(c));
    for (const std::string& text : {upper, " " + mark, mark + "/24", "10.0.0.1 " + mark, std::string()})
        EXPECT_FALSE(Director::select(text)) << text;
}

TEST_F(IPDirector, AdapterWithoutMarksDoesNotContactThePool)
{
    // An empty pool would fail any request: success shows it was not asked.
    Builder builder;
    builder.adapters.push_back(adapter({"10.1.1.1"}));
    builder.adapters.push_back(adapter({}));
    // Neither an adapter without marks nor one without addresses asks the pool, so assign returns
    // 0 even with the pool empty.
    EXPECT_EQ(0, Director(nullptr).assign(builder));
    EXPECT_EQ("10.1.1.1", builder.adapters[0].addresses[0].address);
}

TEST_F(IPDirector, PoolFailureOnTheSecondAdapterKeepsTheFirstFilled)
{
    fill({"10.0.0.1"});
    Builder builder;
    builder.adapters.push_back(adapter({mark.c_str()}));
    builder.adapters.push_back(adapter({mark.c_str()}));
    builder.adapters.push_back(adapter({mark.c_str()}));
    // One free address, three adapters with one mark each: the first adapter is filled, the
    // request for the second fails, and assign returns -1 with the pool's error message.
    EXPECT_EQ(-1, Director(nullptr).assign(builder));
    EXPECT_EQ("The IP pool has no free address", std::string(getErrorMessage()));
    EXPECT_EQ("10.0.0.1", builder.adapters[0].addresses[0].address);
    EXPECT_EQ(mark, builder.adapters[1].addresses[0].address);
    EXPECT_EQ(mark, builder.adapters[2].addresses[0].address);
    // After the failure assign stops, so the third adapter keeps its mark and set() is never
    // called for it.
    EXPECT_TRUE(builder.adapters[2].recorded.empty());
}

TEST_F(IPDirector, FewerAllocationsThanMarksLeaveTheRestMarked)
{
    fill({"10.0.0.9"});
    Builder builder;
    builder.adapters.push_back(adapter({mark.c_str(), mark.c_str()}));
    // One free address for two marks still returns 0: as the pool test below shows, a request
    // larger than the free count succeeds with fewer addresses, and the extra mark stays.
    EXPECT_EQ(0, Director(nullptr).assign(builder));
    EXPECT_EQ("10.0.0.9", builder.adapters[0].addresses[0].address);
    EXPECT_EQ(mark, builder.adapters[0].addresses[1].address);
}

TEST_F(IPDirector, DirectorHoldsItsAccessProvider)
{
    struct Access : QXLAccessProviderPrototype {};
    QXLAccessProviderSP access(new Access);
    {
        Director director(access);
        // The director holds a reference to its provider for its whole lifetime and releases it
        // when destroyed.
        EXPECT_EQ(2, access->refCount());
    }
    EXPECT_EQ(1, access->refCount());
}

TEST_F(IPDirector, PoolHandsOutEachAddressOnceAndTakesItBack)
{
    fill({"10.0.0.1", "10.0.0.2"});
    // Adding an address already in the pool fails even with another mask, and an empty address is
    // refused.
    EXPECT_EQ(-1, pool.add("10.0.0.1", "255.0.0.0"));
    EXPECT_EQ(-1, pool.add("", ""));
    std::vector<QXLIPPoolAllocation> got;
    // A request for 5 with 2 free returns 0 and hands out both; with none free a request for 1
    // fails, while a request for 0 still succeeds.
    ASSERT_EQ(0, pool.allocate(5, got));
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(-1, pool.allocate(1, got));
    EXPECT_EQ(0, pool.allocate(0, got));
    // A release puts the address back once; releasing it again, or releasing an address never
    // added, returns -1.
    EXPECT_EQ(0, pool.release("10.0.0.2"));
    EXPECT_EQ(-1, pool.release("10.0.0.2"));
    EXPECT_EQ(-1, pool.release("10.9.9.9"));
    std::vector<QXLIPPoolAllocation> again;
    // The released address is now the only free one, so the next allocation returns it.
    ASSERT_EQ(0, pool.allocate(1, again));
    EXPECT_EQ("10.0.0.2", again[0].address);
}
