#!/bin/sh
# The folders of src/ stack in layers: a file may include its own folder's
# headers and those of the folders listed for it here, never one above or
# beside it, and never another folder's *_internal.h or *_os.h. Prints every
# include that breaks the order and fails on any.
set -eu
cd "$(dirname "$0")/.."

allowed() {
	case $1 in
	core) echo "" ;;
	evm) echo "core" ;;
	packet) echo "" ;;
	config) echo "core" ;;
	link) echo "core evm packet config" ;;
	bridge) echo "core evm config link" ;;
	querier) echo "core evm packet config link bridge" ;;
	igmp | mld) echo "core evm packet config link bridge querier" ;;
	ctl) echo "core evm config link bridge querier" ;;
	reload) echo "core evm config link bridge querier igmp mld ctl" ;;
	main) echo "core evm packet config link bridge querier igmp mld ctl reload" ;;
	*) echo "?" ;;
	esac
}

status=0
for file in $(git ls-files 'src/*.cc' 'src/*.h'); do
	folder=${file#src/}
	folder=${folder%%/*}
	ok=$(allowed "$folder")
	if [ "$ok" = "?" ]; then
		echo "$file: folder $folder has no place in the order (scripts/check_includes.sh)"
		status=1
		continue
	fi
	grep -n '^#include "' "$file" | while IFS= read -r line; do
		target=${line#*\"}
		target=${target%%\"*}
		to=${target%%/*}
		[ "$to" = "$folder" ] && continue
		case " $ok " in
		*" $to "*) ;;
		*)
			echo "$file:${line%%:*}: $folder may not include $target"
			continue
			;;
		esac
		case $target in
		*_internal.h | *_os.h) echo "$file:${line%%:*}: $target is $to's own" ;;
		esac
	done
done | {
	bad=$(cat)
	if [ -n "$bad" ]; then
		printf '%s\n' "$bad"
		exit 1
	fi
}
[ $status -eq 0 ] || exit 1
echo "check_includes.sh: every include follows the folder order"
