// Hex text helpers and a recorder of what a Wi-Fi Direct protocol object
// tells its port (completions, received frames, group channels), copied
// during each call.
#pragma once
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "umac/p2p/ieee80211_p2p_action.h"

// "04 09 50" -> bytes.
inline std::vector<UCHAR> hexb(const std::string &s)
{
    std::vector<UCHAR> v;
    // hi holds a high digit that waits for its partner, or -1 when none does. A digit still
    // waiting at the end is dropped, so "04 0" gives just 04.
    int hi = -1;
    for (char c : s) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        // A character that is no hex digit is skipped without touching hi, so a pair may even be
        // split: "0 4" still gives 04.
        if (d < 0)
            continue;
        if (hi < 0) {
            hi = d;
        } else {
            v.push_back(static_cast<UCHAR>(hi << 4 | d));
            hi = -1;
        }
    }
    return v;
}

// Puts one space between bytes and none at either end, so the text reads back through hexb. With n
// at 0, p is not read and the text is empty.
inline std::string hexs(const UCHAR *p, size_t n)
{
    static const char *k = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i)
            s += ' ';
        s += k[p[i] >> 4];
        s += k[p[i] & 15];
    }
    return s;
}
inline std::string hexs(const std::vector<UCHAR> &v) { return hexs(v.data(), v.size()); }

// What the protocol object told its port, copied during the call.
struct p2p_port_rec {
    struct completion {
        ULONG type, status;
        UCHAR peer[6];
        std::vector<UCHAR> ies;
    };
    struct received {
        ULONG frame_kind;
        UCHAR ta[6], a3[6];
        UCHAR token, status;
        bool has_record;
        ULONG valid, usable, reinvoke, own_group;
        bool has_op;
        UCHAR op[5];
        int record_status; // the record's Status attribute, -1 without one
        UCHAR go_intent;
        ieee80211_p2p_chan_list list;
        std::vector<UCHAR> ies;
        ULONG ctx_id;
    };
    // cb holds this for the whole callback. A reader on another thread must hold it too while it
    // looks at the vectors, since an append may move their storage.
    std::mutex lock;
    std::vector<ULONG> disc_done; // statuses of discovery completions
    std::vector<completion> done;
    std::vector<received> rx;
    std::vector<std::pair<UCHAR, UCHAR>> group_chans;

    // ctx is the recorder itself. A record starts with a ULONG that tells its kind, and the cast
    // in each case depends on that value: 0 completion, 1 received frame, 2 discovery, 3 group
    // channel.
    static void cb(PVOID ctx, PVOID record)
    {
        auto *r = static_cast<p2p_port_rec *>(ctx);
        std::lock_guard<std::mutex> g(r->lock);
        switch (*static_cast<ULONG *>(record)) {
        case 0: {
            auto *c = static_cast<wlan_p2p_tx_completion *>(record);
            completion d{c->type, c->status, {}, {}};
            std::memcpy(d.peer, c->peer, 6);
            // Without elements d.ies stays empty, and nothing is read through a null pointer.
            if (c->ies)
                d.ies.assign(c->ies, c->ies + c->ies_len);
            r->done.push_back(d);
            break;
        }
        case 1: {
            auto *i = static_cast<wlan_p2p_rx_indication *>(record);
            // Zeroed first, so fields that come from the record read 0 when there is none. Check
            // has_record before record_status, which is then 0 and not -1.
            received d{};
            d.frame_kind = i->frame_kind;
            std::memcpy(d.ta, i->ta, 6);
            std::memcpy(d.a3, i->a3, 6);
            d.token = i->dialog_token;
            d.status = i->status;
            d.ies.assign(i->ies, i->ies + i->ies_len);
            d.ctx_id = i->ctx;
            if (i->rec) {
                d.has_record = true;
                d.valid = i->rec->valid;
                d.usable = i->rec->chan_list_usable;
                d.reinvoke = i->rec->reinvoke;
                d.own_group = i->rec->own_group;
                d.go_intent = i->rec->go_intent;
                d.list = i->rec->chan_list;
                d.record_status = i->rec->parse.status ? i->rec->parse.status[0] : -1;
                // The pointer is null when the frame had no such attribute. The five bytes are
                // copied because the recorder keeps no pointer into the record.
                if (const UCHAR *oc = i->rec->parse.operating_channel) {
                    d.has_op = true;
                    std::memcpy(d.op, oc, 5);
                }
            }
            r->rx.push_back(d);
            break;
        }
        case 2: r->disc_done.push_back(static_cast<wlan_p2p_disc_indication *>(record)->status); break;
        case 3: {
            auto *gc = static_cast<wlan_p2p_group_chan_ind *>(record);
            r->group_chans.emplace_back(gc->op_class, gc->chan);
            break;
        }
        default: break;
        }
    }
};
