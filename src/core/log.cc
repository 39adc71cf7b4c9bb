// log_warn and log_fatal: standard error or the system log, one write per
// message; rate-limited warnings and thread-safe error texts.
#include "core/core.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <syslog.h>
#include <unistd.h>

void (*log_fatal_hook)();

static void log_write_stderr(bool stamp, const char *fmt, va_list ap)
{
	// Format into one buffer so a message is a single write(2): lines of
	// concurrent threads may interleave, but never inside a line.
	char buf[2048];
	size_t len = 0;
	if (stamp) {
		timespec now;
		clock_gettime(CLOCK_REALTIME, &now);
		int n = snprintf(buf, sizeof buf, "%ld.%06ld: ", (long)now.tv_sec,
				 (long)(now.tv_nsec / 1000));
		if (n > 0)
			len = (size_t)n;
	}
	va_list copy;
	va_copy(copy, ap);
	int n = vsnprintf(buf + len, sizeof buf - len, fmt, copy);
	va_end(copy);
	if (n < 0)
		return;
	if ((size_t)n >= sizeof buf - len) {
		// Too long for the buffer (only huge interface names get here).
		if (len)
			(void)!write(STDERR_FILENO, buf, len);
		vfprintf(stderr, fmt, ap);
		return;
	}
	len += (size_t)n;
	const char *p = buf;
	while (len > 0) {
		ssize_t w = write(STDERR_FILENO, p, len);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return;
		p += w;
		len -= (size_t)w;
	}
}

static void log_vwarn(const char *fmt, va_list ap)
{
	int saved = errno;
	if (use_syslog)
		vsyslog(LOG_WARNING, fmt, ap);
	else
		log_write_stderr(foreground && debug_level != 0, fmt, ap);
	errno = saved;
}

void log_warn(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_vwarn(fmt, ap);
	va_end(ap);
}

bool log_limit_pass(log_limit *l, int64_t now_ms, uint32_t *dropped)
{
	if (now_ms < l->quiet_until_ms) {
		l->dropped++;
		return false;
	}
	*dropped = l->dropped;
	l->dropped = 0;
	l->quiet_until_ms = now_ms + log_limit_quiet_ms;
	return true;
}

void log_warn_limited(log_limit *l, const char *fmt, ...)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	uint32_t dropped;
	if (!log_limit_pass(l, (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000, &dropped))
		return;
	va_list ap;
	va_start(ap, fmt);
	if (dropped == 0) {
		log_vwarn(fmt, ap);
		va_end(ap);
		return;
	}
	// The count goes inside the line, before its newline.
	int saved = errno;
	char line[1024];
	int n = vsnprintf(line, sizeof line, fmt, ap);
	va_end(ap);
	if (n >= 0) {
		size_t len = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
		if (len > 0 && line[len - 1] == '\n')
			len--;
		log_warn("%.*s (%u more)\n", (int)len, line, (unsigned)dropped);
	}
	errno = saved;
}

// strerror_r comes in two shapes: the XSI one returns 0 and fills the
// buffer (FreeBSD), the GNU one returns the text, which may be a constant
// of its own (glibc). Overloading on the result takes either.
[[maybe_unused]] static const char *errtext_of(int rc, const char *buf)
{
	return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] static const char *errtext_of(const char *text, const char *) { return text; }

errtext_buf errtext(int err)
{
	errtext_buf e;
	e.text[0] = '\0';
	const char *t = errtext_of(strerror_r(err, e.text, sizeof e.text), e.text);
	if (t == nullptr || *t == '\0')
		snprintf(e.text, sizeof e.text, "Unknown error %d", err);
	else if (t != e.text)
		snprintf(e.text, sizeof e.text, "%s", t);
	return e;
}

void log_fatal(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	if (use_syslog)
		vsyslog(LOG_ERR, fmt, ap);
	else
		log_write_stderr(false, fmt, ap);
	va_end(ap);
	if (log_fatal_hook != nullptr)
		log_fatal_hook();
	exit(1);
}
