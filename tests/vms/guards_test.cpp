// Refusals that come before any SDK call: request-made names and paths, a
// session that is not logged in, unsupported operations.
#include "vms_support.h"
#include "../support/vm_state.h"

namespace VmTest {
namespace {

using QXP::QXPVirtualMachine;
using QXP::QXPVirtualMachineSP;
using ServerTest::kRefused;

// Gives each test a VM object over a null handle and no server, so any guard that let a request
// through would reach the SDK, fail there and show up in the call counts checked below.
class GuardsTest : public VmModelTest {
protected:
    // A VM object over no SDK handle: any SDK call on it would fail.
    QXPVirtualMachine m_vm{QXP::QXPHandle::create(nullptr, false), QXP::QXPServerSP()};
};

TEST_F(GuardsTest, PrivateFileNamesMustBeOnePlainName) {
    // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
    // stop at the NUL and be the plain name "a".
    const std::string withNul("a\0b", 3);
    for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                    std::string("../x"), std::string("a\\b"), std::string("/etc/passwd"), withNul}) {
        SCOPED_TRACE(name);
        // Pre-filled so the check after the refused reads shows that a refusal leaves the caller's
        // buffer as it was.
        std::string content = "untouched";
        EXPECT_EQ(kRefused, m_vm.putPrivateFile(name, "data"));
        // find returning 0 means the text begins with the prefix, not merely that it contains it
        // somewhere.
        EXPECT_EQ(0u, errorText().find("Invalid private file name : ")) << errorText();
        EXPECT_EQ(kRefused, m_vm.getPrivateFile(name, content));
        EXPECT_EQ(kRefused, m_vm.getPrivateFileBinary(name, content, false));
        // A screen capture is written as a private file, so its target name goes through the same
        // check.
        EXPECT_EQ(kRefused, m_vm.captureFullScreenToFile(name, TIF_PNG, -1));
        EXPECT_EQ("untouched", content);
    }
    // No configuration read happened for any of the names: each refusal came before the VM was
    // asked anything.
    EXPECT_EQ(0u, calls("TvlVm_GetConfig"));
}

TEST_F(GuardsTest, RegistrationRefusesFoldersThatAreNotPlainAbsolutePaths) {
    // Each path breaks one rule: a relative path, a ".." or "." step, a doubled separator, or a
    // bare ".."; "/a/.." is absolute but still not normalised.
    for (const char* path : {"relative/dir", "/tmp/../etc", "/tmp/./x", "/tmp//x", "..", "/a/.."}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(kRefused, m_vm.registerOnServer(path));
        EXPECT_EQ(0u, errorText().find("Can't register virtual machine : not an absolute normalised folder: "))
            << errorText();
    }
    EXPECT_EQ(0u, calls("TvlVm_Reg"));
}

TEST_F(GuardsTest, ALoggedOutSessionListsAndFindsNothing) {
    m_server->logoff();
    QXP::QXPVirtualMachinesList vms;
    EXPECT_EQ(kRefused, m_server->listVirtualMachines(vms));
    EXPECT_EQ(ServerTest::kNotLoggedIn, errorText());
    QXPVirtualMachineSP vm;
    EXPECT_EQ(kRefused, m_server->createVirtualMachine(&vm));
    EXPECT_EQ(kRefused, m_server->registerVirtualMachine("/tmp/x", &vm));
    std::vector<std::string> entries;
    EXPECT_EQ(kRefused, m_server->getDirEntries("/", entries));
    EXPECT_EQ(kRefused, m_server->findVM(std::string("alpha"), vm));
    // The lookup by id keeps the guard's text: a session that cannot ask is
    // no answer that the VM is not there.
    QXL::clearErrorMessage();
    // The text is cleared just before this call, so the not-logged-in text checked next was set by
    // the lookup by id and not left over from the lookup by name.
    EXPECT_EQ(kRefused, m_server->findVM(eid(kVmA), vm));
    EXPECT_FALSE(vm);
    EXPECT_EQ(ServerTest::kNotLoggedIn, errorText());
    EXPECT_EQ(0u, calls("TvlSrv_GetVmListEx") + calls("TvlSrv_GetVmConfig") + calls("TvlSrv_CreateVm"));
}

TEST_F(GuardsTest, UnsupportedAndHandlelessOperationsFailCleanly) {
    EXPECT_EQ(TVL_RESULT_CODE(0x80000201u), m_vm.regenerateSid(nullptr));
    EXPECT_EQ("Not supported", errorText());
    EXPECT_EQ(nullptr, m_vm.handle());
    VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
    EXPECT_LT(m_vm.readState(&state), 0);
    // Still the zero it was initialised with.
    EXPECT_EQ(0u, state) << "a state that was not read is not stored";
    TVL_VM_TOOLS_STATE tools = TVL_VM_TOOLS_STATE();
    EXPECT_LT(m_vm.readToolsStatus(&tools), 0);
    std::string name = "kept?";
    EXPECT_LT(m_vm.getName(&name), 0);
    std::string text = "kept";
    EXPECT_EQ(kRefused, m_vm.toString(&text));
    EXPECT_EQ("kept", text);
}

}  // namespace
}  // namespace VmTest
