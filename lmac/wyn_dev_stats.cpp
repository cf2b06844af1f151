// Statistics, TSF, transmit power, default antenna, and the operations that
// forward to the hardware layer, the packet log and spectral analysis.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "hal/wyn_hal_regtables.h"
#include "lmac/dev/wyn_features.h"
#include "lmac/wyn_dev.h"
#include "lmac/dev/wyn_pktlog.h"
#include "lmac/wyn_hal_if.h"

namespace {

// Writes the bytes out by shifting, so the layout does not depend on the host's byte order:
// 0x11223344 is stored as 44 33 22 11. The destination needs no alignment.
void put_le32(UCHAR *p, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
}

} // namespace

// On false, *tsf is left untouched, so a caller has to set its own fallback first. No power
// reference is taken here; wyn_gettsf32 holds one around the call.
bool wyn_tsf32_read(wyn_softc *sc, ULONG *tsf)
{
    // A failed 32-bit register read returns a value the TSF also takes; the
    // 64-bit read marks a failure with a value no TSF reaches.
    wyn_hal *h = sc ? sc->sc_hal : nullptr;
    if (!h || !h->ops.wh_get_tsf64)
        return false;
    const ULONGLONG v = h->ops.wh_get_tsf64(h);
    if (v == WH_TSF64_READ_FAILED)
        return false;
    *tsf = static_cast<ULONG>(v);
    return true;
}

ULONG wyn_gettsf32(wyn_softc *sc)
{
    wyn_power_wake(sc);
    ULONG v = 0;
    // A word read before is no time now: the caller is given the failure
    // value, the low word of the 64-bit read's, which it can tell apart.
    if (!wyn_tsf32_read(sc, &v)) {
        v = static_cast<ULONG>(WH_TSF64_READ_FAILED);
        DbgPrint("%s: TSF unreadable\n", __func__);
    }
    // Reached on both the good and the failed read, so each wake is paired with one release.
    wyn_power_release(sc);
    return v;
}

// Returns 0 when there is no hardware layer or no read operation. A failed read is passed on as
// WH_TSF64_READ_FAILED, and the caller has to test for it.
ULONGLONG wyn_gettsf64(wyn_softc *sc)
{
    wyn_hal *h = sc->sc_hal;
    wyn_power_wake(sc);
    ULONGLONG v = h && h->ops.wh_get_tsf64 ? h->ops.wh_get_tsf64(h) : 0;
    wyn_power_release(sc);
    return v;
}

int wyn_update_mib_macstats(wyn_softc *sc)
{
    wyn_hal *h = sc->sc_hal;
    wyn_power_wake(sc);
    if (h && h->ops.wh_update_mib_counters)
        h->ops.wh_update_mib_counters(h);
    wyn_power_release(sc);
    return 0;
}

// Fills a little-endian record: five hardware counters in bytes 0 to 19, then ten target counters
// from byte 20. The size is checked before anything is written, so a rejected call leaves the
// buffer as it was.
int wyn_get_mib_stats(wyn_softc *sc, UCHAR *out, ULONG size)
{
    if (!out || size < WYN_MIB_STATS_LEN)
        return STATUS_INVALID_PARAMETER;
    wyn_hal *h = sc->sc_hal;
    // Zeroed first, so a chip without the counter operation reports zeros instead of stack
    // contents.
    ULONG mib[5] = {};
    if (h && h->ops.wh_get_mib_counters)
        h->ops.wh_get_mib_counters(h, mib);
    for (int i = 0; i < 5; ++i)
        put_le32(out + 4 * i, mib[i]);
    ULONG tgt[10] = {};
    // A failed target query still returns 0 to the caller: the target part is zeroed and the
    // hardware counters stay usable.
    if (wyn_wmi_get_target_stats(sc, tgt) == 0)
        for (int i = 0; i < 10; ++i)
            put_le32(out + 20 + 4 * i, tgt[i]);
    else
        std::memset(out + 20, 0, WYN_TGT_STATS_LEN);
    return 0;
}

// The result points into the softc itself, so it must not outlive it, and wyn_clear_vap_stats
// zeroes what it points to.
wyn_vap_stats *wyn_get_vap_stats(wyn_softc *sc, ULONG index)
{
    return index < WYN_NUM_VAP_STATS ? &sc->sc_vap_stats[index] : nullptr;
}

wyn_dev_stats *wyn_get_dev_stats(wyn_softc *sc) { return &sc->sc_dev_stats; }
wyn_dev_stats *wyn_get_dev_stats2(wyn_softc *sc) { return &sc->sc_dev_stats2; }
void wyn_clear_vap_stats(wyn_softc *sc) { std::memset(sc->sc_vap_stats, 0, sizeof sc->sc_vap_stats); }

int wyn_get_cycle_counts(wyn_softc *sc, wyn_hal_cycle_counters *out)
{
    if (!out)
        return STATUS_INVALID_PARAMETER;
    // Cleared before the read, so a device without the operation yields zero counts along with the
    // success status.
    std::memset(out, 0, sizeof *out);
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_read_cycle_counters)
        h->ops.wh_read_cycle_counters(h, out);
    return 0;
}

// Only records the limit for one band; wyn_set_txpowlimit is what also applies a power. 63 is
// accepted, 64 is rejected with nothing stored.
int wyn_store_txpowlimit(wyn_softc *sc, ULONG limit, int is2g)
{
    if (limit > 63)
        return STATUS_INVALID_PARAMETER;
    if (is2g)
        sc->sc_config.txpowlimit2G = static_cast<USHORT>(limit);
    else
        sc->sc_config.txpowlimit5G = static_cast<USHORT>(limit);
    return 0;
}

int wyn_set_txpowlimit(wyn_softc *sc, ULONG limit, USHORT txpow, int is2g)
{
    // The range check comes first: a rejected limit leaves sc_txpowlimit and the power in use
    // unchanged.
    int st = wyn_store_txpowlimit(sc, limit, is2g);
    if (st != 0)
        return st;
    sc->sc_txpowlimit = txpow;
    wyn_update_txpow(sc, txpow);
    return 0;
}

// The delta is relative and adds up over calls: from 0, +2 and then -3 leave an offset of -1. A
// zero delta returns early without marking the configuration as changed.
int wyn_setTxPwrAdjust(wyn_softc *sc, LONG delta, int is2g)
{
    if (delta == 0)
        return 0;
    if (OS_SYNC_LOCK(&sc->sc_txpow_lock, __func__, __LINE__) != OS_LOCK_HELD)
        return STATUS_UNSUCCESSFUL;
    SHORT &adj = is2g ? sc->sc_config.txpow_offset2G : sc->sc_config.txpow_offset5G;
    adj = static_cast<SHORT>(adj + delta);
    sc->sc_config.txpow_changed = 1;
    // The lock covers the offset and the changed flag; it is dropped before the power update,
    // which reapplies the current limit with the new offset in place.
    OS_SYNC_UNLOCK(&sc->sc_txpow_lock);
    wyn_update_txpow(sc, sc->sc_txpowlimit);
    return 0;
}

int wyn_set_desc_tpc(wyn_softc *sc)
{
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_enable_desc_tpc)
        h->ops.wh_enable_desc_tpc(h);
    // The status returned is that of the firmware command alone.
    return wyn_wmi_set_desc_tpc(sc, 1);
}

void wyn_set_defantenna(wyn_softc *sc, ULONG antenna)
{
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_set_def_antenna)
        h->ops.wh_set_def_antenna(h, antenna);
    // Compared before the new value is stored, so only real switches are counted; the repeat
    // counter restarts on each call, even for the same antenna.
    if (sc->sc_defant != antenna)
        sc->sc_defant_changes++;
    sc->sc_defant = static_cast<UCHAR>(antenna);
    sc->sc_defant_repeat = 0;
}

// Index 0 is also the answer for no table or no match, so it cannot be told from a hit on the
// first entry.
UCHAR wyn_rate_find_index(wyn_softc *sc, UCHAR rate)
{
    const wyn_hal_rate_table *rt = sc->sc_currates;
    if (!rt)
        return 0;
    // Bounds the walk to the info array even if the table states a larger count.
    ULONG count = rt->rate_count < WH_MAX_RATES ? rt->rate_count : WH_MAX_RATES;
    // The top bit of a table rate is masked off, so an entry of 0x82 matches rate 2. The argument
    // is not masked and must come without that bit.
    for (ULONG i = 0; i < count; ++i)
        if ((rt->info[i].dot11_rate & 0x7f) == rate)
            return static_cast<UCHAR>(i);
    return 0;
}

ULONG wyn_get_chan_max_power(wyn_softc *, ULONG freq)
{
    int p = wyn_hal_get_band_max_power(freq);
    // A zero or negative band maximum becomes 0, which keeps a negative value from turning into a
    // huge unsigned power.
    return p > 0 ? static_cast<ULONG>(p) : 0;
}

ULONG wyn_mhz2ieee(wyn_softc *sc, ULONG freq, ULONG flags) { return wh_mhz2ieee(sc->sc_hal, freq, flags); }

int wyn_hal_get_channel_info(wyn_softc *sc, const wyn_hal_channel *chan, ULONG out[3])
{
    if (!chan || !out || !sc->sc_hal)
        return STATUS_INVALID_PARAMETER;
    // The hardware layer reports success as 1, which is turned into the 0 used for success here.
    return wh_get_chan_info(sc->sc_hal, chan, out) == 1 ? 0 : STATUS_INVALID_PARAMETER;
}

int wyn_get_hal_string(wyn_softc *sc, char *buf, ULONG len)
{
    if (!buf || !sc->sc_hal)
        return STATUS_INVALID_PARAMETER;
    return wh_get_eeprom_string(sc->sc_hal, buf, static_cast<LONG>(len));
}

ULONG wyn_hal_get_value189(wyn_softc *sc)
{
    wyn_hal *h = sc->sc_hal;
    // 0 stands both for a missing operation and for a reading of zero.
    return h && h->ops.wh_get_rx_gain_reading ? h->ops.wh_get_rx_gain_reading(h) : 0;
}

ULONG wyn_hal_get_value182(wyn_softc *sc) { return hal_get_nf_reading(sc); }

void wyn_hal_get_value187(wyn_softc *sc)
{
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_pulse_reg40)
        h->ops.wh_pulse_reg40(h);
}

void wyn_set_ac_byte(wyn_softc *sc, ULONG ac, UCHAR value)
{
    // An index past the four entries is dropped silently.
    if (ac < 4)
        sc->sc_ac_byte[ac] = value;
}

int wyn_return_zero2(wyn_softc *, ULONG) { return 0; }

// The packet log's management reads and text lines, when the device has one.
int wyn_pktlog_start_op(wyn_softc *sc, ULONG arg)
{
    if (!g_pktlog_ops || !sc || !sc->sc_pktlog)
        return 0;
    return g_pktlog_ops->start(sc, arg);
}

namespace {
// Without a packet log a read succeeds with both lengths zero, so the caller sees an empty log.
// Either pointer may be null.
int pktlog_read_none(ULONG *needed, ULONG *written)
{
    if (needed)
        *needed = 0;
    if (written)
        *written = 0;
    return 0;
}
} // namespace

int wyn_pktlog_read_hdr_op(wyn_softc *sc, PVOID buffer, ULONG length, ULONG *needed, ULONG *written)
{
    if (!g_pktlog_ops || !sc || !sc->sc_pktlog)
        return pktlog_read_none(needed, written);
    return g_pktlog_ops->read_hdr(sc, buffer, length, needed, written);
}
int wyn_pktlog_read_buf_op(wyn_softc *sc, PVOID buffer, ULONG length, ULONG *needed, ULONG *written)
{
    if (!g_pktlog_ops || !sc || !sc->sc_pktlog)
        return pktlog_read_none(needed, written);
    return g_pktlog_ops->read_buf(sc, buffer, length, needed, written);
}

void wyn_pktlog_text(wyn_softc *sc, ULONG flags, const char *format, ...)
{
    if (!g_pktlog_ops || !sc || !sc->sc_pktlog)
        return;
    // Longer lines are cut to 255 characters plus the terminator.
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    g_pktlog_ops->text(sc, text, flags);
}

// The text is not used as a format here, so percent signs in it reach the log operation unchanged.
void wyn_pktlog_text_raw(wyn_softc *sc, const char *text)
{
    if (g_pktlog_ops && sc && sc->sc_pktlog && text)
        g_pktlog_ops->text(sc, text, 0);
}

int wyn_spectral_control_op(wyn_softc *sc, ULONG cmd, PVOID in, ULONG inLength, PVOID out, ULONG outLength)
{
    // A local copy takes whatever length spectral_control writes back; the caller of this
    // operation gets only the status.
    ULONG len = outLength;
    return spectral_control(sc, cmd, in, inLength, out, &len);
}
ULONG wyn_get_eacs_ctl_duty_op(wyn_softc *sc) { return get_eacs_control_duty_cycle(sc); }
ULONG wyn_get_eacs_ext_duty_op(wyn_softc *sc) { return get_eacs_extension_duty_cycle(sc); }
void wyn_start_spectral_scan_op(wyn_softc *sc) { wyn_spectral_start_op_locked(sc, true); }
void wyn_stop_spectral_scan_op(wyn_softc *sc) { wyn_spectral_start_op_locked(sc, false); }
