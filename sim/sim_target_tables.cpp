/*
 * Plays the part of the firmware that keeps vap and node tables, so a test can compare what the
 * host believes with what the target would hold. A command passes from the handler through a check
 * of length and reserved bytes, then range checks, and only then changes a slot; a refusal leaves
 * the tables as they were and adds a line of text. Each slot has an in-use flag apart from its
 * contents, and removal and restart clear just the flag. One lock covers the handler and the
 * accessors, which return copies.
 */
#include "sim/sim_target_tables.h"
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr USHORT WMI_NODE_CREATE = 18;
constexpr USHORT WMI_NODE_REMOVE = 19;
constexpr USHORT WMI_VAP_REMOVE = 20;
constexpr USHORT WMI_VAP_CREATE = 21;
constexpr USHORT WMI_TARGET_IC_UPDATE = 29;
constexpr USHORT WMI_NODE_UPDATE = 35;
constexpr USHORT WMI_NODE_PAUSE = 39;
constexpr ULONG VAP_RECORD = 48;
constexpr ULONG NODE_RECORD = 64;
constexpr ULONG IC_RECORD = 20;

USHORT be16(const UCHAR *p) { return static_cast<USHORT>(p[0] << 8 | p[1]); }
ULONG be32(const UCHAR *p)
{
    return static_cast<ULONG>(p[0]) << 24 | static_cast<ULONG>(p[1]) << 16 | static_cast<ULONG>(p[2]) << 8 | p[3];
}

// A run of size bytes starting at offset at, in which well_formed accepts any value.
struct field {
    ULONG at, size;
};

} // namespace

// A slot's contents mean something only while its used flag is set; after a remove or restart the
// old contents remain but are not reported. The counters and lists are not tied to slots and last
// as long as the object.
struct sim_target_tables {
    sim_htc_target *target = nullptr;
    std::mutex lock;
    bool vap_used[SIM_TARGET_VAPS] = {};
    sim_target_vap vaps[SIM_TARGET_VAPS] = {};
    bool node_used[SIM_TARGET_NODES] = {};
    sim_target_node nodes[SIM_TARGET_NODES] = {};
    ULONG node_updates = 0;
    ULONG unknown_removes = 0;
    std::vector<std::vector<UCHAR>> ic_updates;
    std::vector<std::string> violations;
};

namespace {

// The caller must hold the lock. The value is the offending number, or the offset for a reserved
// byte, and is printed in decimal.
void refuse(sim_target_tables *r, const char *what, const char *why, ULONG value)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s refused: %s (%u)", what, why, static_cast<unsigned>(value));
    r->violations.emplace_back(text);
}

// The length and the bytes outside the fields (which must be 0).
bool well_formed(sim_target_tables *r, const char *what, const UCHAR *p, ULONG length, ULONG expected,
                 std::initializer_list<field> fields)
{
    // The length comes first because the loop and the decoders index p on the strength of it. The
    // first fault found ends the check, so a record gives at most one violation here.
    if (length != expected) {
        refuse(r, what, "length", length);
        return false;
    }
    for (ULONG i = 0; i < length; ++i) {
        bool listed = false;
        for (const field &f : fields)
            listed = listed || (i >= f.at && i < f.at + f.size);
        if (!listed && p[i] != 0) {
            refuse(r, what, "a reserved byte is not 0 at offset", i);
            return false;
        }
    }
    return true;
}

// The run {8, 14} covers bytes 8 to 21: two 6-byte addresses and then the two index bytes. A field
// added to decode_node must be listed here too, or its non-zero values are refused as reserved
// bytes.
const std::initializer_list<field> kNodeFields = {{0, 4}, {8, 14}, {24, 6}, {32, 2}, {46, 1}, {48, 2}};

// Fills n from a node record and tells whether it may be stored. On false n may be partly or
// wholly filled, so callers pass a local and copy it to a slot only on true. Create and update
// share it and so accept the same layout.
bool decode_node(sim_target_tables *r, const char *what, const UCHAR *p, ULONG length, sim_target_node *n)
{
    if (!well_formed(r, what, p, length, NODE_RECORD, kNodeFields))
        return false;
    n->associd = be16(p);
    n->param = be16(p + 2);
    std::memcpy(n->mac, p + 8, 6);
    std::memcpy(n->bssid, p + 14, 6);
    n->index = p[20];
    n->vap_index = p[21];
    n->flags = be32(p + 24);
    n->htcap = be16(p + 28);
    n->capinfo = be16(p + 32);
    n->own = p[46];
    n->maxampdu = be16(p + 48);
    // This check protects the callers, which use the index directly as a subscript: 7 is the last
    // slot and 8 is refused.
    if (n->index >= SIM_TARGET_NODES) {
        refuse(r, what, "node index", n->index);
        return false;
    }
    // 0xFF passes as a node without a vap; 5 to 254 are refused. Whether the named vap slot is in
    // use is not checked.
    if (n->vap_index >= SIM_TARGET_VAPS && n->vap_index != 0xFF) {
        refuse(r, what, "vap index", n->vap_index);
        return false;
    }
    if (n->own > 1) {
        refuse(r, what, "own flag", n->own);
        return false;
    }
    return true;
}

// Accepts 0 to 3, 6, 8 and 9; 4, 5, 7 and anything from 10 up is refused.
bool valid_opmode(ULONG op) { return op <= 3 || op == 6 || op == 8 || op == 9; }

// Returns true for each command it knows, refused or not, and false for the rest. Lookups and
// changes to the tables happen under one hold of the lock, so a reader sees a record applied whole
// or not at all.
bool tables_handler(void *ctx, USHORT id, const UCHAR *p, ULONG length, std::vector<UCHAR> *reply)
{
    auto *r = static_cast<sim_target_tables *>(ctx);
    std::lock_guard<std::mutex> g(r->lock);
    switch (id) {
    case WMI_VAP_CREATE:
        if (well_formed(r, "vap create", p, length, VAP_RECORD, {{0, 1}, {8, 4}, {12, 6}, {24, 4}, {38, 2}, {42, 1}})) {
            sim_target_vap v{};
            v.index = p[0];
            v.opmode = be32(p + 8);
            std::memcpy(v.mac, p + 12, 6);
            v.flags = be32(p + 24);
            v.max_frame = be16(p + 38);
            v.spare = p[42];
            // The index is tested first, and the slot is written only in the last branch, so no
            // refused record overwrites a good entry. A create for a slot already in use replaces
            // it.
            if (v.index >= SIM_TARGET_VAPS)
                refuse(r, "vap create", "vap index", v.index);
            else if (!valid_opmode(v.opmode))
                refuse(r, "vap create", "opmode", v.opmode);
            else if (v.max_frame == 0 || v.max_frame > 2304)
                refuse(r, "vap create", "maximum frame length", v.max_frame);
            else {
                r->vaps[v.index] = v;
                r->vap_used[v.index] = true;
            }
        }
        break;
    case WMI_VAP_REMOVE:
        // A remove has the full 48-byte length of a create, but only byte 0 may be non-zero.
        if (well_formed(r, "vap remove", p, length, VAP_RECORD, {{0, 1}})) {
            if (p[0] >= SIM_TARGET_VAPS)
                refuse(r, "vap remove", "vap index", p[0]);
            else if (!r->vap_used[p[0]])
                ++r->unknown_removes;
            else
                r->vap_used[p[0]] = false;
        }
        break;
    case WMI_NODE_CREATE: {
        // The record has no pause field, so a created node starts with paused 0 from this
        // initialiser.
        sim_target_node n{};
        if (decode_node(r, "node create", p, length, &n)) {
            r->nodes[n.index] = n;
            r->node_used[n.index] = true;
        }
        break;
    }
    case WMI_NODE_UPDATE: {
        sim_target_node n{};
        if (decode_node(r, "node update", p, length, &n)) {
            // An update never brings a node into being: after a restart it is refused until the
            // host creates that index again.
            if (!r->node_used[n.index])
                refuse(r, "node update", "no such node", n.index);
            else {
                r->nodes[n.index] = n;
                ++r->node_updates;
            }
        }
        break;
    }
    case WMI_NODE_REMOVE:
        // A node remove is a single byte, unlike the vap remove; the later branches read p[0] only
        // once the length has passed.
        if (length != 1)
            refuse(r, "node remove", "length", length);
        else if (p[0] >= SIM_TARGET_NODES)
            refuse(r, "node remove", "node index", p[0]);
        else if (!r->node_used[p[0]])
            ++r->unknown_removes;
        else
            r->node_used[p[0]] = false;
        break;
    case WMI_NODE_PAUSE:
        // Two big-endian words, index then flag. The index is compared as a full 32-bit value
        // before it is used as a subscript, so 0x00000108 is refused and not taken as 8.
        if (length != 8)
            refuse(r, "node pause", "length", length);
        else if (be32(p) >= SIM_TARGET_NODES)
            refuse(r, "node pause", "node index", be32(p));
        else if (be32(p + 4) > 1)
            refuse(r, "node pause", "pause flag", be32(p + 4));
        else if (!r->node_used[be32(p)])
            refuse(r, "node pause", "no such node", be32(p));
        else
            r->nodes[be32(p)].paused = static_cast<UCHAR>(be32(p + 4));
        break;
    case WMI_TARGET_IC_UPDATE:
        // Bytes 0 to 16 may hold data and 17 to 19 must be 0. Of the data only byte 13 is free to
        // vary; the rest has to match the constants below, and a mismatch is reported with the
        // value 0.
        if (well_formed(r, "target IC update", p, length, IC_RECORD, {{0, 17}})) {
            if (be32(p) != 0x400C2400 || be32(p + 4) != 0x00106080 || be32(p + 8) != 0x0000FFFF || p[12] != 0x14 ||
                p[14] != 1 || p[15] != 0 || p[16] != 1)
                refuse(r, "target IC update", "a fixed field differs", 0);
            else
                r->ic_updates.emplace_back(p, p + length);
        }
        break;
    default:
        return false;
    }
    // A refused record is answered with the same four zero bytes as an accepted one, so refusals
    // show only in the violations.
    reply->assign(4, 0);
    return true;
}

} // namespace

sim_target_tables *sim_target_tables_attach(sim_htc_target *t)
{
    auto *r = new sim_target_tables;
    r->target = t;
    sim_htc_wmi_set_handler(t, tables_handler, r);
    return r;
}

void sim_target_tables_detach(sim_target_tables *r)
{
    if (!r)
        return;
    // The target was given r as context, so the handler is cleared before r is freed.
    sim_htc_wmi_set_handler(r->target, nullptr, nullptr);
    delete r;
}

void sim_target_tables_restart(sim_target_tables *r)
{
    // Only the in-use flags are reset. Update and remove counts, recorded IC updates and
    // violations carry across the restart, so a test can look at both sides of it.
    std::lock_guard<std::mutex> g(r->lock);
    for (bool &u : r->vap_used)
        u = false;
    for (bool &u : r->node_used)
        u = false;
}

std::vector<sim_target_vap> sim_target_tables_vaps(sim_target_tables *r)
{
    std::lock_guard<std::mutex> g(r->lock);
    std::vector<sim_target_vap> out;
    // Free slots are skipped, so a position in the result is not a slot number; use the entry's
    // index field.
    for (int i = 0; i < SIM_TARGET_VAPS; ++i)
        if (r->vap_used[i])
            out.push_back(r->vaps[i]);
    return out;
}

std::vector<sim_target_node> sim_target_tables_nodes(sim_target_tables *r)
{
    std::lock_guard<std::mutex> g(r->lock);
    std::vector<sim_target_node> out;
    for (int i = 0; i < SIM_TARGET_NODES; ++i)
        if (r->node_used[i])
            out.push_back(r->nodes[i]);
    return out;
}

ULONG sim_target_tables_node_updates(sim_target_tables *r)
{
    std::lock_guard<std::mutex> g(r->lock);
    return r->node_updates;
}

std::vector<std::vector<UCHAR>> sim_target_tables_ic_updates(sim_target_tables *r)
{
    std::lock_guard<std::mutex> g(r->lock);
    return r->ic_updates;
}

ULONG sim_target_tables_unknown_removes(sim_target_tables *r)
{
    std::lock_guard<std::mutex> g(r->lock);
    return r->unknown_removes;
}

std::vector<std::string> sim_target_tables_violations(sim_target_tables *r)
{
    std::lock_guard<std::mutex> g(r->lock);
    return r->violations;
}
