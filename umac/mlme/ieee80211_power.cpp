// The vap's power module: attach of the opmode's power-save objects, the
// power pause references, the access point's TIM bitmap and the U-APSD
// setting bytes.
#include "umac/mlme/ieee80211_power.h"
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_proto.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/mlme/ieee80211_sta_power.h"
#include "umac/ieee80211_vap_sm.h"

namespace {

// Keeps the per-vap state that holds and restarts traffic around power save: a locked count of
// pause references and, for an access point, the TIM bitmap. Only the step from 0 to 1 reference
// and the step back to 0 are announced, as vap events sent from here. Attach creates the pause
// record before the opmode's objects and registers the vap event handler after both; detach starts
// by removing that handler. The handler clears the count when the vap goes down or stops and then
// passes the event on to the station module. The count is guarded by the record's own lock, the
// bitmap by vap_lock.
void power_deliver(ieee80211vap *vap, ULONG type)
{
    ieee80211_vap_event ev{};
    ev.type = type;
    ieee80211_vap_deliver_event(vap, &ev);
}

} // namespace

// ---- Attach and detach ----------------------------------------------------------------------------
void ieee80211_power_vattach(ieee80211vap *vap, int on, USHORT sleep3, USHORT sleep2, USHORT sleep1, ULONG inact3,
                             ULONG inact2, ULONG inact1, UCHAR smartps_enable, UCHAR pspoll_on_tim)
{
    if (!vap)
        return;
    // Cleared before the allocation, because the event handler and the detach test these pointers:
    // an attach that stops early leaves them null.
    vap->vap_sta_power = nullptr;
    vap->vap_smartps = nullptr;
    auto *rec = static_cast<ieee80211_power_pause *>(
        OS_MEM_ALLOC(vap->vap_ic->ic_osdev, sizeof(ieee80211_power_pause), 0));
    // Without a record nothing else is attached: no opmode object and no event handler.
    if (!rec)
        return;
    std::memset(static_cast<void *>(rec), 0, sizeof *rec);
    qfw_os_spinlock_init(&rec->lock);
    vap->vap_power_pause = rec;

    if (vap->vap_opmode == IEEE80211_M_STA) {
        vap->vap_sta_power =
            ieee80211_sta_power_vattach(vap, on, sleep3, sleep2, sleep1, inact3, inact2, inact1, pspoll_on_tim);
        vap->vap_smartps = ieee80211_smartps_vattach(vap, smartps_enable);
    } else if (vap->vap_opmode == IEEE80211_M_HOSTAP) {
        ieee80211_ap_power_vattach(vap);
    }
    // Registered after the record and the station object exist, as the handler uses both.
    ieee80211_vap_register_event_handler(vap, ieee80211_power_vap_event_handler, nullptr);
}

void ieee80211_power_vdetach(ieee80211vap *vap)
{
    if (!vap)
        return;
    // The handler goes first, so that no later vap event is led to the record freed below.
    ieee80211_vap_unregister_event_handler(vap, ieee80211_power_vap_event_handler, nullptr);
    if (vap->vap_power_pause) {
        qfw_os_lock_destroy(&vap->vap_power_pause->lock);
        OS_MEM_FREE(vap->vap_power_pause);
        // The station module is detached after this. A pause or release its machine still asks for
        // then finds no record and is refused.
        vap->vap_power_pause = nullptr;
    }
    if (vap->vap_opmode == IEEE80211_M_STA) {
        if (vap->vap_sta_power)
            ieee80211_sta_power_vdetach(static_cast<ieee80211_sta_power *>(vap->vap_sta_power));
        if (vap->vap_smartps)
            ieee80211_smartps_vdetach(vap->vap_smartps);
        vap->vap_sta_power = nullptr;
        vap->vap_smartps = nullptr;
    } else if (vap->vap_opmode == IEEE80211_M_HOSTAP) {
        ieee80211_ap_power_vdetach(vap);
    }
}

// ---- Pause references ---------------------------------------------------------------------------
int ieee80211_power_vap_pause(ieee80211vap *vap)
{
    ieee80211_power_pause *rec = vap ? vap->vap_power_pause : nullptr;
    if (!rec)
        return IEEE80211_POWER_REFUSED;
    qfw_os_spin_lock(&rec->lock);
    // The tests and the increment share one hold of the lock, so two callers cannot both pass a
    // test on the same old count.
    bool refuse = ieee80211_vap_is_not_active(vap);
    // A station still waiting for its key keeps its traffic flowing.
    if (!refuse && vap->vap_opmode == IEEE80211_M_STA && vap->vap_state == IEEE80211_S_RUN &&
        !vap->vap_ucast_key_set && vap->vap_ic->ic_ps_keywait)
        refuse = true;
    // The count never wraps: a pause beyond 255 references is refused.
    if (!refuse && rec->count == 0xFF)
        refuse = true;
    if (refuse) {
        qfw_os_spin_unlock(&rec->lock);
        return IEEE80211_POWER_REFUSED;
    }
    // Going from 0 to 1 delivers the hold event; going from 1 to 2 just returns 0. The edge is
    // found under the lock but delivered after it is dropped, so a handler may call the pause
    // functions without blocking on this lock.
    const bool first = ++rec->count == 1;
    qfw_os_spin_unlock(&rec->lock);
    if (first)
        power_deliver(vap, IEEE80211_VAP_EV_POWER_HOLD);
    return 0;
}

int ieee80211_power_vap_unpause(ieee80211vap *vap)
{
    ieee80211_power_pause *rec = vap ? vap->vap_power_pause : nullptr;
    if (!rec)
        return IEEE80211_POWER_REFUSED;
    qfw_os_spin_lock(&rec->lock);
    // Only a reference that was taken is given back: a release after a
    // refused pause must not wrap the count and hold the traffic for good.
    if (ieee80211_vap_is_not_active(vap) || rec->count == 0) {
        qfw_os_spin_unlock(&rec->lock);
        return IEEE80211_POWER_REFUSED;
    }
    // The mirror of the pause: 2 to 1 is silent, 1 to 0 lets the traffic flow, and again the event
    // goes out without the lock.
    const bool last = --rec->count == 0;
    qfw_os_spin_unlock(&rec->lock);
    if (last)
        power_deliver(vap, IEEE80211_VAP_EV_POWER_FLOW);
    return 0;
}

ULONG ieee80211_power_vap_pause_count(ieee80211vap *vap)
{
    ieee80211_power_pause *rec = vap ? vap->vap_power_pause : nullptr;
    if (!rec)
        return 0;
    qfw_os_spin_lock(&rec->lock);
    // A snapshot: the count may have changed by the time the caller looks at it.
    const ULONG n = rec->count;
    qfw_os_spin_unlock(&rec->lock);
    return n;
}

void ieee80211_power_vap_event_handler(ieee80211vap *vap, const ieee80211_vap_event *event, PVOID)
{
    if (!vap || !event)
        return;
    ieee80211_power_pause *rec = vap->vap_power_pause;
    if (rec && (event->type == IEEE80211_VAP_EV_DOWN || event->type == IEEE80211_VAP_EV_STOPPED)) {
        // A vap that stops while paused starts its next run unpaused.
        qfw_os_spin_lock(&rec->lock);
        // No flow event is delivered for the dropped references. A holder that releases afterwards
        // finds the count at 0 and is refused.
        rec->count = 0;
        qfw_os_spin_unlock(&rec->lock);
    }
    // The station module hears of the event after the count is cleared; on the same two events it
    // drops its own mark of a held reference, so both sides agree.
    if (vap->vap_sta_power)
        ieee80211_sta_power_vap_event(static_cast<ieee80211_sta_power *>(vap->vap_sta_power), event);
}

// ---- The access point's TIM -----------------------------------------------------------------------
void ieee80211_ap_power_vattach(ieee80211vap *vap)
{
    if (!vap)
        return;
    vap->vap_set_tim = ieee80211_set_tim;
    qfw_os_spin_lock(&vap->vap_lock);
    // Sized only while the length is 0: a repeated attach keeps the bits and the length of a
    // bitmap in use.
    if (vap->vap_tim_len == 0) {
        // Rounds up to whole bytes: a maximum of 128 gives (128 + 7) >> 3 = 16 bytes, 129 gives
        // 17.
        ULONG len = (static_cast<ULONG>(vap->vap_max_aid) + 7) >> 3;
        if (len > IEEE80211_TIM_BITMAP_LEN)
            len = IEEE80211_TIM_BITMAP_LEN;
        std::memset(vap->vap_tim_bitmap, 0, sizeof vap->vap_tim_bitmap);
        vap->vap_tim_len = static_cast<USHORT>(len);
    }
    qfw_os_spin_unlock(&vap->vap_lock);
}

void ieee80211_ap_power_vdetach(ieee80211vap *vap)
{
    if (!vap)
        return;
    qfw_os_spin_lock(&vap->vap_lock);
    std::memset(vap->vap_tim_bitmap, 0, sizeof vap->vap_tim_bitmap);
    // With length 0 ieee80211_set_tim refuses every association id, and the next attach sizes the
    // bitmap anew.
    vap->vap_tim_len = 0;
    vap->vap_ps_pending = 0;
    vap->vap_ps_sta = 0;
    qfw_os_spin_unlock(&vap->vap_lock);
}

void ieee80211_set_tim(ieee80211_node *ni, int set)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap)
        return;
    if (vap->vap_opmode != IEEE80211_M_HOSTAP && vap->vap_opmode != IEEE80211_M_IBSS)
        ieee80211_note(vap, "operating mode %u\n", static_cast<unsigned>(vap->vap_opmode));
    // The association id travels with its top two bits set; the mask leaves the number, so 0xC00A
    // becomes 10.
    const ULONG aid = ni->associd & 0x3FFFu;
    // The beacon builder reads the bitmap, its count and the changed mark
    // under vap_lock.
    qfw_os_spin_lock(&vap->vap_lock);
    // The maximum association id may have grown since the bitmap was sized:
    // a bit beyond the bitmap is never written.
    if (aid >= vap->vap_max_aid || (aid >> 3) >= vap->vap_tim_len) {
        // Copied under the lock, so the note prints the limit that the test used.
        const unsigned max = vap->vap_max_aid;
        qfw_os_spin_unlock(&vap->vap_lock);
        ieee80211_note(vap, "bogus aid %u, max %u\n", static_cast<unsigned>(aid), max);
        return;
    }
    // Association id 10 is bit 2 (0x04) of byte 1.
    const UCHAR bit = static_cast<UCHAR>(1u << (aid & 7));
    UCHAR &byte = vap->vap_tim_bitmap[aid >> 3];
    const bool isSet = (byte & bit) != 0;
    // Only a real flip counts. Setting a bit twice leaves vap_ps_pending equal to the number of
    // set bits and does not mark the TIM for another rebuild.
    if (set && !isSet) {
        byte |= bit;
        ++vap->vap_ps_pending;
        vap->vap_tim_changed = 1;
    } else if (!set && isSet) {
        byte &= static_cast<UCHAR>(~bit);
        --vap->vap_ps_pending;
        vap->vap_tim_changed = 1;
    }
    qfw_os_spin_unlock(&vap->vap_lock);
}

// ---- U-APSD setting bytes -------------------------------------------------------------------------
ULONG ieee80211_vap_get_uapsd_flags(const ieee80211vap *vap) { return vap->vap_uapsd_mask; }
// Four bits are kept: 0x1F is stored as 0x0F.
void ieee80211_vap_set_uapsd_flags(ieee80211vap *vap, ULONG mask) { vap->vap_uapsd_mask = static_cast<UCHAR>(mask & 0xF); }
ULONG ieee80211_vap_get_uapsd_param(const ieee80211vap *vap) { return vap->vap_uapsd_byte2; }
// Only the low byte is kept: 0x123 reads back as 0x23.
void ieee80211_vap_set_uapsd_param(ieee80211vap *vap, ULONG value) { vap->vap_uapsd_byte2 = static_cast<UCHAR>(value); }
