// Transmit beamforming state of a node. The receive path, the send path,
// completions and two timers all change the flag byte, so every change of
// it is one locked read-modify-write: no thread loses another's bit.
#include "umac/ieee80211_txbf.h"
#include <atomic>
#include <cstring>
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"

namespace {

constexpr ULONG DEV_COMPRESSED = 0x400;
// Each explicit feedback mask covers two bits, and either one is enough for a match: 0x18000 is
// bits 15 and 16, 0x6000 bits 13 and 14.
constexpr ULONG PEER_COMPRESSED_FB = 0x18000;
constexpr ULONG DEV_NONCOMPRESSED = 0x200;
constexpr ULONG PEER_NONCOMPRESSED_FB = 0x6000;
constexpr ULONG DEV_IMPLICIT = 0x20;
constexpr ULONG PEER_IMPLICIT_RX = 0x1;
constexpr UCHAR BF_STATUS_NONE = 0x80;
constexpr UCHAR BF_STATUS_RETRY = 0x20;
constexpr UCHAR BF_STATUS_PERIODIC = 0x40;
constexpr UCHAR BF_STATUS_SOUNDED = 0x10;

UCHAR flags_of(const ieee80211_node *ni)
{
    // The const is cast away because the atomic_ref is over a plain UCHAR; the byte is just
    // loaded.
    return std::atomic_ref<UCHAR>(const_cast<UCHAR &>(ni->txbf_flags)).load();
}
void flags_set(ieee80211_node *ni, UCHAR bits) { std::atomic_ref<UCHAR>(ni->txbf_flags).fetch_or(bits); }
void flags_clear(ieee80211_node *ni, UCHAR bits)
{
    std::atomic_ref<UCHAR>(ni->txbf_flags).fetch_and(static_cast<UCHAR>(~bits));
}
// Bit 0 of txbf_state says that a new sounding is due; the other bits are left as they are.
void due_set(ieee80211_node *ni, bool on)
{
    if (on)
        std::atomic_ref<UCHAR>(ni->txbf_state).fetch_or(1);
    else
        std::atomic_ref<UCHAR>(ni->txbf_state).fetch_and(static_cast<UCHAR>(~1u));
}
bool due(const ieee80211_node *ni) { return std::atomic_ref<UCHAR>(const_cast<UCHAR &>(ni->txbf_state)).load() & 1; }

wyn_hw_os_block *osb_of(ieee80211com *ic) { return ic ? static_cast<wyn_hw_os_block *>(ic->ic_osdev) : nullptr; }

// The timers must have been initialised, so both callers check IEEE80211_TXBF_TIMERS first. It
// waits for callbacks, so it must not be called from one of them.
void stop_timers(ieee80211_node *ni)
{
    OS_TIMER_CANCEL(&ni->txbf_period_timer);
    OS_TIMER_CANCEL(&ni->txbf_retry_timer);
    // The node's memory goes after this: a running callback is waited for.
    MpTimerWaitForCallback(&ni->txbf_period_timer);
    MpTimerWaitForCallback(&ni->txbf_retry_timer);
}

} // namespace

void ieee80211_txbf_node_setup(ieee80211com *ic, ieee80211_node *ni)
{
    if (!ic || !ni)
        return;
    // Remembers whether a mode was set before, so that a repeated setup changes the mode without
    // initialising the timers again.
    const bool had = (flags_of(ni) & IEEE80211_TXBF_MODES) != 0;
    flags_clear(ni, IEEE80211_TXBF_MODES);
    if (ic->ic_tx_chainmask == 1)
        return;
    const ULONG dev = ic->ic_txbf_caps;
    const ULONG peer = ni->txbf_caps;
    UCHAR mode = 0;
    // The first match wins, in the order compressed, non-compressed, implicit. With device caps
    // 0x600 and peer caps 0x1E000 both explicit modes fit, and compressed is taken.
    if ((dev & DEV_COMPRESSED) && (peer & PEER_COMPRESSED_FB))
        mode = IEEE80211_TXBF_COMP;
    else if ((dev & DEV_NONCOMPRESSED) && (peer & PEER_NONCOMPRESSED_FB))
        mode = IEEE80211_TXBF_NONCOMP;
    else if ((dev & DEV_IMPLICIT) && (peer & PEER_IMPLICIT_RX))
        mode = IEEE80211_TXBF_IMPLICIT;
    if (!mode)
        return;
    flags_set(ni, mode);
    if (!had)
        ieee80211_txbf_node_init(ic, ni);
}

void ieee80211_txbf_node_init(ieee80211com *ic, ieee80211_node *ni)
{
    if (!ic || !ni || !(flags_of(ni) & IEEE80211_TXBF_MODES))
        return;
    flags_clear(ni, IEEE80211_TXBF_REQ);
    due_set(ni, false);
    if (ic->ic_txbf_node_setup)
        ic->ic_txbf_node_setup(ic, ni);
    // The timers may survive from an earlier mode, because setup can drop the mode without
    // stopping them. They must be idle before OS_TIMER_INIT writes over them.
    if (flags_of(ni) & IEEE80211_TXBF_TIMERS)
        stop_timers(ni);
    OS_TIMER_INIT(osb_of(ic), &ni->txbf_period_timer, ieee80211_txbf_period_timer, ni);
    OS_TIMER_INIT(osb_of(ic), &ni->txbf_retry_timer, ieee80211_txbf_retry_timer, ni);
    flags_set(ni, IEEE80211_TXBF_TIMERS);
}

UCHAR *ieee80211_txbf_htc_field(wbuf *frame, int fourAddr)
{
    // The HT Control field follows the QoS header: 24 + 2 bytes with three addresses, 30 + 2 with
    // four. The sender must have left room for it, as these four bytes are overwritten.
    const ULONG off = fourAddr ? 32 : 26;
    if (!frame || wbuf_get_pktlen(frame) < off + 4)
        return nullptr;
    UCHAR *hdr = wbuf_header(frame);
    // This is the Order bit of the frame control field, which tells the receiver of a QoS data
    // frame that HT Control is present.
    hdr[1] |= 0x80;
    std::memset(hdr + off, 0, 4);
    return hdr + off;
}

void ieee80211_txbf_fill_htc(ieee80211com *, ieee80211_node *ni, wbuf *frame, int fourAddr)
{
    if (!ni)
        return;
    UCHAR *htc = ieee80211_txbf_htc_field(frame, fourAddr);
    if (!htc)
        return;
    // Cleared once the field is known to fit, so a frame that is too short leaves the request
    // standing for a later one.
    flags_clear(ni, IEEE80211_TXBF_REQ);
    const UCHAR f = flags_of(ni);
    // The top two bits of this byte select the feedback: 0xC0 is 3, compressed, and 0x80 is 2,
    // non-compressed. In implicit mode the field stays zero.
    if (f & IEEE80211_TXBF_COMP)
        htc[2] = 0xC0;
    else if (f & IEEE80211_TXBF_NONCOMP)
        htc[2] = 0x80;
}

int ieee80211_txbf_htc_wanted(const ieee80211_node *ni)
{
    const UCHAR f = flags_of(ni);
    return (f & IEEE80211_TXBF_REQ) && (f & IEEE80211_TXBF_MODES) ? 1 : 0;
}

void ieee80211_txbf_alloc_key_index(ieee80211com *ic, ieee80211_node *ni)
{
    if (!ic || !ni)
        return;
    if (ni->ucast_key.key_index == IEEE80211_KEYIX_NONE && ic->ic_txbf_alloc_key)
        ni->ucast_key.key_index = ic->ic_txbf_alloc_key(ic, ni);
    const ieee80211_cipher *c = ni->ucast_key.key_cipher;
    const bool noCipher = !c || c->cipher_index == IEEE80211_CIPHER_NONE;
    // The index is tested again because the hook may be unset or return no key. A node with a real
    // cipher is left out of this key setup.
    if (ni->ucast_key.key_index != IEEE80211_KEYIX_NONE && noCipher && ic->ic_txbf_key_setup)
        ic->ic_txbf_key_setup(ic, ni);
}

void ieee80211_txbf_request_feedback(ieee80211_node *ni)
{
    if (!ni)
        return;
    flags_set(ni, IEEE80211_TXBF_REQ);
    due_set(ni, true);
}

// Just marks the sounding as due; the request itself is raised by ieee80211_txbf_tx_complete on
// the next sounded frame.
void ieee80211_txbf_period_timer(PVOID, PVOID node, PVOID, PVOID)
{
    if (auto *ni = static_cast<ieee80211_node *>(node))
        due_set(ni, true);
}

void ieee80211_txbf_retry_timer(PVOID, PVOID node, PVOID, PVOID)
{
    auto *ni = static_cast<ieee80211_node *>(node);
    if (!ni)
        return;
    flags_set(ni, IEEE80211_TXBF_REQ);
    if (ni->txbf_period)
        OS_TIMER_START(&ni->txbf_period_timer, ni->txbf_period);
}

void ieee80211_txbf_tx_complete(ieee80211_node *ni, const ieee80211_tx_status *status)
{
    if (!ni || !status)
        return;
    const UCHAR bf = status->byte;
    if (bf == 0 || (bf & BF_STATUS_NONE) || !(flags_of(ni) & IEEE80211_TXBF_MODES))
        return;
    // The bits are tested in a fixed order, so a status with both retry and periodic set, such as
    // 0x60, is handled as a retry.
    if (bf & BF_STATUS_RETRY) {
        flags_clear(ni, IEEE80211_TXBF_PENDING);
        // A retry needs a status newer than the last report and a count below the limit. The
        // pending mark is dropped either way, so a new exchange can begin.
        if (status->word4 > ni->txbf_report_stamp && ni->txbf_retry_count < IEEE80211_TXBF_MAX_RETRIES) {
            OS_TIMER_START(&ni->txbf_retry_timer, IEEE80211_TXBF_RETRY_MS);
            ++ni->txbf_retry_count;
        }
        return;
    }
    if (bf & BF_STATUS_PERIODIC) {
        if (ni->txbf_period)
            OS_TIMER_START(&ni->txbf_period_timer, ni->txbf_period);
        flags_set(ni, IEEE80211_TXBF_REQ);
        return;
    }
    // Checked after the retry and periodic cases, which therefore act on failed frames as well.
    if (status->flags & (IEEE80211_TX_STATUS_FAILED | IEEE80211_TX_STATUS_XRETRY))
        return;
    // The low five bits must be exactly 0x10: 0x11 does not match and goes on to the pending
    // exchange below.
    if ((bf & 0x1F) == BF_STATUS_SOUNDED) {
        // Without a period, each sounded frame asks again. With one, it asks when due is set, then
        // restarts the period and the retry count.
        if (!ni->txbf_period) {
            flags_set(ni, IEEE80211_TXBF_REQ);
        } else if (due(ni)) {
            due_set(ni, false);
            flags_set(ni, IEEE80211_TXBF_REQ);
            OS_TIMER_START(&ni->txbf_period_timer, ni->txbf_period);
            ni->txbf_retry_count = 0;
        }
        return;
    }
    // Set both only when no exchange is outstanding, as one change.
    UCHAR cur = flags_of(ni);
    std::atomic_ref<UCHAR> ref(ni->txbf_flags);
    // A failed exchange reloads cur, so the pending bit is tested afresh each round and the loop
    // ends if another thread set it first.
    while (!(cur & IEEE80211_TXBF_PENDING) &&
           !ref.compare_exchange_weak(cur, static_cast<UCHAR>(cur | IEEE80211_TXBF_REQ | IEEE80211_TXBF_PENDING))) {
    }
}

void ieee80211_txbf_node_free(ieee80211_node *ni)
{
    if (!ni)
        return;
    const UCHAR f = flags_of(ni);
    // Goes by the timer flag and not the mode, since a node that lost its mode may still have
    // timers running that point to it.
    if (f & IEEE80211_TXBF_TIMERS)
        stop_timers(ni);
    if (f & IEEE80211_TXBF_MODES)
        flags_clear(ni, IEEE80211_TXBF_TIMERS | IEEE80211_TXBF_MODES);
}
