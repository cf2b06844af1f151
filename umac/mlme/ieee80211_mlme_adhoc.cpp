// Ad hoc MLME: creating and joining an independent BSS, tracking the peers
// heard in its beacons, merging into a network with a later TSF, and the
// 500-ms ad hoc timer that probes, reports and drops silent peers.
#include <cstring>
#include "platform/ke.h"
#include "platform/ndis.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_beacon_parse.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_country.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_txbf.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_wme.h"
#include "umac/mlme/ieee80211_mlme_adhoc.h"
#include "umac/mlme/ieee80211_mlme_node.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_aplist.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

constexpr ULONG RESMGR_REQUESTER = 0x1234;
constexpr UCHAR STATE_NOT_JOINED = IEEE80211_NODE_JOIN_NEW;
constexpr UCHAR STATE_JOINED = IEEE80211_NODE_JOIN_JOINED;
constexpr USHORT REASON_UNSPECIFIED = 1;
constexpr USHORT REASON_LEAVING = 3;
constexpr int MISC_SLOT_PEER_SILENT = 7;
constexpr ULONG STOP_SPIN_TRIES = 1001;
constexpr ULONG STOP_SPIN_US = 10;
constexpr ULONG AUTHMODE_OPEN_BIT = 1u << IEEE80211_AUTH_OPEN;
constexpr ULONG AUTHMODE_SHARED_BIT = 1u << IEEE80211_AUTH_SHARED;

bool privacy_on(const ieee80211vap *vap)
{
    return (vap->vap_ic_flags & IEEE80211_F_PRIVACY) != 0;
}

// Neither open system nor shared key: peers of a merge or a stop are
// told to go.
bool no_simple_auth(const ieee80211vap *vap)
{
    return (vap->vap_rsn.authmodes & (AUTHMODE_OPEN_BIT | AUTHMODE_SHARED_BIT)) == 0;
}

bool adhoc_ap_mode(const ieee80211vap *vap) { return vap->vap_ic->ic_adhoc_ap != 0; }

void set_stopping(ieee80211_mlme_priv *mlme, UCHAR v) { __atomic_store_n(&mlme->im_adhoc_stopping, v, __ATOMIC_SEQ_CST); }
bool stopping(ieee80211_mlme_priv *mlme) { return __atomic_load_n(&mlme->im_adhoc_stopping, __ATOMIC_SEQ_CST) != 0; }

ieee80211_aplist_config *aplist_of(ieee80211vap *vap)
{
    return static_cast<ieee80211_aplist_config *>(vap->vap_aplist_config);
}

bool excluded(ieee80211vap *vap, const UCHAR mac[6])
{
    ieee80211_aplist_config *cfg = aplist_of(vap);
    if (!cfg)
        return false;
    const ULONG n = cfg->exc_macaddress_count < IEEE80211_EXC_MACADDRESS_MAX ? cfg->exc_macaddress_count
                                                                             : IEEE80211_EXC_MACADDRESS_MAX;
    for (ULONG i = 0; i < n; ++i)
        if (std::memcmp(cfg->exc_macaddress[i], mac, 6) == 0)
            return true;
    return false;
}

// ---- Node snapshots: every peer of the vap, referenced, walked without the table lock ----
struct adhoc_snapshot {
    ieee80211vap *vap;
    int n;
    ieee80211_node *nodes[IEEE80211_SNAPSHOT_MAX];
};

void snapshot_one(PVOID a, ieee80211_node *ni)
{
    auto *s = static_cast<adhoc_snapshot *>(a);
    if (ni->vap != s->vap || ni == s->vap->vap_bss)
        return;
    if (s->n < IEEE80211_SNAPSHOT_MAX)
        s->nodes[s->n++] = ieee80211_ref_node(ni);
}

void take_snapshot(ieee80211vap *vap, adhoc_snapshot *s)
{
    s->vap = vap;
    s->n = 0;
    ieee80211_iterate_node(vap->vap_ic, snapshot_one, s);
}

void drop_snapshot(adhoc_snapshot *s)
{
    for (int i = 0; i < s->n; ++i)
        ieee80211_free_node(s->nodes[i]);
    s->n = 0;
}

// ---- The ad hoc timer ----
void adhoc_timer_cb(PVOID, PVOID arg, PVOID, PVOID) { ieee80211_mlme_adhoc_timer_pass(static_cast<ieee80211vap *>(arg)); }

// The network is up: country, RUN, the timer, and the link speed.
void network_up(ieee80211vap *vap)
{
    ieee80211_update_country_from_beacon(vap);
    ieee80211_state_event(vap, IEEE80211_STATE_EVENT_RUN);
    ieee80211_mlme_adhoc_timer_start(vap);
    ULONGLONG speed = 0;
    if (ieee80211_node *bss = vap->vap_bss) {
        const ieee80211_rateset *rs = &bss->rates;
        if (rs->rs_nrates > 0 && rs->rs_nrates <= IEEE80211_RATE_MAXSIZE)
            speed = static_cast<ULONGLONG>(rs->rs_rates[rs->rs_nrates - 1] & 0x7F) * 500000ull;
    }
    ieee80211_mlme_deliver_link_speed(vap, speed, speed);
}

// WME defaults, the bss node's channel and the phy mode, then up.
int bss_setup(ieee80211vap *vap)
{
    ieee80211_wme_initparams(vap);
    if (ieee80211_node *bss = vap->vap_bss) {
        bss->chan = vap->vap_bsschan;
        ieee80211_node_set_chan(bss);
        if (vap->vap_bsschan)
            ieee80211_vap_set_cur_mode(vap, ieee80211_chan2mode(vap->vap_bsschan));
    }
    network_up(vap);
    return 0;
}

void join_step(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    ieee80211_state_event(vap, IEEE80211_STATE_EVENT_JOIN);
    InterlockedExchange(&mlme->im_join_guard, 1);
    OS_TIMER_START(&mlme->im_timeout_timer, mlme->im_timeout);
}

bool take_request(ieee80211_mlme_priv *mlme, ULONG kind)
{
    return static_cast<ULONG>(InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(&mlme->im_request_type), 0,
                                                         static_cast<LONG>(kind))) == kind;
}

// The random BSSID of a network we create: the vap's address with the
// first four bytes stirred by the up-time, locally administered, unicast.
void random_bssid(const ieee80211vap *vap, UCHAR out[6])
{
    std::memcpy(out, vap->vap_myaddr, 6);
    const ULONGLONG t = OS_GET_UPTIME_MS();
    out[0] = static_cast<UCHAR>(((out[0] ^ static_cast<UCHAR>(t)) & ~0x01) | 0x02);
    out[1] ^= static_cast<UCHAR>(t >> 8);
    out[2] ^= static_cast<UCHAR>(t >> 16);
    out[3] ^= static_cast<UCHAR>(t >> 24);
}

void choose_bssid(ieee80211vap *vap, UCHAR out[6])
{
    if (adhoc_ap_mode(vap)) {
        std::memcpy(out, vap->vap_myaddr, 6);
        return;
    }
    ieee80211_aplist_config *cfg = aplist_of(vap);
    if (cfg && !cfg->accept_any_bssid && cfg->des_nbssid > 0) {
        std::memcpy(out, cfg->des_bssid_list[0], 6);
        return;
    }
    random_bssid(vap, out);
}

bool forbids_adhoc(const ieee80211_channel *c)
{
    return !c || c == ieee80211_chan_anyc() || (c->chan_ext_flags & IEEE80211_CHANEXT_NOSTART);
}

ieee80211_channel *choose_channel(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    ieee80211_channel *des = vap->vap_des_mode < IEEE80211_MODE_MAX ? vap->vap_des_chan[vap->vap_des_mode] : nullptr;
    if (!des || des == ieee80211_chan_anyc())
        return ieee80211_pick_default_channel(ic);
    ieee80211_channel *c = ieee80211_find_dot11_channel(ic, des->chan_ieee, vap->vap_des_mode);
    if (!c)
        c = ieee80211_find_dot11_channel(ic, des->chan_ieee, IEEE80211_MODE_AUTO);
    return c;
}

bool ssid_matches(const ieee80211vap *vap, const UCHAR *ssidIe)
{
    if (!ssidIe)
        return true;
    if (vap->vap_des_nssid < 1)
        return false;
    const ieee80211_ssid &want = vap->vap_des_ssid[0];
    return ssidIe[1] == want.len && std::memcmp(ssidIe + 2, want.ssid, ssidIe[1]) == 0;
}

// The SSID element of a beacon body, or null (absent or malformed).
const UCHAR *beacon_ssid(wbuf *frame)
{
    if (!frame)
        return nullptr;
    const UCHAR *wh = wbuf_header(frame);
    const ULONG len = wbuf_get_pktlen(frame);
    constexpr ULONG IES_AT = 24 + 12;
    ULONG off = IES_AT;
    while (off + 2 <= len) {
        const UCHAR id = wh[off], elen = wh[off + 1];
        if (off + 2 + elen > len)
            return nullptr;
        if (id == 0)
            return elen <= IEEE80211_NWID_LEN ? wh + off : nullptr;
        off += 2 + elen;
    }
    return nullptr;
}

bool acceptable(ieee80211vap *vap, ieee80211_node *ni)
{
    if (excluded(vap, ni->macaddr))
        return false;
    if (!ni->chan || ni->chan == ieee80211_chan_anyc())
        return false;
    const ULONG mode = ieee80211_chan2mode(ni->chan);
    if (mode == IEEE80211_MODE_AUTO || mode == IEEE80211_MODE_FH || mode == IEEE80211_MODE_TURBO_A ||
        mode == IEEE80211_MODE_TURBO_G || mode >= IEEE80211_MODE_MAX)
        return false;
    if (!(vap->vap_des_modes & 1) && !(vap->vap_des_modes & (1u << mode)))
        return false;
    if (!ieee80211_check_basic_rates(vap, ni->chan, &ni->rates))
        return false;
    const bool peerPrivacy = (ni->capinfo & IEEE80211_CAPINFO_PRIVACY) != 0;
    if (peerPrivacy != privacy_on(vap))
        return false;
    if (peerPrivacy && !ieee80211_match_rsn_info(vap, &ni->rsn))
        return false;
    return true;
}

// Deauthenticate (when the vap allows no simple authentication) and let go
// of a joined peer; the caller removes it.
void send_away(ieee80211vap *vap, ieee80211_node *ni, bool deauth)
{
    if (deauth && no_simple_auth(vap) && ni->join_state == STATE_JOINED) {
        wlan_mlme_deauth_request(vap, ni->macaddr, REASON_LEAVING);
        ieee80211_mlme_adhoc_peer_leave(ni, REASON_LEAVING);
    }
}

void peer_check(ieee80211vap *vap, ieee80211_mlme_priv *mlme, ieee80211_node *ni)
{
    const bool apMode = adhoc_ap_mode(vap);
    if (ni->join_state == STATE_JOINED && excluded(vap, ni->macaddr))
        ieee80211_mlme_adhoc_peer_leave(ni, REASON_UNSPECIFIED);
    const ULONG silence = static_cast<ULONG>(OS_GET_UPTIME_MS()) - static_cast<ULONG>(ni->last_rx_time);
    if (!apMode && ni->join_state == STATE_JOINED && silence > mlme->im_adhoc_silence) {
        if (silence < mlme->im_ibss_peer_window) {
            const ULONG probes = ++ni->ibss_probes;
            if (probes == 1) {
                if (wlan_scan_in_home_channel(vap)) {
                    UCHAR extra[256];
                    ULONG extraLen = 0;
                    if (wlan_mlme_get_additional_ie(vap, extra, &extraLen, sizeof extra) != 0)
                        extraLen = 0;
                    ieee80211_node *bss = vap->vap_bss;
                    ieee80211_send_probereq(ni, vap->vap_myaddr, ni->macaddr, bss ? bss->bssid : ni->macaddr,
                                            bss ? bss->essid : nullptr,
                                            bss ? bss->esslen : 0, extraLen ? extra : nullptr, extraLen);
                }
            } else if (probes == 2) {
                ieee80211_vap_deliver_misc(vap, MISC_SLOT_PEER_SILENT, nullptr);
            }
            return;
        }
        // Removed by the next pass.
        ieee80211_mlme_adhoc_peer_leave(ni, REASON_LEAVING);
        return;
    }
    if (ni->join_state == IEEE80211_ADHOC_STATE_RESET) {
        if (ni->ibss_missed++ > 3 && !apMode)
            ni->join_state = STATE_NOT_JOINED;
    } else if (ni->join_state == STATE_NOT_JOINED && !apMode) {
        ieee80211_sta_leave(ni);
    }
}

} // namespace

// ---- Attach --------------------------------------------------------------------------------------------
void ieee80211_mlme_adhoc_vattach(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return;
    mlme->im_adhoc_period = IEEE80211_ADHOC_PERIOD_MS;
    mlme->im_adhoc_silence = IEEE80211_ADHOC_SILENCE_MS;
    OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(vap->vap_ic->ic_osdev), &mlme->im_adhoc_timer, adhoc_timer_cb, vap);
}

void ieee80211_mlme_adhoc_vdetach(ieee80211vap *vap)
{
    ieee80211_mlme_adhoc_timer_stop(vap);
}

// ---- Timer ---------------------------------------------------------------------------------------------
void ieee80211_mlme_adhoc_timer_start(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return;
    set_stopping(mlme, 0);
    OS_TIMER_START(&mlme->im_adhoc_timer, mlme->im_adhoc_period);
}

// The stopping mark is set before the cancel and a pass re-reads it after
// re-arming, so no pass can leave the timer armed behind a stop; off the
// Common thread the stop also waits for a running pass to return.
void ieee80211_mlme_adhoc_timer_stop(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return;
    set_stopping(mlme, 1);
    bool taken = false;
    for (ULONG i = 0; i < STOP_SPIN_TRIES; ++i) {
        if (InterlockedCompareExchange(&mlme->im_adhoc_busy, 1, 0) == 0) {
            taken = true;
            break;
        }
        KeStallExecutionProcessor(STOP_SPIN_US);
    }
    OS_TIMER_CANCEL(&mlme->im_adhoc_timer);
    MpTimerWaitForCallback(&mlme->im_adhoc_timer);
    if (taken)
        InterlockedExchange(&mlme->im_adhoc_busy, 0);
}

void ieee80211_mlme_adhoc_timer_pass(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme || InterlockedCompareExchange(&mlme->im_adhoc_busy, 1, 0) != 0)
        return;
    if (!stopping(mlme) && __atomic_load_n(&mlme->im_connection_up, __ATOMIC_ACQUIRE)) {
        // Every peer of the vap, joined or not; never the bss node.
        adhoc_snapshot s;
        take_snapshot(vap, &s);
        for (int i = 0; i < s.n; ++i)
            peer_check(vap, mlme, s.nodes[i]);
        drop_snapshot(&s);
        OS_TIMER_START(&mlme->im_adhoc_timer, mlme->im_adhoc_period);
        // A stop that came while the pass ran (from a report it made, or
        // from another thread) finds the timer armed only if it cancels
        // after this start; otherwise the pass takes its start back.
        if (stopping(mlme))
            OS_TIMER_CANCEL(&mlme->im_adhoc_timer);
    }
    InterlockedExchange(&mlme->im_adhoc_busy, 0);
}

// ---- Create and join -----------------------------------------------------------------------------------
int ieee80211_mlme_create_adhoc(ieee80211vap *vap)
{
    if (!vap || vap->vap_des_nssid < 1)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    const ieee80211_ssid &ssid = vap->vap_des_ssid[0];
    UCHAR bssid[6];
    choose_bssid(vap, bssid);
    int rc = ieee80211_create_bss_node(vap, bssid, ssid.ssid, ssid.len);
    if (rc != 0)
        return rc;
    ieee80211_channel *chan = choose_channel(vap);
    if (forbids_adhoc(chan))
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    ieee80211com *ic = vap->vap_ic;
    rc = ieee80211_resmgr_vap_start(ic->ic_resmgr, vap, chan, RESMGR_REQUESTER, 0);
    if (rc != 0) {
        // The bss node's channel is needed when the grant comes.
        vap->vap_bsschan = chan;
        return rc;
    }
    vap->vap_bsschan = chan;
    ieee80211_set_current_channel(ic, chan);
    return bss_setup(vap);
}

int wlan_mlme_join_adhoc(ieee80211vap *vap, const ieee80211_scan_entry *se, ULONG timeoutMs)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme || !se)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    ieee80211_mlme_begin_request(vap, MLME_REQ_JOIN_ADHOC);
    InterlockedExchange(&mlme->im_join_guard, 0);
    __atomic_store_n(&mlme->im_connection_up, 0, __ATOMIC_RELEASE);
    int rc = static_cast<int>(STATUS_INVALID_PARAMETER);
    if (!forbids_adhoc(ieee80211_scan_entry_channel(se)))
        rc = ieee80211_ibss_join(vap, se);
    if (rc != 0) {
        take_request(mlme, MLME_REQ_JOIN_ADHOC);
        return rc;
    }
    mlme->im_timeout = timeoutMs;
    ieee80211com *ic = vap->vap_ic;
    rc = ieee80211_resmgr_vap_start(ic->ic_resmgr, vap, vap->vap_bsschan, RESMGR_REQUESTER, 0);
    if (rc == 0) {
        ieee80211_set_current_channel(ic, vap->vap_bsschan);
        ieee80211_wme_initparams(vap);
        join_step(vap);
        return 0;
    }
    if (rc == IEEE80211_E_PENDING)
        return 0;
    // No grant will come and the caller has the failure: nothing stays pending.
    take_request(mlme, MLME_REQ_JOIN_ADHOC);
    return rc;
}

void ieee80211_mlme_join_complete_adhoc(ieee80211vap *vap, int status)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return;
    const bool joining = __atomic_load_n(&mlme->im_request_type, __ATOMIC_ACQUIRE) == MLME_REQ_JOIN_ADHOC;
    if (status != 0) {
        // A join waiting for its channel ends here too.
        if (joining)
            take_request(mlme, MLME_REQ_JOIN_ADHOC);
        ieee80211_mlme_deliver_status(vap, IEEE80211_MLME_SLOT_ADHOC_COMPLETE, IEEE80211_MLME_STATUS_START_FAILED);
        return;
    }
    if (vap->vap_bsschan)
        ieee80211_set_current_channel(vap->vap_ic, vap->vap_bsschan);
    if (joining) {
        ieee80211_wme_initparams(vap);
        join_step(vap);
        return;
    }
    ieee80211_mlme_deliver_status(vap, IEEE80211_MLME_SLOT_ADHOC_COMPLETE, bss_setup(vap));
}

// ---- Beacon hooks --------------------------------------------------------------------------------------
void ieee80211_mlme_adhoc_join_bcn(ieee80211_node *ni)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme || __atomic_load_n(&mlme->im_request_type, __ATOMIC_ACQUIRE) != MLME_REQ_JOIN_ADHOC)
        return;
    if (InterlockedCompareExchange(&mlme->im_join_guard, 0, 1) != 1)
        return;
    take_request(mlme, MLME_REQ_JOIN_ADHOC);
    OS_TIMER_CANCEL(&mlme->im_timeout_timer);
    network_up(vap);
    ieee80211com *ic = vap->vap_ic;
    if (ic->ic_beacon_rssi_sync)
        ic->ic_beacon_rssi_sync(ic, ni);
    ieee80211_mlme_deliver_status(vap, IEEE80211_MLME_SLOT_ADHOC_COMPLETE, 0);
}

void ieee80211_mlme_adhoc_peer_beacon(ieee80211_node *ni, wbuf *frame)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || vap->vap_opmode != IEEE80211_M_IBSS || !wlan_mlme_is_connected(vap))
        return;
    ieee80211_node *bss = vap->vap_bss;
    if (!bss || ni == bss)
        return;
    const bool match = std::memcmp(ni->bssid, bss->bssid, 6) == 0 && ssid_matches(vap, beacon_ssid(frame));
    if (ni->join_state == STATE_JOINED && !match) {
        ieee80211_mlme_adhoc_peer_leave(ni, REASON_LEAVING);
        return;
    }
    if (ni->join_state != STATE_NOT_JOINED || !match || !acceptable(vap, ni))
        return;
    ieee80211com *ic = vap->vap_ic;
    if (ic->ic_newassoc)
        ic->ic_newassoc(ni, 1);
    ni->join_state = STATE_JOINED;
    ieee80211_txbf_node_setup(ic, ni);
    ieee80211_mlme_deliver_assoc_ind(vap, IEEE80211_MLME_SLOT_ASSOC_INDICATION, ni->macaddr, 0, frame, nullptr);
}

void ieee80211_mlme_adhoc_merge_start(ieee80211_node *ni)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !vap->vap_bss)
        return;
    ieee80211_mlme_deliver_bssid(vap, IEEE80211_MLME_SLOT_IBSS_MERGE_START, vap->vap_bss->bssid);
}

void ieee80211_mlme_adhoc_merge_done(ieee80211_node *ni)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !vap->vap_bss)
        return;
    ieee80211_mlme_deliver_bssid(vap, IEEE80211_MLME_SLOT_IBSS_MERGE_DONE, vap->vap_bss->bssid);
}

void ieee80211_mlme_kick_unauth_nodes(ieee80211vap *vap)
{
    if (!vap || !no_simple_auth(vap))
        return;
    adhoc_snapshot s;
    take_snapshot(vap, &s);
    for (int i = 0; i < s.n; ++i)
        send_away(vap, s.nodes[i], true);
    drop_snapshot(&s);
}

void ieee80211_mlme_adhoc_peer_leave(ieee80211_node *ni, USHORT reason)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || vap->vap_opmode != IEEE80211_M_IBSS || !wlan_mlme_is_connected(vap))
        return;
    ni->join_state = STATE_NOT_JOINED;
    ieee80211_mlme_deliver_mac_code(vap, IEEE80211_MLME_SLOT_DISASSOC_INDICATION, ni->macaddr, reason);
}

void ieee80211_mlme_adhoc_recv_auth(ieee80211_node *ni, USHORT algorithm, USHORT seq)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !wlan_mlme_is_connected(vap) || ni == vap->vap_bss || ni->join_state != STATE_JOINED)
        return;
    if (algorithm != 0 || seq != 1)
        return;
    ieee80211_send_auth(ni, 2, 0, nullptr, 0);
    ieee80211_mlme_deliver_mac_code(vap, IEEE80211_MLME_SLOT_AUTH_INDICATION, ni->macaddr, 0);
}

UCHAR wlan_mlme_get_peer_rssi(ieee80211vap *vap)
{
    if (!vap)
        return 0;
    struct first_peer {
        ieee80211_node *ni;
    } fp{nullptr};
    ieee80211_iterate_node(vap->vap_ic, [](PVOID a, ieee80211_node *ni) {
        auto *f = static_cast<first_peer *>(a);
        if (!f->ni && !(ni->vap && ni->vap->vap_bss == ni))
            f->ni = ieee80211_ref_node(ni);
    }, &fp);
    if (!fp.ni)
        return 0;
    const UCHAR rssi = fp.ni->rssi;
    ieee80211_free_node(fp.ni);
    return rssi;
}

// ---- Stop, pause, resume -------------------------------------------------------------------------------
void ieee80211_mlme_adhoc_stop(ieee80211vap *vap, ULONG flags)
{
    ieee80211_mlme_adhoc_timer_stop(vap);
    if (!(flags & 0x2))
        return;
    adhoc_snapshot s;
    take_snapshot(vap, &s);
    for (int i = 0; i < s.n; ++i) {
        ieee80211_node *ni = s.nodes[i];
        send_away(vap, ni, (flags & 0x1) != 0);
        ni->join_state = STATE_NOT_JOINED;
        ieee80211_sta_leave(ni);
    }
    drop_snapshot(&s);
}

void ieee80211_mlme_adhoc_pause(ieee80211vap *vap)
{
    wlan_mlme_stop_bss(vap, 0x1B);
    if (ieee80211_node *bss = ieee80211_ref_bss_node(vap)) {
        ieee80211_ibss_join_node(vap, bss);
        ieee80211_free_node(bss);
    }
}

int ieee80211_mlme_adhoc_resume(ieee80211vap *vap)
{
    if (ieee80211_node *bss = vap->vap_bss)
        bss->tsf = 0;
    ieee80211_state_event(vap, IEEE80211_STATE_EVENT_RUN);
    ieee80211_mlme_adhoc_timer_start(vap);
    return 0;
}
