// The log's platform seam: where the system log listens, and how standard
// error is opened again as a descriptor of our own. The call returns 0 or an
// errno value; log.cc owns the decisions.
#pragma once

// The system log's datagram sockets, in the order syslog(3) tries them;
// the list ends with a null pointer.
extern const char *const log_os_syslog_paths[];

// A new open file description of what fd names, write-only and
// non-blocking, in *out: the flag then belongs to our description alone,
// not to the one fd shares with the shell or supervisor that started us.
int log_os_reopen(int fd, int *out);
