// The NIC-specific extension: one public method OID (and a private query)
// that carries a private or public inner OID from the companion service.
// The inner request is unwrapped, a few private OIDs are run here, and
// every other one runs as an ordinary request of the port would.
#include <atomic>
#include <cstring>
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_OidQuery.h"
#include "os/win_nwf/Mp_OidQueryPeers.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/Mp_Private.h"
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/hs/hs_oids.h"
#include "os/win_nwf/p2p/P2p_private.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_sta_power.h"
#include "umac/ieee80211_vap.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/extap/Ap_main.h"

namespace {
constexpr ULONG SHORT_HEADER = 4;
constexpr ULONG LONG_HEADER = 24;
constexpr ULONG LONG_RESULT_BYTES = 16;
constexpr ULONG LONG_NEEDED_BYTES = 20;

constexpr NDIS_OID PKTLOG_START = 0xFF500001;
constexpr NDIS_OID PKTLOG_READ = 0xFF500002;
constexpr ULONG PKTLOG_HEAD = 12;
constexpr ULONG PKTLOG_MIN = 16;
constexpr NDIS_OID SPECTRAL_SCAN = 0xFFA3000B;
constexpr ULONG SPECTRAL_SCAN_REQUEST = 60;
constexpr ULONG SCAN_SSID_ENTRY = 36;
constexpr ULONG SCAN_INTERNAL_FLAG = 2;
constexpr NDIS_OID P2P_FIRST = 0xFFA50000;
constexpr NDIS_OID P2P_LAST = 0xFFA5002F;
constexpr NDIS_OID GO_OPP_PS_ALL = 0xFFA31017;
constexpr NDIS_OID GO_CT_WINDOW_ALL = 0xFFA31018;
constexpr ULONG FIRST_OTHER_SLOT = 1;
constexpr ULONG LAST_OTHER_SLOT = 4;
constexpr NDIS_OID HS_PROBE_IE = 0xFFB50000;
constexpr NDIS_OID HS_SEND_ACTION = 0xFFB50001;
constexpr NDIS_OID HS_BSS_LIST = 0xFFB50002;
constexpr NDIS_OID WFD_OPERATING_CHANNEL = 0xFFA31013;
constexpr NDIS_OID P2P_POWER_SAVE = 0xFFA5000D;
constexpr NDIS_OID VAP_PARAM_46 = 0xFFA5000B;
constexpr NDIS_OID P2P_ADDITIONAL_IE = 0xFFA50028;
constexpr NDIS_OID P2P_CHANNEL_LIST = 0xFFA50029;
constexpr NDIS_OID P2P_THREE_IES = 0xFFA5002F;
constexpr ULONG THREE_IES_HEAD = 28;
constexpr NDIS_OID MULTI_PORT_CLIENT_SET = 0xFFA31014;
constexpr NDIS_OID MULTI_PORT_NOA = 0xFFA31015;
constexpr NDIS_OID MULTI_PORT_CLIENT_SET2 = 0xFFA31016;
constexpr NDIS_OID MULTI_PORT_CLIENT_SET3 = 0xFFA31019;
constexpr NDIS_OID MULTI_PORT_SWITCH = 0xFFA3101B;
constexpr NDIS_OID MULTI_PORT_P2P_OPTION = 0xFFA3101C;
constexpr UCHAR PS_MODE_FORCED = 0;
constexpr UCHAR PS_MODE_NORMAL = 2;
constexpr ULONG RESET_REQUEST = 12;
constexpr ULONG RESET_STATUS = 8;
constexpr ULONG RESET_MAC_AND_PHY = 3;

bool is_set_in_short_form(NDIS_OID oid)
{
    return oid == MP_OID_PRIV_REG_DOMAIN_SET || oid == MP_OID_PRIV_CHAIN_MASK || oid == MP_OID_PRIV_ANTENNA_EVENT;
}

// The unwrapped request: its kind and OID, where its data starts and how
// long it is each way, and the sizes the counts are adjusted by.
struct inner_request {
    ULONG Kind;
    NDIS_OID Oid;
    UCHAR *Data;
    ULONG Input;
    ULONG Output;
    ULONG Header;
    ULONG OutputOffset;
    bool LongForm;
};

// Long form: the inner lengths are the outer ones less the header, each
// on its own; a set never sees more than the caller gave it.
void unwrap(UCHAR *buffer, ULONG input, ULONG output, inner_request *r)
{
    if (input < LONG_HEADER) {
        r->Oid = MpGet32(buffer);
        r->Kind = is_set_in_short_form(r->Oid) ? MP_INNER_SET : MP_INNER_QUERY;
        std::memmove(buffer, buffer + SHORT_HEADER, input - SHORT_HEADER);
        r->Data = buffer;
        r->Input = input - SHORT_HEADER;
        r->Output = output;
        r->Header = SHORT_HEADER;
        r->OutputOffset = 0;
        r->LongForm = false;
        return;
    }
    r->Kind = MpGet32(buffer);
    r->Oid = MpGet32(buffer + 4);
    r->Input = input - LONG_HEADER;
    r->Output = output > LONG_HEADER ? output - LONG_HEADER : 0;
    r->Header = LONG_HEADER;
    r->LongForm = true;
    bool data = r->Input || r->Output;
    r->Data = data ? buffer + LONG_HEADER : nullptr;
    r->OutputOffset = r->Output ? LONG_HEADER : 0;
}

void add_if_set(ULONG *count, ULONG by)
{
    if (*count)
        *count += by;
}

// One request on every port of the given types in the other port slots:
// the result of the last one, or invalid data when none.
template <typename Run>
NDIS_STATUS on_other_ports(MP_PORT *port, ULONG typeA, ULONG typeB, Run run)
{
    MP_ADAPTER *adapter = port->Adapter;
    NDIS_STATUS status = NDIS_STATUS_INVALID_DATA;
    for (ULONG i = FIRST_OTHER_SLOT; adapter && i <= LAST_OTHER_SLOT && i < MP_MAX_NUMBER_OF_PORT; ++i) {
        MP_PORT *p = i < adapter->NumberOfPorts ? adapter->PortList[i] : nullptr;
        if (p && (p->PortType == typeA || p->PortType == typeB))
            status = run(p);
    }
    return status;
}

// A role request (P2pRoleOidRequest's) on every port of those types.
NDIS_STATUS role_on_other_ports(MP_PORT *port, ULONG typeA, ULONG typeB, NDIS_OID oid, UCHAR *data, ULONG length,
                                ULONG *done, ULONG *needed)
{
    return on_other_ports(port, typeA, typeB, [&](MP_PORT *p) {
        *done = 0;
        *needed = 0;
        NDIS_STATUS status;
        return P2pRoleOidRequest(p, oid, data, length, done, needed, &status) ? status : NDIS_STATUS_INVALID_DATA;
    });
}

// The forced power save of a client port, or the station's power request;
// the adapter's mode word (its scan allowance) follows a change that took.
NDIS_STATUS set_p2p_power_save(MP_PORT *port, const UCHAR *data, ULONG length, ULONG *needed)
{
    if (!data || length < 1) {
        *needed = 1;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    const UCHAR value = data[0];
    NDIS_STATUS s;
    switch (port->PortType) {
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_P2P_CLIENT:
        s = value ? P2pClient11EnterForcedPowerSave(port) : P2pClient11LeaveForcedPowerSave(port);
        break;
    case MP_PORT_TYPE_EXTSTA:
        s = port->Vap && wlan_sta_power_request(port->Vap, value) == 0 ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        break;
    default: return NDIS_STATUS_NOT_SUPPORTED;
    }
    if (s == NDIS_STATUS_SUCCESS && port->Adapter)
        port->Adapter->PowerSaveModeWord = value == 1 ? PS_MODE_FORCED : PS_MODE_NORMAL;
    return s;
}

// The three IE blocks of the P2P service: checked, then stored by the P2P
// setter on P2P ports, as the soft AP's additional IEs on the others.
NDIS_STATUS set_three_ies(MP_PORT *port, const UCHAR *data, ULONG length, ULONG *read, ULONG *needed)
{
    if (!data || length < 4 || data[0] != NDIS_OBJECT_TYPE_DEFAULT || ULONG(data[2] | data[3] << 8) < THREE_IES_HEAD)
        return NDIS_STATUS_INVALID_DATA;
    NDIS_STATUS s = Ap11ValidateAdditionalIes(data, length, needed);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    switch (port->PortType) {
    case MP_PORT_TYPE_WFD_DEVICE:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_P2P_DEVICE:
    case MP_PORT_TYPE_P2P_GO: s = P2pSetAdditionalIes(port, data); break;
    default: s = Ap11SetAdditionalIes(port, data); break;
    }
    if (s == NDIS_STATUS_SUCCESS)
        *read = *needed;
    return s;
}

NDIS_STATUS pktlog_read(MP_PORT *port, const inner_request &r, ULONG *written, ULONG *needed)
{
    ULONG room = r.Output;
    if (!r.Data || room < PKTLOG_MIN) {
        *needed = PKTLOG_MIN;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    MpPutObjectHeader(r.Data, PKTLOG_MIN);
    ULONG read = 0, more = 0;
    int status = wyn_hw_pktlog_read(port->HwDevice, r.Data + PKTLOG_HEAD, room - PKTLOG_HEAD, &read, &more);
    // The log refuses a buffer below its ring's size as a bad parameter,
    // with the size it needs: that is an overflow too.
    const bool tooSmall = status == static_cast<int>(STATUS_INVALID_PARAMETER) && more > room - PKTLOG_HEAD;
    if (status == NDIS_STATUS_BUFFER_OVERFLOW || tooSmall) {
        // The caller learns how much the log holds; it is told it did not fit.
        *needed = more + PKTLOG_HEAD;
        *written = PKTLOG_HEAD;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (status != 0)
        return status;
    *written = read + PKTLOG_HEAD;
    return NDIS_STATUS_SUCCESS;
}

// An internal scan with spectral mode on: every channel, broadcast BSSID,
// one wildcard SSID. The SSID entry lies inside the request, past its
// 60-byte fixed part; the request's own counts are not the caller's.
NDIS_STATUS spectral_scan(MP_PORT *port, const inner_request &r)
{
    ULONG length = r.Kind == MP_INNER_QUERY ? r.Output : r.Input;
    if (!r.Data || !length || !r.Data[0]) {
        wyn_hw_spectral_control2(port->HwDevice, FALSE);
        return NDIS_STATUS_SUCCESS;
    }
    wyn_hw_spectral_control2(port->HwDevice, TRUE);
    UCHAR request[SPECTRAL_SCAN_REQUEST + SCAN_SSID_ENTRY] = {};
    MpPut32(request, 3);                          // any BSS type
    std::memset(request + 4, 0xFF, 6);            // broadcast BSSID
    MpPut32(request + 12, 0x4000000);             // scan type
    MpPut32(request + 20, 0);                     // SSID offset
    MpPut32(request + 24, 1);                     // one SSID, of length 0
    ULONG read = 0, needed = 0;
    return MpSetScanRequest(port, request, sizeof request, &read, &needed, SCAN_INTERNAL_FLAG);
}

// OID_DOT11_ENUM_BSS_LIST through the extension: a finished answer reports
// no total. An overflow stays an overflow.
void tidy_bss_list(const inner_request &r, NDIS_STATUS status, ULONG *needed)
{
    if (status == NDIS_STATUS_BUFFER_OVERFLOW)
        return;
    if (r.Data && r.Output >= 12)
        MpPut32(r.Data + 8, 0);
    *needed = 0;
}

// Any inner OID not run here: the ordinary road, then the counts counted
// from the start of the outer buffer.
NDIS_STATUS run_inner(MP_PORT *port, const inner_request &r, ULONG *written, ULONG *read, ULONG *needed)
{
    if (r.Kind > MP_INNER_METHOD)
        return NDIS_STATUS_NOT_SUPPORTED;
    MP_ADAPTER *adapter = port->Adapter;
    const NDIS_PORT_NUMBER number = port->PortNumber;
    NDIS_STATUS status =
        MpProcessInnerOidRequest(port, r.Oid, r.Kind, r.Data, r.Input, r.Output, written, needed, read);
    // A mode change replaces the port object: the one now at its number
    // stands for it (the old one is freed).
    if (r.Oid == OID_DOT11_CURRENT_OPERATION_MODE && adapter) {
        port = Port11LookupByPortNumber(adapter, number);
        if (!port)
            return status;
    }
    bool glue = port->ApGlue || port->P2pGlueOn;
    if (glue && status == NDIS_STATUS_NOT_SUPPORTED)
        return status;
    switch (r.Kind) {
    case MP_INNER_QUERY:
        add_if_set(written, glue ? r.Header : r.OutputOffset);
        add_if_set(needed, r.Header);
        break;
    case MP_INNER_SET:
        add_if_set(read, r.Header);
        add_if_set(needed, r.Header);
        break;
    default:
        add_if_set(read, r.Header);
        add_if_set(needed, r.Header);
        add_if_set(written, r.OutputOffset);
        break;
    }
    return status;
}

// The private answers that carry data for the service count it from the
// start of the outer buffer, where it reads them: without that the count
// ends inside the header and the answer is cut off on its way back.
void count_from_envelope(const inner_request &r, ULONG *written, ULONG *needed)
{
    switch (r.Oid) {
    case P2P_OID_CAPABILITY:
    case P2P_OID_GROUP_INFO: add_if_set(written, r.Header); break;
    case P2P_OID_DEVICE_ADDRESS: add_if_set(written, r.OutputOffset); break;
    case P2P_OID_DEVICE_BSS_LIST:
    case HS_BSS_LIST:
        add_if_set(needed, r.Header);
        add_if_set(written, r.OutputOffset);
        break;
    case P2P_CHANNEL_LIST:
        add_if_set(needed, r.Header);
        if (*written || *needed)
            *written += r.OutputOffset;
        break;
    default: break;
    }
}

NDIS_STATUS dispatch(MP_PORT *port, const inner_request &r, ULONG *written, ULONG *read, ULONG *needed)
{
    // What the handlers here may read and write back, and the count that
    // says how much they took.
    ULONG length = r.Kind == MP_INNER_QUERY ? r.Output : (r.Input < r.Output ? r.Input : r.Output);
    ULONG *done = r.Kind == MP_INNER_QUERY ? written : read;
    switch (r.Oid) {
    case PKTLOG_START: return wyn_hw_pktlog_start(port->HwDevice);
    case PKTLOG_READ: return pktlog_read(port, r, written, needed);
    case MP_OID_PRIV_SPECTRAL_CONTROL:
        if (length < 8) {
            *needed = 8;
            return NDIS_STATUS_BUFFER_OVERFLOW;
        }
        return MpSetSpectralControl(port, r.Data, length, written, needed);
    case SPECTRAL_SCAN: return spectral_scan(port, r);
    case GO_OPP_PS_ALL:
    case GO_CT_WINDOW_ALL:
    case MULTI_PORT_NOA:
    case MULTI_PORT_CLIENT_SET:
    case MULTI_PORT_CLIENT_SET2:
    case MULTI_PORT_CLIENT_SET3:
    case MULTI_PORT_SWITCH:
    case MULTI_PORT_P2P_OPTION: {
        // Without the device's multi-port enable byte these succeed and
        // change nothing.
        if (!port->Ic || !port->Ic->ic_multiport_enable)
            return NDIS_STATUS_SUCCESS;
        const ULONG n = r.Data ? length : 0;
        switch (r.Oid) {
        case GO_OPP_PS_ALL:
        case GO_CT_WINDOW_ALL:
            return role_on_other_ports(port, MP_PORT_TYPE_WFD_GO, MP_PORT_TYPE_WFD_GO,
                                       r.Oid == GO_OPP_PS_ALL ? P2P_OID_SET_OPP_PS : P2P_OID_SET_CT_WINDOW, r.Data,
                                       n, done, needed);
        case MULTI_PORT_NOA:
            return role_on_other_ports(port, MP_PORT_TYPE_WFD_GO, MP_PORT_TYPE_P2P_GO, P2P_OID_SET_NOA, r.Data, n,
                                       done, needed);
        case MULTI_PORT_SWITCH:
        case MULTI_PORT_P2P_OPTION:
            if (!n)
                return NDIS_STATUS_INVALID_DATA;
            // The switch the send path's DHCP address rewrite runs on.
            if (r.Oid == MULTI_PORT_SWITCH)
                std::atomic_ref<ULONG>(port->Adapter->DhcpRewriteSwitch).store(r.Data[0] ? 1 : 0);
            else
                port->Ic->ic_p2p_flag = r.Data[0];
            *done = 1;
            return NDIS_STATUS_SUCCESS;
        default:
            // The set the OID names, on every client port; 0xFFA31019
            // counts what it read where the others count what they wrote.
            return on_other_ports(port, MP_PORT_TYPE_WFD_CLIENT, MP_PORT_TYPE_P2P_CLIENT, [&](MP_PORT *p) {
                ULONG taken = 0;
                *needed = 0;
                const NDIS_STATUS st = MpSetInformation(p, r.Oid, r.Data, n, &taken, needed);
                (r.Oid == MULTI_PORT_CLIENT_SET3 ? *read : *written) = taken;
                return st;
            });
        }
    }
    case HS_PROBE_IE:
        // Hotspot probe-request elements: other ports succeed without effect.
        if (port->PortType != MP_PORT_TYPE_EXTSTA) {
            *written = 0;
            return NDIS_STATUS_SUCCESS;
        }
        if (r.Kind == MP_INNER_QUERY)
            return NDIS_STATUS_NOT_SUPPORTED;
        return MpWynHSSetProbeReqIe(port, r.Data, r.Data ? length : 0);
    case HS_SEND_ACTION:
        if (r.Kind == MP_INNER_QUERY)
            return NDIS_STATUS_NOT_SUPPORTED;
        return MpWynHSSendAction(port, r.Data, r.Data ? length : 0, read, needed);
    case HS_BSS_LIST: return MpQueryEnumBssList(port, r.Data, r.Output, written, needed);
    case WFD_OPERATING_CHANNEL:
        return MpSetWfdOperatingChannel(port, r.Data, r.Kind == MP_INNER_QUERY ? r.Output : r.Input, done, needed);
    case P2P_POWER_SAVE:
        if (!P2pEnabled(port->Adapter))
            return NDIS_STATUS_NOT_SUPPORTED;
        return set_p2p_power_save(port, r.Data, length, needed);
    case P2P_ADDITIONAL_IE: {
        // The P2P device port's IEs: the additional-IE set runs there.
        MP_PORT *device = port->P2pDevicePort;
        if (!P2pEnabled(port->Adapter) || !device)
            return NDIS_STATUS_NOT_SUPPORTED;
        NDIS_STATUS s;
        if (MpSetDot11Oid(&device, OID_DOT11_ADDITIONAL_IE, r.Data, length, read, needed, &s))
            return s;
        return NDIS_STATUS_INVALID_OID;
    }
    case VAP_PARAM_46: return Port11SetVapParam46(port, r.Data, length, needed);
    case P2P_CHANNEL_LIST:
        if (!P2pEnabled(port->Adapter) || !port->P2pDevicePort)
            return NDIS_STATUS_NOT_SUPPORTED;
        return P2pDevice11QueryChannelList(port->P2pDevicePort, r.Data, r.Data ? length : 0, written, needed);
    case P2P_THREE_IES: {
        MP_PORT *on = P2pEnabled(port->Adapter) && port->P2pDevicePort ? port->P2pDevicePort : port;
        return set_three_ies(on, r.Data, r.Data ? length : 0, read, needed);
    }
    default: break;
    }
    if (r.Oid >= P2P_FIRST && r.Oid <= P2P_LAST) {
        NDIS_STATUS s;
        if (P2pPrivateOidRequest(port, r.Oid, r.Data, length, done, needed, &s))
            return s;
        // The numbers of the range no handler takes.
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    return run_inner(port, r, written, read, needed);
}
} // namespace

NDIS_STATUS MpNicSpecificExtensionRequest(MP_PORT *port, PVOID buffer, ULONG inputLength, ULONG outputLength,
                                          ULONG *bytesWritten, ULONG *bytesRead, ULONG *bytesNeeded)
{
    *bytesWritten = 0;
    *bytesRead = 0;
    *bytesNeeded = 0;
    // A station port's CCX companion speaks its own records here.
    // Its answer is written in place and counted as the TLVs it walks: a
    // record shorter than what it claims to carry must not have more bytes
    // reported than the buffer holds, or the OS copies past it.
    if (port->PortType == MP_PORT_TYPE_EXTSTA && StaCcxIsCcxRequest(buffer, inputLength)) {
        const NDIS_STATUS s = StaCcxOidRequest(port, buffer, inputLength, 0, bytesRead, bytesWritten, bytesNeeded);
        if (*bytesWritten > outputLength)
            *bytesWritten = outputLength;
        return s;
    }
    if (!buffer || inputLength < SHORT_HEADER)
        return STATUS_INVALID_PARAMETER;
    auto *b = static_cast<UCHAR *>(buffer);
    inner_request r{};
    unwrap(b, inputLength, outputLength, &r);
    if (r.Oid == OID_DOT11_NIC_SPECIFIC_EXTENSION)
        return STATUS_INVALID_PARAMETER;
    // The companion's mode change of a station port: the soft-AP port it
    // makes is the one that takes the older glue.
    MP_ADAPTER *adapter = port->Adapter;
    if (r.Oid == OID_DOT11_CURRENT_OPERATION_MODE && port->PortType == MP_PORT_TYPE_EXTSTA && adapter &&
        adapter->InternalRequestSwitch && !port->P2pRole)
        InterlockedExchange(&adapter->SoftApGlueNext, 1);
    NDIS_STATUS status = dispatch(port, r, bytesWritten, bytesRead, bytesNeeded);
    count_from_envelope(r, bytesWritten, bytesNeeded);
    if (r.Oid == OID_DOT11_ENUM_BSS_LIST)
        tidy_bss_list(r, status, bytesNeeded);
    // Counted with the header, a short-form answer may claim more than the
    // buffer holds; the OS must never copy past it.
    if (*bytesWritten > outputLength)
        *bytesWritten = outputLength;
    if (r.LongForm) {
        MpPut32(b + LONG_RESULT_BYTES, r.Kind == MP_INNER_QUERY ? *bytesWritten : *bytesRead);
        MpPut32(b + LONG_NEEDED_BYTES, *bytesNeeded);
    }
    return status;
}

NDIS_STATUS MpProcessInnerOidRequest(MP_PORT *port, NDIS_OID oid, ULONG kind, PVOID buffer, ULONG inputLength,
                                     ULONG outputLength, ULONG *bytesWritten, ULONG *bytesNeeded,
                                     ULONG *bytesRead)
{
    MP_ADAPTER *adapter = port->Adapter;
    if (adapter && (adapter->Flags & MP_ADAPTER_SURPRISE_REMOVED))
        return STATUS_UNSUCCESSFUL;
    switch (oid) {
    case OID_DOT11_RESET_REQUEST: {
        // Internal requests of the port, run after the outer one: a reset
        // of MAC and PHY to the default MIB for the vap's address.
        UCHAR reset[RESET_REQUEST] = {};
        MpPut32(reset, RESET_MAC_AND_PHY);
        if (port->Vap)
            std::memcpy(reset + 4, wlan_vap_get_macaddr(port->Vap), 6);
        reset[10] = 1;
        return MpQueuePortOidRequest(port, NdisRequestMethod, oid, reset, sizeof reset, RESET_STATUS);
    }
    case OID_DOT11_START_AP_REQUEST:
        return MpQueuePortOidRequest(port, NdisRequestSetInformation, oid, buffer, buffer ? inputLength : 0, 0);
    case OID_DOT11_CREATE_MAC:
    case OID_DOT11_DELETE_MAC:
        return NDIS_STATUS_NOT_SUPPORTED;
    default:
        break;
    }
    NDIS_OID_REQUEST record{};
    record.PortNumber = port->PortNumber;
    switch (kind) {
    case MP_INNER_QUERY:
        record.RequestType = NdisRequestQueryInformation;
        record.DATA.QUERY_INFORMATION.Oid = oid;
        record.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
        record.DATA.QUERY_INFORMATION.InformationBufferLength = outputLength;
        record.DATA.QUERY_INFORMATION.BytesWritten = *bytesWritten;
        record.DATA.QUERY_INFORMATION.BytesNeeded = *bytesNeeded;
        break;
    case MP_INNER_SET:
        record.RequestType = NdisRequestSetInformation;
        record.DATA.SET_INFORMATION.Oid = oid;
        record.DATA.SET_INFORMATION.InformationBuffer = buffer;
        record.DATA.SET_INFORMATION.InformationBufferLength = inputLength;
        record.DATA.SET_INFORMATION.BytesRead = *bytesRead;
        record.DATA.SET_INFORMATION.BytesNeeded = *bytesNeeded;
        break;
    case MP_INNER_METHOD:
        record.RequestType = NdisRequestMethod;
        record.DATA.METHOD_INFORMATION.Oid = oid;
        record.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
        record.DATA.METHOD_INFORMATION.InputBufferLength = inputLength;
        record.DATA.METHOD_INFORMATION.OutputBufferLength = outputLength;
        record.DATA.METHOD_INFORMATION.MethodId = 0;
        record.DATA.METHOD_INFORMATION.BytesWritten = *bytesWritten;
        record.DATA.METHOD_INFORMATION.BytesRead = *bytesRead;
        record.DATA.METHOD_INFORMATION.BytesNeeded = *bytesNeeded;
        break;
    default:
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    BOOLEAN passOn = TRUE;
    NDIS_STATUS status;
    if (port->ApGlue && port->PortType == MP_PORT_TYPE_EXTAP) {
        status = VistaApOidRequest(port, &record, TRUE, &passOn);
        if (status != NDIS_STATUS_INVALID_OID && !passOn) {
            MpCopyOidRequestCounts(&record, bytesWritten, bytesRead, bytesNeeded);
            return status;
        }
    }
    if (port->P2pGlueOn) {
        passOn = TRUE;
        status = P2pVstaOidRequest(port, &record, TRUE, &passOn);
        if (status != NDIS_STATUS_INVALID_OID && !passOn) {
            MpCopyOidRequestCounts(&record, bytesWritten, bytesRead, bytesNeeded);
            return status;
        }
    }
    // The inner request passes the same permission check as any request.
    status = Port11ValidateOidRequest(port, &record);
    if (status != NDIS_STATUS_SUCCESS) {
        MpCopyOidRequestCounts(&record, bytesWritten, bytesRead, bytesNeeded);
        return status;
    }
    switch (kind) {
    case MP_INNER_QUERY:
        status = MpQueryInformation(port, oid, buffer, outputLength, bytesWritten, bytesNeeded);
        break;
    case MP_INNER_SET:
        status = MpSetInformation(port, oid, buffer, inputLength, bytesRead, bytesNeeded);
        break;
    default:
        status = MpMethodRequest(port, oid, buffer, inputLength, outputLength, 0, bytesWritten, bytesRead,
                                 bytesNeeded);
        break;
    }
    if (status == NDIS_STATUS_PENDING || status == NDIS_STATUS_INVALID_PORT)
        return status;
    MP_PORT *now = port;
    if (oid == OID_DOT11_CURRENT_OPERATION_MODE && adapter) {
        now = Port11LookupByPortNumber(adapter, record.PortNumber);
        if (!now)
            return NDIS_STATUS_INVALID_PORT;
    }
    MpSetCurrentOidRequest(now, nullptr);
    return status;
}
