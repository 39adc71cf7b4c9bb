// Following the interfaces: every interface named in the configuration is
// watched while the daemon runs, through the kernel's notifications and a
// regular full comparison. Interfaces are known by name: the same name with
// a new index is the same configured interface, re-created. What changed is
// handed, as the whole new state, to the threads that own what depends on
// the interface (the forwarding threads' sockets, the queriers' captures),
// which apply it themselves.
//
// The watch and its table belong to the main thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct ifaddrs;

enum : uint32_t {
	link_admin_up = 1, // set up by the operator (IFF_UP)
	link_carrier = 2,  // and the link beneath it is there
	link_has_ipv4 = 4, // ipv4 holds its address
	link_has_ipv6 = 8, // ipv6 holds its address (a link-local one at least)
	link_has_link_local = 16,
	link_has_hwaddr = 32,
};

// An interface as the kernel has it, its addresses chosen as at start-up:
// the first IPv4 address that is not link-local, else a link-local one; the
// first global IPv6 address, else a unique local one, else the link-local.
struct link_state {
	uint32_t index; // 0: absent
	uint32_t flags;
	uint8_t ipv4[4];
	uint8_t ipv6[16];
	uint8_t ipv6_link_local[16];
	uint8_t hwaddr[6];
};

inline bool link_is_up(const link_state &s)
{
	return s.index != 0 &&
	       (s.flags & (link_admin_up | link_carrier)) == (link_admin_up | link_carrier);
}

// Whether traffic of a family may use the interface: up, with an address of
// that family to send from.
inline bool link_usable(const link_state &s, bool ipv6)
{
	return link_is_up(s) && (s.flags & (ipv6 ? link_has_ipv6 : link_has_ipv4)) != 0;
}

// What happened to an interface beyond what its new state shows, because it
// may have come and gone between two looks: its group memberships may be
// lost (the kernel drops them when the interface or, for IPv6, its address
// configuration goes) and must be made again; it went down or away.
enum : uint32_t {
	link_renew_ipv4 = 1,
	link_renew_ipv6 = 2,
	link_bounced = 4,
};

// The whole new state of one configured interface, as handed to a thread.
// Small enough for one atomic pipe write.
struct link_change {
	uint32_t link; // its number in the table
	uint32_t happened;
	link_state state;
};

// --- the table (main thread) ------------------------------------------------

// Start-up: the interface called `name` in the configuration, whose index at
// start-up was `index`; its number. The same name always gives the same
// number. Registered while the daemon runs (a reload), an interface starts
// from its state of now.
uint32_t link_register(const char *name, uint32_t index);
// A reload: no entry is in use until registered again. Entries out of use
// are neither looked at nor shown, and keep their number.
void link_unuse_all();
// Every interface in use goes to the threads at the next turn of the loop,
// as after start-up.
void link_hand_all();
uint32_t link_count();

// What the status view shows of one interface.
struct link_view {
	const char *name;
	link_state state;
	uint64_t changes; // changes logged since start-up
	bool in_use;
};
link_view link_get(uint32_t link);

// "up", "down" or "absent".
const char *link_state_word(const link_state &s);

// Start-up, as root, before the configuration is read: the notification
// socket, so that no change after the look-up is missed. Fatal on failure.
void link_open();
// Who hears of changed interfaces: every thread that has something on the
// interface, each applying the whole state. False when one of them could
// not take it now (it is handed over again soon). Set at start-up.
using link_hand_over = bool (*)(const link_change *c);
void link_hand_to(link_hand_over hand_over);
// Start-up, once the threads that get changes are set up: the table's
// first look at the interfaces. Every interface is handed over at the
// first turn of the main loop, in case it changed since the look-up.
void link_start();
// The main loop's part: the descriptor to wait for (-1: none), the time
// until the watch wants to run again (-1: none), and its run, told whether
// the descriptor is readable.
int link_fd();
int link_wait_ms();
void link_run(bool readable);

// Releases the table, for tests.
void link_reset();
// For tests: an interface's state and count of changes, as if looked at.
void link_set_state(uint32_t link, const link_state &s, uint64_t changes);

// --- the pieces, for the tests ----------------------------------------------

// The state of the interface called `name` in an interface address list.
void link_read_state(const ifaddrs *list, const char *name, link_state *out);

// What differs between two states of one interface, for the log and for
// whether the threads must hear of it.
enum : uint32_t {
	link_diff_index = 1,
	link_diff_up = 2,
	link_diff_ipv4 = 4,
	link_diff_ipv6 = 8,
	link_diff_hwaddr = 16,
};
uint32_t link_compare(const link_state &was, const link_state &now);

// The log line (without newline) of the changes from `was`, the state the
// last line told, to `now`; went_away: it was down or gone in between.
void link_describe(char *buf, size_t room, const char *name, const link_state &was,
		   const link_state &now, bool went_away);

// What one kernel notification says. Parsed per system (link_os.h).
enum link_event_kind : uint32_t {
	link_event_link,         // an interface appeared or changed
	link_event_link_gone,    // an interface went away
	link_event_address,      // an address was added
	link_event_address_gone, // an address was removed
};
struct link_event {
	uint32_t kind;
	uint32_t index;
	bool admin_up, carrier; // links
	uint32_t mtu;           // links: 0 when not told
	int family;             // addresses: AF_INET, AF_INET6, 0 when not told
	char name[16];          // links: "" when not told
};

// Marks the interfaces an event concerns for the next look, with what may
// have happened to them; unknown interfaces are left alone.
void link_note(const link_event &e);
// Every interface is looked at again, as after lost notifications.
void link_note_all(uint32_t happened);
// The next look: reads the interface list, logs and hands over what changed.
void link_look();
