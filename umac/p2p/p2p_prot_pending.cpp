// Least forms of what the Wi-Fi Direct frames call of the protocol
// object's state machine, its request records, its peer search and the
// group owner, until those land.
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/p2p/ieee80211_p2p_prot.h"

// The discovery machine ends a request on TX_COMPLETE; until it lands the
// request ends at once.
void wlan_p2p_prot_post_tx_complete(wlan_p2p_prot *prot, wlan_p2p_tx_req *req, ULONG status)
{
    if (prot->cur_req == req)
        prot->cur_req = nullptr;
    wlan_p2p_prot_complete_tx_req(prot, req, status);
}

void wlan_p2p_prot_complete_tx_req(wlan_p2p_prot *prot, wlan_p2p_tx_req *req, ULONG status)
{
    wlan_p2p_tx_completion &c = req->completion;
    c.kind = 0;
    c.type = req->head.type;
    c.port_req = req->port_req;
    if (req->signature && req->signature == prot->cur_signature) {
        wlan_p2p_prot_stop_tx_expire(prot);
        prot->cur_signature = 0;
    }
    std::memcpy(c.peer, req->peer, 6);
    std::memcpy(c.ra, req->ra, 6);
    c.dialog_token = req->dialog_token;
    c.status = status;
    c.ies = req->sent_ies_len ? reinterpret_cast<const UCHAR *>(req) + req->sent_ies_off : nullptr;
    c.ies_len = req->sent_ies_len;
    if (req->signature)
        __atomic_sub_fetch(&prot->outstanding, 1, __ATOMIC_ACQ_REL);
    if (prot->cb)
        prot->cb(prot->cb_ctx, &c);
    OS_MEM_FREE(req);
}

void wlan_p2p_prot_arm_tx_expire(wlan_p2p_prot *, ULONG) {}
void wlan_p2p_prot_stop_tx_expire(wlan_p2p_prot *) {}
void wlan_p2p_prot_group_chan_cache_add(wlan_p2p_prot *prot, const UCHAR *ssid, ULONG ssid_len, ULONG freq)
{
    if (ssid_len > sizeof prot->group_chan[0].ssid)
        return;
    auto &e = prot->group_chan[prot->group_chan_next++ % 2];
    std::memset(e.ssid, 0, sizeof e.ssid);
    if (ssid_len)
        std::memcpy(e.ssid, ssid, ssid_len);
    e.ssid_len = ssid_len;
    e.freq = freq;
}

// No group to ask yet: the requester is told at once that its client
// cannot be reached.
int wlan_p2p_GO_send_go_disc_req(wlan_p2p_prot *, const UCHAR *, wlan_p2p_rx_record *) { return -1; }
