// The CCX core: the per-port context, the records exchanged with the
// companion service, the dispatch of its requests, the private OID tables,
// the mirror of the station's indications and the reset notice.
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_OidQuery.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_Private.h"
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/extsta/Sta_scan.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {
constexpr NDIS_STATUS ADAPTER_NOT_READY = static_cast<NDIS_STATUS>(0xC0010011u);
constexpr ULONG CCX_TAG = POOL_TAG("RtlS");
// Indication records are allocated under a tag of their own, so they can be told from the per-port
// context in pool listings.
constexpr ULONG RECORD_TAG = POOL_TAG("WynM");
// No larger indication is made: no TLV of this port comes near it, and the
// sum of the TLV lengths cannot wrap below it.
constexpr ULONGLONG MAX_INDICATION = 0x100000;
// The statistics answer is 17 words of 4 bytes, 17 * 4 = 68. It has to change together with the
// word table in fill_statistics.
constexpr ULONG STATISTICS_SIZE = 68;
// A two-byte length field holding 32, then 32 bytes of zero-padded text: 2 + 32 = 34.
constexpr ULONG DEVICE_ID_SIZE = 34;
constexpr ULONG DEVICE_ID_MAX = 13;
// The most a channel list can take, its two-byte count included. StaCcxQueryOid works out the real
// size from that count.
constexpr ULONG CHANNEL_LIST_ROOM = 37;
// Ten characters. The answer carries them without the terminating zero, behind a two-byte length
// of 10, so a text of another length needs both numbers changed there.
constexpr char VERSION_TEXT[] = "0.0.0.9999";
// Counters of the vap's unicast statistics record placed in the
// statistics answer as V1..V8.
constexpr int STAT_V[8] = {IEEE80211_VAP_STAT_TX_FRAMES,      IEEE80211_VAP_STAT_RX_FRAMES,
                           IEEE80211_VAP_STAT_RX_EXCLUDED,    IEEE80211_VAP_STAT_RX_DECRYPTED,
                           IEEE80211_VAP_STAT_RX_DECRYPT_FAIL, IEEE80211_VAP_STAT_TX_BYTES,
                           IEEE80211_VAP_STAT_RX_BYTES,       IEEE80211_VAP_STAT_RX_DISCARD};

// Reads little-endian byte by byte, so p needs no alignment; fields inside a record can start at
// any offset. The bytes 01 02 00 00 give 0x201. The top byte is widened to ULONG first, so that
// shifting it by 24 cannot reach the sign bit of an int.
ULONG rd32(const UCHAR *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
void wr32(UCHAR *p, ULONG v)
{
    p[0] = UCHAR(v);
    p[1] = UCHAR(v >> 8);
    p[2] = UCHAR(v >> 16);
    p[3] = UCHAR(v >> 24);
}
void wr16(UCHAR *p, USHORT v)
{
    p[0] = UCHAR(v);
    p[1] = UCHAR(v >> 8);
}
void wr64(UCHAR *p, ULONGLONG v)
{
    wr32(p, ULONG(v));
    wr32(p + 4, ULONG(v >> 32));
}

// Adds to a running total and never sets it, so the counter must hold a start value before the
// first call. A null counter means the caller does not want that total.
void grow(ULONG *counter, ULONG by)
{
    if (counter)
        *counter += by;
}

// The tunnel of code 4 passes what the operating system itself could ask
// of this port: an OID with a permission row that allows the request
// type in the port's mode and state, or one of the service's own private
// CCX OIDs. OIDs without a row (the adapter's private register, firmware
// and reset OIDs) and a nested extension request are refused.
NDIS_STATUS tunnel_allowed(MP_PORT *port, NDIS_REQUEST_TYPE type, NDIS_OID oid, ULONG in, ULONG out)
{
    // Tested before the permission rows, so that a row for either OID could not let a request nest
    // inside itself.
    if (oid == OID_DOT11_NIC_SPECIFIC_EXTENSION || oid == MP_OID_PRIV_EXTENSION_QUERY)
        return NDIS_STATUS_INVALID_OID;
    // The mask drops the low byte: 0xFFF00000 to 0xFFF000FF pass here for every request type,
    // without regard to the port's mode or state.
    if ((oid & 0xFFFFFF00u) == 0xFFF00000u)
        return NDIS_STATUS_SUCCESS;
    if (!Port11FindOidPermission(oid))
        return NDIS_STATUS_INVALID_OID;
    // This request exists only for the permission check. It carries the type, port, OID and
    // lengths but no buffers; the real call is made later by embedded_oid or embedded_method.
    // Clearing it first keeps stack contents out of the fields not set here.
    NDIS_OID_REQUEST r;
    std::memset(&r, 0, sizeof r);
    r.RequestType = type;
    r.PortNumber = port->PortNumber;
    if (type == NdisRequestMethod) {
        r.DATA.METHOD_INFORMATION.Oid = oid;
        r.DATA.METHOD_INFORMATION.InputBufferLength = in;
        r.DATA.METHOD_INFORMATION.OutputBufferLength = out;
    } else {
        // Serves sets too: in NDIS_OID_REQUEST the query and set forms have the OID and the buffer
        // length at the same places. The out length has no meaning for either, and embedded_oid
        // passes 0 for it.
        r.DATA.QUERY_INFORMATION.Oid = oid;
        r.DATA.QUERY_INFORMATION.InformationBufferLength = in;
    }
    return Port11ValidateOidRequest(port, &r);
}

// One TLV of a record: its type, data and length, all inside the record.
struct tlv_view {
    ULONG type;
    ULONG length;
    // Points into the caller's record and owns nothing, so answers written through it go back to
    // the service in place.
    UCHAR *data;
};

// The TLV at *at, when its header and data lie inside the record; *at
// moves past it.
bool next_tlv(UCHAR *record, ULONG recordLength, ULONG *at, tlv_view *t)
{
    // The first test must come before the subtraction, which would otherwise wrap when *at is past
    // the end. On failure *at stays where it was and the view must not be used.
    if (*at > recordLength || recordLength - *at < STA_CCX_TLV_HEADER)
        return false;
    t->type = rd32(record + *at);
    t->length = rd32(record + *at + 4);
    // The length is compared with what is left instead of being added to the offset, because a sum
    // with a length such as 0xFFFFFFFF would wrap and pass. With 20 bytes left after the header,
    // 20 is accepted and 21 is not.
    if (t->length > recordLength - *at - STA_CCX_TLV_HEADER)
        return false;
    t->data = record + *at + STA_CCX_TLV_HEADER;
    *at += STA_CCX_TLV_HEADER + t->length;
    return true;
}

// An embedded query or set: OID, written/read, needed, buffer length, buffer.
NDIS_STATUS embedded_oid(MP_PORT *port, const tlv_view &t, ULONG *bytesWritten, ULONG *bytesNeeded)
{
    // The fixed fields are read only after this test. On this path nothing is written back into
    // the TLV.
    if (t.length < STA_CCX_EMBEDDED_OID_HEADER) {
        grow(bytesNeeded, STA_CCX_EMBEDDED_OID_HEADER);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    UCHAR *d = t.data;
    const NDIS_OID oid = rd32(d);
    const ULONG length = rd32(d + 12);
    if (length > t.length - STA_CCX_EMBEDDED_OID_HEADER) {
        // The buffer it names runs past its TLV.
        grow(bytesNeeded, STA_CCX_EMBEDDED_OID_HEADER);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Whatever is not a query is handled as a set; StaCcxOidRequest passes only those two types.
    const bool query = t.type == STA_CCX_TLV_QUERY;
    NDIS_STATUS s = tunnel_allowed(port, query ? NdisRequestQueryInformation : NdisRequestSetInformation, oid,
                                   length, 0);
    // Both start at zero, so a refused OID, which reaches no handler, reports zero in its own
    // fields.
    ULONG done = 0, needed = 0;
    if (s == NDIS_STATUS_SUCCESS)
        s = query ? MpQueryInformation(port, oid, d + 16, length, &done, &needed)
                  : MpSetInformation(port, oid, d + 16, length, &done, &needed);
    // Written back on failure as well. The record has one overall status but may hold several
    // OIDs, and these fields are how the service learns the outcome of each one.
    wr32(d + 4, done);
    wr32(d + 8, needed);
    // A query counts its whole buffer, a set only the bytes it read. The answer stays in place in
    // the record, so a query with a 100-byte buffer and an 8-byte answer adds 100 plus the header.
    if (s == NDIS_STATUS_SUCCESS)
        grow(bytesWritten, (query ? length : done) + STA_CCX_EMBEDDED_OID_HEADER);
    if (needed)
        grow(bytesNeeded, needed + STA_CCX_EMBEDDED_OID_HEADER);
    return s;
}

// An embedded method: OID, written, needed, read, input, output, buffer.
NDIS_STATUS embedded_method(MP_PORT *port, const tlv_view &t, ULONG *bytesWritten, ULONG *bytesNeeded)
{
    if (t.length < STA_CCX_EMBEDDED_METHOD_HEADER) {
        grow(bytesNeeded, STA_CCX_EMBEDDED_METHOD_HEADER);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    UCHAR *d = t.data;
    const NDIS_OID oid = rd32(d);
    const ULONG in = rd32(d + 16), out = rd32(d + 20);
    const ULONG room = t.length - STA_CCX_EMBEDDED_METHOD_HEADER;
    // Input and output share the buffer at offset 24, so each has to fit alone and not their sum.
    // With room for 100 bytes, 80 in and 60 out is accepted. The method overwrites its own input.
    if (in > room || out > room) {
        grow(bytesNeeded, STA_CCX_EMBEDDED_METHOD_HEADER);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    NDIS_STATUS s = tunnel_allowed(port, NdisRequestMethod, oid, in, out);
    ULONG written = 0, read = 0, needed = 0;
    if (s == NDIS_STATUS_SUCCESS)
        s = MpMethodRequest(port, oid, d + 24, in, out, 0, &written, &read, &needed);
    // The record holds written, needed, read in that order, which is not the argument order of
    // MpMethodRequest.
    wr32(d + 4, written);
    wr32(d + 8, needed);
    wr32(d + 12, read);
    if (s == NDIS_STATUS_SUCCESS)
        grow(bytesWritten, out + STA_CCX_EMBEDDED_METHOD_HEADER);
    if (needed)
        grow(bytesNeeded, needed + STA_CCX_EMBEDDED_METHOD_HEADER);
    return s;
}

// The two states are loaded one after the other without the connection lock, so the answer is a
// snapshot that may be out of date when the caller acts on it.
bool connected(MP_PORT *port)
{
    Sta11Port *s = StaPort(port);
    return s->connectionState.load() == STA_CONNECTION_BLOCK_STATE_ACTIVE &&
           s->associationState.load() == STA_CONNECTION_STATE_CONNECTED;
}

// Answers of a fixed size: too small a buffer names the size.
bool short_answer(ULONG length, ULONG size, ULONG *bytesNeeded, NDIS_STATUS *status)
{
    // False leaves both outputs untouched and the caller goes on. True means the caller must
    // return at once: a length of 8 for a 12-byte answer sets the needed size to 12.
    // StaCcxQueryOid turns a null buffer into length 0, so this test also keeps a null buffer from
    // being written.
    if (length >= size)
        return false;
    *bytesNeeded = size;
    *status = NDIS_STATUS_INVALID_LENGTH;
    return true;
}

// Fills the whole statistics answer; out must have room for STATISTICS_SIZE bytes, which the
// caller has checked. Without a vap its eight counters read as zero, while the cipher and the
// context's own counts are still given.
void fill_statistics(MP_PORT *port, StaCcxContext *c, UCHAR *out)
{
    std::memset(out, 0, STATISTICS_SIZE);
    ULONG v[8] = {};
    if (ieee80211vap *vap = port->Vap) {
        const UCHAR *stats = wlan_get_vap_stats(vap, 0);
        // The table holds counter indexes and each counter is 8 bytes wide, hence the factor for
        // the byte offset. Only the low 32 bits fit the answer, so a count of 0x100000005 is
        // reported as 5.
        for (int i = 0; i < 8; ++i)
            v[i] = ULONG(ieee80211_stat64_get(stats, STAT_V[i] * 8));
    }
    // The position in this table is the position in the answer, so the zeros at 4, 5 and 12 must
    // stay as place holders. InterlockedOr with 0 reads a counter atomically and leaves it
    // unchanged.
    const ULONG words[17] = {StaGetUnicastCipher(port),
                             v[0],
                             v[1],
                             v[2],
                             0,
                             0,
                             ULONG(InterlockedOr(&c->replayCount, 0)),
                             ULONG(InterlockedOr(&c->protectionFailureCount, 0)),
                             ULONG(InterlockedOr(&c->unprotectedCount, 0)),
                             v[3],
                             v[4],
                             ULONG(InterlockedOr(&c->replayCountCcmp, 0)),
                             0,
                             ULONG(InterlockedOr(&c->unprotectedCountCcmp, 0)),
                             v[5],
                             v[6],
                             v[7]};
    for (int i = 0; i < 17; ++i)
        wr32(out + 4 * i, words[i]);
}
} // namespace

// Gives null for a null port, for a port of another type and for a station port with no context
// attached. The type is tested first because only a station port has the Ccx field. Callers take
// null as CCX not being there.
StaCcxContext *StaCcxGetContext(MP_PORT *port)
{
    return port && port->PortType == MP_PORT_TYPE_EXTSTA ? StaPort(port)->Ccx : nullptr;
}

// ---- Attach and detach --------------------------------------------------------------------------------
NDIS_STATUS StaCcxAttach(MP_PORT *port)
{
    Sta11Port *s = StaPort(port);
    // A second attach keeps the existing context with its counts and settings and initialises
    // nothing again.
    if (s->Ccx)
        return NDIS_STATUS_SUCCESS;
    auto *c = static_cast<StaCcxContext *>(qfw_os_mem_alloc_tracked(
        port->MiniportAdapterHandle, sizeof(StaCcxContext), CCX_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!c)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void *>(c), 0, sizeof *c);
    c->ccxEnabled = 1;
    // The parts' init calls below get only the port, so the context has to hang on it before they
    // run.
    s->Ccx = c;
    StaCcxAssocInit(port);
    StaCcxRmInit(port);
    StaCcxRoamInit(port);
    StaCcxKeepAliveInit(port);
    StaCcxVoiceInit(port);
    // Only this last step can fail the attach. The context stays on the port even then, and
    // StaCcxDetach is what releases it.
    return StaCcxIappInit(port);
}

// Undoes StaCcxAttach, and does nothing when no context is attached. The parts are cleaned up
// while the port still points to the context, since they are given only the port to find it by.
void StaCcxDetach(MP_PORT *port)
{
    Sta11Port *s = StaPort(port);
    StaCcxContext *c = s->Ccx;
    if (!c)
        return;
    StaCcxAssocCleanup(port);
    StaCcxRmCleanup(port);
    StaCcxRoamCleanup(port);
    StaCcxKeepAliveCleanup(port);
    StaCcxVoiceCleanup(port);
    StaCcxIappCleanup(port);
    // Cleared before the memory goes, so that a later StaCcxGetContext returns null and not a
    // freed context.
    s->Ccx = nullptr;
    qfw_os_mem_free_tracked(c);
}

// Zero stops StaCcxMirrorStatus and makes StaCcxOidRequest succeed without doing anything.
// StaCcxQueryOid and StaCcxSetOid do not look at this switch.
void StaCcxSetEnabled(MP_PORT *port, UCHAR value)
{
    if (StaCcxContext *c = StaCcxGetContext(port))
        c->ccxEnabled = value;
}

// ---- Indications -----------------------------------------------------------------------------------
UCHAR StaCcxIndicate(MP_PORT *port, ULONG code, ULONG count, const STA_CCX_TLV *tlvs)
{
    // Returns 1 once the record was handed on and 0 when none was made. A null array is refused
    // even with a count of 0.
    if (!tlvs || !port)
        return 0;
    // Summed in 64 bits and tested at each step: a single length of 0xFFFFFFFF is caught at once,
    // where a 32-bit sum could wrap to a small allocation that the copies below would overrun. It
    // also makes the later casts to ULONG exact.
    ULONGLONG size = STA_CCX_RECORD_HEADER;
    for (ULONG i = 0; i < count; ++i) {
        size += STA_CCX_TLV_HEADER + ULONGLONG{tlvs[i].length};
        if (size > MAX_INDICATION)
            return 0;
    }
    auto *r = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, ULONG(size), RECORD_TAG,
                                                            NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!r)
        return 0;
    std::memset(r, 0, size_t(size));
    // The length field does not count its own 4 bytes, so a record of 100 bytes stores 96.
    // StaCcxIsCcxRequest tests requests by the same rule.
    wr32(r + STA_CCX_OFF_LENGTH, ULONG(size) - 4);
    std::memcpy(r + STA_CCX_OFF_SIGNATURE, STA_CCX_SIGNATURE, 4);
    wr32(r + STA_CCX_OFF_CODE, code);
    wr32(r + STA_CCX_OFF_COUNT, count);
    ULONG at = STA_CCX_RECORD_HEADER;
    for (ULONG i = 0; i < count; ++i) {
        wr32(r + at, tlvs[i].type);
        wr32(r + at + 4, tlvs[i].length);
        // A TLV with a length but no data keeps the zeros from the memset, and its length still
        // counts, so the TLVs after it stay in step.
        if (tlvs[i].data && tlvs[i].length)
            std::memcpy(r + at + STA_CCX_TLV_HEADER, tlvs[i].data, tlvs[i].length);
        at += STA_CCX_TLV_HEADER + tlvs[i].length;
    }
    NDIS_STATUS_INDICATION ind;
    std::memset(&ind, 0, sizeof ind);
    ind.Header.Type = 0x98;
    ind.Header.Revision = 1;
    ind.Header.Size = 68;
    ind.SourceHandle = port->MiniportAdapterHandle;
    ind.PortNumber = port->PortNumber;
    ind.StatusCode = STA_CCX_MEDIA_SPECIFIC_INDICATION;
    ind.StatusBuffer = r;
    ind.StatusBufferSize = ULONG(size);
    Port11IndicateStatusEx(port, &ind);
    // The record is lent only for the duration of the indication; a receiver that wants it longer
    // needs its own copy.
    qfw_os_mem_free_tracked(r);
    return 1;
}

void StaCcxMirrorStatus(MP_PORT *port, NDIS_STATUS status, PVOID, PVOID buffer, ULONG size)
{
    StaCcxContext *c = StaCcxGetContext(port);
    // Indications that StaCcxIndicate itself makes are left out, or a mirrored record could be
    // wrapped in another one again.
    if (!c || !c->ccxEnabled || status == STA_CCX_MEDIA_SPECIFIC_INDICATION)
        return;
    // The status code travels as the TLV type and the status buffer as its data. Without a buffer
    // the size given is ignored and the TLV is empty, so nothing is read through null.
    const STA_CCX_TLV t{ULONG(status), buffer ? size : 0, buffer};
    StaCcxIndicate(port, STA_CCX_IND_STATUS, 1, &t);
}

// Goes out even when CCX is switched off or no context is attached, unlike the mirrored
// indications. It shares their record code, so the TLV type is what tells a reset from a status.
void StaCcxIndicateEvent10(MP_PORT *port)
{
    if (!port || port->PortType != MP_PORT_TYPE_EXTSTA)
        return;
    const UCHAR zero[4] = {};
    const STA_CCX_TLV t{STA_CCX_TLV_RESET, 4, zero};
    StaCcxIndicate(port, STA_CCX_IND_STATUS, 1, &t);
}

// ---- Requests --------------------------------------------------------------------------------------
BOOLEAN StaCcxIsCcxRequest(const void *buffer, ULONG length)
{
    // The length field and the four-byte signature have to be present before either is read.
    if (!buffer || length <= 7)
        return FALSE;
    const auto *b = static_cast<const UCHAR *>(buffer);
    // The sum is made in 64 bits because a stored 0xFFFFFFFF plus 4 would wrap to 3 in 32. A
    // buffer of 100 bytes must store exactly 96; trailing bytes make it no CCX request.
    return ULONGLONG{rd32(b)} + 4 == length && std::memcmp(b + STA_CCX_OFF_SIGNATURE, STA_CCX_SIGNATURE, 4) == 0
               ? TRUE
               : FALSE;
}

// Carries out one record from the service and writes the answers into the same record. The byte
// counts are added to as TLVs are handled, so bytesWritten and bytesNeeded must be set before the
// call; each of the three may be null.
NDIS_STATUS StaCcxOidRequest(MP_PORT *port, PVOID record, ULONG recordLength, ULONG, ULONG *bytesRead,
                             ULONG *bytesWritten, ULONG *bytesNeeded)
{
    if (!record)
        return NDIS_STATUS_INVALID_DATA;
    grow(bytesWritten, STA_CCX_RECORD_HEADER);
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c)
        return STATUS_UNSUCCESSFUL;
    // With CCX off the record is neither read nor changed, and the request succeeds with just its
    // header counted as written.
    if (!c->ccxEnabled)
        return NDIS_STATUS_SUCCESS;
    auto *r = static_cast<UCHAR *>(record);
    // A record shorter than its header has no code or count to read.
    if (recordLength < STA_CCX_RECORD_HEADER) {
        grow(bytesNeeded, STA_CCX_RECORD_HEADER);
        if (bytesRead)
            *bytesRead = recordLength;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const ULONG code = rd32(r + STA_CCX_OFF_CODE);
    const ULONG count = rd32(r + STA_CCX_OFF_COUNT);
    ULONG at = STA_CCX_RECORD_HEADER;
    tlv_view t{};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    switch (code) {
    case STA_CCX_REQ_OIDS:
        for (ULONG i = 0; i < count; ++i) {
            // A count beyond the TLVs the record holds ends the walk.
            if (!next_tlv(r, recordLength, &at, &t)) {
                // What came before stays done: with a count of 3 and two whole TLVs, both OIDs
                // have already run when this status is set.
                status = NDIS_STATUS_INVALID_LENGTH;
                break;
            }
            // Counted for a TLV of an unknown type as well, which is otherwise passed over and
            // leaves the status as it was. A failing OID does not end the walk; the status of the
            // next one replaces its own.
            grow(bytesWritten, STA_CCX_TLV_HEADER);
            if (t.type == STA_CCX_TLV_QUERY || t.type == STA_CCX_TLV_SET)
                status = embedded_oid(port, t, bytesWritten, bytesNeeded);
            else if (t.type == STA_CCX_TLV_METHOD)
                status = embedded_method(port, t, bytesWritten, bytesNeeded);
        }
        break;
    case STA_CCX_REQ_PRIVATE_SET: {
        // A wait taken back here is this request's to end: one that does
        // not carry the elements (or whose elements fail) lets the
        // association go on without them, as the wait's end would, or it
        // would wait for ever.
        const UCHAR tookWait = StaCcxStopAssocWait(port);
        grow(bytesWritten, STA_CCX_TLV_HEADER);
        // Just the first TLV is used, whatever the count. The order of the tests matters: the
        // buffer length at offset 12 may be read only once the TLV is known to hold the embedded
        // header.
        if (count == 0 || !next_tlv(r, recordLength, &at, &t) || t.length < STA_CCX_EMBEDDED_OID_HEADER ||
            rd32(t.data + 12) > t.length - STA_CCX_EMBEDDED_OID_HEADER) {
            grow(bytesNeeded, STA_CCX_EMBEDDED_OID_HEADER);
            status = NDIS_STATUS_INVALID_LENGTH;
            if (tookWait)
                StaCcxContinueAssociation(port);
            break;
        }
        ULONG read = 0, needed = 0;
        // Goes straight to the private set table and not through tunnel_allowed, so this request
        // reaches no OID outside that table.
        status = StaCcxSetOid(port, rd32(t.data), t.data + 16, rd32(t.data + 12), &read, &needed);
        wr32(t.data + 4, read);
        wr32(t.data + 8, needed);
        if (status == NDIS_STATUS_SUCCESS)
            grow(bytesWritten, read + STA_CCX_EMBEDDED_OID_HEADER);
        if (needed)
            grow(bytesNeeded, needed + STA_CCX_EMBEDDED_OID_HEADER);
        // Must follow the set: continuing leads to the association request, whose elements are
        // gathered by StaBuildAssocRequestIes, and the new ones have to be stored by then.
        if (tookWait)
            StaCcxContinueAssociation(port);
        break;
    }
    case STA_CCX_REQ_IAPP:
        // The whole request is refused before any TLV is looked at, so nothing is sent for part of
        // a record.
        if (!connected(port)) {
            status = ADAPTER_NOT_READY;
            break;
        }
        for (ULONG i = 0; i < count; ++i) {
            if (!next_tlv(r, recordLength, &at, &t)) {
                status = NDIS_STATUS_INVALID_LENGTH;
                break;
            }
            if (t.type == STA_CCX_TLV_IAPP)
                status = StaCcxSendIapp(port, t.data, t.length);
        }
        break;
    default:
        status = STATUS_UNSUCCESSFUL;
        break;
    }
    // The record header is added once, and only when something was short. A total of zero has to
    // stay zero, as it tells the caller that no larger buffer is called for.
    if (bytesNeeded && *bytesNeeded)
        *bytesNeeded += STA_CCX_RECORD_HEADER;
    if (bytesRead)
        *bytesRead = recordLength;
    return status;
}

// ---- Private OIDs ------------------------------------------------------------------------------------
NDIS_STATUS StaCcxQueryOid(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesWritten,
                           ULONG *bytesNeeded)
{
    *bytesWritten = 0;
    *bytesNeeded = 0;
    // Without a context the answer is the same as for an unknown OID. ccxEnabled is not consulted,
    // so these OIDs are answered while CCX is off too.
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c)
        return NDIS_STATUS_INVALID_OID;
    auto *b = static_cast<UCHAR *>(buffer);
    // Makes every short_answer test below fail for a null buffer, which then learns the needed
    // size without being touched.
    if (!b)
        length = 0;
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    Sta11Port *sta = StaPort(port);
    switch (oid) {
    case STA_CCX_OID_STATISTICS:
        if (short_answer(length, STATISTICS_SIZE, bytesNeeded, &s))
            return s;
        fill_statistics(port, c, b);
        *bytesWritten = STATISTICS_SIZE;
        return s;
    case STA_CCX_OID_VERSION:
    case STA_CCX_OID_VERSION2:
        if (short_answer(length, 12, bytesNeeded, &s))
            return s;
        // The length of the text, then the text itself: 2 + 10 = 12 bytes.
        wr16(b, 10);
        std::memcpy(b + 2, VERSION_TEXT, 10);
        *bytesWritten = 12;
        return s;
    case STA_CCX_OID_CAPABILITY:
        if (short_answer(length, 8, bytesNeeded, &s))
            return s;
        std::memset(b, 0, 8);
        wr32(b, 3);
        b[4] = 5;
        *bytesWritten = 8;
        return s;
    case STA_CCX_OID_DEVICE_ID: {
        if (short_answer(length, DEVICE_ID_SIZE, bytesNeeded, &s))
            return s;
        char id[DEVICE_ID_MAX + 1] = {};
        // A string the hardware layer cannot give becomes an empty one; the query still succeeds,
        // with 32 zero bytes after the length field.
        if (wyn_hw_get_hal_string(port->HwDevice, id, sizeof id) < 0)
            id[0] = 0;
        // Ends the text even if the call filled the whole array, so that strlen below stops inside
        // it. At most 13 characters go into the 32-byte field.
        id[DEVICE_ID_MAX] = 0;
        std::memset(b, 0, DEVICE_ID_SIZE);
        wr16(b, 32);
        std::memcpy(b + 2, id, std::strlen(id));
        *bytesWritten = DEVICE_ID_SIZE;
        return s;
    }
    case STA_CCX_OID_CHANNELS: {
        UCHAR list[CHANNEL_LIST_ROOM] = {};
        // Built in a local array first, because the size is known only from the finished list and
        // the caller must be told it when its buffer is too small.
        s = StaCcxGetChannelList(port, list, sizeof list);
        if (s != NDIS_STATUS_SUCCESS)
            return s;
        // Two bytes of count, one more byte, then as many bytes as the count says: a count of 11
        // gives 14. The largest count that fits the local array is 34, giving 37; the test below
        // keeps the copy from reading past it.
        const ULONG size = ULONG(list[0] | list[1] << 8) + 3;
        if (size > sizeof list)
            return STATUS_BUFFER_OVERFLOW;
        if (short_answer(length, size, bytesNeeded, &s))
            return s;
        std::memcpy(b, list, size);
        *bytesWritten = size;
        return s;
    }
    case STA_CCX_OID_BSS_TSF: {
        if (short_answer(length, 8, bytesNeeded, &s))
            return s;
        StaLockConnection(port);
        // The entry can be let go by a deauthentication, which clears this pointer under the same
        // lock. The time is therefore copied out while the lock is held, and afterwards e is only
        // compared with null, never followed.
        ieee80211_scan_entry *e = sta->currentBssEntry;
        const ULONGLONG tsf = e ? ieee80211_scan_entry_tsf(e) : 0;
        StaUnlockConnection(port);
        if (!e)
            return STATUS_UNSUCCESSFUL;
        wr64(b, tsf);
        *bytesWritten = 8;
        return s;
    }
    case STA_CCX_OID_FRAME_REPORTS:
        if (short_answer(length, 1, bytesNeeded, &s))
            return s;
        b[0] = c->frameReportEnabled;
        *bytesWritten = 1;
        return s;
    case STA_CCX_OID_DEVICE_TSF: {
        if (short_answer(length, 8, bytesNeeded, &s))
            return s;
        // While not connected the chip is not asked and a time of 0 is reported as a success,
        // whereas the BSS time above fails when there is no current entry.
        const ULONGLONG tsf =
            sta->associationState.load() == STA_CONNECTION_STATE_CONNECTED ? wyn_hw_gettsf64(port->HwDevice) : 0;
        // A TSF the chip did not answer for is no time to report.
        if (tsf == IEEE80211_TSF64_READ_FAILED)
            return STATUS_UNSUCCESSFUL;
        wr64(b, tsf);
        *bytesWritten = 8;
        return s;
    }
    case STA_CCX_OID_ASSOC_MODE:
        if (short_answer(length, 4, bytesNeeded, &s))
            return s;
        wr32(b, c->assocModeFlag);
        *bytesWritten = 4;
        return s;
    case STA_CCX_OID_LEVEL:
        if (short_answer(length, 4, bytesNeeded, &s))
            return s;
        wr32(b, 5);
        *bytesWritten = 4;
        return s;
    default:
        return NDIS_STATUS_INVALID_OID;
    }
}

// Chooses the handler for a private set. Each handler gets the raw buffer and length and both
// counters, and its status is returned unchanged. StaCcxOidRequest copies the counters back into
// the record.
NDIS_STATUS StaCcxSetOid(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesRead,
                         ULONG *bytesNeeded)
{
    *bytesRead = 0;
    *bytesNeeded = 0;
    if (!StaCcxGetContext(port))
        return NDIS_STATUS_INVALID_OID;
    // Handlers therefore see a null buffer only together with length 0.
    if (!buffer)
        length = 0;
    switch (oid) {
    case STA_CCX_OID_ASSOC_ELEMENTS: return StaCcxSetAssocElements(port, buffer, length, bytesRead, bytesNeeded);
    case STA_CCX_OID_RM_REQUEST: return StaCcxSetRmRequest(port, buffer, length, bytesRead, bytesNeeded);
    case STA_CCX_OID_NEIGHBOUR_LIST: return StaCcxSetNeighbourList(port, buffer, length, bytesRead, bytesNeeded);
    case STA_CCX_OID_NEIGHBOUR_LIST_ROAM:
        return StaCcxSetNeighbourListAndRoam(port, buffer, length, bytesRead, bytesNeeded);
    case STA_CCX_OID_KEEP_ALIVE: return StaCcxSetKeepAlive(port, buffer, length, bytesRead, bytesNeeded);
    case STA_CCX_OID_FRAME_REPORTS: return StaCcxSetFrameReports(port, buffer, length, bytesRead, bytesNeeded);
    case STA_CCX_OID_ASSOC_MODE: return StaCcxSetAssocMode(port, buffer, length, bytesRead, bytesNeeded);
    default: return NDIS_STATUS_INVALID_OID;
    }
}
