// Action frames: the receive side by category, the bodies built from an
// action request record, and the WMM traffic-stream requests.
#include "umac/mlme/ieee80211_action.h"
#include <cstring>
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_beacon_parse.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_ie.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_power_queue.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/mlme/ieee80211_mlme_priv.h"

namespace {
// Handles action frames in both directions. A received frame passes length, BSS, vap state and
// destination checks in ieee80211_recv_action, then goes by its category byte to a handler, which
// may answer through ieee80211_send_action. Sending first builds the body on the stack from a
// request record, and only then takes a frame, copies the body behind the header and hands it to
// ieee80211_send_mgmt. The traffic-stream calls make a TSPEC element and go the same way. What
// lasts between frames is kept in the node, the vap and the device's ic_tspec.
constexpr int ACTION_INVALID = static_cast<int>(0xC000000D);
constexpr int ACTION_NOBUF = static_cast<int>(0xC000009A);
constexpr ULONG HDR_LEN = 24;
constexpr UCHAR FC0_ACTION = 0xD0;
constexpr UCHAR FC1_PROTECTED = 0x40;
constexpr USHORT ADDBA_STATUS_DECLINED = 37;
constexpr ULONG DEV_F_NO_COEXT = 0x40000000; // 20/40 coexistence not used
constexpr ULONG FEXT_WDS = 0x1;               // vap parameter 29
constexpr ULONG NODE_F_INTOLERANT = 0x400000;
constexpr ULONG NODE_F_4ADDR = 0x100000;
constexpr UCHAR TXBF_TIMERS_INIT = 0x40;
// Action body: category, action, then up to the TSPEC element and a vendor
// element of 255 bytes.
constexpr ULONG ACTION_BODY_MAX = 4 + IEEE80211_WMM_TSPEC_LEN + 2 + 255;
constexpr ULONG COEXT_CHAN_MAX = 254; // the channel element's length byte holds n + 1
// The length 61 counts what follows the length byte: the 6 remaining bytes of this head and the
// 55-byte body.
const UCHAR WMM_TSPEC_HEAD[8] = {221, 61, 0x00, 0x50, 0xF2, 2, 2, 1};
const UCHAR BCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Low byte first and byte by byte, so p needs no alignment: 0x1234 is stored as 34 12.
void put16(UCHAR *p, ULONG v)
{
    p[0] = static_cast<UCHAR>(v & 0xFF);
    p[1] = static_cast<UCHAR>((v >> 8) & 0xFF);
}
void put32(UCHAR *p, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
}
USHORT get16(const UCHAR *p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
ULONG get32(const UCHAR *p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }
bool debug_on(const ieee80211vap *vap, int bit) { return (vap->vap_debug_mask >> bit) & 1; }

int too_short(ieee80211vap *vap, const UCHAR *hdr)
{
    if (debug_on(vap, 25))
        ieee80211_discard_frame(vap, hdr, "action", "%s", "ie too short\n");
    ieee80211_stat_inc(vap->vap_stats.is_rx_mgtdiscard);
    return ACTION_INVALID;
}
// Counts the discard but returns 0, unlike too_short, whose error status goes back to the caller
// of ieee80211_recv_action.
int mgt_discard(ieee80211vap *vap)
{
    ieee80211_stat_inc(vap->vap_stats.is_rx_mgtdiscard);
    return 0;
}

bool pmf_in_force(ieee80211vap *vap, ieee80211_node *ni)
{
    return ieee80211_is_pmf_enabled(vap, ni) || ieee80211_ccx_mfp(vap);
}

// ---- Receive by category ------------------------------------------------------------------------------
int recv_block_ack(ieee80211_node *ni, const UCHAR *hdr, const UCHAR *body, ULONG len)
{
    ieee80211com *ic = ni->ic;
    ieee80211vap *vap = ni->vap;
    const bool ht = (wlan_node_flags(ni) & IEEE80211_NODE_HT) != 0;
    switch (body[1]) {
    case IEEE80211_ACTION_BA_ADDBA_REQUEST: {
        // Token at 2, then three 16-bit fields at 3, 5 and 7, so nine bytes must be present before
        // they are read.
        if (len < 9)
            return too_short(vap, hdr);
        const UCHAR token = body[2];
        const USHORT param = get16(body + 3);
        // The TID sits in bits 2 to 5 of the parameter field: 0x1014 gives 5.
        const UCHAR tid = static_cast<UCHAR>((param >> 2) & 0x0F);
        // The status has to reach the device before the response is built, since build_block_ack
        // asks ic_addba_responsesetup for it. A node without HT is therefore still answered rather
        // than ignored.
        if (!ht) {
            if (ic->ic_set_addbaresponse)
                ic->ic_set_addbaresponse(ic, ni, tid, ADDBA_STATUS_DECLINED);
        } else if (vap->vap_ic_flags_ext & FEXT_WDS) {
            if (ic->ic_set_addbaresponse)
                ic->ic_set_addbaresponse(ic, ni, tid, 0);
        }
        // A response goes out only when the device has this hook and it returns 0.
        if (ic->ic_addba_requestprocess &&
            ic->ic_addba_requestprocess(ic, ni, token, param, get16(body + 5), get16(body + 7)) == 0) {
            // The request's token goes along: a device keeping no records
            // for the node answers without one of its own.
            ieee80211_action_req req{IEEE80211_ACTION_CAT_BA, IEEE80211_ACTION_BA_ADDBA_RESPONSE, tid, token, 0};
            ieee80211_send_action(ni, &req, nullptr);
        }
        return 0;
    }
    case IEEE80211_ACTION_BA_ADDBA_RESPONSE:
        // HT is tested before the length, so a short frame from a node without HT is ignored with
        // 0 and not counted as a discard.
        if (!ht)
            return 0;
        if (len < 9)
            return too_short(vap, hdr);
        if (ic->ic_addba_responseprocess)
            ic->ic_addba_responseprocess(ic, ni, get16(body + 3), get16(body + 5), get16(body + 7));
        return 0;
    case IEEE80211_ACTION_BA_DELBA:
        if (!ht)
            return 0;
        if (len < 6)
            return too_short(vap, hdr);
        if (ic->ic_delba_process)
            ic->ic_delba_process(ic, ni, get16(body + 2), get16(body + 4));
        return 0;
    default:
        return mgt_discard(vap);
    }
}

int recv_public(ieee80211_node *ni, const UCHAR *hdr, const UCHAR *body, ULONG len)
{
    ieee80211vap *vap = ni->vap;
    if (vap->vap_opmode != IEEE80211_M_HOSTAP || !(wlan_node_flags(ni) & IEEE80211_NODE_HT))
        return 0;
    if (body[1] != 0)
        return mgt_discard(vap);
    // Category, action, the coexistence element (72, 1, information byte).
    if (len < 5)
        return too_short(vap, hdr);
    const UCHAR info = body[4];
    // The channel report behind byte 4 is optional: with len 5 the call gets length 0 and reports
    // nothing. Bit 1 or 2 of the information byte marks the node just as a reported channel does,
    // and a frame with neither takes an earlier mark away.
    if (ieee80211_intolerant_channel_reported(ni, body + 5, len - 5) || (info & 0x06))
        wlan_node_flags_set(ni, NODE_F_INTOLERANT);
    else
        wlan_node_flags_clear(ni, NODE_F_INTOLERANT);
    // Runs after the node's flag is settled, so that the device-wide update can take the new value
    // into account.
    ieee80211_update_40mhz_intolerant(ni->ic);
    return 0;
}

// The node's new link speed, through slot 2 of the vap's misc handler tables.
void report_link_speed(ieee80211_node *ni)
{
    ieee80211vap *vap = ni->vap;
    ULONGLONG rx = 0, tx = 0;
    ieee80211_mlme_node_link_speed(ni, &rx, &tx);
    for (int i = 0; i < IEEE80211_MAX_VAP_HANDLER_TABLES; ++i) {
        const ieee80211_vap_misc_event_handler_table *t = vap->vap_misc_handlers[i];
        if (!t || !t->slots[IEEE80211_MISC_SLOT_LINK_SPEED])
            continue;
        // The slot has no function type of its own, so it is cast by way of a plain function
        // pointer to the real signature. Each table is called with the argument of the same index.
        auto fn = reinterpret_cast<ieee80211_misc_link_speed_fn>(
            reinterpret_cast<void (*)()>(t->slots[IEEE80211_MISC_SLOT_LINK_SPEED]));
        fn(vap->vap_misc_args[i], rx, tx);
    }
}

// Turns the SM power save control byte (bit 0 enable, bit 1 mode) into bits 2 and 3 of the node's
// HT capabilities. Control 3 gives want 1 and pending 4, so the field becomes 0x0004 and
// sm_ps_action 0x0C.
void recv_smps(ieee80211_node *ni, UCHAR control)
{
    constexpr USHORT SMPS_MASK = 0x000C;
    const USHORT field = static_cast<USHORT>((ni->htcap & SMPS_MASK) >> 2);
    USHORT want;
    UCHAR pending;
    if (control & 0x1) {
        want = (control & 0x2) ? 1 : 0; // dynamic, static
        pending = (control & 0x2) ? 4 : 2;
    } else {
        want = 3; // disabled
        pending = 1;
    }
    // sm_ps_action is written only when the mode changes, while the two updates below run for a
    // repeated mode as well.
    if (field != want) {
        ni->htcap = static_cast<USHORT>((ni->htcap & ~SMPS_MASK) | (want << 2));
        ni->sm_ps_action = static_cast<UCHAR>(pending | 0x8);
    }
    ieee80211_node_smps_update(ni);
    ieee80211_update_node_target(ni, ni->vap);
}

int recv_ht(ieee80211_node *ni, const UCHAR *hdr, const UCHAR *body, ULONG len, const ieee80211_rx_status *rs)
{
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = ni->ic;
    if (!(wlan_node_flags(ni) & IEEE80211_NODE_HT))
        return 0;
    switch (body[1]) {
    case IEEE80211_ACTION_HT_TXCHWIDTH: {
        if (len < 3)
            return too_short(vap, hdr);
        // Any value but 1 counts as the narrow width.
        const UCHAR width = body[2] == 1 ? 1 : 0;
        // A repeated width does nothing. On a change the node's field is set first, because the
        // hook receives only the node and the link speed is worked out from the node afterwards.
        if (width != ni->chwidth) {
            ni->chwidth = width;
            if (ic->ic_chwidth_change)
                ic->ic_chwidth_change(ni);
            report_link_speed(ni);
        }
        return 0;
    }
    case IEEE80211_ACTION_HT_SMPS:
        if (vap->vap_opmode != IEEE80211_M_HOSTAP)
            return 0;
        if (len < 3)
            return too_short(vap, hdr);
        recv_smps(ni, body[2]);
        return 0;
    case 5:
    case 6:
        // Beamforming reports: the MIMO control field runs to body byte 10.
        if (len < 11)
            return too_short(vap, hdr);
        // The timer is touched only on a node whose flag says its timers were set up.
        if (ni->txbf_flags & TXBF_TIMERS_INIT)
            OS_TIMER_CANCEL(&ni->txbf_retry_timer);
        // Without a receive status the stamp falls back to 0.
        ni->txbf_report_stamp = rs ? rs->rxs_lmac_word10 : 0;
        if (ic->ic_rate_node_mark)
            ic->ic_rate_node_mark(ic, ni);
        if (ic->ic_count_lmac_event)
            ic->ic_count_lmac_event(ic, 0);
        if (body[8] == 0 && body[9] == 0 && body[10] == 0)
            ni->txbf_state |= 0x1;
        return 0;
    default:
        return mgt_discard(vap);
    }
}

int recv_sa_query(ieee80211_node *ni, const UCHAR *hdr, const UCHAR *body, ULONG len, ULONG frame_len)
{
    ieee80211vap *vap = ni->vap;
    // With protection in force, a frame lacking the Protected bit passes only if it is group
    // addressed (bit 0 of the first address byte) and its integrity check succeeds; hdr +
    // frame_len is the end of the frame.
    if (pmf_in_force(vap, ni) && !(hdr[1] & FC1_PROTECTED) &&
        !((hdr[4] & 0x01) && ieee80211_verify_bip(vap, ni, hdr, hdr + frame_len))) {
        if (debug_on(vap, 27))
            ieee80211_discard_frame(vap, hdr, "action", "%s", "action frame sa query is not encrypted");
        return ACTION_INVALID;
    }
    if (body[1] == IEEE80211_ACTION_SA_QUERY_REQ) {
        if (len < 4)
            return too_short(vap, hdr);
        // The response echoes the transaction id of the request, by which the peer matches the
        // two.
        ieee80211_action_req req{IEEE80211_ACTION_CAT_SA_QUERY, IEEE80211_ACTION_SA_QUERY_RESP, get16(body + 2), 0,
                                 0};
        ieee80211_send_action(ni, &req, nullptr);
    }
    return 0;
}

int recv_wmm(ieee80211_node *ni, const UCHAR *hdr, const UCHAR *body, ULONG len)
{
    ieee80211vap *vap = ni->vap;
    // The whole TSPEC, 67 bytes of body in all, is required before the action is looked at, so the
    // cases below can read it without checks of their own.
    if (len < 4 + IEEE80211_WMM_TSPEC_LEN)
        return too_short(vap, hdr);
    switch (body[1]) {
    case IEEE80211_ACTION_WMM_ADDTS_REQ:
        ieee80211_recv_addts_request(ni, body + 4, len - 4);
        return 0;
    case IEEE80211_ACTION_WMM_ADDTS_RESP: {
        // A station using this protection drops an unprotected answer before it can alter the
        // TSPEC state.
        if (vap->vap_opmode == IEEE80211_M_STA && ieee80211_ccx_mfp(vap) && !(hdr[1] & FC1_PROTECTED))
            return mgt_discard(vap);
        const bool hooks = ieee80211_ccx_enabled(vap) != 0;
        auto result = reinterpret_cast<ieee80211_ccx_ts_result_fn>(
            ieee80211_ccx_slot(vap, IEEE80211_CCX_SLOT_TS_RESULT));
        // Byte 3 is the status of the response, and anything but 0 is a refusal: the state goes to
        // 0 and the hooks, if enabled, are told.
        if (body[3] != 0) {
            wlan_set_tspec_state(vap, 0);
            if (hooks) {
                if (result)
                    result(vap->vap_tsp_arg, 0);
                if (auto ev = reinterpret_cast<ieee80211_ccx_event_fn>(
                        ieee80211_ccx_slot(vap, IEEE80211_CCX_SLOT_EVENT)))
                    ev(vap->vap_tsp_arg, 0x20);
            }
        } else {
            // The element is stored before the state turns to 1 and before the hook hears of it,
            // so neither runs ahead of the stored TSPEC.
            ieee80211_store_tspec(vap, body + 4);
            wlan_set_tspec_state(vap, 1);
            if (hooks && result)
                result(vap->vap_tsp_arg, 1);
        }
        return 0;
    }
    case IEEE80211_ACTION_WMM_DELTS:
        return 0;
    default:
        return mgt_discard(vap);
    }
}

// ---- Send --------------------------------------------------------------------------------------------
// The body of a request; its length, 0 when nothing is to be sent, or
// negative with the status to return.
struct action_build {
    UCHAR body[ACTION_BODY_MAX];
    ULONG len;
    // Makes ieee80211_send_action set the Protected bit in the frame header.
    bool protect;
    // Makes ieee80211_send_action set WBUF_FLAG_SECOND_EVENT; only the SM power save frame asks
    // for it.
    bool second_event;
};

int build_block_ack(ieee80211_node *ni, const ieee80211_action_req *req, action_build *b)
{
    ieee80211com *ic = ni->ic;
    const UCHAR tid = static_cast<UCHAR>(req->arg1 & 0x0F);
    UCHAR *p = b->body;
    p[0] = IEEE80211_ACTION_CAT_BA;
    p[1] = req->action;
    switch (req->action) {
    case IEEE80211_ACTION_BA_ADDBA_REQUEST: {
        // These stay 0 when the device has no setup hook, and the request is sent all the same.
        USHORT param = 0, timeout = 0, ssc = 0;
        if (ic->ic_addba_requestsetup)
            ic->ic_addba_requestsetup(ic, ni, tid, static_cast<USHORT>(req->arg2), &param, &timeout, &ssc);
        // One more than the TID, so the token is never 0: TID 0 gives 1 and TID 15 gives 16.
        p[2] = static_cast<UCHAR>(tid + 1);
        put16(p + 3, param);
        put16(p + 5, timeout);
        put16(p + 7, ssc);
        b->len = 9;
        break;
    }
    case IEEE80211_ACTION_BA_ADDBA_RESPONSE: {
        // The request's token is only the starting value; the hook gets its address and may
        // replace it.
        UCHAR token = static_cast<UCHAR>(req->arg2);
        USHORT status = 0, param = 0, timeout = 0;
        if (ic->ic_addba_responsesetup)
            ic->ic_addba_responsesetup(ic, ni, tid, &token, &status, &param, &timeout);
        p[2] = token;
        put16(p + 3, status);
        put16(p + 5, param);
        put16(p + 7, timeout);
        b->len = 9;
        break;
    }
    case IEEE80211_ACTION_BA_DELBA:
        // Initiator in bit 11, TID in bits 12 to 15: TID 5 from the initiator gives 0x5800.
        put16(p + 2, (req->arg2 & 1) << 11 | ULONG(tid) << 12);
        put16(p + 4, req->arg3);
        b->len = 6;
        break;
    default:
        return ACTION_INVALID;
    }
    b->protect = ieee80211_is_pmf_enabled(ni->vap, ni);
    return 0;
}

int build_coexistence(ieee80211_node *ni, const ieee80211_action_req *req, const void *data, action_build *b)
{
    const ULONG n = req->arg3;
    // Above 254 channels the length byte n + 1 would wrap. At the limit the body takes 8 + 254 =
    // 262 bytes, which fits the buffer.
    if (req->action != 0 || (ni->ic->ic_flags & DEV_F_NO_COEXT) || n > COEXT_CHAN_MAX || (n && !data))
        return ACTION_INVALID;
    UCHAR *p = b->body;
    p[0] = IEEE80211_ACTION_CAT_PUBLIC;
    p[1] = 0;
    p[2] = 72;
    p[3] = 1;
    // The request flag lands in bit 2, one of the two bits recv_public tests with 0x06.
    p[4] = static_cast<UCHAR>((req->arg1 & 1) << 2);
    p[5] = 73;
    // Counts the operating class and the channels: three channels give 4 and a body of 11 bytes.
    // An empty list gives 1, which ieee80211_intolerant_channel_reported treats as no report.
    p[6] = static_cast<UCHAR>(n + 1);
    p[7] = static_cast<UCHAR>(req->arg2);
    if (n)
        std::memcpy(p + 8, data, n);
    b->len = 8 + n;
    return 0;
}

int build_wmm(ieee80211_node *ni, const ieee80211_action_req *req, const void *data, action_build *b)
{
    if (!data)
        return ACTION_INVALID;
    UCHAR *p = b->body;
    p[0] = IEEE80211_ACTION_CAT_WMM;
    p[1] = req->action;
    p[2] = static_cast<UCHAR>(req->arg1);
    p[3] = static_cast<UCHAR>(req->arg2);
    // The head is written from the constant and the caller's first 8 bytes are skipped, so data
    // must still be a full 63-byte element with its body at offset 8.
    std::memcpy(p + 4, WMM_TSPEC_HEAD, sizeof WMM_TSPEC_HEAD);
    std::memcpy(p + 12, static_cast<const UCHAR *>(data) + 8, IEEE80211_WMM_TSPEC_LEN - 8);
    b->len = 4 + IEEE80211_WMM_TSPEC_LEN;
    ieee80211vap *vap = ni->vap;
    if (vap->vap_opmode != IEEE80211_M_STA || req->action != IEEE80211_ACTION_WMM_ADDTS_REQ)
        return 0;
    // The rate element the port's hooks add behind the TSPEC of a request.
    auto elem = reinterpret_cast<ieee80211_ccx_ts_elem_fn>(ieee80211_ccx_slot(vap, IEEE80211_CCX_SLOT_TS_ELEM));
    if (ieee80211_ccx_enabled(vap) && elem) {
        const UCHAR *tspec = p + 4;
        UCHAR out[255] = {};
        UCHAR out_len = 0;
        // Passes the TSID (bits 1 to 4 of the first body byte) and the minimum PHY rate, which
        // ieee80211_build_wmm_tspec puts at body offset 47 as the last of its eleven words.
        elem(vap->vap_tsp_arg, (tspec[8] >> 1) & 0x0F, get32(tspec + 8 + 47), out, &out_len);
        // The longest element still fits: 67 + 2 + 255 = 324 bytes, exactly ACTION_BODY_MAX.
        if (out_len) {
            p[b->len] = 221;
            p[b->len + 1] = out_len;
            std::memcpy(p + b->len + 2, out, out_len);
            b->len += 2 + out_len;
        }
    }
    return 0;
}

// What a station's WMM send keeps, once its frame exists.
void wmm_station_state(ieee80211_node *ni, const ieee80211_action_req *req, action_build *b)
{
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = ni->ic;
    if (req->action == IEEE80211_ACTION_WMM_DELTS) {
        // A DELTS clears both stored elements, whichever TSID it names.
        std::memset(ic->ic_tspec, 0, sizeof ic->ic_tspec);
        wlan_set_tspec_state(vap, 0);
        if (ieee80211_ccx_enabled(vap))
            if (auto result = reinterpret_cast<ieee80211_ccx_ts_result_fn>(
                    ieee80211_ccx_slot(vap, IEEE80211_CCX_SLOT_TS_RESULT)))
                result(vap->vap_tsp_arg, 0);
    } else if (req->action == IEEE80211_ACTION_WMM_ADDTS_REQ) {
        const UCHAR *tspec = b->body + 4;
        // TSID 7 is kept in entry 0 and every other TSID in entry 1, so a later request of the
        // same group replaces the earlier one.
        std::memcpy(ic->ic_tspec[((tspec[8] >> 1) & 0x0F) == 7 ? 0 : 1], tspec, IEEE80211_WMM_TSPEC_LEN);
    }
    // build_wmm leaves protect unset, so for WMM frames it is decided here, and only on a station.
    if (ieee80211_ccx_enabled(vap) && (ieee80211_ccx_mfp(vap) || ieee80211_is_pmf_enabled(vap, ni)))
        b->protect = true;
}
} // namespace

// ---- Receive --------------------------------------------------------------------------------------------
int ieee80211_recv_action(ieee80211_node *ni, wbuf *frame, ULONG, const ieee80211_rx_status *rs)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !frame)
        return ACTION_INVALID;
    const ULONG frame_len = wbuf_get_pktlen(frame);
    const UCHAR *hdr = wbuf_header(frame);
    if (frame_len < HDR_LEN)
        return too_short(vap, hdr);
    // Address 3 must be the node's BSSID; a node with the four-address flag is exempt.
    if (!(wlan_node_flags(ni) & NODE_F_4ADDR) && std::memcmp(hdr + 16, ni->bssid, 6) != 0) {
        if (debug_on(vap, 27))
            ieee80211_discard_frame(vap, hdr, "action", "%s", "action frame not in same BSS");
        return ACTION_INVALID;
    }
    if (ieee80211_vap_is_not_active(vap)) {
        ieee80211_stat_inc(vap->vap_stats.is_rx_mgtdiscard);
        return ACTION_INVALID;
    }
    const ULONG len = frame_len - HDR_LEN;
    // Category and action must both be there, which lets the dispatch and the handlers read
    // body[0] and body[1] freely.
    if (len < 2)
        return too_short(vap, hdr);
    ieee80211_stat_inc(vap->vap_stats.is_rx_action);
    const UCHAR *body = hdr + HDR_LEN;
    const bool to_me = std::memcmp(hdr + 4, vap->vap_myaddr, 6) == 0;
    // Broadcast is accepted only for spectrum actions 1 and 4. Any other frame not sent to this
    // vap's own address is refused, though is_rx_action has already counted it.
    const bool spectrum_bcast =
        body[0] == IEEE80211_ACTION_CAT_SPECTRUM && (body[1] == 4 || body[1] == 1) && std::memcmp(hdr + 4, BCAST, 6) == 0;
    if (!to_me && !spectrum_bcast)
        return ACTION_INVALID;

    switch (body[0]) {
    case IEEE80211_ACTION_CAT_SPECTRUM:
        // The channel switch is passed on to the MLME only when ieee80211_process_csa returns
        // nonzero; the frame itself yields 0 either way.
        if (body[1] == 4 && ieee80211_process_csa(ni, body, len) != 0)
            ieee80211_mlme_recv_csa(ni, 60000, 1);
        return 0;
    case IEEE80211_ACTION_CAT_QOS: return mgt_discard(vap);
    case IEEE80211_ACTION_CAT_BA: return recv_block_ack(ni, hdr, body, len);
    case IEEE80211_ACTION_CAT_PUBLIC: return recv_public(ni, hdr, body, len);
    case IEEE80211_ACTION_CAT_RM:
    case IEEE80211_ACTION_CAT_WNM: return ieee80211_recv_rm_action(vap, ni, body[1], body, len);
    case IEEE80211_ACTION_CAT_HT: return recv_ht(ni, hdr, body, len, rs);
    case IEEE80211_ACTION_CAT_SA_QUERY: return recv_sa_query(ni, hdr, body, len, frame_len);
    case IEEE80211_ACTION_CAT_WMM: return recv_wmm(ni, hdr, body, len);
    default: return mgt_discard(vap);
    }
}

void ieee80211_recv_addts_request(ieee80211_node *, const UCHAR *, ULONG) {}

int ieee80211_recv_rm_action(ieee80211vap *, ieee80211_node *, UCHAR, const UCHAR *, ULONG) { return 0; }

int ieee80211_intolerant_channel_reported(ieee80211_node *ni, const UCHAR *ie, ULONG len)
{
    // Id, length, operating class, channels; the element must lie within
    // the frame.
    if (!ni || !ni->ic || !ie || len < 2 || ie[1] <= 1 || ULONG(ie[1]) + 2 > len)
        return 0;
    // Channel numbers below 16 are taken as the 2.4 GHz band. A node without a channel counts as
    // being in the other band.
    const bool band24 = ni->chan && ni->chan->chan_ieee < 16;
    ieee80211com *ic = ni->ic;
    // Channels start behind id, length and operating class. A length of 4 covers indexes 3 to 5,
    // three channels.
    for (ULONG i = 3; i < ULONG(ie[1]) + 2; ++i) {
        const UCHAR ch = ie[i];
        // Channels of the other band are passed over even if the device has them.
        if ((ch < 16) != band24)
            continue;
        for (int k = 0; k < ic->ic_nchans; ++k)
            if (ic->ic_channels[k].chan_ieee == ch)
                return 1;
    }
    return 0;
}

// ---- Send -------------------------------------------------------------------------------------------------
int ieee80211_send_action(ieee80211_node *ni, const ieee80211_action_req *req, const void *data)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !ni->ic || !req)
        return ACTION_INVALID;
    // Zeroed as a whole, so a case that leaves protect or second_event alone gets false.
    action_build b{};
    int status;
    switch (req->category) {
    case IEEE80211_ACTION_CAT_BA: status = build_block_ack(ni, req, &b); break;
    case IEEE80211_ACTION_CAT_PUBLIC:
        // Only a station sends coexistence frames; elsewhere the request succeeds with nothing
        // sent.
        if (vap->vap_opmode != IEEE80211_M_STA)
            return 0;
        status = build_coexistence(ni, req, data, &b);
        break;
    case IEEE80211_ACTION_CAT_HT:
        if (req->action == IEEE80211_ACTION_HT_TXCHWIDTH) {
            ieee80211com *ic = ni->ic;
            // A device without the hook announces the narrow width.
            b.body[2] = ic->ic_cwm_is40 && ic->ic_cwm_is40(ic) ? 1 : 0;
        } else if (req->action == IEEE80211_ACTION_HT_SMPS) {
            // Same layout as recv_smps reads: enable in bit 0, mode in bit 1, so both set gives 3,
            // the dynamic mode.
            b.body[2] = static_cast<UCHAR>((req->arg2 & 1) << 1 | (req->arg1 & 1));
            b.second_event = true;
        } else {
            return ACTION_INVALID;
        }
        b.body[0] = IEEE80211_ACTION_CAT_HT;
        b.body[1] = req->action;
        b.len = 3;
        status = 0;
        break;
    case IEEE80211_ACTION_CAT_SA_QUERY:
        b.body[0] = IEEE80211_ACTION_CAT_SA_QUERY;
        b.body[1] = req->action;
        put16(b.body + 2, req->arg1);
        b.len = 4;
        b.protect = ieee80211_is_pmf_enabled(vap, ni);
        status = 0;
        break;
    case IEEE80211_ACTION_CAT_WMM:
        if (req->action > IEEE80211_ACTION_WMM_DELTS)
            return 0;
        status = build_wmm(ni, req, data, &b);
        break;
    default: return ACTION_INVALID; // QoS (1) and every other category
    }
    // Leaves before a frame is taken, so there is nothing to free on this path.
    if (status != 0)
        return status;

    UCHAR *frm = nullptr;
    wbuf *frame = ieee80211_getmgtframe(ni, FC0_ACTION, &frm, 0);
    if (!frame)
        return ACTION_NOBUF;
    // Comes after the frame exists, so that running out of buffers leaves the stored TSPEC as it
    // was, and before the protect test below, because it may set protect.
    if (req->category == IEEE80211_ACTION_CAT_WMM && vap->vap_opmode == IEEE80211_M_STA)
        wmm_station_state(ni, req, &b);
    // The longest body, 324 bytes, and the 24-byte header stay within the 512 bytes
    // ieee80211_getmgtframe gives.
    std::memcpy(frm, b.body, b.len);
    UCHAR *hdr = wbuf_header(frame);
    if (b.protect)
        hdr[1] |= FC1_PROTECTED;
    if (b.second_event)
        frame->flags |= WBUF_FLAG_SECOND_EVENT;
    // The frame arrives with its full length set, so it is cut to header and body; otherwise
    // unused bytes would go out too.
    wbuf_set_pktlen(frame, static_cast<ULONG>(frm - hdr) + b.len);
    return ieee80211_send_mgmt(vap, ni, frame, 0);
}

void ieee80211_build_wmm_tspec(const ieee80211_tspec_req *t, int keep_medium, UCHAR out[IEEE80211_WMM_TSPEC_LEN])
{
    std::memset(out, 0, IEEE80211_WMM_TSPEC_LEN);
    std::memcpy(out, WMM_TSPEC_HEAD, sizeof WMM_TSPEC_HEAD);
    UCHAR *b = out + 8;
    // Each field is masked to its width before shifting, so a too large value cannot spill into
    // its neighbour. Traffic type 1, TSID 6, direction 3 and policy bit 1 give 0x01 | 0x0C | 0x60
    // | 0x80 = 0xED.
    b[0] = static_cast<UCHAR>((t->traffic_type & 1) | (t->tsid & 0x0F) << 1 | (t->direction & 3) << 5 |
                              (t->access_policy0 & 1) << 7);
    // User priority 6 with APSD set gives 0x30 | 0x04 = 0x34.
    b[1] = static_cast<UCHAR>((t->access_policy1 & 1) | (t->aggregation & 1) << 1 | (t->apsd & 1) << 2 |
                              (t->user_priority & 7) << 3 | (t->ack_policy & 3) << 6);
    b[2] = 0;
    put16(b + 3, t->nominal_msdu_size);
    put16(b + 5, t->max_msdu_size);
    // The order here is the order in the element; moving an entry would also break build_wmm,
    // which reads the minimum PHY rate back at offset 47.
    const ULONG words[11] = {t->min_service_interval, t->max_service_interval, t->inactivity_interval,
                             t->suspension_interval,  t->service_start_time,   t->min_data_rate,
                             t->mean_data_rate,       t->peak_data_rate,       t->max_burst_size,
                             t->delay_bound,          t->min_phy_rate};
    // Eleven words from offset 7 end at 50, so the two 16-bit fields below follow at 51 and 53 and
    // complete the 55-byte body.
    for (int i = 0; i < 11; ++i)
        put32(b + 7 + 4 * i, words[i]);
    put16(b + 51, t->surplus_bw_allowance);
    put16(b + 53, keep_medium ? t->medium_time : 0);
}

namespace {
int send_ts_request(ieee80211vap *vap, const UCHAR mac[6], const ieee80211_tspec_req *tspec, UCHAR action)
{
    if (!vap || !mac || !tspec)
        return ACTION_INVALID;
    // The node found here is released by ieee80211_free_node below, whatever the send returns.
    ieee80211_node *ni = ieee80211_find_txnode(vap, mac);
    if (!ni)
        return ACTION_INVALID;
    // The dialog token is always 1 and the status 0.
    const ieee80211_action_req req{IEEE80211_ACTION_CAT_WMM, action, 1, 0, IEEE80211_WMM_TSPEC_LEN};
    UCHAR elem[IEEE80211_WMM_TSPEC_LEN];
    // Only a DELTS carries the medium time; in an ADDTS request it goes out as 0.
    ieee80211_build_wmm_tspec(tspec, action == IEEE80211_ACTION_WMM_DELTS, elem);
    // elem may live on this stack because build_wmm copies it into the frame body before the call
    // returns.
    const int status = ieee80211_send_action(ni, &req, elem);
    ieee80211_free_node(ni);
    // The caller learns whether the request left.
    return status;
}
} // namespace

int ieee80211_send_addts(ieee80211vap *vap, const UCHAR mac[6], const ieee80211_tspec_req *tspec)
{
    return send_ts_request(vap, mac, tspec, IEEE80211_ACTION_WMM_ADDTS_REQ);
}

// On a station, once the frame exists, this also clears the stored TSPECs through
// wmm_station_state, before the frame is handed to the send path.
int ieee80211_send_delts(ieee80211vap *vap, const UCHAR mac[6], const ieee80211_tspec_req *tspec)
{
    return send_ts_request(vap, mac, tspec, IEEE80211_ACTION_WMM_DELTS);
}
