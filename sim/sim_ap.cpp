// The scripted access point: frames built and read from the 802.11 formats.
#include "sim/sim_ap.h"
#include "sim/sim_ap_gas.h"
#include "sim/sim_ap_iapp.h"
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <cstring>
#include <mutex>
#include <set>
#include "platform/control.h"
#include "platform/ke.h"
#include "sim/sim_ap_rsn.h"
#include "sim/sim_crypto.h"

namespace {

// One station the access point knows.
struct ap_station {
    UCHAR mac[6];
    bool authed = false;
    bool assoc = false;
    // 0 until the first successful association; the station then keeps its number through later
    // ones.
    USHORT aid = 0;
    // Set when a challenge goes out and cleared by the next sequence 3, whether it matched or not,
    // so each challenge serves one attempt.
    bool challenge_set = false;
    std::array<UCHAR, 128> challenge{};
    // Set with the key by sim_ap_set_pairwise_key(); until then the station's protected management
    // frames other than authentication cannot be opened.
    bool has_tk = false;
    UCHAR tk[16]{};
    // The last packet number used. It is raised before each use, so the first frame under a new
    // key carries 1.
    ULONGLONG tx_pn = 0;
    // The rates its last accepted (re)association request offered: legacy
    // rates in 500 kb/s units, and the MCS of its HT capabilities.
    std::vector<UCHAR> legacy;
    std::vector<UCHAR> mcs;
};

// Caps the heard and the violation texts separately. The violation counter in the statistics goes
// on counting past it.
constexpr size_t kHeardLimit = 20000;

// A station's power-save state as the access point tracks it from the PM
// bit, and the frames held for it while it dozes.
struct ap_ps_station {
    // Kept apart from ap_station: an entry is made by the first frame with the PM bit set, whether
    // or not the sender is associated.
    UCHAR mac[6];
    bool dozing = false;
    std::vector<std::vector<UCHAR>> held; // with their rate codes in held_rate
    // Runs parallel to held: entry i is the rate of frame i, so both must be filled, emptied and
    // swapped together.
    std::vector<UCHAR> held_rate;
};

} // namespace

struct sim_ap {
    sim_air *air = nullptr;
    sim_ap_config cfg;
    std::vector<UCHAR> last_assoc_elements; // of the last (re)association request heard
    // The handle the air gave this access point. It marks the frames it sends, names it when it is
    // retuned and removes it at the end.
    int index = -1;
    // Guards the state that changes while frames are heard. It is not recursive, and take_seq(),
    // ap_header(), ap_send(), send_robust() and sim_ap_rssi() take it themselves, so they must be
    // called without it. The element builders, the station lookups, the note functions and those
    // named _locked expect the caller to hold it.
    std::mutex lock;
    // The next sequence number, 0 to 4095; shifted left by 4 when it goes into a header.
    USHORT seq = 0;
    sim_ap_stats stats{};
    sim_ap_data_form echo_form{};
    // When off, requests are still parsed and logged but get no reply.
    bool answering = true;
    // When on, sim_ap_beacon() returns before it changes anything, so the sequence number, the
    // DTIM count and a pending channel switch all stand still.
    bool silent = false;
    // Beacons left until the next DTIM; 0 marks the DTIM beacon itself.
    UCHAR dtim_count = 0;
    // The association IDs whose bits are set in the TIM, filled by ps_hold() and by
    // sim_ap_set_buffered().
    std::set<USHORT> buffered;
    bool mcast_buffered = false;
    bool csa_on = false;
    sim_ap_csa csa{};
    // The count the next beacon announces. The channel changes at the first beacon that finds it
    // at 0.
    UCHAR csa_count = 0;
    bool has_igtk = false;
    UCHAR igtk[16]{};
    USHORT igtk_id = 4;
    // The last IPN used; bip_sign() raises it before each frame.
    ULONGLONG ipn = 0;
    std::vector<ap_station> stas;
    USHORT next_aid = 1;
    ULONG challenge_seed = 0x2545F491;
    std::vector<std::string> heard;
    std::vector<std::string> violations;
    // Beaconing on the platform clock.
    KTIMER timer{};
    KDPC dpc{};
    bool beaconing = false;
    // Stays set once the timer has been armed, so that stopping an access point that never
    // beaconed skips the cancelling and the DPC drain.
    bool timer_used = false;
    // Power save of the stations.
    std::vector<ap_ps_station> ps;
    // Signal fading on the platform clock: from fade_from at fade_t0 to
    // fade_to fade_span later, then held.
    bool fading = false;
    CHAR fade_from = 0, fade_to = 0;
    ULONGLONG fade_t0_us = 0, fade_span_us = 0;
    // Scripted deauthentication after each association.
    USHORT drop_reason = 0;
    ULONG drop_after_ms = 0;
    // Deauthentications still to send. It goes down when one is sent, not when the timer is armed.
    ULONG drop_left = 0;
    UCHAR drop_sta[6]{};
    KTIMER drop_timer{};
    KDPC drop_dpc{};
    // True between arming and firing. The DPC sends nothing without it, so clearing it calls off a
    // timer that has already expired.
    bool drop_armed = false;
    ULONG drops_sent = 0;
    // The WPA2-PSK authenticator (rsn with a passphrase).
    sim_ap_rsn *rsn = nullptr;
    // One deauthentication at a scripted time.
    KTIMER sched_timer{};
    KDPC sched_dpc{};
    bool sched_armed = false;
    // Stays set after the first schedule, which tells sim_ap_destroy() that this timer and DPC
    // need cancelling.
    bool sched_used = false;
    bool sched_bcast = false;
    UCHAR sched_sta[6]{};
    USHORT sched_reason = 0;
    // The A-MPDU being heard: its reference number, and the sender, TID and
    // sequence numbers of its subframes to us (answered after the last).
    ULONG ba_ref = 0;
    UCHAR ba_ta[6]{};
    UCHAR ba_tid = 0;
    // In the order heard; its first entry is the start of the block ack's window. Emptied when the
    // block ack is built.
    std::vector<USHORT> ba_seqs;
};

namespace {

const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr UCHAR kLegacy1M = 0x1b;
constexpr UCHAR kLegacy6M = 0x0b;

void put16le(std::vector<UCHAR> &v, USHORT x)
{
    v.push_back(static_cast<UCHAR>(x));
    v.push_back(static_cast<UCHAR>(x >> 8));
}

USHORT rd16(const UCHAR *p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

std::string mac_text(const UCHAR *m)
{
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

bool is_group(const UCHAR *m) { return (m[0] & 1) != 0; }

// Takes the lock itself and wraps from 4095 to 0. Code that already holds the lock has to step
// ap->seq directly, as on_assoc() and sim_ap_beacon() do.
USHORT take_seq(sim_ap *ap)
{
    std::lock_guard<std::mutex> g(ap->lock);
    const USHORT s = ap->seq;
    ap->seq = static_cast<USHORT>((ap->seq + 1) & 0xFFF);
    return s;
}

// A management or data header from the AP: frame control, duration 0,
// three addresses and the AP's next sequence number.
std::vector<UCHAR> ap_header(sim_ap *ap, UCHAR fc0, UCHAR fc1, const UCHAR *a1, const UCHAR *a2, const UCHAR *a3)
{
    std::vector<UCHAR> f;
    f.push_back(fc0);
    f.push_back(fc1);
    put16le(f, 0);
    f.insert(f.end(), a1, a1 + 6);
    f.insert(f.end(), a2, a2 + 6);
    f.insert(f.end(), a3, a3 + 6);
    // The low four bits are the fragment number, left at 0.
    put16le(f, static_cast<USHORT>(take_seq(ap) << 4));
    return f;
}

bool ps_hold(sim_ap *ap, std::vector<UCHAR> &bytes, UCHAR ratecode);
void arm_drop(sim_ap *ap, const UCHAR *sta);

// The common way out for frames. The lock must be free here, since the power-save hold and the
// signal lookup both take it. The frame may be dropped, held or sent, and the caller is not told
// which.
void ap_send(sim_ap *ap, std::vector<UCHAR> bytes, UCHAR ratecode)
{
    // Data to a keyed station (or the group) goes protected; other data to
    // a station without keys does not go at all.
    if (ap->rsn && bytes.size() >= 24 && (bytes[0] & 0x0C) == 0x08 && !sim_ap_rsn_tx(ap->rsn, bytes))
        return;
    // Comes after the protection step, so a held frame is already in its final form and can later
    // go out through ps_send_now() without passing the authenticator again.
    if (ps_hold(ap, bytes, ratecode))
        return;
    sim_air_frame f;
    f.bytes = std::move(bytes);
    f.ratecode = ratecode;
    f.rssi = sim_ap_rssi(ap);
    f.sender = ap->index;
    sim_air_transmit(ap->air, std::move(f));
}

// Management frames and beacons go at the lowest basic rate of its rate
// set (the band's lowest rate when the set names none).
UCHAR mgmt_rate(const sim_ap *ap)
{
    const UCHAR code = sim_air_lowest_basic_rate(ap->cfg.rates);
    return code ? code : ap->cfg.band5 ? kLegacy6M : kLegacy1M;
}

ap_station *find_sta(sim_ap *ap, const UCHAR *mac);

// Data goes at the configured rate when one is set; else at the best rate
// of the access point's own rate set (its MCS only with HT on) that the
// station offered when it associated; group data and data to a station
// not associated go at the management rate. Called with the lock held.
UCHAR data_rate_locked(sim_ap *ap, const UCHAR *da)
{
    if (ap->cfg.ratecode)
        return ap->cfg.ratecode;
    const ap_station *s = (da[0] & 0x01) ? nullptr : find_sta(ap, da);
    if (!s || !s->assoc)
        return mgmt_rate(ap);
    std::vector<UCHAR> own_mcs;
    // Eight MCS for each stream, up to 31: two streams offer 0 to 15.
    if (ap->cfg.width != SIM_AP_NO_HT)
        for (UCHAR m = 0; m < 8 * ap->cfg.ht_streams && m < 32; ++m)
            own_mcs.push_back(m);
    // A result of 0 means the two rate sets share nothing, and the management rate is used
    // instead.
    const UCHAR r = sim_air_best_rate(ap->cfg.rates, own_mcs, s->legacy, s->mcs);
    return r ? r : mgmt_rate(ap);
}
UCHAR data_rate(sim_ap *ap, const UCHAR *da)
{
    std::lock_guard<std::mutex> g(ap->lock);
    return data_rate_locked(ap, da);
}

// Returns a pointer into ap->stas, valid only while the lock is held and get_sta() adds nobody.
ap_station *find_sta(sim_ap *ap, const UCHAR *mac)
{
    for (auto &s : ap->stas)
        if (std::memcmp(s.mac, mac, 6) == 0)
            return &s;
    return nullptr;
}

// Finds the station or adds a blank one. Adding can move the vector's storage, so station pointers
// and references taken earlier must not be used afterwards.
ap_station &get_sta(sim_ap *ap, const UCHAR *mac)
{
    if (ap_station *s = find_sta(ap, mac))
        return *s;
    ap_station s;
    std::memcpy(s.mac, mac, 6);
    ap->stas.push_back(s);
    return ap->stas.back();
}

// Called with the lock held. Once the log is full new lines are dropped and the oldest ones stay.
void note_heard(sim_ap *ap, const std::string &line)
{
    if (ap->heard.size() < kHeardLimit)
        ap->heard.push_back(line);
}

// Called with the lock held. The counter goes up even when the text no longer fits in the list.
void note_violation(sim_ap *ap, const std::string &kind, const std::string &why)
{
    ap->stats.violations++;
    if (ap->violations.size() < kHeardLimit)
        ap->violations.push_back(kind + ": " + why);
}

// ---- Elements the access point sends (built under its lock) -------------------------------------
void add_ie(std::vector<UCHAR> &f, UCHAR id, const std::vector<UCHAR> &body)
{
    f.push_back(id);
    // The length is a single octet, so a body may not exceed 255 octets.
    f.push_back(static_cast<UCHAR>(body.size()));
    f.insert(f.end(), body.begin(), body.end());
}

void add_rates(const sim_ap *ap, std::vector<UCHAR> &f)
{
    const std::vector<UCHAR> &r = ap->cfg.rates;
    // The first eight rates go here and add_ext_rates() sends the rest: a set of twelve is split
    // into eight and four.
    const size_t n = r.size() < 8 ? r.size() : 8;
    add_ie(f, 1, std::vector<UCHAR>(r.begin(), r.begin() + static_cast<long>(n)));
}

void add_ext_rates(const sim_ap *ap, std::vector<UCHAR> &f)
{
    const std::vector<UCHAR> &r = ap->cfg.rates;
    if (r.size() > 8)
        add_ie(f, 50, std::vector<UCHAR>(r.begin() + 8, r.end()));
}

USHORT capability(const sim_ap *ap)
{
    USHORT c = ap->cfg.capability;
    // Any form of encryption sets the privacy bit, whatever the configured capability word says.
    if (ap->cfg.rsn || ap->cfg.wpa || ap->cfg.shared_auth || !ap->cfg.wep_key.empty())
        c |= SIM_AP_CAP_PRIVACY;
    return c;
}

void add_wmm(const sim_ap *ap, std::vector<UCHAR> &f)
{
    if (!ap->cfg.wmm)
        return;
    std::array<sim_wmm_ac, 4> ac = ap->cfg.wmm_ac;
    // Bit i of the configured mask demands admission control for category i. It only adds to what
    // the category already says, and it works on a copy.
    for (int i = 0; i < 4; ++i)
        ac[i].acm = static_cast<uint8_t>(ac[i].acm | ((ap->cfg.acm >> i) & 1));
    // The low four bits carry the parameter set count and bit 7 the U-APSD flag: a count of 3 with
    // U-APSD gives 0x83.
    const UCHAR qos = static_cast<UCHAR>((ap->cfg.wmm_set_count & 0x0F) | (ap->cfg.wmm_uapsd ? 0x80 : 0));
    const std::vector<uint8_t> e = sim_ie_wmm_param(qos, ac);
    f.insert(f.end(), e.begin(), e.end());
}

void add_rsn(const sim_ap *ap, std::vector<UCHAR> &f)
{
    if (!ap->cfg.rsn)
        return;
    // Bit 7 says management frame protection is supported and bit 6 that it is required. Required
    // sets both, since a network cannot demand what it does not support.
    USHORT caps = 0;
    if (ap->cfg.pmf_capable || ap->cfg.pmf_required)
        caps |= 0x0080;
    if (ap->cfg.pmf_required)
        caps |= 0x0040;
    // The group management cipher is named only when protection is on.
    const bool pmf = (caps & 0x80) != 0;
    const std::vector<uint8_t> e =
        sim_ie_rsn(ap->cfg.rsn_group, ap->cfg.rsn_pairwise, ap->cfg.rsn_akm, caps, {}, pmf ? SIM_SUITE_BIP : 0);
    f.insert(f.end(), e.begin(), e.end());
}

void add_ht(const sim_ap *ap, std::vector<UCHAR> &f)
{
    if (ap->cfg.width == SIM_AP_NO_HT)
        return;
    const bool w40 = ap->cfg.width == SIM_AP_HT40_PLUS || ap->cfg.width == SIM_AP_HT40_MINUS;
    sim_htcap c;
    // Bit 1 tells stations that 40 MHz is supported, so it follows the configured width.
    c.cap = static_cast<uint16_t>(ap->cfg.ht_cap | (w40 ? 0x0002 : 0));
    c.ampdu = 0x17; // 64 KiB, 8 µs spacing
    // One octet of eight MCS bits for each stream, at most four: two streams set MCS 0 to 15.
    for (int s = 0; s < ap->cfg.ht_streams && s < 4; ++s)
        c.mcs[static_cast<size_t>(s)] = 0xFF;
    std::vector<uint8_t> e = sim_ie_htcap(c);
    f.insert(f.end(), e.begin(), e.end());
    sim_htop o;
    o.primary = ap->cfg.channel;
    // 1 puts the secondary channel above the primary and 3 below it. With the 40 MHz bit 0x04 the
    // octet becomes 0x05 or 0x07.
    UCHAR offset = ap->cfg.width == SIM_AP_HT40_PLUS ? 1 : ap->cfg.width == SIM_AP_HT40_MINUS ? 3 : 0;
    o.info[0] = static_cast<uint8_t>(offset | (w40 ? 0x04 : 0));
    o.basic_mcs[0] = 0;
    e = sim_ie_htop(o);
    f.insert(f.end(), e.begin(), e.end());
}

// The TIM: DTIM count and period, the multicast bit on a DTIM, and the
// partial virtual bitmap from the first to the last non-zero octet (the
// offset even).
void add_tim(const sim_ap *ap, std::vector<UCHAR> &f)
{
    // 251 octets hold one bit for each association ID from 0 to 2007.
    std::array<UCHAR, 251> bm{};
    for (USHORT aid : ap->buffered)
        if (aid > 0 && aid < 2008)
            bm[aid / 8] = static_cast<UCHAR>(bm[aid / 8] | 1 << (aid % 8));
    // first stays at the array size when no bit is set, which is how the empty bitmap is
    // recognised below.
    size_t first = bm.size(), last = 0;
    for (size_t i = 0; i < bm.size(); ++i)
        if (bm[i]) {
            if (first == bm.size())
                first = i;
            last = i;
        }
    std::vector<UCHAR> b;
    b.push_back(ap->dtim_count);
    b.push_back(ap->cfg.dtim_period ? ap->cfg.dtim_period : 1);
    // The group bit is shown only in the DTIM beacon, since group frames are delivered after that
    // one.
    const bool mc = ap->mcast_buffered && ap->dtim_count == 0;
    if (first == bm.size()) {
        b.push_back(mc ? 1 : 0);
        b.push_back(0);
    } else {
        // Only AID 30 buffered sets bit 6 of octet 3. The offset is rounded down to 2, the control
        // octet is 2 (3 with the group bit), and octets 2 and 3 are sent.
        const size_t n1 = first & ~size_t(1);
        b.push_back(static_cast<UCHAR>(n1 | (mc ? 1 : 0)));
        b.insert(b.end(), bm.begin() + static_cast<long>(n1), bm.begin() + static_cast<long>(last) + 1);
    }
    add_ie(f, 5, b);
}

void add_wpa(const sim_ap *ap, std::vector<UCHAR> &f)
{
    if (!ap->cfg.wpa)
        return;
    // Version 1; group TKIP; one pairwise suite, TKIP; one AKM, PSK.
    add_ie(f, 221, {0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x00, 0x00, 0x50, 0xF2,
                    0x02, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02});
}

void add_p2p_hotspot(const sim_ap *ap, std::vector<UCHAR> &f)
{
    if (ap->cfg.hotspot) {
        add_ie(f, 107, {0x02}); // Interworking: chargeable public network
        add_ie(f, 221, {0x50, 0x6F, 0x9A, 0x10, 0x10}); // hotspot indication, release 2
    }
    // P2P capability attribute: device capability 0x21, group capability 0x01 (owner).
    if (ap->cfg.p2p)
        add_ie(f, 221, {0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x21, 0x01});
}

// The Country element: the letters, an environment octet (any), the
// triplets, and a pad octet to an even length.
void add_country(const sim_ap *ap, std::vector<UCHAR> &f)
{
    if (ap->cfg.country.size() != 2)
        return;
    std::vector<UCHAR> b = {static_cast<UCHAR>(ap->cfg.country[0]), static_cast<UCHAR>(ap->cfg.country[1]), ' '};
    b.insert(b.end(), ap->cfg.country_triplets.begin(), ap->cfg.country_triplets.end());
    if (b.size() % 2)
        b.push_back(0);
    // An element too long for its length octet is left out altogether.
    if (b.size() <= 255)
        add_ie(f, 7, b);
}

// Timestamp, interval, capability and the elements of a beacon (tim) or a
// probe response, in the standard's order.
void bss_body(const sim_ap *ap, std::vector<UCHAR> &f, bool tim)
{
    // The TSF as the timestamp field itself goes out, behind the preamble
    // and the header.
    const ULONGLONG ts = sim_air_tsf() + sim_air_time_to_octet_us(mgmt_rate(ap), false, false, f.size());
    // Least significant octet first.
    for (int i = 0; i < 8; ++i)
        f.push_back(static_cast<UCHAR>(ts >> (8 * i)));
    put16le(f, ap->cfg.beacon_interval);
    put16le(f, capability(ap));
    // A hidden network's beacons name no SSID; its probe responses do.
    if (ap->cfg.hidden && tim)
        add_ie(f, 0, {});
    else
        add_ie(f, 0, std::vector<UCHAR>(ap->cfg.ssid.begin(), ap->cfg.ssid.end()));
    add_rates(ap, f);
    // The channel is named in this element only on 2.4 GHz.
    if (!ap->cfg.band5)
        add_ie(f, 3, {ap->cfg.channel});
    if (tim)
        add_tim(ap, f);
    add_country(ap, f);
    // Despite the flag's name, this applies to probe responses too, since on_probe() builds its
    // answer here.
    if (ap->csa_on && ap->csa.in_beacons) {
        const std::vector<uint8_t> e = sim_ie_csa(ap->csa.mode, ap->csa.new_channel, ap->csa_count);
        f.insert(f.end(), e.begin(), e.end());
    }
    if (ap->cfg.erp)
        add_ie(f, 42, {ap->cfg.erp_bits});
    add_ext_rates(ap, f);
    add_rsn(ap, f);
    add_ht(ap, f);
    add_p2p_hotspot(ap, f);
    add_wpa(ap, f);
    add_wmm(ap, f);
    f.insert(f.end(), ap->cfg.extra_ies.begin(), ap->cfg.extra_ies.end());
}

// Uses the current sequence number without stepping it, because the lock is already held.
// sim_ap_beacon() steps it afterwards; sim_ap_beacon_frame() does not, so looking at a beacon
// changes nothing.
std::vector<UCHAR> beacon_locked(sim_ap *ap)
{
    std::vector<UCHAR> f = {0x80, 0, 0, 0};
    f.insert(f.end(), kBroadcast, kBroadcast + 6);
    f.insert(f.end(), ap->cfg.bssid, ap->cfg.bssid + 6);
    f.insert(f.end(), ap->cfg.bssid, ap->cfg.bssid + 6);
    put16le(f, static_cast<USHORT>(ap->seq << 4));
    bss_body(ap, f, true);
    return f;
}

// Changes the announced channel and the frequency the air uses for this peer together, so that
// beacons never name a channel the access point is not on. Called with the lock held.
void move_locked(sim_ap *ap, UCHAR channel)
{
    ap->cfg.channel = channel;
    ap->stats.channel_switches++;
    sim_air_set_peer_freq(ap->air, ap->index, sim_ap_freq(channel, ap->cfg.band5));
}

// ---- Crypto ---------------------------------------------------------------------------------------
sim_keycache_entry ccmp_entry(const UCHAR *mac, const UCHAR tk[16])
{
    sim_keycache_entry e{};
    e.valid = true;
    // 6 selects CCMP in these key entries; ap_mgmt() uses 0 for WEP.
    e.type = 6;
    std::memcpy(e.mac, mac, 6);
    e.key_len = 16;
    std::memcpy(e.key, tk, 16);
    return e;
}

// Protects a whole management frame in place with CCMP under tk, packet number pn.
bool ccmp_protect(std::vector<UCHAR> &f, const UCHAR tk[16], ULONGLONG pn)
{
    // Set before encrypting, because CCMP authenticates the frame control field with this bit on.
    f[1] |= 0x40;
    // Packet number octets 0 and 1, a reserved octet, the key ID octet with its extended IV bit,
    // then octets 2 to 5. Packet number 1 gives 01 00 00 20 00 00 00 00.
    const UCHAR hdr[8] = {static_cast<UCHAR>(pn), static_cast<UCHAR>(pn >> 8), 0, 0x20,
                          static_cast<UCHAR>(pn >> 16), static_cast<UCHAR>(pn >> 24), static_cast<UCHAR>(pn >> 32),
                          static_cast<UCHAR>(pn >> 40)};
    f.insert(f.begin() + 24, hdr, hdr + 8);
    return sim_crypto_encrypt(ccmp_entry(&f[10], tk), f, 24, false);
}

// Opens a CCMP-protected management frame into header + plaintext body.
bool ccmp_open(const std::vector<UCHAR> &f, const UCHAR tk[16], std::vector<UCHAR> *out)
{
    // The least a protected frame can hold: 24 octets of header, 8 of CCMP header and 8 of MIC.
    if (f.size() < 24 + 16)
        return false;
    std::vector<UCHAR> c = f;
    if (sim_crypto_decrypt(ccmp_entry(&f[10], tk), c, 24) != 0)
        return false;
    out->assign(c.begin(), c.begin() + 24);
    // Leaves out the CCMP header behind the MAC header and the MIC at the end, so callers see the
    // frame as it was before protection.
    out->insert(out->end(), c.begin() + 32, c.end() - 8);
    (*out)[1] &= static_cast<UCHAR>(~0x40);
    return true;
}

// AES-128-CMAC with the library.
bool cmac128(const UCHAR key[16], const std::vector<UCHAR> &msg, UCHAR out[16])
{
    size_t len = 0;
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // OpenSSL's CMAC takes the name of a CBC cipher.
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    const bool ok = ctx && EVP_MAC_init(ctx, key, 16, params) == 1 &&
                    EVP_MAC_update(ctx, msg.data(), msg.size()) == 1 && EVP_MAC_final(ctx, out, &len, 16) == 1;
    // Both calls accept null, so a failed fetch or allocation needs no path of its own.
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return ok && len == 16;
}

// Appends the MMIE (BIP with the next IPN) to a group-addressed frame.
bool bip_sign(sim_ap *ap, std::vector<UCHAR> &f)
{
    // The number and the key are copied under the lock and the MIC is computed after it is
    // released. Call it without the lock.
    ULONGLONG ipn;
    UCHAR key[16];
    USHORT keyid;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        ipn = ++ap->ipn;
        std::memcpy(key, ap->igtk, 16);
        keyid = ap->igtk_id;
    }
    // Element 76 holds 16 octets: a 2-octet key ID, the 6-octet IPN and an 8-octet MIC.
    f.push_back(76);
    f.push_back(16);
    put16le(f, keyid);
    for (int i = 0; i < 6; ++i)
        f.push_back(static_cast<UCHAR>(ipn >> (8 * i)));
    // The MIC is computed over the element with this field zero and written in afterwards.
    f.insert(f.end(), 8, 0);
    // The mask clears Retry, Power Management and More Data, which are not covered by the MIC.
    // Duration and sequence control are left out too: the authenticated part is the frame control,
    // the three addresses and everything behind the header.
    std::vector<UCHAR> msg = {f[0], static_cast<UCHAR>(f[1] & 0xC7)};
    msg.insert(msg.end(), f.begin() + 4, f.begin() + 22);
    msg.insert(msg.end(), f.begin() + 24, f.end());
    UCHAR mic[16];
    if (!cmac128(key, msg, mic))
        return false;
    // Only the first 8 of the 16 CMAC octets go into the element.
    std::memcpy(&f[f.size() - 8], mic, 8);
    return true;
}

// Sends a robust management frame: to a station under its pairwise key when
// protection is in force with it, to the group BIP-signed when it is in
// force for the BSS, else in the clear.
void send_robust(sim_ap *ap, std::vector<UCHAR> f, sim_ap_protect p)
{
    // Points into f, so it may be used only until ccmp_protect() or bip_sign() makes the vector
    // grow.
    const UCHAR *da = &f[4];
    bool ccmp = false, bip = false;
    UCHAR tk[16];
    ULONGLONG pn = 0;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        // Without AUTO, or on a network not capable of protection, the frame goes out in the clear
        // even when keys are set.
        if (p == SIM_AP_PROTECT_AUTO && ap->cfg.pmf_capable) {
            if (is_group(da))
                bip = ap->has_igtk;
            else if (ap_station *s = find_sta(ap, da); s && s->has_tk) {
                ccmp = true;
                std::memcpy(tk, s->tk, 16);
                // Taken under the lock, so two senders never use the same packet number with one
                // key.
                pn = ++s->tx_pn;
            }
        }
    }
    // A frame that should be protected but cannot be is dropped, not sent in the clear.
    if (ccmp && !ccmp_protect(f, tk, pn))
        return;
    if (bip && !bip_sign(ap, f))
        return;
    ap_send(ap, std::move(f), mgmt_rate(ap));
}

// ---- Decoding what the adapter sends --------------------------------------------------------------
std::string rates_text(const std::vector<uint8_t> &r)
{
    // Rates are in units of 500 kb/s with the top bit marking a basic rate: 0x8B is 11 units and
    // basic, shown as 5.5*.
    std::string s;
    for (uint8_t x : r) {
        if (!s.empty())
            s += ',';
        const unsigned v = x & 0x7F;
        s += std::to_string(v / 2);
        if (v % 2)
            s += ".5";
        if (x & 0x80)
            s += '*';
    }
    return s;
}

std::string ssid_text(const std::vector<uint8_t> &b)
{
    // An empty SSID is the wildcard and shows as a star.
    if (b.empty())
        return "*";
    std::string s;
    // Octets that are not printable ASCII show as question marks, which keeps a log entry on one
    // line.
    for (uint8_t c : b)
        s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return s;
}

// Returns the first element with this ID, pointing into v, or null.
const sim_ie *find_ie(const std::vector<sim_ie> &v, uint8_t id)
{
    for (const auto &e : v)
        if (e.id == id)
            return &e;
    return nullptr;
}

// Matches every WMM element whatever its subtype; check_elements() picks out the subtypes it can
// parse.
bool is_wmm_ie(const sim_ie &e) { return e.id == 221 && e.body.size() >= 4 && e.body[0] == 0x00 && e.body[1] == 0x50 && e.body[2] == 0xF2 && e.body[3] == 2; }

// Elements of a request from a station: split, SSID and rates when asked
// for, each known element's own rules. Returns false (with why) on a
// malformed one; fills a summary.
bool check_elements(const UCHAR *p, size_t n, bool need_ssid_rates, std::vector<sim_ie> *ies, std::string *sum,
                    std::string *why)
{
    if (!sim_ie_split(p, n, ies, why))
        return false;
    // These pointers reach into *ies, which must not change while they are in use.
    const sim_ie *ssid = find_ie(*ies, 0), *rates = find_ie(*ies, 1);
    if (need_ssid_rates && !ssid) {
        *why = "no SSID element";
        return false;
    }
    if (need_ssid_rates && !rates) {
        *why = "no Supported Rates element";
        return false;
    }
    if (ssid && ssid->body.size() > 32) {
        *why = "SSID of " + std::to_string(ssid->body.size()) + " bytes";
        return false;
    }
    // Collects the rates of both rate elements, so the summary shows the station's whole set on
    // one line.
    std::vector<uint8_t> all;
    for (const auto &e : *ies) {
        std::vector<uint8_t> r;
        if ((e.id == 1 || e.id == 50) && !sim_parse_rates(e.body, &r, why))
            return false;
        if (e.id == 1 && e.body.size() > 8) {
            *why = "Supported Rates of " + std::to_string(e.body.size()) + " rates";
            return false;
        }
        all.insert(all.end(), r.begin(), r.end());
        sim_htcap hc;
        sim_rsn rsn;
        sim_wmm w;
        if (e.id == 45 && !sim_parse_htcap(e.body, &hc, why))
            return false;
        if (e.id == 48 && !sim_parse_rsn(e.body, &rsn, why))
            return false;
        // Only subtypes 0 and 1, information and parameter, are parsed. Others, such as a TSPEC,
        // still count as WMM in the summary.
        if (is_wmm_ie(e) && e.body.size() >= 5 && e.body[4] <= 1 && !sim_parse_wmm(e.body, &w, why))
            return false;
    }
    std::string s;
    if (ssid)
        s += " ssid=" + ssid_text(ssid->body);
    if (rates)
        s += " rates=" + rates_text(all);
    if (find_ie(*ies, 48))
        s += " rsn";
    if (find_ie(*ies, 45))
        s += " ht";
    for (const auto &e : *ies)
        if (is_wmm_ie(e)) {
            s += " wmm";
            break;
        }
    *sum = s;
    return true;
}

// ---- Answers --------------------------------------------------------------------------------------
void send_auth(sim_ap *ap, const UCHAR *sta, USHORT alg, USHORT seq, USHORT status, const UCHAR *challenge)
{
    std::vector<UCHAR> f = ap_header(ap, 0xB0, 0, sta, ap->cfg.bssid, ap->cfg.bssid);
    put16le(f, alg);
    put16le(f, seq);
    put16le(f, status);
    if (challenge) {
        // The challenge text element: ID 16 with its 128 octets.
        f.push_back(16);
        f.push_back(128);
        f.insert(f.end(), challenge, challenge + 128);
    }
    {
        // Held only for the counter, since ap_send() takes the lock again.
        std::lock_guard<std::mutex> g(ap->lock);
        ap->stats.auth_sent++;
    }
    ap_send(ap, std::move(f), mgmt_rate(ap));
}

// Authentication heard (body behind the header, already opened when it
// came protected; wep_failed: a protected one that did not decrypt).
void on_auth(sim_ap *ap, const UCHAR *sta, const std::vector<UCHAR> &body, bool prot, bool wep_failed, bool answer)
{
    std::string why, line;
    std::vector<sim_ie> ies;
    // A frame that failed to decrypt skips this check, because its body is still ciphertext and
    // none of its fields are read.
    if (body.size() < 6 && !wep_failed) {
        std::lock_guard<std::mutex> g(ap->lock);
        note_violation(ap, "auth", "body of " + std::to_string(body.size()) + " bytes");
        return;
    }
    // A protected authentication frame can only be the third of a shared-key
    // exchange: one that does not decrypt is a failed response.
    const USHORT alg = wep_failed ? 1 : rd16(&body[0]), seq = wep_failed ? 3 : rd16(&body[2]);
    const USHORT status = wep_failed ? 0 : rd16(&body[4]);
    line = "auth seq " + std::to_string(seq) + " alg " + std::to_string(alg) + " status " + std::to_string(status);
    const sim_ie *chal = nullptr;
    bool ok = true;
    if (wep_failed)
        line += " (WEP did not decrypt)";
    else if (!sim_ie_split(body.data() + 6, body.size() - 6, &ies, &why))
        ok = false;
    else {
        chal = find_ie(ies, 16);
        if (chal)
            line += " challenge " + std::to_string(chal->body.size());
        // The third message must return the challenge and must come encrypted, as that is what
        // shows the station has the key.
        if (alg == 1 && seq == 3 && !chal) {
            why = "shared key sequence 3 without a challenge";
            ok = false;
        }
        if (alg == 1 && seq == 3 && !prot) {
            why = "shared key sequence 3 not protected";
            ok = false;
        }
    }
    USHORT answer_status = 0;
    UCHAR challenge[128];
    bool with_challenge = false;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        note_heard(ap, line);
        if (!ok) {
            note_violation(ap, "auth", why);
            return;
        }
        // What was heard is logged by now; without an answer the station's state stays as it was.
        if (!answer)
            return;
        ap_station &s = get_sta(ap, sta);
        if (seq == 1) {
            ap->stats.auth++;
            // Status 13 refuses an algorithm the access point does not offer. Otherwise the
            // scripted status is sent, which a test can set to a failure.
            if (alg == 0)
                answer_status = ap->cfg.open_auth ? ap->cfg.auth_status : 13;
            else if (alg == 1)
                answer_status = (ap->cfg.shared_auth && !ap->cfg.wep_key.empty()) ? ap->cfg.auth_status : 13;
            else
                answer_status = 13;
            if (alg == 1 && answer_status == 0) {
                for (auto &c : s.challenge) {
                    // A plain linear generator from a fixed seed, so each run hands out the same
                    // challenges.
                    ap->challenge_seed = ap->challenge_seed * 1103515245u + 12345u;
                    c = static_cast<UCHAR>(ap->challenge_seed >> 16);
                }
                s.challenge_set = true;
                // Copied out because the reply is built after the lock is released, when s may no
                // longer be used.
                std::memcpy(challenge, s.challenge.data(), 128);
                with_challenge = true;
            }
            // An accepted open request authenticates at once. A shared-key one waits for the right
            // answer in sequence 3.
            s.authed = alg == 0 && answer_status == 0;
        } else if (seq == 3 && alg == 1) {
            const bool match = !wep_failed && s.challenge_set && chal && chal->body.size() == 128 &&
                               std::memcmp(chal->body.data(), s.challenge.data(), 128) == 0;
            // 15 is the status for a failed challenge.
            answer_status = match ? 0 : 15;
            s.challenge_set = false;
            s.authed = match;
            if (match)
                ap->stats.shared_ok++;
            else
                ap->stats.shared_failed++;
        } else {
            return; // sequences 2 and 4 are ours to send
        }
    }
    // The reply carries the next sequence number: 2 answers 1, and 4 answers 3.
    send_auth(ap, sta, alg, static_cast<USHORT>(seq + 1), answer_status, with_challenge ? challenge : nullptr);
}

void on_assoc(sim_ap *ap, const UCHAR *sta, const std::vector<UCHAR> &body, bool reassoc, bool answer)
{
    const char *kind = reassoc ? "reassoc req" : "assoc req";
    // Capability and listen interval take 4 octets; a reassociation adds the 6-octet address of
    // the current access point.
    const size_t fixed = reassoc ? 10 : 4;
    std::string why, sum;
    std::vector<sim_ie> ies;
    // A lock that can be released early: the reply is built under it and sent after it.
    std::unique_lock<std::mutex> g(ap->lock);
    if (body.size() < fixed) {
        note_violation(ap, kind, "body of " + std::to_string(body.size()) + " bytes");
        return;
    }
    if (!check_elements(body.data() + fixed, body.size() - fixed, true, &ies, &sum, &why)) {
        note_heard(ap, std::string(kind) + " malformed");
        note_violation(ap, kind, why);
        return;
    }
    char head[96];
    std::snprintf(head, sizeof head, "%s cap=0x%04x listen=%u", kind, rd16(&body[0]), rd16(&body[2]));
    std::string line = head;
    if (reassoc)
        line += " current=" + mac_text(&body[4]);
    note_heard(ap, line + sum);
    // Kept for every well-formed request, including those left unanswered.
    ap->last_assoc_elements.assign(body.begin() + long(fixed), body.end());
    ap->stats.assoc++;
    if (!answer || ap->cfg.assoc_status == 0xFFFF) // 0xFFFF: scripted to leave (re)associations unanswered
        return;
    ap_station &s = get_sta(ap, sta);
    const USHORT status = ap->cfg.assoc_status;
    USHORT aid = 0;
    if (status == 0) {
        if (!s.aid)
            s.aid = ap->next_aid == 1 ? ap->cfg.aid : ap->next_aid;
        ap->next_aid = static_cast<USHORT>(s.aid + 1);
        aid = s.aid;
        s.assoc = true;
        // Replaced on each association, because data_rate_locked() picks rates from the latest
        // offer only.
        s.legacy.clear();
        s.mcs.clear();
        for (UCHAR id : {UCHAR(1), UCHAR(50)})
            if (const sim_ie *e = find_ie(ies, id))
                for (UCHAR r : e->body)
                    s.legacy.push_back(static_cast<UCHAR>(r & 0x7F));
        // HT capabilities: the receive MCS bitmap after the capability word
        // and the A-MPDU parameters (MCS 0-31).
        if (const sim_ie *e = find_ie(ies, 45))
            for (size_t m = 0; m < 32 && 3 + m / 8 < e->body.size(); ++m)
                if (e->body[3 + m / 8] & (1u << (m % 8)))
                    s.mcs.push_back(static_cast<UCHAR>(m));
    }
    // The header is built by hand, since ap_header() would take the lock that is already held.
    std::vector<UCHAR> f = {static_cast<UCHAR>(reassoc ? 0x30 : 0x10), 0, 0, 0};
    f.insert(f.end(), sta, sta + 6);
    f.insert(f.end(), ap->cfg.bssid, ap->cfg.bssid + 6);
    f.insert(f.end(), ap->cfg.bssid, ap->cfg.bssid + 6);
    put16le(f, static_cast<USHORT>(ap->seq << 4));
    ap->seq = static_cast<USHORT>((ap->seq + 1) & 0xFFF);
    put16le(f, capability(ap));
    put16le(f, status);
    // The two top bits of the AID field are set on the air, so AID 1 goes out as 0xC001. A refusal
    // carries 0.
    put16le(f, aid ? static_cast<USHORT>(aid | 0xC000) : 0);
    add_rates(ap, f);
    add_ext_rates(ap, f);
    // Status 30 refuses the station for now. The element tells it when to come back: type 3 and a
    // 32-bit little-endian time in TU.
    if (status == 30) {
        const ULONG t = ap->cfg.comeback_tu;
        add_ie(f, 56, {3, static_cast<UCHAR>(t), static_cast<UCHAR>(t >> 8), static_cast<UCHAR>(t >> 16),
                       static_cast<UCHAR>(t >> 24)});
    }
    add_ht(ap, f);
    add_wmm(ap, f);
    if (reassoc)
        ap->stats.reassoc_responses++;
    else
        ap->stats.assoc_responses++;
    const UCHAR rate = mgmt_rate(ap);
    // Read while the lock is held; arm_drop() checks the count again when it sets the timer.
    const bool drop = status == 0 && ap->drop_left > 0;
    // Rebuilt with its ID and length octets, since the parsed element holds only the body. It
    // stays empty when the station sent none.
    std::vector<UCHAR> sta_rsn;
    if (const sim_ie *e = find_ie(ies, 48)) {
        sta_rsn = {48, static_cast<UCHAR>(e->body.size())};
        sta_rsn.insert(sta_rsn.end(), e->body.begin(), e->body.end());
    }
    // Everything below takes the lock itself.
    g.unlock();
    ap_send(ap, std::move(f), rate);
    if (drop)
        arm_drop(ap, sta);
    // Comes after the response has been sent, so the first handshake frame does not reach the
    // station ahead of it.
    if (status == 0 && ap->rsn)
        sim_ap_rsn_associated(ap->rsn, sta, sta_rsn);
}

void on_probe(sim_ap *ap, const UCHAR *sta, const std::vector<UCHAR> &b, bool answer)
{
    std::string why, sum;
    std::vector<sim_ie> ies;
    bool match = false;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        // A probe for another BSSID is not ours to read.
        if (!is_group(&b[16]) && std::memcmp(&b[16], ap->cfg.bssid, 6) != 0)
            return;
        if (!check_elements(b.data() + 24, b.size() - 24, true, &ies, &sum, &why)) {
            note_heard(ap, "probe req malformed");
            note_violation(ap, "probe req", why);
            return;
        }
        note_heard(ap, "probe req" + sum);
        const sim_ie *ssid = find_ie(ies, 0);
        // The wildcard is answered only by a network that is not hidden; a probe naming the SSID
        // is answered either way. check_elements() has made sure that the SSID element exists.
        match = (ssid->body.empty() && !ap->cfg.hidden) ||
                (ssid->body.size() == ap->cfg.ssid.size() &&
                 std::memcmp(ssid->body.data(), ap->cfg.ssid.data(), ssid->body.size()) == 0);
        // A probe that names another channel was heard off it.
        if (const sim_ie *ds = find_ie(ies, 3); ds && ds->body.size() == 1 && ds->body[0] != ap->cfg.channel)
            match = false;
        if (!match || !answer)
            return;
        ap->stats.probes++;
        // The block ends here because ap_header() takes the lock for the sequence number; it is
        // taken again below for the elements.
        ap->stats.probe_responses++;
    }
    std::vector<UCHAR> f = ap_header(ap, 0x50, 0, sta, ap->cfg.bssid, ap->cfg.bssid);
    {
        std::lock_guard<std::mutex> g(ap->lock);
        bss_body(ap, f, false);
    }
    ap_send(ap, std::move(f), mgmt_rate(ap));
}

// Block-ack action frames (category 3): an ADDBA request is answered as
// scripted; an ADDBA response and a DELBA are counted.
void on_block_ack(sim_ap *ap, const UCHAR *sta, const std::vector<UCHAR> &a, bool answer)
{
    const UCHAR act = a[1];
    // Least body lengths counted from the category octet: 9 for request and response, 6 for a
    // DELBA, which has only the parameters and the reason.
    static const size_t need[3] = {9, 9, 6};
    static const char *const names[3] = {"addba req", "addba resp", "delba"};
    std::unique_lock<std::mutex> g(ap->lock);
    if (act > 2) {
        note_heard(ap, "action block ack " + std::to_string(act));
        return;
    }
    if (a.size() < need[act]) {
        note_violation(ap, std::string("action ") + names[act], "body of " + std::to_string(a.size()) + " bytes");
        return;
    }
    char line[128];
    if (act == 2) {
        // The TID is in bits 12 to 15 and the initiator flag in bit 11.
        const USHORT param = rd16(&a[2]);
        std::snprintf(line, sizeof line, "action delba tid %u initiator %u reason %u", param >> 12,
                      (param >> 11) & 1, rd16(&a[4]));
        note_heard(ap, line);
        ap->stats.delba_heard++;
        ap->stats.delba_param = param;
        return;
    }
    if (act == 1) {
        std::snprintf(line, sizeof line, "action addba resp token %u status %u", a[2], rd16(&a[3]));
        note_heard(ap, line);
        ap->stats.addba_responses++;
        ap->stats.addba_resp_token = a[2];
        ap->stats.addba_resp_status = rd16(&a[3]);
        ap->stats.addba_resp_param = rd16(&a[5]);
        return;
    }
    const UCHAR token = a[2];
    const USHORT param = rd16(&a[3]);
    // The TID is in bits 2 to 5 and the buffer size above them: 0x1002 reads as TID 0 and 64
    // frames. The start number sits above the fragment bits.
    std::snprintf(line, sizeof line, "action addba req token %u tid %u bufsize %u ssn %u", token, (param >> 2) & 0xF,
                  param >> 6, rd16(&a[7]) >> 4);
    note_heard(ap, line);
    ap->stats.addba_requests++;
    ap->stats.addba_token = token;
    ap->stats.addba_param = param;
    ap->stats.addba_timeout = rd16(&a[5]);
    ap->stats.addba_ssc = rd16(&a[7]);
    if (!answer || !ap->cfg.addba_answer)
        return;
    // Copied before the unlock, as a script may change them at any time.
    const USHORT status = ap->cfg.addba_status, bufsize = ap->cfg.addba_bufsize;
    g.unlock();
    std::vector<UCHAR> f = ap_header(ap, 0xD0, 0, sta, ap->cfg.bssid, ap->cfg.bssid);
    f.push_back(3);
    f.push_back(1); // ADDBA response
    f.push_back(token);
    put16le(f, status);
    // Immediate policy and the TID as asked, our buffer size.
    put16le(f, static_cast<USHORT>((param & 0x3E) | (bufsize & 0x3FF) << 6));
    // The timeout: 0, meaning the agreement does not expire.
    put16le(f, 0);
    ap_send(ap, std::move(f), mgmt_rate(ap));
}

void on_action(sim_ap *ap, const UCHAR *sta, const std::vector<UCHAR> &a, bool answer)
{
    if (a.empty()) {
        std::lock_guard<std::mutex> g(ap->lock);
        note_violation(ap, "action", "no category");
        return;
    }
    const UCHAR cat = a[0];
    {
        std::lock_guard<std::mutex> g(ap->lock);
        // Bit 7 is masked off, and categories from 31 up share the last slot: 127 is counted in
        // slot 31.
        ap->stats.action_heard[(cat & 0x7F) < 31 ? (cat & 0x7F) : 31]++;
    }
    if (a.size() < 2) {
        std::lock_guard<std::mutex> g(ap->lock);
        note_violation(ap, "action", "category " + std::to_string(cat) + " without an action");
        return;
    }
    if (cat == 3) {
        on_block_ack(ap, sta, a, answer);
        return;
    }
    const UCHAR act = a[1];
    char line[128];
    if (cat == 8) { // SA query
        std::unique_lock<std::mutex> g(ap->lock);
        // Category, action and a 2-octet transaction ID are needed, and only actions 0 and 1
        // exist.
        if (a.size() < 4 || act > 1) {
            note_violation(ap, "action sa query", a.size() < 4 ? "body of " + std::to_string(a.size()) + " bytes"
                                                                  : "action " + std::to_string(act));
            return;
        }
        const USHORT id = rd16(&a[2]);
        std::snprintf(line, sizeof line, "action sa query %s id 0x%04x", act ? "resp" : "req", id);
        note_heard(ap, line);
        if (act == 1) {
            ap->stats.sa_query_responses++;
            ap->stats.sa_query_resp_id = id;
            return;
        }
        ap->stats.sa_query_requests++;
        if (!answer)
            return;
        ap->stats.sa_query_answered++;
        // ap_header() and send_robust() both take the lock, so it has to be free from here on.
        g.unlock();
        std::vector<UCHAR> f = ap_header(ap, 0xD0, 0, sta, ap->cfg.bssid, ap->cfg.bssid);
        f.push_back(8);
        f.push_back(1);
        // The transaction ID goes back unchanged, which is how the station matches the response to
        // its request.
        f.push_back(a[2]);
        f.push_back(a[3]);
        send_robust(ap, std::move(f), SIM_AP_PROTECT_AUTO);
        return;
    }
    if (cat == 17) { // WMM traffic streams
        std::unique_lock<std::mutex> g(ap->lock);
        if (act > 2) {
            note_heard(ap, "action wmm " + std::to_string(act));
            return;
        }
        // Category, action, token, status, then the TSPEC element (id 221, 61 bytes).
        const bool ok = a.size() >= 67 && a[4] == 221 && a[5] == 61 && a[6] == 0x00 && a[7] == 0x50 &&
                        a[8] == 0xF2 && a[9] == 2 && a[10] == 2;
        const char *name = act == 0 ? "addts req" : act == 1 ? "addts resp" : "delts";
        if (!ok) {
            note_violation(ap, std::string("action ") + name,
                           a.size() < 67 ? "body of " + std::to_string(a.size()) + " bytes" : "no TSPEC element");
            return;
        }
        // The TS information begins behind the element's version octet: the stream ID is in bits 1
        // to 4 here and the user priority in bits 3 to 5 of the next octet.
        const UCHAR tsid = static_cast<UCHAR>((a[12] >> 1) & 0xF);
        std::snprintf(line, sizeof line, "action %s token %u tsid %u up %u", name, a[2], tsid, (a[13] >> 3) & 7);
        note_heard(ap, line);
        // Responses and DELTS are logged only; a request alone is counted and answered.
        if (act != 0)
            return;
        ap->stats.addts_requests++;
        ap->stats.addts_token = a[2];
        ap->stats.addts_tsid = tsid;
        if (!answer || !ap->cfg.addts_answer)
            return;
        const USHORT status = ap->cfg.addts_status;
        ap->stats.addts_responses++;
        g.unlock();
        std::vector<UCHAR> f = ap_header(ap, 0xD0, 0, sta, ap->cfg.bssid, ap->cfg.bssid);
        f.push_back(17);
        f.push_back(1);
        f.push_back(a[2]);
        f.push_back(static_cast<UCHAR>(status)); // WMM status is one byte
        // The whole TSPEC, 2 + 61 octets, is returned exactly as it was requested.
        f.insert(f.end(), a.begin() + 4, a.begin() + 67);
        send_robust(ap, std::move(f), SIM_AP_PROTECT_AUTO);
        return;
    }
    if (cat == 4 && act == 10) { // GAS initial request (a hotspot query)
        std::unique_lock<std::mutex> g(ap->lock);
        sim_gas_request r;
        std::string why;
        if (!sim_gas_parse_request(a.data(), a.size(), &r, &why)) {
            note_violation(ap, "action gas initial request", why);
            return;
        }
        std::snprintf(line, sizeof line, "action gas initial request token %u query %zu", r.token, r.query.size());
        note_heard(ap, line);
        ap->stats.gas_requests++;
        ap->stats.gas_query = r.query;
        if (!answer || ap->cfg.gas_response.empty())
            return;
        ap->stats.gas_responses++;
        // Built while the lock is still held, because it reads the configured response.
        const std::vector<UCHAR> body = sim_gas_response_body(r, ap->cfg.gas_response);
        g.unlock();
        std::vector<UCHAR> f = ap_header(ap, 0xD0, 0, sta, ap->cfg.bssid, ap->cfg.bssid);
        f.insert(f.end(), body.begin(), body.end());
        ap_send(ap, std::move(f), mgmt_rate(ap));
        return;
    }
    std::lock_guard<std::mutex> g(ap->lock);
    if (cat == 7 && act <= 1) { // HT: notify channel width, SM power save
        if (a.size() < 3) {
            note_violation(ap, "action ht", "body of " + std::to_string(a.size()) + " bytes");
            return;
        }
        std::snprintf(line, sizeof line, act == 0 ? "action ht notify width %u" : "action ht smps 0x%02x", a[2]);
        note_heard(ap, line);
        return;
    }
    if (cat == 4 && act == 0) { // 20/40 BSS coexistence
        std::vector<sim_ie> ies;
        std::string why;
        if (!sim_ie_split(a.data() + 2, a.size() - 2, &ies, &why) || !find_ie(ies, 72)) {
            note_violation(ap, "action 20/40 coexistence", why.empty() ? "no 20/40 element" : why);
            return;
        }
        note_heard(ap, "action 20/40 coexistence");
        return;
    }
    // Whatever no branch above knows is logged with its length and is not a violation.
    std::snprintf(line, sizeof line, "action cat %u act %u len %zu", cat, act, a.size());
    note_heard(ap, line);
}

void on_leave(sim_ap *ap, const UCHAR *sta, const std::vector<UCHAR> &body, bool deauth, bool prot)
{
    const char *kind = deauth ? "deauth" : "disassoc";
    // The same length test as below, so a malformed frame does not cost the station its keys.
    if (ap->rsn && body.size() >= 2)
        sim_ap_rsn_left(ap->rsn, sta);
    std::lock_guard<std::mutex> g(ap->lock);
    if (body.size() < 2) {
        note_violation(ap, kind, "body of " + std::to_string(body.size()) + " bytes");
        return;
    }
    const USHORT reason = rd16(&body[0]);
    note_heard(ap, std::string(kind) + " reason " + std::to_string(reason) + (prot ? " protected" : ""));
    ap->stats.reason_heard = reason;
    if (deauth)
        ap->stats.deauth_heard++;
    else
        ap->stats.disassoc_heard++;
    // A disassociation leaves the station authenticated, so it can associate again directly; a
    // deauthentication ends both.
    if (ap_station *s = find_sta(ap, sta)) {
        s->assoc = false;
        if (deauth)
            s->authed = false;
    }
}

// Sorts out the management frames meant for this network, opens the protected ones and hands the
// body to the handler for its subtype. ap_hear() has made sure of a full 24-octet header.
void ap_mgmt(sim_ap *ap, const sim_air_frame &fr, bool answer)
{
    const std::vector<UCHAR> &b = fr.bytes;
    const UCHAR *sta = &b[10];
    const UCHAR *me = ap->cfg.bssid;
    const UCHAR sub = b[0] >> 4;
    const bool to_me = std::memcmp(&b[4], me, 6) == 0;
    // Frames a station sends; group-addressed ones only when they are for
    // this BSS (or a probe request).
    if (sub == 1 || sub == 3 || sub == 5 || sub == 8 || sub == 9 || sub == 6 || sub == 7 || sub == 15)
        return;
    // A group frame of another network is ignored without a note. A frame sent to our address
    // under another BSSID goes on and is reported below.
    if (!to_me && sub != 4 && std::memcmp(&b[16], me, 6) != 0)
        return;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        ap->stats.mgmt_heard[sub]++;
        // Bit 4 of the second octet is the power management bit.
        ap->stats.pm_last = (b[1] >> 4) & 1;
        if (b[1] & 0x03) {
            note_violation(ap, "mgmt " + std::to_string(sub), "To DS/From DS set");
            return;
        }
        if (is_group(sta)) {
            note_violation(ap, "mgmt " + std::to_string(sub), "transmitter " + mac_text(sta) + " is a group address");
            return;
        }
        if (sub != 4 && std::memcmp(&b[16], me, 6) != 0) {
            note_violation(ap, "mgmt " + std::to_string(sub), "BSSID " + mac_text(&b[16]) + " is not ours");
            return;
        }
        if (sub == 4 && !is_group(&b[4]) && !to_me) {
            note_violation(ap, "probe req", "to " + mac_text(&b[4]));
            return;
        }
    }
    // The body, opened when it came protected.
    const bool prot = (b[1] & 0x40) != 0;
    // The body starts out as received; the branches below replace it when the frame opens.
    // on_probe() gets the whole frame instead, since it also reads the BSSID.
    std::vector<UCHAR> body(b.begin() + 24, b.end());
    bool wep_failed = false;
    if (prot) {
        std::unique_lock<std::mutex> g(ap->lock);
        ap->stats.protected_heard++;
        if (sub == 11) { // shared key sequence 3: WEP
            sim_keycache_entry e{};
            e.valid = true;
            e.type = 0;
            e.key_len = static_cast<ULONG>(ap->cfg.wep_key.size() < 16 ? ap->cfg.wep_key.size() : 16);
            std::memcpy(e.key, ap->cfg.wep_key.data(), e.key_len);
            std::vector<UCHAR> c = b;
            // The least size is the header, a 4-octet IV and a 4-octet ICV. A missing key counts
            // as a failure to decrypt.
            wep_failed = e.key_len == 0 || c.size() < 24 + 8 || sim_crypto_decrypt(e, c, 24) != 0;
            if (!wep_failed)
                body.assign(c.begin() + 28, c.end() - 4);
            else
                ap->stats.undecryptable++;
        } else {
            ap_station *s = find_sta(ap, sta);
            std::vector<UCHAR> plain;
            if (!s || !s->has_tk || !ccmp_open(b, s->tk, &plain)) {
                // Other protected frames need the station's pairwise key. Without it the frame is
                // counted and goes no further, while a failed WEP response goes on to on_auth() to
                // be refused.
                ap->stats.undecryptable++;
                note_heard(ap, "mgmt " + std::to_string(sub) + " protected, not decrypted");
                return;
            }
            body.assign(plain.begin() + 24, plain.end());
        }
    }
    switch (sub) {
    case 0:
    case 2:
        on_assoc(ap, sta, body, sub == 2, answer);
        break;
    case 4:
        on_probe(ap, sta, b, answer);
        break;
    case 10:
    case 12:
        on_leave(ap, sta, body, sub == 12, prot);
        break;
    case 11:
        on_auth(ap, sta, body, prot, wep_failed, answer);
        break;
    case 13:
    case 14:
        // Subtype 14 is the action frame that wants no acknowledgement; it is logged but never
        // answered.
        on_action(ap, sta, body, answer && sub == 13);
        break;
    default:
        break;
    }
}

// Control frames to the access point.
void ap_ctrl(sim_ap *ap, const std::vector<UCHAR> &b)
{
    const UCHAR sub = b[0] >> 4;
    // Least frame length for each subtype; 0 accepts any, since the caller has already checked for
    // 10 octets.
    static const UCHAR min_len[16] = {0, 0, 0, 0, 0, 0, 0, 0, 20, 20, 16, 16, 10, 10, 16, 16};
    std::lock_guard<std::mutex> g(ap->lock);
    ap->stats.ctrl_heard[sub]++;
    const char *names[16] = {"ctrl 0", "ctrl 1", "ctrl 2", "ctrl 3", "ctrl 4", "ctrl 5", "ctrl 6", "control wrapper",
                             "bar", "block ack", "ps-poll", "rts", "cts", "ack", "cf-end", "cf-end+ack"};
    if (b.size() < min_len[sub]) {
        note_violation(ap, names[sub], std::to_string(b.size()) + " bytes");
        return;
    }
    char line[96];
    switch (sub) {
    case 10: {
        const USHORT aid = rd16(&b[2]);
        // In a PS-Poll the duration field holds the AID with both top bits set: AID 1 is 0xC001. A
        // wrong value is reported, yet the poll is still logged.
        if ((aid & 0xC000) != 0xC000) {
            std::snprintf(line, sizeof line, "AID 0x%04x without its top two bits", aid);
            note_violation(ap, "ps-poll", line);
        }
        if (std::memcmp(&b[4], ap->cfg.bssid, 6) != 0)
            note_violation(ap, "ps-poll", "BSSID " + mac_text(&b[4]) + " is not ours");
        std::snprintf(line, sizeof line, "ps-poll aid %u", aid & 0x3FFF);
        break;
    }
    case 8: {
        // The TID is in the top four bits of the control word, and the start number sits above the
        // fragment bits.
        const USHORT ctl = rd16(&b[16]);
        std::snprintf(line, sizeof line, "bar tid %u ssn %u", ctl >> 12, rd16(&b[18]) >> 4);
        break;
    }
    default:
        std::snprintf(line, sizeof line, "%s", names[sub]);
        break;
    }
    note_heard(ap, line);
}

USHORT next_seq(sim_ap *ap) { return take_seq(ap); }

// The frames of one MSDU in the form asked: from the DS to sta.
std::vector<std::vector<UCHAR>> data_frames(const UCHAR *bssid, const UCHAR sta[6], const UCHAR sa[6],
                                            const std::vector<UCHAR> &body, const sim_ap_data_form &form,
                                            USHORT seq)
{
    std::vector<UCHAR> payload = body;
    // Only an A-MSDU needs the QoS header, because the flag that marks it is in the QoS control
    // field.
    const bool qos = form.amsdu;
    if (form.amsdu) {
        // One subframe: DA, SA, big-endian length, the MSDU; no padding after the last.
        std::vector<UCHAR> sub(sta, sta + 6);
        sub.insert(sub.end(), sa, sa + 6);
        sub.push_back(static_cast<UCHAR>(body.size() >> 8));
        sub.push_back(static_cast<UCHAR>(body.size()));
        sub.insert(sub.end(), body.begin(), body.end());
        payload = sub;
    }
    const size_t n = form.fragments ? form.fragments : 1;
    // Rounded up, so the pieces cover the whole payload: 100 octets in 3 fragments become 34, 34
    // and 32.
    const size_t each = (payload.size() + n - 1) / n;
    std::vector<std::vector<UCHAR>> out;
    for (size_t k = 0; k < n; ++k) {
        // Both ends are held to the payload size. 2 octets in 4 fragments give two pieces of one
        // octet and two empty ones.
        const size_t from = k * each < payload.size() ? k * each : payload.size();
        const size_t to = from + each < payload.size() ? from + each : payload.size();
        std::vector<UCHAR> f;
        f.push_back(qos ? 0x88 : 0x08);
        // From DS, with More Fragments on all but the last piece.
        f.push_back(static_cast<UCHAR>(0x02 | (k + 1 < n ? 0x04 : 0)));
        put16le(f, 0);
        f.insert(f.end(), sta, sta + 6);
        f.insert(f.end(), bssid, bssid + 6);
        // The third address is the source, except for an A-MSDU, where the subframe names it and
        // the BSSID stands here.
        f.insert(f.end(), (form.amsdu ? bssid : sa), (form.amsdu ? bssid : sa) + 6);
        // Every fragment carries the same sequence number and its own fragment number, which is
        // what the receiver joins them by.
        put16le(f, static_cast<USHORT>((seq & 0xFFF) << 4 | (k & 0xF)));
        if (qos) {
            f.push_back(0x80); // A-MSDU present, TID 0
            f.push_back(0);
        }
        f.insert(f.end(), payload.begin() + static_cast<long>(from), payload.begin() + static_cast<long>(to));
        out.push_back(std::move(f));
    }
    return out;
}

void send_data_form(sim_ap *ap, const UCHAR sta[6], const UCHAR sa[6], const std::vector<UCHAR> &body,
                    const sim_ap_data_form &form)
{
    std::vector<std::vector<UCHAR>> frames = data_frames(ap->cfg.bssid, sta, sa, body, form, next_seq(ap));
    if (form.interleave && frames.size() > 1) {
        // A second copy of the MSDU with its own sequence number; its fragments alternate with the
        // first's, so the receiver has two reassemblies open at once.
        std::vector<std::vector<UCHAR>> other = data_frames(ap->cfg.bssid, sta, sa, body, form, next_seq(ap));
        std::vector<std::vector<UCHAR>> mixed;
        for (size_t k = 0; k < frames.size(); ++k) {
            mixed.push_back(frames[k]);
            mixed.push_back(other[k]);
        }
        frames = mixed;
    }
    for (size_t k = 0; k < frames.size(); ++k) {
        // Compares the fragment number on the air, so with interleaving the fragment is lost from
        // both MSDUs. A negative value loses none.
        if (form.lose_fragment >= 0 && (frames[k][22] & 0x0F) == form.lose_fragment)
            continue;
        const int copies = form.retry_duplicate ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            std::vector<UCHAR> f = frames[k];
            // The repeat keeps its sequence and fragment number and sets only Retry, so a receiver
            // can recognise it as a duplicate.
            if (c)
                f[1] |= 0x08; // Retry
            UCHAR rate;
            {
                // Released before each ap_send(), which takes the lock again.
                std::lock_guard<std::mutex> g(ap->lock);
                ap->stats.data_sent++;
                rate = data_rate_locked(ap, &f[4]);
            }
            ap_send(ap, std::move(f), rate);
        }
    }
}

// One compressed block ack for an A-MPDU, once its last subframe is heard:
// from the first subframe's sequence number, a bit for each subframe
// received, at the rate that answers the aggregate's.
void ap_block_ack(sim_ap *ap, const sim_air_frame &fr)
{
    // Called for each QoS subframe addressed to us. It collects sequence numbers until the one
    // marked last, so a block ack answers the whole aggregate.
    const std::vector<UCHAR> &b = fr.bytes;
    std::vector<UCHAR> f = {0x94, 0x00, 0, 0};
    {
        std::lock_guard<std::mutex> g(ap->lock);
        // A new reference number, or a list emptied by the last answer, starts a new aggregate and
        // drops anything unfinished.
        if (fr.ampdu_ref != ap->ba_ref || ap->ba_seqs.empty()) {
            ap->ba_ref = fr.ampdu_ref;
            std::memcpy(ap->ba_ta, &b[10], 6);
            ap->ba_tid = b[24] & 0x0F;
            ap->ba_seqs.clear();
        }
        ap->ba_seqs.push_back(static_cast<USHORT>((b[22] | b[23] << 8) >> 4));
        if (!fr.ampdu_last)
            return;
        const USHORT ssn = ap->ba_seqs.front();
        UCHAR bitmap[8] = {};
        for (USHORT seq : ap->ba_seqs) {
            // The distance is taken modulo 4096: from a start of 4094, number 0 lies at 2. Hearing
            // 4094 and 0 gives 0x05 in the first octet. Distances of 64 and more do not fit and
            // are left out.
            const USHORT k = static_cast<USHORT>((seq - ssn) & 0xFFF);
            if (k < 64)
                bitmap[k / 8] = static_cast<UCHAR>(bitmap[k / 8] | 1u << (k % 8));
        }
        f.insert(f.end(), ap->ba_ta, ap->ba_ta + 6);
        f.insert(f.end(), ap->cfg.bssid, ap->cfg.bssid + 6);
        // Bit 2 marks the compressed form with its 8-octet bitmap, and the TID is in the top four
        // bits.
        put16le(f, static_cast<USHORT>(0x0004 | ap->ba_tid << 12));
        put16le(f, static_cast<USHORT>(ssn << 4));
        f.insert(f.end(), bitmap, bitmap + 8);
        ap->ba_seqs.clear();
        ap->stats.block_acks++;
    }
    ap_send(ap, std::move(f), sim_air_response_rate(fr.ratecode));
}

// A data frame to the AP comes back to its sender: from the DS, from the
// address the sender sent it to, with the same body.
void ap_data(sim_ap *ap, const std::vector<UCHAR> &b)
{
    bool qos = (b[0] & 0x80) != 0;
    size_t hdr = qos ? 26 : 24;
    UCHAR fc1 = b[1];
    // A frame from a protected network arrives here already opened, so one that still has the
    // protected bit set is not read. Frames with both DS bits set are passed over as well.
    if ((fc1 & 0x03) != 0x01 || (fc1 & 0x40) || b.size() < hdr)
        return; // only unprotected frames to the DS
    if (b[0] & 0x40) { // null frames carry nothing to echo; they tell the PM state
        std::lock_guard<std::mutex> g(ap->lock);
        ap->stats.null_heard++;
        ap->stats.pm_last = (fc1 >> 4) & 1;
        char line[64];
        if (qos)
            std::snprintf(line, sizeof line, "qos null tid %u pm %u", b[24] & 0x0F, (fc1 >> 4) & 1);
        else
            std::snprintf(line, sizeof line, "null pm %u", (fc1 >> 4) & 1);
        note_heard(ap, line);
        return;
    }
    // Frames with this SNAP header are logged as a line of text and never echoed.
    if (b.size() >= hdr + 6 && b[hdr] == 0xAA && b[hdr + 1] == 0xAA && b[hdr + 2] == 0x03 && b[hdr + 3] == 0x00 &&
        b[hdr + 4] == 0x40 && b[hdr + 5] == 0x96) {
        std::lock_guard<std::mutex> g(ap->lock);
        ap->stats.iapp_heard++;
        note_heard(ap, sim_ap_iapp_line(&b[hdr], b.size() - hdr));
        return;
    }
    if (!ap->cfg.echo)
        return;
    sim_ap_data_form form;
    {
        // Copied under the lock, so a script that changes the form does not affect an echo already
        // under way.
        std::lock_guard<std::mutex> g(ap->lock);
        form = ap->echo_form;
    }
    // The plain form takes the shorter path below, which also keeps a QoS frame a QoS frame.
    if (form.fragments > 1 || form.amsdu || form.retry_duplicate || form.lose_fragment >= 0) {
        {
            std::lock_guard<std::mutex> g(ap->lock);
            ap->stats.echoed++;
        }
        send_data_form(ap, &b[10], &b[16], std::vector<UCHAR>(b.begin() + static_cast<long>(hdr), b.end()), form);
        return;
    }
    // The old sender becomes the receiver, and the address it wrote to becomes the source.
    std::vector<UCHAR> f = ap_header(ap, b[0], 0x02, &b[10], ap->cfg.bssid, &b[16]);
    if (qos) {
        // Only the TID is carried over; the other QoS bits were meant for the access point.
        f.push_back(static_cast<UCHAR>(b[24] & 0x0F));
        f.push_back(0);
    }
    f.insert(f.end(), b.begin() + static_cast<long>(hdr), b.end());
    UCHAR rate;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        ap->stats.echoed++;
        rate = data_rate_locked(ap, &f[4]);
    }
    ap_send(ap, std::move(f), rate);
}

void ps_poll_answer(sim_ap *ap, const std::vector<UCHAR> &b);
void ps_track(sim_ap *ap, const std::vector<UCHAR> &b);

// The entry for every frame the air delivers. It is called without the lock and passes frames on
// by type: control, management or data. Each handler takes the lock for itself.
void ap_hear(void *ctx, sim_air *, const sim_air_frame &fr)
{
    auto *ap = static_cast<sim_ap *>(ctx);
    const std::vector<UCHAR> &b = fr.bytes;
    // The shortest control frame: frame control, duration and the receiver address.
    if (b.size() < 10)
        return;
    const UCHAR type = b[0] & 0x0C;
    if (type == 0x04) { // control: RA only is common to all
        if (std::memcmp(&b[4], ap->cfg.bssid, 6) == 0) {
            ap_ctrl(ap, b);
            ps_poll_answer(ap, b);
        }
        return;
    }
    bool to_me = std::memcmp(&b[4], ap->cfg.bssid, 6) == 0;
    // Control frames are done with; the other types need the full three-address header. Only a
    // short management frame to us is reported.
    if (b.size() < 24) {
        if (type == 0x00 && to_me) {
            std::lock_guard<std::mutex> g(ap->lock);
            note_violation(ap, "mgmt " + std::to_string(b[0] >> 4), "header of " + std::to_string(b.size()) + " bytes");
        }
        return;
    }
    bool answer;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        // Read once, so the whole handling of this frame sees one value.
        answer = ap->answering;
        if (to_me) {
            ap->stats.heard++;
            if (type == 0x08)
                ap->stats.data_heard++;
            if (!answer)
                ap->stats.unanswered++;
        }
    }
    // Runs before the frame is handled: a sender that sets PM is marked as dozing first, so the
    // echo of that frame is already held. One that clears it gets its older frames before the new
    // echo.
    if (to_me && (type == 0x00 || type == 0x08))
        ps_track(ap, b);
    if (type == 0x00 && (to_me || is_group(&b[4])))
        ap_mgmt(ap, fr, answer);
    else if (type == 0x08 && to_me) {
        // Only a QoS frame has the TID that a block ack needs.
        if (answer && fr.ampdu && (b[0] & 0x80) && b.size() >= 26) {
            {
                std::lock_guard<std::mutex> g(ap->lock);
                ap->stats.ampdu_heard++;
            }
            ap_block_ack(ap, fr);
        }
        // Null frames are read even when not answering, because they carry power-save state and
        // want no reply.
        if (!ap->rsn) {
            if (answer || (b[0] & 0x40))
                ap_data(ap, b);
        } else if (answer || (b[0] & 0x40)) {
            std::vector<UCHAR> plain;
            const sim_ap_rsn_verdict v = sim_ap_rsn_rx(ap->rsn, b, &plain);
            if (v != SIM_AP_RSN_DROP)
                ap_data(ap, v == SIM_AP_RSN_OPENED ? plain : b);
        }
    }
}

// Beacons fall on multiples of the interval in TSF time.
ULONGLONG next_tbtt_us(const sim_ap *ap, ULONGLONG now)
{
    // An interval of 0 counts as 100 TU, or 102400 microseconds. The result is always later than
    // now: at exactly 102400 the next beacon is due at 204800.
    const ULONGLONG bi = ULONGLONG(ap->cfg.beacon_interval ? ap->cfg.beacon_interval : 100) * 1024;
    return (now / bi + 1) * bi;
}

void arm_beacon(sim_ap *ap)
{
    const ULONGLONG now = sim_air_tsf();
    LARGE_INTEGER due;
    // A negative due time is relative and counts units of 100 ns, hence the factor 10.
    due.QuadPart = -static_cast<LONGLONG>((next_tbtt_us(ap, now) - now) * 10);
    KeSetTimer(&ap->timer, due, &ap->dpc);
}

void beacon_dpc(KDPC *, PVOID ctx, PVOID, PVOID)
{
    auto *ap = static_cast<sim_ap *>(ctx);
    {
        // Tested before sending and again before arming. sim_ap_beacon() takes the lock, so it has
        // to be free in between, and beaconing may be stopped in that gap.
        std::lock_guard<std::mutex> g(ap->lock);
        if (!ap->beaconing)
            return;
    }
    sim_ap_beacon(ap);
    std::lock_guard<std::mutex> g(ap->lock);
    if (ap->beaconing)
        arm_beacon(ap);
}

void drop_dpc(KDPC *, PVOID ctx, PVOID, PVOID)
{
    auto *ap = static_cast<sim_ap *>(ctx);
    UCHAR sta[6];
    USHORT reason;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        // A drop called off after its timer expired ends here. One arming sends one frame.
        if (!ap->drop_armed || ap->drop_left == 0)
            return;
        ap->drop_armed = false;
        ap->drop_left--;
        ap->drops_sent++;
        std::memcpy(sta, ap->drop_sta, 6);
        reason = ap->drop_reason;
    }
    // Sent in the clear even to a station with keys.
    sim_ap_send_deauth(ap, sta, reason, SIM_AP_PROTECT_NONE);
}

void sched_dpc_fn(KDPC *, PVOID ctx, PVOID, PVOID)
{
    auto *ap = static_cast<sim_ap *>(ctx);
    UCHAR sta[6];
    bool bcast;
    USHORT reason;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        if (!ap->sched_armed)
            return;
        // Cleared under the lock, so each schedule sends at most one frame.
        ap->sched_armed = false;
        std::memcpy(sta, ap->sched_sta, 6);
        bcast = ap->sched_bcast;
        reason = ap->sched_reason;
    }
    sim_ap_send_deauth(ap, bcast ? nullptr : sta, reason);
}

void rsn_send_eapol(void *ctx, const UCHAR sta[6], const std::vector<UCHAR> &eapol)
{
    auto *ap = static_cast<sim_ap *>(ctx);
    // Sent as an ordinary data frame through ap_send(), so it passes the authenticator's transmit
    // step and waits if the station is dozing.
    std::vector<UCHAR> f = ap_header(ap, 0x08, 0x02, sta, ap->cfg.bssid, ap->cfg.bssid);
    static const UCHAR snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
    f.insert(f.end(), snap, snap + 8);
    f.insert(f.end(), eapol.begin(), eapol.end());
    ap_send(ap, std::move(f), mgmt_rate(ap));
}

void rsn_deauth(void *ctx, const UCHAR sta[6], USHORT reason) { sim_ap_send_deauth(static_cast<sim_ap *>(ctx), sta, reason); }

void rsn_keyed(void *ctx, const UCHAR sta[6], const UCHAR tk[16])
{
    // The handshake's temporal key also protects management frames, so it is stored in the
    // station's entry, where send_robust() and ap_mgmt() look for it.
    sim_ap_set_pairwise_key(static_cast<sim_ap *>(ctx), sta, tk);
}

} // namespace

// Indexed by category: best effort, background, video, voice. The windows are exponents, so 4
// means 15 slots, and the TXOP counts 32 microseconds, so 94 is 3008.
std::array<sim_wmm_ac, 4> sim_ap_default_wmm()
{
    std::array<sim_wmm_ac, 4> ac{};
    static const UCHAR aifsn[4] = {3, 7, 2, 2}, cwmin[4] = {4, 4, 3, 2}, cwmax[4] = {10, 10, 4, 3};
    static const USHORT txop[4] = {0, 0, 94, 47};
    for (int i = 0; i < 4; ++i) {
        ac[i].aci = static_cast<uint8_t>(i);
        ac[i].aifsn = aifsn[i];
        ac[i].ecwmin = cwmin[i];
        ac[i].ecwmax = cwmax[i];
        ac[i].txop = txop[i];
    }
    return ac;
}

// Channel 36 gives 5180 MHz and channel 6 gives 2437. Channel 14 lies off the 5 MHz grid and has a
// value of its own.
USHORT sim_ap_freq(UCHAR channel, bool band5)
{
    if (band5)
        return static_cast<USHORT>(5000 + 5 * channel);
    return channel == 14 ? 2484 : static_cast<USHORT>(2407 + 5 * channel);
}

sim_ap *sim_ap_create(sim_air *air, const sim_ap_config &cfg)
{
    auto *ap = new sim_ap;
    ap->air = air;
    ap->cfg = cfg;
    ap->next_aid = 1;
    ap->igtk_id = 4;
    KeInitializeTimer(&ap->timer);
    KeInitializeDpc(&ap->dpc, beacon_dpc, ap);
    KeInitializeTimer(&ap->drop_timer);
    KeInitializeDpc(&ap->drop_dpc, drop_dpc, ap);
    KeInitializeTimer(&ap->sched_timer);
    KeInitializeDpc(&ap->sched_dpc, sched_dpc_fn, ap);
    if (cfg.rsn && !cfg.passphrase.empty()) {
        sim_ap_rsn_params p;
        std::memcpy(p.bssid, cfg.bssid, 6);
        p.ssid = cfg.ssid;
        p.passphrase = cfg.passphrase;
        // Made by the same function as the element in beacons, because a station compares the one
        // in the handshake with the one it saw there.
        add_rsn(ap, p.rsn_ie);
        p.timeout_ms = cfg.eapol_timeout_ms;
        p.tries = cfg.eapol_tries;
        ap->rsn = sim_ap_rsn_create(p, sim_ap_rsn_ops{ap, rsn_send_eapol, rsn_deauth, rsn_keyed});
    }
    // Comes after the timers and the authenticator are set up, since frames may reach ap_hear()
    // once the peer is on the air.
    ap->index = sim_air_add_peer(air, ap_hear, ap);
    sim_air_set_peer_freq(air, ap->index, sim_ap_freq(cfg.channel, cfg.band5));
    return ap;
}

// Accepts null. The timers and their DPCs are stopped and drained first, because each of them
// holds a pointer to ap.
void sim_ap_destroy(sim_ap *ap)
{
    if (!ap)
        return;
    sim_ap_stop_beacons(ap);
    // A count of 0 cancels the timer and waits for a DPC already running.
    sim_ap_script_drops(ap, 0, 0, 0);
    bool sched;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        sched = ap->sched_used;
        ap->sched_armed = false;
    }
    if (sched) {
        KeCancelTimer(&ap->sched_timer);
        KeRemoveQueueDpc(&ap->sched_dpc);
        // Must run without the lock, which a DPC under way may be waiting for.
        plat_dpc_drain();
    }
    sim_ap_rsn_destroy(ap->rsn);
    sim_air_remove_peer(ap->air, ap->index);
    delete ap;
}

sim_ap_stats sim_ap_get_stats(sim_ap *ap)
{
    std::lock_guard<std::mutex> g(ap->lock);
    // A copy, to which the authenticator adds its own counters.
    sim_ap_stats st = ap->stats;
    if (ap->rsn)
        sim_ap_rsn_stats(ap->rsn, &st);
    return st;
}

void sim_ap_script_addba(sim_ap *ap, bool answer, USHORT status, USHORT bufsize)
{
    std::lock_guard<std::mutex> g(ap->lock);
    ap->cfg.addba_answer = answer;
    ap->cfg.addba_status = status;
    ap->cfg.addba_bufsize = bufsize;
}

void sim_ap_send_delba(sim_ap *ap, const UCHAR sta[6], UCHAR tid, bool initiator, USHORT reason)
{
    std::vector<UCHAR> f = ap_header(ap, 0xD0, 0, sta, ap->cfg.bssid, ap->cfg.bssid);
    f.push_back(3);
    f.push_back(2); // DELBA
    // For TID 5 as the initiator this gives 0x5800.
    put16le(f, static_cast<USHORT>((initiator ? 0x0800 : 0) | (tid & 0xF) << 12));
    put16le(f, reason);
    ap_send(ap, std::move(f), mgmt_rate(ap));
}

void sim_ap_send_addba(sim_ap *ap, const UCHAR sta[6], UCHAR tid, UCHAR token, USHORT bufsize, USHORT start)
{
    std::vector<UCHAR> f = ap_header(ap, 0xD0, 0, sta, ap->cfg.bssid, ap->cfg.bssid);
    f.push_back(3);
    f.push_back(0); // ADDBA request
    f.push_back(token);
    // Bit 1 asks for the immediate policy: 64 frames on TID 0 give 0x1002.
    put16le(f, static_cast<USHORT>((bufsize & 0x3FF) << 6 | (tid & 0xF) << 2 | 0x2));
    put16le(f, 0);
    put16le(f, static_cast<USHORT>((start & 0xFFF) << 4));
    ap_send(ap, std::move(f), mgmt_rate(ap));
}

// The caller picks the sequence number and the access point's own counter is not touched, so a
// test can send gaps, repeats or frames out of order.
void sim_ap_send_qos(sim_ap *ap, const UCHAR sta[6], UCHAR tid, USHORT seq, const std::vector<UCHAR> &body)
{
    std::vector<UCHAR> f = {0x88, 0x02, 0, 0};
    f.insert(f.end(), sta, sta + 6);
    f.insert(f.end(), ap->cfg.bssid, ap->cfg.bssid + 6);
    f.insert(f.end(), ap->cfg.bssid, ap->cfg.bssid + 6);
    put16le(f, static_cast<USHORT>((seq & 0xFFF) << 4));
    f.push_back(static_cast<UCHAR>(tid & 0xF));
    f.push_back(0);
    f.insert(f.end(), body.begin(), body.end());
    const UCHAR rate = data_rate(ap, sta);
    ap_send(ap, std::move(f), rate);
}

std::vector<UCHAR> sim_ap_beacon_frame(sim_ap *ap)
{
    std::lock_guard<std::mutex> g(ap->lock);
    return beacon_locked(ap);
}

void sim_ap_beacon(sim_ap *ap)
{
    std::vector<UCHAR> f;
    UCHAR rate;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        if (ap->silent)
            return;
        // The switch happens at the beacon where the count has run out.
        if (ap->csa_on && ap->csa_count == 0) {
            ap->csa_on = false;
            move_locked(ap, ap->csa.new_channel);
        }
        // Built before the counts step, so the beacon carries the values that hold at its own
        // time.
        f = beacon_locked(ap);
        ap->seq = static_cast<USHORT>((ap->seq + 1) & 0xFFF);
        const UCHAR period = ap->cfg.dtim_period ? ap->cfg.dtim_period : 1;
        // Counts down and starts over: a period of 3 gives 0, 2, 1, 0.
        ap->dtim_count = ap->dtim_count ? static_cast<UCHAR>(ap->dtim_count - 1) : static_cast<UCHAR>(period - 1);
        // A count of 3 is announced as 3, 2 and 1; the fourth beacon finds 0 and already goes out
        // on the new channel.
        if (ap->csa_on && ap->csa_count)
            ap->csa_count--;
        ap->stats.beacons_sent++;
        rate = mgmt_rate(ap);
    }
    // ap_send() takes the lock, so the frame and its rate were prepared above.
    ap_send(ap, std::move(f), rate);
}

void sim_ap_set_extra_ies(sim_ap *ap, const std::vector<UCHAR> &ies)
{
    std::lock_guard<std::mutex> g(ap->lock);
    ap->cfg.extra_ies = ies;
}

void sim_ap_set_echo_form(sim_ap *ap, const sim_ap_data_form &form)
{
    std::lock_guard<std::mutex> g(ap->lock);
    ap->echo_form = form;
}

void sim_ap_send_data(sim_ap *ap, const UCHAR sta[6], const UCHAR sa[6], const std::vector<UCHAR> &body,
                      const sim_ap_data_form &form)
{
    send_data_form(ap, sta, sa, body, form);
}

void sim_ap_start_beacons(sim_ap *ap)
{
    std::lock_guard<std::mutex> g(ap->lock);
    // A second start does nothing, so the timer is not armed twice.
    if (ap->beaconing)
        return;
    ap->beaconing = true;
    ap->timer_used = true;
    arm_beacon(ap);
}

void sim_ap_stop_beacons(sim_ap *ap)
{
    bool used;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        // Cleared before the timer is cancelled, so a beacon under way does not arm it again.
        ap->beaconing = false;
        used = ap->timer_used;
    }
    if (!used)
        return;
    KeCancelTimer(&ap->timer);
    KeRemoveQueueDpc(&ap->dpc);
    // A beacon already under way finishes before the caller goes on.
    plat_dpc_drain();
}

void sim_ap_set_buffered(sim_ap *ap, USHORT aid, bool buffered)
{
    std::lock_guard<std::mutex> g(ap->lock);
    if (buffered)
        ap->buffered.insert(aid);
    else
        ap->buffered.erase(aid);
}

void sim_ap_set_multicast_buffered(sim_ap *ap, bool buffered)
{
    std::lock_guard<std::mutex> g(ap->lock);
    ap->mcast_buffered = buffered;
}

void sim_ap_script_auth(sim_ap *ap, USHORT status)
{
    std::lock_guard<std::mutex> g(ap->lock);
    ap->cfg.auth_status = status;
}

void sim_ap_script_assoc(sim_ap *ap, USHORT status, ULONG comeback_tu)
{
    std::lock_guard<std::mutex> g(ap->lock);
    ap->cfg.assoc_status = status;
    ap->cfg.comeback_tu = comeback_tu;
}

void sim_ap_script_addts(sim_ap *ap, bool answer, USHORT status)
{
    std::lock_guard<std::mutex> g(ap->lock);
    ap->cfg.addts_answer = answer;
    ap->cfg.addts_status = status;
}

void sim_ap_set_answering(sim_ap *ap, bool on)
{
    std::lock_guard<std::mutex> g(ap->lock);
    ap->answering = on;
}

void sim_ap_set_silent(sim_ap *ap, bool on)
{
    std::lock_guard<std::mutex> g(ap->lock);
    ap->silent = on;
}

void sim_ap_set_erp(sim_ap *ap, UCHAR erp_bits)
{
    std::lock_guard<std::mutex> g(ap->lock);
    // Also switches the element on, in case the configuration began without it.
    ap->cfg.erp = true;
    ap->cfg.erp_bits = erp_bits;
}

void sim_ap_set_wmm(sim_ap *ap, UCHAR set_count, const std::array<sim_wmm_ac, 4> &ac, UCHAR acm, bool uapsd)
{
    std::lock_guard<std::mutex> g(ap->lock);
    ap->cfg.wmm = true;
    ap->cfg.wmm_set_count = set_count;
    ap->cfg.wmm_ac = ac;
    ap->cfg.acm = acm;
    ap->cfg.wmm_uapsd = uapsd;
}

void sim_ap_set_width(sim_ap *ap, sim_ap_width width)
{
    std::lock_guard<std::mutex> g(ap->lock);
    ap->cfg.width = width;
}

void sim_ap_announce_switch(sim_ap *ap, const sim_ap_csa &csa)
{
    {
        std::lock_guard<std::mutex> g(ap->lock);
        ap->csa_on = true;
        ap->csa = csa;
        ap->csa_count = csa.count;
    }
    // The broadcast action frame is optional and goes out at once; whether beacons carry the
    // switch is set separately by in_beacons.
    if (!csa.action)
        return;
    std::vector<UCHAR> f = ap_header(ap, 0xD0, 0, kBroadcast, ap->cfg.bssid, ap->cfg.bssid);
    const std::vector<uint8_t> body = sim_action_csa(csa.mode, csa.new_channel, csa.count);
    f.insert(f.end(), body.begin(), body.end());
    {
        std::lock_guard<std::mutex> g(ap->lock);
        ap->stats.csa_actions_sent++;
    }
    send_robust(ap, std::move(f), SIM_AP_PROTECT_AUTO);
}

void sim_ap_move(sim_ap *ap, UCHAR channel)
{
    std::lock_guard<std::mutex> g(ap->lock);
    // A direct move calls off an announced switch, which would otherwise still happen at a later
    // beacon.
    ap->csa_on = false;
    move_locked(ap, channel);
}

UCHAR sim_ap_channel(sim_ap *ap)
{
    std::lock_guard<std::mutex> g(ap->lock);
    return ap->cfg.channel;
}

void sim_ap_set_pairwise_key(sim_ap *ap, const UCHAR sta[6], const UCHAR tk[16])
{
    std::lock_guard<std::mutex> g(ap->lock);
    // Adds the station when it is not known yet, so a key may be set before anything was heard
    // from it.
    ap_station &s = get_sta(ap, sta);
    s.has_tk = true;
    std::memcpy(s.tk, tk, 16);
    // A new key starts its packet numbers again from 1.
    s.tx_pn = 0;
}

void sim_ap_set_igtk(sim_ap *ap, USHORT keyid, const UCHAR igtk[16], ULONGLONG ipn)
{
    std::lock_guard<std::mutex> g(ap->lock);
    ap->has_igtk = true;
    ap->igtk_id = keyid;
    std::memcpy(ap->igtk, igtk, 16);
    // The IPN has 48 bits on the air. The first frame signed afterwards carries the value after
    // this one.
    ap->ipn = ipn & 0xFFFFFFFFFFFFull;
}

ULONGLONG sim_ap_ipn(sim_ap *ap)
{
    std::lock_guard<std::mutex> g(ap->lock);
    return ap->ipn;
}

namespace {

// Ends the association of one station, or of every station when sta is null and the frame is
// broadcast. Station state is cleared under the lock, then the frame goes out, and the
// authenticator hears of it last.
void send_leave(sim_ap *ap, const UCHAR *sta, USHORT reason, sim_ap_protect p, bool deauth)
{
    const UCHAR *da = sta ? sta : kBroadcast;
    std::vector<UCHAR> f = ap_header(ap, deauth ? 0xC0 : 0xA0, 0, da, ap->cfg.bssid, ap->cfg.bssid);
    put16le(f, reason);
    std::vector<std::array<UCHAR, 6>> leaving;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        if (deauth)
            ap->stats.deauth_sent++;
        else
            ap->stats.disassoc_sent++;
        for (auto &s : ap->stas)
            if (!sta || std::memcmp(s.mac, sta, 6) == 0) {
                s.assoc = false;
                if (deauth)
                    s.authed = false;
                std::array<UCHAR, 6> m;
                std::memcpy(m.data(), s.mac, 6);
                // Addresses are copied because ap->stas may not be walked once the lock is
                // released.
                leaving.push_back(m);
            }
    }
    send_robust(ap, std::move(f), p);
    // Its keys go with the association (after the frame, which may need them).
    if (ap->rsn) {
        if (sta)
            sim_ap_rsn_left(ap->rsn, sta);
        else
            for (const auto &m : leaving)
                sim_ap_rsn_left(ap->rsn, m.data());
    }
}

} // namespace

void sim_ap_send_deauth(sim_ap *ap, const UCHAR *sta, USHORT reason, sim_ap_protect p)
{
    send_leave(ap, sta, reason, p, true);
}

void sim_ap_send_disassoc(sim_ap *ap, const UCHAR *sta, USHORT reason, sim_ap_protect p)
{
    send_leave(ap, sta, reason, p, false);
}

void sim_ap_send_sa_query(sim_ap *ap, const UCHAR sta[6], USHORT transaction_id)
{
    std::vector<UCHAR> f = ap_header(ap, 0xD0, 0, sta, ap->cfg.bssid, ap->cfg.bssid);
    f.push_back(8);
    // Action 0 is the request. The station's answer turns up in the statistics through
    // on_action().
    f.push_back(0);
    put16le(f, transaction_id);
    send_robust(ap, std::move(f), SIM_AP_PROTECT_AUTO);
}

std::vector<UCHAR> sim_ap_last_assoc_elements(sim_ap *ap)
{
    std::lock_guard<std::mutex> g(ap->lock);
    return ap->last_assoc_elements;
}

std::vector<std::string> sim_ap_heard(sim_ap *ap)
{
    std::lock_guard<std::mutex> g(ap->lock);
    return ap->heard;
}

std::vector<std::string> sim_ap_violations(sim_ap *ap)
{
    std::lock_guard<std::mutex> g(ap->lock);
    return ap->violations;
}

void sim_ap_clear_heard(sim_ap *ap)
{
    std::lock_guard<std::mutex> g(ap->lock);
    // Clears the log only; the violations and the counters stay.
    ap->heard.clear();
}

int sim_ap_associated(sim_ap *ap)
{
    std::lock_guard<std::mutex> g(ap->lock);
    int n = 0;
    for (const auto &s : ap->stas)
        n += s.assoc ? 1 : 0;
    return n;
}

// ---- Power save of the stations -------------------------------------------------------------------
namespace {

// Needs the lock. The pointer is good until ps_track() adds another station.
ap_ps_station *ps_find(sim_ap *ap, const UCHAR *mac)
{
    for (ap_ps_station &p : ap->ps)
        if (std::memcmp(p.mac, mac, 6) == 0)
            return &p;
    return nullptr;
}

// Puts a frame on the air past the power-save hold.
void ps_send_now(sim_ap *ap, std::vector<UCHAR> bytes, UCHAR ratecode)
{
    // Used for frames that were held: ap_send() would run them through the authenticator a second
    // time and could put them back on hold.
    sim_air_frame f;
    f.bytes = std::move(bytes);
    f.ratecode = ratecode;
    f.rssi = sim_ap_rssi(ap);
    f.sender = ap->index;
    sim_air_transmit(ap->air, std::move(f));
}

void ps_tim(sim_ap *ap, const UCHAR *mac, bool set)
{
    const ap_station *st = find_sta(ap, mac);
    // Without an AID there is no bit to set, so frames are held for such a station but not
    // announced.
    if (!st || !st->aid)
        return;
    if (set)
        ap->buffered.insert(st->aid);
    else
        ap->buffered.erase(st->aid);
}

// Unicast data from the DS to a dozing station waits for it, and its TIM
// bit goes up.
bool ps_hold(sim_ap *ap, std::vector<UCHAR> &bytes, UCHAR ratecode)
{
    if (bytes.size() < 24 || (bytes[0] & 0x0C) != 0x08 || (bytes[1] & 0x03) != 0x02 || is_group(&bytes[4]))
        return false;
    std::lock_guard<std::mutex> g(ap->lock);
    ap_ps_station *p = ps_find(ap, &bytes[4]);
    if (!p || !p->dozing)
        return false;
    // The frame is moved out only on the path that returns true; on false ap_send() still needs
    // it.
    p->held.push_back(std::move(bytes));
    p->held_rate.push_back(ratecode);
    ap->stats.ps_held++;
    ps_tim(ap, p->mac, true);
    return true;
}

// The PM bit of every data and management frame a station sends; waking
// up (PM 0) takes everything held for it.
void ps_track(sim_ap *ap, const std::vector<UCHAR> &b)
{
    const bool pm = (b[1] & 0x10) != 0;
    std::vector<std::vector<UCHAR>> out;
    std::vector<UCHAR> rates;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        ap_ps_station *p = ps_find(ap, &b[10]);
        if (!p) {
            // A station that has always been awake needs no entry.
            if (!pm)
                return;
            ap->ps.push_back(ap_ps_station{});
            p = &ap->ps.back();
            std::memcpy(p->mac, &b[10], 6);
        }
        const bool woke = p->dozing && !pm;
        p->dozing = pm;
        if (!woke)
            return;
        // Taken out under the lock and sent after it, since sending takes the lock again. The
        // order of the frames is kept.
        out.swap(p->held);
        rates.swap(p->held_rate);
        ap->stats.ps_delivered += static_cast<ULONG>(out.size());
        ps_tim(ap, p->mac, false);
    }
    for (size_t i = 0; i < out.size(); ++i)
        ps_send_now(ap, std::move(out[i]), rates[i]);
}

// A PS-Poll gets one held frame, with More Data while more remain.
void ps_poll_answer(sim_ap *ap, const std::vector<UCHAR> &b)
{
    if ((b[0] >> 4) != 10 || b.size() < 16)
        return;
    const USHORT aid = rd16(&b[2]) & 0x3FFF;
    std::vector<UCHAR> f;
    UCHAR rate = 0;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        const ap_station *st = find_sta(ap, &b[10]);
        // A sender that never got an entry skips this check, but one with a different AID is
        // reported and gets nothing.
        if (st && st->aid != aid) {
            note_violation(ap, "ps-poll", "AID " + std::to_string(aid) + " is not the station's " +
                                              std::to_string(st->aid));
            return;
        }
        ap_ps_station *p = ps_find(ap, &b[10]);
        if (!p || p->held.empty())
            return;
        f = std::move(p->held.front());
        rate = p->held_rate.front();
        p->held.erase(p->held.begin());
        p->held_rate.erase(p->held_rate.begin());
        // This bit may be set on a frame that is already encrypted, as CCMP leaves More Data out
        // of what it authenticates.
        if (!p->held.empty())
            f[1] |= 0x20; // More Data
        else
            ps_tim(ap, p->mac, false);
        ap->stats.ps_polled++;
    }
    ps_send_now(ap, std::move(f), rate);
}

} // namespace

bool sim_ap_sta_dozing(sim_ap *ap, const UCHAR sta[6])
{
    std::lock_guard<std::mutex> g(ap->lock);
    const ap_ps_station *p = ps_find(ap, sta);
    return p && p->dozing;
}

size_t sim_ap_ps_held(sim_ap *ap, const UCHAR sta[6])
{
    std::lock_guard<std::mutex> g(ap->lock);
    const ap_ps_station *p = ps_find(ap, sta);
    return p ? p->held.size() : 0;
}

// ---- Fading and scripted drops ------------------------------------------------------------------
namespace {

// Called after each successful association while drops remain. There is one timer and one address,
// so a later association replaces a drop still waiting.
void arm_drop(sim_ap *ap, const UCHAR *sta)
{
    std::lock_guard<std::mutex> g(ap->lock);
    if (ap->drop_left == 0)
        return;
    std::memcpy(ap->drop_sta, sta, 6);
    ap->drop_armed = true;
    LARGE_INTEGER due;
    // Milliseconds to units of 100 ns; negative means counted from now.
    due.QuadPart = -static_cast<LONGLONG>(ap->drop_after_ms) * 10000;
    KeSetTimer(&ap->drop_timer, due, &ap->drop_dpc);
}

} // namespace

CHAR sim_ap_rssi(sim_ap *ap)
{
    std::lock_guard<std::mutex> g(ap->lock);
    if (!ap->fading)
        return ap->cfg.rssi;
    const ULONGLONG now = plat_clock_now_us();
    const ULONGLONG t = now > ap->fade_t0_us ? now - ap->fade_t0_us : 0;
    // Also catches a span of 0, so the division below never has a zero divisor.
    if (t >= ap->fade_span_us)
        return ap->fade_to;
    const LONGLONG d = static_cast<LONGLONG>(ap->fade_to) - ap->fade_from;
    // A straight line: from 40 to 20 over 1000 ms the signal after 250 ms is 40 - 20 / 4 = 35.
    return static_cast<CHAR>(ap->fade_from + d * static_cast<LONGLONG>(t) / static_cast<LONGLONG>(ap->fade_span_us));
}

void sim_ap_set_rssi(sim_ap *ap, CHAR rssi)
{
    std::lock_guard<std::mutex> g(ap->lock);
    // Ends a fade in progress, which would otherwise hide the new value.
    ap->fading = false;
    ap->cfg.rssi = rssi;
}

void sim_ap_fade(sim_ap *ap, CHAR to, ULONG over_ms)
{
    // Read before the lock, which sim_ap_rssi() takes itself. A fade begun during another one goes
    // on from the level reached so far.
    const CHAR from = sim_ap_rssi(ap);
    std::lock_guard<std::mutex> g(ap->lock);
    ap->cfg.rssi = to;
    // A time of 0 sets the new level at once, through cfg.rssi.
    ap->fading = over_ms != 0;
    ap->fade_from = from;
    ap->fade_to = to;
    ap->fade_t0_us = plat_clock_now_us();
    ap->fade_span_us = ULONGLONG(over_ms) * 1000;
}

// Deauthenticates the station after each of the next times associations, after_ms later. 0 times
// stops it and returns only when no drop is still being sent.
void sim_ap_script_drops(sim_ap *ap, USHORT reason, ULONG after_ms, ULONG times)
{
    bool cancel;
    {
        std::lock_guard<std::mutex> g(ap->lock);
        ap->drop_reason = reason;
        ap->drop_after_ms = after_ms;
        ap->drop_left = times;
        cancel = times == 0;
        if (times == 0)
            ap->drop_armed = false;
    }
    // Outside the lock, because drop_dpc() takes it and the drain waits for that DPC.
    if (cancel) {
        KeCancelTimer(&ap->drop_timer);
        KeRemoveQueueDpc(&ap->drop_dpc);
        plat_dpc_drain();
    }
}

ULONG sim_ap_drops_sent(sim_ap *ap)
{
    std::lock_guard<std::mutex> g(ap->lock);
    return ap->drops_sent;
}

// ---- WPA2-PSK authenticator and station-test scripts ----------------------------------------------
bool sim_ap_sta_keyed(sim_ap *ap, const UCHAR sta[6]) { return ap->rsn && sim_ap_rsn_keyed(ap->rsn, sta, nullptr); }

bool sim_ap_sta_tk(sim_ap *ap, const UCHAR sta[6], UCHAR tk[16]) { return ap->rsn && sim_ap_rsn_keyed(ap->rsn, sta, tk); }

void sim_ap_group_key(sim_ap *ap, UCHAR *keyid, UCHAR gtk[16])
{
    if (ap->rsn) {
        sim_ap_rsn_group_key(ap->rsn, keyid, gtk);
        return;
    }
    *keyid = 0;
    std::memset(gtk, 0, 16);
}

// Without an authenticator there is nothing to rekey and the result is 0.
int sim_ap_rekey_group(sim_ap *ap) { return ap->rsn ? sim_ap_rsn_rekey_group(ap->rsn) : 0; }

void sim_ap_set_country(sim_ap *ap, const std::string &cc, const std::vector<UCHAR> &triplets)
{
    std::lock_guard<std::mutex> g(ap->lock);
    ap->cfg.country = cc;
    ap->cfg.country_triplets = triplets;
}

void sim_ap_schedule_deauth(sim_ap *ap, const UCHAR *sta, USHORT reason, ULONG after_ms)
{
    std::lock_guard<std::mutex> g(ap->lock);
    ap->sched_armed = true;
    ap->sched_used = true;
    // A null address means broadcast; sched_sta then keeps an old value that is not used.
    ap->sched_bcast = sta == nullptr;
    if (sta)
        std::memcpy(ap->sched_sta, sta, 6);
    ap->sched_reason = reason;
    LARGE_INTEGER due;
    // 0 becomes the shortest relative time, 100 ns. The frame still leaves from the DPC, since it
    // could not be sent under the lock held here.
    due.QuadPart = after_ms ? -static_cast<LONGLONG>(after_ms) * 10000 : -1;
    KeSetTimer(&ap->sched_timer, due, &ap->sched_dpc);
}

// A second access point of the same network: everything but the BSSID and the channel is taken
// from the first, so a station can roam between them.
sim_ap_config sim_ap_roam_config(const sim_ap_config &first, const UCHAR bssid[6], UCHAR channel)
{
    sim_ap_config c = first;
    std::memcpy(c.bssid, bssid, 6);
    c.channel = channel;
    return c;
}
