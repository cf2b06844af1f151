// Operating classes and channel lists of Wi-Fi Direct: conversions between
// frequencies, device channels and (operating class, channel) pairs, and
// the channel-list record's set operations.
#pragma once
#include "umac/p2p/ieee80211_p2p_ie.h"

struct ieee80211_channel;
struct wlan_p2p_prot;

struct ieee80211com;

// The country string of the P2P attributes: the device's country code and
// 0x04 (the global operating classes); a device without a country
// announces "XX", as peers read a dot11CountryString.
void wlan_p2p_country_string(ieee80211com *ic, UCHAR out[3]);
// The global operating class of a frequency (MHz) and its channel in
// *chan, or -1.
int wlan_p2p_freq_to_opclass(ULONG freq, UCHAR *chan);
// The frequency of a global operating class and channel, or -1.
int wlan_p2p_opclass_to_freq(UCHAR op_class, UCHAR chan);
// The frequency of a class and channel in the classes the country string
// names: global (third octet 0x04) or the regional ones; -1 when none.
int wlan_p2p_opclass_freq(const UCHAR country[3], UCHAR op_class, UCHAR chan);
// The operating class of a device channel (HT40 classes by its flags) and
// its channel number in *chan, or -1.
int wlan_p2p_chan_to_opclass(const ieee80211_channel *c, UCHAR *chan);
// Whether Wi-Fi Direct may use the channel: not DFS, not passive.
int wlan_p2p_chan_allowed(const ieee80211_channel *c);

int wlan_p2p_chan_list_has(const ieee80211_p2p_chan_list *list, UCHAR op_class, UCHAR chan);
int wlan_p2p_chan_list_has_freq(const ieee80211_p2p_chan_list *list, ULONG freq);
// 0 added, 1 already there, -1 no room (20 channels in the class, or 10 classes).
int wlan_p2p_chan_list_add(ieee80211_p2p_chan_list *list, UCHAR op_class, UCHAR chan);
void wlan_p2p_chan_list_intersect(const ieee80211_p2p_chan_list *a, const ieee80211_p2p_chan_list *b,
                                  ieee80211_p2p_chan_list *out);
// The first entry's class and first channel: 0, or -1 for an empty list.
int wlan_p2p_chan_list_first(const ieee80211_p2p_chan_list *list, UCHAR *op_class, UCHAR *chan);
// The protocol object's channel list from the device's channels.
void wlan_p2p_prot_build_chan_list(wlan_p2p_prot *prot);
