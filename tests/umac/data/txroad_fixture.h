// The glue data fixture with the port's transmit slot (3) and transmit-
// complete slot (5) replaced by recorders, so that a test sees the frames
// the send road hands on, completes them itself, and hears every
// transmit event of the vap.
#pragma once
#include <gtest/gtest.h>
#include <vector>
#include "umac/glue_data_fixture.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_txbf.h"

class TxRoadTest : public GlueDataTest {
public:
    static constexpr UCHAR kSta[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x22};
    static constexpr UCHAR kBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

    void SetUp() override
    {
        GlueDataTest::SetUp();
        events.slots[3] = reinterpret_cast<PVOID>(port_capture);
        events.slots[5] = reinterpret_cast<PVOID>(port_txdone);
    }

    void TearDown() override
    {
        release_captured(0);
        ieee80211_vap_txrx_event_unregister(vap, on_event, this);
        for (ieee80211_node *ni : nodes)
            ieee80211_free_node(ni);
        GlueDataTest::TearDown();
    }

    // A node of the vap's table; the fixture drops its reference at the end.
    ieee80211_node *add_node(const UCHAR mac[6], USHORT aid, bool authorized)
    {
        ieee80211_node *ni = ieee80211_alloc_node(&ic->ic_sta, vap, mac);
        if (!ni)
            return nullptr;
        ni->associd = aid;
        std::memcpy(ni->bssid, vap->vap_myaddr, 6);
        if (authorized)
            wlan_node_flags_set(ni, IEEE80211_NODE_AUTH);
        nodes.push_back(ni);
        return ni;
    }

    // A three-address native data frame; fc1 gives the DS bits.
    static std::vector<UCHAR> native(UCHAR fc0, UCHAR fc1, const UCHAR *a1, const UCHAR *a2, const UCHAR *a3,
                                     const std::vector<UCHAR> &body)
    {
        std::vector<UCHAR> f = {fc0, fc1, 0x00, 0x00};
        f.insert(f.end(), a1, a1 + 6);
        f.insert(f.end(), a2, a2 + 6);
        f.insert(f.end(), a3, a3 + 6);
        f.push_back(0);
        f.push_back(0);
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }

    void listen(ULONG mask) { ASSERT_EQ(ieee80211_vap_txrx_event_register(vap, on_event, this, mask), 0); }

    // Completes every frame the port slot took, with the given status flags.
    void release_captured(ULONG flags)
    {
        std::vector<wbuf *> all;
        all.swap(captured);
        for (wbuf *f : all) {
            const ieee80211_tx_status st{flags, 0};
            ieee80211_complete_wbuf(f, &st);
        }
    }

    static int port_capture(PVOID port, wbuf *frame)
    {
        auto *t = static_cast<TxRoadTest *>(port);
        t->captured.push_back(frame);
        return 0;
    }
    static void port_txdone(PVOID port, wbuf *frame, const ieee80211_tx_status *)
    {
        auto *t = static_cast<TxRoadTest *>(port);
        t->txdone.push_back(frame);
    }
    static void on_event(ieee80211vap *, const ieee80211_vap_txrx_event *ev, PVOID arg)
    {
        static_cast<TxRoadTest *>(arg)->ev.push_back({ev->type, ev->value});
    }

    struct event_seen {
        ULONG type, value;
        bool operator==(const event_seen &o) const { return type == o.type && value == o.value; }
    };
    std::vector<wbuf *> captured;
    std::vector<wbuf *> txdone;
    std::vector<event_seen> ev;
    std::vector<ieee80211_node *> nodes;
};
