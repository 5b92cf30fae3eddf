// The requests of the test daemon (qw_test_daemon), shared by the daemon,
// its client, the process tests and the round-trip benchmark.
//
// Every request is one record: the command code, then its arguments; every
// answer is one record.
//   Echo          code, string            -> the same string
//   List          code, int n (0..10000)  -> n, then n strings "item-<i>"
//   Stall         code, int s (0..60)     -> after s seconds: 1
//   Reconfigs     code                    -> number of reconfigurations
//   Whoami        code                    -> the peer as the daemon sees it
//   Note          code, string            -> 1 (kept as the last note)
//   LastNote      code                    -> the last note ("" before any)
//   OutOfMemory   code                    -> nothing: its handler finds no
//                                            memory (throws std::bad_alloc)
// Note is a daemon-only request: on the Unix-domain socket only root and the
// daemon's user may send it; the others are open to every local user.
#pragma once

#include <cstdint>

constexpr int32_t TEST_CMD_LAST_NOTE = 159;
constexpr int32_t TEST_CMD_ECHO = 161;
constexpr int32_t TEST_CMD_LIST = 162;
constexpr int32_t TEST_CMD_STALL = 164;
constexpr int32_t TEST_CMD_RECONFIGS = 165;
constexpr int32_t TEST_CMD_WHOAMI = 166;
constexpr int32_t TEST_CMD_NOTE = 168;
constexpr int32_t TEST_CMD_OUT_OF_MEMORY = 163;

constexpr int TEST_LIST_MAX = 10000;
constexpr int TEST_STALL_MAX = 60;
