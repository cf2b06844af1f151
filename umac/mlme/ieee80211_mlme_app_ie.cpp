// The vap's element stores: optional elements per frame type, the
// application-element chains of any number of owners, the probe-request
// element, and the lookup of a received frame's element area.
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_vap.h"

namespace {

// The flag word's other bits change without the vap lock.
void appie_changed_begin(ieee80211vap *vap) { ieee80211_vap_word_and(vap->vap_flags, ~IEEE80211_VAPF_APPIE_CHANGED); }
// Callers hold vap_lock around both halves, so the flag is down while a store is rewritten and
// goes up once the new contents are in place.
void appie_changed_end(ieee80211vap *vap) { ieee80211_vap_word_or(vap->vap_flags, IEEE80211_VAPF_APPIE_CHANGED); }

UCHAR *appie_alloc(ieee80211vap *vap, ULONG len)
{
    return static_cast<UCHAR *>(OS_MEM_ALLOC(vap->vap_ic->ic_osdev, len, 0));
}

// Optional and probe-request elements: the buffer only grows; a larger one
// is allocated before the lock and nothing changes when that fails.
NTSTATUS appie_set_blob(ieee80211vap *vap, ieee80211_ie_blob *blob, const UCHAR *data, USHORT length, bool flag)
{
    UCHAR *fresh = nullptr;
    // With capacity 40, a 20-byte element reuses the buffer and the capacity stays 40, while a
    // 60-byte one gets a new buffer of exactly 60.
    if (blob->capacity < length) {
        fresh = appie_alloc(vap, length);
        if (!fresh)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    qfw_os_spin_lock(&vap->vap_lock);
    if (flag)
        appie_changed_begin(vap);
    UCHAR *old = nullptr;
    // The old bytes are not carried over, because the copy below writes the whole new element. The
    // old buffer is only remembered here and is freed after the unlock.
    if (fresh) {
        old = blob->buf;
        blob->buf = fresh;
        blob->capacity = length;
    }
    // Length 0 empties the element but keeps its buffer and capacity for a later set.
    blob->length = length;
    if (length)
        std::memcpy(blob->buf, data, length);
    if (flag)
        appie_changed_end(vap);
    qfw_os_spin_unlock(&vap->vap_lock);
    if (old)
        OS_MEM_FREE(old);
    return STATUS_SUCCESS;
}

// Copies an element out under the lock. The length goes to outLen before the size check, so a call
// with size 0 learns the room needed: a 30-byte element gives STATUS_BUFFER_OVERFLOW and 30. An
// empty element succeeds even with a null buf.
NTSTATUS appie_get_blob(ieee80211vap *vap, const ieee80211_ie_blob *blob, UCHAR *buf, ULONG *outLen, ULONG size)
{
    if (!outLen)
        return STATUS_INVALID_PARAMETER;
    qfw_os_spin_lock(&vap->vap_lock);
    const ULONG len = blob->length;
    *outLen = len;
    if (size < len) {
        qfw_os_spin_unlock(&vap->vap_lock);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (len) {
        if (!buf) {
            qfw_os_spin_unlock(&vap->vap_lock);
            return STATUS_INVALID_PARAMETER;
        }
        std::memcpy(buf, blob->buf, len);
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    return STATUS_SUCCESS;
}

// Under vap_lock.
void appie_unlink(ieee80211vap *vap, ULONG index, wlan_mlme_app_ie_entry *e)
{
    if (!e->linked)
        return;
    // prev holds the address of the pointer that leads to this entry, either the list head or the
    // previous entry's next, so removing the first entry needs no case of its own.
    if (e->next)
        e->next->prev = e->prev;
    *e->prev = e->next;
    e->next = nullptr;
    e->prev = nullptr;
    e->linked = 0;
    ieee80211_app_ie_list &l = vap->vap_ie_store.applist[index];
    // index must name the list the entry is linked in, since its bytes are taken off that list's
    // total. The length is cleared only after this subtraction; buffer and capacity stay with the
    // entry for reuse.
    l.total = static_cast<USHORT>(l.total - e->length);
    l.changed = 1;
    e->length = 0;
}

// Takes no lock. The blob is reset to empty, so a repeated call finds no buffer to free.
void appie_free_blob(ieee80211_ie_blob *b)
{
    if (b->buf)
        OS_MEM_FREE(b->buf);
    *b = ieee80211_ie_blob{};
}

} // namespace

// Null data is accepted only with length 0, which clears the element.
NTSTATUS wlan_mlme_set_optie(ieee80211vap *vap, ULONG index, const UCHAR *data, USHORT length)
{
    if (!vap || index >= IEEE80211_FRAME_INDEX_MAX || (length && !data))
        return STATUS_INVALID_PARAMETER;
    return appie_set_blob(vap, &vap->vap_ie_store.optie[index], data, length, true);
}

NTSTATUS wlan_mlme_get_optie(ieee80211vap *vap, ULONG index, UCHAR *buf, ULONG *outLen, ULONG size)
{
    if (!vap || index >= IEEE80211_FRAME_INDEX_MAX)
        return STATUS_INVALID_PARAMETER;
    return appie_get_blob(vap, &vap->vap_ie_store.optie[index], buf, outLen, size);
}

NTSTATUS wlan_mlme_get_additional_ie(ieee80211vap *vap, UCHAR *buf, ULONG *outLen, ULONG size)
{
    if (!vap)
        return STATUS_INVALID_PARAMETER;
    return appie_get_blob(vap, &vap->vap_ie_store.additional, buf, outLen, size);
}

NTSTATUS wlan_mlme_set_probereq_ie(ieee80211vap *vap, ULONG index, const UCHAR *data, USHORT length)
{
    if (!vap || index >= IEEE80211_FRAME_INDEX_MAX || (length && !data))
        return STATUS_INVALID_PARAMETER;
    // Passing false leaves IEEE80211_VAPF_APPIE_CHANGED as it was.
    return appie_set_blob(vap, &vap->vap_ie_store.probereq, data, length, false);
}

wlan_mlme_app_ie_t wlan_mlme_app_ie_create(ieee80211vap *vap)
{
    if (!vap)
        return nullptr;
    auto *h = static_cast<wlan_mlme_app_ie_handle *>(OS_MEM_ALLOC(vap->vap_ic->ic_osdev, sizeof(wlan_mlme_app_ie_handle), 0));
    if (!h)
        return nullptr;
    // Zeroed entries are the valid starting state: unlinked, without a buffer, capacity 0.
    std::memset(static_cast<void *>(h), 0, sizeof *h);
    h->vap = vap;
    return h;
}

// Entries live inside the handle itself, so each one must be out of its chain before the handle is
// freed; otherwise the vap's lists would point into freed memory. The caller must not use the
// handle afterwards.
void wlan_mlme_app_ie_delete(wlan_mlme_app_ie_t handle)
{
    if (!handle) {
        DbgPrint("%s: handle is NULL. Do nothing.\n", "wlan_mlme_app_ie_delete");
        return;
    }
    ieee80211vap *vap = handle->vap;
    qfw_os_spin_lock(&vap->vap_lock);
    appie_changed_begin(vap);
    for (ULONG i = 0; i < IEEE80211_APPIE_LISTS; ++i) {
        wlan_mlme_app_ie_entry &e = handle->entries[i];
        appie_unlink(vap, i, &e);
        if (e.capacity && e.buf)
            OS_MEM_FREE(e.buf);
        e.buf = nullptr;
        e.capacity = 0;
    }
    appie_changed_end(vap);
    qfw_os_spin_unlock(&vap->vap_lock);
    OS_MEM_FREE(handle);
}

// Sets, replaces or removes one owner's element for a frame type. Null data or length 0 means
// removal, which succeeds even when nothing was set and keeps the buffer with the handle.
NTSTATUS wlan_mlme_app_ie_set(wlan_mlme_app_ie_t handle, ULONG index, const UCHAR *data, USHORT length)
{
    if (!handle || index >= IEEE80211_FRAME_INDEX_MAX)
        return STATUS_INVALID_PARAMETER;
    ieee80211vap *vap = handle->vap;
    wlan_mlme_app_ie_entry &e = handle->entries[index];
    const bool remove = length == 0 || !data;
    // A larger buffer is had before the lock; on failure nothing changes.
    UCHAR *fresh = nullptr;
    if (!remove && e.capacity < length) {
        fresh = appie_alloc(vap, length);
        if (!fresh) {
            qfw_os_spin_lock(&vap->vap_lock);
            appie_changed_begin(vap);
            appie_changed_end(vap);
            qfw_os_spin_unlock(&vap->vap_lock);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    NTSTATUS rc = STATUS_SUCCESS;
    UCHAR *old = nullptr;
    qfw_os_spin_lock(&vap->vap_lock);
    appie_changed_begin(vap);
    ieee80211_app_ie_list &l = vap->vap_ie_store.applist[index];
    if (remove) {
        appie_unlink(vap, index, &e);
        e.length = 0;
    } else {
        // The chain's total is 16 bits wide: what would wrap it is refused.
        const ULONG total = ULONG(l.total) - (e.linked ? e.length : 0) + length;
        // With a total of 300, replacing a linked 100-byte element by 250 bytes gives 450 and
        // passes. Adding 40 bytes to a total of 65500 gives 65540, above 65535, and is refused
        // with the old element untouched.
        if (total > 0xFFFF) {
            rc = STATUS_INVALID_PARAMETER;
            // The unused new buffer leaves through the same free after the unlock.
            old = fresh;
        } else {
            if (fresh) {
                old = e.buf;
                e.buf = fresh;
                e.capacity = length;
            }
            // A new entry goes in at the head, so the owner linked last comes first in the frame.
            // Replacing the data of a linked entry keeps its place.
            if (!e.linked) {
                e.next = l.head;
                if (l.head)
                    l.head->prev = &e.next;
                e.prev = &l.head;
                l.head = &e;
                e.linked = 1;
            }
            l.total = static_cast<USHORT>(total);
            e.length = length;
            std::memcpy(e.buf, data, length);
            l.changed = 1;
        }
    }
    appie_changed_end(vap);
    qfw_os_spin_unlock(&vap->vap_lock);
    if (old)
        OS_MEM_FREE(old);
    return rc;
}

// Copies the list's elements to frm and returns the position just past them. The caller must leave
// room for the list's total; an empty list or a bad index returns frm unchanged.
UCHAR *ieee80211_mlme_app_ie_append(ieee80211vap *vap, ULONG index, UCHAR *frm)
{
    if (!vap || index >= IEEE80211_APPIE_LISTS)
        return frm;
    ieee80211_app_ie_list &l = vap->vap_ie_store.applist[index];
    for (wlan_mlme_app_ie_entry *e = l.head; e; e = e->next) {
        if (e->length && e->buf) {
            std::memcpy(frm, e->buf, e->length);
            frm += e->length;
        }
    }
    // The list counts as written out from here on, until the next set or unlink marks it again.
    l.changed = 0;
    return frm;
}

// Returns 0 as soon as one owner's association-request element is accepted by
// ieee80211_select_rsn_ie, and 1 when none is or the vap is null.
int ieee80211_app_ie_check_rsn(ieee80211vap *vap)
{
    if (!vap)
        return 1;
    for (wlan_mlme_app_ie_entry *e = vap->vap_ie_store.applist[IEEE80211_FRAME_INDEX_ASSOC_REQ].head; e; e = e->next)
        if (e->length && e->buf && ieee80211_select_rsn_ie(vap, e->buf, e->length) == 0)
            return 0;
    return 1;
}

// Finds where the elements start, behind the header and the fixed fields of the given subtype.
// Null means no frame, a frame too short, or a subtype outside the table.
const UCHAR *ieee80211_get_mgmt_ies(const wbuf *frame, ULONG subtype)
{
    struct fixed {
        ULONG subtype, start, minBody;
    };
    static constexpr fixed table[] = {
        {0x00, 28, 4}, {0x10, 30, 6}, {0x30, 30, 6}, {0x20, 34, 10}, {0x40, 24, 0}, {0x50, 36, 12}, {0x80, 36, 12},
    };
    if (!frame || !wbuf_header(frame))
        return nullptr;
    const ULONG len = wbuf_get_pktlen(frame);
    if (len < IEEE80211_MGMT_HDR_LEN)
        return nullptr;
    // Each start is the 24-byte header plus minBody. Subtype 0x00 needs 4 body bytes, so a 27-byte
    // frame gives null, and a 28-byte one gives a pointer to its very end, where the element area
    // is empty.
    for (const fixed &f : table)
        if (f.subtype == subtype)
            return len - IEEE80211_MGMT_HDR_LEN < f.minBody ? nullptr : wbuf_header(frame) + f.start;
    return nullptr;
}

void ieee80211_mlme_app_ie_vdetach(ieee80211vap *vap)
{
    if (!vap)
        return;
    ieee80211_vap_ie_store &st = vap->vap_ie_store;
    qfw_os_spin_lock(&vap->vap_lock);
    // Handles that outlive the vap keep their buffers; the chains are cut.
    for (ULONG i = 0; i < IEEE80211_APPIE_LISTS; ++i) {
        // Unlinking moves the head on to the next entry, so the loop ends with an empty chain.
        while (st.applist[i].head)
            appie_unlink(vap, i, st.applist[i].head);
        st.applist[i] = ieee80211_app_ie_list{};
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    for (auto &b : st.optie)
        appie_free_blob(&b);
    appie_free_blob(&st.probereq);
    appie_free_blob(&st.additional);
}
