// Fuzz target: OID requests through the NDIS entry of an initialized
// adapter of the input's own (the ring, the OID thread, the permission
// check, the query, set and method handlers). The input is up to 16
// records:
//   [kind] [oid: 0xFF then be32 raw, 0xFE then one byte of the AMP range
//   0xFF8000xx, 0xFD then an index into the private OIDs (with the
//   NIC-specific extension), else an index into the adapter's OID table]
//   [port] [length be16] [output length be16] [count] [count bytes]
// kind % 6: 0 query, 1 set, 2 statistics query, 3 method, 4 direct, 5 the
// AMP link's entry; the buffer holds the larger of the two lengths (at
// most 4096), the count bytes first and zeros after. Every answer must
// keep its counts inside the buffer: bytes needed may pass it only with a
// short-buffer status.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_Oids.h"
#include "platform/control.h"
#include "support/fuzz_input.h"
#include "support/fuzz_oid.h"
#include "tools/wyn-sim/oid_adapter.h"

int wyn_fuzz_oid(const uint8_t *data, size_t size);

namespace {
constexpr ULONG MAX_BUFFER = 4096;
constexpr int MAX_REQUESTS = 16;

// The private OIDs the adapter serves, and the public and private OIDs
// that tunnel them.
const NDIS_OID g_private_oids[] = {
    OID_DOT11_NIC_SPECIFIC_EXTENSION, 0xFF220000, 0xFF000003, 0xFF000009, 0xFF00000A, 0xFF000011, 0xFF000013,
    0xFF000016, 0xFF00001C, 0xFF00001D, 0xFF00001F, 0xFF000022, 0xFF000023, 0xFF00002F, 0xFF000034, 0xFF000035,
    0xFF000036, 0xFF00003F, 0xFF000040, 0xFF000043, 0xFF000044, 0xFF000047, 0xFF000061, 0xFF000062, 0xFF000080,
    0xFF000081, 0xFF000083, 0xFF100102, 0xFF100103, 0xFF210004, 0xFF300003, 0xFF300005, 0xFF30000A, 0xFF400020,
    0xFF500000, 0xFF500001, 0xFF500002, 0xFF500003, 0xFF500004, 0xFF500005, 0xFF50000B, 0xFF500010, 0xFF500011,
    0xFF500016, 0xFF600001, 0xFF600002, 0xFF800003, 0xFF800004, 0xFF800009, 0xFF80000A, 0xFF80000D, 0xFF80000E,
    0xFF80000F, 0xFF800100, 0xFFA3000A, 0xFFA3000B, 0xFFA3000F, 0xFFA30012, 0xFFA31001, 0xFFA31002, 0xFFA31003,
    0xFFA31004, 0xFFA31005, 0xFFA31009, 0xFFA3100A, 0xFFA3100C, 0xFFA3100E, 0xFFA3100F, 0xFFA31010, 0xFFA31011,
    0xFFA31012, 0xFFA31015, 0xFFA3101B, 0xFFA3101D, 0xFFA50022, 0xFFB00004, 0xFFB00005, 0xFFB0000A, 0xFFB50000,
    0xFFB50002, 0xFF50000A, 0xFFA50030, 0xFFA50031,
    0xFF000050, 0xFF000052, 0xFF100018, 0xFFA31013, 0xFFA3101E, 0xFF500009,
    0xFF000020, 0xFF000042, 0xFF000051, 0xFF000082, 0xFF500006, 0xFF500012, 0xFF500013, 0xFF500014,
    0xFF500015, 0xFFA30010, 0xFFA30011, 0xFFB00009, 0xFFA3101A, 0xFF000060, 0xFF800005, 0xFF800006,
    0xFF800007, 0xFF800008, 0xFF80000B, 0xFFA5000D, 0xFFA50028, 0xFFA5002F,
};

NDIS_OID pick_oid(fuzz_input &in)
{
    uint8_t sel = in.u8();
    if (sel == 0xFF)
        return in.be32();
    if (sel == 0xFE)
        return 0xFF800000u | in.u8();
    if (sel == 0xFD)
        return g_private_oids[in.u8() % (sizeof g_private_oids / sizeof g_private_oids[0])];
    ULONG rows = 0;
    const MP_OID_NAME *names = MpOidNames(&rows);
    return names[sel % rows].Oid;
}

} // namespace

int wyn_fuzz_oid(const uint8_t *data, size_t size)
{
    fuzz_oid_env env;
    if (!env.begin())
        return 0;
    MP_ADAPTER *adapter = env.o.adapter;
    fuzz_input in(data, size);
    int result = 0;
    for (int n = 0; n < MAX_REQUESTS && !in.empty() && !result; ++n) {
        uint8_t kind = in.u8() % 6;
        NDIS_OID oid = pick_oid(in);
        NDIS_PORT_NUMBER port = in.u8() % 4;
        ULONG length = in.be16() % (MAX_BUFFER + 1);
        ULONG output = in.be16() % (MAX_BUFFER + 1);
        ULONG size = kind == 3 && output > length ? output : length;
        std::unique_ptr<UCHAR[]> buffer(new UCHAR[size ? size : 1]());
        const uint8_t *bytes;
        size_t count = in.take(in.u8(), &bytes);
        for (size_t i = 0; i < count && i < size; ++i)
            buffer[i] = bytes[i];
        NDIS_REQUEST_TYPE type = kind == 1 ? NdisRequestSetInformation
                                 : kind == 2 ? NdisRequestQueryStatistics
                                 : kind == 3 ? NdisRequestMethod
                                             : NdisRequestQueryInformation;
        NDIS_OID_REQUEST r = wyn_oid_request(type, oid, port, size ? buffer.get() : nullptr, length, output);
        NDIS_STATUS status;
        if (kind == 4) {
            status = MPDirectOidRequest(adapter, &r);
        } else if (kind == 5) {
            // Without the AMP link's hook its requests complete to NDIS.
            size_t from = plat_oid_completion_count();
            status = MpAmpOidRequest(adapter, &r);
            plat_oid_completion c{};
            if (status == NDIS_STATUS_PENDING) {
                if (!plat_oid_wait_completion(&r, from, &c))
                    result = 1;
                status = c.status;
            }
        } else {
            wyn_oid_answer a = wyn_oid_issue(adapter, &r);
            if (a.entry == NDIS_STATUS_PENDING && !a.completed)
                result = 1;
            status = a.status;
        }
        if (!result && !fuzz_oid_counts_fit(r, status)) {
            std::fprintf(stderr, "OID 0x%08X kind %u: counts outside the buffer (status 0x%08X, lengths %u/%u)\n",
                         static_cast<unsigned>(oid), kind, static_cast<unsigned>(status),
                         static_cast<unsigned>(length), static_cast<unsigned>(output));
            result = 1;
        }
    }
    env.close();
#ifdef WYN_LIBFUZZER
    if (result)
        std::abort();
#endif
    return result;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_oid(d, n); }
#endif
