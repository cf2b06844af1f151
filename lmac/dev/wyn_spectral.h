// Spectral scan: control of the chip's FFT engine, channel loading from the
// FFT reports, and the sample message each report becomes.
#pragma once
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/osdep.h"

struct wyn_rx_desc_status;

constexpr ULONG SPECTRAL_SAMP_MSG_LEN = 236;
constexpr ULONG SPECTRAL_HT20_LEN = 63;    // report length on a 20 MHz channel
constexpr ULONG SPECTRAL_HT40_LEN = 138;

// Request ids of spectral_control.
enum : ULONG {
    SPECTRAL_SET_PARAMS = 17,
    SPECTRAL_GET_PARAMS = 18,
    SPECTRAL_START_SCAN = 22,
    SPECTRAL_STOP_SCAN = 23,
    SPECTRAL_SET_DEBUG = 24,
    SPECTRAL_IS_ENABLED = 25,
    SPECTRAL_IS_ACTIVE = 26,
    SPECTRAL_CLASSIFY_SCAN = 27,
    SPECTRAL_START_CHAN_SCAN = 30,
    SPECTRAL_STOP_CHAN_SCAN = 31,
};

struct wyn_spectral_params {
    USHORT fft_period;
    USHORT scan_period;
    USHORT scan_count;
    ULONG short_report;
    ULONG rssi_x2;
};

// What the device configuration gives spectral scan.
struct wyn_spectral_config {
    USHORT scan_count;
    USHORT scan_period;
    USHORT fft_period;
    ULONG msg_limit;                // at most one message per 300 ms
    ULONG dc_mask_word;             // bits 1-2: low bits cleared in the DC bin
};

struct wyn_spectral_stats {
    ULONG phyerr_total;
    ULONG non_fft;
    ULONG too_short;
    ULONG reports_this_scan;
    ULONG reports_total;
    ULONG samples_sent;
    ULONGLONG clear_tsf;
};

struct wyn_spectral {
    // Waits on chip round trips: a waiting lock, never a spin lock.
    os_sync_object lock;
    wyn_spectral_stats stats;
    ULONG mode;                     // bit 2: 20/40 channel
    ULONG ctl_loading, ctl_chan;
    LONG ctl_nf;
    ULONG ext_loading, ext_chan;
    LONG ext_nf;
    CHAR ctl_thresh, ext_thresh;
    CHAR ctl_avg, ext_avg;
    ULONG ctl_samples, ext_samples;
    ULONG ctl_intf, ext_intf;
    ULONG ctl_duty, ext_duty;
    ULONG samples_this_scan;
    ULONG upper_is_ctl, upper_is_ext, lower_is_ctl, lower_is_ext;
    ULONG bin_count;
    ULONG expected_len;
    ULONG dc_bin;
    ULONG scan_started;
    ULONG classify;
    wyn_spectral_params params;
    ULONG geometry[5];
    ULONGLONG scan_start_tsf;
    ULONG last_tstamp;
    ULONG first_tstamp;
    LONG first_rssi;
    // The two scan flags: a requested scan, a channel scan's.
    ULONG scan_flag, chan_scan_flag;
    wyn_spectral_config cfg;
};

extern ULONG wyn_spectral_debug_level;

int spectral_attach(wyn_softc *sc);
void spectral_detach(wyn_softc *sc);
void spectral_clear_stats(wyn_softc *sc);
int spectral_control(wyn_softc *sc, ULONG id, PVOID in, ULONG inLength, PVOID out, ULONG *outLength);
int spectral_set_thresholds(wyn_softc *sc, ULONG which, ULONG value);
void start_spectral_scan(wyn_softc *sc);
void stop_current_scan(wyn_softc *sc);
int spectral_scan_enable(wyn_softc *sc);
ULONG get_eacs_control_duty_cycle(wyn_softc *sc);
ULONG get_eacs_extension_duty_cycle(wyn_softc *sc);

CHAR fix_rssi_inv_only(UCHAR v);
int fix_maxindex_inv_only(int v);
// A receive PHY error that carries an FFT report.
int wyn_is_spectral_phyerr(wyn_softc *sc, const UCHAR *data, const wyn_rx_desc_status *ds);
int wyn_process_spectraldata(wyn_softc *sc, const UCHAR *data, const wyn_rx_desc_status *ds, ULONGLONG tsf);
// The receive path: true when the frame was a spectral report (taken
// here; the caller drops it).
int wyn_spectral_rx(wyn_softc *sc, const UCHAR *data, const wyn_rx_desc_status *ds);
// Slots 235 and 236: start or stop under the lock.
void wyn_spectral_start_op_locked(wyn_softc *sc, bool start);
// After a channel or mode change: re-armed on the new channel while a scan runs.
void wyn_spectral_chan_changed(wyn_softc *sc);
