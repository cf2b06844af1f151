// WMM parameters: the default tables by role and phy mode, the non-QoS and
// few-stations overrides, the station video rule, the set count, and the
// station following its access point's announced parameters.
#include <gtest/gtest.h>
#include <initializer_list>
#include "tests/umac/ic_fixture.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_wme.h"

namespace wme_test {

// AIFSN, log2 CWmin, log2 CWmax, TXOP.
struct ac4 {
    // The windows are exponents: 4 stands for 2^4 - 1 = 15 slots. TXOP counts units of 32
    // microseconds, so 47 is 1504 microseconds and 0 allows one frame exchange per access.
    int aifsn, cwmin, cwmax, txop;
};
bool operator==(const ac4 &a, const ac4 &b)
{
    return a.aifsn == b.aifsn && a.cwmin == b.cwmin && a.cwmax == b.cwmax && a.txop == b.txop;
}
// Lets a failed EXPECT_EQ print a set as 2/4/10/0 instead of raw bytes.
std::ostream &operator<<(std::ostream &o, const ac4 &a)
{
    return o << a.aifsn << "/" << a.cwmin << "/" << a.cwmax << "/" << a.txop;
}
// Drops acm and noackpolicy, so the tests that care about these two check them on their own.
ac4 wme_test_of(const ieee80211_wme_ac_params &p) { return {p.aifsn, p.logcwmin, p.logcwmax, p.txoplimit}; }

int g_updates = 0;
// Installed as the device's update hook. It counts how often parameters are handed to the driver,
// which is how the tests tell a push from a mere change of the tables.
int wme_test_count_update(ieee80211com *) { return ++g_updates; }

struct wme_case {
    const char *name;
    ULONG opmode;
    // Decides the phy mode, and with it the table row, through the channel that station() adds.
    ULONG chan_flags;
    bool qos;        // the BSS node has QoS
    bool aggressive;
    // Takes effect together with aggressive: one station lowers the best effort CWmin from 4 to 3
    // on 11g, two stations leave it at 4.
    ULONG stations;  // associated to the device (device operating mode = the vap's)
    // Set on a second vap, not on the one under test; it raises the best effort TXOP of a non-QoS
    // station to 64.
    bool flag20;     // some vap has feature bit 0x20
    bool wme_off;    // WME disabled on the vap
    // In the order of the access category index, 0 to 3.
    ac4 be, bk, vi, vo;  // active channel parameters
    // Can differ from be: a plain 11g access point uses log2 CWmax 6 itself while the BSS set has
    // 10.
    ac4 bss_be;          // active BSS best effort
};

// Found by gtest through the namespace of wme_case, so it has to stay beside the type. Failures
// then show the case name.
void PrintTo(const wme_case &c, std::ostream *os) { *os << c.name; }

// Switching WME off on the vap gives the same result as an access point without QoS:
// sta_11a_wme_off has qos set, yet expects AIFSN 2 for best effort as sta_11a_noqos does, not 3.
const wme_case kWmeCases[] = {
    // The station of the example: 11a, QoS access point; video CWmin 3 -> 4, TXOP 0.
    {"sta_11a_qos", IEEE80211_M_STA, IEEE80211_CHAN_A, true, false, 0, false, false,
     {3, 4, 10, 0}, {7, 4, 10, 0}, {2, 4, 4, 0}, {2, 2, 3, 47}, {3, 4, 10, 0}},
    {"sta_11a_noqos", IEEE80211_M_STA, IEEE80211_CHAN_A, false, false, 0, false, false,
     {2, 4, 10, 0}, {7, 4, 10, 0}, {2, 4, 4, 0}, {2, 2, 3, 47}, {2, 4, 10, 0}},
    {"sta_11a_noqos_flag20", IEEE80211_M_STA, IEEE80211_CHAN_A, false, false, 0, true, false,
     {2, 4, 10, 64}, {7, 4, 10, 0}, {2, 4, 4, 0}, {2, 2, 3, 47}, {2, 4, 10, 64}},
    {"sta_11a_wme_off", IEEE80211_M_STA, IEEE80211_CHAN_A, true, false, 0, false, true,
     {2, 4, 10, 0}, {7, 4, 10, 0}, {2, 4, 4, 0}, {2, 2, 3, 47}, {2, 4, 10, 0}},
    {"sta_11b_qos", IEEE80211_M_STA, IEEE80211_CHAN_B, true, false, 0, false, false,
     {3, 5, 10, 0}, {7, 5, 10, 0}, {2, 4, 5, 0}, {2, 3, 4, 102}, {3, 5, 10, 0}},
    {"sta_11b_noqos", IEEE80211_M_STA, IEEE80211_CHAN_B, false, false, 0, false, false,
     {2, 5, 10, 0}, {7, 5, 10, 0}, {2, 4, 5, 0}, {2, 3, 4, 102}, {2, 5, 10, 0}},
    {"sta_ng_ht20_qos", IEEE80211_M_STA, 0x10080, true, false, 0, false, false,
     {3, 4, 10, 0}, {7, 4, 10, 0}, {2, 4, 4, 0}, {2, 2, 3, 47}, {3, 4, 10, 0}},
    // 11ng HT40- has the non-QoS row of the other HT modes, not zeros.
    {"sta_ng_ht40minus_noqos", IEEE80211_M_STA, 0x40080, false, false, 0, false, false,
     {2, 4, 10, 0}, {7, 4, 10, 0}, {2, 4, 4, 0}, {2, 2, 3, 47}, {2, 4, 10, 0}},
    {"ibss_11g_noqos", IEEE80211_M_IBSS, IEEE80211_CHAN_G, false, false, 0, false, false,
     {2, 4, 10, 0}, {7, 4, 10, 0}, {2, 3, 4, 94}, {2, 2, 3, 47}, {2, 4, 10, 0}},
    {"ap_11g_plain", IEEE80211_M_HOSTAP, IEEE80211_CHAN_G, true, false, 1, false, false,
     {3, 4, 6, 0}, {7, 4, 10, 0}, {1, 3, 4, 94}, {1, 2, 3, 47}, {3, 4, 10, 0}},
    // Aggressive with one station: non-QoS best effort, then CWmin from the few-stations table.
    {"ap_11g_aggressive_1sta", IEEE80211_M_HOSTAP, IEEE80211_CHAN_G, true, true, 1, false, false,
     {2, 3, 10, 0}, {7, 4, 10, 0}, {1, 3, 4, 94}, {1, 2, 3, 47}, {2, 3, 10, 0}},
    {"ap_11b_aggressive_1sta", IEEE80211_M_HOSTAP, IEEE80211_CHAN_B, true, true, 1, false, false,
     {2, 4, 10, 0}, {7, 5, 10, 0}, {1, 4, 5, 188}, {1, 3, 4, 102}, {2, 4, 10, 0}},
    {"ap_11g_aggressive_2sta", IEEE80211_M_HOSTAP, IEEE80211_CHAN_G, true, true, 2, false, false,
     {2, 4, 10, 0}, {7, 4, 10, 0}, {1, 3, 4, 94}, {1, 2, 3, 47}, {2, 4, 10, 0}},
};

class WmeTest : public IcTest, public ::testing::WithParamInterface<wme_case> {
protected:
    void SetUp() override
    {
        // Has to come first: the lines below already use the device.
        IcTest::SetUp();
        g_updates = 0;
        // Without this bit the WME functions leave the parameters alone, as
        // WithoutWmeCapabilityNothingChanges shows.
        ic->ic_caps |= IEEE80211_C_WME;
        ic->ic_wme_update = wme_test_count_update;
    }
    // Adds a vap of any role, access points included, with WME on and a channel that fixes its
    // mode. The beacon interval of 100 is what the check for a tenth of 10 relies on.
    ieee80211vap *station(ULONG opmode, ULONG chan_flags, bool qos)
    {
        ieee80211vap *vap = add_vap(opmode);
        vap->vap_flags |= IEEE80211_VAPF_WME;
        vap->vap_bsschan = add_chan(2412, chan_flags, 1);
        vap->vap_bss->intval = 100;
        if (qos)
            wlan_node_flags_set(vap->vap_bss, IEEE80211_NODE_QOS);
        return vap;
    }
};

TEST_P(WmeTest, ActiveParametersByRoleModeAndQos)
{
    const wme_case &c = GetParam();
    ieee80211vap *vap = station(c.opmode, c.chan_flags, c.qos);
    if (c.wme_off)
        vap->vap_flags &= ~IEEE80211_VAPF_WME;
    if (c.flag20)
        add_vap(IEEE80211_M_HOSTAP)->vap_flags |= 0x20;
    // The flags, the device role and the station count are inputs to the calculation, so they are
    // set before the defaults are computed.
    ic->ic_wme.wme_flags = c.aggressive ? IEEE80211_WME_AGGRESSIVE : 0;
    ic->ic_opmode = c.opmode;
    ic->ic_sta_assoc = c.stations;

    ieee80211_wme_set_defaults(vap);

    const ieee80211_wme_ac_params *p = ic->ic_wme.wme_chan_params;
    EXPECT_EQ(wme_test_of(p[0]), c.be);
    EXPECT_EQ(wme_test_of(p[1]), c.bk);
    EXPECT_EQ(wme_test_of(p[2]), c.vi);
    EXPECT_EQ(wme_test_of(p[3]), c.vo);
    EXPECT_EQ(wme_test_of(ic->ic_wme.wme_bss_params[0]), c.bss_be);
    for (int ac = 0; ac < 4; ++ac)
        EXPECT_EQ(p[ac].acm, 0) << "access category " << ac;
    EXPECT_EQ(ic->ic_wme.wme_bintval_tenth, 10u);
    // Computing the defaults ends in one push to the driver, not one per access category.
    EXPECT_EQ(g_updates, 1);
}

// The case names become part of the test names, so they must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WmeTest, ::testing::ValuesIn(kWmeCases),
                         [](const ::testing::TestParamInfo<wme_case> &i) { return std::string(i.param.name); });

// Reuses SetUp and station() for plain tests. These run without a parameter, so they must not call
// GetParam().
class WmeOpsTest : public WmeTest {};

TEST_F(WmeOpsTest, AccessPointCountAdvancesAndWrapsKeepingBit7)
{
    ieee80211vap *ap = station(IEEE80211_M_HOSTAP, IEEE80211_CHAN_G, true);
    // The count is the low four bits: 14 goes to 15, then wraps to 0 and on to 1, while 0x80 stays
    // set throughout.
    ic->ic_wme_param_count = 0x80 | 14;
    ieee80211_wme_updateparams(ap);
    EXPECT_EQ(ic->ic_wme_param_count, 0x80 | 15);
    EXPECT_EQ(ap->vap_wme_changed, 1);
    // Cleared so that the next check shows the bump setting it again.
    ap->vap_wme_changed = 0;
    ieee80211_wme_bump_count(ap);
    EXPECT_EQ(ic->ic_wme_param_count, 0x80 | 0);
    EXPECT_EQ(ap->vap_wme_changed, 1);
    ieee80211_wme_update_count(ap);
    EXPECT_EQ(ic->ic_wme_param_count, 0x80 | 1);
    EXPECT_EQ(g_updates, 3);

    // A station's updates leave the announced count alone.
    ieee80211vap *sta = station(IEEE80211_M_STA, IEEE80211_CHAN_G, true);
    ieee80211_wme_bump_count(sta);
    ieee80211_wme_updateparams(sta);
    EXPECT_EQ(ic->ic_wme_param_count, 0x80 | 1);
    // The station's two calls still reach the driver; what they skip is the count.
    EXPECT_EQ(g_updates, 5);
}

TEST_F(WmeOpsTest, WithoutWmeCapabilityNothingChanges)
{
    ic->ic_caps &= ~IEEE80211_C_WME;
    ieee80211vap *ap = station(IEEE80211_M_HOSTAP, IEEE80211_CHAN_G, true);
    // Nines appear in none of the expected sets here, so a default written over them would be
    // noticed.
    ic->ic_wme.wme_chan_params[0] = {0, 9, 9, 9, 9, 0};
    ieee80211_wme_set_defaults(ap);
    ieee80211_wme_initparams(ap);
    ieee80211_wme_updateparams_sync(ap);
    ieee80211_wme_update_count(ap);
    EXPECT_EQ(wme_test_of(ic->ic_wme.wme_chan_params[0]), (ac4{9, 9, 9, 9}));
    EXPECT_EQ(ic->ic_wme_param_count, 0);
    EXPECT_EQ(g_updates, 0);
}

TEST_F(WmeOpsTest, DefaultsWithoutBssNodeWaitForTheUpdate)
{
    ieee80211vap *vap = add_vap(IEEE80211_M_STA, true, false);
    vap->vap_flags |= IEEE80211_VAPF_WME;
    // With neither a channel nor a BSS node the configured set is still filled in, but the active
    // set stays zero and nothing is pushed.
    vap->vap_bsschan = nullptr; // mode 0
    ieee80211_wme_initparams(vap);
    EXPECT_EQ(g_updates, 0);
    EXPECT_EQ(wme_test_of(ic->ic_wme.wme_cfg_chan_params[3]), (ac4{2, 2, 3, 47}));
    EXPECT_EQ(wme_test_of(ic->ic_wme.wme_chan_params[3]), (ac4{0, 0, 0, 0}));
}

TEST_F(WmeOpsTest, StationTakesItsAccessPointsAnnouncedParameters)
{
    ieee80211vap *vap = station(IEEE80211_M_STA, IEEE80211_CHAN_A, true);
    // Field order is acm, AIFSN, log2 CWmin, log2 CWmax, TXOP, noackpolicy. Video and voice
    // announce acm = 1, which the built-in defaults do not have.
    const ieee80211_wme_ac_params announced[4] = {
        {0, 3, 5, 7, 10, 0}, {0, 7, 5, 10, 0, 0}, {1, 2, 3, 4, 94, 0}, {1, 2, 2, 3, 47, 0}};
    for (int ac = 0; ac < 4; ++ac)
        ic->ic_wme_bss_params[ac] = announced[ac];
    ieee80211_wme_set_defaults(vap);
    const ieee80211_wme_ac_params *p = ic->ic_wme.wme_chan_params;
    EXPECT_EQ(wme_test_of(p[0]), (ac4{3, 5, 7, 10}));
    EXPECT_EQ(wme_test_of(p[1]), (ac4{7, 5, 10, 0}));
    // Announced as 2/3/4/94: CWmin goes from 3 to 4 and TXOP from 94 to 0, while AIFSN, CWmax and
    // acm stay as announced.
    EXPECT_EQ(wme_test_of(p[2]), (ac4{2, 4, 4, 0})); // the station video rule still applies
    EXPECT_EQ(wme_test_of(p[3]), (ac4{2, 2, 3, 47}));
    EXPECT_EQ(p[2].acm, 1);
    EXPECT_EQ(p[3].acm, 1);

    // Without QoS on the BSS node the announced set is not used.
    wlan_node_flags_clear(vap->vap_bss, IEEE80211_NODE_QOS);
    ieee80211_wme_updateparams_sync(vap);
    // p still points at the active set, which the update has rewritten in place with the non-QoS
    // defaults.
    EXPECT_EQ(wme_test_of(p[0]), (ac4{2, 4, 10, 0}));
    EXPECT_EQ(wme_test_of(p[3]), (ac4{2, 2, 3, 47}));
    // The admission bit goes with the announced set; a leftover 1 would mix the two sources.
    EXPECT_EQ(p[3].acm, 0);
}

TEST_F(WmeOpsTest, PushSetsBestEffortTxopAndKeepsNoAck)
{
    ieee80211vap *vap = station(IEEE80211_M_STA, IEEE80211_CHAN_A, true);
    // Set before the defaults are computed: they rewrite the timing values but must carry this one
    // over.
    ic->ic_wme.wme_chan_params[2].noackpolicy = 1;
    ieee80211_wme_set_defaults(vap);
    EXPECT_EQ(ic->ic_wme.wme_chan_params[2].noackpolicy, 1);
    ic->ic_wme.wme_be_txop = 94;
    // Writes wme_be_txop into best effort of both the channel and the BSS set before calling the
    // driver; background keeps its 0.
    ieee80211_wme_push_update(ic);
    EXPECT_EQ(ic->ic_wme.wme_chan_params[0].txoplimit, 94);
    EXPECT_EQ(ic->ic_wme.wme_bss_params[0].txoplimit, 94);
    EXPECT_EQ(ic->ic_wme.wme_chan_params[1].txoplimit, 0);
    // One push from the defaults and one from the call above.
    EXPECT_EQ(g_updates, 2);
    EXPECT_EQ(ieee80211_wme_vap_disabled(vap), 0);
    vap->vap_flags &= ~IEEE80211_VAPF_WME;
    EXPECT_EQ(ieee80211_wme_vap_disabled(vap), 1);
}

} // namespace wme_test
