// Daemon core: command-line settings, start-up, logging.
#pragma once

#include <atomic>
#include <csetjmp>
#include <cstdint>

// From project(VERSION) in CMakeLists.txt.
inline constexpr const char *ostrel_version = OSTREL_VERSION;

// Set from the command line before any thread exists; read-only afterwards.
extern const char *config_file;
extern const char *pid_file;
extern const char *control_path; // -S: the control socket, or null
extern bool foreground;
extern bool config_check; // -t: check the configuration, list it and exit
extern bool use_syslog;
extern uint32_t debug_level;
extern const char *program_name;

// Written by the signal handler, which may run on any thread.
extern std::atomic<uint32_t> stop_requested;
extern std::atomic<int> stop_signal;
// The handler also writes a byte here (when >= 0) to wake the main loop;
// the reload signal's handler writes reload_wake_byte, the stop signals'
// any other. A byte lost to a full pipe is no loss: stop_requested tells.
extern int stop_wake_fd;
inline constexpr char reload_wake_byte = 'h';

// Debug levels: a message of level N is logged when debug_level >= N.
enum : uint32_t {
	log_level_activation = 1,
	log_level_state = 2,
	log_level_packet = 3,
	log_level_forward = 4,
};

// Chooses how messages reach standard error or the system log, once the
// options are read and before any thread starts. From then on no thread
// waits for a log that does not take lines: a line it cannot take now is
// counted, and the next line it takes comes after "Log output stalled: N
// lines lost". syslog_path names the system log's socket for tests; null
// means the system's own. Until called, messages go to standard error as
// plain writes.
void log_open(const char *syslog_path = nullptr);

[[gnu::format(printf, 1, 2)]] void log_warn(const char *fmt, ...);
// Waits up to a second for a log that takes nothing, then ends the process.
[[noreturn, gnu::format(printf, 1, 2)]] void log_fatal(const char *fmt, ...);

// One kind of run-time warning for one interface, owned by the one thread
// that logs it, so it needs no lock; zero-initialised it has logged nothing.
// The first warning is logged and opens a quiet second in which further ones
// are only counted. The next warning after that second is logged with
// " (N more)" before its newline, N being those counted since the previous
// line, and opens the next quiet second. A flood that stops for good leaves
// its last count unsaid: its first line already told what goes wrong.
// Debug-level messages are never limited; the operator asked for them.
struct log_limit {
	int64_t quiet_until_ms; // monotonic clock
	uint32_t dropped;       // counted since the last line
};
inline constexpr int64_t log_limit_quiet_ms = 1000;

[[gnu::format(printf, 2, 3)]] void log_warn_limited(log_limit *l, const char *fmt, ...);
// The decision of log_warn_limited at a clock reading in milliseconds: true
// when the warning is to be logged, *dropped then holding how many were
// counted since the last line.
bool log_limit_pass(log_limit *l, int64_t now_ms, uint32_t *dropped);

// The system's text for an error number, in a buffer of the caller's own,
// so threads logging at once cannot garble each other's text:
//   log_warn("sendto error on interface %s: %s\n", name, errtext(errno).text);
struct errtext_buf {
	char text[128];
};
errtext_buf errtext(int err);

// A step that may fail while the daemon runs, through code that ends the
// process on start-up errors (reading the configuration, opening sockets):
// while a catcher is set on a thread, log_fatal on that thread logs
// nothing, leaves its message (without the newline) in the catcher, unsets
// it and jumps back to where it was set. Only for code that holds no
// object with a destructor across the jump.
struct log_catcher {
	jmp_buf jump;
	char text[512];
};
extern thread_local log_catcher *log_fatal_catcher;

// For fuzz harnesses only: called by log_fatal after the message instead of
// exit(1); it must not return (longjmp out). Null in the daemon.
extern void (*log_fatal_hook)();

// Command line and start-up pieces, exposed for the tests.
uint32_t parse_debug_level(const char *text);
[[noreturn]] void print_usage();
void pidfile_take(const char *path);
void pidfile_write(const char *path);
void pidfile_release(const char *path);
// Removes the file if this process created or wrote it and the name still
// leads to it; a file it only found in place stays.
void pidfile_remove(const char *path);
void stop_signal_handler(int sig);
void reload_signal_handler(int sig);
// A pipe between threads, both ends non-blocking and closed on exec; fatal
// when the system has none to give.
void pipe_open(int fds[2]);
