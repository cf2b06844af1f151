// Key slots and security blocks as the vaps and nodes hold them.
#pragma once
#include "platform/types.h"

struct ieee80211_cipher;

// Key flags.
constexpr UCHAR IEEE80211_KEY_XMIT = 0x01;
constexpr UCHAR IEEE80211_KEY_RECV = 0x02;
constexpr UCHAR IEEE80211_KEY_GROUP = 0x04;
constexpr UCHAR IEEE80211_KEY_MFP = 0x08;      // protected management frames in software
constexpr UCHAR IEEE80211_KEY_SWCRYPT = 0x10;
constexpr UCHAR IEEE80211_KEY_SWMIC = 0x20;
constexpr UCHAR IEEE80211_KEY_REQ0 = 0x40;     // request flag bit 0, carried
constexpr UCHAR IEEE80211_KEY_SWONLY = 0x80;

constexpr USHORT IEEE80211_KEYIX_NONE = 0xFFFF;
constexpr int IEEE80211_KEY_MAXLEN = 32;
constexpr int IEEE80211_TID_SIZE = 17; // TIDs 0-15 and 16 for non-QoS frames
constexpr int IEEE80211_WEP_NKID = 4;

struct ieee80211_key {
    UCHAR key_len;
    UCHAR key_flags;
    ULONG key_valid;
    USHORT key_index;
    UCHAR key_data[IEEE80211_KEY_MAXLEN];
    UCHAR key_wapi_rx_pn[16];     // most significant byte first
    ULONG key_wapi_tx_pn[4];      // most significant word first
    ULONGLONG key_rsc[IEEE80211_TID_SIZE];
    ULONGLONG key_pn_pending[IEEE80211_TID_SIZE];
    ULONGLONG key_pn_last;
    ULONGLONG key_tsc;
    const ieee80211_cipher *key_cipher;
    PVOID key_ctx;
    USHORT key_mgmt_index;
    // Moves on with every install and delete: a rekey keeps the slot, and
    // what was decrypted under one key must not be taken for the next's.
    ULONG key_gen;
};

// Whether the key is in use. A key is installed and removed on the caller's
// thread while the send and receive paths test it: the word is read and
// written whole.
inline bool ieee80211_key_is_valid(const ieee80211_key *k) { return __atomic_load_n(&k->key_valid, __ATOMIC_ACQUIRE) != 0; }
inline void ieee80211_key_set_valid(ieee80211_key *k, ULONG valid) { __atomic_store_n(&k->key_valid, valid, __ATOMIC_RELEASE); }
inline ULONG ieee80211_key_gen(const ieee80211_key *k) { return __atomic_load_n(&k->key_gen, __ATOMIC_ACQUIRE); }
inline void ieee80211_key_bump_gen(ieee80211_key *k) { __atomic_fetch_add(&k->key_gen, 1, __ATOMIC_ACQ_REL); }

// The security block of a vap, and a peer's parsed RSN/WPA/WAPI element.
struct ieee80211_rsn_info {
    ULONG authmodes;
    ULONG ucastciphers;
    ULONG mcastciphers;
    ULONG mgmtciphers;
    UCHAR ucast_keylen;
    UCHAR mcast_keylen;
    USHORT keymgmt;
    UCHAR mgmt_keylen;
    USHORT caps;
};

struct ieee80211_privacy_exemption {
    ULONG ether_type;
    ULONG action;      // 0 always, 1 when no key-mapping key
    ULONG packet_type; // 0 unicast, 1 multicast, 2 both
};

struct ieee80211_pmkid_entry {
    UCHAR bssid[6];
    UCHAR pmkid[16];
};

// Counters of the security code: per vap, and per address class
// (unicast and multicast) in the vap's statistics records.
struct ieee80211_crypto_stats {
    ULONG cs_rx_noprivacy;      // protected frame while privacy is off
    ULONG cs_tx_nodefkey;       // no default transmit key
    ULONG cs_tx_noheadroom;     // too little room for the cipher header
    ULONG cs_badcipher;
    ULONG cs_attach_fail;
    ULONG cs_swfallback;
    ULONG cs_nokeyix;           // software key without a hardware index
    ULONG cs_setkey_fail;
    ULONG cs_install_nokeyix;   // key without hardware index at installation
    ULONG cs_delete_fail;
    ULONG cs_nocipher_frames;   // frames offered to a NONE key
    ULONG cs_nomem;
    ULONG cs_countermeasures;   // frames refused under countermeasures
    ULONG cs_tkip_sw_encrypt;
    ULONG cs_tkip_sw_mic;
    ULONG cs_ccmp_sw_encrypt;
    ULONG cs_ccmp_sw_decrypt;
};
struct ieee80211_crypto_mac_stats {
    ULONGLONG ms_rx_nokey;
    ULONGLONG ms_rx_tooshort;
    ULONGLONG ms_rx_wepfail;
    ULONGLONG ms_rx_tkipreplay;
    ULONGLONG ms_rx_tkipnoextiv;
    ULONGLONG ms_rx_tkipmic;
    ULONGLONG ms_rx_tkipicv;
    ULONGLONG ms_rx_tkipcntrmsr;
    ULONGLONG ms_rx_ccmpreplay;
    ULONGLONG ms_rx_ccmpnoextiv;
    ULONGLONG ms_rx_ccmpdecrypt;
    ULONGLONG ms_rx_decrypt_ok;
    ULONGLONG ms_rx_wpireplay;
    ULONGLONG ms_rx_wpidecrypt;
};

// The countermeasure record of TKIP MIC failures, per address class.
struct ieee80211_tkip_cm {
    USHORT cm_count;
    ULONG cm_time; // up-time (ms) of the last counted failure
};

struct ieee80211vap;
struct ieee80211_node;
