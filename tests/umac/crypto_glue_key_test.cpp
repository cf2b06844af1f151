// The glue's key members over a lower MAC that records its key-cache
// operations: entry groups per cipher, the hardware key record, entry
// release, the owners of pairwise entries and a new peer's key set-up.
#include <gtest/gtest.h>
#include <alloca.h>
#include <pthread.h>
#include <sys/mman.h>
#include <algorithm>
#include <map>
#include "lmac/wyn_dev.h"
#include "platform/control.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "tests/umac/crypto_fixture.h"
#include "umac/wyn_glue.h"
#include "umac/wyn_glue_key.h"
#include "umac/wyn_glue_node.h"

namespace crypto_glue_key_test {
using namespace crypto_fixture;

struct written {
    wyn_hal_key key;
    bool has_mac;
    UCHAR mac[6];
};

// The key cache as the lower MAC keeps it: the allocation map with the
// default entries reserved, and every reset and write.
struct fake_keycache {
    bool used[128] = {true, true, true, true};
    std::vector<std::pair<ULONG, int>> resets;
    std::map<ULONG, written> writes;
    ULONG caps28 = 0;
    static fake_keycache *&cur()
    {
        static fake_keycache *k = nullptr;
        return k;
    }
    static USHORT group(ULONG limit, ULONG partners, ULONG step)
    {
        for (ULONG k = 0; k < limit; ++k) {
            bool ok = true;
            for (ULONG p = 0; p <= partners; ++p)
                ok = ok && !cur()->used[k + p * step];
            if (!ok)
                continue;
            for (ULONG p = 0; p <= partners; ++p)
                cur()->used[k + p * step] = true;
            return USHORT(k);
        }
        return 0xFFFF;
    }
    static USHORT single(wyn_softc *) { return group(128, 0, 0); }
    static USHORT pair(wyn_softc *) { return group(64, 1, 64); }
    static USHORT two_pair(wyn_softc *) { return group(32, 3, 32); }
    static void reset(wyn_softc *, USHORT e, int free_entry)
    {
        cur()->resets.push_back({e, free_entry});
        if (free_entry && e < 128)
            cur()->used[e] = false;
    }
    static int keyset(wyn_softc *, USHORT e, const wyn_hal_key *k, const UCHAR mac[6])
    {
        // Straight into the map: a copy on this stack would be taken for
        // the caller's.
        written &w = cur()->writes[e];
        w.key = *k;
        w.has_mac = mac != nullptr;
        if (mac)
            std::memcpy(w.mac, mac, 6);
        return 1;
    }
    static ULONG caps(wyn_softc *, ULONG id) { return id == 28 ? cur()->caps28 : 0; }
};

class CryptoGlueKey : public CryptoTest {
protected:
    void place_device() override
    {
        // The glue finds its device around the upper MAC's: build it there.
        ::operator delete(ic);
        dev = static_cast<wyn_hw_device *>(::operator new(sizeof(wyn_hw_device)));
        std::memset(static_cast<void *>(dev), 0, sizeof *dev);
        ic = &dev->ic;
        ic->ic_osdev = osb;
        ic->ic_opmode = IEEE80211_M_STA;
        qfw_os_spinlock_init(&ic->ic_lock);
        // The device's attach makes the vap machine's lock: its stopped events
        // run on work items beside the test's own.
        OS_SYNC_INIT(&ic->ic_state_lock);
        NdisAllocateSpinLock(&dev->keyix_lock);
        fake_keycache::cur() = &kc;
        ops.key_alloc_single = fake_keycache::single;
        ops.key_alloc_pair = fake_keycache::pair;
        ops.key_alloc_2pair = fake_keycache::two_pair;
        ops.key_reset = fake_keycache::reset;
        ops.keyset = fake_keycache::keyset;
        ops.get_caps = fake_keycache::caps;
        // Rate control takes every new pairwise key's peer and answers 0.
        ops.rate_newassoc = [](wyn_softc *, PVOID, int, ULONG, const void *, const void *) { return 0; };
        dev->sc_ops = &ops;
        softc = static_cast<wyn_softc *>(::operator new(sizeof(wyn_softc)));
        std::memset(static_cast<void *>(softc), 0, sizeof *softc);
        softc->sc_debug_mask = 1ull << 17; // the record trace runs, without key bytes
        dev->sc_dev = softc;
    }
    void SetUp() override
    {
        CryptoTest::SetUp();
        // Nodes as the glue allocates them: its node record around the upper MAC's.
        ic->ic_node_alloc = [](ieee80211_node_table *nt, ieee80211vap *vap, BOOLEAN) -> ieee80211_node * {
            auto *wn = static_cast<wyn_node *>(OS_MEM_ALLOC(nt->nt_ic->ic_osdev, sizeof(wyn_node), 0));
            if (!wn)
                return nullptr;
            std::memset(static_cast<void *>(wn), 0, sizeof *wn);
            wn->wn_node.vap = vap;
            wn->wn_node.ic = nt->nt_ic;
            return &wn->wn_node;
        };
    }
    void TearDown() override
    {
        // Owners hold node references; the node cleanup of the glue drops them.
        for (ieee80211_node *&ni : dev->keyix_node)
            if (ni)
                ieee80211_free_node(std::exchange(ni, nullptr));
        CryptoTest::TearDown();
        ::operator delete(softc);
    }
    ieee80211vap *glue_vap(ULONG opmode)
    {
        ieee80211vap *vap = crypto_vap(opmode);
        wyn_glue_key_attach(vap);
        vap->vap_rsn.ucastciphers = vap->vap_rsn.mcastciphers = 0xFF;
        return vap;
    }
    std::vector<UCHAR> key = payload(32, 0x21);
    fake_keycache kc;
    wyn_dev_ops ops{};
    wyn_hw_device *dev = nullptr;
    wyn_softc *softc = nullptr;
};

TEST_F(CryptoGlueKey, StationGroupKeysUseTheirDefaultEntry)
{
    ieee80211vap *vap = glue_vap(IEEE80211_M_STA);
    wlan_key_request g = request(IEEE80211_CIPHER_AES_CCM, key, bcast);
    ASSERT_EQ(wlan_set_key(vap, 2, &g), 0);
    EXPECT_EQ(vap->vap_nw_keys[2].key_index, 2);
    ASSERT_TRUE(kc.writes.count(2));
    EXPECT_EQ(kc.writes[2].key.cipher, 2);
    EXPECT_FALSE(kc.writes[2].has_mac);
    ieee80211_key other{};
    other.key_flags = IEEE80211_KEY_GROUP;
    EXPECT_EQ(vap_cb_key_alloc(vap, &other), 0xFFFF);
    // Deleting entry 2 resets it without returning it to the map.
    ASSERT_EQ(wlan_del_key(vap, 2, zero), 0);
    ASSERT_FALSE(kc.resets.empty());
    EXPECT_EQ(kc.resets.back(), (std::pair<ULONG, int>{2, 0}));
    EXPECT_TRUE(kc.used[2]);
}

TEST_F(CryptoGlueKey, TkipEntriesSplitAndShared)
{
    for (bool split : {false, true}) {
        SCOPED_TRACE(split);
        dev->glue_flags = split ? WYN_GLUE_F_SPLIT_MIC : 0;
        kc = fake_keycache{};
        ieee80211vap *vap = glue_vap(IEEE80211_M_STA);
        ieee80211_node *ni = vap->vap_bss;
        wlan_key_request p = request(IEEE80211_CIPHER_TKIP, key, ni->macaddr);
        ASSERT_EQ(wlan_set_key(vap, IEEE80211_KEYIX_NONE, &p), 0);
        USHORT k = ni->ucast_key.key_index;
        EXPECT_EQ(k, 4);
        for (ULONG partner : {32u, 64u, 96u})
            EXPECT_EQ(kc.used[k + partner], split || partner == 64) << partner;
        const UCHAR *t = key.data() + 16, *r = key.data() + 24;
        if (!split) {
            // One entry: receive MIC key first, transmit second.
            EXPECT_EQ(std::memcmp(kc.writes[k].key.mic, r, 8), 0);
            EXPECT_EQ(std::memcmp(kc.writes[k].key.mic + 8, t, 8), 0);
            EXPECT_TRUE(kc.writes[k].has_mac);
        } else {
            EXPECT_EQ(std::memcmp(kc.writes[k].key.mic, t, 8), 0);
            EXPECT_FALSE(kc.writes[k].has_mac);
            EXPECT_EQ(std::memcmp(kc.writes[k + 32].key.mic, r, 8), 0);
            EXPECT_TRUE(kc.writes[k + 32].has_mac);
        }
        EXPECT_EQ(dev->keyix_node[k], ni) << "the owner of the pairwise entry";
        EXPECT_TRUE(ni->flags & 0x4000) << "a TKIP peer";
        kc.resets.clear();
        ASSERT_EQ(wlan_del_key(vap, IEEE80211_KEYIX_NONE, ni->macaddr), 0);
        std::vector<std::pair<ULONG, int>> want = {{k, 1}};
        if (split)
            want.insert(want.end(), {{k + 32u, 1}, {k + 96u, 1}});
        want.push_back({k + 64u, 1});
        EXPECT_EQ(kc.resets, want);
        EXPECT_EQ(dev->keyix_node[k], nullptr);
        for (ULONG partner : {0u, 32u, 64u, 96u})
            EXPECT_FALSE(kc.used[k + partner]);
    }
}

// The keys go in again at wake while the node table is not held: each
// install looks its node up, and a lookup under the walk's own lock would
// wait out the lock's limit and lose what the lookup sets (the TKIP mark,
// the owner of the pairwise entry).
TEST_F(CryptoGlueKey, KeysGoInAgainAtWakeWithoutWaitingOnTheNodeTable)
{
    ieee80211vap *vap = glue_vap(IEEE80211_M_STA);
    vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
    ieee80211_node *ni = vap->vap_bss;
    wlan_key_request p = request(IEEE80211_CIPHER_TKIP, key, ni->macaddr);
    ASSERT_EQ(wlan_set_key(vap, IEEE80211_KEYIX_NONE, &p), 0);
    wlan_key_request g = request(IEEE80211_CIPHER_AES_CCM, key, bcast);
    ASSERT_EQ(wlan_set_key(vap, 1, &g), 0);
    const USHORT k = ni->ucast_key.key_index;
    ASSERT_EQ(dev->keyix_node[k], ni);
    // As after a low-power state: the cache is empty and its owners gone.
    kc.writes.clear();
    ieee80211_free_node(std::exchange(dev->keyix_node[k], nullptr));
    wlan_node_flags_clear(ni, 0x4000);
    // A wait that nothing else can end runs the clock to its limit.
    plat_clock_set_auto_advance(true);
    const ULONGLONG before = OS_GET_UPTIME_MS();
    ieee80211_crypto_resetkeys(vap);
    const ULONGLONG took = OS_GET_UPTIME_MS() - before;
    plat_clock_set_auto_advance(false);
    EXPECT_LT(took, 2000u) << "a lookup waited out the node table's lock";
    EXPECT_TRUE(kc.writes.count(1)) << "the default key";
    ASSERT_TRUE(kc.writes.count(k)) << "the pairwise key";
    EXPECT_TRUE(kc.writes[k].has_mac);
    EXPECT_EQ(dev->keyix_node[k], ni) << "the owner of the pairwise entry";
    EXPECT_TRUE(wlan_node_flags(ni) & 0x4000) << "a TKIP peer";
}

TEST_F(CryptoGlueKey, EveryEntryIndexIsRangeChecked)
{
    ieee80211vap *vap = glue_vap(IEEE80211_M_STA);
    dev->glue_flags = WYN_GLUE_F_SPLIT_MIC;
    ieee80211_key k{};
    k.key_cipher = &ieee80211_cipher_tkip;
    for (USHORT index : {USHORT(0xFFFF), USHORT(100), USHORT(127)}) {
        SCOPED_TRACE(index);
        kc.resets.clear();
        k.key_index = index;
        k.key_flags = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV | IEEE80211_KEY_MFP;
        k.key_mgmt_index = 0xFFFF;
        vap->vap_bss->rx_key_offset = 40;
        EXPECT_EQ(vap_cb_key_delete(vap, &k, vap->vap_bss), 1);
        for (auto &r : kc.resets)
            EXPECT_LT(r.first, 128u);
        EXPECT_EQ(vap_cb_key_notify(vap, &k, sta, nullptr), 0);
        // No entry, a split partner past the cache, no management entry: nothing written.
        kc.writes.clear();
        EXPECT_EQ(wyn_key_set(vap, &k, sta), 0);
        for (auto &w : kc.writes)
            EXPECT_LT(w.first, 128u);
    }
    // Above 31 the partner write of a split pair is refused, never written past the cache.
    kc.writes.clear();
    k.key_index = 100;
    k.key_flags = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV;
    hw_keyval rec{};
    EXPECT_EQ(wyn_keyset_tkip(dev, &k, &rec, sta), 0);
    for (auto &w : kc.writes)
        EXPECT_LT(w.first, 128u);
}

// Runs fn(arg) on a thread whose stack is memory of the test's own, and
// tells afterwards whether that stack still holds the bytes.
bool stack_keeps(void (*fn)(void *), void *arg, const std::vector<UCHAR> &bytes)
{
    constexpr size_t size = 512 * 1024;
    void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    EXPECT_NE(mem, MAP_FAILED);
    if (mem == MAP_FAILED)
        return true;
    struct call {
        void (*fn)(void *);
        void *arg;
    } c{fn, arg};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, mem, size);
    pthread_t t;
    EXPECT_EQ(pthread_create(
                  &t, &attr,
                  [](void *p) -> void * {
                      // Far below what the thread's end runs on, which would
                      // write over what fn left.
                      volatile UCHAR *gap = static_cast<volatile UCHAR *>(alloca(128 * 1024));
                      gap[0] = 0;
                      auto *c = static_cast<call *>(p);
                      c->fn(c->arg);
                      return nullptr;
                  },
                  &c),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    const UCHAR *b = static_cast<const UCHAR *>(mem);
    const bool kept = std::search(b, b + size, bytes.begin(), bytes.end()) != b + size;
    munmap(mem, size);
    return kept;
}

// The hardware key record is built on the stack: no way out of its write,
// a refused ad hoc group key's included, leaves it there.
TEST_F(CryptoGlueKey, TheKeyRecordLeavesNoKeyOnTheStack)
{
    struct row {
        const char *name;
        ULONG opmode;
        UCHAR flags;
        int written;
    } rows[] = {
        {"an ad hoc group key with neither direction", IEEE80211_M_IBSS, IEEE80211_KEY_GROUP, 0},
        {"a station's pairwise key", IEEE80211_M_STA, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, 1},
    };
    const std::vector<UCHAR> material(key.begin(), key.begin() + 16);
    // A record as it lies in memory: the hardware type (AES-CCM), a zero
    // byte and the length before the key. The key alone may stay in a
    // register save area the dynamic linker or the kernel wrote.
    std::vector<UCHAR> record = {2, 0, 16, 0};
    record.insert(record.end(), material.begin(), material.end());
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ieee80211vap *vap = glue_vap(r.opmode);
        struct arg {
            ieee80211vap *vap;
            ieee80211_key k{};
            const UCHAR *mac;
            int result = -1;
        } a{vap, {}, sta};
        a.k.key_cipher = &ieee80211_cipher_ccmp;
        a.k.key_index = 20;
        a.k.key_flags = r.flags;
        a.k.key_len = 16;
        std::memcpy(a.k.key_data, material.data(), 16);
        EXPECT_FALSE(stack_keeps(
            [](void *p) {
                auto *a = static_cast<arg *>(p);
                a->result = wyn_key_set(a->vap, &a->k, a->mac);
            },
            &a, record));
        EXPECT_EQ(a.result, r.written);
    }
}

TEST_F(CryptoGlueKey, SingleDirectionTkipAboveTheDefaultsNeedsSplitEntries)
{
    ieee80211vap *vap = glue_vap(IEEE80211_M_STA);
    ieee80211_key k{};
    k.key_cipher = &ieee80211_cipher_tkip;
    k.key_flags = IEEE80211_KEY_RECV;
    hw_keyval rec{};
    k.key_index = 9;
    EXPECT_EQ(wyn_keyset_tkip(dev, &k, &rec, sta), 0);
    k.key_index = 3;
    EXPECT_EQ(wyn_keyset_tkip(dev, &k, &rec, sta), 1);
    dev->glue_flags = WYN_GLUE_F_SPLIT_MIC;
    k.key_index = 9;
    EXPECT_EQ(wyn_keyset_tkip(dev, &k, &rec, sta), 1);
    k.key_cipher = &ieee80211_cipher_ccmp;
    EXPECT_EQ(wyn_keyset_tkip(dev, &k, &rec, sta), 0);
    (void)vap;
}

TEST_F(CryptoGlueKey, WapiPairWithoutManagementEntry)
{
    ieee80211vap *vap = glue_vap(IEEE80211_M_STA);
    wlan_key_request p = request(IEEE80211_CIPHER_WAPI, key, vap->vap_bss->macaddr);
    p.flags = 2; // protected management frames: no second entry for WAPI
    ASSERT_EQ(wlan_set_key(vap, IEEE80211_KEYIX_NONE, &p), 0);
    USHORT k = vap->vap_bss->ucast_key.key_index;
    EXPECT_TRUE(kc.used[k + 64]);
    int used = 0;
    for (bool u : kc.used)
        used += u;
    EXPECT_EQ(used, 4 + 2);
    EXPECT_EQ(kc.writes[k].key.cipher, 6);
    EXPECT_EQ(std::memcmp(kc.writes[k].key.mic, key.data() + 16, 16), 0);
    // No management entry is held, and entry 0 (a default key's) is never touched.
    EXPECT_EQ(vap->vap_bss->ucast_key.key_mgmt_index, 0xFFFF);
    EXPECT_EQ(kc.writes.size(), 1u);
    EXPECT_FALSE(kc.writes.count(0));
    kc.resets.clear();
    ASSERT_EQ(wlan_del_key(vap, IEEE80211_KEYIX_NONE, vap->vap_bss->macaddr), 0);
    EXPECT_EQ(kc.resets, (std::vector<std::pair<ULONG, int>>{{k, 1}, {k + 64u, 1}}));
}

TEST_F(CryptoGlueKey, ManagementEntryFollowsItsKey)
{
    ieee80211vap *vap = glue_vap(IEEE80211_M_STA);
    ieee80211_key *uk = &vap->vap_bss->ucast_key;
    EXPECT_EQ(uk->key_mgmt_index, 0xFFFF) << "a fresh key holds none";
    wlan_key_request p = request(IEEE80211_CIPHER_AES_CCM, key, vap->vap_bss->macaddr);
    p.flags = 2;
    ASSERT_EQ(wlan_set_key(vap, IEEE80211_KEYIX_NONE, &p), 0);
    USHORT k = uk->key_index, m = uk->key_mgmt_index;
    ASSERT_LT(m, 128);
    EXPECT_NE(m, k);
    ASSERT_TRUE(kc.writes.count(m));
    EXPECT_EQ(kc.writes[m].key.cipher, 5) << "a clear entry for protected management frames";
    kc.resets.clear();
    ASSERT_EQ(wlan_del_key(vap, IEEE80211_KEYIX_NONE, vap->vap_bss->macaddr), 0);
    EXPECT_EQ(kc.resets, (std::vector<std::pair<ULONG, int>>{{k, 1}, {m, 1}}));
    EXPECT_EQ(uk->key_mgmt_index, 0xFFFF);
    EXPECT_FALSE(kc.used[m]);
}

// A key-cache entry that still holds a peer's address gets the peer's
// pairwise key written again; without one nothing is written.
TEST_F(CryptoGlueKey, AnEntryStillHoldingThePeerTakesItsKeyAgain)
{
    static USHORT found;
    ops.key_find_by_mac = [](wyn_softc *, const UCHAR *, USHORT *out) { *out = found; };
    wyn_glue_fill_members(ic, TRUE);
    ASSERT_NE(ic->ic_node_keycache_lookup, nullptr);
    ieee80211vap *vap = glue_vap(IEEE80211_M_STA);
    ieee80211_node *bss = vap->vap_bss;
    wlan_key_request p = request(IEEE80211_CIPHER_AES_CCM, key, bss->macaddr);
    ASSERT_EQ(wlan_set_key(vap, IEEE80211_KEYIX_NONE, &p), 0);
    const USHORT k = bss->ucast_key.key_index;
    ASSERT_LT(k, 128);

    kc.writes.clear();
    found = 0xFFFF;
    EXPECT_EQ(ic->ic_node_keycache_lookup(ic, bss), -1);
    EXPECT_TRUE(kc.writes.empty());

    found = k;
    EXPECT_EQ(ic->ic_node_keycache_lookup(ic, bss), k);
    ASSERT_TRUE(kc.writes.count(k));
    EXPECT_EQ(kc.writes[k].key.cipher, 2) << "AES-CCM";
    EXPECT_EQ(std::vector<UCHAR>(kc.writes[k].key.key, kc.writes[k].key.key + 16),
              std::vector<UCHAR>(key.begin(), key.begin() + 16));
    ASSERT_TRUE(kc.writes[k].has_mac);
    EXPECT_EQ(std::memcmp(kc.writes[k].mac, bss->macaddr, 6), 0);
}

TEST_F(CryptoGlueKey, OpenAccessPointGivesANewStationAClearEntry)
{
    ieee80211vap *vap = glue_vap(IEEE80211_M_HOSTAP);
    kc.caps28 = 1;
    ieee80211_node *ni = peer(vap, sta);
    ni->uapsd_trigger[1] = ni->uapsd_trigger[3] = 1;
    wyn_node_key_setup(ni);
    USHORT k = ni->ucast_key.key_index;
    ASSERT_LT(k, 128);
    EXPECT_EQ(kc.writes[k].key.cipher, 5);
    EXPECT_TRUE(kc.writes[k].has_mac);
    EXPECT_EQ(std::memcmp(kc.writes[k].mac, sta, 6), 0);
}

TEST_F(CryptoGlueKey, StaticWepSetUp)
{
    ieee80211vap *vap = glue_vap(IEEE80211_M_HOSTAP);
    vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
    wlan_key_request w0 = request(IEEE80211_CIPHER_WEP, key, bcast, 13);
    std::vector<UCHAR> other = payload(32, 0x77);
    wlan_key_request w1 = request(IEEE80211_CIPHER_WEP, other, bcast, 13);
    ASSERT_EQ(wlan_set_key(vap, 0, &w0), 0);
    ASSERT_EQ(wlan_set_key(vap, 1, &w1), 0);
    vap->vap_def_txkey = 0;
    ieee80211_node *ni = peer(vap, sta);
    struct Case {
        USHORT node_index;
        bool entries;
        bool split;
    } cases[] = {{0x7FFF, false, false}, {5, false, false}, {0, true, false}, {1, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.node_index);
        kc.writes.clear();
        ni->vendor_param = c.node_index;
        wyn_node_key_setup(ni);
        if (!c.entries) {
            EXPECT_TRUE(kc.writes.empty());
            continue;
        }
        USHORT t = ni->ucast_key.key_index;
        ASSERT_LT(t, 128);
        EXPECT_EQ(std::memcmp(kc.writes[t].key.key, key.data(), 13), 0) << "the vap's transmit key";
        if (!c.split) {
            EXPECT_EQ(ni->rx_key_offset, 0u);
            EXPECT_TRUE(kc.writes[t].has_mac);
            continue;
        }
        ULONG r = t + ni->rx_key_offset;
        ASSERT_LT(r, 128u);
        EXPECT_EQ(std::memcmp(kc.writes[r].key.key, other.data(), 13), 0) << "the peer's default key";
        EXPECT_EQ(std::memcmp(kc.writes[r].mac, sta, 6), 0);
        EXPECT_EQ(dev->keyix_node[r], ni);
        // Deletion releases both entries and the owner.
        kc.resets.clear();
        ieee80211_crypto_key_delete(vap, &ni->ucast_key, ni);
        EXPECT_EQ(kc.resets, (std::vector<std::pair<ULONG, int>>{{t, 1}, {r, 1}}));
        EXPECT_EQ(dev->keyix_node[r], nullptr);
    }
}

} // namespace crypto_glue_key_test
