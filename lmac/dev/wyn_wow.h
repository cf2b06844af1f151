// The lower MAC's wake-on-WLAN store: what the NDIS side asks the adapter
// to watch while the host sleeps (wake events and parameters, patterns,
// keep-alive frames, ARP and neighbour-solicitation answers, the rekey
// material). The operations themselves are declared with the operation
// table in lmac/wyn_dev.h.
#pragma once
#include "lmac/wyn_dev.h"

constexpr ULONG WYN_WOW_MAX_PATTERNS = 6;
constexpr ULONG WYN_WOW_PATTERN_LEN = 256;
constexpr ULONG WYN_WOW_KEEPALIVE_FRAME_LEN = 80;
constexpr ULONG WYN_WOW_GTK_DATA_LEN = 6;
constexpr ULONG WYN_WOW_OFFLOAD_LEN = 936;

// Capability and mode bits of the second flag word beyond those the
// attach names.
constexpr ULONG WYN_F2_WOW_ENABLED = 1u << 16;       // same bit as WYN_F2_OPT0
constexpr ULONG WYN_F2_WOW_OWN_PATTERNS = 1u << 17;  // same bit as WYN_F2_OPT1
constexpr ULONG WYN_F2_WOW_CAP21 = 1u << 21;
constexpr ULONG WYN_F2_WOW_ARP = 1u << 22;
constexpr ULONG WYN_F2_WOW_NS = 1u << 23;
constexpr ULONG WYN_F2_WOW_CAP24 = 1u << 24;
constexpr ULONG WYN_F2_WOW_REKEY = 1u << 25;
constexpr ULONG WYN_F2_WOW_KEEPALIVE = 1u << 26;

struct wyn_wow_pattern {
    ULONG in_use;
    UCHAR pattern[WYN_WOW_PATTERN_LEN];
    UCHAR mask[WYN_WOW_PATTERN_LEN];
    ULONG value;
    ULONG length;
};

struct wyn_wow_keepalive {
    ULONG in_use;
    ULONG index;
    ULONG value;
    ULONG length;
    UCHAR frame[WYN_WOW_KEEPALIVE_FRAME_LEN];
};

// The hardware layer receives the two entry kinds in these layouts.
struct wyn_wow_arp_entry {
    ULONG in_use;
    ULONG id;
    ULONG reserved;
    ULONG remote_ip;
    ULONG host_ip;
    UCHAR mac[6];
    UCHAR pad[2];
};
static_assert(sizeof(wyn_wow_arp_entry) == 28);

struct wyn_wow_ns_entry {
    ULONG in_use;
    ULONG id;
    ULONG reserved;
    UCHAR remote_ip[16];
    UCHAR solicited_ip[16];
    UCHAR mac[6];
    UCHAR pad[2];
    UCHAR target_ip[2][16];
};
static_assert(sizeof(wyn_wow_ns_entry) == 84);

struct wyn_wow_info {
    ULONG events;          // wake events: 0x1 patterns, 0x2 magic packet, 0x8 beacon miss
    ULONG reason;          // why the last wake-up happened (low 16 bits)
    ULONG saved_imask;
    wyn_wow_pattern patterns[WYN_WOW_MAX_PATTERNS];
    USHORT param_short;
    ULONG param;
    ULONG param1;          // enabled packet patterns, NDIS encoding
    ULONG param2;          // enabled offloads: 0x100 rekey, 0x200 ARP, 0x400 NS
    ULONG pattern_size;    // third parameter, enabled 802.11 wake events (0x10..0x80)
    ULONG gtk_present;
    UCHAR gtk_data[8];     // as given; the chip is handed the first six
    wyn_wow_keepalive keepalive[2];
    wyn_wow_arp_entry arp[2];
    wyn_wow_ns_entry ns[2];
};

// Byte positions in the 936-byte offload block.
constexpr ULONG WYN_WOW_OFF_REKEY_IN_USE = 0;
constexpr ULONG WYN_WOW_OFF_REKEY_ID = 4;
constexpr ULONG WYN_WOW_OFF_KCK = 8;
constexpr ULONG WYN_WOW_OFF_KEK = 24;
constexpr ULONG WYN_WOW_OFF_REPLAY = 40;
constexpr ULONG WYN_WOW_OFF_PARAMS = 48;
constexpr ULONG WYN_WOW_OFF_RESULT0 = 120;

// Clears the rekey entry of the offload block (key material included).
void wyn_wow_clear_rekey(wyn_softc *sc);
// Wipes every piece of key material the store holds; for detach.
void wyn_wow_wipe(wyn_softc *sc);
