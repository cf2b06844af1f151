// The target side of HIF's USB boundary for the fuzz targets: every command
// the host sends is answered inside the send, so no wait of HTC or WMI runs
// out while an answer is due. (A command HTC holds back, for want of
// credits, is answered by nobody: its wait runs out on the virtual clock.) Without an input the answers are those of a well-behaved
// target (ready, every service on its own endpoint, pipes configured,
// register reads as zeros). With an input, each answer comes from it: some
// unrelated messages first (control messages, events, stale responses, the
// watchdog pattern, raw bytes), then an answer to what is pending, its
// fields from the input. One link at a time.
#pragma once
#include <cstring>
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "htc/htc/htc_wire.h"
#include "htc/htc/wmi.h"
#include "htc/qfw/winvista/nbuf/qfw_nbuf.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_UsbRxStream.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "support/fuzz_input.h"

struct fuzz_htc_link {
    static constexpr ULONG MSG_MAX = 64; // what one message-in transfer carries

    wyn_hw_os_block *osb = nullptr;
    fuzz_input *in = nullptr; // null: well-behaved answers
    ULONG commands = 0;
    ULONG frames = 0;

    static fuzz_htc_link *&current()
    {
        static fuzz_htc_link *l = nullptr;
        return l;
    }

    void attach(wyn_hw_os_block *o)
    {
        osb = o;
        current() = this;
        HIFSetUsbOps(&ops());
    }
    void detach()
    {
        HIFSetUsbOps(nullptr);
        if (current() == this)
            current() = nullptr;
    }

    wmi_handle *wmi() const { return osb ? osb->WmiHandle : nullptr; }

    // One message-in transfer. False when no buffer could be had.
    bool deliver(const UCHAR *data, ULONG length)
    {
        if (length > MSG_MAX)
            length = MSG_MAX;
        wbuf *b = MpAllocRxMsgWbuf(osb, length, 12, 0);
        UCHAR *p = b ? qfw_nbuf_put_tail(b, length) : nullptr;
        if (!p) {
            if (b)
                wbuf_free(b);
            return false;
        }
        if (length)
            std::memcpy(p, data, length);
        HIFUsbRxComplete(HIFGetHandle(osb), b, MP_USB_PIPE_MSG_IN);
        return true;
    }

    // An answer that must arrive: events queued by earlier messages hold
    // message buffers, so the ring is drained when none is left.
    void deliver_answer(const UCHAR *data, ULONG length)
    {
        if (!deliver(data, length) && wmi()) {
            wmi_event_drain(wmi());
            deliver(data, length);
        }
    }

    // An HTC frame: header for ep with the payload length given (or the true one).
    static ULONG frame(UCHAR *out, UCHAR ep, UCHAR flags, const UCHAR *payload, ULONG n, long lengthField = -1)
    {
        if (n > MSG_MAX - HTC_HDR_LENGTH)
            n = MSG_MAX - HTC_HDR_LENGTH;
        std::memset(out, 0, HTC_HDR_LENGTH);
        out[HTC_HDR_EP] = ep;
        out[HTC_HDR_FLAGS] = flags;
        htc_put_be16(out + HTC_HDR_PAYLOAD_LEN,
                     static_cast<USHORT>(lengthField < 0 ? n : static_cast<ULONG>(lengthField)));
        if (n)
            std::memcpy(out + HTC_HDR_LENGTH, payload, n);
        return HTC_HDR_LENGTH + n;
    }

    void control(const UCHAR *msg, ULONG n, bool answer)
    {
        UCHAR f[MSG_MAX];
        ULONG len = frame(f, ENDPOINT0, 0, msg, n);
        if (answer)
            deliver_answer(f, len);
        else
            deliver(f, len);
    }

    // Unrelated traffic from the input, before an answer.
    void noise(UCHAR wmiEp)
    {
        int count = in->u8() % 4;
        for (int i = 0; i < count; ++i) {
            UCHAR kind = in->u8();
            UCHAR m[MSG_MAX] = {};
            const uint8_t *bytes;
            ULONG n = static_cast<ULONG>(in->take(in->u8() % (MSG_MAX - HTC_HDR_LENGTH + 1), &bytes));
            std::memcpy(m, bytes, n);
            UCHAR f[MSG_MAX];
            switch (kind % 8) {
            case 0: // raw bytes, whatever they say
                deliver(m, n);
                break;
            case 1: // a control message
                control(m, n, false);
                break;
            case 2: // a ready message
                htc_put_be16(m, HTC_MSG_READY);
                control(m, n < HTC_READY_MIN_LENGTH ? HTC_READY_MIN_LENGTH : n, false);
                break;
            case 3: // a connect response
                htc_put_be16(m, HTC_MSG_CONNECT_SERVICE_RESPONSE);
                control(m, n < HTC_CONNECT_RESPONSE_LENGTH ? HTC_CONNECT_RESPONSE_LENGTH : n, false);
                break;
            case 4: // a pipe-configuration response
                htc_put_be16(m, HTC_MSG_CONFIG_PIPE_RESPONSE);
                control(m, n < HTC_CONFIG_PIPE_RESPONSE_LENGTH ? HTC_CONFIG_PIPE_RESPONSE_LENGTH : n, false);
                break;
            case 5: // an event or a stale response on the WMI endpoint
                deliver(f, frame(f, wmiEp, kind >> 4, m, n < WMI_HDR_LENGTH ? WMI_HDR_LENGTH : n));
                break;
            case 6: // the watchdog pattern, maybe with a ready message behind it
                m[0] = 0x00;
                m[1] = 0xC6;
                m[2] = m[3] = 0;
                deliver(m, n < 4 ? 4 : n);
                break;
            default: // a frame on any endpoint, its length field from the input
                deliver(f, frame(f, m[0], m[1], m + 2, n > 2 ? n - 2 : 0, (kind & 0x80) ? in->u8() : -1));
                break;
            }
        }
    }

    // ---- Answers --------------------------------------------------------------------------
    void answer_ready()
    {
        UCHAR m[8] = {};
        htc_put_be16(m, HTC_MSG_READY);
        USHORT credits = 33, size = 320;
        if (in) {
            noise(1);
            credits = in->be16();
            size = in->be16();
        }
        htc_put_be16(m + 2, credits);
        htc_put_be16(m + 4, size);
        control(m, 8, true);
    }

    void answer_connect(USHORT svc)
    {
        UCHAR m[HTC_CONNECT_RESPONSE_LENGTH] = {};
        htc_put_be16(m, HTC_MSG_CONNECT_SERVICE_RESPONSE);
        htc_put_be16(m + 2, svc);
        UCHAR status = 0, ep = static_cast<UCHAR>(svc - WMI_CONTROL_SVC + 1);
        USHORT maxMsg = 1600;
        if (in) {
            noise(1);
            status = in->u8();
            status = status < 0xC0 ? 0 : status; // mostly accepted
            UCHAR e = in->u8();
            ep = e < 0x80 ? ep : static_cast<UCHAR>(e & 0x7F); // mostly the usual endpoint
            maxMsg = in->be16();
        }
        m[4] = status;
        m[5] = ep;
        htc_put_be16(m + 6, maxMsg);
        if (in && in->u8() == 0xFF) {
            // First an answer for another service, which must not count.
            UCHAR other[sizeof m];
            std::memcpy(other, m, sizeof m);
            htc_put_be16(other + 2, static_cast<USHORT>(svc ^ (in->u8() | 1)));
            control(other, sizeof other, false);
        }
        control(m, sizeof m, true);
    }

    void answer_config_pipe()
    {
        UCHAR m[HTC_CONFIG_PIPE_RESPONSE_LENGTH] = {};
        htc_put_be16(m, HTC_MSG_CONFIG_PIPE_RESPONSE);
        if (in) {
            noise(1);
            m[2] = in->u8();
            m[3] = in->u8() < 0xC0 ? 0 : 1;
        }
        control(m, sizeof m, true);
    }

    void answer_wmi(UCHAR ep, USHORT id, USHORT seq)
    {
        UCHAR r[MSG_MAX] = {};
        htc_put_be16(r, id);
        htc_put_be16(r + 2, seq);
        ULONG n = WMI_HDR_LENGTH + 4;
        UCHAR f[MSG_MAX];
        if (in) {
            noise(ep);
            UCHAR shape = in->u8();
            const uint8_t *bytes;
            ULONG want = shape < 0xE0 ? 4 : shape & 0x1F; // mostly the size asked
            n = WMI_HDR_LENGTH + static_cast<ULONG>(in->take(want, &bytes));
            std::memcpy(r + WMI_HDR_LENGTH, bytes, n - WMI_HDR_LENGTH);
            if (shape >= 0xF0) {
                // First a bent copy (another id, which may make it an event,
                // or a wrong length field); the true answer follows.
                UCHAR bent[MSG_MAX];
                std::memcpy(bent, r, n);
                htc_put_be16(bent, static_cast<USHORT>(id ^ in->be16()));
                deliver(f, frame(f, ep, 0, bent, n, (shape & 1) ? in->u8() : -1));
            }
        }
        deliver_answer(f, frame(f, ep, 0, r, n));
    }

    // ---- HIF's USB table ------------------------------------------------------------------
    static NTSTATUS command(MP_ADAPTER *, UCHAR, const UCHAR *data, ULONG length, wbuf *completion)
    {
        fuzz_htc_link *l = current();
        if (!l || !data || length < HTC_HDR_LENGTH + 2)
            return STATUS_INVALID_PARAMETER;
        l->commands++;
        bool completeFirst = false;
        if (l->in) {
            UCHAR how = l->in->u8();
            if (how == 0xFF)
                return STATUS_UNSUCCESSFUL; // the send fails: nothing goes out
            completeFirst = how & 1;
        }
        HifHandle *hif = HIFGetHandle(l->osb);
        if (completeFirst && completion)
            HIFUsbTxComplete(hif, completion);
        const UCHAR *p = data + HTC_HDR_LENGTH;
        UCHAR ep = data[HTC_HDR_EP];
        USHORT id = htc_get_be16(p);
        if (ep == ENDPOINT0) {
            if (id == HTC_MSG_CONNECT_SERVICE && length >= HTC_HDR_LENGTH + 4)
                l->answer_connect(htc_get_be16(p + 2));
            else if (id == HTC_MSG_CONFIG_PIPE)
                l->answer_config_pipe();
        } else if (length >= HTC_HDR_LENGTH + WMI_HDR_LENGTH) {
            l->answer_wmi(ep, id, htc_get_be16(p + 2));
        }
        if (!completeFirst && completion)
            HIFUsbTxComplete(hif, completion);
        return STATUS_SUCCESS;
    }

    static NTSTATUS tx_enqueue(MP_ADAPTER *, UCHAR, const UCHAR *, ULONG, wbuf *frame)
    {
        fuzz_htc_link *l = current();
        if (!l || !frame)
            return STATUS_INVALID_PARAMETER;
        l->frames++;
        wbuf_complete(frame);
        return STATUS_SUCCESS;
    }

    // The target sends its ready message once the host listens.
    static NTSTATUS init_msg_in(MP_ADAPTER *, UCHAR)
    {
        fuzz_htc_link *l = current();
        if (!l)
            return STATUS_UNSUCCESSFUL;
        l->answer_ready();
        return STATUS_SUCCESS;
    }

    static USHORT free_tx(MP_ADAPTER *) { return HIF_TX_MAX_QUEUE; }
    static USHORT max_tx(MP_ADAPTER *) { return HIF_TX_MAX_QUEUE; }
    static USHORT queued_tx(MP_ADAPTER *) { return 0; }
    static USHORT threshold_tx(MP_ADAPTER *) { return HIF_TX_QUEUE_THRESHOLD; }
    static USHORT free_cmd_count(MP_ADAPTER *) { return 16; }

    static const HifUsbOps &ops()
    {
        static const HifUsbOps table = {command, tx_enqueue, init_msg_in, free_tx,
                                        max_tx,  queued_tx,  threshold_tx, free_cmd_count};
        return table;
    }
};
