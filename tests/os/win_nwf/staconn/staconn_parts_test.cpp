// The connection manager's pieces that need no scripted exchange: cipher
// mapping, candidate ages, the last connection, the association-info list,
// the association completion's length and the reset's bounded wait.
#include "platform/ndis_errlog.h"
#include "tests/os/win_nwf/staconn/staconn_fixture.h"
#include "umac/scan/ieee80211_scan.h"

namespace staconn {
namespace {

// Needs no adapter, so this is a plain TEST: the mapping is called with its two arguments alone,
// outside the fixture.
TEST(StaConnCipher, MapsCipherIndexAndWepKeyLength)
{
    struct row {
        ULONG index, keyLength, want;
    };
    // Key length decides only for index 0: 5 gives 1, 13 gives 5, and lengths with no value of
    // their own (0 and 16) give 0x101. Indexes 2, 4 and 7 map to 0.
    for (const row r : {row{0, 5, 1}, row{0, 13, 5}, row{0, 0, 0x101}, row{0, 16, 0x101}, row{1, 0, 2},
                        row{3, 0, 4}, row{6, 0, 6}, row{2, 0, 0}, row{4, 0, 0}, row{7, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << r.index << "/" << r.keyLength);
        EXPECT_EQ(StaMapCipher(r.index, r.keyLength), r.want);
    }
}

// Writes the two scan times straight into the port and asks for the age under each rule, so no
// scan has to run.
TEST_F(StaConnTest, CandidateAgeFollowsTheScanTimes)
{
    // The clock past the ages used; nothing beacons meanwhile.
    wyn_road_beacons(&s, false);
    plat_clock_advance_ms(110000);
    const ULONGLONG now = OS_GET_UPTIME_MS();
    // The rows subtract up to 100000 from an unsigned time. A smaller clock would wrap, and an
    // equal one would give 0, which the rows use for "unset".
    ASSERT_GT(now, 100000u);
    struct row {
        const char *name;
        ULONG rule;
        ULONGLONG scanStart, lastFull;
        ULONG want;
    };
    // Times are in milliseconds, and a known age comes back with 1000 added: 5000 gives 6000. Rule
    // 0 drops a start older than 75000 to 0, while rule 1 caps there: 100000 becomes 75000 + 1000
    // = 76000. Rule 2 adds 75000 to the full scan's age: 10000 + 75000 + 1000 = 86000.
    const row rows[] = {
        {"scan start unset", 0, 0, 0, 0},
        {"scan start 5 s ago", 0, now - 5000, 0, 6000},
        {"scan start older than 75 s", 0, now - 80000, 0, 0},
        {"no full scan yet", 1, 0, 0, 0},
        {"full scan 10 s ago", 1, 0, now - 10000, 11000},
        {"full scan capped", 1, 0, now - 100000, 76000},
        {"rule 2 without full scan", 2, 0, 0, 76000},
        {"rule 2 after a full scan", 2, 0, now - 10000, 86000},
        {"rule 3", 3, 0, 0, 751000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sta()->Scan.ScanStartTime = r.scanStart;
        sta()->Scan.LastFullScanTime = r.lastFull;
        EXPECT_EQ(StaCandidateMaxAge(s.port, r.rule), r.want);
    }
    // Back to the unset value, so the made-up times do not outlive the rows.
    sta()->Scan.ScanStartTime = sta()->Scan.LastFullScanTime = 0;
}

// Walks the last connection through its kinds: an entry held with a reference, a fast scan
// required with no entry, and nothing. The scan parameters can be filled only in the second.
TEST_F(StaConnTest, LastConnectionKindsAndTheFastReconnectScan)
{
    ieee80211_scan_entry *entry = scanned_entry();
    ASSERT_NE(entry, nullptr);
    // The baseline already counts the reference from scanned_entry(), so later checks see only
    // what the last connection takes or gives back.
    const UCHAR refs = ieee80211_scan_entry_refcount(entry);
    ieee80211_scan_params p{};
    auto check = [](PVOID) { return 0; };

    StaSetLastConnectionContext(s.port, entry);
    EXPECT_TRUE(StaIsLastConnectionHeld(s.port));
    EXPECT_EQ(StaGetLastConnectionEntry(s.port), entry);
    // Read after the getter ran: holding takes one reference and StaGetLastConnectionEntry adds
    // none, so its caller has nothing to remove.
    EXPECT_EQ(ieee80211_scan_entry_refcount(entry), refs + 1);
    // While the entry itself is held no fast scan is called for, and the fill refuses.
    EXPECT_EQ(StaFillFastReconnectScan(s.port, &p, check, this), STATUS_UNSUCCESSFUL);

    StaSetFastScanRequired(s.port);
    EXPECT_TRUE(StaIsFastScanRequired(s.port));
    EXPECT_EQ(StaGetLastConnectionEntry(s.port), nullptr);
    EXPECT_EQ(ieee80211_scan_entry_refcount(entry), refs) << "the held reference is given back";
    // An ASSERT, because the checks below read what this call put into the zeroed parameters.
    ASSERT_EQ(StaFillFastReconnectScan(s.port, &p, check, this), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p.min_dwell_time_active, 60);
    EXPECT_EQ(p.max_dwell_time_active, 60);
    EXPECT_EQ(p.min_dwell_time_passive, 110);
    EXPECT_EQ(p.max_dwell_time_passive, 110);
    EXPECT_EQ(p.max_scan_time, 7000);
    EXPECT_EQ(p.check_termination_context, this);

    // Fast scan required is not held: asking again clears it.
    StaSetFastScanRequired(s.port);
    EXPECT_FALSE(StaIsFastScanRequired(s.port));
    // Without an entry there is nothing to hold, and the port is left requiring the fast scan
    // instead.
    StaSetLastConnectionContext(s.port, nullptr);
    EXPECT_TRUE(StaIsFastScanRequired(s.port));
    StaClearLastConnectionContext(s.port);
    EXPECT_FALSE(StaIsFastScanRequired(s.port));
    EXPECT_FALSE(StaIsLastConnectionHeld(s.port));
    // Neither the null entry nor the clearing gave back a reference that was not held.
    EXPECT_EQ(ieee80211_scan_entry_refcount(entry), refs);
    wlan_scan_entry_remove_reference(entry, __func__, __LINE__);
}

// Join retries: one more try after a time-out, 20 ms when going straight
// back to the last AP on an active channel, none on a passive one.
TEST_F(StaConnTest, JoinRetryFollowsTheLastConnectionAndTheChannel)
{
    ieee80211_scan_entry *entry = scanned_entry();
    ASSERT_NE(entry, nullptr);
    ieee80211_channel *chan = ieee80211_scan_entry_channel(entry);
    ASSERT_NE(chan, nullptr);
    // The flags belong to the entry's channel, not to a copy, so they are saved here and put back
    // after the rows.
    const ULONG flags = chan->chan_flags;
    struct row {
        const char *name;
        bool current, held, passive;
        ULONG before;
        BOOLEAN retry;
        ULONG timeout;
    };
    // The column before the two results is the retry count ahead of the call. A held entry on an
    // active channel gets 20 ms even when no retry is left; on a passive channel the time stays
    // 400 and the retry is refused at once.
    const row rows[] = {
        {"no current entry", false, false, false, 0, FALSE, 400},
        {"first time-out", true, false, false, 0, TRUE, 400},
        {"second time-out", true, false, false, 1, FALSE, 400},
        {"held, active channel", true, true, false, 0, TRUE, 20},
        {"held, active channel, second", true, true, false, 1, FALSE, 20},
        {"held, passive channel", true, true, true, 0, FALSE, 400},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        chan->chan_flags = r.passive ? (flags | IEEE80211_CHAN_PASSIVE) : (flags & ~IEEE80211_CHAN_PASSIVE);
        // The slot is set without a reference of its own, so it must be emptied before the test
        // ends; a reset would give back a reference nobody took.
        sta()->currentBssEntry = r.current ? entry : nullptr;
        if (r.held)
            StaSetLastConnectionContext(s.port, entry);
        sta()->joinRetryCount = r.before;
        ULONG timeout = 0;
        EXPECT_EQ(StaShouldRetryJoin(s.port, &timeout), r.retry);
        EXPECT_EQ(timeout, r.timeout);
        // The count rises on every call, also when the retry is refused or there is no current
        // entry.
        EXPECT_EQ(sta()->joinRetryCount, r.before + 1);
        StaClearLastConnectionContext(s.port);
    }
    chan->chan_flags = flags;
    sta()->currentBssEntry = nullptr;
    sta()->joinRetryCount = 0;
    wlan_scan_entry_remove_reference(entry, __func__, __LINE__);
}

// The list is the caller's buffer: a buffer that cannot hold the entry
// gets none written past its end.
TEST_F(StaConnTest, AssociationInfoChecksItsOwnBuffer)
{
    // The 0xEE filling shows that the zeros read below were written by the call: with no
    // association the list is a 16-byte head with no entries.
    std::vector<UCHAR> empty(16 + STA_ASSOC_INFO_EX_SIZE, 0xEE);
    ASSERT_EQ(Sta11EnumerateAssociationInfoInfra(s.port, empty.data(), ULONG(empty.size())), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(rd32(empty, 4), 0u);
    EXPECT_EQ(rd32(empty, 8), 0u);

    ieee80211_scan_entry *entry = scanned_entry();
    ASSERT_NE(entry, nullptr);
    make_current(entry);
    sta()->lastResponseAid = 5;
    struct row {
        ULONG length;
        NDIS_STATUS want;
    };
    // The edges of the size check: nothing, less than the head, the head alone, one byte short of
    // the entry, and an exact fit.
    for (const row r : {row{0, NDIS_STATUS_BUFFER_OVERFLOW}, row{12, NDIS_STATUS_BUFFER_OVERFLOW},
                        row{16, NDIS_STATUS_BUFFER_OVERFLOW}, row{16 + STA_ASSOC_INFO_EX_SIZE - 1,
                                                                  NDIS_STATUS_BUFFER_OVERFLOW},
                        row{16 + STA_ASSOC_INFO_EX_SIZE, NDIS_STATUS_SUCCESS}}) {
        SCOPED_TRACE(r.length);
        // Guard bytes behind the given length must stay as they were.
        std::vector<UCHAR> b(16 + STA_ASSOC_INFO_EX_SIZE + 16, 0xEE);
        EXPECT_EQ(Sta11EnumerateAssociationInfoInfra(s.port, b.data(), r.length), r.want);
        for (size_t i = r.length; i < b.size(); ++i)
            ASSERT_EQ(b[i], 0xEE) << "byte " << i << " written past the buffer";
        if (r.want != NDIS_STATUS_SUCCESS)
            continue;
        EXPECT_EQ(rd32(b, 4), 1u);
        EXPECT_EQ(rd32(b, 8), 1u);
        // The entry starts at byte 16, right behind the head. Its first two addresses, at 16 and
        // 22, are both the access point's.
        EXPECT_EQ(0, std::memcmp(b.data() + 16, s.apcfg.bssid, 6));
        EXPECT_EQ(0, std::memcmp(b.data() + 22, s.apcfg.bssid, 6));
        EXPECT_EQ(b[16 + 14] | b[16 + 15] << 8, s.apcfg.beacon_interval);
        // The low byte comes first, so the AID 5 set above reads as 5 + (0 << 8).
        EXPECT_EQ(b[16 + 272] | (b[16 + 273] << 8), 5);
    }
    // With a count left over, the reset on the next line would wait out its whole bound.
    EXPECT_EQ(sta()->busyCount, 0);
    StaResetConnection(s.port, 0, 0, 1);
    EXPECT_EQ(sta()->currentBssEntry, nullptr);
    wlan_scan_entry_remove_reference(entry, __func__, __LINE__);
}

// Frame copies shorter than their 24-byte header add no body: the record
// is the fixed part, the PHY list and the beacon.
TEST_F(StaConnTest, AssociationCompletionWithCopiesShorterThanAHeader)
{
    ieee80211_scan_entry *entry = scanned_entry();
    ASSERT_NE(entry, nullptr);
    struct row {
        ULONG request, response;
    };
    // 23 is the longest copy still short of a header, and 24/24 is the exact header, whose body is
    // 24 - 24 = 0. For a copy of 10, an unchecked 10 - 24 in a ULONG would wrap to 4294967282.
    for (const row r : {row{10, 0}, row{0, 23}, row{24, 24}, row{1, 1}}) {
        SCOPED_TRACE(testing::Message() << r.request << "/" << r.response);
        // The completion frees the copies, so they come from the tracked allocator; TearDown
        // expects no tracked block to remain.
        auto copy = [&](ULONG n) {
            auto *p = static_cast<UCHAR *>(
                qfw_os_mem_alloc_tracked(s.port->MiniportAdapterHandle, n ? n : 1, POOL_TAG("RtlS"),
                                         NormalPoolPriority, __FILE__, __LINE__, 0));
            std::memset(p, 0x5A, n ? n : 1);
            return p;
        };
        sta()->assocRequestCopy = r.request ? copy(r.request) : nullptr;
        sta()->assocRequestLength = r.request;
        sta()->assocResponseCopy = r.response ? copy(r.response) : nullptr;
        sta()->assocResponseLength = r.response;
        // Set for each row, so that no row depends on what the completion before it left in the
        // flag.
        sta()->associationStartIndicated = 1;
        ASSERT_EQ(StaIndicateAssociationCompletion(s.port, entry, 1), NDIS_STATUS_SUCCESS);
        const ind d = last(kAssocDone);
        const ULONG beacon = ieee80211_scan_entry_beacon_len(entry);
        // The same 100 bytes plus beacon in each row, whatever the copy lengths, since no body is
        // added.
        EXPECT_EQ(d.rec.size(), 100u + beacon);
        EXPECT_EQ(rd32(d.rec, 24), 0u) << "no request body";
        EXPECT_EQ(rd32(d.rec, 32), 0u) << "no response body";
        EXPECT_EQ(rd32(d.rec, 40), beacon);
        EXPECT_EQ(sta()->assocRequestCopy, nullptr) << "the copies are freed";
        EXPECT_EQ(sta()->assocResponseCopy, nullptr);
    }
    wlan_scan_entry_remove_reference(entry, __func__, __LINE__);
}

// An attempt that never lowers busyCount: the reset waits its bound on the
// virtual clock, reports the long wait and goes on.
TEST_F(StaConnTest, ResetReportsALongWaitAndGoesOn)
{
    ieee80211_scan_entry *entry = scanned_entry();
    ASSERT_NE(entry, nullptr);
    make_current(entry);
    const UCHAR refs = ieee80211_scan_entry_refcount(entry);
    const size_t logged = plat_errlog_entries().size();
    // Plays the attempt that never ends; nothing lowers this count until the test does so after
    // the reset.
    InterlockedIncrement(&sta()->busyCount);
    const ULONGLONG t0 = plat_clock_now_us();
    StaResetConnection(s.port, 0, 0, 1);
    // The clock counts microseconds, so this asks for at least 50 seconds of virtual time.
    EXPECT_GE((plat_clock_now_us() - t0) / 1000, 50000u);
    EXPECT_EQ(plat_errlog_entries().size(), logged + 1) << "the long wait is reported";
    EXPECT_EQ(sta()->connectionState, ULONG(STA_CONN_NONE));
    EXPECT_EQ(sta()->associationState, ULONG(STA_ASSOC_NONE));
    EXPECT_EQ(sta()->currentBssEntry, nullptr);
    // The baseline was taken after make_current(), so one less leaves the reference from
    // scanned_entry(), which the test removes itself.
    EXPECT_EQ(ieee80211_scan_entry_refcount(entry), refs - 1) << "the slot's reference is given back";
    InterlockedDecrement(&sta()->busyCount);
    wlan_scan_entry_remove_reference(entry, __func__, __LINE__);
}

// An association whose start cannot be told (no memory for the record)
// fails as a system error before its request is sent: the OS hears neither
// a start nor a completion of it.
TEST_F(StaConnTest, AnAssociationStartWithoutMemoryFailsTheAttempt)
{
    ieee80211_scan_entry *entry = scanned_entry();
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(wyn_road_quiet(&s));
    // The slot's reference is taken by hand because make_current() would mark the port associated
    // and connected, and this attempt must stand between authentication and association.
    wlan_scan_entry_add_reference(entry, __func__, __LINE__);
    sta()->currentBssEntry = entry;
    sta()->connectionState = STA_CONN_CONNECTING;
    sta()->associationState = STA_ASSOC_AUTHENTICATED;
    // Forgets the frames heard so far, so a request found later can only come from this attempt.
    sim_ap_clear_heard(s.ap);
    // The record is the attempt's first allocation.
    plat_fail_at("mem", 1);
    const NDIS_STATUS r = StaStartAssociation(s.port, entry, 1);
    plat_fail_clear();
    EXPECT_EQ(r, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(count(kAssocStart), 0u);
    EXPECT_EQ(count(kAssocDone), 0u) << "a completion without its start";
    EXPECT_NE(sta()->associationState, ULONG(STA_ASSOC_REQUEST_SENT));
    EXPECT_EQ(sta()->currentBssEntry, nullptr) << "the failed entry left the slot";
    // Lets a frame that was sent after all arrive first; otherwise its absence from the heard list
    // would prove nothing.
    ASSERT_TRUE(wyn_road_rx_idle(&s));
    for (const std::string &l : sim_ap_heard(s.ap))
        EXPECT_EQ(l.find("assoc req"), std::string::npos) << "an association request was sent: " << l;
    StaResetConnection(s.port, 0, 0, 1);
    wlan_scan_entry_remove_reference(entry, __func__, __LINE__);
}

// A station port whose vap re-creation failed has no vap: a connection is
// refused before anything starts, and the candidate list is not built.
TEST_F(StaConnTest, AStationWithoutAVapRefusesToConnect)
{
    ASSERT_TRUE(wyn_road_quiet(&s));
    // The vap itself stays alive and only the port's pointer is taken away. The checks up to its
    // return are all EXPECT, so a failing one cannot skip putting it back before TearDown.
    ieee80211vap *vap = s.port->Vap;
    s.port->Vap = nullptr;
    EXPECT_EQ(StaBuildCandidateList(s.port, 0, 1), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(connect(), STATUS_INVALID_DEVICE_STATE);
    // The refusal comes before the port state is touched, so there is nothing to undo.
    EXPECT_EQ(s.port->PortState, ULONG(MP_PORT_INIT_STATE));
    EXPECT_EQ(sta()->connectionState, ULONG(STA_CONN_NONE));
    EXPECT_TRUE(statuses().empty()) << "the OS was told of a connection that never started";
    EXPECT_EQ(StaGetUnicastCipher(s.port), 0u);
    s.port->Vap = vap;
}

} // namespace
} // namespace staconn
