/*
 * Tests the protocol helpers: header sizes and padding, ERP flags, diagnostic texts, 40 MHz
 * fallback, the stored application element, work scheduling and the frame dump. None of the tests
 * attaches the device; each sets by hand the fields its function reads, and two attach the node
 * table as well. Results come back as return values, device fields, or globals filled by small
 * callbacks.
 */
#include <mutex>
#include <string>
#include <thread>
#include "ic_fixture.h"
#include "umac/ieee80211_proto.h"

namespace {

// Larger sizes build on the 24-byte header: a fourth address adds 6, QoS control 2, and the order
// bit on a QoS frame 4 more. The 4-address QoS frame with order is thus 24 + 6 + 2 + 4 = 36 bytes.
TEST(HeaderSize, ByFrameKind)
{
    struct {
        const char *what;
        UCHAR fc0, fc1;
        ULONG size;
    } cases[] = {
        {"ACK", 0xD4, 0x00, 10},          {"CTS", 0xC4, 0x00, 10},       {"RTS", 0xB4, 0x00, 16},
        {"PS-Poll", 0xA4, 0x00, 16},      {"BAR", 0x84, 0x00, 16},       {"beacon", 0x80, 0x00, 24},
        {"data", 0x08, 0x01, 24},         {"QoS data", 0x88, 0x01, 26},  {"4-address data", 0x08, 0x03, 30},
        {"4-address QoS", 0x88, 0x03, 32}, {"QoS+order", 0x88, 0x80, 30}, {"4-address QoS+order", 0x88, 0x83, 36},
    };
    for (const auto &c : cases) {
        // Two bytes are all the function gets, so the size has to follow from the frame control
        // field alone.
        const UCHAR hdr[2] = {c.fc0, c.fc1};
        EXPECT_EQ(ieee80211_anyhdrsize(hdr), c.size) << c.what;
    }
}

class ProtoTest : public IcTest {};

TEST_F(ProtoTest, PaddingRoundsHeadersUpToFourBytes)
{
    const UCHAR qos[2] = {0x88, 0x01}, ack[2] = {0xD4, 0}, data[2] = {0x08, 0};
    EXPECT_EQ(ieee80211_anyhdrspace(ic, qos), 26u);
    // Without this flag the space equals the bare size. With it, 26 becomes 28 and the 10-byte ACK
    // becomes 12, while 24 is already a multiple of four and stays.
    ic->ic_flags |= IEEE80211_F_DATAPAD;
    EXPECT_EQ(ieee80211_anyhdrspace(ic, qos), 28u);
    EXPECT_EQ(ieee80211_hdrspace(ic, qos), 28u);
    EXPECT_EQ(ieee80211_anyhdrspace(ic, ack), 12u);
    EXPECT_EQ(ieee80211_anyhdrspace(ic, data), 24u);
}

int g_slot_updates;
void count_slot_update(ieee80211com *) { ++g_slot_updates; }

struct erp_case {
    ULONG chan_flags, opmode, caps;
    // Expected flags after the reset; the Barker flag is checked as the inverse of short_preamble.
    bool short_slot, short_preamble;
};

TEST_F(ProtoTest, ErpSlotAndPreambleByOpmodeAndChannel)
{
    const ULONG G = IEEE80211_CHAN_G, A = IEEE80211_CHAN_A, HT5 = 0x10100, HT2 = 0x10080, B = IEEE80211_CHAN_B;
    const ULONG SS = IEEE80211_C_SHSLOT, SP = IEEE80211_C_SHPREAMBLE;
    // On G channels the short slot needs both the capability and a HOSTAP or BTAMP vap. On the 5
    // GHz channels a station gets it without any capability, whereas IBSS does not. Short preamble
    // follows its capability on 2.4 GHz and is set on 5 GHz even with caps 0.
    const erp_case cases[] = {
        {G, IEEE80211_M_STA, SS, false, false},   {G, IEEE80211_M_HOSTAP, SS, true, false},
        {G, IEEE80211_M_HOSTAP, 0, false, false}, {G, IEEE80211_M_BTAMP, SS, true, false},
        {G, IEEE80211_M_IBSS, SS | SP, false, true}, {HT2, IEEE80211_M_HOSTAP, SS, true, false},
        {A, IEEE80211_M_STA, 0, true, true},      {A, IEEE80211_M_IBSS, 0, false, true},
        {HT5, IEEE80211_M_STA, 0, true, true},    {B, IEEE80211_M_HOSTAP, SS | SP, false, true},
    };
    ieee80211_channel chan{};
    ic->ic_curchan = &chan;
    ic->ic_update_slot = count_slot_update;
    for (const auto &c : cases) {
        chan.chan_flags = c.chan_flags;
        ic->ic_caps = c.caps;
        // Starts each case with protection on and the slot and preamble flags off, so the checks
        // see what the reset itself did rather than the previous case's result.
        ic->ic_flags = IEEE80211_F_USEPROT;
        g_slot_updates = 0;
        ieee80211_reset_erp(ic, ieee80211_chan2mode(&chan), c.opmode);
        SCOPED_TRACE(::testing::Message() << std::hex << "flags 0x" << c.chan_flags << " opmode " << c.opmode
                                          << " caps 0x" << c.caps);
        EXPECT_EQ((ic->ic_flags & IEEE80211_F_SHSLOT) != 0, c.short_slot);
        EXPECT_EQ((ic->ic_flags & IEEE80211_F_SHPREAMBLE) != 0, c.short_preamble);
        EXPECT_EQ((ic->ic_flags & IEEE80211_F_USEBARKER) != 0, !c.short_preamble);
        EXPECT_FALSE(ic->ic_flags & IEEE80211_F_USEPROT);
        // The hook is expected once per reset, even in cases where the slot flag was off before
        // and stays off.
        EXPECT_EQ(g_slot_updates, 1);
    }
}

TEST_F(ProtoTest, NonErpCountsResetWhenLeavingOrEnteringTheGClass)
{
    ieee80211_channel chan{};
    chan.chan_flags = IEEE80211_CHAN_G;
    ic->ic_curchan = &chan;
    ic->ic_curmode = IEEE80211_MODE_11G;
    ic->ic_nonerp_counts[0] = ic->ic_nonerp_counts[1] = 5;
    ieee80211_set_current_mode(ic, IEEE80211_MODE_TURBO_G, IEEE80211_M_STA);
    // Turbo G belongs to the same class as 11g, so the counts of 5 survive this change; the move
    // to 11NG_HT20 next clears both.
    EXPECT_EQ(ic->ic_nonerp_counts[0], 5);
    ieee80211_set_current_mode(ic, IEEE80211_MODE_11NG_HT20, IEEE80211_M_STA);
    EXPECT_EQ(ic->ic_nonerp_counts[0], 0);
    EXPECT_EQ(ic->ic_nonerp_counts[1], 0);
    EXPECT_EQ(ic->ic_curmode, IEEE80211_MODE_11NG_HT20);
}

std::vector<std::string> g_proto_log;
// Storing into a std::string copies the text, so the log does not depend on the caller's buffer.
void proto_log_text(ieee80211com *, const char *text) { g_proto_log.push_back(text); }

TEST_F(ProtoTest, DiagnosticTexts)
{
    ieee80211_node_attach(ic); // not needed, but the device normally has it
    ic->ic_pktlog_text = proto_log_text;
    g_proto_log.clear();
    ieee80211vap *sta = add_vap(IEEE80211_M_STA);
    sta->vap_id = 2;
    ieee80211vap *ap = add_vap(IEEE80211_M_HOSTAP);
    ap->vap_id = 0;
    // Addresses 1, 2 and 3 start at offsets 4, 10 and 16 and get bytes from 0x12, 0x22 and 0x32,
    // so the printed text shows which one was picked: address 2 for the station, address 3 for the
    // access point without ToDS.
    UCHAR hdr[24] = {0x08, 0x00};
    for (int i = 0; i < 6; ++i) {
        hdr[4 + i] = 0x12 + i;
        hdr[10 + i] = 0x22 + i;
        hdr[16 + i] = 0x32 + i;
    }
    ieee80211_discard_frame(sta, hdr, "data", "%s %d", "bad", 7);
    // The header still says data frame; the word "mgt" is only copied into the text and does not
    // affect the choice of address.
    ieee80211_discard_frame(ap, hdr, "mgt", "x");
    hdr[1] = 0x01; // ToDS: address 1
    ieee80211_discard_frame(ap, hdr, "data", "y");
    // ToDS is cleared first, so that the frame type alone accounts for address 1 in the next text.
    hdr[1] = 0;
    hdr[0] = 0xA4; // PS-Poll: address 1
    ieee80211_discard_frame(ap, hdr, "ctl", "z");
    ieee80211_discard_mac(ap, nullptr, "data", "n");
    ieee80211_discard_ie(sta, "WME", "len %d", 3);
    ieee80211_note(sta, "hello %s", "there");
    ieee80211com_note(ic, "device %d", 1);
    const std::vector<std::string> want = {
        "[vap-2: 22:23:24:25:26:27] discard data frame bad 7",
        "[vap-0: 32:33:34:35:36:37] discard mgt frame x",
        "[vap-0: 12:13:14:15:16:17] discard data frame y",
        "[vap-0: 12:13:14:15:16:17] discard ctl frame z",
        "[vap-0: (null)] discard data frame n",
        "vap-2:  discard WME information element len 3",
        "vap-2: hello there",
        "device 1",
    };
    EXPECT_EQ(g_proto_log, want);
    // A long text is cut to the 256-byte line.
    std::string big(600, 'x');
    ieee80211_note(sta, "%s", big.c_str());
    // The prefix "vap-2: " and 600 characters would make 607; 255 remain, with the last byte of
    // the line kept for the terminator.
    EXPECT_EQ(g_proto_log.back().size(), IEEE80211_MSG_MAX - 1);
    // Without a log callback nothing is formatted anywhere.
    ic->ic_pktlog_text = nullptr;
    ieee80211com_note(ic, "lost");
    // The extra entry is the long line above, so the final note added nothing.
    EXPECT_EQ(g_proto_log.size(), want.size() + 1);
    ieee80211_node_detach(ic);
}

// Three threads (as the Common, OID and USB TX threads do) print
// diagnostics at once: every line carries its own thread's address.
struct shared_log {
    std::mutex m;
    std::vector<std::string> lines;
};
// Lets the callback reach the log, which is local to the test, since its signature has no context
// argument.
shared_log *g_shared;
void shared_log_text(ieee80211com *, const char *text)
{
    std::lock_guard<std::mutex> g(g_shared->m);
    g_shared->lines.push_back(text);
}

TEST_F(ProtoTest, DiagnosticsFromThreeThreadsAtOnceStayWhole)
{
    shared_log log;
    g_shared = &log;
    ic->ic_pktlog_text = shared_log_text;
    ieee80211vap *vap = add_vap(IEEE80211_M_STA);
    constexpr int ROUNDS = 2000;
    // Atomic because the worker threads may increment it at the same time.
    std::atomic<int> bad_text{0};
    auto worker = [&](UCHAR id) {
        const UCHAR addr[6] = {id, id, id, id, id, id};
        char want[IEEE80211_MAC_TEXT_LEN];
        std::snprintf(want, sizeof want, "%02x:%02x:%02x:%02x:%02x:%02x", id, id, id, id, id, id);
        for (int i = 0; i < ROUNDS; ++i) {
            ieee80211_discard_mac(vap, addr, "data", "t%u", id);
            // Formatting the address again between log calls exercises the text helper directly: a
            // buffer shared between threads could show another thread's bytes here.
            if (std::strcmp(ieee80211_mac_to_text(addr), want) != 0)
                ++bad_text;
        }
    };
    std::thread t1(worker, 0x12), t2(worker, 0x22), t3(worker, 0x32);
    // The joins must come before the lines are read, as that loop does not take the mutex.
    plat_thread_join(t1);
    plat_thread_join(t2);
    plat_thread_join(t3);
    EXPECT_EQ(bad_text.load(), 0);
    ASSERT_EQ(log.lines.size(), 3u * ROUNDS);
    for (const std::string &l : log.lines) {
        // "[vap-0: " is eight characters long, so the first address byte starts at offset 8. The
        // same value follows in decimal after the t, so 12 in the address must go with t18; a line
        // mixed from two threads fails.
        const std::string id = l.substr(8, 2);
        const std::string want = "[vap-0: " + id + ":" + id + ":" + id + ":" + id + ":" + id + ":" + id +
                                 "] discard data frame t" + std::to_string(std::stoi(id, nullptr, 16));
        ASSERT_EQ(l, want);
    }
}

// g_in40 is the channel-width answer the device gets; the other two count its reactions.
int g_fallbacks, g_returns, g_in40;
int cwm_is40(ieee80211com *) { return g_in40; }
void cwm_fallback(ieee80211com *) { ++g_fallbacks; }
void cwm_return(ieee80211com *) { ++g_returns; }

TEST_F(ProtoTest, FortyMegahertzIntolerantStationsFallBackAndReturn)
{
    ieee80211_node_attach(ic);
    ic->ic_cwm_is40 = cwm_is40;
    ic->ic_cwm_intolerant_fallback = cwm_fallback;
    ic->ic_cwm_intolerant_return = cwm_return;
    g_fallbacks = g_returns = 0;
    ieee80211_node *sta = ic->ic_node_alloc(&ic->ic_sta, nullptr, FALSE);
    ASSERT_NE(sta, nullptr);
    sta->refcount = 1; // the table's
    sta->macaddr[5] = 7;
    // A nonzero associd makes the station count as associated. Setting it to 0 further down stands
    // for its leaving.
    sta->associd = 0xC001;
    sta->flags = IEEE80211_NODE_HT | IEEE80211_NODE_40_INTOLERANT;
    ieee80211_node_table_link(&ic->ic_sta, sta);
    // An intolerant station while the device runs at 40 MHz is what triggers the fallback.
    g_in40 = 1;
    ieee80211_update_40mhz_intolerant(ic);
    EXPECT_EQ(g_fallbacks, 1);
    EXPECT_EQ(g_returns, 0);
    // Switched off by its flag.
    ic->ic_flags |= IEEE80211_F_NO_INTOLERANT;
    ieee80211_update_40mhz_intolerant(ic);
    EXPECT_EQ(g_fallbacks, 1);
    ic->ic_flags &= ~IEEE80211_F_NO_INTOLERANT;
    // The station leaves; the width is 20 MHz now.
    sta->associd = 0;
    g_in40 = 0;
    // With no associated intolerant station left and the width at 20 MHz, the update asks for the
    // return and does not fall back again.
    ieee80211_update_40mhz_intolerant(ic);
    EXPECT_EQ(g_returns, 1);
    EXPECT_EQ(g_fallbacks, 1);
    ieee80211_node_detach(ic); // frees the node with the table's reference
}

TEST_F(ProtoTest, StoredApplicationIe)
{
    ieee80211vap *ap = add_vap(IEEE80211_M_HOSTAP);
    UCHAR stored[20];
    for (int i = 0; i < 20; ++i)
        stored[i] = static_cast<UCHAR>(i);
    ap->vap_appie = stored;
    ap->vap_appie_len = 20;
    UCHAR buf[20] = {};
    ULONG len = 0;
    // A buffer of 10 is too small for 20 bytes. The call fails but reports the needed length, so a
    // caller can retry with enough room; an exact fit then succeeds.
    EXPECT_EQ(wlan_mlme_get_appie(ap, 10, &len, buf), IEEE80211_E_NOMEM);
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(wlan_mlme_get_appie(ap, 20, &len, buf), 0);
    EXPECT_EQ(std::memcmp(buf, stored, 20), 0);
    ieee80211vap *sta = add_vap(IEEE80211_M_STA);
    sta->vap_appie = stored;
    sta->vap_appie_len = 20;
    // A station vap is refused even though the same element is stored on it, and the length is
    // reset to 0.
    EXPECT_EQ(wlan_mlme_get_appie(sta, 20, &len, buf), IEEE80211_E_NOTAVAIL);
    EXPECT_EQ(len, 0u);
}

int g_work_runs;
// The work function releases its own item, in the inline run as well as in the queued one.
void work_fn(PVOID arg, NDIS_HANDLE item)
{
    g_work_runs += *static_cast<int *>(arg);
    ieee80211_free_work_item(item);
}

TEST_F(ProtoTest, ScheduleWorkInlineOrOnAWorkItem)
{
    int one = 1;
    g_work_runs = 0;
    ieee80211_work_ctx ctx{osb->AdapterHandle, IEEE80211_WORK_INLINE};
    EXPECT_EQ(ieee80211_schedule_work(&ctx, work_fn, &one), 0);
    EXPECT_EQ(g_work_runs, 1);
    // Without the inline flag the function runs from a work item, so the queue is drained before
    // the count is checked.
    ctx.flags = 0;
    EXPECT_EQ(ieee80211_schedule_work(&ctx, work_fn, &one), 0);
    plat_workitems_drain();
    EXPECT_EQ(g_work_runs, 2);
    // When no work item can be had, the caller gets the error and the function is not run, not
    // even inline; the count stays at 2.
    plat_fail_at("workitem", 1);
    EXPECT_EQ(ieee80211_schedule_work(&ctx, work_fn, &one), STATUS_INSUFFICIENT_RESOURCES);
    plat_workitems_drain();
    EXPECT_EQ(g_work_runs, 2);
}

TEST(FrameDump, AddressesByDsBitsAndQosAndProtection)
{
    // The bytes mean QoS data with ToDS and protection set. For ToDS the dump prints address 2 as
    // source, address 3 as destination and address 1, the BSSID, in brackets.
    UCHAR f[34] = {0x88, 0x41};
    for (int i = 0; i < 6; ++i) {
        f[4 + i] = 0x0A;
        f[10 + i] = 0x02;
        f[16 + i] = 0x06;
    }
    f[24] = 0x05; // TID 5
    // The IV follows the 26-byte QoS header.
    f[26] = 0xAA;
    f[27] = 0xBB;
    f[28] = 0xCC;
    f[29] = 0x60; // extended IV, key id 1
    char text[512];
    ieee80211_dump_frame_text(f, sizeof f, 108, 30, text, sizeof text);
    const std::string s = text;
    EXPECT_NE(s.find("TODS 02:02:02:02:02:02->06:06:06:06:06:06(0a:0a:0a:0a:0a:0a) data QoS [TID 5] WEP [IV aa bb cc"),
              std::string::npos)
        << s;
    // The rate is in 500 kb/s units, so 108 prints as 54M. The hex dump starts on the next line
    // with the two frame control bytes.
    EXPECT_NE(s.find(" KID 1] 54M +30\n8841 "), std::string::npos) << s;
    // A short buffer is cut, never overrun.
    char small[40];
    ieee80211_dump_frame_text(f, sizeof f, -1, -1, small, sizeof small);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
}

} // namespace
