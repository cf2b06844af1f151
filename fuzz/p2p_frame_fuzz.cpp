// Fuzz target: Wi-Fi Direct elements and public action frames from the
// air. The bytes go, in a buffer of exactly their size, to the element
// parser and its helpers, and as an action body to the protocol object's
// receive path; every received request is answered by building its
// response from the channel list it carried.
//   [mode][flags][bytes...]
// mode bit 0: the bytes are elements (else an action body); bits 1-2 the
// frame kind asked of the device-address hook; flags bit 0: the device
// answers Device Discoverability and GAS requests; bit 1: status report;
// bit 2: a running vap on channel 6.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>
#include "support/fuzz_input.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_var.h"
#include "umac/p2p/ieee80211_p2p_action.h"

namespace {

template <typename T>
struct zeroed {
    T *p;
    zeroed() : p(static_cast<T *>(::operator new(sizeof(T)))) { std::memset(static_cast<void *>(p), 0, sizeof(T)); }
    ~zeroed() { ::operator delete(p); }
};

// What the port would do with a received request: answer it from the
// record while it is valid.
void port_cb(PVOID ctx, PVOID record)
{
    auto *prot = static_cast<wlan_p2p_prot *>(ctx);
    if (*static_cast<ULONG *>(record) != 1)
        return;
    auto *ind = static_cast<wlan_p2p_rx_indication *>(record);
    wlan_p2p_rx_record *rec = ind->ctx;
    if (!rec)
        return;
    static const ULONG answer[] = {0, 2, 3, 0, 5, 0, 7};
    const ULONG kind = rec->frame_kind == 0 ? 4 : rec->frame_kind;
    if (kind > 6 || !answer[kind])
        return;
    wlan_p2p_action_params p{};
    p.type = answer[kind];
    p.u.resp.status = rec->valid ? 0 : 1;
    p.u.resp.rx_valid = rec->valid;
    p.u.resp.will_be_go = rec->go_intent & 1;
    if (const UCHAR *oc = rec->parse.operating_channel) {
        p.u.resp.rx_op_chan_present = 1;
        std::memcpy(p.u.resp.rx_op_chan, oc, 5);
    }
    wlan_p2p_tx_req *req = wlan_p2p_tx_req_alloc(prot, &p, rec->ies, rec->ies_len);
    if (!req)
        return;
    std::memcpy(req->peer, ind->ta, 6);
    req->dialog_token = ind->dialog_token;
    if (rec->chan_list_usable) {
        req->rx_list_usable = 1;
        req->rx_list = rec->chan_list;
        wlan_p2p_chan_list_intersect(&prot->chan_list, &rec->chan_list, &req->isect);
    }
    req->rx_reinvoke = rec->reinvoke;
    req->rx_own_group = rec->own_group;
    if (wlan_p2p_build_action_frame(prot, req) == 0)
        wlan_p2p_prot_complete_tx_req(prot, req, 0);
    else
        OS_MEM_FREE(req);
}

} // namespace

int wyn_fuzz_p2p_frame(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    const UCHAR mode = in.u8();
    const UCHAR flags = in.u8();
    NDIS_HANDLE handle{};
    zeroed<ieee80211com> ic;
    zeroed<ieee80211vap> devvap, other;
    zeroed<wlan_p2p_prot> prot;
    zeroed<wlan_p2p_device> device;
    ic.p->ic_osdev = &handle;
    ic.p->ic_p2p_enabled = flags & 1;
    ic.p->ic_p2p_status_report = (flags >> 1) & 1;
    ieee80211_channel *c6 = &ic.p->ic_channels[ic.p->ic_nchans++];
    c6->chan_freq = 2437;
    c6->chan_ieee = 6;
    c6->chan_flags = IEEE80211_CHAN_G;
    qfw_os_spinlock_init(&ic.p->ic_lock);
    devvap.p->vap_ic = ic.p;
    devvap.p->vap_myaddr[0] = 0x02;
    devvap.p->vap_myaddr[5] = 0x01;
    ic.p->ic_vaps = devvap.p;
    if (flags & 4) {
        other.p->vap_ic = ic.p;
        other.p->vap_state_flags = IEEE80211_VAP_RUNNING;
        other.p->vap_bsschan = c6;
        devvap.p->vap_next = other.p;
    }
    device.p->vap = devvap.p;
    wlan_p2p_prot *pr = prot.p;
    pr->os = ic.p->ic_osdev;
    pr->device = device.p;
    pr->vap = devvap.p;
    pr->ic = ic.p;
    qfw_os_spinlock_init(&pr->lock);
    pr->cb = port_cb;
    pr->cb_ctx = pr;
    std::memcpy(pr->country, "XX\x04", 3);
    pr->listen_class = 81;
    pr->listen_chan = 6;
    pr->op_class = 81;
    pr->op_chan = 11;
    for (UCHAR ch = 1; ch <= 11; ++ch)
        wlan_p2p_chan_list_add(&pr->chan_list, 81, ch);
    wlan_p2p_chan_list_add(&pr->chan_list, 115, 36);

    const uint8_t *rest = nullptr;
    const size_t n = in.take(in.left(), &rest);
    // Exactly the input's size, so that a read past it is caught.
    auto buf = std::make_unique<UCHAR[]>(n ? n : 1);
    if (n)
        std::memcpy(buf.get(), rest, n);
    const ULONG len = static_cast<ULONG>(n);

    if (mode & 1) {
        ieee80211_p2p_parse_result res{};
        if (ieee80211_p2p_parse_ies(pr->os, ic.p, buf.get(), len, &res) == 0) {
            ieee80211_p2p_chan_list list;
            UCHAR country[3], addr[6], dc, gc;
            const UCHAR *ssid = nullptr;
            ULONG ssid_len = 0;
            if (res.channel_list)
                ieee80211_p2p_parse_channel_list(res.channel_list, res.channel_list_len, &list, country);
            if (res.group_id)
                ieee80211_p2p_parse_group_id(res.group_id, res.group_id_len, addr, &ssid, &ssid_len);
            if (res.noa) {
                ieee80211_p2p_noa noa;
                ieee80211_p2p_parse_noa(res.noa, res.noa_count, &noa);
            }
            if (res.capability)
                ieee80211_p2p_get_capability(res.capability, &dc, &gc);
            ieee80211_p2p_parse_result_free(&res);
        }
        UCHAR addr[6];
        static const ULONG kinds[] = {0x80, 0x50, 0x40, 0xD0};
        ieee80211_p2p_get_device_addr_from_frame(ic.p, buf.get(), len, kinds[(mode >> 1) & 3], pr->os, addr);
        ieee80211_p2p_hack_p2p_ie_status_code(buf.get(), len, 1);
        iebuf *g = ieee80211_get_vendor_ies(pr->os, buf.get(), len, IEEE80211_P2P_OUI, IEEE80211_P2P_OUI_TYPE);
        iebuf_free(g);
    } else {
        // The whole frame for the recognisers and the receive event.
        std::vector<UCHAR> f(24, 0);
        f[0] = 0xD0;
        f[10] = 0x02;
        f[15] = 0x02;
        f[16] = 0x02;
        f.insert(f.end(), buf.get(), buf.get() + n);
        auto frame = std::make_unique<UCHAR[]>(f.size());
        std::memcpy(frame.get(), f.data(), f.size());
        UCHAR st = 0, tok = 0;
        const UCHAR *ies = nullptr;
        ULONG ies_len = 0;
        ieee80211_p2p_is_public_action(frame.get(), static_cast<ULONG>(f.size()), &st, &tok);
        ieee80211_p2p_is_p2p_action(frame.get(), static_cast<ULONG>(f.size()), &st, &ies, &ies_len, &tok);
        wlan_p2p_dev_event ev{7, frame.get(), static_cast<ULONG>(f.size()), static_cast<USHORT>((mode & 2) ? 2437 : 0)};
        wlan_p2p_recv_action_frame(pr, &ev, frame.get() + 24, len);
    }
    qfw_os_lock_destroy(&pr->lock);
    qfw_os_lock_destroy(&ic.p->ic_lock);
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_p2p_frame(d, n); }
#endif
