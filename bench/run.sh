#!/usr/bin/env bash
# Builds the daemon in Release with and without the in-kernel prefilter, and the
# benchmark program, then runs the benchmark on the two side by side. The full
# run also builds the daemon of commit $BEFORE (default e26dff2, the code before
# the kernel filtered the connection check's dump by port) from a copy taken
# with git archive, and measures it as "before" against this tree's "after":
# idle with each one's shipped configuration, and the connection check at
# 0 to 50,000 connections.
#
#   bench/run.sh [iw_bench options]   the full run: about twenty minutes
#   bench/run.sh --short              a few seconds per reduced rate: checks that
#                                     the benchmark still runs and reports every
#                                     figure, whatever their values
#   bench/run.sh --side-by-side [iw_bench options]
#                                     the full run with $BEFORE's daemon in place of
#                                     the build without the prefilter, so that the
#                                     flood and the idle daemons, too, compare
#                                     "before" with "after" (this tree, prefilter on)
#
# Needs root (namespaces and packet sockets), cmake, g++ and iproute2. JSON lines
# are appended to build-bench/results.jsonl unless --json names another file.
set -euo pipefail
cd "$(dirname "$0")/.."

build() {  # build DIRECTORY PREFILTER TARGETS...
    local dir=$1 prefilter=$2
    shift 2
    mkdir -p "$dir"
    { cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DIDLEWARDEN_TESTS=OFF \
        -DIDLEWARDEN_PREFILTER="$prefilter" && cmake --build "$dir" -j "$(nproc)" --target "$@"; } \
        >"$dir/build.log" 2>&1 || { tail -n 30 "$dir/build.log" >&2; exit 1; }
}
side_by_side=false
if [ "${1:-}" = --side-by-side ]; then
    side_by_side=true
    shift
    [ "${1:-}" != --short ] || { echo "bench/run.sh: --side-by-side is a full run, not --short" >&2; exit 2; }
fi
build build-bench/prefilter ON idlewarden iw_bench iw_bench_logind
# The flood and the idle daemons measure these builds, the first also as "after".
builds=(prefilter=build-bench/prefilter/idlewarden no-prefilter=build-bench/no-prefilter/idlewarden)
$side_by_side || build build-bench/no-prefilter OFF idlewarden

bench() {
    build-bench/prefilter/bench/iw_bench "$@" \
        --after-config etc/config --fake-logind build-bench/prefilter/bench/iw_bench_logind \
        "${builds[@]}"
}

if [ "${1:-}" != --short ]; then
    before=${BEFORE:-e26dff2}
    # A build directory of each commit's own: git archive gives the files the
    # commit's time, which can be older than the objects of another commit
    # built here before, so make would keep those.
    commit=$(git rev-parse --short=12 "$before^{commit}")
    rm -rf build-bench/before-src
    mkdir -p build-bench/before-src
    git archive "$commit" | tar -x -C build-bench/before-src
    (cd build-bench/before-src && build "../before-$commit" ON idlewarden)
    compare=(--before "build-bench/before-$commit/idlewarden" --before-config build-bench/before-src/etc/config)
    $side_by_side && builds=(after=build-bench/prefilter/idlewarden "before=build-bench/before-$commit/idlewarden")
    case " $* " in
        *" --json "*) bench "${compare[@]}" "$@" ;;
        *) bench "${compare[@]}" "$@" --json build-bench/results.jsonl ;;
    esac
    exit
fi

json=$(mktemp /tmp/iw-bench-short.XXXXXX.jsonl)
trap 'rm -f "$json"' EXIT
bench --rates 2000,20000,0 --seconds 1.5 --repeat 1 --idle-seconds 2 --important-interval 0.5 \
    --no-log-check --connections 100 --rounds 2 --json "$json"
# Every figure is there, as a number, for both builds: 3 rates, 2 idle settings;
# for the first, also idle with the shipped configuration and the connection
# check at 100 connections, steady and with churn.
number='-?[0-9][0-9.e+-]*'
expect() {  # expect COUNT PATTERN
    local have
    have=$(grep -cE "$2" "$json" || true)
    [ "$have" -eq "$1" ] || { echo "short benchmark: $have lines match $2, not $1" >&2; exit 1; }
}
for build in prefilter no-prefilter; do
    b="\"build\":\"$build\""
    expect 3 "\"kind\":\"flood_median\",.*$b,\"rate\":[0-9]+,\"frames_per_second\":$number,\"cpu_percent\":$number,\"cpu_ms_per_million_frames\":$number,\"wakeups_per_second\":$number,\"important_sent\":[1-9][0-9]*,\"important_missed\":[0-9]+,.*\"socket_drops\":$number}"
    expect 2 "\"kind\":\"idle\",.*$b,.*\"cpu_ms_per_minute\":$number,\"cpu_ms_per_minute_min\":$number,\"cpu_ms_per_minute_max\":$number,\"children_cpu_ms_per_minute\":$number,\"wakeups_per_minute\":$number}"
    expect 1 "\"kind\":\"memory\",.*$b,\"rss_kib_after_start\":[1-9][0-9]*,\"rss_kib_after_flood\":[1-9][0-9]*,\"pss_kib_after_start\":[1-9][0-9]*,\"pss_kib_after_flood\":[1-9][0-9]*}"
done
expect 1 "\"kind\":\"idle_shipped\",.*\"build\":\"after\",.*\"cpu_ms_per_minute\":$number,\"cpu_ms_per_minute_min\":$number,\"cpu_ms_per_minute_max\":$number,\"children_cpu_ms_per_minute\":$number,\"wakeups_per_minute\":$number,\"bus_cpu_ms_per_minute\":$number,\"bus_calls_per_minute\":$number}"
expect 1 "\"kind\":\"connections\",.*\"build\":\"after\",\"load\":\"steady\",\"connections\":100,\"tcp_sockets\":(2[0-9][0-9]|[3-9][0-9][0-9]),\"rounds\":2,\"cpu_us_per_round\":$number,\"cpu_us_per_round_min\":$number,\"cpu_us_per_round_max\":$number,\"wakeups_per_round\":$number,\"user_share\":$number,\"seconds_per_round\":$number}"
expect 1 "\"kind\":\"connections\",.*\"build\":\"after\",\"load\":\"churn\",\"connections\":100,\"tcp_sockets\":(2[0-9][0-9]|[3-9][0-9][0-9]),\"rounds\":2,\"cpu_us_per_round\":$number,\"cpu_us_per_round_min\":$number,\"cpu_us_per_round_max\":$number,\"wakeups_per_round\":$number,\"user_share\":$number,\"seconds_per_round\":$number}"
expect 1 '"kind":"filter",.*"build":"prefilter","instructions":[1-9][0-9]*}'
expect 1 '"kind":"filter",.*"build":"no-prefilter","instructions":0}'
grep -qiE 'nan|inf' "$json" && { echo "short benchmark: a figure is not a number" >&2; exit 1; }
echo "short benchmark: every figure reported"
