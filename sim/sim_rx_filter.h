// What the simulated chip passes up of the frames it hears: receive on or
// off (WMI 13, 14 and 9), the programmed receive filter, the operating mode
// of the station-id register, its own address and BSSID under the BSSID
// mask, and the multicast hash. Everything is read back from the registers
// the host wrote, and the vaps the host created in the firmware (WMI 21 and
// 20): the firmware keeps each vap's own address, and an access-point vap's
// BSS, whatever operating mode the station-id register holds.
#pragma once
#include "platform/types.h"

struct sim_htc_target;
struct sim_chip;

constexpr int SIM_RX_FILTER_VAPS = 8;

struct sim_rx_filter_view {
    bool receiving;   // WMI 13 seen, and no WMI 14 or 9 after it
    ULONG filter;     // 0x803c, bit 17 own beacons only
    ULONG opmode;     // 0x8004 bits 16 (access point) and 17 (ad hoc)
    UCHAR mac[6];     // 0x8000, 0x8004
    UCHAR bssid[6];   // 0x8008, 0x800c
    UCHAR mask[6];    // 0x80e0, 0x80e4: a set bit is compared
    ULONG mcast[2];   // 0x8040, 0x8044: one bit per group-address hash
    int vaps;         // entries of vap_addr in use
    UCHAR vap_addr[SIM_RX_FILTER_VAPS][6];
    bool vap_ap[SIM_RX_FILTER_VAPS]; // an access-point vap: its address is its BSSID
};

constexpr ULONG SIM_OPMODE_AP = 0x10000;
constexpr ULONG SIM_OPMODE_ADHOC = 0x20000;

sim_rx_filter_view sim_rx_filter_read(sim_htc_target *t);
// The same read from a chip's registers alone (receiving: always on, no vaps).
sim_rx_filter_view sim_rx_filter_read_chip(sim_chip *chip);
// The chip's 6-bit hash of a group address (the bit of the multicast words).
ULONG sim_rx_filter_mcast_hash(const UCHAR addr[6]);
// Whether the chip passes an 802.11 frame (without FCS) up to the host.
bool sim_rx_filter_accepts(const sim_rx_filter_view &v, const UCHAR *frame, ULONG length);
