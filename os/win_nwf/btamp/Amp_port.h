// The Bluetooth AMP port type (6): its vap, its network, its links and the
// notifications the PAL hears.
#pragma once
#include "os/win_nwf/btamp/Amp_conn_sm.h"
#include "os/win_nwf/pal_main.h"
#include "os/win_nwf/port_main.h"

// Directed data frames: the link's frames.
constexpr LONG AMP_PACKET_FILTER = 0x1;

enum : LONG {
    AMP_STATE_CREATED = -1,
    AMP_STATE_IDLE = 0,
    AMP_STATE_STARTING = 1,
    AMP_STATE_STARTED = 2,
    AMP_STATE_STOPPING = 3,
};

// Notification codes of the adapter's AMP hook.
enum : ULONG {
    AMP_NOTIFY_START = 1,
    AMP_NOTIFY_STOPPED = 2,
    AMP_NOTIFY_LINK = 3,
    AMP_NOTIFY_LINK_DOWN = 4,
    AMP_NOTIFY_POWERED_DOWN = 5,
    AMP_NOTIFY_AVAILABLE = 6,
    AMP_NOTIFY_UNAVAILABLE = 7,
    AMP_NOTIFY_POWERED_UP = 8,
};
typedef void (*AMP11_NOTIFY_HOOK)(NDIS_PORT_NUMBER port, ULONG code, NDIS_STATUS status, ULONG, ULONG length,
                                  const void *data, MP_ADAPTER *adapter);

constexpr ULONG AMP11_START_REQUEST = 40;
constexpr ULONG AMP11_SCAN_RUNNING = 0x4;
constexpr ULONG AMP11_SCAN_PREEMPTED = 0x8;
constexpr ULONG AMP11_REGULATORY_QUERY = 5;

struct AmpPort {
    MP_PORT Common;
    volatile LONG AmpState;
    UCHAR ScanInProgress;
    NDIS_SPIN_LOCK ScanLock;
    ULONG ScanFlags;
    ULONG ScanId;
    wlan_btamp_conn_table Links;
};

NDIS_STATUS Amp11AllocatePort(MP_ADAPTER *adapter, const ULONG assignedAddress[2], MP_PORT **port);
void Amp11FreePort(MP_PORT *port);
NDIS_STATUS Amp11InitializePort(MP_PORT *port);
BOOLEAN Amp11CreateVap(MP_PORT *port);
NDIS_STATUS Amp11ResetVapParams(MP_PORT *port);
NDIS_STATUS Amp11StopPort(MP_PORT *port, ULONG stopKind);
NDIS_STATUS Amp11PreReset(MP_PORT *port);
NDIS_STATUS Amp11ResetPort(MP_PORT *port);
NDIS_STATUS Amp11SetPowerState(MP_PORT *port, ULONG deviceState);
// OID 0xFF800005: {SSID length (u32), SSID (32), u16, byte, channel}. A
// refused phy mode or channel also answers the PAL with a failed start.
NDIS_STATUS Amp11StartPort(MP_PORT *port, const UCHAR *request, ULONG length);
NDIS_STATUS Amp11Disconnect(MP_PORT *port);
NDIS_STATUS Amp11ConnectPeer(MP_PORT *port, const UCHAR peer[6], BOOLEAN initiator);
NDIS_STATUS Amp11DisconnectPeer(MP_PORT *port, const UCHAR peer[6]);
constexpr ULONG AMP11_LINK_INFO_HEADER = 12;
// OID 0xFF800100: {u16 1, u16 connect state, u16 channel, rssi byte, byte,
// u32 link count, the peers' addresses as many as fit}.
NDIS_STATUS Amp11QueryLinkInfo(MP_PORT *port, UCHAR *buffer, ULONG length, ULONG *written, ULONG *needed);
void Amp11VapFlagEvent(MP_PORT *port, BOOLEAN set);
// OID 0xFF80000B: the value goes to the peer's node when a link with the
// peer exists.
NDIS_STATUS Amp11SetPeerNodeParam(MP_PORT *port, ULONG value, const UCHAR peer[6]);
void Amp11ScanEventHandler(ieee80211vap *vap, PVOID event, PVOID arg);
void Amp11ScanDone(MP_PORT *port);
// OID 0xFF800004: the preferred channel list. *length: the buffer's size in;
// the bytes written, or needed on 0x80000005, out.
NDIS_STATUS Amp11QueryChannelList(MP_PORT *port, UCHAR *buffer, ULONG *length);
ULONG Amp11CountActiveVaps(ieee80211com *ic);
// OID 0xFF80000E: {country (3) in, 2.4 GHz and 5 GHz domain codes out}.
NDIS_STATUS Amp11QueryRegulatoryInfo(MP_PORT *port, UCHAR *buffer);
// Waits until the link has stopped, however long: it reports a long wait
// and never lets the machine go while its events or timer may still run.
void Amp11WaitLinkStopped(wlan_btamp_conn_sm *link, const char *caller);

// The phy modes a start tries on the channel, in order; returns how many.
// Channels 1 to 14 are 2.4 GHz channels (14 included).
ULONG Amp11StartPhyModes(UCHAR channel, bool ampHt, ULONG modes[3]);
