// Receive reassembly: the fragments of one MSDU from one node are joined
// in order behind a copy of the first one; unfinished reassemblies are aged
// out by the device's inactivity timer and the NDIS receive code.
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"

namespace {

constexpr UCHAR FC1_MORE_FRAG = 0x04;
constexpr int LOCK_RETRIES = 100;
constexpr ULONG LOCK_STALL_US = 10;

USHORT seq_ctl(const UCHAR *hdr) { return static_cast<USHORT>(hdr[22] | (hdr[23] << 8)); }
void set_seq_ctl(UCHAR *hdr, USHORT sc)
{
    hdr[22] = static_cast<UCHAR>(sc);
    hdr[23] = static_cast<UCHAR>(sc >> 8);
}

bool defrag_lock(ieee80211_node *ni)
{
    for (int i = 0; i <= LOCK_RETRIES; ++i) {
        if (InterlockedCompareExchange(&ni->rxfrag_lock, 1, 0) == 0)
            return true;
        if (i < LOCK_RETRIES)
            KeStallExecutionProcessor(LOCK_STALL_US);
    }
    return false;
}

void defrag_unlock(ieee80211_node *ni) { InterlockedCompareExchange(&ni->rxfrag_lock, 0, 1); }

// Whether the frame continues the held reassembly. A cleartext fragment
// never joins a protected MSDU, nor one decrypted with another key: it
// would be delivered under the protection of the others. A rekey keeps
// the key slot, so its generation tells the keys apart; and CCMP numbers
// the fragments of one MSDU consecutively.
bool continues(const ieee80211_node *ni, const UCHAR *hdr, const ieee80211_frag_sec *sec)
{
    const ieee80211_key *key = sec ? sec->key : nullptr;
    if (key != ni->rxfrag_key)
        return false;
    if (key && sec->key_gen != ni->rxfrag_keygen)
        return false;
    if (key && (sec->pn_valid != ni->rxfrag_pn_valid || (sec->pn_valid && sec->pn != ni->rxfrag_pn + 1)))
        return false;
    const UCHAR *first = wbuf_header(ni->rxfrag);
    const USHORT hsc = seq_ctl(first), sc = seq_ctl(hdr);
    return (hsc >> 4) == (sc >> 4) && (sc & 0x0F) == (hsc & 0x0F) + 1 && std::memcmp(first + 4, hdr + 4, 6) == 0 &&
           std::memcmp(first + 10, hdr + 10, 6) == 0;
}

void remember_sec(ieee80211_node *ni, const ieee80211_frag_sec *sec)
{
    ni->rxfrag_key = sec ? sec->key : nullptr;
    ni->rxfrag_keygen = sec && sec->key ? sec->key_gen : 0;
    ni->rxfrag_pn_valid = sec && sec->key ? sec->pn_valid : FALSE;
    ni->rxfrag_pn = ni->rxfrag_pn_valid ? sec->pn : 0;
}

// The reassembly's first buffer: a copy of the whole frame, or null when
// the frame does not fit the buffer or none can be had.
wbuf *start_reassembly(ieee80211_node *ni, wbuf *frame)
{
    ieee80211vap *vap = ni->vap;
    const ULONG len = wbuf_get_pktlen(frame);
    // The copy never reaches past its buffer: a longer frame is dropped.
    if (len > IEEE80211_DEFRAG_BUF_SIZE) {
        if (vap)
            ieee80211_stat_inc(vap->vap_stats.is_rx_defrag_toobig);
        return nullptr;
    }
    ieee80211com *ic = ni->ic;
    wbuf *buf = wbuf_alloc(nullptr, ic ? ic->ic_osdev : nullptr, WBUF_USB_RX, IEEE80211_DEFRAG_BUF_SIZE);
    if (!buf)
        return nullptr;
    if (wbuf_set_pktlen(buf, len) != 0 || wbuf_copydata(frame, 0, len, wbuf_header(buf)) != len) {
        wbuf_free(buf);
        return nullptr;
    }
    buf->tid = frame->tid;
    buf->flags |= frame->flags & WBUF_FLAG_AMSDU;
    return buf;
}

// Takes the held reassembly when goes() says so, under the lock (waited
// for, or tried once), and frees it after the lock is released.
template <typename F> void drop_held_if(ieee80211_node *ni, bool wait, F goes)
{
    if (wait ? !defrag_lock(ni) : InterlockedCompareExchange(&ni->rxfrag_lock, 1, 0) != 0)
        return;
    wbuf *old = nullptr;
    if (ni->rxfrag && goes()) {
        old = ni->rxfrag;
        ni->rxfrag = nullptr;
    }
    defrag_unlock(ni);
    if (old)
        wbuf_free(old);
}

void age_iter(PVOID arg, ieee80211_node *ni) { ieee80211_defrag_age_node(*static_cast<ULONG *>(arg), ni); }
void flush_iter(PVOID arg, ieee80211_node *ni) { ieee80211_defrag_flush(ni, static_cast<const ieee80211_key *>(arg)); }

} // namespace

int wbuf_join_fragment(wbuf *chain, wbuf *frag) { return frag->ops->join(chain, frag); }

wbuf *ieee80211_defrag(ieee80211_node *ni, wbuf *frame, ULONG hdrlen, const ieee80211_frag_sec *sec)
{
    UCHAR *hdr = wbuf_header(frame);
    const USHORT sc = seq_ctl(hdr);
    const bool more = (hdr[1] & FC1_MORE_FRAG) != 0;
    if (!more && (sc & 0x0F) == 0 && !ni->rxfrag)
        return frame;
    // A temporary node keeps no reassembly.
    if (!ni->table) {
        wbuf_free(frame);
        return nullptr;
    }
    if (!defrag_lock(ni)) {
        // Never touch the reassembly without its lock: the fragment goes.
        if (ni->vap)
            ieee80211_stat_inc(ni->vap->vap_stats.is_rx_defrag_busy);
        wbuf_free(frame);
        return nullptr;
    }
    ni->rxfragstamp = OS_GET_UPTIME_MS();
    if (ni->rxfrag && !continues(ni, hdr, sec)) {
        wbuf_free(ni->rxfrag);
        ni->rxfrag = nullptr;
    }
    if (ni->rxfrag) {
        wbuf *held = ni->rxfrag;
        if (!wbuf_pull(frame, hdrlen) || wbuf_join_fragment(held, frame) != 0) {
            // A fragment that cannot be joined ends the reassembly.
            wbuf_free(frame);
            wbuf_free(held);
            ni->rxfrag = nullptr;
            defrag_unlock(ni);
            return nullptr;
        }
        set_seq_ctl(wbuf_header(held), sc);
        remember_sec(ni, sec);
    } else {
        if ((sc & 0x0F) != 0) {
            wbuf_free(frame);
            defrag_unlock(ni);
            return nullptr;
        }
        wbuf *buf = start_reassembly(ni, frame);
        wbuf_free(frame);
        if (!buf) {
            defrag_unlock(ni);
            return nullptr;
        }
        ni->rxfrag = buf;
        remember_sec(ni, sec);
    }
    wbuf *out = nullptr;
    if (!more) {
        out = ni->rxfrag;
        ni->rxfrag = nullptr;
        UCHAR *first = wbuf_header(out);
        set_seq_ctl(first, static_cast<USHORT>(seq_ctl(first) & ~0x0F));
    }
    defrag_unlock(ni);
    return out;
}

void ieee80211_defrag_age_node(ULONG maxAgeMs, ieee80211_node *ni)
{
    // The aging pass never waits for the lock: it tries again next time.
    drop_held_if(ni, false, [&] { return OS_GET_UPTIME_MS() - ni->rxfragstamp > maxAgeMs; });
}

void ieee80211_defrag_flush(ieee80211_node *ni, const ieee80211_key *key)
{
    if (ni)
        drop_held_if(ni, true, [&] { return !key || ni->rxfrag_key == key; });
}

void ieee80211_defrag_flush_key(ieee80211com *ic, const ieee80211_key *key)
{
    if (ic && key)
        ieee80211_iterate_node(ic, flush_iter, const_cast<ieee80211_key *>(key));
}

void ieee80211_defrag_age_all(ieee80211com *ic, ULONG maxAgeMs)
{
    if (ic)
        ieee80211_iterate_node(ic, age_iter, &maxAgeMs);
}
