// The cipher framework: the templates and their registration.
#include "umac/crypto/ieee80211_crypto.h"

const ieee80211_cipher ieee80211_cipher_none = {"NONE", IEEE80211_CIPHER_NONE, 0, 0, 0};
const ieee80211_cipher ieee80211_cipher_wep = {"WEP", IEEE80211_CIPHER_WEP, 4, 4, 0};
const ieee80211_cipher ieee80211_cipher_tkip = {"TKIP", IEEE80211_CIPHER_TKIP, 8, 4, 8};
const ieee80211_cipher ieee80211_cipher_ccmp = {"AES-CCM", IEEE80211_CIPHER_AES_CCM, 8, 8, 0};
const ieee80211_cipher ieee80211_cipher_wapi = {"WPI_SMS4", IEEE80211_CIPHER_WAPI, 18, 16, 0};

namespace {
const ieee80211_cipher *const g_attach_order[] = {
    &ieee80211_cipher_none, &ieee80211_cipher_wep, &ieee80211_cipher_tkip, &ieee80211_cipher_ccmp,
    &ieee80211_cipher_wapi,
};

bool check(ieee80211com *ic, const ieee80211_cipher *cipher, const char *fn)
{
    if (!ic || !cipher)
        return false;
    if (cipher->cipher_index >= IEEE80211_CIPHER_MAX) {
        wyn_dprintf("%s: cipher %s has an invalid cipher index %u\n", fn, cipher->name, cipher->cipher_index);
        return false;
    }
    const ieee80211_cipher *held = ic->ic_ciphers[cipher->cipher_index];
    if (held && held != cipher) {
        wyn_dprintf("%s: cipher %s registered with a different template\n", fn, cipher->name);
        return false;
    }
    return true;
}
} // namespace

void ieee80211_crypto_register(ieee80211com *ic, const ieee80211_cipher *cipher)
{
    if (check(ic, cipher, __func__))
        ic->ic_ciphers[cipher->cipher_index] = cipher;
}

void ieee80211_crypto_unregister(ieee80211com *ic, const ieee80211_cipher *cipher)
{
    if (check(ic, cipher, __func__))
        ic->ic_ciphers[cipher->cipher_index] = nullptr;
}

void ieee80211_crypto_attach(ieee80211com *ic)
{
    for (const ieee80211_cipher *c : g_attach_order)
        ieee80211_crypto_register(ic, c);
}

void ieee80211_crypto_detach(ieee80211com *ic)
{
    for (const ieee80211_cipher *c : g_attach_order)
        ieee80211_crypto_unregister(ic, c);
}
