// The process id file: taken and locked before detaching, written by the
// process that keeps running, unlocked once start-up is over, removed on an
// orderly stop or a failed start.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/core.h"

static int pidfile_fd = -1;

void pidfile_take(const char *path)
{
	// O_EXCL fails on any existing name, a symbolic link included.
	int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd >= 0) {
		if (flock(fd, LOCK_EX | LOCK_NB) < 0)
			log_fatal("lock of pid file %s failed: %s\n", path, errtext(errno).text);
		pidfile_fd = fd;
		return;
	}
	// Only a regular file is ours to truncate: a symbolic link planted in a
	// world-writable directory may name any file, and merely opening a FIFO
	// or a device may block or act. Looked at before opening, and again on
	// what was opened, in case the name changed in between.
	struct stat st;
	if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode))
		log_fatal("pid file %s is not a regular file\n", path);
	fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
	if (fd < 0)
		log_fatal("create/open of pid file %s failed: %s\n", path, errtext(errno).text);
	if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))
		log_fatal("pid file %s is not a regular file\n", path);
	// The lock guards the start-up window of another instance.
	if (flock(fd, LOCK_EX | LOCK_NB) < 0)
		log_fatal("pid file %s is in use by another process\n", path);
	char buf[64];
	ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
	if (n > 0) {
		buf[n] = '\0';
		long v = strtol(buf, nullptr, 10);
		// The id is a 32-bit signed value; anything outside is not a live process.
		int32_t pid = (v > INT32_MAX || v < INT32_MIN) ? 0 : (int32_t)v;
		if (pid > 0 && kill((pid_t)pid, 0) == 0)
			log_fatal("pid file %s is in use by process %u\n", path, (unsigned)pid);
	}
	(void)lseek(fd, 0, SEEK_SET);
	if (ftruncate(fd, 0) < 0)
		log_fatal("write of pid file %s failed: %s\n", path, errtext(errno).text);
	pidfile_fd = fd;
}

void pidfile_write(const char *path)
{
	char buf[64];
	int n = snprintf(buf, sizeof buf, "%u\n", (unsigned)getpid());
	if (n < 0 || n >= (int)sizeof buf)
		log_fatal("error formatting pidfile\n");
	if (pwrite(pidfile_fd, buf, (size_t)n, 0) < 0)
		log_fatal("write of pidfile %s failed: %s\n", path, errtext(errno).text);
}

void pidfile_release(const char *path)
{
	// Closing drops the lock, held through all of start-up: from here on
	// only the live-process probe keeps a second instance out.
	if (close(pidfile_fd) < 0)
		log_fatal("close of pidfile %s failed: %s\n", path, errtext(errno).text);
	pidfile_fd = -1;
}
