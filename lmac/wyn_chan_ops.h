// Vap state and mode operations, reset and channel change, calibration and
// the transmit-beacon and vap-info notifications: the operations the
// device's table holds for them and the routines they share.
#pragma once
#include "hal/wyn_hal.h"
#include "platform/types.h"

struct wyn_softc;
struct wyn_dev_vap;

// ---- Vap state operations and modes ----------------------------------------------------------
// Interface ids without a vap give STATUS_INVALID_PARAMETER. aid is the
// association id as the glue holds it (the chip takes its low 14 bits).
int wyn_vap_down(wyn_softc *sc, ULONG ifId, ULONG flags);
int wyn_vap_listen(wyn_softc *sc, ULONG ifId);
int wyn_vap_join(wyn_softc *sc, ULONG ifId, const UCHAR bssid[6], ULONG flags);
int wyn_vap_up(wyn_softc *sc, ULONG ifId, const UCHAR bssid[6], USHORT aid, ULONG flags);
void wyn_set_macmode(wyn_softc *sc, ULONG macmode);
void wyn_updateslot(wyn_softc *sc, ULONG slottime);
void wyn_set_dev_param(wyn_softc *sc, ULONG value);
void wyn_node_update_aggr(wyn_softc *sc, PVOID node, int keep, int uapsd);
int wyn_set_internal_reset_mode(wyn_softc *sc, ULONG on);
void wyn_set_green_ap(wyn_softc *sc, ULONG on);
BOOLEAN wyn_modes_include_ht(ULONG modes);

// ---- Reset and channel change ------------------------------------------------------------------
int wyn_reset_start(wyn_softc *sc, ULONG flush, ULONG tx_timeout, ULONG rx_timeout);
int wyn_reset(wyn_softc *sc);
int wyn_reset_end(wyn_softc *sc, ULONG restart_tx);
// The chip reset's failure reaches the caller (0 or STATUS_UNSUCCESSFUL).
int wyn_set_channel(wyn_softc *sc, const wyn_hal_channel *chan, ULONG tx_timeout, ULONG rx_timeout);
int wyn_chan_set(wyn_softc *sc, const wyn_hal_channel *chan, ULONG tx_timeout, ULONG rx_timeout);
void wyn_chan_mode_update(wyn_softc *sc, const wyn_hal_channel *chan);
void wyn_set_rx_chainmask(wyn_softc *sc, UCHAR mask);
// One-shot: the next set to the same frequency is skipped (when the
// transport's setting allows it).
void wyn_set_skip_same_chan(wyn_softc *sc);

// ---- Calibration ------------------------------------------------------------------------------
int wyn_calibrate_timer(PVOID sc);
// Restarts the bookkeeping (vap up): every time stamp now, every entry
// pending, the timer started when it is not running.
void wyn_cal_restart(wyn_softc *sc);

// ---- Notifications ---------------------------------------------------------------------------
typedef void (*wyn_tx_bcn_notify_fn)(PVOID arg, ULONG a, ULONG b);
typedef void (*wyn_vap_info_notify_fn)(PVOID arg, ULONG event, ULONG lo, ULONG hi);
void wyn_notify_tx_beacon_attach(wyn_softc *sc);
void wyn_notify_tx_beacon_detach(wyn_softc *sc);
int wyn_reg_notify_tx_bcn(wyn_softc *sc, wyn_tx_bcn_notify_fn fn, PVOID arg);
// Waits for every call still running; returns how many were running when
// the callback was cleared (0: none), or -1 without the module. Never
// called from the callback itself.
int wyn_dereg_notify_tx_bcn(wyn_softc *sc);
// Type 0 ORs *mask into the device's vap mask, type 1 clears its bits.
int wyn_set_vap_mask(wyn_softc *sc, ULONG type, const ULONG *mask);
void wyn_notify_tx_beacon(wyn_softc *sc);
void wyn_vap_info_attach(wyn_softc *sc, wyn_dev_vap *vap);
void wyn_vap_info_detach(wyn_softc *sc, wyn_dev_vap *vap);
int wyn_reg_vap_info_notify(wyn_softc *sc, ULONG ifId, ULONG mask, wyn_vap_info_notify_fn fn, PVOID arg);
int wyn_vap_info_update_notify(wyn_softc *sc, ULONG ifId, ULONG mask);
int wyn_dereg_vap_info_notify(wyn_softc *sc, ULONG ifId);
int wyn_vap_info_get(wyn_softc *sc, ULONG ifId, ULONG item, ULONG *out);
void wyn_vap_info_tsf_changed(wyn_dev_vap *vap, ULONG offset);
