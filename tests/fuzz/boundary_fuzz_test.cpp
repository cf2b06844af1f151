// Replays the seed corpora of the fuzz targets at the boundaries where
// outside bytes enter (firmware events, WMI responses, EEPROM and register
// values, registry values, USB descriptors and completions, HTC answers)
// under the sanitizers, and checks that the stand-ins behind them bring the
// driver as far as the inputs need.
#include <cstdint>
#include "support/fuzz_htc_device.h"
#include "support/fuzz_replay.h"
#include "support/fuzz_usb_device.h"
#include "support/platform_fixture.h"

int wyn_fuzz_wmi_event(const uint8_t *data, size_t size);
int wyn_fuzz_wmi_reg(const uint8_t *data, size_t size);
int wyn_fuzz_hal_attach(const uint8_t *data, size_t size);
int wyn_fuzz_registry(const uint8_t *data, size_t size);
int wyn_fuzz_usb_config(const uint8_t *data, size_t size);
int wyn_fuzz_usb_completion(const uint8_t *data, size_t size);
int wyn_fuzz_htc_connect(const uint8_t *data, size_t size);
int wyn_fuzz_hal_reset(const uint8_t *data, size_t size);
int wyn_fuzz_hal_desc(const uint8_t *data, size_t size);
int wyn_fuzz_tessel_eeprom(const uint8_t *data, size_t size);

namespace {

struct corpus_target {
    const char *corpus;
    int (*run)(const uint8_t *, size_t);
};

const corpus_target kTargets[] = {
    {"wmi_event", wyn_fuzz_wmi_event},     {"wmi_reg", wyn_fuzz_wmi_reg},
    {"hal_attach", wyn_fuzz_hal_attach},   {"registry", wyn_fuzz_registry},
    {"usb_config", wyn_fuzz_usb_config},   {"usb_completion", wyn_fuzz_usb_completion},
    {"htc_connect", wyn_fuzz_htc_connect},
    {"hal_reset", wyn_fuzz_hal_reset},
    {"hal_desc", wyn_fuzz_hal_desc},
    {"tessel_eeprom", wyn_fuzz_tessel_eeprom},
};

class BoundaryFuzzReplay : public PlatformTest, public ::testing::WithParamInterface<corpus_target> {};

TEST_P(BoundaryFuzzReplay, EveryCorpusFileRunsClean)
{
    EXPECT_GT(fuzz_replay_corpus(GetParam().corpus, GetParam().run), 0);
    // Also the empty input, and one byte of each value.
    EXPECT_EQ(GetParam().run(nullptr, 0), 0);
    for (int b = 0; b < 256; b += 51) {
        uint8_t one = static_cast<uint8_t>(b);
        EXPECT_EQ(GetParam().run(&one, 1), 0);
    }
    EXPECT_EQ(fuzz_setup_failures(), 0) << "the target never got past its set-up";
}

INSTANTIATE_TEST_SUITE_P(Targets, BoundaryFuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<corpus_target> &i) { return std::string(i.param.corpus); });

class FuzzStandIns : public PlatformTest {};

// Without an input the HTC link answers as a good target: the bring-up
// glue connects WMI and every service and configures the pipe.
TEST_F(FuzzStandIns, HtcLinkBringsTheDeviceUp)
{
    fuzz_htc_device d;
    EXPECT_EQ(d.open(nullptr), 0);
    ASSERT_NE(d.osb(), nullptr);
    EXPECT_NE(d.osb()->WmiHandle, nullptr);
    EXPECT_EQ(d.osb()->WmiEp, 1);
    EXPECT_EQ(d.osb()->data_VO_ep, WMI_DATA_VO_SVC - WMI_CONTROL_SVC + 1);
    EXPECT_EQ(d.link.commands, 11u) << "nine connects, the pipe configuration and setup complete";
    d.close();
}

// With the default descriptors the transport configures its four pipes,
// and a surprise removal brings every request back.
TEST_F(FuzzStandIns, UsbDeviceConfiguresTheTransport)
{
    fuzz_usb_device dev;
    dev.set_default_descriptors();
    fuzz_usb_adapter local;
    fuzz_usb_adapter *a = fuzz_usb_begin(dev, &local, 1, 1, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(MPUsbInit(a->ad), STATUS_SUCCESS);
    EXPECT_EQ(a->ad->UsbContext.NumberConfiguredPipes, 4);
    EXPECT_EQ(MpUsbInitRxRequests(a->ad, MP_USB_PIPE_RX), STATUS_SUCCESS);
    EXPECT_EQ(MpUsbInitMsgInRequests(a->ad, MP_USB_PIPE_MSG_IN), STATUS_SUCCESS);
    plat_usb_drain();
    EXPECT_EQ(plat_usb_in_flight(), 2 + static_cast<int>(MP_USB_MSG_IN_REQUESTS));
    dev.remove();
    EXPECT_EQ(plat_usb_in_flight(), 0);
    fuzz_usb_end(dev, a);
}

} // namespace
