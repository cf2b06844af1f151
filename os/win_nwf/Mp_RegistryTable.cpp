// The registry parameter rows, one table per settings group, and the group
// table that places each group in MP_REG_INFO. Every key, position, width,
// default and bound of the driver's settings lives here.
#include <cstddef>
#include "os/win_nwf/Mp_Registry.h"

namespace {

// Builds a key name as three values: its length in bytes without the terminator, its length with
// it, and a pointer to the characters. Putting the empty u"" in front of the argument makes the
// joined literal UTF-16, so rows can spell their keys as ordinary strings; the argument has to be
// a literal, not a variable. For "ccode", sizeof gives 6 * 2 = 12, so the row holds 10, 12 and the
// pointer. The const_cast only drops const, so it compiles only where WCHAR is the literal's own
// character type. The buffer is still a literal and must not be written through this pointer.
#define KEY(s) {sizeof(u"" s) - sizeof(WCHAR), sizeof(u"" s), const_cast<WCHAR *>(u"" s)}
// Fills one row by position, so the order of the values has to follow the fields of MP_REG_ENTRY:
// key, kind, position, width, default, low bound, high bound, default text, converter. The last
// two stay null for numbers. A position is a byte offset from the start of the group's own
// structure, and the width is in bytes: in group 3 the one-byte row at 114 is followed by a
// four-byte row at 116, which leaves byte 115 without a row. Until the #undef after the last table
// this macro also hides the Windows type INT, so nothing in between can use that type.
#define INT(pos, width, key, def, lo, hi) \
    {KEY(key), MP_REG_KIND_INTEGER, pos, width, def, lo, hi, nullptr, nullptr}
// Takes the same arguments as INT and differs only in the kind it stores. It serves values that
// read best as bits: txChainMask has the bounds 0 to 0x7, which leaves room for three mask bits,
// and AdhocModeSelect defaults to 0x1FFFF, the low 17 bits set. A key can have rows in several
// groups, each with its own position, width, default and bounds. AdhocModeSelect sits at 108 in
// group 3 and at 32 in group 4, so a new default has to be entered in both rows or the two groups
// will start from different values.
#define HEX(pos, width, key, def, lo, hi) \
    {KEY(key), MP_REG_KIND_HEX, pos, width, def, lo, hi, nullptr, nullptr}
// A text row has no numeric default or bounds, so those three fields are filled with zero and the
// default travels in the text pointer instead. Both rows that use it pass nullptr, meaning that
// they supply no default string. The width must leave the next row's bytes alone: in group 4
// "ccode" starts at 18 and the next row at 24, so six bytes lie between the two starts. Widening
// the text means moving the rows behind it, together with the structure they describe.
#define TEXT(pos, width, key, text) {KEY(key), MP_REG_KIND_TEXT, pos, width, 0, 0, 0, text, nullptr}
// The width is fixed at 6, the number of bytes in a MAC address, so the caller gives only the
// position and the key. The row carries no default and no converter. It is used once, for
// "NetworkAddress" in group 0; group 4 has a row for the same key, but of the NETADDR kind. The
// kind is all that separates the two macros, so swapping one for the other still compiles and
// changes only how the row is labelled for the code that reads it.
#define MACTEXT(pos, key) {KEY(key), MP_REG_KIND_MAC_TEXT, pos, 6, 0, 0, 0, nullptr, nullptr}
// This row also takes six bytes and has no default. In group 4 it starts at position 4 and so
// covers bytes 4 to 9, right up to the "GreenTx" row at 10. There is no spare byte between them,
// so moving either row means moving the other as well.
#define NETADDR(pos, key) {KEY(key), MP_REG_KIND_NETWORK_ADDRESS, pos, 6, 0, 0, 0, nullptr, nullptr}
// This is the one row macro that sets the last field, the converter function. It accepts a default
// but no bounds and stores zero for both, so a range cannot be given through it. Group 3 uses it
// for "TransmitRateSet" at 4 and "TransmitRetrySet" at 8, each four bytes wide and each with its
// own converter. A new converter needs the function type that the field in MP_REG_ENTRY declares,
// and it has to be declared before the table that names it.
#define CUSTOM(pos, width, key, def, conv) \
    {KEY(key), MP_REG_KIND_CUSTOM, pos, width, def, 0, 0, nullptr, conv}

// General adapter settings, copied into the adapter at Initialize.
const MP_REG_ENTRY kGroup0Rows[] = {
    INT(MP_REG0_RECEIVE_BUFFERS, 4, "*ReceiveBuffers", 256, 32, 2048),
    INT(MP_REG0_TRANSMIT_BUFFERS, 4, "*TransmitBuffers", 256, 32, 8832),
    INT(MP_REG0_RADIO_STATE, 4, "radioEnable", 1, 0, 1),
    INT(MP_REG0_RADIO_POLL_PERIOD, 4, "radioEnableInterval", 0, 0, 3600),
    INT(MP_REG0_ADAPTER_TIMER_PERIOD, 4, "watchdogPollingInterval", 0, 0, 60000),
    INT(MP_REG0_SEND_COMPLETE_DELAY, 4, "delayIndicateComplete", 0, 0, 1),
    INT(MP_REG0_MAX_VAP_PENDING_TX, 4, "maxVapPendingTxNBL", 128, 1, 4096),
    INT(MP_REG0_EAPOL_KEY4_DELAY, 4, "EapolKey4DelayMs", 0, 0, 1000),
    INT(MP_REG0_REPORT_SEND_SUCCESS, 4, "OverrideTxOk", 0, 0, 1),
    INT(MP_REG0_SOFT_AP, 4, "extapEnable", 0, 0, 1),
    INT(MP_REG0_AMP, 4, "ampEnable", 0, 0, 1),
    HEX(MP_REG0_AMP_OPTIONS, 4, "ampDbgWdmEnable", 0, 0, 0xFFFFFFFF),
    INT(48, 4, "isFennet", 0, 0, 1), // USB transport: USB device type
    INT(52, 1, "maxTxUrb", 8, 1, 32), // USB transport: USB transmit requests
    INT(53, 1, "maxRxUrb", 8, 1, 32), // USB transport: USB receive requests
    INT(54, 2, "maxTxStreamPkgNum", 20, 1, 20), // USB transport: frames per transfer; 20 fill 32 KB
    INT(56, 4, "txStreamL1PkgNumThr", 1000, 0, 1000000), // USB transport
    INT(60, 2, "txStreamL1AggNumThr", 5, 1, 20), // USB transport
    INT(MP_REG0_WMI_TIMEOUT_LIMIT, 2, "usbWmiRetry", 5, 1, 100),
    INT(MP_REG0_AMP_CHANNEL, 4, "ampSelChannel", 0, 0, 165),
    INT(MP_REG0_AMP_ALT_INTERFACE, 1, "ampGUID", 0, 0, 1),
    INT(MP_REG0_AMP_QUIET, 1, "ampThruTest", 0, 0, 1),
    INT(MP_REG0_WAPI, 4, "wapiEnable", 0, 0, 1),
    INT(MP_REG0_P2P, 4, "P2pDevEnable", 0, 0, 1),
    INT(MP_REG0_VIRTUAL_STATION, 4, "ThirdPortEnable", 0, 0, 1),
    INT(MP_REG0_LEGACY_SOFT_AP, 4, "VistaApEnable", 0, 0, 1),
    INT(MP_REG0_SURPRISE_REMOVAL_OK, 4, "surpriseRemovalOk", 1, 0, 1),
    INT(MP_REG0_STA_WHQL, 4, "usbStaWhqlEnable", 0, 0, 1),
    INT(MP_REG0_NETWORK_LIST_OFFLOAD, 4, "usbEnhanceInstantConnect", 0, 0, 1),
    INT(MP_REG0_INSTANT_CONNECT_DELAY, 4, "usbInstantDelayMs", 0, 0, 60000),
    INT(MP_REG0_SELECTIVE_SUSPEND, 4, "*SelectiveSuspend", 0, 0, 1),
    INT(MP_REG0_SS_IDLE_TIMEOUT, 4, "*SSIdleTimeout", 5, 1, 60),
    INT(MP_REG0_SUSPEND_SUPPORT, 4, "usbSSuspendEnable", 0, 0, 1),
    INT(MP_REG0_SKIP_SAME_CHANNEL, 4, "fastChannelChange", 1, 0, 1),
    INT(MP_REG0_AP_RESET_DELAY, 4, "softApResetDelayMs", 0, 0, 10000),
    INT(MP_REG0_CHANNEL_FOLLOW, 4, "WfdChanUpdate", 0, 0, 1),
    INT(MP_REG0_CONTROL_DEVICE, 4, "debugMode", 0, 0, 1),
    INT(MP_REG0_AP_START_DELAY, 4, "EnableSmartGO", 0, 0, 1),
    INT(MP_REG0_BAND_SELECTION, 2, "NetBand", 0, 0, 2),
    INT(MP_REG0_WFD_PREFER_CHANNEL_TIMEOUT, 2, "WfdPreferChanTimeout", 0, 0, 0xFFFF),
    INT(MP_REG0_P2P_CERTIFICATION, 4, "WYNP2pCertificate", 0, 0, 1),
    INT(MP_REG0_P2P_CLIENT_BMISS, 4, "maxP2PClientBmissCount", 10, 1, 255),
    INT(MP_REG0_USB_BMISS, 4, "maxUSBBmissCount", 10, 1, 255),
    INT(MP_REG0_PAUSE_TIMEOUT, 4, "pausetimeout", 0, 0, 60000),
    INT(MP_REG0_SEND_STALL, 4, "MPCheckForHangEnabled", 1, 0, 1),
    INT(MP_REG0_SEND_STALL_TRUE_THRESHOLD, 2, "MPSendsHaveStalledPeriod", 10, 1, 1000),
    INT(MP_REG0_SEND_STALL_RESET_THRESHOLD, 2, "MPSendsStalledDoInternalReset", 3, 1, 1000),
    MACTEXT(MP_REG0_NETWORK_ADDRESS, "NetworkAddress"),
    INT(214, 1, "crashOnBug", 0, 0, 1),
    INT(MP_REG0_SMBIOS, 1, "smbiosEnable", 0, 0, 1),
    HEX(MP_REG0_PM_CONFIG, 4, "PMConfig", 0, 0, 0xFFFFFFFF),
    INT(MP_REG0_IDLE_CONFIG, 4, "IdleConfiguration", 0, 0, 0xFFFF),
    INT(MP_REG0_MSI, 4, "MSISupported", 0, 0, 1),
    INT(MP_REG0_WAKE_RELOAD, 4, "usbForceWake", 0, 0, 1),
    INT(MP_REG0_WAKE_SETTLE_DELAY, 2, "psntfdelay", 0, 0, 5000),
    INT(MP_REG0_FIRMWARE_REBOOT, 4, "usbResetWAREnable", 1, 0, 1),
    INT(MP_REG0_HANG_DETECTOR, 4, "usbCheckForHangEnabled", 1, 0, 1),
};

// Soft-AP settings.
const MP_REG_ENTRY kGroup1Rows[] = {
    INT(MP_REG1_AP_FLAG, 4, "enableAp80211d", 0, 0, 1),
    INT(MP_REG1_AP_CHANNEL, 4, "defaultApChannel", 6, 1, 165),
    INT(MP_REG1_AP_PHY_MODE, 4, "defaultApPhyMode", 0, 0, 14),
};

// Station scan and roam settings: 27 32-bit words.
const MP_REG_ENTRY kGroup2Rows[] = {
    INT(MP_REG2_ROAMING_LEVEL, 4, "roamPolicy", 3, 0, 7),
    INT(MP_REG2_CUSTOM_RSSI_A, 4, "roamRssiA", 24, 0, 127),
    INT(MP_REG2_CUSTOM_RSSI_B, 4, "roamRssiB", 24, 0, 127),
    INT(MP_REG2_CUSTOM_RSSI_C, 4, "roamRssiBOnly", 24, 0, 127),
    INT(MP_REG2_CUSTOM_RATE_A, 4, "roamRateA", 24000, 0, 600000),
    INT(MP_REG2_CUSTOM_RATE_B, 4, "roamRateB", 9000, 0, 600000),
    INT(MP_REG2_CUSTOM_RATE_C, 4, "roamRateBOnly", 5000, 0, 600000),
    INT(28, 4, "clearListOnScan", 0, 0, 1),
    INT(32, 4, "bssAgingPeriod", 60, 1, 3600),
    INT(36, 4, "reserveScanTable", 0, 0, 1),
    INT(MP_REG2_ROAM_WHILE_CONNECTED, 4, "bkScanEnable", 1, 0, 1),
    INT(MP_REG2_LAST_SCAN_TIME_STAMPS, 4, "lastScanTS", 0, 0, 1),
    INT(MP_REG2_PERIODIC_SCAN, 4, "periodicScanEnable", 1, 0, 1),
    INT(MP_REG2_CCX, 4, "ccxEnable", 0, 0, 1),
    INT(MP_REG2_SCAN_PERIOD, 4, "maxScanInterval", 60, 1, 3600),
    INT(MP_REG2_MIN_SCAN_INTERVAL, 4, "scanTimeValid", 10, 0, 3600),
    INT(MP_REG2_SCAN_IDLE_TIME, 4, "scanDataIdleTime", 50, 0, 1000),
    INT(MP_REG2_CCX_NEIGHBOUR_ROAMING, 4, "EnhanceCCXFastRoam", 0, 0, 1),
    INT(72, 4, "CCXUpdateXmitStatus", 0, 0, 1),
    INT(76, 4, "bkScanMaxDeferralTime", 0, 0, 60000),
    INT(MP_REG2_RSSI_OFFSET, 4, "rssiAdjust", 0, 0, 0xFFFFFFFF),
    INT(MP_REG2_SCAN_MODE, 4, "internalScanMode", 0, 0, 4),
    HEX(MP_REG2_SCAN_FLAGS, 4, "internalScanFlags", 0, 0, 0xFFFFFFFF),
    INT(MP_REG2_SCAN_MAX_TIME, 4, "internalScanMaxScanTime", 0, 0, 60000),
    INT(MP_REG2_SCAN_MAX_OFFCHANNEL, 4, "internalScanMaxOffchannelTime", 0, 0, 60000),
    INT(MP_REG2_SCAN_CHANNELS, 4, "internalScanMaxChannels", 0, 0, 0xFFFF),
    INT(MP_REG2_SCAN_BESIDE_WFD, 4, "wfdAllowExternalScan", 1, 0, 1),
};

// Upper-MAC device parameters (the 33-word block handed to attach).
const MP_REG_ENTRY kGroup3Rows[] = {
    INT(1, 1, "noHtCapInSafeMode", 0, 0, 1), // vap option byte 2
    INT(2, 1, "htEnableWepTkip", 0, 0, 1), // vap option byte 3, stations
    CUSTOM(4, 4, "TransmitRateSet", 0, MpRegConvertRateSet), // fixed rate set
    CUSTOM(8, 4, "TransmitRetrySet", 0, MpRegConvertRetrySet), // retry series
    INT(MP_REG3_INTERFACE1_OPTION, 1, "ThirdPortEnable", 0, 0, 1),
    INT(MP_REG3_HT_OPTION, 1, "ampHtEnable", 0, 0, 1),
    INT(MP_REG3_SHORT_PREAMBLE, 1, "shortPreamble", 1, 0, 1),
    INT(15, 1, "resmgrLowPriority", 0, 0, 1),
    INT(16, 1, "delayNWSleep", 0, 0, 1), // deep sleep when idle
    INT(17, 1, "serializeRegMode", 0, 0, 1), // synchronous state machines
    INT(18, 1, "txRifsEnable", 0, 0, 1),
    INT(19, 1, "BeaconFilterEnable", 1, 0, 1),
    INT(20, 4, "userCoverageClass", 0, 0, 31),
    INT(24, 4, "ampTxopLimit", 0, 0, 0xFFFF),
    INT(28, 2, "FragThreshold", 2346, 256, 2346),
    INT(30, 2, "scanTimePreSleep", 0, 0, 0xFFFF), // sleep time 1
    INT(32, 2, "sleepTimePostScan", 0, 0, 0xFFFF), // sleep time 2
    INT(34, 2, "halWakeupDelay", 0, 0, 0xFFFF), // sleep time 3
    INT(36, 4, "CVTimeOut", 0, 0, 0xFFFFFFFF), // inactivity time 1
    INT(40, 4, "SWCVTimeOut", 0, 0, 0xFFFFFFFF), // inactivity time 2
    INT(44, 4, "CVUpdatePER", 0, 0, 0xFFFFFFFF), // inactivity time 3
    INT(48, 4, "smpsDataThreshold", 0, 0, 0xFFFFFFFF),
    INT(52, 4, "smpsRssiThreshold", 0, 0, 127),
    INT(56, 1, "hwMfpSupport", 0, 0, 1), // vap option byte 0
    INT(57, 1, "disable2040Coexist", 0, 0, 1),
    INT(58, 1, "disableHT20ShortGI", 0, 0, 1),
    INT(59, 1, "smpsDynamic", 0, 0, 1),
    INT(60, 1, "txAmsduEnable", 0, 0, 1),
    INT(61, 1, "extendedChanMode", 1, 0, 3), // channel-width mode
    INT(62, 1, "cclevel", 0, 0, 3), // extension channel offset
    INT(63, 1, "rssiThrHigh", 0, 0, 127), // channel-width setting 16
    INT(64, 1, "rssiThrLow", 0, 0, 127), // channel-width setting 20
    INT(65, 1, "ht40AdhocEnable", 0, 0, 1), // HT40 in 2.4 GHz
    INT(66, 1, "AdjustRSSI", 0, 0, 255), // channel-width setting 24
    INT(67, 1, "capLinkSp", 0, 0, 100), // channel-width busy threshold
    INT(68, 1, "prohibitAny", 0, 0, 1),
    INT(69, 1, "noascan", 0, 0, 1),
    INT(70, 1, "Q9ScanPartialReset", 0, 0, 1),
    INT(71, 1, "TLEnable", 1, 0, 1), // WME on
    INT(72, 1, "AutoCVUpdate", 0, 0, 1), // PS-Poll on TIM
    INT(73, 1, "ocsEnable", 0, 0, 1),
    INT(76, 1, "uapsdEnabledBK", 0, 0, 1),
    INT(77, 1, "uapsdEnabledVI", 0, 0, 1),
    INT(78, 1, "uapsdEnabledVO", 0, 0, 1),
    INT(79, 1, "bkScanEnable", 1, 0, 1),
    INT(80, 1, "SmartNetEnable", 0, 0, 1), // smart power save
    // U-APSD offered by soft-AP and group-owner vaps.
    INT(MP_REG3_SOFT_AP_UAPSD, 1, "extapUapsdEnable", 0, 0, 1),
    INT(MP_REG3_GO_UAPSD, 1, "p2pGoUapsdEnable", 0, 0, 1),
    INT(MP_REG3_HT20, 1, "htEnable", 1, 0, 1),
    INT(84, 1, "htAdhocEnable", 1, 0, 1), // HT40
    INT(85, 1, "htAdhocAggrEnable", 0, 0, 1),
    INT(MP_REG3_START_CHANNEL, 1, "adhocBand", 0, 0, 2),
    INT(87, 1, "WYNP2pCertificate", 0, 0, 1),
    INT(88, 1, "goprefersingle", 0, 0, 1),
    INT(89, 1, "WfdListenChan", 0, 0, 165),
    INT(90, 1, "WfdOpChan", 0, 0, 165),
    INT(91, 1, "WfdRegClass", 0, 0, 255),
    INT(92, 1, "WFDCapability", 0, 0, 255),
    INT(93, 1, "P2pDevEnable", 0, 0, 1),
    INT(94, 1, "ampIgnoreNonERP", 0, 0, 1),
    INT(95, 1, "RefreshScan", 0, 0, 1),
    INT(96, 4, "ocsScanPauseMs", 0, 0, 60000),
    INT(100, 4, "scanDataIdleTime", 50, 0, 1000),
    INT(104, 1, "stbcEnable", 1, 0, 1),
    INT(105, 1, "ldpcEnable", 0, 0, 1),
    INT(106, 1, "txAggrEnable", 1, 0, 1),
    INT(107, 1, "rxAggrEnable", 1, 0, 1),
    HEX(108, 4, "AdhocModeSelect", 0x1FFFF, 0, 0xFFFFFFFF),
    HEX(112, 1, "txChainMask", 0, 0, 0x7),
    HEX(113, 1, "rxChainMask", 0, 0, 0x7),
    INT(114, 1, "maxP2PClientBmissCount", 10, 1, 255),
    INT(116, 4, "softApResetDelayMs", 0, 0, 10000),
    INT(120, 1, "EnableSmartGO", 0, 0, 1),
    INT(MP_REG3_VOICE_AIFS1, 1, "fakeAIFSN4WFA", 0, 0, 1), // voice queue AIFS 1, as certification tests expect
    HEX(124, 4, "WfdFlag", 0, 0, 0xFFFFFFFF), // P2P client vap parameter 4
    INT(128, 4, "maxUSBBmissCount", 10, 1, 255), // vap parameter 4b: the beacon-miss limit, at most 3 is used
};

// Lower-MAC settings (the configuration block handed to attach); the
// first rows follow the order in which the lower MAC reads them.
const MP_REG_ENTRY kGroup4Rows[] = {
    HEX(0, 4, "WynDebugLevel", 0, 0, 0xFFFFFFFF), // trace mask
    NETADDR(4, "NetworkAddress"), // MAC address override
    INT(10, 1, "GreenTx", 0, 0, 1), // configuration id 38
    INT(11, 1, "LowerHTTxGain", 0, 0, 1), // configuration id 37
    INT(12, 1, "extendedChanMode", 1, 0, 3),
    INT(14, 2, "overRideTxPower", 0, 0, 0xFFFF), // transmit power override
    HEX(16, 2, "regdmn", 0, 0, 0xFFFF), // regulatory domain override
    TEXT(18, 3, "ccode", nullptr), // country string
    INT(24, 4, "enableFCC3", 0, 0, 1), // country wins
    HEX(28, 4, "wModeSelect", 0x1FFFF, 0, 0xFFFFFFFF), // wireless modes (default: all)
    HEX(32, 4, "AdhocModeSelect", 0x1FFFF, 0, 0xFFFFFFFF), // ad hoc wireless modes (default: all)
    INT(36, 1, "disableTurboG", 1, 0, 1), // configuration id 15
    INT(37, 1, "fastClockEnable", 1, 0, 1), // configuration id 16
    INT(38, 1, "txAggrEnable", 1, 0, 1),
    INT(39, 1, "rxAggrEnable", 1, 0, 1),
    INT(40, 1, "txAmsduEnable", 0, 0, 1),
    INT(44, 4, "aggrLimit", 0xFFFF, 0, 0xFFFF),
    INT(48, 4, "aggrSubframes", 32, 1, 64),
    INT(52, 1, "aggrProtEnable", 0, 0, 1),
    INT(56, 4, "aggrProtDuration", 8000, 0, 0xFFFF),
    INT(60, 1, "spectralEnable", 0, 0, 1),
    INT(61, 1, "spectralSSCount", 128, 0, 255),
    INT(62, 1, "spectralSSPeriod", 18, 0, 255),
    INT(63, 1, "spectralFFTPeriod", 8, 0, 15),
    INT(64, 4, "rxRifsEnable", 0, 0, 3), // sequence-gap detector mode
    INT(68, 2, "rxRifsTimeout", 0, 0, 0xFFFF),
    INT(70, 1, "rxRifsSkipThresh", 0, 0, 255),
    HEX(71, 1, "txChainMask", 0, 0, 0x7), // 0 = ask the hardware
    HEX(72, 1, "rxChainMask", 0, 0, 0x7),
    HEX(73, 1, "txChainMaskLegacy", 0, 0, 0x7),
    INT(75, 1, "stbcEnable", 1, 0, 1),
    INT(76, 1, "ldpcEnable", 0, 0, 1),
    INT(77, 1, "TxBFCtl", 0, 0, 255),
    INT(78, 1, "rtsProtectionEnable", 1, 0, 1), // RTS for data frames, from each join
    INT(79, 1, "rifsAggrDiv", 0, 0, 1),
    INT(80, 1, "hwMfpSupport", 0, 0, 1),
    INT(81, 1, "rateCtrlEnable", 1, 0, 1),
    INT(82, 1, "rateCtrlTxFastDrop", 0, 0, 1),
    INT(83, 1, "showDynamicTxRate", 0, 0, 1),
    INT(84, 1, "halCalReuse", 0, 0, 1),
    INT(85, 1, "pciDetectEnable", 0, 0, 1), // radio switch disable
    INT(86, 1, "forceSmartAntenna", 0, 0, 1),
    INT(87, 1, "antennaSwitch", 0, 0, 1), // slow antenna diversity
    INT(88, 1, "antennaSwitchSwap", 0, 0, 1),
    INT(92, 4, "slowAntDivSettleTime", 0, 0, 60000),
    INT(96, 4, "btCoexDivDefVal", 0, 0, 60000),
    INT(100, 1, "disabletidqueue", 0, 0, 1), // query enable, capabilities 58 and 59
    INT(101, 1, "ocsEnable", 0, 0, 1), // query enable, capability 99
    INT(102, 1, "extLnaCtlGpio", 0, 0, 255), // GPIO event pin
    INT(103, 1, "antCtrlComm2gSwitchEnable", 0, 0, 1),
    INT(104, 1, "c3WarEnable", 0, 0, 1), // 1 ms timer
    INT(105, 1, "c3WarTimerPeriod", 1, 0, 255),
    INT(108, 4, "txTrigLevelMax", 0, 0, 0xFFFFFFFF), // configuration id 69
    INT(112, 1, "xpblevel5", 0, 0, 1),
    INT(113, 1, "singleWriteKC", 0, 0, 1),
    INT(114, 1, "defaultAntCfg", 0, 0, 255),
    INT(115, 1, "saFastDivDisable", 0, 0, 1), // capability 96 off
    INT(116, 1, "RefreshScan", 0, 0, 1), // scan end
    INT(117, 1, "spectralDropPacket", 0, 0, 1),
    INT(118, 1, "gpioPinFunc0", 255, 0, 255),
    INT(119, 1, "gpioPinFunc1", 255, 0, 255),
    INT(120, 1, "gpioPinFunc2", 255, 0, 255),
    INT(121, 1, "gpioFunc0ActHi", 0, 0, 1),
    INT(122, 1, "gpioFunc1ActHi", 0, 0, 1),
    INT(123, 1, "gpioFunc2ActHi", 0, 0, 1),
    INT(124, 1, "WiFiLEDEnable", 0, 0, 1),
    INT(125, 1, "softLEDEnable", 0, 0, 1),
    INT(126, 1, "swapDefaultLED", 0, 0, 1),
    HEX(128, 2, "LinkLEDFunc", 0, 0, 0xFFFF),
    HEX(130, 2, "ActivityLEDFunc", 0, 0, 0xFFFF),
    HEX(132, 2, "ConnectionLEDFunc", 0, 0, 0xFFFF),
    INT(134, 1, "gpioLedCustom", 0, 0, 15),
    INT(135, 1, "LinkLEDDefaultOn", 0, 0, 1),
    INT(136, 1, "DisableLED01", 0, 0, 1),
    INT(137, 1, "sharedGpioFunc0", 0, 0, 1),
    HEX(140, 4, "cmdRegister", 0, 0, 0xFFFFFFFF), // LED override word
    INT(144, 1, "HwTxRetries", 4, 1, 15),
    INT(145, 1, "11nTXRetry", 4, 1, 15),
    INT(MP_REG4_LONG_RETRY, 1, "halLGRetry", 4, 1, 15),
    INT(MP_REG4_SHORT_RETRY, 1, "halShortRetry", 7, 1, 15),
    INT(148, 4, "FragThreshold", 2346, 256, 2346),
    INT(153, 1, "shortPreamble", 1, 0, 1),
    INT(154, 1, "htEnable", 1, 0, 1),
    INT(155, 1, "uapsdEnabledBK", 0, 0, 1),
    INT(156, 1, "uapsdEnabledVI", 0, 0, 1),
    INT(157, 1, "uapsdEnabledVO", 0, 0, 1),
    INT(MP_REG4_BUS_CONFIG_ADJUST, 1, "pcieAspm", 0, 0, 1),
    INT(159, 1, "pcieDisableAspmOnRfWake", 0, 0, 1), // the open leaves the bus power-save byte off
    INT(160, 1, "wakeOnTsfChanged", 0, 0, 1),
    INT(MP_REG4_WAKE_AT_SHUTDOWN_A, 1, "WowEnablePME", 0, 0, 1),
    INT(162, 1, "halWowOffloadBtTimeout", 0, 0, 255),
    INT(MP_REG4_SKIP_AP_WHEN_ARMED, 1, "halWowNFRTC", 0, 0, 1),
    INT(164, 1, "halUseBTWakeUp", 0, 0, 1),
    INT(165, 1, "halusbForceWake", 0, 0, 1),
    INT(MP_REG4_WAKE_AT_SHUTDOWN_B, 1, "halWowOffload", 0, 0, 1),
    INT(167, 1, "D3D0IsrConfig", 0, 0, 1),
    INT(168, 1, "disableHT20ShortGI", 0, 0, 1),
    INT(169, 1, "smpsDynamic", 0, 0, 1),
    INT(172, 4, "tz410SwGreenTxThres1", 0, 0, 0xFFFFFFFF),
    INT(176, 4, "tz410SwGreenTxThres2", 0, 0, 0xFFFFFFFF),
    INT(180, 4, "aggrProtMax", 0, 0, 0xFFFF),
    INT(184, 1, "lnaDivUseBtAntEnable", 0, 0, 1),
    INT(185, 1, "sharedChainLnaDivEnable", 0, 0, 1),
    INT(186, 1, "saFixedMainLna", 0, 0, 3),
    INT(187, 1, "saFixedAltLna", 0, 0, 3),
    INT(188, 1, "saFixedSwitchComR", 0, 0, 255),
    INT(189, 1, "saFixedSwitchComT", 0, 0, 255),
    INT(190, 1, "forceBias", 0, 0, 255),
    INT(191, 1, "forceBiasAuto", 0, 0, 1),
    INT(192, 4, "pDeweight", 0, 0, 0xFFFFFFFF),
    INT(196, 1, "mlmeDebugLevel", 0, 0, 255),
    INT(197, 1, "cservDebugLevel", 0, 0, 255),
    INT(198, 1, "ccxDebugLevel", 0, 0, 255),
    TEXT(MP_REG4_AMP_STACK_NAME, 40, "ampFilterName", nullptr),
};

// Lower-MAC and hardware-layer options handed to attach. Position 120 has
// no row: it takes a bit of the bus configuration space after reading.
const MP_REG_ENTRY kGroup5Rows[] = {
    INT(MP_REG5_ANI_ENABLE, 4, "enableANI", 1, 0, 1),
    INT(MP_REG5_NOISE_IMMUNITY_LEVEL, 4, "noiseImmunityLvl", 4, 0, 4),
    INT(MP_REG5_OFDM_TRIG_HIGH, 4, "ofdmTrigHigh", 500, 0, 1000),
    INT(MP_REG5_OFDM_TRIG_LOW, 4, "ofdmTrigLow", 200, 0, 1000),
    INT(MP_REG5_CCK_TRIG_HIGH, 4, "cckTrigHigh", 200, 0, 1000),
    INT(MP_REG5_CCK_TRIG_LOW, 4, "cckTrigLow", 100, 0, 1000),
    INT(MP_REG5_FIRST_STEP_LEVEL, 4, "firStepLvl", 2, 0, 2),
    INT(MP_REG5_SPUR_IMMUNITY_LEVEL, 4, "spurImmunityLvl", 0, 0, 7),
    INT(MP_REG5_OFDM_WEAK_SIGNAL, 4, "ofdmWeakSigDet", 1, 0, 1),
    INT(MP_REG5_CCK_WEAK_SIGNAL, 4, "cckWeakSigThr", 0, 0, 1),
    INT(40, 4, "CalibrationTime", 30, 1, 3600),
    INT(44, 4, "halBeaconFilterInterval", 0, 0, 0xFFFF),
    INT(48, 4, "halKeepAwakeStrongRssi", 0, 0, 127),
    INT(52, 4, "halRxGainReloadCount", 0, 0, 255),
    INT(56, 4, "halIrstNormalWakeUpTimeout", 0, 0, 60000),
    INT(60, 4, "c3WarTimer2", 0, 0, 60000),
    INT(64, 4, "DmaStopWaitTime", 0, 0, 10000),
    INT(68, 4, "edmaStopRecvDelay", 0, 0, 10000),
    INT(72, 4, "analogShiftRegDelay", 0, 0, 10000),
    HEX(76, 4, "extAttenMarginCfg", 0, 0, 0xFFFFFFFF),
    HEX(80, 4, "halRttCtrl", 0, 0, 0xFFFFFFFF),
    HEX(84, 4, "BusConfig", 0, 0, 0xFFFFFFFF),
    INT(88, 1, "pciCacheLineSize", 0, 0, 255),
    INT(89, 1, "MSISupported", 0, 0, 1),
    INT(92, 4, "halPllPwrSave", 0, 0, 0xFFFF),
    INT(MP_REG5_PCIE_CLOCK_REQ, 1, "halPcieClockReq", 0, 0, 1),
    INT(97, 1, "halPcieDetach", 0, 0, 1),
    INT(98, 1, "halPcieL1SKPEnable", 0, 0, 1),
    INT(99, 1, "halPciePowerReset", 0, 0, 1),
    INT(MP_REG5_PCIE_POWER_SAVE, 1, "halPciePowerSaveEnable", 0, 0, 1),
    INT(101, 1, "halPcieRestore", 0, 0, 1),
    INT(MP_REG5_PCIE_SERDES_WRITE, 1, "halPcieSerDesWrite", 0, 0, 1),
    INT(103, 1, "halPcieWaen", 0, 0, 1),
    INT(104, 1, "halFullResetWarEnable", 0, 0, 1),
    INT(105, 1, "halIrstEnable", 0, 0, 1),
    INT(106, 1, "halModifyRxGain2G", 0, 0, 1),
    INT(107, 1, "halModifyRxGain5G", 0, 0, 1),
    INT(MP_REG5_PAPRD_ENABLE, 1, "paprdEnable", 0, 0, 1), // the lower MAC's pre-distortion training
    INT(109, 1, "intrMitigationRxEnable", 1, 0, 1),
    INT(110, 1, "intrMitigationTxEnable", 0, 0, 1),
    INT(111, 1, "mci_int_defer", 0, 0, 1),
    INT(112, 4, "ignoreDynamicHalt", 0, 0, 1),
    INT(116, 4, "crashOnBug", 0, 0, 1),
    INT(124, 4, "halWakeupDelay", 0, 0, 0xFFFF),
    INT(128, 4, "halusbForceWake", 0, 0, 1),
    HEX(132, 4, "txChainMask", 0, 0, 0x7),
    HEX(136, 4, "rxChainMask", 0, 0, 0x7),
    INT(140, 4, "tpc", 0, 0, 3),
    INT(144, 4, "overRideTxPower", 0, 0, 0xFFFF),
    HEX(148, 4, "regdmn", 0, 0, 0xFFFF),
    INT(152, 4, "GreenTx", 0, 0, 1),
    INT(156, 4, "LowerHTTxGain", 0, 0, 1),
    INT(160, 4, "tz410SwGreenTxThres1", 0, 0, 0xFFFFFFFF),
    INT(164, 4, "tz410SwGreenTxThres2", 0, 0, 0xFFFFFFFF),
    INT(MP_REG5_RSSI_THR_HIGH, 4, "rssiThrHigh", 0, 0, 127),
    INT(MP_REG5_RSSI_THR_LOW, 4, "rssiThrLow", 0, 0, 127),
    INT(176, 4, "AdjustRSSI", 0, 0, 255),
    INT(180, 4, "serializeRegMode", 0, 0, 1),
    INT(184, 4, "singleWriteKC", 0, 0, 1),
    INT(188, 4, "WynDebugLevel", 0, 0, 0xFFFFFFFF),
    INT(192, 4, "fastChannelChange", 1, 0, 1),
    INT(196, 4, "pcieAspm", 0, 0, 1),
    INT(200, 4, "halCalReuse", 0, 0, 1),
    INT(204, 4, "smbiosEnable", 0, 0, 1),
    INT(208, 4, "forceSmartAntenna", 0, 0, 1),
    INT(212, 4, "extLnaCtlGpio", 0, 0, 255),
    INT(216, 4, "defaultAntCfg", 0, 0, 255),
};

// OID trace and debug words.
const MP_REG_ENTRY kGroup6Rows[] = {
    INT(MP_REG6_OID_TRACE, 4, "oidDebugLevel", 0, 0, 255),
    INT(4, 4, "MPGlobalDebugLevel", 0, 0, 255),
    HEX(8, 4, "MPGlobalDebugComponents", 0, 0, 0xFFFFFFFF),
    INT(12, 4, "MPGlobalDebugPrint", 0, 0, 1),
    INT(16, 4, "txDebugLevel", 0, 0, 255),
    INT(20, 4, "rxDebugLevel", 0, 0, 255),
    INT(24, 4, "powerDebugLevel", 0, 0, 255),
    INT(28, 4, "roamDebugLevel", 0, 0, 255),
};

#undef KEY
#undef INT
#undef HEX
#undef TEXT
#undef MACTEXT
#undef NETADDR
#undef CUSTOM

// Takes the number of rows from the array's type, so a row added to or removed from a table
// changes its count without a second edit. The parameter is a reference to an array and has no
// name, because only its size N matters and the rows are never read. Group 1 has three rows and
// gives 3; group 2 gives 27, one for each of its 32-bit words. A plain pointer to rows does not
// match this template and is rejected at compile time, where dividing two sizeof values would
// quietly give a wrong number.
template <size_t N> constexpr ULONG count(const MP_REG_ENTRY (&)[N])
{
    // N is a size_t, which is 64 bits wide in a 64-bit build, while ULONG is 32 bits on Windows.
    // The explicit cast states that the narrowing is intended; the tables here are far too short
    // for it to lose anything.
    return static_cast<ULONG>(N);
}

} // namespace

// Each entry ties one member of MP_REG_INFO to its rows: where the member starts, how large it is,
// the first row and the number of rows. A setting therefore lives at the group's offset plus the
// row's position: "FragThreshold" is at offsetof Group3 + 28 in two bytes and again at offsetof
// Group4 + 148 in four. Position plus width has to stay within the group's size. The entry's index
// is the group number, so order matters. With more than MP_REG_GROUP_COUNT entries the build
// fails; with fewer, the rest are zero, with null rows and a count of 0.
const MP_REG_GROUP g_MpRegGroups[MP_REG_GROUP_COUNT] = {
    {offsetof(MP_REG_INFO, Group0), sizeof(MP_REG_INFO::Group0), kGroup0Rows, count(kGroup0Rows)},
    {offsetof(MP_REG_INFO, Group1), sizeof(MP_REG_INFO::Group1), kGroup1Rows, count(kGroup1Rows)},
    {offsetof(MP_REG_INFO, Group2), sizeof(MP_REG_INFO::Group2), kGroup2Rows, count(kGroup2Rows)},
    {offsetof(MP_REG_INFO, Group3), sizeof(MP_REG_INFO::Group3), kGroup3Rows, count(kGroup3Rows)},
    {offsetof(MP_REG_INFO, Group4), sizeof(MP_REG_INFO::Group4), kGroup4Rows, count(kGroup4Rows)},
    {offsetof(MP_REG_INFO, Group5), sizeof(MP_REG_INFO::Group5), kGroup5Rows, count(kGroup5Rows)},
    {offsetof(MP_REG_INFO, Group6), sizeof(MP_REG_INFO::Group6), kGroup6Rows, count(kGroup6Rows)},
};
