// What a miniport tells NDIS about an adapter: its attributes, its status
// indications and its NDIS ports.
#pragma once
#include "platform/ndis.h"

constexpr NDIS_STATUS NDIS_STATUS_CLOSING = ntstatus(0xC0010002u);
constexpr NDIS_STATUS NDIS_STATUS_DEVICE_FAILED = ntstatus(0xC0010008u);
constexpr NDIS_STATUS NDIS_STATUS_PAUSED = ntstatus(0xC023002Au);
constexpr NDIS_STATUS NDIS_STATUS_INTERFACE_NOT_FOUND = ntstatus(0xC023002Bu);
constexpr NDIS_STATUS NDIS_STATUS_LOW_POWER_STATE = ntstatus(0xC023002Fu);
constexpr NDIS_STATUS NDIS_STATUS_DOT11_MEDIA_IN_USE = ntstatus(0xC0232001u);
constexpr NDIS_STATUS NDIS_STATUS_DOT11_POWER_STATE_INVALID = ntstatus(0xC0232002u);

constexpr UCHAR NDIS_OBJECT_TYPE_STATUS_INDICATION = 0x98;
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES = 0x9E;
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES = 0x9F;
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES = 0xA1;

struct NDIS_MINIPORT_INIT_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
};
struct NDIS_MINIPORT_PAUSE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG PauseReason;
};
struct NDIS_MINIPORT_RESTART_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
};

struct NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    NDIS_HANDLE MiniportAdapterContext;
    ULONG AttributeFlags;
    UINT CheckForHangTimeInSeconds;
    ULONG InterfaceType;
};

struct NDIS_PNP_CAPABILITIES {
    ULONG Flags;
    ULONG MinMagicPacketWakeUp;
    ULONG MinPatternWakeUp;
    ULONG MinLinkChangeWakeUp;
};

struct NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG MediaType;
    ULONG PhysicalMediumType;
    ULONG MtuSize;
    ULONG64 MaxXmitLinkSpeed;
    ULONG64 XmitLinkSpeed;
    ULONG64 MaxRcvLinkSpeed;
    ULONG64 RcvLinkSpeed;
    ULONG MediaConnectState;
    ULONG MediaDuplexState;
    ULONG LookaheadSize;
    NDIS_PNP_CAPABILITIES *PowerManagementCapabilities; // revision 1
    ULONG MacOptions;
    ULONG SupportedPacketFilters;
    ULONG MaxMulticastListSize;
    USHORT MacAddressLength;
    UCHAR PermanentMacAddress[32];
    UCHAR CurrentMacAddress[32];
    PVOID RecvScaleCapabilities;
    ULONG AccessType;
    ULONG DirectionType;
    ULONG ConnectionType;
    ULONG IfType;
    BOOLEAN IfConnectorPresent;
    ULONG SupportedStatistics;
    ULONG SupportedPauseFunctions;
    ULONG DataBackFillSize;
    ULONG ContextBackFillSize;
    const ULONG *SupportedOidList;
    ULONG SupportedOidListLength; // bytes
    ULONG AutoNegotiationFlags;
    PVOID PowerManagementCapabilitiesEx; // revision 2: NDIS_PM_CAPABILITIES
};

// The native 802.11 record: the parts are built by their owners and only
// referred to here.
struct NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    ULONG OpModeCapability;
    ULONG NumOfTXBuffers;
    ULONG NumOfRXBuffers;
    BOOLEAN MultiDomainCapabilityImplemented;
    ULONG NumSupportedPhys;
    const ULONG *SupportedPhyTypes;   // DOT11_PHY_TYPE per PHY id
    PVOID ExtSTAAttributes;
    const UCHAR *VWiFiAttributes;     // revision 2 on
    PVOID ExtAPAttributes;            // revision 2 on
    PVOID WFDAttributes;              // revision 3
    const UCHAR *SupportedPhyAttributes; // DOT11_PHY_ATTRIBUTES per PHY id, 1092 bytes each
};

union NDIS_MINIPORT_ADAPTER_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES RegistrationAttributes;
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES GeneralAttributes;
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Native_802_11_Attributes;
};
NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE miniportAdapterHandle,
                                       NDIS_MINIPORT_ADAPTER_ATTRIBUTES *attributes);

struct NDIS_STATUS_INDICATION {
    NDIS_OBJECT_HEADER Header;
    NDIS_HANDLE SourceHandle;
    NDIS_PORT_NUMBER PortNumber;
    NDIS_STATUS StatusCode;
    ULONG Flags;
    NDIS_HANDLE DestinationHandle;
    PVOID RequestId;
    PVOID StatusBuffer;
    ULONG StatusBufferSize;
    UCHAR Guid[16];
    PVOID NdisReserved[4];
};
void NdisMIndicateStatusEx(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS_INDICATION *indication);

void NdisMFreePort(NDIS_HANDLE miniportAdapterHandle, NDIS_PORT_NUMBER portNumber);

// NDIS ports beyond the default one, and the PnP events that activate and
// deactivate them. The characteristics and the event record are read as
// raw bytes: only their header and the fields below matter to the stand-in.
struct NDIS_PORT_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    NDIS_PORT_NUMBER PortNumber;
    ULONG Flags;
    ULONG Type;
    ULONG MediaConnectState;
    ULONG64 XmitLinkSpeed;
    ULONG64 RcvLinkSpeed;
    ULONG Direction;
    ULONG SendControlState;
    ULONG RcvControlState;
    ULONG SendAuthorizationState;
    ULONG RcvAuthorizationState;
};
struct NET_PNP_EVENT_NOTIFICATION {
    NDIS_OBJECT_HEADER Header;
    NDIS_PORT_NUMBER PortNumber;
    ULONG NetEvent;        // 10 port activation, 11 port deactivation
    PVOID Buffer;
    ULONG BufferLength;
    UCHAR Reserved[88 - 32];
};
// Assigns the next free port number (1 up) into the characteristics.
NDIS_STATUS NdisMAllocatePort(NDIS_HANDLE miniportAdapterHandle, NDIS_PORT_CHARACTERISTICS *characteristics);
NDIS_STATUS NdisMNetPnPEvent(NDIS_HANDLE miniportAdapterHandle, NET_PNP_EVENT_NOTIFICATION *event);
