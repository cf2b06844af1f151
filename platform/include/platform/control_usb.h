// The USB bus of the stand-in as tests, the runner and a device model see
// it. The driver never includes this header.
//
// One device can sit on the bus. It is a table of functions (a device
// model, e.g. the simulated adapter) that the bus calls for descriptors and
// for every transfer. Transfers sent asynchronously are handed to the model
// and completed on the bus's own thread, which runs the completion routines
// at DISPATCH_LEVEL.
#pragma once
#include <cstdint>
#include "platform/kmdf_usb.h"

struct plat_usb_setup {
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
};

// Every transfer call returns an NTSTATUS and fills *usbd. STATUS_PENDING
// means "nothing to say yet": the bus keeps the transfer and asks again
// after the next plat_usb_kick() (an IN pipe without data, a control
// request the device does not answer). The bus makes one call at a time,
// from the bus thread or from a driver thread; a model may call
// plat_usb_kick from inside a call.
struct plat_usb_device_ops {
    // The 18-byte device descriptor; a bLength of 0 says the device is gone.
    void (*device_descriptor)(void *ctx, UCHAR out[18]);
    // The whole configuration descriptor: copies at most cap bytes and
    // returns its full length.
    ULONG (*config_descriptor)(void *ctx, UCHAR *buffer, ULONG cap);
    // A control transfer. *length holds wLength on entry and the bytes moved
    // on return; for device-to-host the model fills data.
    NTSTATUS (*control)(void *ctx, const plat_usb_setup *setup, UCHAR *data, ULONG *length,
                        USBD_STATUS *usbd);
    // A bulk or interrupt transfer on endpoint ep (bit 7 set for IN). For
    // OUT, *length holds the bytes offered on entry and those taken on
    // return; for IN, the buffer's capacity on entry and the bytes given.
    NTSTATUS (*transfer)(void *ctx, UCHAR ep, UCHAR *data, ULONG *length, USBD_STATUS *usbd);
    // Pipe abort and reset (clear halt) for endpoint ep.
    NTSTATUS (*abort_pipe)(void *ctx, UCHAR ep);
    NTSTATUS (*reset_pipe)(void *ctx, UCHAR ep);
    // A transfer on ep that the model held pending was cancelled (time-out,
    // cancel or abort). May be null.
    void (*cancelled)(void *ctx, UCHAR ep);
};

// Puts a device on the bus (replacing any other) or takes it off. Taking it
// off does not complete transfers in flight; use plat_usb_kick with a model
// that answers STATUS_NO_SUCH_DEVICE for a surprise removal.
void plat_usb_attach(const plat_usb_device_ops *ops, void *ctx);
void plat_usb_detach();
// The device on the bus and its context (null when none): a model that sits
// in front of another forwards what it does not answer itself.
const plat_usb_device_ops *plat_usb_attached(void **ctx);

// The threaded road: every transfer is handed to the model and completed
// on the bus thread, as on a bus whose completions always come from its own
// deferred call. Otherwise (the default) a request is served in the context
// of the thread that sends it where that is safe (no spin lock held; else
// once the sender lets go of its last one), as an OS bus driver may complete
// a request before the send returns. WYN_THREADED_ROAD=1 in the environment
// selects the threaded road for the whole run; the simulated firmware
// follows the same choice.
bool plat_usb_threaded();
void plat_usb_set_threaded(bool on);

// Asks the bus to offer every waiting transfer to the model again.
void plat_usb_kick();
// The same for the bulk or interrupt transfers on endpoint ep alone: for a
// model whose change can only end transfers there (data queued on one IN
// endpoint), so that the others are not asked again for the same answer.
void plat_usb_kick_ep(UCHAR ep);
// For a model's thread that hands the host data as the sender of a request
// would (the simulated firmware's transmit thread, a peer's sender on the
// air): while on, its kicks mark the transfers to ask again without waking
// the bus thread, and the thread serves them itself in
// plat_usb_serve_kicked (at DISPATCH_LEVEL, as the bus thread does), or
// hands them to the bus thread if it blocks first. Returns the setting
// before. On the threaded road kicks always go to the bus thread.
bool plat_usb_serve_own_kicks(bool on);
void plat_usb_serve_kicked();
// Blocks (in real time) until the bus has nothing to hand to the model and
// no completion routine is running. Transfers the model keeps pending stay.
void plat_usb_drain();

// Transfers sent and not yet completed (pending in the model included).
int plat_usb_in_flight();
// Framework objects of this area still alive.
int plat_usb_objects_outstanding();
// Control transfers and URBs sent on the default pipe since reset.
int plat_usb_control_count();

// ---- Capture -------------------------------------------------------------------------------------
// Records every transfer, submission ('S') and completion ('C'), control and
// bulk in both directions, to a pcap file of link type 220 (Linux usbmon
// with 64-byte headers), with time stamps of the platform clock. Returns
// false when the file cannot be created or its header not written.
// plat_reset closes it.
bool plat_usb_capture_open(const char *path);
// Closes the capture; false when a write to it or the close failed.
bool plat_usb_capture_close();

// Failure points of this area (plat_fail_at): "usb_target" (target device
// creation), "usb_select" (select configuration), "usb_object", "usb_memory",
// "usb_collection", "usb_collection_add", "usb_spinlock", "usb_request"
// (request creation), "usb_format", "usb_send" (the bus refuses a send),
// "usb_reuse". Pool allocations of this area also go through "mem".
