// The status channel of a querier: set up on the main thread before the
// querier's thread starts, then served on that thread.
#include "querier/querier_status.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "core/core.h"

// Rounds a count of zero up to one, so an empty table still gets a block of its own; a failed
// allocation ends in log_fatal.
static void *querier_status_alloc(size_t n, size_t size)
{
	void *p = calloc(n == 0 ? 1 : n, size);
	if (p == nullptr)
		log_fatal("Cannot allocate memory: %s\n", errtext(errno).text);
	return p;
}

querier_channel *querier_channel_create(int family, uint32_t interfaces, uint32_t groups,
					querier_fill fill)
{
	// Without a control path there is nothing to serve, and callers take the null as "no channel".
	if (control_path == nullptr)
		return nullptr;
	auto *c = static_cast<querier_channel *>(querier_status_alloc(1, sizeof(querier_channel)));
	pipe_open(c->request);
	pipe_open(c->reply);
	c->fill = fill;
	c->status.family = family;
	c->status.interfaces = static_cast<querier_status_interface *>(
		querier_status_alloc(interfaces, sizeof(querier_status_interface)));
	c->status.interface_capacity = interfaces;
	c->status.groups = static_cast<querier_status_group *>(
		querier_status_alloc(groups, sizeof(querier_status_group)));
	c->status.group_capacity = groups;
	return c;
}

void querier_channel_serve(void *arg)
{
	auto *c = static_cast<querier_channel *>(arg);
	char byte;
	// Serves only after one request byte has actually arrived; otherwise nothing is filled and no
	// reply is written.
	if (read(c->request[0], &byte, 1) != 1)
		return;
	// The counts restart on every request so that the fill appends from zero; the capacities stay
	// as they were.
	c->status.interface_count = 0;
	c->status.group_count = 0;
	c->fill(&c->status);
	(void)!write(c->reply[1], "", 1);
}

// Only grows and never shrinks: with capacity 8, wanted 5 returns p unchanged, and wanted 12
// reallocates to 12 elements.
static void *querier_status_grow(void *p, uint32_t *capacity, uint32_t wanted, size_t size)
{
	if (wanted <= *capacity)
		return p;
	void *q = realloc(p, (size_t)wanted * size);
	if (q == nullptr)
		log_fatal("Cannot allocate memory: %s\n", errtext(errno).text);
	*capacity = wanted;
	return q;
}

void querier_channel_grow(querier_channel *c, uint32_t interfaces, uint32_t groups)
{
	querier_status &s = c->status;
	s.interfaces = static_cast<querier_status_interface *>(querier_status_grow(
		s.interfaces, &s.interface_capacity, interfaces, sizeof(querier_status_interface)));
	s.groups = static_cast<querier_status_group *>(querier_status_grow(
		s.groups, &s.group_capacity, groups, sizeof(querier_status_group)));
}
