// Buffer records and descriptor blocks, record lists, the reset holding
// lists, and the per-frame rate scenario and air time.
#include "lmac/wyn_txdesc.h"
#include "lmac/wyn_dev.h"

void wyn_buf_list_init(wyn_buf_list *l)
{
    l->first = nullptr;
    l->last_next = &l->first;
}
bool wyn_buf_list_empty(const wyn_buf_list *l) { return l->first == nullptr; }
void wyn_buf_list_append(wyn_buf_list *, wyn_buf *) {}
void wyn_buf_list_splice(wyn_buf_list *, wyn_buf_list *) {}
void wyn_buf_list_take_through(wyn_buf_list *, wyn_buf *, wyn_buf_list *) {}
wyn_buf *wyn_buf_list_remove_head(wyn_buf_list *) { return nullptr; }
wyn_buf *wyn_buf_list_prev(const wyn_buf_list *, const wyn_buf *) { return nullptr; }
ULONG wyn_buf_list_count(const wyn_buf_list *) { return 0; }
int wyn_descdma_setup(wyn_softc *, wyn_descdma *, wyn_buf_list *, const char *, int, int, int, int) { return 0; }
void wyn_descdma_cleanup(wyn_softc *, wyn_descdma *, wyn_buf_list *) {}
int wyn_descdma_alloc_ring(wyn_softc *, wyn_descdma *, const char *, int) { return 0; }
void wyn_descdma_free_ring(wyn_softc *, wyn_descdma *) {}
ULONG wyn_descdma_nchunks(const wyn_descdma *) { return 0; }
void wyn_txq_hold_frames(wyn_softc *, int, wyn_buf_list *) {}
void wyn_txq_requeue(wyn_softc *, wyn_txq *, wyn_buf_list *) {}
int wyn_buf_set_rate(wyn_softc *, wyn_buf *) { return 0; }
ULONG wyn_pkt_duration(wyn_softc *, UCHAR, const wyn_buf *, int, int, int) { return 0; }
UCHAR wyn_tx_chainmask(wyn_softc *, UCHAR m, UCHAR) { return m; }
