// NDIS configuration access (the device's registry key), bus configuration
// space reads and the counted-string helpers of the kernel run-time library.
//
// The registry behind it is one in-memory store of typed values, keyed
// case-insensitively. A value keeps the type it was stored with: a read that
// asks for another type gets the stored type back, so the caller sees the
// mismatch. Tests and the runner fill the store through
// platform/control_config.h (also from a text file).
#pragma once
#include "platform/ndis.h"

// ---- Configuration objects and parameters -------------------------------------------------------
constexpr UCHAR NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT = 0xA9;
constexpr UCHAR NDIS_CONFIGURATION_OBJECT_REVISION_1 = 1;
// The size a 32-bit system gives the record; the stand-in accepts any size
// at least this large.
constexpr USHORT NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1 = 12;

struct NDIS_CONFIGURATION_OBJECT {
    NDIS_OBJECT_HEADER Header;
    NDIS_HANDLE NdisHandle; // the miniport adapter handle
    ULONG Flags;            // 0
};

enum NDIS_PARAMETER_TYPE {
    NdisParameterInteger = 0,
    NdisParameterHexInteger = 1,
    NdisParameterString = 2,
    NdisParameterMultiString = 3,
    NdisParameterBinary = 4,
};

struct BINARY_DATA {
    USHORT Length;
    PVOID Buffer;
};

struct NDIS_CONFIGURATION_PARAMETER {
    NDIS_PARAMETER_TYPE ParameterType;
    union {
        ULONG IntegerData;
        NDIS_STRING StringData;
        BINARY_DATA BinaryData;
    } ParameterData;
};

// Opens the device's configuration. Fails with NDIS_STATUS_FAILURE for a
// record of another type, a revision below 1 or a size below 12, and when the
// test makes it fail (failure point "ndis_config_open").
NDIS_STATUS NdisOpenConfigurationEx(NDIS_CONFIGURATION_OBJECT *configObject,
                                    NDIS_HANDLE *configurationHandle);
// Releases the handle and every parameter record read through it.
void NdisCloseConfiguration(NDIS_HANDLE configurationHandle);

// Reads a value. On success *parameterValue points at a record owned by the
// configuration handle (valid until it is closed). A missing key gives
// NDIS_STATUS_FAILURE. The record carries the stored type, whatever type was
// asked for.
void NdisReadConfiguration(NDIS_STATUS *status, NDIS_CONFIGURATION_PARAMETER **parameterValue,
                           NDIS_HANDLE configurationHandle, NDIS_STRING *keyword,
                           NDIS_PARAMETER_TYPE parameterType);
// Stores an integer, hexadecimal integer or string value under the key
// (failure point "ndis_config_write").
void NdisWriteConfiguration(NDIS_STATUS *status, NDIS_HANDLE configurationHandle,
                            NDIS_STRING *keyword, NDIS_CONFIGURATION_PARAMETER *parameterValue);

// Reads the "NetworkAddress" override: a string of twelve hexadecimal digits,
// optionally separated by '-' or ':'. The 6 bytes stay valid until the handle
// is closed. Missing, malformed or made to fail (failure point
// "ndis_network_address"): NDIS_STATUS_FAILURE.
void NdisReadNetworkAddress(NDIS_STATUS *status, PVOID *networkAddress,
                            UINT *networkAddressLength, NDIS_HANDLE configurationHandle);

// ---- Bus configuration space --------------------------------------------------------------------
constexpr ULONG PCI_WHICHSPACE_CONFIG = 0;
// Copies up to length bytes of the device's configuration space from offset;
// returns the number of bytes copied (0 when the device has no such space).
ULONG NdisMGetBusData(NDIS_HANDLE miniportAdapterHandle, ULONG whichSpace, PVOID buffer,
                      ULONG offset, ULONG length);
// Copies up to length bytes into the configuration space at offset; returns
// the number of bytes written (0 when the device has no such space).
ULONG NdisMSetBusData(NDIS_HANDLE miniportAdapterHandle, ULONG whichSpace, const void *buffer,
                      ULONG offset, ULONG length);

// ---- Counted strings ----------------------------------------------------------------------------
struct ANSI_STRING {
    USHORT Length;        // bytes, without terminator
    USHORT MaximumLength; // bytes
    char *Buffer;
};

void RtlInitUnicodeString(UNICODE_STRING *destination, const WCHAR *source);
void RtlInitAnsiString(ANSI_STRING *destination, const char *source);
// UTF-16 to 8-bit: characters above 0x7F become '?'. With allocate the buffer
// comes from pool memory (free it with RtlFreeAnsiString); otherwise the
// caller's buffer takes what fits beside a terminator and
// STATUS_BUFFER_OVERFLOW says it was cut. A buffer of non-zero size is always
// NUL-terminated.
NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING *destination, const UNICODE_STRING *source,
                                      BOOLEAN allocateDestinationString);
// 8-bit to UTF-16, byte for byte; the same buffer rules.
NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING *destination, const ANSI_STRING *source,
                                      BOOLEAN allocateDestinationString);
void RtlFreeAnsiString(ANSI_STRING *string);
void RtlFreeUnicodeString(UNICODE_STRING *string);

// Text to integer: leading blanks, an optional sign, then digits of the base
// (2, 8, 10 or 16; base 0 takes a "0x", "0o" or "0b" prefix, else 10), up to
// the first other character. A negative number gives its two's complement.
// No digit at all, a value above 32 bits or an unknown base:
// STATUS_INVALID_PARAMETER, and the value is left alone.
NTSTATUS RtlCharToInteger(const char *string, ULONG base, ULONG *value);
