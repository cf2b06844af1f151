// Antenna diversity: fast diversity (which LNA configuration is main and
// which alternative, from per-frame RSSI of both inputs) and slow diversity
// (cycling switched antenna configurations while the own network's beacons
// are weak).
#pragma once
#include "lmac/wyn_dev.h"
#include "lmac/wyn_rx.h"
#include "os/win_nwf/include/osdep.h"

// The LNA combining configuration the hardware layer reads and writes
// (members 197 and 198), byte for byte.
struct wyn_hal_antcomb_conf {
    UCHAR main_conf;
    UCHAR alt_conf;
    UCHAR fast_div_bias;
    UCHAR main_gaintb;
    UCHAR alt_gaintb;
    UCHAR div_group;
    CHAR lna1_lna2_delta;
    UCHAR keep_switch;
    UCHAR gain4a;                   // receive antenna switch; 0xF: leave the chip's field
    UCHAR gain4b;                   // transmit antenna switch; 0xF: leave
};
static_assert(sizeof(wyn_hal_antcomb_conf) == 10);

enum : UCHAR {
    WYN_LNA1_MINUS_LNA2 = 0,
    WYN_LNA2 = 1,
    WYN_LNA1 = 2,
    WYN_LNA1_PLUS_LNA2 = 3,
};

struct wyn_fast_antdiv {
    wyn_softc *sc;
    USHORT eval_count;
    USHORT frame_count;
    CHAR scanning;
    CHAR quick_pending;
    LONG main_sum, alt_sum;
    LONG low_rssi_thresh;
    UCHAR forced_bias;
    ULONG alt_recv, main_recv;
    CHAR rssi[4];                   // last average seen per LNA configuration
    CHAR rssi_main, rssi_first, rssi_second;
    CHAR alt_good;
    ULONG scan_start;               // ms of up-time
    CHAR quick_step;
    CHAR qs_main, qs_first, qs_second;
    CHAR first_ratio_good, second_ratio_good;
};

// What a frame tells fast diversity.
struct wyn_antdiv_frame {
    CHAR main_rssi;                 // chain-0 control RSSI
    CHAR alt_rssi;                  // chain-1 control RSSI
    UCHAR chain2;                   // bits 4-5 main configuration, 2-3 this frame's
    UCHAR moreaggr;
};

void wyn_fast_antdiv_set_delta(wyn_hal_antcomb_conf *conf);
void wyn_fast_antdiv_init(wyn_fast_antdiv *st, wyn_softc *sc, LONG low_rssi_thresh, UCHAR forced_bias);
void wyn_fast_antdiv_rx(wyn_fast_antdiv *st, const wyn_antdiv_frame *f);
bool wyn_fast_antdiv_alt_better(int group, int ratio, int A, int M, int X, int alt_avg, int main_avg, int low);
void wyn_fast_antdiv_set_bias(wyn_fast_antdiv *st, wyn_hal_antcomb_conf *conf, int ratio, int A);

struct wyn_slow_antdiv {
    wyn_softc *sc;
    UCHAR running;
    UCHAR held;
    ULONG state;                    // 0 watching, 1 scanning
    UCHAR ncfg, cur, prev, def;
    LONG rssi_thresh;
    ULONG watch_us, dwell_us;
    CHAR rssi[3 * 2];               // chain x 2 + configuration; -128 no reading
    ULONGLONG bcn_tsf[2];
    ULONGLONG switch_tsf;
    UCHAR bssid[6];
    os_sync_object lock;            // held across chip round trips: a waiting lock
};

void wyn_slow_antdiv_init(wyn_slow_antdiv *st, wyn_softc *sc, LONG rssi_thresh, ULONG watch_ms, ULONG dwell_ms);
void wyn_slow_antdiv_start_state(wyn_slow_antdiv *st, ULONG ncfg, const UCHAR bssid[6]);
void wyn_slow_antdiv_stop_state(wyn_slow_antdiv *st);
// One beacon of the own network: its address 3 and per-chain RSSI.
void wyn_slow_antdiv_rx(wyn_slow_antdiv *st, const UCHAR *hdr, ULONG len, const CHAR rssi_ctl[3]);
// The best configuration of one chain's row and the row's spread.
int wyn_antdiv_best_of(const CHAR *row, int ncfg, int *spread);

// The lower MAC's entries (vap up, down and listen; slots 243 and 244).
void wyn_slow_antdiv_start(wyn_softc *sc, const UCHAR bssid[6], ULONG ncfg);
void wyn_slow_antdiv_stop(wyn_softc *sc);
int wyn_slow_antdiv_pause(wyn_softc *sc);
int wyn_slow_antdiv_resume(wyn_softc *sc);
