// The glue's vaps over a recording lower MAC: interface ids and addresses,
// creation and deletion, the device opmode from the vaps, and the up, join,
// down and listen members.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/osq_fixture.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_cwm.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/wyn_glue.h"
#include "umac/wyn_glue_vap.h"

namespace {

// A lower MAC that records the vap operations and refuses what the real one
// refuses (an interface id of 8 or one in use).
struct recording_lower {
    // One recorded operation. The defaulted comparison covers the name and every argument, so a
    // test can compare whole calls or lists of them.
    struct call {
        std::string op;
        std::vector<ULONG> args;
        bool operator==(const call &) const = default;
    };
    std::vector<call> calls;
    std::mutex lock; // deletions end on a work item
    // Interface ids attached at present: vap_attach sets an entry and vap_detach clears it.
    bool used[8] = {};
    ULONG caps7 = 1;
    int up_status = 0;

    // The operations are plain function pointers and ignore the device they are given, so they
    // find the recorder through this slot. It must be set before the glue calls any of them and
    // stay set until the last deferred deletion has run.
    static recording_lower *&cur()
    {
        static recording_lower *r = nullptr;
        return r;
    }
    void record(call c)
    {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(std::move(c));
    }
    ULONG caps20 = 0;
    // Capability ids other than 7 and 20 read as 0.
    static ULONG get_caps(wyn_softc *, ULONG id) { return id == 7 ? cur()->caps7 : id == 20 ? cur()->caps20 : 0; }
    static USHORT key_alloc_single(wyn_softc *) { return 10; }
    // Keeps just the last byte of the address. A null address is recorded as 0xFFFF, a value no
    // byte can have, so it can't be mistaken for a real one.
    static int keyset(wyn_softc *, USHORT e, const wyn_hal_key *k, const UCHAR mac[6])
    {
        cur()->record({"keyset", {e, k->cipher, mac ? mac[5] : 0xFFFFu}});
        return 1;
    }
    // The call is recorded before it is judged, so a refused attach shows up in the list too. The
    // range test comes first and keeps an id of 8 from indexing past the end of used.
    static int vap_attach(wyn_softc *, ULONG id, PVOID, ULONG dev, ULONG vap, ULONG staAp)
    {
        cur()->record({"attach", {id, dev, vap, staAp}});
        if (id >= 8 || cur()->used[id])
            return STATUS_INVALID_PARAMETER;
        cur()->used[id] = true;
        return 0;
    }
    static int vap_detach(wyn_softc *, ULONG id)
    {
        cur()->record({"detach", {id}});
        cur()->used[id] = false;
        return 0;
    }
    static int vap_config(wyn_softc *, ULONG id, const ULONG c[3])
    {
        cur()->record({"config", {id, c[0], c[1], c[2]}});
        return 0;
    }
    static int set_opmode(wyn_softc *, ULONG m)
    {
        cur()->record({"opmode", {m}});
        return 0;
    }
    // Answers with up_status, which a test sets to make the lower MAC refuse.
    static int vap_up(wyn_softc *, ULONG id, const UCHAR *, USHORT aid, ULONG flags)
    {
        cur()->record({"up", {id, aid, flags}});
        return cur()->up_status;
    }
    static int vap_join(wyn_softc *, ULONG id, const UCHAR *, ULONG flags)
    {
        cur()->record({"join", {id, flags}});
        return 0;
    }
    static int vap_down(wyn_softc *, ULONG id, ULONG stop)
    {
        cur()->record({"down", {id, stop}});
        return 0;
    }
    static int vap_listen(wyn_softc *, ULONG id)
    {
        cur()->record({"listen", {id}});
        return 0;
    }
    static int beacon_stop(wyn_softc *, ULONG id)
    {
        cur()->record({"beacon_stop", {id}});
        return 0;
    }
    static void beacon_sync(wyn_softc *, ULONG id) { cur()->record({"beacon_sync", {id}}); }
    static LONG ps_word(wyn_softc *, PVOID, ULONG) { return 0; }
    // Copies the calls of one operation in the order they were made and removes nothing. Earlier
    // calls therefore stay visible to later checks, which is why tests look at back() or clear
    // calls first.
    std::vector<call> take(const std::string &op)
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<call> out;
        for (auto &c : calls)
            if (c.op == op)
                out.push_back(c);
        return out;
    }
};

// A burned-in (universally administered) address, from the block kept for
// documentation: the interface ids are encoded with the locally
// administered bit.
const UCHAR HWADDR[6] = {0x00, 0x00, 0x5E, 0x00, 0x53, 0x5E};

class GlueVapTest : public OsBlockTest {
protected:
    void SetUp() override
    {
        OsBlockTest::SetUp();
        plat_clock_set_auto_advance(true); // the 10 ms pause of a deletion
        recording_lower::cur() = &lower;
        // The device is raw zeroed storage: no constructor runs here and no destructor in
        // TearDown, which hands it back with the matching operator delete.
        dev = static_cast<wyn_hw_device *>(::operator new(sizeof(wyn_hw_device)));
        std::memset(static_cast<void *>(dev), 0, sizeof *dev);
        ic = &dev->ic;
        ic->ic_osdev = osb;
        dev->os_block = osb;
        qfw_os_spinlock_init(&ic->ic_lock);
        // The table starts out value-initialised, so an operation not assigned here is a null
        // pointer. A test that needs a further one assigns it itself, as the antenna test does
        // with antcfg_update.
        ops.get_caps = recording_lower::get_caps;
        ops.vap_attach = recording_lower::vap_attach;
        ops.vap_detach = recording_lower::vap_detach;
        ops.vap_config = recording_lower::vap_config;
        ops.set_opmode = recording_lower::set_opmode;
        ops.vap_up = recording_lower::vap_up;
        ops.vap_join = recording_lower::vap_join;
        ops.vap_down = recording_lower::vap_down;
        ops.vap_listen = recording_lower::vap_listen;
        ops.vap_beacon_stop = recording_lower::beacon_stop;
        ops.beacon_sync = recording_lower::beacon_sync;
        ops.node_set_ps_word = recording_lower::ps_word;
        ops.key_alloc_single = recording_lower::key_alloc_single;
        ops.keyset = recording_lower::keyset;
        // A lower-MAC device the glue reads nothing from but the key trace mask.
        softc_ = static_cast<wyn_softc *>(::operator new(sizeof(wyn_softc)));
        std::memset(static_cast<void *>(softc_), 0, sizeof *softc_);
        dev->sc_dev = softc_;
        dev->sc_ops = &ops;
        std::memcpy(ic->ic_hwaddr, HWADDR, 6);
        std::memcpy(ic->ic_myaddr, HWADDR, 6);
        ULONG params[IEEE80211_PARAM_WORDS] = {};
        ASSERT_EQ(ieee80211_ifattach(ic, params), 0);
        // The vap members must be in place before the first create, which reaches the glue through
        // them.
        wyn_glue_vap_fill_members(ic);
        ic->ic_opmode = IEEE80211_M_STA;
    }
    void TearDown() override
    {
        // Rereads the list head on each pass, because a deletion takes the vap off the list.
        for (ieee80211vap *v = ic->ic_vaps; v; v = ic->ic_vaps)
            wlan_vap_delete(v);
        // Deletions finish on a work item that still calls the lower MAC through the device and
        // its operations table, so the queue must be empty before either is released and before
        // cur() is cleared.
        plat_workitems_drain();
        ieee80211_ifdetach(ic);
        ::operator delete(dev);
        ::operator delete(softc_);
        recording_lower::cur() = nullptr;
        OsBlockTest::TearDown();
    }
    ieee80211vap *create(ULONG opmode, ULONG flags, const UCHAR *mac = nullptr)
    {
        return wlan_vap_create(ic, opmode, 0, flags, mac);
    }
    // Creates a vap and marks it ready by hand, since the glue counts ready vaps when it works out
    // the device opmode and the join and down flags. By default the glue picks the address.
    ieee80211vap *ready(ULONG opmode, ULONG flags = IEEE80211_CLONE_NOADDR)
    {
        ieee80211vap *v = create(opmode, flags);
        if (v)
            v->vap_state_flags |= IEEE80211_VAP_READY;
        return v;
    }

    recording_lower lower;
    wyn_dev_ops ops{};
    wyn_hw_device *dev = nullptr;
    ieee80211com *ic = nullptr;

private:
    wyn_softc *softc_ = nullptr;
};

std::string mac_text(const UCHAR *m)
{
    // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18.
    char b[18];
    std::snprintf(b, sizeof b, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

// ---- Interface ids and addresses ------------------------------------------------------------------
TEST(GlueVapAddr, IdsEncodeInTheFirstByte)
{
    // Id 0 leaves the address alone. From id 1 on, the first byte is (id - 1) * 16 + 2, here over
    // a burned-in first byte of 0: id 3 gives 0x22 and id 8 gives 0x72. The second check turns
    // each address back into its id.
    struct {
        ULONG id;
        const char *addr;
    } cases[] = {{0, "00:00:5E:00:53:5E"}, {1, "02:00:5E:00:53:5E"}, {3, "22:00:5E:00:53:5E"}, {8, "72:00:5E:00:53:5E"}};
    for (auto c : cases) {
        UCHAR out[6];
        wyn_vap_addr_with_id(HWADDR, c.id, out);
        EXPECT_EQ(mac_text(out), c.addr) << c.id;
        EXPECT_EQ(wyn_vap_addr_if_id(out), c.id) << c.addr;
    }
}

TEST_F(GlueVapTest, AllocatorPicksTheLowestFreeIdAndKeepsIdOne)
{
    // The lowest clear bit is 2, so the address starts with 0x12 (16 + 2) and the mask grows from
    // 0x3 to 0x7.
    dev->if_reserve_mask = 0x3; // ids 0 and 1 taken
    UCHAR mac[6] = {};
    EXPECT_EQ(wlan_vap_alloc_macaddr(ic, mac), 0);
    EXPECT_EQ(mac_text(mac), "12:00:5E:00:53:5E");
    EXPECT_EQ(dev->if_reserve_mask, 0x7u);
    // An address that is already filled in asks for that very one; a zeroed one lets the allocator
    // choose.
    UCHAR again[6];
    std::memcpy(again, mac, 6);
    EXPECT_EQ(wlan_vap_alloc_macaddr(ic, again), -1) << "id 2 is in use";
    // The first byte 0x32 stands for id 4, which is free, so the refusal comes from the last byte,
    // 0x5F instead of 0x5E.
    UCHAR foreign[6] = {0x32, 0x00, 0x5E, 0x00, 0x53, 0x5F};
    EXPECT_EQ(wlan_vap_alloc_macaddr(ic, foreign), -1) << "not the adapter's address";

    UCHAR id1[6];
    wyn_vap_addr_with_id(HWADDR, 1, id1);
    EXPECT_EQ(wlan_vap_free_macaddr(ic, id1), -1);
    EXPECT_TRUE(dev->if_reserve_mask & 0x2) << "id 1 is never released";
    EXPECT_EQ(wlan_vap_free_macaddr(ic, mac), 0);
    // The first release cleared the bit, so a second release of the same address fails.
    EXPECT_EQ(wlan_vap_free_macaddr(ic, mac), -1);
    // With all eight bits set no id is left to choose.
    dev->if_reserve_mask = 0xFF;
    UCHAR none[6] = {};
    EXPECT_EQ(wlan_vap_alloc_macaddr(ic, none), -1);
}

// ---- Creation -----------------------------------------------------------------------------------------
TEST_F(GlueVapTest, CreateChecksTheAddressAndAttachesTheInterface)
{
    UCHAR mac[6];
    // The address is well formed, but id 3 has no bit in the reserve mask, so creation stops
    // there. The glue's message comes first, then the one of the generic layer that got no vap
    // back.
    wyn_vap_addr_with_id(HWADDR, 3, mac);
    plat_dbg_clear();
    EXPECT_EQ(create(IEEE80211_M_STA, 0, mac), nullptr);
    EXPECT_EQ(dbg(), (std::vector<std::string>{"wyn_vap_create: the vap mac address was not pre allocated \n",
                                               "wlan_vap_create: failed to create a vap object\n"}));
    UCHAR got[6] = {};
    ASSERT_EQ(wlan_vap_alloc_macaddr(ic, got), 0);
    EXPECT_EQ(mac_text(got), "00:00:5E:00:53:5E");
    UCHAR odd[6];
    std::memcpy(odd, got, 6);
    // Turns the last byte from 0x5E into 0x5F. The first byte still stands for id 0.
    odd[5] ^= 1;
    // Id 0 must count as reserved; otherwise creation would stop at the missing reservation and
    // not at the address.
    dev->if_reserve_mask |= 1;
    plat_dbg_clear();
    EXPECT_EQ(create(IEEE80211_M_STA, 0, odd), nullptr);
    EXPECT_EQ(dbg()[0], "wyn_vap_create: invalid (not locally administered) mac address was passed\n");

    ieee80211vap *sta = create(IEEE80211_M_STA, IEEE80211_CLONE_STA_AS_AP, got);
    ASSERT_NE(sta, nullptr);
    // The arguments are the id, the device opmode, the vap opmode and the station-as-AP mark. The
    // clone flag makes the device opmode 6 (HOSTAP) although the vap itself is a station (1).
    EXPECT_EQ(lower.take("attach").back(), (recording_lower::call{"attach", {0, 6, 1, 1}}));
    EXPECT_EQ(ic->ic_opmode, IEEE80211_M_HOSTAP) << "the first vap sets the device opmode";
    // A single call: neither of the refused creations got as far as configuring an interface.
    EXPECT_EQ(lower.take("config").size(), 1u);
    EXPECT_EQ(mac_text(sta->vap_myaddr), "00:00:5E:00:53:5E");

    // A P2P device vap takes id 1 without any address check; later vaps
    // leave the device opmode as it is.
    ieee80211vap *p2p = create(IEEE80211_M_HOSTAP, 0x21);
    ASSERT_NE(p2p, nullptr);
    EXPECT_EQ(p2p->vap_id, 1u);
    EXPECT_EQ(mac_text(p2p->vap_myaddr), "02:00:5E:00:53:5E");
    // Set to something other than the access-point mode of the next vap, so that an overwrite by
    // its creation would show.
    ic->ic_opmode = IEEE80211_M_STA;
    ieee80211vap *third = create(IEEE80211_M_HOSTAP, IEEE80211_CLONE_NOADDR);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->vap_id, 2u) << "lowest free with the BSSID mask";
    EXPECT_EQ(ic->ic_opmode, IEEE80211_M_STA);
    // The lower MAC is given the device's opmode at attach, still station, and not the new vap's
    // own.
    EXPECT_EQ(lower.take("attach").back().args[1], static_cast<ULONG>(IEEE80211_M_STA));
}

TEST_F(GlueVapTest, AllEightIdsInUseIsRefusedByTheLowerMacAndLeavesNothing)
{
    // Takes ids 0 to 7. The ninth creation then reaches the lower MAC with id 8, the first one it
    // refuses.
    for (ULONG i = 0; i < 8; ++i)
        ASSERT_NE(create(IEEE80211_M_HOSTAP, IEEE80211_CLONE_NOADDR), nullptr) << i;
    plat_dbg_clear();
    EXPECT_EQ(create(IEEE80211_M_HOSTAP, IEEE80211_CLONE_NOADDR), nullptr);
    EXPECT_EQ(lower.take("attach").back().args[0], 8u);
    EXPECT_EQ(dbg()[0], "Unable to add an interface for wyn_dev.\n");
    EXPECT_EQ(create(5, IEEE80211_CLONE_NOADDR), nullptr) << "no such opmode";
}

TEST_F(GlueVapTest, DeleteDetachesTheInterface)
{
    ieee80211vap *v = create(IEEE80211_M_STA, IEEE80211_CLONE_NOADDR);
    ASSERT_NE(v, nullptr);
    wlan_vap_delete(v);
    // The detach happens on the deferred work item, so the recorded calls are complete once the
    // queue has drained.
    plat_workitems_drain();
    EXPECT_EQ(lower.take("detach"), (std::vector<recording_lower::call>{{"detach", {0}}}));
    EXPECT_EQ(ic->ic_vaps, nullptr);
}

// ---- The device opmode --------------------------------------------------------------------------------
TEST_F(GlueVapTest, DeviceOpmodeFromTheReadyVaps)
{
    // The vaps are added step by step, and each expectation depends on those ready so far. A group
    // owner alone counts as a station, a plain AP raises the result to HOSTAP, a ready station
    // outranks the AP, and an IBSS vap outranks them all.
    ieee80211vap *go = ready(IEEE80211_M_HOSTAP);
    go->vap_state_flags |= IEEE80211_VAP_STATE_P2P;
    EXPECT_EQ(wyn_vap_opmode_compute(go, 1), static_cast<ULONG>(IEEE80211_M_STA)) << "a group owner alone";
    ieee80211vap *ap = ready(IEEE80211_M_HOSTAP);
    EXPECT_EQ(wyn_vap_opmode_compute(go, 1), static_cast<ULONG>(IEEE80211_M_HOSTAP)) << "with a plain AP";
    ieee80211vap *sta = ready(IEEE80211_M_STA);
    EXPECT_EQ(wyn_vap_opmode_compute(ap, 1), static_cast<ULONG>(IEEE80211_M_STA));
    // With the station itself left out, the group owner and the plain AP remain, hence HOSTAP.
    EXPECT_EQ(wyn_vap_opmode_compute(sta, 0), static_cast<ULONG>(IEEE80211_M_HOSTAP)) << "self not counted";
    ieee80211vap *ibss = ready(IEEE80211_M_IBSS);
    EXPECT_EQ(wyn_vap_opmode_compute(ap, 1), static_cast<ULONG>(IEEE80211_M_IBSS));
    // Leaves the group owner as the one ready vap. It alone would give station, so the monitor
    // result has to come from the monitor vap's own opmode.
    ibss->vap_state_flags &= ~IEEE80211_VAP_READY;
    sta->vap_state_flags &= ~IEEE80211_VAP_READY;
    ap->vap_state_flags &= ~IEEE80211_VAP_READY;
    ieee80211vap *mon = create(IEEE80211_M_MONITOR, IEEE80211_CLONE_NOADDR);
    EXPECT_EQ(wyn_vap_opmode_compute(mon, 1), static_cast<ULONG>(IEEE80211_M_MONITOR)) << "a monitor keeps its own";
}

// ---- Up, join, down, listen ---------------------------------------------------------------------------
TEST_F(GlueVapTest, UpReturnsTheLowerMacsAnswerAndSetsItsFlags)
{
    ieee80211vap *sta = ready(IEEE80211_M_STA);
    wlan_node_flags_set(sta->vap_bss, IEEE80211_NODE_HT);
    // The association id must reach the lower MAC with its two top bits still set.
    sta->vap_bss->associd = 0xC001;
    lower.up_status = STATUS_INVALID_PARAMETER;
    EXPECT_EQ(sta->vap_cb.vap_cb_up(sta), STATUS_INVALID_PARAMETER) << "a refused up is reported";
    EXPECT_EQ(lower.take("up").back(), (recording_lower::call{"up", {sta->vap_id, 0xC001, 0x24}}));
    // The flag is set even though the lower MAC refused the up.
    EXPECT_TRUE(dev->glue_flags & WYN_GLUE_F_BEACON_SYNC);
    lower.up_status = 0;

    ieee80211vap *ap = ready(IEEE80211_M_HOSTAP);
    // This option bit has to be set before the up, because the flags passed down are built during
    // that call.
    ap->vap_options |= 0x1;
    EXPECT_EQ(ap->vap_cb.vap_cb_up(ap), 0);
    // The bits add up to 0x52. The station's two bits, 0x20 and 0x04, are not among them.
    EXPECT_EQ(lower.take("up").back().args[2], 0x40u | 0x10u | 0x2u);
    EXPECT_FALSE(dev->glue_flags & WYN_GLUE_F_BEACON_SYNC) << "an AP without TSF";
    // The station from the first half is still ready and outranks the AP, so the opmode sent down
    // stays station.
    EXPECT_EQ(lower.take("opmode").back().args[0], static_cast<ULONG>(IEEE80211_M_STA));
}

// A lower MAC that finds the access point's frames by a key-cache entry
// (capability 20) gets the station's bss node one when the station comes
// up: a clear entry holding the access point's address.
TEST_F(GlueVapTest, AStationUpGivesItsAccessPointAnEntryWhenTheLowerMacAsks)
{
    for (ULONG caps20 : {0u, 1u}) {
        SCOPED_TRACE(caps20);
        // Must be set before the up, which is when the glue decides whether to write an entry.
        lower.caps20 = caps20;
        ieee80211vap *sta = ready(IEEE80211_M_STA);
        ieee80211_node *bss = sta->vap_bss;
        // The recorder keeps just this byte of the address, so 0x42 in the write shows that it was
        // the access point's.
        bss->macaddr[5] = 0x42;
        EXPECT_EQ(sta->vap_cb.vap_cb_up(sta), 0);
        const auto writes = lower.take("keyset");
        if (caps20) {
            // Index 10 is what key_alloc_single hands out, 5 is the cipher recorded for a clear
            // entry, and 0x42 is the address byte. The node then remembers index 10 as its key.
            EXPECT_EQ(writes, (std::vector<recording_lower::call>{{"keyset", {10, 5, 0x42}}}));
            EXPECT_EQ(bss->ucast_key.key_index, 10);
        } else {
            EXPECT_TRUE(writes.empty());
            EXPECT_EQ(bss->ucast_key.key_index, IEEE80211_KEYIX_NONE);
        }
        // Each round starts with no vap and no recorded calls. The drain comes before the clear
        // because the deferred detach records a call as well.
        wlan_vap_delete(sta);
        plat_workitems_drain();
        lower.calls.clear();
    }
}

// A station vap on an HT40 channel starts the channel-width machine when
// it comes up, its join re-derives the width, its down stops the machine.
TEST_F(GlueVapTest, UpJoinAndDownRunTheChannelWidthSteps)
{
    // The channel-width state has to exist before the channel and the vap calls below use it.
    ASSERT_EQ(ieee80211_cwm_attach(ic), 0);
    auto *cw = static_cast<ieee80211_cwm *>(ic->ic_cwm);
    cw->cwm_dynamic = 1;
    ic->ic_htcap |= 0x2;
    ieee80211_channel ht40{};
    ht40.chan_freq = 5180;
    ht40.chan_ieee = 36;
    ht40.chan_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT40PLUS;
    ic->ic_curchan = &ht40;
    // Takes the width from the HT40 channel once, before the station exists.
    ieee80211_cwm_update_from_channel(ic);
    ieee80211vap *sta = ready(IEEE80211_M_STA);
    EXPECT_EQ(sta->vap_cb.vap_cb_up(sta), 0);
    EXPECT_EQ(cw->cwm_running, 1);
    // Zeroed by hand so that the 1 expected below can only come from the join. The same is done
    // again before the down.
    cw->cwm_width = 0;
    sta->vap_cb.vap_cb_join(sta);
    EXPECT_EQ(cw->cwm_width, 1u) << "the join re-derives the width";
    cw->cwm_width = 0;
    sta->vap_cb.vap_cb_down(sta);
    EXPECT_EQ(cw->cwm_running, 0);
    EXPECT_EQ(cw->cwm_width, 1u) << "down takes the width from the channel again";
    // ht40 lives on this test's stack, so the device must let go of it before the function returns
    // and TearDown deletes the vap.
    ic->ic_curchan = nullptr;
    ieee80211_cwm_detach(ic);
}

// The vap state machine tells the lower MAC of every event first: a scan
// that starts and one that ends start and stop the antenna training's
// updates, other events leave it alone.
TEST_F(GlueVapTest, TheStateMachineTellsTheLowerMacOfScansStartingAndEnding)
{
    // The lambda captures nothing, as a plain function pointer requires, and so it reaches the
    // recorder through cur().
    ops.antcfg_update = [](wyn_softc *, ULONG on) {
        recording_lower::cur()->record({"antcfg", {on}});
        return 0;
    };
    ieee80211vap *sta = create(IEEE80211_M_STA, IEEE80211_CLONE_NOADDR);
    ASSERT_NE(sta, nullptr);
    for (ULONG ev : {IEEE80211_STATE_EVENT_SCAN_START, IEEE80211_STATE_EVENT_SCAN_END, IEEE80211_STATE_EVENT_JOIN,
                     IEEE80211_STATE_EVENT_FORCE_STOP})
        ieee80211_state_event(sta, ev);
    // Four events yield two calls: 1 for the scan start, 0 for the scan end, and none for the join
    // or the forced stop.
    const std::vector<recording_lower::call> want = {{"antcfg", {1}}, {"antcfg", {0}}};
    EXPECT_EQ(lower.take("antcfg"), want);
}

TEST_F(GlueVapTest, JoinDownAndListenFollowTheOtherVaps)
{
    // While this is the sole ready vap, its join carries flag 2 and its listen is passed on.
    ieee80211vap *a = ready(IEEE80211_M_STA);
    EXPECT_EQ(a->vap_cb.vap_cb_join(a), 0);
    EXPECT_EQ(lower.take("join").back().args[1], 2u) << "full join: no other vap ready";
    EXPECT_EQ(a->vap_cb.vap_cb_listen(a), 0);
    EXPECT_EQ(lower.take("listen").size(), 1u);

    ieee80211vap *b = ready(IEEE80211_M_STA);
    // Drops what the first vap and the second one's creation recorded, so that an empty list
    // speaks for the listen alone.
    lower.calls.clear();
    EXPECT_EQ(b->vap_cb.vap_cb_listen(b), 0);
    EXPECT_TRUE(lower.calls.empty()) << "another vap is ready: nothing reaches the lower MAC";
    b->vap_cb.vap_cb_join(b);
    EXPECT_EQ(lower.take("join").back().args[1], 0u);

    // Cleared first, so that finding it set afterwards is the work of the down.
    dev->glue_flags &= ~WYN_GLUE_F_BEACON_SYNC;
    EXPECT_EQ(b->vap_cb.vap_cb_down(b), 0);
    EXPECT_EQ(lower.take("down").back().args[1], 0u) << "another vap stays ready";
    EXPECT_TRUE(dev->glue_flags & WYN_GLUE_F_BEACON_SYNC) << "a station's down";
    // Without its ready mark the first vap no longer counts, and the second one's down now asks
    // the lower MAC to stop: the last argument goes from 0 to 1.
    a->vap_state_flags &= ~IEEE80211_VAP_READY;
    b->vap_cb.vap_cb_down(b);
    EXPECT_EQ(lower.take("down").back().args[1], 1u) << "the last one stops";

    // The vap is marked running by hand, so the pending flag is the one thing that differs between
    // the two sync calls. While it is set the request goes no further, and once it is cleared
    // exactly one call arrives.
    a->vap_state_flags |= IEEE80211_VAP_RUNNING;
    dev->glue_flags |= WYN_GLUE_F_BEACON_SYNC;
    a->vap_cb.vap_cb_beacon_sync(a);
    EXPECT_TRUE(lower.take("beacon_sync").empty()) << "a sync is pending";
    dev->glue_flags &= ~WYN_GLUE_F_BEACON_SYNC;
    a->vap_cb.vap_cb_beacon_sync(a);
    EXPECT_EQ(lower.take("beacon_sync").size(), 1u);
}

} // namespace
