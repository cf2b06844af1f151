// Vap reset, statistics records and the wake-on-WLAN reports.
#include <cstring>
#include <map>
#include <string>
#include "tests/umac/vap_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"

namespace {

// Checks vap reset, the statistics getters, and what host and chip exchange around a wake-on-WLAN
// sleep. The device callbacks are lambdas without captures, so they cannot reach the fixture and
// leave their results in file-level variables. Each SetUp() runs the base set-up first, because
// that provides the device, then resets these variables and installs the callbacks. In the wake
// tests g_chip plays the chip: a test fills in answers by kind, runs the update, and compares the
// vap's keys and the recorded calls.
struct reset_calls {
    int set_macaddr = 0;
    int reset = 0;
};
// Points at the running test's counters. The callbacks dereference it unchecked, so they may run
// only while SetUp() has it set.
reset_calls *g_reset_calls;

class VapResetTest : public VapTest {
protected:
    void SetUp() override
    {
        VapTest::SetUp();
        g_reset_calls = &calls;
        ic->ic_set_macaddr = [](ieee80211com *, const UCHAR *) { return ++g_reset_calls->set_macaddr, 0; };
        // Returns a value unlike a usual status, so a test can tell that wlan_reset() passes it on
        // unchanged.
        ic->ic_reset = [](ieee80211com *) { return ++g_reset_calls->reset, 0x1234; };
        const UCHAR mine[6] = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
        std::memcpy(ic->ic_myaddr, mine, 6);
    }
    void TearDown() override
    {
        g_reset_calls = nullptr;
        VapTest::TearDown();
    }
    reset_calls calls;
};

// Leaves marks that a reset has to wipe: one desired SSID and a non-zero word in each statistics
// record. Word 167 lies far into its record, so clearing just the start would show.
void give_ssid(ieee80211vap *vap)
{
    ieee80211_ssid s{3, {'a', 'b', 'c'}};
    wlan_set_desired_ssidlist(vap, 1, &s);
    vap->vap_ucast_stats[0] = 7;
    vap->vap_mcast_stats[167] = 9;
}

TEST_F(VapResetTest, AllVapsWithAZeroAddressKeepTheDeviceAddress)
{
    ieee80211vap *a = create(IEEE80211_M_STA);
    ieee80211vap *b = create(IEEE80211_M_HOSTAP);
    give_ssid(a);
    give_ssid(b);
    UCHAR before[6];
    std::memcpy(before, ic->ic_myaddr, 6);
    // The zeroed address asks for no change of address. The call is made on a, yet the loop below
    // expects b to be cleared as well.
    ieee80211_reset_request req{0, IEEE80211_RESET_MAC, {}, 0};
    EXPECT_EQ(wlan_reset(a, &req), 0x1234) << "the device callback's result";
    EXPECT_EQ(std::memcmp(ic->ic_myaddr, before, 6), 0);
    EXPECT_EQ(calls.set_macaddr, 0);
    for (ieee80211vap *v : {a, b}) {
        EXPECT_EQ(v->vap_des_nssid, 0);
        EXPECT_EQ(v->vap_ucast_stats[0], 0);
        EXPECT_EQ(v->vap_mcast_stats[167], 0);
        ASSERT_NE(v->vap_bss, nullptr) << "a fresh bss node";
    }
}

TEST_F(VapResetTest, ANewAddressReachesTheDeviceOnlyWhenItDiffers)
{
    ieee80211vap *a = create(IEEE80211_M_STA);
    ieee80211_reset_request same{1, IEEE80211_RESET_MAC, {}, 0};
    // A non-zero address equal to the device's own takes another path than the zero address, but
    // must not reach the device either.
    std::memcpy(same.macaddr, ic->ic_myaddr, 6);
    wlan_reset(a, &same);
    EXPECT_EQ(calls.set_macaddr, 0);
    ieee80211_reset_request other = same;
    // Flips the lowest bit of the last octet, 0x5E to 0x5F, which is the smallest difference that
    // must count as a new address.
    other.macaddr[5] ^= 1;
    wlan_reset(a, &other);
    EXPECT_EQ(calls.set_macaddr, 1);
    EXPECT_EQ(std::memcmp(a->vap_myaddr, other.macaddr, 6), 0);
    // Both requests reset the chip, although just one of them changed the address.
    EXPECT_EQ(calls.reset, 2);
}

TEST_F(VapResetTest, StatisticsRecords)
{
    ieee80211vap *a = create(IEEE80211_M_STA);
    // Compares pointers: the getter hands out the vap's own record, not a copy, so a caller sees
    // later changes.
    EXPECT_EQ(wlan_get_vap_stats(a, 1), a->vap_mcast_stats);
    EXPECT_EQ(wlan_get_vap_stats(a, 0), a->vap_ucast_stats);
    // Static so that the lambda can write it without a capture. It is assigned separately because
    // a static initialiser would not run again if the test were repeated.
    static ULONG refreshed;
    refreshed = 0;
    ic->ic_update_phy_stats = [](ieee80211com *, ULONG mode) { refreshed = mode; };
    EXPECT_EQ(wlan_get_phy_stats(ic, 3), ic->ic_phy_stats[3]);
    // The getter has the device refresh the requested mode's record before the caller reads it.
    EXPECT_EQ(refreshed, 3u);
    plat_dbg_clear();
    EXPECT_EQ(wlan_get_phy_stats(ic, 15), nullptr);
    EXPECT_EQ(dbg(), (std::vector<std::string>{"Invalid PHY mode\n"}));
}

// ---- Wake-on-WLAN ------------------------------------------------------------------------------------
ieee80211_wow_conn_info g_record;
// Pairs of kind and the host's value that the callback found in the buffer, in the order of the
// calls.
std::vector<std::pair<ULONG, ULONGLONG>> g_reports;
// What the chip answers per kind at the wake-up (absent: nothing written).
std::map<ULONG, std::vector<UCHAR>> g_chip;
std::vector<std::pair<ULONG, ULONG>> g_node_params;

class VapWowTest : public VapTest {
protected:
    void SetUp() override
    {
        VapTest::SetUp();
        vap = create(IEEE80211_M_STA);
        // A fatal failure here skips the test body but not TearDown(), which is why that one tests
        // vap for null.
        ASSERT_NE(vap, nullptr);
        g_record = {};
        g_reports.clear();
        vap->vap_cb.vap_cb_wow_set_offload = [](ieee80211com *, const ieee80211_wow_conn_info *r) {
            // Copied, so that the tests can still read the record after the call has returned.
            g_record = *r;
            return 0;
        };
        g_chip.clear();
        g_node_params.clear();
        vap->vap_cb.vap_cb_wow_get_offload = [](ieee80211com *, PVOID p, ULONG kind) {
            ULONGLONG v = 0;
            // Reads only as many bytes as the kind is known to hold: eight for 1 and 3, two for 2
            // and 5. Of the others the first byte is enough, as the key of kind 4 is filled with
            // one value.
            if (kind == 1 || kind == 3)
                std::memcpy(&v, p, 8);
            else if (kind == 2 || kind == 5)
                v = *static_cast<USHORT *>(p);
            else
                v = static_cast<UCHAR *>(p)[0];
            // Recorded before the chip's answer overwrites the buffer, so the log holds what the
            // host offered.
            g_reports.push_back({kind, v});
            auto it = g_chip.find(kind);
            // The entry's own length decides how much is written, so a test must not make it
            // longer than the buffer for that kind.
            if (it != g_chip.end())
                std::memcpy(p, it->second.data(), it->second.size());
            return 0;
        };
        vap->vap_cb.vap_cb_wow_set_node_param = [](ieee80211com *, ieee80211_node *, ULONG index, ULONG value) {
            g_node_params.push_back({index, value});
            return 0;
        };
        ieee80211_node *bss = vap->vap_bss;
        bss->ext_caps = 0x2;
        // Slots 0 and 16 hold different numbers, so the record shows which sequence was taken: 77
        // for a QoS node, 5 otherwise.
        bss->txseqs[0] = 77;
        bss->txseqs[16] = 5;
        ieee80211_key &k = vap->vap_nw_keys[1];
        saved_cipher = k.key_cipher;
        saved_ctx = k.key_ctx;
        k.key_valid = 1;
        k.key_index = 41;
        // The two halves differ, so swapped words would show: the low word 2 belongs in tsc[0] and
        // the high word 1 in tsc[1].
        k.key_tsc = 0x0000000100000002ULL;
        k.key_cipher = &ieee80211_cipher_ccmp;
        std::memset(k.key_data, 0xA5, 16);
        vap->vap_def_txkey = 1;
        ieee80211_key &m = vap->vap_mfp_key;
        m.key_valid = 1;
        m.key_index = 4;
        m.key_tsc = 0x0605040302ULL;
        std::memset(m.key_data, 0x5A, 16);
    }
    void TearDown() override
    {
        // The key was dressed up, not installed: its template and context
        // go back so that the vap's detach releases what it made.
        if (vap) {
            vap->vap_nw_keys[1].key_cipher = saved_cipher;
            vap->vap_nw_keys[1].key_ctx = saved_ctx;
        }
        VapTest::TearDown();
    }
    ieee80211vap *vap = nullptr;
    const ieee80211_cipher *saved_cipher = nullptr;
    PVOID saved_ctx = nullptr;
};

TEST_F(VapWowTest, RecordCarriesTheConnectionAndNoKeyIsPrinted)
{
    plat_dbg_clear();
    EXPECT_EQ(wlan_vap_report_wow_info(vap), 0);
    EXPECT_EQ(g_record.flags, 0x3u);
    EXPECT_EQ(std::memcmp(g_record.own_addr, vap->vap_myaddr, 6), 0);
    EXPECT_EQ(std::memcmp(g_record.ap_addr, vap->vap_bss->macaddr, 6), 0);
    EXPECT_EQ(g_record.txseq, 77) << "TID 0 of a QoS node";
    EXPECT_EQ(g_record.keyix, 41);
    EXPECT_EQ(g_record.tx_cipher, 1u);
    EXPECT_EQ(g_record.uc_cipher, 0u) << "no unicast key on the bss node";
    EXPECT_EQ(g_record.tsc[0], 2u);
    EXPECT_EQ(g_record.tsc[1], 1u);
    EXPECT_EQ(g_record.mfp_key[15], 0x5A);
    EXPECT_EQ(g_record.mfp_pn[0], 0x02);
    EXPECT_EQ(g_record.mfp_keyid, 4);
    // The keys are filled with 0xA5 and 0x5A, so key bytes dumped in lower-case hex would turn up
    // as these texts.
    for (const std::string &t : dbg()) {
        EXPECT_EQ(t.find("a5"), std::string::npos) << t;
        EXPECT_EQ(t.find("5a"), std::string::npos) << t;
    }

    vap->vap_bss->ext_caps = 0;
    vap->vap_mfp_key.key_valid = 0;
    wlan_vap_report_wow_info(vap);
    EXPECT_EQ(g_record.flags, 0u);
    EXPECT_EQ(g_record.txseq, 5) << "the non-QoS sequence";
    EXPECT_EQ(g_record.mfp_key[0], 0) << "no protection: no key handed down";
}

// Each value is asked for with the host's own in place; what the chip fills
// in is taken, counters only forward.
TEST_F(VapWowTest, WakeUpdateTakesWhatTheChipDidWhileAsleep)
{
    wlan_vap_wake_update(vap);
    std::vector<std::pair<ULONG, ULONGLONG>> want = {
        {1, 0x0000000100000002ULL}, {2, 77}, {5, 4}, {3, 0x0605040302ULL}, {4, 0x5A}};
    EXPECT_EQ(g_reports, want);
    EXPECT_EQ(g_node_params, (std::vector<std::pair<ULONG, ULONG>>{{0, 77}})) << "nothing reported: unchanged";
    EXPECT_EQ(vap->vap_nw_keys[1].key_tsc, 0x0000000100000002ULL);

    // The chip sent frames: counter and sequence moved on; a new protection
    // key with its packet number.
    auto le = [](ULONGLONG v, size_t n) {
        std::vector<UCHAR> b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = static_cast<UCHAR>(v >> (8 * i));
        return b;
    };
    g_chip[1] = le(0x0000000100000009ULL, 8);
    g_chip[2] = le(0x1085, 4);
    g_chip[5] = le(4, 2);
    g_chip[3] = le(0x0A0B0C0D0EULL, 6);
    g_chip[4] = std::vector<UCHAR>(16, 0x3C);
    g_node_params.clear();
    wlan_vap_wake_update(vap);
    EXPECT_EQ(vap->vap_nw_keys[1].key_tsc, 0x0000000100000009ULL);
    // 0x1085 masked with 0xFFF leaves 0x085, so the top four bits are dropped before the sequence
    // is stored.
    EXPECT_EQ(g_node_params, (std::vector<std::pair<ULONG, ULONG>>{{0, 0x085}})) << "twelve bits, TID 0";
    EXPECT_EQ(vap->vap_mfp_key.key_data[0], 0x3C);
    EXPECT_EQ(vap->vap_mfp_key.key_tsc, 0x0A0B0C0D0EULL);
    EXPECT_EQ(vap->vap_mfp_key.key_index, 4);

    // A counter the chip reports lower is not taken back.
    g_chip.clear();
    g_chip[1] = le(5, 8);
    wlan_vap_wake_update(vap);
    // Going back to 5 would use packet numbers again under the same key, which CCMP must never do.
    EXPECT_EQ(vap->vap_nw_keys[1].key_tsc, 0x0000000100000009ULL);

    g_reports.clear();
    // key_valid is still 1, so the zero index alone drops two of the five requests.
    vap->vap_mfp_key.key_index = 0;
    wlan_vap_wake_update(vap);
    EXPECT_EQ(g_reports.size(), 3u) << "no protection key installed";
}

// At sleep the vap's record goes down to the lower MAC.
TEST_F(VapWowTest, PrepareHandsTheRecordDown)
{
    g_record = {};
    // Reaches the same callback as wlan_vap_report_wow_info(), and index 41 and counter word 2
    // show that key 1 of the vap went into the record.
    wlan_vap_prepare_wow(vap);
    EXPECT_EQ(g_record.keyix, 41);
    EXPECT_EQ(g_record.tsc[0], 2u);
}

} // namespace
