// The held one-step job of the end-to-end benchmark's queued figure, as the
// memory benchmarks of the central manager and the scheduling daemon queue
// it.
#pragma once

namespace bench_queued {

const char* const kJobText =
    "# @ hold = user\n"
    "# @ executable = /bin/true\n"
    "# @ initialdir = /tmp/qw_e2e_road.AbCdEf/work\n"
    "# @ class = small\n"
    "# @ queue\n";

}  // namespace bench_queued
