// Control socket inside: the request parser and the answer formatter that
// the server, its tests and its fuzzer share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ctl/ctl.h"
#include "querier/querier_status.h"

inline constexpr uint32_t ctl_max_clients = 8;
inline constexpr size_t ctl_request_size = 64;       // a longer line is refused
inline constexpr uint32_t ctl_client_ms = 2000;      // a client's whole exchange
inline constexpr uint32_t ctl_querier_ms = 1000;     // a querier's time to answer
inline constexpr uint32_t ctl_accept_pause_ms = 200; // out of descriptors

enum : uint32_t {
	ctl_show_bridges = 1,
	ctl_show_igmp = 2,
	ctl_show_mld = 4,
	ctl_show_interfaces = 8,
	ctl_show_all = 15,
	ctl_reload = 16, // not a view: the configuration is read again
};

// One request line, without its newline: "show WHAT" or "show WHAT json",
// WHAT one of bridges, igmp, mld, interfaces, all; or "reload". False for
// anything else.
bool ctl_parse_request(const char *line, size_t length, uint32_t *what, bool *json);

// The answer into out (at most room bytes, always terminated); its length.
// The querier snapshots are null for a querier that does not run.
size_t ctl_format(char *out, size_t room, uint32_t what, bool json, int64_t uptime_s,
		  const querier_status *igmp, const querier_status *mld);
// Room an answer may need for the daemon's tables, for the buffers
// allocated at start-up.
size_t ctl_answer_size(const querier_status *igmp, const querier_status *mld);
