// Fuzz target: decapsulation of received frames under every cipher. The
// input picks the cipher, the vap's mode, software or hardware crypto, the
// key and its counters, the receive flags, the header length and the frame
// bytes with how they are split over a buffer chain. With bit 7 of the
// first byte the frame is first sealed by the driver's own encapsulation
// and then has one byte changed, so that the checks past the MIC and ICV
// are reached too.
//   [mode][cipher][flags][hdrlen][rx flags][mfp mode][rsc u8][key 32]
//   [cut1][cut2][head][tail][change at be16][xor u8][frame...]
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control.h"
#include "support/fuzz_input.h"
#include "umac/crypto/ieee80211_crypto.h"

namespace {

ULONG g_mfp_mode;
ULONG mfp_mode(ieee80211com *) { return g_mfp_mode; }
USHORT hw_entry(ieee80211vap *, ieee80211_key *) { return 9; }

// One buffer of the frame over its own bytes.
struct part {
    std::vector<UCHAR> area;
    wbuf b{};
    part(const UCHAR *bytes, size_t n, size_t head, size_t tail) : area(head + n + tail)
    {
        b.ops = wbuf_ops_of(WBUF_COPY);
        b.type = WBUF_COPY;
        b.base = area.data();
        b.end = area.data() + area.size();
        b.data = b.reserve = area.data() + head;
        if (n)
            std::memcpy(b.data, bytes, n);
        b.pkt_len = USHORT(n);
        b.capacity = USHORT(area.size());
    }
};

const ULONG g_ciphers[] = {IEEE80211_CIPHER_NONE, IEEE80211_CIPHER_WEP, IEEE80211_CIPHER_TKIP,
                           IEEE80211_CIPHER_AES_CCM, IEEE80211_CIPHER_WAPI};
const ULONG g_opmodes[] = {IEEE80211_M_STA, IEEE80211_M_HOSTAP, IEEE80211_M_IBSS};

} // namespace

int wyn_fuzz_crypto_decap(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    UCHAR mode = in.u8();
    ULONG cipher = g_ciphers[in.u8() % 5];
    UCHAR flags = in.u8();
    int hdrlen = in.u8();
    ieee80211_crypto_rxs rs{};
    rs.rs_flags = ULONG(in.u8()) & (IEEE80211_RX_MIC_ERROR | IEEE80211_RX_DECRYPT_ERROR);
    if (flags & 0x40)
        rs.rs_flags |= IEEE80211_RX_SW_DECRYPT;
    g_mfp_mode = in.u8() % 3;
    ULONGLONG rsc = in.u8();
    UCHAR keybytes[32];
    for (UCHAR &b : keybytes)
        b = in.u8();

    int handle = 0;
    auto osb = std::make_unique<wyn_hw_os_block>();
    std::memset(static_cast<void *>(osb.get()), 0, sizeof *osb);
    osb->AdapterHandle = &handle;
    auto ic = std::make_unique<ieee80211com>();
    ic->ic_osdev = osb.get();
    ic->ic_get_mfp_mode = mfp_mode;
    ieee80211_crypto_attach(ic.get());
    auto vap = std::make_unique<ieee80211vap>();
    vap->vap_ic = ic.get();
    vap->vap_opmode = g_opmodes[(mode >> 2) % 3];
    vap->vap_caps = 0x1 | 0x2 | 0x8 | 0x40000 | ((flags & 0x20) ? 0x20000 | 0x10000000 : 0);
    ieee80211_crypto_vap_attach(vap.get());
    if (flags & 1)
        vap->vap_cb.vap_cb_key_alloc = hw_entry;
    vap->vap_rsn.ucastciphers = vap->vap_rsn.mcastciphers = 0xFF;
    vap->vap_rsn.authmodes = (flags & 2) ? 1u << IEEE80211_AUTH_RSNA : 1u << IEEE80211_AUTH_OPEN;
    vap->vap_ic_flags = IEEE80211_F_PRIVACY;
    vap->vap_sw_decrypt = (flags >> 3) & 1;
    auto ni = std::make_unique<ieee80211_node>();
    ni->vap = vap.get();
    ni->ic = ic.get();
    ieee80211_crypto_key_reset(vap.get(), &ni->ucast_key, IEEE80211_KEYIX_NONE);
    for (ieee80211_key &k : ni->node_keys)
        ieee80211_crypto_key_reset(vap.get(), &k, IEEE80211_KEYIX_NONE);

    // The pairwise key, default key 0 and the peer's group key 0 all use the cipher.
    wlan_key_request req{};
    req.cipher = cipher;
    req.key_len = cipher == IEEE80211_CIPHER_WEP ? ((flags & 4) ? 13 : 5) : 16;
    req.key_data = keybytes;
    req.data_len = sizeof keybytes;
    req.txmic_offset = 16;
    req.rxmic_offset = 16;
    req.rx_counter = rsc;
    static const UCHAR peer[6] = {0x02, 1, 2, 3, 4, 5};
    req.macaddr = peer;
    ieee80211_key *keys[] = {&ni->ucast_key, &vap->vap_nw_keys[0], &ni->node_keys[1]};
    const UCHAR key_flags[] = {0x03, 0x06, 0x86};
    for (int i = 0; i < 3; ++i)
        if (ieee80211_crypto_key_alloc(vap.get(), cipher, key_flags[i], keys[i]))
            ieee80211_key_load(vap.get(), keys[i], &req);
    if (flags & 0x10)
        vap->vap_ic_flags_ext |= IEEE80211_FEXT_WAPI;
    if (flags & 0x80)
        vap->vap_ic_flags |= IEEE80211_F_COUNTERM;

    size_t cut1 = in.u8(), cut2 = in.u8(), head = in.u8() % 64, tail = in.u8() % 64;
    size_t change_at = in.be16();
    UCHAR change = in.u8();
    const uint8_t *bytes = nullptr;
    size_t n = in.take(2400, &bytes);
    std::vector<UCHAR> frame(bytes, bytes + n);
    if ((mode & 0x80) && frame.size() >= 24) {
        // Sealed by the driver first, then one byte changed.
        part sealed(frame.data(), frame.size(), 64, 64);
        if (ieee80211_crypto_encap(ni.get(), &sealed.b))
            frame.assign(sealed.b.data, sealed.b.data + sealed.b.pkt_len);
        if (!frame.empty())
            frame[change_at % frame.size()] ^= change;
    }
    // Up to three buffers.
    size_t c1 = frame.empty() ? 0 : cut1 % (frame.size() + 1);
    size_t c2 = c1 + (frame.size() - c1 ? cut2 % (frame.size() - c1 + 1) : 0);
    std::vector<std::unique_ptr<part>> parts;
    parts.push_back(std::make_unique<part>(frame.data(), c1 ? c1 : frame.size(), head, c1 ? 0 : tail));
    if (c1) {
        parts.push_back(std::make_unique<part>(frame.data() + c1, c2 - c1, 0, c2 < frame.size() ? 0 : tail));
        if (c2 < frame.size())
            parts.push_back(std::make_unique<part>(frame.data() + c2, frame.size() - c2, 0, tail));
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i)
        parts[i]->b.next = &parts[i + 1]->b;
    wbuf *w = &parts[0]->b;

    if (mode & 1) {
        // The cipher directly, past the framework's checks.
        ieee80211_key *k = keys[(mode >> 1) & 1];
        if (k->key_cipher && k->key_cipher->decap(k, w, hdrlen, &rs) && k->key_cipher->mic_len)
            k->key_cipher->demic(k, w, hdrlen, flags & 0x20, &rs);
    } else if (ieee80211_key *k = ieee80211_crypto_decap(ni.get(), w, hdrlen, &rs)) {
        if (k->key_cipher->mic_len)
            k->key_cipher->demic(k, w, hdrlen, flags & 0x20, &rs);
    }

    ieee80211_crypto_node_free(ni.get());
    ieee80211_crypto_vap_detach(vap.get());
    ieee80211_crypto_detach(ic.get());
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_crypto_decap(d, n); }
#endif
