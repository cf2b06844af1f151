/*
 * Exercises the USB transport end to end against a simulated device: set-up and its failures, the
 * command path, recovery of failed pipes, and the captured bus traffic. A test usually calls up()
 * to build the target, pipes and request lists, starts or breaks transfers, then calls settle()
 * before it looks at the result, because completions and pipe resets run later on the simulated
 * bus and in work items. Results are read from three places: the list counts and flag words in the
 * adapter's UsbContext, the simulator's logs and counters, and the platform's counts of pool
 * blocks and framework objects. An injected fault or register value has to be in place before the
 * call that is meant to meet it.
 */
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include "os/win_nwf/wyn/wyn_hw.h"
#include "usb_device_fixture.h"

namespace {

// Packs four characters into a pool tag at run time, for the loops that walk tags as strings. The
// first character lands in the low byte, so "FBXT" (0x46 0x42 0x58 0x54) becomes 0x54584246. It
// reads four characters without looking for an end, so a shorter string must not be passed. The
// UCHAR casts keep a negative char from spreading its sign into the upper bytes.
ULONG tag_of(const char *t)
{
    return static_cast<ULONG>(static_cast<UCHAR>(t[0])) | static_cast<ULONG>(static_cast<UCHAR>(t[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(t[2])) << 16 |
           static_cast<ULONG>(static_cast<UCHAR>(t[3])) << 24;
}

// Test payload in which each byte is 7 more than the last, modulo 256. Bytes 64 positions apart
// differ by 192 (64 * 7 = 448), so two neighbouring 64-byte transfers that were swapped or sent
// twice would show up in a comparison. Different seeds keep payloads apart.
std::vector<UCHAR> pattern(ULONG n, UCHAR seed)
{
    std::vector<UCHAR> v(n);
    for (ULONG i = 0; i < n; ++i)
        v[i] = static_cast<UCHAR>(seed + i * 7);
    return v;
}

// ---- Set-up and teardown ----------------------------------------------------------------------------

TEST_F(UsbDeviceTest, SetUpBuildsThePipesAndListsAndTeardownFreesThem)
{
    // The revision and both list sizes have to be set before up(), which reads the descriptor and
    // builds the lists from the registry values.
    sim_usb_set_bcd_device(dev_, 0x0202);
    set_reg(MP_REG0_MAX_TX_URB, 1, 3);
    set_reg(MP_REG0_MAX_RX_URB, 1, 5);
    up();
    UsbDeviceContext &c = ctx();
    EXPECT_EQ(c.UsbDeviceDescriptor.bcdDevice, 0x0202);
    EXPECT_EQ(c.UsbDeviceDescriptor.bLength, 18);
    EXPECT_EQ(c.NumberConfiguredPipes, 4);
    EXPECT_EQ(MpGetDeviceContext(ad->WdfDevice)->Adapter, ad);
    size_t config_size = 0;
    ASSERT_NE(WdfMemoryGetBuffer(c.ConfigurationDescriptor, &config_size), nullptr);
    // One configuration descriptor of 9 bytes, one interface descriptor of 9 and four endpoint
    // descriptors of 7: 9 + 9 + 28 = 46.
    EXPECT_EQ(config_size, 46u);
    EXPECT_TRUE(MpUsbHtcRunning(ad));
    // The command and transmit pipes are taken on first use.
    EXPECT_EQ(c.UsbCommandPipe, nullptr);
    EXPECT_EQ(c.UsbTxPipe, nullptr);
    EXPECT_NE(c.UsbRxPipe, nullptr);
    EXPECT_NE(c.UsbMsgInPipe, nullptr);

    // Idle requests wait on the free lists, submitted ones on the busy lists. Nothing has been
    // sent yet, so the command and transmit items are free, while up() has put the reads of both
    // inbound pipes on the bus.
    EXPECT_EQ(count(c.UsbCommandLock, c.UsbCommandFreeList), 16u);
    EXPECT_EQ(count(c.UsbTxListLock, c.UsbTxFreeList), 3u);
    EXPECT_EQ(count(c.UsbRxLock, c.UsbRxBusyList), 5u);
    EXPECT_EQ(count(c.UsbRxLock, c.UsbIxFreeList), 0u);
    EXPECT_EQ(count(c.UsbMsgInLock, c.UsbMsgInBusyList), 8u);
    EXPECT_EQ(plat_usb_in_flight(), 5 + 8); // every read is outstanding
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("PELK")), 16u + 1u);
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("FBXT")), 3u);
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("FBXR")), 5u);
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("FBIM")), 8u);
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("URST")), 4u);
    // Roles count from 1 and the array from 0, so the record of a role sits at role - 1. The reset
    // routine's test looks its record up the same way.
    for (ULONG i = 0; i < 4; ++i) {
        EXPECT_EQ(c.UsbPipeResetRecords[i]->Adapter, ad);
        EXPECT_EQ(c.UsbPipeResetRecords[i]->EpId, i + 1);
    }

    // Starting HIF again does not double the message-in list.
    ASSERT_EQ(MpUsbInitMsgInRequests(ad, MP_USB_PIPE_MSG_IN), STATUS_SUCCESS);
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("FBIM")), 8u);

    // Cancelling only moves the reads from the busy to the free lists; the items stay allocated
    // until down() frees them. down() cancels once more, so a second cancel with nothing in flight
    // has to be harmless.
    MpUsbCancelAllRequests(ad);
    EXPECT_EQ(plat_usb_in_flight(), 0);
    EXPECT_EQ(count(c.UsbRxLock, c.UsbIxFreeList), 5u);
    EXPECT_EQ(count(c.UsbMsgInLock, c.UsbMsgInFreeList), 8u);
    EXPECT_EQ(c.UsbPipeResetFlag, 0); // cancelled reads do not reset their pipes
    down();
    for (const char *tag : {"PELK", "FBXT", "FBXR", "FBIM", "URST"})
        EXPECT_EQ(plat_mem_outstanding_tag(tag_of(tag)), 0u) << tag;
}

// A register value of 0 counts as unset and gives 8 requests, while 1, 2 and 32 are taken as they
// are. The rows share one adapter, so the test also shows that the transport can be built again
// after down().
TEST_F(UsbDeviceTest, ListSizesFollowTheSettingsAndDefaultWhenUnset)
{
    struct Row {
        ULONG tx, rx;
        ULONG want_tx, want_rx;
    };
    for (const Row &r : {Row{0, 0, 8, 8}, Row{1, 2, 1, 2}, Row{32, 32, 32, 32}}) {
        SCOPED_TRACE(r.tx);
        set_reg(MP_REG0_MAX_TX_URB, 1, r.tx);
        set_reg(MP_REG0_MAX_RX_URB, 1, r.rx);
        up();
        EXPECT_EQ(count(ctx().UsbTxListLock, ctx().UsbTxFreeList), r.want_tx);
        EXPECT_EQ(count(ctx().UsbRxLock, ctx().UsbRxBusyList), r.want_rx);
        down();
    }
}

TEST_F(UsbDeviceTest, ReadsAreResubmittedAsTheyComplete)
{
    up();
    std::vector<UCHAR> msg = pattern(40, 1);
    // Twenty messages are more than the 8 reads that are outstanding. If completed reads were not
    // submitted again, 12 messages would stay queued in the device.
    for (int i = 0; i < 20; ++i)
        sim_usb_queue_in(dev_, SIM_USB_EP_MSG_IN, msg.data(), 40);
    std::vector<UCHAR> frame = pattern(3000, 2);
    for (int i = 0; i < 20; ++i)
        sim_usb_queue_in(dev_, SIM_USB_EP_RX, frame.data(), 3000);
    settle();
    EXPECT_EQ(sim_usb_in_queued(dev_, SIM_USB_EP_MSG_IN), 0u);
    EXPECT_EQ(sim_usb_in_queued(dev_, SIM_USB_EP_RX), 0u);
    // Both lists are back to their full default of 8 reads in flight, so no request was lost on
    // the way through completion.
    EXPECT_EQ(plat_usb_in_flight(), 8 + 8);
    EXPECT_EQ(ctx().UsbPipeResetFlag, 0);
}

// The failure of any step of the set-up fails it; the unwinding of a failed
// Initialize then frees what was built.
TEST_F(UsbDeviceTest, SetUpFailuresAreReportedAndUnwound)
{
    // Names a fault point of the platform layer and which pass through it fails, so that set-up is
    // broken off at different depths.
    struct Row {
        const char *point;
        int nth;
    };
    const Row rows[] = {{"usb_target", 1},         {"usb_select", 1},  {"usb_memory", 1},
                        {"usb_spinlock", 3},       {"usb_collection", 2}, {"usb_request", 9},
                        {"usb_collection_add", 20}, {"usb_object", 30}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.point);
        // The target is created before the fault is armed, so the failure hits MPUsbInit and not
        // this call.
        ASSERT_EQ(MpWDFUsbTargetInit(ad), STATUS_SUCCESS);
        plat_fail_at(r.point, r.nth);
        EXPECT_EQ(MPUsbInit(ad), STATUS_UNSUCCESSFUL);
        plat_fail_clear();
        // MPUsbInit leaves what it has built so far to its caller, which has to cancel and free as
        // after a normal run. up() was not used, so up_ is still false and TearDown will not do
        // it.
        MpUsbCancelAllRequests(ad);
        MpUsbFreeAllRequests(ad);
        EXPECT_EQ(plat_usb_objects_outstanding(), 0) << r.point;
        for (const char *tag : {"PELK", "FBXT", "URST"})
            EXPECT_EQ(plat_mem_outstanding_tag(tag_of(tag)), 0u) << tag;
    }
}

TEST_F(UsbDeviceTest, AFailedResetRecordFreesTheRecordsMadeBeforeIt)
{
    // The four records are the last pool blocks of the set-up: count them.
    ASSERT_EQ(MpWDFUsbTargetInit(ad), STATUS_SUCCESS);
    // Measures how many pool blocks one good set-up takes, so that the test needs no fixed number.
    // With the four records last, the third is block made - 1: if made were 30, the records would
    // be blocks 27 to 30 and the third block 29.
    size_t before = plat_mem_allocations();
    ASSERT_EQ(MPUsbInit(ad), STATUS_SUCCESS);
    size_t made = plat_mem_allocations() - before;
    MpUsbFreeAllRequests(ad);

    ASSERT_EQ(MpWDFUsbTargetInit(ad), STATUS_SUCCESS);
    plat_fail_at("mem", static_cast<int>(made) - 1); // the third record
    EXPECT_EQ(MPUsbInit(ad), STATUS_UNSUCCESSFUL);
    // Checked before MpUsbFreeAllRequests runs, so MPUsbInit itself must have freed the two
    // earlier records and cleared their slots. A stale pointer left there could be freed a second
    // time by the call below.
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("URST")), 0u);
    for (UsbPipeResetRecord *r : ctx().UsbPipeResetRecords)
        EXPECT_EQ(r, nullptr);
    MpUsbFreeAllRequests(ad);
}

// A device the transport cannot drive is refused at set-up.
const UCHAR kTwoPipes[] = {9, 2, 32, 0, 1, 1, 0, 0x80, 250, 9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
                           7, 5, 0x01, 2, 0, 2, 0,      7, 5, 0x82, 2, 0, 2, 0};
const UCHAR kNoInterface[] = {9, 2, 9, 0, 0, 1, 0, 0x80, 250};
const UCHAR kBadLength[] = {9, 2, 20, 0, 1, 1, 0, 0x80, 250, 9, 4, 0, 0, 1, 0xFF, 0, 0, 0, 0, 5};

// Context for the callbacks below: a borrowed configuration descriptor and its size. The platform
// is handed a pointer to this struct, so it has to live as long as the device is in use.
struct OddDevice {
    const UCHAR *config;
    ULONG length;
};

// Hands out the same device descriptor for each odd device, so the rows differ in their
// configuration alone.
void odd_device_descriptor(void *, UCHAR out[18])
{
    static const UCHAR d[18] = {18, 1, 0, 2, 0xFF, 0xFF, 0xFF, 64, 0xFE, 0xFF, 0x23, 0, 8, 1, 1, 2, 3, 1};
    std::memcpy(out, d, 18);
}
// Returns the full length even when it copies less, and a null buffer only asks for that length.
// For kTwoPipes with a cap of 9, it copies 9 bytes and returns 32, which tells the caller how
// large a buffer to bring for a second read.
ULONG odd_config(void *ctx, UCHAR *buffer, ULONG cap)
{
    auto *o = static_cast<OddDevice *>(ctx);
    if (buffer)
        std::memcpy(buffer, o->config, cap < o->length ? cap : o->length);
    return o->length;
}
// Only the two descriptor callbacks are filled in, since these devices are to be turned down on
// their descriptors alone.
const plat_usb_device_ops kOddOps = {odd_device_descriptor, odd_config, nullptr, nullptr,
                                     nullptr, nullptr, nullptr};

TEST_F(UsbDeviceTest, DevicesWithoutTheFourPipesAreRefused)
{
    for (OddDevice odd : {OddDevice{kTwoPipes, sizeof kTwoPipes},
                          OddDevice{kNoInterface, sizeof kNoInterface},
                          OddDevice{kBadLength, sizeof kBadLength}}) {
        SCOPED_TRACE(odd.length);
        plat_usb_attach(&kOddOps, &odd);
        // Creating the target succeeds even for these devices; the refusal comes from MPUsbInit,
        // when it looks for the pipes.
        ASSERT_EQ(MpWDFUsbTargetInit(ad), STATUS_SUCCESS);
        EXPECT_EQ(MPUsbInit(ad), STATUS_UNSUCCESSFUL);
        MpUsbFreeAllRequests(ad);
    }
    // Puts the simulated device back in place of the odd one, because TearDown goes on to work
    // with dev_.
    sim_usb_plug(dev_);
}

TEST_F(UsbDeviceTest, TargetCreationFailsWithoutADevice)
{
    sim_usb_remove(dev_);
    EXPECT_EQ(MpWDFUsbTargetInit(ad), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ctx().UsbDevice, nullptr);
    sim_usb_unplug(dev_);
    // The failed creation left UsbDevice null, and set-up has to report that as a failure instead
    // of using the pointer.
    EXPECT_EQ(MPUsbInit(ad), STATUS_UNSUCCESSFUL);
}

// ---- Command path ---------------------------------------------------------------------------------------

TEST_F(UsbDeviceTest, CommandsGoOutInTransfersOfAtMost64Bytes)
{
    up();
    struct Row {
        ULONG length;
        std::vector<ULONG> transfers;
    };
    // Expected cuts: 200 bytes go as 3 * 64 + 8 and 496 as 7 * 64 + 48. A message of exactly 64
    // bytes stays one transfer, with no empty transfer after it.
    const Row rows[] = {{1, {1}},
                        {64, {64}},
                        {65, {64, 1}},
                        {200, {64, 64, 64, 8}},
                        {496, {64, 64, 64, 64, 64, 64, 64, 48}}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.length);
        sim_usb_clear_logs(dev_);
        std::vector<UCHAR> msg = pattern(r.length, static_cast<UCHAR>(r.length));
        wbuf buffer{};
        // The fixture's record of completed buffers grows across the rows, so each row compares
        // against the size it started from.
        size_t done_before = completed().size();
        ASSERT_EQ(MPUsbCommand(ad, MP_USB_PIPE_CMD, msg.data(), r.length, &buffer), STATUS_SUCCESS);
        // The buffer lives on this iteration's stack, so its transfer has to finish before the
        // iteration ends.
        settle();
        auto log = sim_usb_out_log(dev_, SIM_USB_EP_CMD);
        ASSERT_EQ(log.size(), r.transfers.size());
        std::vector<UCHAR> joined;
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].data.size(), r.transfers[i]);
            joined.insert(joined.end(), log[i].data.begin(), log[i].data.end());
        }
        EXPECT_EQ(joined, msg);
        // The buffer rides on the last transfer only and is handed back once.
        auto done = completed();
        ASSERT_EQ(done.size(), done_before + 1);
        EXPECT_EQ(done.back(), &buffer);
        EXPECT_EQ(count(ctx().UsbCommandLock, ctx().UsbCommandFreeList), 16u);
        EXPECT_EQ(count(ctx().UsbCommandLock, ctx().UsbCommandBusyList), 0u);
    }
    EXPECT_NE(ctx().UsbCommandPipe, nullptr);
}

// A message that cannot go whole does not go at all, and says so.
TEST_F(UsbDeviceTest, ACommandThatCannotBeSentWholeFailsAndSendsNothing)
{
    up();
    // Hung transfers hold on to their requests: 14 commands of one byte take 14 of the 16 items
    // and leave 2.
    sim_usb_inject(dev_, SIM_USB_EP_CMD, SIM_USB_FAULT_HANG);
    UCHAR one = 0x11;
    for (int i = 0; i < 14; ++i)
        ASSERT_EQ(MPUsbCommand(ad, MP_USB_PIPE_CMD, &one, 1, nullptr), STATUS_SUCCESS);
    settle();
    ASSERT_EQ(count(ctx().UsbCommandLock, ctx().UsbCommandFreeList), 2u);
    int in_flight = plat_usb_in_flight();

    std::vector<UCHAR> msg = pattern(200, 3);
    wbuf buffer{};
    // 200 bytes need four transfers and only two items are free. The call must find that out
    // before it sends anything, as a message cut off halfway could not be taken back from the
    // device; the unchanged in-flight and free counts show that it did.
    EXPECT_EQ(MPUsbCommand(ad, MP_USB_PIPE_CMD, msg.data(), 200, &buffer),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(plat_usb_in_flight(), in_flight);
    EXPECT_EQ(count(ctx().UsbCommandLock, ctx().UsbCommandFreeList), 2u);
    // Two transfers' worth still fits.
    EXPECT_EQ(MPUsbCommand(ad, MP_USB_PIPE_CMD, msg.data(), 128, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(plat_usb_in_flight(), in_flight + 2);

    // Cancelled transfers come back without a pipe reset.
    MpUsbCancelAllRequests(ad);
    settle();
    EXPECT_EQ(count(ctx().UsbCommandLock, ctx().UsbCommandFreeList), 16u);
    EXPECT_EQ(ctx().UsbPipeResetFlag, 0);
    EXPECT_EQ(sim_usb_abort_count(dev_, SIM_USB_EP_CMD), 0);
    // The only command that carried a buffer was the refused one, and a refused buffer is not
    // completed.
    EXPECT_TRUE(completed().empty());
}

TEST_F(UsbDeviceTest, CommandsAreRefusedWhileDetachedOrResetting)
{
    up();
    UCHAR b[8] = {};
    // 0x10 is the command pipe's bit in the reset flag. While it is set a reset is under way, and
    // new commands are turned away as if the device were not connected.
    InterlockedOr(&ctx().UsbPipeResetFlag, 0x10);
    EXPECT_EQ(MPUsbCommand(ad, MP_USB_PIPE_CMD, b, 8, nullptr), STATUS_DEVICE_NOT_CONNECTED);
    InterlockedAnd(&ctx().UsbPipeResetFlag, ~0x10);
    // Tried with HTC running and the reset bit clear, so the status comes from the zero length and
    // not from either of those checks.
    EXPECT_EQ(MPUsbCommand(ad, MP_USB_PIPE_CMD, b, 0, nullptr), STATUS_INVALID_PARAMETER);
    MpUsbSetHtcRunning(ad, 0);
    EXPECT_EQ(MPUsbCommand(ad, MP_USB_PIPE_CMD, b, 8, nullptr), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(MpUsbSubmitRebootCmd(ad, MP_USB_PIPE_CMD, b, 4, nullptr), MP_USB_CMD_DETACHED);
    settle();
    EXPECT_TRUE(sim_usb_out_log(dev_, SIM_USB_EP_CMD).empty());
}

TEST_F(UsbDeviceTest, ARefusedSendGivesTheRequestsBack)
{
    up();
    std::vector<UCHAR> msg = pattern(100, 4);
    wbuf buffer{};
    plat_fail_at("usb_send", 2); // the second transfer, the one with the buffer
    EXPECT_EQ(MPUsbCommand(ad, MP_USB_PIPE_CMD, msg.data(), 100, &buffer),
              STATUS_INSUFFICIENT_RESOURCES);
    settle();
    // The message was cut into 64 + 36 bytes. The first transfer had already gone out and gives
    // its item back by completing, the second gives its item back on the error path, and together
    // they fill the list to 16 again.
    EXPECT_EQ(count(ctx().UsbCommandLock, ctx().UsbCommandFreeList), 16u);
    EXPECT_TRUE(completed().empty()); // the caller still owns the buffer
    plat_fail_at("usb_format", 1);
    EXPECT_EQ(MPUsbCommand(ad, MP_USB_PIPE_CMD, msg.data(), 100, &buffer),
              STATUS_INSUFFICIENT_RESOURCES);
    // There is no settle() before this check: nothing was sent, so the items have to be back on
    // the list by the time the call returns.
    EXPECT_EQ(count(ctx().UsbCommandLock, ctx().UsbCommandFreeList), 16u);
    // The list still works.
    EXPECT_EQ(MPUsbCommand(ad, MP_USB_PIPE_CMD, msg.data(), 100, &buffer), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(completed().size(), 1u);
}

TEST_F(UsbDeviceTest, RebootCommandsGoAsOneOffTransfers)
{
    up();
    // Baseline for the one-off requests, which are created for a single transfer outside the 16
    // pooled command items and must not outlive it.
    int objects = plat_usb_objects_outstanding();
    const UCHAR hang_words[2][4] = {{0xDD, 0xDD, 0xDD, 0xDD}, {0xEE, 0xEE, 0xEE, 0xEE}};
    for (const auto &w : hang_words)
        EXPECT_EQ(MpUsbSubmitRebootCmd(ad, MP_USB_PIPE_CMD, w, 4, nullptr), MP_USB_CMD_SENT);
    // A bare device and OS block are enough, as the only link set up here is the one from the
    // device to the adapter.
    wyn_hw_os_block os{};
    os.Adapter = ad;
    auto device = std::make_unique<wyn_hw_device>();
    device->os_block = &os;
    // Called with 1 and with 0, it has to put the same four bytes on the wire, as log entries 2
    // and 3 show below.
    MpUsbSendRebootCmd(device.get(), 1);
    MpUsbSendRebootCmd(device.get(), 0);
    settle();
    auto log = sim_usb_out_log(dev_, SIM_USB_EP_CMD);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].data, std::vector<UCHAR>(hang_words[0], hang_words[0] + 4));
    EXPECT_EQ(log[1].data, std::vector<UCHAR>(hang_words[1], hang_words[1] + 4));
    std::vector<UCHAR> reboot(MP_USB_REBOOT_CMD, MP_USB_REBOOT_CMD + 4);
    EXPECT_EQ(log[2].data, reboot);
    EXPECT_EQ(log[3].data, reboot);
    // The one-off items are gone once they completed.
    EXPECT_EQ(plat_usb_objects_outstanding(), objects);
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("PELK")), 17u);
    EXPECT_EQ(count(ctx().UsbCommandLock, ctx().UsbCommandFreeList), 16u);

    // An oversized payload is refused whole, with a result distinct from the one for a detached
    // device.
    std::vector<UCHAR> big(513, 1);
    EXPECT_EQ(MpUsbSubmitRebootCmd(ad, MP_USB_PIPE_CMD, big.data(), 513, nullptr), MP_USB_CMD_FAILED);
    wbuf buffer{};
    plat_fail_at("usb_send", 1);
    EXPECT_EQ(MpUsbSubmitRebootCmd(ad, MP_USB_PIPE_CMD, hang_words[0], 4, &buffer), MP_USB_CMD_FAILED);
    plat_fail_at("usb_request", 1);
    EXPECT_EQ(MpUsbSubmitRebootCmd(ad, MP_USB_PIPE_CMD, hang_words[0], 4, &buffer), MP_USB_CMD_FAILED);
    settle();
    // Neither failure may complete the buffer, since after a failed submit it still belongs to the
    // caller. The object count shows that the half-made items were deleted too.
    EXPECT_TRUE(completed().empty());
    EXPECT_EQ(plat_usb_objects_outstanding(), objects);
}

// ---- Failed transfers and pipe recovery --------------------------------------------------------------------

struct FaultRow {
    const char *name;
    UCHAR ep;
    ULONG role;
    sim_usb_fault fault;
    // Extra value for the fault, passed straight on to the simulator: 10 for the short transfer,
    // 100 for garbage, otherwise 0.
    ULONG arg;
    // True when the fault should lead to exactly one abort and one reset of the pipe, false when
    // it should lead to neither.
    bool resets;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of its raw bytes.
void PrintTo(const FaultRow &r, std::ostream *os) { *os << r.name; }

class UsbFaultTest : public UsbDeviceTest, public ::testing::WithParamInterface<FaultRow> {};

// Triggers one transfer on the row's pipe.
void poke(UsbDeviceTest *, MP_ADAPTER *ad, sim_usb_device *dev, UCHAR ep)
{
    // 64 bytes fill one command transfer exactly, so a poke makes a single log entry; the count of
    // 1 checked after recovery depends on that.
    static const UCHAR msg[64] = {1, 2, 3};
    if (ep == SIM_USB_EP_CMD) {
        EXPECT_EQ(MPUsbCommand(ad, MP_USB_PIPE_CMD, msg, sizeof msg, nullptr), STATUS_SUCCESS);
    } else {
        sim_usb_queue_in(dev, ep, msg, 16);
    }
}

TEST_P(UsbFaultTest, AFailedTransferResetsItsPipeUnlessCancelledOrGone)
{
    const FaultRow &r = GetParam();
    up();
    // Number of reads in flight on a healthy transport, for comparison once the pipe has
    // recovered.
    int reads = plat_usb_in_flight();
    sim_usb_inject(dev_, r.ep, r.fault, 0, r.arg);
    poke(this, ad, dev_, r.ep);
    settle();
    EXPECT_EQ(ctx().UsbPipeResetFlag, 0);
    EXPECT_EQ(sim_usb_abort_count(dev_, r.ep), r.resets ? 1 : 0);
    EXPECT_EQ(sim_usb_reset_count(dev_, r.ep), r.resets ? 1 : 0);
    // A stalled endpoint stays halted until the pipe is reset, so this shows that the reset
    // reached the device.
    EXPECT_FALSE(sim_usb_halted(dev_, r.ep));
    if (r.ep != SIM_USB_EP_CMD && r.fault != SIM_USB_FAULT_GONE) {
        // The reset resubmitted the whole reading list.
        EXPECT_EQ(plat_usb_in_flight(), reads);
    }
    // The pipe works again.
    sim_usb_clear_logs(dev_);
    poke(this, ad, dev_, r.ep);
    settle();
    if (r.ep == SIM_USB_EP_CMD && r.fault != SIM_USB_FAULT_GONE) {
        EXPECT_EQ(sim_usb_out_log(dev_, SIM_USB_EP_CMD).size(), 1u);
    }
    if (r.ep != SIM_USB_EP_CMD && r.fault != SIM_USB_FAULT_GONE) {
        EXPECT_EQ(sim_usb_in_queued(dev_, r.ep), 0u);
    }
}

// A short command counts as a failure and resets the pipe, whereas a garbage read is an ordinary
// completion for the transport and does not. A device that is gone cannot be recovered by a reset,
// so those rows expect none. The lambda supplies the test name suffix, which has to be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Pipes, UsbFaultTest,
    ::testing::Values(
        FaultRow{"CmdError", SIM_USB_EP_CMD, MP_USB_ROLE_CMD, SIM_USB_FAULT_ERROR, 0, true},
        FaultRow{"CmdStall", SIM_USB_EP_CMD, MP_USB_ROLE_CMD, SIM_USB_FAULT_STALL, 0, true},
        FaultRow{"CmdShort", SIM_USB_EP_CMD, MP_USB_ROLE_CMD, SIM_USB_FAULT_SHORT, 10, true},
        FaultRow{"CmdGone", SIM_USB_EP_CMD, MP_USB_ROLE_CMD, SIM_USB_FAULT_GONE, 0, false},
        FaultRow{"RxError", SIM_USB_EP_RX, MP_USB_ROLE_RX, SIM_USB_FAULT_ERROR, 0, true},
        FaultRow{"RxStall", SIM_USB_EP_RX, MP_USB_ROLE_RX, SIM_USB_FAULT_STALL, 0, true},
        FaultRow{"RxGarbage", SIM_USB_EP_RX, MP_USB_ROLE_RX, SIM_USB_FAULT_GARBAGE, 100, false},
        FaultRow{"MsgInError", SIM_USB_EP_MSG_IN, MP_USB_ROLE_MSG_IN, SIM_USB_FAULT_ERROR, 0, true},
        FaultRow{"MsgInStall", SIM_USB_EP_MSG_IN, MP_USB_ROLE_MSG_IN, SIM_USB_FAULT_STALL, 0, true},
        FaultRow{"MsgInGone", SIM_USB_EP_MSG_IN, MP_USB_ROLE_MSG_IN, SIM_USB_FAULT_GONE, 0, false}),
    [](const ::testing::TestParamInfo<FaultRow> &i) { return std::string(i.param.name); });

TEST_F(UsbDeviceTest, NoResetIsScheduledWhileHtcIsStopped)
{
    up();
    MpUsbSetHtcRunning(ad, 0);
    sim_usb_inject(dev_, SIM_USB_EP_MSG_IN, SIM_USB_FAULT_ERROR);
    settle();
    EXPECT_EQ(ctx().UsbPipeResetFlag, 0);
    EXPECT_EQ(sim_usb_abort_count(dev_, SIM_USB_EP_MSG_IN), 0);
    // The failed read went back to the free list and was not submitted again, which leaves 1 of
    // the 8 items idle.
    EXPECT_EQ(count(ctx().UsbMsgInLock, ctx().UsbMsgInFreeList), 1u);
}

// Without a work item the pipe is not reset, but it is not refused for
// ever either: the next command goes out.
TEST_F(UsbDeviceTest, AResetThatCannotBeQueuedLeavesThePipeUsable)
{
    up();
    // The failed command marks its pipe for reset before the work item turns out to be
    // unavailable. The bit and the pending count both have to be taken back, because a bit left
    // set would refuse later commands for good.
    plat_fail_at("workitem", 1);
    sim_usb_inject(dev_, SIM_USB_EP_CMD, SIM_USB_FAULT_ERROR);
    UCHAR b[4] = {9, 9, 9, 9};
    ASSERT_EQ(MPUsbCommand(ad, MP_USB_PIPE_CMD, b, 4, nullptr), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(ctx().UsbPipeResetFlag, 0);
    EXPECT_EQ(ctx().UsbPipeResetPending, 0);
    EXPECT_EQ(MPUsbCommand(ad, MP_USB_PIPE_CMD, b, 4, nullptr), STATUS_SUCCESS);
    settle();
    // The simulator logs the failed transfer as well, so two entries mean that the second command
    // really went out.
    EXPECT_EQ(sim_usb_out_log(dev_, SIM_USB_EP_CMD).size(), 2u);
}

TEST_F(UsbDeviceTest, TheResetRoutineChecksItsRecordAndBit)
{
    up();
    // Roles run from 1 to 4, so 7 in the record below is out of range and has no pipe behind it.
    UsbPipeResetRecord *cmd = ctx().UsbPipeResetRecords[MP_USB_ROLE_CMD - 1];
    UsbPipeResetRecord bad{ad, 7};
    // Takes the command pipe first. An abort on a pipe not yet taken does nothing, so without this
    // step an abort count of 0 would prove nothing.
    ASSERT_EQ(InitCommandPipe(ad, MP_USB_PIPE_CMD), STATUS_SUCCESS);
    for (UsbPipeResetRecord *r : {cmd, &bad}) {
        // The bit is clear (or the role unknown): nothing is done.
        InterlockedIncrement(&ctx().UsbPipeResetPending);
        // Calls the routine directly in place of a queued work item. The routine lowers
        // UsbPipeResetPending when it ends, so the count is raised before each call, as scheduling
        // would have done.
        MpUsbPipeResetRoutine(r, NdisAllocateIoWorkItem(ad->MiniportAdapterHandle));
    }
    EXPECT_EQ(sim_usb_abort_count(dev_, SIM_USB_EP_CMD), 0);

    // With HTC stopped the bit is only cleared.
    InterlockedOr(&ctx().UsbPipeResetFlag, 0x10);
    MpUsbSetHtcRunning(ad, 0);
    InterlockedIncrement(&ctx().UsbPipeResetPending);
    MpUsbPipeResetRoutine(cmd, NdisAllocateIoWorkItem(ad->MiniportAdapterHandle));
    EXPECT_EQ(ctx().UsbPipeResetFlag, 0);
    EXPECT_EQ(sim_usb_abort_count(dev_, SIM_USB_EP_CMD), 0);
    EXPECT_EQ(ctx().UsbPipeResetPending, 0);
    MpUsbSetHtcRunning(ad, 1);

    // A removed device ends the recovery with the bit cleared.
    InterlockedOr(&ctx().UsbPipeResetFlag, 0x10);
    sim_usb_fail_abort(dev_, SIM_USB_EP_CMD, STATUS_NO_SUCH_DEVICE);
    InterlockedIncrement(&ctx().UsbPipeResetPending);
    MpUsbPipeResetRoutine(cmd, NdisAllocateIoWorkItem(ad->MiniportAdapterHandle));
    EXPECT_EQ(ctx().UsbPipeResetFlag, 0);
    // The abort failed because the device is gone, so the routine stopped there and did not go on
    // to reset the pipe.
    EXPECT_EQ(sim_usb_reset_count(dev_, SIM_USB_EP_CMD), 0);
}

TEST_F(UsbDeviceTest, AbortAndResetRetryUpToFiveTimes)
{
    up();
    // A pipe not yet taken needs nothing.
    EXPECT_EQ(MpUsbPipeAbortSync(ad, MP_USB_ROLE_TX), STATUS_SUCCESS);
    EXPECT_EQ(sim_usb_abort_count(dev_, SIM_USB_EP_TX), 0);
    // Role 5 lies just past the last valid one and is an error, unlike a valid role whose pipe has
    // not been taken.
    EXPECT_EQ(MpUsbPipeAbortSync(ad, 5), STATUS_UNSUCCESSFUL);

    struct Row {
        NTSTATUS fail;
        int failures;
        NTSTATUS result;
        int tries;
    };
    // Two failures are overcome on the third try, lasting failure is given up after the fifth, and
    // a missing device ends the loop at the first, since waiting cannot bring it back.
    const Row rows[] = {{STATUS_UNSUCCESSFUL, 2, STATUS_SUCCESS, 3},
                        {STATUS_UNSUCCESSFUL, 9, STATUS_UNSUCCESSFUL, 5},
                        {STATUS_NO_SUCH_DEVICE, 9, STATUS_NO_SUCH_DEVICE, 1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.failures);
        // The simulator's counters run on from row to row, so the tries are measured as
        // differences.
        int aborts = sim_usb_abort_count(dev_, SIM_USB_EP_RX);
        int resets = sim_usb_reset_count(dev_, SIM_USB_EP_RX);
        sim_usb_fail_abort(dev_, SIM_USB_EP_RX, r.fail, r.failures);
        sim_usb_fail_reset(dev_, SIM_USB_EP_RX, r.fail, r.failures);
        ULONGLONG t0 = plat_clock_now_us();
        EXPECT_EQ(MpUsbPipeAbortSync(ad, MP_USB_ROLE_RX), r.result);
        EXPECT_EQ(MpUsbPipeResetSync(ad, MP_USB_ROLE_RX), r.result);
        EXPECT_EQ(sim_usb_abort_count(dev_, SIM_USB_EP_RX) - aborts, r.tries);
        EXPECT_EQ(sim_usb_reset_count(dev_, SIM_USB_EP_RX) - resets, r.tries);
        if (r.fail == STATUS_UNSUCCESSFUL) { // 1 ms after each failed try
            // Abort and reset each wait 1 ms per failed try, so a failure counts 2000 us here. Two
            // failures give at least 4000 us, and nine are cut off at five tries, giving 10000 us.
            // The platform clock advances by itself, so no real time is spent.
            ULONGLONG failed = static_cast<ULONGLONG>(r.failures < 5 ? r.failures : 5);
            EXPECT_GE(plat_clock_now_us() - t0, 2000u * failed);
        }
        // Disarms what is left over: the second row arms 9 failures and uses 5, and the other 4
        // would otherwise spill into later calls.
        sim_usb_fail_abort(dev_, SIM_USB_EP_RX, STATUS_SUCCESS, 0);
        sim_usb_fail_reset(dev_, SIM_USB_EP_RX, STATUS_SUCCESS, 0);
    }
    MpUsbSetHtcRunning(ad, 0);
    EXPECT_EQ(MpUsbPipeAbortSync(ad, MP_USB_ROLE_RX), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(MpUsbPipeSubmitUrb(ad, MP_USB_ROLE_RX), STATUS_UNSUCCESSFUL);
    MpUsbSetHtcRunning(ad, 1);
    // The abort cancelled the reads; the restart submits them again.
    EXPECT_EQ(MpUsbPipeSubmitUrb(ad, MP_USB_ROLE_RX), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(count(ctx().UsbRxLock, ctx().UsbRxBusyList), 8u);
}

TEST_F(UsbDeviceTest, TheTransmitPathStopsAndResumes)
{
    up();
    MpUsbTxPipeControl(ad, 0);
    EXPECT_EQ(ctx().UsbPipeStopFlag, 0x2);
    EXPECT_EQ(sim_usb_abort_count(dev_, SIM_USB_EP_TX), 0); // pipe not taken yet
    MpUsbTxPipeControl(ad, 1);
    EXPECT_EQ(ctx().UsbPipeStopFlag, 0);
    // Takes the transmit pipe, so that the next stop has something to abort. The stop bit 0x2 is
    // set either way, but the abort count only now goes from 0 to 1.
    ASSERT_EQ(MpUsbStartPipes(ad), STATUS_SUCCESS);
    EXPECT_EQ(ctx().UsbTxPipeInfo.MaximumPacketSize, SIM_USB_MAX_PACKET);
    MpUsbTxPipeControl(ad, 0);
    EXPECT_EQ(ctx().UsbPipeStopFlag, 0x2);
    EXPECT_EQ(sim_usb_abort_count(dev_, SIM_USB_EP_TX), 1);
    MpUsbTxPipeControl(ad, 1);
    EXPECT_EQ(ctx().UsbPipeStopFlag, 0);
}

TEST_F(UsbDeviceTest, StartPipesResubmitsTheReadsAfterAReload)
{
    up();
    MpUsbCancelAllRequests(ad);
    ASSERT_EQ(plat_usb_in_flight(), 0);
    // Restarts from lists that still exist but are idle. Unlike up(), it also takes the command
    // and transmit pipes, as the last two checks show.
    ASSERT_EQ(MpUsbStartPipes(ad), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(plat_usb_in_flight(), 8 + 8);
    EXPECT_NE(ctx().UsbCommandPipe, nullptr);
    EXPECT_NE(ctx().UsbTxPipe, nullptr);
}

// A surprise removal ends every read; nothing is reset and teardown works.
TEST_F(UsbDeviceTest, SurpriseRemovalEndsTheReadsWithoutResets)
{
    up();
    sim_usb_remove(dev_);
    settle();
    EXPECT_EQ(plat_usb_in_flight(), 0);
    EXPECT_EQ(ctx().UsbPipeResetFlag, 0);
    // The items are on the free lists although the device is gone, so TearDown can free them in
    // the usual way.
    EXPECT_EQ(count(ctx().UsbRxLock, ctx().UsbIxFreeList), 8u);
    EXPECT_EQ(count(ctx().UsbMsgInLock, ctx().UsbMsgInFreeList), 8u);
}

// ---- usbmon capture ---------------------------------------------------------------------------------------

ULONG le32(const std::string &s, size_t at)
{
    // Each char goes through UCHAR first, since a signed char such as 0xD4 would otherwise widen
    // to 0xFFFFFFD4 and spoil the upper bytes. The caller has to check that four bytes are there.
    return static_cast<ULONG>(static_cast<UCHAR>(s[at])) |
           static_cast<ULONG>(static_cast<UCHAR>(s[at + 1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(s[at + 2])) << 16 |
           static_cast<ULONG>(static_cast<UCHAR>(s[at + 3])) << 24;
}
// The upper half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
ULONGLONG le64(const std::string &s, size_t at)
{
    return le32(s, at) | static_cast<ULONGLONG>(le32(s, at + 4)) << 32;
}

// One captured event, decoded from its 64-byte usbmon header and the data behind it. A transfer
// yields two of them with the same id: type 'S' when it is submitted and 'C' when it completes.
// length is the transfer's size, len_cap the number of data bytes stored in the file.
struct UsbmonRecord {
    ULONGLONG id;
    char type;
    UCHAR xfer_type, ep, flag_setup, flag_data;
    LONG status;
    ULONG length, len_cap;
    std::string setup, data;
};

TEST_F(UsbDeviceTest, TheBusTrafficIsCapturedInUsbmonFormat)
{
    char path[] = "/tmp/usbmon_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Opened before up() and closed only after down(), so that the first reads and their final
    // cancellations are both in the file. With a narrower window, the balance of submissions and
    // completions below would not come out even.
    ASSERT_TRUE(plat_usb_capture_open(path));
    up();
    std::vector<UCHAR> msg = pattern(70, 5);
    ASSERT_EQ(MPUsbCommand(ad, MP_USB_PIPE_CMD, msg.data(), 70, nullptr), STATUS_SUCCESS);
    std::vector<UCHAR> event = pattern(12, 6);
    sim_usb_queue_in(dev_, SIM_USB_EP_MSG_IN, event.data(), 12);
    settle();
    UCHAR reply[4];
    EXPECT_EQ(MPUsbControlExt(ad, MP_FW_REQ_START, 0x9030, 0, reply, 4, TRUE), STATUS_SUCCESS);
    down();
    plat_usb_capture_close();

    std::ifstream f(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove(path);
    ASSERT_GE(s.size(), 24u);
    // The classic pcap magic for timestamps in microseconds. Reading it correctly as little-endian
    // also confirms the byte order used for the rest of the file.
    EXPECT_EQ(le32(s, 0), 0xA1B2C3D4u);
    EXPECT_EQ(le32(s, 4), 0x00040002u); // version 2.4
    EXPECT_EQ(le32(s, 16), 0x40000u);   // snap length
    EXPECT_EQ(le32(s, 20), 220u);       // LINKTYPE_USB_LINUX_MMAPPED

    std::vector<UsbmonRecord> recs;
    // Records start after the 24-byte pcap file header. Each has a 16-byte record header, a
    // 64-byte usbmon header and the captured data. The two size assertions in the loop come before
    // the reads they cover, so a truncated file fails the test instead of being read past its end.
    size_t pos = 24;
    while (pos < s.size()) {
        ASSERT_LE(pos + 16 + 64, s.size());
        ULONG incl = le32(s, pos + 8), orig = le32(s, pos + 12);
        EXPECT_EQ(incl, orig);
        ASSERT_LE(pos + 16 + incl, s.size());
        size_t h = pos + 16;
        UsbmonRecord r;
        r.id = le64(s, h);
        r.type = s[h + 8];
        r.xfer_type = static_cast<UCHAR>(s[h + 9]);
        r.ep = static_cast<UCHAR>(s[h + 10]);
        EXPECT_EQ(static_cast<UCHAR>(s[h + 11]), 2); // device number
        // The bus number is only two bytes wide. The upper half of this word holds flag_setup and
        // flag_data, which are read on their own below, so it is masked off.
        EXPECT_EQ(le32(s, h + 12) & 0xFFFF, 1u);    // bus number
        r.flag_setup = static_cast<UCHAR>(s[h + 14]);
        r.flag_data = static_cast<UCHAR>(s[h + 15]);
        EXPECT_EQ(le64(s, h + 16), le32(s, pos));     // seconds as in the record header
        EXPECT_EQ(le32(s, h + 24), le32(s, pos + 4)); // microseconds
        r.status = static_cast<LONG>(le32(s, h + 28));
        r.length = le32(s, h + 32);
        r.len_cap = le32(s, h + 36);
        EXPECT_EQ(incl, 64 + r.len_cap);
        r.setup = s.substr(h + 40, 8);
        r.data = s.substr(h + 64, r.len_cap);
        recs.push_back(r);
        pos += 16 + incl;
    }

    // Every submission has one completion with the same id.
    std::map<ULONGLONG, int> open;
    for (const UsbmonRecord &r : recs) {
        ASSERT_TRUE(r.type == 'S' || r.type == 'C');
        // Adds 1 for a submission and takes 1 away for a completion, so a matched pair ends at 0;
        // a positive rest is a transfer that never completed.
        open[r.id] += r.type == 'S' ? 1 : -1;
        if (r.type == 'S') {
            EXPECT_EQ(r.status, -115); // -EINPROGRESS
        }
    }
    for (auto &kv : open)
        EXPECT_EQ(kv.second, 0) << kv.first;

    std::string cmd_bytes;
    int cmd_submits = 0, control_submits = 0;
    bool saw_event = false;
    for (const UsbmonRecord &r : recs) {
        if (r.ep == SIM_USB_EP_CMD && r.type == 'S') {
            EXPECT_EQ(r.xfer_type, 3);
            // Zero means that the data follows in the record, as it should for an outgoing
            // submission. The inbound submission below has '<' instead, because its data does not
            // exist yet.
            EXPECT_EQ(r.flag_data, 0);
            cmd_bytes += r.data;
            ++cmd_submits;
        }
        if (r.ep == SIM_USB_EP_CMD && r.type == 'C') {
            EXPECT_EQ(r.status, 0);
        }
        if (r.ep == SIM_USB_EP_MSG_IN && r.type == 'S') {
            EXPECT_EQ(r.flag_data, '<');
            EXPECT_EQ(r.length, 64u);
        }
        // Status and length pick out the one read that received the event; the other reads on this
        // pipe end by cancellation.
        if (r.ep == SIM_USB_EP_MSG_IN && r.type == 'C' && r.status == 0 && r.len_cap == 12) {
            EXPECT_EQ(r.data, std::string(event.begin(), event.end()));
            saw_event = true;
        }
        // No frame was queued on this pipe, so its reads can only end when down() cancels them.
        if (r.ep == SIM_USB_EP_RX && r.type == 'C') {
            EXPECT_EQ(r.status, -2); // cancelled at teardown: -ENOENT
        }
        if (r.xfer_type == 2 && r.type == 'S') {
            ++control_submits;
            EXPECT_EQ(r.ep, 0x80);
            EXPECT_EQ(r.flag_setup, 0);
            // The setup packet of the MPUsbControlExt call above: a vendor read from the device,
            // the request byte, then value 0x9030, index 0 and length 4, each as two bytes with
            // the low one first.
            const UCHAR setup[8] = {0xC0, 0x31, 0x30, 0x90, 0, 0, 4, 0};
            EXPECT_EQ(r.setup, std::string(setup, setup + 8));
        }
    }
    // 70 bytes go out as 64 + 6, and joining the two in file order has to give back the message.
    EXPECT_EQ(cmd_submits, 2);
    EXPECT_EQ(cmd_bytes, std::string(msg.begin(), msg.end()));
    EXPECT_EQ(control_submits, 1);
    EXPECT_TRUE(saw_event);
}

} // namespace
