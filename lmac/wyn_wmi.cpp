// The lower MAC's WMI command wrappers. Each returns what the firmware did
// with its command, so that a vap, node or timer the firmware never took is
// not mistaken for one it did.
#include "lmac/wyn_wmi.h"
#include <algorithm>
#include <cstring>
#include "htc/htc/htc_wire.h"
#include "htc/htc/wmi.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_tx_pause.h"
#include "os/win_nwf/include/osdep.h"

namespace {

// Milliseconds that wmi_send gives wmi_cmd as the wait limit of a command. Every wrapper here that
// sends goes through wmi_send, so this one value bounds them all, and a sequence such as stop-DMA
// followed by the link command can take two waits.
constexpr ULONG WYN_WMI_WAIT_MS = 100;
// The same status the wrappers return for a null argument, so a caller cannot tell a node index
// out of the firmware's range from a missing node by the return value. The line printed by
// wmi_tgt_index does tell them apart.
constexpr int WYN_WMI_BAD_NODE = static_cast<int>(STATUS_INVALID_PARAMETER);

// Rate codes by fixed-rate index: 0 automatic, 1-4 CCK, 5-12 OFDM,
// 13-28 MCS 0 to 15.
const UCHAR g_wmi_fixed_rate_code[29] = {
    0xff, 0x1b, 0x1a, 0x19, 0x18, 0x0b, 0x0f, 0x0a, 0x0e, 0x09, 0x0d, 0x08, 0x0c, 0x80, 0x81,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f,
};

// The one path to wmi_cmd. A null sc is passed on as a null WMI handle, which leaves the refusal
// to wmi_cmd. A caller that reads the reply passes got as well and checks it, because a status of
// 0 alone does not show that the whole reply was filled in.
int wmi_send(wyn_softc *sc, USHORT id, const UCHAR *payload, ULONG length, UCHAR *reply, ULONG replyLength,
             ULONG *got = nullptr)
{
    return wmi_cmd(sc ? sc->sc_wmi : nullptr, id, payload, length, reply, replyLength, WYN_WMI_WAIT_MS, got);
}

// A command whose 4-byte reply carries nothing for the caller.
int wmi_send4(wyn_softc *sc, USHORT id, const UCHAR *payload, ULONG length)
{
    // The reply is received into a local and dropped; the caller gets the status alone.
    UCHAR reply[4] = {};
    return wmi_send(sc, id, payload, length, reply, sizeof reply);
}

int wmi_intr_cmd(wyn_softc *sc, USHORT id, ULONG mask)
{
    // The mask goes out high byte first: a mask of 0x00000102 is sent as 00 00 01 02.
    UCHAR p[4];
    htc_put_be32(p, mask);
    return wmi_send4(sc, id, p, sizeof p);
}

// The firmware's index of the node, or WYN_WMI_MAX_NODES and more when the
// upper MAC has none that the firmware can hold.
ULONG wmi_tgt_index(wyn_softc *sc, wyn_dev_node *an, const char *caller)
{
    const wyn_dev_callbacks *cb = sc->sc_ieee_ops;
    const ULONG index = cb && cb->tgt_node_index ? cb->tgt_node_index(sc->sc_ieee, an->an_node) : 0;
    // An index out of range is reported here but still returned unchanged. The caller has to
    // repeat the comparison and send nothing, since the index would otherwise name a node beyond
    // the firmware's table.
    if (index >= WYN_WMI_MAX_NODES)
        DbgPrint("%s: node_index exceeds the HTC capability, node_index = %d !\n", caller, static_cast<int>(index));
    return index;
}

} // namespace

int wyn_wmi_disable_intr(wyn_softc *sc, ULONG mask) { return wmi_intr_cmd(sc, WMI_DISABLE_INTR_CMDID, mask); }
int wyn_wmi_enable_intr(wyn_softc *sc, ULONG mask) { return wmi_intr_cmd(sc, WMI_ENABLE_INTR_CMDID, mask); }

int wyn_wmi_abort_txq(wyn_softc *sc, USHORT value)
{
    // Low byte first, the reverse of wyn_wmi_set_mode: a value of 1 is sent as 01 00. A shared
    // 16-bit helper would therefore break one of the two.
    const UCHAR p[2] = {static_cast<UCHAR>(value & 0xff), static_cast<UCHAR>(value >> 8)};
    return wmi_send4(sc, WMI_ABORT_TXQ_CMDID, p, sizeof p);
}

int wyn_wmi_stop_dma_recv(wyn_softc *sc)
{
    if (!sc)
        return 0;
    // The filter is emptied before the firmware is told to stop its receive DMA, so that the stop
    // is not racing against newly accepted frames.
    hal_set_rx_filter(sc, 0);
    UCHAR reply[4] = {};
    ULONG got = 0;
    // Three cases count as not stopped: the command failed, the reply was shorter than its four
    // bytes, or the big-endian word was zero. The link command below is then left out.
    if (wmi_send(sc, WMI_STOP_DMA_RECV_CMDID, nullptr, 0, reply, sizeof reply, &got) != 0 || got < sizeof reply ||
        htc_get_be32(reply) == 0)
        return 0;
    // The status of this second command is not passed on; the result 1 speaks for the DMA stop
    // alone.
    wmi_send4(sc, WMI_RX_LINK_CMDID, nullptr, 0);
    return 1;
}

int wyn_wmi_abort_tx_dma(wyn_softc *sc)
{
    // With no device, or one marked invalid, there is no transmit DMA to wait for, so this counts
    // as done. Note the sense: 1 is success here, while the plain command wrappers return 0 for
    // it.
    if (!sc || (sc->sc_flags & WYN_F_INVALID))
        return 1;
    UCHAR done = 0;
    ULONG got = 0;
    // A failed command and an empty reply both give 0, the same answer as a firmware that reports
    // the abort as not done.
    if (wmi_send(sc, WMI_ABORT_TX_DMA_CMDID, nullptr, 0, &done, 1, &got) != 0 || got < 1)
        return 0;
    return done != 0 ? 1 : 0;
}

int wyn_wmi_drain_txq_all(wyn_softc *sc) { return wmi_send4(sc, WMI_DRAIN_TXQ_ALL_CMDID, nullptr, 0); }
int wyn_wmi_start_recv(wyn_softc *sc) { return wmi_send4(sc, WMI_START_RECV_CMDID, nullptr, 0); }
int wyn_wmi_stop_recv(wyn_softc *sc) { return wmi_send4(sc, WMI_STOP_RECV_CMDID, nullptr, 0); }

int wyn_wmi_set_mode(wyn_softc *sc, USHORT mode)
{
    // High byte first: mode 0x0102 is sent as 01 02.
    const UCHAR p[2] = {static_cast<UCHAR>(mode >> 8), static_cast<UCHAR>(mode)};
    return wmi_send4(sc, WMI_SET_MODE_CMDID, p, sizeof p);
}

int wyn_wmi_vap_create(wyn_softc *sc, const UCHAR *record, ULONG length)
{
    // The record goes out byte for byte, here and in the four record wrappers below, so its layout
    // and byte order are the caller's work.
    return wmi_send4(sc, WMI_VAP_CREATE_CMDID, record, length);
}

int wyn_wmi_vap_remove(wyn_softc *sc, const UCHAR *record, ULONG length)
{
    return wmi_send4(sc, WMI_VAP_REMOVE_CMDID, record, length);
}

int wyn_wmi_node_create(wyn_softc *sc, const UCHAR *record, ULONG length)
{
    return wmi_send4(sc, WMI_NODE_CREATE_CMDID, record, length);
}

int wyn_wmi_node_remove(wyn_softc *sc, const UCHAR *record, ULONG length)
{
    return wmi_send4(sc, WMI_NODE_REMOVE_CMDID, record, length);
}

int wyn_wmi_cmd35(wyn_softc *sc, const UCHAR *record, ULONG length)
{
    return wmi_send4(sc, WYN_WMI_NODE_UPDATE_CMD, record, length);
}

int wyn_wmi_target_ic_update(wyn_softc *sc, const UCHAR *record, ULONG length)
{
    return wmi_send4(sc, WMI_TARGET_IC_UPDATE_CMDID, record, length);
}

int wyn_wmi_rc_node_update(wyn_softc *sc, wyn_dev_node *an, UCHAR isnew, ULONG capflags, const UCHAR *rates,
                           const UCHAR *htrates)
{
    if (!sc || !an || !rates || !htrates)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    const ULONG index = wmi_tgt_index(sc, an, __func__);
    if (index >= WYN_WMI_MAX_NODES)
        return WYN_WMI_BAD_NODE;
    // Layout: index at 0, isnew at 1, capflags at 4 to 7, rates at 8 to 38 and htrates at 39 to
    // 69. Bytes 2, 3, 70 and 71 stay zero from the initialiser.
    UCHAR p[WYN_WMI_RC_UPDATE_LEN] = {};
    p[0] = static_cast<UCHAR>(index);
    p[1] = isnew;
    htc_put_be32(p + 4, capflags);
    // All 31 bytes are copied whatever the count says, so both arrays must be that long even when
    // they carry few rates. The count is clamped in the copy, and the caller's array is left as it
    // was.
    std::memcpy(p + 8, rates, WYN_WMI_RATESET_LEN);
    std::memcpy(p + 8 + WYN_WMI_RATESET_LEN, htrates, WYN_WMI_RATESET_LEN);
    // A count past the 30 rates carried would send the firmware past them.
    for (UCHAR *count : {p + 8, p + 8 + WYN_WMI_RATESET_LEN})
        *count = static_cast<UCHAR>(std::min<ULONG>(*count, WYN_WMI_RATESET_LEN - 1));
    return wmi_send4(sc, WMI_RC_RATE_UPDATE_CMDID, p, sizeof p);
}

int wyn_wmi_get_target_stats(wyn_softc *sc, ULONG stats[10])
{
    UCHAR reply[WYN_TGT_STATS_LEN] = {};
    ULONG got = 0;
    int st = wmi_send(sc, WMI_TGT_STATS_CMDID, nullptr, 0, reply, sizeof reply, &got);
    // A short reply becomes a failure, so that the untouched zero bytes of the buffer are not
    // handed out as counters.
    if (st == 0 && got < sizeof reply)
        st = WMI_CMD_FAILED;
    if (st != 0) {
        DbgPrint("%s, get_status fail = %x\n", __func__, static_cast<unsigned>(st));
        // Nothing stale or half-read reaches the caller.
        std::memset(stats, 0, 10 * sizeof(ULONG));
        return st;
    }
    // Counter i is the big-endian word at byte 4 * i, so counter 9 comes from bytes 36 to 39. The
    // caller's array must hold ten entries, since the size in the parameter is not enforced by the
    // language.
    for (int i = 0; i < 10; ++i)
        stats[i] = htc_get_be32(reply + 4 * i);
    return 0;
}

int wyn_wmi_aggr_enable(wyn_softc *sc, wyn_dev_node *an, ULONG tid, UCHAR on, UCHAR param)
{
    // TIDs 0 to 7 are accepted; 8 and above are refused before the node's index is looked up.
    if (!sc || !an || tid >= 8)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    const ULONG index = wmi_tgt_index(sc, an, __func__);
    if (index >= WYN_WMI_MAX_NODES)
        return WYN_WMI_BAD_NODE;
    const UCHAR p[4] = {static_cast<UCHAR>(index), static_cast<UCHAR>(tid), on, param};
    return wmi_send4(sc, WMI_TX_AGGR_ENABLE_CMDID, p, sizeof p);
}

int wyn_wmi_set_desc_tpc(wyn_softc *sc, UCHAR value)
{
    return wmi_send4(sc, WMI_TGT_SET_DESC_TPC, &value, 1);
}

int wyn_wmi_attach_notice(wyn_softc *sc) { return wmi_send4(sc, WYN_WMI_ATTACH_NOTICE_CMD, nullptr, 0); }

int wyn_wmi_gen_timer(wyn_softc *sc, ULONG index, ULONG next_tsf, ULONG period, ULONG enable)
{
    UCHAR p[16];
    htc_put_be32(p, index);
    // Disarming clears the time and the period whatever the caller passed, and any non-zero enable
    // is sent as 1.
    htc_put_be32(p + 4, enable ? next_tsf : 0);
    htc_put_be32(p + 8, enable ? period : 0);
    htc_put_be32(p + 12, enable ? 1 : 0);
    return wmi_send4(sc, WYN_WMI_GEN_TIMER_CMD, p, sizeof p);
}

int wyn_wmi_node_pause(wyn_softc *sc, wyn_dev_node *an, ULONG pause)
{
    if (!sc || !an)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    // No U-APSD release may run into a node the firmware is pausing.
    if (pause)
        wyn_uapsd_pause(sc);
    else
        wyn_uapsd_resume(sc);
    const ULONG index = wmi_tgt_index(sc, an, __func__);
    if (index >= WYN_WMI_MAX_NODES)
        return WYN_WMI_BAD_NODE;
    UCHAR p[8];
    htc_put_be32(p, index);
    htc_put_be32(p + 4, pause ? 1 : 0);
    return wmi_send4(sc, WYN_WMI_NODE_PAUSE_CMD, p, sizeof p);
}

int wyn_wmi_node_getrate(wyn_softc *sc, const UCHAR *buf, ULONG length)
{
    UCHAR reply[4] = {};
    ULONG got = 0;
    // A null buf is sent as an empty payload, whatever length says. A short reply is treated like
    // a failed command, because the zeroed buffer would otherwise read as a rate of 0.
    if (wmi_send(sc, WMI_NODE_GETRATE_CMDID, buf, buf ? length : 0, reply, sizeof reply, &got) != 0 ||
        got < sizeof reply)
        return -1;
    // The firmware answers big-endian like every other reply.
    return static_cast<int>(htc_get_be32(reply));
}

int wyn_wmi_tx_rd_control(wyn_softc *sc, ULONG arg)
{
    if (!sc)
        return WMI_CMD_NO_HANDLE;
    // The argument packs four fields. For 0x00210305 the index is 5, which gives rate code 0x0b,
    // and the following bytes are 3, 1 and 2.
    const ULONG index = arg & 0xff;
    // The bound keeps the lookup inside the 29 entries; an index of 29 or more sends code 0.
    const UCHAR p[4] = {index < 29 ? g_wmi_fixed_rate_code[index] : static_cast<UCHAR>(0),
                        static_cast<UCHAR>(arg >> 8), static_cast<UCHAR>((arg >> 16) & 0xf),
                        static_cast<UCHAR>((arg >> 20) & 0xf)};
    // What is kept is the index as requested, not the rate code sent for it, and it is stored
    // without regard to the command's result.
    sc->sc_fixed_rate_index = index;
    return wmi_send4(sc, WYN_WMI_TX_RD_CONTROL_CMD, p, sizeof p);
}

// Sends nothing and reports success, so a caller can go on as after an answered command.
int wyn_wmi_beacon_event4(wyn_softc *) { return 0; }

// This platform has no larger buffer to offer a frame short of headroom.
wbuf *wyn_htc_tx_hook(wyn_softc *, wbuf *) { return nullptr; }
