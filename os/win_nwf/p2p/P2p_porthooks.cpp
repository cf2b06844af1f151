// Scan set-up of the Wi-Fi Direct client and P2P ports: the scanner's
// defaults for the vap, the request's SSIDs, restriction and IEs, then the
// dwell and rest times a P2P port scans with.
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_scan.h"

namespace {
constexpr ULONG SCAN_TAG = POOL_TAG("WynS");
// DOT11_SCAN_REQUEST_V2 as the OS lays it out.
constexpr ULONG REQ_SCAN_TYPE = 12;
constexpr ULONG REQ_RESTRICTED = 16;
constexpr ULONG REQ_SSID_OFFSET = 20;
constexpr ULONG REQ_SSID_COUNT = 24;
constexpr ULONG REQ_USE_IES = 28;
constexpr ULONG REQ_IE_OFFSET = 48;
constexpr ULONG REQ_IE_LENGTH = 52;
constexpr ULONG REQ_DATA = 56;
constexpr ULONG SSID_ENTRY = 36;
constexpr ULONG SCAN_TYPE_FORCED = 0x80000000;
constexpr ULONG MANY_CHANNELS = 14;

// Copies the bytes out because a field in the request need not be aligned for a ULONG. It checks
// no bounds, so callers must first know that four bytes are there.
ULONG rd32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

LONG at_least(LONG v, LONG floor) { return v < floor ? floor : v; }
} // namespace

// Success does not imply a scan record: without a vap only Priority and Flags are written, and
// params->Scan keeps what the caller put there.
NDIS_STATUS P2p11FillScanParams(MP_PORT *port, MP_SCAN_PARAMS *params, PVOID request, ULONG length, ULONG priority,
                                ULONG scanFlag, MP_SCAN_CALLBACK, ULONG)
{
    params->Priority = priority;
    params->Flags = scanFlag;
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return NDIS_STATUS_SUCCESS;
    const auto *req = static_cast<const UCHAR *>(request);
    const bool have = req && length >= REQ_DATA;
    // A missing request, or one shorter than the fixed 56 bytes, is not an error: it becomes type
    // 3, an active scan with no SSIDs, IEs or restriction.
    const ULONG scanType = have ? rd32(req + REQ_SCAN_TYPE) : 3;
    const ULONG kind = scanType & ~SCAN_TYPE_FORCED;
    const BOOLEAN active = kind == 1 || kind == 3;
    const BOOLEAN forced = priority > 2 || (scanType & SCAN_TYPE_FORCED);

    // Each SSID and the IE area lie inside the request; sums in 64 bits.
    ieee80211_scan_ssid ssids[IEEE80211_SCAN_MAX_SSID] = {};
    ULONG nssid = 0;
    if (have) {
        const ULONG count = rd32(req + REQ_SSID_COUNT);
        // SSID offsets count from the end of the fixed part, not from the request's start. With
        // offset 0, the first entry spans bytes 56 to 91, so a length of 92 is the least that
        // holds it.
        ULONGLONG at = ULONGLONG{REQ_DATA} + rd32(req + REQ_SSID_OFFSET);
        // Entries past IEEE80211_SCAN_MAX_SSID are dropped without being checked, while a bad
        // entry before that fails the whole request.
        for (ULONG i = 0; i < count && nssid < IEEE80211_SCAN_MAX_SSID; ++i, at += SSID_ENTRY) {
            if (at + SSID_ENTRY > length)
                return NDIS_STATUS_INVALID_DATA;
            const ULONG len = rd32(req + at);
            if (len > IEEE80211_SCAN_SSID_LEN)
                return NDIS_STATUS_INVALID_DATA;
            ssids[nssid].len = len;
            std::memcpy(ssids[nssid].ssid, req + at + 4, len);
            ++nssid;
        }
    }
    const ULONG ieOffset = have ? rd32(req + REQ_IE_OFFSET) : 0;
    const ULONG ieLength = have && req[REQ_USE_IES] ? rd32(req + REQ_IE_LENGTH) : 0;
    // Offset 36 with 8 IE bytes needs 56 + 36 + 8 = 100 bytes. The 64-bit sum keeps large offsets
    // from wrapping past the check.
    if (ieLength && ULONGLONG{REQ_DATA} + ieOffset + ieLength > length)
        return NDIS_STATUS_INVALID_DATA;

    // Allocated only after the request has passed its checks, so the rejections above have nothing
    // to free.
    ieee80211_scan_params *p = Port11AllocScanRecord(port, SCAN_TAG);
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    const BOOLEAN vapActive = ieee80211_vap_is_active(vap);
    wlan_set_default_scan_parameters(vap, p, 1, active, forced, vapActive, FALSE, nssid, ssids, 0);
    params->Scan = p;
    // This hands out a pointer into the port's scan state, not a copy, so the state must outlive
    // its use.
    if (P2P_SCAN_STATE *b = P2p11ScanState(port))
        params->ScanIdFull = &b->UmacScanId;
    p->restricted_scan = have && req[REQ_RESTRICTED] ? 1 : 0;
    (void)Port11TakeScanIes(port, p, req, length, ieOffset, ieLength, SCAN_TAG);

    ieee80211com *ic = wlan_get_device(vap);
    p->min_dwell_time_active = active && ic && ic->ic_nchans > int(MANY_CHANNELS) ? 50 : 110;
    p->min_dwell_time_passive = 110;
    p->repeat_probe_time = 20;
    ULONG infra = 0, adhoc = 0, ap = 0, clients = 0, gos = 0, amp = 0, others = 0;
    if (port->Adapter)
        Port11CountActivePorts(port, &infra, &adhoc, &ap, &clients, &gos, &amp, &others);
    if (infra || adhoc || ap || clients || gos || amp || others) {
        p->min_rest_time = 200;
        p->multiple_ports = 1;
    }
    p->max_offchannel_time = 500;
    p->flags |= IEEE80211_SCAN_BURST;
    // The minimums were set after the defaults, so a default maximum may now lie below them; a
    // maximum of 100 against a minimum of 110 becomes 110.
    p->max_dwell_time_active = at_least(p->max_dwell_time_active, p->min_dwell_time_active);
    p->max_dwell_time_passive = at_least(p->max_dwell_time_passive, p->min_dwell_time_passive);
    p->max_rest_time = at_least(p->max_rest_time, p->min_rest_time);
    if (p->repeat_probe_time > p->min_dwell_time_active)
        p->repeat_probe_time = p->min_dwell_time_active;
    return NDIS_STATUS_SUCCESS;
}

// The slot addresses the port's own field, so a write through it changes the port.
void P2p11GetScanRequestor(MP_PORT *port, USHORT *requester, USHORT **scanIdSlot)
{
    *requester = port->ScanRequestorId;
    *scanIdSlot = &port->ScanId;
}
