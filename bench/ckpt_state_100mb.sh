#!/bin/bash
# Checkpoint and restart of a cooperating program with 100 MiB of state
# through the stand-in checkpoint library: the counter of
# tests/platform/ckrt_counter.cpp under ckrts, checkpointed by
# ckrt_checkpoint, killed, and started again from its checkpoint (until it
# prints that it restarted).  Three runs.  Usage: bench/ckpt_state_100mb.sh [build dir]
B=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
LIB=$B/platform/ckrt
T=$(mktemp -d /tmp/ckpt-perf.XXXXXX)
export CKRT_STATE_DIR=$T/state QW_CKRT_LIBRARY=$LIB/libckrt.so
mkdir -p $T/state $T/ckpt
for i in 1 2 3; do
  $LIB/ckrts -j perf.$i -s $T/state -- $B/tests/platform/ckrt_counter 100000000 20 100 > $T/run$i.out 2>&1 &
  P=$!
  until grep -q "count 2" $T/run$i.out 2>/dev/null; do sleep 0.05; done
  t0=$(date +%s%N)
  $B/starter/ckrt/ckrt_checkpoint perf.$i $T/ckpt/c$i || echo FAIL
  t1=$(date +%s%N)
  kill -9 $P; wait $P 2>/dev/null
  t2=$(date +%s%N)
  $LIB/ckrts -j perf.$i -s $T/state -r $T/ckpt/c$i > $T/re$i.out 2>&1 &
  R=$!
  until grep -q "restarted from" $T/re$i.out 2>/dev/null; do sleep 0.002; done
  t3=$(date +%s%N)
  kill $R; wait $R 2>/dev/null
  echo "run $i: checkpoint $(( (t1-t0)/1000000 )) ms, restart $(( (t3-t2)/1000000 )) ms, state $(du -sm $T/ckpt/c$i | cut -f1) MB"
done
rm -rf $T
