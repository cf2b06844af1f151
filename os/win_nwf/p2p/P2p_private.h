// The private P2P requests (0xFFA500xx) of a user-mode P2P service and the
// media-specific indications it reads.
#pragma once
#include "os/win_nwf/port_main.h"

enum : NDIS_OID {
    P2P_OID_CAPABILITY = 0xFFA50000,
    P2P_OID_SEND_EAPOL = 0xFFA50001,
    P2P_OID_SET_PORT_ROLE = 0xFFA50002,
    P2P_OID_SET_P2P_MODE = 0xFFA50003,
    P2P_OID_SET_OPP_PS = 0xFFA50004,
    P2P_OID_SET_CT_WINDOW = 0xFFA50005,
    P2P_OID_SET_NOA = 0xFFA50006,
    P2P_OID_GROUP_INFO = 0xFFA50007,
    P2P_OID_GO_CHANNEL = 0xFFA5000E,
    P2P_OID_SCAN = 0xFFA5000F,
    P2P_OID_CANCEL_SCAN = 0xFFA50010,
    P2P_OID_START_DISCOVERY = 0xFFA50011,
    P2P_OID_STOP_DISCOVERY = 0xFFA50012,
    P2P_OID_SEND_MGMT = 0xFFA50013,
    P2P_OID_GO_CHANNEL_HT = 0xFFA50015,
    P2P_OID_ENABLE_DEVICE = 0xFFA50020,
    P2P_OID_DEVICE_FIRST = 0xFFA50021,
    P2P_OID_DEVICE_ADDRESS = 0xFFA50021,
    P2P_OID_DEVICE_START_DISCOVERY = 0xFFA50022,
    P2P_OID_DEVICE_STOP_DISCOVERY = 0xFFA50023,
    P2P_OID_SEND_RAW_MGMT = 0xFFA50024,
    P2P_OID_DEVICE_FLUSH_BSS_LIST = 0xFFA50025,
    P2P_OID_DEVICE_SCAN_NO_ID = 0xFFA50026,
    P2P_OID_DEVICE_BSS_LIST = 0xFFA50027,
    P2P_OID_DEVICE_STOP = 0xFFA5002A,
    P2P_OID_DEVICE_SEND_MGMT = 0xFFA5002B,
    P2P_OID_DEVICE_SCAN = 0xFFA5002C,
    P2P_OID_DEVICE_CANCEL_SCAN = 0xFFA5002D,
};
enum : ULONG {
    P2P_STATUS_CHAN_START = 0x10010002,
    P2P_STATUS_CHAN_END = 0x10010003,
    P2P_STATUS_RX_FRAME = 0x10010004,
    P2P_STATUS_RAW_FRAME_SENT = 0x10010005,
    P2P_STATUS_FRAME_SENT = 0x10010006,
    P2P_STATUS_SCAN_DONE = 0x10010007,
};
constexpr NDIS_STATUS P2P_STATUS_DEVICE_PORT_EXISTS = 0xC001001E;
constexpr NDIS_PORT_NUMBER P2P_DEVICE_PORT_NUMBER = 256;

// Whether the adapter takes the P2P service's requests: Wi-Fi Direct is
// supported by the device and switched on.
BOOLEAN P2pEnabled(MP_ADAPTER *adapter);
// The P2P device port's channel list: {16-bit 8, 16-bit 11, 32-bit count},
// then per channel {16-bit frequency, 32-bit flags, 8-bit IEEE number,
// 32-bit phy mode}; a short buffer: bytes needed, BUFFER_OVERFLOW.
NDIS_STATUS P2pDevice11QueryChannelList(MP_PORT *device, UCHAR *buffer, ULONG length, ULONG *written,
                                        ULONG *needed);
// FALSE when oid is none of the requests handled here; otherwise the result
// in status, the bytes taken in done.
BOOLEAN P2pPrivateOidRequest(MP_PORT *port, NDIS_OID oid, const UCHAR *data, ULONG length, ULONG *done,
                             ULONG *needed, NDIS_STATUS *status);
// A media-specific indication {length, 02 5A 11 01|02, code, payload length,
// payload, extra}; the P2P device port's go out on the default port.
void P2pIndicateCustomStatus(MP_PORT *port, ULONG code, const void *payload, ULONG length, const void *extra,
                             ULONG extraLength);
// A status indication made straight on the port, past the glue's status
// hook: for records already in the form their reader takes.
void P2pIndicateStatusOnPort(MP_PORT *port, NDIS_STATUS status, PVOID requestId, PVOID buffer, ULONG length);
// The event callback of the P2P device objects of the private ports (the
// device port's, a P2P client's, a P2P group owner's): their channel visits
// and received frames as private indications on the port (context).
struct wlan_p2p_dev_event;
void P2pDeviceEventCallback(PVOID context, const wlan_p2p_dev_event *ev);
// The role, power-save and group-owner channel requests on the arriving
// port; FALSE when oid is none of them.
BOOLEAN P2pRoleOidRequest(MP_PORT *port, NDIS_OID oid, UCHAR *data, ULONG length, ULONG *done, ULONG *needed,
                          NDIS_STATUS *status);
// The requests that act on the private P2P device port itself.
BOOLEAN P2pDevicePortOidRequest(MP_PORT *device, NDIS_OID oid, NDIS_STATUS *status);
// The P2P glue of a port with a P2P role: its context, and the receive and
// send hooks (a received frame the glue took returns TRUE: the caller
// drops it).
NDIS_STATUS P2pVstaAttach(MP_PORT *port);
// The station, soft-AP, P2P client and group-owner ports: the ones whose
// OS view the glue can hold.
BOOLEAN P2pVstaServesPort(const MP_PORT *port);
void P2pVstaDetach(MP_PORT *port);
BOOLEAN P2pVstaIsActive(MP_PORT *port);
BOOLEAN P2pVstaReceiveHook(MP_PORT *port, UCHAR *frame, ULONG length);
NDIS_STATUS P2pVstaSendHook(MP_PORT *port, UCHAR *frame, ULONG length);
NDIS_STATUS P2pSendEapolFrame(MP_PORT *port, const UCHAR *frame, ULONG length);
