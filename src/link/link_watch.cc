// The interface watch on the main thread: the table of configured
// interfaces, the kernel's notifications and the looks at the interface
// list that they trigger.
//
// A notification only says which interface to look at, and what may have
// happened to it in between; the look reads the whole interface list, so
// that a burst of changes costs one look, and lost or garbled notifications
// cost nothing worse than a look at every interface. Each look hands over
// what changed, as whole states, to the forwarding and querier threads.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/core.h"
#include "evm/evm.h"
#include "link/link.h"
#include "link/link_os.h"

// A burst of notifications (an interface re-created sends a dozen) is
// looked at once, this long after its first.
static constexpr int64_t link_settle_ms = 50;
// The regular look at every interface, whatever was heard: lost
// notifications and failed joins are repaired at least this often.
static constexpr int64_t link_check_ms = 30000;
// A thread that could not take a change is asked again this soon.
static constexpr int64_t link_retry_ms = 100;
// A change is logged once the interface kept its state this long: an
// interface that goes down loses addresses a moment later, one that comes
// back gets them a moment later, and the operator reads one line for each.
static constexpr int64_t link_log_quiet_ms = 1000;

struct link_entry {
	char *name;                // as configured, for messages
	char sysname[IF_NAMESIZE]; // as the interface list names it
	link_state state;          // as last handed over
	uint64_t changes;
	uint32_t happened; // heard of since the last look
	bool undelivered;  // a thread could not take the last change
	link_state logged; // as the last log line told
	bool went_away;    // down or gone since that line
	int64_t log_at_ms; // when the next line is due, -1: none
	bool in_use;       // named by the configuration in force
};

static link_entry *links;
static uint32_t links_used, links_capacity;
static int watch_fd = -1;
static int64_t look_at_ms = -1; // the next look, -1: none due
static int64_t check_at_ms;     // the next regular look
static bool hand_all;           // every interface goes to the threads at the next look
static log_limit watch_limit;
static link_hand_over hand_over_to;
static bool watching; // link_start has run

// An entry that comes into use while the daemon runs starts from the
// interface as it is now, so that only later changes are logged.
static void link_refresh(link_entry *e)
{
	ifaddrs *list;
	if (getifaddrs(&list) != 0)
		return;
	link_read_state(list, e->sysname, &e->state);
	e->logged = e->state;
	e->went_away = false;
	e->log_at_ms = -1;
	e->happened = 0;
	freeifaddrs(list);
}

uint32_t link_register(const char *name, uint32_t index)
{
	for (uint32_t k = 0; k < links_used; k++) {
		if (strcmp(links[k].name, name) != 0)
			continue;
		if (!links[k].in_use && watching)
			link_refresh(&links[k]);
		links[k].in_use = true;
		return k;
	}
	if (links_used == links_capacity) {
		uint32_t cap = links_capacity == 0 ? 8 : links_capacity * 2;
		void *p = realloc(links, cap * sizeof(link_entry));
		if (p == nullptr)
			log_fatal("Cannot allocate memory: %s\n", errtext(errno).text);
		links = static_cast<link_entry *>(p);
		links_capacity = cap;
	}
	link_entry *e = &links[links_used];
	*e = link_entry{};
	e->name = strdup(name);
	if (e->name == nullptr)
		log_fatal("Cannot allocate memory: %s\n", errtext(errno).text);
	// On Linux a name may be an alternative one, which the interface list
	// never shows: it is matched by the name of its index at start-up.
	if (if_indextoname(index, e->sysname) == nullptr)
		snprintf(e->sysname, sizeof e->sysname, "%s", name);
	e->state.index = index;
	e->log_at_ms = -1;
	e->in_use = true;
	if (watching)
		link_refresh(e);
	return links_used++;
}

void link_unuse_all()
{
	for (uint32_t k = 0; k < links_used; k++)
		links[k].in_use = false;
}

uint32_t link_count() { return links_used; }

link_view link_get(uint32_t link)
{
	const link_entry *e = &links[link];
	return link_view{e->name, e->state, e->changes, e->in_use};
}

void link_open()
{
	int err = link_os_open(&watch_fd);
	if (err != 0)
		log_fatal("Cannot watch the interfaces: %s\n", errtext(err).text);
}

static void look_soon(int64_t delay_ms)
{
	int64_t at = evm_now_ms() + delay_ms;
	if (look_at_ms < 0 || at < look_at_ms)
		look_at_ms = at;
}

void link_hand_all()
{
	hand_all = true;
	look_soon(0);
}

void link_start()
{
	if (watch_fd < 0)
		return;
	ifaddrs *list;
	if (getifaddrs(&list) == 0) {
		for (uint32_t k = 0; k < links_used; k++) {
			link_read_state(list, links[k].sysname, &links[k].state);
			links[k].logged = links[k].state;
		}
		freeifaddrs(list);
	}
	hand_all = true;
	look_soon(0);
	check_at_ms = evm_now_ms() + link_check_ms;
	watching = true;
}

int link_fd() { return watch_fd; }

int link_wait_ms()
{
	if (watch_fd < 0)
		return -1;
	int64_t at = look_at_ms >= 0 && look_at_ms < check_at_ms ? look_at_ms : check_at_ms;
	for (uint32_t k = 0; k < links_used; k++)
		if (links[k].log_at_ms >= 0 && links[k].log_at_ms < at)
			at = links[k].log_at_ms;
	int64_t wait = at - evm_now_ms();
	return wait < 0 ? 0 : (int)wait;
}

static uint32_t happened_of(const link_event &e)
{
	switch (e.kind) {
	case link_event_link_gone:
		return link_renew_ipv4 | link_renew_ipv6 | link_bounced;
	case link_event_link: {
		uint32_t h = 0;
		if (!e.admin_up || !e.carrier)
			h |= link_renew_ipv4 | link_renew_ipv6 | link_bounced;
		// Below the IPv6 minimum the kernel drops the interface's IPv6
		// configuration, its memberships with it.
		if (e.mtu != 0 && e.mtu < 1280)
			h |= link_renew_ipv6;
		return h;
	}
	case link_event_address_gone:
		return e.family == AF_INET    ? link_renew_ipv4
		       : e.family == AF_INET6 ? link_renew_ipv6
					      : link_renew_ipv4 | link_renew_ipv6;
	default:
		return 0;
	}
}

void link_note(const link_event &e)
{
	bool named =
		(e.kind == link_event_link || e.kind == link_event_link_gone) && e.name[0] != '\0';
	for (uint32_t k = 0; k < links_used; k++) {
		link_entry *x = &links[k];
		bool ours = (x->state.index != 0 && x->state.index == e.index) ||
			    (named && strncmp(x->sysname, e.name, sizeof e.name) == 0);
		if (!ours)
			continue;
		x->happened |= happened_of(e);
		look_soon(link_settle_ms);
	}
}

void link_note_all(uint32_t happened)
{
	for (uint32_t k = 0; k < links_used; k++)
		links[k].happened |= happened;
	look_soon(link_settle_ms);
}

void link_hand_to(link_hand_over hand_over) { hand_over_to = hand_over; }

// Each thread applies the whole state and does only what differs from its
// own.
static bool hand_over(uint32_t link, link_entry *x)
{
	if (hand_over_to == nullptr)
		return true;
	link_change c{};
	c.link = link;
	c.happened = x->happened;
	c.state = x->state;
	return hand_over_to(&c);
}

void link_look()
{
	look_at_ms = -1;
	ifaddrs *list;
	if (getifaddrs(&list) != 0) {
		log_warn_limited(&watch_limit, "Cannot read the interface list: %s\n",
				 errtext(errno).text);
		look_soon(1000);
		return;
	}
	bool retry = false;
	for (uint32_t k = 0; k < links_used; k++) {
		link_entry *x = &links[k];
		if (!x->in_use)
			continue;
		link_state now;
		link_read_state(list, x->sysname, &now);
		bool changed = link_compare(x->state, now) != 0;
		if (changed) {
			if (!link_is_up(now) || now.index != x->state.index)
				x->went_away = true;
			x->state = now;
			x->log_at_ms = evm_now_ms() + link_log_quiet_ms;
		}
		if (!changed && x->happened == 0 && !x->undelivered && !hand_all)
			continue;
		// What happened is kept until every thread took it.
		x->undelivered = !hand_over(k, x);
		if (x->undelivered)
			retry = true;
		else
			x->happened = 0;
	}
	freeifaddrs(list);
	hand_all = false;
	if (retry)
		look_soon(link_retry_ms);
}

// A read of the notification socket: at most this many per turn of the
// main loop, so that a storm leaves room for the control socket.
static constexpr int link_reads_per_run = 64;

static void read_notifications()
{
	alignas(8) uint8_t buf[16384];
	link_event events[256];
	for (int n = 0; n < link_reads_per_run; n++) {
		ssize_t got = recv(watch_fd, buf, sizeof buf, MSG_DONTWAIT);
		if (got < 0 && errno == ENOBUFS) {
			// Notifications were lost: any interface may have changed and
			// dropped memberships in between.
			link_note_all(link_renew_ipv4 | link_renew_ipv6);
			continue;
		}
		if (got <= 0)
			return;
		bool malformed;
		size_t count = link_os_parse(std::span<const uint8_t>(buf, (size_t)got), events,
					     sizeof events / sizeof events[0], &malformed);
		for (size_t k = 0; k < count; k++)
			link_note(events[k]);
		if (malformed)
			link_note_all(0);
	}
}

// The lines of the interfaces that kept their state long enough.
static void log_changes(int64_t now_ms)
{
	for (uint32_t k = 0; k < links_used; k++) {
		link_entry *x = &links[k];
		if (x->log_at_ms < 0 || now_ms < x->log_at_ms || !x->in_use)
			continue;
		x->log_at_ms = -1;
		// Down and up again between two lines tells as much as a change.
		bool returned = x->went_away && link_is_up(x->state) && link_is_up(x->logged);
		if (link_compare(x->logged, x->state) == 0 && !returned)
			continue;
		char line[256];
		link_describe(line, sizeof line, x->name, x->logged, x->state, x->went_away);
		log_warn("%s\n", line);
		x->changes++;
		x->logged = x->state;
		x->went_away = false;
	}
}

void link_run(bool readable)
{
	if (watch_fd < 0)
		return;
	if (readable)
		read_notifications();
	int64_t now = evm_now_ms();
	if (now >= check_at_ms) {
		hand_all = true;
		look_at_ms = now;
		check_at_ms = now + link_check_ms;
	}
	if (look_at_ms >= 0 && now >= look_at_ms)
		link_look();
	log_changes(now);
}

void link_reset()
{
	for (uint32_t k = 0; k < links_used; k++)
		free(links[k].name);
	free(links);
	links = nullptr;
	links_used = links_capacity = 0;
	if (watch_fd >= 0)
		(void)close(watch_fd);
	watch_fd = -1;
	look_at_ms = -1;
	check_at_ms = 0;
	hand_all = false;
	watching = false;
}

void link_set_state(uint32_t link, const link_state &s, uint64_t changes)
{
	links[link].state = s;
	links[link].changes = changes;
}
