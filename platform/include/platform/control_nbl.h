// What tests and the runner see of the NDIS buffers of the stand-in.
// Every pool, list, buffer, MDL and lookaside record is pool memory under
// its pool's (or the lookaside's) tag, so the ordinary leak check catches
// a leaked one. Failure points: "nbl_pool", "nb_pool", "nbl", "nb", "mdl",
// "lookaside" (each allocation kind, checked before the "mem" point of the
// memory behind it), "mdl_map" (a mapping that fails) and "sg_list" (a
// scatter-gather request refused at once).
// The driver never includes this header.
#pragma once
#include <string>
#include <vector>
#include "platform/ndis_nbl.h"

// Pool tag of every MDL the stand-in allocates.
constexpr ULONG PLAT_MDL_TAG = POOL_TAG("PMdl");

struct plat_nbl_counts {
    long nbl_pools;
    long nb_pools;
    long nbls;
    long nbs; // NET_BUFFERs of NET_BUFFER pools (not those built into a list)
    long mdls;
    long lookaside_lists;
    long lookaside_records;
    long sg_handles;
    long sg_lists; // scatter-gather lists handed out and not yet freed
};
plat_nbl_counts plat_nbl_live();

// Misuses seen since reset: a pool freed with items out, a lookaside list
// deleted with records out, a list freed with a foreign NET_BUFFER attached,
// an advance past the data, bad pool parameters.
std::vector<std::string> plat_nbl_misuses();

struct plat_nbl_completion {
    NET_BUFFER_LIST *nbl;
    NDIS_STATUS status;
    ULONG flags;
};
// Lists completed by NdisMSendNetBufferListsComplete, in order; taking them
// clears the record. They belong to whoever sent them.
std::vector<plat_nbl_completion> plat_nbl_take_completed();
// Takes only the completed lists that came from pool, leaving the others.
std::vector<plat_nbl_completion> plat_nbl_take_completed_of(NDIS_HANDLE pool);

struct plat_nbl_indication {
    NET_BUFFER_LIST *nbl;
    NDIS_PORT_NUMBER port;
    ULONG flags;
};
// Lists indicated by NdisMIndicateReceiveNetBufferLists, in order; taking
// them clears the record. Those indicated without NDIS_RECEIVE_FLAGS_RESOURCES
// stay with "NDIS" until the test returns them to the miniport.
std::vector<plat_nbl_indication> plat_nbl_take_indicated();

// The layer above takes received lists as they are indicated instead of
// the record: fn runs inside the indication (it must copy what it keeps
// before returning; lists indicated without NDIS_RECEIVE_FLAGS_RESOURCES
// stay with it until it returns them to the miniport). Null: recorded again.
typedef void (*plat_nbl_receive_fn)(void *context, NET_BUFFER_LIST *lists, NDIS_PORT_NUMBER port, ULONG count,
                                    ULONG flags);
void plat_nbl_on_receive(plat_nbl_receive_fn fn, void *context);
