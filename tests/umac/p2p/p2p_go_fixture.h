// A group owner made by the group-owner object on a device made by the vap
// layer: a TSF the test moves, the TSF-timer manager over it, the beacon
// notification manager with the lower MAC's hook recorded, and the group
// owner's vap started as an access point on channel 6. Frames sent are
// recorded by the MLME fixture.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "tests/umac/crypto_fixture.h"
#include "tests/umac/mlme/mlme_fixture.h"
#include "umac/ieee80211_beacon.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_go_ps.h"

namespace p2p_go_fx {

// First octet 0x02 marks these addresses as locally administered unicast; the last octet alone
// tells the group owner (0x01) from the clients (0x11 to 0x13).
inline const UCHAR kGo[6] = {0x02, 0x60, 0x00, 0x00, 0x00, 0x01};
inline const UCHAR kCli1[6] = {0x02, 0x60, 0x00, 0x00, 0x00, 0x11};
inline const UCHAR kCli2[6] = {0x02, 0x60, 0x00, 0x00, 0x00, 0x12};
inline const UCHAR kCli3[6] = {0x02, 0x60, 0x00, 0x00, 0x00, 0x13};
inline const char kSsid[] = "DIRECT-ab-go";
// One beacon interval in TSF microseconds: 100 TU of 1024 us each, so 102400.
constexpr ULONG kBintvalUs = 100 * 1024;

// State behind the device hooks below. The hooks are plain functions with no pointer to the test,
// so they read the TSF from here and leave the callbacks registered with them here for the test to
// call.
struct go_hw {
    ULONGLONG tsf = 0;
    ULONG tsf_offset_tu = 0;
    PVOID bcn_fn = nullptr, bcn_arg = nullptr;
    // The vap-info notification the group owner registered (its TSF offset).
    PVOID info_fn = nullptr, info_arg = nullptr;
};
// Returns a reference to the pointer so that the fixture can both set and clear it. The hooks
// dereference it without a check, so it has to be set before any of them runs and stay set until
// the last one has.
inline go_hw *&go_hw_current()
{
    static go_hw *h = nullptr;
    return h;
}
// Only the address of this is used, as a timer handle that is not null.
inline int go_hw_handle;
// The callbacks and the argument are dropped, so no timer fires from the hardware side; the test
// moves the TSF and triggers the timer manager itself.
inline PVOID hw_alloc(ieee80211com *, int, void (*)(PVOID), void (*)(PVOID), void (*)(PVOID), PVOID)
{
    return &go_hw_handle;
}
inline void hw_free(ieee80211com *, PVOID) {}
inline void hw_start(ieee80211com *, PVOID, ULONG, ULONG) {}
inline void hw_stop(ieee80211com *, PVOID) {}
// The low 32 bits of the same clock, so it wraps to 0 when the 64-bit value reaches 2^32 us, a
// little over 71 minutes.
inline ULONG hw_tsf32(ieee80211com *) { return static_cast<ULONG>(go_hw_current()->tsf); }
inline ULONGLONG hw_tsf64(ieee80211com *) { return go_hw_current()->tsf; }
inline int hook_reg(ieee80211com *, PVOID fn, PVOID arg)
{
    go_hw_current()->bcn_fn = fn;
    go_hw_current()->bcn_arg = arg;
    return 0;
}
// Clearing the function is enough, since beacon_sent() looks at bcn_fn before it uses bcn_arg.
inline int hook_dereg(ieee80211com *)
{
    go_hw_current()->bcn_fn = nullptr;
    return 0;
}
// Answers item 1 alone, the item number that tsf_offset_changed() also reports; anything else
// fails and leaves the output untouched.
inline int info_get(ieee80211vap *, ULONG item, PVOID out, PVOID)
{
    if (item != 1 || !out)
        return -1;
    *static_cast<ULONG *>(out) = go_hw_current()->tsf_offset_tu;
    return 0;
}
inline int info_reg(ieee80211vap *, ULONG, PVOID fn, PVOID arg)
{
    go_hw_current()->info_fn = fn;
    go_hw_current()->info_arg = arg;
    return 0;
}
inline int info_update(ieee80211vap *, ULONG) { return 0; }
inline int info_dereg(ieee80211vap *) { return 0; }

// Low octet first, as in 802.11 fields: 0x1234 is appended as 34 12.
inline void put16(std::vector<UCHAR> &v, USHORT x)
{
    v.push_back(static_cast<UCHAR>(x));
    v.push_back(static_cast<UCHAR>(x >> 8));
}
// Builds the 24-byte management header and puts the body right behind it, so body octet 0 is frame
// octet 24. The sequence control 10 00 reads as 0x0010: fragment 0 of sequence number 1.
inline std::vector<UCHAR> mgmt(UCHAR fc0, const UCHAR *da, const UCHAR *sa, const UCHAR *bssid,
                               const std::vector<UCHAR> &body)
{
    std::vector<UCHAR> f = {fc0, 0, 0, 0};
    f.insert(f.end(), da, da + 6);
    f.insert(f.end(), sa, sa + 6);
    f.insert(f.end(), bssid, bssid + 6);
    f.insert(f.end(), {0x10, 0x00});
    f.insert(f.end(), body.begin(), body.end());
    return f;
}
// The length is a single octet, so the body must not exceed 255 bytes.
inline std::vector<UCHAR> ie(UCHAR id, std::vector<UCHAR> body)
{
    std::vector<UCHAR> e = {id, static_cast<UCHAR>(body.size())};
    e.insert(e.end(), body.begin(), body.end());
    return e;
}
inline std::vector<UCHAR> ssid_ie(const std::string &s) { return ie(0, {s.begin(), s.end()}); }
// Rates are in units of 500 kb/s with the top bit marking a basic rate: 0x8C is 6 Mb/s and basic,
// 0x12 is 9 Mb/s and not.
inline std::vector<UCHAR> ofdm_rates_ie() { return ie(1, {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C}); }
// The four 802.11b rates, 1, 2, 5.5 and 11 Mb/s, all marked basic; there is no OFDM rate among
// them.
inline std::vector<UCHAR> cck_rates_ie() { return ie(1, {0x82, 0x84, 0x8B, 0x96}); }
// A P2P IE with a Capability attribute.
inline std::vector<UCHAR> p2p_ie(std::vector<UCHAR> attrs = {2, 2, 0, 0x25, 0x00})
{
    // OUI and type come before the attributes and count in the element length: the default five
    // attribute bytes give DD 09 and nine bytes of body.
    std::vector<UCHAR> b = {0x50, 0x6F, 0x9A, 0x09};
    b.insert(b.end(), attrs.begin(), attrs.end());
    return ie(0xDD, b);
}
inline std::vector<UCHAR> cat(std::initializer_list<std::vector<UCHAR>> parts)
{
    std::vector<UCHAR> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The P2P IEs' attributes of an element list, joined; empty without one.
inline std::vector<UCHAR> p2p_attrs(const UCHAR *ies, size_t len, int *count = nullptr)
{
    std::vector<UCHAR> out;
    int n = 0;
    // The two-byte header is checked to lie inside the list before its length octet is read, and
    // then the body; an element cut short ends the walk.
    for (size_t at = 0; at + 2 <= len && at + 2 + ies[at + 1] <= len; at += 2 + ies[at + 1]) {
        const UCHAR *e = ies + at;
        // A length of at least 4 has to be known before the OUI and type octets are compared.
        if (e[0] == 0xDD && e[1] >= 4 && e[2] == 0x50 && e[3] == 0x6F && e[4] == 0x9A && e[5] == 0x09) {
            // Skips the six bytes of header, OUI and type. Bodies are joined without a gap, so an
            // attribute continued in a second P2P IE reads as one piece.
            out.insert(out.end(), e + 6, e + 2 + e[1]);
            ++n;
        }
    }
    if (count)
        *count = n;
    return out;
}
// The attribute of that id in an attribute list: its body, or empty.
inline std::vector<UCHAR> attr(const std::vector<UCHAR> &attrs, UCHAR id, bool *found = nullptr)
{
    if (found)
        *found = false;
    // Each attribute is an id and a 16-bit length, low octet first, then the body. In {2, 2, 0,
    // 0x25, 0} n is 2, so the next attribute would start at 5.
    for (size_t at = 0; at + 3 <= attrs.size();) {
        const size_t n = attrs[at + 1] | attrs[at + 2] << 8;
        // A length that runs past the end stops the search, and the attribute counts as not found.
        if (at + 3 + n > attrs.size())
            break;
        if (attrs[at] == id) {
            // An attribute with an empty body returns the same empty vector as a missing one; only
            // this flag tells them apart.
            if (found)
                *found = true;
            return {attrs.begin() + at + 3, attrs.begin() + at + 3 + n};
        }
        at += 3 + n;
    }
    return {};
}
// The top octet is widened before the shift, because 0x80 or more shifted by 24 would not fit a
// signed int.
inline ULONG le32(const UCHAR *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }

} // namespace p2p_go_fx

class P2pGoTest : public MlmeTest {
protected:
    void SetUp() override
    {
        MlmeTest::SetUp();
        // A failed ASSERT in the base set-up returns only from that function, so it has to be
        // asked for here before the device is used.
        if (HasFatalFailure())
            return;
        using namespace p2p_go_fx;
        // Has to come before the group owner is created, since the hooks installed below find
        // their state through this pointer.
        go_hw_current() = &hw;
        // Every frame ends with its completion, as on the device.
        complete_sent = true;
        ic->ic_feature_flags |= IEEE80211_FEAT_P2P;
        ic->ic_p2p_enabled = 1;
        ic->ic_gen_timer_alloc = hw_alloc;
        ic->ic_gen_timer_free = hw_free;
        ic->ic_gen_timer_start = hw_start;
        ic->ic_gen_timer_stop = hw_stop;
        ic->ic_gentimer_tsf = hw_tsf32;
        ic->ic_gettsf32 = hw_tsf32;
        ic->ic_gettsf64 = hw_tsf64;
        // Each manager is attached only if the base fixture has not done so, and the flag records
        // who owns it; TearDown detaches just the ones attached here.
        if (!ic->ic_tsftimer_mgr) {
            ic->ic_tsftimer_mgr = ieee80211_tsftimer_attach(ic);
            own_tsf_mgr = true;
        }
        ASSERT_NE(ic->ic_tsftimer_mgr, nullptr);
        ic->ic_reg_notify_tx_bcn = hook_reg;
        ic->ic_dereg_notify_tx_bcn = hook_dereg;
        if (!ic->ic_notify_tx_bcn) {
            ic->ic_notify_tx_bcn = ieee80211_notify_tx_bcn_attach(ic);
            own_bcn_mgr = true;
        }
        ASSERT_NE(ic->ic_notify_tx_bcn, nullptr);
        base_create = ic->ic_vap_create;
        // Vaps created from here on get the requested address and the info callbacks before the
        // caller sees them.
        ic->ic_vap_create = go_vap_create;
        hw.tsf = 1000000;
        // A test class that overrides this gets the device with its hooks and managers but a null
        // go, so it must not call the helpers that use go.
        if (!with_go())
            return;
        go = wlan_p2p_GO_create(ic, kGo);
        ASSERT_NE(go, nullptr);
        ASSERT_NE(go->ps, nullptr) << "no power-save object";
        start();
        // Drops the frames recorded while the BSS started, so a test sees only what it causes
        // itself.
        sent.clear();
    }
    void TearDown() override
    {
        // The group owner goes first, while the managers it was created over still exist. The
        // queues are then drained before those managers are detached.
        if (go)
            wlan_p2p_GO_delete(go);
        settle();
        if (own_bcn_mgr)
            ieee80211_notify_tx_bcn_detach(&ic->ic_notify_tx_bcn);
        if (own_tsf_mgr) {
            ieee80211_tsftimer_detach(ic->ic_tsftimer_mgr);
            ic->ic_tsftimer_mgr = nullptr;
        }
        MlmeTest::TearDown();
        // Cleared last, as the base teardown can still reach the hooks, which need the state.
        p2p_go_fx::go_hw_current() = nullptr;
    }
    // Called from SetUp and not from a constructor, so an override in a derived class takes
    // effect.
    virtual bool with_go() const { return true; }
    static ieee80211vap *go_vap_create(ieee80211com *c, ULONG opmode, ULONG cls, ULONG flags, const UCHAR *mac)
    {
        ieee80211vap *vap = create_cb(c, opmode, cls, flags, mac);
        if (vap) {
            // Without a requested address the vap keeps the one create_cb gave it.
            if (mac)
                std::memcpy(vap->vap_myaddr, mac, 6);
            vap->vap_cb.vap_cb_info_get = p2p_go_fx::info_get;
            vap->vap_cb.vap_cb_info_reg_notify = p2p_go_fx::info_reg;
            vap->vap_cb.vap_cb_info_update_notify = p2p_go_fx::info_update;
            vap->vap_cb.vap_cb_info_dereg_notify = p2p_go_fx::info_dereg;
        }
        return vap;
    }
    // Starts the group owner's BSS on channel 6.
    void start()
    {
        ieee80211vap *vap = go->vap;
        table.slots[IEEE80211_MLME_SLOT_ASSOC_INDICATION] = reinterpret_cast<PVOID>(accept_ind);
        table.slots[IEEE80211_MLME_SLOT_REASSOC_INDICATION] = reinterpret_cast<PVOID>(accept_ind);
        ASSERT_EQ(ieee80211_vap_register_mlme_event_handlers(vap, this, &table), 0);
        ieee80211_ssid ssid{};
        // The array's terminating zero is not part of the SSID: sizeof gives 13, the length is 12.
        ssid.len = sizeof p2p_go_fx::kSsid - 1;
        std::memcpy(ssid.ssid, p2p_go_fx::kSsid, ssid.len);
        ASSERT_EQ(wlan_set_desired_ssidlist(vap, 1, &ssid), 0);
        vap->vap_des_mode = IEEE80211_MODE_11G;
        vap->vap_des_chan[IEEE80211_MODE_11G] = chan6;
        const int rc = wlan_mlme_start_bss(vap);
        // A pending start is fine too: the queue run below carries it on before the connection is
        // brought up.
        ASSERT_TRUE(rc == 0 || rc == IEEE80211_E_PENDING) << rc;
        run_common();
        wlan_mlme_connection_up(vap);
        ASSERT_TRUE(ieee80211_vap_is_active(vap)) << "the group owner does not run";
        ic->ic_curchan = chan6;
        settle();
    }
    // The port takes every station.
    static void accept_ind(PVOID arg, const UCHAR mac[6], USHORT, wbuf *, wbuf *)
    {
        auto *t = static_cast<P2pGoTest *>(arg);
        // The lookup returns the node with a reference, which is given back here. A station with
        // no node is left alone.
        if (ieee80211_node *ni = ieee80211_find_node(&t->ic->ic_sta, mac)) {
            ni->assoc_status = 0;
            ieee80211_free_node(ni);
        }
    }
    // A station's open authentication and (re)association with those
    // elements, through the access point's receive.
    void associate(const UCHAR *sta, const std::vector<UCHAR> &ies, bool reassoc = false)
    {
        using namespace p2p_go_fx;
        ieee80211_rx_status rs{};
        {
            // Authentication body, three 16-bit fields: algorithm 0 (open system), transaction 1,
            // status 0.
            crypto_fixture::test_frame f(mgmt(0xB0, go->vap->vap_myaddr, sta, go->vap->vap_myaddr,
                                              {0, 0, 1, 0, 0, 0}));
            // An unknown station has no node yet, so its frame is received on the BSS node. The
            // reference keeps the node alive while the receive path works on it.
            ieee80211_node *ni = ieee80211_ref_node(node_or_bss(sta));
            ieee80211_recv_mgmt(ni, f.w(), 0xB0, &rs);
            ieee80211_free_node(ni);
        }
        // Capability 0x0001 (ESS) and a listen interval of 10, both low octet first.
        std::vector<UCHAR> body = {0x01, 0x00, 0x0A, 0x00};
        // A reassociation request carries the current access point's address between the fixed
        // fields and the elements; here that is the group owner itself.
        if (reassoc)
            body.insert(body.end(), go->vap->vap_myaddr, go->vap->vap_myaddr + 6);
        body.insert(body.end(), ies.begin(), ies.end());
        crypto_fixture::test_frame f(mgmt(reassoc ? 0x20 : 0x00, go->vap->vap_myaddr, sta, go->vap->vap_myaddr, body));
        // Looked up again, because the authentication above may have given the station a node of
        // its own.
        ieee80211_node *ni = ieee80211_ref_node(node_or_bss(sta));
        ieee80211_recv_assocreq(ni, f.w(), reassoc ? 0x20 : 0x00);
        ieee80211_free_node(ni);
        settle();
    }
    ieee80211_node *node_or_bss(const UCHAR *mac)
    {
        ieee80211_node *ni = ieee80211_find_node(&ic->ic_sta, mac);
        if (!ni)
            return go->vap->vap_bss;
        // The reference is dropped before the return, so the pointer is only borrowed; a caller
        // that keeps it across a call must take its own at once, as associate() does.
        ieee80211_free_node(ni);
        return ni;
    }
    void leave(const UCHAR *sta)
    {
        // The lookup's reference keeps the node valid through the leave. For a station with no
        // node only the queues are run.
        if (ieee80211_node *ni = ieee80211_find_node(&ic->ic_sta, sta)) {
            ieee80211_node_leave(ni);
            ieee80211_free_node(ni);
        }
        settle();
    }
    // Runs what the queues hold until nothing is left.
    void settle()
    {
        // Work items and the common queue can each feed the other, hence several rounds; the drain
        // after the loop takes what the last run_common() queued.
        for (int i = 0; i < 4; ++i) {
            plat_workitems_drain();
            run_common();
        }
        plat_workitems_drain();
    }
    // The TSF moves to t: the timers due fire.
    void at(ULONGLONG t)
    {
        // The clock is set before the trigger, so that the timer manager reads the new time
        // through the TSF hooks.
        hw.tsf = t;
        ieee80211_tsftimer_trigger_action(ic->ic_tsftimer_mgr);
        settle();
    }
    // The lower MAC reports a beacon sent.
    void beacon_sent()
    {
        // Does nothing but run the queues while no beacon callback is registered.
        if (hw.bcn_fn)
            reinterpret_cast<void (*)(PVOID, ULONG, ULONG)>(hw.bcn_fn)(hw.bcn_arg, 0, 0);
        settle();
    }
    // The lower MAC reports the vap's TSF offset (TU) changed.
    void tsf_offset_changed(ULONG tu)
    {
        // Stored before the callback runs, so a handler that asks through info_get() reads the
        // same offset it is being told.
        hw.tsf_offset_tu = tu;
        ASSERT_NE(hw.info_fn, nullptr);
        reinterpret_cast<void (*)(PVOID, ULONG, ULONG, ULONG)>(hw.info_fn)(hw.info_arg, 1, tu, 0);
        settle();
    }
    // A TBTT at t and the beacon that goes out with it.
    void tbtt(ULONGLONG t)
    {
        // Timers due at t run before the beacon is reported sent, so the handler for the beacon
        // finds their effects in place.
        at(t);
        beacon_sent();
    }
    ULONG state() const { return wlan_p2p_go_ps_state_of(go->ps); }
    bool paused() const { return (go->vap->vap_pause_flags & IEEE80211_VAP_PAUSED) != 0; }
    // The beacon the vap sends now.
    std::vector<UCHAR> beacon()
    {
        ieee80211_beacon_layout bo{};
        wbuf *b = ieee80211_beacon_alloc(go->vap->vap_bss, &bo);
        EXPECT_NE(b, nullptr);
        if (!b)
            return {};
        // The bytes are copied out first, because completing the frame gives the buffer up.
        std::vector<UCHAR> out(wbuf_header(b), wbuf_header(b) + wbuf_get_pktlen(b));
        ieee80211_tx_status st{};
        ieee80211_complete_wbuf(b, &st);
        return out;
    }
    static std::vector<UCHAR> beacon_p2p(const std::vector<UCHAR> &f, int *count = nullptr)
    {
        // Elements start after the 24-byte header and 12 fixed bytes: timestamp 8, interval 2,
        // capability 2. A frame of 36 bytes or fewer gives an empty list and leaves count
        // unwritten.
        return f.size() > 36 ? p2p_go_fx::p2p_attrs(f.data() + 36, f.size() - 36, count) : std::vector<UCHAR>{};
    }
    // P2P action frames sent (category 127) of that subtype.
    std::vector<std::vector<UCHAR>> p2p_actions(UCHAR subtype) const
    {
        std::vector<std::vector<UCHAR>> out;
        // Octet 24 is the category, 25 to 27 the OUI, 28 the OUI type and 29 the subtype; the
        // minimum of 31 leaves octet 30, the dialog token, readable for callers.
        for (const auto &f : sent)
            if (f.size() >= 31 && f[0] == 0xD0 && f[24] == 127 && f[25] == 0x50 && f[28] == 9 && f[29] == subtype)
                out.push_back(f);
        return out;
    }
    // Hands a received frame to the vap's receive road: the input filter,
    // then, when it lets the frame go, the management receive.
    int rx(const std::vector<UCHAR> &bytes, ieee80211_node *ni = nullptr)
    {
        crypto_fixture::test_frame f(bytes);
        ieee80211_rx_status rs{};
        // With no node given, the frame arrives as one from a station without a node does, on the
        // BSS node.
        if (!ni)
            ni = go->vap->vap_bss;
        ieee80211_node *held = ieee80211_ref_node(ni);
        // The filter gets only the subtype bits of the first octet, 0x40 for a probe request, and
        // its own result is what the caller gets back.
        const int rc = wlan_p2p_GO_input_filter(held, f.w(), bytes[0] & 0xF0, &rs);
        ieee80211_free_node(held);
        return rc;
    }

    p2p_go_fx::go_hw hw;
    wlan_p2p_go *go = nullptr;
    ieee80211vap *(*base_create)(ieee80211com *, ULONG, ULONG, ULONG, const UCHAR *) = nullptr;
    bool own_tsf_mgr = false, own_bcn_mgr = false;
};
