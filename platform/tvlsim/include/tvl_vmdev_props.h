/* The plain settings of a VM device and of a boot-order entry, one line per
 * getter/setter pair. Included by tvl_sdk.h (prototypes) and by the simulator
 * (implementation) with its own definitions of the macros; the last argument
 * is the setting's key in the device's part of the VM's configuration file.
 * No include guard: it is included once per use.
 *
 *   TVL_VMDEV_VALUE(type, getter, setter, key)   a number, flag or enumeration
 *   TVL_VMDEV_TEXT(getter, setter, key)          a text
 *   TVL_VMDEV_VALUE_GETTER(type, getter, key)    read only */
TVL_VMDEV_VALUE(TVL_INT32, TvlVmDev_GetIndex, TvlVmDev_SetIndex, "index")
TVL_VMDEV_VALUE(TVL_BOOL, TvlVmDev_IsEnabled, TvlVmDev_SetEnabled, "enabled")
TVL_VMDEV_VALUE(TVL_BOOL, TvlVmDev_IsConnected, TvlVmDev_SetConnected, "connected")
TVL_VMDEV_VALUE(TVL_BOOL, TvlVmDev_IsRemote, TvlVmDev_SetRemote, "remote")
TVL_VMDEV_VALUE(TVL_BOOL, TvlVmDev_IsPassthrough, TvlVmDev_SetPassthrough, "passthrough")
TVL_VMDEV_VALUE(TVL_VM_DEV_EMULATION_TYPE, TvlVmDev_GetEmulatedType, TvlVmDev_SetEmulatedType, "emulated_type")
TVL_VMDEV_VALUE(TVL_MASS_STORAGE_INTERFACE_TYPE, TvlVmDev_GetIfaceType, TvlVmDev_SetIfaceType, "iface_type")
TVL_VMDEV_VALUE(TVL_INT32, TvlVmDev_GetStackIndex, TvlVmDev_SetStackIndex, "stack_index")
TVL_VMDEV_TEXT(TvlVmDev_GetSysName, TvlVmDev_SetSysName, "sys_name")
TVL_VMDEV_TEXT(TvlVmDev_GetFriendlyName, TvlVmDev_SetFriendlyName, "friendly_name")
TVL_VMDEV_TEXT(TvlVmDev_GetDescription, TvlVmDev_SetDescription, "description")
TVL_VMDEV_VALUE(TVL_UINT32, TvlVmDevHd_GetDiskSize, TvlVmDevHd_SetDiskSize, "disk_size")
TVL_VMDEV_VALUE(TVL_HARD_DISK_INTERNAL_FORMAT, TvlVmDevHd_GetDiskType, TvlVmDevHd_SetDiskType, "disk_type")
TVL_VMDEV_VALUE(TVL_BOOL, TvlVmDevHd_IsSplitted, TvlVmDevHd_SetSplitted, "splitted")
TVL_VMDEV_TEXT(TvlVmDevNet_GetVirtualNetworkId, TvlVmDevNet_SetVirtualNetworkId, "virtual_network")
TVL_VMDEV_TEXT(TvlVmDevNet_GetDefaultGateway, TvlVmDevNet_SetDefaultGateway, "gateway")
TVL_VMDEV_TEXT(TvlVmDevNet_GetDefaultGatewayIPv6, TvlVmDevNet_SetDefaultGatewayIPv6, "gateway_ipv6")
TVL_VMDEV_TEXT(TvlVmDevNet_GetBoundAdapterName, TvlVmDevNet_SetBoundAdapterName, "bound_adapter_name")
TVL_VMDEV_VALUE(TVL_INT32, TvlVmDevNet_GetBoundAdapterIndex, TvlVmDevNet_SetBoundAdapterIndex, "bound_adapter_index")
TVL_VMDEV_TEXT(TvlVmDevNet_GetHostInterfaceName, TvlVmDevNet_SetHostInterfaceName, "host_interface")
TVL_VMDEV_VALUE(TVL_VM_NET_ADAPTER_TYPE, TvlVmDevNet_GetAdapterType, TvlVmDevNet_SetAdapterType, "adapter_type")
TVL_VMDEV_VALUE(TVL_BOOL, TvlVmDevNet_IsAutoApply, TvlVmDevNet_SetAutoApply, "auto_apply")
TVL_VMDEV_VALUE(TVL_BOOL, TvlVmDevNet_IsConfigureWithDhcp, TvlVmDevNet_SetConfigureWithDhcp, "dhcp")
TVL_VMDEV_VALUE(TVL_BOOL, TvlVmDevNet_IsConfigureWithDhcpIPv6, TvlVmDevNet_SetConfigureWithDhcpIPv6, "dhcp_ipv6")
TVL_VMDEV_VALUE(TVL_BOOL, TvlVmDevNet_IsPktFilterPreventIpSpoof, TvlVmDevNet_SetPktFilterPreventIpSpoof, "prevent_ip_spoof")
TVL_VMDEV_VALUE(TVL_BOOL, TvlVmDevNet_IsPktFilterPreventPromisc, TvlVmDevNet_SetPktFilterPreventPromisc, "prevent_promisc")
TVL_VMDEV_VALUE(TVL_BOOL, TvlVmDevNet_IsPktFilterPreventMacSpoof, TvlVmDevNet_SetPktFilterPreventMacSpoof, "prevent_mac_spoof")
TVL_VMDEV_VALUE(TVL_SERIAL_PORT_SOCKET_OPERATION_MODE, TvlVmDevSerial_GetSocketMode, TvlVmDevSerial_SetSocketMode, "socket_mode")
TVL_VMDEV_VALUE(TVL_USB_DEVICE_AUTO_CONNECT_OPTION, TvlVmDevUsb_GetAutoconnectOption, TvlVmDevUsb_SetAutoconnectOption, "autoconnect")
TVL_VMDEV_TEXT(TvlVmDevSound_GetOutputDev, TvlVmDevSound_SetOutputDev, "output_dev")
TVL_VMDEV_TEXT(TvlVmDevSound_GetMixerDev, TvlVmDevSound_SetMixerDev, "mixer_dev")
TVL_VMDEV_VALUE(TVL_DEVICE_TYPE, TvlBootDev_GetType, TvlBootDev_SetType, "type")
TVL_VMDEV_VALUE(TVL_INT32, TvlBootDev_GetIndex, TvlBootDev_SetIndex, "index")
TVL_VMDEV_VALUE(TVL_UINT32, TvlBootDev_GetSequenceIndex, TvlBootDev_SetSequenceIndex, "sequence")
TVL_VMDEV_VALUE(TVL_BOOL, TvlBootDev_IsInUse, TvlBootDev_SetInUse, "in_use")
