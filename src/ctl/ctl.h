// Control socket: the read-only status view that ostrelctl asks for, served
// by the main thread once start-up is complete. A querier's tables are read
// by its own thread only: each querier answers through a channel, a pair of
// pipes that hands a snapshot buffer back and forth, so no lock is needed.
#pragma once

#include <cstddef>
#include <cstdint>

// --- querier snapshots ------------------------------------------------------

// Times are milliseconds left, or -1 when no such timer is pending.
struct ctl_group {
	uint8_t address[16]; // 4 bytes used for IPv4
	bool bridge_group;   // configured on a bridge, else learned
	bool active;
	bool older_host;    // an IGMPv1 host or MLDv1 listener is present
	int64_t timeout_ms; // until the membership times out
};

struct ctl_querier_interface {
	const char *name;
	uint8_t address[16]; // own
	uint8_t querier[16]; // the current querier, own address when it is us
	bool querier_known;
	bool is_querier;
	uint32_t robustness;
	uint32_t query_interval_s;
	uint32_t response_interval_ms;
	int64_t next_query_ms;    // next general query while querier
	int64_t other_querier_ms; // other-querier-present timeout
	uint32_t startup_queries_left;
	uint32_t first_group; // its groups in ctl_status.groups
	uint32_t group_count;
};

struct ctl_status {
	int family; // AF_INET (IGMP) or AF_INET6 (MLD)
	ctl_querier_interface *interfaces;
	uint32_t interface_count;
	uint32_t interface_capacity;
	ctl_group *groups;
	uint32_t group_count;
	uint32_t group_capacity;
};

// Fills *status from the querier's own tables, on the querier's thread.
using ctl_fill = void (*)(ctl_status *status);

struct ctl_channel {
	int request[2]; // main writes a byte, the querier's event manager reads it
	int reply[2];   // the querier writes a byte when status is filled
	ctl_fill fill;
	ctl_status status; // owned by the querier between request and reply
	bool asked;        // main thread only: a request is out
};

// For a querier's set-up, with the capacities of its tables: a channel when
// the control socket is on, else null. The querier registers request[0]
// with its event manager and ctl_channel_serve as callback.
ctl_channel *ctl_channel_create(int family, uint32_t interfaces, uint32_t groups, ctl_fill fill);
void ctl_channel_serve(void *channel);
// For the fill functions: milliseconds until the pending timer (callback,
// arg) of e expires, -1 when there is none.
struct evm;
using evm_callback = void (*)(void *arg);
int64_t ctl_timer_left(const evm *e, evm_callback callback, const void *arg);

// The queriers' channels, null when a querier does not run.
extern ctl_channel *ctl_igmp_channel;
extern ctl_channel *ctl_mld_channel;

// --- the socket ---------------------------------------------------------------

inline constexpr uint32_t ctl_max_clients = 8;
inline constexpr size_t ctl_request_size = 64;  // a longer line is refused
inline constexpr uint32_t ctl_client_ms = 2000; // a client's whole exchange

// Start-up, before detaching: the listening socket at path, replacing a
// stale socket file; a live one means another instance (fatal).
void ctl_open(const char *path);
// The main thread's loop after start-up: serves the socket, when open,
// until a byte arrives on stop_fd (the stop signal's wake-up). Closes the
// socket and removes its file before it returns.
void ctl_run(int stop_fd);
// Removes the socket file when start-up fails after ctl_open.
void ctl_remove();

enum : uint32_t {
	ctl_show_bridges = 1,
	ctl_show_igmp = 2,
	ctl_show_mld = 4,
	ctl_show_all = 7,
};

// One request line, without its newline: "show WHAT" or "show WHAT json",
// WHAT one of bridges, igmp, mld, all. False for anything else.
bool ctl_parse_request(const char *line, size_t length, uint32_t *what, bool *json);

// The answer into out (at most room bytes, always terminated); its length.
// Bridges are read here, their flags and counters being single words.
size_t ctl_format(char *out, size_t room, uint32_t what, bool json, int64_t uptime_s,
		  const ctl_status *igmp, const ctl_status *mld);
// Room an answer may need for the daemon's tables, for the buffers
// allocated at start-up.
size_t ctl_answer_size(const ctl_status *igmp, const ctl_status *mld);
