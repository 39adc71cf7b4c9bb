// Dispatch loop: descriptor callbacks first, then every timer due at one clock reading.
#include "evm/evm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/core.h"
#include "evm/evm_os.h"

static void *evm_alloc(size_t n, size_t size)
{
	void *p = calloc(n, size);
	if (p == nullptr)
		log_fatal("Cannot allocate memory: %s\n", errtext(errno).text);
	return p;
}

evm *evm_create(int fd_capacity, int timer_capacity)
{
	evm *e = static_cast<evm *>(evm_alloc(1, sizeof(evm)));
	e->queue = -1;
	if (fd_capacity != 0) {
		e->fds = static_cast<evm_fd *>(evm_alloc((size_t)fd_capacity, sizeof(evm_fd)));
		e->fd_capacity = fd_capacity;
		int err = evm_os_queue(&e->queue);
		if (err != 0)
			log_fatal("kqueue: %s\n", errtext(err).text);
		e->events = evm_alloc((size_t)fd_capacity, evm_os_event_size());
	}
	if (timer_capacity != 0) {
		e->timers = static_cast<evm_timer *>(
			evm_alloc((size_t)timer_capacity, sizeof(evm_timer)));
		e->timer_capacity = timer_capacity;
	}
	return e;
}

void evm_destroy(evm *e)
{
	if (e == nullptr)
		return;
	if (e->queue >= 0)
		close(e->queue);
	free(e->fds);
	free(e->retired_fds);
	free(e->events);
	free(e->retired_events);
	free(e->timers);
	free(e);
}

void evm_add_fd(evm *e, int fd, evm_callback callback, void *arg)
{
	// The kernel holds a pointer to the entry: entries never move, and a
	// removed one is taken again.
	evm_fd *entry = nullptr;
	for (int32_t i = 0; i < e->fd_count && entry == nullptr; i++)
		if (e->fds[i].fd < 0)
			entry = &e->fds[i];
	if (entry == nullptr) {
		if (e->fd_count >= e->fd_capacity)
			log_fatal("evm_add_fd: Number of FDs (%d) exceeded.\n", e->fd_capacity);
		entry = &e->fds[e->fd_count];
	}
	entry->fd = fd;
	entry->callback = callback;
	entry->arg = arg;
	int err = evm_os_add_read(e->queue, fd, entry);
	if (err != 0)
		log_fatal("kevent (EV_SET): %s\n", errtext(err).text);
	if (entry == &e->fds[e->fd_count])
		e->fd_count++;
}

void evm_del_fd(evm *e, int fd)
{
	for (int32_t i = 0; i < e->fd_count; i++) {
		if (e->fds[i].fd != fd)
			continue;
		// Before the descriptor is closed; an event of this wait already
		// taken for it finds the entry empty.
		(void)evm_os_del_read(e->queue, fd);
		e->fds[i] = evm_fd{-1, nullptr, nullptr};
		return;
	}
}

int64_t evm_now_ms()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int64_t evm_ms_left(const evm_timer *t, const timespec *now)
{
	int64_t sec = t->expiry_sec - (int64_t)now->tv_sec;
	int64_t nsec = t->expiry_nsec - (int64_t)now->tv_nsec;
	if (nsec < 0) {
		nsec += 1000000000;
		sec -= 1;
	}
	// Rounds towards minus infinity: 0.5 ms before expiry gives 0, after gives -1.
	return sec * 1000 + nsec / 1000000;
}

void evm_add_timer_at(evm *e, const timespec *now, uint32_t delay_ms, evm_callback callback,
		      void *arg)
{
	if (e->timer_count >= e->timer_capacity) {
		log_warn("evm_add_timer: Number of timers (%d) exceeded\n", e->timer_capacity);
		return;
	}
	int64_t sec = (int64_t)now->tv_sec + delay_ms / 1000;
	int64_t nsec = (int64_t)now->tv_nsec + (int64_t)(delay_ms % 1000) * 1000000;
	if (nsec >= 1000000000) {
		nsec -= 1000000000;
		sec += 1;
	}
	// After every pending timer with the same expiry: equal expiries run in
	// the order they were armed.
	int32_t at = e->timer_count;
	for (int32_t i = 0; i < e->timer_count; i++) {
		const evm_timer *t = &e->timers[i];
		if (t->expiry_sec > sec || (t->expiry_sec == sec && t->expiry_nsec > nsec)) {
			at = i;
			break;
		}
	}
	memmove(&e->timers[at + 1], &e->timers[at],
		(size_t)(e->timer_count - at) * sizeof(evm_timer));
	e->timers[at] = evm_timer{sec, nsec, callback, arg};
	e->timer_count++;
}

void evm_add_timer(evm *e, uint32_t delay_ms, evm_callback callback, void *arg)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	evm_add_timer_at(e, &now, delay_ms, callback, arg);
}

static void evm_remove_at(evm *e, int32_t i)
{
	e->timer_count--;
	memmove(&e->timers[i], &e->timers[i + 1], (size_t)(e->timer_count - i) * sizeof(evm_timer));
}

void evm_del_timer(evm *e, evm_callback callback, void *arg)
{
	for (int32_t i = 0; i < e->timer_count; i++) {
		if (e->timers[i].callback == callback && e->timers[i].arg == arg) {
			evm_remove_at(e, i);
			return;
		}
	}
}

const evm_timer *evm_find_timer(const evm *e, evm_callback callback, const void *arg)
{
	for (int32_t i = 0; i < e->timer_count; i++)
		if (e->timers[i].callback == callback && e->timers[i].arg == arg)
			return &e->timers[i];
	return nullptr;
}

int64_t evm_timer_left_ms(const evm *e, evm_callback callback, const void *arg)
{
	const evm_timer *t = evm_find_timer(e, callback, arg);
	if (t == nullptr)
		return -1;
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	int64_t ms = evm_ms_left(t, &now);
	return ms < 0 ? 0 : ms;
}

int evm_wait_timeout_ms(const evm *e, const timespec *now)
{
	if (e->timer_count == 0)
		return -1;
	int64_t ms = evm_ms_left(&e->timers[0], now);
	// Every timed wait lasts at least 1 ms, even for a timer already due.
	if (ms < 2)
		ms = 1;
	if (ms > 0x7fffffff)
		ms = 0x7fffffff;
	return (int)ms;
}

void evm_run_due(evm *e, const timespec *now)
{
	// One clock reading per pass: a timer armed by a callback runs in this
	// pass only if it is due less than 1 ms after that reading.
	while (e->timer_count > 0 && evm_ms_left(&e->timers[0], now) <= 0) {
		evm_callback cb = e->timers[0].callback;
		void *arg = e->timers[0].arg;
		evm_remove_at(e, 0);
		cb(arg);
	}
}

void evm_run_once(evm *e)
{
	free(e->retired_fds);
	free(e->retired_events);
	e->retired_fds = nullptr;
	e->retired_events = nullptr;
	timespec now;
	int timeout = -1;
	if (e->timer_count > 0) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		timeout = evm_wait_timeout_ms(e, &now);
	}
	void *events = e->events; // a callback may replace e->events (evm_reserve)
	int n = evm_os_wait(e->queue, events, e->fd_count, timeout);
	if (n < 0) {
		if (errno != EINTR)
			log_warn("kevent: %s\n", errtext(errno).text);
	} else {
		for (int i = 0; i < n; i++) {
			evm_fd *entry = static_cast<evm_fd *>(evm_os_event_user(events, i));
			if (entry->fd >= 0) // not removed by an earlier callback of this wait
				entry->callback(entry->arg);
		}
	}
	if (e->timer_count == 0)
		return;
	clock_gettime(CLOCK_MONOTONIC, &now);
	evm_run_due(e, &now);
}

void evm_run(evm *e)
{
	while (!e->stopped)
		evm_run_once(e);
}

void evm_stop(evm *e) { e->stopped = true; }

void evm_reserve(evm *e, int fd_capacity, int timer_capacity)
{
	if (timer_capacity > e->timer_capacity) {
		void *p = realloc(e->timers, (size_t)timer_capacity * sizeof(evm_timer));
		if (p == nullptr)
			log_fatal("Cannot allocate memory: %s\n", errtext(errno).text);
		e->timers = static_cast<evm_timer *>(p);
		e->timer_capacity = timer_capacity;
	}
	if (fd_capacity <= e->fd_capacity)
		return;
	if (e->queue < 0) {
		int err = evm_os_queue(&e->queue);
		if (err != 0)
			log_fatal("kqueue: %s\n", errtext(err).text);
	}
	// The kernel holds pointers to the entries: each descriptor is told its
	// new one, and the old entries are emptied, so that an event of this
	// pass that points there is skipped (it is level-triggered: the next
	// wait reports it again).
	auto *fds = static_cast<evm_fd *>(evm_alloc((size_t)fd_capacity, sizeof(evm_fd)));
	void *events = evm_alloc((size_t)fd_capacity, evm_os_event_size());
	for (int32_t i = 0; i < e->fd_count; i++) {
		fds[i] = e->fds[i];
		if (fds[i].fd < 0)
			continue;
		(void)evm_os_del_read(e->queue, fds[i].fd);
		int err = evm_os_add_read(e->queue, fds[i].fd, &fds[i]);
		if (err != 0)
			log_fatal("kevent (EV_SET): %s\n", errtext(err).text);
		e->fds[i].fd = -1;
	}
	free(e->retired_fds);
	free(e->retired_events);
	e->retired_fds = e->fds;
	e->retired_events = e->events;
	e->fds = fds;
	e->events = events;
	e->fd_capacity = fd_capacity;
}

void evm_move_arg(evm *e, const void *from, void *to)
{
	for (int32_t i = 0; i < e->fd_count; i++)
		if (e->fds[i].fd >= 0 && e->fds[i].arg == from)
			e->fds[i].arg = to;
	for (int32_t i = 0; i < e->timer_count; i++)
		if (e->timers[i].arg == from)
			e->timers[i].arg = to;
}

void evm_del_timers_of(evm *e, const void *arg)
{
	for (int32_t i = 0; i < e->timer_count;)
		if (e->timers[i].arg == arg)
			evm_remove_at(e, i);
		else
			i++;
}
