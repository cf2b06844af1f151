// A device with 2.4 and 5 GHz channels and one station vap with its scan
// table, and frames as an access point sends them.
#pragma once
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>
#include "platform/control.h"
#include "tests/umac/ic_fixture.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_vap.h"

namespace scantable_fixture {

// The two addresses differ only in the last byte, 0x31 against 0x51. Those are 32 apart, and the
// group owner test asserts that they share a hash bucket before relying on it.
const UCHAR kAp[6] = {0x02, 0x5A, 0x11, 0x10, 0x20, 0x31};
const UCHAR kAp2[6] = {0x02, 0x5A, 0x11, 0x10, 0x20, 0x51};

struct scantbl_frame_spec {
    ULONG subtype = IEEE80211_SCAN_SUBTYPE_BEACON;
    // Both address fields are borrowed pointers, read only when the frame is built. The table
    // bound test uses this: it rewrites one array to change the sender of the next frame.
    const UCHAR *mac = kAp;
    const UCHAR *bssid = kAp;
    bool has_ssid = true;
    std::string ssid = "home";
    USHORT cap = 0x0001;
    std::vector<UCHAR> extra; // elements after SSID and rates
};

// Elements start at offset 36, after a 24-byte header and 12 fixed bytes; tests that compare
// stored elements skip exactly that many.
inline std::vector<UCHAR> scantbl_frame(const scantbl_frame_spec &s)
{
    // The fixed part: header and the beacon's time stamp, interval and capability.
    std::vector<UCHAR> f(36, 0);
    f[0] = static_cast<UCHAR>(s.subtype);
    std::fill(f.begin() + 4, f.begin() + 10, 0xFF);
    std::copy(s.mac, s.mac + 6, f.begin() + 10);
    std::copy(s.bssid, s.bssid + 6, f.begin() + 16);
    f[22] = 0x10;
    for (UCHAR i = 0; i < 8; ++i) // time stamp
        f[24 + i] = static_cast<UCHAR>(i + 1);
    f[32] = 100;
    f[34] = static_cast<UCHAR>(s.cap);
    f[35] = static_cast<UCHAR>(s.cap >> 8);
    // A false has_ssid omits the element, while an empty ssid still writes one of length 0, so
    // tests can send both hidden forms.
    if (s.has_ssid) {
        f.push_back(0);
        f.push_back(static_cast<UCHAR>(s.ssid.size()));
        f.insert(f.end(), s.ssid.begin(), s.ssid.end());
    }
    f.insert(f.end(), {1, 4, 0x82, 0x84, 0x8B, 0x96});
    f.insert(f.end(), s.extra.begin(), s.extra.end());
    return f;
}

} // namespace scantable_fixture

class ScanTableTest : public IcTest {
protected:
    void SetUp() override
    {
        IcTest::SetUp();
        add_2g(false, true);
        add_5g();
        ieee80211_node_attach(ic);
        ic->ic_modecaps = 0x0E;
        ch6 = ieee80211_find_dot11_channel(ic, 6, IEEE80211_MODE_11G);
        ch11 = ieee80211_find_dot11_channel(ic, 11, IEEE80211_MODE_11G);
        ch36 = ieee80211_find_dot11_channel(ic, 36, IEEE80211_MODE_11A);
        // hear() passes no channel, so tests assign ic_curchan to choose where its frames are
        // entered.
        ic->ic_curchan = ch6;
        vap = add_vap(IEEE80211_M_STA);
        ASSERT_EQ(ieee80211_scan_table_vattach(vap, &vap->vap_scan_table, ic->ic_osdev), 0);
        st = static_cast<ieee80211_scan_table *>(vap->vap_scan_table);
    }
    void TearDown() override
    {
        // A test may detach the table itself, which nulls this pointer; a second detach would
        // return an error and fail the expectation.
        if (vap->vap_scan_table) {
            EXPECT_EQ(ieee80211_scan_table_vdetach(&vap->vap_scan_table), 0);
        }
        ieee80211_node_detach(ic);
        IcTest::TearDown();
    }

    // Returns a borrowed entry, or null for a refused frame. A test that needs it to outlast a
    // flush or eviction must add its own reference.
    ieee80211_scan_entry *hear(const scantable_fixture::scantbl_frame_spec &s, LONG rssi = 30)
    {
        std::vector<UCHAR> f = scantable_fixture::scantbl_frame(s);
        ieee80211_scan_entry *se = ieee80211_scan_table_update(vap, f.data(), static_cast<ULONG>(f.size()), s.subtype,
                                                               static_cast<ULONG>(rssi));
        // Nothing else runs here: the table's own reference keeps it.
        if (se)
            ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
        return se;
    }
    // The vap's BSS is the access point with that SSID: the entry is the home AP.
    void make_home(const char *ssid)
    {
        // This writes to the node, not the table, so the home setting survives a flush until a
        // test overwrites it.
        ieee80211_node *bss = vap->vap_bss;
        std::memcpy(bss->bssid, scantable_fixture::kAp, 6);
        bss->esslen = static_cast<UCHAR>(std::strlen(ssid));
        std::memcpy(bss->essid, ssid, bss->esslen);
    }
    std::vector<ieee80211_scan_entry *> entries()
    {
        std::vector<ieee80211_scan_entry *> v;
        // The lambda captures nothing so that it can convert to a plain callback; the vector
        // travels through arg.
        ieee80211_scan_table_iterate(
            st,
            [](PVOID arg, ieee80211_scan_entry *se) {
                static_cast<std::vector<ieee80211_scan_entry *> *>(arg)->push_back(se);
                return 0;
            },
            &v);
        return v;
    }

    ieee80211vap *vap = nullptr;
    // A typed copy of vap_scan_table, which a detach does not clear.
    ieee80211_scan_table *st = nullptr;
    ieee80211_channel *ch6 = nullptr;
    ieee80211_channel *ch11 = nullptr;
    ieee80211_channel *ch36 = nullptr;
};
