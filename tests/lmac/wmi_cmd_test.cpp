// The lower MAC's WMI command wrappers against the simulated firmware's
// decoders: the bytes of every command, what the firmware makes of them,
// failures reported to the caller, and the target statistics.
#include <functional>
#include "lmac/rate/wyn_rate.h"
#include "lmac/wyn_node.h"
#include "lmac/wyn_wmi.h"
#include "sim/sim_target_chan.h"
#include "sim/sim_target_tables.h"
#include "tests/lmac/lmac_fixture.h"

namespace wmi_cmd_test {

using wmi_bytes = std::vector<UCHAR>;

// A command as the simulated firmware logged it. The table test uses the same type for its
// expected bytes, so id and payload are compared field by field.
struct wmi_sent {
    USHORT id;
    wmi_bytes payload;
};

// The firmware node index that the upper MAC would report. The callback is a plain function
// pointer, so a static holds the value; tests change it through the returned reference, and SetUp
// puts it back to 3 because it outlives a test.
UCHAR &tgt_index()
{
    static UCHAR index = 3;
    return index;
}

UCHAR tgt_index_cb(PVOID, PVOID) { return tgt_index(); }

// Runs the real wrappers against the simulated target: SetUp attaches the device, then the
// simulator's channel and table decoders, which keep the state that the tests read back. A test
// calls a wrapper, takes the logged bytes with sent() and asks the decoders what they understood.
class WmiCmdTest : public LmacTest {
protected:
    void SetUp() override
    {
        LmacTest::SetUp();
        tgt_index() = 3;
        callbacks().tgt_node_index = &tgt_index_cb;
        ASSERT_EQ(attach(), 0);
        tc = sim_target_chan_attach(target, chip);
        tables = sim_target_tables_attach(target);
        std::memset(&node, 0, sizeof node);
        node.an_node = &node; // any upper node: the index comes from the callback
        // Whatever attach left in the logs is dropped last, so a test sees only the commands it
        // causes itself.
        sim_htc_clear_logs(target);
    }
    void TearDown() override
    {
        sim_target_tables_detach(tables);
        sim_target_chan_detach(tc);
        LmacTest::TearDown();
    }

    // The commands sent since the last call, register traffic left out.
    std::vector<wmi_sent> sent()
    {
        std::vector<wmi_sent> out;
        for (auto &r : sim_htc_wmi_log(target))
            if (r.id != WMI_REG_READ_CMDID && r.id != WMI_REG_WRITE_CMDID)
                out.push_back({r.id, r.payload});
        sim_htc_clear_logs(target);
        return out;
    }
    std::vector<std::string> refusals()
    {
        std::vector<std::string> v = sim_htc_violations(target);
        for (auto &s : sim_target_chan_violations(tc))
            v.push_back(s);
        for (auto &s : sim_target_tables_violations(tables))
            v.push_back(s);
        return v;
    }

    sim_target_chan *tc = nullptr;
    sim_target_tables *tables = nullptr;
    wyn_dev_node node;
};

// Writes each word high byte first, as the firmware expects: 0x12345678 becomes 12 34 56 78.
wmi_bytes wmi_be32(std::initializer_list<ULONG> words)
{
    wmi_bytes b;
    for (ULONG w : words)
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<UCHAR>(w >> s));
    return b;
}

// A 48-byte vap record for index 1. Bytes 12 to 17 take the distinct values 0x12 to 0x17, so a
// shifted or swapped copy would show, and 2304 is stored high byte first as 09 00.
wmi_bytes wmi_vap_record()
{
    wmi_bytes r(48, 0);
    r[0] = 1;
    r[11] = 1; // station
    for (int i = 0; i < 6; ++i)
        r[12 + i] = static_cast<UCHAR>(0x12 + i);
    r[38] = 0x09, r[39] = 0x00; // 2304
    return r;
}

// A 64-byte node record. Two six-byte runs, 0x22 to 0x27 at byte 8 and 0x32 to 0x37 at byte 14,
// differ so that mixing them up would show. Byte 20 carries index 3, under which later rows pause
// and remove the node.
wmi_bytes wmi_node_record()
{
    wmi_bytes r(64, 0);
    r[1] = 5; // association id
    for (int i = 0; i < 6; ++i)
        r[8 + i] = static_cast<UCHAR>(0x22 + i), r[14 + i] = static_cast<UCHAR>(0x32 + i);
    r[20] = 3;
    r[21] = 1;
    return r;
}

wmi_bytes wmi_ic_record()
{
    wmi_bytes r = wmi_be32({0x400C2400, 0x00106080, 0x0000FFFF});
    // The three words fill only 12 bytes, so the record has to grow to 20 before bytes 12 to 16
    // can be written.
    r.resize(20, 0);
    r[12] = 0x14, r[14] = 1, r[16] = 1;
    return r;
}

// A rate set is a count byte followed by the rates, padded with zeros: {2, 4, 11, 22} gives 4, 2,
// 4, 11, 22, 0 and so on. The list must fit behind the count byte, since the copy does not check
// the length.
wmi_bytes wmi_rate_set(std::initializer_list<UCHAR> rates)
{
    wmi_bytes s(WYN_WMI_RATESET_LEN, 0);
    s[0] = static_cast<UCHAR>(rates.size());
    std::copy(rates.begin(), rates.end(), s.begin() + 1);
    return s;
}

// One row per command: what the wrapper is asked, the bytes on the wire,
// the wrapper's answer and what the firmware made of the command. Rows run
// in order: the firmware's tables need the vap before the node.
TEST_F(WmiCmdTest, EveryCommandIsByteExactAndDecodedByTheFirmware)
{
    const wmi_bytes vap = wmi_vap_record(), nrec = wmi_node_record(), ic = wmi_ic_record();
    const wmi_bytes legacy = wmi_rate_set({2, 4, 11, 22}), ht = wmi_rate_set({0, 1, 7});
    // 0x01020304 has four different bytes, so a wrong byte order shows, and 0xfffffffe would show
    // a lost top bit.
    const ULONG stats[10] = {1, 2, 3, 0x01020304, 5, 6, 7, 8, 9, 0xfffffffe};
    sim_htc_set_target_stats(target, stats);
    sim_htc_set_node_rate(target, 3, 0x00012345);
    wmi_bytes rc(72, 0);
    // Expected rate update: node 3, isnew 1, the capability flags 0x01020304 from byte 4, then two
    // 31-byte rate sets at 8 and 39 (8 + 31 = 39). The second ends at byte 69, which leaves two
    // zero bytes at the end.
    rc[0] = 3, rc[1] = 1, rc[4] = 0x01, rc[5] = 0x02, rc[6] = 0x03, rc[7] = 0x04;
    std::copy(legacy.begin(), legacy.end(), rc.begin() + 8);
    std::copy(ht.begin(), ht.end(), rc.begin() + 39);
    ULONG got[10] = {};
    const UCHAR idx3 = 3;
    wmi_bytes vrm(48, 0);
    vrm[0] = 1;

    // Each row's call runs first, then its return value, logged bytes and decoded state are
    // checked. Rows lean on earlier ones: the count of command 9 is 2 because the row before sent
    // one, and the row after the invalid-device case clears WYN_F_INVALID again. For command 43
    // the word 0x0012071c splits into index 0x1c = 28, power 7, bandwidth 2 from the low half of
    // 0x12 and sgi 1 from its high half, which gives the bytes 8f 07 02 01.
    struct row {
        const char *what;
        std::function<int()> call;
        int ret;
        std::vector<wmi_sent> wire;
        std::function<bool()> decoded;
    } rows[] = {
        {"3 disable interrupts", [&] { return wyn_wmi_disable_intr(sc, 0x12345678); }, 0, {{3, wmi_be32({0x12345678})}},
         [&] { auto s = sim_target_chan_get(tc); return s.intr_masked && s.intr_mask == 0x12345678; }},
        {"4 enable interrupts", [&] { return wyn_wmi_enable_intr(sc, 0x80000041); }, 0, {{4, wmi_be32({0x80000041})}},
         [&] { auto s = sim_target_chan_get(tc); return !s.intr_masked && s.intr_mask == 0x80000041; }},
        {"7 abort queues 1, low byte first", [&] { return wyn_wmi_abort_txq(sc, 1); }, 0, {{7, {1, 0}}},
         [&] { return sim_target_chan_get(tc).txq_aborted; }},
        {"7 abort queues 0", [&] { return wyn_wmi_abort_txq(sc, 0); }, 0, {{7, {0, 0}}},
         [&] { return !sim_target_chan_get(tc).txq_aborted; }},
        {"9 answered non-zero, then 5", [&] { return wyn_wmi_stop_dma_recv(sc); }, 1, {{9, {}}, {5, {}}},
         [&] { return sim_target_chan_get(tc).count[5] == 1; }},
        {"9 answered 0, no 5",
         [&] { sim_target_chan_set_dma_stop_reply(tc, 0); int r = wyn_wmi_stop_dma_recv(sc);
               // A 0 reply makes the wrapper return 0 and skip command 5. The reply goes back to 1
               // before the lambda returns, so the change stays within this row.
               sim_target_chan_set_dma_stop_reply(tc, 1); return r; },
         0, {{9, {}}}, [&] { return sim_target_chan_get(tc).count[9] == 2; }},
        {"10 on an invalid device: 1, nothing sent",
         [&] { sc->sc_flags |= WYN_F_INVALID; return wyn_wmi_abort_tx_dma(sc); }, 1, {}, [] { return true; }},
        {"10 abort transmit DMA", [&] { sc->sc_flags &= ~WYN_F_INVALID; return wyn_wmi_abort_tx_dma(sc); }, 1, {{10, {}}},
         [&] { return sim_target_chan_get(tc).count[10] == 1; }},
        {"12 drain all", [&] { return wyn_wmi_drain_txq_all(sc); }, 0, {{12, {}}},
         [&] { return sim_target_chan_get(tc).count[12] == 1; }},
        {"13 start receive", [&] { return wyn_wmi_start_recv(sc); }, 0, {{13, {}}},
         [&] { return sim_target_chan_get(tc).receiving; }},
        {"14 stop receive", [&] { return wyn_wmi_stop_recv(sc); }, 0, {{14, {}}},
         [&] { return !sim_target_chan_get(tc).receiving; }},
        {"16 mode", [&] { return wyn_wmi_set_mode(sc, 8); }, 0, {{16, {0, 8}}},
         [&] { return sim_target_chan_get(tc).mode == 8; }},
        {"21 vap create", [&] { return wyn_wmi_vap_create(sc, vap.data(), 48); }, 0, {{21, vap}},
         [&] { return sim_target_tables_vaps(tables).size() == 1; }},
        {"18 node create", [&] { return wyn_wmi_node_create(sc, nrec.data(), 64); }, 0, {{18, nrec}},
         [&] { return sim_target_tables_nodes(tables).size() == 1; }},
        {"35 node update", [&] { return wyn_wmi_cmd35(sc, nrec.data(), 64); }, 0, {{35, nrec}},
         [&] { return sim_target_tables_node_updates(tables) == 1; }},
        {"26 rate update",
         [&] { return wyn_wmi_rc_node_update(sc, &node, 1, 0x01020304, legacy.data(), ht.data()); }, 0, {{26, rc}},
         [&] { auto r = sim_htc_node_rates(target, 3);
               return r.set && r.isnew == 1 && r.capflags == 0x01020304 && r.legacy == wmi_bytes({2, 4, 11, 22}) &&
                      r.ht == wmi_bytes({0, 1, 7}); }},
        {"26 through a new association, the rate count held to 30",
         [&] { wmi_bytes many(37, 0x0c); many[0] = 36;
               // The caller's set claims 36 rates, but 30 are the most a 31-byte set can hold
               // after its count byte.
               return wyn_rate_newassoc(sc, &node, 0, 0x8000, many.data(), ht.data()); }, 0,
         {{26, [&] { wmi_bytes b(72, 0); b[0] = 3; b[6] = 0x80; b[8] = 30;
                     // Thirty rates fill bytes 9 to 38 exactly; without the cap they would run
                     // into the second set at byte 39.
                     std::fill(b.begin() + 9, b.begin() + 39, 0x0c);
                     std::copy(ht.begin(), ht.end(), b.begin() + 39); return b; }()}},
         [&] { auto r = sim_htc_node_rates(target, 3);
               return r.isnew == 0 && r.capflags == 0x8000 && r.legacy == wmi_bytes(30, 0x0c); }},
        {"31 aggregation on", [&] { return wyn_wmi_aggr_enable(sc, &node, 5, 1, 32); }, 0, {{31, {3, 5, 1, 32}}},
         [&] { auto a = sim_htc_node_aggr(target, 3, 5); return a.on && a.param == 32; }},
        {"31 aggregation off", [&] { return wyn_wmi_aggr_enable(sc, &node, 5, 0, 0); }, 0, {{31, {3, 5, 0, 0}}},
         [&] { return !sim_htc_node_aggr(target, 3, 5).on; }},
        {"30 statistics", [&] { return wyn_wmi_get_target_stats(sc, got); }, 0, {{30, {}}},
         [&] { return std::equal(got, got + 10, stats); }},
        {"33 descriptor power control", [&] { return wyn_wmi_set_desc_tpc(sc, 1); }, 0, {{33, {1}}},
         [&] { return sim_htc_desc_tpc(target) == 1; }},
        {"37 attach notice", [&] { return wyn_wmi_attach_notice(sc); }, 0, {{37, {}}},
         [&] { return sim_htc_attach_notices(target) == 1; }},
        {"38 arm timer 2", [&] { return wyn_wmi_gen_timer(sc, 2, 0x11223344, 1000, 1); }, 0,
         {{38, wmi_be32({2, 0x11223344, 1000, 1})}},
         [&] { auto g = sim_htc_gen_timer_state(target, 2); return g.armed && g.next_tsf == 0x11223344 && g.period == 1000; }},
        {"38 disarm timer 2: the index and three zero words", [&] { return wyn_wmi_gen_timer(sc, 2, 0x55, 7, 0); }, 0,
         {{38, wmi_be32({2, 0, 0, 0})}}, [&] { return !sim_htc_gen_timer_state(target, 2).armed; }},
        {"39 pause node", [&] { return wyn_wmi_node_pause(sc, &node, 1); }, 0, {{39, wmi_be32({3, 1})}},
         [&] { auto n = sim_target_tables_nodes(tables); return n.size() == 1 && n[0].paused == 1; }},
        {"39 resume node", [&] { return wyn_wmi_node_pause(sc, &node, 0); }, 0, {{39, wmi_be32({3, 0})}},
         [&] { return sim_target_tables_nodes(tables)[0].paused == 0; }},
        {"40 node rate, converted to host order", [&] { return wyn_wmi_node_getrate(sc, &idx3, 1); }, 0x12345,
         {{40, {3}}}, [] { return true; }},
        {"43 rate index 28 is MCS 15", [&] { return wyn_wmi_tx_rd_control(sc, 0x0012071c); }, 0, {{43, {0x8f, 7, 2, 1}}},
         [&] { auto f = sim_htc_fixed_rate_state(target); return f.code == 0x8f && f.power == 7 && f.bandwidth == 2 && f.sgi == 1; }},
        {"43 rate index 0 is automatic", [&] { return wyn_wmi_tx_rd_control(sc, 0x00000a00); }, 0, {{43, {0xff, 10, 0, 0}}},
         [&] { return sim_htc_fixed_rate_state(target).code == 0xff; }},
        {"43 rate index 29 sends code 0", [&] { return wyn_wmi_tx_rd_control(sc, 29); }, 0, {{43, {0, 0, 0, 0}}},
         [&] { return sim_htc_fixed_rate_state(target).code == 0; }},
        {"43 rate index 5 is OFDM 6", [&] { return wyn_wmi_tx_rd_control(sc, 5); }, 0, {{43, {0x0b, 0, 0, 0}}},
         [&] { return sim_htc_fixed_rate_state(target).code == 0x0b; }},
        {"19 node remove", [&] { const UCHAR r = 3; return wyn_wmi_node_remove(sc, &r, 1); }, 0, {{19, {3}}},
         [&] { return sim_target_tables_nodes(tables).empty(); }},
        {"20 vap remove", [&] { return wyn_wmi_vap_remove(sc, vrm.data(), 48); }, 0, {{20, vrm}},
         [&] { return sim_target_tables_vaps(tables).empty(); }},
        {"29 target IC update", [&] { return wyn_wmi_target_ic_update(sc, ic.data(), 20); }, 0, {{29, ic}},
         [&] { return sim_target_tables_ic_updates(tables).size() == 1; }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.call(), r.ret);
        const std::vector<wmi_sent> wire = sent();
        // An assertion, because the loop below indexes both lists with one counter.
        ASSERT_EQ(wire.size(), r.wire.size());
        for (size_t i = 0; i < wire.size(); ++i) {
            EXPECT_EQ(wire[i].id, r.wire[i].id);
            EXPECT_EQ(wire[i].payload, r.wire[i].payload);
        }
        EXPECT_TRUE(r.decoded());
        EXPECT_EQ(refusals(), std::vector<std::string>{});
    }
}

// A command the firmware never answered is the caller's to know about:
// every wrapper hands the failure back instead of looking like success.
TEST_F(WmiCmdTest, FailedCommandsAreReportedToTheCaller)
{
    const wmi_bytes vap = wmi_vap_record(), legacy = wmi_rate_set({2}), ht = wmi_rate_set({});
    const UCHAR idx = 3;
    struct row {
        const char *what;
        std::function<int()> call;
        // Failure looks different from one wrapper to the next. Most return non-zero, but 9 and 10
        // return 1 for success and 0 for failure, and 40 returns a rate, so only a negative value
        // can mean an error.
        bool (*failed)(int);
    } rows[] = {
        {"3", [&] { return wyn_wmi_disable_intr(sc, 1); }, [](int r) { return r != 0; }},
        {"4", [&] { return wyn_wmi_enable_intr(sc, 1); }, [](int r) { return r != 0; }},
        {"7", [&] { return wyn_wmi_abort_txq(sc, 0); }, [](int r) { return r != 0; }},
        {"9: no 5 follows", [&] { return wyn_wmi_stop_dma_recv(sc); }, [](int r) { return r == 0; }},
        {"10", [&] { sc->sc_flags &= ~WYN_F_INVALID; return wyn_wmi_abort_tx_dma(sc); }, [](int r) { return r == 0; }},
        {"12", [&] { return wyn_wmi_drain_txq_all(sc); }, [](int r) { return r != 0; }},
        {"13", [&] { return wyn_wmi_start_recv(sc); }, [](int r) { return r != 0; }},
        {"14", [&] { return wyn_wmi_stop_recv(sc); }, [](int r) { return r != 0; }},
        {"16", [&] { return wyn_wmi_set_mode(sc, 7); }, [](int r) { return r != 0; }},
        {"18", [&] { return wyn_wmi_node_create(sc, vap.data(), 48); }, [](int r) { return r != 0; }},
        {"19", [&] { return wyn_wmi_node_remove(sc, &idx, 1); }, [](int r) { return r != 0; }},
        {"20", [&] { return wyn_wmi_vap_remove(sc, vap.data(), 48); }, [](int r) { return r != 0; }},
        {"21", [&] { return wyn_wmi_vap_create(sc, vap.data(), 48); }, [](int r) { return r != 0; }},
        {"26", [&] { return wyn_wmi_rc_node_update(sc, &node, 0, 0, legacy.data(), ht.data()); },
         [](int r) { return r != 0; }},
        {"29", [&] { return wyn_wmi_target_ic_update(sc, vap.data(), 20); }, [](int r) { return r != 0; }},
        {"31", [&] { return wyn_wmi_aggr_enable(sc, &node, 0, 1, 8); }, [](int r) { return r != 0; }},
        {"33", [&] { return wyn_wmi_set_desc_tpc(sc, 1); }, [](int r) { return r != 0; }},
        {"35", [&] { return wyn_wmi_cmd35(sc, vap.data(), 48); }, [](int r) { return r != 0; }},
        {"37", [&] { return wyn_wmi_attach_notice(sc); }, [](int r) { return r != 0; }},
        {"38", [&] { return wyn_wmi_gen_timer(sc, 1, 5, 5, 1); }, [](int r) { return r != 0; }},
        {"39", [&] { return wyn_wmi_node_pause(sc, &node, 0); }, [](int r) { return r != 0; }},
        {"40", [&] { return wyn_wmi_node_getrate(sc, &idx, 1); }, [](int r) { return r < 0; }},
        {"43", [&] { return wyn_wmi_tx_rd_control(sc, 1); }, [](int r) { return r != 0; }},
    };
    // With the WMI layer stopped, commands get no answer. Row 10 still has to clear WYN_F_INVALID
    // first, because on an invalid device the wrapper returns 1 without sending, which would pass
    // for success.
    wmi->stopped = 1;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_TRUE(r.failed(r.call()));
    }
    // The loop uses only expectations, so this line is reached even when a row fails, and teardown
    // finds WMI running.
    wmi->stopped = 0;
}

// The node, rate and aggregation commands go only for a node the firmware
// can hold, and aggregation only for a real TID.
TEST_F(WmiCmdTest, NodeIndexOrTidBeyondTheFirmwareSendsNothing)
{
    const wmi_bytes legacy = wmi_rate_set({2}), ht = wmi_rate_set({});
    // The first index beyond the firmware's table, which holds nodes 0 to 7.
    tgt_index() = 8;
    EXPECT_NE(wyn_wmi_rc_node_update(sc, &node, 1, 0, legacy.data(), ht.data()), 0);
    EXPECT_NE(wyn_wmi_aggr_enable(sc, &node, 0, 1, 8), 0);
    EXPECT_NE(wyn_wmi_node_pause(sc, &node, 1), 0);
    // The resume's result is left open; the empty log at the end still requires that it sent
    // nothing.
    wyn_wmi_node_pause(sc, &node, 0);
    // A valid index again, so that TID 8, one past the last real TID 7, is the only reason to
    // refuse.
    tgt_index() = 2;
    EXPECT_NE(wyn_wmi_aggr_enable(sc, &node, 8, 1, 8), 0);
    EXPECT_TRUE(sent().empty());
}

// A failed statistics read hands back zeros, never the caller's old
// counters or a reply that stopped short.
TEST_F(WmiCmdTest, FailedStatisticsReadGivesNoStaleCounters)
{
    const ULONG stats[10] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    sim_htc_set_target_stats(target, stats);
    const ULONG zeros[10] = {};
    struct row {
        const char *what;
        // arrange makes the next read fail and restore undoes it. The short answer needs no
        // undoing, since its plan applies to the next command only.
        std::function<void()> arrange;
        std::function<void()> restore;
    } rows[] = {
        {"no answer", [&] { wmi->stopped = 1; }, [&] { wmi->stopped = 0; }},
        {"a 4-byte answer",
         [&] { sim_htc_wmi_plan p; p.custom = true; p.payload = {0, 0, 0, 9}; sim_htc_wmi_plan_next(target, p); },
         [] {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ULONG got[10];
        // The buffer starts with a pattern, so zeros afterwards must have been written by the
        // wrapper. For the 4-byte answer this also shows that its value 9 was not kept in a
        // counter.
        std::fill(got, got + 10, 0xAAAAAAAAu);
        r.arrange();
        EXPECT_NE(wyn_wmi_get_target_stats(sc, got), 0);
        r.restore();
        EXPECT_TRUE(std::equal(got, got + 10, zeros));
    }
    ULONG got[10] = {};
    EXPECT_EQ(wyn_wmi_get_target_stats(sc, got), 0);
    EXPECT_TRUE(std::equal(got, got + 10, stats));
}

// The firmware refuses what the wire format does not allow, as a protocol
// violation a test fails on.
TEST_F(WmiCmdTest, FirmwareRefusesMalformedPayloads)
{
    // A full-length rate update for node 1 with empty rate sets. The lambda rows below copy it and
    // change one byte each, so only that byte can be the cause of the refusal.
    wmi_bytes rc(72, 0);
    rc[0] = 1;
    // Values sit just past a limit where there is one: 71 of 72 bytes, node 8 after 7, 31 legacy
    // rates where 30 fit, TID 8, and bandwidth 0x10, which needs a fifth bit.
    struct row {
        const char *what;
        USHORT id;
        wmi_bytes payload;
    } rows[] = {
        {"26 short", 26, wmi_bytes(71, 0)},
        {"26 node 8", 26, [&] { wmi_bytes b = rc; b[0] = 8; return b; }()},
        {"26 reserved byte", 26, [&] { wmi_bytes b = rc; b[70] = 1; return b; }()},
        {"26 31 legacy rates", 26, [&] { wmi_bytes b = rc; b[8] = 31; return b; }()},
        {"31 TID 8", 31, {0, 8, 1, 8}},
        {"31 off with a window", 31, {0, 1, 0, 8}},
        {"31 short", 31, {0, 1, 1}},
        {"38 timer 16", 38, wmi_be32({16, 0, 0, 0})},
        {"38 disarm with a period", 38, wmi_be32({1, 0, 100, 0})},
        {"38 enable 2", 38, wmi_be32({1, 5, 100, 2})},
        {"40 node 8", 40, {8}},
        {"40 no node", 40, {}},
        {"43 unknown rate code", 43, {0x20, 0, 0, 0}},
        {"43 bandwidth beyond 4 bits", 43, {0xff, 0, 0x10, 0}},
        {"43 long", 43, {0xff, 0, 0, 0, 0}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sim_htc_clear_logs(target);
        UCHAR reply[4];
        // Sent through wmi_cmd directly, so that no wrapper corrects or refuses the payload first.
        // The return value is ignored; what counts is the firmware's log.
        wmi_cmd(wmi, r.id, r.payload.data(), static_cast<ULONG>(r.payload.size()), reply, sizeof reply, 100);
        EXPECT_EQ(sim_htc_violations(target).size(), 1u);
    }
    // The last row's refusal was provoked on purpose and must not stay in the log for later
    // checks.
    sim_htc_clear_logs(target);
}

// An armed TSF timer can be fired as the firmware's timer event; a disarmed
// one cannot.
TEST_F(WmiCmdTest, ArmedTimerFiresTheTimerEvent)
{
    // Timer 4 was never armed, so there is nothing to fire. The call succeeds at TSF 5000 once the
    // timer is armed for that time, and fails again after the disarm.
    EXPECT_FALSE(sim_htc_gen_timer_fire(target, 4, 1000));
    ASSERT_EQ(wyn_wmi_gen_timer(sc, 4, 5000, 100, 1), 0);
    EXPECT_TRUE(sim_htc_gen_timer_fire(target, 4, 5000));
    ASSERT_EQ(wyn_wmi_gen_timer(sc, 4, 0, 0, 0), 0);
    EXPECT_FALSE(sim_htc_gen_timer_fire(target, 4, 6000));
    EXPECT_EQ(refusals(), std::vector<std::string>{});
}

} // namespace wmi_cmd_test
