// Fuzz target: a beacon or probe-response body from the air into the parse
// record, and an accepted one on into the station's beacon handling as its
// scan entry. The body sits in a buffer of exactly its size, so a read past
// an element at the frame's end is caught.
//   [device flags][node flags][body...]
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>
#include "support/fuzz_input.h"
#include "umac/ieee80211_beacon_parse.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

// Raw zeroed storage for a driver struct: no constructor or destructor of T runs, so whatever
// needs more than zero bytes, such as the locks, must be set up by hand. The holder owns the
// memory and frees it at scope end.
template <typename T>
struct bcn_zeroed {
    T *p;
    bcn_zeroed() : p(static_cast<T *>(::operator new(sizeof(T)))) { std::memset(static_cast<void *>(p), 0, sizeof(T)); }
    ~bcn_zeroed() { ::operator delete(p); }
};

// The same address goes into the node's bssid, the header's transmitter and BSSID fields and the
// scan entry, so the frame appears to come from the station's own BSS.
const UCHAR BCN_FUZZ_AP[6] = {0x02, 0x5A, 0x11, 0x01, 0x02, 0x03};

// Whole element of an HT body slot.
const UCHAR *bcn_whole(const UCHAR *body) { return body ? body - 2 : nullptr; }

} // namespace

int wyn_fuzz_beacon_parse(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    const UCHAR dev = in.u8();
    const UCHAR node = in.u8();
    bcn_zeroed<ieee80211com> ic;
    bcn_zeroed<ieee80211vap> vap;
    bcn_zeroed<ieee80211_node> ni;
    qfw_os_spinlock_init(&ic.p->ic_lock);
    qfw_os_spinlock_init(&vap.p->vap_lock);
    qfw_os_spinlock_init(&vap.p->vap_csa_lock);
    // Steps through channels 1, 6 and 11, giving 2412, 2437 and 2462 MHz (2407 + 5 * 6 = 2437).
    // They fill indexes 0 to 2, so channel 36 lands at index 3.
    for (UCHAR n = 1; n <= 11; n = static_cast<UCHAR>(n + 5)) {
        ieee80211_channel *c = &ic.p->ic_channels[ic.p->ic_nchans++];
        c->chan_ieee = n;
        c->chan_freq = static_cast<USHORT>(2407 + 5 * n);
        c->chan_flags = IEEE80211_CHAN_G;
    }
    ieee80211_channel *a = &ic.p->ic_channels[ic.p->ic_nchans++];
    a->chan_ieee = 36;
    a->chan_freq = 5180;
    a->chan_flags = IEEE80211_CHAN_A | ((dev & 0x40) ? IEEE80211_CHAN_HT40PLUS : 0);
    // Index 1 is channel 6, the 2.4 GHz alternative to channel 36.
    ic.p->ic_curchan = (dev & 0x1) ? a : &ic.p->ic_channels[1];
    ic.p->ic_modecaps = (dev & 0x2) ? 0x1FFEu : 0x0Eu;
    ic.p->ic_phytype = (dev & 0x4) ? IEEE80211_PHYTYPE_FH : 0;
    ic.p->ic_flags_ext = (dev & 0x8) ? IEEE80211_FEXT_VENDOR_HT : 0;
    ic.p->ic_chan_from_beacon = (dev & 0x10) ? 1 : 0;
    ic.p->ic_bcn_wake = (dev & 0x80) ? 1 : 0;
    vap.p->vap_ic = ic.p;
    vap.p->vap_opmode = IEEE80211_M_STA;
    vap.p->vap_flags = (dev & 0x20) ? IEEE80211_VAPF_CONNECTED : 0;
    vap.p->vap_bsschan = ic.p->ic_curchan;
    vap.p->vap_bss = ni.p;
    vap.p->vap_state_flags = IEEE80211_VAP_RUNNING;
    ni.p->vap = vap.p;
    ni.p->ic = ic.p;
    // One reference stands for vap_bss, so balanced takes and releases never bring the count to
    // zero.
    ni.p->refcount = 1;
    // The shift binds tighter than the OR: node 0x05 gives 0xC000 | 0x14 = 0xC014. The same low
    // bits also choose the node flags below, here HT and QoS.
    ni.p->associd = static_cast<USHORT>(0xC000 | (node & 0x3F) << 2);
    ni.p->flags = static_cast<LONG>((node & 0x1 ? IEEE80211_NODE_HT : 0) | (node & 0x2 ? IEEE80211_NODE_UAPSD : 0) |
                                    (node & 0x4 ? IEEE80211_NODE_QOS : 0));
    ni.p->chan = ic.p->ic_curchan;
    ni.p->intval = 100;
    std::memcpy(ni.p->bssid, BCN_FUZZ_AP, 6);

    const uint8_t *rest = nullptr;
    const size_t n = in.take(in.left(), &rest);
    // Header and body as received: the body in a buffer of its own size.
    std::vector<UCHAR> frame(24 + n, 0);
    frame[0] = 0x80;
    std::memcpy(&frame[10], BCN_FUZZ_AP, 6);
    std::memcpy(&frame[16], BCN_FUZZ_AP, 6);
    if (n)
        std::memcpy(&frame[24], rest, n);
    // An empty body still gets one byte of storage, while the parser is told the true length of 0.
    auto body = std::make_unique<UCHAR[]>(n ? n : 1);
    if (n)
        std::memcpy(body.get(), rest, n);
    scan_entry_parameters p{};
    if (ieee80211_parse_beacon(vap.p, body.get(), frame.data(), static_cast<ULONG>(n), 0x80, &p) != 0)
        return 0;

    ieee80211_scan_entry se{};
    std::memcpy(se.se_bssid, BCN_FUZZ_AP, 6);
    se.se_capinfo = p.capability_information;
    se.se_intval = p.beacon_interval;
    se.se_erp = p.erp;
    se.se_chan = p.channel;
    se.se_phymode = p.phymode;
    const ieee80211_beacon_ie_list &l = p.ie_list;
    // The slot points at the element's ID byte: for 00 03 61 62 63 the name starts at 61 and its
    // length is 3. Without the element, both fields stay zero.
    if (l.ssid) {
        se.se_ssid = l.ssid + 2;
        se.se_ssid_len = l.ssid[1];
    }
    // The pointers are stored without copying, so the memory behind them must outlive the handler
    // call below.
    se.se_rates = l.rates;
    se.se_xrates = l.xrates;
    se.se_htcap = bcn_whole(l.htcap);
    se.se_htinfo = bcn_whole(l.htinfo);
    se.se_rsn = l.rsn;
    se.se_wmeinfo = l.wmeinfo;
    se.se_wmeparam = l.wmeparam;
    se.se_tim = l.tim;
    se.se_csa = l.csa;
    se.se_xcsa = l.xcsa;
    se.se_quiet = l.quiet;
    wbuf w{};
    w.base = w.data = frame.data();
    w.end = frame.data() + frame.size();
    // The length field has 16 bits: uncapped, a frame of 65536 bytes would be recorded as 0.
    w.pkt_len = static_cast<USHORT>(frame.size() > 0xFFFF ? 0xFFFF : frame.size());
    ieee80211_rx_status rs{};
    rs.rxs_rate_kbps = node & 0x8 ? 5500 : 0;
    ieee80211_recv_beacon_sta(ni.p, &w, 0x80, &rs, &se);
    return 0;
}

#ifdef WYN_LIBFUZZER
// Rejected and accepted bodies both return 0, so libFuzzer may keep either in its corpus.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_beacon_parse(d, n); }
#endif
