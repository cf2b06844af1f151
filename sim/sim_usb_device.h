// The simulated adapter as a USB device: its descriptors, the firmware
// download and start over vendor requests, the four bulk endpoints of its
// one interface, and the faults a test can inject on any of them.
#pragma once
#include <string>
#include <vector>
#include "platform/control_usb.h"

// Endpoints in configured-pipe order, and the default pipe.
constexpr UCHAR SIM_USB_EP_TX = 0x01;     // bulk out: transmit stream
constexpr UCHAR SIM_USB_EP_RX = 0x82;     // bulk in: receive stream
constexpr UCHAR SIM_USB_EP_MSG_IN = 0x83; // bulk in: target messages
constexpr UCHAR SIM_USB_EP_CMD = 0x04;    // bulk out: commands
constexpr UCHAR SIM_USB_EP_CONTROL = 0x00;
constexpr USHORT SIM_USB_MAX_PACKET = 512;

// The firmware protocol.
constexpr UCHAR SIM_USB_REQ_DOWNLOAD = 0x30;
constexpr UCHAR SIM_USB_REQ_START = 0x31;
constexpr ULONG SIM_USB_LOAD_ADDRESS = 0x501000;
constexpr ULONG SIM_USB_LOAD_WINDOW = 0x20000; // target memory the image may fill
constexpr ULONG SIM_USB_MAX_CHUNK = 4096;

enum sim_usb_fault {
    SIM_USB_FAULT_ERROR,   // the transfer fails (device not responding)
    SIM_USB_FAULT_STALL,   // the endpoint stalls and stays halted until reset
    SIM_USB_FAULT_SHORT,   // only arg bytes move
    SIM_USB_FAULT_GARBAGE, // IN: arg bytes of garbage answer it; OUT: the device takes corrupted bytes
    SIM_USB_FAULT_HANG,    // no answer until the transfer is cancelled
    SIM_USB_FAULT_GONE,    // this transfer finds the device gone
};

struct sim_usb_control_record {
    plat_usb_setup setup;
    std::vector<UCHAR> data; // host to device: what was sent; device to host: the answer
    NTSTATUS status;
};

struct sim_usb_out_record {
    UCHAR ep;
    std::vector<UCHAR> data; // what the device took
    NTSTATUS status;
};

struct sim_usb_fw_state {
    int chunks;               // download requests of the current image
    ULONG bytes;              // bytes of the current image received
    ULONG next_address;       // where the next chunk belongs
    int start_requests;       // start requests answered
    int starts_ok;            // of which the device started
    USHORT last_start_value;  // wValue of the last start request
    bool running;             // a started image runs
    bool image_matched;       // the last start found the expected image
};

struct sim_usb_device;

sim_usb_device *sim_usb_create();
void sim_usb_destroy(sim_usb_device *dev);
// Puts the device on the stand-in's bus, or takes it off.
void sim_usb_plug(sim_usb_device *dev);
void sim_usb_unplug(sim_usb_device *dev);
// Surprise removal: every transfer from now on, and every one held, ends
// with STATUS_NO_SUCH_DEVICE, and a new target cannot be made.
void sim_usb_remove(sim_usb_device *dev);

void sim_usb_set_bcd_device(sim_usb_device *dev, USHORT bcdDevice);

// The image the driver carries: a start request succeeds only when exactly
// this image was downloaded. Without one, every start fails.
void sim_usb_set_expected_image(sim_usb_device *dev, const UCHAR *image, ULONG length);
// The next count start requests answer 1 (not started); -1 for all.
void sim_usb_refuse_start(sim_usb_device *dev, int count);
sim_usb_fw_state sim_usb_firmware(sim_usb_device *dev);
// Called (outside the device's lock) when a started image begins to run.
void sim_usb_set_boot_hook(sim_usb_device *dev, void (*hook)(void *ctx), void *ctx);

// Faults: the transfer on ep that follows skip unaffected ones gets the
// fault, and so do the count-1 transfers after it. Faults queue per
// endpoint in the order given.
void sim_usb_inject(sim_usb_device *dev, UCHAR ep, sim_usb_fault fault, int skip = 0,
                    ULONG arg = 0, int count = 1);
// The next count aborts (or resets) of ep return status.
void sim_usb_fail_abort(sim_usb_device *dev, UCHAR ep, NTSTATUS status, int count = 1);
void sim_usb_fail_reset(sim_usb_device *dev, UCHAR ep, NTSTATUS status, int count = 1);
int sim_usb_abort_count(sim_usb_device *dev, UCHAR ep);
int sim_usb_reset_count(sim_usb_device *dev, UCHAR ep);
bool sim_usb_halted(sim_usb_device *dev, UCHAR ep);
// A transfer on ep is held by a hang fault; release answers it (and those
// waiting behind it) as if the device had only been slow.
bool sim_usb_holding(sim_usb_device *dev, UCHAR ep);
void sim_usb_release(sim_usb_device *dev, UCHAR ep);

// Bulk IN: each queued block answers one read (a block larger than the
// read is a babble error).
void sim_usb_queue_in(sim_usb_device *dev, UCHAR ep, const UCHAR *data, ULONG length);
// The same, but bytes that fit behind a block queued this way and not yet
// read join it (up to max bytes a block): one read then takes them all.
void sim_usb_queue_in_packed(sim_usb_device *dev, UCHAR ep, const UCHAR *data, ULONG length, ULONG max);
size_t sim_usb_in_queued(sim_usb_device *dev, UCHAR ep);
// Reads on ep answered with a queued block so far.
ULONG sim_usb_in_answered(sim_usb_device *dev, UCHAR ep);
// Bulk OUT: every transfer is recorded; a hook sees what the device took.
std::vector<sim_usb_out_record> sim_usb_out_log(sim_usb_device *dev, UCHAR ep);
// Off: transfers the device takes are no longer kept in the log (hooks still
// see them); for long runs, whose log would grow with every transfer.
void sim_usb_set_logging(sim_usb_device *dev, bool on);
void sim_usb_set_out_hook(sim_usb_device *dev, UCHAR ep,
                          void (*hook)(void *ctx, const UCHAR *data, ULONG length), void *ctx);

std::vector<sim_usb_control_record> sim_usb_control_log(sim_usb_device *dev);
// What the device found wrong in what it was sent; empty when all was well.
std::vector<std::string> sim_usb_violations(sim_usb_device *dev);
// Records a fault found by a model sitting behind an endpoint hook.
void sim_usb_add_violation(sim_usb_device *dev, const std::string &text);
void sim_usb_clear_logs(sim_usb_device *dev);

// Suspend and resume, as the bus does them on the host's request: while
// suspended the device answers no read (they wait for the resume) and an
// OUT transfer is a violation.
void sim_usb_suspend(sim_usb_device *dev);
void sim_usb_resume(sim_usb_device *dev);
bool sim_usb_suspended(sim_usb_device *dev);
int sim_usb_suspend_count(sim_usb_device *dev);
int sim_usb_resume_count(sim_usb_device *dev);
