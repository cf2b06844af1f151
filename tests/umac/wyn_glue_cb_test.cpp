// The slots of the lower-MAC callback table that the glue serves: beacon
// timing, transmit completion, the packet-log payload, WDS peers, the
// rate-control set-up of a node and a vap, the event message and the
// deferred WME update; and the device-parameter interface.
#include <cstring>
#include <deque>
#include <string>
#include <vector>
#include "lmac/rate/wyn_rate.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "support/platform_fixture.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_vap.h"
#include "umac/wyn_glue.h"
#include "umac/wyn_glue_node.h"

namespace {

// What the lower MAC was asked.
struct recorder {
    // One call of rate_newassoc. The handle is opaque here and is only compared with
    // wyn_node_handle() of the expected node.
    struct assoc {
        PVOID an;
        int isnew;
        ULONG flags;
    };
    std::vector<assoc> assocs;
    // Capability ids that get_caps() reports as present; the rest read 0. A test sets them before
    // the call that queries them.
    std::vector<ULONG> caps_present;
    int txq_updates = 0;
    int delim_calls = 0;

    // The table's callbacks are plain functions with no pointer to the fixture, so they find the
    // running test's recorder here. It returns a reference to the pointer so that SetUp() can
    // assign it and TearDown() clear it; between tests it is null and no callback may run.
    static recorder *&current()
    {
        static recorder *r = nullptr;
        return r;
    }
    static int newassoc(wyn_softc *, PVOID an, int isnew, ULONG flags, const void *, const void *)
    {
        current()->assocs.push_back({an, isnew, flags});
        return 0;
    }
    // Answers 1 for a listed capability and 0 for one not listed, except that 25 answers with a
    // mask.
    static ULONG get_caps(wyn_softc *, ULONG id)
    {
        for (ULONG c : current()->caps_present)
            if (c == id)
                return id == 25 ? 3 : 1; // capability 25: chain mask of two chains
        return 0;
    }
    static int txq_update(wyn_softc *, int, const wyn_hal_txq_info *)
    {
        current()->txq_updates++;
        return 0;
    }
    static void delim(wyn_softc *, wyn_dev_node *, UCHAR)
    {
        current()->delim_calls++;
    }
    // rx_word is what the lower MAC returns when its device word is read; dev_params gathers the
    // values written, in order.
    UCHAR rx_word = 0;
    std::vector<ULONG> dev_params;
    static UCHAR get_dev_param(wyn_softc *) { return current()->rx_word; }
    static void set_dev_param(wyn_softc *, ULONG value) { current()->dev_params.push_back(value); }
};

// Stands the glue on a zeroed device whose lower MAC is the recorder's function table. Tests add
// vaps and nodes by hand, call a slot function directly, then look at the recorder or at the
// device's own fields.
class GlueSlotTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        recorder::current() = &rec;
        // Raw memory cleared to zero: no constructor runs, so whatever needs more than zeros is
        // set up below. TearDown() matches this with a plain operator delete, which runs no
        // destructor.
        dev = static_cast<wyn_hw_device *>(::operator new(sizeof(wyn_hw_device)));
        std::memset(static_cast<void *>(dev), 0, sizeof *dev);
        ic = &dev->ic;
        // Only these six entries are filled. The others stay null, so a test that makes the glue
        // call another one has to supply it first.
        ops.rate_newassoc = recorder::newassoc;
        ops.get_caps = recorder::get_caps;
        ops.txq_update = recorder::txq_update;
        ops.set_weptkip_delim = recorder::delim;
        ops.get_dev_param = recorder::get_dev_param;
        ops.set_dev_param = recorder::set_dev_param;
        // A mere non-null handle to a ULONG. The recorder's functions ignore it, and nothing may
        // look inside it.
        dev->sc_dev = reinterpret_cast<wyn_softc *>(&sc_stub_);
        dev->sc_ops = &ops;
        qfw_os_spinlock_init(&ic->ic_lock);
        NdisAllocateSpinLock(&dev->keyix_lock);
        ieee80211_node_table_init(ic, &ic->ic_sta, "station");
        // An empty list has its tail pointing at the head. Left at zero, the first add_vap() would
        // write through a null pointer.
        ic->ic_vaps_tail = &ic->ic_vaps;
    }
    void TearDown() override
    {
        ::operator delete(dev);
        recorder::current() = nullptr;
        PlatformTest::TearDown();
    }
    // Appends at the tail, so the vaps stand in the order they were added. The list does not own
    // them: they are locals of the test and must live as long as the device is used.
    void add_vap(ieee80211vap *vap, ULONG id, ULONG opmode, ieee80211_node *bss)
    {
        vap->vap_ic = ic;
        vap->vap_id = id;
        vap->vap_opmode = opmode;
        vap->vap_bss = bss;
        vap->vap_next = nullptr;
        *ic->ic_vaps_tail = vap;
        ic->ic_vaps_tail = &vap->vap_next;
    }
    // Makes a node that differs from the others in the last octet of its address, for example
    // 02:02:02:02:02:09 for node(9). It is not in the node table; a test whose lookup or walk
    // needs it there links it itself.
    ieee80211_node *node(UCHAR last, ieee80211vap *vap = nullptr)
    {
        // A deque does not move its elements when it grows at the end, so the node pointers
        // already handed out stay valid.
        nodes.emplace_back();
        ieee80211_node *ni = &nodes.back().wn_node;
        ni->ic = ic;
        ni->vap = vap;
        // The test's own reference. A slot that looks a node up must bring the count back to 1.
        ni->refcount = 1;
        std::memset(ni->macaddr, 0x02, 6);
        ni->macaddr[5] = last;
        return ni;
    }

    recorder rec;
    wyn_dev_ops ops{};
    wyn_hw_device *dev = nullptr;
    ieee80211com *ic = nullptr;
    std::deque<wyn_node> nodes; // as the glue allocates them

private:
    ULONG sc_stub_ = 0;
};

// ---- The table itself ---------------------------------------------------------------------------
TEST(GlueTable, EverySlotTheLowerMacCallsWithoutTestingIsFilled)
{
    wyn_glue_callbacks_attach();
    const wyn_dev_callbacks &cb = g_glue_callbacks;
    // The slots the lower MAC calls unconditionally, and the run-time slots 37 to 40.
    const struct {
        // The expected index is written out as a number, so that it does not follow the structure
        // if its layout changes.
        int slot;
        const void *fn;
    } required[] = {
        {0, reinterpret_cast<const void *>(cb.get_netif_settings)},
        {1, reinterpret_cast<const void *>(cb.mcast_hash_merge)},
        {14, reinterpret_cast<const void *>(cb.tx_complete)},
        {16, reinterpret_cast<const void *>(cb.rx_indicate)},
        {17, reinterpret_cast<const void *>(cb.rx_node_input)},
        {18, reinterpret_cast<const void *>(cb.cwm_macmode)},
        {25, reinterpret_cast<const void *>(cb.rate_vap_update)},
        {26, reinterpret_cast<const void *>(cb.rate_newassoc)},
        {27, reinterpret_cast<const void *>(cb.drain_amsdu)},
        {30, reinterpret_cast<const void *>(cb.rx_ps_track)},
        {31, reinterpret_cast<const void *>(cb.uapsd_eosp_done)},
        {32, reinterpret_cast<const void *>(cb.qosnull_alloc)},
        {33, reinterpret_cast<const void *>(cb.qosnull_build)},
        {34, reinterpret_cast<const void *>(cb.node_release)},
        {35, reinterpret_cast<const void *>(cb.rx_uapsd_trigger)},
        {37, reinterpret_cast<const void *>(cb.tgt_node_index)},
        {38, reinterpret_cast<const void *>(cb.wme_update)},
        {39, reinterpret_cast<const void *>(cb.tgt_vap_index)},
        {40, reinterpret_cast<const void *>(cb.rsvd40)},
        {41, reinterpret_cast<const void *>(cb.cfend_alloc)},
        {42, reinterpret_cast<const void *>(cb.frame_payload)},
        {43, reinterpret_cast<const void *>(cb.wds_peer_addr)},
        {44, reinterpret_cast<const void *>(cb.stbc_config)},
        {45, reinterpret_cast<const void *>(cb.ldpc_config)},
        {46, reinterpret_cast<const void *>(cb.is_wow_asleep)},
    };
    for (const auto &r : required) {
        EXPECT_NE(r.fn, nullptr) << "slot " << r.slot;
        // Reads the table as a plain array of pointers, as long as it holds nothing but function
        // pointers of one size. A member added or removed in the middle then shifts the later ones
        // and fails here.
        const void *const *slots = reinterpret_cast<const void *const *>(&cb);
        EXPECT_EQ(slots[r.slot], r.fn) << "slot " << r.slot << " sits at its index";
    }
}

// ---- Beacon timing (slot 5) and the beacon update (slot 7) -------------------------------------
TEST_F(GlueSlotTest, BeaconConfigComesFromTheMatchingVapOrStaysUntouched)
{
    // The station's timing is its access point's, as its beacons gave it.
    ieee80211_node *bss = node(1);
    bss->intval = 200;
    bss->lintval = 3;
    bss->dtim_period = 4;
    bss->dtim_count = 2;
    bss->tsf = 0x0123456789ABCDEFull;
    ieee80211vap sta{};
    // The device is in AP mode while its only vap so far is a station, so asking with 255, which
    // matches on the mode, finds nothing.
    ic->ic_opmode = IEEE80211_M_HOSTAP;
    ic->ic_sta_timer_tu = 700;
    // Differs from the bss node's 3, so the result shows which of the two was used.
    ic->ic_lintval = 1;
    add_vap(&sta, 3, IEEE80211_M_STA, bss);

    wyn_beacon_cfg cfg{};
    // A marker value: it must survive the calls that find no vap.
    cfg.beacon_interval = 100;
    wyn_cb_get_beacon_config(ic, 255, &cfg);
    EXPECT_EQ(cfg.beacon_interval, 100) << "no vap of the device's mode: untouched";
    wyn_cb_get_beacon_config(ic, 7, &cfg);
    EXPECT_EQ(cfg.beacon_interval, 100) << "no vap with that interface id";
    wyn_cb_get_beacon_config(ic, 3, &cfg);
    EXPECT_EQ(cfg.beacon_interval, 200);
    EXPECT_EQ(cfg.listen_interval, 3) << "the bss node's, not the device's";
    EXPECT_EQ(cfg.dtim_period, 4);
    EXPECT_EQ(cfg.bmiss_timeout, 700);
    EXPECT_EQ(cfg.dtim_count, 2);
    EXPECT_EQ(cfg.last_tsf, 0x0123456789ABCDEFull);

    // An AMP vap answers 255 on an AP device.
    ieee80211_node *ampBss = node(2);
    ampBss->intval = 300;
    ieee80211vap amp{};
    add_vap(&amp, 4, IEEE80211_M_BTAMP, ampBss);
    // cfg still holds the station's 200, so reading 300 proves that this call wrote it, passing
    // over the station that comes first in the list.
    wyn_cb_get_beacon_config(ic, 255, &cfg);
    EXPECT_EQ(cfg.beacon_interval, 300);
}

TEST_F(GlueSlotTest, BeaconUpdateRefusesAnUnknownVapOrOneWithoutBssNode)
{
    ieee80211vap noBss{};
    add_vap(&noBss, 2, IEEE80211_M_HOSTAP, nullptr);
    PVOID out = nullptr;
    // 0xC000000D is STATUS_INVALID_PARAMETER, cast because the slot returns an int. Id 5 has no
    // vap at all, while id 2 has one whose bss node is null.
    EXPECT_EQ(wyn_cb_beacon_update(ic, 5, &out, nullptr, 0), static_cast<int>(0xC000000D));
    EXPECT_EQ(wyn_cb_beacon_update(ic, 2, &out, nullptr, 0), static_cast<int>(0xC000000D));
    EXPECT_EQ(wyn_cb_beacon_alloc(ic, 2, &out, nullptr), nullptr);
}

// ---- Transmit completion (slot 14) ------------------------------------------------------------
TEST(GlueTxStatus, FlagBitsZeroAndOneAndTheOtherFieldsCarryOver)
{
    // Only the low two bits may pass. 0xFFFFFFFC has both clear and gives 0; 0x105 has bits 0, 2
    // and 8 set and gives 1.
    const struct {
        ULONG lower_flags;
        ULONG upper_flags;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {0xFFFFFFFC, 0}, {0x105, 1}};
    for (const auto &c : cases) {
        wyn_tx_status ts{0x11223344, c.lower_flags, 0x5A, 0xCAFEF00D};
        const ieee80211_tx_status st = wyn_glue_tx_status(&ts);
        EXPECT_EQ(st.flags, c.upper_flags) << std::hex << c.lower_flags;
        EXPECT_EQ(st.word, 0x11223344u);
        EXPECT_EQ(st.byte, 0x5A);
        EXPECT_EQ(st.word4, 0xCAFEF00Du);
    }
}

// ---- Packet-log payload (slot 42) and WDS peer (slot 43) ----------------------------------------
TEST_F(GlueSlotTest, FramePayloadOfDataFramesOnly)
{
    UCHAR data[64] = {0x08, 0x00};       // data, three addresses: 24-byte header
    UCHAR mgmt[64] = {0x80, 0x00};       // beacon
    ieee80211_node *ni = node(9);
    // The key index 255 means that there is none, so the node has to come from the argument.
    EXPECT_EQ(wyn_cb_frame_payload(ic, nullptr, ni, mgmt, 255), nullptr) << "a management frame";
    EXPECT_EQ(wyn_cb_frame_payload(ic, nullptr, nullptr, data, 255), nullptr) << "no node, no key index";
    EXPECT_EQ(wyn_cb_frame_payload(ic, nullptr, nullptr, data, 5), nullptr) << "no node at the key index";
    EXPECT_EQ(wyn_cb_frame_payload(ic, nullptr, ni, data, 255), data + 24);
    dev->keyix_node[5] = ni;
    EXPECT_EQ(wyn_cb_frame_payload(ic, nullptr, nullptr, data, 5), data + 24) << "the node of the key index";
    // Finding the node by key index takes a reference for the length of the call; one left behind
    // would keep the node from ever being freed.
    EXPECT_EQ(ni->refcount, 1) << "the lookup's reference is dropped";
    // The index must be refused before it is used, since it would read past the end of keyix_node.
    EXPECT_EQ(wyn_cb_frame_payload(ic, nullptr, nullptr, data, 200), nullptr) << "beyond the key table";

    // With a frame: the first buffer holding 8 bytes beyond the header.
    wbuf shortBuf{}, longBuf{};
    UCHAR a[30] = {}, b[40] = {};
    shortBuf.data = a;
    shortBuf.pkt_len = 31;               // 24 + 7
    shortBuf.next = &longBuf;
    longBuf.data = b;
    longBuf.pkt_len = 32;                // 24 + 8
    // The header length comes from the separate header argument, not from the buffers, which are
    // all zero here. The first buffer has 7 bytes after the 24-byte header and is passed over; the
    // second has exactly the 8 needed.
    EXPECT_EQ(wyn_cb_frame_payload(ic, &shortBuf, ni, data, 255), b + 24);
    longBuf.pkt_len = 31;
    EXPECT_EQ(wyn_cb_frame_payload(ic, &shortBuf, ni, data, 255), nullptr);
}

TEST_F(GlueSlotTest, WdsPeerAddressOfAFourAddressFrame)
{
    ieee80211_node *peer = node(0x44);
    // The slot finds the peer by address in the station table, so the node has to be linked there
    // first.
    ieee80211_node_table_link(&ic->ic_sta, peer);
    // 0x03 in the second byte sets both To DS and From DS, which makes this a four-address frame.
    UCHAR hdr[30] = {0x08, 0x03};
    // Offset 10 is the second address, that of the transmitter, and this is the one looked up.
    std::memcpy(hdr + 10, peer->macaddr, 6);
    UCHAR out[6] = {};
    wyn_cb_wds_peer_addr(ic, hdr, out);
    EXPECT_EQ(std::memcmp(out, peer->macaddr, 6), 0);
    EXPECT_EQ(peer->refcount, 1);

    UCHAR untouched[6] = {};
    hdr[1] = 0x01; // to DS only
    wyn_cb_wds_peer_addr(ic, hdr, untouched);
    EXPECT_EQ(untouched[5], 0);
    hdr[1] = 0x03;
    // Byte 15 is the last octet of that address, so 0x44 becomes 0x99 and no node matches.
    hdr[15] = 0x99; // nobody
    wyn_cb_wds_peer_addr(ic, hdr, untouched);
    EXPECT_EQ(untouched[5], 0);
}

// ---- Rate control (slots 25 and 26) ------------------------------------------------------------
int is40(ieee80211com *) { return 1; }

TEST_F(GlueSlotTest, NewAssociationFlagsAndTheWepTkipRule)
{
    rec.caps_present = {25, 30};
    ic->ic_cwm_is40 = is40;
    ieee80211vap ap{};
    add_vap(&ap, 0, IEEE80211_M_HOSTAP, nullptr);
    // Neighbouring rows differ in one respect, so a changed flag can be traced to its cause. The
    // two-stream rows differ in bits 0xC of htcap, the SM power save field: 3 there means power
    // save is off and flag 0x1 is expected, while 0 means static and the flag goes. In the STBC
    // row, 0x200 is the value 2 in the two-bit receive field and comes back as 0x80.
    const struct {
        const char *name;
        ULONG node_flags;
        UCHAR streams;
        USHORT htcap;
        bool allow_ht_weptkip;
        ULONG want_flags;
        bool want_1000;
        int want_delim;
    } cases[] = {
        {"legacy", 0, 1, 0, false, 0, false, 0},
        {"ht40 sgi two streams", IEEE80211_NODE_HT, 2, 0x40 | 0xC, false, 0x8 | 0x2 | 0x4 | 0x1, false, 0},
        {"static smps drops streams", IEEE80211_NODE_HT, 2, 0x40, false, 0x8 | 0x2 | 0x4, false, 0},
        {"rx stbc", IEEE80211_NODE_HT, 1, 0x200 | 0xC, false, 0x8 | 0x2 | 0x80, false, 0},
        {"wep ht refused", IEEE80211_NODE_HT | 0x4000, 1, 0xC, false, 0x2 | 0x100, true, 0},
        {"wep ht allowed, not announced", IEEE80211_NODE_HT | 0x4000, 1, 0xC, true, 0x8 | 0x2 | 0x100, true, 0},
        {"wep ht allowed and announced", IEEE80211_NODE_HT | 0x4000 | 0x2000, 1, 0xC, true, 0x8 | 0x2 | 0x100,
         false, 1},
        {"u-apsd", 0x40, 1, 0, false, 0x400, false, 0},
    };
    ic->ic_cap_word = 0x2;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rec.assocs.clear();
        rec.delim_calls = 0;
        ic->ic_feature_flags = c.allow_ht_weptkip ? IEEE80211_FEAT_WEPTKIP_HT : 0;
        // A new node for each row, because the call itself can set bit 0x1000 in the node's flags
        // and that must not carry over.
        ieee80211_node *ni = node(7, &ap);
        ni->flags = c.node_flags;
        ni->ht_streams = c.streams;
        ni->htcap = c.htcap;
        // Set for the legacy row too, which still expects no flags: the width counts only for an
        // HT node.
        ni->chwidth = 1;
        ASSERT_EQ(wyn_cb_rate_newassoc(ic, ni, 1), 0);
        ASSERT_EQ(rec.assocs.size(), 1u);
        EXPECT_EQ(rec.assocs[0].flags, c.want_flags) << std::hex << rec.assocs[0].flags;
        EXPECT_EQ(rec.assocs[0].isnew, 1);
        // The rows with node flag 0x4000 get this mark, except when HT is allowed and the node
        // also has 0x2000. In that case the delimiter call is made instead, so the last two checks
        // belong together.
        EXPECT_EQ((ni->flags & 0x1000) != 0, c.want_1000);
        EXPECT_EQ(rec.delim_calls, c.want_delim);
    }
}

TEST_F(GlueSlotTest, VapRateUpdateSetsUpEveryPeerThenTheBssNode)
{
    rec.caps_present = {25, 30, 31};
    ieee80211_channel ht40{};
    ht40.chan_flags = 0x20000;
    ic->ic_cwm_is40 = is40;
    ieee80211vap ap{};
    // The bss node is linked in the same table as the peers. The walk has to leave it out, or it
    // would be set up twice.
    ieee80211_node *bss = node(1, &ap);
    add_vap(&ap, 0, IEEE80211_M_HOSTAP, bss);
    ap.vap_bsschan = &ht40;
    ieee80211_node *peer = node(2, &ap);
    // The stranger belongs to a vap that is not even on the device's list, so the walk must go by
    // the node's vap and not take the whole table.
    ieee80211vap other{};
    ieee80211_node *stranger = node(3, &other);
    ieee80211_node_table_link(&ic->ic_sta, bss);
    ieee80211_node_table_link(&ic->ic_sta, peer);
    ieee80211_node_table_link(&ic->ic_sta, stranger);
    bss->flags = 0x40;

    ASSERT_EQ(wyn_cb_rate_vap_update(ic, &ap), 0);
    ASSERT_EQ(rec.assocs.size(), 2u) << "the peer of the vap, then its bss node";
    EXPECT_EQ(rec.assocs[0].an, wyn_node_handle(peer));
    EXPECT_EQ(rec.assocs[1].an, wyn_node_handle(bss));
    // Adds up to 0x60B. The 0x400 comes from the 0x40 set on the bss node above, as in the U-APSD
    // row of the previous test.
    EXPECT_EQ(rec.assocs[1].flags, 0x208u | 0x1 | 0x2 | 0x400) << std::hex << rec.assocs[1].flags;

    // A station vap on a legacy bss: no flags.
    rec.assocs.clear();
    ieee80211vap sta{};
    ieee80211_node *staBss = node(4, &sta);
    // Not linked in the node table, so the one call expected below is the one for the bss node
    // itself.
    add_vap(&sta, 1, IEEE80211_M_STA, staBss);
    ASSERT_EQ(wyn_cb_rate_vap_update(ic, &sta), 0);
    ASSERT_EQ(rec.assocs.size(), 1u);
    EXPECT_EQ(rec.assocs[0].flags, 0u);

    // Without a bss node nothing reaches the lower MAC for it.
    rec.assocs.clear();
    ieee80211vap bare{};
    add_vap(&bare, 2, IEEE80211_M_STA, nullptr);
    // A missing bss node is no error: the call returns 0 and there is simply nothing to set up.
    EXPECT_EQ(wyn_cb_rate_vap_update(ic, &bare), 0);
    EXPECT_TRUE(rec.assocs.empty());
}

TEST(RatePeerCaps, CallerFlagsMoveToTheirBits)
{
    // The first two rows keep their bits in place. The next three move down: 0x800 by one to
    // 0x400, 0xC0 by two to 0x30, 0x3000 by one to 0x1800.
    const struct {
        ULONG flags;
        USHORT caps;
    } cases[] = {
        {0x8, 0x8}, {0x1 | 0x2 | 0x4 | 0x200, 0x207}, {0x800, 0x400}, {0xC0, 0x30}, {0x3000, 0x1800},
        {0x100 | 0x400, 0}, // the WEP/TKIP and U-APSD marks are not capabilities
    };
    for (const auto &c : cases)
        EXPECT_EQ(wyn_rate_peer_caps(c.flags), c.caps) << std::hex << c.flags;
}

// ---- Event message (slot 29) and WME (slot 38) -------------------------------------------------
struct seen_message {
    PVOID osdev;
    std::string text;
};
// Filled by the handler below, a lambda without captures that can reach only file-level variables.
seen_message g_seen;

TEST_F(GlueSlotTest, EventMessageReachesTheFirstHandlerTablesSecondEntry)
{
    wyn_glue_callbacks_attach();
    // Only its address matters: it shows that the handler is given the device's ic_osdev.
    int osb = 0;
    ic->ic_osdev = &osb;
    const UCHAR msg[] = {'h', 'i'};
    g_glue_callbacks.event_message(dev, msg, 2); // no table: nothing
    // Static, so that the table stays valid however long the device keeps a pointer to it. The
    // first entry is null, as the message must go to the second.
    static const ieee80211_device_event_handler_table table{
        nullptr, [](PVOID osdev, const UCHAR *m, ULONG n) { g_seen = {osdev, std::string(m, m + n)}; }};
    ASSERT_EQ(wlan_device_register_event_handler(ic, nullptr, &table), STATUS_SUCCESS);
    g_seen = {};
    g_glue_callbacks.event_message(dev, msg, 2);
    EXPECT_EQ(g_seen.osdev, &osb);
    // The message has no terminator, so the length passed along is all that bounds the text.
    EXPECT_EQ(g_seen.text, "hi");
}

TEST_F(GlueSlotTest, WmeUpdateRunsOnlyWhenOneIsPending)
{
    EXPECT_EQ(wyn_cb_wme_update(ic), 0);
    EXPECT_EQ(rec.txq_updates, 0);
    dev->wme_update_pending = 1;
    wyn_cb_wme_update(ic);
    // One update writes the four categories' queues and the beacon and U-APSD queues.
    EXPECT_EQ(rec.txq_updates, 6);
    // The slot clears the mark itself. Otherwise each later call would write the queues again, and
    // the count below would rise to 12.
    EXPECT_EQ(dev->wme_update_pending, 0);
    wyn_cb_wme_update(ic);
    EXPECT_EQ(rec.txq_updates, 6);
}

// ---- Device parameters -----------------------------------------------------------------------------
TEST_F(GlueSlotTest, DeviceParametersStoreReadBackAndRefuse)
{
    ic->ic_bintval = 100;
    ic->ic_protmode = 1;
    ic->ic_set_chainmask = [](ieee80211com *, ULONG, ULONG) { return 0; }; // the lower MAC takes any mask
    // The rows run in order on one device, so a refused value can be checked against the one
    // before it: parameter 8 takes 2, refuses 3 and still reads 2.
    const struct {
        ULONG id, value;
        int want;
        ULONG readback;
    } cases[] = {
        {7, 20, 0, 20},                    // 20 beacon intervals
        {8, 2, 0, 2},   {8, 3, IEEE80211_E_INVAL, 2}, // refused, old value kept
        {1, 3, IEEE80211_E_INVAL, 0},      // the hardware masks are read-only
        {9, 1, 0, 1},   {9, 0, 0, 0},
        {17, 1, 0, 1},
        {21, 3839, 0, 3839},
        {22, 1, IEEE80211_E_INVAL, 0},     // P2P without the capability
        {25, 7, 0, 7},
        {3, 5, 0, 5},   {4, 3, 0, 3},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(wlan_set_device_param(ic, c.id, c.value), c.want) << c.id << "=" << c.value;
        EXPECT_EQ(wlan_get_device_param(ic, c.id), c.readback) << c.id;
    }
    // Parameter 7 counts in beacon intervals and is stored in time units: 20 times the interval of
    // 100 gives 2000.
    EXPECT_EQ(ic->ic_sta_timer_tu, 2000);
    EXPECT_EQ(ic->ic_feature_flags & IEEE80211_FEAT_P2P, 0u);
    // The same request that was refused in the table passes once the capability bit is there.
    ic->ic_caps_ext |= IEEE80211_CEXT_P2P;
    EXPECT_EQ(wlan_set_device_param(ic, 22, 1), 0);
    EXPECT_EQ(wlan_get_device_param(ic, 22), 1u);
    EXPECT_EQ(wlan_get_device_param(ic, 99), 0u) << "an unknown id reads 0";
}

// Device parameters 10 to 12 reach the lower MAC's device word: the
// receive path's word is read, the chip-reset selector written.
TEST_F(GlueSlotTest, DeviceParametersTenToTwelveReachTheLowerMac)
{
    // The device started as zeros; this call fills in the members through which the parameters
    // reach the lower MAC.
    wyn_glue_fill_members(ic, FALSE);
    rec.rx_word = 0x5A;
    for (ULONG id : {10u, 11u, 12u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(wlan_get_device_param(ic, id), 0x5Au);
        // Each id writes its own value, so the list below shows both that the write arrived and in
        // which order.
        EXPECT_EQ(wlan_set_device_param(ic, id, id + 100), 0);
    }
    EXPECT_EQ(rec.dev_params, (std::vector<ULONG>{110, 111, 112}));
    EXPECT_EQ(wlan_get_device_param(ic, 13), 0u) << "the next id is not the device word";
}

// ---- Frame dump: admission-controlled access categories --------------------------------------------
TEST_F(GlueSlotTest, QosFrameDumpMarksAnAdmissionControlledCategory)
{
    // 0x88 in the first byte makes this a QoS data frame: a 24-byte header followed by two bytes
    // of QoS control, of which the first carries the TID.
    UCHAR f[26] = {0x88, 0x00};
    f[24] = 6; // TID 6: voice
    char text[256];
    ieee80211_dump_frame_text(f, sizeof f, -1, -1, text, sizeof text, ic);
    // The line end is part of the text searched for, so a mark after the TID would make this fail.
    EXPECT_NE(std::string(text).find("QoS [TID 6]\n"), std::string::npos) << text;
    // Index 3 is the voice category, to which TIDs 6 and 7 belong.
    ic->ic_wme.wme_chan_params[3].acm = 1;
    ieee80211_dump_frame_text(f, sizeof f, -1, -1, text, sizeof text, ic);
    EXPECT_NE(std::string(text).find("QoS [TID 6 ACM]"), std::string::npos) << text;
    // Voice is still marked at this point, so a dump that tested any category instead of the
    // frame's own would fail here.
    f[24] = 0; // best effort stays unmarked
    ieee80211_dump_frame_text(f, sizeof f, -1, -1, text, sizeof text, ic);
    EXPECT_NE(std::string(text).find("QoS [TID 0]\n"), std::string::npos) << text;
}

} // namespace
