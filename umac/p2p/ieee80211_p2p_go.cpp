// The group owner's frame parts; see the header.
#include "umac/p2p/ieee80211_p2p_go.h"
#include <cstring>
#include "umac/ieee80211_var.h"

UCHAR wlan_p2p_GO_assoc_p2p_status(USHORT status_code, UCHAR port_status)
{
    if (port_status)
        return port_status;
    if (status_code == 0)
        return 0;
    return status_code == 5 ? 3 : 4;
}

ULONG wlan_p2p_GO_append_assoc_ie(UCHAR *frame, ULONG len, ULONG room, UCHAR status)
{
    const ULONG need = 6 + (status ? 4 : 0);
    if (len > room || room - len < need)
        return len;
    ie_writer w;
    ie_writer_init(&w, frame + len, room - len);
    UCHAR *len_byte = ieee80211_p2p_add_ie_header(&w);
    if (status)
        ieee80211_p2p_add_status_attr(&w, status);
    ie_writer_close_ie(&w, len_byte, nullptr);
    return ie_writer_ok(&w) ? len + ie_writer_len(&w) : len;
}

ULONG wlan_p2p_GO_compose_p2p_ie(UCHAR *out, ULONG room, ULONG kind, const UCHAR *group_attrs, ULONG group_len,
                                 const UCHAR *noa_attr, ULONG noa_len)
{
    if (group_len == 0 && noa_len == 0)
        return 0;
    const bool with_group = kind == P2P_GO_IE_BEACON && group_len;
    const ULONG total = (with_group ? group_len : 0) + noa_len;
    UCHAR attrs[2 * IEEE80211_P2P_IE_MAX_ATTRS];
    if (total > sizeof attrs)
        return 0;
    if (with_group)
        std::memcpy(attrs, group_attrs, group_len);
    if (noa_len)
        std::memcpy(attrs + (with_group ? group_len : 0), noa_attr, noa_len);
    ie_writer w;
    ie_writer_init(&w, out, room);
    ieee80211_p2p_write_ies(&w, attrs, total);
    return ie_writer_ok(&w) ? ie_writer_len(&w) : 0;
}

static bool is_p2p_ie(const UCHAR *e)
{
    return e[0] == IEEE80211_ELEMID_VENDOR && e[1] > 3 && e[2] == 0x50 && e[3] == 0x6F && e[4] == 0x9A &&
           e[5] == IEEE80211_P2P_OUI_TYPE;
}

int wlan_p2p_GO_split_appie(const UCHAR *ies, ULONG len, UCHAR *p2p, ULONG *p2p_len, UCHAR *other,
                            ULONG *other_len)
{
    ULONG np = 0, no = 0;
    *p2p_len = *other_len = 0;
    for (ULONG at = 0; at < len;) {
        if (len - at < 2 || len - at < 2u + ies[at + 1])
            return IEEE80211_E_INVAL;
        const ULONG n = 2u + ies[at + 1];
        if (is_p2p_ie(ies + at)) {
            std::memcpy(p2p + np, ies + at, n);
            np += n;
        } else {
            std::memcpy(other + no, ies + at, n);
            no += n;
        }
        at += n;
    }
    *p2p_len = np;
    *other_len = no;
    return 0;
}

int wlan_p2p_GO_probe_answered(const UCHAR *ssid_elem, ULONG num_rates, const UCHAR *go_ssid, ULONG go_ssid_len,
                               int hidden)
{
    static const char kWildcard[] = "DIRECT-";
    if (!ssid_elem || num_rates == 0)
        return 0;
    const ULONG n = ssid_elem[1];
    const UCHAR *s = ssid_elem + 2;
    if (hidden && n == 0)
        return 0;
    if (n == 0)
        return 1;
    if (n == sizeof kWildcard - 1 && std::memcmp(s, kWildcard, n) == 0)
        return 1;
    return n == go_ssid_len && std::memcmp(s, go_ssid, n) == 0;
}

ULONG wlan_p2p_GO_assoc_decision(int has_p2p_ie, int refuse_non_p2p, int has_aid, ULONG assoc_count, ULONG limit)
{
    if (!has_p2p_ie && refuse_non_p2p)
        return P2P_GO_ASSOC_DROP;
    if (!has_aid && assoc_count >= limit)
        return P2P_GO_ASSOC_REFUSE;
    return P2P_GO_ASSOC_PASS;
}
