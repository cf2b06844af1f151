// The companion's records and the private OIDs, through the real OID entry.
#include "os/win_nwf/staccx/staccx_fixture.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/extsta/Sta_scan.h"
#include "sim/sim_htc_target.h"

namespace {
using namespace staccx;

constexpr NDIS_STATUS kInvalidLength = static_cast<NDIS_STATUS>(0xC0010014u);
constexpr NDIS_STATUS kInvalidOid = static_cast<NDIS_STATUS>(0xC0010017u);
constexpr NDIS_STATUS kNotReady = static_cast<NDIS_STATUS>(0xC0010011u);

// One record sent through the extension method and what comes back.
struct record_row {
    const char *name;
    std::vector<UCHAR> record;
    NDIS_STATUS status;
    ULONG written; // bytes written the request reports
    ULONG needed;
};

// A record whose first TLV's length word says `length`.
std::vector<UCHAR> staccx_record_tlv_length(std::vector<UCHAR> rec, ULONG length)
{
    ccx_put32(rec, 20, length);
    return rec;
}

// A record whose first embedded request names a buffer of `length`.
std::vector<UCHAR> staccx_record_buffer_length(std::vector<UCHAR> rec, ULONG length)
{
    ccx_put32(rec, 24 + 12, length);
    return rec;
}

TEST(StaCcxRecognition, LengthWordAndSignature)
{
    const std::vector<UCHAR> good = ccx_record(4, {});
    std::vector<UCHAR> badSig = good;
    badSig[6] ^= 1;
    std::vector<UCHAR> eight = {4, 0, 0, 0, 0x02, 0x5A, 0x11, 0x00};
    std::vector<UCHAR> seven(eight.begin(), eight.begin() + 7);
    struct row {
        const char *name;
        const std::vector<UCHAR> *b;
        ULONG length;
        BOOLEAN ccx;
    } rows[] = {
        {"a record", &good, ULONG(good.size()), TRUE},
        {"length word off by one", &good, ULONG(good.size() + 1), FALSE},
        {"another signature", &badSig, ULONG(badSig.size()), FALSE},
        {"eight bytes", &eight, 8, TRUE},
        {"seven bytes", &seven, 7, FALSE},
        {"no buffer", nullptr, 16, FALSE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(StaCcxIsCcxRequest(r.b ? r.b->data() : nullptr, r.length), r.ccx);
    }
}

// Codes 4, 5 and 6 with good records, truncated TLVs, oversize counts and
// the 8-byte record: the status, the byte counts (bytes written never past
// the buffer), and (under the address sanitizer) no byte read or written
// outside the record.
TEST_F(StaCcxTest, RecordsThroughTheExtensionMethod)
{
    const std::vector<UCHAR> levelQuery = ccx_record(4, {ccx_query_tlv(STA_CCX_OID_LEVEL, 4)});
    const record_row rows[] = {
        {"query through the tunnel", levelQuery, NDIS_STATUS_SUCCESS, 16 + 8 + 4 + 16, 0},
        {"short query buffer", ccx_record(4, {ccx_query_tlv(STA_CCX_OID_STATISTICS, 4)}), kInvalidLength, 16 + 8,
         16 + 68 + 16},
        {"TLV too short for a request", ccx_record(4, {{7, std::vector<UCHAR>(8, 0)}}), kInvalidLength, 16 + 8,
         16 + 16},
        {"TLV running past the record", staccx_record_tlv_length(levelQuery, 200), kInvalidLength, 16, 0},
        {"TLV length wrapping", staccx_record_tlv_length(levelQuery, 0xFFFFFFF8u), kInvalidLength, 16, 0},
        {"buffer running past its TLV", staccx_record_buffer_length(levelQuery, 1000), kInvalidLength, 16 + 8,
         16 + 16},
        {"count beyond the TLVs", ccx_record(4, {ccx_query_tlv(STA_CCX_OID_LEVEL, 4)}, 5), kInvalidLength,
         16 + 8 + 4 + 16, 0},
        {"no TLVs", ccx_record(4, {}), NDIS_STATUS_SUCCESS, 16, 0},
        {"method TLV too short", ccx_record(4, {{9, std::vector<UCHAR>(20, 0)}}), kInvalidLength, 16 + 8, 16 + 24},
        // The header's 16 bytes counted, but never more than the buffer holds.
        {"eight-byte record", {4, 0, 0, 0, 0x02, 0x5A, 0x11, 0x00}, kInvalidLength, 8, 16},
        {"private set", ccx_record(5, {ccx_set_tlv(STA_CCX_OID_ASSOC_MODE, le32v(1))}), NDIS_STATUS_SUCCESS,
         16 + 8 + 4 + 16, 0},
        {"private set too short", ccx_record(5, {{8, std::vector<UCHAR>(12, 0)}}), kInvalidLength, 16 + 8, 16 + 16},
        {"private set without a TLV", ccx_record(5, {}, 1), kInvalidLength, 16, 16 + 16},
        {"IAPP while not connected", ccx_record(6, {{1, std::vector<UCHAR>(30, 0)}}), kNotReady, 16, 0},
        {"unknown code", ccx_record(7, {}), STATUS_UNSUCCESSFUL, 16, 0},
    };
    for (const record_row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<UCHAR> rec = r.record;
        wyn_oid_answer a = c.request(rec);
        EXPECT_EQ(a.status, r.status);
        EXPECT_EQ(a.done, r.written);
        EXPECT_EQ(a.needed, r.needed);
        EXPECT_EQ(rec.size(), r.record.size());
    }
    // The good query's answer and counts were written into the record.
    std::vector<UCHAR> rec = levelQuery;
    ASSERT_EQ(c.request(rec).status, NDIS_STATUS_SUCCESS);
    const size_t at = ccx_tlv_data_at(rec, 0);
    EXPECT_EQ(ccx_get32(rec, at + 4), 4u) << "bytes written";
    EXPECT_EQ(ccx_get32(rec, at + 16), 5u) << "the answer";
    // The private set took effect.
    EXPECT_EQ(ctx()->assocModeFlag, 1);
    wyn_oid_answer mode = c.query(STA_CCX_OID_ASSOC_MODE, 4);
    EXPECT_EQ(mode.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(mode.bytes, le32v(1));

    // The same record through the private extension query.
    rec = levelQuery;
    wyn_oid_answer q = c.request_by_query(rec);
    EXPECT_EQ(q.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ccx_get32(rec, at + 16), 5u);
}

TEST_F(StaCcxTest, DisabledRequestsSucceedAndDoNothing)
{
    StaCcxSetEnabled(s.port, 0);
    std::vector<UCHAR> rec = ccx_record(5, {ccx_set_tlv(STA_CCX_OID_ASSOC_MODE, le32v(1))});
    const std::vector<UCHAR> sent = rec;
    wyn_oid_answer a = c.request(rec);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 16u);
    EXPECT_EQ(rec, sent) << "nothing written back";
    EXPECT_EQ(ctx()->assocModeFlag, 0);
    // Nor is anything mirrored.
    StaIndicateStatus(s.port, staconn::kConnStart, nullptr, rec.data(), 8);
    EXPECT_TRUE(c.indications().empty());
}

// The tunnel passes what the operating system could ask of the port and
// nothing else: no private adapter OID without a permission row, nothing
// the port's mode or state refuses, no nested extension request.
TEST_F(StaCcxTest, TunnelPassesOnlyWhatThePortPermits)
{
    ASSERT_EQ(s.port->PortState, MP_PORT_INIT_STATE);
    struct row {
        const char *name;
        ccx_tlv tlv;
        NDIS_STATUS status;
    } rows[] = {
        {"a station query", ccx_query_tlv(OID_GEN_LINK_SPEED, 4), NDIS_STATUS_SUCCESS},
        {"a CCX private query", ccx_query_tlv(STA_CCX_OID_VERSION, 12), NDIS_STATUS_SUCCESS},
        {"a private query the port permits", ccx_query_tlv(MP_OID_PRIV_TX_POWER_LIMIT, 8), NDIS_STATUS_SUCCESS},
        {"a private set without a permission", ccx_set_tlv(MP_OID_PRIV_CHAIN_MASK, {3, 0, 0, 0, 3, 0, 0, 0}),
         kInvalidOid},
        {"an access point's query", ccx_query_tlv(OID_DOT11_AVAILABLE_CHANNEL_LIST, 64),
         STATUS_INVALID_DEVICE_STATE},
        {"a set of the running state only", ccx_set_tlv(OID_DOT11_PORT_STATE_NOTIFICATION, std::vector<UCHAR>(12, 0)),
         STATUS_INVALID_DEVICE_STATE},
        {"a nested extension", ccx_method_tlv(OID_DOT11_NIC_SPECIFIC_EXTENSION, 24, 24), kInvalidOid},
        {"the private extension query", ccx_query_tlv(MP_OID_PRIV_EXTENSION_QUERY, 24), kInvalidOid},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<UCHAR> rec = ccx_record(4, {r.tlv});
        EXPECT_EQ(c.request(rec).status, r.status);
    }
}

// Each query answers with its size; a shorter buffer names it.
TEST_F(StaCcxTest, PrivateQueries)
{
    const std::vector<UCHAR> version = {10, 0, '0', '.', '0', '.', '0', '.', '9', '9', '9', '9'};
    struct query_row {
        const char *name;
        NDIS_OID oid;
        ULONG shortLength;
        NDIS_STATUS shortStatus;
        ULONG shortNeeded;
        ULONG length;
        std::vector<UCHAR> answer;
    };
    const std::vector<query_row> rows = {
        {"version", STA_CCX_OID_VERSION, 11, kInvalidLength, 12, 12, version},
        {"version again", STA_CCX_OID_VERSION2, 0, kInvalidLength, 12, 12, version},
        {"capability", STA_CCX_OID_CAPABILITY, 7, kInvalidLength, 8, 8, {3, 0, 0, 0, 5, 0, 0, 0}},
        {"level", STA_CCX_OID_LEVEL, 3, kInvalidLength, 4, 4, {5, 0, 0, 0}},
        {"frame reports", STA_CCX_OID_FRAME_REPORTS, 0, kInvalidLength, 1, 1, {0}},
        {"device TSF unassociated", STA_CCX_OID_DEVICE_TSF, 7, kInvalidLength, 8, 8, std::vector<UCHAR>(8, 0)},
        {"statistics", STA_CCX_OID_STATISTICS, 67, kInvalidLength, 68, 68, {}},
        {"device id", STA_CCX_OID_DEVICE_ID, 33, kInvalidLength, 34, 34, {}},
    };
    for (const query_row &r : rows) {
        SCOPED_TRACE(r.name);
        wyn_oid_answer s1 = c.query(r.oid, r.shortLength);
        EXPECT_EQ(s1.status, r.shortStatus);
        EXPECT_EQ(s1.needed, r.shortNeeded);
        wyn_oid_answer a = c.query(r.oid, r.length);
        EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(a.done, r.length);
        if (!r.answer.empty()) {
            EXPECT_EQ(a.bytes, r.answer);
        }
    }
    wyn_oid_answer id = c.query(STA_CCX_OID_DEVICE_ID, 34);
    ASSERT_EQ(id.bytes.size(), 34u);
    EXPECT_EQ(id.bytes[0], 32);
    EXPECT_EQ(id.bytes[1], 0);
    for (size_t i = 2 + 13; i < 34; ++i)
        EXPECT_EQ(id.bytes[i], 0) << "past the 13 bytes of the string, at " << i;
    EXPECT_EQ(c.query(STA_CCX_OID_BSS_TSF, 8).status, STATUS_UNSUCCESSFUL) << "no current BSS";
}

// Associated, the device TSF is the chip's time; a TSF the chip did not
// answer for fails the query instead of passing as a time.
TEST_F(StaCcxTest, DeviceTsfWhileAssociated)
{
    ASSERT_NO_FATAL_FAILURE(connect_to_first());
    auto tsf_of = [](const wyn_oid_answer &a) {
        ULONGLONG v = 0;
        for (size_t i = a.bytes.size(); i-- > 0;)
            v = v << 8 | a.bytes[i];
        return v;
    };
    const wyn_oid_answer first = c.query(STA_CCX_OID_DEVICE_TSF, 8);
    ASSERT_EQ(first.status, NDIS_STATUS_SUCCESS);
    EXPECT_NE(tsf_of(first), 0u);
    EXPECT_NE(tsf_of(first), IEEE80211_TSF64_READ_FAILED);
    // Every read of the high word goes unanswered until the query is done.
    sim_htc_fail_reg_reads(s.a.target, 0x8050, 1000000);
    const wyn_oid_answer failed = c.query(STA_CCX_OID_DEVICE_TSF, 8);
    sim_htc_fail_reg_reads(s.a.target, 0x8050, 0);
    EXPECT_EQ(failed.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(failed.done, 0u);
    const wyn_oid_answer again = c.query(STA_CCX_OID_DEVICE_TSF, 8);
    ASSERT_EQ(again.status, NDIS_STATUS_SUCCESS);
    EXPECT_GE(tsf_of(again), tsf_of(first));
}

// Two TLVs of 5 and 9 bytes sit at 16 and 29 of a 46-byte record; the
// reset notice and the status mirror are code 1.
TEST_F(StaCcxTest, IndicationLayoutMirrorAndResetNotice)
{
    const UCHAR five[5] = {1, 2, 3, 4, 5};
    const STA_CCX_TLV tlvs[2] = {{0x11, 5, five}, {0x22, 9, nullptr}};
    ASSERT_EQ(StaCcxIndicate(s.port, 3, 2, tlvs), 1);
    EXPECT_EQ(StaCcxIndicate(s.port, 3, 2, nullptr), 0);
    StaCcxIndicateEvent10(s.port);
    const UCHAR status[6] = {9, 8, 7, 6, 5, 4};
    StaIndicateStatus(s.port, staconn::kConnStart, nullptr, const_cast<UCHAR *>(status), sizeof status);
    std::vector<ccx_indication> ind = c.indications();
    ASSERT_EQ(ind.size(), 3u);
    const std::vector<UCHAR> &raw = ind[0].raw;
    ASSERT_TRUE(ind[0].ok);
    EXPECT_EQ(raw.size(), 46u);
    EXPECT_EQ(ccx_get32(raw, 0), 42u);
    EXPECT_EQ(ccx_get32(raw, 8), 3u);
    EXPECT_EQ(ccx_get32(raw, 16), 0x11u);
    EXPECT_EQ(ccx_get32(raw, 29), 0x22u);
    EXPECT_EQ(ccx_get32(raw, 33), 9u);
    EXPECT_EQ(std::vector<UCHAR>(raw.begin() + 24, raw.begin() + 29), std::vector<UCHAR>(five, five + 5));
    EXPECT_EQ(std::vector<UCHAR>(raw.begin() + 37, raw.end()), std::vector<UCHAR>(9, 0));

    ASSERT_TRUE(ind[1].ok);
    EXPECT_EQ(ind[1].code, 1u);
    ASSERT_EQ(ind[1].tlvs.size(), 1u);
    EXPECT_EQ(ind[1].tlvs[0].type, 10u);
    EXPECT_EQ(ind[1].tlvs[0].data, std::vector<UCHAR>(4, 0));

    ASSERT_TRUE(ind[2].ok);
    EXPECT_EQ(ind[2].code, 1u);
    ASSERT_EQ(ind[2].tlvs.size(), 1u);
    EXPECT_EQ(ind[2].tlvs[0].type, ULONG(staconn::kConnStart));
    EXPECT_EQ(ind[2].tlvs[0].data, std::vector<UCHAR>(status, status + 6));
}

// The station's own reports of a scan's end and of the link go the one
// station road: the OS hears them and the mirror carries them whole.
TEST_F(StaCcxTest, ScanConfirmAndLinkQualityReachTheMirror)
{
    std::vector<UCHAR> req(56 + 36, 0);
    ccx_put32(req, 0, 1);
    std::memset(req.data() + 4, 0xFF, 6);
    ccx_put32(req, 12, 3);
    ccx_put32(req, 24, 1);
    ccx_put32(req, 40, 36);
    ccx_put32(req, 48, 36);
    ASSERT_EQ(Sta11ScanRequest(s.port, 0, 7, req.data(), ULONG(req.size()), 0), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wait_for(NDIS_STATUS_DOT11_SCAN_CONFIRM)) << "no scan confirm";
    ieee80211_scan_entry *entry = scanned_entry();
    ASSERT_NE(entry, nullptr);
    NdisAcquireSpinLock(&sta()->connectionLock);
    make_current(entry);
    NdisReleaseSpinLock(&sta()->connectionLock);
    StaUpdateLinkQuality(s.port, TRUE);
    std::vector<plat_ndis_event> quality;
    for (const plat_ndis_event &e : plat_ndis_events())
        if (e.kind == PLAT_EV_STATUS && e.status == NDIS_STATUS_DOT11_LINK_QUALITY)
            quality.push_back(e);
    ASSERT_FALSE(quality.empty()) << "the OS hears the link quality";
    struct row {
        const char *what;
        NDIS_STATUS status;
        std::vector<UCHAR> data;
    };
    const row rows[] = {
        {"scan confirm", NDIS_STATUS_DOT11_SCAN_CONFIRM, last(NDIS_STATUS_DOT11_SCAN_CONFIRM).rec},
        {"link quality", NDIS_STATUS_DOT11_LINK_QUALITY, quality.back().buffer},
    };
    const std::vector<ccx_indication> ind = c.indications();
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_FALSE(r.data.empty());
        bool mirrored = false;
        for (const ccx_indication &i : ind)
            mirrored |= i.ok && i.code == STA_CCX_IND_STATUS && i.tlvs.size() == 1 &&
                        i.tlvs[0].type == ULONG(r.status) && i.tlvs[0].data == r.data;
        EXPECT_TRUE(mirrored);
    }
    wlan_scan_entry_remove_reference(entry, __func__, __LINE__);
}

// A station port whose vap re-creation failed answers the statistics with
// what it keeps itself: no cipher, no vap counters, no crash.
TEST_F(StaCcxTest, StatisticsOfAStationWithoutAVap)
{
    ASSERT_TRUE(wyn_road_quiet(&s));
    ieee80211vap *vap = s.port->Vap;
    s.port->Vap = nullptr;
    wyn_oid_answer a = c.query(STA_CCX_OID_STATISTICS, 68);
    s.port->Vap = vap;
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(a.bytes.size(), 68u);
    EXPECT_EQ(a.bytes, std::vector<UCHAR>(68, 0));
}

} // namespace
