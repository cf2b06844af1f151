// The glue between the upper and the lower MAC: capability words from the
// lower MAC, the channel-table and rate-set callbacks, beamforming bits,
// the Quiet element, and attach and detach over the simulated chip.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "hal/hal_fixture.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "support/platform_fixture.h"
#include "os/win_nwf/include/osq_fixture.h"
#include "umac/ieee80211_amsdu.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_country.h"
#include "umac/ieee80211_vap.h"
#include "umac/wyn_glue.h"
#include "umac/wyn_glue_dev.h"
#include "umac/ieee80211_ie.h"
#include "umac/wyn_glue_node.h"
#include "umac/ieee80211_tsftimer.h"
#include "umac/ieee80211_txbf.h"
#include "umac/ieee80211_cwm.h"
#include "umac/ieee80211_input.h"
#include "umac/mlme/ieee80211_action.h"
#include "tests/umac/crypto_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"

namespace {

// A lower MAC that answers from tables.
struct fake_lower {
    std::map<ULONG, ULONG> caps;
    std::set<ULONG> ciphers;
    std::map<ULONG, ULONG> config;
    bool txbf_ok = true;
    UCHAR txbf[20] = {};
    std::vector<std::vector<ULONG>> quiet;

    static fake_lower *&current()
    {
        static fake_lower *f = nullptr;
        return f;
    }
    static ULONG get_caps(wyn_softc *, ULONG id)
    {
        auto it = current()->caps.find(id);
        return it == current()->caps.end() ? 0 : it->second;
    }
    static int cipher(wyn_softc *, ULONG id) { return current()->ciphers.count(id) ? 1 : 0; }
    static int get_config(wyn_softc *, ULONG id, ULONG *v)
    {
        auto it = current()->config.find(id);
        if (it == current()->config.end())
            return -1;
        *v = it->second;
        return 0;
    }
    static void macaddr(wyn_softc *, UCHAR mac[6]) { std::memset(mac, 0x11, 6); }
    static void hwaddr(wyn_softc *, UCHAR mac[6]) { std::memset(mac, 0x22, 6); }
    static int txbf_read(wyn_softc *, ULONG *out)
    {
        if (!current()->txbf_ok)
            return 0;
        std::memcpy(out, current()->txbf, 20);
        return 1;
    }
    static ULONG mhz2ieee(wyn_softc *, ULONG freq, ULONG) { return freq < 5000 ? (freq - 2407) / 5 : (freq - 5000) / 5; }
    std::vector<std::pair<int, ULONG>> calls; // (operation, argument)
    static void set_tx_chainmask(wyn_softc *, UCHAR m) { current()->calls.push_back({194, m}); }
    static void set_tx_legacy(wyn_softc *, UCHAR m) { current()->calls.push_back({196, m}); }
    static void set_rx_legacy(wyn_softc *, UCHAR m) { current()->calls.push_back({195, m}); }
    static void set_rx_chainmask(wyn_softc *, UCHAR m) { current()->calls.push_back({193, m}); }
    static int rx_seq_war(wyn_softc *, ULONG on)
    {
        current()->calls.push_back({261, on});
        return 0;
    }
    static int set_quiet(wyn_softc *, ULONG a, ULONG b, ULONG c, ULONG d)
    {
        current()->quiet.push_back({a, b, c, d});
        return 0;
    }
    // Data queues numbered against the category order (BK 5, BE 4, VI 3,
    // VO 2), the beacon queue 9, the U-APSD queue 6.
    static int get_qnum(wyn_softc *, int type, int subtype)
    {
        switch (type) {
        case 1: return subtype >= 0 && subtype < 4 ? 5 - subtype : -1;
        case 2: return 9;
        case 4: return 6;
        default: return -1;
        }
    }
    std::vector<std::pair<int, LONG>> txq_updates; // (queue, AIFS)
    static int txq_update(wyn_softc *, int q, const wyn_hal_txq_info *qi)
    {
        current()->txq_updates.push_back({q, qi->aifs});
        return 0;
    }
    ULONG node_rate = 0;
    std::map<int, int> depth;
    static ULONG node_stat(wyn_dev_node *, ULONG kind) { return kind == 1 ? current()->node_rate : 0; }
    static int txq_depth(wyn_softc *, int q) { return current()->depth[q]; }
};

class GlueTest : public OsBlockTest {
protected:
    void SetUp() override
    {
        OsBlockTest::SetUp();
        fake_lower::current() = &lower;
        dev = static_cast<wyn_hw_device *>(::operator new(sizeof(wyn_hw_device)));
        std::memset(static_cast<void *>(dev), 0, sizeof *dev);
        ic = &dev->ic;
        ops.get_caps = fake_lower::get_caps;
        ops.hal_cap_supported = fake_lower::cipher;
        ops.get_config = fake_lower::get_config;
        ops.get_macaddr = fake_lower::macaddr;
        ops.get_hw_macaddr = fake_lower::hwaddr;
        ops.get_hw_value144 = fake_lower::txbf_read;
        ops.mhz2ieee = fake_lower::mhz2ieee;
        ops.set_quiet = fake_lower::set_quiet;
        ops.set_tx_chainmask = fake_lower::set_tx_chainmask;
        ops.set_tx_chainmask_legacy = fake_lower::set_tx_legacy;
        ops.set_rx_chainmask_legacy = fake_lower::set_rx_legacy;
        ops.set_rx_chainmask = fake_lower::set_rx_chainmask;
        ops.set_rx_seq_workaround = fake_lower::rx_seq_war;
        ops.tx_get_qnum = fake_lower::get_qnum;
        ops.txq_update = fake_lower::txq_update;
        ops.get_node_stat = fake_lower::node_stat;
        ops.txq_depth = fake_lower::txq_depth;
        dev->sc_dev = reinterpret_cast<wyn_softc *>(&sc_stub_);
        dev->sc_ops = &ops;
    }
    void TearDown() override
    {
        ::operator delete(dev);
        fake_lower::current() = nullptr;
        OsBlockTest::TearDown();
    }
    // Every capability and cipher present.
    void full_lower()
    {
        for (ULONG id : {1u, 5u, 8u, 9u, 10u, 11u, 12u, 13u, 15u, 16u, 21u, 26u, 29u, 30u, 31u, 33u, 34u, 36u})
            lower.caps[id] = 1;
        lower.caps[14] = 1;
        lower.caps[22] = 3;
        lower.caps[23] = 3;
        lower.ciphers = {0, 1, 2, 3, 4, 6, 127};
        lower.config[36] = 7;
    }
    void derive()
    {
        wyn_glue_fill_members(ic, TRUE);
        wyn_glue_derive_caps(dev, params);
    }

    fake_lower lower;
    wyn_dev_ops ops{};
    wyn_hw_device *dev = nullptr;
    ieee80211com *ic = nullptr;
    UCHAR params[132] = {};

private:
    ULONG sc_stub_ = 0;
};

// ---- Capability words --------------------------------------------------------------------------
TEST_F(GlueTest, EveryCapabilityPresentSetsTheHtAndCipherBits)
{
    full_lower();
    params[MP_REG3_SHORT_PREAMBLE] = 1;
    params[MP_REG3_HT_OPTION] = 1;
    lower.txbf[0] = 3;
    derive();
    EXPECT_EQ(ic->ic_caps, 0x21814700u | 0x8000 | 0x4000000 | 0x40000000 | 0x1 | 0x4 | 0x8 | 0x20 | 0x2 | 0x40000 |
                               0x20000 | 0x10000000 | 0x2000 | 0x10 | 0x2000000);
    EXPECT_EQ(ic->ic_htcap, 0x1042 | 0x20 | 0x4 | 0x80 | 0x100 | 0x1);
    EXPECT_EQ(ic->ic_htcap_ext, 6);
    EXPECT_EQ(ic->ic_ampdu_exp, 3);
    EXPECT_EQ(ic->ic_mpdudensity, 0) << "capability 36";
    EXPECT_EQ(ic->ic_lmac_config36, 7u);
    EXPECT_EQ(ic->ic_lmac_config71, 4000u) << "the default when the lower MAC has none";
    EXPECT_EQ(ic->ic_hw_tx_chainmask, 3);
    EXPECT_EQ(ic->ic_hw_rx_chainmask, 3);
    EXPECT_EQ(ic->ic_stream_mode, 3);
    EXPECT_EQ(ic->ic_txbf_caps, 3u << 27);
    EXPECT_EQ(ic->ic_flags_ext & 0x20010, 0x20010u);
    EXPECT_EQ(ic->ic_cap_word, 7u);
    EXPECT_EQ(ic->ic_vap_options, 0x20);
    EXPECT_EQ(ic->ic_ht_options, 0x3);
    EXPECT_EQ(dev->glue_flags & (WYN_GLUE_F_SPLIT_MIC | WYN_GLUE_F_AP_GROUP_KEY),
              WYN_GLUE_F_SPLIT_MIC | WYN_GLUE_F_AP_GROUP_KEY);
    EXPECT_EQ(ic->ic_myaddr[0], 0x11);
    EXPECT_EQ(ic->ic_hwaddr[0], 0x22);
}

TEST_F(GlueTest, WithoutHtNoHtCapsNoAggregationNoBeamforming)
{
    full_lower();
    for (ULONG id : {12u, 13u, 14u, 15u, 16u, 26u, 29u, 33u, 34u, 36u})
        lower.caps.erase(id);
    lower.config[71] = 1234;
    lower.txbf[0] = 3;
    derive();
    EXPECT_EQ(ic->ic_caps & 0x10, 0u);
    EXPECT_EQ(ic->ic_htcap, 0);
    EXPECT_EQ(ic->ic_htcap_ext, 0);
    EXPECT_EQ(ic->ic_ampdu_exp, 0);
    EXPECT_EQ(ic->ic_mpdudensity, 0);
    EXPECT_EQ(ic->ic_txbf_caps, 0u);
    EXPECT_EQ(ic->ic_lmac_config71, 0u);
    EXPECT_EQ(ic->ic_flags_ext & 0x20000, 0u);
    EXPECT_EQ(ic->ic_hw_tx_chainmask, 1);
    EXPECT_EQ(ic->ic_hw_rx_chainmask, 1);
    EXPECT_EQ(ic->ic_ht_options, 0);
}

struct cipher_case {
    const char *name;
    ULONG absent;
    ULONG cleared;      // ic_caps bits that must be clear
    ULONG kept;         // ic_caps bits that must still be set
    bool split_mic;
};

class GlueCipherTest : public GlueTest, public ::testing::WithParamInterface<cipher_case> {};

TEST_P(GlueCipherTest, AnAbsentCipherClearsItsBits)
{
    const cipher_case &c = GetParam();
    full_lower();
    lower.ciphers.erase(c.absent);
    derive();
    EXPECT_EQ(ic->ic_caps & c.cleared, 0u);
    EXPECT_EQ(ic->ic_caps & c.kept, c.kept);
    EXPECT_EQ((dev->glue_flags & WYN_GLUE_F_SPLIT_MIC) != 0, c.split_mic);
}

INSTANTIATE_TEST_SUITE_P(Cases, GlueCipherTest,
                         ::testing::Values(cipher_case{"wep", 0, 0x1, 0x2 | 0x4 | 0x8 | 0x20, true},
                                           cipher_case{"c1", 1, 0x4, 0x1 | 0x2, true},
                                           cipher_case{"c2", 2, 0x8, 0x1 | 0x2, true},
                                           cipher_case{"c3", 3, 0x20, 0x1 | 0x2, true},
                                           cipher_case{"c4", 4, 0x2 | 0x40000 | 0x20000 | 0x10000000, 0x1 | 0x20, false},
                                           cipher_case{"c6", 6, 0x40000, 0x2 | 0x20000 | 0x10000000, true},
                                           cipher_case{"c127", 127, 0x20000 | 0x10000000, 0x2 | 0x40000, false}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(GlueTest, Cipher127WithoutCapability10ClearsWme)
{
    full_lower();
    lower.caps.erase(10);
    derive();
    EXPECT_EQ(ic->ic_caps & (0x10000000 | 0x4000000), 0u);
    EXPECT_EQ(ic->ic_caps & 0x20000, 0x20000u);
}

TEST_F(GlueTest, StreamModeFollowsCapabilities30And31)
{
    full_lower();
    lower.caps.erase(31);
    derive();
    EXPECT_EQ(ic->ic_stream_mode, 2);
    lower.caps.erase(30);
    derive();
    EXPECT_EQ(ic->ic_stream_mode, 1);
}

// ---- Beamforming bits --------------------------------------------------------------------------
TEST(GlueTxbf, EachByteLandsInItsField)
{
    struct {
        int byte;
        UCHAR value;
        ULONG word;
    } cases[] = {
        {0, 3, 3u << 27},  {0, 7, 3u << 27}, {1, 2, 2u << 25}, {8, 3, 3u << 11}, {9, 1, 1u << 10},
        {10, 1, 1u << 9},  {11, 3, 1u << 8}, {12, 2, 2u << 6}, {13, 1, 1u << 5}, {18, 1, 1u << 0},
        {18, 2, 0},
    };
    for (auto &c : cases) {
        UCHAR b[19] = {};
        b[c.byte] = c.value;
        EXPECT_EQ(wyn_glue_pack_txbf(b), c.word) << "byte " << c.byte << " value " << int(c.value);
    }
    UCHAR all[19];
    std::memset(all, 0xff, sizeof all);
    EXPECT_EQ(wyn_glue_pack_txbf(all), 0x1FFFFFFFu);
}

TEST_F(GlueTest, BeamformingWordUnchangedWhenTheReadFails)
{
    ic->ic_txbf_caps = 0x55;
    lower.txbf_ok = false;
    wyn_glue_fill_members(ic, TRUE);
    EXPECT_EQ(ic->ic_update_txbf_caps(ic), 0);
    EXPECT_EQ(ic->ic_txbf_caps, 0x55u);
}

// ---- Quiet element --------------------------------------------------------------------------------
TEST_F(GlueTest, QuietPassesPeriodDurationAndOffset)
{
    wyn_glue_fill_members(ic, TRUE);
    ieee80211_node ni{};
    ni.intval = 100;
    // count 3, period 9, duration 0x0203, offset 0x0010
    const UCHAR ie[8] = {40, 6, 3, 9, 0x03, 0x02, 0x10, 0x00};
    ic->ic_set_quiet(ic, &ni, ie);
    ASSERT_EQ(lower.quiet.size(), 1u);
    EXPECT_EQ(lower.quiet[0], (std::vector<ULONG>{300, 0x0203, 0x10 + 300, 1}));
    const UCHAR shortie[4] = {40, 2, 3, 9};
    ic->ic_set_quiet(ic, &ni, shortie);
    EXPECT_EQ(lower.quiet.size(), 1u) << "a truncated element is not used";
}

// ---- Chain masks and the AP receive-sequence workaround ----------------------------------------------
TEST_F(GlueTest, ChainMaskKindsReachTheirOperations)
{
    lower.caps[25] = 3;
    lower.caps[24] = 3;
    wyn_glue_fill_members(ic, FALSE);
    struct {
        ULONG kind, mask;
        std::vector<std::pair<int, ULONG>> calls;
    } cases[] = {
        {3, 3, {}},          // the mask in use already
        {3, 1, {{194, 1}}},
        {4, 3, {}},
        {4, 1, {{193, 1}}},
        {5, 7, {{196, 7}}},
        {6, 5, {{195, 5}}},
        {9, 1, {}},
    };
    for (auto &c : cases) {
        lower.calls.clear();
        EXPECT_EQ(ic->ic_set_chainmask(ic, c.kind, c.mask), 0);
        EXPECT_EQ(lower.calls, c.calls) << "kind " << c.kind << " mask " << c.mask;
    }
}

TEST_F(GlueTest, ReceiveSequenceWorkaroundCountsApVaps)
{
    wyn_glue_fill_members(ic, FALSE);
    ieee80211vap ap{}, sta{};
    ap.vap_opmode = IEEE80211_M_HOSTAP;
    sta.vap_opmode = IEEE80211_M_STA;
    ic->ic_vap_rx_seq_war(ic, &ap, 0);
    ic->ic_vap_rx_seq_war(ic, &ap, 0);
    ic->ic_vap_rx_seq_war(ic, &sta, 0);
    ic->ic_vap_rx_seq_war(ic, &ap, 1);
    ic->ic_vap_rx_seq_war(ic, &ap, 1);
    EXPECT_EQ(lower.calls, (std::vector<std::pair<int, ULONG>>{{261, 0}, {261, 0}, {261, 0}, {261, 0}, {261, 1}}));
    lower.calls.clear();
    lower.caps[35] = 1;
    ic->ic_vap_rx_seq_war(ic, &ap, 0);
    EXPECT_TRUE(lower.calls.empty()) << "the lower MAC handles it itself";
}

// ---- Channel table update -------------------------------------------------------------------------
wyn_hal_chan_entry entry(USHORT freq, ULONG flags, UCHAR priv = 0, CHAR maxp = 0, CHAR minp = 0)
{
    wyn_hal_chan_entry e{};
    e.freq = freq;
    e.flags = flags;
    e.priv_flags = priv;
    e.max_reg_power = 20;
    e.max_tx_power = static_cast<UCHAR>(maxp);
    e.min_tx_power = static_cast<UCHAR>(minp);
    e.reg_class = 5;
    return e;
}

TEST_F(GlueTest, RebuildConvertsEveryEntry)
{
    wyn_hal_chan_entry list[] = {entry(2412, IEEE80211_CHAN_B, 0x2 | 0x8 | 0x10, 63, -7),
                                 entry(5180, IEEE80211_CHAN_A | IEEE80211_CHAN_PASSIVE, 0, -9, 6)};
    const UCHAR country[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(wyn_cb_setup_channel_list(ic, 0, list, 2, country, sizeof country, 0), 0);
    ASSERT_EQ(ic->ic_nchans, 2);
    const ieee80211_channel &a = ic->ic_channels[0], &b = ic->ic_channels[1];
    EXPECT_EQ(a.chan_freq, 2412);
    EXPECT_EQ(a.chan_ieee, 1);
    EXPECT_EQ(a.chan_ext_flags, IEEE80211_CHANEXT_RADAR | IEEE80211_CHANEXT_RADAR_CHECKED | IEEE80211_CHANEXT_NOSTART);
    EXPECT_EQ(a.chan_maxpower, 20);
    EXPECT_EQ(static_cast<CHAR>(a.chan_extra[0]), 15) << "63/4 truncated";
    EXPECT_EQ(static_cast<CHAR>(a.chan_extra[1]), -1) << "-7/4 truncated toward zero";
    EXPECT_EQ(a.chan_extra[2], 5);
    EXPECT_EQ(b.chan_ieee, 36);
    EXPECT_EQ(static_cast<CHAR>(b.chan_extra[0]), -2);
    EXPECT_EQ(static_cast<CHAR>(b.chan_extra[1]), 1);
    EXPECT_EQ(ic->ic_reg_data_len, sizeof ic->ic_reg_data);
    EXPECT_EQ(ic->ic_reg_data[9], 10);
}

TEST_F(GlueTest, KeepRewritesMatchingChannelsAndMarksTheRest)
{
    wyn_hal_chan_entry first[] = {entry(2412, IEEE80211_CHAN_B), entry(2437, IEEE80211_CHAN_B),
                                  entry(5180, IEEE80211_CHAN_A)};
    wyn_cb_setup_channel_list(ic, 0, first, 3, nullptr, 0, 0);
    // Same frequency, passive now: still the same channel; 2437 is gone.
    wyn_hal_chan_entry second[] = {entry(2412, IEEE80211_CHAN_B | IEEE80211_CHAN_PASSIVE, 0, 40, 8),
                                   entry(5180, IEEE80211_CHAN_A, 0x2)};
    EXPECT_EQ(wyn_cb_setup_channel_list(ic, 0, second, 2, nullptr, 0, 1), 0);
    ASSERT_EQ(ic->ic_nchans, 3);
    EXPECT_EQ(ic->ic_channels[0].chan_flags, IEEE80211_CHAN_B | IEEE80211_CHAN_PASSIVE);
    EXPECT_EQ(ic->ic_channels[0].chan_extra[0], 10);
    EXPECT_EQ(ic->ic_channels[1].chan_ext_flags & IEEE80211_CHANEXT_UNUSABLE, IEEE80211_CHANEXT_UNUSABLE);
    EXPECT_EQ(ic->ic_channels[2].chan_ext_flags, IEEE80211_CHANEXT_RADAR);
    // Command 2 with keep set rebuilds.
    EXPECT_EQ(wyn_cb_setup_channel_list(ic, 2, second, 2, nullptr, 0, 1), 0);
    EXPECT_EQ(ic->ic_nchans, 2);
}

TEST_F(GlueTest, AnOversizeCountIsRefusedBeyondTheTable)
{
    std::vector<wyn_hal_chan_entry> list(300, entry(2412, IEEE80211_CHAN_B));
    std::memset(ic->ic_chan_active, 0x5A, sizeof ic->ic_chan_active);
    ic->ic_channels[IEEE80211_CHAN_TABLE - 1].chan_freq = 0xBEEF;
    EXPECT_EQ(wyn_cb_setup_channel_list(ic, 0, list.data(), 300, nullptr, 0, 0), 0);
    EXPECT_EQ(ic->ic_nchans, IEEE80211_CHAN_MAX);
    EXPECT_EQ(ic->ic_chans_refused, 300u - IEEE80211_CHAN_MAX);
    EXPECT_EQ(ic->ic_channels[IEEE80211_CHAN_TABLE - 1].chan_freq, 0xBEEF) << "the spare entry is not written";
    EXPECT_EQ(ic->ic_chan_active[0], 0x5A) << "nothing after the table is written";
    // The keep path reads no further than the table either.
    ic->ic_nchans = 1000;
    EXPECT_EQ(wyn_cb_setup_channel_list(ic, 0, list.data(), 300, nullptr, 0, 1), 0);
    EXPECT_EQ(ic->ic_channels[IEEE80211_CHAN_TABLE - 1].chan_freq, 0xBEEF);
}

TEST_F(GlueTest, DisableAndEnableByChannelNumber)
{
    wyn_hal_chan_entry list[] = {entry(2412, IEEE80211_CHAN_B), entry(2412, IEEE80211_CHAN_G)};
    wyn_cb_setup_channel_list(ic, 0, list, 2, nullptr, 0, 0);
    wyn_hal_chan_entry one = entry(1, 0);
    EXPECT_EQ(wyn_cb_setup_channel_list(ic, 3, &one, 1, nullptr, 0, 0), 1);
    EXPECT_TRUE(ic->ic_channels[0].chan_flags & IEEE80211_CHAN_DISABLED);
    EXPECT_TRUE(ic->ic_channels[1].chan_flags & IEEE80211_CHAN_DISABLED);
    EXPECT_EQ(wyn_cb_setup_channel_list(ic, 1, &one, 1, nullptr, 0, 0), 1);
    EXPECT_FALSE(ic->ic_channels[0].chan_flags & IEEE80211_CHAN_DISABLED);
    wyn_hal_chan_entry absent = entry(99, 0);
    EXPECT_EQ(wyn_cb_setup_channel_list(ic, 3, &absent, 1, nullptr, 0, 0), 1);
    EXPECT_EQ(ic->ic_channels[0].chan_flags, IEEE80211_CHAN_B) << "no channel 99: nothing changes";
}

TEST_F(GlueTest, TransmitPowerChangeReachesEveryBssNode)
{
    ieee80211vap a{}, b{};
    ieee80211_node bss{};
    a.vap_bss = &bss;
    a.vap_next = &b; // b has no bss node
    ic->ic_vaps = &a;
    g_glue_callbacks.txpow_changed(dev, 40, 17);
    EXPECT_EQ(ic->ic_txpowlimit, 40);
    EXPECT_EQ(bss.target_param, 17u);
    ic->ic_vaps = nullptr;
    g_glue_callbacks.txpow_changed(dev, 30, 5);
    EXPECT_EQ(ic->ic_txpowlimit, 30) << "no vaps yet";
}

// ---- Rate sets ----------------------------------------------------------------------------------------
TEST_F(GlueTest, RateSetTakesAtMost36EntriesAndSplitsHt)
{
    auto *rt = new wyn_hal_rate_table{};
    rt->rate_count = 40;
    for (ULONG i = 0; i < 40; ++i) {
        rt->info[i].phy = i < 12 ? WH_PHY_OFDM : WH_PHY_HT;
        rt->info[i].dot11_rate = static_cast<UCHAR>(i < 12 ? 2 + i : 0x80 | (i - 12));
    }
    wyn_cb_setup_rate_set(ic, 6, 0, rt); // 11ng HT20
    const ieee80211_rateset &l = ic->ic_rates[IEEE80211_MODE_11NG_HT20];
    const ieee80211_rateset &h = ic->ic_ht_rates[IEEE80211_MODE_11NG_HT20];
    EXPECT_EQ(l.rs_nrates, 12);
    EXPECT_EQ(l.rs_rates[11], 13);
    EXPECT_EQ(h.rs_nrates, 24) << "36 entries in all";
    EXPECT_EQ(h.rs_rates[23], 0x80 | 23);
    // Half-rate set from kind 1; an unknown wireless mode writes nothing.
    wyn_cb_setup_rate_set(ic, 0, 1, rt);
    EXPECT_EQ(ic->ic_rates[IEEE80211_RATESET_HALF].rs_nrates, 12);
    ieee80211com before;
    std::memcpy(static_cast<void *>(&before), ic, sizeof before);
    wyn_cb_setup_rate_set(ic, 11, 0, rt);
    wyn_cb_setup_rate_set(ic, 0, 3, rt);
    EXPECT_EQ(std::memcmp(&before, ic, sizeof before), 0);
    delete rt;
}

TEST(GlueModes, EachWirelessModeMapsToItsBandAndWidth)
{
    const ULONG expect[] = {IEEE80211_MODE_11A,           IEEE80211_MODE_11B,           IEEE80211_MODE_11G,
                            IEEE80211_MODE_TURBO_A,       IEEE80211_MODE_TURBO_G,       IEEE80211_MODE_11NA_HT20,
                            IEEE80211_MODE_11NG_HT20,     IEEE80211_MODE_11NA_HT40PLUS, IEEE80211_MODE_11NA_HT40MINUS,
                            IEEE80211_MODE_11NG_HT40PLUS, IEEE80211_MODE_11NG_HT40MINUS};
    for (ULONG m = 0; m < 11; ++m)
        EXPECT_EQ(wyn_glue_wmode_to_phymode(m), expect[m]) << m;
    EXPECT_GE(wyn_glue_wmode_to_phymode(11), IEEE80211_MODE_MAX);
}

// ---- Rate-control flags -----------------------------------------------------------------------------
TEST_F(GlueTest, RateFlagsOfAnHtPeer)
{
    full_lower();
    lower.caps[25] = 3;
    ieee80211_node ni{};
    ni.flags = IEEE80211_NODE_HT | 0x40 | 0x4000;
    ni.htcap = 0x40 | 0x20 | 0x0300 | 0x000C; // short GI both widths, rx STBC 3, SM power save off
    ni.ht_streams = 2;
    ni.chwidth = 1;
    ni.txbf_caps = 2u << 27;
    ni.txbf_flags = 0x2;
    EXPECT_EQ(wyn_rate_node_flags(ic, nullptr, &ni, TRUE), 0x8u | 0x2 | 0x4 | 0xC0 | 0x1 | 0x800 | 0x100 | 0x400 | 0x2000);
    EXPECT_EQ(wyn_rate_node_flags(ic, nullptr, &ni, FALSE) & 0x6, 0x4u) << "20 MHz: short GI at 20";
    ni.htcap &= static_cast<USHORT>(~0x000C); // static SM power save
    EXPECT_EQ(wyn_rate_node_flags(ic, nullptr, &ni, TRUE) & 0x201, 0u);
    ni.htcap |= 0x000C;
    lower.caps[25] = 9; // an invalid chain mask counts no chains
    EXPECT_EQ(wyn_rate_node_flags(ic, nullptr, &ni, TRUE) & 0x201, 0u);
}

// The channel-width manager's flags of a peer reach rate control with the
// glue's chain and stream bits added for an HT peer only.
TEST_F(GlueTest, ChannelWidthNodeFlagsGainTheStreamBits)
{
    full_lower();
    lower.caps[25] = 7; // three chains
    static std::vector<ULONG> *pushed;
    std::vector<ULONG> seen;
    pushed = &seen;
    ops.rate_newassoc = [](wyn_softc *, PVOID, int, ULONG flags, const void *, const void *) {
        pushed->push_back(flags);
        return 0;
    };
    wyn_glue_fill_members(ic, FALSE);
    ASSERT_NE(ic->ic_cwm_node_rate_flags, nullptr);
    auto *wn = static_cast<wyn_node *>(::operator new(sizeof(wyn_node)));
    std::memset(static_cast<void *>(wn), 0, sizeof *wn);
    wn->wn_handle = reinterpret_cast<wyn_dev_node *>(wn); // any handle
    ieee80211_node *ni = &wn->wn_node;
    ni->ic = ic;
    ni->flags = IEEE80211_NODE_HT;
    ni->htcap = 0x000C; // SM power save off
    ni->ht_streams = 3;
    ic->ic_cwm_node_rate_flags(ic, ni, 0x8 | 0x2);
    ic->ic_cwm_node_rate_flags(ic, ni, 0x100);
    EXPECT_EQ(seen, (std::vector<ULONG>{0x8 | 0x2 | 0x1 | 0x200, 0x100}));
    ::operator delete(wn);
}

// ---- Device hooks the MAC layers call ------------------------------------------------------------
// A peer's HT capabilities reach the lower MAC through the glue's members:
// its A-MPDU limits at once, and for a beamforming peer the sounding period
// (device parameter 21), the key-cache entry that holds its address, and
// its sounding fields with that entry.
TEST_F(GlueTest, APeersHtCapabilitiesReachTheLowerMacThroughTheGlue)
{
    full_lower();
    static std::vector<std::vector<ULONG>> *seen;
    std::vector<std::vector<ULONG>> calls;
    seen = &calls;
    ops.set_ampdu_params = [](wyn_softc *, wyn_dev_node *, USHORT maxampdu, USHORT density) {
        seen->push_back({55, maxampdu, density});
    };
    ops.key_find_by_mac = [](wyn_softc *, const UCHAR mac[6], USHORT *out) {
        seen->push_back({255, mac[5]});
        *out = 9;
    };
    ops.hal_call146 = [](wyn_softc *, ULONG ix, ULONG stagger, ULONG estimation, ULONG spacing) {
        seen->push_back({256, ix, stagger, estimation, spacing});
    };
    wyn_glue_fill_members(ic, FALSE);
    ic->ic_osdev = osb;
    ic->ic_tx_chainmask = 3;
    ic->ic_txbf_caps = 0x400; // the device steers with compressed feedback
    ASSERT_EQ(wlan_set_device_param(ic, 21, 1600), 0);
    auto *wn = static_cast<wyn_node *>(::operator new(sizeof(wyn_node)));
    std::memset(static_cast<void *>(wn), 0, sizeof *wn);
    wn->wn_handle = reinterpret_cast<wyn_dev_node *>(wn); // any handle
    ieee80211_node *ni = &wn->wn_node;
    ni->ic = ic;
    ni->macaddr[5] = 0x42;
    ni->ucast_key.key_index = IEEE80211_KEYIX_NONE;
    ni->ucast_key.key_cipher = &ieee80211_cipher_none;

    UCHAR body[IEEE80211_HTCAP_BODY_LEN] = {};
    body[2] = 0x3 | (5 << 2); // 64 KiB, 4 us spacing
    const ULONG txbf = 0x8000 | 0x2 | (2u << 27); // compressed feedback, staggered sounding, estimation 2
    for (int i = 0; i < 4; ++i)
        body[21 + i] = static_cast<UCHAR>(txbf >> (8 * i));
    ASSERT_EQ(ieee80211_parse_htcap(ni, body, sizeof body), 0);
    EXPECT_EQ(calls, (std::vector<std::vector<ULONG>>{{55, 0xFFFF, 4}})) << "the A-MPDU limits go down at once";
    EXPECT_EQ(ni->txbf_flags & IEEE80211_TXBF_MODES, IEEE80211_TXBF_COMP);
    EXPECT_EQ(ni->txbf_period, 1600u) << "the sounding period is device parameter 21";

    calls.clear();
    ieee80211_txbf_alloc_key_index(ic, ni);
    EXPECT_EQ(ni->ucast_key.key_index, 9) << "the entry that holds the peer's address";
    EXPECT_EQ(calls, (std::vector<std::vector<ULONG>>{{255, 0x42}, {256, 9, 1, 2, 5}}));
    ieee80211_txbf_node_free(ni);
    ::operator delete(wn);
}

// A station joining without ERP rates turns protection on, and the lower
// MAC hears of it.
TEST_F(GlueTest, ProtectionTurnedOnByAJoinReachesTheLowerMac)
{
    static std::vector<ULONG> *modes;
    std::vector<ULONG> seen;
    modes = &seen;
    ops.set_protmode = [](wyn_softc *, ULONG mode) { modes->push_back(mode); };
    wyn_glue_fill_members(ic, TRUE);
    wyn_glue_fill_members(ic, FALSE);
    ic->ic_protmode = 1;
    ieee80211_node ni{};
    ni.ic = ic;
    ni.capinfo = IEEE80211_CAPINFO_SHORT_SLOTTIME | IEEE80211_CAPINFO_SHORT_PREAMBLE;
    ni.rates.rs_nrates = 4;
    const UCHAR cck[4] = {2, 4, 11, 22};
    std::memcpy(ni.rates.rs_rates, cck, sizeof cck);
    ieee80211_node_join_11g(&ni);
    EXPECT_TRUE(ic->ic_flags & IEEE80211_F_USEPROT);
    EXPECT_EQ(seen, std::vector<ULONG>{2}) << "the lower MAC numbers protection mode 1 as 2";
}

// ---- Attach and detach over the simulated chip ----------------------------------------------------
class GlueAttachTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        configure();
        ad = new MP_ADAPTER();
        ad->MiniportAdapterHandle = &handle_;
        OS_RWLOCK_INIT(&ad->NetifSettingsLock);
        // An adapter without transmit buffers: a vap's beacon finds none.
        InitializeListHead(&ad->TxBufferList.Head);
        NdisAllocateSpinLock(&ad->TxBufferList.Lock);
        chip = sim_chip_create(chipcfg);
        sim_chip_load_eeprom(chip, sim_eeprom_build(eeprom));
        sim_chip_set_eeprom_busy(chip, 0);
        link.attach(chip);
        std::memset(reg.Group4 + 28, 0xff, 8); // every wireless mode
        reg.Group3[65] = 1;                    // HT40 at 2.4 GHz
    }
    void TearDown() override
    {
        if (dev) {
            wyn_hw_detach(dev);
            wyn_hw_free_device(dev);
        }
        link.detach();
        sim_chip_destroy(chip);
        delete ad;
        PlatformTest::TearDown();
    }
    void create()
    {
        ASSERT_EQ(wyn_hw_alloc_device(ad->MiniportAdapterHandle, &dev, ad), STATUS_SUCCESS);
        ad->HwDevice = dev;
    }

    // Before the chip is built: the EEPROM and the registry.
    virtual void configure() {}

    sim_eeprom_opts eeprom;
    sim_chip_config chipcfg;
    MP_ADAPTER *ad = nullptr;
    wyn_hw_device *dev = nullptr;
    sim_chip *chip = nullptr;
    hal_chip_link link;
    MP_REG_INFO reg{};

private:
    char handle_ = 0;
};

// The simulated adapter with 802.11n on or off and one or two chains.
struct sim_caps_case {
    const char *name;
    UCHAR ht;
    UCHAR mask;
    UCHAR chains;
};

class GlueSimCapsTest : public GlueAttachTest, public ::testing::WithParamInterface<sim_caps_case> {
protected:
    void configure() override
    {
        eeprom.tx_mask = eeprom.rx_mask = GetParam().mask;
    }
};

TEST_P(GlueSimCapsTest, CapabilitiesFollowTheAdapter)
{
    const sim_caps_case &c = GetParam();
    create();
    reg.Group4[MP_REG4_HT_ENABLE] = c.ht;
    ASSERT_EQ(wyn_hw_attach(dev, reg.Group4, reg.Group5, reg.Group3), STATUS_SUCCESS);
    const ieee80211com *ic = &dev->ic;
    const ULONG htModes = ic->ic_modecaps & 0x7F80; // modes 7 to 14
    if (c.ht) {
        EXPECT_EQ(ic->ic_caps & 0x10, 0x10u);
        EXPECT_EQ(ic->ic_htcap & 0x1042, 0x1042);
        EXPECT_EQ(ic->ic_ampdu_exp, 3);
        EXPECT_NE(htModes, 0u);
        EXPECT_EQ(ic->ic_hw_tx_chainmask, c.chains);
        EXPECT_EQ(ic->ic_hw_rx_chainmask, c.chains);
    } else {
        EXPECT_EQ(ic->ic_caps & 0x10, 0u);
        EXPECT_EQ(ic->ic_htcap, 0);
        EXPECT_EQ(ic->ic_ampdu_exp, 0);
        EXPECT_EQ(ic->ic_txbf_caps, 0u);
        EXPECT_EQ(htModes, 0u);
        EXPECT_EQ(ic->ic_hw_tx_chainmask, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GlueSimCapsTest,
                         ::testing::Values(sim_caps_case{"ht_two_chains", 1, 3, 2}, sim_caps_case{"ht_one_chain", 1, 1, 1},
                                           sim_caps_case{"no_ht", 0, 3, 1}),
                         [](const auto &i) { return std::string(i.param.name); });

// The chip version decides cipher 6: an earlier chip has none, and its
// bit stays clear through the whole attach while cipher 4 keeps its own.
struct sim_cipher_case {
    const char *name;
    ULONG mac_version;
    bool cipher6;
};

class GlueSimCipherTest : public GlueAttachTest, public ::testing::WithParamInterface<sim_cipher_case> {
protected:
    void configure() override { chipcfg.mac_version = GetParam().mac_version; }
};

TEST_P(GlueSimCipherTest, CipherSixFollowsTheChip)
{
    create();
    ASSERT_EQ(wyn_hw_attach(dev, reg.Group4, reg.Group5, reg.Group3), STATUS_SUCCESS);
    EXPECT_EQ((dev->ic.ic_caps & 0x40000) != 0, GetParam().cipher6);
    EXPECT_EQ(dev->ic.ic_caps & 0x2, 0x2u) << "cipher 4 on every chip";
}

INSTANTIATE_TEST_SUITE_P(Chips, GlueSimCipherTest,
                         ::testing::Values(sim_cipher_case{"v128", 128, true}, sim_cipher_case{"v64", 64, false}),
                         [](const ::testing::TestParamInfo<sim_cipher_case> &i) { return std::string(i.param.name); });

// After attach every run-time slot of the callback table is written, and a
// frame the lower MAC hands up before the receive path lands is freed.
TEST_F(GlueAttachTest, AttachWritesTheRunTimeSlotsAndMembers)
{
    create();
    ASSERT_EQ(wyn_hw_attach(dev, reg.Group4, reg.Group5, reg.Group3), STATUS_SUCCESS);
    EXPECT_NE(g_glue_callbacks.tgt_node_index, nullptr);
    EXPECT_NE(g_glue_callbacks.wme_update, nullptr);
    EXPECT_NE(g_glue_callbacks.tgt_vap_index, nullptr);
    EXPECT_NE(g_glue_callbacks.rsvd40, nullptr);
    ieee80211com *ic = &dev->ic;
    // A member of each group: early, after the upper MAC, and one whose
    // operation is not built (it reports the failure, never crashes).
    ASSERT_NE(ic->ic_reset, nullptr);
    ASSERT_NE(ic->ic_get_mib_stats, nullptr);
    ASSERT_NE(ic->ic_set_ampdu_params, nullptr);
    EXPECT_NE(ic->ic_reset(ic), 0);
    EXPECT_EQ(ic->ic_txq_depth(ic, 7), 0u) << "an access category beyond the four";
    // The WME member ends as the deferred form: the change waits for the heartbeat.
    EXPECT_EQ(ic->ic_wme_update(ic), 0);
    EXPECT_EQ(dev->wme_update_pending, 1);
    // Without transmit buffers no QoS null frame is handed out.
    InitializeListHead(&ad->TxBufferList.Head);
    NdisAllocateSpinLock(&ad->TxBufferList.Lock);
    size_t before = plat_mem_outstanding();
    EXPECT_EQ(g_glue_callbacks.qosnull_alloc(dev), nullptr);
    EXPECT_EQ(plat_mem_outstanding(), before);
}

// After attach the device takes a country from its ports, and the
// channel-width manager's vap hook is in place.
TEST_F(GlueAttachTest, AttachWiresTheCountryAndTheChannelWidthVapHook)
{
    create();
    ASSERT_EQ(wyn_hw_attach(dev, reg.Group4, reg.Group5, reg.Group3), STATUS_SUCCESS);
    ieee80211com *ic = &dev->ic;
    EXPECT_EQ(wlan_device_has_capability(ic, 2), 1) << "country setting supported";
    // A country of the adapter's own regulatory domain is taken; one of
    // another domain the adapter itself refuses.
    EXPECT_EQ(wlan_set_country(ic, "PA ", 0, 0), 0) << "the adapter refused a country of its domain";
    char code[3] = {};
    wlan_get_country_code(ic, code);
    EXPECT_EQ(std::string(code, 2), "PA");
    EXPECT_EQ(wlan_set_country(ic, "GB ", 0, 0), STATUS_INVALID_PARAMETER);
    wlan_get_country_code(ic, code);
    EXPECT_EQ(std::string(code, 2), "PA");
    // The device's record is what it set: its country code, and its letters
    // with a blank, whatever the request's third character.
    EXPECT_EQ(wlan_set_country(ic, "PAO", 0, 0), 0);
    wlan_get_country_code(ic, code);
    EXPECT_EQ(std::string(code, 3), "PA ");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ic->ic_country_ie_code), 3), "PA ");
    EXPECT_NE(ic->ic_country_record.cr_word0, 0);
    EXPECT_EQ(ic->ic_country_record.cr_word0, dev->sc_dev->sc_config.country_code);
    EXPECT_NE(ic->ic_cwm_vap_event, nullptr);
    EXPECT_NE(ic->ic_get_dev_param, nullptr);
    EXPECT_NE(ic->ic_set_dev_param, nullptr);
}

// An adapter whose EEPROM names a country starts with the country the
// lower MAC took from it in the device's record.
class GlueCountryEepromTest : public GlueAttachTest {
protected:
    void configure() override { eeprom.regdomain0 = 0x8000 | 276; }
};

TEST_F(GlueCountryEepromTest, AttachReadsTheCountryTheAdapterStartsWith)
{
    create();
    ASSERT_EQ(wyn_hw_attach(dev, reg.Group4, reg.Group5, reg.Group3), STATUS_SUCCESS);
    const ieee80211_country_record &cr = dev->ic.ic_country_record;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(cr.ic_country_code), 3), "DE ");
    EXPECT_EQ(cr.cr_word0, 276);
    EXPECT_EQ(cr.ic_regdomain, 0x8000 | 276);
    EXPECT_EQ(cr.ic_country_capable, 1);
}

TEST(GlueFirstUse, TheDriverWideFlagStartsSet)
{
    // Nothing in this process has attached yet when run on its own.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
        EXPECT_EQ(wyn_glue_hal_first_use(), 1);
    }
}

TEST_F(GlueAttachTest, AttachBuildsTheUpperMacAndDetachLeavesNothing)
{
    create();
    size_t before = plat_mem_outstanding();
    ASSERT_EQ(wyn_hw_attach(dev, reg.Group4, reg.Group5, reg.Group3), STATUS_SUCCESS);
    EXPECT_EQ(wyn_glue_hal_first_use(), 0) << "cleared by the first attach";
    ieee80211com *ic = &dev->ic;
    EXPECT_GT(ic->ic_nchans, 0);
    EXPECT_NE(ic->ic_scanner, nullptr) << "ieee80211_ifattach ran";
    EXPECT_EQ(ic->ic_caps & 0x21814700u, 0x21814700u);
    EXPECT_EQ(ic->ic_input_limit, 16u);
    EXPECT_NE(ic->ic_set_quiet, nullptr);
    EXPECT_NE(ic->ic_rates[IEEE80211_MODE_11B].rs_nrates, 0) << "rate sets from the lower MAC";
    EXPECT_EQ(dev->if_reserve_mask, 2u) << "interface id 1 option 0";
    for (int i = 0; i < ic->ic_nchans; ++i)
        EXPECT_NE(ic->ic_channels[i].chan_ieee, IEEE80211_CHAN_IEEE_INVALID) << i;
    // A tracked action frame is completed after the upper MAC is gone and
    // before the lower MAC goes.
    static wyn_hw_device *seen_dev;
    static int completions, upper_gone, lower_there;
    seen_dev = dev;
    completions = upper_gone = lower_there = 0;
    wbuf_ops fops{};
    fops.complete = [](wbuf *b) {
        completions++;
        upper_gone = seen_dev->ic.ic_scanner == nullptr;
        lower_there = seen_dev->sc_dev != nullptr;
        EXPECT_TRUE(b->status & WBUF_STATUS_FAILED);
    };
    wbuf frame{};
    frame.ops = &fops;
    ASSERT_EQ(wyn_glue_track_action(dev, &frame, nullptr, nullptr), 0);
    wyn_hw_detach(dev);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(upper_gone, 1);
    EXPECT_EQ(lower_there, 1);
    EXPECT_EQ(ic->ic_scanner, nullptr);
    EXPECT_EQ(dev->sc_dev, nullptr);
    EXPECT_EQ(plat_mem_outstanding(), before);
}

TEST_F(GlueAttachTest, EveryFailedAllocationIsUnwoundExactly)
{
    create();
    size_t before = plat_mem_outstanding();
    int nth = 1;
    bool upperFailed = false;
    for (; nth < 400; ++nth) {
        SCOPED_TRACE(nth);
        plat_fail_at("mem", nth);
        NTSTATUS st = wyn_hw_attach(dev, reg.Group4, reg.Group5, reg.Group3);
        plat_fail_clear();
        if (st == STATUS_SUCCESS)
            break;
        // The upper MAC's own codes have the top bit clear.
        upperFailed = upperFailed || (ULONG(st) & 0x80000000u) == 0;
        EXPECT_EQ(dev->sc_dev, nullptr);
        EXPECT_EQ(dev->hal_mh, nullptr);
        ASSERT_EQ(plat_mem_outstanding(), before) << "allocation " << nth;
    }
    EXPECT_LT(nth, 400) << "attach never succeeded";
    EXPECT_TRUE(upperFailed) << "an allocation of the upper MAC's attach was among those failed";
    wyn_hw_detach(dev);
    EXPECT_EQ(plat_mem_outstanding(), before);
}


// HT40 end to end: an AP vap on an HT40 channel runs the simulated chip's
// MAC at 20/40 MHz and its HT operation element says 40 MHz with the
// extension channel; an HT20 channel takes both back to 20 MHz.
TEST_F(GlueAttachTest, AnHt40VapRunsTheChipAt40MhzAndItsHtElementSaysSo)
{
    create();
    reg.Group4[MP_REG4_HT_ENABLE] = 1;
    ASSERT_EQ(wyn_hw_attach(dev, reg.Group4, reg.Group5, reg.Group3), STATUS_SUCCESS);
    ieee80211com *ic = &dev->ic;
    ASSERT_TRUE(ic->ic_htcap & 0x2) << "the chip offers 40 MHz";
    ieee80211_channel *ht40 = nullptr, *ht20 = nullptr;
    for (int i = 0; i < ic->ic_nchans; ++i) {
        ieee80211_channel *c = &ic->ic_channels[i];
        if (!ht40 && (c->chan_flags & IEEE80211_CHAN_HT40PLUS))
            ht40 = c;
        if (!ht20 && (c->chan_flags & IEEE80211_CHAN_HT20))
            ht20 = c;
    }
    ASSERT_NE(ht40, nullptr);
    ASSERT_NE(ht20, nullptr);
    ic->ic_curchan = ht40;
    ASSERT_EQ(wyn_glue_open(dev, 0), 0);
    EXPECT_EQ(sim_chip_read(chip, 0x8318), 1u) << "the MAC runs 20/40 from the open on";

    ieee80211vap *vap = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 0, IEEE80211_CLONE_NOADDR, nullptr);
    ASSERT_NE(vap, nullptr);
    vap->vap_bsschan = ht40;
    vap->vap_state_flags |= IEEE80211_VAP_READY;
    // Without a target behind it the lower MAC's own command fails; the
    // up's channel-width step has run all the same.
    vap->vap_cb.vap_cb_up(vap);
    UCHAR ie[2 + 22] = {};
    ieee80211_add_htinfo_ie(ie, vap->vap_bss);
    EXPECT_EQ(ie[0], 61);
    EXPECT_EQ(ie[2], ht40->chan_ieee);
    EXPECT_EQ(ie[3] & 0x7, 0x5) << "any width, extension channel above";
    EXPECT_EQ(sim_chip_read(chip, 0x8318), 1u);

    wyn_set_curchan(ic, ht20);
    vap->vap_bsschan = ht20;
    EXPECT_EQ(sim_chip_read(chip, 0x8318), 0u);
    ieee80211_add_htinfo_ie(ie, vap->vap_bss);
    EXPECT_EQ(ie[3] & 0x7, 0x0);

    vap->vap_cb.vap_cb_down(vap);
    vap->vap_state_flags &= ~IEEE80211_VAP_READY;
    plat_clock_set_auto_advance(true); // the deletion's 10 ms pause
    wlan_vap_delete(vap);
    plat_workitems_drain();
    wyn_glue_stop(dev);
}

// A peer's notice of its new channel width reaches the channel-width
// manager: a station follows its access point between 20 and 40 MHz.
TEST_F(GlueAttachTest, APeersChannelWidthNoticeReachesTheChannelWidthManager)
{
    create();
    reg.Group4[MP_REG4_HT_ENABLE] = 1;
    ASSERT_EQ(wyn_hw_attach(dev, reg.Group4, reg.Group5, reg.Group3), STATUS_SUCCESS);
    ieee80211com *ic = &dev->ic;
    ieee80211_channel *ht40 = nullptr;
    for (int i = 0; i < ic->ic_nchans && !ht40; ++i)
        if (ic->ic_channels[i].chan_flags & IEEE80211_CHAN_HT40PLUS)
            ht40 = &ic->ic_channels[i];
    ASSERT_NE(ht40, nullptr);
    ic->ic_curchan = ht40;
    ieee80211_cwm_update_from_channel(ic);
    ASSERT_EQ(ieee80211_cwm_get_width(ic), 1u);

    ieee80211vap *vap = wlan_vap_create(ic, IEEE80211_M_STA, 0, IEEE80211_CLONE_NOADDR, nullptr);
    ASSERT_NE(vap, nullptr);
    vap->vap_bsschan = ht40;
    ieee80211_node *bss = vap->vap_bss;
    const UCHAR ap[6] = {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
    std::memcpy(bss->bssid, ap, 6);
    std::memcpy(bss->macaddr, ap, 6);
    wlan_node_flags_set(bss, IEEE80211_NODE_HT);
    bss->chwidth = 1;
    vap->vap_state_flags |= IEEE80211_VAP_READY | IEEE80211_VAP_RUNNING;
    for (UCHAR width : {0, 1}) {
        SCOPED_TRACE(width ? "40 MHz" : "20 MHz");
        std::vector<UCHAR> f = {0xD0, 0, 0, 0};
        f.insert(f.end(), vap->vap_myaddr, vap->vap_myaddr + 6);
        f.insert(f.end(), ap, ap + 6);
        f.insert(f.end(), ap, ap + 6);
        f.insert(f.end(), {0x10, 0x00, 7, 0, width}); // HT, notify channel width
        crypto_fixture::test_frame frame(f);
        ieee80211_rx_status rs{};
        EXPECT_EQ(ieee80211_recv_action(bss, frame.w(), 0xD0, &rs), 0);
        EXPECT_EQ(bss->chwidth, width);
        EXPECT_EQ(ieee80211_cwm_get_width(ic), width);
    }
    vap->vap_state_flags &= ~(IEEE80211_VAP_READY | IEEE80211_VAP_RUNNING);
    plat_clock_set_auto_advance(true); // the deletion's 10 ms pause
    wlan_vap_delete(vap);
    plat_workitems_drain();
}

// The upper MAC's TSF timers run on a generic timer of the lower MAC: the
// glue reaches operation slots 238-241, and an expiry at slot 216 runs the
// TSF timer that is due.
TEST_F(GlueAttachTest, TsfTimersRunOnALowerMacGenericTimer)
{
    create();
    ASSERT_EQ(wyn_hw_attach(dev, reg.Group4, reg.Group5, reg.Group3), STATUS_SUCCESS);
    ieee80211com *ic = &dev->ic;
    wyn_softc *sc = dev->sc_dev;
    ieee80211_tsftimer_mgr *mgr = ic->ic_tsftimer_mgr;
    ASSERT_NE(mgr, nullptr);
    auto *hw = static_cast<wyn_gen_timer *>(mgr->tm_hw_timer);
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(sc->sc_gen_timers.timers[hw->index], hw);
    static int fired;
    fired = 0;
    ieee80211_tsftimer *t = ieee80211_tsftimer_alloc(
        mgr, 0, [](ieee80211_tsftimer *, PVOID, PVOID, ULONG) { fired++; }, nullptr, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    const ULONG expiry = ic->ic_gettsf32(ic) + 1000;
    ASSERT_EQ(ieee80211_tsftimer_start(t, expiry), 0);
    EXPECT_EQ(hw->active, 1u);
    EXPECT_EQ(hw->next, expiry);
    EXPECT_EQ(hw->period, IEEE80211_TSFTIMER_HW_PERIOD);
    plat_clock_advance_us(1000);
    dev->sc_ops->gen_timer_isr(sc, 1u << hw->index, 0, expiry);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(hw->active, 0u) << "no TSF timer left armed";
    EXPECT_EQ(ieee80211_tsftimer_free(t, 0), 0);
}

// The expiry handler goes by the TSF the interrupt carried, never by a
// register read: a chip put to sleep is not woken for each timer event
// (nor for a late event of a timer already stopped).
TEST_F(GlueAttachTest, TsfTimerExpiryGoesByTheInterruptsTsfWithoutReadingTheChip)
{
    create();
    ASSERT_EQ(wyn_hw_attach(dev, reg.Group4, reg.Group5, reg.Group3), STATUS_SUCCESS);
    ieee80211com *ic = &dev->ic;
    wyn_softc *sc = dev->sc_dev;
    auto *hw = static_cast<wyn_gen_timer *>(ic->ic_tsftimer_mgr->tm_hw_timer);
    ASSERT_NE(hw, nullptr);
    static int fired;
    ieee80211_tsftimer *t = ieee80211_tsftimer_alloc(
        ic->ic_tsftimer_mgr, 0, [](ieee80211_tsftimer *, PVOID, PVOID, ULONG) { fired++; }, nullptr, nullptr,
        nullptr);
    ASSERT_NE(t, nullptr);
    const struct {
        LONG event_vs_expiry; // TSF the event carries, against the expiry
        ULONG chip_advance_us; // the chip's own clock moves on by this much
        int fires;
    } cases[] = {
        {0, 0, 1},      // due by the event although the chip's clock is short of it
        {-1, 5000, 0},  // not due by the event although the chip's clock is past it
        {300, 0, 1},
    };
    for (const auto &c : cases) {
        fired = 0;
        const ULONG expiry = ic->ic_gettsf32(ic) + 1000;
        ASSERT_EQ(ieee80211_tsftimer_start(t, expiry), 0);
        plat_clock_advance_us(c.chip_advance_us);
        const ULONG tsfReads = sim_chip_reads_of(chip, 0x804c);
        dev->sc_ops->gen_timer_isr(sc, 1u << hw->index, 0, expiry + static_cast<ULONG>(c.event_vs_expiry));
        EXPECT_EQ(fired, c.fires) << "event at expiry " << c.event_vs_expiry;
        EXPECT_EQ(sim_chip_reads_of(chip, 0x804c), tsfReads) << "the TSF register read for an event";
        ieee80211_tsftimer_stop(t);
    }
    // A late event after the last timer stopped runs nothing.
    fired = 0;
    dev->sc_ops->gen_timer_isr(sc, 1u << hw->index, 0, ic->ic_gettsf32(ic));
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(hw->active, 0u);
    EXPECT_EQ(ieee80211_tsftimer_free(t, 0), 0);
}

// ---- Hardware queues ----------------------------------------------------------------------------------
// The queue of each category, the beacon queue and the U-APSD queue are the
// lower MAC's; the WME parameters reach all six, best effort's also the
// beacon queue and voice's also the U-APSD queue.
TEST_F(GlueTest, TheQueuesAreTheLowerMacsAndEveryOneGetsItsWmeParameters)
{
    full_lower();
    derive();
    EXPECT_EQ(std::vector<int>(dev->txq_map, dev->txq_map + 4), (std::vector<int>{4, 5, 3, 2}));
    EXPECT_EQ(dev->txq_type2, 9);
    EXPECT_EQ(dev->txq_type4, 6);
    const UCHAR aifsn[4] = {3, 7, 2, 1}; // best effort, background, video, voice
    for (int ac = 0; ac < 4; ++ac)
        ic->ic_wme.wme_chan_params[ac].aifsn = aifsn[ac];
    ASSERT_EQ(wyn_txq_wme_update(ic), 0);
    EXPECT_EQ(lower.txq_updates,
              (std::vector<std::pair<int, LONG>>{{4, 3}, {9, 3}, {5, 7}, {3, 2}, {2, 1}, {6, 1}}));
    wyn_glue_fill_members(ic, FALSE);
    lower.depth[6] = 3;
    lower.depth[2] = 1;
    EXPECT_EQ(ic->ic_txq_depth(ic, 3), 1u) << "voice counts its own queue";
    EXPECT_EQ(ic->ic_txq_depth_all(ic), 1u) << "the U-APSD queue is no category's";
}

// ---- A-MSDU staging -----------------------------------------------------------------------------------
// A peer is worth aggregating for while the lower MAC's running rate of it
// is at most 162 Mb/s, or while its category's queue holds a frame.
TEST_F(GlueTest, AggregationFollowsThePeersRateAndTheQueue)
{
    ic->ic_osdev = osb;
    full_lower();
    derive();
    wyn_glue_fill_members(ic, FALSE);
    ASSERT_EQ(wyn_amsdu_attach(ic), 0);
    auto wn = std::make_unique<wyn_node>();
    wn->wn_handle = reinterpret_cast<wyn_dev_node *>(&lower); // any handle: the fake reads none
    wn->wn_node.ic = ic;
    struct row {
        ULONG rate;
        int be_depth;
        int want;
    } rows[] = {{54000, 0, 1}, {162000, 0, 1}, {162001, 0, 0}, {300000, 0, 0}, {300000, 1, 1}};
    for (const row &r : rows) {
        lower.node_rate = r.rate;
        lower.depth[dev->txq_map[0]] = r.be_depth;
        EXPECT_EQ(wyn_amsdu_check(ic, &wn->wn_node, 0), r.want) << r.rate << " kb/s, " << r.be_depth << " queued";
    }
    wyn_amsdu_detach(ic);
}

// ---- Channel-width monitor ----------------------------------------------------------------------------
TEST_F(GlueTest, ExtensionChannelBusyIsTheLowerMacsReading)
{
    ops.get_hw_state = [](wyn_softc *) { return -1; };
    wyn_glue_fill_members(ic, FALSE);
    ASSERT_NE(ic->ic_get_ext_busy, nullptr);
    EXPECT_EQ(ic->ic_get_ext_busy(ic), -1) << "the chip sleeps";
    ops.get_hw_state = [](wyn_softc *) { return 37; };
    EXPECT_EQ(ic->ic_get_ext_busy(ic), 37);
}

} // namespace
