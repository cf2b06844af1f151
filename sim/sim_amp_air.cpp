// The scripted peer AMP on the simulated air.
#include "sim/sim_amp_air.h"
#include <cstdio>
#include <cstring>
#include "sim/sim_crypto.h"

// Puts a scripted AMP peer on the simulated air, both as a small network that the remote can find
// and join and as a station that joins the remote's. Adapter frames enter through amp_hear, which
// hands management frames to the discovery and association exchange and data frames to the AMP
// peer's own logic, removing and adding CCMP around it. Replies collect in the outbox under the
// lock and are swapped out and transmitted after it is released. The air and the AMP peer are
// borrowed pointers, so both must outlive this object.
struct sim_amp_air {
    sim_air *air = nullptr;
    sim_amp_peer *peer = nullptr;
    int index = -1;
    UCHAR channel = 0;
    std::mutex lock;
    sim_amp_air_stats stats{};
    bool remote_protects = false; // the joining AMP sends under CCMP
    bool joining = false;         // joining the remote's network
    bool joined = false;
    // Packet number of the last protected frame sent. It is incremented before use, so the first
    // frame carries 1 and no number repeats under the key.
    ULONGLONG pn = 0;
    USHORT mgmt_seq = 0;
    // Frames made under the lock, put on the air once it is released: the
    // thread that transmits may deliver the answers to this peer too.
    std::vector<std::vector<UCHAR>> outbox;
};

namespace {

// Rates element body, in 500 kb/s units with the top bit marking a basic rate.
constexpr UCHAR RATES[] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
// RSN: CCMP group and pairwise ciphers, PSK key management (the AMP key).
constexpr UCHAR RSN_BODY[20] = {0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
                                0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
constexpr ULONG CCMP_TYPE = 6;
// Three addresses, control fields and sequence control take 24 octets and the fourth address 6
// more; there is no QoS control field.
constexpr ULONG FOUR_ADDR_HDR = 30;

const UCHAR BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Starts a management frame with its 24-octet header. Without a bssid the peer speaks for its own
// network; joining passes the remote's address instead.
std::vector<UCHAR> mgmt(sim_amp_air *a, UCHAR subtype, const UCHAR *da, const UCHAR *bssid = nullptr)
{
    std::vector<UCHAR> f(24, 0);
    f[0] = subtype;
    std::memcpy(&f[4], da, 6);
    std::memcpy(&f[10], a->peer->addr, 6);
    std::memcpy(&f[16], bssid ? bssid : a->peer->addr, 6);
    // The low 4 bits are the fragment number, so sequence 1 is stored as 0x0010 and sequence 4096
    // wraps to 0.
    const USHORT sc = static_cast<USHORT>(a->mgmt_seq++ << 4);
    f[22] = static_cast<UCHAR>(sc);
    f[23] = static_cast<UCHAR>(sc >> 8);
    return f;
}

// The length field is one octet, so n must not exceed 255.
void put_ie(std::vector<UCHAR> &f, UCHAR id, const void *v, size_t n)
{
    f.push_back(id);
    f.push_back(static_cast<UCHAR>(n));
    const auto *p = static_cast<const UCHAR *>(v);
    f.insert(f.end(), p, p + n);
}

// Only queues the frame. The caller must hold the lock and later swap the outbox out for transmit.
void send(sim_amp_air *a, std::vector<UCHAR> f) { a->outbox.push_back(std::move(f)); }

// What the peer made while it held its lock; called without it.
void transmit(sim_amp_air *a, std::vector<std::vector<UCHAR>> frames)
{
    for (std::vector<UCHAR> &f : frames) {
        sim_air_frame out;
        out.bytes = std::move(f);
        out.sender = a->index;
        sim_air_transmit(a->air, out);
    }
}

// The pairwise key holds two 16-octet handshake keys before the temporal key, hence offset 32.
sim_keycache_entry tk_entry(const sim_amp_peer &p)
{
    sim_keycache_entry e{};
    e.valid = true;
    e.type = CCMP_TYPE;
    e.key_len = 16;
    std::memcpy(e.key, p.ptk + 32, 16);
    return e;
}

// An AMP frame of the peer onto the air, under CCMP once the joining AMP
// protects its own.
void send_amp(sim_amp_air *a, std::vector<UCHAR> f)
{
    if (a->remote_protects && a->peer->keys) {
        const ULONGLONG pn = ++a->pn;
        // The CCMP header splits the 48-bit packet number around a reserved octet and the key
        // octet, where 0x20 flags the extended IV with key id 0. Number 0x0102 gives 02 01 00 20
        // 00 00 00 00.
        const UCHAR hdr[8] = {static_cast<UCHAR>(pn), static_cast<UCHAR>(pn >> 8), 0, 0x20,
                              static_cast<UCHAR>(pn >> 16), static_cast<UCHAR>(pn >> 24),
                              static_cast<UCHAR>(pn >> 32), static_cast<UCHAR>(pn >> 40)};
        // The protected bit is set and the CCMP header inserted before encrypting, since the
        // cipher works on the finished layout. If encryption fails the frame is dropped, though
        // its packet number stays used.
        f[1] |= 0x40;
        f.insert(f.begin() + FOUR_ADDR_HDR, hdr, hdr + 8);
        if (!sim_crypto_encrypt(tk_entry(*a->peer), f, FOUR_ADDR_HDR, false))
            return;
        ++a->stats.protected_out;
    }
    send(a, std::move(f));
}

// The first SSID element decides: an empty one is a wildcard and matches. The loop condition
// checks that an element's header and body both fit, so a truncated element ends the search with
// no match.
bool ssid_matches(sim_amp_air *a, const UCHAR *ies, size_t n)
{
    const std::string mine = sim_amp_air_ssid(*a->peer);
    for (size_t i = 0; i + 2 <= n && i + 2 + ies[i + 1] <= n; i += 2 + ies[i + 1])
        if (ies[i] == 0)
            return ies[i + 1] == 0 || std::string(reinterpret_cast<const char *>(ies + i + 2), ies[i + 1]) == mine;
    return false;
}

// Relies on amp_hear having checked for 24 octets. Probe requests are answered for any sender;
// everything after them must come from the configured remote and be addressed to this peer.
void hear_mgmt(sim_amp_air *a, const std::vector<UCHAR> &f)
{
    const UCHAR subtype = f[0];
    const UCHAR *sa = &f[10];
    const bool toMe = std::memcmp(&f[4], a->peer->addr, 6) == 0;
    if (subtype == 0x40 && (toMe || std::memcmp(&f[4], BROADCAST, 6) == 0) &&
        ssid_matches(a, f.data() + 24, f.size() - 24)) {
        std::vector<UCHAR> r = mgmt(a, 0x50, sa);
        const UCHAR fixed[12] = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x00};
        r.insert(r.end(), fixed, fixed + 12);
        const std::string ssid = sim_amp_air_ssid(*a->peer);
        put_ie(r, 0, ssid.data(), ssid.size());
        put_ie(r, 1, RATES, sizeof RATES);
        put_ie(r, 3, &a->channel, 1);
        ++a->stats.probes_answered;
        send(a, std::move(r));
        return;
    }
    if (!toMe || std::memcmp(sa, a->peer->remote, 6) != 0)
        return;
    // Answers of the remote's network while the peer joins it.
    if (a->joining && subtype == 0xB0 && f.size() >= 30 && f[26] == 2 && f[28] == 0 && f[29] == 0) {
        std::vector<UCHAR> r = mgmt(a, 0x00, a->peer->remote, a->peer->remote);
        const UCHAR fixed[4] = {0x01, 0x00, 10, 0}; // ESS, listen interval 10
        r.insert(r.end(), fixed, fixed + 4);
        const std::string ssid = sim_amp_air_ssid_of(a->peer->remote);
        put_ie(r, 0, ssid.data(), ssid.size());
        put_ie(r, 1, RATES, sizeof RATES);
        put_ie(r, 48, RSN_BODY, sizeof RSN_BODY);
        ++a->stats.auths;
        send(a, std::move(r));
        return;
    }
    if (a->joining && subtype == 0x10 && f.size() >= 30) {
        // Only status 0 completes the join; any other status leaves both flags as they were.
        if (f[26] == 0 && f[27] == 0) {
            a->joined = true;
            a->joining = false;
            ++a->stats.assocs;
        }
        return;
    }
    if (subtype == 0xB0 && f.size() >= 30 && f[24] == 0 && f[25] == 0 && f[26] == 1 && f[27] == 0) {
        std::vector<UCHAR> r = mgmt(a, 0xB0, sa);
        const UCHAR body[6] = {0, 0, 2, 0, 0, 0}; // open system, sequence 2, success
        r.insert(r.end(), body, body + 6);
        ++a->stats.auths;
        send(a, std::move(r));
    } else if (subtype == 0x00 && f.size() >= 28) {
        std::vector<UCHAR> r = mgmt(a, 0x10, sa);
        const UCHAR body[6] = {0x01, 0x00, 0, 0, 0x01, 0xC0}; // ESS, success, association id 1
        r.insert(r.end(), body, body + 6);
        put_ie(r, 1, RATES, sizeof RATES);
        ++a->stats.assocs;
        send(a, std::move(r));
    }
}

// Takes the frame by value because decryption and stripping change it. Both DS bits must be set,
// which marks the four-address format.
void hear_data(sim_amp_air *a, std::vector<UCHAR> f)
{
    if (f.size() < FOUR_ADDR_HDR || (f[1] & 0x03) != 0x03 || std::memcmp(&f[4], a->peer->addr, 6) != 0)
        return;
    if (f[1] & 0x40) {
        // The size check ensures that the 8-octet CCMP header and 8-octet MIC are both there to
        // strip.
        if (!a->peer->keys || sim_crypto_decrypt(tk_entry(*a->peer), f, FOUR_ADDR_HDR) != 0 ||
            f.size() < FOUR_ADDR_HDR + 16) {
            ++a->stats.decrypt_errors;
            return;
        }
        f.erase(f.end() - 8, f.end());
        f.erase(f.begin() + FOUR_ADDR_HDR, f.begin() + FOUR_ADDR_HDR + 8);
        // The AMP logic then sees the frame as if it had come unprotected.
        f[1] &= static_cast<UCHAR>(~0x40);
        // Set before the frame is processed, so even the answers to the first protected frame go
        // out protected.
        a->remote_protects = true;
        ++a->stats.protected_in;
    }
    ++a->stats.amp_frames_in;
    for (std::vector<uint8_t> &answer : sim_amp_peer_receive(*a->peer, f.data(), f.size()))
        send_amp(a, std::move(answer));
}

void amp_hear(void *ctx, sim_air *, const sim_air_frame &fr)
{
    auto *a = static_cast<sim_amp_air *>(ctx);
    // Frames from other scripted peers are ignored, and 24 octets guarantee the header fields that
    // the handlers read.
    if (fr.sender != -1 || fr.bytes.size() < 24)
        return;
    std::vector<std::vector<UCHAR>> out;
    {
        std::lock_guard<std::mutex> g(a->lock);
        const UCHAR type = fr.bytes[0] & 0x0C;
        if (type == 0x00)
            hear_mgmt(a, fr.bytes);
        else if (type == 0x08)
            hear_data(a, fr.bytes);
        // Taking the queue while still locked gives each frame to exactly one transmitting thread.
        out.swap(a->outbox);
    }
    transmit(a, std::move(out));
}

// Ten octets reach the end of the receiver address, the only field needed to claim a frame.
bool amp_ack(void *ctx, const UCHAR *frame, size_t len)
{
    auto *a = static_cast<sim_amp_air *>(ctx);
    return len >= 10 && std::memcmp(frame + 4, a->peer->addr, 6) == 0;
}

} // namespace

std::string sim_amp_air_ssid_of(const UCHAR a[6])
{
    // Four octets of prefix, twelve hex digits, five dashes and the terminator make exactly 22.
    char s[22];
    std::snprintf(s, sizeof s, "AMP-%02x-%02x-%02x-%02x-%02x-%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return s;
}

std::string sim_amp_air_ssid(const sim_amp_peer &p) { return sim_amp_air_ssid_of(p.addr); }

void sim_amp_air_join(sim_amp_air *a)
{
    std::vector<std::vector<UCHAR>> out;
    {
        std::lock_guard<std::mutex> g(a->lock);
        // Set before the request goes out, because the remote's answer may be heard before
        // transmit returns.
        a->joining = true;
        a->joined = false;
        std::vector<UCHAR> r = mgmt(a, 0xB0, a->peer->remote, a->peer->remote);
        const UCHAR body[6] = {0, 0, 1, 0, 0, 0}; // open system, sequence 1
        r.insert(r.end(), body, body + 6);
        send(a, std::move(r));
        out.swap(a->outbox);
    }
    transmit(a, std::move(out));
}

bool sim_amp_air_joined(sim_amp_air *a)
{
    std::lock_guard<std::mutex> g(a->lock);
    return a->joined;
}

sim_amp_air *sim_amp_air_create(sim_air *air, sim_amp_peer *peer, UCHAR channel, USHORT freq)
{
    auto *a = new sim_amp_air;
    a->air = air;
    a->peer = peer;
    a->channel = channel;
    a->index = sim_air_add_peer(air, amp_hear, a);
    sim_air_set_peer_freq(air, a->index, freq);
    sim_air_set_peer_acker(air, a->index, amp_ack, a);
    return a;
}

void sim_amp_air_destroy(sim_amp_air *a)
{
    if (!a)
        return;
    // Removal comes first because it waits for a hearing in progress to end; deleting earlier
    // could free the object under amp_hear. Do not call this from inside a hearing, where that
    // wait does not apply.
    sim_air_remove_peer(a->air, a->index);
    delete a;
}

sim_amp_air_stats sim_amp_air_get_stats(sim_amp_air *a)
{
    std::lock_guard<std::mutex> g(a->lock);
    return a->stats;
}

// Sends a frame the peer starts itself, under the same protection rule as its answers. The lock
// also covers building the frame, so it cannot interleave with a hearing that uses the same peer
// state.
void sim_amp_air_send(sim_amp_air *a, uint16_t protocol, const uint8_t *payload, size_t len)
{
    std::vector<std::vector<UCHAR>> out;
    {
        std::lock_guard<std::mutex> g(a->lock);
        send_amp(a, sim_amp_peer_frame(*a->peer, protocol, payload, len));
        out.swap(a->outbox);
    }
    transmit(a, std::move(out));
}
