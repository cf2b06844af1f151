// The lower MAC's node record: attach and free on the device's node list,
// cleanup, pausing, signal-strength averages and node statistics.
#include "lmac/wyn_node.h"
#include <cstring>
#include "htc/htc/wmi.h"
#include "lmac/rate/wyn_rate_node.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_htc_uapsd.h"
#include "lmac/wyn_tx_pause.h"
#include "platform/ndis.h"

namespace {

// Reads the NDIS handle from the first pointer-sized field of sc_osdev, so that field must stay
// first in the structure.
NDIS_HANDLE handle_of(wyn_softc *sc) { return sc && sc->sc_osdev ? *reinterpret_cast<NDIS_HANDLE *>(sc->sc_osdev) : nullptr; }

// Interlocked, because separate contexts may change different bits of the same word, and a plain
// read-modify-write could lose one.
void set_flag(wyn_dev_node *an, UCHAR bit) { InterlockedOr(&an->an_flags, bit); }
// The bit is widened before inversion so that all other bits of the LONG survive: 0x4 becomes
// 0xFFFFFFFB.
void clear_flag(wyn_dev_node *an, UCHAR bit) { InterlockedAnd(&an->an_flags, ~static_cast<LONG>(bit)); }

} // namespace

// Returns a zeroed and initialised record linked at the head of the device's list, or null for a
// bad interface index, lack of memory or a failed rate-control attach. wyn_node_free releases it.
wyn_dev_node *wyn_node_attach(wyn_softc *sc, int if_id, PVOID upper, int flag)
{
    if (!sc || if_id < 0 || if_id >= 8)
        return nullptr;
    PVOID p = NdisAllocateMemoryWithTagPriority(handle_of(sc), sizeof(wyn_dev_node), POOL_TAG("node"),
                                                NormalPoolPriority);
    if (!p)
        return nullptr;
    std::memset(p, 0, sizeof(wyn_dev_node));
    auto *an = static_cast<wyn_dev_node *>(p);
    an->an_node = upper;
    an->an_sc = sc;
    an->an_vap = sc->sc_vaps[if_id];
    an->an_word = 0xFFFF;
    an->an_ack_rssi_avg = WYN_RSSI_NONE;
    wyn_buf_list_init(&an->an_swr_hold);
    auto *av = static_cast<wyn_dev_vap *>(an->an_vap);
    an->an_rc = wyn_rate_node_attach(sc, av ? av->av_rc : nullptr);
    if (!an->an_rc) {
        // Nothing is linked or set up elsewhere yet, so freeing the memory is the whole undo.
        NdisFreeMemory(an, 0, 0);
        return nullptr;
    }
    if (flag)
        an->an_flags = WYN_AN_ATTACH_FLAG;
    wyn_tx_node_init(sc, an);
    wyn_rx_tid_init(sc, an);
    KeInitializeSpinLock(&an->an_hold_lock);
    wyn_buf_list_init(&an->an_swr_hold);
    wyn_buf_list_init(&an->an_uapsd_q);
    wyn_buf_list_init(&an->an_uapsd_stage_q);
    KIRQL old;
    KeAcquireSpinLock(&sc->sc_nodelist_lock, &old);
    an->an_next = sc->sc_nodelist;
    // an_prevp holds the address of whichever pointer leads to this node: the list head or the
    // previous node's an_next. The old first node must therefore now point back at this node's
    // an_next.
    if (an->an_next)
        an->an_next->an_prevp = &an->an_next;
    an->an_prevp = &sc->sc_nodelist;
    sc->sc_nodelist = an;
    KeReleaseSpinLock(&sc->sc_nodelist_lock, old);
    if (av)
        an->an_rc->tgt_rate_ctl = static_cast<UCHAR>(av->av_config.node_word);
    for (auto &group : an->an_rssi)
        for (LONG &v : group)
            v = WYN_RSSI_NONE;
    return an;
}

// Releases what attach set up, then unlinks and frees the record; an is invalid afterwards. It
// does not wait for frames in flight, which is done by wyn_node_cleanup.
void wyn_node_free(wyn_softc *sc, wyn_dev_node *an)
{
    if (!sc || !an)
        return;
    wyn_tx_node_free(sc, an);
    wyn_rx_node_free(sc, an);
    wyn_rate_node_detach(an->an_rc);
    an->an_rc = nullptr;
    wyn_htc_uapsd_flush_node(sc, an);
    KIRQL old;
    KeAcquireSpinLock(&sc->sc_nodelist_lock, &old);
    *an->an_prevp = an->an_next;
    // The successor inherits the back pointer. With an_prevp no search is needed, and the head
    // needs no special case.
    if (an->an_next)
        an->an_next->an_prevp = an->an_prevp;
    KeReleaseSpinLock(&sc->sc_nodelist_lock, old);
    NdisFreeMemory(an, 0, 0);
}

void wyn_node_cleanup(wyn_softc *sc, wyn_dev_node *an)
{
    if (!sc || !an)
        return;
    // Set before the wait, so code that tests the flag can already see the cleanup while the
    // in-flight count drains.
    set_flag(an, WYN_AN_CLEANUP);
    // Frames in flight still name the node: no limit on this wait.
    while (InterlockedCompareExchange(&an->an_inflight, 0, 0) != 0)
        KeStallExecutionProcessor(100);
    if (sc->sc_flags2 & WYN_F2_SWRETRY) {
        KIRQL old;
        KeAcquireSpinLock(&an->an_hold_lock, &old);
        // Set under the hold lock so that the flag cannot change in the middle of another holder's
        // work on the list. The lock is released before the held frames are dropped.
        set_flag(an, WYN_AN_DROP_HELD);
        KeReleaseSpinLock(&an->an_hold_lock, old);
        wyn_tx_node_drop_held(sc, an);
    }
    clear_flag(an, WYN_AN_UAPSD_QUEUED);
    // U-APSD frames can be parked in two forms, the HTC host list and the descriptor queues, and
    // each has its own flush.
    wyn_htc_uapsd_flush_node(sc, an);
    wyn_uapsd_flush_node_bufs(sc, an);
    wyn_tx_node_cleanup(sc, an);
    wyn_rx_node_cleanup(sc, an);
}

void wyn_node_pause_control(wyn_softc *sc, wyn_dev_node *an, int pause)
{
    if (!sc || !an)
        return;
    if (pause)
        wyn_tx_node_pause(sc, an);
    else
        wyn_tx_node_resume(sc, an);
}

// Records the state in an_flags before acting on the transmit side. wyn_node_pause_control does
// the second half alone and leaves the flag untouched.
void wyn_node_pause(wyn_softc *sc, wyn_dev_node *an, int pause)
{
    if (!an)
        return;
    if (pause)
        set_flag(an, WYN_AN_PAUSED);
    else
        clear_flag(an, WYN_AN_PAUSED);
    wyn_node_pause_control(sc, an, pause);
}

void wyn_rate_node_mark(wyn_dev_node *an)
{
    if (an && an->an_rc)
        an->an_rc->rn_flags |= WYN_RATE_NODE_MARKED;
}

UCHAR wyn_rssi_round(LONG value)
{
    // Tested first because 0x127 is 295, which would otherwise round to an ordinary 2.
    if (value == WYN_RSSI_NONE)
        return 0xFF;
    // Division truncates toward zero, so negatives are rounded by magnitude with 63 in place of
    // 64: -64 gives 0 and -200 gives -2, returned as 0xFE. On the positive side 64 gives 1.
    if (value < 0)
        return static_cast<UCHAR>(-((-value + 63) / 128));
    return static_cast<UCHAR>((value + 64) / 128);
}

UCHAR wyn_get_noderssi(wyn_dev_node *an, int chain, ULONG flags)
{
    if (!an || chain < -1 || chain > 2)
        return 0xFF;
    int group;
    if (flags & WYN_RSSI_BEACON)
        group = 0;
    else if (flags & WYN_RSSI_RX_DATA)
        group = 1;
    else if (flags & WYN_RSSI_RX)
        group = 2;
    else if (flags & WYN_RSSI_TX)
        group = 3;
    else
        return 0xFF;
    int at = 0;
    // Index 0 is the combined value, 1..3 the control chains and 4..6 the extension chains; chain
    // 2 with the extension flag reads 6, the last slot. For chain -1 the extension flag has no
    // effect.
    if (chain >= 0)
        at = (flags & WYN_RSSI_EXT) ? 4 + chain : 1 + chain;
    // The receive path updates the average meanwhile.
    return wyn_rssi_round(__atomic_load_n(&an->an_rssi[group][at], __ATOMIC_RELAXED));
}

ULONG wyn_get_node_stat(wyn_dev_node *an, ULONG type)
{
    if (!an)
        return 0;
    switch (type) {
    case 0:
    case 1:
        // Averages are rounded to whole units, 200 giving 264 / 128 = 2. Zero and negative values
        // return 0, which also keeps the unsigned cast from wrapping.
        return an->an_avg[type] <= 0 ? 0 : (static_cast<ULONG>(an->an_avg[type]) + 64) / 128;
    case 2:
    case 3:
        // Types 2 and 3 map to an_stat[0] and an_stat[1].
        return an->an_stat[type - 2];
    case 4:
        return an->an_stat_byte;
    default:
        return 0;
    }
}
