// The hand-over of a reload's tables from the main thread to a querier's
// thread: a pointer through one pipe, a byte back through another. The
// pipe's write and read order everything the main thread built before the
// querier reads it, and the byte everything the querier did before the
// main thread frees what it no longer holds.
#include "querier/querier_reload.h"

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

#include "core/core.h"

querier_handoff *querier_handoff_create(evm *e, evm_callback serve)
{
	auto *h = static_cast<querier_handoff *>(malloc(sizeof(querier_handoff)));
	if (h == nullptr)
		log_fatal("Cannot allocate memory: %s\n", errtext(errno).text);
	pipe_open(h->request);
	pipe_open(h->done);
	evm_add_fd(e, h->request[0], serve, h);
	return h;
}

// The pipes are non-blocking, for the querier's loop; the main thread's
// side waits for them.
static void wait_for(int fd, short events)
{
	pollfd p{fd, events, 0};
	(void)poll(&p, 1, -1);
}

void querier_handoff_send(querier_handoff *h, void *what)
{
	while (write(h->request[1], &what, sizeof what) != (ssize_t)sizeof what)
		wait_for(h->request[1], POLLOUT);
	char byte;
	while (read(h->done[0], &byte, 1) != 1)
		wait_for(h->done[0], POLLIN);
}

void *querier_handoff_take(querier_handoff *h)
{
	void *what = nullptr;
	if (read(h->request[0], &what, sizeof what) != (ssize_t)sizeof what)
		return nullptr;
	return what;
}

void querier_handoff_finish(querier_handoff *h) { (void)!write(h->done[1], "", 1); }
