// The event log and OID completions of the stand-in: each call is recorded
// for the tests and the runner.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <mutex>
#include "platform/control.h"
#include "platform/control_ndis_records.h"
#include "internal.h"

namespace {
// Guards the record vectors, both bases, the port list, the hooks and the failure settings below.
// It is not recursive, so no function here may call another one that locks while holding it. Like
// the vectors, it is allocated once and never deleted, so calls made during static destruction
// still find it alive.
std::mutex &g_lock = *new std::mutex;
std::vector<plat_errlog_entry> &g_errlog = *new std::vector<plat_errlog_entry>;
std::vector<plat_oid_completion> &g_oids = *new std::vector<plat_oid_completion>;
std::vector<plat_ndis_event> &g_events = *new std::vector<plat_ndis_event>;
// Completions and events let go of by a trim: the numbers of those kept
// start there.
size_t g_oids_base;
// A record's lasting number is its base plus its index in the vector. After five events and a trim
// the base is 5, and the next event sits at index 0 but has number 5.
size_t g_events_base;
// Holds only the numbers now in use, in order of allocation and not sorted.
std::vector<NDIS_PORT_NUMBER> &g_ports = *new std::vector<NDIS_PORT_NUMBER>; // allocated NDIS ports
UCHAR g_fail_type;
// Fires for one status indication and is then cleared, unlike the observer below, which stays
// until replaced or reset.
void (*g_status_hook)(void *);
void *g_status_hook_context;
void (*g_status_observer)(const NDIS_STATUS_INDICATION *, void *);
void *g_status_observer_context;
// Counts down on attribute calls whose type is g_fail_type; zero or less means no failure is
// armed.
int g_fail_nth;
NDIS_STATUS g_fail_status;

// An entry carries at most this many values, as the system's record does.
constexpr ULONG MAX_ERROR_VALUES = 16;

// Numbering restarts at zero, so a count taken before a reset must not be used after it. The
// contexts, the failure type and the failure status may keep old values, because they have no
// effect while their hook, observer or count is unset.
void reset_records()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_errlog.clear();
    g_oids.clear();
    g_events.clear();
    g_oids_base = g_events_base = 0;
    g_ports.clear();
    g_fail_nth = 0;
    g_status_hook = nullptr;
    g_status_observer = nullptr;
}
// The registration runs during static initialization, after the lock and vectors above have been
// set up. The comma expression makes the value true whatever plat_on_reset gives back.
const bool g_registered = (plat_on_reset(reset_records), true);
} // namespace

// The arguments are read as ULONG, so a caller must pass values of that width and at least as many
// as it announces, up to the limit. Those past the limit are dropped: with 20 announced, the first
// 16 are kept.
void NdisWriteErrorLogEntry(NDIS_HANDLE miniportAdapterHandle, NDIS_ERROR_CODE errorCode,
                            ULONG numberOfErrorValues, ...)
{
    plat_errlog_entry e{miniportAdapterHandle, errorCode, {}};
    ULONG n = numberOfErrorValues < MAX_ERROR_VALUES ? numberOfErrorValues : MAX_ERROR_VALUES;
    va_list ap;
    va_start(ap, numberOfErrorValues);
    for (ULONG i = 0; i < n; ++i)
        e.values.push_back(va_arg(ap, ULONG));
    va_end(ap);
    std::lock_guard<std::mutex> g(g_lock);
    plat_ndis_event ev{};
    ev.kind = PLAT_EV_ERRLOG;
    ev.handle = miniportAdapterHandle;
    // Copied here because e is moved into the error log below; the order of the two matters.
    ev.errlog = e;
    g_events.push_back(std::move(ev));
    g_errlog.push_back(std::move(e));
}

// The results are copied out of the request now, since its owner may reuse or free it once it is
// completed. The stored pointer then serves as an identity to compare. A null request is still
// recorded, with its port, OID and byte counts zero.
void NdisMOidRequestComplete(NDIS_HANDLE miniportAdapterHandle, NDIS_OID_REQUEST *request,
                             NDIS_STATUS status)
{
    plat_ndis_event ev{};
    ev.kind = PLAT_EV_OID_COMPLETE;
    ev.handle = miniportAdapterHandle;
    ev.status = status;
    ev.request = request;
    if (request) {
        ev.port = request->PortNumber;
        // Reading the OID through the query member works for each request type, because the query,
        // set and method members of the union all begin with it.
        ev.oid = request->DATA.QUERY_INFORMATION.Oid;
        switch (request->RequestType) {
        case NdisRequestSetInformation:
            // A set reports bytes read from the caller's buffer, while queries and methods report
            // bytes written to it.
            ev.bytes_done = request->DATA.SET_INFORMATION.BytesRead;
            ev.bytes_needed = request->DATA.SET_INFORMATION.BytesNeeded;
            break;
        case NdisRequestMethod:
            ev.bytes_done = request->DATA.METHOD_INFORMATION.BytesWritten;
            ev.bytes_needed = request->DATA.METHOD_INFORMATION.BytesNeeded;
            break;
        default:
            ev.bytes_done = request->DATA.QUERY_INFORMATION.BytesWritten;
            ev.bytes_needed = request->DATA.QUERY_INFORMATION.BytesNeeded;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        // Both logs grow under one lock, so a waiter that sees the completion also finds its
        // event.
        g_oids.push_back(plat_oid_completion{miniportAdapterHandle, request, status});
        g_events.push_back(std::move(ev));
    }
}

// n is a total since the last reset, trimmed completions included: with 5 trimmed and 2 held, n =
// 7 is met. A platform_ms of zero or less checks once without waiting.
bool plat_oid_wait_completions(size_t n, int platform_ms)
{
    auto done = [n] {
        // The lock is taken anew for each check and released between checks, so completing threads
        // can get in.
        std::lock_guard<std::mutex> g(g_lock);
        return g_oids_base + g_oids.size() >= n;
    };
    return platform_ms <= 0 ? done() : plat_wait_until(done, static_cast<ULONG>(platform_ms), "OID completions");
}

// The same request address can complete more than once, so from, a completion number, leaves out
// earlier uses. *out is written only when a match is found, and the first match from there on
// wins.
bool plat_oid_wait_completion(const NDIS_OID_REQUEST *request, size_t from, plat_oid_completion *out,
                              int platform_ms)
{
    auto done = [&] {
        std::lock_guard<std::mutex> g(g_lock);
        // With a base of 5, from = 7 starts at index 2, while from = 3 starts at index 0 because
        // the trimmed ones can no longer be searched.
        for (size_t i = from > g_oids_base ? from - g_oids_base : 0; i < g_oids.size(); ++i)
            if (g_oids[i].request == request) {
                *out = g_oids[i];
                return true;
            }
        return false;
    };
    return platform_ms <= 0 ? done() : plat_wait_until(done, static_cast<ULONG>(platform_ms), "an OID completion");
}

std::vector<plat_errlog_entry> plat_errlog_entries()
{
    std::lock_guard<std::mutex> g(g_lock);
    (void)g_registered;
    return g_errlog;
}

// After a trim, index 0 of the returned copy is the completion numbered g_oids_base, not number
// zero.
std::vector<plat_oid_completion> plat_oid_completions()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_oids;
}

// Trimmed completions are counted too, so a value taken before an action can later be passed as
// from to plat_oid_wait_completion.
size_t plat_oid_completion_count()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_oids_base + g_oids.size();
}

// ---- Attributes, status indications and ports ----------------------------------------------------
NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE miniportAdapterHandle,
                                       NDIS_MINIPORT_ADAPTER_ATTRIBUTES *attributes)
{
    if (!attributes)
        return NDIS_STATUS_INVALID_DATA;
    plat_ndis_event ev{};
    ev.kind = PLAT_EV_ATTRIBUTES;
    ev.handle = miniportAdapterHandle;
    ev.type = attributes->Header.Type;
    // An unknown type returns from the default case before anything is recorded or counted toward
    // an armed failure.
    switch (ev.type) {
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES:
        ev.attributes.RegistrationAttributes = attributes->RegistrationAttributes;
        break;
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES: {
        const NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES &g = attributes->GeneralAttributes;
        // This copies the structure but not what it points to. The lists are therefore copied into
        // vectors of the event, and readers should use those and not the pointers, which may be
        // stale by then.
        ev.attributes.GeneralAttributes = g;
        // The length is in bytes, so 40 bytes give 10 OIDs.
        if (g.SupportedOidList)
            ev.oids.assign(g.SupportedOidList, g.SupportedOidList + g.SupportedOidListLength / sizeof(ULONG));
        // Only the presence of the power management records is noted, not their content.
        ev.pnp_caps = g.PowerManagementCapabilities != nullptr;
        // The revision is tested first, because a revision-1 record ends before this pointer.
        ev.pm_caps_ex = g.Header.Revision >= 2 && g.PowerManagementCapabilitiesEx != nullptr;
        break;
    }
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES: {
        const NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES &n = attributes->Native_802_11_Attributes;
        ev.attributes.Native_802_11_Attributes = n;
        if (n.SupportedPhyTypes)
            ev.phy_types.assign(n.SupportedPhyTypes, n.SupportedPhyTypes + n.NumSupportedPhys);
        // The attributes are kept as one flat run of 1092 bytes per PHY, so entry i starts at 1092
        // * i and two PHYs give 2184 bytes.
        if (n.SupportedPhyAttributes)
            ev.phy_attributes.assign(n.SupportedPhyAttributes, n.SupportedPhyAttributes + 1092 * n.NumSupportedPhys);
        // Each record is read by the size its own header gives.
        auto take = [](PVOID record, std::vector<UCHAR> *into) {
            if (!record)
                return;
            // The header holds its size in bytes 2 and 3, low byte first: 0x34 and 0x02 give
            // 0x234, or 564 bytes.
            const auto *r = static_cast<const UCHAR *>(record);
            into->assign(r, r + (static_cast<ULONG>(r[2]) | static_cast<ULONG>(r[3]) << 8));
        };
        take(n.ExtSTAAttributes, &ev.extsta);
        // A revision-1 record ends before the virtual Wi-Fi pointer.
        if (n.Header.Revision >= 2 && n.VWiFiAttributes) {
            // A second header follows the first at offset 8, with its own size. If that is 16, 24
            // bytes are copied; if it is zero, the outer size decides, so an outer size of 24 also
            // gives 24.
            ULONG size = static_cast<ULONG>(n.VWiFiAttributes[2]) | static_cast<ULONG>(n.VWiFiAttributes[3]) << 8;
            ULONG combo = n.VWiFiAttributes[8 + 2] | static_cast<ULONG>(n.VWiFiAttributes[8 + 3]) << 8;
            ev.vwifi.assign(n.VWiFiAttributes, n.VWiFiAttributes + 8 + (combo ? combo : size - 8));
        }
        // The extensible-AP record's two pair lists lie where its list
        // slots (offsets from the record) say.
        if (n.Header.Revision >= 2 && n.ExtAPAttributes) {
            const auto *r = static_cast<const UCHAR *>(n.ExtAPAttributes);
            // The fixed part is 56 bytes, and the copy grows only as far as the furthest list
            // reaches.
            size_t size = 56;
            // The slots at 40 and 48 each hold a count and then an offset, four bytes apiece, with
            // 8 bytes per pair. Three pairs at offset 56 need 56 + 24 = 80 bytes. A slot outside
            // the limits is ignored, which caps the copy at 4096 + 8 * 64 = 4608 bytes.
            for (size_t slot = 40; slot <= 48; slot += 8) {
                ULONG count, offset;
                std::memcpy(&count, r + slot, 4);
                std::memcpy(&offset, r + slot + 4, 4);
                if (count && count <= 64 && offset >= 56 && offset <= 4096)
                    size = std::max(size, size_t{offset} + 8 * size_t{count});
            }
            ev.extap.assign(r, r + size);
        }
        break;
    }
    default:
        return NDIS_STATUS_INVALID_DATA;
    }
    std::lock_guard<std::mutex> g(g_lock);
    // Recorded before the failure check, so an attempt that is made to fail still shows in the
    // log.
    g_events.push_back(std::move(ev));
    // The countdown comes last in the condition, so calls of other types don't use it up. With a
    // count of 2, the first matching call succeeds, the second gets g_fail_status and later ones
    // succeed again.
    if (g_fail_nth > 0 && g_fail_type == attributes->Header.Type && --g_fail_nth == 0)
        return g_fail_status;
    return NDIS_STATUS_SUCCESS;
}

void NdisMIndicateStatusEx(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS_INDICATION *indication)
{
    if (!indication)
        return;
    void (*hook)(void *) = nullptr;
    void *context = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        // Taking and clearing the hook in one step under the lock means that two concurrent
        // indications can't both run it.
        std::swap(hook, g_status_hook);
        context = g_status_hook_context;
    }
    // Called without the lock, so the hook may use the functions here, even to arm itself again
    // for the next indication.
    if (hook)
        hook(context);
    void (*observer)(const NDIS_STATUS_INDICATION *, void *) = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        observer = g_status_observer;
        context = g_status_observer_context;
    }
    // Runs before the indication is recorded, so an event count read inside the observer does not
    // include it yet.
    if (observer)
        observer(indication, context);
    plat_ndis_event ev{};
    ev.kind = PLAT_EV_STATUS;
    ev.handle = miniportAdapterHandle;
    ev.type = indication->Header.Type;
    ev.port = indication->PortNumber;
    ev.status = indication->StatusCode;
    // The bytes are copied because the buffer belongs to the caller once this call returns.
    if (indication->StatusBuffer && indication->StatusBufferSize) {
        const auto *b = static_cast<const UCHAR *>(indication->StatusBuffer);
        ev.buffer.assign(b, b + indication->StatusBufferSize);
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_events.push_back(std::move(ev));
    }
}

// A number that isn't allocated removes nothing, but the event is recorded all the same.
void NdisMFreePort(NDIS_HANDLE miniportAdapterHandle, NDIS_PORT_NUMBER portNumber)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (auto it = g_ports.begin(); it != g_ports.end(); ++it)
            if (*it == portNumber) {
                g_ports.erase(it);
                break;
            }
    }
    plat_ndis_event ev{};
    ev.kind = PLAT_EV_FREE_PORT;
    ev.handle = miniportAdapterHandle;
    ev.port = portNumber;
    std::lock_guard<std::mutex> g(g_lock);
    g_events.push_back(std::move(ev));
}

NDIS_STATUS NdisMAllocatePort(NDIS_HANDLE miniportAdapterHandle, NDIS_PORT_CHARACTERISTICS *characteristics)
{
    // An injected failure leaves no trace: no port is taken and no event is recorded.
    if (plat_fail_check("allocate_port"))
        return NDIS_STATUS_RESOURCES;
    std::lock_guard<std::mutex> g(g_lock);
    // Finds the lowest free number from 1 up; port 0 is the NDIS default port and is never handed
    // out. The list is unsorted, so passes repeat until one finds no clash: with {2, 1}, the first
    // pass raises n to 2, the second to 3, and the third confirms it.
    NDIS_PORT_NUMBER n = 1;
    for (bool taken = true; taken; ) {
        taken = false;
        for (NDIS_PORT_NUMBER used : g_ports)
            if (used == n) {
                taken = true;
                ++n;
            }
    }
    // The lock is held from the search to here, so two callers can't be given the same number.
    g_ports.push_back(n);
    characteristics->PortNumber = n;
    plat_ndis_event ev{};
    ev.kind = PLAT_EV_ALLOCATE_PORT;
    ev.handle = miniportAdapterHandle;
    ev.port = n;
    g_events.push_back(std::move(ev));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NdisMNetPnPEvent(NDIS_HANDLE miniportAdapterHandle, NET_PNP_EVENT_NOTIFICATION *event)
{
    plat_ndis_event ev{};
    ev.kind = PLAT_EV_PNP_EVENT;
    ev.handle = miniportAdapterHandle;
    ev.port = event->PortNumber;
    // The event code travels in the status field, so readers must look at kind before taking
    // status as an NDIS status.
    ev.status = static_cast<NDIS_STATUS>(event->NetEvent);
    if (event->Buffer && event->BufferLength) {
        const auto *b = static_cast<const UCHAR *>(event->Buffer);
        ev.buffer.assign(b, b + event->BufferLength);
    }
    std::lock_guard<std::mutex> g(g_lock);
    g_events.push_back(std::move(ev));
    return NDIS_STATUS_SUCCESS;
}

std::vector<plat_ndis_event> plat_ndis_events()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_events;
}

// from is an event number as given by plat_ndis_event_count. Events already trimmed are skipped
// silently, and a number at or past the end gives an empty list.
std::vector<plat_ndis_event> plat_ndis_events_from(size_t from)
{
    std::lock_guard<std::mutex> g(g_lock);
    // With a base of 5, from = 7 starts at index 2 and from = 3 at index 0.
    const size_t at = from > g_events_base ? from - g_events_base : 0;
    if (at >= g_events.size())
        return {};
    return std::vector<plat_ndis_event>(g_events.begin() + static_cast<std::ptrdiff_t>(at), g_events.end());
}

size_t plat_ndis_event_count()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_events_base + g_events.size();
}

// Numbers handed out earlier stay valid, since counts go on from where they were. The error log
// has no base and simply starts afresh, while the port list is kept because those ports are still
// allocated.
void plat_ndis_records_trim()
{
    std::lock_guard<std::mutex> g(g_lock);
    // The bases must move on before the swaps below empty the vectors and their sizes are lost.
    g_events_base += g_events.size();
    g_oids_base += g_oids.size();
    // Swapped out, not cleared: the memory goes too.
    std::vector<plat_ndis_event>().swap(g_events);
    std::vector<plat_oid_completion>().swap(g_oids);
    std::vector<plat_errlog_entry>().swap(g_errlog);
}

// The record lock is not taken here, so pred may call the readers in this file.
bool plat_ndis_wait_until(const std::function<bool()> &pred, ULONG platform_ms)
{
    return plat_wait_until(pred, platform_ms, "what the miniport hands upward");
}

bool plat_ndis_wait_until_read(const std::function<bool()> &pred, ULONG platform_ms)
{
    return plat_wait_until_read(pred, platform_ms, "what the miniport hands upward");
}

// Replaces a hook that has not fired yet; null disarms it.
void plat_ndis_on_next_status(void (*fn)(void *), void *context)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_status_hook = fn;
    g_status_hook_context = context;
}

// Stays in place for later indications until replaced, removed with null or reset.
void plat_ndis_on_status(void (*fn)(const NDIS_STATUS_INDICATION *, void *), void *context)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_status_observer = fn;
    g_status_observer_context = context;
}

// nth counts from 1, so 1 fails the next call of that type, and zero or less disarms. One failure
// can be armed at a time: a new call replaces the earlier one, including its remaining count.
void plat_ndis_fail_attributes(UCHAR type, int nth, NDIS_STATUS status)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_fail_type = type;
    g_fail_nth = nth;
    g_fail_status = status;
}

// Builds a one-line description without a line break, using only the event's own copies and no
// pointer into the miniport's memory. A kind that is not handled gives an empty string.
std::string plat_ndis_event_text(const plat_ndis_event &e)
{
    char line[512];
    std::string out;
    // Returns a string by value; the temporaries behind c_str() below live until the snprintf call
    // that uses them has finished.
    auto mac = [](const UCHAR *m) {
        char t[24];
        std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        return std::string(t);
    };
    switch (e.kind) {
    case PLAT_EV_ATTRIBUTES:
        if (e.type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) {
            const auto &r = e.attributes.RegistrationAttributes;
            std::snprintf(line, sizeof line,
                          "attributes: registration, revision %u size %u, flags 0x%lX, hang check %u s, "
                          "interface type %lu",
                          r.Header.Revision, r.Header.Size, static_cast<unsigned long>(r.AttributeFlags),
                          r.CheckForHangTimeInSeconds, static_cast<unsigned long>(r.InterfaceType));
            // The return type is std::string, so the local buffer is copied before it goes out of
            // scope.
            return line;
        }
        if (e.type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES) {
            const auto &g = e.attributes.GeneralAttributes;
            std::snprintf(line, sizeof line,
                          "attributes: general, revision %u size %u, media %lu/%lu, MTU %lu, max link "
                          "%llu/%llu b/s, lookahead %lu, MAC options 0x%lX, filters 0x%lX, multicast %lu, "
                          "if type %lu, backfill %lu, %zu OID(s), permanent address %s, current %s, "
                          "power management %s",
                          g.Header.Revision, g.Header.Size, static_cast<unsigned long>(g.MediaType),
                          static_cast<unsigned long>(g.PhysicalMediumType), static_cast<unsigned long>(g.MtuSize),
                          static_cast<unsigned long long>(g.MaxXmitLinkSpeed),
                          static_cast<unsigned long long>(g.MaxRcvLinkSpeed), static_cast<unsigned long>(g.LookaheadSize),
                          static_cast<unsigned long>(g.MacOptions), static_cast<unsigned long>(g.SupportedPacketFilters),
                          static_cast<unsigned long>(g.MaxMulticastListSize), static_cast<unsigned long>(g.IfType),
                          static_cast<unsigned long>(g.DataBackFillSize), e.oids.size(),
                          mac(g.PermanentMacAddress).c_str(), mac(g.CurrentMacAddress).c_str(),
                          e.pnp_caps ? "PnP capabilities" : e.pm_caps_ex ? "PM capabilities" : "none");
            return line;
        }
        {
            // No test is needed here: NdisMSetMiniportAttributes records three types, and the
            // other two have returned above.
            const auto &n = e.attributes.Native_802_11_Attributes;
            std::snprintf(line, sizeof line, "attributes: native 802.11, revision %u size %u, op modes 0x%lX, %lu PHY(s):",
                          n.Header.Revision, n.Header.Size, static_cast<unsigned long>(n.OpModeCapability),
                          static_cast<unsigned long>(n.NumSupportedPhys));
            out = line;
            for (size_t i = 0; i < e.phy_types.size(); ++i) {
                std::snprintf(line, sizeof line, " %zu=type 0x%lX", i, static_cast<unsigned long>(e.phy_types[i]));
                out += line;
            }
            if (!e.vwifi.empty()) {
                out += ", virtual Wi-Fi";
                // Starts 4 bytes past the second header's start at offset 8 and prints each whole
                // 4-byte value, low byte first. A 24-byte record gives three, at 12, 16 and 20; a
                // shorter tail is left out.
                for (size_t i = 12; i + 4 <= e.vwifi.size(); i += 4) {
                    // The top byte is widened to ULONG before the shift, so that its high bit
                    // doesn't land in the sign of an int.
                    ULONG v = e.vwifi[i] | e.vwifi[i + 1] << 8 | e.vwifi[i + 2] << 16 | static_cast<ULONG>(e.vwifi[i + 3]) << 24;
                    std::snprintf(line, sizeof line, " %lu", static_cast<unsigned long>(v));
                    out += line;
                }
            }
            return out;
        }
    case PLAT_EV_STATUS:
        std::snprintf(line, sizeof line, "status indication: port %lu, status 0x%08lX, %zu byte(s)",
                      static_cast<unsigned long>(e.port), static_cast<unsigned long>(e.status), e.buffer.size());
        out = line;
        // At most the first 16 bytes are shown, run together in hex after one colon; the full
        // length is already in the text above.
        for (size_t i = 0; i < e.buffer.size() && i < 16; ++i) {
            std::snprintf(line, sizeof line, "%s%02x", i ? "" : ": ", e.buffer[i]);
            out += line;
        }
        return out;
    case PLAT_EV_ERRLOG:
        std::snprintf(line, sizeof line, "error log: 0x%08lX", static_cast<unsigned long>(e.errlog.code));
        out = line;
        for (ULONG v : e.errlog.values) {
            std::snprintf(line, sizeof line, " %lu", static_cast<unsigned long>(v));
            out += line;
        }
        return out;
    case PLAT_EV_FREE_PORT:
        std::snprintf(line, sizeof line, "NDIS port %lu freed", static_cast<unsigned long>(e.port));
        return line;
    case PLAT_EV_ALLOCATE_PORT:
        std::snprintf(line, sizeof line, "NDIS port %lu allocated", static_cast<unsigned long>(e.port));
        return line;
    case PLAT_EV_PNP_EVENT:
        // Here status holds the PnP event code, so it is printed as a plain number.
        std::snprintf(line, sizeof line, "PnP event %lu, %zu byte(s)", static_cast<unsigned long>(e.status),
                      e.buffer.size());
        return line;
    case PLAT_EV_OID_COMPLETE:
        std::snprintf(line, sizeof line, "OID 0x%08lX completed: port %lu, status 0x%08lX, %lu byte(s), %lu needed",
                      static_cast<unsigned long>(e.oid), static_cast<unsigned long>(e.port),
                      static_cast<unsigned long>(e.status), static_cast<unsigned long>(e.bytes_done),
                      static_cast<unsigned long>(e.bytes_needed));
        return line;
    }
    return out;
}
