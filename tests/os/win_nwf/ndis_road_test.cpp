// The miniport's send and receive roads: admission and refusal, the wait
// list, exactly-once completion when the adapter halts or is removed in
// the middle of traffic, transmit resources, frame mapping, the DHCP and
// EAPOL looks into a frame, and the receive lists with their low-resources
// indication.
#include <atomic>
#include <future>
#include <map>
#include <thread>
#include "ndis_road_fixture.h"
#include "platform/control_ndis_records.h"
#include "platform/ndis_errlog.h"
#include "platform/ndis_miniport.h"

namespace {

using RoadSend = NdisRoadTest;

// Each row sets one reason for refusal. The last leaves the flags clear and names port 7, which
// the only port does not match, since its number is 0 from zeroed memory.
TEST_F(RoadSend, RefusedChainsCompleteAtOnceWithTheirStatus)
{
    struct {
        ULONG flags;
        NDIS_PORT_NUMBER port;
        NDIS_STATUS status;
    } rows[] = {
        {MP_ADAPTER_PAUSED, 0, NDIS_STATUS_PAUSED},
        {MP_ADAPTER_RESET_IN_PROGRESS, 0, NDIS_STATUS_RESET_IN_PROGRESS},
        {MP_ADAPTER_SURPRISE_REMOVED, 0, NDIS_STATUS_CLOSING},
        {0, 7, NDIS_STATUS_INVALID_PORT},
    };
    for (auto &r : rows) {
        ad->Flags = r.flags;
        // Three lists per row let the checks below prove that a refused chain is taken apart in
        // order, one completion per list, and not answered for its head alone.
        std::vector<PNET_BUFFER_LIST> v{data_send(), data_send(), data_send()};
        MPSendNetBufferLists(ad, chain(v), r.port, 0);
        auto done = plat_nbl_take_completed();
        ASSERT_EQ(done.size(), 3u) << std::hex << r.flags;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(done[i].nbl, v[i]);
            EXPECT_EQ(done[i].status, r.status);
            // NDIS's flag for a completion at DISPATCH_LEVEL.
            EXPECT_EQ(done[i].flags, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
        }
        // A refusal must use no descriptor and leave nothing waiting; the next row relies on
        // starting from that state.
        EXPECT_EQ(ad->TxQueuedCount, 0);
        EXPECT_EQ(ad->SendWaitList.Count, 0u);
    }
}

// MP_ADAPTER_PAUSED alone refuses a chain, as the test above shows. Together with
// MP_ADAPTER_NO_TX_KICK the same flag lets lists into descriptors, but the TX thread's event must
// stay unsignalled.
TEST_F(RoadSend, InternalResetAdmitsWithoutWakingTheThread)
{
    ad->Flags = MP_ADAPTER_PAUSED | MP_ADAPTER_NO_TX_KICK;
    std::vector<PNET_BUFFER_LIST> v{data_send(), data_send(), data_send()};
    MPSendNetBufferLists(ad, chain(v), 0, 0);
    EXPECT_TRUE(plat_nbl_take_completed().empty());
    EXPECT_EQ(queued_nbls(), v);
    EXPECT_EQ(KeReadStateEvent(&osb->UsbTxThread.Event), 0);

    // The reset then flushes them as failed, once each, and the
    // descriptors come back.
    MpFlushTxDescriptorQueue(ad);
    auto done = plat_nbl_take_completed();
    ASSERT_EQ(done.size(), 3u);
    for (auto &d : done)
        EXPECT_EQ(d.status, STATUS_UNSUCCESSFUL);
    // All four descriptors are free again: the three that were flushed and the one that was never
    // used.
    EXPECT_EQ(list_length(&ad->TxFreeDescList.Head), kDescs);
    EXPECT_EQ(ad->TxQueuedCount, 0);
}

// With four descriptors, six lists split into v[0] to v[3] in descriptors and v[4], v[5] on the
// wait list. Order must hold across that split and across later sends.
TEST_F(RoadSend, WaitListKeepsOrderAndMovesWhenDescriptorsReturn)
{
    std::vector<PNET_BUFFER_LIST> v;
    for (int i = 0; i < 6; ++i)
        v.push_back(data_send());
    MPSendNetBufferLists(ad, chain(v), 0, 0);
    EXPECT_NE(KeReadStateEvent(&osb->UsbTxThread.Event), 0);
    EXPECT_EQ(queued_nbls(), std::vector<PNET_BUFFER_LIST>(v.begin(), v.begin() + 4));
    EXPECT_EQ(waiting_nbls(), std::vector<PNET_BUFFER_LIST>(v.begin() + 4, v.end()));

    // A later send waits behind them even once a descriptor is free.
    MpFlushTxDescriptorQueue(ad);
    // The flush frees all four descriptors but leaves the wait list alone. Only
    // MpRunSendQueueAtDpc below moves waiting lists, which is why v[4] and v[5] are still ahead of
    // the late one.
    EXPECT_EQ(plat_nbl_take_completed().size(), 4u);
    PNET_BUFFER_LIST late = data_send();
    MPSendNetBufferLists(ad, late, 0, 0);
    EXPECT_EQ(waiting_nbls(), (std::vector<PNET_BUFFER_LIST>{v[4], v[5], late}));
    // Three lists wait and four descriptors are free, so a single run empties the wait list.
    MpRunSendQueueAtDpc(ad);
    EXPECT_EQ(queued_nbls(), (std::vector<PNET_BUFFER_LIST>{v[4], v[5], late}));
    EXPECT_TRUE(waiting_nbls().empty());
    MpFlushTxDescriptorQueue(ad);
    EXPECT_EQ(plat_nbl_take_completed().size(), 3u);
}

// The transmit queue length the OS reads: frames in descriptors not yet
// completed plus frames waiting for one.
TEST_F(RoadSend, QueueDepthCountsQueuedAndWaitingFrames)
{
    // The depth is a sum of two places: 4 in descriptors + 2 waiting = 6, then 0 + 2 after the
    // flush. Moving the two into descriptors makes it 2 + 0, so the total must not change on that
    // step.
    EXPECT_EQ(MpSendQueueDepth(ad), 0u);
    std::vector<PNET_BUFFER_LIST> v;
    for (int i = 0; i < 6; ++i)
        v.push_back(data_send());
    MPSendNetBufferLists(ad, chain(v), 0, 0);
    EXPECT_EQ(MpSendQueueDepth(ad), 6u);
    MpFlushTxDescriptorQueue(ad);
    EXPECT_EQ(plat_nbl_take_completed().size(), 4u);
    EXPECT_EQ(MpSendQueueDepth(ad), 2u) << "the two still waiting";
    MpRunSendQueueAtDpc(ad);
    EXPECT_EQ(MpSendQueueDepth(ad), 2u) << "the two now in descriptors";
    MpFlushTxDescriptorQueue(ad);
    EXPECT_EQ(plat_nbl_take_completed().size(), 2u);
    EXPECT_EQ(MpSendQueueDepth(ad), 0u);
}

TEST_F(RoadSend, CancelTakesOnlyWaitingListsOfThatIdentifier)
{
    // Only the addresses of these two serve, as distinct cancel identifiers; their values are
    // never read.
    int a, b;
    std::vector<PNET_BUFFER_LIST> held;
    // These four fill every descriptor, so the second chain has to wait. They carry the same
    // identifier that is cancelled later, which shows that a match alone is not enough.
    for (ULONG i = 0; i < kDescs; ++i)
        held.push_back(data_send(&a));
    std::vector<PNET_BUFFER_LIST> w{data_send(&a), data_send(&b), data_send(&a), data_send(&b)};
    MPSendNetBufferLists(ad, chain(held), 0, 0);
    MPSendNetBufferLists(ad, chain(w), 0, 0);
    MPCancelSend(ad, &a);
    auto done = plat_nbl_take_completed();
    // Of the waiting a, b, a, b the first and third match. They complete in list order, and the
    // other two close up without changing places.
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].nbl, w[0]);
    EXPECT_EQ(done[1].nbl, w[2]);
    for (auto &d : done)
        EXPECT_EQ(d.status, static_cast<NDIS_STATUS>(0xC001000C));
    EXPECT_EQ(waiting_nbls(), (std::vector<PNET_BUFFER_LIST>{w[1], w[3]}));
    EXPECT_EQ(ad->SendWaitList.Count, 2u);
    EXPECT_EQ(queued_nbls(), held); // lists in descriptors are not cancelled

    ad->Flags = MP_ADAPTER_HALT_IN_PROGRESS;
    MpFlushSendWaitList(ad);
    MpFlushTxDescriptorQueue(ad);
    // Six lists remain after the cancel: two still waiting and the four in descriptors.
    EXPECT_EQ(plat_nbl_take_completed().size(), 6u);
}

TEST_F(RoadSend, AFrameThatCannotBeSentFailsEvenWithTheDrain)
{
    // Two NET_BUFFERs in one list.
    PNET_BUFFER_LIST two = data_send();
    PNET_BUFFER_LIST other = data_send();
    // The second NET_BUFFER is borrowed from another list, which is itself never sent and so must
    // not show up among the completions.
    two->FirstNetBuffer->Next = other->FirstNetBuffer;
    MPSendNetBufferLists(ad, two, 0, 0);
    MpTxThreadDrain(ad);
    // The link is undone before anything else is checked, because teardown takes both lists apart
    // one by one and each must own just its own NET_BUFFER again.
    two->FirstNetBuffer->Next = nullptr;
    auto done = plat_nbl_take_completed();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].nbl, two);
    EXPECT_EQ(done[0].status, STATUS_UNSUCCESSFUL); // the report-success switch is off by default
    EXPECT_EQ(ad->ReportSuccessSwitch, 0u);
    // The failed frame gives its descriptor back too; otherwise each such send would shrink the
    // pool by one.
    EXPECT_EQ(list_length(&ad->TxFreeDescList.Head), kDescs);
}

// Two senders keep sending while the TX thread's work runs; the adapter
// halts (or is removed) half-way. Every list comes back exactly once.
class RoadExactlyOnce : public NdisRoadTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(RoadExactlyOnce, EveryListCompletesOnceWhenTrafficIsCut)
{
    constexpr int kPerSender = 150;
    // All 300 lists are built before any thread starts, since data_send changes the source's fill
    // byte and the fixture's vector without a lock.
    std::vector<PNET_BUFFER_LIST> all[2];
    for (auto &v : all)
        for (int i = 0; i < kPerSender; ++i)
            v.push_back(data_send());
    std::promise<void> halfway;
    std::atomic<bool> stop{false};
    // One thread plays the TX thread, the completion step and the wait list run in turn, so these
    // three never overlap each other here, only the senders and the flag change.
    std::thread drain([&] {
        while (!stop.load()) {
            MpTxThreadDrain(ad);
            MpCompleteQueuedSends(ad, FALSE);
            MpRunSendQueueAtDpc(ad);
            std::this_thread::yield();
        }
    });
    std::thread senders[2];
    for (int s = 0; s < 2; ++s)
        senders[s] = std::thread([&, s] {
            for (int i = 0; i < kPerSender; ++i) {
                MPSendNetBufferLists(ad, all[s][i], 0, 0);
                // Only sender 0 signals, because a promise accepts a single value and a second
                // set_value would throw. With 150 lists the signal comes after the one at index
                // 75.
                if (s == 0 && i == kPerSender / 2)
                    halfway.set_value();
            }
        });
    halfway.get_future().wait();
    // The flag goes up while both senders may still be in their loops, so lists can be in
    // descriptors, waiting or refused on entry when traffic is cut.
    MpSetAdapterFlags(ad, GetParam());
    // The senders are joined before the drain is told to stop, and the drain before the flushes
    // below. Once both are gone nothing can add a list behind a flush that has already passed.
    for (auto &t : senders)
        plat_thread_join(t);
    stop = true;
    plat_thread_join(drain);
    // What halt and surprise removal do with what is left.
    MpFlushSendWaitList(ad);
    MpFlushTxDescriptorQueue(ad);
    MpFlushSgQueue(ad);
    // Completion runs last, so that any list the flushes leave queued for it is handed back before
    // the count.
    MpCompleteQueuedSends(ad, FALSE);

    std::map<PNET_BUFFER_LIST, int> seen;
    for (auto &d : plat_nbl_take_completed())
        ++seen[d.nbl];
    // The map's size proves that no list is missing and none is foreign; the loop after it proves
    // that none came back twice.
    EXPECT_EQ(seen.size(), 2u * kPerSender);
    for (auto &v : all)
        for (PNET_BUFFER_LIST n : v)
            EXPECT_EQ(seen[n], 1) << n;
    EXPECT_EQ(list_length(&ad->TxFreeDescList.Head), kDescs);
    EXPECT_EQ(ad->TxQueuedCount, 0);
    EXPECT_EQ(ad->SendWaitList.Count, 0u);
}

TEST_F(RoadSend, FreeingTheSendResourcesGivesBackWhatTheyStillHold)
{
    std::vector<PNET_BUFFER_LIST> v;
    for (int i = 0; i < 6; ++i)
        v.push_back(data_send());
    MPSendNetBufferLists(ad, chain(v), 0, 0);
    ASSERT_EQ(ad->SendWaitList.Count, 2u);
    // The halt flag is set with four lists in descriptors and two waiting, and no flush is called
    // by the test: MpFreeSend must complete all six itself.
    MpSetAdapterFlags(ad, MP_ADAPTER_HALT_IN_PROGRESS);
    MpFreeSend(ad);
    std::map<PNET_BUFFER_LIST, NDIS_STATUS> done;
    // emplace reports false for a key that is already there, so a second completion of the same
    // list fails here instead of overwriting the first status.
    for (auto &d : plat_nbl_take_completed())
        EXPECT_TRUE(done.emplace(d.nbl, d.status).second) << "completed twice";
    ASSERT_EQ(done.size(), 6u);
    // The status tells where a list was: those in descriptors fail as unsuccessful, those still
    // waiting come back as closing.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(done[v[i]], STATUS_UNSUCCESSFUL);
    EXPECT_EQ(done[v[4]], NDIS_STATUS_CLOSING);
    EXPECT_EQ(done[v[5]], NDIS_STATUS_CLOSING);
    // The resources are built again because teardown calls MpFreeSend once more.
    ASSERT_EQ(MpInitializeSend(ad), NDIS_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(HaltAndRemoval, RoadExactlyOnce,
                         ::testing::Values(MP_ADAPTER_HALT_IN_PROGRESS, MP_ADAPTER_SURPRISE_REMOVED));

// ---- Transmit resources ---------------------------------------------------------------------------------
using RoadResources = NdisRoadTest;

TEST_F(RoadResources, DescriptorCountIsHalvedUntilItFitsAndGivesUpBelow128)
{
    // The larger of the two per-descriptor sizes sets the scale. With a limit of 200 * per, the
    // larger block is refused at 512 and at 256 descriptors, while at 128 both blocks fit.
    size_t per = std::max(sizeof(MP_TX_DESC), size_t(MP_TX_DESC_SG_INLINE) * ad->SgListSize);
    MpFreeSend(ad);
    plat_mem_fail_above(200 * per);
    ad->NumTxDescriptors = 512;
    ASSERT_EQ(MpInitializeSend(ad), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ad->TxDescCount, 128u);
    EXPECT_EQ(list_length(&ad->TxFreeDescList.Head), 128u);
    auto log = plat_errlog_entries();
    ASSERT_EQ(log.size(), 2u); // 512 and 256 did not fit
    for (auto &e : log)
        EXPECT_EQ(e.code, NDIS_ERROR_CODE_OUT_OF_RESOURCES);
    MpFreeSend(ad);

    ad->NumTxDescriptors = 100; // below 128: one try only
    // Half of 100 would need no more than 50 * per and would pass this limit, so the failure shows
    // that a count below 128 is not halved again.
    plat_mem_fail_above(50 * per);
    EXPECT_EQ(MpInitializeSend(ad), STATUS_INSUFFICIENT_RESOURCES);
    // Reading the log does not empty it: the two entries from before are still counted, plus one
    // for this single try.
    EXPECT_EQ(plat_errlog_entries().size(), 3u);
    // Zero lifts the limit, and the fixture's own count is restored so that teardown finds an
    // ordinary set of send resources.
    plat_mem_fail_above(0);
    ad->NumTxDescriptors = kDescs;
    ASSERT_EQ(MpInitializeSend(ad), NDIS_STATUS_SUCCESS);
}

TEST_F(RoadResources, BuffersAreCarvedFromChunksAndTheRestAllocatedAlone)
{
    EXPECT_EQ(ad->TxBufferCount, MP_TX_BUFFER_RECORDS);
    // Three chunks would hold only 48 buffers, so the count rounds up to four.
    EXPECT_EQ(ad->TxChunkCount, 4u); // 55 buffers, 16 to a chunk

    // 40 records need 3 chunks; only the first can be had.
    MP_ADAPTER local{};
    local.MiniportAdapterHandle = ad->MiniportAdapterHandle;
    MP_TX_BUFFER recs[40]{};
    plat_fail_at("mem", 2, 2);
    MpAllocTxBufferChunks(&local, 40);
    // The failures must end before the buffers are handed out, since the 24 records that the one
    // chunk cannot serve need allocations of their own.
    plat_fail_clear();
    EXPECT_EQ(local.TxChunkCount, 1u);
    int carved = 0;
    for (auto &r : recs) {
        ASSERT_EQ(MpAllocTxBuffer(&local, MP_TX_DESC_BUFFER, &r), STATUS_SUCCESS);
        carved += r.Carved;
        if (r.Carved) {
            EXPECT_EQ(r.BufferSize, PAGE_SIZE);
            // Carved buffers lie whole pages apart, so each must have the same offset within its
            // page as the chunk's base, whatever the base's own alignment is.
            EXPECT_EQ(reinterpret_cast<ULONG_PTR>(r.Buffer) % PAGE_SIZE,
                      reinterpret_cast<ULONG_PTR>(local.TxChunks[0].Base) % PAGE_SIZE);
        }
    }
    EXPECT_EQ(carved, 16);
    // Only buffers allocated alone are freed one by one. Carved ones are part of the chunk and go
    // with it in MpFreeTxBufferChunks.
    for (auto &r : recs)
        if (!r.Carved)
            NdisFreeMemory(r.Buffer, r.BufferSize, 0);
    MpFreeTxBufferChunks(&local);
}

// ---- Frame mapping ------------------------------------------------------------------------------------------
TEST(RoadMapping, ElementsCoveredByTheOffsetAreSkipped)
{
    // The three elements hold 100 + 30 + 50 = 180 bytes. Offset 110 uses up the first and 10 bytes
    // of the second, leaving 0x200A with 20 bytes; offset 180 leaves nothing, which gives a count
    // of zero.
    struct {
        ULONG offset;
        std::vector<std::pair<LONGLONG, ULONG>> want;
    } rows[] = {
        {0, {{0x1000, 100}, {0x2000, 30}, {0x3000, 50}}},
        {40, {{0x1028, 60}, {0x2000, 30}, {0x3000, 50}}},
        {100, {{0x2000, 30}, {0x3000, 50}}},
        {110, {{0x200A, 20}, {0x3000, 50}}},
        {180, {}},
    };
    // The elements trail the list header, so the list is built in raw storage that has to be given
    // the list's alignment.
    alignas(SCATTER_GATHER_LIST) UCHAR storage[sizeof(SCATTER_GATHER_LIST) + 2 * sizeof(SCATTER_GATHER_ELEMENT)];
    auto *list = reinterpret_cast<SCATTER_GATHER_LIST *>(storage);
    list->NumberOfElements = 3;
    const std::pair<LONGLONG, ULONG> els[] = {{0x1000, 100}, {0x2000, 30}, {0x3000, 50}};
    for (int i = 0; i < 3; ++i) {
        list->Elements[i] = SCATTER_GATHER_ELEMENT{};
        list->Elements[i].Address.QuadPart = els[i].first;
        list->Elements[i].Length = els[i].second;
    }
    // Every row reads the same list, so trimming a partly covered element must happen in the
    // output copy or the later rows would go wrong.
    for (auto &r : rows) {
        SCATTER_GATHER_ELEMENT out[4];
        ULONG n = MpSgFrameElements(list, r.offset, out, 4);
        ASSERT_EQ(n, r.want.size()) << r.offset;
        for (ULONG i = 0; i < n; ++i) {
            EXPECT_EQ(out[i].Address.QuadPart, r.want[i].first) << r.offset;
            EXPECT_EQ(out[i].Length, r.want[i].second) << r.offset;
        }
    }
    EXPECT_EQ(list->Elements[0].Length, 100u); // the list itself is unchanged
}

namespace {
std::vector<UCHAR> g_gathered;
// Receives the finished mapping and gathers the frame's bytes from it. The list starts at the
// beginning of the current MDL, not at the data, so CurrentMdlOffset is what has to be skipped.
void gather_handler(PVOID, PVOID, SCATTER_GATHER_LIST *list, PVOID context)
{
    auto *nb = static_cast<PNET_BUFFER>(context);
    SCATTER_GATHER_ELEMENT out[8];
    ULONG n = MpSgFrameElements(list, nb->CurrentMdlOffset, out, 8);
    for (ULONG i = 0; i < n; ++i) {
        // The element's address is read directly as a pointer, which works only because mapped
        // memory on the test platform is readable at that same address.
        auto *p = reinterpret_cast<const UCHAR *>(static_cast<ULONG_PTR>(out[i].Address.QuadPart));
        g_gathered.insert(g_gathered.end(), p, p + out[i].Length);
    }
    // The list is given back only after its bytes are copied; teardown counts any that stay live.
    NdisMFreeNetBufferSGList(nullptr, list, nb);
}
} // namespace

TEST_F(RoadResources, MappedElementsCarryExactlyTheFrameBytes)
{
    NDIS_SG_DMA_DESCRIPTION d{};
    d.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_SG_DMA_DESCRIPTION_REVISION_1, sizeof(d)};
    d.ProcessSGListHandler = gather_handler;
    NDIS_HANDLE h = nullptr;
    ASSERT_EQ(NdisMRegisterScatterGatherDma(nullptr, &d, &h), NDIS_STATUS_SUCCESS);
    struct {
        std::vector<ULONG> mdls;
        ULONG offset, length;
    } rows[] = {{{200}, 64, 100}, {{100, 30, 50}, 40, 140}, {{100, 30, 50}, 110, 60}, {{64, 8}, 64, 8}};
    // In the third row offset 110 lies past the first MDL, so CurrentMdl has to be the second one
    // with offset 10, and the 60 bytes are 20 from it and 40 from the last.
    for (auto &r : rows) {
        PNET_BUFFER_LIST nbl = ndis_send(r.mdls, r.offset, r.length);
        PNET_BUFFER nb = nbl->FirstNetBuffer;
        std::vector<UCHAR> want(r.length);
        ULONG copied = 0;
        // The bytes as the NET_BUFFER describes them.
        ULONG skip = nb->CurrentMdlOffset;
        for (PMDL m = nb->CurrentMdl; m && copied < r.length; m = m->Next) {
            auto *va = static_cast<UCHAR *>(MmGetMdlVirtualAddress(m));
            for (ULONG i = skip; i < m->ByteCount && copied < r.length; ++i)
                want[copied++] = va[i];
            // Only the first MDL visited starts part-way in; the following ones count from byte 0.
            skip = 0;
        }
        g_gathered.clear();
        // The NET_BUFFER goes in as the context too, which is how the handler finds the offset.
        // The handler has run by the time this returns, so the bytes can be compared at once.
        ASSERT_EQ(NdisMAllocateNetBufferSGList(h, nb, nb, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g_gathered, want) << r.offset;
    }
    NdisMDeregisterScatterGatherDma(h);
}

TEST_F(RoadResources, ADescriptorFrameIsMappedAndCompletedOnce)
{
    PNET_BUFFER_LIST nbl = ndis_send({100, 30, 50}, 40, 140);
    MPSendNetBufferLists(ad, nbl, 0, 0);
    // The test takes the descriptor off the queue itself, in place of the drain, so that it can
    // call the mapping step directly.
    LIST_ENTRY *e = NdisInterlockedRemoveHeadList(&ad->TxSendQueue.Head, &ad->TxSendQueue.Lock);
    ASSERT_NE(e, nullptr);
    MP_TX_DESC *desc = MP_CONTAINING_RECORD(e, MP_TX_DESC, Link);
    // The lower MAC maps the frame it was given; the frame reaches the
    // lower MAC's per-frame send, and whatever that answers, the list
    // comes back once and the lists of the mapping are freed.
    EXPECT_EQ(wbuf_dma_map(osb, &desc->Wbuf), STATUS_SUCCESS);
    MpCompleteQueuedSends(ad, FALSE);
    auto done = plat_nbl_take_completed();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].nbl, nbl);
    EXPECT_EQ(plat_nbl_live().sg_lists, 0);
    EXPECT_EQ(ad->SgOutstanding, 0);
    EXPECT_EQ(list_length(&ad->TxFreeDescList.Head), kDescs);
}

// ---- Looks into a frame -------------------------------------------------------------------------------------
TEST(RoadFrames, EapolIsFoundBehindEveryDataHeader)
{
    const UCHAR llc[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E, 0x01, 0x03, 0x00, 0x5F, 0x02, 0x03, 0x0A};
    // The header length follows from the two control bytes: 24 as the base, 6 more for a fourth
    // address and 2 more for QoS, so 32 with both.
    struct {
        UCHAR fc0, fc1;
        ULONG header;
        bool eapol;
    } rows[] = {
        {0x08, 0x01, 24, true},  // data, To-DS
        {0x88, 0x01, 26, true},  // QoS data
        {0x08, 0x03, 30, true},  // four addresses
        {0x88, 0x03, 32, true},  // four addresses, QoS
        {0x00, 0x00, 24, false}, // management
    };
    for (auto &r : rows) {
        std::vector<UCHAR> f(r.header, 0);
        f[0] = r.fc0;
        f[1] = r.fc1;
        f.insert(f.end(), llc, llc + sizeof llc);
        const UCHAR *found = MpEapolLlc(f.data(), static_cast<ULONG>(f.size()));
        // The result points at the LLC header itself, not behind it, and MpIsEapolKeyMessage4
        // takes that same pointer.
        EXPECT_EQ(found, r.eapol ? f.data() + r.header : nullptr) << int(r.fc0) << " " << int(r.fc1);
        if (found) {
            EXPECT_TRUE(MpIsEapolKeyMessage4(found));
        }
        // Too short to hold the LLC header: nothing is read past the end.
        EXPECT_EQ(MpEapolLlc(f.data(), r.header + 7), nullptr);
    }
    // This frame holds a complete LLC header that differs from the one above only in its last two
    // bytes, so it is turned down for its type and not for its length.
    std::vector<UCHAR> ip(24, 0);
    ip[0] = 0x08;
    const UCHAR ipllc[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    ip.insert(ip.end(), ipllc, ipllc + 8);
    EXPECT_EQ(MpEapolLlc(ip.data(), static_cast<ULONG>(ip.size())), nullptr);
}

TEST_F(RoadSend, DhcpAddressIsRewrittenOnlyFromAWholeBootpHeader)
{
    // Addresses start at byte 4 and are 6 bytes long, so index 3 means bytes 16 to 21 and index 1
    // bytes 4 to 9. The cookie fills bytes 236 to 239, which makes 240 the smallest size that
    // holds it.
    struct {
        ULONG bootp;
        UCHAR ds;
        int rewritten; // address index replaced, or -1
    } rows[] = {
        {240, 0x01, 3}, {240, 0x02, 1}, {240, 0x00, -1}, {240, 0x03, -1},
        {239, 0x01, -1}, // the cookie would run past the MDL
        {237, 0x01, -1},
    };
    for (auto &r : rows) {
        PNET_BUFFER_LIST nbl = ndis_send({24, 8, r.bootp}, 0, 32 + r.bootp);
        PMDL third = nbl->FirstNetBuffer->MdlChain->Next->Next;
        auto *bootp = static_cast<UCHAR *>(MmGetMdlVirtualAddress(third));
        const UCHAR cookie[] = {0x63, 0x82, 0x53, 0x63};
        // In the short rows only the part of the cookie that fits is written: three bytes for 239,
        // one for 237.
        std::memcpy(bootp + 236, cookie, std::min<ULONG>(4, r.bootp - 236));
        auto *wh = static_cast<UCHAR *>(MmGetMdlVirtualAddress(nbl->FirstNetBuffer->MdlChain));
        wh[1] = r.ds;
        UCHAR before[24];
        std::memcpy(before, wh, 24);
        MpRewriteDhcpAddress(nbl->FirstNetBuffer, wh);
        // The whole 24-byte header is compared, so a change outside the chosen address fails as
        // well.
        std::vector<UCHAR> want(before, before + 24);
        if (r.rewritten > 0)
            std::memcpy(want.data() + 4 + 6 * (r.rewritten - 1), bootp + 28, 6);
        EXPECT_EQ(std::vector<UCHAR>(wh, wh + 24), want) << r.bootp << " " << int(r.ds);
    }
}

// The fourth EAPOL-Key message waits "EapolKey4DelayMs" before it is sent,
// in 25-microsecond stalls, and only while the device's multi-port byte is
// set; other EAPOL messages only get their mark.
TEST_F(RoadSend, OnlyTheFourthKeyMessageWaitsAndOnlyWithTheDevicesByte)
{
    struct {
        UCHAR multiport;
        ULONG delayMs;
        UCHAR keyInfoHigh; // 3: the fourth message's key information
        ULONGLONG waitedUs;
    } rows[] = {
        {1, 3, 3, 3000}, {0, 3, 3, 0}, {1, 3, 1, 0}, {1, 0, 3, 0},
    };
    // Stalls move the test clock instead of taking real time: 3 ms is 3000 us, or 120 stalls of
    // 25.
    plat_clock_set_auto_advance(true);
    ieee80211com *ic = zeroed<ieee80211com>();
    port->Ic = ic;
    for (auto &r : rows) {
        ic->ic_multiport_enable = r.multiport;
        ad->EapolKey4DelayMs = r.delayMs;
        PNET_BUFFER_LIST nbl = ndis_send({kHeadroom + 60}, kHeadroom, 60);
        auto *f = static_cast<UCHAR *>(MmGetMdlVirtualAddress(nbl->FirstNetBuffer->MdlChain)) + kHeadroom;
        const UCHAR head[] = {0x08, 0x01};
        const UCHAR llc[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E, 0x02, 0x03, 0x00, 0x5F, 0x02};
        std::memcpy(f, head, sizeof head);
        std::memcpy(f + 24, llc, sizeof llc);
        // The array above ends at index 12, so these two bytes finish the message; the first of
        // them is what tells the fourth message from another.
        f[24 + 13] = r.keyInfoHigh;
        f[24 + 14] = 0x0A;
        MPSendNetBufferLists(ad, nbl, 0, 0);
        // The clock is read after the send, so only time spent in the drain is measured.
        const ULONGLONG before = plat_clock_now_us();
        MpTxThreadDrain(ad);
        EXPECT_EQ(plat_clock_now_us() - before, r.waitedUs)
            << int(r.multiport) << " " << r.delayMs << " " << int(r.keyInfoHigh);
        EXPECT_EQ(plat_nbl_take_completed().size(), 1u);
    }
    // The port lets go of the block before it is freed, so teardown cannot reach it through the
    // port.
    port->Ic = nullptr;
    ::operator delete(ic);
}

// ---- Receive road -------------------------------------------------------------------------------------------
using RoadReceive = NdisRoadTest;

TEST_F(RoadReceive, BelowThirtyTwoFreeContextsFramesAreIndicatedWithTheResourcesFlag)
{
    port->PacketFilter = 0x8; // broadcast data
    port->PortNumber = 3;
    ieee80211_rx_status rs{};
    rs.rxs_signal_dbm = -5;
    rs.rxs_rate_kbps = 54000;
    rs.rxs_freq = 2437;
    std::vector<wbuf *> frames;
    // Each buffer brings one free context, so 33 is the smallest number that lets one frame leave
    // exactly 32 free and the next one 31.
    for (int i = 0; i < 33; ++i)
        frames.push_back(rx_frame(broadcast_data(0x11)));
    ASSERT_EQ(ad->RxFreeContexts, 33);
    ASSERT_EQ(MpPortReceiveFrame(port, frames[0], &rs), STATUS_SUCCESS); // 32 left free
    ASSERT_EQ(MpPortReceiveFrame(port, frames[1], &rs), STATUS_SUCCESS); // 31 left free
    MpIndicateReceives(ad, FALSE);
    auto ind = plat_nbl_take_indicated();
    ASSERT_EQ(ind.size(), 2u);
    EXPECT_EQ(ind[0].flags, 0u);
    EXPECT_EQ(ind[1].flags, NDIS_RECEIVE_FLAGS_RESOURCES);
    EXPECT_EQ(ind[0].port, 3u);
    auto *rc = static_cast<DOT11_EXTSTA_RECV_CONTEXT *>(NET_BUFFER_LIST_INFO(ind[0].nbl, MediaSpecificInformation));
    EXPECT_EQ(rc->lRSSI, -10);
    // The rate is given in units of 500 kbps: 54000 / 500 = 108.
    EXPECT_EQ(rc->ucDataRate, 108);
    EXPECT_EQ(rc->uChCenterFrequency, 2437u);
    EXPECT_EQ(rc->usNumberOfMPDUsReceived, 1);
    EXPECT_EQ(ind[0].nbl->FirstNetBuffer->DataLength, 40u);
    // The resources-flagged list is already back; the other is NDIS's.
    EXPECT_EQ(ad->RxFreeContexts, 32);
    // One for receiving being enabled and one for the list NDIS still holds; returning that list
    // brings it back to 1.
    EXPECT_EQ(ad->IndicationCount, 2);
    MPReturnNetBufferLists(ad, ind[0].nbl, 0);
    EXPECT_EQ(ad->RxFreeContexts, 33);
    EXPECT_EQ(ad->IndicationCount, 1);
}

TEST_F(RoadReceive, FilteredFramesAndFramesWhileReceivingIsOffGoBack)
{
    port->PacketFilter = 0x1; // directed data only
    ieee80211_rx_status rs{};
    const std::vector<UCHAR> bytes = broadcast_data(0x11);
    wbuf *f = rx_frame(bytes);
    auto refill = [&] { // a freed receive buffer comes back empty
        wbuf_set_pktlen(f, static_cast<ULONG>(bytes.size()));
        std::memcpy(f->data, bytes.data(), bytes.size());
    };
    // A filtered frame is refused at once, and its context and buffer are already back without an
    // indication run.
    EXPECT_EQ(MpPortReceiveFrame(port, f, &rs), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ad->RxFreeContexts, 1);
    EXPECT_EQ(f->pkt_len, 0);
    refill();

    port->PacketFilter = 0x8;
    ad->IndicationCount = 0; // receiving disabled
    // With receiving off the frame is still accepted here. It is MpIndicateReceives that drops it
    // and gives the context back, leaving the count at 0.
    ASSERT_EQ(MpPortReceiveFrame(port, f, &rs), STATUS_SUCCESS);
    MpIndicateReceives(ad, FALSE);
    EXPECT_TRUE(plat_nbl_take_indicated().empty());
    EXPECT_EQ(ad->RxFreeContexts, 1);
    EXPECT_EQ(ad->IndicationCount, 0);

    ad->IndicationCount = 1;
    refill();
    ASSERT_EQ(MpPortReceiveFrame(port, f, &rs), STATUS_SUCCESS);
    MpIndicateReceives(ad, FALSE);
    auto ind = plat_nbl_take_indicated();
    ASSERT_EQ(ind.size(), 1u);
    // One free context: the list went out with the resources flag and is back.
    EXPECT_EQ(ind[0].flags, NDIS_RECEIVE_FLAGS_RESOURCES);
    EXPECT_EQ(ad->RxFreeContexts, 1);
}

} // namespace
