// Frames over plain memory for the cipher tests: a flat buffer with room
// before and after, or a chain of several, and a hex reader.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "umac/crypto/ieee80211_crypto.h"

// The helpers live in a namespace of their own: the test files of a directory
// are compiled together, beside other files' helpers of the same names.
namespace crypto_fixture {

inline std::vector<UCHAR> hex(const std::string &s)
{
    std::vector<UCHAR> out;
    int hi = -1;
    for (char c : s) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0)
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(UCHAR(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// One buffer of a test frame: its bytes live in area.
struct test_buf {
    std::vector<UCHAR> area;
    wbuf b{};
    test_buf(const std::vector<UCHAR> &bytes, ULONG head = 64, ULONG tail = 64)
        : area(head + bytes.size() + tail)
    {
        b.ops = wbuf_ops_of(WBUF_COPY);
        b.type = WBUF_COPY;
        b.base = area.data();
        b.end = area.data() + area.size();
        b.data = b.reserve = area.data() + head;
        std::memcpy(b.data, bytes.data(), bytes.size());
        b.pkt_len = USHORT(bytes.size());
        b.capacity = USHORT(area.size());
    }
};

// A frame of one or more buffers, linked through next.
struct test_frame {
    std::vector<std::unique_ptr<test_buf>> parts;
    explicit test_frame(const std::vector<UCHAR> &bytes, ULONG head = 64, ULONG tail = 64)
    {
        parts.push_back(std::make_unique<test_buf>(bytes, head, tail));
    }
    // Splits bytes at the given offsets into a chain.
    test_frame(const std::vector<UCHAR> &bytes, std::vector<size_t> cuts, ULONG head = 64, ULONG tail = 64)
    {
        size_t at = 0;
        cuts.push_back(bytes.size());
        for (size_t c : cuts) {
            std::vector<UCHAR> part(bytes.begin() + long(at), bytes.begin() + long(c));
            parts.push_back(std::make_unique<test_buf>(part, parts.empty() ? head : 0, c == bytes.size() ? tail : 0));
            at = c;
        }
        for (size_t i = 0; i + 1 < parts.size(); ++i)
            parts[i]->b.next = &parts[i + 1]->b;
    }
    wbuf *w() { return &parts[0]->b; }
    std::vector<UCHAR> bytes()
    {
        std::vector<UCHAR> out;
        for (auto &p : parts)
            out.insert(out.end(), p->b.data, p->b.data + p->b.pkt_len);
        return out;
    }
};

// A data frame header: frame control, addresses 1-3, sequence control,
// then optional address 4 and QoS control. The three addresses differ, so
// that a cipher reading the wrong one for a DS direction is seen.
inline std::vector<UCHAR> data_hdr(UCHAR fc0 = 0x08, UCHAR fc1 = 0x41, UCHAR tid = 0)
{
    std::vector<UCHAR> h = {fc0, fc1, 0, 0, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,
                            0x02, 0x33, 0x44, 0x55, 0x66, 0x77, 0x10, 0x00};
    if ((fc1 & 3) == 3)
        h.insert(h.end(), {0x02, 0x20, 0x30, 0x40, 0x50, 0x60});
    if ((fc0 & 0x8C) == 0x88)
        h.insert(h.end(), {tid, 0});
    return h;
}

inline std::vector<UCHAR> payload(size_t n, UCHAR seed = 1)
{
    std::vector<UCHAR> p(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = UCHAR(seed + 7 * i);
    return p;
}

inline std::vector<UCHAR> cat(std::vector<UCHAR> a, const std::vector<UCHAR> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace crypto_fixture

#include "tests/umac/ic_fixture.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/scan/ieee80211_aplist.h"

constexpr ULONG CRYPTO_ALL_CAPS = 0x1 | 0x2 | 0x8 | 0x40000 | 0x20000 | 0x10000000;

// A device with the ciphers registered and vaps whose keys are released
// with them; nodes free their key contexts.
class CryptoTest : public IcTest {
protected:
    void SetUp() override
    {
        IcTest::SetUp();
        place_device();
        ASSERT_EQ(attach(), 0);
    }
    void TearDown() override
    {
        // Nodes go first: their keys name their vaps.
        for (auto &v : vaps_)
            if (v->vap_bss)
                ieee80211_free_node(v->vap_bss);
        ieee80211_node_detach(ic);
        plat_workitems_drain(); // the bss nodes' stopped events

        for (auto &v : vaps_)
            ieee80211_crypto_vap_detach(v.get());
        vaps_.clear();
        IcTest::TearDown();
    }
    // Where the device lives: a fixture may move it into a larger record.
    virtual void place_device() {}

    // A vap of the opmode whose device has every cipher (or caps), a bss
    // node in the table at bssid, and the default key hooks.
    ieee80211vap *crypto_vap(ULONG opmode, ULONG caps = CRYPTO_ALL_CAPS)
    {
        vaps_.push_back(std::make_unique<ieee80211vap>());
        ieee80211vap *vap = vaps_.back().get();
        vap->vap_ic = ic;
        vap->vap_opmode = opmode;
        vap->vap_caps = caps;
        qfw_os_spinlock_init(&vap->vap_lock);
        ieee80211_crypto_vap_attach(vap);
        // Each vap's bss node has an address of its own.
        UCHAR mac[6];
        std::memcpy(mac, bssid, 6);
        mac[5] = UCHAR(mac[5] + vaps_.size() - 1);
        vap->vap_bss = ieee80211_alloc_node(&ic->ic_sta, vap, mac);
        return vap;
    }
    ieee80211_node *peer(ieee80211vap *vap, const UCHAR *mac)
    {
        ieee80211_node *ni = ieee80211_alloc_node(&ic->ic_sta, vap, mac);
        ieee80211_free_node(ni); // the table keeps it
        return ni;
    }

    // A key request over data (kept alive by the caller).
    static wlan_key_request request(ULONG cipher, const std::vector<UCHAR> &data, const UCHAR *mac, ULONG len = 0)
    {
        wlan_key_request r{};
        r.cipher = cipher;
        r.direction = 2;
        r.key_len = USHORT(len ? len : (data.size() > 16 ? 16 : data.size()));
        r.macaddr = mac;
        r.key_data = data.data();
        r.data_len = ULONG(data.size());
        r.txmic_offset = 16;
        r.rxmic_offset = 24;
        return r;
    }

    UCHAR bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    UCHAR sta[6] = {0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
    UCHAR bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    UCHAR zero[6] = {};

private:
    std::vector<std::unique_ptr<ieee80211vap>> vaps_;
};
