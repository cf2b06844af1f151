// Country information: the device's country and regulatory domain, the
// vaps' Country elements and adoption of an access point's country.
#pragma once
#include "umac/ieee80211_vap.h"

constexpr ULONG IEEE80211_FEXT_COUNTRY_SET = 0x2000;
constexpr ULONG IEEE80211_FEXT_COUNTRY_ANNOUNCE = 0x8000;
constexpr USHORT IEEE80211_CAPINFO_SPECTRUM_MGMT = 0x100;
constexpr USHORT IEEE80211_COUNTRY_BAND_2GHZ = 0x80;
constexpr USHORT IEEE80211_COUNTRY_BAND_5GHZ = 0x100;
constexpr ULONG IEEE80211_COUNTRY_IE_MAX = 254;

NTSTATUS wlan_set_country(ieee80211com *ic, const char *code, USHORT regdomain, ULONG arg);
NTSTATUS ieee80211_set_country(ieee80211com *ic, const char *code, USHORT regdomain, ULONG arg);
void ieee80211_country_reset(ieee80211com *ic);
int ieee80211_country_reload_allowed(ieee80211com *ic);
void wlan_get_country_code(ieee80211com *ic, char out[3]);
USHORT wlan_get_regdomain(ieee80211com *ic);
// The regulatory domain code (0x10, 0x30, 0x40) of a country for 2.4 GHz
// (band 1) or 5 GHz (band 0); 0xFF for a country the device does not know.
UCHAR wlan_get_regdomain_code(ieee80211com *ic, const char *country, int band);
// True when the device's channel table, built for its country, holds the
// channel.
BOOLEAN wlan_country_allows_channel(ieee80211com *ic, const ieee80211_channel *chan);
int ieee80211_set_regdomain(ieee80211com *ic, USHORT code);
void ieee80211_set_reg_data(ieee80211com *ic, const char *text, ULONG len);
void ieee80211_build_country_ie(ieee80211vap *vap);
void ieee80211_update_country_ies(ieee80211com *ic);
// Adopts what the bss node's Country element (its 3-character string) says.
void ieee80211_update_country_from_beacon(ieee80211vap *vap);
