// Who is in the group owner's group, and the P2P attributes the group
// owner advertises from it: Capability and Device ID in beacons;
// Capability, Device Info and Group Info in probe responses.
#pragma once
#include "platform/types.h"
#include "os/win_nwf/include/osdep.h"
#include "umac/p2p/ieee80211_p2p_ie.h"

constexpr ULONG P2P_GO_GROUP_IE_MAX = 1024;     // attributes of the probe-response IE
constexpr ULONG P2P_GO_GROUP_BEACON_ATTRS = 14; // Capability + Device ID
constexpr UCHAR P2P_GROUP_CAP_GO = 0x01;
// A Device Info body: device address, config methods, primary type, count
// of secondary types, then the types and the name.
constexpr ULONG P2P_DEV_INFO_MIN = 6 + 2 + 8 + 1;

struct wlan_p2p_go_client {
    wlan_p2p_go_client *next;
    UCHAR addr[6];     // interface address
    UCHAR dev_cap;     // from the client's Capability attribute
    ULONG dev_info_len;
    UCHAR *dev_info;   // Device Info attribute body as received, or none
};

struct wlan_p2p_go;
struct ieee80211vap;

struct wlan_p2p_go_group {
    PVOID os;
    wlan_p2p_go *go;
    ieee80211vap *vap;
    qfw_os_spinlock lock; // the client list and the description
    wlan_p2p_go_client *clients; // newest first
    char dev_name[IEEE80211_P2P_DEVICE_NAME_MAX + 1];
    USHORT dev_name_len;
    UCHAR dev_cap;
    UCHAR group_cap;
    UCHAR param11, param12;
    USHORT config_methods;
    UCHAR pri_dev_type[8];
    UCHAR num_sec_dev_types;
    UCHAR *sec_dev_types;
    UCHAR dev_addr[6];
};

// Membership. Join: 1 when a new entry was put at the head, 0 when the
// address is listed, -1 without memory. Leave: 1 when an entry went.
int wlan_p2p_GO_group_client_join(wlan_p2p_go_group *g, const UCHAR addr[6]);
int wlan_p2p_GO_group_client_leave(wlan_p2p_go_group *g, const UCHAR addr[6]);
// Replaces the listed client's Device Info body and device capability: 0,
// -1 when not listed or without memory (the entry then has no copy).
int wlan_p2p_GO_group_client_set_info(wlan_p2p_go_group *g, const UCHAR addr[6], UCHAR dev_cap,
                                      const UCHAR *dev_info, ULONG len);
void wlan_p2p_GO_group_free_clients(wlan_p2p_go_group *g);

// The Group Info attribute: one Client Info Descriptor per client with a
// Device Info body, in list order; a descriptor that does not fit in what
// the writer has left, or in its length byte, is left out.
void ieee80211_p2p_add_group_info_attr(ie_writer *w, const wlan_p2p_go_client *clients);
// The probe-response P2P IE, continued in further P2P IEs where the
// attributes pass one element: bytes written, 0 when out is too small.
ULONG wlan_p2p_GO_group_build_ie(const wlan_p2p_go_group *g, UCHAR *out, ULONG size);
// Room build_ie needs at most.
constexpr ULONG P2P_GO_GROUP_IE_ROOM =
    P2P_GO_GROUP_IE_MAX + 6 * ((P2P_GO_GROUP_IE_MAX + IEEE80211_P2P_IE_MAX_ATTRS - 1) / IEEE80211_P2P_IE_MAX_ATTRS);
// Beacon attributes into out (P2P_GO_GROUP_BEACON_ATTRS bytes): their length.
ULONG wlan_p2p_GO_group_build_beacon_attrs(const wlan_p2p_go_group *g, UCHAR out[P2P_GO_GROUP_BEACON_ATTRS]);
// The P2P IE the station port adds to its frames: Capability and the P2P
// Interface attribute (the group owner's device address and every client's
// interface address, newest first, as many as its count byte and the room
// hold), continued over elements: bytes written, 0 when out is too small.
ULONG wlan_p2p_GO_group_build_interface_ie(const wlan_p2p_go_group *g, UCHAR *out, ULONG size);

// ---- The group object of a group owner -----------------------------------------------------------
struct ieee80211com;
struct wlan_p2p_prot;
struct wlan_p2p_rx_record;
// STATUS_INVALID_PARAMETER when the group owner has one or a registration
// fails, STATUS_INSUFFICIENT_RESOURCES without memory; 0.
NTSTATUS wlan_p2p_GO_group_create(wlan_p2p_go *go);
void wlan_p2p_GO_group_delete(wlan_p2p_go *go);
// Types 8 config methods, 9 device capability, 10 group capability (the
// group-owner bit always set), 11 and 12 stored; others IEEE80211_E_INVAL.
int wlan_p2p_GO_group_set_param(wlan_p2p_go *go, ULONG type, ULONG value);
// Types 6 primary type (8 bytes), 7 secondary types (the object takes the
// caller's OS_MEM_ALLOC buffer), 13 device name, 14 device address.
int wlan_p2p_GO_group_set_data(wlan_p2p_go *go, ULONG type, UCHAR *data, ULONG len);
// The station port's P2P IE into a new buffer (*out, freed by the caller
// with OS_MEM_FREE): 0, -1 without a group owner with a group,
// STATUS_INSUFFICIENT_RESOURCES without memory.
int wlan_p2p_GO_build_interface_ie(ieee80211com *ic, UCHAR **out, ULONG *len);
// The group owner vap of the device, or none.
ieee80211vap *wlan_p2p_find_go_vap(ieee80211com *ic);
// Rebuilds the probe-response IE and the beacon attributes from the group.
void wlan_p2p_GO_group_rebuild(wlan_p2p_go_group *g, int beacon);
// The Device Info of a (re)association request frame into the client's entry.
void wlan_p2p_GO_group_store_dev_info(wlan_p2p_go_group *g, const UCHAR sta[6], USHORT status, const UCHAR *frame,
                                      ULONG len, int reassoc);
