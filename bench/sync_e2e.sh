#!/usr/bin/env bash
# Times two real ovd devices of one person on loopback against a plain copy of the same data, in
# the same run: the first sync of a tree of many small files and a few large ones, and the delay
# of one edit reaching the peer. Figures are printed, never asserted; a run that does not converge
# within its limit exits with 1 and shows the end of both daemons' logs.
#
# The devices are set up the way a person sets up two devices (see the README): an account file
# holding only the person id, the same -user_name and -pass on both, `ovdctl sync on`, and the
# documents folder as the synced root. Discovery goes through a registry folder of this run
# (OVD_DISCOVERY_DIR) unless --lan is given, so that other daemons on the host never meet these.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: sync_e2e.sh [options]
  --ovd PATH         the daemon (default build/release/ovd)
  --ovdctl PATH      the client command (default: ovdctl beside the daemon)
  --files N          small files of the first sync (default 10000)
  --file-kib N       the size of each, KiB (default 4)
  --big N            large files of the first sync (default 2)
  --big-mib N        the size of each, MiB (default 200)
  --edits N          edits timed one by one (default 20)
  --limit SECONDS    longest wait for any one step (default 600)
  --work DIR         where the temp homes go (default: a new folder under $TMPDIR)
  --log-level N      the daemons' log level, 0 to 7 (default: their own)
  --lan              find each other by the LAN's multicast beacons, not a registry folder
  --keep             keep the homes and data afterwards
EOF
}

ovd=build/release/ovd
ovdctl=
files=10000
file_kib=4
big=2
big_mib=200
edits=20
limit=600
work_base=${TMPDIR:-/tmp}
keep=
lan=
log_level=
while [ $# -gt 0 ]; do
  case "$1" in
    --ovd) ovd=$2; shift ;;
    --ovdctl) ovdctl=$2; shift ;;
    --files) files=$2; shift ;;
    --file-kib) file_kib=$2; shift ;;
    --big) big=$2; shift ;;
    --big-mib) big_mib=$2; shift ;;
    --edits) edits=$2; shift ;;
    --limit) limit=$2; shift ;;
    --work) work_base=$2; shift ;;
    --keep) keep=1 ;;
    --lan) lan=1 ;;
    --log-level) log_level=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 1 ;;
  esac
  shift
done
for n in "$files" "$file_kib" "$big" "$big_mib" "$edits" "$limit" ${log_level:+"$log_level"}; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "not a number: $n" >&2; exit 1; }
done
[ -n "$ovdctl" ] || ovdctl=$(dirname "$ovd")/ovdctl
ovd=$(realpath "$ovd")
ovdctl=$(realpath "$ovdctl")
[ -x "$ovd" ] && [ -x "$ovdctl" ] || { echo "no ovd or ovdctl at $ovd, $ovdctl" >&2; exit 1; }

work=$(mktemp -d "$work_base/ovd-bench.XXXXXX")
registry=$work/registry
mkdir -p "$registry"
declare -A pid=()

# SIGTERM to every daemon still running and its exit awaited; 0 when each stopped in order.
stop_devices() {
  local d status ok=0
  for d in "${!pid[@]}"; do
    kill -TERM "${pid[$d]}" 2>/dev/null || true
  done
  for d in "${!pid[@]}"; do
    # A daemon that does not stop within 60 s is killed.
    for _ in $(seq 600); do kill -0 "${pid[$d]}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "${pid[$d]}" 2>/dev/null || true
    status=0
    wait "${pid[$d]}" 2>/dev/null || status=$?
    [ "$status" -eq 0 ] || { echo "device $d ended with status $status" >&2; ok=1; }
  done
  return $ok
}

finish() {
  stop_devices || true
  if [ -n "$keep" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap finish EXIT

# Microseconds since the epoch, without starting a process.
now_us() { local t=${EPOCHREALTIME//[.,]/}; echo $((10#$t)); }

home_of() { echo "$work/$1"; }
# The documents folder: the default collection's root once syncing is on.
docs_of() { echo "$(home_of "$1")/data/Zarvin Computer/Rovane Documents"; }
log_of() { echo "$(home_of "$1")/data/Zarvin Computer/Omnivel/logs/$1/com.zarvin.Omnivel.log"; }

# Becomes the command, run in device d's environment.
exec_in_home() {
  local d=$1 h
  h=$(home_of "$d")
  shift
  local discovery=(OVD_DISCOVERY_DIR="$registry")
  [ -z "$lan" ] || discovery=(-u OVD_DISCOVERY_DIR)
  exec env -u OVD_IPC_SOCKET_PATH -u OVD_EMULATED_CLOUD -u APPDATA -u USERPROFILE \
    "${discovery[@]}" HOME="$h" XDG_CONFIG_HOME="$h/config" XDG_DATA_HOME="$h/data" \
    XDG_RUNTIME_DIR="$h/run" TMPDIR="$h/tmp" "$@"
}
# Runs a command in device d's environment.
in_home() { (exec_in_home "$@"); }

fail() {
  echo "sync_e2e: $*" >&2
  for d in "${!pid[@]}"; do
    echo "---- the end of device $d's output and log" >&2
    tail -n 20 "$(home_of "$d")/output.txt" >&2 2>/dev/null || true
    tail -n 60 "$(log_of "$d")" >&2 2>/dev/null || true
  done
  exit 1
}

# Waits until the command succeeds, polling every `step` seconds, for at most `limit` seconds.
wait_until() {
  local what=$1 step=$2
  shift 2
  local until=$(($(now_us) + limit * 1000000))
  until "$@"; do
    [ "$(now_us)" -lt "$until" ] || fail "no $what within ${limit}s"
    sleep "$step"
  done
}

answers() { in_home "$1" "$ovdctl" status "$(home_of "$1")" >/dev/null 2>&1; }
docs_current() {
  local docs
  docs=$(docs_of "$1")
  [ -d "$docs" ] && in_home "$1" "$ovdctl" status "$docs" 2>/dev/null | head -n 1 | grep -q ': Current'
}

start_device() {
  local d=$1 h
  h=$(home_of "$d")
  mkdir -p "$h/config" "$h/data" "$h/run" "$h/tmp"
  chmod 700 "$h/run"
  # An account without cloud: only the person id, the same on every device of the person.
  (umask 077 && printf '{"person_id": "bench-person"}\n' >"$h/config/ovd-account.json")
  [ -z "$log_level" ] || printf '{"logLevel": %d}\n' "$log_level" >"$h/config/com.zarvin.ovd.json"
  # In the background the job's subshell becomes the daemon: its pid is the one signalled.
  exec_in_home "$d" "$ovd" -user_name bench -pass bench-secret -computername "$d" -log "$d" \
    >"$h/output.txt" 2>&1 </dev/null &
  pid[$d]=$!
  wait_until "answer from device $d" 0.1 answers "$d"
  # Syncing starts off: switching it on restarts the daemon with the documents folder as root.
  in_home "$d" "$ovdctl" sync on >/dev/null || fail "ovdctl sync on failed on device $d"
  wait_until "documents folder on device $d" 0.1 docs_current "$d"
}

# "<files> <folders> <bytes>" of a tree, without the daemon's own folder.
tree_size() {
  find "$1" -mindepth 1 -path "$1/.ovd" -prune -o \( -type f -printf 'f %s\n' \) -o \
    \( -type d -printf 'd 0\n' \) |
    awk '{n[$1]++; s+=$2} END {printf "%d %d %d\n", n["f"], n["d"], s}'
}
# One digest of every folder's relative path and every file's path and bytes.
tree_digest() {
  (cd "$1" && { find . -mindepth 1 -path ./.ovd -prune -o -type d -print | LC_ALL=C sort &&
    find . -path ./.ovd -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum; } |
    sha256sum | cut -d' ' -f1)
}

make_data() {
  local dir=$1 per_dir=100 i
  mkdir -p "$dir"
  # Small files in folders of 100, each of its own bytes.
  head -c $((files * file_kib * 1024)) /dev/urandom >"$work/small.bin"
  for ((i = 0; i < files; i++)); do
    local sub
    sub=$(printf 'd%03d' $((i / per_dir)))
    [ $((i % per_dir)) -ne 0 ] || mkdir -p "$dir/$sub"
  done
  if [ "$files" -gt 0 ]; then
    (cd "$dir" && split -a 6 -d -b $((file_kib * 1024)) "$work/small.bin" part.)
    i=0
    for f in "$dir"/part.*; do
      mv "$f" "$dir/$(printf 'd%03d/f%05d' $((i / per_dir)) "$i")"
      i=$((i + 1))
    done
  fi
  rm -f "$work/small.bin"
  for ((i = 0; i < big; i++)); do
    head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$dir/big$i.bin"
  done
}

# Seconds with three decimals from microseconds.
secs() { awk -v u="$1" 'BEGIN {printf "%.3f", u / 1e6}'; }
ms() { awk -v u="$1" 'BEGIN {printf "%.1f", u / 1e3}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2fx", a / b; else print "-"}'; }
rate() { awk -v n="$1" -v u="$2" 'BEGIN {if (u > 0) printf "%.1f", n / (u / 1e6); else print "-"}'; }
median() { sort -n | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
maximum() { sort -n | tail -n 1; }

echo "ovd $ovd"
start_device a
start_device b

total_files=$((files + big))
total_bytes=$((files * file_kib * 1024 + big * big_mib * 1024 * 1024))
mib=$(awk -v b="$total_bytes" 'BEGIN {printf "%.1f", b / 1048576}')

# ---- The first sync ----
data=$work/data
make_data "$data"
expected=$(tree_size "$data")
[ "${expected% *}" = "$total_files $(((files + 99) / 100))" ] && [ "${expected##* }" = "$total_bytes" ] ||
  fail "the data made is not what was asked: $expected"
digest=$(tree_digest "$data")

t0=$(now_us)
cp -a "$data" "$work/copy"
copy_us=$(($(now_us) - t0))
rm -rf "$work/copy"

a_docs=$(docs_of a)
b_docs=$(docs_of b)
# The folder appears in device a's documents folder at once, as a person would move it there.
t0=$(now_us)
mv "$data" "$a_docs/data"
# A file appears whole or not at all, so the tree is complete once every file is there at its
# size; the bytes are compared after the time is taken, outside the figure.
b_has_it() { [ -d "$b_docs/data" ] && [ "$(tree_size "$b_docs/data")" = "$expected" ]; }
wait_until "first sync to device b" 0.05 b_has_it
sync_us=$(($(now_us) - t0))
[ "$(tree_digest "$b_docs/data")" = "$digest" ] || fail "device b's copy differs from the data"

echo
echo "first sync: $files files of $file_kib KiB + $big files of $big_mib MiB ($mib MiB)"
printf '  %-8s %10s %10s %10s\n' "" seconds files/s MiB/s
printf '  %-8s %10s %10s %10s\n' ovd "$(secs $sync_us)" "$(rate $total_files $sync_us)" \
  "$(rate "$mib" $sync_us)"
printf '  %-8s %10s %10s %10s\n' "cp -a" "$(secs $copy_us)" "$(rate $total_files $copy_us)" \
  "$(rate "$mib" $copy_us)"
printf '  %-8s %10s   (goal: within 2.50x)\n' ratio "$(ratio $sync_us $copy_us)"

# ---- One edit at a time ----
if [ "$edits" -gt 0 ]; then
  rel=data/d000/f00000
  [ "$files" -gt 0 ] || { rel=data/edited; head -c 4096 /dev/urandom >"$a_docs/$rel"; }
  wait_until "the file to edit on device b" 0.1 cmp -s "$a_docs/$rel" "$b_docs/$rel"
  size=$(stat -c %s "$a_docs/$rel")
  : >"$work/edit.us"
  : >"$work/copy.us"
  arrived() { cmp -s "$work/next" "$b_docs/$rel"; }
  for ((e = 0; e < edits; e++)); do
    head -c "$size" /dev/urandom >"$work/next"
    t0=$(now_us)
    cp -a "$work/next" "$work/copied"
    echo $(($(now_us) - t0)) >>"$work/copy.us"
    # Rewritten in place, as an editor saving over the file does.
    t0=$(now_us)
    cat "$work/next" >"$a_docs/$rel"
    wait_until "edit $e on device b" 0.005 arrived
    echo $(($(now_us) - t0)) >>"$work/edit.us"
  done
  em=$(median <"$work/edit.us")
  ex=$(maximum <"$work/edit.us")
  cm=$(median <"$work/copy.us")
  cx=$(maximum <"$work/copy.us")
  echo
  echo "an edit reaching the peer: $edits edits of a $size-byte file, ms"
  printf '  %-8s %10s %10s\n' "" median max
  printf '  %-8s %10s %10s\n' ovd "$(ms "$em")" "$(ms "$ex")"
  printf '  %-8s %10s %10s\n' "cp -a" "$(ms "$cm")" "$(ms "$cx")"
  printf '  %-8s %10s %10s   (goal: under 1500 ms)\n' ratio "$(ratio "$em" "$cm")" "$(ratio "$ex" "$cx")"
fi

# Each daemon must also stop in order: a fault on the way down (a sanitizer's report, say) fails
# the run.
if ! stop_devices; then
  for d in "${!pid[@]}"; do tail -n 40 "$(home_of "$d")/output.txt" >&2 || true; done
  pid=()
  exit 1
fi
pid=()
