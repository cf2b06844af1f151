// Station join, authentication and association: the requests, the answers
// management receive hands over, the association response's elements, the
// link speed, and deauthentication, disassociation and channel switches
// received from the access point.
#include <bit>
#include <cstring>
#include "platform/ke.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_beacon.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_ie.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_txbf.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_wme.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_sta.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/mlme/ieee80211_mlme_adhoc.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/resmgr/ieee80211_resmgr.h"

namespace {

constexpr ULONG RESMGR_REQUESTER = 0x1234;
constexpr USHORT AUTH_ALG_SHARED = 1;
// Both response subtypes are kept in place, as bits 4 to 7 of the frame control byte: subtype 1 is
// 0x10 and subtype 3 is 0x30. ieee80211_mlme_sta_assocresp compares them unshifted.
constexpr ULONG SUBTYPE_ASSOC_RESP = 0x10;
constexpr ULONG SUBTYPE_REASSOC_RESP = 0x30;
// The highest association ID 802.11 allows. The assoc response handler accepts 1 to 2007; 0 and
// 2008 turn a successful answer into a failed one.
constexpr USHORT MAX_AID = 2007;
constexpr USHORT STATUS_REJECTED_TEMPORARILY = 30;
constexpr UCHAR IE_TIMEOUT_INTERVAL = 56;
constexpr UCHAR TIE_ASSOC_COMEBACK = 3;
constexpr ULONG CHAN_HT_ANY = 0x70000;
// A bit set of modes, not a mode number; ieee80211_mlme_recv_auth stores it in the node's
// auth_mode.
constexpr UCHAR AUTHMODE_SET_SHARED = 1u << IEEE80211_AUTH_SHARED;

// Counts system clock ticks, not milliseconds. join_time and assoc_time are both in this unit, so
// their differences stay consistent.
ULONGLONG tick_count()
{
    LARGE_INTEGER t;
    KeQueryTickCount(&t);
    return static_cast<ULONGLONG>(t.QuadPart);
}

// Ends the pending request of kind when it is still pending; true when
// this caller ended it (and so reports it).
bool take_request(ieee80211_mlme_priv *mlme, ULONG kind)
{
    // The compare and the clear are one atomic step, so when an answer and a failure path race for
    // the same request, one of them gets true and the other must stay silent. A request of another
    // kind is left untouched.
    return static_cast<ULONG>(InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(&mlme->im_request_type), 0,
                                                         static_cast<LONG>(kind))) == kind;
}

bool allows_shared_key(const ieee80211vap *vap)
{
    return (vap->vap_rsn.authmodes & (1u << IEEE80211_AUTH_SHARED)) != 0;
}

// One HT bit of the mask is enough, and a null channel counts as not HT.
bool chan_is_ht(const ieee80211_channel *c) { return c && (c->chan_flags & CHAN_HT_ANY); }

// One stream per set bit in the transmit chain mask, so 0x5 gives 2 and 0x7 gives 3.
ULONG tx_streams(const ieee80211com *ic) { return static_cast<ULONG>(std::popcount(static_cast<unsigned>(ic->ic_tx_chainmask))); }

ULONGLONG device_max_rate(const ieee80211com *ic)
{
    // A mask with no bit set, or with more than four, falls to the single-stream value.
    switch (tx_streams(ic)) {
    case 2: return 300000000ull;
    case 3: return 450000000ull;
    case 4: return 600000000ull;
    default: return 150000000ull;
    }
}

ULONGLONG last_rate(const ieee80211_rateset *rs)
{
    if (!rs || rs->rs_nrates == 0)
        return 0;
    // Bit 7 marks a basic rate and is masked off; the rest counts units of 500 kbit/s. A last
    // entry of 0xEC gives 0x6C = 108, hence 54000000 bit/s. The result is the top speed only if
    // the set is sorted in ascending order.
    return static_cast<ULONGLONG>(rs->rs_rates[rs->rs_nrates - 1] & 0x7F) * 500000ull;
}

bool vendor_oui(const UCHAR *ie, UCHAR a, UCHAR b, UCHAR c, UCHAR type)
{
    // The length test comes first because the OUI and type occupy ie[2] to ie[5], four body bytes.
    return ie[1] >= 4 && ie[2] == a && ie[3] == b && ie[4] == c && ie[5] == type;
}

// The elements of an association response taken into the node; 0 or
// STATUS_INVALID_PARAMETER.
int mlme_process_asresp_elements(ieee80211_node *ni, const UCHAR *ies, ULONG len)
{
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = ni->ic;
    const UCHAR *rates = nullptr, *xrates = nullptr, *wme = nullptr, *tspec = nullptr, *maker = nullptr;
    const UCHAR *htcap = nullptr;
    ULONG htcapLen = 0;
    bool htStd = false, wmeParam = false;
    // Each round needs the two header bytes inside the buffer before it reads the length. A null
    // ies finds no elements, and the missing rates element then fails the response.
    for (ULONG off = 0; ies && off + 2 <= len;) {
        const UCHAR *ie = ies + off;
        const ULONG elen = ie[1];
        if (off + 2 + elen > len)
            break; // a truncated last element is not read
        switch (ie[0]) {
        case IEEE80211_ELEMID_RATES: rates = ie; break;
        case IEEE80211_ELEMID_XRATES: xrates = ie; break;
        // This form of the HT capabilities wins over the other two whatever the order: htStd stops
        // a later IEEE80211_ELEMID_HTCAP, and a set htcap stops the vendor form. An alternative
        // seen earlier is overwritten here.
        case IEEE80211_ELEMID_HTCAP_ANA:
            htcap = ie + 2;
            htcapLen = elen;
            htStd = true;
            break;
        case IEEE80211_ELEMID_HTCAP:
            if (!htStd) {
                htcap = ie + 2;
                htcapLen = elen;
            }
            break;
        case IEEE80211_ELEMID_VENDOR:
            // Five body bytes are required, one more than vendor_oui checks, because the subtype
            // at ie[6] is read next.
            if (elen >= 5 && vendor_oui(ie, 0x00, 0x50, 0xF2, 2)) {
                if (ie[6] == 0 || ie[6] == 1) {
                    wme = ie;
                    wmeParam = ie[6] == 1;
                } else if (ie[6] == 2) {
                    tspec = ie;
                }
            } else if (!htcap && vendor_oui(ie, 0x00, 0x90, 0x4C, 51)) {
                // The vendor form carries OUI and type ahead of the capabilities, so the body
                // starts four bytes later and is four shorter. vendor_oui has already ensured elen
                // is at least 4, so the subtraction can't wrap.
                htcap = ie + 6;
                htcapLen = elen - 4;
            } else if (vendor_oui(ie, 0x02, 0x5A, 0x11, 4)) {
                maker = ie;
            }
            break;
        default: break;
        }
        off += 2 + elen;
    }
    // The supported rates element is mandatory and its length is bounded before the rate set-up
    // uses it. The extended rates may be absent and are then passed as null.
    if (!rates || rates[1] > IEEE80211_RATE_MAXSIZE)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    if (!ieee80211_setup_rates(ni, rates, xrates, 7)) {
        wyn_dprintf("%s: association failed (rate set mismatch)\n", "mlme_process_asresp_elements");
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    }
    // The access point's WME answer decides the node's QoS state: no element clears QoS and
    // U-APSD, an information element clears QoS but may still set U-APSD, and a parameter element
    // sets QoS.
    if (!wme) {
        wlan_node_flags_clear(ni, IEEE80211_NODE_QOS | IEEE80211_NODE_UAPSD);
    } else if (!wmeParam) {
        wlan_node_flags_clear(ni, IEEE80211_NODE_QOS);
        UCHAR qos = 0;
        if (ieee80211_parse_wmeinfo(vap, wme, &qos) >= 0) {
            if (qos & 0x80)
                wlan_node_flags_set(ni, IEEE80211_NODE_UAPSD);
            else
                wlan_node_flags_clear(ni, IEEE80211_NODE_UAPSD);
            ieee80211_wme_updateparams(vap);
        }
    } else {
        wlan_node_flags_set(ni, IEEE80211_NODE_QOS);
        UCHAR qos = 0;
        // A BTAMP vap gets the QoS flag but doesn't take over the peer's parameters. When parsing
        // is skipped or fails, the U-APSD flag keeps its earlier value.
        if (vap->vap_opmode != IEEE80211_M_BTAMP && ieee80211_parse_wmeparams(vap, wme, &qos, 0) >= 0) {
            if (qos & 0x80)
                wlan_node_flags_set(ni, IEEE80211_NODE_UAPSD);
            else
                wlan_node_flags_clear(ni, IEEE80211_NODE_UAPSD);
            ieee80211_wme_updateparams(vap);
        }
    }
    // The vendor elements found by the loop are applied only now, once the rate set has been
    // accepted.
    if (tspec)
        ieee80211_store_tspec(vap, tspec);
    if (maker)
        ieee80211_parse_wyn_ie(ni, maker);

    bool htPossible = chan_is_ht(ic->ic_curchan);
    const ULONG ciphers = vap->vap_rsn.ucastciphers;
    const ULONG wep = 1u << IEEE80211_CIPHER_WEP, tkip = 1u << IEEE80211_CIPHER_TKIP,
                ccm = 1u << IEEE80211_CIPHER_AES_CCM;
    // True when privacy is on and the unicast ciphers include WEP, or TKIP without AES-CCM. TKIP
    // together with AES-CCM doesn't count, so such a mixed set leaves HT available.
    if ((vap->vap_ic_flags & IEEE80211_F_PRIVACY) && ((ciphers & wep) || ((ciphers & tkip) && !(ciphers & ccm)))) {
        wlan_node_flags_set(ni, IEEE80211_NODE_WEPTKIP);
        htPossible = htPossible && ieee80211_ic_ht_with_wep_tkip_allowed(ic);
        if (!ieee80211_node_wep_tkip_ht_capable(ni))
            wlan_node_flags_set(ni, IEEE80211_NODE_NOHT);
    }
    // Missing HT is no error: the association goes on with legacy rates. Flag and capabilities are
    // cleared so that nothing from an earlier association with this node survives.
    if (!htcap || !htPossible) {
        wlan_node_flags_clear(ni, IEEE80211_NODE_HT);
        ni->htcap = 0;
        return 0;
    }
    // A short body is refused before the rate set-up reads its MCS set.
    if (ieee80211_parse_htcap(ni, htcap, htcapLen) != 0 || !ieee80211_setup_rates_bitmap(ni, htcap, 14)) {
        wyn_dprintf("%s: association failed (rate set mismatch)\n", "mlme_process_asresp_elements");
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    }
    // Comes last because txbf_caps matters only for a node that has been accepted as an HT peer.
    if (ni->txbf_caps) {
        ieee80211_txbf_alloc_key_index(ic, ni);
        ieee80211_txbf_request_feedback(ni);
    }
    return 0;
}

// The Timeout Interval of type "association comeback" in time units, else 0.
ULONG assoc_comeback(const UCHAR *ies, ULONG len)
{
    // Same bounds as the element loop above: a truncated element ends the search with 0.
    for (ULONG off = 0; ies && off + 2 <= len;) {
        const UCHAR *ie = ies + off;
        if (off + 2 + ie[1] > len)
            break;
        if (ie[0] == IE_TIMEOUT_INTERVAL) {
            // The first Timeout Interval element decides; one that is too short or of another type
            // gives 0 without looking further. Five bytes are needed: the type and a four-byte
            // value.
            if (ie[1] < 5 || ie[2] != TIE_ASSOC_COMEBACK)
                return 0;
            // Little-endian, so the bytes E8 03 00 00 give 1000.
            return static_cast<ULONG>(ie[3]) | static_cast<ULONG>(ie[4]) << 8 | static_cast<ULONG>(ie[5]) << 16 |
                   static_cast<ULONG>(ie[6]) << 24;
        }
        off += 2 + ie[1];
    }
    return 0;
}

// The channel granted: the vap and the device go to it.
void join_on_channel(ieee80211vap *vap, ieee80211_channel *chan)
{
    // Must be set before ieee80211_mlme_sta_join, which derives the slot time from vap_bsschan.
    // The device also has to be on the channel by then, because that step sends a probe request.
    vap->vap_bsschan = chan;
    ieee80211_set_current_channel(vap->vap_ic, chan);
    ieee80211_wme_initparams(vap);
    ieee80211_mlme_sta_join(vap, 0);
}

// Deauthentication (slot 9) or disassociation (slot 12) received.
void recv_leave(ieee80211_node *ni, USHORT reason, int slot, bool disassoc)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap)
        return;
    ieee80211com *ic = vap->vap_ic;
    bool apHandling = false;
    switch (vap->vap_opmode) {
    case IEEE80211_M_HOSTAP:
    case IEEE80211_M_BTAMP:
        apHandling = true;
        break;
    case IEEE80211_M_IBSS:
        // Without ad-hoc AP mode a disassociation is only reported; the peer's join state stays as
        // it is. From here on, that mode sees deauthentications only.
        if (!ic->ic_adhoc_ap && disassoc) {
            ieee80211_mlme_deliver_mac_code(vap, slot, ni->macaddr, reason);
            return;
        }
        // Ignored while the vap isn't connected, and for the vap's own BSS node, which isn't a
        // peer that can leave.
        if (!wlan_mlme_is_connected(vap) || ni == vap->vap_bss)
            return;
        if (!ic->ic_adhoc_ap) {
            // A peer that never completed its join, or whose leave was already handled, produces
            // no second indication.
            if (ni->join_state != IEEE80211_NODE_JOIN_JOINED)
                return;
            ni->join_state = 0;
            ni->ibss_missed = 0;
            ieee80211_mlme_deliver_mac_code(vap, slot, ni->macaddr, reason);
            return;
        }
        ni->join_state = 0;
        ni->ibss_missed = 0;
        apHandling = true;
        break;
    // A station only passes the reason up here; the node isn't removed.
    default:
        ieee80211_mlme_deliver_mac_code(vap, slot, ni->macaddr, reason);
        return;
    }
    if (!apHandling || ni == vap->vap_bss)
        return;
    UCHAR mac[6];
    // The address is copied and a reference taken because ieee80211_node_leave takes the node out
    // of use, while the address and the node pointer are still needed after it.
    std::memcpy(mac, ni->macaddr, 6);
    ieee80211_ref_node(ni);
    // Read before the leave, which may change it. A node no longer in the table had its departure
    // handled earlier and isn't indicated again.
    const bool inTable = ni->table != nullptr;
    ieee80211_node_leave(ni);
    if (inTable)
        ieee80211_mlme_deliver_mac_code(vap, slot, mac, reason);
    ieee80211_free_node(ni);
}

} // namespace

// ---- Join -----------------------------------------------------------------------------------------------
int wlan_mlme_join_infra(ieee80211vap *vap, const ieee80211_scan_entry *se, ULONG timeoutMs)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return IEEE80211_E_INVAL;
    // The request is registered before ieee80211_sta_join, so every later step can end it through
    // take_request.
    ieee80211_mlme_begin_request(vap, MLME_REQ_JOIN_INFRA);
    // While the guard is 0, beacons can't complete the join. ieee80211_mlme_sta_join raises it
    // once its probe is out and the timer runs.
    InterlockedExchange(&mlme->im_join_guard, 0);
    __atomic_store_n(&mlme->im_connection_up, 0, __ATOMIC_RELEASE);
    int rc = ieee80211_sta_join(vap, se);
    if (rc != 0) {
        // A failure this early is told by the return value alone; no join-complete status is
        // delivered.
        take_request(mlme, MLME_REQ_JOIN_INFRA);
        return rc;
    }
    ieee80211_node *bss = vap->vap_bss;
    // Start mark for assoc_time, which the association response computes as the ticks passed since
    // here.
    bss->join_time = tick_count();
    // Only stored here. The timer starts in ieee80211_mlme_sta_join, so waiting for the channel
    // doesn't use up the join timeout.
    mlme->im_timeout = timeoutMs;
    ieee80211com *ic = vap->vap_ic;
    // Three outcomes: 0 means the channel is granted and the join goes on at once, pending means
    // the request stays open and the caller still sees 0, and other values end the request here.
    rc = ieee80211_resmgr_vap_start(ic->ic_resmgr, vap, bss->chan, RESMGR_REQUESTER, 0);
    if (rc == 0) {
        join_on_channel(vap, bss->chan);
        return 0;
    }
    if (rc == IEEE80211_E_PENDING)
        return 0;
    // No grant will come: the join ends here, as a failed join step.
    if (take_request(mlme, MLME_REQ_JOIN_INFRA))
        ieee80211_mlme_deliver_status(vap, IEEE80211_MLME_SLOT_JOIN_COMPLETE, IEEE80211_MLME_STATUS_FAILED);
    return rc;
}

void ieee80211_mlme_sta_join(ieee80211vap *vap, int failed)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    // A grant that arrives after the join was ended or replaced by another request does nothing.
    if (!mlme || __atomic_load_n(&mlme->im_request_type, __ATOMIC_ACQUIRE) != MLME_REQ_JOIN_INFRA)
        return;
    if (failed) {
        if (take_request(mlme, MLME_REQ_JOIN_INFRA))
            ieee80211_mlme_deliver_status(vap, IEEE80211_MLME_SLOT_JOIN_COMPLETE, IEEE80211_MLME_STATUS_FAILED);
        return;
    }
    ieee80211com *ic = vap->vap_ic;
    ieee80211_node *bss = vap->vap_bss;
    if (!bss)
        return;
    // Both ERP bits are applied in both directions, set or cleared, because ic_flags belongs to
    // the device and may still hold the values of the previous BSS.
    if (bss->erp & 0x2)
        ieee80211_ic_word_or(ic->ic_flags, IEEE80211_F_USEPROT);
    else
        ieee80211_ic_word_clear(ic->ic_flags, IEEE80211_F_USEPROT);
    if (ic->ic_set_protmode)
        ic->ic_set_protmode(ic);
    if (bss->erp & 0x4)
        ieee80211_ic_word_or(ic->ic_flags, IEEE80211_F_USEBARKER);
    else
        ieee80211_ic_word_clear(ic->ic_flags, IEEE80211_F_USEBARKER);
    const ieee80211_channel *c = vap->vap_bsschan;
    const ULONG cf = c ? c->chan_flags : 0;
    // Short slot needs both bits of 0x140, or 0x100 with one HT bit, or the access point's
    // capability bit. Flags of 0x100 alone leave it to the capability bit, and so does a missing
    // channel, which counts as flags 0.
    const bool shortSlot = (cf & 0x140) == 0x140 || ((cf & 0x100) && (cf & CHAN_HT_ANY)) ||
                           (bss->capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME);
    ieee80211_set_shortslottime(ic, shortSlot ? 1 : 0);
    ieee80211_state_event(vap, IEEE80211_STATE_EVENT_JOIN);
    ieee80211_txbf_node_setup(ic, bss);
    const ieee80211_ie_blob &add = vap->vap_ie_store.additional;
    // Sent straight to the access point rather than broadcast, with the vap's additional elements
    // appended. The join doesn't depend on its return value; the timeout covers a lost probe.
    ieee80211_send_probereq(bss, vap->vap_myaddr, bss->bssid, bss->bssid, bss->essid, bss->esslen, add.buf,
                            add.length);
    // The timer starts before the guard goes up. In the other order a beacon could finish the join
    // in between, and the timer would then run with no join left to time out.
    OS_TIMER_START(&mlme->im_timeout_timer, mlme->im_timeout);
    InterlockedExchange(&mlme->im_join_guard, 1);
}

void ieee80211_mlme_sta_join_bcn(ieee80211_node *ni)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return;
    // The guard swap lets a single beacon through even if several are handled at once, and
    // take_request then settles the race with the timeout.
    if (__atomic_load_n(&mlme->im_request_type, __ATOMIC_ACQUIRE) == MLME_REQ_JOIN_INFRA &&
        InterlockedCompareExchange(&mlme->im_join_guard, 0, 1) == 1 && take_request(mlme, MLME_REQ_JOIN_INFRA)) {
        OS_TIMER_CANCEL(&mlme->im_timeout_timer);
        ieee80211_mlme_deliver_status(vap, IEEE80211_MLME_SLOT_JOIN_COMPLETE, 0);
    }
    // Runs for each beacon, whether or not it completed a join; this is what pushes the
    // beacon-miss timer forward.
    ieee80211_mlme_sta_timer_start(vap);
}

// ---- Authentication ------------------------------------------------------------------------------------
int wlan_mlme_auth_request(ieee80211vap *vap, ULONG timeoutMs)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return IEEE80211_E_INVAL;
    // The reference keeps the node alive through the send even if the vap changes its BSS
    // meanwhile.
    ieee80211_node *bss = ieee80211_ref_bss_node(vap);
    if (!bss)
        return IEEE80211_E_INVAL;
    ieee80211_mlme_begin_request(vap, MLME_REQ_AUTH);
    // Sequence number and timer are set before the send, because the answer may arrive before
    // ieee80211_send_auth returns.
    mlme->im_expected_auth_seq = 2;
    OS_TIMER_START(&mlme->im_timeout_timer, timeoutMs);
    int rc = ieee80211_send_auth(bss, 1, 0, nullptr, 0);
    ieee80211_free_node(bss);
    // A failed send is reported by the return value, without a completion. The timer is cancelled
    // only if the request was still ours to end.
    if (rc != 0 && take_request(mlme, MLME_REQ_AUTH)) {
        OS_TIMER_CANCEL(&mlme->im_timeout_timer);
        mlme->im_expected_auth_seq = 0;
    }
    return rc;
}

void ieee80211_mlme_recv_auth(ieee80211_node *ni, USHORT algorithm, USHORT seq, USHORT status,
                              const UCHAR *challenge, ULONG challengeLen, const UCHAR *, ULONG, wbuf *frame)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap)
        return;
    // Only an infrastructure station handles the frame below; the other modes pass it to their own
    // handlers, and IBSS chooses by ic_adhoc_ap.
    switch (vap->vap_opmode) {
    case IEEE80211_M_STA: break;
    case IEEE80211_M_IBSS:
        if (vap->vap_ic->ic_adhoc_ap)
            ieee80211_mlme_ap_recv_auth(ni, algorithm, seq, status, challenge, challengeLen, frame);
        else
            ieee80211_mlme_adhoc_recv_auth(ni, algorithm, seq);
        return;
    case IEEE80211_M_HOSTAP:
        ieee80211_mlme_ap_recv_auth(ni, algorithm, seq, status, challenge, challengeLen, frame);
        return;
    case IEEE80211_M_BTAMP:
        ieee80211_mlme_btamp_recv_auth(ni, algorithm, seq, status, challenge, challengeLen, frame);
        return;
    default: return;
    }
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    ieee80211_node *bss = vap->vap_bss;
    if (!mlme || !bss || __atomic_load_n(&mlme->im_request_type, __ATOMIC_ACQUIRE) != MLME_REQ_AUTH)
        return;
    // Only the expected answer of our access point counts: an out-of-sequence
    // or foreign frame changes nothing.
    if (seq != mlme->im_expected_auth_seq || std::memcmp(ni->macaddr, bss->macaddr, 6) != 0)
        return;
    const bool shared = allows_shared_key(vap);
    if (algorithm == AUTH_ALG_SHARED && shared)
        bss->auth_mode = AUTHMODE_SET_SHARED;
    // The challenge from frame 2 goes back in frame 3 and the wait moves on to frame 4. The
    // request and its timer are left running, so one timeout covers the whole exchange. A refusal
    // in frame 2 skips this and completes the request with its status.
    if (shared && seq == 2 && status == 0) {
        mlme->im_expected_auth_seq = 4;
        ieee80211_send_auth(bss, 3, 0, challenge, challengeLen);
        return;
    }
    // Both must succeed: a timer that can't be cancelled has fired, and the timeout then owns the
    // outcome.
    if (OS_TIMER_CANCEL(&mlme->im_timeout_timer) && take_request(mlme, MLME_REQ_AUTH)) {
        mlme->im_expected_auth_seq = 0;
        ieee80211_mlme_deliver_status(vap, IEEE80211_MLME_SLOT_AUTH_COMPLETE, status);
    }
}

// ---- Association ----------------------------------------------------------------------------------------
int ieee80211_mlme_assoc_request(ieee80211vap *vap, int reassoc, const UCHAR prevBssid[6], ULONG timeoutMs)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return IEEE80211_E_INVAL;
    ieee80211_node *bss = ieee80211_ref_bss_node(vap);
    if (!bss)
        return IEEE80211_E_INVAL;
    // The kind is remembered in the request so that a reassociation accepts only a reassociation
    // response, and an association only an association response.
    const ULONG kind = reassoc ? MLME_REQ_REASSOC : MLME_REQ_ASSOC;
    ieee80211_mlme_begin_request(vap, kind);
    OS_TIMER_START(&mlme->im_timeout_timer, timeoutMs);
    int rc = ieee80211_send_assocreq(bss, reassoc, prevBssid);
    ieee80211_free_node(bss);
    // As with authentication, a send failure goes back to the caller and delivers no completion.
    if (rc != 0 && take_request(mlme, kind))
        OS_TIMER_CANCEL(&mlme->im_timeout_timer);
    return rc;
}

int wlan_mlme_assoc_request(ieee80211vap *vap, ULONG timeoutMs)
{
    return ieee80211_mlme_assoc_request(vap, 0, nullptr, timeoutMs);
}

int wlan_mlme_reassoc_request(ieee80211vap *vap, const UCHAR prevBssid[6], ULONG timeoutMs)
{
    return ieee80211_mlme_assoc_request(vap, 1, prevBssid, timeoutMs);
}

void ieee80211_mlme_sta_assocresp(ieee80211_node *ni, ULONG subtype, USHORT, USHORT status, USHORT aid,
                                  const UCHAR *ies, ULONG iesLen, wbuf *frame)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return;
    const ULONG kind = __atomic_load_n(&mlme->im_request_type, __ATOMIC_ACQUIRE);
    // Late answers, duplicates after completion and responses of the other subtype stop here,
    // before the timer is touched.
    if (!(kind == MLME_REQ_ASSOC && subtype == SUBTYPE_ASSOC_RESP) &&
        !(kind == MLME_REQ_REASSOC && subtype == SUBTYPE_REASSOC_RESP))
        return;
    if (!OS_TIMER_CANCEL(&mlme->im_timeout_timer))
        return; // timed out already
    // result is what gets reported, while status stays as the access point sent it: an accepted
    // response with AID 0 or unusable elements has status 0 but a failed result.
    int result = status;
    const USHORT id = static_cast<USHORT>(aid & ~IEEE80211_AID_FLAGS);
    if (result == 0) {
        if (id == 0 || id > MAX_AID)
            result = IEEE80211_MLME_STATUS_FAILED;
        else if (mlme_process_asresp_elements(ni, ies, iesLen) != 0)
            result = IEEE80211_MLME_STATUS_FAILED;
    }
    // Checked again after the elements were taken in: if the request was ended meanwhile, no AID
    // is stored and no completion is delivered.
    if (!take_request(mlme, kind))
        return;
    ieee80211com *ic = vap->vap_ic;
    if (result == 0) {
        // Everything the node needs is in place before the RUN event, which therefore sees the
        // final association ID and rates.
        ni->associd = id;
        ni->assoc_time = tick_count() - ni->join_time;
        ieee80211_update_node_target(ni, vap);
        ieee80211_state_event(vap, IEEE80211_STATE_EVENT_RUN);
        if (ic->ic_ldpc_station)
            ic->ic_ldpc_station(ni, (ni->htcap & 0x1) ? 0 : 1);
    }
    // Stored before the completion is delivered, so its receiver can already read it through
    // wlan_mlme_get_assoc_comeback_time.
    if (status == STATUS_REJECTED_TEMPORARILY)
        vap->vap_assoc_comeback = assoc_comeback(ies, iesLen);
    ULONGLONG rx = 0, tx = 0;
    // The speed is delivered ahead of the association result, and for a failed association too.
    ieee80211_mlme_node_link_speed(ni, &rx, &tx);
    ieee80211_mlme_deliver_link_speed(vap, rx, tx);
    ieee80211_mlme_deliver_assoc(vap,
                                 kind == MLME_REQ_ASSOC ? IEEE80211_MLME_SLOT_ASSOC_COMPLETE
                                                        : IEEE80211_MLME_SLOT_REASSOC_COMPLETE,
                                 result, id, frame);
}

// In 802.11 time units of 1024 microseconds, not milliseconds.
ULONG wlan_mlme_get_assoc_comeback_time(ieee80211vap *vap) { return vap ? vap->vap_assoc_comeback : 0; }

// ---- Link speed ------------------------------------------------------------------------------------------
void ieee80211_mlme_node_link_speed(ieee80211_node *ni, ULONGLONG *rxRate, ULONGLONG *txRate)
{
    // A null node, or one without vap or device, reports 0 for both directions.
    ULONGLONG rx = 0, tx = 0;
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    ieee80211com *ic = ni ? ni->ic : nullptr;
    if (vap && ic) {
        const bool ht = ni->htrates.rs_nrates != 0;
        // No rates negotiated yet: the answer comes from the vap's table for the current channel's
        // mode, or from the device's stream count, depending on ic_caps. The mode is range-checked
        // because it indexes vap_rates.
        if (!ht && ni->rates.rs_nrates == 0) {
            if (!(ic->ic_caps & 0x10)) {
                ULONG mode = ic->ic_curchan ? ieee80211_chan2mode(ic->ic_curchan) : 0;
                rx = tx = mode < IEEE80211_MODE_MAX ? last_rate(&vap->vap_rates[mode]) : 0;
            } else {
                rx = tx = device_max_rate(ic);
            }
        } else if (!ht || !chan_is_ht(ic->ic_curchan) || !ieee80211_vap_ht_allowed(vap)) {
            rx = tx = last_rate(&ni->rates);
        } else {
            // The driver's figure is in kbit/s. With one transmit stream, receive is taken as
            // twice the transmit rate: 65000 gives tx 65000000 and rx 130000000. With
            // ic_rx_linkspeed_ind set, tx is raised to the same 130000000.
            const ULONG kbps = ic->ic_node_get_txrate ? ic->ic_node_get_txrate(ic, ni, 0) : 0;
            if (kbps == 0) {
                rx = tx = device_max_rate(ic);
            } else {
                tx = static_cast<ULONGLONG>(kbps) * 1000ull;
                rx = tx_streams(ic) == 1 ? tx * 2 : tx;
                if (ic->ic_rx_linkspeed_ind)
                    tx = rx;
            }
        }
    }
    // Either output may be null when the caller wants only one direction.
    if (rxRate)
        *rxRate = rx;
    if (txRate)
        *txRate = tx;
}

void wlan_vap_get_link_speed(ieee80211vap *vap, ULONGLONG *rxRate, ULONGLONG *txRate)
{
    // Without a BSS node the call still goes through, so the outputs are written as 0 rather than
    // left unset.
    ieee80211_node *bss = vap ? ieee80211_ref_bss_node(vap) : nullptr;
    ieee80211_mlme_node_link_speed(bss, rxRate, txRate);
    if (bss)
        ieee80211_free_node(bss);
}

// ---- Frames from the access point -------------------------------------------------------------------------
void ieee80211_mlme_recv_deauth(ieee80211_node *ni, USHORT reason)
{
    recv_leave(ni, reason, IEEE80211_MLME_SLOT_DEAUTH_INDICATION, false);
}

void ieee80211_mlme_recv_disassoc(ieee80211_node *ni, USHORT reason)
{
    recv_leave(ni, reason, IEEE80211_MLME_SLOT_DISASSOC_INDICATION, true);
}

void ieee80211_mlme_recv_csa(ieee80211_node *ni, ULONG ms, int)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || vap->vap_opmode != IEEE80211_M_STA)
        return;
    if (OS_SYNC_LOCK(&ni->lock, __func__, __LINE__) != OS_LOCK_HELD)
        return;
    // Tested under the node lock; a node already out of its table reports nothing. The switch time
    // goes up first, then a disassociation with reason 1 for the access point's address.
    if (ni->table) {
        ieee80211_mlme_deliver_value(vap, IEEE80211_MLME_SLOT_CHANNEL_SWITCH, ms);
        ieee80211_mlme_deliver_mac_code(vap, IEEE80211_MLME_SLOT_DISASSOC_INDICATION, ni->macaddr, 1);
    }
    OS_SYNC_UNLOCK(&ni->lock);
}
