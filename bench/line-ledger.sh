#!/usr/bin/env bash
# The line's ledger in PostgreSQL, on a server of its own on this machine (over TCP on the
# loopback, as a station reaches the line's server, though without the network's own time):
#   - two stations (two korvane-ledger-bench processes) of 4 slots each, 1,000 boards a slot,
#     their serials from one counter in the database: what a board's serial and its two
#     transactions cost, then every row present, no serial passed twice and no counter value
#     taken twice (korvane-ledger-bench check);
#   - one slot alone, 1,000 boards: what the server adds to a board with no other writer.
#   bench/line-ledger.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench="$build/bench/korvane-ledger-bench"
pgbin=/usr/lib/postgresql/15/bin
[ -x "$bench" ] || { echo "build first: ./run.sh build (with KORVANE_LEDGER and KORVANE_POSTGRES)" >&2; exit 1; }
[ -x "$pgbin/pg_ctl" ] || { echo "PostgreSQL 15 is not installed (postgresql-15)" >&2; exit 1; }

work=$(mktemp -d /tmp/korvane-line-bench-XXXXXX)
pid=""
# PostgreSQL runs as the user postgres where this is root, else as this user.
as_server() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
stop_server() {
  if [ -n "$pid" ]; then
    kill -INT "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  fi
  rm -rf "$work"
}
trap stop_server EXIT
[ "$(id -u)" -eq 0 ] && chown postgres: "$work"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
as_server "$pgbin/initdb" -D "$work/data" -U postgres --auth=trust -E UTF8 >"$work/initdb.log"
cat >>"$work/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$work'
EOF
as_server "$pgbin/pg_ctl" -D "$work/data" -l "$work/server.log" -w start >/dev/null
pid=$(head -1 "$work/data/postmaster.pid")
as_server "$pgbin/psql" -X -q -h "$work" -p "$port" -U postgres -c "CREATE DATABASE line" -c "CREATE DATABASE one"
ledger="host=127.0.0.1 port=$port user=postgres dbname=line"
echo "PostgreSQL $("$pgbin/postgres" --version | awk '{print $3}') on 127.0.0.1:$port (fsync on, the defaults)"

# Both stations make the tables at once, as a line's first morning does.
echo "== station 1 and station 2, 4 slots each, 4,000 boards each"
"$bench" "$ledger" line 4000 4 >"$work/station-1.txt" &
one=$!
"$bench" "$ledger" line 4000 4 >"$work/station-2.txt" &
two=$!
status=0
wait "$one" || status=1
wait "$two" || status=1
sed 's/^/station 1: /' "$work/station-1.txt"
sed 's/^/station 2: /' "$work/station-2.txt"
"$bench" check "$ledger" 8000 || status=1
echo "== one slot alone, 1,000 boards"
"$bench" "host=127.0.0.1 port=$port user=postgres dbname=one" line 1000 1 || status=1
exit $status
