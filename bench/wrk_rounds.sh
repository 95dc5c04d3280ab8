# Sourced by the wrk benchmarks. Needs client_cpus, wrk_threads, conns and
# duration set by the caller.

# wrk_rps URL [wrk options...] -> requests/s of one run on the client cores.
wrk_rps() {
  local url="$1"
  shift
  taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$conns" -d"$duration" "$@" "$url" | awk '/^Requests\/sec:/{print $2}'
}

# The median of the numbers on stdin, one a line.
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# The CPUs this shell may run on, as a list taskset takes ("0-3,6").
allowed_cpus() { python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))'; }

# The number of CPUs in a taskset list ("0-1,4" -> 3).
cpu_count() {
  python3 - "$1" <<'PY'
import sys
n = 0
for part in sys.argv[1].split(","):
    lo, _, hi = part.partition("-")
    n += int(hi or lo) - int(lo) + 1
print(n)
PY
}

# pair_rounds ROUNDS NAME_A URL_A NAME_B URL_B OUT_DIR [wrk options for A...]:
# interleaved wrk runs of two URLs, side A first in odd rounds and B first in
# even ones, so drift in the machine's load does not always favour the same
# side. Prints each round and leaves the figures in OUT_DIR/NAME.rps, one a
# line.
pair_rounds() {
  local rounds="$1" name_a="$2" url_a="$3" name_b="$4" url_b="$5" out="$6" i a b
  shift 6
  : >"$out/$name_a.rps"
  : >"$out/$name_b.rps"
  for i in $(seq "$rounds"); do
    if [ $((i % 2)) -eq 1 ]; then
      a=$(wrk_rps "$url_a" "$@")
      b=$(wrk_rps "$url_b")
    else
      b=$(wrk_rps "$url_b")
      a=$(wrk_rps "$url_a" "$@")
    fi
    echo "round $i ($( [ $((i % 2)) -eq 1 ] && echo "$name_a" || echo "$name_b") first): $name_a $a  $name_b $b requests/s  load $(cut -d' ' -f1 /proc/loadavg)"
    echo "$a" >>"$out/$name_a.rps"
    echo "$b" >>"$out/$name_b.rps"
  done
}
