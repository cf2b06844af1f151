// The group owner: the P2P elements it adds to the frames its vap sends,
// how it splits what the port gives it, and which probe requests it
// answers.
#pragma once
#include "platform/types.h"
#include "umac/p2p/ieee80211_p2p_ie.h"

enum : ULONG {
    P2P_GO_IE_BEACON = 1,     // group attributes, then the NoA
    P2P_GO_IE_PROBE_RESP = 2, // the NoA only
};

// The P2P status an association response carries: the port's own value
// when it set one, else from the response's status code.
UCHAR wlan_p2p_GO_assoc_p2p_status(USHORT status_code, UCHAR port_status);
// Appends to an association response of len bytes, in a buffer of room
// bytes, a P2P IE that holds a Status attribute when status is not 0: the
// new length; len when the element does not fit (the frame goes without).
ULONG wlan_p2p_GO_append_assoc_ie(UCHAR *frame, ULONG len, ULONG room, UCHAR status);
// The group owner's P2P IE of that kind into out (room bytes), continued
// in further P2P IEs when the attributes pass one: bytes written; 0 when
// there is nothing to announce or it does not fit.
ULONG wlan_p2p_GO_compose_p2p_ie(UCHAR *out, ULONG room, ULONG kind, const UCHAR *group_attrs, ULONG group_len,
                                 const UCHAR *noa_attr, ULONG noa_len);
// Splits the port's elements: P2P IEs into p2p, all others into other
// (each with room for len bytes). 0, or IEEE80211_E_INVAL when an element
// runs past the end (the lengths are then 0).
int wlan_p2p_GO_split_appie(const UCHAR *ies, ULONG len, UCHAR *p2p, ULONG *p2p_len, UCHAR *other,
                            ULONG *other_len);
// Whether a probe request with that SSID element (header included, or
// none) and rate count is answered by a group owner of that SSID; hidden:
// the group owner answers no empty SSID.
int wlan_p2p_GO_probe_answered(const UCHAR *ssid_elem, ULONG num_rates, const UCHAR *go_ssid, ULONG go_ssid_len,
                               int hidden);

// What the group owner does with a (re)association request.
enum : ULONG {
    P2P_GO_ASSOC_PASS = 0,    // normal handling
    P2P_GO_ASSOC_DROP = 1,    // consumed without an answer
    P2P_GO_ASSOC_REFUSE = 2,  // answered with status P2P_GO_ASSOC_FULL_STATUS, consumed
};
constexpr USHORT P2P_GO_ASSOC_FULL_STATUS = 17;
// has_aid: the station is associated already; assoc_count: associated
// stations of the vap; limit: the client limit.
ULONG wlan_p2p_GO_assoc_decision(int has_p2p_ie, int refuse_non_p2p, int has_aid, ULONG assoc_count, ULONG limit);
