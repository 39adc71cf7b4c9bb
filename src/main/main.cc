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
#include <unistd.h>

#include "bridge/bridge.h"
#include "config/config.h"
#include "core/core.h"
#include "ctl/ctl.h"
#include "igmp/igmp.h"
#include "link/link.h"
#include "mld/mld.h"
#include "reload/reload.h"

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

// The signals' wake-up pipe, and the reload signal, from the start: a
// reload asked for while the daemon starts (a service manager may ask as
// soon as it started it) is done once it runs, instead of ending it.
static int catch_reload_signal()
{
	int wake[2];
	pipe_open(wake);
	stop_wake_fd = wake[1];
	struct sigaction sa {
	};
	sa.sa_handler = reload_signal_handler;
	sigemptyset(&sa.sa_mask);
	(void)sigaction(SIGHUP, &sa, nullptr);
	return wake[0];
}

// The stop signals: their handler writes a byte to the wake-up pipe.
static void catch_stop_signals()
{
	struct sigaction sa {
	};
	sa.sa_handler = stop_signal_handler;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0;
	(void)sigaction(SIGTERM, &sa, nullptr);
	(void)sigaction(SIGINT, &sa, nullptr);
}

// All sockets and captures are open: give up what the real ids do not have.
static void drop_privileges()
{
	(void)!setgid(getgid());
	(void)!setuid(getuid());
}

// Keeps the stop and reload signals for the main thread: every worker
// thread started after this inherits them blocked. Until here a handler
// runs as soon as its signal arrives; its byte in the wake-up pipe then
// waits for the main loop (the first stop signal is the one logged).
// Returns the mask that lets them in again, for the main thread once the
// workers run.
static sigset_t block_stop_signals()
{
	sigset_t stop_set, wait_set;
	sigemptyset(&stop_set);
	sigaddset(&stop_set, SIGTERM);
	sigaddset(&stop_set, SIGINT);
	sigaddset(&stop_set, SIGHUP);
	pthread_sigmask(SIG_BLOCK, &stop_set, &wait_set);
	sigdelset(&wait_set, SIGTERM);
	sigdelset(&wait_set, SIGINT);
	sigdelset(&wait_set, SIGHUP);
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
	int wake_fd = config_check ? -1 : catch_reload_signal();
	// Before the interfaces are looked up, so that no change after it is
	// missed.
	if (!config_check)
		link_open();

	config_read();
	register_links();
	if (foreground || config_check)
		config_dump();
	reload_raise_descriptor_limit(reload_descriptors_needed(bridges, bridge_count));
	if (config_check) {
		// Every check of a start, none of what it opens (sockets, captures,
		// pid file): reading the interfaces needs no privileges.
		register_queriers();
		exit(0);
	}
	bridge_open_sockets();
	register_queriers();
	catch_stop_signals();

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
	ctl_run(wake_fd, igmp_status_channel(), mld_status_channel(), reload_run);

	if (debug_level >= log_level_activation)
		bridge_log_counters();
	if (pid_file != nullptr)
		pidfile_remove(pid_file);
	log_warn("exiting on signal %d\n", stop_signal.load(std::memory_order_relaxed));
	exit(0);
}
