// The session against a recording miniport registered here: the OID
// records it sends, the indications it consumes in order, the BSS list and
// association records it decodes (refusing what does not hold what it
// claims), and the data it sends and receives.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>
#include "platform/control.h"
#include "platform/control_nbl.h"
#include "platform/control_ndis_records.h"
#include "platform/nwifi_session.h"
#include "platform/supplicant.h"
#include "support/platform_fixture.h"
#include "osside_test_auth.h"

namespace nwifi_session_test {

using bytes_t = std::vector<UCHAR>;
using namespace nwifi;

const UCHAR kOwn[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const UCHAR kAp[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Overwrites four bytes in place, low byte first. The buffer is not grown, so it must already
// reach to at + 4.
void le32_into(bytes_t &b, size_t at, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = UCHAR(v >> (8 * i));
}
bytes_t le32_bytes(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }
bytes_t join(std::initializer_list<bytes_t> parts)
{
    bytes_t out;
    for (const bytes_t &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One request as the miniport saw it. The input is copied because the request and its buffer
// belong to the caller and need not outlive the call.
struct recorded_oid {
    NDIS_REQUEST_TYPE type;
    NDIS_OID oid;
    bytes_t in;
};

// The recording miniport: every request is recorded; answer (when set)
// decides the reply, else success at once.
struct rec_miniport {
    // The addresses of these two bytes serve as the miniport's adapter handle and adapter context.
    // Their values are not used.
    char handle_tag;
    char context_tag;
    std::vector<recorded_oid> oids;
    std::function<NDIS_STATUS(NDIS_OID_REQUEST *)> answer;
    std::vector<bytes_t> sent;
    std::function<void(const bytes_t &)> on_send; // after a frame is recorded, before it completes
    std::vector<NET_BUFFER_LIST *> returned;
    std::vector<USHORT> exemptions; // each sent list's send-context exemption
    std::vector<ULONG> backfills;   // room in front of each sent frame
    std::function<bool(const bytes_t &)> hold; // true: the frame's list is not completed at once
    // Lists whose completion the hold hook kept back. The test has to complete them itself, or the
    // session's send stays outstanding.
    std::vector<NET_BUFFER_LIST *> held;
};
// NDIS handlers are plain functions, so they reach the running test's recorder through this
// pointer. SetUp sets it before the miniport is registered and TearDown clears it after the
// session has closed.
rec_miniport *g_rec;

NDIS_STATUS rec_oid(NDIS_HANDLE context, NDIS_OID_REQUEST *r)
{
    EXPECT_EQ(context, &g_rec->context_tag);
    // Query, set and method requests all keep the buffer pointer in the same place in the union,
    // so the query view serves for each type. The length does not work this way: a method request
    // states input and output lengths separately, and the input one is recorded.
    const auto *p = static_cast<const UCHAR *>(r->DATA.QUERY_INFORMATION.InformationBuffer);
    ULONG n = r->RequestType == NdisRequestMethod ? r->DATA.METHOD_INFORMATION.InputBufferLength
                                                  : r->DATA.QUERY_INFORMATION.InformationBufferLength;
    // Recorded before the answer hook runs, so the entry is there even when the hook indicates
    // something or completes the request itself. A request without a buffer is stored with empty
    // input.
    g_rec->oids.push_back({r->RequestType, NdisOidOfRequest(r), p ? bytes_t(p, p + n) : bytes_t{}});
    if (g_rec->answer)
        return g_rec->answer(r);
    // A set request reports how much it consumed. Tests that install an answer hook replace this
    // default and have to fill in such counts themselves.
    if (r->RequestType == NdisRequestSetInformation)
        r->DATA.SET_INFORMATION.BytesRead = n;
    return NDIS_STATUS_SUCCESS;
}

void rec_send(NDIS_HANDLE, NET_BUFFER_LIST *lists, NDIS_PORT_NUMBER, ULONG)
{
    for (NET_BUFFER_LIST *l = lists; l; l = l->Next) {
        const NET_BUFFER *nb = l->FirstNetBuffer;
        const MDL *m = nb->CurrentMdl;
        // The frame starts at the current offset within the current MDL. Copying DataLength bytes
        // from there assumes that the whole frame lies in that one MDL.
        const UCHAR *p = static_cast<const UCHAR *>(MmGetMdlVirtualAddress(m)) + nb->CurrentMdlOffset;
        g_rec->sent.emplace_back(p, p + nb->DataLength);
        // Runs inside the send call, before completion. A test can indicate the access point's
        // reply from here, so the session may receive an answer before its own send has returned.
        if (g_rec->on_send)
            g_rec->on_send(g_rec->sent.back());
        EXPECT_NE(NET_BUFFER_LIST_INFO(l, MediaSpecificInformation), nullptr) << "a send context";
        if (auto *ctx = static_cast<const DOT11_EXTSTA_SEND_CONTEXT *>(NET_BUFFER_LIST_INFO(l, MediaSpecificInformation)))
            g_rec->exemptions.push_back(ctx->usExemptionActionType);
        // DataOffset is the unused room ahead of the frame, which a miniport can claim for its own
        // headers.
        g_rec->backfills.push_back(nb->DataOffset);
        l->Status = NDIS_STATUS_SUCCESS;
        // Leaves at once without completing, so the list stays with the miniport until a test
        // completes it from rec.held.
        if (g_rec->hold && g_rec->hold(g_rec->sent.back())) {
            g_rec->held.push_back(lists); // the session sends one list at a time
            return;
        }
    }
    NdisMSendNetBufferListsComplete(&g_rec->handle_tag, lists, 0);
}

void rec_return(NDIS_HANDLE, NET_BUFFER_LIST *lists, ULONG)
{
    for (NET_BUFFER_LIST *l = lists; l; l = l->Next)
        g_rec->returned.push_back(l);
}

// Builds a status indication and delivers it on the calling thread. The payload is a local copy
// that is gone when this returns, so the receiver has to copy whatever it wants to keep.
void rec_indicate(NDIS_STATUS status, const bytes_t &b, NDIS_PORT_NUMBER port = 0)
{
    NDIS_STATUS_INDICATION ind{};
    ind.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, 1, USHORT(sizeof ind)};
    ind.SourceHandle = &g_rec->handle_tag;
    ind.PortNumber = port;
    ind.StatusCode = status;
    bytes_t copy = b;
    // An empty payload is passed as a null pointer with size 0.
    ind.StatusBuffer = copy.empty() ? nullptr : copy.data();
    ind.StatusBufferSize = ULONG(copy.size());
    NdisMIndicateStatusEx(&g_rec->handle_tag, &ind);
}

// Records the miniport indicates.
bytes_t header(UCHAR revision, USHORT size, size_t length)
{
    // The buffer length and the size stated in the header are separate, so a test can build a
    // record with data behind its fixed part, such as stated size 96 in a buffer of 100.
    bytes_t b(length, 0);
    b[0] = 0x80;
    b[1] = revision;
    b[2] = UCHAR(size);
    b[3] = UCHAR(size >> 8);
    return b;
}
bytes_t status_record(ULONG status)
{
    bytes_t b = header(1, 8, 8);
    le32_into(b, 4, status);
    return b;
}

// A DOT11_BSS_ENTRY with the given elements.
bytes_t bss_entry(const UCHAR bssid[6], LONG rssi, ULONG quality, const bytes_t &ies)
{
    // A fixed part of 64 bytes with the elements behind it. The element length sits at offset 60,
    // so overwriting that one field gives an entry that claims more than it holds.
    bytes_t e(64 + ies.size(), 0);
    le32_into(e, 0, 3);
    le32_into(e, 4, 2437000);
    std::memcpy(&e[16], bssid, 6);
    le32_into(e, 24, 1);
    // The signal strength is stored as its two's complement bits: -40 becomes 0xFFFFFFD8 and must
    // come back as a negative number.
    le32_into(e, 28, ULONG(rssi));
    le32_into(e, 32, quality);
    e[36] = 1;
    e[38] = 100;
    e[40] = 0x11;
    e[56] = 0x11;
    le32_into(e, 60, ULONG(ies.size()));
    std::copy(ies.begin(), ies.end(), e.begin() + 64);
    return e;
}
// Wraps entries in a 12-byte header holding the bytes used and the total. Both are written as
// given and not checked against the content, which lets a row claim more than is there.
bytes_t byte_array(const bytes_t &content, ULONG used, ULONG total)
{
    bytes_t b = header(1, 16, 12);
    le32_into(b, 4, used);
    le32_into(b, 8, total);
    const size_t at = b.size();
    b.resize(at + content.size());
    std::copy(content.begin(), content.end(), b.begin() + static_cast<long>(at));
    return b;
}

// Tag 0, length 7, then the name. Callers that need the bare SSID skip the first two bytes.
const bytes_t kSsidIe = {0x00, 0x07, 'H', 'o', 'm', 'e', 'N', 'e', 't'};
const bytes_t kRsnIe = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC,
                        0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};

// Fixture that registers a recording miniport with NDIS, gives it attributes and opens a session
// on it. Requests and sends from the session end in the rec_ handlers, while the tests play the
// driver's side by indicating statuses and received lists. The registration must be complete
// before the session is opened, and the session must be closed before the lists it may hold are
// freed.
class NwifiSessionTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        g_rec = &rec;
        NDIS_MINIPORT_DRIVER_CHARACTERISTICS c{};
        c.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, 2, USHORT(sizeof c)};
        c.OidRequestHandler = rec_oid;
        c.SendNetBufferListsHandler = rec_send;
        c.ReturnNetBufferListsHandler = rec_return;
        NDIS_HANDLE driver = nullptr;
        ASSERT_EQ(NdisMRegisterMiniportDriver(nullptr, nullptr, nullptr, &c, &driver), NDIS_STATUS_SUCCESS);
        NDIS_MINIPORT_ADAPTER_ATTRIBUTES a{};
        a.RegistrationAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, 1,
                                           USHORT(sizeof a.RegistrationAttributes)};
        // This pointer comes back as the context argument of each handler call, and rec_oid checks
        // it.
        a.RegistrationAttributes.MiniportAdapterContext = &rec.context_tag;
        ASSERT_EQ(NdisMSetMiniportAttributes(&rec.handle_tag, &a), NDIS_STATUS_SUCCESS);
        NDIS_MINIPORT_ADAPTER_ATTRIBUTES g{};
        g.GeneralAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, 2,
                                      USHORT(sizeof g.GeneralAttributes)};
        g.GeneralAttributes.MacAddressLength = 6;
        // The session takes its own address from the general attributes, and it appears as the
        // transmitter in the frames it sends.
        std::memcpy(g.GeneralAttributes.CurrentMacAddress, kOwn, 6);
        ASSERT_EQ(NdisMSetMiniportAttributes(&rec.handle_tag, &g), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(nwifi_session_open(&s, 0), NDIS_STATUS_SUCCESS);
        // Longest time in milliseconds that a wait may last. GuardEndsAWait measures it, and tests
        // that run into it switch the virtual clock to advance by itself.
        s.guard_ms = 2000;
    }
    void TearDown() override
    {
        // Closing comes first, since the session may still refer to received lists that are freed
        // right below.
        nwifi_session_close(&s);
        for (NET_BUFFER_LIST *l : made_)
            free_received(l);
        // A pool can go only after the lists allocated from it have been freed.
        if (rx_pool_)
            NdisFreeNetBufferListPool(rx_pool_);
        // The platform records wrong handling of buffer lists as it happens, so this covers the
        // whole test, the close included.
        EXPECT_TRUE(plat_nbl_misuses().empty());
        g_rec = nullptr;
        PlatformTest::TearDown();
    }

    // A received list as a miniport builds it.
    NET_BUFFER_LIST *make_received(const bytes_t &frame)
    {
        if (!rx_pool_) {
            NET_BUFFER_LIST_POOL_PARAMETERS p{};
            p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, USHORT(sizeof p)};
            // Needed for the combined allocation below, which takes a list and its buffer from the
            // pool in one piece.
            p.fAllocateNetBuffer = TRUE;
            p.PoolTag = POOL_TAG("RxTs");
            rx_pool_ = NdisAllocateNetBufferListPool(nullptr, &p);
        }
        auto *data = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, frame.size(), POOL_TAG("RxTs")));
        std::memcpy(data, frame.data(), frame.size());
        PMDL m = NdisAllocateMdl(nullptr, data, UINT(frame.size()));
        NET_BUFFER_LIST *l = NdisAllocateNetBufferAndNetBufferList(rx_pool_, 0, 0, m, 0, frame.size());
        // Remembered for TearDown, which frees the list whether or not the session gave it back.
        // The test keeps ownership throughout.
        made_.push_back(l);
        return l;
    }
    static void free_received(NET_BUFFER_LIST *l)
    {
        // The MDL and its address are read while the list still exists. The list is then freed
        // first, the MDL next and the memory it describes last.
        PMDL m = l->FirstNetBuffer->MdlChain;
        void *data = MmGetMdlVirtualAddress(m);
        NdisFreeNetBufferList(l);
        NdisFreeMdl(m);
        ExFreePoolWithTag(data, POOL_TAG("RxTs"));
    }

    rec_miniport rec{};
    nwifi_session s;
    NDIS_HANDLE rx_pool_ = nullptr;
    std::vector<NET_BUFFER_LIST *> made_;
};

// ---- OID records ----------------------------------------------------------------------------
struct encoding_row {
    const char *name;
    std::function<NDIS_STATUS(nwifi_session *)> call;
    NDIS_REQUEST_TYPE type;
    NDIS_OID oid;
    bytes_t record;
};

TEST_F(NwifiSessionTest, OidRecordsAreTheNativeLayouts)
{
    // Sixteen different bytes, so a key copied from the wrong offset or in the wrong order cannot
    // match.
    const UCHAR tk[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const UCHAR rsc[6] = {0x07, 0, 0, 0, 0, 0};
    bytes_t key(tk, tk + 16);
    // Expected bytes are written out by hand, not built from the driver's structures, so a changed
    // layout shows up. In the SSID row the name is padded to 32 bytes and the record comes to 16 +
    // 32 = 48. In both key rows the 28 is the key part's length: 8 bytes of receive counter, 4 of
    // key length and 16 of key.
    const encoding_row rows[] = {
        {"desired SSID list", [](nwifi_session *x) { return nwifi_set_desired_ssid(x, kSsidIe.data() + 2, 7); },
         NdisRequestSetInformation, OID_DOT11_DESIRED_SSID_LIST,
         join({{0x80, 1, 48, 0}, le32_bytes(1), le32_bytes(1), le32_bytes(7), {'H', 'o', 'm', 'e', 'N', 'e', 't'},
               bytes_t(25, 0)})},
        {"BSS type", [](nwifi_session *x) { return nwifi_set_bss_type(x, dot11_BSS_type_infrastructure); },
         NdisRequestSetInformation, OID_DOT11_DESIRED_BSS_TYPE, le32_bytes(1)},
        {"authentication", [](nwifi_session *x) { return nwifi_set_auth_algorithm(x, DOT11_AUTH_ALGO_RSNA_PSK); },
         NdisRequestSetInformation, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
         join({{0x80, 1, 16, 0}, le32_bytes(1), le32_bytes(1), le32_bytes(7)})},
        {"unicast cipher", [](nwifi_session *x) { return nwifi_set_unicast_cipher(x, DOT11_CIPHER_ALGO_CCMP); },
         NdisRequestSetInformation, OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM,
         join({{0x80, 1, 16, 0}, le32_bytes(1), le32_bytes(1), le32_bytes(4)})},
        {"multicast cipher", [](nwifi_session *x) { return nwifi_set_multicast_cipher(x, DOT11_CIPHER_ALGO_CCMP); },
         NdisRequestSetInformation, OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM,
         join({{0x80, 1, 16, 0}, le32_bytes(1), le32_bytes(1), le32_bytes(4)})},
        {"pairwise key", [&](nwifi_session *x) { return nwifi_set_pairwise_key(x, kAp, tk, 16); },
         NdisRequestSetInformation, OID_DOT11_CIPHER_KEY_MAPPING_KEY,
         join({{0x80, 1, 16, 0}, le32_bytes(48), le32_bytes(48), bytes_t(kAp, kAp + 6), {0, 0}, le32_bytes(4),
               le32_bytes(3), {0, 0, 28, 0}, bytes_t(8, 0), le32_bytes(16), key})},
        {"group key", [&](nwifi_session *x) { return nwifi_set_group_key(x, 1, tk, 16, rsc); },
         NdisRequestSetInformation, OID_DOT11_CIPHER_DEFAULT_KEY,
         join({{0x80, 1, 24, 0}, le32_bytes(1), le32_bytes(4), bytes_t(6, 0), {0, 0, 28, 0},
               {0x07, 0, 0, 0, 0, 0, 0, 0}, le32_bytes(16), key})},
        {"connect", [](nwifi_session *x) { return nwifi_oid(x, NdisRequestSetInformation, OID_DOT11_CONNECT_REQUEST, nullptr); },
         NdisRequestSetInformation, OID_DOT11_CONNECT_REQUEST, {}},
        {"disconnect", [](nwifi_session *x) { return nwifi_disconnect(x); }, NdisRequestSetInformation,
         OID_DOT11_DISCONNECT_REQUEST, {}},
    };
    for (const encoding_row &r : rows) {
        SCOPED_TRACE(r.name);
        // Cleared for each row, so the count of 1 also shows that a call sends no extra request.
        rec.oids.clear();
        EXPECT_EQ(r.call(&s), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(rec.oids.size(), 1u);
        EXPECT_EQ(rec.oids[0].type, r.type);
        EXPECT_EQ(rec.oids[0].oid, r.oid);
        EXPECT_EQ(rec.oids[0].in, r.record);
    }
}

TEST_F(NwifiSessionTest, ScanRequestIsAScanRequestV2)
{
    rec.answer = [](NDIS_OID_REQUEST *r) {
        r->DATA.SET_INFORMATION.BytesRead = r->DATA.SET_INFORMATION.InformationBufferLength;
        // The confirmation arrives while the scan request is still being handled. The session has
        // to keep it until it gets round to waiting.
        rec_indicate(NDIS_STATUS_DOT11_SCAN_CONFIRM, le32_bytes(0));
        return NDIS_STATUS_SUCCESS;
    };
    ULONG confirm = 99;
    ASSERT_EQ(nwifi_scan(&s, kSsidIe.data() + 2, 7, &confirm), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(confirm, 0u);
    ASSERT_EQ(rec.oids.size(), 1u);
    const bytes_t &b = rec.oids[0].in;
    // Guards the fixed offsets read below, the SSID text at 60 among them.
    ASSERT_GE(b.size(), 60u);
    EXPECT_EQ(b[0], 3) << "any BSS type";
    EXPECT_EQ(bytes_t(b.begin() + 4, b.begin() + 10), bytes_t(6, 0xFF)) << "wildcard BSSID";
    EXPECT_EQ(b[12], 1) << "active";
    EXPECT_EQ(b[24], 1) << "one SSID";
    EXPECT_EQ(b[20], 0) << "at the start of the buffer";
    EXPECT_EQ(b[56], 7);
    EXPECT_EQ(std::memcmp(&b[60], "HomeNet", 7), 0);
    // The element offset and length stay inside the request.
    EXPECT_LE(size_t(b[48]) + 56 + b[52], b.size());
}

// ---- Indications ---------------------------------------------------------------------------
struct scan_row {
    const char *name;
    bool pend;
    // Port of the confirmation. The session was opened on port 0, so one on port 3 must not end
    // its wait.
    NDIS_PORT_NUMBER confirmPort;
    ULONG confirmStatus;
    NDIS_STATUS want;
    ULONG wantConfirm;
};

TEST_F(NwifiSessionTest, ScanWaitsForItsConfirmation)
{
    plat_clock_set_auto_advance(true);
    // The aborted row returns success because the request itself went through; the abort status
    // travels in the confirm value instead. The last row never gets a matching confirmation, so
    // the guard ends it and the value keeps its initial 77.
    const scan_row rows[] = {
        {"at once", false, 0, 0, NDIS_STATUS_SUCCESS, 0},
        {"after a pended request", true, 0, 0, NDIS_STATUS_SUCCESS, 0},
        {"aborted", true, 0, 0xC001000C, NDIS_STATUS_SUCCESS, 0xC001000C},
        {"only on another port: the guard ends the wait", false, 3, 0, NDIS_STATUS_FAILURE, 77},
    };
    for (const scan_row &r : rows) {
        SCOPED_TRACE(r.name);
        rec.answer = [&r](NDIS_OID_REQUEST *q) {
            rec_indicate(0x40010017, {}); // another indication comes first
            rec_indicate(NDIS_STATUS_DOT11_SCAN_CONFIRM, le32_bytes(r.confirmStatus), r.confirmPort);
            if (!r.pend)
                return NDIS_STATUS_SUCCESS;
            // Completes the request before returning pending. The session must cope with a
            // completion that arrives earlier than the pending status it belongs to.
            NdisMOidRequestComplete(&g_rec->handle_tag, q, NDIS_STATUS_SUCCESS);
            return NDIS_STATUS_PENDING;
        };
        ULONG confirm = 77;
        s.last_error.clear();
        EXPECT_EQ(nwifi_scan(&s, nullptr, 0, &confirm), r.want);
        EXPECT_EQ(confirm, r.wantConfirm);
        // The error text must be filled in exactly when the call fails, so a row that succeeds has
        // to leave it empty.
        EXPECT_EQ(s.last_error.empty(), r.want == NDIS_STATUS_SUCCESS) << s.last_error;
        // Drops indications the scan left behind, such as the unrelated one, before they can reach
        // the next row.
        s.pending.clear();
    }
}

TEST_F(NwifiSessionTest, ConnectConsumesTheIndicationsInOrder)
{
    // A beacon body has 12 fixed bytes in front of its elements: timestamp, interval and
    // capability. An association request has 4, capability and listen interval. The element search
    // must skip the right number for each.
    bytes_t beacon = join({bytes_t(12, 0), kSsidIe, kRsnIe});
    bytes_t request = join({{0x11, 0x04, 0x0A, 0x00}, kSsidIe, kRsnIe});
    rec.answer = [&](NDIS_OID_REQUEST *) {
        bytes_t start = header(1, 52, 52);
        le32_into(start, 4, 1);
        rec_indicate(NDIS_STATUS_DOT11_CONNECTION_START, start);
        bytes_t astart = header(1, 56, 56);
        std::memcpy(&astart[4], kAp, 6);
        rec_indicate(NDIS_STATUS_DOT11_ASSOCIATION_START, astart);
        // The fixed part is 96 bytes and one 4-byte PHY id follows, hence 100. The offset and
        // length fields for the parts are filled in below as each part is appended.
        bytes_t c = header(2, 96, 100);
        std::memcpy(&c[4], kAp, 6);
        le32_into(c, 52, 7);
        le32_into(c, 56, 4);
        le32_into(c, 60, 4);
        le32_into(c, 64, 96);
        le32_into(c, 68, 4);
        le32_into(c, 96, 7);
        // The offset is taken before the part is appended. The beacon lands at 100 with 12 + 9 +
        // 22 = 43 bytes, and the request follows at 143 with 4 + 9 + 22 = 35.
        le32_into(c, 36, ULONG(c.size()));
        le32_into(c, 40, ULONG(beacon.size()));
        c.insert(c.end(), beacon.begin(), beacon.end());
        le32_into(c, 20, ULONG(c.size()));
        le32_into(c, 24, ULONG(request.size()));
        c.insert(c.end(), request.begin(), request.end());
        rec_indicate(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, c);
        rec_indicate(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, status_record(0));
        return NDIS_STATUS_SUCCESS;
    };
    nwifi_assoc_completion a;
    ULONG connection = 99;
    ASSERT_EQ(nwifi_connect(&s, &a, &connection), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(connection, 0u);
    EXPECT_EQ(a.revision, 2);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.auth_algorithm, 7u);
    EXPECT_EQ(a.unicast_cipher, 4u);
    EXPECT_EQ(a.beacon, beacon);
    EXPECT_EQ(a.assoc_request, request);
    EXPECT_TRUE(a.assoc_response.empty());
    EXPECT_EQ(a.phy_ids, std::vector<ULONG>{7});
    bytes_t own, ap;
    ASSERT_TRUE(nwifi_rsn_elements(a, &own, &ap));
    EXPECT_EQ(own, kRsnIe);
    EXPECT_EQ(ap, kRsnIe);
    // Leaves 5 of the 22 bytes of the RSN element. A cut element must make the call fail, not come
    // back as a shorter one.
    a.beacon.resize(12 + kSsidIe.size() + 5); // the access point's element cut short
    EXPECT_FALSE(nwifi_rsn_elements(a, &own, &ap));
    EXPECT_EQ(std::memcmp(s.bssid, kAp, 6), 0);
    // The start, association and completion indications must all have been consumed, or a later
    // wait would find stale ones.
    EXPECT_TRUE(s.pending.empty());
}

TEST_F(NwifiSessionTest, WaitKeepsTheIndicationsItSkipsInOrder)
{
    rec_indicate(NDIS_STATUS_DOT11_LINK_QUALITY, {1});
    rec_indicate(NDIS_STATUS_DOT11_ROAMING_START, {2});
    rec_indicate(NDIS_STATUS_DOT11_DISASSOCIATION, {3});
    // Receives what the wait passes over on its way to the status asked for, so the caller can
    // still handle those events in the order they came.
    std::vector<nwifi_indication> skipped;
    nwifi_indication i;
    ASSERT_TRUE(nwifi_wait_indication(&s, NDIS_STATUS_DOT11_DISASSOCIATION, &i, &skipped));
    EXPECT_EQ(i.buffer, bytes_t{3});
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].status, NDIS_STATUS_DOT11_LINK_QUALITY);
    EXPECT_EQ(skipped[1].status, NDIS_STATUS_DOT11_ROAMING_START);
}

TEST_F(NwifiSessionTest, GuardEndsAWaitForAnIndicationThatNeverComes)
{
    // Lets virtual time run on while the session waits, so the guard expires without two real
    // seconds going by.
    plat_clock_set_auto_advance(true);
    ULONGLONG before = plat_clock_now_us();
    nwifi_indication i;
    EXPECT_FALSE(nwifi_next_indication(&s, &i));
    EXPECT_FALSE(s.last_error.empty());
    // The clock counts microseconds and the guard milliseconds: 2000 ms is 2,000,000 microseconds.
    // Ending earlier would mean the wait gave up for some other reason.
    EXPECT_GE(plat_clock_now_us() - before, 2000u * 1000);
}

// Association completions that do not hold what they claim.
struct assoc_row {
    const char *name;
    std::function<void(bytes_t &)> spoil;
    NDIS_STATUS want;
};

TEST_F(NwifiSessionTest, AssociationCompletionIsBoundsChecked)
{
    // The rows start from a 104-byte record with the PHY id at 96 and a 4-byte beacon at 100. A
    // length of 9 would end at 109. The wrapping row adds 0xFFFFFFF8 and 0x10, which is 8 in 32
    // bits and would look inside, so the check must not add in 32 bits. The request row starts
    // exactly at the end, where even one byte is too many.
    const assoc_row rows[] = {
        {"revision 1, 88 bytes", [](bytes_t &b) { b = header(1, 88, 88); }, NDIS_STATUS_SUCCESS},
        {"revision 2 parts inside", [](bytes_t &) {}, NDIS_STATUS_SUCCESS},
        {"shorter than revision 1", [](bytes_t &b) { b.resize(87); }, NDIS_STATUS_INVALID_DATA},
        {"revision 2 shorter than 96", [](bytes_t &b) { b.resize(90); }, NDIS_STATUS_INVALID_DATA},
        {"beacon past the end", [](bytes_t &b) { le32_into(b, 40, 9); }, NDIS_STATUS_INVALID_DATA},
        {"offset wraps 32 bits", [](bytes_t &b) { le32_into(b, 36, 0xFFFFFFF8u); le32_into(b, 40, 0x10); },
         NDIS_STATUS_INVALID_DATA},
        {"request past the end", [](bytes_t &b) { le32_into(b, 20, ULONG(b.size())); le32_into(b, 24, 1); },
         NDIS_STATUS_INVALID_DATA},
        {"PHY list not whole ids", [](bytes_t &b) { le32_into(b, 68, 3); }, NDIS_STATUS_INVALID_DATA},
        {"wrong header type", [](bytes_t &b) { b[0] = 0x81; }, NDIS_STATUS_INVALID_DATA},
    };
    for (const assoc_row &r : rows) {
        SCOPED_TRACE(r.name);
        bytes_t b = header(2, 96, 104);
        le32_into(b, 64, 96);
        le32_into(b, 68, 4);
        le32_into(b, 36, 100);
        le32_into(b, 40, 4);
        r.spoil(b);
        // Shrinking a vector leaves the old bytes in its storage. A fresh copy holds just the
        // record, so a read past its end does not quietly find the former data.
        bytes_t exact(b.begin(), b.end());
        nwifi_assoc_completion a;
        EXPECT_EQ(nwifi_decode_assoc_completion(exact, &a), r.want);
    }
}

struct link_row {
    const char *name;
    std::function<void(bytes_t &)> spoil;
    NDIS_STATUS want;
    size_t entries;
};

TEST(NwifiLinkQuality, ListIsReadOnlyInsideTheRecord)
{
    // A 12-byte header and one 7-byte entry make 19 bytes, so offset 20 is already outside. The
    // wrapping count 0x24924925 times 7 is 2^32 + 3, which becomes 3 in 32 bits and would seem to
    // fit.
    const link_row rows[] = {
        {"one entry", [](bytes_t &) {}, NDIS_STATUS_SUCCESS, 1},
        {"no entries", [](bytes_t &b) { b[4] = 0; b.resize(12); }, NDIS_STATUS_SUCCESS, 0},
        {"entry cut", [](bytes_t &b) { b.resize(18); }, NDIS_STATUS_INVALID_DATA, 0},
        {"two claimed, one there", [](bytes_t &b) { b[4] = 2; }, NDIS_STATUS_INVALID_DATA, 0},
        {"offset past the end", [](bytes_t &b) { b[8] = 20; }, NDIS_STATUS_INVALID_DATA, 0},
        {"count times size wraps 32 bits", [](bytes_t &b) { le32_into(b, 4, 0x24924925u); },
         NDIS_STATUS_INVALID_DATA, 0},
        {"header shorter than its fields", [](bytes_t &b) { b.resize(11); }, NDIS_STATUS_INVALID_DATA, 0},
    };
    for (const link_row &r : rows) {
        SCOPED_TRACE(r.name);
        bytes_t b = join({{0x80, 1, 12, 0}, le32_bytes(1), le32_bytes(12), bytes_t(kAp, kAp + 6), {63}});
        r.spoil(b);
        std::vector<nwifi_link_quality> q;
        EXPECT_EQ(nwifi_decode_link_quality(b, &q), r.want);
        // Has to hold before q[0] is read. A refused record must leave the list empty, with no
        // partly decoded entry in it.
        ASSERT_EQ(q.size(), r.entries);
        if (r.entries) {
            EXPECT_EQ(std::memcmp(q[0].peer, kAp, 6), 0);
            EXPECT_EQ(q[0].quality, 63);
        }
    }
}

struct word_row {
    const char *name;
    NDIS_STATUS status;
    bytes_t buffer;
    NDIS_STATUS want;
    ULONG value;
};

TEST(NwifiStatusRecords, FixedRecordsAreReadOnlyWhenWhole)
{
    // A scan confirmation is a bare 4-byte status, while the completions carry a 4-byte header
    // first and are 8 bytes long. The last row has the right length but not the 0x80 header type,
    // so length alone is not enough.
    const word_row rows[] = {
        {"scan confirm", NDIS_STATUS_DOT11_SCAN_CONFIRM, le32_bytes(0xC001000C), NDIS_STATUS_SUCCESS, 0xC001000C},
        {"scan confirm cut", NDIS_STATUS_DOT11_SCAN_CONFIRM, {0, 0, 0}, NDIS_STATUS_INVALID_DATA, 0},
        {"connection completion", NDIS_STATUS_DOT11_CONNECTION_COMPLETION, status_record(5), NDIS_STATUS_SUCCESS, 5},
        {"roaming completion", NDIS_STATUS_DOT11_ROAMING_COMPLETION, status_record(0), NDIS_STATUS_SUCCESS, 0},
        {"completion cut", NDIS_STATUS_DOT11_CONNECTION_COMPLETION, {0x80, 1, 8, 0, 1}, NDIS_STATUS_INVALID_DATA, 0},
        {"completion without its header", NDIS_STATUS_DOT11_CONNECTION_COMPLETION, join({{0, 1, 8, 0}, le32_bytes(1)}),
         NDIS_STATUS_INVALID_DATA, 0},
    };
    for (const word_row &r : rows) {
        SCOPED_TRACE(r.name);
        // Starts at 0, and the failing rows expect 0, so a refused record must not leave a partial
        // value behind.
        ULONG v = 0;
        EXPECT_EQ(nwifi_decode_status_word(nwifi_indication{0, r.status, r.buffer}, &v), r.want);
        EXPECT_EQ(v, r.value);
    }
    bytes_t d = header(1, 24, 24);
    std::memcpy(&d[4], kAp, 6);
    le32_into(d, 12, 7);
    UCHAR mac[6] = {};
    ULONG reason = 0;
    EXPECT_EQ(nwifi_decode_disassociation(d, mac, &reason), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(reason, 7u);
    EXPECT_EQ(std::memcmp(mac, kAp, 6), 0);
    // The reason code occupies bytes 12 to 15, so a record of 15 bytes lacks its last byte.
    d.resize(15);
    EXPECT_EQ(nwifi_decode_disassociation(d, mac, &reason), NDIS_STATUS_INVALID_DATA);
}

// ---- The BSS list --------------------------------------------------------------------------
struct bss_row {
    const char *name;
    std::function<bytes_t()> answer; // what the miniport writes
    std::function<void(NDIS_OID_REQUEST *, ULONG)> counts; // bytes written override (null: the answer's size)
    NDIS_STATUS want;
    size_t entries;
};

TEST_F(NwifiSessionTest, BssListFromTheDriverIsReadOnlyAsFarAsItHolds)
{
    const UCHAR other[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
    // The first entry is 64 + 31 = 95 bytes and the second 64 + 9 = 73, 168 together. The second
    // can be found only through the first one's element length, which is why the decoder has to
    // check that length before stepping on.
    bytes_t two = join({bss_entry(kAp, -40, 80, join({kSsidIe, kRsnIe})), bss_entry(other, -70, 30, kSsidIe)});
    bytes_t cut = bss_entry(kAp, -40, 80, kSsidIe);
    bytes_t longer = cut;
    le32_into(longer, 60, ULONG(kSsidIe.size() + 1));
    // Three sizes must agree: the bytes written, the bytes the header says are used, and what the
    // entries add up to. Each failing row breaks one of them and expects an empty list, even where
    // the first entry alone was whole.
    const bss_row rows[] = {
        {"two entries", [&] { return byte_array(two, ULONG(two.size()), ULONG(two.size())); }, nullptr,
         NDIS_STATUS_SUCCESS, 2},
        {"empty", [] { return byte_array({}, 0, 0); }, nullptr, NDIS_STATUS_SUCCESS, 0},
        {"bytes used past the answer", [&] { return byte_array(cut, ULONG(cut.size() + 1), ULONG(cut.size() + 1)); },
         nullptr, NDIS_STATUS_INVALID_DATA, 0},
        {"entry cut inside its fixed part",
         [&] {
             bytes_t half(cut.begin(), cut.begin() + 40);
             return byte_array(half, 40, 40);
         },
         nullptr, NDIS_STATUS_INVALID_DATA, 0},
        {"elements longer than the entry", [&] { return byte_array(longer, ULONG(longer.size()), ULONG(longer.size())); },
         nullptr, NDIS_STATUS_INVALID_DATA, 0},
        {"elements length wraps 32 bits",
         [&] {
             bytes_t w = cut;
             // 64 plus 0xFFFFFFF0 is 48 in 32 bits, less than the 73 bytes present, so a 32-bit
             // sum would accept this length.
             le32_into(w, 60, 0xFFFFFFF0u);
             return byte_array(w, ULONG(w.size()), ULONG(w.size()));
         },
         nullptr, NDIS_STATUS_INVALID_DATA, 0},
        {"second entry cut short",
         [&] {
             bytes_t t(two.begin(), two.end() - 3);
             return byte_array(t, ULONG(t.size()), ULONG(t.size()));
         },
         nullptr, NDIS_STATUS_INVALID_DATA, 0},
        {"written count past the buffer", [&] { return byte_array(two, ULONG(two.size()), ULONG(two.size())); },
         [](NDIS_OID_REQUEST *r, ULONG) { r->DATA.METHOD_INFORMATION.BytesWritten = r->DATA.METHOD_INFORMATION.OutputBufferLength + 1; },
         NDIS_STATUS_INVALID_DATA, 0},
        {"short answer: fewer bytes written than the header",
         [&] { return byte_array(two, ULONG(two.size()), ULONG(two.size())); },
         [](NDIS_OID_REQUEST *r, ULONG) { r->DATA.METHOD_INFORMATION.BytesWritten = 8; }, NDIS_STATUS_INVALID_DATA, 0},
        {"used bytes beyond what was written",
         [&] { return byte_array(two, ULONG(two.size()), ULONG(two.size())); },
         [](NDIS_OID_REQUEST *r, ULONG n) { r->DATA.METHOD_INFORMATION.BytesWritten = n - 10; },
         NDIS_STATUS_INVALID_DATA, 0},
    };
    for (const bss_row &r : rows) {
        SCOPED_TRACE(r.name);
        rec.answer = [&r](NDIS_OID_REQUEST *q) {
            EXPECT_EQ(q->RequestType, NdisRequestMethod);
            bytes_t a = r.answer();
            auto &m = q->DATA.METHOD_INFORMATION;
            // A buffer that is too small gets the size it should have and an overflow status, the
            // usual driver contract that makes the caller ask again.
            if (a.size() > m.OutputBufferLength) {
                m.BytesNeeded = ULONG(a.size());
                return NDIS_STATUS_BUFFER_OVERFLOW;
            }
            std::memcpy(m.InformationBuffer, a.data(), a.size());
            m.BytesWritten = ULONG(a.size());
            // Applied last, so a row can replace the honest byte count with a false one while the
            // data in the buffer stays intact.
            if (r.counts)
                r.counts(q, ULONG(a.size()));
            return NDIS_STATUS_SUCCESS;
        };
        std::vector<nwifi_bss_entry> list;
        EXPECT_EQ(nwifi_enum_bss(&s, &list), r.want);
        ASSERT_EQ(list.size(), r.entries);
        if (r.entries == 2) {
            EXPECT_EQ(std::memcmp(list[0].bssid, kAp, 6), 0);
            EXPECT_EQ(list[0].rssi, -40);
            EXPECT_EQ(list[0].link_quality, 80u);
            EXPECT_EQ(list[0].center_frequency, 2437000u);
            EXPECT_EQ(list[0].beacon_period, 100);
            EXPECT_EQ(list[0].capability, 0x11);
            EXPECT_EQ(list[0].ies, join({kSsidIe, kRsnIe}));
            EXPECT_EQ(list[1].rssi, -70);
            EXPECT_EQ(list[1].ies, kSsidIe);
            size_t n = 0;
            // Looks for tag 48, which is 0x30, the RSN element. The pointer and length returned
            // cover the tag and length bytes too, hence the comparison with the full 22 bytes.
            const UCHAR *rsn = nwifi_find_ie(list[0].ies, 0, 48, &n);
            ASSERT_NE(rsn, nullptr);
            EXPECT_EQ(bytes_t(rsn, rsn + n), kRsnIe);
            EXPECT_EQ(nwifi_find_ie(list[1].ies, 0, 48, &n), nullptr);
        }
    }
}

TEST_F(NwifiSessionTest, BssListGrowsItsBufferWhenTheDriverAsks)
{
    bytes_t many;
    // Four entries of 64 + 1400 bytes and the 12-byte header make 5868, above the 4096 asserted
    // below. That makes sure the growth path is really taken.
    for (int i = 0; i < 4; ++i) {
        bytes_t e = bss_entry(kAp, -50, 50, bytes_t(1400, 0));
        many.insert(many.end(), e.begin(), e.end());
    }
    bytes_t answer = byte_array(many, ULONG(many.size()), ULONG(many.size()));
    ASSERT_GT(answer.size(), 4096u);
    rec.answer = [&](NDIS_OID_REQUEST *q) {
        auto &m = q->DATA.METHOD_INFORMATION;
        if (answer.size() > m.OutputBufferLength) {
            m.BytesNeeded = ULONG(answer.size());
            return NDIS_STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(m.InformationBuffer, answer.data(), answer.size());
        m.BytesWritten = ULONG(answer.size());
        return NDIS_STATUS_SUCCESS;
    };
    std::vector<nwifi_bss_entry> list;
    EXPECT_EQ(nwifi_enum_bss(&s, &list), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(list.size(), 4u);
    // The first request overflowed and reported the needed size, and the second had a large enough
    // buffer.
    EXPECT_EQ(rec.oids.size(), 2u);
}

// ---- Data ----------------------------------------------------------------------------------
TEST_F(NwifiSessionTest, SendsAnEightZeroTwoElevenDataFrameAndFreesItOnCompletion)
{
    // Set by hand because this test does not connect; the session addresses its frames to this
    // access point.
    std::memcpy(s.bssid, kAp, 6);
    const UCHAR da[6] = {0x02, 0xDA, 0xDA, 0xDA, 0xDA, 0xDA};
    const UCHAR payload[3] = {0xC0, 0xFF, 0xEE};
    ASSERT_EQ(nwifi_send_data(&s, da, 0x0800, payload, 3), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(rec.sent.size(), 1u);
    // Sent towards the access point, so the first address is the BSSID, the second the station and
    // the third the final destination. The LLC/SNAP header carries the EtherType: 24 + 8 + 3 = 35
    // bytes.
    bytes_t want = join({{0x08, 0x01, 0, 0}, bytes_t(kAp, kAp + 6), bytes_t(kOwn, kOwn + 6), bytes_t(da, da + 6),
                         {0, 0}, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00}, {0xC0, 0xFF, 0xEE}});
    EXPECT_EQ(rec.sent[0], want);
    // A completion of someone else's list stays recorded for its sender.
    NET_BUFFER_LIST *foreign = make_received(want);
    NdisMSendNetBufferListsComplete(&rec.handle_tag, foreign, 0);
    // Zero means none of the session's own sends is outstanding. Reaping must pass over the
    // foreign list, which is still found in the record below.
    EXPECT_EQ(nwifi_reap_sends(&s), 0);
    std::vector<plat_nbl_completion> left = plat_nbl_take_completed();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].nbl, foreign);
}

struct receive_row {
    const char *name;
    ULONG flags;
    NDIS_PORT_NUMBER port;
    bool delivered;
    bool returned;
};

TEST_F(NwifiSessionTest, ReceivedFramesAreCopiedAndTheListsGivenBack)
{
    // With the resources flag the miniport keeps ownership, so the session copies the frame and
    // must not return the list. Without it the list was lent and has to go back, even when its
    // port does not concern the session and nothing is delivered.
    const receive_row rows[] = {
        {"lent to the session", 0, 0, true, true},
        {"miniport keeps the list", NDIS_RECEIVE_FLAGS_RESOURCES, 0, true, false},
        {"another port", 0, 2, false, true},
    };
    // The row for another port delivers nothing, so its receive call lasts until the guard ends
    // it.
    plat_clock_set_auto_advance(true);
    for (const receive_row &r : rows) {
        SCOPED_TRACE(r.name);
        rec.returned.clear();
        bytes_t frame = join({{0x08, 0x02, 0, 0}, bytes_t(kOwn, kOwn + 6), bytes_t(kAp, kAp + 6),
                              bytes_t(kAp, kAp + 6), {0, 0}, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 1, 2}});
        NET_BUFFER_LIST *l = make_received(frame);
        NdisMIndicateReceiveNetBufferLists(&rec.handle_tag, l, r.port, 1, r.flags);
        nwifi_frame f;
        s.last_error.clear();
        EXPECT_EQ(nwifi_receive_data(&s, &f), r.delivered) << s.last_error;
        if (r.delivered) {
            EXPECT_EQ(f.bytes, frame);
            EXPECT_EQ(nwifi_data_header_length(f.bytes), 24u);
        }
        EXPECT_EQ(rec.returned.size(), r.returned ? 1u : 0u);
    }
    EXPECT_TRUE(plat_nbl_take_indicated().empty()) << "the session took them, not the record";
}

TEST(NwifiDataHeader, LengthFollowsTheFrameControl)
{
    struct row {
        // A data header has 24 bytes. Both direction bits in the second byte add a fourth address
        // of 6, the QoS subtype adds 2, and the order bit 0x80 on a QoS frame adds 4. With all
        // three it is 24 + 6 + 2 + 4 = 36. A frame that is not data, or is shorter than its own
        // header, gives 0.
        UCHAR fc0, fc1;
        size_t size, want;
    } rows[] = {
        {0x08, 0x02, 32, 24}, {0x88, 0x02, 32, 26}, {0x88, 0x82, 32, 30}, {0x08, 0x03, 32, 30},
        {0x88, 0x83, 40, 36}, {0x08, 0x02, 23, 0},  {0x80, 0x00, 40, 0},  {0x88, 0x82, 29, 0},
    };
    for (const row &r : rows) {
        bytes_t f(r.size, 0);
        if (r.size) {
            f[0] = r.fc0;
            f[1] = r.fc1;
        }
        EXPECT_EQ(nwifi_data_header_length(f), r.want) << int(r.fc0) << "/" << int(r.fc1) << " size " << r.size;
    }
}

// ---- The supplicant through the session -------------------------------------------------------
TEST_F(NwifiSessionTest, SupplicantAnswersMessage1ThroughTheSendHandler)
{
    plat_clock_set_auto_advance(true);
    std::memcpy(s.bssid, kAp, 6);
    supp_session sp;
    nwifi_supplicant_attach(&s, &sp);
    UCHAR pmk[SUPP_PMK_LEN] = {};
    supp_start(&sp, pmk, kAp, kOwn, kRsnIe, kRsnIe);
    // Message 1 as a QoS data frame from the access point, with a data frame before it.
    bytes_t m1(99, 0);
    // The body length 95 is the 99-byte key frame less its 4-byte header. Key information 0x008A
    // marks a pairwise message that wants an answer, and the replay counter is 1.
    m1[0] = 2, m1[1] = 3, m1[3] = 95, m1[4] = 2, m1[5] = 0x00, m1[6] = 0x8A, m1[8] = 16, m1[16] = 1;
    m1[17] = 0xA5;
    bytes_t other = join({{0x08, 0x02, 0, 0}, bytes_t(kOwn, kOwn + 6), bytes_t(kAp, kAp + 6), bytes_t(kAp, kAp + 6),
                          {0, 0}, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00}});
    // A QoS header is 26 bytes, not 24, so the session has to work out the header length before it
    // can find the EAPOL EtherType.
    bytes_t eapol = join({{0x88, 0x02, 0, 0}, bytes_t(kOwn, kOwn + 6), bytes_t(kAp, kAp + 6), bytes_t(kAp, kAp + 6),
                          {0, 0, 0, 0}, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0x8E}, m1});
    // The unrelated frame is queued first. The pump has to step over it to reach message 1, yet
    // leave it for the normal receive call.
    NdisMIndicateReceiveNetBufferLists(&rec.handle_tag, make_received(other), 0, 1, 0);
    NdisMIndicateReceiveNetBufferLists(&rec.handle_tag, make_received(eapol), 0, 1, 0);
    // The pump answers message 1 and then waits for message 3 until the guard.
    EXPECT_EQ(nwifi_supplicant_pump(&s, &sp), SUPP_ERR_STATE);
    ASSERT_EQ(rec.sent.size(), 1u);
    const bytes_t &m2 = rec.sent[0];
    // Header, LLC/SNAP, fixed key frame and the station's element: 24 + 8 + 99 + 22 = 153 bytes.
    ASSERT_EQ(m2.size(), 24u + 8 + 99 + kRsnIe.size());
    EXPECT_EQ(bytes_t(m2.begin() + 24, m2.begin() + 32), bytes_t({0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0x8E}));
    EXPECT_EQ(m2[24 + 8 + 6], 0x0A) << "message 2's key information";
    EXPECT_EQ(bytes_t(m2.begin() + 24 + 8 + 99, m2.end()), kRsnIe);
    // The other data frame is still there for its reader.
    nwifi_frame f;
    ASSERT_TRUE(nwifi_receive_data(&s, &f));
    EXPECT_EQ(f.bytes, other);
    EXPECT_EQ(nwifi_reap_sends(&s), 0);
}

} // namespace nwifi_session_test

namespace nwifi_session_test {

// An indication made on another thread while the session waits wakes it:
// the virtual clock is not advanced (and does not move by itself), so only
// the indication can end the wait; without it the wait would end at the hang.
TEST_F(NwifiSessionTest, IndicationFromAnotherThreadWakesTheWait)
{
    const ULONGLONG t0 = plat_clock_now_us();
    std::thread miniport([&] {
        // The indication is held back until the session is really waiting. Made earlier, it would
        // be found in the queue, and the wake-up would not be tested.
        ASSERT_TRUE(plat_clock_wait_for_waiters(1)) << "the session never waited";
        rec_indicate(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, status_record(0));
    });
    nwifi_indication i;
    EXPECT_TRUE(nwifi_next_indication(&s, &i)) << s.last_error;
    plat_thread_join(miniport);
    EXPECT_EQ(plat_clock_now_us(), t0);
    EXPECT_EQ(i.status, NDIS_STATUS_DOT11_CONNECTION_COMPLETION);
}

struct open_row {
    const char *name;
    bool registered;
    bool attributes;
};

TEST(NwifiSessionOpen, NeedsARegisteredInitialisedMiniport)
{
    const open_row rows[] = {{"nothing registered", false, false}, {"registered, never initialised", true, false}};
    for (const open_row &r : rows) {
        SCOPED_TRACE(r.name);
        // This test does not use the fixture, so it clears what earlier tests or rows registered
        // by itself.
        plat_reset();
        if (r.registered) {
            NDIS_MINIPORT_DRIVER_CHARACTERISTICS c{};
            c.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, 2, USHORT(sizeof c)};
            c.OidRequestHandler = rec_oid;
            c.SendNetBufferListsHandler = rec_send;
            // The handlers are registered but are not expected to run: without adapter attributes
            // the open fails first.
            c.ReturnNetBufferListsHandler = rec_return;
            NDIS_HANDLE driver = nullptr;
            ASSERT_EQ(NdisMRegisterMiniportDriver(nullptr, nullptr, nullptr, &c, &driver), NDIS_STATUS_SUCCESS);
        }
        nwifi_session x;
        EXPECT_EQ(nwifi_session_open(&x, 0), NDIS_STATUS_FAILURE);
        EXPECT_FALSE(x.open);
        // Closing must also be accepted for a session whose open failed.
        nwifi_session_close(&x);
    }
    plat_reset();
}

} // namespace nwifi_session_test

namespace nwifi_session_test {

// An EAPOL frame from the access point as the miniport indicates it.
bytes_t session_eapol_from_ap(const bytes_t &eapol)
{
    // The 24-byte header and the 8-byte LLC/SNAP header put the EAPOL frame at byte 32, the offset
    // used when sent frames are taken apart below.
    return join({{0x08, 0x02, 0, 0}, bytes_t(kOwn, kOwn + 6), bytes_t(kAp, kAp + 6), bytes_t(kAp, kAp + 6), {0, 0},
                 {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0x8E}, eapol});
}

struct fourway_row {
    const char *name;
    const char *passphrase;
    supp_result want;
    bool keys;
};

// The whole four-way handshake through the session: message 1 indicated,
// message 2 sent through the send handler, message 3 indicated from the
// send path, message 4 sent, both keys set with the key OIDs.
TEST_F(NwifiSessionTest, FourWayInstallsKeysThroughTheKeyOids)
{
    const fourway_row rows[] = {
        {"right passphrase", "correct horse battery", SUPP_DONE, true},
        {"wrong passphrase", "not the passphrase", SUPP_ERR_MIC, false},
    };
    for (const fourway_row &r : rows) {
        SCOPED_TRACE(r.name);
        rec.sent.clear();
        rec.oids.clear();
        std::memcpy(s.bssid, kAp, 6);
        // The access point always has the right passphrase; the rows vary only the station's.
        osside_test_auth::test_auth auth("correct horse battery");
        bool msg2_ok = false;
        // Plays the access point from within the send handler. Message 3 is therefore indicated
        // before the send of message 2 has returned, and the session must queue it without losing
        // it or blocking on itself.
        rec.on_send = [&](const bytes_t &f) {
            ASSERT_GE(f.size(), 32u + 99);
            bytes_t eapol(f.begin() + 32, f.end());
            if (eapol[5] != 0x01 || eapol[6] != 0x0A)
                return; // message 4 (secure)
            // The station's nonce is at offset 17 of the key frame. The pairwise key depends on
            // it, so it has to be copied before derive(), and derive() has to run before a MIC can
            // be checked.
            std::memcpy(auth.snonce, &eapol[17], 32);
            auth.derive();
            msg2_ok = auth.mic_ok(eapol);
            // Answered even when the MIC is wrong, to see the supplicant refuse.
            NdisMIndicateReceiveNetBufferLists(&rec.handle_tag,
                                               make_received(session_eapol_from_ap(auth.msg3(osside_test_auth::kRsne))),
                                               0, 1, 0);
        };
        supp_session sp;
        nwifi_supplicant_attach(&s, &sp);
        UCHAR pmk[SUPP_PMK_LEN];
        ASSERT_TRUE(supp_psk_from_passphrase(r.passphrase, reinterpret_cast<const UCHAR *>("HomeNet"), 7, pmk));
        supp_start(&sp, pmk, kAp, kOwn, osside_test_auth::kRsne, osside_test_auth::kRsne);
        // Queued before the pump starts, so the pump finds message 1 at its first look.
        NdisMIndicateReceiveNetBufferLists(&rec.handle_tag, make_received(session_eapol_from_ap(auth.msg1())), 0, 1, 0);
        EXPECT_EQ(nwifi_supplicant_pump(&s, &sp), r.want) << supp_result_text(sp.last);
        EXPECT_EQ(msg2_ok, r.keys);
        // The hook refers to auth and msg2_ok, which end with this pass of the loop, so it is
        // removed before they go.
        rec.on_send = nullptr;
        if (!r.keys) {
            EXPECT_EQ(rec.sent.size(), 1u) << "no message 4";
            EXPECT_TRUE(rec.oids.empty()) << "no key set";
            continue;
        }
        ASSERT_EQ(rec.sent.size(), 2u);
        EXPECT_TRUE(auth.mic_ok(bytes_t(rec.sent[1].begin() + 32, rec.sent[1].end()))) << "message 4's MIC";
        // The pairwise key comes first and the group key second; the checks below rely on that
        // order.
        ASSERT_EQ(rec.oids.size(), 2u);
        const bytes_t &pairwise = rec.oids[0].in;
        EXPECT_EQ(rec.oids[0].oid, OID_DOT11_CIPHER_KEY_MAPPING_KEY);
        // The record has 12 bytes ahead of the 48-byte key entry. Within it the peer address is at
        // 12 and the key at 44, which is 12 + 20 + 12.
        ASSERT_EQ(pairwise.size(), 12u + 20 + 12 + 16);
        EXPECT_EQ(std::memcmp(&pairwise[12], kAp, 6), 0);
        EXPECT_EQ(bytes_t(pairwise.begin() + 44, pairwise.end()), bytes_t(auth.ptk + 32, auth.ptk + 48));
        const bytes_t &group = rec.oids[1].in;
        EXPECT_EQ(rec.oids[1].oid, OID_DOT11_CIPHER_DEFAULT_KEY);
        // 22 bytes up to the key part, then 8 of receive counter and 4 of length, then the 16-byte
        // key from offset 34.
        ASSERT_EQ(group.size(), 22u + 12 + 16);
        EXPECT_EQ(group[4], auth.gtk_index);
        EXPECT_EQ(group[22], 0x07) << "the group key's receive counter";
        EXPECT_EQ(bytes_t(group.begin() + 34, group.end()), auth.gtk);
        EXPECT_EQ(nwifi_reap_sends(&s), 0);
    }
    // The received queue is shared with indicating threads, so it is read under the session's own
    // lock.
    std::lock_guard<std::mutex> g(s.lock);
    EXPECT_TRUE(s.received.empty());
}

// Message 4 goes in the clear: the pairwise key is set only once the
// miniport has completed its send (set earlier, the miniport would
// protect message 4 with a key the access point does not have yet).
TEST_F(NwifiSessionTest, PairwiseKeyWaitsForMessage4ToLeave)
{
    std::memcpy(s.bssid, kAp, 6);
    osside_test_auth::test_auth auth("correct horse battery");
    rec.on_send = [&](const bytes_t &f) {
        bytes_t eapol(f.begin() + 32, f.end());
        if (eapol[5] != 0x01 || eapol[6] != 0x0A)
            return;
        std::memcpy(auth.snonce, &eapol[17], 32);
        auth.derive();
        NdisMIndicateReceiveNetBufferLists(&rec.handle_tag,
                                           make_received(session_eapol_from_ap(auth.msg3(osside_test_auth::kRsne))),
                                           0, 1, 0);
    };
    rec.hold = [](const bytes_t &f) { return f.size() > 38 && (f[32 + 5] & 0x02); }; // the secure bit: message 4
    // Starts as the largest value, so a releaser thread that got nowhere cannot be mistaken for
    // one that saw zero keys.
    size_t keys_before_release = ~size_t(0);
    // Waits until the session is blocked on the clock, notes how many key requests have been made,
    // and only then completes message 4. A key set too early is caught by that count.
    std::thread releaser([&] {
        // Once the session waits on the platform clock, message 4 leaves.
        ASSERT_TRUE(plat_clock_wait_for_waiters(1, 20000)) << "nobody waited for message 4";
        keys_before_release = rec.oids.size();
        ASSERT_EQ(rec.held.size(), 1u);
        NdisMSendNetBufferListsComplete(&rec.handle_tag, rec.held[0], 0);
    });
    supp_session sp;
    nwifi_supplicant_attach(&s, &sp);
    UCHAR pmk[SUPP_PMK_LEN];
    ASSERT_TRUE(supp_psk_from_passphrase("correct horse battery", reinterpret_cast<const UCHAR *>("HomeNet"), 7, pmk));
    supp_start(&sp, pmk, kAp, kOwn, osside_test_auth::kRsne, osside_test_auth::kRsne);
    NdisMIndicateReceiveNetBufferLists(&rec.handle_tag, make_received(session_eapol_from_ap(auth.msg1())), 0, 1, 0);
    supp_result r = nwifi_supplicant_pump(&s, &sp);
    // When the pump failed, message 4 may still be on its way back. Reaping here gathers its
    // completion before TearDown closes the session.
    if (r != SUPP_DONE)
        nwifi_reap_sends(&s); // let the close below find what the releaser sent back
    // The count was written by the other thread and may be read only after this join. The hooks
    // are removed after it for the same reason, as the releaser may still be completing a send.
    plat_thread_join(releaser);
    rec.on_send = nullptr;
    rec.hold = nullptr;
    EXPECT_EQ(r, SUPP_DONE) << supp_result_text(r);
    EXPECT_EQ(keys_before_release, 0u) << "a key was set while message 4 was still with the miniport";
    ASSERT_EQ(rec.oids.size(), 2u);
    EXPECT_EQ(rec.oids[0].oid, OID_DOT11_CIPHER_KEY_MAPPING_KEY);
    EXPECT_EQ(nwifi_reap_sends(&s), 0);
}

// The handshake ends with the association: a disassociation during it ends
// the wait for the next EAPOL frame at once (no guard spent) and stays
// for the caller, after the indications before it.
TEST_F(NwifiSessionTest, DisassociationEndsTheHandshakeWait)
{
    std::memcpy(s.bssid, kAp, 6);
    // Ten minutes, far above the one second allowed below. If the wait ignored the disassociation,
    // the self-advancing clock would run up the whole guard and the difference would be plain.
    s.guard_ms = 600000;
    supp_session sp;
    nwifi_supplicant_attach(&s, &sp);
    UCHAR pmk[SUPP_PMK_LEN] = {};
    supp_start(&sp, pmk, kAp, kOwn, osside_test_auth::kRsne, osside_test_auth::kRsne);
    // Both indications are queued before the pump runs. It has to notice the second without taking
    // either, since the caller reads both afterwards in their original order.
    rec_indicate(NDIS_STATUS_DOT11_LINK_QUALITY, {1});
    rec_indicate(NDIS_STATUS_DOT11_DISASSOCIATION, {4});
    plat_clock_set_auto_advance(true);
    const ULONGLONG before = plat_clock_now_us();
    EXPECT_EQ(nwifi_supplicant_pump(&s, &sp), SUPP_ERR_STATE);
    EXPECT_LT(plat_clock_now_us() - before, 1000u * 1000) << "the wait ran on after the disassociation";
    nwifi_indication i;
    ASSERT_TRUE(nwifi_next_indication(&s, &i));
    EXPECT_EQ(i.status, NDIS_STATUS_DOT11_LINK_QUALITY);
    ASSERT_TRUE(nwifi_next_indication(&s, &i));
    EXPECT_EQ(i.status, NDIS_STATUS_DOT11_DISASSOCIATION);
    EXPECT_EQ(i.buffer, bytes_t{4});
}

// What NDIS does for every send: the miniport's backfill in front of the
// frame; 802.1X frames exempt from encryption while no key-mapping key is
// there, other frames not exempt.
TEST_F(NwifiSessionTest, SendsLeaveBackfillAndExemptOnlyEapol)
{
    struct row {
        const char *name;
        USHORT etherType;
        USHORT exemption;
    };
    const UCHAR da[6] = {0x02, 0, 0, 0x77, 0x88, 0x99};
    const UCHAR body[20] = {1, 3};
    // Exemption 2 sends the frame in clear while no key-mapping key exists, which the handshake
    // frames need because the key comes out of that very handshake. Ordinary traffic gets 0, no
    // exemption.
    for (const row r : {row{"EAPOL", 0x888E, 2}, row{"IPv4", 0x0800, 0}}) {
        SCOPED_TRACE(r.name);
        rec.exemptions.clear();
        rec.backfills.clear();
        ASSERT_EQ(nwifi_send_data(&s, da, r.etherType, body, sizeof body), NDIS_STATUS_SUCCESS);
        // Both frames must have been completed and freed before the records are looked at, with no
        // send left outstanding for the next row.
        EXPECT_EQ(nwifi_reap_sends(&s), 0);
        ASSERT_EQ(rec.exemptions.size(), 1u);
        EXPECT_EQ(rec.exemptions[0], r.exemption);
        ASSERT_EQ(rec.backfills.size(), 1u);
        // A lower bound, so the session may leave more room than the miniport asks for but not
        // less.
        EXPECT_GE(rec.backfills[0], NWIFI_SEND_BACKFILL);
    }
}

} // namespace nwifi_session_test
