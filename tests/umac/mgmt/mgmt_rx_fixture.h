// A station vap and its access point's node for the management receive and
// action tests: frames built byte by byte, every frame the vap sends
// captured at the device's management send, a cipher that decrypts the
// frames the test marks, and the port's hook table recorded.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <vector>
#include "tests/umac/crypto_fixture.h"
#include "tests/umac/txbuf_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_action.h"

namespace mgmt_rx_fixture {

inline const UCHAR STA_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const UCHAR AP_MAC[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const UCHAR OTHER_MAC[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
inline const UCHAR BCAST_MAC[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr int MGMT_DROPPED = static_cast<int>(0xC000000D);
// The first byte of the security header the test cipher decrypts.
constexpr UCHAR IV_GOOD = 0xAA;
constexpr ULONG IV_LEN = 8;
constexpr ULONG MIC_LEN = 8;

// A management frame: frame control, duration, addresses 1-3, sequence.
inline std::vector<UCHAR> mgmt_frame(UCHAR fc0, UCHAR fc1, const UCHAR *a1, const UCHAR *a2, const UCHAR *a3,
                                     const std::vector<UCHAR> &body)
{
    std::vector<UCHAR> f = {fc0, fc1, 0, 0};
    f.insert(f.end(), a1, a1 + 6);
    f.insert(f.end(), a2, a2 + 6);
    f.insert(f.end(), a3, a3 + 6);
    f.insert(f.end(), {0x10, 0x00});
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// The protected form: the security header (first byte iv0) before the
// body and the MIC behind it.
inline std::vector<UCHAR> protect(std::vector<UCHAR> f, UCHAR iv0 = IV_GOOD)
{
    f[1] |= 0x40;
    std::vector<UCHAR> iv(IV_LEN, 0);
    iv[0] = iv0;
    iv[3] = 0x20; // extended IV, key id 0
    f.insert(f.begin() + 24, iv.begin(), iv.end());
    f.insert(f.end(), MIC_LEN, 0xEE);
    return f;
}

// Decrypts frames whose security header starts with IV_GOOD: the header
// moves up over the security header and the MIC goes, as a real cipher
// leaves the frame.
inline int test_decap(ieee80211_key *, wbuf *frame, int hdrlen, ieee80211_crypto_rxs *)
{
    UCHAR *h = wbuf_header(frame);
    if (h[hdrlen] != IV_GOOD || frame->pkt_len < hdrlen + IV_LEN + MIC_LEN)
        return 0;
    std::memmove(h + IV_LEN, h, static_cast<size_t>(hdrlen));
    wbuf_pull(frame, IV_LEN);
    frame->pkt_len = static_cast<USHORT>(frame->pkt_len - MIC_LEN);
    return 1;
}
inline const ieee80211_cipher test_cipher = {
    "test", 3, IV_LEN, MIC_LEN, 0, nullptr, nullptr, nullptr, nullptr, test_decap, nullptr, nullptr, nullptr,
};

} // namespace mgmt_rx_fixture

class MgmtRxTest : public IcTest {
protected:
    void SetUp() override
    {
        IcTest::SetUp();
        txbufs_ = std::make_unique<umac_tx_buffers>(osb);
        add_2g();
        me() = this;
        vap = add_vap(IEEE80211_M_STA);
        vap->vap_state_flags |= IEEE80211_VAP_READY; // management frames go out
        std::memcpy(vap->vap_myaddr, mgmt_rx_fixture::STA_MAC, 6);
        ap = vap->vap_bss;
        std::memcpy(ap->macaddr, mgmt_rx_fixture::AP_MAC, 6);
        std::memcpy(ap->bssid, mgmt_rx_fixture::AP_MAC, 6);
        ap->chan = &ic->ic_channels[0];
        ic->ic_mgtstart = [](ieee80211com *, wbuf *frame) {
            const UCHAR *h = wbuf_header(frame);
            me()->sent.emplace_back(h, h + wbuf_get_pktlen(frame));
            me()->sent_flags.push_back(frame->flags);
            const ieee80211_tx_status done{};
            ieee80211_complete_wbuf(frame, &done); // the node's reference goes with it
            return me()->send_status;
        };
    }
    void TearDown() override
    {
        if (vap->vap_mfp_key.key_ctx) {
            OS_MEM_FREE(vap->vap_mfp_key.key_ctx);
            vap->vap_mfp_key.key_ctx = nullptr;
        }
        me() = nullptr;
        txbufs_.reset();
        IcTest::TearDown();
    }
    static MgmtRxTest *&me()
    {
        static MgmtRxTest *t = nullptr;
        return t;
    }

    // Management frame protection required on the link (or not).
    void set_pmf(bool on)
    {
        if (on)
            vap->vap_rsn.caps |= 0x40;
        else
            vap->vap_rsn.caps &= static_cast<USHORT>(~0x40);
    }
    // A pairwise key on the AP's node that the test cipher serves.
    void install_test_key()
    {
        vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
        ap->ucast_key.key_valid = 1;
        ap->ucast_key.key_cipher = &mgmt_rx_fixture::test_cipher;
        vap->vap_nw_keys[0].key_valid = 1;
        vap->vap_nw_keys[0].key_cipher = &mgmt_rx_fixture::test_cipher;
    }
    ULONGLONG stat(bool mcast, int counter) const
    {
        ULONGLONG v;
        std::memcpy(&v, (mcast ? vap->vap_mcast_stats : vap->vap_ucast_stats) + 8 * counter, sizeof v);
        return v;
    }

    // The port's hook table: slot 3 and slot 8 answer from the fields,
    // slots 0 and 1 are recorded, slot 2 writes ts_elem.
    void install_hooks()
    {
        hooks = ieee80211_tsp_handler_table{};
        hooks.slots[IEEE80211_CCX_SLOT_EVENT] = reinterpret_cast<PVOID>(+[](PVOID arg, ULONG code) {
            static_cast<MgmtRxTest *>(arg)->hook_events.push_back(code);
        });
        hooks.slots[IEEE80211_CCX_SLOT_TS_RESULT] = reinterpret_cast<PVOID>(+[](PVOID arg, ULONG admitted) {
            static_cast<MgmtRxTest *>(arg)->hook_results.push_back(admitted);
        });
        hooks.slots[IEEE80211_CCX_SLOT_TS_ELEM] =
            reinterpret_cast<PVOID>(+[](PVOID arg, ULONG tsid, ULONG rate, UCHAR *out, UCHAR *len) {
                auto *t = static_cast<MgmtRxTest *>(arg);
                t->ts_elem_args = {tsid, rate};
                std::memcpy(out, t->ts_elem.data(), t->ts_elem.size());
                *len = static_cast<UCHAR>(t->ts_elem.size());
            });
        hooks.slots[IEEE80211_CCX_SLOT_MFP] =
            reinterpret_cast<PVOID>(+[](PVOID arg) { return static_cast<MgmtRxTest *>(arg)->hook_mfp; });
        hooks.slots[IEEE80211_CCX_SLOT_ENABLED] =
            reinterpret_cast<PVOID>(+[](PVOID arg) { return static_cast<MgmtRxTest *>(arg)->hook_enabled; });
        wlan_vap_register_ccx_hooks(vap, this, &hooks);
    }

    // Hands a frame to the management dispatcher.
    int dispatch(std::vector<UCHAR> bytes, ULONG subtype, std::vector<UCHAR> *after = nullptr)
    {
        crypto_fixture::test_frame f(bytes);
        ieee80211_rx_status rs{};
        const int r = ieee80211_recv_mgmt(ap, f.w(), subtype, &rs);
        if (after)
            *after = f.bytes();
        return r;
    }

    ieee80211vap *vap = nullptr;
    ieee80211_node *ap = nullptr;
    std::vector<std::vector<UCHAR>> sent;
    std::vector<ULONG> sent_flags;
    int send_status = 0;
    ieee80211_tsp_handler_table hooks{};
    int hook_mfp = 0;
    int hook_enabled = 0;
    std::vector<ULONG> hook_events, hook_results;
    std::vector<UCHAR> ts_elem;
    std::vector<ULONG> ts_elem_args;

private:
    std::unique_ptr<umac_tx_buffers> txbufs_;
};
