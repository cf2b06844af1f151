// The device features on a lower-MAC device attached over the real
// hardware layer and the simulated chip. A test may put recording members
// in the handle's slots that both families leave empty, or answer the
// capability query from a table; the OS block is started so that the
// features' timers run on the Common thread's drain over virtual time.
#pragma once
#include <string>
#include <vector>
#include "lmac/dev/wyn_features.h"
#include "os/win_nwf/include/os_timer.h"
#include "tests/lmac/lmac_fixture.h"

// The receive header of a frame of len bytes at 6 Mb/s, its chain signals
// left for the simulated antenna channel to fill.
inline std::vector<UCHAR> feature_rx_header(ULONG len)
{
    std::vector<UCHAR> b(40, 0);
    b[8] = static_cast<UCHAR>(len >> 8);
    b[9] = static_cast<UCHAR>(len);
    b[12] = 30;
    b[16] = b[17] = b[18] = 0x80;
    b[19] = 0xFF;
    b[20] = 0x0C;
    return b;
}

class FeatureTest : public LmacTest {
protected:
    void SetUp() override
    {
        LmacTest::SetUp();
        KeInitializeEvent(&osb->CommonThread.Event, SynchronizationEvent, FALSE);
        osb->TimersAccepted = 1;
        osb->OsState |= WYN_OS_STATE_STARTED;
        calls().clear();
    }

    // Lets the timers due within ms fire, 10 ms at a time, and runs them.
    void pass(ULONGLONG ms)
    {
        for (ULONGLONG t = 0; t < ms; t += 10) {
            plat_clock_advance_ms(10);
            MpCommonThreadDrain(osb, nullptr);
        }
    }

    // The image bytes of the LED settings.
    void led_pins(UCHAR link, UCHAR act, UCHAR conn, bool act_hi = true)
    {
        regimg[118] = link;
        regimg[119] = act;
        regimg[120] = conn;
        for (int i = 0; i < 3; ++i)
            regimg[121 + i] = act_hi ? 1 : 0;
    }
    void led_mode(UCHAR mode) { regimg[134] = mode; }

    // Whether an active-high LED on a GPIO pin is lit: the chip drives the
    // pin high (an input pin is dark).
    int pin(ULONG p) { return sim_chip_gpio_out(chip, p) == 1 ? 1 : 0; }

    // Names of the recording members called, in order.
    static std::vector<std::string> &calls()
    {
        static std::vector<std::string> c;
        return c;
    }
    static void note(const std::string &s) { calls().push_back(s); }
    static size_t index_of(const std::string &s)
    {
        for (size_t i = 0; i < calls().size(); ++i)
            if (calls()[i] == s)
                return i;
        return calls().size();
    }
};
