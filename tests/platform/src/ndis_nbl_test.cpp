#include <cstring>
#include <functional>
#include "platform/control_nbl.h"
#include "support/platform_fixture.h"

namespace {

class NdisNblTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        NET_BUFFER_LIST_POOL_PARAMETERS lp{};
        lp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(lp)};
        lp.PoolTag = POOL_TAG("Lst1");
        lists = NdisAllocateNetBufferListPool(nullptr, &lp);
        lp.fAllocateNetBuffer = TRUE;
        lp.PoolTag = POOL_TAG("Lst2");
        lists_nb = NdisAllocateNetBufferListPool(nullptr, &lp);
        NET_BUFFER_POOL_PARAMETERS bp{};
        bp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_POOL_PARAMETERS_REVISION_1, sizeof(bp)};
        bp.PoolTag = POOL_TAG("Buf1");
        buffers = NdisAllocateNetBufferPool(nullptr, &bp);
        ASSERT_TRUE(lists && lists_nb && buffers);
        std::memset(mem, 0, sizeof mem);
    }
    void TearDown() override
    {
        NdisFreeNetBufferListPool(lists);
        NdisFreeNetBufferListPool(lists_nb);
        NdisFreeNetBufferPool(buffers);
        if (expect_clean) {
            EXPECT_TRUE(plat_nbl_misuses().empty());
        }
        plat_nbl_counts live = plat_nbl_live();
        EXPECT_EQ(live.nbl_pools + live.nb_pools + live.nbls + live.nbs + live.mdls, 0);
        PlatformTest::TearDown();
    }
    NDIS_HANDLE lists = nullptr, lists_nb = nullptr, buffers = nullptr;
    UCHAR mem[3 * PAGE_SIZE];
    bool expect_clean = true;
};

TEST_F(NdisNblTest, EveryObjectIsCountedPoolMemoryUnderItsTag)
{
    PMDL mdl = NdisAllocateMdl(nullptr, mem + 10, 100);
    PNET_BUFFER nb = NdisAllocateNetBuffer(buffers, mdl, 0, 100);
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferList(lists, 16, 0);
    PNET_BUFFER_LIST both = NdisAllocateNetBufferAndNetBufferList(lists_nb, 0, 0, mdl, 4, 90);
    ASSERT_TRUE(mdl && nb && nbl && both);
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("Buf1")), 2u); // pool and buffer
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("Lst1")), 2u);
    EXPECT_EQ(plat_mem_outstanding_tag(PLAT_MDL_TAG), 1u);
    plat_nbl_counts live = plat_nbl_live();
    EXPECT_EQ(live.nbls, 2);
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
    NdisFreeMdl(mdl);
}

TEST_F(NdisNblTest, EachAllocationKindCanBeMadeToFail)
{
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
             PMDL m = NdisAllocateMdl(nullptr, mem, 8);
             bool ok = MmGetSystemAddressForMdlSafe(m, 0) != nullptr;
             NdisFreeMdl(m);
             return ok;
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.point);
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
    PNET_BUFFER nb = NdisAllocateNetBuffer(buffers, a, 60, 60);
    EXPECT_EQ(nb->CurrentMdl, a->Next);
    EXPECT_EQ(nb->CurrentMdlOffset, 10u);

    EXPECT_EQ(NdisRetreatNetBufferDataStart(nb, 20, 0, nullptr), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nb->CurrentMdl, a);
    EXPECT_EQ(nb->CurrentMdlOffset, 40u);
    EXPECT_EQ(nb->DataLength, 80u);
    // No room before the data: refused, nothing moves.
    EXPECT_EQ(NdisRetreatNetBufferDataStart(nb, 41, 0, nullptr), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(nb->DataOffset, 40u);

    NdisAdvanceNetBufferDataStart(nb, 10, FALSE, nullptr);
    EXPECT_EQ(nb->CurrentMdl, a->Next);
    EXPECT_EQ(nb->CurrentMdlOffset, 0u);
    EXPECT_EQ(nb->DataLength, 70u);
    NdisAdvanceNetBufferDataStart(nb, 71, FALSE, nullptr); // past the data: a misuse
    EXPECT_EQ(nb->DataLength, 70u);
    EXPECT_EQ(plat_nbl_misuses().size(), 1u);
    expect_clean = false;

    NdisFreeNetBuffer(nb);
    NdisFreeMdl(a->Next);
    NdisFreeMdl(a);
}

TEST_F(NdisNblTest, MisusesAreRecorded)
{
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
    auto m = plat_nbl_misuses();
    EXPECT_EQ(m.size(), 4u);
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
    EXPECT_EQ(la.Outstanding, 2);
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("LkAs")), 2u);
    plat_fail_at("lookaside", 1);
    EXPECT_EQ(NdisAllocateFromNPagedLookasideList(&la), nullptr);
    NdisFreeToNPagedLookasideList(&la, a);
    NdisFreeToNPagedLookasideList(&la, b);
    NdisDeleteNPagedLookasideList(&la);
    EXPECT_EQ(plat_nbl_live().lookaside_lists, 0);
}

TEST_F(NdisNblTest, InterlockedListsKeepTheirOrder)
{
    NDIS_SPIN_LOCK lock;
    NdisAllocateSpinLock(&lock);
    SINGLE_LIST_ENTRY head{}, e1{}, e2{};
    EXPECT_EQ(NdisInterlockedPushEntryList(&head, &e1, &lock), nullptr);
    EXPECT_EQ(NdisInterlockedPushEntryList(&head, &e2, &lock), &e1);
    EXPECT_EQ(NdisInterlockedPopEntryList(&head, &lock), &e2);
    EXPECT_EQ(NdisInterlockedPopEntryList(&head, &lock), &e1);
    EXPECT_EQ(NdisInterlockedPopEntryList(&head, &lock), nullptr);

    LIST_ENTRY lh, l1, l2, l3;
    InitializeListHead(&lh);
    EXPECT_EQ(NdisInterlockedInsertTailList(&lh, &l1, &lock), nullptr);
    EXPECT_EQ(NdisInterlockedInsertTailList(&lh, &l2, &lock), &l1);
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
    NdisMSendNetBufferListsComplete(nullptr, a, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    auto done = plat_nbl_take_completed();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].nbl, a);
    EXPECT_EQ(done[1].status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(done[1].flags, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    EXPECT_TRUE(plat_nbl_take_completed().empty());

    NdisMIndicateReceiveNetBufferLists(nullptr, a, 3, 2, NDIS_RECEIVE_FLAGS_RESOURCES);
    auto ind = plat_nbl_take_indicated();
    ASSERT_EQ(ind.size(), 2u);
    EXPECT_EQ(ind[1].nbl, b);
    EXPECT_EQ(ind[0].port, 3u);
    EXPECT_EQ(ind[0].flags, NDIS_RECEIVE_FLAGS_RESOURCES);
    a->Next = nullptr;
    NdisFreeNetBufferList(a);
    NdisFreeNetBufferList(b);
}

} // namespace
