// Command-line settings and the parsers of their arguments.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "core/core.h"

const char *config_file = "ostrel.conf";
const char *pid_file;
const char *control_path;
bool foreground;
bool config_check;
bool use_syslog;
uint32_t debug_level;
const char *program_name = "ostrel";

std::atomic<uint32_t> stop_requested;
std::atomic<int> stop_signal;
// -1 means no wake pipe exists yet: the stop handler then only sets its flags, and the reload
// handler does nothing.
int stop_wake_fd = -1;

// Worked case where unsigned long is 64 bits: "4294967297" parses to 4294967297 and the cast keeps
// its low 32 bits, giving 1; "-1" parses to ULONG_MAX, giving 4294967295.
uint32_t parse_debug_level(const char *text)
{
	// strtoul semantics, no error: "3x" is 3, "x" is 0; kept in 32 bits.
	return (uint32_t)strtoul(text, nullptr, 10);
}

void print_usage()
{
	fprintf(stderr, "Usage:\n");
	fprintf(stderr,
		"  %s [-h] [-f] [-s] [-t] [-c config_file] [-p pid_file] [-S control_socket] "
		"[-I IGMP_querier_mode] [-M MLD_querier_mode] [-D debug_level]\n",
		program_name);
	fputs("  Options:\n"
	      "    -h display usage\n"
	      "    -f run in foreground\n"
	      "    -s log notifications via syslog\n"
	      "    -t check the configuration and exit\n"
	      "    -c configuration file name\n"
	      "    -p process id file name\n"
	      "    -S control socket name\n"
	      "    -I IGMP querier mode\n"
	      "    -M MLD querier mode\n"
	      "    -D debug level\n"
	      "\n"
	      "  Available IGMP/MLD querier modes:\n"
	      "    never  Never become a querier\n"
	      "    quick  Become a querier immediately at startup (default, RFC behavior)\n"
	      "    delay  Become a querier after 125 seconds if no other querier has been seen\n"
	      "    defer  Become a querier after 125 seconds if no other querier has been seen\n"
	      "           and always defer to any other queriers that may appear regardless of\n"
	      "           relative IP address\n",
	      stderr);
	// The exit status is 1 even when -h asked for this text.
	exit(1);
}

void stop_signal_handler(int sig)
{
	// Only two stores: the first signal decides the number that is logged.
	if (stop_requested.load(std::memory_order_relaxed))
		return;
	stop_signal.store(sig, std::memory_order_relaxed);
	// The release store comes after stop_signal, so a thread that loads stop_requested with
	// acquire and sees 1 also sees the signal number.
	stop_requested.store(1, std::memory_order_release);
	if (stop_wake_fd >= 0) {
		// The handler may interrupt code that is about to read errno, so write's failure must not
		// leave errno changed.
		int saved = errno;
		(void)!write(stop_wake_fd, "", 1);
		errno = saved;
	}
}

void reload_signal_handler(int)
{
	if (stop_wake_fd >= 0) {
		int saved = errno;
		(void)!write(stop_wake_fd, &reload_wake_byte, 1);
		errno = saved;
	}
}
