#!/bin/sh
# Runs a fuzz replay command. As root it first moves into a network
# namespace of its own with veth interfaces em0, em1 and em2 that carry
# addresses, the names the configuration corpus uses, so that its inputs
# reach the bridge building too.
set -eu
if [ "$(id -u)" -eq 0 ] && [ -z "${OSTREL_REPLAY_NAMESPACE:-}" ] &&
	unshare --net true 2>/dev/null; then
	OSTREL_REPLAY_NAMESPACE=1 exec unshare --net "$0" "$@"
fi
if [ -n "${OSTREL_REPLAY_NAMESPACE:-}" ]; then
	ip link set lo up
	for n in 0 1 2; do
		ip link add "em$n" type veth peer name "em$n-peer"
		sysctl -qw "net.ipv6.conf.em$n.accept_dad=0"
		ip addr add "10.99.$n.1/24" dev "em$n"
		ip -6 addr add "fd99:$n::1/64" dev "em$n" nodad
		ip link set "em$n" up
		ip link set "em$n-peer" up
	done
fi
exec "$@"
