// The cipher framework: registration of the templates, key allocation,
// installation and deletion, the public key interface of a vap, and the
// dispatch of frames to their key's cipher.
#include <cstring>
#include "umac/crypto/ieee80211_crypto_priv.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/scan/ieee80211_aplist.h"

namespace {
// Each template goes into the slot of its own cipher_index, so the order here decides nothing
// unless two templates share an index; then check() refuses the later one.
const ieee80211_cipher *const g_attach_order[] = {
    &ieee80211_cipher_none, &ieee80211_cipher_wep, &ieee80211_cipher_tkip, &ieee80211_cipher_ccmp,
    &ieee80211_cipher_wapi,
};

// The node whose frame this thread is encapsulating. ieee80211_crypto_encap sets it around the
// cipher's encap call, because that call takes the key and frame but no node; crypto_encap_node
// hands it to the cipher.
thread_local ieee80211_node *t_encap_node;

// Guards both registration and removal: it passes when the slot is empty or already holds this
// same template. Registering twice is therefore harmless, and one template can neither replace nor
// remove another.
bool check(ieee80211com *ic, const ieee80211_cipher *cipher, const char *fn)
{
    if (!ic || !cipher)
        return false;
    // This range test must come before the slot lookup below, which uses the index on ic_ciphers
    // unchecked.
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

constexpr UCHAR g_zero_mac[6] = {};

// A null address counts as zero, so callers can treat "no address given" and "all-zero address"
// alike.
bool mac_is_zero(const UCHAR *mac) { return !mac || std::memcmp(mac, g_zero_mac, 6) == 0; }

// Default key hooks, for a vap without hardware.
USHORT ieee80211_crypto_default_key_alloc(ieee80211vap *, ieee80211_key *) { return IEEE80211_KEYIX_NONE; }
// Returns 1, meaning success, so ieee80211_crypto_key_delete does not count a failure on a vap
// that has no hardware.
int default_key_delete(ieee80211vap *, ieee80211_key *, ieee80211_node *) { return 1; }
int default_key_set(ieee80211vap *, ieee80211_key *, const UCHAR *) { return 1; }
void default_key_update(ieee80211vap *) {}

// The begin and end hooks are optional. They can nest: ieee80211_crypto_delete_default_keys opens
// a bracket and each ieee80211_crypto_key_delete inside opens another, so a hook must cope with a
// second begin before the first end.
void update_begin(ieee80211vap *vap)
{
    if (vap->vap_cb.vap_cb_key_update_begin)
        vap->vap_cb.vap_cb_key_update_begin(vap);
}
void update_end(ieee80211vap *vap)
{
    if (vap->vap_cb.vap_cb_key_update_end)
        vap->vap_cb.vap_cb_key_update_end(vap);
}

// authmodes is a bit mask indexed by mode number: mode 3 is enabled when bit 3 (0x8) is set.
BOOLEAN auth_has(const ieee80211vap *vap, ULONG mode) { return (vap->vap_rsn.authmodes >> mode) & 1; }
} // namespace

// ---- Device level -------------------------------------------------------------------------------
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

BOOLEAN ieee80211_cipher_available(ieee80211com *ic, ULONG cipher_index)
{
    return cipher_index < IEEE80211_CIPHER_MAX && ic->ic_ciphers[cipher_index] ? TRUE : FALSE;
}

// Maps a cipher to the bit that ieee80211_crypto_key_alloc looks for in vap_caps. A cipher without
// a bit yields 0, which matches no capability, so its keys are marked for software.
ULONG ieee80211_cipher_capability(ULONG cipher_index)
{
    switch (cipher_index) {
    case IEEE80211_CIPHER_WEP: return 0x1;
    case IEEE80211_CIPHER_TKIP: return 0x2;
    case IEEE80211_CIPHER_AES_OCB: return 0x4;
    case IEEE80211_CIPHER_AES_CCM: return 0x8;
    case IEEE80211_CIPHER_WAPI: return 0x40000;
    case IEEE80211_CIPHER_CKIP: return 0x20;
    default: return 0;
    }
}

// ---- Helpers of the ciphers -------------------------------------------------------------------------
ieee80211vap *crypto_key_vap(const ieee80211_key *key)
{
    if (!key || !key->key_ctx)
        return nullptr;
    // The none cipher has no context of its own and keeps the vap pointer itself in key_ctx. The
    // other ciphers' contexts begin with a vap pointer, as crypto_ctx_alloc lays them out, hence
    // the extra dereference below.
    if (key->key_cipher == &ieee80211_cipher_none)
        return static_cast<ieee80211vap *>(key->key_ctx);
    return *static_cast<ieee80211vap *const *>(key->key_ctx);
}

// Entry 1 counts group frames and entry 0 unicast ones, judged by the first address, which starts
// at byte 4 of the header. The caller must have made sure that the header is present.
ieee80211_crypto_mac_stats *crypto_mac_stats(ieee80211vap *vap, const UCHAR *hdr)
{
    return &vap->vap_crypto_mac_stats[crypto_is_group(hdr + 4) ? 1 : 0];
}

// A missing device or hook reads as mode 0.
ULONG crypto_mfp_mode(ieee80211com *ic) { return ic && ic->ic_get_mfp_mode ? ic->ic_get_mfp_mode(ic) : 0; }

ieee80211_node *crypto_encap_node() { return t_encap_node; }

// Allocates a zeroed cipher context whose first two words are the vap and its device. Size must
// cover at least those two pointers, and a cipher's context structure must start with them because
// crypto_key_vap reads word 0.
PVOID crypto_ctx_alloc(ieee80211vap *vap, ULONG size)
{
    auto *ctx = static_cast<PVOID *>(OS_MEM_ALLOC(vap->vap_ic->ic_osdev, size, 0));
    if (!ctx) {
        ++vap->vap_crypto_stats.cs_nomem;
        return nullptr;
    }
    std::memset(ctx, 0, size);
    ctx[0] = vap;
    ctx[1] = vap->vap_ic;
    return ctx;
}

// Size must be the one given to crypto_ctx_alloc, since it sets how much is wiped before the
// memory is released. Clearing key_ctx makes a second call harmless.
void crypto_ctx_free(ieee80211_key *key, ULONG size)
{
    if (key->key_ctx) {
        crypto_wipe(key->key_ctx, size);
        OS_MEM_FREE(key->key_ctx);
    }
    key->key_ctx = nullptr;
}

// ---- Keys ---------------------------------------------------------------------------------------
int ieee80211_crypto_key_alloc(ieee80211vap *vap, ULONG cipher_index, UCHAR flags, ieee80211_key *key)
{
    // Attaches the cipher to the key and finds it a key index, returning 1 on success and 0 on
    // failure. The loop runs at most twice: once as requested and, if no hardware entry is to be
    // had, once more as a software key.
    ieee80211com *ic = vap->vap_ic;
    if (cipher_index >= IEEE80211_CIPHER_MAX) {
        ++vap->vap_crypto_stats.cs_badcipher;
        return 0;
    }
    // No cipher is attached here for this kind; ieee80211_set_default_key sends such requests to
    // ieee80211_set_mfp_key instead.
    if (cipher_index == IEEE80211_CIPHER_AES_CMAC)
        return 1;
    const ieee80211_cipher *cip = ic->ic_ciphers[cipher_index];
    if (!cip) {
        wyn_dprintf("No cipher list\n");
        return 0;
    }
    // Kept so that a failed attach can put the key's flags back.
    UCHAR old_flags = key->key_flags;
    // The caller has no say over these two flags; they are worked out anew from the vap's
    // capabilities. A caller that wants software asks with IEEE80211_KEY_SWONLY.
    flags &= UCHAR(~(IEEE80211_KEY_SWCRYPT | IEEE80211_KEY_SWMIC));
    if (!(vap->vap_caps & ieee80211_cipher_capability(cipher_index)) || (flags & IEEE80211_KEY_SWONLY))
        flags |= IEEE80211_KEY_SWCRYPT;
    // The Michael step goes to software if capability 0x20000 is missing, or if 0x10000000 is
    // missing while WME is on. With 0x20000 alone, a vap without WME keeps it in hardware and a
    // vap with WME does not.
    if (cipher_index == IEEE80211_CIPHER_TKIP &&
        (!(vap->vap_caps & 0x20000) || (!(vap->vap_caps & 0x10000000) && (vap->vap_flags & IEEE80211_VAPF_WME))))
        flags |= IEEE80211_KEY_SWMIC;
    // WAPI frames are never processed in software: such a key would send
    // its frames in the clear and accept received ones undecrypted.
    if (cipher_index == IEEE80211_CIPHER_WAPI && (flags & IEEE80211_KEY_SWCRYPT)) {
        ++vap->vap_crypto_stats.cs_nokeyix;
        return 0;
    }
    // With the same cipher, the same flags and a live context the attach is skipped, so rekeying
    // reuses the context and the key index.
    bool same = key->key_cipher == cip && key->key_flags == flags && key->key_ctx;
    bool fell_back = false;
    for (;;) {
        if (!same) {
            key->key_flags = flags;
            // The new context is made before the old one is detached, so a failed attach leaves
            // the key with its former cipher and context.
            PVOID ctx = cip->attach(vap, key);
            if (!ctx) {
                key->key_flags = old_flags;
                ++vap->vap_crypto_stats.cs_attach_fail;
                return 0;
            }
            // The old cipher must detach while key_ctx still points to its own context; storing
            // the new pointer first would lose the old context and free the new one.
            if (key->key_cipher && key->key_cipher->detach)
                key->key_cipher->detach(key);
            key->key_cipher = cip;
            key->key_ctx = ctx;
        }
        key->key_flags = flags;
        // The hook is asked just when the key has no index. A caller that sets key_index
        // beforehand, as ieee80211_set_ibss_peer_group_key does, keeps its choice.
        if (key->key_index == IEEE80211_KEYIX_NONE && vap->vap_cb.vap_cb_key_alloc)
            key->key_index = vap->vap_cb.vap_cb_key_alloc(vap, key);
        if (key->key_index != IEEE80211_KEYIX_NONE)
            return 1;
        // A key that fell back to software for want of an entry works in
        // software without one.
        if (fell_back)
            return 1;
        // A key that was marked for software from the start still needs an index. Without one it
        // fails here, unlike a key that fell back.
        if (flags & IEEE80211_KEY_SWCRYPT) {
            ++vap->vap_crypto_stats.cs_nokeyix;
            return 0;
        }
        if (cipher_index == IEEE80211_CIPHER_WAPI) {
            ++vap->vap_crypto_stats.cs_nokeyix;
            key->key_flags = old_flags;
            return 0;
        }
        // Second pass: an AES-CCM key with capability 0x8 and no free entry gets SWCRYPT here, is
        // attached again with the new flags, asks the hook once more and then succeeds with or
        // without an index.
        ++vap->vap_crypto_stats.cs_swfallback;
        flags |= IEEE80211_KEY_SWCRYPT;
        if (cipher_index == IEEE80211_CIPHER_TKIP)
            flags |= IEEE80211_KEY_SWMIC;
        same = false;
        fell_back = true;
    }
}

// Hands the key to its cipher, then to the hardware if it belongs there, and marks it valid last,
// because encap and decap take a key as usable once key_valid is set. ieee80211_crypto_key_alloc
// must have attached a cipher first.
int ieee80211_crypto_key_install(ieee80211vap *vap, ieee80211_key *key, const UCHAR *mac, ieee80211_node *ni)
{
    const ieee80211_cipher *cip = key->key_cipher;
    if (!cip) {
        wyn_dprintf("No cipher!");
        return 0;
    }
    // Done before the material takes effect, so that a frame decrypted under the former key
    // carries an older generation than the key now has.
    ieee80211_key_bump_gen(key);
    if (!cip->setkey(key)) {
        ++vap->vap_crypto_stats.cs_setkey_fail;
        return 0;
    }
    bool soft = (key->key_flags & IEEE80211_KEY_SWCRYPT) != 0;
    // A key that relies on hardware cannot work without an entry; a software key can, and passes.
    if (key->key_index == IEEE80211_KEYIX_NONE && !soft) {
        ++vap->vap_crypto_stats.cs_install_nokeyix;
        return 0;
    }
    int ok = 1;
    // Software-only keys of the default entries, and software keys without
    // an entry, never reach the hardware.
    if (!((key->key_flags & IEEE80211_KEY_SWONLY) && key->key_index < 4) && key->key_index != IEEE80211_KEYIX_NONE) {
        // A vap without a set hook counts as success. The notify hook runs after the hardware has
        // accepted the key.
        ok = vap->vap_cb.vap_cb_key_set ? vap->vap_cb.vap_cb_key_set(vap, key, mac) : 1;
        if (ok && vap->vap_cb.vap_cb_key_notify)
            vap->vap_cb.vap_cb_key_notify(vap, key, mac, ni);
    }
    if (ok)
        ieee80211_key_set_valid(key, 1);
    return ok;
}

// Takes a key out of use but keeps its cipher and context attached. A null key is allowed and
// leaves just the update bracket; the result is 1 in either case.
int ieee80211_crypto_key_delete(ieee80211vap *vap, ieee80211_key *key, ieee80211_node *ni)
{
    update_begin(vap);
    if (key)
        ieee80211_key_bump_gen(key);
    if (key && !key->key_cipher)
        wyn_dprintf("No cipher!");
    if (key && key->key_cipher && key->key_valid) {
        // Cleared before the hardware is told, so encap and decap stop picking the key while its
        // entry is being removed.
        ieee80211_key_set_valid(key, 0);
        // A software-only key of a default entry never reached the
        // hardware, which holds the vap's own key there: it goes in
        // software alone.
        const bool in_hw = !((key->key_flags & IEEE80211_KEY_SWONLY) && key->key_index < 4);
        // A failing hook is counted and nothing more; the key gives up its index below regardless.
        // For example, a software-only key with index 2 skips the hook, while one with index 7
        // goes through it.
        if (in_hw && key->key_index != IEEE80211_KEYIX_NONE && vap->vap_cb.vap_cb_key_delete &&
            !vap->vap_cb.vap_cb_key_delete(vap, key, ni))
            ++vap->vap_crypto_stats.cs_delete_fail;
        // Without an index, the next ieee80211_crypto_key_alloc asks the hook for a fresh one.
        key->key_index = IEEE80211_KEYIX_NONE;
    }
    // A key no longer in use keeps none of its material, Michael keys
    // included, nor anything its cipher derived from it; cipher and context
    // stay for a later install.
    if (key && !key->key_valid) {
        crypto_wipe(key->key_data, sizeof key->key_data);
        if (key->key_cipher && key->key_cipher->wipe)
            key->key_cipher->wipe(key);
    }
    update_end(vap);
    return 1;
}

// Puts a key into its empty state: the none cipher, not valid, both directions allowed. It
// overwrites key_ctx without detaching, so a context already held must be released first, as
// ieee80211_crypto_key_free does.
void ieee80211_crypto_key_reset(ieee80211vap *vap, ieee80211_key *key, USHORT index)
{
    key->key_cipher = &ieee80211_cipher_none;
    key->key_ctx = ieee80211_cipher_none.attach(vap, key);
    key->key_index = index;
    key->key_mgmt_index = IEEE80211_KEYIX_NONE;
    key->key_valid = 0;
    key->key_flags = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV;
}

// Releases the context, wipes the whole key and resets it. The hardware is not told, so an
// installed key needs ieee80211_crypto_key_delete beforehand, as in ieee80211_crypto_vap_detach.
void ieee80211_crypto_key_free(ieee80211vap *vap, ieee80211_key *key)
{
    if (key->key_cipher && key->key_cipher->detach)
        key->key_cipher->detach(key);
    // The generation goes on: a reused slot is another key.
    const ULONG gen = ieee80211_key_gen(key);
    crypto_wipe(key, sizeof *key);
    ieee80211_crypto_key_reset(vap, key, IEEE80211_KEYIX_NONE);
    // The wipe cleared the counter, so it is restored one higher: a slot freed at generation 5
    // comes back as 6, and a frame noted under 5 no longer matches.
    key->key_gen = gen + 1;
}

// Needs ni->vap to be still set, because the reset attaches the none cipher through it.
void ieee80211_crypto_node_free(ieee80211_node *ni)
{
    ieee80211_crypto_key_free(ni->vap, &ni->ucast_key);
    for (ieee80211_key &k : ni->node_keys)
        ieee80211_crypto_key_free(ni->vap, &k);
}

namespace {
// Every byte a request names lies within its data: the length, and for
// TKIP and WAPI the two Michael keys at their offsets.
bool request_ok(const wlan_key_request *req)
{
    // Bytes 0 to 15 of key_data are for the key itself; ieee80211_key_load places the Michael keys
    // at 16 and 24, so a longer key would run into them.
    if (req->key_len > 16)
        return false;
    // A zero-length key may come without data here; the Michael key test below still asks for
    // data.
    if (req->key_len && (!req->key_data || req->data_len < req->key_len))
        return false;
    bool mic = req->cipher == IEEE80211_CIPHER_TKIP || req->cipher == IEEE80211_CIPHER_WAPI;
    // With the offsets at 16 and 24, data_len must be at least 32, as the second Michael key ends
    // at 24 + 8.
    return !mic || (req->key_data && ULONG(req->txmic_offset) + 8 <= req->data_len &&
                    ULONG(req->rxmic_offset) + 8 <= req->data_len);
}
} // namespace

// Checks the request against the vap's cipher sets, fills in material and counters, and installs
// the key. The key must have been through ieee80211_crypto_key_alloc, whose flags take part in the
// checks.
NTSTATUS ieee80211_key_load(ieee80211vap *vap, ieee80211_key *key, const wlan_key_request *req)
{
    if (req->cipher >= IEEE80211_CIPHER_MAX || !request_ok(req))
        return STATUS_INVALID_PARAMETER;
    ULONG bit = 1u << req->cipher;
    bool mcast_addr = req->macaddr && crypto_is_group(req->macaddr);
    const ieee80211_rsn_info *rsn = &vap->vap_rsn;
    // A pairwise key must use an enabled unicast cipher, and a software-only key or one for a
    // group address an enabled multicast cipher. A plain group key with no address skips both
    // tests and needs its cipher in either set, which the third test checks.
    if (!(key->key_flags & IEEE80211_KEY_GROUP) && !mcast_addr && !(rsn->ucastciphers & bit))
        return STATUS_INVALID_PARAMETER;
    if (((key->key_flags & IEEE80211_KEY_SWONLY) || mcast_addr) && !(rsn->mcastciphers & bit))
        return STATUS_INVALID_PARAMETER;
    if (!((rsn->ucastciphers | rsn->mcastciphers) & bit))
        return STATUS_INVALID_PARAMETER;
    key->key_len = UCHAR(req->key_len);
    std::memset(key->key_data, 0, sizeof key->key_data);
    if (req->key_len)
        std::memcpy(key->key_data, req->key_data, req->key_len);
    switch (req->cipher) {
    case IEEE80211_CIPHER_TKIP:
    case IEEE80211_CIPHER_WAPI:
        // Each receive counter starts from the value in the request, so replay checks begin where
        // the sender of the key says.
        for (ULONGLONG &r : key->key_rsc)
            r = req->rx_counter;
        key->key_tsc = req->tx_counter;
        // Fixed layout whatever the request's offsets: transmit Michael key in bytes 16 to 23,
        // receive Michael key in 24 to 31.
        std::memcpy(key->key_data + 16, req->key_data + req->txmic_offset, 8);
        std::memcpy(key->key_data + 24, req->key_data + req->rxmic_offset, 8);
        break;
    case IEEE80211_CIPHER_AES_OCB:
    case IEEE80211_CIPHER_AES_CCM:
    case IEEE80211_CIPHER_AES_CMAC:
        for (ULONGLONG &r : key->key_rsc)
            r = req->rx_counter;
        key->key_tsc = req->tx_counter;
        break;
    // The remaining ciphers take no counters from the request; the key's present ones stay as they
    // are.
    default:
        break;
    }
    // Pending packet numbers belong to the replaced key and must not be applied to the new one.
    std::memset(key->key_pn_pending, 0, sizeof key->key_pn_pending);
    key->key_pn_last = 0;
    if (!ieee80211_crypto_key_install(vap, key, req->macaddr, nullptr))
        return STATUS_INVALID_PARAMETER;
    // The WAPI state belongs to the vap, not the key, and follows the last key loaded. Encap and
    // decap consult it to choose how the key id is found.
    if (req->cipher == IEEE80211_CIPHER_WAPI) {
        ieee80211_wapi_key_load(vap, key);
        vap->vap_ic_flags_ext |= IEEE80211_FEXT_WAPI;
    } else {
        ieee80211_vap_clear_wapi(vap);
    }
    // On a station with secure authentication, a successfully installed pairwise key is what
    // completes the connection. Group, zero and missing addresses raise no event, and neither does
    // a failed install, which has returned above.
    if (req->macaddr && !crypto_is_group(req->macaddr) && !mac_is_zero(req->macaddr) &&
        vap->vap_opmode == IEEE80211_M_STA && ieee80211_vap_is_secure_auth(vap))
    {
        const ieee80211_vap_event ev{IEEE80211_VAP_EV_CONNECTION_UP};
        ieee80211_vap_deliver_event(vap, &ev);
    }
    return 0;
}

// Loads a key shared by the vap. Ad hoc requests that name a peer go to that peer's own group
// keys, and management-frame keys, which may use higher indexes, go to ieee80211_set_mfp_key.
NTSTATUS ieee80211_set_default_key(ieee80211vap *vap, USHORT key_index, const wlan_key_request *req)
{
    if (key_index >= IEEE80211_WEP_NKID && req->cipher != IEEE80211_CIPHER_AES_CMAC) {
        wyn_dprintf("%s: invalid key index %d\n", __func__, key_index);
        return STATUS_INVALID_PARAMETER;
    }
    if (vap->vap_opmode == IEEE80211_M_IBSS && !mac_is_zero(req->macaddr))
        return ieee80211_set_ibss_peer_group_key(vap, key_index, req);
    UCHAR flags = IEEE80211_KEY_GROUP;
    // Bit 0 of the request's flags is carried into the key as IEEE80211_KEY_REQ0.
    if (req->flags & 1)
        flags |= IEEE80211_KEY_REQ0;
    switch (vap->vap_opmode) {
    case IEEE80211_M_IBSS:
        flags |= req->cipher == IEEE80211_CIPHER_WEP ? IEEE80211_KEY_RECV : IEEE80211_KEY_XMIT;
        break;
    case IEEE80211_M_HOSTAP:
        // Direction 2 means both ways, 0 transmit, and other values receive.
        flags |= req->direction == 2   ? IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV
                 : req->direction == 0 ? IEEE80211_KEY_XMIT
                                       : IEEE80211_KEY_RECV;
        break;
    default:
        // In the remaining modes the key starts as receive-only; wlan_set_default_keyid adds the
        // transmit flag if this index is chosen for sending.
        flags |= IEEE80211_KEY_RECV;
        break;
    }
    // Once slot 1 holds a valid key, an ad hoc vap directs later default keys there too.
    // wlan_set_default_keyid applies the same rule, so loading and sending agree on the slot.
    if (vap->vap_opmode == IEEE80211_M_IBSS && vap->vap_nw_keys[1].key_valid)
        key_index = 1;
    if (req->cipher == IEEE80211_CIPHER_AES_CMAC)
        return ieee80211_set_mfp_key(vap, key_index, req);
    // A request that cannot load changes no key.
    if (!request_ok(req))
        return STATUS_INVALID_PARAMETER;
    ieee80211_key *key = &vap->vap_nw_keys[key_index];
    if (!ieee80211_crypto_key_alloc(vap, req->cipher, flags, key))
        return STATUS_UNSUCCESSFUL;
    NTSTATUS st = ieee80211_key_load(vap, key, req);
    // Flushed even when the load failed, since by then the key may already have changed; old
    // fragments must not be joined to frames under it.
    ieee80211_defrag_flush_key(vap->vap_ic, key);
    return st;
}

// Loads the pairwise key of the peer named in the request, creating the node if it is not known
// yet. The key has to serve both directions.
NTSTATUS ieee80211_set_unicast_key(ieee80211vap *vap, const wlan_key_request *req)
{
    if (req->direction != 2 || !req->macaddr)
        return STATUS_INVALID_PARAMETER;
    // A request that cannot load changes no key.
    if (!request_ok(req))
        return STATUS_INVALID_PARAMETER;
    ieee80211com *ic = vap->vap_ic;
    ieee80211_node *ni = ieee80211_find_node(&ic->ic_sta, req->macaddr);
    if (!ni)
        ni = ieee80211_alloc_node(&ic->ic_sta, vap, req->macaddr);
    if (!ni)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS st;
    // A station has one peer, its access point, so a key for another node is refused. The exit
    // below still drops the reference, also for a node just created.
    if (vap->vap_opmode == IEEE80211_M_STA && ni != vap->vap_bss) {
        st = STATUS_INVALID_PARAMETER;
    } else {
        // ieee80211_crypto_encap uses this as the key id of unicast frames while the vap is in
        // WAPI mode.
        ni->wapi_keyix = req->wapi_keyix;
        UCHAR flags = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV;
        if (req->flags & 1)
            flags |= IEEE80211_KEY_REQ0;
        if (req->flags & 2)
            flags |= IEEE80211_KEY_MFP;
        if (!ieee80211_crypto_key_alloc(vap, req->cipher, flags, &ni->ucast_key)) {
            st = STATUS_UNSUCCESSFUL;
        } else {
            st = ieee80211_key_load(vap, &ni->ucast_key, req);
            // Fragments held from before the new key are not joined to its own.
            ieee80211_defrag_flush(ni, nullptr);
            // Set on a station only after the load has succeeded.
            if (st == 0 && vap->vap_opmode == IEEE80211_M_STA)
                vap->vap_ucast_key_set = 1;
        }
    }
    ieee80211_free_node(ni);
    return st;
}

// Loads the group key with which one ad hoc peer sends. It requires RSNA authentication with
// AES-CCM enabled for both unicast and multicast.
NTSTATUS ieee80211_set_ibss_peer_group_key(ieee80211vap *vap, USHORT key_index, const wlan_key_request *req)
{
    ULONG ccm = 1u << IEEE80211_CIPHER_AES_CCM;
    if (!auth_has(vap, IEEE80211_AUTH_RSNA) || !(vap->vap_rsn.ucastciphers & ccm) ||
        !(vap->vap_rsn.mcastciphers & ccm))
        return STATUS_INVALID_PARAMETER;
    if (key_index >= IEEE80211_WEP_NKID || !request_ok(req))
        return STATUS_INVALID_PARAMETER;
    ieee80211_node *ni = ieee80211_find_node(&vap->vap_ic->ic_sta, req->macaddr);
    if (!ni)
        return STATUS_UNSUCCESSFUL;
    if (vap->vap_nw_keys[1].key_valid)
        key_index = 1;
    UCHAR flags = 0x86;
    if (req->flags & 1)
        flags |= IEEE80211_KEY_REQ0;
    // Slot 0 is a placeholder and key id n lives in slot n + 1, so id 1 is node_keys[2].
    // ieee80211_crypto_decap uses the same shift.
    ieee80211_key *key = &ni->node_keys[1 + key_index];
    // Setting the index up front keeps ieee80211_crypto_key_alloc from asking the hook for another
    // one.
    key->key_index = key_index;
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    if (ieee80211_crypto_key_alloc(vap, req->cipher, flags, key)) {
        st = ieee80211_key_load(vap, key, req);
        // The peer's first group key also installs a none-cipher placeholder under the peer's
        // address. That cipher has no capability bit, so the placeholder counts as software and
        // must get an index from the hook, or the call fails. Later keys find it valid and skip
        // this.
        ieee80211_key *ph = &ni->node_keys[0];
        if (st == 0 && !ph->key_valid) {
            if (!ieee80211_crypto_key_alloc(vap, IEEE80211_CIPHER_NONE, flags, ph)) {
                st = STATUS_UNSUCCESSFUL;
            } else {
                std::memset(ph->key_data, 0, sizeof ph->key_data);
                ph->key_len = 16;
                if (!ieee80211_crypto_key_install(vap, ph, ni->macaddr, ni))
                    st = STATUS_UNSUCCESSFUL;
            }
        }
    }
    ieee80211_free_node(ni);
    return st;
}

// IEEE80211_KEYIX_NONE as the index selects the pairwise key of the request's address; other
// values name a shared key.
NTSTATUS wlan_set_key(ieee80211vap *vap, USHORT key_index, const wlan_key_request *req)
{
    if (!vap || !req)
        return STATUS_INVALID_PARAMETER;
    if (key_index == IEEE80211_KEYIX_NONE)
        return ieee80211_set_unicast_key(vap, req);
    return ieee80211_set_default_key(vap, key_index, req);
}

// Finds the key by the same index and address rules as wlan_set_key. A node found on the way holds
// a reference until the end, and a key that is not valid is reported as an invalid parameter.
NTSTATUS wlan_del_key(ieee80211vap *vap, USHORT key_index, const UCHAR mac[6])
{
    ieee80211_node *ni = nullptr;
    ieee80211_key *key = nullptr;
    bool peer_group = false;
    if (key_index == IEEE80211_KEYIX_NONE) {
        ni = mac ? ieee80211_find_node(&vap->vap_ic->ic_sta, mac) : nullptr;
        if (!ni)
            return STATUS_INVALID_PARAMETER;
        key = &ni->ucast_key;
    } else if (key_index >= IEEE80211_WEP_NKID) {
        // The management-frame key, by the index it was installed with.
        ieee80211_key *mfp = &vap->vap_mfp_key;
        if (!mfp->key_valid || mfp->key_index != key_index)
            return STATUS_INVALID_PARAMETER;
        ieee80211_mfp_key_delete(vap);
        return 0;
    } else {
        if (vap->vap_opmode != IEEE80211_M_IBSS || mac_is_zero(mac)) {
            key = &vap->vap_nw_keys[key_index];
        } else {
            // An unknown peer leaves key null, and the test below turns that into an error.
            ni = ieee80211_find_node(&vap->vap_ic->ic_sta, mac);
            if (ni) {
                key = &ni->node_keys[1 + key_index];
                peer_group = true;
            }
        }
    }
    if (!key || !key->key_valid) {
        ieee80211_free_node(ni);
        return STATUS_INVALID_PARAMETER;
    }
    ieee80211_crypto_key_delete(vap, key, ni);
    // Removing a pairwise key drops the node's held fragments; removing a shared key drops those
    // held under that key.
    if (ni && !peer_group)
        ieee80211_defrag_flush(ni, nullptr);
    else if (!ni)
        ieee80211_defrag_flush_key(vap->vap_ic, key);
    if (peer_group) {
        bool any = false;
        // The placeholder in slot 0 lives as long as the peer has a group key. With keys in slots
        // 1 and 2, deleting the first leaves it alone and deleting the second removes it.
        for (int i = 1; i <= IEEE80211_WEP_NKID; ++i)
            any = any || ni->node_keys[i].key_valid;
        if (!any)
            ieee80211_crypto_key_delete(vap, &ni->node_keys[0], ni);
    }
    ieee80211_free_node(ni);
    return 0;
}

// Chooses the shared key for sending and moves the transmit flag to it among the valid keys. The
// id is stored unchecked: one out of range clears the flag everywhere, and ieee80211_crypto_encap
// then finds no default key and counts it.
int wlan_set_default_keyid(ieee80211vap *vap, USHORT key_id)
{
    if (vap->vap_opmode == IEEE80211_M_IBSS && vap->vap_nw_keys[1].key_valid)
        key_id = 1;
    vap->vap_def_txkey = key_id;
    for (USHORT i = 0; i < IEEE80211_WEP_NKID; ++i) {
        ieee80211_key *k = &vap->vap_nw_keys[i];
        if (!k->key_valid)
            continue;
        if (i == key_id)
            k->key_flags |= IEEE80211_KEY_XMIT;
        else
            k->key_flags &= UCHAR(~IEEE80211_KEY_XMIT);
    }
    return 0;
}

USHORT wlan_get_default_keyid(ieee80211vap *vap) { return vap->vap_def_txkey; }

namespace {
// Installs a node's pairwise key again and then its placeholder. If the pairwise key fails, the
// placeholder is not attempted.
void resetkeys_node(PVOID, ieee80211_node *ni)
{
    ieee80211vap *vap = ni->vap;
    if (!vap)
        return;
    if (ni->ucast_key.key_valid && !ieee80211_crypto_key_install(vap, &ni->ucast_key, ni->macaddr, ni))
        return;
    if (ni->node_keys[0].key_valid)
        ieee80211_crypto_key_install(vap, &ni->node_keys[0], ni->macaddr, ni);
}

// The nodes whose keys go in again, each held by a reference.
struct resetkeys_nodes {
    // The first walk over the nodes sets capacity, the second fills nodes and count; count stays
    // at or below capacity even if the table grows in between.
    ieee80211_node **nodes;
    ULONG count;
    ULONG capacity;
};
void resetkeys_count(PVOID arg, ieee80211_node *) { ++static_cast<resetkeys_nodes *>(arg)->capacity; }
void resetkeys_collect(PVOID arg, ieee80211_node *ni)
{
    auto *c = static_cast<resetkeys_nodes *>(arg);
    // A node that joined between the two walks has its keys set as it joins.
    if (c->count < c->capacity)
        c->nodes[c->count++] = ieee80211_ref_node(ni);
}

// Returns 0 when there is no valid key with a cipher, so callers may pass an unused key.
ULONG key_overhead(const ieee80211_key *k)
{
    if (!k || !k->key_valid || !k->key_cipher)
        return 0;
    ULONG ix = k->key_cipher->cipher_index;
    return (ix == 1 || ix == 2 || ix == 3) ? 8 : 4;
}
} // namespace

// Installs the valid keys of the vap and of the device's nodes again from the material they still
// hold. Without the privacy flag nothing is done. Each install moves the key's generation on.
void ieee80211_crypto_resetkeys(ieee80211vap *vap)
{
    if (!(vap->vap_ic_flags & IEEE80211_F_PRIVACY))
        return;
    for (ieee80211_key &k : vap->vap_nw_keys)
        if (k.key_valid)
            ieee80211_crypto_key_install(vap, &k, nullptr, nullptr);
    // Each install looks its node up in the table again, so the table's
    // lock is not held across them: the nodes are taken first, each with
    // a reference, and their keys installed after.
    ieee80211com *ic = vap->vap_ic;
    resetkeys_nodes c{nullptr, 0, 0};
    ieee80211_iterate_node(ic, resetkeys_count, &c);
    if (!c.capacity)
        return;
    c.nodes = static_cast<ieee80211_node **>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(ieee80211_node *) * c.capacity, 0));
    if (!c.nodes) {
        wyn_dprintf("%s: no memory for %u nodes, their keys are not installed\n", __func__,
                    static_cast<unsigned>(c.capacity));
        return;
    }
    ieee80211_iterate_node(ic, resetkeys_collect, &c);
    for (ULONG i = 0; i < c.count; ++i) {
        // The reference taken in resetkeys_collect keeps the node alive through the install and is
        // dropped right after it.
        resetkeys_node(nullptr, c.nodes[i]);
        ieee80211_free_node(c.nodes[i]);
    }
    OS_MEM_FREE(c.nodes);
}

// The default figure comes from the first valid shared key, not from the chosen transmit key: with
// slots 1 and 3 valid, slot 1 decides. Without privacy both figures are 0, and either output
// pointer may be null.
void ieee80211_crypto_get_key_overhead(ieee80211vap *vap, ULONG *def_overhead, ULONG *ucast_overhead)
{
    ULONG d = 0, u = 0;
    if (vap->vap_ic_flags & IEEE80211_F_PRIVACY) {
        for (const ieee80211_key &k : vap->vap_nw_keys)
            if (k.key_valid) {
                d = key_overhead(&k);
                break;
            }
        if (vap->vap_bss)
            u = key_overhead(&vap->vap_bss->ucast_key);
    }
    if (def_overhead)
        *def_overhead = d;
    if (ucast_overhead)
        *ucast_overhead = u;
}

// The outer bracket lets the hooks treat the whole set of deletions as one update.
void ieee80211_crypto_delete_default_keys(ieee80211vap *vap)
{
    update_begin(vap);
    for (ieee80211_key &k : vap->vap_nw_keys)
        ieee80211_crypto_key_delete(vap, &k, nullptr);
    ieee80211_mfp_key_delete(vap);
    update_end(vap);
}

// Gives a new vap empty keys and the default hooks. The keys must hold no contexts yet, since the
// reset would overwrite them. With the default allocation hook no key gets an entry, so a cipher
// the vap's capabilities cover falls back to software.
void ieee80211_crypto_vap_attach(ieee80211vap *vap)
{
    vap->vap_def_txkey = 0;
    for (ieee80211_key &k : vap->vap_nw_keys)
        ieee80211_crypto_key_reset(vap, &k, IEEE80211_KEYIX_NONE);
    vap->vap_cb.vap_cb_key_alloc = ieee80211_crypto_default_key_alloc;
    vap->vap_cb.vap_cb_key_delete = default_key_delete;
    vap->vap_cb.vap_cb_key_notify = nullptr;
    vap->vap_cb.vap_cb_key_set = default_key_set;
    vap->vap_cb.vap_cb_key_update_begin = default_key_update;
    vap->vap_cb.vap_cb_key_update_end = default_key_update;
    ieee80211_rsn_set_defaults(vap);
}

void ieee80211_crypto_vap_detach(ieee80211vap *vap)
{
    // Must come before the keys are freed: the delete hook needs the key index, which the wipe
    // erases.
    ieee80211_crypto_delete_default_keys(vap);
    // The default keys, their contexts and the management key go with the
    // vap, their material zeroed as a node's keys are.
    for (ieee80211_key &k : vap->vap_nw_keys)
        ieee80211_crypto_key_free(vap, &k);
    crypto_wipe(&vap->vap_mfp_key, sizeof vap->vap_mfp_key);
}

// ---- Frames -------------------------------------------------------------------------------------
ieee80211_key *ieee80211_crypto_encap(ieee80211_node *ni, wbuf *frame)
{
    // Returns the key used, or null if the frame was not encrypted. Null covers privacy being off,
    // a frame shorter than the 24-byte header, no usable key and a cipher failure alike, so the
    // caller has to tell these apart itself.
    ieee80211vap *vap = ni->vap;
    if (!(vap->vap_ic_flags & IEEE80211_F_PRIVACY) || frame->pkt_len < 24)
        return nullptr;
    const UCHAR *hdr = wbuf_header(frame);
    ieee80211_key *key;
    UCHAR keyid;
    // Group frames, and unicast ones to a node whose pairwise key still has the none cipher, go
    // out under the vap's default transmit key. A node with another cipher attached uses its own
    // key, even if that key is not valid, and then gets null below.
    if (crypto_is_group(hdr + 4) || ni->ucast_key.key_cipher == &ieee80211_cipher_none) {
        if (vap->vap_def_txkey >= IEEE80211_WEP_NKID) {
            ++vap->vap_crypto_stats.cs_tx_nodefkey;
            return nullptr;
        }
        key = &vap->vap_nw_keys[vap->vap_def_txkey];
        keyid = UCHAR(vap->vap_def_txkey);
    } else {
        key = &ni->ucast_key;
        keyid = ieee80211_vap_wapi_is_set(vap) ? ni->wapi_keyix : 0;
    }
    if (!key->key_valid || !key->key_cipher)
        return nullptr;
    // The cipher puts its header in front of the payload, so the buffer must have that much free
    // room before the frame.
    if (wbuf_headroom(frame) < key->key_cipher->header_len) {
        ++vap->vap_crypto_stats.cs_tx_noheadroom;
        return nullptr;
    }
    t_encap_node = ni;
    // The key id goes into the top two bits of its byte: id 2 becomes 0x80. The node is cleared
    // afterwards so that no stale pointer stays behind on this thread.
    int ok = key->key_cipher->encap(key, frame, UCHAR(keyid << 6));
    t_encap_node = nullptr;
    return ok ? key : nullptr;
}

// Picks the key for a received frame, has its cipher decrypt the frame in place and returns the
// key, or null on failure. rs may be null; otherwise it receives the packet number details and the
// key generation.
ieee80211_key *ieee80211_crypto_decap(ieee80211_node *ni, wbuf *frame, int hdrlen, ieee80211_crypto_rxs *rs)
{
    ieee80211vap *vap = ni->vap;
    if (!(vap->vap_ic_flags & IEEE80211_F_PRIVACY)) {
        ++vap->vap_crypto_stats.cs_rx_noprivacy;
        ++ni->rx_noprivacy;
        return nullptr;
    }
    // The key-id byte is read only from a frame that holds it.
    if (ieee80211_chain_len(frame) < 32 || !crypto_rx_header_ok(frame, hdrlen, 4)) {
        // The counters are chosen by the destination address, so a frame too short to hold a
        // header is dropped uncounted.
        if (frame->pkt_len >= 24)
            ++crypto_mac_stats(vap, wbuf_header(frame))->ms_rx_tooshort;
        return nullptr;
    }
    const UCHAR *hdr = wbuf_header(frame);
    ieee80211_crypto_mac_stats *ms = crypto_mac_stats(vap, hdr);
    bool wapi = ieee80211_vap_wapi_is_set(vap);
    // The key id is in the top two bits of the fourth byte after the header, so 0x80 gives id 2;
    // in WAPI mode it is bit 0 of the first byte, giving 0 or 1.
    UCHAR kid = wapi ? UCHAR(hdr[hdrlen] & 1) : UCHAR(hdr[hdrlen + 3] >> 6);
    bool group = crypto_is_group(hdr + 4);
    ieee80211_key *key;
    // In a secure ad hoc network each peer sends group frames under its own key, so the sender's
    // slots are used. Elsewhere group frames, and unicast ones from a node without a valid
    // pairwise key, use the vap's shared keys.
    if (vap->vap_opmode == IEEE80211_M_IBSS && auth_has(vap, IEEE80211_AUTH_RSNA) && group)
        key = &ni->node_keys[1 + (hdr[hdrlen + 3] >> 6)];
    else if (group || !ni->ucast_key.key_valid)
        key = &vap->vap_nw_keys[kid];
    else
        key = &ni->ucast_key;
    if (!key->key_valid || !key->key_cipher) {
        ++ms->ms_rx_nokey;
        return nullptr;
    }
    // Taken before the frame is decrypted: a key installed meanwhile is
    // another key.
    const ULONG gen = ieee80211_key_gen(key);
    // Cleared first, so that a cipher which reports no packet number leaves it marked as not
    // valid.
    if (rs) {
        rs->rs_pn_valid = FALSE;
        rs->rs_pn = 0;
    }
    if (!key->key_cipher->decap(key, frame, hdrlen, rs))
        return nullptr;
    // Lets later steps notice that the key was replaced after this frame was decrypted, by
    // comparing with the key's current generation.
    if (rs)
        rs->rs_key_gen = gen;
    return key;
}

namespace {

// Slot 3 (MIC failure) or 4 (replay) of each registered misc handler table,
// called (argument, frame header, key index) without the vap lock.
void misc_notify(ieee80211vap *vap, int slot, const UCHAR *hdr, ULONG keyIndex)
{
    // The handlers and their arguments are copied under the vap lock and called after it is
    // released, so a handler may take that lock itself. Empty tables and slots stay null and are
    // skipped.
    typedef void (*notice_fn)(PVOID arg, const UCHAR *hdr, ULONG keyIndex);
    notice_fn fns[IEEE80211_MAX_VAP_HANDLER_TABLES] = {};
    PVOID args[IEEE80211_MAX_VAP_HANDLER_TABLES] = {};
    qfw_os_spin_lock(&vap->vap_lock);
    for (int i = 0; i < IEEE80211_MAX_VAP_HANDLER_TABLES; ++i) {
        const ieee80211_vap_misc_event_handler_table *t = vap->vap_misc_handlers[i];
        if (t && t->slots[slot]) {
            // The slots share one stored type, so the pointer is cast to the signature used here;
            // handlers in slots 3 and 4 must have exactly that signature.
            fns[i] = reinterpret_cast<notice_fn>(reinterpret_cast<void (*)()>(t->slots[slot]));
            args[i] = vap->vap_misc_args[i];
        }
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    for (int i = 0; i < IEEE80211_MAX_VAP_HANDLER_TABLES; ++i)
        if (fns[i])
            fns[i](args[i], hdr, keyIndex);
}

} // namespace

void ieee80211_notify_mic_failure(ieee80211vap *vap, const UCHAR *hdr, USHORT key_index)
{
    misc_notify(vap, 3, hdr, key_index);
}

// Reports the key's own key_index, so it must be called before the key is deleted, which resets
// that index.
void ieee80211_notify_replay_failure(ieee80211vap *vap, const UCHAR *hdr, const ieee80211_key *key)
{
    misc_notify(vap, 4, hdr, key->key_index);
}
