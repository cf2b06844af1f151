// The target's answers to the reset and channel-change commands, and the
// chip's channel and receive view read back from its registers.
#include "sim/sim_target_chan.h"
#include <cstdio>
#include <cstring>
#include <mutex>
#include "sim/sim_chip.h"
#include "sim/sim_htc_target.h"

// Keeps a record of what the host commanded and, separately, decodes what it wrote into the chip.
// Attaching installs chan_handler on the target; from then on each command it knows updates one
// state under the lock, and the getters hand out copies taken under that same lock. The sim_chip
// functions further down use none of this state: they work out channel, filter and beacon-miss
// results from the chip's registers at every call. Detach must come last, as it frees the object
// the other sim_target_chan calls lock.
struct sim_target_chan {
    sim_htc_target *target;
    sim_chip *chip;
    std::mutex lock;
    sim_target_chan_state st{};
    ULONG dma_stop_reply = 1;
    std::vector<std::string> violations;
};

namespace {

ULONG be32(const UCHAR *p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }
void put32(std::vector<UCHAR> *r, ULONG v)
{
    for (int s = 24; s >= 0; s -= 8)
        r->push_back(static_cast<UCHAR>(v >> s));
}

// Only records the violation; the caller still counts the command and answers it. Needs tc->lock
// held, since it appends to violations.
void refuse(sim_target_chan *tc, USHORT id, ULONG len)
{
    char b[96];
    std::snprintf(b, sizeof b, "WMI %u with %u payload bytes", id, len);
    tc->violations.push_back(b);
}

bool chan_handler(void *ctx, USHORT id, const UCHAR *p, ULONG len, std::vector<UCHAR> *reply)
{
    auto *tc = static_cast<sim_target_chan *>(ctx);
    std::lock_guard<std::mutex> lk(tc->lock);
    sim_target_chan_state &st = tc->st;
    // Payload length each command carries.
    switch (id) {
    case 3:
    case 4:
        if (len != 4)
            refuse(tc, id, len);
        else
            st.intr_mask = be32(p);
        // Follows the command id alone, so a payload of the wrong length still masks or unmasks
        // while intr_mask keeps its old value.
        st.intr_masked = id == 3;
        break;
    case 7:
        if (len != 2 || p[1] != 0 || p[0] > 1) {
            refuse(tc, id, len);
        } else {
            st.abort_txq = p[0];
            st.txq_aborted = p[0] == 1;
        }
        break;
    case 16:
        if (len != 2)
            refuse(tc, id, len);
        else
            st.mode = static_cast<USHORT>(p[0] << 8 | p[1]);
        break;
    case 5:
    case 9:
    case 10:
    case 12:
    case 13:
    case 14:
        if (len != 0)
            refuse(tc, id, len);
        if (id == 13)
            st.receiving = true;
        if (id == 14 || id == 9)
            st.receiving = false;
        break;
    default: return false;
    }
    // Only ids 3 to 16 get here, which keeps the index inside count[17].
    st.count[id]++;
    // WMI 10 is answered with a single byte, the others with a big-endian 32-bit word that is zero
    // except for WMI 9.
    if (id == 10)
        reply->push_back(1);
    else
        put32(reply, id == 9 ? tc->dma_stop_reply : 0);
    return true;
}

} // namespace

sim_target_chan *sim_target_chan_attach(sim_htc_target *t, sim_chip *chip)
{
    auto *tc = new sim_target_chan;
    tc->target = t;
    tc->chip = chip;
    // Set before the handler is installed, because 0 is a real WMI 7 value and could not mean
    // "none seen".
    tc->st.abort_txq = -1;
    sim_htc_set_chan_handler(t, chan_handler, tc);
    sim_htc_set_rx_gate(t, true);
    return tc;
}

void sim_target_chan_detach(sim_target_chan *tc)
{
    if (!tc)
        return;
    // The handler goes before the delete, as its context pointer is tc.
    sim_htc_set_chan_handler(tc->target, nullptr, nullptr);
    sim_htc_set_rx_gate(tc->target, false);
    delete tc;
}

sim_target_chan_state sim_target_chan_get(sim_target_chan *tc)
{
    std::lock_guard<std::mutex> lk(tc->lock);
    return tc->st;
}

void sim_target_chan_set_dma_stop_reply(sim_target_chan *tc, ULONG value)
{
    std::lock_guard<std::mutex> lk(tc->lock);
    tc->dma_stop_reply = value;
}

std::vector<std::string> sim_target_chan_violations(sim_target_chan *tc)
{
    std::lock_guard<std::mutex> lk(tc->lock);
    return tc->violations;
}

// The synthesiser word: bit 29 the 2.4 GHz band, bit 28 fractional, bits
// 26-27 the reference divider, the channel selection below.
USHORT sim_chip_channel(sim_chip *chip)
{
    // A chip of another family decodes its own synthesizer.
    if (USHORT mhz = 0; sim_chip_family_channel(chip, &mhz))
        return mhz;
    const ULONG v = sim_chip_reg(chip, 0x9874);
    const ULONG sel = v & 0x3ffffff;
    if (sel == 0)
        return 0;
    const bool band2 = (v >> 29) & 1, frac = (v >> 28) & 1;
    const ULONG ref = (v >> 26) & 3;
    ULONGLONG f;
    // Adding half the divisor rounds to the nearest MHz. A selection of 10538188 times 15 is
    // 158072820, just under 2412 * 65536; plain division would give 2411, the rounding gives 2412.
    if (band2)
        f = (ULONGLONG(sel) * 15 + 0x8000) / 0x10000;
    else if (frac)
        f = (ULONGLONG(sel) * 15 + 0x4000) / 0x8000;
    else {
        const ULONG n = ((sel >> 17) & 0x1ff) | ((sel >> 1) & ~0x1ffu);
        const ULONG div = 24u >> ref;
        f = div ? ULONGLONG(n) * 60 / div : 0;
    }
    return static_cast<USHORT>(f);
}

sim_chip_rx_view sim_chip_rx(sim_chip *chip)
{
    sim_chip_rx_view v{};
    const ULONG lo = sim_chip_reg(chip, 0x8008), hi = sim_chip_reg(chip, 0x800c);
    for (int i = 0; i < 4; ++i)
        v.bssid[i] = static_cast<UCHAR>(lo >> (8 * i));
    // The high register is shared: its low 16 bits end the BSSID, and the 14 bits from bit 16 are
    // the association id.
    v.bssid[4] = static_cast<UCHAR>(hi);
    v.bssid[5] = static_cast<UCHAR>(hi >> 8);
    v.aid = static_cast<USHORT>((hi >> 16) & 0x3fff);
    v.filter = sim_chip_reg(chip, 0x803c) & 0xffff;
    v.imask = sim_chip_reg(chip, 0xa0);
    v.intr_enabled = sim_chip_reg(chip, 0x24) != 0;
    for (auto &w : sim_chip_writes(chip))
        if (w.first == 0x8020 && (w.second & 0x1000000))
            v.tsf_resets++;
    return v;
}

// Filter bits: 0x1 unicast, 0x2 multicast, 0x4 broadcast, 0x10 beacons of
// any BSS, 0x20 everything, 0x8000 beacons of other BSSs while a second
// station joins.
bool sim_chip_rx_accepts(sim_chip *chip, const UCHAR *f, ULONG len)
{
    if (!f || len < 24)
        return false;
    const sim_chip_rx_view v = sim_chip_rx(chip);
    if (v.filter & 0x20)
        return true;
    const UCHAR type = (f[0] >> 2) & 3, subtype = f[0] >> 4;
    const UCHAR *a1 = f + 4, *a3 = f + 16;
    static const UCHAR bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const bool ours = std::memcmp(a3, v.bssid, 6) == 0;
    // Beacons of the programmed BSSID pass even with no filter bit set.
    if (type == 0 && subtype == 8)
        return (v.filter & 0x10) || (v.filter & 0x8000) || ours;
    // Tested before the group bit, which the broadcast address also has set.
    if (std::memcmp(a1, bcast, 6) == 0)
        return (v.filter & 0x4) && (ours || std::memcmp(v.bssid, bcast, 6) == 0 || type == 0);
    if (a1[0] & 1)
        return (v.filter & 0x2) && ours;
    return (v.filter & 0x1) != 0;
}

bool sim_chip_beacon_interval(sim_chip *chip, bool heard, ULONG threshold, ULONG *misses)
{
    const sim_chip_rx_view v = sim_chip_rx(chip);
    *misses = heard ? 0 : *misses + 1;
    // With threshold 3 the third silent interval returns true, and so does each later one until a
    // beacon is heard. The count also grows while the interrupt is masked, and threshold 0 never
    // fires.
    return *misses >= threshold && threshold && v.intr_enabled && (v.imask & 0x40000);
}
