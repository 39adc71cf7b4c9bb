// Control socket: the read-only status view that ostrelctl asks for, served
// by the main thread once start-up is complete. The queriers' tables come
// through their status channels; the bridges' flags and counters are read
// directly, being single words.
#pragma once

#include <cstddef>
#include <cstdint>

struct querier_channel;

// Descriptors the control socket may hold at once: the listening socket
// and its clients, with room to spare.
inline constexpr uint32_t ctl_descriptors = 16;

// Start-up, before detaching: the listening socket at path, replacing a
// stale socket file; a live one means another instance (fatal).
void ctl_open(const char *path);
// A reload of the configuration: its outcome into out, false when it failed.
using ctl_reload_fn = bool (*)(char *out, size_t room);
// The main thread's loop after start-up: serves the socket, when open,
// until a stop byte arrives on stop_fd (the signals' wake-up), asking the
// queriers through their channels (null: that querier does not run).
// The reload signal's byte, and the "reload" request, run `reload`, one at
// a time. Closes the socket and removes its file before it returns.
void ctl_run(int stop_fd, querier_channel *igmp, querier_channel *mld, ctl_reload_fn reload);
// During a reload: the queriers' channels from now on (one that starts gets
// its channel); the tables' copies and the answers grow once the reload
// has returned.
void ctl_update_queriers(querier_channel *igmp, querier_channel *mld);
// Removes the socket file when start-up fails after ctl_open.
void ctl_remove();
