// The simulated adapter's stream framing on its own: what it accepts from
// the transmit pipe, what it reports, and how it packs receive transfers.
#include <gtest/gtest.h>
#include "sim/sim_usb_stream.h"
#include "support/platform_fixture.h"

namespace {

// Lays out one transmit record: length and tag, each low byte first, then len payload bytes
// counting up from 0 and wrapping after 255. No padding is added, so a caller that puts another
// record behind it must supply the bytes up to the next multiple of 4.
std::vector<UCHAR> tx_record(ULONG len, USHORT tag = SIM_USB_TX_TAG)
{
    std::vector<UCHAR> r{static_cast<UCHAR>(len), static_cast<UCHAR>(len >> 8), static_cast<UCHAR>(tag),
                         static_cast<UCHAR>(tag >> 8)};
    for (ULONG i = 0; i < len; ++i)
        r.push_back(static_cast<UCHAR>(i));
    return r;
}

std::vector<UCHAR> cat(std::initializer_list<std::vector<UCHAR>> parts)
{
    std::vector<UCHAR> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(UsbStreamSim, TransmitTransfersAreCheckedRecordByRecord)
{
    struct Row {
        const char *name;
        std::vector<UCHAR> transfer;
        bool ok;
        // A refused transfer still yields the frames unpacked ahead of the fault, so this can be 1
        // where ok is false.
        size_t frames;
    };
    // A 101-byte frame ends at 4 + 101 = 105; three bytes bring the next record to 108.
    std::vector<UCHAR> pad3(3, 0);
    // Four rows have a good tag but wrong sizes: a header claiming 10 bytes with 2 present, three
    // bytes left after the last record, a second record at 105 instead of 108, and a header with 2
    // of its 4 bytes.
    const Row rows[] = {
        {"one record", tx_record(100), true, 1},
        {"two records, padded between", cat({tx_record(101), pad3, tx_record(50)}), true, 2},
        {"largest frame", tx_record(1590), true, 1},
        {"empty", {}, false, 0},
        {"bad tag", tx_record(8, 0x4E00), false, 0},
        {"frame above 1590", tx_record(1591), false, 0},
        {"record runs past the end", std::vector<UCHAR>{10, 0, 0x7E, 0x69, 1, 2}, false, 0},
        {"padding after the last record", cat({tx_record(101), pad3}), false, 1},
        {"missing padding between", cat({tx_record(101), tx_record(50)}), false, 1},
        {"header cut", cat({tx_record(4), std::vector<UCHAR>{1, 0}}), false, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<sim_usb_tx_frame> frames;
        std::string problem;
        EXPECT_EQ(sim_usb_tx_unpack(r.transfer.data(), static_cast<ULONG>(r.transfer.size()), &frames, &problem),
                  r.ok);
        EXPECT_EQ(frames.size(), r.frames);
        EXPECT_EQ(problem.empty(), r.ok);
    }
}

TEST(UsbStreamSim, ReceiveTransfersAreFullUntilTheLast)
{
    // Each of the five takes 4 + 3,256 = 3,260 bytes and needs no padding, so they end at 16,300,
    // and the 201-byte frame starts 84 bytes before the first transfer is full.
    std::vector<std::vector<UCHAR>> frames(5, std::vector<UCHAR>(3256, 1));
    frames.push_back(std::vector<UCHAR>(201, 2));
    frames.push_back(std::vector<UCHAR>(10, 3));
    auto t = sim_usb_rx_pack(frames);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].size(), 16384u);
    // 16,300 + 4 + 201 + 3 - 16,384 = 124 bytes of rest, then 4 + 10 + 2.
    EXPECT_EQ(t[1].size(), 124u + 16u);
    // A record may be split where a transfer ends: its header and 80 payload bytes are here, the
    // other 121 and 3 of padding open the next transfer.
    EXPECT_EQ(t[0][16300], 201);
    EXPECT_EQ(t[0][16302], 0x00);
    EXPECT_EQ(t[0][16303], 0x4E);
    EXPECT_EQ(t[1][124], 10);
}

// A malformed transfer reaching the device is a violation of the device,
// which every test on it checks.
class UsbStreamSimDevice : public PlatformTest {};

TEST_F(UsbStreamSimDevice, AMalformedTransferIsAViolationOfTheDevice)
{
    sim_usb_device *dev = sim_usb_create();
    sim_usb_stream *s = sim_usb_stream_create(dev);
    // The sink lambda captures nothing, so the list it fills is static, and it is cleared because
    // it outlives one run of the test.
    static std::vector<std::vector<UCHAR>> seen;
    seen.clear();
    sim_usb_stream_set_tx_sink(
        s, [](void *, const UCHAR *f, ULONG n) { seen.emplace_back(f, f + n); }, nullptr);
    // 4 + 3 + 1 = 8 puts the second record on its boundary.
    std::vector<UCHAR> good = cat({tx_record(3), std::vector<UCHAR>(1, 0), tx_record(2)});
    sim_usb_stream_parse_tx(s, good.data(), static_cast<ULONG>(good.size()));
    std::vector<UCHAR> bad = tx_record(5, 0x1234);
    sim_usb_stream_parse_tx(s, bad.data(), static_cast<ULONG>(bad.size()));
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(sim_usb_stream_tx_batches(s), std::vector<ULONG>{2});
    ASSERT_EQ(sim_usb_stream_violations(s).size(), 1u);
    EXPECT_EQ(sim_usb_violations(dev), sim_usb_stream_violations(s));
    // The bad transfer came second and is named 1, as the count starts at 0.
    EXPECT_NE(sim_usb_violations(dev)[0].find("transfer 1"), std::string::npos);
    // Frames the receive stream cannot carry, and messages the pipe cannot.
    std::vector<UCHAR> big(3853), msg(65);
    // One byte more than the 3,852 that the packing test below gets through. This frame and the
    // message each add a violation and queue nothing for the host.
    sim_usb_stream_send_frame(s, big.data(), 3853);
    sim_usb_stream_send_message(s, msg.data(), 65);
    EXPECT_EQ(sim_usb_stream_violations(s).size(), 3u);
    EXPECT_TRUE(sim_usb_stream_rx_transfers(s).empty());
    sim_usb_stream_destroy(s);
    sim_usb_destroy(dev);
}

// Receive packing: frames sent while the transfer before them still waits
// for the host's read ride in it while they fit; a read takes what is there.
TEST_F(UsbStreamSimDevice, ReceiveFramesWaitingForTheReadShareItsTransfer)
{
    struct Step {
        std::vector<ULONG> send; // frame lengths sent before the read
        std::vector<std::vector<ULONG>> reads; // what each read then finds
    };
    struct Row {
        const char *name;
        bool packing;
        bool injected; // a block queued by hand first: never joined
        std::vector<Step> steps;
    };
    // Four 3,852-byte frames take 4 x 3,856 = 15,424 bytes; a fifth would reach 19,280, over
    // 16,384, so it opens a second transfer.
    const Row rows[] = {
        {"waiting frames share one read", true, false, {{{100, 200, 301}, {{100, 200, 301}}}}},
        {"a read taken is closed", true, false, {{{100}, {{100}}}, {{50, 60}, {{50, 60}}}}},
        {"up to the transfer's size", true, false,
         {{{3852, 3852, 3852, 3852, 3852}, {{3852, 3852, 3852, 3852}, {3852}}}}},
        {"packing off: a transfer per frame", false, false, {{{100, 200}, {{100}, {200}}}}},
        {"a block queued by hand stays alone", true, true, {{{100, 200}, {{8}, {100, 200}}}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_usb_device *dev = sim_usb_create();
        sim_usb_stream *s = sim_usb_stream_create(dev);
        sim_usb_stream_set_rx_packing(s, r.packing);
        sim_usb_plug(dev);
        void *ctx = nullptr;
        // The test plays the host and reads through the attached device's operations, so the
        // device has to be plugged in first.
        const plat_usb_device_ops *ops = plat_usb_attached(&ctx);
        ASSERT_NE(ops, nullptr);
        if (r.injected) {
            // An 8-byte frame in the receive layout, 4 + 8 = 12 bytes, put on the endpoint without
            // going through the stream.
            std::vector<UCHAR> own(12, 0);
            own[0] = 8;
            own[3] = 0x4E;
            sim_usb_queue_in(dev, SIM_USB_EP_RX, own.data(), static_cast<ULONG>(own.size()));
        }
        ULONG reads = 0;
        for (const Step &st : r.steps) {
            for (ULONG len : st.send) {
                std::vector<UCHAR> f(len, static_cast<UCHAR>(len));
                sim_usb_stream_send_frame(s, f.data(), len);
            }
            for (const std::vector<ULONG> &want : st.reads) {
                std::vector<UCHAR> buf(SIM_USB_RX_TRANSFER);
                // Room in the buffer on the way in, bytes received on the way out; the walk below
                // stops at it.
                ULONG n = SIM_USB_RX_TRANSFER;
                USBD_STATUS usbd = 0;
                ASSERT_EQ(ops->transfer(ctx, SIM_USB_EP_RX, buf.data(), &n, &usbd), STATUS_SUCCESS);
                ++reads;
                std::vector<ULONG> got;
                for (ULONG pos = 0; pos + 4 <= n;) {
                    const ULONG len = buf[pos] | buf[pos + 1] << 8;
                    EXPECT_EQ(buf[pos + 3], 0x4E);
                    got.push_back(len);
                    // Rounds up to the next record: for 301, (4 + 301 + 3) & ~3 = 308.
                    pos += (4 + len + 3) & ~3u;
                }
                EXPECT_EQ(got, want);
            }
            // The listed reads must have emptied the endpoint, so a surplus transfer shows here.
            EXPECT_EQ(sim_usb_in_queued(dev, SIM_USB_EP_RX), 0u);
        }
        EXPECT_EQ(sim_usb_in_answered(dev, SIM_USB_EP_RX), reads);
        EXPECT_TRUE(sim_usb_stream_violations(s).empty());
        sim_usb_unplug(dev);
        sim_usb_stream_destroy(s);
        sim_usb_destroy(dev);
    }
}

} // namespace
