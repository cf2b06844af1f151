// The simulated chip's receive filtering.
#include "sim/sim_rx_filter.h"
#include <cstring>
#include "sim/sim_chip.h"
#include "sim/sim_htc_target.h"

namespace {

// Filter bits of register 0x803c.
constexpr ULONG RXF_UCAST = 0x1, RXF_MCAST = 0x2, RXF_BCAST = 0x4, RXF_CONTROL = 0x8, RXF_BEACON = 0x10,
                RXF_PROM = 0x20, RXF_PROBEREQ = 0x80, RXF_PSPOLL = 0x4000, RXF_MCAST_BCAST_ALL = 0x8000,
                RXF_MYBEACON = 0x20000;

void sim_rxf_addr(ULONG lo, ULONG hi, UCHAR out[6])
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<UCHAR>(lo >> (8 * i));
    out[4] = static_cast<UCHAR>(hi);
    out[5] = static_cast<UCHAR>(hi >> 8);
}

bool sim_rxf_match(const UCHAR *a, const UCHAR *b, const UCHAR *mask)
{
    for (int i = 0; i < 6; ++i)
        if ((a[i] ^ b[i]) & mask[i])
            return false;
    return true;
}

bool sim_rxf_is_bcast(const UCHAR *a)
{
    static const UCHAR bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return std::memcmp(a, bcast, 6) == 0;
}

// One of the vaps the host created has this address (only access-point
// vaps when ap_only).
bool sim_rxf_vap(const sim_rx_filter_view &v, const UCHAR *a, bool ap_only)
{
    for (int i = 0; i < v.vaps && i < SIM_RX_FILTER_VAPS; ++i)
        if ((v.vap_ap[i] || !ap_only) && std::memcmp(a, v.vap_addr[i], 6) == 0)
            return true;
    return false;
}

ULONG sim_rxf_fold(ULONG v) { return ((v >> 18) ^ (v >> 12) ^ (v >> 6) ^ v) & 0xFF; }

} // namespace

ULONG sim_rx_filter_mcast_hash(const UCHAR a[6])
{
    const ULONG lo = ULONG(a[0]) | ULONG(a[1]) << 8 | ULONG(a[2]) << 16 | ULONG(a[3]) << 24;
    const ULONG hi = ULONG(a[3]) | ULONG(a[4]) << 8 | ULONG(a[5]) << 16;
    return (sim_rxf_fold(lo) ^ sim_rxf_fold(hi)) & 0x3F;
}

sim_rx_filter_view sim_rx_filter_read(sim_htc_target *t)
{
    sim_rx_filter_view v{};
    v.receiving = sim_htc_rx_on(t);
    v.filter = sim_htc_reg(t, 0x803c);
    const ULONG id1 = sim_htc_reg(t, 0x8004);
    v.opmode = id1 & (SIM_OPMODE_AP | SIM_OPMODE_ADHOC);
    sim_rxf_addr(sim_htc_reg(t, 0x8000), id1, v.mac);
    sim_rxf_addr(sim_htc_reg(t, 0x8008), sim_htc_reg(t, 0x800c), v.bssid);
    sim_rxf_addr(sim_htc_reg(t, 0x80e0), sim_htc_reg(t, 0x80e4), v.mask);
    v.mcast[0] = sim_htc_reg(t, 0x8040);
    v.mcast[1] = sim_htc_reg(t, 0x8044);
    v.vaps = sim_htc_vaps(t, v.vap_addr, v.vap_ap, SIM_RX_FILTER_VAPS);
    return v;
}

bool sim_rx_filter_accepts(const sim_rx_filter_view &v, const UCHAR *f, ULONG len)
{
    if (!v.receiving || !f || len < 10)
        return false;
    if (v.filter & RXF_PROM)
        return true;
    const UCHAR type = (f[0] >> 2) & 3, subtype = f[0] >> 4, ds = f[1] & 3;
    const UCHAR *a1 = f + 4;
    const bool to_me = sim_rxf_match(a1, v.mac, v.mask) || sim_rxf_vap(v, a1, false);
    if (type == 1) {
        // Control: PS-polls by their own bit, block-ack requests and block
        // acks addressed to us as unicast, the rest only with the control bit.
        if (subtype == 10)
            return (v.filter & RXF_PSPOLL) && to_me;
        if (subtype == 8 || subtype == 9)
            return (v.filter & RXF_UCAST) && to_me;
        return (v.filter & RXF_CONTROL) != 0;
    }
    if (len < 24 || type == 3)
        return false;
    // The operating mode takes the data frames of its own role: a station
    // none sent to a distribution system, an access point none from one,
    // ad hoc neither. A frame to the distribution system of one of the
    // host's access-point vaps is that vap's, whatever the mode.
    if (type == 2 && !(ds == 1 && sim_rxf_vap(v, a1, true))) {
        if ((v.opmode & SIM_OPMODE_AP) && ds == 2)
            return false;
        if ((v.opmode & SIM_OPMODE_ADHOC) && ds != 0)
            return false;
        if (!(v.opmode & (SIM_OPMODE_AP | SIM_OPMODE_ADHOC)) && ds == 1)
            return false;
    }
    // The BSS of the frame: the receiver to a DS, the transmitter from one,
    // else the third address.
    const UCHAR *bss = ds == 1 ? f + 4 : ds == 2 ? f + 10 : ds == 0 ? f + 16 : nullptr;
    const bool ours = bss && (sim_rxf_match(bss, v.bssid, v.mask) || sim_rxf_vap(v, bss, true));
    const bool group = (a1[0] & 1) != 0;
    // Beacons: all of them, or with own-beacons-only those of our BSS.
    if (type == 0 && subtype == 8)
        return (v.filter & (RXF_BEACON | RXF_MCAST_BCAST_ALL)) ||
               ((v.filter & (RXF_BCAST | RXF_MYBEACON)) && ours);
    if (type == 0 && subtype == 4 && group)
        return (v.filter & RXF_PROBEREQ) != 0;
    if (!group)
        return (v.filter & RXF_UCAST) && to_me;
    if (v.filter & RXF_MCAST_BCAST_ALL)
        return true;
    if (sim_rxf_is_bcast(a1))
        return (v.filter & RXF_BCAST) && (ours || sim_rxf_is_bcast(v.bssid) || type == 0);
    const ULONG h = sim_rx_filter_mcast_hash(a1);
    return (v.filter & RXF_MCAST) && ours && (v.mcast[h / 32] & (1u << (h % 32)));
}

sim_rx_filter_view sim_rx_filter_read_chip(sim_chip *c)
{
    sim_rx_filter_view v{};
    v.receiving = true;
    v.filter = sim_chip_reg(c, 0x803c);
    const ULONG id1 = sim_chip_reg(c, 0x8004);
    v.opmode = id1 & (SIM_OPMODE_AP | SIM_OPMODE_ADHOC);
    sim_rxf_addr(sim_chip_reg(c, 0x8000), id1, v.mac);
    sim_rxf_addr(sim_chip_reg(c, 0x8008), sim_chip_reg(c, 0x800c), v.bssid);
    sim_rxf_addr(sim_chip_reg(c, 0x80e0), sim_chip_reg(c, 0x80e4), v.mask);
    v.mcast[0] = sim_chip_reg(c, 0x8040);
    v.mcast[1] = sim_chip_reg(c, 0x8044);
    return v;
}
