// The protocol-neutral rules of the IGMP and MLD queriers, and the inbox
// through which they hear of changed interfaces.
#include "querier/querier.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "config/config.h"
#include "core/core.h"
#include "evm/evm.h"
#include "link/link.h"

void querier_seed_random(unsigned short state[3], uint32_t seconds, uint32_t pid)
{
	uint32_t s = seconds ^ pid;
	state[0] = 0x330e;
	state[1] = (unsigned short)(s & 0xffff);
	state[2] = (unsigned short)(s >> 16);
}

querier_record_effect querier_record_effect_of(uint32_t type, uint32_t sources)
{
	switch (type) {
	case 1: // MODE_IS_INCLUDE
	case 3: // CHANGE_TO_INCLUDE_MODE: an empty include list means none is left
		return sources > 0 ? record_present : record_leave;
	case 2: // MODE_IS_EXCLUDE
	case 4: // CHANGE_TO_EXCLUDE_MODE
	case 5: // ALLOW_NEW_SOURCES
		return record_present;
	case 6: // BLOCK_OLD_SOURCES
		return sources == 0 ? record_leave : record_nothing;
	default:
		return record_unknown;
	}
}

querier_election querier_elect(const uint8_t *src, const uint8_t *querier, const uint8_t *own,
			       size_t len, uint32_t mode)
{
	// memcmp on unsigned bytes in network order: the first difference
	// decides, as between the addresses read as numbers.
	int to_querier = memcmp(src, querier, len);
	if (to_querier == 0)
		return election_keep;
	if (memcmp(querier, own, len) == 0) // we query
		return to_querier < 0 || mode == querier_defer ? election_adopt : election_ignore;
	// Not querying, every mode follows the lowest source heard; with no
	// querier known (all ones) every source is lower.
	return to_querier < 0 ? election_adopt : election_keep;
}

uint32_t querier_mrd_delay(uint32_t *initial_count, unsigned short rand_state[3])
{
	uint32_t r = (uint32_t)nrand48(rand_state);
	if (*initial_count > 0) {
		(*initial_count)--;
		return r % 2000;
	}
	return 19500 + r % 1000;
}

uint32_t querier_general_query_delay(uint32_t query_interval_s, uint32_t *startup_query_count)
{
	uint32_t delay = query_interval_s * 1000;
	if (*startup_query_count > 0) {
		(*startup_query_count)--;
		delay /= 4;
	}
	return delay;
}

void *querier_grow(void *array, uint32_t *capacity, size_t size, uint32_t first, const char *list)
{
	uint32_t cap = *capacity == 0 ? first : *capacity * 2;
	void *p = realloc(array, cap * size);
	if (p == nullptr)
		log_fatal("Cannot allocate memory for %s: %s\n", list, errtext(errno).text);
	*capacity = cap;
	return p;
}

querier_inbox *querier_inbox_create(evm *e, void (*serve)(void *inbox))
{
	int fds[2];
	pipe_open(fds);
	auto *in = static_cast<querier_inbox *>(malloc(sizeof(querier_inbox)));
	if (in == nullptr)
		log_fatal("Cannot allocate memory: %s\n", errtext(errno).text);
	*in = querier_inbox{fds[0], fds[1]};
	evm_add_fd(e, in->read_fd, serve, in);
	return in;
}

bool querier_inbox_send(querier_inbox *in, const link_change *c)
{
	if (in == nullptr)
		return true;
	static_assert(sizeof *c <= 512, "one atomic pipe write");
	ssize_t n;
	do
		n = write(in->write_fd, c, sizeof *c);
	while (n < 0 && errno == EINTR);
	return n == (ssize_t)sizeof *c;
}

size_t querier_inbox_read(querier_inbox *in, link_change *out, size_t room)
{
	ssize_t n = read(in->read_fd, out, room * sizeof *out);
	return n > 0 ? (size_t)n / sizeof *out : 0;
}
