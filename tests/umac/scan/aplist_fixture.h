// A station vap with its AP-list configuration and candidate list, and a
// scan table whose entries the tests fill by hand (the table's own frame
// parsing is not what these tests exercise).
#pragma once
#include <cstring>
#include <memory>
#include <vector>
#include "tests/umac/ic_fixture.h"
#include "umac/scan/ieee80211_aplist.h"
#include "umac/scan/ieee80211_scan_entry.h"

// Builds by hand the least a candidate search needs: a zeroed station vap, an empty scan table,
// and the configuration and candidate list attached to them. Tests append entries with add_entry,
// adjust their fields directly, then search through find() or read the result through list(). The
// vap and the table point at objects the fixture owns, so teardown detaches first, then checks the
// reference counts, and frees the entries and the vap last.
class AplistTest : public IcTest {
protected:
    void SetUp() override
    {
        IcTest::SetUp();
        // The default age limit in find() is 60000 ms, so now minus that limit stays positive.
        plat_clock_advance_ms(100000); // times well above 0
        // The five channels share two frequencies, 5180 and 2412, so entries can differ in mode
        // alone.
        chan_a_.chan_flags = IEEE80211_CHAN_A;
        chan_a_.chan_freq = 5180;
        chan_a_.chan_ieee = 36;
        chan_b_.chan_flags = IEEE80211_CHAN_B;
        chan_b_.chan_freq = 2412;
        chan_b_.chan_ieee = 1;
        chan_g_.chan_flags = IEEE80211_CHAN_G;
        chan_g_.chan_freq = 2412;
        chan_g_.chan_ieee = 1;
        chan_na_.chan_flags = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_5GHZ;
        chan_na_.chan_freq = 5180;
        chan_na_.chan_ieee = 36;
        chan_ng_.chan_flags = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_2GHZ;
        chan_ng_.chan_freq = 2412;
        chan_ng_.chan_ieee = 1;
        // Raw storage without a constructor call: the memset gives every field its start value,
        // and teardown releases it with the matching operator delete, without a destructor.
        vap = static_cast<ieee80211vap *>(::operator new(sizeof(ieee80211vap)));
        std::memset(static_cast<void *>(vap), 0, sizeof *vap);
        vap->vap_ic = ic;
        vap->vap_opmode = IEEE80211_M_STA;
        vap->vap_des_modes = 1;
        qfw_os_spinlock_init(&vap->vap_lock);
        std::memset(static_cast<void *>(&table_), 0, sizeof table_);
        qfw_os_spinlock_init(&table_.st_lock);
        // In an empty table the tail pointer holds the address of the head, so the first append
        // fills st_first without a special case. It has to follow the memset.
        table_.st_last = &table_.st_first;
        vap->vap_scan_table = &table_;
        ASSERT_EQ(ieee80211_aplist_config_attach(&vap->vap_aplist_config, osb), 0);
        ASSERT_EQ(ieee80211_candidate_list_attach(&vap->vap_candidates, vap, &table_, nullptr, osb), 0);
        // Borrowed from the vap's slot, and not valid after the detach in TearDown.
        cfg = static_cast<ieee80211_aplist_config *>(vap->vap_aplist_config);
    }
    void TearDown() override
    {
        // Must come before the count check, because the candidate list may still hold references
        // to entries.
        EXPECT_EQ(ieee80211_candidate_list_detach(&vap->vap_candidates), 0);
        EXPECT_EQ(ieee80211_aplist_config_detach(&vap->vap_aplist_config), 0);
        // Every reference the list or a walk took is back: only the table's.
        for (auto &e : entries_)
            EXPECT_EQ(e->se_refcount, 1) << "entry " << int(e->se_macaddr[5]);
        entries_.clear();
        vap->vap_scan_table = nullptr;
        ::operator delete(vap);
        IcTest::TearDown();
    }

    static ULONG now32() { return static_cast<ULONG>(OS_GET_UPTIME_MS()); }

    // An ESS entry named "net" heard just now, appended to the table.
    ieee80211_scan_entry *add_entry(UCHAR last, UCHAR rssi, ieee80211_channel *chan = nullptr)
    {
        // Each entry is allocated separately, so its address stays fixed when the vector grows;
        // the table's links and the tests keep raw pointers to it.
        entries_.push_back(std::make_unique<ieee80211_scan_entry>());
        ieee80211_scan_entry *se = entries_.back().get();
        std::memset(static_cast<void *>(se), 0, sizeof *se);
        qfw_os_spinlock_init(&se->se_lock);
        // This one reference stands for the table's, and TearDown expects to find exactly it.
        se->se_refcount = 1;
        const UCHAR mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, last};
        std::memcpy(se->se_macaddr, mac, 6);
        std::memcpy(se->se_bssid, mac, 6);
        set_ssid(se, "net");
        se->se_capinfo = 0x0001;
        se->se_chan = chan ? chan : &chan_a_;
        se->se_rates = APLIST_FIXTURE_RATES;
        // The average is stored scaled by 128, so an rssi of 30 becomes 3840.
        se->se_avgrssi = 128 * rssi;
        se->se_timestamp = now32();
        se->se_subtype = 0x80;
        *table_.st_last = se;
        // The back link is the address of the pointer that leads here, so it has to be taken
        // before the tail moves on.
        se->se_list_prev = table_.st_last;
        table_.st_last = &se->se_list_next;
        ++table_.st_count;
        return se;
    }
public:
    // Writes id, length and characters without a terminator: "net" becomes 0, 3, n, e, t. An empty
    // name leaves se_ssid null and the length 0, while se_ssid_el still points at the two-byte
    // element. The name must fit the entry's buffer, as no length is checked.
    static void set_ssid(ieee80211_scan_entry *se, const char *ssid)
    {
        const UCHAR n = static_cast<UCHAR>(std::strlen(ssid));
        se->se_ssid_ie[0] = 0;
        se->se_ssid_ie[1] = n;
        std::memcpy(se->se_ssid_ie + 2, ssid, n);
        se->se_ssid = n ? se->se_ssid_ie + 2 : nullptr;
        se->se_ssid_len = n;
        se->se_ssid_el = se->se_ssid_ie;
    }
protected:
    int find(ieee80211_scan_entry **out = nullptr, ULONG maxAge = 60000, BOOLEAN checkCost = TRUE)
    {
        return wlan_find_candidate_ap(vap, checkCost, out, maxAge);
    }
    std::vector<ieee80211_scan_entry *> list()
    {
        std::vector<ieee80211_scan_entry *> v;
        for (ULONG i = 0; i < wlan_candidate_list_count(vap); ++i)
            v.push_back(wlan_candidate_list_get(vap, i));
        return v;
    }

public: // the row functions of the table tests reach these
    // Static because entries store a pointer to it, not a copy.
    static constexpr UCHAR APLIST_FIXTURE_RATES[] = {1, 8, 12, 18, 24, 36, 48, 72, 96, 108};
    ieee80211vap *vap = nullptr;
    ieee80211_aplist_config *cfg = nullptr;
    // Entries point at these, so a change to one reaches all entries on it.
    ieee80211_channel chan_a_{}, chan_b_{}, chan_g_{}, chan_na_{}, chan_ng_{};
    ieee80211_scan_table table_;
    // Owns the entries; the table only links them.
    std::vector<std::unique_ptr<ieee80211_scan_entry>> entries_;
};
