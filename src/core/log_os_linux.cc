// Log seam on Linux: the system log (journald or a syslog daemon) listens on
// /dev/log. Opening /proc/self/fd/N opens the pipe, FIFO or terminal behind
// descriptor N anew, as a description of its own, rather than duplicating
// N's the way dup(2) would.
#include "core/log_os.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

const char *const log_os_syslog_paths[] = {"/dev/log", nullptr};

int log_os_reopen(int fd, int *out)
{
	char path[32];
	snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	// A FIFO without a reader refuses a non-blocking writer (ENXIO); its
	// lines would be lost either way.
	int r = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (r < 0)
		return errno;
	*out = r;
	return 0;
}
