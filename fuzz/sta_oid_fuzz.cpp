// Fuzz target: the station port's own OID buffers, through the NDIS OID
// entry of an initialized adapter of the input's own and straight into the
// station handlers (which check their offsets, lengths and counts
// themselves). The input is up to 16 records:
//   [kind] [oid index] [length be16] [count] [count bytes]
// kind % 4: 0 query, 1 set, 2 method (the BSS list), 3 the station handler
// itself. The buffer is exactly `length` bytes (at most 4096) on the heap,
// the count bytes first and zeros after, so a read past it is caught.
// Every answer through the entry must keep its counts inside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/extsta/Sta_Oids.h"
#include "platform/control.h"
#include "support/fuzz_input.h"
#include "support/fuzz_oid.h"
#include "tools/wyn-sim/oid_adapter.h"

int wyn_fuzz_sta_oid(const uint8_t *data, size_t size);

namespace {
constexpr ULONG STA_FUZZ_MAX_BUFFER = 4096;
constexpr int STA_FUZZ_MAX_REQUESTS = 16;

// The station's OIDs, standard and private.
const NDIS_OID g_sta_oids[] = {
    OID_DOT11_AUTO_CONFIG_ENABLED,
    OID_DOT11_DESIRED_BSS_TYPE,
    OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST,
    OID_DOT11_UNICAST_USE_GROUP_ENABLED,
    OID_DOT11_HIDDEN_NETWORK_ENABLED,
    OID_DOT11_MEDIA_STREAMING_ENABLED,
    OID_DOT11_SAFE_MODE_ENABLED,
    OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD,
    OID_DOT11_IBSS_PARAMS,
    OID_DOT11_PMKID_LIST,
    OID_DOT11_ASSOCIATION_PARAMS,
    OID_DOT11_EXTSTA_CAPABILITY,
    OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR,
    OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR,
    OID_DOT11_DATA_RATE_MAPPING_TABLE,
    OID_DOT11_ENUM_BSS_LIST,
    OID_DOT11_FLUSH_BSS_LIST,
    0xFF000034,
    0xFF000035,
    0xFF000036,
    0xFF00003F,
    0xFF000040,
    0xFF000060,
    0xFF500009,
};
constexpr size_t STA_FUZZ_OIDS = sizeof g_sta_oids / sizeof g_sta_oids[0];

// The station handler of a set OID, called with the request's own length.
// Returns false when it read past what it says it read.
bool sta_fuzz_handler(MP_PORT *port, NDIS_OID oid, const UCHAR *b, ULONG length)
{
    ULONG read = 0, written = 0, needed = 0;
    switch (oid) {
    case OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST: Sta11SetExcludedMACAddressList(port, b, length, &read); break;
    case OID_DOT11_IBSS_PARAMS: Sta11SetIbssParams(port, b, length, &read); break;
    case OID_DOT11_PMKID_LIST: Sta11SetPmkidList(port, b, length, &read); break;
    case OID_DOT11_ASSOCIATION_PARAMS: Sta11SetAssociationParams(port, b, length); break;
    case 0xFF000060: Sta11SetPrivateAssocIes(port, b, length); break;
    case 0xFF000034:
    case 0xFF000035: Sta11SendAddts(port, b, length, &written, &needed); break;
    case 0xFF000036: Sta11SendDelts(port, b, length, &written, &needed); break;
    default: return true;
    }
    return read <= length && written <= length;
}

} // namespace

int wyn_fuzz_sta_oid(const uint8_t *data, size_t size)
{
    fuzz_oid_env env;
    if (!env.begin())
        return 0;
    MP_ADAPTER *adapter = env.o.adapter;
    MP_PORT *port = adapter->PortList[0];
    fuzz_input in(data, size);
    int result = 0;
    for (int n = 0; n < STA_FUZZ_MAX_REQUESTS && !in.empty() && !result; ++n) {
        uint8_t kind = in.u8() % 4;
        NDIS_OID oid = g_sta_oids[in.u8() % STA_FUZZ_OIDS];
        ULONG length = in.be16() % (STA_FUZZ_MAX_BUFFER + 1);
        std::unique_ptr<UCHAR[]> buffer(new UCHAR[length ? length : 1]());
        const uint8_t *bytes;
        size_t count = in.take(in.u8(), &bytes);
        for (size_t i = 0; i < count && i < length; ++i)
            buffer[i] = bytes[i];
        if (kind == 3) {
            if (port && !sta_fuzz_handler(port, oid, buffer.get(), length)) {
                std::fprintf(stderr, "OID 0x%08X handler: read past its buffer\n", static_cast<unsigned>(oid));
                result = 1;
            }
            continue;
        }
        NDIS_REQUEST_TYPE type = kind == 1   ? NdisRequestSetInformation
                                 : kind == 2 ? NdisRequestMethod
                                             : NdisRequestQueryInformation;
        ULONG input = kind == 2 ? 0 : length;
        NDIS_OID_REQUEST r = wyn_oid_request(type, oid, 0, length ? buffer.get() : nullptr, input, length);
        wyn_oid_answer a = wyn_oid_issue(adapter, &r);
        if (a.entry == NDIS_STATUS_PENDING && !a.completed)
            result = 1;
        if (!result && !fuzz_oid_counts_fit(r, a.status)) {
            std::fprintf(stderr, "OID 0x%08X kind %u: counts outside the buffer (status 0x%08X, length %u)\n",
                         static_cast<unsigned>(oid), kind, static_cast<unsigned>(a.status),
                         static_cast<unsigned>(length));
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
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_sta_oid(d, n); }
#endif
