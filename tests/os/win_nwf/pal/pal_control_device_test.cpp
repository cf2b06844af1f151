// The control device as its user-space client sees it: who may open it,
// HCI commands answered through the event queue once the AMP port is up,
// the buffer checks of every code, and registration by several adapters.
#include <gtest/gtest.h>
#include <string>
#include "support/zeroed.h"
#include "tests/os/win_nwf/pal/pal_host_fixture.h"
#include "umac/ieee80211_vap.h"

namespace {
// Drives the adapter's control device through the platform's open, ioctl and close calls and
// checks the status, returned length and output bytes. The fixture brings up the PAL, then
// registers the device, and leaves opening to the tests, which mostly share one handle in h_. An
// HCI command travels from the ioctl through the record queue to the PAL worker and comes back
// through the device's event queue; other tests feed the queues or the port's tables directly.
// Platform time stands still until auto-advance is turned on, which the test that needs worker
// cycles does first.
const char *const DEV = "\\\\.\\WYN_WIFIDEV.00";

class PalControlDeviceTest : public PalHostTest {
protected:
    void SetUp() override
    {
        PalHostTest::SetUp();
        init();
        register_device();
    }
    void TearDown() override
    {
        if (h_)
            plat_dev_close(h_);
        PalHostTest::TearDown();
    }
    // The handle is kept in h_, which TearDown closes, so a test that closes it itself must set h_
    // to null or it would be closed twice.
    plat_dev_handle *open()
    {
        EXPECT_EQ(plat_dev_open(DEV, PLAT_CALLER_ADMIN, &h_), STATUS_SUCCESS);
        return h_;
    }
    NTSTATUS ioctl(ULONG code, const std::vector<UCHAR> &in, std::vector<UCHAR> &out, ULONG_PTR *info)
    {
        // An empty vector goes down as a null pointer with length 0, since data() of an empty
        // vector need not be null.
        return plat_dev_ioctl(h_, code, in.empty() ? nullptr : in.data(), static_cast<ULONG>(in.size()),
                              out.empty() ? nullptr : out.data(), static_cast<ULONG>(out.size()), info);
    }
    // One queued event of the device, or an empty vector.
    std::vector<UCHAR> get_event()
    {
        // The buffer is MP_DEV_EVENT_MAX bytes long; an empty queue still succeeds, with info 0,
        // and resize then yields the empty vector.
        std::vector<UCHAR> out(MP_DEV_EVENT_MAX);
        ULONG_PTR info = 0;
        EXPECT_EQ(ioctl(MP_DEV_IOCTL_GET_EVENT, {}, out, &info), STATUS_SUCCESS);
        out.resize(info);
        return out;
    }

    plat_dev_handle *h_ = nullptr;
};

TEST_F(PalControlDeviceTest, OnlySystemAndAdministratorsOpenIt)
{
    struct {
        plat_caller who;
        NTSTATUS want;
    } cases[] = {
        {PLAT_CALLER_SYSTEM, STATUS_SUCCESS},
        {PLAT_CALLER_ADMIN, STATUS_SUCCESS},
        {PLAT_CALLER_USER, STATUS_ACCESS_DENIED},
    };
    for (const auto &c : cases) {
        plat_dev_handle *h = nullptr;
        EXPECT_EQ(plat_dev_open(DEV, c.who, &h), c.want) << c.who;
        EXPECT_EQ(h != nullptr, c.want == STATUS_SUCCESS);
        plat_dev_close(h);
    }
    EXPECT_EQ(plat_dev_sddl("\\Device\\WYN_WIFIDEV.00"), MP_DEV_SDDL);
}

// A command waits in the record queue until the port-up record, then comes
// back as an event in the device's queue, one record per 50 ms cycle.
TEST_F(PalControlDeviceTest, HciCommandIsAnsweredThroughEventQueueAfterPortUp)
{
    plat_clock_set_auto_advance(true);
    open();
    std::vector<UCHAR> none;
    ULONG_PTR info = 1;
    ASSERT_EQ(ioctl(MP_DEV_IOCTL_HCI_COMMAND, version_command(), none, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 0u);
    ASSERT_TRUE(wait_until([&] { return worker_running(); }, 1000));
    // NdisMSleep counts microseconds: 1 s of platform time is about 20 worker cycles of 50 ms,
    // ample for a premature answer to show up.
    NdisMSleep(1000000);
    EXPECT_TRUE(get_event().empty()) << "answered before the AMP port is up";

    const ULONGLONG before = plat_clock_now_us();
    post_port_up();
    std::vector<UCHAR> e;
    // Each poll takes the event off the queue, so the predicate keeps it in e; a second read
    // afterwards would not return it again.
    ASSERT_TRUE(wait_until([&] { return !(e = get_event()).empty(); }, 5000));
    const ULONGLONG took = plat_clock_now_us() - before;
    // Two records are run, the port-up one and the waiting command, at one per 50 ms cycle: at
    // least 2 x 50 ms = 100000 us. The upper bound allows four more cycles.
    EXPECT_GE(took, 100000u);
    EXPECT_LE(took, 300000u);
    EXPECT_TRUE(is_version_answer(e.data(), e.size()));
    EXPECT_EQ(e.size(), 2u + e[1]);
}

TEST_F(PalControlDeviceTest, EventLargerThanOutputStaysQueued)
{
    open();
    UCHAR ev[2 + 20 + PAL_SINK_HEADROOM] = {};
    UCHAR *e = ev + PAL_SINK_HEADROOM;
    e[0] = 0x0E;
    e[1] = 20;
    for (int i = 0; i < 20; ++i)
        e[2 + i] = static_cast<UCHAR>(i + 1);
    ASSERT_EQ(MpDevQueueEvent(ctx(), e, 22), STATUS_SUCCESS);

    // The rows share the one queued event, so their order matters: reads with 0, 8 and 21 bytes
    // are refused and leave it queued, the first 22 takes it and the second finds the queue empty.
    struct {
        ULONG out;
        NTSTATUS want;
        ULONG_PTR info;
    } cases[] = {
        {0, STATUS_BUFFER_TOO_SMALL, 0},
        {8, STATUS_BUFFER_TOO_SMALL, 0},
        {21, STATUS_BUFFER_TOO_SMALL, 0},
        {22, STATUS_SUCCESS, 22},
        {22, STATUS_SUCCESS, 0}, // the queue is empty now
    };
    for (const auto &c : cases) {
        // Eight guard bytes follow the length the driver is told, and info starts at 99 so that a
        // refused read has to clear it.
        std::vector<UCHAR> out(c.out + 8, 0x77);
        ULONG_PTR info = 99;
        EXPECT_EQ(plat_dev_ioctl(h_, MP_DEV_IOCTL_GET_EVENT, nullptr, 0, c.out ? out.data() : nullptr, c.out, &info),
                  c.want)
            << c.out;
        EXPECT_EQ(info, c.info) << c.out;
        for (ULONG i = c.out; i < out.size(); ++i) {
            ASSERT_EQ(out[i], 0x77) << "written past the output buffer at " << i;
        }
        if (c.info) {
            EXPECT_EQ(0, std::memcmp(out.data(), e, 22));
        }
    }
}

TEST_F(PalControlDeviceTest, UnknownCodesFailAndReturnNothing)
{
    open();
    for (ULONG code : {0x222138u, 0x22210Cu, 0x222101u, 0x220000u, 0x2A04E8u, 0x9C402408u}) {
        std::vector<UCHAR> in(8, 1), out(64, 0x5A);
        ULONG_PTR info = 99;
        EXPECT_EQ(ioctl(code, in, out, &info), STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
        EXPECT_EQ(info, 0u) << std::hex << code;
        for (UCHAR b : out) {
            ASSERT_EQ(b, 0x5A);
        }
    }
}

TEST_F(PalControlDeviceTest, ShortBuffersAreRefusedBeforeAnythingIsWritten)
{
    open();
    // Where both lengths count, one row is short by a single byte on each side: 32/39 and 31/40
    // for the table, 4/3 and 3/4 for the bus data. TEST_LINK reports a short buffer with another
    // status than the rest.
    struct {
        ULONG code;
        ULONG in;
        ULONG out;
        NTSTATUS want;
    } cases[] = {
        {MP_DEV_IOCTL_TEST_LINK, 1, 1, STATUS_BUFFER_TOO_SMALL},
        {MP_DEV_IOCTL_TEST_LINK, 0, 2, STATUS_BUFFER_TOO_SMALL},
        {MP_DEV_IOCTL_STATION_ADDRESS, 0, 15, STATUS_BUFFER_OVERFLOW},
        {MP_DEV_IOCTL_VAP_TABLE, 32, 39, STATUS_BUFFER_OVERFLOW},
        {MP_DEV_IOCTL_VAP_TABLE, 31, 40, STATUS_BUFFER_OVERFLOW},
        {MP_DEV_IOCTL_BUS_DATA, 4, 3, STATUS_BUFFER_OVERFLOW},
        {MP_DEV_IOCTL_BUS_DATA, 3, 4, STATUS_BUFFER_OVERFLOW},
        {MP_DEV_IOCTL_VAP_PARAM, 0, 0, STATUS_BUFFER_OVERFLOW},
    };
    for (const auto &c : cases) {
        std::vector<UCHAR> in(c.in, 0), out(c.out + 16, 0x5A);
        ULONG_PTR info = 99;
        EXPECT_EQ(plat_dev_ioctl(h_, c.code, c.in ? in.data() : nullptr, c.in, c.out ? out.data() : nullptr, c.out,
                                 &info),
                  c.want)
            << std::hex << c.code << " " << c.in << "/" << c.out;
        EXPECT_EQ(info, 0u);
        for (UCHAR b : out) {
            ASSERT_EQ(b, 0x5A) << std::hex << c.code;
        }
    }
}

// 0x220154 looks the default port's per-SSID signal table up by all 32 SSID
// bytes, whatever the adapter-request setting: the last matching entry of
// the 100 answers with its three chain signals and its word, and a key
// without one comes back cleared.
TEST_F(PalControlDeviceTest, SignalTableAnswersTheLastEntryOfTheSsid)
{
    MP_PORT *port = add_port(MP_PORT_TYPE_EXTSTA);
    auto *vap = zeroed<ieee80211vap>();
    port->Vap = vap;
    auto put = [&](int i, const std::string &ssid, UCHAR rssi, ULONG word) {
        ieee80211_ssid_signal &e = vap->vap_ssid_signal[i];
        std::memcpy(e.ssid, ssid.data(), ssid.size());
        e.ssid_len = static_cast<UCHAR>(ssid.size());
        for (int c = 0; c < 3; ++c)
            e.rssi[c] = static_cast<UCHAR>(rssi + c);
        e.word = word;
    };
    // Entries 3 and 7 share a name, so 7 must win; homenet must not be taken for home; entry 99 is
    // the last slot and its 32-byte name leaves no room for a terminator.
    put(3, "home", 0x20, 0x01020304);
    put(7, "home", 0x30, 0x0A0B0C0D);
    put(9, "homenet", 0x40, 0x11223344);
    put(99, std::string(32, 'z'), 0x50, 0x55667788);
    vap->vap_ssid_signal_count = 10; // the table's count bounds no search
    adapter->ControlDeviceSwitch = 0;
    open();
    // The tail is three chain signals, a zero byte and the word in little-endian order: 0x0A0B0C0D
    // reads 0D 0C 0B 0A. The key hom is only a prefix of stored names and finds nothing.
    const struct {
        std::string key;
        bool found;
        std::vector<UCHAR> tail; // answer bytes 32 to 39
    } rows[] = {
        {"home", true, {0x30, 0x31, 0x32, 0, 0x0D, 0x0C, 0x0B, 0x0A}},
        {"homenet", true, {0x40, 0x41, 0x42, 0, 0x44, 0x33, 0x22, 0x11}},
        {std::string(32, 'z'), true, {0x50, 0x51, 0x52, 0, 0x88, 0x77, 0x66, 0x55}},
        {"hom", false, std::vector<UCHAR>(8, 0)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.key);
        std::vector<UCHAR> in(32, 0), out(40, 0x5A);
        std::memcpy(in.data(), r.key.data(), r.key.size());
        ULONG_PTR info = 0;
        ASSERT_EQ(ioctl(MP_DEV_IOCTL_VAP_TABLE, in, out, &info), STATUS_SUCCESS);
        EXPECT_EQ(info, 40u);
        EXPECT_EQ(std::vector<UCHAR>(out.begin(), out.begin() + 32), r.found ? in : std::vector<UCHAR>(32, 0));
        EXPECT_EQ(std::vector<UCHAR>(out.begin() + 32, out.end()), r.tail);
    }
    // The vap is the test's own memory, so the port lets go of it before it is freed and before
    // teardown works on the adapter.
    port->Vap = nullptr;
    ::operator delete(vap);
}

// The two neither-method codes read and write the caller's memory only
// within the buffers the caller handed over.
TEST_F(PalControlDeviceTest, NeitherMethodBuffersAreProbed)
{
    open();
    ULONG selector = 8;
    UCHAR out[4] = {};
    ULONG_PTR info = 0;
    EXPECT_EQ(plat_dev_ioctl(h_, MP_DEV_IOCTL_BUS_DATA, &selector, 4, out, 4, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 4u);
    // Lengths that claim more than the caller owns are refused by the probe.
    UCHAR small[2] = {};
    EXPECT_EQ(plat_dev_ioctl(h_, MP_DEV_IOCTL_VAP_PARAM, nullptr, 1, nullptr, 0, &info), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(plat_dev_ioctl(h_, MP_DEV_IOCTL_BUS_DATA, &selector, 4, nullptr, 4, &info), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(plat_dev_ioctl(h_, MP_DEV_IOCTL_BUS_DATA, small, 2, out, 4, &info), STATUS_BUFFER_OVERFLOW);
}

TEST_F(PalControlDeviceTest, CloseEmptiesBothQueues)
{
    open();
    // The initialiser puts four zero bytes before the event, which lines up with the pointer
    // passed below only while PAL_SINK_HEADROOM is 4.
    UCHAR buf[PAL_SINK_HEADROOM + 8] = {0, 0, 0, 0, 0x0E, 0x02, 0x01, 0x00};
    ASSERT_EQ(MpDevQueueEvent(ctx(), buf + PAL_SINK_HEADROOM, 4), STATUS_SUCCESS);
    ASSERT_EQ(MpDevQueueAclData(ctx(), buf + PAL_SINK_HEADROOM, 4), STATUS_SUCCESS);
    plat_dev_close(h_);
    h_ = nullptr;
    open();
    EXPECT_TRUE(get_event().empty());
    std::vector<UCHAR> out(MP_DEV_ACL_MAX);
    ULONG_PTR info = 1;
    EXPECT_EQ(ioctl(MP_DEV_IOCTL_GET_ACL, {}, out, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 0u);
}

TEST_F(PalControlDeviceTest, RecordLengthLimit)
{
    std::vector<UCHAR> payload(PAL_RECORD_PAYLOAD_MAX + 1, 0);
    // 388 bytes is the longest payload taken; 389 gives 0x12, and the caller of an oversized HCI
    // command sees STATUS_INVALID_PARAMETER instead.
    EXPECT_EQ(MpPalQueueRecord(ctx(), PAL_REC_CONTROL, MP_DEV_IOCTL_ACTIVITY, payload.data(), 388), 0u);
    EXPECT_EQ(MpPalQueueRecord(ctx(), PAL_REC_CONTROL, MP_DEV_IOCTL_ACTIVITY, payload.data(), 389), 0x12u);
    open();
    std::vector<UCHAR> none;
    ULONG_PTR info = 0;
    EXPECT_EQ(ioctl(MP_DEV_IOCTL_HCI_COMMAND, payload, none, &info), STATUS_INVALID_PARAMETER);
}

TEST_F(PalControlDeviceTest, SecondAdapterKeepsTheDeviceAndBecomesCurrent)
{
    char handle2 = 0;
    MP_ADAPTER *second = nullptr;
    ASSERT_EQ(MpAllocateAdapter(&handle2, &second), NDIS_STATUS_SUCCESS);
    // Same driver handle and mutex as the first adapter: the registration joins the existing
    // device, so the count stays at 1.
    ASSERT_EQ(MpDevRegister(&driver_handle_, second, &mutex_), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(plat_ndis_control_devices(), 1);
    // The first adapter leaves by hand, and registered_ is cleared so that TearDown does not
    // unregister it again.
    MpDevUnregister(adapter, &mutex_);
    registered_ = false;
    EXPECT_TRUE(plat_dev_exists(DEV));
    // The second adapter answers the adapter requests now (its request
    // setting is off).
    open();
    std::vector<UCHAR> out(16, 0);
    ULONG_PTR info = 0;
    EXPECT_EQ(ioctl(MP_DEV_IOCTL_STATION_ADDRESS, {}, out, &info), STATUS_NOT_SUPPORTED);
    plat_dev_close(h_);
    h_ = nullptr;
    // The last adapter's unregistration removes the device; the handle is closed before it and the
    // adapter is freed after it.
    MpDevUnregister(second, &mutex_);
    EXPECT_FALSE(plat_dev_exists(DEV));
    MpFreeAdapter(second);
}
} // namespace
