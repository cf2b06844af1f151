/*
 * Checks that firmware reaches a simulated USB device in the right chunks and is started, and that
 * failures are retried or reported. The fixture sets up a USB target on the adapter of its base
 * class. A test then tells the simulator which image to expect, may inject a fault, runs a
 * download and reads back the control log and firmware state. MpUsbDownloadImage makes a single
 * attempt, while MpUsbDownloadFirmware picks the image, waits, and tries once more after a
 * failure. The log grows across downloads, so a test clears it before counting the requests of a
 * later one.
 */
#include <cstring>
#include <string>
#include "usb_device_fixture.h"

namespace {

class FwDownloadTest : public UsbDeviceTest {
protected:
    void SetUp() override
    {
        UsbDeviceTest::SetUp();
        ASSERT_EQ(MpWDFUsbTargetInit(ad), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // The framework runs TearDown even when SetUp failed, so ad may still be null here. The
        // requests hang on ad and are freed before the base class tears down.
        if (ad)
            MpUsbFreeAllRequests(ad); // the target
        UsbDeviceTest::TearDown();
    }

    // A new target, so that the device descriptor is read again.
    void retarget()
    {
        MpUsbFreeAllRequests(ad);
        ASSERT_EQ(MpWDFUsbTargetInit(ad), STATUS_SUCCESS);
    }

    // Filters the control log by request code and keeps its order, so index i of the chunk
    // requests is the i-th chunk sent.
    std::vector<sim_usb_control_record> requests(UCHAR request)
    {
        std::vector<sim_usb_control_record> out;
        for (auto &r : sim_usb_control_log(dev_))
            if (r.setup.bRequest == request)
                out.push_back(r);
        return out;
    }
};

TEST_F(FwDownloadTest, TheImagesCarryTheirLengths)
{
    struct Row {
        const UCHAR *image;
        ULONG length;
    };
    for (Row r : {Row{MpFwImageA, 72672}, Row{MpFwImageB, 75292}, Row{MpFwImageC, 54908}}) {
        SCOPED_TRACE(r.length);
        EXPECT_EQ(MpFwImageStoredLength(r.image, r.length), r.length);
        // Four bytes after the image hold its length, lowest byte first: 72672 is 0x11BE0, stored
        // as E0 1B 01 00. The length itself does not count them.
        const UCHAR *t = r.image + r.length;
        EXPECT_EQ(t[0] | t[1] << 8 | t[2] << 16 | t[3] << 24, static_cast<int>(r.length));
    }
    // Guards against the same table being linked under two names: the images must already differ
    // within their first 256 bytes.
    EXPECT_NE(std::memcmp(MpFwImageA, MpFwImageB, 256), 0);
    EXPECT_NE(std::memcmp(MpFwImageA, MpFwImageC, 256), 0);
    EXPECT_NE(std::memcmp(MpFwImageB, MpFwImageC, 256), 0);
}

TEST_F(FwDownloadTest, ImageCGoesOutIn4096ByteChunksAndStarts)
{
    sim_usb_set_expected_image(dev_, MpFwImageC, MP_FW_IMAGE_C_LENGTH);
    // Set beforehand so that the last check of this test proves that a successful download clears
    // it.
    InterlockedExchange(&ad->MgmtWbufStop, 1);
    ULONGLONG t0 = plat_clock_now_us();
    EXPECT_EQ(MpUsbDownloadFirmware(ad), STATUS_SUCCESS);
    // The download has to wait at least 100 ms in total, measured on the platform clock.
    EXPECT_GE(plat_clock_now_us() - t0, 100000u);

    auto chunks = requests(MP_FW_REQ_DOWNLOAD);
    ASSERT_EQ(chunks.size(), 14u);
    ULONG offset = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(i);
        const plat_usb_setup &s = chunks[i].setup;
        // 54908 bytes are 13 full chunks of 4096 (53248) and a last one of 1660.
        ULONG n = i < 13 ? 4096 : 1660;
        EXPECT_EQ(s.bmRequestType, 0x40); // vendor, device, host to device
        // wValue steps by 0x10 for 4096 bytes, so it counts in units of 256 bytes: chunk 0 goes to
        // 0x5010 and chunk 13 to 0x50E0.
        EXPECT_EQ(static_cast<size_t>(s.wValue), 0x5010 + 0x10 * i);
        EXPECT_EQ(s.wIndex, 0);
        EXPECT_EQ(static_cast<ULONG>(s.wLength), n);
        // Fatal on a mismatch, because the comparison below reads n bytes from the recorded data.
        ASSERT_EQ(chunks[i].data.size(), n);
        EXPECT_EQ(std::memcmp(chunks[i].data.data(), MpFwImageC + offset, n), 0);
        offset += n;
    }
    auto starts = requests(MP_FW_REQ_START);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].setup.bmRequestType, 0xC0); // vendor, device, device to host
    EXPECT_EQ(starts[0].setup.wValue, 0x9030);
    EXPECT_EQ(starts[0].setup.wLength, 4);
    sim_usb_fw_state fw = sim_usb_firmware(dev_);
    EXPECT_TRUE(fw.running);
    EXPECT_TRUE(fw.image_matched);
    EXPECT_EQ(fw.bytes, MP_FW_IMAGE_C_LENGTH);
    EXPECT_EQ(ad->MgmtWbufStop, 0);
}

TEST_F(FwDownloadTest, TheImageAndStartFollowTheDeviceTypeAndRelease)
{
    struct Row {
        ULONG type;
        USHORT bcd;
        const UCHAR *image;
        ULONG length;
        USHORT start;
    };
    // The release matters for type 1 alone, which takes image B at 0x0202 and image A at 0x0108.
    // Type 0 is started with 0x9030 and the others with 0x9060. The row 0x100 has a zero low byte
    // yet is not treated as type 0, so the whole register value must be compared.
    const Row rows[] = {
        {0, 0x0202, MpFwImageC, MP_FW_IMAGE_C_LENGTH, 0x9030},
        {1, 0x0202, MpFwImageB, MP_FW_IMAGE_B_LENGTH, 0x9060},
        {1, 0x0108, MpFwImageA, MP_FW_IMAGE_A_LENGTH, 0x9060},
        {2, 0x0202, MpFwImageC, MP_FW_IMAGE_C_LENGTH, 0x9060},
        {0x100, 0x0108, MpFwImageC, MP_FW_IMAGE_C_LENGTH, 0x9060},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.type << " " << r.bcd);
        set_reg(MP_REG0_IS_FENNET, 4, r.type);
        sim_usb_set_bcd_device(dev_, r.bcd);
        retarget();
        EXPECT_EQ(MpUsbIsDeviceType1(ad), r.type == 1);
        const UCHAR *image = nullptr;
        ULONG length = 0;
        MpUsbSelectFirmwareImage(ad, &image, &length);
        EXPECT_EQ(image, r.image);
        EXPECT_EQ(length, r.length);
        sim_usb_set_expected_image(dev_, r.image, r.length);
        sim_usb_clear_logs(dev_);
        EXPECT_EQ(MpUsbDownloadFirmware(ad), STATUS_SUCCESS);
        // Rounds up to whole chunks: 18 for image A, 19 for B and 14 for C.
        EXPECT_EQ(requests(MP_FW_REQ_DOWNLOAD).size(), (r.length + 4095) / 4096);
        sim_usb_fw_state fw = sim_usb_firmware(dev_);
        EXPECT_EQ(fw.last_start_value, r.start);
        EXPECT_TRUE(fw.image_matched);
    }
}

TEST_F(FwDownloadTest, ARefusedStartIsRetriedOnce)
{
    sim_usb_set_expected_image(dev_, MpFwImageC, MP_FW_IMAGE_C_LENGTH);
    sim_usb_refuse_start(dev_, 1);
    // A single attempt has no retry of its own, so one refusal is enough to make it fail.
    EXPECT_EQ(MpUsbDownloadImage(ad, MpFwImageC, MP_FW_IMAGE_C_LENGTH, MP_FW_LOAD_ADDRESS), -1);
    sim_usb_clear_logs(dev_);

    sim_usb_refuse_start(dev_, 1);
    ULONGLONG t0 = plat_clock_now_us();
    EXPECT_EQ(MpUsbDownloadFirmware(ad), STATUS_SUCCESS);
    EXPECT_GE(plat_clock_now_us() - t0, 200000u); // the first wait and the one before the retry
    EXPECT_EQ(requests(MP_FW_REQ_START).size(), 2u);
    // The retry sends the whole image again, not just the start: 2 times 14 chunks.
    EXPECT_EQ(requests(MP_FW_REQ_DOWNLOAD).size(), 28u);
    EXPECT_TRUE(sim_usb_firmware(dev_).running);

    // Refused every time: one retry, then the failure is reported.
    sim_usb_clear_logs(dev_);
    // A count of -1 makes the simulator refuse each start, so the retry fails as well.
    sim_usb_refuse_start(dev_, -1);
    EXPECT_EQ(MpUsbDownloadFirmware(ad), -1);
    EXPECT_EQ(requests(MP_FW_REQ_START).size(), 2u);
    EXPECT_FALSE(sim_usb_firmware(dev_).running);
}

// The device checks what it got against the image it expects: another
// image, or a chunk it took corrupted, is not started.
TEST_F(FwDownloadTest, AnImageTheDeviceDoesNotAcceptIsNotStarted)
{
    sim_usb_set_expected_image(dev_, MpFwImageA, MP_FW_IMAGE_A_LENGTH);
    EXPECT_EQ(MpUsbDownloadFirmware(ad), -1);
    EXPECT_FALSE(sim_usb_firmware(dev_).image_matched);
    // Both attempts send all chunks and ask for the start; it is the device that turns them down.
    EXPECT_EQ(requests(MP_FW_REQ_START).size(), 2u);

    sim_usb_set_expected_image(dev_, MpFwImageC, MP_FW_IMAGE_C_LENGTH);
    // Skips three control transfers and corrupts the fourth. The fault is spent after that, so the
    // next attempt with the same image succeeds.
    sim_usb_inject(dev_, SIM_USB_EP_CONTROL, SIM_USB_FAULT_GARBAGE, 3);
    EXPECT_EQ(MpUsbDownloadImage(ad, MpFwImageC, MP_FW_IMAGE_C_LENGTH, MP_FW_LOAD_ADDRESS), -1);
    EXPECT_FALSE(sim_usb_firmware(dev_).image_matched);
    EXPECT_EQ(MpUsbDownloadImage(ad, MpFwImageC, MP_FW_IMAGE_C_LENGTH, MP_FW_LOAD_ADDRESS), 0);
}

struct TransferFault {
    const char *name;
    sim_usb_fault fault;
    int skip; // control transfers before the faulty one; 14 is the start
    ULONG arg;
    // What the single attempt returns: the status of the failed transfer, or -1 when the start
    // completed without a good result.
    NTSTATUS first;
};

// Found by the test framework through overload lookup, so a failure prints the row's name instead
// of its raw bytes.
void PrintTo(const TransferFault &f, std::ostream *os) { *os << f.name; }

class FwTransferFaultTest : public FwDownloadTest,
                            public ::testing::WithParamInterface<TransferFault> {};

// A failed transfer fails the attempt with its status; the retry then
// starts the image.
TEST_P(FwTransferFaultTest, FailsTheAttemptAndTheRetryStarts)
{
    const TransferFault &f = GetParam();
    sim_usb_set_expected_image(dev_, MpFwImageC, MP_FW_IMAGE_C_LENGTH);
    sim_usb_inject(dev_, SIM_USB_EP_CONTROL, f.fault, f.skip, f.arg);
    EXPECT_EQ(MpUsbDownloadImage(ad, MpFwImageC, MP_FW_IMAGE_C_LENGTH, MP_FW_LOAD_ADDRESS), f.first);
    // Nothing after a failed chunk goes out.
    if (f.skip < 14) {
        // The log includes the faulty transfer itself: a fault after 4 good chunks leaves 5
        // entries.
        EXPECT_EQ(sim_usb_control_log(dev_).size(), static_cast<size_t>(f.skip) + 1);
        EXPECT_FALSE(sim_usb_firmware(dev_).running);
    }

    sim_usb_clear_logs(dev_);
    sim_usb_inject(dev_, SIM_USB_EP_CONTROL, f.fault, f.skip, f.arg);
    EXPECT_EQ(MpUsbDownloadFirmware(ad), STATUS_SUCCESS);
    EXPECT_TRUE(sim_usb_firmware(dev_).running);
    // A failed chunk ends the first attempt before its start request, so just the retry sends one.
    // With skip 14 the start itself fails and is sent twice.
    EXPECT_EQ(requests(MP_FW_REQ_START).size(), f.skip < 14 ? 1u : 2u);
}

// The last field of a row is the expected first status. Row names become part of the test names,
// so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Faults, FwTransferFaultTest,
    ::testing::Values(
        TransferFault{"ChunkError", SIM_USB_FAULT_ERROR, 4, 0, STATUS_UNSUCCESSFUL},
        TransferFault{"ChunkStall", SIM_USB_FAULT_STALL, 0, 0, STATUS_UNSUCCESSFUL},
        TransferFault{"ChunkGone", SIM_USB_FAULT_GONE, 13, 0, STATUS_NO_SUCH_DEVICE},
        // A chunk the device took only in part is a failure, not a success.
        TransferFault{"ChunkShort", SIM_USB_FAULT_SHORT, 2, 100, STATUS_DEVICE_DATA_ERROR},
        TransferFault{"StartError", SIM_USB_FAULT_ERROR, 14, 0, STATUS_UNSUCCESSFUL},
        TransferFault{"StartGarbage", SIM_USB_FAULT_GARBAGE, 14, 4, -1},
        // A reply without its result byte is no start.
        TransferFault{"StartEmpty", SIM_USB_FAULT_SHORT, 14, 0, -1}),
    [](const ::testing::TestParamInfo<TransferFault> &i) { return std::string(i.param.name); });

TEST_F(FwDownloadTest, AnUnansweredTransferTimesOutAfter100Milliseconds)
{
    sim_usb_set_expected_image(dev_, MpFwImageC, MP_FW_IMAGE_C_LENGTH);
    sim_usb_inject(dev_, SIM_USB_EP_CONTROL, SIM_USB_FAULT_HANG, 2);
    ULONGLONG t0 = plat_clock_now_us();
    EXPECT_EQ(MpUsbDownloadImage(ad, MpFwImageC, MP_FW_IMAGE_C_LENGTH, MP_FW_LOAD_ADDRESS),
              STATUS_IO_TIMEOUT);
    ULONGLONG waited = plat_clock_now_us() - t0;
    EXPECT_GE(waited, 100000u);
    // The upper bound shows that the hanging transfer ends the attempt: a second transfer timing
    // out would take the total to 200 ms.
    EXPECT_LT(waited, 150000u);
    // The timed-out transfer must not stay outstanding, or it could complete later into a buffer
    // its caller has given up.
    EXPECT_EQ(plat_usb_in_flight(), 0);

    sim_usb_inject(dev_, SIM_USB_EP_CONTROL, SIM_USB_FAULT_HANG, 0);
    EXPECT_EQ(MpUsbDownloadFirmware(ad), STATUS_SUCCESS);
    EXPECT_TRUE(sim_usb_firmware(dev_).running);
}

TEST_F(FwDownloadTest, ControlTransfersNeedTheirRequestBlock)
{
    UCHAR reply[4];
    int before = plat_usb_control_count();
    // Makes the next allocation fail. The unchanged transfer count then shows that nothing was
    // sent to the device.
    plat_fail_at("mem", 1);
    EXPECT_EQ(MPUsbControlExt(ad, MP_FW_REQ_START, 0x9030, 0, reply, 4, TRUE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(plat_usb_control_count(), before);
    // Without its requests the target counts as disconnected, which is a different status from the
    // failed allocation above. TearDown frees them again, so a repeated call has to be harmless.
    MpUsbFreeAllRequests(ad);
    EXPECT_EQ(MPUsbControlExt(ad, MP_FW_REQ_START, 0x9030, 0, reply, 4, TRUE),
              STATUS_DEVICE_NOT_CONNECTED);
}

} // namespace
