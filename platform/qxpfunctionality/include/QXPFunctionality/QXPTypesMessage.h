// How the plug-in set's records travel in agent messages.
//
// Each record is one element in the plug-in types' schema namespace whose
// schema type names the record ("vm_hard_diskType", "venv_configType", ...);
// its fields are named child elements, present only when the field is given.
// VM device records are registered with the framework's derived-type parser
// factory of QXPVMDevice when this library is loaded, so the framework's
// QXLReaderDerived / QXLWriterDerived read and write any device kind; an
// element of a kind that is not registered is refused (-1), never read as a
// plain device.
#pragma once

#include <QXPFunctionality/QXPVMDevice.h>

#include <QXL/QXLMessageIterator.h>

namespace QXP {

// The schema namespace of the plug-in set's types.
extern const char* const QXPTypesNamespace;

// Reads the device at the current element; an element of an unknown kind
// answers -1 with the error text "Unknown VM device kind '<type>'".
int readVMDevice(const QXL::QXLMessageIterator& it, QXPVMDeviceSP& out);
// Reads the devices that are the children with the item id of the current
// element, in order; on failure the list is left as it was and the error text
// tells why.
int readVMDeviceList(const QXL::QXLMessageIterator& it, int itemId, QXPVMDeviceList& out);
// Writes the device at the current element (schema namespace and type included).
int writeVMDevice(QXL::QXLMessageIterator& it, const QXPVMDevice& device);
// Writes each device as a child element with the item id; a null entry fails (-1).
int writeVMDeviceList(QXL::QXLMessageIterator& it, int itemId, const QXPVMDeviceList& list);

}  // namespace QXP
