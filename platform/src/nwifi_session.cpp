// The operating system's native 802.11 session above the registered
// miniport. Requests go in through the miniport's handlers; what comes back
// (status indications, OID completions, received lists, send completions)
// is read from the stand-in's records and checked before use.
#include <cstdio>
#include <cstring>
#include "platform/control.h"
#include "platform/control_nbl.h"
#include "platform/control_ndis_records.h"
#include "platform/nwifi_session.h"
#include "platform/supplicant.h"

using namespace nwifi;

namespace {

// Each pool block of the session is allocated and freed under this one tag. ExFreePoolWithTag has
// to be given the tag the block was allocated with, so changing it at one place alone would break
// the frees in nwifi_reap_sends and in the error path of nwifi_send_frame.
constexpr ULONG NWIFI_TAG = POOL_TAG("NwOs");

// Stores the low 16 bits, low byte first, whatever the host's byte order: 0x12345 goes in as 45
// 23. Neither this nor put32 checks the buffer's length, so the encoders size the vector before
// they fill it.
void put16(std::vector<UCHAR> &b, size_t at, ULONG v)
{
    b[at] = UCHAR(v);
    b[at + 1] = UCHAR(v >> 8);
}
void put32(std::vector<UCHAR> &b, size_t at, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = UCHAR(v >> (8 * i));
}
// The size written is that of the structure as its revision declares it, not the length of the
// vector: nwifi_encode_default_key passes 24 however many key bytes follow.
void put_header(std::vector<UCHAR> &b, UCHAR revision, USHORT size)
{
    b[0] = NDIS_OBJECT_TYPE_DEFAULT;
    b[1] = revision;
    put16(b, 2, size);
}
// The readers go byte by byte, so a record may start at an unaligned offset. They check no bounds:
// each decoder proves the length first. The cast before each shift keeps a top byte of 0x80 or
// more out of the sign bit of an int.
ULONG get16(const UCHAR *b) { return ULONG(b[0]) | ULONG(b[1]) << 8; }
ULONG get32(const UCHAR *b) { return ULONG(b[0]) | ULONG(b[1]) << 8 | ULONG(b[2]) << 16 | ULONG(b[3]) << 24; }
ULONGLONG get64(const UCHAR *b) { return ULONGLONG(get32(b)) | ULONGLONG(get32(b + 4)) << 32; }

// A variable part {offset, size} of a record of length n: false when it
// reaches past the end (sums in 64 bits, so no wrap).
bool part_fits(size_t n, ULONG offset, ULONG size)
{
    // With n = 100, offset 0xFFFFFFFF and size 2 the sum is 0x100000001 and is refused, where 32
    // bits would have wrapped it to 1. An empty part that starts exactly at n fits.
    return ULONGLONG(offset) + ULONGLONG(size) <= ULONGLONG(n);
}

// One request and its buffer, on the heap: when the guard runs out before
// the miniport completes it, both stay allocated for the miniport.
struct oid_call {
    // The address of r is how nwifi_oid recognises the completion, and r points into buffer. Once
    // the request is with the miniport the object must not move and the vector must not be
    // resized.
    NDIS_OID_REQUEST r;
    std::vector<UCHAR> buffer;
};

// Copies a NET_BUFFER's data through its MDL chain; false when the chain
// holds less than the data length says.
bool copy_net_buffer(const NET_BUFFER *nb, std::vector<UCHAR> *out)
{
    out->clear();
    // The offset counts for the first MDL alone, later ones are read from their start. For 100
    // bytes of data at offset 20 of a 60-byte MDL, the first gives 40 bytes and the next has to
    // give 60.
    ULONG left = nb->DataLength;
    ULONG offset = nb->CurrentMdlOffset;
    for (const MDL *m = nb->CurrentMdl; m && left; m = m->Next) {
        // Both values are unsigned, so an offset past the MDL would make the subtraction below
        // wrap to a huge count. An offset equal to ByteCount is allowed: it yields nothing and the
        // walk goes on with the next MDL.
        if (offset > m->ByteCount)
            return false;
        ULONG n = m->ByteCount - offset;
        if (n > left)
            n = left;
        const UCHAR *p = static_cast<const UCHAR *>(MmGetMdlVirtualAddress(m)) + offset;
        out->insert(out->end(), p, p + n);
        left -= n;
        offset = 0;
    }
    return left == 0;
}

// Runs as the receive callback set by nwifi_session_open. It copies each frame under the session's
// lock and queues the lists for give_back_received instead of returning them from inside the
// miniport's own call.
void session_receive(void *context, NET_BUFFER_LIST *lists, NDIS_PORT_NUMBER port, ULONG count, ULONG flags)
{
    auto *s = static_cast<nwifi_session *>(context);
    std::unique_lock<std::mutex> g(s->lock);
    NET_BUFFER_LIST *l = lists;
    for (ULONG i = 0; i < count && l; ++i) {
        NET_BUFFER_LIST *next = l->Next;
        for (const NET_BUFFER *nb = l->FirstNetBuffer; nb; nb = nb->Next) {
            nwifi_frame f{port, {}};
            // A frame of another port, or one whose MDL chain is too short, is merely counted. Its
            // list is still queued for return below, because the miniport wants the list back
            // whatever became of the frame.
            if (port == s->port && copy_net_buffer(nb, &f.bytes))
                s->received.push_back(std::move(f));
            else
                ++s->received_dropped;
        }
        // With the resources flag the miniport takes the lists back as soon as this call returns,
        // so returning them as well would give them back twice. Without it they belong to the
        // session until its return handler call.
        if (!(flags & NDIS_RECEIVE_FLAGS_RESOURCES))
            s->to_return.push_back(l);
        l = next;
    }
    // Set once the lock is free: the receiver woken does not block on it.
    g.unlock();
    KeSetEvent(&s->arrived, 0, FALSE);
}

// Gives received lists back to the miniport, outside every lock.
void give_back_received(nwifi_session *s)
{
    std::vector<NET_BUFFER_LIST *> lists;
    {
        // The queue is emptied by a swap under the lock and worked through after it. The return
        // handler may indicate new frames from within the call, and session_receive would then
        // block on a lock its own thread holds.
        std::lock_guard<std::mutex> g(s->lock);
        lists.swap(s->to_return);
    }
    for (NET_BUFFER_LIST *l : lists) {
        // The link still points at the neighbour from the indicated chain. Left in place, the
        // handler would walk on to lists that are handed over in their own turn, or are already
        // gone.
        l->Next = nullptr;
        s->give_back(s->adapter, l, 0);
    }
}

// Moves newly recorded status indications of the session's port into
// pending; true when one is pending.
bool collect_indications(nwifi_session *s)
{
    std::vector<plat_ndis_event> ev = plat_ndis_events_from(s->next_event);
    // The cursor moves past each event read, also those of other kinds and ports, so none is
    // looked at twice. Neither next_event nor pending is covered by the session's lock:
    // indications must be taken from one thread at a time.
    s->next_event += ev.size();
    for (plat_ndis_event &e : ev)
        if (e.kind == PLAT_EV_STATUS && e.port == s->port)
            s->pending.push_back(nwifi_indication{e.port, e.status, std::move(e.buffer)});
    return !s->pending.empty();
}

void fail(nwifi_session *s, const char *what)
{
    s->last_error = what;
    std::fprintf(stderr, "nwifi session: %s\n", what);
}

} // namespace

// Needs a miniport that has registered its handlers and already set its registration attributes,
// since the adapter context is found in the recorded events. The session is marked open only after
// the last step that can fail, so a failed call leaves nothing to close.
NDIS_STATUS nwifi_session_open(nwifi_session *s, NDIS_PORT_NUMBER port)
{
    plat_ndis_registration reg = plat_ndis_registration_state();
    if (!reg.registered || !reg.chars.OidRequestHandler || !reg.chars.SendNetBufferListsHandler ||
        !reg.chars.ReturnNetBufferListsHandler)
        return NDIS_STATUS_FAILURE;
    std::vector<plat_ndis_event> ev = plat_ndis_events();
    bool have_adapter = false;
    // The whole record is walked without stopping at a match, so where attributes were set more
    // than once the latest ones win. A missing hardware address is no error: own_mac then keeps
    // its earlier content.
    for (const plat_ndis_event &e : ev) {
        if (e.kind != PLAT_EV_ATTRIBUTES)
            continue;
        if (e.type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) {
            s->adapter = e.attributes.RegistrationAttributes.MiniportAdapterContext;
            have_adapter = true;
        } else if (e.type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES &&
                   e.attributes.GeneralAttributes.MacAddressLength == 6) {
            std::memcpy(s->own_mac, e.attributes.GeneralAttributes.CurrentMacAddress, 6);
        }
    }
    if (!have_adapter)
        return NDIS_STATUS_FAILURE;
    NET_BUFFER_LIST_POOL_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                USHORT(sizeof(NET_BUFFER_LIST_POOL_PARAMETERS))};
    p.ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
    // NdisAllocateNetBufferAndNetBufferList, which nwifi_send_frame uses, needs a pool whose lists
    // come with a NET_BUFFER.
    p.fAllocateNetBuffer = TRUE;
    p.PoolTag = NWIFI_TAG;
    s->nbl_pool = NdisAllocateNetBufferListPool(nullptr, &p);
    if (!s->nbl_pool)
        return NDIS_STATUS_RESOURCES;
    s->oid = reg.chars.OidRequestHandler;
    s->send = reg.chars.SendNetBufferListsHandler;
    s->give_back = reg.chars.ReturnNetBufferListsHandler;
    s->port = port;
    // Reading starts behind the events seen above, so indications from before the session are not
    // delivered. Those recorded since that snapshot was taken are still picked up.
    s->next_event = ev.size();
    s->pending.clear();
    s->received.clear();
    s->to_return.clear();
    s->sends_out = 0;
    s->open = true;
    // The event has to be initialised before the callback is registered, because session_receive
    // sets it. One wait uses up its signal, however many frames arrived, so a waiter has to look
    // at the queue and not count signals.
    KeInitializeEvent(&s->arrived, SynchronizationEvent, FALSE);
    plat_nbl_on_receive(session_receive, s);
    return NDIS_STATUS_SUCCESS;
}

void nwifi_session_close(nwifi_session *s)
{
    if (!s->open)
        return;
    // The callback goes first, so that no list is queued behind the return that follows. The sends
    // are then given up to guard_ms to complete.
    plat_nbl_on_receive(nullptr, nullptr);
    give_back_received(s);
    if (s->sends_out) {
        ULONG before = s->guard_ms;
        plat_ndis_wait_until([s] { return nwifi_reap_sends(s) == 0; }, before);
    }
    // The pool may be freed only when its lists are all back. If some are still out, the pool
    // stays allocated along with their buffers, and the session just drops its pointer.
    if (nwifi_reap_sends(s) == 0)
        NdisFreeNetBufferListPool(s->nbl_pool);
    else
        fail(s, "sends still with the miniport at close: their buffers stay allocated");
    s->nbl_pool = nullptr;
    s->open = false;
}

NDIS_OID_REQUEST nwifi_oid_request(NDIS_REQUEST_TYPE type, NDIS_OID oid, NDIS_PORT_NUMBER port, PVOID buffer,
                                   ULONG length, ULONG outputLength)
{
    NDIS_OID_REQUEST r;
    std::memset(&r, 0, sizeof r);
    r.Header = {0x96, 1, USHORT(sizeof r)}; // NDIS_OBJECT_TYPE_OID_REQUEST
    r.RequestType = type;
    r.PortNumber = port;
    if (type == NdisRequestMethod) {
        r.DATA.METHOD_INFORMATION.Oid = oid;
        r.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
        r.DATA.METHOD_INFORMATION.InputBufferLength = length;
        r.DATA.METHOD_INFORMATION.OutputBufferLength = outputLength;
    } else {
        // Set requests are filled here too: in the request's union the set and query members begin
        // with the same three fields. nwifi_oid reads the results of a set through
        // SET_INFORMATION. The outputLength argument has no effect on this branch.
        r.DATA.QUERY_INFORMATION.Oid = oid;
        r.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
        r.DATA.QUERY_INFORMATION.InformationBufferLength = length;
    }
    return r;
}

// For queries and methods bytes is both input and output: it is replaced by what the miniport
// wrote, even when the request failed. For a set it stays as it was. If the session is closed or
// the request never completes, bytes, done and needed are left untouched.
NDIS_STATUS nwifi_oid(nwifi_session *s, NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<UCHAR> *bytes,
                      ULONG outputLength, ULONG *done, ULONG *needed)
{
    if (!s->open)
        return NDIS_STATUS_FAILURE;
    auto *c = new oid_call;
    c->buffer = bytes ? *bytes : std::vector<UCHAR>{};
    // The length is taken before the buffer grows, so the input length stays the caller's. A
    // method with 12 bytes of input and outputLength 4096 gets a 4096-byte buffer and an
    // InputBufferLength of 12.
    ULONG length = ULONG(c->buffer.size());
    if (type == NdisRequestMethod && outputLength > length)
        c->buffer.resize(outputLength);
    NDIS_OID_REQUEST &r = c->r;
    // The data pointer is taken after the resize, which may have moved the buffer.
    r = nwifi_oid_request(type, oid, s->port, c->buffer.empty() ? nullptr : c->buffer.data(), length, outputLength);
    // Noted before the handler is called: the completion may be recorded before the handler has
    // even returned NDIS_STATUS_PENDING, and a later mark would miss it.
    size_t from = plat_ndis_event_count();
    NDIS_STATUS status = s->oid(s->adapter, &r);
    if (status == NDIS_STATUS_PENDING) {
        bool completed = false;
        size_t look = from;
        // The search has its own cursor and leaves the session's next_event alone, so status
        // indications that come in while the request is pending are still there for
        // collect_indications.
        plat_ndis_wait_until_read(
            [&] {
                std::vector<plat_ndis_event> ev = plat_ndis_events_from(look);
                look += ev.size();
                for (const plat_ndis_event &e : ev)
                    if (e.kind == PLAT_EV_OID_COMPLETE && e.request == &r) {
                        status = e.status;
                        completed = true;
                    }
                return completed;
            },
            s->guard_ms);
        // This return skips the delete on purpose, as the miniport may still write to the request
        // and its buffer.
        if (!completed) {
            fail(s, "an OID request was never completed: its request stays with the miniport");
            return NDIS_STATUS_FAILURE;
        }
    }
    // The limit is the size the miniport was told it may fill: the buffer length for a query,
    // outputLength for a method.
    ULONG written = 0, need = 0, limit = length;
    switch (type) {
    case NdisRequestSetInformation:
        written = r.DATA.SET_INFORMATION.BytesRead;
        need = r.DATA.SET_INFORMATION.BytesNeeded;
        break;
    case NdisRequestMethod:
        written = r.DATA.METHOD_INFORMATION.BytesWritten;
        need = r.DATA.METHOD_INFORMATION.BytesNeeded;
        limit = outputLength;
        break;
    default:
        written = r.DATA.QUERY_INFORMATION.BytesWritten;
        need = r.DATA.QUERY_INFORMATION.BytesNeeded;
        break;
    }
    if (done)
        *done = written;
    if (needed)
        *needed = need;
    if (bytes && type != NdisRequestSetInformation) {
        // The count comes from the miniport: never past the buffer it had.
        if (written > limit) {
            fail(s, "the miniport claims to have written past the buffer");
            bytes->clear();
            // A failure the miniport reported itself is kept. Only a claimed success turns into
            // NDIS_STATUS_INVALID_DATA.
            status = status == NDIS_STATUS_SUCCESS ? NDIS_STATUS_INVALID_DATA : status;
        } else {
            bytes->assign(c->buffer.begin(), c->buffer.begin() + written);
        }
    }
    delete c;
    return status;
}

// ---- Encoders ---------------------------------------------------------------------------------
std::vector<UCHAR> nwifi_encode_ssid_list(const UCHAR *ssid, ULONG length)
{
    // The SSID field holds 32 bytes from offset 16, and a longer name would be copied past it. The
    // encoder cuts silently, while nwifi_set_desired_ssid refuses such a length before it gets
    // here.
    if (length > 32)
        length = 32;
    std::vector<UCHAR> b(NWIFI_SSID_LIST_SIZE, 0);
    put_header(b, 1, NWIFI_SSID_LIST_SIZE);
    put32(b, 4, 1); // entries
    put32(b, 8, 1); // total entries
    put32(b, 12, length);
    if (length)
        std::memcpy(&b[16], ssid, length);
    return b;
}

std::vector<UCHAR> nwifi_encode_algorithm_list(ULONG algorithm)
{
    std::vector<UCHAR> b(NWIFI_ALGORITHM_LIST_SIZE, 0);
    put_header(b, 1, NWIFI_ALGORITHM_LIST_SIZE);
    put32(b, 4, 1);
    put32(b, 8, 1);
    put32(b, 12, algorithm);
    return b;
}

std::vector<UCHAR> nwifi_encode_scan_request(const UCHAR *ssid, ULONG length)
{
    // Cut to the 32 bytes that fit the single DOT11_SSID, which takes 36 bytes with its length
    // word. A length of 0 leaves an empty SSID, which in 802.11 is the wildcard.
    if (length > 32)
        length = 32;
    // The fixed part, then one DOT11_SSID in the buffer (ucBuffer at 56).
    std::vector<UCHAR> b(56 + 36, 0);
    put32(b, 0, dot11_BSS_type_any);
    std::memset(&b[4], 0xFF, 6); // wildcard BSSID
    put32(b, 12, dot11_scan_type_active);
    b[16] = 0;          // bRestrictedScan
    put32(b, 20, 0);    // udot11SSIDsOffset (into ucBuffer)
    put32(b, 24, 1);    // uNumOfdot11SSIDs
    b[28] = 0;          // bUseRequestIE
    put32(b, 32, 0);    // uRequestIDsOffset
    put32(b, 36, 0);    // uNumOfRequestIDs
    put32(b, 40, 0);    // uPhyTypeInfosOffset
    put32(b, 44, 0);    // uNumOfPhyTypeInfos
    // Offsets count from ucBuffer at 56, so 36 points right behind the SSID, at byte 92, which is
    // the end of the buffer. With a length of 0 nothing is read there.
    put32(b, 48, 36);   // uIEsOffset
    put32(b, 52, 0);    // uIEsLength
    put32(b, 56, length);
    if (length)
        std::memcpy(&b[60], ssid, length);
    return b;
}

std::vector<UCHAR> nwifi_encode_default_key(ULONG index, ULONG algorithm, const UCHAR *key, ULONG keyLength,
                                            const UCHAR rsc[6], bool remove)
{
    // CCMP keys travel as DOT11_KEY_ALGO_CCMP {IV48 counter, length, key}.
    std::vector<UCHAR> data;
    if (!remove && algorithm == DOT11_CIPHER_ALGO_CCMP) {
        data.assign(NWIFI_CCMP_KEY_FIXED + keyLength, 0);
        // Without a receive counter the six bytes stay zero. The key length goes to offset 8,
        // after the counter and two bytes of padding.
        if (rsc)
            std::memcpy(&data[0], rsc, 6);
        put32(data, 8, keyLength);
        std::memcpy(&data[NWIFI_CCMP_KEY_FIXED], key, keyLength);
    } else if (!remove) {
        data.assign(key, key + keyLength);
    }
    size_t n = NWIFI_DEFAULT_KEY_FIXED + data.size();
    // A removal carries no key data, so the fixed part alone could fall short of the 24 bytes the
    // header declares. The buffer is never made smaller than that.
    std::vector<UCHAR> b(n < 24 ? 24 : n, 0);
    put_header(b, 1, 24);
    put32(b, 4, index);
    put32(b, 8, algorithm);
    // MacAddr at 12 stays zero: a group key.
    b[18] = remove ? 1 : 0;
    b[19] = 0; // not static
    put16(b, 20, ULONG(data.size()));
    if (!data.empty())
        std::memcpy(&b[NWIFI_DEFAULT_KEY_FIXED], data.data(), data.size());
    return b;
}

// Wraps one key record in a byte array. There is no receive counter argument, unlike
// nwifi_encode_default_key, so the counter at the start of CCMP data stays zero and a pairwise key
// starts counting afresh.
std::vector<UCHAR> nwifi_encode_key_mapping_key(const UCHAR peer[6], ULONG algorithm, const UCHAR *key,
                                                ULONG keyLength, bool remove)
{
    std::vector<UCHAR> data;
    if (!remove && algorithm == DOT11_CIPHER_ALGO_CCMP) {
        data.assign(NWIFI_CCMP_KEY_FIXED + keyLength, 0);
        put32(data, 8, keyLength);
        std::memcpy(&data[NWIFI_CCMP_KEY_FIXED], key, keyLength);
    } else if (!remove) {
        data.assign(key, key + keyLength);
    }
    // A DOT11_BYTE_ARRAY holding one key-mapping record.
    ULONG element = NWIFI_KEY_MAPPING_FIXED + ULONG(data.size());
    std::vector<UCHAR> b(NWIFI_BYTE_ARRAY_HEADER + element, 0);
    put_header(b, 1, NWIFI_BYTE_ARRAY_SIZE);
    // The two words are the bytes in use and the total bytes. They are equal because the single
    // record is complete.
    put32(b, 4, element);
    put32(b, 8, element);
    size_t e = NWIFI_BYTE_ARRAY_HEADER;
    // Field offsets are relative to the record's start e. The address takes six bytes and two of
    // padding follow, which puts the algorithm at 8.
    std::memcpy(&b[e], peer, 6);
    put32(b, e + 8, algorithm);
    put32(b, e + 12, DOT11_DIR_BOTH);
    b[e + 16] = remove ? 1 : 0;
    b[e + 17] = 0;
    put16(b, e + 18, ULONG(data.size()));
    if (!data.empty())
        std::memcpy(&b[e + NWIFI_KEY_MAPPING_FIXED], data.data(), data.size());
    return b;
}

// ---- Decoders ---------------------------------------------------------------------------------
namespace {
// Walks packed records of varying length and appends each to out. An error part way leaves the
// earlier entries in place, which is why nwifi_decode_bss_list wraps this and clears them.
NDIS_STATUS decode_bss_list(const UCHAR *b, size_t length, std::vector<nwifi_bss_entry> *out)
{
    if (!b || length < NWIFI_BYTE_ARRAY_HEADER)
        return NDIS_STATUS_INVALID_DATA;
    if (b[0] != NDIS_OBJECT_TYPE_DEFAULT)
        return NDIS_STATUS_INVALID_DATA;
    ULONG used = get32(b + 4);
    // The header check above keeps this subtraction from wrapping. Fewer bytes in use than the
    // buffer holds is fine: what follows them is ignored.
    if (ULONGLONG(used) > ULONGLONG(length) - NWIFI_BYTE_ARRAY_HEADER)
        return NDIS_STATUS_INVALID_DATA;
    const UCHAR *p = b + NWIFI_BYTE_ARRAY_HEADER;
    size_t left = used;
    while (left) {
        // Checked before the entry is read, and it also keeps the subtraction in the next check
        // from wrapping. Each pass uses up at least the fixed part, so the loop ends even when
        // entries have no information elements.
        if (left < NWIFI_BSS_ENTRY_FIXED)
            return NDIS_STATUS_INVALID_DATA;
        ULONG ies = get32(p + 60);
        if (ULONGLONG(ies) > ULONGLONG(left) - NWIFI_BSS_ENTRY_FIXED)
            return NDIS_STATUS_INVALID_DATA;
        nwifi_bss_entry e{};
        e.phy_id = get32(p);
        e.center_frequency = get32(p + 4);
        std::memcpy(e.bssid, p + 16, 6);
        e.bss_type = get32(p + 24);
        // The cast restores the sign: 0xFFFFFFC4 becomes -60.
        e.rssi = LONG(get32(p + 28));
        e.link_quality = get32(p + 32);
        e.in_reg_domain = p[36];
        e.beacon_period = USHORT(get16(p + 38));
        e.timestamp = get64(p + 40);
        e.host_timestamp = get64(p + 48);
        e.capability = USHORT(get16(p + 56));
        e.ies.assign(p + NWIFI_BSS_ENTRY_FIXED, p + NWIFI_BSS_ENTRY_FIXED + ies);
        out->push_back(std::move(e));
        // Entries follow one another with no padding between them.
        size_t n = NWIFI_BSS_ENTRY_FIXED + ies;
        p += n;
        left -= n;
    }
    return NDIS_STATUS_SUCCESS;
}
} // namespace

NDIS_STATUS nwifi_decode_bss_list(const UCHAR *b, size_t length, std::vector<nwifi_bss_entry> *out)
{
    out->clear();
    NDIS_STATUS st = decode_bss_list(b, length, out);
    if (st != NDIS_STATUS_SUCCESS)
        out->clear(); // nothing half-read
    return st;
}

NDIS_STATUS nwifi_decode_assoc_completion(const std::vector<UCHAR> &b, nwifi_assoc_completion *out)
{
    *out = nwifi_assoc_completion{};
    size_t n = b.size();
    if (n < NWIFI_ASSOC_COMPLETION_V1 || b[0] != NDIS_OBJECT_TYPE_DEFAULT)
        return NDIS_STATUS_INVALID_DATA;
    UCHAR rev = b[1];
    ULONG size = get16(&b[2]);
    // From revision 2 on, fields up to offset 95 are read, so both the declared size and the real
    // length must reach the longer form. For revision 1 the real length was checked above and the
    // declared size is what remains.
    if (rev >= 2 ? (size < NWIFI_ASSOC_COMPLETION_V2 || n < NWIFI_ASSOC_COMPLETION_V2)
                 : size < NWIFI_ASSOC_COMPLETION_V1)
        return NDIS_STATUS_INVALID_DATA;
    out->revision = rev;
    std::memcpy(out->mac, &b[4], 6);
    out->status = get32(&b[12]);
    out->reassoc_request = b[16];
    out->reassoc_response = b[17];
    out->auth_algorithm = get32(&b[52]);
    out->unicast_cipher = get32(&b[56]);
    out->multicast_cipher = get32(&b[60]);
    if (rev >= 2) {
        out->multicast_mgmt_cipher = get32(&b[88]);
        out->comeback_time = get32(&b[92]);
    }
    // Each row names the place of an offset word, with the length word right behind it: the
    // association request has its offset at 20 and its length at 24. Offsets count from the start
    // of the record.
    struct part {
        size_t offset_at;
        std::vector<UCHAR> *into;
    } parts[] = {{20, &out->assoc_request}, {28, &out->assoc_response}, {36, &out->beacon}};
    for (const part &p : parts) {
        ULONG off = get32(&b[p.offset_at]), len = get32(&b[p.offset_at + 4]);
        // An absent part has length 0 and its offset is not looked at. If a later part is refused,
        // the earlier ones are already in out, so callers must go by the returned status.
        if (!len)
            continue;
        if (!part_fits(n, off, len))
            return NDIS_STATUS_INVALID_DATA;
        p.into->assign(b.begin() + off, b.begin() + off + len);
    }
    ULONG off = get32(&b[64]), len = get32(&b[68]);
    if (len) {
        // The length is in bytes and the entries are 32-bit words: 8 gives two PHY ids, while 6 is
        // refused because the second read would run past the part.
        if (!part_fits(n, off, len) || len % 4)
            return NDIS_STATUS_INVALID_DATA;
        for (ULONG i = 0; i < len; i += 4)
            out->phy_ids.push_back(get32(&b[off + i]));
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS nwifi_decode_status_word(const nwifi_indication &ind, ULONG *status)
{
    // A scan confirm is a bare status word. The other indications put a 4-byte object header in
    // front, so the status is at 4 and the header's type byte can be checked.
    size_t at = ind.status == NDIS_STATUS_DOT11_SCAN_CONFIRM ? 0 : 4;
    if (ind.buffer.size() < at + 4)
        return NDIS_STATUS_INVALID_DATA;
    if (at && ind.buffer[0] != NDIS_OBJECT_TYPE_DEFAULT)
        return NDIS_STATUS_INVALID_DATA;
    *status = get32(&ind.buffer[at]);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS nwifi_decode_disassociation(const std::vector<UCHAR> &b, UCHAR mac[6], ULONG *reason)
{
    if (b.size() < 16 || b[0] != NDIS_OBJECT_TYPE_DEFAULT)
        return NDIS_STATUS_INVALID_DATA;
    std::memcpy(mac, &b[4], 6);
    *reason = get32(&b[12]);
    return NDIS_STATUS_SUCCESS;
}

// The searches start behind the fixed fields of each frame body. An association request has 4
// bytes (capability, listen interval), a reassociation request 6 more for the current access
// point's address, a beacon 12 (timestamp, interval, capability). Element 48 is the RSN element.
// If the beacon has none, the result is false although own is already filled.
bool nwifi_rsn_elements(const nwifi_assoc_completion &a, std::vector<UCHAR> *own, std::vector<UCHAR> *ap)
{
    size_t n = 0;
    const UCHAR *mine = nwifi_find_ie(a.assoc_request, a.reassoc_request ? 10 : 4, 48, &n);
    if (!mine)
        return false;
    own->assign(mine, mine + n);
    const UCHAR *theirs = nwifi_find_ie(a.beacon, 12, 48, &n);
    if (!theirs)
        return false;
    ap->assign(theirs, theirs + n);
    return true;
}

NDIS_STATUS nwifi_decode_link_quality(const std::vector<UCHAR> &b, std::vector<nwifi_link_quality> *out)
{
    out->clear();
    if (b.size() < 12 || b[0] != NDIS_OBJECT_TYPE_DEFAULT)
        return NDIS_STATUS_INVALID_DATA;
    ULONG count = get32(&b[4]), offset = get32(&b[8]);
    constexpr ULONG entry = 7;
    // The first test, with size 0, checks the offset alone, so that the subtraction in the second
    // cannot wrap. With 26 bytes and offset 12, 14 are left: two entries of 7 fit, a count of 3
    // needs 21 and is refused.
    if (!part_fits(b.size(), offset, 0) || ULONGLONG(count) * entry > ULONGLONG(b.size()) - offset)
        return NDIS_STATUS_INVALID_DATA;
    for (ULONG i = 0; i < count; ++i) {
        nwifi_link_quality q;
        std::memcpy(q.peer, &b[offset + i * entry], 6);
        q.quality = b[offset + i * entry + 6];
        out->push_back(q);
    }
    return NDIS_STATUS_SUCCESS;
}

// The pointer returned leads into ies and holds until that vector changes. The length is set only
// on a find and includes the two bytes of id and length, so callers can copy the whole element.
const UCHAR *nwifi_find_ie(const std::vector<UCHAR> &ies, size_t from, UCHAR id, size_t *length)
{
    size_t i = from;
    while (i + 2 <= ies.size()) {
        size_t n = ies[i + 1];
        // An element that runs past the end stops the search, even if its id is the one wanted.
        if (i + 2 + n > ies.size())
            return nullptr;
        if (ies[i] == id) {
            *length = n + 2;
            return &ies[i];
        }
        i += 2 + n;
    }
    return nullptr;
}

// ---- Settings, scan, connection ------------------------------------------------------------------
namespace {
NDIS_STATUS set_bytes(nwifi_session *s, NDIS_OID oid, std::vector<UCHAR> b)
{
    return nwifi_oid(s, NdisRequestSetInformation, oid, &b);
}
} // namespace

NDIS_STATUS nwifi_set_desired_ssid(nwifi_session *s, const UCHAR *ssid, ULONG length)
{
    if (length > 32)
        return NDIS_STATUS_INVALID_DATA;
    return set_bytes(s, OID_DOT11_DESIRED_SSID_LIST, nwifi_encode_ssid_list(ssid, length));
}

NDIS_STATUS nwifi_set_bss_type(nwifi_session *s, ULONG type)
{
    std::vector<UCHAR> b(4);
    put32(b, 0, type);
    return set_bytes(s, OID_DOT11_DESIRED_BSS_TYPE, b);
}

NDIS_STATUS nwifi_set_auth_algorithm(nwifi_session *s, ULONG algorithm)
{
    return set_bytes(s, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, nwifi_encode_algorithm_list(algorithm));
}

NDIS_STATUS nwifi_set_unicast_cipher(nwifi_session *s, ULONG cipher)
{
    return set_bytes(s, OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, nwifi_encode_algorithm_list(cipher));
}

NDIS_STATUS nwifi_set_multicast_cipher(nwifi_session *s, ULONG cipher)
{
    return set_bytes(s, OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, nwifi_encode_algorithm_list(cipher));
}

bool nwifi_next_indication(nwifi_session *s, nwifi_indication *out)
{
    // Indications already pending are handed out first, oldest first. The wait is entered only
    // when there are none.
    if (s->pending.empty() && !plat_ndis_wait_until_read([s] { return collect_indications(s); }, s->guard_ms)) {
        fail(s, "no status indication came before the guard ran out");
        return false;
    }
    *out = std::move(s->pending.front());
    s->pending.pop_front();
    return true;
}

bool nwifi_poll_indications(nwifi_session *s)
{
    return collect_indications(s);
}

// Indications of another status are taken off the queue on the way and are lost unless the caller
// passes skipped. Each one starts a new guard period, so the whole wait can last longer than
// guard_ms.
bool nwifi_wait_indication(nwifi_session *s, NDIS_STATUS status, nwifi_indication *out,
                           std::vector<nwifi_indication> *skipped)
{
    for (;;) {
        nwifi_indication i;
        if (!nwifi_next_indication(s, &i))
            return false;
        if (i.status == status) {
            *out = std::move(i);
            return true;
        }
        if (skipped)
            skipped->push_back(std::move(i));
    }
}

NDIS_STATUS nwifi_scan(nwifi_session *s, const UCHAR *ssid, ULONG length, ULONG *confirm)
{
    NDIS_STATUS st = set_bytes(s, OID_DOT11_SCAN_REQUEST, nwifi_encode_scan_request(ssid, length));
    if (st != NDIS_STATUS_SUCCESS)
        return st;
    // Indications that come before the confirm are discarded here. A successful return says that
    // the scan ended, and how it ended is in *confirm.
    nwifi_indication i;
    if (!nwifi_wait_indication(s, NDIS_STATUS_DOT11_SCAN_CONFIRM, &i))
        return NDIS_STATUS_FAILURE;
    if (nwifi_decode_status_word(i, confirm) != NDIS_STATUS_SUCCESS) {
        fail(s, "SCAN_CONFIRM without its status");
        return NDIS_STATUS_INVALID_DATA;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS nwifi_enum_bss(nwifi_session *s, std::vector<nwifi_bss_entry> *out)
{
    out->clear();
    ULONG size = 4096;
    for (int tries = 0; tries < 4; ++tries) {
        // Built anew for each try, because nwifi_oid replaces the vector with what was written.
        std::vector<UCHAR> b(size, 0);
        put_header(b, 1, NWIFI_BYTE_ARRAY_SIZE);
        ULONG done = 0, needed = 0;
        NDIS_STATUS st = nwifi_oid(s, NdisRequestMethod, OID_DOT11_ENUM_BSS_LIST, &b, size, &done, &needed);
        // A retry needs a size that really grew and stays within 1 MiB. If 4096 bytes were too few
        // and 9000 are needed, the next try uses 9000. The list may grow again in between, hence
        // several tries. Any other overflow is returned as it is.
        if (st == NDIS_STATUS_BUFFER_OVERFLOW && needed > size && needed <= (1u << 20)) {
            size = needed;
            continue;
        }
        if (st != NDIS_STATUS_SUCCESS)
            return st;
        st = nwifi_decode_bss_list(b.data(), b.size(), out);
        if (st != NDIS_STATUS_SUCCESS)
            fail(s, "the BSS list does not hold what it claims");
        return st;
    }
    return NDIS_STATUS_BUFFER_OVERFLOW;
}

// A successful return means that the attempt ran to its completion indication, while *connection
// tells how it ended. It is preset to 1, so an early return does not leave a 0, which would read
// as connected.
NDIS_STATUS nwifi_connect(nwifi_session *s, nwifi_assoc_completion *assoc, ULONG *connection)
{
    *connection = 1;
    NDIS_STATUS st = nwifi_oid(s, NdisRequestSetInformation, OID_DOT11_CONNECT_REQUEST, nullptr);
    if (st != NDIS_STATUS_SUCCESS)
        return st;
    // CONNECTION_START first, then association attempts, then the end.
    nwifi_indication i;
    if (!nwifi_wait_indication(s, NDIS_STATUS_DOT11_CONNECTION_START, &i))
        return NDIS_STATUS_FAILURE;
    for (;;) {
        if (!nwifi_next_indication(s, &i))
            return NDIS_STATUS_FAILURE;
        // Several attempts may be reported, and assoc ends up holding the last. With a null assoc
        // they are skipped and s->bssid is not updated, though nwifi_send_data addresses its
        // frames to it.
        if (i.status == NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION && assoc) {
            if (nwifi_decode_assoc_completion(i.buffer, assoc) != NDIS_STATUS_SUCCESS) {
                fail(s, "a malformed association completion");
                return NDIS_STATUS_INVALID_DATA;
            }
            if (assoc->status == 0)
                std::memcpy(s->bssid, assoc->mac, 6);
        } else if (i.status == NDIS_STATUS_DOT11_CONNECTION_COMPLETION) {
            if (nwifi_decode_status_word(i, connection) != NDIS_STATUS_SUCCESS) {
                fail(s, "a malformed connection completion");
                return NDIS_STATUS_INVALID_DATA;
            }
            return NDIS_STATUS_SUCCESS;
        }
    }
}

NDIS_STATUS nwifi_disconnect(nwifi_session *s)
{
    return nwifi_oid(s, NdisRequestSetInformation, OID_DOT11_DISCONNECT_REQUEST, nullptr);
}

NDIS_STATUS nwifi_set_pairwise_key(nwifi_session *s, const UCHAR peer[6], const UCHAR *tk, ULONG length)
{
    return set_bytes(s, OID_DOT11_CIPHER_KEY_MAPPING_KEY,
                     nwifi_encode_key_mapping_key(peer, DOT11_CIPHER_ALGO_CCMP, tk, length, false));
}

NDIS_STATUS nwifi_set_group_key(nwifi_session *s, ULONG index, const UCHAR *gtk, ULONG length, const UCHAR rsc[6])
{
    return set_bytes(s, OID_DOT11_CIPHER_DEFAULT_KEY,
                     nwifi_encode_default_key(index, DOT11_CIPHER_ALGO_CCMP, gtk, length, rsc, false));
}

// ---- Data -----------------------------------------------------------------------------------------
namespace {
// What a sent list carries in its protocol-reserved words.
enum { SEND_BUFFER = 0, SEND_MDL = 1, SEND_CONTEXT = 2, SEND_SIZE = 3 };
} // namespace

NDIS_STATUS nwifi_send_data(nwifi_session *s, const UCHAR da[6], USHORT etherType, const UCHAR *payload,
                            size_t length)
{
    // Flag 0x01 is To DS, which fixes the order of the addresses: the access point receives, the
    // session's own address transmits, and the final destination comes third.
    return nwifi_send_frame(s, 0x01, s->bssid, s->own_mac, da, etherType, payload, length);
}

NDIS_STATUS nwifi_send_frame(nwifi_session *s, UCHAR fc1, const UCHAR a1[6], const UCHAR a2[6], const UCHAR a3[6],
                             USHORT etherType, const UCHAR *payload, size_t length)
{
    // 2304 bytes is the largest 802.11 frame body before encryption, and the LLC/SNAP header takes
    // 8, which leaves 2296 for the payload.
    if (!s->open || length > 2304 - 8)
        return NDIS_STATUS_INVALID_DATA;
    give_back_received(s);
    // NDIS leaves the backfill the miniport asked for in front of every
    // frame it sends (the QoS control field goes there for a QoS peer).
    const size_t room = NWIFI_SEND_BACKFILL;
    // Header, LLC/SNAP and payload: 100 bytes of payload make a frame of 132. The backfill is
    // allocated in front and not counted here, as the NET_BUFFER starts at offset room.
    size_t n = 24 + 8 + length;
    auto *block = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, room + n, NWIFI_TAG));
    if (!block)
        return NDIS_STATUS_RESOURCES;
    std::memset(block, 0, room + n);
    UCHAR *frame = block + room;
    frame[0] = 0x08; // data
    frame[1] = fc1;
    std::memcpy(frame + 4, a1, 6);
    std::memcpy(frame + 10, a2, 6);
    std::memcpy(frame + 16, a3, 6);
    static const UCHAR snap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
    std::memcpy(frame + 24, snap, 6);
    frame[30] = UCHAR(etherType >> 8);
    frame[31] = UCHAR(etherType);
    if (length)
        std::memcpy(frame + 32, payload, length);
    PMDL mdl = NdisAllocateMdl(nullptr, block, UINT(room + n));
    auto *ctx = static_cast<DOT11_EXTSTA_SEND_CONTEXT *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(DOT11_EXTSTA_SEND_CONTEXT), NWIFI_TAG));
    NET_BUFFER_LIST *nbl =
        mdl && ctx ? NdisAllocateNetBufferAndNetBufferList(s->nbl_pool, 0, 0, mdl, ULONG(room), n) : nullptr;
    // A failed MDL or context also ends up here, since the list is then not allocated. Nothing has
    // reached the miniport yet, so whatever was obtained is freed on the spot.
    if (!nbl) {
        if (mdl)
            NdisFreeMdl(mdl);
        if (ctx)
            ExFreePoolWithTag(ctx, NWIFI_TAG);
        ExFreePoolWithTag(block, NWIFI_TAG);
        return NDIS_STATUS_RESOURCES;
    }
    std::memset(ctx, 0, sizeof *ctx);
    ctx->Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, USHORT(sizeof *ctx)};
    ctx->uPhyId = 0xFFFFFFFF;
    // 802.1X frames go in the clear until a key-mapping key is there.
    if (etherType == SUPP_ETHERTYPE_EAPOL)
        ctx->usExemptionActionType = 2; // DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE
    NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = ctx;
    // The list carries its own parts, so that nwifi_reap_sends can free them from the completion
    // alone.
    nbl->ProtocolReserved[SEND_BUFFER] = block;
    nbl->ProtocolReserved[SEND_MDL] = mdl;
    nbl->ProtocolReserved[SEND_CONTEXT] = ctx;
    // From the call on, the list and its three parts belong to the miniport until the completion
    // is reaped. The success returned means handed over, not sent.
    ++s->sends_out;
    s->send(s->adapter, nbl, s->port, 0);
    return NDIS_STATUS_SUCCESS;
}

long nwifi_reap_sends(nwifi_session *s)
{
    // Only the session's own lists: others' completions stay recorded for them.
    for (const plat_nbl_completion &c : plat_nbl_take_completed_of(s->nbl_pool)) {
        NET_BUFFER_LIST *l = c.nbl;
        // The parts are found through the list, so the list is freed last. The MDL describes the
        // block and goes before it.
        ExFreePoolWithTag(l->ProtocolReserved[SEND_CONTEXT], NWIFI_TAG);
        NdisFreeMdl(static_cast<PMDL>(l->ProtocolReserved[SEND_MDL]));
        ExFreePoolWithTag(l->ProtocolReserved[SEND_BUFFER], NWIFI_TAG);
        NdisFreeNetBufferList(l);
        --s->sends_out;
    }
    return s->sends_out;
}

bool nwifi_receive_data(nwifi_session *s, nwifi_frame *out)
{
    // Woken by the frame's arrival, not at every rest of the clock: on a
    // timed air time steps between any two frames.
    const ULONGLONG until = plat_clock_now_us() + ULONGLONG(s->guard_ms) * 1000;
    bool got = false;
    for (;;) {
        {
            // The lock covers just this look at the queue. Held across the wait, it would keep
            // session_receive from ever delivering the frame.
            std::lock_guard<std::mutex> g(s->lock);
            got = !s->received.empty();
        }
        const ULONGLONG now = plat_clock_now_us();
        if (got || now >= until)
            break;
        LARGE_INTEGER left;
        // A negative time is relative, in units of 100 ns: 1500 us left become -15000.
        left.QuadPart = -static_cast<LONGLONG>((until - now) * 10);
        // The result of the wait is not needed, since the loop checks queue and clock again. A
        // signal left over from a frame already taken costs one more pass.
        KeWaitForSingleObject(&s->arrived, Executive, KernelMode, FALSE, &left);
    }
    give_back_received(s);
    if (!got) {
        fail(s, "no data frame came before the guard ran out");
        return false;
    }
    // The queue is not checked again after the lock was released. That holds because
    // session_receive only appends. A second thread taking frames could leave it empty here.
    std::lock_guard<std::mutex> g(s->lock);
    *out = std::move(s->received.front());
    s->received.pop_front();
    return true;
}

// Waits without taking anything: the frames stay queued for nwifi_receive_data, and their lists
// are not given back here.
bool nwifi_wait_received(nwifi_session *s, size_t n)
{
    const bool got = plat_ndis_wait_until_read(
        [s, n] {
            std::lock_guard<std::mutex> g(s->lock);
            return s->received.size() >= n;
        },
        s->guard_ms);
    if (!got)
        fail(s, "fewer data frames came than awaited before the guard ran out");
    return got;
}

size_t nwifi_data_header_length(const std::vector<UCHAR> &b)
{
    // Type bits 0x0C must read as data. The result 0 means not a data frame or cut short, so
    // callers can use it as a failed test.
    if (b.size() < 24 || (b[0] & 0x0C) != 0x08)
        return 0;
    size_t h = 24;
    // Both To DS and From DS set means a fourth address. A QoS frame starting 88 02 has a header
    // of 24 + 2 = 26 bytes, and with the order bit 0x80 in the second byte it has 30.
    if ((b[1] & 0x03) == 0x03)
        h += 6; // four addresses
    if (b[0] & 0x80) {
        h += 2; // QoS control
        if (b[1] & 0x80)
            h += 4; // HT control
    }
    return b.size() >= h ? h : 0;
}

// ---- The supplicant's way to the miniport ----------------------------------------------------------
namespace {
bool supp_send(void *context, const UCHAR da[6], const UCHAR *frame, size_t length)
{
    auto *s = static_cast<nwifi_session *>(context);
    return nwifi_send_data(s, da, SUPP_ETHERTYPE_EAPOL, frame, length) == NDIS_STATUS_SUCCESS;
}
bool supp_pairwise(void *context, const UCHAR peer[6], const UCHAR *tk, size_t length)
{
    auto *s = static_cast<nwifi_session *>(context);
    // Message 4 goes in the clear: the key is installed only once it has
    // left, or the miniport would protect it with a key the access point
    // does not use yet.
    if (!plat_ndis_wait_until([s] { return nwifi_reap_sends(s) == 0; }, s->guard_ms)) {
        fail(s, "the handshake's last message never left the miniport");
        return false;
    }
    return nwifi_set_pairwise_key(s, peer, tk, ULONG(length)) == NDIS_STATUS_SUCCESS;
}
bool supp_group(void *context, ULONG index, const UCHAR *gtk, size_t length, const UCHAR rsc[6])
{
    return nwifi_set_group_key(static_cast<nwifi_session *>(context), index, gtk, ULONG(length), rsc) ==
           NDIS_STATUS_SUCCESS;
}
} // namespace

// The supplicant keeps a bare pointer to the session, which must therefore outlive its use of
// these operations.
void nwifi_supplicant_attach(nwifi_session *s, supp_session *sp)
{
    sp->ops.send_eapol = supp_send;
    sp->ops.install_pairwise = supp_pairwise;
    sp->ops.install_group = supp_group;
    sp->ops.context = s;
}

// Feeds EAPOL frames to the supplicant until it returns something other than SUPP_SENT, which
// means an answer went out and more is expected. Other frames are set aside and put back at the
// end.
supp_result nwifi_supplicant_pump(nwifi_session *s, supp_session *sp)
{
    std::deque<nwifi_frame> others;
    supp_result r = SUPP_ERR_STATE;
    // The handshake ends with the association: a disassociation stays
    // pending for the caller to take.
    auto disassociated = [s] {
        collect_indications(s);
        for (const nwifi_indication &i : s->pending)
            if (i.status == NDIS_STATUS_DOT11_DISASSOCIATION)
                return true;
        return false;
    };
    for (;;) {
        bool ended = false;
        // A queued frame is seen before a disassociation, so what arrived first is still
        // processed. A timeout is not handled here: nwifi_receive_data then waits its own guard
        // period and reports the failure.
        plat_ndis_wait_until_read(
            [&] {
                {
                    std::lock_guard<std::mutex> g(s->lock);
                    if (!s->received.empty())
                        return true;
                }
                return ended = disassociated();
            },
            s->guard_ms);
        if (ended) {
            fail(s, "the association ended before the handshake did");
            r = SUPP_ERR_STATE;
            break;
        }
        nwifi_frame f;
        if (!nwifi_receive_data(s, &f)) {
            r = SUPP_ERR_STATE;
            break;
        }
        // An 802.11 data frame from the access point, LLC/SNAP, 0x888E.
        const std::vector<UCHAR> &b = f.bytes;
        size_t h = nwifi_data_header_length(b);
        // The test on h comes first, as 0 means there is no usable header. With h = 26 the
        // LLC/SNAP bytes are 26 to 33 and the EAPOL data starts at 34. Byte 10 begins the
        // transmitter address, which must be the supplicant's access point.
        bool eapol = h && b.size() >= h + 8 && b[h] == 0xAA && b[h + 1] == 0xAA && b[h + 2] == 0x03 &&
                     b[h + 3] == 0 && b[h + 4] == 0 && b[h + 5] == 0 && b[h + 6] == 0x88 && b[h + 7] == 0x8E &&
                     std::memcmp(&b[10], sp->aa, 6) == 0;
        if (!eapol) {
            others.push_back(std::move(f));
            continue;
        }
        r = supp_receive(sp, b.data() + h + 8, b.size() - h - 8);
        if (r != SUPP_SENT)
            break;
    }
    // The loop is left by break alone, so this runs on failures too. The frames set aside are
    // older than those still queued and go in front, which keeps the order of arrival.
    if (!others.empty()) {
        std::lock_guard<std::mutex> g(s->lock);
        s->received.insert(s->received.begin(), others.begin(), others.end());
    }
    return r;
}
