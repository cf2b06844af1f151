// The cipher framework: templates, the device's table of ciphers, key
// installation and deletion, frame encapsulation and decapsulation, the vap
// security settings, and the software cipher primitives.
#pragma once
#include "os/win_nwf/include/wbuf.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_vap.h"

enum : ULONG {
    IEEE80211_CIPHER_WEP = 0,
    IEEE80211_CIPHER_TKIP = 1,
    IEEE80211_CIPHER_AES_OCB = 2,
    IEEE80211_CIPHER_AES_CCM = 3,
    IEEE80211_CIPHER_WAPI = 4,
    IEEE80211_CIPHER_CKIP = 5,
    IEEE80211_CIPHER_AES_CMAC = 6,
    IEEE80211_CIPHER_NONE = 7,
    IEEE80211_CIPHER_MAX = 8,
};


// Receive-status flags the ciphers read.
constexpr ULONG IEEE80211_RX_MIC_ERROR = 0x02;
constexpr ULONG IEEE80211_RX_DECRYPT_ERROR = 0x04;
constexpr ULONG IEEE80211_RX_SW_DECRYPT = 0x200;

// What the ciphers read of a frame's receive status, and what the
// decapsulation tells of it: the generation of the key it was decrypted
// with, and a CCMP frame's packet number.
struct ieee80211_crypto_rxs {
    ULONG rs_flags;
    ULONG rs_key_gen;
    ULONGLONG rs_pn;
    BOOLEAN rs_pn_valid;
};

struct ieee80211_cipher {
    const char *name;
    ULONG cipher_index;
    ULONG header_len;
    ULONG trailer_len;
    ULONG mic_len;
    PVOID (*attach)(ieee80211vap *vap, ieee80211_key *key);
    void (*detach)(ieee80211_key *key);
    int (*setkey)(ieee80211_key *key);
    int (*encap)(ieee80211_key *key, wbuf *frame, UCHAR keyid);
    int (*decap)(ieee80211_key *key, wbuf *frame, int hdrlen, ieee80211_crypto_rxs *rs);
    int (*enmic)(ieee80211_key *key, wbuf *frame, int force);
    int (*demic)(ieee80211_key *key, wbuf *frame, int hdrlen, int force, ieee80211_crypto_rxs *rs);
    // Clears every key-derived byte of the key's context when the key is
    // deleted; the context stays for a later install. Null: it holds none.
    void (*wipe)(ieee80211_key *key);
};

extern const ieee80211_cipher ieee80211_cipher_none;
extern const ieee80211_cipher ieee80211_cipher_wep;
extern const ieee80211_cipher ieee80211_cipher_tkip;
extern const ieee80211_cipher ieee80211_cipher_ccmp;
extern const ieee80211_cipher ieee80211_cipher_wapi;

// ---- Device level -------------------------------------------------------------------------------
void ieee80211_crypto_register(ieee80211com *ic, const ieee80211_cipher *cipher);
void ieee80211_crypto_unregister(ieee80211com *ic, const ieee80211_cipher *cipher);
void ieee80211_crypto_attach(ieee80211com *ic);
void ieee80211_crypto_detach(ieee80211com *ic);
BOOLEAN ieee80211_cipher_available(ieee80211com *ic, ULONG cipher_index);
// The device capability bit of a cipher (0 for those without one).
ULONG ieee80211_cipher_capability(ULONG cipher_index);

// ---- Vap level ----------------------------------------------------------------------------------
struct wlan_key_request {
    ULONG cipher;
    ULONG direction; // 0 transmit, 1 receive, 2 both
    ULONG flags;
    USHORT key_len;
    const UCHAR *macaddr;
    ULONGLONG rx_counter;
    ULONGLONG tx_counter;
    USHORT txmic_offset;
    USHORT rxmic_offset;
    const UCHAR *key_data;
    ULONG data_len;  // bytes readable at key_data
    UCHAR wapi_keyix;
};

NTSTATUS wlan_set_key(ieee80211vap *vap, USHORT key_index, const wlan_key_request *req);
NTSTATUS wlan_del_key(ieee80211vap *vap, USHORT key_index, const UCHAR mac[6]);
int wlan_set_default_keyid(ieee80211vap *vap, USHORT key_id);
USHORT wlan_get_default_keyid(ieee80211vap *vap);
void ieee80211_crypto_resetkeys(ieee80211vap *vap);
void ieee80211_crypto_get_key_overhead(ieee80211vap *vap, ULONG *def_overhead, ULONG *ucast_overhead);

int ieee80211_crypto_key_alloc(ieee80211vap *vap, ULONG cipher_index, UCHAR flags, ieee80211_key *key);
int ieee80211_crypto_key_install(ieee80211vap *vap, ieee80211_key *key, const UCHAR *mac, ieee80211_node *ni);
int ieee80211_crypto_key_delete(ieee80211vap *vap, ieee80211_key *key, ieee80211_node *ni);
void ieee80211_crypto_key_reset(ieee80211vap *vap, ieee80211_key *key, USHORT index);
void ieee80211_crypto_key_free(ieee80211vap *vap, ieee80211_key *key);
NTSTATUS ieee80211_set_default_key(ieee80211vap *vap, USHORT key_index, const wlan_key_request *req);
NTSTATUS ieee80211_set_unicast_key(ieee80211vap *vap, const wlan_key_request *req);
NTSTATUS ieee80211_set_ibss_peer_group_key(ieee80211vap *vap, USHORT key_index, const wlan_key_request *req);
NTSTATUS ieee80211_key_load(ieee80211vap *vap, ieee80211_key *key, const wlan_key_request *req);
void ieee80211_crypto_delete_default_keys(ieee80211vap *vap);
void ieee80211_crypto_vap_attach(ieee80211vap *vap);
void ieee80211_crypto_vap_detach(ieee80211vap *vap);
// Releases the cipher contexts of a node's keys (node free).
void ieee80211_crypto_node_free(ieee80211_node *ni);

// ---- Frame level --------------------------------------------------------------------------------
ieee80211_key *ieee80211_crypto_encap(ieee80211_node *ni, wbuf *frame);
ieee80211_key *ieee80211_crypto_decap(ieee80211_node *ni, wbuf *frame, int hdrlen, ieee80211_crypto_rxs *rs);
void ieee80211_notify_mic_failure(ieee80211vap *vap, const UCHAR *hdr, USHORT key_index);
void ieee80211_notify_replay_failure(ieee80211vap *vap, const UCHAR *hdr, const ieee80211_key *key);

// ---- Vap security settings ----------------------------------------------------------------------
enum : ULONG {
    IEEE80211_AUTH_NONE = 0,
    IEEE80211_AUTH_OPEN = 1,
    IEEE80211_AUTH_SHARED = 2,
    IEEE80211_AUTH_8021X = 3,
    IEEE80211_AUTH_AUTO = 4,
    IEEE80211_AUTH_WPA = 5,
    IEEE80211_AUTH_RSNA = 6,
    IEEE80211_AUTH_CCKM = 7,
    IEEE80211_AUTH_WAPI = 8,
};
constexpr ULONG IEEE80211_F_PRIVACY = 0x10;
constexpr ULONG IEEE80211_F_COUNTERM = 0x4000000;
constexpr ULONG IEEE80211_FEXT_WAPI = 0x200;
inline bool ieee80211_vap_wapi_is_set(const ieee80211vap *vap) { return (vap->vap_ic_flags_ext & IEEE80211_FEXT_WAPI) != 0; }
inline void ieee80211_vap_clear_wapi(ieee80211vap *vap) { vap->vap_ic_flags_ext &= ~IEEE80211_FEXT_WAPI; }

NTSTATUS wlan_set_auth_modes(ieee80211vap *vap, const ULONG *modes, ULONG count);
int wlan_get_auth_modes(ieee80211vap *vap, ULONG *modes, ULONG capacity);
NTSTATUS wlan_set_ucast_ciphers(ieee80211vap *vap, const ULONG *ciphers, ULONG count);
int wlan_get_ucast_ciphers(ieee80211vap *vap, ULONG *ciphers, ULONG capacity);
NTSTATUS wlan_set_mcast_ciphers(ieee80211vap *vap, const ULONG *ciphers, ULONG count);
int wlan_get_mcast_ciphers(ieee80211vap *vap, ULONG *ciphers, ULONG capacity);
ULONG wlan_get_current_mcast_cipher(ieee80211vap *vap);
ULONG wlan_get_current_mgmt_cipher(ieee80211vap *vap);
int wlan_get_rsn_param(ieee80211vap *vap, ULONG id);
NTSTATUS wlan_set_rsn_param(ieee80211vap *vap, ULONG id, ULONG value);
NTSTATUS wlan_get_pmkid_list(ieee80211vap *vap, ieee80211_pmkid_entry *out, USHORT *count, ULONG capacity);
NTSTATUS wlan_set_pmkid_list(ieee80211vap *vap, const ieee80211_pmkid_entry *entries, USHORT count);
NTSTATUS wlan_get_privacy_exemptions(ieee80211vap *vap, ieee80211_privacy_exemption *out, ULONG *count,
                                     ULONG capacity);
NTSTATUS wlan_set_privacy_exemptions(ieee80211vap *vap, const ieee80211_privacy_exemption *entries, ULONG count);
NTSTATUS wlan_node_authorize(ieee80211vap *vap, int authorize, const UCHAR mac[6]);
BOOLEAN ieee80211_vap_is_secure_auth(ieee80211vap *vap);
int ieee80211_match_rsn_info(ieee80211vap *vap, const ieee80211_rsn_info *rsn);
BOOLEAN ieee80211_auth_cipher_compatible(ULONG authmodes, ULONG cipher, BOOLEAN multicast);
void ieee80211_rsn_reset(ieee80211vap *vap);
void ieee80211_rsn_set_defaults(ieee80211vap *vap);
void ieee80211_rsn_default_ciphers(ieee80211vap *vap, ULONG mode);
void ieee80211_rsn_default_authmode(ieee80211vap *vap);

// ---- WAPI, management-frame protection and header size -------------------------------------------
NTSTATUS ieee80211_set_wapi(ieee80211vap *vap, ULONG flags);
void ieee80211_wapi_key_load(ieee80211vap *vap, ieee80211_key *key);
BOOLEAN ieee80211_is_pmf_enabled(ieee80211vap *vap, ieee80211_node *ni);
NTSTATUS ieee80211_set_mfp_key(ieee80211vap *vap, USHORT key_index, const wlan_key_request *req);
// Wipes the management-frame key: material, schedule and counters.
void ieee80211_mfp_key_delete(ieee80211vap *vap);
int ieee80211_aes_cmac(ieee80211_key *key, const UCHAR aad[20], const UCHAR *body, ULONG body_len, UCHAR mic[8]);
void wlan_set_mfp_hw(ieee80211vap *vap, ULONG enable);

// ---- Software primitives ------------------------------------------------------------------------
struct ieee80211_aes_ctx {
    int rounds;
    ULONG rk[60];
};
// 0, or -1 for a key size other than 128, 192 or 256 bits.
int ieee80211_aes_setkey(ieee80211_aes_ctx *ctx, const UCHAR *key, int bits);
void ieee80211_aes_encrypt(const ieee80211_aes_ctx *ctx, const UCHAR in[16], UCHAR out[16]);
void ieee80211_aes_cmac_raw(const ieee80211_aes_ctx *ctx, const UCHAR *data, ULONG len, UCHAR tag[16]);

// CCMP (AES-CCM with an 8-byte MIC and a 2-byte length field) on the
// platform library's AES-CCM. A key keeps one library state for sealing
// and one for opening, each used by one frame at a time under its lock;
// osdev is the allocator's handle for the frames whose payload spans
// buffers.
struct evp_cipher_ctx_st;
struct ieee80211_ccm_ctx {
    qfw_os_spinlock seal_lock;
    qfw_os_spinlock open_lock;
    evp_cipher_ctx_st *seal;
    evp_cipher_ctx_st *open;
    PVOID osdev;
};
// 0, or -1 when the library has no memory (nothing is left allocated).
int ieee80211_ccm_init(ieee80211_ccm_ctx *ctx, PVOID osdev);
// Keys both states with the 16-byte key: 0 or -1.
int ieee80211_ccm_setkey(ieee80211_ccm_ctx *ctx, const UCHAR key[16]);
// Lets the key's schedules and every state derived from it go (the
// library clears them); the states seal and open nothing until keyed again.
void ieee80211_ccm_wipe(ieee80211_ccm_ctx *ctx);
void ieee80211_ccm_free(ieee80211_ccm_ctx *ctx);
// CCMP over a frame held in a buffer chain (header in the first buffer).
// Encryption appends the 8-byte MIC; decryption checks and leaves it.
int ieee80211_ccmp_encrypt(ieee80211_ccm_ctx *ctx, wbuf *frame, ULONG hdrlen, ULONGLONG pn, BOOLEAN mgmt);
int ieee80211_ccmp_decrypt(ieee80211_ccm_ctx *ctx, wbuf *frame, ULONG hdrlen, ULONGLONG pn, BOOLEAN mgmt);
int ieee80211_ccmp_check_mic(ieee80211_ccm_ctx *ctx, wbuf *frame, ULONG hdrlen, ULONGLONG pn, BOOLEAN mgmt);

void ieee80211_michael(const UCHAR key[8], const UCHAR *data, ULONG len, UCHAR mic[8]);
// Michael over a frame chain: the 16-byte header from hdr, data from off for len bytes.
int ieee80211_michael_frame(const UCHAR key[8], const UCHAR *hdr, wbuf *frame, ULONG off, ULONG len,
                            UCHAR mic[8]);
void ieee80211_tkip_phase1(USHORT p1k[5], const UCHAR tk[16], const UCHAR ta[6], ULONG iv32);
void ieee80211_tkip_phase2(UCHAR rc4key[16], const UCHAR tk[16], const USHORT p1k[5], USHORT iv16);

ULONG ieee80211_crc32(ULONG crc, const UCHAR *p, ULONG len);
// RC4 of the platform library where it has one (its legacy provider holds
// it in some versions), else the driver's own. One state per direction of
// a key, used by one frame at a time under its lock.
struct ieee80211_rc4_ctx {
    qfw_os_spinlock lock;
    evp_cipher_ctx_st *evp; // null: the driver's own RC4
    ULONG keylen;           // the length the library state is set up for; 0 not set up
};
// 0, or -1 when the library has RC4 but no memory for a state.
int ieee80211_rc4_init(ieee80211_rc4_ctx *ctx);
// Lets the last frame's key schedule go (the library clears it).
void ieee80211_rc4_wipe(ieee80211_rc4_ctx *ctx);
void ieee80211_rc4_free(ieee80211_rc4_ctx *ctx);
// Where RC4 comes from: the library's provider name, or "driver".
const char *ieee80211_rc4_provider();
// RC4 with ICV under a key of keylen bytes (1-256) over the chain from off
// for len bytes; 1 success, 0 failure. ctx null: the driver's own RC4.
int ieee80211_rc4_encrypt_icv(ieee80211_rc4_ctx *ctx, const UCHAR *key, ULONG keylen, wbuf *frame, ULONG off,
                              ULONG len);
int ieee80211_rc4_decrypt_icv(ieee80211_rc4_ctx *ctx, const UCHAR *key, ULONG keylen, wbuf *frame, ULONG off,
                              ULONG len);
// Key-byte index the WEP IV is weak for, or 0xFF.
UCHAR ieee80211_wep_weak_iv(UCHAR b0, UCHAR b1, UCHAR b2);

// ---- Frame helpers shared by the ciphers --------------------------------------------------------
ULONG ieee80211_crypto_tid(const UCHAR *hdr);
BOOLEAN ieee80211_is_protected_robust_mgmt(const UCHAR *hdr);
ULONG ieee80211_chain_len(const wbuf *frame);
wbuf *ieee80211_chain_last(wbuf *frame);
// Inserts n bytes after the hdrlen-byte header at the front: 0 or -1.
int ieee80211_crypto_push_hdr(wbuf *frame, ULONG hdrlen, ULONG n);
// Removes n bytes after the header: 0 or -1.
int ieee80211_crypto_pull_hdr(wbuf *frame, ULONG hdrlen, ULONG n);
// Trims n bytes from the end of the chain (from the last buffer): 0 or -1.
int ieee80211_crypto_trim_tail(wbuf *frame, ULONG n);
