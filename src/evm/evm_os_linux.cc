// Kernel event queue on Linux: epoll, level-triggered (no EPOLLET), user pointer in data.ptr.
#include "evm/evm_os.h"

#include <cerrno>
#include <sys/epoll.h>

int evm_os_queue(int *queue)
{
	// EPOLL_CLOEXEC keeps the queue from being inherited across exec.
	int q = epoll_create1(EPOLL_CLOEXEC);
	if (q < 0)
		return errno;
	*queue = q;
	return 0;
}

int evm_os_add_read(int queue, int fd, void *user)
{
	epoll_event ev{};
	// Without EPOLLET, a readable descriptor is reported at every wait; user comes back through
	// data.ptr.
	ev.events = EPOLLIN;
	ev.data.ptr = user;
	return epoll_ctl(queue, EPOLL_CTL_ADD, fd, &ev) < 0 ? errno : 0;
}

int evm_os_del_read(int queue, int fd)
{
	// EPOLL_CTL_DEL ignores the event argument, so none is passed.
	return epoll_ctl(queue, EPOLL_CTL_DEL, fd, nullptr) < 0 ? errno : 0;
}

size_t evm_os_event_size() { return sizeof(epoll_event); }

int evm_os_wait(int queue, void *events, int max, int timeout_ms)
{
	// epoll_wait already counts in milliseconds, -1 meaning no limit, so nothing is converted.
	return epoll_wait(queue, static_cast<epoll_event *>(events), max, timeout_ms);
}

void *evm_os_event_user(const void *events, int index)
{
	return static_cast<const epoll_event *>(events)[index].data.ptr;
}
