// An adapter on the simulated device whose lower MAC has wake on WLAN
// with every offload kind, talked to through the OID entry; and builders
// of the wake-pattern and protocol-offload records the requests carry.
#pragma once
#include <cstring>
#include <vector>
#include "lmac/dev/wyn_wow.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/oid_fixture.h"
#include "os/win_nwf/request_bytes.h"
#include "os/win_nwf/wyn/wyn_hw.h"

// A record of `size` bytes behind an NDIS object header (type 0x80,
// revision 1), with its kind at 12 and its id at 148: the head the wake
// patterns and the protocol offloads share.
inline bytes pm_record(UCHAR size, ULONG type, ULONG id)
{
    bytes r(size, 0);
    r[0] = 0x80;
    r[1] = 1;
    r[2] = size;
    put32(r, 12, type);
    put32(r, 148, id);
    return r;
}

// An NDIS_PM_WOL_PATTERN bitmap record with its mask and pattern behind it.
inline bytes wol_record(ULONG id, const bytes &mask, const bytes &pattern, ULONG type = 1)
{
    bytes r = pm_record(196, type, id);
    put32(r, 160, 196);
    put32(r, 164, ULONG(mask.size()));
    put32(r, 168, ULONG(196 + mask.size()));
    put32(r, 172, ULONG(pattern.size()));
    r.reserve(r.size() + mask.size() + pattern.size());
    r.insert(r.end(), mask.begin(), mask.end());
    r.insert(r.end(), pattern.begin(), pattern.end());
    return r;
}

// Records joined into one list, each naming the next.
inline bytes wol_list(std::vector<bytes> records)
{
    bytes out;
    for (size_t i = 0; i < records.size(); ++i) {
        size_t at = out.size();
        out.insert(out.end(), records[i].begin(), records[i].end());
        if (i + 1 < records.size())
            put32(out, at + 152, ULONG(out.size()));
    }
    return out;
}

// The older NDIS_PM_PACKET_PATTERN: head, mask, pattern.
inline bytes packet_pattern(const bytes &mask, const bytes &pattern)
{
    bytes r(24, 0);
    put32(r, 8, ULONG(mask.size()));
    put32(r, 12, ULONG(24 + mask.size()));
    put32(r, 16, ULONG(pattern.size()));
    r.reserve(r.size() + mask.size() + pattern.size());
    r.insert(r.end(), mask.begin(), mask.end());
    r.insert(r.end(), pattern.begin(), pattern.end());
    return r;
}

// A 14-byte Ethernet header pattern: destination, source, EtherType.
inline bytes ether(UCHAR last, USHORT type = 0x0800)
{
    return {0x02, 0x11, 0x22, 0x33, 0x44, last, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
            UCHAR(type >> 8), UCHAR(type)};
}

// An NDIS_PM_PROTOCOL_OFFLOAD element (240 bytes).
inline bytes offload_element(ULONG type, ULONG id, ULONG next = 0)
{
    bytes e = pm_record(240, type, id);
    put32(e, 152, next);
    return e;
}

class WowOidTest : public OidAdapterTest {
protected:
    static constexpr ULONG ALL_WOW = WYN_F2_WOW_CAPABLE | WYN_F2_WOW_ENABLED | WYN_F2_OPT2 | WYN_F2_WOW_OFFLOAD |
                                     WYN_F2_WOW_CAP21 | WYN_F2_WOW_ARP | WYN_F2_WOW_NS | WYN_F2_WOW_CAP24 |
                                     WYN_F2_WOW_REKEY | WYN_F2_WOW_KEEPALIVE;

    void SetUp() override
    {
        OidAdapterTest::SetUp();
        if (HasFatalFailure())
            return;
        sc = adapter->HwDevice->sc_dev;
        ASSERT_NE(sc, nullptr);
        ASSERT_NE(sc->sc_wow, nullptr);
        // The simulated chip reports no wake on WLAN: give the lower MAC all
        // of it, the offload block included, as an attach on such a chip would.
        sc->sc_flags2 |= ALL_WOW;
        if (!sc->sc_wow_offload) {
            sc->sc_wow_offload = static_cast<UCHAR *>(OS_MEM_ALLOC(sc->sc_osdev, WYN_WOW_OFFLOAD_LEN, 16));
            ASSERT_NE(sc->sc_wow_offload, nullptr);
            std::memset(sc->sc_wow_offload, 0, WYN_WOW_OFFLOAD_LEN);
        }
        w = sc->sc_wow;
    }

    wyn_oid_answer query_with(NDIS_OID oid, ULONG length)
    {
        return wyn_oid_issue(adapter, make(NdisRequestQueryInformation, oid, length));
    }

    ULONG patterns_in_use() const
    {
        ULONG n = 0;
        for (const wyn_wow_pattern &p : w->patterns)
            n += p.in_use ? 1 : 0;
        return n;
    }

    wyn_softc *sc = nullptr;
    wyn_wow_info *w = nullptr;
};
