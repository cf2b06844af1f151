// The key table: registration, key requests and their validation, the
// hardware/software split, deletion, default-key selection, and which key
// encapsulation and decapsulation pick.
#include <gtest/gtest.h>
#include "tests/umac/crypto_fixture.h"

namespace crypto_key_test {
using namespace crypto_fixture;

// Hooks of a vap with hardware: entries handed out from 10 on, writes counted.
struct hw_hooks {
    // The hooks receive no context of their own, so their state is static and shared by all vaps
    // that use them. Starting at 10 keeps the handed-out entries clear of the default key indexes
    // 0 to 3, so a test can tell the two apart.
    static inline USHORT next = 10;
    static inline int sets = 0, deletes = 0;
    static inline bool full = false;
    // With full set, the hook answers as hardware without a free entry, which is how the tests
    // force the fallback to software.
    static USHORT alloc(ieee80211vap *, ieee80211_key *) { return full ? IEEE80211_KEYIX_NONE : next++; }
    // The comma counts the call and then answers 1, the success value. The key bytes are not
    // looked at.
    static int set(ieee80211vap *, ieee80211_key *, const UCHAR *) { return ++sets, 1; }
    static int del(ieee80211vap *, ieee80211_key *, ieee80211_node *) { return ++deletes, 1; }
    static void install(ieee80211vap *vap)
    {
        // The counters outlive a test, so each install starts them afresh. A second vap made in
        // the same test resets the counts of the first one as well.
        next = 10, sets = deletes = 0, full = false;
        vap->vap_cb.vap_cb_key_alloc = alloc;
        vap->vap_cb.vap_cb_key_set = set;
        vap->vap_cb.vap_cb_key_delete = del;
    }
};

// Adds to the common fixture what most key tests share: key material long enough for the largest
// request, and a vap that refuses nothing by its cipher sets or for lack of privacy.
class CryptoKey : public CryptoTest {
protected:
    // Holds 32 bytes despite its name. Most requests use the first 16, and a TKIP request also
    // takes the next 16 as its Michael keys.
    std::vector<UCHAR> key16 = payload(32, 0x40);
    // A station vap with hardware, allowing every cipher.
    ieee80211vap *hw_vap(ULONG opmode = IEEE80211_M_STA)
    {
        ieee80211vap *vap = crypto_vap(opmode);
        hw_hooks::install(vap);
        // The sets are bit masks with one bit per cipher number, so 0xFF admits 0 to 7. Tests of
        // the sets themselves narrow them afterwards.
        vap->vap_rsn.ucastciphers = vap->vap_rsn.mcastciphers = 0xFF;
        // Decapsulation refuses frames while this flag is clear, so without it no receive test
        // would get as far as choosing a key.
        vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
        return vap;
    }
};

TEST_F(CryptoKey, RegistrationRefusesBadIndexAndSecondTemplate)
{
    ieee80211_cipher bad = ieee80211_cipher_ccmp;
    // The table has 8 entries, so 8 is the first index outside it, and storing the template would
    // write past the end.
    bad.cipher_index = 8;
    const ieee80211_cipher *before[8];
    // The table holds pointers, so comparing this copy later shows whether any entry was replaced
    // or cleared.
    std::memcpy(before, ic->ic_ciphers, sizeof before);
    ieee80211_crypto_register(ic, &bad);
    // A copy with the same index but another address. Registering it must not displace the
    // template in use, and unregistering it must not remove that one, so an entry is matched by
    // its address as well as its index.
    ieee80211_cipher other = ieee80211_cipher_ccmp;
    ieee80211_crypto_register(ic, &other);
    ieee80211_crypto_unregister(ic, &other);
    EXPECT_EQ(std::memcmp(before, ic->ic_ciphers, sizeof before), 0);
    EXPECT_EQ(ic->ic_ciphers[3], &ieee80211_cipher_ccmp);
    ieee80211_crypto_register(ic, &ieee80211_cipher_ccmp); // the same again is harmless
    EXPECT_EQ(ic->ic_ciphers[3], &ieee80211_cipher_ccmp);
    for (ULONG i : {2u, 5u, 6u})
        EXPECT_FALSE(ieee80211_cipher_available(ic, i)) << i;
    EXPECT_TRUE(ieee80211_cipher_available(ic, 4));
}

TEST_F(CryptoKey, RequestValidation)
{
    ieee80211vap *vap = hw_vap();
    struct Case {
        const char *what;
        USHORT index;
        wlan_key_request req;
        NTSTATUS result;
    };
    // 20 bytes are enough for a 16-byte cipher key but not for the 32 that TKIP needs with its
    // Michael keys.
    std::vector<UCHAR> short_data = payload(20);
    Case cases[] = {
        {"17-byte key", 0, request(3, key16, bcast, 17), STATUS_INVALID_PARAMETER},
        {"index 4", 4, request(3, key16, bcast), STATUS_INVALID_PARAMETER},
        {"pairwise one direction", IEEE80211_KEYIX_NONE, request(3, key16, bssid), STATUS_INVALID_PARAMETER},
        {"station pairwise for another address", IEEE80211_KEYIX_NONE, request(3, key16, sta),
         STATUS_INVALID_PARAMETER},
        {"Michael keys beyond the data", IEEE80211_KEYIX_NONE, request(1, short_data, bssid),
         STATUS_INVALID_PARAMETER},
        {"key longer than its data", 1, request(3, short_data, bcast, 16), 0},
        {"cipher 8", 1, request(8, key16, bcast), STATUS_UNSUCCESSFUL},
    };
    // These rows start as well-formed requests and are spoilt here, in fields the helper has no
    // argument for. Row 5 then claims a 16-byte key in 10 bytes of data.
    cases[2].req.direction = 0;
    cases[5].req.data_len = 10;
    cases[5].result = STATUS_INVALID_PARAMETER;
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The whole structure is saved, so a request that is refused halfway, after changing a
        // flag or an index, is caught too.
        ieee80211_key before = vap->vap_bss->ucast_key;
        EXPECT_EQ(wlan_set_key(vap, c.index, &c.req), c.result);
        EXPECT_EQ(std::memcmp(&before, &vap->vap_bss->ucast_key, sizeof before), 0) << "pairwise key unchanged";
    }
    for (const ieee80211_key &k : vap->vap_nw_keys)
        EXPECT_FALSE(k.key_valid);
    // All seven requests went to the same vap, yet only the one with cipher 8 counts as a bad
    // cipher. The others are turned down for their parameters without touching this counter.
    EXPECT_EQ(vap->vap_crypto_stats.cs_badcipher, 1u);
}

// A key's cipher must be one the vap accepts for the key's use.
TEST_F(CryptoKey, KeyLoadChecksTheCipherSets)
{
    const ULONG ccm = 1u << IEEE80211_CIPHER_AES_CCM, tkip = 1u << IEEE80211_CIPHER_TKIP;
    // A pairwise key is held against the unicast set and a broadcast key against the multicast
    // set, each tested with the cipher in the right set and then only in the wrong one. For a
    // group key without an address, membership of the unicast set is enough.
    struct Case {
        const char *what;
        bool pairwise;
        const UCHAR *mac;
        ULONG ucast, mcast;
        NTSTATUS result;
    } cases[] = {
        {"pairwise, cipher in the unicast set", true, nullptr, ccm, tkip, 0},
        {"pairwise, cipher only in the multicast set", true, nullptr, tkip, ccm, STATUS_INVALID_PARAMETER},
        {"group to broadcast, cipher in the multicast set", false, bcast, tkip, ccm, 0},
        {"group to broadcast, cipher only in the unicast set", false, bcast, ccm, tkip, STATUS_INVALID_PARAMETER},
        {"group without address, cipher in the unicast set", false, zero, ccm, tkip, 0},
        {"group without address, cipher in neither set", false, zero, tkip, tkip, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new vap for each row, so that a key accepted earlier cannot make a refused one look
        // valid. The sets have to be narrowed after this call, which opens them fully.
        ieee80211vap *vap = hw_vap();
        vap->vap_rsn.ucastciphers = c.ucast;
        vap->vap_rsn.mcastciphers = c.mcast;
        // The table cannot name the station's own access point, as the vap does not exist yet, so
        // pairwise rows carry a null address that is replaced here.
        wlan_key_request r = request(IEEE80211_CIPHER_AES_CCM, key16, c.pairwise ? vap->vap_bss->macaddr : c.mac);
        ieee80211_key *k = c.pairwise ? &vap->vap_bss->ucast_key : &vap->vap_nw_keys[0];
        EXPECT_EQ(wlan_set_key(vap, c.pairwise ? IEEE80211_KEYIX_NONE : 0, &r), c.result);
        EXPECT_EQ(k->key_valid != 0, c.result == 0);
    }
}

TEST_F(CryptoKey, HardwareAndSoftwareSplit)
{
    ieee80211vap *vap = hw_vap();
    wlan_key_request r = request(3, key16, bssid);
    ASSERT_EQ(wlan_set_key(vap, IEEE80211_KEYIX_NONE, &r), 0);
    ieee80211_key *k = &vap->vap_bss->ucast_key;
    EXPECT_TRUE(k->key_valid);
    // 10 is the first entry the hook hands out, so the key sits at the hardware's index. Neither
    // software flag is set, which leaves both encryption and MIC to the device.
    EXPECT_EQ(k->key_index, 10);
    EXPECT_EQ(k->key_flags & (IEEE80211_KEY_SWCRYPT | IEEE80211_KEY_SWMIC), 0);
    EXPECT_EQ(hw_hooks::sets, 1);
    EXPECT_EQ(vap->vap_ucast_key_set, 1);

    // TKIP on a device without Michael, or without it for QoS with WME on.
    vap->vap_caps &= ~0x10000000u;
    vap->vap_flags |= IEEE80211_VAPF_WME;
    wlan_key_request t = request(1, key16, bcast);
    ASSERT_EQ(wlan_set_key(vap, 1, &t), 0);
    // Only the MIC moves to software, while encryption stays in hardware. This is why the flags
    // are compared as a pair.
    EXPECT_EQ(vap->vap_nw_keys[1].key_flags & (IEEE80211_KEY_SWCRYPT | IEEE80211_KEY_SWMIC), IEEE80211_KEY_SWMIC);
    // The Michael keys must be kept behind the 16 cipher key bytes, since the software MIC reads
    // them there.
    EXPECT_EQ(std::memcmp(vap->vap_nw_keys[1].key_data + 16, key16.data() + 16, 16), 0);

    // No hardware index: WEP still works, in software.
    hw_hooks::full = true;
    wlan_key_request w = request(0, key16, bcast, 13);
    ASSERT_EQ(wlan_set_key(vap, 2, &w), 0);
    EXPECT_TRUE(vap->vap_nw_keys[2].key_valid);
    EXPECT_TRUE(vap->vap_nw_keys[2].key_flags & IEEE80211_KEY_SWCRYPT);
    // Only the WEP key counts as a fallback. The TKIP key above got its hardware entry and gave up
    // no more than the MIC.
    EXPECT_EQ(vap->vap_crypto_stats.cs_swfallback, 1u);

    // A WAPI key without a hardware index is refused: WAPI has no software path.
    wlan_key_request wp = request(4, key16, bcast);
    EXPECT_EQ(wlan_set_key(vap, 3, &wp), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(vap->vap_nw_keys[3].key_valid);
    ieee80211vap *nowapi = crypto_vap(IEEE80211_M_STA, CRYPTO_ALL_CAPS & ~0x40000u);
    // Both sets are opened on this vap too, so the refusal cannot come from the cipher sets and
    // must come from the missing capability.
    nowapi->vap_rsn.ucastciphers = nowapi->vap_rsn.mcastciphers = 0xFF;
    EXPECT_EQ(wlan_set_key(nowapi, 0, &wp), STATUS_UNSUCCESSFUL) << "a device without WAPI";

    // Cipher 6 in the allocator reports success without touching the key.
    ieee80211_key before = vap->vap_nw_keys[3];
    EXPECT_EQ(ieee80211_crypto_key_alloc(vap, 6, 0x03, &vap->vap_nw_keys[3]), 1);
    EXPECT_EQ(std::memcmp(&before, &vap->vap_nw_keys[3], sizeof before), 0);
}

TEST_F(CryptoKey, DeletionAndSoftwareOnlyKeys)
{
    ieee80211vap *vap = hw_vap(IEEE80211_M_HOSTAP);
    wlan_key_request r = request(3, key16, bcast);
    ASSERT_EQ(wlan_set_key(vap, 0, &r), 0);
    EXPECT_EQ(vap->vap_nw_keys[0].key_flags & 0x07, IEEE80211_KEY_GROUP | 0x03) << "AP, both directions";
    EXPECT_EQ(wlan_del_key(vap, 0, zero), 0);
    EXPECT_FALSE(vap->vap_nw_keys[0].key_valid);
    // The index is cleared along with the valid flag, so the slot no longer names a hardware entry
    // that may be given to another key.
    EXPECT_EQ(vap->vap_nw_keys[0].key_index, IEEE80211_KEYIX_NONE);
    EXPECT_EQ(hw_hooks::deletes, 1);
    EXPECT_EQ(wlan_del_key(vap, 0, zero), STATUS_INVALID_PARAMETER) << "not valid any more";
    EXPECT_EQ(wlan_del_key(vap, 5, zero), STATUS_INVALID_PARAMETER);
    // No peer was created in this test, so the address leads to no node and the request fails
    // before any key is looked at.
    EXPECT_EQ(wlan_del_key(vap, IEEE80211_KEYIX_NONE, sta), STATUS_INVALID_PARAMETER) << "no such node";

    // A software-only key below entry 4 is never touched in hardware: the
    // entry holds the vap's own default key. Deleting it deletes it in
    // software alone.
    ieee80211_key *k = &vap->vap_nw_keys[1];
    // The key is built by hand, through the allocator and the installer, because the test needs
    // the software-only flag on a default slot. The index is set first, so that the key names
    // entry 1 as its own.
    k->key_index = 1;
    ASSERT_EQ(ieee80211_crypto_key_alloc(vap, 3, IEEE80211_KEY_SWONLY | 0x03, k), 1);
    std::memcpy(k->key_data, key16.data(), 16);
    k->key_len = 16;
    // The first key of this test has already been counted, so the check below compares with this
    // value instead of zero.
    int sets = hw_hooks::sets;
    ASSERT_TRUE(ieee80211_crypto_key_install(vap, k, nullptr, nullptr));
    EXPECT_EQ(hw_hooks::sets, sets);
    EXPECT_TRUE(k->key_flags & IEEE80211_KEY_SWCRYPT);
    EXPECT_EQ(ieee80211_crypto_key_delete(vap, k, nullptr), 1);
    EXPECT_FALSE(k->key_valid) << "a delete that answers success deletes";
    // Still the 1 from the first deletion. A delete sent for entry 1 would have removed the
    // default key that the hardware holds there.
    EXPECT_EQ(hw_hooks::deletes, 1) << "the hardware's entry is not the key's";
}

// An ad hoc peer's group key (software only, at the index of a default
// key) deleted through the vap's interface is gone: no frame of the peer
// opens under it, and with the peer's last group key its placeholder goes.
TEST_F(CryptoKey, AnAdHocPeersGroupKeyIsDeletedWhenAskedTo)
{
    ieee80211vap *vap = hw_vap(IEEE80211_M_IBSS);
    vap->vap_rsn.authmodes = 1u << IEEE80211_AUTH_RSNA;
    const UCHAR peer_mac[6] = {0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x44};
    ieee80211_node *ni = peer(vap, peer_mac);
    wlan_key_request r = request(IEEE80211_CIPHER_AES_CCM, key16, peer_mac);
    // The peer's address together with a key id files the key with the peer's node, not among the
    // vap's default keys.
    ASSERT_EQ(wlan_set_key(vap, 2, &r), 0);
    // Slot 0 of the node's keys is the placeholder and key id n sits at 1 + n, so key id 2 is
    // found in slot 3.
    ieee80211_key *k = &ni->node_keys[1 + 2];
    ASSERT_TRUE(k->key_valid);
    ASSERT_TRUE(k->key_flags & IEEE80211_KEY_SWONLY);
    ASSERT_TRUE(ni->node_keys[0].key_valid) << "its placeholder";
    // The placeholder is deleted through the hook and the group key is not, so a rise of exactly
    // one tells the two apart.
    const int deletes = hw_hooks::deletes;
    ASSERT_EQ(wlan_del_key(vap, 2, peer_mac), 0);
    EXPECT_FALSE(k->key_valid);
    EXPECT_FALSE(ni->node_keys[0].key_valid);
    static const UCHAR none[IEEE80211_KEY_MAXLEN] = {};
    EXPECT_EQ(std::memcmp(k->key_data, none, sizeof none), 0);
    EXPECT_EQ(hw_hooks::deletes, deletes + 1) << "the placeholder's entry alone leaves the hardware";
    EXPECT_EQ(wlan_del_key(vap, 2, peer_mac), STATUS_INVALID_PARAMETER) << "nothing left to delete";
    // A group frame of the peer under key id 2 finds no key.
    std::vector<UCHAR> h = {0x08, 0x40, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    h.insert(h.end(), peer_mac, peer_mac + 6);
    h.insert(h.end(), vap->vap_bss->macaddr, vap->vap_bss->macaddr + 6);
    // Sequence control, then the 8-byte CCMP header with packet number 1. Its key id byte is 0xA0
    // = 0x20 | (2 << 6), the mark of the extended header with key id 2, which is what
    // decapsulation looks up.
    h.insert(h.end(), {0x10, 0x00, 0x01, 0x00, 0x00, 0xA0, 0, 0, 0, 0});
    test_frame f(cat(h, payload(24)));
    ieee80211_crypto_rxs rs{};
    EXPECT_EQ(ieee80211_crypto_decap(ni, f.w(), 24, &rs), nullptr);
    // The frame goes to broadcast, and group-addressed frames are counted in entry 1.
    EXPECT_EQ(vap->vap_crypto_mac_stats[1].ms_rx_nokey, 1u);
}

// A deleted key keeps none of its material, the Michael keys of a TKIP
// key included; a key left valid by a delete keeps it.
TEST_F(CryptoKey, DeletionZeroesTheKeyMaterial)
{
    ieee80211vap *vap = hw_vap(IEEE80211_M_HOSTAP);
    ieee80211_node *ni = peer(vap, sta);
    static const UCHAR none[IEEE80211_KEY_MAXLEN] = {};
    // All rows run on one vap. The two pairwise rows share the station's single key slot, which
    // works because the earlier one is deleted before the next is set.
    struct row {
        const char *name;
        ULONG cipher;
        USHORT index; // 0xffff: the station's pairwise key
        ULONG len;
    } rows[] = {
        {"CCMP group key", IEEE80211_CIPHER_AES_CCM, 1, 16},
        {"WEP default key", IEEE80211_CIPHER_WEP, 2, 13},
        {"TKIP pairwise key with its Michael keys", IEEE80211_CIPHER_TKIP, IEEE80211_KEYIX_NONE, 16},
        {"CCMP pairwise key", IEEE80211_CIPHER_AES_CCM, IEEE80211_KEYIX_NONE, 16},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const bool pairwise = r.index == IEEE80211_KEYIX_NONE;
        wlan_key_request q = request(r.cipher, key16, pairwise ? sta : bcast, r.len);
        ASSERT_EQ(wlan_set_key(vap, r.index, &q), 0);
        ieee80211_key *k = pairwise ? &ni->ucast_key : &vap->vap_nw_keys[r.index];
        ASSERT_TRUE(k->key_valid);
        // Makes sure that there is material to erase. Otherwise a key whose bytes were never
        // stored would pass the check after the delete.
        ASSERT_NE(std::memcmp(k->key_data, none, sizeof none), 0);
        // A pairwise key is found by the station's address, a default key by its index and the
        // zero address.
        ASSERT_EQ(wlan_del_key(vap, r.index, pairwise ? sta : zero), 0);
        EXPECT_FALSE(k->key_valid);
        // The whole array is compared, beyond key_len, so Michael keys at 16 to 31 cannot survive
        // behind a cleared cipher key.
        EXPECT_EQ(std::memcmp(k->key_data, none, sizeof none), 0) << "the deleted key kept its material";
    }
    // A software-only key at a default entry is deleted too, in software:
    // its material goes.
    ieee80211_key *k = &vap->vap_nw_keys[3];
    k->key_index = 3;
    ASSERT_EQ(ieee80211_crypto_key_alloc(vap, IEEE80211_CIPHER_AES_CCM, IEEE80211_KEY_SWONLY | 0x03, k), 1);
    std::memcpy(k->key_data, key16.data(), 16);
    k->key_len = 16;
    ASSERT_TRUE(ieee80211_crypto_key_install(vap, k, nullptr, nullptr));
    EXPECT_EQ(ieee80211_crypto_key_delete(vap, k, nullptr), 1);
    EXPECT_FALSE(k->key_valid);
    EXPECT_EQ(std::memcmp(k->key_data, none, sizeof none), 0);
}

TEST_F(CryptoKey, IbssUsesDefaultKeyOneOnceValid)
{
    ieee80211vap *vap = hw_vap(IEEE80211_M_IBSS);
    wlan_key_request r = request(0, key16, zero, 5);
    ASSERT_EQ(wlan_set_key(vap, 1, &r), 0);
    EXPECT_EQ(vap->vap_nw_keys[1].key_flags & 0x03, IEEE80211_KEY_RECV) << "IBSS WEP group key receives";
    // The request answers success although slot 3 stays empty, because key 1 is already valid. A
    // caller cannot conclude from the 0 that the index it named is in use.
    ASSERT_EQ(wlan_set_key(vap, 3, &r), 0);
    EXPECT_FALSE(vap->vap_nw_keys[3].key_valid);
    // Choosing index 2 also answers success and has no effect on the selection, which stays at 1.
    EXPECT_EQ(wlan_set_default_keyid(vap, 2), 0);
    EXPECT_EQ(wlan_get_default_keyid(vap), 1);
    // The key could only receive when it was first set. By now it has gained the transmit flag, as
    // the vap sends under it.
    EXPECT_TRUE(vap->vap_nw_keys[1].key_flags & IEEE80211_KEY_XMIT);
}

TEST_F(CryptoKey, KeyOverhead)
{
    ieee80211vap *vap = hw_vap();
    // Starting from 1 shows that both values are really written when no key is set, instead of
    // being left alone.
    ULONG d = 1, u = 1;
    ieee80211_crypto_get_key_overhead(vap, &d, &u);
    EXPECT_EQ(d, 0u);
    EXPECT_EQ(u, 0u);
    wlan_key_request w = request(0, key16, bcast, 13), c = request(3, key16, bssid);
    ASSERT_EQ(wlan_set_key(vap, 0, &w), 0);
    ASSERT_EQ(wlan_set_key(vap, IEEE80211_KEYIX_NONE, &c), 0);
    ieee80211_crypto_get_key_overhead(vap, &d, &u);
    // The first value follows the WEP default key and the second the CCMP pairwise key, so using
    // two ciphers keeps a swap of the outputs from passing.
    EXPECT_EQ(d, 4u);
    EXPECT_EQ(u, 8u);
}

// Which key a frame uses, by address class, key id and the node's keys.
TEST_F(CryptoKey, EncapDecapKeySelection)
{
    ieee80211vap *vap = hw_vap(IEEE80211_M_HOSTAP);
    ieee80211_node *ni = peer(vap, sta);
    wlan_key_request g = request(3, key16, bcast);
    ASSERT_EQ(wlan_set_key(vap, 2, &g), 0);
    ASSERT_EQ(wlan_set_default_keyid(vap, 2), 0);
    // Bytes 4 to 9 hold the first address, the receiver, which decides between the unicast and the
    // group path. The rest of the frame is the same for every destination.
    auto frame_to = [&](const UCHAR *da) {
        std::vector<UCHAR> h = data_hdr(0x08, 0x42);
        std::memcpy(&h[4], da, 6);
        return cat(h, payload(40));
    };
    // Unicast without a pairwise key (NONE template): the default transmit key.
    test_frame u(frame_to(sta));
    EXPECT_EQ(ieee80211_crypto_encap(ni, u.w()), &vap->vap_nw_keys[2]);
    // The key id byte is the fourth byte of the header inserted behind the 24-byte MAC header.
    // Default key 2 gives 0x20 | 0x80 = 0xA0, from which the receiver learns the slot.
    EXPECT_EQ(u.w()->data[24 + 3], 0x20 | (2 << 6));
    wlan_key_request p = request(3, key16, sta);
    ASSERT_EQ(wlan_set_key(vap, IEEE80211_KEYIX_NONE, &p), 0);
    test_frame u2(frame_to(sta)), m(frame_to(bcast));
    EXPECT_EQ(ieee80211_crypto_encap(ni, u2.w()), &ni->ucast_key);
    // A pairwise key goes out as key id 0, leaving only the extended-header bit, although the
    // hardware index of the key is a different number.
    EXPECT_EQ(u2.w()->data[24 + 3], 0x20);
    EXPECT_EQ(ieee80211_crypto_encap(ni, m.w()), &vap->vap_nw_keys[2]);
    // Decap: group frames by key id, unicast by the pairwise key.
    ieee80211_crypto_rxs rs{};
    // The frames encapsulated above are fed back, so the choice made for sending and the one made
    // for receiving are checked against each other.
    EXPECT_EQ(ieee80211_crypto_decap(ni, u2.w(), 24, &rs), &ni->ucast_key);
    EXPECT_EQ(ieee80211_crypto_decap(ni, m.w(), 24, &rs), &vap->vap_nw_keys[2]);
    test_frame wrongid(frame_to(bcast));
    ASSERT_TRUE(ieee80211_crypto_encap(ni, wrongid.w()));
    // The key id is changed to 1 after encapsulation. Slot 1 holds no key, and decapsulation must
    // not fall back to the default key in slot 2.
    wrongid.w()->data[24 + 3] = 0x20 | (1 << 6);
    EXPECT_EQ(ieee80211_crypto_decap(ni, wrongid.w(), 24, &rs), nullptr);
    EXPECT_EQ(vap->vap_crypto_mac_stats[1].ms_rx_nokey, 1u);
    // Without a default transmit key nothing leaves; with privacy off nothing is taken.
    vap->vap_def_txkey = IEEE80211_KEYIX_NONE;
    test_frame m2(frame_to(bcast));
    EXPECT_EQ(ieee80211_crypto_encap(ni, m2.w()), nullptr);
    EXPECT_EQ(vap->vap_crypto_stats.cs_tx_nodefkey, 1u);
    vap->vap_ic_flags &= ~IEEE80211_F_PRIVACY;
    // The pairwise key is still installed, so privacy being off is the sole reason for the
    // refusal. It is counted for both the vap and the node.
    EXPECT_EQ(ieee80211_crypto_decap(ni, u2.w(), 24, &rs), nullptr);
    EXPECT_EQ(vap->vap_crypto_stats.cs_rx_noprivacy, 1u);
    EXPECT_EQ(ni->rx_noprivacy, 1u);
}

TEST_F(CryptoKey, ShortFramesAreCountedBeforeAnyKeyIdIsRead)
{
    ieee80211vap *vap = hw_vap();
    wlan_key_request g = request(3, key16, bcast);
    // A valid key is installed first, so the frames are refused for their length and not for want
    // of a key.
    ASSERT_EQ(wlan_set_key(vap, 0, &g), 0);
    ieee80211_crypto_rxs rs{};
    // 31 bytes, and a header length that leaves no room for the key id in the buffer.
    test_frame f31(cat(data_hdr(0x08, 0x42), payload(7)), 0, 0);
    EXPECT_EQ(ieee80211_crypto_decap(vap->vap_bss, f31.w(), 24, &rs), nullptr);
    EXPECT_EQ(vap->vap_crypto_mac_stats[0].ms_rx_tooshort, 1u);
    test_frame f40(cat(data_hdr(0x08, 0x42), payload(16)), 0, 0);
    // The frame has 40 bytes, but with a header length of 38 the key id byte would lie at 38 + 3 =
    // 41, beyond the buffer. The check therefore has to use the header length it is given, not
    // just the frame size.
    EXPECT_EQ(ieee80211_crypto_decap(vap->vap_bss, f40.w(), 38, &rs), nullptr);
    EXPECT_EQ(vap->vap_crypto_mac_stats[0].ms_rx_tooshort, 2u);
    // CCMP puts 8 bytes in front of the payload by moving the MAC header forward, and this frame
    // has only 4 spare bytes there.
    test_frame noroom(cat(data_hdr(0x08, 0x42), payload(16)), 4, 0);
    ieee80211_node *ni = vap->vap_bss;
    wlan_key_request p = request(3, key16, bssid);
    ASSERT_EQ(wlan_set_key(vap, IEEE80211_KEYIX_NONE, &p), 0);
    EXPECT_EQ(ieee80211_crypto_encap(ni, noroom.w()), nullptr);
    EXPECT_EQ(vap->vap_crypto_stats.cs_tx_noheadroom, 1u);
}

TEST_F(CryptoKey, ManagementFrameKey)
{
    ieee80211vap *vap = hw_vap();
    wlan_key_request r = request(6, key16, zero, 17);
    // AES-128-CMAC keys only: a shorter key would leave no schedule.
    for (USHORT len : {17, 15, 5, 0}) {
        r.key_len = len;
        EXPECT_EQ(wlan_set_key(vap, 4, &r), STATUS_INVALID_PARAMETER) << len;
        EXPECT_EQ(vap->vap_mfp_key.key_ctx, nullptr) << len;
    }
    // The same request with the one accepted length. Index 4 lies beyond the four default keys,
    // which is why the key is stored apart in vap_mfp_key.
    r.key_len = 16;
    r.rx_counter = 7;
    r.tx_counter = 9;
    ASSERT_EQ(wlan_set_key(vap, 4, &r), 0);
    EXPECT_EQ(vap->vap_mfp_key.key_index, 4);
    // The receive counter becomes the replay counter of the first entry and the transmit counter
    // the starting sequence number, so a key installed late continues where its sender stands.
    EXPECT_EQ(vap->vap_mfp_key.key_rsc[0], 7u);
    EXPECT_EQ(vap->vap_mfp_key.key_tsc, 9u);
    ASSERT_NE(vap->vap_mfp_key.key_ctx, nullptr);
    UCHAR aad[20] = {}, body[24] = {}, mic[8];
    // Goes through key_ctx, so success shows that the schedule was built when the key was set.
    EXPECT_EQ(ieee80211_aes_cmac(&vap->vap_mfp_key, aad, body, 24, mic), 0);
    // Protection: both capable, or the vap requires it.
    ieee80211_node *ni = vap->vap_bss;
    // In the RSN capabilities 0x80 means capable of protection and 0x40 means that it is required.
    // One capable side alone is not enough, while the vap's requirement decides by itself, even
    // with the node's capabilities at zero.
    vap->vap_rsn.caps = 0x80;
    EXPECT_FALSE(ieee80211_is_pmf_enabled(vap, ni));
    ni->rsn.caps = 0x80;
    EXPECT_TRUE(ieee80211_is_pmf_enabled(vap, ni));
    ni->rsn.caps = 0;
    vap->vap_rsn.caps = 0x40;
    EXPECT_TRUE(ieee80211_is_pmf_enabled(vap, ni));
}

// The management-frame key is deleted like the others, by the index it
// was installed with, and with the vap's default keys: its material, its
// schedule and its counters go.
TEST_F(CryptoKey, TheManagementFrameKeyIsDeletedAndWiped)
{
    ieee80211vap *vap = hw_vap();
    // One request serves both passes. Its counters are not zero, so the comparison with an
    // all-zero key also proves that they were cleared.
    wlan_key_request m = request(IEEE80211_CIPHER_AES_CMAC, key16, zero);
    m.rx_counter = 3;
    m.tx_counter = 4;
    ieee80211_key zeroed{};
    for (bool by_index : {true, false}) {
        SCOPED_TRACE(by_index ? "wlan_del_key" : "the default keys deleted");
        ASSERT_EQ(wlan_set_key(vap, 5, &m), 0);
        ASSERT_TRUE(vap->vap_mfp_key.key_valid);
        ASSERT_NE(vap->vap_mfp_key.key_ctx, nullptr);
        if (by_index) {
            // 4 is also an index a management key can have. The delete has to compare it with the
            // index in use, or it would remove a key that was not named.
            EXPECT_EQ(wlan_del_key(vap, 4, zero), STATUS_INVALID_PARAMETER) << "another index";
            ASSERT_TRUE(vap->vap_mfp_key.key_valid);
            EXPECT_EQ(wlan_del_key(vap, 5, zero), 0);
        } else {
            ieee80211_crypto_delete_default_keys(vap);
        }
        EXPECT_EQ(std::memcmp(&vap->vap_mfp_key, &zeroed, sizeof zeroed), 0);
        UCHAR aad[20] = {}, body[24] = {}, mic[8];
        // With the schedule gone the MIC function has to refuse, rather than follow a null key_ctx
        // or compute with an old key.
        EXPECT_NE(ieee80211_aes_cmac(&vap->vap_mfp_key, aad, body, 24, mic), 0) << "no key to protect with";
        EXPECT_EQ(wlan_del_key(vap, 5, zero), STATUS_INVALID_PARAMETER) << "nothing left to delete";
    }
}

// The keys of a vap go with it, their material zeroed: the default keys,
// their ciphers and the management key.
TEST_F(CryptoKey, VapDetachZeroesItsKeys)
{
    ieee80211vap *vap = hw_vap(IEEE80211_M_HOSTAP);
    wlan_key_request g = request(IEEE80211_CIPHER_AES_CCM, key16, bcast);
    wlan_key_request w = request(IEEE80211_CIPHER_WEP, key16, bcast, 13);
    wlan_key_request m = request(IEEE80211_CIPHER_AES_CMAC, key16, zero);
    // Slots 1 and 2 are filled and 0 and 3 left empty. The loop below expects the same end state
    // of all four, so the detach has to cope with slots that were never used.
    ASSERT_EQ(wlan_set_key(vap, 1, &g), 0);
    ASSERT_EQ(wlan_set_key(vap, 2, &w), 0);
    ASSERT_EQ(wlan_set_key(vap, 4, &m), 0);
    ieee80211_crypto_vap_detach(vap);
    static const UCHAR none[IEEE80211_KEY_MAXLEN] = {};
    for (const ieee80211_key &k : vap->vap_nw_keys) {
        EXPECT_EQ(k.key_len, 0);
        EXPECT_EQ(std::memcmp(k.key_data, none, sizeof none), 0);
        // The default keys end up pointing at the none template, not at null. The management key
        // below is compared with a fully zeroed structure instead.
        EXPECT_EQ(k.key_cipher, &ieee80211_cipher_none) << "no context left behind";
        EXPECT_FALSE(k.key_valid);
    }
    ieee80211_key zeroed{};
    EXPECT_EQ(std::memcmp(&vap->vap_mfp_key, &zeroed, sizeof zeroed), 0);
}

} // namespace crypto_key_test
