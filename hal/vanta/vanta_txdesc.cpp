// The 802.11n transmit descriptor: segment set-up, the frame and rate-series
// words, aggregate and burst marking, and the decoding of a completion.
#include <cstring>
#include "hal/vanta/vanta.h"

namespace {

// Builds transmit descriptors as raw 32-bit words and decodes the status words found in them after
// transmission. wh_set_11n_tx_desc assigns whole words, so it has to run before the segment, rate,
// aggregate and burst calls, which add their bits to those words. After completion wh_proc_tx_desc
// fills ds->ts, and wh_get_tx_desc_rate_info combines that result with the tries and durations
// still standing in the control words. The control words must therefore survive until the
// completion has been read.
constexpr ULONG W_CTL = 2;     // first control word
constexpr ULONG W_STATUS = 14; // first status word
constexpr ULONG NSTATUS = 10;

ULONG &ctl(wyn_hal_desc *ds, ULONG i) { return ds->hw[W_CTL + i]; }
ULONG st(const wyn_hal_desc *ds, ULONG i) { return ds->hw[W_STATUS + i]; }

ULONG field(ULONG v, ULONG shift, ULONG width) { return (v >> shift) & ((1u << width) - 1); }

// Per-descriptor power of one series: the rate's table power, limited, in
// the 6-bit field.
ULONG series_power(wyn_hal *hal, const wyn_hal_11n_series &s)
{
    // A rate index of 36 or more reads as power 0, so the limit then matters only if it is
    // negative.
    LONG p = wh_get_rate_power(hal, 0, s.rate_index & 0xff, s.chainmask & 0xff);
    if (s.power_limit < p)
        p = s.power_limit;
    return wh_power_field(p);
}

bool desc_tpc(const wyn_hal *hal) { return hal->cfg.desc_tpc != 0; }

} // namespace

// ---- Segments -------------------------------------------------------------------------------------
int wh_setup_tx_desc(wyn_hal *, wyn_hal_desc *ds, const ULONG *buf_addr, const ULONG *seg_len, ULONG,
                     ULONG, ULONG, int first, int last, const wyn_hal_desc *first_ds)
{
    // A done bit left from an earlier use would make wh_proc_tx_desc report a completion that has
    // not happened.
    std::memset(&ds->hw[W_STATUS], 0, NSTATUS * sizeof(ULONG));
    ds->hw[1] = buf_addr[0];
    ULONG len = seg_len[0] & 0xfff;
    if (first) {
        // The length is ORed into a word that already carries the frame type and key index, so its
        // low 12 bits must be zero on entry. Bit 12 is set on every segment but the final one.
        ctl(ds, 1) |= len | (last ? 0 : 0x1000);
    } else if (last) {
        ctl(ds, 0) = 0;
        ctl(ds, 1) = len;
        // wh_proc_tx_desc takes the rate from control word 3 of the descriptor it is given, so the
        // last descriptor needs its own copy of the first one's tries and rates. Without first_ds
        // both words are zero.
        ctl(ds, 2) = first_ds ? first_ds->hw[W_CTL + 2] : 0;
        ctl(ds, 3) = first_ds ? first_ds->hw[W_CTL + 3] : 0;
    } else {
        ctl(ds, 0) = 0;
        ctl(ds, 1) = len | 0x1000;
        ctl(ds, 2) = 0;
        ctl(ds, 3) = 0;
    }
    return 1;
}

void wh_clear_tx_desc_status(wyn_hal *, wyn_hal_desc *ds)
{
    std::memset(&ds->hw[W_STATUS], 0, NSTATUS * sizeof(ULONG));
}

void wh_set_tx_desc_bit24(wyn_hal *, wyn_hal_desc *ds) { ctl(ds, 0) |= 1u << 24; }
void wh_set_tx_desc_bit29(wyn_hal *, wyn_hal_desc *ds) { ctl(ds, 0) |= 1u << 29; }

// ---- 802.11n words -----------------------------------------------------------------------------------
void wh_set_11n_tx_desc(wyn_hal *hal, wyn_hal_desc *ds, ULONG frame_len, ULONG frame_type, ULONG,
                        ULONG keyix, ULONG key_type, ULONG flags)
{
    // An all-ones key index means no key: bit 30 and the index field then stay clear. Real indexes
    // are cut to 7 bits.
    bool key = keyix != 0xffffffffu;
    ULONG w2 = (frame_len & 0xfff);
    if (flags & 0x100)
        w2 |= 1u << 12;
    if (flags & 0x400)
        w2 |= 1u << 14;
    if (flags & 0x20)
        w2 |= 1u << 23;
    if (flags & 0x1)
        w2 |= 1u << 24;
    if (flags & 0x10)
        w2 |= 1u << 29;
    if (key)
        w2 |= 1u << 30;
    ULONG w3 = (frame_type & 0xf) << 20;
    if (key)
        w3 |= (keyix & 0x7f) << 13;
    if (flags & 0x2)
        w3 |= 1u << 24;
    if (flags & 0x40)
        w3 |= 1u << 27;
    if (flags & 0x80)
        w3 |= 1u << 28;
    // Plain assignments drop the length, aggregate and burst bits of earlier calls.
    ctl(ds, 0) = w2;
    ctl(ds, 1) = w3;
    ctl(ds, 6) = (key_type & 7) << 26;
    if (hal->mac_version == 192 || hal->mac_version == 320)
        for (ULONG i = 8; i <= 11; i++)
            ctl(ds, i) = 0;
}

void wh_set_11n_rate_scenario(wyn_hal *hal, wyn_hal_desc *ds, wyn_hal_desc *last, ULONG dur_update,
                              ULONG rtscts_rate, ULONG, wyn_hal_11n_series *series, ULONG nseries,
                              ULONG flags, ULONG)
{
    // The word layouts have room for exactly four series, for example four rate bytes in one word.
    if (nseries > 4)
        nseries = 4;
    ULONG &w2 = ctl(ds, 0);
    // Bits 22 and 31 exclude each other, and flag 0x4 wins when both flags are given. Clearing the
    // other bit matters when a descriptor is given a new scenario.
    if (flags & 0x4)
        w2 = (w2 | 1u << 22) & ~(1u << 31);
    else if (flags & 0x8)
        w2 = (w2 | 1u << 31) & ~(1u << 22);
    else
        w2 &= ~(1u << 22 | 1u << 31);

    if (desc_tpc(hal)) {
        if (hal->mac_version >= 128)
            for (ULONG i = 0; i < nseries; i++)
                series[i].power_limit += 10;
        if (nseries > 0)
            w2 = (w2 & ~(0x3fu << 16)) | series_power(hal, series[0]) << 16;
    }

    // Word 2 is rebuilt from zero, so wh_set_11n_burst_duration, which fills its low 15 bits, has
    // to come after this call.
    ULONG w4 = dur_update ? 1u << 15 : 0, w5 = 0, w6 = 0, w7 = 0, w9 = (rtscts_rate & 0xff) << 20;
    for (ULONG i = 0; i < nseries; i++) {
        const wyn_hal_11n_series &s = series[i];
        // One 4-bit count per series from bit 16 up: 3 tries in series 2 become 3 shifted by 24.
        w4 |= (s.tries & 0xf) << (16 + 4 * i);
        w5 |= (s.rate & 0xff) << (8 * i);
        ULONG dur = (s.pkt_duration & 0x7fff) | ((s.rate_flags & WH_SERIES_RTSCTS) ? 0x8000 : 0);
        // Each word holds two series in 16-bit halves. Bit 15 of a half is the RTS/CTS flag, which
        // is why durations are cut to 15 bits.
        if (i < 2)
            w6 |= dur << (16 * i);
        else
            w7 |= dur << (16 * (i - 2));
        // Five bits per series: width, short guard interval and three chain bits. Series 3 ends at
        // bit 19, just below the RTS/CTS rate at bits 20 to 27, and the F8 flags take bits 28 to
        // 31, so the word is full.
        ULONG b = 5 * i;
        if (s.rate_flags & WH_SERIES_2040)
            w9 |= 1u << b;
        if (s.rate_flags & WH_SERIES_SGI)
            w9 |= 1u << (b + 1);
        w9 |= (s.chainmask & 7) << (b + 2);
        if (s.rate_flags & WH_SERIES_F8)
            w9 |= 1u << (28 + i);
    }
    ctl(ds, 2) = w4;
    ctl(ds, 3) = w5;
    ctl(ds, 4) = w6;
    ctl(ds, 5) = w7;
    ctl(ds, 7) = w9;
    // Series 0 has its power in word 0; the other three use the top byte of words 9 to 11. Unused
    // series are written as 0 so that no power from an earlier use remains.
    if (desc_tpc(hal) && (hal->mac_version >= 64 || hal->mac_rev != 0))
        for (ULONG i = 1; i < 4; i++)
            ctl(ds, 8 + i) = i < nseries ? series_power(hal, series[i]) << 24 : 0;
    if (last) {
        ctl(last, 2) = w4;
        ctl(last, 3) = w5;
    }
}

// ---- Aggregate and burst marking ---------------------------------------------------------------------
void wh_set_11n_aggr_first(wyn_hal *, wyn_hal_desc *ds, ULONG agg_len)
{
    // Bits 29 and 30 together mark a first or middle subframe; bit 30 alone marks the last one.
    ctl(ds, 1) |= 3u << 29;
    ctl(ds, 6) = (ctl(ds, 6) & ~0xffffu) | (agg_len & 0xffff);
}

void wh_set_11n_aggr_middle(wyn_hal *, wyn_hal_desc *ds, ULONG delims)
{
    ctl(ds, 1) |= 3u << 29;
    ctl(ds, 6) = (ctl(ds, 6) & ~(0xffu << 18)) | (delims & 0xff) << 18;
}

void wh_set_11n_aggr_last(wyn_hal *, wyn_hal_desc *ds)
{
    // Clearing bit 29 and the delimiter count lets a descriptor already marked as middle become
    // the end of the aggregate.
    ctl(ds, 1) = (ctl(ds, 1) | 1u << 30) & ~(1u << 29);
    ctl(ds, 6) &= ~(0xffu << 18);
}

void wh_clr_11n_aggr(wyn_hal *, wyn_hal_desc *ds) { ctl(ds, 1) &= ~(3u << 29); }

void wh_set_11n_burst_middle(wyn_hal *, wyn_hal_desc *ds)
{
    // Bit 29 of word 0 is also set by flag 0x10 and wh_set_tx_desc_bit29, so marking a frame as
    // burst middle undoes those. wh_set_11n_burst_last reverses all three bits.
    ctl(ds, 1) |= 1u << 31 | 1u << 24;
    ctl(ds, 0) &= ~(1u << 29);
}

void wh_clr_11n_burst(wyn_hal *, wyn_hal_desc *ds) { ctl(ds, 1) &= ~(1u << 31 | 1u << 29); }

void wh_set_11n_burst_last(wyn_hal *, wyn_hal_desc *ds)
{
    ctl(ds, 1) &= ~(1u << 31 | 1u << 24);
    ctl(ds, 0) |= 1u << 29;
}

void wh_set_11n_burst_noint(wyn_hal *, wyn_hal_desc *ds)
{
    // Differs from the middle form only in bit 31 of word 1, which is cleared here.
    ctl(ds, 1) = (ctl(ds, 1) & ~(1u << 31)) | 1u << 24;
    ctl(ds, 0) &= ~(1u << 29);
}

void wh_set_11n_burst_duration(wyn_hal *, wyn_hal_desc *ds, ULONG us)
{
    ctl(ds, 2) = (ctl(ds, 2) & ~0x7fffu) | (us & 0x7fff);
}

void wh_set_11n_desc_bit12(wyn_hal *, wyn_hal_desc *ds, ULONG on)
{
    if (on)
        ctl(ds, 0) |= 1u << 12;
    else
        ctl(ds, 0) &= ~(1u << 12);
}

// ---- Completion ---------------------------------------------------------------------------------------
int wh_proc_tx_desc(wyn_hal *hal, wyn_hal_desc *ds)
{
    // Bit 0 of status word 9 is the done bit. Until it is set the caller gets 15 and ds->ts keeps
    // its old contents.
    if (!(st(ds, 9) & 1))
        return 15;
    ULONG s0 = st(ds, 0), s1 = st(ds, 1), s5 = st(ds, 5), s9 = st(ds, 9);
    wyn_hal_tx_status &ts = ds->ts;
    ts.tstamp = st(ds, 2);
    ts.seqno = static_cast<USHORT>(field(s9, 1, 12));
    ts.status = 0;
    if (s1 & 1u << 1)
        ts.status |= WH_TXERR_E1;
    if (s1 & 1u << 3)
        ts.status |= WH_TXERR_E3;
    if (s1 & 1u << 2)
        ts.status |= WH_TXERR_E2;
    if (s9 & 1u << 17)
        ts.status |= WH_TXERR_E8;
    if (s1 & 1u << 19)
        ts.status |= WH_TXERR_E7;
    ts.final_series = static_cast<UCHAR>(field(s9, 21, 2));
    // The final series selects one byte of the rate word: series 2 shifts by 16, and the cast
    // drops everything above that byte.
    ts.rate = static_cast<UCHAR>(ctl(ds, 3) >> (8 * ts.final_series));
    ts.rssi = static_cast<UCHAR>(s5 >> 24);
    ts.short_retry = static_cast<UCHAR>(field(s1, 4, 4));
    ts.long_retry = static_cast<UCHAR>(field(s1, 8, 4));
    ts.virt_coll = static_cast<UCHAR>(field(s1, 12, 4));
    ts.zero = 0;
    ts.flags = 0;
    if (s0 & 1u << 30)
        ts.flags |= WH_TXSTAT_BA;
    if (s1 & 1u << 18)
        ts.flags |= WH_TXSTAT_E6;
    if (s1 & 1u << 17)
        ts.flags |= WH_TXSTAT_E5;
    if (s1 & 1u << 16)
        ts.flags |= WH_TXSTAT_E4;
    for (int c = 0; c < 3; c++) {
        ts.rssi_ctl[c] = static_cast<UCHAR>(s0 >> (8 * c));
        ts.rssi_ext[c] = static_cast<UCHAR>(s5 >> (8 * c));
    }
    // Without the block-ack flag these two fields keep older values, so readers must test the flag
    // first.
    if (ts.flags & WH_TXSTAT_BA) {
        ts.ba_low = st(ds, 3);
        ts.ba_high = st(ds, 4);
    }
    ts.evm[0] = s5;
    ts.evm[1] = st(ds, 6);
    ts.evm[2] = st(ds, 7);
    ts.tid = static_cast<UCHAR>(field(s9, 28, 4));
    // Underruns ask for a deeper transmit FIFO.
    for (bool underrun : {(s1 & 1u << 2) != 0, (s1 & 1u << 17) != 0, (s1 & 1u << 16) != 0})
        if (underrun)
            wh_update_tx_trig_level(hal, 1);
    return 0;
}

ULONG wh_get_tx_desc_rate_info(wyn_hal *, const wyn_hal_desc *ds, const wyn_hal_tx_status *ts)
{
    ULONG f = ts->final_series;
    if (f > 3)
        return 0;
    // The words are indexed directly because ctl() needs a descriptor that is not const.
    const ULONG w4 = ds->hw[W_CTL + 2], w6 = ds->hw[W_CTL + 4], w7 = ds->hw[W_CTL + 5];
    auto duration = [&](ULONG i) { return ((i < 2 ? w6 : w7) >> (16 * (i & 1))) & 0x7fff; };
    auto tries = [&](ULONG i) { return (w4 >> (16 + 4 * i)) & 0xf; };
    // The final series counts once if there was a long retry or a block ack, and otherwise not at
    // all. Earlier series count with all their tries: 4 tries of 300 followed by a retried final
    // series of 500 give 1700.
    ULONG factor = (ts->long_retry != 0 || (ts->flags & WH_TXSTAT_BA)) ? 1 : 0;
    ULONG t = duration(f) * factor;
    for (ULONG i = 0; i < f; i++)
        t += tries(i) * duration(i);
    return t;
}

void wh_get_desc_info(wyn_hal *hal, UCHAR info[8])
{
    // The same chips for which wh_set_11n_rate_scenario leaves words 9 to 11 alone; only bytes 1
    // and 2 of the answer differ for them.
    bool old = hal->mac_version < 64 && hal->mac_rev == 0;
    const UCHAR v[8] = {2, static_cast<UCHAR>(old ? 8 : 12), static_cast<UCHAR>(old ? 10 : 14), 10, 3, 1, 4, 9};
    std::memcpy(info, v, sizeof v);
}
