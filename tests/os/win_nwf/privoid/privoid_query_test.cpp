// Private queries: short buffers and what they answer, the bounded
// diagnostics, the network-list offload with its named events.
#include <algorithm>
#include <vector>
#include "privoid_fixture.h"
#include "lmac/dev/wyn_antcfg.h"
#include "lmac/wyn_dev.h"
#include "lmac/dev/wyn_wow.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_cwm.h"
#include "umac/ieee80211_node.h"

namespace {

// Adds no members of its own. The subclass gives these tests their own suite name on top of the
// query and extension helpers of PrivOidTest, and gtest builds a new fixture object for each test.
class PrivQueryTest : public PrivOidTest {};

// Two words laid out as a at byte 0 and b at byte 4. The WFD switch request reads them as an
// action and a value: pair(1, 5) stores 5, and pair(0, 0) asks for the stored value, which comes
// back at byte 4.
bytes privquery_pair(ULONG a, ULONG b)
{
    bytes r(8, 0);
    put32(r, 0, a);
    put32(r, 4, b);
    return r;
}

// The columns are the label, the OID, the short length, its status, the bytes needed, the long
// length and the expected leading bytes. The short length is one byte under the need except for
// the bus configuration, which is tried at 0. The long length exceeds the need where that is a
// bare minimum or the answer may vary in size, as with the channel lists at 4096. The refusal
// status differs between OIDs, so it belongs to each row.
TEST_F(PrivQueryTest, ShortBuffersAndAnswers)
{
    // Each row: too short gets its status and bytes needed with nothing
    // written; long enough succeeds.
    check_queries({
        {"hardware information", 0xFF00001D, 31, NDIS_STATUS_BUFFER_OVERFLOW, 32, 32, {}},
        {"country code", 0xFF00001F, 3, NDIS_STATUS_BUFFER_OVERFLOW, 4, 4, {}},
        {"transmit power", 0xFF000023, 3, NDIS_STATUS_INVALID_LENGTH, 4, 4, {}},
        {"state flags", 0xFF000040, 7, NDIS_STATUS_INVALID_LENGTH, 8, 8, bytes(8, 0)},
        {"device capability", 0xFF000043, 3, NDIS_STATUS_BUFFER_OVERFLOW, 4, 4, {}},
        {"power-save mode", 0xFF000047, 3, NDIS_STATUS_BUFFER_OVERFLOW, 4, 4, u32(2)},
        {"private statistics", 0xFF500009, 199, NDIS_STATUS_BUFFER_OVERFLOW, 200, 200, {}},
        {"device statistics", 0xFF000050, 15, NDIS_STATUS_BUFFER_OVERFLOW, 16, 16, {}},
        {"second device statistics", 0xFF000052, 187, NDIS_STATUS_BUFFER_OVERFLOW, 188, 188, {}},
        {"signed device statistics", 0xFF100018, 55, NDIS_STATUS_BUFFER_OVERFLOW, 56, 56, {}},
        {"chain signal", 0xFF000061, 27, NDIS_STATUS_BUFFER_OVERFLOW, 28, 28, {}},
        {"vap parameter 27", 0xFF100102, 0, NDIS_STATUS_BUFFER_OVERFLOW, 1, 1, {}},
        {"channel list", 0xFF500004, 15, NDIS_STATUS_INVALID_LENGTH, 16, 4096, {}},
        {"AMP rates", 0xFF800003, 15, NDIS_STATUS_INVALID_LENGTH, 16, 16, {}},
        {"keep-alive slot", 0xFFA31002, 7, NDIS_STATUS_BUFFER_OVERFLOW, 8, 8, {}},
        {"rekey data present", 0xFFA31005, 3, NDIS_STATUS_BUFFER_OVERFLOW, 4, 4, u32(0)},
        {"feature bit", 0xFFA3101D, 3, NDIS_STATUS_INVALID_LENGTH, 4, 4, {}},
        {"bus configuration", 0xFF50000B, 0, NDIS_STATUS_INVALID_LENGTH, 4, 4, {}},
        {"adapter address", 0xFF600001, 3, NDIS_STATUS_BUFFER_OVERFLOW, 4, 4, {}},
        {"channel list with values", 0xFF000020, 30, NDIS_STATUS_INVALID_LENGTH, 31, 4096, {}},
        {"channel-width values", 0xFF000051, 39, NDIS_STATUS_BUFFER_OVERFLOW, 40, 40, {}},
        {"hang counters", 0xFF500006, 15, NDIS_STATUS_BUFFER_OVERFLOW, 16, 16, {}},
        // The simulated board's EEPROM string, its 12 characters only.
        {"EEPROM string", 0xFF000042, 11, NDIS_STATUS_BUFFER_OVERFLOW, 12, 16,
         bytes{'S', 'I', 'M', '-', 'B', 'O', 'A', 'R', 'D', '-', '0', '1'}},
    });
}

TEST_F(PrivQueryTest, PacketLogHeaderTellsTheSizeItNeeds)
{
    // Before the log starts there is no header to read.
    ASSERT_EQ(query(0xFF500000, 0).status, NDIS_STATUS_SUCCESS);
    // One byte short of the 8-byte header: the reply names the full size and counts no bytes as
    // written.
    wyn_oid_answer s = query(0xFF500001, 7);
    EXPECT_EQ(s.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(s.needed, 8u);
    EXPECT_EQ(s.done, 0u);
    wyn_oid_answer a = query(0xFF500001, 8);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 8u);
}

// Lengths here lie on both sides of the handlers' checks, so a row shows which refusal comes
// first. A 23-byte antenna query fails on length, while a 255-byte event record query gets past
// that and fails on state.
TEST_F(PrivQueryTest, RowsWhoseSubsystemIsAbsent)
{
    // The length rules hold; what passes them gets the absent answer.
    struct row {
        const char *what;
        NDIS_OID oid;
        ULONG length;
        NDIS_STATUS status;
        // Zero where the refusal names no size. In this table the short antenna query is the one
        // row that reports a size, 24.
        ULONG needed;
    } rows[] = {
        {"vap event record: no vap holds one", 0xFFA30010, 255, STATUS_INVALID_DEVICE_STATE, 0},
        {"antenna state, short", 0xFFA30011, 23, NDIS_STATUS_BUFFER_OVERFLOW, 24},
        {"peer elements, short", 0xFFA3101A, 15, NDIS_STATUS_INVALID_DATA, 0},
        {"peer elements: no device port", 0xFFA3101A, 64, NDIS_STATUS_INVALID_DATA, 0},
        {"AMP start through a query is no query", 0xFF800005, 40, NDIS_STATUS_INVALID_OID, 0},
    };
    // The label is printed with each check because the loop runs on after a failed EXPECT. A
    // refused query must also report no bytes written, whatever its status.
    for (const row &r : rows) {
        wyn_oid_answer a = query(r.oid, r.length);
        EXPECT_EQ(a.status, r.status) << r.what;
        EXPECT_EQ(a.needed, r.needed) << r.what;
        EXPECT_EQ(a.done, 0u) << r.what;
    }
}

// Antenna training through the private OIDs: its state, and the events
// that restart it or fix its configuration.
TEST_F(PrivQueryTest, AntennaTrainingStateAndEvents)
{
    // Without training the state is its empty head.
    wyn_oid_answer a = query(0xFFA30011, 23);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.needed, WYN_ANTCFG_STATE_HDR);
    // The buffer goes in filled with 0xEE, so a zero first word shows that the handler wrote it.
    // The reply stops at the head although 64 bytes were offered.
    a = query_in(0xFFA30011, bytes(64, 0xEE), 64);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, WYN_ANTCFG_STATE_HDR);
    EXPECT_EQ(le32(a.bytes, 0), 0u) << "no training";

    // Attaching creates the training state that the rest of the test reads through sc_antcfg,
    // hence the null check before going on. The first word of the state then turns from 0 to 1.
    sc->sc_antcfg_flag = 1;
    ASSERT_EQ(wyn_antcfg_attach(sc), 0);
    ASSERT_NE(sc->sc_antcfg, nullptr);
    a = query(0xFFA30011, 64);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(le32(a.bytes, 0), 1u) << "training present";
    EXPECT_EQ(le32(a.bytes, 12), 0u) << "no peer yet";

    // Event 15 carries three more words. The values 2, 3 and 1 land in fixed[0], fixed[3] and
    // fixed[4], so the words do not map to consecutive slots.
    bytes fixed(16, 0);
    put32(fixed, 0, 15);
    put32(fixed, 4, 2);
    put32(fixed, 8, 3);
    put32(fixed, 12, 1);
    ASSERT_EQ(set(0xFFA30012, fixed).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sc->sc_antcfg->mode, WYN_ANTCFG_MODE_FIXED);
    EXPECT_EQ(sc->sc_antcfg->fixed[0], 2);
    EXPECT_EQ(sc->sc_antcfg->fixed[3], 3);
    EXPECT_EQ(sc->sc_antcfg->fixed[4], 1);
    // Event 10 is a lone word without arguments. It follows event 15 so that the mode has to move
    // from fixed to restart to pass.
    ASSERT_EQ(set(0xFFA30012, u32(10)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sc->sc_antcfg->mode, WYN_ANTCFG_MODE_RESTART);
    ASSERT_EQ(set(0xFFA30012, u32(11)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sc->sc_antcfg->mode, WYN_ANTCFG_MODE_RESTART) << "other events are ignored";
}

// The vap's per-SSID signal table is forgotten by 0xFFB00009; the first
// vap holding an event record hands it over to 0xFFA30010, once.
TEST_F(PrivQueryTest, SignalTableClearAndVapEventRecord)
{
    ieee80211vap *vap = port0->Vap;
    ASSERT_NE(vap, nullptr);
    // Two entries are filled by hand, the second with an extra word, so that the test can tell
    // clearing the SSIDs from wiping whole entries.
    vap->vap_ssid_signal_count = 2;
    std::memcpy(vap->vap_ssid_signal[0].ssid, "first", 5);
    std::memcpy(vap->vap_ssid_signal[1].ssid, "second", 6);
    vap->vap_ssid_signal[1].word = 7;
    wyn_oid_answer a = query(0xFFB00009, 4);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(le32(a.bytes, 0), 0u);
    EXPECT_EQ(vap->vap_ssid_signal_count, 0);
    // The loop covers the whole array and all 32 bytes of each SSID, not just the two entries that
    // were counted, so no old name may remain behind a count of 0.
    for (const ieee80211_ssid_signal &e : vap->vap_ssid_signal)
        EXPECT_EQ(std::memcmp(e.ssid, bytes(32, 0).data(), 32), 0);
    EXPECT_EQ(vap->vap_ssid_signal[1].word, 7u) << "only the SSIDs are cleared";

    // The last byte of the record holds its length. Here it is 5, so the five bytes at the front
    // are the content and the reply is 5 bytes long.
    UCHAR *r = vap->vap_event_record;
    for (int i = 0; i < 5; ++i)
        r[i] = UCHAR(0x10 + i);
    r[IEEE80211_VAP_EVENT_RECORD_SIZE - 1] = 5;
    // A buffer one byte too small must not use up the record. The 255-byte query that follows
    // still gets all five bytes, and only that successful read empties it.
    a = query(0xFFA30010, 4);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.needed, 5u);
    a = query(0xFFA30010, 255);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 5u);
    EXPECT_EQ(bytes(a.bytes.begin(), a.bytes.begin() + 5), (bytes{0x10, 0x11, 0x12, 0x13, 0x14}));
    EXPECT_EQ(query(0xFFA30010, 255).status, STATUS_INVALID_DEVICE_STATE) << "handed over once";
}

// 0xFF000082 gathers the addresses of the vap's stations afresh for each
// query: each once, 8 at most in its 48 bytes and zeros after them; the
// vap's record is emptied once read, and a short buffer leaves it as it was.
TEST_F(PrivQueryTest, StationAddressesAreGatheredAfreshForEachQuery)
{
    ieee80211vap *vap = port0->Vap;
    ASSERT_NE(vap, nullptr);
    // This address ends in FF FF, unlike the stations added later, which end in 00 and a running
    // number. If the refused query gathered or cleared anything, the comparison below would show
    // it.
    const bytes kept = {0x02, 0x00, 0x00, 0x82, 0xFF, 0xFF};
    std::memcpy(vap->vap_peer_addrs[0], kept.data(), 6);
    vap->vap_peer_addr_count = 1;
    wyn_oid_answer a = query(0xFF000082, 47);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.needed, 48u);
    EXPECT_EQ(a.done, 0u);
    EXPECT_EQ(vap->vap_peer_addr_count, 1);
    EXPECT_EQ(bytes(vap->vap_peer_addrs[0], vap->vap_peer_addrs[0] + 6), kept);
    // The refused query left the seeded entry in place, so it is cleared by hand before the
    // counting starts.
    std::memset(vap->vap_peer_addrs, 0, sizeof vap->vap_peer_addrs);
    vap->vap_peer_addr_count = 0;

    std::vector<ieee80211_node *> added;
    // The argument is the total wanted, not the number to add: calls with 2, 2 and 9 create 2, 0
    // and 7 stations. The last address byte is the index plus one, which keeps the addresses
    // distinct. A failing ASSERT in here leaves only the lambda, not the test.
    auto add_stations = [&](size_t total) {
        while (added.size() < total) {
            const UCHAR mac[6] = {0x02, 0x00, 0x00, 0x82, 0x00, static_cast<UCHAR>(added.size() + 1)};
            added.push_back(ieee80211_alloc_node(&vap->vap_ic->ic_sta, vap, mac));
            ASSERT_NE(added.back(), nullptr);
        }
    };
    // The repeated 2 queries an unchanged set of stations, which would expose addresses carried
    // over from the query before. Nine goes one past the eight entries that fit in 48 bytes.
    for (size_t stations : {2, 2, 9}) {
        SCOPED_TRACE(testing::Message() << stations << " stations added");
        add_stations(stations);
        // The expected number comes from walking the vap's stations with no callback, not from the
        // number added, so the test also holds if the vap has nodes of its own.
        const size_t walked = static_cast<size_t>(wlan_iterate_all_sta_list(vap, nullptr, nullptr));
        a = query(0xFF000082, 48);
        ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(a.done, 48u);
        std::vector<bytes> got;
        for (size_t i = 0; i < 8; ++i)
            got.emplace_back(a.bytes.begin() + 6 * i, a.bytes.begin() + 6 * i + 6);
        const size_t listed = std::min<size_t>(walked, 8);
        // Both directions are checked at once: an entry is all zeros exactly when its index is at
        // or past the listed count. With three stations walked, entries 0 to 2 are filled and 3 to
        // 7 are zero.
        for (size_t i = 0; i < 8; ++i)
            EXPECT_EQ(got[i] == bytes(6, 0), i >= listed) << "entry " << i;
        // Sorting puts equal addresses next to each other, which std::unique needs in order to
        // find them. It returns the end of the range only if there were none.
        std::vector<bytes> distinct(got.begin(), got.begin() + listed);
        std::sort(distinct.begin(), distinct.end());
        EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end()) << "an address listed twice";
        // With more than eight stations some are left out, and the test does not fix which ones.
        // Presence of each added station can therefore be demanded only while all of them fit.
        if (walked <= 8) {
            for (ieee80211_node *ni : added)
                EXPECT_NE(std::find(got.begin(), got.end(), bytes(ni->macaddr, ni->macaddr + 6)), got.end());
        }
        EXPECT_EQ(vap->vap_peer_addr_count, 0) << "the record outlived its query";
    }

    // One node walk step adds an address once, and none past the eighth.
    for (size_t i = 0; i < added.size(); ++i)
        EXPECT_EQ(Port11AddPeerAddress(vap, added[i]), std::min<ULONG>(static_cast<ULONG>(i) + 1, 8));
    // The record is full here, so repeating a station returns 8 and adds nothing.
    EXPECT_EQ(Port11AddPeerAddress(vap, added[0]), 8u);
    // At the limit a repeat cannot be told from a refused ninth address. Starting again from an
    // empty record shows the duplicate rule alone: the same station twice gives 1 and 1.
    std::memset(vap->vap_peer_addrs, 0, sizeof vap->vap_peer_addrs);
    vap->vap_peer_addr_count = 0;
    EXPECT_EQ(Port11AddPeerAddress(vap, added[0]), 1u);
    EXPECT_EQ(Port11AddPeerAddress(vap, added[0]), 1u);
    vap->vap_peer_addr_count = 0;

    // The test allocated these nodes itself, so it makes each one leave and then frees it. None of
    // the pointers in added may be used after this loop.
    for (ieee80211_node *ni : added) {
        ieee80211_sta_leave(ni);
        ieee80211_free_node(ni);
    }
}

// The rekey data reaches the lower MAC whole: eight bytes when the buffer
// has them, the first six and zeros when it holds only six (never read past).
TEST_F(PrivQueryTest, RekeyDataKeepsWhatTheBufferGives)
{
    wyn_softc *sc = port0->HwDevice->sc_dev;
    ASSERT_NE(sc->sc_wow, nullptr);
    sc->sc_flags2 |= WYN_F2_WOW_REKEY;
    const bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
    // The reported length is 6 even though all eight bytes are stored, so bytes done does not tell
    // how much input was taken.
    wyn_oid_answer a = query_in(0xFFA31003, eight, 8);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 6u);
    EXPECT_EQ(bytes(sc->sc_wow->gtk_data, sc->sc_wow->gtk_data + 8), eight);
    // The second request overwrites the eight bytes of the first. Bytes 6 and 7 held 7 and 8 and
    // must become 0, which shows that the tail is cleared and not left over.
    a = query_in(0xFFA31003, {9, 9, 9, 9, 9, 9}, 6);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bytes(sc->sc_wow->gtk_data, sc->sc_wow->gtk_data + 8), (bytes{9, 9, 9, 9, 9, 9, 0, 0}));
    // Five bytes is one below the smallest length accepted. query_in pads the single byte given
    // here to that length.
    EXPECT_EQ(query_in(0xFFA31003, {1}, 5).status, NDIS_STATUS_BUFFER_OVERFLOW);
}

TEST_F(PrivQueryTest, CountersAndSwitches)
{
    // The four counters get different values so that each reply word can be traced to its source:
    // 3 stalls, 0x55 from the device statistics, 2 resets and 9 sends, in that order.
    adapter->StallAnswers = 3;
    adapter->SuccessfulResets = 2;
    adapter->TotalSends = 9;
    wyn_dev_stats *stats = wyn_hw_get_dev_stats(adapter->HwDevice);
    ASSERT_NE(stats, nullptr);
    stats->words[1] = 0x55;
    wyn_oid_answer a = query_in(0xFF500006, bytes(16, 0xEE), 16);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 16u);
    EXPECT_EQ(a.bytes, (bytes{3, 0, 0, 0, 0x55, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0}));

    // Channel-width values: words 5 and 6 are never written.
    a = query_in(0xFF000051, bytes(40, 0xEE), 40);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    // Words 5 and 6 are bytes 20 to 27. They must read 0 although the buffer went in as 0xEE, so
    // the reply area is cleared before the other words are filled in.
    EXPECT_EQ(le32(a.bytes, 20) | le32(a.bytes, 24), 0u);
    EXPECT_EQ(le32(a.bytes, 0), ieee80211_cwm_get_mode(port0->Ic));
    // The extension offset is signed. Going through LONG extends the sign to 32 bits, so an offset
    // of -1 is expected as 0xFFFFFFFF.
    EXPECT_EQ(le32(a.bytes, 4), ULONG(LONG(ieee80211_cwm_get_extoffset(port0->Ic))));

    // The station lists nothing while suppressed, and again after.
    a = query(0xFF500012, 256);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 12u);
    EXPECT_EQ(port0->BssListSuppress, 1u);
    a = query(0xFF500013, 256);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port0->BssListSuppress, 0u);
    // Eleven bytes is one short of the 12-byte reply, yet suppression is switched on all the same.
    // A caller that gets this refusal has still changed the port and must use 0xFF500013 to undo
    // it.
    a = query(0xFF500012, 11);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(port0->BssListSuppress, 1u);

    // These two take no buffer: the OID itself carries the switch, 0xFF500014 for on and
    // 0xFF500015 for off.
    EXPECT_EQ(query(0xFF500014, 0).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port0->Ic->ic_adhoc_ap_mode, 1);
    EXPECT_EQ(query(0xFF500015, 0).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port0->Ic->ic_adhoc_ap_mode, 0);
}

TEST_F(PrivQueryTest, ChannelListWithValuesCountsEveryChannel)
{
    ieee80211com *ic = port0->Ic;
    ULONG channels = ULONG(ic->ic_nchans);
    // More than three channels are needed for the 52-byte query below, with room for just three
    // entries, to be too small.
    ASSERT_GT(channels, 3u);
    wyn_oid_answer a = query(0xFF000020, 12 + 4 + 3 * 12);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(a.done, 12u);
    // The third header word gives the size needed behind the 12-byte header: a count word and 12
    // bytes per channel. For 14 channels that is 172, so the full buffer is 184 bytes.
    EXPECT_EQ(le32(a.bytes, 8), channels * 12 + 4);
    a = query(0xFF000020, 12 + 4 + channels * 12);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(a.done, 12 + 4 + channels * 12);
    EXPECT_EQ(le32(a.bytes, 4), channels * 12 + 4);
    EXPECT_EQ(le32(a.bytes, 12), channels);
    // Start of the last entry: 12 header bytes, 4 count bytes and the entries before it. With 14
    // channels that is byte 172. Checking the last entry catches a list that stops early or uses a
    // wrong entry size.
    ULONG last = 16 + (channels - 1) * 12;
    const ieee80211_channel *c = &ic->ic_channels[channels - 1];
    EXPECT_EQ(a.bytes[last] | a.bytes[last + 1] << 8, c->chan_freq);
    EXPECT_EQ(a.bytes[last + 2], c->chan_ieee);
    // The hook is optional, and without it the value is expected to be 0. Only its low 16 bits are
    // sent, so the two bytes after them must be zero even for a negative value.
    ULONG value = ic->ic_get_chan_value ? ULONG(ic->ic_get_chan_value(ic, c)) & 0xFFFF : 0;
    EXPECT_EQ(ULONG(a.bytes[last + 8] | a.bytes[last + 9] << 8), value);
    EXPECT_EQ(a.bytes[last + 10] | a.bytes[last + 11], 0);
}

TEST_F(PrivQueryTest, ChannelListCountsEveryChannel)
{
    ieee80211com *ic = port0->Ic;
    ULONG channels = ULONG(ic->ic_nchans);
    // This list has 8-byte entries behind a 12-byte header and 8 further fixed bytes. Three
    // entries make 44 bytes, which is too small only if the device has more than three channels.
    ASSERT_GT(channels, 3u);
    // Room for three channels: the header says what the whole list needs.
    wyn_oid_answer a = query(0xFF500004, 12 + 8 + 3 * 8);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(a.done, 12u);
    EXPECT_EQ(le32(a.bytes, 8), channels * 8 + 8);
    a = query(0xFF500004, 12 + 8 + channels * 8);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 12 + 8 + channels * 8);
    // The count is the second of the two fixed words, so the first entry starts at byte 20 with a
    // 16-bit frequency followed by the channel number.
    EXPECT_EQ(le32(a.bytes, 16), channels);
    EXPECT_EQ(a.bytes[20] | a.bytes[21] << 8, ic->ic_channels[0].chan_freq);
    EXPECT_EQ(a.bytes[22], ic->ic_channels[0].chan_ieee);
}

TEST_F(PrivQueryTest, LinkInformationIsSizedByTheChannels)
{
    ieee80211com *ic = port0->Ic;
    ULONG channels = ULONG(ic->ic_nchans);
    // The reply is 98 fixed bytes plus one byte per channel, so this buffer is exactly one byte
    // short. Nothing is written then, not even the fixed part.
    wyn_oid_answer a = query(0xFF50000A, 97 + channels);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.needed, 98 + channels);
    EXPECT_EQ(a.done, 0u);
    a = query(0xFF50000A, 512);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(a.done, 98 + channels);
    // The fields at bytes 15, 19 and 38 are not aligned to four bytes, so the record is packed.
    // Read it by byte offset, not through an ordinary struct.
    EXPECT_EQ(le32(a.bytes, 15), channels);
    EXPECT_EQ(le32(a.bytes, 38), adapter->PhyCount);
    EXPECT_EQ(a.bytes[98], ic->ic_channels[0].chan_ieee);
    // The channel numbers fill bytes 98 to 97 plus the channel count. Checking both ends shows
    // that the list is complete and in the device's order.
    EXPECT_EQ(a.bytes[97 + channels], ic->ic_channels[channels - 1].chan_ieee);
    EXPECT_EQ(le32(a.bytes, 19), 0u) << "no signal quality without a connection";
}

TEST_F(PrivQueryTest, DiagnosticsStayInsideTheirBounds)
{
    // The adapter's own address is never handed out.
    wyn_oid_answer a = query_in(0xFF600001, bytes(4, 0xAA), 4);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    // The buffer went in as 0xAA bytes, so a zero word shows that it was overwritten and not just
    // left alone.
    EXPECT_EQ(get32(last_buffer().data()), 0u);

    // Configuration space: an NDIS status, never more than the space.
    a = query(0xFF50000B, 4);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_LE(a.done, 4u);
    // Asking for 4096 bytes is no error: the request succeeds and the count is cut to the 256
    // bytes of configuration space.
    a = query(0xFF50000B, 4096);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_LE(a.done, 256u);

    // Device statistics: words the lower MAC's records hold, and zeros for
    // the offsets past them.
    wyn_dev_stats *stats = wyn_hw_get_dev_stats(adapter->HwDevice);
    ASSERT_NE(stats, nullptr);
    // Word 9 of the record comes back as the fourth reply word, at byte 12, low byte first: 0x1234
    // reads as 34 12.
    stats->words[9] = 0x1234;
    a = query(0xFF000050, 16);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.bytes, (bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0, 0}));
    wyn_dev_stats *stats2 = wyn_hw_get_dev_stats2(adapter->HwDevice);
    ASSERT_NE(stats2, nullptr);
    stats2->words[6] = 0x77;  // record byte 24: reply byte 84
    stats2->words[15] = 0x99; // record byte 60: no reply word
    a = query(0xFF000052, 188);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    // Reply word 21 is filled from record word 6, so the reply picks its words by a table of
    // offsets and is not a straight copy of the record.
    EXPECT_EQ(le32(a.bytes, 84), 0x77u);
    EXPECT_EQ(le32(a.bytes, 132), 0u) << "record byte 392 is past the record";

    // Private statistics without a connection: no link rate, no link counters.
    a = query(0xFF500009, 256);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(a.done, 200u);
    EXPECT_EQ(le32(a.bytes, 196), 0u);
    EXPECT_EQ(le32(a.bytes, 160) | le32(a.bytes, 168), 0u);

    // Feature bits: a bit number past the word is refused.
    port0->Ic->ic_feature_flags = 0x80000001;
    struct row {
        ULONG bit;
        NDIS_STATUS status;
        ULONG answer;
    } rows[] = {
        {0, NDIS_STATUS_SUCCESS, 1}, {1, NDIS_STATUS_SUCCESS, 0},       {31, NDIS_STATUS_SUCCESS, 1},
        {32, NDIS_STATUS_INVALID_DATA, 0}, {33, NDIS_STATUS_INVALID_DATA, 0}, {0xFFFFFFFF, NDIS_STATUS_INVALID_DATA, 0},
    };
    // Bits 0 and 31 are set, the two ends of the word. Bit number 32 has to be refused before any
    // shift: shifting by the full width is undefined in C++, and on x86 it would wrap round and
    // answer for bit 0.
    for (const row &r : rows) {
        a = query_in(0xFFA3101D, u32(r.bit), 4);
        EXPECT_EQ(a.status, r.status) << r.bit;
        if (r.status == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(le32(a.bytes, 0), r.answer) << r.bit;
        }
    }
}

TEST_F(PrivQueryTest, RsnElementMustFitTheBuffer)
{
    // An element is at most 2 + 255 = 257 bytes long, so 300 bytes hold any of them and the bytes
    // done give the real size for the short query below.
    wyn_oid_answer full = query(0xFF80000F, 300);
    ASSERT_EQ(full.status, NDIS_STATUS_SUCCESS);
    ULONG size = full.done;
    ASSERT_GE(size, 2u);
    // 48 is the element ID of RSN in 802.11. The length byte counts the body alone, hence the 2
    // added for the ID and the length byte.
    EXPECT_EQ(full.bytes[0], 48);
    EXPECT_EQ(size, full.bytes[1] + 2u);
    wyn_oid_answer a = query(0xFF80000F, size - 1);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.needed, size);
    EXPECT_EQ(a.done, 0u);
    // An RSN element already in the buffer that is too short for one.
    a = query_in(0xFF80000F, {48, 19}, 64);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    // The size reported here equals the buffer length passed in and does not come from the
    // element's length of 19.
    EXPECT_EQ(a.needed, 64u);
}

TEST_F(PrivQueryTest, WfdElementAndItsSwitch)
{
    EXPECT_EQ(query(0xFFA50030, 7).status, STATUS_INVALID_PARAMETER);
    // A first word of 1 stores the second word. The query after it sends 0 first and must get the
    // stored 5 back without changing it.
    EXPECT_EQ(query_in(0xFFA50030, privquery_pair(1, 5), 8).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->WfdElementSwitch, 5u);
    wyn_oid_answer a = query_in(0xFFA50030, privquery_pair(0, 0), 8);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.done, 8u);
    EXPECT_EQ(le32(a.bytes, 4), 5u);

    // An element longer than the buffer is refused and the stored one kept.
    bytes element = {0xDD, 4, 1, 2, 3, 4};
    // The second byte is the body length, so 4 makes an element of 6 bytes, which exactly fills
    // the buffer.
    ASSERT_EQ(query_in(0xFFA50031, element, 6).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter->WfdElementLength, 6u);
    EXPECT_EQ(0, std::memcmp(adapter->WfdElement, element.data(), 6));
    // A body of 5 would need 7 bytes and only 6 are there. The request has to fail before the
    // stored element is touched.
    EXPECT_EQ(query_in(0xFFA50031, {0xDD, 5, 1, 2, 3, 4}, 6).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(adapter->WfdElementLength, 6u);
    // An empty body is still a valid element of two bytes. Dropping the stored one takes a query
    // of length 0, after which the pointer is null.
    EXPECT_EQ(query_in(0xFFA50031, {0xDD, 0}, 2).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->WfdElementLength, 2u);
    EXPECT_EQ(query(0xFFA50031, 0).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->WfdElement, nullptr);
    // One left stored goes with the adapter (the fixture checks for leaks).
    ASSERT_EQ(query_in(0xFFA50031, element, 6).status, NDIS_STATUS_SUCCESS);
}

TEST_F(PrivQueryTest, WfdOperatingChannelAndFollowTime)
{
    ieee80211com *ic = port0->Ic;
    // Whether 149 and 169 are accepted depends on this bit of the device's mode capabilities, so
    // the expected result is worked out at run time.
    bool fiveGhz = (ic->ic_modecaps & 2u) != 0;
    struct row {
        UCHAR channel;
        bool accepted;
    } rows[] = {{0, false}, {1, true}, {11, true}, {12, false}, {36, false},
                {149, fiveGhz}, {169, fiveGhz}, {170, false}, {255, false}};
    // The rows sit on the edges of the accepted ranges: 0 and 12 lie just outside 1 to 11, and 170
    // just past 169. Channel 36 is refused whatever the device can do.
    for (const row &r : rows) {
        // Cleared for each row, so that a refused channel is seen to leave 0 and not the value of
        // the row before.
        ic->ic_p2p_op_chan = 0;
        wyn_oid_answer a = query_in(0xFFA31013, {0, 0, 0, 0, r.channel}, 6);
        EXPECT_EQ(a.status, r.accepted ? NDIS_STATUS_SUCCESS : STATUS_INVALID_PARAMETER) << int(r.channel);
        EXPECT_EQ(ic->ic_p2p_op_chan, r.accepted ? r.channel : 0) << int(r.channel);
    }
    // The channel is the fifth byte of the request, so four bytes cannot hold it and 5 are asked
    // for.
    wyn_oid_answer a = query_in(0xFFA31013, {0, 0, 0, 0}, 4);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(a.needed, 5u);
    // The same request tunnelled.
    ic->ic_p2p_op_chan = 0;
    // Thirty is the 24-byte extension header plus the six bytes of the inner request, given as
    // both the input and the output length.
    a = ext_long(1, 0xFFA31013, {0, 0, 0, 0, 6, 0}, 30, 30);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ic->ic_p2p_op_chan, 6);

    a = query_in(0xFFA3101E, u32(90), 4);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ic->ic_chan_follow_time, 90u);
    // A refused request must leave the stored time alone, which is why 90 is checked again.
    a = query_in(0xFFA3101E, {1, 2, 3}, 3);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(a.needed, 4u);
    EXPECT_EQ(ic->ic_chan_follow_time, 90u);
}

TEST_F(PrivQueryTest, DesiredChannelIsNoneWhileAnyChannelWill)
{
    // A new vap may take any channel: it holds the marker, not a channel.
    ieee80211vap *vap = port0->Vap;
    ASSERT_NE(vap, nullptr);
    ASSERT_EQ(wlan_get_desired_channel(vap, FALSE), ieee80211_chan_anyc());
    wyn_oid_answer a = query(0xFF000013, 7);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(a.needed, 8u);
    // The buffer is long enough now, so the failure comes from the marker: it is not an entry of
    // the channel table and must not be copied out as one.
    a = query(0xFF000013, 8);
    EXPECT_EQ(a.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(a.done, 0u);
    // A channel chosen is answered as channel entry A.
    ASSERT_EQ(wlan_set_desired_phymode(vap, 1), 0);
    ASSERT_EQ(wlan_set_channel(vap, 6), 0);
    const ieee80211_channel *c = wlan_get_desired_channel(vap, FALSE);
    // Both null and the marker are ruled out before c is read below.
    ASSERT_TRUE(c && c != ieee80211_chan_anyc());
    a = query(0xFF000013, 8);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(a.done, 8u);
    // The entry holds a 16-bit frequency at byte 0, the channel number at byte 2 and the flags as
    // a word at byte 4.
    EXPECT_EQ(a.bytes[0] | a.bytes[1] << 8, c->chan_freq);
    EXPECT_EQ(a.bytes[2], 6);
    EXPECT_EQ(le32(a.bytes, 4), c->chan_flags);
}

TEST_F(PrivQueryTest, NamedEventsLiveAsLongAsTheirPort)
{
    // A second station port of the adapter, never started.
    ULONG address[2] = {};
    MP_PORT *port = nullptr;
    ASSERT_EQ(Port11AllocatePort(adapter, MP_PORT_TYPE_EXTSTA, address, &port), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(MpCreateNamedEvents(port), STATUS_SUCCESS);
    EXPECT_EQ(plat_named_event_count(), 4u);
    // The handle is kept for comparison because the count alone would not show a second creation:
    // events are shared by name, so creating the same four again could leave it at 4.
    HANDLE first = port->NamedEvents[0];
    EXPECT_EQ(MpCreateNamedEvents(port), STATUS_SUCCESS);
    EXPECT_EQ(port->NamedEvents[0], first) << "an event whose handle exists is not created again";
    EXPECT_EQ(plat_named_event_count(), 4u);
    Port11FreePort(port);
    EXPECT_EQ(plat_named_event_count(), 0u) << "closed with the port";
}

// A network list of count entries of 76 bytes behind the count word.
bytes privquery_networks(ULONG count, ULONG entries)
{
    // The count word and the number of entries present are separate, so a list can claim more than
    // it holds: (5, 1) names five networks in an 80-byte buffer.
    bytes b(4 + entries * 76, 0);
    put32(b, 0, count);
    for (ULONG i = 0; i < entries; ++i)
        b[4 + i * 76] = UCHAR(i + 1);
    return b;
}

TEST_F(PrivQueryTest, NetworkListOffloadIsBoundedByItsBuffer)
{
    // Off unless the registry enables it.
    wyn_oid_answer a = query_in(0xFF500010, privquery_networks(1, 1), 80);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(plat_named_event_count(), 0u);
    set_reg0(MP_REG0_NETWORK_LIST_OFFLOAD, 1);

    // The size needed is 4 + 76 times the count, with the count capped at 128. Five entries need
    // 384 bytes and 0xFFFFFFFF needs 9732, the cap also keeping the product from overflowing. The
    // last row shows that the cap comes before the length check: 130 are named, but room for 128
    // is enough.
    struct row {
        const char *what;
        ULONG count, entries, length;
        NDIS_STATUS status;
        ULONG needed;
    } rows[] = {
        {"below the minimum", 1, 0, 79, NDIS_STATUS_INVALID_LENGTH, 80},
        {"five named, one there", 5, 1, 80, NDIS_STATUS_INVALID_LENGTH, 4 + 5 * 76},
        {"a huge count is 128 entries", 0xFFFFFFFF, 127, 4 + 127 * 76, NDIS_STATUS_INVALID_LENGTH, 4 + 128 * 76},
        {"one entry", 1, 1, 80, NDIS_STATUS_SUCCESS, 0},
        {"130 named, 128 taken", 130, 130, 4 + 130 * 76, NDIS_STATUS_SUCCESS, 0},
        {"130 named, 128 there", 130, 128, 4 + 128 * 76, NDIS_STATUS_SUCCESS, 0},
    };
    for (const row &r : rows) {
        a = query_in(0xFF500010, privquery_networks(r.count, r.entries), r.length);
        EXPECT_EQ(a.status, r.status) << r.what;
        EXPECT_EQ(a.needed, r.needed) << r.what;
    }

    // The four named events exist once, in this process, shared by name.
    EXPECT_EQ(plat_named_event_count(), 4u);
    const char *first = "\\BaseNamedObjects\\Global\\D90DEF6C-70D6-4548-B2C0-51878C3A3464";
    // The name is widened by hand, one character at a time. UNICODE_STRING counts bytes and no
    // terminator, so the 61 characters here give a length of 122.
    WCHAR text[80];
    USHORT n = 0;
    for (; first[n]; ++n)
        text[n] = WCHAR(first[n]);
    UNICODE_STRING name{USHORT(n * 2), sizeof text, text};
    HANDLE h = nullptr;
    // Creating an event under a name that exists opens the existing one, so the object must be the
    // port's own. The call yields a second handle, which the test has to close itself.
    PKEVENT e = IoCreateSynchronizationEvent(&name, &h);
    EXPECT_EQ(e, port0->NamedEventObjects[0]);
    EXPECT_EQ(KeReadStateEvent(e), 0) << "cleared after creation";
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(plat_named_event_count(), 4u) << "the port still holds it";

    // The result record: the first word, the valid mark, the result words.
    port0->NetworkListResult[0] = 7;
    // The valid mark is put in as reply word 1, so results from index 1 on move up by one: result
    // 137 is reply word 138, the last of the 139 words that make 556 bytes.
    port0->NetworkListResult[137] = 9;
    a = query(0xFF500011, 555);
    EXPECT_EQ(a.status, NDIS_STATUS_INVALID_LENGTH);
    a = query(0xFF500011, 556);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(get32(&last_buffer()[0]), 7u);
    EXPECT_EQ(get32(&last_buffer()[4]), 1u);
    EXPECT_EQ(get32(&last_buffer()[4 * 138]), 9u);
}

} // namespace
