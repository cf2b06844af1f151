// The cipher framework: templates and the device's table of ciphers.
#pragma once
#include "umac/ieee80211_var.h"

enum : ULONG {
    IEEE80211_CIPHER_WEP = 0,
    IEEE80211_CIPHER_TKIP = 1,
    IEEE80211_CIPHER_AES_OCB = 2,
    IEEE80211_CIPHER_AES_CCM = 3,
    IEEE80211_CIPHER_WAPI = 4,
    IEEE80211_CIPHER_CKIP = 5,
    IEEE80211_CIPHER_AES_CMAC = 6,
    IEEE80211_CIPHER_NONE = 7,
    IEEE80211_CIPHER_MAX = 8,
};

struct ieee80211_cipher {
    const char *name;
    ULONG cipher_index;
    ULONG header_len;
    ULONG trailer_len;
    ULONG mic_len;
};

extern const ieee80211_cipher ieee80211_cipher_none;
extern const ieee80211_cipher ieee80211_cipher_wep;
extern const ieee80211_cipher ieee80211_cipher_tkip;
extern const ieee80211_cipher ieee80211_cipher_ccmp;
extern const ieee80211_cipher ieee80211_cipher_wapi;

void ieee80211_crypto_register(ieee80211com *ic, const ieee80211_cipher *cipher);
void ieee80211_crypto_unregister(ieee80211com *ic, const ieee80211_cipher *cipher);
void ieee80211_crypto_attach(ieee80211com *ic);
void ieee80211_crypto_detach(ieee80211com *ic);
