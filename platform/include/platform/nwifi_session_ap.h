// The soft-AP role of the operating system's native 802.11 session: the
// port switched to the extensible-AP mode, the AP's SSID and algorithms,
// its start, the decision on each station asked for from inside the
// request-received indication (answered there, through the miniport's
// direct OID handler), the peer list, disassociation of a peer, and the
// stop (a reset of the port's 802.11 state).
//
//   nwifi_ap ap;
//   nwifi_ap_open(&ap, &session, decide, ctx);
//   nwifi_ap_start(&ap, ssid, n, false, &channel);
//   ...
//   nwifi_ap_close(&ap);   // always, before the session closes
#pragma once
#include <array>
#include <mutex>
#include <vector>
#include "platform/nwifi_session.h"

namespace nwifi {
constexpr NDIS_OID OID_DOT11_CURRENT_OPERATION_MODE = 0x0D010308;
constexpr NDIS_OID OID_DOT11_START_AP_REQUEST = 0x0E030102;
constexpr NDIS_OID OID_DOT11_DISASSOCIATE_PEER_REQUEST = 0x0E030105;
constexpr NDIS_OID OID_DOT11_INCOMING_ASSOCIATION_DECISION = 0x0E030106;
constexpr NDIS_OID OID_DOT11_ENUM_PEER_INFO = 0x0E030108;
constexpr ULONG DOT11_OPERATION_MODE_EXTENSIBLE_AP = 0x8;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED = 0x4003000D;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED = 0x4003000E;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION = 0x4003000F;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED = 0x40030011;
} // namespace nwifi

// A station's request as the OS sees it inside the indication.
struct nwifi_ap_request {
    UCHAR mac[6];
    bool reassoc;
    std::vector<UCHAR> body; // the (re)association request body
};

// The OS's decision: 0 accepts, anything else refuses with that reason.
typedef USHORT (*nwifi_ap_decider)(const nwifi_ap_request &request, void *context);

// One decision the OS gave, and what the miniport answered to it.
struct nwifi_ap_decision {
    UCHAR mac[6];
    USHORT reason;
    NDIS_STATUS answered;
};

struct nwifi_ap {
    nwifi_session *s = nullptr;
    MINIPORT_OID_REQUEST_HANDLER direct = nullptr;
    nwifi_ap_decider decide = nullptr;
    void *context = nullptr;
    std::mutex lock; // guards decisions (written inside the indication)
    std::vector<nwifi_ap_decision> decisions;
    size_t malformed = 0; // request-received records the OS could not read
};

// The session's miniport must have a direct OID handler. decide may be
// null: then the OS answers nothing and every station stays out.
NDIS_STATUS nwifi_ap_open(nwifi_ap *ap, nwifi_session *s, nwifi_ap_decider decide, void *context);
void nwifi_ap_close(nwifi_ap *ap);
// Mode, SSID, algorithms (RSNA-PSK with CCMP when psk, else open), start;
// waits for the adopted frequency and gives its channel.
NDIS_STATUS nwifi_ap_start(nwifi_ap *ap, const UCHAR *ssid, ULONG length, bool psk, ULONG *channel);
NDIS_STATUS nwifi_ap_disassociate(nwifi_ap *ap, const UCHAR mac[6]);
// A peer of the peer list: its address and association state (1 not
// associated, 3 associated), the time of its association (100 ns units)
// and its counters.
struct nwifi_ap_peer {
    std::array<UCHAR, 6> mac;
    ULONG association_state;
    ULONGLONG association_up_time;
    ULONGLONG decrypt_success, decrypt_failure;
    ULONGLONG tx_success, tx_failure;
    ULONGLONG rx_success, rx_failure;
};
NDIS_STATUS nwifi_ap_enum_peers(nwifi_ap *ap, std::vector<nwifi_ap_peer> *peers);
NDIS_STATUS nwifi_ap_stop(nwifi_ap *ap);
std::vector<nwifi_ap_decision> nwifi_ap_decisions(nwifi_ap *ap);
