// Antenna-configuration training: picks the receive configuration (LNA
// combination and antenna) and the transmit antenna by the average PHY rate
// each one gives, and remembers per access point which one heard its
// beacons best.
#pragma once
#include "lmac/wyn_dev.h"
#include "lmac/wyn_timer.h"
#include "os/win_nwf/include/osdep.h"

constexpr int WYN_ANTCFG_MAX = 12;
constexpr int WYN_ANTCFG_ROWS = 6;
constexpr int WYN_ANTCFG_ANT_ROWS = 3;
// Beacon transmitters remembered at most: the least recently heard one
// makes room for a new one.
constexpr USHORT WYN_ANTCFG_MAX_PEERS = 32;
constexpr ULONG WYN_ANTCFG_STATE_HDR = 24;
constexpr ULONG WYN_ANTCFG_PEER_REPLY = 18;

enum : UCHAR { WYN_ANTCFG_MODE_RESTART = 10, WYN_ANTCFG_MODE_FIXED = 15 };
enum : ULONG { WYN_ANTCFG_IDLE = 0, WYN_ANTCFG_MONITOR = 1, WYN_ANTCFG_TRAIN = 2 };
enum : UCHAR { WYN_ANTCFG_SKIPPED = 0x1, WYN_ANTCFG_ABANDONED = 0x2, WYN_ANTCFG_TRIED = 0x4 };

struct wyn_antcfg_row {
    char lna_name[16];
    char ant_name[8];
    UCHAR lna;
    UCHAR rx_switch;
    UCHAR tx_switch;
};

struct wyn_antcfg_stats {
    ULONG count;
    ULONG avg;
    ULONG ms;
    UCHAR flags;
};

struct wyn_antcfg_peer {
    wyn_antcfg_peer *next, *prev;
    ULONGLONG last_seen;
    UCHAR mac[6];
    UCHAR rssi[WYN_ANTCFG_MAX];
};

struct wyn_antcfg_hist {
    UCHAR best, best_ant;
    ULONG ms, seq;
};

struct wyn_antcfg {
    wyn_softc *sc;
    UCHAR mode;
    ULONG state;
    const wyn_antcfg_row *table;
    UCHAR nrows, nant;
    wyn_timer step_timer, monitor_timer, check_timer;
    // A timer's run counts only while it is armed: stopping clears the
    // mark under the lock instead of waiting for a run that may be waiting
    // for that lock.
    UCHAR step_armed, monitor_armed, check_armed;
    wyn_timer *in_cb;               // the timer whose run is under way (it re-arms by its result)
    UCHAR testing;
    wyn_antcfg_stats rx[WYN_ANTCFG_MAX];
    wyn_antcfg_stats mon;
    UCHAR skip[WYN_ANTCFG_MAX];
    UCHAR cur_rx, best;
    ULONG peak, peak75, peak50;
    UCHAR best_ant, prev_best_ant;
    ULONG measured;
    wyn_antcfg_stats tx[WYN_ANTCFG_MAX];
    UCHAR cur_tx, def_tx;
    ULONG tx_peak, tx_peak75, tx_abandoned;
    UCHAR check_count, check_limit;
    ULONGLONG last_stamp, train_start;
    UCHAR rotate;
    UCHAR bssid[8];
    wyn_antcfg_peer *head, *tail;
    USHORT npeers;
    wyn_antcfg_hist hist[8];
    UCHAR hist_ix;
    ULONG hist_seq;
    UCHAR fixed[5];                 // main LNA, alternative LNA, keep switch, rx switch, tx switch
    os_sync_object lock;
};

int wyn_antcfg_attach(wyn_softc *sc);
void wyn_antcfg_detach(wyn_softc *sc);
// A received frame: 802.11 header bytes, the chain-2 byte, the antenna
// byte and the PHY rate in kb/s.
void wyn_antcfg_rx_update(wyn_antcfg *ac, const UCHAR *hdr, ULONG len, UCHAR chain2, UCHAR antenna,
                          CHAR rssi0, UCHAR moreaggr, ULONG rate);
void wyn_antcfg_rate_hint(wyn_antcfg *ac, ULONG rate);
void wyn_antcfg_restart(wyn_antcfg *ac, const UCHAR bssid[6]);
void wyn_antcfg_stop_timers(wyn_antcfg *ac);
void wyn_antcfg_select_best(wyn_antcfg *ac, const UCHAR bssid[6]);
void wyn_antcfg_apply(wyn_antcfg *ac);
