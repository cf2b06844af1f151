/*
 * Stands in for the sleeping host: it answers ARP requests, IPv6 neighbour solicitations and
 * group-key messages, and sends keepalive frames on a simulated clock. A sleep starts with begin,
 * which clears everything; the block, ARP, NS and keepalive calls then load the state. Hearing
 * frames and passing time have an effect only while the chip is armed. Replies collect in sent,
 * and the counters, reasons and new group key are read back afterwards. The exported functions
 * from begin on take the lock, and the struct's own methods rely on it being held.
 */
#include "sim/sim_wow_offload.h"
#include <algorithm>
#include <cstring>
#include <mutex>
#include "sim/sim_eapol.h"
#include "sim/sim_wow.h"

namespace {

constexpr UCHAR kSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
constexpr ULONG HDR = 24, SNAP = 8;
constexpr USHORT ETHERTYPE_ARP = 0x0806;
constexpr ULONG ARP_LEN = 28;
constexpr USHORT ETHERTYPE_IPV6 = 0x86DD;
constexpr ULONG NS_LEN = 84, IPV6_HDR = 40, ICMP6_NS_LEN = 24;
constexpr UCHAR IPPROTO_ICMP6 = 58, ICMP6_NS = 135, ICMP6_NA = 136;

USHORT be16(const UCHAR *p) { return static_cast<USHORT>(p[0] << 8 | p[1]); }

bool zero16(const UCHAR *a)
{
    static const UCHAR z[16] = {};
    return std::memcmp(a, z, 16) == 0;
}

// The ICMPv6 checksum over the pseudo-header and the message.
USHORT icmp6_sum(const UCHAR *src, const UCHAR *dst, const UCHAR *msg, ULONG n)
{
    // Used both ways: over a message that already carries a correct checksum the result is 0, and
    // over one whose checksum field is zero it is the value to store.
    ULONG sum = 0;
    auto add = [&](const UCHAR *p, ULONG len) {
        for (ULONG i = 0; i + 1 < len; i += 2)
            sum += static_cast<ULONG>(p[i] << 8 | p[i + 1]);
        // An odd last byte counts as the high half of a word whose low half is zero.
        if (len & 1)
            sum += static_cast<ULONG>(p[len - 1] << 8);
    };
    add(src, 16);
    add(dst, 16);
    sum += n;
    sum += IPPROTO_ICMP6;
    add(msg, n);
    // One fold may not be enough: 0x2FFFE folds to 0x10000, and only the second fold gives 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<USHORT>(~sum);
}

struct keepalive {
    bool in_use = false;
    // due_s is a point on the slept_s clock, not a time left.
    ULONG period_s = 0, due_s = 0;
    std::vector<UCHAR> frame;
};

} // namespace

struct sim_wow_offload {
    std::mutex lock;
    sim_chip *chip;
    UCHAR own[6], bssid[6];
    UCHAR kck[16]{}, kek[16]{};
    // The highest replay counter accepted so far; a group message must exceed it.
    ULONGLONG replay = 0;
    ULONGLONG tsc = 0;
    // The next 12-bit sequence number to use, not the last one used.
    USHORT seq = 0;
    bool have_block = false;
    // As read below: in-use word at 0, remote IPv4 address at 12, host address at 16, host MAC at
    // 20.
    UCHAR arp[2][ARP_LEN]{};
    // As read below: in-use word at 0, remote address at 12, solicited-node address at 28, MAC at
    // 44, and two host addresses at 52 and 68.
    UCHAR ns[2][NS_LEN]{};
    keepalive ka[2];
    ULONG slept_s = 0;
    ULONG reasons = 0;
    bool have_gtk = false;
    UCHAR gtk_index = 0;
    std::vector<UCHAR> gtk;
    std::vector<std::vector<UCHAR>> sent;

    void wipe_keys()
    {
        // Writing through volatile keeps the compiler from dropping stores to memory that is not
        // read again.
        volatile UCHAR *v = kck;
        for (size_t i = 0; i < sizeof kck; ++i)
            v[i] = 0;
        v = kek;
        for (size_t i = 0; i < sizeof kek; ++i)
            v[i] = 0;
        // Overwritten before clear, which would leave the old bytes in the buffer.
        for (UCHAR &b : gtk)
            reinterpret_cast<volatile UCHAR &>(b) = 0;
        gtk.clear();
        have_gtk = false;
    }

    // A data frame to the access point, from us, with this payload behind
    // the LLC/SNAP header.
    // The next sequence number into a frame the firmware sends.
    void stamp(std::vector<UCHAR> &f)
    {
        if (f.size() >= HDR) {
            // The low four bits of this field are the fragment number, left at 0: sequence number
            // 0x123 is stored as 0x30, 0x12.
            f[22] = static_cast<UCHAR>(seq << 4);
            f[23] = static_cast<UCHAR>(seq >> 4);
        }
        // Wraps from 0xFFF to 0.
        seq = static_cast<USHORT>((seq + 1) & 0xFFF);
    }

    std::vector<UCHAR> to_ap(const UCHAR *dest, USHORT ethertype, const std::vector<UCHAR> &payload)
    {
        std::vector<UCHAR> f(HDR + SNAP + payload.size(), 0);
        f[0] = 0x08;
        f[1] = 0x01; // to the distribution system
        // The access point is the receiver, we are the transmitter, and the third address names
        // the final destination it forwards to.
        std::memcpy(&f[4], bssid, 6);
        std::memcpy(&f[10], own, 6);
        std::memcpy(&f[16], dest, 6);
        std::copy(kSnap, kSnap + 6, f.begin() + HDR);
        f[HDR + 6] = static_cast<UCHAR>(ethertype >> 8);
        f[HDR + 7] = static_cast<UCHAR>(ethertype);
        std::copy(payload.begin(), payload.end(), f.begin() + HDR + SNAP);
        stamp(f);
        return f;
    }

    bool arp_request(const UCHAR *src, const UCHAR *a)
    {
        // Ethernet over IPv4, a request.
        if (be16(a) != 1 || be16(a + 2) != 0x0800 || a[4] != 6 || a[5] != 4 || be16(a + 6) != 1)
            return false;
        // These offsets need the 28 bytes that sim_wow_offload_hear checks before calling.
        const UCHAR *sha = a + 8, *spa = a + 14, *tpa = a + 24;
        for (const UCHAR *e : {arp[0], arp[1]}) {
            ULONG in_use;
            std::memcpy(&in_use, e, 4);
            static const UCHAR any[4] = {};
            const UCHAR *remote = e + 12, *host = e + 16;
            if (!in_use || std::memcmp(tpa, host, 4) != 0 ||
                (std::memcmp(remote, any, 4) != 0 && std::memcmp(remote, spa, 4) != 0))
                continue;
            std::vector<UCHAR> r(ARP_LEN);
            // The type and length fields can be copied, as they just passed the check above.
            std::memcpy(r.data(), a, 6);
            r[6] = 0;
            r[7] = 2; // reply
            // The roles swap: the host's MAC and address become the sender, and the asker becomes
            // the target.
            std::memcpy(&r[8], e + 20, 6);
            std::memcpy(&r[14], host, 4);
            std::memcpy(&r[18], sha, 6);
            std::memcpy(&r[24], spa, 4);
            sent.push_back(to_ap(src, ETHERTYPE_ARP, r));
            return true;
        }
        return false;
    }

    // A neighbour solicitation for one of the host's IPv6 addresses is
    // answered with a solicited advertisement carrying the host's MAC; one
    // from an unspecified source (address check) is answered to all nodes.
    bool neighbour_solicitation(const UCHAR *src, const UCHAR *ip, ULONG n)
    {
        // The length check covers the fixed header and the smallest solicitation, so the reads
        // below stay inside the packet. A hop limit of 255 shows that no router forwarded it.
        // ICMPv6 must follow the header directly, so a packet with extension headers is left
        // unanswered.
        if (n < IPV6_HDR + ICMP6_NS_LEN || (ip[0] >> 4) != 6 || ip[6] != IPPROTO_ICMP6 || ip[7] != 255)
            return false;
        // The checksum runs over this length rather than n, so trailing bytes after the packet do
        // not spoil it.
        const ULONG plen = be16(ip + 4);
        if (plen < ICMP6_NS_LEN || plen > n - IPV6_HDR)
            return false;
        const UCHAR *sip = ip + 8, *dip = ip + 24, *icmp = ip + IPV6_HDR;
        if (icmp[0] != ICMP6_NS || icmp[1] != 0 || icmp6_sum(sip, dip, icmp, plen) != 0)
            return false;
        const UCHAR *target = icmp + 8;
        for (const UCHAR *e : {ns[0], ns[1]}) {
            ULONG in_use;
            std::memcpy(&in_use, e, 4);
            const UCHAR *remote = e + 12, *solicited = e + 28, *mac = e + 44;
            const UCHAR *t0 = e + 52, *t1 = e + 68;
            // An all-zero second address means the entry holds only one; without that test it
            // would match a target of all zeros.
            const bool ours = std::memcmp(target, t0, 16) == 0 || (!zero16(t1) && std::memcmp(target, t1, 16) == 0);
            if (!in_use || !ours || (!zero16(remote) && std::memcmp(remote, sip, 16) != 0) ||
                (std::memcmp(dip, solicited, 16) != 0 && std::memcmp(dip, target, 16) != 0))
                continue;
            // The unspecified source cannot be replied to, so both the IPv6 and the MAC
            // destination switch to all nodes.
            const bool dad = zero16(sip);
            static const UCHAR all_nodes[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            static const UCHAR all_nodes_mac[6] = {0x33, 0x33, 0, 0, 0, 1};
            const UCHAR *to = dad ? all_nodes : sip;
            constexpr ULONG NA_LEN = 32; // header, target, target link-layer option
            std::vector<UCHAR> r(IPV6_HDR + NA_LEN, 0);
            r[0] = 0x60;
            r[5] = NA_LEN;
            r[6] = IPPROTO_ICMP6;
            r[7] = 255;
            std::memcpy(&r[8], target, 16);
            std::memcpy(&r[24], to, 16);
            UCHAR *na = &r[IPV6_HDR];
            na[0] = ICMP6_NA;
            na[4] = dad ? 0x20 : 0x60; // solicited unless an address check, override
            std::memcpy(na + 8, target, 16);
            na[24] = 2; // target link-layer address
            na[25] = 1;
            std::memcpy(na + 26, mac, 6);
            // Must come after the other fields are filled in and while the two checksum bytes are
            // still zero.
            const USHORT sum = icmp6_sum(&r[8], &r[24], na, NA_LEN);
            na[2] = static_cast<UCHAR>(sum >> 8);
            na[3] = static_cast<UCHAR>(sum);
            sent.push_back(to_ap(dad ? all_nodes_mac : src, ETHERTYPE_IPV6, r));
            return true;
        }
        return false;
    }

    // Group-key message 1: checked, its key taken, message 2 sent. One that
    // fails a check cannot be answered: the host must wake for it.
    bool group_message(const UCHAR *src, const UCHAR *p, ULONG n)
    {
        // False means the message was not handled here; true means it was consumed, even when it
        // was dropped as a replay or only recorded as a failure.
        sim_eapol_key k;
        if (!have_block || !sim_eapol_key_parse(p, n, &k))
            return false;
        const USHORT want = SIM_KEYINFO_SECURE | SIM_KEYINFO_MIC | SIM_KEYINFO_ACK | SIM_KEYINFO_ENCRYPTED;
        if ((k.key_info & SIM_KEYINFO_PAIRWISE) || (k.key_info & want) != want)
            return false;
        std::vector<UCHAR> frame(p, p + n);
        // Unwrapping yields 8 bytes less than it is given; the size test keeps short key data from
        // wrapping the subtraction.
        std::vector<UCHAR> plain(k.data.size() >= 8 ? k.data.size() - 8 : 0);
        UCHAR keyid = 0;
        std::vector<UCHAR> key;
        // A replayed message is dropped, as awake.
        if (k.replay <= replay)
            return true;
        // The order matters: the MIC is checked before anything is decrypted, and the length tests
        // come before the unwrap that depends on them. The 32-byte limit is what lets
        // sim_wow_offload_group_key copy the key into its fixed buffer.
        if (!sim_eapol_mic_check(kck, frame) || k.data.size() < 24 || k.data.size() % 8 ||
            !sim_aes_unwrap(kek, k.data.data(), k.data.size(), plain.data()) ||
            !sim_eapol_find_gtk(plain, &keyid, &key) || key.size() > 32) {
            reasons |= SIM_WOW_REASON_REKEY_FAIL;
            return true;
        }
        // Advanced only after all checks pass, so a damaged message does not use up its number and
        // a correct one with the same counter is still accepted.
        replay = k.replay;
        gtk = key;
        gtk_index = keyid;
        have_gtk = true;
        reasons |= SIM_WOW_REASON_REKEY;
        sim_eapol_key m2;
        // Message 2 repeats the version bits and the replay counter of message 1, but leaves out
        // the ACK bit, since it expects no answer.
        m2.key_info = static_cast<USHORT>((k.key_info & SIM_KEYINFO_VERSION_MASK) | SIM_KEYINFO_SECURE |
                                          SIM_KEYINFO_MIC);
        m2.replay = k.replay;
        std::vector<UCHAR> out = sim_eapol_key_build(m2);
        // Set last, on the finished frame, because a later change to the bytes would make the MIC
        // wrong.
        sim_eapol_mic_set(kck, out);
        sent.push_back(to_ap(src, SIM_ETHERTYPE_EAPOL, out));
        // The unwrapped data contains the group key, so it is overwritten before the vector frees
        // it.
        for (UCHAR &b : plain)
            reinterpret_cast<volatile UCHAR &>(b) = 0;
        return true;
    }
};

sim_wow_offload *sim_wow_offload_create(sim_chip *chip, const UCHAR own_mac[6], const UCHAR bssid[6])
{
    auto *o = new sim_wow_offload;
    // Kept but not owned: destroy does not free the chip, which must outlive this object.
    o->chip = chip;
    std::memcpy(o->own, own_mac, 6);
    std::memcpy(o->bssid, bssid, 6);
    return o;
}

void sim_wow_offload_destroy(sim_wow_offload *o)
{
    if (o)
        o->wipe_keys();
    delete o;
}

void sim_wow_offload_begin(sim_wow_offload *o)
{
    std::lock_guard<std::mutex> g(o->lock);
    o->wipe_keys();
    o->replay = 0;
    o->tsc = 0;
    o->seq = 0;
    // The key block must therefore be loaded after begin; until then group messages are not
    // handled and sim_wow_offload_result writes nothing.
    o->have_block = false;
    std::memset(o->arp, 0, sizeof o->arp);
    std::memset(o->ns, 0, sizeof o->ns);
    o->ka[0] = o->ka[1] = keepalive{};
    o->slept_s = 0;
    o->reasons = 0;
    o->sent.clear();
}

void sim_wow_offload_block(sim_wow_offload *o, const UCHAR *block, ULONG length)
{
    std::lock_guard<std::mutex> g(o->lock);
    // A null or short block is ignored and leaves the earlier state in place.
    if (!block || length < SIM_WOW_BLOCK_REPLAY + 8)
        return;
    std::memcpy(o->kck, block + SIM_WOW_BLOCK_KCK, 16);
    std::memcpy(o->kek, block + SIM_WOW_BLOCK_KEK, 16);
    // Each counter is two 32-bit words, low word first: lo = 5 and hi = 1 give 0x100000005.
    ULONG lo, hi;
    std::memcpy(&lo, block + SIM_WOW_BLOCK_REPLAY, 4);
    std::memcpy(&hi, block + SIM_WOW_BLOCK_REPLAY + 4, 4);
    o->replay = lo | static_cast<ULONGLONG>(hi) << 32;
    // A block that ends before these fields is still accepted; seq and tsc then keep the values
    // they had.
    if (length >= SIM_WOW_BLOCK_TSC + 8) {
        ULONG seq;
        std::memcpy(&seq, block + SIM_WOW_BLOCK_TXSEQ, 4);
        o->seq = static_cast<USHORT>(seq & 0xFFF);
        std::memcpy(&lo, block + SIM_WOW_BLOCK_TSC, 4);
        std::memcpy(&hi, block + SIM_WOW_BLOCK_TSC + 4, 4);
        o->tsc = lo | static_cast<ULONGLONG>(hi) << 32;
    }
    o->have_block = true;
}

void sim_wow_offload_arp(sim_wow_offload *o, ULONG n, const UCHAR *entry, ULONG length)
{
    std::lock_guard<std::mutex> g(o->lock);
    if (n < 2 && entry && length >= ARP_LEN)
        std::memcpy(o->arp[n], entry, ARP_LEN);
}

void sim_wow_offload_ns(sim_wow_offload *o, ULONG n, const UCHAR *entry, ULONG length)
{
    std::lock_guard<std::mutex> g(o->lock);
    if (n < 2 && entry && length >= NS_LEN)
        std::memcpy(o->ns[n], entry, NS_LEN);
}

void sim_wow_offload_keepalive(sim_wow_offload *o, ULONG slot, ULONG in_use, ULONG value, ULONG length,
                               const UCHAR *frame)
{
    std::lock_guard<std::mutex> g(o->lock);
    if (slot >= 2)
        return;
    keepalive &k = o->ka[slot];
    // A slot with a zero period, or without frame bytes, counts as unused.
    k.in_use = in_use && value && frame && length;
    k.period_s = value;
    k.due_s = value;
    // An unused slot gets an empty range, so its frame pointer is never read.
    k.frame.assign(frame, frame + (k.in_use ? length : 0));
}

void sim_wow_offload_end(sim_wow_offload *o)
{
    std::lock_guard<std::mutex> g(o->lock);
    // Only the keepalives stop; keys, counters, reasons and sent frames stay readable until the
    // next begin.
    o->ka[0].in_use = o->ka[1].in_use = false;
}

bool sim_wow_offload_hear(sim_wow_offload *o, const UCHAR *f, ULONG length)
{
    std::lock_guard<std::mutex> g(o->lock);
    // The minimum length covers the MAC and LLC/SNAP headers, so the fixed offsets read below are
    // in bounds.
    if (!sim_wow_armed(o->chip) || length < HDR + SNAP)
        return false;
    // A data frame from the access point to us or to a group.
    if ((f[0] & 0x0C) != 0x08 || (f[0] & 0xF0) != 0 || (f[1] & 3) != 2 ||
        (std::memcmp(f + 4, o->own, 6) != 0 && !(f[4] & 1)) ||
        std::memcmp(f + 10, o->bssid, 6) != 0 || std::memcmp(f + HDR, kSnap, 6) != 0)
        return false;
    const USHORT type = be16(f + HDR + 6);
    // In a frame from the access point the third address is the original sender, and replies are
    // addressed to it.
    const UCHAR *src = f + 16, *p = f + HDR + SNAP;
    const ULONG n = length - HDR - SNAP;
    if (type == ETHERTYPE_ARP)
        return n >= ARP_LEN && o->arp_request(src, p);
    if (type == ETHERTYPE_IPV6)
        return o->neighbour_solicitation(src, p, n);
    if (type == SIM_ETHERTYPE_EAPOL)
        return o->group_message(src, p, n);
    return false;
}

void sim_wow_offload_sleep_for(sim_wow_offload *o, ULONG seconds)
{
    std::lock_guard<std::mutex> g(o->lock);
    if (!sim_wow_armed(o->chip))
        return;
    // Stepped one second at a time so that frames of both slots are sent, and numbered, in time
    // order. With a period of 30, sleeping 90 seconds sends at 30, 60 and 90.
    for (ULONG s = 0; s < seconds; ++s) {
        ++o->slept_s;
        for (keepalive &k : o->ka)
            if (k.in_use && o->slept_s >= k.due_s) {
                // The copy is stamped, so the stored frame stays as the host gave it.
                std::vector<UCHAR> f = k.frame;
                o->stamp(f);
                o->sent.push_back(f);
                k.due_s += k.period_s;
            }
    }
}

std::vector<std::vector<UCHAR>> sim_wow_offload_sent(sim_wow_offload *o)
{
    std::lock_guard<std::mutex> g(o->lock);
    return o->sent;
}

ULONG sim_wow_offload_reasons(sim_wow_offload *o)
{
    std::lock_guard<std::mutex> g(o->lock);
    return o->reasons;
}

void sim_wow_offload_result(sim_wow_offload *o, UCHAR *out, ULONG which)
{
    std::lock_guard<std::mutex> g(o->lock);
    if (!out || !o->have_block)
        return;
    // 0 and 1 write eight bytes, low word first, and 2 writes four, so out must have that room;
    // another value writes nothing. The replay counter includes group messages accepted during
    // sleep, while tsc comes back as it was loaded.
    if (which == 0 || which == 1) {
        const ULONGLONG v = which == 0 ? o->replay : o->tsc;
        const ULONG lo = static_cast<ULONG>(v), hi = static_cast<ULONG>(v >> 32);
        std::memcpy(out, &lo, 4);
        std::memcpy(out + 4, &hi, 4);
    } else if (which == 2) {
        const ULONG seq = o->seq;
        std::memcpy(out, &seq, 4);
    }
}

bool sim_wow_offload_group_key(sim_wow_offload *o, ULONG *index, UCHAR material[32])
{
    std::lock_guard<std::mutex> g(o->lock);
    // Without a new key, index and material are left untouched.
    if (!o->have_gtk)
        return false;
    *index = o->gtk_index;
    // Cleared first because the key may be shorter than the buffer: a 16-byte key leaves the upper
    // 16 bytes zero.
    std::memset(material, 0, 32);
    std::memcpy(material, o->gtk.data(), o->gtk.size());
    return true;
}
