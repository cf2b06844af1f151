// An access-point vap started through the MLME on a device made by the vap
// layer, with the port's handler table recorded (authentication, association
// and reassociation indications added to the MLME fixture's slots) and the
// port's decision on an association set by the test. Frames from stations
// are built byte by byte and handed to the management and control receive.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "tests/umac/crypto_fixture.h"
#include "tests/umac/mlme/mlme_fixture.h"
#include "umac/ieee80211_ap.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_power_queue.h"
#include "umac/mlme/ieee80211_mlme_ap.h"

namespace apvap_fx {

inline const UCHAR STA1[6] = {0x02, 0x5E, 0x00, 0x00, 0x00, 0x01};
inline const UCHAR STA2[6] = {0x02, 0x5E, 0x00, 0x00, 0x00, 0x02};
inline const char SSID[] = "apvap";
constexpr int REFUSED = static_cast<int>(0xC000000D);
constexpr UCHAR FC_ASSOC_REQ = 0x00, FC_ASSOC_RESP = 0x10, FC_REASSOC_REQ = 0x20, FC_REASSOC_RESP = 0x30,
                FC_PROBE_REQ = 0x40, FC_PROBE_RESP = 0x50, FC_BEACON = 0x80, FC_AUTH = 0xB0, FC_DEAUTH = 0xC0,
                FC_PSPOLL = 0xA4, FC_NULL = 0x48;

inline void apvap_put16(std::vector<UCHAR> &v, USHORT x)
{
    v.push_back(static_cast<UCHAR>(x));
    v.push_back(static_cast<UCHAR>(x >> 8));
}
inline std::vector<UCHAR> apvap_mgmt(UCHAR fc0, const UCHAR *da, const UCHAR *sa, const UCHAR *bssid,
                                     const std::vector<UCHAR> &body, UCHAR fc1 = 0)
{
    std::vector<UCHAR> f = {fc0, fc1, 0, 0};
    f.reserve(24 + body.size());
    f.insert(f.end(), da, da + 6);
    f.insert(f.end(), sa, sa + 6);
    f.insert(f.end(), bssid, bssid + 6);
    f.insert(f.end(), {0x10, 0x00});
    f.insert(f.end(), body.begin(), body.end());
    return f;
}
inline std::vector<UCHAR> apvap_ie(UCHAR id, std::vector<UCHAR> body)
{
    std::vector<UCHAR> e = {id, static_cast<UCHAR>(body.size())};
    e.reserve(2 + body.size());
    e.insert(e.end(), body.begin(), body.end());
    return e;
}
inline std::vector<UCHAR> apvap_ssid_ie(const std::string &s) { return apvap_ie(0, {s.begin(), s.end()}); }
// 1, 2, 5.5, 11 Mb/s basic; 6 .. 54 Mb/s as extended rates.
inline std::vector<UCHAR> apvap_rates_ie() { return apvap_ie(1, {0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36}); }
inline std::vector<UCHAR> apvap_xrates_ie() { return apvap_ie(50, {48, 72, 96, 108}); }
// RSN: CCMP group and pairwise, PSK.
inline std::vector<UCHAR> apvap_rsn_ie()
{
    return apvap_ie(48, {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0});
}
inline std::vector<UCHAR> apvap_auth_body(USHORT alg, USHORT seq, USHORT status)
{
    std::vector<UCHAR> b;
    apvap_put16(b, alg);
    apvap_put16(b, seq);
    apvap_put16(b, status);
    return b;
}
// Capability, listen interval, (reassociation) current AP, then the elements.
inline std::vector<UCHAR> apvap_assoc_body(USHORT cap, USHORT li, const UCHAR *curAp,
                                           std::initializer_list<std::vector<UCHAR>> ies)
{
    std::vector<UCHAR> b;
    apvap_put16(b, cap);
    apvap_put16(b, li);
    if (curAp)
        b.insert(b.end(), curAp, curAp + 6);
    for (const auto &ie : ies)
        b.insert(b.end(), ie.begin(), ie.end());
    return b;
}
inline USHORT apvap_get16(const std::vector<UCHAR> &f, size_t at) { return static_cast<USHORT>(f[at] | f[at + 1] << 8); }

} // namespace apvap_fx

class ApVapTest : public MlmeTest {
protected:
    struct ind {
        int slot;
        USHORT status;
        UCHAR mac[6];
        bool req, resp;
    };

    void SetUp() override
    {
        MlmeTest::SetUp();
        if (HasFatalFailure())
            return;
        apvap_current() = this;
        table.slots[IEEE80211_MLME_SLOT_AUTH_INDICATION] = reinterpret_cast<PVOID>(on_auth_ind);
        table.slots[IEEE80211_MLME_SLOT_ASSOC_INDICATION] = reinterpret_cast<PVOID>(on_assoc_ind<10>);
        table.slots[IEEE80211_MLME_SLOT_REASSOC_INDICATION] = reinterpret_cast<PVOID>(on_assoc_ind<11>);
        ap = mlme_vap(IEEE80211_M_HOSTAP);
        ASSERT_NE(ap, nullptr);
        ieee80211_ssid ssid{};
        ssid.len = sizeof apvap_fx::SSID - 1;
        std::memcpy(ssid.ssid, apvap_fx::SSID, ssid.len);
        ASSERT_EQ(wlan_set_desired_ssidlist(ap, 1, &ssid), 0);
        ap->vap_des_mode = IEEE80211_MODE_11G;
        ap->vap_des_chan[IEEE80211_MODE_11G] = chan6;
        const int rc = wlan_mlme_start_bss(ap);
        ASSERT_TRUE(rc == 0 || rc == IEEE80211_E_PENDING) << rc;
        run_common();
        wlan_mlme_connection_up(ap);
        ASSERT_TRUE(ieee80211_vap_is_active(ap)) << "the access point does not run";
        ASSERT_NE(ap->vap_bss, nullptr);
        ic->ic_curchan = chan6;
        calls.clear();
        sent.clear();
    }
    void TearDown() override
    {
        apvap_current() = nullptr;
        MlmeTest::TearDown();
    }

public:
    static ApVapTest *&apvap_current()
    {
        static ApVapTest *t = nullptr;
        return t;
    }
    const UCHAR *bssid() const { return ap->vap_bss->bssid; }
    // The station's node, or the bss node for a station the AP does not know.
    ieee80211_node *node_of(const UCHAR *mac)
    {
        ieee80211_node *ni = ieee80211_find_node(&ic->ic_sta, mac);
        if (!ni)
            return nullptr;
        ieee80211_free_node(ni); // the table keeps it while the test looks
        return ni;
    }
    ieee80211_node *sender(const UCHAR *mac)
    {
        ieee80211_node *ni = node_of(mac);
        return ni ? ni : ap->vap_bss;
    }
    // Hands a frame to the management receive as the receive road does:
    // the sender's node held across the call. Association requests go to
    // their handler directly, whose result the dispatcher drops.
    int rx(const std::vector<UCHAR> &bytes)
    {
        crypto_fixture::test_frame f(bytes);
        ieee80211_rx_status rs{};
        ieee80211_node *ni = ieee80211_ref_node(sender(bytes.data() + 10));
        const ULONG subtype = bytes[0] & 0xF0;
        const int rc = subtype == apvap_fx::FC_ASSOC_REQ || subtype == apvap_fx::FC_REASSOC_REQ
                           ? ieee80211_recv_assocreq(ni, f.w(), subtype)
                           : ieee80211_recv_mgmt(ni, f.w(), subtype, &rs);
        ieee80211_free_node(ni);
        return rc;
    }
    // Removes the station as the MLME would, holding it across.
    void drop(const UCHAR *mac)
    {
        if (ieee80211_node *ni = ieee80211_find_node(&ic->ic_sta, mac)) {
            ieee80211_node_leave(ni);
            ieee80211_free_node(ni);
        }
    }
    // The station's open-system authentication, answered with 0.
    void open_auth(const UCHAR *sta)
    {
        using namespace apvap_fx;
        rx(apvap_mgmt(FC_AUTH, ap->vap_myaddr, sta, bssid(), apvap_auth_body(0, 1, 0)));
        ASSERT_NE(node_of(sta), nullptr) << "no node after the authentication";
    }
    std::vector<UCHAR> assoc_req(const UCHAR *sta, bool reassoc, std::initializer_list<std::vector<UCHAR>> ies,
                                 USHORT cap = IEEE80211_CAPINFO_ESS, USHORT li = 10)
    {
        using namespace apvap_fx;
        static const UCHAR cur[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
        return apvap_mgmt(reassoc ? FC_REASSOC_REQ : FC_ASSOC_REQ, ap->vap_myaddr, sta, bssid(),
                          apvap_assoc_body(cap, li, reassoc ? cur : nullptr, ies));
    }
    // Frames sent of that frame-control byte.
    std::vector<std::vector<UCHAR>> sent_of(UCHAR fc0) const
    {
        std::vector<std::vector<UCHAR>> out;
        for (const auto &f : sent)
            if (!f.empty() && f[0] == fc0)
                out.push_back(f);
        return out;
    }

    ieee80211vap *ap = nullptr;
    std::vector<ind> inds;
    int port_decision = 0; // the pending status the port leaves; -1: untouched

private:
    static void on_auth_ind(PVOID, const UCHAR mac[6], USHORT status)
    {
        ind i{8, status, {}, false, false};
        std::memcpy(i.mac, mac, 6);
        apvap_current()->inds.push_back(i);
    }
    template <int S> static void on_assoc_ind(PVOID, const UCHAR mac[6], USHORT status, wbuf *req, wbuf *resp)
    {
        ApVapTest *t = apvap_current();
        ind i{S, status, {}, req != nullptr, resp != nullptr};
        std::memcpy(i.mac, mac, 6);
        t->inds.push_back(i);
        if (t->port_decision >= 0)
            if (ieee80211_node *ni = t->node_of(mac))
                ni->assoc_status = static_cast<USHORT>(t->port_decision);
    }
};
