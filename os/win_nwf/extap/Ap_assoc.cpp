// Stations of the soft AP: the association decision the operating system
// makes inside the request-received indication, the completion records,
// authentications, and the AP's own status indications.
#include <algorithm>
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_beacon.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/scan/ieee80211_scan.h"

namespace {
constexpr ULONG AP_TAG = POOL_TAG("WynM");
constexpr ULONG HDR_LEN = 24;
constexpr ULONG BEACON_MAX = 2346;
// Where a completion's decision came from, stored in its byte 16: OTHER when the association was
// already refused before the OS was asked, SYSTEM for the OS's answer and most authentication
// refusals, REMOTE for authentication statuses 13 and 14.
constexpr UCHAR SOURCE_SYSTEM = 0, SOURCE_REMOTE = 1, SOURCE_OTHER = 255;
constexpr USHORT UNDECIDED = 1; // unspecified failure: refused until the OS accepts
constexpr ULONG SCAN_HOLD_OFF_MS = 1000;
constexpr ULONG REASON_REAUTHENTICATED = 2;

// Copies bytes instead of casting the pointer, so a field may sit at any alignment; the value
// keeps the host's byte order.
void put16(UCHAR *p, USHORT v) { std::memcpy(p, &v, 2); }
void put32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }
// Fills the four bytes that open each record here: type byte, revision, 16-bit size. Payload
// fields therefore start at offset 4.
void header(UCHAR *p, USHORT size, UCHAR revision = 1)
{
    p[0] = 0x80;
    p[1] = revision;
    put16(p + 2, size);
}

// Returns null on failure; otherwise the caller owns the block and frees it with
// qfw_os_mem_free_tracked. The zeroing matters: fields a path never writes, such as the body
// offsets and lengths of a refused completion, reach the OS as 0 rather than as stale pool memory.
UCHAR *alloc_zeroed(MP_PORT *port, ULONG size)
{
    auto *p = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, AP_TAG,
                                                             NormalPoolPriority, __FILE__, __LINE__, 0));
    if (p)
        std::memset(p, 0, size);
    return p;
}

// A frame's body behind its 802.11 header, cut to what a record holds.
void frame_body(const wbuf *frame, const UCHAR **body, ULONG *length)
{
    *body = nullptr;
    *length = 0;
    // The length test comes before the subtraction, which would wrap for a frame shorter than its
    // header. A 100-byte frame yields 76 body bytes; a missing or short one yields null and 0.
    if (!frame || wbuf_get_pktlen(frame) < HDR_LEN)
        return;
    *body = wbuf_header(frame) + HDR_LEN;
    *length = std::min<ULONG>(wbuf_get_pktlen(frame) - HDR_LEN, AP_BODY_MAX);
}

// The station's decision words: the OS stores its answer there.
void set_decision(MP_PORT *port, const UCHAR mac[6], USHORT value)
{
    if (port->Vap)
        (void)wlan_node_set_word96(port->Vap, mac, value, 0);
}

// Each failure reads as a refusal: without a vap, or when the lookup reports IEEE80211_E_INVAL,
// the result is UNDECIDED (1), never 0, which would admit the station.
USHORT get_decision(MP_PORT *port, const UCHAR mac[6])
{
    const int value = port->Vap ? wlan_node_get_word96(port->Vap, mac) : IEEE80211_E_INVAL;
    return value == IEEE80211_E_INVAL ? UNDECIDED : static_cast<USHORT>(value);
}

// In and out context of the station walk: mac is the address sought, the rest is filled by
// match_station. The pointer is borrowed and must stay valid for the walk.
struct station_match {
    const UCHAR *mac;
    ULONG auth, ucast, mcast;
    bool found;
    bool associated;
};

void match_station(PVOID arg, ieee80211_node *ni)
{
    auto *m = static_cast<station_match *>(arg);
    // The callback has no return value to end the walk with, so found makes later nodes fall
    // through and the first match stands.
    if (m->found || std::memcmp(ni->macaddr, m->mac, 6) != 0)
        return;
    m->found = true;
    // The flag bits are masked off first, so an associd that holds only flags does not count as an
    // association.
    m->associated = (ni->associd & ~IEEE80211_AID_FLAGS) != 0;
    m->auth = Ap11NodeAuthAlgorithm(ni);
    m->ucast = Ap11NodeCipher(ni);
    // The node's multicast cipher is not looked up; the unicast one is reported for both.
    m->mcast = m->ucast;
}

station_match find_station(MP_PORT *port, const UCHAR mac[6])
{
    // These defaults are what a completion reports if the station is not in the list: auth 1, both
    // ciphers 0, not associated.
    station_match m{mac, 1, 0, 0, false, false};
    if (port->Vap)
        wlan_iterate_station_list(port->Vap, match_station, &m);
    return m;
}

// The body of the vap's current beacon (behind its header), up to room
// bytes; none when the vap keeps no beacon or the buffer cannot be had.
ULONG beacon_body(MP_PORT *port, UCHAR *out, ULONG room)
{
    if (!port->Vap)
        return 0;
    // The copy includes the 802.11 header, so it goes to a scratch buffer first and only the part
    // behind the header moves to out.
    UCHAR *b = alloc_zeroed(port, BEACON_MAX);
    if (!b)
        return 0;
    ULONG length = 0, n = 0;
    if (wlan_mlme_get_beacon_copy(port->Vap, BEACON_MAX, &length, b) == 0 && length > HDR_LEN) {
        n = std::min<ULONG>(length - HDR_LEN, room);
        std::memcpy(out, b + HDR_LEN, n);
    }
    qfw_os_mem_free_tracked(b);
    return n;
}

LONG current_phy_id(MP_PORT *port)
{
    // Without a vap the result is -1, which the records store as 0xFFFFFFFF through the cast to
    // ULONG.
    return port->Vap ? MpPhyModeToPhyId(port->Adapter, wlan_get_device_phymode(port->Vap)) : -1;
}

void indicate_started(MP_PORT *port, const UCHAR mac[6])
{
    UCHAR rec[AP_ASSOC_START_SIZE] = {};
    header(rec, AP_ASSOC_START_SIZE);
    std::memcpy(rec + 4, mac, 6);
    Port11IndicateStatus(port, NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED, nullptr, rec, sizeof rec);
}

// The fixed part of a completion without bodies.
void fill_completion(UCHAR *c, const UCHAR mac[6], ULONG status, UCHAR source, UCHAR reassoc)
{
    // The size in the header covers the fixed part even when bodies follow; the full length
    // travels separately to Port11IndicateStatus.
    header(c, AP_ASSOC_COMPLETION_FIXED);
    std::memcpy(c + 4, mac, 6);
    put32(c + 12, status);
    c[16] = source;
    c[17] = reassoc;
    c[18] = reassoc;
}

void indicate_completion(MP_PORT *port, UCHAR *c, ULONG length)
{
    Port11IndicateStatus(port, NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION, nullptr, c, length);
}

// A completion held until its association response has been sent.
struct assoc_response_context {
    MP_PORT *Port;
    // Owned by the context once the handler is set; Ap11AssocResponseSent frees it together with
    // the context.
    UCHAR *Completion;
    ULONG Length;
};

// The completion waits for the response to go out; FALSE when it cannot
// (the caller indicates it at once).
bool defer_completion(MP_PORT *port, wbuf *response, UCHAR *c, ULONG length)
{
    auto *ctx = static_cast<assoc_response_context *>(qfw_os_mem_alloc_tracked(
        port->MiniportAdapterHandle, sizeof(assoc_response_context), AP_TAG, NormalPoolPriority, __FILE__, __LINE__,
        0));
    if (!ctx)
        return false;
    *ctx = assoc_response_context{port, c, length};
    // From here the handler may run and free both blocks, so on TRUE the caller must neither touch
    // nor free c. On FALSE the caller still owns it.
    wbuf_set_complete_handler(response, Ap11AssocResponseSent, ctx);
    return true;
}

// Runs one association from start to completion: it indicates the start, shows the request to the
// OS, reads back the answer from the station's decision words, then builds a completion from it. A
// nonzero status skips the OS entirely. The reassoc flag is only passed on into the records.
void handle_assoc(MP_PORT *port, const UCHAR mac[6], USHORT status, wbuf *request, wbuf *response, UCHAR reassoc)
{
    // Taken before the start is indicated, so that running out of memory here leaves the OS
    // without a start that has no completion.
    UCHAR *c = alloc_zeroed(port, AP_ASSOC_COMPLETION_ALLOC);
    if (!c)
        return;
    indicate_started(port, mac);
    ULONG length = AP_ASSOC_COMPLETION_FIXED;
    UCHAR *received = nullptr;
    if (status != 0) {
        fill_completion(c, mac, status, SOURCE_OTHER, reassoc);
    } else {
        const UCHAR *req;
        ULONG reqLen;
        frame_body(request, &req, &reqLen);
        received = alloc_zeroed(port, AP_ASSOC_REQUEST_FIXED + reqLen);
        if (!received) {
            qfw_os_mem_free_tracked(c);
            return;
        }
        header(received, static_cast<USHORT>(AP_ASSOC_REQUEST_FIXED));
        std::memcpy(received + 4, mac, 6);
        received[10] = reassoc;
        // Offset and length of the request body, which directly follows the fixed part; the offset
        // is counted from the start of the record.
        put32(received + 12, AP_ASSOC_REQUEST_FIXED);
        put32(received + 16, reqLen);
        if (reqLen)
            std::memcpy(received + AP_ASSOC_REQUEST_FIXED, req, reqLen);
        // Undecided until the OS answers inside the indication: a late or
        // absent answer refuses.
        set_decision(port, mac, UNDECIDED);
        Port11IndicateStatus(port, NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED, nullptr, received,
                             AP_ASSOC_REQUEST_FIXED + reqLen);
        USHORT decision = get_decision(port, mac);
        // The private group owner's service admits its stations itself. The
        // P2P mode flag alone admits nobody: set on a running soft AP or
        // Wi-Fi Direct group owner it names only what the port's next mode
        // change makes of it, and the OS's decision stands meanwhile.
        if ((port->ApGlue && port->PortType == MP_PORT_TYPE_EXTAP) || port->PortType == MP_PORT_TYPE_P2P_GO) {
            decision = 0;
            // The override is also written back, so the station's decision words agree with the
            // completion.
            set_decision(port, mac, 0);
        }
        if (decision != 0) {
            fill_completion(c, mac, decision, SOURCE_SYSTEM, reassoc);
        } else {
            fill_completion(c, mac, 0, SOURCE_SYSTEM, reassoc);
            const UCHAR *resp;
            ULONG respLen;
            frame_body(response, &resp, &respLen);
            // The variable parts are packed in order: request, response, phy id, beacon. If the
            // fixed part is F bytes, a 60-byte request and a 40-byte response put the response at
            // F+60, the phy id at F+100 and the beacon at F+104. AP_ASSOC_COMPLETION_ALLOC must
            // cover F, three bodies of AP_BODY_MAX and the 4 bytes of the phy id.
            ULONG at = AP_ASSOC_COMPLETION_FIXED;
            put32(c + 20, at);
            put32(c + 24, reqLen);
            std::memcpy(c + at, req, reqLen);
            at += reqLen;
            put32(c + 28, at);
            put32(c + 32, respLen);
            if (respLen)
                std::memcpy(c + at, resp, respLen);
            at += respLen;
            station_match m = find_station(port, mac);
            put32(c + 36, m.auth);
            put32(c + 40, m.ucast);
            put32(c + 44, m.mcast);
            put32(c + 48, at);
            // The list of phy ids has a single 4-byte entry.
            put32(c + 52, 4);
            put32(c + at, static_cast<ULONG>(current_phy_id(port)));
            at += 4;
            // The beacon goes last and is copied before its length is recorded, as only the copy
            // tells how long it is. No beacon gives length 0 and the completion is still sent.
            ULONG bcn = beacon_body(port, c + at, AP_BODY_MAX);
            put32(c + 56, at);
            put32(c + 60, bcn);
            at += bcn;
            length = at;
            // Only an admitted station gets here, so a refused one does not hold off scans.
            if (port->PortType == MP_PORT_TYPE_WFD_GO && port->Vap)
                wlan_disable_scan_scheduler(port->Vap->vap_ic, port->ScanRequestorId, SCAN_HOLD_OFF_MS);
        }
    }
    // The Wi-Fi Direct group owner tells the OS of a station only once the
    // station has been sent its answer.
    if (!(port->PortType == MP_PORT_TYPE_WFD_GO && status == 0 && response &&
          defer_completion(port, response, c, length))) {
        // Reached by other port types, by a nonzero status, without a response frame, or when
        // deferring failed. The test above looks at the incoming status, not at the OS's decision,
        // so a refusal by the OS is deferred as well.
        indicate_completion(port, c, length);
        qfw_os_mem_free_tracked(c);
    }
    // The completion holds its own copy of the request bytes, so this record can go even while the
    // completion is still waiting.
    if (received)
        qfw_os_mem_free_tracked(received);
}

// The address fills bytes 4 to 9; bytes 10 and 11 stay zero so that the reason lies at offset 12.
void indicate_disassociation(MP_PORT *port, const UCHAR mac[6], ULONG reason)
{
    UCHAR rec[AP_DISASSOC_SIZE] = {};
    header(rec, AP_DISASSOC_SIZE);
    std::memcpy(rec + 4, mac, 6);
    put32(rec + 12, reason);
    Port11IndicateStatus(port, NDIS_STATUS_DOT11_DISASSOCIATION, nullptr, rec, sizeof rec);
}

// Shared by the stop and can-sustain indications, whose records have the same layout: header, then
// reason at offset 4.
void indicate_reason(MP_PORT *port, NDIS_STATUS status, ULONG reason)
{
    UCHAR rec[AP_STOP_SIZE] = {};
    header(rec, AP_STOP_SIZE);
    put32(rec + 4, reason);
    Port11IndicateStatus(port, status, nullptr, rec, sizeof rec);
}
} // namespace

// Second half of defer_completion: sends the held record after the response's transmission ends,
// then frees the record and its context. The port must therefore outlive the response frame.
void Ap11AssocResponseSent(ieee80211vap *, wbuf *, PVOID context, const UCHAR *, const UCHAR *, const UCHAR *,
                           const ieee80211_tx_status *status)
{
    auto *ctx = static_cast<assoc_response_context *>(context);
    if (!ctx)
        return;
    // A missing status counts as sent. On a failed send only a success (0) is turned into 1; a
    // refusal keeps its own code.
    if (status && (status->flags & IEEE80211_TX_STATUS_FAILED)) {
        ULONG reported;
        std::memcpy(&reported, ctx->Completion + 12, 4);
        if (reported == 0)
            put32(ctx->Completion + 12, 1);
    }
    indicate_completion(ctx->Port, ctx->Completion, ctx->Length);
    qfw_os_mem_free_tracked(ctx->Completion);
    qfw_os_mem_free_tracked(ctx);
}

// Maps the node's authmodes bits to one reported number. The tests run in order and the first hit
// wins, so reordering them changes the result for nodes with several bits set.
ULONG Ap11NodeAuthAlgorithm(const ieee80211_node *ni)
{
    const ULONG a = ni->rsn.authmodes;
    const bool psk = (ni->rsn.keymgmt & 0x2) != 0;
    if (a & ((1u << 1) | (1u << 3)))
        return 1;
    if (a & (1u << 2))
        return 2;
    // Without the key management bit this mode is passed over and the later tests decide, down to
    // the default of 1.
    if ((a & (1u << 5)) && psk)
        return 3;
    // With bit 6 set and none of the earlier tests met, the key management bit picks 7, its
    // absence 6.
    if (a & (1u << 6))
        return psk ? 7 : 6;
    if (a & (1u << 7))
        return 6;
    return 1;
}

// Reports one cipher even if several bits are set, testing bit 3 first, then 1, then 0: a mask of
// 0xA gives 4, a mask of 0x3 gives 2, an empty mask 0.
ULONG Ap11NodeCipher(const ieee80211_node *ni)
{
    const ULONG c = ni->rsn.ucastciphers;
    if (c & (1u << 3))
        return 4;
    if (c & (1u << 1))
        return 2;
    if (c & 1u)
        return 0x101;
    return 0;
}

void Ap11HandleAssociation(MP_PORT *port, const UCHAR mac[6], USHORT status, wbuf *request, wbuf *response)
{
    handle_assoc(port, mac, status, request, response, 0);
}

// Differs from a first association only in the flag of 1, which lands in byte 10 of the request
// record and bytes 17 and 18 of the completion.
void Ap11HandleReassociation(MP_PORT *port, const UCHAR mac[6], USHORT status, wbuf *request, wbuf *response)
{
    handle_assoc(port, mac, status, request, response, 1);
}

// Success is silent unless the station was associated. A refusal is told as an association that
// started and failed at once, with no request shown to the OS.
void Ap11HandleAuthentication(MP_PORT *port, const UCHAR mac[6], USHORT status)
{
    if (status == 0) {
        // A station that authenticates again has lost its association.
        if (find_station(port, mac).associated)
            Ap11IndicatePeerLeft(port, mac, REASON_REAUTHENTICATED);
        return;
    }
    ULONG reported;
    UCHAR source;
    switch (status) {
    case 13:
    case 14:
        reported = status;
        source = SOURCE_REMOTE;
        break;
    case 12:
    case 17:
    case 37:
        // These three codes are folded into one NTSTATUS value, so the OS does not see which of
        // them it was.
        reported = STATUS_INSUFFICIENT_RESOURCES;
        source = SOURCE_SYSTEM;
        break;
    default:
        // Any other refusal is still a refusal: its own code, from the system.
        reported = status;
        source = SOURCE_SYSTEM;
        break;
    }
    // No bodies follow a refusal, so the fixed size is enough. Allocating before the start is
    // indicated keeps start and completion paired.
    UCHAR *c = alloc_zeroed(port, AP_ASSOC_COMPLETION_FIXED);
    if (!c)
        return;
    fill_completion(c, mac, reported, source, 0);
    indicate_started(port, mac);
    indicate_completion(port, c, AP_ASSOC_COMPLETION_FIXED);
    qfw_os_mem_free_tracked(c);
}

void Ap11IndicateStationRemoved(MP_PORT *port, const UCHAR mac[6], ULONG reason)
{
    indicate_disassociation(port, mac, reason);
}

void Ap11IndicatePeerLeft(MP_PORT *port, const UCHAR mac[6], USHORT reason)
{
    indicate_disassociation(port, mac, reason);
}

void Ap11IndicatePeerDisassociated(MP_PORT *port, const UCHAR mac[6])
{
    indicate_disassociation(port, mac, AP_REASON_PEER_DISASSOCIATED);
}

// The header must reach at least 16 bytes, as the address is read from offset 10; a null header
// drops the report.
void Ap11IndicateMicFailure(MP_PORT *port, const UCHAR *hdr, ULONG keyIndex)
{
    if (!hdr)
        return;
    UCHAR rec[AP_MIC_FAILURE_SIZE] = {};
    header(rec, AP_MIC_FAILURE_SIZE);
    // An index of 0 to 3 is marked valid and reported, so 2 gives 1 and 2. Any higher index gives
    // 0 and 0.
    put32(rec + 4, keyIndex < 4 ? 1 : 0);
    put32(rec + 8, keyIndex < 4 ? keyIndex : 0);
    // Offset 10 of an 802.11 header is its second address, the transmitter.
    std::memcpy(rec + 12, hdr + 10, 6);
    Port11IndicateStatus(port, NDIS_STATUS_DOT11_TKIPMIC_FAILURE, nullptr, rec, sizeof rec);
}

void Ap11IndicateLinkSpeed(MP_PORT *port, ULONGLONG txRate, ULONGLONG rxRate)
{
    // Each 64-bit rate is split into low and high halves, receive before transmit although the
    // parameters come the other way round. A rate of 5,000,000,000 becomes 0x2A05F200 and 1.
    Port11IndicateLinkState(port, static_cast<ULONG>(rxRate), static_cast<ULONG>(rxRate >> 32),
                            static_cast<ULONG>(txRate), static_cast<ULONG>(txRate >> 32));
}

void Ap11IndicateFrequencyAdopted(MP_PORT *port)
{
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return;
    // A Wi-Fi Direct group owner reports its group's operating channel.
    if (port->PortType == MP_PORT_TYPE_WFD_GO) {
        (void)Wfd11IndicateOperatingChannel(port);
        return;
    }
    UCHAR rec[AP_FREQ_ADOPTED_SIZE] = {};
    header(rec, AP_FREQ_ADOPTED_SIZE);
    put32(rec + 4, static_cast<ULONG>(current_phy_id(port)));
    ieee80211_channel *c = wlan_get_desired_channel(vap, TRUE);
    // Channel 0 is reported when no channel is set or when it is the wildcard, which has no number
    // of its own.
    put32(rec + 8, c && c != ieee80211_chan_anyc() ? static_cast<ULONG>(wlan_channel_ieee(c)) : 0);
    Port11IndicateStatus(port, NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED, nullptr, rec, sizeof rec);
}

void Ap11ReannounceFrequency(MP_PORT *port, ULONG flag)
{
    if (flag)
        Ap11IndicateFrequencyAdopted(port);
}

void Ap11IndicateStopAp(MP_PORT *port, ULONG reason) { indicate_reason(port, NDIS_STATUS_DOT11_STOP_AP, reason); }

// The reason is fixed here, while Ap11IndicateStopAp passes on the one its caller gives.
void Ap11IndicateCanSustainAp(MP_PORT *port) { indicate_reason(port, NDIS_STATUS_DOT11_CAN_SUSTAIN_AP, AP_REASON_OTHER); }
