// An adapter on the simulated device with wake on WLAN, talked to through
// the OID entry with the private OIDs: plain private queries and sets, and
// inner requests wrapped in the NIC-specific extension.
#pragma once
#include <cstring>
#include "os/win_nwf/Mp_Private.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/wow/wow_fixture.h"

class PrivOidTest : public WowOidTest {
protected:
    // A query whose buffer starts with `in` and is `length` bytes long.
    wyn_oid_answer query_in(NDIS_OID oid, bytes in, ULONG length)
    {
        in.resize(length);
        return wyn_oid_issue(adapter, make(NdisRequestQueryInformation, oid, length, std::move(in)));
    }

    // The extension's long form: a 24-byte header {kind, inner OID, two
    // reserved words, result bytes, bytes needed} and the inner data, sent
    // as the method request with the given outer lengths.
    wyn_oid_answer ext_long(ULONG kind, NDIS_OID inner, bytes data, ULONG inputLength, ULONG outputLength)
    {
        bytes b(24, 0);
        put32(b, 0, kind);
        put32(b, 4, inner);
        b.insert(b.end(), data.begin(), data.end());
        return method(OID_DOT11_NIC_SPECIFIC_EXTENSION, std::move(b), inputLength, outputLength);
    }
    // The short form: the inner OID and its data.
    wyn_oid_answer ext_short(NDIS_OID inner, bytes data, ULONG outputLength = 0)
    {
        bytes b(4, 0);
        put32(b, 0, inner);
        b.insert(b.end(), data.begin(), data.end());
        ULONG n = ULONG(b.size());
        return method(OID_DOT11_NIC_SPECIFIC_EXTENSION, std::move(b), n, outputLength ? outputLength : n);
    }
    // The outer buffer and bytes read of the last request.
    const bytes &last_buffer() const { return buffers_.back(); }
    ULONG last_bytes_read() const { return requests_.back().DATA.METHOD_INFORMATION.BytesRead; }

    void set_reg0(ULONG offset, ULONG value)
    {
        UCHAR *group0 = MpGetRegistryGroup(adapter, 0);
        ASSERT_NE(group0, nullptr);
        std::memcpy(group0 + offset, &value, 4);
    }
};
