// A stand-in for the user-mode CCX companion service: builds its records,
// sends them to the real miniport through the OID entry (the NIC-specific
// extension method or the private extension query, the private CCX sets
// and queries) and reads back the CCX indications the port raised
// (media-specific indications), parsing them with every length checked.
//
//   ccx_companion c{adapter, portNumber};
//   auto rec = ccx_record(4, {ccx_query_tlv(OID_GEN_LINK_SPEED, 8)});
//   wyn_oid_answer a = c.request(rec);        // rec holds the results after
//   std::vector<ccx_indication> ind = c.indications();
#pragma once
#include <cstring>
#include <deque>
#include <vector>
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_main.h"
#include "platform/control.h"
#include "platform/control_ndis_records.h"
#include "tools/wyn-sim/oid_adapter.h"

constexpr NDIS_STATUS CCX_COMPANION_INDICATION = 0x40010012;
constexpr NDIS_OID CCX_COMPANION_PRIVATE_EXTENSION_QUERY = 0xFF220000;
constexpr UCHAR CCX_COMPANION_SIGNATURE[4] = {0x02, 0x5A, 0x11, 0x00};

inline void ccx_put32(std::vector<UCHAR> &b, size_t at, ULONG v)
{
    if (b.size() < at + 4)
        b.resize(at + 4, 0);
    b[at] = UCHAR(v);
    b[at + 1] = UCHAR(v >> 8);
    b[at + 2] = UCHAR(v >> 16);
    b[at + 3] = UCHAR(v >> 24);
}

inline void ccx_add32(std::vector<UCHAR> &b, ULONG v) { ccx_put32(b, b.size(), v); }

// ~0 when the word does not lie inside b.
inline ULONG ccx_get32(const std::vector<UCHAR> &b, size_t at)
{
    return at + 4 <= b.size() && at + 4 > at
               ? b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<ULONG>(b[at + 3]) << 24
               : ~0u;
}

inline USHORT ccx_get16(const std::vector<UCHAR> &b, size_t at)
{
    return at + 2 <= b.size() ? static_cast<USHORT>(b[at] | b[at + 1] << 8) : 0xFFFF;
}

struct ccx_tlv {
    ULONG type;
    std::vector<UCHAR> data;
};

// A record: length - 4, signature, code, count, the TLVs back to back. A
// count other than the number of TLVs (for oversize-count cases) is given
// explicitly.
inline std::vector<UCHAR> ccx_record(ULONG code, const std::vector<ccx_tlv> &tlvs, long count = -1)
{
    std::vector<UCHAR> b(16, 0);
    std::memcpy(b.data() + 4, CCX_COMPANION_SIGNATURE, 4);
    ccx_put32(b, 8, code);
    ccx_put32(b, 12, count < 0 ? ULONG(tlvs.size()) : ULONG(count));
    for (const ccx_tlv &t : tlvs) {
        ccx_add32(b, t.type);
        ccx_add32(b, ULONG(t.data.size()));
        b.insert(b.end(), t.data.begin(), t.data.end());
    }
    ccx_put32(b, 0, ULONG(b.size() - 4));
    return b;
}

// Embedded query or set (TLV 7 or 8): OID, written/read, needed, buffer
// length, then the buffer (the given bytes, padded to `length`).
inline ccx_tlv ccx_oid_tlv(ULONG type, NDIS_OID oid, ULONG length, std::vector<UCHAR> buffer = {})
{
    std::vector<UCHAR> d;
    ccx_add32(d, oid);
    ccx_add32(d, 0);
    ccx_add32(d, 0);
    ccx_add32(d, length);
    buffer.resize(length, 0);
    d.insert(d.end(), buffer.begin(), buffer.end());
    return {type, d};
}
inline ccx_tlv ccx_query_tlv(NDIS_OID oid, ULONG length) { return ccx_oid_tlv(7, oid, length); }
inline ccx_tlv ccx_set_tlv(NDIS_OID oid, std::vector<UCHAR> buffer)
{
    ULONG n = ULONG(buffer.size());
    return ccx_oid_tlv(8, oid, n, std::move(buffer));
}
// Embedded method (TLV 9): OID, written, needed, read, input, output, buffer.
inline ccx_tlv ccx_method_tlv(NDIS_OID oid, ULONG input, ULONG output, std::vector<UCHAR> buffer = {})
{
    std::vector<UCHAR> d;
    ccx_add32(d, oid);
    ccx_add32(d, 0);
    ccx_add32(d, 0);
    ccx_add32(d, 0);
    ccx_add32(d, input);
    ccx_add32(d, output);
    buffer.resize(input > output ? input : output, 0);
    d.insert(d.end(), buffer.begin(), buffer.end());
    return {9, d};
}

// One radio measurement entry: token, type, channel, durations; 12 bytes
// for channel load and noise histogram (types 1 and 2), 20 for beacon and
// frame measurements (3 and 4), which carry a mode too.
inline std::vector<UCHAR> ccx_rm_entry(USHORT token, ULONG type, UCHAR channel, USHORT duration, ULONG mode = 0)
{
    std::vector<UCHAR> e(type == 3 || type == 4 ? 20 : 12, 0);
    e[0] = UCHAR(token);
    e[1] = UCHAR(token >> 8);
    ccx_put32(e, 4, type);
    e[8] = channel;
    e[10] = UCHAR(duration);
    e[11] = UCHAR(duration >> 8);
    if (e.size() == 20) {
        ccx_put32(e, 12, mode);
        e[16] = UCHAR(duration);
        e[17] = UCHAR(duration >> 8);
    }
    return e;
}

// Where the n-th TLV's data starts in a record built by ccx_record (~0 when
// it does not lie inside).
inline size_t ccx_tlv_data_at(const std::vector<UCHAR> &rec, size_t n)
{
    size_t at = 16;
    for (size_t i = 0; i < n; ++i) {
        ULONG l = ccx_get32(rec, at + 4);
        if (l == ~0u || at + 8 + l > rec.size())
            return ~size_t{0};
        at += 8 + l;
    }
    return at + 8 <= rec.size() ? at + 8 : ~size_t{0};
}

// One parsed indication.
struct ccx_indication {
    NDIS_PORT_NUMBER port = 0;
    ULONG code = 0;
    std::vector<ccx_tlv> tlvs;
    bool ok = false; // length word, signature, count and every TLV inside the record
    std::vector<UCHAR> raw;
};

inline ccx_indication ccx_parse_indication(const std::vector<UCHAR> &b)
{
    ccx_indication ind;
    ind.raw = b;
    if (b.size() < 16 || ccx_get32(b, 0) != b.size() - 4 || std::memcmp(b.data() + 4, CCX_COMPANION_SIGNATURE, 4))
        return ind;
    ind.code = ccx_get32(b, 8);
    ULONG count = ccx_get32(b, 12);
    size_t at = 16;
    for (ULONG i = 0; i < count; ++i) {
        if (at + 8 > b.size())
            return ind;
        ULONG type = ccx_get32(b, at), l = ccx_get32(b, at + 4);
        if (l > b.size() - at - 8)
            return ind;
        ind.tlvs.push_back({type, std::vector<UCHAR>(b.begin() + long(at + 8), b.begin() + long(at + 8 + l))});
        at += 8 + l;
    }
    ind.ok = at == b.size();
    return ind;
}

struct ccx_companion {
    MP_ADAPTER *adapter = nullptr;
    NDIS_PORT_NUMBER port = 0;
    size_t from = plat_ndis_event_count(); // indications before this are not ours

    // A CCX request through OID_DOT11_NIC_SPECIFIC_EXTENSION (method; the
    // driver writes results into rec in place).
    wyn_oid_answer request(std::vector<UCHAR> &rec, ULONG inputLength = ~0u)
    {
        ULONG in = inputLength == ~0u ? ULONG(rec.size()) : inputLength;
        reqs_.push_back(wyn_oid_request(NdisRequestMethod, OID_DOT11_NIC_SPECIFIC_EXTENSION, port,
                                        rec.empty() ? nullptr : rec.data(), in, ULONG(rec.size())));
        return wyn_oid_issue(adapter, &reqs_.back());
    }

    // The same through the private extension query.
    wyn_oid_answer request_by_query(std::vector<UCHAR> &rec)
    {
        reqs_.push_back(wyn_oid_request(NdisRequestQueryInformation, CCX_COMPANION_PRIVATE_EXTENSION_QUERY, port,
                                        rec.empty() ? nullptr : rec.data(), ULONG(rec.size())));
        return wyn_oid_issue(adapter, &reqs_.back());
    }

    wyn_oid_answer set(NDIS_OID oid, std::vector<UCHAR> in)
    {
        bufs_.push_back(std::move(in));
        std::vector<UCHAR> &b = bufs_.back();
        reqs_.push_back(wyn_oid_request(NdisRequestSetInformation, oid, port, b.empty() ? nullptr : b.data(),
                                        ULONG(b.size())));
        return wyn_oid_issue(adapter, &reqs_.back());
    }

    wyn_oid_answer query(NDIS_OID oid, ULONG length)
    {
        bufs_.emplace_back(length, 0);
        std::vector<UCHAR> &b = bufs_.back();
        reqs_.push_back(wyn_oid_request(NdisRequestQueryInformation, oid, port, b.empty() ? nullptr : b.data(),
                                        length));
        return wyn_oid_issue(adapter, &reqs_.back());
    }

    // A code-5 record carrying one private set.
    wyn_oid_answer private_set(NDIS_OID oid, std::vector<UCHAR> buffer)
    {
        recs_.push_back(ccx_record(5, {ccx_set_tlv(oid, std::move(buffer))}));
        return request(recs_.back());
    }

    // Every CCX indication of this port since `from`, in order.
    std::vector<ccx_indication> indications() const
    {
        std::vector<ccx_indication> out;
        std::vector<plat_ndis_event> ev = plat_ndis_events_from(from);
        for (const plat_ndis_event &e : ev) {
            if (e.kind != PLAT_EV_STATUS || e.status != CCX_COMPANION_INDICATION || e.port != port)
                continue;
            ccx_indication i = ccx_parse_indication(e.buffer);
            i.port = e.port;
            out.push_back(std::move(i));
        }
        return out;
    }

    // The data of every TLV of that type in indications of that code.
    std::vector<std::vector<UCHAR>> tlvs(ULONG code, ULONG type) const
    {
        std::vector<std::vector<UCHAR>> out;
        for (const ccx_indication &i : indications())
            if (i.ok && i.code == code)
                for (const ccx_tlv &t : i.tlvs)
                    if (t.type == type)
                        out.push_back(t.data);
        return out;
    }

    std::deque<std::vector<UCHAR>> bufs_;
    std::deque<std::vector<UCHAR>> recs_;
    std::deque<NDIS_OID_REQUEST> reqs_;
};
