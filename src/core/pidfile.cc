// The process id file: taken and locked before detaching, written by the
// process that keeps running, unlocked once start-up is over, removed on an
// orderly stop or a failed start, but only when this process made or wrote it.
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
// Set once this process created the file or changed it; only then is it
// ever removed, and only while the name still leads to that file, so that
// a file found in place (someone else's, or one a failed start never
// wrote) stays as it was.
static bool pidfile_ours;
static dev_t pidfile_dev;
static ino_t pidfile_ino;

// The file as pidfile_write leaves it: a process id in decimal digits and a
// newline, and nothing else.
static bool pidfile_parse(const char *text, size_t len, int32_t *pid)
{
	if (len < 2 || text[len - 1] != '\n')
		return false;
	int64_t v = 0;
	for (size_t n = 0; n + 1 < len; n++) {
		if (text[n] < '0' || text[n] > '9')
			return false;
		v = v * 10 + (text[n] - '0');
		if (v > INT32_MAX) // the id is a 32-bit signed value
			return false;
	}
	if (v == 0)
		return false;
	*pid = (int32_t)v;
	return true;
}

void pidfile_take(const char *path)
{
	// O_EXCL fails on any existing name, a symbolic link included.
	int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
	struct stat st;
	if (fd >= 0) {
		if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
			int err = errno;
			(void)unlink(path);
			log_fatal("lock of pid file %s failed: %s\n", path, errtext(err).text);
		}
		if (fstat(fd, &st) == 0) {
			pidfile_dev = st.st_dev;
			pidfile_ino = st.st_ino;
			pidfile_ours = true;
		}
		pidfile_fd = fd;
		return;
	}
	// Only a regular file is ours to take over: a symbolic link planted in
	// a world-writable directory may name any file, and merely opening a
	// FIFO or a device may block or act. Looked at before opening, and
	// again on what was opened, in case the name changed in between.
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
	// Only what an earlier start left is taken over, an empty file or a
	// process id; any other file the option may name by mistake is left
	// alone. The file is changed only once pidfile_write writes the id.
	char buf[24];
	ssize_t n = pread(fd, buf, sizeof buf, 0);
	if (n < 0)
		log_fatal("read of pid file %s failed: %s\n", path, errtext(errno).text);
	int32_t pid = 0;
	if (n > 0 && ((size_t)n == sizeof buf || !pidfile_parse(buf, (size_t)n, &pid)))
		log_fatal("pid file %s does not hold a process id\n", path);
	if (n > 0 && kill((pid_t)pid, 0) == 0)
		log_fatal("pid file %s is in use by process %u\n", path, (unsigned)pid);
	pidfile_dev = st.st_dev;
	pidfile_ino = st.st_ino;
	pidfile_fd = fd;
}

void pidfile_write(const char *path)
{
	char buf[64];
	int n = snprintf(buf, sizeof buf, "%u\n", (unsigned)getpid());
	if (n < 0 || n >= (int)sizeof buf)
		log_fatal("error formatting pidfile\n");
	if (ftruncate(pidfile_fd, 0) < 0)
		log_fatal("write of pidfile %s failed: %s\n", path, errtext(errno).text);
	pidfile_ours = true;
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

void pidfile_remove(const char *path)
{
	struct stat st;
	if (pidfile_ours && lstat(path, &st) == 0 && st.st_dev == pidfile_dev &&
	    st.st_ino == pidfile_ino)
		(void)unlink(path);
}
