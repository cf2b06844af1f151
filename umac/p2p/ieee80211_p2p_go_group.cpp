// Group membership and the attributes built from it; see the header.
#include "umac/p2p/ieee80211_p2p_go_group.h"
#include <cstring>
#include "os/win_nwf/include/osdep.h"

// Tracks the stations joined to a group owner and turns that list, with the owner's own
// description, into the P2P bytes for its beacons, its probe responses and the station port. Join
// and leave events change the list, and (re)association requests supply a listed client's Device
// Info. Changes to what is advertised end in wlan_p2p_GO_group_rebuild, which hands finished bytes
// to the group owner. The list and attribute functions take no lock: the group-object code calls
// them under g->lock and releases it before a rebuild, which takes it again. Handler registrations
// on the vap bracket the object's life.
static wlan_p2p_go_client *find_client(const wlan_p2p_go_group *g, const UCHAR addr[6])
{
    for (wlan_p2p_go_client *c = g->clients; c; c = c->next)
        if (std::memcmp(c->addr, addr, 6) == 0)
            return c;
    return nullptr;
}

// Search and insertion must run under one hold of the group lock, or two joins could list an
// address twice. A repeated join keeps the existing entry and its Device Info.
int wlan_p2p_GO_group_client_join(wlan_p2p_go_group *g, const UCHAR addr[6])
{
    if (find_client(g, addr))
        return 0;
    auto *c = static_cast<wlan_p2p_go_client *>(OS_MEM_ALLOC(g->os, sizeof(wlan_p2p_go_client), 0));
    if (!c)
        return -1;
    // Zeroing leaves dev_info null, so the free paths skip it and the Group Info builder passes
    // over the client until wlan_p2p_GO_group_client_set_info supplies a body.
    std::memset(c, 0, sizeof *c);
    std::memcpy(c->addr, addr, 6);
    c->next = g->clients;
    g->clients = c;
    return 1;
}

int wlan_p2p_GO_group_client_leave(wlan_p2p_go_group *g, const UCHAR addr[6])
{
    // pp is the address of the link leading to the entry, either the list head or the previous
    // entry's next, so one assignment unlinks first and later entries alike.
    for (wlan_p2p_go_client **pp = &g->clients; *pp; pp = &(*pp)->next) {
        wlan_p2p_go_client *c = *pp;
        if (std::memcmp(c->addr, addr, 6) != 0)
            continue;
        *pp = c->next;
        if (c->dev_info)
            OS_MEM_FREE(c->dev_info);
        OS_MEM_FREE(c);
        return 1;
    }
    return 0;
}

// Copies the body, so the caller keeps its buffer. That buffer must not be the entry's own
// dev_info, which can be freed before the copy is made.
int wlan_p2p_GO_group_client_set_info(wlan_p2p_go_group *g, const UCHAR addr[6], UCHAR dev_cap,
                                      const UCHAR *dev_info, ULONG len)
{
    wlan_p2p_go_client *c = find_client(g, addr);
    if (!c)
        return -1;
    c->dev_cap = dev_cap;
    // dev_info_len is the length last stored, not the size of the block: after 60 and then 40
    // bytes, a body of 50 gets a new block although the old one would hold it.
    if (len > c->dev_info_len || !c->dev_info) {
        auto *buf = static_cast<UCHAR *>(OS_MEM_ALLOC(g->os, len ? len : 1, 0));
        if (c->dev_info)
            OS_MEM_FREE(c->dev_info);
        // The old block is already freed, so the new pointer is stored even when null, with length
        // 0. After a failed allocation the client stays listed but has no Device Info.
        c->dev_info = buf;
        c->dev_info_len = 0;
        if (!buf)
            return -1;
    }
    std::memcpy(c->dev_info, dev_info, len);
    c->dev_info_len = len;
    return 0;
}

void wlan_p2p_GO_group_free_clients(wlan_p2p_go_group *g)
{
    while (g->clients) {
        wlan_p2p_go_client *c = g->clients;
        // The head moves on before its entry is freed, because next lives in that entry. The loop
        // leaves clients null, a valid empty list.
        g->clients = c->next;
        if (c->dev_info)
            OS_MEM_FREE(c->dev_info);
        OS_MEM_FREE(c);
    }
}

void ieee80211_p2p_add_group_info_attr(ie_writer *w, const wlan_p2p_go_client *clients)
{
    ie_writer_put_u8(w, P2P_ATTR_GROUP_INFO);
    // The attribute length is known only after the loop, so its two bytes are reserved here and
    // filled in last. An empty list yields an attribute of length 0.
    UCHAR *len_at = ie_writer_skip(w, 2);
    if (!ie_writer_ok(w))
        return;
    ULONG total = 0;
    for (const wlan_p2p_go_client *c = clients; c; c = c->next) {
        // The minimum also keeps dev_info_len - 6 below from wrapping around.
        if (!c->dev_info || c->dev_info_len < P2P_DEV_INFO_MIN)
            continue;
        // Length byte, device address, interface address, capability, then
        // the Device Info body behind its device address.
        const ULONG body = 6 + 6 + 1 + (c->dev_info_len - 6);
        // Fit is tested before writing, since an overrun would spoil the writer and cost the whole
        // IE instead of one descriptor. A 17-byte body gives 6 + 6 + 1 + 11 = 24 and takes 25
        // bytes with its length byte; bodies over 248 bytes pass the 255 limit and are skipped.
        if (body > 255 || static_cast<LONG>(1 + body) > w->remaining || total + 1 + body > 0xFFFF)
            continue;
        ie_writer_put_u8(w, static_cast<UCHAR>(body));
        ie_writer_put_bytes(w, c->dev_info, 6);
        ie_writer_put_bytes(w, c->addr, 6);
        ie_writer_put_u8(w, c->dev_cap);
        ie_writer_put_bytes(w, c->dev_info + 6, c->dev_info_len - 6);
        total += 1 + body;
    }
    // Low byte first: a total of 300 (0x012C) is stored as 2C 01.
    len_at[0] = static_cast<UCHAR>(total & 0xFF);
    len_at[1] = static_cast<UCHAR>(total >> 8);
}

// Attributes are gathered in a local buffer first, because ieee80211_p2p_write_ies needs their
// full length to cut them into elements. The caller holds the group lock, and on a return of 0
// must not use what is in out.
ULONG wlan_p2p_GO_group_build_ie(const wlan_p2p_go_group *g, UCHAR *out, ULONG size)
{
    UCHAR attrs[P2P_GO_GROUP_IE_MAX];
    ie_writer a;
    ie_writer_init(&a, attrs, sizeof attrs);
    ieee80211_p2p_add_capability_attr(&a, g->dev_cap, g->group_cap);
    ieee80211_p2p_add_device_info_attr(&a, g->dev_addr, g->config_methods, g->pri_dev_type, g->num_sec_dev_types,
                                       g->sec_dev_types, g->dev_name, g->dev_name_len);
    // Capability and Device Info have to fit whole. Only client descriptors may be dropped for
    // lack of room.
    if (!ie_writer_ok(&a))
        return 0;
    ieee80211_p2p_add_group_info_attr(&a, g->clients);
    if (!ie_writer_ok(&a))
        return 0;
    ie_writer w;
    ie_writer_init(&w, out, size);
    ieee80211_p2p_write_ies(&w, attrs, ie_writer_len(&a));
    return ie_writer_ok(&w) ? ie_writer_len(&w) : 0;
}

ULONG wlan_p2p_GO_group_build_beacon_attrs(const wlan_p2p_go_group *g, UCHAR out[P2P_GO_GROUP_BEACON_ATTRS])
{
    static const UCHAR zero[6] = {};
    ie_writer w;
    ie_writer_init(&w, out, P2P_GO_GROUP_BEACON_ATTRS);
    ieee80211_p2p_add_capability_attr(&w, g->dev_cap, g->group_cap);
    // An all-zero address means none has been set, so Device ID is left out and the result is the
    // Capability attribute alone.
    if (std::memcmp(g->dev_addr, zero, 6) != 0)
        ieee80211_p2p_add_device_id_attr(&w, g->dev_addr);
    return ie_writer_len(&w);
}

ULONG wlan_p2p_GO_group_build_interface_ie(const wlan_p2p_go_group *g, UCHAR *out, ULONG size)
{
    UCHAR attrs[P2P_GO_GROUP_IE_MAX];
    ie_writer a;
    ie_writer_init(&a, attrs, sizeof attrs);
    ieee80211_p2p_add_capability_attr(&a, g->dev_cap, g->group_cap);
    ie_writer_put_u8(&a, P2P_ATTR_INTERFACE);
    UCHAR *len_at = ie_writer_skip(&a, 2);
    ie_writer_put_bytes(&a, g->dev_addr, 6);
    UCHAR *count_at = ie_writer_skip(&a, 1);
    if (!ie_writer_ok(&a))
        return 0;
    ULONG count = 0;
    // Testing the room first ends the list early instead of failing the writer. count then matches
    // the addresses really written, as the count byte and the length depend on it.
    for (const wlan_p2p_go_client *c = g->clients; c && count < 255 && a.remaining >= 6; c = c->next, ++count)
        ie_writer_put_bytes(&a, c->addr, 6);
    *count_at = static_cast<UCHAR>(count);
    // The 7 is the device address plus the count byte: two clients give 7 + 12 = 19.
    const ULONG len = 7 + 6 * count;
    len_at[0] = static_cast<UCHAR>(len & 0xFF);
    len_at[1] = static_cast<UCHAR>(len >> 8);
    ie_writer w;
    ie_writer_init(&w, out, size);
    ieee80211_p2p_write_ies(&w, attrs, ie_writer_len(&a));
    return ie_writer_ok(&w) ? ie_writer_len(&w) : 0;
}

// ---- The group object of a group owner -----------------------------------------------------------
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/p2p/ieee80211_p2p_action.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_prot.h"

namespace {

constexpr UCHAR P2P_ACTION_GO_DISC_REQ = 3;
// 24 bytes of management header, 2 of capability and 2 of listen interval; a reassociation request
// adds the 6-byte current AP address, giving 34.
constexpr ULONG ASSOC_REQ_IES = 28;   // header, capability, listen interval
constexpr ULONG REASSOC_REQ_IES = 34; // and the current AP

wlan_p2p_go_group *group_of(ieee80211vap *vap)
{
    auto *go = vap ? static_cast<wlan_p2p_go *>(vap->vap_p2p_owner) : nullptr;
    return go ? go->group : nullptr;
}

// Keeps the list in step with the vap's join and leave events. Events about the vap's own address
// are ignored, so the group owner is never listed as its own client by this path.
void wlan_p2p_GO_group_mlme_cb(ieee80211vap *vap, const ieee80211_mlme_event *ev, PVOID arg)
{
    auto *g = static_cast<wlan_p2p_go_group *>(arg);
    if (!ev || !ev->node || std::memcmp(ev->node->macaddr, vap->vap_myaddr, 6) == 0)
        return;
    int changed = 0;
    if (ev->type == IEEE80211_MLME_EVENT_STA_JOIN) {
        qfw_os_spin_lock(&g->lock);
        wlan_p2p_GO_group_client_join(g, ev->node->macaddr);
        qfw_os_spin_unlock(&g->lock);
        changed = 1;
    } else if (ev->type == IEEE80211_MLME_EVENT_STA_LEAVE) {
        qfw_os_spin_lock(&g->lock);
        changed = wlan_p2p_GO_group_client_leave(g, ev->node->macaddr) == 1;
        qfw_os_spin_unlock(&g->lock);
    }
    // Runs after the unlock because the rebuild takes the same lock. Beacon attributes hold
    // nothing from the client list, hence 0.
    if (changed)
        wlan_p2p_GO_group_rebuild(g, 0);
}

void assoc_ind_common(PVOID arg, const UCHAR mac[6], USHORT status, wbuf *req, int reassoc)
{
    auto *g = static_cast<wlan_p2p_go_group *>(arg);
    if (!g || !req)
        return;
    wlan_p2p_GO_group_store_dev_info(g, mac, status, wbuf_header(req), wbuf_get_pktlen(req), reassoc);
}
void wlan_p2p_GO_group_assoc_ind(PVOID arg, const UCHAR mac[6], USHORT status, wbuf *req, wbuf *)
{
    assoc_ind_common(arg, mac, status, req, 0);
}
void wlan_p2p_GO_group_reassoc_ind(PVOID arg, const UCHAR mac[6], USHORT status, wbuf *req, wbuf *)
{
    assoc_ind_common(arg, mac, status, req, 1);
}

ieee80211_mlme_event_handler_table group_table()
{
    ieee80211_mlme_event_handler_table t{};
    // The slots are untyped, so the compiler cannot check a handler's signature here; a change to
    // either handler must be matched to the slot by hand.
    t.slots[IEEE80211_MLME_SLOT_ASSOC_INDICATION] = reinterpret_cast<PVOID>(wlan_p2p_GO_group_assoc_ind);
    t.slots[IEEE80211_MLME_SLOT_REASSOC_INDICATION] = reinterpret_cast<PVOID>(wlan_p2p_GO_group_reassoc_ind);
    return t;
}
const ieee80211_mlme_event_handler_table kGroupTable = group_table();

// What the GO Discoverability Request's completion answers.
struct go_disc_ctx {
    wlan_p2p_prot *prot;
    wlan_p2p_rx_record *rec;
};

// Ends the request begun by wlan_p2p_GO_send_go_disc_req: answers the requester, then frees the
// record and the context. The answer reads the record, so it has to come first. A missing transmit
// status counts as not reached.
void go_disc_done(ieee80211vap *, wbuf *, PVOID arg, const UCHAR *, const UCHAR *, const UCHAR *,
                  const ieee80211_tx_status *st)
{
    auto *c = static_cast<go_disc_ctx *>(arg);
    if (!c)
        return;
    // The requester hears whether its client was reached.
    const UCHAR status = st && st->flags == 0 ? P2P_SC_SUCCESS : P2P_SC_UNABLE_TO_ACCOMMODATE;
    wlan_p2p_send_dev_disc_resp(c->prot, c->rec->ind.ta, c->rec->ind.dialog_token, status);
    wlan_p2p_rx_record_free(c->rec);
    OS_MEM_FREE(c);
}

} // namespace

// The handlers receive g as their argument and may use it as soon as they are registered, so its
// fields and lock are set up first. Each failure undoes the completed steps in reverse, and
// go->group is set only when all have succeeded.
NTSTATUS wlan_p2p_GO_group_create(wlan_p2p_go *go)
{
    if (!go || go->group)
        return STATUS_INVALID_PARAMETER;
    PVOID os = go->ic->ic_osdev;
    auto *g = static_cast<wlan_p2p_go_group *>(OS_MEM_ALLOC(os, sizeof(wlan_p2p_go_group), 0));
    if (!g)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void *>(g), 0, sizeof *g);
    g->os = os;
    g->go = go;
    g->vap = go->vap;
    qfw_os_spinlock_init(&g->lock);
    if (ieee80211_vap_register_mlme_event_handlers(go->vap, g, &kGroupTable) != 0) {
        qfw_os_lock_destroy(&g->lock);
        OS_MEM_FREE(g);
        return STATUS_INVALID_PARAMETER;
    }
    if (wlan_mlme_register_event_handler(go->vap, wlan_p2p_GO_group_mlme_cb, g) != 0) {
        ieee80211_vap_unregister_mlme_event_handlers(go->vap, g, &kGroupTable);
        qfw_os_lock_destroy(&g->lock);
        OS_MEM_FREE(g);
        return STATUS_INVALID_PARAMETER;
    }
    go->group = g;
    return STATUS_SUCCESS;
}

void wlan_p2p_GO_group_delete(wlan_p2p_go *go)
{
    wlan_p2p_go_group *g = go ? go->group : nullptr;
    if (!g)
        return;
    // Both registrations hold g, so they go before anything it owns is released. The arguments
    // must match those used in wlan_p2p_GO_group_create.
    ieee80211_vap_unregister_mlme_event_handlers(go->vap, g, &kGroupTable);
    wlan_mlme_unregister_event_handler(go->vap, wlan_p2p_GO_group_mlme_cb, g);
    qfw_os_spin_lock(&g->lock);
    wlan_p2p_GO_group_free_clients(g);
    UCHAR *sec = g->sec_dev_types;
    g->sec_dev_types = nullptr;
    qfw_os_spin_unlock(&g->lock);
    if (sec)
        OS_MEM_FREE(sec);
    go->group = nullptr;
    qfw_os_lock_destroy(&g->lock);
    OS_MEM_FREE(g);
}

// Called without the group lock. Bytes are built under the lock into private buffers and handed to
// the group owner after it is released. If the IE buffer cannot be allocated, the beacon
// attributes are still updated.
void wlan_p2p_GO_group_rebuild(wlan_p2p_go_group *g, int beacon)
{
    auto *ie = static_cast<UCHAR *>(OS_MEM_ALLOC(g->os, P2P_GO_GROUP_IE_ROOM, 0));
    UCHAR attrs[P2P_GO_GROUP_BEACON_ATTRS];
    ULONG ie_len = 0, attrs_len = 0;
    qfw_os_spin_lock(&g->lock);
    if (ie)
        ie_len = wlan_p2p_GO_group_build_ie(g, ie, P2P_GO_GROUP_IE_ROOM);
    if (beacon)
        attrs_len = wlan_p2p_GO_group_build_beacon_attrs(g, attrs);
    qfw_os_spin_unlock(&g->lock);
    if (ie) {
        // A length of 0 means the build failed, and the IE set earlier then stays in place.
        if (ie_len)
            wlan_p2p_GO_set_pending_ie(g->go, ie, ie_len);
        OS_MEM_FREE(ie);
    }
    if (beacon)
        wlan_p2p_GO_set_group_attrs(g->go, attrs, attrs_len);
}

// beacon is raised just for the values beacons carry: the two capability bytes do, while config
// methods appear only in Device Info.
int wlan_p2p_GO_group_set_param(wlan_p2p_go *go, ULONG type, ULONG value)
{
    wlan_p2p_go_group *g = go ? go->group : nullptr;
    if (!g)
        return IEEE80211_E_INVAL;
    int beacon = 0;
    qfw_os_spin_lock(&g->lock);
    switch (type) {
    case 8:
        g->config_methods = static_cast<USHORT>(value);
        break;
    case 9:
        g->dev_cap = static_cast<UCHAR>(value);
        beacon = 1;
        break;
    case 10:
        // The group-owner bit is forced on, so a value of 0x08 is stored as 0x09.
        g->group_cap = static_cast<UCHAR>(value | P2P_GROUP_CAP_GO);
        beacon = 1;
        break;
    // None of the attribute builders reads this value or the next, so both return without a
    // rebuild.
    case 11:
        g->param11 = static_cast<UCHAR>(value);
        qfw_os_spin_unlock(&g->lock);
        return 0;
    case 12:
        g->param12 = static_cast<UCHAR>(value);
        qfw_os_spin_unlock(&g->lock);
        return 0;
    default:
        qfw_os_spin_unlock(&g->lock);
        return IEEE80211_E_INVAL;
    }
    qfw_os_spin_unlock(&g->lock);
    wlan_p2p_GO_group_rebuild(g, beacon);
    return 0;
}

// Type 7 takes over the caller's buffer once a group exists; the other types copy or ignore data,
// and the caller keeps it. With no group the buffer stays the caller's for type 7 too.
int wlan_p2p_GO_group_set_data(wlan_p2p_go *go, ULONG type, UCHAR *data, ULONG len)
{
    wlan_p2p_go_group *g = go ? go->group : nullptr;
    if (!g)
        return IEEE80211_E_INVAL;
    int beacon = 0;
    UCHAR *old = nullptr;
    qfw_os_spin_lock(&g->lock);
    switch (type) {
    case 6:
        if (data && len >= 8)
            std::memcpy(g->pri_dev_type, data, 8);
        break;
    case 7:
        old = g->sec_dev_types;
        g->sec_dev_types = data;
        // Each type is 8 bytes and a partial one is not counted: 20 bytes give 2. The cap at 255
        // keeps the count within its byte.
        g->num_sec_dev_types = static_cast<UCHAR>(data ? (len / 8 > 255 ? 255 : len / 8) : 0);
        break;
    case 13: {
        // dev_name has one byte more than the maximum, so the terminator at index n always fits.
        // Null data clears the name.
        const ULONG n = data ? (len > IEEE80211_P2P_DEVICE_NAME_MAX ? IEEE80211_P2P_DEVICE_NAME_MAX : len) : 0;
        if (n)
            std::memcpy(g->dev_name, data, n);
        g->dev_name[n] = 0;
        g->dev_name_len = static_cast<USHORT>(n);
        break;
    }
    case 14:
        if (data && len >= 6)
            std::memcpy(g->dev_addr, data, 6);
        beacon = 1;
        break;
    default:
        qfw_os_spin_unlock(&g->lock);
        return 0;
    }
    qfw_os_spin_unlock(&g->lock);
    // The same pointer may be passed again, for instance with a new length; freeing it then would
    // leave the group with a freed buffer.
    if (old && old != data)
        OS_MEM_FREE(old);
    wlan_p2p_GO_group_rebuild(g, beacon);
    return 0;
}

// The client must already be listed, otherwise wlan_p2p_GO_group_client_set_info finds no entry
// and the Device Info is not kept.
void wlan_p2p_GO_group_store_dev_info(wlan_p2p_go_group *g, const UCHAR sta[6], USHORT status, const UCHAR *frame,
                                      ULONG len, int reassoc)
{
    const ULONG at = reassoc ? REASSOC_REQ_IES : ASSOC_REQ_IES;
    if (status != 0 || !frame || len < at)
        return;
    ieee80211_p2p_parse_result r;
    // The result is freed whether or not parsing succeeds, so it must start out zeroed.
    std::memset(static_cast<void *>(&r), 0, sizeof r);
    if (ieee80211_p2p_parse_ies(g->os, g->go->ic, frame + at, len - at, &r) == 0 && r.device_info) {
        UCHAR dev_cap = 0, group_cap = 0;
        if (r.capability)
            ieee80211_p2p_get_capability(r.capability, &dev_cap, &group_cap);
        qfw_os_spin_lock(&g->lock);
        wlan_p2p_GO_group_client_set_info(g, sta, dev_cap, r.device_info, r.device_info_len);
        qfw_os_spin_unlock(&g->lock);
    }
    ieee80211_p2p_parse_result_free(&r);
    wlan_p2p_GO_group_rebuild(g, 0);
}

ieee80211vap *wlan_p2p_find_go_vap(ieee80211com *ic)
{
    for (ieee80211vap *v = ic ? ic->ic_vaps : nullptr; v; v = v->vap_next)
        if (v->vap_opmode == IEEE80211_M_HOSTAP && (v->vap_create_flags & IEEE80211_CLONE_P2P_GO))
            return v;
    return nullptr;
}

// Allocates before taking the lock and builds under it. out and len are written only on success.
int wlan_p2p_GO_build_interface_ie(ieee80211com *ic, UCHAR **out, ULONG *len)
{
    wlan_p2p_go_group *g = group_of(wlan_p2p_find_go_vap(ic));
    if (!g)
        return -1;
    auto *buf = static_cast<UCHAR *>(OS_MEM_ALLOC(g->os, P2P_GO_GROUP_IE_ROOM, 0));
    if (!buf)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    qfw_os_spin_lock(&g->lock);
    const ULONG n = wlan_p2p_GO_group_build_interface_ie(g, buf, P2P_GO_GROUP_IE_ROOM);
    qfw_os_spin_unlock(&g->lock);
    *out = buf;
    *len = n;
    return 0;
}

// On 0 the completion go_disc_done owns rec and frees it; on -1 rec remains the caller's.
int wlan_p2p_GO_send_go_disc_req(wlan_p2p_prot *prot, const UCHAR client[6], wlan_p2p_rx_record *rec)
{
    ieee80211vap *vap = wlan_p2p_find_go_vap(prot ? prot->ic : nullptr);
    wlan_p2p_go_group *g = group_of(vap);
    if (!g)
        return -1;
    UCHAR iface[6];
    bool found = false;
    qfw_os_spin_lock(&g->lock);
    // client is a device address, the first six bytes of a Device Info body, while the frame must
    // go to the interface address. Clients without Device Info cannot be found this way.
    for (const wlan_p2p_go_client *c = g->clients; c && !found; c = c->next)
        if (c->dev_info && c->dev_info_len >= 6 && std::memcmp(c->dev_info, client, 6) == 0) {
            // Copied out under the lock, since the entry may be freed once it is released.
            std::memcpy(iface, c->addr, 6);
            found = true;
        }
    qfw_os_spin_unlock(&g->lock);
    if (!found)
        return -1;
    auto *ctx = static_cast<go_disc_ctx *>(OS_MEM_ALLOC(g->os, sizeof(go_disc_ctx), 0));
    if (!ctx)
        return -1;
    ctx->prot = prot;
    ctx->rec = rec;
    // A vendor-specific action body: category, OUI, P2P type, subtype, and a dialog token of 0.
    const UCHAR body[7] = {127, 0x50, 0x6F, 0x9A, IEEE80211_P2P_OUI_TYPE, P2P_ACTION_GO_DISC_REQ, 0};
    if (ieee80211_send_mgmt_frame(vap, iface, vap->vap_myaddr, nullptr, body, sizeof body, go_disc_done, ctx) != 0) {
        // Not sent: the caller answers the requester.
        OS_MEM_FREE(ctx);
        return -1;
    }
    return 0;
}
