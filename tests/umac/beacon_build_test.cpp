// Beacon building and the per-beacon update of an access-point vap: the
// elements as the simulated station reads them, the TIM's partial virtual
// bitmap, the DTIM count, the channel-switch announcement, sequence
// numbers, application elements and the bound of the beacon buffer. After
// every change every position of the layout record must still point at
// its element.
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/include/wbuf_bind.h"
#include "sim/sim_air.h"
#include "sim/sim_ie_parse.h"
#include "sim/sim_pcap_air.h"
#include "tests/umac/vap_fixture.h"
#include "umac/ieee80211_beacon.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_ie.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_output.h"
#include "umac/mlme/ieee80211_mlme_vap.h"

namespace beacon_build_test {

// Number of transmit records in the adapter's free list. TearDown expects the same number back, so
// a beacon that is not completed shows up as a lost buffer.
constexpr ULONG kTxRecords = 4;
// 24 bytes of header, 8 of timestamp, 2 of interval and 2 of capability. The interval therefore
// stands at offset 32, the capability at 34 and the first element at 36.
constexpr ULONG kFixed = 36; // header, timestamp, interval, capability

// Returns a copy, so a frame taken before an update can be compared with the same buffer after it.
std::vector<UCHAR> bb_frame(wbuf *f) { return std::vector<UCHAR>(wbuf_header(f), wbuf_header(f) + wbuf_get_pktlen(f)); }

// The elements of the beacon's body as the simulated station splits them.
std::vector<sim_ie> bb_elements(wbuf *f, std::string *why)
{
    std::vector<sim_ie> out;
    const UCHAR *p = wbuf_header(f);
    const ULONG len = wbuf_get_pktlen(f);
    // The length is tested first because the subtraction is unsigned and would wrap on a short
    // frame. A short or malformed body gives an empty list, which callers treat as the failure;
    // the reason text is filled by the splitter alone.
    if (len < kFixed || !sim_ie_split(p + kFixed, len - kFixed, &out, why))
        out.clear();
    return out;
}

// Gives the first element with that id, or null. The pointer leads into the caller's vector and is
// good only as long as that vector is unchanged.
const sim_ie *bb_find(const std::vector<sim_ie> &ies, UCHAR id)
{
    for (auto &e : ies)
        if (e.id == id)
            return &e;
    return nullptr;
}

int bb_count(const std::vector<sim_ie> &ies, UCHAR id)
{
    int n = 0;
    for (auto &e : ies)
        n += e.id == id;
    return n;
}

// Every position of the layout record at its element; empty when so.
std::string bb_layout_fault(wbuf *f, const ieee80211_beacon_layout &bo, bool ap)
{
    const UCHAR *start = wbuf_header(f);
    const UCHAR *end = start + wbuf_get_pktlen(f);
    // The end of the frame counts as inside, because a position whose part is empty, such as the
    // announcement slot of a beacon without later elements, may stand there.
    auto inside = [&](const UCHAR *p) { return p >= start + kFixed && p <= end; };
    // The element boundaries of the body.
    std::vector<const UCHAR *> bounds;
    // The walk stops at the first element that does not fit in the frame. The last check of this
    // function then finds that the final boundary does not reach the end.
    for (const UCHAR *p = start + kFixed; p + 2 <= end && p + 2 + p[1] <= end; p += 2 + p[1])
        bounds.push_back(p);
    auto boundary = [&](const UCHAR *p) {
        if (p == end)
            return true;
        for (const UCHAR *b : bounds)
            if (b == p)
                return true;
        return false;
    };
    // True when p is the start of an element with this id whose body begins with the given bytes.
    // The end of the frame is ruled out before p[0] is read, and the head bytes are compared with
    // the same bound.
    auto at = [&](const UCHAR *p, UCHAR id, std::vector<UCHAR> head = {}) {
        if (!inside(p) || !boundary(p) || p == end || p[0] != id)
            return false;
        for (size_t i = 0; i < head.size(); ++i)
            if (p + 2 + i >= end || p[2 + i] != head[i])
                return false;
        return true;
    };
    if (bo.cap_pos != start + 34)
        return "cap_pos";
    // In an ad hoc beacon the same field points at the IBSS parameters. This check goes first
    // because the next ones read the length byte behind the pointer.
    if (!at(bo.tim_ie, ap ? IEEE80211_ELEMID_TIM : IEEE80211_ELEMID_IBSSPARMS))
        return "tim_ie";
    if (bo.tim_trailer != bo.tim_ie + 2 + bo.tim_ie[1])
        return "tim_trailer";
    // The element's length also covers the count, period and control bytes, so a length of 4 means
    // one bitmap byte.
    if (ap && bo.tim_len != bo.tim_ie[1] - 3)
        return "tim_len";
    if (bo.tim_trailer_len != end - bo.tim_trailer)
        return "tim_trailer_len";
    // With no announcement in the beacon, this is the place where one would be inserted: an
    // element boundary at or behind the end of the TIM.
    if (!inside(bo.csa_pos) || !boundary(bo.csa_pos) || bo.csa_pos < bo.tim_trailer)
        return "csa_pos";
    if (bo.csa_trailer_len != end - bo.csa_pos)
        return "csa_trailer_len";
    // From here to the HT vendor element a null pointer means that the beacon does not carry the
    // element. A pointer that is set must be exact.
    if (bo.erp_ie && !at(bo.erp_ie, IEEE80211_ELEMID_ERP))
        return "erp_ie";
    if (bo.htcap_ie && !at(bo.htcap_ie, IEEE80211_ELEMID_HTCAP_ANA))
        return "htcap_ie";
    if (bo.htinfo_ie && !at(bo.htinfo_ie, IEEE80211_ELEMID_HTINFO_ANA))
        return "htinfo_ie";
    if (bo.obss_ie && !at(bo.obss_ie, IEEE80211_ELEMID_OBSS_SCAN))
        return "obss_ie";
    if (bo.extcap_ie && !at(bo.extcap_ie, IEEE80211_ELEMID_EXTCAP))
        return "extcap_ie";
    if (bo.wme_ie && !at(bo.wme_ie, IEEE80211_ELEMID_VENDOR, {0x00, 0x50, 0xF2, 0x02, 0x01}))
        return "wme_ie";
    if (bo.htinfo_vendor_ie && !at(bo.htinfo_vendor_ie, IEEE80211_ELEMID_VENDOR, {0x00, 0x90, 0x4C, 52}))
        return "htinfo_vendor_ie";
    // This element is required, unlike the ones above: a null pointer fails here.
    if (!at(bo.vendor_ie, IEEE80211_ELEMID_VENDOR, {0x02, 0x5A, 0x11, 0x01}))
        return "vendor_ie";
    if (!inside(bo.vendor_end) || !boundary(bo.vendor_end) || bo.vendor_end <= bo.vendor_ie)
        return "vendor_end";
    // The application elements begin where the maker elements end and fill the rest of the frame,
    // even when there are none and the length is 0.
    if (bo.app_ie_start != bo.vendor_end || bo.app_ie_start + bo.app_ie_len != end)
        return "app_ie_start/app_ie_len";
    if (!bounds.empty() && bounds.back() + 2 + bounds.back()[1] != end)
        return "element walk";
    return "";
}

} // namespace beacon_build_test

namespace {
using namespace beacon_build_test;

// Gives the device an adapter with a small pool of transmit records and an HT access point on
// channel 6. A test builds the beacon with alloc(), changes something on the vap, calls update()
// on the same frame and layout, and then looks at the bytes. The frame goes back to the pool
// through release(), or in TearDown when the test leaves it.
class BeaconBuildTest : public VapTest {
protected:
    void SetUp() override
    {
        VapTest::SetUp();
        ad = new MP_ADAPTER();
        osb->Adapter = ad;
        MpInitListLock(&ad->TxBufferList);
        // Each record gets its own buffer and a wbuf bound to it, and is queued as free. The
        // adapter must be attached to the device and its list set up before this.
        for (ULONG i = 0; i < kTxRecords; ++i) {
            MP_TX_BUFFER *r = &recs[i];
            r->Adapter = ad;
            r->Buffer = static_cast<UCHAR *>(
                NdisAllocateMemoryWithTagPriority(nullptr, MP_TX_DESC_BUFFER, POOL_TAG("Bcnt"), NormalPoolPriority));
            r->BufferSize = MP_TX_DESC_BUFFER;
            wbuf_init(&r->Wbuf, WBUF_TX, MP_TX_DESC_BUFFER, r);
            InsertTailList(&ad->TxBufferList.Head, &r->Link);
        }
        ic->ic_feature_flags |= IEEE80211_FEAT_HT;
        ic->ic_htcap = 0x104C;
        ic->ic_tx_chainmask = ic->ic_rx_chainmask = 1;
        ic->ic_caps |= IEEE80211_C_WME;
        // The AIFSN differs for each access category (2, 3, 4, 5), so a parameter record written
        // for the wrong one can be noticed: category 2 must read back as 4.
        for (int ac = 0; ac < 4; ++ac)
            ic->ic_wme.wme_chan_params[ac] = ieee80211_wme_ac_params{0, UCHAR(2 + ac), 4, 10, USHORT(ac * 94), 0};
        ap = create(IEEE80211_M_HOSTAP);
        ASSERT_NE(ap, nullptr);
        ap->vap_bsschan = chan(6, IEEE80211_CHAN_HT20 | IEEE80211_CHAN_2GHZ);
        ieee80211_set_current_channel(ic, ap->vap_bsschan);
        ap->vap_flags |= IEEE80211_VAPF_WME;
        ASSERT_EQ(ieee80211_create_bss(ap, reinterpret_cast<const UCHAR *>("wyn-ap"), 6), 0);
        ASSERT_NE(ap->vap_bss, nullptr);
        ap->vap_bss->intval = 100;
        // The TIM rows reach AID 2007: the bitmap is sized for it.
        ieee80211_ap_power_vdetach(ap);
        // The power-save state is detached and attached around the new limit so that the bitmap is
        // allocated for it. AID 2007 is bit 7 of byte 250, which takes 251 bytes.
        ap->vap_max_aid = 2008;
        ieee80211_ap_power_vattach(ap);
    }
    void TearDown() override
    {
        // The beacon holds the bss node and a transmit record, so it is completed while its vap
        // still exists.
        if (frame)
            release();
        // The handles belong to the vap and go before it is deleted.
        for (wlan_mlme_app_ie_t h : handles)
            wlan_mlme_app_ie_delete(h);
        // Deleting a vap changes the list, so the head is read afresh instead of following a link
        // of the deleted one.
        for (ieee80211vap *v = ic->ic_vaps; v; v = ic->ic_vaps)
            wlan_vap_delete(v);
        // Pending work items run before the count, so that a record they still return is included.
        plat_workitems_drain();
        ULONG free = 0;
        for (LIST_ENTRY *e = ad->TxBufferList.Head.Flink; e != &ad->TxBufferList.Head; e = e->Flink)
            ++free;
        EXPECT_EQ(free, kTxRecords) << "a beacon buffer was lost";
        // The buffers are freed after the list has been walked, and before the adapter holding the
        // list is deleted.
        for (auto &r : recs)
            NdisFreeMemory(r.Buffer, MP_TX_DESC_BUFFER, 0);
        osb->Adapter = nullptr;
        delete ad;
        VapTest::TearDown();
    }

    ieee80211_channel *chan(UCHAR ieee, ULONG flags)
    {
        // The flags must be equal, not just contain the wanted bits. Null when the device has no
        // such channel.
        for (int i = 0; i < ic->ic_nchans; ++i)
            if (ic->ic_channels[i].chan_ieee == ieee && ic->ic_channels[i].chan_flags == flags)
                return &ic->ic_channels[i];
        return nullptr;
    }
    void alloc()
    {
        frame = ieee80211_beacon_alloc(ap->vap_bss, &bo);
        ASSERT_NE(frame, nullptr);
        // The layout is checked at every build, so a failure after a later update can be put down
        // to that update.
        ASSERT_EQ(bb_layout_fault(frame, bo, true), "");
    }
    void release()
    {
        ieee80211_tx_status st{};
        // Completing the frame as if it had been sent gives its record back to the pool. The
        // pointer is cleared so that TearDown does not complete it a second time.
        ieee80211_complete_wbuf(frame, &st);
        frame = nullptr;
    }
    // In these tests the result is 1 when the frame's length changed, 0 when it was refreshed in
    // place, and -1 when the beacon is held or stopped and was not updated.
    int update(int mcast = 0) { return ieee80211_beacon_update(ap->vap_bss, &bo, frame, mcast); }
    // A station of the vap with that AID entering (1) or leaving (0) power save.
    void ps(USHORT aid, int set)
    {
        ieee80211_node sta{};
        sta.vap = ap;
        // The id is stored with its flag bits, the form an associated station's node has. The node
        // itself is a temporary on the stack and is gone after the call.
        sta.associd = static_cast<USHORT>(aid | IEEE80211_AID_FLAGS);
        ap->vap_set_tim(&sta, set);
    }
    std::vector<UCHAR> tim()
    {
        return std::vector<UCHAR>(bo.tim_ie, bo.tim_ie + 2 + bo.tim_ie[1]);
    }
    // The vap's optional element for beacons, as a port sets it.
    void set_optie(const std::vector<UCHAR> &ie)
    {
        // An empty vector is passed as a null pointer with length 0, which removes the element.
        ASSERT_EQ(wlan_mlme_set_optie(ap, IEEE80211_FRAME_INDEX_BEACON, ie.empty() ? nullptr : ie.data(),
                                      static_cast<USHORT>(ie.size())),
                  STATUS_SUCCESS);
    }
    wlan_mlme_app_ie_t handle()
    {
        wlan_mlme_app_ie_t h = wlan_mlme_app_ie_create(ap);
        EXPECT_NE(h, nullptr);
        // Kept for TearDown, which deletes what is left. A test that deletes a handle itself must
        // also take it out of this list.
        handles.push_back(h);
        return h;
    }
    void set_app(wlan_mlme_app_ie_t h, ULONG index, const std::vector<UCHAR> &ie)
    {
        ASSERT_EQ(wlan_mlme_app_ie_set(h, index, ie.empty() ? nullptr : ie.data(), static_cast<USHORT>(ie.size())),
                  STATUS_SUCCESS);
    }
    std::vector<UCHAR> app_area() { return std::vector<UCHAR>(bo.app_ie_start, bo.app_ie_start + bo.app_ie_len); }

    MP_ADAPTER *ad = nullptr;
    MP_TX_BUFFER recs[kTxRecords] = {};
    ieee80211vap *ap = nullptr;
    ieee80211_beacon_layout bo{};
    wbuf *frame = nullptr;
    std::vector<wlan_mlme_app_ie_t> handles;
};

TEST_F(BeaconBuildTest, TheStationReadsEveryElementOfAnHtAccessPointBeacon)
{
    alloc();
    const std::vector<UCHAR> f = bb_frame(frame);
    EXPECT_EQ(f[0], 0x80);
    EXPECT_EQ(std::vector<UCHAR>(f.begin() + 4, f.begin() + 10), std::vector<UCHAR>(6, 0xFF));
    EXPECT_EQ(0, std::memcmp(&f[10], ap->vap_myaddr, 6));
    EXPECT_EQ(0, std::memcmp(&f[16], ap->vap_bss->bssid, 6));
    EXPECT_EQ(f[32] | f[33] << 8, 100);
    // The two low bits are ESS and IBSS; an access point must set the first and leave the second
    // clear.
    EXPECT_EQ((f[34] | f[35] << 8) & 0x3, IEEE80211_CAPINFO_ESS);
    EXPECT_EQ(wbuf_get_node(frame), ap->vap_bss) << "the frame holds the bss node";

    std::string why;
    auto ies = bb_elements(frame, &why);
    ASSERT_FALSE(ies.empty()) << why;
    std::vector<UCHAR> ids;
    for (auto &e : ies)
        ids.push_back(e.id);
    // The order is part of the check. The first of the two vendor elements is the WMM parameter
    // element, parsed below as ies[10]; the maker's own comes last.
    EXPECT_EQ(ids, (std::vector<UCHAR>{0, 1, 3, 5, 42, 50, 45, 61, 74, 127, 221, 221}));
    EXPECT_EQ(std::string(ies[0].body.begin(), ies[0].body.end()), "wyn-ap");
    EXPECT_EQ(ies[2].body, std::vector<UCHAR>{6});
    // DTIM count 0, period 1, control 0 and a single zero bitmap byte: the smallest TIM, sent when
    // nobody is dozing.
    EXPECT_EQ(ies[3].body, (std::vector<UCHAR>{0, 1, 0, 0}));
    std::vector<UCHAR> rates;
    ASSERT_TRUE(sim_parse_rates(ies[1].body, &rates, &why)) << why;
    sim_htcap htcap;
    ASSERT_TRUE(sim_parse_htcap(bb_find(ies, 45)->body, &htcap, &why)) << why;
    EXPECT_EQ(htcap.mcs[0], 0xFF);
    sim_htop htop;
    ASSERT_TRUE(sim_parse_htop(bb_find(ies, 61)->body, &htop, &why)) << why;
    EXPECT_EQ(htop.primary, 6);
    sim_wmm wmm;
    ASSERT_TRUE(sim_parse_wmm(ies[10].body, &wmm, &why)) << why;
    EXPECT_EQ(wmm.subtype, 1);
    EXPECT_EQ(wmm.ac[2].aifsn, 4);
    // The parser's description of an element starts with "refused" when it rejects it, so no
    // element may be described that way.
    for (auto &e : ies)
        EXPECT_EQ(sim_ie_describe(e).rfind("refused", 0), std::string::npos) << sim_ie_describe(e);
}

// HT Capabilities and HT Operation only from a vap that may use HT: a
// legacy-mode vap, or a WEP or TKIP-only vap on a device that keeps those
// ciphers off HT, beacons without them even on an HT channel.
TEST_F(BeaconBuildTest, OnlyAVapAllowedHtBeaconsHtElements)
{
    // Cipher sets are masks with one bit per cipher number, which lets a row combine TKIP with
    // CCMP.
    constexpr ULONG wep = 1u << IEEE80211_CIPHER_WEP, tkip = 1u << IEEE80211_CIPHER_TKIP,
                    ccmp = 1u << IEEE80211_CIPHER_AES_CCM;
    struct row {
        const char *name;
        ULONG mode; // 0: the bss channel's own
        int privacy;
        ULONG ciphers;
        bool weptkip_ht; // the device allows HT with WEP and TKIP
        bool ht;
    } rows[] = {
        {"open", 0, 0, 0, false, true},
        {"CCMP", 0, 1, ccmp, false, true},
        {"TKIP with CCMP", 0, 1, tkip | ccmp, false, true},
        {"WEP", 0, 1, wep, false, false},
        {"TKIP only", 0, 1, tkip, false, false},
        {"WEP, allowed by the device", 0, 1, wep, true, true},
        {"TKIP only, allowed by the device", 0, 1, tkip, true, true},
        {"11g vap", IEEE80211_MODE_11G, 0, 0, false, false},
        {"11b vap", IEEE80211_MODE_11B, 0, 0, false, false},
    };
    const ULONG own_mode = ap->vap_cur_mode;
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Mode, privacy, ciphers and the device's permission are all set anew for each row, so the
        // rows do not depend on their order.
        ap->vap_cur_mode = r.mode ? r.mode : own_mode;
        if (r.privacy)
            ap->vap_ic_flags |= IEEE80211_F_PRIVACY;
        else
            ap->vap_ic_flags &= ~IEEE80211_F_PRIVACY;
        ap->vap_rsn.ucastciphers = r.ciphers;
        if (r.weptkip_ht)
            ic->ic_feature_flags |= IEEE80211_FEAT_WEPTKIP_HT;
        else
            ic->ic_feature_flags &= ~IEEE80211_FEAT_WEPTKIP_HT;
        alloc();
        std::string why;
        auto ies = bb_elements(frame, &why);
        ASSERT_FALSE(ies.empty()) << why;
        EXPECT_EQ(bb_count(ies, IEEE80211_ELEMID_HTCAP_ANA), r.ht ? 1 : 0);
        EXPECT_EQ(bb_count(ies, IEEE80211_ELEMID_HTINFO_ANA), r.ht ? 1 : 0);
        // A missing element must leave a null pointer in the layout as well, or a later update
        // would write to a place that is not its own.
        EXPECT_EQ(bo.htcap_ie != nullptr, r.ht);
        EXPECT_EQ(bo.htinfo_ie != nullptr, r.ht);
        // The per-beacon refresh keeps to the same gate.
        const std::vector<UCHAR> before = bb_frame(frame);
        update();
        std::vector<UCHAR> after = bb_frame(frame);
        if (!r.ht) {
            // Only the sequence number moves.
            after[22] = before[22];
            // The sequence control is copied back from the earlier frame. Whatever still differs
            // is a change the update should not have made in a beacon without HT.
            after[23] = before[23];
            EXPECT_EQ(after, before);
        }
        EXPECT_EQ(bb_layout_fault(frame, bo, true), "");
        release();
    }
    ap->vap_cur_mode = own_mode;
}

// Stations in power save by AID; the TIM's bitmap control and partial
// virtual bitmap as the beacon carries them.
TEST_F(BeaconBuildTest, TimPartialVirtualBitmap)
{
    // An AID is bit AID % 8 of byte AID / 8, and the bitmap starts at an even byte. AID 9 is bit 1
    // of byte 1, so byte 0 is sent too. AID 17 is bit 1 of byte 2, so the offset is 2 and one byte
    // is enough. AIDs 17 and 40 span bytes 2 to 5. The offset can be compared with the whole
    // control byte because the multicast bit is 0 here.
    struct row {
        const char *name;
        std::vector<USHORT> aids;
        ULONG extra_pending; // stations counted without a bit
        UCHAR offset;
        std::vector<UCHAR> bitmap;
    } rows[] = {
        {"none", {}, 0, 0, {0}},
        {"AID 9", {9}, 0, 0, {0x00, 0x02}},
        {"AID 17", {17}, 0, 2, {0x02}},
        {"AIDs 9 and 17", {9, 17}, 0, 0, {0x00, 0x02, 0x02}},
        {"AIDs 17 and 40", {17, 40}, 0, 2, {0x02, 0x00, 0x00, 0x01}},
        {"empty bitmap with counted stations", {}, 2, 0, {0}},
        {"AID 2007", {2007}, 0, 250, {0x80}},
    };
    alloc();
    // The length with the smallest TIM, which already has one bitmap byte; this is why the
    // expected lengths add the bitmap's size less one.
    const ULONG base = wbuf_get_pktlen(frame);
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        for (USHORT a : r.aids)
            ps(a, 1);
        // These stations are counted as pending without having a bit. The change mark is set by
        // hand because no station passed through the TIM function.
        ap->vap_ps_pending += r.extra_pending;
        ap->vap_tim_changed = 1;
        const int grew = update();
        EXPECT_EQ(grew, r.bitmap.size() != 1 ? 1 : 0);
        std::vector<UCHAR> want = {5, UCHAR(3 + r.bitmap.size()), 0, 1, r.offset};
        want.insert(want.end(), r.bitmap.begin(), r.bitmap.end());
        EXPECT_EQ(tim(), want);
        EXPECT_EQ(wbuf_get_pktlen(frame), base + r.bitmap.size() - 1);
        EXPECT_EQ(bb_layout_fault(frame, bo, true), "");
        // The bits are taken back one by one, and the element must shrink to its first form, so
        // each row starts from the same frame.
        for (USHORT a : r.aids)
            ps(a, 0);
        ap->vap_ps_pending -= r.extra_pending;
        ap->vap_tim_changed = 1;
        update();
        EXPECT_EQ(tim(), (std::vector<UCHAR>{5, 4, 0, 1, 0, 0})) << "back to one byte";
        EXPECT_EQ(wbuf_get_pktlen(frame), base);
        EXPECT_EQ(bb_layout_fault(frame, bo, true), "");
    }
}

TEST_F(BeaconBuildTest, DtimCountAndMulticastBit)
{
    // With period 3 the count runs 2, 1, 0 and starts over. The multicast bit follows the argument
    // only at count 0, which is beacons 2 and 5. With period 1 each beacon is a DTIM beacon and
    // carries the bit.
    struct row {
        UCHAR period;
        int mcast;
        std::vector<UCHAR> counts;
        std::vector<UCHAR> mcast_bits;
    } rows[] = {
        {3, 1, {2, 1, 0, 2, 1, 0}, {0, 0, 1, 0, 0, 1}},
        {3, 0, {2, 1, 0, 2, 1, 0}, {0, 0, 0, 0, 0, 0}},
        {1, 1, {0, 0, 0}, {1, 1, 1}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "period " << int(r.period) << " mcast " << r.mcast);
        ap->vap_dtim_period = r.period;
        alloc();
        for (size_t i = 0; i < r.counts.size(); ++i) {
            update(r.mcast);
            EXPECT_EQ(bo.tim_ie[3], r.period);
            EXPECT_EQ(bo.tim_ie[2], r.counts[i]) << "beacon " << i;
            EXPECT_EQ(bo.tim_ie[4] & 1, r.mcast_bits[i]) << "beacon " << i;
        }
        release();
    }
}

TEST_F(BeaconBuildTest, SequenceNumbersStayAbove255)
{
    // The counter is cut to 12 bits and raised to at least 256 before use, and the number sent
    // plus one is stored. 4096 cuts to 0 and 0x1100 to 256, and both send 256. 4095 is sent as it
    // is and leaves 4096, which is cut at the following beacon.
    struct row {
        USHORT txseq, sent, next;
    } rows[] = {{0, 256, 257}, {255, 256, 257}, {256, 256, 257}, {1000, 1000, 1001}, {4095, 4095, 4096},
                {4096, 256, 257}, {0x1100, 256, 257}};
    alloc();
    for (auto &r : rows) {
        ap->vap_bss->mgmt_txseq = r.txseq;
        update();
        const UCHAR *h = wbuf_header(frame);
        // The sequence number is the upper 12 bits of the little-endian field at offset 22; the
        // low four are the fragment number.
        EXPECT_EQ((h[22] | h[23] << 8) >> 4, r.sent) << r.txseq;
        EXPECT_EQ(ap->vap_bss->mgmt_txseq, r.next) << r.txseq;
    }
    ap->vap_bss->mgmt_txseq = 4095;
    update();
    update();
    const UCHAR *h = wbuf_header(frame);
    EXPECT_EQ((h[22] | h[23] << 8) >> 4, 256) << "4095 wraps to 256";
}

// A switch to channel 11 announced with count 5: the element goes in once
// (5 bytes), counts down while the TIM before it grows and shrinks, and the
// switch rebuilds the beacon for the new channel.
TEST_F(BeaconBuildTest, ChannelSwitchAnnouncementCountsDownAndSwitches)
{
    ic->ic_feature_flags |= IEEE80211_FEAT_SPECTRUM_MGMT;
    alloc();
    // AID 9 dozes from the start, so the TIM already has two bitmap bytes when the announcement is
    // placed behind it.
    ps(9, 1);
    update();
    ASSERT_EQ(bo.tim_len, 2);
    const ULONG base = wbuf_get_pktlen(frame);
    ASSERT_EQ(wlan_set_chanswitch(ap, 11, 5), 0);
    // Each step is one beacon and builds on the last. The first adds the five bytes with count 5.
    // In the third AID 17 makes the TIM one byte longer, which moves the announcement while its
    // count goes to 3; the fourth moves it back with count 2. After count 1 the last step
    // switches, and the length returns to the base.
    struct step {
        int aid17; // 1 enters power save, -1 leaves, 0 nothing
        int result;
        ULONG len;
        int count; // -1: no announcement
    } steps[] = {{0, 1, base + 5, 5},      {0, 0, base + 5, 4},  {1, 1, base + 1 + 5, 3},
                 {-1, 1, base + 5, 2},     {0, 0, base + 5, 1},  {0, 1, base, -1}};
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        SCOPED_TRACE(testing::Message() << "beacon " << i);
        if (steps[i].aid17)
            ps(17, steps[i].aid17 > 0);
        EXPECT_EQ(update(), steps[i].result);
        EXPECT_EQ(wbuf_get_pktlen(frame), steps[i].len);
        EXPECT_EQ(bb_layout_fault(frame, bo, true), "");
        std::string why;
        auto ies = bb_elements(frame, &why);
        ASSERT_FALSE(ies.empty()) << why;
        const sim_ie *csa = bb_find(ies, IEEE80211_ELEMID_CHANSWITCHANN);
        if (steps[i].count < 0) {
            EXPECT_EQ(csa, nullptr);
        } else {
            ASSERT_NE(csa, nullptr);
            // The body holds the switch mode 1, the new channel 11 and the count that is left.
            EXPECT_EQ(csa->body, (std::vector<UCHAR>{1, 11, UCHAR(steps[i].count)}));
            EXPECT_EQ(bo.csa_pos[0], IEEE80211_ELEMID_CHANSWITCHANN);
        }
    }
    EXPECT_EQ(ap->vap_bsschan->chan_ieee, 11);
    // The device must have moved to the new channel together with the vap, and both marks of a
    // pending switch must be gone.
    EXPECT_EQ(ic->ic_curchan, ap->vap_bsschan);
    EXPECT_EQ(ic->ic_flags & IEEE80211_F_CHANSWITCH, 0u);
    EXPECT_EQ(ap->vap_csa_announcing, 0);
    std::string why;
    auto ies = bb_elements(frame, &why);
    ASSERT_NE(bb_find(ies, IEEE80211_ELEMID_DSPARMS), nullptr);
    EXPECT_EQ(bb_find(ies, IEEE80211_ELEMID_DSPARMS)->body, std::vector<UCHAR>{11});
    // The first body byte of HT Operation is the primary channel, so it has to change along with
    // the DS parameter element.
    EXPECT_EQ(bb_find(ies, IEEE80211_ELEMID_HTINFO_ANA)->body[0], 11);
    EXPECT_EQ(tim(), (std::vector<UCHAR>{5, 5, 0, 1, 0, 0x00, 0x02})) << "the station's bit survives the rebuild";
}

// A switch announced with count 0 happens at the next beacon; the count
// byte never goes below 0.
TEST_F(BeaconBuildTest, ChannelSwitchWithCountZero)
{
    ic->ic_feature_flags |= IEEE80211_FEAT_SPECTRUM_MGMT;
    alloc();
    const ULONG base = wbuf_get_pktlen(frame);
    ASSERT_EQ(wlan_set_chanswitch(ap, 11, 0), 0);
    // The announcement still goes out in one beacon with count 0; the switch comes with the second
    // update, which takes the element out again.
    EXPECT_EQ(update(), 1);
    ASSERT_EQ(bo.csa_pos[0], IEEE80211_ELEMID_CHANSWITCHANN);
    EXPECT_EQ(bo.csa_pos[4], 0);
    EXPECT_EQ(update(), 1);
    EXPECT_EQ(wbuf_get_pktlen(frame), base);
    EXPECT_EQ(ap->vap_bsschan->chan_ieee, 11);
    EXPECT_EQ(bb_layout_fault(frame, bo, true), "");
}

// The beacon's optional element and application elements set through the
// stores: each list goes in whole or, when it would overflow the beacon
// buffer, not at all.
TEST_F(BeaconBuildTest, ApplicationElementsGrowAndShrink)
{
    alloc();
    wlan_mlme_app_ie_t h = handle();
    const ULONG base = wbuf_get_pktlen(frame);
    // Twelve well-formed elements of 200 bytes each. The list is valid in itself, so its size is
    // the one ground for leaving it out.
    std::vector<UCHAR> big(2400, 0);
    for (size_t i = 0; i + 2 <= big.size(); i += 200)
        big[i] = 221, big[i + 1] = 198;
    const std::vector<UCHAR> small = {221, 4, 0x02, 0x11, 0x22, 0x01};
    const std::vector<UCHAR> other = {221, 3, 0x02, 0x33, 0x44};
    // Each result is relative to the row before. The oversized list after "none" gives 0 because
    // the beacon stays without elements. In the last two rows one list is too large and the other
    // still goes in, whichever store it came from.
    struct row {
        const char *name;
        std::vector<UCHAR> opt, app;
        int result;
        std::vector<UCHAR> area; // what the beacon carries behind the maker elements
    } rows[] = {
        {"vendor element", small, {}, 1, small},
        {"the same again", small, {}, 0, small},
        {"both lists", small, other, 1, {221, 4, 0x02, 0x11, 0x22, 0x01, 221, 3, 0x02, 0x33, 0x44}},
        {"none", {}, {}, 1, {}},
        {"too large for the buffer", big, {}, 0, {}},
        {"too large beside a small one", small, big, 1, small},
        {"a small one beside one too large", big, other, 1, other},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        set_optie(r.opt);
        set_app(h, IEEE80211_FRAME_INDEX_BEACON, r.app);
        EXPECT_EQ(update(), r.result);
        EXPECT_EQ(app_area(), r.area);
        // The base length was taken without stored elements: with both lists in place the frame is
        // 6 + 5 = 11 bytes longer.
        EXPECT_EQ(wbuf_get_pktlen(frame), base + r.area.size());
        EXPECT_LE(wbuf_get_pktlen(frame), IEEE80211_BEACON_ROOM);
        EXPECT_EQ(bb_layout_fault(frame, bo, true), "");
    }
}

// Elements set for beacons follow the maker elements: the optional element,
// then the application elements, the last one set first. Each way of
// removing one takes it out of the next beacon; elements for other frames
// never reach the beacon.
TEST_F(BeaconBuildTest, StoredElementsGoInAndOutOfTheNextBeacon)
{
    const std::vector<UCHAR> opt = {221, 4, 0x02, 0x11, 0x22, 0x01};
    const std::vector<UCHAR> first = {221, 3, 0x02, 0x33, 0x01};
    const std::vector<UCHAR> second = {221, 3, 0x02, 0x33, 0x02};
    const std::vector<UCHAR> probe = {221, 3, 0x02, 0x44, 0x03};
    wlan_mlme_app_ie_t h1 = handle();
    wlan_mlme_app_ie_t h2 = handle();
    // This handle holds a probe-response element throughout and later gets a beacon element too,
    // so the two frame kinds must be kept apart within one handle.
    set_app(h1, IEEE80211_FRAME_INDEX_PROBE_RESP, probe);
    set_optie(first);
    alloc();
    ASSERT_EQ(app_area(), first) << "the beacon is built with the stored elements";
    // The beacon was built with one element already stored, so its five bytes are taken off to get
    // the length without any.
    const ULONG base = wbuf_get_pktlen(frame) - static_cast<ULONG>(first.size());

    auto cat = [](std::initializer_list<std::vector<UCHAR>> parts) {
        std::vector<UCHAR> v;
        for (auto &p : parts)
            v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    // The steps add up: each changes one store and leaves the others, and the area is what the
    // next beacon must then carry.
    struct step {
        const char *name;
        std::function<void()> change;
        std::vector<UCHAR> area;
    } steps[] = {
        {"optional element replaced", [&] { set_optie(opt); }, opt},
        {"first handle", [&] { set_app(h1, IEEE80211_FRAME_INDEX_BEACON, first); }, cat({opt, first})},
        {"second handle goes before it", [&] { set_app(h2, IEEE80211_FRAME_INDEX_BEACON, second); },
         cat({opt, second, first})},
        {"second handle's element removed", [&] { set_app(h2, IEEE80211_FRAME_INDEX_BEACON, {}); },
         cat({opt, first})},
        {"optional element removed", [&] { set_optie({}); }, first},
        {"first handle deleted", [&] {
             wlan_mlme_app_ie_delete(h1);
             // The handle is gone, so it leaves the list as well; TearDown would otherwise delete
             // it again.
             std::erase(handles, h1);
         }, {}},
    };
    for (auto &st : steps) {
        SCOPED_TRACE(st.name);
        st.change();
        update();
        EXPECT_EQ(app_area(), st.area);
        EXPECT_EQ(wbuf_get_pktlen(frame), base + st.area.size());
        EXPECT_EQ(bb_layout_fault(frame, bo, true), "");
        std::string why;
        auto ies = bb_elements(frame, &why);
        ASSERT_FALSE(ies.empty()) << why;
        // This reads the tail of the frame itself, not the layout's pointers, so it also holds the
        // layout's idea of the area against the bytes.
        EXPECT_EQ(std::vector<UCHAR>(wbuf_header(frame) + wbuf_get_pktlen(frame) - st.area.size(),
                                     wbuf_header(frame) + wbuf_get_pktlen(frame)),
                  st.area)
            << "the stored elements end the beacon";
        // A parsed element's body comes without id and length, hence the comparison from the third
        // byte of the stored one.
        for (auto &e : ies)
            EXPECT_FALSE(e.id == 221 && e.body == std::vector<UCHAR>(probe.begin() + 2, probe.end()))
                << "a probe-response element in the beacon";
    }
}

// Application elements that fill the buffer, then the largest TIM and an
// announcement: the frame stays inside the buffer, the layout whole.
TEST_F(BeaconBuildTest, NothingIsWrittenPastTheBeaconBuffer)
{
    ic->ic_feature_flags |= IEEE80211_FEAT_SPECTRUM_MGMT;
    alloc();
    // Leaves 8 bytes free behind the application elements, so that a later change has to compete
    // for them.
    const ULONG fill = IEEE80211_BEACON_ROOM - wbuf_get_pktlen(frame) - 8;
    std::vector<UCHAR> app(fill, 0);
    for (ULONG at = 0; at < fill;) {
        const ULONG rem = fill - at;
        // The area is cut into elements with at most 255 body bytes. An element needs two header
        // bytes, so one byte left over could not be filled. With 258 bytes left, a body of 255
        // would leave 1; it is shortened to 254, and the last 2 bytes become an element with an
        // empty body.
        ULONG n = std::min<ULONG>(255, rem - 2);
        if (rem - 2 - n == 1)
            n--; // never leave a single byte

        app[at] = 221, app[at + 1] = static_cast<UCHAR>(n);
        at += 2 + n;
    }
    set_optie(app);
    EXPECT_EQ(update(), 1);
    ps(1, 1);
    // AIDs 1 and 2007 together would need bitmap bytes 0 to 250, which is 250 more than the single
    // byte present, while 8 are free.
    ps(2007, 1);
    ASSERT_EQ(wlan_set_chanswitch(ap, 11, 3), 0);
    update();
    EXPECT_LE(wbuf_get_pktlen(frame), IEEE80211_BEACON_ROOM);
    EXPECT_EQ(bb_layout_fault(frame, bo, true), "");
    EXPECT_EQ(bo.tim_ie[4], 0) << "offset";
    // The bitmap is cut at its far end: it still starts at byte 0, where AID 1 is bit 1.
    EXPECT_EQ(bo.tim_ie[5], 0x02) << "AID 1 kept at the low end";
    update();
    EXPECT_LE(wbuf_get_pktlen(frame), IEEE80211_BEACON_ROOM);
    EXPECT_EQ(bb_layout_fault(frame, bo, true), "");
    // An announcement that cannot be placed is given up instead of staying pending.
    EXPECT_EQ(ap->vap_csa_announcing, 0) << "no room for the announcement";
}

TEST_F(BeaconBuildTest, AnRsnApplicationElementReplacesTheVapsOwn)
{
    ap->vap_ic_flags |= IEEE80211_F_PRIVACY;
    ap->vap_rsn.authmodes = IEEE80211_AUTHMODE_RSN;
    ap->vap_rsn.ucastciphers = 1u << IEEE80211_CIPHER_AES_CCM;
    ap->vap_rsn.mcastciphers = 1u << IEEE80211_CIPHER_AES_CCM;
    ap->vap_rsn.keymgmt = IEEE80211_KEYMGMT_PSK;
    // The bss node has its own copy of the security settings, so it is given the vap's after they
    // are changed.
    ap->vap_bss->rsn = ap->vap_rsn;
    // The capability value 0x000C marks this element. The one the vap builds itself does not have
    // it, so the test can tell which of the two the beacon carries.
    const std::vector<UCHAR> rsn = sim_ie_rsn(sim_suite(SIM_OUI_IEEE, 4), {sim_suite(SIM_OUI_IEEE, 4)},
                                              {sim_suite(SIM_OUI_IEEE, 2)}, 0x000C);
    wlan_mlme_app_ie_t h = handle();
    struct row {
        const char *name;
        bool opt, app; // where the RSN element is stored
    } rows[] = {{"own", false, false}, {"optional element", true, false}, {"application element", false, true}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        set_optie(r.opt ? rsn : std::vector<UCHAR>{});
        set_app(h, IEEE80211_FRAME_INDEX_BEACON, r.app ? rsn : std::vector<UCHAR>{});
        // The beacon is built anew for each row, since the choice between the own and the stored
        // element is checked at the build.
        alloc();
        std::string why;
        auto ies = bb_elements(frame, &why);
        ASSERT_FALSE(ies.empty()) << why;
        // Exactly one: the stored element takes the place of the vap's own and is not added to it.
        EXPECT_EQ(bb_count(ies, IEEE80211_ELEMID_RSN), 1);
        sim_rsn parsed;
        ASSERT_TRUE(sim_parse_rsn(bb_find(ies, IEEE80211_ELEMID_RSN)->body, &parsed, &why)) << why;
        EXPECT_EQ(parsed.has_caps && parsed.caps == 0x000C, r.opt || r.app);
        release();
    }
}

TEST_F(BeaconBuildTest, HeldOrStoppedBeaconsAreNotUpdated)
{
    alloc();
    // Holding and stopping are tried separately, and each alone must refuse the update. With both
    // taken back the same frame can be updated again.
    ieee80211_vap_ps_hold_update(ap, 1);
    EXPECT_EQ(update(), -1);
    ieee80211_vap_ps_hold_update(ap, 0);
    ap->vap_beacon_stop = 1;
    EXPECT_EQ(update(), -1);
    ap->vap_beacon_stop = 0;
    EXPECT_EQ(update(), 0);
}

TEST_F(BeaconBuildTest, TheVapKeepsACopyOfItsBeacon)
{
    EXPECT_TRUE(ieee80211_vap_beacon_copy_enabled(ap)) << "an AP vap keeps its beacon";
    ULONG length = 9;
    UCHAR out[IEEE80211_BEACON_COPY_LEN];
    EXPECT_EQ(wlan_mlme_get_beacon_copy(ap, sizeof out, &length, out), IEEE80211_E_NOTAVAIL) << "nothing stored yet";
    alloc();
    // The copy is stored by the build itself, before any update, and must match the frame byte for
    // byte.
    ASSERT_NE(ap->vap_beacon_copy, nullptr);
    EXPECT_EQ(std::vector<UCHAR>(ap->vap_beacon_copy, ap->vap_beacon_copy + ap->vap_beacon_copy_len),
              bb_frame(frame));
    set_optie({221, 4, 0x02, 0x11, 0x22, 0x01});
    update();
    EXPECT_EQ(std::vector<UCHAR>(ap->vap_beacon_copy, ap->vap_beacon_copy + ap->vap_beacon_copy_len),
              bb_frame(frame))
        << "refreshed with the new elements";

    // Read back by the vap's owner: whole, or its length when short.
    const std::vector<UCHAR> stored = bb_frame(frame);
    // A buffer larger than the beacon is accepted, and length returns how many bytes were written.
    ASSERT_EQ(wlan_mlme_get_beacon_copy(ap, sizeof out, &length, out), 0);
    EXPECT_EQ(std::vector<UCHAR>(out, out + length), stored);
    // Cleared so that the value checked below must come from the failing call: with a buffer one
    // byte short it reports the size that is needed.
    length = 0;
    EXPECT_EQ(wlan_mlme_get_beacon_copy(ap, ULONG(stored.size() - 1), &length, out), IEEE80211_E_NOMEM);
    EXPECT_EQ(length, stored.size());
    // A station vap has no beacon to give.
    ieee80211vap *sta = create(IEEE80211_M_STA);
    ASSERT_NE(sta, nullptr);
    EXPECT_FALSE(ieee80211_vap_beacon_copy_enabled(sta));
    EXPECT_EQ(wlan_mlme_get_beacon_copy(sta, sizeof out, &length, out), IEEE80211_E_NOTAVAIL);
}

TEST_F(BeaconBuildTest, AnAdHocVapSendsItsIbssParameters)
{
    ieee80211vap *ibss = create(IEEE80211_M_IBSS);
    ASSERT_NE(ibss, nullptr);
    ibss->vap_bsschan = ap->vap_bsschan;
    ASSERT_EQ(ieee80211_create_bss(ibss, reinterpret_cast<const UCHAR *>("wyn-adhoc"), 9), 0);
    // The ad hoc beacon gets a layout of its own, separate from the fixture's, and is completed by
    // the test, because TearDown releases only the fixture's frame.
    ieee80211_beacon_layout ibo{};
    wbuf *f = ieee80211_beacon_alloc(ibss->vap_bss, &ibo);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(bb_layout_fault(f, ibo, false), "");
    EXPECT_EQ(ibo.tim_len, 0);
    EXPECT_EQ((wbuf_header(f)[34]) & 0x3, IEEE80211_CAPINFO_IBSS);
    // Asking for multicast changes nothing here, since there is no TIM; the IBSS parameters stay
    // at an ATIM window of 0.
    EXPECT_EQ(ieee80211_beacon_update(ibss->vap_bss, &ibo, f, 1), 0);
    EXPECT_EQ(std::vector<UCHAR>(ibo.tim_ie, ibo.tim_ie + 4), (std::vector<UCHAR>{6, 2, 0, 0}));
    ieee80211_tx_status st{};
    ieee80211_complete_wbuf(f, &st);

    // In ad hoc access-point mode (the miniport's test switch) the vap
    // beacons as an ESS under its own address.
    static const UCHAR other[6] = {0x02, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A};
    // The BSSID is made different from the vap's own address, or the address check below could not
    // tell which of them was used.
    std::memcpy(ibss->vap_bss->bssid, other, 6);
    ic->ic_adhoc_ap_mode = 1;
    f = ieee80211_beacon_alloc(ibss->vap_bss, &ibo);
    // The switch is on just for the build, so the rest of the test and the teardown run in the
    // normal mode.
    ic->ic_adhoc_ap_mode = 0;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(wbuf_header(f)[34] & 0x3, IEEE80211_CAPINFO_ESS);
    EXPECT_EQ(0, std::memcmp(wbuf_header(f) + 16, ibss->vap_myaddr, 6));
    ieee80211_complete_wbuf(f, &st);
}

// What a vap's flag word says, its beacons announce: privacy (vap
// parameter 30, which the cipher settings set too) in the capability of
// every beacon, and a hidden SSID (parameter 33) as an empty SSID element.
TEST_F(BeaconBuildTest, BeaconsAnnounceThePrivacyAndTheHiddenSsidOfTheVapsFlagWord)
{
    const struct {
        const char *name;
        ULONG param;
        USHORT privacy;
        size_t ssid_len;
    } rows[] = {
        {"open", 0, 0, 6},
        {"privacy", 30, IEEE80211_CAPINFO_PRIVACY, 6},
        {"hidden SSID", 33, 0, 0},
    };
    // Reads the capability through the layout's position, so it looks at the frame of the current
    // row.
    auto privacy = [this] { return USHORT(bo.cap_pos[0] | bo.cap_pos[1] << 8) & IEEE80211_CAPINFO_PRIVACY; };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.param) {
            ASSERT_EQ(wlan_set_param(ap, r.param, 1), 0);
        }
        alloc();
        EXPECT_EQ(privacy(), r.privacy);
        std::string why;
        auto ies = bb_elements(frame, &why);
        ASSERT_FALSE(ies.empty()) << why;
        EXPECT_EQ(ies[0].id, 0);
        EXPECT_EQ(ies[0].body.size(), r.ssid_len);
        // A result below 0 would mean that the beacon was not updated, and the capability check
        // after it would prove nothing.
        EXPECT_GE(update(), 0);
        EXPECT_EQ(privacy(), r.privacy) << "the update recomputes the capability";
        release();
        // The setting is taken back, so that the hidden SSID row does not also show privacy.
        if (r.param)
            wlan_set_param(ap, r.param, 0);
    }
}

// Each beacon of a TIM change and a channel-switch countdown, written to an
// air capture as the simulated air writes it: the capture reads back as
// radiotap records whose beacons the station parses without a refusal.
TEST_F(BeaconBuildTest, BeaconsInTheAirCaptureDecodeCleanly)
{
    ic->ic_feature_flags |= IEEE80211_FEAT_SPECTRUM_MGMT;
    alloc();
    std::FILE *cap = std::tmpfile();
    ASSERT_NE(cap, nullptr);
    ASSERT_TRUE(sim_pcap_air_begin(cap));
    std::vector<std::vector<UCHAR>> sent;
    // AID 9 dozes in beacons 2 and 3. The announcement goes in at beacon 3 with count 3, reads 2
    // and 1 in the next two, and beacon 6 is the first after the switch. The multicast argument
    // alternates.
    for (int n = 0; n < 8; ++n) {
        if (n == 2)
            ps(9, 1);
        if (n == 3) {
            ASSERT_EQ(wlan_set_chanswitch(ap, 11, 3), 0);
        }
        if (n == 4)
            ps(9, 0);
        update(n & 1);
        sim_air_frame fr;
        // A copy is kept for the comparison, since the next update changes the same buffer.
        fr.bytes = bb_frame(frame);
        sim_pcap_air_write(cap, fr);
        sent.push_back(fr.bytes);
    }
    std::fflush(cap);
    // The file was written through the same stream, so it is flushed and rewound before it is read
    // back.
    std::rewind(cap);
    std::vector<UCHAR> file;
    for (int c; (c = std::fgetc(cap)) != EOF;)
        file.push_back(static_cast<UCHAR>(c));
    std::fclose(cap);
    auto le32 = [&](size_t at) {
        return ULONG(file[at]) | ULONG(file[at + 1]) << 8 | ULONG(file[at + 2]) << 16 | ULONG(file[at + 3]) << 24;
    };
    // A capture starts with a 24-byte file header whose last four bytes, at offset 20, are the
    // link type.
    ASSERT_GE(file.size(), 24u);
    EXPECT_EQ(le32(20), SIM_PCAP_LINKTYPE_RADIOTAP);
    size_t at = 24, records = 0;
    while (at + 16 <= file.size()) {
        SCOPED_TRACE(testing::Message() << "record " << records);
        // Each record has a 16-byte header with the captured length at offset 8. That length
        // covers the radiotap header and the frame.
        const ULONG incl = le32(at + 8);
        at += 16;
        ASSERT_LE(at + incl, file.size());
        // The radiotap header gives its own length in bytes 2 and 3, low byte first; the beacon
        // begins right behind it.
        const size_t rt = file[at + 2] | file[at + 3] << 8;
        ASSERT_LE(rt, incl);
        std::vector<UCHAR> f(file.begin() + at + rt, file.begin() + at + incl);
        at += incl;
        // Checked before sent is indexed, so a surplus record fails the test instead of reading
        // past the vector.
        ASSERT_LT(records, sent.size());
        EXPECT_EQ(f, sent[records]);
        std::vector<sim_ie> ies;
        std::string why;
        ASSERT_GE(f.size(), kFixed);
        ASSERT_TRUE(sim_ie_split(f.data() + kFixed, f.size() - kFixed, &ies, &why)) << why;
        for (auto &e : ies)
            EXPECT_EQ(sim_ie_describe(e).rfind("refused", 0), std::string::npos) << sim_ie_describe(e);
        ++records;
    }
    // The walk must end exactly at the end of the file: a cut-off record header would leave bytes
    // over, which the loop condition alone would pass by.
    EXPECT_EQ(at, file.size());
    EXPECT_EQ(records, sent.size());
}

} // namespace
