// CCX association elements: the station holds its association request up
// to 100 ms after the association start for the companion's elements, and
// appends them to every association request of the connection; the IHV
// data of the association start and the traffic-stream rate element.
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/extsta/Sta_scan.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_var.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {
constexpr ULONG ELEMENTS_TAG = POOL_TAG("RtlS");
constexpr ULONG ASSOC_SYSTEM_ERROR_STATUS = 10;
constexpr ULONG ASSOC_PEER_DEAUTHENTICATED_BASE = 0x10000;
constexpr ULONG START_FIXED = 56;
constexpr ULONG START_IHV_OFFSET = 48;
constexpr ULONG START_IHV_SIZE = 52;
constexpr ULONG POWER_MIN_DBM = 1;
constexpr ULONG POWER_MAX_DBM = 1000;
constexpr UCHAR CCX_OUI[3] = {0x00, 0x40, 0x96};

// The top byte is widened to ULONG before the shift, because a value of 0x80 or more shifted by 24
// as an int would reach the sign bit.
ULONG rd32(const UCHAR *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
void wr32(UCHAR *p, ULONG v)
{
    p[0] = UCHAR(v);
    p[1] = UCHAR(v >> 8);
    p[2] = UCHAR(v >> 16);
    p[3] = UCHAR(v >> 24);
}

// The companion asks for a power limit in dBm; the device is never set
// above what the current channel allows.
void set_power_limit(MP_PORT *port, ULONG dbm)
{
    ieee80211com *ic = port->Ic;
    const ieee80211_channel *chan = ic ? ic->ic_curchan : nullptr;
    if (!chan || chan->chan_maxpower <= 0)
        return;
    const ULONG regulatory = static_cast<ULONG>(chan->chan_maxpower);
    if (dbm > regulatory)
        dbm = regulatory;
    // The limit is passed on doubled, in half-dBm steps: a request for 20 on a channel that allows
    // 17 is cut to 17 and handed over as 34.
    wyn_hw_set_txpowlimit(port->HwDevice, dbm * 2, 0, (chan->chan_flags & IEEE80211_CHAN_2GHZ) ? 1 : 0);
}

// The association goes on from where it waited: the request (or
// reassociation request) leaves in state 7; a deauthentication heard while
// waiting (state 5) ends the attempt with its reason; any other state has
// moved on already.
NDIS_STATUS continue_association(MP_PORT *port)
{
    Sta11Port *s = StaPort(port);
    StaLockConnection(port);
    const ULONG state = s->associationState.load();
    if (state == STA_ASSOC_AUTHENTICATED) {
        ieee80211_scan_entry *e = s->currentBssEntry;
        // The reference is taken while the lock still protects currentBssEntry. It keeps the entry
        // alive once the lock is dropped, until StaStartAssociation has returned.
        if (e)
            wlan_scan_entry_add_reference(e, __func__, __LINE__);
        StaUnlockConnection(port);
        if (!e) {
            StaAssociationFailed(port, ASSOC_SYSTEM_ERROR_STATUS);
            return STATUS_UNSUCCESSFUL;
        }
        const NDIS_STATUS r = StaStartAssociation(port, e, 0);
        wlan_scan_entry_remove_reference(e, __func__, __LINE__);
        return r;
    }
    if (state == STA_ASSOC_DEAUTHED) {
        // Leaving the deauthenticated state under the lock makes the failure a one-time report: a
        // second caller, such as the timer racing the companion's record, no longer finds that
        // state. The reason is read under the same lock, and reason 3 is reported as 0x10003.
        s->associationState = STA_ASSOC_CHOSEN;
        const ULONG reason = s->savedDeauthReason;
        StaUnlockConnection(port);
        StaAssociationFailed(port, ASSOC_PEER_DEAUTHENTICATED_BASE + reason);
        return NDIS_STATUS_SUCCESS;
    }
    StaUnlockConnection(port);
    return NDIS_STATUS_SUCCESS;
}
} // namespace

// A timer that cannot be set up does not fail the attach. assocTimerReady then stays 0, and
// StaCcxStartAssocWait tells its caller to go on without waiting.
NDIS_STATUS StaCcxAssocInit(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c)
        return STATUS_UNSUCCESSFUL;
    if (port->Adapter && MpTimerInitForPort(port->Adapter, &c->assocWaitTimer, StaCcxAssocWaitExpired, port) == 0)
        c->assocTimerReady = 1;
    return NDIS_STATUS_SUCCESS;
}

void StaCcxAssocCleanup(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c)
        return;
    // The wait must be stopped while assocTimerReady is still set, since StaCcxStopAssocWait
    // returns at once without it and the callback could then outlive the cleanup. A wait taken
    // back here is not continued.
    StaCcxStopAssocWait(port);
    c->assocTimerReady = 0;
    StaLockConnection(port);
    UCHAR *old = c->assocElements;
    c->assocElements = nullptr;
    c->assocElementsLength = 0;
    StaUnlockConnection(port);
    if (old)
        qfw_os_mem_free_tracked(old);
}

// Drops what belongs to one connection: the companion's elements and the frame-protection state
// and counters. The timer and assocModeFlag are left as they are.
void StaCcxResetAssocState(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c)
        return;
    StaLockConnection(port);
    UCHAR *old = c->assocElements;
    c->assocElements = nullptr;
    c->assocElementsLength = 0;
    StaUnlockConnection(port);
    if (old)
        qfw_os_mem_free_tracked(old);
    __atomic_store_n(&c->ihvCipherActive, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&c->robustFrameCounter, 0, __ATOMIC_RELEASE);
    InterlockedExchange(&c->protectionFailureCount, 0);
    InterlockedExchange(&c->replayCount, 0);
    InterlockedExchange(&c->replayCountCcmp, 0);
    InterlockedExchange(&c->unprotectedCount, 0);
    InterlockedExchange(&c->unprotectedCountCcmp, 0);
}

// Returns 0 when the timer is armed and the request has to wait, and 1 when the caller should send
// it now: extensions off, no timer, or arming failed.
UCHAR StaCcxStartAssocWait(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!StaCcxOn(c) || !c->assocTimerReady)
        return 1;
    // Counted before the timer is armed, because the callback may run and decrement the count
    // before OS_TIMER_START has even returned.
    InterlockedIncrement(&c->assocWaitInFlight);
    if (OS_TIMER_START(&c->assocWaitTimer, STA_CCX_ASSOC_WAIT_MS) == 1)
        return 0;
    // Nothing armed: the request leaves now.
    InterlockedDecrement(&c->assocWaitInFlight);
    return 1;
}

// A pending wait is taken back; a running one is waited for (the timer
// layer reports a long wait rather than spinning), after which its
// in-flight count is 0.
UCHAR StaCcxStopAssocWait(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c || !c->assocTimerReady)
        return 0;
    if (OS_TIMER_CANCEL(&c->assocWaitTimer)) {
        // A cancelled callback never runs, so its share of the in-flight count is given back here.
        InterlockedDecrement(&c->assocWaitInFlight);
        return 1;
    }
    MpTimerWaitForCallback(&c->assocWaitTimer);
    return 0;
}

NDIS_STATUS StaCcxContinueAssociation(MP_PORT *port) { return continue_association(port); }

void StaCcxAssocWaitExpired(PVOID, PVOID arg, PVOID, PVOID)
{
    auto *port = static_cast<MP_PORT *>(arg);
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c)
        return;
    continue_association(port);
    // Decremented last, so the count stays above 0 for as long as the callback is still working on
    // the port.
    InterlockedDecrement(&c->assocWaitInFlight);
}

// Takes the companion's answer to the wait: a 24-byte head with the power limit at 12, the
// elements' offset at 16 and their length at 20. The offset counts from the start of the record.
// Bad elements do not fail the request; the association then goes on without them.
NDIS_STATUS StaCcxSetAssocElements(MP_PORT *port, PVOID record, ULONG length, ULONG *bytesRead,
                                   ULONG *bytesNeeded)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c)
        return NDIS_STATUS_INVALID_OID;
    if (!record || length < STA_CCX_ASSOC_RECORD_MIN) {
        *bytesNeeded = STA_CCX_ASSOC_RECORD_MIN;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const auto *r = static_cast<const UCHAR *>(record);
    Sta11Port *s = StaPort(port);
    const ULONG state = s->associationState.load();
    if (state == STA_ASSOC_DEAUTHED) {
        StaCcxStopAssocWait(port);
        continue_association(port);
        return NDIS_STATUS_SUCCESS;
    }
    // No request is being held in any other state, so the record is accepted but its contents are
    // ignored.
    if (state != STA_ASSOC_AUTHENTICATED)
        return NDIS_STATUS_SUCCESS;
    // The wait ends here; its timer cannot continue the association too.
    StaCcxStopAssocWait(port);
    *bytesRead = STA_CCX_ASSOC_RECORD_MIN;
    const ULONG power = rd32(r + 12);
    const ULONG offset = rd32(r + 16);
    const ULONG n = rd32(r + 20);
    UCHAR *copy = nullptr;
    // The offset is checked first so that the subtraction cannot wrap. With a length of 40 and an
    // offset of 24, 16 bytes of elements pass and 17 are refused.
    if (n != 0 && offset <= length && n <= length - offset) {
        copy = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, n, ELEMENTS_TAG,
                                                             NormalPoolPriority, __FILE__, __LINE__, 0));
        if (copy) {
            std::memcpy(copy, r + offset, n);
            // The list is checked in the copy, which holds the very bytes that later go into the
            // request.
            if (MpValidateIeList(copy, n) != 0) {
                qfw_os_mem_free_tracked(copy);
                copy = nullptr;
            }
        }
    }
    // Only the pointer swap needs the lock: StaCcxAppendAssocElements reads the elements under it,
    // so the old buffer can be freed after the unlock. A null copy also clears elements left from
    // an earlier record.
    StaLockConnection(port);
    UCHAR *old = c->assocElements;
    c->assocElements = copy;
    c->assocElementsLength = copy ? n : 0;
    StaUnlockConnection(port);
    if (old)
        qfw_os_mem_free_tracked(old);
    if (copy)
        *bytesRead += n;
    // A value outside 1 to 1000, such as 0, leaves the device's limit unchanged and is not an
    // error.
    if (power >= POWER_MIN_DBM && power <= POWER_MAX_DBM)
        set_power_limit(port, power);
    // Comes last because the association request may leave from here, and the elements have to be
    // in place by then.
    return continue_association(port);
}

NDIS_STATUS StaCcxSetAssocMode(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c)
        return NDIS_STATUS_INVALID_OID;
    if (!buffer || length < 4) {
        *bytesNeeded = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The whole word is tested before it is narrowed: 0x100 gives 1, where a plain cast to UCHAR
    // would give 0.
    c->assocModeFlag = rd32(static_cast<const UCHAR *>(buffer)) != 0 ? 1 : 0;
    *bytesRead = 4;
    return NDIS_STATUS_SUCCESS;
}

UCHAR StaCcxAssocModeFlag(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    return c ? c->assocModeFlag : 0;
}

// Called with the connection lock held: the elements are replaced under it.
void StaCcxAppendAssocElements(MP_PORT *port, UCHAR *buffer, ULONG room, USHORT *used)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c || !buffer || !used || room == 0)
        return;
    // Elements that do not fit are left out whole, never cut, and *used stays as it was. The room
    // is compared without subtracting *used, so it has to be the space left behind the bytes
    // already written.
    if (c->assocElements && c->assocElementsLength != 0 && c->assocElementsLength <= room) {
        std::memcpy(buffer + *used, c->assocElements, c->assocElementsLength);
        *used = static_cast<USHORT>(*used + c->assocElementsLength);
    }
}

// Takes the connection lock: not to be called with it held.
BOOLEAN StaCcxHasAssocElements(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c)
        return FALSE;
    StaLockConnection(port);
    const bool has = c->assocElements && c->assocElementsLength != 0;
    StaUnlockConnection(port);
    return has ? TRUE : FALSE;
}

// The 16 bytes on top of the beacon cover the 12-byte head that StaCcxFillAssocStartData writes
// before it; a 200-byte beacon gives 216.
ULONG StaCcxAssocStartDataSize(ieee80211_scan_entry *entry)
{
    return ULONG{ieee80211_scan_entry_beacon_len(entry)} + 16u;
}

// The entry is locked by the caller; size is what StaCcxAssocStartDataSize
// gave for it, the room behind the 56-byte parameters.
void StaCcxFillAssocStartData(UCHAR *parameters, ieee80211_scan_entry *entry, ULONG size)
{
    // A size below 16 would make the subtraction below wrap to a huge beacon length.
    if (!parameters || !entry || size < 16)
        return;
    USHORT beacon = static_cast<USHORT>(size - 16 > 0xFFFF ? 0xFFFF : size - 16);
    UCHAR *d = parameters + START_FIXED;
    // The variable goes in as the room and comes back as the beacon's length. A failed copy leaves
    // a head that announces 0 bytes.
    if (wlan_scan_entry_copy_beacon_data(entry, d + 12, &beacon) != 0)
        beacon = 0;
    // The offset counts from the start of the parameters, so 56 points just behind them.
    wr32(parameters + START_IHV_OFFSET, START_FIXED);
    wr32(parameters + START_IHV_SIZE, size);
    wr32(d, 1);
    wr32(d + 4, 3);
    wr32(d + 8, beacon);
}

// Writes six bytes to out, or sets the length to 0 when the companion has supplied no elements. It
// takes the connection lock through StaCcxHasAssocElements, so the caller must not hold it.
void StaCcxBuildTsRateElement(MP_PORT *port, UCHAR tsid, ULONG minPhyRate, UCHAR *out, UCHAR *outLength)
{
    if (!outLength)
        return;
    *outLength = 0;
    if (!out || !StaCcxHasAssocElements(port))
        return;
    UCHAR code;
    // The code is a rate in units of 500 kbit/s, rounded down to one of six steps: 5500000 gives
    // 11, 9000000 falls to 12 (6 Mbit/s) and 54000000 stays at 48 (24 Mbit/s). Anything below 5.5
    // Mbit/s gives 2, which is 1 Mbit/s.
    if (minPhyRate < 5500000)
        code = 2;
    else if (minPhyRate < 6000000)
        code = 11;
    else if (minPhyRate < 11000000)
        code = 12;
    else if (minPhyRate < 12000000)
        code = 22;
    else if (minPhyRate < 24000000)
        code = 24;
    else
        code = 48;
    std::memcpy(out, CCX_OUI, 3);
    out[3] = 8;
    out[4] = tsid;
    out[5] = code;
    *outLength = 6;
}
