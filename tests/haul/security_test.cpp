// Rights of the current request's client against the rights configuration.
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLSecurity.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace QXL;

namespace {

// LISTED appears in the peer configuration below; UNLISTED appears nowhere.
const char* const LISTED = "b1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b";
const char* const UNLISTED = "c1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b";

// A parse failure is reported through EXPECT_EQ, but an identifier is still returned.
QXLEID eidOf(const char* text)
{
    QXLEID id;
    EXPECT_EQ(0, id.fromString(text));
    return id;
}

// Reads rights from a configuration text; the result of fromConfiguration.
int rightsFrom(const std::string& agentElements, QXLRights& rights)
{
    // The given elements are wrapped in an agent element inside a message text, which is loaded
    // and handed to fromConfiguration from an iterator at its root.
    std::shared_ptr<QXLMessage> message(QXLMessage::getFactory()->createNew(), [](QXLMessage* m) { m->destroy(); });
    const std::string text = "<?xml version=\"1.0\"?><qxl-message format=\"1\"><e name=\"agent\">" + agentElements +
                             "</e></qxl-message>";
    EXPECT_EQ(0, message->load(text, 0)) << getErrorMessage();
    std::unique_ptr<QXLMessageIterator> it(message->createIterator());
    return QXLRights::fromConfiguration(*it, rights);
}

class SecurityTest : public ::testing::Test {
protected:
    // Rights are set process-wide, so each test resets them to keep its rights from reaching the
    // next one.
    void TearDown() override { setAccessRights(QXLRights()); }
};

TEST_F(SecurityTest, ClientsHoldTheRightsTheConfigurationGivesThem)
{
    // The peer entry allows rights 72 and 76 to LISTED, written with a comma separator.
    const std::string peer = std::string("<e name=\"peer\"><e name=\"node\">") + LISTED +
                             "</e><e name=\"allow\">72, 76</e></e>";
    const struct {
        const char* name;
        std::string rights;  // the children of /agent/rights
        QXLClientIdentity client;
        int right;
        bool granted;
    } cases[] = {
        {"local, no configuration", "", QXLClientIdentity::local(), 72, true},
        {"local, unrestricted", peer, QXLClientIdentity::local(), 414, true},
        {"local, restricted, listed", "<e name=\"local\">72 76</e>", QXLClientIdentity::local(), 76, true},
        {"local, restricted, not listed", "<e name=\"local\">72 76</e>", QXLClientIdentity::local(), 75, false},
        {"local, restricted to nothing", "<e name=\"local\"/>", QXLClientIdentity::local(), 72, false},
        {"listed peer, listed right", peer, QXLClientIdentity::peer(eidOf(LISTED)), 72, true},
        {"listed peer, other right", peer, QXLClientIdentity::peer(eidOf(LISTED)), 73, false},
        {"unlisted peer", peer, QXLClientIdentity::peer(eidOf(UNLISTED)), 72, false},
        {"peer, no configuration", "", QXLClientIdentity::peer(eidOf(LISTED)), 72, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QXLRights rights;
        // With no rights text there is no rights element at all; from the cases, local clients may
        // then do anything and peers nothing.
        const std::string config = c.rights.empty() ? std::string() : "<e name=\"rights\">" + c.rights + "</e>";
        ASSERT_EQ(0, rightsFrom(config, rights)) << getErrorMessage();
        // The rights are set for the whole process, while the client comes from the scope on the
        // next line.
        setAccessRights(rights);
        QXLClientScope scope(c.client);
        EXPECT_EQ(c.granted, Security::can(c.right));
        EXPECT_EQ(!c.granted, Security::cannot(c.right));
        // accessCheck returns 0 when the right is granted, both without a node and with the local
        // node.
        EXPECT_EQ(c.granted, Security::context()->accessCheck(c.right) == 0);
        EXPECT_EQ(c.granted, Security::context()->accessCheck(QXLConfiguration::getLocalEID(), c.right) == 0);
    }
}

TEST_F(SecurityTest, TheClientIsThatOfTheScopeAndLocalOutsideAny)
{
    QXLRights rights;
    rights.allowPeer(eidOf(LISTED), {72});
    rights.restrictLocal({1});
    setAccessRights(rights);
    // Outside any scope, the client is local and is held to the local restriction, which allows
    // only right 1.
    EXPECT_TRUE(QXLClientScope::current().isLocal());
    EXPECT_TRUE(Security::cannot(72));
    {
        QXLClientScope outer(QXLClientIdentity::peer(eidOf(LISTED)));
        EXPECT_TRUE(Security::can(72));
        {
            QXLClientScope inner(QXLClientIdentity::peer(eidOf(UNLISTED)));
            EXPECT_TRUE(Security::cannot(72));
            // The innermost scope decides the client whose node the context reports.
            EXPECT_EQ(eidOf(UNLISTED), Security::context()->client().node());
        }
        EXPECT_TRUE(Security::can(72)) << "the outer client is back";
    }
    EXPECT_TRUE(Security::can(1));
    EXPECT_TRUE(Security::cannot(72));
}

TEST_F(SecurityTest, RightsOnAnotherNodeAreRefused)
{
    QXLAccessChecker checker(QXLClientIdentity::local());
    // An empty identifier and EID_LOCAL both count as this node; any other node is refused, even
    // for a local client.
    EXPECT_EQ(0, checker.accessCheck(QXLEID(), 72));
    EXPECT_EQ(0, checker.accessCheck(QXLEID::EID_LOCAL, 72));
    EXPECT_NE(0, checker.accessCheck(eidOf(UNLISTED), 72));
}

TEST_F(SecurityTest, ABadRightsConfigurationIsRefusedNamingTheKey)
{
    const struct {
        std::string rights;
        const char* key;
    } cases[] = {
        {"<e name=\"local\">72 x</e>", "/agent/rights/local"},
        {"<e name=\"local\">-1</e>", "/agent/rights/local"},
        {"<e name=\"peer\"><e name=\"allow\">72</e></e>", "/agent/rights/peer"},
        {"<e name=\"peer\"><e name=\"node\">not-a-node</e><e name=\"allow\">72</e></e>", "/agent/rights/peer"},
        {std::string("<e name=\"peer\"><e name=\"node\">") + LISTED + "</e><e name=\"allow\">7 2.5</e></e>",
         "/agent/rights/peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rights);
        QXLRights rights;
        // The rights are seeded with local right 5 so that the test can show a failed read leaves
        // them as they were.
        rights.restrictLocal({5});
        // The cases are a word that is not a number, a negative number, a peer without a node, a
        // node that does not parse, and a number that is not an integer.
        ASSERT_EQ(-1, rightsFrom(std::string("<e name=\"rights\">") + c.rights + "</e>", rights));
        EXPECT_NE(std::string::npos, std::string(getErrorMessage()).find(c.key)) << getErrorMessage();
        EXPECT_TRUE(rights.allows(QXLClientIdentity::local(), 5)) << "left untouched";
        EXPECT_FALSE(rights.allows(QXLClientIdentity::local(), 6));
    }
}

}  // namespace
