// Wake-up patterns through the OID entry: the power-management list OIDs
// (add, list, remove) and the older PnP ones, with what reaches the lower
// MAC's six pattern records; the refused seventh; the shutdown-preparation
// rule; malformed and short requests.
#include "wow_fixture.h"
#include "umac/ieee80211_vap.h"

namespace {

// Feeds wake-up patterns to the OID entry in two request forms and follows each one to the lower
// MAC's records. wol_record and wol_list build the power-management requests, where a pattern has
// an id and is removed by it; packet_pattern builds the older ones, where the pattern's content
// identifies it. A pattern given as an Ethernet frame is rewritten as an 802.11 frame before it is
// stored, so the checks on the records use shifted offsets. patterns_in_use counts the lower MAC's
// records, and the list OID shows what is kept for NDIS; tests look at both because the two can
// differ.
const bytes ALL14 = {0xFF, 0x3F};         // the 14 header bytes matched
// 8 + 8 + 4 bits make 20. The fourth byte selects nothing but counts in the sizes: the list record
// becomes 196 + 4 + 20 bytes.
const bytes ALL20 = {0xFF, 0xFF, 0x0F, 0}; // 20 bytes matched

TEST_F(WowOidTest, PmPatternsAreAddedListedAndRemoved)
{
    bytes first = ether(0x55);
    bytes second = ether(0x66, 0x0806);
    // Grows the 14-byte header to 20 bytes with six bytes of 0xAB as payload, bytes 14 to 19.
    second.reserve(20);
    second.resize(20, 0xAB);
    wyn_oid_answer a = set(OID_PM_ADD_WOL_PATTERN, wol_list({wol_record(1, ALL14, first), wol_record(2, ALL20, second)}));
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(patterns_in_use(), 2u);

    // The first as the 802.11 frame the station receives: a QoS field with
    // WME, no security header (the station is not connected).
    ULONG q = wlan_get_param(port0->Vap, 26) ? 4 : 0;
    // The first record added sits in slot 0 and the second in slot 1; the checks below rely on
    // that order.
    const wyn_wow_pattern &p = w->patterns[0];
    EXPECT_EQ(p.value, 1u) << "the pattern id goes with it";
    // The 14 Ethernet bytes become a 24-byte 802.11 header and 8 bytes of LLC/SNAP that end in the
    // EtherType, together 32. With WME everything behind the header moves up by q = 4.
    EXPECT_EQ(p.length, 32u + q);
    EXPECT_EQ(p.pattern[0], q ? 0x88 : 0x08);
    // The destination goes to address 1 at byte 4 and the source to address 3 at byte 16. Address
    // 2 between them, bytes 10 to 15, has no counterpart in an Ethernet frame.
    EXPECT_EQ(0, std::memcmp(p.pattern + 4, first.data(), 6)) << "destination";
    EXPECT_EQ(0, std::memcmp(p.pattern + 16, first.data() + 6, 6)) << "source";
    EXPECT_EQ(p.pattern[30 + q], 0x08);
    EXPECT_EQ(p.pattern[31 + q], 0x00);
    bool hw = wyn_wow_hw_capable(sc);
    // A set bit in the lower MAC's mask means "ignore", the reverse of the request's mask, where a
    // set bit means "match". Without the hardware capability the mask also starts four bits later:
    // byte 9 is then bit 13, which is bit 5 of mask[1].
    auto ignored = [&](const wyn_wow_pattern &q, ULONG k) {
        ULONG at = hw ? k : k + 4;
        return (q.mask[at / 8] >> (at % 8)) & 1;
    };
    for (ULONG k : {0u, 4u, 9u, 16u, 21u, 30u + q, 31u + q})
        EXPECT_EQ(ignored(p, k), 0) << "byte " << k << " is matched";
    // Bytes the Ethernet pattern says nothing about: frame control and address 2, sequence
    // control, the SNAP byte before the EtherType, and the first byte past the pattern's end.
    for (ULONG k : {1u, 10u, 15u, 22u, 29u + q, 32u + q})
        EXPECT_EQ(ignored(p, k), 1) << "byte " << k << " is ignored";
    // In the shifted form the first four mask bits belong to no pattern byte, so they must be set
    // to "ignore".
    if (!hw) {
        EXPECT_EQ(p.mask[0] & 0x0F, 0x0F);
    }
    // The ARP pattern starts with a data frame's control bytes, all matched.
    const wyn_wow_pattern &arp = w->patterns[1];
    // 20 - 14 = 6 payload bytes behind the 32 + q bytes of headers make 38 + q. Payload byte 19 is
    // the sixth of them, hence the + 5 further down.
    EXPECT_EQ(arp.length, 38u + q);
    EXPECT_EQ(arp.pattern[0], 0x08) << "also with WME";
    EXPECT_EQ(arp.pattern[1], 0x02);
    EXPECT_EQ(arp.pattern[32 + q + 5], 0xAB) << "payload byte 19 behind the LLC/SNAP header";

    // The list: 196 + 2 + 14 and 196 + 4 + 20 bytes.
    wyn_oid_answer l = query_with(OID_PM_WOL_PATTERN_LIST, 431);
    EXPECT_EQ(l.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(l.needed, 432u);
    l = query_with(OID_PM_WOL_PATTERN_LIST, 500);
    ASSERT_EQ(l.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(l.done, 432u);
    // Fields of a record: id at 148, next offset at 152, mask offset at 160 and pattern offset at
    // 168. The mask and pattern offsets count from the record itself, so the mask is at 196 in
    // both records and the pattern follows it at 196 + 2 or 196 + 4.
    const UCHAR *r = l.bytes.data();
    EXPECT_EQ(get32(r + 148), 1u);
    EXPECT_EQ(get32(r + 152), 212u) << "next record";
    EXPECT_EQ(get32(r + 160), 196u);
    EXPECT_EQ(get32(r + 168), 198u);
    EXPECT_EQ(0, std::memcmp(r + 198, first.data(), 14));
    EXPECT_EQ(get32(r + 212 + 148), 2u);
    EXPECT_EQ(get32(r + 212 + 152), 0u) << "the last";
    EXPECT_EQ(get32(r + 212 + 160), 196u);
    EXPECT_EQ(get32(r + 212 + 168), 200u);
    EXPECT_EQ(0, std::memcmp(r + 212 + 200, second.data(), 20));

    // Adding a stored id again changes nothing.
    EXPECT_EQ(set(OID_PM_ADD_WOL_PATTERN, wol_record(1, ALL14, ether(0x77))).status, NDIS_STATUS_SUCCESS);
    // The repeated id 1 came with other bytes (0x77) and was answered with success, yet no further
    // record is taken.
    EXPECT_EQ(patterns_in_use(), 2u);

    bytes id1(4);
    put32(id1, 0, 1);
    EXPECT_EQ(set(OID_PM_REMOVE_WOL_PATTERN, id1).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(patterns_in_use(), 1u);
    EXPECT_FALSE(w->patterns[0].in_use) << "the lower MAC's record of id 1 went with it";
    EXPECT_EQ(set(OID_PM_REMOVE_WOL_PATTERN, id1).status, STATUS_INVALID_PARAMETER);
    l = query_with(OID_PM_WOL_PATTERN_LIST, 500);
    // What remains is the second record alone: 196 + 4 + 20.
    EXPECT_EQ(l.done, 220u);
}

// Two ids whose patterns take the same form on the air (the same bytes, or
// bytes that differ only where the mask ignores them) share the lower MAC's
// record: it stays while either id does, and each id can be removed.
TEST_F(WowOidTest, PatternsSharingOneFormAreRemovedOneByOne)
{
    // 15 bytes, with the two-byte mask selecting 0 to 13. The extra byte falls on a clear mask
    // bit, so the frame on the air is matched in the same way as with 14 bytes.
    bytes longer = ether(0x55);
    longer.push_back(0x99); // byte 14, not in the mask
    struct row {
        const char *what;
        bytes second;
    } rows[] = {{"the same bytes", ether(0x55)}, {"an ignored byte more", longer}};
    for (const row &r : rows) {
        // The second row starts from what the first one leaves, so each pass has to remove both
        // ids again.
        SCOPED_TRACE(r.what);
        bytes both = wol_list({wol_record(1, ALL14, ether(0x55)), wol_record(2, ALL14, r.second)});
        ASSERT_EQ(set(OID_PM_ADD_WOL_PATTERN, both).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(patterns_in_use(), 1u) << "one record in the lower MAC";
        bytes id(4);
        put32(id, 0, 1);
        EXPECT_EQ(set(OID_PM_REMOVE_WOL_PATTERN, id).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(patterns_in_use(), 1u) << "id 2 still wakes the host";
        put32(id, 0, 2);
        EXPECT_EQ(set(OID_PM_REMOVE_WOL_PATTERN, id).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(patterns_in_use(), 0u);
        // The lower MAC's count is already 0 here. The list is asked as well, since an id could be
        // left in the store NDIS reads from with no record behind it.
        wyn_oid_answer l = query_with(OID_PM_WOL_PATTERN_LIST, 500);
        EXPECT_EQ(l.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(l.done, 0u) << "no slot is left behind";
    }
}

TEST_F(WowOidTest, TheSeventhPatternIsRefused)
{
    // Ids 10 to 15 with six different destinations. Equal patterns would share one record and
    // leave room for a seventh.
    for (UCHAR i = 0; i < 6; ++i)
        ASSERT_EQ(set(OID_PM_ADD_WOL_PATTERN, wol_record(10 + i, ALL14, ether(i))).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(patterns_in_use(), 6u);
    wyn_oid_answer a = set(OID_PM_ADD_WOL_PATTERN, wol_record(20, ALL14, ether(0x40)));
    EXPECT_EQ(a.status, NDIS_STATUS_PM_WOL_PATTERN_LIST_FULL);
    // The older OID reaches the lower MAC directly, which has no record left.
    a = set(OID_PNP_ADD_WAKE_UP_PATTERN, packet_pattern(ALL14, ether(0x41)));
    // The two OIDs meet different limits, so the refusals carry different statuses: the one above
    // says the pattern list is full, this one that resources ran out.
    EXPECT_EQ(a.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(patterns_in_use(), 6u);
    // Byte 9 of a record is the last byte of the destination address, which is where ether puts
    // its argument.
    for (const wyn_wow_pattern &p : w->patterns)
        EXPECT_NE(p.pattern[9], 0x40) << "nothing of the refused pattern reached the lower MAC";
    // A single request of seven changes nothing either.
    bytes id(4);
    for (ULONG i = 10; i < 16; ++i) {
        put32(id, 0, i);
        ASSERT_EQ(set(OID_PM_REMOVE_WOL_PATTERN, id).status, NDIS_STATUS_SUCCESS);
    }
    // With all six records free again, seven patterns in one request still do not fit. None of
    // them may be added, so the count stays 0 and not 6.
    std::vector<bytes> seven;
    for (UCHAR i = 0; i < 7; ++i)
        seven.push_back(wol_record(30 + i, ALL14, ether(i)));
    EXPECT_EQ(set(OID_PM_ADD_WOL_PATTERN, wol_list(seven)).status, NDIS_STATUS_PM_WOL_PATTERN_LIST_FULL);
    EXPECT_EQ(patterns_in_use(), 0u);
}

TEST_F(WowOidTest, PnpPatternsReachTheLowerMacAndAreRemoved)
{
    bytes req = packet_pattern(ALL14, ether(0x21));
    // This OID carries no id; the removal below finds the pattern by sending the same content
    // again.
    wyn_oid_answer a = set(OID_PNP_ADD_WAKE_UP_PATTERN, req);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(patterns_in_use(), 1u);
    EXPECT_EQ(w->patterns[0].value, 0u) << "kind 0";
    EXPECT_EQ(w->patterns[0].pattern[9], 0x21);
    // The same pattern again occupies the same record.
    EXPECT_EQ(set(OID_PNP_ADD_WAKE_UP_PATTERN, req).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(patterns_in_use(), 1u);
    EXPECT_EQ(set(OID_PNP_REMOVE_WAKE_UP_PATTERN, req).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(patterns_in_use(), 0u);
    EXPECT_EQ(set(OID_PNP_REMOVE_WAKE_UP_PATTERN, req).status, NDIS_STATUS_NOT_ACCEPTED);
    // Too long for the 802.11 form, and a mask beyond what is supported.
    bytes big(250, 1);
    // A 250-byte Ethernet pattern would become 250 - 14 + 32 = 268 bytes in its 802.11 form, and 4
    // more with WME. The 32-byte mask covers 256 bytes, so the mask is long enough here.
    EXPECT_EQ(set(OID_PNP_ADD_WAKE_UP_PATTERN, packet_pattern(bytes(32, 0xFF), big)).status,
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(set(OID_PNP_ADD_WAKE_UP_PATTERN, packet_pattern(bytes(257, 0xFF), ether(1))).status,
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(patterns_in_use(), 0u);
}

TEST_F(WowOidTest, AConnectedStationKeepsItsPatternsWhileShutdownIsPrepared)
{
    // Adds one pattern by each OID family, since the rule has to hold for both removal paths.
    bytes pnp = packet_pattern(ALL14, ether(0x31));
    ASSERT_EQ(set(OID_PNP_ADD_WAKE_UP_PATTERN, pnp).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(set(OID_PM_ADD_WOL_PATTERN, wol_record(7, ALL14, ether(0x32))).status, NDIS_STATUS_SUCCESS);
    auto *sta = reinterpret_cast<MP_STA_PORT *>(port0);
    // Both state fields are set by hand so that the port counts as a connected station without a
    // real association.
    sta->connectionState = STA_CONNECTION_BLOCK_STATE_ACTIVE;
    sta->associationState = STA_CONNECTION_STATE_CONNECTED;
    adapter->KeepConnectionWord = 1;
    bytes id(4);
    put32(id, 0, 7);
    // While the shutdown is prepared a removal is answered with success but leaves the pattern in
    // place. The caller cannot tell from the status; the count below shows it.
    EXPECT_EQ(set(OID_PNP_REMOVE_WAKE_UP_PATTERN, pnp).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set(OID_PM_REMOVE_WOL_PATTERN, id).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(patterns_in_use(), 2u) << "both kept";
    // Without the shutdown preparation they go.
    adapter->KeepConnectionWord = 0;
    // The same two requests work now, which shows that the kept patterns could still be found by
    // content and by id.
    EXPECT_EQ(set(OID_PNP_REMOVE_WAKE_UP_PATTERN, pnp).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(set(OID_PM_REMOVE_WOL_PATTERN, id).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(patterns_in_use(), 0u);
    // Undoes the made-up connection before the fixture is taken down.
    sta->connectionState = 0;
    sta->associationState = 0;
}

TEST_F(WowOidTest, MalformedPatternListsChangeNothing)
{
    // needed is the size the answer must report, with 0 for a request that no larger buffer would
    // repair. Each request is sent alone and must leave no record behind.
    struct row {
        const char *what;
        bytes request;
        NDIS_STATUS status;
        ULONG needed;
    };
    bytes bad_header = wol_record(1, ALL14, ether(1));
    bad_header[0] = 0x81;
    bytes mask_past_end = wol_record(1, ALL14, ether(1));
    // The mask starts at 196 and now claims 400 bytes, so 596 bytes would be needed.
    put32(mask_past_end, 164, 400);
    bytes huge_offset = wol_record(1, ALL14, ether(1));
    // 0xFFFFFFF8 + 14 would wrap to 6 and look as if it fitted. The expected need is therefore
    // held at 0xFFFFFFFF.
    put32(huge_offset, 168, 0xFFFFFFF8); // offset plus size wraps in 32 bits
    // The 33-byte mask covers 264 bytes, enough for the 257 of the pattern, so the pattern's
    // length is what gets refused.
    bytes oversized = wol_record(1, bytes(33, 0xFF), bytes(257, 1));
    bytes unknown = wol_record(1, ALL14, ether(1), 3);
    bytes next_outside = wol_record(1, ALL14, ether(1));
    // A record at offset 300 needs at least its fixed 196 bytes, so the need is 496.
    put32(next_outside, 152, 300);
    // Two magic-packet records, the second naming itself as the next.
    const bytes magic = wol_record(1, {}, {}, 2);
    bytes loop = magic;
    loop.insert(loop.end(), magic.begin(), magic.end());
    put32(loop, 152, 196);
    put32(loop, 196 + 152, 196);
    // The second record starts inside the first.
    bytes overlap = magic;
    // 100 + 196 = 296: the second record lies wholly inside the request, so its start inside the
    // first is caught and not a lack of bytes.
    overlap.resize(296, 0);
    put32(overlap, 152, 100);
    overlap[100 + 12] = 2;
    bytes huge_mask = wol_record(1, ALL14, ether(1));
    // 196 + 0xFFFFFFFF wraps to 195, below the request's length, so a plain 32-bit sum would let
    // this mask pass.
    put32(huge_mask, 164, 0xFFFFFFFF);
    std::vector<row> rows = {
        {"records overlapping", overlap, NDIS_STATUS_INVALID_DATA, 0},
        {"mask size of all ones", huge_mask, NDIS_STATUS_BUFFER_TOO_SHORT, 0xFFFFFFFFu},
        {"bad header", bad_header, NDIS_STATUS_INVALID_DATA, 0},
        {"mask past the end", mask_past_end, NDIS_STATUS_BUFFER_TOO_SHORT, 596},
        {"pattern offset wrapping", huge_offset, NDIS_STATUS_BUFFER_TOO_SHORT, 0xFFFFFFFFu},
        {"pattern above 256 bytes", oversized, NDIS_STATUS_BUFFER_TOO_SHORT, 0},
        {"unknown kind", unknown, STATUS_NOT_SUPPORTED, 0},
        {"next record outside", next_outside, NDIS_STATUS_BUFFER_TOO_SHORT, 496},
        {"records naming each other", loop, NDIS_STATUS_INVALID_DATA, 0},
        {"one byte short", bytes(195, 0), NDIS_STATUS_BUFFER_OVERFLOW, 196},
    };
    for (const row &r : rows) {
        wyn_oid_answer a = set(OID_PM_ADD_WOL_PATTERN, r.request);
        EXPECT_EQ(a.status, r.status) << r.what;
        EXPECT_EQ(a.needed, r.needed) << r.what;
        EXPECT_EQ(patterns_in_use(), 0u) << r.what;
    }
    // The list is empty after the loop, and an empty list needs no room: a zero-length buffer is
    // enough.
    wyn_oid_answer a = query_with(OID_PM_WOL_PATTERN_LIST, 0);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS) << "an empty list";
    EXPECT_EQ(set(OID_PM_REMOVE_WOL_PATTERN, bytes(3, 0)).needed, 4u);
    bytes short_pnp = packet_pattern(ALL14, ether(1));
    // Takes the last pattern byte away, leaving 39 of the 24 + 2 + 14 = 40 bytes.
    short_pnp.pop_back();
    a = set(OID_PNP_ADD_WAKE_UP_PATTERN, short_pnp);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.needed, 24u + 2 + 14);
}

// Records the format allows though they look odd are taken as they are.
TEST_F(WowOidTest, OddButWellFormedPatternsAreTaken)
{
    bytes inside = wol_record(3, {}, ether(3));
    // Points the mask at offset 148, where id 3 is stored as 03 00, so it selects the first two
    // pattern bytes.
    put32(inside, 160, 148); // the mask is the record's own id bytes
    put32(inside, 164, 2);
    struct row {
        const char *what;
        bytes record;
        // The list lays each record out afresh: 196 fixed bytes, the mask, then the pattern. The
        // mask inside the record thus costs two bytes of its own here, 196 + 2 + 14 = 212, and the
        // long mask keeps its 32 bytes though 14 pattern bytes need two.
        ULONG listed; // bytes the list then holds
    } rows[] = {
        {"empty pattern", wol_record(1, ALL14, {}), 196 + 2},
        {"mask longer than the pattern", wol_record(2, bytes(32, 0xFF), ether(2)), 196 + 32 + 14},
        {"mask inside the record", inside, 196 + 2 + 14},
    };
    bytes id(4);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(set(OID_PM_ADD_WOL_PATTERN, r.record).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(patterns_in_use(), 1u);
        wyn_oid_answer l = query_with(OID_PM_WOL_PATTERN_LIST, 500);
        EXPECT_EQ(l.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(l.done, r.listed);
        // The id is read from the record itself, so the rows need not repeat it.
        std::memcpy(id.data(), r.record.data() + 148, 4);
        EXPECT_EQ(set(OID_PM_REMOVE_WOL_PATTERN, id).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(patterns_in_use(), 0u);
    }
}

TEST_F(WowOidTest, WithoutWakeOnWlanThePatternOidsAreNotSupported)
{
    sc->sc_flags2 &= ~WYN_F2_WOW_ENABLED;
    EXPECT_EQ(set(OID_PM_ADD_WOL_PATTERN, wol_record(1, ALL14, ether(1))).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(set(OID_PNP_ADD_WAKE_UP_PATTERN, packet_pattern(ALL14, ether(1))).status, NDIS_STATUS_NOT_SUPPORTED);
    // Without the capability the list is refused, unlike the empty list, which is answered with
    // success and no bytes.
    EXPECT_EQ(query_with(OID_PM_WOL_PATTERN_LIST, 500).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(patterns_in_use(), 0u);
}

} // namespace
