// Event manager: one single-threaded loop per worker thread over readable
// descriptors (level-triggered) and one-shot millisecond timers.
#pragma once

#include <cstdint>
#include <ctime>

using evm_callback = void (*)(void *arg);

struct evm_fd {
	int fd;
	evm_callback callback;
	void *arg;
};

struct evm_timer {
	int64_t expiry_sec; // CLOCK_MONOTONIC
	int64_t expiry_nsec;
	evm_callback callback;
	void *arg;
};

struct evm {
	evm_fd *fds;
	int32_t fd_capacity;
	int32_t fd_count;
	evm_timer *timers; // pending, earliest first; equal expiries in arming order
	int32_t timer_capacity;
	int32_t timer_count;
	int queue;    // kernel event queue
	void *events; // buffer of fd_capacity kernel event records
	// The descriptor entries and event buffer that a larger table replaced
	// during a pass, freed at the next: that pass still reads them.
	evm_fd *retired_fds;
	void *retired_events;
	bool stopped; // evm_run returns after the current pass
};

evm *evm_create(int fd_capacity, int timer_capacity);
// Closes the queue and frees everything, for tests and fuzzing; a worker's
// event manager lives as long as the process. Null is fine.
void evm_destroy(evm *e);
void evm_add_fd(evm *e, int fd, evm_callback callback, void *arg);
// Stops watching fd, before it is closed; its callback is not called again,
// not even for an event of the wait under way. Its entry is taken again by
// the next evm_add_fd.
void evm_del_fd(evm *e, int fd);
void evm_add_timer(evm *e, uint32_t delay_ms, evm_callback callback, void *arg);
void evm_del_timer(evm *e, evm_callback callback, void *arg);
// Runs until evm_stop is called from one of its callbacks.
void evm_run(evm *e);
void evm_stop(evm *e);

// Changing what a loop serves while it runs, from its own thread (a
// reload): room for at least this many descriptors and timers; every
// descriptor entry and pending timer whose argument is `from` gets `to`
// instead (a record that moved); and every pending timer of arg removed
// (a record about to be freed).
void evm_reserve(evm *e, int fd_capacity, int timer_capacity);
void evm_move_arg(evm *e, const void *from, void *to);
void evm_del_timers_of(evm *e, const void *arg);

// The pieces of the loop, pure functions of a clock reading so that tests
// need no sleeping.
int64_t evm_ms_left(const evm_timer *t, const timespec *now);
void evm_add_timer_at(evm *e, const timespec *now, uint32_t delay_ms, evm_callback callback,
		      void *arg);
int evm_wait_timeout_ms(const evm *e, const timespec *now); // -1: no timeout
void evm_run_due(evm *e, const timespec *now);
void evm_run_once(evm *e); // one pass of evm_run

// The monotonic clock that the timers count in, in milliseconds.
int64_t evm_now_ms();

// The pending timer for a pair, or null.
const evm_timer *evm_find_timer(const evm *e, evm_callback callback, const void *arg);
// Milliseconds until that timer expires (0 when overdue), -1 when none is
// pending: what a status view shows.
int64_t evm_timer_left_ms(const evm *e, evm_callback callback, const void *arg);
