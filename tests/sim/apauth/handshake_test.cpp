// The access point's four-way and group key handshakes, driven by station
// frames built in the test, and CCMP of the data that follows.
#include <gtest/gtest.h>
#include <cstring>
#include "tests/sim/apauth/apauth_fixture.h"

namespace handshake_test {

using apauth_fx::kStaRsn;

// The tests compare these values for equality, so a bit too many fails as much as one missing.
// Message 1 has no MIC bit, since the access point cannot derive the pairwise key before it has
// the station's nonce.
constexpr USHORT kMsg1Info = SIM_KEYINFO_VERSION_AES | SIM_KEYINFO_PAIRWISE | SIM_KEYINFO_ACK;
constexpr USHORT kMsg3Info = SIM_KEYINFO_VERSION_AES | SIM_KEYINFO_PAIRWISE | SIM_KEYINFO_INSTALL |
                             SIM_KEYINFO_ACK | SIM_KEYINFO_MIC | SIM_KEYINFO_SECURE | SIM_KEYINFO_ENCRYPTED;
// Unlike message 3 this has neither the pairwise nor the install bit: the group handshake hands
// over a GTK and leaves the pairwise key as it is.
constexpr USHORT kGroup1Info =
    SIM_KEYINFO_VERSION_AES | SIM_KEYINFO_ACK | SIM_KEYINFO_MIC | SIM_KEYINFO_SECURE | SIM_KEYINFO_ENCRYPTED;

// Adds data frames to the fixture's handshake helpers: one method builds what the station sends,
// the other picks what the access point sends back. Both work on plain 802.11 bytes, so protecting
// and opening stay with the test.
class ApAuthHandshakeTest : public ApAuthTest {
protected:
    // A data frame from the station to the DS with an LLC/SNAP IPv4 body.
    std::vector<UCHAR> data_frame(const std::vector<UCHAR> &payload)
    {
        // 0x08 is a data frame and 0x01 the to-DS bit, which fixes the meaning of the addresses:
        // BSSID, source, then final destination. With the sequence control the header comes to 24
        // bytes, the offset the tests use for the body.
        std::vector<UCHAR> f = {0x08, 0x01, 0, 0};
        f.insert(f.end(), cfg.bssid, cfg.bssid + 6);
        f.insert(f.end(), kSta, kSta + 6);
        const UCHAR da[6] = {0x02, 0x00, 0x00, 0x11, 0x22, 0x33};
        f.insert(f.end(), da, da + 6);
        // Sequence control is little-endian with the fragment number in the low four bits:
        // sequence number 1, fragment 0, the same for every frame built here.
        f.push_back(0x10);
        f.push_back(0);
        const UCHAR snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
        f.insert(f.end(), snap, snap + 8);
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }
    // Data frames (not EAPOL) to the station among v.
    std::vector<std::vector<UCHAR>> data_to_sta(const std::vector<sim_air_frame> &v)
    {
        // The type bits 0x0C must say data, and address 1 at byte 4 must be the station, so
        // group-addressed frames are left out. The length check comes first because the address is
        // read without any other bound.
        std::vector<std::vector<UCHAR>> out;
        for (const sim_air_frame &fr : v)
            if (fr.bytes.size() >= 24 && (fr.bytes[0] & 0x0C) == 0x08 && std::memcmp(&fr.bytes[4], kSta, 6) == 0)
                out.push_back(fr.bytes);
        return out;
    }
};

TEST_F(ApAuthHandshakeTest, FourWayHandshakeHandsOverGtkAndKeysTheStation)
{
    make(wpa2());
    associate();
    std::vector<sim_air_frame> v = take();
    std::vector<sim_eapol_key> m = eapols(v);
    ASSERT_EQ(m.size(), 1u) << "message 1 follows the association response";
    EXPECT_EQ(v.back().bytes[1] & 0x40, 0) << "message 1 goes in the clear";
    EXPECT_EQ(m[0].key_info, kMsg1Info);
    EXPECT_EQ(m[0].key_length, 16);
    EXPECT_TRUE(m[0].data.empty());
    EXPECT_FALSE(sim_ap_sta_keyed(ap, kSta));

    // derive must come before msg2: it fills ptk, and the MIC of message 2 depends on it. The
    // tests use ptk in three parts: bytes 0 to 15 for the MIC, 16 to 31 to unwrap key data, 32 to
    // 47 as the CCMP key.
    derive(cfg.passphrase.c_str(), m[0]);
    send(eapol_frame(msg2(m[0].replay)));
    std::vector<std::vector<UCHAR>> raw;
    std::vector<sim_eapol_key> m3 = eapols(take(), nullptr, &raw);
    ASSERT_EQ(m3.size(), 1u);
    EXPECT_EQ(m3[0].key_info, kMsg3Info);
    // Each message sent takes a new counter, and the station's answer has to repeat the one it
    // answers.
    EXPECT_EQ(m3[0].replay, m[0].replay + 1);
    EXPECT_EQ(0, std::memcmp(m3[0].nonce, m[0].nonce, 32)) << "the same ANonce";
    // The MIC covers the frame as it was sent, so the check needs the raw bytes and not the parsed
    // fields.
    EXPECT_TRUE(sim_eapol_mic_check(ptk, raw[0]));

    // The key data: the access point's RSN element as its beacon has it, then the GTK.
    std::vector<UCHAR> plain(m3[0].data.size() - 8);
    // The wrapped data is 8 bytes longer than what it holds, which is why plain was made 8
    // shorter.
    ASSERT_TRUE(sim_aes_unwrap(ptk + 16, m3[0].data.data(), m3[0].data.size(), plain.data()));
    // The elements start at 36: a 24-byte header, then timestamp (8), beacon interval (2) and
    // capabilities (2).
    const std::vector<sim_ie> beacon = elements(sim_ap_beacon_frame(ap), 36);
    const sim_ie *rsn = find(beacon, 48);
    ASSERT_NE(rsn, nullptr);
    ASSERT_GE(plain.size(), rsn->body.size() + 2);
    EXPECT_EQ(plain[0], 48);
    EXPECT_EQ(std::vector<UCHAR>(plain.begin() + 2, plain.begin() + 2 + plain[1]), rsn->body);
    UCHAR id = 0, ap_id = 0, ap_gtk[16];
    std::vector<UCHAR> gtk;
    // The search runs over the whole key data, so it has to step across the RSN element to reach
    // the GTK.
    ASSERT_TRUE(sim_eapol_find_gtk(plain, &id, &gtk));
    sim_ap_group_key(ap, &ap_id, ap_gtk);
    EXPECT_EQ(id, ap_id);
    EXPECT_EQ(gtk, std::vector<UCHAR>(ap_gtk, ap_gtk + 16));

    // The flag chooses the answer: true builds message 4, false the group handshake's reply used
    // in the rekey test.
    send(eapol_frame(ack(m3[0].replay, true)));
    EXPECT_TRUE(take().empty()) << "message 4 is not answered";
    EXPECT_TRUE(sim_ap_sta_keyed(ap, kSta));
    UCHAR tk[16];
    ASSERT_TRUE(sim_ap_sta_tk(ap, kSta, tk));
    EXPECT_EQ(0, std::memcmp(tk, ptk + 32, 16));
    const sim_ap_stats st = sim_ap_get_stats(ap);
    EXPECT_EQ(st.handshakes_done, 1u);
    // Sent are messages 1 and 3, heard are 2 and 4.
    EXPECT_EQ(st.eapol_sent, 2u);
    EXPECT_EQ(st.eapol_heard, 2u);
    EXPECT_EQ(st.eapol_mic_failures + st.eapol_unexpected, 0u);
    EXPECT_TRUE(sim_ap_violations(ap).empty());

    // No time-out follows a finished handshake.
    plat_clock_advance_ms(10000);
    EXPECT_TRUE(take().empty());
}

TEST_F(ApAuthHandshakeTest, CcmpDataBothWaysOnceKeyed)
{
    make(wpa2());
    // Before the handshake ends, data is neither taken nor sent.
    associate();
    // Message 1 is a data frame to the station as well, so it is taken off the air before
    // data_to_sta looks.
    take();
    send(data_frame({1, 2, 3, 4}));
    const UCHAR da[6] = {0x02, 0x00, 0x00, 0x11, 0x22, 0x33};
    sim_ap_send_data(ap, kSta, da, {0xAA, 0xAA, 3, 0, 0, 0, 8, 0, 9}, sim_ap_data_form{});
    EXPECT_TRUE(data_to_sta(take()).empty());
    EXPECT_EQ(sim_ap_get_stats(ap).unkeyed_dropped, 1u);

    handshake();
    take();
    const UCHAR *tk = ptk + 32;
    const std::vector<UCHAR> clear = data_frame({0x45, 0, 0, 20, 7, 7});
    send(protect(clear, tk, 1));
    std::vector<std::vector<UCHAR>> got = data_to_sta(take());
    ASSERT_EQ(got.size(), 1u) << "the echo";
    const std::vector<UCHAR> &echo = got[0];
    // The mask takes in to-DS, from-DS and protected. 0x42 therefore also demands that the to-DS
    // bit is clear.
    EXPECT_EQ(echo[1] & 0x43, 0x42) << "from the DS, protected";
    // The CCMP header follows the 24-byte MAC header. Bytes 24 and 25 are the low part of the
    // packet number, and byte 27 has ExtIV in 0x20 and the key id in its top two bits.
    EXPECT_EQ(echo[27], 0x20) << "ExtIV, key id 0";
    EXPECT_EQ(echo[24] | echo[25] << 8, 1) << "first packet number";
    const std::vector<UCHAR> opened = open_frame(echo, tk);
    ASSERT_FALSE(opened.empty());
    // The headers differ in direction and addresses, so the comparison starts at the body.
    EXPECT_EQ(std::vector<UCHAR>(opened.begin() + 24, opened.end()), std::vector<UCHAR>(clear.begin() + 24, clear.end()));

    // The same packet number again is a replay; unprotected data is refused.
    send(protect(clear, tk, 1));
    send(clear);
    EXPECT_TRUE(data_to_sta(take()).empty());
    // A wrong key does not open.
    UCHAR wrong[16] = {};
    // Packet number 2 is used under the wrong key first and then under the right one. The second
    // frame must still be taken: a frame that does not open must not move the replay counter
    // forward.
    send(protect(clear, wrong, 2));
    EXPECT_TRUE(data_to_sta(take()).empty());
    send(protect(clear, tk, 2));
    got = data_to_sta(take());
    ASSERT_EQ(got.size(), 1u);
    // The access point numbers its own packets. The refused frames brought no echo, so this is its
    // second.
    EXPECT_EQ(got[0][24] | got[0][25] << 8, 2);

    // Group-addressed data goes under the GTK with its key id.
    UCHAR gid = 0, gtk[16];
    sim_ap_group_key(ap, &gid, gtk);
    sim_ap_send_data(ap, kBcast, da, {0xAA, 0xAA, 3, 0, 0, 0, 8, 0, 5, 6}, sim_ap_data_form{});
    std::vector<sim_air_frame> v = take();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].bytes[1] & 0x40, 0x40);
    // The key id sits in bits 6 and 7: id 1, for example, gives 0x20 | 0x40 = 0x60.
    EXPECT_EQ(v[0].bytes[27], 0x20 | gid << 6);
    const std::vector<UCHAR> g = open_frame(v[0].bytes, gtk);
    ASSERT_FALSE(g.empty());
    EXPECT_EQ(g.back(), 6);

    // Received are packets 1 and 2; sent are two echoes and the group frame. The replay and the
    // wrong key count once each, and unkeyed_dropped grew by one for the clear frame sent after
    // the handshake.
    const sim_ap_stats st = sim_ap_get_stats(ap);
    EXPECT_EQ(st.ccmp_rx, 2u);
    EXPECT_EQ(st.ccmp_tx, 3u);
    EXPECT_EQ(st.ccmp_replays, 1u);
    EXPECT_EQ(st.undecryptable, 1u);
    EXPECT_EQ(st.unkeyed_dropped, 2u);
}

// Message 2 as the access point takes or drops it.
TEST_F(ApAuthHandshakeTest, Message2MicReplayCounterAndRsnElement)
{
    struct m2_case {
        const char *name;
        const char *passphrase;     // the station's
        int replay_delta;           // from the last message 1's counter
        bool resend_first;          // message 1 went twice: answer the first one
        bool other_rsn;
        bool msg3;                  // expected answer
        USHORT deauth;              // expected deauthentication (0: none)
    };
    // A bad MIC and an unknown counter are dropped without an answer, so the station may try
    // again. A differing RSN element comes under a good MIC and ends the association with reason
    // 17.
    static const m2_case cases[] = {
        {"good", "correct horse battery", 0, false, false, true, 0},
        {"answers the first of two message 1s", "correct horse battery", -1, true, false, true, 0},
        {"wrong passphrase: MIC fails", "wrong horse battery!", 0, false, false, false, 0},
        {"counter never sent", "correct horse battery", 1, false, false, false, 0},
        {"RSN element unlike the association's", "correct horse battery", 0, false, true, false, 17},
    };
    for (const m2_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new access point, because the counts below are absolute.
        sim_ap_destroy(ap);
        make(wpa2());
        associate();
        std::vector<sim_eapol_key> m = eapols(take());
        ASSERT_EQ(m.size(), 1u);
        if (c.resend_first) {
            // One full time-out brings the second message 1. m then holds that one, and a delta of
            // -1 points back to the first; deriving from the second still works because the nonce
            // is repeated.
            plat_clock_advance_ms(cfg.eapol_timeout_ms);
            m = eapols(take());
            ASSERT_EQ(m.size(), 1u);
        }
        derive(c.passphrase, m[0]);
        // Byte 7 is the last of the group cipher suite: id, length, two bytes of version, then
        // four of suite.
        std::vector<UCHAR> rsn = kStaRsn;
        if (c.other_rsn)
            rsn[7] = 2; // TKIP group cipher
        // The cast turns -1 into the largest 64-bit value and the unsigned sum wraps round, so a
        // counter of 2 becomes 1 as wanted.
        send(eapol_frame(msg2(m[0].replay + static_cast<ULONGLONG>(c.replay_delta), rsn)));
        std::vector<sim_air_frame> v = take();
        const std::vector<sim_eapol_key> m3 = eapols(v);
        EXPECT_EQ(m3.size(), c.msg3 ? 1u : 0u);
        const std::vector<USHORT> d = deauths(v);
        EXPECT_EQ(d.size(), c.deauth ? 1u : 0u);
        if (c.deauth && !d.empty()) {
            EXPECT_EQ(d[0], c.deauth);
        }
        const sim_ap_stats st = sim_ap_get_stats(ap);
        EXPECT_EQ(st.eapol_mic_failures, std::strcmp(c.passphrase, "correct horse battery") ? 1u : 0u);
        EXPECT_EQ(st.eapol_unexpected, c.replay_delta > 0 ? 1u : 0u);
    }
}

// Unanswered messages go again with a new counter, then the station is
// deauthenticated with 15; a wrong passphrase ends the same way.
TEST_F(ApAuthHandshakeTest, RetriesThenFourWayTimeout)
{
    // repeated_info names the message the access point is left repeating. Under a wrong passphrase
    // that is still message 1, though the station does answer.
    struct retry_case {
        const char *name;
        bool answer_msg1;           // with message 2 (good or wrong PSK)
        const char *passphrase;
        USHORT repeated_info;
    };
    static const retry_case cases[] = {
        {"message 1 unanswered", false, "correct horse battery", kMsg1Info},
        {"message 2 under a wrong passphrase", true, "not the passphrase", kMsg1Info},
        {"message 3 unanswered", true, "correct horse battery", kMsg3Info},
    };
    for (const retry_case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_ap_destroy(ap);
        make(wpa2());
        associate();
        // The authenticator times a message from when it sends it: as it
        // hears what it answers (the end of the station's last frame on the
        // air), or as the time-out before it ran out.
        auto heard_at = [&] {
            // Frames with a negative sender are the ones the test puts on the air. The last one
            // found wins, and its start plus its airtime gives its end in microseconds.
            ULONGLONG h = 0;
            for (const sim_air_frame &f : sim_air_frames(air))
                if (f.sender < 0)
                    h = f.tsf + sim_air_airtime_us(f);
            return h;
        };
        ULONGLONG armed = heard_at();
        std::vector<sim_air_frame> v = take();
        std::vector<sim_eapol_key> m = eapols(v);
        ASSERT_EQ(m.size(), 1u);
        // A copy, since m is overwritten below and the nonce of every resend is compared with this
        // one.
        const sim_eapol_key first = m[0];
        if (c.answer_msg1) {
            derive(c.passphrase, m[0]);
            send(eapol_frame(msg2(m[0].replay)));
            // A message 2 under a wrong passphrase is dropped: message 1's
            // time runs on.
            if (c.repeated_info == kMsg3Info)
                armed = heard_at();
            m = eapols(take());
        }
        // Every send of the repeated message, the first included.
        std::vector<sim_eapol_key> sent = c.repeated_info == kMsg1Info ? std::vector<sim_eapol_key>{first} : m;
        // The first send is in the list already, so eapol_tries - 1 time-outs add one each and the
        // next brings the deauthentication. The loop has one round to spare, so that a send too
        // many shows up in the size check below.
        std::vector<USHORT> d;
        for (int i = 0; i < cfg.eapol_tries + 1 && d.empty(); ++i) {
            const ULONGLONG due = armed + ULONGLONG(cfg.eapol_timeout_ms) * 1000;
            // The times are unsigned: were the due time already past, the subtraction below would
            // wrap to a huge step.
            ASSERT_GT(due, plat_clock_now_us() + 1000);
            plat_clock_advance_us(due - 1000 - plat_clock_now_us());
            EXPECT_TRUE(take().empty()) << "nothing before the time-out";
            plat_clock_advance_ms(1);
            v = take();
            // The next time-out counts from this one, not from the moment the test looks, so no
            // drift builds up over the tries.
            armed = due;
            d = deauths(v);
            for (const sim_eapol_key &k : eapols(v)) {
                sent.push_back(k);
                // The wrong passphrase answers every message 1 again.
                if (c.answer_msg1 && k.key_info == kMsg1Info)
                    send(eapol_frame(msg2(k.replay)));
            }
        }
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0], 15);
        ASSERT_EQ(sent.size(), size_t(cfg.eapol_tries));
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].key_info, c.repeated_info);
            EXPECT_EQ(0, std::memcmp(sent[i].nonce, first.nonce, 32));
            if (i) {
                EXPECT_GT(sent[i].replay, sent[i - 1].replay);
            }
        }
        const sim_ap_stats st = sim_ap_get_stats(ap);
        EXPECT_EQ(st.handshake_timeouts, 1u);
        EXPECT_EQ(st.handshakes_done, 0u);
        EXPECT_EQ(sim_ap_associated(ap), 0);
        plat_clock_advance_ms(10 * cfg.eapol_timeout_ms);
        EXPECT_TRUE(take().empty()) << "nothing after the deauthentication";
    }
}

TEST_F(ApAuthHandshakeTest, GroupRekeyUnderThePairwiseKey)
{
    make(wpa2());
    handshake();
    take();
    UCHAR old_id = 0, old_gtk[16];
    sim_ap_group_key(ap, &old_id, old_gtk);
    EXPECT_EQ(sim_ap_rekey_group(ap), 1);
    std::vector<std::vector<UCHAR>> raw;
    std::vector<sim_air_frame> v = take();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].bytes[1] & 0x40, 0x40) << "after the handshake EAPOL goes protected";
    // Given the CCMP key, eapols opens the protected frame; raw then holds the EAPOL bytes the MIC
    // check needs.
    std::vector<sim_eapol_key> g = eapols(v, ptk + 32, &raw);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].key_info, kGroup1Info);
    EXPECT_TRUE(sim_eapol_mic_check(ptk, raw[0]));
    std::vector<UCHAR> plain(g[0].data.size() - 8);
    ASSERT_TRUE(sim_aes_unwrap(ptk + 16, g[0].data.data(), g[0].data.size(), plain.data()));
    UCHAR id = 0;
    std::vector<UCHAR> gtk;
    ASSERT_TRUE(sim_eapol_find_gtk(plain, &id, &gtk));
    // The new key needs another id because both are held for a while: the station must be able to
    // tell frames under the old key from those under the new.
    EXPECT_NE(id, old_id);
    EXPECT_NE(gtk, std::vector<UCHAR>(old_gtk, old_gtk + 16));

    // The old key stays in use until the station has answered.
    UCHAR cur_id = 0, cur[16];
    sim_ap_group_key(ap, &cur_id, cur);
    EXPECT_EQ(cur_id, old_id);
    // Packet number 1 is right here: the station's handshake frames went in the clear, so this is
    // its first protected one.
    send(protect(eapol_frame(ack(g[0].replay, false)), ptk + 32, 1));
    sim_ap_group_key(ap, &cur_id, cur);
    EXPECT_EQ(cur_id, id);
    EXPECT_EQ(std::vector<UCHAR>(cur, cur + 16), gtk);
    EXPECT_EQ(sim_ap_get_stats(ap).group_handshakes_done, 1u);

    // A rekey the station does not answer ends with 16.
    EXPECT_EQ(sim_ap_rekey_group(ap), 1);
    take();
    std::vector<USHORT> d;
    // The first send was taken above. With three tries, say, the first two time-outs bring a
    // resend each and the third brings the deauthentication and no message.
    for (int i = 0; i < cfg.eapol_tries; ++i) {
        plat_clock_advance_ms(cfg.eapol_timeout_ms);
        const std::vector<sim_air_frame> f = take();
        EXPECT_EQ(eapols(f, ptk + 32).size(), i + 1 < cfg.eapol_tries ? 1u : 0u);
        const std::vector<USHORT> got = deauths(f);
        d.insert(d.end(), got.begin(), got.end());
    }
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0], 16);
    EXPECT_FALSE(sim_ap_sta_keyed(ap, kSta));
    sim_ap_group_key(ap, &cur_id, cur);
    EXPECT_NE(cur_id, id) << "with no station left to answer, the new key takes over";
}

TEST_F(ApAuthHandshakeTest, LeavingForgetsKeysAndReassociationStartsAgain)
{
    make(wpa2());
    handshake();
    take();
    // A deauthentication from the station with reason 3, little-endian.
    send(to_ap(0xC0, {3, 0}));
    EXPECT_FALSE(sim_ap_sta_keyed(ap, kSta));
    associate();
    std::vector<sim_eapol_key> m = eapols(take());
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].key_info, kMsg1Info);
    // Refused associations start nothing.
    sim_ap_script_assoc(ap, 17, 0);
    send(to_ap(0xC0, {3, 0}));
    associate();
    EXPECT_TRUE(eapols(take()).empty());
    // One time-out more than a whole handshake would last, so a timer left running by the refused
    // association would show.
    for (int i = 0; i <= cfg.eapol_tries; ++i)
        plat_clock_advance_ms(cfg.eapol_timeout_ms);
    EXPECT_TRUE(take().empty());
}

TEST_F(ApAuthHandshakeTest, WithoutPassphraseAnRsnAccessPointRunsNoHandshake)
{
    sim_ap_config c = wpa2();
    // The configuration still announces RSN; the missing passphrase alone turns the handshake off,
    // and with it the rule that data needs a key.
    c.passphrase.clear();
    make(c);
    associate();
    EXPECT_TRUE(eapols(take()).empty());
    send(data_frame({1, 2, 3}));
    std::vector<std::vector<UCHAR>> got = data_to_sta(take());
    ASSERT_EQ(got.size(), 1u) << "echoed in the clear as before";
    EXPECT_EQ(got[0][1] & 0x40, 0);
}

} // namespace handshake_test
