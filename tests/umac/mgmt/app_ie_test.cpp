// The vap's element stores: optional elements that keep their buffer,
// application-element chains in most-recent-first order with their totals,
// the probe-request element, and the element area of received frames.
#include <functional>
#include "platform/control.h"
#include "tests/umac/mgmt/mgtx_fixture.h"

namespace app_ie_test {
using namespace mgtx_fixture;
using ai_bytes = std::vector<UCHAR>;

// Both are whole elements, id and length byte included, so kAiA adds 5 bytes to a chain total and
// kAiB adds 4.
const ai_bytes kAiA = {221, 3, 0xAA, 0xAA, 0xAA};
const ai_bytes kAiB = {221, 2, 0xBB, 0xBB};

} // namespace app_ie_test

namespace {
using namespace app_ie_test;

// Each test gets a fresh hostap vap with a BSS, and looks into its vap_ie_store directly as well
// as through the wlan_mlme calls. Handles come from handle(), which records them for TearDown; a
// test that deletes one early must use drop(), or TearDown would delete it again.
class AppIeTest : public MgtxTest {
protected:
    void SetUp() override
    {
        MgtxTest::SetUp();
        vap = ready_vap(IEEE80211_M_HOSTAP);
        ASSERT_NE(vap, nullptr);
        const UCHAR ssid[3] = {'a', 'i', 'e'};
        ASSERT_EQ(ieee80211_create_bss(vap, ssid, sizeof ssid), 0);
    }
    void TearDown() override
    {
        for (wlan_mlme_app_ie_t h : handles)
            wlan_mlme_app_ie_delete(h);
        MgtxTest::TearDown();
    }
    wlan_mlme_app_ie_t handle()
    {
        wlan_mlme_app_ie_t h = wlan_mlme_app_ie_create(vap);
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns one.
        EXPECT_NE(h, nullptr);
        handles.push_back(h);
        return h;
    }
    void drop(wlan_mlme_app_ie_t h)
    {
        wlan_mlme_app_ie_delete(h);
        std::erase(handles, h);
    }
    // The append call writes from buf onwards and returns the end of what it wrote, which gives
    // the chain's length. vap_lock is held while the chain is read. With 512 bytes of room this
    // helper suits short chains only; the 65535-byte test reads total() instead.
    ai_bytes chain(ULONG index)
    {
        UCHAR buf[512];
        qfw_os_spin_lock(&vap->vap_lock);
        UCHAR *end = ieee80211_mlme_app_ie_append(vap, index, buf);
        qfw_os_spin_unlock(&vap->vap_lock);
        return ai_bytes(buf, end);
    }
    USHORT total(ULONG index) const { return vap->vap_ie_store.applist[index].total; }
    ieee80211vap *vap = nullptr;
    std::vector<wlan_mlme_app_ie_t> handles;
};

TEST_F(AppIeTest, OptionalElementKeepsItsBufferAndReportsTheNeededSize)
{
    const UCHAR ten[10] = {221, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    const UCHAR four[4] = {221, 2, 9, 9};
    ASSERT_EQ(wlan_mlme_set_optie(vap, IEEE80211_FRAME_INDEX_PROBE_RESP, ten, sizeof ten), STATUS_SUCCESS);
    const UCHAR *buf = vap->vap_ie_store.optie[IEEE80211_FRAME_INDEX_PROBE_RESP].buf;
    ASSERT_EQ(wlan_mlme_set_optie(vap, IEEE80211_FRAME_INDEX_PROBE_RESP, four, sizeof four), STATUS_SUCCESS);
    EXPECT_EQ(vap->vap_ie_store.optie[IEEE80211_FRAME_INDEX_PROBE_RESP].buf, buf) << "the 10-byte buffer is reused";
    EXPECT_EQ(vap->vap_ie_store.optie[IEEE80211_FRAME_INDEX_PROBE_RESP].capacity, 10);
    EXPECT_TRUE(vap->vap_flags & IEEE80211_VAPF_APPIE_CHANGED);

    UCHAR out[16] = {};
    ULONG len = 0;
    // Room for 3 bytes is less than the 4 stored. The call fails but still puts 4 in len, so a
    // caller can retry with enough room.
    EXPECT_EQ(wlan_mlme_get_optie(vap, IEEE80211_FRAME_INDEX_PROBE_RESP, out, &len, 3), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(wlan_mlme_get_optie(vap, IEEE80211_FRAME_INDEX_PROBE_RESP, out, &len, sizeof out), STATUS_SUCCESS);
    EXPECT_EQ(ai_bytes(out, out + len), ai_bytes(four, four + 4));

    // A larger element whose buffer cannot be had leaves the old one.
    plat_fail_at("mem", 1);
    // 12 bytes exceed the capacity of 10, so this set has to allocate and meets the armed failure.
    // A length up to 10 would reuse the buffer and succeed.
    EXPECT_EQ(wlan_mlme_set_optie(vap, IEEE80211_FRAME_INDEX_PROBE_RESP, out, 12), STATUS_INSUFFICIENT_RESOURCES);
    plat_fail_clear();
    EXPECT_EQ(wlan_mlme_get_optie(vap, IEEE80211_FRAME_INDEX_PROBE_RESP, out, &len, sizeof out), STATUS_SUCCESS);
    EXPECT_EQ(ai_bytes(out, out + len), ai_bytes(four, four + 4));

    // Refusals change nothing; length 0 removes.
    struct row {
        ULONG index;
        const UCHAR *data;
        USHORT len;
        NTSTATUS rc;
    } rows[] = {{6, four, 4, STATUS_INVALID_PARAMETER},
                {IEEE80211_FRAME_INDEX_PROBE_RESP, nullptr, 4, STATUS_INVALID_PARAMETER},
                {IEEE80211_FRAME_INDEX_PROBE_RESP, nullptr, 0, STATUS_SUCCESS}};
    // The removal row has to come last, because the checks below expect the element to be gone.
    // Null data is refused with length 4 and accepted with length 0, where there is nothing to
    // copy.
    for (const row &r : rows)
        EXPECT_EQ(wlan_mlme_set_optie(vap, r.index, r.data, r.len), r.rc) << r.index << "/" << r.len;
    // With nothing stored, zero room is enough, so this is a success and not an overflow.
    EXPECT_EQ(wlan_mlme_get_optie(vap, IEEE80211_FRAME_INDEX_PROBE_RESP, out, &len, 0), STATUS_SUCCESS);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(wlan_mlme_get_optie(vap, 6, out, &len, sizeof out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wlan_mlme_get_additional_ie(vap, out, &len, sizeof out), STATUS_SUCCESS);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(wlan_mlme_set_probereq_ie(vap, 6, four, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wlan_mlme_set_probereq_ie(vap, 5, four, 4), STATUS_SUCCESS);
    EXPECT_EQ(vap->vap_ie_store.probereq.length, 4u);
}

TEST_F(AppIeTest, ChainsAppendTheLastLinkedFirstAndKeepTheirTotals)
{
    wlan_mlme_app_ie_t a = handle(), b = handle();
    const ULONG pr = IEEE80211_FRAME_INDEX_PROBE_RESP;
    ASSERT_EQ(wlan_mlme_app_ie_set(a, pr, kAiA.data(), USHORT(kAiA.size())), STATUS_SUCCESS);
    ASSERT_EQ(wlan_mlme_app_ie_set(b, pr, kAiB.data(), USHORT(kAiB.size())), STATUS_SUCCESS);
    struct step {
        const char *what;
        std::function<void()> act;
        ai_bytes chain;
    };
    const ai_bytes a2 = {221, 1, 0xA2};
    // The steps build on one another, so their order matters; the totals run 9, 5, 9, 7 and 3.
    // Setting length 0 unlinks b but leaves its handle usable, and setting it again puts it at the
    // head. Replacing a's linked blob keeps its place at the tail, where 4 bytes of b and 3 of a2
    // make 7.
    std::vector<step> steps = {
        {"two owners", [] {}, {221, 2, 0xBB, 0xBB, 221, 3, 0xAA, 0xAA, 0xAA}},
        {"b removed", [&] { wlan_mlme_app_ie_set(b, pr, nullptr, 0); }, kAiA},
        {"b again, at the head", [&] { wlan_mlme_app_ie_set(b, pr, kAiB.data(), USHORT(kAiB.size())); },
         {221, 2, 0xBB, 0xBB, 221, 3, 0xAA, 0xAA, 0xAA}},
        {"a shrinks in place", [&] { wlan_mlme_app_ie_set(a, pr, a2.data(), USHORT(a2.size())); },
         {221, 2, 0xBB, 0xBB, 221, 1, 0xA2}},
        {"b deleted while linked", [&] { drop(b); }, a2},
    };
    for (const step &s : steps) {
        s.act();
        EXPECT_EQ(chain(pr), s.chain) << s.what;
        EXPECT_EQ(total(pr), s.chain.size()) << s.what;
    }
    // A probe response carries the chain after the optional element.
    vap->vap_bss->txseqs[16] = 0;
    wlan_mlme_app_ie_t c = handle();
    ASSERT_EQ(wlan_mlme_app_ie_set(c, pr, kAiB.data(), USHORT(kAiB.size())), STATUS_SUCCESS);
    ASSERT_EQ(ieee80211_send_proberesp(vap->vap_bss, kMgtxSta, nullptr, 0), 0);
    ASSERT_EQ(sent.size(), 1u);
    const ai_bytes tail = {221, 2, 0xBB, 0xBB, 221, 1, 0xA2};
    // The last 7 bytes are 4 from c, the newest owner, and 3 from a, which still holds a2.
    EXPECT_EQ(ai_bytes(sent[0].bytes.end() - 7, sent[0].bytes.end()), tail);
    EXPECT_EQ(vap->vap_ie_store.applist[pr].changed, 0u) << "appending clears the changed flag";
    // Deleting the last owner empties the chain.
    drop(a);
    drop(c);
    EXPECT_EQ(total(pr), 0);
    EXPECT_EQ(vap->vap_ie_store.applist[pr].head, nullptr);
    wlan_mlme_app_ie_delete(nullptr);
}

TEST_F(AppIeTest, ChainTotalsNeverWrap)
{
    std::vector<UCHAR> big(65535, 0x11);
    wlan_mlme_app_ie_t a = handle(), b = handle();
    const ULONG ar = IEEE80211_FRAME_INDEX_ASSOC_RESP;
    ASSERT_EQ(wlan_mlme_app_ie_set(a, ar, big.data(), 65535), STATUS_SUCCESS);
    EXPECT_EQ(total(ar), 65535);
    // One byte more would wrap the 16-bit total: refused, nothing changes.
    EXPECT_EQ(wlan_mlme_app_ie_set(b, ar, big.data(), 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(total(ar), 65535);
    // A refused first set must not leave b linked with an empty entry.
    EXPECT_EQ(b->entries[ar].linked, 0u);
    // Replacing a linked blob counts only the difference.
    EXPECT_EQ(wlan_mlme_app_ie_set(a, ar, big.data(), 65535), STATUS_SUCCESS);
    EXPECT_EQ(wlan_mlme_app_ie_set(a, ar, big.data(), 100), STATUS_SUCCESS);
    // 100 from a plus 65435 from b is exactly 65535, the largest total that fits.
    EXPECT_EQ(wlan_mlme_app_ie_set(b, ar, big.data(), 65435), STATUS_SUCCESS);
    EXPECT_EQ(total(ar), 65535);
    // 65535 - 100 + 101 = 65536, one too many, so a must keep its 100-byte blob.
    EXPECT_EQ(wlan_mlme_app_ie_set(a, ar, big.data(), 101), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(total(ar), 65535);
    EXPECT_EQ(a->entries[ar].length, 100u);
    EXPECT_EQ(wlan_mlme_app_ie_set(a, 6, big.data(), 1), STATUS_INVALID_PARAMETER);
}

TEST_F(AppIeTest, AuthenticationIndexIsStoredButNoFrameCarriesIt)
{
    wlan_mlme_app_ie_t a = handle();
    ASSERT_EQ(wlan_mlme_app_ie_set(a, IEEE80211_FRAME_INDEX_AUTH, kAiA.data(), USHORT(kAiA.size())), STATUS_SUCCESS);
    EXPECT_EQ(total(IEEE80211_FRAME_INDEX_AUTH), kAiA.size());
    ieee80211_node *peer = node(vap, kMgtxSta, vap->vap_myaddr);
    ASSERT_EQ(ieee80211_send_auth(peer, 2, 0, nullptr, 0), 0);
    ASSERT_EQ(sent.size(), 1u);
    // A 24-byte header and 6 bytes of fixed fields. Had the stored 5-byte element been appended,
    // the frame would be 35 bytes long.
    EXPECT_EQ(sent[0].bytes.size(), 30u);
}

TEST_F(AppIeTest, ElementAreaOfReceivedFrames)
{
    // The offset is the 24-byte header plus the subtype's fixed fields: 12 for 0x80 and 0x50, 4
    // for 0x00, 10 for 0x20, 6 for 0x10 and 0x30, none for 0x40. A frame that ends right there has
    // an empty area and still gets a pointer; a shorter one gives null. 0xB0 gives null even with
    // 40 bytes.
    struct row {
        ULONG subtype;
        ULONG len;
        long offset; // -1: none
    } rows[] = {
        {0x80, 33, -1}, {0x80, 36, 36}, {0x50, 40, 36}, {0x40, 24, 24}, {0x00, 27, -1}, {0x00, 28, 28},
        {0x20, 33, -1}, {0x20, 34, 34}, {0x10, 29, -1}, {0x10, 30, 30}, {0x30, 31, 30}, {0xB0, 40, -1},
        {0x40, 20, -1},
    };
    UCHAR area[64] = {};
    for (const row &r : rows) {
        wbuf f{};
        f.data = area;
        f.pkt_len = static_cast<USHORT>(r.len);
        const UCHAR *p = ieee80211_get_mgmt_ies(&f, r.subtype);
        if (r.offset < 0)
            EXPECT_EQ(p, nullptr) << r.subtype << "/" << r.len;
        else
            EXPECT_EQ(p, area + r.offset) << r.subtype << "/" << r.len;
    }
}

TEST_F(AppIeTest, VapDetachFreesTheStores)
{
    const UCHAR e[3] = {221, 1, 1};
    ieee80211vap *other = create(IEEE80211_M_STA);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(wlan_mlme_set_optie(other, 0, e, 3), STATUS_SUCCESS);
    ASSERT_EQ(wlan_mlme_set_probereq_ie(other, 0, e, 3), STATUS_SUCCESS);
    // Neither element is removed first, so detaching has to free both the optional element and the
    // probe-request element.
    remove(other);
    // The fixture's leak check sees the buffers returned; a second detach is harmless.
    ieee80211_mlme_app_ie_vdetach(vap);
    ieee80211_mlme_app_ie_vdetach(vap);
}

} // namespace
