// The glue's key members: which key-cache entries a key takes, the
// hardware key record and its write, the release of entries, the owners
// of pairwise entries for the receive lookup, and the key set-up of a new
// peer. Key material never reaches a trace.
#include "umac/wyn_glue_key.h"
#include <openssl/crypto.h>
#include <cstring>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/scan/ieee80211_aplist.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/wyn_glue.h"

namespace {

// Valid entries are 0 to 127. A key that spans several entries finds the others at fixed offsets
// of 32, 64 and 96 from its base, so a base of 31 reaches exactly 127 with the largest offset.
constexpr ULONG KEYCACHE = 128;
constexpr UCHAR KV_CLEAR = 5, KV_TKIP = 4, KV_NONE = 0xFF;
// Hardware key type by cipher index.
constexpr UCHAR g_kv_type[IEEE80211_CIPHER_MAX] = {0, 4, 1, 2, 6, 3, KV_NONE, KV_CLEAR};
constexpr ULONG NODE_F_TKIP = 0x4000;
constexpr ULONG CAP_UAPSD_KEYS = 28;

// The cast holds only while the object behind vap_ic sits at the very start of its wyn_hw_device;
// moving it within the device would break each callback here.
wyn_hw_device *dev_of(ieee80211vap *vap) { return reinterpret_cast<wyn_hw_device *>(vap->vap_ic); }

// Matches by address, not by content: a key counts as default key i only if it is the vap's own
// vap_nw_keys slot. A copy of such a key, or a peer's key, gives IEEE80211_KEYIX_NONE.
USHORT default_index(ieee80211vap *vap, const ieee80211_key *key)
{
    for (USHORT i = 0; i < IEEE80211_WEP_NKID; ++i)
        if (key == &vap->vap_nw_keys[i])
            return i;
    return IEEE80211_KEYIX_NONE;
}

USHORT alloc_single(wyn_hw_device *dev) { return dev->sc_ops->key_alloc_single(dev->sc_dev); }

// Entries outside the cache name nothing: neither the hardware nor the owner table.
void entry_reset(wyn_hw_device *dev, ULONG entry, int free_entry)
{
    if (entry < KEYCACHE)
        dev->sc_ops->key_reset(dev->sc_dev, USHORT(entry), free_entry);
}

// The table owns one node reference per filled slot, and this gives it back. The pointer is taken
// out under the lock, so two callers can't both release it, and ieee80211_free_node runs after the
// lock is dropped. An empty slot is left alone.
void owner_clear(wyn_hw_device *dev, ULONG entry)
{
    if (entry >= KEYCACHE)
        return;
    NdisAcquireSpinLock(&dev->keyix_lock);
    ieee80211_node *ni = dev->keyix_node[entry];
    dev->keyix_node[entry] = nullptr;
    NdisReleaseSpinLock(&dev->keyix_lock);
    if (ni)
        ieee80211_free_node(ni);
}

const char *type_name(UCHAR t)
{
    // Ordered by hardware type, not by cipher index: g_kv_type maps cipher index 1 to type 4,
    // which prints as TKIP. A change to the type values must be made in both tables.
    static const char *const names[] = {"WEP", "AES-OCB", "AES-CCM", "CKIP", "TKIP", "CLEAR", "WAPI"};
    return t < 7 ? names[t] : "?";
}

// Writes one entry; the trace names the entry, type and address, never the key.
int entry_write(wyn_hw_device *dev, const char *caller, ULONG entry, const hw_keyval *rec, const UCHAR *mac)
{
    if (entry >= KEYCACHE)
        return 0;
    if (dev->sc_dev && (dev->sc_dev->sc_debug_mask & (1ull << 17))) {
        static const UCHAR none[6] = {};
        // A null mac is shown as zeros in the trace, while the keyset call below still gets the
        // null itself.
        const UCHAR *m = mac ? mac : none;
        wyn_dprintf("%s: [%02u] %-7s key xx.. (%u bytes) mac %02x-%02x-%02x-%02x-%02x-%02x\n", caller, entry,
                    type_name(rec->kv_type), rec->kv_len, m[0], m[1], m[2], m[3], m[4], m[5]);
    }
    // Flattens the record: 16 key bytes, then one 16-byte mic field with kv_mic in bytes 0 to 7
    // and kv_txmic in bytes 8 to 15. The order matters to wyn_keyset_tkip, which chooses what goes
    // in each half.
    wyn_hal_key hk{};
    hk.cipher = rec->kv_type;
    hk.length = rec->kv_len;
    std::memcpy(hk.key, rec->kv_val, 16);
    std::memcpy(hk.mic, rec->kv_mic, 8);
    std::memcpy(hk.mic + 8, rec->kv_txmic, 8);
    int r = dev->sc_ops->keyset(dev->sc_dev, USHORT(entry), &hk, mac);
    OPENSSL_cleanse(&hk, sizeof hk);
    return r != 0;
}

} // namespace

// Returns the base entry, or IEEE80211_KEYIX_NONE. Group keys are settled in the switch by
// operating mode; those that break out of it need entries of their own and go on to the same
// allocation as pairwise keys. The caller stores the returned index, but key_mgmt_index is set
// here.
USHORT vap_cb_key_alloc(ieee80211vap *vap, ieee80211_key *key)
{
    wyn_hw_device *dev = dev_of(vap);
    ULONG cipher = key->key_cipher ? key->key_cipher->cipher_index : IEEE80211_CIPHER_NONE;
    UCHAR flags = key->key_flags;
    if (flags & IEEE80211_KEY_GROUP) {
        switch (vap->vap_opmode) {
        case IEEE80211_M_STA:
            return default_index(vap, key);
        case IEEE80211_M_IBSS:
            if (!(flags & IEEE80211_KEY_SWONLY)) {
                // Without the AP group key flag, an AES-CCM group key in an IBSS gets its own
                // entry; other ciphers use their default slot.
                if (!(wyn_glue_word(dev->glue_flags) & WYN_GLUE_F_AP_GROUP_KEY) && cipher == IEEE80211_CIPHER_AES_CCM)
                    return alloc_single(dev);
                return default_index(vap, key);
            }
            if (!(flags & IEEE80211_KEY_RECV))
                return IEEE80211_KEYIX_NONE;
            // A key that is already valid keeps its entry, so setting it again doesn't allocate a
            // second one.
            if (key->key_valid)
                return key->key_index;
            break;
        case IEEE80211_M_HOSTAP:
            // The default slot is used for WEP, or when the AP group key flag is clear, but in
            // both cases only if vap_param61 is zero. Otherwise the group key gets an entry of its
            // own.
            if ((!(wyn_glue_word(dev->glue_flags) & WYN_GLUE_F_AP_GROUP_KEY) || cipher == IEEE80211_CIPHER_WEP) &&
                vap->vap_param61 == 0)
                return default_index(vap, key);
            break;
        default:
            return IEEE80211_KEYIX_NONE;
        }
    }
    // A WAPI pair takes no management entry: none is named for it.
    if (cipher == IEEE80211_CIPHER_WAPI) {
        key->key_mgmt_index = IEEE80211_KEYIX_NONE;
        return dev->sc_ops->key_alloc_pair(dev->sc_dev);
    }
    USHORT entry;
    // The size of the allocation follows who checks the MIC. Software crypto or a software MIC
    // needs one entry; a hardware TKIP MIC needs a pair, or two pairs when the flag asks for split
    // MIC entries.
    if (flags & IEEE80211_KEY_SWCRYPT)
        entry = alloc_single(dev);
    else if (cipher == IEEE80211_CIPHER_TKIP && !(flags & IEEE80211_KEY_SWMIC))
        entry = (wyn_glue_word(dev->glue_flags) & WYN_GLUE_F_SPLIT_MIC) ? dev->sc_ops->key_alloc_2pair(dev->sc_dev)
                                                          : dev->sc_ops->key_alloc_pair(dev->sc_dev);
    else
        entry = alloc_single(dev);
    // The management entry goes with a key that got its own.
    if ((flags & IEEE80211_KEY_MFP) && entry != IEEE80211_KEYIX_NONE)
        key->key_mgmt_index = alloc_single(dev);
    return entry;
}

// Undoes the allocation by working out the companion entries from the base index and the cipher,
// so key_cipher, key_flags and the split flag must still be as they were at allocation. Returns 1
// in every case and leaves key_index as it is.
int vap_cb_key_delete(ieee80211vap *vap, ieee80211_key *key, ieee80211_node *ni)
{
    wyn_hw_device *dev = dev_of(vap);
    ULONG i = key->key_index;
    // Entries 0 to 3 belong to the vap's default keys: they are reset but not handed back to the
    // allocator.
    int free_entry = i >= 4;
    ULONG cipher = key->key_cipher ? key->key_cipher->cipher_index : IEEE80211_CIPHER_NONE;
    entry_reset(dev, i, free_entry);
    owner_clear(dev, i);
    if (i < KEYCACHE) {
        if (cipher == IEEE80211_CIPHER_WAPI) {
            owner_clear(dev, i + 64);
            entry_reset(dev, i + 64, free_entry);
        }
        // With split MIC entries a key at 5 covers 5, 37, 69 and 101; without them it covers 5 and
        // 69.
        if (cipher == IEEE80211_CIPHER_TKIP && !(key->key_flags & IEEE80211_KEY_SWMIC)) {
            if (wyn_glue_word(dev->glue_flags) & WYN_GLUE_F_SPLIT_MIC) {
                entry_reset(dev, i + 32, free_entry);
                owner_clear(dev, i + 32);
                entry_reset(dev, i + 96, free_entry);
            }
            entry_reset(dev, i + 64, free_entry);
        }
    }
    if ((key->key_flags & IEEE80211_KEY_MFP) && key->key_mgmt_index != IEEE80211_KEYIX_NONE) {
        entry_reset(dev, key->key_mgmt_index, free_entry);
        // Forgetting the index keeps a second delete from releasing an entry that may by then
        // belong to another key.
        key->key_mgmt_index = IEEE80211_KEYIX_NONE;
    }
    // A static WEP peer may have a separate receive entry, found by its distance from the transmit
    // entry. The distance is cleared before use, so a repeated delete won't touch that entry
    // again.
    if (ni && ni->rx_key_offset) {
        ULONG d = ni->rx_key_offset;
        ni->rx_key_offset = 0;
        entry_reset(dev, i + d, free_entry);
        owner_clear(dev, i + d);
    }
    return 1;
}

// Records the peer as owner of its pairwise entry. Returns 1 only if this call filled the slot;
// group keys, entries out of range, group addresses, unknown peers and slots already taken give 0.
int vap_cb_key_notify(ieee80211vap *vap, ieee80211_key *key, const UCHAR *mac, ieee80211_node *)
{
    wyn_hw_device *dev = dev_of(vap);
    ULONG i = key->key_index;
    if ((key->key_flags & IEEE80211_KEY_GROUP) || i >= KEYCACHE)
        return 0;
    NdisAcquireSpinLock(&dev->keyix_lock);
    bool taken = dev->keyix_node[i] != nullptr;
    NdisReleaseSpinLock(&dev->keyix_lock);
    if (taken || !mac || (mac[0] & 1))
        return 0;
    ieee80211_node *ni = ieee80211_find_node(&vap->vap_ic->ic_sta, mac);
    if (!ni)
        return 0;
    // The lock isn't held across the node lookup, so another caller may have filled the slot
    // meanwhile and it must be tested again. On success the reference from the lookup passes to
    // the table, for owner_clear to release; otherwise it is given back here.
    NdisAcquireSpinLock(&dev->keyix_lock);
    bool stored = dev->keyix_node[i] == nullptr;
    if (stored)
        dev->keyix_node[i] = ni;
    NdisReleaseSpinLock(&dev->keyix_lock);
    if (!stored)
        ieee80211_free_node(ni);
    return stored ? 1 : 0;
}

// Places the two MIC keys, which follow the 16 key bytes in key_data: transmit at 16, receive at
// 24. The caller has already filled the type and the key. Returns 1 if written, 0 on a wrong
// cipher, a missing direction or a failed write.
int wyn_keyset_tkip(wyn_hw_device *dev, ieee80211_key *key, hw_keyval *rec, const UCHAR *mac)
{
    ULONG cipher = key->key_cipher ? key->key_cipher->cipher_index : IEEE80211_CIPHER_NONE;
    if (cipher != IEEE80211_CIPHER_TKIP) {
        wyn_dprintf("got a non-TKIP key, cipher %u", cipher);
        return 0;
    }
    const UCHAR *t = key->key_data + 16, *r = key->key_data + 24;
    bool split = (wyn_glue_word(dev->glue_flags) & WYN_GLUE_F_SPLIT_MIC) != 0;
    bool tx = key->key_flags & IEEE80211_KEY_XMIT, rx = key->key_flags & IEEE80211_KEY_RECV;
    ULONG i = key->key_index;
    if (tx && rx) {
        if (!split) {
            std::memcpy(rec->kv_mic, r, 8);
            std::memcpy(rec->kv_txmic, t, 8);
            return entry_write(dev, "wyn_keyset_tkip", i, rec, mac);
        }
        // The split layout uses one entry per direction: transmit at i without an address, then
        // receive at i + 32 with the peer's. If the first write fails the second is not tried.
        std::memcpy(rec->kv_mic, t, 8);
        if (!entry_write(dev, "wyn_keyset_tkip", i, rec, nullptr))
            return 0;
        std::memcpy(rec->kv_mic, r, 8);
        return entry_write(dev, "wyn_keyset_tkip", i + 32, rec, mac);
    }
    if (tx || rx) {
        // Without split entries, one direction alone is accepted only in the default slots 0 to 3.
        if (!split && i >= 4) {
            wyn_dprintf("Cannot support setting tx and rx keys individually\n");
            return 0;
        }
        std::memcpy(rec->kv_mic, tx ? t : r, 8);
        return entry_write(dev, "wyn_keyset_tkip", i, rec, mac);
    }
    return 0;
}

namespace {
// The record and the address it is written with: 1 written, 0 not.
int key_set_rec(ieee80211vap *vap, ieee80211_key *key, const UCHAR *mac, hw_keyval &rec)
{
    wyn_hw_device *dev = dev_of(vap);
    if (key->key_flags & IEEE80211_KEY_SWCRYPT) {
        // With software crypto the entry is written as clear and no key bytes enter the record.
        rec.kv_type = KV_CLEAR;
    } else {
        // key_cipher can be used unchecked here because wyn_key_set has already turned away a key
        // without one.
        ULONG ci = key->key_cipher->cipher_index;
        if (ci >= IEEE80211_CIPHER_MAX || g_kv_type[ci] == KV_NONE) {
            wyn_dprintf("invalid cipher type %u", ci);
            return 0;
        }
        rec.kv_type = g_kv_type[ci];
        if (ci == IEEE80211_CIPHER_WAPI) {
            std::memcpy(rec.kv_mic, key->key_data + 16, 8);
            std::memcpy(rec.kv_txmic, key->key_data + 24, 8);
        }
        // The record holds 32 bytes of key from kv_val on.
        ULONG len = key->key_len > 32 ? 32 : key->key_len;
        // The bytes run on across three fields: a 32-byte key puts 0 to 15 in kv_val, 16 to 23 in
        // kv_mic and 24 to 31 in kv_txmic. A length of 40 is cut to 32, and a 13-byte key stays
        // within kv_val.
        rec.kv_len = USHORT(len);
        UCHAR *dst = rec.kv_val;
        for (ULONG n = 0; n < len; ++n)
            (n < 16 ? dst[n] : n < 24 ? rec.kv_mic[n - 16] : rec.kv_txmic[n - 24]) = key->key_data[n];
    }
    UCHAR addr[6];
    const UCHAR *use = nullptr;
    if (!(key->key_flags & IEEE80211_KEY_GROUP)) {
        use = mac;
    } else {
        switch (vap->vap_opmode) {
        case IEEE80211_M_IBSS:
            if (!(key->key_flags & (IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV)))
                return 0;
            // The sender's address gets its group bit set, so 00-11-.. becomes 01-11-... The
            // change is made in a local copy, since mac belongs to the caller.
            if ((key->key_flags & IEEE80211_KEY_RECV) && (key->key_flags & IEEE80211_KEY_SWONLY) && mac) {
                std::memcpy(addr, mac, 6);
                addr[0] |= 1;
                use = addr;
            }
            break;
        case IEEE80211_M_HOSTAP:
            // With the AP group key flag the entry carries the BSS address with the group bit set,
            // whatever mac was passed; without it, mac is used as given.
            if ((wyn_glue_word(dev->glue_flags) & WYN_GLUE_F_AP_GROUP_KEY) && vap->vap_bss) {
                std::memcpy(addr, vap->vap_bss->macaddr, 6);
                addr[0] |= 1;
                use = addr;
            } else {
                use = mac;
            }
            break;
        default:
            break;
        }
    }
    if (vap->vap_opmode == IEEE80211_M_HOSTAP && use && dev->sc_ops->get_caps &&
        dev->sc_ops->get_caps(dev->sc_dev, CAP_UAPSD_KEYS)) {
        if (ieee80211_node *ni = ieee80211_find_node(&vap->vap_ic->ic_sta, use)) {
            for (int ac = 0; ac < 4; ++ac)
                if (ni->uapsd_trigger[ac])
                    rec.kv_uapsd_ac |= UCHAR(1u << ac);
            ieee80211_free_node(ni);
        }
    }
    int result;
    if (rec.kv_type != KV_TKIP || (key->key_flags & IEEE80211_KEY_SWMIC))
        result = entry_write(dev, "wyn_key_set", key->key_index, &rec, use);
    else
        result = wyn_keyset_tkip(dev, key, &rec, use);
    if (mac && key->key_cipher->cipher_index == IEEE80211_CIPHER_TKIP) {
        if (ieee80211_node *ni = ieee80211_find_node(&vap->vap_ic->ic_sta, mac)) {
            // The flag is set before the rate callback, so the node is already marked as TKIP when
            // its rates are worked on.
            wlan_node_flags_set(ni, NODE_F_TKIP);
            wyn_cb_rate_newassoc(vap->vap_ic, ni, 1);
            ieee80211_free_node(ni);
        }
    }
    if (vap->vap_opmode == IEEE80211_M_STA && (key->key_flags & IEEE80211_KEY_MFP) &&
        key->key_mgmt_index != IEEE80211_KEYIX_NONE) {
        // The same record is reused with its type changed to clear, so this must come after the
        // write of the data entry.
        rec.kv_type = KV_CLEAR;
        result = entry_write(dev, "wyn_key_set", key->key_mgmt_index, &rec, nullptr);
    }
    return result;
}
} // namespace

// Refuses a key with no cipher or no entry in the cache. The work sits in key_set_rec so that its
// many early returns all come back through the wipe below.
int wyn_key_set(ieee80211vap *vap, ieee80211_key *key, const UCHAR *mac)
{
    if (!key->key_cipher || key->key_index == IEEE80211_KEYIX_NONE || key->key_index >= KEYCACHE)
        return 0;
    hw_keyval rec{};
    const int result = key_set_rec(vap, key, mac, rec);
    // The record held the key: wiped on every way out.
    OPENSSL_cleanse(&rec, sizeof rec);
    return result;
}

// Opens a run of key changes that vap_cb_key_update_end closes. The operation is optional: a
// device that lacks it is passed over.
void vap_cb_key_update_begin(ieee80211vap *vap)
{
    wyn_hw_device *dev = dev_of(vap);
    if (dev->sc_ops && dev->sc_ops->set_flag_bit19_count)
        dev->sc_ops->set_flag_bit19_count(dev->sc_dev);
}

void vap_cb_key_update_end(ieee80211vap *vap)
{
    wyn_hw_device *dev = dev_of(vap);
    if (dev->sc_ops && dev->sc_ops->clear_flag_bit19_count)
        dev->sc_ops->clear_flag_bit19_count(dev->sc_dev);
}

namespace {
// The static WEP set-up of a peer: a transmit entry from the vap's transmit
// key and, when the peer sends with another default key, a receive entry
// from that one.
void static_wep_setup(ieee80211vap *vap, ieee80211_node *ni)
{
    ULONG nidx = ni->vendor_param, tidx = vap->vap_def_txkey;
    // Either index beyond the four default keys names no key: nothing is set up.
    if (nidx > 3) {
        wyn_dprintf("got invalid node key index 0x%x", nidx);
        return;
    }
    if (tidx > 3) {
        wyn_dprintf("got invalid vap def key index 0x%x", tidx);
        return;
    }
    ieee80211_key *key = &ni->ucast_key;
    if (!ieee80211_crypto_key_alloc(vap, IEEE80211_CIPHER_WEP, 0x03, key))
        return;
    // The same key object serves both allocations, so the first index is kept in t while the
    // second is fetched. If the second fails, t is put back so that the delete releases the first
    // entry.
    USHORT t = key->key_index, r = t;
    if (nidx != tidx) {
        key->key_index = IEEE80211_KEYIX_NONE;
        if (!ieee80211_crypto_key_alloc(vap, IEEE80211_CIPHER_WEP, 0x03, key)) {
            key->key_index = t;
            ieee80211_crypto_key_delete(vap, key, ni);
            return;
        }
        r = key->key_index;
        key->key_index = t;
    }
    // Unsigned wrap is intended: with t at 10 and r at 7 the offset is 0xFFFFFFFD, and adding it
    // to 10 in vap_cb_key_delete gives 7 again. Zero means one entry serves both directions.
    ni->rx_key_offset = ULONG(r) - ULONG(t);
    const ieee80211_key *src = &vap->vap_nw_keys[tidx];
    key->key_flags = UCHAR((key->key_flags & ~0x03) | (r == t ? 0x03 : 0x01));
    key->key_len = src->key_len;
    std::memcpy(key->key_rsc, src->key_rsc, sizeof key->key_rsc);
    // Cleared first so that a short WEP key leaves no bytes of an earlier key behind it.
    std::memset(key->key_data, 0, sizeof key->key_data);
    std::memcpy(key->key_data, src->key_data, src->key_len > 32 ? 32 : src->key_len);
    key->key_tsc = 0;
    static const UCHAR zero[6] = {};
    // When the directions are apart, the transmit entry gets a zero address and the peer's address
    // goes to the receive entry.
    ieee80211_crypto_key_install(vap, key, r == t ? ni->macaddr : zero, ni);
    if (r != t) {
        const ieee80211_key *peer = &vap->vap_nw_keys[nidx];
        // A temporary key for the receive entry. It borrows the cipher and key_ctx of the peer's
        // key, and after this function the entry is known only through rx_key_offset.
        ieee80211_key rx{};
        rx.key_index = r;
        rx.key_flags = IEEE80211_KEY_RECV | (key->key_flags & IEEE80211_KEY_SWCRYPT);
        rx.key_len = peer->key_len;
        std::memcpy(rx.key_rsc, peer->key_rsc, sizeof rx.key_rsc);
        rx.key_cipher = key->key_cipher;
        rx.key_ctx = key->key_ctx;
        std::memcpy(rx.key_data, peer->key_data, sizeof rx.key_data);
        ieee80211_crypto_key_install(vap, &rx, ni->macaddr, ni);
        // A store to a record about to go out of scope may be dropped.
        OPENSSL_cleanse(&rx, sizeof rx);
    }
}
} // namespace

// Drops whatever key the peer had, then takes one of three paths: with privacy on and 0x7FFF as
// the node's index, no key is set up; with privacy on otherwise, static WEP; with privacy off, an
// entry written straight from ucast_key.
void wyn_node_key_setup(ieee80211_node *ni)
{
    ieee80211vap *vap = ni->vap;
    if (!vap)
        return;
    if (ni->ucast_key.key_index != IEEE80211_KEYIX_NONE)
        ieee80211_crypto_key_delete(vap, &ni->ucast_key, ni);
    bool privacy = (vap->vap_ic_flags & IEEE80211_F_PRIVACY) != 0;
    if (privacy && ni->vendor_param == 0x7FFF)
        return;
    if (privacy) {
        static_wep_setup(vap, ni);
        return;
    }
    if (ni->ucast_key.key_index != IEEE80211_KEYIX_NONE)
        wyn_dprintf("new node with a ucast key already setup (keyix %u)", ni->ucast_key.key_index);
    USHORT entry = vap_cb_key_alloc(vap, &ni->ucast_key);
    if (entry == IEEE80211_KEYIX_NONE)
        return;
    // The index must be stored before wyn_key_set, which reads it from the key and refuses
    // IEEE80211_KEYIX_NONE.
    ni->ucast_key.key_index = entry;
    ieee80211_key_set_valid(&ni->ucast_key, 1);
    wyn_key_set(vap, &ni->ucast_key, ni->macaddr);
}

void wyn_glue_key_attach(ieee80211vap *vap)
{
    vap->vap_cb.vap_cb_key_alloc = vap_cb_key_alloc;
    vap->vap_cb.vap_cb_key_delete = vap_cb_key_delete;
    vap->vap_cb.vap_cb_key_notify = vap_cb_key_notify;
    vap->vap_cb.vap_cb_key_set = wyn_key_set;
    vap->vap_cb.vap_cb_key_update_begin = vap_cb_key_update_begin;
    vap->vap_cb.vap_cb_key_update_end = vap_cb_key_update_end;
}
