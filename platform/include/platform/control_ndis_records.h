// Test and runner view of what the miniport told NDIS through the event log
// and the OID completions. The driver never includes this header.
#pragma once
#include <vector>
#include "platform/control.h"
#include "platform/ndis_errlog.h"
#include "platform/ndis_oid.h"

struct plat_errlog_entry {
    NDIS_HANDLE handle;
    NDIS_ERROR_CODE code;
    std::vector<ULONG> values;
};
std::vector<plat_errlog_entry> plat_errlog_entries();

struct plat_oid_completion {
    NDIS_HANDLE handle;
    NDIS_OID_REQUEST *request;
    NDIS_STATUS status;
};
// The completions kept (all since the last reset, or since the last trim),
// and how many there have been since the last reset.
std::vector<plat_oid_completion> plat_oid_completions();
size_t plat_oid_completion_count();
// Waits (as plat_wait_until does) until at least n OID completions have been
// recorded since the last reset; false when platform_ms of platform time
// pass first, or at a hang. 0: looks once, now.
bool plat_oid_wait_completions(size_t n, int platform_ms = 120000);
// Waits until request is completed at or after completion number from; its
// completion in out. False as above.
bool plat_oid_wait_completion(const NDIS_OID_REQUEST *request, size_t from, plat_oid_completion *out,
                              int platform_ms = 120000);

// ---- What the miniport told NDIS about its adapters, in order ----------------------------------
#include <string>
#include "platform/ndis_miniport.h"

enum plat_ndis_event_kind {
    PLAT_EV_ATTRIBUTES,
    PLAT_EV_STATUS,
    PLAT_EV_ERRLOG,
    PLAT_EV_FREE_PORT,
    // NDIS ports: allocation, and PnP events (status holds the event code;
    // buffer a copy of the event's buffer).
    PLAT_EV_ALLOCATE_PORT,
    PLAT_EV_PNP_EVENT,
    PLAT_EV_OID_COMPLETE,
};
struct plat_ndis_event {
    plat_ndis_event_kind kind;
    NDIS_HANDLE handle;
    UCHAR type;       // attributes: the record's header type
    // Attributes: a copy of the record as it was set (its pointers are not
    // to be followed), and copies of what they pointed at.
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes;
    std::vector<ULONG> phy_types;        // native 802.11
    std::vector<UCHAR> phy_attributes;   // native 802.11, the PHY attribute records
    std::vector<UCHAR> vwifi;            // native 802.11, the virtual Wi-Fi record
    std::vector<UCHAR> extsta;           // native 802.11, the extensible-station record
    std::vector<UCHAR> extap;            // native 802.11, the extensible-AP record and its pair lists
    std::vector<ULONG> oids;             // general: supported OIDs
    bool pnp_caps;                       // general: a PNP capability record was given
    bool pm_caps_ex;                     // general: an NDIS_PM_CAPABILITIES was given
    // Status indications.
    NDIS_PORT_NUMBER port;
    NDIS_STATUS status;
    std::vector<UCHAR> buffer;
    // Error-log entries.
    plat_errlog_entry errlog;
    // OID completions (status above): the request and its counts then.
    NDIS_OID_REQUEST *request;
    NDIS_OID oid;
    ULONG bytes_done;   // written (query, method) or read (set)
    ULONG bytes_needed;
};
// The events kept (all since the last reset, or since the last trim).
std::vector<plat_ndis_event> plat_ndis_events();
// The events from number from on (none when there are not that many; those
// before a trim are gone), and how many there have been since the last reset.
std::vector<plat_ndis_event> plat_ndis_events_from(size_t from);
size_t plat_ndis_event_count();
// Lets go of the events, OID completions and error-log entries recorded so
// far, their numbering kept: a long session (a fuzzing run) holds what is
// still to be read, not everything since its start.
void plat_ndis_records_trim();
// NdisMSetMiniportAttributes returns status for the nth call from now (1 =
// the next) of the given header type.
void plat_ndis_fail_attributes(UCHAR type, int nth, NDIS_STATUS status);
// The next status indication first runs fn(context) (once), before it is
// recorded: a test acts while the indicating code waits for NDIS.
void plat_ndis_on_next_status(void (*fn)(void *), void *context);
// Every status indication runs fn(indication, context) before it is
// recorded, until fn is set to null: the operating system answering from
// inside an indication. fn may call into the miniport.
void plat_ndis_on_status(void (*fn)(const NDIS_STATUS_INDICATION *, void *), void *context);
// One readable line per event, as the runner prints them.
std::string plat_ndis_event_text(const plat_ndis_event &e);

// ---- Waiting for what the miniport hands upwards ---------------------------------------------------------
// Blocks until pred() holds, re-checking it each time the miniport records
// an event above (a status indication, an OID completion, a receive
// indication or a send completion). The guard is platform time: false when
// platform_ms of it pass first (on the virtual clock only as it is advanced).
// pred must not call into the miniport.
#include <functional>
bool plat_ndis_wait_until(const std::function<bool()> &pred, ULONG platform_ms);
// The same for a pred that only reads what the miniport handed upward or a
// simulated peer's state behind its own locks (see plat_wait_until_read).
bool plat_ndis_wait_until_read(const std::function<bool()> &pred, ULONG platform_ms);
