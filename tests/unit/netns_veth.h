// A real interface for the tests that capture on one: a veth link of the
// name they need, in a network namespace of the process's own (entered at
// the first call, gone with the process). False without root.
#pragma once

#include <sched.h>
#include <string>
#include <unistd.h>

inline bool netns_veth_add(const std::string &name)
{
	static const bool entered =
		geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && system("ip link set lo up") == 0;
	if (!entered)
		return false;
	std::string peer = "p-" + name;
	std::string cmd = "ip link add " + name + " type veth peer name " + peer +
			  " && ip link set " + name + " up && ip link set " + peer + " up";
	return system(cmd.c_str()) == 0;
}

inline void netns_veth_del(const std::string &name)
{
	std::string cmd = "ip link del " + name + " 2>/dev/null";
	(void)system(cmd.c_str());
}
