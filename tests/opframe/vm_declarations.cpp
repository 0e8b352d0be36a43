// Every command of every operator of the product's plug-ins declares what it
// does to a VM (QXLOpVm in its method-table row), so that the frame takes the
// VM's gate for each one that reads or replaces a VM, and a command added
// without a declaration fails here. The plug-ins are loaded into this process
// as the agent loads them; their operators are made by their factories and
// their tables read, nothing is started.
#include <QXL/QXLHaulOperator.h>
#include <QXL/QXLLibrary.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLOperator.h>
#include <QXL/QXLVmGate.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace QXL;

namespace {

const char* const kPlugIns[] = {PRODUCT_PLUGINS};

struct Declared {
    QXLOpVm vm;
    bool stageOperator;
};

// operator -> command -> its declaration
std::map<std::string, std::map<std::string, Declared>> declarations()
{
    static std::vector<std::unique_ptr<QXLLibrary>> loaded;
    if (loaded.empty())
        for (const char* path : kPlugIns) {
            loaded.emplace_back(new QXLLibrary(path));
            EXPECT_TRUE(loaded.back()->load(QXLStaticLoadedLibrary::LOAD_GLOBAL)) << path << ": " << getErrorMessage();
        }
    std::map<std::string, std::map<std::string, Declared>> found;
    for (const std::string& name : QXLOperatorRegistry::instance().names()) {
        QXLOpFactorySP factory = QXLOperatorRegistry::instance().find(name);
        QXLOperatorSP op = factory ? factory->newOperator() : QXLOperatorSP();
        auto* functional = dynamic_cast<QXLOperatorFunctionalPrototype*>(op.get());
        if (functional == nullptr)
            continue;
        const bool stages = dynamic_cast<QXLHaulControlOperatorPrototype*>(op.get()) != nullptr;
        found[name];  // an operator without commands is listed too
        for (const auto& row : functional->methods())
            if (row.second.handler != nullptr)
                found[name][row.first] = Declared{row.second.arguments.vm, stages};
    }
    return found;
}

TEST(VmDeclarations, EveryCommandOfTheProductDeclaresWhatItDoesToAVm)
{
    const auto found = declarations();
    // The operators the gate is about are there: a table of nothing would pass.
    for (const char* name : {"qxpenvm", "qxpsample_manager", "qxprelocator", "qxlbackupctl", "qxp_backup_serializer",
                             "qxp_backup_deserializer", "qxp_restore_serializer", "qxp_restore_deserializer",
                             "qxp_migrate_serializer", "qxp_migrate_deserializer", "qxpdevm", "qxpnetworkm"})
        EXPECT_EQ(1u, found.count(name)) << name << " is not registered by the plug-ins loaded";
    size_t commands = 0;
    for (const auto& op : found)
        for (const auto& command : op.second) {
            ++commands;
            const QXLOpVm& vm = command.second.vm;
            const std::string where = op.first + " " + command.first + " (" + vmUseName(vm.use) + ")";
            EXPECT_STRNE("undeclared", vmUseName(vm.use)) << where << " declares nothing about the VMs it touches";
            const bool gated = vm.use == QXLOpVm::reads || vm.use == QXLOpVm::replaces;
            if (gated) {
                EXPECT_TRUE(vm.element > 0 || vm.element == QXLOpVm::kTransfer) << where << " names no element";
            }
            if (vm.element == QXLOpVm::kTransfer) {
                EXPECT_TRUE(command.second.stageOperator) << where << ": only a transfer's stage has parameters";
            }
            if (vm.use == QXLOpVm::stages) {
                EXPECT_FALSE(command.second.stageOperator) << where << ": a stage runs no transfer of its own";
            }
        }
    EXPECT_GT(commands, 80u);
}

// What the commands that meet in one VM declare: readers of its disks, and
// what replaces them or takes the VM away.
TEST(VmDeclarations, ReadersAndReplacersAreDeclaredAsSuch)
{
    const auto found = declarations();
    const struct {
        const char* op;
        const char* command;
        QXLOpVm::Use use;
    } expected[] = {
        {"qxpsample_manager", "export", QXLOpVm::reads},
        {"qxpsample_manager", "clone", QXLOpVm::reads},
        {"qxpsample_manager", "clone_to_sample", QXLOpVm::reads},
        {"qxprelocator", "clone", QXLOpVm::reads},
        {"qxp_backup_serializer", "backup", QXLOpVm::reads},
        {"qxp_backup_serializer", "get_metadata", QXLOpVm::reads},
        {"qxp_migrate_serializer", "migrateVm2Vm", QXLOpVm::replaces},
        {"qxp_restore_deserializer", "restore", QXLOpVm::replaces},
        {"qxpsample_manager", "reinstall", QXLOpVm::replaces},
        {"qxpsample_manager", "del", QXLOpVm::replaces},
        {"qxpenvm", "destroy", QXLOpVm::replaces},
        {"qxpenvm", "unreg", QXLOpVm::replaces},
        {"qxpenvm", "set", QXLOpVm::replaces},
        {"qxpenvm", "update_device", QXLOpVm::replaces},
        {"qxpenvm", "switch_to_snapshot", QXLOpVm::replaces},
        {"qxprelocator", "move", QXLOpVm::replaces},
        {"qxlbackupctl", "backup", QXLOpVm::stages},
        {"qxlbackupctl", "restore", QXLOpVm::stages},
        {"qxprelocator", "migrate_v2v", QXLOpVm::stages},
        {"qxp_restore_serializer", "getSession", QXLOpVm::none},
        {"qxpenvm", "get_info", QXLOpVm::none},
    };
    for (const auto& e : expected) {
        auto op = found.find(e.op);
        ASSERT_NE(found.end(), op) << e.op;
        auto command = op->second.find(e.command);
        ASSERT_NE(op->second.end(), command) << e.op << " " << e.command;
        EXPECT_EQ(std::string(vmUseName(e.use)), vmUseName(command->second.vm.use)) << e.op << " " << e.command;
    }
}

}  // namespace
