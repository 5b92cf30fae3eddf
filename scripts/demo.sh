#!/usr/bin/env bash
# Starts a one-machine cluster from the sample configuration in etc/ with
# qwctl start: the master daemon starts the central manager, the scheduling
# daemon and a node daemon on this machine (with the real starter), in a
# fresh directory.  The demo submits the sample jobs of etc/jobs with
# qwsubmit (a job of one step, a job of three dependent steps and a job it
# cancels with qwcancel once it runs), shows qwq and qwstatus while they
# run, waits until every job has ended, prints their output files, the
# final qwq and the history, and stops the cluster with qwctl stop.
#
#   scripts/demo.sh [build-directory]
#
# QW_DEMO_DIR names the directory to use (default: a new one under /tmp);
# QW_DEMO_CONFIG a file of configuration lines added to the sample's
# (other ports, for instance: a later line replaces an earlier one);
# QW_DEMO_KEEP=1 leaves the daemons running and says how to use and stop
# them.  The demo exits with 1 when a job has not ended in time.
#
# Every user of the machine may use the cluster: the directory, the
# configuration and the programs in its bin directory are readable by all;
# the cluster key and the spool stay the daemons' (mode 0600 and 0700).
# Run by root, the daemons run each user's steps as that user.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
# Every program a user or an administrator runs, as the build lists them.
[ -f "$build/programs.txt" ] || { echo "demo: $build/programs.txt is missing (run make demo or make build)" >&2; exit 1; }
mapfile -t programs < "$build/programs.txt"
for program in "${programs[@]}"; do
    [ -x "$program" ] || { echo "demo: $program is not built (run make demo or make build)" >&2; exit 1; }
done

dir=${QW_DEMO_DIR:-$(mktemp -d /tmp/qwrt-demo.XXXXXX)}
mkdir -p "$dir"/etc "$dir"/log "$dir"/spool "$dir"/execute "$dir"/comm "$dir"/bin
# Readable and searchable by every user (mktemp makes 0700); nobody but the
# daemons' user writes here.  The spool (journal, history) is the daemons'.
chmod 755 "$dir" "$dir"/etc "$dir"/log "$dir"/execute "$dir"/comm "$dir"/bin
chmod 700 "$dir"/spool

# The sample names /opt/qwrt-demo and the machine "localhost"; the demo runs
# in its own directory, and the machine stanza takes this machine's name,
# which is the name its daemons go by.  Whoever runs the demo administers it.
host=$(hostname)
(umask 022; sed "s#/opt/qwrt-demo#$dir#g" "$top/etc/Qwrt_config" > "$dir/etc/Qwrt_config")
echo "QWRT_ADMIN = $(id -un)" >> "$dir/etc/Qwrt_config"
if [ -n "${QW_DEMO_CONFIG:-}" ]; then cat "$QW_DEMO_CONFIG" >> "$dir/etc/Qwrt_config"; fi
(umask 022; sed -e "s#/opt/qwrt-demo#$dir#g" -e "s/^localhost:/$host:/" "$top/etc/Qwrt_admin" > "$dir/etc/Qwrt_admin")
chmod 644 "$dir/etc/Qwrt_config" "$dir/etc/Qwrt_admin"

# The cluster key: 32 random bytes as hex, readable by us alone.
if [ ! -f "$dir/etc/cluster.key" ]; then
    (umask 077; od -An -tx1 -N32 /dev/urandom | tr -d ' \n' > "$dir/etc/cluster.key")
fi

# The programs in the configuration's BIN directory: the daemons find each
# other and the user proxy there, and the users the commands.
for program in "${programs[@]}"; do
    ln -sf "$program" "$dir/bin/$(basename "$program")"
done
export QWRT_CONFIG=$dir/etc/Qwrt_config
export PATH=$dir/bin:$PATH
# The checkpoint library the node daemon's starters use: the stand-in of
# platform/ckrt, when it is built (its state is in /tmp/ckrt.<uid> for
# each user).
if [ -f "$build/platform/ckrt/libckrt.so" ]; then export QW_CKRT_LIBRARY=$build/platform/ckrt/libckrt.so; fi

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

# Wait until the central manager has heard from the node (or 30 seconds).
for _ in $(seq 1 60); do
    if grep -qs -e "Adding machine" -e "Marking startd available" "$dir"/log/* 2>/dev/null; then break; fi
    sleep 0.5
done

qwsubmit=$dir/bin/qwsubmit
qwq=$dir/bin/qwq
qwcancel=$dir/bin/qwcancel
qwstatus=$dir/bin/qwstatus
qwclass=$dir/bin/qwclass

# The sample jobs run in the demo's jobs directory: their output files are
# written there.
mkdir -p "$dir/jobs"
chmod 755 "$dir/jobs"
cp "$top"/etc/jobs/*.cmd "$dir/jobs/"
declare -A ids
for name in hello pipeline sleeper; do
    echo "== qwsubmit $name.cmd"
    out=$(cd "$dir/jobs" && "$qwsubmit" "$name.cmd")
    echo "$out"
    # qwsubmit: The job "host.N" has been submitted.
    ids[$name]=$(sed -n 's/.*The job "\([^"]*\)".*/\1/p' <<<"$out")
    [ -n "${ids[$name]}" ] || { echo "demo: qwsubmit did not submit $name.cmd" >&2; exit 1; }
done

# Whether qwq lists the step of a job in the state given (R: running).
in_state() { "$qwq" 2>/dev/null | grep -q "^$1\.[0-9]* .* $2 "; }
# Whether qwq lists no step of the job.
gone() { ! "$qwq" 2>/dev/null | grep -q "^$1\."; }

echo "== qwq, while the jobs are queued"
"$qwq" || true

for _ in $(seq 1 120); do
    in_state "${ids[sleeper]}" R && break
    sleep 0.5
done
echo "== qwq, while the sleeper runs"
"$qwq" || true
echo "== qwstatus"
"$qwstatus" || true
echo "== qwclass"
"$qwclass" || true
echo "== qwcancel ${ids[sleeper]}"
"$qwcancel" "${ids[sleeper]}" || true

# Every job has ended when qwq lists none of them (or after 3 minutes).
ended=0
for _ in $(seq 1 360); do
    if gone "${ids[hello]}" && gone "${ids[pipeline]}" && gone "${ids[sleeper]}"; then ended=1; break; fi
    sleep 0.5
done
[ $ended = 1 ] || echo "demo: some jobs have not ended after 3 minutes" >&2

for f in hello.out pipeline.make.out pipeline.sum.out pipeline.report.out sleeper.out; do
    echo "== $f"
    cat "$dir/jobs/$f" 2>/dev/null || echo "(none)"
done
echo "== qwq, once every job has ended"
"$qwq" || true
echo "== the history of the jobs ($dir/spool/history)"
cat "$dir/spool/history" 2>/dev/null || true

if [ "${QW_DEMO_KEEP:-0}" = 1 ]; then
    cat <<KEEP
== the cluster is left running in $dir.  Any user of this machine may use it
   after these two lines:
     export PATH=$dir/bin:\$PATH
     export QWRT_CONFIG=$QWRT_CONFIG
   and then, for instance (the output files are written in the directory
   qwsubmit was run in):
     cp $dir/jobs/hello.cmd . && qwsubmit hello.cmd
     qwq
     qwstatus
     qwcancel <job id>
   The daemons' logs are in $dir/log.  Stop the cluster with
     QWRT_CONFIG=$QWRT_CONFIG $dir/bin/qwctl stop
KEEP
else
    echo "== qwctl stop"
fi
[ $ended = 1 ]
