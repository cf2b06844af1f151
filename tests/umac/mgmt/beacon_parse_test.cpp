// Beacon and probe-response bodies into their parse record: boundaries of
// the fixed part and of each element, which of several equal elements
// counts, the phy mode the BSS offers and the channel it is on. Frames are
// parsed from buffers of their exact size, so a read past an element at the
// frame's end is caught by the sanitizer.
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include "tests/umac/ic_fixture.h"
#include "umac/ieee80211_beacon_parse.h"
#include "umac/ieee80211_vap.h"

namespace beacon_parse_test {

using bp_bytes = std::vector<UCHAR>;

// Timestamp, interval and capability.
bp_bytes bp_fixed(USHORT intval = 100, USHORT cap = 0x0001)
{
    // These are the bytes after the 24-byte header: 8 of timestamp, then interval and capability
    // with the low byte first, 12 in all. An interval of 10001 is 0x2711 and goes in as 0x11,
    // 0x27.
    bp_bytes b = {1, 2, 3, 4, 5, 6, 7, 8};
    b.push_back(static_cast<UCHAR>(intval));
    b.push_back(static_cast<UCHAR>(intval >> 8));
    b.push_back(static_cast<UCHAR>(cap));
    b.push_back(static_cast<UCHAR>(cap >> 8));
    return b;
}
// The length byte is taken from the body's size, so a body must stay within 255 bytes. Tests that
// need a false length write raw bytes or overwrite byte 1 afterwards.
bp_bytes bp_ie(UCHAR id, const bp_bytes &body)
{
    bp_bytes e = {id, static_cast<UCHAR>(body.size())};
    e.insert(e.end(), body.begin(), body.end());
    return e;
}
bp_bytes bp_fill(size_t n, UCHAR v = 0x11) { return bp_bytes(n, v); }
bp_bytes bp_cat(std::initializer_list<bp_bytes> parts)
{
    bp_bytes out;
    for (const bp_bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Rates count in units of 500 kb/s and the top bit marks a basic rate, so these are 1, 2, 5.5 and
// 11 Mb/s, all of them CCK.
const bp_bytes BP_RATES_B = {0x82, 0x84, 0x8B, 0x96};
bp_bytes bp_rates() { return bp_ie(1, BP_RATES_B); }
bp_bytes bp_vendor(std::initializer_list<UCHAR> head, size_t extra = 0)
{
    bp_bytes body(head);
    body.resize(body.size() + extra, 0);
    return bp_ie(221, body);
}
// HT capabilities body (26) with or without 40 MHz; HT operation body (22)
// with primary channel and secondary offset.
bp_bytes bp_htcap(bool cap40)
{
    // Bit 1 of the first byte is the 40 MHz capability. The result is the bare body without id and
    // length, the form in which the phy mode test passes HT elements.
    bp_bytes b(26, 0);
    b[0] = cap40 ? 0x02 : 0x00;
    return b;
}
bp_bytes bp_htinfo(UCHAR primary, UCHAR offset)
{
    // Offset 1 puts the secondary channel above the primary and 3 puts it below; 0 means there is
    // none.
    bp_bytes b(22, 0);
    b[0] = primary;
    b[1] = offset;
    return b;
}

} // namespace beacon_parse_test

using namespace beacon_parse_test;

// parse() copies a body into a heap buffer of its exact size and runs the parser into out, whose
// element pointers then point into that buffer. They stay valid until the next parse() frees it,
// so checks must follow their own parse. at() turns such a pointer into an offset, which tells
// equal elements apart.
class BeaconParseTest : public IcTest {
protected:
    void SetUp() override
    {
        IcTest::SetUp();
        add_2g();
        add_5g();
        ic->ic_modecaps = (1u << IEEE80211_MODE_11A) | (1u << IEEE80211_MODE_11B) | (1u << IEEE80211_MODE_11G) |
                          (1u << IEEE80211_MODE_11NA_HT20) | (1u << IEEE80211_MODE_11NG_HT20) |
                          (1u << IEEE80211_MODE_11NA_HT40PLUS) | (1u << IEEE80211_MODE_11NG_HT40PLUS) |
                          (1u << IEEE80211_MODE_11NG_HT40MINUS);
        ic->ic_curchan = chan(6, IEEE80211_CHAN_G);
        vap = add_vap(IEEE80211_M_STA);
    }
    // Number and flags must both match exactly, since one number can stand for several entries:
    // the tests look up channel 11 as CHAN_G and also as HT20 on 2.4 GHz. The result is null when
    // nothing matches.
    ieee80211_channel *chan(UCHAR ieee, ULONG flags)
    {
        for (int i = 0; i < ic->ic_nchans; ++i)
            if (ic->ic_channels[i].chan_ieee == ieee && ic->ic_channels[i].chan_flags == flags)
                return &ic->ic_channels[i];
        return nullptr;
    }
    // Parses a copy of exactly the body's size.
    int parse(const bp_bytes &body)
    {
        buf.reset(new UCHAR[body.size() ? body.size() : 1]);
        std::copy(body.begin(), body.end(), buf.get());
        // Cleared so that a slot or field set by an earlier parse cannot pass for a result of this
        // one.
        out = scan_entry_parameters{};
        return ieee80211_parse_beacon(vap, buf.get(), hdr, static_cast<ULONG>(body.size()), 0x80, &out);
    }
    // Offset of a slot's pointer in the parsed buffer, -1 when null.
    long at(const UCHAR *p) const { return p ? static_cast<long>(p - buf.get()) : -1; }

    ieee80211vap *vap = nullptr;
    UCHAR hdr[24] = {0x80};
    std::unique_ptr<UCHAR[]> buf;
    scan_entry_parameters out{};
};

// Every boundary of the fixed part and of the checked elements, and every
// element too short for the bytes read from it.
TEST_F(BeaconParseTest, BoundariesAndShortElements)
{
    using slot_t = const UCHAR *ieee80211_beacon_ie_list::*;
    // slot is a pointer to member, so one loop can check a different ie_list entry for each row;
    // present says whether that entry must be set.
    struct row {
        const char *name;
        bp_bytes body;
        int rc;
        ULONG mgtdiscard, missing, toobig;
        slot_t slot;  // checked when not null
        bool present;
    };
    const bp_bytes fixed = bp_fixed();
    // Limits are inclusive: intervals 10 to 10000, SSID up to 32, rates up to 36. An oversized
    // SSID or rate element, or an element running past the frame's end, refuses the whole body,
    // while one too short for its reads only leaves its slot null. Bad intervals and overrunning
    // elements raise none of the three counters. In the overrun row 0x30 claims 5 bytes and 2
    // follow; a single trailing byte cannot hold both id and length and is ignored.
    const row rows[] = {
        {"body of 11 bytes", bp_bytes(fixed.begin(), fixed.begin() + 11), IEEE80211_BCN_REFUSED, 1, 0, 0, nullptr, false},
        {"body of 12 bytes without rates", fixed, IEEE80211_BCN_REFUSED, 0, 1, 0, nullptr, false},
        {"interval 9", bp_cat({bp_fixed(9), bp_rates()}), IEEE80211_BCN_REFUSED, 0, 0, 0, nullptr, false},
        {"interval 10", bp_cat({bp_fixed(10), bp_rates()}), 0, 0, 0, 0, nullptr, false},
        {"interval 10000", bp_cat({bp_fixed(10000), bp_rates()}), 0, 0, 0, 0, nullptr, false},
        {"interval 10001", bp_cat({bp_fixed(10001), bp_rates()}), IEEE80211_BCN_REFUSED, 0, 0, 0, nullptr, false},
        {"hidden SSID of length 0", bp_cat({fixed, bp_ie(0, {}), bp_rates()}), 0, 0, 0, 0,
         &ieee80211_beacon_ie_list::ssid, false},
        {"SSID of 32", bp_cat({fixed, bp_ie(0, bp_fill(32, 'a')), bp_rates()}), 0, 0, 0, 0,
         &ieee80211_beacon_ie_list::ssid, true},
        {"SSID of 33", bp_cat({fixed, bp_ie(0, bp_fill(33, 'a')), bp_rates()}), IEEE80211_BCN_REFUSED, 0, 0, 1,
         nullptr, false},
        {"rates of 36", bp_cat({fixed, bp_ie(1, bp_fill(36, 0x82))}), 0, 0, 0, 0, &ieee80211_beacon_ie_list::rates,
         true},
        {"rates of 37", bp_cat({fixed, bp_ie(1, bp_fill(37, 0x82))}), IEEE80211_BCN_REFUSED, 0, 0, 1, nullptr, false},
        {"xrates of 37", bp_cat({fixed, bp_rates(), bp_ie(50, bp_fill(37, 0x0C))}), IEEE80211_BCN_REFUSED, 0, 0, 1,
         nullptr, false},
        {"element longer than the bytes left", bp_cat({fixed, bp_rates(), bp_bytes{0x30, 0x05, 1, 2}}),
         IEEE80211_BCN_REFUSED, 0, 0, 0, nullptr, false},
        {"one trailing byte", bp_cat({fixed, bp_rates(), bp_bytes{0x30}}), 0, 0, 0, 0, nullptr, false},
        {"WPS of length 4: any only", bp_cat({fixed, bp_rates(), bp_vendor({0x00, 0x50, 0xF2, 0x04})}), 0, 0, 0, 0,
         &ieee80211_beacon_ie_list::wps, false},
        {"WPS of length 5", bp_cat({fixed, bp_rates(), bp_vendor({0x00, 0x50, 0xF2, 0x04}, 1)}), 0, 0, 0, 0,
         &ieee80211_beacon_ie_list::wps, true},
        // Elements too short for their fixed-offset reads, last in the frame.
        {"TIM of 2", bp_cat({fixed, bp_rates(), bp_ie(5, {0, 1})}), 0, 0, 0, 0, &ieee80211_beacon_ie_list::tim,
         false},
        {"TIM of 3", bp_cat({fixed, bp_rates(), bp_ie(5, {0, 1, 0})}), 0, 0, 0, 0, &ieee80211_beacon_ie_list::tim,
         false},
        {"TIM of 4", bp_cat({fixed, bp_rates(), bp_ie(5, {0, 1, 0, 0})}), 0, 0, 0, 0, &ieee80211_beacon_ie_list::tim,
         true},
        {"CSA of 2", bp_cat({fixed, bp_rates(), bp_ie(37, {1, 11})}), 0, 0, 0, 0, &ieee80211_beacon_ie_list::csa,
         false},
        {"CSA of 3", bp_cat({fixed, bp_rates(), bp_ie(37, {1, 11, 5})}), 0, 0, 0, 0, &ieee80211_beacon_ie_list::csa,
         true},
        {"eCSA of 3", bp_cat({fixed, bp_rates(), bp_ie(60, {1, 81, 11})}), 0, 0, 0, 0,
         &ieee80211_beacon_ie_list::xcsa, false},
        {"eCSA of 4", bp_cat({fixed, bp_rates(), bp_ie(60, {1, 81, 11, 5})}), 0, 0, 0, 0,
         &ieee80211_beacon_ie_list::xcsa, true},
        {"HT capabilities of 1", bp_cat({fixed, bp_rates(), bp_ie(45, {0x02})}), 0, 0, 0, 0,
         &ieee80211_beacon_ie_list::htcap, false},
        {"HT operation of 1", bp_cat({fixed, bp_rates(), bp_ie(45, bp_htcap(true)), bp_ie(61, {6})}), 0, 0, 0, 0,
         &ieee80211_beacon_ie_list::htinfo, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The counters run on from row to row, so each row compares with a copy taken before its
        // parse. Expected zeros are checked too, which catches a refusal counted under the wrong
        // counter.
        const ieee80211_vap_stats before = vap->vap_stats;
        EXPECT_EQ(parse(r.body), r.rc);
        EXPECT_EQ(vap->vap_stats.is_rx_mgtdiscard - before.is_rx_mgtdiscard, r.mgtdiscard);
        EXPECT_EQ(vap->vap_stats.is_rx_elem_missing - before.is_rx_elem_missing, r.missing);
        EXPECT_EQ(vap->vap_stats.is_rx_elem_toobig - before.is_rx_elem_toobig, r.toobig);
        if (r.slot) {
            EXPECT_EQ(out.ie_list.*r.slot != nullptr, r.present);
        }
    }
}

// The fixed fields, the TIM's bitmap offset, the ERP byte and its default,
// and a short FH element on a frequency-hopping device.
TEST_F(BeaconParseTest, FixedFieldsTimErpAndFh)
{
    // The third TIM byte, 0x0B, is the bitmap control. Its lowest bit flags group traffic and the
    // offset lies above it, so 0x0B >> 1 gives 5.
    ASSERT_EQ(parse(bp_cat({bp_fixed(200, 0x0431), bp_rates(), bp_ie(5, {2, 3, 0x0B, 0x80})})), 0);
    EXPECT_EQ(out.beacon_interval, 200);
    EXPECT_EQ(out.capability_information, 0x0431);
    EXPECT_EQ(out.tstamp, buf.get());
    EXPECT_EQ(out.tim_bitmap_offset, 0x05);
    // This frame has no ERP element, so 0x01 is the default; the next parse shows 0x06 replacing
    // it.
    EXPECT_EQ(out.erp, 0x01);
    EXPECT_EQ(out.channel, ic->ic_curchan);
    EXPECT_EQ(out.channel_mismatch, 0u);

    ASSERT_EQ(parse(bp_cat({bp_fixed(), bp_rates(), bp_ie(42, {0x06})})), 0);
    EXPECT_EQ(out.erp, 0x06);

    ic->ic_phytype = IEEE80211_PHYTYPE_FH;
    ieee80211_channel *cur = ic->ic_curchan;
    // Dwell time, hop set and pattern, no hop index: not taken.
    ASSERT_EQ(parse(bp_cat({bp_fixed(), bp_rates(), bp_ie(2, {0x10, 0x00, 1, 3})})), 0);
    // The short element is refused as a whole: its dwell time is complete, yet without the fifth
    // byte not even that is stored.
    EXPECT_EQ(out.fh_dwell_time, 0);
    EXPECT_EQ(out.fh_hop_index, 0);
    EXPECT_EQ(out.channel, cur);
    ASSERT_EQ(parse(bp_cat({bp_fixed(), bp_rates(), bp_ie(2, {0x10, 0x00, 1, 3, 7})})), 0);
    EXPECT_EQ(out.fh_dwell_time, 0x10);
    EXPECT_EQ(out.fh_hop_index, 7);
}

// Which element counts when one kind occurs more than once.
TEST_F(BeaconParseTest, DuplicateElements)
{
    const bp_bytes rsn = bp_ie(48, {1, 0, 0x00, 0x0F, 0xAC, 4});
    const bp_bytes v1 = bp_vendor({0x02, 0x11, 0x22, 0x01});
    const bp_bytes v2 = bp_vendor({0x02, 0x33, 0x44, 0x01});
    const bp_bytes cap45 = bp_ie(45, bp_htcap(true));
    const bp_bytes cap51 = bp_ie(51, bp_htcap(false));
    const bp_bytes op61 = bp_ie(61, bp_htinfo(6, 0));
    const bp_bytes op52 = bp_ie(52, bp_htinfo(6, 0));
    // 12 bytes of fixed part and 6 of rates, so the first element under test starts at offset 18.
    const size_t base = bp_fixed().size() + bp_rates().size();

    ASSERT_EQ(parse(bp_cat({bp_fixed(), bp_rates(), rsn, rsn})), 0);
    // The later RSN element wins, at 18 + 8 = 26. In the general vendor slot below the first one
    // stays, at 18.
    EXPECT_EQ(at(out.ie_list.rsn), static_cast<long>(base + rsn.size()));

    ASSERT_EQ(parse(bp_cat({bp_fixed(), bp_rates(), v1, v2})), 0);
    EXPECT_EQ(at(out.ie_list.vendor), static_cast<long>(base));

    ASSERT_EQ(parse(bp_cat({bp_fixed(), bp_rates(), cap45, cap51, op61, op52})), 0);
    // Ids 45 and 61 win over 51 and 52 in either order. The HT slots point at the body, past id
    // and length, hence a + 2 that the RSN and vendor slots do not have: 18 + 2 = 20 for the
    // capabilities, and 18 + 28 + 28 + 2 = 76 for the operation element.
    EXPECT_EQ(at(out.ie_list.htcap), static_cast<long>(base + 2));
    EXPECT_EQ(at(out.ie_list.htinfo), static_cast<long>(base + cap45.size() + cap51.size() + 2));

    ASSERT_EQ(parse(bp_cat({bp_fixed(), bp_rates(), cap51, cap45, op52, op61})), 0);
    // Now the preferred ids come second, at 18 + 28 + 2 = 48 and 18 + 56 + 24 + 2 = 100.
    EXPECT_EQ(at(out.ie_list.htcap), static_cast<long>(base + cap51.size() + 2));
    EXPECT_EQ(at(out.ie_list.htinfo), static_cast<long>(base + 2 * cap45.size() + op52.size() + 2));

    // Vendor HT elements only with the device's leave, and only into an empty slot.
    bp_bytes vcap = {0x00, 0x90, 0x4C, 0x33};
    const bp_bytes cap = bp_htcap(true);
    vcap.insert(vcap.end(), cap.begin(), cap.end());
    const bp_bytes vendor_cap = bp_ie(221, vcap);
    ASSERT_EQ(parse(bp_cat({bp_fixed(), bp_rates(), vendor_cap})), 0);
    // Without the device flag the element is not lost but kept as an ordinary vendor element.
    EXPECT_EQ(out.ie_list.htcap, nullptr);
    EXPECT_EQ(at(out.ie_list.vendor), static_cast<long>(base));
    ic->ic_flags_ext |= IEEE80211_FEXT_VENDOR_HT;
    ASSERT_EQ(parse(bp_cat({bp_fixed(), bp_rates(), vendor_cap})), 0);
    // Skipping id, length and the 4 bytes of OUI and type, at 18 + 6 = 24, the slot reaches the
    // same 26-byte body that id 45 would carry.
    EXPECT_EQ(at(out.ie_list.htcap), static_cast<long>(base + 6));
    ASSERT_EQ(parse(bp_cat({bp_fixed(), bp_rates(), cap45, vendor_cap})), 0);
    EXPECT_EQ(at(out.ie_list.htcap), static_cast<long>(base + 2));
    // A vendor HT element too short for a whole HT body is not taken.
    ASSERT_EQ(parse(bp_cat({bp_fixed(), bp_rates(), bp_vendor({0x00, 0x90, 0x4C, 0x33}, 3)})), 0);
    // The vendor flag is still set from above, so the length alone rejects this one: after the 4
    // leading bytes only 3 of the 26 needed remain.
    EXPECT_EQ(out.ie_list.htcap, nullptr);
}

// Each vendor recogniser at its least length and one byte short of it.
TEST_F(BeaconParseTest, VendorRecognisers)
{
    // A recogniser gets no buffer size, so the element's own length byte is what it has to go by.
    // minlen counts the body without id and length, and head is exactly that long in every row.
    struct row {
        const char *name;
        int (*fn)(const UCHAR *);
        bp_bytes head;
        size_t minlen;
    };
    const row rows[] = {
        {"wpa", ieee80211_is_wpa_ie, {0x00, 0x50, 0xF2, 0x01}, 4},
        {"wps", ieee80211_is_wps_ie, {0x00, 0x50, 0xF2, 0x04}, 4},
        {"wps nonempty", ieee80211_is_wps_ie_nonempty, {0x00, 0x50, 0xF2, 0x04, 0x10}, 5},
        {"wmm info", ieee80211_is_wmm_info_ie, {0x00, 0x50, 0xF2, 0x02, 0x00, 0x01}, 6},
        {"wmm param", ieee80211_is_wmm_param_ie, {0x00, 0x50, 0xF2, 0x02, 0x01, 0x01}, 6},
        {"wmm tspec", ieee80211_is_wmm_tspec_ie, {0x00, 0x50, 0xF2, 0x02, 0x02, 0x01}, 6},
        {"maker type 1", ieee80211_is_wyn_ie, {0x02, 0x5A, 0x11, 0x01}, 4},
        {"maker type 4", ieee80211_is_wyn_ext_ie, {0x02, 0x5A, 0x11, 0x04}, 4},
        {"ccx type 1", ieee80211_is_ccx_type1_ie, {0x00, 0x40, 0x96, 0x01}, 4},
        {"ccx", ieee80211_is_ccx_ie, {0x00, 0x40, 0x96, 0x14, 0x00}, 5},
        {"p2p", ieee80211_is_p2p_ie, {0x50, 0x6F, 0x9A, 0x09}, 4},
        {"hs20", ieee80211_is_hs20_ie, {0x50, 0x6F, 0x9A, 0x10}, 4},
        {"vendor htcap", ieee80211_is_vendor_htcap_ie, {0x00, 0x90, 0x4C, 0x33}, 4},
        {"vendor htinfo", ieee80211_is_vendor_htinfo_ie, {0x00, 0x90, 0x4C, 0x34}, 4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bp_bytes ie = bp_ie(221, r.head);
        EXPECT_EQ(r.fn(ie.data()), 1);
        // Only the length byte shrinks. The matching bytes stay in the buffer, so a result of 0
        // can come only from the length check.
        ie[1] = static_cast<UCHAR>(r.minlen - 1);
        EXPECT_EQ(r.fn(ie.data()), 0);
        ie[1] = static_cast<UCHAR>(r.minlen);
        // Byte 5 is the type, after id, length and three OUI bytes. The line above restores the
        // length, so the changed type, such as 0x41 for 0x01, must cause the refusal.
        ie[5] ^= 0x40; // another type
        EXPECT_EQ(r.fn(ie.data()), 0);
    }
    // WMM subtypes do not stand for one another.
    const bp_bytes param = bp_ie(221, {0x00, 0x50, 0xF2, 0x02, 0x01, 0x01});
    EXPECT_EQ(ieee80211_is_wmm_info_ie(param.data()), 0);
}

TEST_F(BeaconParseTest, PhyModeTable)
{
    const ULONG ht40a_minus = 1u << IEEE80211_MODE_11NA_HT40MINUS;
    const ULONG na20 = 1u << IEEE80211_MODE_11NA_HT20;
    const ULONG g = 1u << IEEE80211_MODE_11G;
    const ULONG ng20 = 1u << IEEE80211_MODE_11NG_HT20;
    const bp_bytes cck = bp_ie(1, BP_RATES_B);
    const bp_bytes ofdm = bp_ie(1, {0x82, 0x84, 0x8C, 0x96}); // 6 Mb/s basic
    const bp_bytes xr = bp_ie(50, {0x0C, 0x12});
    struct row {
        const char *name;
        bool band5;
        ULONG drop;  // modes taken away from the device
        bool ht, cap40;
        UCHAR offset;
        const bp_bytes *rates, *xrates;
        ULONG mode;
    };
    // HT40 needs the 40 MHz bit and an offset of 1 or 3. Otherwise, or when the device lacks that
    // mode, the choice falls to HT20 and then to 11A or 11G. Without HT on 2.4 GHz, an xrates
    // element or an OFDM rate such as 0x8C means 11G if the device has it; CCK rates alone, or no
    // rates, mean 11B.
    const row rows[] = {
        {"5 GHz without HT", true, 0, false, false, 0, &ofdm, nullptr, IEEE80211_MODE_11A},
        {"5 GHz HT40 above", true, 0, true, true, 1, &ofdm, nullptr, IEEE80211_MODE_11NA_HT40PLUS},
        {"5 GHz HT40 below without mode 10", true, ht40a_minus, true, true, 3, &ofdm, nullptr,
         IEEE80211_MODE_11NA_HT20},
        {"5 GHz HT40 below without modes 10 and 7", true, ht40a_minus | na20, true, true, 3, &ofdm, nullptr,
         IEEE80211_MODE_11A},
        {"5 GHz HT not 40 capable", true, 0, true, false, 1, &ofdm, nullptr, IEEE80211_MODE_11NA_HT20},
        {"2.4 GHz HT40 above", false, 0, true, true, 1, &cck, &xr, IEEE80211_MODE_11NG_HT40PLUS},
        {"2.4 GHz HT40 below", false, 0, true, true, 3, &cck, &xr, IEEE80211_MODE_11NG_HT40MINUS},
        {"2.4 GHz HT offset 2", false, 0, true, true, 2, &cck, &xr, IEEE80211_MODE_11NG_HT20},
        {"2.4 GHz HT without mode 8", false, ng20, true, true, 1, &cck, &xr, IEEE80211_MODE_11G},
        {"CCK rates only, no xrates", false, 0, false, false, 0, &cck, nullptr, IEEE80211_MODE_11B},
        {"an OFDM rate, no xrates", false, 0, false, false, 0, &ofdm, nullptr, IEEE80211_MODE_11G},
        {"xrates without 11G", false, g, false, false, 0, &cck, &xr, IEEE80211_MODE_11B},
        {"no rates at all", false, 0, false, false, 0, nullptr, nullptr, IEEE80211_MODE_11B},
    };
    // Taken before the loop, which overwrites ic_modecaps for each row. 11NA_HT40MINUS is missing
    // from SetUp's modes and is added here, so that single rows can drop it.
    const ULONG all = ic->ic_modecaps | (1u << IEEE80211_MODE_11NA_HT40MINUS);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ic->ic_modecaps = all & ~r.drop;
        // The band comes from the current channel and not from the elements: the HT operation body
        // below names channel 6 in the 5 GHz rows as well.
        ic->ic_curchan = r.band5 ? chan(36, IEEE80211_CHAN_A) : chan(6, IEEE80211_CHAN_G);
        const bp_bytes cap = bp_htcap(r.cap40), op = bp_htinfo(6, r.offset);
        // Rate elements are passed with their id and length, HT elements as bare bodies, and
        // absent ones as null.
        EXPECT_EQ(ieee80211_phymode_from_ies(ic, r.rates ? r.rates->data() : nullptr,
                                             r.xrates ? r.xrates->data() : nullptr, r.ht ? cap.data() : nullptr,
                                             r.ht ? op.data() : nullptr),
                  r.mode);
    }
}

// The channel named by the DS or HT operation element against the channel
// the frame was heard on.
TEST_F(BeaconParseTest, ChannelCorrection)
{
    ieee80211_channel *ch6 = ic->ic_curchan;
    struct row {
        const char *name;
        UCHAR setting;
        bool connected;
        bp_bytes extra;
        int rc;
        ieee80211_channel *channel;
        ULONG mismatch;
    };
    // With the setting off, ch6 stays although the DS element says 11. With it on, another channel
    // refuses the frame while connected; otherwise the named channel is looked up and the mismatch
    // is set. The HT row expects the HT20 entry for 11 and not the G one. For channel 14 the parse
    // succeeds with a null out.channel, which users of the record must expect.
    const row rows[] = {
        {"setting off", 0, true, bp_ie(3, {11}), 0, ch6, 0},
        {"same channel", 1, true, bp_ie(3, {6}), 0, ch6, 0},
        {"another channel while connected", 1, true, bp_ie(3, {11}), IEEE80211_BCN_OTHER_CHANNEL, nullptr, 0},
        {"another channel while not connected", 1, false, bp_ie(3, {11}), 0, chan(11, IEEE80211_CHAN_G), 1},
        {"HT operation's primary channel", 1, false,
         bp_cat({bp_ie(45, bp_htcap(false)), bp_ie(61, bp_htinfo(11, 0))}), 0,
         chan(11, IEEE80211_CHAN_HT20 | IEEE80211_CHAN_2GHZ), 1},
        {"unknown channel while not connected", 1, false, bp_ie(3, {14}), 0, nullptr, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ic->ic_curchan = ch6;
        ic->ic_chan_from_beacon = r.setting;
        if (r.connected)
            ieee80211_vap_connected_set(vap);
        else
            ieee80211_vap_connected_clear(vap);
        // The 6 Mb/s rate 0x0C and the xrates element make this an 11G BSS, which is why the DS
        // rows expect channel 11 with the G flags.
        ASSERT_EQ(parse(bp_cat({bp_fixed(), bp_ie(1, {0x82, 0x84, 0x8B, 0x96, 0x0C}), bp_ie(50, {0x12}), r.extra})),
                  r.rc);
        // After a refusal the channel is not checked; the null in that row only fills the field.
        if (r.rc == 0) {
            EXPECT_EQ(out.channel, r.channel);
        }
        EXPECT_EQ(out.channel_mismatch, r.mismatch);
    }
}
