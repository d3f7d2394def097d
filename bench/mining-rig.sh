# Sourced by the benchmarks that need a mining machine: the test pool and kestrom-sim (three
# boards of 126 chips, hardware waits halved) mining against it, both started by rig_start in the
# caller's network namespace, the API on port 4028. The caller runs rig_enter_namespace first:
# the script then runs again inside fresh network and process namespaces, so its fixed ports are
# its own and nothing it starts outlives it. The simulated machine records what its PICs and its
# supply see in $RIG_WATCH (sim/include/sim/device_watch.hpp): rig_device_ages and rig_supply_off
# read it.

# Runs the calling script again inside new network and process namespaces (loopback only).
rig_enter_namespace() {
  if [ -z "${RIG_NAMESPACE:-}" ]; then
    exec unshare --net --pid --fork --mount-proc --kill-child env RIG_NAMESPACE=1 "$0" "$@"
  fi
  ip link set lo up
}

RIG_WORK=$(mktemp -d)
RIG_WATCH=$RIG_WORK/watch
RIG_PIDS=()
rig_cleanup() {
  for pid in "${RIG_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${RIG_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$RIG_WORK"
}
trap rig_cleanup EXIT

# Remembers a started process so that the clean-up ends it.
rig_track() { RIG_PIDS+=("$1"); }

# rig_start BUILD_DIR: the pool (with the words of RIG_POOL_ARGS added to its arguments), then
# the daemon; returns once the API answers.
rig_start() {
  local build=$1
  export KESTROM_SIM_DIVISOR="${KESTROM_SIM_DIVISOR:-2}"
  export KESTROM_SIM_ROOT="$RIG_WORK/root"
  export KESTROM_SIM_WATCH="$RIG_WATCH"
  mkfifo "$RIG_WORK/pool.in"
  exec 3<>"$RIG_WORK/pool.in"
  # The daemon's pass counter runs on across reconnects: with a 1-byte extranonce2 the pool finds
  # and follows it, so that shares keep coming after the pool connection is dropped.
  "$build/sim/kestrom-test-pool" --port 0 --port-file "$RIG_WORK/port" --follow-passes --extranonce2-size 1 \
    --pass-period-ms $((2000 / KESTROM_SIM_DIVISOR)) --job-interval-ms $((5000 / KESTROM_SIM_DIVISOR)) \
    ${RIG_POOL_ARGS:-} <"$RIG_WORK/pool.in" >"$RIG_WORK/pool.log" 2>&1 &
  RIG_POOL_PID=$!
  rig_track "$RIG_POOL_PID"
  for _ in $(seq 100); do [ -s "$RIG_WORK/port" ] && break; sleep 0.1; done
  rig_start_daemon "$build"
}

# rig_start_daemon BUILD_DIR: the daemon (again) against the pool rig_start started, with the
# words of RIG_DAEMON_ARGS added to its arguments and run through the words of RIG_DAEMON_WRAPPER
# (taskset -c 0,1); returns once the API answers. Its log is added to daemon.log. With
# RIG_POOLS_FILE set, the daemon reads the pool from that file, written here, and can store a
# pool change there.
rig_start_daemon() {
  local build=$1
  if [ -n "${RIG_POOLS_FILE:-}" ]; then
    printf '[[stratum_configs]]\npool = "127.0.0.1:%s"\nlogin = "bench.rig1"\npassword = "x"\n' \
      "$(cat "$RIG_WORK/port")" >"$RIG_POOLS_FILE"
  fi
  # Where this daemon's part of the log begins, for rig_daemon_exit.
  RIG_DAEMON_LOG_FROM=$(($(stat -c %s "$RIG_WORK/daemon.log" 2>/dev/null || echo 0) + 1))
  # With the board's limit of open files, not this machine's.
  (
    ulimit -n "${RIG_OPEN_FILES:-1024}"
    exec ${RIG_DAEMON_WRAPPER:-} "$build/sim/kestrom-sim" --autostart -P "127.0.0.1:$(cat "$RIG_WORK/port")" \
      -l bench.rig1 -p x -c btc ${RIG_DAEMON_ARGS:-} ${RIG_POOLS_FILE:-}
  ) >>"$RIG_WORK/daemon.log" 2>&1 3>&- &
  RIG_DAEMON_PID=$!
  rig_track "$RIG_DAEMON_PID"
  for _ in $(seq 300); do
    curl -s -o /dev/null http://127.0.0.1:4028/summary && return 0
    rig_check_daemon
    sleep 0.1
  done
  echo "the API did not answer within 30 s" >&2
  return 1
}

# The time of day in ms, as the device watch writes it.
rig_now_ms() { date +%s%3N; }

# rig_device_ages FROM_MS TO_MS: the longest any board went without a heartbeat reaching its PIC,
# and the oldest any temperature became (the time since its sensor was last read), at any instant
# from FROM_MS to TO_MS, in seconds: "HEARTBEAT TEMPERATURE".
rig_device_ages() {
  awk -v from="$1" -v to="$2" '
    function age(key, at) {
      if ((key in last) && at > from && last[key] < to) {
        a = ((at < to) ? at : to) - last[key]
        if (key ~ /heartbeat$/ && a > beat) beat = a
        if (key ~ /sensor/ && a > temp) temp = a
      }
    }
    $2 ~ /^pic/ { key = $2 " " $3; age(key, $1); last[key] = $1 }
    END {
      for (key in last) age(key, to)
      printf "%.1f %.1f\n", beat / 1000, temp / 1000
    }' "$RIG_WATCH"
}

# rig_supply_off FROM_MS: seconds from FROM_MS until the supply went off, or "never".
rig_supply_off() {
  awk -v from="$1" '$1 >= from && $2 == "supply" && $3 == "off" { printf "%.2f\n", ($1 - from) / 1000; found = 1; exit }
    END { if (!found) print "never" }' "$RIG_WATCH"
}

# Sends the daemon ctrl-c and prints how many seconds it took to end, or "not within 30 s" (and
# then kills it).
rig_stop_daemon() {
  local start
  start=$(date +%s%N)
  kill -INT "$RIG_DAEMON_PID"
  for _ in $(seq 300); do
    if ! kill -0 "$RIG_DAEMON_PID" 2>/dev/null; then
      wait "$RIG_DAEMON_PID" 2>/dev/null || true
      awk -v ns="$(($(date +%s%N) - start))" 'BEGIN { printf "%.2f\n", ns / 1e9 }'
      return 0
    fi
    sleep 0.1
  done
  kill -KILL "$RIG_DAEMON_PID" 2>/dev/null || true
  wait "$RIG_DAEMON_PID" 2>/dev/null || true
  echo "not within 30 s"
}

# After rig_stop_daemon, in the script's own shell (not in a $(...)), which alone can collect the
# daemon's exit status: sets RIG_DAEMON_STATUS to it and RIG_DAEMON_REPORTS to the sanitizer
# reports (AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer, ThreadSanitizer) in the
# daemon's log since it started.
rig_daemon_exit() {
  RIG_DAEMON_STATUS=0
  wait "$RIG_DAEMON_PID" 2>/dev/null || RIG_DAEMON_STATUS=$?
  RIG_DAEMON_REPORTS=$(tail -c "+${RIG_DAEMON_LOG_FROM:-1}" "$RIG_WORK/daemon.log" |
    grep -acE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|WARNING: ThreadSanitizer' || true)
}

# Ends the script when the daemon has ended.
rig_check_daemon() {
  if ! kill -0 "$RIG_DAEMON_PID" 2>/dev/null; then
    echo "the daemon ended; the end of its log:" >&2
    tail -n 30 "$RIG_WORK/daemon.log" >&2
    exit 1
  fi
}

# A command for the pool ("summary", "endless 10485760", ...).
rig_pool() { echo "$*" >&3; }

# Shares the pool has accepted so far.
rig_accepted() {
  local before
  before=$(grep -ac '^accepted ' "$RIG_WORK/pool.log" || true)
  rig_pool summary
  for _ in $(seq 50); do
    [ "$(grep -ac '^accepted ' "$RIG_WORK/pool.log" || true)" -gt "$before" ] && break
    sleep 0.02
  done
  grep -a '^accepted ' "$RIG_WORK/pool.log" | tail -n 1 | awk '{ sub(",", "", $2); print $2 }'
}

# Connections the pool has accepted so far (after rig_accepted, which asks for its summary).
rig_pool_connections() { grep -a '^accepted ' "$RIG_WORK/pool.log" | tail -n 1 | sed -n 's/.*connections \([0-9]*\).*/\1/p'; }

# rig_wait_shares COUNT SECONDS: until the pool has accepted COUNT shares in all.
rig_wait_shares() {
  local deadline=$((SECONDS + $2))
  while [ "$(rig_accepted)" -lt "$1" ]; do
    rig_check_daemon
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "the pool accepted fewer than $1 shares within $2 s" >&2
      return 1
    fi
    sleep 1
  done
}

# The daemon's CPU time so far in clock ticks (user + system).
rig_cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$RIG_DAEMON_PID/stat"; }

# rig_cpu_percent TICKS_BEFORE NANOSECONDS_BEFORE: CPU use since then, in % of one core.
rig_cpu_percent() {
  local ticks now
  ticks=$(rig_cpu_ticks)
  now=$(date +%s%N)
  awk -v t="$((ticks - $1))" -v hz="$(getconf CLK_TCK)" -v ns="$((now - $2))" \
    'BEGIN { printf "%.1f", 100 * t / hz / (ns / 1e9) }'
}

# One field of the daemon's /proc status or smaps_rollup in kB: rig_kb RssAnon, rig_kb Private_Dirty.
rig_kb() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$RIG_DAEMON_PID/status" "/proc/$RIG_DAEMON_PID/smaps_rollup"; }

# The daemon's resident memory in kB.
rig_rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$RIG_DAEMON_PID/status"; }

# The daemon's private memory in kB: the pages it has written itself. Private_Clean is left out:
# it holds the executable's pages whenever no other process maps the same binary.
rig_private_kb() { rig_kb Private_Dirty; }

# Waits (at most 120 s) until the daemon's private memory grows by less than 64 kB in 10 s, and
# prints how long that took. The first minute of mining fills the simulated machine's logs and the
# daemon's own bounded records by about 1 MB; a measure against the memory before it would count that.
rig_wait_steady_memory() {
  local last now started=$SECONDS
  last=$(rig_private_kb)
  for _ in $(seq 12); do
    sleep 10
    now=$(rig_private_kb)
    if ((now - last < 64)); then
      echo "$((SECONDS - started))"
      return 0
    fi
    last=$now
  done
  echo "$((SECONDS - started)) (still growing)"
}

# Seconds GET /summary takes now; fails when it does not answer within 2 s.
rig_summary_time() { curl -s -o /dev/null -m 2 -w '%{time_total}' http://127.0.0.1:4028/summary; }
