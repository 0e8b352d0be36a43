// The templates storage as a user meets it: qxlagent with QXPBasicFunctionality
// and QXPSampleManager on a simulated host of its own, reaching shares over
// SMB (the backend qxlagent installs; only the port and the time-out are
// configured) on a Samba server of the test's own (smb_server.h). Export,
// import and reinstall through the agent's socket, checked by the bytes of
// the disk images on both sides; a CD/DVD image taken from the share; and
// transfers that fail part-way (a server whose writes stop at 1 MiB, an agent
// that can write no file beyond 1 MiB, a read-only share), after which the
// VM's disk and the earlier export are as they were and no part of a file is
// left.
#include "envop_agent.h"
#include "envop_records.h"

#include "../qxpfunctionality/smb_server.h"
#include "../support/test_dirs.h"

#include <QXPFunctionality/QXPCredentialsStore.h>
#include <QXPFunctionality/QXPTypesMessage.h>
#include <QXPFunctionality/QXPVMDevice.h>

#include <QXL/QXLBase64.h>
#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

using namespace envoptest;

namespace {

std::string randomBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

std::string contentOf(const std::string& path)
{
    std::string text;
    return QXL::file2str(path, text) == 0 ? text : std::string("<missing>");
}

// Names below the folder of the parts a transfer makes on its way.
std::vector<std::string> partsLeftIn(const std::string& folder)
{
    std::vector<std::string> parts;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".part-") != std::string::npos || name.find(".old-") != std::string::npos)
            parts.push_back(it->path().string());
    }
    return parts;
}

// The files of that name below the folder.
std::vector<std::string> filesNamed(const std::string& folder, const std::string& name)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == name)
            found.push_back(it->path().string());
    return found;
}

// A qxlagent on a simulated host seeded with "web" and "db" (each with a
// disk, a CD/DVD drive and a network adapter), whose share backend reaches
// SMB servers on the port.
class Node {
public:
    // wrapper: a program the agent runs under ("" none).
    bool start(uint16_t port, const std::string& credentials = "", const std::string& wrapper = "")
    {
        vms = agent.seed(seeding, true);
        if (vms.size() != 2)
            return false;
        agent.setAgentSettings("<e name=\"shares\"><e name=\"port\">" + std::to_string(port) +
                               "</e><e name=\"timeout\">15</e></e>");
        if (!credentials.empty() && QXL::str2file(agent.file("credentials"), credentials) != 0)
            return false;
        ::chmod(agent.file("credentials").c_str(), 0600);
        return launch(wrapper);
    }

    // Starts the agent (again, after it stopped) on the seeded host.
    bool launch(const std::string& wrapper = "")
    {
        ::setenv("QXP_CREDENTIALS_FILE", agent.file("credentials").c_str(), 1);
        if (!wrapper.empty())
            ::setenv("QXP_AGENT_WRAPPER", wrapper.c_str(), 1);
        const bool started = agent.start();
        ::unsetenv("QXP_AGENT_WRAPPER");
        ::unsetenv("QXP_CREDENTIALS_FILE");
        if (started)
            client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
        return started;
    }

    // The client waits up to ten minutes: a transfer through smbd beside a
    // whole sanitizer test stage was seen to take over two, and these tests
    // are not about speed.
    EnvCall call(const std::string& command, MessageSP args)
    {
        EnvCall c = callOperator(*client, "qxpsample_manager", command, args, 600000);
        EXPECT_EQ(0, c.sent) << command << ": no answer" << agentLogTail();
        return c;
    }
    // The end of the agent's log, for a request that got no answer.
    std::string agentLogTail() const
    {
        const std::string log = agent.log();
        return "\nthe agent's log ends:\n" + log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
    }
    EnvCall call(const std::string& command, const std::vector<std::pair<std::string, std::string>>& args)
    {
        return call(command, makeArgs(args));
    }
    // Reinstalls the VM of that id from the template configuration an export
    // answered (its result tree, as text).
    EnvCall reinstall(const std::string& exported, const std::string& vmId)
    {
        MessageSP args = newMessage();
        EXPECT_EQ(0, args->load(exported, 0)) << "the export's answer does not parse";
        addArgument(*args, "1866", vmId);
        return call("reinstall", args);
    }

    // The disk image of a seeded VM.
    std::string disk(const std::string& vm) const { return home(vm) + "/harddisk.hdd"; }
    std::string home(const std::string& vm) const { return agent.file("state/local/vms/" + vm + ".tvm"); }
    // Gives "web" a second image disk, b.hdd in its home (before start).
    void secondDisk() { moreDisk("web", "b.hdd", 1); }
    // Gives the VM one more image disk, the file in its home, at that index
    // (1 or 2; before start).
    void moreDisk(const std::string& vm, const std::string& file, int index)
    {
        const std::string dev = "dev.00000" + std::to_string(3 + index) + ".";
        seeding.insert(std::find(seeding.begin(), seeding.end(), vm) + 1,
                       {dev + "type=6", dev + "emulated_type=1", dev + "index=" + std::to_string(index),
                        dev + "stack_index=" + std::to_string(index + 1), dev + "enabled=1", dev + "connected=1",
                        dev + "disk_type=1", dev + "disk_size=65536", dev + "sys_name=" + home(vm) + "/" + file});
    }
    std::string secondImage() const { return home("web") + "/b.hdd"; }
    // Writes the images of web's two disks.
    bool writeDisks(const std::string& first, const std::string& second) const
    {
        return QXL::str2file(disk("web"), first) == 0 && QXL::str2file(secondImage(), second) == 0;
    }
    static std::string bare(const std::string& braced) { return braced.substr(1, braced.size() - 2); }

    // The credentials store the agent keeps.
    std::string credentials() const { return agent.file("credentials"); }

    EnvAgent agent{{QXPBF_PLUGIN, QXPSM_PLUGIN}};
    // The seeded VMs: each has an image disk (harddisk.hdd), a CD/DVD drive
    // and a network adapter; settings after a name are that VM's.
    std::vector<std::string> seeding{"web", "db"};
    std::vector<SeededVm> vms;
    std::unique_ptr<QXLAgent::QXLAgentClient> client;
};

class SmbAgent : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root = new std::string(qxptest::makeUniqueFolder(qxptest::programStateFolder(), "smbagent-", nullptr));
        server = new smbtest::SmbServer(*root + "/server");
        full = new smbtest::SmbServer(*root + "/full", 1 << 20);
        up = !root->empty() && server->start() && full->start();
        // A share of 6 MiB: it takes a mount (of smbd's own), which needs root.
        small = new smbtest::SmbServer(*root + "/small", 0, 6 << 20);
        smallUp = up && ::geteuid() == 0 && small->start();
    }
    static void TearDownTestSuite()
    {
        delete server;  // smbd is stopped by its process id
        delete full;
        delete small;
        std::error_code ec;
        std::filesystem::remove_all(*root, ec);
        delete root;
    }
    void SetUp() override { ASSERT_TRUE(up) << server->error() << full->error(); }

    static std::string store(const std::string& share, const std::string& folder)
    {
        return "\\\\127.0.0.1\\" + share + "\\" + folder;
    }
    static std::vector<std::pair<std::string, std::string>> exportArgs(const Node& node, const std::string& vm,
                                                                       const std::string& where,
                                                                       const smbtest::SmbServer& to)
    {
        return {{"1010", Node::bare(node.vms[vm == "web" ? 0 : 1].id)},
                {"1156", where},
                {"1025", to.user()},
                {"1032", QXL::base64Encode(to.password())}};
    }
    // Writes web's two disk images and exports web into the folder.
    static EnvCall exportTwo(Node& node, const std::string& first, const std::string& second,
                             const std::string& folder, const smbtest::SmbServer& to)
    {
        EXPECT_TRUE(node.writeDisks(first, second));
        return node.call("export", exportArgs(node, "web", store("tpl", folder), to));
    }
    // Starts the node with web's second disk and exports web with the images
    // (first, second) into the folder; false (with the reason) unless both
    // arrived. `answer`: the export's answer.
    static bool firstExport(Node& node, const smbtest::SmbServer& to, const std::string& folder,
                            const std::string& first, const std::string& second, std::string& answer)
    {
        node.secondDisk();
        if (!node.start(to.port())) {
            ADD_FAILURE() << node.agent.log();
            return false;
        }
        EnvCall exported = exportTwo(node, first, second, folder, to);
        EXPECT_EQ(0, exported.answer.code) << exported.answer.text;
        answer = exported.answer.result->toString();
        const std::string where = to.shareFolder() + "/" + folder;
        return exported.answer.code == 0 && contentOf(where + "/harddisk.hdd") == first &&
               contentOf(where + "/b.hdd") == second;
    }
    // Imports the configuration an export answered from the share folder, as
    // a new template of that name.
    static EnvCall importAs(Node& node, const std::string& answer, const std::string& name,
                            const std::string& where, const smbtest::SmbServer& from, const std::string& vm = "web")
    {
        std::string request = answer;
        const std::string exported = "<e id=\"1500\">" + vm + "</e>";
        const size_t at = request.find(exported);
        EXPECT_NE(std::string::npos, at) << request;
        if (at != std::string::npos)
            request.replace(at, exported.size(), "<e id=\"1500\">" + name + "</e>");
        MessageSP args = newMessage();
        EXPECT_EQ(0, args->load(request, 0));
        addArgument(*args, "1156", where);
        addArgument(*args, "1025", from.user());
        addArgument(*args, "1032", QXL::base64Encode(from.password()));
        return node.call("import", args);
    }
    // An export of web's two disks (first, second) into the folder that
    // succeeds: both images are in place and no hidden file of the
    // transfers is left there.
    static void exportsTwoWhole(Node& node, const std::string& first, const std::string& second,
                                const std::string& folder, const smbtest::SmbServer& to)
    {
        EnvCall exported = exportTwo(node, first, second, folder, to);
        ASSERT_EQ(0, exported.answer.code) << exported.answer.text;
        const std::string where = to.shareFolder() + "/" + folder;
        EXPECT_TRUE(contentOf(where + "/harddisk.hdd") == first);
        EXPECT_TRUE(contentOf(where + "/b.hdd") == second);
        EXPECT_EQ(std::vector<std::string>{}, partsLeftIn(where));
        EXPECT_FALSE(std::filesystem::exists(where + "/.export.lock"));
    }
    // Imports the answer of an export of web's two disks from the folder as
    // the node's one template with a b.hdd, named "<folder>-back": its disks
    // are the images (first, second), and its home holds no hidden file of
    // the transfers.
    static void importsTwo(Node& node, const std::string& answer, const std::string& folder,
                           const smbtest::SmbServer& from, const std::string& first, const std::string& second)
    {
        EnvCall imported = importAs(node, answer, folder + "-back", store("tpl", folder), from);
        ASSERT_EQ(0, imported.answer.code) << imported.answer.text;
        ASSERT_EQ(1u, templateCopies(node, "b.hdd").size());
        EXPECT_TRUE(contentOf(templateCopies(node, "harddisk.hdd").at(0)) == first);
        EXPECT_TRUE(contentOf(templateCopies(node, "b.hdd").at(0)) == second);
        const std::string home = std::filesystem::path(templateCopies(node, "b.hdd").at(0)).parent_path();
        EXPECT_EQ(std::vector<std::string>{}, partsLeftIn(home));
        EXPECT_FALSE(std::filesystem::exists(home + "/.export.lock"));
    }
    // The files of that name below the agent's state other than the seeded
    // VMs' own: the copies in templates the agent made (other than those
    // `before` names).
    static std::vector<std::string> templateCopies(const Node& node, const std::string& file,
                                                   const std::vector<std::string>& before = {})
    {
        std::vector<std::string> copies = filesNamed(node.agent.file("state"), file);
        copies.erase(std::remove_if(copies.begin(), copies.end(),
                                    [&](const std::string& f) {
                                        return f.rfind(node.home("web") + "/", 0) == 0 ||
                                               f.rfind(node.home("db") + "/", 0) == 0 ||
                                               std::find(before.begin(), before.end(), f) != before.end();
                                    }),
                     copies.end());
        return copies;
    }
    // Starts the node on the shared server, puts the image into "web"'s disk
    // and exports "web" to \\127.0.0.1\tpl\<folder>.
    static void exportWeb(Node& node, const std::string& image, const std::string& folder, EnvCall* exported)
    {
        ASSERT_TRUE(node.start(server->port())) << node.agent.log();
        ASSERT_EQ(0, QXL::str2file(node.disk("web"), image));
        *exported = node.call("export", exportArgs(node, "web", store("tpl", folder), *server));
        ASSERT_EQ(0, exported->answer.code) << exported->answer.text;
    }
    // A credentials store that holds the server's password for the share.
    static std::string storeFor(const smbtest::SmbServer& s, const std::string& share)
    {
        return "# qxp share credentials 1\n\\\\127.0.0.1\\" + share + "\t" + s.user() + "\t" + s.password() + "\n";
    }

    static std::string* root;
    static smbtest::SmbServer* server;
    static smbtest::SmbServer* full;
    static smbtest::SmbServer* small;
    static bool up;
    static bool smallUp;
};

std::string* SmbAgent::root = nullptr;
smbtest::SmbServer* SmbAgent::server = nullptr;
smbtest::SmbServer* SmbAgent::full = nullptr;
smbtest::SmbServer* SmbAgent::small = nullptr;
bool SmbAgent::up = false;
bool SmbAgent::smallUp = false;

TEST_F(SmbAgent, ExportImportReinstallAndACdImageThroughTheShare)
{
    Node node;
    const std::string image = randomBytes(3 << 20, 1);

    // Export: the disk arrives on the share; the answer holds no password.
    EnvCall exported;
    ASSERT_NO_FATAL_FAILURE(exportWeb(node, image, "golden", &exported));
    EXPECT_TRUE(contentOf(server->shareFolder() + "/golden/harddisk.hdd") == image);
    const std::string answer = exported.answer.result->toString();
    EXPECT_EQ(std::string::npos, answer.find(server->password()));
    EXPECT_EQ(std::string::npos, answer.find(QXL::base64Encode(server->password())));
    EXPECT_NE(std::string::npos, answer.find("\\\\127.0.0.1\\tpl\\golden\\harddisk.hdd")) << answer;

    // Import of the exported configuration under another name: the new
    // template's disk is the exported one.
    EnvCall imported = importAs(node, answer, "golden", store("tpl", "golden"), *server);
    ASSERT_EQ(0, imported.answer.code) << imported.answer.text;
    const std::vector<std::string> copies = templateCopies(node, "harddisk.hdd");
    ASSERT_EQ(1u, copies.size()) << "the imported template's disk";
    EXPECT_TRUE(contentOf(copies[0]) == image);

    // Reinstall of "db" from the template whose disk is on the share: the
    // configuration as export answered it, without any password (the agent
    // keeps the storage's in its credentials store).
    const std::string before = randomBytes(1 << 20, 2);
    ASSERT_EQ(0, QXL::str2file(node.disk("db"), before));
    EnvCall reinstalled = node.reinstall(answer, node.vms[1].id);
    ASSERT_EQ(0, reinstalled.answer.code) << reinstalled.answer.text;
    EXPECT_TRUE(contentOf(node.disk("db")) == image);
    EXPECT_TRUE(partsLeftIn(node.agent.dir()).empty());
    EXPECT_TRUE(partsLeftIn(server->shareFolder()).empty());

    // A network CD/DVD image: a new VM gets the share's image in its home.
    const std::string iso = randomBytes(700 << 10, 3);
    std::filesystem::create_directories(server->shareFolder() + "/media");
    ASSERT_EQ(0, QXL::str2file(server->shareFolder() + "/media/cd.iso", iso));
    MessageSP create = makeArgs({{"1185/1500", "with-cd"}});
    {
        QXP::QXPVMDeviceSP cd(new QXP::QXPVMOpticalDiskDevice());
        cd->sysName = store("tpl", "media\\cd.iso");
        cd->emulationType = 10;
        cd->shareUser = server->user();
        cd->sharePassword = server->password();
        std::unique_ptr<QXL::QXLMessageIterator> it(create->createIterator());
        ASSERT_EQ(0, it->enterChild(1185));
        ASSERT_EQ(0, it->addChild(4190));  // the configuration's devices
        ASSERT_EQ(0, QXP::writeVMDeviceList(*it, 1114, QXP::QXPVMDeviceList{cd}));
    }
    EnvCall made = callOperator(*node.client, "qxpenvm", "create", create);
    ASSERT_EQ(0, made.answer.code) << made.answer.text;
    EXPECT_EQ(std::string::npos, made.answer.result->toString().find(server->password()));
    const std::vector<std::string> cds = filesNamed(node.agent.file("state"), "cd.iso");
    ASSERT_EQ(1u, cds.size()) << "the image in the new VM's home";
    EXPECT_TRUE(contentOf(cds[0]) == iso);

    // No text the agent wrote holds the password.
    for (const char* file : {"agent.log", "events.xml", "agent.out"})
        EXPECT_EQ(std::string::npos, contentOf(node.agent.file(file)).find(server->password())) << file;
}

TEST_F(SmbAgent, TransfersThatFailPartWayDestroyNothing)
{
    // An earlier good export on a server whose writes stop at 1 MiB.
    Node exporter;
    ASSERT_TRUE(exporter.start(full->port())) << exporter.agent.log();
    const std::string good = randomBytes(512 << 10, 4);
    ASSERT_EQ(0, QXL::str2file(exporter.disk("web"), good));
    EnvCall first = exporter.call("export", exportArgs(exporter, "web", store("tpl", "golden"), *full));
    ASSERT_EQ(0, first.answer.code) << first.answer.text;
    ASSERT_TRUE(contentOf(full->shareFolder() + "/golden/harddisk.hdd") == good);

    // A bigger disk does not fit: the earlier export stays, and the answer
    // names the write that failed.
    ASSERT_EQ(0, QXL::str2file(exporter.disk("web"), randomBytes(3 << 20, 5)));
    EnvCall second = exporter.call("export", exportArgs(exporter, "web", store("tpl", "golden"), *full));
    EXPECT_EQ(105, second.answer.code);
    EXPECT_NE(std::string::npos, second.answer.text.find("Can't write")) << second.answer.text;
    EXPECT_EQ(std::string::npos, second.answer.text.find("busy")) << second.answer.text;
    EXPECT_TRUE(contentOf(full->shareFolder() + "/golden/harddisk.hdd") == good);
    EXPECT_EQ(std::vector<std::string>{}, partsLeftIn(full->shareFolder()));

    // A read-only share: the copy already there stays.
    const std::string kept = randomBytes(256 << 10, 6);
    std::filesystem::create_directories(server->readOnlyFolder() + "/golden");
    ASSERT_EQ(0, QXL::str2file(server->readOnlyFolder() + "/golden/harddisk.hdd", kept));
    Node node;
    ASSERT_TRUE(node.start(server->port(), storeFor(*server, "tpl"))) << node.agent.log();
    EnvCall refused = node.call("export", exportArgs(node, "web", store("ro", "golden"), *server));
    EXPECT_EQ(105, refused.answer.code);
    EXPECT_NE(std::string::npos, refused.answer.text.find("access denied")) << refused.answer.text;
    EXPECT_TRUE(contentOf(server->readOnlyFolder() + "/golden/harddisk.hdd") == kept);
    EXPECT_EQ(std::vector<std::string>{}, partsLeftIn(server->readOnlyFolder()));

    // A 3 MiB template disk on the share, reinstalled by an agent that can
    // write no file beyond 1 MiB: the VM's disk stays as it was.
    const std::string image = randomBytes(3 << 20, 7);
    std::filesystem::create_directories(server->shareFolder() + "/big");
    ASSERT_EQ(0, QXL::str2file(server->shareFolder() + "/big/harddisk.hdd", image));
    ASSERT_EQ(0, QXL::str2file(node.disk("web"), image));
    EnvCall big = node.call("export", exportArgs(node, "web", store("tpl", "big"), *server));
    ASSERT_EQ(0, big.answer.code) << big.answer.text;
    EXPECT_TRUE(contentOf(server->shareFolder() + "/big/harddisk.hdd") == image);  // replaced by itself
    EXPECT_EQ(std::vector<std::string>{}, partsLeftIn(server->shareFolder()));
    node.agent.stop();

    Node limited;
    const std::string wrapper = limited.agent.file("limit-files.sh");
    ASSERT_EQ(0, QXL::str2file(wrapper, "#!/bin/bash\ntrap '' XFSZ\nulimit -f 1024\nexec \"$@\"\n"));
    ASSERT_EQ(0, ::chmod(wrapper.c_str(), 0700));
    ASSERT_TRUE(limited.start(server->port(), storeFor(*server, "tpl"), wrapper)) << limited.agent.log();
    const std::string own = randomBytes(600 << 10, 8);
    ASSERT_EQ(0, QXL::str2file(limited.disk("web"), own));
    EnvCall reinstall = limited.reinstall(big.answer.result->toString(), limited.vms[0].id);
    EXPECT_EQ(107, reinstall.answer.code);
    EXPECT_NE(std::string::npos, reinstall.answer.text.find("File too large")) << reinstall.answer.text;
    EXPECT_TRUE(contentOf(limited.disk("web")) == own);
    EXPECT_EQ(std::vector<std::string>{}, partsLeftIn(limited.home("web")));
}

// An export of a VM with two disks either replaces both images on the share or
// neither. The second export's second disk does not fit on the small share:
// both images stay those of the first export, byte for byte, no hidden file
// of the transfer is left, and an import with the first export's answer
// gives a template with the first export's disks. An export that fits then
// replaces both.
TEST_F(SmbAgent, AFailedExportOfTwoDisksLeavesTheEarlierExportWhole)
{
    if (!smallUp) {
        ASSERT_EQ(nullptr, std::getenv("CI")) << "no size-limited share: " << small->error();
        GTEST_SKIP() << "a size-limited share needs root (a tmpfs mounted for smbd): " << small->error();
    }
    Node node;
    const std::string a1 = randomBytes(1 << 20, 20), b1 = randomBytes(1 << 20, 21);
    const std::string folder = small->shareFolder() + "/two";
    std::string answer;
    ASSERT_TRUE(firstExport(node, *small, "two", a1, b1, answer));

    // Both disks change; the second grows past the share's free space (the
    // new images need room beside the old ones: 1 + 5 MiB beside 2 MiB).
    EnvCall second = exportTwo(node, randomBytes(1 << 20, 22), randomBytes(5 << 20, 23), "two", *small);
    EXPECT_EQ(105, second.answer.code);
    EXPECT_NE(std::string::npos, second.answer.text.find("No space left on device")) << second.answer.text;
    EXPECT_TRUE(contentOf(folder + "/harddisk.hdd") == a1);
    EXPECT_TRUE(contentOf(folder + "/b.hdd") == b1);
    EXPECT_EQ(std::vector<std::string>{}, partsLeftIn(folder));
    // A first export into a new folder that does not fit leaves no folder.
    EnvCall fresh = node.call("export", exportArgs(node, "web", store("tpl", "fresh"), *small));
    EXPECT_EQ(105, fresh.answer.code) << fresh.answer.text;
    EXPECT_FALSE(std::filesystem::exists(small->shareFolder() + "/fresh"));

    // The first export's answer still describes the share.
    EnvCall imported = importAs(node, answer, "two-back", store("tpl", "two"), *small);
    ASSERT_EQ(0, imported.answer.code) << imported.answer.text;
    const std::vector<std::string> firstDisks = templateCopies(node, "harddisk.hdd"),
                                   secondDisks = templateCopies(node, "b.hdd");
    ASSERT_EQ(1u, firstDisks.size());
    ASSERT_EQ(1u, secondDisks.size());
    EXPECT_TRUE(contentOf(firstDisks[0]) == a1);
    EXPECT_TRUE(contentOf(secondDisks[0]) == b1);

    // An export that fits replaces both images and leaves nothing else.
    const std::string a3 = randomBytes(1 << 20, 24), b3 = randomBytes(1 << 20, 25);
    EnvCall third = exportTwo(node, a3, b3, "two", *small);
    ASSERT_EQ(0, third.answer.code) << third.answer.text;
    EXPECT_TRUE(contentOf(folder + "/harddisk.hdd") == a3);
    EXPECT_TRUE(contentOf(folder + "/b.hdd") == b3);
    EXPECT_EQ(std::vector<std::string>{}, partsLeftIn(folder));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"b.hdd", "harddisk.hdd"}), names);
}

// The agent killed (-9) while the second of two images travels: the first
// export's images stay byte for byte (at most hidden part files are left,
// which replace nothing); an import of another agent that waited for the
// export goes on once its holder is gone and takes the first export's
// images; the restarted agent imports the first export, and exports into the
// same folder again.
TEST_F(SmbAgent, AnAgentKilledDuringAnExportLeavesTheEarlierExportWhole)
{
    Node node, reading;
    const std::string a1 = randomBytes(1 << 20, 30), b1 = randomBytes(1 << 20, 31);
    const std::string folder = server->shareFolder() + "/killed";
    std::string answer;
    ASSERT_TRUE(firstExport(node, *server, "killed", a1, b1, answer));
    reading.secondDisk();
    ASSERT_TRUE(reading.start(server->port())) << reading.agent.log();

    ASSERT_TRUE(node.writeDisks(randomBytes(1 << 20, 32), randomBytes(64 << 20, 33)));
    EnvCall second;
    std::thread exporting([&] {
        second = callOperator(*node.client, "qxpsample_manager", "export",
                              makeArgs(exportArgs(node, "web", store("tpl", "killed"), *server)));
    });
    // Another agent imports once the export holds the folder (it waits for
    // the export's lease); the exporting agent is killed once part of the
    // second image is on the share.
    bool midway = false;
    std::thread importing;
    for (int i = 0; i < 60000 && !midway; ++i) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            midway = midway || (name.rfind(".b.hdd.part-", 0) == 0 && it->file_size(ec) > (4u << 20));
            if (name == ".export.lock" && !importing.joinable())
                importing = std::thread([&] { importsTwo(reading, answer, "killed", *server, a1, b1); });
        }
        if (!midway)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (midway) {
        EXPECT_EQ(std::vector<std::string>{}, templateCopies(reading, "b.hdd")) << "the import did not wait";
        ::kill(node.agent.pid(), SIGKILL);
    }
    exporting.join();
    if (importing.joinable())
        importing.join();
    ASSERT_TRUE(midway) << "the second image never was half way: " << second.answer.text;
    EXPECT_FALSE(second.sent == 0 && second.answer.code == 0) << "the killed export answered success";
    EXPECT_TRUE(contentOf(folder + "/harddisk.hdd") == a1);
    EXPECT_TRUE(contentOf(folder + "/b.hdd") == b1);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "harddisk.hdd" || name == "b.hdd" || name.rfind(".harddisk.hdd.part-", 0) == 0 ||
                    name.rfind(".b.hdd.part-", 0) == 0 || name == ".export.lock")
            << name;
    }
    EXPECT_TRUE(std::filesystem::exists(folder + "/.export.lock")) << "the killed export's lock file";
    EXPECT_FALSE(partsLeftIn(folder).empty());

    // The import takes the template's files and none of the hidden ones.
    node.agent.stop();  // reaps it
    ASSERT_TRUE(node.launch()) << node.agent.log();
    ASSERT_NO_FATAL_FAILURE(importsTwo(node, answer, "killed", *server, a1, b1));

    // The next export takes over the lock of the killed agent (a process of
    // this host that is gone) and removes what it left.
    exportsTwoWhole(node, randomBytes(1 << 20, 34), randomBytes(1 << 20, 35), "killed", *server);
}

// Two exports into one new folder of the small share, the second up to 20 ms
// after the first has made the folder, whose images do not fit. Of the same
// agent, the second waits for the first (and its undo, which removes the
// folder only while it is empty); of another agent (a second node on the
// same share), it is refused while the first's lock file is there (or while
// the share says another client has the folder open), or goes after. An export that answers 0 has all its images on the share,
// byte-equal, and an import of its answer gives them; one refused leaves
// nothing. Both VMs have a "harddisk.hdd".
TEST_F(SmbAgent, TwoExportsIntoOneNewFolderNeverLoseTheOnesImages)
{
    if (!smallUp) {
        ASSERT_EQ(nullptr, std::getenv("CI")) << "no size-limited share: " << small->error();
        GTEST_SKIP() << "a size-limited share needs root (a tmpfs mounted for smbd): " << small->error();
    }
    Node node, another;
    node.secondDisk();
    ASSERT_TRUE(node.start(small->port())) << node.agent.log();
    ASSERT_TRUE(another.start(small->port())) << another.agent.log();
    ASSERT_TRUE(node.writeDisks(randomBytes(1 << 20, 40), randomBytes(7 << 20, 41)));
    QXLAgent::QXLAgentClient other(node.agent.socket());  // one thread at a time uses a client
    std::mt19937 random(42);
    int overlapped = 0;  // rounds whose second export was sent while the first ran
    for (int round = 0; round < 13; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Node& second = round < 10 ? node : another;
        const std::string name = "cf" + std::to_string(round), folder = small->shareFolder() + "/" + name;
        const std::string image = randomBytes(1 << 20, 100 + round);
        ASSERT_EQ(0, QXL::str2file(second.disk("db"), image));
        EnvCall big;
        std::atomic<bool> bigDone(false);
        std::thread first([&] {
            big = callOperator(other, "qxpsample_manager", "export",
                               makeArgs(exportArgs(node, "web", store("tpl", name), *small)));
            bigDone = true;
        });
        // Once the first has made the folder, up to 20 ms later (it fills the
        // share within some tens of milliseconds).
        for (int i = 0; i < 5000 && !bigDone && !std::filesystem::exists(folder); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 21));
        overlapped += round < 10 && !bigDone;
        const EnvCall exported = second.call("export", exportArgs(second, "db", store("tpl", name), *small));
        first.join();
        EXPECT_EQ(0, big.sent);
        EXPECT_EQ(105, big.answer.code) << big.answer.text;
        if (&second == &another && exported.answer.code != 0) {
            // Refused for the first's live lock, or because the share said
            // another client had the folder open (the first's undo removing
            // it) while the lock was looked at.
            const std::string& refusal = exported.answer.text;
            EXPECT_TRUE(refusal.find("another export is writing '" + name + "'") != std::string::npos ||
                        refusal.find("another client has '" + name + "' open") != std::string::npos)
                << refusal;
            EXPECT_FALSE(contentOf(folder + "/harddisk.hdd") == image);
            EXPECT_EQ(std::vector<std::string>{}, partsLeftIn(small->shareFolder()));
            std::filesystem::remove_all(folder);
            continue;
        }
        ASSERT_EQ(0, exported.answer.code) << exported.answer.text;
        EXPECT_TRUE(contentOf(folder + "/harddisk.hdd") == image);
        EXPECT_EQ(std::vector<std::string>{}, partsLeftIn(folder));
        EXPECT_FALSE(std::filesystem::exists(folder + "/.export.lock"));
        const std::vector<std::string> before = templateCopies(second, "harddisk.hdd");
        EnvCall imported =
            importAs(second, exported.answer.result->toString(), name, store("tpl", name), *small, "db");
        ASSERT_EQ(0, imported.answer.code) << imported.answer.text;
        const std::vector<std::string> made = templateCopies(second, "harddisk.hdd", before);
        ASSERT_EQ(1u, made.size());
        EXPECT_TRUE(contentOf(made[0]) == image);
        std::filesystem::remove_all(folder);  // room for the next round
    }
    EXPECT_GE(overlapped, 5) << "the exports seldom ran at once";
}

// A lock file of another export in the folder refuses an export, which
// changes nothing there, until it is stale: its holder a process of this
// host (host name, boot and process id namespace) that is gone (or seen
// unchanged by this agent for ten minutes, which the in-process tests
// show). Its time by the share's clock counts for nothing, however far
// behind this host's clock it is; an empty one names no holder.
TEST_F(SmbAgent, AnotherAgentsLockFileRefusesAnExportUntilItIsStale)
{
    Node node;
    const std::string folder = server->shareFolder() + "/locked";
    const std::string image = randomBytes(256 << 10, 50);
    EnvCall first;
    ASSERT_NO_FATAL_FAILURE(exportWeb(node, image, "locked", &first));
    // The lines that name this host's processes in a lock file: the host
    // name, the boot and the process id namespace.
    char host[256] = {}, ns[64] = {};
    ASSERT_EQ(0, ::gethostname(host, sizeof host - 1));
    ASSERT_GT(::readlink("/proc/self/ns/pid", ns, sizeof ns - 1), 0);
    std::string boot = contentOf("/proc/sys/kernel/random/boot_id");
    boot.erase(boot.find_last_not_of('\n') + 1);
    const std::string here = std::string("host ") + host + "\nspace " + boot + " " + ns + "\n";
    // When this process started: field 22 of its stat line.
    std::string ownStart, field;
    {
        const std::string stat = contentOf("/proc/self/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        for (int i = 3; i <= 22 && fields >> field; ++i)
            ownStart = field;
    }
    const struct Lock {
        const char* what;
        std::string text;
        int age;     // seconds since it was last written
        bool stale;  // taken over
    } locks[] = {
        {"another host's, renewed", "host qxp-other-node\nspace b n\nprocess 4242 777\n", 30, false},
        {"a live process of this host's (this test's)",
         here + "process " + std::to_string(::getpid()) + " " + ownStart + "\n", 0, false},
        {"a container of the same host name", std::string("host ") + host + "\nspace " + boot +
                                                  " pid:[1]\nprocess 999999999 1\n", 0, false},
        {"another host's, 700 s behind this host's clock", "host qxp-other-node\nspace b n\nprocess 4242 777\n", 700,
         false},
        {"an empty one", "", 0, false},
        {"a process of this host that is gone", here + "process 999999999 1\n", 0, true},
    };
    for (const Lock& lock : locks) {
        SCOPED_TRACE(lock.what);
        ASSERT_EQ(0, QXL::str2file(folder + "/.export.lock", lock.text));
        std::filesystem::last_write_time(folder + "/.export.lock", std::filesystem::file_time_type::clock::now() -
                                                                       std::chrono::seconds(lock.age));
        const std::string next = randomBytes(256 << 10, 51 + lock.age);
        ASSERT_EQ(0, QXL::str2file(node.disk("web"), next));
        EnvCall exported = node.call("export", exportArgs(node, "web", store("tpl", "locked"), *server));
        if (lock.stale) {
            EXPECT_EQ(0, exported.answer.code) << exported.answer.text;
            EXPECT_TRUE(contentOf(folder + "/harddisk.hdd") == next);
            EXPECT_FALSE(std::filesystem::exists(folder + "/.export.lock"));
        } else {
            EXPECT_EQ(105, exported.answer.code);
            EXPECT_NE(std::string::npos, exported.answer.text.find("another export is writing 'locked'"))
                << exported.answer.text;
            EXPECT_TRUE(contentOf(folder + "/harddisk.hdd") == image);
            EXPECT_EQ(lock.text, contentOf(folder + "/.export.lock"));
        }
        EXPECT_EQ(std::vector<std::string>{}, partsLeftIn(folder));
    }
    EXPECT_NE(std::string::npos,
              contentOf(node.agent.file("agent.log"))
                  .find("Refused to write into 'locked' of '\\\\127.0.0.1\\tpl': another export is writing "
                        "'locked' (process 4242 on host 'qxp-other-node' and seen unchanged here for 0 s)"));
}

std::string storedPassword(const Node& node, const std::string& share, const std::string& user);

// The images of a VM with the disks harddisk.hdd, b.hdd and c.hdd.
const char* const kThree[] = {"harddisk.hdd", "b.hdd", "c.hdd"};

// Gives the VM the disks b.hdd and c.hdd beside its harddisk.hdd (before start).
void threeDisks(Node& node, const std::string& vm)
{
    node.moreDisk(vm, "b.hdd", 1);
    node.moreDisk(vm, "c.hdd", 2);
}

// Writes new images of random bytes into the VM's three disks.
std::vector<std::string> writeThree(const Node& node, const std::string& vm, size_t size, unsigned seed)
{
    std::vector<std::string> images;
    for (const char* file : kThree) {
        images.push_back(randomBytes(size, seed++));
        EXPECT_EQ(0, QXL::str2file(node.home(vm) + "/" + file, images.back()));
    }
    return images;
}

// Whose images the three files of a folder are, by their bytes: the index of
// that export in `exports`, or -1 for a mix (or anything else).
int whoseImages(const std::string& folder, const std::vector<std::vector<std::string>>& exports)
{
    for (size_t e = 0; e < exports.size(); ++e) {
        bool all = true;
        for (size_t i = 0; i < 3; ++i)
            all = all && contentOf(folder + "/" + kThree[i]) == exports[e][i];
        if (all)
            return static_cast<int>(e);
    }
    return -1;
}

// What each of the three files holds, for messages: "0 1 ?" (the export
// whose image it is).
std::string eachImage(const std::string& folder, const std::vector<std::vector<std::string>>& exports)
{
    std::string shown;
    for (size_t i = 0; i < 3; ++i) {
        const std::string bytes = contentOf(folder + "/" + kThree[i]);
        std::string who = "?";
        for (size_t e = 0; e < exports.size(); ++e)
            if (bytes == exports[e][i])
                who = std::to_string(e);
        shown += (i ? " " : "") + who;
    }
    return shown;
}

// Imports (even rounds) and reinstalls (odd rounds) on one agent, each from
// the answer of the export the folder holds, while another agent exports the
// other of its two VMs (three disks of the same names, new bytes each round)
// into that folder 0 to 300 ms after the read began. Every import and
// reinstall answers 0 and holds the three images of one export, byte for
// byte; the folder holds the images of the new export exactly when it
// answered 0, else those it held.
TEST_F(SmbAgent, ImportsAndReinstallsBesideAnotherAgentsExportHoldOneExportsImages)
{
    Node exporter, reader;
    threeDisks(exporter, "web");
    threeDisks(exporter, "db");
    threeDisks(reader, "db");
    ASSERT_TRUE(exporter.start(server->port())) << exporter.agent.log();
    ASSERT_TRUE(reader.start(server->port(), storeFor(*server, "tpl"))) << reader.agent.log();
    QXLAgent::QXLAgentClient other(exporter.agent.socket());  // one thread at a time uses a client
    const std::string folder = server->shareFolder() + "/race";
    std::vector<std::string> held = writeThree(exporter, "web", 512 << 10, 1000);
    const EnvCall first = exporter.call("export", exportArgs(exporter, "web", store("tpl", "race"), *server));
    ASSERT_EQ(0, first.answer.code) << first.answer.text;
    std::string answer = first.answer.result->toString(), exported = "web";
    std::mt19937 random(71);
    int overlapped = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool import = round % 2 == 0;
        const std::string next = exported == "web" ? "db" : "web";
        const std::vector<std::vector<std::string>> images = {held,
                                                              writeThree(exporter, next, 512 << 10, 1010 + 10 * round)};
        ASSERT_EQ(0, whoseImages(folder, images)) << eachImage(folder, images);
        const std::vector<std::string> before = templateCopies(reader, "c.hdd");
        writeThree(reader, "db", 64 << 10, 5000 + round);

        EnvCall read;
        std::atomic<bool> readDone(false);
        std::thread reading([&] {
            read = import ? importAs(reader, answer, "race" + std::to_string(round), store("tpl", "race"), *server,
                                     exported)
                          : reader.reinstall(answer, reader.vms[1].id);
            readDone = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 301));
        overlapped += !readDone;
        const EnvCall second = callOperator(other, "qxpsample_manager", "export",
                                            makeArgs(exportArgs(exporter, next, store("tpl", "race"), *server)),
                                            600000);
        reading.join();
        EXPECT_EQ(0, second.sent) << exporter.agentLogTail();
        // A read never waited for a lease an export left behind (it would
        // have waited until the lease went stale).
        EXPECT_FALSE(std::filesystem::exists(folder + "/.export.lock")) << exporter.agentLogTail();
        EXPECT_EQ(second.answer.code == 0 ? 1 : 0, whoseImages(folder, images))
            << second.answer.text << ": " << eachImage(folder, images);
        EXPECT_EQ(std::vector<std::string>{}, partsLeftIn(folder));
        ASSERT_EQ(0, read.answer.code) << (import ? "import: " : "reinstall: ") << read.answer.text;
        std::string home = reader.home("db");
        if (import) {
            const std::vector<std::string> made = templateCopies(reader, "c.hdd", before);
            ASSERT_EQ(1u, made.size());
            home = std::filesystem::path(made[0]).parent_path();
        }
        EXPECT_NE(-1, whoseImages(home, images)) << (import ? "the import" : "the reinstall") << " holds "
                                                 << eachImage(home, images) << "; the export answered "
                                                 << second.answer.code << " " << second.answer.text;
        if (second.answer.code == 0) {
            held = images[1];
            answer = second.answer.result->toString();
            exported = next;
        }
    }
    EXPECT_GE(overlapped, 10) << "the export seldom ran during the read";
}

// A folder holds one export's images: an export of another template (other
// image names) is refused and changes nothing there, an import of the first
// export's answer still gives its images, and an export of the same template
// replaces them.
TEST_F(SmbAgent, AnExportRefusesAFolderHoldingAnotherExportsImages)
{
    Node node;
    threeDisks(node, "web");
    ASSERT_TRUE(node.start(server->port())) << node.agent.log();
    const std::vector<std::string> tri = writeThree(node, "web", 256 << 10, 80);
    const std::string folder = server->shareFolder() + "/occ";
    const EnvCall first = node.call("export", exportArgs(node, "web", store("tpl", "occ"), *server));
    ASSERT_EQ(0, first.answer.code) << first.answer.text;
    ASSERT_EQ(0, whoseImages(folder, {tri}));

    ASSERT_EQ(0, QXL::str2file(node.disk("db"), randomBytes(256 << 10, 83)));
    const EnvCall other = node.call("export", exportArgs(node, "db", store("tpl", "occ"), *server));
    EXPECT_EQ(105, other.answer.code);
    EXPECT_EQ("Can not upload files: 'occ' holds images of another export: 'b.hdd', 'c.hdd'", other.answer.text);
    EXPECT_EQ(0, whoseImages(folder, {tri}));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"b.hdd", "c.hdd", "harddisk.hdd"}), names);

    const EnvCall imported = importAs(node, first.answer.result->toString(), "occ-back", store("tpl", "occ"), *server);
    ASSERT_EQ(0, imported.answer.code) << imported.answer.text;
    ASSERT_EQ(1u, templateCopies(node, "c.hdd").size());
    EXPECT_EQ(0, whoseImages(std::filesystem::path(templateCopies(node, "c.hdd")[0]).parent_path(), {tri}));

    const std::vector<std::string> again = writeThree(node, "web", 256 << 10, 90);
    const EnvCall same = node.call("export", exportArgs(node, "web", store("tpl", "occ"), *server));
    ASSERT_EQ(0, same.answer.code) << same.answer.text;
    EXPECT_EQ(0, whoseImages(folder, {again}));
    EXPECT_EQ(std::vector<std::string>{}, partsLeftIn(folder));
}

// An agent whose credentials store holds nothing for the storage imports
// another agent's export with the user and password of the request, and
// keeps the password once the share took it.
TEST_F(SmbAgent, AFreshAgentImportsWithTheRequestsPassword)
{
    Node exporter, fresh;
    const std::string a = randomBytes(512 << 10, 85), b = randomBytes(512 << 10, 86);
    std::string answer;
    ASSERT_TRUE(firstExport(exporter, *server, "fresh-store", a, b, answer));
    fresh.secondDisk();
    ASSERT_TRUE(fresh.start(server->port())) << fresh.agent.log();
    EXPECT_EQ("<none>", storedPassword(fresh, "tpl", server->user()));
    ASSERT_NO_FATAL_FAILURE(importsTwo(fresh, answer, "fresh-store", *server, a, b));
    EXPECT_EQ(server->password(), storedPassword(fresh, "tpl", server->user()));
}

// A live lease of another agent in the folder: an import and a reinstall
// wait for it within the request's time limit ("timeout", here 1 s) and then
// answer whose it is, changing nothing; once it is gone they go on.
TEST_F(SmbAgent, ImportsAndReinstallsWaitForAnotherAgentsExportWithinTheirTimeLimit)
{
    Node node;
    const std::string image = randomBytes(256 << 10, 87);
    EnvCall exported;
    ASSERT_NO_FATAL_FAILURE(exportWeb(node, image, "leased", &exported));
    const std::string answer = exported.answer.result->toString();
    const std::string lease = server->shareFolder() + "/leased/.export.lock";
    ASSERT_EQ(0, QXL::str2file(lease, "host qxp-other-node\nspace b n\nprocess 4242 777\nholder abcdefghijkl\n"));
    const std::string own = randomBytes(128 << 10, 88);
    ASSERT_EQ(0, QXL::str2file(node.disk("db"), own));
    const std::string waited = "an export is writing 'leased' (process 4242 on host 'qxp-other-node' and seen "
                               "unchanged here for ";

    MessageSP importArgs = newMessage();
    {
        std::string request = answer;
        request.replace(request.find("<e id=\"1500\">web</e>"), 20, "<e id=\"1500\">leased-back</e>");
        ASSERT_EQ(0, importArgs->load(request, 0));
        addArgument(*importArgs, "1156", store("tpl", "leased"));
        addArgument(*importArgs, "1025", server->user());
        addArgument(*importArgs, "1032", QXL::base64Encode(server->password()));
        addArgument(*importArgs, "timeout", "1");
    }
    const EnvCall imported = node.call("import", importArgs);
    EXPECT_EQ(104, imported.answer.code);
    EXPECT_EQ(0u, imported.answer.text.find("Can not import: " + waited)) << imported.answer.text;
    EXPECT_NE(std::string::npos, imported.answer.text.find("; waited 1 s)")) << imported.answer.text;
    EXPECT_EQ(std::vector<std::string>{}, templateCopies(node, "harddisk.hdd"));

    MessageSP reinstallArgs = newMessage();
    ASSERT_EQ(0, reinstallArgs->load(answer, 0));
    addArgument(*reinstallArgs, "1866", node.vms[1].id);
    addArgument(*reinstallArgs, "timeout", "1");
    const EnvCall reinstalled = node.call("reinstall", reinstallArgs);
    EXPECT_EQ(107, reinstalled.answer.code);
    EXPECT_EQ(0u, reinstalled.answer.text.find("Can not reinstall: " + waited)) << reinstalled.answer.text;
    EXPECT_TRUE(contentOf(node.disk("db")) == own);

    std::filesystem::remove(lease);
    const EnvCall again = node.call("import", importArgs);
    ASSERT_EQ(0, again.answer.code) << again.answer.text;
    ASSERT_EQ(1u, templateCopies(node, "harddisk.hdd").size());
    EXPECT_TRUE(contentOf(templateCopies(node, "harddisk.hdd")[0]) == image);
}

// The rename window of a killed export: b.hdd's place empty, its earlier
// copy under ".b.hdd.old-", the new one under ".b.hdd.part-". The earlier
// answer cannot be imported; the next export into the folder puts the
// earlier copy back before it sends anything (so even one that fails leaves
// the earlier export importable), an import takes no hidden file, and an
// export that succeeds removes the hidden files of its images.
TEST_F(SmbAgent, TheNextExportPutsBackAnEarlierCopyLeftInTheRenameWindow)
{
    Node node;
    const std::string a1 = randomBytes(300 << 10, 60), b1 = randomBytes(300 << 10, 61);
    const std::string folder = full->shareFolder() + "/window";
    std::string answer;
    ASSERT_TRUE(firstExport(node, *full, "window", a1, b1, answer));
    std::filesystem::rename(folder + "/b.hdd", folder + "/.b.hdd.old-0123456789ab");
    ASSERT_EQ(0, QXL::str2file(folder + "/.b.hdd.part-cdefghijklmn", randomBytes(200 << 10, 62)));
    EnvCall lost = importAs(node, answer, "window-lost", store("tpl", "window"), *full);
    EXPECT_EQ(104, lost.answer.code);
    EXPECT_NE(std::string::npos, lost.answer.text.find("Can't find 'window/b.hdd' on share '\\\\127.0.0.1\\tpl': No "
                                                       "such file or directory; its earlier copy is kept as "
                                                       "'.b.hdd.old-0123456789ab' (an export ended while it replaced "
                                                       "the file): rename it back to 'b.hdd' when no export writes "
                                                       "into 'window'"))
        << lost.answer.text;
    // Leftovers of an image the next export does not write: a part, and a
    // stale lock file that a taking over left on its way out.
    ASSERT_EQ(0, QXL::str2file(folder + "/.z.hdd.part-opqrstuvwxyz", randomBytes(100 << 10, 67)));
    ASSERT_EQ(0, QXL::str2file(folder + "/..export.lock.stale-0123456789ab", "host gone\n"));

    // Too big for the server's file limit: it fails, after the earlier b.hdd
    // is back.
    EnvCall failed = exportTwo(node, randomBytes(300 << 10, 63), randomBytes(3 << 20, 64), "window", *full);
    EXPECT_EQ(105, failed.answer.code) << failed.answer.text;
    EXPECT_TRUE(contentOf(folder + "/harddisk.hdd") == a1);
    EXPECT_TRUE(contentOf(folder + "/b.hdd") == b1);
    EXPECT_FALSE(std::filesystem::exists(folder + "/.b.hdd.old-0123456789ab"));
    ASSERT_NO_FATAL_FAILURE(importsTwo(node, answer, "window", *full, a1, b1));

    exportsTwoWhole(node, randomBytes(300 << 10, 65), randomBytes(300 << 10, 66), "window", *full);
    EXPECT_FALSE(std::filesystem::exists(folder + "/..export.lock.stale-0123456789ab"));
}

// The README's export and import block, run as written with qxlctl against
// this test's agent and server (its first line, which names a server of the
// reader's, is left out: the test sets store, share_user and share_password).
TEST_F(SmbAgent, TheReadmeExportAndImportBlock)
{
    std::string readme;
    ASSERT_EQ(0, QXL::file2str(QXP_SOURCE_DIR "/README.md", readme));
    const size_t marker = readme.find("<!-- run by the README test against an SMB server of its own");
    ASSERT_NE(std::string::npos, marker);
    const size_t from = readme.find("```sh\n", marker) + 6;
    const size_t to = readme.find("```\n", from);
    ASSERT_LT(from, to);
    std::string block = readme.substr(from, to - from);
    ASSERT_EQ(0u, block.find("store="));
    block.erase(0, block.find('\n') + 1);

    Node node;
    ASSERT_TRUE(node.start(server->port())) << node.agent.log();
    const std::string image = randomBytes(1 << 20, 9);
    ASSERT_EQ(0, QXL::str2file(node.disk("web"), image));
    const std::string script = node.agent.file("readme-block.sh");
    // The block writes its answer under build/run, as in a checkout.
    ASSERT_EQ(0, QXL::str2file(script, "set -euo pipefail\ncd \"$1\"\nmkdir -p build/run\n" + block));
    ::setenv("ctl", (std::string(QXLCTL_BINARY) + " --config " + node.agent.config()).c_str(), 1);
    ::setenv("tpl", Node::bare(node.vms[0].id).c_str(), 1);
    ::setenv("store", store("tpl", "web-golden").c_str(), 1);
    ::setenv("share_user", server->user().c_str(), 1);
    ::setenv("share_password", server->password().c_str(), 1);
    const pid_t pid = agenttest::spawn({"/bin/bash", script, node.agent.dir()}, node.agent.file("readme-block.out"));
    const int exit = agenttest::waitExit(pid);
    for (const char* name : {"ctl", "tpl", "store", "share_user", "share_password"})
        ::unsetenv(name);
    const std::string out = contentOf(node.agent.file("readme-block.out"));
    ASSERT_EQ(0, exit) << out;
    EXPECT_EQ(std::string::npos, out.find("name=\"error\" value=\"1\"")) << out;
    EXPECT_TRUE(contentOf(server->shareFolder() + "/web-golden/harddisk.hdd") == image);
    const std::string exported = contentOf(node.agent.file("build/run/exported.xml"));
    EXPECT_NE(std::string::npos, exported.find("<e id=\"2291\"")) << exported;
    EXPECT_EQ(std::string::npos, exported.find(server->password()));

    // The new template holds the exported disk.
    EnvCall listed = node.call("get", std::vector<std::pair<std::string, std::string>>{});
    EXPECT_NE(std::string::npos, listed.answer.result->toString().find(">web-golden<"));
    std::vector<std::string> copies = filesNamed(node.agent.file("state"), "harddisk.hdd");
    copies.erase(std::remove_if(copies.begin(), copies.end(),
                                [&](const std::string& f) { return f == node.disk("web") || f == node.disk("db"); }),
                 copies.end());
    ASSERT_EQ(1u, copies.size());
    EXPECT_TRUE(contentOf(copies[0]) == image);
}

// A password written into share addresses (smb://user:<password>@...) of
// requests reaches no answer, log line, event or stored VM configuration: a
// network CD/DVD image and an export whose addresses carry it still work
// (the password goes to the credentials store), the failures name the
// address without it.
TEST_F(SmbAgent, APasswordInAShareAddressIsShownNowhere)
{
    Node node;
    ASSERT_TRUE(node.start(server->port())) << node.agent.log();
    ASSERT_EQ(0, QXL::str2file(node.disk("web"), randomBytes(256 << 10, 10)));
    const std::string planted = server->password();
    const std::string address = "smb://" + server->user() + ":" + planted + "@127.0.0.1/tpl";
    const std::string iso = randomBytes(100 << 10, 11);
    std::filesystem::create_directories(server->shareFolder() + "/media");
    ASSERT_EQ(0, QXL::str2file(server->shareFolder() + "/media/cd.iso", iso));

    std::vector<EnvCall> calls;
    // New VMs with the image: from the storage (emulation 10), and as a share
    // image (emulation 1).
    for (const int emulation : {10, 1}) {
        SCOPED_TRACE(emulation);
        const std::string name = "cd-" + std::to_string(emulation);
        MessageSP create = makeArgs({{"1185/1500", name}});
        QXP::QXPVMDeviceSP cd(new QXP::QXPVMOpticalDiskDevice());
        cd->sysName = address + "/media/cd.iso";
        cd->emulationType = emulation;
        std::unique_ptr<QXL::QXLMessageIterator> it(create->createIterator());
        ASSERT_EQ(0, it->enterChild(1185));
        ASSERT_EQ(0, it->addChild(4190));
        ASSERT_EQ(0, QXP::writeVMDeviceList(*it, 1114, QXP::QXPVMDeviceList{cd}));
        calls.push_back(callOperator(*node.client, "qxpenvm", "create", create));
        ASSERT_EQ(0, calls.back().answer.code) << calls.back().answer.text;
        ASSERT_FALSE(filesNamed(node.agent.file("state/local/vms/" + name + ".tvm"), "config.tvs").empty());
    }
    EXPECT_EQ(1u, filesNamed(node.agent.file("state"), "cd.iso").size());
    EXPECT_TRUE(contentOf(filesNamed(node.agent.file("state"), "cd.iso").front()) == iso);

    // An export and an import whose storage is such an address.
    calls.push_back(node.call("export", {{"1010", Node::bare(node.vms[0].id)}, {"1156", address + "/golden"},
                                         {"1025", server->user()}, {"1032#b64", ""}}));
    EXPECT_EQ(0, calls.back().answer.code) << calls.back().answer.text;
    EXPECT_TRUE(std::filesystem::exists(server->shareFolder() + "/golden/harddisk.hdd"));
    calls.push_back(node.call("import", {{"2291/1872/1500", "imported"}, {"1156", address + "/missing:name"},
                                         {"1025", server->user()}, {"1032#b64", ""}}));
    EXPECT_EQ(104, calls.back().answer.code);
    EXPECT_EQ("Can not import: Invalid VM Templates Storage path '\\\\127.0.0.1\\tpl\\missing:name'",
              calls.back().answer.text);
    // And a storage that can't be reached.
    calls.push_back(node.call("import", {{"2291/1872/1500", "imported"},
                                         {"1156", "smb://" + server->user() + ":" + planted + "@127.0.0.1/nosuch/x"},
                                         {"1025", server->user()}, {"1032#b64", ""}}));
    EXPECT_EQ(104, calls.back().answer.code);
    // A huge share name is quoted by the 64-byte prefix of its address, in the answer and in the log.
    const std::string hugeShare(4000, 'o');
    calls.push_back(node.call("import", {{"2291/1872/1500", "imported"},
                                         {"1156", "smb://" + server->user() + ":" + planted + "@127.0.0.1/" +
                                                      hugeShare + "/x"},
                                         {"1025", server->user()}, {"1032#b64", ""}}));
    EXPECT_EQ(104, calls.back().answer.code);
    EXPECT_LT(calls.back().answer.text.size(), 400u) << calls.back().answer.text.substr(0, 400);
    const std::string shownAddress = QXL::quoted("\\\\127.0.0.1\\" + hugeShare);
    EXPECT_NE(std::string::npos, calls.back().answer.text.find(shownAddress)) << calls.back().answer.text;
    EXPECT_EQ(std::string::npos, calls.back().answer.text.find(std::string(65, 'o')));

    for (const EnvCall& c : calls) {
        EXPECT_EQ(std::string::npos, c.answer.text.find(planted)) << c.answer.text;
        EXPECT_EQ(std::string::npos, c.answer.result->toString().find(planted));
        for (const QXLAgent::QXLAgentProgress& p : c.progress)
            EXPECT_EQ(std::string::npos, p.data.text.find(planted));
    }
    EXPECT_TRUE(node.agent.stop() == 0);
    for (const char* file : {"agent.log", "events.xml", "agent.out"}) {
        EXPECT_EQ(std::string::npos, contentOf(node.agent.file(file)).find(planted)) << file;
        EXPECT_EQ(std::string::npos, contentOf(node.agent.file(file)).find(std::string(65, 'o'))) << file;
    }
    for (const std::string& config : filesNamed(node.agent.file("state"), "config.tvs"))
        EXPECT_EQ(std::string::npos, contentOf(config).find(planted)) << config;
}

// The password the credentials store keeps for the user on \\127.0.0.1\<share>
// ("<none>" when it keeps none).
std::string storedPassword(const Node& node, const std::string& share, const std::string& user)
{
    std::string password;
    return QXP::QXPCredentialsStore(node.credentials()).get("\\\\127.0.0.1\\" + share, user, password) ? password
                                                                                                    : "<none>";
}

// A password is stored once the share has taken it: an export whose address
// carries a wrong one answers "access denied" and leaves the good stored one,
// so a reinstall from the good export still works; attempts on a server or a
// share that is not there add no entry, whichever way their password comes.
TEST_F(SmbAgent, AWrongAddressPasswordNeverReplacesTheStoredOne)
{
    Node node;
    const std::string image = randomBytes(1 << 20, 12);
    EnvCall good;
    ASSERT_NO_FATAL_FAILURE(exportWeb(node, image, "kept", &good));
    ASSERT_EQ(server->password(), storedPassword(node, "tpl", server->user()));
    const std::string kept = contentOf(node.credentials());

    const std::string user = server->user(), web = Node::bare(node.vms[0].id);
    const auto at = [&](const std::string& password, const std::string& where) {
        return "smb://" + user + ":" + password + "@" + where;
    };
    const struct Attempt {
        const char* what;
        const char* target;
        const char* command;
        std::vector<std::pair<std::string, std::string>> args;
        int code;
        const char* text;  // in the answer's text
    } attempts[] = {
        {"a wrong password in the address", "qxpsample_manager", "export",
         {{"1010", web}, {"1156", at("Wr0ng-typo", "127.0.0.1/tpl/second")}, {"1025", user}, {"1032#b64", ""}},
         105, "access denied"},
        {"an unknown server", "qxpsample_manager", "export",
         {{"1010", web}, {"1156", at(server->password(), "127.0.0.2/tpl/third")}, {"1025", user}, {"1032#b64", ""}},
         105, "refused the connection"},
        {"an unknown share", "qxpsample_manager", "export",
         {{"1010", web}, {"1156", at("Other-pw-1", "127.0.0.1/nosuch/third")}, {"1025", user}, {"1032#b64", ""}},
         105, "nosuch"},
        {"an unknown server, the password in 1032", "qxpsample_manager", "export",
         {{"1010", web}, {"1156", "\\\\127.0.0.2\\tpl\\third"}, {"1025", user}, {"1032#b64", "Other-pw-2"}}, 105,
         "refused the connection"},
        {"an import with a wrong password", "qxpsample_manager", "import",
         {{"2291/1872/1500", "imported"}, {"1156", at("Wr0ng-typo", "127.0.0.1/tpl/kept")}, {"1025", user},
          {"1032#b64", ""}},
         104, "access denied"},
        {"a check of an unknown share", "qxpenvm", "check_share",
         {{"1156#b64", "\\\\127.0.0.1\\nosuch"}, {"1025#b64", user}, {"1032#b64", server->password()}}, 0, ""},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.what);
        EnvCall c = callOperator(*node.client, a.target, a.command, makeArgs(a.args));
        EXPECT_EQ(a.code, c.answer.code) << c.answer.text;
        EXPECT_NE(std::string::npos, c.answer.text.find(a.text)) << c.answer.text;
        EXPECT_EQ(kept, contentOf(node.credentials()));
    }
    EXPECT_FALSE(std::filesystem::exists(server->shareFolder() + "/second"));
    EXPECT_FALSE(std::filesystem::exists(server->shareFolder() + "/third"));

    // The reinstall from the good export finds its password.
    const std::string before = randomBytes(1 << 20, 13);
    ASSERT_EQ(0, QXL::str2file(node.disk("db"), before));
    EnvCall reinstalled = node.reinstall(good.answer.result->toString(), node.vms[1].id);
    ASSERT_EQ(0, reinstalled.answer.code) << reinstalled.answer.text;
    EXPECT_TRUE(contentOf(node.disk("db")) == image);
}

// "check_share" takes the addresses export and import take: a UNC path, or an
// "smb://" address with its user and password written in it or given beside
// it. It answers 1 only for a folder of a share that takes the password, and
// the password is stored then; a wrong password, a server or share or folder
// that is not there and an address that does not parse answer 0, and none
// replaces the stored password.
TEST_F(SmbAgent, CheckShareReachesTheAddressesExportAndImportTake)
{
    Node node;
    ASSERT_TRUE(node.start(server->port())) << node.agent.log();
    std::filesystem::create_directories(server->shareFolder() + "/checked");
    ASSERT_EQ(0, QXL::str2file(server->shareFolder() + "/checked/a.hdd", "a file, no folder"));
    const std::string user = server->user(), password = server->password();
    const auto at = [&](const std::string& written, const std::string& where) {
        return "smb://" + user + (written.empty() ? "" : ":" + written) + "@" + where;
    };
    const struct Check {
        const char* what;
        std::string path, password;  // password: 1032 when not empty
        int reached;                 // 1852
        std::string stored;          // then, for the user on \\127.0.0.1\tpl
    } checks[] = {
        {"a wrong password in the address", at("Wr0ng-typo", "127.0.0.1/tpl/checked"), "", 0, "<none>"},
        {"a server that is not there", at(password, "127.0.0.2/tpl/checked"), "", 0, "<none>"},
        {"a share that is not there", at(password, "127.0.0.1/nosuch/checked"), "", 0, "<none>"},
        {"an address that does not parse", at(password, "127.0.0.1:445/tpl/checked"), "", 0, "<none>"},
        {"the password in the address", at(password, "127.0.0.1/tpl/checked"), "", 1, password},
        {"a wrong password beside the address", at("", "127.0.0.1/tpl/checked"), "Wr0ng-typo", 0, password},
        {"the stored password", at("", "127.0.0.1/tpl/checked"), "", 1, password},
        {"a folder that is not there", at(password, "127.0.0.1/tpl/nosuch"), "", 0, password},
        {"a file, not a folder", at(password, "127.0.0.1/tpl/checked/a.hdd"), "", 0, password},
        {"the UNC path", store("tpl", "checked"), "", 1, password},
    };
    for (const Check& c : checks) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::string>> args = {{"1156#b64", c.path}, {"1025#b64", user}};
        if (!c.password.empty())
            args.push_back({"1032#b64", c.password});
        const EnvCall checked = callOperator(*node.client, "qxpenvm", "check_share", makeArgs(args));
        ASSERT_EQ(0, checked.answer.code) << checked.answer.text;
        int reached = -1;
        std::unique_ptr<QXL::QXLMessageIterator> it(checked.answer.result->createIterator());
        EXPECT_EQ(0, it->getValue(reached, 1852)) << checked.answer.result->toString();
        EXPECT_EQ(c.reached, reached);
        EXPECT_EQ(c.stored, storedPassword(node, "tpl", user));
        EXPECT_EQ(std::string::npos, checked.answer.result->toString().find(password));
    }
    EXPECT_EQ("<none>", storedPassword(node, "nosuch", user));
}

// A VM whose CD/DVD image address was stored with its password (before
// passwords moved to the credentials store) keeps it until the share takes it:
// while the share refuses it, starts and writes leave it in the VM; once the
// share takes it, a start stores it and the next write drops it from the VM,
// whose image is then connected with the stored one. No answer shows it.
TEST_F(SmbAgent, AnOldImageAddressKeepsItsPasswordUntilTheShareTakesIt)
{
    smbtest::SmbServer own(*root + "/old");  // short: smbd makes sockets below it
    ASSERT_TRUE(own.start()) << own.error();
    const std::string old = own.password();
    const std::string iso = randomBytes(64 << 10, 14);
    std::filesystem::create_directories(own.shareFolder() + "/media");
    ASSERT_EQ(0, QXL::str2file(own.shareFolder() + "/media/cd.iso", iso));
    Node node;
    node.seeding.insert(node.seeding.begin() + 1,
                        {"dev.000002.emulated_type=1",
                         "dev.000002.description=smb://" + own.user() + ":" + old + "@127.0.0.1/tpl/media/cd.iso"});
    ASSERT_TRUE(node.start(own.port())) << node.agent.log();
    const std::string id = node.vms[0].id;
    const std::string config = node.agent.file("state/local/vms/web.tvm/config.tvs");
    ASSERT_NE(std::string::npos, contentOf(config).find(old));
    std::vector<EnvCall> calls;
    const auto env = [&](const std::string& command, MessageSP args) {
        calls.push_back(callOperator(*node.client, "qxpenvm", command, args));
        return calls.back();
    };
    const auto info = [&] { return env("get_info", makeArgs({{"1866", id}, {"1185!", ""}})).answer.result; };
    const auto writeBack = [&] { return env("set", configArgs(*info(), id)); };
    const auto connected = [&] { return filesNamed(node.agent.dir(), "cd.iso").size(); };

    // The share refuses it: the start goes on without the image, a write of
    // what was read cannot connect it and changes nothing; the password stays.
    ASSERT_TRUE(own.setPassword("Rotated-pw-1")) << own.error();
    ASSERT_EQ(0, env("start", makeArgs({{"1866", id}})).answer.code) << calls.back().answer.text;
    EXPECT_EQ(0u, connected());
    ASSERT_EQ(0, env("stop", makeArgs({{"1866", id}, {"1152!", ""}})).answer.code) << calls.back().answer.text;
    EXPECT_NE(0, writeBack().answer.code);
    EXPECT_NE(std::string::npos, contentOf(config).find(old));
    EXPECT_EQ("<none>", storedPassword(node, "tpl", own.user()));

    // It takes it again: a start connects the image and stores the password.
    ASSERT_TRUE(own.setPassword(old)) << own.error();
    ASSERT_EQ(0, env("start", makeArgs({{"1866", id}})).answer.code) << calls.back().answer.text;
    ASSERT_EQ(1u, connected());
    EXPECT_TRUE(contentOf(filesNamed(node.agent.dir(), "cd.iso").front()) == iso);
    EXPECT_EQ(old, storedPassword(node, "tpl", own.user()));
    ASSERT_EQ(0, env("stop", makeArgs({{"1866", id}, {"1152!", ""}})).answer.code) << calls.back().answer.text;

    // A write drops it from the VM; the next start takes the stored one.
    ASSERT_EQ(0, writeBack().answer.code) << calls.back().answer.text;
    EXPECT_EQ(std::string::npos, contentOf(config).find(old)) << contentOf(config);
    EXPECT_NE(std::string::npos, contentOf(config).find("smb://" + own.user() + "@127.0.0.1/tpl/media/cd.iso"));
    ASSERT_EQ(0, env("start", makeArgs({{"1866", id}})).answer.code) << calls.back().answer.text;
    EXPECT_EQ(1u, connected());
    ASSERT_EQ(0, env("stop", makeArgs({{"1866", id}, {"1152!", ""}})).answer.code) << calls.back().answer.text;

    for (const EnvCall& c : calls) {
        EXPECT_EQ(std::string::npos, c.answer.text.find(old)) << c.answer.text;
        EXPECT_EQ(std::string::npos, c.answer.result->toString().find(old));
        for (const QXLAgent::QXLAgentProgress& p : c.progress)
            EXPECT_EQ(std::string::npos, p.data.text.find(old)) << p.data.text;
    }
    EXPECT_TRUE(node.agent.stop() == 0);
    for (const char* file : {"agent.log", "events.xml", "agent.out"})
        EXPECT_EQ(std::string::npos, contentOf(node.agent.file(file)).find(old)) << file;
}

// A password of the test table: two distinct runs of letters and digits
// around one character that an address gives a meaning to.
struct Secret {
    std::string left, right;
    char special;
    std::string password() const { return left + special + right; }
};

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The text's bytes in hex, and each escaped as in an address ("%4b"), once and
// twice ("%254b").
std::vector<std::string> hexForms(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string plain, escaped, twice;
    for (unsigned char c : text) {
        const std::string pair{digits[c >> 4], digits[c & 15]};
        plain += pair;
        escaped += "%" + pair;
        twice += "%25" + pair;
    }
    return {plain, escaped, twice};
}

// The Base64 runs that stand for the text wherever it starts in a longer one
// (the groups it shares with its neighbours left out).
std::vector<std::string> base64Runs(const std::string& text)
{
    std::vector<std::string> runs;
    for (size_t shift = 0; shift < 3; ++shift) {
        std::string encoded = QXL::base64Encode(std::string(shift, '\0') + text);
        encoded.erase(encoded.find_last_not_of('=') + 1);
        const size_t from = shift == 0 ? 0 : 4, to = encoded.size() >= 4 ? encoded.size() - 4 : 0;
        if (to >= from + 4)
            runs.push_back(encoded.substr(from, to - from));
    }
    return runs;
}

// What of the secret the text shows (in any case, as it is, percent-encoded
// once or twice, in hex or in Base64), "" when nothing.
std::string shown(const std::string& text, const Secret& secret)
{
    const std::string any = lower(text);
    for (const std::string& part : {secret.left, secret.right}) {
        if (any.find(lower(part)) != std::string::npos)
            return part;
        for (const std::string& form : hexForms(part))
            if (any.find(form) != std::string::npos)
                return form + " (" + part + ")";
        for (const std::string& run : base64Runs(part))
            if (text.find(run) != std::string::npos)
                return "Base64 of " + part;
    }
    for (const std::string& run : base64Runs(secret.password()))
        if (text.find(run) != std::string::npos)
            return "Base64 of the password";
    return "";
}

// Passwords holding each character an address gives a meaning to, and a
// space. Percent-encoded in the storage address of an export and an import,
// each is taken; written as it is, each is taken or refused (a separator ends
// the address's user part, so such an address does not parse). No part of any
// of them comes back in an answer or a progress notice, or is in the agent's
// log, its events or any file it keeps other than its credentials store.
TEST_F(SmbAgent, NoPartOfAnAddressPasswordIsShownWhateverItHolds)
{
    smbtest::SmbServer own(*root + "/pws");  // short: smbd makes sockets below it
    ASSERT_TRUE(own.start()) << own.error();
    Node node;
    node.agent.setLogLevel(4);
    ASSERT_TRUE(node.start(own.port())) << node.agent.log();
    const std::string image = randomBytes(256 << 10, 15);
    ASSERT_EQ(0, QXL::str2file(node.disk("web"), image));
    const std::string web = Node::bare(node.vms[0].id);

    std::mt19937 random(16);
    const auto run = [&] {
        static const char letters[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
        std::string text;
        for (int i = 0; i < 7; ++i)
            text += letters[random() % (sizeof letters - 1)];
        return text;
    };
    std::vector<Secret> secrets;
    for (const char special : std::string("/\\@:%#?; "))
        secrets.push_back({run(), run(), special});

    std::vector<EnvCall> calls;
    std::string rawTaken;
    for (size_t i = 0; i < secrets.size(); ++i) {
        const Secret& secret = secrets[i];
        SCOPED_TRACE(std::string("a password with '") + secret.special + "'");
        ASSERT_TRUE(own.setPassword(secret.password())) << own.error();
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(secret.special));
        for (const bool raw : {false, true}) {
            const std::string folder = (raw ? "raw-" : "escaped-") + std::to_string(i);
            const std::string address = "smb://" + own.user() + ":" + secret.left +
                                        (raw ? std::string(1, secret.special) : std::string(escaped)) + secret.right +
                                        "@127.0.0.1/tpl/" + folder;
            calls.push_back(node.call(
                "export", {{"1010", web}, {"1156", address}, {"1025", own.user()}, {"1032#b64", ""}}));
            const EnvCall exported = calls.back();
            if (exported.answer.code != 0) {
                EXPECT_TRUE(raw) << exported.answer.text;
                EXPECT_EQ(105, exported.answer.code) << exported.answer.text;
                EXPECT_FALSE(std::filesystem::exists(own.shareFolder() + "/" + folder));
                continue;
            }
            EXPECT_TRUE(contentOf(own.shareFolder() + "/" + folder + "/harddisk.hdd") == image);
            if (raw) {
                rawTaken += secret.special;
                continue;
            }
            // The export imported again as a new template, from the same address.
            std::string request = exported.answer.result->toString();
            const size_t name = request.find("<e id=\"1500\">web</e>");
            ASSERT_NE(std::string::npos, name) << request;
            request.replace(name, 20, "<e id=\"1500\">" + folder + "</e>");
            MessageSP importArgs = newMessage();
            ASSERT_EQ(0, importArgs->load(request, 0));
            addArgument(*importArgs, "1156", address);
            addArgument(*importArgs, "1025", own.user());
            addArgument(*importArgs, "1032#b64", "");
            calls.push_back(node.call("import", importArgs));
            EXPECT_EQ(0, calls.back().answer.code) << calls.back().answer.text;
        }
    }
    // A raw '/' or '\' ends the user part early: those addresses do not
    // parse. The others are taken as they stand but '%', which is taken only
    // when no two hex digits follow it.
    for (const char special : std::string("@:#?; "))
        EXPECT_NE(std::string::npos, rawTaken.find(special)) << "raw '" << special << "' was refused";
    EXPECT_EQ(std::string::npos, rawTaken.find_first_of("/\\")) << rawTaken;
    EXPECT_EQ(secrets.back().password(), storedPassword(node, "tpl", own.user()));
    const size_t templates = filesNamed(node.agent.file("state"), "harddisk.hdd").size();
    EXPECT_EQ(2 + secrets.size(), templates) << "the VMs' disks and one per import";

    // Everything the agent answered, reported, logged or keeps.
    std::vector<std::pair<std::string, std::string>> texts;
    for (const EnvCall& c : calls) {
        texts.emplace_back("answer", c.answer.text + "\n" + c.answer.result->toString());
        for (const QXLAgent::QXLAgentProgress& p : c.progress)
            texts.emplace_back("progress", p.data.text + " " + p.data.info.name);
    }
    ASSERT_TRUE(node.agent.stop() == 0);
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(node.agent.dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string path = it->path().string();
        // The disk images hold the test's random bytes.
        if (!it->is_regular_file() || path == node.credentials() || it->path().extension() == ".hdd")
            continue;
        texts.emplace_back(path, contentOf(path));
    }
    EXPECT_NE(std::string::npos, contentOf(node.agent.file("agent.log")).find(" debug ")) << "debug lines logged";
    for (const Secret& secret : secrets)
        for (const auto& text : texts)
            EXPECT_EQ("", shown(text.second, secret)) << secret.password() << " in " << text.first << ": "
                                                       << text.second.substr(0, 2000);
}

}  // namespace
