// The operating system above a native 802.11 miniport: a session that sets
// the OIDs a connection needs, asks for scans, reads the BSS list,
// connects and disconnects, installs keys, sends and receives data frames,
// and consumes the miniport's status indications in order.
//
// It talks to whichever miniport the stand-in has registered and
// initialised: the handlers from its registration, the adapter context from
// its registration attributes. Everything read back from the miniport is
// checked against the length it came with before it is used.
//
//   nwifi_session s;
//   if (nwifi_session_open(&s, 0) == NDIS_STATUS_SUCCESS) { ... }
//   nwifi_session_close(&s);   // always
#pragma once
#include <deque>
#include <mutex>
#include <string>
#include <vector>
#include "platform/ke.h"
#include "platform/ndis_miniport.h"
#include "platform/ndis_nbl.h"
#include "platform/ndis_oid.h"

namespace nwifi {
// Native 802.11 OIDs the operating system issues.
constexpr NDIS_OID OID_DOT11_SCAN_REQUEST = 0x0D01030B;
constexpr NDIS_OID OID_DOT11_ENUM_BSS_LIST = 0x0E010179;
constexpr NDIS_OID OID_DOT11_DESIRED_SSID_LIST = 0x0E01017C;
constexpr NDIS_OID OID_DOT11_DESIRED_BSS_TYPE = 0x0E01017F;
constexpr NDIS_OID OID_DOT11_CONNECT_REQUEST = 0x0E010181;
constexpr NDIS_OID OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM = 0x0E010185;
constexpr NDIS_OID OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM = 0x0E010187;
constexpr NDIS_OID OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM = 0x0E010189;
constexpr NDIS_OID OID_DOT11_CIPHER_DEFAULT_KEY_ID = 0x0E01018A;
constexpr NDIS_OID OID_DOT11_CIPHER_DEFAULT_KEY = 0x0E01018B;
constexpr NDIS_OID OID_DOT11_CIPHER_KEY_MAPPING_KEY = 0x0E01018C;
constexpr NDIS_OID OID_DOT11_DISCONNECT_REQUEST = 0x0E01018E;

// Status indications the session decodes.
constexpr NDIS_STATUS NDIS_STATUS_DOT11_SCAN_CONFIRM = 0x40030000;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_ASSOCIATION_START = 0x40030002;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION = 0x40030003;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_CONNECTION_START = 0x40030004;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_CONNECTION_COMPLETION = 0x40030005;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_ROAMING_START = 0x40030006;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_ROAMING_COMPLETION = 0x40030007;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_DISASSOCIATION = 0x40030008;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_LINK_QUALITY = 0x4003000C;

// Values of the records.
constexpr ULONG dot11_BSS_type_infrastructure = 1;
constexpr ULONG dot11_BSS_type_independent = 2;
constexpr ULONG dot11_BSS_type_any = 3;
constexpr ULONG DOT11_AUTH_ALGO_80211_OPEN = 1;
constexpr ULONG DOT11_AUTH_ALGO_RSNA_PSK = 7;
constexpr ULONG DOT11_CIPHER_ALGO_NONE = 0;
constexpr ULONG DOT11_CIPHER_ALGO_CCMP = 4;
constexpr ULONG dot11_scan_type_active = 1;
constexpr ULONG DOT11_DIR_BOTH = 3;
} // namespace nwifi

// Fixed sizes of the native 802.11 records the session builds and reads.
constexpr ULONG NWIFI_SSID_LIST_SIZE = 48;           // header, 2 counts, one DOT11_SSID
constexpr ULONG NWIFI_ALGORITHM_LIST_SIZE = 16;      // header, 2 counts, one entry
constexpr ULONG NWIFI_SCAN_REQUEST_V2_SIZE = 60;     // fixed part before the buffer
constexpr ULONG NWIFI_BYTE_ARRAY_SIZE = 16;          // header, 2 counts, buffer start
constexpr ULONG NWIFI_BYTE_ARRAY_HEADER = 12;        // where the bytes start
constexpr ULONG NWIFI_BSS_ENTRY_FIXED = 64;          // DOT11_BSS_ENTRY before its elements
constexpr ULONG NWIFI_DEFAULT_KEY_FIXED = 22;        // DOT11_CIPHER_DEFAULT_KEY_VALUE before the key
constexpr ULONG NWIFI_KEY_MAPPING_FIXED = 20;        // DOT11_CIPHER_KEY_MAPPING_KEY_VALUE before the key
constexpr ULONG NWIFI_CCMP_KEY_FIXED = 12;           // DOT11_KEY_ALGO_CCMP before the key
constexpr ULONG NWIFI_ASSOC_COMPLETION_V1 = 88;
constexpr ULONG NWIFI_ASSOC_COMPLETION_V2 = 96;
constexpr ULONG NWIFI_SEND_BACKFILL = 64;          // room left in front of every frame sent

// One DOT11_BSS_ENTRY as read from the BSS list.
struct nwifi_bss_entry {
    ULONG phy_id;
    ULONG center_frequency;
    UCHAR bssid[6];
    ULONG bss_type;
    LONG rssi;
    ULONG link_quality;
    BOOLEAN in_reg_domain;
    USHORT beacon_period;
    ULONGLONG timestamp;
    ULONGLONG host_timestamp;
    USHORT capability;
    std::vector<UCHAR> ies;
};

// One status indication as the miniport made it.
struct nwifi_indication {
    NDIS_PORT_NUMBER port;
    NDIS_STATUS status;
    std::vector<UCHAR> buffer;
};

// A DOT11_ASSOCIATION_COMPLETION_PARAMETERS, its variable parts copied out.
struct nwifi_assoc_completion {
    UCHAR revision;
    UCHAR mac[6];
    ULONG status;
    BOOLEAN reassoc_request;
    BOOLEAN reassoc_response;
    ULONG auth_algorithm;
    ULONG unicast_cipher;
    ULONG multicast_cipher;
    ULONG multicast_mgmt_cipher; // revision 2
    ULONG comeback_time;         // revision 2
    std::vector<UCHAR> assoc_request;  // body, no 802.11 header
    std::vector<UCHAR> assoc_response;
    std::vector<UCHAR> beacon;
    std::vector<ULONG> phy_ids;
};

// A data frame the miniport indicated (native 802.11 form).
struct nwifi_frame {
    NDIS_PORT_NUMBER port;
    std::vector<UCHAR> bytes;
};

struct nwifi_session {
    bool open = false;
    NDIS_HANDLE adapter = nullptr; // the miniport's adapter context
    NDIS_PORT_NUMBER port = 0;
    MINIPORT_OID_REQUEST_HANDLER oid = nullptr;
    MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER send = nullptr;
    MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER give_back = nullptr;
    UCHAR own_mac[6] = {};
    UCHAR bssid[6] = {};           // the access point once associated
    ULONG guard_ms = 30000;        // platform-clock guard on every wait
    size_t next_event = 0;         // first stand-in event not yet consumed
    std::deque<nwifi_indication> pending;  // consumed from the record, not yet taken
    std::mutex lock;               // guards received and to_return (the indication runs on the miniport's thread)
    std::deque<nwifi_frame> received;
    KEVENT arrived;                // set (after lock) once a frame is received
    std::vector<NET_BUFFER_LIST *> to_return; // received lists still to give back
    size_t received_dropped = 0;   // lists the session could not read
    NDIS_HANDLE nbl_pool = nullptr;
    long sends_out = 0;            // frames handed to the miniport, not yet completed
    std::string last_error;        // what the last refusal was about
};

// Opens on the registered, initialised miniport's given port; records the
// adapter's current address from its general attributes.
NDIS_STATUS nwifi_session_open(nwifi_session *s, NDIS_PORT_NUMBER port);
// Waits for the sends still out, gives received lists back, frees the pool.
void nwifi_session_close(nwifi_session *s);

// A request as the operating system builds it: header, type, port, the
// OID and the buffer (for a method, the input length and the room for
// the output).
NDIS_OID_REQUEST nwifi_oid_request(NDIS_REQUEST_TYPE type, NDIS_OID oid, NDIS_PORT_NUMBER port, PVOID buffer,
                                   ULONG length, ULONG outputLength = 0);

// One OID request through the miniport's handler, waiting for its
// completion when it pends. bytes: in for a set, out for a query/method.
NDIS_STATUS nwifi_oid(nwifi_session *s, NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<UCHAR> *bytes,
                      ULONG outputLength = 0, ULONG *done = nullptr, ULONG *needed = nullptr);

// Encoders of the request records.
std::vector<UCHAR> nwifi_encode_ssid_list(const UCHAR *ssid, ULONG length);
std::vector<UCHAR> nwifi_encode_algorithm_list(ULONG algorithm);
std::vector<UCHAR> nwifi_encode_scan_request(const UCHAR *ssid, ULONG length);
std::vector<UCHAR> nwifi_encode_default_key(ULONG index, ULONG algorithm, const UCHAR *key, ULONG keyLength,
                                            const UCHAR rsc[6], bool remove);
std::vector<UCHAR> nwifi_encode_key_mapping_key(const UCHAR peer[6], ULONG algorithm, const UCHAR *key,
                                                ULONG keyLength, bool remove);

// Decoders of what the miniport hands back: NDIS_STATUS_INVALID_DATA for
// a record that does not hold what it claims, nothing read past its end.
NDIS_STATUS nwifi_decode_bss_list(const UCHAR *b, size_t length, std::vector<nwifi_bss_entry> *out);
NDIS_STATUS nwifi_decode_assoc_completion(const std::vector<UCHAR> &b, nwifi_assoc_completion *out);
// The 32-bit status at 4 (connection and roaming completion) or at 0 (scan confirm).
NDIS_STATUS nwifi_decode_status_word(const nwifi_indication &ind, ULONG *status);
// Disassociation: peer and reason.
NDIS_STATUS nwifi_decode_disassociation(const std::vector<UCHAR> &b, UCHAR mac[6], ULONG *reason);
// The RSN elements a supplicant needs from an association: ours from the
// request body (after capability and listen interval, and the current AP
// on a reassociation), the access point's from the beacon body (after
// timestamp, interval and capability). False when either is missing.
bool nwifi_rsn_elements(const nwifi_assoc_completion &a, std::vector<UCHAR> *own, std::vector<UCHAR> *ap);
// Link quality: the {peer, quality} entries of the list (7 bytes each).
struct nwifi_link_quality {
    UCHAR peer[6];
    UCHAR quality;
};
NDIS_STATUS nwifi_decode_link_quality(const std::vector<UCHAR> &b, std::vector<nwifi_link_quality> *out);
// The element with this id in a run of elements (null when absent or cut).
const UCHAR *nwifi_find_ie(const std::vector<UCHAR> &ies, size_t from, UCHAR id, size_t *length);

// Settings.
NDIS_STATUS nwifi_set_desired_ssid(nwifi_session *s, const UCHAR *ssid, ULONG length);
NDIS_STATUS nwifi_set_bss_type(nwifi_session *s, ULONG type);
NDIS_STATUS nwifi_set_auth_algorithm(nwifi_session *s, ULONG algorithm);
NDIS_STATUS nwifi_set_unicast_cipher(nwifi_session *s, ULONG cipher);
NDIS_STATUS nwifi_set_multicast_cipher(nwifi_session *s, ULONG cipher);

// Scans (SSID empty: wildcard) and waits for SCAN_CONFIRM; its status in *confirm.
NDIS_STATUS nwifi_scan(nwifi_session *s, const UCHAR *ssid, ULONG length, ULONG *confirm);
NDIS_STATUS nwifi_enum_bss(nwifi_session *s, std::vector<nwifi_bss_entry> *out);
// Connect: the request, then CONNECTION_START .. CONNECTION_COMPLETION in
// order; the association completion (when one came) in *assoc, the
// connection status in *connection.
NDIS_STATUS nwifi_connect(nwifi_session *s, nwifi_assoc_completion *assoc, ULONG *connection);
NDIS_STATUS nwifi_disconnect(nwifi_session *s);

// Keys as the operating system installs them.
NDIS_STATUS nwifi_set_pairwise_key(nwifi_session *s, const UCHAR peer[6], const UCHAR *tk, ULONG length);
NDIS_STATUS nwifi_set_group_key(nwifi_session *s, ULONG index, const UCHAR *gtk, ULONG length, const UCHAR rsc[6]);

// Indications in order. next: the oldest not yet taken, waiting for one
// when none is there; until: skips (and keeps in *skipped) those before
// the first with this status. False when the guard ran out (last_error says so).
bool nwifi_next_indication(nwifi_session *s, nwifi_indication *out);
bool nwifi_wait_indication(nwifi_session *s, NDIS_STATUS status, nwifi_indication *out,
                           std::vector<nwifi_indication> *skipped = nullptr);
// Moves what the miniport indicated into pending without waiting; true
// when something is pending.
bool nwifi_poll_indications(nwifi_session *s);

// Data: an 802.11 data frame to the access point with LLC/SNAP and the
// ether type; the next received data frame (waits).
NDIS_STATUS nwifi_send_data(nwifi_session *s, const UCHAR da[6], USHORT etherType, const UCHAR *payload,
                            size_t length);
bool nwifi_receive_data(nwifi_session *s, nwifi_frame *out);
// Waits until at least n received data frames are waiting to be taken (the
// guard bounds it); false when fewer came. The condition is read at each
// rest of the clock, not by a wake at each frame: a receiver that takes
// frames in batches is woken once per batch.
bool nwifi_wait_received(nwifi_session *s, size_t n);
// Any data frame with the given direction bits and addresses (the soft
// AP's: from the distribution system, to the station, from the BSSID).
NDIS_STATUS nwifi_send_frame(nwifi_session *s, UCHAR fc1, const UCHAR a1[6], const UCHAR a2[6], const UCHAR a3[6],
                             USHORT etherType, const UCHAR *payload, size_t length);
// Length of a data frame's 802.11 header (QoS, four addresses), 0 when
// the bytes are not a data frame that long.
size_t nwifi_data_header_length(const std::vector<UCHAR> &frame);
// Completions of sends that came back; returns how many are still out.
long nwifi_reap_sends(nwifi_session *s);

// The supplicant on this session: EAPOL frames out through the miniport's
// send handler, keys in through the key OIDs.
struct supp_session;
enum supp_result : int;
void nwifi_supplicant_attach(nwifi_session *s, supp_session *sp);
// Feeds the EAPOL frames the miniport indicates to the supplicant until a
// handshake ends (SUPP_DONE) or is refused; other data frames stay queued.
// SUPP_ERR_STATE when the guard runs out first.
supp_result nwifi_supplicant_pump(nwifi_session *s, supp_session *sp);

// Power (nwifi_session_power.cpp): wake-up patterns as the operating system
// keeps them (an Ethernet frame and a byte mask, bit i set = byte i
// matched), and the device's sleep (D3) and wake (D0).
struct nwifi_wol_pattern {
    ULONG id = 0;
    std::vector<UCHAR> mask;
    std::vector<UCHAR> pattern;
};
NDIS_STATUS nwifi_add_wol_pattern(nwifi_session *s, ULONG id, const std::vector<UCHAR> &mask,
                                  const std::vector<UCHAR> &pattern);
NDIS_STATUS nwifi_list_wol_patterns(nwifi_session *s, std::vector<nwifi_wol_pattern> *out);
NDIS_STATUS nwifi_remove_wol_pattern(nwifi_session *s, ULONG id);
// wakeOnWlan: the stored patterns and magic packets may wake the system.
NDIS_STATUS nwifi_sleep(nwifi_session *s, bool wakeOnWlan);
NDIS_STATUS nwifi_wake(nwifi_session *s);

// Ad hoc: the desired BSS type independent, the SSID, open and unprotected,
// then the connect request and CONNECTION_START .. CONNECTION_COMPLETION;
// the network's BSSID from the start (zero unless it succeeded), the
// connection status in *connection.
NDIS_STATUS nwifi_adhoc_connect(nwifi_session *s, const UCHAR *ssid, ULONG length, UCHAR bssid[6],
                                ULONG *connection);
// The network list offload: one listed network (SSID and up to four hint
// channels) of a DOT11_OFFLOAD_NETWORK_LIST_INFO.
struct nwifi_offload_network {
    std::vector<UCHAR> ssid;
    ULONG unicast_cipher = 0;
    ULONG auth_algorithm = 1;
    ULONG channels[4] = {};
};
std::vector<UCHAR> nwifi_encode_offload_list(ULONG flags, ULONG fastPeriod, ULONG fastIterations, ULONG slowPeriod,
                                             const std::vector<nwifi_offload_network> &networks);
NDIS_STATUS nwifi_set_offload_list(nwifi_session *s, ULONG flags, ULONG fastPeriod, ULONG fastIterations,
                                   ULONG slowPeriod, const std::vector<nwifi_offload_network> &networks);
