// Every HCI command the PAL serves, byte for byte: its Command Status or
// Command Complete and the events that follow, against one PAL with a
// connected test link (physical handle 1, logical handle 0x0101).
#include <cstring>
#include "umac/pal/pal.h"
#include "pal_fixture.h"

namespace {

using events = std::vector<std::vector<UCHAR>>;

// Sends raw HCI commands to a PAL and compares the raw events its host gets back. A test queues
// commands, lets the harness settle and then reads the events of side 0, so an expectation made
// before settling would see too little. Large tables cover single commands, while the later tests
// follow sequences such as fragments, flushes and event masks. Where events do not tell enough,
// tests look into the PAL's context, for example at flush_handle or a link's ASSOC buffer. Most
// tests start from one(), which provides the test link that handles 1 and 0x0101 refer to.
struct cmd_case {
    const char *name;
    const char *command;
    std::vector<const char *> replies;
};

// Builds handle, key length, type and then the key bytes 0, 1, 2 and so on. A 32-byte key makes 3
// + 32 = 35 parameter bytes, which is the 0x23 in the commands that use it.
std::vector<UCHAR> key_params(UCHAR handle, UCHAR keyLen)
{
    std::vector<UCHAR> p{handle, keyLen, 3};
    for (int i = 0; i < keyLen; ++i)
        p.push_back(static_cast<UCHAR>(i));
    return p;
}

class PalHciTest : public PalTest {
protected:
    // started() clears the events before the link is opened, and opening it adds none, as the
    // no-op row with its empty reply list relies on.
    pal_harness &one()
    {
        pal_harness &h = started(1);
        EXPECT_EQ(pal_test_link_open(h.ctx(0), 1), 0x0101);
        return h;
    }
    // The case's command, and exactly its replies.
    static void answered(pal_harness &h, const cmd_case &c)
    {
        h.command(0, H(c.command));
        // A failed ASSERT leaves just this helper; the caller's loop goes on with its next case.
        ASSERT_TRUE(h.settle());
        events expect;
        for (const char *r : c.replies)
            expect.push_back(H(r));
        // The whole list is compared, so an extra event or a changed order fails as well as a
        // wrong byte.
        EXPECT_EQ(h.side[0].events, expect) << events_text(h.side[0]);
    }
};

TEST_F(PalHciTest, EveryCommandAnswersByteForByte)
{
    const char *own = "02 00 00 A0 00 0A";
    // Each field is a type byte, a two-byte length with the low byte first, and the value. The
    // sizes are 9 + 9 + 8 + 7 = 33 bytes, the 0x21 that read0 reports.
    const std::string assoc0 = std::string("01 06 00 ") + own +
                               " 02 06 00 58 58 58 C9 FE 00 05 05 00 01 FF 55 01 00 04 04 00 01 00 00 00";
    // Differs from assoc0 in one more 3-byte entry in field 02, so its length goes from 6 to 9 and
    // the total from 33 to 36, or 0x24.
    const std::string assoc1 = std::string("01 06 00 ") + own +
                               " 02 09 00 58 58 58 C9 FE 00 00 01 00 05 05 00 01 FF 55 01 00 04 04 00 01 00 00 00";
    // The event length 0x28 is 40: 3 bytes of packet count and opcode, status, handle, 2 bytes of
    // remaining length and the 33 bytes of ASSOC.
    const std::string read0 = "0E 28 01 0A 14 00 00 21 00 " + assoc0;
    const std::string read1 = "0E 2B 01 0A 14 00 01 24 00 " + assoc1;
    // A flow spec has 16 bytes: an identifier, the service type, a two-byte SDU size and three
    // 4-byte values. Service type 01 is best effort and 02 is guaranteed.
    const std::string be = "01 01 DC 05 FF FF FF FF FF FF FF FF FF FF FF FF";
    // 1000 bytes (E8 03) every 100 microseconds (64) is 80 Mbit/s, more than the AMP grants.
    const std::string gt = "01 02 E8 03 64 00 00 00 FF FF FF FF FF FF FF FF";
    // An interval of 0 means SDUs back to back, with no finite rate to compare, and it must be
    // refused all the same.
    const std::string gt0 = "01 02 E8 03 00 00 00 00 FF FF FF FF FF FF FF FF";
    // Has its own identifier, 07, so that the create row can tell whose identifier comes back: the
    // completion ends in 07, that of the first spec and not of the second.
    const std::string be7 = "07 01 DC 05 FF FF FF FF FF FF FF FF FF FF FF FF";
    const std::string create2 = "35 04 23 " + hexs(key_params(2, 32));
    const std::string create1 = "35 04 23 " + hexs(key_params(1, 32));
    // The parameter length is raised to 0x24 to match the 33-byte key, so the refusal is for the
    // key length and not for a truncated command.
    const std::string create33 = "35 04 24 " + hexs(key_params(2, 33));
    const std::string accept3 = "36 04 23 " + hexs(key_params(3, 32));
    // 0x21 is 33 parameter bytes: the handle and two 16-byte specs. Handle 9 has no link.
    const std::string ll9 = "38 04 21 09 " + be + " " + be;
    const std::string llGt = "38 04 21 01 " + gt + " " + gt;
    const std::string llGt0 = "38 04 21 01 " + gt0 + " " + gt0;
    const std::string llMixed = "38 04 21 01 " + be + " " + gt;
    const std::string llBe = "38 04 21 01 " + be7 + " " + be;
    // One byte longer than the create commands, as it names a two-byte logical handle instead of a
    // physical one.
    const std::string fsm = "3C 04 22 01 01 " + be + " " + be;
    const std::string llAccept = "39 04 21 01 " + be + " " + be;
    const std::string amp_info = "0E 22 01 09 14 00 06 30 75 00 00 20 4E 00 00 64 00 00 00 D4 05 00 00 01 01 00 FA 00 "
                                 "64 00 00 00 64 00 00 00";

    // A command is its opcode, low byte first, a parameter length and the parameters. A reply is
    // an event code, a length and its parameters; 0F is Command Status and 0E Command Complete.
    // "35 04 05 01", for example, announces 5 parameter bytes but carries 1, and gets status 12.
    const cmd_case cases[] = {
        {"no-op", "00 00 00", {}},
        {"unknown opcode", "01 04 00", {"0F 04 01 01 01 04"}},
        {"truncated parameters", "35 04 05 01", {"0F 04 12 01 35 04"}},
        {"create physical", create2.c_str(), {"0F 04 00 01 35 04"}},
        {"create existing physical", create1.c_str(), {"0F 04 0B 01 35 04"}},
        {"create with a 33-byte key", create33.c_str(), {"0F 04 12 01 35 04"}},
        {"accept physical", accept3.c_str(), {"0F 04 00 01 36 04"}},
        {"disconnect unknown physical", "37 04 02 09 13", {"0F 04 02 01 37 04"}},
        {"disconnect physical", "37 04 02 01 13", {"0F 04 00 01 37 04", "42 03 00 01 16", "46 04 00 01 01 16"}},
        {"logical on unknown physical", ll9.c_str(), {"0F 04 02 01 38 04"}},
        {"guaranteed above the bandwidth", llGt.c_str(), {"0F 04 2D 01 38 04"}},
        {"guaranteed back to back", llGt0.c_str(), {"0F 04 2D 01 38 04"}},
        {"mixed service types", llMixed.c_str(), {"0F 04 2D 01 38 04"}},
        {"create logical", llBe.c_str(), {"0F 04 00 01 38 04", "45 05 00 01 02 01 07"}},
        {"accept logical", llAccept.c_str(), {"0F 04 00 01 39 04", "45 05 00 01 02 01 01"}},
        {"disconnect logical", "3A 04 02 01 01", {"0F 04 00 01 3A 04", "46 04 00 01 01 16"}},
        {"disconnect unknown logical", "3A 04 02 01 05", {"0F 04 02 01 3A 04"}},
        {"cancel a present flow spec", "3B 04 02 01 01", {"0E 06 01 3B 04 0B 01 01"}},
        {"cancel an absent flow spec", "3B 04 02 01 09", {"0E 06 01 3B 04 02 01 09"}},
        {"cancel with 3 bytes", "3B 04 03 01 01 00", {"0F 04 12 01 3B 04"}},
        {"flow spec modify", fsm.c_str(), {"0F 04 00 01 3C 04", "47 03 00 01 01"}},
        {"set event mask", "01 0C 08 FF FF FF FF FF FF FF 3F", {"0E 04 01 01 0C 00"}},
        {"set event mask with 7 bytes", "01 0C 07 FF FF FF FF FF FF FF", {"0F 04 12 01 01 0C"}},
        {"set event mask with 9 bytes", "01 0C 09 FF FF FF FF FF FF FF FF FF", {"0F 04 12 01 01 0C"}},
        {"set event mask page 2", "63 0C 08 FF FF FF FF FF FF FF FF", {"0E 04 01 63 0C 00"}},
        {"read connection accept timeout", "15 0C 00", {"0E 06 01 15 0C 00 58 3E"}},
        {"write connection accept timeout", "16 0C 02 34 12", {"0E 04 01 16 0C 00"}},
        {"read logical accept timeout", "61 0C 00", {"0E 06 01 61 0C 00 00 23"}},
        {"write logical accept timeout", "62 0C 02 00 10", {"0E 04 01 62 0C 00"}},
        {"flush of packets of one type", "5F 0C 03 01 01 01", {"0F 04 00 01 5F 0C", "39 02 01 01"}},
        {"flush of an unknown handle", "5F 0C 03 09 09 00", {"0F 04 12 01 5F 0C"}},
        {"read supervision timeout", "36 0C 02 11 00", {"0E 08 01 36 0C 00 01 00 00 7D"}},
        {"read unknown supervision timeout", "36 0C 02 09 00", {"0E 08 01 36 0C 02 09 00 00 00"}},
        {"write supervision timeout", "37 0C 04 01 00 00 10", {"0E 06 01 37 0C 00 01 00"}},
        {"read location", "64 0C 00", {"0E 09 01 64 0C 00 00 00 00 00 00"}},
        {"write location", "65 0C 05 01 55 53 00 00", {"0E 04 01 65 0C 00"}},
        {"read flow control mode", "66 0C 00", {"0E 05 01 66 0C 00 01"}},
        {"write flow control mode 2", "67 0C 01 02", {"0E 04 01 67 0C 12"}},
        {"write flow control mode 0", "67 0C 01 00", {"0E 04 01 67 0C 00"}},
        {"write best-effort flush timeout", "6A 0C 06 01 01 78 56 34 12", {"0E 04 01 6A 0C 00"}},
        {"write best-effort flush of nothing", "6A 0C 06 09 09 78 56 34 12", {"0F 04 12 01 6A 0C"}},
        {"read best-effort flush timeout", "69 0C 02 01 01", {"0E 08 01 69 0C 00 00 00 00 00"}},
        {"read best-effort flush of nothing", "69 0C 02 09 09", {"0F 04 12 01 69 0C"}},
        {"short range mode", "6B 0C 02 01 01", {"0F 04 00 01 6B 0C", "4C 03 00 01 01"}},
        {"short range mode of nothing", "6B 0C 02 09 01", {"0F 04 12 01 6B 0C"}},
        {"read local version", "01 10 00", {"0E 0C 01 01 10 00 05 01 00 01 FF 55 01 00"}},
        {"read data block size", "0A 10 00", {"0E 0A 01 0A 10 00 D4 05 D4 05 42 00"}},
        {"read failed contact counter", "01 14 02 01 01", {"0E 08 01 01 14 00 01 01 00 00"}},
        {"read failed contact of nothing", "01 14 02 09 09", {"0E 08 01 01 14 02 09 09 00 00"}},
        {"reset failed contact counter", "02 14 02 01 01", {"0E 06 01 02 14 00 01 01"}},
        {"read link quality", "03 14 02 01 00", {"0E 07 01 03 14 00 01 00 00"}},
        {"read RSSI", "05 14 02 01 00", {"0E 07 01 05 14 00 01 00 14"}},
        {"read RSSI of nothing", "05 14 02 09 00", {"0E 07 01 05 14 02 09 00 14"}},
        {"read local AMP info", "09 14 00", {amp_info.c_str()}},
        {"read local ASSOC", "0A 14 05 00 00 00 00 01", {read0.c_str()}},
        {"read a link's ASSOC", "0A 14 05 01 00 00 00 01", {read1.c_str()}},
        {"read ASSOC of nothing", "0A 14 05 09 00 00 00 01", {"0E 07 01 0A 14 02 09 00 00"}},
        {"write remote ASSOC of nothing", "0B 14 0B 09 00 00 06 00 01 03 00 01 02 03", {"0E 05 01 0B 14 02 09"}},
        {"write remote ASSOC of 673 bytes", "0B 14 08 01 00 00 A1 02 01 00 00", {"0E 05 01 0B 14 12 01"}},
        {"write remote ASSOC on a connected link", "0B 14 0E 01 00 00 09 00 01 06 00 02 00 00 C0 00 01",
         {"0E 05 01 0B 14 0C 01"}},
    };
    for (const cmd_case &c : cases) {
        SCOPED_TRACE(c.name);
        pal_harness &h = one();
        answered(h, c);
        // Each row needs a PAL that no earlier row has changed. Without this line make() would
        // build the next harness while the old one still exists, since the assignment destroys the
        // old one last.
        h_.reset();
    }
}

// Each served command at the octet and bit the HCI standard gives it, and
// nothing else marked.
TEST_F(PalHciTest, SupportedCommandsMarkEachServedCommandAtItsOwnBit)
{
    pal_harness &h = one();
    h.command(0, H("02 10 00"));
    ASSERT_TRUE(h.settle());
    ASSERT_EQ(h.side[0].events.size(), 1u);
    const auto &e = h.side[0].events[0];
    // Event code and length, then packet count and opcode, then status, then the 64 octets: 70 in
    // all. The length byte 0x44 is 68, which leaves out the first two.
    ASSERT_EQ(e.size(), 2u + 3 + 1 + 64);
    EXPECT_EQ(std::vector<UCHAR>(e.begin(), e.begin() + 6), H("0E 44 01 02 10 00"));
    struct mark {
        const char *command;
        int octet, bit;
    };
    const mark marks[] = {
        {"Set Event Mask", 5, 6},
        {"Reset", 5, 7},
        {"Read Connection Accept Timeout", 7, 2},
        {"Write Connection Accept Timeout", 7, 3},
        {"Read Link Supervision Timeout", 11, 0},
        {"Write Link Supervision Timeout", 11, 1},
        {"Read Local Version Information", 14, 3},
        {"Read Failed Contact Counter", 15, 2},
        {"Reset Failed Contact Counter", 15, 3},
        {"Read Link Quality", 15, 4},
        {"Read RSSI", 15, 5},
        {"Enhanced Flush", 19, 6},
        {"Create Physical Link", 21, 0},
        {"Accept Physical Link", 21, 1},
        {"Disconnect Physical Link", 21, 2},
        {"Create Logical Link", 21, 3},
        {"Accept Logical Link", 21, 4},
        {"Disconnect Logical Link", 21, 5},
        {"Logical Link Cancel", 21, 6},
        {"Flow Spec Modify", 21, 7},
        {"Read Logical Link Accept Timeout", 22, 0},
        {"Write Logical Link Accept Timeout", 22, 1},
        {"Set Event Mask Page 2", 22, 2},
        {"Read Location Data", 22, 3},
        {"Write Location Data", 22, 4},
        {"Read Local AMP Info", 22, 5},
        {"Read Local AMP ASSOC", 22, 6},
        {"Write Remote AMP ASSOC", 22, 7},
        {"Read Flow Control Mode", 23, 0},
        {"Write Flow Control Mode", 23, 1},
        {"Read Data Block Size", 23, 2},
        {"Read Best Effort Flush Timeout", 24, 2},
        {"Write Best Effort Flush Timeout", 24, 3},
        {"Short Range Mode", 24, 4},
    };
    UCHAR expect[64] = {};
    for (const mark &m : marks) {
        // The octets start at index 6. Octet 24 bit 4, for example, is 0x10 in e[30]. This check
        // names the command whose bit is absent.
        EXPECT_TRUE(e[6 + m.octet] >> m.bit & 1) << m.command;
        expect[m.octet] |= static_cast<UCHAR>(1u << m.bit);
    }
    // The whole field is compared with the bits gathered from the table, which catches a bit that
    // no row lists.
    EXPECT_EQ(std::vector<UCHAR>(e.begin() + 6, e.end()), std::vector<UCHAR>(expect, expect + 64))
        << "a bit marks a command the PAL does not serve";
}

TEST_F(PalHciTest, WrittenValuesAreReadBack)
{
    pal_harness &h = one();
    // Each write is followed by the read of the same value, so the answers to the reads are the
    // odd entries of cc. The values differ from the ones the table of single commands reads, so an
    // ignored write would be noticed.
    for (const char *c : {"16 0C 02 34 12", "15 0C 00", "62 0C 02 00 10", "61 0C 00", "65 0C 05 01 55 53 00 02",
                          "64 0C 00", "6A 0C 06 01 01 78 56 34 12", "69 0C 02 01 01", "37 0C 04 01 00 00 10",
                          "36 0C 02 01 00"})
        h.command(0, H(c));
    ASSERT_TRUE(h.settle());
    const auto cc = h.side[0].events_of(HCI_EV_CMD_COMPLETE);
    // Each command must answer exactly once, or the indexes below would point at the wrong reply.
    ASSERT_EQ(cc.size(), 10u) << events_text(h.side[0]);
    // The value went in as 34 12 and must come back in the same byte order.
    EXPECT_EQ(cc[1], H("01 15 0C 00 34 12"));
    EXPECT_EQ(cc[3], H("01 61 0C 00 00 10"));
    EXPECT_EQ(cc[5], H("01 64 0C 00 01 55 53 00 02"));
    EXPECT_EQ(cc[7], H("01 69 0C 00 78 56 34 12"));
    EXPECT_EQ(cc[9], H("01 36 0C 00 01 00 00 10"));
}

TEST_F(PalHciTest, CreatePhysicalLinkIsRefusedWhileTheAmpIsUnavailable)
{
    pal_harness &h = one();
    h.os_event(0, PAL_OS_AMP_UNAVAILABLE);
    h.command(0, H("35 04 23 " + hexs(key_params(2, 32))));
    ASSERT_TRUE(h.settle());
    // The status change reaches the host before the refusal, and the order counts here. Status 0C
    // refuses the command, while the same parameters give 00 once the AMP is back.
    EXPECT_EQ(h.side[0].events, (events{H("4D 02 00 00"), H("0F 04 0C 01 35 04")}));
    h.os_event(0, PAL_OS_AMP_AVAILABLE);
    // Handle 2 is used again on purpose: had the refused command left a link behind, this one
    // would answer 0B as for an existing link.
    h.command(0, H("35 04 23 " + hexs(key_params(2, 32))));
    ASSERT_TRUE(h.settle());
    // Earlier events are still in the list, so just the last one is looked at.
    EXPECT_EQ(h.side[0].events.back(), H("0F 04 00 01 35 04"));
}

TEST_F(PalHciTest, SixLinksDoNotFitFiveSlots)
{
    pal_harness &h = one(); // slot 0 holds the local ASSOC, slot 1 the test link
    // Handles 2, 3 and 4 take the three slots that are left, and handle 5 gets status 09.
    for (UCHAR handle = 2; handle <= 5; ++handle)
        h.command(0, H("35 04 23 " + hexs(key_params(handle, 32))));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.side[0].events_of(HCI_EV_CMD_STATUS),
              (events{H("00 01 35 04"), H("00 01 35 04"), H("00 01 35 04"), H("09 01 35 04")}));
}

// A physical link with all 16 logical links taken refuses a 17th; without
// the check the host was told of a link with handle 0.
TEST_F(PalHciTest, SeventeenthLogicalLinkIsRefused)
{
    pal_harness &h = one(); // logical link 0x0101 exists
    const auto ll = pal_harness::logical_link_cmd(true, 1);
    // With the link from one(), the first 15 requests fill the 16 places and the last one is
    // refused.
    for (int i = 0; i < 16; ++i)
        h.command(0, ll);
    ASSERT_TRUE(h.settle());
    const auto cs = h.side[0].events_of(HCI_EV_CMD_STATUS);
    const auto llc = h.side[0].events_of(HCI_EV_LOGICAL_LINK_COMPLETE);
    ASSERT_EQ(cs.size(), 16u);
    // One completion less than there are statuses: a refused request must not be followed by a
    // completion.
    ASSERT_EQ(llc.size(), 15u);
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(cs[i], H("00 01 38 04"));
        // Joins the handle from its low and high byte. The low byte is the physical handle and the
        // high byte the logical index, so index 0 on link 1 is 0x0001 and still not 0.
        EXPECT_NE(llc[i][1] | llc[i][2] << 8, 0) << "link " << i;
    }
    // Round robin from the last handle: 0x0201 .. 0x0F01, then index 0.
    EXPECT_EQ(llc[0], H("00 01 02 01 01"));
    EXPECT_EQ(llc[14], H("00 01 00 01 01"));
    EXPECT_EQ(cs[15], H("09 01 38 04"));
}

TEST_F(PalHciTest, RemoteAssocIsWrittenInFragmentsInsideItsBuffer)
{
    pal_harness &h = started(1);
    // Accepting leaves the link waiting for the peer's ASSOC, unlike the test link from one(),
    // which refuses one with status 0C.
    h.command(0, H("36 04 23 " + hexs(key_params(1, 32))));
    ASSERT_TRUE(h.settle());
    // Points at the live slot, so the checks below see each write without a new search.
    pal_phy_link *link = pal_phy_link_find(h.ctx(0), 1);
    ASSERT_NE(link, nullptr);

    // A 300-byte ASSOC: address, then a long channel list.
    std::vector<UCHAR> assoc = H("01 06 00 02 00 00 A0 00 0B 02 20 01 55 53 20");
    // The text so far is 15 bytes. The list's length 0x0120 is 288 and counts the 3 country bytes,
    // so 95 entries of 3 bytes bring the total to 9 + 3 + 288 = 300.
    for (int i = 0; assoc.size() < 300; ++i) {
        assoc.push_back(1);
        assoc.push_back(11);
        assoc.push_back(0);
    }
    assoc.resize(300);
    // 248 bytes fit one command, and 300 - 248 leaves 52 for the second.
    const std::vector<UCHAR> first(assoc.begin(), assoc.begin() + 248), second(assoc.begin() + 248, assoc.end());
    // An ASSOC without its address TLV names no peer.
    h.command(0, H("0B 14 0B 01 00 00 06 00 02 03 00 55 53 20"));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.side[0].events_of(HCI_EV_CMD_COMPLETE), (events{H("01 0B 14 12 01")}));
    h.side[0].events.clear();
    // The arguments are handle, offset, bytes remaining from that offset, and the fragment. 300
    // remaining with 248 sent tells the PAL that more is to come.
    h.command(0, pal_harness::write_remote_assoc_cmd(1, 0, 300, first));
    ASSERT_TRUE(h.settle());
    // The length is already that of the whole ASSOC, so it cannot serve as a sign that all bytes
    // have arrived.
    EXPECT_EQ(link->assoc_len, 300);
    EXPECT_EQ(0, std::memcmp(link->assoc, first.data(), 248));
    EXPECT_EQ(link->super_state, PAL_SS_IDLE) << "channels chosen from half an ASSOC";
    h.command(0, pal_harness::write_remote_assoc_cmd(1, 248, 52, second));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(0, std::memcmp(link->assoc, assoc.data(), 300));
    EXPECT_EQ(h.side[0].events_of(HCI_EV_CMD_COMPLETE), (events{H("01 0B 14 00 01"), H("01 0B 14 00 01")}));
    // The last fragment is what sets the link going: offset 248 and 52 remaining, all of them
    // carried.
    EXPECT_NE(link->super_state, PAL_SS_IDLE);

    // A fragment that would end past the buffer is refused and writes nothing.
    pal_phy_link before = *link;
    h.side[0].events.clear();
    // 600 + 100 = 700 lies past the end of the buffer. The 0xEE filler would show up in the
    // comparison below.
    h.command(0, pal_harness::write_remote_assoc_cmd(1, 600, 100, std::vector<UCHAR>(100, 0xEE)));
    // A fragment longer than the command carries is cut to what it carries.
    h.command(0, H("0B 14 07 01 00 00 F8 00 01 02"));
    ASSERT_TRUE(h.settle());
    // The first answer belongs to the refused fragment.
    EXPECT_EQ(h.side[0].events_of(HCI_EV_CMD_COMPLETE).front(), H("01 0B 14 12 01"));
    // The cut fragment carried 2 bytes for offset 0, so the start of the buffer may differ. From
    // byte 4 on nothing may have changed, although the command claimed 0xF8 = 248 bytes.
    EXPECT_EQ(0, std::memcmp(before.assoc + 4, link->assoc + 4, PAL_ASSOC_MAX - 4));
}

TEST_F(PalHciTest, LongLocalAssocIsReadInFragmentsThatFitAnEvent)
{
    pal_harness &h = started(1);
    // A port list of 247 bytes: a 274-byte ASSOC.
    std::vector<UCHAR> list = {'U', 'S', ' '};
    // 3 bytes of country text and 82 entries make 249, and the resize cuts that to 247. The rest
    // of the ASSOC takes 27 bytes, as in the 33-byte one with its 6-byte list, which gives 274.
    while (list.size() < 247) {
        list.push_back(1);
        list.push_back(1);
        list.push_back(0);
    }
    list.resize(247);
    h.side[0].channel_list = list;
    h.side[0].answer_channel_list = true;
    // Handle 0, offset 0 and a limit of 0x0400 bytes. The limit is larger than the ASSOC, so it is
    // the event size that splits it.
    h.command(0, H("0A 14 05 00 00 00 00 04"));
    ASSERT_TRUE(h.settle());
    ASSERT_EQ(h.ctx(0)->local_link->assoc_len, 274);
    // Offset 0xF8 is 248, where the first fragment ends. The next command asks at 0x0120 = 288,
    // past the 274 bytes there are.
    h.command(0, H("0A 14 05 00 F8 00 00 04"));
    h.command(0, H("0A 14 05 00 20 01 00 04"));
    ASSERT_TRUE(h.settle());
    const auto cc = h.side[0].events_of(HCI_EV_CMD_COMPLETE);
    ASSERT_EQ(cc.size(), 3u);
    const UCHAR *assoc = h.ctx(0)->local_link->assoc;
    // First fragment: 248 bytes, remaining 274; then the last 26 bytes.
    EXPECT_EQ(cc[0].size(), 3u + 4 + 248);
    EXPECT_EQ(std::vector<UCHAR>(cc[0].begin(), cc[0].begin() + 7), H("01 0A 14 00 00 12 01"));
    EXPECT_EQ(0, std::memcmp(cc[0].data() + 7, assoc, 248));
    // The remaining length counts from the offset asked for: 274 - 248 = 26, or 0x1A.
    EXPECT_EQ(std::vector<UCHAR>(cc[1].begin(), cc[1].begin() + 7), H("01 0A 14 00 00 1A 00"));
    EXPECT_EQ(cc[1].size(), 3u + 4 + 26);
    EXPECT_EQ(0, std::memcmp(cc[1].data() + 7, assoc + 248, 26));
    // An offset past the end gives status 12 with a remaining length of 0 and no data.
    EXPECT_EQ(cc[2], H("01 0A 14 12 00 00 00"));
}

TEST_F(PalHciTest, EnhancedFlushOfAllPacketsCompletesAfterASecond)
{
    pal_harness &h = one();
    h.command(0, H("5F 0C 03 01 01 00"));
    ASSERT_TRUE(h.settle());
    // The status comes at once, but the completion has to wait until the flush has run.
    EXPECT_EQ(h.side[0].events, (events{H("0F 04 00 01 5F 0C")}));
    EXPECT_EQ(h.ctx(0)->flush_handle, 0x0101);
    // Data with a boundary flag for the handle being flushed is dropped.
    const std::vector<UCHAR> pkt = {0x01, 0x21, 1, 0, 0x99};
    // The first two bytes are 0x2101: handle 0x0101 in the low 12 bits and the boundary flag above
    // them. The call still returns 0, so the host learns of the loss from the event and not from
    // the return value.
    EXPECT_EQ(pal_acl_from_host(h.ctx(0), pkt.data(), static_cast<ULONG>(pkt.size())), 0);
    h.carry();
    // Code 11 is Flush Occurred, here for handle 0x0101.
    EXPECT_EQ(h.side[0].events.back(), H("11 02 01 01"));
    EXPECT_TRUE(h.frames_from(0, 0xFFFFFFFFu, 0x0101).empty());
    // 950 ms must be too early and 1050 ms late enough, which brackets the second without asking
    // for an exact tick.
    h.run_ms(950);
    EXPECT_TRUE(h.side[0].events_of(HCI_EV_ENHANCED_FLUSH_COMPLETE).empty());
    h.run_ms(100);
    EXPECT_EQ(h.side[0].events_of(HCI_EV_ENHANCED_FLUSH_COMPLETE), (events{H("01 01")}));
    // 0 means that no flush is running, so new data for the handle is no longer dropped on its
    // account.
    EXPECT_EQ(h.ctx(0)->flush_handle, 0);
}

// Handle 0 is the slot of the local AMP ASSOC, no link of the host's: every
// command that names a physical link answers as for a missing one, and the
// local ASSOC stays for the links to come.
TEST_F(PalHciTest, HostCommandsNeverReachTheLocalAssocSlot)
{
    // The rows name handle 0 and expect the very status that a handle without a link gets, which
    // is 02 or 12 depending on the command.
    const cmd_case cases[] = {
        {"disconnect physical", "37 04 02 00 13", {"0F 04 02 01 37 04"}},
        {"write remote ASSOC", "0B 14 0E 00 00 00 09 00 01 06 00 02 00 00 C0 00 01", {"0E 05 01 0B 14 02 00"}},
        {"short range mode", "6B 0C 02 00 01", {"0F 04 12 01 6B 0C"}},
        {"read supervision timeout", "36 0C 02 00 00", {"0E 08 01 36 0C 02 00 00 00 00"}},
        {"write supervision timeout", "37 0C 04 00 00 00 10", {"0E 06 01 37 0C 02 00 00"}},
        {"read RSSI", "05 14 02 00 00", {"0E 07 01 05 14 02 00 00 14"}},
        {"create logical", "38 04 21 00 01 01 DC 05 FF FF FF FF FF FF FF FF FF FF FF FF 01 01 DC 05 FF FF FF FF FF FF "
                           "FF FF FF FF FF FF",
         {"0F 04 02 01 38 04"}},
    };
    for (const cmd_case &c : cases) {
        SCOPED_TRACE(c.name);
        pal_harness &h = one();
        const std::vector<UCHAR> before = h.read_local_assoc(0);
        ASSERT_FALSE(before.empty());
        // Reading the ASSOC is itself a command with an event, which answered() would count as an
        // extra reply.
        h.side[0].events.clear();
        answered(h, c);
        EXPECT_EQ(h.read_local_assoc(0), before);
        // 32000 is 0x7D00, the value a link reports before it is written. The row that writes
        // 0x1000 must not have reached this slot.
        EXPECT_EQ(h.ctx(0)->local_link->lsup_timeout, 32000);
        h_.reset();
    }
}

// One link ending leaves another link's Enhanced Flush running; the flushed
// link's own end ends its flush.
TEST_F(PalHciTest, EnhancedFlushRunsOnWhileAnotherLinkEnds)
{
    pal_harness &h = connected();
    h.command(0, H("5F 0C 03 01 01 00"));
    // The second link is created and ended while the flush of 0x0101 is still waiting, so its
    // cleanup runs with flush_handle set to a handle that is not its own.
    h.command(0, pal_harness::phy_link_cmd(true, 2, pal_harness::key32(3)));
    h.command(0, H("37 04 02 02 13"));
    ASSERT_TRUE(h.settle());
    h.run_ms(1050);
    EXPECT_EQ(h.side[0].events_of(HCI_EV_ENHANCED_FLUSH_COMPLETE), (events{H("01 01")})) << events_text(h.side[0]);
    EXPECT_EQ(h.ctx(0)->flush_handle, 0);

    // Now the link that owns the flushed handle ends, and the pending flush must end with it.
    h.command(0, H("5F 0C 03 01 01 00"));
    h.command(0, H("37 04 02 01 13"));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.ctx(0)->flush_handle, 0) << "the flushed handle ended with its link";
    h.run_ms(1050);
    // Still the one completion from the first half: after the link has gone, the timer must not
    // report a handle that no longer exists.
    EXPECT_EQ(h.side[0].events_of(HCI_EV_ENHANCED_FLUSH_COMPLETE).size(), 1u);
}

// One event code sent under a pair of 64-bit masks. passes tells whether it should reach the host;
// codes from 0x40 to 0x4D in the table follow page2, the low ones page1.
struct mask_case {
    const char *name;
    ULONGLONG page1, page2;
    UCHAR code;
    bool passes;
};

TEST_F(PalHciTest, EventMasksFilterByPageAndBit)
{
    const mask_case cases[] = {
        {"all ones, command complete", ~0ull, ~0ull, 0x0E, true},
        {"all ones, physical link complete", ~0ull, ~0ull, 0x40, true},
        {"page 1 zero drops command complete", 0, ~0ull, 0x0E, false},
        {"page 1 zero drops command status", 0, ~0ull, 0x0F, false},
        {"page 1 zero drops flush occurred", 0, ~0ull, 0x11, false},
        {"page 1 zero drops completed packets", 0, ~0ull, 0x13, false},
        {"page 1 zero keeps page 2", 0, ~0ull, 0x48, true},
        {"page 2 bit 0 passes physical link complete", ~0ull, 1, 0x40, true},
        {"page 2 bit 0 drops channel selected", ~0ull, 1, 0x41, false},
        {"page 2 bit 0 drops AMP status change", ~0ull, 1, 0x4D, false},
        {"vendor event with both masks zero", 0, 0, 0xFF, true},
        {"code 0x80 is never filtered", 0, 0, 0x80, true},
    };
    // One harness serves all rows, so each row sets both masks anew and clears the events.
    pal_harness &h = started(1);
    for (const mask_case &c : cases) {
        SCOPED_TRACE(c.name);
        h.side[0].events.clear();
        // The mask goes in as its low and high 32 bits. The second argument picks the page: 0 for
        // page 1 and 1 for page 2.
        pal_set_event_mask(h.ctx(0), 0, static_cast<ULONG>(c.page1), static_cast<ULONG>(c.page1 >> 32));
        pal_set_event_mask(h.ctx(0), 1, static_cast<ULONG>(c.page2), static_cast<ULONG>(c.page2 >> 32));
        const UCHAR p[1] = {0};
        // The return value and the recorded events are checked separately, since 1 is also
        // returned when no sink is installed and nothing is delivered.
        EXPECT_EQ(pal_send_event(h.ctx(0), c.code, p, 1), c.passes ? 1 : 0);
        EXPECT_EQ(h.side[0].events.size(), c.passes ? 1u : 0u);
    }
    // Through the commands: a page 1 mask of zero silences even its own
    // Command Complete.
    pal_set_event_mask(h.ctx(0), 1, ~0u, ~0u);
    h.side[0].events.clear();
    h.command(0, H("01 0C 08 00 00 00 00 00 00 00 00"));
    h.command(0, H("15 0C 00"));
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.side[0].events.empty());
    // With no sink installed an event is dropped silently.
    pal_set_event_sink(nullptr);
    // A vendor event is used because the masks do not stop it, so the missing sink alone decides
    // what happens.
    EXPECT_EQ(pal_send_vendor_event(h.ctx(0), H("01").data(), 1), 1);
}

// Serves as event sink and as ACL sink, which have the same signature. It returns 0 for success
// and 1 for an empty buffer.
NTSTATUS headroom_sink(pal_context *, UCHAR *ev, ULONG len)
{
    // A sink may write its own header into the 4 bytes in front.
    std::memset(ev - 4, 0xAB, 4);
    return len ? 0 : 1;
}

TEST_F(PalHciTest, SinksGetFourSpareBytesInFrontOfEveryBuffer)
{
    pal_harness &h = one();
    // Set after one(), because that call needs the harness to work with its own sinks first.
    pal_set_event_sink(headroom_sink);
    pal_set_acl_sink(headroom_sink);
    EXPECT_EQ(pal_send_amp_status_change(h.ctx(0), 6), 1);
    std::vector<UCHAR> f(40, 0);
    // Offset 10 is the sender's address in an 802.11 header. Taking it from slot 1, which holds
    // the test link, makes the frame one from that link's peer.
    std::memcpy(f.data() + 10, h.ctx(0)->links[1].remote_addr, 6);
    // Marks the frame as ACL data, so that it goes to the ACL sink and tries the room in front of
    // a second kind of buffer.
    f[37] = PAL_PROTO_ACL;
    EXPECT_EQ(pal_rx_frame(h.ctx(0), f.data(), static_cast<ULONG>(f.size())), 0);
}

} // namespace
