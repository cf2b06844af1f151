// Beacons of the lower MAC: the beacon queue and notification at attach,
// beacon slots and timers, the per-vap beacon buffers, missed and stuck
// beacons, the beacon RSSI and filter switches, and the beacons built on the
// host and sent to the target on the beacon endpoint.
#pragma once
#include "hal/wyn_hal.h"
#include "lmac/wyn_dev.h"

// Beacon buffer records are wyn_buf records (lmac/wyn_txdesc.h): one per
// beaconing vap, on the device's free list while no vap holds it.
constexpr ULONG WYN_BEACON_BUFS = 8;
constexpr ULONG WYN_BSLOT_FREE = 255;
constexpr ULONG WYN_BEACON_HDR_LEN = 4;      // in front of a beacon on the beacon endpoint
constexpr ULONG WYN_BEACON_STUCK_MISSES = 72; // missed beacons before the target's beacon is stuck

// Interrupt bits of the beacon road.
constexpr ULONG WYN_INT_SWBA = 0x10000;
constexpr ULONG WYN_INT_RSSI_THR = 0x20000;
constexpr ULONG WYN_INT_BMISS = 0x40000;
constexpr ULONG WYN_INT_TIM_DTIM = 0x600000;

// sc_bstuck_cfg: stuck-beacon policy and attribution bits.
constexpr ULONG WYN_BSTUCK_CHAN = 0x1;
constexpr ULONG WYN_BSTUCK_CAP53 = 0x2;
constexpr ULONG WYN_BSTUCK_BUSY = 0x4;
constexpr ULONG WYN_BSTUCK_ALWAYS = 0x8;
constexpr ULONG WYN_BSTUCK_BY_CHIP = 1u << 30;
constexpr ULONG WYN_BSTUCK_BY_MEDIUM = 1u << 31;

// ---- Attach and detach --------------------------------------------------------------------------------
// The beacon queue's number, or -1.
int wyn_beaconq_setup(wyn_softc *sc);
// The beacon lock, the transmit-beacon notification and the beacon buffers.
void wyn_beacon_notify_init(wyn_softc *sc);
void wyn_beacon_notify_cleanup(wyn_softc *sc);

// ---- Beacon slots and timers -------------------------------------------------------------------------
enum : ULONG { WYN_BSLOT_ASSIGN = 0, WYN_BSLOT_RELEASE = 1, WYN_BSLOT_PRIMARY = 2 };
void wyn_bslot_update(wyn_softc *sc, ULONG kind, ULONG ifId);
// The first TBTT (TU) after tsf (microseconds) at least 5 ms away.
ULONG wyn_next_tbtt(ULONGLONG tsf, ULONG interval);
// reason 0 a vap's beaconing stops, 1 a vap comes up, 2 re-apply (ifId 255:
// all), 3 operating-mode change.
void wyn_beacon_config(wyn_softc *sc, ULONG reason, ULONG ifId);
void wyn_beacon_sync(wyn_softc *sc, ULONG ifId);
// 1, or 0 when the beacon queue's parameters could not be written.
int wyn_beaconq_config(wyn_softc *sc);
void wyn_beacon_timers_ap(wyn_softc *sc, ULONG next, ULONG interval);
void wyn_beacon_timers_ibss(wyn_softc *sc, ULONG next, ULONG interval);
// Programs the station timers from a vap's timing record; returns the next TBTT (TU).
ULONG wyn_sta_beacon_timers(wyn_softc *sc, const wyn_beacon_cfg *cfg, ULONG interval, ULONGLONG tsf);
// The timing record of a vap (255: the vap of the device's mode).
void wyn_beacon_get_config(wyn_softc *sc, ULONG ifId, wyn_beacon_cfg *cfg);

// ---- Beacon buffers, stuck beacons, RSSI and the beacon filter ---------------------------------------
// 0, 0xC000000D without the upper MAC's beacon callback, 0xC000009A when it
// gives no frame or no buffer is free.
int wyn_beacon_alloc(wyn_softc *sc, ULONG ifId);
void wyn_beacon_return(wyn_softc *sc, wyn_dev_vap *av);
int wyn_bstuck_confirm(wyn_softc *sc);
void wyn_bstuck_tasklet(wyn_softc *sc);
int wyn_hw_beacon_rssi_threshold_enable(wyn_softc *sc, ULONG threshold);
int wyn_hw_beacon_rssi_threshold_disable(wyn_softc *sc);
int wyn_bcn_rssi_filter_capable(wyn_softc *sc);
int wyn_get_bcnfilter_cfg(wyn_softc *sc);
int wyn_set_bmiss_flag(wyn_softc *sc);
void wyn_hw_bcn_filter_off(wyn_softc *sc);
void wyn_hw_bcn_filter_on(wyn_softc *sc);
void wyn_hw_beacon_filter_enable(wyn_softc *sc);
// rssi in 1/128 units, 295 for none.
void wyn_update_beacon_rssi(wyn_softc *sc, ULONG rssi);
void wyn_rssi_thresh_notify(wyn_softc *sc);

// ---- The beacon tasklet on the software beacon alert (descriptor road) ------------------------------
void wyn_beacon_tasklet(wyn_softc *sc);
// The vap's beacon buffer with its descriptor set up, or null.
wyn_buf *wyn_beacon_generate(wyn_softc *sc, ULONG ifId);
void wyn_beacon_setup_desc(wyn_softc *sc, wyn_dev_vap *av, wyn_buf *bf);
void wyn_beacon_send_now(wyn_softc *sc, ULONG ifId);

// ---- Shared by both beacon roads --------------------------------------------------------------------
struct wyn_busy_times {
    int valid;
    ULONG rx_clear, rx_frame, tx_frame; // percent of the cycles since the last read
};
wyn_busy_times wyn_beacon_busy_times(wyn_softc *sc);
// 1 raises the chip's busy-medium parameters, 0 restores them.
void wyn_beacon_busy_mitigation(wyn_softc *sc, int on);
// A miss makes the beacon stuck by the policy bits of sc_bstuck_cfg.
bool wyn_bstuck_by_policy(wyn_softc *sc);
// The antenna that received more beacons becomes the default.
void wyn_beacon_antenna(wyn_softc *sc);
// Bit 0 of the TIM's bitmap control (group frames buffered), when the TIM
// lies whole inside the beacon.
bool wyn_beacon_tim_mcast(const wyn_buf *bf);

// ---- Beacons built on the host --------------------------------------------------------------------------
wyn_buf *wyn_htc_beacon_generate(wyn_softc *sc, ULONG ifId);
void wyn_htc_beacon_tasklet(wyn_softc *sc, int *reset, ULONG tsfLow, ULONG tsfHigh, int missed);
void wyn_htc_beacon_start_adhoc(wyn_softc *sc, int *reset, ULONG ifId, int missed);
// Target beacon events: 1 stuck beacon, 2 busy-medium parameters off,
// 3 slot time, 5 transmit-beacon notification.
void wyn_tgt_beacon_event(wyn_softc *sc, ULONG event);
void wyn_wmi_beacon_stuck_internal(wyn_softc *sc);
