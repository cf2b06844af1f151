// Protocol offloads and the power-management answers through the OID
// entry: add, read back and remove with what the lower MAC keeps, rejected
// offloads reported to NDIS, key material wiped; the PM capability,
// parameter and PnP wake answers; short buffers with the bytes needed.
#include "wow_fixture.h"
#include "os/win_nwf/Mp_OidQuery.h"
#include "os/win_nwf/Mp_OidSet.h"

namespace {

// Sends protocol-offload and power-management requests through the OID entry and checks what came
// of them in several places: the answer's status and byte counts, the list of NDIS events, the
// adapter's own store and the lower MAC's records. The element builders make 240-byte elements of
// one kind each, and join chains them into one request by their next offsets. The offload tests
// send these through set and read them back through get_offload, which calls the method handler
// directly. The later tests compare whole answers field by field. Capability bits in sc_flags2
// decide what is supported, so tests clear them after the steps that need them.
bytes arp(ULONG id, ULONG host, ULONG next = 0)
{
    bytes e = offload_element(1, id, next);
    put32(e, 160 + 4, 0x0A000001);  // remote
    put32(e, 160 + 8, host);        // host
    for (int i = 0; i < 6; ++i)
        e[160 + 12 + i] = UCHAR(0xA0 + i);
    return e;
}

// Both keys count upwards from their own start, KCK from 0x10 and KEK from 0x30, so a mixed-up or
// shifted copy shows: the KEK's last byte must be 0x3F.
bytes rekey(ULONG id, ULONGLONG replay)
{
    bytes e = offload_element(3, id);
    for (int i = 0; i < 16; ++i) {
        e[160 + 4 + i] = UCHAR(0x10 + i);  // KCK
        e[160 + 20 + i] = UCHAR(0x30 + i); // KEK
    }
    // The counter takes bytes 200 to 207 in host byte order, the place where the round-trip test
    // reads it back.
    std::memcpy(&e[160 + 40], &replay, 8);
    return e;
}

// Takes the elements by value, since it patches their next offsets. The offsets count from the
// start of the list, not from the element: three elements get 240, 480 and whatever the last one
// held. Each element must be 240 bytes long for this to hold.
bytes join(std::vector<bytes> elements)
{
    bytes out;
    for (size_t i = 0; i < elements.size(); ++i) {
        // The last element keeps the next offset its builder wrote, which is 0 unless a test asked
        // for another, so the chain ends there.
        if (i + 1 < elements.size())
            put32(elements[i], 152, ULONG(240 * (i + 1)));
        out.insert(out.end(), elements[i].begin(), elements[i].end());
    }
    return out;
}

bool all_zero(const UCHAR *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

class WowOffloadTest : public WowOidTest {
protected:
    // The offloads NDIS was told were rejected, in order.
    std::vector<ULONG> rejected_since(size_t from)
    {
        // The caller takes the event count before its request and passes it as from, so rejections
        // of earlier requests are not counted again.
        std::vector<ULONG> ids;
        auto ev = plat_ndis_events();
        for (size_t i = from; i < ev.size(); ++i)
            if (ev[i].kind == PLAT_EV_STATUS && ev[i].status == NDIS_STATUS_PM_OFFLOAD_REJECTED) {
                EXPECT_EQ(ev[i].port, 0u) << "on the default port";
                EXPECT_EQ(ev[i].buffer.size(), 4u);
                // A payload under four bytes is entered as ~0u instead of being read past its end;
                // the comparison with the expected ids then fails too.
                ids.push_back(ev[i].buffer.size() >= 4 ? get32(ev[i].buffer.data()) : ~0u);
            }
        return ids;
    }

    // NDIS's permission table lets no method request of this OID through
    // (the private read of the NIC-specific extension reaches the handler):
    // the method handler itself is asked.
    wyn_oid_answer get_offload(ULONG id, ULONG length = 240, ULONG outputLength = 0)
    {
        // An output length of 0 stands for "the same as length", so this helper cannot ask with an
        // empty output buffer.
        if (!outputLength)
            outputLength = length;
        // One buffer serves as input and output, so it has the larger of the two lengths: for (1,
        // 240, 100) it is 240 bytes while the handler is told that 100 may be written.
        bytes in(length > outputLength ? length : outputLength, 0);
        if (in.size() >= 4)
            put32(in, 0, id);
        wyn_oid_answer a;
        ULONG read = 0;
        a.status = MpMethodRequest(port0, OID_PM_GET_PROTOCOL_OFFLOAD, in.data(), length, outputLength, 0, &a.done,
                                   &read, &a.needed);
        // The bytes are copied only when the reported count fits the output; a larger count leaves
        // them empty, and the copy cannot run past the buffer.
        if (a.done <= outputLength)
            a.bytes.assign(in.begin(), in.begin() + a.done);
        return a;
    }

    wyn_oid_answer remove(ULONG id)
    {
        bytes b(4);
        put32(b, 0, id);
        return set(OID_PM_REMOVE_PROTOCOL_OFFLOAD, b);
    }
};

// The lower MAC has two ARP entries, so the third is turned down. A rejected offload does not fail
// the request: it is reported by a status event, and the walk continues.
TEST_F(WowOffloadTest, ArpOffloadsBeyondTheTableAreRejectedAndTheWalkGoesOn)
{
    size_t from = plat_ndis_events().size();
    // The order matters: the kind 2 element stands behind both rejected ones, so finding it in
    // ns[0] proves that the walk did not stop at them.
    bytes list = join({arp(1, 0xC0A80001), arp(2, 0xC0A80002), arp(3, 0xC0A80003), offload_element(4, 4),
                       offload_element(2, 5)});
    wyn_oid_answer a = set(OID_PM_ADD_PROTOCOL_OFFLOAD, list);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    // The rejected elements count as read too: 5 * 240 = 1200 bytes.
    EXPECT_EQ(a.done, 5u * 240);
    EXPECT_EQ(rejected_since(from), (std::vector<ULONG>{3, 4})) << "the third ARP entry and the unknown kind";
    EXPECT_EQ(w->arp[0].id, 1u);
    EXPECT_EQ(w->arp[0].host_ip, 0xC0A80001u);
    EXPECT_EQ(w->arp[0].mac[5], 0xA5);
    EXPECT_EQ(w->arp[1].id, 2u);
    EXPECT_TRUE(w->ns[0].in_use) << "the element after the rejected ones was still added";
    EXPECT_EQ(w->ns[0].id, 5u);

    // Re-adding id 1 replaces its entry.
    from = plat_ndis_events().size();
    EXPECT_EQ(set(OID_PM_ADD_PROTOCOL_OFFLOAD, arp(1, 0xC0A80009)).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(rejected_since(from).empty());
    wyn_oid_answer g = get_offload(1);
    ASSERT_EQ(g.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g.done, 240u);
    EXPECT_EQ(get32(&g.bytes[160 + 8]), 0xC0A80009u);
    // Adds up the ids in use: 1 + 2 = 3. A second copy of id 1 beside the two entries would have
    // made it 4.
    ULONG ids = 0;
    for (const wyn_wow_arp_entry &e : w->arp)
        ids += e.in_use ? e.id : 0;
    EXPECT_EQ(ids, 3u) << "ids 1 and 2, no third copy";

    EXPECT_EQ(method(OID_PM_GET_PROTOCOL_OFFLOAD, bytes(240, 1), 240, 240).status, NDIS_STATUS_INVALID_OID)
        << "not one of the method OIDs NDIS may send";

    // After the removal the id is unknown to both the read and a second remove, and both answer
    // with the same status.
    EXPECT_EQ(remove(2).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(get_offload(2).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(remove(2).status, NDIS_STATUS_NOT_SUPPORTED) << "the lower MAC has nothing to remove";
}

TEST_F(WowOffloadTest, RekeyOffloadRoundTripReadsTheCurrentCounterAndWipesTheKeys)
{
    ASSERT_EQ(set(OID_PM_ADD_PROTOCOL_OFFLOAD, rekey(9, 0x1111)).status, NDIS_STATUS_SUCCESS);
    // Points into the lower MAC's raw offload block. It is read again after each later step, so
    // the same bytes are seen filled, wiped, filled and wiped again.
    const UCHAR *block = sc->sc_wow_offload;
    EXPECT_EQ(get32(block + WYN_WOW_OFF_REKEY_IN_USE), 1u);
    EXPECT_EQ(get32(block + WYN_WOW_OFF_REKEY_ID), 9u);
    EXPECT_EQ(block[WYN_WOW_OFF_KCK], 0x10);
    EXPECT_EQ(block[WYN_WOW_OFF_KEK + 15], 0x3F);
    EXPECT_EQ(get32(block + WYN_WOW_OFF_REPLAY), 0x1111u);

    // The chip has moved the counter on since.
    ULONGLONG now = 0x2222000033ull;
    // Writes the counter where the chip leaves its result. The value needs more than 32 bits, so
    // an answer built from the low word alone would give 0x22000033 and fail.
    std::memcpy(sc->sc_wow_offload + WYN_WOW_OFF_RESULT0, &now, 8);
    wyn_oid_answer g = get_offload(9);
    ASSERT_EQ(g.status, NDIS_STATUS_SUCCESS);
    ULONGLONG got;
    std::memcpy(&got, &g.bytes[200], 8);
    EXPECT_EQ(got, now);
    // Bytes 164 to 195 are the two 16-byte keys, KCK first. The answer must carry zeros there even
    // though the adapter still holds them.
    EXPECT_TRUE(all_zero(&g.bytes[164], 32)) << "the KCK and KEK never leave the adapter";
    EXPECT_EQ(adapter->OffloadRekey.Element[164], 0x10) << "the adapter keeps them as NDIS added them";

    EXPECT_EQ(remove(9).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(all_zero(block, 48)) << "the lower MAC's rekey entry and keys";
    // The whole stored element must be zero, not just its in-use mark, because the keys lie inside
    // it.
    EXPECT_TRUE(all_zero(adapter->OffloadRekey.Element, sizeof adapter->OffloadRekey.Element));
    EXPECT_EQ(get_offload(9).status, NDIS_STATUS_NOT_SUPPORTED);

    // A stored rekey entry goes with the adapter's own store at its end.
    ASSERT_EQ(set(OID_PM_ADD_PROTOCOL_OFFLOAD, rekey(10, 1)).status, NDIS_STATUS_SUCCESS);
    // The keys are held twice, in the adapter and in the lower MAC. This call is checked for the
    // adapter's copy and wyn_wow_wipe below for the lower MAC's block, so an end of use needs
    // both.
    wyn_hw_wow_clear_offloads(adapter);
    EXPECT_TRUE(all_zero(reinterpret_cast<const UCHAR *>(&adapter->OffloadRekey), sizeof adapter->OffloadRekey));
    wyn_wow_wipe(sc);
    EXPECT_TRUE(all_zero(block, WYN_WOW_OFFLOAD_LEN));
}

TEST_F(WowOffloadTest, OffloadRequestsAreBoundedByTheirBuffer)
{
    // One element naming a next one the buffer does not hold: the first is
    // applied, 480 bytes are needed.
    wyn_oid_answer a = set(OID_PM_ADD_PROTOCOL_OFFLOAD, arp(1, 5, 240));
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    // The element at offset 240 would end at 240 + 240 = 480.
    EXPECT_EQ(a.needed, 480u);
    EXPECT_TRUE(w->arp[0].in_use);
    // The next element lies partly outside a buffer that counts two.
    bytes two = join({arp(2, 6), arp(3, 7)});
    // Moves the second element to offset 300. It would end at 300 + 240 = 540, past the 480 bytes
    // sent, and 540 is what the answer asks for.
    put32(two, 152, 300);
    a = set(OID_PM_ADD_PROTOCOL_OFFLOAD, two);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(a.needed, 540u);
    // Elements naming each other end when the buffer's count is used up.
    bytes loop = join({arp(4, 8), arp(4, 8)});
    put32(loop, 240 + 152, 0);
    put32(loop, 240 + 152, 240);
    a = set(OID_PM_ADD_PROTOCOL_OFFLOAD, loop);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    // 480 bytes hold two elements. After two were read another is still named, so the need is
    // given as three: 3 * 240 = 720. The count ends a chain that the offsets alone would never
    // end.
    EXPECT_EQ(a.needed, 720u);
    // A next offset near the top of the address range: the need is capped,
    // nothing wraps.
    a = set(OID_PM_ADD_PROTOCOL_OFFLOAD, arp(5, 8, 0xFFFFFFF0));
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(a.needed, 480u) << "the count of elements read runs out first";
    // A malformed element fails the request after those before it.
    bytes bad = join({arp(6, 9), arp(7, 9)});
    // Byte 2 of an element is the low byte of the size in its header, so the second element now
    // claims a wrong size while the first stays well formed.
    bad[240 + 2] = 200;
    a = set(OID_PM_ADD_PROTOCOL_OFFLOAD, bad);
    EXPECT_EQ(a.status, STATUS_INVALID_PARAMETER);

    // Each length is one byte below the smallest request its OID takes.
    struct row {
        const char *what;
        NDIS_OID oid;
        ULONG length;
        NDIS_STATUS status;
        ULONG needed;
    } rows[] = {
        {"add", OID_PM_ADD_PROTOCOL_OFFLOAD, 239, NDIS_STATUS_BUFFER_OVERFLOW, 240},
        {"remove", OID_PM_REMOVE_PROTOCOL_OFFLOAD, 3, NDIS_STATUS_BUFFER_OVERFLOW, 4},
    };
    for (const row &r : rows) {
        a = set(r.oid, bytes(r.length, 0));
        EXPECT_EQ(a.status, r.status) << r.what;
        EXPECT_EQ(a.needed, r.needed) << r.what;
    }
    a = get_offload(1, 239);
    // The read answers "too short" where the two set requests above answer "overflow" for the same
    // kind of shortage; callers see different statuses.
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(a.needed, 240u);
    a = get_offload(1, 240, 100);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_TOO_SHORT) << "the answer would not fit the output";
    EXPECT_EQ(a.done, 0u);

    // Comes last, as nothing in this test sets the bit again.
    sc->sc_flags2 &= ~WYN_F2_WOW_OFFLOAD;
    EXPECT_EQ(set(OID_PM_ADD_PROTOCOL_OFFLOAD, arp(1, 5)).status, NDIS_STATUS_NOT_SUPPORTED);
    // Id 1 was stored by this test's first request and not removed, so the refusal comes from the
    // missing capability and not from an unknown id.
    EXPECT_EQ(get_offload(1).status, NDIS_STATUS_NOT_SUPPORTED);
}

// ---- Capabilities and parameters ----------------------------------------------------------------
TEST_F(WowOidTest, PmCapabilitiesFollowTheLowerMac)
{
    wyn_oid_answer a = query_with(OID_PM_HARDWARE_CAPABILITIES, 59);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.needed, 60u);
    // Turns on selective suspend, which shows as the 2 at offset 4 and stays there when wake on
    // WLAN is taken away below.
    adapter->SsSwitch = 1;
    a = query_with(OID_PM_HARDWARE_CAPABILITIES, 60);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(a.done, 60u);
    const UCHAR *c = a.bytes.data();
    EXPECT_EQ(get32(c), 0x003C0280u) << "type 0x80, revision 2, size 60";
    struct {
        // Offset of a 32-bit field and the value it must hold. The 0x83 at offset 28 is ARP (1),
        // NS (2) and the 802.11 rekey (0x80); the 3 at offset 8 is bitmap plus magic packet.
        ULONG at, value;
    } want[] = {{4, 2}, {8, 3}, {12, 6}, {16, 256}, {20, 256}, {24, 0}, {28, 0x83}, {32, 2}, {36, 2},
                {40, 4}, {44, 4}, {48, 0}, {52, 0}, {56, 0}};
    for (auto &f : want)
        EXPECT_EQ(get32(c + f.at), f.value) << "field at " << f.at;

    sc->sc_flags2 &= ~(WYN_F2_WOW_CAP21 | WYN_F2_WOW_NS | WYN_F2_OPT2);
    a = query_with(OID_PM_HARDWARE_CAPABILITIES, 60);
    EXPECT_EQ(get32(a.bytes.data() + 28), 1u) << "ARP only";
    EXPECT_EQ(get32(a.bytes.data() + 8), 0u) << "no bitmap and magic-packet wake";

    // Without wake on WLAN only the header and the selective-suspend flag.
    sc->sc_flags2 &= ~WYN_F2_WOW_ENABLED;
    a = query_with(OID_PM_HARDWARE_CAPABILITIES, 60);
    EXPECT_EQ(get32(a.bytes.data() + 4), 2u);
    // Bytes 8 to 59, everything behind the header and the flags, must be zero.
    EXPECT_TRUE(all_zero(a.bytes.data() + 8, 52));
    // The 9s are there to be overwritten: with wake on WLAN off the three wake states must come
    // back as 0, while Flags keeps its 7.
    NDIS_PNP_CAPABILITIES pnp{7, 9, 9, 9};
    wyn_hw_get_pnp_capabilities(adapter->HwDevice, &pnp);
    EXPECT_EQ(pnp.Flags, 7u);
    EXPECT_EQ(pnp.MinMagicPacketWakeUp + pnp.MinPatternWakeUp + pnp.MinLinkChangeWakeUp, 0u);
    sc->sc_flags2 |= WYN_F2_WOW_ENABLED;
    wyn_hw_get_pnp_capabilities(adapter->HwDevice, &pnp);
    // 4 is NdisDeviceStateD3, the deepest device state from which the adapter can still wake the
    // host.
    EXPECT_EQ(pnp.MinMagicPacketWakeUp, 4u);
    EXPECT_EQ(pnp.MinPatternWakeUp, 4u);
}

TEST_F(WowOidTest, PmParametersProgramTheWakeEventsAndReadBack)
{
    // The first three fields go into the request at offsets 4, 8 and 12; the others are what the
    // lower MAC and the adapter must then hold. Bit 0 of the mask follows the bitmap patterns, and
    // bit 1 is set in each row.
    struct row {
        ULONG patterns, offloads, wakeFlags;
        ULONG mask, param2;
        ULONG ssEnabled;
    } rows[] = {
        {2, 0, 0, 0xA, 0, 0},                 // magic packet only
        {1, 0, 0x10, 0xB, 0, 1},              // bitmap patterns, selective suspend
        {3, 0x83, 0, 0xB, 0x700, 0},          // both, every offload
    };
    for (const row &r : rows) {
        bytes pm(20, 0);
        pm[0] = 0x80;
        pm[1] = 1;
        // The header declares 16 bytes although the request has 20. A request of 19 bytes is still
        // refused below, with 20 as the need.
        pm[2] = 16;
        put32(pm, 4, r.patterns);
        put32(pm, 8, r.offloads);
        put32(pm, 12, r.wakeFlags);
        ASSERT_EQ(set(OID_PM_PARAMETERS, pm).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(w->events, r.mask) << r.patterns;
        EXPECT_EQ(w->param1, r.patterns);
        EXPECT_EQ(w->param2, r.param2);
        EXPECT_EQ(w->pattern_size, 0xE0u) << "the enabled 802.11 wake events are kept";
        EXPECT_EQ(adapter->SsEnabled, r.ssEnabled);

        wyn_oid_answer a = query_with(OID_PM_PARAMETERS, 20);
        ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(a.done, 20u);
        EXPECT_EQ(get32(a.bytes.data()), 0x00100180u);
        // The answer is built from the event mask too, so it can hold more than was set. Second
        // row: patterns 1, mask 0xB gives 1 | 2 | 1 = 3, so magic packet is reported although only
        // bitmap patterns were asked for.
        EXPECT_EQ(get32(a.bytes.data() + 4), r.patterns | (r.mask & 2 ? 2 : 0) | (r.mask & 1));
        EXPECT_EQ(get32(a.bytes.data() + 8), r.offloads);
    }
    wyn_oid_answer a = query_with(OID_PM_PARAMETERS, 19);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(a.needed, 20u);
    // Has the full 20 bytes, so that the length check passes and the header's revision is what
    // gets refused.
    bytes bad(20, 0);
    bad[0] = 0x80;
    EXPECT_EQ(set(OID_PM_PARAMETERS, bad).status, NDIS_STATUS_INVALID_DATA) << "revision 0";
    EXPECT_EQ(set(OID_PM_PARAMETERS, bytes(19, 0)).needed, 20u);

    sc->sc_flags2 &= ~WYN_F2_WOW_ENABLED;
    EXPECT_EQ(query_with(OID_PM_PARAMETERS, 20).status, NDIS_STATUS_NOT_SUPPORTED);
}

// The PnP flags and the event mask number their bits the other way round: mask bit 1 answers as
// flag 1 (magic packet) and mask bit 0 as flag 2 (pattern match). So 0xB reads back as 3 and 0xA
// as 1, also when the flags were set to 0.
TEST_F(WowOidTest, PnpWakeFlagsProgramTheEventMask)
{
    struct row {
        ULONG flags, mask, answer;
    } rows[] = {{2, 0xB, 3}, {1, 0xA, 1}, {0, 0xA, 1}};
    for (const row &r : rows) {
        bytes b(4);
        put32(b, 0, r.flags);
        ASSERT_EQ(set(OID_PNP_ENABLE_WAKE_UP, b).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(w->events, r.mask);
        wyn_oid_answer a = query_with(OID_PNP_ENABLE_WAKE_UP, 4);
        ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(get32(a.bytes.data()), r.answer);
    }
    // Bit 12 of the mask also counts as magic packet.
    w->events = 1u << 12;
    EXPECT_EQ(wyn_hw_get_wow_caps(adapter->HwDevice), 1u);
    EXPECT_EQ(set(OID_PNP_ENABLE_WAKE_UP, bytes(3, 0)).needed, 4u);
}

// The OID hands out the reason word as it stands, while wyn_hw_wow_status turns it into yes or no:
// of the four reasons tried, 32 and 8 count as a wake and 1 and 0 do not.
TEST_F(WowOidTest, WakeStatusAnswers)
{
    struct row {
        ULONG reason;
        BOOLEAN woken;
    } rows[] = {{32, TRUE}, {8, TRUE}, {1, FALSE}, {0, FALSE}};
    for (const row &r : rows) {
        w->reason = r.reason;
        EXPECT_EQ(wyn_hw_wow_status(adapter->HwDevice), r.woken) << r.reason;
        wyn_oid_answer a = query_with(MP_OID_WOW_STATUS, 4);
        ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(get32(a.bytes.data()), r.reason);
    }
    sc->sc_flags2 &= ~WYN_F2_WOW_ENABLED;
    EXPECT_FALSE(wyn_hw_wow_status(adapter->HwDevice));
}

} // namespace
