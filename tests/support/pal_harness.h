// Two PAL instances wired back to back, in the PAL's own shape: each has
// its own OS table (playing the AMP port: networks start, peers connect,
// frames go on a shared air), the driver-wide event and ACL sinks capture
// what each host is told, and the harness is the worker: one cycle runs
// each PAL's timer tick and one record, then drains the PAL message queues
// and carries every frame across (receive entry of the peer, transmit
// completion of the sender). The PAL clock counts these cycles, 50 ms
// each, so time moves only as the test runs cycles.
#pragma once
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "platform/control.h"
#include "umac/pal/pal.h"

class pal_harness;

struct pal_air_frame {
    int from;                // side index of the sender
    ULONG tag;
    std::vector<UCHAR> bytes;
    USHORT protocol() const { return bytes.size() >= 38 ? static_cast<USHORT>(bytes[36] << 8 | bytes[37]) : 0; }
};

// A frame buffer the OS table handed out.
struct pal_hbuf {
    int side;
    std::vector<UCHAR> data;
    pal_send_record rec{};
};

struct pal_side {
    pal_harness *h = nullptr;
    int index = 0;
    UCHAR addr[6] = {};
    struct binding_t {
        NDIS_HANDLE ndis;
        PVOID adapter;
    } binding{};
    std::unique_ptr<pal_context> ctx;
    pal_os_ops ops{};
    pal_rx_handler_t rx = nullptr;
    pal_txc_handler_t txc = nullptr;

    // What the host was told.
    std::vector<std::vector<UCHAR>> events;
    std::vector<std::vector<UCHAR>> acl;

    // What the AMP port was asked.
    int slot_calls[PAL_OS_SLOTS] = {};
    UCHAR fail_slot[PAL_OS_SLOTS] = {};
    std::vector<UCHAR> channel_list;   // slot 6 answer (list bytes); empty: no answer
    bool answer_channel_list = false;
    ULONG link_speed = 65000;          // slot 4, kbit/s
    bool net_start_fails = false;      // notification of a failed start
    bool net_stop_unreported = false;  // a stop is taken and its end never reported
    bool peer_connect_fails = false;
    bool port_create_fails = false;
    std::vector<UCHAR> started_channels;
    std::vector<ULONG> activity;
    std::vector<std::vector<UCHAR>> installed_tk;
    UCHAR wants_peer[6] = {};
    bool wants = false;

    // Events of one code, each as its parameter bytes.
    std::vector<std::vector<UCHAR>> events_of(UCHAR code) const
    {
        std::vector<std::vector<UCHAR>> out;
        for (const auto &e : events)
            if (e.size() >= 2 && e[0] == code)
                out.emplace_back(e.begin() + 2, e.end());
        return out;
    }
};

class pal_harness {
public:
    pal_side side[2];
    std::vector<pal_air_frame> air_log; // every frame put on the air
    bool air_cut = false;               // frames are lost; port notifications stay local
    bool tx_fails = false;              // completions report a failed transmission
    int live_buffers = 0;
    size_t cycles_run = 0;

    // While held, the transmit slot does not return: the PAL message queue
    // keeps what it has and takes no more than it can hold.
    void hold_transmit(bool on)
    {
        std::lock_guard<std::mutex> lk(hold_lock_);
        hold_ = on;
        plat_cond_notify_all(&hold_cond_);
    }

    explicit pal_harness(int sides = 2)
    {
        g() = this;
        nsides_ = sides;
        pal_set_event_sink(event_sink);
        pal_set_acl_sink(acl_sink);
        for (int i = 0; i < 2; ++i) {
            pal_side &s = side[i];
            s.h = this;
            s.index = i;
            const UCHAR a[6] = {0x02, 0x00, 0x00, 0xA0, 0x00, static_cast<UCHAR>(0x0A + i)};
            std::memcpy(s.addr, a, 6);
            for (int k = 0; k < PAL_OS_SLOTS; ++k)
                s.ops.slot[k] = op_default;
            s.ops.slot[PAL_OS_SLOT_CREATE_PORT] = op_create_port;
            s.ops.slot[PAL_OS_SLOT_DELETE_PORT] = op_delete_port;
            s.ops.slot[PAL_OS_SLOT_PHY_TYPES] = op_phy_types;
            s.ops.slot[PAL_OS_SLOT_LINK_SPEED] = op_link_speed;
            s.ops.slot[PAL_OS_SLOT_CHANNEL_LIST] = op_channel_list;
            s.ops.slot[PAL_OS_SLOT_START_NETWORK] = op_start_network;
            s.ops.slot[PAL_OS_SLOT_STOP_NETWORK] = op_stop_network;
            s.ops.slot[PAL_OS_SLOT_REG_DOMAIN] = op_reg_domain;
            s.ops.slot[PAL_OS_SLOT_RSN_IE] = op_rsn_ie;
            s.ops.slot[PAL_OS_SLOT_CONNECT_PEER] = op_connect_peer;
            s.ops.slot[PAL_OS_SLOT_REMOVE_PEER] = op_remove_peer;
            s.ops.slot[PAL_OS_SLOT_GET_BUFFER] = op_get_buffer;
            s.ops.slot[PAL_OS_SLOT_RETURN_BUFFER] = op_return_buffer;
            s.ops.slot[PAL_OS_SLOT_KEEP_RECORD] = op_keep_record;
            s.ops.slot[PAL_OS_SLOT_TRANSMIT] = op_transmit;
            s.ops.slot[PAL_OS_SLOT_ACTIVITY] = op_activity;
            s.ops.slot[PAL_OS_SLOT_SET_KEY] = op_set_key;
            s.ops.slot[PAL_OS_SLOT_RX_HANDLER] = op_rx_handler;
            s.ops.slot[PAL_OS_SLOT_TXC_HANDLER] = op_txc_handler;
        }
    }

    ~pal_harness()
    {
        shutdown();
        pal_set_event_sink(nullptr);
        pal_set_acl_sink(nullptr);
        g() = nullptr;
    }

    // Detaches both sides (their message queues give back what they hold)
    // and drops the frames still on the air; returns how many frame
    // buffers the PALs took and neither sent nor gave back.
    int shutdown()
    {
        for (int i = 0; i < nsides_; ++i)
            detach(side[i]);
        plat_workitems_drain();
        for (pal_hbuf *b : air_)
            free_buffer(b);
        air_.clear();
        return live_buffers;
    }

    // Attaches a side as the host glue would, before any port exists; 0 or
    // pal_attach's answer.
    UCHAR attach(int i)
    {
        pal_side &s = side[i];
        s.ctx = std::make_unique<pal_context>();
        s.binding.ndis = &s.binding;
        s.ctx->os_binding = &s.binding;
        s.ctx->os_ops = &s.ops;
        s.ctx->shim = &s; // the table above is already filled
        KeInitializeSpinLock(&s.ctx->record_lock);
        OS_SYNC_INIT(&s.ctx->frame_lock);
        s.ctx->records.head = nullptr;
        s.ctx->records.tail = &s.ctx->records.head;
        return pal_attach(s.ctx.get(), nullptr);
    }

    // Attaches every side and lets the AMP ports come up (PAL state 3).
    bool start()
    {
        for (int i = 0; i < nsides_; ++i)
            if (attach(i) != 0)
                return false;
        settle();
        for (int i = 0; i < nsides_; ++i)
            if (side[i].ctx->state != PAL_STATE_READY)
                return false;
        return true;
    }

    pal_context *ctx(int i) { return side[i].ctx.get(); }
    int nsides() const { return nsides_; }

    // ---- Driving --------------------------------------------------------------------------------
    ULONG command(int i, const std::vector<UCHAR> &cmd)
    {
        return MpPalQueueRecord(ctx(i), PAL_REC_HCI_CMD, 0, cmd.data(), static_cast<ULONG>(cmd.size()));
    }

    ULONG os_event(int i, UCHAR code, UCHAR flag = 0, const UCHAR *mac = nullptr, USHORT reason = 0,
                   ULONG kind = PAL_REC_OS_EVENT)
    {
        UCHAR rec[PAL_OS_EVENT_LEN] = {};
        rec[PAL_OSE_CODE] = code;
        rec[PAL_OSE_FLAG] = flag;
        pal_put_le16(rec + PAL_OSE_REASON, reason);
        if (mac)
            std::memcpy(rec + PAL_OSE_MAC, mac, 6);
        return MpPalQueueRecord(ctx(i), kind, code, rec, sizeof rec);
    }

    // One worker cycle of each side, then everything on the air crosses.
    void cycle()
    {
        for (int i = 0; i < nsides_; ++i)
            MpPalProcessRecord(ctx(i));
        ++cycles_run;
        carry();
    }

    void run_ms(ULONG ms)
    {
        for (ULONG t = 0; t < ms; t += 50)
            cycle();
    }

    // Cycles until no side has a record waiting; false when that never
    // happens within the bound.
    bool settle(int maxCycles = 400)
    {
        for (int n = 0; n < maxCycles; ++n) {
            bool busy = false;
            for (int i = 0; i < nsides_; ++i)
                busy = busy || records_waiting(i) > 0;
            if (!busy)
                return true;
            cycle();
        }
        return false;
    }

    int records_waiting(int i)
    {
        int n = 0;
        KIRQL irql;
        KeAcquireSpinLock(&ctx(i)->record_lock, &irql);
        for (pal_record *r = ctx(i)->records.head; r; r = r->next)
            ++n;
        KeReleaseSpinLock(&ctx(i)->record_lock, irql);
        return n;
    }

    // Frames the PAL message queues still hold go out, and every frame on
    // the air is delivered and completed, until the air is quiet.
    void carry()
    {
        for (;;) {
            plat_workitems_drain();
            std::vector<pal_hbuf *> now;
            {
                std::lock_guard<std::mutex> g(lock_);
                now.swap(air_);
            }
            if (now.empty())
                return;
            for (pal_hbuf *b : now) {
                const int from = b->side;
                const ULONG tag = b->rec.tag;
                air_log.push_back({from, tag, std::vector<UCHAR>(b->data.begin(), b->data.begin() + b->rec.length)});
                std::vector<UCHAR> frame = air_log.back().bytes;
                free_buffer(b);
                const int to = 1 - from;
                if (!air_cut && to < nsides_ && side[to].rx && side[to].ctx)
                    side[to].rx(ctx(to), frame.data(), static_cast<ULONG>(frame.size()));
                if (side[from].txc)
                    side[from].txc(ctx(from), tag, tx_fails ? 1 : 0);
            }
        }
    }

    std::vector<pal_air_frame> frames_from(int i, ULONG tagMask = 0, ULONG tagValue = 0) const
    {
        std::vector<pal_air_frame> out;
        for (const auto &f : air_log)
            if (f.from == i && (f.tag & tagMask) == tagValue)
                out.push_back(f);
        return out;
    }

    // ---- HCI command builders ---------------------------------------------------------------------
    static std::vector<UCHAR> cmd(USHORT opcode, std::vector<UCHAR> params = {})
    {
        std::vector<UCHAR> c(3 + params.size());
        c[0] = static_cast<UCHAR>(opcode);
        c[1] = static_cast<UCHAR>(opcode >> 8);
        c[2] = static_cast<UCHAR>(params.size());
        std::copy(params.begin(), params.end(), c.begin() + 3);
        return c;
    }

    static std::vector<UCHAR> key32(UCHAR seed)
    {
        std::vector<UCHAR> k(32);
        for (int i = 0; i < 32; ++i)
            k[i] = static_cast<UCHAR>(seed + 7 * i);
        return k;
    }

    static std::vector<UCHAR> phy_link_cmd(bool create, UCHAR handle, const std::vector<UCHAR> &key,
                                           UCHAR keyType = 3)
    {
        std::vector<UCHAR> p{handle, static_cast<UCHAR>(key.size()), keyType};
        p.insert(p.end(), key.begin(), key.end());
        return cmd(create ? 0x0435 : 0x0436, p);
    }

    // Best-effort flow specs (identifier id) in both directions.
    static std::vector<UCHAR> logical_link_cmd(bool create, UCHAR phy, UCHAR id = 1, UCHAR txType = 1,
                                               USHORT maxSdu = 1492, ULONG interArrival = 0xFFFFFFFF,
                                               ULONG latency = 0xFFFFFFFF, UCHAR rxType = 1)
    {
        std::vector<UCHAR> p{phy};
        auto spec = [&](UCHAR type) {
            UCHAR fs[16] = {id, type};
            pal_put_le16(fs + 2, maxSdu);
            pal_put_le32(fs + 4, interArrival);
            pal_put_le32(fs + 8, latency);
            pal_put_le32(fs + 12, 0xFFFFFFFF);
            p.insert(p.end(), fs, fs + 16);
        };
        spec(txType);
        spec(rxType);
        return cmd(create ? 0x0438 : 0x0439, p);
    }

    static std::vector<UCHAR> write_remote_assoc_cmd(UCHAR handle, USHORT soFar, USHORT remaining,
                                                     const std::vector<UCHAR> &fragment)
    {
        std::vector<UCHAR> p{handle, static_cast<UCHAR>(soFar), static_cast<UCHAR>(soFar >> 8),
                             static_cast<UCHAR>(remaining), static_cast<UCHAR>(remaining >> 8)};
        p.insert(p.end(), fragment.begin(), fragment.end());
        return cmd(0x140B, p);
    }

    // The whole local ASSOC of side i, read with Read Local AMP ASSOC.
    std::vector<UCHAR> read_local_assoc(int i)
    {
        const size_t before = side[i].events.size();
        command(i, cmd(0x140A, {0, 0, 0, 0x00, 0x01}));
        settle();
        for (size_t k = before; k < side[i].events.size(); ++k) {
            const auto &e = side[i].events[k];
            if (e.size() >= 9 && e[0] == HCI_EV_CMD_COMPLETE && e[3] == 0x0A && e[4] == 0x14 && e[5] == 0)
                return std::vector<UCHAR>(e.begin() + 9, e.end());
        }
        return {};
    }

    // Host i creates (initiator) and host 1 - i accepts physical link
    // handle with the same dedicated key, the two hosts swap their
    // controllers' ASSOCs, and both PALs run until the link settles.
    void bring_up(UCHAR handle, const std::vector<UCHAR> &keyA, const std::vector<UCHAR> &keyB, int initiator = 0)
    {
        const int r = 1 - initiator;
        command(initiator, phy_link_cmd(true, handle, keyA));
        command(r, phy_link_cmd(false, handle, keyB));
        settle();
        const std::vector<UCHAR> ai = read_local_assoc(initiator), ar = read_local_assoc(r);
        command(initiator, write_remote_assoc_cmd(handle, 0, static_cast<USHORT>(ar.size()), ar));
        command(r, write_remote_assoc_cmd(handle, 0, static_cast<USHORT>(ai.size()), ai));
        settle();
    }

private:
    int nsides_ = 2;
    bool detached_[2] = {};
    std::mutex lock_;
    std::mutex hold_lock_;
    plat_cond hold_cond_; // the clock sees a held transmit as blocked
    bool hold_ = false;
    std::vector<pal_hbuf *> air_;

    static pal_harness *&g()
    {
        static pal_harness *h;
        return h;
    }
    static pal_side &side_of(pal_context *c)
    {
        pal_harness *h = g();
        return h->side[h->ctx(1) == c && h->nsides_ > 1 ? 1 : 0];
    }
    pal_side &peer_of(pal_side &s) { return side[1 - s.index]; }
    bool has_peer(pal_side &s) { return nsides_ > 1 && peer_of(s).ctx; }

    void detach(pal_side &s)
    {
        if (!s.ctx || detached_[s.index])
            return;
        detached_[s.index] = true;
        pal_context *c = s.ctx.get();
        pal_msgq_disable(c);
        plat_workitems_drain();
        pal_msgq_drain(c);
        pal_msgq_destroy(c);
        while (pal_record *r = c->records.head) {
            c->records.head = r->next;
            qfw_os_mem_free_tracked(r);
        }
        c->records.tail = &c->records.head;
    }

    void free_buffer(pal_hbuf *b)
    {
        std::lock_guard<std::mutex> lk(lock_);
        delete b;
        --live_buffers;
    }

    void post_os(pal_side &s, UCHAR code, UCHAR flag, const UCHAR *mac, USHORT reason = 0)
    {
        UCHAR rec[PAL_OS_EVENT_LEN] = {};
        rec[PAL_OSE_CODE] = code;
        rec[PAL_OSE_FLAG] = flag;
        pal_put_le16(rec + PAL_OSE_REASON, reason);
        pal_put_le32(rec + PAL_OSE_PORT_ID, static_cast<ULONG>(s.index + 1));
        if (mac)
            std::memcpy(rec + PAL_OSE_MAC, mac, 6);
        MpPalQueueRecord(s.ctx.get(), PAL_REC_OS_EVENT, code, rec, sizeof rec);
    }

    // ---- Sinks ------------------------------------------------------------------------------------
    static NTSTATUS event_sink(pal_context *c, UCHAR *ev, ULONG len)
    {
        side_of(c).events.emplace_back(ev, ev + len);
        return 0;
    }
    static NTSTATUS acl_sink(pal_context *c, UCHAR *p, ULONG len)
    {
        side_of(c).acl.emplace_back(p, p + len);
        return 0;
    }

    // ---- The AMP port's side of the OS table --------------------------------------------------------
    static UCHAR count(pal_context *c, int slot)
    {
        pal_side &s = side_of(c);
        ++s.slot_calls[slot];
        return s.fail_slot[slot];
    }
    static UCHAR op_default(pal_context *, PVOID) { return 0; }
    static UCHAR op_create_port(pal_context *c, PVOID)
    {
        if (count(c, PAL_OS_SLOT_CREATE_PORT))
            return 1;
        pal_side &s = side_of(c);
        s.h->post_os(s, PAL_OS_PORT_CREATED, s.port_create_fails ? 1 : 0, s.addr);
        return 0;
    }
    static UCHAR op_delete_port(pal_context *c, PVOID)
    {
        if (count(c, PAL_OS_SLOT_DELETE_PORT))
            return 1;
        pal_side &s = side_of(c);
        s.h->post_os(s, PAL_OS_PORT_DELETED, 0, nullptr);
        return 0;
    }
    static UCHAR op_phy_types(pal_context *c, PVOID arg)
    {
        if (count(c, PAL_OS_SLOT_PHY_TYPES))
            return 1;
        *static_cast<ULONG *>(arg) = 0x0D;
        return 0;
    }
    static UCHAR op_link_speed(pal_context *c, PVOID arg)
    {
        if (count(c, PAL_OS_SLOT_LINK_SPEED))
            return 1;
        *static_cast<ULONG *>(arg) = side_of(c).link_speed;
        return 0;
    }
    static UCHAR op_channel_list(pal_context *c, PVOID)
    {
        if (count(c, PAL_OS_SLOT_CHANNEL_LIST))
            return 1;
        pal_side &s = side_of(c);
        if (s.answer_channel_list)
            pal_assoc_set_local(c, c->local_link, s.channel_list.data(), static_cast<ULONG>(s.channel_list.size()));
        return 0;
    }
    static UCHAR op_start_network(pal_context *c, PVOID arg)
    {
        if (count(c, PAL_OS_SLOT_START_NETWORK))
            return 1;
        pal_side &s = side_of(c);
        auto *link = static_cast<pal_phy_link *>(arg);
        s.started_channels.push_back(link ? link->sel_channel : 10);
        s.h->post_os(s, s.net_start_fails ? PAL_OS_NET_START_FAILED : PAL_OS_NET_STARTED, 0, nullptr);
        return 0;
    }
    static UCHAR op_stop_network(pal_context *c, PVOID)
    {
        if (count(c, PAL_OS_SLOT_STOP_NETWORK))
            return 1;
        pal_side &s = side_of(c);
        if (!s.net_stop_unreported)
            s.h->post_os(s, PAL_OS_NET_STOPPED, 0, nullptr);
        return 0;
    }
    static UCHAR domain_of(const UCHAR *cc)
    {
        if (cc[0] == 'U' && cc[1] == 'S')
            return 0x10;
        if ((cc[0] == 'G' && cc[1] == 'B') || (cc[0] == 'D' && cc[1] == 'E') || (cc[0] == 'E' && cc[1] == 'U'))
            return 0x30;
        if (cc[0] == 'J' && cc[1] == 'P')
            return 0x40;
        if (cc[0] == 'X' && cc[1] == 'X')
            return 0xFF;
        return 0;
    }
    static UCHAR op_reg_domain(pal_context *c, PVOID arg)
    {
        if (count(c, PAL_OS_SLOT_REG_DOMAIN))
            return 1;
        auto *q = static_cast<pal_reg_query *>(arg);
        q->link->reg_domain = domain_of(q->country);
        q->link->reg_extra = q->link->reg_domain;
        return 0;
    }
    static UCHAR op_rsn_ie(pal_context *c, PVOID arg)
    {
        if (count(c, PAL_OS_SLOT_RSN_IE))
            return 1;
        static const UCHAR rsn[22] = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00,
                                      0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
        auto *buf = static_cast<UCHAR *>(arg);
        if (buf[0] == 0x30)
            std::memcpy(buf, rsn, sizeof rsn);
        return 0;
    }
    // The peer connection completes for both sides once each has asked
    // for the other (a single side connects at once).
    static UCHAR op_connect_peer(pal_context *c, PVOID arg)
    {
        if (count(c, PAL_OS_SLOT_CONNECT_PEER))
            return 1;
        pal_side &s = side_of(c);
        auto *link = static_cast<pal_phy_link *>(arg);
        std::memcpy(s.wants_peer, link->remote_addr, 6);
        s.wants = true;
        if (s.peer_connect_fails) {
            s.h->post_os(s, PAL_OS_PEER_RESULT, 1, s.wants_peer);
            return 0;
        }
        if (!s.h->has_peer(s)) {
            s.h->post_os(s, PAL_OS_PEER_RESULT, 0, s.wants_peer);
            return 0;
        }
        pal_side &p = s.h->peer_of(s);
        if (p.wants && std::memcmp(p.wants_peer, s.addr, 6) == 0 && std::memcmp(s.wants_peer, p.addr, 6) == 0) {
            s.h->post_os(s, PAL_OS_PEER_RESULT, 0, p.addr);
            s.h->post_os(p, PAL_OS_PEER_RESULT, 0, s.addr);
        }
        return 0;
    }
    // The local link machine reports the peer gone; unless the air is cut
    // the peer's machine sees the deauthentication.
    static UCHAR op_remove_peer(pal_context *c, PVOID arg)
    {
        if (count(c, PAL_OS_SLOT_REMOVE_PEER))
            return 1;
        pal_side &s = side_of(c);
        auto *link = static_cast<pal_phy_link *>(arg);
        UCHAR peer[6];
        std::memcpy(peer, link->remote_addr, 6);
        s.wants = false;
        s.h->post_os(s, PAL_OS_PEER_LOST, 0, peer, 2);
        if (!s.h->air_cut && s.h->has_peer(s)) {
            pal_side &p = s.h->peer_of(s);
            if (std::memcmp(peer, p.addr, 6) == 0 && p.wants) {
                p.wants = false;
                s.h->post_os(p, PAL_OS_PEER_LOST, 0, s.addr, 3);
            }
        }
        return 0;
    }
    static UCHAR op_get_buffer(pal_context *c, PVOID arg)
    {
        if (count(c, PAL_OS_SLOT_GET_BUFFER))
            return 1;
        auto *rec = static_cast<pal_send_record *>(arg);
        if (rec->length > 1604)
            return 1;
        pal_harness *h = g();
        auto *b = new pal_hbuf{side_of(c).index, std::vector<UCHAR>(rec->length), {}};
        {
            std::lock_guard<std::mutex> lk(h->lock_);
            ++h->live_buffers;
        }
        rec->data = b->data.data();
        rec->buffer = b;
        return 0;
    }
    static UCHAR op_return_buffer(pal_context *c, PVOID arg)
    {
        count(c, PAL_OS_SLOT_RETURN_BUFFER);
        pal_harness *h = g();
        h->free_buffer(static_cast<pal_hbuf *>(static_cast<pal_send_record *>(arg)->buffer));
        return 0;
    }
    static UCHAR op_keep_record(pal_context *c, PVOID arg)
    {
        count(c, PAL_OS_SLOT_KEEP_RECORD);
        auto *rec = static_cast<pal_send_record *>(arg);
        static_cast<pal_hbuf *>(rec->buffer)->rec = *rec;
        return 0;
    }
    static UCHAR op_transmit(pal_context *c, PVOID arg)
    {
        pal_harness *h = g();
        auto *rec = static_cast<pal_send_record *>(arg);
        {
            std::unique_lock<std::mutex> hold(h->hold_lock_);
            plat_cond_wait(&h->hold_cond_, hold, [h] { return !h->hold_; }, "held transmit");
        }
        std::lock_guard<std::mutex> lk(h->lock_);
        ++side_of(c).slot_calls[PAL_OS_SLOT_TRANSMIT];
        h->air_.push_back(static_cast<pal_hbuf *>(rec->buffer));
        return 0;
    }
    static UCHAR op_activity(pal_context *c, PVOID arg)
    {
        count(c, PAL_OS_SLOT_ACTIVITY);
        side_of(c).activity.push_back(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(arg)));
        return 0;
    }
    static UCHAR op_set_key(pal_context *c, PVOID arg)
    {
        if (count(c, PAL_OS_SLOT_SET_KEY))
            return 1;
        auto *link = static_cast<pal_phy_link *>(arg);
        side_of(c).installed_tk.emplace_back(link->tk, link->tk + 16);
        return 0;
    }
    static UCHAR op_rx_handler(pal_context *c, PVOID arg)
    {
        count(c, PAL_OS_SLOT_RX_HANDLER);
        if (!arg)
            return 1;
        side_of(c).rx = reinterpret_cast<pal_rx_handler_t>(arg);
        return 0;
    }
    static UCHAR op_txc_handler(pal_context *c, PVOID arg)
    {
        count(c, PAL_OS_SLOT_TXC_HANDLER);
        if (!arg)
            return 1;
        side_of(c).txc = reinterpret_cast<pal_txc_handler_t>(arg);
        return 0;
    }
};
