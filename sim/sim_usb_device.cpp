// The simulated adapter on the stand-in's USB bus.
#include "sim/sim_usb_device.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace {

// Models a USB adapter in memory: the platform reaches it through the kOps table, while the
// sim_usb_ functions let a caller steer and inspect it. Control requests load and start firmware.
// Bulk calls enter at transfer, which lines up the reads, and go on to transfer_any, which applies
// faults, hands out queued blocks and logs what was sent. STATUS_PENDING leaves a transfer waiting
// to be offered again, which a kick brings about. One lock guards the state both sides share, and
// hooks and kicks run after it is dropped.
struct fault_entry {
    sim_usb_fault fault;
    // Transfers let through before the fault strikes; it counts down only while this entry is at
    // the front of the queue.
    int skip;
    // Byte limit for a short transfer or a garbage read; the other faults do not look at it.
    ULONG arg;
    int count;
};

// A status to return for the next count calls of abort or reset, after which the normal answer
// comes back.
struct status_entry {
    NTSTATUS status;
    int count;
};

// State of one endpoint, made with these defaults the first time its address is looked up in the
// device's map, so asking about an unused endpoint gives zeros and false.
struct endpoint {
    std::deque<fault_entry> faults;
    std::deque<std::vector<UCHAR>> in_queue;
    bool back_packable = false; // the last queued block may take more records
    ULONG in_answered = 0;      // reads answered with a queued block
    std::vector<sim_usb_out_record> out_log;
    void (*out_hook)(void *, const UCHAR *, ULONG) = nullptr;
    void *out_hook_ctx = nullptr;
    // Set by an injected stall and cleared only by a successful reset_pipe; until then bulk
    // transfers here keep stalling.
    bool halted = false;
    bool hanging = false; // a held transfer waits for its cancel
    // Reads waiting on an IN endpoint, by buffer, in the order they were
    // first offered: data goes to the oldest, as on a real bus.
    std::deque<const UCHAR *> readers;
    int aborts = 0;
    int resets = 0;
    status_entry abort_fail{STATUS_SUCCESS, 0};
    status_entry reset_fail{STATUS_SUCCESS, 0};
};

} // namespace

struct sim_usb_device {
    std::mutex lock;
    USHORT bcd_device = 0x0108;
    bool gone = false;
    bool plugged = false;
    bool suspended = false; // on the bus's request: no traffic until resumed
    bool logging = true;    // bulk OUT transfers kept in their endpoint's log
    int suspends = 0, resumes = 0;
    std::map<UCHAR, endpoint> eps;
    std::vector<sim_usb_control_record> control_log;
    std::vector<std::string> violations;

    // Firmware.
    std::vector<UCHAR> memory = std::vector<UCHAR>(SIM_USB_LOAD_WINDOW);
    // The image a start request is checked against; while it is empty no start succeeds.
    std::vector<UCHAR> expected;
    // Starts still to be refused: a positive count runs down to 0, a negative one refuses without
    // end.
    int refuse = 0;
    sim_usb_fw_state fw{};
    void (*boot_hook)(void *) = nullptr;
    void *boot_ctx = nullptr;
};

namespace {

// Records a breach of the protocol by the host without stopping anything; the caller must hold the
// lock. Text beyond 159 characters is cut. A format with one placeholder is fine, as printf
// ignores surplus arguments.
void violation(sim_usb_device *d, const char *format, unsigned a, unsigned b = 0)
{
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    d->violations.emplace_back(text);
}

// The fault for the next transfer on ep, if one is due.
bool take_fault(endpoint &e, fault_entry *out)
{
    if (e.faults.empty())
        return false;
    // Only the front entry is looked at. With skip 2 and count 3, transfers 1 and 2 pass, 3 to 5
    // fail and the entry is removed at the fifth. The skip of the entry behind it starts counting
    // at the sixth.
    fault_entry &f = e.faults.front();
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    *out = f;
    if (--f.count <= 0)
        e.faults.pop_front();
    return true;
}

// Fills the buffer from a fixed generator, so the same seed and length give the same bytes on each
// run. Setting the top bit keeps every byte in 0x80 to 0xFF.
void garbage(UCHAR *p, ULONG n, ULONG seed)
{
    ULONG x = 0x9E3779B9u ^ seed;
    for (ULONG i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        p[i] = static_cast<UCHAR>((x >> 16) | 0x80); // never a clean zero
    }
}

// Sets the USB status and returns the NTSTATUS that goes with it, so a caller can fail in one
// statement.
NTSTATUS fail(USBD_STATUS *usbd, USBD_STATUS code, NTSTATUS status = STATUS_UNSUCCESSFUL)
{
    *usbd = code;
    return status;
}

// ---- Descriptors ------------------------------------------------------------------------------------------
void device_descriptor(void *ctx, UCHAR out[18])
{
    auto *d = static_cast<sim_usb_device *>(ctx);
    std::lock_guard<std::mutex> g(d->lock);
    // A device that is gone leaves the descriptor all zero, length byte included, since this call
    // has no status to return.
    std::memset(out, 0, 18);
    if (d->gone)
        return;
    // Multi-byte fields are little-endian: a bcd_device of 0x0108 is stored as 0x08, 0x01 in bytes
    // 12 and 13.
    const UCHAR desc[18] = {18, USB_DEVICE_DESCRIPTOR_TYPE, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64,
                            0xFE, 0xFF, 0x23, 0x00,
                            static_cast<UCHAR>(d->bcd_device), static_cast<UCHAR>(d->bcd_device >> 8),
                            1, 2, 3, 1};
    std::memcpy(out, desc, 18);
}

// Returns the full length even when cap is smaller or buffer is null, so a caller can learn the
// size first and then ask for the whole.
ULONG config_descriptor(void *, UCHAR *buffer, ULONG cap)
{
    static const UCHAR mp_lo = SIM_USB_MAX_PACKET & 0xFF, mp_hi = SIM_USB_MAX_PACKET >> 8;
    static const UCHAR config[] = {
        9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 46, 0, 1, 1, 0, 0x80, 250,
        9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 4, 0xFF, 0, 0, 0,
        7, USB_ENDPOINT_DESCRIPTOR_TYPE, SIM_USB_EP_TX, 2, mp_lo, mp_hi, 0,
        7, USB_ENDPOINT_DESCRIPTOR_TYPE, SIM_USB_EP_RX, 2, mp_lo, mp_hi, 0,
        7, USB_ENDPOINT_DESCRIPTOR_TYPE, SIM_USB_EP_MSG_IN, 2, mp_lo, mp_hi, 0,
        7, USB_ENDPOINT_DESCRIPTOR_TYPE, SIM_USB_EP_CMD, 2, mp_lo, mp_hi, 0,
    };
    // The total length is also written by hand in the first descriptor: 9 + 9 + 4 * 7 = 46. Adding
    // an endpoint means changing that byte, the interface's endpoint count and this check.
    static_assert(sizeof config == 46);
    if (buffer)
        std::memcpy(buffer, config, std::min<ULONG>(cap, sizeof config));
    return sizeof config;
}

// ---- Firmware ----------------------------------------------------------------------------------------------
NTSTATUS download(sim_usb_device *d, const plat_usb_setup *s, const UCHAR *data, ULONG n,
                  USBD_STATUS *usbd)
{
    if (s->bmRequestType != 0x40)
        violation(d, "download request type 0x%02x", s->bmRequestType);
    if (s->wIndex != 0)
        violation(d, "download wIndex %u", s->wIndex);
    // Wrong request fields and gaps are only noted, but an empty or oversized chunk is stalled,
    // and so is one outside the window, because it could not be stored.
    if (n == 0 || n > SIM_USB_MAX_CHUNK) {
        violation(d, "download chunk of %u bytes", n);
        return fail(usbd, USBD_STATUS_STALL_PID);
    }
    // wValue carries the address in units of 256 bytes, so 0x0123 means 0x12300. A chunk whose
    // size is not a multiple of 256 can therefore only be the last, since no wValue can name the
    // address after it.
    ULONG address = static_cast<ULONG>(s->wValue) << 8;
    // The lower bound is tested first, so the unsigned subtraction after it cannot wrap.
    if (address < SIM_USB_LOAD_ADDRESS ||
        address - SIM_USB_LOAD_ADDRESS + n > SIM_USB_LOAD_WINDOW) {
        violation(d, "download to 0x%x outside the load window (%u bytes)", address, n);
        return fail(usbd, USBD_STATUS_STALL_PID);
    }
    // A chunk at the load address restarts the counts, so an image can be sent again from the top.
    // Memory is not cleared; the new chunks overwrite it.
    if (address == SIM_USB_LOAD_ADDRESS) {
        // A new image begins.
        d->fw.chunks = 0;
        d->fw.bytes = 0;
        d->fw.running = false;
    } else if (address != d->fw.next_address) {
        violation(d, "download chunk at 0x%x, expected 0x%x", address, d->fw.next_address);
    }
    std::memcpy(d->memory.data() + (address - SIM_USB_LOAD_ADDRESS), data, n);
    ++d->fw.chunks;
    // Keeps the highest end reached, not a sum, so sending the same chunk twice does not make the
    // image look longer.
    d->fw.bytes = std::max(d->fw.bytes, address - SIM_USB_LOAD_ADDRESS + n);
    d->fw.next_address = address + n;
    return STATUS_SUCCESS;
}

// Answers the start request; true when the image begins to run.
bool start(sim_usb_device *d, const plat_usb_setup *s, UCHAR *reply, ULONG *length)
{
    if (s->bmRequestType != 0xC0)
        violation(d, "start request type 0x%02x", s->bmRequestType);
    if (s->wIndex != 0)
        violation(d, "start wIndex %u", s->wIndex);
    if (s->wLength != 4)
        violation(d, "start reply length %u", s->wLength);
    if (s->wValue != 0x9030 && s->wValue != 0x9060)
        violation(d, "start value 0x%04x", s->wValue);
    // Both length and content must agree: an image that is one chunk short or long fails even if
    // its bytes match as far as they go.
    bool matched = !d->expected.empty() && d->fw.bytes == d->expected.size() &&
                   std::memcmp(d->memory.data(), d->expected.data(), d->expected.size()) == 0;
    bool refused = d->refuse != 0;
    // A refusal is used up by each start request, even one whose image would not have matched.
    if (d->refuse > 0)
        --d->refuse;
    bool ok = matched && !refused && (s->wValue == 0x9030 || s->wValue == 0x9060);
    // The first reply byte is 0 when the image runs and 1 when it does not. A refused start is
    // still a successful transfer, so the host has to read the reply to notice.
    UCHAR answer[4] = {static_cast<UCHAR>(ok ? 0 : 1), 0, 0, 0};
    ULONG n = std::min<ULONG>(*length, 4);
    std::memcpy(reply, answer, n);
    *length = n;
    ++d->fw.start_requests;
    d->fw.last_start_value = s->wValue;
    d->fw.image_matched = matched;
    if (ok) {
        ++d->fw.starts_ok;
        d->fw.running = true;
    }
    return ok;
}

// Answers a control request in three steps: device state, then a due fault, then the request
// itself. A fault that fails or garbles a reply ends the call early, so the firmware code never
// sees that request.
NTSTATUS control(void *ctx, const plat_usb_setup *s, UCHAR *data, ULONG *length, USBD_STATUS *usbd)
{
    auto *d = static_cast<sim_usb_device *>(ctx);
    // The boot hook is picked up under the lock but called after it. It may then use the sim_usb_
    // functions, which take the same non-recursive mutex.
    void (*hook)(void *) = nullptr;
    void *hook_ctx = nullptr;
    NTSTATUS status;
    {
        std::lock_guard<std::mutex> g(d->lock);
        endpoint &e = d->eps[SIM_USB_EP_CONTROL];
        if (d->gone)
            return fail(usbd, USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE);
        if (e.hanging)
            return STATUS_PENDING;
        bool in = (s->bmRequestType & 0x80) != 0;
        // The smaller of the host's buffer and the length in the setup packet bounds the data.
        ULONG n = std::min<ULONG>(*length, s->wLength);
        sim_usb_control_record rec{*s, {}, STATUS_SUCCESS};
        fault_entry f{};
        bool faulted = take_fault(e, &f);
        // A held request is not logged, since it has not ended; it is handled when offered again
        // after the hold is lifted.
        if (faulted && f.fault == SIM_USB_FAULT_HANG) {
            e.hanging = true;
            return STATUS_PENDING;
        }
        // OUT data is copied so that a fault can cut or garble it without touching the host's
        // buffer; for IN the copy is empty.
        std::vector<UCHAR> taken(data, data + (in ? 0 : n));
        if (faulted) {
            switch (f.fault) {
            case SIM_USB_FAULT_ERROR:
                status = fail(usbd, USBD_STATUS_DEV_NOT_RESPONDING);
                break;
            case SIM_USB_FAULT_STALL:
                // Unlike on a bulk endpoint, a stall here does not stick: the next control request
                // is handled as usual.
                status = fail(usbd, USBD_STATUS_STALL_PID);
                break;
            case SIM_USB_FAULT_GONE:
                status = fail(usbd, USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE);
                break;
            case SIM_USB_FAULT_SHORT:
                n = std::min(n, f.arg);
                // The cut data still goes to the request's handler. With arg 0 a download gets an
                // empty chunk, which is a violation and a stall.
                taken.resize(in ? 0 : n);
                status = STATUS_SUCCESS;
                break;
            case SIM_USB_FAULT_GARBAGE:
                // A garbled reply is made up here without running the request, so a start request
                // answered this way neither starts the image nor counts as one.
                if (in) {
                    n = std::min(n, f.arg);
                    garbage(data, n, s->bRequest);
                    *length = n;
                    rec.data.assign(data, data + n);
                    rec.status = STATUS_SUCCESS;
                    d->control_log.push_back(rec);
                    *usbd = USBD_STATUS_SUCCESS;
                    return STATUS_SUCCESS;
                }
                // Garbled OUT data is still downloaded and reported as success, so the damage
                // shows up only when a start request compares the image.
                garbage(taken.data(), static_cast<ULONG>(taken.size()), s->wValue);
                status = STATUS_SUCCESS;
                break;
            default:
                status = STATUS_SUCCESS;
                break;
            }
            if (!NT_SUCCESS(status)) {
                rec.status = status;
                d->control_log.push_back(rec);
                *length = 0;
                return status;
            }
        }
        status = STATUS_SUCCESS;
        // Bits 5 and 6 give the request type, and 0x40 there means vendor. Both 0x40 (to the
        // device) and 0xC0 (from it) pass.
        if ((s->bmRequestType & 0x60) != 0x40) {
            violation(d, "request type 0x%02x is not a vendor request", s->bmRequestType);
            status = fail(usbd, USBD_STATUS_STALL_PID);
        } else if (s->bRequest == SIM_USB_REQ_DOWNLOAD && !in) {
            status = download(d, s, taken.data(), static_cast<ULONG>(taken.size()), usbd);
            *length = NT_SUCCESS(status) ? n : 0;
        } else if (s->bRequest == SIM_USB_REQ_START && in) {
            ULONG got = n;
            if (start(d, s, data, &got)) {
                hook = d->boot_hook;
                hook_ctx = d->boot_ctx;
            }
            *length = got;
            rec.data.assign(data, data + got);
        } else {
            violation(d, "unknown vendor request 0x%02x", s->bRequest);
            status = fail(usbd, USBD_STATUS_STALL_PID);
        }
        if (!in)
            rec.data = taken;
        if (!NT_SUCCESS(status))
            *length = 0;
        rec.status = status;
        d->control_log.push_back(rec);
    }
    if (hook)
        hook(hook_ctx);
    return status;
}

// ---- Bulk endpoints -------------------------------------------------------------------------------------------
bool known_bulk(UCHAR ep)
{
    return ep == SIM_USB_EP_TX || ep == SIM_USB_EP_RX || ep == SIM_USB_EP_MSG_IN ||
           ep == SIM_USB_EP_CMD;
}

// Carries out one bulk transfer once transfer has settled whose turn it is. The early checks
// answer without using up a fault or a queued block, so these are still there when the transfer is
// offered again.
NTSTATUS transfer_any(void *ctx, UCHAR ep, UCHAR *data, ULONG *length, USBD_STATUS *usbd)
{
    auto *d = static_cast<sim_usb_device *>(ctx);
    void (*hook)(void *, const UCHAR *, ULONG) = nullptr;
    void *hook_ctx = nullptr;
    // What the device saw of an OUT transfer: the host's buffer, which
    // stays as it is until the transfer ends, or a garbled copy.
    std::vector<UCHAR> garbled;
    const UCHAR *seen = data;
    ULONG seen_n = 0;
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard<std::mutex> g(d->lock);
        if (d->gone)
            return fail(usbd, USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE);
        // Suspended, the device answers no read until resumed; a host that
        // sends to it has not resumed it first.
        if (d->suspended && known_bulk(ep)) {
            if (ep & 0x80)
                return STATUS_PENDING;
            violation(d, "transfer on 0x%02x while suspended", ep);
            return fail(usbd, USBD_STATUS_DEV_NOT_RESPONDING);
        }
        if (!known_bulk(ep)) {
            violation(d, "transfer on unknown endpoint 0x%02x", ep);
            return fail(usbd, USBD_STATUS_STALL_PID);
        }
        endpoint &e = d->eps[ep];
        if (e.hanging)
            return STATUS_PENDING;
        if (e.halted)
            return fail(usbd, USBD_STATUS_STALL_PID);
        bool in = (ep & 0x80) != 0;
        // A read without data waits, unless a fault that needs no data is due.
        if (in && e.in_queue.empty()) {
            // Waiting reads are offered again and again, so an empty queue must not run down a
            // fault's skip count. An error with skip 0 strikes at once, one with skip 1 waits for
            // a read that gets data, and a short fault needs a block to cut.
            bool due = !e.faults.empty() && e.faults.front().skip == 0 &&
                       e.faults.front().fault != SIM_USB_FAULT_SHORT;
            if (!due)
                return STATUS_PENDING;
        }
        fault_entry f{};
        bool faulted = take_fault(e, &f);
        ULONG n = *length;
        if (faulted) {
            switch (f.fault) {
            case SIM_USB_FAULT_HANG:
                e.hanging = true;
                return STATUS_PENDING;
            case SIM_USB_FAULT_ERROR:
                status = fail(usbd, USBD_STATUS_DEV_NOT_RESPONDING);
                break;
            case SIM_USB_FAULT_STALL:
                // The halt outlives this transfer, so the host has to reset the pipe before the
                // endpoint works again.
                e.halted = true;
                status = fail(usbd, USBD_STATUS_STALL_PID);
                break;
            case SIM_USB_FAULT_GONE:
                status = fail(usbd, USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE);
                break;
            case SIM_USB_FAULT_SHORT:
                n = std::min(n, f.arg);
                break;
            case SIM_USB_FAULT_GARBAGE:
                if (in) {
                    n = std::min(n, f.arg);
                    garbage(data, n, ep);
                    *length = n;
                    *usbd = USBD_STATUS_SUCCESS;
                    return STATUS_SUCCESS;
                }
                break;
            }
        }
        if (!NT_SUCCESS(status)) {
            // A failed send is logged with its status but without data, as the device took none.
            if (!in)
                e.out_log.push_back(sim_usb_out_record{ep, {}, status});
            *length = 0;
            return status;
        }
        if (in) {
            if (e.in_queue.empty())
                return STATUS_PENDING;
            // The block leaves the queue before its size is checked, so one that is too big for
            // the read is lost. A short fault loses the rest too: with arg 10, a block of 64 bytes
            // delivers 10 and the other 54 are gone.
            std::vector<UCHAR> block = std::move(e.in_queue.front());
            e.in_queue.pop_front();
            ++e.in_answered;
            // Compared with the host's buffer, not with n, so a short fault is never mistaken for
            // an overrun.
            if (block.size() > *length) {
                // More than the read can hold.
                *length = 0;
                return fail(usbd, USBD_STATUS_BABBLE_DETECTED);
            }
            n = std::min<ULONG>(n, static_cast<ULONG>(block.size()));
            // An empty block ends the read with 0 bytes. Its data pointer may be null, which
            // memcpy must not be given.
            if (n)
                std::memcpy(data, block.data(), n);
            *length = n;
        } else {
            if (faulted && f.fault == SIM_USB_FAULT_GARBAGE) {
                // The host's buffer stays untouched; the log and the hook get the garbled copy.
                garbled.assign(data, data + n);
                garbage(garbled.data(), n, ep);
                seen = garbled.data();
            }
            seen_n = n;
            if (d->logging)
                e.out_log.push_back(sim_usb_out_record{ep, std::vector<UCHAR>(seen, seen + n), STATUS_SUCCESS});
            hook = e.out_hook;
            hook_ctx = e.out_hook_ctx;
            *length = n;
        }
        *usbd = USBD_STATUS_SUCCESS;
    }
    // Called without the lock so that the hook can queue an answer on an IN endpoint, which takes
    // the lock itself.
    if (hook)
        hook(hook_ctx, seen, seen_n);
    return STATUS_SUCCESS;
}

// Only counts the call and reports a status. Lifting a hold is left to cancelled, and queued
// blocks and faults stay.
NTSTATUS abort_pipe(void *ctx, UCHAR ep)
{
    auto *d = static_cast<sim_usb_device *>(ctx);
    std::lock_guard<std::mutex> g(d->lock);
    endpoint &e = d->eps[ep];
    ++e.aborts;
    if (e.abort_fail.count) {
        --e.abort_fail.count;
        return e.abort_fail.status;
    }
    if (d->gone)
        return STATUS_NO_SUCH_DEVICE;
    return STATUS_SUCCESS;
}

NTSTATUS reset_pipe(void *ctx, UCHAR ep)
{
    auto *d = static_cast<sim_usb_device *>(ctx);
    std::lock_guard<std::mutex> g(d->lock);
    endpoint &e = d->eps[ep];
    ++e.resets;
    // An injected failure leaves the halt in place, so the endpoint goes on stalling until a later
    // reset succeeds.
    if (e.reset_fail.count) {
        --e.reset_fail.count;
        return e.reset_fail.status;
    }
    if (d->gone)
        return STATUS_NO_SUCH_DEVICE;
    e.halted = false;
    return STATUS_SUCCESS;
}

// Reads on one IN endpoint are answered in the order the host queued them:
// a read offered while an older one still waits is told to wait too, so a
// block queued while the bus goes round its reads lands in the oldest.
NTSTATUS transfer(void *ctx, UCHAR ep, UCHAR *data, ULONG *length, USBD_STATUS *usbd)
{
    auto *d = static_cast<sim_usb_device *>(ctx);
    bool in = (ep & 0x80) != 0 && known_bulk(ep);
    if (in) {
        std::lock_guard<std::mutex> g(d->lock);
        auto &q = d->eps[ep].readers;
        // A read is known by its buffer address, so offering it again keeps its place in line
        // instead of adding a second entry.
        if (std::find(q.begin(), q.end(), data) == q.end())
            q.push_back(data);
        // Once the device is gone the order no longer matters, and each read goes through to be
        // failed.
        if (q.front() != data && !d->gone)
            return STATUS_PENDING;
    }
    NTSTATUS status = transfer_any(ctx, ep, data, length, usbd);
    // A finished read leaves the line whether it succeeded or failed, which lets the next oldest
    // through; a pending one stays.
    if (in && status != STATUS_PENDING) {
        std::lock_guard<std::mutex> g(d->lock);
        auto &q = d->eps[ep].readers;
        q.erase(std::remove(q.begin(), q.end(), data), q.end());
    }
    return status;
}

void cancelled(void *ctx, UCHAR ep)
{
    auto *d = static_cast<sim_usb_device *>(ctx);
    std::lock_guard<std::mutex> g(d->lock);
    // A control transfer's direction bit does not name another endpoint.
    endpoint &e = d->eps[(ep & 0x7F) == 0 ? SIM_USB_EP_CONTROL : ep];
    e.hanging = false;
    // Which read went is not told: the waiting ones line up again as they
    // are offered next.
    e.readers.clear();
}

// The entries are matched by position, so their order must follow the members of
// plat_usb_device_ops.
const plat_usb_device_ops kOps = {device_descriptor, config_descriptor, control, transfer,
                                  abort_pipe, reset_pipe, cancelled};

} // namespace

sim_usb_device *sim_usb_create() { return new sim_usb_device(); }

void sim_usb_destroy(sim_usb_device *dev)
{
    if (!dev)
        return;
    // The platform holds a plain pointer to the device as its context, so it is detached before
    // the memory is freed.
    if (dev->plugged)
        plat_usb_detach();
    delete dev;
}

void sim_usb_plug(sim_usb_device *dev)
{
    dev->plugged = true;
    plat_usb_attach(&kOps, dev);
}

void sim_usb_unplug(sim_usb_device *dev)
{
    dev->plugged = false;
    plat_usb_detach();
}

// Takes the device away while it stays attached: later transfers fail as gone, and nothing here
// brings it back. Holds are lifted, and the kick gets waiting transfers offered again so that they
// fail now.
void sim_usb_remove(sim_usb_device *dev)
{
    {
        std::lock_guard<std::mutex> g(dev->lock);
        dev->gone = true;
        for (auto &kv : dev->eps)
            kv.second.hanging = false;
    }
    plat_usb_kick();
}

void sim_usb_set_bcd_device(sim_usb_device *dev, USHORT bcdDevice)
{
    std::lock_guard<std::mutex> g(dev->lock);
    dev->bcd_device = bcdDevice;
}

// Copies the image, so the caller's buffer need not outlive the call.
void sim_usb_set_expected_image(sim_usb_device *dev, const UCHAR *image, ULONG length)
{
    std::lock_guard<std::mutex> g(dev->lock);
    dev->expected.assign(image, image + length);
}

void sim_usb_refuse_start(sim_usb_device *dev, int count)
{
    std::lock_guard<std::mutex> g(dev->lock);
    dev->refuse = count;
}

sim_usb_fw_state sim_usb_firmware(sim_usb_device *dev)
{
    std::lock_guard<std::mutex> g(dev->lock);
    return dev->fw;
}

void sim_usb_set_boot_hook(sim_usb_device *dev, void (*hook)(void *ctx), void *ctx)
{
    std::lock_guard<std::mutex> g(dev->lock);
    dev->boot_hook = hook;
    dev->boot_ctx = ctx;
}

// Adds a fault behind those already queued for the endpoint; a count below 1 is taken as 1.
void sim_usb_inject(sim_usb_device *dev, UCHAR ep, sim_usb_fault fault, int skip, ULONG arg, int count)
{
    {
        std::lock_guard<std::mutex> g(dev->lock);
        dev->eps[ep].faults.push_back(fault_entry{fault, skip, arg, count < 1 ? 1 : count});
    }
    plat_usb_kick(); // a waiting read may be the one to fail
}

void sim_usb_fail_abort(sim_usb_device *dev, UCHAR ep, NTSTATUS status, int count)
{
    std::lock_guard<std::mutex> g(dev->lock);
    dev->eps[ep].abort_fail = status_entry{status, count};
}

void sim_usb_fail_reset(sim_usb_device *dev, UCHAR ep, NTSTATUS status, int count)
{
    std::lock_guard<std::mutex> g(dev->lock);
    dev->eps[ep].reset_fail = status_entry{status, count};
}

int sim_usb_abort_count(sim_usb_device *dev, UCHAR ep)
{
    std::lock_guard<std::mutex> g(dev->lock);
    return dev->eps[ep].aborts;
}

int sim_usb_reset_count(sim_usb_device *dev, UCHAR ep)
{
    std::lock_guard<std::mutex> g(dev->lock);
    return dev->eps[ep].resets;
}

bool sim_usb_halted(sim_usb_device *dev, UCHAR ep)
{
    std::lock_guard<std::mutex> g(dev->lock);
    return dev->eps[ep].halted;
}

bool sim_usb_holding(sim_usb_device *dev, UCHAR ep)
{
    std::lock_guard<std::mutex> g(dev->lock);
    return dev->eps[ep].hanging;
}

// Lifts a hold without ending the transfer itself: the kick has it offered again, and it then
// meets the next queued fault or the normal path.
void sim_usb_release(sim_usb_device *dev, UCHAR ep)
{
    {
        std::lock_guard<std::mutex> g(dev->lock);
        dev->eps[ep].hanging = false;
    }
    plat_usb_kick();
}

void sim_usb_queue_in(sim_usb_device *dev, UCHAR ep, const UCHAR *data, ULONG length)
{
    {
        std::lock_guard<std::mutex> g(dev->lock);
        dev->eps[ep].in_queue.emplace_back(data, data + length);
        // Marks the block as closed, so records packed later start a block of their own instead of
        // joining this one.
        dev->eps[ep].back_packable = false;
    }
    // Only a read on ep can take it: the others would answer as before.
    plat_usb_kick_ep(ep);
}

// With max 2048 and 1000 bytes waiting, another 1000 join them for 2000 in all, but 100 more would
// make 2100 and start a new block. The limit governs joining only: a first piece longer than max
// is queued whole.
void sim_usb_queue_in_packed(sim_usb_device *dev, UCHAR ep, const UCHAR *data, ULONG length, ULONG max)
{
    {
        std::lock_guard<std::mutex> g(dev->lock);
        endpoint &e = dev->eps[ep];
        // A block still queued has not gone to the host yet: the new
        // records ride in the same transfer while it has room for them.
        // Its own kick is made or on its way, and the read it brings takes
        // what joined it: no other is needed.
        if (e.back_packable && !e.in_queue.empty() && e.in_queue.back().size() + length <= max) {
            e.in_queue.back().insert(e.in_queue.back().end(), data, data + length);
            return;
        }
        e.in_queue.emplace_back(data, data + length);
        e.back_packable = true;
    }
    plat_usb_kick_ep(ep);
}

// Counts blocks taken off the queue, including one too big for its read; garbage reads take no
// block and do not count.
ULONG sim_usb_in_answered(sim_usb_device *dev, UCHAR ep)
{
    std::lock_guard<std::mutex> g(dev->lock);
    return dev->eps[ep].in_answered;
}

size_t sim_usb_in_queued(sim_usb_device *dev, UCHAR ep)
{
    std::lock_guard<std::mutex> g(dev->lock);
    return dev->eps[ep].in_queue.size();
}

void sim_usb_set_logging(sim_usb_device *dev, bool on)
{
    std::lock_guard<std::mutex> g(dev->lock);
    dev->logging = on;
}

// Returns a copy, which later transfers do not change.
std::vector<sim_usb_out_record> sim_usb_out_log(sim_usb_device *dev, UCHAR ep)
{
    std::lock_guard<std::mutex> g(dev->lock);
    return dev->eps[ep].out_log;
}

void sim_usb_set_out_hook(sim_usb_device *dev, UCHAR ep,
                          void (*hook)(void *ctx, const UCHAR *data, ULONG length), void *ctx)
{
    std::lock_guard<std::mutex> g(dev->lock);
    dev->eps[ep].out_hook = hook;
    dev->eps[ep].out_hook_ctx = ctx;
}

std::vector<sim_usb_control_record> sim_usb_control_log(sim_usb_device *dev)
{
    std::lock_guard<std::mutex> g(dev->lock);
    return dev->control_log;
}

std::vector<std::string> sim_usb_violations(sim_usb_device *dev)
{
    std::lock_guard<std::mutex> g(dev->lock);
    return dev->violations;
}

// Lets code outside the device, such as a hook, add its own finding to the same list; it takes the
// lock, so it must not be called with the lock held.
void sim_usb_add_violation(sim_usb_device *dev, const std::string &text)
{
    std::lock_guard<std::mutex> g(dev->lock);
    dev->violations.push_back(text);
}

// Empties the logs and violations only; counters, firmware state, queued blocks and pending faults
// stay.
void sim_usb_clear_logs(sim_usb_device *dev)
{
    std::lock_guard<std::mutex> g(dev->lock);
    dev->control_log.clear();
    dev->violations.clear();
    for (auto &kv : dev->eps)
        kv.second.out_log.clear();
}

// ---- Suspend and resume -------------------------------------------------------------------------
void sim_usb_suspend(sim_usb_device *dev)
{
    std::lock_guard<std::mutex> g(dev->lock);
    // Counts changes, not calls: two suspends in a row add one.
    if (!dev->suspended)
        ++dev->suspends;
    dev->suspended = true;
}

void sim_usb_resume(sim_usb_device *dev)
{
    {
        std::lock_guard<std::mutex> g(dev->lock);
        if (dev->suspended)
            ++dev->resumes;
        dev->suspended = false;
    }
    // Reads that waited out the suspend are answered now.
    plat_usb_kick();
}

bool sim_usb_suspended(sim_usb_device *dev)
{
    std::lock_guard<std::mutex> g(dev->lock);
    return dev->suspended;
}

int sim_usb_suspend_count(sim_usb_device *dev)
{
    std::lock_guard<std::mutex> g(dev->lock);
    return dev->suspends;
}

int sim_usb_resume_count(sim_usb_device *dev)
{
    std::lock_guard<std::mutex> g(dev->lock);
    return dev->resumes;
}
