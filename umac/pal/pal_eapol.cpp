// The PAL's 4-way handshake in EAPOL-Key frames: building the four
// messages, checking their MICs and sorting received ones.
#include <openssl/crypto.h>
#include <cstring>
#include "umac/pal/pal.h"

namespace {

// Selects HMAC-SHA1 in pal_eapol_mic. The low three bits of the four key information values below
// carry the same version and must stay in step with it.
constexpr int KEY_DESC_VERSION = 2;
// Message 3 contains every bit of message 1, and message 4 every bit of message 2. The MIC and
// secure bits separate them in pal_eapol_classify.
constexpr USHORT KI_M1 = 0x008A;
constexpr USHORT KI_M2 = 0x010A;
constexpr USHORT KI_M3 = 0x13CA;
constexpr USHORT KI_M4 = 0x030A;
constexpr USHORT KI_MIC = 0x0100;
constexpr USHORT KI_SECURE = 0x0200;

const UCHAR rsn_ie_m2[22] = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00,
                             0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};

// Fixed template bytes no receiver reads: the four bytes after message 1,
// the key IV of message 3 and the first byte of its key RSC.
const UCHAR m1_trailer[4] = {0, 0, 0, 0};
const UCHAR m3_iv[16] = {};
constexpr UCHAR M3_RSC0 = 0;

// Clearing the whole frame also zeroes the MIC field, which add_mic depends on. The body length
// leaves out the 4-byte EAPOL header. A null nonce leaves that field zero, as message 4 wants.
void build_key_frame(UCHAR *f, ULONG length, USHORT keyInfo, USHORT keyLength, UCHAR replay, const UCHAR *nonce)
{
    std::memset(f, 0, length);
    f[EAPOL_VERSION] = 1;
    f[EAPOL_TYPE] = 3;
    pal_put_be16(f + EAPOL_BODY_LEN, static_cast<USHORT>(length - 4));
    f[EAPOL_DESC_TYPE] = 2;
    pal_put_be16(f + EAPOL_KEY_INFO, keyInfo);
    pal_put_be16(f + EAPOL_KEY_LEN, keyLength);
    f[EAPOL_REPLAY_LAST] = replay;
    if (nonce)
        std::memcpy(f + EAPOL_NONCE, nonce, 32);
}

// Must be the last change to a frame, because the MIC covers all of it. The result goes to a local
// buffer first since the MIC field itself is part of the input.
int add_mic(const UCHAR *kck, UCHAR *f, ULONG length)
{
    UCHAR mic[16];
    if (pal_eapol_mic(kck, KEY_DESC_VERSION, f, length, mic) != 0)
        return -1;
    std::memcpy(f + EAPOL_MIC, mic, sizeof mic);
    return 0;
}

// The MIC of a received frame, computed over exactly the bytes received.
bool mic_valid(const UCHAR *kck, const UCHAR *frame, ULONG length)
{
    // The lower bound guarantees that the fixed fields, MIC included, are present; the upper bound
    // is the size of the local copy.
    if (length < EAPOL_KEY_DATA || length > PAL_OS_EVENT_FRAME_MAX)
        return false;
    UCHAR copy[PAL_OS_EVENT_FRAME_MAX];
    std::memcpy(copy, frame, length);
    // The sender computed its MIC with this field zero, so the copy is restored to that state
    // while the received value stays in frame.
    std::memset(copy + EAPOL_MIC, 0, 16);
    UCHAR mic[16];
    if (pal_eapol_mic(kck, KEY_DESC_VERSION, copy, length, mic) != 0)
        return false;
    // Differences are gathered over all 16 bytes without an early exit, so the time taken does not
    // show where a mismatch lies.
    UCHAR diff = 0;
    for (int i = 0; i < 16; ++i)
        diff |= static_cast<UCHAR>(mic[i] ^ frame[EAPOL_MIC + i]);
    return diff == 0;
}

int derive(pal_phy_link *link, const UCHAR *anonce, const UCHAR *snonce, UCHAR ptk[64])
{
    return pal_derive_ptk(link->key, PAL_KEY_MAX, link->owner->own_addr, link->remote_addr, anonce, snonce, ptk, 64);
}

// The 64 bytes split into MIC key at 0 to 15, wrapping key at 16 to 31 and temporal key at 32 to
// 63.
void store_ptk(pal_phy_link *link, const UCHAR ptk[64])
{
    std::memcpy(link->kck, ptk, 16);
    std::memcpy(link->kek, ptk + 16, 16);
    std::memcpy(link->tk, ptk + 32, 32);
}

int send(pal_phy_link *link, const UCHAR *f, ULONG length, ULONG kind)
{
    return create_80211_fr_and_send(link, f, length, PAL_PROTO_SECURITY, PAL_PRIO_SECURITY,
                                    PAL_TAG_PAL_FRAME | kind | link->handle);
}

} // namespace

// Each message 1 gets a new counter value and nonce. Message 2 must echo the counter, so an answer
// to an earlier message 1 is dropped in pal_eapol_classify.
int pal_eapol_send_m1(pal_phy_link *link)
{
    ++link->replay_counter;
    OS_GET_RANDOM_BYTES(link->anonce, sizeof link->anonce);
    UCHAR f[PAL_M1_LEN];
    // The length passed stops at the key data, so the body length does not count the four trailer
    // bytes that are still sent.
    build_key_frame(f, EAPOL_KEY_DATA, KI_M1, 16, link->replay_counter, link->anonce);
    std::memcpy(f + EAPOL_KEY_DATA, m1_trailer, sizeof m1_trailer);
    return send(link, f, sizeof f, PAL_TAG_M1);
}

int pal_eapol_answer_m1(pal_phy_link *link, const UCHAR *frame, ULONG length)
{
    if (!frame || length < EAPOL_KEY_DATA || !link->remote_addr)
        return 5;
    // The nonce is kept because pal_eapol_classify accepts message 3 only if it repeats it, and
    // the counter because message 2 must echo it.
    std::memcpy(link->anonce, frame + EAPOL_NONCE, 32);
    link->replay_counter = frame[EAPOL_REPLAY_LAST];
    OS_GET_RANDOM_BYTES(link->snonce, sizeof link->snonce);
    UCHAR f[PAL_M2_LEN];
    build_key_frame(f, sizeof f, KI_M2, 0, link->replay_counter, link->snonce);
    pal_put_be16(f + EAPOL_KEY_DATA_LEN, sizeof rsn_ie_m2);
    std::memcpy(f + EAPOL_KEY_DATA, rsn_ie_m2, sizeof rsn_ie_m2);
    UCHAR ptk[64];
    const int rc = derive(link, link->anonce, link->snonce, ptk);
    if (rc == 0)
        store_ptk(link, ptk);
    // The link keeps its keys; the stack keeps none.
    OPENSSL_cleanse(ptk, sizeof ptk);
    if (rc != 0)
        return 5;
    if (add_mic(link->kck, f, sizeof f) != 0)
        return 5;
    return send(link, f, sizeof f, PAL_TAG_M2) == 0 ? 0 : 5;
}

int pal_eapol_answer_m2(pal_phy_link *link, const UCHAR *frame, ULONG length)
{
    if (!frame || length < EAPOL_KEY_DATA || !link->remote_addr)
        return 5;
    // Nothing from the frame is kept before its MIC holds under the keys
    // its nonce gives.
    UCHAR ptk[64];
    // The first 16 bytes of the new key are its MIC key, so the frame can be checked before
    // anything is stored in the link.
    const bool ok = derive(link, link->anonce, frame + EAPOL_NONCE, ptk) == 0 && mic_valid(ptk, frame, length);
    if (ok) {
        std::memcpy(link->snonce, frame + EAPOL_NONCE, 32);
        store_ptk(link, ptk);
    }
    OPENSSL_cleanse(ptk, sizeof ptk);
    if (!ok)
        return 5;
    return pal_eapol_send_m3(link) == 0 ? 0 : 5;
}

int pal_eapol_send_m3(pal_phy_link *link)
{
    pal_context *ctx = link->owner;
    ++link->replay_counter;
    // Each link gets a group key of its own, drawn once before its first
    // message 3; resends carry the same key.
    if (!link->group_key_set) {
        OS_GET_RANDOM_BYTES(link->group_key, sizeof link->group_key);
        link->group_key_set = 1;
    }
    // The key data fills 64 bytes exactly: 22 of RSN element, 8 of key header, 32 of group key and
    // 2 of padding. That makes 8 blocks, which wrap to the 72 bytes announced in the frame.
    UCHAR kd[64] = {};
    kd[0] = 0x30;
    kd[1] = 0x14;
    pal_os_call(ctx, PAL_OS_SLOT_RSN_IE, kd);
    // The port call may overwrite the first two bytes, so they are set again: a length of 0x14
    // gives 2 + 20 = 22, where the key header starts. Its own length of 38 covers 6 header bytes
    // and the 32-byte key.
    kd[0] = 0x30;
    kd[1] = 0x14;
    static const UCHAR gtk_kde[8] = {0xDD, 38, 0x00, 0x0F, 0xAC, 0x01, 0x01, 0x00};
    std::memcpy(kd + 22, gtk_kde, sizeof gtk_kde);
    std::memcpy(kd + 30, link->group_key, 32);
    kd[62] = 0xDD;
    kd[63] = 0x00;
    UCHAR f[PAL_M3_LEN];
    build_key_frame(f, sizeof f, KI_M3, 16, link->replay_counter, link->anonce);
    std::memcpy(f + EAPOL_IV, m3_iv, sizeof m3_iv);
    f[EAPOL_RSC] = M3_RSC0;
    pal_put_be16(f + EAPOL_KEY_DATA_LEN, 72);
    const int wrapped = pal_key_wrap(link->kek, 8, kd, f + EAPOL_KEY_DATA);
    // The key data held the group key in the clear.
    OPENSSL_cleanse(kd, sizeof kd);
    // The MIC comes after the wrap because it covers the wrapped key data.
    if (wrapped != 0 || add_mic(link->kck, f, sizeof f) != 0)
        return 5;
    return send(link, f, sizeof f, PAL_TAG_M3);
}

int pal_eapol_answer_m3(pal_phy_link *link, const UCHAR *frame, ULONG length)
{
    if (!frame || !mic_valid(link->kck, frame, length))
        return 5;
    const UCHAR replay = frame[EAPOL_REPLAY_LAST];
    // The counter is adopted only once the MIC holds, and message 4 then echoes it.
    link->replay_counter = replay;
    UCHAR f[PAL_M4_LEN];
    build_key_frame(f, sizeof f, KI_M4, 0, replay, nullptr);
    if (add_mic(link->kck, f, sizeof f) != 0)
        return 5;
    return send(link, f, sizeof f, PAL_TAG_M4) == 0 ? 0 : 5;
}

int pal_eapol_check_m4(pal_phy_link *link, const UCHAR *frame, ULONG length)
{
    return frame && mic_valid(link->kck, frame, length) ? 0 : 5;
}

// Sorts a frame by its key information and posts it to the link, returning the event code or 0 if
// it was dropped. MICs are not checked here but in the functions that handle each message.
UCHAR pal_eapol_classify(pal_phy_link *link, const UCHAR *frame, ULONG length)
{
    if (!frame || length < EAPOL_KEY_DATA || frame[EAPOL_TYPE] != 3)
        return 0;
    const USHORT ki = pal_get_be16(frame + EAPOL_KEY_INFO);
    UCHAR code;
    // This test must come first for the acknowledge-type messages: 0x13CA matches 0x008A and has
    // the MIC bit, so it is message 3. 0x030A fails here, matches 0x010A and has the secure bit,
    // so it is message 4.
    if ((ki & KI_M1) == KI_M1) {
        if (ki & KI_MIC) {
            if (std::memcmp(frame + EAPOL_NONCE, link->anonce, 32) != 0)
                return 0;
            code = PAL_OS_M3_RECEIVED;
        } else {
            code = PAL_OS_M1_RECEIVED;
        }
    } else if ((ki & KI_M2) == KI_M2) {
        if (ki & KI_SECURE) {
            code = PAL_OS_M4_RECEIVED;
        } else {
            if (frame[EAPOL_REPLAY_LAST] != link->replay_counter)
                return 0;
            code = PAL_OS_M2_RECEIVED;
        }
    } else {
        return 0;
    }
    if (length > PAL_OS_EVENT_FRAME_MAX)
        return 0;
    if (pal_post_link_event(link, PAL_REC_OS_EVENT, code, frame, length) != 0)
        return 0;
    return code;
}
