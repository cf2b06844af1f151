// The receive side of an 802.11n-family chip: receive DMA and PCU start
// and stop, the receive filter and its save and restore, the receive
// descriptor and its decoding, and the monitor records of one frame.
#include <cstring>
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

// Status word n is hw[4 + n], so the done bit of word 8 sits in hw[12].
constexpr ULONG W_STATUS = 4; // first receive status word
constexpr ULONG NSTATUS = 9;
constexpr ULONG RX_DONE = 1u << 0;
constexpr ULONG RX_OK = 1u << 1;
constexpr ULONG RX_CRC = 1u << 2;
constexpr ULONG RX_DECRYPT = 1u << 3;
constexpr ULONG RX_PHY = 1u << 4;
constexpr ULONG RX_MIC = 1u << 5;
constexpr ULONG RX_DELIM_BEFORE = 1u << 6;
// Bit 8 and the key index in bits 9 to 15 are the same bits that wh_proc_rx_desc reads as the PHY
// error code, so keyix means nothing on a frame with a PHY error.
constexpr ULONG RX_KEYIX_VALID = 1u << 8;
constexpr ULONG RX_MORE_AGGR = 1u << 16;
constexpr ULONG RX_AGGR = 1u << 17;
constexpr ULONG RX_DELIM_AFTER = 1u << 18;
constexpr ULONG RX_KEYMISS = 1u << 31;

// width has to stay below 32, or the shift is undefined.
ULONG field(ULONG v, ULONG shift, ULONG width) { return (v >> shift) & ((1u << width) - 1); }

bool old_rate_field(const wyn_hal *hal) { return hal->mac_version < 64 && hal->mac_rev == 0; }

// s must point at the first status word, not at the start of the descriptor.
UCHAR rate_of(const wyn_hal *hal, const ULONG s[NSTATUS])
{
    return static_cast<UCHAR>(old_rate_field(hal) ? field(s[3], 2, 8) : s[0] >> 24);
}

// Stores bytes low first, so the records have the same layout on any host and p needs no
// alignment.
void put16(UCHAR *p, ULONG v)
{
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}
void put32(UCHAR *p, ULONG v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}
void put64(UCHAR *p, ULONGLONG v)
{
    put32(p, static_cast<ULONG>(v));
    put32(p + 4, static_cast<ULONG>(v >> 32));
}

// Moves the entries of present chains to the front, in order.
template <typename T> void pack_chains(T *v, ULONG mask)
{
    // Present chains come first and absent ones fill the tail, so no value is lost: mask 5 turns
    // {a, b, c} into {a, c, b}.
    T out[3];
    ULONG n = 0;
    for (ULONG c = 0; c < 3; c++)
        if (mask & (1u << c))
            out[n++] = v[c];
    for (ULONG c = 0; c < 3; c++)
        if (!(mask & (1u << c)))
            out[n++] = v[c];
    std::memcpy(v, out, sizeof out);
}

ULONG popcount3(ULONG m) { return (m & 1) + ((m >> 1) & 1) + ((m >> 2) & 1); }

} // namespace

// ---- DMA and PCU ------------------------------------------------------------------------------------
ULONG wh_get_rxdp(wyn_hal *hal) { return wh_reg_read(hal, 0x0c); }

int wh_stop_dma_receive(wyn_hal *hal, ULONG timeout_us)
{
    if (timeout_us == 0)
        timeout_us = 10000;
    wh_reg_write(hal, 0x08, 0x20);
    // One poll per 100 microseconds, so the default of 10000 allows 100. A timeout below 100 gives
    // no poll and counts as a failure, which returns 0 and asks for a full reset through
    // force_full_reset.
    ULONG n = timeout_us / 100;
    while (n > 0 && (wh_reg_read(hal, 0x08) & 4)) {
        wh_delay_us(100);
        n--;
    }
    if (n == 0) {
        hal->force_full_reset = 1;
        return 0;
    }
    return 1;
}

void wh_start_pcu_receive(wyn_hal *hal)
{
    wh_ani_mib_on(hal);
    wh_ani_reset(hal);
    // Opens reception last, once the counters run and have been reset. It clears both bits that
    // wh_set_rx_abort sets, so it also ends an abort.
    wh_reg_rmw(hal, 0x8048, 0x2000020, 0);
}

void wh_stop_pcu_receive(wyn_hal *hal)
{
    // The reverse order of the start: reception is closed before the counters are turned off.
    wh_reg_rmw(hal, 0x8048, 0, 0x20);
    wh_ani_mib_off(hal);
}

int wh_set_rx_abort(wyn_hal *hal, int on)
{
    if (!on) {
        wh_reg_rmw(hal, 0x8048, 0x2000020, 0);
        return 1;
    }
    wh_reg_rmw(hal, 0x8048, 0, 0x2000020);
    // If the receiver does not go idle in time, the abort is taken back below, so a result of 0
    // means that reception is open again.
    if (wh_wait_reg(hal, 0x806c, 0x1f00000, 0, 100000))
        return 1;
    wh_reg_rmw(hal, 0x8048, 0x2000020, 0);
    wh_reg_read(hal, 0x806c);
    return 0;
}

// ---- Filters ---------------------------------------------------------------------------------------------
void wh_set_rx_filter(wyn_hal *hal, ULONG flags)
{
    wh_batch_begin(hal);
    ULONG fixed = (hal->mac_version >= 128 && hal->opmode == 6) ? 0x5400 : 0x1400;
    // Own-beacons-only (bit 17) lives above the 16 filter bits of the
    // register's low half; it goes along so the chip can apply it.
    wh_reg_write(hal, 0x803c, (flags & 0xffff) | (flags & 0x20000) | fixed);
    // Flag bits 13 and 8 also choose bits for the second register, and bit 4 of 0x34 is set
    // whenever one of them is present. Flags 0x2100 give p = 0x2020020.
    ULONG p = 0;
    if (flags & (1u << 13))
        p |= 0x20;
    if (flags & (1u << 8))
        p |= 0x2020000;
    wh_reg_write(hal, 0x810c, p);
    wyn_hal_reg_flush(hal);
    wh_reg_rmw(hal, 0x34, 0x10, p ? 0x10 : 0);
    wh_batch_end(hal);
}

int wh_set_sel_evm(wyn_hal *hal, int on, int query)
{
    // The field is stored inverted, so 0 means on. The result is the state before the call, and a
    // query changes nothing.
    int was_on = hal->evm_sel_off == 0;
    if (query)
        return was_on;
    wh_reg_rmw(hal, 0x8120, on ? 0 : 0x8000000, on ? 0x8000000 : 0);
    hal->evm_sel_off = on ? 0 : 1;
    return was_on;
}

// wh_set_rx_filter rewrites this whole register, so a later call replaces the bit with the one in
// its own flags.
void wh_set_rx_filter_bit5(wyn_hal *hal, ULONG on) { wh_reg_rmw(hal, 0x803c, 0x20, on ? 0x20 : 0); }

// The array order matches the last four arguments of wh_restore_rx_filter, so keep the two in
// step.
void wh_save_rx_filter(wyn_hal *hal, ULONG regs[4])
{
    regs[0] = wh_reg_read(hal, 0x803c);
    regs[1] = wh_reg_read(hal, 0x34);
    regs[2] = wh_reg_read(hal, 0x810c);
    regs[3] = wh_reg_read(hal, 0x8338);
}

void wh_restore_rx_filter(wyn_hal *hal, int force_open, ULONG filter, ULONG rx_cfg, ULONG phy_filter,
                          ULONG fourth)
{
    // Opens the low 16 filter bits and widens the other three values before they are written;
    // higher filter bits, such as bit 17, pass through as saved.
    if (force_open) {
        filter |= 0xffff;
        rx_cfg |= 0x10;
        phy_filter = 0xffffffff;
        fourth |= 0xff;
    }
    wh_reg_write(hal, 0x803c, filter);
    wh_reg_write(hal, 0x34, rx_cfg);
    wh_reg_write(hal, 0x810c, phy_filter);
    wh_reg_write(hal, 0x8338, fourth);
}

// ---- Descriptors ------------------------------------------------------------------------------------------
int wh_setup_rx_desc(wyn_hal *hal, wyn_hal_desc *ds, ULONG size, ULONG flags)
{
    // The length field has 12 bits, so 4095 is the largest size; 4096 would be stored as 0.
    ds->hw[3] = (size & 0xfff) | ((flags & 0x20) ? 1u << 13 : 0);
    // The done bit is cleared even when the wipe below is skipped; otherwise a reused descriptor
    // would look finished with the previous frame's status.
    ds->hw[W_STATUS + 8] &= ~RX_DONE;
    if (!(hal->caps.cap_word2 & (1u << 5)))
        std::memset(&ds->hw[4], 0, 80);
    return 1;
}

int wh_proc_rx_desc(wyn_hal *hal, wyn_hal_desc *ds, ULONG, ULONG, ULONG, ULONG, wyn_hal_rx_status *rs)
{
    ULONG s[NSTATUS];
    std::memcpy(s, &ds->hw[W_STATUS], sizeof s);
    if (!(s[8] & RX_DONE)) {
        rs->status = WH_RXERR_INCOMP;
        return 15;
    }
    rs->tstamp = s[2];
    rs->datalen = static_cast<USHORT>(s[1] & 0xfff);
    rs->status = 0;
    rs->phyerr = 0;
    bool bad_delim = (s[8] & RX_DELIM_AFTER) != 0;
    // 128 stands in for every signal value of a frame whose delimiter check failed, here and in
    // the loop below.
    rs->rssi = bad_delim ? 128 : static_cast<UCHAR>(s[4] >> 24);
    for (int c = 0; c < 3; c++) {
        rs->rssi_ctl[c] = bad_delim ? 128 : static_cast<UCHAR>(s[0] >> (8 * c));
        rs->rssi_ext[c] = bad_delim ? 128 : static_cast<UCHAR>(s[4] >> (8 * c));
    }
    // A valid index is 0 to 127, so 255 cannot be mistaken for one.
    rs->keyix = (s[8] & RX_KEYIX_VALID) ? static_cast<UCHAR>(field(s[8], 9, 7)) : 255;
    rs->rate = rate_of(hal, s);
    rs->antenna = static_cast<UCHAR>(field(s[3], 8, 8));
    rs->more = (s[1] & (1u << 12)) ? 1 : 0;
    // These two values also drive hal->rx_byte_count at the end, which counts subframes and not
    // bytes: it goes up by one, modulo 256, while more follow, and returns to 0 on the last
    // subframe or on a frame outside an aggregate.
    rs->isaggr = (s[8] & RX_AGGR) ? 1 : 0;
    rs->moreaggr = (s[8] & RX_MORE_AGGR) ? 1 : 0;
    UCHAR f = 0;
    if (s[3] & 1)
        f |= WH_RXF_GI;
    if (s[3] & 2)
        f |= WH_RXF_2040;
    if (s[8] & RX_DELIM_BEFORE)
        f |= WH_RXF_DELIM_BEFORE;
    if (bad_delim)
        f |= WH_RXF_DELIM_AFTER;
    if (s[8] & (1u << 30))
        f |= WH_RXF_Y30;
    if (s[8] & (1u << 28))
        f |= WH_RXF_Y28;
    rs->flags = f;
    for (int i = 0; i < 3; i++)
        rs->evm[i] = ds->hw[W_STATUS + 5 + i];

    // Tested apart from RX_OK, so a key miss can be reported on a good frame or together with one
    // of the errors below.
    if (s[8] & RX_KEYMISS)
        rs->status |= WH_RXERR_KEYMISS;
    if (!(s[8] & RX_OK)) {
        // The first match wins, so a frame with both CRC and PHY bits set is reported as a CRC
        // error and phyerr stays 0.
        if (s[8] & RX_CRC) {
            rs->status |= WH_RXERR_CRC;
        } else if (s[8] & RX_PHY) {
            rs->status |= WH_RXERR_PHY;
            rs->phyerr = static_cast<UCHAR>(field(s[8], 8, 8));
        } else if (s[8] & RX_DECRYPT) {
            rs->status |= WH_RXERR_DECRYPT;
        } else if (s[8] & RX_MIC) {
            rs->status |= WH_RXERR_MIC;
        }
    }
    // The aggregate counter: an erroneous subframe leaves it alone.
    if (!rs->isaggr)
        hal->rx_byte_count = 0;
    else if (!(rs->status & (WH_RXERR_CRC | WH_RXERR_PHY)))
        hal->rx_byte_count = rs->moreaggr ? (hal->rx_byte_count + 1) & 0xff : 0;
    return 0;
}

int wh_proc_rx_desc_checked(wyn_hal *hal, wyn_hal_desc *ds, ULONG ds_addr, const wyn_hal_desc *next,
                            wyn_hal_rx_status *rs)
{
    // While the next descriptor is unfinished and the DMA pointer still rests on this one, the
    // chip may not be through with it, so its own done bit is not trusted yet. A null next skips
    // the test.
    if (next && !(next->hw[W_STATUS + 8] & RX_DONE) && wh_reg_read(hal, 0x0c) == ds_addr) {
        rs->status = WH_RXERR_INCOMP;
        return 15;
    }
    return wh_proc_rx_desc(hal, ds, 0, 0, 0, 0, rs);
}

int wh_get_rx_keyix(wyn_hal *, const wyn_hal_desc *ds, ULONG *keyix, ULONG *status)
{
    ULONG s8 = ds->hw[W_STATUS + 8];
    if (!(s8 & RX_DONE)) {
        *status = WH_RXERR_INCOMP;
        return 15;
    }
    *status = 0;
    *keyix = (s8 & RX_KEYIX_VALID) ? field(s8, 9, 7) : 255;
    if ((s8 & RX_KEYMISS) || ((s8 & RX_OK) && (s8 & (RX_CRC | RX_DECRYPT | RX_PHY | RX_MIC))))
        *status = WH_RXERR_INCOMP;
    return 0;
}

// ---- Monitor records ---------------------------------------------------------------------------------------
void wh_fill_rx_status(wyn_hal *hal, UCHAR *rec_a, wyn_hal_rx_mon_set *set, const wyn_hal_desc *ds)
{
    // ds->rs must already hold the result of wh_proc_rx_desc for this descriptor, as the records
    // mix its decoded values with raw status words.
    const wyn_hal_rx_status &rs = ds->rs;
    const ULONG s1 = ds->hw[W_STATUS + 1], s3 = ds->hw[W_STATUS + 3], s8 = ds->hw[W_STATUS + 8];
    const wyn_hal_reg_channel *c = hal->curchan;
    ULONG freq = c ? c->chan.freq : 0, cflags = c ? c->chan.flags : 0;
    // This is the clock at the time of the call, not the time stamp in the descriptor.
    ULONGLONG tsf = wh_get_tsf64(hal);
    bool crc = rs.status & WH_RXERR_CRC, phy = rs.status & WH_RXERR_PHY;
    bool gi = s3 & 1, w = s3 & 2, x2 = s3 & 4, x3 = s3 & 8;
    bool aggr = s8 & RX_AGGR, more_aggr = s8 & RX_MORE_AGGR;
    bool delim_after = s8 & RX_DELIM_AFTER;
    UCHAR delim = static_cast<UCHAR>(field(s1, 14, 8));

    if (rec_a) {
        UCHAR *a = rec_a;
        std::memset(a, 0, 64);
        put64(a, tsf);
        a[8] = crc ? 0x40 : 0;
        a[9] = rate_of(hal, &ds->hw[W_STATUS]);
        put16(a + 10, freq);
        a[15] = rs.rssi;
        ULONG rf = 0;
        if (crc)
            rf |= 0x1;
        if (gi)
            rf |= 0x2;
        if (w)
            rf |= 0x4;
        if (x2)
            rf |= 0x8;
        if (aggr)
            rf |= 0x10;
        if (more_aggr)
            rf |= 0x20;
        if (s1 & (1u << 12))
            rf |= 0x40;
        if (s8 & RX_DELIM_BEFORE)
            rf |= 0x80;
        if (delim_after)
            rf |= 0x100;
        if (phy)
            rf |= 0x200;
        if (rs.status & WH_RXERR_DECRYPT)
            rf |= 0x400;
        if (s8 & (1u << 29))
            rf |= 0x800;
        if (hal->evm_sel_off)
            rf |= 0x1000;
        if (x3)
            rf |= 0x2000;
        put16(a + 16, rf);
        put32(a + 20, cflags);
        put16(a + 24, freq);
        a[26] = static_cast<UCHAR>(wh_mhz2ieee(hal, freq, cflags));
        a[27] = c ? c->max_reg_power : 0;
        a[29] = static_cast<UCHAR>((gi ? 0x4 : 0) | (w ? 0x1 : 0));
        const UCHAR consts[5] = {0, 3, 127, 0, 28};
        std::memcpy(a + 31, consts, sizeof consts);
        // A current mask of 0 falls back to the chip's full receive mask. The copies below are
        // reordered by it, while ds->rs keeps chain order.
        ULONG mask = hal->rx_chainmask_cur ? hal->rx_chainmask_cur : hal->caps.rx_chainmask;
        put16(a + 40, popcount3(mask));
        UCHAR ctl_sig[3], ext_sig[3];
        std::memcpy(ctl_sig, rs.rssi_ctl, 3);
        std::memcpy(ext_sig, rs.rssi_ext, 3);
        ULONG evm[3] = {rs.evm[0], rs.evm[1], rs.evm[2]};
        pack_chains(ctl_sig, mask);
        pack_chains(ext_sig, mask);
        // The EVM words follow the chain mask just while selective EVM is on; otherwise they go
        // out in descriptor order.
        if (!hal->evm_sel_off)
            pack_chains(evm, mask);
        std::memcpy(a + 42, ctl_sig, 3);
        std::memcpy(a + 45, ext_sig, 3);
        for (int i = 0; i < 3; i++)
            put32(a + 48 + 4 * i, evm[i]);
        a[60] = delim;
        if (phy)
            a[61] = rs.phyerr;
    }
    if (!set)
        return;
    UCHAR *b = set->rec_b;
    std::memset(b, 0, sizeof set->rec_b);
    put64(b, tsf);
    put16(b + 8, (crc ? 0x4 : 0) | (phy ? 0x8 : 0));
    put16(b + 12, freq);
    put16(b + 14, cflags & 0xffff);
    // The difference wraps into a byte to be read as signed: 40 becomes -56, stored as 200.
    b[18] = static_cast<UCHAR>(rs.rssi - 96);

    // Not the bit layout of the first record: there gi is 0x2 and w is 0x4, here it is the other
    // way round.
    ULONG fw = (w ? 0x2 : 0) | (gi ? 0x4 : 0) | (aggr ? 0x10 : 0) | (more_aggr ? 0x20 : 0) |
               (delim_after ? 0x40 : 0);
    std::memset(set->flags, 0, sizeof set->flags);
    set->flags[0] = fw;
    // Byte 8 of the flag words carries the delimiter value.
    reinterpret_cast<UCHAR *>(set->flags)[8] = delim;

    UCHAR *cc = set->rec_c;
    std::memset(cc, 0, sizeof set->rec_c);
    put32(cc, fw);
    cc[8] = delim;
    cc[11] = rs.rssi;
    // Unlike the first record, this one keeps the signals in chain order, with absent chains left
    // in place.
    std::memcpy(cc + 12, rs.rssi_ctl, 3);
    std::memcpy(cc + 16, rs.rssi_ext, 3);
    put16(cc + 20, freq);
    put16(cc + 22, cflags & 0xffff);
    for (int i = 0; i < 3; i++) {
        cc[24 + 2 * i] = static_cast<UCHAR>(rs.rssi_ctl[i] - 96);
        // 160 is -96 as a signed byte, the same offset taken off the value before it.
        cc[25 + 2 * i] = 160;
        put32(cc + 32 + 4 * i, rs.evm[i]);
    }
}
