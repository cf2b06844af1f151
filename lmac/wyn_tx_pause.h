// Transmit pause: a vap pause holds U-APSD delivery and waits until no
// transmit-path operation runs; every transmit-path operation enters and
// leaves through the same pair of words.
#pragma once
#include "platform/types.h"

struct wyn_softc;

// Entry rule of a transmit-path operation: waits while a pauser holds the
// path, then counts the caller as running until wyn_tx_path_leave.
void wyn_tx_path_enter(wyn_softc *sc);
void wyn_tx_path_leave(wyn_softc *sc);

// Hold the transmit path: returns once no operation runs, with the pause
// word set; the old pause word is returned. Pausers are serialised by the
// caller (wyn_tx_vap_pause_txqs takes the pause lock).
LONG wyn_tx_pause_enter(wyn_softc *sc);
LONG wyn_tx_pause_leave(wyn_softc *sc);
void wyn_tx_vap_pause_txqs(wyn_softc *sc, ULONG ifId);
// pause 0 resumes U-APSD delivery once no vap stays paused; any other value
// pauses it and lets every running transmit-path operation finish.
void wyn_vap_txq_pause(wyn_softc *sc, ULONG ifId, ULONG pause);

// U-APSD delivery pause: no trigger is served while paused; the pause
// returns only after a running release has ended.
void wyn_uapsd_pause(wyn_softc *sc);
void wyn_uapsd_resume(wyn_softc *sc);
