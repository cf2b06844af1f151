// The Wi-Fi Direct element codec: attribute rules, split elements, WPS
// fields, writers, channel lists and the duplicate filter.
#include <algorithm>
#include <functional>
#include "tests/umac/p2p/p2p_fixture.h"

namespace {

using bytes = std::vector<UCHAR>;

// Lays out one P2P attribute: id, a two-byte length with the low byte first, then the body. The
// length comes from the body, so a case that needs a wrong length or a cut header writes its raw
// bytes instead, as {0, 2, 0, 7} does: it says 2 and carries 1.
bytes attr(UCHAR id, const bytes &body)
{
    bytes v(3 + body.size());
    v[0] = id;
    v[1] = static_cast<UCHAR>(body.size());
    v[2] = static_cast<UCHAR>(body.size() >> 8);
    std::copy(body.begin(), body.end(), v.begin() + 3);
    return v;
}
bytes cat(std::initializer_list<bytes> parts)
{
    bytes v;
    for (const bytes &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}
// Wraps a payload in one vendor element, tag 0xDD. The single length byte counts the four OUI and
// type bytes too, so a payload may be at most 251 bytes. A longer one would have its length cut to
// 8 bits here without any error; callers split it first.
bytes vendor(const bytes &oui_type, const bytes &payload)
{
    bytes v(2 + oui_type.size() + payload.size());
    v[0] = 0xDD;
    v[1] = static_cast<UCHAR>(oui_type.size() + payload.size());
    std::copy(oui_type.begin(), oui_type.end(), v.begin() + 2);
    std::copy(payload.begin(), payload.end(), v.begin() + 2 + static_cast<long>(oui_type.size()));
    return v;
}
// The four leading bytes are what the parser tells elements apart by: OUI 50 6F 9A with type 9 for
// P2P, and OUI 00 50 F2 with type 4 for WPS just below.
bytes p2p_ie(const bytes &attrs) { return vendor({0x50, 0x6F, 0x9A, 0x09}, attrs); }
bytes wps_ie(const bytes &tlvs) { return vendor({0x00, 0x50, 0xF2, 0x04}, tlvs); }
// WPS fields carry type and length with the high byte first, the reverse of the P2P attribute
// length in attr(). Type 0x1008 with two bytes of value starts 10 08 00 02.
bytes wps_tlv(USHORT type, const bytes &v)
{
    bytes o(4 + v.size());
    o[0] = static_cast<UCHAR>(type >> 8);
    o[1] = static_cast<UCHAR>(type);
    o[2] = static_cast<UCHAR>(v.size() >> 8);
    o[3] = static_cast<UCHAR>(v.size());
    std::copy(v.begin(), v.end(), o.begin() + 4);
    return o;
}
bytes filled(size_t n, UCHAR b = 0x11) { return bytes(n, b); }
// Builds a Device Info body: 17 fixed bytes (address 6, config methods 2, primary type 8, count of
// secondary types 1), then 8 bytes for each secondary type, then a name field with a 4-byte
// header. name_len is given apart from name so that a case can claim more name than the body
// holds.
bytes dev_info(UCHAR nsec, USHORT type, const bytes &name, USHORT name_len)
{
    bytes b = {0x02, 0, 0, 0, 0, 0x02, 0x01, 0x88, 0, 1, 0, 0x50, 0xF2, 4, 0, 1, nsec};
    for (UCHAR i = 0; i < nsec; ++i)
        b.insert(b.end(), {0, 2, 0, 0x50, 0xF2, 4, 0, i});
    b.insert(b.end(), {static_cast<UCHAR>(type >> 8), static_cast<UCHAR>(type), static_cast<UCHAR>(name_len >> 8),
                       static_cast<UCHAR>(name_len)});
    // Copies the name as it is, whatever name_len said, so {'a'} with a length of 2 ends one byte
    // early.
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

class P2pIeTest : public P2pTest {
protected:
    // Parses into the fixture's res, replacing the result before it. The old result must be freed
    // before the memset, since clearing the struct first would lose the pointers to what it owns.
    // Pointers taken from res do not outlive the next call.
    int parse(const bytes &ies)
    {
        ieee80211_p2p_parse_result_free(&res);
        std::memset(&res, 0, sizeof res);
        return ieee80211_p2p_parse_ies(ic->ic_osdev, ic, ies.data(), static_cast<ULONG>(ies.size()), &res);
    }
    void TearDown() override
    {
        // Releases the last result while the base fixture is still up. Tests that never parse come
        // here with a zeroed res, and one test has already freed it, so the free function has to
        // accept both.
        ieee80211_p2p_parse_result_free(&res);
        P2pTest::TearDown();
    }
    ieee80211_p2p_parse_result res{};
};

// One row of the parser table. check runs only when rc is 0, and may be null when the return code
// is all that matters.
struct parse_case {
    const char *name;
    bytes ies;
    int rc;
    std::function<void(const ieee80211_p2p_parse_result &)> check;
};

TEST_F(P2pIeTest, AttributeRulesAndSplitElements)
{
    // The smallest channel body the parser takes: three country bytes, then operating class 81 and
    // channel 6.
    const bytes ch5 = {'X', 'X', 0x04, 81, 6};
    // Nine bytes: Status takes 4 (00 01 00 00) and Capability 5 (02 02 00 25 08). The split case
    // cuts after byte 5, so the first element ends with the Capability id and the second begins
    // with its length. Only a parser that joins the bodies before it reads attributes can get
    // through this.
    const bytes two = cat({attr(0, {0}), attr(2, {0x25, 0x08})});
    const parse_case cases[] = {
        {"empty element", p2p_ie({}), 0,
         [](const ieee80211_p2p_parse_result &r) {
             // An element without attributes still yields a buffer, with nothing used. That keeps
             // it apart from the next case, where no P2P element is there at all and attrs stays
             // null.
             ASSERT_NE(r.attrs, nullptr);
             EXPECT_EQ(r.attrs->used, 0u);
             EXPECT_EQ(r.status, nullptr);
             EXPECT_EQ(r.capability, nullptr);
             EXPECT_EQ(r.device_info, nullptr);
         }},
        {"no P2P element", {0, 3, 'a', 'b', 'c'}, 0,
         [](const ieee80211_p2p_parse_result &r) { EXPECT_EQ(r.attrs, nullptr); }},
        {"attribute split over two elements",
         cat({p2p_ie(bytes(two.begin(), two.begin() + 5)), p2p_ie(bytes(two.begin() + 5, two.end()))}), 0,
         [](const ieee80211_p2p_parse_result &r) {
             // The pointer leads to the attribute's body, past its 3-byte header, so index 0 is
             // the first value byte.
             ASSERT_NE(r.capability, nullptr);
             EXPECT_EQ(r.capability[0], 0x25);
             EXPECT_EQ(r.capability[1], 0x08);
             ASSERT_NE(r.status, nullptr);
         }},
        {"header cut after id", p2p_ie({0}), -1, nullptr},
        {"header cut after one length byte", p2p_ie({0, 1}), -1, nullptr},
        {"body past the end", p2p_ie({0, 2, 0, 7}), -1, nullptr},
        {"status empty", p2p_ie(attr(0, {})), -1, nullptr},
        {"capability short", p2p_ie(attr(2, {1})), -1, nullptr},
        {"device id short", p2p_ie(attr(3, filled(5))), -1, nullptr},
        {"intended address short", p2p_ie(attr(9, filled(5))), -1, nullptr},
        {"config timeout short", p2p_ie(attr(5, {1})), -1, nullptr},
        {"invitation flags empty", p2p_ie(attr(18, {})), -1, nullptr},
        {"NoA 2: no descriptor", p2p_ie(attr(12, {3, 0x85})), 0,
         [](const ieee80211_p2p_parse_result &r) {
             // A NoA body is 2 bytes plus 13 for each descriptor. Length 2 gives none, 54 gives
             // (54 - 2) / 13 = 4, the most accepted, and 67 would give 5. Length 16 leaves 14,
             // which is no multiple of 13.
             ASSERT_NE(r.noa, nullptr);
             EXPECT_EQ(r.noa_count, 0);
         }},
        {"NoA 54: four descriptors", p2p_ie(attr(12, filled(54))), 0,
         [](const ieee80211_p2p_parse_result &r) { EXPECT_EQ(r.noa_count, 4); }},
        {"NoA 67: five descriptors", p2p_ie(attr(12, filled(67))), -1, nullptr},
        {"NoA 16: not whole descriptors", p2p_ie(attr(12, filled(16))), -1, nullptr},
        {"NoA 1", p2p_ie(attr(12, filled(1))), -1, nullptr},
        {"group ID 5", p2p_ie(attr(15, filled(5))), -1, nullptr},
        {"group ID 6", p2p_ie(attr(15, filled(6))), 0,
         [](const ieee80211_p2p_parse_result &r) { EXPECT_EQ(r.group_id_len, 6u); }},
        {"group ID 38", p2p_ie(attr(15, filled(38))), 0,
         [](const ieee80211_p2p_parse_result &r) { EXPECT_EQ(r.group_id_len, 38u); }},
        {"group ID 39", p2p_ie(attr(15, filled(39))), -1, nullptr},
        {"listen channel 0 ignored", p2p_ie(attr(6, {})), 0,
         [](const ieee80211_p2p_parse_result &r) { EXPECT_EQ(r.listen_channel, nullptr); }},
        {"listen channel 1", p2p_ie(attr(6, {1})), -1, nullptr},
        // Readers take class and channel at bytes 3 and 4.
        {"listen channel 2", p2p_ie(attr(6, {'X', 'X'})), -1, nullptr},
        {"listen channel 4", p2p_ie(attr(6, {'X', 'X', 4, 81})), -1, nullptr},
        {"listen channel 5", p2p_ie(attr(6, ch5)), 0,
         [](const ieee80211_p2p_parse_result &r) {
             ASSERT_NE(r.listen_channel, nullptr);
             EXPECT_EQ(r.listen_channel[4], 6);
         }},
        {"operating channel 0 ignored", p2p_ie(attr(17, {})), 0,
         [](const ieee80211_p2p_parse_result &r) { EXPECT_EQ(r.operating_channel, nullptr); }},
        {"operating channel 1", p2p_ie(attr(17, {1})), -1, nullptr},
        {"operating channel 2", p2p_ie(attr(17, {'X', 'X'})), -1, nullptr},
        {"operating channel 4", p2p_ie(attr(17, {'X', 'X', 4, 81})), -1, nullptr},
        {"operating channel 5", p2p_ie(attr(17, ch5)), 0,
         [](const ieee80211_p2p_parse_result &r) { EXPECT_NE(r.operating_channel, nullptr); }},
        {"channel list 2", p2p_ie(attr(11, {'X', 'X'})), -1, nullptr},
        {"channel list 3", p2p_ie(attr(11, {'X', 'X', 4})), 0,
         [](const ieee80211_p2p_parse_result &r) { EXPECT_EQ(r.channel_list_len, 3); }},
        // Longer than an element: its length is not cut to 8 bits.
        {"channel list 300 over two elements",
         [] {
             // The body is 3 + 297 = 300 bytes and the attribute 303, sent as 200 and 103. A
             // length kept in 8 bits would come out as 300 - 256 = 44.
             bytes a = attr(11, cat({{'X', 'X', 4}, filled(297, 1)}));
             return cat({p2p_ie(bytes(a.begin(), a.begin() + 200)), p2p_ie(bytes(a.begin() + 200, a.end()))});
         }(),
         0, [](const ieee80211_p2p_parse_result &r) { EXPECT_EQ(r.channel_list_len, 300); }},
        {"minor reason, group BSSID, manageability, interface and vendor ids ignored",
         p2p_ie(cat({attr(1, {}), attr(7, {1}), attr(8, {}), attr(10, {}), attr(16, {}), attr(221, {})})), 0,
         nullptr},
        {"repeated attribute: the last counts", p2p_ie(cat({attr(0, {1}), attr(0, {2})})), 0,
         [](const ieee80211_p2p_parse_result &r) { EXPECT_EQ(r.status[0], 2); }},
        {"device info 16", p2p_ie(attr(13, filled(16))), -1, nullptr},
        {"device info", p2p_ie(attr(13, dev_info(2, 0x1011, {'a', 'b'}, 2))), 0,
         [](const ieee80211_p2p_parse_result &r) {
             // The values checked are those dev_info() wrote: the address ends in 02, and the
             // config methods 01 88 are read high byte first as 0x0188.
             ASSERT_NE(r.p2p_device_addr, nullptr);
             EXPECT_EQ(r.p2p_device_addr[5], 0x02);
             EXPECT_EQ(r.dev_config_methods, 0x0188);
             EXPECT_EQ(r.num_sec_dev_types, 2);
             EXPECT_EQ(r.pri_dev_type[1], 1);
             EXPECT_STREQ(r.device_name, "ab");
         }},
        {"device info name 32", p2p_ie(attr(13, dev_info(0, 0x1011, filled(32, 'n'), 32))), 0,
         [](const ieee80211_p2p_parse_result &r) { EXPECT_EQ(std::strlen(r.device_name), 32u); }},
        {"device info name 33", p2p_ie(attr(13, dev_info(0, 0x1011, filled(33, 'n'), 33))), -1, nullptr},
        {"device info name type 0x1012", p2p_ie(attr(13, dev_info(0, 0x1012, {'a'}, 1))), -1, nullptr},
        {"device info name past the body", p2p_ie(attr(13, dev_info(0, 0x1011, {'a'}, 2))), -1, nullptr},
        {"device info secondary types past the body",
         [] {
             // The full body is 17 + 24 + 4 = 45 bytes. Cut to 30, it leaves 13 bytes after the
             // fixed part where three types need 24. attr() is given the cut body, so the
             // attribute's own length is right and only the count inside it reaches too far.
             const bytes d = dev_info(3, 0x1011, {}, 0);
             return p2p_ie(attr(13, bytes(d.begin(), d.begin() + 30)));
         }(),
         -1, nullptr},
        {"device info without a name TLV", p2p_ie(attr(13, filled(17, 0))), -1, nullptr},
        {"device info name cleaned", p2p_ie(attr(13, dev_info(0, 0x1011, {'a', 0x07, 'b', 0xC3, 0x7E}, 5))), 0,
         [](const ieee80211_p2p_parse_result &r) { EXPECT_STREQ(r.device_name, "a_b_~"); }},
        {"device info name stops at a zero", p2p_ie(attr(13, dev_info(0, 0x1011, {'a', 0, 0x07}, 3))), 0,
         [](const ieee80211_p2p_parse_result &r) { EXPECT_EQ(r.device_name[2], 0x07); }},
        {"WPS 0x1008 of 3 fails a valid P2P element",
         cat({wps_ie(wps_tlv(0x1008, {0, 1, 2})), p2p_ie(attr(0, {0}))}), -1, nullptr},
        {"WPS fields", cat({wps_ie(cat({wps_tlv(0x1008, {0x01, 0x08}), wps_tlv(0x1041, {1}), wps_tlv(0x1234, {9}),
                                        wps_tlv(0x106A, {0, 7, 0, 0x50, 0xF2, 4, 0, 1}), wps_tlv(0x1011, {'x'})}))}),
         0,
         [](const ieee80211_p2p_parse_result &r) {
             // The field of type 0x1234 among these is stepped over without failing the parse.
             EXPECT_EQ(r.wps_config_methods, 0x0108);
             // Presence is kept apart from the value, so a registrar field that says 0 can be told
             // from one that was not sent.
             EXPECT_EQ(r.selected_registrar_present, 1u);
             EXPECT_EQ(r.selected_registrar, 1);
             EXPECT_EQ(r.req_dev_type[1], 7);
             // WPS fields alone leave attrs null, because that buffer belongs to the P2P elements.
             EXPECT_EQ(r.attrs, nullptr);
         }},
        {"WPS fields split over two elements",
         [] {
             // The field is 10 08 00 02 43 88 and the cut after three bytes falls inside its
             // length. Neither element can be read alone; joined, they give 0x4388.
             bytes t = wps_tlv(0x1008, {0x43, 0x88});
             return cat({wps_ie(bytes(t.begin(), t.begin() + 3)), wps_ie(bytes(t.begin() + 3, t.end()))});
         }(),
         0, [](const ieee80211_p2p_parse_result &r) { EXPECT_EQ(r.wps_config_methods, 0x4388); }},
        {"WPS TLV cut", wps_ie({0x10, 0x08, 0}), -1, nullptr},
        {"WPS value past the end", wps_ie({0x10, 0x11, 0, 5, 'a'}), -1, nullptr},
        {"WPS 0x1041 of 2", wps_ie(wps_tlv(0x1041, {1, 1})), -1, nullptr},
        {"WPS 0x102C of 54", wps_ie(wps_tlv(0x102C, filled(54))), 0, nullptr},
        {"WPS eleven 0x100E", wps_ie([] {
             bytes v;
             for (int i = 0; i < 11; ++i)
                 v = cat({v, wps_tlv(0x100E, {1, 2})});
             return v;
         }()),
         0, nullptr},
        {"SSID DIRECT-", {0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-'}, 0,
         [](const ieee80211_p2p_parse_result &r) {
             // The flag asks for exactly the seven characters "DIRECT-". A longer name with that
             // prefix, such as the "DIRECT-ab" of the next case, does not set it.
             EXPECT_EQ(r.ssid_flags, IEEE80211_P2P_SSID_DIRECT);
             ASSERT_NE(r.ssid, nullptr);
         }},
        {"SSID DIRECT-ab", {0, 9, 'D', 'I', 'R', 'E', 'C', 'T', '-', 'a', 'b'}, 0,
         [](const ieee80211_p2p_parse_result &r) { EXPECT_EQ(r.ssid_flags, 0u); }},
        {"SSID empty", {0, 0}, 0, [](const ieee80211_p2p_parse_result &r) { EXPECT_EQ(r.ssid_flags, 0u); }},
        {"rates of both elements, basic bit cleared", {1, 2, 0x82, 0x84, 50, 1, 0x6C}, 0,
         [](const ieee80211_p2p_parse_result &r) {
             // Both rate elements go into one list in the order they arrive, with the top bit
             // masked off: 0x82 becomes 2, 0x84 becomes 4, and 0x6C from the second element stays
             // as it is.
             ASSERT_EQ(r.num_rates, 3);
             EXPECT_EQ(r.rates[0], 2);
             EXPECT_EQ(r.rates[2], 0x6C);
         }},
        {"rates stop at 36", cat({bytes{1, 30}, filled(30, 2), bytes{50, 30}, filled(30, 4)}), 0,
         [](const ieee80211_p2p_parse_result &r) { EXPECT_EQ(r.num_rates, 36); }},
        {"an element past the end stops the walk", cat({p2p_ie(attr(0, {3})), bytes{0xDD, 40, 0x50, 0x6F}}), 0,
         [](const ieee80211_p2p_parse_result &r) { EXPECT_EQ(r.status[0], 3); }},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The assertion ends the whole table at the first wrong return code, since res could not
        // be relied on for the checks below. The trace above says which case it was.
        ASSERT_EQ(parse(c.ies), c.rc);
        if (c.rc != 0) {
            // A refused parse hands back neither pointer, even when the P2P element itself was
            // valid, as in the WPS 0x1008 case.
            EXPECT_EQ(res.attrs, nullptr);
            EXPECT_EQ(res.second, nullptr);
        } else if (c.check) {
            c.check(res);
        }
    }
}

TEST_F(P2pIeTest, ActionParseTakesTheTokenAndRefusesAnEmptyBody)
{
    // An action body has its dialog token, here 9, as a single byte in front of the elements.
    const bytes body = cat({bytes{9}, p2p_ie(attr(0, {1}))});
    ASSERT_EQ(ieee80211_p2p_parse_action_ies(ic->ic_osdev, ic, body.data(), static_cast<ULONG>(body.size()), &res), 0);
    EXPECT_EQ(res.dialog_token, 9);
    EXPECT_EQ(res.status[0], 1);
    // The result is filled again below without going through parse(), so it has to be released by
    // hand first.
    ieee80211_p2p_parse_result_free(&res);
    // With a length of 0 there is no token byte to read, so the call must fail although the
    // pointer is good.
    EXPECT_EQ(ieee80211_p2p_parse_action_ies(ic->ic_osdev, ic, body.data(), 0, &res), -1);
    EXPECT_EQ(ieee80211_p2p_parse_ies(ic->ic_osdev, ic, body.data(), 1, nullptr), -1);
}

TEST_F(P2pIeTest, WritersProduceTheirAttributes)
{
    // One writer call and the exact bytes it should leave, given as hex text.
    struct row {
        const char *name;
        std::function<void(ie_writer *)> write;
        const char *expect;
    };
    // Channels 1 and 11 share class 81 and so end up in one entry, with 36 under class 115. The
    // attribute body is 3 + (2 + 2) + (2 + 1) = 10 bytes, the 0A in the expected text.
    ieee80211_p2p_chan_list list{};
    wlan_p2p_chan_list_add(&list, 81, 1);
    wlan_p2p_chan_list_add(&list, 81, 11);
    wlan_p2p_chan_list_add(&list, 115, 36);
    const UCHAR cc[3] = {'X', 'X', 4};
    const UCHAR sec[16] = {0, 2, 0, 0x50, 0xF2, 4, 0, 1, 0, 3, 0, 0x50, 0xF2, 4, 0, 2};
    const row rows[] = {
        {"status", [](ie_writer *w) { ieee80211_p2p_add_status_attr(w, 7); }, "00 01 00 07"},
        {"capability", [](ie_writer *w) { ieee80211_p2p_add_capability_attr(w, 0x25, 0x08); }, "02 02 00 25 08"},
        {"device id", [](ie_writer *w) { ieee80211_p2p_add_device_id_attr(w, kPeer); }, "03 06 00 02 00 00 00 00 02"},
        {"GO intent", [](ie_writer *w) { ieee80211_p2p_add_go_intent_attr(w, 0x0F); }, "04 01 00 0F"},
        {"config timeout", [](ie_writer *w) { ieee80211_p2p_add_config_timeout_attr(w, 10, 20); }, "05 02 00 0A 14"},
        {"listen channel", [&](ie_writer *w) { ieee80211_p2p_add_listen_channel_attr(w, cc, 81, 6); },
         "06 05 00 58 58 04 51 06"},
        {"group BSSID", [](ie_writer *w) { ieee80211_p2p_add_group_bssid_attr(w, kIntended); },
         "07 06 00 02 00 00 00 00 03"},
        {"extended listen timing", [](ie_writer *w) { ieee80211_p2p_add_ext_listen_timing_attr(w, 0x0102, 500); },
         "08 04 00 02 01 F4 01"},
        {"intended address", [](ie_writer *w) { ieee80211_p2p_add_intended_addr_attr(w, kIntended); },
         "09 06 00 02 00 00 00 00 03"},
        {"channel list", [&](ie_writer *w) { ieee80211_p2p_add_channel_list_attr(w, cc, &list); },
         "0B 0A 00 58 58 04 51 02 01 0B 73 01 24"},
        {"device info", [&](ie_writer *w) {
             // The length 0x27 is 39: 17 fixed bytes, two secondary types of 8, a 4-byte name
             // header and the 2-byte name.
             ieee80211_p2p_add_device_info_attr(w, kDev, 0x0188, kPriType, 2, sec, "ab", 2);
         },
         "0D 27 00 02 00 00 00 00 01 01 88 00 01 00 50 F2 04 00 01 02 00 02 00 50 F2 04 00 01 00 03 00 50 F2 04 00 "
         "02 10 11 00 02 61 62"},
        {"group ID", [](ie_writer *w) { ieee80211_p2p_add_group_id_attr(w, kDev, (const UCHAR *)"DIRECT-x", 8); },
         "0F 0E 00 02 00 00 00 00 01 44 49 52 45 43 54 2D 78"},
        {"group ID without SSID", [](ie_writer *w) { ieee80211_p2p_add_group_id_attr(w, kDev, nullptr, 0); },
         "0F 06 00 02 00 00 00 00 01"},
        {"operating channel", [&](ie_writer *w) { ieee80211_p2p_add_operating_channel_attr(w, cc, 115, 36); },
         "11 05 00 58 58 04 73 24"},
        {"invitation flags", [](ie_writer *w) { ieee80211_p2p_add_invitation_flags_attr(w, 1); }, "12 01 00 01"},
        {"element header", [](ie_writer *w) {
             // The header call returns the place of the length byte, which is not known yet.
             // Closing the element fills it in, so it must come after the attributes: 4 bytes of
             // OUI and type plus 4 of Status make 08.
             UCHAR *l = ieee80211_p2p_add_ie_header(w);
             ieee80211_p2p_add_status_attr(w, 0);
             ie_writer_close_ie(w, l, nullptr);
         },
         "DD 08 50 6F 9A 09 00 01 00 00"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        UCHAR buf[128];
        ie_writer w;
        ie_writer_init(&w, buf, sizeof buf);
        r.write(&w);
        ASSERT_TRUE(ie_writer_ok(&w));
        // The expected text is turned into bytes and back, so that both sides are compared in the
        // same formatting.
        EXPECT_EQ(hexs(buf, ie_writer_len(&w)), hexs(hexb(r.expect)));
        // Every attribute the writers make parses back.
        if (buf[0] != 0xDD) {
            // A writer leaves a bare attribute, which the parser only accepts inside an element.
            // The element header row is already one and is left out.
            bytes ies = p2p_ie(bytes(buf, buf + ie_writer_len(&w)));
            EXPECT_EQ(parse(ies), 0);
        }
    }
}

TEST_F(P2pIeTest, NoticeOfAbsenceWritesTheAirFormAndReadsBack)
{
    ieee80211_p2p_noa noa{};
    noa.index = 3;
    // In memory the OppPS flag is bit 0 and the window sits above it, giving 0x15. On the air the
    // flag is bit 7 and the window the low bits, giving 0x8A. The writer and the reader each
    // convert, so the value read back equals this one.
    noa.ctwindow_oppps = (10 << 1) | 1; // CTWindow 10, OppPS
    noa.count = 2;
    // The start time is chosen to overflow: 0xFFFFFF00 plus the offset 0x200 passed below is 0x100
    // in 32 bits.
    noa.desc[0] = {255, {}, 0x1000, 0x19000, 0xFFFFFF00};
    noa.desc[1] = {1, {}, 2, 3, 4};
    UCHAR buf[64] = {};
    UCHAR *end = ieee80211_p2p_add_noa_attr(buf, &noa, 0x200);
    // The length function and the writer have to agree, since a caller may size its buffer by the
    // first. Here both give 3 + 2 + 2 * 13 = 31.
    ASSERT_EQ(end - buf, static_cast<ptrdiff_t>(ieee80211_p2p_noa_attr_len(&noa)));
    // After each count byte come three 32-bit values, low byte first. Only the start time, the
    // last of them, takes the offset: the second descriptor's 4 becomes 0x204, while its 2 and 3
    // go out unchanged.
    EXPECT_EQ(hexs(buf, end - buf), "0C 1C 00 03 8A FF 00 10 00 00 00 90 01 00 00 01 00 00 01 02 00 00 00 03 00 00 00 "
                                    "04 02 00 00");
    ieee80211_p2p_noa back{};
    // The reader takes the body, so the 3-byte attribute header is skipped, and its second
    // argument is the number of descriptors and not a length in bytes.
    ieee80211_p2p_parse_noa(buf + 3, 2, &back);
    EXPECT_EQ(back.index, 3);
    EXPECT_EQ(back.ctwindow_oppps, noa.ctwindow_oppps);
    EXPECT_EQ(back.desc[0].start_time, 0x100u); // the offset wraps
    EXPECT_EQ(back.desc[1].interval, 3u);
    // A record claiming more than four descriptors writes four.
    noa.count = 9;
    // Four descriptors make 3 + 2 + 4 * 13 = 57 bytes; the count of 9 would have made 122, well
    // past the 64-byte buffer below.
    EXPECT_EQ(ieee80211_p2p_noa_attr_len(&noa), 57u);
    UCHAR big[64];
    std::memset(big, 0xEE, sizeof big);
    EXPECT_EQ(ieee80211_p2p_add_noa_attr(big, &noa, 0) - big, 57);
    // The byte right after the attribute still holds the fill value, so nothing was written beyond
    // the length reported.
    EXPECT_EQ(big[57], 0xEE);
}

TEST_F(P2pIeTest, ElementsSplitOverVendorElementsAtTheirLimit)
{
    struct row {
        ULONG attrs;
        std::vector<ULONG> element_lengths;
    };
    // Each element can say 255, of which 4 are OUI and type, leaving 251 for attributes. So 252
    // bytes need a second element of 4 + 1 = 5, and 600 split as 251 + 251 + 98, the last saying
    // 102. No attributes at all still make one element of 4.
    const row rows[] = {{0, {4}}, {251, {255}}, {252, {255, 5}}, {600, {255, 255, 102}}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.attrs);
        // A running pattern instead of one repeated value, so that a lost, doubled or swapped
        // piece shows when the bodies are joined again.
        bytes attrs(r.attrs);
        for (ULONG i = 0; i < r.attrs; ++i)
            attrs[i] = static_cast<UCHAR>(i);
        bytes out(1000);
        ie_writer w;
        ie_writer_init(&w, out.data(), static_cast<ULONG>(out.size()));
        ieee80211_p2p_write_ies(&w, attrs.data(), r.attrs);
        ASSERT_TRUE(ie_writer_ok(&w));
        out.resize(ie_writer_len(&w));
        std::vector<ULONG> lens;
        // Walks the output by each element's own length byte. A wrong length would throw off the
        // following step and show up as a wrong OUI or a wrong list of lengths.
        for (size_t at = 0; at + 1 < out.size(); at += 2 + out[at + 1]) {
            EXPECT_EQ(hexs(&out[at + 2], 4), "50 6F 9A 09");
            lens.push_back(out[at + 1]);
        }
        EXPECT_EQ(lens, r.element_lengths);
        // Joins the bodies back together, which must give the attributes as they were before the
        // split. The caller owns the buffer returned. For the row without attributes it is an
        // empty buffer and not null.
        iebuf *g = ieee80211_get_vendor_ies(ic->ic_osdev, out.data(), static_cast<ULONG>(out.size()), 0x506F9A, 9);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(bytes(g->data, g->data + g->used), attrs);
        iebuf_free(g);
    }
}

TEST_F(P2pIeTest, WriterRefusesWhatDoesNotFit)
{
    UCHAR buf[16];
    std::memset(buf, 0xEE, sizeof buf);
    ie_writer w;
    // The writer is told of only 8 of the 16 bytes, so a write past its limit lands on the fill
    // pattern and can be seen.
    ie_writer_init(&w, buf, 8);
    ieee80211_p2p_add_device_id_attr(&w, kPeer); // 9 bytes into 8
    EXPECT_FALSE(ie_writer_ok(&w));
    // The 3-byte header fits and stays, but the 6-byte address is refused as a whole: not even the
    // five bytes there is room for are copied.
    for (int i = 3; i < 16; ++i)
        EXPECT_EQ(buf[i], 0xEE) << i;
    // Once out of room, later small puts stay refused.
    ie_writer_put_u8(&w, 1);
    // Five bytes are still free, so this single byte would fit by size alone. Accepting it would
    // put a stray value where the address belongs, and so the first failure has to stick.
    EXPECT_EQ(ie_writer_len(&w), 3u);

    // An element longer than its length byte can say.
    UCHAR big[400];
    ie_writer_init(&w, big, sizeof big);
    UCHAR *l = ieee80211_p2p_add_ie_header(&w);
    bytes body(260, 1);
    ie_writer_put_bytes(&w, body.data(), 260);
    // The 266 bytes fit the buffer, so the room is not what fails here. The element would have to
    // say 4 + 260 = 264, which in 8 bits would read as 8, and closing it marks the writer as
    // failed.
    ie_writer_close_ie(&w, l, nullptr);
    EXPECT_FALSE(ie_writer_ok(&w));

    iebuf *b = iebuf_alloc(ic->ic_osdev, 4);
    ASSERT_NE(b, nullptr);
    const UCHAR five[5] = {};
    // An append is all or nothing: five bytes into four leave the buffer empty, and the four that
    // follow then fill it exactly.
    EXPECT_EQ(iebuf_append(b, five, 5), -1);
    EXPECT_EQ(b->used, 0u);
    EXPECT_EQ(iebuf_append(b, five, 4), 0);
    // The buffer is full now, so asking for room for even one more byte gives null.
    EXPECT_EQ(iebuf_check(b, 1), nullptr);
    iebuf_free(b);
}

TEST_F(P2pIeTest, ChannelListParse)
{
    struct row {
        const char *name;
        bytes body;
        int rc;
        std::vector<std::pair<UCHAR, bytes>> expect;
    };
    // Twelve classes, 100 to 111, with one channel each: more entries than the list keeps.
    bytes many = {'X', 'X', 4};
    for (UCHAR c = 0; c < 12; ++c)
        many.insert(many.end(), {static_cast<UCHAR>(100 + c), 1, c});
    // Class 81 lists 25 channels and class 115 follows. If the parser moved on by the 20 it keeps,
    // it would take channel 21 for the next class.
    bytes wide = {'X', 'X', 4, 81, 25};
    for (UCHAR c = 1; c <= 25; ++c)
        wide.push_back(c);
    wide.insert(wide.end(), {115, 1, 36});
    // A walk that finds just two bytes left ends without error, so the trailing 115, 0 makes no
    // entry. The same shape followed by more bytes, as 81, 0 in the next row, does make an empty
    // one.
    const row rows[] = {
        {"short", {'X', 'X'}, -1, {}},
        {"country only", {'X', 'X', 4}, 0, {}},
        {"two classes", {'X', 'X', 4, 81, 3, 1, 6, 11, 115, 1, 36}, 0, {{81, {1, 6, 11}}, {115, {36}}}},
        {"channels past the body", {'X', 'X', 4, 81, 4, 1, 6, 11}, -1, {}},
        {"two bytes left over are ignored", {'X', 'X', 4, 81, 1, 1, 115, 0}, 0, {{81, {1}}}},
        {"empty class", {'X', 'X', 4, 81, 0, 115, 1, 36}, 0, {{81, {}}, {115, {36}}}},
        {"more than 20 channels: 20 kept, all stepped over", wide, 0,
         {{81, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}}, {115, {36}}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Left uninitialised on purpose of the check: the parser has to set the count itself, also
        // when the body holds only the country.
        ieee80211_p2p_chan_list l;
        UCHAR country[3] = {};
        ASSERT_EQ(ieee80211_p2p_parse_channel_list(r.body.data(), static_cast<ULONG>(r.body.size()), &l, country), r.rc);
        if (r.rc)
            continue;
        EXPECT_EQ(hexs(country, 3), "58 58 04");
        // Must hold before the loop, which indexes the parsed entries by the expected count.
        ASSERT_EQ(l.count, r.expect.size());
        for (size_t i = 0; i < r.expect.size(); ++i) {
            EXPECT_EQ(l.entry[i].op_class, r.expect[i].first);
            EXPECT_EQ(bytes(l.entry[i].chans, l.entry[i].chans + l.entry[i].count), r.expect[i].second);
        }
    }
    ieee80211_p2p_chan_list l;
    UCHAR country[3];
    ASSERT_EQ(ieee80211_p2p_parse_channel_list(many.data(), static_cast<ULONG>(many.size()), &l, country), 0);
    // The classes past the tenth are dropped without an error, and those kept are the first ones,
    // so the last is 100 + 9 = 109.
    EXPECT_EQ(l.count, 10u);
    EXPECT_EQ(l.entry[9].op_class, 109);
}

TEST_F(P2pIeTest, GroupIdStatusRewriteAndDeviceAddress)
{
    UCHAR addr[6];
    // A pointer value that is not null and is not followed, with 99 as the length: the checks
    // below can then tell that the function cleared both, and did not just leave them alone.
    const UCHAR *ssid = reinterpret_cast<const UCHAR *>(1);
    ULONG ssid_len = 99;
    EXPECT_EQ(ieee80211_p2p_parse_group_id(kDev, 5, addr, &ssid, &ssid_len), -1);
    ASSERT_EQ(ieee80211_p2p_parse_group_id(kDev, 6, addr, &ssid, &ssid_len), 0);
    EXPECT_EQ(ssid, nullptr);
    EXPECT_EQ(ssid_len, 0u);

    // The first Status in element order is rewritten; one inside a cut
    // attribute is left alone.
    bytes ies = cat({p2p_ie(attr(2, {1, 2})), wps_ie(wps_tlv(0x1008, {0, 0})), p2p_ie(cat({attr(0, {0}), attr(0, {0})}))});
    EXPECT_EQ(ieee80211_p2p_hack_p2p_ie_status_code(ies.data(), static_cast<ULONG>(ies.size()), 1), 1);
    ASSERT_EQ(parse(ies), 0);
    EXPECT_EQ(res.status[0], 0); // the later repeat still says 0
    // Each Status attribute is 4 bytes with its value last. The final one ends at size - 1, so the
    // value of the one before it is at size - 5.
    EXPECT_EQ(ies[ies.size() - 5], 1);
    bytes none = p2p_ie(attr(2, {1, 2}));
    // Returns 0 when there is no Status to rewrite.
    EXPECT_EQ(ieee80211_p2p_hack_p2p_ie_status_code(none.data(), static_cast<ULONG>(none.size()), 1), 0);

    // The two frame kinds carry the address in different attributes: Device ID (3) in a beacon,
    // Device Info (13) in a probe response.
    const bytes beacon = p2p_ie(cat({attr(2, {1, 2}), attr(3, {2, 0, 0, 0, 0, 9})}));
    const bytes probe = p2p_ie(attr(13, dev_info(0, 0x1011, {'z'}, 1)));
    // kind is the frame's type and subtype byte: 0x80 beacon, 0x50 probe response, 0x40 probe
    // request. It decides which attribute is looked at, so the wrong pairing finds nothing and
    // leaves the address zero.
    struct row {
        const bytes *ies;
        ULONG kind;
        int found;
        UCHAR last;
    } rows[] = {{&beacon, 0x80, 1, 9}, {&beacon, 0x50, 0, 0}, {&probe, 0x50, 1, 2}, {&probe, 0x80, 0, 0},
                {&probe, 0x40, 0, 0}};
    for (const row &r : rows) {
        UCHAR a[6] = {};
        EXPECT_EQ(ieee80211_p2p_get_device_addr_from_frame(ic, r.ies->data(), static_cast<ULONG>(r.ies->size()), r.kind,
                                                           ic->ic_osdev, a),
                  r.found);
        EXPECT_EQ(a[5], r.last);
    }
    // The Device ID alone would be found, but the NoA of one byte behind it makes the parse fail,
    // and then no address is taken from the frame.
    const bytes bad = p2p_ie(cat({attr(3, {2, 0, 0, 0, 0, 9}), attr(12, {1})}));
    UCHAR a[6] = {};
    EXPECT_EQ(ieee80211_p2p_get_device_addr_from_frame(ic, bad.data(), static_cast<ULONG>(bad.size()), 0x80,
                                                       ic->ic_osdev, a),
              0);
}

TEST_F(P2pIeTest, DuplicateFilterAtItsTimeEdgesAndWhenFull)
{
    // A 24-byte management header with only the sender filled in: address 2 starts at byte 10, and
    // its last byte, 15, tells the senders apart.
    auto hdr = [](UCHAR last) {
        bytes h(24, 0);
        h[10] = 0x02;
        h[15] = last;
        return h;
    };
    p2p_dup_cache_entry cache[P2P_DUP_CACHE_ENTRIES] = {};
    const bytes a = hdr(1);
    // The filter returns 1 for a frame to handle and 0 for a repeat. This first call also records
    // the sender, subtype 0 and token 7.
    EXPECT_EQ(ieee80211_p2p_dup_check(nullptr, cache, a.data(), 0, 7), 1);
    // The window is about 4000 ms, tried one millisecond to either side: still a repeat at 3999,
    // new again at 4001.
    plat_clock_advance_ms(3999);
    EXPECT_EQ(ieee80211_p2p_dup_check(nullptr, cache, a.data(), 0, 7), 0) << "3999 ms later";
    EXPECT_EQ(ieee80211_p2p_dup_check(nullptr, cache, a.data(), 1, 7), 1) << "another subtype";
    EXPECT_EQ(ieee80211_p2p_dup_check(nullptr, cache, a.data(), 0, 8), 1) << "another token";
    plat_clock_advance_ms(4001);
    // Token 8 was recorded by the check just before the clock moved, so its age alone makes it new
    // here.
    EXPECT_EQ(ieee80211_p2p_dup_check(nullptr, cache, a.data(), 0, 8), 1) << "4001 ms later";
    // Token 0 on a fresh entry is new (the entry starts one below it).
    EXPECT_EQ(ieee80211_p2p_dup_check(nullptr, cache, hdr(2).data(), 0, 0), 1);
    EXPECT_EQ(ieee80211_p2p_dup_check(nullptr, cache, hdr(2).data(), 0, 0), 0);

    std::memset(cache, 0, sizeof cache);
    // Takes every place with a different sender, all at the same time, so that none is old enough
    // to give up its place.
    for (UCHAR i = 0; i < P2P_DUP_CACHE_ENTRIES; ++i)
        ASSERT_EQ(ieee80211_p2p_dup_check(nullptr, cache, hdr(100 + i).data(), 0, 1), 1);
    // With no place free, a frame is let through as new each time. A repeat may then be handled
    // twice, but a new frame is not dropped.
    const bytes newcomer = hdr(200);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ieee80211_p2p_dup_check(nullptr, cache, newcomer.data(), 0, 1), 1) << "never recorded";
    // Once the others age out the newcomer takes a place.
    plat_clock_advance_ms(4001);
    EXPECT_EQ(ieee80211_p2p_dup_check(nullptr, cache, newcomer.data(), 0, 1), 1);
    // Only this second call shows that the newcomer was recorded, since the one before it returns
    // 1 either way.
    EXPECT_EQ(ieee80211_p2p_dup_check(nullptr, cache, newcomer.data(), 0, 1), 0);
}

} // namespace
