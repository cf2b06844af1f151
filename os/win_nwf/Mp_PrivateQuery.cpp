// Private query OIDs of the companion service and test tools: link and
// statistics answers, channel lists, packet-log and diagnostic controls,
// the power-management test interface, the private network-list offload
// with its named events, and the shutdown preparation.
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_OidQuery.h"
#include "os/win_nwf/btamp/Amp_port.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/Mp_OidQueryPeers.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Private.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/extsta/Sta_Oids.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis_config.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_cwm.h"
#include "umac/ieee80211_ie.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_vap.h"

namespace {
// Station, link and statistics.
constexpr NDIS_OID BSS_RSSI = 0xFF000003;
constexpr NDIS_OID RX_LINK_SPEED = 0xFF000009;
constexpr NDIS_OID PORT_BSS_RSSI = 0xFF00000A;
constexpr NDIS_OID TX_LINK_SPEED = 0xFF000011;
constexpr NDIS_OID DESIRED_CHANNEL = 0xFF000013;
constexpr NDIS_OID POWER_STATE = 0xFF000016;
constexpr NDIS_OID HW_INFO = 0xFF00001D;
constexpr NDIS_OID COUNTRY_CODE = 0xFF00001F;
constexpr NDIS_OID ROAMING_LEVEL = 0xFF00003F;
constexpr NDIS_OID STATE_FLAGS = 0xFF000040;
constexpr NDIS_OID DEVICE_CAP27 = 0xFF000043;
constexpr NDIS_OID LED_BLINK = 0xFF000044;
constexpr NDIS_OID POWER_SAVE_MODE = 0xFF000047;
constexpr NDIS_OID DEV_STATS = 0xFF000050;
constexpr NDIS_OID DEV_STATS2 = 0xFF000052;
constexpr NDIS_OID DEV_SIGNED_STATS = 0xFF100018;
constexpr NDIS_OID CHAIN_RSSI = 0xFF000061;
constexpr NDIS_OID SCAN = 0xFF000080;
constexpr NDIS_OID BSS_LIST = 0xFF000081;
constexpr NDIS_OID CURRENT_CHANNEL = 0xFF000083;
constexpr NDIS_OID CHANNEL_LIST_EX = 0xFF000020;
constexpr NDIS_OID DEVICE_RECORD = 0xFF000042; // the EEPROM string
constexpr NDIS_OID CWM_VALUES = 0xFF000051;
constexpr NDIS_OID STATION_ADDRESSES = 0xFF000082;
constexpr NDIS_OID VAP_PARAM27 = 0xFF100102;
constexpr NDIS_OID VAP_PARAM28 = 0xFF100103;
constexpr NDIS_OID SIGNAL_DBM = 0xFF210004;
constexpr NDIS_OID NOTHING = 0xFF400020;
// Packet log, diagnostics and driver controls.
constexpr NDIS_OID PKTLOG_START = 0xFF500000;
constexpr NDIS_OID PKTLOG_HDR = 0xFF500001;
constexpr NDIS_OID PKTLOG_BUF = 0xFF500002;
constexpr NDIS_OID CHANNEL_LIST = 0xFF500004;
constexpr NDIS_OID HANG_COUNTERS = 0xFF500006;
constexpr NDIS_OID PRIVATE_STATISTICS = 0xFF500009;
constexpr NDIS_OID BSS_LIST_SUPPRESS = 0xFF500012;
constexpr NDIS_OID BSS_LIST_RESTORE = 0xFF500013;
constexpr NDIS_OID TEST_SWITCH_ON = 0xFF500014;
constexpr NDIS_OID TEST_SWITCH_OFF = 0xFF500015;
constexpr NDIS_OID VAP_EVENT_RECORD = 0xFFA30010;
constexpr NDIS_OID ANTENNA_STATE = 0xFFA30011;
constexpr NDIS_OID MGMT_HISTORY_CLEAR = 0xFFB00009;
constexpr NDIS_OID WFD_PEER_IES = 0xFFA3101A;
constexpr NDIS_OID LINK_INFO = 0xFF50000A;
constexpr NDIS_OID BUS_DATA = 0xFF50000B;
constexpr NDIS_OID NETWORK_LIST = 0xFF500010;
constexpr NDIS_OID NETWORK_LIST_RESULT = 0xFF500011;
constexpr NDIS_OID ADAPTER_ADDRESS = 0xFF600001;
constexpr NDIS_OID LED_GPIO = 0xFFB00004;
constexpr NDIS_OID RFKILL = 0xFFB00005;
constexpr NDIS_OID WFD_SWITCH = 0xFFA50030;
constexpr NDIS_OID WFD_ELEMENT = 0xFFA50031;
// Power-management test interface.
constexpr NDIS_OID KEEPALIVE_SET = 0xFFA31001;
constexpr NDIS_OID KEEPALIVE_IN_USE = 0xFFA31002;
constexpr NDIS_OID GTK_SET = 0xFFA31003;
constexpr NDIS_OID GTK_CLEAR = 0xFFA31004;
constexpr NDIS_OID GTK_PRESENT = 0xFFA31005;
constexpr NDIS_OID PM_PARAMS_SET = 0xFFA31009;
constexpr NDIS_OID PM_OFFLOAD_ADD = 0xFFA3100A;
constexpr NDIS_OID PM_CAPS = 0xFFA3100C;
constexpr NDIS_OID PM_PARAMS_QUERY = 0xFFA3100E;
constexpr NDIS_OID PM_OFFLOAD_GET = 0xFFA3100F;
constexpr NDIS_OID PM_PATTERNS = 0xFFA31010;
constexpr NDIS_OID WAKE_REASON = 0xFFA31011;
constexpr NDIS_OID PM_OFFLOAD_REMOVE = 0xFFA31012;
constexpr NDIS_OID FEATURE_BIT = 0xFFA3101D;
constexpr NDIS_OID WFD_OPERATING_CHANNEL = 0xFFA31013;
constexpr NDIS_OID CHANNEL_FOLLOW_TIME = 0xFFA3101E;
// AMP.
constexpr NDIS_OID AMP_RATES = 0xFF800003;
constexpr NDIS_OID AMP_CHANNELS = 0xFF800004;
constexpr NDIS_OID AMP_PHY_TYPES = 0xFF800009;
constexpr NDIS_OID AMP_REGULATORY = 0xFF80000E;
constexpr NDIS_OID AMP_RSN_IE = 0xFF80000F;
constexpr NDIS_OID AMP_LINK_INFO = 0xFF800100;

constexpr UCHAR NO_COUNTRY[3] = {};
constexpr ULONG CHANNEL_ENTRY = 8;
constexpr ULONG CHANNEL_ENTRY_EX = 12;
constexpr ULONG CHANNEL_LIST_EX_MIN = 31;
constexpr ULONG WFD_PEER_IES_MIN = 16;
constexpr ULONG PRIVATE_STATS = 200;
constexpr ULONG LINK_INFO_FIXED = 98;
// The upper MAC has no noise-floor reading to give: its fallback.
constexpr LONG LINK_NOISE_FLOOR = -95;
constexpr ULONG LIST_HEAD = 12;
constexpr ULONG EEPROM_STRING = 12;
constexpr ULONG BUS_SPACE = 256;
constexpr ULONG KEEPALIVE_MAX_FRAME = 80;
constexpr ULONG KEEPALIVE_HEAD = 12;
constexpr ULONG PM_PARAMS_LENGTH = 20;
constexpr ULONG PM_CAPS_LENGTH = 60;
constexpr ULONG PM_CAPS_V1 = 52;
constexpr ULONG OFFLOAD_LENGTH = 240;
constexpr ULONG PATTERN_LIST_LENGTH = 196;
constexpr ULONG WAKE_RECORD = 16;
constexpr ULONG RSN_ELEMENT_ID = 48;
constexpr ULONG RSN_ROOM = 2 + 255 + 3;

constexpr ULONG NETWORK_LIST_MIN = 80;
constexpr ULONG NETWORK_ENTRY = 76;
constexpr ULONG NETWORK_MAX = 128;
constexpr ULONG NETWORK_LIST_HEAD = 24;
constexpr ULONG NETWORK_LIST_SIZE = NETWORK_LIST_HEAD + NETWORK_MAX * NETWORK_ENTRY; // 9752
constexpr ULONG NETWORK_RESULT = 556;
constexpr ULONG NETWORK_TAG = POOL_TAG("WynM");
constexpr ULONG WFD_TAG = POOL_TAG("WynM");

const char *const NAMED_EVENTS[4] = {
    "\\BaseNamedObjects\\Global\\D90DEF6C-70D6-4548-B2C0-51878C3A3464",
    "\\BaseNamedObjects\\Global\\3F5283A1-1BC9-45C1-AF55-F6892FB4FEB2",
    "\\BaseNamedObjects\\Global\\0DC9537E-1577-43AE-99F1-E149EA091113",
    "\\BaseNamedObjects\\Global\\63D4CF91-5DA9-4161-90A7-39AA595F578F",
};

// Channel entry A: frequency, IEEE number, maximum power, flags.
void put_channel(UCHAR *p, const ieee80211_channel *c)
{
    p[0] = static_cast<UCHAR>(c->chan_freq);
    p[1] = static_cast<UCHAR>(c->chan_freq >> 8);
    p[2] = c->chan_ieee;
    p[3] = static_cast<UCHAR>(c->chan_maxpower);
    MpPut32(p + 4, c->chan_flags);
}

NDIS_STATUS query_channel(MP_QUERY *q, const ieee80211_channel *c)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, CHANNEL_ENTRY, CHANNEL_ENTRY, &s, NDIS_STATUS_BUFFER_OVERFLOW))
        return s;
    // A vap that may take any channel holds the marker, not a channel.
    if (!c || c == ieee80211_chan_anyc())
        return STATUS_UNSUCCESSFUL;
    put_channel(q->Buffer, c);
    *q->Written = CHANNEL_ENTRY;
    return NDIS_STATUS_SUCCESS;
}

// The channel list with each channel's device value (entry B): header,
// then the count and the entries.
NDIS_STATUS MpQueryChannelListEx(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, CHANNEL_LIST_EX_MIN, CHANNEL_LIST_EX_MIN, &s, NDIS_STATUS_INVALID_LENGTH))
        return s;
    ieee80211com *ic = port->Ic;
    ULONG count = ic && ic->ic_nchans > 0 ? static_cast<ULONG>(ic->ic_nchans) : 0;
    if (count > IEEE80211_CHAN_MAX)
        count = IEEE80211_CHAN_MAX;
    ULONG list = count * CHANNEL_ENTRY_EX + 4;
    UCHAR *b = q->Buffer;
    MpPutObjectHeader(b, 16);
    if (LIST_HEAD + list > q->Length) {
        MpPut32(b + 4, 0);
        MpPut32(b + 8, list);
        *q->Written = LIST_HEAD;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    MpPut32(b + LIST_HEAD, count);
    UCHAR *e = b + LIST_HEAD + 4;
    for (ULONG i = 0; i < count; ++i, e += CHANNEL_ENTRY_EX) {
        const ieee80211_channel *c = &ic->ic_channels[i];
        put_channel(e, c);
        ULONG value = ic->ic_get_chan_value ? static_cast<ULONG>(ic->ic_get_chan_value(ic, c)) : 0;
        e[8] = static_cast<UCHAR>(value);
        e[9] = static_cast<UCHAR>(value >> 8);
        e[10] = e[11] = 0;
    }
    MpPut32(b + 4, list);
    MpPut32(b + 8, list);
    *q->Written = list + LIST_HEAD;
    return NDIS_STATUS_SUCCESS;
}

// The channel-width manager's settings; words 5 and 6 stay 0.
NDIS_STATUS cwm_values(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, 40, 40, &s, NDIS_STATUS_BUFFER_OVERFLOW))
        return s;
    UCHAR *b = q->Buffer;
    std::memset(b, 0, 40);
    ieee80211com *ic = port->Ic;
    if (ic) {
        auto get = [ic](ULONG (*getter)(ieee80211com *)) { return getter ? getter(ic) : 0; };
        MpPut32(b, ieee80211_cwm_get_mode(ic));
        MpPut32(b + 4, static_cast<ULONG>(static_cast<LONG>(ieee80211_cwm_get_extoffset(ic))));
        MpPut32(b + 8, ieee80211_cwm_get_width(ic));
        MpPut32(b + 12, get(ic->ic_cwm_get_option1));
        MpPut32(b + 16, get(ic->ic_cwm_get_option2));
        MpPut32(b + 28, get(ic->ic_cwm_get_dynamic));
        MpPut32(b + 32, get(ic->ic_cwm_get_busy_threshold));
    }
    *q->Written = 40;
    return NDIS_STATUS_SUCCESS;
}

// The chip's 12-character EEPROM string, without its terminator.
NDIS_STATUS eeprom_string(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, EEPROM_STRING, EEPROM_STRING, &s, NDIS_STATUS_BUFFER_OVERFLOW))
        return s;
    ieee80211com *ic = port->Ic;
    if (!ic || !ic->ic_get_hal_string)
        return STATUS_INVALID_DEVICE_STATE;
    char text[EEPROM_STRING];
    // A positive answer counts what did not fit: the terminator.
    const int rc = ic->ic_get_hal_string(ic, text, sizeof text);
    if (rc < 0)
        return static_cast<NDIS_STATUS>(rc);
    std::memcpy(q->Buffer, text, sizeof text);
    *q->Written = EEPROM_STRING;
    return NDIS_STATUS_SUCCESS;
}

// Hang detections, a device statistic, successful resets, sends admitted.
NDIS_STATUS hang_counters(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, 16, 16, &s, NDIS_STATUS_BUFFER_OVERFLOW))
        return s;
    MP_ADAPTER *adapter = port->Adapter;
    UCHAR *b = q->Buffer;
    std::memset(b, 0, 16);
    MpPut32(b, adapter->StallAnswers);
    const wyn_dev_stats *stats = wyn_hw_get_dev_stats(port->HwDevice);
    if (stats) {
        ULONG v;
        std::memcpy(&v, reinterpret_cast<const UCHAR *>(stats) + 4, 4);
        MpPut32(b + 4, v);
    }
    MpPut32(b + 8, adapter->SuccessfulResets);
    MpPut32(b + 12, adapter->TotalSends);
    *q->Written = 16;
    return NDIS_STATUS_SUCCESS;
}

// A peer's elements from the Wi-Fi Direct device port's scan table.
NDIS_STATUS wfd_peer_ies(MP_PORT *port, MP_QUERY *q)
{
    if (!q->Buffer || q->Length < WFD_PEER_IES_MIN)
        return NDIS_STATUS_INVALID_DATA;
    MP_ADAPTER *adapter = port->Adapter;
    for (ULONG i = 1; i < 5 && i < MP_MAX_NUMBER_OF_PORT; ++i) {
        MP_PORT *p = adapter->PortList[i];
        if (p && p->PortType == MP_PORT_TYPE_WFD_DEVICE)
            return Wfd11QueryPeerIes(p, q->Buffer, q->Length, q->Written, q->Needed);
    }
    return NDIS_STATUS_INVALID_DATA;
}

// Reads configuration space, never more than the space holds.
NDIS_STATUS query_bus_data(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, 1, 4, &s, NDIS_STATUS_INVALID_LENGTH))
        return s;
    ULONG length = q->Length < BUS_SPACE ? q->Length : BUS_SPACE;
    *q->Written = NdisMGetBusData(port->MiniportAdapterHandle, 0, q->Buffer, 0, length);
    return NDIS_STATUS_SUCCESS;
}

// An NDIS object header at the start of the buffer: FALSE (with the
// status) when there is none.
bool pm_header(MP_QUERY *q, UCHAR *revision, USHORT *size, NDIS_STATUS *s)
{
    if (!q->Buffer || q->Length < 4 || q->Buffer[0] != NDIS_OBJECT_TYPE_DEFAULT) {
        *s = NDIS_STATUS_INVALID_DATA;
        return false;
    }
    *revision = q->Buffer[1];
    *size = static_cast<USHORT>(q->Buffer[2] | q->Buffer[3] << 8);
    return true;
}

void rewrite_header(UCHAR *p, UCHAR revision, USHORT size)
{
    p[0] = NDIS_OBJECT_TYPE_DEFAULT;
    p[1] = revision;
    p[2] = static_cast<UCHAR>(size);
    p[3] = static_cast<UCHAR>(size >> 8);
}

NDIS_STATUS pm_params_set(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    UCHAR revision;
    USHORT size;
    if (!pm_header(q, &revision, &size, &s))
        return s;
    bool v1 = revision == 1 && size == 16, v2 = revision == 2 && size == 20;
    if (!v1 && !v2)
        return NDIS_STATUS_SUCCESS;
    if (MpQueryShort(q, PM_PARAMS_LENGTH, PM_PARAMS_LENGTH, &s, NDIS_STATUS_BUFFER_OVERFLOW))
        return s;
    ULONG read = 0, needed = 0;
    if (v2)
        rewrite_header(q->Buffer, 1, 16);
    s = MpSetInformation(port, OID_PM_PARAMETERS, q->Buffer, q->Length, &read, &needed);
    if (v2) {
        rewrite_header(q->Buffer, 2, 20);
        UCHAR record[WAKE_RECORD];
        wyn_hw_init_wlan_wake_record(record, 2);
        MpPut32(record + 12, MpGet32(q->Buffer + 16));
        wyn_hw_get_pm_parameters(port->HwDevice, record);
    }
    *q->Needed = needed;
    return s;
}

NDIS_STATUS pm_caps(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    UCHAR revision;
    USHORT size;
    if (!pm_header(q, &revision, &size, &s))
        return s;
    bool v1 = revision == 1 && size == PM_CAPS_V1, v2 = revision == 2 && size == PM_CAPS_LENGTH;
    if (!v1 && !v2)
        return NDIS_STATUS_SUCCESS;
    if (MpQueryShort(q, PM_CAPS_LENGTH, PM_CAPS_LENGTH, &s, NDIS_STATUS_BUFFER_OVERFLOW))
        return s;
    wyn_hw_get_pm_capabilities_v1(port->HwDevice, q->Buffer);
    if (v2) {
        rewrite_header(q->Buffer, 2, PM_CAPS_LENGTH);
        UCHAR record[WAKE_RECORD];
        wyn_hw_init_wlan_wake_record(record, 1);
        wyn_hw_query_pm_parameters(port->HwDevice, record);
        MpPut32(q->Buffer + 52, MpGet32(record + 8));
        MpPut32(q->Buffer + 56, MpGet32(record + 12));
    }
    *q->Written = PM_CAPS_LENGTH;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS pm_params_query(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    UCHAR revision;
    USHORT size;
    if (!pm_header(q, &revision, &size, &s))
        return s;
    bool v1 = revision == 1 && size == 16, v2 = revision == 2 && size == 20;
    if (!v1 && !v2)
        return NDIS_STATUS_SUCCESS;
    if (MpQueryShort(q, PM_PARAMS_LENGTH, PM_PARAMS_LENGTH, &s, NDIS_STATUS_BUFFER_OVERFLOW))
        return s;
    ULONG written = 0, needed = 0;
    if (v2)
        rewrite_header(q->Buffer, 1, 16);
    s = MpQueryInformation(port, OID_PM_PARAMETERS, q->Buffer, q->Length, &written, &needed);
    if (v2) {
        rewrite_header(q->Buffer, 2, 20);
        UCHAR record[WAKE_RECORD];
        wyn_hw_init_wlan_wake_record(record, 2);
        wyn_hw_query_pm_parameters(port->HwDevice, record);
        MpPut32(q->Buffer + 16, MpGet32(record + 12));
    }
    if (s == NDIS_STATUS_SUCCESS)
        *q->Written = PM_PARAMS_LENGTH;
    return s;
}

NDIS_STATUS pm_offload_add(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    UCHAR revision;
    USHORT size;
    if (!pm_header(q, &revision, &size, &s))
        return s;
    if (revision != 1 || size != OFFLOAD_LENGTH)
        return NDIS_STATUS_INVALID_DATA;
    if (MpQueryShort(q, OFFLOAD_LENGTH, OFFLOAD_LENGTH, &s, NDIS_STATUS_BUFFER_OVERFLOW))
        return s;
    ULONG read = 0;
    return MpSetInformation(port, OID_PM_ADD_PROTOCOL_OFFLOAD, q->Buffer, q->Length, &read, q->Needed);
}

// The entry NDIS added, read back by its id (the key material of a rekey
// entry never leaves the adapter).
NDIS_STATUS pm_offload_get(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, OFFLOAD_LENGTH, OFFLOAD_LENGTH, &s, NDIS_STATUS_BUFFER_OVERFLOW))
        return s;
    ULONG written = 0, read = 0;
    s = MpMethodRequest(port, OID_PM_GET_PROTOCOL_OFFLOAD, q->Buffer, q->Length, q->Length, 0, &written, &read,
                        q->Needed);
    if (s == NDIS_STATUS_SUCCESS)
        *q->Written = OFFLOAD_LENGTH;
    return s;
}

NDIS_STATUS pm_offload_remove(MP_PORT *port, MP_QUERY *q)
{
    ULONG read = 0;
    return MpSetInformation(port, OID_PM_REMOVE_PROTOCOL_OFFLOAD, q->Buffer, q->Length, &read, q->Needed);
}

NDIS_STATUS pm_patterns(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    UCHAR revision;
    USHORT size;
    if (!pm_header(q, &revision, &size, &s))
        return s;
    if ((revision != 1 && revision != 2) || size != PATTERN_LIST_LENGTH)
        return NDIS_STATUS_SUCCESS;
    if (MpQueryShort(q, PATTERN_LIST_LENGTH, PATTERN_LIST_LENGTH, &s, NDIS_STATUS_BUFFER_OVERFLOW))
        return s;
    ULONG written = 0;
    if (revision == 2)
        q->Buffer[1] = 1;
    s = MpQueryInformation(port, OID_PM_WOL_PATTERN_LIST, q->Buffer, q->Length, &written, q->Needed);
    if (revision == 2)
        q->Buffer[1] = 2;
    if (s == NDIS_STATUS_SUCCESS)
        *q->Written = PATTERN_LIST_LENGTH;
    return s;
}

NDIS_STATUS wake_reason(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    UCHAR revision;
    USHORT size;
    if (!pm_header(q, &revision, &size, &s))
        return s;
    if (revision != 1 || size != 20)
        return NDIS_STATUS_SUCCESS;
    if (MpQueryShort(q, 20, 20, &s, NDIS_STATUS_BUFFER_OVERFLOW))
        return s;
    static const struct {
        ULONG bits;
        ULONG reason;
    } reasons[] = {{0x1000, 0xF001}, {0x8, 2}, {0x20, 0x1001}, {0x40, 0x1002},
                   {0x80, 0x1003},   {0x3, 1}, {0x10, 0x1000}};
    ULONG status = wyn_hw_wow_get_status(port->HwDevice);
    ULONG reason = 0;
    for (const auto &r : reasons)
        if (status & r.bits) {
            reason = r.reason;
            break;
        }
    MpPut32(q->Buffer + 8, reason);
    *q->Written = 20;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS keepalive_set(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    constexpr ULONG NEED = KEEPALIVE_HEAD + KEEPALIVE_MAX_FRAME;
    if (MpQueryShort(q, KEEPALIVE_HEAD, NEED, &s, NDIS_STATUS_BUFFER_OVERFLOW))
        return s;
    ULONG frameLength = MpGet32(q->Buffer + 8);
    if (frameLength > KEEPALIVE_MAX_FRAME)
        return NDIS_STATUS_NOT_SUPPORTED;
    if (MpQueryShort(q, KEEPALIVE_HEAD + frameLength, NEED, &s, NDIS_STATUS_BUFFER_OVERFLOW))
        return s;
    return wyn_hw_set_keepalive_frame(port->HwDevice, MpGet32(q->Buffer), MpGet32(q->Buffer + 4), frameLength,
                                      q->Buffer + KEEPALIVE_HEAD) == NDIS_STATUS_SUCCESS
               ? NDIS_STATUS_SUCCESS
               : NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS keepalive_in_use(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, 8, 8, &s, NDIS_STATUS_BUFFER_OVERFLOW))
        return s;
    ULONG inUse = 0;
    if (wyn_hw_keepalive_in_use(port->HwDevice, MpGet32(q->Buffer), &inUse) != NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_NOT_SUPPORTED;
    MpPut32(q->Buffer + 4, inUse);
    *q->Written = 8;
    return NDIS_STATUS_SUCCESS;
}

// Feature bit n of the upper-MAC device; a bit number past the word is
// refused.
NDIS_STATUS feature_bit(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, 4, 4, &s, NDIS_STATUS_INVALID_LENGTH))
        return s;
    ULONG bit = MpGet32(q->Buffer);
    if (bit >= 32)
        return NDIS_STATUS_INVALID_DATA;
    ULONG features = port->Ic ? port->Ic->ic_feature_flags : 0;
    return MpStage32(q, (features >> bit) & 1);
}

// The vap's RSN element, when it fits the buffer.
NDIS_STATUS rsn_element(MP_PORT *port, MP_QUERY *q)
{
    if (q->Length >= 2 && q->Buffer[0] == RSN_ELEMENT_ID && q->Buffer[1] < 20) {
        *q->Needed = q->Length;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (!port->Vap)
        return STATUS_INVALID_DEVICE_STATE;
    UCHAR element[RSN_ROOM] = {};
    ULONG size = static_cast<ULONG>(ieee80211_setup_rsn_ie(port->Vap, element) - element);
    if (size > q->Length) {
        *q->Needed = size;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(q->Buffer, element, size);
    *q->Written = size;
    return NDIS_STATUS_SUCCESS;
}

// Rates of the AMP link: an HT PHY gives 130 for one stream, else streams
// x 150; without HT 54 with an OFDM or ERP PHY, else 11.
NDIS_STATUS amp_rates(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, 16, 16, &s, NDIS_STATUS_INVALID_LENGTH))
        return s;
    MP_ADAPTER *adapter = port->Adapter;
    ULONG p1 = port->Ic ? wlan_get_device_param(port->Ic, 1) : 0;
    ULONG p2 = port->Ic ? wlan_get_device_param(port->Ic, 2) : 0;
    bool ht = false, ofdm = false;
    for (ULONG i = 0; i < adapter->PhyCount && i < MP_MAX_PHYS; ++i) {
        ht = ht || adapter->PhyTypes[i] == 7;
        ofdm = ofdm || adapter->PhyTypes[i] == 4 || adapter->PhyTypes[i] == 6;
    }
    auto rate = [&](ULONG param) -> ULONG {
        if (!ht)
            return ofdm ? 54 : 11;
        ULONG streams = param & 0xFF;
        return streams == 1 ? 130 : streams * 150;
    };
    MpPut32(q->Buffer, rate(p1));
    MpPut32(q->Buffer + 4, p1);
    MpPut32(q->Buffer + 8, rate(p2));
    MpPut32(q->Buffer + 12, p2);
    *q->Written = 16;
    return NDIS_STATUS_SUCCESS;
}

// Link information: the PHYs and channels, and with a connection the
// current channel and the signal quality.
NDIS_STATUS MpQueryLinkInfo(MP_PORT *port, MP_QUERY *q)
{
    ieee80211com *ic = port->Ic;
    ULONG channels = ic && ic->ic_nchans > 0 ? static_cast<ULONG>(ic->ic_nchans) : 0;
    if (channels > IEEE80211_CHAN_MAX)
        channels = IEEE80211_CHAN_MAX;
    ULONG needed = channels + LINK_INFO_FIXED;
    if (q->Length < needed) {
        *q->Needed = needed;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    UCHAR *b = q->Buffer;
    std::memset(b, 0, needed);
    *q->Written = needed;
    MP_ADAPTER *adapter = port->Adapter;
    ULONG phys = adapter->PhyCount < MP_MAX_PHYS ? adapter->PhyCount : MP_MAX_PHYS;
    MpPut32(b + 38, phys);
    for (ULONG i = 0; i < phys && 42 + 4 * i + 4 <= LINK_INFO_FIXED; ++i) {
        ULONG mode = adapter->PhyModeOfId[i];
        if (adapter->PhyTypes[i] == 7)
            for (ULONG m = 0; m < MP_MAX_PHYS; ++m)
                if (adapter->PhyIdOfMode[m] == static_cast<LONG>(i))
                    mode = m;
        MpPut32(b + 42 + 4 * i, mode);
    }
    ieee80211vap *vap = port->Vap;
    const ieee80211_channel *current = vap ? wlan_get_current_channel(vap) : nullptr;
    if (vap && Port11IsConnected(port)) {
        if (port->PortType == MP_PORT_TYPE_EXTSTA)
            Sta11FillConnectionInfo(port, b);
        MpPut32(b + 6, wlan_get_param(vap, 12));
        if (current) {
            b[10] = current->chan_ieee;
            MpPut32(b + 11, current->chan_freq);
        }
        LONG quality = 2 * (wyn_hw_get_port_bss_rssi(port) + LINK_NOISE_FLOOR) + 190;
        MpPut32(b + 19, static_cast<ULONG>(quality < 0 ? 0 : quality > 100 ? 100 : quality));
        LONG rateQuality = 100 - LONG{wyn_hw_rate_get_rssi_hint(vap, wyn_hw_get_current_tx_rate(port->HwDevice, vap))};
        MpPut32(b + 23, static_cast<ULONG>(rateQuality < 0 ? 0 : rateQuality));
    }
    MpPut32(b + 15, channels);
    for (ULONG i = 0; i < channels; ++i)
        b[LINK_INFO_FIXED + i] = ic->ic_channels[i].chan_ieee;
    return NDIS_STATUS_SUCCESS;
}

// The Wi-Fi Direct element switch: word 0 says set (1) or read (0).
NDIS_STATUS wfd_element_switch(MP_PORT *port, MP_QUERY *q)
{
    if (!q->Buffer || q->Length < 8)
        return STATUS_INVALID_PARAMETER;
    MP_ADAPTER *adapter = port->Adapter;
    switch (MpGet32(q->Buffer)) {
    case 1: adapter->WfdElementSwitch = MpGet32(q->Buffer + 4); break;
    case 0:
        MpPut32(q->Buffer + 4, adapter->WfdElementSwitch);
        *q->Written = q->Length;
        break;
    default: break;
    }
    return NDIS_STATUS_SUCCESS;
}

// The Wi-Fi Direct element: a copy of the whole buffer replaces the stored
// one; an element that runs past the buffer is refused.
NDIS_STATUS wfd_element(MP_PORT *port, MP_QUERY *q)
{
    if (q->Length >= 2 && q->Buffer[1] > q->Length - 2)
        return STATUS_INVALID_PARAMETER;
    MP_ADAPTER *adapter = port->Adapter;
    UCHAR *copy = nullptr;
    if (q->Length) {
        copy = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, q->Length, WFD_TAG,
                                                             NormalPoolPriority, __FILE__, __LINE__, 0));
        if (!copy)
            return STATUS_INSUFFICIENT_RESOURCES;
        std::memcpy(copy, q->Buffer, q->Length);
    }
    if (adapter->WfdElement)
        qfw_os_mem_free_tracked(adapter->WfdElement);
    adapter->WfdElement = copy;
    adapter->WfdElementLength = copy ? q->Length : 0;
    return NDIS_STATUS_SUCCESS;
}

// Words of a lower-MAC statistics record copied to reply offsets; a source
// offset the record does not hold reads as 0.
struct stat_copy {
    USHORT To;
    USHORT From;
};
const stat_copy STATS2_COPY[] = {
    {8, 316},   {12, 304},  {16, 312},  {20, 320},  {24, 308},  {28, 340},  {36, 292}, {40, 300},
    {44, 276},  {48, 296},  {52, 336},  {56, 356},  {60, 352},  {64, 344},  {68, 348}, {80, 136},
    {84, 24},   {88, 96},   {92, 164},  {96, 88},   {104, 28},  {108, 168}, {112, 32}, {120, 0},
    {128, 20},  {132, 392}, {148, 132}, {156, 120}, {160, 8},   {164, 124}, {180, 156}, {184, 128},
};
const USHORT SIGNED_BYTES[14] = {2309, 2310, 2311, 2308, 2312, 2313, 2314, 2316, 2317, 2318, 2315, 2319, 2320, 2321};

ULONG stats_word(const wyn_dev_stats *stats, ULONG offset)
{
    if (!stats || offset + 4 > sizeof *stats)
        return 0;
    ULONG v;
    std::memcpy(&v, reinterpret_cast<const UCHAR *>(stats) + offset, 4);
    return v;
}

NDIS_STATUS device_stats(MP_PORT *port, NDIS_OID oid, MP_QUERY *q)
{
    NDIS_STATUS s;
    ULONG size = oid == DEV_STATS ? 16 : oid == DEV_STATS2 ? 188 : 56;
    if (MpQueryShort(q, size, size, &s, NDIS_STATUS_BUFFER_OVERFLOW))
        return s;
    std::memset(q->Buffer, 0, size);
    if (oid == DEV_STATS) {
        MpPut32(q->Buffer + 12, stats_word(wyn_hw_get_dev_stats(port->HwDevice), 36));
    } else if (oid == DEV_STATS2) {
        const wyn_dev_stats *stats = wyn_hw_get_dev_stats2(port->HwDevice);
        for (const stat_copy &c : STATS2_COPY)
            MpPut32(q->Buffer + c.To, stats_word(stats, c.From));
    } else {
        const wyn_dev_stats *stats = wyn_hw_get_dev_stats(port->HwDevice);
        for (ULONG i = 0; i < 14; ++i) {
            ULONG at = SIGNED_BYTES[i];
            CHAR v = stats && at < sizeof *stats ? reinterpret_cast<const CHAR *>(stats)[at] : 0;
            MpPut32(q->Buffer + 4 * i, static_cast<ULONG>(static_cast<LONG>(v)));
        }
    }
    *q->Written = size;
    return NDIS_STATUS_SUCCESS;
}

void add64(UCHAR *p, ULONGLONG v) { MpPut64(p, MpGet64(p) + v); }

ULONGLONG record64(const UCHAR *record, ULONG offset) { return record ? ieee80211_stat64_get(record, offset) : 0; }

// One PHY's counters, an HT PHY summing every mode that maps to it.
void add_phy_counters(MP_ADAPTER *adapter, ieee80211com *ic, ULONG id, UCHAR *b)
{
    for (ULONG mode = 0; mode < MP_MAX_PHYS; ++mode) {
        bool mine = adapter->PhyTypes[id] == 7 ? adapter->PhyIdOfMode[mode] == static_cast<LONG>(id)
                                               : mode == adapter->PhyModeOfId[id];
        if (!mine)
            continue;
        const UCHAR *r = wlan_get_phy_stats(ic, mode);
        add64(b + 40, record64(r, 0));
        add64(b + 8, record64(r, 88));
        add64(b + 16, record64(r, 96));
    }
}
} // namespace

NDIS_STATUS MpQueryPrivateStatistics(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesWritten,
                                     ULONG *bytesNeeded)
{
    if (!buffer || length < PRIVATE_STATS) {
        *bytesNeeded = PRIVATE_STATS;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    auto *b = static_cast<UCHAR *>(buffer);
    std::memset(b, 0, PRIVATE_STATS);
    MP_ADAPTER *adapter = port->Adapter;
    UCHAR mib[WYN_MIB_STATS_LEN] = {};
    if (wyn_hw_get_mib_stats(port->HwDevice, mib, sizeof mib) == 0) {
        ULONG w1 = MpGet32(mib + 4), w2 = MpGet32(mib + 8);
        MpPut64(b + 56, w2);
        MpPut64(b + 64, w1);
        MpPut64(b + 48, ULONGLONG{w1} + w2);
        MpPut64(b + 72, w1);
        MpPut64(b + 104, MpGet32(mib + 12));
        MpPut64(b + 88, MpGet32(mib + 16));
    }
    ieee80211vap *vap = port->Vap;
    if (vap)
        MpPut64(b, record64(wlan_get_vap_stats(vap, 0), 56));
    if (port->Ic)
        for (ULONG id = 0; id < adapter->PhyCount && id < MP_MAX_PHYS; ++id)
            add_phy_counters(adapter, port->Ic, id, b);
    wyn_hw_sum_vap_queue_stats(port->HwDevice, b);
    if (vap && Port11IsConnected(port)) {
        ULONG kbps = wyn_hw_get_bss_node_stat1(vap);
        MpPut32(b + 196, Port11LinkSpeed(kbps));
    } else {
        MpPut32(b + 196, 0);
        MpPut64(b + 160, 0);
        MpPut64(b + 168, 0);
    }
    if (port->PortType == MP_PORT_TYPE_EXTSTA)
        Sta11FillAssociationCounters(port, b);
    *bytesWritten = PRIVATE_STATS;
    return NDIS_STATUS_SUCCESS;
}

namespace {
constexpr ULONG STATION_ADDRESSES_LEN = IEEE80211_VAP_PEER_ADDRS * 6;

// The addresses of the vap's stations, gathered afresh; the record is
// handed over once and starts empty for the next query.
NDIS_STATUS station_addresses(MP_PORT *port, ieee80211vap *vap, MP_QUERY *q)
{
    Port11CollectStationAddresses(port);
    qfw_os_spin_lock(&vap->vap_lock);
    std::memcpy(q->Buffer, vap->vap_peer_addrs, STATION_ADDRESSES_LEN);
    std::memset(vap->vap_peer_addrs, 0, sizeof vap->vap_peer_addrs);
    vap->vap_peer_addr_count = 0;
    qfw_os_spin_unlock(&vap->vap_lock);
    *q->Written = STATION_ADDRESSES_LEN;
    return NDIS_STATUS_SUCCESS;
}

// The first port's vap (in array order) holding a pending event record
// hands it over, once.
NDIS_STATUS vap_event_record(MP_ADAPTER *adapter, MP_QUERY *q)
{
    for (MP_PORT *p : adapter->PortList) {
        ieee80211vap *v = p ? p->Vap : nullptr;
        if (!v)
            continue;
        UCHAR *r = v->vap_event_record;
        const ULONG length = r[IEEE80211_VAP_EVENT_RECORD_SIZE - 1];
        if (!length)
            continue;
        if (!q->Buffer || q->Length < length) {
            *q->Needed = length;
            return NDIS_STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(q->Buffer, r, length);
        *q->Written = length;
        r[IEEE80211_VAP_EVENT_RECORD_SIZE - 1] = 0;
        return NDIS_STATUS_SUCCESS;
    }
    return STATUS_INVALID_DEVICE_STATE;
}

NDIS_STATUS query_private(MP_PORT *port, NDIS_OID oid, MP_QUERY *q)
{
    MP_ADAPTER *adapter = port->Adapter;
    wyn_hw_device *dev = port->HwDevice;
    ieee80211vap *vap = port->Vap;
    NDIS_STATUS s;
    switch (oid) {
    case BSS_RSSI:
        return vap ? MpStage32(q, static_cast<ULONG>(wyn_hw_get_bss_rssi2(vap))) : STATUS_INVALID_DEVICE_STATE;
    case RX_LINK_SPEED: return MpStage32(q, Port11GetRxLinkSpeed(port));
    case TX_LINK_SPEED: return MpStage32(q, Port11GetTxLinkSpeed(port));
    case PORT_BSS_RSSI: return MpStage32(q, static_cast<ULONG>(wyn_hw_get_port_bss_rssi(port)));
    case DESIRED_CHANNEL: return query_channel(q, vap ? wlan_get_desired_channel(vap, FALSE) : nullptr);
    case CURRENT_CHANNEL: return query_channel(q, vap ? wlan_get_current_channel(vap) : nullptr);
    case CHANNEL_LIST_EX: return MpQueryChannelListEx(port, q);
    case DEVICE_RECORD: return eeprom_string(port, q);
    case CWM_VALUES: return cwm_values(port, q);
    case STATION_ADDRESSES:
        if (MpQueryShort(q, STATION_ADDRESSES_LEN, STATION_ADDRESSES_LEN, &s, NDIS_STATUS_BUFFER_OVERFLOW))
            return s;
        return vap ? station_addresses(port, vap, q) : STATUS_INVALID_DEVICE_STATE;
    case POWER_STATE:
        return vap ? MpStage32(q, static_cast<ULONG>(wlan_sta_power_get_state(vap))) : STATUS_INVALID_DEVICE_STATE;
    case MP_OID_PRIV_REG_DOMAIN:
    case MP_OID_PRIV_REG_DOMAIN2: return MpQuery80211(port, OID_DOT11_CURRENT_REG_DOMAIN, q);
    case HW_INFO:
        if (MpQueryShort(q, 32, 32, &s, NDIS_STATUS_BUFFER_OVERFLOW))
            return s;
        return wyn_hw_get_hw_info(dev, q->Buffer, q->Length, q->Written, q->Needed);
    case COUNTRY_CODE:
        *q->Needed = 4;
        if (q->Length < 4)
            return NDIS_STATUS_BUFFER_OVERFLOW;
        std::memcpy(q->Buffer, port->Ic ? port->Ic->ic_country_record.ic_country_code : NO_COUNTRY, 3);
        q->Buffer[3] = 0;
        *q->Written = 4;
        return NDIS_STATUS_SUCCESS;
    case MP_OID_PRIV_TX_POWER_LIMIT:
        if (MpQueryShort(q, 4, 4, &s, NDIS_STATUS_INVALID_LENGTH))
            return s;
        return MpWrite32(q, vap ? wlan_get_param(vap, 12) / 2 : 0);
    case ROAMING_LEVEL:
        if (MpQueryShort(q, 4, 4, &s, NDIS_STATUS_INVALID_LENGTH))
            return s;
        if (port->PortType != MP_PORT_TYPE_EXTSTA)
            return STATUS_INVALID_DEVICE_STATE;
        {
            ULONG level = 0;
            s = Sta11QueryRoamingLevel(port, &level);
            return s == NDIS_STATUS_SUCCESS ? MpStage32(q, level) : s;
        }
    case STATE_FLAGS:
        if (MpQueryShort(q, 8, 8, &s, NDIS_STATUS_INVALID_LENGTH))
            return s;
        s = Sta11QueryFeature40(port, q->Buffer);
        *q->Written = 8;
        return s;
    case DEVICE_CAP27: {
        if (MpQueryShort(q, 4, 4, &s, NDIS_STATUS_BUFFER_OVERFLOW))
            return s;
        ULONG cap = 0;
        wyn_hw_get_device_cap27(dev, &cap);
        return MpWrite32(q, cap);
    }
    case LED_BLINK:
        if (MpQueryShort(q, 8, 8, &s, NDIS_STATUS_BUFFER_OVERFLOW))
            return s;
        return wyn_hw_led_blink(dev, TRUE, q->Buffer, q->Length, q->Written, q->Needed);
    case POWER_SAVE_MODE:
        if (port->PortType != MP_PORT_TYPE_EXTSTA)
            return STATUS_INVALID_DEVICE_STATE;
        if (MpQueryShort(q, 4, 4, &s, NDIS_STATUS_BUFFER_OVERFLOW))
            return s;
        return MpWrite32(q, adapter->PowerSaveModeWord);
    case CHAIN_RSSI: {
        if (MpQueryShort(q, 28, 28, &s, NDIS_STATUS_BUFFER_OVERFLOW))
            return s;
        ULONG rssi[7] = {};
        if (vap)
            wyn_hw_get_bss_chain_rssi(vap, rssi);
        for (ULONG i = 0; i < 7; ++i)
            MpPut32(q->Buffer + 4 * i, rssi[i]);
        *q->Written = 28;
        return NDIS_STATUS_SUCCESS;
    }
    case DEV_STATS:
    case DEV_STATS2:
    case DEV_SIGNED_STATS: return device_stats(port, oid, q);
    case SCAN: return MpSetScanRequest(port, q->Buffer, q->Length, q->Written, q->Needed, 0);
    case BSS_LIST: return MpQueryEnumBssList(port, q->Buffer, q->Length, q->Written, q->Needed);
    case VAP_PARAM27:
    case VAP_PARAM28:
        if (MpQueryShort(q, 1, 1, &s, NDIS_STATUS_BUFFER_OVERFLOW))
            return s;
        q->Buffer[0] = static_cast<UCHAR>(vap ? wlan_get_param(vap, oid == VAP_PARAM27 ? 27 : 28) : 0);
        *q->Written = 1;
        return NDIS_STATUS_SUCCESS;
    case SIGNAL_DBM:
        return MpStage32(q, static_cast<ULONG>(wyn_hw_get_port_bss_rssi(port) + wyn_hw_get_min_rssi(dev)));
    case MP_OID_PRIV_EXTENSION_QUERY:
        // An inner set's bytes read are this query's bytes written.
        return MpNicSpecificExtensionRequest(port, q->Buffer, q->Length, q->Length, q->Written, q->Written,
                                             q->Needed);
    case NOTHING: return NDIS_STATUS_SUCCESS;
    case PKTLOG_START: return wyn_hw_pktlog_start(dev);
    case PKTLOG_HDR:
    case PKTLOG_BUF: {
        // The lower MAC refuses a buffer smaller than its header or ring
        // with an invalid-parameter code; the caller learns the size it
        // needs only from a short-buffer status.
        const int st = oid == PKTLOG_HDR
                           ? wyn_hw_pktlog_read_hdr(dev, q->Buffer, q->Length, q->Needed, q->Written)
                           : wyn_hw_pktlog_read_buf(dev, q->Buffer, q->Length, q->Needed, q->Written);
        if (st == static_cast<int>(STATUS_INVALID_PARAMETER) && *q->Needed > q->Length)
            return NDIS_STATUS_INVALID_LENGTH;
        return st;
    }
    case CHANNEL_LIST: return MpQueryChannelList(port, q->Buffer, q->Length, q->Written, q->Needed);
    case MP_OID_PRIV_CHAIN_MASK: return MpSetPrivateOid(port, oid, q->Buffer, q->Length, q->Written, q->Needed);
    case HANG_COUNTERS: return hang_counters(port, q);
    case BSS_LIST_SUPPRESS:
    case BSS_LIST_RESTORE:
        port->BssListSuppress = oid == BSS_LIST_SUPPRESS;
        return MpQueryEnumBssList(port, q->Buffer, q->Length, q->Written, q->Needed);
    case TEST_SWITCH_ON:
    case TEST_SWITCH_OFF:
        if (port->Ic) {
            port->Ic->ic_adhoc_ap_mode = oid == TEST_SWITCH_ON;
            port->Ic->ic_adhoc_ap = oid == TEST_SWITCH_ON;
        }
        return NDIS_STATUS_SUCCESS;
    case VAP_EVENT_RECORD: return vap_event_record(adapter, q);
    case ANTENNA_STATE: return wyn_hw_antcfg_get_state(dev, q->Buffer, q->Length, q->Written, q->Needed);
    case MGMT_HISTORY_CLEAR: return MpStage32(q, static_cast<ULONG>(wyn_hw_clear_mgmt_history(vap)));
    case WFD_PEER_IES: return wfd_peer_ies(port, q);
    case PRIVATE_STATISTICS: return MpQueryPrivateStatistics(port, q->Buffer, q->Length, q->Written, q->Needed);
    case LINK_INFO: return MpQueryLinkInfo(port, q);
    case BUS_DATA: return query_bus_data(port, q);
    case NETWORK_LIST: return MpPrivateNetworkList(port, q->Buffer, q->Length, q->Written, q->Needed);
    case NETWORK_LIST_RESULT: return MpQueryNetworkListResult(port, q->Buffer, q->Length);
    case ADAPTER_ADDRESS:
        // The adapter's kernel address is nobody's business: the answer is 0.
        if (MpQueryShort(q, 4, 4, &s, NDIS_STATUS_BUFFER_OVERFLOW))
            return s;
        MpPut32(q->Buffer, 0);
        return NDIS_STATUS_SUCCESS;
    case LED_GPIO:
        if (MpQueryShort(q, 4, 4, &s, NDIS_STATUS_INVALID_LENGTH))
            return s;
        return MpStage32(q, static_cast<ULONG>(wyn_hw_led_gpio_set(dev, static_cast<int>(MpGet32(q->Buffer)))));
    case RFKILL: return MpStage32(q, static_cast<ULONG>(wyn_hw_update_rfkill_state(dev)));
    case WFD_SWITCH: return wfd_element_switch(port, q);
    case WFD_ELEMENT: return wfd_element(port, q);
    case OID_WYN_PREPARE_OS_SHUTDOWN: return MpPrepareOsShutdown(port, q->Buffer, q->Length);
    case KEEPALIVE_SET: return keepalive_set(port, q);
    case KEEPALIVE_IN_USE: return keepalive_in_use(port, q);
    case GTK_SET: {
        if (MpQueryShort(q, 6, 6, &s, NDIS_STATUS_BUFFER_OVERFLOW))
            return s;
        // The lower MAC keeps eight bytes: as many as the buffer gives, the
        // rest zero, never read past it.
        UCHAR rekey[8] = {};
        std::memcpy(rekey, q->Buffer, q->Length < sizeof rekey ? q->Length : sizeof rekey);
        if (wyn_hw_wow_set_gtk_data(dev, rekey) != NDIS_STATUS_SUCCESS)
            return NDIS_STATUS_NOT_SUPPORTED;
        *q->Written = 6;
        return NDIS_STATUS_SUCCESS;
    }
    case GTK_CLEAR:
        return wyn_hw_wow_clear_gtk_data(dev) == NDIS_STATUS_SUCCESS ? NDIS_STATUS_SUCCESS
                                                                     : NDIS_STATUS_NOT_SUPPORTED;
    case GTK_PRESENT: {
        if (MpQueryShort(q, 4, 4, &s, NDIS_STATUS_BUFFER_OVERFLOW))
            return s;
        ULONG present = 0;
        if (wyn_hw_wow_gtk_present(dev, &present) != NDIS_STATUS_SUCCESS)
            return NDIS_STATUS_NOT_SUPPORTED;
        return MpWrite32(q, present);
    }
    case PM_PARAMS_SET: return pm_params_set(port, q);
    case PM_OFFLOAD_ADD: return pm_offload_add(port, q);
    case PM_CAPS: return pm_caps(port, q);
    case PM_PARAMS_QUERY: return pm_params_query(port, q);
    case PM_OFFLOAD_GET: return pm_offload_get(port, q);
    case PM_PATTERNS: return pm_patterns(port, q);
    case WAKE_REASON: return wake_reason(port, q);
    case PM_OFFLOAD_REMOVE: return pm_offload_remove(port, q);
    case FEATURE_BIT: return feature_bit(port, q);
    case WFD_OPERATING_CHANNEL: return MpSetWfdOperatingChannel(port, q->Buffer, q->Length, q->Written, q->Needed);
    case CHANNEL_FOLLOW_TIME: return MpSetChannelFollowTime(port, q->Buffer, q->Length, q->Written, q->Needed);
    case AMP_RATES: return amp_rates(port, q);
    case AMP_CHANNELS:
    case AMP_REGULATORY:
        if ((adapter->Flags & MP_ADAPTER_RADIO_OFF) && oid == AMP_CHANNELS)
            return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
        // Other ports answer nothing.
        if (port->PortType != MP_PORT_TYPE_AMP)
            return NDIS_STATUS_SUCCESS;
        if (!q->Buffer)
            q->Length = 0;
        if (oid == AMP_CHANNELS) {
            ULONG len = q->Length;
            s = Amp11QueryChannelList(port, q->Buffer, &len);
            if (s == NDIS_STATUS_SUCCESS)
                *q->Written = len;
            else if (s == NDIS_STATUS_BUFFER_OVERFLOW)
                *q->Needed = len;
            return s;
        }
        if (MpQueryShort(q, AMP11_REGULATORY_QUERY, AMP11_REGULATORY_QUERY, &s, NDIS_STATUS_BUFFER_OVERFLOW))
            return s;
        s = Amp11QueryRegulatoryInfo(port, q->Buffer);
        *q->Written = AMP11_REGULATORY_QUERY;
        return s;
    case AMP_PHY_TYPES: return MpQuery80211(port, OID_DOT11_SUPPORTED_PHY_TYPES, q);
    case AMP_RSN_IE: return rsn_element(port, q);
    case AMP_LINK_INFO: {
        MP_PORT *amp = Port11FindAmpPort(adapter);
        if (!amp)
            return STATUS_INVALID_DEVICE_STATE;
        if (MpQueryShort(q, 10, 4, &s, NDIS_STATUS_BUFFER_OVERFLOW))
            return s;
        return Amp11QueryLinkInfo(amp, q->Buffer, q->Length, q->Written, q->Needed);
    }
    default: return NDIS_STATUS_INVALID_OID;
    }
}
} // namespace

NDIS_STATUS MpQueryPrivateOid(MP_PORT *port, NDIS_OID oid, MP_QUERY *q)
{
    if (oid < 0xFF000000u)
        return NDIS_STATUS_INVALID_OID;
    return query_private(port, oid, q);
}

// ---- Channel list ---------------------------------------------------------------------------------
// Header (object header, list bytes used, list bytes needed), then the
// current channel's index, the count and the entries.
NDIS_STATUS MpQueryChannelList(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesWritten, ULONG *bytesNeeded)
{
    constexpr ULONG MIN = 16;
    if (!buffer || length < MIN) {
        *bytesNeeded = MIN;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    auto *b = static_cast<UCHAR *>(buffer);
    ieee80211com *ic = port->Ic;
    ULONG count = ic && ic->ic_nchans > 0 ? static_cast<ULONG>(ic->ic_nchans) : 0;
    if (count > IEEE80211_CHAN_MAX)
        count = IEEE80211_CHAN_MAX;
    ULONG list = count * CHANNEL_ENTRY + 8;
    MpPutObjectHeader(b, 16);
    if (LIST_HEAD + list > length) {
        MpPut32(b + 4, 0);
        MpPut32(b + 8, list);
        *bytesWritten = LIST_HEAD;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const ieee80211_channel *current = port->Vap ? wlan_get_current_channel(port->Vap) : nullptr;
    ULONG index = 0xFFFFFFFF;
    UCHAR *e = b + LIST_HEAD + 8;
    for (ULONG i = 0; i < count; ++i, e += CHANNEL_ENTRY) {
        const ieee80211_channel *c = &ic->ic_channels[i];
        if (current && index == 0xFFFFFFFF && c->chan_freq == current->chan_freq &&
            c->chan_flags == current->chan_flags)
            index = i;
        put_channel(e, c);
    }
    MpPut32(b + 4, list);
    MpPut32(b + 8, list);
    MpPut32(b + LIST_HEAD, index);
    MpPut32(b + LIST_HEAD + 4, count);
    *bytesWritten = list + LIST_HEAD;
    return NDIS_STATUS_SUCCESS;
}

// ---- Private network-list offload -------------------------------------------------------------------
NTSTATUS MpCreateNamedEvents(MP_PORT *port)
{
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG i = 0; i < 4; ++i) {
        if (port->NamedEvents[i])
            continue;
        WCHAR text[80];
        const char *name = NAMED_EVENTS[i];
        USHORT n = 0;
        while (name[n] && n < 79) {
            text[n] = static_cast<WCHAR>(name[n]);
            ++n;
        }
        UNICODE_STRING u{static_cast<USHORT>(n * sizeof(WCHAR)), static_cast<USHORT>(sizeof text), text};
        HANDLE handle = nullptr;
        PKEVENT event = IoCreateSynchronizationEvent(&u, &handle);
        if (!event) {
            result = STATUS_INSUFFICIENT_RESOURCES;
            continue;
        }
        KeClearEvent(event);
        port->NamedEvents[i] = handle;
        port->NamedEventObjects[i] = event;
    }
    return result;
}

NDIS_STATUS MpPrivateNetworkList(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded)
{
    MP_ADAPTER *adapter = port->Adapter;
    const UCHAR *group0 = MpGetRegistryGroup(adapter, 0);
    bool enabled = NdisGetVersion() >= MP_NDIS_VERSION_6_20 && group0 &&
                   MpGet32(group0 + MP_REG0_NETWORK_LIST_OFFLOAD) != 0;
    if (!enabled)
        return NDIS_STATUS_SUCCESS;
    if (!buffer || length < NETWORK_LIST_MIN) {
        *bytesNeeded = NETWORK_LIST_MIN;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const auto *b = static_cast<const UCHAR *>(buffer);
    ULONG count = MpGet32(b);
    if (count > NETWORK_MAX)
        count = NETWORK_MAX;
    // Every entry taken must lie inside the caller's buffer.
    ULONG need = 4 + count * NETWORK_ENTRY;
    if (need > length) {
        *bytesNeeded = need;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    auto *list = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, NETWORK_LIST_SIZE,
                                                               NETWORK_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!list)
        return STATUS_INSUFFICIENT_RESOURCES;
    MpCreateNamedEvents(port);
    std::memset(port->NetworkListResult, 0, sizeof port->NetworkListResult);
    std::memset(list, 0, NETWORK_LIST_SIZE);
    MpPutObjectHeader(list, NETWORK_LIST_HEAD);
    MpPut32(list + 4, 4);      // flags
    MpPut32(list + 8, 60);     // fast scan period
    MpPut32(list + 12, 30);    // fast scan iterations
    MpPut32(list + 16, 1800);  // slow scan period
    MpPut32(list + 20, count);
    if (count)
        std::memcpy(list + NETWORK_LIST_HEAD, b + 4, count * NETWORK_ENTRY);
    NDIS_STATUS s = MpOffloadNetworkList(port, list, NETWORK_LIST_SIZE, bytesRead, bytesNeeded);
    qfw_os_mem_free_tracked(list);
    return s;
}

NDIS_STATUS MpQueryNetworkListResult(MP_PORT *port, PVOID buffer, ULONG length)
{
    if (!buffer || length < NETWORK_RESULT)
        return NDIS_STATUS_INVALID_LENGTH;
    auto *b = static_cast<UCHAR *>(buffer);
    MpPut32(b, port->NetworkListResult[0]);
    MpPut32(b + 4, 1);
    for (ULONG i = 0; i < 137; ++i)
        MpPut32(b + 8 + 4 * i, port->NetworkListResult[1 + i]);
    return NDIS_STATUS_SUCCESS;
}
