// What tests and the runner use to play a user-space caller of a named
// device and the Plug and Play manager. The driver never includes this
// header.
#pragma once
#include <string>
#include <vector>
#include "platform/io.h"

// Who opens a device: a SYSTEM service, an administrator or a plain user.
enum plat_caller { PLAT_CALLER_SYSTEM, PLAT_CALLER_ADMIN, PLAT_CALLER_USER };

struct plat_dev_handle;

// Who the OID requests this thread sends stand for (a plain user until
// set): NDIS tells the driver whether that caller holds administrative
// rights.
void plat_set_oid_caller(plat_caller who);

// Opens a device by its device name or its user-visible name
// ("\\DosDevices\\..." or "\\\\.\\..."): the device's security string
// decides, then IRP_MJ_CREATE goes to the device. STATUS_ACCESS_DENIED,
// STATUS_OBJECT_NAME_NOT_FOUND or the device's answer.
NTSTATUS plat_dev_open(const std::string &name, plat_caller who, plat_dev_handle **handle);
// Sends IRP_MJ_CLEANUP and IRP_MJ_CLOSE and forgets the handle.
void plat_dev_close(plat_dev_handle *handle);
// A device-control request as a user-space caller sends it: buffered codes
// through a system buffer the size of the larger of the two buffers,
// neither-method codes with the caller's own pointers (which the probes
// accept). information: the byte count the device reported (copied back,
// at most the output length, for buffered codes).
NTSTATUS plat_dev_ioctl(plat_dev_handle *handle, ULONG code, const void *in, ULONG inLength, void *out,
                        ULONG outLength, ULONG_PTR *information);
NTSTATUS plat_dev_write(plat_dev_handle *handle, const void *data, ULONG length, ULONG_PTR *information);
NTSTATUS plat_dev_read(plat_dev_handle *handle, void *data, ULONG length, ULONG_PTR *information);

// Named devices that exist now (registered by a driver or by a stand-in).
bool plat_dev_exists(const std::string &name);
// Control devices registered through NdisRegisterDeviceEx and not yet
// deregistered.
int plat_ndis_control_devices();
// The security string the named device was registered with ("" when none).
std::string plat_dev_sddl(const std::string &name);

// ---- For stand-ins that play another driver's device ------------------------------------------------
// Creates a named device whose requests go to dispatch[major]; null when
// the name is taken.
PDEVICE_OBJECT plat_io_create_device(const std::string &name, PDRIVER_DISPATCH *dispatch, PVOID extension);
void plat_io_delete_device(PDEVICE_OBJECT device);
// Device interfaces: an arrival or removal of an interface of a class with
// its symbolic link name, told to every registered interface callback.
void plat_io_interface_arrival(const GUID &interfaceClass, const std::string &symbolicLink, PDEVICE_OBJECT device);
void plat_io_interface_removal(const GUID &interfaceClass, const std::string &symbolicLink);
// A target-device event (query remove, remove complete, remove cancelled)
// told to every target notification registered on a file object of device.
void plat_io_target_event(PDEVICE_OBJECT device, const GUID &event);
// Notification entries registered and not yet unregistered.
int plat_io_notifications();
