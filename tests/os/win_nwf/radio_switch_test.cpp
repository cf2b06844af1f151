// The radio switch as the operating system sees it: a change the lower MAC
// reports becomes the adapter's radio state and a PHY-state indication
// with the new hardware reading; a report of the state already held
// changes nothing.
#include <gtest/gtest.h>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control.h"
#include "sim_adapter_fixture.h"

namespace {

// The hardware readings of the PHY-state indications since event number from.
std::vector<int> phy_states(size_t from)
{
    std::vector<int> out;
    for (const plat_ndis_event &e : plat_ndis_events_from(from))
        if (e.kind == PLAT_EV_STATUS && e.status == NDIS_STATUS_DOT11_PHY_STATE_CHANGED && e.buffer.size() > 8)
            out.push_back(e.buffer[8]);
    return out;
}

TEST_F(InitializedAdapterTest, SwitchChangesBecomeTheRadioState)
{
    wyn_softc *sc = ad->HwDevice->sc_dev;
    ASSERT_NE(sc, nullptr);
    ASSERT_NE(sc->sc_flags & WYN_F_HW_RADIO_ON, 0u);
    ASSERT_TRUE(wyn_hw_get_sw_radio_on(ad->HwDevice));

    const struct {
        const char *what;
        int off;
        bool change;
    } rows[] = {
        {"switched off", 1, true},
        {"off again", 1, false},
        {"switched on", 0, true},
        {"on again", 0, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const size_t from = plat_ndis_event_count();
        wyn_os_set_radio_bit(sc, r.off);
        plat_workitems_drain();
        EXPECT_EQ((sc->sc_flags & WYN_F_HW_RADIO_ON) ? 0 : 1, r.off);
        EXPECT_EQ(ad->RadioOn, r.off ? 0 : 1);
        EXPECT_EQ((ad->Flags & MP_ADAPTER_RADIO_OFF) ? 1 : 0, r.off);
        const std::vector<int> states = phy_states(from);
        if (r.change) {
            ASSERT_FALSE(states.empty()) << "the change is indicated";
            EXPECT_EQ(states.back(), r.off ? 0 : 1);
        } else {
            EXPECT_TRUE(states.empty());
        }
    }
}

} // namespace
