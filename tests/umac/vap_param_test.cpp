// The vap and device parameter interface: the clamp table, fixed rates,
// refused settings, the desired-SSID list and the exported channel list.
#include <map>
#include "tests/umac/vap_fixture.h"
#include "umac/ieee80211_cwm.h"

namespace {

// Each test starts from a fresh host-AP vap and drives it by parameter number, or drives its
// device through ic. Results are checked from two sides: what the getter reads back, and the vap
// or device field the setter must have changed. Tests first put in place the capability bits,
// flags or device hooks that the call under test depends on, since these decide whether a setting
// is accepted.
class VapParamTest : public VapTest {
protected:
    void SetUp() override
    {
        VapTest::SetUp();
        vap = create(IEEE80211_M_HOSTAP);
        ASSERT_NE(vap, nullptr);
    }
    ieee80211vap *vap = nullptr;
};

struct clamp_case {
    ULONG id, set, stored, readback;
};

TEST_F(VapParamTest, ClampTable)
{
    // Out-of-range values are mostly pulled to the nearest bound, not refused: for parameter 0, 5
    // becomes 10 and 20000 becomes 10000. Parameter 3 keeps the low byte (0x1234 gives 0x34), 106
    // the low 16 bits. Parameter 69 does not read back as set: 16 comes back as 30.
    const clamp_case cases[] = {
        {0, 5, 10, 10},         {0, 20000, 10000, 10000}, {2, 0, 1, 1},        {2, 99, 15, 15},
        {5, 300, 300, 300},     {5, 3, 10, 10},           {5, 20000, 10000, 10000},
        {8, 3000, 2346, 2346},  {8, 100, 100, 100},       {9, 100, 256, 256},  {9, 5000, 2346, 2346},
        {3, 0x1234, 0x34, 0x34}, {69, 16, 2, 30},         {72, 0, 0, 0},       {106, 0x12345, 0x2345, 0x2345},
    };
    for (const clamp_case &c : cases) {
        EXPECT_EQ(wlan_set_param(vap, c.id, c.set), 0) << c.id;
        EXPECT_EQ(wlan_get_param(vap, c.id), c.readback) << "param " << c.id << " set " << c.set;
    }
    // Parameter 0 lands in the device, not the vap; its last row set 20000, hence 10000 here.
    EXPECT_EQ(ic->ic_bintval, 10000);
    EXPECT_EQ(vap->vap_param5, 10000) << "the clamped value itself, not its low byte";
    EXPECT_EQ(vap->vap_inact[3], 0);
    // Taken after the table has run, so only the write of 7 below could account for a difference.
    UCHAR b104 = vap->vap_param104;
    wlan_set_param(vap, 106, 7);
    EXPECT_EQ(vap->vap_param104, b104) << "parameter 106 changes only its own u16";
}

TEST_F(VapParamTest, FixedRateKinds)
{
    // Static because a lambda without captures is needed to convert to the plain function pointer;
    // the count is therefore reset by hand.
    static int config_calls;
    config_calls = 0;
    ic->ic_vap_config = [](ieee80211vap *) { return ++config_calls, 0; };
    // The value alone picks the kind: 0x85, with its top bit set, is an MCS rate, 22 a legacy
    // rate, and 0 drops the fixed rate.
    wlan_set_param(vap, 10, 0x85);
    EXPECT_EQ(vap->vap_fixed_rate_kind, IEEE80211_FIXED_RATE_MCS);
    wlan_set_param(vap, 10, 22);
    EXPECT_EQ(vap->vap_fixed_rate_kind, IEEE80211_FIXED_RATE_LEGACY);
    EXPECT_EQ(vap->vap_fixed_rate, 22u);
    wlan_set_param(vap, 10, 0);
    EXPECT_EQ(vap->vap_fixed_rate_kind, IEEE80211_FIXED_RATE_NONE);
    EXPECT_EQ(wlan_get_param(vap, 10), 0u);
    wlan_set_param(vap, 49, 9);
    EXPECT_EQ(vap->vap_param49_copy, 9u);
    // Three writes of parameter 10 and one of 49; going back to no fixed rate counts too.
    EXPECT_EQ(config_calls, 4) << "every change reaches the device";
}

TEST_F(VapParamTest, RefusedSettingsLeaveTheVapUnchanged)
{
    struct {
        ULONG id, value;
    } refused[] = {{17, 1}, {26, 1}, {27, 1}, {58, 1}, {50, 1}, {28, 1}};
    // With country, WME, HT and U-APSD support taken away, the settings in the table have to be
    // refused.
    ic->ic_country_record.ic_country_capable = 0;
    ic->ic_caps &= ~IEEE80211_C_WME;
    ic->ic_htcap = 0;
    ic->ic_flags_ext &= ~IEEE80211_FEXT_UAPSD;
    for (auto r : refused) {
        ULONG before = wlan_get_param(vap, r.id);
        EXPECT_EQ(wlan_set_param(vap, r.id, r.value), STATUS_INVALID_PARAMETER) << r.id;
        EXPECT_EQ(wlan_get_param(vap, r.id), before) << r.id;
    }
    EXPECT_EQ(wlan_set_param(vap, 60, 3), IEEE80211_E_INVAL);
    // A return of 0 does not prove a value was kept: 999 is accepted, yet reads back 0.
    EXPECT_EQ(wlan_set_param(vap, 999, 3), 0);
    EXPECT_EQ(wlan_get_param(vap, 999), 0u);
}

TEST_F(VapParamTest, FlagAndOptionParameters)
{
    EXPECT_EQ(wlan_set_param(vap, 34, 1), 0);
    // Value 1 goes with this bit being clear, so the bit must not be read as the parameter's
    // value.
    EXPECT_EQ(vap->vap_ic_flags & 0x10000000, 0u);
    EXPECT_EQ(wlan_get_param(vap, 34), 1u);
    wlan_set_param(vap, 34, 0);
    EXPECT_EQ(wlan_get_param(vap, 34), 0u);
    wlan_set_param(vap, 48, 1);
    EXPECT_TRUE(ieee80211_vap_is_connected(vap));
    vap->vap_options = 0x1 | 0x8 | 0x40;
    // The getter translates the option bits instead of returning the raw word: 0x49 in vap_options
    // reads back as 0x62.
    EXPECT_EQ(wlan_get_param(vap, 77), 0x2u | 0x40u | 0x20u);
    EXPECT_EQ(wlan_get_param(vap, 80), 1u);
    EXPECT_EQ(wlan_get_param(vap, 78), 0u);
    EXPECT_EQ(wlan_get_param(vap, 20), 32u);
}

// Short preamble capability taken away: the device stops using it too;
// given back, its use waits for the next ERP evaluation.
TEST_F(VapParamTest, ShortPreambleCapabilityOffEndsItsUse)
{
    ic->ic_caps |= IEEE80211_C_SHPREAMBLE;
    ic->ic_flags |= IEEE80211_F_SHPREAMBLE;
    ic->ic_flags &= ~IEEE80211_F_USEBARKER;
    EXPECT_EQ(wlan_set_param(vap, 7, 0), 0);
    EXPECT_EQ(wlan_get_param(vap, 7), 0u);
    EXPECT_EQ(ic->ic_flags & IEEE80211_F_SHPREAMBLE, 0u);
    EXPECT_NE(ic->ic_flags & IEEE80211_F_USEBARKER, 0u);
    EXPECT_EQ(wlan_set_param(vap, 7, 1), 0);
    // Reads 1 while the use flag is still clear, so parameter 7 reports the capability, not its
    // use.
    EXPECT_EQ(wlan_get_param(vap, 7), 1u);
    EXPECT_EQ(ic->ic_flags & IEEE80211_F_SHPREAMBLE, 0u);
}

TEST_F(VapParamTest, DeviceParameters)
{
    ic->ic_protmode = 1;
    EXPECT_EQ(wlan_set_device_param(ic, 8, 3), IEEE80211_E_INVAL);
    EXPECT_EQ(wlan_get_device_param(ic, 8), 1u);
    ic->ic_bintval = 100;
    EXPECT_EQ(wlan_set_device_param(ic, 7, 20), 0);
    // 20 beacon intervals of 100 make 2000, so the interval has to be set before the parameter.
    EXPECT_EQ(ic->ic_sta_timer_tu, 2000);
    EXPECT_EQ(wlan_get_device_param(ic, 7), 20u);
    ic->ic_caps_ext &= ~IEEE80211_CEXT_P2P;
    ic->ic_feature_flags &= ~IEEE80211_FEAT_P2P;
    EXPECT_EQ(wlan_set_device_param(ic, 22, 1), IEEE80211_E_INVAL);
    EXPECT_EQ(ic->ic_feature_flags & IEEE80211_FEAT_P2P, 0u);
    EXPECT_EQ(wlan_set_device_param(ic, 1, 3), IEEE80211_E_INVAL);
    // A nonzero answer is a refusal, given for kind 4 only: parameter 3 goes through and is
    // stored, parameter 4 must leave the old mask.
    ic->ic_set_chainmask = [](ieee80211com *, ULONG kind, ULONG) { return kind == 4 ? 1 : 0; };
    ic->ic_rx_chainmask = 1;
    EXPECT_EQ(wlan_set_device_param(ic, 3, 3), 0);
    EXPECT_EQ(ic->ic_tx_chainmask, 3);
    EXPECT_EQ(wlan_set_device_param(ic, 4, 3), IEEE80211_E_INVAL);
    EXPECT_EQ(ic->ic_rx_chainmask, 1) << "the device refused it";
}

// The channel-width settings, the device's own getter and setter and the
// query callback, each refusing what it must.
namespace vap_param_dev {
std::map<ULONG, ULONG> g_dev_params;
// An id that was never set reads as 0, because the map's operator[] creates the entry.
ULONG dev_get(ieee80211com *, ULONG id) { return g_dev_params[id]; }
void dev_set(ieee80211com *, ULONG id, ULONG v) { g_dev_params[id] = v; }
int query(ieee80211com *, ULONG *v)
{
    *v = 0x5A;
    return 0;
}
} // namespace vap_param_dev

TEST_F(VapParamTest, DeviceParametersReachChannelWidthAndTheDevice)
{
    using namespace vap_param_dev;
    g_dev_params.clear();
    ASSERT_EQ(ieee80211_cwm_attach(ic), 0);
    ic->ic_get_config = query;
    // Rows run in order on one device, so a refused row reads back what an earlier one left: 13
    // stays 2 after 3 is refused. The setter column says whether the device hooks are installed
    // for that row; 19 reads 0x5A from the query callback.
    struct row {
        ULONG id, value;
        int want;
        ULONG readback;
        bool setter;
    } rows[] = {
        {10, 7, IEEE80211_E_INVAL, 0, false}, // nothing takes it without the device's setter
        {10, 7, 0, 7, true},  {11, 3, 0, 3, true}, {12, 9, 0, 9, true},
        {13, 2, 0, 2, false}, {13, 3, IEEE80211_E_INVAL, 2, false},
        {14, 0, 0, 0, false}, {14, 2, IEEE80211_E_INVAL, 0, false},
        {15, 1, 0, 1, false}, {16, 45, 0, 45, false},
        {19, 1, IEEE80211_E_INVAL, 0x5A, false},
    };
    for (const row &r : rows) {
        ic->ic_get_dev_param = r.setter ? dev_get : nullptr;
        ic->ic_set_dev_param = r.setter ? dev_set : nullptr;
        EXPECT_EQ(wlan_set_device_param(ic, r.id, r.value), r.want) << r.id << "=" << r.value;
        EXPECT_EQ(wlan_get_device_param(ic, r.id), r.readback) << r.id;
    }
    auto *cw = static_cast<ieee80211_cwm *>(ic->ic_cwm);
    EXPECT_EQ(cw->cwm_option2, 0u);
    EXPECT_EQ(cw->cwm_dynamic, 1u);
    ic->ic_get_dev_param = nullptr;
    ic->ic_set_dev_param = nullptr;
    ic->ic_get_config = nullptr;
    ieee80211_cwm_detach(ic);
}

// ---- Desired SSIDs --------------------------------------------------------------------------------
TEST_F(VapParamTest, DesiredSsidListBounds)
{
    // The entries run from "aa" to "au" and share their first letter, so a match on a prefix would
    // show.
    ieee80211_ssid list[21] = {};
    for (int i = 0; i < 21; ++i) {
        list[i].len = 2;
        list[i].ssid[0] = 'a';
        list[i].ssid[1] = static_cast<UCHAR>('a' + i);
    }
    EXPECT_EQ(wlan_set_desired_ssidlist(vap, 21, list), static_cast<int>(IEEE80211_E_BUFFER_SHORT));
    EXPECT_EQ(wlan_set_desired_ssidlist(vap, 2, list), 0);
    EXPECT_EQ(ieee80211_vap_match_ssid(vap, list[1].ssid, 2), 1);
    EXPECT_EQ(ieee80211_vap_match_ssid(vap, list[1].ssid, 1), 0);

    // An entry longer than an SSID is refused whole; nothing is written
    // past the entry and the old list stays.
    ieee80211_ssid longer[2] = {list[3], list[4]};
    longer[1].len = 33;
    EXPECT_EQ(wlan_set_desired_ssidlist(vap, 2, longer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(vap->vap_des_nssid, 2);
    EXPECT_EQ(ieee80211_vap_match_ssid(vap, list[0].ssid, 2), 1);
    EXPECT_EQ(ieee80211_vap_match_ssid(vap, list[3].ssid, 2), 0);

    ieee80211_ssid out[2];
    // Too small a buffer is an error, not a shortened list; on success the return value is the
    // number of entries.
    EXPECT_EQ(wlan_get_desired_ssidlist(vap, out, 1), static_cast<int>(IEEE80211_E_BUFFER_SHORT));
    EXPECT_EQ(wlan_get_desired_ssidlist(vap, out, 2), 2);
    EXPECT_EQ(out[1].ssid[1], 'b');
    ieee80211_ssid *e = nullptr;
    EXPECT_EQ(wlan_get_desired_ssid(vap, 2, &e), 0) << "the first empty entry";
    EXPECT_EQ(wlan_get_desired_ssid(vap, 3, &e), static_cast<int>(IEEE80211_E_BUFFER_SHORT));
}

TEST_F(VapParamTest, ChannelListMergesFlagsOfOneChannel)
{
    // The fixture's table holds channels 1-11 as 11b, 11g and HT20.
    std::vector<ieee80211_channel> out(IEEE80211_CHAN_MAX);
    ULONG count = 0;
    EXPECT_EQ(wlan_get_chanlist(vap, out.data(), &count), 0);
    // The 33 table entries, three for each of 11 channels, fold into one per channel with their
    // flags joined.
    ASSERT_EQ(count, 11u);
    EXPECT_EQ(out[5].chan_ieee, 6);
    EXPECT_EQ(out[5].chan_flags, IEEE80211_CHAN_B | IEEE80211_CHAN_G | IEEE80211_CHAN_HT20 | IEEE80211_CHAN_2GHZ);
}

TEST_F(VapParamTest, DebugMaskReachesVapAndDevice)
{
    ic->ic_debug_mask = 0xF0;
    // Bits 63 and 0 together show a mask cut to 32 bits, and the earlier 0xF0 must be replaced,
    // not merged.
    wlan_set_debug_flags(vap, 0x8000000000000001ULL);
    EXPECT_EQ(vap->vap_debug_mask, 0x8000000000000001ULL);
    EXPECT_EQ(ic->ic_debug_mask, 0x8000000000000001ULL);
}

} // namespace
