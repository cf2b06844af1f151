// Group membership and the attributes built from it; see the header.
#include "umac/p2p/ieee80211_p2p_go_group.h"
#include <cstring>
#include "os/win_nwf/include/osdep.h"

static wlan_p2p_go_client *find_client(const wlan_p2p_go_group *g, const UCHAR addr[6])
{
    for (wlan_p2p_go_client *c = g->clients; c; c = c->next)
        if (std::memcmp(c->addr, addr, 6) == 0)
            return c;
    return nullptr;
}

int wlan_p2p_GO_group_client_join(wlan_p2p_go_group *g, const UCHAR addr[6])
{
    if (find_client(g, addr))
        return 0;
    auto *c = static_cast<wlan_p2p_go_client *>(OS_MEM_ALLOC(g->os, sizeof(wlan_p2p_go_client), 0));
    if (!c)
        return -1;
    std::memset(c, 0, sizeof *c);
    std::memcpy(c->addr, addr, 6);
    c->next = g->clients;
    g->clients = c;
    return 1;
}

int wlan_p2p_GO_group_client_leave(wlan_p2p_go_group *g, const UCHAR addr[6])
{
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

int wlan_p2p_GO_group_client_set_info(wlan_p2p_go_group *g, const UCHAR addr[6], UCHAR dev_cap,
                                      const UCHAR *dev_info, ULONG len)
{
    wlan_p2p_go_client *c = find_client(g, addr);
    if (!c)
        return -1;
    c->dev_cap = dev_cap;
    if (len > c->dev_info_len || !c->dev_info) {
        auto *buf = static_cast<UCHAR *>(OS_MEM_ALLOC(g->os, len ? len : 1, 0));
        if (c->dev_info)
            OS_MEM_FREE(c->dev_info);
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
        g->clients = c->next;
        if (c->dev_info)
            OS_MEM_FREE(c->dev_info);
        OS_MEM_FREE(c);
    }
}

void ieee80211_p2p_add_group_info_attr(ie_writer *w, const wlan_p2p_go_client *clients)
{
    ie_writer_put_u8(w, P2P_ATTR_GROUP_INFO);
    UCHAR *len_at = ie_writer_skip(w, 2);
    if (!ie_writer_ok(w))
        return;
    ULONG total = 0;
    for (const wlan_p2p_go_client *c = clients; c; c = c->next) {
        if (!c->dev_info || c->dev_info_len < P2P_DEV_INFO_MIN)
            continue;
        // Length byte, device address, interface address, capability, then
        // the Device Info body behind its device address.
        const ULONG body = 6 + 6 + 1 + (c->dev_info_len - 6);
        if (body > 255 || static_cast<LONG>(1 + body) > w->remaining || total + 1 + body > 0xFFFF)
            continue;
        ie_writer_put_u8(w, static_cast<UCHAR>(body));
        ie_writer_put_bytes(w, c->dev_info, 6);
        ie_writer_put_bytes(w, c->addr, 6);
        ie_writer_put_u8(w, c->dev_cap);
        ie_writer_put_bytes(w, c->dev_info + 6, c->dev_info_len - 6);
        total += 1 + body;
    }
    len_at[0] = static_cast<UCHAR>(total & 0xFF);
    len_at[1] = static_cast<UCHAR>(total >> 8);
}

ULONG wlan_p2p_GO_group_build_ie(const wlan_p2p_go_group *g, UCHAR *out, ULONG size)
{
    UCHAR attrs[P2P_GO_GROUP_IE_MAX];
    ie_writer a;
    ie_writer_init(&a, attrs, sizeof attrs);
    ieee80211_p2p_add_capability_attr(&a, g->dev_cap, g->group_cap);
    ieee80211_p2p_add_device_info_attr(&a, g->dev_addr, g->config_methods, g->pri_dev_type, g->num_sec_dev_types,
                                       g->sec_dev_types, g->dev_name, g->dev_name_len);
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
    for (const wlan_p2p_go_client *c = g->clients; c && count < 255 && a.remaining >= 6; c = c->next, ++count)
        ie_writer_put_bytes(&a, c->addr, 6);
    *count_at = static_cast<UCHAR>(count);
    const ULONG len = 7 + 6 * count;
    len_at[0] = static_cast<UCHAR>(len & 0xFF);
    len_at[1] = static_cast<UCHAR>(len >> 8);
    ie_writer w;
    ie_writer_init(&w, out, size);
    ieee80211_p2p_write_ies(&w, attrs, ie_writer_len(&a));
    return ie_writer_ok(&w) ? ie_writer_len(&w) : 0;
}
