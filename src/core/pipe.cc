// The pipes by which threads wake and ask each other: neither end may ever
// block the thread that holds it, nor leak into a child.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "core/core.h"

void pipe_open(int fds[2])
{
	if (pipe(fds) < 0)
		log_fatal("pipe failed: %s\n", errtext(errno).text);
	for (int k = 0; k < 2; k++) {
		(void)fcntl(fds[k], F_SETFD, FD_CLOEXEC);
		int flags = fcntl(fds[k], F_GETFL);
		if (flags >= 0) // never write back -1 as a flag set
			(void)fcntl(fds[k], F_SETFL, flags | O_NONBLOCK);
	}
}
