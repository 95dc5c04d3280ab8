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
