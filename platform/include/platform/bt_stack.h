// The interface of a Bluetooth stack driver that takes an AMP as a client:
// its internal device-control codes and registration record, and a small
// stand-in stack that tests and the runner control (a named device that
// answers the four requests, raises the arrival and removal of its device
// interface, and plays the host: HCI commands and ACL data in, events and
// ACL data out).
#pragma once
#include <string>
#include <vector>
#include "platform/io.h"

constexpr ULONG BT_STACK_IOCTL_REGISTER = 0x2A04C0;
constexpr ULONG BT_STACK_IOCTL_FORWARD_ACL = 0x2A04E4;
constexpr ULONG BT_STACK_IOCTL_FORWARD_EVENT = 0x2A04E8;
constexpr ULONG BT_STACK_IOCTL_DEREGISTER = 0x2A04EC;

// The stack calls these with the context of the registration record. The
// command callback answers with the client's queue result (0 queued); the
// data callback with a status (the client has taken its own copy when it
// answers success).
typedef UCHAR (*BT_STACK_COMMAND_CALLBACK)(PVOID context, const UCHAR *buffer, ULONG length);
typedef NTSTATUS (*BT_STACK_DATA_CALLBACK)(PVOID context, const UCHAR *buffer, ULONG length);

// Field order and values of the registration; pointers take their host
// width, so the record is larger than a 32-bit host's 116 bytes. The stack
// writes the client handle into its first word.
struct BT_STACK_REGISTRATION {
    ULONG Version; // 1
    PVOID Context;
    ULONG Kind;  // 10
    ULONG Value; // the registration value
    BT_STACK_DATA_CALLBACK OnData;
    BT_STACK_COMMAND_CALLBACK OnCommand;
    ULONG Reserved[3];
    UCHAR Name[6]; // "BTW11P"
    UCHAR Spare[58];
};

// ---- The stand-in stack ---------------------------------------------------------------------------
// Creates the stack's named device ("\\Device\\..."), then announces its
// device interface of the given class. False when the name is taken.
bool plat_bt_stack_start(const std::string &deviceName, const GUID &interfaceClass);
// Plug and Play on the stack's device: a query-remove, its cancellation, and
// the full removal (query, remove complete, interface removal, device gone).
void plat_bt_stack_query_remove();
void plat_bt_stack_cancel_remove();
void plat_bt_stack_remove();
// Registration fails (STATUS_UNSUCCESSFUL) while set; forwards fail likewise.
void plat_bt_stack_fail_register(bool on);
void plat_bt_stack_fail_forwards(bool on);

bool plat_bt_stack_registered();
ULONG plat_bt_stack_client_handle();
// Requests of each code the stack received (failed ones included).
int plat_bt_stack_requests(ULONG code);
// The client's callbacks, as the host would call them; a client that is not
// registered answers 0xFF / STATUS_DEVICE_NOT_CONNECTED.
UCHAR plat_bt_stack_command(const std::vector<UCHAR> &command);
NTSTATUS plat_bt_stack_data(const std::vector<UCHAR> &packet);

// What the client forwarded, each buffer whole (client handle first).
struct plat_bt_stack_forward {
    ULONG code;
    std::vector<UCHAR> bytes;
};
std::vector<plat_bt_stack_forward> plat_bt_stack_forwards();
// Takes what the client forwarded since the last take, in order; the stack
// keeps none of it (a host that reads its traffic as it comes).
std::vector<plat_bt_stack_forward> plat_bt_stack_take_forwards();
// Waits, in platform time, until a forward of the code not yet taken is
// there, woken by its arrival (not by the others'); false when limit_ms of
// platform time passed first.
bool plat_bt_stack_wait_forward(ULONG code, ULONG limit_ms);
// Waits, in platform time, until at least n forwards of the code arrived;
// false when limit_ms of platform time passed first.
bool plat_bt_stack_wait_forwards(ULONG code, size_t n, ULONG limit_ms);
