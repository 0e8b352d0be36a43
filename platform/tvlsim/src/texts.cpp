/*
 * Turns numeric SDK codes into fixed text. A result code maps to a row holding its identifier, a
 * brief description and a full one; event types, handle types and virtual machine states map to
 * their identifier spelling. Every lookup scans a constant array from the start and returns the
 * first row whose value matches, or null when no row does, so callers must test for null before
 * printing. The arrays are read-only with static storage, so the returned pointers stay valid for
 * the whole program and need no freeing. No call order matters, and nothing is written that two
 * threads could race on.
 */
#include "texts.h"

#include <cstddef>

namespace tvlsim {

namespace {

// Descriptions carry the markup and numbered placeholders (%1, %2) that the
// SDK's own texts carry; the caller fills and strips them.
const ResultText kResults[] = {
    {TVL_ERR_SUCCESS, "TVL_ERR_SUCCESS", "The operation was completed successfully.",
     "The operation was completed successfully."},
    {TVL_ERR_FAILURE, "TVL_ERR_FAILURE", "The operation failed.",
     "The operation could not be completed because of an internal error."},
    {TVL_ERR_INVALID_HANDLE, "TVL_ERR_INVALID_HANDLE", "Invalid handle.",
     "The object handle passed to the operation is not valid or has already been freed."},
    {TVL_ERR_NOT_IMPLEMENTED, "TVL_ERR_NOT_IMPLEMENTED", "Not implemented.",
     "This operation is not implemented."},
    {TVL_ERR_INVALID_ARG, "TVL_ERR_INVALID_ARG", "Invalid argument.",
     "One of the arguments passed to the operation is not valid."},
    {TVL_ERR_UNSUPPORTED_FUNCTION, "TVL_ERR_UNSUPPORTED_FUNCTION", "Function is not supported.",
     "This version of Talvane Server does not support the requested function."},
    {TVL_ERR_FILE_READ_ERROR, "TVL_ERR_FILE_READ_ERROR", "Unable to read the file.",
     "The file could not be read. Please check that it exists and that you have access to it."},
    {TVL_ERR_TIMEOUT, "TVL_ERR_TIMEOUT", "Operation timed out.",
     "The operation did not finish in the time allowed for it."},
    {TVL_ERR_OUT_OF_MEMORY, "TVL_ERR_OUT_OF_MEMORY", "Not enough memory.",
     "There is not enough memory to complete the operation."},
    {TVL_ERR_BUFFER_OVERRUN, "TVL_ERR_BUFFER_OVERRUN", "Buffer is too small.",
     "The buffer passed to the operation is too small for the requested data."},
    {TVL_ERR_NO_DATA, "TVL_ERR_NO_DATA", "No data.", "The requested data is not available."},
    {TVL_ERR_JOB_NOT_FINISHED, "TVL_ERR_JOB_NOT_FINISHED", "The operation is still in progress.",
     "The result of the operation is not available until the operation has finished."},
    {TVL_ERR_VM_IS_DISABLED, "TVL_ERR_VM_IS_DISABLED", "The virtual machine is disabled.",
     "The virtual machine <b>%1</b> is disabled and cannot be started."},
    {TVL_ERR_VM_DIRECTORY_NOT_EXIST, "TVL_ERR_VM_DIRECTORY_NOT_EXIST", "The virtual machine directory does not exist.",
     "The directory of the virtual machine <b>%1</b> does not exist."},
    {TVL_ERR_VM_UUID_NOT_FOUND, "TVL_ERR_VM_UUID_NOT_FOUND", "The virtual machine could not be found.",
     "The virtual machine with the id %1 is not registered on this server."},
    {TVL_ERR_CUSTOM_MESSAGE, "TVL_ERR_CUSTOM_MESSAGE", "The operation failed.", "The operation failed: %1"},
    {TVL_ERR_UNSUPPORTED_OPERATION, "TVL_ERR_UNSUPPORTED_OPERATION", "Operation is not supported.",
     "This operation is not supported by the server."},
    {TVL_ERR_CANT_CONNECT_TO_SERVER, "TVL_ERR_CANT_CONNECT_TO_SERVER", "Unable to connect to the server.",
     "Unable to connect to Talvane Server. Make sure the server is running and reachable."},
    {TVL_ERR_NOT_CONNECTED_TO_SERVER, "TVL_ERR_NOT_CONNECTED_TO_SERVER", "Not connected to the server.",
     "The session is not connected to Talvane Server. Log in again."},
    {TVL_ERR_AUTHENTICATION_FAILED, "TVL_ERR_AUTHENTICATION_FAILED", "Authentication failed.",
     "The user name or the password is not valid."},
    {TVL_ERR_ACCESS_DENIED, "TVL_ERR_ACCESS_DENIED", "Access denied.",
     "You do not have the rights required for this operation."},
    {TVL_ERR_ALREADY_CONNECTED, "TVL_ERR_ALREADY_CONNECTED", "Already logged in.",
     "The session is already logged in to Talvane Server."},
    {TVL_ERR_EDIT_NOT_STARTED, "TVL_ERR_EDIT_NOT_STARTED", "The configuration is not being edited.",
     "The changes cannot be saved because editing of the configuration was not started."},
    {TVL_ERR_CONFIG_CHANGED, "TVL_ERR_CONFIG_CHANGED", "The configuration was changed meanwhile.",
     "The configuration was changed by another user while you were editing it. Start editing again."},
    {TVL_ERR_DEVICE_CANNOT_CONNECT, "TVL_ERR_DEVICE_CANNOT_CONNECT", "Unable to connect the %1 %2.",
     "The <a href=\"help:devices\">%1 %2</a> cannot be connected because its source is not available."},
    {TVL_ERR_VM_NOT_REGISTERED, "TVL_ERR_VM_NOT_REGISTERED", "The virtual machine is not registered.",
     "The virtual machine <b>%1</b> is not registered on this server."},
    {TVL_ERR_API_WASNT_INITIALIZED, "TVL_ERR_API_WASNT_INITIALIZED", "TVL API is not initialized.",
     "The SDK API has not been started."},
    {TVL_ERR_HDD_IMAGE_NOT_FOUND, "TVL_ERR_HDD_IMAGE_NOT_FOUND", "The image of hard disk %1 is missing.",
     "The image file of hard disk %1 could not be found."},
    {TVL_ERR_VM_WRONG_STATE, "TVL_ERR_VM_WRONG_STATE", "Unable to perform the operation.",
     "The operation cannot be performed on the virtual machine <b>%1</b> while it is %2."},
    {TVL_ERR_DISK_INDEX_OUT_OF_RANGE, "TVL_ERR_DISK_INDEX_OUT_OF_RANGE", "Invalid disk index.",
     "Disk %1 does not exist in this virtual machine."},
    {TVL_ERR_SERIAL_PORT_BUSY, "TVL_ERR_SERIAL_PORT_BUSY", "Serial port %1 is busy.",
     "Serial port %1 is used by another application."},
    {TVL_ERR_SERIAL_PORT_NOT_FOUND, "TVL_ERR_SERIAL_PORT_NOT_FOUND", "Serial port %1 is not found.",
     "The host has no serial port %1."},
    {TVL_ERR_SERIAL_PORT_NO_ACCESS, "TVL_ERR_SERIAL_PORT_NO_ACCESS", "Serial port %1 is not accessible.",
     "You are not allowed to use serial port %1."},
    {TVL_ERR_PARALLEL_PORT_BUSY, "TVL_ERR_PARALLEL_PORT_BUSY", "Parallel port %1 is busy.",
     "Parallel port %1 is used by another application."},
    {TVL_ERR_PARALLEL_PORT_NOT_FOUND, "TVL_ERR_PARALLEL_PORT_NOT_FOUND", "Parallel port %1 is not found.",
     "The host has no parallel port %1."},
    {TVL_ERR_PARALLEL_PORT_NO_ACCESS, "TVL_ERR_PARALLEL_PORT_NO_ACCESS", "Parallel port %1 is not accessible.",
     "You are not allowed to use parallel port %1."},
    {TVL_ERR_DEVICE_SOURCE_MISSING, "TVL_ERR_DEVICE_SOURCE_MISSING", "The source of the %1 %2 is missing.",
     "The %1 %2 refers to a source that does not exist on the host."},
    {TVL_ERR_INVALID_VM_CONFIG, "TVL_ERR_INVALID_VM_CONFIG", "Invalid virtual machine configuration.",
     "The configuration of the virtual machine is not valid."},
    {TVL_ERR_NETWORK_NOT_FOUND, "TVL_ERR_NETWORK_NOT_FOUND", "The virtual network could not be found.",
     "The server has no virtual network with the id <b>%1</b>."},
    {TVL_ERR_NETWORK_ID_IN_USE, "TVL_ERR_NETWORK_ID_IN_USE", "The virtual network id is in use.",
     "Another virtual network already has the id <b>%1</b>."},
    {TVL_ERR_BACKUP_NOT_FOUND, "TVL_ERR_BACKUP_NOT_FOUND", "The backup could not be found.",
     "The backup server holds no backup %1 of this virtual machine."},
    {TVL_ERR_BACKUP_NO_FULL_BACKUP, "TVL_ERR_BACKUP_NO_FULL_BACKUP", "There is no full backup.",
     "An incremental or differential backup needs a full backup of the virtual machine first."},
    {TVL_ERR_BACKUP_TRANSFER_FAILED, "TVL_ERR_BACKUP_TRANSFER_FAILED", "The backup data could not be transferred.",
     "The connection to the other server broke off or the server refused the data."},
    {TVL_ERR_GUEST_TOOLS_MESSAGE, "TVL_ERR_GUEST_TOOLS_MESSAGE", "Guest tools reported an error.", "%1"},
    {TVL_WRN_DEVICE_DISCONNECTED, "TVL_WRN_DEVICE_DISCONNECTED", "The %1 %2 was disconnected.",
     "The %1 %2 was disconnected because its source is no longer available."},
};

// One row of a name table. The code is held as a 32-bit unsigned number so that event types,
// handle types and machine states, which are separate enum types, can share one row type and one
// lookup routine.
struct Name {
  // Each enumerator is converted to uint32_t where its table is built, and the searched value is
  // converted the same way through lookup's parameter, so both sides compare in the same unsigned
  // form.
  uint32_t value;
  // Points at a string literal, so a name handed out by lookup is never freed or changed by the
  // caller.
  const char* name;
};

// Rows for eventTypeName. An event type without a row here prints as null, so each new event type
// needs its row added. Row order matters only if a value appeared twice, in which case the earlier
// row would win. Each name is spelt exactly as its enumerator.
const Name kEventTypes[] = {
    {TET_UNKNOWN_EVENT, "TET_UNKNOWN_EVENT"},
    {TET_VM_CONFIG_CHANGED, "TET_VM_CONFIG_CHANGED"},
    {TET_VM_STATE_CHANGED, "TET_VM_STATE_CHANGED"},
    {TET_VM_PAUSED, "TET_VM_PAUSED"},
    {TET_VM_DELETED, "TET_VM_DELETED"},
    {TET_VM_STARTED, "TET_VM_STARTED"},
    {TET_VM_STOPPED, "TET_VM_STOPPED"},
    {TET_VM_SUSPENDED, "TET_VM_SUSPENDED"},
    {TET_VM_RESUMED, "TET_VM_RESUMED"},
    {TET_VM_RESET, "TET_VM_RESET"},
    {TET_VM_ADDED, "TET_VM_ADDED"},
    {TET_VM_SNAPSHOTS_TREE_CHANGED, "TET_VM_SNAPSHOTS_TREE_CHANGED"},
    {TET_VM_CONTINUED, "TET_VM_CONTINUED"},
    {TET_VM_CREATED, "TET_VM_CREATED"},
    {TET_VM_TOOLS_STATE_CHANGED, "TET_VM_TOOLS_STATE_CHANGED"},
    {TET_VM_UNREGISTERED, "TET_VM_UNREGISTERED"},
    {TET_VM_CRASHED, "TET_VM_CRASHED"},
    {TET_VM_MIGRATE_STARTED, "TET_VM_MIGRATE_STARTED"},
    {TET_VM_MIGRATE_CANCELLED, "TET_VM_MIGRATE_CANCELLED"},
    {TET_VM_MIGRATE_FINISHED, "TET_VM_MIGRATE_FINISHED"},
    {TET_VM_MIGRATE_PROGRESS, "TET_VM_MIGRATE_PROGRESS"},
    {TET_VM_BACKUP_STARTED, "TET_VM_BACKUP_STARTED"},
    {TET_VM_BACKUP_CANCELLED, "TET_VM_BACKUP_CANCELLED"},
    {TET_VM_BACKUP_FINISHED, "TET_VM_BACKUP_FINISHED"},
    {TET_VM_BACKUP_PROGRESS, "TET_VM_BACKUP_PROGRESS"},
    {TET_VM_RESTORE_PROGRESS, "TET_VM_RESTORE_PROGRESS"},
    {TET_VM_IMAGE_RESIZE_PROGRESS, "TET_VM_IMAGE_RESIZE_PROGRESS"},
    {TET_VM_DISK_CONVERT_PROGRESS, "TET_VM_DISK_CONVERT_PROGRESS"},
    {TET_SERVER_ALERT, "TET_SERVER_ALERT"},
    {TET_SERVER_CONNECTION_LOST, "TET_SERVER_CONNECTION_LOST"},
    {TET_JOB_MESSAGE, "TET_JOB_MESSAGE"},
    {TET_JOB_ERROR, "TET_JOB_ERROR"},
    {TET_NESTED_MESSAGE, "TET_NESTED_MESSAGE"},
    {TET_VM_IMAGE_CREATE_PROGRESS, "TET_VM_IMAGE_CREATE_PROGRESS"},
    {TET_VM_COPY_PROGRESS, "TET_VM_COPY_PROGRESS"},
    {TET_VM_SUSPEND_PROGRESS, "TET_VM_SUSPEND_PROGRESS"},
    {TET_VM_RESUME_PROGRESS, "TET_VM_RESUME_PROGRESS"},
    {TET_VM_PERFSTATS, "TET_VM_PERFSTATS"},
};

// Rows for handleTypeName, searched the same way as the event table. A handle type missing here
// yields null rather than any placeholder text.
const Name kHandleTypes[] = {
    {THT_SERVER, "THT_SERVER"},
    {THT_SERVER_CONFIG, "THT_SERVER_CONFIG"},
    {THT_REMOTE_FILESYSTEM_INFO, "THT_REMOTE_FILESYSTEM_INFO"},
    {THT_REMOTE_FILESYSTEM_ENTRY, "THT_REMOTE_FILESYSTEM_ENTRY"},
    {THT_VIRTUAL_MACHINE, "THT_VIRTUAL_MACHINE"},
    {THT_VIRTUAL_DEV_DISPLAY, "THT_VIRTUAL_DEV_DISPLAY"},
    {THT_VIRTUAL_DEV_KEYBOARD, "THT_VIRTUAL_DEV_KEYBOARD"},
    {THT_VIRTUAL_DEV_MOUSE, "THT_VIRTUAL_DEV_MOUSE"},
    {THT_VIRTUAL_DEV_FLOPPY, "THT_VIRTUAL_DEV_FLOPPY"},
    {THT_VIRTUAL_DEV_HARD_DISK, "THT_VIRTUAL_DEV_HARD_DISK"},
    {THT_VIRTUAL_DEV_NET_ADAPTER, "THT_VIRTUAL_DEV_NET_ADAPTER"},
    {THT_VIRTUAL_DEV_PARALLEL_PORT, "THT_VIRTUAL_DEV_PARALLEL_PORT"},
    {THT_VIRTUAL_DEV_SERIAL_PORT, "THT_VIRTUAL_DEV_SERIAL_PORT"},
    {THT_VIRTUAL_DEV_OPTICAL_DISK, "THT_VIRTUAL_DEV_OPTICAL_DISK"},
    {THT_VIRTUAL_DEV_USB_DEVICE, "THT_VIRTUAL_DEV_USB_DEVICE"},
    {THT_VIRTUAL_DEV_SOUND, "THT_VIRTUAL_DEV_SOUND"},
    {THT_JOB, "THT_JOB"},
    {THT_EVENT, "THT_EVENT"},
    {THT_RESULT, "THT_RESULT"},
    {THT_VM_INFO, "THT_VM_INFO"},
    {THT_USER_PROFILE, "THT_USER_PROFILE"},
    {THT_DISP_CONFIG, "THT_DISP_CONFIG"},
    {THT_SHARE, "THT_SHARE"},
    {THT_SCREEN_RESOLUTION, "THT_SCREEN_RESOLUTION"},
    {THT_DISP_NET_ADAPTER, "THT_DISP_NET_ADAPTER"},
    {THT_HW_GENERIC_DEVICE, "THT_HW_GENERIC_DEVICE"},
    {THT_HW_HARD_DISK, "THT_HW_HARD_DISK"},
    {THT_HW_HARD_DISK_PARTITION, "THT_HW_HARD_DISK_PARTITION"},
    {THT_HW_NET_ADAPTER, "THT_HW_NET_ADAPTER"},
    {THT_EVENT_PARAMETER, "THT_EVENT_PARAMETER"},
    {THT_REMOTEDEV_CMD, "THT_REMOTEDEV_CMD"},
    {THT_SYSTEM_STATISTICS, "THT_SYSTEM_STATISTICS"},
    {THT_SYSTEM_STATISTICS_CPU, "THT_SYSTEM_STATISTICS_CPU"},
    {THT_SYSTEM_STATISTICS_IFACE, "THT_SYSTEM_STATISTICS_IFACE"},
    {THT_SYSTEM_STATISTICS_USER_SESSION, "THT_SYSTEM_STATISTICS_USER_SESSION"},
    {THT_SYSTEM_STATISTICS_DISK, "THT_SYSTEM_STATISTICS_DISK"},
    {THT_SYSTEM_STATISTICS_DISK_PARTITION, "THT_SYSTEM_STATISTICS_DISK_PARTITION"},
    {THT_SYSTEM_STATISTICS_PROCESS, "THT_SYSTEM_STATISTICS_PROCESS"},
    {THT_SERVER_INFO, "THT_SERVER_INFO"},
    {THT_BOOT_DEVICE, "THT_BOOT_DEVICE"},
    {THT_STRINGS_LIST, "THT_STRINGS_LIST"},
    {THT_LOGIN_RESPONSE, "THT_LOGIN_RESPONSE"},
    {THT_RUNNING_TASK, "THT_RUNNING_TASK"},
    {THT_NET_SERVICE_STATUS, "THT_NET_SERVICE_STATUS"},
    {THT_HANDLES_LIST, "THT_HANDLES_LIST"},
    {THT_OPAQUE_TYPE_LIST, "THT_OPAQUE_TYPE_LIST"},
    {THT_ACCESS_RIGHTS, "THT_ACCESS_RIGHTS"},
    {THT_SERVER_CONFIG_DEVICE, "THT_SERVER_CONFIG_DEVICE"},
    {THT_VIRTUAL_NETWORK, "THT_VIRTUAL_NETWORK"},
    {THT_VIRTUAL_DISK, "THT_VIRTUAL_DISK"},
    {THT_VM_TOOLS_INFO, "THT_VM_TOOLS_INFO"},
    {THT_NETWORK_RATE, "THT_NETWORK_RATE"},
};

// Deduces the array length N from the reference, so the loop walks exactly the table's rows
// without a separate count. Each call costs one comparison per row until a match.
template <size_t N>
const char* lookup(const Name (&table)[N], uint32_t value) {
  // The first match wins, so a duplicated value would always report its first spelling.
  for (const Name& n : table)
    if (n.value == value)
      return n.name;
  // Reached when no row holds the value, for instance a number cast into the enum type from
  // outside its enumerators.
  return nullptr;
}

}  // namespace

// Searches kResults by its code field directly rather than through lookup, since a result row
// carries three texts instead of one name. The pointer returned points into that static table, so
// callers read name, brief and full in place without copying.
const ResultText* findResult(TVL_RESULT code) {
  // A linear scan in table order; if two rows held the same code, the earlier one would be
  // returned.
  for (const ResultText& r : kResults)
    if (r.code == code)
      return &r;
  // Any code without a row gives null, and no generic text is substituted here, so the caller
  // decides what to show for an unknown result.
  return nullptr;
}

// Each wrapper only chooses its table; the enum argument converts implicitly to the uint32_t that
// lookup compares.
const char* eventTypeName(TVL_EVENT_TYPE type) { return lookup(kEventTypes, type); }
// Kept apart from the event table, so an equal number in the two enums can never return the other
// kind's name.
const char* handleTypeName(TVL_HANDLE_TYPE type) { return lookup(kHandleTypes, type); }

// The table is a function-local static made only of constants, so it is initialised before any
// call and its first use needs no guard.
const char* vmStateName(VIRTUAL_MACHINE_STATE state) {
  // Names follow the enumerator spelling letter for letter, VMS_SNAPSHOTING included, so each text
  // matches the identifier in the SDK header rather than ordinary English.
  static const Name kStates[] = {
      {VMS_UNKNOWN, "VMS_UNKNOWN"},       {VMS_STOPPED, "VMS_STOPPED"},       {VMS_STARTING, "VMS_STARTING"},
      {VMS_RESTORING, "VMS_RESTORING"},   {VMS_RUNNING, "VMS_RUNNING"},       {VMS_PAUSED, "VMS_PAUSED"},
      {VMS_SUSPENDING, "VMS_SUSPENDING"}, {VMS_STOPPING, "VMS_STOPPING"},     {VMS_COMPACTING, "VMS_COMPACTING"},
      {VMS_SUSPENDED, "VMS_SUSPENDED"},   {VMS_SNAPSHOTING, "VMS_SNAPSHOTING"}, {VMS_RESETTING, "VMS_RESETTING"},
      {VMS_PAUSING, "VMS_PAUSING"},       {VMS_CONTINUING, "VMS_CONTINUING"}, {VMS_MIGRATING, "VMS_MIGRATING"},
      {VMS_DELETING_STATE, "VMS_DELETING_STATE"}, {VMS_RESUMING, "VMS_RESUMING"},
  };
  // The same first-match scan as the other tables; a state value without a row gives null.
  return lookup(kStates, state);
}

}  // namespace tvlsim
