// The station's own OID handlers: the settings the operating system reads
// and writes, the BSS-type and operation-mode changes that replace the vap,
// the excluded-MAC list that can drop the current association, the OS and
// private association elements, the IBSS parameters, the PMKID list, the
// private traffic-stream requests, the roaming level, and the fillers of
// the private connection and statistics records.
//
// Every offset, length and count taken from a request is checked against
// the request's own length in 64 bits before anything is read or allocated.
#include "os/win_nwf/extsta/Sta_Oids.h"
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/extsta/Sta_scan.h"
#include "os/win_nwf/include/unaligned.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_action.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {
// Request bytes are decoded here into station state or calls on the vap, and port state is packed
// back into the byte layouts callers expect. Handlers that use station fields first test the port
// type, then reach them through one unchecked cast. The current BSS entry and the private
// association elements are detached or swapped under the connection lock, while freeing, waiting
// and disconnecting happen after it is released. Changes that replace the vap stop scanning first
// and, unless the port becomes a monitor, start the scan-and-roam check afterwards.
constexpr ULONG STA_IE_TAG = POOL_TAG("RtlS");
constexpr ULONG LIST_HEAD = 12;
constexpr ULONG MAC_SIZE = 6;
constexpr ULONG PMKID_ENTRY_SIZE = 28;
// The 6-byte BSSID and the 16-byte PMKID. The remaining 6 bytes of a 28-byte list entry are not
// read.
constexpr ULONG PMKID_RECORD_SIZE = 22;
constexpr ULONG PMKID_CACHE_SIZE = 3;
constexpr ULONG IBSS_HEAD = 16;
constexpr ULONG ASSOC_PARAMS_BSSID = 4;
constexpr ULONG ASSOC_PARAMS_OFFSET = 12;
constexpr ULONG ASSOC_PARAMS_LENGTH = 16;
constexpr ULONG ASSOC_PARAMS_HEAD = 20;
constexpr ULONG PRIVATE_IES_HEAD = 12;
constexpr ULONG OPTIE_BEACON = 1;
constexpr ULONG OPTIE_PROBE_RESPONSE = 2;
constexpr ULONG VAP_PARAM_SAFE_MODE = 18;
constexpr ULONG OPMODE_EXTSTA = 4;
constexpr ULONG OPMODE_MONITOR = 0x80000000;
constexpr ULONG AUTO_CONFIG_BITS = 0x3;
constexpr ULONG UNREACHABLE_LONG = 5999;
constexpr ULONG UNREACHABLE_SHORTEN = 2000;
constexpr ULONG IBSS_PEER_TIMEOUT_MIN = 5000;
constexpr ULONG IBSS_PEER_TIMEOUT_MAX = 30000;
constexpr ULONG ROAMING_LEVEL_DEFAULT = 3;
constexpr ULONG ROAMING_LEVEL_CUSTOM = 6;
constexpr ULONG ADHOC_RUNNING = 4;
// In microseconds, so 10 ms. The wait below converts it to the kernel's 100 ns units.
constexpr LONGLONG EXCLUDE_SETTLE_US = 10000;
constexpr UCHAR BROADCAST[MAC_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The cast checks nothing and relies on the port object lying at the start of the station object.
// Call it only after is_station() has passed, or another port type's memory is read as station
// fields.
MP_STA_PORT *sta(MP_PORT *port) { return reinterpret_cast<MP_STA_PORT *>(port); }
bool is_station(MP_PORT *port) { return port->PortType == MP_PORT_TYPE_EXTSTA; }

// A set request that holds at least its fixed part; nothing is read yet.
bool holds_head(const UCHAR *request, ULONG length, ULONG head, ULONG *bytesRead)
{
    *bytesRead = 0;
    // A null request is refused in the same way as a short one, and the count of bytes read is
    // already 0 by then, so callers can return at once.
    return request && length >= head;
}

// The boolean settings the OS sets on a station port.
NDIS_STATUS set_setting_byte(MP_PORT *port, UCHAR STA_SETTINGS::*field, UCHAR value)
{
    // The pointer to member picks the field, so the three boolean setters share this one port
    // check. The byte is stored as given and is not reduced to 0 or 1.
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    sta(port)->Settings.*field = value;
    return NDIS_STATUS_SUCCESS;
}

using namespace mp_unaligned;

// offset + length inside a buffer of size bytes, summed without wrap.
bool area_inside(ULONG offset, ULONG length, ULONG size) { return ULONGLONG{offset} + length <= size; }

// A spin lock raises the processor to DISPATCH_LEVEL. Code between lock and unlock must therefore
// be short and must not wait, which is why slow work is moved behind the unlock.
void lock_connection(MP_STA_PORT *s) { NdisAcquireSpinLock(&s->connectionLock); }
void unlock_connection(MP_STA_PORT *s) { NdisReleaseSpinLock(&s->connectionLock); }

// Returns a pool copy that the caller owns, or null when the allocation fails. Callers pass a
// length above zero and handle an empty blob themselves by storing null.
UCHAR *copy_blob(MP_PORT *port, const UCHAR *from, ULONG length)
{
    auto *p = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, length, STA_IE_TAG,
                                                             NormalPoolPriority, __FILE__, __LINE__, 0));
    if (p)
        std::memcpy(p, from, length);
    return p;
}

// Pointer and length are cleared together, so a second call on the same pair does nothing. It
// takes no lock of its own.
void free_blob(UCHAR **blob, ULONG *length)
{
    if (*blob)
        qfw_os_mem_free_tracked(*blob);
    *blob = nullptr;
    *length = 0;
}

// The BSSID of the current association, or false while there is none.
bool current_bssid(MP_STA_PORT *s, UCHAR bssid[MAC_SIZE])
{
    lock_connection(s);
    bool ok = false;
    // Both tests are needed: an entry can be set while the association is not yet, or no longer,
    // in the associated state. The address is copied out because the entry may be let go once the
    // lock is released.
    if (s->currentBssEntry && s->associationState == STA_ASSOC_ASSOCIATED) {
        if (const UCHAR *b = ieee80211_scan_entry_bssid(s->currentBssEntry)) {
            std::memcpy(bssid, b, MAC_SIZE);
            ok = true;
        }
    }
    unlock_connection(s);
    return ok;
}

// Drops the current association when it is with bssid; true when it did.
bool drop_excluded_bss(MP_PORT *port, const UCHAR *bssid)
{
    MP_STA_PORT *s = sta(port);
    lock_connection(s);
    ieee80211_scan_entry *entry = s->currentBssEntry;
    const UCHAR *b = entry ? ieee80211_scan_entry_bssid(entry) : nullptr;
    // No entry, an entry without an address and a different address all end here, with the
    // association untouched.
    if (!b || std::memcmp(b, bssid, MAC_SIZE) != 0) {
        unlock_connection(s);
        return false;
    }
    // The state is saved before it is cleared because the disconnect below needs to know how far
    // the association had come. Clearing the entry under the lock also hands its reference to this
    // call: a second caller finds null and cannot release it again.
    ULONG state = s->associationState;
    s->currentBssEntry = nullptr;
    s->connectionState = STA_CONN_NONE;
    s->associationState = STA_ASSOC_NONE;
    unlock_connection(s);
    // MLME, indications and the stop are made with the lock let go.
    LARGE_INTEGER settle;
    // A negative due time is relative to now: -10000 * 10 gives -100000 units of 100 ns, a wait of
    // 10 ms. The wait is possible only because the spin lock has been released.
    settle.QuadPart = -EXCLUDE_SETTLE_US * 10;
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
    StaDisconnectPeer(port, entry, state);
    // The reference goes only after the disconnect, which still uses the entry.
    wlan_scan_entry_remove_reference(entry, __func__, __LINE__);
    Port11StopVapBss(port, 8, TRUE);
    return true;
}

void clear_last_connection_to(MP_PORT *port, const UCHAR *bssid)
{
    // The last connection is remembered apart from the current one, so it has to be compared and
    // forgotten separately when its BSSID becomes excluded.
    ieee80211_scan_entry *last = StaGetLastConnectionEntry(port);
    const UCHAR *b = last ? ieee80211_scan_entry_bssid(last) : nullptr;
    if (b && std::memcmp(b, bssid, MAC_SIZE) == 0)
        StaClearLastConnectionContext(port);
}

ULONG link_speed(MP_PORT *port, ULONG (*stat)(ieee80211vap *), bool rx)
{
    if (!is_station(port))
        return 0;
    MP_STA_PORT *s = sta(port);
    // An infrastructure association or a running ad hoc network gives a speed to report. With
    // neither, the answer is 0.
    if (s->associationState != STA_ASSOC_ASSOCIATED && s->AdHoc.adhocState != ADHOC_RUNNING)
        return 0;
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return 0;
    // The hardware layer's figure for the BSS node wins when it is not zero. Otherwise the vap's
    // rate for the chosen direction is divided by 1000, so 54000000 is returned as 54000.
    ULONG kbps = stat(vap);
    if (kbps)
        return kbps;
    ULONGLONG rxRate = 0, txRate = 0;
    wlan_vap_get_link_speed(vap, &rxRate, &txRate);
    return static_cast<ULONG>((rx ? rxRate : txRate) / 1000);
}

NDIS_STATUS send_ts(MP_PORT *port, const UCHAR *buffer, ULONG length, ULONG *bytesWritten, ULONG *bytesNeeded,
                    int (*send)(ieee80211vap *, const UCHAR *, const ieee80211_tspec_req *))
{
    *bytesWritten = 0;
    *bytesNeeded = 0;
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    // The needed size is reported only for a missing or short record. The other failures leave it
    // at 0, so a caller can tell that a larger buffer would not help.
    if (!buffer || length < STA_TSPEC_RECORD_SIZE) {
        *bytesNeeded = STA_TSPEC_RECORD_SIZE;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // A stream needs an access point to be set up with.
    UCHAR bssid[MAC_SIZE];
    // The BSSID is copied under the connection lock and the frame is sent without it. The
    // association can therefore end between the two steps.
    if (!port->Vap || !current_bssid(sta(port), bssid))
        return STATUS_INVALID_DEVICE_STATE;
    ieee80211_tspec_req tspec;
    StaConvertTspec(buffer, &tspec);
    return static_cast<NDIS_STATUS>(send(port->Vap, bssid, &tspec));
}
} // namespace

// ---- Plain settings -----------------------------------------------------------------------------
NDIS_STATUS Sta11QueryAutoConfigEnabled(MP_PORT *port, ULONG *value)
{
    *value = port->AutoConfig;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetAutoConfigEnabled(MP_PORT *port, ULONG flags)
{
    // The two low bits are accepted, so values 0 to 3 pass. A value of 4 is refused and the stored
    // flags stay as they were.
    if (flags & ~AUTO_CONFIG_BITS)
        return NDIS_STATUS_INVALID_DATA;
    port->AutoConfig = flags;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetUnicastUseGroupEnabled(MP_PORT *port, UCHAR value)
{
    return set_setting_byte(port, &STA_SETTINGS::unicastUseGroup, value);
}

NDIS_STATUS Sta11SetMediaStreamingEnabled(MP_PORT *port, UCHAR value)
{
    return set_setting_byte(port, &STA_SETTINGS::mediaStreaming, value);
}

NDIS_STATUS Sta11SetHiddenNetworkEnabled(MP_PORT *port, UCHAR value)
{
    return set_setting_byte(port, &STA_SETTINGS::hiddenNetwork, value);
}

NDIS_STATUS Sta11SetSafeModeEnabled(MP_PORT *port, UCHAR value)
{
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    // Unlike the other boolean settings, this one is handed straight to the vap and not kept in
    // the port's settings, so there is nowhere to put it while no vap exists.
    if (!port->Vap)
        return STATUS_INVALID_DEVICE_STATE;
    wlan_set_param(port->Vap, VAP_PARAM_SAFE_MODE, value);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetUnreachableDetectionThreshold(MP_PORT *port, ULONG ms)
{
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    MP_STA_PORT *s = sta(port);
    s->Settings.unreachableThreshold = ms;
    // The value as set is kept beside the one used internally, which is 2000 ms shorter once the
    // value exceeds 5999. For example, 5999 stays 5999, 6000 becomes 4000 and 10000 becomes 8000.
    s->Settings.unreachableThresholdInternal = ms > UNREACHABLE_LONG ? ms - UNREACHABLE_SHORTEN : ms;
    // The IBSS peer timeout follows the unshortened value, held between 5000 and 30000 ms: 0 gives
    // 5000, 12000 stays 12000 and 60000 gives 30000.
    ULONG peer = ms < IBSS_PEER_TIMEOUT_MIN ? IBSS_PEER_TIMEOUT_MIN : ms;
    if (peer > IBSS_PEER_TIMEOUT_MAX)
        peer = IBSS_PEER_TIMEOUT_MAX;
    if (port->Vap)
        wlan_mlme_set_ibss_peer_timeout(port->Vap, peer);
    return NDIS_STATUS_SUCCESS;
}

// ---- BSS type and operation mode ----------------------------------------------------------------
// The OID thread does not hold the adapter's operation mutex around a set
// request, so the change takes it here around the pause, as the other
// vap-replacing paths do.
NDIS_STATUS Sta11SetDesiredBSSType(MP_PORT *port, ULONG type)
{
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    // The type is mapped before the comparison, so asking for any type on a port already set to
    // infrastructure counts as no change and does not pause the adapter.
    if (type == STA_BSS_TYPE_ANY)
        type = STA_BSS_TYPE_INFRASTRUCTURE;
    MP_STA_PORT *s = sta(port);
    if (type == s->Settings.desiredBssType)
        return NDIS_STATUS_SUCCESS;
    s->Settings.desiredBssType = type;
    // Scanning is stopped before the mutex is taken and the adapter paused, so no scan of this
    // port is left running on the vap about to be replaced.
    Sta11StopScanning(port, 0, TRUE);
    MP_ADAPTER *adapter = port->Adapter;
    KeWaitForSingleObject(&adapter->OperationMutex, Executive, KernelMode, FALSE, nullptr);
    MpWriteBreadcrumb(adapter->LastStart, "Sta11SetDesiredBSSType", __LINE__);
    MpInternalPause(adapter);
    NDIS_STATUS status = StaApplyBssType(port, type);
    // The restart pairs with the pause whatever the apply step returned. Returning early on a
    // failed status would leave the adapter paused and the mutex held.
    MpInternalRestart(adapter);
    MpWriteBreadcrumb(adapter->LastEnd, "Sta11SetDesiredBSSType", __LINE__);
    KeReleaseMutex(&adapter->OperationMutex, FALSE);
    // The check starts after the mutex is released and the adapter is running again, so that it
    // works with the new BSS type.
    StaStartScanRoamCheck(port, 0);
    return status;
}

NDIS_STATUS Sta11SetOperationMode(MP_PORT *port, ULONG opMode)
{
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    ULONG wanted;
    if (opMode == OPMODE_EXTSTA)
        wanted = IEEE80211_M_STA;
    else if (opMode == OPMODE_MONITOR)
        wanted = IEEE80211_M_MONITOR;
    else
        return NDIS_STATUS_NOT_ACCEPTED;
    // Asking for the mode already in use succeeds without touching scans or the connection. A port
    // without a vap goes on and has one created.
    if (port->Vap && ieee80211vap_get_opmode(port->Vap) == wanted)
        return NDIS_STATUS_SUCCESS;
    Sta11StopScanning(port, 0, TRUE);
    StaRecreateVap(port, wanted);
    // A monitor vap joins no network, so the check that looks for one is started only for station
    // mode.
    if (wanted != IEEE80211_M_MONITOR)
        StaStartScanRoamCheck(port, 0);
    return NDIS_STATUS_SUCCESS;
}

// ---- Excluded MAC list --------------------------------------------------------------------------
NDIS_STATUS Sta11SetExcludedMACAddressList(MP_PORT *port, const UCHAR *list, ULONG length, ULONG *bytesRead)
{
    if (!holds_head(list, length, LIST_HEAD, bytesRead))
        return NDIS_STATUS_INVALID_LENGTH;
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    ULONG count = get32(list + 4);
    // The count is capped before it is multiplied. Without the cap a count of 715827883 times 6
    // would wrap to 2, and a 14-byte request would pass the length check below.
    if (count > STA_EXCLUDED_MAC_MAX)
        return NDIS_STATUS_INVALID_LENGTH;
    if (LIST_HEAD + MAC_SIZE * count > length)
        return NDIS_STATUS_INVALID_LENGTH;
    MP_STA_PORT *s = sta(port);
    s->Settings.excludeAll = 0;
    // Clearing the whole array first leaves no address from a longer, earlier list behind the new
    // ones.
    std::memset(s->Settings.excludedMacs, 0, sizeof s->Settings.excludedMacs);
    std::memcpy(s->Settings.excludedMacs, list + LIST_HEAD, MAC_SIZE * count);
    s->Settings.excludedMacCount = count;
    // A single broadcast address is a marker for excluding every BSS. Among other entries it is
    // stored as an ordinary address and sets no flag.
    if (count == 1 && std::memcmp(s->Settings.excludedMacs[0], BROADCAST, MAC_SIZE) == 0)
        s->Settings.excludeAll = 1;
    *bytesRead = LIST_HEAD + MAC_SIZE * count;

    lock_connection(s);
    bool connected = s->currentBssEntry != nullptr;
    unlock_connection(s);
    if (!connected)
        return NDIS_STATUS_SUCCESS;
    bool dropped = false;
    for (ULONG i = 0; i < count; ++i) {
        // The port has one current association, so after a match the remaining addresses need no
        // further drop. The last-connection test still runs for each of them, since that entry may
        // be a different BSS.
        if (!dropped)
            dropped = drop_excluded_bss(port, s->Settings.excludedMacs[i]);
        clear_last_connection_to(port, s->Settings.excludedMacs[i]);
    }
    return NDIS_STATUS_SUCCESS;
}

// addresses: the list's byte 12, length bytes.
NDIS_STATUS Sta11QueryExcludedMACAddressList(MP_PORT *port, PVOID addresses, ULONG length, ULONG *entries,
                                             ULONG *total)
{
    *entries = *total = 0;
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    MP_STA_PORT *s = sta(port);
    const ULONG count = s->Settings.excludedMacCount;
    *total = count;
    // Dividing the length avoids a product that could wrap. A 17-byte buffer holds 2 addresses, so
    // a list of 3, needing 18 bytes, is refused with the total already reported.
    if (length / MAC_SIZE < count)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    std::memcpy(addresses, s->Settings.excludedMacs, MAC_SIZE * count);
    *entries = count;
    return NDIS_STATUS_SUCCESS;
}

// ---- IBSS parameters ----------------------------------------------------------------------------
NDIS_STATUS Sta11QueryIbssParams(MP_PORT *port, UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                                 ULONG *bytesNeeded)
{
    *bytesWritten = 0;
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    if (length < IBSS_HEAD) {
        *bytesNeeded = IBSS_HEAD;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (!port->Vap)
        return STATUS_INVALID_DEVICE_STATE;
    ULONG ieLength = 0;
    // The elements are written straight into the caller's buffer behind the 16-byte head. The
    // subtraction cannot go below zero because shorter buffers were refused above. On failure, the
    // length handed back is used to work out the size needed.
    NTSTATUS s = wlan_mlme_get_optie(port->Vap, OPTIE_BEACON, buffer + IBSS_HEAD, &ieLength, length - IBSS_HEAD);
    if (s != 0) {
        *bytesNeeded = IBSS_HEAD + ieLength;
        return s;
    }
    // The head is filled in only after the elements were fetched. Bytes 0 to 3 and 5 to 7 are not
    // written here and keep what the caller put there.
    buffer[4] = sta(port)->Settings.ibssJoinOnly;
    put32(buffer + 8, IBSS_HEAD);
    put32(buffer + 12, ieLength);
    *bytesWritten = IBSS_HEAD + ieLength;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetIbssParams(MP_PORT *port, const UCHAR *params, ULONG length, ULONG *bytesRead)
{
    if (!holds_head(params, length, IBSS_HEAD, bytesRead))
        return NDIS_STATUS_INVALID_LENGTH;
    // The join-only byte lives in the station's part of the port object.
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    ULONG offset = get32(params + 8), ieLength = get32(params + 12);
    // The elements lie inside the request and fit the optional-element
    // store's 16-bit length.
    if (!area_inside(offset, ieLength, length) || ieLength > 0xFFFF)
        return NDIS_STATUS_INVALID_LENGTH;
    // A request without elements changes just the join-only byte and leaves the vap's stored
    // elements alone. It therefore also works while there is no vap.
    if (ieLength) {
        if (!port->Vap)
            return STATUS_INVALID_DEVICE_STATE;
        const UCHAR *ies = params + offset;
        NTSTATUS s = wlan_mlme_set_optie(port->Vap, OPTIE_BEACON, ies, static_cast<USHORT>(ieLength));
        if (s != 0) {
            *bytesRead = IBSS_HEAD;
            return s;
        }
        s = wlan_mlme_set_optie(port->Vap, OPTIE_PROBE_RESPONSE, ies, static_cast<USHORT>(ieLength));
        if (s != 0) {
            // Beacons and probe responses must carry the same elements. When the second store
            // fails, the first is emptied again so that the two do not differ; the elements from
            // before this request are not restored.
            wlan_mlme_set_optie(port->Vap, OPTIE_BEACON, nullptr, 0);
            *bytesRead = IBSS_HEAD;
            return s;
        }
    }
    sta(port)->Settings.ibssJoinOnly = params[4];
    *bytesRead = offset + ieLength;
    return NDIS_STATUS_SUCCESS;
}

// ---- Association elements -----------------------------------------------------------------------
NDIS_STATUS Sta11SetAssociationParams(MP_PORT *port, const UCHAR *params, ULONG length)
{
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    if (!params || length < ASSOC_PARAMS_HEAD)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG offset = get32(params + ASSOC_PARAMS_OFFSET), ieLength = get32(params + ASSOC_PARAMS_LENGTH);
    // The sum is made in 64 bits. With offset 0xFFFFFFF0 and length 0x20, a 32-bit sum would wrap
    // to 0x10 and seem to fit.
    if (!area_inside(offset, ieLength, length))
        return STATUS_INSUFFICIENT_RESOURCES;
    UCHAR *copy = nullptr;
    if (ieLength) {
        // The copy is made before the stored elements are freed, so a failed allocation leaves the
        // earlier BSSID and elements in place. A length of zero stores null and so clears them.
        copy = copy_blob(port, params + offset, ieLength);
        if (!copy)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    MP_STA_PORT *s = sta(port);
    std::memcpy(s->requestedBssid, params + ASSOC_PARAMS_BSSID, MAC_SIZE);
    free_blob(&s->assocIes, &s->assocIesLength);
    s->assocIes = copy;
    s->assocIesLength = ieLength;
    return NDIS_STATUS_SUCCESS;
}

// The elements are checked to lie inside the request before the stored
// ones are touched: a malformed request leaves them as they were.
NDIS_STATUS Sta11SetPrivateAssocIes(MP_PORT *port, const UCHAR *record, ULONG length)
{
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    MP_STA_PORT *s = sta(port);
    ULONG flags = 0, offset = 0, ieLength = 0;
    // A missing record, or one shorter than its 12-byte head, is treated as empty: all three
    // values stay 0 and the stored elements are cleared below.
    if (record && length >= PRIVATE_IES_HEAD) {
        flags = get32(record);
        offset = get32(record + 4);
        ieLength = get32(record + 8);
    }
    if (ieLength && !area_inside(offset, ieLength, length))
        return STATUS_INSUFFICIENT_RESOURCES;
    UCHAR *copy = ieLength ? copy_blob(port, record + offset, ieLength) : nullptr;
    lock_connection(s);
    // The old pointer is taken out and the new one put in under a single hold of the lock, so a
    // reader that takes the lock sees pointer, length and flags that belong together. The old
    // block is freed once nobody can reach it through the port.
    UCHAR *old = s->privateAssocIes;
    s->privateAssocIes = copy;
    // If the copy failed, length and flags become 0 along with the null pointer, and the call
    // reports the lack of memory. The earlier elements are gone in that case too.
    s->privateAssocIesLength = copy ? ieLength : 0;
    s->privateAssocIeFlags = copy ? flags : 0;
    unlock_connection(s);
    if (old)
        qfw_os_mem_free_tracked(old);
    return ieLength && !copy ? STATUS_INSUFFICIENT_RESOURCES : NDIS_STATUS_SUCCESS;
}

void Sta11ResetRequestCleanup(MP_PORT *port)
{
    if (!is_station(port))
        return;
    MP_STA_PORT *s = sta(port);
    ++s->ResetCleanupCount;
    free_blob(&s->assocIes, &s->assocIesLength);
    lock_connection(s);
    UCHAR *drop = nullptr;
    // The ordinary elements are dropped at every reset, but the private ones go only when their
    // active bit is set. Elements marked only as pending survive for later use.
    if (s->privateAssocIeFlags & STA_PRIVATE_IES_ACTIVE) {
        drop = s->privateAssocIes;
        s->privateAssocIes = nullptr;
        s->privateAssocIesLength = 0;
        s->privateAssocIeFlags = 0;
    }
    unlock_connection(s);
    if (drop)
        qfw_os_mem_free_tracked(drop);
}

// ---- PMKID list ---------------------------------------------------------------------------------
NDIS_STATUS Sta11SetPmkidList(MP_PORT *port, const UCHAR *list, ULONG length, ULONG *bytesRead)
{
    if (!holds_head(list, length, LIST_HEAD, bytesRead))
        return NDIS_STATUS_INVALID_LENGTH;
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    ULONG n = get32(list + 4);
    // Only a count the cache can hold is read; the cache itself refuses an
    // empty list and a longer one, and gets no entries to read for those.
    const ULONG take = n <= PMKID_CACHE_SIZE ? n : 0;
    // With 3 entries the request must hold 12 + 28 * 3 = 96 bytes. A count above 3 makes the entry
    // part 0 here, so it is left to the cache to refuse it.
    if (LIST_HEAD + PMKID_ENTRY_SIZE * take > length) {
        *bytesRead = LIST_HEAD;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (!port->Vap) {
        *bytesRead = LIST_HEAD;
        return STATUS_INVALID_DEVICE_STATE;
    }
    static_assert(sizeof(ieee80211_pmkid_entry) >= PMKID_RECORD_SIZE);
    ieee80211_pmkid_entry records[PMKID_CACHE_SIZE];
    for (ULONG i = 0; i < take; ++i) {
        const UCHAR *e = list + LIST_HEAD + PMKID_ENTRY_SIZE * i;
        std::memcpy(records[i].bssid, e, MAC_SIZE);
        std::memcpy(records[i].pmkid, e + MAC_SIZE, 16);
    }
    // A count past 16 bits must not wrap into one the cache would take.
    const USHORT count = n > PMKID_CACHE_SIZE ? USHORT(0xFFFF) : static_cast<USHORT>(n);
    NTSTATUS s = wlan_set_pmkid_list(port->Vap, take ? records : nullptr, count);
    *bytesRead = s == 0 ? LIST_HEAD + PMKID_ENTRY_SIZE * n : LIST_HEAD;
    return s;
}

// ---- Traffic streams ----------------------------------------------------------------------------
void StaConvertTspec(const UCHAR *r, ieee80211_tspec_req *t)
{
    // Clearing the record first gives any field not assigned below a defined value. The source is
    // packed, so its 16-bit and 32-bit values go through the unaligned readers; the last one, at
    // byte 56, ends the 58-byte record.
    std::memset(t, 0, sizeof *t);
    t->traffic_type = r[0];
    t->direction = r[1];
    t->user_priority = r[2];
    t->access_policy0 = r[3];
    t->access_policy1 = r[4];
    t->aggregation = r[5];
    t->apsd = r[6];
    t->ack_policy = r[7];
    t->nominal_msdu_size = get16(r + 8);
    t->max_msdu_size = get16(r + 10);
    t->min_service_interval = get32(r + 12);
    t->max_service_interval = get32(r + 16);
    t->inactivity_interval = get32(r + 20);
    t->suspension_interval = get32(r + 24);
    t->service_start_time = get32(r + 28);
    t->min_data_rate = get32(r + 32);
    t->mean_data_rate = get32(r + 36);
    t->peak_data_rate = get32(r + 40);
    t->max_burst_size = get32(r + 44);
    t->delay_bound = get32(r + 48);
    t->min_phy_rate = get32(r + 52);
    t->surplus_bw_allowance = get16(r + 56);
    t->tsid = 0;
    t->medium_time = 0;
}

NDIS_STATUS Sta11SendAddts(MP_PORT *port, const UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                           ULONG *bytesNeeded)
{
    return send_ts(port, buffer, length, bytesWritten, bytesNeeded, ieee80211_send_addts);
}

NDIS_STATUS Sta11SendDelts(MP_PORT *port, const UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                           ULONG *bytesNeeded)
{
    return send_ts(port, buffer, length, bytesWritten, bytesNeeded, ieee80211_send_delts);
}

// ---- Roaming level and feature 0x40 -------------------------------------------------------------
NDIS_STATUS Sta11QueryRoamingLevel(MP_PORT *port, ULONG *level)
{
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    *level = sta(port)->Scan.RoamingLevel;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetRoamingLevel(MP_PORT *port, ULONG level)
{
    // Zero is turned into the default before the range check, so it is stored as 3 and a later
    // query returns 3. Levels up to 6 pass, and 7 is refused.
    if (level == 0)
        level = ROAMING_LEVEL_DEFAULT;
    if (level > ROAMING_LEVEL_CUSTOM)
        return NDIS_STATUS_INVALID_DATA;
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    sta(port)->Scan.RoamingLevel = level;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11QueryFeature40(MP_PORT *, UCHAR *out)
{
    put32(out, 0);
    put32(out + 4, 0);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetFeature40(MP_PORT *) { return NDIS_STATUS_INVALID_DATA; }

// ---- Fillers ------------------------------------------------------------------------------------
void Sta11FillConnectionInfo(MP_PORT *port, UCHAR *record)
{
    if (!is_station(port))
        return;
    MP_STA_PORT *s = sta(port);
    lock_connection(s);
    // The entry is used only while the lock is held. Without an association bytes 0 to 5, 28, 29
    // and 30 to 37 are not written, so the caller has to clear the record beforehand.
    ieee80211_scan_entry *entry = s->associationState == STA_ASSOC_ASSOCIATED ? s->currentBssEntry : nullptr;
    if (entry) {
        if (const UCHAR *mac = ieee80211_scan_entry_macaddr(entry))
            std::memcpy(record, mac, MAC_SIZE);
        ieee80211vap *vap = port->Vap;
        ieee80211_node *bss = vap ? vap->vap_bss : nullptr;
        record[28] = bss && (wlan_node_flags(bss) & IEEE80211_NODE_QOS) ? 1 : 0;
        record[29] = port->Ic && (ieee80211_ic_word(port->Ic->ic_flags) & IEEE80211_F_SHPREAMBLE) ? 1 : 0;
        // The time since the association, in milliseconds: the current uptime less the uptime
        // noted in the entry. Byte 30 is not 8-byte aligned, hence the unaligned store.
        put64(record + 30, OS_GET_UPTIME_MS() - wlan_scan_entry_assoc_time(entry));
    }
    unlock_connection(s);
    // This byte is filled on any station port, associated or not, and the cipher check runs after
    // the lock is released.
    record[27] = StaCcxIsIhvCipherActive(port) ? 1 : 0;
}

void Sta11FillAssociationCounters(MP_PORT *port, UCHAR *record)
{
    if (!is_station(port))
        return;
    MP_STA_PORT *s = sta(port);
    // The record must be at least 160 bytes long: the last counter starts at byte 152 and takes 8.
    // No length is passed in, so the caller has to ensure it.
    put64(record + 128, s->authAttemptCount);
    put64(record + 136, s->deauthCount);
    put64(record + 144, s->assocRetryCount);
    put64(record + 152, s->disassocCount);
}

// ---- Link speeds --------------------------------------------------------------------------------
ULONG Sta11GetRxLinkSpeed(MP_PORT *port) { return link_speed(port, wyn_hw_get_bss_node_stat3, true); }
ULONG Sta11GetTxLinkSpeed(MP_PORT *port) { return link_speed(port, wyn_hw_get_bss_node_stat2, false); }
