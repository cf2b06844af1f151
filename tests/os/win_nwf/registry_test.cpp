/*
 * Checks the tables that tie registry keys to bytes of the adapter's registry block, and the code
 * that reads, corrects and writes that block. The fixture gives each test an adapter with a newly
 * allocated block; a test stores keys in the simulated configuration, reads, and looks at the
 * bytes by group and position or by key. The first tests check the tables themselves, since the
 * later ones find positions, widths and defaults through them. Many tests fill memory with 0xEE
 * before a call, so that a byte written as zero can be told from a byte left alone. The last tests
 * cover the helpers and the text format from which a configuration can be loaded.
 */
#include "wyn_source_dir.h"
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "lmac/wyn_dev.h"
#include "platform/control_config.h"
#include "support/platform_fixture.h"

namespace {

// Every key the driver reads.
const char *const kKeys[] = {
    "*ReceiveBuffers", "*SelectiveSuspend", "*SSIdleTimeout", "*TransmitBuffers", "11nTXRetry",
    "ActivityLEDFunc", "adhocBand", "AdhocModeSelect", "AdjustRSSI", "aggrLimit",
    "aggrProtDuration", "aggrProtEnable", "aggrProtMax", "aggrSubframes", "ampDbgWdmEnable",
    "ampEnable", "ampFilterName", "ampGUID", "ampHtEnable", "ampIgnoreNonERP", "ampSelChannel",
    "ampThruTest", "ampTxopLimit", "analogShiftRegDelay", "antCtrlComm2gSwitchEnable",
    "antennaSwitch", "antennaSwitchSwap", "AutoCVUpdate", "BeaconFilterEnable", "bkScanEnable",
    "bkScanMaxDeferralTime", "bssAgingPeriod", "btCoexDivDefVal", "BusConfig", "c3WarEnable",
    "c3WarTimer2", "c3WarTimerPeriod", "CalibrationTime", "capLinkSp", "cckTrigHigh",
    "cckTrigLow", "cckWeakSigThr", "cclevel", "ccode", "ccxDebugLevel", "ccxEnable",
    "CCXUpdateXmitStatus", "clearListOnScan", "cmdRegister", "ConnectionLEDFunc", "crashOnBug",
    "cservDebugLevel", "CVTimeOut", "CVUpdatePER", "D3D0IsrConfig", "debugMode",
    "defaultAntCfg", "defaultApChannel", "defaultApPhyMode", "delayIndicateComplete",
    "delayNWSleep", "disable2040Coexist", "disableHT20ShortGI", "DisableLED01",
    "disabletidqueue", "disableTurboG", "DmaStopWaitTime", "EapolKey4DelayMs",
    "edmaStopRecvDelay", "enableANI", "enableAp80211d", "enableFCC3", "EnableSmartGO",
    "EnhanceCCXFastRoam", "extapEnable", "extAttenMarginCfg", "extendedChanMode",
    "extLnaCtlGpio", "fakeAIFSN4WFA", "fastChannelChange", "fastClockEnable", "firStepLvl",
    "forceBias", "forceBiasAuto", "forceSmartAntenna", "FragThreshold", "goprefersingle",
    "gpioFunc0ActHi", "gpioFunc1ActHi", "gpioFunc2ActHi", "gpioLedCustom", "gpioPinFunc0",
    "gpioPinFunc1", "gpioPinFunc2", "GreenTx", "halBeaconFilterInterval", "halCalReuse",
    "halFullResetWarEnable", "halIrstEnable", "halIrstNormalWakeUpTimeout",
    "halKeepAwakeStrongRssi", "halLGRetry", "halModifyRxGain2G", "halModifyRxGain5G",
    "halPcieClockReq", "halPcieDetach", "halPcieL1SKPEnable", "halPciePowerReset",
    "halPciePowerSaveEnable", "halPcieRestore", "halPcieSerDesWrite", "halPcieWaen",
    "halPllPwrSave", "halRttCtrl", "halRxGainReloadCount", "halShortRetry", "halusbForceWake",
    "halUseBTWakeUp", "halWakeupDelay", "halWowNFRTC", "halWowOffload",
    "halWowOffloadBtTimeout", "ht40AdhocEnable", "htAdhocAggrEnable", "htAdhocEnable",
    "htEnable", "htEnableWepTkip", "hwMfpSupport", "HwTxRetries", "IdleConfiguration",
    "ignoreDynamicHalt", "internalScanFlags", "internalScanMaxChannels",
    "internalScanMaxOffchannelTime", "internalScanMaxScanTime", "internalScanMode",
    "intrMitigationRxEnable", "intrMitigationTxEnable", "isFennet", "lastScanTS", "ldpcEnable",
    "LinkLEDDefaultOn", "LinkLEDFunc", "lnaDivUseBtAntEnable", "LowerHTTxGain",
    "maxP2PClientBmissCount", "maxRxUrb", "maxScanInterval", "maxTxStreamPkgNum", "maxTxUrb",
    "maxUSBBmissCount", "maxVapPendingTxNBL", "mci_int_defer", "mlmeDebugLevel",
    "MPCheckForHangEnabled", "MPGlobalDebugComponents", "MPGlobalDebugLevel",
    "MPGlobalDebugPrint", "MPSendsHaveStalledPeriod", "MPSendsStalledDoInternalReset",
    "MSISupported", "NetBand", "NetworkAddress", "noascan", "noHtCapInSafeMode",
    "noiseImmunityLvl", "ocsEnable", "ocsScanPauseMs", "ofdmTrigHigh", "ofdmTrigLow",
    "ofdmWeakSigDet", "oidDebugLevel", "OverrideTxOk", "overRideTxPower", "P2pDevEnable",
    "paprdEnable", "pausetimeout", "pciCacheLineSize", "pciDetectEnable", "pcieAspm",
    "pcieDisableAspmOnRfWake", "pDeweight", "periodicScanEnable", "PMConfig", "powerDebugLevel",
    "prohibitAny", "psntfdelay", "Q9ScanPartialReset", "radioEnable", "radioEnableInterval",
    "rateCtrlEnable", "rateCtrlTxFastDrop", "RefreshScan", "regdmn", "reserveScanTable",
    "resmgrLowPriority", "rifsAggrDiv", "roamDebugLevel", "roamPolicy", "roamRateA",
    "roamRateB", "roamRateBOnly", "roamRssiA", "roamRssiB", "roamRssiBOnly", "rssiAdjust",
    "rssiThrHigh", "rssiThrLow", "rtsProtectionEnable", "rxAggrEnable", "rxChainMask",
    "rxDebugLevel", "rxRifsEnable", "rxRifsSkipThresh", "rxRifsTimeout", "saFastDivDisable",
    "saFixedAltLna", "saFixedMainLna", "saFixedSwitchComR", "saFixedSwitchComT",
    "scanDataIdleTime", "scanTimePreSleep", "scanTimeValid", "serializeRegMode",
    "sharedChainLnaDivEnable", "sharedGpioFunc0", "shortPreamble", "showDynamicTxRate",
    "singleWriteKC", "sleepTimePostScan", "slowAntDivSettleTime", "SmartNetEnable",
    "smbiosEnable", "smpsDataThreshold", "smpsDynamic", "smpsRssiThreshold",
    "softApResetDelayMs", "softLEDEnable", "spectralDropPacket", "spectralEnable",
    "spectralFFTPeriod", "spectralSSCount", "spectralSSPeriod", "spurImmunityLvl", "stbcEnable",
    "surpriseRemovalOk", "swapDefaultLED", "SWCVTimeOut", "ThirdPortEnable", "TLEnable", "tpc",
    "TransmitRateSet", "TransmitRetrySet", "txAggrEnable", "txAmsduEnable", "TxBFCtl",
    "txChainMask", "txChainMaskLegacy", "txDebugLevel", "txRifsEnable", "txStreamL1AggNumThr",
    "txStreamL1PkgNumThr", "txTrigLevelMax", "tz410SwGreenTxThres1", "tz410SwGreenTxThres2",
    "uapsdEnabledBK", "uapsdEnabledVI", "uapsdEnabledVO", "usbCheckForHangEnabled",
    "usbEnhanceInstantConnect", "usbForceWake", "usbInstantDelayMs", "usbResetWAREnable",
    "usbSSuspendEnable", "usbStaWhqlEnable", "usbWmiRetry", "userCoverageClass",
    "VistaApEnable", "wakeOnTsfChanged", "wapiEnable", "watchdogPollingInterval",
    "wfdAllowExternalScan", "WFDCapability", "WfdChanUpdate", "WfdFlag", "WfdListenChan",
    "WfdOpChan", "WfdPreferChanTimeout", "WfdRegClass", "WiFiLEDEnable", "wModeSelect",
    "WowEnablePME", "WynDebugLevel", "WYNP2pCertificate", "xpblevel5",
};

// Narrows a row's key, character by character, for comparison with plain literals; this holds for
// ASCII keys such as those listed above. KeyName.Length counts bytes without the terminator, so
// "ccode" has Length 10 and the loop takes 5 characters.
std::string key_text(const MP_REG_ENTRY &row)
{
    std::string s;
    for (USHORT i = 0; i < row.KeyName.Length / sizeof(WCHAR); ++i)
        s.push_back(static_cast<char>(row.KeyName.Buffer[i]));
    return s;
}

// Searches one group from its first row and returns a pointer into the table itself, or null when
// the group has no such key. The comparison is exact, case included, unlike the driver's own
// lookup in the configuration. The group number is not checked and must be below
// MP_REG_GROUP_COUNT.
const MP_REG_ENTRY *find_row(ULONG group, const char *key)
{
    for (ULONG i = 0; i < g_MpRegGroups[group].RowCount; ++i)
        if (key_text(g_MpRegGroups[group].Rows[i]) == key)
            return &g_MpRegGroups[group].Rows[i];
    return nullptr;
}

ULONG load(const UCHAR *p, ULONG width)
{
    // Starting from zero widens a narrow field correctly on a little-endian machine: the bytes 34
    // 12 with width 2 give 0x1234. The width must not exceed 4, the size of the result; memcpy
    // also lets the field lie at an unaligned position.
    ULONG v = 0;
    std::memcpy(&v, p, width);
    return v;
}

// Owns the adapter and its registry block for one test. Apart from the handle and RegInfo the
// adapter stays zeroed, so a test that needs another adapter field must set it itself.
class RegistryTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        std::memset(&adapter_, 0, sizeof adapter_);
        // The handle has to be a distinct address and nothing more, so the address of a member of
        // the fixture serves.
        adapter_.MiniportAdapterHandle = &handle_tag_;
        // A failure here makes the test framework skip the test body, so the tests may use the
        // block without checking it. TearDown runs even then.
        ASSERT_EQ(MpAllocateRegistryBlock(adapter_.MiniportAdapterHandle, &adapter_.RegInfo),
                  STATUS_SUCCESS);
    }
    void TearDown() override
    {
        MpFreeRegistryBlock(adapter_.RegInfo);
        // Counted after each test, so a read or write that leaves the configuration open, for
        // example on an error path, is reported by the test that caused it.
        EXPECT_EQ(plat_config_open_handles(), 0);
        PlatformTest::TearDown();
    }

    // Points into the live block, so writes through it change what the driver code sees.
    UCHAR *group(ULONG g) { return MpGetRegistryGroup(&adapter_, g); }
    ULONG value(ULONG g, ULONG pos, ULONG width) { return load(group(g) + pos, width); }
    // Takes position and width from the key's row, so a test need not know the layout. A missing
    // key is reported with EXPECT because ASSERT cannot be used in a function that returns a
    // value; the 0 returned then avoids following a null row.
    ULONG value(ULONG g, const char *key)
    {
        const MP_REG_ENTRY *row = find_row(g, key);
        EXPECT_NE(row, nullptr) << key;
        return row ? load(group(g) + row->Destination, row->Width) : 0;
    }
    void read() { MpReadRegistry(&adapter_); }

    MP_ADAPTER adapter_;
    char handle_tag_ = 0;
};

// ---- The row tables -----------------------------------------------------------------------------

TEST_F(RegistryTest, GroupTablePlacesEveryGroup)
{
    // Each group starts where the one before it ends: 0 + 244 = 244, 244 + 12 = 256, 256 + 108 =
    // 364, and so on to 956 + 32 = 988 bytes. A change to one group's size therefore moves the
    // positions of the groups after it.
    const ULONG position[] = {0, 244, 256, 364, 496, 736, 956};
    const ULONG size[] = {244, 12, 108, 132, 240, 220, 32};
    const ULONG rows[] = {57, 3, 27, 76, 114, 67, 8};
    for (ULONG g = 0; g < MP_REG_GROUP_COUNT; ++g) {
        EXPECT_EQ(g_MpRegGroups[g].Position, position[g]) << g;
        EXPECT_EQ(g_MpRegGroups[g].Size, size[g]) << g;
        EXPECT_EQ(g_MpRegGroups[g].RowCount, rows[g]) << g;
        EXPECT_EQ(group(g), reinterpret_cast<UCHAR *>(adapter_.RegInfo) + position[g]);
    }
    // The groups are numbered 0 to 6, so 7 is the first number out of range.
    EXPECT_EQ(MpGetRegistryGroup(&adapter_, 7), nullptr);
    EXPECT_EQ(MpGetRegistryGroup(nullptr, 0), nullptr);
}

TEST_F(RegistryTest, RowsStayInsideTheirGroupsWithoutOverlap)
{
    for (ULONG g = 0; g < MP_REG_GROUP_COUNT; ++g) {
        // One slot for each byte of the group, holding the row that claimed it. A four-byte row at
        // 4 claims bytes 4 to 7; a second row at 6 would find its first byte taken and be
        // reported.
        std::vector<const MP_REG_ENTRY *> owner(g_MpRegGroups[g].Size, nullptr);
        std::set<std::string> names;
        for (ULONG i = 0; i < g_MpRegGroups[g].RowCount; ++i) {
            const MP_REG_ENTRY &row = g_MpRegGroups[g].Rows[i];
            std::string key = key_text(row);
            SCOPED_TRACE("group " + std::to_string(g) + " " + key);
            // The set is new for each group because a key may supply several groups:
            // "NetworkAddress", for instance, has a row in group 0 and another in group 4.
            EXPECT_TRUE(names.insert(key).second) << "key twice in one group";
            EXPECT_EQ(row.KeyName.MaximumLength, row.KeyName.Length + sizeof(WCHAR));
            // Must stop the test on failure: the loop below uses these byte numbers as indexes
            // into owner, and a row past the group's end would write outside the vector.
            ASSERT_LE(row.Destination + row.Width, g_MpRegGroups[g].Size);
            for (ULONG b = row.Destination; b < row.Destination + row.Width; ++b) {
                EXPECT_EQ(owner[b], nullptr) << "overlaps at " << b;
                owner[b] = &row;
            }
            switch (row.Kind) {
            case MP_REG_KIND_INTEGER:
            case MP_REG_KIND_HEX:
                ASSERT_TRUE(row.Width == 1 || row.Width == 2 || row.Width == 4);
                EXPECT_LE(row.Minimum, row.Default);
                EXPECT_LE(row.Default, row.Maximum);
                // A one-byte row may have a maximum of at most 255 and a two-byte row at most
                // 65535, or an accepted value would lose its high bits when stored. Four-byte rows
                // are left out because every ULONG fits them and a shift by 32 is undefined.
                if (row.Width < 4) {
                    EXPECT_LT(row.Maximum, 1u << (8 * row.Width)) << "bound wider than the field";
                }
                break;
            case MP_REG_KIND_MAC_TEXT:
            case MP_REG_KIND_NETWORK_ADDRESS:
                EXPECT_EQ(row.Width, 6u);
                break;
            case MP_REG_KIND_TEXT:
                EXPECT_GT(row.Width, 0u);
                break;
            case MP_REG_KIND_CUSTOM:
                // The reader copes with a custom row that has no converter by storing the default,
                // as RowsOfEveryKind shows, but the driver's own tables must name one.
                EXPECT_NE(row.Converter, nullptr);
                break;
            default:
                // MP_REG_KIND_STRING lands here too: reading stores nothing for that kind, so a
                // row of it in these tables would leave its field unset.
                ADD_FAILURE() << "kind " << row.Kind;
            }
        }
    }
    // Written after the groups are read, so no row may own it.
    for (ULONG i = 0; i < g_MpRegGroups[5].RowCount; ++i) {
        const MP_REG_ENTRY &row = g_MpRegGroups[5].Rows[i];
        // A row passes if it ends at or before the four-byte field or starts at or after its end;
        // anything else shares a byte with it.
        EXPECT_TRUE(row.Destination + row.Width <= MP_REG5_BUS_CONFIG_BIT ||
                    row.Destination >= MP_REG5_BUS_CONFIG_BIT + 4)
            << key_text(row);
    }
}

TEST_F(RegistryTest, EveryKeyHasARow)
{
    // Keys are gathered over all the groups, since this test asks whether a key is read at all and
    // not where its value goes.
    std::set<std::string> present;
    for (ULONG g = 0; g < MP_REG_GROUP_COUNT; ++g)
        for (ULONG i = 0; i < g_MpRegGroups[g].RowCount; ++i)
            present.insert(key_text(g_MpRegGroups[g].Rows[i]));
    // Pins the length of the list, so that dropping a key from it together with its row does not
    // pass unseen.
    EXPECT_EQ(sizeof kKeys / sizeof kKeys[0], 295u);
    for (const char *key : kKeys)
        EXPECT_TRUE(present.count(key)) << key;
}

// Every row reads one of the driver's keys; besides the list above only the
// soft-AP and group-owner U-APSD bytes have keys of their own.
TEST_F(RegistryTest, EveryRowReadsAKeyOfTheDriver)
{
    std::set<std::string> known(std::begin(kKeys), std::end(kKeys));
    known.insert("extapUapsdEnable");
    known.insert("p2pGoUapsdEnable");
    // Counted in the loop header along with i, so the total covers every group.
    ULONG rows = 0;
    for (ULONG g = 0; g < MP_REG_GROUP_COUNT; ++g)
        for (ULONG i = 0; i < g_MpRegGroups[g].RowCount; ++i, ++rows)
            EXPECT_TRUE(known.count(key_text(g_MpRegGroups[g].Rows[i])))
                << "group " << g << ": " << key_text(g_MpRegGroups[g].Rows[i]);
    // The sum of the row counts in GroupTablePlacesEveryGroup: 57 + 3 + 27 + 76 + 114 + 67 + 8 =
    // 352. It exceeds the number of known keys because some keys have rows in more than one group.
    EXPECT_EQ(rows, 352u);
    // Pre-distortion training has one switch, in the lower MAC's options.
    EXPECT_EQ(find_row(4, "paprdEnable"), nullptr);
    EXPECT_NE(find_row(5, "paprdEnable"), nullptr);
}

// A field as its readers see it: the group's number, the byte offset inside that group and the
// size in bytes. The key is left out, so renaming a key does not disturb the check but moving or
// resizing its field does.
struct Placement {
    ULONG group;
    ULONG position;
    ULONG width;
};

// The positions and widths that the rest of the driver reads.
TEST_F(RegistryTest, RowsSupplyThePositionsOthersRead)
{
    const Placement places[] = {
        {0, 0, 4},   {0, 4, 4},   {0, 8, 4},   {0, 12, 4},  {0, 16, 4},  {0, 20, 4},
        {0, 36, 4},  {0, 40, 4},  {0, 44, 4},  {0, 100, 4}, {0, 104, 4}, {0, 108, 4},
        {0, 112, 4}, {0, 120, 4}, {0, 144, 4}, {0, 168, 4}, {0, 176, 2}, {0, 178, 2},
        {0, 200, 4}, {0, 204, 2}, {0, 206, 2}, {0, 228, 4}, {0, 234, 2}, {0, 236, 4},
        {0, 240, 4}, {1, 0, 4},   {1, 4, 4},   {1, 8, 4},   {2, 0, 4},   {2, 4, 4},
        {2, 8, 4},   {2, 12, 4},  {2, 16, 4},  {2, 20, 4},  {2, 24, 4},  {2, 40, 4},
        {2, 44, 4},  {2, 48, 4},  {2, 56, 4},  {2, 60, 4},  {2, 64, 4},  {2, 80, 4},
        {2, 84, 4},  {2, 88, 4},  {2, 92, 4},  {2, 96, 4},  {2, 100, 4}, {2, 104, 4},
        {3, 81, 1},  {3, 82, 1},  {3, 83, 1},  {3, 86, 1},  {4, 161, 1}, {4, 163, 1},
        {4, 166, 1}, {6, 0, 4},
        // The lower MAC's configuration block: spectral scan, PAPRD, antenna
        // training's fixed configuration and fast diversity's forced bias.
        {4, 60, 1},  {4, 61, 1},  {4, 62, 1},  {4, 63, 1},  {4, 117, 1},
        {4, 186, 1}, {4, 187, 1}, {4, 188, 1}, {4, 189, 1}, {4, 190, 1}, {4, 191, 1},
        {5, MP_REG5_PAPRD_ENABLE, 1},
        // The upper MAC's copy mode and the glue's voice-queue AIFS.
        {3, 70, 1},  {3, MP_REG3_VOICE_AIFS1, 1},
        // The USB transport's own positions.
        {MP_REG_USB_GROUP, MP_REG0_IS_FENNET, 4},
        {MP_REG_USB_GROUP, MP_REG0_MAX_TX_URB, 1},
        {MP_REG_USB_GROUP, MP_REG0_MAX_RX_URB, 1},
        {MP_REG_USB_GROUP, MP_REG0_MAX_TX_STREAM_PKG_NUM, 2},
        {MP_REG_USB_GROUP, MP_REG0_TX_STREAM_L1_PKG_NUM_THR, 4},
        {MP_REG_USB_GROUP, MP_REG0_TX_STREAM_L1_AGG_NUM_THR, 2},
    };
    for (const Placement &p : places) {
        bool found = false;
        for (ULONG i = 0; i < g_MpRegGroups[p.group].RowCount; ++i) {
            const MP_REG_ENTRY &row = g_MpRegGroups[p.group].Rows[i];
            // Looks for a row that starts exactly here; a wider row that merely covers the
            // position does not count. The width must agree as well, because a reader of four
            // bytes over a two-byte row would take in its neighbour.
            if (row.Destination == p.position) {
                found = true;
                EXPECT_EQ(row.Width, p.width) << "group " << p.group << " position " << p.position;
            }
        }
        EXPECT_TRUE(found) << "group " << p.group << " position " << p.position;
    }
    // Group 2 is 27 words.
    for (ULONG i = 0; i < g_MpRegGroups[2].RowCount; ++i) {
        // Together with the 27 rows and 108 bytes checked above and the absence of overlap, this
        // means that the rows cover the whole group: 27 x 4 = 108.
        EXPECT_EQ(g_MpRegGroups[2].Rows[i].Width, 4u);
        EXPECT_EQ(g_MpRegGroups[2].Rows[i].Destination % 4, 0u);
    }
}

// ---- Reading ------------------------------------------------------------------------------------

// Every row's default, checked row by row against the table.
void expect_defaults(RegistryTest *, MP_ADAPTER *adapter)
{
    // Compares the block with the table rather than with literals, so it proves that a read
    // applied the defaults, not that the defaults are the right ones.
    for (ULONG g = 0; g < MP_REG_GROUP_COUNT; ++g) {
        const UCHAR *base = MpGetRegistryGroup(adapter, g);
        for (ULONG i = 0; i < g_MpRegGroups[g].RowCount; ++i) {
            const MP_REG_ENTRY &row = g_MpRegGroups[g].Rows[i];
            const UCHAR *at = base + row.Destination;
            SCOPED_TRACE("group " + std::to_string(g) + " " + key_text(row));
            if (row.Kind == MP_REG_KIND_TEXT) {
                // A row without a default text must still leave an empty, terminated string in its
                // field. Comparing it as a C string also shows that the terminator was written.
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(at)),
                          row.DefaultText ? row.DefaultText : "");
            } else if (row.Kind == MP_REG_KIND_MAC_TEXT ||
                       row.Kind == MP_REG_KIND_NETWORK_ADDRESS) {
                // The address rows of the driver's tables come out as six zero bytes when no
                // address is stored.
                const UCHAR zero[6] = {};
                EXPECT_EQ(std::memcmp(at, zero, 6), 0);
            } else if (!(g == 3 && row.Destination == MP_REG3_HT20)) {
                // The HT byte of group 3 is left out because it can be changed after its row is
                // read: a start channel of 1 turns it on even when its own key says 0.
                EXPECT_EQ(load(at, row.Width), row.Default);
            }
        }
    }
}

TEST_F(RegistryTest, EmptyRegistryGivesEveryDefault)
{
    read();
    expect_defaults(this, &adapter_);
    // Literal values for two fields, since the comparison with the table above would accept a
    // default that had been changed there by mistake.
    EXPECT_EQ(value(0, MP_REG0_RECEIVE_BUFFERS, 4), 256u);
    EXPECT_EQ(value(0, MP_REG0_RADIO_STATE, 4), 1u);
    // FALSE is the answer while the roam thresholds still have their defaults; it turns TRUE once
    // one of them differs, as DefaultRoamThresholds shows.
    EXPECT_EQ(MpRegistryIsDefaultGroup2(&adapter_), FALSE);
}

TEST_F(RegistryTest, FailedOpenGivesEveryDefault)
{
    // Stored values that would show in the block if they were read. Finding the defaults
    // afterwards thus proves that the failed open kept the reader away from them, for integers,
    // text, addresses and custom rows alike.
    plat_config_set_int("radioEnable", 0);
    plat_config_set_string("ampFilterName", "stack");
    plat_config_set_string("NetworkAddress", "02-5A-11-00-00-01");
    plat_config_set_string("TransmitRetrySet", "1,2,3,4");
    plat_fail_at("ndis_config_open", 1);
    read();
    expect_defaults(this, &adapter_);
    // Whatever the block held before is overwritten with the defaults.
    plat_config_fail_open(true);
    // The first read has already put the defaults in place, so without this fill a second read
    // that wrote nothing would pass.
    std::memset(adapter_.RegInfo, 0xEE, sizeof *adapter_.RegInfo);
    read();
    expect_defaults(this, &adapter_);
}

// One stored value and what its field must hold after a read. The stored type is a separate input
// because a value in range is still refused when its type does not fit the kind of the row.
struct IntegerCase {
    const char *name;
    ULONG group;
    const char *key;
    NDIS_PARAMETER_TYPE type; // stored type
    ULONG stored;
    ULONG expected;
};

// Found by the test framework through the argument's type; without it a failing case would be
// printed as raw bytes of the struct.
void PrintTo(const IntegerCase &c, std::ostream *os) { *os << c.name; }

class RegistryIntegerTest : public RegistryTest,
                            public ::testing::WithParamInterface<IntegerCase> {};

TEST_P(RegistryIntegerTest, BoundsAndTypes)
{
    const IntegerCase &c = GetParam();
    // The number is stored as decimal text here, so the text itself is a well-formed number in
    // range and the type is the one reason left to refuse it.
    if (c.type == NdisParameterString)
        plat_config_set_string(c.key, std::to_string(c.stored).c_str());
    else if (c.type == NdisParameterHexInteger)
        plat_config_set_hex(c.key, c.stored);
    else
        plat_config_set_int(c.key, c.stored);
    read();
    EXPECT_EQ(value(c.group, c.key), c.expected);
}

// A refused value gives the default and is not brought to the nearest bound: 2049 gives 256, not
// 2048, and 33 for "maxTxUrb" gives 8, not 32. Both bounds themselves are accepted. The types are
// strict both ways: a hex value does not fit an integer row, nor an integer a hex row. 0xFFFFFFFB
// is -5 in 32 bits, which a row with the full range keeps.
INSTANTIATE_TEST_SUITE_P(
    Rows, RegistryIntegerTest,
    ::testing::Values(
        IntegerCase{"Minimum", 0, "*ReceiveBuffers", NdisParameterInteger, 32, 32},
        IntegerCase{"Maximum", 0, "*ReceiveBuffers", NdisParameterInteger, 2048, 2048},
        IntegerCase{"AboveMaximum", 0, "*ReceiveBuffers", NdisParameterInteger, 2049, 256},
        IntegerCase{"BelowMinimum", 0, "*ReceiveBuffers", NdisParameterInteger, 31, 256},
        IntegerCase{"Huge", 0, "*ReceiveBuffers", NdisParameterInteger, 0xFFFFFFFF, 256},
        IntegerCase{"HexForInteger", 0, "*ReceiveBuffers", NdisParameterHexInteger, 512, 256},
        IntegerCase{"TextForInteger", 0, "*ReceiveBuffers", NdisParameterString, 512, 256},
        IntegerCase{"HexMaximum", 4, "txChainMask", NdisParameterHexInteger, 7, 7},
        IntegerCase{"HexAboveMaximum", 4, "txChainMask", NdisParameterHexInteger, 8, 0},
        IntegerCase{"IntegerForHex", 4, "txChainMask", NdisParameterInteger, 3, 0},
        IntegerCase{"ByteMaximum", 0, "maxTxUrb", NdisParameterInteger, 32, 32},
        IntegerCase{"ByteAboveMaximum", 0, "maxTxUrb", NdisParameterInteger, 33, 8},
        IntegerCase{"WordMaximum", 0, "MPSendsHaveStalledPeriod", NdisParameterInteger, 1000,
                    1000},
        IntegerCase{"WordAboveMaximum", 0, "MPSendsHaveStalledPeriod", NdisParameterInteger, 1001,
                    10},
        IntegerCase{"ZeroMinimum", 0, "radioEnable", NdisParameterInteger, 0, 0},
        IntegerCase{"FullRange", 2, "rssiAdjust", NdisParameterInteger, 0xFFFFFFFB, 0xFFFFFFFB}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RegistryTest, NarrowRowsLeaveTheirNeighboursAlone)
{
    // A four-byte store of 0x20 into the one-byte field would also clear the three bytes after it.
    // The fields that are not set here must therefore keep their defaults, 8 and 1000.
    plat_config_set_int("maxTxUrb", 0x20);
    plat_config_set_int("maxTxStreamPkgNum", 0x0F);
    read();
    EXPECT_EQ(value(0, MP_REG0_MAX_TX_URB, 1), 0x20u);
    EXPECT_EQ(value(0, MP_REG0_MAX_RX_URB, 1), 8u);
    EXPECT_EQ(value(0, MP_REG0_MAX_TX_STREAM_PKG_NUM, 2), 0x0Fu);
    EXPECT_EQ(value(0, MP_REG0_TX_STREAM_L1_PKG_NUM_THR, 4), 1000u);
}

TEST_F(RegistryTest, KeysMatchWithoutRegardToCase)
{
    // Neither spelling matches the case used in the row tables, and both values differ from the
    // defaults of 1 and 256, so a key that was not found would show.
    ASSERT_TRUE(plat_config_load_text("RADIOENABLE = 0\n*receivebuffers = 64\n"));
    read();
    EXPECT_EQ(value(0, MP_REG0_RADIO_STATE, 4), 0u);
    EXPECT_EQ(value(0, MP_REG0_RECEIVE_BUFFERS, 4), 64u);
}

// A spelling of an address and whether it is accepted. The accepted ones all stand for the same
// address, so the test needs a single expected value.
struct MacCase {
    const char *name;
    const char *text;
    bool parses;
};

void PrintTo(const MacCase &c, std::ostream *os) { *os << c.name; }

class RegistryMacTextTest : public RegistryTest, public ::testing::WithParamInterface<MacCase> {};

TEST_P(RegistryMacTextTest, ParsesOrStoresZeros)
{
    const MacCase &c = GetParam();
    const UCHAR expected[6] = {0x02, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
    const UCHAR zero[6] = {};
    plat_config_set_string("NetworkAddress", c.text);
    // With this fill the refused texts must be answered by zeros actually written; six untouched
    // bytes would fail the comparison.
    std::memset(adapter_.RegInfo, 0xEE, sizeof *adapter_.RegInfo);
    read();
    EXPECT_EQ(std::memcmp(group(0) + MP_REG0_NETWORK_ADDRESS, c.parses ? expected : zero, 6), 0);
    UCHAR mac[6];
    // Gives the same text straight to the parser, with its length not counting the terminator, so
    // a failing case shows whether the parser or the row's handling is at fault.
    EXPECT_EQ(MpParseMacText(c.text, static_cast<ULONG>(std::strlen(c.text)), mac),
              c.parses ? TRUE : FALSE);
}

// A byte ends after two digits or at a separator, so "2:" gives 0x02. Six bytes are enough and
// what follows them is ignored, here "DD". In "02-11-22-AA-BB-xC" the x stops the scan with five
// bytes complete, and five are refused just as in the shorter text.
INSTANTIATE_TEST_SUITE_P(
    Texts, RegistryMacTextTest,
    ::testing::Values(MacCase{"Hyphens", "02-11-22-aa-BB-cc", true},
                      MacCase{"NoSeparators", "021122AABBCC", true},
                      MacCase{"OneDigitFirstByte", "2:11:22:AA:BB:CC", true},
                      MacCase{"Dots", "2.11.22.aa.bb.cc", true},
                      MacCase{"TrailingPairIgnored", "021122AABBCCDD", true},
                      MacCase{"FivePairs", "02-11-22-AA-BB", false},
                      MacCase{"OtherCharacterEndsTheScan", "02-11-22-AA-BB-xC", false},
                      MacCase{"Empty", "", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RegistryTest, MacTextEdges)
{
    UCHAR mac[6];
    // The given length ends the text: the last byte keeps its single digit.
    ASSERT_TRUE(MpParseMacText("021122334455", 11, mac));
    const UCHAR cut[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x05};
    EXPECT_EQ(std::memcmp(mac, cut, 6), 0);
    // All 11 characters are used: six single digits and five separators, each digit making a byte
    // of its own.
    ASSERT_TRUE(MpParseMacText("1-2-3-4-5-6", 11, mac));
    const UCHAR single[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::memcmp(mac, single, 6), 0);
    // The first 14 characters are "02-11-22-33-44", five bytes, so the call fails although the
    // sixth byte follows in memory. The parser must go by the length it is given.
    EXPECT_FALSE(MpParseMacText("02-11-22-33-44-55", 14, mac));

    char text[MP_MAC_TEXT_SIZE];
    ULONG length = 0;
    const UCHAR address[6] = {0x02, 0x5A, 0x11, 0x0F, 0xF0, 0xAB};
    MpFormatMacText(address, text, &length);
    EXPECT_STREQ(text, "02-5A-11-0F-F0-AB");
    // Twelve digits and five hyphens; the length leaves out the terminator that the buffer must
    // also hold.
    EXPECT_EQ(length, 17u);
}

TEST_F(RegistryTest, NetworkAddress)
{
    const UCHAR address[6] = {0x02, 0x5A, 0x11, 0x00, 0x00, 0x01};
    const UCHAR zero[6] = {};
    // Looked up by key because this is the copy in group 4; the MAC text tests read the one in
    // group 0. Either may be filled by its own route, so both need checking.
    const ULONG at = find_row(4, "NetworkAddress")->Destination;

    // Absent: zeros.
    std::memset(group(4), 0xEE, 240);
    read();
    EXPECT_EQ(std::memcmp(group(4) + at, zero, 6), 0);

    // Present.
    plat_config_set_string("NetworkAddress", "02:5A:11:00:00:01");
    read();
    EXPECT_EQ(std::memcmp(group(4) + at, address, 6), 0);

    // Present but unreadable as an address: nothing is copied.
    std::memset(group(4), 0xEE, 240);
    // The key is still stored; what fails is the step that delivers it as an address. This outcome
    // differs from an absent key: the field keeps its old bytes instead of being zeroed.
    plat_fail_at("ndis_network_address", 1);
    read();
    EXPECT_EQ(group(4)[at], 0xEE);
    // The last of the six bytes, so that a copy of part of the address would be noticed as well.
    EXPECT_EQ(group(4)[at + 5], 0xEE);

    // Not a string: zeros.
    plat_config_set_int("NetworkAddress", 5);
    read();
    EXPECT_EQ(std::memcmp(group(4) + at, zero, 6), 0);
}

// "rtsProtectionEnable" is a lower-MAC setting: its row fills the block
// byte each join copies into the item the transmit path reads (on by
// default); the row at its old place in the upper MAC's block went to the
// unread transmit RIFS switch.
TEST_F(RegistryTest, RtsProtectionReachesTheLowerMacsJoin)
{
    // The case without a stored value has to come first: nothing removes the key between the
    // rounds, so after the second row it stays set.
    struct row {
        bool set;
        ULONG value;
        UCHAR item;
    } rows[] = {{false, 0, 1}, {true, 0, 0}, {true, 1, 1}};
    for (const row &r : rows) {
        // 99 marks the round in which the key is not set; it is a label for the failure message
        // and is never stored.
        SCOPED_TRACE(r.set ? r.value : 99);
        if (r.set)
            plat_config_set_int("rtsProtectionEnable", r.value);
        read();
        wyn_reg_parm rp{};
        // Goes from the registry group through the lower MAC's decoder, so the check covers the
        // byte's position in both: a row moved within group 4 without the decoder would fail here.
        wyn_reg_parm_decode(group(4), &rp);
        EXPECT_EQ(rp.five[3], r.item);
    }
    EXPECT_EQ(find_row(3, "rtsProtectionEnable"), nullptr);
}

// One stored text and what two fields of different width make of it. Each width includes the
// terminator, so 40 bytes hold 39 characters and 3 bytes hold 2.
struct TextCase {
    const char *name;
    std::string stored;
    bool as_string;
    std::string name_field; // "ampFilterName", 40 bytes
    std::string country;    // "ccode", 3 bytes
};

void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

class RegistryTextTest : public RegistryTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(RegistryTextTest, CopiesBoundedByTheWidth)
{
    const TextCase &c = GetParam();
    if (c.as_string) {
        plat_config_set_string("ampFilterName", c.stored.c_str());
        plat_config_set_string("ccode", c.stored.c_str());
    } else {
        // An integer under a text key counts as missing, and both rows then give their default, an
        // empty string.
        plat_config_set_int("ampFilterName", 1);
        plat_config_set_int("ccode", 1);
    }
    std::memset(adapter_.RegInfo, 0xEE, sizeof *adapter_.RegInfo);
    read();
    // Read as a C string over memory that held 0xEE, so a copy that filled the field without
    // ending it would give a longer text and fail.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(group(4) + MP_REG4_AMP_STACK_NAME)),
              c.name_field);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(group(4) + find_row(4, "ccode")->Destination)),
              c.country);
}

// Two limits apply. A text longer than the field is cut, "USA" to "US", but one of more than 132
// characters is treated as missing: 132 leave 39 and 2 characters, 133 leave nothing. The two
// UTF-8 bytes after the Z are one character, which has no plain counterpart and becomes a single
// question mark.
INSTANTIATE_TEST_SUITE_P(
    Texts, RegistryTextTest,
    ::testing::Values(
        TextCase{"Short", "US", true, "US", "US"},
        TextCase{"CutToTheWidth", "USA", true, "USA", "US"},
        TextCase{"LongestAccepted", std::string(132, 'x'), true, std::string(39, 'x'), "xx"},
        TextCase{"TooLongIsMissing", std::string(133, 'x'), true, "", ""},
        TextCase{"WideCharacters", "Z\xC3\xBCrich", true, "Z?rich", "Z?"},
        TextCase{"NotAString", "", false, "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RegistryTest, CustomRows)
{
    const ULONG rates = find_row(3, "TransmitRateSet")->Destination;
    const ULONG retries = find_row(3, "TransmitRetrySet")->Destination;

    // Commas and blanks both separate entries, alone or together.
    plat_config_set_string("TransmitRateSet", "2, 22 108");
    plat_config_set_string("TransmitRetrySet", "4,4,2");
    read();
    // 0x809 has bits 0, 3 and 11 set, one for each of the three rates listed. The field is a set
    // of rates and does not keep their order.
    EXPECT_EQ(value(3, rates, 4), 0x809u);
    // The text gives three counts, and the fourth byte of the series is filled with zero.
    const UCHAR series[4] = {4, 4, 2, 0};
    EXPECT_EQ(std::memcmp(group(3) + retries, series, 4), 0);

    // Refused by the converter, or not a string: the default.
    const char *refused[][2] = {{"5", "16"}, {"", "1,2,3,4,5"}, {"2,x", "-1"}};
    // Each pair spoils both keys for one read. A 5 is a number but not an accepted rate, 16 is too
    // large for a retry count, and five counts do not fit a series of four. One bad entry refuses
    // the whole text: the good rate in "2,x" is not kept.
    for (auto &r : refused) {
        plat_config_set_string("TransmitRateSet", r[0]);
        plat_config_set_string("TransmitRetrySet", r[1]);
        // 132 is the size of group 3. Both fields must be written with their default of 0, not
        // merely left as the previous round had them.
        std::memset(group(3), 0xEE, 132);
        read();
        EXPECT_EQ(value(3, rates, 4), 0u) << r[0];
        EXPECT_EQ(value(3, retries, 4), 0u) << r[1];
    }
    plat_config_set_int("TransmitRateSet", 3);
    std::memset(group(3), 0xEE, 132);
    read();
    EXPECT_EQ(value(3, rates, 4), 0u);
}

// Rows of every kind through a table of the test's own: default texts, the
// kind only the writer knows, unknown kinds and narrow address fields.
TEST_F(RegistryTest, RowsOfEveryKind)
{
// Builds the counted string of a row from a literal: the length in bytes without the terminator,
// the size with it, then the buffer. "tMac" gives 8, 10 and the text. The cast drops const because
// the buffer's type asks for it; the literal must not be written to.
#define KEY(s) {sizeof(u"" s) - sizeof(WCHAR), sizeof(u"" s), const_cast<WCHAR *>(u"" s)}
    // The fields leave gaps on purpose: the three-byte address at 28 ends before byte 31 and the
    // two-byte custom row at 40 ends before 42. Those two bytes show whether a store runs past its
    // row.
    const MP_REG_ENTRY rows[] = {
        {KEY("tText"), MP_REG_KIND_TEXT, 0, 8, 0, 0, 0, "dflt", nullptr},
        {KEY("tLong"), MP_REG_KIND_TEXT, 8, 8, 0, 0, 0, "fallback-too-long", nullptr},
        {KEY("tString"), MP_REG_KIND_STRING, 16, 8, 0, 0, 0, nullptr, nullptr},
        {KEY("tOther"), 7, 24, 4, 0, 0, 0, nullptr, nullptr},
        {KEY("NetworkAddress"), MP_REG_KIND_NETWORK_ADDRESS, 28, 3, 0, 0, 0, nullptr, nullptr},
        {KEY("tMac"), MP_REG_KIND_MAC_TEXT, 32, 6, 0, 0, 0, "2:2:3:4:5:6", nullptr},
        {KEY("tCustom"), MP_REG_KIND_CUSTOM, 40, 2, 0x1234, 0, 0, nullptr, nullptr},
    };
#undef KEY
    const ULONG count = sizeof rows / sizeof rows[0];
    UCHAR block[48];

    // Nothing stored: default texts, and nothing at all for kinds 2 and 7.
    std::memset(block, 0xEE, sizeof block);
    // MpReadRegistryGroup takes an open configuration, so the test opens one itself, and must also
    // close it for the handle count in TearDown to be zero.
    NDIS_CONFIGURATION_OBJECT object{};
    object.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, 1, 12};
    object.NdisHandle = &handle_tag_;
    NDIS_HANDLE config = nullptr;
    ASSERT_EQ(NdisOpenConfigurationEx(&object, &config), NDIS_STATUS_SUCCESS);
    MpReadRegistryGroup(config, block, rows, count);
    EXPECT_STREQ(reinterpret_cast<char *>(block), "dflt");
    // Seven characters and a terminator fill the eight bytes: default texts are cut to the width
    // just as stored ones are.
    EXPECT_STREQ(reinterpret_cast<char *>(block + 8), "fallbac");
    EXPECT_EQ(block[16], 0xEE);
    EXPECT_EQ(block[24], 0xEE);
    const UCHAR none[3] = {0, 0, 0};
    EXPECT_EQ(std::memcmp(block + 28, none, 3), 0);
    EXPECT_EQ(block[31], 0xEE);
    const UCHAR mac[6] = {2, 2, 3, 4, 5, 6};
    // The default text of an address row is parsed like a stored one, single digits included, and
    // does not end up in the field as characters.
    EXPECT_EQ(std::memcmp(block + 32, mac, 6), 0);
    EXPECT_EQ(load(block + 40, 2), 0x1234u); // no converter: the default
    EXPECT_EQ(block[42], 0xEE);

    // A longer address than the field: only the field is filled.
    plat_config_set_string("NetworkAddress", "02-5A-11-00-00-01");
    plat_config_set_string("tString", "abc");
    std::memset(block, 0xEE, sizeof block);
    // The handle opened before the two keys were stored is used again, and this read sees them.
    MpReadRegistryGroup(config, block, rows, count);
    const UCHAR cut[3] = {0x02, 0x5A, 0x11};
    EXPECT_EQ(std::memcmp(block + 28, cut, 3), 0);
    EXPECT_EQ(block[31], 0xEE);
    EXPECT_EQ(block[16], 0xEE); // read: kind 2 stores nothing
    NdisCloseConfiguration(config);

    // Written: kind 2 as text, the narrow address and unknown kinds not at all.
    plat_config_clear();
    // Four bytes, so the terminator goes along; the writer takes this field as text. The store was
    // cleared just before, so a key found below must come from this write.
    std::memcpy(block + 16, "xyz", 4);
    ASSERT_EQ(MpWriteRegistry(&handle_tag_, block, rows, count), NDIS_STATUS_SUCCESS);
    plat_config_value v;
    ASSERT_TRUE(plat_config_get("tString", &v));
    EXPECT_EQ(v.text, "xyz");
    EXPECT_FALSE(plat_config_get("tOther", nullptr));
    EXPECT_FALSE(plat_config_get("NetworkAddress", nullptr));
    // A custom row without a converter is read as its default but not written, so its value does
    // not survive a write followed by a read.
    EXPECT_FALSE(plat_config_get("tCustom", nullptr));
    ASSERT_TRUE(plat_config_get("tMac", &v));
    // The writer gives addresses in one form, two capital digits to a byte with hyphens, whatever
    // spelling they were read from.
    EXPECT_EQ(v.text, "02-02-03-04-05-06");
}

// ---- Fix-ups after reading ----------------------------------------------------------------------

TEST_F(RegistryTest, BusConfigurationBit)
{
    // The expected value is bit 0 of byte 82. 0x03 there gives 1, whatever byte 83 holds, and 0xFE
    // gives 0 even with 0x01 in byte 83, so the two bytes are not swapped. A space of 83 bytes
    // ends inside the pair and gives 0 although the bit is set.
    struct {
        std::vector<UCHAR> space; // empty: no configuration space
        ULONG expected;
    } cases[] = {
        {{}, 0},
        {std::vector<UCHAR>(84, 0), 0},
        {[] { std::vector<UCHAR> s(256, 0); s[82] = 0x03; s[83] = 0xFF; return s; }(), 1},
        {[] { std::vector<UCHAR> s(256, 0); s[82] = 0xFE; s[83] = 0x01; return s; }(), 0},
        {[] { std::vector<UCHAR> s(83, 0); s[82] = 0x01; return s; }(), 0}, // one byte only
    };
    for (auto &c : cases) {
        if (c.space.empty())
            plat_bus_config_clear();
        else
            plat_bus_config_set(c.space.data(), static_cast<ULONG>(c.space.size()));
        // The field must be written in every case, as four bytes: with no configuration space to
        // read it becomes 0 and does not keep what it held.
        std::memset(group(5) + MP_REG5_BUS_CONFIG_BIT, 0xEE, 4);
        read();
        EXPECT_EQ(value(5, MP_REG5_BUS_CONFIG_BIT, 4), c.expected) << c.space.size();
    }
}

TEST_F(RegistryTest, StartChannelOneTurnsHtOn)
{
    const struct {
        ULONG start;
        ULONG ht;
        UCHAR expected;
    } cases[] = {{1, 0, 1}, {2, 0, 0}, {0, 0, 0}, {0, 1, 1}};
    // A start channel of exactly 1 turns HT on when its own key says 0; channels 0 and 2 leave it
    // as stored, and a stored 1 stays on. Both keys are set in every round, so nothing carries
    // over from the one before.
    for (auto &c : cases) {
        plat_config_set_int("adhocBand", c.start);
        plat_config_set_int("htEnable", c.ht);
        read();
        EXPECT_EQ(group(3)[MP_REG3_HT20], c.expected) << c.start << "/" << c.ht;
        // The correction changes the HT byte alone; the start channel that caused it stays as
        // stored.
        EXPECT_EQ(group(3)[MP_REG3_START_CHANNEL], c.start);
    }
}

TEST_F(RegistryTest, DefaultRoamThresholds)
{
    read();
    EXPECT_EQ(MpRegistryIsDefaultGroup2(&adapter_), FALSE);
    // The six words of group 2 that the comparison looks at, bytes 4 to 27 of the group.
    const ULONG positions[] = {4, 8, 12, 16, 20, 24};
    for (ULONG pos : positions) {
        ULONG saved = value(2, pos, 4);
        // One word at a time is moved off its default and put back after the check, so each is
        // shown to be enough by itself.
        MpStoreRegistryValue(group(2) + pos, 4, saved + 1);
        EXPECT_EQ(MpRegistryIsDefaultGroup2(&adapter_), TRUE) << pos;
        MpStoreRegistryValue(group(2) + pos, 4, saved);
    }
    // Other words do not count.
    MpStoreRegistryValue(group(2) + 0, 4, 6);
    // Words 0 and 28 lie just before and just after the six, so this also pins both ends of the
    // compared range.
    MpStoreRegistryValue(group(2) + 28, 4, 1);
    EXPECT_EQ(MpRegistryIsDefaultGroup2(&adapter_), FALSE);

    MP_ADAPTER bare;
    std::memset(&bare, 0, sizeof bare);
    // An adapter that has no registry block answers FALSE as well, instead of following the null
    // pointer.
    EXPECT_EQ(MpRegistryIsDefaultGroup2(&bare), FALSE);
}

// ---- Writing ------------------------------------------------------------------------------------

TEST_F(RegistryTest, WriteThenReadGivesTheSameBlock)
{
    // Covers integer, hex, text, address and custom rows, since the writer has to turn each kind
    // back into a form that the reader accepts.
    ASSERT_TRUE(plat_config_load_text(R"(
        *ReceiveBuffers = 512
        radioEnable = 0
        maxTxUrb = 4
        maxTxStreamPkgNum = 12
        txChainMask = 0x3
        regdmn = 0x10
        ampFilterName = "PALTESTDRV12"
        ccode = "DE"
        NetworkAddress = "02-5A-11-00-00-01"
        TransmitRateSet = "12,24,48"
        TransmitRetrySet = "4,4,2,2"
        roamRateA = 36000
        oidDebugLevel = 10
    )"));
    read();
    MP_REG_INFO first;
    std::memcpy(&first, adapter_.RegInfo, sizeof first);

    // From here on the second read can find only what the writer stored, not the text loaded
    // above.
    plat_config_clear();
    // A key with rows in two groups is written twice. "NetworkAddress" comes from group 0 and
    // again from group 4, so both copies have to give a value that either row can read.
    for (ULONG g = 0; g < MP_REG_GROUP_COUNT; ++g)
        EXPECT_EQ(MpWriteRegistry(adapter_.MiniportAdapterHandle, group(g), g_MpRegGroups[g].Rows,
                                  g_MpRegGroups[g].RowCount),
                  NDIS_STATUS_SUCCESS);

    plat_config_value v;
    ASSERT_TRUE(plat_config_get("radioEnable", &v));
    EXPECT_EQ(v.type, NdisParameterInteger);
    EXPECT_EQ(v.integer, 0u);
    ASSERT_TRUE(plat_config_get("txChainMask", &v));
    // The type matters as much as the number: written as a plain integer, the value would be
    // refused by this hex row on the next read and replaced by its default.
    EXPECT_EQ(v.type, NdisParameterHexInteger);
    ASSERT_TRUE(plat_config_get("NetworkAddress", &v));
    EXPECT_EQ(v.type, NdisParameterString);
    EXPECT_EQ(v.text, "02-5A-11-00-00-01");
    ASSERT_TRUE(plat_config_get("TransmitRateSet", &v));
    EXPECT_EQ(v.text, "12,24,48");
    ASSERT_TRUE(plat_config_get("ampFilterName", &v));
    EXPECT_EQ(v.text, "PALTESTDRV12");

    std::memset(adapter_.RegInfo, 0, sizeof *adapter_.RegInfo);
    read();
    // Compares the whole block, including any bytes no row owns. Those were zeroed just above, so
    // they must have been zero in the first block too, straight from the allocation.
    EXPECT_EQ(std::memcmp(&first, adapter_.RegInfo, sizeof first), 0);
}

TEST_F(RegistryTest, WriterFailures)
{
    read();
    plat_config_fail_open(true);
    EXPECT_NE(MpWriteRegistry(adapter_.MiniportAdapterHandle, group(1), g_MpRegGroups[1].Rows,
                              g_MpRegGroups[1].RowCount),
              NDIS_STATUS_SUCCESS);
    // With the open failing, the writer returns an error before it tries a single row.
    EXPECT_EQ(plat_config_write_calls(), 0);

    // A row that cannot be written does not stop the others.
    plat_config_fail_open(false);
    plat_fail_at("ndis_config_write", 1);
    EXPECT_EQ(MpWriteRegistry(adapter_.MiniportAdapterHandle, group(1), g_MpRegGroups[1].Rows,
                              g_MpRegGroups[1].RowCount),
              NDIS_STATUS_SUCCESS);
    // Group 1 has three rows, and three calls show that the loop went on after the first had
    // failed. The result is still success, so a caller does not learn from it that a key is
    // missing.
    EXPECT_EQ(plat_config_write_calls(), 3);
    EXPECT_FALSE(plat_config_get("enableAp80211d", nullptr));
    EXPECT_TRUE(plat_config_get("defaultApChannel", nullptr));
    EXPECT_TRUE(plat_config_get("defaultApPhyMode", nullptr));
}

// ---- Helpers ------------------------------------------------------------------------------------

TEST_F(RegistryTest, StoreValueByWidth)
{
    // The value is 0x11223344 with its low byte stored first, so width 2 leaves 44 33. Widths
    // other than 1, 2 and 4 store nothing at all. The buffer is two bytes longer than the widest
    // store, to catch one that runs over.
    const struct {
        ULONG width;
        UCHAR expected[6];
    } cases[] = {
        {1, {0x44, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {2, {0x44, 0x33, 0xEE, 0xEE, 0xEE, 0xEE}},
        {4, {0x44, 0x33, 0x22, 0x11, 0xEE, 0xEE}},
        {3, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (auto &c : cases) {
        UCHAR buffer[6];
        std::memset(buffer, 0xEE, sizeof buffer);
        MpStoreRegistryValue(buffer, c.width, 0x11223344);
        EXPECT_EQ(std::memcmp(buffer, c.expected, 6), 0) << c.width;
    }
}

TEST_F(RegistryTest, CopyText)
{
    // The size counts the terminator: 8 bytes take "abcdefg" whole, while "abcdefgh" is cut and
    // reported as an overflow. A length limit stops the copy early without an error if the result
    // fits, and the source's own end still counts, as with "ab" and 5. 0x7FFFFFFE is the largest
    // length accepted; from 0x7FFFFFFF on the call is refused.
    const struct {
        SIZE_T size;
        const char *source;
        SIZE_T length; // 0: MpCopyText
        NTSTATUS status;
        const char *result;
    } cases[] = {
        {8, "abc", 0, STATUS_SUCCESS, "abc"},
        {8, "abcdefg", 0, STATUS_SUCCESS, "abcdefg"},
        {8, "abcdefgh", 0, STATUS_BUFFER_OVERFLOW, "abcdefg"},
        {1, "a", 0, STATUS_BUFFER_OVERFLOW, ""},
        {1, "", 0, STATUS_SUCCESS, ""},
        {8, "abcdef", 2, STATUS_SUCCESS, "ab"},
        {3, "abcdef", 3, STATUS_BUFFER_OVERFLOW, "ab"},
        {8, "ab", 5, STATUS_SUCCESS, "ab"},
        {8, "abc", 0x7FFFFFFE, STATUS_SUCCESS, "abc"},
        {8, "abc", 0x7FFFFFFF, STATUS_INVALID_PARAMETER, ""},
        {8, "abc", 0x80000000, STATUS_INVALID_PARAMETER, ""},
    };
    for (auto &c : cases) {
        char buffer[8];
        std::memset(buffer, 'z', sizeof buffer);
        NTSTATUS s = c.length ? MpCopyTextN(buffer, c.size, c.source, c.length)
                              : MpCopyText(buffer, c.size, c.source);
        EXPECT_EQ(s, c.status) << c.source << " " << c.size << " " << c.length;
        // Also holds for the refused lengths, which leave an empty string, so the buffer is
        // terminated after every one of these calls.
        EXPECT_STREQ(buffer, c.result) << c.source << " " << c.size << " " << c.length;
    }
    char untouched = 'z';
    // With a size of 0 there is no room even for a terminator, so the call must fail without
    // touching the buffer.
    EXPECT_EQ(MpCopyText(&untouched, 0, "a"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(untouched, 'z');
}

TEST_F(RegistryTest, TextToDecimal)
{
    // Leading blanks are skipped and the number ends at the first character that is not a digit,
    // so "0x10" is 0 and "7x" is 7. "-1" wraps to 0xFFFFFFFF. A text without digits or a number
    // past 32 bits is refused.
    const struct {
        const char *text;
        BOOLEAN ok;
        ULONG value;
    } cases[] = {
        {"123", TRUE, 123}, {" 42", TRUE, 42},      {"7x", TRUE, 7},
        {"0x10", TRUE, 0},  {"4294967295", TRUE, 0xFFFFFFFF}, {"-1", TRUE, 0xFFFFFFFF},
        {"", FALSE, 99},    {"abc", FALSE, 99},    {"4294967296", FALSE, 99},
    };
    for (auto &c : cases) {
        // 99 is not the result of any accepted text; finding it after a refusal shows that the
        // output was left alone.
        ULONG v = 99;
        EXPECT_EQ(MpTextToDecimal(c.text, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST_F(RegistryTest, BlockAllocationFailure)
{
    // Starts as a pointer that is not null, so that the null found afterwards must have been
    // stored by the failing call. It is a separate variable, so the fixture's own block is still
    // there for TearDown to free.
    MP_REG_INFO *block = reinterpret_cast<MP_REG_INFO *>(&handle_tag_);
    plat_fail_at("mem", 1);
    EXPECT_EQ(MpAllocateRegistryBlock(adapter_.MiniportAdapterHandle, &block),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(block, nullptr);
}

// ---- The registry file --------------------------------------------------------------------------

TEST_F(RegistryTest, FileSyntax)
{
    std::string error;
    // The prefix 0x decides the stored type, which in turn decides the rows that accept the value.
    // A # starts a comment except between quotes, where it belongs to the text.
    ASSERT_TRUE(plat_config_load_text("# comment\n"
                                      "\n"
                                      "  radioEnable = 0   # trailing comment\n"
                                      "txChainMask=0x5\n"
                                      "rssiAdjust = -5\n"
                                      "ampFilterName = \"a # b\"\n",
                                      &error))
        << error;
    plat_config_value v;
    ASSERT_TRUE(plat_config_get("radioEnable", &v));
    EXPECT_EQ(v.type, NdisParameterInteger);
    EXPECT_EQ(v.integer, 0u);
    ASSERT_TRUE(plat_config_get("txChainMask", &v));
    EXPECT_EQ(v.type, NdisParameterHexInteger);
    EXPECT_EQ(v.integer, 5u);
    ASSERT_TRUE(plat_config_get("rssiAdjust", &v));
    // -5 is kept as its 32-bit pattern, 0xFFFFFFFB, the same value that the full-range integer
    // case reads.
    EXPECT_EQ(v.integer, 0xFFFFFFFBu);
    ASSERT_TRUE(plat_config_get("ampFilterName", &v));
    EXPECT_EQ(v.type, NdisParameterString);
    EXPECT_EQ(v.text, "a # b");

    // In order: no equals sign, no key, a hex prefix without digits, digits followed by letters, a
    // quote that is not closed, and a number too large for 32 bits.
    const char *bad[] = {"novalue\n", "= 5\n", "x = 0x\n", "x = 12ab\n", "x = \"open\n",
                         "x = 99999999999\n"};
    for (const char *text : bad) {
        error.clear();
        EXPECT_FALSE(plat_config_load_text(std::string("ok = 1\n") + text, &error)) << text;
        EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    }
    EXPECT_FALSE(plat_config_load_file("/nonexistent/registry.txt", &error));
}

TEST_F(RegistryTest, FileThatCannotBeReadIsRefused)
{
    // Each opens but fails at its first read: a directory, and memory the
    // process has not mapped at address 0.
    struct row {
        const char *path;
        const char *reason;
    };
    // The reasons are the system's own texts for the failed read. A loader that took a failed
    // first read for the end of the file would accept both paths as empty.
    const row rows[] = {{WYN_SOURCE_DIR "/tools", "Is a directory"}, {"/proc/self/mem", "Input/output error"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        std::string error;
        EXPECT_FALSE(plat_config_load_file(r.path, &error));
        EXPECT_NE(error.find(r.reason), std::string::npos) << error;
    }

    // An empty file is an empty registry, and a readable one loads.
    const std::string name = testing::TempDir() + "wyn_registry_load_" + std::to_string(::getpid()) + ".txt";
    // The same file is written anew for each text, and the process number in its name keeps test
    // processes that run side by side apart.
    for (const char *text : {"", "radioEnable = 0\n"}) {
        std::FILE *f = std::fopen(name.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
        std::string error;
        EXPECT_TRUE(plat_config_load_file(name.c_str(), &error)) << error;
    }
    std::remove(name.c_str());
    plat_config_value v;
    // The file is already removed, so this value comes from what the second load left in the
    // configuration.
    ASSERT_TRUE(plat_config_get("radioEnable", &v));
    EXPECT_EQ(v.integer, 0u);
}

} // namespace
