// Capability, configuration, version and diagnostic queries of an attached
// chip.
#include "tests/hal/hal_fixture.h"

namespace {

// Attaches simulated chips and checks what the driver reports about them. A test calls up() to
// attach one, queries it through the handle h, and then looks at the simulated registers or EEPROM
// to see whether a request reached the hardware. Capability queries answer with a status, where 0
// means yes and 13 means no, and put any number in a separate word. Diagnostic requests carry raw
// little-endian bytes both ways and are judged by who asks: the entry in the ops table serves
// outside callers, while a direct call with WH_DIAG_DRIVER may also write.
class HalCapsTest : public HalTest {
protected:
    // The result is the raw status, not a boolean, so 0 is a yes. The word starts as 0xdeadbeef,
    // and a caller that passes value can therefore tell an answer the query stored from one it
    // left alone.
    int cap(ULONG id, ULONG sub = 0, ULONG *value = nullptr)
    {
        ULONG v = 0xdeadbeef;
        int r = h->ops.wh_vanta_get_capability(h, id, sub, &v);
        if (value)
            *value = v;
        return r;
    }
    // size goes in as the room in out and comes back as the bytes produced. out shrinks to that
    // only on success, so a test must size it again before its next request: after a 4-byte
    // register read, an 8-byte buffer has become 4 bytes long.
    int diag(ULONG request, const std::vector<UCHAR> &in, std::vector<UCHAR> &out)
    {
        ULONG size = static_cast<ULONG>(out.size());
        int r = h->ops.wh_vanta_get_diag_state(h, request, in.empty() ? nullptr : in.data(),
                                               static_cast<ULONG>(in.size()), out.data(), &size);
        if (r)
            out.resize(size);
        return r;
    }
};

struct chip_id {
    ULONG version;
    ULONG rev;
};
// The position in this array is the column in cap_row::answer. Adding or reordering a chip means
// changing each row of the table and the array length of 7 with it. Version 128 appears twice
// because some answers depend on the revision.
const chip_id g_chips[] = {{13, 1}, {64, 1}, {128, 0}, {128, 1}, {192, 2}, {320, 0}, {384, 1}};

// One answer per chip of g_chips, in order.
struct cap_row {
    ULONG id;
    ULONG sub;
    int answer[7];
};

TEST_F(HalCapsTest, CapabilityIdsPerMacVersion)
{
    // Y and N are statuses, not truth values. Reading a row: capability 61 has Y in columns 3 and
    // 6, which are MAC 128 revision 1 and MAC 384, while revision 0 of 128 is refused. Id 200 is
    // unknown and gives 12 on each chip, which keeps an unknown id distinct from a known but
    // absent feature.
    const int Y = 0, N = 13;
    const cap_row rows[] = {
        {1, 6, {N, N, Y, Y, Y, Y, Y}},
        {1, 3, {N, N, N, N, N, N, N}},
        {1, 127, {Y, Y, Y, Y, Y, Y, Y}},
        {43, 0, {N, Y, Y, Y, Y, Y, Y}},
        {52, 0, {N, Y, N, N, N, N, N}},
        {54, 0, {N, Y, N, N, N, N, N}},
        {53, 0, {N, Y, N, N, N, N, N}},
        {61, 0, {N, N, N, Y, N, N, Y}},
        {68, 0, {N, N, Y, Y, N, N, N}},
        {69, 0, {Y, Y, N, N, N, N, N}},
        {116, 0, {N, N, N, N, Y, Y, N}},
        {3, 0, {1, 1, 0, 1, 1, 1, 1}}, // second key flag word bit 2: all but 128 revision 0
        {25, 3, {N, N, N, N, N, N, N}},
        {9, 0, {N, N, N, N, N, N, N}},   // word 1 bit 16 is clear
        {12, 0, {N, N, N, N, N, N, N}},  // bit 2 clear
        {13, 0, {Y, Y, Y, Y, Y, Y, Y}},  // bit 3 set
        {96, 0, {N, N, N, N, N, Y, Y}},  // bit 23 for 320 and 384
        {39, 0, {N, Y, Y, Y, Y, Y, Y}},  // bit 31 from 64
        {40, 0, {N, Y, Y, Y, Y, Y, Y}},  // word 2 bit 0 from 64
        {64, 0, {N, N, Y, Y, Y, Y, Y}},  // word 2 bit 13 above 127
        {90, 0, {N, N, Y, Y, N, N, Y}},  // word 2 bit 14 for 128 and 384
        {62, 0, {N, N, Y, Y, N, N, N}},  // word 2 bit 11 for 128
        {28, 0, {Y, Y, Y, Y, Y, Y, Y}},
        {99, 0, {N, N, N, N, N, N, N}},
        {200, 0, {12, 12, 12, 12, 12, 12, 12}},
    };
    // Each chip is attached and taken down within its own pass, so the handle being asked belongs
    // to the chip named in the trace.
    for (size_t c = 0; c < std::size(g_chips); c++) {
        SCOPED_TRACE(testing::Message() << "MAC " << g_chips[c].version << " rev " << g_chips[c].rev);
        up(g_chips[c].version, g_chips[c].rev);
        for (const cap_row &r : rows) {
            SCOPED_TRACE(testing::Message() << "capability " << r.id << " sub " << r.sub);
            EXPECT_EQ(cap(r.id, r.sub), r.answer[c]);
        }
        ULONG v = 0;
        EXPECT_EQ(cap(85, 0, &v), 0);
        // A numeric capability returns status 0 even where it has no figure for the chip;
        // 0xffffffff in the value is what says so. MAC 320 gets 117000 from id 85 and 0xffffffff
        // from id 86, and MAC 384 gets the reverse.
        EXPECT_EQ(v, g_chips[c].version < 384 ? 117000u : 0xffffffffu);
        EXPECT_EQ(cap(86, 0, &v), 0);
        EXPECT_EQ(v, g_chips[c].version == 384 ? 162000u : 0xffffffffu);
        EXPECT_EQ(cap(7, 0, &v), 0);
        EXPECT_EQ(v, 10u) << "transmit queues";
        EXPECT_EQ(cap(6, 0, &v), 0);
        EXPECT_EQ(v, 128u) << "key-cache entries";
        down();
    }
}

TEST_F(HalCapsTest, CapabilitySetsAndTheirQueries)
{
    up();
    ULONG st = 0, v = 0;
    // A set returns 1 when accepted, unlike a query, whose success is 0. st is zeroed before each
    // call so that a status left by an earlier refusal cannot pass for one from this call.
    auto set = [&](ULONG id, ULONG sub, ULONG value) {
        st = 0;
        return h->ops.wh_vanta_set_capability(h, id, sub, value, &st);
    };
    EXPECT_EQ(cap(2, 1), 0) << "MIC keys in the partner entry at attach";
    // Capabilities 2 and 89 act on the same state from opposite sides: setting 2 to 0 turns the
    // answer of sub 1 from 0 to 1, and setting 89 to 0 turns it back.
    EXPECT_EQ(set(2, 0, 0), 1);
    EXPECT_EQ(cap(2, 1), 1);
    EXPECT_EQ(set(89, 0, 0), 1);
    EXPECT_EQ(cap(2, 1), 0);

    EXPECT_EQ(cap(5, 1), 1);
    EXPECT_EQ(set(5, 0, 1), 1);
    EXPECT_EQ(sim_chip_reg(chip, 0xa208) & 1u << 13, 1u << 13);
    EXPECT_EQ(cap(5, 1), 0);
    EXPECT_EQ(cap(5, 2), 12);

    // Only bits 1 and 2 of the value survive, so 0xff becomes 6. The register and the later query
    // must both show the reduced value, not the one requested.
    EXPECT_EQ(set(11, 0, 0xff), 1);
    EXPECT_EQ(sim_chip_reg(chip, 0x8048), 6u);
    EXPECT_EQ(cap(11, 0, &v), 0);
    EXPECT_EQ(v, 6u);

    EXPECT_EQ(cap(16, 1), 1);
    EXPECT_EQ(set(16, 0, 1), 1);
    EXPECT_EQ(cap(16, 1), 0);

    EXPECT_EQ(set(15, 3, 9), 1);
    EXPECT_EQ(cap(15, 3, &v), 0);
    EXPECT_EQ(v, 4u) << "held at 4";
    EXPECT_EQ(cap(15, 1, &v), 0);
    EXPECT_EQ(v, 63u) << "the transmit power limit";

    EXPECT_EQ(cap(25, 1), 13);
    // The state is planted by hand, because only a nonzero value can show that enabling clears it.
    // Later 0x7f is planted to show the width of the report: sub 2 returns the low six bits, 0x3f,
    // with the enabled flag in bit 16.
    h->ant_div_state = 0x2a;
    EXPECT_EQ(set(25, 1, 1), 1);
    EXPECT_EQ(h->ant_div_state, 0u) << "cleared when enabling";
    EXPECT_EQ(cap(25, 1), 0);
    h->ant_div_state = 0x7f;
    EXPECT_EQ(cap(25, 2, &v), 0);
    EXPECT_EQ(v, 1u << 16 | 0x3f);
    // Two kinds of refusal: a sub id that cannot be set returns 0 and leaves st at 0, while an id
    // that cannot be set at all also stores 12.
    EXPECT_EQ(set(25, 2, 1), 0);
    EXPECT_EQ(st, 0u) << "no status";
    EXPECT_EQ(set(0, 0, 1), 0);
    EXPECT_EQ(st, 12u);

    // Capability 20 sub 1 follows the second key flag word when word 1 bit 19 is set.
    EXPECT_EQ(cap(20, 0), 0);
    EXPECT_EQ(set(20, 1, 1), 1);
    EXPECT_EQ(cap(20, 1), 0);

    // Feature-word qualified capabilities.
    h->caps.cap_word3 = 7;
    // The words are changed after the attach, so these answers show that the query reads them at
    // call time. Bit 0 must be set and bit 6 clear: 0 is refused, 1 is accepted, and 0x41 is
    // refused again.
    h->cfg.feature_word = 0;
    EXPECT_EQ(cap(130), 13) << "feature bit 0 clear";
    h->cfg.feature_word = 1;
    EXPECT_EQ(cap(130), 0);
    h->cfg.feature_word = 1 | 1u << 6;
    EXPECT_EQ(cap(130), 13);
}

// An EEPROM that announces antenna diversity has it enabled at attach.
TEST_F(HalCapsTest, AntennaDiversityFromTheEeprom)
{
    sim_eeprom_opts opts;
    // The value is 13: bit 0 announces the diversity and the field from bit 2 holds 3, which must
    // turn up in ant_div_a. The second attach uses the default options and shows that the feature
    // is not enabled without the announcement.
    opts.rf_silent = 1 | 3u << 2;
    up(128, 1, opts);
    EXPECT_EQ(cap(25, 0), 0);
    EXPECT_EQ(cap(25, 1), 0) << "enabled";
    EXPECT_EQ(h->caps.ant_div_a, 3);
    down();
    up(128, 1);
    EXPECT_EQ(cap(25, 1), 13);
}

TEST_F(HalCapsTest, ConfigParametersAndVersions)
{
    // These are set before up() so that the attach finds them. The parameter ids read back below
    // are 36 for the antenna index and 28 for the signed byte, where -2 is 0xfe and must not widen
    // to 0xfffffffe.
    cfg.antenna_config_index = 0x9c;
    cfg.tessel_ani_28 = -2;
    cfg.ani_enable = 1;
    up();
    ULONG v = 0x55;
    EXPECT_EQ(wh_get_config_param(h, 36, &v), 4);
    EXPECT_EQ(v, 0x9cu);
    EXPECT_EQ(wh_get_config_param(h, 0, &v), 4);
    EXPECT_EQ(v, 512u);
    EXPECT_EQ(wh_get_config_param(h, 28, &v), 4);
    EXPECT_EQ(v, 0xfeu) << "zero-extended";
    // A refused id returns 0 bytes and must leave the caller's word alone, which is why v is set
    // to 0x55 again before each call.
    for (ULONG i : {16u, 34u, 35u, 37u, 39u, 1000u}) {
        v = 0x55;
        EXPECT_EQ(wh_get_config_param(h, i, &v), 0) << i;
        EXPECT_EQ(v, 0x55u);
    }
    EXPECT_EQ(wh_get_ani_enabled(h), 1u);
    EXPECT_EQ(wh_get_version(h, 0), WH_MAGIC_VANTA);
    EXPECT_EQ(wh_get_version(h, 1), 128u);
    EXPECT_EQ(wh_get_version(h, 2), 1u);
    EXPECT_EQ(wh_get_version(h, 4), h->analog5_rev);
    EXPECT_EQ(wh_get_version(h, 6), 0u);
}

TEST_F(HalCapsTest, DiagnosticRequests)
{
    up();
    std::vector<UCHAR> out(64);
    ASSERT_EQ(diag(0, {}, out), 1);
    ASSERT_EQ(out.size(), 16u) << "a copy of the identity block";
    EXPECT_EQ(out[0] | out[1] << 8, 0x23);
    EXPECT_EQ(out[4] | out[5] << 8, 128);

    sim_chip_set_reg(chip, 0x1234, 0xcafef00d);
    out.assign(8, 0);
    // The address must be four bytes, low byte first. In the accepted read, {0x34, 0x12, 0, 0}
    // names 0x1234, and the top byte of 0xcafef00d comes back last, at index 3.
    EXPECT_EQ(diag(24, {0x34, 0x12}, out), 0) << "a 2-byte address is refused";
    ASSERT_EQ(diag(24, {0x34, 0x12, 0, 0}, out), 1);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[3], 0xca);

    // Requests that write the chip or its EEPROM are not served to outside callers.
    sim_chip_clear_log(chip);
    out.assign(8, 0);
    EXPECT_EQ(diag(25, {0x34, 0x12, 0, 0, 1, 0, 0, 0}, out), 0);
    EXPECT_EQ(diag(18, {0x40, 0, 0x11, 0x22}, out), 0);
    EXPECT_TRUE(sim_chip_writes(chip).empty());
    // The same two writes pass when the driver asks. They produce no output, hence the null buffer
    // and the size of 0. The EEPROM request holds a word address and then the data: {0x40, 0,
    // 0x11, 0x22} stores 0x2211 at word 0x40.
    ULONG size = 0;
    const UCHAR w[8] = {0x34, 0x12, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(wh_get_diag_state(h, 25, w, 8, nullptr, &size, WH_DIAG_DRIVER), 1);
    EXPECT_EQ(sim_chip_reg(chip, 0x1234), 1u);
    const UCHAR e[4] = {0x40, 0, 0x11, 0x22};
    EXPECT_EQ(wh_get_diag_state(h, 18, e, 4, nullptr, &size, WH_DIAG_DRIVER), 1);
    EXPECT_EQ(sim_chip_eeprom(chip)[0x40], 0x2211);

    out.assign(8, 0);
    // This depends on the driver's EEPROM write above, since it reads back the word stored there.
    ASSERT_EQ(diag(17, {0x40, 0}, out), 1);
    EXPECT_EQ(out[0] | out[1] << 8, 0x2211);
    out.assign(8, 0);
    ASSERT_EQ(diag(26, {}, out), 1);
    EXPECT_EQ(out[0], 2u) << "the bus handle";
    out.assign(8, 0);
    EXPECT_EQ(diag(28, {1, 0}, out), 0);
    ASSERT_EQ(diag(29, {}, out), 1);
    EXPECT_EQ(out[0] | out[1] << 8, 0x10);
    out.assign(8, 0);
    EXPECT_EQ(diag(1, {}, out), 0) << "the image does not fit";
    out.assign(WH_EEPROM_BYTES, 0);
    EXPECT_EQ(diag(1, {}, out), 1);
    EXPECT_EQ(diag(2, {}, out), 0) << "unknown";
}

// Outside callers never read the key cache or the read-to-clear interrupt
// copies, by a single read or inside a dump; the driver itself still may.
TEST_F(HalCapsTest, OutsideDiagnosticsKeepOffKeysAndReadToClearRegisters)
{
    up();
    auto le32 = [](ULONG v) {
        return std::vector<UCHAR>{UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)};
    };
    // Counts reads of each word from first to last, both included. A single count of 0 thus proves
    // that no register in the range was touched.
    auto reads = [&](ULONG first, ULONG last) {
        ULONG n = 0;
        for (ULONG a = first; a <= last; a += 4)
            n += sim_chip_reads_of(chip, a);
        return n;
    };
    // The refused interrupt words leave a gap: 0xcc to 0xd4 may be read although 0xc8 below and
    // 0xd8 above may not. Rows on both sides of each edge pin the limits, such as 0x97fc refused
    // and 0x9800 allowed. The rows with end before start show that the check must cover the start
    // even when the range looks empty.
    const struct {
        ULONG start, end;
        bool refused;
    } rows[] = {
        {WH_KEYCACHE_BASE, WH_KEYCACHE_BASE, true},
        {0x97fc, 0x97fc, true},     // last word of the key cache
        {0x00c0, 0x00c0, true},     // read-to-clear primary status
        {0x00c6, 0x00c6, true},     // inside the transmit copies
        {0x00c8, 0x00c8, true},
        {0x00d8, 0x00d8, true},     // read-to-clear timer status
        {0x8000, 0x9000, true},     // a dump over the key cache
        {0x0080, 0x00ff, true},     // a dump over the interrupt registers
        {0x00d8, 0x0080, true},     // end before start still reads the start
        {0x00dc, 0x00c0, false},    // ... and only the start
        {0x87fc, 0x87fc, false},
        {0x9800, 0x9800, false},
        {0x00bc, 0x00bc, false},
        {0x00cc, 0x00d4, false},
        {0x00dc, 0x00dc, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << r.start << "-0x" << r.end);
        sim_chip_clear_log(chip);
        std::vector<UCHAR> out(0x1000);
        std::vector<UCHAR> range = le32(r.start), end = le32(r.end);
        range.insert(range.end(), end.begin(), end.end());
        EXPECT_EQ(diag(13, range, out), r.refused ? 0 : 1) << "dump";
        if (r.start == r.end) {
            out.assign(4, 0);
            EXPECT_EQ(diag(24, le32(r.start), out), r.refused ? 0 : 1) << "single read";
        }
        // A status of 0 alone is not enough, because reading a read-to-clear register destroys its
        // content even if the data is then withheld. The counts prove that the refusal came before
        // the read.
        if (r.refused) {
            EXPECT_EQ(reads(0x00c0, 0x00dc), 0u);
            EXPECT_EQ(reads(WH_KEYCACHE_BASE, 0x97fc), 0u);
        }
    }
    // A list whose second range is refused reads nothing of the first.
    sim_chip_clear_log(chip);
    // The first pair, 0x100 to 0x108, is allowed and the second, 0xc0 alone, is not. The whole
    // list has to be checked before the first register is read.
    std::vector<UCHAR> two = {0x00, 0x01, 0, 0, 0x08, 0x01, 0, 0, 0xc0, 0, 0, 0, 0xc0, 0, 0, 0};
    std::vector<UCHAR> out(64);
    EXPECT_EQ(diag(13, two, out), 0);
    EXPECT_EQ(sim_chip_reads_of(chip, 0x100), 0u);

    const UCHAR key[4] = {0x00, 0x88, 0, 0};
    UCHAR val[4];
    ULONG size = 4;
    EXPECT_EQ(wh_get_diag_state(h, 24, key, 4, val, &size, WH_DIAG_DRIVER), 1) << "the driver's own request";
}

TEST_F(HalCapsTest, RegisterDumpTakesItsRangeCount)
{
    up();
    for (ULONG a = 0x100; a <= 0x120; a += 4)
        sim_chip_set_reg(chip, a, a * 3);
    // Two ranges; the bytes after them in the caller's memory are not a third.
    std::vector<UCHAR> in = {0x00, 0x01, 0, 0, 0x08, 0x01, 0, 0,  // 0x100-0x108
                             0x20, 0x01, 0, 0, 0x20, 0x01, 0, 0,  // 0x120 alone
                             0x00, 0x02, 0, 0, 0x00, 0x03, 0, 0}; // not passed
    std::vector<UCHAR> out(256, 0xee);
    sim_chip_clear_log(chip);
    ULONG size = static_cast<ULONG>(out.size());
    ASSERT_EQ(h->ops.wh_vanta_get_diag_state(h, 13, in.data(), 16, out.data(), &size), 1);
    // Each range gives a header word and then its registers, both ends included: 4 + 12 bytes for
    // the three registers from 0x100 to 0x108, and 4 + 4 for 0x120, which makes 24. The header has
    // the end in its low half and the start in its high half.
    EXPECT_EQ(size, 4u + 12 + 4 + 4);
    auto word = [&](ULONG off) { return ULONG(out[off]) | ULONG(out[off + 1]) << 8 | ULONG(out[off + 2]) << 16 | ULONG(out[off + 3]) << 24; };
    EXPECT_EQ(word(0), 0x108u | 0x100u << 16);
    EXPECT_EQ(word(4), 0x300u);
    EXPECT_EQ(word(12), 0x318u);
    EXPECT_EQ(word(16), 0x120u | 0x120u << 16);
    EXPECT_EQ(word(20), 0x360u);
    EXPECT_EQ(out[24], 0xee);
    EXPECT_EQ(sim_chip_reads_of(chip, 0x200), 0u);

    // The output runs out: a range is cut where no more than 3 bytes remain.
    size = 14;
    ASSERT_EQ(h->ops.wh_vanta_get_diag_state(h, 13, in.data(), 16, out.data(), &size), 1);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(h->ops.wh_vanta_get_diag_state(h, 13, in.data(), 12, out.data(), &size), 0)
        << "not whole pairs";
}

} // namespace
