// The station's client extensions on the whole road: the adapter up with a
// scripted access point, the station's CCX context attached, a companion
// harness reading the CCX indications.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/extsta/Sta_CcxRoam.h"
#include "os/win_nwf/staconn/staconn_fixture.h"
#include "os/win_nwf/staport/staport_fixture.h"
#include "sim/sim_ap_iapp.h"
#include "tools/wyn-sim/ccx_companion.h"

namespace staccx2 {

inline void put32le(std::vector<UCHAR> &b, size_t at, ULONG v)
{
    if (b.size() < at + 4)
        b.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<UCHAR>(v >> (8 * i));
}

// A neighbour-list record of `total` bytes (the length word says so) with
// the roam parameters at 8 + p, when they fit the vector.
inline std::vector<UCHAR> neighbour_record(ULONG total, ULONG count, ULONG p, CHAR minRssi, UCHAR hysteresis,
                                           UCHAR maxInterval)
{
    std::vector<UCHAR> r(total < 28 ? 28 : total, 0);
    put32le(r, 0, total);
    put32le(r, 4, count);
    put32le(r, 24, p);
    if (p && 8 + p + 6 <= r.size()) {
        r[8 + p] = static_cast<UCHAR>(minRssi);
        r[8 + p + 3] = hysteresis;
        r[8 + p + 5] = maxInterval;
    }
    r.resize(total < 28 ? 28 : total);
    return r;
}

inline const UCHAR kIappDest[6] = {0x02, 0x00, 0x00, 0x55, 0x66, 0x77};

// An 802.11 data frame to the DS of `length` bytes carrying an IAPP packet
// (type 0x30, subtype 0), its address 2 left for the driver to fill.
inline std::vector<UCHAR> iapp_frame(const UCHAR bssid[6], size_t length)
{
    std::vector<UCHAR> f = {0x08, 0x01, 0, 0};
    f.insert(f.end(), bssid, bssid + 6);
    f.insert(f.end(), 6, 0xEE);
    f.insert(f.end(), kIappDest, kIappDest + 6);
    f.push_back(0);
    f.push_back(0);
    const UCHAR src[6] = {};
    std::vector<UCHAR> body = sim_iapp_body(0x30, 0, kIappDest, src, {});
    f.insert(f.end(), body.begin(), body.end());
    if (f.size() < length)
        f.resize(length, 0x5A);
    const size_t iappLen = f.size() - 32;
    f[32] = static_cast<UCHAR>((iappLen >> 8) & 0x0F);
    f[33] = static_cast<UCHAR>(iappLen);
    return f;
}

// Data of a type-1 TLV: packet id, 8 bytes, frame length, frame.
inline std::vector<UCHAR> iapp_tlv(ULONG id, const std::vector<UCHAR> &frame, ULONG claimed)
{
    std::vector<UCHAR> d(16, 0);
    put32le(d, 0, id);
    put32le(d, 12, claimed);
    d.reserve(d.size() + frame.size());
    d.insert(d.end(), frame.begin(), frame.end());
    return d;
}

class StaCcx2Test : public staconn::StaConnTest {
protected:
    void SetUp() override
    {
        StaConnTest::SetUp();
        if (HasFatalFailure())
            return;
        if (!sta()->Ccx) {
            ASSERT_EQ(StaCcxAttach(s.port), NDIS_STATUS_SUCCESS);
            attached_ = true;
        }
        ASSERT_NE(ctx(), nullptr);
        // The adapter's CCX switch on, as its registry would have it: the
        // station's frame hooks run only then.
        UCHAR *group2 = MpGetRegistryGroup(s.adapter, 2);
        ASSERT_NE(group2, nullptr);
        const ULONG on = 1;
        std::memcpy(group2 + MP_REG2_CCX, &on, sizeof on);
        StaCcxSetEnabled(s.port, 1);
        companion.adapter = s.adapter;
        companion.port = s.port->PortNumber;
        companion.from = plat_ndis_events().size();
    }

    void TearDown() override
    {
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        if (s.vap && s.vap->vap_ic)
            wlan_set_tspec_state(s.vap, 0);
        for (ieee80211_scan_entry *se : entries_)
            wlan_scan_entry_remove_reference(se, __func__, __LINE__);
        entries_.clear();
        if (s.port && ctx())
            StaCcxSetEnabled(s.port, 0);
        if (attached_ && s.port)
            StaCcxDetach(s.port);
        StaConnTest::TearDown();
    }

    StaCcxContext *ctx() { return StaCcxGetContext(s.port); }

    // Buffers on the IAPP pool's free list.
    ULONG pool_free()
    {
        StaCcxIappPool *pool = ctx()->iappPool;
        std::vector<PNET_BUFFER_LIST> taken;
        while (PNET_BUFFER_LIST n = StaCcxIappPoolGet(pool))
            taken.push_back(n);
        for (PNET_BUFFER_LIST n : taken)
            StaCcxIappPoolPut(pool, n);
        return ULONG(taken.size());
    }

    // The entry of an access point after a scan of its channel (the
    // fixture keeps the reference).
    ieee80211_scan_entry *entry_of(const sim_ap_config &c)
    {
        if (!scan({c.channel}))
            return nullptr;
        ieee80211_scan_entry *se = nullptr;
        wlan_scan_macaddr_iterate(s.vap, c.bssid, &wyn_road_mlme::take_entry, &se);
        if (se)
            entries_.push_back(se);
        return se;
    }

    ccx_companion companion;
    std::vector<ieee80211_scan_entry *> entries_;
    bool attached_ = false;
};

} // namespace staccx2
