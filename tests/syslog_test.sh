#!/usr/bin/env bash
# What the tool writes to the system log, read back from a real rsyslogd
# that listens on /dev/log in a mount namespace of this test's own.
#   syslog_test.sh TOOL FIXTURE
set -euo pipefail
tool=$1 fixture=$2

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root for a private /dev"
    exit 77
fi

if [ "${SYSLOG_TEST_INSIDE:-}" != 1 ]; then
    export SYSLOG_TEST_INSIDE=1
    exec unshare --mount --propagation private "$0" "$@"
fi

work=$(mktemp -d /tmp/cyclewright-syslog-XXXXXX)
marker=syslog-$$-$RANDOM
cleanup() {
    pkill -KILL -f -- "$marker" 2>/dev/null || true
    [ -f "$work/rsyslogd.pid" ] && kill "$(cat "$work/rsyslogd.pid")" 2>/dev/null || true
    umount -l /dev 2>/dev/null || true
    umount -R -l "$work/dev" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A /dev of our own: the devices the tool and the fixture use, and room for
# the daemon's socket.
mkdir "$work/dev"
mount -t tmpfs -o mode=755 tmpfs "$work/dev"
for node in null zero full random urandom tty; do
    touch "$work/dev/$node"
    mount --bind "/dev/$node" "$work/dev/$node"
done
ln -s /proc/self/fd "$work/dev/fd"
mount --bind "$work/dev" /dev

cat >"$work/rsyslog.conf" <<EOF
global(workDirectory="$work")
module(load="imuxsock" SysSock.Name="/dev/log")
template(name="plain" type="string" string="%syslogfacility-text%.%syslogseverity-text% %syslogtag%%msg%\n")
daemon.* action(type="omfile" file="$work/daemon.log" template="plain")
EOF
rsyslogd -f "$work/rsyslog.conf" -i "$work/rsyslogd.pid"
for _ in $(seq 200); do [ -S /dev/log ] && break; sleep 0.05; done
[ -S /dev/log ] || { echo "rsyslogd did not open /dev/log"; exit 1; }

fail() {
    {
        echo "FAIL: $*"
        echo "--- log:"
        cat "$work/daemon.log" 2>/dev/null || true
    } >&2
    exit 1
}

# Waits up to 10 s for a line of the log that matches the pattern.
await_line() {
    for _ in $(seq 200); do
        grep -qE -- "$1" "$work/daemon.log" 2>/dev/null && return 0
        sleep 0.05
    done
    fail "no line matching: $1"
}

# A daemon of the fixture's kind, init's child in a session of its own:
#   start_daemon NAME [OPTION...]
start_daemon() {
    local name=$1
    shift
    # fd 3 a pipe, as a test's fixture has: a relaunched copy has none.
    (cd / && setsid -f "$work/app" "$marker-$name" "$@" </dev/null >/dev/null 2>&1 3> >(cat >/dev/null))
    local pid=""
    for _ in $(seq 200); do
        pid=$(pgrep -f -- "$marker-$name" | head -n 1 || true)
        [ -n "$pid" ] && break
        sleep 0.05
    done
    [ -n "$pid" ] || fail "the daemon did not start"
    echo "$pid"
}

cp "$fixture" "$work/app"
# Steps at info, each refusal or failure at warning, a failing result at err.
info='daemon\.info cyclewright\[[0-9]+\]: '
warning='daemon\.warning cyclewright\[[0-9]+\]: '
err='daemon\.err cyclewright\[[0-9]+\]: '
notice='daemon\.notice cyclewright\[[0-9]+\]: '

# A restart: each step and the new PID; standard output is only the result.
old=$(start_daemon a)
out=$("$tool" "$old")
[ "$out" = "Cyclewright: Shutdown and restart requests succeeded for \"$old\"." ] ||
    fail "stdout was: $out"
await_line "${info}stopping: PID $old \\($work/app\\)"
await_line "${info}relaunched: PID $old as PID [0-9]+ \\($work/app\\)"

# A refusal names the process and the reason.
sh -c "setsid -f sh -c '\"$work/app\" $marker-b; :'" </dev/null >/dev/null 2>&1
for _ in $(seq 200); do pgrep -f -- "^$work/app $marker-b" >/dev/null && break; sleep 0.05; done
supervised=$(pgrep -f -- "^$work/app $marker-b")
status=0
"$tool" "$supervised" >/dev/null || status=$?
[ "$status" -eq 255 ] || fail "a supervised process gave exit status $status"
parent=$(ps -o ppid= -p "$supervised" | tr -d ' ')
shell=$(readlink "/proc/$parent/exe")
await_line "${warning}refused: PID $supervised \\($work/app\\): its parent would see it exit: its parent is PID $parent \\($shell: sh -c '\"$work/app\" $marker-b; :'\\)\$"
await_line "${err}shutdown failed \\(351\\): nothing was stopped\$"

# A relaunch that fails before it is ready says how.
failing=$(start_daemon c --fail-on-relaunch)
status=0
"$tool" "$failing" >/dev/null || status=$?
[ "$status" -eq 255 ] || fail "a failing relaunch gave exit status $status"
await_line "${warning}relaunch failed: PID $failing as PID [0-9]+ \\($work/app\\): exit status 3 before it was ready; it ran as uid 0 \\(root\\) in / with $work/app $marker-c --fail-on-relaunch\$"
await_line "${err}restart failed \\(352\\): PID $failing \\($work/app\\) did not come back\$"

# A server comes back once it listens again, and the log says where.
port=$((20000 + $$ % 10000))
server=$(start_daemon d --listen "tcp:127.0.0.1:$port")
"$tool" "$server" >/dev/null || fail "the server did not come back"
await_line "${info}relaunched: PID $server as PID [0-9]+ \\($work/app\\), ready, listening on 127\\.0\\.0\\.1:$port\$"

# A step of the prepared relaunch that fails refuses the call, named.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    mkdir "$work/closed"
    chmod 755 "$work" "$work/closed"
    (cd "$work/closed" && setsid -f setpriv --reuid=nobody --regid=nogroup --clear-groups \
        "$work/app" "$marker-e" </dev/null >/dev/null 2>&1 3> >(cat >/dev/null))
    for _ in $(seq 200); do pgrep -f -- "$marker-e" >/dev/null && break; sleep 0.05; done
    closed=$(pgrep -f -- "$marker-e" | head -n 1)
    chmod 700 "$work/closed"
    status=0
    "$tool" "$closed" >/dev/null || status=$?
    [ "$status" -eq 255 ] || fail "a relaunch that could not enter its folder gave exit status $status"
    kill -0 "$closed" || fail "the process was stopped"
    await_line "${warning}refused: PID $closed \\($work/app\\): it could not be started again as its user: chdir: Permission denied"
fi

# A process the caller may not look into is refused, and the log says
# what could not be read.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    hidden=$(start_daemon q)
    cp "$tool" "$work/tool"
    chmod 755 "$work" "$work/tool"
    status=0
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$work/tool" "$hidden" >/dev/null ||
        status=$?
    [ "$status" -eq 255 ] || fail "a process the caller could not read gave exit status $status"
    kill -0 "$hidden" || fail "the process was stopped"
    await_line "${warning}refused: PID $hidden \\(\\?\\): cannot be inspected or signalled: its command and environment: Permission denied\$"
fi

# A port below 1024 that a daemon's user could not bind again refuses
# before anything stops, and says why.
low=""
for candidate in $(seq 700 990); do
    if ! grep -qiE ":$(printf '%04X' "$candidate") " /proc/net/tcp /proc/net/udp; then
        low=$candidate
        break
    fi
done
[ -n "$low" ] || fail "no free port below 1024"
dropped=$(start_daemon h --listen "tcp:127.0.0.1:$low" --drop-to 65534)
status=0
"$tool" "$dropped" >/dev/null || status=$?
[ "$status" -eq 255 ] || fail "a daemon that could not bind its port again gave exit status $status"
kill -0 "$dropped" || fail "the daemon was stopped"
await_line "${warning}refused: PID $dropped \\($work/app\\): it could not be started again as its user: it listens on 127\\.0\\.0\\.1:$low, below port 1024, which uid 65534 \\(nobody\\) could not bind again without CAP_NET_BIND_SERVICE\$"
await_line "${err}shutdown failed \\(351\\): nothing was stopped\$"

# Past the 30 s limit: a process that takes SIGTERM as a reload runs on,
# and the keeper that waits for its exit is named, with how to call it
# off; a late exit whose relaunch dies at once is a failure, not a
# relaunch. Both calls run side by side.
reloads=$(start_daemon f --reexec-on-term)
late=$(start_daemon g --exit-delay 31000 --fail-on-relaunch)
"$tool" "$reloads" >"$work/reloads.out" &
reloads_tool=$!
"$tool" "$late" >"$work/late.out" &
late_tool=$!
status=0
wait "$reloads_tool" || status=$?
[ "$status" -eq 255 ] || fail "a process that runs on after SIGTERM gave exit status $status"
[ "$(cat "$work/reloads.out")" = "Cyclewright: Failed to shutdown \"$reloads\" via Restart Manager. (Error 351)" ] ||
    fail "stdout was: $(cat "$work/reloads.out")"
await_line "${info}keeper PID [0-9]+ relaunches PID $reloads \\($work/app\\) when it exits, until [0-9]{2}:[0-9]{2}; kill [0-9]+ to cancel\$"
keeper=$(grep -E "keeper PID [0-9]+ relaunches PID $reloads " "$work/daemon.log" | sed -E 's/.*keeper PID ([0-9]+) .*/\1/')
await_line "${err}shutdown failed \\(351\\): PID $reloads \\($work/app\\) got SIGTERM and still runs: keeper PID $keeper relaunches it when it exits, until [0-9]{2}:[0-9]{2}; kill $keeper to cancel; nothing else stopped\$"
kill "$keeper"
await_line "${info}keeper PID $keeper: cancelled by SIGTERM: PID $reloads \\($work/app\\) is not relaunched when it exits\$"
for _ in $(seq 200); do kill -0 "$keeper" 2>/dev/null || break; sleep 0.05; done
kill -0 "$keeper" 2>/dev/null && fail "the keeper still runs after SIGTERM"
kill -KILL "$reloads"
sleep 1
pgrep -f -- "$marker-f" >/dev/null && fail "a process stopped on purpose was relaunched"
wait "$late_tool" || true
await_line "${warning}relaunch failed: by keeper PID [0-9]+ once PID $late \\($work/app\\) exited, as PID [0-9]+: exit status 3 before it was ready; it ran as uid 0 \\(root\\) in / with $work/app $marker-g --exit-delay 31000 --fail-on-relaunch\$"
grep -qE "keeper: PID $late .*relaunched as" "$work/daemon.log" && fail "a relaunch that died was logged as relaunched"

# The tool killed while a process is shutting down: the keeper says it
# takes over, what it waits for and how to call it off, then brings it back.
slow=$(start_daemon i --exit-delay 3000)
"$tool" "$slow" >/dev/null &
slow_tool=$!
await_line "${info}stopping: PID $slow "
kill -KILL "$slow_tool"
wait "$slow_tool" || true
await_line "${info}keeper PID [0-9]+: the tool ended before it was done; finishing the restart\$"
await_line "${info}keeper PID ([0-9]+) relaunches PID $slow \\($work/app\\) when it exits, until [0-9]{2}:[0-9]{2}; kill [0-9]+ to cancel\$"
await_line "${info}keeper: PID $slow \\($work/app\\) exited; relaunched as PID [0-9]+, ready\$"

# A program run by runsv is restarted through it, each step named; once
# another user could write its control, it is refused, and the log says why.
if [ -x /usr/bin/runsv ]; then
    service="$work/sv/web"
    mkdir -p "$service"
    printf '#!/bin/sh\nexec %s %s --listen tcp:127.0.0.1:%s\n' "$work/app" "$marker-sv" \
        "$((port + 1))" >"$service/run"
    chmod 755 "$service/run"
    setsid -f runsv "$service" </dev/null >/dev/null 2>&1
    main=""
    for _ in $(seq 200); do
        main=$(cat "$service/supervise/pid" 2>/dev/null || true)
        [ -n "$main" ] && ss -ltn | grep -q "127.0.0.1:$((port + 1)) " && break
        sleep 0.05
    done
    runsv=$(pgrep -f -- "^runsv $service\$")
    "$tool" "$main" >/dev/null || fail "the program under runsv did not come back"
    await_line "${info}PID $main \\($work/app\\) is restarted through its supervisor runsv PID $runsv \\($service\\)\$"
    await_line "${info}runsv PID $runsv \\($service\\): asked to restart PID $main \\($work/app\\)\$"
    await_line "${info}runsv PID $runsv \\($service\\): PID $main \\($work/app\\) restarted as PID [0-9]+, ready\$"
    chmod 777 "$service/supervise"
    now=$(cat "$service/supervise/pid")
    status=0
    "$tool" "$now" >/dev/null || status=$?
    [ "$status" -eq 255 ] || fail "a control anyone may replace gave exit status $status"
    await_line "${warning}refused: PID $now \\($work/app\\): it cannot be restarted through its supervisor: $service/supervise/control, the control of its supervisor runsv PID $runsv \\($service\\), could be written or replaced by anyone but root\$"
    kill -KILL "$runsv"
fi

# A path that no process uses is said, and the result line stays.
: >"$work/unused"
out=$("$tool" "$work/unused")
[ "$out" = "Cyclewright: Shutdown and restart requests succeeded for \"$work/unused\"." ] ||
    fail "stdout was: $out"
await_line "${notice}nothing used $work/unused; [0-9]+ processes in [0-9]+ mount namespaces were looked at\$"

# Only what a success should make noticed, refusals, failures and failing
# results are above info.
if grep -vE "^(${info}|${notice}(nothing used|[0-9]+ processes could not be inspected)|${warning}(refused|relaunch failed|still running at the limit)|${err})" "$work/daemon.log"; then
    fail "a line at the wrong priority"
fi

echo "the system log holds each step"
