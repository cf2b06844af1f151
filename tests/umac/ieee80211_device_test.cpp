/*
 * Checks how a device is brought up, queried and torn down. The fixtures fill the channel and rate
 * tables first; a test then sets callbacks or parameter bytes, calls attach(), and inspects the
 * ieee80211com it produced. Callbacks are plain functions that record into file-level globals,
 * because they carry no test object to write to. The detach and allocation-failure tests measure
 * outstanding platform memory against a figure taken before attach, so a leaked block shows up as
 * a difference.
 */
#include <algorithm>
#include "ic_fixture.h"
#include "os/win_nwf/hs/hs_oids.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_tsftimer.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/resmgr/ieee80211_resmgr_oc.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_sched_priv.h"

namespace {

// The lower MAC's generic timer as the glue gives it.
int g_gen_timers, g_gen_timer_frees;
// Its address serves as the timer handle; the value is not read. The free callback compares
// against that address to show that the device hands back exactly what it was given.
int g_gen_timer_token;
// Drops the three callbacks and their argument, so this timer can be allocated and freed but does
// not fire. The non-null return is what makes the allocation a success.
PVOID gen_timer_alloc(ieee80211com *, int, void (*)(PVOID), void (*)(PVOID), void (*)(PVOID), PVOID)
{
    ++g_gen_timers;
    return &g_gen_timer_token;
}
// Counts releases so that tests can pair them with g_gen_timers.
void gen_timer_free(ieee80211com *, PVOID t)
{
    EXPECT_EQ(t, &g_gen_timer_token);
    ++g_gen_timer_frees;
}

// SetUp stops short of attach(), which leaves each test room to install callbacks or change
// parameter bytes while attach can still see them.
class DeviceTest : public IcTest {
protected:
    void SetUp() override
    {
        IcTest::SetUp();
        // The counters are globals and keep their values between tests, so they must restart here
        // for the exact counts to hold.
        g_gen_timers = g_gen_timer_frees = 0;
        add_2g();
        add_5g();
        set_device_rates();
    }
    // Must run before attach(), which decides from these callbacks whether the device gets a
    // TSF-timer manager, P2P and multi-channel support.
    void with_gen_timer()
    {
        ic->ic_gen_timer_alloc = gen_timer_alloc;
        ic->ic_gen_timer_free = gen_timer_free;
    }
};

TEST_F(DeviceTest, AttachBuildsTheDevice)
{
    ASSERT_EQ(attach(), 0);
    const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(ic->ic_bcastaddr, bcast, 6), 0);
    // The first channel of the table (11b channel 1) is current.
    EXPECT_EQ(ic->ic_curchan, &ic->ic_channels[0]);
    // Follows from the current channel: an 11b channel puts the device in 11b mode, although
    // faster modes are also in ic_modecaps.
    EXPECT_EQ(ic->ic_curmode, IEEE80211_MODE_11B);
    EXPECT_EQ(ic->ic_prevchan, nullptr);
    // ic_modecaps has one bit per mode number, hence the shift.
    EXPECT_TRUE(ic->ic_modecaps & (1 << IEEE80211_MODE_11NA_HT40PLUS));
    // In the 802.11 rate encoding the top bit marks a basic rate and the rest counts 500 kb/s
    // units, so 0x82 is a basic rate of 1 Mb/s.
    EXPECT_EQ(ic->ic_rates[IEEE80211_MODE_11G].rs_rates[0], 0x82);
    // Comparing with the mask itself requires its three bits together; a plain truth test would
    // pass with one of them.
    EXPECT_EQ(ic->ic_flags_ext & 0x800082u, 0x800082u);
    EXPECT_EQ(ic->ic_bintval, 100);
    EXPECT_EQ(ic->ic_lintval, 1);
    EXPECT_EQ(ic->ic_sta_timer_tu, 2000);
    EXPECT_EQ(ic->ic_txpowlimit, 100);
    EXPECT_EQ(ic->ic_protmode, 1u);
    EXPECT_EQ(ic->ic_wme.wme_flags, 3u);
    EXPECT_TRUE(ic->ic_feature_flags & IEEE80211_FEAT_PARAM23);
    // The table does hold HT channels, as the HT40 mode bit above shows, yet the HT features stay
    // off. They also need parameter bytes, which HtFeatures covers.
    EXPECT_FALSE(ic->ic_feature_flags & (IEEE80211_FEAT_HT | IEEE80211_FEAT_HT40));
    EXPECT_FALSE(ic->ic_flags & IEEE80211_F_SHSLOT); // 11b, station
    EXPECT_TRUE(ic->ic_flags & IEEE80211_F_USEBARKER);
    EXPECT_STREQ(ic->ic_sta.nt_name, "station");
    EXPECT_EQ(ic->ic_sta.nt_gen, 1u);
    EXPECT_NE(ic->ic_node_alloc, nullptr);
    EXPECT_EQ(ic->ic_ciphers[IEEE80211_CIPHER_NONE], &ieee80211_cipher_none);
    EXPECT_EQ(ic->ic_ciphers[IEEE80211_CIPHER_WAPI], &ieee80211_cipher_wapi);
    EXPECT_EQ(ic->ic_ciphers[IEEE80211_CIPHER_AES_CMAC], nullptr);
    EXPECT_EQ(ic->ic_scan_table, nullptr);
    // Fatal checks, because the scanner is dereferenced further down.
    ASSERT_NE(ic->ic_scanner, nullptr);
    ASSERT_NE(ic->ic_resmgr, nullptr);
    EXPECT_NE(ic->ic_hotspot, nullptr);
    EXPECT_NE(ic->ic_notify_tx_bcn, nullptr);
    // The scanner and the resource manager know each other.
    EXPECT_EQ(ic->ic_scanner->ss_resmgr, ic->ic_resmgr);
    EXPECT_EQ(ic->ic_scanner->ss_nhandlers, 1);
    EXPECT_EQ(ic->ic_scanner->ss_nallchans, 11u + 4u); // one per frequency
    // No generic timer from the lower MAC: no TSF timers, no P2P, no
    // multi-channel scheduling.
    EXPECT_EQ(ic->ic_tsftimer_mgr, nullptr);
    EXPECT_FALSE(ic->ic_feature_flags & IEEE80211_FEAT_P2P);
    EXPECT_FALSE(ic->ic_caps_ext & IEEE80211_CEXT_MULTICHAN);
}

TEST_F(DeviceTest, AttachWithAGenericTimerEnablesP2pAndMultiChannel)
{
    with_gen_timer();
    ASSERT_EQ(attach(), 0);
    ASSERT_NE(ic->ic_tsftimer_mgr, nullptr);
    EXPECT_EQ(g_gen_timers, 1);
    EXPECT_TRUE(ic->ic_feature_flags & IEEE80211_FEAT_P2P);
    EXPECT_TRUE(ic->ic_caps_ext & IEEE80211_CEXT_MULTICHAN);
    // Detach has to give the timer back through ic_gen_timer_free and clear the manager pointer;
    // the two checks below cover both halves.
    ieee80211_ifdetach(ic);
    EXPECT_EQ(g_gen_timer_frees, 1);
    EXPECT_EQ(ic->ic_tsftimer_mgr, nullptr);
}

// One slot per callback, in the order mode, extension offset, option 1, option 2, dynamic, busy
// threshold. The expected array in the test uses the same order.
ULONG g_cwm[6];
void cwm_mode(ieee80211com *, ULONG v) { g_cwm[0] = v; }
// Widening through LONG keeps the sign, so an offset of -1 is stored as the largest ULONG and
// equals static_cast<ULONG>(-1) in the expected array.
void cwm_ext(ieee80211com *, CHAR v) { g_cwm[1] = static_cast<ULONG>(static_cast<LONG>(v)); }
void cwm_o1(ieee80211com *, ULONG v) { g_cwm[2] = v; }
void cwm_o2(ieee80211com *, ULONG v) { g_cwm[3] = v; }
void cwm_dyn(ieee80211com *, ULONG v) { g_cwm[4] = v; }
void cwm_busy(ieee80211com *, ULONG v) { g_cwm[5] = v; }

TEST_F(DeviceTest, ParameterBlockBytes)
{
    ic->ic_cwm_set_mode = cwm_mode;
    ic->ic_cwm_set_extoffset = cwm_ext;
    ic->ic_cwm_set_option1 = cwm_o1;
    ic->ic_cwm_set_option2 = cwm_o2;
    ic->ic_cwm_set_dynamic = cwm_dyn;
    ic->ic_cwm_set_busy_threshold = cwm_busy;
    // Pairs of byte offset and value, written before attach() because attach is what reads them.
    // The values that differ from 1 can be followed to their destination: 0xFF arrives as the
    // signed extension offset -1, 2 as option 1, 30 as the busy threshold and 9 as ic_param47.
    const std::pair<int, UCHAR> bytes[] = {{57, 1}, {58, 1}, {60, 1}, {61, 1}, {62, 0xFF}, {63, 2}, {64, 1},
                                           {65, 1}, {66, 1}, {67, 30}, {70, 9}, {79, 1}, {87, 1}, {88, 3}};
    for (auto [n, v] : bytes)
        set_byte(n, v);
    ASSERT_EQ(attach(), 0);
    EXPECT_TRUE(ic->ic_flags_ext & IEEE80211_FEXT_NO_AP_COUNTRY);
    EXPECT_TRUE(ic->ic_flags_ext & IEEE80211_FEXT_VENDOR_HT);
    EXPECT_TRUE(ic->ic_feature_flags & IEEE80211_FEAT_COUNTRY_FOLLOW);
    EXPECT_TRUE(ic->ic_feature_flags & IEEE80211_FEAT_WEPTKIP_HT);
    EXPECT_TRUE(ic->ic_feature_flags & IEEE80211_FEAT_BLOCK88);
    EXPECT_TRUE(ic->ic_flags & IEEE80211_F_NO_INTOLERANT);
    EXPECT_EQ(ic->ic_ht40_2ghz, 1);
    EXPECT_EQ(ic->ic_param47, 9u);
    const ULONG want[6] = {1, static_cast<ULONG>(-1), 2, 1, 1, 30};
    EXPECT_TRUE(std::equal(std::begin(want), std::end(want), std::begin(g_cwm)));
    EXPECT_EQ(ic->ic_params[17], params[17]);
}

struct ht_case {
    // Also becomes the suffix of the generated test name, so it must be unique and hold just
    // letters, digits and underscores.
    const char *name;
    // False leaves HT channels out of the 2.4 GHz table and omits the 5 GHz band altogether.
    bool ht_chans;
    UCHAR b83, b84, b85;
    // Expected feature bits after masking with 0x70.
    ULONG features;
};
// Googletest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const ht_case &c, std::ostream *os) { *os << c.name; }

class HtFeatures : public DeviceTest, public ::testing::WithParamInterface<ht_case> {
protected:
    void SetUp() override
    {
        // Calls IcTest::SetUp directly and bypasses the one in DeviceTest, which would add the
        // full channel tables before the parameter has chosen them.
        IcTest::SetUp();
        set_device_rates();
    }
};

TEST_P(HtFeatures, FromBlockBytesWhenTheModesExist)
{
    const ht_case &c = GetParam();
    add_2g(c.ht_chans);
    if (c.ht_chans)
        add_5g();
    set_byte(83, c.b83);
    set_byte(84, c.b84);
    set_byte(85, c.b85);
    ASSERT_EQ(attach(), 0);
    // Byte 83 yields 0x10 and byte 84 yields 0x20, while byte 85 adds 0x40 only when one of those
    // two is in effect. So bytes 0, 0, 1 give 0, bytes 1, 0, 1 give 0x50, and 1, 1, 1 give 0x70,
    // or 0 when the table has no HT channels.
    EXPECT_EQ(ic->ic_feature_flags & 0x70u, c.features);
}

INSTANTIATE_TEST_SUITE_P(Cases, HtFeatures,
                         ::testing::Values(ht_case{"none", true, 0, 0, 1, 0}, ht_case{"ht20", true, 1, 0, 0, 0x10},
                                           ht_case{"ht20_opt", true, 1, 0, 1, 0x50},
                                           ht_case{"ht40", true, 0, 1, 0, 0x20},
                                           ht_case{"both_opt", true, 1, 1, 1, 0x70},
                                           ht_case{"no_ht_channels", false, 1, 1, 1, 0}),
                         [](const ::testing::TestParamInfo<ht_case> &i) { return std::string(i.param.name); });

TEST_F(DeviceTest, EventRegistryHoldsFourAndRegistersAPairOnce)
{
    ASSERT_EQ(attach(), 0);
    // The tables are equally empty, so their addresses are what tells them apart. Static storage
    // gives each a distinct address that stays valid while it is registered.
    static const ieee80211_device_event_handler_table t1{}, t2{}, t3{}, t4{}, t5{};
    int a = 0, b = 0;
    EXPECT_EQ(wlan_device_register_event_handler(ic, &a, &t1), 0);
    EXPECT_EQ(wlan_device_register_event_handler(ic, &a, &t1), 0); // again: still one slot
    EXPECT_EQ(wlan_device_register_event_handler(ic, &b, &t1), 0); // another argument: a pair of its own
    EXPECT_EQ(wlan_device_register_event_handler(ic, &a, &t2), 0);
    EXPECT_EQ(wlan_device_register_event_handler(ic, &a, &t3), 0);
    // The slots are now taken by (a, t1), (b, t1), (a, t2) and (a, t3), so a fifth pair is
    // refused.
    EXPECT_EQ(wlan_device_register_event_handler(ic, &a, &t4), IEEE80211_E_NO_EVENT_SLOT);
    EXPECT_EQ(wlan_device_register_event_handler(ic, &a, &t1), 0); // a registered pair still fits
    // Removing a pair that is not registered reports the same code as a full registry.
    EXPECT_EQ(ieee80211_device_unregister_event_handler(ic, &b, &t5), IEEE80211_E_NO_EVENT_SLOT);
    EXPECT_EQ(ieee80211_device_unregister_event_handler(ic, &a, &t1), 0);
    EXPECT_EQ(ieee80211_device_unregister_event_handler(ic, &a, &t1), IEEE80211_E_NO_EVENT_SLOT);
    // The pair refused earlier now fits, since removing (a, t1) freed its slot.
    EXPECT_EQ(wlan_device_register_event_handler(ic, &a, &t4), 0);
}

// The arguments of one callback, kept so that the test can check them after delivery has returned.
struct freed_call {
    PVOID arg;
    ieee80211com *ic;
    PVOID owner;
    int reason;
};
std::vector<freed_call> g_freed;
void on_vap_freed(PVOID arg, ieee80211com *ic, PVOID owner, int reason) { g_freed.push_back({arg, ic, owner, reason}); }

TEST_F(DeviceTest, VapFreedReachesEveryRegisteredTable)
{
    ASSERT_EQ(attach(), 0);
    // The second table has a null callback; delivery must pass over it without a call, which is
    // why one record is expected from two registrations.
    static const ieee80211_device_event_handler_table with{on_vap_freed}, without{};
    int a = 0, b = 0, owner = 0;
    g_freed.clear();
    ASSERT_EQ(wlan_device_register_event_handler(ic, &a, &with), 0);
    ASSERT_EQ(wlan_device_register_event_handler(ic, &b, &without), 0);
    ieee80211_device_deliver_vap_freed(ic, &owner);
    ASSERT_EQ(g_freed.size(), 1u);
    EXPECT_EQ(g_freed[0].arg, &a);
    EXPECT_EQ(g_freed[0].ic, ic);
    EXPECT_EQ(g_freed[0].owner, &owner);
    // The caller supplies just the device and the owner, so this value comes from the delivery
    // function itself.
    EXPECT_EQ(g_freed[0].reason, 3);
}

TEST_F(DeviceTest, InactivityTimerRunsEveryFifteenSecondsUntilStopped)
{
    ASSERT_EQ(attach(), 0);
    // The station table's nt_gen rises by one per run and so works as a run counter. It is still 1
    // after 14999 ms, becomes 2 one millisecond later and 3 after a further full period, which
    // shows that the timer rearms itself.
    ieee80211_start_inact_timer(ic);
    pass(14999);
    EXPECT_EQ(ic->ic_sta.nt_gen, 1u);
    pass(1);
    EXPECT_EQ(ic->ic_sta.nt_gen, 2u);
    pass(15000);
    EXPECT_EQ(ic->ic_sta.nt_gen, 3u);
    ieee80211_stop_inact_timer(ic);
    // Two whole periods pass here, so a timer that was still armed would have raised the count.
    pass(30000);
    EXPECT_EQ(ic->ic_sta.nt_gen, 3u);
    // Detach with the timer armed releases it too.
    ieee80211_start_inact_timer(ic);
}

// Detach releases in the reverse order: the beacon-transmit notification,
// the resource manager (its off-channel scheduler first), the scanner, the
// TSF-timer manager, the hotspot.
std::vector<const void *> *g_free_log;
// The hook receives the start of the platform block, header included. Adding the header size gives
// the pointer its owner holds, which makes the log comparable with device fields. Nothing is
// recorded while no log is installed.
void on_free(const void *block, size_t)
{
    if (g_free_log)
        g_free_log->push_back(static_cast<const char *>(block) + sizeof(qfw_os_mem_hdr));
}

TEST_F(DeviceTest, DetachReleasesInReverseOrderAndLeavesNothing)
{
    with_gen_timer();
    // Taken before attach so that blocks belonging to the fixture do not count.
    const size_t before = plat_mem_outstanding();
    ASSERT_EQ(attach(), 0);
    // The resource manager and the scanner bring their machines and the
    // machines' queues; the scanner's queue is drained by a work item; the
    // scan scheduler brings its message queue; with TSF timers the resource
    // manager has its off-channel scheduler: the record, its TSF timer, the
    // slot and group pools and the resource manager's own request.
    EXPECT_EQ(plat_mem_outstanding(), before + 17);
    const ieee80211_hsm_t *scanSm = ic->ic_scanner->ss_hsm;
    const ieee80211_scan_scheduler *sched = ic->ic_scanner->ss_scheduler;
    const ieee80211_resmgr_oc_sched *ocs = ic->ic_resmgr->rm_oc_sched;
    ASSERT_NE(ocs, nullptr);
    // These addresses must be collected before detach, because they are read out of blocks that
    // detach frees. A part comes before the block that points to it, for instance each queue pool
    // before its machine. The 16 entries and the scanner's work item make up the 17 blocks counted
    // above.
    const std::vector<const void *> want = {ic->ic_notify_tx_bcn, ocs->tsf_timer, ocs->slot_pool, ocs->group_pool,
                                            ic->ic_resmgr->rm_oc_req, ocs, ic->ic_resmgr->rm_sm->mesg_q.pool,
                                            ic->ic_resmgr->rm_sm, ic->ic_resmgr, sched->ssc_mesg_queue.pool, sched,
                                            scanSm->mesg_q.pool, scanSm, ic->ic_scanner, ic->ic_tsftimer_mgr,
                                            ic->ic_hotspot};
    std::vector<const void *> freed;
    g_free_log = &freed;
    plat_mem_on_free(on_free);
    ieee80211_ifdetach(ic);
    // The hook must be gone before the local vector is destroyed, and the second detach below
    // should not add to the log.
    plat_mem_on_free(nullptr);
    g_free_log = nullptr;
    // The scanner's queue also gives its work item back (a platform block
    // of another layout, not compared by address).
    ASSERT_EQ(freed.size(), want.size() + 1);
    // Looks for the one logged address that matches no expected block. With it removed, the
    // remaining sequence can be compared for exact order.
    const auto other = std::find_if(freed.begin(), freed.end(), [&](const void *b) {
        return std::find(want.begin(), want.end(), b) == want.end();
    });
    // Fatal, because erasing the end iterator would be undefined behaviour.
    ASSERT_NE(other, freed.end());
    freed.erase(other);
    EXPECT_EQ(freed, want);
    EXPECT_EQ(plat_mem_outstanding(), before);
    EXPECT_EQ(ic->ic_scanner, nullptr);
    EXPECT_EQ(ic->ic_resmgr, nullptr);
    EXPECT_EQ(ic->ic_hotspot, nullptr);
    EXPECT_EQ(ic->ic_notify_tx_bcn, nullptr);
    EXPECT_EQ(ic->ic_ciphers[IEEE80211_CIPHER_WEP], nullptr);
    // A second detach (the glue's after a failed attach) finds nothing.
    ieee80211_ifdetach(ic);
    EXPECT_EQ(plat_mem_outstanding(), before);
}

// Each allocation of the attach fails in turn: the attach either goes on
// without the optional TSF timers or off-channel scheduler, or fails having
// released everything.
TEST_F(DeviceTest, FailedAllocationsUnwindExactly)
{
    // nth is the attach allocation made to fail, rc the expected result, and tsf whether a
    // TSF-timer manager should exist; tsf is read just for cases where attach succeeds.
    struct {
        int nth;
        int rc;
        bool tsf;
    } cases[] = {
        {1, 0, false}, // TSF-timer manager: optional
        {2, IEEE80211_E_NOMEM, true}, // scanner
        {3, IEEE80211_E_NOMEM, true}, // its machine
        {4, IEEE80211_E_NOMEM, true}, // the machine's queue
        {5, IEEE80211_E_NOMEM, true}, // the queue's work item
        {6, IEEE80211_E_NOMEM, true}, // scan scheduler
        {7, IEEE80211_E_NOMEM, true}, // its message queue
        {8, IEEE80211_E_NOMEM, true}, // resource manager
        {9, IEEE80211_E_NOMEM, true}, // its machine
        {10, IEEE80211_E_NOMEM, true}, // the machine's queue
        {11, IEEE80211_E_NOMEM, true}, // off-channel scheduler
        {12, IEEE80211_E_NOMEM, true}, // its TSF timer
        // Without its pools or its own request the resource manager goes
        // on without an off-channel scheduler.
        {13, 0, true}, // its slot pool
        {14, 0, true}, // its group pool
        {15, 0, true}, // the resource manager's own request
        {16, IEEE80211_E_NOMEM, true}, // hotspot
        {17, IEEE80211_E_NOMEM, true}, // beacon-transmit notification
        {18, 0, true},
    };
    with_gen_timer();
    const size_t before = plat_mem_outstanding();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nth);
        g_gen_timers = g_gen_timer_frees = 0;
        // Armed directly before attach(), so that the count starts at the first allocation attach
        // makes. A full attach makes 17, so case 18 is not reached and stands for the undisturbed
        // run.
        plat_fail_at("mem", c.nth);
        EXPECT_EQ(attach(), c.rc);
        // Case 18 leaves the failure armed; clearing it keeps a later allocation from being hit.
        plat_fail_clear();
        if (c.rc != 0) {
            EXPECT_EQ(plat_mem_outstanding(), before);
            EXPECT_EQ(ic->ic_scanner, nullptr);
            EXPECT_EQ(ic->ic_resmgr, nullptr);
            EXPECT_EQ(ic->ic_hotspot, nullptr);
            EXPECT_EQ(ic->ic_notify_tx_bcn, nullptr);
            EXPECT_EQ(ic->ic_tsftimer_mgr, nullptr);
            // A failed attach must also return the generic timer, if it got as far as taking one.
            EXPECT_EQ(g_gen_timer_frees, g_gen_timers);
        } else {
            EXPECT_EQ(ic->ic_tsftimer_mgr != nullptr, c.tsf);
            EXPECT_EQ((ic->ic_feature_flags & IEEE80211_FEAT_P2P) != 0, c.tsf);
            ASSERT_NE(ic->ic_resmgr, nullptr);
            // The off-channel scheduler needs TSF timers and its own three allocations, so it is
            // absent in cases 1, 13, 14 and 15 and present in case 18.
            EXPECT_EQ(ic->ic_resmgr->rm_oc_sched != nullptr, c.tsf && (c.nth < 13 || c.nth > 15));
        }
        // Runs after both outcomes: it releases a successful attach, and after a failed one it
        // must not free anything a second time.
        ieee80211_ifdetach(ic);
        EXPECT_EQ(plat_mem_outstanding(), before);
        EXPECT_EQ(g_gen_timer_frees, g_gen_timers);
        // The same device is attached again in the next case. Feature bits left from this pass
        // could otherwise satisfy or spoil its P2P check.
        ic->ic_feature_flags = 0;
        ic->ic_caps_ext = 0;
        ic->ic_flags_ext = 0;
    }
}

TEST_F(DeviceTest, OpmodeCountsAndActivity)
{
    ASSERT_EQ(attach(), 0);
    add_vap(IEEE80211_M_STA);
    add_vap(IEEE80211_M_HOSTAP);
    add_vap(IEEE80211_M_HOSTAP, false);
    add_vap(IEEE80211_M_BTAMP);
    add_vap(IEEE80211_M_IBSS, false);
    add_vap(7); // unknown
    add_vap(IEEE80211_M_STA)->vap_state_flags |= IEEE80211_VAP_DELETED;
    add_vap(IEEE80211_M_MONITOR, true, false); // no bss node: not visited
    ULONG counts[IEEE80211_OPMODE_COUNTS];
    ieee80211_vap_opmode_count(ic, counts);
    // The first entry is the total of six: eight vaps less the deleted one and the one without a
    // bss node. The others add up to the same six. The 2 is the pair of HOSTAP vaps, counted
    // whether active or not, and the unknown mode has an entry of its own.
    const ULONG want[IEEE80211_OPMODE_COUNTS] = {6, 1, 1, 0, 0, 2, 0, 1, 1};
    EXPECT_TRUE(std::equal(std::begin(want), std::end(want), std::begin(counts)));
    EXPECT_EQ(ieee80211_vap_active_count(ic, IEEE80211_M_HOSTAP), 2u); // one AP and the AMP
    // HOSTAP and BTAMP are counted together, so asking for either gives the same answer.
    EXPECT_EQ(ieee80211_vap_active_count(ic, IEEE80211_M_BTAMP), 2u);
    EXPECT_EQ(ieee80211_vap_active_count(ic, IEEE80211_M_STA), 1u);
    EXPECT_EQ(ieee80211_vap_active_count(ic, IEEE80211_M_IBSS), 0u);
    EXPECT_EQ(ieee80211_vap_active_count(ic, IEEE80211_M_MONITOR), 0u);

    EXPECT_TRUE(ieee80211_ic_vaps_idle(ic));
    // A nonzero vap_txpend on a single vap is enough to make the whole device not idle.
    ic->ic_vaps->vap_txpend = 2;
    EXPECT_FALSE(ieee80211_ic_vaps_idle(ic));
    ic->ic_vaps->vap_state_flags |= IEEE80211_VAP_READY;
    // The larger time is on the second vap, so returning the first vap's value would give 500 and
    // fail.
    ic->ic_vaps->vap_next->vap_activity_time = 900;
    ic->ic_vaps->vap_activity_time = 500;
    EXPECT_EQ(ieee80211_vap_ready_count(ic), 1u);
    EXPECT_EQ(ieee80211_vap_latest_time(ic), 900u);
    // Nine vaps with bss nodes: the walk visits the first eight.
    for (int i = 0; i < 3; ++i)
        add_vap(IEEE80211_M_STA);
    // The callback does nothing; the return value is the number of vaps visited.
    EXPECT_EQ(wlan_iterate_vap_list(ic, [](PVOID, ieee80211vap *) {}, nullptr), 8);
}

TEST_F(DeviceTest, CapabilityQueries)
{
    // These queries read plain device fields, so the test sets them directly and does not attach.
    ic->ic_caps = IEEE80211_C_SHSLOT | IEEE80211_C_WME;
    ic->ic_country_record.ic_country_capable = 1;
    EXPECT_EQ(wlan_device_has_capability(ic, 0), 1);
    EXPECT_EQ(wlan_device_has_capability(ic, 1), 0);
    EXPECT_EQ(wlan_device_has_capability(ic, 2), 1);
    EXPECT_EQ(wlan_device_has_capability(ic, 3), 1);
    EXPECT_EQ(wlan_device_has_capability(ic, 4), 0);
    EXPECT_EQ(wlan_device_has_capability(ic, 5), 0);
    ieee80211_ic_feature_set(ic, IEEE80211_FEAT_CSA_SWITCH);
    EXPECT_TRUE(ieee80211_ic_feature_test(ic, IEEE80211_FEAT_CSA_SWITCH));
    ieee80211_ic_feature_clear(ic, IEEE80211_FEAT_CSA_SWITCH);
    EXPECT_FALSE(ieee80211_ic_feature_test(ic, IEEE80211_FEAT_CSA_SWITCH));
}

} // namespace
