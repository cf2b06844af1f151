// Wi-Fi Direct public action and P2P action frames.
#include "umac/p2p/ieee80211_p2p_action.h"
#include <cstddef>
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_var.h"

namespace {

// Builds, sends and receives the P2P public action frames of one protocol object, and answers
// device discoverability and GAS requests itself. For sending, the port's parameters become a
// wlan_p2p_tx_req; wlan_p2p_build_action_frame picks the channels, writes the frame and records it
// as the current request, wlan_p2p_prot_send_action hands it down, and the transmit callback posts
// the result. For receiving, wlan_p2p_recv_action_frame sorts by subtype; a request or response
// that needs an answer becomes a kept record, other frames are copied for one indication. Reads of
// the prot settings that go into attributes are made under prot->lock.
constexpr ULONG HDR_LEN = 24;
const UCHAR P2P_OUI_BYTES[4] = {0x50, 0x6F, 0x9A, IEEE80211_P2P_OUI_TYPE};

const UCHAR *dev_addr(wlan_p2p_prot *prot) { return wlan_vap_get_macaddr(prot->vap); }

// The callback runs before this returns, and callers pass stack objects or memory they free right
// afterwards. The receiver must copy what it needs.
void indicate(wlan_p2p_prot *prot, PVOID record)
{
    if (prot->cb)
        prot->cb(prot->cb_ctx, record);
}

// Tells the port which channel the group will use. Class 0 with channel 0 is sent when a new
// negotiation or invitation starts and takes back an earlier choice.
void indicate_group_chan(wlan_p2p_prot *prot, UCHAR op_class, UCHAR chan)
{
    wlan_p2p_group_chan_ind ind{3, op_class, chan};
    indicate(prot, &ind);
}

bool list_usable(wlan_p2p_prot *prot, const UCHAR country[3])
{
    // A third country byte of 0x04 makes the list usable whatever the first two bytes are;
    // otherwise both must equal the device's own.
    return country[2] == 0x04 || (country[0] == prot->country[0] && country[1] == prot->country[1]);
}

ieee80211_p2p_chan_list single_list(UCHAR op_class, UCHAR chan)
{
    ieee80211_p2p_chan_list l;
    std::memset(&l, 0, sizeof l);
    wlan_p2p_chan_list_add(&l, op_class, chan);
    return l;
}

// ---- Frame writing ----
// The public action header with the request's token.
void put_pa_header(ie_writer *w, UCHAR subtype, UCHAR token)
{
    // Eight bytes in all: category, action, four OUI and type bytes, subtype at offset 6 and token
    // at offset 7. ieee80211_p2p_is_public_action reads the same offsets.
    ie_writer_put_u8(w, IEEE80211_ACTION_CAT_PUBLIC);
    ie_writer_put_u8(w, IEEE80211_PA_VENDOR);
    ie_writer_put_bytes(w, P2P_OUI_BYTES, 4);
    ie_writer_put_u8(w, subtype);
    ie_writer_put_u8(w, token);
}

// Attributes are staged apart so that the element can be split over as
// many vendor elements as they need.
struct attr_stage {
    UCHAR buf[P2P_FRAME_AREA];
    ie_writer w;
    // The writer points into buf of the same object, so a stage must not be copied: the copy's
    // writer would still write into the first one.
    attr_stage() { ie_writer_init(&w, buf, sizeof buf); }
};

// Header, P2P element (when attrs), OS elements; the frame length, or 0
// when the frame does not fit its area.
ULONG finish_frame(wlan_p2p_tx_req *req, UCHAR subtype, const attr_stage *attrs)
{
    ie_writer w;
    ie_writer_init(&w, req->frame, P2P_FRAME_AREA);
    put_pa_header(&w, subtype, req->dialog_token);
    if (attrs) {
        // The stage may have overflowed while attributes were added; checking here keeps a cut-off
        // set of attributes out of the frame.
        if (!ie_writer_ok(&attrs->w))
            return 0;
        ieee80211_p2p_write_ies(&w, attrs->buf, ie_writer_len(&attrs->w));
    }
    ie_writer_put_bytes(&w, wlan_p2p_tx_req_ies(req), req->ies_len);
    if (!ie_writer_ok(&w))
        return 0;
    req->frame_len = ie_writer_len(&w);
    return req->frame_len;
}

// Callers hold prot->lock, as the name and device types may change. The name length is capped at
// IEEE80211_P2P_DEVICE_NAME_MAX, so a longer stored name is cut.
void put_device_info(wlan_p2p_prot *prot, ie_writer *w)
{
    const ULONG name_len = prot->dev_name_len < IEEE80211_P2P_DEVICE_NAME_MAX ? prot->dev_name_len
                                                                              : IEEE80211_P2P_DEVICE_NAME_MAX;
    ieee80211_p2p_add_device_info_attr(w, dev_addr(prot), prot->config_methods, prot->pri_dev_type,
                                       prot->num_sec_dev_types, prot->sec_dev_types, prot->dev_name, name_len);
}

} // namespace

// ---- Recognisers -----------------------------------------------------------------------------------
int ieee80211_p2p_is_public_action(const UCHAR *wh, ULONG len, UCHAR *subtype, UCHAR *dialog_token)
{
    // The shortest match is 32 bytes, a 24-byte header and the eight fixed ones. The outputs are
    // written only on a match.
    if (!wh || len < HDR_LEN + 8)
        return 0;
    const UCHAR *b = wh + HDR_LEN;
    if (b[0] != IEEE80211_ACTION_CAT_PUBLIC || b[1] != IEEE80211_PA_VENDOR || std::memcmp(b + 2, P2P_OUI_BYTES, 4))
        return 0;
    *subtype = b[6];
    *dialog_token = b[7];
    return 1;
}

int ieee80211_p2p_is_p2p_action(const UCHAR *wh, ULONG len, UCHAR *subtype, const UCHAR **ies, ULONG *ies_len,
                                UCHAR *dialog_token)
{
    // This form has no action byte, so its fixed part is seven bytes and the elements start at 31.
    // A 40-byte frame therefore has 9 bytes of elements.
    if (!wh || len < HDR_LEN + 7)
        return 0;
    const UCHAR *b = wh + HDR_LEN;
    if (b[0] != IEEE80211_ACTION_CAT_VENDOR || std::memcmp(b + 1, P2P_OUI_BYTES, 4) || b[5] > 3)
        return 0;
    *subtype = b[5];
    *dialog_token = b[6];
    *ies = b + 7;
    *ies_len = len - (HDR_LEN + 7);
    return 1;
}

// ---- Concurrent channel ------------------------------------------------------------------------------
void wlan_p2p_prot_get_concurrent_channel(wlan_p2p_prot *prot, const ieee80211_p2p_chan_list *list,
                                          wlan_p2p_concurrent *out)
{
    // Zeroed first so that the early return below, with no running channel or a failed query,
    // reads as unrestricted and without a channel.
    std::memset(out, 0, sizeof *out);
    ULONG freqs[8];
    // Goes in as the room in freqs and comes back as the number of running channels.
    int n = 8;
    if (wlan_get_vap_chan_freqs(prot->ic, freqs, &n) != 0 || n <= 0)
        return;
    const bool multi = wlan_get_device_param(prot->ic, 20) != 0;
    // Single-channel mode looks at the first running channel only.
    const int consider = multi ? n : 1;
    // The first running channel that has an operating class and is on the list wins; later ones
    // are not looked at.
    for (int i = 0; i < consider && !out->has_chan; ++i) {
        UCHAR chan = 0;
        const int cls = wlan_p2p_freq_to_opclass(freqs[i], &chan);
        if (cls >= 0 && wlan_p2p_chan_list_has(list, static_cast<UCHAR>(cls), chan)) {
            out->has_chan = 1;
            out->op_class = static_cast<UCHAR>(cls);
            out->chan = chan;
            out->freq = freqs[i];
        }
    }
    // Restricted means the device cannot move to a further channel. With one running channel, a
    // single-channel device is restricted and a multi-channel one is not, so has_chan is a mere
    // preference for it; with two running channels the multi-channel device is restricted too.
    out->restricted = !multi || n > 1;
}

// ---- Builders --------------------------------------------------------------------------------------
wlan_p2p_tx_req *wlan_p2p_tx_req_alloc(wlan_p2p_prot *prot, const wlan_p2p_action_params *params, const UCHAR *ies,
                                       ULONG ies_len)
{
    // The first test keeps the 32-bit size from wrapping into an allocation that is too small for
    // the copy.
    if (ies_len > 0xFFFFFFFFu - sizeof(wlan_p2p_tx_req) || (ies_len && !ies))
        return nullptr;
    const ULONG size = static_cast<ULONG>(sizeof(wlan_p2p_tx_req) + ies_len);
    auto *req = static_cast<wlan_p2p_tx_req *>(OS_MEM_ALLOC(prot->os, size, 0));
    if (!req)
        return nullptr;
    std::memset(static_cast<void *>(req), 0, size);
    req->total_size = size;
    // The parameters are copied, so the builders work on the request's own head; port_req still
    // points at the caller's block.
    req->head = *params;
    req->head.prot = prot;
    req->port_req = const_cast<wlan_p2p_action_params *>(params);
    // The OS elements sit directly behind the structure and are found by offset, so one free
    // releases everything.
    req->ies_off = sizeof(wlan_p2p_tx_req);
    req->ies_len = ies_len;
    if (ies_len)
        std::memcpy(reinterpret_cast<UCHAR *>(req) + req->ies_off, ies, ies_len);
    return req;
}

ULONG wlan_p2p_build_go_neg_req(wlan_p2p_prot *prot, wlan_p2p_tx_req *req)
{
    const auto &p = req->head.u.go_neg_req;
    wlan_p2p_concurrent cc;
    wlan_p2p_prot_get_concurrent_channel(prot, &prot->chan_list, &cc);
    // A device held on channels that its own list does not contain can offer nothing.
    // wlan_p2p_build_action_frame tests the same condition first to report it as a busy medium.
    if (cc.restricted && !cc.has_chan)
        return P2P_STATUS_INVALID_PARAMETER;
    attr_stage a;
    // Taken after the concurrent-channel lookup and released before the frame is finished, so the
    // attributes come from one consistent set of settings.
    qfw_os_spin_lock(&prot->lock);
    ieee80211_p2p_add_capability_attr(&a.w, prot->dev_cap, p.group_cap);
    ieee80211_p2p_add_go_intent_attr(&a.w, p.go_intent);
    ieee80211_p2p_add_config_timeout_attr(&a.w, p.go_timeout, p.client_timeout);
    ieee80211_p2p_add_listen_channel_attr(&a.w, prot->country, prot->listen_class, prot->listen_chan);
    if (prot->avail_interval)
        ieee80211_p2p_add_ext_listen_timing_attr(&a.w, prot->avail_period, prot->avail_interval);
    ieee80211_p2p_add_intended_addr_attr(&a.w, p.intended_addr);
    UCHAR op_class = prot->op_class, op_chan = prot->op_chan;
    // A restricted device lists just the channel it is on, so the peer cannot agree to another
    // one.
    if (cc.restricted) {
        const ieee80211_p2p_chan_list one = single_list(cc.op_class, cc.chan);
        ieee80211_p2p_add_channel_list_attr(&a.w, prot->country, &one);
    } else {
        ieee80211_p2p_add_channel_list_attr(&a.w, prot->country, &prot->chan_list);
    }
    // A running channel on the list replaces the configured operating channel, even when the
    // device is not restricted.
    if (cc.has_chan) {
        op_class = cc.op_class;
        op_chan = cc.chan;
    }
    put_device_info(prot, &a.w);
    ieee80211_p2p_add_operating_channel_attr(&a.w, prot->country, op_class, op_chan);
    qfw_os_spin_unlock(&prot->lock);
    return finish_frame(req, P2P_PA_GO_NEG_REQ, &a) ? 0 : P2P_STATUS_INVALID_PARAMETER;
}

namespace {

// What the response channel rule decided for a GO Negotiation Response or
// Confirmation.
struct resp_choice {
    UCHAR status;
    // Borrowed: it points at req->isect or prot->chan_list, so it is good only while the request
    // and the protocol object live.
    const ieee80211_p2p_chan_list *list;
    ieee80211_p2p_chan_list own; // storage for a single-channel list
    // When 0, no operating channel attribute is written and the class and channel below have no
    // meaning.
    int has_op;
    UCHAR op_class;
    UCHAR op_chan;
};

// Runs in two steps. First the status is settled from the received frame and the running channels,
// which also yields a forced channel, a preferred one or neither. Then the list and the operating
// channel follow from the status, from which side becomes group owner and from whether this is a
// Confirmation. The rule may narrow req->isect in place.
void response_channel_rule(wlan_p2p_prot *prot, wlan_p2p_tx_req *req, bool confirmation, resp_choice *c)
{
    const auto &p = req->head.u.resp;
    c->status = static_cast<UCHAR>(p.status);
    c->has_op = 0;
    int forced = 0, preferred = 0;
    UCHAR f_class = 0, f_chan = 0, p_class = 0, p_chan = 0;
    ieee80211_p2p_chan_list *isect = &req->isect;
    if (c->status == P2P_SC_SUCCESS) {
        // In a Confirmation sent by the future client, the peer is the group owner and must have
        // named its operating channel; without it there is nothing to confirm.
        const bool invalid = !p.rx_valid || (confirmation && !p.will_be_go && !p.rx_op_chan_present);
        if (invalid) {
            c->status = P2P_SC_INVALID_PARAMS;
        } else if (req->rx_list_usable && isect->count) {
            wlan_p2p_concurrent cc;
            wlan_p2p_prot_get_concurrent_channel(prot, isect, &cc);
            // Restricted and on a shared channel leaves no choice, so the intersection shrinks to
            // that channel. Restricted without a shared channel fails the negotiation, and an
            // unrestricted running channel is merely preferred.
            if (cc.restricted && cc.has_chan) {
                forced = 1;
                f_class = cc.op_class;
                f_chan = cc.chan;
                *isect = single_list(f_class, f_chan);
            } else if (cc.restricted) {
                c->status = P2P_SC_NO_COMMON_CHANNELS;
            } else if (cc.has_chan) {
                preferred = 1;
                p_class = cc.op_class;
                p_chan = cc.chan;
            }
        } else {
            c->status = P2P_SC_NO_COMMON_CHANNELS;
        }
    }
    auto choose = [c](UCHAR cls, UCHAR ch) {
        c->has_op = 1;
        c->op_class = cls;
        c->op_chan = ch;
    };
    // A failing answer still carries a list and an operating channel; both come from the device's
    // own settings and not from the intersection.
    if (c->status != P2P_SC_SUCCESS) {
        c->list = &prot->chan_list;
        choose(prot->op_class, prot->op_chan);
        return;
    }
    // Bytes 0 to 2 of the attribute are the country, byte 3 the operating class and byte 4 the
    // channel.
    const UCHAR *peer_op = p.rx_op_chan_present ? p.rx_op_chan : nullptr;
    // The group owner decides, in falling order: forced, preferred, the peer's channel if shared,
    // the own configured one if shared, then the first shared one. With 81/1 and 81/6 shared, a
    // peer on 81/11 and an own setting of 81/6, the first three do not apply and 81/6 is chosen.
    if (p.will_be_go) {
        c->list = isect;
        if (forced)
            choose(f_class, f_chan);
        else if (preferred)
            choose(p_class, p_chan);
        else if (peer_op && wlan_p2p_chan_list_has(isect, peer_op[3], peer_op[4]))
            choose(peer_op[3], peer_op[4]);
        else if (wlan_p2p_chan_list_has(isect, prot->op_class, prot->op_chan))
            choose(prot->op_class, prot->op_chan);
        else if (wlan_p2p_chan_list_first(isect, &p_class, &p_chan) == 0)
            choose(p_class, p_chan);
        return;
    }
    if (forced) {
        c->list = isect;
        // From here on the device will be the client. A Response then offers the whole own list
        // and names a channel only when one is preferred, while a Confirmation repeats the owner's
        // channel.
        choose(f_class, f_chan);
    } else if (!confirmation) {
        c->list = &prot->chan_list;
        if (preferred)
            choose(p_class, p_chan);
    } else {
        c->list = isect;
        if (peer_op)
            choose(peer_op[3], peer_op[4]);
    }
}

} // namespace

ULONG wlan_p2p_build_go_neg_resp(wlan_p2p_prot *prot, wlan_p2p_tx_req *req)
{
    const auto &p = req->head.u.resp;
    resp_choice c;
    // Called before prot->lock is taken, since it queries the running channels. It may also turn a
    // requested success into a failure status, so c.status and not p.status goes into the frame.
    response_channel_rule(prot, req, false, &c);
    attr_stage a;
    qfw_os_spin_lock(&prot->lock);
    ieee80211_p2p_add_status_attr(&a.w, c.status);
    ieee80211_p2p_add_capability_attr(&a.w, prot->dev_cap, p.group_cap);
    ieee80211_p2p_add_go_intent_attr(&a.w, p.go_intent);
    ieee80211_p2p_add_config_timeout_attr(&a.w, p.go_timeout, p.client_timeout);
    if (c.has_op)
        ieee80211_p2p_add_operating_channel_attr(&a.w, prot->country, c.op_class, c.op_chan);
    ieee80211_p2p_add_intended_addr_attr(&a.w, p.intended_addr);
    ieee80211_p2p_add_channel_list_attr(&a.w, prot->country, c.list);
    put_device_info(prot, &a.w);
    // The group exists on the owner's side, so the group id goes in only when this device becomes
    // the owner.
    if (p.will_be_go)
        ieee80211_p2p_add_group_id_attr(&a.w, p.group_id.dev_addr, p.group_id.ssid, p.group_id.ssid_len);
    qfw_os_spin_unlock(&prot->lock);
    if (!finish_frame(req, P2P_PA_GO_NEG_RESP, &a))
        return P2P_STATUS_INVALID_PARAMETER;
    // Told to the port after the lock is released and once the frame is known to fit, so a failed
    // build announces no channel.
    if (c.has_op && p.will_be_go)
        indicate_group_chan(prot, c.op_class, c.op_chan);
    return 0;
}

ULONG wlan_p2p_build_go_neg_conf(wlan_p2p_prot *prot, wlan_p2p_tx_req *req)
{
    const auto &p = req->head.u.resp;
    resp_choice c;
    // Passing true selects the Confirmation rules: the client must have the peer's operating
    // channel and repeats it.
    response_channel_rule(prot, req, true, &c);
    attr_stage a;
    qfw_os_spin_lock(&prot->lock);
    ieee80211_p2p_add_status_attr(&a.w, c.status);
    ieee80211_p2p_add_capability_attr(&a.w, prot->dev_cap, p.group_cap);
    if (c.has_op)
        ieee80211_p2p_add_operating_channel_attr(&a.w, prot->country, c.op_class, c.op_chan);
    ieee80211_p2p_add_channel_list_attr(&a.w, prot->country, c.list);
    if (p.will_be_go)
        ieee80211_p2p_add_group_id_attr(&a.w, p.group_id.dev_addr, p.group_id.ssid, p.group_id.ssid_len);
    qfw_os_spin_unlock(&prot->lock);
    if (!finish_frame(req, P2P_PA_GO_NEG_CONF, &a))
        return P2P_STATUS_INVALID_PARAMETER;
    if (c.has_op && p.will_be_go)
        indicate_group_chan(prot, c.op_class, c.op_chan);
    return 0;
}

ULONG wlan_p2p_build_prov_disc_req(wlan_p2p_prot *prot, wlan_p2p_tx_req *req)
{
    const auto &p = req->head.u.prov_disc_req;
    attr_stage a;
    qfw_os_spin_lock(&prot->lock);
    ieee80211_p2p_add_capability_attr(&a.w, prot->dev_cap, p.group_cap);
    put_device_info(prot, &a.w);
    if (req->has_group_id)
        ieee80211_p2p_add_group_id_attr(&a.w, req->group_id.dev_addr, req->group_id.ssid, req->group_id.ssid_len);
    qfw_os_spin_unlock(&prot->lock);
    return finish_frame(req, P2P_PA_PROV_DISC_REQ, &a) ? 0 : P2P_STATUS_INVALID_PARAMETER;
}

ULONG wlan_p2p_build_prov_disc_resp(wlan_p2p_prot *, wlan_p2p_tx_req *req)
{
    // No P2P attributes are staged: the frame is the header followed by the elements the OS
    // supplied.
    return finish_frame(req, P2P_PA_PROV_DISC_RESP, nullptr) ? 0 : P2P_STATUS_INVALID_PARAMETER;
}

ULONG wlan_p2p_build_invite_req(wlan_p2p_prot *prot, wlan_p2p_tx_req *req)
{
    const auto &p = req->head.u.invite_req;
    const bool reinvoke = p.flags & 1;
    wlan_p2p_concurrent cc;
    // For an invitation into a running group the lookup is skipped, and the zeroed result reads as
    // unrestricted, which leads to the full channel list below.
    std::memset(&cc, 0, sizeof cc);
    if (reinvoke)
        wlan_p2p_prot_get_concurrent_channel(prot, &prot->chan_list, &cc);
    attr_stage a;
    int has_op = 0;
    UCHAR op_class = 0, op_chan = 0;
    qfw_os_spin_lock(&prot->lock);
    ieee80211_p2p_add_config_timeout_attr(&a.w, p.go_timeout, p.client_timeout);
    ieee80211_p2p_add_invitation_flags_attr(&a.w, reinvoke ? 1 : 0);
    // A channel given by the caller wins. A reinvocation otherwise takes the running channel, or
    // the configured one when the device is free to move; restricted without a match it names
    // none.
    if (p.op_chan_present) {
        has_op = 1;
        op_class = p.op_class;
        op_chan = p.op_chan;
    } else if (reinvoke) {
        if (cc.has_chan) {
            has_op = 1;
            op_class = cc.op_class;
            op_chan = cc.chan;
        } else if (!cc.restricted) {
            has_op = 1;
            op_class = prot->op_class;
            op_chan = prot->op_chan;
        }
    }
    if (has_op)
        ieee80211_p2p_add_operating_channel_attr(&a.w, prot->country, op_class, op_chan);
    if (p.group_bssid_present)
        ieee80211_p2p_add_group_bssid_attr(&a.w, p.group_bssid);
    // Three outcomes: a restricted reinvocation with a usable channel lists that one, a restricted
    // one without a channel writes no list, and everything else lists the full set.
    if (reinvoke && cc.restricted && cc.has_chan) {
        const ieee80211_p2p_chan_list one = single_list(cc.op_class, cc.chan);
        ieee80211_p2p_add_channel_list_attr(&a.w, prot->country, &one);
    } else if (!(reinvoke && cc.restricted)) {
        ieee80211_p2p_add_channel_list_attr(&a.w, prot->country, &prot->chan_list);
    }
    ieee80211_p2p_add_group_id_attr(&a.w, p.group_id.dev_addr, p.group_id.ssid, p.group_id.ssid_len);
    put_device_info(prot, &a.w);
    qfw_os_spin_unlock(&prot->lock);
    if (!finish_frame(req, P2P_PA_INVITE_REQ, &a))
        return P2P_STATUS_INVALID_PARAMETER;
    // A group id that carries this device's address means it will own the group, so the port has
    // to learn the channel.
    if (has_op && std::memcmp(p.group_id.dev_addr, dev_addr(prot), 6) == 0)
        indicate_group_chan(prot, op_class, op_chan);
    return 0;
}

ULONG wlan_p2p_build_invite_resp(wlan_p2p_prot *prot, wlan_p2p_tx_req *req)
{
    const auto &p = req->head.u.resp;
    const bool reinvoke = req->rx_reinvoke != 0;
    const UCHAR *peer_op = p.rx_op_chan_present ? p.rx_op_chan : nullptr;
    UCHAR status = static_cast<UCHAR>(p.status);
    // Status 0 and 1 are the two accepting answers and are handled alike throughout; any other
    // status given by the port skips the channel checks.
    if ((status == 0 || status == 1) && !p.rx_valid)
        status = P2P_SC_INCOMPATIBLE_PARAMS;
    int chosen = 0, restricted = 0;
    UCHAR c_class = 0, c_chan = 0;
    const ieee80211_p2p_chan_list *isect = &req->isect;
    if (status == 0 || status == 1) {
        wlan_p2p_concurrent cc;
        if (!req->rx_list_usable || isect->count == 0) {
            status = P2P_SC_NO_COMMON_CHANNELS;
        } else {
            wlan_p2p_prot_get_concurrent_channel(prot, isect, &cc);
            restricted = cc.restricted;
            if (cc.restricted && !cc.has_chan) {
                status = P2P_SC_NO_COMMON_CHANNELS;
            } else if (cc.restricted) {
                chosen = 1;
                c_class = cc.op_class;
                c_chan = cc.chan;
                if (!reinvoke) {
                    // A join to a running group works only on the group's channel, so the peer's
                    // frequency must equal the one this device is held on. Without an operating
                    // channel attribute f is -1, which ends in incompatible parameters; a
                    // different frequency ends in no common channels.
                    const int f = peer_op ? wlan_p2p_opclass_freq(peer_op, peer_op[3], peer_op[4]) : -1;
                    if (f < 0)
                        status = P2P_SC_INCOMPATIBLE_PARAMS;
                    else if (static_cast<ULONG>(f) != cc.freq)
                        status = P2P_SC_NO_COMMON_CHANNELS;
                }
            } else {
                chosen = 1;
                // Free to move, the device prefers a running channel, then its configured one,
                // then the first shared one. The intersection is known not to be empty here, so
                // the last step has something to find.
                if (cc.has_chan) {
                    c_class = cc.op_class;
                    c_chan = cc.chan;
                } else if (wlan_p2p_chan_list_has(isect, prot->op_class, prot->op_chan)) {
                    c_class = prot->op_class;
                    c_chan = prot->op_chan;
                } else {
                    wlan_p2p_chan_list_first(isect, &c_class, &c_chan);
                }
                // Reinvoked groups may still choose a channel; a running group has one already,
                // and it has to be shared.
                if (!reinvoke && !(peer_op && wlan_p2p_chan_list_has(isect, peer_op[3], peer_op[4])))
                    status = P2P_SC_NO_COMMON_CHANNELS;
            }
        }
    }
    // The peer owns the group being brought back, so this side names a channel it proposes and
    // tells the port about it.
    const bool foreign_reinvoke = reinvoke && !req->rx_own_group;
    int has_op = 0;
    UCHAR op_class = 0, op_chan = 0;
    if (p.op_chan_present) {
        has_op = 1;
        op_class = p.op_class;
        op_chan = p.op_chan;
    } else if (foreign_reinvoke && chosen) {
        has_op = 1;
        op_class = c_class;
        op_chan = c_chan;
    }
    attr_stage a;
    qfw_os_spin_lock(&prot->lock);
    ieee80211_p2p_add_status_attr(&a.w, status);
    ieee80211_p2p_add_config_timeout_attr(&a.w, p.go_timeout, p.client_timeout);
    if (has_op)
        ieee80211_p2p_add_operating_channel_attr(&a.w, prot->country, op_class, op_chan);
    if (p.group_bssid_present)
        ieee80211_p2p_add_group_bssid_attr(&a.w, p.group_bssid);
    if (status == 0 || status == 1) {
        // When the status is still accepting and restricted is set, c_class and c_chan have been
        // filled: the restricted case without a channel changed the status above.
        if (restricted) {
            const ieee80211_p2p_chan_list one = single_list(c_class, c_chan);
            ieee80211_p2p_add_channel_list_attr(&a.w, prot->country, &one);
        } else {
            ieee80211_p2p_add_channel_list_attr(&a.w, prot->country, isect);
        }
    }
    qfw_os_spin_unlock(&prot->lock);
    if (!finish_frame(req, P2P_PA_INVITE_RESP, &a))
        return P2P_STATUS_INVALID_PARAMETER;
    if (has_op && foreign_reinvoke)
        indicate_group_chan(prot, op_class, op_chan);
    return 0;
}

ULONG wlan_p2p_build_action_frame(wlan_p2p_prot *prot, wlan_p2p_tx_req *req)
{
    // At most one request is parked. It is completed as unsuccessful before the new one is built,
    // and the pointer is cleared first so that code reached from the completion does not find it
    // again.
    if (wlan_p2p_tx_req *parked = prot->parked) {
        prot->parked = nullptr;
        wlan_p2p_prot_complete_tx_req(prot, parked, P2P_STATUS_UNSUCCESSFUL);
    }
    const ULONG type = req->head.type;
    // These two types open a new exchange, so a group channel announced for an earlier one no
    // longer holds.
    if (type == P2P_REQ_GO_NEG_REQ || type == P2P_REQ_INVITE_REQ)
        indicate_group_chan(prot, 0, 0);
    ULONG status;
    switch (type) {
    case P2P_REQ_GO_NEG_REQ: {
        // A device tied to a channel the peer cannot use has nothing to offer.
        wlan_p2p_concurrent cc;
        wlan_p2p_prot_get_concurrent_channel(prot, &prot->chan_list, &cc);
        status = cc.restricted && !cc.has_chan ? P2P_STATUS_MEDIA_IN_USE : wlan_p2p_build_go_neg_req(prot, req);
        break;
    }
    case P2P_REQ_GO_NEG_RESP: status = wlan_p2p_build_go_neg_resp(prot, req); break;
    case P2P_REQ_GO_NEG_CONF: status = wlan_p2p_build_go_neg_conf(prot, req); break;
    case P2P_REQ_PROV_DISC_REQ: status = wlan_p2p_build_prov_disc_req(prot, req); break;
    case P2P_REQ_PROV_DISC_RESP: status = wlan_p2p_build_prov_disc_resp(prot, req); break;
    case P2P_REQ_INVITE_REQ: status = wlan_p2p_build_invite_req(prot, req); break;
    case P2P_REQ_INVITE_RESP: status = wlan_p2p_build_invite_resp(prot, req); break;
    default: status = P2P_STATUS_UNSUCCESSFUL; break;
    }
    // A failed build leaves before outstanding, cur_req and the timer are touched, so the request
    // was never taken over.
    if (status != 0)
        return status;
    UCHAR x = 0;
    for (int i = 0; i < 6; ++i)
        x ^= req->peer[i];
    // Folds the token, the low byte of the type and the XOR of the peer's address into one word.
    // Token 5, type 1 and an XOR of 0x2A give 0x2A0105.
    req->signature = req->dialog_token | (type & 0xFF) << 8 | static_cast<ULONG>(x) << 16;
    prot->cur_signature = req->signature;
    __atomic_add_fetch(&prot->outstanding, 1, __ATOMIC_ACQ_REL);
    // Counted from the start of the request and not of the frame, so the sent elements can be
    // found from the request's address alone.
    req->sent_ies_off = static_cast<ULONG>(offsetof(wlan_p2p_tx_req, frame)) + P2P_PA_HDR_LEN;
    req->sent_ies_len = req->frame_len > 7 ? req->frame_len - P2P_PA_HDR_LEN : 0;
    prot->retrans_budget = 80;
    prot->cur_peer_freq = req->peer_freq;
    prot->tx_phase = 2;
    prot->cur_req = req;
    // Armed last, once cur_req and the phase are set, so that an expiry finds the request it is
    // for.
    wlan_p2p_prot_arm_tx_expire(prot, req->timeout);
    return 0;
}

// ---- Send -------------------------------------------------------------------------------------------
void wlan_p2p_prot_tx_complete(ieee80211vap *, wbuf *, PVOID arg, const UCHAR *, const UCHAR *, const UCHAR *,
                               const ieee80211_tx_status *status)
{
    auto *req = static_cast<wlan_p2p_tx_req *>(arg);
    wlan_p2p_prot *prot = req->head.prot;
    // A missing status counts as a failure.
    const bool ok = status && !(status->flags & IEEE80211_TX_STATUS_FAILED);
    // The peer has the frame, so no retransmission may follow.
    if (ok)
        prot->retrans_budget = 0;
    // The result is posted to the protocol object instead of being completed in the transmit path.
    wlan_p2p_prot_post_tx_complete(prot, req, ok ? 0 : P2P_STATUS_TX_FAILED);
}

void wlan_p2p_prot_send_action(wlan_p2p_prot *prot, wlan_p2p_tx_req *req)
{
    const ULONG type = req->head.type;
    const bool response = type == P2P_REQ_GO_NEG_RESP || type == P2P_REQ_PROV_DISC_RESP || type == P2P_REQ_INVITE_RESP;
    // Responses carry this device's address as the third one; requests and the Confirmation carry
    // the peer's.
    const UCHAR *a3 = response ? dev_addr(prot) : req->peer;
    // A refused send posts the completion itself, so the request does not stay outstanding. This
    // relies on the transmit callback not running for a refused frame.
    if (wlan_send_mgmt_frame(prot->vap, req->peer_freq, wlan_p2p_prot_tx_complete, req, req->peer, dev_addr(prot), a3,
                             req->frame, req->frame_len) != 0)
        wlan_p2p_prot_post_tx_complete(prot, req, P2P_STATUS_UNSUCCESSFUL);
}

// ---- Frames answered by the protocol object ------------------------------------------------------------
namespace {

// A frame that no port request stands behind. It owns its body until the transmit completes, and
// own_frame_done then frees it whatever the result was.
struct own_frame {
    ULONG size;
    wlan_p2p_prot *prot;
    ULONG len;
    UCHAR body[P2P_FRAME_AREA];
};

void own_frame_done(ieee80211vap *, wbuf *, PVOID arg, const UCHAR *, const UCHAR *, const UCHAR *,
                    const ieee80211_tx_status *)
{
    OS_MEM_FREE(arg);
}

own_frame *own_frame_alloc(wlan_p2p_prot *prot)
{
    auto *f = static_cast<own_frame *>(OS_MEM_ALLOC(prot->os, sizeof(own_frame), 0));
    if (f) {
        std::memset(static_cast<void *>(f), 0, sizeof *f);
        f->size = sizeof *f;
        f->prot = prot;
    }
    return f;
}

// Takes over f in both cases: an accepted frame is freed by own_frame_done, a refused one here.
// The caller must not touch f afterwards.
int own_frame_send(wlan_p2p_prot *prot, own_frame *f, ULONG freq, const UCHAR dst[6], const UCHAR *bssid)
{
    const int rc = wlan_send_mgmt_frame(prot->vap, freq, own_frame_done, f, dst, dev_addr(prot), bssid, f->body,
                                        f->len);
    if (rc != 0)
        OS_MEM_FREE(f);
    return rc;
}

} // namespace

int wlan_p2p_send_dev_disc_resp(wlan_p2p_prot *prot, const UCHAR dst[6], UCHAR dialog_token, UCHAR status)
{
    own_frame *f = own_frame_alloc(prot);
    if (!f)
        return static_cast<int>(P2P_STATUS_INSUFFICIENT_RESOURCES);
    ie_writer w;
    ie_writer_init(&w, f->body, sizeof f->body);
    put_pa_header(&w, P2P_PA_DEV_DISC_RESP, dialog_token);
    // The element's length is not known yet; the returned byte is filled in by ie_writer_close_ie
    // after the status attribute.
    UCHAR *len_byte = ieee80211_p2p_add_ie_header(&w);
    ieee80211_p2p_add_status_attr(&w, status);
    ie_writer_close_ie(&w, len_byte, nullptr);
    f->len = ie_writer_len(&w);
    // The answer goes out even while the device vap is not up.
    const bool was_ready = ieee80211_vap_is_ready(prot->vap);
    // READY is raised just for this send and taken back below only if it was raised here, so a vap
    // that was up keeps its flag.
    if (!was_ready)
        ieee80211_vap_word_or(prot->vap->vap_state_flags, IEEE80211_VAP_READY);
    const int rc = own_frame_send(prot, f, 0, dst, nullptr);
    if (!was_ready)
        ieee80211_vap_word_and(prot->vap->vap_state_flags, ~IEEE80211_VAP_READY);
    return rc;
}

namespace {

// The ANQP vendor-specific element: info id, length, OUI, subtype, service
// update indicator, query data.
void put_anqp_vendor(ie_writer *w, USHORT sui, const UCHAR *data, ULONG len)
{
    ie_writer_put_le16(w, 0xDDDD);
    // Two bytes are reserved for the length and filled in at the end. Without data the count is 3
    // + 1 + 2 = 6, stored low byte first as 06 00.
    UCHAR *len_at = ie_writer_skip(w, 2);
    ie_writer_put_be24(w, IEEE80211_P2P_OUI);
    ie_writer_put_u8(w, IEEE80211_P2P_OUI_TYPE);
    ie_writer_put_le16(w, sui);
    if (data)
        ie_writer_put_bytes(w, data, len);
    // After an overflow the reserved bytes may not exist, so the length is written only while the
    // writer is good.
    if (ie_writer_ok(w)) {
        const ULONG n = static_cast<ULONG>(w->cur - len_at - 2);
        len_at[0] = static_cast<UCHAR>(n);
        len_at[1] = static_cast<UCHAR>(n >> 8);
    }
}

// Fills a length reserved with ie_writer_skip once the content behind it is written; the two
// length bytes do not count themselves. Around an empty vendor element of 4 + 6 bytes it stores
// 10.
void close_le16(ie_writer *w, UCHAR *len_at)
{
    if (!ie_writer_ok(w))
        return;
    const ULONG n = static_cast<ULONG>(w->cur - len_at - 2);
    len_at[0] = static_cast<UCHAR>(n);
    len_at[1] = static_cast<UCHAR>(n >> 8);
}

} // namespace

int wlan_p2p_send_gas_initial_req(wlan_p2p_prot *prot, const UCHAR dst[6], ULONG freq)
{
    own_frame *f = own_frame_alloc(prot);
    if (!f)
        return static_cast<int>(P2P_STATUS_INSUFFICIENT_RESOURCES);
    ie_writer w;
    ie_writer_init(&w, f->body, sizeof f->body);
    static const UCHAR head[] = {IEEE80211_ACTION_CAT_PUBLIC, IEEE80211_PA_GAS_INITIAL_REQ, 0, 0x6C, 0x02, 0x00, 0x00};
    ie_writer_put_bytes(&w, head, sizeof head);
    UCHAR *qlen = ie_writer_skip(&w, 2);
    put_anqp_vendor(&w, 0, nullptr, 0);
    close_le16(&w, qlen);
    f->len = ie_writer_len(&w);
    // A request names the addressed device in the third address as well; the response below uses
    // this device's own.
    return own_frame_send(prot, f, freq, dst, dst);
}

int wlan_p2p_send_gas_initial_resp(wlan_p2p_prot *prot, const UCHAR dst[6], ULONG freq, UCHAR dialog_token,
                                   USHORT status, USHORT comeback, USHORT sui, const UCHAR *anqp, ULONG anqp_len)
{
    own_frame *f = own_frame_alloc(prot);
    if (!f)
        return static_cast<int>(P2P_STATUS_INSUFFICIENT_RESOURCES);
    ie_writer w;
    ie_writer_init(&w, f->body, sizeof f->body);
    ie_writer_put_u8(&w, IEEE80211_ACTION_CAT_PUBLIC);
    ie_writer_put_u8(&w, IEEE80211_PA_GAS_INITIAL_RESP);
    ie_writer_put_u8(&w, dialog_token);
    ie_writer_put_le16(&w, status);
    ie_writer_put_le16(&w, comeback);
    static const UCHAR adv[] = {0x6C, 0x02, 0x7F, 0x00};
    ie_writer_put_bytes(&w, adv, sizeof adv);
    UCHAR *rlen = ie_writer_skip(&w, 2);
    // A null pointer leaves the response length at 0, while a non-null pointer with length 0 still
    // writes the vendor element without data.
    if (anqp)
        put_anqp_vendor(&w, sui, anqp, anqp_len);
    close_le16(&w, rlen);
    // The answer's length comes from the caller, so the body may overflow; the frame is then freed
    // here because own_frame_send never gets it.
    if (!ie_writer_ok(&w)) {
        OS_MEM_FREE(f);
        return static_cast<int>(P2P_STATUS_INVALID_PARAMETER);
    }
    f->len = ie_writer_len(&w);
    return own_frame_send(prot, f, freq, dst, dev_addr(prot));
}

// ---- Receive ----------------------------------------------------------------------------------------
namespace {

// The transmitter's address is the second of three and starts at byte 10, the third address at
// byte 16. Both rely on wlan_p2p_recv_action_frame having checked for a full 24-byte header.
const UCHAR *frame_ta(const wlan_p2p_dev_event *ev) { return ev->frame + 10; }
const UCHAR *frame_a3(const wlan_p2p_dev_event *ev) { return ev->frame + 16; }

// A record with the frame's elements (everything behind the dialog token)
// copied behind it, parsed from the copy; null when memory is short or
// the elements do not parse.
wlan_p2p_rx_record *record_alloc(wlan_p2p_prot *prot, const UCHAR *body, ULONG len)
{
    if (!body || len == 0)
        return nullptr;
    // body starts at the dialog token, so one byte is not part of the elements. The record itself
    // gets one spare zero byte behind them.
    const ULONG ies_len = len - 1;
    const ULONG size = static_cast<ULONG>(offsetof(wlan_p2p_rx_record, ies)) + ies_len + 1;
    auto *rec = static_cast<wlan_p2p_rx_record *>(OS_MEM_ALLOC(prot->os, size, 0));
    if (!rec)
        return nullptr;
    // The zeroes are the defaults the receivers build on: not valid, list not usable, not a
    // reinvocation.
    std::memset(static_cast<void *>(rec), 0, size);
    rec->ies_len = ies_len;
    std::memcpy(rec->ies, body + 1, ies_len);
    // Parsed from the copy, so that the record stands without the frame.
    rec->parse.dialog_token = body[0];
    if (ieee80211_p2p_parse_ies(prot->os, prot->ic, rec->ies, ies_len, &rec->parse) != 0) {
        OS_MEM_FREE(rec);
        return nullptr;
    }
    return rec;
}

// Call this after valid has been worked out: a broken list clears valid, and a later assignment
// would undo that. Without a list attribute it changes nothing and chan_list_usable stays 0.
void parse_peer_list(wlan_p2p_prot *prot, wlan_p2p_rx_record *rec)
{
    const ieee80211_p2p_parse_result &r = rec->parse;
    if (!r.channel_list)
        return;
    if (ieee80211_p2p_parse_channel_list(r.channel_list, r.channel_list_len, &rec->chan_list, rec->country) != 0) {
        rec->valid = 0;
        return;
    }
    rec->chan_list_usable = list_usable(prot, rec->country);
}

// Indicates a record kept for a response (kinds 1, 2, 4, 6) and frees it.
void indicate_record(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, wlan_p2p_rx_record *rec, ULONG kind,
                     bool with_a3)
{
    wlan_p2p_rx_indication &ind = rec->ind;
    ind.kind = 1;
    ind.frame_kind = kind;
    std::memcpy(ind.ta, frame_ta(ev), 6);
    // Where the caller does not ask for the third address, the field keeps its zeroes.
    if (with_a3)
        std::memcpy(ind.a3, frame_a3(ev), 6);
    ind.dialog_token = rec->parse.dialog_token;
    ind.rec = rec;
    ind.ies = rec->ies;
    ind.ies_len = rec->ies_len;
    rec->rx_freq = ev->freq;
    // The port hands the request context on and gives it back with its
    // answer: the record stays kept under an id until then (or until it
    // ages out), and the port never holds its address.
    ind.ctx = wlan_p2p_prot_keep_rx_record(prot, rec);
    // No id means the record could not be kept for a later answer, so the frame is dropped without
    // an indication.
    if (!ind.ctx) {
        wlan_p2p_rx_record_free(rec);
        return;
    }
    indicate(prot, &ind);
    ind.rec = nullptr;
}

// Indicates a frame nobody answers (kinds 3, 5, 7) with its elements.
void indicate_plain(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len, ULONG kind,
                    UCHAR status, bool with_a3)
{
    if (len == 0)
        return;
    const ULONG ies_len = len - 1;
    // One allocation holds the indication and the elements behind it. It is freed as soon as the
    // port has returned, unlike a kept record.
    const ULONG size = static_cast<ULONG>(sizeof(wlan_p2p_rx_indication)) + ies_len;
    auto *ind = static_cast<wlan_p2p_rx_indication *>(OS_MEM_ALLOC(prot->os, size, 0));
    if (!ind)
        return;
    std::memset(static_cast<void *>(ind), 0, size);
    UCHAR *copy = reinterpret_cast<UCHAR *>(ind + 1);
    std::memcpy(copy, body + 1, ies_len);
    ind->kind = 1;
    ind->frame_kind = kind;
    std::memcpy(ind->ta, frame_ta(ev), 6);
    if (with_a3)
        std::memcpy(ind->a3, frame_a3(ev), 6);
    ind->dialog_token = body[0];
    ind->status = status;
    ind->ies = copy;
    ind->ies_len = ies_len;
    indicate(prot, ind);
    OS_MEM_FREE(ind);
}

// Whether the elements parse: a frame that does not is dropped.
bool parses(wlan_p2p_prot *prot, const UCHAR *body, ULONG len, ieee80211_p2p_parse_result *r)
{
    // On success r owns memory, and the caller has to release it with
    // ieee80211_p2p_parse_result_free.
    return ieee80211_p2p_parse_action_ies(prot->os, prot->ic, body, len, r) == 0;
}

} // namespace

void wlan_p2p_rx_record_free(wlan_p2p_rx_record *rec)
{
    if (!rec)
        return;
    // The parse result has memory of its own and sits inside the record, so it must go first.
    ieee80211_p2p_parse_result_free(&rec->parse);
    OS_MEM_FREE(rec);
}

void wlan_p2p_recv_go_neg_req(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len)
{
    wlan_p2p_rx_record *rec = record_alloc(prot, body, len);
    if (!rec)
        return;
    const ieee80211_p2p_parse_result &r = rec->parse;
    rec->frame_kind = P2P_REQ_GO_NEG_REQ;
    // Checks the mandatory attributes, that the device address inside equals the transmitter, and
    // that a status, if present, is 0. An intent byte of 31 passes and 32 does not. An invalid
    // request is still indicated, and valid = 0 later turns an accepting answer into a refusal.
    rec->valid = (!r.go_intent || r.go_intent[0] < 32) && r.listen_channel && r.operating_channel &&
                 r.channel_list && r.intended_addr && r.device_info &&
                 std::memcmp(r.p2p_device_addr, frame_ta(ev), 6) == 0 && (!r.status || r.status[0] == 0);
    if (r.go_intent)
        rec->go_intent = r.go_intent[0];
    parse_peer_list(prot, rec);
    indicate_record(prot, ev, rec, P2P_REQ_GO_NEG_REQ, false);
}

void wlan_p2p_recv_go_neg_resp(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len)
{
    wlan_p2p_rx_record *rec = record_alloc(prot, body, len);
    if (!rec)
        return;
    const ieee80211_p2p_parse_result &r = rec->parse;
    rec->frame_kind = P2P_REQ_GO_NEG_RESP;
    // A refusal needs nothing beyond its status; the other attributes are required only when the
    // peer reports success.
    rec->valid = r.status && (r.status[0] != 0 || (r.intended_addr && r.go_intent && r.go_intent[0] < 32 &&
                                                   r.channel_list));
    if (r.go_intent)
        rec->go_intent = r.go_intent[0];
    parse_peer_list(prot, rec);
    // Must come after valid is computed: with the status already rewritten, a success lacking its
    // attributes would pass as a complete refusal.
    if (prot->ic->ic_p2p_status_report && r.status && r.status[0] == 0) {
        // The record says what its elements say: the port reads the one and
        // hands the other up. The parse's attributes are the record's own
        // gathered copy of the elements' payloads.
        ieee80211_p2p_hack_p2p_ie_status_code(rec->ies, rec->ies_len, P2P_SC_INFO_UNAVAILABLE);
        *const_cast<UCHAR *>(r.status) = P2P_SC_INFO_UNAVAILABLE;
    }
    indicate_record(prot, ev, rec, P2P_REQ_GO_NEG_RESP, false);
}

void wlan_p2p_recv_go_neg_conf(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len)
{
    ieee80211_p2p_parse_result r;
    if (!parses(prot, body, len, &r))
        return;
    // A Confirmation without its Status still reaches the port, as one
    // that failed for invalid parameters.
    const UCHAR status = r.status ? r.status[0] : static_cast<UCHAR>(P2P_SC_INVALID_PARAMS);
    // status was copied out above because r.status points into what is released here.
    ieee80211_p2p_parse_result_free(&r);
    indicate_plain(prot, ev, body, len, P2P_REQ_GO_NEG_CONF, status, false);
}

void wlan_p2p_recv_invite_req(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len)
{
    wlan_p2p_rx_record *rec = record_alloc(prot, body, len);
    if (!rec)
        return;
    const ieee80211_p2p_parse_result &r = rec->parse;
    rec->frame_kind = P2P_REQ_INVITE_REQ;
    rec->valid = r.group_id && r.channel_list && r.invitation_flags;
    // May clear valid, so it stands before the block that goes on only with a valid record.
    parse_peer_list(prot, rec);
    if (rec->valid) {
        UCHAR go_addr[6];
        const UCHAR *ssid = nullptr;
        ULONG ssid_len = 0;
        ieee80211_p2p_parse_group_id(r.group_id, r.group_id_len, go_addr, &ssid, &ssid_len);
        rec->reinvoke = r.invitation_flags[0] & 1;
        rec->own_group = std::memcmp(go_addr, dev_addr(prot), 6) == 0;
        // An invitation into a running group is useless without the group's channel; for a
        // reinvocation the channel can still be settled in the answer.
        if (!rec->reinvoke && !r.operating_channel) {
            rec->valid = 0;
        } else if (r.operating_channel && !rec->own_group) {
            const UCHAR *oc = r.operating_channel;
            const int f = wlan_p2p_opclass_freq(oc, oc[3], oc[4]);
            // Remembers under its SSID where the peer's group runs. An operating class and channel
            // that yield no frequency are not stored.
            if (f > 0)
                wlan_p2p_group_chan_cache_add(prot, nullptr, ssid, ssid_len, static_cast<ULONG>(f));
        }
    }
    indicate_record(prot, ev, rec, P2P_REQ_INVITE_REQ, true);
}

void wlan_p2p_recv_invite_resp(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len)
{
    ieee80211_p2p_parse_result r;
    if (!parses(prot, body, len, &r))
        return;
    // The parse served as a check only; indicate_plain makes its own copy of the elements.
    ieee80211_p2p_parse_result_free(&r);
    indicate_plain(prot, ev, body, len, P2P_REQ_INVITE_RESP, 0, true);
}

void wlan_p2p_recv_prov_disc_req(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len)
{
    wlan_p2p_rx_record *rec = record_alloc(prot, body, len);
    if (!rec)
        return;
    rec->frame_kind = 0;
    // Parsing is the sole condition here, so the record is valid as soon as it exists.
    rec->valid = 1;
    indicate_record(prot, ev, rec, P2P_REQ_PROV_DISC_REQ, true);
}

void wlan_p2p_recv_prov_disc_resp(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len)
{
    ieee80211_p2p_parse_result r;
    if (!parses(prot, body, len, &r))
        return;
    ieee80211_p2p_parse_result_free(&r);
    indicate_plain(prot, ev, body, len, P2P_REQ_PROV_DISC_RESP, 0, true);
}

void wlan_p2p_recv_dev_disc_req(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len)
{
    wlan_p2p_rx_record *rec = record_alloc(prot, body, len);
    if (!rec)
        return;
    // This record does not pass through indicate_record, so the address and token that
    // wlan_p2p_dev_disc_resp_complete needs for the answer are filled in by hand.
    std::memcpy(rec->ind.ta, frame_ta(ev), 6);
    rec->ind.dialog_token = rec->parse.dialog_token;
    rec->rx_freq = ev->freq;
    // Without a device id there is no client to look for, and the request is dropped without an
    // answer.
    if (!rec->parse.device_id) {
        wlan_p2p_rx_record_free(rec);
        return;
    }
    UCHAR client[6];
    std::memcpy(client, rec->parse.device_id, 6);
    // On 0 the record has been handed over with the request and must not be touched here; on
    // failure it is answered and freed at once.
    if (wlan_p2p_GO_send_go_disc_req(prot, client, rec) != 0)
        wlan_p2p_dev_disc_resp_complete(prot, rec, P2P_SC_UNABLE_TO_ACCOMMODATE);
}

// Takes over the record and frees it, after the send has read the address and token out of it.
void wlan_p2p_dev_disc_resp_complete(wlan_p2p_prot *prot, wlan_p2p_rx_record *rec, UCHAR status)
{
    wlan_p2p_send_dev_disc_resp(prot, rec->ind.ta, rec->ind.dialog_token, status);
    wlan_p2p_rx_record_free(rec);
}

void wlan_p2p_recv_public_action(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, UCHAR subtype, const UCHAR *body,
                                 ULONG len)
{
    switch (subtype) {
    case P2P_PA_GO_NEG_REQ:
        // A peer opening a new exchange makes an earlier group channel void, just as an own
        // request does in wlan_p2p_build_action_frame.
        indicate_group_chan(prot, 0, 0);
        wlan_p2p_recv_go_neg_req(prot, ev, body, len);
        break;
    case P2P_PA_GO_NEG_RESP: wlan_p2p_recv_go_neg_resp(prot, ev, body, len); break;
    case P2P_PA_GO_NEG_CONF: wlan_p2p_recv_go_neg_conf(prot, ev, body, len); break;
    case P2P_PA_INVITE_REQ:
        indicate_group_chan(prot, 0, 0);
        wlan_p2p_recv_invite_req(prot, ev, body, len);
        break;
    case P2P_PA_INVITE_RESP: wlan_p2p_recv_invite_resp(prot, ev, body, len); break;
    case P2P_PA_DEV_DISC_REQ:
        if (prot->ic->ic_p2p_enabled)
            wlan_p2p_recv_dev_disc_req(prot, ev, body, len);
        break;
    case P2P_PA_DEV_DISC_RESP: break; // accepted and ignored
    case P2P_PA_PROV_DISC_REQ: wlan_p2p_recv_prov_disc_req(prot, ev, body, len); break;
    case P2P_PA_PROV_DISC_RESP: wlan_p2p_recv_prov_disc_resp(prot, ev, body, len); break;
    default: break;
    }
}

void wlan_p2p_recv_action_frame(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev, const UCHAR *body, ULONG len)
{
    // Seven bytes cover what both branches read at fixed places, and the header length is needed
    // for the addresses taken from ev->frame later.
    if (!body || len < 7 || body[0] != IEEE80211_ACTION_CAT_PUBLIC || !ev || !ev->frame || ev->frame_len < HDR_LEN)
        return;
    if (body[1] == IEEE80211_PA_VENDOR) {
        // The eighth byte is the dialog token, so the handlers get at least one byte: a body of 8
        // is passed on as length 1, a token without elements.
        if (len >= 8 && std::memcmp(body + 2, P2P_OUI_BYTES, 4) == 0)
            wlan_p2p_recv_public_action(prot, ev, body[6], body + 7, len - 7);
    } else if (body[1] == IEEE80211_PA_GAS_INITIAL_REQ && prot->ic->ic_p2p_enabled) {
        static const UCHAR kEmpty[1] = {0};
        // Answers at once without asking the port. kEmpty is non-null with length 0 on purpose:
        // the reply then carries the vendor element with no service data.
        wlan_p2p_send_gas_initial_resp(prot, frame_ta(ev), ev->freq, body[2], 0, 1, 1, kEmpty, 0);
    }
}
