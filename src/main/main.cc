// ostrel: the fixed start-up sequence, then the control socket until SIGINT
// or SIGTERM. Each step below is one stage of the start, in order.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "bridge/bridge.h"
#include "config/config.h"
#include "core/core.h"
#include "ctl/ctl.h"
#include "igmp/igmp.h"
#include "link/link.h"
#include "mld/mld.h"

// Options end at the first argument that is not one, as with the BSD
// getopt; glibc's would go on past it and permute unless told by "+".
#ifdef __GLIBC__
static const char option_string[] = "+hfstc:p:S:I:M:D:";
#else
static const char option_string[] = "hfstc:p:S:I:M:D:";
#endif

static void read_options(int argc, char **argv)
{
	int c;
	while ((c = getopt(argc, argv, option_string)) != -1) {
		switch (c) {
		case 'f':
			foreground = true;
			break;
		case 's':
			use_syslog = true;
			break;
		case 't':
			config_check = true;
			break;
		case 'c':
			config_file = optarg;
			break;
		case 'p':
			pid_file = optarg;
			break;
		case 'S':
			control_path = optarg;
			break;
		case 'I':
		case 'M':
			if (!parse_querier_mode(optarg, c == 'I' ? &igmp_querier_mode
								 : &mld_querier_mode)) {
				// Written directly, also with -s; the text names IGMP for both.
				fprintf(stderr, "Unknown IGMP querier mode \"%s\"\n", optarg);
				print_usage();
			}
			break;
		case 'D':
			debug_level = parse_debug_level(optarg);
			break;
		default: // -h, an unknown option or a missing argument
			print_usage();
		}
	}
}

// Set once start-up is complete; read by the exit handler, which may run
// on any thread that ends the process.
static std::atomic<bool> started;

// A start that fails leaves no process id file behind that it made or
// wrote, naming a process that is gone; one it found stays as it was.
static void remove_files_unless_started()
{
	if (started.load(std::memory_order_acquire))
		return;
	if (pid_file != nullptr)
		pidfile_remove(pid_file);
	ctl_remove();
}

// The parent stays until the child has finished start-up, so that the
// command's status tells how it went: 0 once the daemon runs, 1 when a later
// step failed, the child's message then already written where the log goes.
// Returns, in the child, the pipe on which to say that start-up is complete.
static int detach()
{
	int ready[2];
	if (pipe(ready) < 0)
		log_fatal("pipe failed: %s\n", errtext(errno).text);
	pid_t pid = fork();
	if (pid < 0)
		log_fatal("fork failed: %s\n", errtext(errno).text);
	if (pid > 0) {
		// One byte when the daemon runs; end of file when the child ended.
		(void)close(ready[1]);
		char c;
		ssize_t n;
		do
			n = read(ready[0], &c, 1);
		while (n < 0 && errno == EINTR);
		_exit(n == 1 ? 0 : 1);
	}
	(void)close(ready[0]);
	(void)setsid();
	return ready[1];
}

// Standard error piped to a program that exits must cost log lines, not
// the daemon: a failed write then just loses its line.
static void ignore_sigpipe()
{
	struct sigaction ignore {
	};
	ignore.sa_handler = SIG_IGN;
	sigemptyset(&ignore.sa_mask);
	(void)sigaction(SIGPIPE, &ignore, nullptr);
}

// Hands every dynamic outbound bridge interface to the IGMP or MLD querier,
// in bridge and interface order. Also the last check of ostrel -t, which
// opens nothing: an IPv6 one without a link-local address fails here.
static void register_queriers()
{
	for (uint32_t n = 0; n < bridge_count; n++) {
		bridge *b = bridges[n];
		for (uint32_t k = 0; k < b->interface_count; k++) {
			bridge_interface *bi = &b->interfaces[k];
			if (bi->outbound_mode != mode_dynamic)
				continue;
			if (b->family == AF_INET)
				igmp_register_interface(bi);
			else
				mld_register_interface(bi);
		}
	}
}

// Every bridge interface learns its place in the watch's table: one entry
// per name, whatever the bridges and families that use it.
static void register_links()
{
	for (uint32_t n = 0; n < bridge_count; n++) {
		bridge *b = bridges[n];
		for (uint32_t k = 0; k < b->interface_count; k++)
			b->interfaces[k].link =
				link_register(b->interfaces[k].name, b->interfaces[k].ifindex);
	}
}

// A changed interface goes to every thread that may have something on it:
// the forwarding threads and both queriers, each told even when another
// could not take it.
static bool hand_over_link(const link_change *c)
{
	bool bridges_took = bridge_follow_link(c);
	bool igmp_took = igmp_follow_link(c);
	bool mld_took = mld_follow_link(c);
	return bridges_took && igmp_took && mld_took;
}

// Distinct interface names of one family's dynamic outbound interfaces: each
// gets one capture, however many bridges it serves.
static uint32_t querier_interfaces(int family)
{
	uint32_t count = 0;
	for (uint32_t n = 0; n < bridge_count; n++) {
		const bridge *b = bridges[n];
		if (b->family != family)
			continue;
		for (uint32_t k = 0; k < b->interface_count; k++) {
			const char *name = b->interfaces[k].name;
			if (b->interfaces[k].outbound_mode != mode_dynamic)
				continue;
			bool seen = false;
			for (uint32_t m = 0; m < n && !seen; m++) {
				const bridge *o = bridges[m];
				for (uint32_t j = 0; j < o->interface_count && !seen; j++)
					seen = o->family == family &&
					       o->interfaces[j].outbound_mode == mode_dynamic &&
					       strcmp(o->interfaces[j].name, name) == 0;
			}
			count += seen ? 0 : 1;
		}
	}
	return count;
}

// Every descriptor the daemon holds once running, and a few it opens for a
// moment: a socket per bridge interface, an event manager and a request
// pipe per bridge; per querier a capture per interface, an event manager
// and three pipes; the control socket; the interface watch; standard
// streams, pipes of start-up, pid file, configuration file, interface list,
// system log and the libraries' own.
static uint64_t descriptors_needed()
{
	uint64_t n = 32 + ctl_descriptors + 1;
	for (uint32_t k = 0; k < bridge_count; k++)
		n += bridges[k]->interface_count + 1 + 2;
	for (int family : {AF_INET, AF_INET6}) {
		uint32_t captures = querier_interfaces(family);
		if (captures > 0)
			n += captures + 1 + 6;
	}
	return n;
}

// Many bridges need more descriptors than a service manager's usual soft
// limit of 1024: the soft limit is raised as far as needed, up to the hard
// limit, before anything is opened, so that a start never fails half-way.
static void raise_descriptor_limit(uint64_t needed)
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

// The stop signals: their handler writes a byte to the returned pipe, which
// wakes the main loop.
static int catch_stop_signals()
{
	int wake[2];
	pipe_open(wake);
	stop_wake_fd = wake[1];
	struct sigaction sa {
	};
	sa.sa_handler = stop_signal_handler;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0;
	(void)sigaction(SIGTERM, &sa, nullptr);
	(void)sigaction(SIGINT, &sa, nullptr);
	return wake[0];
}

// All sockets and captures are open: give up what the real ids do not have.
static void drop_privileges()
{
	(void)!setgid(getgid());
	(void)!setuid(getuid());
}

// Keeps the stop signals for the main thread: every worker thread started
// after this inherits them blocked. Until here the handler runs as soon as
// a signal arrives, so the first one is logged; its byte in the wake-up
// pipe then ends the main loop at once. Returns the mask that lets them in
// again, for the main thread once the workers run.
static sigset_t block_stop_signals()
{
	sigset_t stop_set, wait_set;
	sigemptyset(&stop_set);
	sigaddset(&stop_set, SIGTERM);
	sigaddset(&stop_set, SIGINT);
	pthread_sigmask(SIG_BLOCK, &stop_set, &wait_set);
	sigdelset(&wait_set, SIGTERM);
	sigdelset(&wait_set, SIGINT);
	return wait_set;
}

// Start-up is complete: no file is removed on exit any more, and the
// waiting parent learns that the daemon runs.
static void report_started(int ready)
{
	if (pid_file != nullptr)
		pidfile_release(pid_file);
	started.store(true, std::memory_order_release);
	if (ready >= 0) {
		(void)!write(ready, "", 1);
		(void)close(ready);
	}
}

int main(int argc, char **argv)
{
	program_name = argv[0] != nullptr ? argv[0] : "ostrel";
	ignore_sigpipe();
	read_options(argc, argv);
	log_open();
	// Before the interfaces are looked up, so that no change after it is
	// missed.
	if (!config_check)
		link_open();

	config_read();
	register_links();
	if (foreground || config_check)
		config_dump();
	raise_descriptor_limit(descriptors_needed());
	if (config_check) {
		// Every check of a start, none of what it opens (sockets, captures,
		// pid file): reading the interfaces needs no privileges.
		register_queriers();
		exit(0);
	}
	bridge_open_sockets();
	register_queriers();
	int stop_fd = catch_stop_signals();

	if (pid_file != nullptr)
		pidfile_take(pid_file);
	atexit(remove_files_unless_started);
	if (control_path != nullptr)
		ctl_open(control_path);
	int ready = foreground ? -1 : detach();
	if (pid_file != nullptr)
		pidfile_write(pid_file);
	log_warn("Ostrel version %s starting\n", ostrel_version);

	igmp_setup(foreground);
	mld_setup(foreground);
	drop_privileges();

	sigset_t wait_set = block_stop_signals();
	igmp_start();
	mld_start();
	bridge_start_threads();
	link_hand_to(hand_over_link);
	link_start();
	report_started(ready);

	pthread_sigmask(SIG_SETMASK, &wait_set, nullptr);
	ctl_run(stop_fd, igmp_status_channel(), mld_status_channel());

	if (debug_level >= log_level_activation)
		bridge_log_counters();
	if (pid_file != nullptr)
		pidfile_remove(pid_file);
	log_warn("exiting on signal %d\n", stop_signal.load(std::memory_order_relaxed));
	exit(0);
}
