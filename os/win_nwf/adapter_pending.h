// Least forms until the vap layer lands (see adapter_pending.cpp).
#pragma once
#include "umac/ieee80211_var.h"

ieee80211vap *wlan_vap_create(ieee80211com *ic, ULONG opmode, ULONG vapClass, ULONG flags, const UCHAR *macaddr);
int wlan_vap_delete(ieee80211vap *vap);
const UCHAR *wlan_vap_get_macaddr(ieee80211vap *vap);
const UCHAR *wlan_vap_get_hw_macaddr(ieee80211vap *vap);
ULONG wlan_get_device_param(ieee80211com *ic, ULONG id);
int wlan_set_device_param(ieee80211com *ic, ULONG id, ULONG value);
