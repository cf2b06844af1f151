// The 802.11 protocol adaptation layer of the Bluetooth AMP: one pal_context
// per adapter answers the host's HCI commands, raises HCI events, keeps the
// physical and logical links, secures each physical link with its own
// 4-way handshake and carries ACL data in 802.11 frames. It reaches the NDIS
// side only through the pal_os_ops table.
#pragma once
#include "os/win_nwf/include/os_mesgq.h"
#include "os/win_nwf/include/osdep.h"

struct pal_context;
struct pal_phy_link;

// ---- Sizes and limits --------------------------------------------------------------------
constexpr int PAL_MAX_PHY_LINKS = 5;
constexpr int PAL_MAX_LOGICAL_LINKS = 16;
constexpr ULONG PAL_ASSOC_MAX = 672;          // AMP ASSOC buffer of a link
constexpr ULONG PAL_ASSOC_FRAGMENT_MAX = 248; // ASSOC bytes one HCI command or event carries
constexpr ULONG PAL_KEY_MAX = 32;
constexpr ULONG PAL_EVENT_BUF = 264;          // an event as the builders assemble it
constexpr ULONG PAL_SINK_HEADROOM = 4;        // spare bytes before every buffer a sink gets
constexpr ULONG PAL_HCI_CMD_MAX = 3 + 255;
constexpr ULONG PAL_FRAME_HDR_LEN = 38;
constexpr ULONG PAL_OS_EVENT_LEN = 376;       // payload of an OS event or timer record
constexpr ULONG PAL_OS_EVENT_FRAME_MAX = 354; // EAPOL frame carried in such a record
constexpr ULONG PAL_RECORD_PAYLOAD_MAX = 388;
constexpr ULONG PAL_CHAN_MAX = 64;            // channel list entries, both bands together
constexpr ULONG PAL_MSGQ_COUNT = 70;

// PAL states.
enum : ULONG {
    PAL_STATE_INITIAL = 0,
    PAL_STATE_ATTACHED = 1,
    PAL_STATE_READY = 3,
    PAL_STATE_PORT_FAILED = 4,
    PAL_STATE_PORT_DELETE_FAILED = 5,
};

// Record kinds of the PAL's record queue.
enum : ULONG {
    PAL_REC_HCI_CMD = 0,
    PAL_REC_OS_EVENT = 1,
    PAL_REC_CONTROL = 2,
    PAL_REC_TIMER = 3,
};

// HCI status and reason codes the PAL answers with.
enum : UCHAR {
    HCI_SUCCESS = 0x00,
    HCI_ERR_UNKNOWN_COMMAND = 0x01,
    HCI_ERR_UNKNOWN_CONN_ID = 0x02,
    HCI_ERR_HW_FAILURE = 0x03,
    HCI_ERR_AUTH_FAILURE = 0x05,
    HCI_ERR_CONN_TIMEOUT = 0x08,
    HCI_ERR_CONN_LIMIT = 0x09,
    HCI_ERR_CONN_EXISTS = 0x0B,
    HCI_ERR_CMD_DISALLOWED = 0x0C,
    HCI_ERR_REJECTED_RESOURCES = 0x0D,
    HCI_ERR_ACCEPT_TIMEOUT = 0x10,
    HCI_ERR_INVALID_PARAMS = 0x12,
    HCI_ERR_LOCAL_HOST = 0x16,
    HCI_ERR_UNSPECIFIED = 0x1F,
    HCI_ERR_QOS_UNACCEPTABLE = 0x2C,
    HCI_ERR_QOS_REJECTED = 0x2D,
    HCI_ERR_NO_SUITABLE_CHANNEL = 0x39,
};

// HCI event codes.
enum : UCHAR {
    HCI_EV_CMD_COMPLETE = 0x0E,
    HCI_EV_CMD_STATUS = 0x0F,
    HCI_EV_FLUSH_OCCURRED = 0x11,
    HCI_EV_NUM_COMPLETED_PACKETS = 0x13,
    HCI_EV_ENHANCED_FLUSH_COMPLETE = 0x39,
    HCI_EV_PHY_LINK_COMPLETE = 0x40,
    HCI_EV_CHANNEL_SELECTED = 0x41,
    HCI_EV_DISCONN_PHY_LINK_COMPLETE = 0x42,
    HCI_EV_LOGICAL_LINK_COMPLETE = 0x45,
    HCI_EV_DISCONN_LOGICAL_LINK_COMPLETE = 0x46,
    HCI_EV_FLOW_SPEC_MODIFY_COMPLETE = 0x47,
    HCI_EV_NUM_COMPLETED_DATA_BLOCKS = 0x48,
    HCI_EV_SHORT_RANGE_MODE_CHANGE = 0x4C,
    HCI_EV_AMP_STATUS_CHANGE = 0x4D,
    HCI_EV_VENDOR = 0xFF,
};

// Physical-link events.
enum : UCHAR {
    PAL_EV_CREATE = 0,
    PAL_EV_ACCEPT = 1,
    PAL_EV_REMOTE_ASSOC = 2,
    PAL_EV_PEER_CONNECT_FAILED = 4,
    PAL_EV_CONN_TIMER = 5,
    PAL_EV_PEER_CONNECTED = 6,
    PAL_EV_M1_RECEIVED = 8,
    PAL_EV_M2_RECEIVED = 9,
    PAL_EV_M3_RECEIVED = 10,
    PAL_EV_M4_SENT = 11,
    PAL_EV_M4_RECEIVED = 12,
    PAL_EV_NET_STARTED = 13,
    PAL_EV_NET_STOPPED = 14,
    PAL_EV_NET_START_FAILED = 15,
    PAL_EV_DISCONNECT = 16,
    PAL_EV_LINK_LOST = 17,
    PAL_EV_RESENT = 19,
    PAL_EV_HANDSHAKE_FAILED = 20,
    PAL_EV_SUPERVISION_TIMEOUT = 21,
    PAL_EV_SUPERVISION_INTERVAL = 22,
};

// OS event codes (records of kind 1 and 3).
enum : UCHAR {
    PAL_OS_PORT_CREATED = 0,
    PAL_OS_PORT_DELETED = 1,
    PAL_OS_NET_STARTED = 3,
    PAL_OS_NET_START_FAILED = 4,
    PAL_OS_NET_STOPPED = 5,
    PAL_OS_CONN_TIMER = 7,
    PAL_OS_RESENT = 8,
    PAL_OS_GIVEN_UP = 9,
    PAL_OS_SUPERVISION_TIMEOUT = 10,
    PAL_OS_SUPERVISION_INTERVAL = 11,
    PAL_OS_PEER_LOST = 12,
    PAL_OS_PEER_RESULT = 13,
    PAL_OS_AMP_AVAILABLE = 16,
    PAL_OS_M4_SENT = 20,
    PAL_OS_M1_RECEIVED = 21,
    PAL_OS_M2_RECEIVED = 22,
    PAL_OS_M3_RECEIVED = 23,
    PAL_OS_M4_RECEIVED = 24,
    PAL_OS_AMP_UNAVAILABLE = 25,
    PAL_OS_AMP_SUSPENDED = 26,
    PAL_OS_AMP_RESUMED = 27,
};

// Offsets in an OS event record.
enum : ULONG {
    PAL_OSE_CODE = 0,
    PAL_OSE_FLAG = 1,
    PAL_OSE_PORT_ID = 4,
    PAL_OSE_REASON = 8,
    PAL_OSE_MAC = 10,
    PAL_OSE_FRAME_LEN = 18,
    PAL_OSE_FRAME = 20,
};

// Protocol identifiers of PAL frames.
enum : USHORT {
    PAL_PROTO_ACL = 1,
    PAL_PROTO_ACTIVITY = 2,
    PAL_PROTO_SECURITY = 3,
    PAL_PROTO_LSUP_REQ = 4,
    PAL_PROTO_LSUP_REPLY = 5,
};

// Frame tags handed back by the transmit completion.
constexpr ULONG PAL_TAG_PAL_FRAME = 0x80000000u;
constexpr ULONG PAL_TAG_LSUP = 0x00010000u;
constexpr ULONG PAL_TAG_ACTIVITY = 0x00020000u;
constexpr ULONG PAL_TAG_M1 = 0x00040000u;
constexpr ULONG PAL_TAG_M2 = 0x00080000u;
constexpr ULONG PAL_TAG_M3 = 0x00100000u;
constexpr ULONG PAL_TAG_M4 = 0x00200000u;

// Transmit priorities (802.1D user priorities).
constexpr UCHAR PAL_PRIO_BEST_EFFORT = 0;
constexpr UCHAR PAL_PRIO_GUARANTEED = 5;
constexpr UCHAR PAL_PRIO_GUARANTEED_LATENCY = 6;
constexpr UCHAR PAL_PRIO_SECURITY = 7;
constexpr UCHAR PAL_PRIO_SUPERVISION = 7;
constexpr UCHAR PAL_PRIO_ACTIVITY = 7;

// Timer ids.
enum : ULONG { PAL_TIMER_CONN = 0, PAL_TIMER_SECURITY = 1, PAL_TIMER_SUPERVISION = 2, PAL_TIMER_FLUSH = 3 };

// ---- Timers ------------------------------------------------------------------------------
typedef void (*pal_timer_fn)(PVOID context);

// One-shot timer on the PAL clock (worker cycles of 50 ms). A node that is
// not on the list has null links.
struct pal_timer {
    pal_timer *next;
    pal_timer *prev;
    PVOID context;
    pal_timer_fn callback;
    ULONG period;
    ULONGLONG start;
};

struct pal_timer_node {
    pal_timer timer;
    ULONG id;
};

struct pal_timer_list {
    pal_timer head; // sentinel of a circular list
    KSPIN_LOCK lock;
    ULONGLONG clock;
    UCHAR initialised;
};

// ---- Links -------------------------------------------------------------------------------
struct pal_flow_spec {
    UCHAR id;
    UCHAR service_type; // 1 best effort, 2 guaranteed
    USHORT max_sdu;
    ULONG sdu_inter_arrival;
    ULONG access_latency;
    ULONG flush_timeout;
};

struct pal_logical_link {
    USHORT handle; // (index << 8) | physical handle; 0 when free
    ULONG be_flush_timeout;
    USHORT failed_contact;
    pal_flow_spec tx_spec;
    pal_flow_spec rx_spec;
};

// Super states.
enum : UCHAR {
    PAL_SS_IDLE = 0,
    PAL_SS_STARTING = 1,
    PAL_SS_CONNECTING = 2,
    PAL_SS_SECURING = 3,
    PAL_SS_CONNECTED = 4,
    PAL_SS_DISCONNECTING = 5,
};

// Sub-states.
enum : UCHAR {
    PAL_SUB_NEW = 0,
    PAL_SUB_WAIT_ASSOC = 1,
    PAL_SUB_NET_START = 2,
    PAL_SUB_PEER_CONNECT = 4,
    PAL_SUB_ENDING = 5,
    PAL_SUB_WAIT_M1 = 6,
    PAL_SUB_SENT_M1 = 7,
    PAL_SUB_SENT_M2 = 8,
    PAL_SUB_SENT_M4 = 9,
    PAL_SUB_SENT_M3 = 10,
    PAL_SUB_CONNECTED = 11,
    PAL_SUB_NET_STOP = 12,
};

// Link flags.
constexpr ULONG PAL_LF_REPORT_FAILURE = 0x1;
constexpr ULONG PAL_LF_LOCAL_DISCONNECT = 0x2;
constexpr ULONG PAL_LF_SUPERVISION_TIMEOUT = 0x4;

struct pal_phy_link {
    pal_context *owner;
    UCHAR handle;
    UCHAR in_use;
    UCHAR initiator;
    UCHAR assoc[PAL_ASSOC_MAX];
    USHORT assoc_len;
    UCHAR sel_channel;
    UCHAR sel_class;
    const UCHAR *remote_addr; // value of the MAC address TLV inside assoc
    UCHAR super_state;
    UCHAR sub_state;
    UCHAR end_reason;
    UCHAR lsup_misses;
    UCHAR short_range_mode;
    ULONG flags;
    USHORT lsup_timeout;
    USHORT last_logical_handle;
    pal_logical_link logical[PAL_MAX_LOGICAL_LINKS];
    pal_timer_node conn_timer;
    pal_timer_node lsup_timer;
    pal_timer_node sec_timer;
    ULONGLONG rx_frames;
    UCHAR key_len;
    UCHAR key_type;
    UCHAR key[PAL_KEY_MAX];
    UCHAR replay_counter;
    UCHAR retry_mark;
    UCHAR kck[16];
    UCHAR kek[16];
    UCHAR tk[32];
    UCHAR group_key[32]; // drawn at random before the first message 3
    UCHAR group_key_set;
    UCHAR anonce[32];
    UCHAR snonce[32];
    UCHAR reg_domain;
    UCHAR reg_extra;
};

// ---- The OS shim's table ----------------------------------------------------------------
enum : int {
    PAL_OS_SLOT_SHUTDOWN = 0,
    PAL_OS_SLOT_CREATE_PORT = 1,
    PAL_OS_SLOT_DELETE_PORT = 2,
    PAL_OS_SLOT_PHY_TYPES = 3,      // arg: ULONG * PHY set
    PAL_OS_SLOT_LINK_SPEED = 4,     // arg: ULONG * total bandwidth, kbit/s
    PAL_OS_SLOT_CHANNEL_LIST = 6,   // rebuilds the local ASSOC through pal_assoc_set_local
    PAL_OS_SLOT_SHORT_RANGE = 7,    // arg: link
    PAL_OS_SLOT_START_NETWORK = 8,  // arg: link or null
    PAL_OS_SLOT_STOP_NETWORK = 9,   // arg: link or null
    PAL_OS_SLOT_REG_DOMAIN = 10,    // arg: pal_reg_query *
    PAL_OS_SLOT_RSN_IE = 11,        // arg: 22-byte buffer
    PAL_OS_SLOT_CHANNEL_CHECK = 12, // arg: link
    PAL_OS_SLOT_CONNECT_PEER = 13,  // arg: link
    PAL_OS_SLOT_REMOVE_PEER = 14,   // arg: link
    PAL_OS_SLOT_GET_BUFFER = 15,    // arg: pal_send_record *
    PAL_OS_SLOT_RETURN_BUFFER = 16, // arg: pal_send_record *
    PAL_OS_SLOT_KEEP_RECORD = 17,   // arg: pal_send_record *
    PAL_OS_SLOT_TRANSMIT = 18,      // arg: pal_send_record *
    PAL_OS_SLOT_ACTIVITY = 20,      // arg: the activity flag as a pointer-sized value
    PAL_OS_SLOT_SET_KEY = 21,       // arg: link
    PAL_OS_SLOT_RX_HANDLER = 22,    // arg: pal_rx_handler_t
    PAL_OS_SLOT_TXC_HANDLER = 23,   // arg: pal_txc_handler_t
    PAL_OS_SLOTS = 24,
};

// Each slot answers 0 when done, non-zero when it failed.
typedef UCHAR (*pal_os_op_t)(pal_context *ctx, PVOID arg);
struct pal_os_ops {
    pal_os_op_t slot[PAL_OS_SLOTS];
};

typedef LONG (*pal_rx_handler_t)(pal_context *ctx, UCHAR *frame, ULONG length);
typedef void (*pal_txc_handler_t)(pal_context *ctx, ULONG tag, UCHAR failed);

// Argument of slot 10: the country whose regulatory domain codes the shim
// stores into the link (2.4 GHz code, then the 5 GHz one).
struct pal_reg_query {
    pal_phy_link *link;
    UCHAR country[3];
};

// The message of the PAL message queue; slot 15 fills data and buffer.
struct pal_send_record {
    pal_context *ctx;
    pal_phy_link *link;
    ULONG tag;
    UCHAR *data;
    USHORT length;
    UCHAR priority;
    PVOID buffer;
};

// ---- Records of the record queue --------------------------------------------------------
struct pal_record {
    pal_record *next;
    UCHAR payload[PAL_RECORD_PAYLOAD_MAX];
    ULONG code;
    USHORT length;
    ULONG kind;
};

struct pal_record_queue {
    pal_record *head;
    pal_record **tail;
    UCHAR push_front;
};

// ---- The context ------------------------------------------------------------------------
struct pal_context {
    // owner
    PVOID adapter;
    PVOID os_binding; // first word: the NDIS handle of every PAL allocation
    // state
    ULONG state;
    // identity
    UCHAR own_addr[6];
    UCHAR country[3];
    UCHAR stack_link_open;
    USHORT flush_handle;
    USHORT seq;
    ULONG phy_set;
    ULONG amp_port_id;
    // settings
    ULONG preferred_channel;
    UCHAR quiet;
    char stack_device_name[40];
    UCHAR alt_interface;
    ULONG debug_flags;
    // activity
    UCHAR traffic_seen;
    UCHAR amp_net_active;
    UCHAR reset_pending;
    UCHAR stack_dereg_failed;
    // queues
    pal_record_queue records;
    pal_timer_list timers;
    KSPIN_LOCK record_lock;
    os_sync_object frame_lock;
    struct {
        pal_context *owner;
        os_mesg_queue_t queue;
        UCHAR enabled;
        UCHAR created;
    } msgq;
    // links
    pal_phy_link links[PAL_MAX_PHY_LINKS];
    // events
    ULONGLONG event_mask[2];
    pal_phy_link *local_link;
    // AMP info
    UCHAR amp_info[31];
    // version
    UCHAR hci_version;
    USHORT hci_revision;
    UCHAR pal_version;
    USHORT company_id;
    USHORT pal_subversion;
    // timeouts
    USHORT conn_accept_timeout;
    USHORT ll_accept_timeout;
    UCHAR flow_control_mode;
    UCHAR location[5];
    // flush
    pal_timer_node flush_timer;
    // the OS shim
    PVOID shim;
    pal_os_ops *os_ops;
};

// Offsets in the AMP info block.
enum : ULONG {
    PAL_AI_STATUS = 0,
    PAL_AI_AMP_STATUS = 1,
    PAL_AI_TOTAL_BW = 2,
    PAL_AI_MAX_GUARANTEED_BW = 6,
    PAL_AI_MIN_LATENCY = 10,
    PAL_AI_MAX_PDU = 14,
    PAL_AI_CONTROLLER_TYPE = 18,
    PAL_AI_PAL_CAPS = 19,
    PAL_AI_MAX_ASSOC_LEN = 21,
    PAL_AI_MAX_FLUSH_TIMEOUT = 23,
    PAL_AI_BE_FLUSH_TIMEOUT = 27,
};

// ---- Byte order helpers -------------------------------------------------------------------
inline USHORT pal_get_le16(const UCHAR *p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
inline ULONG pal_get_le32(const UCHAR *p)
{
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
           static_cast<ULONG>(p[3]) << 24;
}
inline void pal_put_le16(UCHAR *p, USHORT v)
{
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}
inline void pal_put_le32(UCHAR *p, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
}
inline USHORT pal_get_be16(const UCHAR *p) { return static_cast<USHORT>(p[0] << 8 | p[1]); }
inline void pal_put_be16(UCHAR *p, USHORT v)
{
    p[0] = static_cast<UCHAR>(v >> 8);
    p[1] = static_cast<UCHAR>(v);
}

// ---- Debug messages ------------------------------------------------------------------------
enum : int { PAL_DBG_GLOBAL = 0, PAL_DBG_ERTM = 1, PAL_DBG_AMP = 2, PAL_DBG_PAL = 3 };
extern int g_pal_debug_level;     // messages print at level 2 and above
extern ULONG g_pal_debug_modules; // bit per module
void pal_dbg(int module, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- Context, command dispatch ----------------------------------------------------------------
typedef void (*pal_hci_handler_t)(pal_context *ctx, const UCHAR *cmd, ULONG unused);
struct pal_hci_cmd_entry {
    USHORT opcode;
    pal_hci_handler_t handler;
    const char *name;
};
extern const pal_hci_cmd_entry pal_hci_cmd_table[36];

const pal_hci_cmd_entry *pal_hci_cmd_lookup(USHORT opcode);
// 0 for a known opcode (its handler ran), 1 for an unknown one (Command
// Status 0x01 sent); a command too short to carry an opcode gives 2 and no
// reply.
int pal_hci_dispatch(pal_context *ctx, const UCHAR *cmd, ULONG length);
UCHAR pal_attach(pal_context *ctx, PVOID driverObject);
void pal_amp_info_init(pal_context *ctx);
UCHAR pal_os_call(pal_context *ctx, int slot, PVOID arg);

// ---- Events ------------------------------------------------------------------------------------
typedef NTSTATUS (*pal_event_sink_t)(pal_context *ctx, UCHAR *event, ULONG length);
typedef NTSTATUS (*pal_acl_sink_t)(pal_context *ctx, UCHAR *packet, ULONG length);

void pal_set_event_sink(pal_event_sink_t hook);
void pal_set_acl_sink(pal_acl_sink_t hook);
pal_event_sink_t pal_get_event_sink();
pal_acl_sink_t pal_get_acl_sink();
void pal_set_event_mask(pal_context *ctx, int page, ULONG low, ULONG high);
// 1 when the event passed the masks (and went to the sink if there is one).
int pal_deliver_event(pal_context *ctx, UCHAR *event, ULONG length);
int pal_send_event(pal_context *ctx, UCHAR code, const UCHAR *params, ULONG n);
int pal_send_cmd_complete(pal_context *ctx, USHORT opcode, const UCHAR *ret, ULONG n);
int pal_send_cmd_status(pal_context *ctx, USHORT opcode, UCHAR status);
int pal_send_flush_occurred(pal_context *ctx, USHORT handle);
int pal_send_num_completed_packets(pal_context *ctx, USHORT handle, USHORT packets);
int pal_send_enhanced_flush_complete(pal_context *ctx, USHORT handle);
int pal_send_phy_link_complete(pal_context *ctx, UCHAR status, UCHAR handle);
int pal_send_channel_selected(pal_context *ctx, UCHAR handle);
int pal_send_disconn_phy_link_complete(pal_context *ctx, UCHAR status, UCHAR handle, UCHAR reason);
int pal_send_logical_link_complete(pal_context *ctx, UCHAR status, USHORT handle, UCHAR phy,
                                   UCHAR txFlowSpecId);
int pal_send_disconn_logical_link_complete(pal_context *ctx, UCHAR status, USHORT handle,
                                           UCHAR reason);
int pal_send_flow_spec_modify_complete(pal_context *ctx, UCHAR status, USHORT handle);
int pal_send_num_completed_data_blocks(pal_context *ctx, USHORT handle, USHORT packets,
                                       USHORT blocks);
int pal_send_short_range_mode_change(pal_context *ctx, UCHAR status, UCHAR handle, UCHAR mode);
int pal_send_amp_status_change(pal_context *ctx, UCHAR ampStatus);
int pal_send_vendor_event(pal_context *ctx, const UCHAR *params, ULONG n);

// ---- Links, AMP ASSOC, channels ----------------------------------------------------------------
pal_phy_link *pal_phy_link_alloc(pal_context *ctx, UCHAR handle);
pal_phy_link *pal_phy_link_find(pal_context *ctx, UCHAR handle);
pal_phy_link *pal_phy_link_find_by_addr(pal_context *ctx, const UCHAR *addr);
pal_phy_link *pal_phy_link_find_by_state(pal_context *ctx, UCHAR subState);
int pal_phy_link_handle_by_addr(pal_context *ctx, const UCHAR *addr, UCHAR *handle);
int pal_active_link_count(pal_context *ctx, UCHAR handle);
void pal_phy_link_free(pal_phy_link *link);
USHORT pal_logical_link_alloc(pal_phy_link *link, const pal_flow_spec *tx, const pal_flow_spec *rx);
pal_logical_link *pal_logical_link_find(pal_phy_link *link, USHORT handle);
void pal_logical_link_free(pal_phy_link *link, USHORT handle);
void pal_flow_spec_parse(const UCHAR *p, pal_flow_spec *fs);

UCHAR *pal_assoc_put_tlv(UCHAR *pos, UCHAR type, USHORT length, const UCHAR *value);
// The TLV (its type byte) whose whole value lies inside the first length
// bytes, or null.
const UCHAR *pal_assoc_find_tlv(const UCHAR *assoc, UCHAR type, ULONG length);
// 0 when written; 1 when the list does not fit the ASSOC buffer (the link
// keeps its ASSOC).
int pal_assoc_build(pal_context *ctx, pal_phy_link *link, ULONG listLength, const UCHAR *list);
int pal_assoc_set_local(pal_context *ctx, pal_phy_link *link, const UCHAR *list, ULONG listLength);
// The per-link ASSOC of a Read Local AMP ASSOC reply; returns its length.
ULONG pal_assoc_build_link_reply(pal_context *ctx, pal_phy_link *link, UCHAR *out, ULONG capacity);

struct pal_chan_entry {
    UCHAR channel;
    UCHAR rclass;
};
// Channels of a regulatory class, zero-filled; returns how many.
int pal_class_channels(UCHAR domain, UCHAR rclass, UCHAR out[13]);
void pal_chanlist_parse(const UCHAR *list, ULONG length, pal_chan_entry *band24, ULONG *n24,
                        pal_chan_entry *band5, ULONG *n5, UCHAR domain);
void pal_channel_select(pal_phy_link *local, pal_phy_link *remote);

// ---- Physical-link machine, OS events, timers ------------------------------------------------
int pal_phy_link_event(pal_phy_link *link, UCHAR event, const UCHAR *frame, ULONG length);
int pal_os_event(pal_context *ctx, UCHAR code, const UCHAR *payload);
void pal_phy_link_connected(pal_phy_link *link);
void pal_phy_link_disconnect(pal_phy_link *link, UCHAR reason);
void pal_phy_link_stop_amp(pal_phy_link *link, UCHAR reason);
void pal_phy_link_terminate(pal_phy_link *link, UCHAR reason);
// Posts an OS event record for a link's peer (kind 1 or 3).
ULONG pal_post_link_event(pal_phy_link *link, ULONG kind, UCHAR code, const UCHAR *frame,
                          ULONG length);

int pal_timer_list_init(pal_context *ctx);
int pal_timer_start(pal_context *ctx, ULONG periodMs, pal_timer_fn callback, PVOID context,
                    pal_timer_node *node);
void pal_timer_stop(pal_context *ctx, pal_timer_node *node);
int pal_timer_is_running(pal_context *ctx, pal_timer_node *node);
void pal_timer_tick(pal_timer_list *list);
// Starts (or restarts) the 1000 ms timer of an Enhanced Flush.
void pal_flush_timer_start(pal_context *ctx);

// ---- Key derivation, MIC, key wrap -------------------------------------------------------
struct pal_vec {
    const UCHAR *data;
    size_t length;
};
constexpr ULONG PAL_HMAC_MAX_ELEMENTS = 5;
int pal_md5_vector(size_t count, const pal_vec *elements, UCHAR out[16]);
int pal_sha1_vector(size_t count, const pal_vec *elements, UCHAR out[20]);
// 0 when written; -1 (nothing written) for more than five elements or a
// failure of the library.
int pal_hmac_md5_vector(const UCHAR *key, size_t keyLength, size_t count, const pal_vec *elements,
                        UCHAR out[16]);
int pal_hmac_md5(const UCHAR *key, size_t keyLength, const UCHAR *data, size_t length, UCHAR out[16]);
int pal_hmac_sha1_vector(const UCHAR *key, size_t keyLength, size_t count, const pal_vec *elements,
                         UCHAR out[20]);
int pal_hmac_sha1(const UCHAR *key, size_t keyLength, const UCHAR *data, size_t length,
                  UCHAR out[20]);
int pal_prf(const UCHAR *key, size_t keyLength, const char *label, const UCHAR *data,
            size_t dataLength, UCHAR *out, size_t outLength);
int pal_derive_ptk(const UCHAR *pmk, size_t pmkLength, const UCHAR *addr1, const UCHAR *addr2,
                   const UCHAR *nonce1, const UCHAR *nonce2, UCHAR *ptk, size_t ptkLength);
int pal_eapol_mic(const UCHAR *kck, int version, const UCHAR *frame, size_t length, UCHAR mic[16]);
int pal_key_wrap(const UCHAR *kek, size_t n, const UCHAR *plain, UCHAR *cipher);
int pal_key_unwrap(const UCHAR *kek, size_t n, const UCHAR *cipher, UCHAR *plain);

// ---- Data path, frames, supervision -----------------------------------------------------------
// 0 when the frame went to the message queue.
int create_80211_fr_and_send(pal_phy_link *link, const UCHAR *payload, ULONG length,
                             USHORT protocol, UCHAR priority, ULONG tag);
int pal_acl_from_host(pal_context *ctx, const UCHAR *packet, ULONG length);
LONG pal_rx_frame(pal_context *ctx, UCHAR *frame, ULONG length);
void pal_tx_complete(pal_context *ctx, ULONG tag, UCHAR failed);
void send_pal_link_supervision_tx(pal_phy_link *link, USHORT protocol);
void pal_lsup_timer_start(pal_phy_link *link);
void pal_send_activity_report(pal_context *ctx, pal_phy_link *link, UCHAR scheduleKnown,
                              UCHAR numReports, const UCHAR *reports);
int pal_msgq_create(pal_context *ctx);
void pal_msgq_enable(pal_context *ctx);
void pal_msgq_disable(pal_context *ctx);
void pal_msgq_drain(pal_context *ctx);
void pal_msgq_destroy(pal_context *ctx);
USHORT pal_test_link_open(pal_context *ctx, UCHAR handle);

// ---- 4-way handshake ------------------------------------------------------------------------
// EAPOL-Key field offsets.
enum : ULONG {
    EAPOL_VERSION = 0,
    EAPOL_TYPE = 1,
    EAPOL_BODY_LEN = 2,
    EAPOL_DESC_TYPE = 4,
    EAPOL_KEY_INFO = 5,
    EAPOL_KEY_LEN = 7,
    EAPOL_REPLAY = 9,
    EAPOL_REPLAY_LAST = 16,
    EAPOL_NONCE = 17,
    EAPOL_IV = 49,
    EAPOL_RSC = 65,
    EAPOL_MIC = 81,
    EAPOL_KEY_DATA_LEN = 97,
    EAPOL_KEY_DATA = 99,
};
constexpr ULONG PAL_M1_LEN = 103;
constexpr ULONG PAL_M2_LEN = 121;
constexpr ULONG PAL_M3_LEN = 171;
constexpr ULONG PAL_M4_LEN = 99;

int pal_eapol_send_m1(pal_phy_link *link);
int pal_eapol_answer_m1(pal_phy_link *link, const UCHAR *frame, ULONG length);
int pal_eapol_answer_m2(pal_phy_link *link, const UCHAR *frame, ULONG length);
int pal_eapol_answer_m3(pal_phy_link *link, const UCHAR *frame, ULONG length);
int pal_eapol_send_m3(pal_phy_link *link);
// 0 when the message 4 carries a valid MIC under the link's KCK.
int pal_eapol_check_m4(pal_phy_link *link, const UCHAR *frame, ULONG length);
// The OS event code the frame was posted as, or 0 when it was dropped.
UCHAR pal_eapol_classify(pal_phy_link *link, const UCHAR *frame, ULONG length);

// ---- Host glue this layer calls (its hosting builds them in full) --------------------------
ULONG MpPalQueueRecord(pal_context *ctx, ULONG kind, ULONG code, const void *payload, ULONG length);
void MpPalProcessRecord(pal_context *ctx);
UCHAR pal_os_ops_attach(pal_context *ctx);
ULONG BtKernAttach(pal_context *ctx, PVOID driverObject, ULONG registrationValue);
ULONG BtKernDeregister(pal_context *ctx);
void BtKernReregister(pal_context *ctx);
