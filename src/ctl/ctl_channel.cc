// The hand-off between the main thread and a querier thread. The snapshot
// belongs to the querier from the request byte to the reply byte and to the
// main thread otherwise; the pipe's write and read order the two.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "core/core.h"
#include "ctl/ctl.h"
#include "evm/evm.h"

ctl_channel *ctl_igmp_channel;
ctl_channel *ctl_mld_channel;

static void *ctl_alloc(size_t n, size_t size)
{
	void *p = calloc(n == 0 ? 1 : n, size);
	if (p == nullptr)
		log_fatal("Cannot allocate memory: %s\n", errtext(errno).text);
	return p;
}

ctl_channel *ctl_channel_create(int family, uint32_t interfaces, uint32_t groups, ctl_fill fill)
{
	if (control_path == nullptr)
		return nullptr;
	auto *c = static_cast<ctl_channel *>(ctl_alloc(1, sizeof(ctl_channel)));
	if (pipe(c->request) < 0 || pipe(c->reply) < 0)
		log_fatal("pipe failed: %s\n", errtext(errno).text);
	for (int fd : {c->request[0], c->request[1], c->reply[0], c->reply[1]}) {
		(void)fcntl(fd, F_SETFD, FD_CLOEXEC);
		int flags = fcntl(fd, F_GETFL);
		if (flags >= 0)
			(void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	}
	c->fill = fill;
	c->status.family = family;
	c->status.interfaces = static_cast<ctl_querier_interface *>(
		ctl_alloc(interfaces, sizeof(ctl_querier_interface)));
	c->status.interface_capacity = interfaces;
	c->status.groups = static_cast<ctl_group *>(ctl_alloc(groups, sizeof(ctl_group)));
	c->status.group_capacity = groups;
	return c;
}

void ctl_channel_serve(void *arg)
{
	auto *c = static_cast<ctl_channel *>(arg);
	char byte;
	if (read(c->request[0], &byte, 1) != 1)
		return;
	c->status.interface_count = 0;
	c->status.group_count = 0;
	c->fill(&c->status);
	(void)!write(c->reply[1], "", 1);
}

int64_t ctl_timer_left(const evm *e, evm_callback callback, const void *arg)
{
	const evm_timer *t = evm_find_timer(e, callback, arg);
	if (t == nullptr)
		return -1;
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	int64_t ms = evm_ms_left(t, &now);
	return ms < 0 ? 0 : ms;
}
