// The AMP port's own handlers on a BT-AMP vap of an upper-MAC device, with
// an adapter that only carries the AMP hook: start refusals, the link table
// and the notifications the PAL hears.
#include <gtest/gtest.h>
#include <vector>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/btamp/Amp_port.h"
#include "tests/umac/vap_fixture.h"
#include "umac/mlme/ieee80211_mlme_priv.h"

namespace {

struct Note {
    ULONG code;
    NDIS_STATUS status;
    std::vector<UCHAR> data;
};
std::vector<Note> *g_notes = nullptr;

void hook(NDIS_PORT_NUMBER, ULONG code, NDIS_STATUS status, ULONG, ULONG length, const void *data, MP_ADAPTER *)
{
    const auto *d = static_cast<const UCHAR *>(data);
    g_notes->push_back({code, status, d ? std::vector<UCHAR>(d, d + length) : std::vector<UCHAR>{}});
}

std::vector<UCHAR> start_request(UCHAR channel)
{
    std::vector<UCHAR> r(AMP11_START_REQUEST, 0);
    const char ssid[] = "AMP-02-00-00-00-00-01";
    r[0] = 21;
    std::memcpy(&r[4], ssid, 21);
    r[39] = channel;
    return r;
}

class AmpPortTest : public VapTest {
protected:
    void SetUp() override
    {
        VapTest::SetUp();
        if (HasFatalFailure())
            return;
        g_notes = &notes;
        adapter = static_cast<MP_ADAPTER *>(::operator new(sizeof(MP_ADAPTER)));
        std::memset(static_cast<void *>(adapter), 0, sizeof *adapter);
        adapter->AmpPalEventHook = reinterpret_cast<PVOID>(&hook);
        amp = static_cast<MP_AMP_PORT *>(::operator new(sizeof(MP_AMP_PORT)));
        std::memset(static_cast<void *>(amp), 0, sizeof *amp);
        port = &amp->Common;
        port->PortType = MP_PORT_TYPE_AMP;
        port->PortNumber = 100;
        port->Adapter = adapter;
        port->Ic = ic;
        port->Vap = create(IEEE80211_M_BTAMP);
        ASSERT_NE(port->Vap, nullptr);
        qfw_os_spinlock_init(&amp->Links.lock);
        amp->AmpState = AMP_STATE_IDLE;
    }
    void TearDown() override
    {
        if (amp) {
            // Out of the table first: the port then ignores what the links
            // report, and no teardown work is queued for them.
            wlan_btamp_conn_sm *taken[WLAN_BTAMP_MAX_LINKS] = {};
            for (ULONG i = 0; i < WLAN_BTAMP_MAX_LINKS; ++i) {
                taken[i] = amp->Links.slots[i];
                amp->Links.slots[i] = nullptr;
            }
            for (wlan_btamp_conn_sm *sm : taken)
                if (sm)
                    wlan_btamp_conn_sm_stop(sm, 2);
            pass();
            for (wlan_btamp_conn_sm *sm : taken)
                wlan_btamp_conn_sm_delete(sm);
            pass();
            qfw_os_lock_destroy(&amp->Links.lock);
            ::operator delete(amp);
            ::operator delete(adapter);
        }
        g_notes = nullptr;
        VapTest::TearDown();
    }

    std::vector<Note> notes;
    MP_ADAPTER *adapter = nullptr;
    MP_AMP_PORT *amp = nullptr;
    MP_PORT *port = nullptr;
};

// A start the vap refuses (no 5 GHz mode, no channel 14 on this device)
// fails the request and still answers the PAL with a failed start.
TEST_F(AmpPortTest, RefusedStartAnswersThePal)
{
    for (UCHAR channel : {36, 14}) {
        SCOPED_TRACE(testing::Message() << "channel " << int(channel));
        notes.clear();
        const std::vector<UCHAR> r = start_request(channel);
        const NDIS_STATUS s = Amp11StartPort(port, r.data(), static_cast<ULONG>(r.size()));
        EXPECT_NE(s, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].code, AMP_NOTIFY_START);
        EXPECT_EQ(notes[0].status, s);
        EXPECT_EQ(amp->AmpState, AMP_STATE_IDLE);
    }
}

TEST_F(AmpPortTest, DisconnectOfAPortNeverStartedAnswersAtOnce)
{
    EXPECT_EQ(Amp11Disconnect(port), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].code, AMP_NOTIFY_STOPPED);
    EXPECT_EQ(notes[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(notes[0].data, (std::vector<UCHAR>{2, 0, 0, 0}));
}

TEST_F(AmpPortTest, SevenLinksAtMostAndTheLinkUpRecord)
{
    UCHAR peer[6] = {0x02, 0x00, 0x00, 0xC0, 0x00, 0x00};
    for (UCHAR i = 1; i <= WLAN_BTAMP_MAX_LINKS; ++i) {
        peer[5] = i;
        ASSERT_EQ(Amp11ConnectPeer(port, peer, FALSE), NDIS_STATUS_SUCCESS) << int(i);
    }
    peer[5] = 8;
    EXPECT_EQ(Amp11ConnectPeer(port, peer, FALSE), STATUS_UNSUCCESSFUL);
    pass();

    // The third peer authenticates and associates: the PAL hears the link
    // up with that peer.
    peer[5] = 3;
    ieee80211_mlme_deliver_mac_code(port->Vap, IEEE80211_MLME_SLOT_AUTH_INDICATION, peer, 0);
    pass();
    ieee80211_mlme_deliver_assoc_ind(port->Vap, IEEE80211_MLME_SLOT_ASSOC_INDICATION, peer, 0, nullptr, nullptr);
    pass();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].code, AMP_NOTIFY_LINK);
    EXPECT_EQ(notes[0].status, NDIS_STATUS_SUCCESS);
    const std::vector<UCHAR> want = {0, 0, 0, 0, 0x02, 0x00, 0x00, 0xC0, 0x00, 3, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(notes[0].data, want);

    // A peer with no link is nobody's to disconnect; the linked one stops.
    peer[5] = 9;
    EXPECT_EQ(Amp11DisconnectPeer(port, peer), NDIS_STATUS_SUCCESS);
    peer[5] = 3;
    EXPECT_EQ(Amp11DisconnectPeer(port, peer), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Amp11DisconnectPeer(port, peer), WLAN_BTAMP_E_STATE); // already stopping
}

TEST_F(AmpPortTest, LinkInfoCountsEveryLinkAndWritesTheAddressesThatFit)
{
    UCHAR peer[6] = {0x02, 0x00, 0x00, 0xC0, 0x00, 0x01};
    ASSERT_EQ(Amp11ConnectPeer(port, peer, FALSE), NDIS_STATUS_SUCCESS);
    peer[5] = 2;
    ASSERT_EQ(Amp11ConnectPeer(port, peer, FALSE), NDIS_STATUS_SUCCESS);
    pass();
    struct Case {
        ULONG state;
        ULONG length;
        NDIS_STATUS want;
        ULONG written, needed, count;
    };
    const Case cases[] = {
        {MP_PORT_INIT_STATE, 20, NDIS_STATUS_SUCCESS, 12, 12, 0},
        {MP_PORT_OP_STATE, 20, NDIS_STATUS_SUCCESS, 18, 24, 2},
        {MP_PORT_OP_STATE, 24, NDIS_STATUS_SUCCESS, 24, 24, 2},
        {MP_PORT_OP_STATE, 10, NDIS_STATUS_BUFFER_OVERFLOW, 0, 12, 0}, // the header does not fit
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << ", " << c.length << " bytes");
        port->PortState = c.state;
        std::vector<UCHAR> buf(c.length, 0xEE); // exactly the buffer's size: a write past it is caught
        ULONG written = 0, needed = 0;
        EXPECT_EQ(Amp11QueryLinkInfo(port, buf.data(), c.length, &written, &needed), c.want);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(needed, c.needed);
        if (c.want != NDIS_STATUS_SUCCESS)
            continue;
        EXPECT_EQ(buf[0], 1);
        EXPECT_EQ(buf[2], c.state);
        EXPECT_EQ(buf[8], c.count);
        if (c.count) {
            EXPECT_EQ(buf[17], 1); // first address: the first slot's peer
        }
        if (written == 24) {
            EXPECT_EQ(buf[23], 2);
        }
    }
}

} // namespace
