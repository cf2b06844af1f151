// Basic kernel and NDIS types of the platform stand-in.
#pragma once
#include <cstddef>
#include <cstdint>

// Gives the Windows names fixed widths, so ULONG and LONG stay 32 bits even on hosts whose long
// has 64. NTSTATUS and NDIS_STATUS are the same signed type, which lets one helper build both sets
// of codes and one sign test, NT_SUCCESS, judge them. The string, list and integer structures
// follow the kernel's field names and order.
typedef uint8_t UCHAR;
typedef uint8_t BOOLEAN;
typedef uint8_t KIRQL;
typedef int8_t CHAR;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef uint64_t ULONGLONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONG64;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef char16_t WCHAR;
typedef void *PVOID;
typedef void *HANDLE;
typedef void *NDIS_HANDLE;
typedef int32_t NTSTATUS;
typedef int32_t NDIS_STATUS;
typedef ULONG NDIS_PORT_NUMBER;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Both views share the same eight bytes. On a little-endian host HighPart 1 with LowPart 0 reads
// as QuadPart 0x100000000.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
typedef LARGE_INTEGER *PLARGE_INTEGER;

// Both lengths count bytes, not characters: three WCHARs make a Length of 6. Buffer need not end
// in a terminator, so readers must go by Length.
struct UNICODE_STRING {
    USHORT Length;        // bytes, without terminator
    USHORT MaximumLength; // bytes
    WCHAR *Buffer;
};
typedef UNICODE_STRING NDIS_STRING;
typedef UNICODE_STRING *PUNICODE_STRING;

struct LIST_ENTRY {
    LIST_ENTRY *Flink;
    LIST_ENTRY *Blink;
};

// Keeps the bit pattern and makes it signed: 0xC0000001 becomes -1073741823, which is what turns
// error codes negative.
constexpr NTSTATUS ntstatus(uint32_t v) { return static_cast<NTSTATUS>(v); }

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_TIMEOUT = 0x102;
// Positive, so NT_SUCCESS holds for it, as for STATUS_TIMEOUT; code that needs a finished request
// must compare for these by name.
constexpr NTSTATUS STATUS_PENDING = 0x103;
// A warning code, yet its top bit is set too, so NT_SUCCESS is false.
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = ntstatus(0x80000005u);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = ntstatus(0xC0000001u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = ntstatus(0xC000000Du);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = ntstatus(0xC000009Au);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = ntstatus(0xC00000BBu);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = ntstatus(0xC000000Eu);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = ntstatus(0xC0000023u);
constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = ntstatus(0xC000009Cu);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = ntstatus(0xC000009Du);
constexpr NTSTATUS STATUS_IO_TIMEOUT = ntstatus(0xC00000B5u);
constexpr NTSTATUS STATUS_CANCELLED = ntstatus(0xC0000120u);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = ntstatus(0xC0000184u);
constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = ntstatus(0xC0000206u);

constexpr NDIS_STATUS NDIS_STATUS_SUCCESS = 0;
constexpr NDIS_STATUS NDIS_STATUS_PENDING = 0x103;
constexpr NDIS_STATUS NDIS_STATUS_NOT_ACCEPTED = 0x00010003;
constexpr NDIS_STATUS NDIS_STATUS_BUFFER_OVERFLOW = ntstatus(0x80000005u);
constexpr NDIS_STATUS NDIS_STATUS_FAILURE = ntstatus(0xC0000001u);
constexpr NDIS_STATUS NDIS_STATUS_RESOURCES = ntstatus(0xC000009Au);
constexpr NDIS_STATUS NDIS_STATUS_NOT_SUPPORTED = ntstatus(0xC00000BBu);
constexpr NDIS_STATUS NDIS_STATUS_RESET_IN_PROGRESS = ntstatus(0xC001000Du);
constexpr NDIS_STATUS NDIS_STATUS_INVALID_LENGTH = ntstatus(0xC0010014u);
constexpr NDIS_STATUS NDIS_STATUS_INVALID_DATA = ntstatus(0xC0010015u);
constexpr NDIS_STATUS NDIS_STATUS_BUFFER_TOO_SHORT = ntstatus(0xC0010016u);
constexpr NDIS_STATUS NDIS_STATUS_INVALID_OID = ntstatus(0xC0010017u);

#define NT_SUCCESS(s) (static_cast<NTSTATUS>(s) >= 0)

#ifndef UNREFERENCED_PARAMETER
#define UNREFERENCED_PARAMETER(p) ((void)(p))
#endif

// Builds a four-character pool tag the way the kernel stores them: the first
// character in the low byte.
constexpr ULONG POOL_TAG(const char (&t)[5])
{
    // Going through uint8_t keeps a negative char from sign-extending over the higher bytes.
    // "abcd" gives 0x64636261. The array bound of 5 admits only four characters plus the
    // terminator.
    return static_cast<ULONG>(static_cast<uint8_t>(t[0])) |
           static_cast<ULONG>(static_cast<uint8_t>(t[1])) << 8 |
           static_cast<ULONG>(static_cast<uint8_t>(t[2])) << 16 |
           static_cast<ULONG>(static_cast<uint8_t>(t[3])) << 24;
}
