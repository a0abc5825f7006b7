#!/usr/bin/env bash
# The Debian package as an administrator meets it. Run as root on a throwaway Debian 12 (a fresh
# container or chroot: it installs and purges a package and adds a user), e.g.
#   /work/shared/tools/fresh-debian.sh 'bash scripts/test-package.sh'
# Builds the package, installs it with apt from the file, runs the installed program the way its
# systemd user unit does, as an ordinary user: it writes its settings to that user's config
# folder, answers /touch and prints a label on the virtual label printer; then, as a station with
# one printer (CUPS with one queue, its default) and no settings file, it names that queue in
# the file it writes, serves on the default port 8989 and prints there; --help and --version,
# and finally remove and purge, after which nothing of it may be left outside the user's own
# folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ "$(id -u)" -eq 0 ] || { echo "test-package: run as root on a throwaway system" >&2; exit 2; }

USER_NAME=labelstation
# A throwaway chroot shares the machine's network: whatever else listens there (another run's
# program, a test) must not be the one that answers, so the port is one nobody holds now, and
# the program's own pid must hold it before anything is asked of it.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
PORT=${PRINTRELAY_PACKAGE_TEST_PORT:-}
if [ -z "$PORT" ]; then
  for _ in $(seq 50); do
    PORT=$((20000 + SRANDOM % 12000))  # below the range of outgoing connections' ports
    listening "$PORT" || break
  done
fi
work=$(mktemp -d /tmp/printrelay-package-test-XXXXXX)
chmod 0755 "$work"
vdir=$work/vprinter
pid=""

step() { echo "== $*"; }
fail() {
  echo "test-package: FAILED: $*" >&2
  [ -f "$work/program.log" ] && { echo "-- program's standard error:" >&2; cat "$work/program.log" >&2; }
  exit 1
}
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  bash "$root/scripts/virtual-printer.sh" stop "$vdir" >/dev/null 2>&1 || true
  id "$USER_NAME" >/dev/null 2>&1 && userdel --remove "$USER_NAME" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

step "dependencies"
bash scripts/install-deps.sh package

step "build the package"
deb=$root/$(bash scripts/package.sh | tail -n 1)
[ -f "$deb" ] || fail "scripts/package.sh made no package"
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libcups2 libqt6widgets6 fonts-wqy-microhei qt6-qpa-plugins cups; do
  [[ "$depends" == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done
echo "$(basename "$deb"): $depends"

step "install it with apt from the file"
# Nothing of the package may exist beforehand, so whatever is found afterwards is its doing.
leftovers() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run \
    -o -path "$root" -o -path "/home/$USER_NAME" \) -prune -o -iname '*printrelay*' -print
}
[ -z "$(leftovers)" ] || fail "files of printRelay before the install: $(leftovers)"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
for file in /usr/bin/printRelay /usr/share/applications/printrelay.desktop \
  /usr/share/icons/hicolor/48x48/apps/printrelay.png /usr/share/man/man1/printRelay.1.gz \
  /usr/lib/systemd/user/printrelay.service /usr/share/doc/printrelay/copyright \
  /usr/share/printrelay/designs/shipping-4x6.glabels /usr/share/printrelay/designs/logo.jpg; do
  [ -f "$file" ] || fail "not installed: $file"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate /usr/share/applications/printrelay.desktop || fail "menu entry is invalid"
fi

step "--help and --version"
useradd --create-home --shell /bin/bash "$USER_NAME"
home=/home/$USER_NAME
# The user's own environment, as a login would give it: no display, nothing of root's.
# With as_user_exec set, the shell becomes the program, so that its pid is the program's own.
as_user() {
  ${as_user_exec:+exec} setpriv --reuid="$USER_NAME" --regid="$USER_NAME" --init-groups \
    env -i HOME="$home" USER="$USER_NAME" LOGNAME="$USER_NAME" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    ${CUPS_SERVER:+CUPS_SERVER=$CUPS_SERVER} ${CUPS_SERVERROOT:+CUPS_SERVERROOT=$CUPS_SERVERROOT} \
    "$@"
}
settings=$home/.config/printRelay/setting.ini
help=$(as_user printRelay --help) || fail "--help exited with $?"
[[ "$help" == *"Settings file (in the user's config folder):"$'\n'"  $settings"* ]] ||
  fail "--help does not name $settings: $help"
[ "$(as_user printRelay --version)" = "printRelay $version" ] || fail "--version: $(as_user printRelay --version)"
# Root may write to /usr/bin, yet an installed program keeps its settings in root's own folder.
[[ "$(printRelay --help)" == *"  $HOME/.config/printRelay/setting.ini"* ]] ||
  fail "as root, --help names: $(printRelay --help | grep -A1 'Settings file')"
set +e; as_user printRelay --no-such-option 2>/dev/null; status=$?; set -e
[ "$status" -eq 2 ] || fail "an unknown option exited with $status, not 2"
[ ! -e "$home/.config/printRelay" ] || fail "--help or --version wrote settings"

step "run it headless as the systemd user unit does"
unit=/usr/lib/systemd/user/printrelay.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
unit_env=$(sed -n 's/^Environment=//p' "$unit")
[[ "$unit_env" == *QT_QPA_PLATFORM=offscreen* ]] || fail "the unit does not run headless"
grep -qx 'Restart=on-failure' "$unit" || fail "the unit does not restart on failure"
grep -qx 'Type=notify' "$unit" || fail "the unit does not wait for the program's READY=1"
grep -qE '^WatchdogSec=[1-9]' "$unit" || fail "the unit has no watchdog"

# shellcheck disable=SC2086  # the unit's Environment= and ExecStart= are word lists
start_program() {
  (as_user_exec=1 && as_user env $unit_env $exec_start) 2>>"$work/program.log" &
  pid=$!
}
# Starts the program and waits until it serves on port $1, which it must hold itself.
start_serving() {
  start_program
  for _ in $(seq 300); do
    grep -q "serving on port $1\$" "$work/program.log" && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended at start"
    sleep 0.2
  done
  grep -q "serving on port $1\$" "$work/program.log" || fail "the program does not say it serves on $1"
  ss -ltnpH "sport = :$1" | grep -qF "pid=$pid," ||
    fail "port $1 is not the program's (pid $pid): $(ss -ltnpH "sport = :$1")"
}
# /touch and a /print of order $2 on port $1, answered as the callers expect.
touch_and_print() {
  local reply
  reply=$(curl -s --max-time 10 "http://127.0.0.1:$1/touch" || true)
  [ "$reply" = '{"code":10000,"msg":"连接成功"}' ] || fail "/touch answered: $reply"
  reply=$(curl -s --max-time 60 \
    "http://127.0.0.1:$1/print?Code=A-1&Supplier=S&Member=M&Area=X&Addr=Y&OrderNO=$2&SumPcs=1&CurPcs=1")
  [ "$reply" = '{"code":10000,"msg":"打印成功"}' ] || fail "/print of $2 answered: $reply"
}
stop_program() {
  kill -TERM "$pid"
  wait "$pid" || fail "the program ended with status $? on SIGTERM"
  pid=""
}
# The first start writes the defaults, port 8989 among them. It runs with no CUPS to reach, so it
# stops before it listens (8989 may belong to someone else on a shared machine) and, headless,
# exits with status 1 as a supervisor expects of a start that failed.
CUPS_SERVER=127.0.0.1:1 CUPS_SERVERROOT=$work start_program
for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$pid" 2>/dev/null && fail "a headless start without CUPS did not end"
set +e; wait "$pid"; status=$?; set -e
pid=""
[ "$status" -eq 1 ] || fail "a headless start without CUPS ended with status $status, not 1"
grep -q "not serving" "$work/program.log" || fail "a failed start did not say it is not serving"
grep -qF "no usable printer: [Printer] Index=1 in $settings (Printer index out of range); CUPS at 127.0.0.1:1 cannot be reached" \
  "$work/program.log" || fail "a failed start did not say why and what to set"
[ -f "$settings" ] || fail "no settings file in the user's config folder"
grep -q '^Port=8989' "$settings" || fail "the new settings file lacks the defaults: $(cat "$settings")"
[ "$(stat -c %U "$settings")" = "$USER_NAME" ] || fail "the settings file is not the user's"

# The port the service listens on comes from the user's file.
sed -i "s/^Port=8989/Port=$PORT/" "$settings"
bash scripts/virtual-printer.sh start "$vdir" >/dev/null
# shellcheck disable=SC1091
. "$vdir/env"
listening "$PORT" && fail "port $PORT is held by another process: $(ss -ltnpH "sport = :$PORT")"
start_serving "$PORT"
touch_and_print "$PORT" PKG-1
queue=${PRINTRELAY_QUEUES##* }  # a fresh settings file selects the second queue
job=""
for _ in $(seq 150); do
  job=$(ls "$PRINTRELAY_JOBS_DIR/$queue/"*.prn 2>/dev/null | head -n 1 || true)
  [ -n "$job" ] && break
  sleep 0.2
done
[ -n "$job" ] || fail "no label reached the printer $queue"
stop_program

log=$(cat "$work/program.log")
for line in "starting; settings $settings (in the user's config folder)" "serving on port $PORT" \
  '127.0.0.1 /print order="PKG-1" labels=1 printed' "stopped"; do
  [[ "$log" == *"$line"* ]] || fail "the log lacks: $line"
done
echo "label printed: $job"

step "a station with one printer: the first start names it"
# CUPS with one queue, its default, and no settings file yet: the designed default, the second
# queue, would not exist. The new file names the queue, and the service serves on port 8989.
lpadmin -x "${PRINTRELAY_QUEUES%% *}" || fail "the first virtual queue could not be removed"
[ "$(LC_ALL=C lpstat -d)" = "system default destination: $queue" ] || fail "CUPS's default: $(lpstat -d)"
rm -rf "$home/.config/printRelay"
listening 8989 && fail "port 8989 is held by another process, yet a fresh station serves there: $(ss -ltnpH 'sport = :8989')"
labels_of() { find "$PRINTRELAY_JOBS_DIR/$1" -name '*.prn' | wc -l; }
printed_before=$(labels_of "$queue")
start_serving 8989
{ grep -qx 'Index=0' "$settings" && grep -qx "Name=$queue" "$settings"; } ||
  fail "the new settings file does not name the only queue: $(cat "$settings")"
touch_and_print 8989 PKG-2
for _ in $(seq 150); do
  [ "$(labels_of "$queue")" -gt "$printed_before" ] && break
  sleep 0.2
done
[ "$(labels_of "$queue")" -gt "$printed_before" ] ||
  fail "no label reached the only printer $queue"
stop_program
echo "one printer: $queue named in $settings, label printed"

step "remove and purge"
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -y -qq "$@" >/dev/null; }
# The package has no configuration files, so remove leaves dpkg nothing to purge and apt, which
# knew it from the file only, no longer finds it. Both are tried from an installed package, as
# an administrator would use either.
apt_get remove printrelay
[ ! -e /usr/bin/printRelay ] || fail "remove left the program"
[ -f "$settings" ] || fail "remove touched the user's settings"
[ -z "$(leftovers)" ] || fail "remove left behind: $(leftovers)"
apt_get install "$deb"
apt_get purge printrelay
[ -f "$settings" ] || fail "purge touched the user's settings"
dpkg-query -W -f='${Status}' printrelay 2>/dev/null | grep -q 'ok installed' && fail "still installed"
[ -z "$(leftovers)" ] || fail "purge left behind: $(leftovers)"

echo "test-package: the package builds, installs, serves, prints and purges cleanly"
