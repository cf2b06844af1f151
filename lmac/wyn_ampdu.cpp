// The arithmetic of A-MPDU forming and of the block-ack verdict, kept apart
// from the queue handling so that every rule reads in one place.
#include "lmac/wyn_ampdu.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"

namespace {

// One stream's data bits per symbol, MCS 0-7; MCS 8n+k carries n+1 streams.
constexpr ULONG kHtBits20[8] = {26, 52, 78, 104, 156, 208, 234, 260};
constexpr ULONG kHtBits40[8] = {54, 108, 162, 216, 324, 432, 486, 540};

constexpr ULONG KEY_WEP = 1, KEY_AES = 2, KEY_TKIP = 3, KEY_WAPI = 4;
constexpr ULONG CAP_DELIM_RULE = 107;
constexpr ULONG CAP_AES_DELIMS = 94;

} // namespace

ULONG wyn_ht_bits_per_symbol(ULONG mcs, int ht40)
{
    if (mcs > 31)
        return 0;
    // The low three bits pick the per-stream value and mcs / 8 + 1 is the stream count: MCS 15 at
    // 20 MHz gives 260 * 2 = 520.
    return (ht40 ? kHtBits40 : kHtBits20)[mcs & 7] * (mcs / 8 + 1);
}

ULONG wyn_aggr_max_subframes(USHORT baw_size, ULONG configured)
{
    // A window of 64 gives 32, and so does a window of 32; a configured maximum of 20 lowers both
    // to 20.
    ULONG half = baw_size < 64 ? baw_size : baw_size / 2u;
    return configured < half ? configured : half;
}

int wyn_tx_seq_out_of_order(USHORT seq_start, USHORT baw_size, USHORT seqno)
{
    // The end stays unwrapped, so 4096 or more shows a window that crosses the sequence wrap.
    // Without a wrap, a number very far ahead is really behind: start 10 and seqno 4090 differ by
    // 4080, so the frame lies 16 behind.
    const ULONG end = static_cast<ULONG>(seq_start) + baw_size;
    if (end < 4096)
        return seqno < seq_start || seqno - seq_start > 4032;
    return seqno < seq_start && seqno != end % 4096;
}

ULONG wyn_ampdu_num_delims(wyn_softc *sc, wyn_dev_node *an, ULONG keytype, UCHAR ratecode, int ht40, int sgi,
                           ULONG frame_len)
{
    ULONG ndelim = 0;
    if (sc && (hal_cap_value(sc, CAP_DELIM_RULE) & 0x80)) {
        if (frame_len < WYN_AMPDU_MIN_FIRST_LEN)
            ndelim = (WYN_AMPDU_MIN_FIRST_LEN - frame_len + WYN_AMPDU_DELIM_LEN - 1) / WYN_AMPDU_DELIM_LEN;
        if (an && (keytype == KEY_WEP || keytype == KEY_TKIP))
            ndelim += an->an_weptkip_delim;
        if ((keytype == KEY_AES || keytype == KEY_WAPI) && hal_cap_value(sc, CAP_AES_DELIMS))
            ndelim += WYN_AMPDU_AES_DELIMS;
    }
    // A floor, not an addition: a count that already reaches it stays as it is.
    if (sc && an && sc->sc_ieee_ops && sc->sc_ieee_ops->node_extradelim &&
        sc->sc_ieee_ops->node_extradelim(an->an_node) && ndelim < WYN_AMPDU_PEER_DELIMS)
        ndelim = WYN_AMPDU_PEER_DELIMS;
    const ULONG spacing = an ? an->an_mpdudensity : 0;
    if (spacing) {
        // Symbols last 4 us, or 3.6 us with the short guard interval; a spacing of 16 gives 4
        // either way. At MCS 7 and 20 MHz they carry 4 * 260 / 8 = 130 bytes, so a 102-byte frame
        // needs 28 / 4 = 7 delimiters, and the larger count wins.
        ULONG nsymbols = sgi ? (spacing * 5 - 4) / 18 : spacing / 4;
        if (nsymbols == 0)
            nsymbols = 1;
        const ULONG minlen = nsymbols * wyn_ht_bits_per_symbol(ratecode & 0x7F, ht40) / 8;
        if (frame_len < minlen) {
            const ULONG need = (minlen - frame_len) / WYN_AMPDU_DELIM_LEN;
            if (need > ndelim)
                ndelim = need;
        }
    }
    return ndelim;
}

wyn_subframe_verdict wyn_aggr_subframe_verdict(const wyn_aggr_ba *ba, USHORT seqno, ULONG retries)
{
    bool acked;
    if (!ba->is_aggr) {
        acked = ba->ok != 0;
    } else {
        // The mask handles the sequence wrap: ba_start 4090 and seqno 3 give offset 9. A number
        // just before ba_start lands near 4095, beyond the bitmap, and counts as not acknowledged.
        const ULONG offset = static_cast<ULONG>(seqno - ba->ba_start) & 0xFFF;
        acked = ba->ok && ba->ba_present && offset < WYN_AMPDU_BA_BITS &&
                ((ba->ba_bitmap[offset / 32] >> (offset % 32)) & 1);
    }
    if (acked)
        return WYN_SUBFRAME_ACKED;
    // Tested after the acknowledgement, so a subframe that got through is reported as acked even
    // while its queue is being drained.
    if (ba->no_retry || retries >= WYN_AMPDU_MAX_SWRETRY)
        return WYN_SUBFRAME_GIVEN_UP;
    return WYN_SUBFRAME_RETRY;
}
