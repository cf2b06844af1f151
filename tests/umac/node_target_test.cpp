// The firmware's vap and node mirror: the records as built, and as the
// simulated firmware decodes them over WMI, also after a restart.
#include <algorithm>
#include "htc/htc/wmi.h"
#include "os/win_nwf/port_main.h"
#include "sim/sim_target_tables.h"
#include "support/platform_fixture.h"
#include "tools/wyn-sim/sim_adapter.h"
#include "umac/node_fixture.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

// Builds an expected record: len zero bytes, with the given runs of bytes laid over them at their
// offsets. Bytes that a test does not name are thus expected to be zero. A run has to end within
// len, as the index is not checked.
std::vector<UCHAR> hex(std::initializer_list<std::pair<size_t, std::vector<UCHAR>>> at, size_t len)
{
    std::vector<UCHAR> v(len, 0);
    for (auto &[off, bytes] : at)
        for (size_t i = 0; i < bytes.size(); ++i)
            v[off + i] = bytes[i];
    return v;
}

TEST_F(NodeTest, RecordsAreBigEndianAtTheirOffsets)
{
    ieee80211vap *ap = add_vap(IEEE80211_M_HOSTAP, 0x0A);
    // Values whose bytes differ show the byte order: 0x11223344 must come out as 11 22 33 44 at
    // offset 24.
    ap->vap_flags = 0x11223344;
    ASSERT_EQ(ieee80211_add_vap_target(ap), 0);
    ieee80211_node *ni = alloc(ap, 0x70, 0x01);
    ni->associd = 0xC003;
    ni->target_param = 0x1234;
    mac_of(ni->bssid, 0x71, 0x02);
    ni->flags = 0x00800041;
    ni->htcap = 0x1A2B;
    ni->capinfo = 0x0431;
    ni->maxampdu = 0xFFFF;
    // The vap is already entered, so its node can follow; removal then goes the other way round,
    // node before vap. Each call yields one record, and the indices into records below follow this
    // order.
    ieee80211_add_node_target(ni, ap, 0);
    ieee80211_update_node_target(ni, ap);
    ieee80211_target_ic_update(ni);
    ieee80211_delete_node_target(ni, ic, ap, 0);
    ieee80211_delete_vap_target(ap);
    // An assertion that ends the test, because the checks below index all six records.
    ASSERT_EQ(kinds(), (std::vector<std::string>{"vap", "node", "update", "ic", "node-remove", "vap-remove"}));

    // The bytes 0x09 0x00 at offset 38 are 2304, the value the simulated firmware decodes as
    // max_frame in a later test.
    EXPECT_EQ(records[0].bytes, hex({{8, {0, 0, 0, 6}},
                                     {12, {0x02, 0, 0, 0, 0, 0x0A}},
                                     {24, {0x11, 0x22, 0x33, 0x44}},
                                     {38, {0x09, 0x00}}},
                                    48));
    // The id and target_param share the first four bytes. The node's address is at 8 with the
    // bssid right behind it at 14. Byte 20 is the node's slot in the mirror and byte 21 the vap's,
    // both 0 here. The flag word is at 24, followed by htcap at 28.
    const std::vector<UCHAR> node = hex({{0, {0xC0, 0x03, 0x12, 0x34}},
                                         {8, {0x02, 0x5A, 0x11, 0x00, 0x70, 0x01, 0x02, 0x5A, 0x11, 0x00, 0x71, 0x02}},
                                         {20, {0, 0}},
                                         {24, {0x00, 0x80, 0x00, 0x41, 0x1A, 0x2B}},
                                         {32, {0x04, 0x31}},
                                         {48, {0xFF, 0xFF}}},
                                        64);
    EXPECT_EQ(records[1].bytes, node);
    EXPECT_EQ(records[2].bytes, node) << "the update carries the same record";
    EXPECT_EQ(records[3].bytes, (std::vector<UCHAR>{0x40, 0x0C, 0x24, 0x00, 0x00, 0x10, 0x60, 0x80, 0x00, 0x00, 0xFF,
                                                    0xFF, 0x14, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}));
    // Removing a node takes a single byte, its slot.
    EXPECT_EQ(records[4].bytes, std::vector<UCHAR>{0});
    EXPECT_EQ(records[5].bytes, std::vector<UCHAR>(48, 0)) << "index 0 and nothing else";
    ieee80211_free_node(ni);
}

TEST_F(NodeTest, MirrorSlotsDuplicatesReuseAndKeepOwn)
{
    ieee80211vap *vap = add_vap(IEEE80211_M_HOSTAP, 1);
    ieee80211vap *ghost = add_vap(IEEE80211_M_STA, 2); // never entered in the firmware
    ASSERT_EQ(ieee80211_add_vap_target(vap), 0);
    ASSERT_EQ(ieee80211_add_vap_target(vap), 0);
    EXPECT_EQ(kinds(), std::vector<std::string>{"vap"}) << "the second add sends nothing";

    ieee80211_node *a = alloc(vap, 1, 1), *b = alloc(vap, 2, 2), *c = alloc(ghost, 3, 3);
    // The second add of a must send nothing, so a and b together make two node records.
    ieee80211_add_node_target(a, vap, 1);
    ieee80211_add_node_target(a, vap, 1);
    ieee80211_add_node_target(b, vap, 0);
    EXPECT_EQ(count_kind("node"), 2);

    // The vap's own node survives a delete that keeps own entries.
    ieee80211_delete_node_target(a, ic, vap, 1);
    EXPECT_EQ(ic->ic_node_target[0].in_use, 1);
    ieee80211_delete_node_target(a, ic, vap, 0);
    EXPECT_EQ(ic->ic_node_target[0].in_use, 0);
    // The freed slot (address zeroed) is taken first; no vap slot: 0xFF.
    ieee80211_add_node_target(c, ghost, 0);
    ASSERT_EQ(records.back().kind, "node");
    EXPECT_EQ(records.back().bytes[20], 0);
    EXPECT_EQ(records.back().bytes[21], 0xFF);

    // A full mirror refuses the ninth node.
    std::vector<ieee80211_node *> more;
    // Slots 0 and 1 belong to c and b, so six of these seven nodes fill the eight slots and the
    // last is refused. Three earlier node records plus six make the 9 expected below.
    for (UCHAR i = 0; i < 7; ++i) {
        more.push_back(alloc(vap, 4, i));
        ieee80211_add_node_target(more.back(), vap, 0);
    }
    EXPECT_EQ(count_kind("node"), 9);
    for (ieee80211_node *ni : more)
        ieee80211_free_node(ni);
    for (ieee80211_node *ni : {a, b, c})
        ieee80211_free_node(ni);
}

// ---- Over WMI to the simulated firmware ---------------------------------------------------------------
class NodeFirmwareTest : public PlatformTest {
protected:
    // Brings up a whole simulated device: the driver object, USB, HTC and the worker threads, then
    // just enough of the lower MAC for records to travel over WMI. The tests compare what the
    // simulated firmware decoded with what the mirror was told.
    void SetUp() override
    {
        PlatformTest::SetUp();
        ASSERT_EQ(MpWdfDriverCreate(&driver_, &path_), STATUS_SUCCESS);
        HifDeviceOps hops{HTCCreate, HTCTargetRemovedHandler};
        HIFRegisterCallbacks(&hops);
        std::memset(&map, 0xFF, sizeof map);
        plat_clock_set_auto_advance(true);
        ASSERT_EQ(wyn_sim_adapter_usb_up(&a, 0x0108), STATUS_SUCCESS);
        plat_clock_set_auto_advance(false);
        ASSERT_EQ(wyn_sim_adapter_htc_up(&a), STATUS_SUCCESS);
        // The set-up's last message is on its way when the attach returns.
        plat_usb_drain();
        ASSERT_EQ(sim_htc_get_state(a.target).setup_complete, 1);
        ASSERT_EQ(wyn_sim_adapter_threads_up(&a, &map), STATUS_SUCCESS);
        // Attached before the first vap or node record is sent, so that none is missed.
        tables = sim_target_tables_attach(a.target);

        // The lower MAC as far as its WMI wrappers and node records need it.
        sc = static_cast<wyn_softc *>(::operator new(sizeof(wyn_softc)));
        std::memset(static_cast<void *>(sc), 0, sizeof *sc);
        sc->sc_wmi = a.hw->os_block->WmiHandle;
        sc->sc_osdev = a.hw->os_block;
        KeInitializeSpinLock(&sc->sc_nodelist_lock);
        a.hw->sc_dev = sc;
        a.hw->sc_ops = &g_wyn_dev_ops;
        ic = &a.hw->ic;
        ic->ic_osdev = a.hw->os_block;
        qfw_os_spinlock_init(&ic->ic_lock);
        ic->ic_txpowlimit = 100;
        ieee80211_node_attach(ic);
        // The free and cleanup callbacks are saved between the two attach calls, so these slots
        // hold the values from before wyn_glue_node_attach, whatever that call then installs.
        a.hw->saved_callbacks[0] = reinterpret_cast<PVOID>(ic->ic_node_free);
        a.hw->saved_callbacks[1] = reinterpret_cast<PVOID>(ic->ic_node_cleanup);
        wyn_glue_node_attach(ic);

        vap.vap_ic = ic;
        vap.vap_opmode = IEEE80211_M_STA;
        qfw_os_spinlock_init(&vap.vap_lock);
        const UCHAR mac[6] = {0x02, 0x5A, 0x11, 0x12, 0x34, 0x56};
        std::memcpy(vap.vap_myaddr, mac, 6);
        ieee80211_vap_inact_defaults(&vap);
        ic->ic_vaps = &vap;
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion ends SetUp early. ic is still null then, and the
        // node layer has nothing to take down.
        if (ic) {
            // Tests that detach the vap themselves come through here a second time. The order
            // matters: the bss node goes first, queued work is drained while ic is still usable,
            // and then the node layer goes. After that the lower MAC's node list must be empty.
            ieee80211_vap_node_detach(&vap);
            plat_workitems_drain(); // the bss node's stopped event
            ieee80211_node_detach(ic);
            ic->ic_vaps = nullptr;
            EXPECT_EQ(sc->sc_nodelist, nullptr);
            for (auto &v : sim_target_tables_violations(tables))
                ADD_FAILURE() << "firmware tables: " << v;
        }
        sim_target_tables_detach(tables);
        if (a.target)
            for (auto &v : sim_htc_violations(a.target))
                ADD_FAILURE() << "target: " << v;
        if (sc) {
            // The hardware object outlives the softc, so its pointers are cleared before the
            // storage goes and the adapter is taken down.
            a.hw->sc_dev = nullptr;
            a.hw->sc_ops = nullptr;
            ::operator delete(sc);
        }
        plat_clock_set_auto_advance(true);
        wyn_sim_adapter_down(&a);
        plat_usb_drain();
        WdfDriverMiniportUnload(MpGetWdfDriver());
        PlatformTest::TearDown();
    }

    // A station's vap and the bss node of the AP it joins.
    void join()
    {
        // The vap is entered first because a node's record carries the vap's slot, and would carry
        // 0xFF without one. A failed assertion in here ends join() but not the test that called
        // it.
        ASSERT_EQ(ieee80211_add_vap_target(&vap), 0);
        ASSERT_EQ(ieee80211_node_latevattach(&vap), 0);
        ieee80211_target_ic_update(vap.vap_bss);
        // Static, so that the channel pointer handed over in se stays valid after join() returns.
        static ieee80211_channel chan{2437, {}, IEEE80211_CHAN_G, 0, 6, 20, {}, {}};
        ieee80211_scan_entry se{};
        const UCHAR apmac[6] = {0x02, 0x5A, 0x11, 0xAA, 0xBB, 0xCC};
        std::memcpy(se.se_macaddr, apmac, 6);
        std::memcpy(se.se_bssid, apmac, 6);
        se.se_capinfo = IEEE80211_CAPINFO_ESS | IEEE80211_CAPINFO_SHORT_SLOTTIME;
        se.se_intval = 100;
        se.se_chan = &chan;
        ASSERT_EQ(ieee80211_sta_join(&vap, &se), 0);
        // The id is set after the node was added, so the firmware can learn it only from the
        // update that follows.
        vap.vap_bss->associd = 0xC001;
        ieee80211_update_node_target(vap.vap_bss, &vap);
    }

    wyn_sim_adapter a;
    wyn_sim_endpoint_map map{};
    sim_target_tables *tables = nullptr;
    wyn_softc *sc = nullptr;
    // Points into a.hw and is not owned here. It stays null until SetUp has the stack running.
    ieee80211com *ic = nullptr;
    ieee80211vap vap{};

private:
    DRIVER_OBJECT driver_{};
    WCHAR text_[4] = u"wyn";
    // Both lengths count bytes: three 16-bit characters make 6, and the terminator brings it to 8.
    UNICODE_STRING path_{6, 8, text_};
};

TEST_F(NodeFirmwareTest, TheFirmwareHoldsWhatTheMirrorSent)
{
    join();
    auto vaps = sim_target_tables_vaps(tables);
    ASSERT_EQ(vaps.size(), 1u);
    EXPECT_EQ(vaps[0].index, 0);
    EXPECT_EQ(vaps[0].opmode, IEEE80211_M_STA);
    EXPECT_EQ(std::memcmp(vaps[0].mac, vap.vap_myaddr, 6), 0);
    EXPECT_EQ(vaps[0].max_frame, 2304);
    auto nodes = sim_target_tables_nodes(tables);
    // Only the AP's node is expected; the bss node the vap had before the join must not be in the
    // firmware's table.
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].index, 0);
    EXPECT_EQ(nodes[0].vap_index, 0);
    EXPECT_EQ(nodes[0].associd, 0xC001) << "the update reached the firmware";
    EXPECT_EQ(nodes[0].param, 100);
    EXPECT_EQ(std::memcmp(nodes[0].mac, vap.vap_bss->macaddr, 6), 0);
    EXPECT_EQ(std::memcmp(nodes[0].bssid, vap.vap_bss->macaddr, 6), 0);
    EXPECT_EQ(nodes[0].capinfo, IEEE80211_CAPINFO_ESS | IEEE80211_CAPINFO_SHORT_SLOTTIME);
    EXPECT_EQ(nodes[0].own, 0);
    EXPECT_EQ(sim_target_tables_node_updates(tables), 1u);
    ASSERT_EQ(sim_target_tables_ic_updates(tables).size(), 1u);

    // The node is removed before its vap. A count of 0 unknown removes shows that each removal
    // named an entry the firmware held.
    ieee80211_vap_node_detach(&vap);
    ieee80211_delete_vap_target(&vap);
    EXPECT_TRUE(sim_target_tables_vaps(tables).empty());
    EXPECT_TRUE(sim_target_tables_nodes(tables).empty());
    EXPECT_EQ(sim_target_tables_unknown_removes(tables), 0u);
}

TEST_F(NodeFirmwareTest, PausingAVapsNodesPausesItsBssNodeInTheFirmware)
{
    join();
    // Pausing comes first, so the second round shows both flags being taken back and not merely
    // still being zero.
    for (int pause : {1, 0}) {
        SCOPED_TRACE(pause);
        EXPECT_EQ(wyn_ic_vap_pause_nodes(ic, &vap, pause), 0);
        auto nodes = sim_target_tables_nodes(tables);
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0].paused, pause);
        EXPECT_EQ(sc->sc_uapsd_paused, pause) << "U-APSD delivery is held while the firmware pauses the node";
    }
    EXPECT_TRUE(sim_target_tables_violations(tables).empty());
}

TEST_F(NodeFirmwareTest, MalformedRecordsAreRefused)
{
    // The records go straight to the WMI wrappers, past the mirror, which picks slots and lengths
    // itself.
    const wyn_dev_ops *ops = a.hw->sc_ops;
    UCHAR rec[64] = {};
    rec[20] = 8; // no such node index
    ops->wmi_node_create(sc, rec, 64);
    // A slot in range, so that the spare byte is the only thing wrong with the second record.
    rec[20] = 1;
    rec[22] = 1; // the spare byte
    ops->wmi_node_create(sc, rec, 64);
    // A vap record has 48 bytes and a node removal 1, so 40 and 2 are refused. With the two node
    // records above that makes four violations.
    ops->wmi_vap_create(sc, rec, 40);
    const UCHAR remove[2] = {1, 0};
    ops->wmi_node_remove(sc, remove, 2);
    EXPECT_EQ(sim_target_tables_violations(tables).size(), 4u);
    EXPECT_TRUE(sim_target_tables_nodes(tables).empty());
    sim_target_tables_detach(tables); // these violations are the point of the test
    // A new attach starts without violations, so the check in TearDown still holds.
    tables = sim_target_tables_attach(a.target);
}

TEST_F(NodeFirmwareTest, MalformedPauseRecordsAreRefusedAndChangeNoNode)
{
    join();
    // A pause record is two big-endian words, the node's slot and the flag. A 1 in the high byte
    // means 0x01000000, which a decoder reading just the low byte would take for slot 0 or flag 0.
    // All ones spoils both words, and the slot is what gets reported. Slot 5 is in range but
    // empty.
    struct row {
        const char *what;
        std::vector<UCHAR> record;
        const char *why;
    } rows[] = {
        {"empty", {}, "length"},
        {"one byte short", {0, 0, 0, 0, 0, 0, 0}, "length"},
        {"one byte long", {0, 0, 0, 0, 0, 0, 0, 1, 0}, "length"},
        {"index past the table", {0, 0, 0, 8, 0, 0, 0, 1}, "node index"},
        {"index in the high byte", {1, 0, 0, 0, 0, 0, 0, 1}, "node index"},
        {"all ones", std::vector<UCHAR>(8, 0xFF), "node index"},
        {"pause flag 2", {0, 0, 0, 0, 0, 0, 0, 2}, "pause flag"},
        {"pause flag in the high byte", {0, 0, 0, 0, 1, 0, 0, 0}, "pause flag"},
        {"a node never created", {0, 0, 0, 5, 0, 0, 0, 1}, "no such node"},
    };
    UCHAR resp[4];
    size_t refused = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The command is sent by its number with no wrapper in between, so a record of any length
        // can go out. The empty one goes as a null pointer with length 0.
        wmi_cmd(sc->sc_wmi, 39, r.record.empty() ? nullptr : r.record.data(), static_cast<ULONG>(r.record.size()),
                resp, sizeof resp, 100);
        auto v = sim_target_tables_violations(tables);
        // Each row must add exactly one violation, so a record that slips through or is reported
        // twice stops the test at its own row.
        ASSERT_EQ(v.size(), ++refused);
        EXPECT_NE(v.back().find(std::string("node pause refused: ") + r.why), std::string::npos) << v.back();
        auto nodes = sim_target_tables_nodes(tables);
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0].paused, 0) << "a refused record paused the node";
    }
    // A well-formed record still works afterwards.
    const UCHAR pause0[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    wmi_cmd(sc->sc_wmi, 39, pause0, sizeof pause0, resp, sizeof resp, 100);
    EXPECT_EQ(sim_target_tables_nodes(tables)[0].paused, 1);
    EXPECT_EQ(sim_target_tables_violations(tables).size(), refused);
    sim_target_tables_detach(tables); // these violations are the point of the test
    tables = sim_target_tables_attach(a.target);
}

TEST_F(NodeFirmwareTest, AfterARestartTheValidEntriesAreSentAgain)
{
    join();
    // The vap's own node of a network it created is kept across a restart;
    // the AP node is not.
    ieee80211_node *own = ieee80211_alloc_node(&ic->ic_sta, &vap, vap.vap_myaddr);
    // The AP's node holds slot 0, so this one gets slot 1. The last argument marks it as the vap's
    // own, which is what carries it through the restart.
    ieee80211_add_node_target(own, &vap, 1);
    MP_PORT port{};
    a.adapter->PortList[2] = &port;

    // The host side stops before the simulated target restarts, and the tables are emptied along
    // with it. What they hold after MpHtcRestart must therefore have been sent again.
    MpHtcStop(a.hw);
    sim_htc_restart(a.target);
    sim_target_tables_restart(tables);
    EXPECT_TRUE(sim_target_tables_vaps(tables).empty());
    EXPECT_EQ(MpHtcRestart(a.hw), 0);

    auto vaps = sim_target_tables_vaps(tables);
    ASSERT_EQ(vaps.size(), 1u);
    EXPECT_EQ(vaps[0].opmode, IEEE80211_M_STA);
    EXPECT_EQ(std::memcmp(vaps[0].mac, vap.vap_myaddr, 6), 0);
    auto nodes = sim_target_tables_nodes(tables);
    ASSERT_EQ(nodes.size(), 1u);
    // The entry comes back in its old slot 1 although slot 0 is not sent again, so slots are not
    // renumbered.
    EXPECT_EQ(nodes[0].index, 1);
    EXPECT_EQ(nodes[0].vap_index, 0);
    EXPECT_EQ(nodes[0].own, 1);
    EXPECT_EQ(sim_target_tables_ic_updates(tables).size(), 2u);

    // The AP node the firmware forgot can still be removed.
    ieee80211_vap_node_detach(&vap);
    // The detach still sends the removal of slot 0. The firmware counts it as unknown but does not
    // report a violation, which TearDown would turn into a failure.
    EXPECT_EQ(sim_target_tables_unknown_removes(tables), 1u);
    ieee80211_delete_node_target(own, ic, &vap, 0);
    EXPECT_TRUE(sim_target_tables_nodes(tables).empty());
    ieee80211_free_node(own);
    // port lives only as long as this test body, and TearDown still has to take the adapter down,
    // so the pointer must not stay behind.
    a.adapter->PortList[2] = nullptr;
}

} // namespace
