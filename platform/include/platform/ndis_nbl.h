// NDIS buffers as the driver sees them: MDLs over memory, NET_BUFFERs and
// NET_BUFFER_LISTs with their pools, data-start retreat and advance,
// non-paged lookaside lists, interlocked lists, send completion and receive
// indication.
#pragma once
#include "platform/ndis.h"

// ---- MDLs ----------------------------------------------------------------------------------
constexpr ULONG PAGE_SIZE = 4096;
constexpr SHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr SHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;

// Describes ByteCount bytes starting ByteOffset bytes into the page at StartVa.
struct MDL {
    MDL *Next;
    SHORT Size;
    SHORT MdlFlags;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
    PVOID MappedSystemVa;
};
typedef MDL *PMDL;

// NdisAllocateMdl returns an MDL already built for non-paged memory;
// IoAllocateMdl leaves the mapping to MmBuildMdlForNonPagedPool.
PMDL NdisAllocateMdl(NDIS_HANDLE handle, PVOID virtualAddress, UINT length);
void NdisFreeMdl(PMDL mdl);
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer,
                   BOOLEAN chargeQuota, PVOID irp);
void IoFreeMdl(PMDL mdl);
void MmBuildMdlForNonPagedPool(PMDL mdl);
// Null when the mapping fails.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);
inline PVOID MmGetMdlVirtualAddress(const MDL *mdl)
{
    return static_cast<UCHAR *>(mdl->StartVa) + mdl->ByteOffset;
}
inline ULONG MmGetMdlByteCount(const MDL *mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL *mdl) { return mdl->ByteOffset; }
#define NDIS_MDL_LINKAGE(mdl) ((mdl)->Next)

// ---- NET_BUFFER and NET_BUFFER_LIST -------------------------------------------------------
struct NET_BUFFER {
    NET_BUFFER *Next;
    PMDL CurrentMdl;
    ULONG CurrentMdlOffset;
    ULONG DataLength;
    PMDL MdlChain;
    ULONG DataOffset;
    PVOID MiniportReserved[4];
    PVOID ProtocolReserved[6];
    NDIS_HANDLE NdisPoolHandle;
};
typedef NET_BUFFER *PNET_BUFFER;

enum NDIS_NET_BUFFER_LIST_INFO {
    NetBufferListCancelId = 0,
    Ieee8021QNetBufferListInfo,
    MediaSpecificInformation,
    MaxNetBufferListInfo
};

struct NET_BUFFER_LIST {
    NET_BUFFER_LIST *Next;
    NET_BUFFER *FirstNetBuffer;
    NET_BUFFER_LIST *ParentNetBufferList;
    NDIS_HANDLE NdisPoolHandle;
    PVOID ProtocolReserved[4];
    PVOID MiniportReserved[2];
    PVOID Scratch;
    NDIS_HANDLE SourceHandle;
    ULONG NblFlags;
    LONG ChildRefCount;
    ULONG Flags;
    NDIS_STATUS Status;
    PVOID NetBufferListInfo[MaxNetBufferListInfo];
    PVOID Context;     // context area asked for at allocation, or null
    USHORT ContextSize;
};
typedef NET_BUFFER_LIST *PNET_BUFFER_LIST;

#define NET_BUFFER_NEXT_NB(nb) ((nb)->Next)
#define NET_BUFFER_FIRST_MDL(nb) ((nb)->MdlChain)
#define NET_BUFFER_CURRENT_MDL(nb) ((nb)->CurrentMdl)
#define NET_BUFFER_CURRENT_MDL_OFFSET(nb) ((nb)->CurrentMdlOffset)
#define NET_BUFFER_DATA_LENGTH(nb) ((nb)->DataLength)
#define NET_BUFFER_DATA_OFFSET(nb) ((nb)->DataOffset)
#define NET_BUFFER_MINIPORT_RESERVED(nb) ((nb)->MiniportReserved)
#define NET_BUFFER_LIST_NEXT_NBL(nbl) ((nbl)->Next)
#define NET_BUFFER_LIST_FIRST_NB(nbl) ((nbl)->FirstNetBuffer)
#define NET_BUFFER_LIST_STATUS(nbl) ((nbl)->Status)
#define NET_BUFFER_LIST_FLAGS(nbl) ((nbl)->Flags)
#define NET_BUFFER_LIST_MINIPORT_RESERVED(nbl) ((nbl)->MiniportReserved)
#define NET_BUFFER_LIST_INFO(nbl, id) ((nbl)->NetBufferListInfo[(id)])

// ---- Pools ------------------------------------------------------------------------------------
constexpr UCHAR NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 = 1;
constexpr UCHAR NET_BUFFER_POOL_PARAMETERS_REVISION_1 = 1;
constexpr UCHAR NDIS_PROTOCOL_ID_DEFAULT = 0;

struct NET_BUFFER_LIST_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    UCHAR ProtocolId;
    BOOLEAN fAllocateNetBuffer; // each list comes with one NET_BUFFER
    USHORT ContextSize;
    ULONG PoolTag;
    ULONG DataSize; // data areas are not supported: must be 0
};
struct NET_BUFFER_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG PoolTag;
    ULONG DataSize; // must be 0
};

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE handle,
                                          const NET_BUFFER_LIST_POOL_PARAMETERS *params);
void NdisFreeNetBufferListPool(NDIS_HANDLE pool);
NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE handle, const NET_BUFFER_POOL_PARAMETERS *params);
void NdisFreeNetBufferPool(NDIS_HANDLE pool);

PNET_BUFFER_LIST NdisAllocateNetBufferList(NDIS_HANDLE pool, USHORT contextSize,
                                           USHORT contextBackFill);
// Only from a pool made with fAllocateNetBuffer.
PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE pool, USHORT contextSize,
                                                       USHORT contextBackFill, PMDL mdlChain,
                                                       ULONG dataOffset, SIZE_T dataLength);
// A list from a pool without NET_BUFFERs must have none attached when freed.
void NdisFreeNetBufferList(PNET_BUFFER_LIST nbl);
PNET_BUFFER NdisAllocateNetBuffer(NDIS_HANDLE pool, PMDL mdlChain, ULONG dataOffset,
                                  SIZE_T dataLength);
void NdisFreeNetBuffer(PNET_BUFFER nb);

// ---- Data start ---------------------------------------------------------------------------------
// Moves the data start back into the unused space before it. The stand-in
// never allocates an MDL for the move: a delta beyond the data offset fails
// with NDIS_STATUS_RESOURCES and changes nothing.
NDIS_STATUS NdisRetreatNetBufferDataStart(PNET_BUFFER nb, ULONG dataOffsetDelta,
                                          ULONG dataBackFill, PVOID allocateMdlHandler);
// Moves the data start forward; a delta beyond the data length is a misuse
// that is recorded and ignored.
void NdisAdvanceNetBufferDataStart(PNET_BUFFER nb, ULONG dataOffsetDelta, BOOLEAN freeMdl,
                                   PVOID freeMdlHandler);

// ---- Lookaside lists ---------------------------------------------------------------------------
typedef PVOID (*PALLOCATE_FUNCTION)(POOL_TYPE poolType, SIZE_T size, ULONG tag);
typedef void (*PFREE_FUNCTION)(PVOID buffer);
constexpr ULONG NDIS_LOOKASIDE_NO_EXECUTE = 0x200;

struct NPAGED_LOOKASIDE_LIST {
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
    ULONG Flags;
    ULONG Size;
    ULONG Tag;
    USHORT Depth;
    LONG Outstanding; // records handed out and not yet freed
    LONG Initialized;
    // Records freed and kept for the next allocations, linked through their
    // first bytes, under a lock of the list's own.
    PVOID Cached;
    ULONG CachedCount;
    LONG CacheLock;
};
// A list keeps up to Depth freed records (0: the stand-in's own depth,
// LOOKASIDE_DEFAULT_DEPTH) and hands them out again before it allocates;
// records smaller than a pointer are never kept. A kept record is not
// outstanding pool memory; deleting the list frees every record it keeps.
constexpr USHORT LOOKASIDE_DEFAULT_DEPTH = 256;
void NdisInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST *list, PALLOCATE_FUNCTION allocate,
                                       PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                       USHORT depth);
// Deleting a list with records still out is recorded as a misuse.
void NdisDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST *list);
// Fails at the "lookaside" point; a kept record of a list without its own
// allocate function, handed out again, also fails at the "mem" point and
// counts among the pool's allocations, as the allocation it stands for would.
PVOID NdisAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST *list);
void NdisFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST *list, PVOID entry);

// ---- Interlocked lists ------------------------------------------------------------------------------
struct SINGLE_LIST_ENTRY {
    SINGLE_LIST_ENTRY *Next;
};
typedef SINGLE_LIST_ENTRY *PSINGLE_LIST_ENTRY;

// Push and pop return the previous first entry, or null.
PSINGLE_LIST_ENTRY NdisInterlockedPushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry,
                                                NDIS_SPIN_LOCK *lock);
PSINGLE_LIST_ENTRY NdisInterlockedPopEntryList(PSINGLE_LIST_ENTRY head, NDIS_SPIN_LOCK *lock);
// Insertions return the previous first entry, or null when the list was empty.
LIST_ENTRY *NdisInterlockedInsertHeadList(LIST_ENTRY *head, LIST_ENTRY *entry, NDIS_SPIN_LOCK *lock);
LIST_ENTRY *NdisInterlockedInsertTailList(LIST_ENTRY *head, LIST_ENTRY *entry, NDIS_SPIN_LOCK *lock);
LIST_ENTRY *NdisInterlockedRemoveHeadList(LIST_ENTRY *head, NDIS_SPIN_LOCK *lock);

// ---- Device addresses --------------------------------------------------------------------------------
typedef LARGE_INTEGER PHYSICAL_ADDRESS;
struct SCATTER_GATHER_ELEMENT {
    PHYSICAL_ADDRESS Address;
    ULONG Length;
    ULONG_PTR Reserved;
};

// Scatter-gather DMA of NET_BUFFERs. The stand-in's device addresses are
// the buffers' own addresses. A list describes the NET_BUFFER from the
// start of its current MDL (the current MDL offset included) to the end of
// its data, one element per MDL, and is handed to the registered handler
// before NdisMAllocateNetBufferSGList returns.
struct SCATTER_GATHER_LIST {
    ULONG NumberOfElements;
    ULONG_PTR Reserved;
    SCATTER_GATHER_ELEMENT Elements[1];
};
typedef void (*MINIPORT_PROCESS_SG_LIST)(PVOID deviceObject, PVOID reserved, SCATTER_GATHER_LIST *list,
                                         PVOID context);
constexpr UCHAR NDIS_SG_DMA_DESCRIPTION_REVISION_1 = 1;
constexpr ULONG NDIS_SG_DMA_64_BIT_ADDRESS = 0x1;
struct NDIS_SG_DMA_DESCRIPTION {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG MaximumPhysicalMapping;
    MINIPORT_PROCESS_SG_LIST ProcessSGListHandler;
    PVOID SharedMemAllocateCompleteHandler;
    ULONG ScatterGatherListSize; // out: storage that holds a list of the largest mapping
};
NDIS_STATUS NdisMRegisterScatterGatherDma(NDIS_HANDLE adapterHandle, NDIS_SG_DMA_DESCRIPTION *description,
                                          NDIS_HANDLE *dmaHandle);
void NdisMDeregisterScatterGatherDma(NDIS_HANDLE dmaHandle);
// storage may be null, or too small, and the list is then allocated.
NDIS_STATUS NdisMAllocateNetBufferSGList(NDIS_HANDLE dmaHandle, PNET_BUFFER nb, PVOID context, ULONG flags,
                                         PVOID storage, ULONG storageSize);
void NdisMFreeNetBufferSGList(NDIS_HANDLE dmaHandle, SCATTER_GATHER_LIST *list, PNET_BUFFER nb);

// ---- Native 802.11 receive context ----------------------------------------------------------------
struct DOT11_EXTSTA_RECV_CONTEXT {
    NDIS_OBJECT_HEADER Header;
    ULONG uReceiveFlags;
    ULONG uPhyId;
    ULONG uChCenterFrequency;
    USHORT usNumberOfMPDUsReceived;
    LONG lRSSI;
    UCHAR ucDataRate;
    ULONG uSizeMediaSpecificInfo;
    PVOID pvMediaSpecificInfo;
    ULONGLONG ullTimestamp;
};

// ---- Native 802.11 send context -------------------------------------------------------------------
struct DOT11_EXTSTA_SEND_CONTEXT {
    NDIS_OBJECT_HEADER Header;
    USHORT usExemptionActionType;
    ULONG uPhyId;
    ULONG uDelayedSleepValue;
    PVOID pvMediaSpecificInfo;
    ULONG uSendFlags;
};

// ---- Send completion and receive indication -----------------------------------------------------------
constexpr ULONG NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL = 0x1;
constexpr ULONG NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL = 0x1;
constexpr ULONG NDIS_RECEIVE_FLAGS_RESOURCES = 0x2;
constexpr ULONG NDIS_RETURN_FLAGS_DISPATCH_LEVEL = 0x1;

void NdisMSendNetBufferListsComplete(NDIS_HANDLE adapterHandle, PNET_BUFFER_LIST lists,
                                     ULONG sendCompleteFlags);
void NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE adapterHandle, PNET_BUFFER_LIST lists,
                                        NDIS_PORT_NUMBER port, ULONG count, ULONG receiveFlags);
