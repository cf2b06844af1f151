// A test double at HIF's pipe boundary: HIF's USB table is replaced by one
// that hands the command pipe's 64-byte transfers and the data frames to the
// simulated target, and the target's messages and frames back to HIF as
// message buffers with their pipe. The USB transmit ring is modelled by a
// count the test controls. One link at a time.
#pragma once
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>
#include "htc/htc/hif.h"
#include "htc/qfw/winvista/nbuf/qfw_nbuf.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_UsbRxStream.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "sim/sim_htc_target.h"

struct htc_target_link {
    sim_htc_target *target = nullptr;
    wyn_hw_os_block *os_block = nullptr;

    // The USB transmit ring as HIF sees it.
    std::atomic<int> tx_queued{0};  // frames still in the ring
    bool tx_hold = false;           // frames stay counted in the ring once sent
    std::atomic<int> free_cmd{16};  // free command requests
    std::atomic<int> fail_commands{0}; // the next n command sends fail
    std::atomic<int> fail_tx{0};       // the next n data sends are refused
    // A data frame copied into a transfer goes back up through HIF's
    // transmit completion, as the USB stream hands it; off, it is only
    // completed (one pass of the rings without the completions' kicks).
    bool hand_up = true;
    NTSTATUS fail_status = STATUS_INSUFFICIENT_RESOURCES;

    // Message-in is held until HIF starts it.
    std::mutex lock;
    bool msg_in_started = false;
    std::vector<std::vector<UCHAR>> held;
    std::atomic<int> commands{0};
    std::atomic<int> rx_dropped{0}; // no buffer, or a message longer than the pipe carries
    std::atomic<int> init_msg_in_calls{0};

    static htc_target_link *&current()
    {
        static htc_target_link *link = nullptr;
        return link;
    }

    void attach(sim_htc_target *t, wyn_hw_os_block *osb)
    {
        target = t;
        os_block = osb;
        current() = this;
        sim_htc_set_sink(t, &htc_target_link::sink, this);
        HIFSetUsbOps(&ops());
    }

    void detach()
    {
        if (target)
            sim_htc_set_sink(target, nullptr, nullptr);
        HIFSetUsbOps(nullptr);
        if (current() == this)
            current() = nullptr;
        std::lock_guard<std::mutex> g(lock);
        held.clear();
    }

    // Sets the ring so that free slots remain.
    void set_tx_free(int free)
    {
        tx_hold = true;
        tx_queued = HIF_TX_MAX_QUEUE - free;
    }

    // Hands bytes to HIF as the stream parsers will: a message buffer with
    // 12 bytes of headroom, with its pipe.
    void deliver(UCHAR pipe, const UCHAR *data, ULONG length)
    {
        if (pipe == SIM_HTC_PIPE_MSG_IN && length > SIM_HTC_MSG_MAX) {
            rx_dropped++;
            return;
        }
        wbuf *b = MpAllocRxMsgWbuf(os_block, length, 12, 0);
        UCHAR *p = b ? qfw_nbuf_put_tail(b, length) : nullptr;
        if (!p) {
            if (b)
                wbuf_free(b);
            rx_dropped++;
            return;
        }
        if (length)
            std::memcpy(p, data, length);
        HIFUsbRxComplete(HIFGetHandle(os_block), b, pipe);
    }

    static void sink(void *ctx, UCHAR pipe, const UCHAR *data, ULONG length)
    {
        auto *l = static_cast<htc_target_link *>(ctx);
        if (pipe == SIM_HTC_PIPE_MSG_IN) {
            // In order with the messages held before the start.
            std::lock_guard<std::mutex> g(l->lock);
            if (!l->msg_in_started)
                l->held.emplace_back(data, data + length);
            else
                l->deliver(pipe, data, length);
            return;
        }
        l->deliver(pipe, data, length);
    }

    static NTSTATUS command(MP_ADAPTER *, UCHAR, const UCHAR *data, ULONG length, wbuf *completion)
    {
        htc_target_link *l = current();
        if (!l || !data || length == 0)
            return STATUS_INVALID_PARAMETER;
        if (l->fail_commands > 0) {
            l->fail_commands--;
            return l->fail_status;
        }
        l->commands++;
        for (ULONG pos = 0; pos < length; pos += 64) {
            ULONG n = length - pos < 64 ? length - pos : 64;
            sim_htc_write(l->target, SIM_HTC_PIPE_CMD, data + pos, n);
        }
        if (completion)
            HIFUsbTxComplete(HIFGetHandle(l->os_block), completion);
        return STATUS_SUCCESS;
    }

    static NTSTATUS tx_enqueue(MP_ADAPTER *, UCHAR, const UCHAR *data, ULONG length, wbuf *frame)
    {
        htc_target_link *l = current();
        if (!l || !frame)
            return STATUS_INVALID_PARAMETER;
        if (l->tx_queued >= HIF_TX_MAX_QUEUE)
            return STATUS_INSUFFICIENT_RESOURCES;
        if (l->fail_tx > 0) {
            l->fail_tx--;
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        if (l->tx_hold)
            l->tx_queued++;
        sim_htc_write(l->target, SIM_HTC_PIPE_DATA_OUT, data, length);
        // Copied into a transfer: the frame goes back at once.
        if (l->hand_up)
            HIFUsbTxComplete(HIFGetHandle(l->os_block), frame);
        else
            wbuf_complete(frame);
        return STATUS_SUCCESS;
    }

    static NTSTATUS init_msg_in(MP_ADAPTER *, UCHAR)
    {
        htc_target_link *l = current();
        if (!l)
            return STATUS_UNSUCCESSFUL;
        l->init_msg_in_calls++;
        std::lock_guard<std::mutex> g(l->lock);
        l->msg_in_started = true;
        for (auto &m : l->held)
            l->deliver(SIM_HTC_PIPE_MSG_IN, m.data(), static_cast<ULONG>(m.size()));
        l->held.clear();
        return STATUS_SUCCESS;
    }

    static USHORT free_tx(MP_ADAPTER *)
    {
        htc_target_link *l = current();
        return l ? static_cast<USHORT>(HIF_TX_MAX_QUEUE - l->tx_queued) : 0;
    }
    static USHORT max_tx(MP_ADAPTER *) { return HIF_TX_MAX_QUEUE; }
    static USHORT queued_tx(MP_ADAPTER *)
    {
        htc_target_link *l = current();
        return l ? static_cast<USHORT>(l->tx_queued.load()) : 0;
    }
    static USHORT threshold_tx(MP_ADAPTER *) { return HIF_TX_QUEUE_THRESHOLD; }
    static USHORT free_cmd_count(MP_ADAPTER *)
    {
        htc_target_link *l = current();
        return l ? static_cast<USHORT>(l->free_cmd.load()) : 0;
    }

    static const HifUsbOps &ops()
    {
        static const HifUsbOps table = {command, tx_enqueue, init_msg_in, free_tx,
                                        max_tx,  queued_tx,  threshold_tx, free_cmd_count};
        return table;
    }
};
