// Holding the chip awake around an operation, the chip's power state as far
// as attach and stop change it, and the radio and presence operations.
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"

void wyn_pwrsave_set_state(wyn_softc *sc, ULONG state)
{
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_set_power_mode && !(sc->sc_flags2 & WYN_F2_REMOVED))
        h->ops.wh_set_power_mode(h, state, 1);
    sc->sc_pwrsave.state = state;
}

void wyn_power_wake(wyn_softc *sc)
{
    bool held = OS_SYNC_LOCK(&sc->sc_pwrsave_lock, __func__, __LINE__) == OS_LOCK_HELD;
    if (InterlockedIncrement(&sc->sc_pwrsave.hold_count) == 1 && held) {
        sc->sc_pwrsave.restore_state = sc->sc_pwrsave.state;
        if (sc->sc_pwrsave.state != 0)
            wyn_pwrsave_set_state(sc, 0);
    }
    if (held)
        OS_SYNC_UNLOCK(&sc->sc_pwrsave_lock);
}

void wyn_power_release(wyn_softc *sc)
{
    bool held = OS_SYNC_LOCK(&sc->sc_pwrsave_lock, __func__, __LINE__) == OS_LOCK_HELD;
    if (InterlockedDecrement(&sc->sc_pwrsave.hold_count) == 0 && held) {
        sc->sc_pwrsave.restoring = 1;
        if (sc->sc_pwrsave.restore_state != sc->sc_pwrsave.state)
            wyn_pwrsave_set_state(sc, sc->sc_pwrsave.restore_state);
        sc->sc_pwrsave.restoring = 0;
        if (sc->sc_pwrsave.hold_count != 0)
            DbgPrint("%s: ps count error!\n", __func__);
    }
    if (held)
        OS_SYNC_UNLOCK(&sc->sc_pwrsave_lock);
}

// Full sleep now, or when the last hold is released.
void wyn_pwrsave_fullsleep(wyn_softc *sc)
{
    if (OS_SYNC_LOCK(&sc->sc_pwrsave_lock, __func__, __LINE__) != OS_LOCK_HELD)
        return;
    if (sc->sc_pwrsave.hold_count == 0)
        wyn_pwrsave_set_state(sc, 1);
    else
        sc->sc_pwrsave.restore_state = 1;
    OS_SYNC_UNLOCK(&sc->sc_pwrsave_lock);
}

int wyn_get_sw_radio_on(wyn_softc *sc) { return (sc->sc_flags & WYN_F_SW_RADIO_ON) ? 1 : 0; }
int wyn_get_hw_radio_on(wyn_softc *sc) { return (sc->sc_flags & WYN_F_HW_RADIO_ON) ? 1 : 0; }

void wyn_set_sw_radio_on(wyn_softc *sc, int on)
{
    if (on & 1)
        sc->sc_flags |= WYN_F_SW_RADIO_ON;
    else
        sc->sc_flags &= ~WYN_F_SW_RADIO_ON;
}

void wyn_set_invalid(wyn_softc *sc)
{
    sc->sc_flags |= WYN_F_INVALID;
    sc->sc_flags2 |= WYN_F2_REMOVED;
}

int wyn_check_hw_present(wyn_softc *sc) { return hal_detect_card_present(sc) ? 1 : 0; }
