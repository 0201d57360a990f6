# Shared by scripts/test, scripts/demo and scripts/bench: install what is
# missing, and manage a Wine prefix of the project's own.

halmo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The script that sources this, by a path that holds after a cd.
halmo_self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

# Checked down to what a minimal Debian (debootstrap --variant=minbase, a
# container image) lacks: the build tool of the presets' generator (Unix
# Makefiles), ps for cmake/wine-run's reports, ip for the network namespace,
# a host C compiler with libfuse3 for a test's FUSE file system, and a name
# for localhost (see halmo_need_localhost).
halmo_need_packages() {
  halmo_need_localhost
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v make >/dev/null || missing+=(make)
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
  [ -f /usr/x86_64-w64-mingw32/include/windows.h ] || missing+=(mingw-w64-x86-64-dev)
  command -v x86_64-w64-mingw32-widl >/dev/null || missing+=(mingw-w64-tools)
  command -v x86_64-w64-mingw32-windres >/dev/null || missing+=(binutils-mingw-w64-x86-64)
  command -v wine >/dev/null || missing+=(wine)
  command -v wine64 >/dev/null || [ -x /usr/lib/wine/wine64 ] || missing+=(wine64)
  [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
  # faketime also gives widl a fixed clock (host/CMakeLists.txt); wixl and
  # msitools build and read the package (scripts/package, its tests).
  command -v faketime >/dev/null || missing+=(faketime)
  command -v wixl >/dev/null || missing+=(wixl)
  command -v msibuild >/dev/null && command -v msiinfo >/dev/null || missing+=(msitools)
  command -v flock >/dev/null || missing+=(util-linux)
  command -v iconv >/dev/null || missing+=(libc-bin)
  command -v ip >/dev/null || missing+=(iproute2)
  command -v ps >/dev/null || missing+=(procps)
  # The hung log folder's test builds a FUSE file system for the host.
  command -v cc >/dev/null || missing+=(gcc libc6-dev)
  command -v pkg-config >/dev/null || missing+=(pkgconf)
  [ -f /usr/include/fuse3/fuse.h ] || missing+=(libfuse3-dev)
  command -v fusermount3 >/dev/null || missing+=(fuse3)
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The watchdog probes "localhost", which Windows always resolves and Wine
# resolves through the host's resolver. A minimal Debian has no /etc/hosts at
# all (a Debian installer or a container runtime writes it): then this writes
# the one an installed Debian has. A file that lacks the name is the owner's:
# said, and left alone.
halmo_need_localhost() {
  getent hosts localhost >/dev/null && return 0
  if [ ! -e /etc/hosts ] && [ "$(id -u)" -eq 0 ]; then
    echo "No /etc/hosts: writing one with localhost (127.0.0.1, ::1)"
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >/etc/hosts
    return 0
  fi
  echo "localhost does not resolve here (getent hosts localhost): the tests and the watchdog connect to it; add \"127.0.0.1 localhost\" to /etc/hosts" >&2
  return 1
}

# halmo_fixed_layout ARGS...: runs the calling script again with address
# randomisation off (setarch -R), which every process it starts inherits,
# Wine's included. Debian 12's Wine 8 loader (/usr/lib/wine/wine64) is not
# position-independent and sits at 0x7d000000; the kernel puts its heap at a
# random page in the gigabyte above it, and about one start in 7,600 finds
# that heap over the shared user data's fixed address 0x7ffe0000 and ends
# with c0000018 before the program runs (docs/testing.md, "Wine's start-up
# failure"). Where the personality cannot be set (a seccomp filter refuses
# it), says so in one line and goes on with HALMO_LAYOUT=random.
halmo_fixed_layout() {
  local personality
  personality=$(cat /proc/self/personality 2>/dev/null) || personality=0
  (( 0x$personality & 0x0040000 )) && return 0
  # Once only: a run that setarch started (HALMO_LAYOUT=fixed) and still
  # cannot read the flag (no /proc) goes on rather than start itself again.
  [ -n "${HALMO_LAYOUT:-}" ] && return 0
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    HALMO_LAYOUT=fixed exec setarch "$(uname -m)" -R "$halmo_self" "$@"
  fi
  echo "(address randomisation cannot be turned off here (setarch -R): Wine 8's start-up failure, c0000018, may then end a test, about one Wine start in 7,600; see docs/testing.md)" >&2
  export HALMO_LAYOUT=random
}

# halmo_need_space DIR MB WHAT: fails, saying so in one line, when the file
# system that holds DIR (or would, once made) has less than MB megabytes
# free. A run that fills the disk fails in whatever test meets it first, with
# errors that name the compiler or mkdir and not the disk; this says it at the
# start instead. The figures are docs/testing.md's ("What a run needs").
halmo_need_space() {
  local dir=$1 need=$2 what=$3 free
  while [ ! -d "$dir" ]; do dir=$(dirname "$dir"); done
  free=$(df -Pm "$dir" | awk 'NR == 2 { print $4 }')
  [ "${free:-0}" -ge "$need" ] && return 0
  echo "$what needs about $need MB free on the file system of $dir; it has $free MB. Free some space (an old build tree, a kept Wine prefix) and run again." >&2
  return 1
}

# halmo_run_alone LOCKFILE ARGS...: runs the calling script again with ARGS,
# holding LOCKFILE, so that two runs on one build tree or prefix take turns: a
# run ends its prefix's server at its start and at its end, and the programs
# of another run that meet that server going away end at once with status 1
# and no output. Said in one line when another run holds it. Returns at once
# inside the run that holds it.
halmo_run_alone() {
  local lock=$1
  shift
  [ "${HALMO_RUN_LOCK:-}" = "$lock" ] && return 0
  mkdir -p "$(dirname "$lock")"
  flock -n "$lock" true || echo "Another run holds $lock; waiting until it ends" >&2
  # -o: the lock stays with flock itself, not with the Wine processes the run
  # starts (the server, its services), which outlive their starter.
  HALMO_RUN_LOCK=$lock exec flock -o "$lock" "$halmo_self" "$@"
}

# halmo_wine_stop PREFIX: ends the prefix's server and every process in it,
# and removes the server's directory (halmo_forget_server_dir).
halmo_wine_stop() {
  [ -d "$1" ] || return 0
  WINEPREFIX=$1 wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX=$1 wineserver -w >/dev/null 2>&1 || true
  halmo_forget_server_dir "$1"
}

# halmo_forget_server_dir PREFIX: removes the directory that Debian's Wine
# makes in /tmp for the server of PREFIX, under a random name kept in the
# prefix's file "wineserver", once no server runs. Left alone, it outlives
# the prefix and the run, one for every prefix group of every run; every
# wineserver call makes it again, `wineserver -k` with no server included,
# and so does the prefix's next server.
halmo_forget_server_dir() {
  local name
  name=$(cat "$1/wineserver" 2>/dev/null) || true
  if [[ $name =~ ^wine-[A-Za-z0-9]{6}$ ]] && [ -O "/tmp/$name" ]; then
    rm -rf "/tmp/$name"
  fi
  return 0
}

# The prefix group GROUP of the build tree BUILD: the directory of its own
# prefix and of the copies of the build's programs that its tests run (see
# cmake/wine-run).
halmo_group_dir() { echo "$1/groups/$2"; }

# halmo_wine_stop_groups BUILD: ends the servers of every prefix group of the
# build tree, all at once; halmo_wine_stop_all BUILD those and the build's own
# prefix's.
halmo_wine_stop_groups() {
  local p
  for p in "$(halmo_group_dir "$1" "")"*/wineprefix; do
    [ -d "$p" ] && halmo_wine_stop "$p" &
  done
  wait
}
halmo_wine_stop_all() {
  halmo_wine_stop "$1/wineprefix" &
  halmo_wine_stop_groups "$1"
  wait
}

# halmo_host_uptime: the host's CLOCK_BOOTTIME in seconds, also when read
# from inside a Linux time namespace (whose offsets are always the host's,
# however the namespaces nest): what a new time namespace's offsets are
# added to. CLOCK_MONOTONIC, which Wine's ticks follow, equals it on a
# machine that has never been suspended.
halmo_host_uptime() {
  local up offset
  read -r up _ </proc/uptime
  offset=$(awk '$1 == "boottime" { printf "%.3f", $2 + $3 / 1e9 }' /proc/self/timens_offsets 2>/dev/null)
  awk -v up="$up" -v offset="${offset:-0}" 'BEGIN { printf "%.3f\n", up - offset }'
}

# halmo_netns_options [--same-uid]: prints the options of unshare that make a
# private network namespace with loopback up here, tried in turn: a plain
# namespace (root, or a process that holds the capabilities of a user
# namespace it runs in), then one in a user namespace that keeps the caller's
# uid (so Wine finds the same prefix owner and the same server socket as
# outside, and halmo_wine_stop outside still reaches the server started
# inside), then, unless --same-uid, one that maps the caller to root. A
# namespace counts only if loopback comes up in it. Fails when none can be
# made.
halmo_netns_options() {
  local how hows=("-n" "--map-current-user --keep-caps -n")
  [ "${1:-}" = --same-uid ] || hows+=("--map-root-user -n")
  # --keep-caps: a uid that is not root in the user namespace would lose
  # the right to bring loopback up when unshare execs the command.
  for how in "${hows[@]}"; do
    # shellcheck disable=SC2086 # $how is a list of options
    if unshare $how ip link set lo up 2>/dev/null; then
      printf "%s\n" "$how"
      return 0
    fi
  done
  return 1
}

# halmo_netns_run CMD ARGS...: runs CMD in a private network namespace with
# only loopback up (see halmo_netns_options), so that the siblings' fixed
# ports 55051-55054 meet nobody else's listeners (another checkout's tests,
# the demo, a real program). Where none can be made, says so in one line and
# runs CMD in the host's network. The Wine server makes the sockets, so it
# must be started inside: end the prefix's server first.
halmo_netns_run() {
  local how
  if how=$(halmo_netns_options); then
    # shellcheck disable=SC2086
    unshare $how bash -c 'ip link set lo up && exec "$@"' halmo-netns "$@"
    return
  fi
  echo "(no private network namespace can be made here: running in the host's network)" >&2
  "$@"
}
