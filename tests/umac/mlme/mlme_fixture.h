// A device with vaps made by the vap layer, a recording management send and
// a recording MLME handler table: what the port would be told, in order.
#pragma once
#include <cstring>
#include <vector>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/include/wbuf_bind.h"
#include "tests/umac/vap_fixture.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_wbuf.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/scan/ieee80211_scan_entry.h"

// Gives MLME tests a radio whose outgoing management frames and upward reports are captured
// instead of leaving the process. SetUp adds an adapter with a small pool of transmit records,
// points the device's send hook at record_mgt and fills two handler tables with static callbacks.
// A callback finds the fixture through the argument registered with the vap; the send hook has no
// such argument and goes through one static pointer. A test makes a vap with mlme_vap or
// joined_sta, drives it, then reads calls, sent and speeds, each in arrival order. TearDown
// deletes the vaps before it counts the transmit records, so a frame that was not released shows
// up there.
class MlmeTest : public VapTest {
protected:
    // One row shape serves all handler signatures; what a handler is not given stays zero, so a
    // zero here can also mean "not passed".
    struct slot_call {
        int slot;
        int status;    // or reason / code
        USHORT aid;
        ULONG value;
        // Copied out of the handler's pointer, so the record does not depend on how long that
        // memory lives.
        UCHAR mac[6];
        bool hasFrame;
    };

    void SetUp() override
    {
        // Must run first, because the lines below already use osb and ic.
        VapTest::SetUp();
        // Transmit buffers for the management frames.
        ad = new MP_ADAPTER();
        osb->Adapter = ad;
        MpInitListLock(&ad->TxBufferList);
        // Each record owns one buffer and carries a wbuf that points back to it, so at most four
        // management frames can be outstanding at once.
        for (MP_TX_BUFFER &r : recs) {
            r.Adapter = ad;
            r.Buffer = static_cast<UCHAR *>(
                NdisAllocateMemoryWithTagPriority(nullptr, MP_TX_DESC_BUFFER, POOL_TAG("Mlmt"), NormalPoolPriority));
            r.BufferSize = MP_TX_DESC_BUFFER;
            wbuf_init(&r.Wbuf, WBUF_TX, MP_TX_DESC_BUFFER, &r);
            InsertTailList(&ad->TxBufferList.Head, &r.Link);
        }
        // Set before the send hook is installed, since record_mgt uses the pointer without a null
        // check.
        mlme_fx_current() = this;
        ic->ic_mgtstart = record_mgt;
        table = ieee80211_mlme_event_handler_table{};
        // The template argument is the slot number written into the record, and tests compare it
        // with the enumerator, so the two must agree. The cast to PVOID hides the signature from
        // the compiler: a handler with the wrong parameter list would still build.
        table.slots[IEEE80211_MLME_SLOT_JOIN_COMPLETE] = reinterpret_cast<PVOID>(on_status<0>);
        table.slots[IEEE80211_MLME_SLOT_ADHOC_COMPLETE] = reinterpret_cast<PVOID>(on_status<1>);
        table.slots[IEEE80211_MLME_SLOT_AUTH_COMPLETE] = reinterpret_cast<PVOID>(on_status<2>);
        table.slots[IEEE80211_MLME_SLOT_ASSOC_COMPLETE] = reinterpret_cast<PVOID>(on_assoc<4>);
        table.slots[IEEE80211_MLME_SLOT_REASSOC_COMPLETE] = reinterpret_cast<PVOID>(on_assoc<5>);
        table.slots[IEEE80211_MLME_SLOT_DEAUTH_COMPLETE] = reinterpret_cast<PVOID>(on_mac_status<6>);
        table.slots[IEEE80211_MLME_SLOT_DISASSOC_COMPLETE] = reinterpret_cast<PVOID>(on_mac_reason_status<7>);
        table.slots[IEEE80211_MLME_SLOT_DEAUTH_INDICATION] = reinterpret_cast<PVOID>(on_mac_code<9>);
        table.slots[IEEE80211_MLME_SLOT_DISASSOC_INDICATION] = reinterpret_cast<PVOID>(on_mac_code<12>);
        table.slots[IEEE80211_MLME_SLOT_CHANNEL_SWITCH] = reinterpret_cast<PVOID>(on_value<15>);
        misc = ieee80211_vap_misc_event_handler_table{};
        misc.slots[IEEE80211_MISC_SLOT_LINK_SPEED] =
            reinterpret_cast<ieee80211_misc_slot>(reinterpret_cast<void (*)()>(on_link_speed));
        // The flags are compared for equality, not tested as a mask, so a channel 6 entry with
        // further flags is passed over. With no match chan6 stays null.
        for (int i = 0; i < ic->ic_nchans; ++i)
            if (ic->ic_channels[i].chan_ieee == 6 && ic->ic_channels[i].chan_flags == IEEE80211_CHAN_G)
                chan6 = &ic->ic_channels[i];
    }
    void TearDown() override
    {
        // Rereads the list head each round instead of following a next pointer out of a deleted
        // vap; it ends only because each delete unlinks its vap.
        for (ieee80211vap *v = ic->ic_vaps; v; v = ic->ic_vaps)
            wlan_vap_delete(v);
        // Pending work items run before the count, so buffers they give back are included.
        plat_workitems_drain();
        ULONG free = 0;
        for (LIST_ENTRY *e = ad->TxBufferList.Head.Flink; e != &ad->TxBufferList.Head; e = e->Flink)
            ++free;
        // One frame that was not released would give 3 here instead of 4.
        EXPECT_EQ(free, kMlmeTxRecords) << "a frame buffer was lost";
        for (MP_TX_BUFFER &r : recs)
            NdisFreeMemory(r.Buffer, MP_TX_DESC_BUFFER, 0);
        osb->Adapter = nullptr;
        delete ad;
        VapTest::TearDown();
        // Cleared last, so frames sent while the vaps are being deleted can still be recorded.
        mlme_fx_current() = nullptr;
    }

public:
    // A vap whose MLME reports come to this fixture.
    ieee80211vap *mlme_vap(ULONG opmode = IEEE80211_M_STA)
    {
        ieee80211vap *vap = create(opmode);
        EXPECT_NE(vap, nullptr);
        // The fixture itself is the callback argument; me() casts it back.
        EXPECT_EQ(ieee80211_vap_register_mlme_event_handlers(vap, this, &table), 0);
        EXPECT_EQ(ieee80211_vap_register_misc_event_handlers(vap, this, &misc), 0);
        return vap;
    }

    // One Common-thread pass: the resource manager's answers (a join's
    // channel grant) arrive there.
    void run_common() { pass(); }

    // The SSID and rates have static storage and the channel belongs to the device, so the
    // returned copy holds no pointer into this function.
    ieee80211_scan_entry ap_entry()
    {
        ieee80211_scan_entry se{};
        std::memcpy(se.se_macaddr, kAp, 6);
        std::memcpy(se.se_bssid, kAp, 6);
        se.se_capinfo = IEEE80211_CAPINFO_ESS;
        se.se_intval = 100;
        se.se_ssid = reinterpret_cast<const UCHAR *>("home");
        se.se_ssid_len = 4;
        se.se_chan = chan6;
        se.se_rates = kRatesIe;
        return se;
    }

    // A station vap joined to kAp (channel granted, first beacon heard);
    // the records start empty.
    ieee80211vap *joined_sta()
    {
        ieee80211vap *vap = mlme_vap();
        ieee80211_scan_entry se = ap_entry();
        EXPECT_EQ(wlan_mlme_join_infra(vap, &se, 1000), 0);
        // Calls the two join steps directly, so no Common-thread pass or clock advance is needed.
        ieee80211_mlme_sta_join(vap, 0);
        ieee80211_mlme_sta_join_bcn(vap->vap_bss);
        // Counts the join completion alone, so calls must be empty on entry; a test that loops has
        // to clear it between rounds.
        EXPECT_EQ(calls.size(), 1u);
        calls.clear();
        sent.clear();
        return vap;
    }

    std::vector<int> slots() const
    {
        std::vector<int> out;
        for (const slot_call &c : calls)
            out.push_back(c.slot);
        return out;
    }
    // Subtype byte (frame control byte 0) of every frame sent.
    std::vector<UCHAR> sent_kinds() const
    {
        std::vector<UCHAR> out;
        // An empty frame yields 0 to keep positions aligned with sent; an association request's
        // first byte is 0 as well.
        for (const auto &f : sent)
            out.push_back(f.empty() ? 0 : f[0]);
        return out;
    }

    static constexpr UCHAR kAp[6] = {0x02, 0x5A, 0x11, 0xAA, 0xBB, 0x01};
    static constexpr UCHAR kRatesIe[6] = {1, 4, 0x82, 0x84, 0x8B, 0x96};

    ieee80211_mlme_event_handler_table table{};
    ieee80211_vap_misc_event_handler_table misc{};
    ieee80211_channel *chan6 = nullptr;
    std::vector<slot_call> calls;
    std::vector<std::vector<UCHAR>> sent;
    std::vector<std::pair<ULONGLONG, ULONGLONG>> speeds;
    // Returned after the frame has been recorded and released, so a simulated failure neither
    // hides the frame nor loses its buffer.
    int send_status = 0; // what the device's send returns
    bool complete_sent = false; // frames sent complete as acknowledged
    static constexpr ULONG kMlmeTxRecords = 4;
    MP_ADAPTER *ad = nullptr;
    MP_TX_BUFFER recs[kMlmeTxRecords]{};

private:
    // The function-local static gives one shared pointer without a separate definition, and
    // returning a reference lets SetUp and TearDown assign it.
    static MlmeTest *&mlme_fx_current()
    {
        static MlmeTest *t = nullptr;
        return t;
    }
    static MlmeTest *me(PVOID arg) { return static_cast<MlmeTest *>(arg); }
    static int record_mgt(ieee80211com *, wbuf *frame)
    {
        MlmeTest *t = mlme_fx_current();
        // The bytes are copied because both paths below give the frame up.
        t->sent.emplace_back(frame->data, frame->data + frame->pkt_len);
        if (t->complete_sent) {
            const ieee80211_tx_status ok{};
            ieee80211_complete_wbuf(frame, &ok);
            return t->send_status;
        }
        // The hook owns the frame, and with it the node reference: the pointer is detached, the
        // reference dropped, then the buffer freed. Without the drop the node would stay
        // referenced after the send.
        if (ieee80211_node *ni = wbuf_get_node(frame)) {
            wbuf_set_node(frame, nullptr);
            ieee80211_free_node(ni);
        }
        wbuf_free(frame);
        return t->send_status;
    }
    template <int S> static void on_status(PVOID arg, int status) { me(arg)->calls.push_back({S, status, 0, 0, {}, false}); }
    template <int S> static void on_assoc(PVOID arg, int status, USHORT aid, wbuf *frame)
    {
        me(arg)->calls.push_back({S, status, aid, 0, {}, frame != nullptr});
    }
    template <int S> static void on_mac_status(PVOID arg, const UCHAR mac[6], int status)
    {
        slot_call c{S, status, 0, 0, {}, false};
        std::memcpy(c.mac, mac, 6);
        me(arg)->calls.push_back(c);
    }
    // Keeps the reason in the status field; the real status, the last parameter, is dropped.
    template <int S> static void on_mac_reason_status(PVOID arg, const UCHAR mac[6], USHORT reason, int)
    {
        slot_call c{S, reason, 0, 0, {}, false};
        std::memcpy(c.mac, mac, 6);
        me(arg)->calls.push_back(c);
    }
    template <int S> static void on_mac_code(PVOID arg, const UCHAR mac[6], USHORT code)
    {
        slot_call c{S, code, 0, 0, {}, false};
        std::memcpy(c.mac, mac, 6);
        me(arg)->calls.push_back(c);
    }
    template <int S> static void on_value(PVOID arg, ULONG value) { me(arg)->calls.push_back({S, 0, 0, value, {}, false}); }
    // Goes to speeds rather than calls, so a link speed report does not disturb tests that count
    // MLME reports.
    static void on_link_speed(PVOID arg, ULONGLONG rx, ULONGLONG tx) { me(arg)->speeds.emplace_back(rx, tx); }
};
