// A soft-AP port over a hand-built upper MAC: a running AP vap, stations
// added by hand, and the status indications NDIS saw, in order.
#pragma once
#include <cstring>
#include <vector>
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/port_main.h"
#include "platform/control_ndis_records.h"
#include "support/zeroed.h"
#include "tests/umac/node_fixture.h"
#include "umac/ieee80211_var.h"

// The address of scripted station number last.
inline void ap_station_mac(UCHAR out[6], UCHAR last)
{
    // Only the last byte varies, so two stations given the same number share an address.
    const UCHAR m[6] = {0x02, 0x5A, 0x11, 0x00, 0x00, last};
    std::memcpy(out, m, 6);
}

// Wires adapter, port, vap and OS block to one another, so that calls from either side find their
// counterpart. The adapter and port belong to this fixture; osb, dev and ic come from NodeTest.
class ApPortTest : public NodeTest {
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        ad = zeroed<MP_ADAPTER>();
        ap = zeroed<MP_AP_PORT>();
        port = &ap->Common;
        ad->MiniportAdapterHandle = osb->AdapterHandle;
        osb->Adapter = ad;
        dev->os_block = osb;
        ad->HwDevice = dev;
        ASSERT_EQ(MpInitializeReceive(ad), NDIS_STATUS_SUCCESS);
        vap = add_vap(IEEE80211_M_HOSTAP);
        vap->vap_state_flags |= IEEE80211_VAP_RUNNING;
        vap->vap_os_owner = port;
        port->PortType = MP_PORT_TYPE_EXTAP;
        port->Adapter = ad;
        port->MiniportAdapterHandle = osb->AdapterHandle;
        port->Vap = vap;
        port->Ic = ic;
        port->PortState = MP_PORT_OP_STATE;
        ap->ApState = AP_STATE_STARTED;
        NdisAllocateSpinLock(&ap->ScanLock);
        // Taken last, so indications raised during set-up stay out of statuses().
        mark = plat_ndis_event_count();
    }

    // Undoes the set-up from the outside in: station references go first, then the access list,
    // the receive side and the adapter it belongs to. The base comes last because it supplied what
    // these refer to.
    void TearDown() override
    {
        for (ieee80211_node *ni : stations_)
            ieee80211_free_node(ni);
        stations_.clear();
        if (vap->vap_acl)
            ieee80211_acl_detach(vap);
        MpFreeReceive(ad);
        ::operator delete(ad);
        ::operator delete(ap);
        NodeTest::TearDown();
    }

    static void mac(UCHAR out[6], UCHAR last) { ap_station_mac(out, last); }

    // A station of the vap (the fixture keeps a reference); associated
    // when aid is not 0.
    ieee80211_node *station(UCHAR last, USHORT aid = 0)
    {
        ieee80211_node *ni = alloc(vap, 0x00, last);
        // With aid 0 the field stays as alloc() left it, which the port treats as not associated.
        if (ni && aid)
            ni->associd = static_cast<USHORT>(aid | IEEE80211_AID_FLAGS);
        if (ni)
            stations_.push_back(ni);
        return ni;
    }

    // A management frame: 24-byte header, then body bytes counting up.
    wbuf *mgmt(UCHAR fc0, ULONG bodyLength, UCHAR seed)
    {
        const ULONG n = 24 + bodyLength;
        // The caller owns the buffer and frees it with wbuf_free; a failed allocation comes back
        // as null, so check before use.
        wbuf *b = wbuf_alloc(ad, nullptr, WBUF_RX_COPY, n);
        if (!b || wbuf_set_pktlen(b, n) != 0)
            return b;
        UCHAR *f = wbuf_header(b);
        std::memset(f, 0, 24);
        f[0] = fc0;
        // The first body byte equals the seed, which lets a test find the body in a record. Values
        // wrap at 256: seed 0x10 reaches 0x00 at index 240.
        for (ULONG i = 0; i < bodyLength; ++i)
            f[24 + i] = static_cast<UCHAR>(seed + i);
        return b;
    }

    // The status indications since the fixture's set-up.
    std::vector<plat_ndis_event> statuses() const
    {
        std::vector<plat_ndis_event> out;
        // Starts at mark, which a test may move forward to see only the indications of its next
        // step.
        for (auto &e : plat_ndis_events_from(mark))
            if (e.kind == PLAT_EV_STATUS)
                out.push_back(e);
        return out;
    }

    static ULONG u32(const std::vector<UCHAR> &b, size_t at)
    {
        // Reads in host byte order. A read past the end gives 0, so where 0 is also a valid answer
        // the size should be checked first.
        ULONG v = 0;
        if (at + 4 <= b.size())
            std::memcpy(&v, &b[at], 4);
        return v;
    }

    // A set request of the given OID over buffer.
    static NDIS_OID_REQUEST set_request(NDIS_OID oid, std::vector<UCHAR> &buffer)
    {
        NDIS_OID_REQUEST r{};
        r.RequestType = NdisRequestSetInformation;
        r.DATA.SET_INFORMATION.Oid = oid;
        // The request borrows the buffer, which must outlive it and not be resized meanwhile. An
        // empty one becomes a null pointer with length 0.
        r.DATA.SET_INFORMATION.InformationBuffer = buffer.empty() ? nullptr : buffer.data();
        r.DATA.SET_INFORMATION.InformationBufferLength = static_cast<ULONG>(buffer.size());
        return r;
    }

    MP_ADAPTER *ad = nullptr;
    MP_AP_PORT *ap = nullptr;
    MP_PORT *port = nullptr;
    ieee80211vap *vap = nullptr;
    size_t mark = 0;

private:
    // Holds one reference for each station made, given back in TearDown.
    std::vector<ieee80211_node *> stations_;
};
