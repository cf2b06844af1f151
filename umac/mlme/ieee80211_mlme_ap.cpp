// Access-point MLME: authentication (open and shared key), admission of
// associating stations after the port's decision, the BSS start, power-save
// accounting of stations and the channel-switch announcement.
#include <cstring>
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_ap.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_power_queue.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/ieee80211_wme.h"
#include "umac/mlme/ieee80211_action.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/resmgr/ieee80211_resmgr.h"

namespace {
constexpr USHORT MLAP_ALG_OPEN = 0, MLAP_ALG_SHARED = 1;
constexpr UCHAR MLAP_NODE_ALG_SHARED = 2, MLAP_NODE_ALG_OTHER = 3;
constexpr ULONG MLAP_CHALLENGE_LEN = 128;
constexpr USHORT MLAP_ST_FAILURE = 1, MLAP_ST_AID_FULL = 5, MLAP_ST_UNSUPPORTED_ALG = 13, MLAP_ST_OUT_OF_SEQ = 14,
                 MLAP_ST_CHALLENGE_FAIL = 15, MLAP_ST_TOO_MANY = 17, MLAP_ST_REFUSED = 37;
constexpr USHORT MLAP_REASON_AUTH_LEAVE = 8;
constexpr ULONG MLAP_VAPF_NO_STATIONS = 0x4000000; // vap_ic_flags
constexpr ULONG MLAP_RESMGR_REQUESTER = 0x1234;
constexpr ULONG MLAP_KEYED_AUTH = (1u << IEEE80211_AUTH_WPA) | (1u << IEEE80211_AUTH_RSNA) |
                                  (1u << IEEE80211_AUTH_8021X) | (1u << IEEE80211_AUTH_CCKM) |
                                  (1u << IEEE80211_AUTH_WAPI);

ULONGLONG mlap_tick_count()
{
    LARGE_INTEGER t;
    KeQueryTickCount(&t);
    return static_cast<ULONGLONG>(t.QuadPart);
}

bool mlap_running(ieee80211vap *vap) { return wlan_mlme_is_connected(vap) && ieee80211_vap_is_active(vap); }

ULONG mlap_max_sta(const ieee80211vap *vap) { return vap->vap_max_sta ? vap->vap_max_sta : vap->vap_max_aid; }

void mlap_event(ieee80211vap *vap, ULONG type, ieee80211_node *ni)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return;
    ieee80211_mlme_event ev{};
    ev.type = type;
    ev.node = ni;
    ev.assoc_count = __atomic_load_n(&vap->vap_sta_assoc, __ATOMIC_RELAXED);
    ev.ps_count = vap->vap_ps_sta;
    ieee80211_mlme_deliver_event(mlme, &ev);
}

// The BSS runs on the vap's channel, with that channel's rates: the bss
// node was made before the channel was chosen, and its rate sets are what
// the beacons and responses advertise.
void mlap_run_bss(ieee80211vap *vap)
{
    ieee80211_node *bss = vap->vap_bss;
    ieee80211_channel *c = vap->vap_bsschan;
    if (bss && c && c != ieee80211_chan_anyc()) {
        ieee80211_node_set_chan(bss);
        if (vap->vap_opmode == IEEE80211_M_BTAMP && (c->chan_flags & 0x70000))
            ieee80211_vap_set_cur_mode(vap, vap->vap_des_mode);
        else
            ieee80211_vap_set_cur_mode(vap, ieee80211_chan2mode(c));
    }
    ieee80211_state_event(vap, IEEE80211_STATE_EVENT_RUN);
}

// A station whose keys are still to come through a key exchange.
bool mlap_keys_pending(const ieee80211_node *ni) { return (ni->rsn.authmodes & MLAP_KEYED_AUTH) != 0; }

} // namespace

// ---- Authentication --------------------------------------------------------------------------------
int ieee80211_mlme_shared_key_auth(ieee80211_node *ni, USHORT seq, USHORT, const UCHAR *challenge,
                                   ULONG challengeLen)
{
    ieee80211vap *vap = ni->vap;
    USHORT status = 0;
    const bool privacy = (vap->vap_ic_flags & IEEE80211_F_PRIVACY) != 0;
    if (!privacy) {
        status = MLAP_ST_UNSUPPORTED_ALG;
    } else if ((seq == 2 || seq == 3) && (!challenge || challengeLen != MLAP_CHALLENGE_LEN)) {
        status = MLAP_ST_CHALLENGE_FAIL;
        ieee80211_stat_inc(vap->vap_stats.is_rx_auth_chfail);
    } else if (seq == 1) {
        if (!ni->challenge)
            ni->challenge = static_cast<UCHAR *>(OS_MEM_ALLOC(vap->vap_ic->ic_osdev, MLAP_CHALLENGE_LEN, 0));
        if (!ni->challenge) {
            status = MLAP_ST_FAILURE;
        } else {
            // A challenge a listener could predict would let it answer without the key.
            OS_GET_RANDOM_BYTES(ni->challenge, MLAP_CHALLENGE_LEN);
            ieee80211_send_auth(ni, 2, 0, ni->challenge, MLAP_CHALLENGE_LEN);
        }
    } else if (seq == 3) {
        if (!ni->challenge || std::memcmp(ni->challenge, challenge, MLAP_CHALLENGE_LEN) != 0) {
            status = MLAP_ST_CHALLENGE_FAIL;
            ieee80211_stat_inc(vap->vap_stats.is_rx_auth_chfail);
        } else {
            ieee80211_node_authorize(ni);
            ieee80211_send_auth(ni, 4, 0, nullptr, 0);
        }
    } else {
        status = MLAP_ST_OUT_OF_SEQ;
        ieee80211_stat_inc(vap->vap_stats.is_rx_auth_badseq);
    }
    if (status)
        ieee80211_send_auth(ni, static_cast<USHORT>(seq + 1), status, nullptr, 0);
    return status;
}

void ieee80211_mlme_ap_recv_auth(ieee80211_node *ni, USHORT algorithm, USHORT seq, USHORT status,
                                 const UCHAR *challenge, ULONG challengeLen, wbuf *frame)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !frame || !mlap_running(vap) || wbuf_get_pktlen(frame) < 16)
        return;
    ieee80211com *ic = vap->vap_ic;
    const UCHAR *ta = wbuf_header(frame) + 10;
    ieee80211_node *node = nullptr;
    if (ni != vap->vap_bss) {
        ieee80211_ref_node(ni);
        if (seq == 1) {
            // A station that starts over leaves first.
            const bool inTable = ni->table != nullptr;
            UCHAR mac[6];
            std::memcpy(mac, ni->macaddr, 6);
            ieee80211_node_leave(ni);
            if (inTable)
                ieee80211_mlme_deliver_mac_code(vap, IEEE80211_MLME_SLOT_DISASSOC_INDICATION, mac,
                                                MLAP_REASON_AUTH_LEAVE);
            ieee80211_free_node(ni);
        } else {
            node = ni;
        }
    }
    if (!node) {
        if (vap->vap_pause_flags & (IEEE80211_VAP_FORCE_SLEEP | IEEE80211_VAP_PAUSED))
            return;
        node = ieee80211_dup_bss(vap, ta);
        if (!node)
            return;
        if (algorithm == MLAP_ALG_SHARED)
            node->auth_mode = MLAP_NODE_ALG_SHARED;
    }

    const ULONG modes = vap->vap_rsn.authmodes;
    const bool sharedOk = (modes & (1u << IEEE80211_AUTH_SHARED)) != 0;
    const bool openOk = (modes & (1u << IEEE80211_AUTH_OPEN)) != 0;
    USHORT answer;
    bool refusedByFlag = false, tell = true, answered = false;
    if (algorithm == MLAP_ALG_SHARED && !sharedOk) {
        answer = MLAP_ST_UNSUPPORTED_ALG;
    } else if (algorithm == MLAP_ALG_OPEN && sharedOk && !openOk) {
        answer = MLAP_ST_UNSUPPORTED_ALG;
    } else if (!ieee80211_acl_check(vap, ta)) {
        answer = MLAP_ST_REFUSED;
        ieee80211_stat_inc(vap->vap_stats.is_rx_acl);
    } else if (vap->vap_ic_flags & MLAP_VAPF_NO_STATIONS) {
        // Told 14, reported to the port as refused.
        answer = MLAP_ST_OUT_OF_SEQ;
        refusedByFlag = true;
        ieee80211_stat_inc(vap->vap_stats.is_rx_auth_refused);
    } else if (__atomic_load_n(&vap->vap_sta_assoc, __ATOMIC_RELAXED) >= mlap_max_sta(vap)) {
        answer = MLAP_ST_TOO_MANY;
    } else if (algorithm == MLAP_ALG_OPEN) {
        answer = seq == 1 ? 0 : MLAP_ST_OUT_OF_SEQ;
    } else if (algorithm == MLAP_ALG_SHARED) {
        answer = static_cast<USHORT>(ieee80211_mlme_shared_key_auth(node, seq, status, challenge, challengeLen));
        answered = true;
        tell = !(seq == 1 && answer == 0);
    } else {
        answer = MLAP_ST_UNSUPPORTED_ALG;
        ieee80211_stat_inc(vap->vap_stats.is_rx_auth_unsupported);
    }
    const USHORT report = refusedByFlag ? MLAP_ST_REFUSED : answer;
    if (tell)
        ieee80211_mlme_deliver_mac_code(vap, IEEE80211_MLME_SLOT_AUTH_INDICATION, ta, report);
    if (!answered) {
        if (answer == 0)
            mlap_event(vap, IEEE80211_MLME_EVENT_AUTH_ACCEPTED, node);
        ieee80211_send_auth(node, static_cast<USHORT>(seq + 1), answer, nullptr, 0);
    }
    // The firmware's record comes back with the association. A shared-key
    // exchange keeps it until its last frame: the answer to sequence 3 goes
    // to the station through it.
    if (!(algorithm == MLAP_ALG_SHARED && seq == 1 && answer == 0))
        ieee80211_delete_node_target(node, ic, vap, 0);
    if (report != 0)
        ieee80211_node_leave(node);
    ieee80211_free_node(node);
}

// ---- Association -----------------------------------------------------------------------------------
void ieee80211_mlme_ap_recv_assocreq(ieee80211_node *ni, int reassoc, const UCHAR *, wbuf *frame)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !mlap_running(vap))
        return;
    ieee80211com *ic = vap->vap_ic;
    const bool isNew = ni->associd == 0;
    USHORT status;
    if (ieee80211_node_join(ni) == 0) {
        status = 0;
        mlap_event(vap, IEEE80211_MLME_EVENT_STA_JOIN, ni);
    } else {
        status = MLAP_ST_AID_FULL;
    }
    // Undecided until the port clears it; an ad hoc vap acting as an access
    // point has no port that decides, so its stations are taken as they come.
    ni->assoc_status = (vap->vap_opmode == IEEE80211_M_IBSS && ic->ic_adhoc_ap) ? 0 : MLAP_ST_FAILURE;
    wbuf *resp = ieee80211_build_assocresp(ni, nullptr, reassoc, status);
    if (!resp)
        status = MLAP_ST_FAILURE;
    ieee80211_ref_node(ni);
    ieee80211_mlme_deliver_assoc_ind(vap,
                                     reassoc ? IEEE80211_MLME_SLOT_REASSOC_INDICATION
                                             : IEEE80211_MLME_SLOT_ASSOC_INDICATION,
                                     ni->macaddr, status, frame, resp);
    if (resp) {
        if (ni->assoc_status == 0) {
            ieee80211_send_mgmt(vap, ni, resp, 0);
            ni->assoc_time = mlap_tick_count();
            if (ic->ic_newassoc)
                ic->ic_newassoc(ni, isNew ? 1 : 0);
            const bool sharedOk = (vap->vap_rsn.authmodes & (1u << IEEE80211_AUTH_SHARED)) != 0;
            // A station with a key exchange to come is authorised when its keys are in place.
            if (ni->auth_mode != MLAP_NODE_ALG_OTHER && !(ni->auth_mode == MLAP_NODE_ALG_SHARED && sharedOk) &&
                !mlap_keys_pending(ni))
                ieee80211_node_authorize(ni);
            ieee80211_node_smps_update(ni);
        } else {
            ieee80211_build_assocresp(ni, resp, reassoc, ni->assoc_status);
            ieee80211_send_mgmt(vap, ni, resp, 0);
            ieee80211_node_leave(ni);
        }
    }
    ieee80211_free_node(ni);
}

// ---- BSS start -------------------------------------------------------------------------------------
int ieee80211_mlme_start_bss_ap(ieee80211vap *vap)
{
    if (!vap || vap->vap_des_nssid <= 0)
        return IEEE80211_E_INVAL;
    const ieee80211_ssid &ssid = vap->vap_des_ssid[0];
    int rc = ieee80211_create_bss(vap, ssid.ssid, ssid.len);
    if (rc != 0)
        return rc;
    ieee80211_channel *chan = vap->vap_des_mode < IEEE80211_MODE_MAX ? vap->vap_des_chan[vap->vap_des_mode] : nullptr;
    if (!chan || chan == ieee80211_chan_anyc())
        return IEEE80211_E_INVAL;
    ieee80211com *ic = vap->vap_ic;
    rc = ieee80211_resmgr_vap_start(ic->ic_resmgr, vap, chan, MLAP_RESMGR_REQUESTER, 0);
    if (rc != 0)
        return rc;
    const ULONG ready = ieee80211_vap_ready_count(ic);
    ieee80211_state_event(vap, IEEE80211_STATE_EVENT_JOIN);
    if (ready == 0) {
        ieee80211_set_current_channel(ic, chan);
        vap->vap_bsschan = chan;
        ieee80211_reset_erp(ic, ic->ic_curmode, vap->vap_opmode);
        ieee80211_wme_initparams(vap);
    } else {
        vap->vap_bsschan = ic->ic_curchan;
    }
    mlap_run_bss(vap);
    return 0;
}

void ieee80211_mlme_start_bss_complete(ieee80211vap *vap, int status)
{
    if (!vap)
        return;
    if (status == 0)
        mlap_run_bss(vap);
    ieee80211_mlme_deliver_status(vap, IEEE80211_MLME_SLOT_JOIN_COMPLETE, status == 0 ? 0 : MLAP_ST_REFUSED);
}

// ---- Power-save accounting -------------------------------------------------------------------------
void ieee80211_mlme_node_pwrsave(ieee80211_node *ni, int enable)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || vap->vap_opmode != IEEE80211_M_HOSTAP)
        return;
    const bool on = (wlan_node_flags(ni) & IEEE80211_NODE_PWR_MGT) != 0;
    if (on == (enable != 0))
        return;
    if (enable) {
        ++vap->vap_ps_sta;
        wlan_node_flags_set(ni, IEEE80211_NODE_PWR_MGT);
        ieee80211node_pause(ni);
        mlap_event(vap, IEEE80211_MLME_EVENT_STA_ENTER_PS, ni);
    } else {
        if (vap->vap_ps_sta)
            --vap->vap_ps_sta;
        wlan_node_flags_clear(ni, IEEE80211_NODE_PWR_MGT);
        ieee80211node_unpause(ni);
        mlap_event(vap, IEEE80211_MLME_EVENT_STA_EXIT_PS, ni);
    }
}

void ieee80211_mlme_node_left(ieee80211_node *ni)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || vap->vap_opmode != IEEE80211_M_HOSTAP)
        return;
    mlap_event(vap, IEEE80211_MLME_EVENT_STA_LEAVE, ni);
    if (wlan_node_flags_clear(ni, IEEE80211_NODE_PWR_MGT) & IEEE80211_NODE_PWR_MGT) {
        if (vap->vap_ps_sta)
            --vap->vap_ps_sta;
        mlap_event(vap, IEEE80211_MLME_EVENT_STA_EXIT_PS, ni);
    }
}

int ieee80211_vap_all_sta_in_ps(ieee80211vap *vap)
{
    return vap && vap->vap_ps_sta == __atomic_load_n(&vap->vap_sta_assoc, __ATOMIC_RELAXED) ? 1 : 0;
}

USHORT ieee80211_vap_get_assoc_count(ieee80211vap *vap)
{
    return vap ? static_cast<USHORT>(__atomic_load_n(&vap->vap_sta_assoc, __ATOMIC_RELAXED)) : 0;
}

// ---- Channel-switch announcement -------------------------------------------------------------------
namespace {
constexpr UCHAR MLAP_CSA_RESENDS = 2;

int mlap_csa_send(ieee80211vap *vap);

void mlap_csa_done(ieee80211vap *vap, wbuf *, PVOID, const UCHAR *, const UCHAR *, const UCHAR *,
                   const ieee80211_tx_status *status)
{
    if (!vap)
        return;
    const bool failed = status && (status->flags & IEEE80211_TX_STATUS_FAILED);
    if (!failed) {
        vap->vap_csa_action_retries = 0;
        ieee80211_vap_force_sleep(vap, 0);
        return;
    }
    // The count is the vap's own: another vap's announcement does not use up its resends.
    if (vap->vap_csa_action_retries < MLAP_CSA_RESENDS) {
        ++vap->vap_csa_action_retries;
        mlap_csa_send(vap);
    } else {
        vap->vap_csa_action_retries = 0;
    }
}

int mlap_csa_send(ieee80211vap *vap)
{
    static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ieee80211com *ic = vap->vap_ic;
    // Spectrum management, channel switch announcement; the element: mode 1, count 1.
    const UCHAR body[7] = {0, 4, 37, 3, 1, vap->vap_csa_action_chan, 1};
    const ieee80211_channel *c = ic->ic_curchan;
    const ULONG freq = c && c != ieee80211_chan_anyc() ? c->chan_freq : 0;
    const UCHAR *bssid = vap->vap_bss ? vap->vap_bss->bssid : nullptr;
    return wlan_send_mgmt_frame(vap, freq, mlap_csa_done, nullptr, bcast, vap->vap_myaddr, bssid, body, sizeof body);
}
} // namespace

int ieee80211_send_csa_action(ieee80211vap *vap, const UCHAR *chan)
{
    if (!vap)
        return IEEE80211_E_INVAL;
    const ieee80211_channel *c = vap->vap_ic->ic_curchan;
    vap->vap_csa_action_chan = chan ? *chan : (c && c != ieee80211_chan_anyc() ? c->chan_ieee : 0);
    mlap_csa_send(vap);
    return 0;
}
