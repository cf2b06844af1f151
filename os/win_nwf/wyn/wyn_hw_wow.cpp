// Power-management offload and wake-on-WLAN bridge: NDIS's PM objects
// (capabilities, parameters, protocol offloads, PnP wake flags) translated
// to and from the lower MAC's wake-on-WLAN store, the adapter's copy of the
// offloads NDIS added, and the report of offloads the adapter cannot take.
#include <cstring>
#include "lmac/dev/wyn_wow.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis_miniport.h"

namespace {

// Builds and parses NDIS data as little-endian bytes at fixed offsets, and reaches the lower MAC
// through a table of optional operations. Where the device, the lower MAC or an operation is
// missing, a call ends in a failure status, zero, FALSE, -1 or no action. An added offload goes
// two ways, into the adapter's tables and down to the lower MAC, and later reads are answered from
// the tables. Wake settings live in the lower MAC as an event mask plus three parameters written
// together, so changing one parameter means reading the others first. No lock is taken here, so
// concurrent changes to the tables or parameters must be ordered from outside.
constexpr ULONG OFFLOAD_SIZE = MP_PM_PROTOCOL_OFFLOAD_SIZE;
// NDIS_PM_PROTOCOL_OFFLOAD fields.
constexpr ULONG OFFLOAD_TYPE = 12;
constexpr ULONG OFFLOAD_ID = 148;
// Holds an offset from the start of the whole buffer, not from the element it stands in; zero
// marks the last element.
constexpr ULONG OFFLOAD_NEXT = 152;
constexpr ULONG OFFLOAD_PARAMS = 160;
// Relative to OFFLOAD_PARAMS, so within the element the KCK starts at 164, the KEK at 180 and the
// replay counter at 200.
constexpr ULONG REKEY_KCK = 4;      // within the parameters
constexpr ULONG REKEY_KEK = 20;
constexpr ULONG REKEY_REPLAY = 40;
constexpr ULONG REKEY_KEY_LENGTH = 16;
// These are plain numbers carried in an element, not bits; the enable masks use the NDIS_OFFLOAD_
// values, where the rekey offload is 0x80 rather than 3.
constexpr ULONG OFFLOAD_ARP = 1, OFFLOAD_NS = 2, OFFLOAD_REKEY = 3;

// Lower-MAC encodings of the three wake parameters and the event mask.
constexpr ULONG PARAM_REKEY = 0x100, PARAM_ARP = 0x200, PARAM_NS = 0x400;
// NDIS's bits for the offloads that the PARAM_ values name in the lower MAC's second parameter.
// The two sets share no values, so each direction translates bit by bit.
constexpr ULONG NDIS_OFFLOAD_REKEY = 0x80, NDIS_OFFLOAD_ARP = 1, NDIS_OFFLOAD_NS = 2;
constexpr ULONG WOL_BITMAP = 1, WOL_MAGIC = 2;
// Bit 12 counts as magic-packet wake when the mask is read, but neither mask written below sets
// it.
constexpr ULONG MASK_PATTERN = 1u << 0, MASK_MAGIC = 1u << 1, MASK_MAGIC_ALT = 1u << 12;
// 0xA is bits 1 and 3; 0xB adds bit 0, the pattern bit. Choosing patterns therefore keeps the
// magic-packet bit set as well.
constexpr ULONG MASK_MAGIC_ONLY = 0xA, MASK_WITH_PATTERNS = 0xB;
constexpr ULONG PNP_WAKE_MAGIC = 1, PNP_WAKE_PATTERN = 2;
// NDIS numbers device power states from 1 for D0, so D3 is 4, and 0 means unspecified, that is, no
// wake from any state.
constexpr ULONG D3 = 4;

// NDIS_PM_CAPABILITIES fields.
constexpr ULONG CAPS_V1_SIZE = 52, CAPS_V2_SIZE = 60;
constexpr ULONG CAPS_FLAGS = 4, CAPS_WOL = 8, CAPS_PATTERNS = 12, CAPS_PATTERN_SIZE = 16, CAPS_PATTERN_OFFSET = 20,
                CAPS_OFFLOADS = 28, CAPS_ARP_ADDRS = 32, CAPS_NS_ADDRS = 36, CAPS_MIN_MAGIC = 40,
                CAPS_MIN_PATTERN = 44;
constexpr ULONG CAPS_SELECTIVE_SUSPEND = 2;

// NDIS_PM_PARAMETERS as the query writes it.
constexpr ULONG PM_PARAMS_LENGTH = 20, PM_PARAMS_V1_SIZE = 16;

// Wake record fields.
constexpr ULONG RECORD_KIND = 4, RECORD_FLAGS = 12;
// The record's kind selects what a query fills in: the events the adapter can offer, or those now
// switched on.
constexpr ULONG RECORD_SUPPORTED = 1, RECORD_ENABLED = 2;

// The top byte is widened before its shift: as an int, a value of 0x80 or more shifted by 24 would
// run into the sign bit. Reading by bytes also removes any need for alignment.
ULONG rd32(const UCHAR *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
ULONGLONG rd64(const UCHAR *p) { return rd32(p) | static_cast<ULONGLONG>(rd32(p + 4)) << 32; }
void put32(UCHAR *p, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
}
// The size goes in low byte first, so 60 is stored as 0x3C, 0x00. Only these four bytes are
// written; clearing the rest is the caller's job.
void put_header(UCHAR *p, UCHAR revision, USHORT size)
{
    p[0] = NDIS_OBJECT_TYPE_DEFAULT;
    p[1] = revision;
    p[2] = static_cast<UCHAR>(size);
    p[3] = static_cast<UCHAR>(size >> 8);
}

// A wipe the compiler keeps.
void wipe(void *p, size_t n)
{
    // Writes through a volatile pointer count as observable, so they stay even when the buffer is
    // never read again. A plain memset before a return could be dropped, leaving key bytes on the
    // stack.
    volatile UCHAR *v = static_cast<volatile UCHAR *>(p);
    while (n--)
        *v++ = 0;
}

// A non-null result also proves that dev and dev->sc_dev are non-null, which is why callers pass
// dev->sc_dev on without another test. The single operations still need their own null check.
const wyn_dev_ops *ops_of(wyn_hw_device *dev) { return dev && dev->sc_dev ? dev->sc_ops : nullptr; }
MP_ADAPTER *adapter_of(wyn_hw_device *dev) { return dev && dev->os_block ? dev->os_block->Adapter : nullptr; }

// A lower-MAC test; FALSE where the lower MAC or the operation is missing.
#define WOW_TEST(op) (ops_of(dev) && ops_of(dev)->op && ops_of(dev)->op(dev->sc_dev))

ULONG wake_mask(wyn_hw_device *dev)
{
    const wyn_dev_ops *ops = ops_of(dev);
    return ops && ops->wow_get_wakeup_events ? ops->wow_get_wakeup_events(dev->sc_dev) : 0;
}

void set_wake_mask(wyn_hw_device *dev, ULONG mask)
{
    const wyn_dev_ops *ops = ops_of(dev);
    if (ops && ops->wow_set_wakeup_events)
        ops->wow_set_wakeup_events(dev->sc_dev, mask);
}

// The outputs are zeroed before the operation is looked up, so callers may use them without a
// status: a lower MAC that lacks it reads as nothing enabled.
void get_params(wyn_hw_device *dev, ULONG *first, ULONG *second, ULONG *third)
{
    *first = *second = *third = 0;
    const wyn_dev_ops *ops = ops_of(dev);
    if (ops && ops->wow_get_params3)
        ops->wow_get_params3(dev->sc_dev, first, second, third);
}

// All three values are replaced at once. A caller that means to change one must pass the current
// values of the others, or they are lost.
void set_params(wyn_hw_device *dev, ULONG first, ULONG second, ULONG third)
{
    const wyn_dev_ops *ops = ops_of(dev);
    if (ops && ops->wow_set_params3)
        ops->wow_set_params3(dev->sc_dev, first, second, third);
}

// Media-specific wake events: NDIS 1, 2, 4, 8 against the lower MAC's
// 0x10, 0x20, 0x40, 0x80.
ULONG events_to_ndis(ULONG third) { return (third >> 4) & 0xF; }
// Inverse of events_to_ndis for the low four bits: 0x50 from the lower MAC reads as 5 and goes
// back as 0x50. Bits outside the four are dropped in both directions.
ULONG events_from_ndis(ULONG flags) { return (flags & 0xF) << 4; }

// The adapter's entry for an element: the one holding its id, else the
// first free; none when the table is full.
MP_PM_OFFLOAD_ENTRY *store_slot(MP_PM_OFFLOAD_ENTRY *table, ULONG count, ULONG id)
{
    // The whole table is searched for the id before a free entry is taken. With entry 0 free and
    // the id in entry 1, a single pass would take entry 0 and leave the same id stored twice.
    for (ULONG i = 0; i < count; ++i)
        if (table[i].InUse && rd32(table[i].Element + OFFLOAD_ID) == id)
            return &table[i];
    for (ULONG i = 0; i < count; ++i)
        if (!table[i].InUse)
            return &table[i];
    return nullptr;
}

// The type selects a table, its size and the lower-MAC call; the rest is common to all types. The
// caller must have checked that OFFLOAD_SIZE bytes are readable at element.
NDIS_STATUS add_one(wyn_hw_device *dev, MP_ADAPTER *adapter, const UCHAR *element)
{
    ULONG type = rd32(element + OFFLOAD_TYPE);
    ULONG id = rd32(element + OFFLOAD_ID);
    const UCHAR *params = element + OFFLOAD_PARAMS;
    MP_PM_OFFLOAD_ENTRY *table;
    ULONG count;
    NDIS_STATUS (*hand_down)(wyn_hw_device *, ULONG, const UCHAR *);
    switch (type) {
    case OFFLOAD_ARP:
        table = adapter->OffloadArp;
        count = 2;
        hand_down = wyn_hw_add_arp_offload;
        break;
    case OFFLOAD_NS:
        table = adapter->OffloadNs;
        count = 2;
        hand_down = wyn_hw_add_ns_offload;
        break;
    case OFFLOAD_REKEY:
        // The rekey offload has a single entry, treated as a table of one: the same id overwrites
        // it, while a different id is refused until the old one is removed.
        table = &adapter->OffloadRekey;
        count = 1;
        hand_down = wyn_hw_set_gtk_offload;
        break;
    default:
        DbgPrint("(WOW) unsupported ProtocolOffload ID=0x%X\n", type);
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    MP_PM_OFFLOAD_ENTRY *slot = store_slot(table, count, id);
    // Reached, for example, by a third ARP id while two are held. The lower MAC is not asked in
    // that case, and the caller reports the id as rejected.
    if (!slot)
        return NDIS_STATUS_NOT_SUPPORTED;
    // Stored even when the lower MAC then refuses it: NDIS reads back what
    // it added.
    slot->InUse = 1;
    // Copies the fixed element size even if the element's header claims more, because that is the
    // room the stored copy is given here.
    std::memcpy(slot->Element, element, OFFLOAD_SIZE);
    return hand_down(dev, id, params);
}

void indicate_rejected(MP_ADAPTER *adapter, ULONG id)
{
    // The rejection is reported through port 0; if that port is not found, it is dropped without
    // an error.
    MP_PORT *port = Port11LookupByPortNumber(adapter, 0);
    if (!port)
        return;
    UCHAR buffer[4];
    put32(buffer, id);
    Port11IndicateStatus(port, NDIS_STATUS_PM_OFFLOAD_REJECTED, nullptr, buffer, sizeof buffer);
}

// Wiping the entry clears InUse, which frees it, and in the same step removes the keys a rekey
// element carries.
void free_entry(MP_PM_OFFLOAD_ENTRY *entry) { wipe(entry, sizeof *entry); }

} // namespace

// ---- Wake-on-WLAN state -------------------------------------------------------------------------
BOOLEAN wyn_hw_wow_enabled(wyn_hw_device *dev) { return WOW_TEST(wow_enabled) ? TRUE : FALSE; }
// WOW_TEST uses the name dev from the function around it, so a function using the macro must call
// its device pointer exactly that.
BOOLEAN wyn_hw_wow_cap_bit20(wyn_hw_device *dev) { return WOW_TEST(wow_cap_bit20) ? TRUE : FALSE; }
BOOLEAN wyn_hw_wow_hw_capable(wyn_hw_device *dev) { return WOW_TEST(wow_hw_capable) ? TRUE : FALSE; }

NTSTATUS wyn_hw_hal_query_slot(wyn_hw_device *dev, ULONG *out, PVOID arg)
{
    if (!out || !arg)
        return STATUS_INVALID_PARAMETER;
    const wyn_dev_ops *ops = ops_of(dev);
    if (!ops || !ops->hal_query_slot)
        return STATUS_INVALID_DEVICE_STATE;
    // The lower MAC's 1 gets a status of its own; any other nonzero result is reported like a
    // missing operation.
    switch (ops->hal_query_slot(dev->sc_dev, out, arg)) {
    case 0: return STATUS_SUCCESS;
    case 1: return NDIS_STATUS_INTERFACE_NOT_FOUND;
    default: return STATUS_INVALID_DEVICE_STATE;
    }
}

// Builds a copy of a saved default-key request with the key index and key material the lower MAC
// reports now. out needs room for length bytes and must not overlap saved; it is written only when
// the result is TRUE.
BOOLEAN wyn_hw_wow_fresh_default_key(wyn_hw_device *dev, const UCHAR *saved, ULONG length, UCHAR *out)
{
    // DOT11_CIPHER_DEFAULT_KEY_VALUE: key index at 4, algorithm at 8, key
    // length at 20, the algorithm's structure at 22; its key bytes follow
    // the IV and the length words.
    constexpr ULONG KEY_INDEX = 4, ALGORITHM = 8, KEY_LENGTH = 20, KEY = 22;
    constexpr ULONG ALGO_TKIP = 2, ALGO_CCMP = 4;
    constexpr ULONG TKIP_KEYS = 16, CCMP_KEY = 12, MATERIAL = 32;
    // 22 bytes is the least that makes the fixed fields readable, including the two-byte key
    // length at 20 and 21.
    if (!saved || !out || length < KEY)
        return FALSE;
    ULONG index = 0;
    // Sized for the longest material copied below, the 32 bytes of TKIP. It holds a key, so it is
    // wiped on both ways out after the query.
    UCHAR material[MATERIAL] = {};
    if (wyn_hw_hal_query_slot(dev, &index, material) != STATUS_SUCCESS) {
        wipe(material, sizeof material);
        return FALSE;
    }
    const ULONG keyLength = saved[KEY_LENGTH] | saved[KEY_LENGTH + 1] << 8;
    ULONG at = 0, size = 0;
    // An algorithm other than these two leaves size at 0, which makes the fit test below fail.
    switch (rd32(saved + ALGORITHM)) {
    case ALGO_CCMP: at = CCMP_KEY; size = 16; break;
    case ALGO_TKIP: at = TKIP_KEYS; size = 32; break;
    default: break;
    }
    // The key must hold the material where its structure says, inside
    // the saved request.
    const bool fits = size && keyLength >= at + size && KEY + keyLength <= length;
    // For CCMP the key length must be at least 12 + 16 = 28 and the request at least 22 + 28 = 50
    // bytes; the material then lands at 34 to 49. For TKIP the minimums are 48 and 70, and the
    // material lands at 38 to 69.
    if (fits) {
        std::memcpy(out, saved, length);
        put32(out + KEY_INDEX, index);
        std::memcpy(out + KEY + at, material, size);
    }
    wipe(material, sizeof material);
    return fits ? TRUE : FALSE;
}

// Reads a flag of the lower MAC directly, so it does not depend on the operations table. The
// capability report uses it to decide whether to offer any wake packet type.
BOOLEAN wyn_hw_wol_patterns_supported(wyn_hw_device *dev)
{
    return dev && dev->sc_dev && (dev->sc_dev->sc_flags2 & WYN_F2_OPT2) ? TRUE : FALSE;
}

ULONG wyn_hw_wow_get_status(wyn_hw_device *dev)
{
    const wyn_dev_ops *ops = ops_of(dev);
    return ops && ops->wow_get_status ? ops->wow_get_status(dev->sc_dev) : 0;
}

// TRUE only for a status of 32 or 8 while wake-on-WLAN is enabled; a missing status operation
// reads as 0 and so gives FALSE.
BOOLEAN wyn_hw_wow_status(wyn_hw_device *dev)
{
    if (!wyn_hw_wow_enabled(dev))
        return FALSE;
    if (wyn_hw_wow_get_status(dev) == 32)
        return TRUE;
    return wyn_hw_wow_get_status(dev) == 8 ? TRUE : FALSE;
}

// Turns the event mask into PnP flags: 0xB gives magic and pattern (3), 0xA gives magic only (1),
// and bit 12 alone also gives 1.
ULONG wyn_hw_get_wow_caps(wyn_hw_device *dev)
{
    if (!wyn_hw_wow_enabled(dev))
        return 0;
    ULONG mask = wake_mask(dev);
    ULONG flags = 0;
    if (mask & (MASK_MAGIC | MASK_MAGIC_ALT))
        flags |= PNP_WAKE_MAGIC;
    if (mask & MASK_PATTERN)
        flags |= PNP_WAKE_PATTERN;
    return flags;
}

// The magic-packet mask is the fallback, so even flags of 0 leave magic packets armed;
// wyn_hw_set_pm_parameters, by contrast, can write a mask of 0.
void wyn_hw_set_wake_events(wyn_hw_device *dev, ULONG flags)
{
    if (wyn_hw_wow_enabled(dev))
        set_wake_mask(dev, (flags & PNP_WAKE_PATTERN) ? MASK_WITH_PATTERNS : MASK_MAGIC_ONLY);
}

// -1 stands for a missing operation; otherwise the lower MAC's own result is returned unchanged.
int wyn_hw_wow_add_pattern(wyn_hw_device *dev, ULONG kind, const UCHAR *pattern, const UCHAR *mask, ULONG length)
{
    const wyn_dev_ops *ops = ops_of(dev);
    return ops && ops->wow_add_wakeup_pattern ? ops->wow_add_wakeup_pattern(dev->sc_dev, kind, pattern, mask, length)
                                              : -1;
}

int wyn_hw_wow_remove_pattern(wyn_hw_device *dev, const UCHAR *pattern, const UCHAR *mask)
{
    const wyn_dev_ops *ops = ops_of(dev);
    return ops && ops->wow_remove_wakeup_pattern ? ops->wow_remove_wakeup_pattern(dev->sc_dev, pattern, mask) : -1;
}

// A missing operation gives 0 here, not the -1 of the pattern calls, so the result cannot tell it
// from a 0 the lower MAC returned.
int wyn_hw_wow_set_param_short(wyn_hw_device *dev, USHORT value)
{
    const wyn_dev_ops *ops = ops_of(dev);
    return ops && ops->wow_set_param_short ? ops->wow_set_param_short(dev->sc_dev, value) : 0;
}

// The AMP stop path's two wake operations pass their byte through.
UCHAR wyn_hw_wow_op273(wyn_hw_device *, UCHAR value) { return value; }
UCHAR wyn_hw_wow_op274(wyn_hw_device *, UCHAR value) { return value; }

// ---- Protocol offloads -------------------------------------------------------------------------
NDIS_STATUS wyn_hw_add_arp_offload(wyn_hw_device *dev, ULONG id, const UCHAR *params)
{
    const wyn_dev_ops *ops = ops_of(dev);
    // The order matters: each test runs only if those before it passed, so nothing is added unless
    // the lower MAC says it can take ARP offloads. A refusal and a missing operation look the same
    // to the caller.
    if (!ops || !ops->wow_arp_offload_capable || !ops->wow_arp_offload_capable(dev->sc_dev) ||
        !ops->wow_add_arp_offload || !ops->wow_add_arp_offload(dev->sc_dev, id, params))
        return NDIS_STATUS_NOT_SUPPORTED;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS wyn_hw_add_ns_offload(wyn_hw_device *dev, ULONG id, const UCHAR *params)
{
    const wyn_dev_ops *ops = ops_of(dev);
    if (!ops || !ops->wow_ns_offload_capable || !ops->wow_ns_offload_capable(dev->sc_dev) ||
        !ops->wow_add_ns_offload || !ops->wow_add_ns_offload(dev->sc_dev, id, params))
        return NDIS_STATUS_NOT_SUPPORTED;
    return NDIS_STATUS_SUCCESS;
}

// Splits the parameters into KCK, KEK and a 64-bit little-endian replay counter. Unlike the ARP
// and NS calls it makes no separate capability query; the lower MAC's answer decides.
NDIS_STATUS wyn_hw_set_gtk_offload(wyn_hw_device *dev, ULONG id, const UCHAR *params)
{
    const wyn_dev_ops *ops = ops_of(dev);
    if (!ops || !ops->wow_set_gtk_offload ||
        !ops->wow_set_gtk_offload(dev->sc_dev, id, params + REKEY_KCK, params + REKEY_KEK,
                                  rd64(params + REKEY_REPLAY)))
        return NDIS_STATUS_NOT_SUPPORTED;
    return NDIS_STATUS_SUCCESS;
}

// Walks the list of elements. The walk is bounded by the elements counted
// (bytes read), so a list whose next offsets loop ends as too short; an
// element is read only when it lies wholly inside the buffer.
NDIS_STATUS wyn_hw_add_protocol_offload(wyn_hw_device *dev, PVOID buffer, ULONG length, ULONG *bytesRead,
                                        ULONG *bytesNeeded)
{
    *bytesRead = 0;
    *bytesNeeded = 0;
    MP_ADAPTER *adapter = adapter_of(dev);
    if (!adapter || !buffer)
        return NDIS_STATUS_NOT_SUPPORTED;
    const auto *base = static_cast<const UCHAR *>(buffer);
    ULONGLONG offset = 0;
    for (;;) {
        // Held in 64 bits so that adding the element size cannot wrap past a 32-bit length and
        // pass the test.
        ULONGLONG read = *bytesRead;
        if (read + OFFLOAD_SIZE > length) {
            *bytesNeeded = static_cast<ULONG>(read + OFFLOAD_SIZE);
            return NDIS_STATUS_BUFFER_TOO_SHORT;
        }
        // The offset comes from the buffer and may be any 32-bit value, so it is checked before
        // the element is touched. The size reported as needed is capped at the largest ULONG,
        // because an offset near 4 GB plus an element exceeds it.
        if (offset + OFFLOAD_SIZE > length) {
            ULONGLONG need = offset + OFFLOAD_SIZE;
            *bytesNeeded = need > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(need);
            return NDIS_STATUS_BUFFER_TOO_SHORT;
        }
        const UCHAR *element = base + offset;
        USHORT size = static_cast<USHORT>(element[2] | element[3] << 8);
        // Ends the walk at a malformed element. Elements before it stay added, and bytesRead tells
        // how many bytes of them were taken.
        if (element[0] != NDIS_OBJECT_TYPE_DEFAULT || element[1] < 1 || size < OFFLOAD_SIZE)
            return STATUS_INVALID_PARAMETER;
        NDIS_STATUS status = add_one(dev, adapter, element);
        // A rejected offload does not fail the request: NDIS learns of it by the status indication
        // carrying its id, and the walk goes on to the next element.
        if (status == NDIS_STATUS_NOT_SUPPORTED || status == NDIS_STATUS_PM_PROTOCOL_OFFLOAD_LIST_FULL) {
            indicate_rejected(adapter, rd32(element + OFFLOAD_ID));
            status = NDIS_STATUS_SUCCESS;
        } else if (status != NDIS_STATUS_SUCCESS) {
            return status;
        }
        *bytesRead += OFFLOAD_SIZE;
        ULONG next = rd32(element + OFFLOAD_NEXT);
        if (next == 0)
            return status;
        // Replaces the offset instead of adding to it, since the link counts from the start of the
        // buffer.
        offset = next;
    }
}

// The caller's buffer serves both ways: its first four bytes carry the wanted id, and the element
// found overwrites them. The bytes-read argument is left untouched.
NDIS_STATUS wyn_hw_get_protocol_offload(wyn_hw_device *dev, PVOID buffer, ULONG length, ULONG *, ULONG *bytesNeeded)
{
    MP_ADAPTER *adapter = adapter_of(dev);
    if (!adapter || !buffer)
        return NDIS_STATUS_NOT_SUPPORTED;
    if (length < OFFLOAD_SIZE) {
        *bytesNeeded = OFFLOAD_SIZE;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    auto *out = static_cast<UCHAR *>(buffer);
    // Must be read before the copies below, which write over the same bytes.
    ULONG id = rd32(out);
    MP_PM_OFFLOAD_ENTRY *rekey = &adapter->OffloadRekey;
    if (rekey->InUse && rd32(rekey->Element + OFFLOAD_ID) == id) {
        std::memcpy(out, rekey->Element, OFFLOAD_SIZE);
        // The keys stay in the adapter: the caller reads them back as zero.
        std::memset(out + OFFLOAD_PARAMS + REKEY_KCK, 0, REKEY_KEY_LENGTH);
        std::memset(out + OFFLOAD_PARAMS + REKEY_KEK, 0, REKEY_KEY_LENGTH);
        // The counter the lower MAC holds now, not the one NDIS gave.
        const wyn_dev_ops *ops = ops_of(dev);
        // If the lower MAC has no such operation, the copy keeps the counter NDIS supplied when it
        // added the offload.
        if (ops && ops->wow_get_offload_info)
            ops->wow_get_offload_info(dev->sc_dev, out + OFFLOAD_PARAMS + REKEY_REPLAY, 0);
        return NDIS_STATUS_SUCCESS;
    }
    for (MP_PM_OFFLOAD_ENTRY *table : {adapter->OffloadArp, adapter->OffloadNs})
        for (ULONG i = 0; i < 2; ++i)
            if (table[i].InUse && rd32(table[i].Element + OFFLOAD_ID) == id) {
                std::memcpy(out, table[i].Element, OFFLOAD_SIZE);
                return NDIS_STATUS_SUCCESS;
            }
    return NDIS_STATUS_NOT_SUPPORTED;
}

// Frees the adapter's copy, then tells the lower MAC whether or not a copy was found. The returned
// status is the lower MAC's alone.
NDIS_STATUS wyn_hw_wow_remove_offload(wyn_hw_device *dev, ULONG id)
{
    if (MP_ADAPTER *adapter = adapter_of(dev)) {
        bool matched = false;
        for (MP_PM_OFFLOAD_ENTRY *table : {adapter->OffloadArp, adapter->OffloadNs}) {
            for (ULONG i = 0; i < 2; ++i)
                if (table[i].InUse && rd32(table[i].Element + OFFLOAD_ID) == id) {
                    free_entry(&table[i]);
                    matched = true;
                }
            if (matched)
                break;
        }
        MP_PM_OFFLOAD_ENTRY *rekey = &adapter->OffloadRekey;
        // The rekey entry is tried only if neither the ARP nor the NS table held the id, so one
        // call frees entries of one kind.
        if (!matched && rekey->InUse && rd32(rekey->Element + OFFLOAD_ID) == id)
            free_entry(rekey);
    }
    const wyn_dev_ops *ops = ops_of(dev);
    return ops && ops->wow_remove_offload && ops->wow_remove_offload(dev->sc_dev, id) ? NDIS_STATUS_SUCCESS
                                                                                      : NDIS_STATUS_NOT_SUPPORTED;
}

// Empties only the adapter's copies; the lower MAC is not told and keeps whatever offloads it
// holds.
void wyn_hw_wow_clear_offloads(MP_ADAPTER *adapter)
{
    if (!adapter)
        return;
    for (MP_PM_OFFLOAD_ENTRY &e : adapter->OffloadArp)
        free_entry(&e);
    for (MP_PM_OFFLOAD_ENTRY &e : adapter->OffloadNs)
        free_entry(&e);
    free_entry(&adapter->OffloadRekey);
}

// ---- Capabilities and parameters ----------------------------------------------------------------
namespace {
void fill_pm_capabilities(wyn_hw_device *dev, UCHAR *c, UCHAR revision, USHORT size)
{
    // Fields not set below, such as the one at offset 24, are reported as zero. With wake-on-WLAN
    // off, the caller still gets a valid header followed by zeros.
    std::memset(c, 0, size);
    put_header(c, revision, size);
    if (!wyn_hw_wow_enabled(dev))
        return;
    // Needs no null check: wyn_hw_wow_enabled returned TRUE, which it can do only through an
    // existing operations table.
    const wyn_dev_ops *ops = ops_of(dev);
    put32(c + CAPS_WOL, wyn_hw_wol_patterns_supported(dev) ? WOL_BITMAP | WOL_MAGIC : 0);
    put32(c + CAPS_PATTERNS, WYN_WOW_MAX_PATTERNS);
    put32(c + CAPS_PATTERN_SIZE, WYN_WOW_PATTERN_LEN);
    put32(c + CAPS_PATTERN_OFFSET, WYN_WOW_PATTERN_LEN);
    // Only offloads the lower MAC confirms are offered. With all three the value is 0x80 + 1 + 2 =
    // 0x83.
    ULONG offloads = 0;
    if (WOW_TEST(wow_cap_bit21))
        offloads |= NDIS_OFFLOAD_REKEY;
    if (WOW_TEST(wow_arp_offload_capable))
        offloads |= NDIS_OFFLOAD_ARP;
    if (WOW_TEST(wow_ns_offload_capable))
        offloads |= NDIS_OFFLOAD_NS;
    put32(c + CAPS_OFFLOADS, offloads);
    put32(c + CAPS_ARP_ADDRS, ops->wow_const2 ? ops->wow_const2(dev->sc_dev) : 0);
    put32(c + CAPS_NS_ADDRS, ops->wow_const2_135 ? ops->wow_const2_135(dev->sc_dev) : 0);
    put32(c + CAPS_MIN_MAGIC, D3);
    put32(c + CAPS_MIN_PATTERN, D3);
}
} // namespace

// Takes no length, so the caller must provide at least 52 bytes; the version 2 call below needs
// 60.
void wyn_hw_get_pm_capabilities_v1(wyn_hw_device *dev, PVOID buffer)
{
    fill_pm_capabilities(dev, static_cast<UCHAR *>(buffer), 1, CAPS_V1_SIZE);
}

void wyn_hw_get_pm_capabilities_v2(wyn_hw_device *dev, PVOID buffer)
{
    auto *c = static_cast<UCHAR *>(buffer);
    fill_pm_capabilities(dev, c, 2, CAPS_V2_SIZE);
    MP_ADAPTER *adapter = adapter_of(dev);
    // Written after the fill, which clears the buffer. Because the fill returns early when
    // wake-on-WLAN is off, selective suspend is offered independently of it.
    if (adapter && adapter->SsSwitch)
        put32(c + CAPS_FLAGS, CAPS_SELECTIVE_SUSPEND);
}

void wyn_hw_get_pnp_capabilities(wyn_hw_device *dev, NDIS_PNP_CAPABILITIES *caps)
{
    ULONG state = wyn_hw_wow_enabled(dev) ? D3 : 0;
    caps->MinMagicPacketWakeUp = state;
    caps->MinPatternWakeUp = state;
    caps->MinLinkChangeWakeUp = 0;
}

NDIS_STATUS wyn_hw_get_pm_wake_caps(wyn_hw_device *dev, PVOID buffer, ULONG length, ULONG *bytesWritten,
                                    ULONG *bytesNeeded)
{
    *bytesWritten = 0;
    *bytesNeeded = 0;
    // Demands 20 bytes although the header written below declares 16; all 20 are cleared and
    // counted as written.
    if (!buffer || length < PM_PARAMS_LENGTH) {
        *bytesNeeded = PM_PARAMS_LENGTH;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    auto *p = static_cast<UCHAR *>(buffer);
    std::memset(p, 0, PM_PARAMS_LENGTH);
    put_header(p, 1, PM_PARAMS_V1_SIZE);
    // By now the buffer already holds a header and zeros, but bytesWritten stays 0 for this
    // failure.
    if (!wyn_hw_wow_enabled(dev))
        return NDIS_STATUS_NOT_SUPPORTED;
    ULONG patterns, offloadParam, events;
    get_params(dev, &patterns, &offloadParam, &events);
    ULONG offloads = 0;
    // An offload is reported only if it is both switched on in the stored parameter and still
    // supported, so a stored bit of 0x100 without the capability is left out.
    if ((offloadParam & PARAM_REKEY) && WOW_TEST(wow_cap_bit21))
        offloads |= NDIS_OFFLOAD_REKEY;
    if ((offloadParam & PARAM_ARP) && WOW_TEST(wow_arp_offload_capable))
        offloads |= NDIS_OFFLOAD_ARP;
    if ((offloadParam & PARAM_NS) && WOW_TEST(wow_ns_offload_capable))
        offloads |= NDIS_OFFLOAD_NS;
    ULONG mask = wake_mask(dev);
    // The event mask adds to the stored pattern bits and never clears them: a stored 1 with a mask
    // of 0xA gives 3.
    if (mask & (MASK_MAGIC | MASK_MAGIC_ALT))
        patterns |= WOL_MAGIC;
    if (mask & MASK_PATTERN)
        patterns |= WOL_BITMAP;
    put32(p + 4, patterns);
    put32(p + 8, offloads);
    *bytesWritten = PM_PARAMS_LENGTH;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS wyn_hw_set_pm_parameters(wyn_hw_device *dev, const NDIS_PM_PARAMETERS *pm)
{
    if (!pm || pm->Header.Type != NDIS_OBJECT_TYPE_DEFAULT || pm->Header.Revision == 0 || pm->Header.Size < 4)
        return NDIS_STATUS_INVALID_DATA;
    if (wyn_hw_wow_enabled(dev)) {
        // Bitmap is tested last so that it wins: magic alone gives 0xA, bitmap with or without
        // magic gives 0xB, and neither gives 0, which disarms all events.
        ULONG mask = 0;
        if (pm->EnabledWoLPacketPatterns & WOL_MAGIC)
            mask = MASK_MAGIC_ONLY;
        if (pm->EnabledWoLPacketPatterns & WOL_BITMAP)
            mask = MASK_WITH_PATTERNS;
        set_wake_mask(dev, mask);
        UCHAR record[WYN_HW_WAKE_RECORD_SIZE];
        // NDIS's parameters do not carry the media-specific events, so the current ones are read
        // through a wake record and written back in the third parameter. Those the hardware cannot
        // do drop out on the way: a stored 0xF0 without bits 21 and 24 comes back as 0x30.
        wyn_hw_init_wlan_wake_record(record, RECORD_ENABLED);
        wyn_hw_query_pm_parameters(dev, record);
        ULONG events = events_from_ndis(rd32(record + RECORD_FLAGS));
        ULONG offloads = 0;
        if (pm->EnabledProtocolOffloads & NDIS_OFFLOAD_REKEY)
            offloads |= PARAM_REKEY;
        if (pm->EnabledProtocolOffloads & NDIS_OFFLOAD_ARP)
            offloads |= PARAM_ARP;
        if (pm->EnabledProtocolOffloads & NDIS_OFFLOAD_NS)
            offloads |= PARAM_NS;
        set_params(dev, pm->EnabledWoLPacketPatterns, offloads, events);
    }
    // Outside the wake-on-WLAN test, so the selective suspend setting is kept for adapters without
    // wake support too.
    if (MP_ADAPTER *adapter = adapter_of(dev))
        adapter->SsEnabled = (pm->WakeUpFlags & NDIS_PM_SELECTIVE_SUSPEND_ENABLED) ? 1 : 0;
    return NDIS_STATUS_SUCCESS;
}

// Must come before a query on the record: it clears the flags and sets the kind the query branches
// on. The record needs WYN_HW_WAKE_RECORD_SIZE bytes.
void wyn_hw_init_wlan_wake_record(UCHAR *record, ULONG kind)
{
    std::memset(record, 0, WYN_HW_WAKE_RECORD_SIZE);
    put_header(record, 2, WYN_HW_WAKE_RECORD_SIZE);
    put32(record + RECORD_KIND, kind);
}

void wyn_hw_query_pm_parameters(wyn_hw_device *dev, UCHAR *record)
{
    ULONG flags;
    switch (rd32(record + RECORD_KIND)) {
    case RECORD_SUPPORTED:
        // Event 2 is offered without a test, 4 and 8 only with their capability, so the result
        // ranges from 2 to 0xE.
        flags = 2;
        if (WOW_TEST(wow_cap_bit21))
            flags |= 4;
        if (WOW_TEST(wow_cap_bit24))
            flags |= 8;
        break;
    case RECORD_ENABLED: {
        ULONG first, second, third;
        get_params(dev, &first, &second, &third);
        flags = events_to_ndis(third);
        // An event may be stored as enabled while the capability is absent; clearing it here keeps
        // the report to what the hardware can do.
        if (!WOW_TEST(wow_cap_bit21))
            flags &= ~4u;
        if (!WOW_TEST(wow_cap_bit24))
            flags &= ~8u;
        break;
    }
    // An unknown kind leaves the record exactly as it was, flags included.
    default: return;
    }
    put32(record + RECORD_FLAGS, flags);
}

// Works as a setter: it takes the flags from an enabled-kind record and stores them in the lower
// MAC. The first two parameters are read and written back, so the pattern and offload settings
// survive.
void wyn_hw_get_pm_parameters(wyn_hw_device *dev, const UCHAR *record)
{
    if (rd32(record + RECORD_KIND) != RECORD_ENABLED)
        return;
    ULONG first, second, third;
    get_params(dev, &first, &second, &third);
    set_params(dev, first, second, events_from_ndis(rd32(record + RECORD_FLAGS)));
}

// ---- Keep-alive frames and rekey data -----------------------------------------------------------
NDIS_STATUS wyn_hw_set_keepalive_frame(wyn_hw_device *dev, ULONG slot, ULONG value, ULONG length,
                                       const UCHAR *frame)
{
    const wyn_dev_ops *ops = ops_of(dev);
    // The slot is validated before the frame is handed down, so an index the lower MAC does not
    // know never reaches the call that stores it.
    if (!ops || !ops->wow_keepalive_index_valid || !ops->wow_set_keepalive_frame ||
        !ops->wow_keepalive_index_valid(dev->sc_dev, slot) ||
        !ops->wow_set_keepalive_frame(dev->sc_dev, slot, value, length, frame))
        return NDIS_STATUS_NOT_SUPPORTED;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS wyn_hw_keepalive_in_use(wyn_hw_device *dev, ULONG slot, ULONG *inUse)
{
    *inUse = 0;
    const wyn_dev_ops *ops = ops_of(dev);
    // On failure inUse is already 0, so a caller must look at the status to tell an invalid slot
    // from a free one.
    if (!ops || !ops->wow_keepalive_index_valid || !ops->wow_keepalive_in_use ||
        !ops->wow_keepalive_index_valid(dev->sc_dev, slot))
        return NDIS_STATUS_NOT_SUPPORTED;
    *inUse = ops->wow_keepalive_in_use(dev->sc_dev, slot) ? 1 : 0;
    return NDIS_STATUS_SUCCESS;
}

// The lower MAC's yes-or-no answer becomes the status, so a refusal and a missing operation both
// read as not supported.
NDIS_STATUS wyn_hw_wow_set_gtk_data(wyn_hw_device *dev, const UCHAR *data)
{
    const wyn_dev_ops *ops = ops_of(dev);
    return ops && ops->wow_set_gtk_data && ops->wow_set_gtk_data(dev->sc_dev, data) ? NDIS_STATUS_SUCCESS
                                                                                    : NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS wyn_hw_wow_clear_gtk_data(wyn_hw_device *dev)
{
    const wyn_dev_ops *ops = ops_of(dev);
    return ops && ops->wow_clear_gtk_data && ops->wow_clear_gtk_data(dev->sc_dev) ? NDIS_STATUS_SUCCESS
                                                                                  : NDIS_STATUS_NOT_SUPPORTED;
}

// present is reduced to 0 or 1 and is 0 on failure as well; only the status shows whether the
// lower MAC was asked.
NDIS_STATUS wyn_hw_wow_gtk_present(wyn_hw_device *dev, ULONG *present)
{
    *present = 0;
    const wyn_dev_ops *ops = ops_of(dev);
    if (!ops || !ops->wow_gtk_offload_capable || !ops->wow_gtk_present)
        return NDIS_STATUS_NOT_SUPPORTED;
    *present = ops->wow_gtk_present(dev->sc_dev) ? 1 : 0;
    return NDIS_STATUS_SUCCESS;
}
