/*
 * tvl_sdk.h - C interface of the virtualisation host SDK.
 *
 * Types, handle-type codes, result codes, event types and the prototypes of
 * the SDK functions. Every function takes the handle of the object it works on
 * first and returns a TVL_RESULT (negative means failure) unless it starts a
 * job, in which case it returns the job's handle (null on failure).
 *
 * Text getters work in two steps: called with a null buffer they store the
 * length the text needs, terminating NUL included, in *pnBufLength; called
 * with a buffer of that length they fill it. A buffer that is too small gets
 * as much of the text as fits (always NUL-terminated), *pnBufLength receives
 * the needed length and the call fails with TVL_ERR_BUFFER_OVERRUN.
 *
 * Every handle an SDK function hands out is a new reference that the caller
 * gives back with TvlHandle_Free. An object keeps one raw handle value for its
 * whole life, so raw values may be compared.
 */
#ifndef TVL_SDK_H
#define TVL_SDK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
/* With GCC-compatible compilers, declarations marked with this keep default visibility, so they
   are exported even from a library built with hidden visibility. Other compilers get an empty
   marker and their usual export rules. */
#define TVL_SDK_EXPORT __attribute__((visibility("default")))
#else
#define TVL_SDK_EXPORT
#endif

/* ---------------------------------------------------------------- types */

typedef int32_t TVL_RESULT;
/* All object kinds share this one pointer type, so passing a VM handle where a job handle is
   expected still compiles. The mismatch shows only at run time, where TvlHandle_GetType reports
   the kind. */
typedef struct _TVL_HANDLE_OPAQUE* TVL_HANDLE;
typedef uint32_t TVL_HANDLE_TYPE;
/* Holds the TET_* codes, which are plain decimals from 100000 upward; TvlEvent_GetType stores one. */
typedef uint32_t TVL_EVENT_TYPE;

typedef char TVL_CHAR;
typedef uint8_t TVL_UINT8;
typedef uint16_t TVL_UINT16;
typedef uint32_t TVL_UINT32;
typedef int32_t TVL_INT32;
typedef uint64_t TVL_UINT64;
typedef int64_t TVL_INT64;
/* Compare with zero rather than with 1, since any non-zero value, such as 2, counts as true. */
typedef uint32_t TVL_BOOL; /* any non-zero value is true */
/* Platform-width size used for the item size of opaque-type lists, e.g. 2 for TVL_UINT16 items. */
typedef size_t TVL_SIZE;
typedef TVL_CHAR* TVL_STR;
/* Input texts are taken as const pointers; output texts go into TVL_STR buffers filled in the
   two-step pattern. */
typedef const TVL_CHAR* TVL_CONST_STR;
typedef void* TVL_VOID_PTR;

/* Holds a TJS_* value from TvlJob_GetStatus. It is unsigned, so the 0xd0000000-range codes fit
   without sign conversion. */
typedef uint32_t TVL_JOB_STATUS;
/* Signed, unlike most enumerations here; TvlEvtPrm_GetType stores one of the TPFD_* kinds in it. */
typedef int32_t TVL_PARAM_FIELD_DATA_TYPE;
/* Holds a TIE_* value from TvlEvent_GetIssuerType. */
typedef uint32_t TVL_EVENT_ISSUER_TYPE;

/* Host hardware, host devices and statistics. */
typedef uint32_t TVL_CPU_MODE;
/* Values reported by TvlSrvCfg_GetCpuMode. */
#define TCM_CPU_MODE_32 ((TVL_CPU_MODE)0)
#define TCM_CPU_MODE_64 ((TVL_CPU_MODE)1)
typedef uint32_t TVL_CPU_HVT;
/* Reported by TvlSrvCfg_GetCpuHvt. THV_NONE is 0, so a zeroed variable reads as no hardware
   virtualization until the call fills it. */
#define THV_NONE  ((TVL_CPU_HVT)0)
#define THV_INTEL ((TVL_CPU_HVT)1)
#define THV_AMD   ((TVL_CPU_HVT)2)
typedef uint32_t TVL_HOST_OS_TYPE;
/* Reported by TvlSrvCfg_GetHostOsType. The values 0 to 2 also fit the TVL_UINT8 host OS type that
   TvlApi_GetSupportedOsesTypes takes. */
#define THOT_MACOS   ((TVL_HOST_OS_TYPE)0)
#define THOT_LINUX   ((TVL_HOST_OS_TYPE)1)
#define THOT_WINDOWS ((TVL_HOST_OS_TYPE)2)
/* Whether a host device may be given to VMs. */
typedef uint32_t TVL_GENERIC_DEVICE_STATE;
/* Reported for a host device by TvlSrvCfgDev_GetDeviceState. */
#define TGDS_ENABLED  ((TVL_GENERIC_DEVICE_STATE)0)
#define TGDS_DISABLED ((TVL_GENERIC_DEVICE_STATE)1)
#define TGDS_RESERVED ((TVL_GENERIC_DEVICE_STATE)2)
typedef uint32_t TVL_GENERIC_PCI_DEVICE_CLASS;
/* Reported by TvlSrvCfgPci_GetDeviceClass; the values run from 0 to 4. */
#define TGPDC_NETWORK ((TVL_GENERIC_PCI_DEVICE_CLASS)0)
#define TGPDC_DISPLAY ((TVL_GENERIC_PCI_DEVICE_CLASS)1)
#define TGPDC_SOUND   ((TVL_GENERIC_PCI_DEVICE_CLASS)2)
#define TGPDC_STORAGE ((TVL_GENERIC_PCI_DEVICE_CLASS)3)
#define TGPDC_OTHER   ((TVL_GENERIC_PCI_DEVICE_CLASS)4)
typedef uint32_t TVL_HW_INFO_NET_ADAPTER_TYPE;
/* Reported for a host adapter by TvlSrvCfgNet_GetNetAdapterType. */
#define THNA_ETHERNET ((TVL_HW_INFO_NET_ADAPTER_TYPE)0)
#define THNA_WIFI     ((TVL_HW_INFO_NET_ADAPTER_TYPE)1)
#define THNA_VLAN     ((TVL_HW_INFO_NET_ADAPTER_TYPE)2)
#define THNA_BRIDGE   ((TVL_HW_INFO_NET_ADAPTER_TYPE)3)
typedef uint32_t TVL_PROCESS_STATE_TYPE;
/* Reported for a process in the statistics by TvlStatProc_GetState. */
#define TPS_RUNNING  ((TVL_PROCESS_STATE_TYPE)0)
#define TPS_SLEEPING ((TVL_PROCESS_STATE_TYPE)1)
#define TPS_STOPPED  ((TVL_PROCESS_STATE_TYPE)2)
#define TPS_ZOMBIE   ((TVL_PROCESS_STATE_TYPE)3)
#define TPS_UNKNOWN  ((TVL_PROCESS_STATE_TYPE)4)
typedef uint32_t TVL_NET_VIRTUAL_NETWORK_TYPE;
/* Type of a virtual network (TvlVirtNet_*). Its numbers differ from the TNA_* set below: bridged
   Ethernet is 1 here and 2 there, so the two enumerations must not be mixed. */
#define TVNT_HOST_ONLY        ((TVL_NET_VIRTUAL_NETWORK_TYPE)0)
#define TVNT_BRIDGED_ETHERNET ((TVL_NET_VIRTUAL_NETWORK_TYPE)1)
typedef uint32_t TVL_NET_ADAPTER_EMULATED_TYPE;
/* Type of a host-side virtual adapter (TvlDispNet_Get/SetNetworkType); only host-only shares its
   number, 0, with the TVNT_* set. */
#define TNA_HOST_ONLY        ((TVL_NET_ADAPTER_EMULATED_TYPE)0)
#define TNA_SHARED           ((TVL_NET_ADAPTER_EMULATED_TYPE)1)
#define TNA_BRIDGED_ETHERNET ((TVL_NET_ADAPTER_EMULATED_TYPE)2)
typedef uint32_t TVL_SERVICE_STATUS_ENUM;
/* Values reported by TvlNetSvc_GetStatus. */
#define TSSE_UNKNOWN ((TVL_SERVICE_STATUS_ENUM)0)
#define TSSE_STOPPED ((TVL_SERVICE_STATUS_ENUM)1)
#define TSSE_STARTED ((TVL_SERVICE_STATUS_ENUM)2)
/* Backup kinds; exactly one (full when none). A backup started by a server
 * job also carries TBF_NON_INTERACTIVE. */
typedef uint32_t TVL_VM_BACKUP_FLAGS;
/* The flags are distinct bits and combine with |. An incremental backup started by a server job is
   0x1000 | 0x2 = 0x1002, and 0x2 alone is a full non-interactive backup, since no kind bit means
   full. */
#define TBF_NON_INTERACTIVE ((TVL_VM_BACKUP_FLAGS)0x2)
#define TBF_FULL            ((TVL_VM_BACKUP_FLAGS)0x800)
#define TBF_INCREMENTAL     ((TVL_VM_BACKUP_FLAGS)0x1000)
#define TBF_DIFFERENTIAL    ((TVL_VM_BACKUP_FLAGS)0x2000)
/* TvlDisk_OpenDisk_Local: open for reading only. */
#define TVL_DISK_OPEN_READ_ONLY ((TVL_UINT32)0x8)

/* The callback of the event registration functions. It runs on one of the
 * SDK's own threads (several may run at once) and owns one reference to the
 * event handle, which it gives back with TvlHandle_Free. */
typedef TVL_RESULT (*TVL_EVENT_HANDLER_PTR)(TVL_HANDLE hEvent, void* pUserData);

/* The null pointer. Job starters return it on failure, so compare their results with it before
   waiting on them. */
#define TVL_INVALID_HANDLE ((TVL_HANDLE)0)
/* All bits set, so the longest finite wait is 0xFFFFFFFE ms, about 49.7 days. */
#define TVL_WAIT_INFINITE ((TVL_UINT32)0xFFFFFFFFu)

/* API versions accepted by TvlApi_Init. */
#define TVL_API_VER_2 ((TVL_UINT32)0x00020000u)
/* Each accepted version is its number shifted left 16 bits, e.g. 3 << 16 = 0x00030000, so the four
   values rise with the version. */
#define TVL_API_VER_3 ((TVL_UINT32)0x00030000u)
#define TVL_API_VER_4 ((TVL_UINT32)0x00040000u)
#define TVL_API_VER_5 ((TVL_UINT32)0x00050000u)

/* --------------------------------------------------------- handle types */

#define THT_ERROR                             ((TVL_HANDLE_TYPE)0x00000000u)
/* Handle-type codes share the 0x1000 prefix and must stay distinct for TvlHandle_GetType to tell
   kinds apart. The header also uses 0x10000031, 0x10000034 and 0x1000003A to 0x1000003C further
   down, so a new code must avoid those too. */
#define THT_SERVER                            ((TVL_HANDLE_TYPE)0x10000001u)
#define THT_SERVER_CONFIG                     ((TVL_HANDLE_TYPE)0x10000002u)
#define THT_REMOTE_FILESYSTEM_INFO            ((TVL_HANDLE_TYPE)0x10000003u)
#define THT_REMOTE_FILESYSTEM_ENTRY           ((TVL_HANDLE_TYPE)0x10000004u)
/* A VM handle; the TvlVmCfg_* functions also accept it as their configuration handle. */
#define THT_VIRTUAL_MACHINE                   ((TVL_HANDLE_TYPE)0x10000005u)
#define THT_VIRTUAL_DEV_DISPLAY               ((TVL_HANDLE_TYPE)0x10000006u)
#define THT_VIRTUAL_DEV_KEYBOARD              ((TVL_HANDLE_TYPE)0x10000007u)
#define THT_VIRTUAL_DEV_MOUSE                 ((TVL_HANDLE_TYPE)0x10000008u)
#define THT_VIRTUAL_DEV_FLOPPY                ((TVL_HANDLE_TYPE)0x10000009u)
#define THT_VIRTUAL_DEV_HARD_DISK             ((TVL_HANDLE_TYPE)0x1000000Au)
#define THT_VIRTUAL_DEV_NET_ADAPTER           ((TVL_HANDLE_TYPE)0x1000000Bu)
#define THT_VIRTUAL_DEV_PARALLEL_PORT         ((TVL_HANDLE_TYPE)0x1000000Cu)
#define THT_VIRTUAL_DEV_SERIAL_PORT           ((TVL_HANDLE_TYPE)0x1000000Du)
#define THT_VIRTUAL_DEV_OPTICAL_DISK          ((TVL_HANDLE_TYPE)0x1000000Eu)
#define THT_VIRTUAL_DEV_USB_DEVICE            ((TVL_HANDLE_TYPE)0x1000000Fu)
#define THT_VIRTUAL_DEV_SOUND                 ((TVL_HANDLE_TYPE)0x10000010u)
/* The kind returned by every job starter; wait on it, then read its result or its error. */
#define THT_JOB                               ((TVL_HANDLE_TYPE)0x10000011u)
/* The kind each event callback receives and must free. */
#define THT_EVENT                             ((TVL_HANDLE_TYPE)0x10000012u)
/* The kind TvlJob_GetResult gives; its parameters are read by index or as text. */
#define THT_RESULT                            ((TVL_HANDLE_TYPE)0x10000013u)
/* The result of the TvlVm_GetState job, read with TvlVmInfo_GetState. */
#define THT_VM_INFO                           ((TVL_HANDLE_TYPE)0x10000014u)
#define THT_USER_PROFILE                      ((TVL_HANDLE_TYPE)0x10000015u)
/* The configuration the TvlDispCfg_* functions read and change. */
#define THT_DISP_CONFIG                       ((TVL_HANDLE_TYPE)0x10000016u)
#define THT_SHARE                             ((TVL_HANDLE_TYPE)0x10000017u)
#define THT_SCREEN_RESOLUTION                 ((TVL_HANDLE_TYPE)0x10000018u)
/* A host-side virtual adapter inside a dispatcher configuration, handled by the TvlDispNet_*
   functions. */
#define THT_DISP_NET_ADAPTER                  ((TVL_HANDLE_TYPE)0x10000019u)
#define THT_HW_GENERIC_DEVICE                 ((TVL_HANDLE_TYPE)0x1000001Au)
#define THT_HW_HARD_DISK                      ((TVL_HANDLE_TYPE)0x1000001Bu)
#define THT_HW_HARD_DISK_PARTITION            ((TVL_HANDLE_TYPE)0x1000001Cu)
#define THT_HW_NET_ADAPTER                    ((TVL_HANDLE_TYPE)0x1000001Du)
/* The kind TvlEvent_GetParam stores. TvlEvtPrm_GetType tells which TvlEvtPrm_* reader fits its
   value. */
#define THT_EVENT_PARAMETER                   ((TVL_HANDLE_TYPE)0x1000001Eu)
#define THT_REMOTEDEV_CMD                     ((TVL_HANDLE_TYPE)0x1000001Fu)
/* The statistics object from the TvlSrv_ or TvlVm_GetStatistics job. The CPU, interface, user,
   disk and process items come from its TvlStat_Get*Stat calls, and partitions come from
   TvlStatDisk_GetPartStat. */
#define THT_SYSTEM_STATISTICS                 ((TVL_HANDLE_TYPE)0x10000020u)
#define THT_SYSTEM_STATISTICS_CPU             ((TVL_HANDLE_TYPE)0x10000021u)
#define THT_SYSTEM_STATISTICS_IFACE           ((TVL_HANDLE_TYPE)0x10000022u)
#define THT_SYSTEM_STATISTICS_USER_SESSION    ((TVL_HANDLE_TYPE)0x10000023u)
#define THT_SYSTEM_STATISTICS_DISK            ((TVL_HANDLE_TYPE)0x10000024u)
#define THT_SYSTEM_STATISTICS_DISK_PARTITION  ((TVL_HANDLE_TYPE)0x10000025u)
#define THT_SYSTEM_STATISTICS_PROCESS         ((TVL_HANDLE_TYPE)0x10000026u)
/* From TvlSrv_GetServerInfo, read with the TvlSrvInfo_* functions. */
#define THT_SERVER_INFO                       ((TVL_HANDLE_TYPE)0x10000028u)
#define THT_BOOT_DEVICE                       ((TVL_HANDLE_TYPE)0x10000029u)
/* A text list (TvlStrList_*), made by TvlApi_CreateStringsList or handed out by the network
   address getters. */
#define THT_STRINGS_LIST                      ((TVL_HANDLE_TYPE)0x1000002Au)
/* A login result, read with the TvlLoginResponse_* functions. */
#define THT_LOGIN_RESPONSE                    ((TVL_HANDLE_TYPE)0x1000002Bu)
#define THT_RUNNING_TASK                      ((TVL_HANDLE_TYPE)0x1000002Cu)
#define THT_NET_SERVICE_STATUS                ((TVL_HANDLE_TYPE)0x1000002Du)
/* A handle list (TvlHndlList_*) that keeps a reference of its own to each item. */
#define THT_HANDLES_LIST                      ((TVL_HANDLE_TYPE)0x1000002Eu)
/* A list of fixed-size items (TvlOpTypeList_*). The item size is set when the list is created and
   read back with TvlOpTypeList_GetTypeSize. */
#define THT_OPAQUE_TYPE_LIST                  ((TVL_HANDLE_TYPE)0x1000002Fu)
/* A VM's access rights, from TvlVmCfg_GetAccessRights and read or changed with the TvlAcl_*
   functions. */
#define THT_ACCESS_RIGHTS                     ((TVL_HANDLE_TYPE)0x10000030u)
#define THT_SERVER_CONFIG_DEVICE              ((TVL_HANDLE_TYPE)0x1000003Eu)
/* A virtual network of the server, handled by the TvlVirtNet_* functions. */
#define THT_VIRTUAL_NETWORK                   ((TVL_HANDLE_TYPE)0x10000040u)
/* Among the functions declared here, only TvlDisk_OpenDisk_Local hands these out. */
#define THT_VIRTUAL_DISK                      ((TVL_HANDLE_TYPE)0x10000041u)

/* --------------------------------------------------------- result codes */

#define TVL_RESULT_CODE(v) ((TVL_RESULT)(int32_t)(uint32_t)(v))

/* Success is 0, but callers should test for a negative value instead. TVL_WRN_DEVICE_DISCONNECTED
   is 13002, counts as success, and still fails an equality test against TVL_ERR_SUCCESS. */
#define TVL_ERR_SUCCESS                  ((TVL_RESULT)0)
/* TVL_RESULT_CODE reads the unsigned pattern as an int32, so 0x80000001 becomes -2147483647. Every
   error code here has the top bit set and is therefore negative. */
#define TVL_ERR_FAILURE                  TVL_RESULT_CODE(0x80000001u)
#define TVL_ERR_INVALID_HANDLE           TVL_RESULT_CODE(0x80000004u)
#define TVL_ERR_NOT_IMPLEMENTED          TVL_RESULT_CODE(0x80000008u)
#define TVL_ERR_INVALID_ARG              TVL_RESULT_CODE(0x80000009u)
#define TVL_ERR_UNSUPPORTED_FUNCTION     TVL_RESULT_CODE(0x80000012u)
#define TVL_ERR_FILE_READ_ERROR          TVL_RESULT_CODE(0x80000014u)
/* What TvlJob_Wait returns when nTimeout milliseconds pass before the job ends. */
#define TVL_ERR_TIMEOUT                  TVL_RESULT_CODE(0x80000015u)
#define TVL_ERR_OUT_OF_MEMORY            TVL_RESULT_CODE(0x80000016u)
/* The two-step getters' answer to a short buffer. For the text "abc" and a 2-byte buffer, the
   buffer holds "a" and its NUL, *pnBufLength becomes 4 and this code comes back. */
#define TVL_ERR_BUFFER_OVERRUN           TVL_RESULT_CODE(0x80000018u)
#define TVL_ERR_NO_DATA                  TVL_RESULT_CODE(0x80000019u)
#define TVL_ERR_JOB_NOT_FINISHED         TVL_RESULT_CODE(0x8000001Au)
#define TVL_ERR_VM_IS_DISABLED           TVL_RESULT_CODE(0x80000041u)
#define TVL_ERR_VM_DIRECTORY_NOT_EXIST   TVL_RESULT_CODE(0x80000102u)
#define TVL_ERR_VM_UUID_NOT_FOUND        TVL_RESULT_CODE(0x80000105u)
#define TVL_ERR_CUSTOM_MESSAGE           TVL_RESULT_CODE(0x80000106u)
#define TVL_ERR_UNSUPPORTED_OPERATION    TVL_RESULT_CODE(0x80000201u)
#define TVL_ERR_CANT_CONNECT_TO_SERVER   TVL_RESULT_CODE(0x80000221u)
#define TVL_ERR_NOT_CONNECTED_TO_SERVER  TVL_RESULT_CODE(0x80000222u)
#define TVL_ERR_AUTHENTICATION_FAILED    TVL_RESULT_CODE(0x80000223u)
/* Among its uses, this is what another session gets from TvlVm_Lock or TvlVm_Unlock while one
   session holds the VM's lock. */
#define TVL_ERR_ACCESS_DENIED            TVL_RESULT_CODE(0x80000224u)
#define TVL_ERR_ALREADY_CONNECTED        TVL_RESULT_CODE(0x80000225u)
#define TVL_ERR_EDIT_NOT_STARTED         TVL_RESULT_CODE(0x80000226u)
#define TVL_ERR_CONFIG_CHANGED           TVL_RESULT_CODE(0x80000227u)
#define TVL_ERR_DEVICE_CANNOT_CONNECT    TVL_RESULT_CODE(0x80000263u)
#define TVL_ERR_VM_NOT_REGISTERED        TVL_RESULT_CODE(0x80000283u)
#define TVL_ERR_API_WASNT_INITIALIZED    TVL_RESULT_CODE(0x80000287u)
#define TVL_ERR_HDD_IMAGE_NOT_FOUND      TVL_RESULT_CODE(0x80000328u)
#define TVL_ERR_VM_WRONG_STATE           TVL_RESULT_CODE(0x80000416u)
#define TVL_ERR_DISK_INDEX_OUT_OF_RANGE  TVL_RESULT_CODE(0x80004004u)
/* Serial-port codes run from 0x80006000 to 0x80006002 and parallel-port codes from 0x80007000 to
   0x80007002. In both runs the low digit is 0 for busy, 1 for not found and 2 for no access. */
#define TVL_ERR_SERIAL_PORT_BUSY         TVL_RESULT_CODE(0x80006000u)
#define TVL_ERR_SERIAL_PORT_NOT_FOUND    TVL_RESULT_CODE(0x80006001u)
#define TVL_ERR_SERIAL_PORT_NO_ACCESS    TVL_RESULT_CODE(0x80006002u)
#define TVL_ERR_PARALLEL_PORT_BUSY       TVL_RESULT_CODE(0x80007000u)
#define TVL_ERR_PARALLEL_PORT_NOT_FOUND  TVL_RESULT_CODE(0x80007001u)
#define TVL_ERR_PARALLEL_PORT_NO_ACCESS  TVL_RESULT_CODE(0x80007002u)
#define TVL_ERR_DEVICE_SOURCE_MISSING    TVL_RESULT_CODE(0x80009000u)
#define TVL_ERR_INVALID_VM_CONFIG        TVL_RESULT_CODE(0x80027000u)
#define TVL_ERR_NETWORK_NOT_FOUND        TVL_RESULT_CODE(0x80031001u)
#define TVL_ERR_NETWORK_ID_IN_USE        TVL_RESULT_CODE(0x80031002u)
/* Backup codes form the run from 0x80032001 to 0x80032003. */
#define TVL_ERR_BACKUP_NOT_FOUND         TVL_RESULT_CODE(0x80032001u)
#define TVL_ERR_BACKUP_NO_FULL_BACKUP    TVL_RESULT_CODE(0x80032002u)
#define TVL_ERR_BACKUP_TRANSFER_FAILED   TVL_RESULT_CODE(0x80032003u)
#define TVL_ERR_GUEST_TOOLS_MESSAGE      TVL_RESULT_CODE(0x80046213u)
/* A warning: non-negative, so it counts as success. */
#define TVL_WRN_DEVICE_DISCONNECTED      ((TVL_RESULT)13002)

/* ------------------------------------------------------------- job status */

#define TJS_RUNNING   ((TVL_JOB_STATUS)0xd0000001u)
/* No status value tells success from failure; once the job is finished, its own code comes from
   TvlJob_GetRetCode. */
#define TJS_FINISHED  ((TVL_JOB_STATUS)0xd0000002u)
#define TJS_UNKNOWN   ((TVL_JOB_STATUS)0xd0000003u)

/* ------------------------------------------------- event parameter kinds */

#define TPFD_UINT32   ((TVL_PARAM_FIELD_DATA_TYPE)0)
/* Each kind lines up by name with a TvlEvtPrm_* reader, e.g. TPFD_UINT32 with ToUint32 and
   TPFD_HANDLE with ToHandle. */
#define TPFD_STRING   ((TVL_PARAM_FIELD_DATA_TYPE)1)
#define TPFD_INT32    ((TVL_PARAM_FIELD_DATA_TYPE)2)
#define TPFD_CDATA    ((TVL_PARAM_FIELD_DATA_TYPE)3)
#define TPFD_BOOLEAN  ((TVL_PARAM_FIELD_DATA_TYPE)4)
/* Reading a handle parameter through TvlEvtPrm_ToHandle gives a new reference, which the caller
   frees like any other. */
#define TPFD_HANDLE   ((TVL_PARAM_FIELD_DATA_TYPE)5)
#define TPFD_ENUMERATION ((TVL_PARAM_FIELD_DATA_TYPE)6)
#define TPFD_UINT64   ((TVL_PARAM_FIELD_DATA_TYPE)7)
#define TPFD_INT64    ((TVL_PARAM_FIELD_DATA_TYPE)8)
#define TPFD_BINARY   ((TVL_PARAM_FIELD_DATA_TYPE)9)

/* -------------------------------------------------------- event issuers */

#define TIE_UNKNOWN          ((TVL_EVENT_ISSUER_TYPE)0)
/* Issuer kinds reported by TvlEvent_GetIssuerType; unknown is 0. */
#define TIE_SERVER           ((TVL_EVENT_ISSUER_TYPE)1)
#define TIE_VIRTUAL_MACHINE  ((TVL_EVENT_ISSUER_TYPE)2)
#define TIE_JOB              ((TVL_EVENT_ISSUER_TYPE)3)

/* ----------------------------------------------------------- event types */

#define TET_UNKNOWN_EVENT               ((TVL_EVENT_TYPE)100000)
#define TET_VM_CRASHED                  ((TVL_EVENT_TYPE)100023)
/* Migration events take the consecutive codes 100030 to 100033 (started, cancelled, finished,
   progress), and backup events repeat that order at 100047 to 100050. */
#define TET_VM_MIGRATE_STARTED          ((TVL_EVENT_TYPE)100030)
#define TET_VM_MIGRATE_CANCELLED        ((TVL_EVENT_TYPE)100031)
#define TET_VM_MIGRATE_FINISHED         ((TVL_EVENT_TYPE)100032)
#define TET_VM_MIGRATE_PROGRESS         ((TVL_EVENT_TYPE)100033)
#define TET_VM_BACKUP_STARTED           ((TVL_EVENT_TYPE)100047)
#define TET_VM_BACKUP_CANCELLED         ((TVL_EVENT_TYPE)100048)
#define TET_VM_BACKUP_FINISHED          ((TVL_EVENT_TYPE)100049)
#define TET_VM_BACKUP_PROGRESS          ((TVL_EVENT_TYPE)100050)
#define TET_VM_RESTORE_PROGRESS         ((TVL_EVENT_TYPE)100052)
#define TET_VM_IMAGE_RESIZE_PROGRESS    ((TVL_EVENT_TYPE)100055)
#define TET_VM_DISK_CONVERT_PROGRESS    ((TVL_EVENT_TYPE)100062)
/* Server-level events start at 100402 and job events at 100502. */
#define TET_SERVER_ALERT                ((TVL_EVENT_TYPE)100402)
#define TET_SERVER_CONNECTION_LOST      ((TVL_EVENT_TYPE)100403)
#define TET_JOB_MESSAGE                 ((TVL_EVENT_TYPE)100502)
#define TET_JOB_ERROR                   ((TVL_EVENT_TYPE)100503)
#define TET_NESTED_MESSAGE              ((TVL_EVENT_TYPE)100507)
#define TET_VM_IMAGE_CREATE_PROGRESS    ((TVL_EVENT_TYPE)100509)
#define TET_VM_COPY_PROGRESS            ((TVL_EVENT_TYPE)100510)
#define TET_VM_SUSPEND_PROGRESS         ((TVL_EVENT_TYPE)100511)
#define TET_VM_RESUME_PROGRESS          ((TVL_EVENT_TYPE)100512)
#define TET_VM_PERFSTATS                ((TVL_EVENT_TYPE)100901)

/* ----------------------------------------------- functions: API and debug */

TVL_SDK_EXPORT TVL_RESULT TvlApi_Init(TVL_UINT32 version);
/* Counterpart of TvlApi_Init, which takes one of the TVL_API_VER_* values. */
TVL_SDK_EXPORT TVL_RESULT TvlApi_Deinit(void);
/* Uses the two-step text pattern: call once with a null sErrString to get the length, then again
   with a buffer of that length. */
TVL_SDK_EXPORT TVL_RESULT TvlApi_GetResultDescription(TVL_RESULT nErrCode, TVL_BOOL bIsBriefMessage,
                                                      TVL_BOOL bFormated, TVL_STR sErrString,
                                                      TVL_UINT32* pnErrStringBufLength);
/* Each Create function stores a new list handle in its output, which is freed with TvlHandle_Free. */
TVL_SDK_EXPORT TVL_RESULT TvlApi_CreateStringsList(TVL_HANDLE* phList);
TVL_SDK_EXPORT TVL_RESULT TvlApi_CreateHandlesList(TVL_HANDLE* phList);
/* nTypeSize fixes the byte size of every item; AddItem and GetItem then work through untyped
   pointers to items of that size. */
TVL_SDK_EXPORT TVL_RESULT TvlApi_CreateOpTypeList(TVL_SIZE nTypeSize, TVL_HANDLE* phList);
/* Lists (THT_OPAQUE_TYPE_LIST of TVL_UINT16 items) of the guest OS types and of
 * the guest OS versions of one type that the host supports. */
TVL_SDK_EXPORT TVL_RESULT TvlApi_GetSupportedOsesTypes(TVL_UINT8 nHostOsType, TVL_HANDLE* phOsesTypesList);
/* Takes the same TVL_UINT8 host OS type as the call above, plus a guest OS type taken from that
   call's list. */
TVL_SDK_EXPORT TVL_RESULT TvlApi_GetSupportedOsesVersions(TVL_UINT8 nHostOsType, TVL_UINT8 nGuestOsType,
                                                          TVL_HANDLE* phGuestsList);

/* Frees buffers handed out through a TVL_VOID_PTR* by the ToString functions; handles go to
   TvlHandle_Free instead. */
TVL_SDK_EXPORT TVL_RESULT TvlBuffer_Free(TVL_VOID_PTR pBuffer);

TVL_SDK_EXPORT TVL_RESULT TvlDbg_GetHandlesNum(TVL_UINT32* pNum, TVL_HANDLE_TYPE type);
/* These give back a pointer through TVL_CONST_STR* rather than filling a caller's buffer, so they
   do not follow the two-step pattern. */
TVL_SDK_EXPORT TVL_RESULT TvlDbg_TvlResultToString(TVL_RESULT value, TVL_CONST_STR* pResult);
TVL_SDK_EXPORT TVL_RESULT TvlDbg_HandleTypeToString(TVL_HANDLE_TYPE value, TVL_CONST_STR* pResult);
TVL_SDK_EXPORT TVL_RESULT TvlDbg_EventTypeToString(TVL_EVENT_TYPE value, TVL_CONST_STR* pResult);

/* ---------------------------------------------------- functions: lists */

TVL_SDK_EXPORT TVL_RESULT TvlStrList_GetItemsCount(TVL_HANDLE hList, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlStrList_AddItem(TVL_HANDLE hList, TVL_CONST_STR sItem);
/* Two-step text getter for the item at nIndex. */
TVL_SDK_EXPORT TVL_RESULT TvlStrList_GetItem(TVL_HANDLE hList, TVL_UINT32 nIndex, TVL_STR sBuf,
                                             TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlStrList_RemoveItem(TVL_HANDLE hList, TVL_UINT32 nIndex);

TVL_SDK_EXPORT TVL_RESULT TvlHndlList_GetItemsCount(TVL_HANDLE hList, TVL_UINT32* pnCount);
/* The list keeps a reference of its own to the item. */
TVL_SDK_EXPORT TVL_RESULT TvlHndlList_AddItem(TVL_HANDLE hList, TVL_HANDLE hItem);
/* The item comes back as a new reference, separate from the one the list keeps. */
TVL_SDK_EXPORT TVL_RESULT TvlHndlList_GetItem(TVL_HANDLE hList, TVL_UINT32 nIndex, TVL_HANDLE* phItem);
TVL_SDK_EXPORT TVL_RESULT TvlHndlList_RemoveItem(TVL_HANDLE hList, TVL_UINT32 nIndex);

TVL_SDK_EXPORT TVL_RESULT TvlOpTypeList_GetItemsCount(TVL_HANDLE hList, TVL_UINT32* pnCount);
/* pnValue points at one item of the list's type size, e.g. a TVL_UINT16 for the guest OS lists. */
TVL_SDK_EXPORT TVL_RESULT TvlOpTypeList_AddItem(TVL_HANDLE hList, const void* pnValue);
TVL_SDK_EXPORT TVL_RESULT TvlOpTypeList_GetItem(TVL_HANDLE hList, TVL_UINT32 nIndex, void* pnValue);
TVL_SDK_EXPORT TVL_RESULT TvlOpTypeList_RemoveItem(TVL_HANDLE hList, TVL_UINT32 nIndex);
/* Gives back the nTypeSize the list was created with. */
TVL_SDK_EXPORT TVL_RESULT TvlOpTypeList_GetTypeSize(TVL_HANDLE hList, TVL_SIZE* pnSize);

/* --------------------------------------------------- functions: handles */

TVL_SDK_EXPORT TVL_RESULT TvlHandle_AddRef(TVL_HANDLE handle);
/* Every handle an SDK function hands out, and every TvlHandle_AddRef, needs one matching call
   here. */
TVL_SDK_EXPORT TVL_RESULT TvlHandle_Free(TVL_HANDLE handle);
/* The only way to tell object kinds apart, since TVL_HANDLE is one C type for all of them. */
TVL_SDK_EXPORT TVL_RESULT TvlHandle_GetType(TVL_HANDLE handle, TVL_HANDLE_TYPE* pType);

/* ------------------------------------------------ functions: jobs, results */

/* Waits up to nTimeout milliseconds (TVL_WAIT_INFINITE: no limit) for the job
 * to finish; TVL_ERR_TIMEOUT when the time runs out. */
TVL_SDK_EXPORT TVL_RESULT TvlJob_Wait(TVL_HANDLE hJob, TVL_UINT32 nTimeout);
/* Stores TJS_RUNNING, TJS_FINISHED or TJS_UNKNOWN. */
TVL_SDK_EXPORT TVL_RESULT TvlJob_GetStatus(TVL_HANDLE hJob, TVL_JOB_STATUS* pStatus);
TVL_SDK_EXPORT TVL_RESULT TvlJob_GetProgress(TVL_HANDLE hJob, TVL_UINT32* pPercentage);
/* The job's own TVL_RESULT, separate from this call's return value: a successful call can store a
   negative code for a failed job. */
TVL_SDK_EXPORT TVL_RESULT TvlJob_GetRetCode(TVL_HANDLE hJob, TVL_RESULT* pnRetCode);
/* The THT_RESULT handle whose parameters carry the job's output, e.g. the VM handles from
   TvlSrv_GetVmListEx. */
TVL_SDK_EXPORT TVL_RESULT TvlJob_GetResult(TVL_HANDLE hJob, TVL_HANDLE* phResult);
/* The job's error, as a new handle for the caller to free. */
TVL_SDK_EXPORT TVL_RESULT TvlJob_GetError(TVL_HANDLE hJob, TVL_HANDLE* phError);

/* Used with TvlResult_GetParamByIndex to walk every parameter of a result. */
TVL_SDK_EXPORT TVL_RESULT TvlResult_GetParamsCount(TVL_HANDLE hResult, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlResult_GetParamByIndex(TVL_HANDLE hResult, TVL_UINT32 nIndex, TVL_HANDLE* phParam);
TVL_SDK_EXPORT TVL_RESULT TvlResult_GetParam(TVL_HANDLE hResult, TVL_HANDLE* phParam);
/* Two-step text form of one parameter; the backup id, for example, is parameter 1 taken as text. */
TVL_SDK_EXPORT TVL_RESULT TvlResult_GetParamByIndexAsString(TVL_HANDLE hResult, TVL_UINT32 nIndex,
                                                            TVL_STR sBuf, TVL_UINT32* pnBufLength);
/* Two-step text form of the result's parameter, without an index. */
TVL_SDK_EXPORT TVL_RESULT TvlResult_GetParamAsString(TVL_HANDLE hResult, TVL_STR sBuf, TVL_UINT32* pnBufLength);

/* --------------------------------------------------- functions: events */

TVL_SDK_EXPORT TVL_RESULT TvlEvent_GetType(TVL_HANDLE hEvent, TVL_EVENT_TYPE* pType);
/* The server, VM and job getters each store a new reference for the caller to free. */
TVL_SDK_EXPORT TVL_RESULT TvlEvent_GetServer(TVL_HANDLE hEvent, TVL_HANDLE* phServer);
TVL_SDK_EXPORT TVL_RESULT TvlEvent_GetVm(TVL_HANDLE hEvent, TVL_HANDLE* phVm);
TVL_SDK_EXPORT TVL_RESULT TvlEvent_GetJob(TVL_HANDLE hEvent, TVL_HANDLE* phJob);
/* Count and index for walking the parameters; TvlEvent_GetParamByName finds one by name instead. */
TVL_SDK_EXPORT TVL_RESULT TvlEvent_GetParamsCount(TVL_HANDLE hEvent, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlEvent_GetParam(TVL_HANDLE hEvent, TVL_UINT32 nIndex, TVL_HANDLE* phParam);
TVL_SDK_EXPORT TVL_RESULT TvlEvent_GetParamByName(TVL_HANDLE hEvent, TVL_CONST_STR sName, TVL_HANDLE* phParam);
/* The event's error code, itself a TVL_RESULT, so negative means an error. */
TVL_SDK_EXPORT TVL_RESULT TvlEvent_GetErrCode(TVL_HANDLE hEvent, TVL_RESULT* pnErrCode);
/* Two-step text of the event's error; it takes the same two flags as TvlApi_GetResultDescription. */
TVL_SDK_EXPORT TVL_RESULT TvlEvent_GetErrString(TVL_HANDLE hEvent, TVL_BOOL bIsBriefMessage, TVL_BOOL bFormated,
                                                TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlEvent_CanBeIgnored(TVL_HANDLE hEvent, TVL_BOOL* pbCanBeIgnored);
TVL_SDK_EXPORT TVL_RESULT TvlEvent_IsAnswerRequired(TVL_HANDLE hEvent, TVL_BOOL* pbIsAnswerRequired);
/* The issuer's kind. The matching id from TvlEvent_GetIssuerId is "{uuid}", 38 characters, so a
   39-byte buffer holds it with its NUL. */
TVL_SDK_EXPORT TVL_RESULT TvlEvent_GetIssuerType(TVL_HANDLE hEvent, TVL_EVENT_ISSUER_TYPE* pnIssuerType);
/* The issuer's id as text in the form "{uuid}". */
TVL_SDK_EXPORT TVL_RESULT TvlEvent_GetIssuerId(TVL_HANDLE hEvent, TVL_STR sBuf, TVL_UINT32* pnBufLength);

/* Two-step text getter for the parameter's name. */
TVL_SDK_EXPORT TVL_RESULT TvlEvtPrm_GetName(TVL_HANDLE hParam, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlEvtPrm_GetType(TVL_HANDLE hParam, TVL_PARAM_FIELD_DATA_TYPE* pnType);
/* The parameter as text in the two-step pattern; ToCData uses the same pattern. */
TVL_SDK_EXPORT TVL_RESULT TvlEvtPrm_ToString(TVL_HANDLE hParam, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlEvtPrm_ToCData(TVL_HANDLE hParam, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlEvtPrm_ToUint32(TVL_HANDLE hParam, TVL_UINT32* pnValue);
TVL_SDK_EXPORT TVL_RESULT TvlEvtPrm_ToInt32(TVL_HANDLE hParam, TVL_INT32* pnValue);
TVL_SDK_EXPORT TVL_RESULT TvlEvtPrm_ToUint64(TVL_HANDLE hParam, TVL_UINT64* pnValue);
TVL_SDK_EXPORT TVL_RESULT TvlEvtPrm_ToInt64(TVL_HANDLE hParam, TVL_INT64* pnValue);
TVL_SDK_EXPORT TVL_RESULT TvlEvtPrm_ToBoolean(TVL_HANDLE hParam, TVL_BOOL* pbValue);
/* Stores a new reference when the parameter holds a handle. */
TVL_SDK_EXPORT TVL_RESULT TvlEvtPrm_ToHandle(TVL_HANDLE hParam, TVL_HANDLE* phHandle);
/* Copies the parameter's bytes into pBuffer, with the length going through pnBufLength. */
TVL_SDK_EXPORT TVL_RESULT TvlEvtPrm_GetBuffer(TVL_HANDLE hParam, TVL_VOID_PTR pBuffer, TVL_UINT32* pnBufLength);

/* ------------------------------------------ functions: event registration */

TVL_SDK_EXPORT TVL_RESULT TvlSrv_RegEventHandler(TVL_HANDLE hServer, TVL_EVENT_HANDLER_PTR handler, void* pUserData);
/* Takes the handler and user-data pointer that were given at registration. */
TVL_SDK_EXPORT TVL_RESULT TvlSrv_UnregEventHandler(TVL_HANDLE hServer, TVL_EVENT_HANDLER_PTR handler, void* pUserData);
/* The VM counterpart of TvlSrv_RegEventHandler, with the same callback rules. */
TVL_SDK_EXPORT TVL_RESULT TvlVm_RegEventHandler(TVL_HANDLE hVm, TVL_EVENT_HANDLER_PTR handler, void* pUserData);
TVL_SDK_EXPORT TVL_RESULT TvlVm_UnregEventHandler(TVL_HANDLE hVm, TVL_EVENT_HANDLER_PTR handler, void* pUserData);


/* ------------------------------------------ virtual machines: types */

/* Handle types of the VM family beyond THT_*. */
#define THT_VM_TOOLS_INFO                     ((TVL_HANDLE_TYPE)0x10000031u)
/* The items of the THT_HANDLES_LIST from TvlVmCfg_GetNetworkRateList, read with the
   TvlNetworkRate_* functions. */
#define THT_NETWORK_RATE                      ((TVL_HANDLE_TYPE)0x10000034u)

/* Run states of a VM (TvlVmInfo_GetState). */
typedef uint32_t VIRTUAL_MACHINE_STATE;
/* Seventeen states, from 0x30000000 through 0x30000010; only VMS_UNKNOWN has a zero low part. */
#define VMS_UNKNOWN        ((VIRTUAL_MACHINE_STATE)0x30000000u)
#define VMS_STOPPED        ((VIRTUAL_MACHINE_STATE)0x30000001u)
#define VMS_STARTING       ((VIRTUAL_MACHINE_STATE)0x30000002u)
#define VMS_RESTORING      ((VIRTUAL_MACHINE_STATE)0x30000003u)
#define VMS_RUNNING        ((VIRTUAL_MACHINE_STATE)0x30000004u)
#define VMS_PAUSED         ((VIRTUAL_MACHINE_STATE)0x30000005u)
#define VMS_SUSPENDING     ((VIRTUAL_MACHINE_STATE)0x30000006u)
#define VMS_STOPPING       ((VIRTUAL_MACHINE_STATE)0x30000007u)
#define VMS_COMPACTING     ((VIRTUAL_MACHINE_STATE)0x30000008u)
#define VMS_SUSPENDED      ((VIRTUAL_MACHINE_STATE)0x30000009u)
#define VMS_SNAPSHOTING    ((VIRTUAL_MACHINE_STATE)0x3000000Au)
#define VMS_RESETTING      ((VIRTUAL_MACHINE_STATE)0x3000000Bu)
#define VMS_PAUSING        ((VIRTUAL_MACHINE_STATE)0x3000000Cu)
#define VMS_CONTINUING     ((VIRTUAL_MACHINE_STATE)0x3000000Du)
#define VMS_MIGRATING      ((VIRTUAL_MACHINE_STATE)0x3000000Eu)
#define VMS_DELETING_STATE ((VIRTUAL_MACHINE_STATE)0x3000000Fu)
#define VMS_RESUMING       ((VIRTUAL_MACHINE_STATE)0x30000010u)

/* Guest tools state (TvlVmToolsInfo_GetState). */
typedef uint32_t TVL_VM_TOOLS_STATE;
/* TTS_POSSIBLY_INSTALLED is 0, so a zeroed variable reads as possibly installed until
   TvlVmToolsInfo_GetState fills it. */
#define TTS_POSSIBLY_INSTALLED ((TVL_VM_TOOLS_STATE)0)
#define TTS_NOT_INSTALLED      ((TVL_VM_TOOLS_STATE)1)
#define TTS_INSTALLED          ((TVL_VM_TOOLS_STATE)2)
#define TTS_OUTDATED           ((TVL_VM_TOOLS_STATE)3)

/* Kind of object a VM handle stands for (TvlVmCfg_GetVmType). */
typedef uint32_t TVL_VM_TYPE;
/* Stored by TvlVmCfg_GetVmType. */
#define TVT_VM        ((TVL_VM_TYPE)0)
#define TVT_CONTAINER ((TVL_VM_TYPE)1)

/* Virtual device types (TvlVmCfg_CreateVmDev). */
typedef uint32_t TVL_DEVICE_TYPE;
/* The codes are not contiguous: 1, 2, 4, 7, 9, 13, 14 and 16 are not defined here, and 17 and 18
   are defined further down. */
#define TDE_NONE            ((TVL_DEVICE_TYPE)0)
#define TDE_FLOPPY          ((TVL_DEVICE_TYPE)3)
#define TDE_OPTICAL_DISK    ((TVL_DEVICE_TYPE)5)
#define TDE_HARD_DISK       ((TVL_DEVICE_TYPE)6)
#define TDE_GENERIC_NETWORK_ADAPTER ((TVL_DEVICE_TYPE)8)
#define TDE_SERIAL_PORT     ((TVL_DEVICE_TYPE)10)
#define TDE_PARALLEL_PORT   ((TVL_DEVICE_TYPE)11)
#define TDE_SOUND_DEVICE    ((TVL_DEVICE_TYPE)12)
#define TDE_USB_DEVICE      ((TVL_DEVICE_TYPE)15)

typedef uint32_t TVL_VM_REMOTE_DISPLAY_MODE;
/* Remote display modes, numbered 0 to 2. */
#define TRD_DISABLED ((TVL_VM_REMOTE_DISPLAY_MODE)0)
#define TRD_AUTO     ((TVL_VM_REMOTE_DISPLAY_MODE)1)
#define TRD_MANUAL   ((TVL_VM_REMOTE_DISPLAY_MODE)2)
typedef uint32_t TVL_DOCK_ICON_TYPE;
typedef uint32_t TVL_APP_IN_DOCK_MODE;
typedef uint32_t TVL_VM_PRIORITY;
typedef uint32_t TVL_VM_WINDOW_MODE;
typedef uint32_t TVL_VM_AUTOSTOP_OPTION;
typedef uint32_t TVL_VM_START_LOGIN_MODE;
typedef uint32_t TVL_VM_AUTOSTART_OPTION;
typedef uint32_t TVL_VM_ACCELERATION_LEVEL;
typedef uint32_t TVL_VM_CONFIG_SECTIONS;
typedef uint32_t TVL_VM_MIGRATION_FLAGS;
typedef uint32_t TVL_GRACEFUL_SHUTDOWN_KIND;
/* Kinds for TvlVm_ToolsSendShutdown, numbered 0 to 2. */
#define TSK_SHUTDOWN ((TVL_GRACEFUL_SHUTDOWN_KIND)0)
#define TSK_REBOOT   ((TVL_GRACEFUL_SHUTDOWN_KIND)1)
#define TSK_LOGOFF   ((TVL_GRACEFUL_SHUTDOWN_KIND)2)

/* Access of users other than the owner to a VM (TvlAcl_*). */
typedef uint32_t TVL_VM_ACCESS_FOR_OTHERS;
/* Numbered 0 to 3 for TvlAcl_Get/SetAccessForOthers. */
#define TAO_VM_NOT_SHARED     ((TVL_VM_ACCESS_FOR_OTHERS)0)
#define TAO_VM_VIEW_ONLY      ((TVL_VM_ACCESS_FOR_OTHERS)1)
#define TAO_VM_VIEW_AND_RUN   ((TVL_VM_ACCESS_FOR_OTHERS)2)
#define TAO_VM_FULL_ACCESS    ((TVL_VM_ACCESS_FOR_OTHERS)3)
/* Commands asked about with TvlAcl_IsAllowed. */
typedef uint32_t TVL_ALLOWED_VM_COMMAND;
/* Asked about through TvlAcl_IsAllowed, which stores its answer as a TVL_BOOL. */
#define TAC_VM_READ    ((TVL_ALLOWED_VM_COMMAND)0)
#define TAC_VM_EXECUTE ((TVL_ALLOWED_VM_COMMAND)1)
#define TAC_VM_EDIT    ((TVL_ALLOWED_VM_COMMAND)2)
#define TAC_VM_DELETE  ((TVL_ALLOWED_VM_COMMAND)3)

/* Picture formats of the screen captures. */
typedef uint32_t TVL_IMAGE_FORMAT;
/* The nFormat values of the screen capture functions; the two codes are not consecutive. */
#define TIF_BMP ((TVL_IMAGE_FORMAT)0x50000001u)
#define TIF_PNG ((TVL_IMAGE_FORMAT)0x5000000Bu)

/* A VM's screen size: width, height, bits per pixel, refresh rate. */
typedef struct _TVL_IO_SCREEN_SIZE {
    /* For example, a 1024 x 768 screen at 32 bits per pixel and 60 Hz fills the four fields with
       1024, 768, 32 and 60. */
    TVL_UINT32 nWidth;
    TVL_UINT32 nHeight;
    TVL_UINT32 nBitsPerPixel;
    TVL_UINT32 nRefreshRate;
} TVL_IO_SCREEN_SIZE;

/* CPU limit of a VM: the value, then its unit. */
typedef uint32_t TVL_CPULIMIT_TYPE;
/* For example, {50, TCL_PERCENTS} limits by percent and {2000, TCL_MHZ} by MHz; the unit codes
   start at 2. */
#define TCL_MHZ       ((TVL_CPULIMIT_TYPE)2)
#define TCL_PERCENTS  ((TVL_CPULIMIT_TYPE)3)
typedef struct _TVL_CPULIMIT_DATA {
    TVL_UINT32 value;
    TVL_CPULIMIT_TYPE type;
} TVL_CPULIMIT_DATA;

/* I/O limit of a VM: the value, then its unit (1: bytes per second). */
typedef struct _TVL_IOLIMIT_DATA {
    TVL_UINT32 value;
    /* The unit code of value. With 1, value is in bytes per second, so 1048576 means 1 MiB per
       second. */
    TVL_UINT32 type;
} TVL_IOLIMIT_DATA;

/* Flag bits. */
#define TVL_CLONE_FLAG_REGENERATE_IDS  ((TVL_UINT32)0x00000004u) /* new uuid and addresses */
/* Clone flags combine: a template with new ids is 0x800 | 0x4 = 0x804. */
#define TVL_CLONE_FLAG_CREATE_TEMPLATE ((TVL_UINT32)0x00000800u) /* the copy is a template */
/* For the nFlags of TvlSrv_GetVmListEx; 0x8000 does not overlap the clone bits above. */
#define TVL_VMLIST_FLAG_TEMPLATES      ((TVL_UINT32)0x00008000u) /* lists include templates */
/* For the nMigrationFlags of the migration functions. */
#define TVL_MIGRATION_FLAG_MOVE        ((TVL_UINT32)0x00000002u) /* the source bundle goes away */

/* Event types of VMs. */
#define TET_VM_CONFIG_CHANGED          ((TVL_EVENT_TYPE)100001)
/* VM event codes fill the gaps between 100001 and 100026 left by the shared codes above, such as
   100023 for a crash. */
#define TET_VM_STATE_CHANGED           ((TVL_EVENT_TYPE)100002)
#define TET_VM_PAUSED                  ((TVL_EVENT_TYPE)100005)
#define TET_VM_DELETED                 ((TVL_EVENT_TYPE)100006)
#define TET_VM_STARTED                 ((TVL_EVENT_TYPE)100007)
#define TET_VM_STOPPED                 ((TVL_EVENT_TYPE)100008)
#define TET_VM_SUSPENDED               ((TVL_EVENT_TYPE)100009)
#define TET_VM_RESUMED                 ((TVL_EVENT_TYPE)100010)
#define TET_VM_RESET                   ((TVL_EVENT_TYPE)100012)
#define TET_VM_ADDED                   ((TVL_EVENT_TYPE)100014)
#define TET_VM_SNAPSHOTS_TREE_CHANGED  ((TVL_EVENT_TYPE)100018)
#define TET_VM_CONTINUED               ((TVL_EVENT_TYPE)100019)
#define TET_VM_CREATED                 ((TVL_EVENT_TYPE)100020)
#define TET_VM_TOOLS_STATE_CHANGED     ((TVL_EVENT_TYPE)100025)
#define TET_VM_UNREGISTERED            ((TVL_EVENT_TYPE)100026)

/* ------------------------------- functions: server's virtual machines */

/* Jobs whose result parameters are VM handles (all VMs; one VM by "{uuid}"). */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_GetVmListEx(TVL_HANDLE hServer, TVL_UINT32 nFlags);
/* sVmUuid takes the "{uuid}" form. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_GetVmConfig(TVL_HANDLE hServer, TVL_CONST_STR sVmUuid, TVL_UINT32 nFlags);
/* A new VM that exists only as this object until TvlVm_Reg registers it. */
TVL_SDK_EXPORT TVL_RESULT TvlSrv_CreateVm(TVL_HANDLE hServer, TVL_HANDLE* phVm);
/* Registers the VM whose bundle is the directory sVmDirPath; result: the VM. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_RegisterVm(TVL_HANDLE hServer, TVL_CONST_STR sVmDirPath, TVL_BOOL bNonInteractive);
/* Jobs whose result is a THT_REMOTE_FILESYSTEM_INFO handle. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_FsGetDirEntries(TVL_HANDLE hServer, TVL_CONST_STR sDirPath);
/* Both file system jobs end in a THT_REMOTE_FILESYSTEM_INFO, which is walked with the TvlFsInfo_*
   calls below. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_FsGetDiskList(TVL_HANDLE hServer);
TVL_SDK_EXPORT TVL_RESULT TvlFsInfo_GetChildEntriesCount(TVL_HANDLE hFsInfo, TVL_UINT32* pnCount);
/* The child entry at nIndex, as a new reference; its path comes from TvlFsEntry_GetAbsolutePath. */
TVL_SDK_EXPORT TVL_RESULT TvlFsInfo_GetChildEntry(TVL_HANDLE hFsInfo, TVL_UINT32 nIndex, TVL_HANDLE* phFsEntry);
TVL_SDK_EXPORT TVL_RESULT TvlFsEntry_GetAbsolutePath(TVL_HANDLE hFsEntry, TVL_STR sBuf, TVL_UINT32* pnBufLength);

/* ----------------------------------------- functions: virtual machines */

/* The VM's configuration. The handle is a THT_VIRTUAL_MACHINE; the
 * TvlVmCfg_* functions accept it and the VM handles alike. */
TVL_SDK_EXPORT TVL_RESULT TvlVm_GetConfig(TVL_HANDLE hVm, TVL_HANDLE* phVmCfg);
/* Jobs whose result is a THT_VM_INFO handle / a tools information handle. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_GetState(TVL_HANDLE hVm);
/* Reads the state from the THT_VM_INFO result of TvlVm_GetState, not from the VM handle itself. */
TVL_SDK_EXPORT TVL_RESULT TvlVmInfo_GetState(TVL_HANDLE hVmInfo, VIRTUAL_MACHINE_STATE* pnState);
TVL_SDK_EXPORT TVL_RESULT TvlVmInfo_IsVncServerStarted(TVL_HANDLE hVmInfo, TVL_BOOL* pbStarted);
/* A job whose result is the tools information handle read by TvlVmToolsInfo_GetState. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_GetToolsState(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_RESULT TvlVmToolsInfo_GetState(TVL_HANDLE hVmToolsInfo, TVL_VM_TOOLS_STATE* pnState);
/* A description of the VM as text in a buffer the caller frees with TvlBuffer_Free. */
TVL_SDK_EXPORT TVL_RESULT TvlVm_ToString(TVL_HANDLE hVm, TVL_VOID_PTR* pBuffer);
/* Jobs whose result is a text. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_GetProblemReport(TVL_HANDLE hVm);
/* A job ending in a text built from the prefix, the suffix and the index delimiter. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_GenerateVmDevFilename(TVL_HANDLE hVm, TVL_CONST_STR sFilenamePrefix,
                                                      TVL_CONST_STR sFilenameSuffix, TVL_CONST_STR sIndexDelimiter);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_GetSnapshotsTree(TVL_HANDLE hVm);

/* Power actions. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_Start(TVL_HANDLE hVm);
/* Each power action is a job; wait on it and read TvlJob_GetRetCode for the outcome. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_Stop(TVL_HANDLE hVm, TVL_BOOL bGraceful);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_Pause(TVL_HANDLE hVm, TVL_BOOL bAcpi);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_Suspend(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_Resume(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_Reset(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_Restart(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_DropSuspendedState(TVL_HANDLE hVm);
/* kind is one of TSK_SHUTDOWN, TSK_REBOOT or TSK_LOGOFF. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_ToolsSendShutdown(TVL_HANDLE hVm, TVL_GRACEFUL_SHUTDOWN_KIND kind);

/* Configuration edit: begin, change a configuration handle, set, commit. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_BeginEdit(TVL_HANDLE hVm);
/* The synchronous step between the TvlVm_BeginEdit job and the TvlVm_CommitEx job; it hands the
   changed configuration handle to the VM before the commit. */
TVL_SDK_EXPORT TVL_RESULT TvlVm_SetConfig(TVL_HANDLE hVm, TVL_HANDLE hVmCfg);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_CommitEx(TVL_HANDLE hVm, TVL_UINT32 nFlags);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_RefreshConfig(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_RefreshConfigEx(TVL_HANDLE hVm, TVL_UINT32 nFlags);
/* Takes a configuration handle rather than a VM handle and checks only the given section. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_ValidateConfig(TVL_HANDLE hVmCfg, TVL_VM_CONFIG_SECTIONS nSection);
/* hAccessRights is the THT_ACCESS_RIGHTS from TvlVmCfg_GetAccessRights, after the TvlAcl_* changes
   have been made to it. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_UpdateSecurity(TVL_HANDLE hVm, TVL_HANDLE hAccessRights);

/* Snapshots; ids are "{uuid}" texts. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_CreateSnapshot(TVL_HANDLE hVm, TVL_CONST_STR sName, TVL_CONST_STR sDescription);
/* Switching, deleting and updating take the snapshot's "{uuid}"; creating takes only a name and a
   description. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_SwitchToSnapshot(TVL_HANDLE hVm, TVL_CONST_STR sSnapshotUuid);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_DeleteSnapshot(TVL_HANDLE hVm, TVL_CONST_STR sSnapshotUuid, TVL_BOOL bChild);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_UpdateSnapshotData(TVL_HANDLE hVm, TVL_CONST_STR sSnapshotUuid,
                                                   TVL_CONST_STR sNewName, TVL_CONST_STR sNewDescription);

/* Copies, registration, removal, migration. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_CloneEx(TVL_HANDLE hVm, TVL_CONST_STR sNewVmName, TVL_CONST_STR sNewVmConfigPath,
                                        TVL_UINT32 nFlags);
/* Registers a VM made with TvlSrv_CreateVm under sVmParentPath, whereas TvlSrv_RegisterVm takes an
   existing bundle directory. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_Reg(TVL_HANDLE hVm, TVL_CONST_STR sVmParentPath, TVL_BOOL bNonInteractive);
/* Unregisters the VM; TvlVm_Delete removes the listed files as well. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_Unreg(TVL_HANDLE hVm);
/* Deletes the VM and the listed files (which must lie inside its bundle). */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_Delete(TVL_HANDLE hVm, TVL_HANDLE hDevicesList);
/* Moves the VM to a server given as a handle; TvlVm_MigrateEx instead names the target by host,
   port and session id. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_Migrate(TVL_HANDLE hVm, TVL_HANDLE hTargetServer, TVL_CONST_STR sTargetVmHomePath,
                                        TVL_VM_MIGRATION_FLAGS nMigrationFlags, TVL_UINT32 nReservedFlags,
                                        TVL_BOOL bForceOperation);
/* Moves the VM to the server listening on sTargetHost:nTargetPort, logged in
 * there under the session id sTargetSessionUuid. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_MigrateEx(TVL_HANDLE hVm, TVL_CONST_STR sTargetHost, TVL_UINT32 nTargetPort,
                                          TVL_CONST_STR sTargetSessionUuid, TVL_CONST_STR sTargetVmHomePath,
                                          TVL_VM_MIGRATION_FLAGS nMigrationFlags, TVL_UINT32 nReservedFlags,
                                          TVL_BOOL bForceOperation);

/* Guest tools, VNC, statistics, guest accounts. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_InstallTools(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_StartVncServer(TVL_HANDLE hVm, TVL_UINT32 nReserved);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_StopVncServer(TVL_HANDLE hVm, TVL_UINT32 nReserved);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_SubscribeToPerfStats(TVL_HANDLE hVm, TVL_CONST_STR sFilter);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_AuthWithGuestSecurityDb(TVL_HANDLE hVm, TVL_CONST_STR sUserName,
                                                        TVL_CONST_STR sUserPassword, TVL_UINT32 nFlags);

/* The VM's display (the VM handle stands for its display). */
TVL_SDK_EXPORT TVL_HANDLE TvlDevDisplay_ConnectToVm(TVL_HANDLE hVm, TVL_UINT32 nFlags);
/* Synchronous, unlike TvlDevDisplay_ConnectToVm, which is a job. */
TVL_SDK_EXPORT TVL_RESULT TvlDevDisplay_DisconnectFromVm(TVL_HANDLE hVm);
/* Fills a TVL_IO_SCREEN_SIZE for the VM's display. */
TVL_SDK_EXPORT TVL_RESULT TvlDevDisplay_GetScreenSize(TVL_HANDLE hVm, TVL_IO_SCREEN_SIZE* pScreenSize);
/* Writes the region (width or height -1: up to the screen's edge) to a file. */
TVL_SDK_EXPORT TVL_RESULT TvlDevDisplay_SyncCaptureScreenRegionToFile(TVL_HANDLE hVm, TVL_CONST_STR sFileName,
                                                                      TVL_IMAGE_FORMAT nFormat,
                                                                      TVL_INT32 nCompression, TVL_INT32 nX,
                                                                      TVL_INT32 nY, TVL_INT32 nWidth,
                                                                      TVL_INT32 nHeight);
/* Captures like the unscaled call but writes the region at nTargetWidth x nTargetHeight; for
   example, an 800 x 600 region written at 400 x 300 halves each side. */
TVL_SDK_EXPORT TVL_RESULT TvlDevDisplay_SyncCaptureScaledScreenRegionToFile(
    TVL_HANDLE hVm, TVL_CONST_STR sFileName, TVL_IMAGE_FORMAT nFormat, TVL_INT32 nCompression, TVL_INT32 nX,
    TVL_INT32 nY, TVL_INT32 nWidth, TVL_INT32 nHeight, TVL_UINT32 nTargetWidth, TVL_UINT32 nTargetHeight);

/* ----------------------------------- functions: VM configuration */

TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_GetVmType(TVL_HANDLE hVmCfg, TVL_VM_TYPE* pnVmType);
/* Fills in defaults from the server configuration for the given OS version; bCreateDevices tells
   whether default devices are added as well. */
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_SetDefaultConfig(TVL_HANDLE hVmCfg, TVL_HANDLE hSrvConfig, TVL_UINT32 nOsVersion,
                                                    TVL_BOOL bCreateDevices);
/* A new reference to the THT_ACCESS_RIGHTS that the TvlAcl_* functions read and change. */
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_GetAccessRights(TVL_HANDLE hVmCfg, TVL_HANDLE* phAccessRights);
/* nDeviceType is a TDE_* code. The new device belongs to this configuration, unlike one made by
   TvlVmDev_Create. */
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_CreateVmDev(TVL_HANDLE hVmCfg, TVL_DEVICE_TYPE nDeviceType, TVL_HANDLE* phDevice);
/* Size the array for TvlVmCfg_GetDevsList from this count, then pass that size in *pnDevsCount. */
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_GetDevsCount(TVL_HANDLE hVmCfg, TVL_UINT32* pnDevsCount);
/* Fills up to *pnDevsCount handles into phDevsList; *pnDevsCount gets the number filled. */
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_GetDevsList(TVL_HANDLE hVmCfg, TVL_HANDLE* phDevsList, TVL_UINT32* pnDevsCount);
/* Boot order entries, indexed within TvlVmCfg_GetBootDevCount and removed with TvlBootDev_Remove. */
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_GetBootDevCount(TVL_HANDLE hVmCfg, TVL_UINT32* pnBootDevCount);
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_GetBootDev(TVL_HANDLE hVmCfg, TVL_UINT32 nBootDevIndex, TVL_HANDLE* phDevice);
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_CreateBootDev(TVL_HANDLE hVmCfg, TVL_HANDLE* phDevice);
/* Offline services are read and written as one object. */
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_GetOfflineServices(TVL_HANDLE hVmCfg, TVL_HANDLE* phOfflineServices);
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_SetOfflineServices(TVL_HANDLE hVmCfg, TVL_HANDLE hOfflineServices);
/* A THT_HANDLES_LIST of network-rate objects. */
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_GetNetworkRateList(TVL_HANDLE hVmCfg, TVL_HANDLE* phNetworkRateList);
/* Replaces the rate list with hNetworkRateList, a THT_HANDLES_LIST of objects made by
   TvlNetworkRate_Create. */
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_SetNetworkRateList(TVL_HANDLE hVmCfg, TVL_HANDLE hNetworkRateList);
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_GetIoLimit(TVL_HANDLE hVmCfg, TVL_IOLIMIT_DATA* pVmIoLimit);
/* Takes the limit by pointer, like the getter, as a value and unit pair. */
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_SetIoLimit(TVL_HANDLE hVmCfg, TVL_IOLIMIT_DATA* pVmIoLimit);
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_GetCpuLimitEx(TVL_HANDLE hVmCfg, TVL_CPULIMIT_DATA* pVmCpuLimit);
/* Takes the limit by pointer, like the getter, as a value and unit pair. */
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_SetCpuLimitEx(TVL_HANDLE hVmCfg, TVL_CPULIMIT_DATA* pVmCpuLimit);
/* Sets the login and the password together. */
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_SetStartUserCreds(TVL_HANDLE hVmCfg, TVL_CONST_STR sStartUserLogin,
                                                     TVL_CONST_STR sPassword);

/* Flags: TvlVmCfg_Is<X>(hVmCfg, TVL_BOOL*) / TvlVmCfg_Set<X>(hVmCfg, TVL_BOOL). */
#define TVL_VMCFG_FLAG(GET, SET, KEY)                                                   \
    TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_##GET(TVL_HANDLE hVmCfg, TVL_BOOL* pbValue); \
    TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_##SET(TVL_HANDLE hVmCfg, TVL_BOOL bValue);
/* Numbers and enumerations: TvlVmCfg_Get<X>(hVmCfg, T*) / TvlVmCfg_Set<X>(hVmCfg, T). */
#define TVL_VMCFG_VALUE(T, GET, SET, KEY)                                            \
    TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_##GET(TVL_HANDLE hVmCfg, T* pnValue); \
    TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_##SET(TVL_HANDLE hVmCfg, T nValue);
/* Texts: two-step getter / setter. */
#define TVL_VMCFG_TEXT(GET, SET, KEY)                                                                         \
    TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_##GET(TVL_HANDLE hVmCfg, TVL_STR sBuf, TVL_UINT32* pnBufLength); \
    TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_##SET(TVL_HANDLE hVmCfg, TVL_CONST_STR sValue);
/* Getter-only forms for read-only properties: each declares TvlVmCfg_<GET> alone, with no setter.
   None of the six macros uses KEY in these declarations. */
#define TVL_VMCFG_FLAG_GETTER(GET, KEY) TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_##GET(TVL_HANDLE hVmCfg, TVL_BOOL* pbValue);
#define TVL_VMCFG_VALUE_GETTER(T, GET, KEY) TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_##GET(TVL_HANDLE hVmCfg, T* pnValue);
#define TVL_VMCFG_TEXT_GETTER(GET, KEY) \
    TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_##GET(TVL_HANDLE hVmCfg, TVL_STR sBuf, TVL_UINT32* pnBufLength);
#include "tvl_vmcfg_props.h"
#undef TVL_VMCFG_FLAG
#undef TVL_VMCFG_VALUE
#undef TVL_VMCFG_TEXT
#undef TVL_VMCFG_FLAG_GETTER
#undef TVL_VMCFG_VALUE_GETTER
#undef TVL_VMCFG_TEXT_GETTER

/* ----------------------------------- functions: VM devices, boot order */

/* Device kinds the product does not model, and the handle types of devices. */
#define TDE_GENERIC_PCI_DEVICE  ((TVL_DEVICE_TYPE)17)
/* Generic PCI and SCSI devices continue the TDE_* codes at 17 and 18. */
#define TDE_GENERIC_SCSI_DEVICE ((TVL_DEVICE_TYPE)18)
/* The handle types of those two device kinds, next to the THT_VIRTUAL_DEV_* codes above. */
#define THT_VIRTUAL_DEV_GENERIC_PCI  ((TVL_HANDLE_TYPE)0x1000003Au)
#define THT_VIRTUAL_DEV_GENERIC_SCSI ((TVL_HANDLE_TYPE)0x1000003Bu)
typedef uint32_t TVL_VM_DEV_EMULATION_TYPE;
/* The interface type and the stack index together pick a disk's bit in TvlVm_ConvertDisks's mask;
   for example, SATA at index 1 is 0x100000 << 1 = 0x200000, and IDE at index 2 is 1 << 2 = 4. */
typedef uint32_t TVL_MASS_STORAGE_INTERFACE_TYPE; /* 0 IDE, 1 SCSI, 2 SATA */
typedef uint32_t TVL_HARD_DISK_INTERNAL_FORMAT;   /* 0 plain, 1 expanding */
typedef uint32_t TVL_VM_NET_ADAPTER_TYPE;
typedef uint32_t TVL_SERIAL_PORT_SOCKET_OPERATION_MODE;
typedef uint32_t TVL_USB_DEVICE_AUTO_CONNECT_OPTION;
/* Image jobs (TvlVmDev_ResizeImage flags): 0x1000 answers the image
 * information as text instead of resizing; 0x800 asks whether (with 0x1000)
 * or that (without) the file system inside grows with the image. */
#define TVL_IMAGE_INFO_ONLY     0x1000u
/* Combined as 0x1800, the flags ask whether the file system would grow with the image, without
   resizing; 0x800 alone resizes and grows the file system. */
#define TVL_IMAGE_RESIZE_FS     0x800u

/* Unlike the TvlVmCfg_ macros, GET and SET here are whole function names with no prefix added, so
   the property file spells out each device function's full name. */
#define TVL_VMDEV_VALUE(T, GET, SET, KEY)                        \
    TVL_SDK_EXPORT TVL_RESULT GET(TVL_HANDLE hDev, T* pnValue); \
    TVL_SDK_EXPORT TVL_RESULT SET(TVL_HANDLE hDev, T nValue);
/* The text counterpart: a two-step getter and a setter that takes a const string. */
#define TVL_VMDEV_TEXT(GET, SET, KEY)                                                \
    TVL_SDK_EXPORT TVL_RESULT GET(TVL_HANDLE hDev, TVL_STR sBuf, TVL_UINT32* pnBufLength); \
    TVL_SDK_EXPORT TVL_RESULT SET(TVL_HANDLE hDev, TVL_CONST_STR sValue);
#include "tvl_vmdev_props.h"
#undef TVL_VMDEV_VALUE
#undef TVL_VMDEV_TEXT

/* A free-standing device of that type, belonging to no configuration. */
TVL_SDK_EXPORT TVL_RESULT TvlVmDev_Create(TVL_DEVICE_TYPE nDeviceType, TVL_HANDLE* phDevice);
/* Reports the TDE_* code the device was made with. */
TVL_SDK_EXPORT TVL_RESULT TvlVmDev_GetType(TVL_HANDLE hDev, TVL_DEVICE_TYPE* pnType);
TVL_SDK_EXPORT TVL_RESULT TvlVmDev_Remove(TVL_HANDLE hDev);
TVL_SDK_EXPORT TVL_RESULT TvlBootDev_Remove(TVL_HANDLE hBootDev);
/* MiB the image file takes on the host's disk. */
TVL_SDK_EXPORT TVL_RESULT TvlVmDevHd_GetSizeOnDisk(TVL_HANDLE hDev, TVL_UINT32* pnSize);
/* Twelve hexadecimal digits without separators. */
TVL_SDK_EXPORT TVL_RESULT TvlVmDevNet_GetMacAddress(TVL_HANDLE hDev, TVL_STR sBuf, TVL_UINT32* pnBufLength);
/* The getter's text is twelve digits, so its buffer needs 13 bytes including the NUL. */
TVL_SDK_EXPORT TVL_RESULT TvlVmDevNet_SetMacAddress(TVL_HANDLE hDev, TVL_CONST_STR sMac);
/* THT_STRINGS_LIST of "address/mask" / of texts. */
TVL_SDK_EXPORT TVL_RESULT TvlVmDevNet_GetNetAddresses(TVL_HANDLE hDev, TVL_HANDLE* phList);
/* Takes a THT_STRINGS_LIST in the same formats the getters give. */
TVL_SDK_EXPORT TVL_RESULT TvlVmDevNet_SetNetAddresses(TVL_HANDLE hDev, TVL_HANDLE hList);
TVL_SDK_EXPORT TVL_RESULT TvlVmDevNet_GetDnsServers(TVL_HANDLE hDev, TVL_HANDLE* phList);
TVL_SDK_EXPORT TVL_RESULT TvlVmDevNet_SetDnsServers(TVL_HANDLE hDev, TVL_HANDLE hList);
TVL_SDK_EXPORT TVL_RESULT TvlVmDevNet_GetSearchDomains(TVL_HANDLE hDev, TVL_HANDLE* phList);
TVL_SDK_EXPORT TVL_RESULT TvlVmDevNet_SetSearchDomains(TVL_HANDLE hDev, TVL_HANDLE hList);
/* Jobs on the image file (the device's system name) and the running VM. */
TVL_SDK_EXPORT TVL_HANDLE TvlVmDev_CreateImage(TVL_HANDLE hDev, TVL_BOOL bRecreate, TVL_BOOL bNonInteractive);
/* nNewSize is the new size; nFlags takes TVL_IMAGE_INFO_ONLY and TVL_IMAGE_RESIZE_FS. */
TVL_SDK_EXPORT TVL_HANDLE TvlVmDev_ResizeImage(TVL_HANDLE hDev, TVL_UINT32 nNewSize, TVL_UINT32 nFlags);
/* Connecting and disconnecting are jobs that work on the running VM. */
TVL_SDK_EXPORT TVL_HANDLE TvlVmDev_Connect(TVL_HANDLE hDev);
TVL_SDK_EXPORT TVL_HANDLE TvlVmDev_Disconnect(TVL_HANDLE hDev);
/* Changes the format of the VM's disks in the mask (IDE 1 << n, SCSI 16 << n,
 * SATA 0x100000 << n for stack index n). */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_ConvertDisks(TVL_HANDLE hVm, TVL_UINT32 nDiskMask, TVL_UINT32 nFlags);

/* ----------------------------------- functions: VM lock, guest sessions */

/* The server's exclusive lock of a VM, held by one session until it unlocks
 * (another session's lock or unlock fails with TVL_ERR_ACCESS_DENIED). */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_Lock(TVL_HANDLE hVm, TVL_UINT32 nReserved);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_Unlock(TVL_HANDLE hVm, TVL_UINT32 nReserved);
/* A session in the guest of a running VM with tools; its result is a
 * THT_VM_GUEST_SESSION. The user id TVL_PRIVILEGED_GUEST_SESSION with an
 * empty password opens the privileged session of the SDK's own service. */
#define THT_VM_GUEST_SESSION ((TVL_HANDLE_TYPE)0x1000003Cu)
#define TVL_PRIVILEGED_GUEST_SESSION "531582ac-3dce-446f-8c26-dd7e3384dcf4"
/* A job whose result is the guest session handle that the TvlVmGuest_* functions take. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_LoginInGuest(TVL_HANDLE hVm, TVL_CONST_STR sUserName, TVL_CONST_STR sUserPassword,
                                             TVL_UINT32 nFlags);
/* Ends a guest session started by TvlVm_LoginInGuest. */
TVL_SDK_EXPORT TVL_HANDLE TvlVmGuest_Logout(TVL_HANDLE hVmGuest, TVL_UINT32 nFlags);
/* The guest's network adapters: a THT_SERVER_CONFIG whose net adapters are the
 * VM's enabled network devices as the guest sees them. */
TVL_SDK_EXPORT TVL_HANDLE TvlVmGuest_GetNetworkSettings(TVL_HANDLE hVmGuest, TVL_UINT32 nFlags);
/* Changes the password of an existing guest account (privileged session). */
TVL_SDK_EXPORT TVL_HANDLE TvlVmGuest_SetUserPasswd(TVL_HANDLE hVmGuest, TVL_CONST_STR sUserName,
                                                   TVL_CONST_STR sUserPasswd, TVL_UINT32 nFlags);

/* Unattended installation media. The floppy is written to the image of the
 * VM's first floppy drive (stored configuration); the CD to sOutputPath
 * (absolute), from the distribution image sDistroPath (an existing file). */
typedef uint32_t TVL_GUEST_DISTRO_VERSION_ENUM;
TVL_SDK_EXPORT TVL_HANDLE TvlVm_CreateUnattendedFloppy(TVL_HANDLE hVm, TVL_GUEST_DISTRO_VERSION_ENUM nDistroVersion,
                                                       TVL_CONST_STR sUserName, TVL_CONST_STR sCompanyName,
                                                       TVL_CONST_STR sSerialKey);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_CreateUnattendedCd(TVL_HANDLE hServer, TVL_UINT32 nGuestType,
                                                    TVL_CONST_STR sUserName, TVL_CONST_STR sPasswd,
                                                    TVL_CONST_STR sFullUserName, TVL_CONST_STR sDistroPath,
                                                    TVL_CONST_STR sOutputPath);

/* ------------------------------------ functions: access rights, rates */

TVL_SDK_EXPORT TVL_RESULT TvlAcl_GetAccessForOthers(TVL_HANDLE hAcl, TVL_VM_ACCESS_FOR_OTHERS* pnAccessForOthers);
/* The access level of users other than the owner, as a TAO_* value. */
TVL_SDK_EXPORT TVL_RESULT TvlAcl_SetAccessForOthers(TVL_HANDLE hAcl, TVL_VM_ACCESS_FOR_OTHERS nAccessForOthers);
TVL_SDK_EXPORT TVL_RESULT TvlAcl_GetOwnerName(TVL_HANDLE hAcl, TVL_STR sBuf, TVL_UINT32* pnBufLength);
/* Whether the logged-in session owns the VM. */
TVL_SDK_EXPORT TVL_RESULT TvlAcl_IsCurrentSessionOwner(TVL_HANDLE hAcl, TVL_BOOL* pbIsOwner);
/* nPermission is a TAC_* command, and the answer goes to *pbIsAllowed. */
TVL_SDK_EXPORT TVL_RESULT TvlAcl_IsAllowed(TVL_HANDLE hAcl, TVL_ALLOWED_VM_COMMAND nPermission,
                                           TVL_BOOL* pbIsAllowed);

/* A new rate object for nClassId with nRate; add it to a handles list passed to
   TvlVmCfg_SetNetworkRateList. */
TVL_SDK_EXPORT TVL_RESULT TvlNetworkRate_Create(TVL_UINT32 nClassId, TVL_UINT32 nRate, TVL_HANDLE* phNetworkRate);
TVL_SDK_EXPORT TVL_RESULT TvlNetworkRate_GetClassId(TVL_HANDLE hNetworkRate, TVL_UINT32* pnClassId);
TVL_SDK_EXPORT TVL_RESULT TvlNetworkRate_GetRate(TVL_HANDLE hNetworkRate, TVL_UINT32* pnRate);

/* ------------------------------ functions: server session and information */

TVL_SDK_EXPORT TVL_RESULT TvlApi_GetVersion(TVL_UINT32* pVersion);
/* Makes the server object; TvlSrv_LoginLocalEx or TvlSrv_LoginEx then connects it. */
TVL_SDK_EXPORT TVL_RESULT TvlSrv_Create(TVL_HANDLE* phServer);
/* A local login job on nPort; sPrevSessionUuid passes an earlier session id. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_LoginLocalEx(TVL_HANDLE hServer, TVL_CONST_STR sPrevSessionUuid, TVL_UINT32 nPort,
                                              TVL_UINT32 nSecurityLevel, TVL_UINT32 nFlags);
/* A remote login job by host name or IP address, with a user and a password. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_LoginEx(TVL_HANDLE hServer, TVL_CONST_STR sHostOrIp, TVL_CONST_STR sUser,
                                         TVL_CONST_STR sPassword, TVL_CONST_STR sPrevSessionUuid, TVL_UINT32 nPort,
                                         TVL_UINT32 nTimeout, TVL_UINT32 nSecurityLevel, TVL_UINT32 nFlags);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_Logoff(TVL_HANDLE hServer);
/* Stores whether the object is connected and whether that connection is local. */
TVL_SDK_EXPORT TVL_RESULT TvlSrv_IsConnected(TVL_HANDLE hServer, TVL_BOOL* pbConnected, TVL_BOOL* pbIsLocal);
/* A job that changes whether the session is non-interactive; read the setting back with
   TvlSrv_IsNonInteractiveSession. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_SetNonInteractiveSession(TVL_HANDLE hServer, TVL_BOOL bNonInteractive,
                                                          TVL_UINT32 nFlags);
TVL_SDK_EXPORT TVL_RESULT TvlSrv_IsNonInteractiveSession(TVL_HANDLE hServer, TVL_BOOL* pbNonInteractive);
/* Synchronous: the server info handle comes back directly instead of through a job. */
TVL_SDK_EXPORT TVL_RESULT TvlSrv_GetServerInfo(TVL_HANDLE hServer, TVL_HANDLE* phServerInfo);
TVL_SDK_EXPORT TVL_RESULT TvlSrvInfo_GetHostName(TVL_HANDLE hServerInfo, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlSrvInfo_GetOsVersion(TVL_HANDLE hServerInfo, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlSrvInfo_GetProductVersion(TVL_HANDLE hServerInfo, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlSrvInfo_GetServerUuid(TVL_HANDLE hServerInfo, TVL_STR sBuf, TVL_UINT32* pnBufLength);
/* The server's command port, as a number. */
TVL_SDK_EXPORT TVL_RESULT TvlSrvInfo_GetCmdPort(TVL_HANDLE hServerInfo, TVL_UINT32* pnPort);
/* The login's session id; TvlVm_MigrateEx and the backup functions take such an id for their
   target server. */
TVL_SDK_EXPORT TVL_RESULT TvlLoginResponse_GetSessionUuid(TVL_HANDLE hLoginResp, TVL_STR sBuf,
                                                          TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlLoginResponse_GetServerUuid(TVL_HANDLE hLoginResp, TVL_STR sBuf,
                                                         TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlLoginResponse_GetHostOsVersion(TVL_HANDLE hLoginResp, TVL_STR sBuf,
                                                            TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlLoginResponse_GetProductVersion(TVL_HANDLE hLoginResp, TVL_STR sBuf,
                                                             TVL_UINT32* pnBufLength);
/* The number of running tasks reported at login. */
TVL_SDK_EXPORT TVL_RESULT TvlLoginResponse_GetRunningTaskCount(TVL_HANDLE hLoginResp, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_LookupTalvaneServers(TVL_UINT32 nTimeout, TVL_EVENT_HANDLER_PTR handler,
                                                      TVL_VOID_PTR pUserData);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_SendAnswer(TVL_HANDLE hServer, TVL_HANDLE hAnswer);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_Shutdown(TVL_HANDLE hServer, TVL_BOOL bSuspendVmsAndStopFail);

/* ------------------------------------- functions: server configuration */

TVL_SDK_EXPORT TVL_HANDLE TvlSrv_GetSrvConfig(TVL_HANDLE hServer);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetHostRamSize(TVL_HANDLE hSrvConfig, TVL_UINT32* pValue);
/* Two-step text of the CPU model. */
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetCpuModel(TVL_HANDLE hSrvConfig, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetCpuCount(TVL_HANDLE hSrvConfig, TVL_UINT32* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetCpuSpeed(TVL_HANDLE hSrvConfig, TVL_UINT32* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetCpuMode(TVL_HANDLE hSrvConfig, TVL_CPU_MODE* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetCpuHvt(TVL_HANDLE hSrvConfig, TVL_CPU_HVT* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetHostOsType(TVL_HANDLE hSrvConfig, TVL_HOST_OS_TYPE* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetHostOsMajor(TVL_HANDLE hSrvConfig, TVL_UINT32* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetHostOsMinor(TVL_HANDLE hSrvConfig, TVL_UINT32* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetHostOsSubMinor(TVL_HANDLE hSrvConfig, TVL_UINT32* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetHostOsStrPresentation(TVL_HANDLE hSrvConfig, TVL_STR sBuf,
                                                             TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_IsSoundDefaultEnabled(TVL_HANDLE hSrvConfig, TVL_BOOL* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_IsUsbSupported(TVL_HANDLE hSrvConfig, TVL_BOOL* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_IsVtdSupported(TVL_HANDLE hSrvConfig, TVL_BOOL* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetHostname(TVL_HANDLE hSrvConfig, TVL_STR sBuf, TVL_UINT32* pnBufLength);
/* Each Count and Get pair below walks one kind of host device: get the count, then ask for each
   index within it. Every Get stores a new reference. */
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetFloppyDisksCount(TVL_HANDLE hSrvConfig, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetFloppyDisk(TVL_HANDLE hSrvConfig, TVL_UINT32 nIndex, TVL_HANDLE* phDevice);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetOpticalDisksCount(TVL_HANDLE hSrvConfig, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetOpticalDisk(TVL_HANDLE hSrvConfig, TVL_UINT32 nIndex, TVL_HANDLE* phDevice);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetSerialPortsCount(TVL_HANDLE hSrvConfig, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetSerialPort(TVL_HANDLE hSrvConfig, TVL_UINT32 nIndex, TVL_HANDLE* phDevice);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetParallelPortsCount(TVL_HANDLE hSrvConfig, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetParallelPort(TVL_HANDLE hSrvConfig, TVL_UINT32 nIndex, TVL_HANDLE* phDevice);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetSoundOutputDevsCount(TVL_HANDLE hSrvConfig, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetSoundOutputDev(TVL_HANDLE hSrvConfig, TVL_UINT32 nIndex, TVL_HANDLE* phDevice);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetSoundMixerDevsCount(TVL_HANDLE hSrvConfig, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetSoundMixerDev(TVL_HANDLE hSrvConfig, TVL_UINT32 nIndex, TVL_HANDLE* phDevice);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetPrintersCount(TVL_HANDLE hSrvConfig, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetPrinter(TVL_HANDLE hSrvConfig, TVL_UINT32 nIndex, TVL_HANDLE* phDevice);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetGenericPciDevicesCount(TVL_HANDLE hSrvConfig, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetGenericPciDevice(TVL_HANDLE hSrvConfig, TVL_UINT32 nIndex,
                                                        TVL_HANDLE* phDevice);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetGenericScsiDevicesCount(TVL_HANDLE hSrvConfig, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetGenericScsiDevice(TVL_HANDLE hSrvConfig, TVL_UINT32 nIndex,
                                                         TVL_HANDLE* phDevice);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetUsbDevsCount(TVL_HANDLE hSrvConfig, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetUsbDev(TVL_HANDLE hSrvConfig, TVL_UINT32 nIndex, TVL_HANDLE* phDevice);
/* Host disks carry partitions, read with TvlSrvCfgHdd_GetPartsCount and TvlSrvCfgHdd_GetPart. */
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetHardDisksCount(TVL_HANDLE hSrvConfig, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetHardDisk(TVL_HANDLE hSrvConfig, TVL_UINT32 nIndex, TVL_HANDLE* phDevice);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetNetAdaptersCount(TVL_HANDLE hSrvConfig, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfg_GetNetAdapter(TVL_HANDLE hSrvConfig, TVL_UINT32 nIndex, TVL_HANDLE* phDevice);
/* Name, id, type and state apply to any device handle from the lists above. */
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgDev_GetName(TVL_HANDLE hDevice, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgDev_GetId(TVL_HANDLE hDevice, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgDev_GetType(TVL_HANDLE hDevice, TVL_UINT32* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgDev_IsConnectedToVm(TVL_HANDLE hDevice, TVL_BOOL* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgDev_GetDeviceState(TVL_HANDLE hDevice, TVL_GENERIC_DEVICE_STATE* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgHdd_GetDevName(TVL_HANDLE hDevice, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgHdd_GetDevId(TVL_HANDLE hDevice, TVL_STR sBuf, TVL_UINT32* pnBufLength);
/* The disk size is a 64-bit value, unlike most numbers here. */
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgHdd_GetDevSize(TVL_HANDLE hDevice, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgHdd_GetPartsCount(TVL_HANDLE hDevice, TVL_UINT32* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgHdd_GetPart(TVL_HANDLE hDevice, TVL_UINT32 nIndex, TVL_HANDLE* phPart);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgHddPart_GetName(TVL_HANDLE hPart, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgHddPart_GetSysName(TVL_HANDLE hPart, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgHddPart_GetSize(TVL_HANDLE hPart, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgHddPart_GetIndex(TVL_HANDLE hPart, TVL_UINT32* pValue);
/* Details of a host adapter, read from a handle taken from TvlSrvCfg_GetNetAdapter. */
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgNet_GetNetAdapterType(TVL_HANDLE hDevice, TVL_HW_INFO_NET_ADAPTER_TYPE* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgNet_GetSysIndex(TVL_HANDLE hDevice, TVL_UINT32* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgNet_IsEnabled(TVL_HANDLE hDevice, TVL_BOOL* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgNet_IsConfigureWithDhcp(TVL_HANDLE hDevice, TVL_BOOL* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgNet_GetMacAddress(TVL_HANDLE hDevice, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgNet_GetVlanTag(TVL_HANDLE hDevice, TVL_UINT32* pValue);
/* A new THT_STRINGS_LIST of the adapter's addresses. */
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgNet_GetNetAddresses(TVL_HANDLE hDevice, TVL_HANDLE* phAddressList);
TVL_SDK_EXPORT TVL_RESULT TvlSrvCfgPci_GetDeviceClass(TVL_HANDLE hDevice, TVL_GENERIC_PCI_DEVICE_CLASS* pValue);
/* Breaks the handle-first order: the OS version comes first and the server configuration second. */
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_GetDefaultVideoRamSize(TVL_UINT32 nOsVersion, TVL_HANDLE hSrvConfig,
                                                          TVL_BOOL bIs3DSupported, TVL_UINT32* pnVideoRamSize);

/* ---------------- functions: dispatcher configuration and user profile */

TVL_SDK_EXPORT TVL_HANDLE TvlSrv_GetCommonPrefs(TVL_HANDLE hServer);
/* Opens an edit of the dispatcher configuration; TvlSrv_CommonPrefsCommit then sends the changed
   hDispCfg. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_CommonPrefsBeginEdit(TVL_HANDLE hServer);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_CommonPrefsCommit(TVL_HANDLE hServer, TVL_HANDLE hDispCfg);
/* Two-step text of the default VM directory. */
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_GetDefaultVmDir(TVL_HANDLE hDispCfg, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_GetReservedMemLimit(TVL_HANDLE hDispCfg, TVL_UINT32* pValue);
/* The memory limits come in get and set pairs on the dispatcher configuration handle. */
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_SetReservedMemLimit(TVL_HANDLE hDispCfg, TVL_UINT32 nValue);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_GetMinVmMem(TVL_HANDLE hDispCfg, TVL_UINT32* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_SetMinVmMem(TVL_HANDLE hDispCfg, TVL_UINT32 nValue);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_GetMaxVmMem(TVL_HANDLE hDispCfg, TVL_UINT32* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_SetMaxVmMem(TVL_HANDLE hDispCfg, TVL_UINT32 nValue);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_GetRecommendMaxVmMem(TVL_HANDLE hDispCfg, TVL_UINT32* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_SetRecommendMaxVmMem(TVL_HANDLE hDispCfg, TVL_UINT32 nValue);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_GetMaxReservMemLimit(TVL_HANDLE hDispCfg, TVL_UINT32* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_SetMaxReservMemLimit(TVL_HANDLE hDispCfg, TVL_UINT32 nValue);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_GetMinReservMemLimit(TVL_HANDLE hDispCfg, TVL_UINT32* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_SetMinReservMemLimit(TVL_HANDLE hDispCfg, TVL_UINT32 nValue);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_IsAdjustMemAuto(TVL_HANDLE hDispCfg, TVL_BOOL* pValue);
/* Sets automatic memory adjustment; its TVL_BOOL argument is named nValue. */
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_SetAdjustMemAuto(TVL_HANDLE hDispCfg, TVL_BOOL nValue);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_GetDefaultVNCHostName(TVL_HANDLE hDispCfg, TVL_STR sBuf,
                                                           TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_SetDefaultVNCHostName(TVL_HANDLE hDispCfg, TVL_CONST_STR sValue);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_GetVNCBasePort(TVL_HANDLE hDispCfg, TVL_UINT32* pValue);
/* The VNC base port, read and set as a number. */
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_SetVNCBasePort(TVL_HANDLE hDispCfg, TVL_UINT32 nValue);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_GetDefaultBackupDirectory(TVL_HANDLE hDispCfg, TVL_STR sBuf,
                                                               TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_SetDefaultBackupDirectory(TVL_HANDLE hDispCfg, TVL_CONST_STR sValue);
/* A user profile job; edits go through the BeginEdit and Commit jobs below. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_GetUserProfile(TVL_HANDLE hServer);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_UserProfileBeginEdit(TVL_HANDLE hServer);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_UserProfileCommit(TVL_HANDLE hServer, TVL_HANDLE hUserProfile);
/* Two-step text of the profile's VM directory id. */
TVL_SDK_EXPORT TVL_RESULT TvlUsrCfg_GetVmDirUuid(TVL_HANDLE hUserProfile, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlUsrCfg_SetVmDirUuid(TVL_HANDLE hUserProfile, TVL_CONST_STR sValue);
TVL_SDK_EXPORT TVL_RESULT TvlUsrCfg_GetDefaultVmFolder(TVL_HANDLE hUserProfile, TVL_STR sBuf,
                                                       TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlUsrCfg_SetDefaultVmFolder(TVL_HANDLE hUserProfile, TVL_CONST_STR sValue);
/* The profile's permission flags, each stored as a TVL_BOOL. */
TVL_SDK_EXPORT TVL_RESULT TvlUsrCfg_CanUseMngConsole(TVL_HANDLE hUserProfile, TVL_BOOL* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlUsrCfg_CanChangeSrvSets(TVL_HANDLE hUserProfile, TVL_BOOL* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlUsrCfg_IsLocalAdministrator(TVL_HANDLE hUserProfile, TVL_BOOL* pValue);

/* ------------------------------------------------ functions: statistics */

TVL_SDK_EXPORT TVL_HANDLE TvlSrv_GetStatistics(TVL_HANDLE hServer);
/* Both statistics jobs end in a THT_SYSTEM_STATISTICS, read with the TvlStat_* functions. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_GetStatistics(TVL_HANDLE hVm);
/* RAM and swap sizes and the two uptimes are 64-bit values. */
TVL_SDK_EXPORT TVL_RESULT TvlStat_GetTotalRamSize(TVL_HANDLE hStat, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStat_GetUsageRamSize(TVL_HANDLE hStat, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStat_GetFreeRamSize(TVL_HANDLE hStat, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStat_GetTotalSwapSize(TVL_HANDLE hStat, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStat_GetUsageSwapSize(TVL_HANDLE hStat, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStat_GetFreeSwapSize(TVL_HANDLE hStat, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStat_GetOsUptime(TVL_HANDLE hStat, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStat_GetDispUptime(TVL_HANDLE hStat, TVL_UINT64* pValue);
/* Count and item pairs for CPUs, interfaces, users, disks and processes; each item comes back as a
   new reference. */
TVL_SDK_EXPORT TVL_RESULT TvlStat_GetCpusStatsCount(TVL_HANDLE hStat, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlStat_GetCpuStat(TVL_HANDLE hStat, TVL_UINT32 nIndex, TVL_HANDLE* phItem);
TVL_SDK_EXPORT TVL_RESULT TvlStat_GetIfacesStatsCount(TVL_HANDLE hStat, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlStat_GetIfaceStat(TVL_HANDLE hStat, TVL_UINT32 nIndex, TVL_HANDLE* phItem);
TVL_SDK_EXPORT TVL_RESULT TvlStat_GetUsersStatsCount(TVL_HANDLE hStat, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlStat_GetUserStat(TVL_HANDLE hStat, TVL_UINT32 nIndex, TVL_HANDLE* phItem);
TVL_SDK_EXPORT TVL_RESULT TvlStat_GetDisksStatsCount(TVL_HANDLE hStat, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlStat_GetDiskStat(TVL_HANDLE hStat, TVL_UINT32 nIndex, TVL_HANDLE* phItem);
TVL_SDK_EXPORT TVL_RESULT TvlStat_GetProcsStatsCount(TVL_HANDLE hStat, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlStat_GetProcStat(TVL_HANDLE hStat, TVL_UINT32 nIndex, TVL_HANDLE* phItem);
/* CPU usage is a 32-bit value, while the CPU times are 64-bit. */
TVL_SDK_EXPORT TVL_RESULT TvlStatCpu_GetCpuUsage(TVL_HANDLE hCpu, TVL_UINT32* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStatCpu_GetTotalTime(TVL_HANDLE hCpu, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStatCpu_GetUserTime(TVL_HANDLE hCpu, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStatCpu_GetSystemTime(TVL_HANDLE hCpu, TVL_UINT64* pValue);
/* The interface name as two-step text, then its 64-bit byte and packet counters. */
TVL_SDK_EXPORT TVL_RESULT TvlStatIface_GetSystemName(TVL_HANDLE hIface, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlStatIface_GetInDataSize(TVL_HANDLE hIface, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStatIface_GetOutDataSize(TVL_HANDLE hIface, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStatIface_GetInPkgsCount(TVL_HANDLE hIface, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStatIface_GetOutPkgsCount(TVL_HANDLE hIface, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStatUser_GetUserName(TVL_HANDLE hUser, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlStatUser_GetServiceName(TVL_HANDLE hUser, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlStatUser_GetHostName(TVL_HANDLE hUser, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlStatUser_GetSessionTime(TVL_HANDLE hUser, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStatDisk_GetSystemName(TVL_HANDLE hDisk, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlStatDisk_GetUsageDiskSpace(TVL_HANDLE hDisk, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStatDisk_GetFreeDiskSpace(TVL_HANDLE hDisk, TVL_UINT64* pValue);
/* A disk's partitions, walked like the other count and item pairs. */
TVL_SDK_EXPORT TVL_RESULT TvlStatDisk_GetPartsStatsCount(TVL_HANDLE hDisk, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlStatDisk_GetPartStat(TVL_HANDLE hDisk, TVL_UINT32 nIndex, TVL_HANDLE* phPart);
TVL_SDK_EXPORT TVL_RESULT TvlStatDiskPart_GetSystemName(TVL_HANDLE hPart, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlStatDiskPart_GetUsageDiskSpace(TVL_HANDLE hPart, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStatDiskPart_GetFreeDiskSpace(TVL_HANDLE hPart, TVL_UINT64* pValue);
/* The process's command name and owner come as two-step texts. */
TVL_SDK_EXPORT TVL_RESULT TvlStatProc_GetCommandName(TVL_HANDLE hProc, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlStatProc_GetId(TVL_HANDLE hProc, TVL_UINT32* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStatProc_GetOwnerUserName(TVL_HANDLE hProc, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlStatProc_GetTotalMemUsage(TVL_HANDLE hProc, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStatProc_GetRealMemUsage(TVL_HANDLE hProc, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStatProc_GetVirtMemUsage(TVL_HANDLE hProc, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStatProc_GetStartTime(TVL_HANDLE hProc, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStatProc_GetTotalTime(TVL_HANDLE hProc, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStatProc_GetUserTime(TVL_HANDLE hProc, TVL_UINT64* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStatProc_GetSystemTime(TVL_HANDLE hProc, TVL_UINT64* pValue);
/* Stores a TPS_* value. */
TVL_SDK_EXPORT TVL_RESULT TvlStatProc_GetState(TVL_HANDLE hProc, TVL_PROCESS_STATE_TYPE* pValue);
TVL_SDK_EXPORT TVL_RESULT TvlStatProc_GetCpuUsage(TVL_HANDLE hProc, TVL_UINT32* pValue);

/* Virtual networks of the server (THT_VIRTUAL_NETWORK): a new one is made
 * with TvlVirtNet_Create and stored by TvlSrv_AddVirtualNetwork; the list
 * gives copies, changed and stored by TvlSrv_UpdateVirtualNetwork. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_GetVirtualNetworkList(TVL_HANDLE hServer, TVL_UINT32 nFlags);
/* Adding is a job; its outcome comes from the job's return code. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_AddVirtualNetwork(TVL_HANDLE hServer, TVL_HANDLE hVirtNet, TVL_UINT32 nFlags);
/* Takes a copy from the list after it has been changed; changing a copy alone leaves the server's
   network as it was. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_UpdateVirtualNetwork(TVL_HANDLE hServer, TVL_HANDLE hVirtNet, TVL_UINT32 nFlags);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_DeleteVirtualNetwork(TVL_HANDLE hServer, TVL_HANDLE hVirtNet, TVL_UINT32 nFlags);
/* Stores the new network object in *phVirtNet, a new reference the caller frees after adding it. */
TVL_SDK_EXPORT TVL_RESULT TvlVirtNet_Create(TVL_HANDLE* phVirtNet);
TVL_SDK_EXPORT TVL_RESULT TvlVirtNet_GetNetworkId(TVL_HANDLE hVirtNet, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlVirtNet_SetNetworkId(TVL_HANDLE hVirtNet, TVL_CONST_STR sNetworkId);
TVL_SDK_EXPORT TVL_RESULT TvlVirtNet_GetDescription(TVL_HANDLE hVirtNet, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlVirtNet_SetDescription(TVL_HANDLE hVirtNet, TVL_CONST_STR sDescription);
TVL_SDK_EXPORT TVL_RESULT TvlVirtNet_GetNetworkType(TVL_HANDLE hVirtNet, TVL_NET_VIRTUAL_NETWORK_TYPE* pnType);
/* Takes a TVNT_* value, not a TNA_* one. */
TVL_SDK_EXPORT TVL_RESULT TvlVirtNet_SetNetworkType(TVL_HANDLE hVirtNet, TVL_NET_VIRTUAL_NETWORK_TYPE nType);
TVL_SDK_EXPORT TVL_RESULT TvlVirtNet_GetBoundCardMac(TVL_HANDLE hVirtNet, TVL_STR sBuf, TVL_UINT32* pnBufLength);
/* The bound card's MAC, tried before the system index when TvlVirtNet_GetBoundAdapterInfo looks up
   the host adapter. */
TVL_SDK_EXPORT TVL_RESULT TvlVirtNet_SetBoundCardMac(TVL_HANDLE hVirtNet, TVL_CONST_STR sMac);
TVL_SDK_EXPORT TVL_RESULT TvlVirtNet_GetAdapterName(TVL_HANDLE hVirtNet, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlVirtNet_SetAdapterName(TVL_HANDLE hVirtNet, TVL_CONST_STR sName);
TVL_SDK_EXPORT TVL_RESULT TvlVirtNet_GetAdapterIndex(TVL_HANDLE hVirtNet, TVL_UINT32* pnIndex);
/* The bound adapter's system index, used when the MAC does not settle the lookup. */
TVL_SDK_EXPORT TVL_RESULT TvlVirtNet_SetAdapterIndex(TVL_HANDLE hVirtNet, TVL_UINT32 nIndex);
/* The host adapter (THT_HW_NET_ADAPTER of the server configuration) the
 * network is bound to: by MAC address, else by system index. */
TVL_SDK_EXPORT TVL_RESULT TvlVirtNet_GetBoundAdapterInfo(TVL_HANDLE hVirtNet, TVL_HANDLE hSrvConfig,
                                                         TVL_HANDLE* phNetAdapter);

/* Host-side virtual adapters (THT_DISP_NET_ADAPTER) of a dispatcher
 * configuration: changes reach the server with the configuration's commit,
 * or at once through TvlSrv_AddNetAdapter / UpdateNetAdapter / DeleteNetAdapter. */
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_CreateDispNet(TVL_HANDLE hDispCfg, TVL_HANDLE* phDispNet);
/* Count and Get walk the adapters of the dispatcher configuration, and CreateDispNet adds one to
   it. */
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_GetDispNetCount(TVL_HANDLE hDispCfg, TVL_UINT32* pnCount);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_GetDispNet(TVL_HANDLE hDispCfg, TVL_UINT32 nIndex, TVL_HANDLE* phDispNet);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_Remove(TVL_HANDLE hDispNet);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_IsEnabled(TVL_HANDLE hDispNet, TVL_BOOL* pbEnabled);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_SetEnabled(TVL_HANDLE hDispNet, TVL_BOOL bEnabled);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_IsDhcpEnabled(TVL_HANDLE hDispNet, TVL_BOOL* pbEnabled);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_SetDhcpEnabled(TVL_HANDLE hDispNet, TVL_BOOL bEnabled);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_GetNetworkType(TVL_HANDLE hDispNet, TVL_NET_ADAPTER_EMULATED_TYPE* pnType);
/* Takes a TNA_* value, not a TVNT_* one. */
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_SetNetworkType(TVL_HANDLE hDispNet, TVL_NET_ADAPTER_EMULATED_TYPE nType);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_GetName(TVL_HANDLE hDispNet, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_SetName(TVL_HANDLE hDispNet, TVL_CONST_STR sName);
/* The adapter's uuid has a getter only. */
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_GetUuid(TVL_HANDLE hDispNet, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_GetSysName(TVL_HANDLE hDispNet, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_SetSysName(TVL_HANDLE hDispNet, TVL_CONST_STR sSysName);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_GetIndex(TVL_HANDLE hDispNet, TVL_UINT32* pnIndex);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_SetIndex(TVL_HANDLE hDispNet, TVL_UINT32 nIndex);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_GetDhcpScopeStartIp(TVL_HANDLE hDispNet, TVL_STR sBuf, TVL_UINT32* pnBufLength);
/* The DHCP scope's start, end and mask are texts. */
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_SetDhcpScopeStartIp(TVL_HANDLE hDispNet, TVL_CONST_STR sIp);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_GetDhcpScopeEndIp(TVL_HANDLE hDispNet, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_SetDhcpScopeEndIp(TVL_HANDLE hDispNet, TVL_CONST_STR sIp);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_GetDhcpScopeMask(TVL_HANDLE hDispNet, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_SetDhcpScopeMask(TVL_HANDLE hDispNet, TVL_CONST_STR sMask);
/* Adding and updating take the adapter handle and are jobs. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_AddNetAdapter(TVL_HANDLE hServer, TVL_HANDLE hDispNet);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_UpdateNetAdapter(TVL_HANDLE hServer, TVL_HANDLE hDispNet);
/* Deletes by the adapter's index, as TvlDispNet_GetIndex reports it, not by handle. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_DeleteNetAdapter(TVL_HANDLE hServer, TVL_UINT32 nIndex);

/* The network service: changes need an administrator; the status job's
 * result is a THT_NET_SERVICE_STATUS object. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_NetServiceStart(TVL_HANDLE hServer);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_NetServiceStop(TVL_HANDLE hServer);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_NetServiceRestart(TVL_HANDLE hServer);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_GetNetServiceStatus(TVL_HANDLE hServer);
/* Reads a TSSE_* value from the THT_NET_SERVICE_STATUS result. */
TVL_SDK_EXPORT TVL_RESULT TvlNetSvc_GetStatus(TVL_HANDLE hNetSvcStatus, TVL_SERVICE_STATUS_ENUM* pnStatus);

/* A disk image opened in this process (THT_VIRTUAL_DISK); freeing the
 * handle closes it. */
TVL_SDK_EXPORT TVL_RESULT TvlDisk_OpenDisk_Local(TVL_HANDLE* phDisk, TVL_CONST_STR sDiskName, TVL_UINT32 nOpenFlags,
                                                 TVL_VOID_PTR pAdditionalState);

/* Backups. The server that makes a backup pushes the VM's bundle to the
 * target server's command port (address, port and a session id on that
 * server); a restore pulls it back. The backup id is the text of result
 * parameter 1 of the backup job; the tree job's result is the backup-tree XML. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_CreateVmBackup(TVL_HANDLE hServer, TVL_CONST_STR sVmUuid, TVL_CONST_STR sTargetHost,
                                                TVL_UINT32 nTargetPort, TVL_CONST_STR sTargetSessionId,
                                                TVL_CONST_STR sDescription, TVL_VM_BACKUP_FLAGS nBackupFlags,
                                                TVL_UINT32 nReserved, TVL_BOOL bForceOperation);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_RestoreVmBackup(TVL_HANDLE hServer, TVL_CONST_STR sVmUuid, TVL_CONST_STR sBackupUuid,
                                                 TVL_CONST_STR sTargetHost, TVL_UINT32 nTargetPort,
                                                 TVL_CONST_STR sTargetSessionId, TVL_CONST_STR sTargetVmHomePath,
                                                 TVL_CONST_STR sTargetVmName, TVL_UINT32 nRestoreFlags,
                                                 TVL_UINT32 nReserved, TVL_BOOL bForceOperation);
/* A job whose result is the backup tree, as XML, for sUuid. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_GetBackupTree(TVL_HANDLE hServer, TVL_CONST_STR sUuid, TVL_CONST_STR sTargetHost,
                                               TVL_UINT32 nTargetPort, TVL_CONST_STR sTargetSessionId,
                                               TVL_UINT32 nBackupFlags, TVL_UINT32 nReserved, TVL_BOOL bForceOperation);
/* Removes backup sBackupUuid of sVmUuid on the target server. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_RemoveVmBackup(TVL_HANDLE hServer, TVL_CONST_STR sVmUuid, TVL_CONST_STR sBackupUuid,
                                                TVL_CONST_STR sTargetHost, TVL_UINT32 nTargetPort,
                                                TVL_CONST_STR sTargetSessionId, TVL_UINT32 nRemoveFlags,
                                                TVL_UINT32 nReserved, TVL_BOOL bForceOperation);

/* Texts of objects. A ToString answers "key=value" lines in a buffer the caller
 * frees with TvlBuffer_Free (secrets left out), like TvlVm_ToString;
 * TvlHandle_ToString takes any handle whose type has a ToString. The
 * FromString functions load an object from such a text. */
TVL_SDK_EXPORT TVL_RESULT TvlHandle_ToString(TVL_HANDLE hHandle, TVL_VOID_PTR* pBuffer);
TVL_SDK_EXPORT TVL_RESULT TvlVmDev_ToString(TVL_HANDLE hVmDev, TVL_VOID_PTR* pBuffer);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_ToString(TVL_HANDLE hDispCfg, TVL_VOID_PTR* pBuffer);
TVL_SDK_EXPORT TVL_RESULT TvlUsrCfg_ToString(TVL_HANDLE hUsrCfg, TVL_VOID_PTR* pBuffer);
TVL_SDK_EXPORT TVL_RESULT TvlLoginResponse_ToString(TVL_HANDLE hLoginResp, TVL_VOID_PTR* pBuffer);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_PortForwardingToString(TVL_HANDLE hDispNet, TVL_VOID_PTR* pBuffer);
/* Loads into an existing object rather than creating one, so the handle must already be of a kind
   that has a FromString. */
TVL_SDK_EXPORT TVL_RESULT TvlHandle_FromString(TVL_HANDLE hHandle, TVL_CONST_STR sString);
TVL_SDK_EXPORT TVL_RESULT TvlDispCfg_FromString(TVL_HANDLE hDispCfg, TVL_CONST_STR sString);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_PortForwardingFromString(TVL_HANDLE hDispNet, TVL_CONST_STR sString);
TVL_SDK_EXPORT TVL_RESULT TvlEvent_FromString(TVL_HANDLE hEvent, TVL_CONST_STR sString);
TVL_SDK_EXPORT TVL_RESULT TvlResult_FromString(TVL_HANDLE hResult, TVL_CONST_STR sString);
TVL_SDK_EXPORT TVL_RESULT TvlVm_FromString(TVL_HANDLE hVm, TVL_CONST_STR sString);
TVL_SDK_EXPORT TVL_RESULT TvlVmDev_FromString(TVL_HANDLE hVmDev, TVL_CONST_STR sString);
TVL_SDK_EXPORT TVL_RESULT TvlUsrCfg_FromString(TVL_HANDLE hUsrCfg, TVL_CONST_STR sString);

/* The SDK's process settings: whether this process runs inside a guest
 * (never, for a server's SDK), console logging and the directory of the
 * SDK's log (absolute, existing). */
TVL_SDK_EXPORT TVL_RESULT TvlApi_IsGuestOs(TVL_BOOL* pbIsGuestOs);
TVL_SDK_EXPORT TVL_RESULT TvlApi_SwitchConsoleLogging(TVL_BOOL bSwitchOn);
TVL_SDK_EXPORT TVL_RESULT TvlApi_SetLogPath(TVL_CONST_STR sLogPath);

/* A VM configuration's default gateways: a numeric address of the family, or
 * empty for none. */
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_GetDefaultGateway(TVL_HANDLE hVmCfg, TVL_STR sBuf, TVL_UINT32* pnBufLength);
/* The IPv6 pair below follows the same rule, with an IPv6 address or an empty text. */
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_SetDefaultGateway(TVL_HANDLE hVmCfg, TVL_CONST_STR sDefaultGateway);
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_GetDefaultGatewayIPv6(TVL_HANDLE hVmCfg, TVL_STR sBuf, TVL_UINT32* pnBufLength);
TVL_SDK_EXPORT TVL_RESULT TvlVmCfg_SetDefaultGatewayIPv6(TVL_HANDLE hVmCfg, TVL_CONST_STR sDefaultGateway);

/* Whether a host-side virtual adapter is hidden from the host's own lists. */
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_IsHidden(TVL_HANDLE hDispNet, TVL_BOOL* pbHidden);
TVL_SDK_EXPORT TVL_RESULT TvlDispNet_SetHidden(TVL_HANDLE hDispNet, TVL_BOOL bHidden);

/* Functions this host does not support. Each checks its handle (a freed or
 * wrong handle fails with TVL_ERR_INVALID_HANDLE, a job starter gives the null
 * handle) and then answers TVL_ERR_UNSUPPORTED_OPERATION; a job starter's job
 * fails with it (TVL_ERR_NOT_CONNECTED_TO_SERVER first when not logged in).
 * Emitter and tool handles are never handed out, so their functions always
 * find an invalid handle. */
TVL_SDK_EXPORT TVL_RESULT TvlResult_GetError(TVL_HANDLE hResult);
/* After the handle check this answers TVL_ERR_UNSUPPORTED_OPERATION, so a success test on its
   return is never met. */
TVL_SDK_EXPORT TVL_RESULT TvlResult_GetParamToken(TVL_HANDLE hResult);
TVL_SDK_EXPORT TVL_RESULT TvlUsr_GetClientConfig(TVL_HANDLE hUsrCfg);
TVL_SDK_EXPORT TVL_RESULT TvlVm_SendToolsGeneralCommand(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_RESULT TvlVm_SetCpuVtxEnabled(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_RESULT TvlVm_CreateAnswerEvent(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_RESULT TvlVm_TisGetEmitter(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_RESULT TvlVm_RegisterTool(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_RESULT TvlVm_ToolsEmptyRecycleBin(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_RESULT TvlVm_ToolsSetTaskBarVisibility(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_RESULT TvlVm_ToolsWindowsShellToggleDesktop(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_RESULT TvlVm_ToolsMoveTaskBar(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_RESULT TvlVm_ToolsShowRecycleBin(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_RESULT TvlVm_ToolsChangeScreenSaverState(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_RESULT TvlVm_ToolsAdjustWorkingArea(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_RESULT TvlTools_SendUtilityCommand(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_RESULT TvlDevSIA_SendSIAData(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_RESULT TvlDevDisplay_SyncSetScreenSurface(TVL_HANDLE hVm);
/* Any value passed, null or not, fails here with TVL_ERR_INVALID_HANDLE. */
TVL_SDK_EXPORT TVL_RESULT TvlTisEmitter_GetUid(TVL_HANDLE hEmitter);
TVL_SDK_EXPORT TVL_RESULT TvlTisEmitter_RegCallback(TVL_HANDLE hEmitter);
TVL_SDK_EXPORT TVL_RESULT TvlTisEmitter_UnregCallback(TVL_HANDLE hEmitter);
/* Any value passed, null or not, fails here with TVL_ERR_INVALID_HANDLE. */
TVL_SDK_EXPORT TVL_RESULT TvlTool_SendData(TVL_HANDLE hTool);
TVL_SDK_EXPORT TVL_RESULT TvlTool_FreeBuffer(TVL_HANDLE hTool);
TVL_SDK_EXPORT TVL_RESULT TvlTool_Unregister(TVL_HANDLE hTool);
/* Gives the null handle for a bad server handle; otherwise it gives a job that fails with
   TVL_ERR_UNSUPPORTED_OPERATION, or with TVL_ERR_NOT_CONNECTED_TO_SERVER when not logged in. */
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_StartConvertHdd(TVL_HANDLE hServer);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_SmcGetRuntimeInfo(TVL_HANDLE hServer);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_GetAllHostUsers(TVL_HANDLE hServer);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_PrepareForHibernate(TVL_HANDLE hServer);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_AfterHostResume(TVL_HANDLE hServer);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_StoreValueByKey(TVL_HANDLE hServer);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_SendClientStatistics(TVL_HANDLE hServer);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_UpdateUsbDevicesAssociationsList(TVL_HANDLE hServer);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_RestartNetworkShaping(TVL_HANDLE hServer);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_UpdateNetworkShapingList(TVL_HANDLE hServer);
TVL_SDK_EXPORT TVL_HANDLE TvlSrv_GetNetworkShapingList(TVL_HANDLE hServer);
/* The VM job starters follow the same rule: null for a bad VM handle, otherwise a job that fails. */
TVL_SDK_EXPORT TVL_HANDLE TvlVm_SendClipboardRequest(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_UpdateToolsSection(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_StoreValueByKey(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_RunCompressor(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_CancelCompressor(TVL_HANDLE hVm);
TVL_SDK_EXPORT TVL_HANDLE TvlVm_InternalCommand(TVL_HANDLE hVm);
/* The device counterpart: null for a bad device handle, otherwise a job that fails. */
TVL_SDK_EXPORT TVL_HANDLE TvlVmDev_UpdateInfo(TVL_HANDLE hVmDev);

#ifdef __cplusplus
}
#endif

#include "tvl_sdk_api.h"

#endif /* TVL_SDK_H */
