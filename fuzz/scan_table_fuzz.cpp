// Fuzz target: a run of beacons and probe responses from the air into a
// station vap's scan table, each body in a buffer of exactly its size, with
// the channel moving between frames and references held across updates;
// every resulting entry is read back through its accessors.
//   [device flags] then per frame: [control][rssi][length lo][length hi][body...]
// control: bit 7 probe response (else beacon); bits 0-2 transmitter; bit 3
// BSSID is the vap's BSS (else the transmitter); bits 4-5 channel (1, 6,
// 11, 36); bit 6 hold a reference on the entry until the end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>
#include "support/fuzz_input.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_vap.h"

namespace {

template <typename T>
struct scan_fuzz_zeroed {
    T *p;
    scan_fuzz_zeroed() : p(static_cast<T *>(::operator new(sizeof(T)))) { std::memset(static_cast<void *>(p), 0, sizeof(T)); }
    ~scan_fuzz_zeroed() { ::operator delete(p); }
};

const UCHAR SCAN_FUZZ_AP[6] = {0x02, 0x5A, 0x11, 0x0A, 0x0B, 0x0C};
constexpr size_t SCAN_FUZZ_MAX_FRAMES = 64;

ULONG g_scan_fuzz_entries;

int scan_fuzz_count(PVOID arg, ieee80211_scan_entry *)
{
    ++*static_cast<ULONG *>(arg);
    return 0;
}

// Reads everything a user of the entry can read.
void scan_fuzz_read(ieee80211vap *vap, ieee80211_scan_entry *se)
{
    UCHAR len8 = 0;
    (void)wlan_scan_entry_ssid(se, &len8);
    (void)wlan_scan_entry_rssi(se);
    UCHAR buf[4096];
    USHORT len = sizeof buf;
    (void)wlan_scan_entry_copy_beacon_data(se, buf, &len);
    len = sizeof buf;
    (void)wlan_scan_entry_copy_ie_data(se, buf, &len);
    for (ULONG subtype : {IEEE80211_SCAN_SUBTYPE_BEACON, IEEE80211_SCAN_SUBTYPE_PROBE_RESP}) {
        ULONG n = 0;
        (void)wlan_scan_specific_frame_ie_len(se, subtype, &n);
        len = sizeof buf;
        (void)wlan_scan_specific_frame_copy_ie_data(se, subtype, buf, &len);
    }
    UCHAR country[4];
    (void)wlan_scan_entry_country(se, country);
    USHORT caps = 0;
    (void)wlan_scan_entry_rsn_capabilities(vap, se, &caps);
    wlan_scan_entry_p2p_info_rec info{};
    (void)wlan_scan_entry_p2p_info(se, &info);
    // Element slots lie inside the stored copy.
    const UCHAR *slots[] = {se->se_tim, se->se_country, se->se_rates, se->se_xrates, se->se_rsn, se->se_wpa,
                            se->se_wps, se->se_p2p};
    for (const UCHAR *s : slots)
        if (s)
            (void)s[1];
}

} // namespace

// Entries the table held before the last input's flush (for the replay's
// check that frames get in at all).
ULONG wyn_fuzz_scan_table_last_entries() { return g_scan_fuzz_entries; }

int wyn_fuzz_scan_table(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    const UCHAR dev = in.u8();
    NDIS_HANDLE handle{};
    scan_fuzz_zeroed<ieee80211com> ic;
    scan_fuzz_zeroed<ieee80211vap> vap;
    scan_fuzz_zeroed<ieee80211_node> ni;
    ic.p->ic_osdev = &handle;
    qfw_os_spinlock_init(&ic.p->ic_lock);
    qfw_os_spinlock_init(&vap.p->vap_lock);
    ieee80211_node_attach(ic.p);
    ieee80211_channel *chans[4];
    const UCHAR numbers[4] = {1, 6, 11, 36};
    for (int i = 0; i < 4; ++i) {
        ieee80211_channel *c = &ic.p->ic_channels[ic.p->ic_nchans++];
        c->chan_ieee = numbers[i];
        c->chan_freq = static_cast<USHORT>(numbers[i] < 14 ? 2407 + 5 * numbers[i] : 5000 + 5 * numbers[i]);
        c->chan_flags = numbers[i] < 14 ? IEEE80211_CHAN_G : IEEE80211_CHAN_A;
        chans[i] = c;
        if (i != 2)
            ic.p->ic_chan_active[numbers[i] >> 3] |= static_cast<UCHAR>(1u << (numbers[i] & 7));
    }
    ic.p->ic_curchan = chans[1];
    ic.p->ic_modecaps = (dev & 0x10) ? 0x1FFEu : 0x0Eu;
    ic.p->ic_chan_from_beacon = (dev & 0x1) ? 1 : 0;
    if (dev & 0x2)
        wlan_set_device_param(ic.p, IEEE80211_SCAN_DEVPARAM_BEACON_OVER_PROBE, 1);
    vap.p->vap_ic = ic.p;
    vap.p->vap_opmode = IEEE80211_M_STA;
    vap.p->vap_flags = (dev & 0x4) ? IEEE80211_VAPF_CONNECTED : 0;
    vap.p->vap_state_flags = IEEE80211_VAP_RUNNING;
    ic.p->ic_vaps = vap.p;
    ic.p->ic_vaps_tail = &vap.p->vap_next;
    vap.p->vap_prev = &ic.p->ic_vaps;
    ni.p->vap = vap.p;
    ni.p->ic = ic.p;
    ni.p->refcount = 1;
    std::memcpy(ni.p->bssid, SCAN_FUZZ_AP, 6);
    if (dev & 0x8) {
        ni.p->esslen = 4;
        std::memcpy(ni.p->essid, "fuzz", 4);
    }
    vap.p->vap_bss = ni.p;
    if (ieee80211_scan_table_vattach(vap.p, &vap.p->vap_scan_table, ic.p->ic_osdev) != 0) {
        ieee80211_node_detach(ic.p);
        return 0;
    }

    std::vector<ieee80211_scan_entry *> held;
    for (size_t n = 0; !in.empty() && n < SCAN_FUZZ_MAX_FRAMES; ++n) {
        const UCHAR ctl = in.u8();
        const LONG rssi = static_cast<signed char>(in.u8());
        size_t want = in.u8();
        want |= static_cast<size_t>(in.u8()) << 8;
        const uint8_t *body = nullptr;
        const size_t blen = in.take(want, &body);
        const ULONG subtype = (ctl & 0x80) ? IEEE80211_SCAN_SUBTYPE_PROBE_RESP : IEEE80211_SCAN_SUBTYPE_BEACON;
        UCHAR mac[6];
        std::memcpy(mac, SCAN_FUZZ_AP, 6);
        mac[5] = static_cast<UCHAR>(mac[5] + (ctl & 0x7) * 0x20);
        const size_t flen = 24 + blen;
        std::unique_ptr<UCHAR[]> frame(new UCHAR[flen]);
        std::memset(frame.get(), 0, 24);
        frame[0] = static_cast<UCHAR>(subtype);
        std::memcpy(&frame[10], mac, 6);
        std::memcpy(&frame[16], (ctl & 0x8) ? SCAN_FUZZ_AP : mac, 6);
        if (blen)
            std::memcpy(&frame[24], body, blen);
        ic.p->ic_curchan = chans[(ctl >> 4) & 0x3];
        ieee80211_scan_entry *se =
            ieee80211_scan_table_update(vap.p, frame.get(), static_cast<ULONG>(flen), subtype, static_cast<ULONG>(rssi));
        frame.reset();
        if (!se)
            continue;
        scan_fuzz_read(vap.p, se);
        // The update's reference is kept for a held entry, else dropped.
        if ((ctl & 0x40) && held.size() < 8)
            held.push_back(se);
        else
            ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
    }
    // Held entries still read their copies after later frames replaced them.
    for (ieee80211_scan_entry *se : held)
        scan_fuzz_read(vap.p, se);
    auto *st = static_cast<ieee80211_scan_table *>(vap.p->vap_scan_table);
    g_scan_fuzz_entries = 0;
    ieee80211_scan_table_iterate(st, scan_fuzz_count, &g_scan_fuzz_entries);
    for (ieee80211_scan_entry *se : held)
        ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
    ieee80211_scan_table_vdetach(&vap.p->vap_scan_table);
    ieee80211_node_detach(ic.p);
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_scan_table(d, n); }
#endif
