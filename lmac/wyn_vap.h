// The lower MAC's vap record and its operations (attach, detach,
// configuration, beacon stop), the scan start and end operations, and the
// vap state operations as far as the glue calls them.
#pragma once
#include "lmac/wyn_txdesc.h"
#include "platform/ke.h"

struct wyn_softc;
struct wyn_buf;
struct wyn_rate_vap;

struct wyn_dev_vap_config {
    ULONG fixed_rate_set;   // 0 at attach
    ULONG fixed_retry_set;  // four retry counts of 3 at attach
    ULONG node_word;        // low byte taken by each new node's rate control
};

struct wyn_dev_vap {
    PVOID av_ieee;              // the upper-MAC vap
    ULONG av_opmode;            // 0 IBSS, 1 STA, 6 HOSTAP, 8 MONITOR
    wyn_buf *av_bcbuf;
    LONG av_bslot;
    struct {
        KSPIN_LOCK lock;
        PVOID head;
        ULONG depth;
    } av_mcastq;
    wyn_txq av_mcast_txq;       // the descriptor road's multicast frames for the CAB queue
    wyn_rate_vap *av_rc;
    wyn_dev_vap_config av_config;
    volatile LONG av_beacon_stopping;
    volatile LONG av_beacon_busy;
    ULONG av_info_registered;
    // Vap state: up since vap up, the BSSID it came up with, its
    // vap-info registration record, and its beacon TSF offset in TU.
    UCHAR av_up;
    UCHAR av_bssid[6];
    struct wyn_vap_info *av_vap_info;
    ULONGLONG av_tsfadjust;
    // The fixed beacon rate the upper MAC asked for (index valid when set)
    // and its short-preamble wish.
    USHORT av_beacon_rateix;
    UCHAR av_beacon_rate_set;
    UCHAR av_beacon_shpre;
};

constexpr ULONG WYN_MAX_VAPS = 8;
constexpr ULONG WYN_SC_STA_AP = 1u << 16;     // a station vap runs the hardware as an AP
constexpr ULONG WYN_SC_STAGGER_BEACONS = 1u << 20;
constexpr ULONG WYN_SC2_FULL_RESET_PENDING = 1u << 11;

int wyn_vap_attach(wyn_softc *sc, ULONG ifId, PVOID upperVap, ULONG devOpmode, ULONG vapOpmode, ULONG staAp);
int wyn_vap_detach(wyn_softc *sc, ULONG ifId);
int wyn_vap_config(wyn_softc *sc, ULONG ifId, const ULONG config[3]);
int wyn_vap_beacon_stop(wyn_softc *sc, ULONG ifId);
void wyn_scan_start(wyn_softc *sc);
void wyn_scan_end(wyn_softc *sc);
// The vap record of an interface id, or null.
wyn_dev_vap *wyn_dev_vap_of(wyn_softc *sc, ULONG ifId);

// Operation slot 179: replaces the node's power-save word when the device
// retries frames in software and returns the old one; 0 otherwise.
LONG wyn_node_set_ps_word(wyn_softc *sc, PVOID node, ULONG value);
