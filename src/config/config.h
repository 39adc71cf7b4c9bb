// Configuration: the bridge records shared by the whole daemon, the file
// reader, interface lookup and validation, and the foreground listing.
#pragma once

#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/core.h"

struct ifaddrs;

enum interface_mode : uint32_t {
	mode_none = 0,
	mode_dynamic = 1,
	mode_static = 2,
	mode_forced = 3, // inbound only: dynamic, made permanent by a static outbound peer
};
// "none", "dynamic", "static", "forced"; "unknown" beyond.
const char *interface_mode_name(uint32_t mode);

enum querier_mode : uint32_t {
	querier_never = 0,
	querier_quick = 1,
	querier_delay = 2,
	querier_defer = 3,
};
// The word that -I and -M take ("quick"), and the listings' title ("Quick");
// "unknown" and "Unknown" beyond the modes.
const char *querier_mode_word(uint32_t mode);
const char *querier_mode_title(uint32_t mode);
bool parse_querier_mode(const char *word, uint32_t *mode);

extern uint32_t igmp_querier_mode;
extern uint32_t mld_querier_mode;

// Learned-group slots that every IGMP and MLD interface table gets beyond
// its bridge groups.
inline constexpr uint32_t group_list_headroom = 100;

// What a bridge interface's forwarding thread has done, for the operator.
// Written only by that thread (load, add, store: no locked instruction),
// read by any: relaxed words, so a reader may be a datagram behind.
struct bridge_counters {
	std::atomic<uint64_t> received;      // datagrams read from its socket
	std::atomic<uint64_t> sent;          // copies sent out of it
	std::atomic<uint64_t> drop_inactive; // arrived while it was not receiving
	std::atomic<uint64_t>
		drop_not_group; // addressed elsewhere: unicast, broadcast, another group
	std::atomic<uint64_t> drop_unknown; // arrival not told, not of the bridge, or truncated
	std::atomic<uint64_t> send_errors;  // copies out of it that a send lost
	// How much the offloads carry: datagrams received in coalesced buffers
	// of two or more, copies sent in segmented sends of two or more.
	std::atomic<uint64_t> coalesced;
	std::atomic<uint64_t> segmented;
};

struct bridge;

struct bridge_interface {
	bridge *owner; // records stay where they are allocated until freed
	int socket;
	uint32_t inbound_mode;
	uint32_t outbound_mode;
	// Single words, relaxed order is enough (a datagram handled during a
	// change may or may not be copied). Outbound: wanted, written by the
	// IGMP or MLD thread (main at start-up) and read by the forwarding
	// thread for every datagram. Inbound: joined on the current index and
	// usable, the forwarding thread's own (main's at start-up).
	std::atomic<uint32_t> inbound_active;
	std::atomic<uint32_t> outbound_active;
	char *name;    // the record's own copy
	uint32_t link; // the interface in the watch's table (link.h)
	// The interface's index: where the socket is bound, sends and joins.
	// Written by the forwarding thread when the interface is re-created,
	// read by it per datagram and by the status view.
	std::atomic<uint32_t> ifindex;
	// Up, with an address of the bridge's family: copies go out of it and
	// datagrams from it are taken. The forwarding thread's, as ifindex.
	std::atomic<uint32_t> link_usable{1};
	// The index the socket has joined the group on, 0 for none, and whether
	// leaving it failed and is to be tried again: the forwarding thread's
	// own after start-up.
	uint32_t joined_index;
	bool leave_pending;
	uint8_t ipv4_addr[4];
	uint8_t ipv6_addr[16];
	uint8_t ipv6_link_local_addr[16];
	uint8_t hwaddr[6];
	// The forwarding thread's own: counters, the send-error warnings, and
	// the datagram size from which runs are no longer offloaded (0: never
	// offloaded; lowered when the system refuses a run of that size, until
	// the monotonic time offload_retry_ms, as the refusal may pass).
	bridge_counters counters;
	log_limit send_limit;
	uint32_t offload_below;
	int64_t offload_retry_ms;
	// Failed joins, leaves and re-bindings of this interface's socket,
	// limited apart; logged by the socket's owner (main at start-up, then
	// the forwarding thread).
	log_limit join_limit, leave_limit, follow_limit;
};

// The pipe into a bridge's forwarding thread and the thread itself
// (bridge_internal.h).
struct bridge_pipe;
struct bridge_runner;

struct bridge {
	uint16_t family;              // AF_INET or AF_INET6
	uint16_t port;                // host order
	sockaddr_storage destination; // group and port; IPv6 scope set per send
	uint32_t destination_length;
	bridge_interface *interfaces;
	uint32_t interface_count;
	uint32_t line; // of its section's header, for messages
	// Requests for its forwarding thread, from once other threads may ask;
	// null before: the asking thread does the work itself.
	bridge_pipe *requests;
	bridge_runner *runner; // null while no thread runs
};

inline constexpr uint32_t config_max_interfaces = 64;
inline constexpr uint32_t config_max_list = 1024;
inline constexpr uint32_t config_line_size = 16384;

struct interface_definition {
	char *name;
	uint32_t ifindex;
	uint32_t inbound_mode;
	uint32_t outbound_mode;
	uint32_t has_ipv4;
	uint32_t has_ipv4_link_local;
	uint32_t has_ipv6;
	uint32_t has_ipv6_link_local;
	uint32_t has_ipv6_unique_local;
	uint8_t ipv4_addr[4];
	uint8_t ipv4_link_local_addr[4];
	uint8_t ipv6_addr[16];
	uint8_t ipv6_link_local_addr[16];
	uint8_t ipv6_unique_local_addr[16];
	uint8_t hwaddr[6];
};

struct bridge_definition {
	uint16_t port;
	uint32_t line; // of the section's header
	uint32_t has_ipv4_group;
	uint32_t has_ipv6_group;
	uint8_t ipv4_group[4];
	uint8_t ipv6_group[16];
	interface_definition interfaces[config_max_interfaces];
	uint32_t interface_count;
	uint32_t ipv4_inbound_count;
	uint32_t ipv4_outbound_count;
	uint32_t ipv6_inbound_count;
	uint32_t ipv6_outbound_count;
	interface_definition *last_ipv4_inbound;
	interface_definition *last_ipv6_inbound;
	interface_definition *last_ipv4_outbound;
	interface_definition *last_ipv6_outbound;
};

// The running bridges, each record allocated on its own so that a thread's
// pointer to it stays good while the table around it changes. The table
// itself is the main thread's.
extern bridge **bridges;
extern uint32_t bridge_count;
extern uint32_t bridge_capacity;

// Parse-time state.
extern uint32_t config_line;
extern ifaddrs *interface_address_list;

void config_read();
void config_dump();
interface_definition *config_find_interface(bridge_definition *def, const char *name);
// The addresses of the interface called `name` in an interface address
// list, chosen as for the configuration, into e (zeroed by the caller):
// the first IPv4 address, a link-local one only when there is no other;
// the first global IPv6 address, else a unique local one, else the
// link-local one. Gives the interface flags; *found: it has an entry.
unsigned config_interface_addresses(const ifaddrs *list, const char *name, interface_definition *e,
				    bool *found);
void config_end_section(bridge_definition *def);
void bridge_create(bridge_definition *def, int family);
// Splits a list value in place at its ","s; gives the element count (at
// least 1) or ends the process on an empty element or too many elements.
uint32_t config_split_list(char *value, char *elements[config_max_list]);
// Releases what config_read built or, cut short by log_fatal_hook, left
// open (file, interface address list, bridge table), for tests and fuzzing;
// the daemon reads once and never calls it. Frees the name copies too.
void config_reset();
// Frees one bridge record with its interfaces and their name copies.
void config_free_bridge(bridge *b);

// A re-read configuration against the running one. The same bridge has
// the same family, port and group; it is unchanged when its interfaces and
// their modes are the same, in the same order.
enum config_change_kind : uint32_t {
	config_unchanged,
	config_changed,
	config_added,
	config_removed,
};
struct config_change {
	uint32_t kind;
	bridge *running; // null for an added bridge
	bridge *read;    // null for a removed one
};
bool config_same_bridge(const bridge *a, const bridge *b);
// Per bridge read, in order, what it is to the running ones; then each
// running bridge that the file no longer has, removed. out has room for
// both counts together; the number of entries is returned.
uint32_t config_diff(bridge *const *running, uint32_t running_count, bridge *const *read,
		     uint32_t read_count, config_change *out);
// b's interface of that name, or null.
bridge_interface *bridge_interface_named(bridge *b, const char *name);
// "IPv4/5000 239.1.1.1", for the reload's lines.
const char *config_bridge_text(const bridge *b, char *buf, size_t room);

// The group of a bridge, 4 or 16 bytes, network order, inside destination.
const uint8_t *bridge_group(const bridge *b);
const char *bridge_family_name(const bridge *b); // "IPv4" or "IPv6"

// Platform seam: the 6-byte link-layer address of a link-level entry of the
// interface address list (AF_LINK on FreeBSD, AF_PACKET on Linux).
bool config_os_link_addr(const ifaddrs *ifa, uint8_t hw[6]);
