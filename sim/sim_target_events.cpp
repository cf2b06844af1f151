/*
 * Builds and raises WMI event payloads as the firmware would, and records the create and update
 * commands the host sends while a replay object holds the target's handler. Commands are decoded
 * under the object's lock, and a deviation is noted as text instead of failing the command, so a
 * test compares records and violations afterwards. The getters return copies made under that lock,
 * so later commands do not change them. Attach comes first and detach last; the pointer is dead
 * after that.
 */
#include "sim/sim_target_events.h"
#include <cstdio>
#include <mutex>

namespace {

void put32(std::vector<UCHAR> &v, ULONG x)
{
    // The most significant byte goes first: 0x01020304 is appended as 01 02 03 04, which be32
    // reads back.
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(static_cast<UCHAR>(x >> s));
}
ULONG be32(const UCHAR *p)
{
    return static_cast<ULONG>(p[0]) << 24 | static_cast<ULONG>(p[1]) << 16 | static_cast<ULONG>(p[2]) << 8 | p[3];
}

constexpr USHORT WMI_NODE_CREATE = 18;
constexpr USHORT WMI_VAP_CREATE = 21;
constexpr USHORT WMI_TARGET_IC_UPDATE = 29;
constexpr ULONG VAP_RECORD = 48;
constexpr ULONG NODE_RECORD = 64;
constexpr ULONG IC_UPDATE = 20;

} // namespace

// The handler adds to the four lists while a test may read or clear them, so lock covers all of
// them. Entries stay in arrival order, and duplicates are kept.
struct sim_target_replay {
    sim_htc_target *target = nullptr;
    std::mutex lock;
    std::vector<sim_vap_record> vaps;
    std::vector<sim_node_record> nodes;
    std::vector<std::vector<UCHAR>> ic_updates;
    std::vector<std::string> violations;
};

namespace {

// Every byte outside the listed fields must be 0.
void check_zero(sim_target_replay *r, const char *what, const UCHAR *p, ULONG length,
                std::initializer_list<std::pair<ULONG, ULONG>> fields)
{
    // Fields are pairs of offset and size, so {12, 6} exempts bytes 12 to 17. The check stops at
    // the first stray byte, which gives at most one such violation per record.
    for (ULONG i = 0; i < length; ++i) {
        bool listed = false;
        for (auto &f : fields)
            listed = listed || (i >= f.first && i < f.first + f.second);
        if (!listed && p[i] != 0) {
            char text[120];
            std::snprintf(text, sizeof text, "%s: byte %u is 0x%02x, not 0", what, static_cast<unsigned>(i), p[i]);
            r->violations.emplace_back(text);
            return;
        }
    }
}

void wrong_length(sim_target_replay *r, const char *what, ULONG length, ULONG expected)
{
    char text[120];
    std::snprintf(text, sizeof text, "%s of %u bytes, not %u", what, static_cast<unsigned>(length),
                  static_cast<unsigned>(expected));
    r->violations.emplace_back(text);
}

bool replay_handler(void *ctx, USHORT id, const UCHAR *p, ULONG length, std::vector<UCHAR> *reply)
{
    auto *r = static_cast<sim_target_replay *>(ctx);
    std::lock_guard<std::mutex> g(r->lock);
    switch (id) {
    case WMI_VAP_CREATE:
        // The length is checked before any byte is read, because the decoding below reaches offset
        // 42. A record of another length leaves only a violation.
        if (length != VAP_RECORD) {
            wrong_length(r, "vap create", length, VAP_RECORD);
            break;
        }
        // A stray byte does not stop the decoding: the record is kept and the violation stands
        // beside it.
        check_zero(r, "vap create", p, length, {{0, 1}, {8, 4}, {12, 6}, {38, 2}, {42, 1}});
        {
            sim_vap_record v{};
            v.vap_index = p[0];
            v.vap_word = be32(p + 8);
            for (int i = 0; i < 6; ++i)
                v.mac[i] = p[12 + i];
            // Bytes 38 and 39 form a big-endian 16-bit value: 0x09 and 0x00 give 0x0900.
            v.word = static_cast<USHORT>(p[38] << 8 | p[39]);
            v.option = p[42];
            r->vaps.push_back(v);
        }
        break;
    case WMI_NODE_CREATE:
        if (length != NODE_RECORD) {
            wrong_length(r, "node create", length, NODE_RECORD);
            break;
        }
        check_zero(r, "node create", p, length, {{20, 2}, {46, 1}});
        r->nodes.push_back(sim_node_record{p[20], p[21], p[46]});
        break;
    case WMI_TARGET_IC_UPDATE:
        // No break follows the length check, so the raw bytes are kept even when the length is
        // wrong.
        if (length != IC_UPDATE)
            wrong_length(r, "target IC update", length, IC_UPDATE);
        r->ic_updates.emplace_back(p, p + length);
        break;
    default:
        // False leaves the command unanswered here, so no reply is written for it.
        return false;
    }
    // A handled command gets four zero bytes in reply, even when it caused a violation; the host
    // cannot tell the difference.
    reply->assign(4, 0);
    return true;
}

} // namespace

std::vector<UCHAR> sim_event_beacon(ULONG word0, ULONG word1, UCHAR byte8)
{
    std::vector<UCHAR> v;
    put32(v, word0);
    put32(v, word1);
    v.push_back(byte8);
    return v;
}

std::vector<UCHAR> sim_event_tx_stats(ULONG rateKbps, UCHAR rssiThreshold, UCHAR per)
{
    std::vector<UCHAR> v;
    put32(v, rateKbps);
    v.push_back(rssiThreshold);
    v.push_back(per);
    return v;
}

std::vector<UCHAR> sim_event_gentimer(ULONG word0, ULONG word1, ULONG word2)
{
    std::vector<UCHAR> v;
    put32(v, word0);
    put32(v, word1);
    put32(v, word2);
    return v;
}

void sim_target_raise(sim_htc_target *t, USHORT id, const std::vector<UCHAR> &payload, long keep,
                      LONG delayMs)
{
    // A negative keep, or one beyond the payload, sends everything. With a 9-byte beacon, 5 sends
    // a truncated event, 20 sends all 9 bytes, and 0 sends an empty event with a null pointer.
    size_t n = keep < 0 || static_cast<size_t>(keep) > payload.size() ? payload.size() : static_cast<size_t>(keep);
    sim_htc_raise_event(t, id, n ? payload.data() : nullptr, static_cast<ULONG>(n), delayMs);
}

sim_target_replay *sim_target_replay_attach(sim_htc_target *t)
{
    auto *r = new sim_target_replay;
    r->target = t;
    sim_htc_wmi_set_handler(t, replay_handler, r);
    return r;
}

void sim_target_replay_detach(sim_target_replay *r)
{
    if (!r)
        return;
    // The handler is cleared before the delete, since the target was given r as its context.
    sim_htc_wmi_set_handler(r->target, nullptr, nullptr);
    delete r;
}

std::vector<sim_vap_record> sim_target_replay_vaps(sim_target_replay *r)
{
    std::lock_guard<std::mutex> g(r->lock);
    return r->vaps;
}

std::vector<sim_node_record> sim_target_replay_nodes(sim_target_replay *r)
{
    std::lock_guard<std::mutex> g(r->lock);
    return r->nodes;
}

std::vector<std::vector<UCHAR>> sim_target_replay_ic_updates(sim_target_replay *r)
{
    std::lock_guard<std::mutex> g(r->lock);
    return r->ic_updates;
}

std::vector<std::string> sim_target_replay_violations(sim_target_replay *r)
{
    std::lock_guard<std::mutex> g(r->lock);
    return r->violations;
}

void sim_target_replay_clear(sim_target_replay *r)
{
    // Only the recorded lists are emptied; the handler stays attached and goes on recording.
    std::lock_guard<std::mutex> g(r->lock);
    r->vaps.clear();
    r->nodes.clear();
    r->ic_updates.clear();
    r->violations.clear();
}
