// The power-management test interface of the private queries: protocol
// offloads added, read back and removed through it, with the adapter's
// offload store; wake reason and capability answers.
#include "privoid_fixture.h"

namespace privoid_pm {

bytes arp(ULONG id, ULONG host)
{
    bytes e = offload_element(1, id);
    put32(e, 160 + 8, host);
    return e;
}

bytes rekey(ULONG id, ULONGLONG replay)
{
    bytes e = offload_element(3, id);
    for (int i = 0; i < 16; ++i) {
        e[160 + 4 + i] = UCHAR(0x10 + i);  // KCK
        e[160 + 20 + i] = UCHAR(0x30 + i); // KEK
    }
    std::memcpy(&e[160 + 40], &replay, 8);
    return e;
}

// Elements laid one after the other, each naming the next.
bytes chain(std::vector<bytes> elements)
{
    bytes out;
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i + 1 < elements.size())
            put32(elements[i], 152, ULONG(240 * (i + 1)));
        out.insert(out.end(), elements[i].begin(), elements[i].end());
    }
    return out;
}

class PrivPmTest : public PrivOidTest {
protected:
    wyn_oid_answer add(const bytes &list) { return query_in(0xFFA3100A, list, ULONG(list.size())); }
    wyn_oid_answer get(ULONG id) { return query_in(0xFFA3100F, u32(id), 240); }
    wyn_oid_answer remove(ULONG id) { return query_in(0xFFA31012, u32(id), 4); }

    std::vector<ULONG> rejected_since(size_t from)
    {
        std::vector<ULONG> ids;
        auto ev = plat_ndis_events();
        for (size_t i = from; i < ev.size(); ++i)
            if (ev[i].kind == PLAT_EV_STATUS && ev[i].status == NDIS_STATUS_PM_OFFLOAD_REJECTED)
                ids.push_back(ev[i].buffer.size() >= 4 ? get32(ev[i].buffer.data()) : ~0u);
        return ids;
    }
    ULONG stored_ids(const MP_PM_OFFLOAD_ENTRY *table, ULONG n)
    {
        ULONG sum = 0;
        for (ULONG i = 0; i < n; ++i)
            sum += table[i].InUse ? get32(table[i].Element + 148) : 0;
        return sum;
    }
};

TEST_F(PrivPmTest, OffloadTableThroughThePrivateInterface)
{
    // Three ARP elements: two stored, the third rejected by its id.
    size_t from = plat_ndis_events().size();
    wyn_oid_answer a = add(chain({arp(1, 0xC0A80001), arp(2, 0xC0A80002), arp(3, 0xC0A80003)}));
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(rejected_since(from), std::vector<ULONG>{3});
    EXPECT_EQ(stored_ids(adapter->OffloadArp, 2), 1u + 2);

    // The same id again replaces its entry.
    from = plat_ndis_events().size();
    EXPECT_EQ(add(arp(1, 0xC0A80009)).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(rejected_since(from).empty());
    a = get(1);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 240u);
    EXPECT_EQ(le32(a.bytes, 160 + 8), 0xC0A80009u);
    EXPECT_EQ(stored_ids(adapter->OffloadArp, 2), 1u + 2);

    // An unknown type is rejected and the walk goes on to the next.
    from = plat_ndis_events().size();
    a = add(chain({offload_element(4, 40), offload_element(2, 41)}));
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(rejected_since(from), std::vector<ULONG>{40});
    EXPECT_EQ(stored_ids(adapter->OffloadNs, 2), 41u);

    // One element naming a next one the buffer does not hold.
    bytes one = arp(2, 0xC0A80005);
    put32(one, 152, 240);
    a = add(one);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(a.needed, 480u);
    EXPECT_EQ(le32(get(2).bytes, 160 + 8), 0xC0A80005u) << "the first element was applied";

    // Headers the interface refuses before the walk.
    bytes badRevision = arp(5, 1);
    badRevision[1] = 2;
    EXPECT_EQ(add(badRevision).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(query_in(0xFFA3100A, {0x80, 1, 240, 0}, 239).status, NDIS_STATUS_BUFFER_OVERFLOW);
}

TEST_F(PrivPmTest, RekeyReadBackHasTheCurrentCounterAndNoKeys)
{
    ASSERT_EQ(add(rekey(9, 0x1111)).status, NDIS_STATUS_SUCCESS);
    ULONGLONG now = 0x2222000033ull;
    std::memcpy(sc->sc_wow_offload + WYN_WOW_OFF_RESULT0, &now, 8);
    wyn_oid_answer a = get(9);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    ULONGLONG got;
    std::memcpy(&got, &a.bytes[200], 8);
    EXPECT_EQ(got, now);
    for (ULONG i = 164; i < 196; ++i)
        EXPECT_EQ(a.bytes[i], 0) << "key byte " << i;
    EXPECT_EQ(a.bytes[148], 9);
}

TEST_F(PrivPmTest, RemovingAnOffloadRemovesThatIdOnly)
{
    ASSERT_EQ(add(chain({arp(7, 1), offload_element(2, 8), rekey(9, 1)})).status, NDIS_STATUS_SUCCESS);
    // An id nobody holds frees nothing (the lower MAC is still asked).
    remove(5);
    EXPECT_EQ(get(9).status, NDIS_STATUS_SUCCESS) << "the rekey entry keeps its own id";
    EXPECT_EQ(get(7).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(get(8).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(remove(9).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(get(9).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(get(7).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(remove(7).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(get(7).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(get(8).status, NDIS_STATUS_SUCCESS);
}

TEST_F(PrivPmTest, WakeReasonAndCapabilities)
{
    // First match of the wake status bits.
    bytes head = {0x80, 1, 20, 0};
    struct row {
        ULONG status;
        ULONG reason;
    } rows[] = {{0x8 | 0x1, 2}, {0x1000 | 0x8, 0xF001}, {0x2, 1}, {0x10, 0x1000}, {0x40, 0x1002}, {0, 0}};
    for (const row &r : rows) {
        w->reason = r.status;
        wyn_oid_answer a = query_in(0xFFA31011, head, 20);
        ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(le32(a.bytes, 8), r.reason) << std::hex << r.status;
    }
    EXPECT_EQ(query_in(0xFFA31011, {0x81, 1, 20, 0}, 20).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(query_in(0xFFA31011, head, 19).status, NDIS_STATUS_BUFFER_OVERFLOW);

    // Capabilities: revision 2 is answered in the revision-2 form.
    wyn_oid_answer a = query_in(0xFFA3100C, {0x80, 2, 60, 0}, 60);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 60u);
    EXPECT_EQ(a.bytes[1], 2);
    EXPECT_EQ(a.bytes[2], 60);
    EXPECT_EQ(le32(a.bytes, 12), ULONG(WYN_WOW_MAX_PATTERNS));
    EXPECT_EQ(le32(a.bytes, 56) & 2, 2u) << "association loss is a supported wake event";
    a = query_in(0xFFA3100C, {0x80, 1, 52, 0}, 59);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.needed, 60u);
}

} // namespace privoid_pm
