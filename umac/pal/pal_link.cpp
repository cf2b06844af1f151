// Physical and logical link records, the AMP ASSOC and the choice of a
// channel common to the local and the remote preferred channel lists.
#include <cstring>
#include <openssl/crypto.h>
#include "umac/pal/pal.h"

namespace {

// Keeps the pool of physical link slots held in the context, with the logical links inside each
// slot, and encodes and reads the TLVs that describe an AMP. A slot is live from
// pal_phy_link_alloc to pal_phy_link_free, and the lookups in between go by handle, address or
// sub-state. pal_channel_select takes the channel list TLV out of two links, expands both lists
// under their regulatory domains and stores the match in the remote link.
// pal_assoc_build_link_reply later names that channel and class in the ASSOC it writes, together
// with the country that pal_assoc_build left in the context.
constexpr UCHAR TLV_MAC_ADDR = 1;
constexpr UCHAR TLV_CHANNEL_LIST = 2;
constexpr UCHAR TLV_PAL_CAPS = 4;
constexpr UCHAR TLV_PAL_VERSION = 5;
constexpr UCHAR REG_EXTENSION_ID = 201;
constexpr UCHAR CLASS_DEFAULT = 254;

constexpr USHORT LSUP_TIMEOUT_DEFAULT = 32000;

// Fixed TLVs of every ASSOC: 9 (address), 3 (list header), 8 (version), 7
// (capabilities).
constexpr ULONG ASSOC_FIXED = 27;

// Shorter channel lists are padded with zeros by the initialiser, and the zero ends the list. A
// list of 13 has no terminator, so readers must also stop at 13.
struct class_set {
    UCHAR rclass;
    UCHAR channels[13];
};

#define CH(...) {__VA_ARGS__}
const class_set us_classes[] = {
    {1, CH(36, 40, 44, 48)},
    {2, CH(52, 56, 60, 64)},
    {3, CH(149, 153, 157, 161)},
    {4, CH(100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140)},
    {5, CH(149, 153, 157, 161, 165)},
    {6, CH(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)},
    {7, CH(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)},
    {8, CH(11, 13, 15, 17, 19)},
    {9, CH(11, 13, 15, 17, 19)},
    {10, CH(21, 25)},
    {11, CH(21, 25)},
    {12, CH(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)},
};
const class_set eu_classes[] = {
    {1, CH(36, 40, 44, 48)},
    {2, CH(52, 56, 60, 64)},
    {3, CH(100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140)},
    {4, CH(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13)},
};
const class_set jp_classes[] = {
    {1, CH(34, 38, 42, 46)},
    {2, CH(8, 12, 16)},
    {3, CH(8, 12, 16)},
    {4, CH(8, 12, 16)},
    {5, CH(8, 12, 16)},
    {6, CH(8, 12, 16)},
    {7, CH(184, 188, 192, 196)},
    {8, CH(184, 188, 192, 196)},
    {9, CH(184, 188, 192, 196)},
    {10, CH(184, 188, 192, 196)},
    {11, CH(184, 188, 192, 196)},
    {12, CH(7, 8, 9, 10, 11)},
    {13, CH(183, 184, 185, 186, 187, 188, 189)},
    {14, CH(183, 184, 185, 186, 187, 188, 189)},
    {15, CH(183, 184, 185, 186, 187, 188, 189)},
    {16, CH(183, 184, 185, 186, 187, 188, 189)},
    {17, CH(183, 184, 185, 186, 187, 188, 189)},
    {18, CH(6, 7, 8, 9, 10, 11)},
    {19, CH(182, 183, 184, 185, 186, 187, 188, 189)},
    {20, CH(182, 183, 184, 185, 186, 187, 188, 189)},
    {21, CH(182, 183, 184, 185, 186, 187, 188, 189)},
    {22, CH(182, 183, 184, 185, 186, 187, 188, 189)},
    {23, CH(182, 183, 184, 185, 186, 187, 188, 189)},
    {24, CH(6, 7, 8, 9, 10, 11)},
    {25, CH(6, 7, 8, 9, 10, 11)},
    {26, CH(6, 7, 8, 9, 10, 11)},
    {27, CH(6, 7, 8, 9, 10, 11)},
    {28, CH(6, 7, 8, 9, 10, 11)},
    {29, CH(6, 7, 8, 9, 10, 11)},
    {30, CH(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13)},
    {31, CH(14)},
    {32, CH(52, 56, 60, 64)},
    {34, CH(100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140)},
};
const class_set default_classes[] = {
    {CLASS_DEFAULT, CH(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)},
};
#undef CH

// Takes the table by reference so that its size is deduced and tables of different lengths share
// one search. A class a table leaves out, such as 33 in jp_classes, gives null.
template <size_t N>
const class_set *find_class(const class_set (&table)[N], UCHAR rclass)
{
    for (const class_set &c : table)
        if (c.rclass == rclass)
            return &c;
    return nullptr;
}

// The (country, class) pairs a per-link ASSOC may name as they are.
struct country_class {
    char cc[2];
    UCHAR rclass;
};
// These are the classes pal_assoc_build picks for a bare country, so a change to its switch has to
// be matched here.
const country_class allowed_pairs[] = {
    {{'U', 'S'}, 12}, {{'C', 'A'}, 12}, {{'J', 'P'}, 30}, {{'E', 'U'}, 4}, {{'X', 'X'}, CLASS_DEFAULT},
};

const UCHAR default_list[6] = {'X', 'X', 'X', REG_EXTENSION_ID, CLASS_DEFAULT, 0};

// The answer is read from the link, not from the call's result. If the call leaves reg_domain
// alone, a fresh link still holds the 0xFF set by pal_phy_link_alloc, which selects
// default_classes.
UCHAR fetch_domain(pal_context *ctx, pal_phy_link *link, const UCHAR country[3])
{
    pal_reg_query q{link, {country[0], country[1], country[2]}};
    pal_os_call(ctx, PAL_OS_SLOT_REG_DOMAIN, &q);
    return link->reg_domain;
}

// Writes TLV 1, 2, 5 and 4 into out (capacity checked by the caller).
ULONG write_assoc(pal_context *ctx, UCHAR *out, const UCHAR *list, ULONG listLength)
{
    // The address TLV has to come first, because pal_assoc_build points remote_addr three bytes
    // into the buffer. A list of n bytes gives 9 + (3 + n) + 8 + 7 = 27 + n bytes in all.
    UCHAR *p = out;
    p = pal_assoc_put_tlv(p, TLV_MAC_ADDR, 6, ctx->own_addr);
    p = pal_assoc_put_tlv(p, TLV_CHANNEL_LIST, static_cast<USHORT>(listLength), list);
    UCHAR ver[5] = {ctx->pal_version};
    pal_put_le16(ver + 1, ctx->company_id);
    pal_put_le16(ver + 3, ctx->pal_subversion);
    p = pal_assoc_put_tlv(p, TLV_PAL_VERSION, sizeof ver, ver);
    UCHAR caps[4];
    pal_put_le32(caps, 1);
    p = pal_assoc_put_tlv(p, TLV_PAL_CAPS, sizeof caps, caps);
    return static_cast<ULONG>(p - out);
}

// The list TLV of an ASSOC: its value and length, or null.
const UCHAR *assoc_list(const pal_phy_link *link, ULONG *length)
{
    const UCHAR *t = pal_assoc_find_tlv(link->assoc, TLV_CHANNEL_LIST, link->assoc_len);
    if (!t)
        return nullptr;
    *length = pal_get_le16(t + 1);
    // The pointer leads into link->assoc, so it is good only until that buffer is rewritten or the
    // link is freed. The length was checked against assoc_len by the TLV search.
    return t + 3;
}

// An extension triplet carries a regulatory class in its second byte. Any other triplet is a first
// channel and a channel count.
bool is_extension(const UCHAR *triplet) { return triplet[0] == REG_EXTENSION_ID; }

} // namespace

// ---- Link records ----------------------------------------------------------------------------------
pal_phy_link *pal_phy_link_alloc(pal_context *ctx, UCHAR handle)
{
    for (pal_phy_link &l : ctx->links) {
        if (l.in_use)
            continue;
        // Zeroing also clears the timers' list pointers, which is how the timer code knows that
        // they are not running.
        std::memset(static_cast<void *>(&l), 0, sizeof l);
        l.owner = ctx;
        l.in_use = 1;
        l.handle = handle;
        // The high byte is 0 here, so the search for the first logical link starts just after
        // index 0.
        l.last_logical_handle = handle;
        l.lsup_timeout = LSUP_TIMEOUT_DEFAULT;
        l.reg_domain = 0xFF;
        l.reg_extra = 0xFF;
        l.conn_timer.id = PAL_TIMER_CONN;
        l.sec_timer.id = PAL_TIMER_SECURITY;
        l.lsup_timer.id = PAL_TIMER_SUPERVISION;
        return &l;
    }
    return nullptr;
}

// The in_use test matters for handle 0, which a zeroed free slot would otherwise match.
pal_phy_link *pal_phy_link_find(pal_context *ctx, UCHAR handle)
{
    for (pal_phy_link &l : ctx->links)
        if (l.in_use && l.handle == handle)
            return &l;
    return nullptr;
}

pal_phy_link *pal_phy_link_find_by_addr(pal_context *ctx, const UCHAR *addr)
{
    for (pal_phy_link &l : ctx->links)
        if (l.in_use && l.remote_addr && std::memcmp(l.remote_addr, addr, 6) == 0)
            return &l;
    return nullptr;
}

// Serves events that name no peer, such as the start or stop of the network. If several links
// share the sub-state, the first slot in pool order is returned.
pal_phy_link *pal_phy_link_find_by_state(pal_context *ctx, UCHAR subState)
{
    for (pal_phy_link &l : ctx->links)
        if (l.in_use && l.sub_state == subState)
            return &l;
    return nullptr;
}

int pal_phy_link_handle_by_addr(pal_context *ctx, const UCHAR *addr, UCHAR *handle)
{
    // A link still waiting for its remote ASSOC has no address yet; the
    // links after it are still searched, so their peers' frames are not lost.
    for (pal_phy_link &l : ctx->links) {
        if (!l.in_use || !l.remote_addr)
            continue;
        if (std::memcmp(l.remote_addr, addr, 6) == 0) {
            *handle = l.handle;
            return 1;
        }
    }
    // The handle is left unwritten on a miss, so the caller must test the result before using it.
    return 0;
}

// Tells the state machine whether another link still uses the AMP network. It does not look at
// in_use and so relies on a zeroed slot reading as PAL_SS_IDLE.
int pal_active_link_count(pal_context *ctx, UCHAR handle)
{
    int n = 0;
    for (pal_phy_link &l : ctx->links)
        if (l.handle != handle && l.super_state != PAL_SS_IDLE)
            ++n;
    return n;
}

// Ends the slot's life: stops its timers, reports its open logical links as closed, wipes the keys
// and zeroes the rest. The caller must not use the pointer as a link afterwards.
void pal_phy_link_free(pal_phy_link *link)
{
    pal_context *ctx = link->owner;
    // A freed slot is zeroed: none of its timers may stay on the list.
    pal_timer_stop(ctx, &link->conn_timer);
    pal_timer_stop(ctx, &link->sec_timer);
    pal_timer_stop(ctx, &link->lsup_timer);
    const UCHAR reason = link->flags & PAL_LF_SUPERVISION_TIMEOUT ? HCI_ERR_CONN_TIMEOUT : HCI_ERR_LOCAL_HOST;
    // The host has to hear of the logical links before the memset below, which erases their
    // handles.
    for (pal_logical_link &ll : link->logical)
        if (ll.handle)
            pal_send_disconn_logical_link_complete(ctx, 0, ll.handle, reason);
    // The context must not keep pointing at a slot that the next allocation may hand to another
    // peer.
    if (ctx->local_link == link)
        ctx->local_link = nullptr;
    // The keys with a cleanse the compiler keeps, then the whole slot.
    OPENSSL_cleanse(link->key, sizeof link->key);
    OPENSSL_cleanse(link->kck, sizeof link->kck);
    OPENSSL_cleanse(link->kek, sizeof link->kek);
    OPENSSL_cleanse(link->tk, sizeof link->tk);
    OPENSSL_cleanse(link->group_key, sizeof link->group_key);
    std::memset(static_cast<void *>(link), 0, sizeof *link);
}

// Searches round-robin from the entry after the last one given out, so a handle just freed is not
// reused at once. A handle is the entry index shifted left by 8, plus the physical handle: index 1
// on link 5 gives 0x0105, and the next search starts at index 2. Returns 0 when all entries are
// taken.
USHORT pal_logical_link_alloc(pal_phy_link *link, const pal_flow_spec *tx, const pal_flow_spec *rx)
{
    const int start = (link->last_logical_handle >> 8) & 0x0F;
    for (int k = 1; k <= PAL_MAX_LOGICAL_LINKS; ++k) {
        // With k at its maximum this comes back to start itself, so the most recently used entry
        // is tried last.
        const int i = (start + k) % PAL_MAX_LOGICAL_LINKS;
        pal_logical_link &ll = link->logical[i];
        if (ll.handle)
            continue;
        std::memset(static_cast<void *>(&ll), 0, sizeof ll);
        ll.handle = static_cast<USHORT>(i << 8 | link->handle);
        ll.tx_spec = *tx;
        ll.rx_spec = *rx;
        link->last_logical_handle = ll.handle;
        return ll.handle;
    }
    return 0;
}

// Bits 8 to 11 are the index, so 0x0105 reads entry 1. The low byte is not compared, so the caller
// must pass the physical link that the handle belongs to.
pal_logical_link *pal_logical_link_find(pal_phy_link *link, USHORT handle)
{
    pal_logical_link &ll = link->logical[(handle >> 8) & 0x0F];
    return ll.handle ? &ll : nullptr;
}

// Compares the whole handle, so a stale handle or 0 changes nothing. The zeroed entry is free for
// the next allocation.
void pal_logical_link_free(pal_phy_link *link, USHORT handle)
{
    for (pal_logical_link &ll : link->logical)
        if (ll.handle && ll.handle == handle)
            std::memset(static_cast<void *>(&ll), 0, sizeof ll);
}

// Reads a packed little-endian record of 1 + 1 + 2 + 4 + 4 + 4 = 16 bytes. The caller must make
// sure that all 16 are there.
void pal_flow_spec_parse(const UCHAR *p, pal_flow_spec *fs)
{
    fs->id = p[0];
    fs->service_type = p[1];
    fs->max_sdu = pal_get_le16(p + 2);
    fs->sdu_inter_arrival = pal_get_le32(p + 4);
    fs->access_latency = pal_get_le32(p + 8);
    fs->flush_timeout = pal_get_le32(p + 12);
}

// ---- AMP ASSOC ---------------------------------------------------------------------------------
UCHAR *pal_assoc_put_tlv(UCHAR *pos, UCHAR type, USHORT length, const UCHAR *value)
{
    // Nothing here checks for room, so the caller has to size the buffer first. A value of n bytes
    // takes n + 3, and the returned position is where the next TLV goes.
    pos[0] = type;
    pal_put_le16(pos + 1, length);
    if (length)
        std::memcpy(pos + 3, value, length);
    return pos + 3 + length;
}

const UCHAR *pal_assoc_find_tlv(const UCHAR *assoc, UCHAR type, ULONG length)
{
    if (length > PAL_ASSOC_MAX)
        length = PAL_ASSOC_MAX;
    ULONG off = 0;
    // Goes on only while a whole three-byte header fits. With length 20 and a first TLV of 6
    // bytes, left is 17 and the next header is read at offset 9.
    while (off + 3 <= length) {
        const ULONG tlen = pal_get_le16(assoc + off + 1);
        const ULONG left = length - off - 3;
        // A matching TLV whose value runs past the end yields null; the search does not go on to a
        // later one of the same type.
        if (assoc[off] == type)
            return tlen <= left ? assoc + off : nullptr;
        // Equality means this TLV ends exactly at the end of the data, so no other can follow.
        // Past this test the new offset stays below length.
        if (tlen >= left)
            return nullptr;
        off += 3 + tlen;
    }
    return nullptr;
}

int pal_assoc_build(pal_context *ctx, pal_phy_link *link, ULONG listLength, const UCHAR *list)
{
    UCHAR shortList[6];
    if (listLength >= 1 && listLength <= 3) {
        // A bare country: the list becomes the country and the class of its
        // 2.4 GHz channels.
        UCHAR country[3] = {};
        // Copies one to three bytes and leaves the others zero, so a short country string does not
        // read past its end.
        std::memcpy(country, list, listLength);
        UCHAR rclass;
        switch (fetch_domain(ctx, link, country)) {
        case 0x10: rclass = 12; break;
        case 0x30: rclass = 4; break;
        case 0x40: rclass = 30; break;
        default:
            rclass = CLASS_DEFAULT;
            std::memcpy(country, "XXX", 3);
            break;
        }
        std::memcpy(shortList, country, 3);
        shortList[3] = REG_EXTENSION_ID;
        shortList[4] = rclass;
        shortList[5] = 0;
        list = shortList;
        listLength = sizeof shortList;
    }
    // Checked before the country or the ASSOC is touched, so a list that is too long leaves both
    // as they were.
    if (ASSOC_FIXED + listLength > PAL_ASSOC_MAX)
        return 1;
    // At this point the length is 0 or at least 4, since 1 to 3 were replaced by six bytes above.
    // Three country bytes are therefore there to copy.
    if (listLength)
        std::memcpy(ctx->country, list, 3);
    link->assoc_len = static_cast<USHORT>(write_assoc(ctx, link->assoc, list, listLength));
    // Points into the link's own buffer, at the value of the first TLV, which write_assoc filled
    // from own_addr. It needs no freeing and must not outlive the slot.
    link->remote_addr = link->assoc + 3;
    return 0;
}

int pal_assoc_set_local(pal_context *ctx, pal_phy_link *link, const UCHAR *list, ULONG listLength)
{
    if (!link)
        return 1;
    return pal_assoc_build(ctx, link, listLength, list);
}

// Builds a nine-byte list: country, one extension triplet and one triplet for the selected channel
// with a count of 1. The whole ASSOC is 27 + 9 = 36 bytes; with less capacity nothing is written
// and 0 is returned.
ULONG pal_assoc_build_link_reply(pal_context *ctx, pal_phy_link *link, UCHAR *out, ULONG capacity)
{
    UCHAR list[9];
    ULONG n = 0;
    bool allowed = false;
    if (link->sel_class)
        for (const country_class &p : allowed_pairs)
            if (p.cc[0] == static_cast<char>(ctx->country[0]) &&
                p.cc[1] == static_cast<char>(ctx->country[1]) && p.rclass == link->sel_class)
                allowed = true;
    if (allowed) {
        std::memcpy(list, ctx->country, 3);
        list[3] = REG_EXTENSION_ID;
        list[4] = link->sel_class;
        list[5] = 0;
    } else {
        // Also taken when sel_class is 0, which is the class of a 5 GHz channel that was listed
        // outside its class.
        std::memcpy(list, default_list, sizeof default_list);
    }
    n = 6;
    list[n++] = link->sel_channel;
    list[n++] = 1;
    list[n++] = 0;
    if (capacity < ASSOC_FIXED + n)
        return 0;
    return write_assoc(ctx, out, list, n);
}

// ---- Channel lists -------------------------------------------------------------------------------
int pal_class_channels(UCHAR domain, UCHAR rclass, UCHAR out[13])
{
    // Callers get the channel count, or 0 for an unknown domain or class, with the array zeroed in
    // that case. Domain 0x10 with class 12 gives 11 channels.
    std::memset(out, 0, 13);
    const class_set *c = nullptr;
    switch (domain) {
    case 0x10: c = find_class(us_classes, rclass); break;
    case 0x30: c = find_class(eu_classes, rclass); break;
    case 0x40: c = find_class(jp_classes, rclass); break;
    case 0xFF: c = find_class(default_classes, rclass); break;
    default: break;
    }
    if (!c)
        return 0;
    int n = 0;
    while (n < 13 && c->channels[n]) {
        out[n] = c->channels[n];
        ++n;
    }
    return n;
}

void pal_chanlist_parse(const UCHAR *list, ULONG length, pal_chan_entry *band24, ULONG *n24,
                        pal_chan_entry *band5, ULONG *n5, UCHAR domain)
{
    *n24 = 0;
    *n5 = 0;
    // The three country bytes and one triplet are the least that can name a channel. Both counts
    // are already 0, so the caller sees empty lists.
    if (length < 6)
        return;
    // Rounds down, so one or two stray bytes at the end are ignored: 9 bytes give 2 triplets, and
    // so do 11.
    const ULONG triplets = (length - 3) / 3;
    const UCHAR *t0 = list + 3;
    // An extension triplet is bare when no channel triplet follows it. It then stands for all the
    // channels of its class.
    auto bare = [&](ULONG i) { return i + 1 == triplets || is_extension(t0 + 3 * (i + 1)); };

    // First pass: how many entries each band may take.
    ULONG cap24 = 0, cap5 = 0;
    // A bare class adds its channel count to the band of its first channel, and a channel triplet
    // adds its own count. For US with the single triplet 201, 12, 0 this gives cap24 = 11 and cap5
    // = 0.
    for (ULONG i = 0; i < triplets; ++i) {
        const UCHAR *t = t0 + 3 * i;
        if (is_extension(t)) {
            if (!bare(i))
                continue;
            UCHAR set[13];
            const int n = pal_class_channels(domain, t[1], set);
            if (n)
                (set[0] <= 14 ? cap24 : cap5) += n;
        } else {
            (t[0] <= 14 ? cap24 : cap5) += t[1];
        }
    }

    // The limit covers both bands together, so neither output array can overflow if each has room
    // for PAL_CHAN_MAX entries.
    auto full = [&]() { return *n24 + *n5 >= PAL_CHAN_MAX; };
    auto append = [&](bool low, UCHAR ch, UCHAR rclass) {
        if (full())
            return;
        pal_chan_entry &e = low ? band24[(*n24)++] : band5[(*n5)++];
        e.channel = ch;
        e.rclass = rclass;
    };

    // Second pass: the entries.
    UCHAR cur = 0;
    // The class and its channels carry over from an extension triplet to the channel triplets
    // after it, until the next extension.
    UCHAR curSet[13] = {};
    int curN = 0;
    for (ULONG i = 0; i < triplets && !full(); ++i) {
        const UCHAR *t = t0 + 3 * i;
        if (is_extension(t)) {
            cur = t[1];
            curN = pal_class_channels(domain, cur, curSet);
            if (bare(i) && curN) {
                const bool low = curSet[0] <= 14;
                for (int k = 0; k < curN; ++k)
                    append(low, curSet[k], cur);
            }
            continue;
        }
        const UCHAR first = t[0], count = t[1];
        if (first <= 14) {
            // Channels in this band are consecutive numbers: first 1 with count 11 gives 1 to 11.
            // The class is not consulted, only recorded with the entry.
            if (*n24 < cap24)
                for (UCHAR k = 0; k < count && first + k <= 255; ++k)
                    append(true, static_cast<UCHAR>(first + k), cur);
            continue;
        }
        if (*n5 >= cap5)
            continue;
        // In the upper band a count means steps through the class table, not consecutive numbers.
        // In US class 1, first 40 with count 2 gives 40 and 44.
        int r = -1;
        for (int k = 0; k < curN; ++k)
            if (curSet[k] == first)
                r = k;
        if (r >= 0) {
            // Only channels the class has: a run past its end adds nothing more.
            for (int k = r; k < curN && k < r + count; ++k)
                append(false, curSet[k], cur);
        } else if (count == 1) {
            // A single channel outside the class is kept with class 0. A longer run is dropped,
            // because without the table its step is not known.
            append(false, first, 0);
        }
    }
}

// Writes sel_channel and sel_class only on a match. On a fresh link a zero sel_channel therefore
// tells the state machine that no common channel was found.
void pal_channel_select(pal_phy_link *local, pal_phy_link *remote)
{
    pal_context *ctx = remote->owner;
    if (!local || !local->in_use)
        return;
    ULONG llen = 0, rlen = 0;
    const UCHAR *llist = assoc_list(local, &llen);
    const UCHAR *rlist = assoc_list(remote, &rlen);
    // Three bytes hold only a country, with no triplets to compare.
    if (!llist || !rlist || llen <= 3 || rlen <= 3)
        return;
    pal_chan_entry l24[PAL_CHAN_MAX], l5[PAL_CHAN_MAX], r24[PAL_CHAN_MAX], r5[PAL_CHAN_MAX];
    ULONG nl24, nl5, nr24, nr5;
    // Each list is expanded under the domain of its own country bytes, because the same class
    // number names different channels in different domains.
    pal_chanlist_parse(llist, llen, l24, &nl24, l5, &nl5, fetch_domain(ctx, local, llist));
    pal_chanlist_parse(rlist, rlen, r24, &nr24, r5, &nr5, fetch_domain(ctx, remote, rlist));

    // Returns the preferred channel if both sides list it, otherwise the first common channel in
    // the local order. Only channel numbers are compared; the classes may differ.
    auto pick = [&](const pal_chan_entry *lo, ULONG nlo, const pal_chan_entry *re, ULONG nre)
        -> const pal_chan_entry * {
        const pal_chan_entry *first = nullptr;
        ULONG common = 0;
        for (ULONG i = 0; i < nlo; ++i)
            for (ULONG j = 0; j < nre && common < PAL_CHAN_MAX; ++j) {
                if (lo[i].channel != re[j].channel)
                    continue;
                ++common;
                if (lo[i].channel == ctx->preferred_channel)
                    return &lo[i];
                if (!first)
                    first = &lo[i];
            }
        return first;
    };
    // The upper band is tried first, so any common channel there wins even over a preferred
    // channel in the lower band.
    const pal_chan_entry *e = pick(l5, nl5, r5, nr5);
    if (!e)
        e = pick(l24, nl24, r24, nr24);
    if (e) {
        remote->sel_channel = e->channel;
        // The entry comes from the local list, so this is the class under which the local side
        // listed the channel.
        remote->sel_class = e->rclass;
    }
}
