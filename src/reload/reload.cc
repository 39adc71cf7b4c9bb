// A reload in two halves. The first may fail and changes nothing: the file
// is read into a table of its own with the checks of a start, the querier
// tables of the result are registered with theirs, and the sockets of new
// interfaces are opened. The second cannot fail (short of memory): changed
// and removed bridges' threads stop, changed bridges' new records take over
// what stays, new threads start, the queriers adopt their tables, and only
// then is anything of the old configuration freed.
//
// The start-up code ends the process on an error; here its log_fatal is
// caught instead (core.h), which that code allows: it holds nothing with a
// destructor. What the first half built is kept in file statics, so that
// the cleanup after a caught error sees all of it.
#include "reload/reload.h"

#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "bridge/bridge.h"
#include "config/config.h"
#include "core/core.h"
#include "ctl/ctl.h"
#include "igmp/igmp.h"
#include "link/link.h"
#include "mld/mld.h"

// Distinct interface names of one family's dynamic outbound interfaces: each
// gets one capture, however many bridges it serves.
static uint32_t querier_interfaces(bridge *const *table, uint32_t count, int family)
{
	uint32_t n = 0;
	for (uint32_t b = 0; b < count; b++) {
		const bridge *x = table[b];
		if (x->family != family)
			continue;
		for (uint32_t k = 0; k < x->interface_count; k++) {
			const char *name = x->interfaces[k].name;
			if (x->interfaces[k].outbound_mode != mode_dynamic)
				continue;
			bool seen = false;
			for (uint32_t m = 0; m < b && !seen; m++) {
				const bridge *o = table[m];
				for (uint32_t j = 0; j < o->interface_count && !seen; j++)
					seen = o->family == family &&
					       o->interfaces[j].outbound_mode == mode_dynamic &&
					       strcmp(o->interfaces[j].name, name) == 0;
			}
			n += seen ? 0 : 1;
		}
	}
	return n;
}

// A socket per bridge interface, an event manager and a request pipe per
// bridge; per querier a capture per interface, an event manager and five
// pipes (status, inbox, reload); the control socket; the interface watch;
// standard streams, pipes of start-up, pid file, configuration file,
// interface list, system log and the libraries' own. A reload that changes
// bridges holds the sockets of both tables for a moment.
uint64_t reload_descriptors_needed(bridge *const *table, uint32_t count)
{
	uint64_t n = 32 + ctl_descriptors + 1;
	for (uint32_t k = 0; k < count; k++)
		n += table[k]->interface_count + 1 + 2;
	for (int family : {AF_INET, AF_INET6}) {
		uint32_t captures = querier_interfaces(table, count, family);
		if (captures > 0)
			n += captures + 1 + 10;
	}
	return n;
}

void reload_raise_descriptor_limit(uint64_t needed)
{
	rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
		log_fatal("getrlimit failed: %s\n", errtext(errno).text);
	if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= needed)
		return;
	if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < needed)
		log_fatal(
			"The configuration needs %llu file descriptors, more than the hard limit of %llu\n",
			(unsigned long long)needed, (unsigned long long)rl.rlim_max);
	rl.rlim_cur = needed;
	if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
		log_fatal("setrlimit to %llu file descriptors failed: %s\n",
			  (unsigned long long)needed, errtext(errno).text);
}

// What the first half built.
static struct {
	bridge **read; // the bridges of the file, as read
	uint32_t read_count;
	config_change *changes;
	uint32_t change_count;
	bridge **next; // the table once applied: running records where unchanged
	igmp_plan *igmp;
	mld_plan *mld;
} pending;

// The file into pending.read, through the reader of a start, which fills
// the daemon's table: the running one is set aside meanwhile.
static void read_file()
{
	bridge **running = bridges;
	uint32_t count = bridge_count, capacity = bridge_capacity;
	bridges = nullptr;
	bridge_count = bridge_capacity = 0;
	log_catcher *outer = log_fatal_catcher;
	log_catcher c;
	if (setjmp(c.jump) == 0) {
		log_fatal_catcher = &c;
		config_read();
		log_fatal_catcher = outer;
	} else {
		config_reset();
		bridges = running;
		bridge_count = count;
		bridge_capacity = capacity;
		log_fatal_catcher = outer;
		log_fatal("%s\n", c.text);
	}
	pending.read = bridges;
	pending.read_count = bridge_count;
	bridges = running;
	bridge_count = count;
	bridge_capacity = capacity;
}

// The first half, under a catcher; every step may end in log_fatal.
static void prepare()
{
	read_file();
	uint32_t room = pending.read_count + bridge_count;
	pending.changes = static_cast<config_change *>(calloc(room, sizeof(config_change)));
	pending.next = static_cast<bridge **>(calloc(pending.read_count, sizeof(bridge *)));
	if (pending.changes == nullptr || pending.next == nullptr)
		log_fatal("Cannot allocate memory: %s\n", errtext(errno).text);
	pending.change_count = config_diff(bridges, bridge_count, pending.read, pending.read_count,
					   pending.changes);
	for (uint32_t k = 0; k < pending.read_count; k++) {
		const config_change &c = pending.changes[k];
		pending.next[k] = c.kind == config_unchanged ? c.running : c.read;
	}
	// The sockets and pipes of changed and removed bridges stay open until
	// the new ones run.
	uint64_t leaving = 0;
	for (uint32_t k = 0; k < pending.change_count; k++) {
		const config_change &c = pending.changes[k];
		if (c.kind == config_changed || c.kind == config_removed)
			leaving += c.running->interface_count + 2;
	}
	reload_raise_descriptor_limit(reload_descriptors_needed(pending.next, pending.read_count) +
				      leaving);
	pending.igmp = igmp_plan_create();
	pending.mld = mld_plan_create();
	igmp_plan_register(pending.igmp, pending.next, pending.read_count);
	mld_plan_register(pending.mld, pending.next, pending.read_count);
	// New sockets last: what is kept of a changed bridge is taken over.
	for (uint32_t k = 0; k < pending.read_count; k++) {
		const config_change &c = pending.changes[k];
		if (c.kind != config_added && c.kind != config_changed)
			continue;
		for (uint32_t i = 0; i < c.read->interface_count; i++) {
			bridge_interface *bi = &c.read->interfaces[i];
			if (c.kind == config_changed &&
			    bridge_interface_named(c.running, bi->name) != nullptr)
				continue;
			bridge_open_socket(c.read, bi);
		}
	}
}

static void close_sockets(bridge *b)
{
	for (uint32_t k = 0; k < b->interface_count; k++)
		if (b->interfaces[k].socket >= 0) {
			(void)close(b->interfaces[k].socket);
			b->interfaces[k].socket = -1;
		}
}

// After a failed first half: everything it built goes, sockets included.
static void discard()
{
	for (uint32_t k = 0; k < pending.read_count; k++) {
		close_sockets(pending.read[k]);
		config_free_bridge(pending.read[k]);
	}
	free(pending.read);
	free(pending.changes);
	free(pending.next);
	igmp_plan_free(pending.igmp);
	mld_plan_free(pending.mld);
	pending = {};
}

static bool is(const config_change &c, uint32_t kind) { return c.kind == kind; }

// The second half.
static void apply()
{
	for (uint32_t k = 0; k < pending.change_count; k++) {
		const config_change &c = pending.changes[k];
		if (is(c, config_changed) || is(c, config_removed))
			bridge_stop(c.running);
		if (is(c, config_changed))
			bridge_take_over(c.read, c.running);
	}
	// A running record keeps its numbers (the same name has the same one):
	// its thread reads them.
	link_unuse_all();
	for (uint32_t k = 0; k < pending.read_count; k++) {
		bridge *b = pending.next[k];
		bool fresh = !is(pending.changes[k], config_unchanged);
		for (uint32_t i = 0; i < b->interface_count; i++) {
			bridge_interface *bi = &b->interfaces[i];
			uint32_t link = link_register(bi->name, bi->ifindex);
			if (fresh)
				bi->link = link;
		}
	}
	for (uint32_t k = 0; k < pending.read_count; k++) {
		const config_change &c = pending.changes[k];
		if (is(c, config_unchanged))
			continue;
		// As at start-up: main makes the state, then the thread owns it.
		bridge_switch_on_static(c.read);
		bridge_launch(c.read);
	}
	free(bridges);
	bridges = pending.next;
	bridge_count = bridge_capacity = pending.read_count;
	// The queriers stop holding the old records before they are freed.
	igmp_reload(pending.igmp);
	mld_reload(pending.mld);
	for (uint32_t k = 0; k < pending.change_count; k++) {
		const config_change &c = pending.changes[k];
		if (is(c, config_changed) || is(c, config_removed))
			bridge_release(c.running);
		if (is(c, config_unchanged))
			config_free_bridge(c.read);
	}
	free(pending.read);
	free(pending.changes);
	pending = {};
	// The new records learn their interfaces' state of now.
	link_hand_all();
	ctl_update_queriers(igmp_status_channel(), mld_status_channel());
}

// Appends a line to the outcome and logs it.
[[gnu::format(printf, 4, 5)]] static void say(char *out, size_t room, size_t *used, const char *fmt,
					      ...)
{
	char line[1024];
	va_list ap;
	va_start(ap, fmt);
	(void)vsnprintf(line, sizeof line, fmt, ap);
	va_end(ap);
	log_warn("%s\n", line);
	if (*used < room) {
		int n = snprintf(out + *used, room - *used, "%s\n", line);
		if (n > 0)
			*used += (size_t)n < room - *used ? (size_t)n : room - *used - 1;
	}
}

bool reload_run(char *out, size_t room)
{
	size_t used = 0;
	if (room > 0)
		out[0] = '\0';
	log_catcher c;
	if (setjmp(c.jump) != 0) {
		discard();
		say(out, room, &used, "Reload failed, configuration kept: %s", c.text);
		return false;
	}
	log_fatal_catcher = &c;
	prepare();
	log_fatal_catcher = nullptr;

	uint32_t counts[4] = {};
	static const char *const words[] = {"unchanged", "changed", "added", "removed"};
	for (uint32_t k = 0; k < pending.change_count; k++) {
		const config_change &x = pending.changes[k];
		counts[x.kind]++;
		if (x.kind == config_unchanged)
			continue;
		char text[80];
		say(out, room, &used, "Reload: %s bridge %s", words[x.kind],
		    config_bridge_text(x.read != nullptr ? x.read : x.running, text, sizeof text));
	}
	apply();
	say(out, room, &used,
	    "Configuration reloaded: %u added, %u removed, %u changed, %u unchanged",
	    counts[config_added], counts[config_removed], counts[config_changed],
	    counts[config_unchanged]);
	if (foreground)
		config_dump();
	return true;
}
