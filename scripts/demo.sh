#!/usr/bin/env bash
# Starts a one-machine cluster from the sample configuration in etc/ with
# qwctl start: the master daemon starts the central manager, the scheduling
# daemon and a node daemon on this machine (with the real starter), in a
# fresh directory; the demo submits a job with qwsubmit, shows it with qwq,
# its output and the machine with qwstatus, then what the daemons logged,
# and stops them again with qwctl stop.
#
#   scripts/demo.sh [build-directory]
#
# QW_DEMO_DIR names the directory to use (default: a new one under /tmp);
# QW_DEMO_KEEP=1 leaves the daemons running.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
negotiator=$build/cm/Qwrt_negotiator
startd=$build/startd/Qwrt_startd
schedd=$build/schedd/Qwrt_schedd
starter=$build/starter/Qwrt_starter
master=$build/master/Qwrt_master
qwctl=$build/commands/qwctl
for program in "$negotiator" "$startd" "$schedd" "$starter" "$master" "$qwctl"; do
    [ -x "$program" ] || { echo "demo: $program is not built (run make build)" >&2; exit 1; }
done

dir=${QW_DEMO_DIR:-$(mktemp -d /tmp/qwrt-demo.XXXXXX)}
mkdir -p "$dir"/etc "$dir"/log "$dir"/spool "$dir"/execute "$dir"/comm "$dir"/bin
chmod 700 "$dir"

# The sample names /opt/qwrt-demo and the machine "localhost"; the demo runs
# in its own directory, and the machine stanza takes this machine's name,
# which is the name its daemons go by.  Whoever runs the demo administers it.
host=$(hostname)
sed "s#/opt/qwrt-demo#$dir#g" "$top/etc/Qwrt_config" > "$dir/etc/Qwrt_config"
echo "QWRT_ADMIN = $(id -un)" >> "$dir/etc/Qwrt_config"
sed -e "s#/opt/qwrt-demo#$dir#g" -e "s/^localhost:/$host:/" "$top/etc/Qwrt_admin" > "$dir/etc/Qwrt_admin"

# The cluster key: 32 random bytes as hex, readable by us alone.
if [ ! -f "$dir/etc/cluster.key" ]; then
    (umask 077; od -An -tx1 -N32 /dev/urandom | tr -d ' \n' > "$dir/etc/cluster.key")
fi

# The programs in the configuration's BIN directory.
for program in "$negotiator" "$startd" "$schedd" "$starter" "$master" "$qwctl"; do
    ln -sf "$program" "$dir/bin/$(basename "$program")"
done
export QWRT_CONFIG=$dir/etc/Qwrt_config

stop() {
    "$dir/bin/qwctl" stop || true
    for _ in $(seq 1 120); do
        grep -qs "Qwrt_master ends." "$dir/log/MasterLog" && break
        sleep 0.5
    done
}
if [ "${QW_DEMO_KEEP:-0}" != 1 ]; then trap stop EXIT; fi

echo "== qwctl start: the master daemon starts the central manager, the scheduling daemon and the node daemon in $dir"
"$dir/bin/qwctl" start

# Wait until the central manager has heard from the node (or 20 seconds).
for _ in $(seq 1 40); do
    if grep -qs -e "Adding machine" -e "Marking startd available" "$dir"/log/* 2>/dev/null; then break; fi
    sleep 0.5
done
sleep 1

# A job: /bin/echo in class small, its output in the demo's directory.
cat > "$dir/hello.cmd" <<JOB
# @ job_name = hello
# @ class = small
# @ executable = /bin/echo
# @ arguments = hello from queuewright
# @ initialdir = $dir
# @ output = $dir/hello.out
# @ error = $dir/hello.err
# @ queue
JOB
echo "== qwsubmit hello.cmd"
(cd "$dir" && "$build/commands/qwsubmit" hello.cmd)
echo "== qwq"
"$build/commands/qwq" || true
for _ in $(seq 1 120); do
    [ -s "$dir/hello.out" ] && break
    sleep 0.5
done
echo "== the job's output ($dir/hello.out)"
cat "$dir/hello.out" 2>/dev/null || echo "(none yet)"
echo "== qwstatus"
"$build/commands/qwstatus" || true

for log in "$dir"/log/*; do
    [ -s "$log" ] || continue
    echo "== $log"
    tail -n 25 "$log"
done

if [ "${QW_DEMO_KEEP:-0}" = 1 ]; then
    echo "== daemons left running; stop them with QWRT_CONFIG=$QWRT_CONFIG $dir/bin/qwctl stop"
else
    echo "== qwctl stop"
fi
