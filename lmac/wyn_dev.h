// The lower MAC's device as the layers above reach it.
#pragma once
#include "platform/types.h"

struct wyn_softc;

void wyn_stop(wyn_softc *sc);
BOOLEAN wyn_wow_enabled(wyn_softc *sc);
int wyn_set_wow_enable(wyn_softc *sc, int arg);
void wyn_rfkill_poll_enable(wyn_softc *sc, int on);
