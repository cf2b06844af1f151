// The settings block read from the registry at Initialize, the parameter rows
// that describe it, and their reader and writer.
#pragma once
#include <cstddef>
#include "platform/ndis.h"
#include "platform/ndis_config.h"

struct MP_ADAPTER;

// Seven groups at fixed places; each consumer reads its own group.
struct MP_REG_INFO {
    UCHAR Group0[244]; // general adapter settings
    UCHAR Group1[12];  // soft-AP port
    UCHAR Group2[108]; // station port and port initialisation
    UCHAR Group3[132]; // device-stack attach: upper-MAC device parameters
    UCHAR Group4[240]; // device-stack attach: lower-MAC settings; shutdown and power
    UCHAR Group5[220]; // device-stack attach: lower-MAC options
    UCHAR Group6[32];  // OID trace
};
static_assert(sizeof(MP_REG_INFO) == 988);
static_assert(offsetof(MP_REG_INFO, Group1) == 244 && offsetof(MP_REG_INFO, Group2) == 256 &&
              offsetof(MP_REG_INFO, Group3) == 364 && offsetof(MP_REG_INFO, Group4) == 496 &&
              offsetof(MP_REG_INFO, Group5) == 736 && offsetof(MP_REG_INFO, Group6) == 956);

constexpr ULONG MP_REG_GROUP_COUNT = 7;

// Kinds of parameter rows.
constexpr ULONG MP_REG_KIND_INTEGER = 0;         // NdisParameterInteger
constexpr ULONG MP_REG_KIND_HEX = 1;             // NdisParameterHexInteger
constexpr ULONG MP_REG_KIND_STRING = 2;          // text; only the writer knows it
constexpr ULONG MP_REG_KIND_TEXT = 3;            // text, NUL-terminated within the width
constexpr ULONG MP_REG_KIND_MAC_TEXT = 4;        // MAC address written as text
constexpr ULONG MP_REG_KIND_NETWORK_ADDRESS = 5; // NdisReadNetworkAddress
constexpr ULONG MP_REG_KIND_CUSTOM = 6;          // the row's converter

// The 8-bit text buffer of one value: 132 characters and the terminator.
constexpr ULONG MP_REG_TEXT_SIZE = 133;
// MpFormatMacText writes "XX-XX-XX-XX-XX-XX" and a NUL.
constexpr ULONG MP_MAC_TEXT_SIZE = 18;

// Converter of a custom row. Reading, it gets the value as 8-bit text and the
// NDIS_CONFIGURATION_PARAMETER, and stores into destination (width bytes).
// Writing, it is called with the destination as its text and an 8-bit buffer
// of MP_REG_TEXT_SIZE bytes as its registry value, and formats the
// destination into that buffer. Non-zero means success; a writer call that
// returns 0 skips the row.
typedef ULONG (*MP_REG_CONVERTER)(void *text, void *registryValue, void *destination, ULONG width);

// One parameter row.
struct MP_REG_ENTRY {
    NDIS_STRING KeyName;
    ULONG Kind;
    ULONG Destination; // byte position inside the group
    ULONG Width;       // 1, 2 or 4 for integers; the buffer size for texts and addresses
    ULONG Default;     // missing, wrong type or out of range
    ULONG Minimum;     // unsigned bounds
    ULONG Maximum;
    const char *DefaultText; // text kinds, when the key is missing
    MP_REG_CONVERTER Converter;
};

// Where each group sits in the block and the rows that fill it.
struct MP_REG_GROUP {
    ULONG Position;
    ULONG Size;
    const MP_REG_ENTRY *Rows;
    ULONG RowCount;
};
extern const MP_REG_GROUP g_MpRegGroups[MP_REG_GROUP_COUNT];

// ---- Positions other code reads (the row tables hold every key and default) ---------------------
// Group 0: general settings (Initialize copies them into the adapter). The USB
// transport keeps the positions of its own settings (Mp_KmdfUsb.h).
constexpr ULONG MP_REG0_RECEIVE_BUFFERS = 0; // 32-bit, receive buffer count
constexpr ULONG MP_REG0_TRANSMIT_BUFFERS = 4; // 32-bit, transmit descriptor count
constexpr ULONG MP_REG0_RADIO_STATE = 8; // 32-bit, radio-switch state word
constexpr ULONG MP_REG0_RADIO_POLL_PERIOD = 12; // 32-bit, radio poll period, s
constexpr ULONG MP_REG0_ADAPTER_TIMER_PERIOD = 16; // 32-bit, adapter timer period, ms
constexpr ULONG MP_REG0_SEND_COMPLETE_DELAY = 20; // 32-bit, send completion delay switch
constexpr ULONG MP_REG0_MAX_VAP_PENDING_TX = 24; // 32-bit
constexpr ULONG MP_REG0_EAPOL_KEY4_DELAY = 28; // 32-bit
constexpr ULONG MP_REG0_REPORT_SEND_SUCCESS = 32; // 32-bit, report every send as successful
constexpr ULONG MP_REG0_SOFT_AP = 36; // 32-bit, soft-AP switch
constexpr ULONG MP_REG0_AMP = 40; // 32-bit, AMP switch
constexpr ULONG MP_REG0_AMP_OPTIONS = 44; // 32-bit, AMP option word; bit 0 control device
constexpr ULONG MP_REG0_WMI_TIMEOUT_LIMIT = 62; // 16-bit, WMI time-outs tolerated
constexpr ULONG MP_REG0_AMP_CHANNEL = 88; // 32-bit, AMP preferred channel
constexpr ULONG MP_REG0_AMP_ALT_INTERFACE = 92; // 8-bit, AMP alternate stack interface
constexpr ULONG MP_REG0_AMP_QUIET = 93; // 8-bit, AMP quiet
constexpr ULONG MP_REG0_WAPI = 96; // 32-bit, WAPI option word
constexpr ULONG MP_REG0_P2P = 100; // 32-bit, Wi-Fi Direct; turns on 104
constexpr ULONG MP_REG0_VIRTUAL_STATION = 104; // 32-bit, virtual station switch
constexpr ULONG MP_REG0_LEGACY_SOFT_AP = 108; // 32-bit, soft AP before NDIS 6.20
constexpr ULONG MP_REG0_SURPRISE_REMOVAL_OK = 112; // 32-bit
constexpr ULONG MP_REG0_STA_WHQL = 116; // 32-bit
constexpr ULONG MP_REG0_NETWORK_LIST_OFFLOAD = 120; // 32-bit, network-list offload
constexpr ULONG MP_REG0_INSTANT_CONNECT_DELAY = 124; // 32-bit
constexpr ULONG MP_REG0_SELECTIVE_SUSPEND = 144; // 32-bit
constexpr ULONG MP_REG0_SS_IDLE_TIMEOUT = 148; // 32-bit
constexpr ULONG MP_REG0_SUSPEND_SUPPORT = 152; // 32-bit, suspend support
constexpr ULONG MP_REG0_SKIP_SAME_CHANNEL = 156; // 32-bit, skip a change to the current channel
constexpr ULONG MP_REG0_AP_RESET_DELAY = 160; // 32-bit, AP reset delay, 0 = off
constexpr ULONG MP_REG0_CHANNEL_FOLLOW = 164; // 32-bit, channel-follow option
constexpr ULONG MP_REG0_CONTROL_DEVICE = 168; // 32-bit, control-device switch
constexpr ULONG MP_REG0_AP_START_DELAY = 172; // 32-bit, AP-start delay option
constexpr ULONG MP_REG0_BAND_SELECTION = 176; // 16-bit, band selection
constexpr ULONG MP_REG0_WFD_PREFER_CHANNEL_TIMEOUT = 178; // 16-bit
constexpr ULONG MP_REG0_P2P_CERTIFICATION = 180; // 32-bit
constexpr ULONG MP_REG0_P2P_CLIENT_BMISS = 188; // 32-bit
constexpr ULONG MP_REG0_USB_BMISS = 192; // 32-bit
constexpr ULONG MP_REG0_PAUSE_TIMEOUT = 196; // 32-bit
constexpr ULONG MP_REG0_SEND_STALL = 200; // 32-bit, send-stall switch
constexpr ULONG MP_REG0_SEND_STALL_TRUE_THRESHOLD = 204; // 16-bit, send-stall TRUE threshold
constexpr ULONG MP_REG0_SEND_STALL_RESET_THRESHOLD = 206; // 16-bit, send-stall reset threshold
constexpr ULONG MP_REG0_NETWORK_ADDRESS = 208; // 6-byte address, configured address, as text
constexpr ULONG MP_REG0_SMBIOS = 215; // 8-bit
constexpr ULONG MP_REG0_PM_CONFIG = 216; // 32-bit
constexpr ULONG MP_REG0_IDLE_CONFIG = 220; // 32-bit
constexpr ULONG MP_REG0_MSI = 224; // 32-bit
constexpr ULONG MP_REG0_WAKE_RELOAD = 228; // 32-bit, reload firmware at wake
constexpr ULONG MP_REG0_WAKE_SETTLE_DELAY = 234; // 16-bit, wake settle delay, ms
constexpr ULONG MP_REG0_FIRMWARE_REBOOT = 236; // 32-bit, firmware-reboot switch
constexpr ULONG MP_REG0_HANG_DETECTOR = 240; // 32-bit, hang detector switch

// Group 1: soft-AP settings, three 32-bit words.
constexpr ULONG MP_REG1_AP_FLAG = 0; // 32-bit, AP flag
constexpr ULONG MP_REG1_AP_CHANNEL = 4; // 32-bit
constexpr ULONG MP_REG1_AP_PHY_MODE = 8; // 32-bit

// Group 2: station scan and roam settings, 27 32-bit words.
constexpr ULONG MP_REG2_ROAMING_LEVEL = 0; // 32-bit, roaming level
constexpr ULONG MP_REG2_CUSTOM_RSSI_A = 4; // 32-bit, custom 5 GHz RSSI
constexpr ULONG MP_REG2_CUSTOM_RSSI_B = 8; // 32-bit, custom 2.4 GHz OFDM RSSI
constexpr ULONG MP_REG2_CUSTOM_RSSI_C = 12; // 32-bit, custom CCK RSSI
constexpr ULONG MP_REG2_CUSTOM_RATE_A = 16; // 32-bit, custom 5 GHz rate, kb/s
constexpr ULONG MP_REG2_CUSTOM_RATE_B = 20; // 32-bit, custom 2.4 GHz OFDM rate
constexpr ULONG MP_REG2_CUSTOM_RATE_C = 24; // 32-bit, custom CCK rate
constexpr ULONG MP_REG2_ROAM_WHILE_CONNECTED = 40; // 32-bit, roam while connected
constexpr ULONG MP_REG2_LAST_SCAN_TIME_STAMPS = 44; // 32-bit, BSS time stamps from the last scan
constexpr ULONG MP_REG2_PERIODIC_SCAN = 48; // 32-bit
constexpr ULONG MP_REG2_CCX = 52; // 32-bit, CCX switch
constexpr ULONG MP_REG2_SCAN_PERIOD = 56; // 32-bit, scan period, s
constexpr ULONG MP_REG2_MIN_SCAN_INTERVAL = 60; // 32-bit, minimum scan interval, s
constexpr ULONG MP_REG2_SCAN_IDLE_TIME = 64; // 32-bit, scan idle time, ms
constexpr ULONG MP_REG2_CCX_NEIGHBOUR_ROAMING = 68; // 32-bit, roams may use the CCX neighbour list
constexpr ULONG MP_REG2_RSSI_OFFSET = 80; // 32-bit, RSSI offset, signed
constexpr ULONG MP_REG2_SCAN_MODE = 84; // 32-bit
constexpr ULONG MP_REG2_SCAN_FLAGS = 88; // 32-bit
constexpr ULONG MP_REG2_SCAN_MAX_TIME = 92; // 32-bit
constexpr ULONG MP_REG2_SCAN_MAX_OFFCHANNEL = 96; // 32-bit
constexpr ULONG MP_REG2_SCAN_CHANNELS = 100; // 32-bit
constexpr ULONG MP_REG2_SCAN_BESIDE_WFD = 104; // 32-bit, scans beside Wi-Fi Direct

// Group 3: upper-MAC device parameters.
constexpr ULONG MP_REG3_INTERFACE1_OPTION = 12; // 8-bit, interface id 1 may be handed out
constexpr ULONG MP_REG3_HT_OPTION = 13; // 8-bit, HT option byte
constexpr ULONG MP_REG3_SHORT_PREAMBLE = 14; // 8-bit
constexpr ULONG MP_REG3_NO_AUTO_SCAN = 69; // 8-bit, the station scans on its own only when it must
constexpr ULONG MP_REG3_SOFT_AP_UAPSD = 81; // 8-bit, soft-AP U-APSD
constexpr ULONG MP_REG3_GO_UAPSD = 82; // 8-bit, group-owner U-APSD
constexpr ULONG MP_REG3_HT20 = 83; // 8-bit, HT20
constexpr ULONG MP_REG3_START_CHANNEL = 86; // 8-bit, start channel preference
constexpr ULONG MP_REG3_VOICE_AIFS1 = 122; // 8-bit, the voice queue runs with AIFS 1

// Group 4: lower-MAC settings; these bytes are also read by shutdown, power,
// the OID handlers and the AMP start.
constexpr ULONG MP_REG4_HT_ENABLE = 154; // 8-bit, 802.11n rates and channels
constexpr ULONG MP_REG4_LONG_RETRY = 146; // 8-bit, hardware-layer default long retry limit
constexpr ULONG MP_REG4_SHORT_RETRY = 147; // 8-bit, hardware-layer default short retry limit
constexpr ULONG MP_REG4_SHOW_DYNAMIC_TX_RATE = 83; // 8-bit, the station reports its link speed as it changes
constexpr ULONG MP_REG4_BUS_CONFIG_ADJUST = 158; // 8-bit, bus configuration adjustment at attach
constexpr ULONG MP_REG4_WAKE_AT_SHUTDOWN_A = 161; // 8-bit, wake at shutdown, first switch
constexpr ULONG MP_REG4_SKIP_AP_WHEN_ARMED = 163; // 8-bit, skip AP ports once wake is armed
constexpr ULONG MP_REG4_WAKE_AT_SHUTDOWN_B = 166; // 8-bit, wake at shutdown, second switch
constexpr ULONG MP_REG4_AMP_STACK_NAME = 200; // 40-byte text, Bluetooth stack device name

// Group 5: hardware-layer options, all 32-bit unless said otherwise.
constexpr ULONG MP_REG5_ANI_ENABLE = 0; // adaptive noise immunity
constexpr ULONG MP_REG5_NOISE_IMMUNITY_LEVEL = 4;
constexpr ULONG MP_REG5_OFDM_TRIG_HIGH = 8; // OFDM PHY errors per second, upper and lower trigger
constexpr ULONG MP_REG5_OFDM_TRIG_LOW = 12;
constexpr ULONG MP_REG5_CCK_TRIG_HIGH = 16; // CCK PHY errors per second, upper and lower trigger
constexpr ULONG MP_REG5_CCK_TRIG_LOW = 20;
constexpr ULONG MP_REG5_FIRST_STEP_LEVEL = 24;
constexpr ULONG MP_REG5_SPUR_IMMUNITY_LEVEL = 28;
constexpr ULONG MP_REG5_OFDM_WEAK_SIGNAL = 32; // OFDM weak-signal detection on
constexpr ULONG MP_REG5_CCK_WEAK_SIGNAL = 36; // CCK weak-signal threshold
constexpr ULONG MP_REG5_PCIE_CLOCK_REQ = 96; // 8-bit, PCI Express clock request
constexpr ULONG MP_REG5_PCIE_POWER_SAVE = 100; // 8-bit, PCI Express power-save mode
constexpr ULONG MP_REG5_PCIE_SERDES_WRITE = 102; // 8-bit, SerDes programmed at power off too
constexpr ULONG MP_REG5_RSSI_THR_HIGH = 168; // ANI signal thresholds (0-127)
constexpr ULONG MP_REG5_RSSI_THR_LOW = 172;
// Bit 0 of the 16-bit bus configuration word at offset 82, as a 32-bit
// value (no row: written after the groups are read).
constexpr ULONG MP_REG5_BUS_CONFIG_BIT = 120;
constexpr ULONG MP_REG_BUS_CONFIG_OFFSET = 82;

// Group 5: the lower MAC's pre-distortion training switch (8-bit).
constexpr ULONG MP_REG5_PAPRD_ENABLE = 108;

// Group 6: trace words.
constexpr ULONG MP_REG6_OID_TRACE = 0; // 32-bit, OID trace level

// ---- Block, reader and writer -------------------------------------------------------------------
NTSTATUS MpAllocateRegistryBlock(NDIS_HANDLE ndisHandle, MP_REG_INFO **block);
void MpFreeRegistryBlock(MP_REG_INFO *block);
// Address of a group inside the adapter's block; null for an unknown group or
// an adapter without a block.
UCHAR *MpGetRegistryGroup(MP_ADAPTER *adapter, ULONG group);

// Reads every group into the adapter's block (defaults for whatever is
// missing), then applies the fix-ups of groups 5 and 3.
void MpReadRegistry(MP_ADAPTER *adapter);
// Reads the rows of one group; a null configuration handle gives every row
// its default.
void MpReadRegistryGroup(NDIS_HANDLE configurationHandle, UCHAR *group, const MP_REG_ENTRY *rows,
                         ULONG rowCount);
// Writes every row of a group back. Fails only when the configuration cannot
// be opened; single rows that fail are not reported.
NDIS_STATUS MpWriteRegistry(NDIS_HANDLE ndisHandle, const UCHAR *group, const MP_REG_ENTRY *rows,
                            ULONG rowCount);

// FALSE only while group 2 holds the default custom roam thresholds
// (24, 24, 24, 24000, 9000, 5000 at positions 4 to 24); TRUE otherwise, that
// is when the thresholds were configured. An adapter without a block answers
// FALSE, so that nothing is copied from it.
BOOLEAN MpRegistryIsDefaultGroup2(MP_ADAPTER *adapter);

// ---- Helpers ------------------------------------------------------------------------------------
// Stores the low 1, 2 or 4 bytes of value; any other width stores nothing.
void MpStoreRegistryValue(void *destination, ULONG width, ULONG value);
// Parses at most length characters of MAC text into 6 bytes: pairs of
// hexadecimal digits, optionally separated by ':', '-' or '.'; a separator or
// the end of the text after a single digit closes that byte. TRUE only when
// 6 bytes were parsed.
BOOLEAN MpParseMacText(const char *text, ULONG length, UCHAR *mac);
// "XX-XX-XX-XX-XX-XX" in upper case, NUL-terminated (text holds
// MP_MAC_TEXT_SIZE bytes); *length = 17.
void MpFormatMacText(const UCHAR *mac, char *text, ULONG *length);
// Bounded copies; the destination is always NUL-terminated. A copy that had
// to be cut returns STATUS_BUFFER_OVERFLOW. A destination size of 0 or a
// size or source length of 2^31-1 or more is refused with
// STATUS_INVALID_PARAMETER (and an empty destination when it has room).
NTSTATUS MpCopyText(char *destination, SIZE_T destinationSize, const char *source);
NTSTATUS MpCopyTextN(char *destination, SIZE_T destinationSize, const char *source,
                     SIZE_T sourceLength);
// Base-10 text to integer; TRUE on success.
BOOLEAN MpTextToDecimal(const char *text, ULONG *value);

// Converters of the custom rows.
// "TransmitRateSet": legacy rates in 500 kb/s units, separated by ',' or ' '
// ("2,4,11,22"), as a mask: bit n for the nth rate of 2, 4, 11, 22, 12, 18,
// 24, 36, 48, 72, 96, 108.
ULONG MpRegConvertRateSet(void *text, void *registryValue, void *destination, ULONG width);
// "TransmitRetrySet": up to four retry counts of 0 to 15 ("4,4,2,2"), one a
// byte; a 4-byte destination.
ULONG MpRegConvertRetrySet(void *text, void *registryValue, void *destination, ULONG width);
