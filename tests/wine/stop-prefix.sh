#!/bin/bash
# Stops the server (and with it every Wine process) of the build tree's prefix.
# Uses the same prefix.conf and QEL_WINEPREFIX as run-in-prefix.sh.
set -u

harness_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
conf="$harness_dir/prefix.conf"
[ -f "$conf" ] || { echo "stop-prefix: missing $conf" >&2; exit 125; }
# shellcheck source=/dev/null
. "$conf"
export WINEPREFIX="${QEL_WINEPREFIX:-$QEL_DEFAULT_PREFIX}"

# Nothing runs for a prefix that was never created.
[ -d "$WINEPREFIX" ] || exit 0
# Under the lock, so no run-in-prefix.sh is half way through starting the server.
exec 9>"$WINEPREFIX.lock"
flock -w "${QEL_WINE_TIMEOUT:-300}" 9 || { echo "stop-prefix: lock timed out" >&2; exit 1; }
/usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1 9>&-
# Waits for the server to be gone; -k alone returns before it has exited.
timeout 30 /usr/lib/wine/wineserver -w </dev/null >/dev/null 2>&1 9>&-
exit 0
