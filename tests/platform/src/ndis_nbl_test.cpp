/*
 * Tests of net buffer lists, net buffers, MDLs, lookaside lists, interlocked lists and the record
 * of completed and indicated lists. The fixture builds three pools and a block of plain memory
 * before each test; its teardown frees the pools, then requires that no pool, list, buffer or MDL
 * is live and, unless the test cleared a flag, that no misuse was recorded. A test therefore has
 * to free what it allocates before it returns. Several tests arm a failure at a named point, or
 * hook the pool's frees, to see which path an allocation or a free took.
 */
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>
#include "platform/control_nbl.h"
#include "support/platform_fixture.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif

namespace {

// The two list pools differ in one flag: lists gives bare lists, while lists_nb gives lists that
// come with a NET_BUFFER of their own.
class NdisNblTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        NET_BUFFER_LIST_POOL_PARAMETERS lp{};
        lp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(lp)};
        lp.PoolTag = POOL_TAG("Lst1");
        lists = NdisAllocateNetBufferListPool(nullptr, &lp);
        // The same parameters serve the second pool with only the flag and the tag changed;
        // separate tags let a test count each pool's memory by itself.
        lp.fAllocateNetBuffer = TRUE;
        lp.PoolTag = POOL_TAG("Lst2");
        lists_nb = NdisAllocateNetBufferListPool(nullptr, &lp);
        NET_BUFFER_POOL_PARAMETERS bp{};
        bp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_POOL_PARAMETERS_REVISION_1, sizeof(bp)};
        bp.PoolTag = POOL_TAG("Buf1");
        buffers = NdisAllocateNetBufferPool(nullptr, &bp);
        // A fatal failure here makes the framework skip the test body, so no test runs without its
        // pools.
        ASSERT_TRUE(lists && lists_nb && buffers);
        std::memset(mem, 0, sizeof mem);
    }
    void TearDown() override
    {
        NdisFreeNetBufferListPool(lists);
        NdisFreeNetBufferListPool(lists_nb);
        NdisFreeNetBufferPool(buffers);
        // Checked after the pools are freed, so a misuse recorded by those frees counts too.
        if (expect_clean) {
            EXPECT_TRUE(plat_nbl_misuses().empty());
        }
        // Lookaside lists and records are not part of this sum; tests that care about them read
        // those counters themselves.
        plat_nbl_counts live = plat_nbl_live();
        EXPECT_EQ(live.nbl_pools + live.nb_pools + live.nbls + live.nbs + live.mdls, 0);
        PlatformTest::TearDown();
    }
    NDIS_HANDLE lists = nullptr, lists_nb = nullptr, buffers = nullptr;
    // Backing memory for the MDLs. They describe it without owning it, so it has to outlive them.
    UCHAR mem[3 * PAGE_SIZE];
    // A test that provokes a misuse on purpose clears this. That drops only the misuse check; the
    // live counts must still come to zero.
    bool expect_clean = true;
};

TEST_F(NdisNblTest, EveryObjectIsCountedPoolMemoryUnderItsTag)
{
    PMDL mdl = NdisAllocateMdl(nullptr, mem + 10, 100);
    PNET_BUFFER nb = NdisAllocateNetBuffer(buffers, mdl, 0, 100);
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferList(lists, 16, 0);
    // Shares the MDL with nb: offset 4 plus length 90 ends at 94, inside its 100 bytes.
    PNET_BUFFER_LIST both = NdisAllocateNetBufferAndNetBufferList(lists_nb, 0, 0, mdl, 4, 90);
    ASSERT_TRUE(mdl && nb && nbl && both);
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("Buf1")), 2u); // pool and buffer
    // The pool and nbl. The combined list came from lists_nb, so its memory is under the other
    // tag.
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("Lst1")), 2u);
    EXPECT_EQ(plat_mem_outstanding_tag(PLAT_MDL_TAG), 1u);
    plat_nbl_counts live = plat_nbl_live();
    EXPECT_EQ(live.nbls, 2);
    // Only nb counts; the NET_BUFFER that came with the combined list is not counted separately.
    EXPECT_EQ(live.nbs, 1);
    EXPECT_EQ(live.mdls, 1);
    EXPECT_NE(nbl->Context, nullptr);
    EXPECT_EQ(nbl->ContextSize, 16);
    EXPECT_EQ(both->FirstNetBuffer->CurrentMdlOffset, 4u);
    EXPECT_EQ(both->FirstNetBuffer->DataLength, 90u);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), mem + 10);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, 0), mem + 10);

    NdisFreeNetBufferList(both);
    NdisFreeNetBufferList(nbl);
    NdisFreeNetBuffer(nb);
    // Freeing the list and the buffer leaves the MDL they pointed to alone, so it is freed once,
    // after both of its users.
    NdisFreeMdl(mdl);
}

TEST_F(NdisNblTest, EachAllocationKindCanBeMadeToFail)
{
    // Each case pairs a failure point with an attempt that returns true on success. Some points
    // cover more than one function, and a plain list allocation can fail at "nbl" or at the memory
    // beneath it, "mem".
    struct {
        const char *point;
        std::function<bool()> attempt;
    } cases[] = {
        {"mdl", [&] { return NdisAllocateMdl(nullptr, mem, 8) != nullptr; }},
        {"mdl", [&] { return IoAllocateMdl(mem, 8, 0, 0, nullptr) != nullptr; }},
        {"nb", [&] { return NdisAllocateNetBuffer(buffers, nullptr, 0, 0) != nullptr; }},
        {"nbl", [&] { return NdisAllocateNetBufferList(lists, 0, 0) != nullptr; }},
        {"nbl", [&] { return NdisAllocateNetBufferAndNetBufferList(lists_nb, 0, 0, nullptr, 0, 0); }},
        {"mem", [&] { return NdisAllocateNetBufferList(lists, 0, 0) != nullptr; }},
        {"nbl_pool",
         [&] {
             NET_BUFFER_LIST_POOL_PARAMETERS p{};
             p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(p)};
             return NdisAllocateNetBufferListPool(nullptr, &p) != nullptr;
         }},
        {"nb_pool",
         [&] {
             NET_BUFFER_POOL_PARAMETERS p{};
             p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(p)};
             return NdisAllocateNetBufferPool(nullptr, &p) != nullptr;
         }},
        {"mdl_map", [&] {
             // The armed point is the mapping, so this allocation succeeds and the MDL has to be
             // freed even though the attempt reports failure.
             PMDL m = NdisAllocateMdl(nullptr, mem, 8);
             bool ok = MmGetSystemAddressForMdlSafe(m, 0) != nullptr;
             NdisFreeMdl(m);
             return ok;
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.point);
        // Arms the first pass through the point; clearing it after the attempt keeps one case from
        // failing the next.
        plat_fail_at(c.point, 1);
        EXPECT_FALSE(c.attempt());
        plat_fail_clear();
    }
    EXPECT_EQ(plat_mem_outstanding_tag(PLAT_MDL_TAG), 0u);
}

TEST_F(NdisNblTest, RetreatAndAdvanceWalkTheMdlChain)
{
    PMDL a = NdisAllocateMdl(nullptr, mem, 50);
    a->Next = NdisAllocateMdl(nullptr, mem + 100, 70);
    // The chain holds 50 + 70 bytes. Offset 60 passes the first MDL and lands 10 bytes into the
    // second, and length 60 reaches exactly the chain's end at 120.
    PNET_BUFFER nb = NdisAllocateNetBuffer(buffers, a, 60, 60);
    EXPECT_EQ(nb->CurrentMdl, a->Next);
    EXPECT_EQ(nb->CurrentMdlOffset, 10u);

    // The start moves back from 60 to 40, which is inside the first MDL again, and the length
    // grows from 60 to 80.
    EXPECT_EQ(NdisRetreatNetBufferDataStart(nb, 20, 0, nullptr), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nb->CurrentMdl, a);
    EXPECT_EQ(nb->CurrentMdlOffset, 40u);
    EXPECT_EQ(nb->DataLength, 80u);
    // No room before the data: refused, nothing moves.
    EXPECT_EQ(NdisRetreatNetBufferDataStart(nb, 41, 0, nullptr), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(nb->DataOffset, 40u);

    // 40 + 10 is exactly the first MDL's end: the position becomes offset 0 of the next MDL, not
    // offset 50 of the first.
    NdisAdvanceNetBufferDataStart(nb, 10, FALSE, nullptr);
    EXPECT_EQ(nb->CurrentMdl, a->Next);
    EXPECT_EQ(nb->CurrentMdlOffset, 0u);
    EXPECT_EQ(nb->DataLength, 70u);
    NdisAdvanceNetBufferDataStart(nb, 71, FALSE, nullptr); // past the data: a misuse
    EXPECT_EQ(nb->DataLength, 70u);
    EXPECT_EQ(plat_nbl_misuses().size(), 1u);
    expect_clean = false;

    NdisFreeNetBuffer(nb);
    // The second MDL is reachable only through the first, so it goes first.
    NdisFreeMdl(a->Next);
    NdisFreeMdl(a);
}

TEST_F(NdisNblTest, MisusesAreRecorded)
{
    // Four misuses follow: a list freed with another pool's buffer attached, pool parameters with
    // a zeroed header, a combined allocation from a pool made without the buffer flag, and a
    // lookaside list deleted with a record out.
    expect_clean = false;
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferList(lists, 0, 0);
    PNET_BUFFER nb = NdisAllocateNetBuffer(buffers, nullptr, 0, 0);
    nbl->FirstNetBuffer = nb;
    NdisFreeNetBufferList(nbl); // a foreign NET_BUFFER still attached
    NET_BUFFER_LIST_POOL_PARAMETERS bad{};
    EXPECT_EQ(NdisAllocateNetBufferListPool(nullptr, &bad), nullptr);
    EXPECT_EQ(NdisAllocateNetBufferAndNetBufferList(lists, 0, 0, nullptr, 0, 0), nullptr);
    NPAGED_LOOKASIDE_LIST la;
    NdisInitializeNPagedLookasideList(&la, nullptr, nullptr, 0, 12, POOL_TAG("LkAs"), 0);
    PVOID rec = NdisAllocateFromNPagedLookasideList(&la);
    NdisDeleteNPagedLookasideList(&la); // a record still out
    // Taken before the cleanup below, so the count covers just the four deliberate misuses.
    auto m = plat_nbl_misuses();
    EXPECT_EQ(m.size(), 4u);
    // Freeing the list did not free the attached buffer; it is still the test's to free, or the
    // teardown would find it live.
    NdisFreeNetBuffer(nb);
    NdisFreeToNPagedLookasideList(&la, rec);
}

TEST_F(NdisNblTest, LookasideRecordsAreCountedAndFailable)
{
    NPAGED_LOOKASIDE_LIST la;
    NdisInitializeNPagedLookasideList(&la, nullptr, nullptr, NDIS_LOOKASIDE_NO_EXECUTE, 12,
                                      POOL_TAG("LkAs"), 0);
    PVOID a = NdisAllocateFromNPagedLookasideList(&la);
    PVOID b = NdisAllocateFromNPagedLookasideList(&la);
    // With nothing kept yet, the list's own count and the pool's count under the tag agree.
    EXPECT_EQ(la.Outstanding, 2);
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("LkAs")), 2u);
    plat_fail_at("lookaside", 1);
    EXPECT_EQ(NdisAllocateFromNPagedLookasideList(&la), nullptr);
    NdisFreeToNPagedLookasideList(&la, a);
    NdisFreeToNPagedLookasideList(&la, b);
    NdisDeleteNPagedLookasideList(&la);
    EXPECT_EQ(plat_nbl_live().lookaside_lists, 0);
}

// Blocks the pool took back, while a test counts them.
std::atomic<int> g_pool_frees{0};
// The counter is shared between tests, so each one zeroes it just before the frees it wants to
// count.
void count_pool_free(const void *, size_t) { g_pool_frees.fetch_add(1); }

// A list keeps what it is given back up to its depth, hands the kept
// records out again (newest first, filled as fresh memory is) without the
// pool, and frees them when it is deleted; kept records are not outstanding.
TEST_F(NdisNblTest, LookasideListKeepsFreedRecordsUpToItsDepth)
{
    const ULONG tag = POOL_TAG("LkKp");
    NPAGED_LOOKASIDE_LIST la;
    NdisInitializeNPagedLookasideList(&la, nullptr, nullptr, 0, 24, tag, 2);
    PVOID r[3];
    for (PVOID &p : r) {
        p = NdisAllocateFromNPagedLookasideList(&la);
        ASSERT_NE(p, nullptr);
        // Overwrites the records so that the 0xA5 check further down can pass only if they are
        // filled anew when handed out again.
        std::memset(p, 0x11, 24);
    }
    g_pool_frees = 0;
    plat_mem_on_free(count_pool_free);
    for (PVOID p : r)
        NdisFreeToNPagedLookasideList(&la, p);
    // With depth 2, r[0] and r[1] are kept and r[2] goes to the pool, hence one free.
    EXPECT_EQ(g_pool_frees.load(), 1) << "the third record is beyond the depth";
    EXPECT_EQ(plat_mem_outstanding_tag(tag), 0u);
    EXPECT_EQ(plat_nbl_live().lookaside_records, 0);

    const size_t allocations = plat_mem_allocations();
    PVOID again[2] = {NdisAllocateFromNPagedLookasideList(&la), NdisAllocateFromNPagedLookasideList(&la)};
    // r[1] was the last record kept, so it comes out first.
    EXPECT_EQ(again[0], r[1]);
    EXPECT_EQ(again[1], r[0]);
    EXPECT_EQ(g_pool_frees.load(), 1);
    // Reuse still counts as two allocations, although the records never went back to the pool.
    EXPECT_EQ(plat_mem_allocations(), allocations + 2);
    EXPECT_EQ(plat_mem_outstanding_tag(tag), 2u);
    EXPECT_EQ(la.Outstanding, 2);
    for (PVOID p : again)
        for (int i = 0; i < 24; ++i)
            ASSERT_EQ(static_cast<UCHAR *>(p)[i], 0xA5) << "byte " << i << " of a record handed out again";

    // Deleting frees what the list keeps, and only that.
    NdisFreeToNPagedLookasideList(&la, again[0]);
    g_pool_frees = 0;
    NdisDeleteNPagedLookasideList(&la);
    // again[0] was kept and is freed with the list; again[1] is still out and stays untouched.
    EXPECT_EQ(g_pool_frees.load(), 1);
    EXPECT_EQ(plat_mem_outstanding_tag(tag), 1u) << "the record still out is outstanding";
    expect_clean = false; // deleted with a record out
    NdisFreeToNPagedLookasideList(&la, again[1]);
    EXPECT_EQ(g_pool_frees.load(), 2) << "a deleted list keeps nothing";
    // Unhooks the counter so that frees after this test no longer reach it.
    plat_mem_on_free(nullptr);
    EXPECT_EQ(plat_mem_outstanding_tag(tag), 0u);
}

// Depth 0 leaves the depth to the stand-in; records smaller than a pointer
// are never kept.
TEST_F(NdisNblTest, LookasideListDefaultDepthAndSmallRecords)
{
    // The first case gives back five records more than the default depth, so five are freed at
    // once. The second is one byte short of a pointer, so all three are freed at once.
    struct {
        ULONG size;
        int records, kept;
    } cases[] = {
        {16, LOOKASIDE_DEFAULT_DEPTH + 5, LOOKASIDE_DEFAULT_DEPTH},
        {sizeof(PVOID) - 1, 3, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.size);
        NPAGED_LOOKASIDE_LIST la;
        NdisInitializeNPagedLookasideList(&la, nullptr, nullptr, 0, c.size, POOL_TAG("LkDp"), 0);
        std::vector<PVOID> out;
        for (int i = 0; i < c.records; ++i)
            out.push_back(NdisAllocateFromNPagedLookasideList(&la));
        g_pool_frees = 0;
        plat_mem_on_free(count_pool_free);
        for (PVOID p : out)
            NdisFreeToNPagedLookasideList(&la, p);
        EXPECT_EQ(g_pool_frees.load(), c.records - c.kept);
        NdisDeleteNPagedLookasideList(&la);
        // The counter was not reset, so the frees at deletion add to the earlier ones and the
        // total reaches every record allocated.
        EXPECT_EQ(g_pool_frees.load(), c.records);
        plat_mem_on_free(nullptr);
    }
}

// A kept record handed out again is an allocation a sweep can make fail:
// it fails at either point, and the record stays kept.
TEST_F(NdisNblTest, LookasideReuseFailsAsAnAllocation)
{
    NPAGED_LOOKASIDE_LIST la;
    NdisInitializeNPagedLookasideList(&la, nullptr, nullptr, 0, 32, POOL_TAG("LkFl"), 0);
    PVOID kept = NdisAllocateFromNPagedLookasideList(&la);
    NdisFreeToNPagedLookasideList(&la, kept);
    for (const char *point : {"lookaside", "mem"}) {
        SCOPED_TRACE(point);
        const size_t allocations = plat_mem_allocations();
        plat_fail_at(point, 1);
        EXPECT_EQ(NdisAllocateFromNPagedLookasideList(&la), nullptr);
        plat_fail_clear();
        // A refused reuse is not counted as an allocation.
        EXPECT_EQ(plat_mem_allocations(), allocations);
        EXPECT_EQ(la.Outstanding, 0);
        EXPECT_EQ(plat_nbl_live().lookaside_records, 0);
    }
    PVOID again = NdisAllocateFromNPagedLookasideList(&la);
    // Getting the same address back shows that the record stayed on the list through both
    // refusals.
    EXPECT_EQ(again, kept);
    NdisFreeToNPagedLookasideList(&la, again);
    NdisDeleteNPagedLookasideList(&la);
}

// Threads taking and giving back records at once neither lose nor share one.
TEST_F(NdisNblTest, LookasideListIsSharedByThreads)
{
    NPAGED_LOOKASIDE_LIST la;
    // Two threads hold up to three records each, six against a depth of 4, so records can pass
    // through the pool as well as the list.
    NdisInitializeNPagedLookasideList(&la, nullptr, nullptr, 0, 16, POOL_TAG("LkTh"), 4);
    std::atomic<int> shared{0};
    auto churn = [&](UCHAR mark) {
        PVOID held[3];
        for (int round = 0; round < 2000; ++round) {
            for (PVOID &p : held) {
                p = NdisAllocateFromNPagedLookasideList(&la);
                std::memset(p, mark, 16);
            }
            for (PVOID p : held) {
                // Each thread fills its records with its own mark; had both been handed the same
                // record, one could find the other's mark here.
                if (static_cast<UCHAR *>(p)[15] != mark)
                    shared.fetch_add(1);
                NdisFreeToNPagedLookasideList(&la, p);
            }
        }
    };
    std::thread a(churn, 1), b(churn, 2);
    a.join();
    b.join();
    EXPECT_EQ(shared.load(), 0);
    // Read only after both joins, when no thread can still change the list.
    EXPECT_EQ(la.Outstanding, 0);
    EXPECT_LE(la.CachedCount, 4u);
    NdisDeleteNPagedLookasideList(&la);
}

#if defined(__SANITIZE_ADDRESS__)
// Compilers announce AddressSanitizer either by this macro or through __has_feature. The latter is
// tested in a nested #if because a compiler without it could not parse the call.
#define TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_ASAN 1
#endif
#endif

// A use of a record after it went back to its list still shows.
TEST_F(NdisNblTest, KeptLookasideRecordsArePoisoned)
{
#ifdef TEST_ASAN
    NPAGED_LOOKASIDE_LIST la;
    NdisInitializeNPagedLookasideList(&la, nullptr, nullptr, 0, 48, POOL_TAG("LkPo"), 0);
    auto *p = static_cast<UCHAR *>(NdisAllocateFromNPagedLookasideList(&la));
    // A baseline: the byte is accessible while the record is out, so the poison seen below comes
    // from giving it back.
    EXPECT_FALSE(__asan_address_is_poisoned(p + 40));
    NdisFreeToNPagedLookasideList(&la, p);
    for (int off : {0, 8, 40, 47})
        EXPECT_TRUE(__asan_address_is_poisoned(p + off)) << "byte " << off;
    EXPECT_EQ(NdisAllocateFromNPagedLookasideList(&la), p);
    // The call returns the first poisoned address in the range, or null if there is none, so this
    // covers all 48 bytes.
    EXPECT_EQ(__asan_region_is_poisoned(p, 48), nullptr);
    NdisFreeToNPagedLookasideList(&la, p);
    NdisDeleteNPagedLookasideList(&la);
#else
    GTEST_SKIP() << "needs AddressSanitizer";
#endif
}

TEST_F(NdisNblTest, InterlockedListsKeepTheirOrder)
{
    NDIS_SPIN_LOCK lock;
    NdisAllocateSpinLock(&lock);
    SINGLE_LIST_ENTRY head{}, e1{}, e2{};
    // A push returns the entry that was first before it, null for an empty list; the pops then
    // come out last in, first out.
    EXPECT_EQ(NdisInterlockedPushEntryList(&head, &e1, &lock), nullptr);
    EXPECT_EQ(NdisInterlockedPushEntryList(&head, &e2, &lock), &e1);
    EXPECT_EQ(NdisInterlockedPopEntryList(&head, &lock), &e2);
    EXPECT_EQ(NdisInterlockedPopEntryList(&head, &lock), &e1);
    EXPECT_EQ(NdisInterlockedPopEntryList(&head, &lock), nullptr);

    LIST_ENTRY lh, l1, l2, l3;
    // An empty LIST_ENTRY head points to itself, so it needs this call, whereas a zeroed
    // SINGLE_LIST_ENTRY is already an empty list.
    InitializeListHead(&lh);
    EXPECT_EQ(NdisInterlockedInsertTailList(&lh, &l1, &lock), nullptr);
    EXPECT_EQ(NdisInterlockedInsertTailList(&lh, &l2, &lock), &l1);
    // A head insert returns the former first entry and a tail insert the former last one. The list
    // is now l3, l1, l2, the order in which the removals find it.
    EXPECT_EQ(NdisInterlockedInsertHeadList(&lh, &l3, &lock), &l1);
    EXPECT_EQ(NdisInterlockedRemoveHeadList(&lh, &lock), &l3);
    EXPECT_EQ(NdisInterlockedRemoveHeadList(&lh, &lock), &l1);
    EXPECT_EQ(NdisInterlockedRemoveHeadList(&lh, &lock), &l2);
    EXPECT_EQ(NdisInterlockedRemoveHeadList(&lh, &lock), nullptr);
}

TEST_F(NdisNblTest, CompletionsAndIndicationsAreRecordedInOrder)
{
    PNET_BUFFER_LIST a = NdisAllocateNetBufferList(lists, 0, 0);
    PNET_BUFFER_LIST b = NdisAllocateNetBufferList(lists, 0, 0);
    a->Next = b;
    a->Status = NDIS_STATUS_SUCCESS;
    b->Status = NDIS_STATUS_FAILURE;
    // One call completes the whole chain and leaves one record per list, each with its own status
    // and the call's flags.
    NdisMSendNetBufferListsComplete(nullptr, a, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    auto done = plat_nbl_take_completed();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].nbl, a);
    EXPECT_EQ(done[1].status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(done[1].flags, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    // Taking the records empties the store, so a second take finds nothing.
    EXPECT_TRUE(plat_nbl_take_completed().empty());

    NdisMIndicateReceiveNetBufferLists(nullptr, a, 3, 2, NDIS_RECEIVE_FLAGS_RESOURCES);
    auto ind = plat_nbl_take_indicated();
    ASSERT_EQ(ind.size(), 2u);
    EXPECT_EQ(ind[1].nbl, b);
    EXPECT_EQ(ind[0].port, 3u);
    EXPECT_EQ(ind[0].flags, NDIS_RECEIVE_FLAGS_RESOURCES);
    // Cuts the chain so that each list is freed on its own.
    a->Next = nullptr;
    NdisFreeNetBufferList(a);
    NdisFreeNetBufferList(b);
}

} // namespace
