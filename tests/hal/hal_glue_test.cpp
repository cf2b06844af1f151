// The hardware layer's OS glue: memory handles, print routines, bus data,
// DMA memory, the packet-log hook and the busy-wait delays.
#include "tests/hal/hal_fixture.h"

namespace {

// Exercises the glue functions by swapping in small callbacks and reading back what changed: a
// counter, the print buffer, captured debugger lines or the virtual clock. The settings under test
// take no device argument and outlive a single call, so the tests that install a bus-data,
// packet-log or print callback clear it again before they end. The memory-handle defaults are
// reset by the fixture around each test. Allocation failures are injected through the platform
// layer, and time is virtual, so waits can be measured exactly.
class HalGlueTest : public HalTest {};

int g_frees;
// Forwards to the real allocator. With counting_free it makes a callback pair that differs from
// the fixture's defaults, which the tests can tell apart by address.
PVOID counting_alloc(PVOID ctx, ULONG size) { return qfw_os_hal_alloc(ctx, size); }
void counting_free(PVOID ctx, PVOID p)
{
    g_frees++;
    qfw_os_hal_free(ctx, p);
}

// Handles form a list that starts at the default handle's next pointer. The child is created after
// its parent, so it comes first: default, b, a.
TEST_F(HalGlueTest, MemoryHandleLifecycle)
{
    g_frees = 0;
    wyn_hal_memhandle *a = wyn_hal_memhandle_create(0, 0, counting_alloc, counting_free,
                                                    &ndis_handle_ptr_, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(wyn_hal_memhandle_default()->next, a) << "linked at the head";
    // A child allocated through its parent.
    wyn_hal_memhandle *b = wyn_hal_memhandle_create(0, 0, counting_alloc, counting_free,
                                                    &ndis_handle_ptr_, nullptr, nullptr, nullptr, a);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(wyn_hal_memhandle_default()->next, b);
    EXPECT_EQ(b->next, a);

    void *blk = wyn_hal_malloc(a, 64, qfw_os_mem_zero);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(static_cast<UCHAR *>(blk)[63], 0);
    wyn_hal_free(a, blk);

    // A nonzero state word marks the handle as busy. Destroy must then refuse with 3 and leave the
    // list intact, so the mark is taken off again before the real destroy below.
    a->state[2] = 1;
    EXPECT_EQ(wyn_hal_memhandle_destroy(a, nullptr), 3) << "in use";
    EXPECT_EQ(b->next, a) << "still listed";
    a->state[2] = 0;
    EXPECT_EQ(wyn_hal_memhandle_destroy(nullptr, nullptr), 1);
    int before = g_frees;
    // The child goes first because its memory is released through its parent, which must still
    // exist. One more call of counting_free is expected, for the handle itself.
    EXPECT_EQ(wyn_hal_memhandle_destroy(b, a), 0);
    EXPECT_EQ(g_frees, before + 1) << "freed through its parent";
    EXPECT_EQ(wyn_hal_memhandle_default()->next, a);
    EXPECT_EQ(wyn_hal_memhandle_destroy(a, nullptr), 0);
    EXPECT_EQ(wyn_hal_memhandle_default()->next, nullptr);

    // Fails the very next allocation, which is the one for the handle, so create has to return
    // null.
    plat_fail_at("mem", 1);
    EXPECT_EQ(wyn_hal_memhandle_create(0, 0, counting_alloc, counting_free, &ndis_handle_ptr_,
                                       nullptr, nullptr, nullptr, nullptr),
              nullptr);
}

// The first pair of callbacks wins until it is cleared. That is why the fixture passes nulls
// before it installs its own pair.
TEST_F(HalGlueTest, DefaultsAreSetOnce)
{
    wyn_hal_memhandle *d = wyn_hal_memhandle_default();
    EXPECT_EQ(d->alloc, &qfw_os_hal_alloc);
    // Both callbacks present: a new non-empty pair changes nothing.
    wyn_hal_memhandle_set_defaults(counting_alloc, counting_free, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(d->alloc, &qfw_os_hal_alloc);
    // Empty callbacks clear them.
    wyn_hal_memhandle_set_defaults(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(d->alloc, nullptr);
    EXPECT_EQ(wyn_hal_malloc(nullptr, 16, nullptr), nullptr) << "no allocator";
    // With no callbacks left, a free of null through the default handle must simply return.
    wyn_hal_free(nullptr, nullptr);
}

// A text of 600 characters does not fit: the call reports overflow, yet the buffer keeps the first
// 511 characters and a terminator, so it can still be read as a string.
TEST_F(HalGlueTest, PrintFormatsBounded)
{
    EXPECT_EQ(wyn_hal_printf(nullptr, "value %d\n", 42), STATUS_SUCCESS);
    EXPECT_STREQ(wyn_hal_print_buffer(), "value 42\n");
    std::string big(600, 'x');
    EXPECT_EQ(wyn_hal_printf(nullptr, "%s", big.c_str()), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::strlen(wyn_hal_print_buffer()), 511u);
    EXPECT_TRUE(plat_dbg_texts().empty()) << "the HAL print emits nothing";
}

// The callback takes a va_list, which only a variadic function can build, hence this wrapper.
void print_via_cb(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    wyn_hal_print_cb(fmt, ap);
    va_end(ap);
}

TEST_F(HalGlueTest, DefaultPrintCallbackReachesDebugger)
{
    print_via_cb("hal %s\n", "hello");
    auto lines = plat_dbg_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ex);
    EXPECT_EQ(lines[0].component, 80u);
    EXPECT_EQ(lines[0].level, 0u);
    EXPECT_EQ(lines[0].text, "hal hello\n");
}

void cb_a(const char *, va_list) {}
void cb_b(const char *, va_list) {}
void lk(PVOID) {}

TEST_F(HalGlueTest, PrintCallbackInstalledOnce)
{
    // Starts from an empty slot, whatever ran earlier, so that the install of cb_a is accepted.
    wyn_hal_set_print_callback(nullptr, nullptr, nullptr, nullptr);
    int obj;
    wyn_hal_set_print_callback(cb_a, lk, lk, &obj);
    wyn_hal_set_print_callback(cb_b, nullptr, nullptr, nullptr); // refused: one is installed
    wyn_hal_set_print_callback(nullptr, nullptr, nullptr, nullptr);
    wyn_hal_set_print_callback(cb_b, nullptr, nullptr, nullptr); // accepted after clearing
    // Leaves nothing installed that was given the address of obj, a local of this test.
    wyn_hal_set_print_callback(nullptr, nullptr, nullptr, nullptr);
}

int g_bus_calls;
int bus_cb(wyn_softc *dev, ULONG space, PVOID, ULONG len)
{
    g_bus_calls++;
    // The sum shows that each argument arrived: a device of 100, space 1 and length 2 give 103.
    // The device pointer is only a number here and is not dereferenced.
    return static_cast<int>(reinterpret_cast<ULONG_PTR>(dev) + space + len);
}
int g_pktlog;
void pktlog_hook(wyn_softc *, PVOID, ULONG flag) { g_pktlog += static_cast<int>(flag); }

TEST_F(HalGlueTest, BusDataAndPacketLogHooks)
{
    wyn_hal h{};
    h.dev = reinterpret_cast<wyn_softc *>(100);
    wyn_hal_set_bus_data_cb(nullptr);
    EXPECT_EQ(wyn_hal_get_bus_data(&h, 1, nullptr, 2), 0);
    wyn_hal_set_bus_data_cb(bus_cb);
    g_bus_calls = 0;
    EXPECT_EQ(wyn_hal_get_bus_data(&h, 1, nullptr, 2), 103);
    EXPECT_EQ(g_bus_calls, 1);
    wyn_hal_set_bus_data_cb(nullptr);

    g_pktlog = 0;
    wyn_hal_pktlog_ani(nullptr, nullptr, 5);
    EXPECT_EQ(g_pktlog, 0);
    wyn_hal_set_pktlog_ani_hook(pktlog_hook);
    wyn_hal_pktlog_ani(nullptr, nullptr, 5);
    EXPECT_EQ(g_pktlog, 5);
    wyn_hal_set_pktlog_ani_hook(nullptr);
}

TEST_F(HalGlueTest, DmaMemoryRetries)
{
    // The last argument is the number of attempts. With zero attempts the result is null although
    // no failure is armed.
    EXPECT_EQ(wyn_hal_dma_alloc(&ndis_handle_ptr_, 128, nullptr, nullptr, 0), nullptr);
    plat_clock_set_auto_advance(true);
    // The next two allocations fail. Three attempts therefore succeed on the third, after two
    // waits of 500 ms; auto-advance lets the virtual clock pass those waits.
    plat_fail_at("mem", 1, 2);
    ULONGLONG t0 = plat_clock_now_us();
    void *p = wyn_hal_dma_alloc(&ndis_handle_ptr_, 128, nullptr, nullptr, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(plat_clock_now_us() - t0, 1000000u) << "500 ms after each failure";
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("BHar")), 1u);
    wyn_hal_dma_free(&ndis_handle_ptr_, 128, p, nullptr, nullptr);

    plat_fail_at("mem", 1, 2);
    // The same two failures use up both attempts, so no block is returned.
    EXPECT_EQ(wyn_hal_dma_alloc(&ndis_handle_ptr_, 128, nullptr, nullptr, 2), nullptr);
}

TEST_F(HalGlueTest, DelaysRunOnTheVirtualClock)
{
    ULONGLONG t0 = plat_clock_now_us();
    wh_delay_us(1000);
    EXPECT_EQ(plat_clock_now_us() - t0, 1000u);
    // A delay of zero must not move the clock, so the total stays at 1000.
    wh_delay_us(0);
    EXPECT_EQ(plat_clock_now_us() - t0, 1000u);
}

} // namespace
