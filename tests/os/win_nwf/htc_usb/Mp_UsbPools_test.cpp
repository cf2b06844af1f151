/*
 * Takes the three USB buffer pools of an adapter through building, handing out, returning and
 * freeing, with one table of functions and sizes so that the same checks run on each. wbuf_alloc
 * draws an entry from the pool of the requested type and wbuf_free puts it back, while the get and
 * put functions reach a pool directly. A pool has to be built before it gives anything, and
 * entries must be back before its free list is counted. Builds are also made to fail at chosen
 * allocations to see that nothing stays behind, and four threads share one pool to see that no
 * entry has two holders.
 */
#include <atomic>
#include <set>
#include <thread>
#include "os/win_nwf/include/wbuf_fixture.h"

namespace {

class UsbPoolsTest : public WbufAdapterTest {};

// One pool's functions and expected figures. The pool is a pointer to member, so a test reaches it
// on its own adapter as ad->*p.pool.
struct PoolCase {
    NTSTATUS (*alloc)(MP_ADAPTER *);
    void (*free)(MP_ADAPTER *);
    MP_USB_WBUF_DESC *(*get)(MP_ADAPTER *);
    void (*put)(MP_ADAPTER *, MP_USB_WBUF_DESC *);
    MP_USB_WBUF_POOL MP_ADAPTER::*pool;
    ULONG type, count, size;
};
const PoolCase kPools[] = {
    {MpAllocWbufPool7, MpFreeWbufPool7, MpGetWbuf7, MpPutWbuf7, &MP_ADAPTER::WbufPool7, WBUF_MGMT,
     MP_WBUF_POOL7_COUNT, MP_WBUF7_SIZE},
    {MpAllocWbufPool8, MpFreeWbufPool8, MpGetWbuf8, MpPutWbuf8, &MP_ADAPTER::WbufPool8, WBUF_USB_RX,
     MP_WBUF_POOL8_COUNT, MP_WBUF8_SIZE},
    {MpAllocWbufPool9, MpFreeWbufPool9, MpGetWbuf9, MpPutWbuf9, &MP_ADAPTER::WbufPool9, WBUF_COPY,
     MP_WBUF_POOL9_COUNT, MP_WBUF9_SIZE},
};

TEST_F(UsbPoolsTest, PoolsHoldTheirEntriesOfTheirSize)
{
    EXPECT_EQ(MP_WBUF_POOL7_COUNT, 40u);
    EXPECT_EQ(MP_WBUF_POOL8_COUNT, 256u);
    EXPECT_EQ(MP_WBUF_POOL9_COUNT, 512u);
    for (const PoolCase &p : kPools) {
        SCOPED_TRACE(p.type);
        // Counted before the build, so the difference is this pool's own: one allocation with this
        // tag per entry.
        size_t buffers = plat_mem_outstanding_tag(POOL_TAG("WHmt"));
        ASSERT_EQ(p.alloc(ad), STATUS_SUCCESS);
        EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("WHmt")), buffers + p.count);
        MP_USB_WBUF_POOL &pool = ad->*p.pool;
        EXPECT_EQ(pool.Count, p.count);
        EXPECT_EQ(pool.BufferSize, p.size);
        std::set<MP_USB_WBUF_DESC *> seen;
        // Empties the pool until it returns null. The set refuses an entry given out twice, and
        // its final size shows that none was missing.
        while (MP_USB_WBUF_DESC *d = p.get(ad)) {
            EXPECT_TRUE(seen.insert(d).second);
            EXPECT_EQ(d->BufferSize, p.size);
            EXPECT_EQ(d->Adapter, ad);
            EXPECT_EQ(d->Wbuf.type, p.type);
            EXPECT_EQ(d->Wbuf.ops, wbuf_ops_of(p.type));
            EXPECT_EQ(d->Wbuf.base, d->Buffer);
            EXPECT_EQ(d->Wbuf.end, d->Buffer + p.size);
            EXPECT_EQ(d->Wbuf.capacity, p.size);
            if (p.type == WBUF_USB_RX) {
                // The MDL and the net buffer cover the largest accepted frame.
                EXPECT_EQ(MmGetMdlVirtualAddress(d->Mdl), d->Buffer);
                EXPECT_EQ(d->Mdl->ByteCount, MP_WBUF8_SIZE);
                EXPECT_EQ(d->MappedAddress, d->Buffer);
                EXPECT_EQ(d->NetBuffer->MdlChain, d->Mdl);
                EXPECT_EQ(d->NetBuffer->DataLength, MP_WBUF8_SIZE);
            }
        }
        EXPECT_EQ(seen.size(), p.count);
        for (MP_USB_WBUF_DESC *d : seen)
            p.put(ad, d);
        EXPECT_EQ(slist_length(&pool.FreeList), p.count);
    }
    // Each type-8 entry brought a ready receive context.
    EXPECT_EQ(ad->RxFreeContexts, static_cast<LONG>(MP_WBUF_POOL8_COUNT));
    // The receive contexts outlive the loop because no pool is freed in it. The net buffer lists
    // below match the same 256, so the other two pools made none.
    EXPECT_EQ(ad->RxLiveContexts, static_cast<LONG>(MP_WBUF_POOL8_COUNT));
    EXPECT_EQ(plat_nbl_live().nbls, static_cast<long>(MP_WBUF_POOL8_COUNT));
}

TEST_F(UsbPoolsTest, ExhaustedPoolsMakeAllocationFailUntilOneReturns)
{
    build_usb_pools();
    for (const PoolCase &p : kPools) {
        SCOPED_TRACE(p.type);
        ad->MgmtWbufStop = 0;
        std::vector<wbuf *> held;
        for (ULONG i = 0; i < p.count; ++i) {
            if (p.type == WBUF_MGMT)
                ad->MgmtWbufStop = 0; // the limit is tested on its own
            wbuf *b = wbuf_alloc(ad, osb, p.type, 64);
            ASSERT_NE(b, nullptr) << i;
            held.push_back(b);
        }
        // Cleared again so that the null below comes from the empty pool and not from the
        // management stop flag.
        ad->MgmtWbufStop = 0;
        EXPECT_EQ(wbuf_alloc(ad, osb, p.type, 64), nullptr);
        // One returned entry is enough for one more allocation to succeed; the entry goes back
        // into held so that the final count covers the whole pool.
        wbuf_free(held.back());
        held.pop_back();
        wbuf *b = wbuf_alloc(ad, osb, p.type, 64);
        ASSERT_NE(b, nullptr);
        held.push_back(b);
        for (wbuf *h : held)
            wbuf_free(h);
        EXPECT_EQ(slist_length(&(ad->*p.pool).FreeList), p.count);
    }
}

TEST_F(UsbPoolsTest, ForeignEntriesAreNotTaken)
{
    build_usb_pools();
    MP_USB_WBUF_DESC *d7 = MpGetWbuf7(ad);
    ASSERT_NE(d7, nullptr);
    MpPutWbuf9(ad, d7); // not of pool 9
    MpPutWbuf8(ad, nullptr);
    // Neither wrong put may change a list. Pool 9 still has its 512 entries, and the entry of pool
    // 7 can still go home, bringing that list back to 40.
    EXPECT_EQ(slist_length(&ad->WbufPool9.FreeList), MP_WBUF_POOL9_COUNT);
    MpPutWbuf7(ad, d7);
    EXPECT_EQ(slist_length(&ad->WbufPool7.FreeList), MP_WBUF_POOL7_COUNT);
}

TEST_F(UsbPoolsTest, UnbuiltPoolsGiveNothingAndFreeQuietly)
{
    // The fixture builds no pools by itself, so both ways of asking for an entry meet a pool
    // without entries.
    EXPECT_EQ(MpGetWbuf8(ad), nullptr);
    EXPECT_EQ(wbuf_alloc(ad, osb, WBUF_COPY, 10), nullptr);
    // Freeing before a build and freeing twice after one must both do nothing; the balance at the
    // end would show a leak.
    MpFreeWbufPool7(ad);
    ASSERT_EQ(MpAllocWbufPool7(ad), STATUS_SUCCESS);
    MpFreeWbufPool7(ad);
    MpFreeWbufPool7(ad);
    EXPECT_EQ(plat_mem_outstanding(), baseline_);
}

// Every allocation a build makes, failed in turn: the build reports it and
// leaves nothing of itself behind (type 8's receive contexts already made
// belong to the receive path's list).
TEST_F(UsbPoolsTest, AFailedBuildFreesWhatItBuilt)
{
    struct Step {
        const char *point;
        int entry_stride; // failures per entry at this point
    };
    const Step flat_steps[] = {{"mem", 1}};
    // A receive entry takes five memory allocations and one of each other kind, so a pool of 256
    // passes 1280 per-entry "mem" points but 256 "mdl" points.
    const Step rx_steps[] = {{"mem", 5}, {"mdl", 1}, {"nb", 1}, {"mdl_map", 1}, {"lookaside", 1}, {"nbl", 1}};
    for (const PoolCase &p : kPools) {
        SCOPED_TRACE(p.type);
        bool rx = p.type == WBUF_USB_RX;
        const Step *steps = rx ? rx_steps : flat_steps;
        size_t nsteps = rx ? std::size(rx_steps) : std::size(flat_steps);
        for (size_t s = 0; s < nsteps; ++s) {
            const Step &st = steps[s];
            // Each failure point in the first two entries, then every 37th,
            // then the very last one (and one past it, which succeeds).
            int last = static_cast<int>(p.count) * st.entry_stride + (st.point == std::string("mem") ? 1 : 0);
            // For pool 7 the list becomes 1, 2, 3, 37, 41 and 42, where 42 lies past the last
            // allocation and lets the build succeed.
            std::vector<int> nths;
            for (int n = 1; n <= last + 1; ++n)
                if (n <= 2 * st.entry_stride + 1 || n % 37 == 0 || n >= last)
                    nths.push_back(n);
            for (int n : nths) {
                SCOPED_TRACE(std::string(st.point) + " " + std::to_string(n));
                plat_fail_at(st.point, n);
                NTSTATUS status = p.alloc(ad);
                // Disarmed before anything else allocates: in the round past the last allocation
                // the failure has not fired and would hit later code.
                plat_fail_clear();
                MP_USB_WBUF_POOL &pool = ad->*p.pool;
                if (n <= last) {
                    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
                    EXPECT_EQ(pool.Entries, nullptr);
                    EXPECT_EQ(pool.FreeList.Next, nullptr);
                } else {
                    EXPECT_EQ(status, STATUS_SUCCESS);
                }
                // Called after failed builds too, so freeing must cope with a pool that has
                // already cleaned up after itself.
                p.free(ad);
                // Needed before the balance is read, since contexts left on the receive list would
                // count as leaks.
                drain_contexts();
                EXPECT_EQ(plat_mem_outstanding(), baseline_);
                plat_nbl_counts live = plat_nbl_live();
                EXPECT_EQ(live.nbs + live.nbls + live.mdls + live.lookaside_records, 0);
            }
        }
    }
}

TEST_F(UsbPoolsTest, GetAndPutFromManyThreadsLoseNothing)
{
    build_usb_pools();
    std::atomic<bool> dup{false};
    std::vector<std::thread> threads;
    // One holder count per entry, indexed by the entry's place in the Entries array. If fetch_add
    // finds anything but 0, another thread holds the same entry.
    std::atomic<int> held[MP_WBUF_POOL7_COUNT] = {};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // Four threads with two entries each hold at most 8 of the 40.
                MP_USB_WBUF_DESC *a = MpGetWbuf7(ad);
                MP_USB_WBUF_DESC *b = MpGetWbuf7(ad);
                for (MP_USB_WBUF_DESC *d : {a, b})
                    if (d && held[d - ad->WbufPool7.Entries].fetch_add(1) != 0)
                        dup = true;
                for (MP_USB_WBUF_DESC *d : {a, b})
                    if (d) {
                        // Lowered before the put. After the put another thread may already have
                        // the entry, and its fetch_add would find the old 1 and report a false
                        // duplicate.
                        held[d - ad->WbufPool7.Entries].fetch_sub(1);
                        MpPutWbuf7(ad, d);
                    }
            }
        });
    }
    for (auto &t : threads)
        plat_thread_join(t);
    EXPECT_FALSE(dup) << "an entry was handed out twice";
    EXPECT_EQ(slist_length(&ad->WbufPool7.FreeList), MP_WBUF_POOL7_COUNT);
}

} // namespace
