// The simulated firmware's host-target messaging.
#include "sim/sim_htc_target.h"
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include "platform/control.h"
#include "platform/control_usb.h"
#include "platform/ke.h"
#include "sim/sim_target_tsf.h"

namespace {

// Plays the device end of a host-target message link. Host transfers enter through
// sim_htc_write(), which reassembles command pieces, checks each frame and routes it to HTC
// control, WMI or the data services. Answers go through emit(), which queues them by due time for
// a timer and DPC or, in inline mode, holds undelayed ones until finish(). One mutex guards the
// shared state; finish() and the DPC release it before they call the sink. Host mistakes are
// recorded as violations, and handling goes on where it can.
constexpr ULONG HDR = 8;
// Endpoint 0 carries the control messages, so searches for a service start at 1 and 0 can mean
// "none".
constexpr int EP_MAX = 22;
constexpr UCHAR TRAILER_FLAG = 0x02;

USHORT be16(const UCHAR *p) { return static_cast<USHORT>((p[0] << 8) | p[1]); }
ULONG be32(const UCHAR *p)
{
    return (static_cast<ULONG>(p[0]) << 24) | (static_cast<ULONG>(p[1]) << 16) |
           (static_cast<ULONG>(p[2]) << 8) | p[3];
}
// Appends high byte first, the order of the headers and messages built here: 0x0102 becomes 01 02.
void put16(std::vector<UCHAR> &v, USHORT x)
{
    v.push_back(static_cast<UCHAR>(x >> 8));
    v.push_back(static_cast<UCHAR>(x));
}
void put32(std::vector<UCHAR> &v, ULONG x)
{
    put16(v, static_cast<USHORT>(x >> 16));
    put16(v, static_cast<USHORT>(x));
}

// The service map the host must follow.
bool service_pipes(USHORT svc, UCHAR *ul, UCHAR *dl)
{
    // The outputs are written only for a known service; the caller presets them to 0 for the other
    // case.
    if (svc == 0x100) {
        *ul = SIM_HTC_PIPE_CMD;
        *dl = SIM_HTC_PIPE_MSG_IN;
        return true;
    }
    if (svc >= 0x101 && svc <= 0x108) {
        *ul = SIM_HTC_PIPE_DATA_OUT;
        *dl = SIM_HTC_PIPE_DATA_IN;
        return true;
    }
    return false;
}

// order is a running number that breaks ties, so messages due at the same time leave in the order
// they were made.
struct out_item {
    ULONGLONG due;   // interrupt time, 100 ns
    ULONGLONG order;
    UCHAR pipe;
    std::vector<UCHAR> bytes;
};

// A fixed connect answer for one service, used in place of the automatic choice of endpoint and
// status.
struct assign_rule {
    UCHAR ep;
    UCHAR status;
};

// ul keeps the upload pipe given at connect, which host_frame() compares with the pipe a frame
// really came in on.
struct endpoint_state {
    USHORT svc = 0; // 0: not connected
    UCHAR ul = 0;
};

} // namespace

// The mutex is not recursive. The WMI handlers and the register hook run with it held, so they
// must not call the sim_htc_ functions that lock; the sink and the drain, pause and data hooks run
// after it is released.
struct sim_htc_target {
    std::mutex lock;
    sim_htc_sink sink = nullptr;
    void *sink_ctx = nullptr;
    // Undelayed messages then reach the sink before the entry point that caused them returns, with
    // no DPC involved.
    bool inline_mode = false;
    bool logging = true;
    bool dead = false;

    // Firmware.
    USHORT credits = 33;
    USHORT credit_size = 320;
    UCHAR max_eps = 22;
    bool silent = false;
    bool crashed = false;
    bool reboot_restarts = false; // a reboot word with a marker crashes the firmware
    ULONG dropped_after_crash = 0;
    sim_htc_state state{};
    endpoint_state eps[EP_MAX];
    std::map<USHORT, assign_rule> rules;
    LONG connect_delay = 0;
    UCHAR config_status = 0;
    LONG config_delay = 0;
    USHORT max_msg = 1600;

    // Command pipe reassembly.
    std::vector<UCHAR> cmd;
    std::vector<UCHAR> cmd_whole; // the last frame taken whole from cmd
    // Header plus payload size, taken from the first piece. An empty cmd, not this count, is what
    // marks that no frame is in progress.
    ULONG cmd_total = 0;

    // WMI.
    LONG wmi_delay = 0;
    // Used up from the front, one per WMI command whatever its id; with none left, wmi_delay
    // applies.
    std::deque<sim_htc_wmi_plan> plans;
    sim_htc_wmi_handler handler = nullptr;
    void *handler_ctx = nullptr;
    sim_htc_reg_hook reg_hook = nullptr;
    void *reg_ctx = nullptr;
    // Register reads left unanswered (a chip too busy to answer).
    ULONG fail_read_addr = 0;
    ULONG fail_read_count = 0;
    // False after a boot or restart, so the host's first command may carry any sequence number.
    bool have_seq = false;
    USHORT last_seq = 0;
    USHORT evt_seq = 0;
    // When set, answers are numbered from own_next instead of repeating the command's number.
    bool own_seq = false;
    USHORT own_next = 0;
    ULONG wmi_count = 0;
    std::vector<sim_htc_wmi_record> wmi_log;
    std::unordered_map<ULONG, ULONG> regs; // never walked in order
    std::vector<UCHAR> reply; // a command's answer, its room kept for the next
    USHORT power_state = 0;
    // The firmware's statistics (WMI 30), descriptor power control (WMI 33)
    // and the host's attach notices (WMI 37).
    ULONG tgt_stats[10] = {};
    UCHAR desc_tpc = 0;
    ULONG attach_notices = 0;
    // Rate sets (WMI 26), aggregation (31), TSF timers (38), node pause
    // (39 without the tables), node rates (40) and the fixed rate (43).
    sim_htc_peer_rates node_rates[SIM_HTC_NODES] = {};
    sim_htc_aggr aggr[SIM_HTC_NODES][SIM_HTC_TIDS] = {};
    sim_htc_gen_timer gen_timers[SIM_HTC_GEN_TIMERS] = {};
    sim_target_tsf *tsf = nullptr; // runs the armed timers on the chip's TSF
    bool node_paused[SIM_HTC_NODES] = {};
    ULONG node_rate[SIM_HTC_NODES] = {};
    // What the firmware's transmit side knows of nodes whoever answers the
    // commands: the vap of each (0xFF: none), whether it is the vap's own
    // node (pausing that one pauses the vap), and its pause (WMI 39).
    UCHAR tx_node_vap[SIM_HTC_NODES] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    bool tx_node_own[SIM_HTC_NODES] = {};
    bool tx_node_paused[SIM_HTC_NODES] = {};
    bool pause_changed = false;
    // The vaps the host created (WMI 21) and not removed (WMI 20), by index:
    // the receive side keeps their addresses whatever the operating mode.
    bool vap_in_use[SIM_HTC_VAPS] = {};
    UCHAR vap_addr[SIM_HTC_VAPS][6] = {};
    ULONG vap_opmode[SIM_HTC_VAPS] = {};
    // One more at each crash, boot and restart: what the firmware kept in
    // memory (pauses, frames it held) belongs to one life only.
    ULONG life = 0;
    sim_htc_pause_hook pause_hook = nullptr;
    void *pause_ctx = nullptr;
    // Starts with 0xff, the automatic rate.
    sim_htc_fixed_rate fixed_rate{0xff, 0, 0, 0};

    // Data frames from the host.
    std::vector<sim_htc_frame> frames;
    ULONG frame_counts[EP_MAX] = {};
    // The data services' frames for the hook, handed over after the lock.
    sim_htc_data_hook data_hook = nullptr;
    void *data_hook_ctx = nullptr;
    std::vector<sim_htc_frame> data_pending;

    std::vector<std::string> violations;

    // Channel and reset commands: their handler, and the receive gate that
    // holds frames for the host while the target's receive is stopped.
    sim_htc_wmi_handler chan_handler = nullptr;
    void *chan_ctx = nullptr;
    sim_htc_drain_hook drain_hook = nullptr;
    void *drain_ctx = nullptr;
    // Set by WMI 12 under the lock and consumed by finish(), which calls the drain hook once the
    // lock is free.
    bool drain_asked = false;
    bool rx_gate = false;
    bool rx_stopped = false;
    bool rx_on = false; // the chip receives: WMI 13 seen, no WMI 14 or 9 since
    // Complete frames with their HTC headers, ready to be emitted as they are.
    std::vector<std::vector<UCHAR>> rx_held;

    // Deliveries: ordered by due time, then by the order they were made.
    std::vector<out_item> queue;
    ULONGLONG next_order = 0;
    std::vector<out_item> now_items; // inline mode: delivered when the call ends
    KTIMER timer;
    KDPC dpc;
};

namespace {

void violation(sim_htc_target *t, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Text beyond 199 characters is cut off. The caller holds the lock.
void violation(sim_htc_target *t, const char *format, ...)
{
    char text[200];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    t->violations.emplace_back(text);
}

ULONGLONG now_100ns() { return KeQueryInterruptTime(); }

// Must run after each change to the queue: the single timer serves only the front item. An empty
// queue or a target being destroyed leaves it cancelled.
void arm_locked(sim_htc_target *t)
{
    if (t->queue.empty() || t->dead) {
        KeCancelTimer(&t->timer);
        return;
    }
    ULONGLONG due = t->queue.front().due;
    ULONGLONG now = now_100ns();
    // An item already due goes straight to the DPC instead of through the timer.
    if (due <= now) {
        KeCancelTimer(&t->timer);
        KeInsertQueueDpc(&t->dpc, nullptr, nullptr);
    } else {
        LARGE_INTEGER rel;
        // A negative due time is relative, in 100 ns units: an item 5 ms ahead gives -50000.
        rel.QuadPart = -static_cast<LONGLONG>(due - now);
        KeSetTimer(&t->timer, rel, &t->dpc);
    }
}

// Schedules bytes on a download pipe after delay ms (never: dropped).
void emit(sim_htc_target *t, UCHAR pipe, std::vector<UCHAR> bytes, LONG delay, bool check = true)
{
    if (delay < 0)
        return;
    // An oversized message is recorded but still delivered.
    if (check && pipe == SIM_HTC_PIPE_MSG_IN && bytes.size() > SIM_HTC_MSG_MAX)
        violation(t, "target message of %zu bytes exceeds the message-in transfer", bytes.size());
    out_item it{now_100ns() + static_cast<ULONGLONG>(delay) * 10000ULL, t->next_order++, pipe,
                std::move(bytes)};
    // Such an item bypasses the queue, so it doesn't wait behind delayed messages and is not
    // counted by sim_htc_pending().
    if (delay == 0 && t->inline_mode) {
        t->now_items.push_back(std::move(it));
        return;
    }
    // upper_bound keeps the queue sorted on insertion. deliver_dpc() depends on this, since it
    // takes due items from the front until the first one that is not due.
    auto pos = std::upper_bound(t->queue.begin(), t->queue.end(), it, [](const out_item &a, const out_item &b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    t->queue.insert(pos, std::move(it));
    arm_locked(t);
}

// Eight bytes: endpoint, flags, payload length, control0 and three zeros. control0 carries the
// trailer length in sim_htc_send_frame(), and the payload length includes that trailer. A size
// above 0xFFFF would be cut to 16 bits, so callers must keep below it.
void htc_header(std::vector<UCHAR> &f, UCHAR ep, UCHAR flags, size_t payload, UCHAR control0 = 0)
{
    f.push_back(ep);
    f.push_back(flags);
    put16(f, static_cast<USHORT>(payload));
    f.push_back(control0);
    f.push_back(0);
    f.push_back(0);
    f.push_back(0);
}

std::vector<UCHAR> htc_frame(UCHAR ep, UCHAR flags, const std::vector<UCHAR> &payload, UCHAR control0 = 0)
{
    std::vector<UCHAR> f;
    f.reserve(HDR + payload.size());
    htc_header(f, ep, flags, payload.size(), control0);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

std::vector<UCHAR> ready_message(sim_htc_target *t)
{
    std::vector<UCHAR> m;
    put16(m, 1);
    put16(m, t->credits);
    put16(m, t->credit_size);
    m.push_back(t->max_eps);
    m.push_back(0);
    return htc_frame(0, 0, m);
}

// Returns 0 while service 0x100 is not connected.
UCHAR wmi_endpoint(sim_htc_target *t)
{
    for (int i = 1; i < EP_MAX; ++i)
        if (t->eps[i].svc == 0x100)
            return static_cast<UCHAR>(i);
    return 0;
}

// A firmware that starts or crashes has no timers armed.
void stop_gen_timers(sim_htc_target *t)
{
    // Only armed slots are touched, so the TSF side is told to stop just the timers it was asked
    // to start.
    for (int i = 0; i < SIM_HTC_GEN_TIMERS; ++i)
        if (t->gen_timers[i].armed) {
            t->gen_timers[i] = sim_htc_gen_timer{};
            sim_target_tsf_timer_stop(t->tsf, i);
        }
}

// The firmware's memory is gone: nothing is paused, nodes are unknown, and
// whoever holds frames of the old life hears of it through the pause hook.
void forget_memory(sim_htc_target *t)
{
    // A new life number lets whoever stored the old one tell that frames kept from before are
    // void.
    ++t->life;
    for (int k = 0; k < SIM_HTC_NODES; ++k) {
        t->node_paused[k] = false;
        t->tx_node_paused[k] = false;
        t->tx_node_own[k] = false;
        t->tx_node_vap[k] = 0xFF;
    }
    for (bool &in_use : t->vap_in_use)
        in_use = false;
    // Makes the finish() that ends this call run the pause hook, even if nothing was paused.
    t->pause_changed = true;
}

// Used by boot and restart. A crash calls only forget_memory(), so the endpoint table survives
// until the next start. Registers, logs, queued plans and configured answers are kept in both
// cases.
void forget_connections(sim_htc_target *t)
{
    forget_memory(t);
    stop_gen_timers(t);
    t->rx_on = false;
    for (endpoint_state &e : t->eps)
        e = endpoint_state{};
    t->state.connections.clear();
    t->state.config_pipe_msgs = 0;
    t->state.setup_complete = 0;
    t->cmd.clear();
    t->cmd_total = 0;
    t->have_seq = false;
}

// ---- HTC control ---------------------------------------------------------------------------
void connect_service(sim_htc_target *t, const UCHAR *m, ULONG len)
{
    // Ten fixed bytes are read below: message id, service, flags, the two pipes, metadata length
    // and a reserved byte. A shorter message gets no answer.
    if (len < 10) {
        violation(t, "connect message of %u bytes", len);
        return;
    }
    sim_htc_connection c;
    c.svc = be16(m + 2);
    c.flags = be16(m + 4);
    c.dl_pipe = m[6];
    c.ul_pipe = m[7];
    ULONG meta = m[8];
    // With a wrong length the metadata is left empty, which avoids reading past the message; the
    // connect itself is still answered.
    if (meta > 128 || len != 10 + meta)
        violation(t, "connect for svc 0x%x: %u bytes with metadata length %u", c.svc, len, meta);
    else
        c.meta.assign(m + 10, m + 10 + meta);
    if (m[9] != 0)
        violation(t, "connect for svc 0x%x: reserved byte %u", c.svc, m[9]);
    UCHAR ul = 0, dl = 0;
    bool known = service_pipes(c.svc, &ul, &dl);
    if (!known)
        violation(t, "connect for unknown svc 0x%x", c.svc);
    else if (c.ul_pipe != ul || c.dl_pipe != dl)
        violation(t, "svc 0x%x asks UL %u DL %u", c.svc, c.ul_pipe, c.dl_pipe);
    // A second connect is recorded but not refused, so it can still be given another endpoint.
    for (int i = 1; i < EP_MAX; ++i)
        if (t->eps[i].svc == c.svc)
            violation(t, "svc 0x%x connected twice", c.svc);

    c.status = known ? 0 : 1;
    c.ep = 0;
    // A rule overrides the automatic result completely, even for an unknown service.
    auto rule = t->rules.find(c.svc);
    if (rule != t->rules.end()) {
        c.status = rule->second.status;
        c.ep = rule->second.ep;
    } else if (c.status == 0) {
        // Takes the lowest endpoint that is neither connected nor named by a rule, including rules
        // for services not yet connected. With a rule holding endpoint 1, the first service
        // without a rule gets 2. If all are taken, status 1 is answered.
        for (int i = 1; i < EP_MAX && !c.ep; ++i) {
            bool taken = t->eps[i].svc != 0;
            for (auto &r : t->rules)
                taken = taken || r.second.ep == i;
            if (!taken)
                c.ep = static_cast<UCHAR>(i);
        }
        if (!c.ep)
            c.status = 1;
    }
    // A rule may answer with endpoint 0 or one beyond the table; the host is told that number, but
    // nothing is written to eps.
    if (c.status == 0 && c.ep > 0 && c.ep < EP_MAX) {
        t->eps[c.ep].svc = c.svc;
        t->eps[c.ep].ul = ul;
    }
    t->state.connections.push_back(c);

    // Message 3 is the connect answer. A negative connect_delay makes emit() drop it, which leaves
    // the host without one.
    std::vector<UCHAR> r;
    put16(r, 3);
    put16(r, c.svc);
    r.push_back(c.status);
    r.push_back(c.ep);
    put16(r, t->max_msg);
    emit(t, SIM_HTC_PIPE_MSG_IN, htc_frame(0, 0, r), t->connect_delay);
}

// Expects connects (2), then the pipe configuration (5), then setup complete (4). Setup complete
// has no answer.
void control_message(sim_htc_target *t, const UCHAR *m, ULONG len)
{
    if (len < 2) {
        violation(t, "control message of %u bytes", len);
        return;
    }
    switch (be16(m)) {
    case 2:
        connect_service(t, m, len);
        break;
    case 4:
        if (len != 2)
            violation(t, "setup complete of %u bytes", len);
        if (t->state.config_pipe_msgs == 0)
            violation(t, "setup complete before the pipe configuration");
        t->state.setup_complete++;
        break;
    case 5: {
        if (len != 4) {
            violation(t, "config pipe of %u bytes", len);
            break;
        }
        t->state.config_pipe_msgs++;
        t->state.config_pipe_id = m[2];
        t->state.config_credits = m[3];
        if (m[2] != SIM_HTC_PIPE_DATA_OUT)
            violation(t, "config pipe for pipe %u", m[2]);
        // The message has one byte for credits, so the comparison uses the low byte: 300 credits
        // in the ready message must come back as 44.
        if (m[3] != static_cast<UCHAR>(t->credits))
            violation(t, "config pipe with %u credits, ready gave %u", m[3], t->credits);
        std::vector<UCHAR> r;
        put16(r, 6);
        r.push_back(m[2]);
        r.push_back(t->config_status);
        emit(t, SIM_HTC_PIPE_MSG_IN, htc_frame(0, 0, r), t->config_delay);
        break;
    }
    default:
        violation(t, "unknown control message %u", be16(m));
        break;
    }
}

// ---- WMI ------------------------------------------------------------------------------------------
ULONG reg_read(sim_htc_target *t, ULONG addr)
{
    // A register never written reads as 0. The hook sees that value and may replace it for this
    // read; the stored one does not change.
    auto it = t->regs.find(addr);
    ULONG v = it == t->regs.end() ? 0 : it->second;
    if (t->reg_hook)
        t->reg_hook(t->reg_ctx, addr, &v, false);
    return v;
}

void reg_write(sim_htc_target *t, ULONG addr, ULONG v)
{
    // The hook runs before the store and gets a pointer, so what it leaves in v is what is kept.
    if (t->reg_hook)
        t->reg_hook(t->reg_ctx, addr, &v, true);
    t->regs[addr] = v;
}

// WMI 26: node, new flag, two zero bytes, capability flags, the legacy and
// HT rate sets (count and up to 30 rates each), two zero bytes.
void mac_rate_update(sim_htc_target *t, const UCHAR *p, ULONG len)
{
    // One count byte and 30 rates. The legacy set starts at byte 8 and the HT set at 39; it ends
    // at 70, where the two zero bytes complete the 72.
    constexpr ULONG SET = 31;
    if (len != 72 || p[2] || p[3] || p[70] || p[71]) {
        violation(t, "rate update with %u bytes", len);
        return;
    }
    if (p[0] >= SIM_HTC_NODES || p[1] > 1 || p[8] > SET - 1 || p[8 + SET] > SET - 1) {
        violation(t, "rate update for node %u: new %u, %u legacy and %u HT rates", p[0], p[1], p[8], p[8 + SET]);
        return;
    }
    // Both sets are replaced whole, so rates of an earlier update do not linger.
    sim_htc_peer_rates &r = t->node_rates[p[0]];
    r.set = true;
    r.isnew = p[1];
    r.capflags = be32(p + 4);
    r.legacy.assign(p + 9, p + 9 + p[8]);
    r.ht.assign(p + 9 + SET, p + 9 + SET + p[8 + SET]);
}

// WMI 38: index, next TSF, period, 1 arm or 0 disarm (with zeros).
void mac_gen_timer(sim_htc_target *t, const UCHAR *p, ULONG len)
{
    if (len != 16) {
        violation(t, "TSF timer command with %u bytes", len);
        return;
    }
    const ULONG index = be32(p), next = be32(p + 4), period = be32(p + 8), enable = be32(p + 12);
    // A disarm that still carries times is refused and changes nothing, so the timer stays as it
    // was.
    if (index >= SIM_HTC_GEN_TIMERS || enable > 1 || (!enable && (next || period))) {
        violation(t, "TSF timer %u: next %u, period %u, enable %u", index, next, period, enable);
        return;
    }
    t->gen_timers[index] = sim_htc_gen_timer{enable != 0, next, period};
    if (!enable) {
        sim_target_tsf_timer_stop(t->tsf, static_cast<int>(index));
        return;
    }
    // The host armed it against the chip's TSF (register 0x804c).
    sim_target_tsf_sync(t->tsf, reg_read(t, 0x804c));
    sim_target_tsf_timer_start(t->tsf, static_cast<int>(index), next, period);
}

// The codes the fixed-rate command may carry: 0, automatic, CCK, OFDM, MCS 0-15.
bool mac_known_rate(UCHAR code)
{
    // For instance 0x1b, 0x0c and 0x85 (MCS 5) pass, while 0x10 and 0x90 are refused.
    return code == 0 || code == 0xff || (code >= 0x18 && code <= 0x1b) || (code >= 0x08 && code <= 0x0f) ||
           (code >= 0x80 && code <= 0x8f);
}

// Runs only when no installed handler claimed the command. Malformed commands are recorded and
// still answered, so a mistake shows up as a violation and not as a host timeout.
void default_answer(sim_htc_target *t, USHORT id, const UCHAR *p, ULONG len, std::vector<UCHAR> *reply)
{
    switch (id) {
    case 1: // echo
        // The echo is cut to the largest answer payload.
        reply->assign(p, p + std::min<ULONG>(len, SIM_HTC_WMI_PAYLOAD_MAX));
        return;
    case 23:
        if (len != 4) {
            violation(t, "register read with %u bytes", len);
            put32(*reply, 0);
            return;
        }
        put32(*reply, reg_read(t, be32(p)));
        return;
    case 24:
        if (len == 0 || len % 8 != 0 || len / 8 > 62)
            violation(t, "register write with %u bytes", len);
        // Applies whole address and value pairs even after a length violation and ignores the
        // rest: 20 bytes write two registers and leave 4 bytes unused.
        for (ULONG i = 0; i + 8 <= len; i += 8)
            reg_write(t, be32(p + i), be32(p + i + 4));
        put32(*reply, 0);
        return;
    case 30:
        if (len != 0)
            violation(t, "target statistics request with %u bytes", len);
        for (ULONG v : t->tgt_stats)
            put32(*reply, v);
        return;
    case 33:
        // The length is tested first here and in the cases below, because short-circuit evaluation
        // is what keeps the field reads inside the payload.
        if (len != 1 || p[0] > 1)
            violation(t, "descriptor power control with %u bytes", len);
        else
            t->desc_tpc = p[0];
        put32(*reply, 0);
        return;
    case 37:
        if (len != 0)
            violation(t, "attach notice with %u bytes", len);
        else
            t->attach_notices++;
        put32(*reply, 0);
        return;
    case 26:
        mac_rate_update(t, p, len);
        put32(*reply, 0);
        return;
    case 31:
        // Switching aggregation off requires the fourth byte to be zero as well.
        if (len != 4 || p[0] >= SIM_HTC_NODES || p[1] >= SIM_HTC_TIDS || p[2] > 1 || (p[2] == 0 && p[3] != 0))
            violation(t, "aggregation command with %u bytes: %s", len, len == 4 ? "bad field" : "length");
        else
            t->aggr[p[0]][p[1]] = sim_htc_aggr{p[2] != 0, p[3]};
        put32(*reply, 0);
        return;
    case 38:
        mac_gen_timer(t, p, len);
        put32(*reply, 0);
        return;
    case 39:
        // node_paused changes only when this default answers. The pause that sim_htc_tx_paused()
        // reports is kept apart by track_tx_nodes(), which sees the command even if a handler
        // takes it.
        if (len != 8 || be32(p) >= SIM_HTC_NODES || be32(p + 4) > 1)
            violation(t, "node pause with %u bytes", len);
        else
            t->node_paused[be32(p)] = be32(p + 4) != 0;
        put32(*reply, 0);
        return;
    case 40:
        if (len != 1 || p[0] >= SIM_HTC_NODES) {
            violation(t, "node rate request with %u bytes", len);
            put32(*reply, 0);
            return;
        }
        put32(*reply, t->node_rate[p[0]]);
        return;
    case 43:
        if (len != 4 || !mac_known_rate(p[0]) || p[2] > 0xf || p[3] > 0xf)
            violation(t, "fixed rate with %u bytes", len);
        else
            t->fixed_rate = sim_htc_fixed_rate{p[0], p[1], p[2], p[3]};
        put32(*reply, 0);
        return;
    case 36:
        if (len != 2 || be16(p) > 2)
            violation(t, "power state with %u bytes%s", len, len == 2 ? ": no such state" : "");
        else
            t->power_state = be16(p);
        put32(*reply, 0);
        return;
    // Other ids are not violations; they get four zero bytes.
    default:
        put32(*reply, 0);
        return;
    }
}

// Stop receive (14) and stop DMA receive (9) close the gate; start
// receive (13) opens it and sends what it held, in order.
void rx_gate_command(sim_htc_target *t, USHORT id)
{
    // rx_on follows the commands even without the gate, so sim_htc_rx_on() works in either setup.
    if (id == 13)
        t->rx_on = true;
    else if (id == 14 || id == 9)
        t->rx_on = false;
    if (!t->rx_gate)
        return;
    if (id == 14 || id == 9) {
        t->rx_stopped = true;
    } else if (id == 13) {
        t->rx_stopped = false;
        // The buffers are moved out and the list is then cleared, so a second start command sends
        // nothing twice.
        for (auto &f : t->rx_held)
            emit(t, SIM_HTC_PIPE_DATA_IN, std::move(f), 0);
        t->rx_held.clear();
    }
}

// Node create (18), update (35), remove (19) and pause (39) as the transmit
// side sees them, and vap create (21) and remove (20) as the receive side
// does; malformed records are the answering side's to refuse.
void track_tx_nodes(sim_htc_target *t, USHORT id, const UCHAR *p, ULONG len)
{
    // The handlers validate these commands themselves, so a record of any other size is passed
    // over here without a violation.
    constexpr ULONG NODE_RECORD = 64, VAP_RECORD = 48;
    switch (id) {
    case 21:
        if (len == VAP_RECORD && p[0] < SIM_HTC_VAPS) {
            t->vap_in_use[p[0]] = true;
            t->vap_opmode[p[0]] = be32(p + 8);
            std::memcpy(t->vap_addr[p[0]], p + 12, 6);
        }
        return;
    case 20:
        if (len == VAP_RECORD && p[0] < SIM_HTC_VAPS)
            t->vap_in_use[p[0]] = false;
        return;
    // Both record the node's vap and whether it is the vap's own node, but only create clears the
    // pause; an update leaves a paused node paused.
    case 18:
    case 35:
        if (len == NODE_RECORD && p[20] < SIM_HTC_NODES) {
            t->tx_node_vap[p[20]] = p[21];
            t->tx_node_own[p[20]] = p[46] == 1;
            if (id == 18)
                t->tx_node_paused[p[20]] = false;
        }
        return;
    case 19:
        if (len == 1 && p[0] < SIM_HTC_NODES) {
            t->tx_node_vap[p[0]] = 0xFF;
            t->tx_node_own[p[0]] = false;
            // Removing a node that was not paused does not trigger the pause hook.
            if (t->tx_node_paused[p[0]]) {
                // Whatever waited for it goes now (the host removed it).
                t->tx_node_paused[p[0]] = false;
                t->pause_changed = true;
            }
        }
        return;
    case 39:
        if (len == 8 && be32(p) < SIM_HTC_NODES && be32(p + 4) <= 1) {
            const bool paused = be32(p + 4) != 0;
            // Only a real change is signalled, so repeating the same pause command does not run
            // the hook again. Pausing and resuming both count as changes.
            if (t->tx_node_paused[be32(p)] != paused)
                t->pause_changed = true;
            t->tx_node_paused[be32(p)] = paused;
        }
        return;
    default:
        return;
    }
}

void wmi_command(sim_htc_target *t, UCHAR ep, const UCHAR *p, ULONG len)
{
    if (len < 4) {
        violation(t, "WMI command of %u bytes", len);
        return;
    }
    USHORT id = be16(p);
    USHORT seq = be16(p + 2);
    if (id & 0x1000)
        violation(t, "WMI command with event id 0x%x", id);
    if (t->have_seq) {
        // The 16-bit difference survives the wrap: 0 after 0xFFFF is 1 and accepted. A repeat
        // gives 0 and a step back from 5 to 4 gives 0xFFFF, both recorded; forward gaps pass.
        USHORT delta = static_cast<USHORT>(seq - t->last_seq);
        if (delta == 0 || delta > 0x8000)
            violation(t, "WMI sequence %u after %u", seq, t->last_seq);
    }
    t->have_seq = true;
    t->last_seq = seq;
    t->wmi_count++;
    if (t->logging)
        t->wmi_log.push_back(sim_htc_wmi_record{id, seq, std::vector<UCHAR>(p + 4, p + len)});

    sim_htc_wmi_plan plan;
    plan.delay_ms = t->wmi_delay;
    // The plan is taken before the register check below, so a suppressed read uses up a plan too.
    if (!t->plans.empty()) {
        plan = std::move(t->plans.front());
        t->plans.pop_front();
    }
    // A length of 8 is the 4-byte command header plus one address. The read is still carried out,
    // hook included; only its answer is dropped, through the delay.
    if (id == 23 && len == 8 && t->fail_read_count && be32(p + 4) == t->fail_read_addr) {
        t->fail_read_count--;
        plan.delay_ms = SIM_HTC_NEVER;
    }
    // Comes before the handlers so that the transmit and receive view stays right whoever answers.
    track_tx_nodes(t, id, p + 4, len - 4);
    std::vector<UCHAR> &reply = t->reply;
    reply.clear();
    // The general handler is asked first, then the channel handler, and default_answer() only if
    // neither returned true. Both run under the lock.
    if (!(t->handler && t->handler(t->handler_ctx, id, p + 4, len - 4, &reply)) &&
        !(t->chan_handler && t->chan_handler(t->chan_ctx, id, p + 4, len - 4, &reply)))
        default_answer(t, id, p + 4, len - 4, &reply);
    // Runs before the answer is emitted, so frames released by a start receive are ordered ahead
    // of that command's answer.
    rx_gate_command(t, id);
    if (id == 12)
        t->drain_asked = true;
    // A custom payload replaces only the answer; the command has already had its effects.
    if (plan.custom)
        reply = plan.payload;
    if (reply.size() > SIM_HTC_WMI_PAYLOAD_MAX) {
        violation(t, "answer to WMI %u of %zu bytes", id, reply.size());
        reply.resize(SIM_HTC_WMI_PAYLOAD_MAX);
    }
    // own_next moves on only when an answer will really be sent, so dropped answers leave no gap
    // in the target's own numbering.
    USHORT answer_seq = seq;
    if (t->own_seq && plan.delay_ms >= 0)
        answer_seq = t->own_next++;
    // Every register read's answer is framed here, in one block.
    std::vector<UCHAR> frame;
    frame.reserve(HDR + 4 + reply.size());
    htc_header(frame, ep, 0, 4 + reply.size());
    put16(frame, id);
    // The offset is applied in 16 bits and wraps, which lets a plan produce an answer with a wrong
    // sequence number.
    put16(frame, static_cast<USHORT>(answer_seq + plan.seq_offset));
    frame.insert(frame.end(), reply.begin(), reply.end());
    emit(t, SIM_HTC_PIPE_MSG_IN, std::move(frame), plan.delay_ms);
}

// ---- Frames from the host -------------------------------------------------------------------
void host_frame(sim_htc_target *t, UCHAR pipe, const UCHAR *f, ULONG len)
{
    if (len < HDR) {
        violation(t, "frame of %u bytes on pipe %u", len, pipe);
        return;
    }
    UCHAR ep = f[0];
    UCHAR flags = f[1];
    ULONG payload = be16(f + 2);
    // A mismatch is recorded either way, but only a header that claims more than the frame holds
    // stops the handling. With a smaller claim the extra bytes are ignored.
    if (payload != len - HDR)
        violation(t, "header says %u payload bytes, frame has %u", payload, len - HDR);
    if (flags != 0)
        violation(t, "host frame with flags 0x%x", flags);
    if (f[4] | f[5] | f[6] | f[7])
        violation(t, "host frame with control bytes %02x %02x %02x %02x", f[4], f[5], f[6], f[7]);
    if (payload > len - HDR)
        return;
    // Must come before the ready test. A crash clears ready as well, and frames the host still
    // sends to a crashed firmware are counted, not recorded as violations.
    if (t->crashed) {
        t->dropped_after_crash++;
        return;
    }
    if (!t->state.ready) {
        violation(t, "frame for endpoint %u before the firmware is up", ep);
        return;
    }
    if (ep >= EP_MAX) {
        violation(t, "frame for endpoint %u", ep);
        return;
    }
    const UCHAR *p = f + HDR;
    if (ep == 0) {
        if (pipe != SIM_HTC_PIPE_CMD)
            violation(t, "control message on pipe %u", pipe);
        control_message(t, p, payload);
        return;
    }
    endpoint_state &e = t->eps[ep];
    if (e.svc == 0) {
        violation(t, "frame for unconnected endpoint %u", ep);
        return;
    }
    bool data_pipe = pipe == SIM_HTC_PIPE_DATA_OUT || pipe == SIM_HTC_PIPE_DATA_OUT2;
    // The WMI endpoint has to use the command pipe; the others may use either of the two data
    // pipes. The frame is processed even on a wrong pipe.
    if (e.ul == SIM_HTC_PIPE_CMD ? pipe != SIM_HTC_PIPE_CMD : !data_pipe)
        violation(t, "endpoint %u (svc 0x%x) frame on pipe %u", ep, e.svc, pipe);
    if (e.svc == 0x100) {
        wmi_command(t, ep, p, payload);
        return;
    }
    // The count grows even with logging off. The log and the hook each get a copy of the payload,
    // because the hook runs later, in finish().
    t->frame_counts[ep]++;
    if (t->logging)
        t->frames.push_back(sim_htc_frame{ep, pipe, std::vector<UCHAR>(p, p + payload)});
    if (t->data_hook)
        t->data_pending.push_back(sim_htc_frame{ep, pipe, std::vector<UCHAR>(p, p + payload)});
}

// The firmware goes down: the bare watchdog pattern, then nothing is
// answered until the next boot.
void crash_locked(sim_htc_target *t)
{
    // The pattern goes out as four bare bytes without an HTC header. The endpoint table is kept,
    // but host_frame() drops what arrives from now on.
    t->crashed = true;
    t->state.ready = false;
    forget_memory(t);
    stop_gen_timers(t);
    emit(t, SIM_HTC_PIPE_MSG_IN, std::vector<UCHAR>{0x00, 0xC6, 0x00, 0x00}, 0);
}

void command_transfer(sim_htc_target *t, const UCHAR *d, ULONG len)
{
    if (len == 0 || len > SIM_HTC_MSG_MAX) {
        violation(t, "command transfer of %u bytes", len);
        t->cmd.clear();
        t->cmd_total = 0;
        return;
    }
    // Only the first piece of a frame is looked at for a header; later ones are plain continuation
    // bytes.
    if (t->cmd.empty()) {
        if (len < HDR) {
            // Four bytes outside a frame are a raw command word, not HTC. It is logged and, with
            // reboot_restarts set, any value but 0xFFFFFFFF brings the firmware down.
            if (len == 4) {
                t->state.raw_commands.push_back(be32(d));
                if (t->reboot_restarts && be32(d) != 0xFFFFFFFFu)
                    crash_locked(t);
            } else
                violation(t, "command transfer of %u bytes outside a frame", len);
            return;
        }
        t->cmd_total = HDR + be16(d + 2);
    }
    t->cmd.insert(t->cmd.end(), d, d + len);
    // Bytes past the announced size discard the whole frame, since where the next one starts is no
    // longer known.
    if (t->cmd.size() > t->cmd_total) {
        violation(t, "command transfers carry %zu bytes for a frame of %u", t->cmd.size(), t->cmd_total);
        t->cmd.clear();
        t->cmd_total = 0;
        return;
    }
    // The frame is still incomplete. A short piece here means the host broke off, so collection
    // starts afresh with the next transfer.
    if (t->cmd.size() < t->cmd_total) {
        // Every piece but the last fills a whole transfer.
        if (len != SIM_HTC_MSG_MAX) {
            violation(t, "command piece of %u bytes inside a frame", len);
            t->cmd.clear();
            t->cmd_total = 0;
        }
        return;
    }
    // The frame is handled from the other buffer: both keep their room.
    std::vector<UCHAR> &frame = t->cmd_whole;
    // The swap hands the finished bytes to cmd_whole and leaves cmd with the old buffer, so cmd is
    // empty and ready for a new frame before this one is processed.
    frame.swap(t->cmd);
    t->cmd.clear();
    t->cmd_total = 0;
    host_frame(t, SIM_HTC_PIPE_CMD, frame.data(), static_cast<ULONG>(frame.size()));
}

// Hands the inline deliveries of this call to the sink, outside the lock.
void finish(sim_htc_target *t, std::unique_lock<std::mutex> &lk)
{
    // Everything needed is moved into locals while the lock is held, and nothing after the unlock
    // touches the target. Callbacks may therefore call back into it, and what they cause is
    // handled by their own finish().
    std::vector<out_item> items;
    items.swap(t->now_items);
    sim_htc_sink sink = t->sink;
    void *ctx = t->sink_ctx;
    std::vector<sim_htc_frame> data;
    data.swap(t->data_pending);
    // The services are looked up now because a boot on another thread could clear the endpoint
    // table once the lock is released.
    std::vector<USHORT> svcs;
    for (const sim_htc_frame &f : data)
        svcs.push_back(t->eps[f.ep].svc);
    sim_htc_data_hook hook = t->data_hook;
    void *hook_ctx = t->data_hook_ctx;
    sim_htc_drain_hook drain = t->drain_asked ? t->drain_hook : nullptr;
    void *drain_ctx = t->drain_ctx;
    t->drain_asked = false;
    sim_htc_pause_hook resumed = t->pause_changed ? t->pause_hook : nullptr;
    void *pause_ctx = t->pause_ctx;
    t->pause_changed = false;
    lk.unlock();
    // The order is fixed: drain, pause, messages to the host, then data frames to the hook.
    if (drain)
        drain(drain_ctx);
    // What a pause held goes out before the answer to the command that
    // ended it, and before the frames that came after it.
    if (resumed)
        resumed(pause_ctx);
    for (out_item &it : items)
        if (sink)
            sink(ctx, it.pipe, it.bytes.data(), static_cast<ULONG>(it.bytes.size()));
    for (size_t i = 0; i < data.size(); ++i)
        if (hook)
            hook(hook_ctx, svcs[i], data[i].ep, data[i].payload.data(), static_cast<ULONG>(data[i].payload.size()));
}

void deliver_dpc(KDPC *, PVOID context, PVOID, PVOID)
{
    auto *t = static_cast<sim_htc_target *>(context);
    std::unique_lock<std::mutex> lk(t->lock);
    // A DPC that was already running when the target was destroyed finds this flag and leaves the
    // queue alone.
    if (t->dead)
        return;
    ULONGLONG now = now_100ns();
    size_t n = 0;
    // The queue is sorted, so the due items form its front part. They are taken out in one go, and
    // the timer is set for the rest before the lock is released.
    while (n < t->queue.size() && t->queue[n].due <= now)
        ++n;
    std::vector<out_item> items(std::make_move_iterator(t->queue.begin()),
                                std::make_move_iterator(t->queue.begin() + static_cast<long>(n)));
    t->queue.erase(t->queue.begin(), t->queue.begin() + static_cast<long>(n));
    arm_locked(t);
    sim_htc_sink sink = t->sink;
    void *ctx = t->sink_ctx;
    lk.unlock();
    for (out_item &it : items)
        if (sink)
            sink(ctx, it.pipe, it.bytes.data(), static_cast<ULONG>(it.bytes.size()));
}

} // namespace

sim_htc_target *sim_htc_create()
{
    auto *t = new sim_htc_target;
    // Without platform USB threads, messages are delivered inline from the start;
    // sim_htc_set_inline() can change this later.
    t->inline_mode = !plat_usb_threaded();
    KeInitializeTimer(&t->timer);
    KeInitializeDpc(&t->dpc, deliver_dpc, t);
    t->tsf = sim_target_tsf_attach(t);
    return t;
}

// Accepts null. The TSF is detached before the lock is taken, then dead stops further arming. The
// final drain has to happen outside the lock, because a waiting deliver_dpc() needs it to finish.
void sim_htc_destroy(sim_htc_target *t)
{
    if (!t)
        return;
    // No timer fires into a target that is going.
    sim_target_tsf_detach(t->tsf);
    {
        std::lock_guard<std::mutex> g(t->lock);
        t->tsf = nullptr;
        t->dead = true;
        t->queue.clear();
        KeCancelTimer(&t->timer);
        KeRemoveQueueDpc(&t->dpc);
    }
    // A delivery already under way finishes before the memory goes.
    plat_dpc_drain();
    delete t;
}

void sim_htc_set_sink(sim_htc_target *t, sim_htc_sink sink, void *ctx)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->sink = sink;
    t->sink_ctx = ctx;
}

void sim_htc_set_inline(sim_htc_target *t, bool on)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->inline_mode = on;
}

void sim_htc_set_logging(sim_htc_target *t, bool on)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->logging = on;
}

// The host learns these values from the next ready message. The credit check on the pipe
// configuration uses them at once, so a change between the two gives a violation.
void sim_htc_set_ready(sim_htc_target *t, USHORT credits, USHORT creditSize, UCHAR maxEndpoints)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->credits = credits;
    t->credit_size = creditSize;
    t->max_eps = maxEndpoints;
}

void sim_htc_set_silent(sim_htc_target *t, bool silent)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->silent = silent;
}

void sim_htc_boot(sim_htc_target *t)
{
    std::unique_lock<std::mutex> lk(t->lock);
    forget_connections(t);
    t->crashed = false;
    t->state.ready = false;
    // A silent firmware stays not ready, so frames sent to it are recorded as violations.
    if (!t->silent) {
        t->state.ready = true;
        t->state.boots++;
        emit(t, SIM_HTC_PIPE_MSG_IN, ready_message(t), 0);
    }
    finish(t, lk);
}

// Sends the watchdog pattern and the ready message joined in one transfer, so the host has to find
// the second behind the first. Unlike a boot, it ignores the silent setting.
void sim_htc_restart(sim_htc_target *t)
{
    std::unique_lock<std::mutex> lk(t->lock);
    forget_connections(t);
    t->crashed = false;
    t->state.ready = true;
    t->state.boots++;
    std::vector<UCHAR> m{0x00, 0xC6, 0x00, 0x00};
    std::vector<UCHAR> r = ready_message(t);
    m.insert(m.end(), r.begin(), r.end());
    emit(t, SIM_HTC_PIPE_MSG_IN, std::move(m), 0);
    finish(t, lk);
}

void sim_htc_crash(sim_htc_target *t)
{
    std::unique_lock<std::mutex> lk(t->lock);
    crash_locked(t);
    finish(t, lk);
}

void sim_htc_set_reboot_restarts(sim_htc_target *t, bool on)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->reboot_restarts = on;
}

// Replaces any earlier rule for the service and stays in force across boots. The endpoint is
// reserved from this moment.
void sim_htc_assign(sim_htc_target *t, USHORT svc, UCHAR ep, UCHAR status)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->rules[svc] = assign_rule{ep, status};
}

void sim_htc_set_connect_delay(sim_htc_target *t, LONG ms)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->connect_delay = ms;
}

void sim_htc_set_config_pipe(sim_htc_target *t, UCHAR status, LONG delayMs)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->config_status = status;
    t->config_delay = delayMs;
}

void sim_htc_set_max_msg_size(sim_htc_target *t, USHORT size)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->max_msg = size;
}

void sim_htc_write(sim_htc_target *t, UCHAR pipe, const UCHAR *data, ULONG length)
{
    std::unique_lock<std::mutex> lk(t->lock);
    // Null data is accepted only with length 0, and the pipe then decides what an empty transfer
    // means. Command transfers may be pieces; one on a data pipe must be a whole frame.
    if (!data && length)
        violation(t, "write of %u bytes without data", length);
    else if (pipe == SIM_HTC_PIPE_CMD)
        command_transfer(t, data, length);
    else if (pipe == SIM_HTC_PIPE_DATA_OUT || pipe == SIM_HTC_PIPE_DATA_OUT2)
        host_frame(t, pipe, data, length);
    else
        violation(t, "write on pipe %u", pipe);
    finish(t, lk);
}

void sim_htc_wmi_set_delay(sim_htc_target *t, LONG ms)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->wmi_delay = ms;
}

void sim_htc_wmi_own_seq(sim_htc_target *t, bool on, USHORT next)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->own_seq = on;
    t->own_next = next;
}

// Replaces the address and the remaining count; a count of 0 ends the failures.
void sim_htc_fail_reg_reads(sim_htc_target *t, ULONG address, ULONG count)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->fail_read_addr = address;
    t->fail_read_count = count;
}

ULONG sim_htc_fail_reg_reads_left(sim_htc_target *t)
{
    std::lock_guard<std::mutex> g(t->lock);
    return t->fail_read_count;
}

void sim_htc_wmi_plan_next(sim_htc_target *t, const sim_htc_wmi_plan &plan)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->plans.push_back(plan);
}

void sim_htc_wmi_set_handler(sim_htc_target *t, sim_htc_wmi_handler handler, void *ctx)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->handler = handler;
    t->handler_ctx = ctx;
}

void sim_htc_set_chan_handler(sim_htc_target *t, sim_htc_wmi_handler handler, void *ctx)
{
    std::lock_guard<std::mutex> lk(t->lock);
    t->chan_handler = handler;
    t->chan_ctx = ctx;
}

void sim_htc_set_drain_hook(sim_htc_target *t, sim_htc_drain_hook hook, void *ctx)
{
    std::lock_guard<std::mutex> lk(t->lock);
    t->drain_hook = hook;
    t->drain_ctx = ctx;
}

// Any call, even one that repeats the current setting, reopens the gate and throws away the frames
// it held.
void sim_htc_set_rx_gate(sim_htc_target *t, bool on)
{
    std::lock_guard<std::mutex> lk(t->lock);
    t->rx_gate = on;
    t->rx_stopped = false;
    t->rx_held.clear();
}

bool sim_htc_rx_on(sim_htc_target *t)
{
    std::lock_guard<std::mutex> g(t->lock);
    return t->rx_on;
}

size_t sim_htc_rx_held(sim_htc_target *t)
{
    std::lock_guard<std::mutex> lk(t->lock);
    return t->rx_held.size();
}

void sim_htc_set_reg_hook(sim_htc_target *t, sim_htc_reg_hook hook, void *ctx)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->reg_hook = hook;
    t->reg_ctx = ctx;
}

void sim_htc_get_reg_hook(sim_htc_target *t, sim_htc_reg_hook *hook, void **ctx)
{
    std::lock_guard<std::mutex> g(t->lock);
    *hook = t->reg_hook;
    *ctx = t->reg_ctx;
}

// Needs a connected WMI service. The event number is advanced only for events that are really
// built, starts at 1 and is not reset by a boot.
void sim_htc_raise_event(sim_htc_target *t, USHORT id, const UCHAR *payload, ULONG length, LONG delayMs)
{
    std::unique_lock<std::mutex> lk(t->lock);
    UCHAR ep = wmi_endpoint(t);
    if (!ep) {
        violation(t, "event 0x%x raised before WMI was connected", id);
    } else if (length > SIM_HTC_WMI_PAYLOAD_MAX) {
        violation(t, "event 0x%x with %u bytes of payload", id, length);
    } else {
        std::vector<UCHAR> msg;
        put16(msg, id);
        put16(msg, ++t->evt_seq);
        if (length)
            msg.insert(msg.end(), payload, payload + length);
        emit(t, SIM_HTC_PIPE_MSG_IN, htc_frame(ep, 0, msg), delayMs);
    }
    finish(t, lk);
}

std::vector<sim_htc_wmi_record> sim_htc_wmi_log(sim_htc_target *t)
{
    std::lock_guard<std::mutex> g(t->lock);
    return t->wmi_log;
}

ULONG sim_htc_wmi_commands(sim_htc_target *t)
{
    std::lock_guard<std::mutex> g(t->lock);
    return t->wmi_count;
}

// Packs the vaps in use to the front of the arrays and returns how many there are. Both arrays
// need room for max entries; with vaps 0 and 2 in use, entries 0 and 1 are filled.
int sim_htc_vaps(sim_htc_target *t, UCHAR addr[][6], bool ap[], int max)
{
    constexpr ULONG OPMODE_HOSTAP = 6;
    std::lock_guard<std::mutex> g(t->lock);
    int n = 0;
    for (int i = 0; i < SIM_HTC_VAPS && n < max; ++i) {
        if (!t->vap_in_use[i])
            continue;
        std::memcpy(addr[n], t->vap_addr[i], 6);
        ap[n] = t->vap_opmode[i] == OPMODE_HOSTAP;
        ++n;
    }
    return n;
}

// Reads the stored value without the register hook, so it can differ from what a host read
// returns. sim_htc_set_reg() bypasses the hook in the same way.
ULONG sim_htc_reg(sim_htc_target *t, ULONG address)
{
    std::lock_guard<std::mutex> g(t->lock);
    auto it = t->regs.find(address);
    return it == t->regs.end() ? 0 : it->second;
}

void sim_htc_set_reg(sim_htc_target *t, ULONG address, ULONG value)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->regs[address] = value;
}

USHORT sim_htc_power_state(sim_htc_target *t)
{
    std::lock_guard<std::mutex> g(t->lock);
    return t->power_state;
}

void sim_htc_set_target_stats(sim_htc_target *t, const ULONG stats[10])
{
    std::lock_guard<std::mutex> g(t->lock);
    std::copy(stats, stats + 10, t->tgt_stats);
}

UCHAR sim_htc_desc_tpc(sim_htc_target *t)
{
    std::lock_guard<std::mutex> g(t->lock);
    return t->desc_tpc;
}

ULONG sim_htc_attach_notices(sim_htc_target *t)
{
    std::lock_guard<std::mutex> g(t->lock);
    return t->attach_notices;
}

// Here and in the two getters below, an index out of range gives a default record.
sim_htc_peer_rates sim_htc_node_rates(sim_htc_target *t, int node)
{
    std::lock_guard<std::mutex> g(t->lock);
    return node >= 0 && node < SIM_HTC_NODES ? t->node_rates[node] : sim_htc_peer_rates{};
}

sim_htc_aggr sim_htc_node_aggr(sim_htc_target *t, int node, int tid)
{
    std::lock_guard<std::mutex> g(t->lock);
    return node >= 0 && node < SIM_HTC_NODES && tid >= 0 && tid < SIM_HTC_TIDS ? t->aggr[node][tid]
                                                                                 : sim_htc_aggr{};
}

sim_htc_gen_timer sim_htc_gen_timer_state(sim_htc_target *t, int index)
{
    std::lock_guard<std::mutex> g(t->lock);
    return index >= 0 && index < SIM_HTC_GEN_TIMERS ? t->gen_timers[index] : sim_htc_gen_timer{};
}

void sim_htc_set_pause_hook(sim_htc_target *t, sim_htc_pause_hook hook, void *ctx)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->pause_hook = hook;
    t->pause_ctx = ctx;
}

bool sim_htc_tx_paused(sim_htc_target *t, int node, int vap)
{
    std::lock_guard<std::mutex> g(t->lock);
    // The node's own pause counts first. If its vap is known, that replaces the one passed in:
    // with node 3 in vap 1 and vap 1's own node paused, node 3 is paused whatever vap the caller
    // names.
    if (node >= 0 && node < SIM_HTC_NODES) {
        if (t->tx_node_paused[node])
            return true;
        // The vap the host created the node in (the frame's header may
        // name another).
        if (t->tx_node_vap[node] != 0xFF)
            vap = t->tx_node_vap[node];
    }
    // An ordinary paused node does not stop the rest of its vap; only the vap's own node does.
    for (int k = 0; k < SIM_HTC_NODES; ++k)
        if (t->tx_node_paused[k] && t->tx_node_own[k] && t->tx_node_vap[k] == vap)
            return true;
    return false;
}

ULONG sim_htc_fw_life(sim_htc_target *t)
{
    std::lock_guard<std::mutex> g(t->lock);
    return t->life;
}

bool sim_htc_node_paused(sim_htc_target *t, int node)
{
    std::lock_guard<std::mutex> g(t->lock);
    return node >= 0 && node < SIM_HTC_NODES && t->node_paused[node];
}

sim_htc_fixed_rate sim_htc_fixed_rate_state(sim_htc_target *t)
{
    std::lock_guard<std::mutex> g(t->lock);
    return t->fixed_rate;
}

void sim_htc_set_node_rate(sim_htc_target *t, int node, ULONG rate)
{
    std::lock_guard<std::mutex> g(t->lock);
    if (node >= 0 && node < SIM_HTC_NODES)
        t->node_rate[node] = rate;
}

// Takes no lock, so code that already runs under it can call this. The pointer is set at creation
// and cleared in sim_htc_destroy().
sim_target_tsf *sim_htc_tsf(sim_htc_target *t) { return t->tsf; }

bool sim_htc_gen_timer_fire(sim_htc_target *t, int index, ULONG tsf)
{
    {
        // The check has its own scope because sim_htc_raise_event() takes the same mutex and would
        // deadlock if it were still held.
        std::lock_guard<std::mutex> g(t->lock);
        if (index < 0 || index >= SIM_HTC_GEN_TIMERS || !t->gen_timers[index].armed)
            return false;
    }
    std::vector<UCHAR> ev;
    // A bit mask names the timer: index 3 sends 8. The slot stays armed, and true means the event
    // was attempted, even if WMI is not connected.
    put32(ev, 1u << index);
    put32(ev, 0);
    put32(ev, tsf);
    sim_htc_raise_event(t, 0x100B, ev.data(), static_cast<ULONG>(ev.size()));
    return true;
}

void sim_htc_send_frame(sim_htc_target *t, UCHAR ep, const UCHAR *payload, ULONG length,
                        const UCHAR *trailer, ULONG trailerLength)
{
    std::unique_lock<std::mutex> lk(t->lock);
    std::vector<UCHAR> p;
    if (length)
        p.assign(payload, payload + length);
    // The trailer follows the payload directly. Its length goes into a single header byte, hence
    // the 0xFF limit below.
    if (trailerLength)
        p.insert(p.end(), trailer, trailer + trailerLength);
    if (trailerLength > 0xFF || p.size() > 0xFFFF) {
        violation(t, "frame of %zu bytes with a %u-byte trailer", p.size(), trailerLength);
    } else {
        UCHAR flags = trailerLength ? TRAILER_FLAG : 0;
        // While receive is stopped the frame is kept whole. The start receive command later sends
        // these in order.
        if (t->rx_gate && t->rx_stopped)
            t->rx_held.push_back(htc_frame(ep, flags, p, static_cast<UCHAR>(trailerLength)));
        else
            emit(t, SIM_HTC_PIPE_DATA_IN, htc_frame(ep, flags, p, static_cast<UCHAR>(trailerLength)), 0);
    }
    finish(t, lk);
}

void sim_htc_send_raw(sim_htc_target *t, UCHAR pipe, const UCHAR *data, ULONG length, LONG delayMs)
{
    std::unique_lock<std::mutex> lk(t->lock);
    std::vector<UCHAR> b;
    if (length)
        b.assign(data, data + length);
    // Raw bytes are the test's own: no size check.
    emit(t, pipe, std::move(b), delayMs, false);
    finish(t, lk);
}

sim_htc_state sim_htc_get_state(sim_htc_target *t)
{
    std::lock_guard<std::mutex> g(t->lock);
    return t->state;
}

UCHAR sim_htc_endpoint_of(sim_htc_target *t, USHORT svc)
{
    std::lock_guard<std::mutex> g(t->lock);
    for (int i = 1; i < EP_MAX; ++i)
        if (t->eps[i].svc == svc)
            return static_cast<UCHAR>(i);
    return 0;
}

std::vector<sim_htc_frame> sim_htc_frames(sim_htc_target *t)
{
    std::lock_guard<std::mutex> g(t->lock);
    return t->frames;
}

ULONG sim_htc_frame_count(sim_htc_target *t, UCHAR ep)
{
    std::lock_guard<std::mutex> g(t->lock);
    return ep < EP_MAX ? t->frame_counts[ep] : 0;
}

// Counts only queued messages; frames held by the receive gate are not included.
size_t sim_htc_pending(sim_htc_target *t)
{
    std::lock_guard<std::mutex> g(t->lock);
    return t->queue.size();
}

std::vector<std::string> sim_htc_violations(sim_htc_target *t)
{
    std::lock_guard<std::mutex> g(t->lock);
    return t->violations;
}

// Connections, register values and the WMI command count survive, so a test can clear the logs in
// the middle of a session.
void sim_htc_clear_logs(sim_htc_target *t)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->violations.clear();
    t->frames.clear();
    t->wmi_log.clear();
    t->state.raw_commands.clear();
    std::fill(std::begin(t->frame_counts), std::end(t->frame_counts), 0);
}

void sim_htc_set_data_hook(sim_htc_target *t, sim_htc_data_hook hook, void *ctx)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->data_hook = hook;
    t->data_hook_ctx = ctx;
    // Frames collected for the previous hook are dropped and do not reach the new one.
    t->data_pending.clear();
}

void sim_htc_get_data_hook(sim_htc_target *t, sim_htc_data_hook *hook, void **ctx)
{
    std::lock_guard<std::mutex> g(t->lock);
    *hook = t->data_hook;
    *ctx = t->data_hook_ctx;
}

// Takes the lock, so it must not be called from a WMI handler or the register hook.
void sim_htc_add_violation(sim_htc_target *t, const std::string &text)
{
    std::lock_guard<std::mutex> g(t->lock);
    t->violations.push_back(text);
}
