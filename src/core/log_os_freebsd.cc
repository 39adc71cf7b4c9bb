// Log seam on FreeBSD: syslogd(8) listens on /var/run/logpriv, writable by
// root only, and on /var/run/log; syslog(3) tries them in that order. A
// descriptor cannot be opened anew in general (/dev/fd duplicates it, unless
// fdescfs is mounted with nodup), but a terminal can, by its name.
#include "core/log_os.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

const char *const log_os_syslog_paths[] = {"/var/run/logpriv", "/var/run/log", nullptr};

int log_os_reopen(int fd, int *out)
{
	if (!isatty(fd))
		return EOPNOTSUPP;
	char name[128];
	int err = ttyname_r(fd, name, sizeof name);
	if (err != 0)
		return err;
	int r = open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (r < 0)
		return errno;
	*out = r;
	return 0;
}
