// A module loaded at run time, standing in for another library of the process
// that uses the plug-in kit and the plug-in types: it answers what it sees.
#include <QXPFunctionality/QXPLibFunctionality.h>
#include <QXPFunctionality/QXPTypesMessage.h>

extern "C" void* qxpfKitProbe()
{
    return QXP::QXPLibFunctionality::kit();
}

// The parser factory that the module finds for a hard disk element.
extern "C" const void* qxpfHardDiskFactoryProbe()
{
    return QXL::QXLDerivedParserFactory<QXP::QXPVMDevice, QXP::QXPVMDevice>::findByName(
        QXL::QXLDefaultMap::typeKey(QXP::QXPTypesNamespace, "vm_hard_diskType"));
}
