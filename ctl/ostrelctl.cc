// ostrelctl: asks a running ostrel over its control socket for its status,
// or to read its configuration again, and prints the answer. Shares no code
// with the daemon: one request line out, the whole answer back, nothing
// else.
//
//   ostrelctl [-j] [-S path] show [bridges | igmp | mld | interfaces | all]
//   ostrelctl [-S path] reload
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ctl/ctl_utf8.h"

static const char *program = "ostrelctl";

[[noreturn]] static void usage()
{
	fprintf(stderr,
		"usage: %s [-j] [-S path] show [bridges | igmp | mld | interfaces | all]\n"
		"       %s [-S path] reload\n",
		program, program);
	exit(1);
}

[[noreturn, gnu::format(printf, 1, 2)]] static void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "%s: ", program);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	exit(1);
}

// An answer longer than any the daemon's tables could make: past it the
// other end is not a working daemon, and reading on would only use memory.
static constexpr size_t answer_limit = 16 << 20;

// The daemon's text made safe for a terminal: interface names come from its
// configuration and may hold any byte, so control characters (C0 but the
// newlines of the text itself, DEL, C1) and bytes that are not UTF-8 are
// shown as \xHH, and a backslash as \\ to keep the two apart.
static std::string printable(const std::string &text)
{
	std::string out;
	auto *s = reinterpret_cast<const unsigned char *>(text.data());
	for (size_t at = 0; at < text.size();) {
		uint32_t c = 0;
		size_t n = ctl_utf8_length(s + at, text.size() - at, &c);
		bool control = ctl_is_control(c);
		if (n != 0 && (!control || c == '\n')) {
			if (c == '\\')
				out += '\\';
			out.append(text, at, n);
			at += n;
			continue;
		}
		for (size_t end = at + (n != 0 ? n : 1); at < end; at++) {
			char hex[5];
			snprintf(hex, sizeof hex, "\\x%02x", s[at]);
			out += hex;
		}
	}
	return out;
}

// How long the daemon may stay silent. A status answer is made from
// snapshots the daemon has at hand. A reload waits for any other reload
// being applied, then starts and stops threads and opens captures; giving
// up on it early would leave its outcome unknown, so it gets far longer.
static constexpr int show_silence_ms = 5000;
static constexpr int reload_silence_ms = 30000;

// Everything the daemon sends until it closes, then printed: an answer on
// standard output, the daemon's error line as ours, both made printable (a
// JSON document escapes its strings itself). send_error: why the request
// could not be sent, 0 if it was; the daemon may have answered and hung up
// before it read anything (too many clients), so its answer still counts.
static int read_answer(int fd, bool json, bool reload, const char *path, int send_error)
{
	std::string answer;
	char buf[65536];
	for (;;) {
		pollfd p{fd, POLLIN, 0};
		int ready = poll(&p, 1, reload ? reload_silence_ms : show_silence_ms);
		if (ready == 0 && reload)
			fail("no answer from the daemon within %d s; the reload may still "
			     "take effect, see its log\n",
			     reload_silence_ms / 1000);
		if (ready == 0)
			fail("no answer from the daemon\n");
		ssize_t n = ready < 0 ? -1 : read(fd, buf, sizeof buf);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			fail("read: %s\n", strerror(errno));
		}
		if (n == 0)
			break;
		if ((size_t)n > answer_limit - answer.size())
			fail("the answer is longer than %zu MiB\n", answer_limit >> 20);
		answer.append(buf, (size_t)n);
	}
	if (answer.empty() && send_error != 0)
		fail("cannot send to %s: %s\n", path, strerror(send_error));
	if (answer.empty())
		fail("the daemon closed the connection without an answer\n");
	if (answer.compare(0, 7, "error: ") == 0)
		fail("%s", printable(answer.substr(7)).c_str());
	if (!json)
		answer = printable(answer);
	if (fwrite(answer.data(), 1, answer.size(), stdout) != answer.size() || fflush(stdout) != 0)
		fail("write: %s\n", strerror(errno));
	return 0;
}

int main(int argc, char **argv)
{
	const char *path = "/var/run/ostrel.sock";
	// A daemon that hangs up early must cost an error message, not the
	// process.
	signal(SIGPIPE, SIG_IGN);
	bool json = false;
	int c;
	opterr = 0; // the usage line says it all
	while ((c = getopt(argc, argv, "+jS:h")) != -1) {
		switch (c) {
		case 'j':
			json = true;
			break;
		case 'S':
			path = optarg;
			break;
		default:
			usage();
		}
	}
	argc -= optind;
	argv += optind;
	const char *what = "all";
	bool reload = argc > 0 && strcmp(argv[0], "reload") == 0;
	// A reload answers with the daemon's log lines, not a document: a
	// script that asked for JSON would learn that it cannot parse them
	// only once the reload is done, so -j is refused before anything is
	// sent.
	if (argc > 2 || (reload && (argc > 1 || json)))
		usage();
	if (argc > 0 && !reload && strcmp(argv[0], "show") != 0)
		fail("unknown word \"%s\"\n", argv[0]);
	if (argc == 2) {
		what = argv[1];
		if (strcmp(what, "bridges") != 0 && strcmp(what, "igmp") != 0 &&
		    strcmp(what, "mld") != 0 && strcmp(what, "interfaces") != 0 &&
		    strcmp(what, "all") != 0)
			fail("unknown word \"%s\"\n", what);
	}

	sockaddr_un sun{};
	if (strlen(path) >= sizeof sun.sun_path)
		fail("%s: path too long\n", path);
	struct stat st;
	if (stat(path, &st) < 0)
		fail("%s: %s\n", path, strerror(errno));
	if (!S_ISSOCK(st.st_mode))
		fail("%s: not a socket\n", path);
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd < 0)
		fail("socket: %s\n", strerror(errno));
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, path);
	if (connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) < 0)
		fail("cannot connect to %s: %s%s\n", path, strerror(errno),
		     errno == ECONNREFUSED ? " (is ostrel running with -S?)" : "");
	std::string request =
		reload ? "reload\n" : std::string("show ") + what + (json ? " json" : "") + "\n";
	int send_error = 0;
	if (write(fd, request.data(), request.size()) != (ssize_t)request.size()) {
		if (errno != EPIPE)
			fail("cannot send to %s: %s\n", path, strerror(errno));
		send_error = errno;
	}
	return read_answer(fd, json, reload, path, send_error);
}
