#!/usr/bin/env bash
# A private CUPS with virtual 203 dpi label printers, for the tests and for trying printRelay on a
# machine without a label printer. Everything it runs listens on loopback only and keeps all of its
# state in DIR; the machine's own CUPS, printers and settings are never touched.
#
#   virtual-printer.sh start DIR [--drivers] [--raw] [--ipp-4x6] [--network]
#                                        start cupsd, a private system bus and one simulated
#                                        printer per queue; write DIR/env
#       --drivers  also queues on CUPS's own label printer drivers (sample.drv, filter
#                  rastertolabel, 203 dpi) with file: devices: Driver_ZPL_8in (an 8-inch ZPL printer
#                  loaded with 180 x 83 mm labels), Driver_ZPL_4in (the same driver limited to 4 inch,
#                  loaded with its own 4 x 5 in labels) and Driver_EPL_4in (EPL2, 4 x 5 in). Each
#                  job's printer bytes replace DIR/jobs/<queue>/output.
#       --raw      also Raw_Label, a raw queue on socket://127.0.0.1:PORT as a network label printer
#                  is attached; a listener keeps each job's bytes as DIR/jobs/Raw_Label/<n>.raw.
#       --ipp-4x6  also IPP_4x6in, an IPP Everywhere label printer that has 4 x 6 in labels only,
#                  its queue left as `lpadmin -m everywhere` makes it (CUPS names no usable default
#                  size for it).
#       --network  also three network label printers without CUPS, as printRelay's Device=socket://
#                  printers reach them: Net_ZPL, Net_TSPL and Net_EPL, each a network-label-printer
#                  (the simulator built with printRelay; found as $NETWORK_LABEL_PRINTER, else
#                  build/network-label-printer in this source tree, else on PATH) on a loopback
#                  port of its own that takes its language, answers the language's status query
#                  and keeps each printed label in DIR/jobs/<name>/ as <n>.zpl|tspl|epl and its
#                  picture <n>.pbm. DIR/env then names them in PRINTRELAY_NETWORK_PRINTERS
#                  ("Net_ZPL=127.0.0.1:PORT ...") and their control ports in
#                  PRINTRELAY_NETWORK_CONTROLS: a line there (paper-out, head-open, ribbon-out,
#                  pause, jam, ready, silent, answer, slow S, state, quit) changes the printer.
#       --label-queues=N  N label queues Label_Printer_1 .. Label_Printer_N instead of two (2 to
#                  9); the second stays the default.
#       --print-seconds=S  each label queue prints on a network label printer that takes S seconds
#                  (a decimal) per job, as a thermal printer does for a label: a listener that
#                  takes the job's bytes at once, then holds the connection S seconds before
#                  the label is out (jobs/<queue>/<n>.prn) and it closes; CUPS's socket backend
#                  waits for that close, so the queue's next job starts only then, as on a real
#                  port-9100 printer. The queues keep their simulator's IPP Everywhere driver.
#                  The --network printers print a label every S seconds too (else every 0.05 s).
#   virtual-printer.sh stop DIR          stop everything that start started
#   virtual-printer.sh env DIR           print DIR/env (source it: CUPS_SERVER, CUPS_SERVERROOT,
#                                        PRINTRELAY_JOBS_DIR, PRINTRELAY_QUEUES)
#   virtual-printer.sh stop-cupsd DIR    stop only cupsd (the printers' spooler is then gone)
#   virtual-printer.sh start-cupsd DIR   start cupsd again on its old port with its old queues
#
# Each queue is backed by its own ippeveprinter (a busy simulator makes CUPS wait 10 s before it
# retries). Every job a queue accepts lands in DIR/jobs/<queue>/ as N-jobname.pdf, with a matching
# .prn once the simulated printer has finished it. The second queue is the default: a fresh
# settings file selects printer index 1.
set -euo pipefail

QUEUES=(Label_Printer_1 Label_Printer_2)
DEFAULT_QUEUE=Label_Printer_2
PAGE_SIZE=180x83mm.Borderless
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PPD="$HERE/label-printer.ppd"
DRIVERD=/usr/lib/cups/daemon/cups-driverd
SAMPLE_DRV=/usr/share/cups/drv/sample.drv
# cups-driverd takes seconds per PPD on a busy machine: the PPDs it wrote are kept for the next
# start, under a name that changes with sample.drv.
PPD_CACHE=${PRINTRELAY_PPD_CACHE:-${TMPDIR:-/tmp}/printrelay-ppds-$(id -u)}
DRIVER_QUEUES=(Driver_EPL_4in Driver_ZPL_4in Driver_ZPL_8in)
RAW_QUEUE=Raw_Label
WITH_DRIVERS=0
WITH_RAW=0
FOUR_BY_SIX_QUEUE=IPP_4x6in
WITH_FOUR_BY_SIX=0
NETWORK_PRINTERS=(Net_ZPL:ZPL Net_TSPL:TSPL Net_EPL:EPL)
WITH_NETWORK=0
PRINT_SECONDS=
STARTUP_LIMIT_S=20  # give up on a daemon that is not up by then (a loaded machine is slow)

die() { echo "virtual-printer: $*" >&2; exit 1; }

# True until STARTUP_LIMIT_S seconds after the call of start_clock in this shell.
start_clock() { deadline=$((${EPOCHREALTIME/./} + STARTUP_LIMIT_S * 1000000)); }
in_time() { [ "${EPOCHREALTIME/./}" -lt "$deadline" ]; }

usage() {
  echo "usage: $0 start DIR [--drivers] [--raw] [--ipp-4x6] [--network] [--label-queues=N]" \
    "[--print-seconds=S]" \
    "| stop|env|stop-cupsd|start-cupsd DIR" >&2
  exit 2
}

# A loopback TCP port nobody listens on now, below the kernel's range for outgoing connections
# (and for port 0), so that only another daemon started the same way can want it. Another
# instance may still take it before we bind it: callers check that their own daemon holds it and
# retry with another port otherwise.
pick_port() {
  local port low=32768 range
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  range=$((low - 20000))
  [ "$range" -ge 1000 ] || { low=60000; range=40000; }
  while :; do
    port=$((20000 + SRANDOM % range))
    listening "$port" || { echo "$port"; return; }
  done
}

# kill -0 also succeeds on a zombie that its new parent has not reaped yet.
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# A connect attempt is much cheaper than ss on a loaded machine; the daemons shrug it off.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# True when process $1 itself listens on 127.0.0.1:$2. A daemon that lost its port to another
# instance's daemon is not enough: cupsd keeps running without any listener, and an ippeveprinter
# that is about to give up looks alive while the other one answers.
owns_port() {
  ss -ltnpH "sport = :$2" 2>/dev/null | grep -F "127.0.0.1:$2 " | grep -qF "pid=$1,"
}

# Waits until process $1 listens on port $2; fails when it died, someone else holds the port or
# it took too long.
wait_listening() {
  local pid=$1 port=$2 deadline
  start_clock
  while in_time; do
    alive "$pid" || return 1
    if listening "$port"; then
      owns_port "$pid" "$port" && return 0
      echo "$(date +%T.%N) port $port is held by another process, not $pid" >>"$DIR/log/ports.log"
      return 1
    fi
    sleep 0.01
  done
  return 1
}

stop_pidfile() {
  local file=$1 pid i
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 300; i++)); do
      alive "$pid" || break
      sleep 0.01
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

write_dbus_config() {
  cat >"$DIR/etc/dbus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$DIR/run/dbus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
EOF
}

write_cupsd_config() {
  local port=$1
  {
    echo "ServerRoot $DIR/etc"
    echo "RequestRoot $DIR/spool"
    echo "TempDir $DIR/spool/tmp"
    echo "CacheDir $DIR/cache"
    echo "StateDir $DIR/state"
    echo "ErrorLog $DIR/log/error_log"
    echo "AccessLog $DIR/log/access_log"
    echo "PageLog $DIR/log/page_log"
    echo "Printcap $DIR/etc/printcap"
    # file: devices only where the driver queues need them to show what a printer receives.
    if [ "$WITH_DRIVERS" -eq 1 ]; then echo "FileDevice Yes"; else echo "FileDevice No"; fi
    if [ "$(id -u)" -eq 0 ]; then
      echo "User lp"
      echo "Group lp"
      echo "SystemGroup root"
    else
      echo "SystemGroup $(id -gn)"
    fi
  } >"$DIR/etc/cups-files.conf"
  cat >"$DIR/etc/cupsd.conf" <<EOF
LogLevel warn
Listen 127.0.0.1:$port
ServerAlias *
Browsing No
WebInterface No
DefaultAuthType None
MaxJobs 0
PreserveJobHistory Yes
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order allow,deny
    Allow all
  </Limit>
</Policy>
EOF
}

# Starts cupsd on the port in etc/cupsd.conf (or a fresh one); returns 1 when it did not come up.
launch_cupsd() {
  local port=$1 pid
  cupsd -f -c "$DIR/etc/cupsd.conf" -s "$DIR/etc/cups-files.conf" \
    >>"$DIR/log/cupsd.out" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$DIR/run/cupsd.pid"
  if ! wait_listening "$pid" "$port"; then
    stop_pidfile "$DIR/run/cupsd.pid"
    return 1
  fi
}

start_cupsd() {
  local port attempt
  for attempt in 1 2 3 4 5; do
    port=$(pick_port)
    write_cupsd_config "$port"
    if launch_cupsd "$port"; then
      echo "$port" >"$DIR/run/cupsd.port"
      return 0
    fi
  done
  die "cupsd did not start (see $DIR/log)"
}

start_dbus() {
  local pid deadline
  write_dbus_config
  rm -f "$DIR/run/dbus.sock"
  dbus-daemon --config-file="$DIR/etc/dbus.conf" --nofork --nopidfile --nosyslog \
    >>"$DIR/log/dbus.out" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$DIR/run/dbus.pid"
  start_clock
  while in_time; do
    [ -S "$DIR/run/dbus.sock" ] && return 0
    alive "$pid" || break
    sleep 0.01
  done
  die "dbus-daemon did not start (see $DIR/log/dbus.out)"
}

# The simulated printers' print command: prints at once instead of in 5 to 15 s. A job that
# arrives while its queue's jobs folder holds `fail-next` fails at the printer, as a printer
# that aborts a job does: the flag is used up and the job's file goes, since nothing came out.
# (CUPS learns of it only on a queue whose device URI lets the backend wait for the job.)
write_print_command() {
  mkdir -p "$DIR/bin"
  cat >"$DIR/bin/print-job" <<'SCRIPT'
#!/bin/sh
flag="$(dirname "$1")/fail-next"
if [ -e "$flag" ]; then
  rm -f "$flag" "$1"
  echo "ERROR: the printer aborted the job" >&2
  exit 1
fi
exit 0
SCRIPT
  chmod 0755 "$DIR/bin/print-job"
}

# Writes the port the simulated printer for queue $1 (its PPD $2, else the 180 x 83 mm one)
# listens on to run/<queue>.port.
start_simulator() {
  local queue=$1 ppd=${2:-$PPD} port pid attempt
  mkdir -p "$DIR/jobs/$queue"
  [ -x "$DIR/bin/print-job" ] || write_print_command
  for attempt in 1 2 3 4 5; do
    port=$(pick_port)
    # -k keeps every job's file.
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$DIR/run/dbus.sock" \
      ippeveprinter -r off -n localhost -p "$port" -d "$DIR/jobs/$queue" -k -P "$ppd" \
      -c "$DIR/bin/print-job" -F application/pdf "$queue" \
      >>"$DIR/log/ippeveprinter-$queue.out" 2>&1 </dev/null &
    pid=$!
    echo "$pid" >"$DIR/run/ippeveprinter-$queue.pid"
    if wait_listening "$pid" "$port"; then
      echo "$port" >"$DIR/run/$queue.port"
      return 0
    fi
    stop_pidfile "$DIR/run/ippeveprinter-$queue.pid"
  done
  die "ippeveprinter for $queue did not start (see $DIR/log)"
}

cupsd_alive() { alive "$(cat "$DIR/run/cupsd.pid" 2>/dev/null)"; }

# lpadmin, tried again a few times while cupsd lives when it could not talk to cupsd (libcups
# 2.4.2 reports a refused connection as "Bad file descriptor").
admin() {
  local attempt out
  for attempt in 1 2 3 4; do
    if out=$(lpadmin "$@" 2>&1); then
      [ -z "$out" ] || echo "$out"
      return 0
    fi
    echo "$out" >&2
    case "$out" in
      *"Unable to connect"* | *"Bad file descriptor"* | *"Connection refused"* | *"Connection reset"*)
        cupsd_alive || return 1
        sleep "0.0$attempt" ;;
      *) return 1 ;;
    esac
  done
  return 1
}

# Adds queue $1 for the simulator on port $2 with page size $3 (none: as CUPS makes it).
add_queue() {
  local queue=$1 port=$2 pageSize=${3-$PAGE_SIZE} uri="ipp://localhost:$2/ipp/print"
  local ppd="$DIR/etc/ppd/$queue.ppd" size=-1 deadline
  admin -p "$queue" -E -v "$uri" -m everywhere || return 1
  # cupsd builds the queue's PPD from the printer's answer in the background; changing the URI
  # before that has finished makes it ask the new URI, which the simulator does not know.
  start_clock
  while in_time; do
    if [ -s "$ppd" ] && [ "$(stat -c %s "$ppd")" = "$size" ]; then break; fi
    [ -s "$ppd" ] && size=$(stat -c %s "$ppd")
    cupsd_alive || break
    sleep 0.01
  done
  [ -s "$ppd" ] || { echo "no PPD for $queue" >&2; return 1; }
  # The device URI option only after the queue exists (the model query needs the plain URI).
  # waitjob=false: the backend does not wait for the simulator's job state, about 12 jobs/s
  # instead of 1. CUPS 2.4.2 writes a default page size that is not among its own choices.
  if [ -n "$pageSize" ]; then
    admin -p "$queue" -v "$uri?waitjob=false" -o "PageSize=$pageSize"
  else
    admin -p "$queue" -v "$uri?waitjob=false"
  fi
}

# The 180 x 83 mm printer's PPD with 4 x 6 in labels instead.
write_four_by_six_ppd() {
  sed -e 's/180 x 83 mm/4 x 6 in/g' -e 's/180x83mm/w288h432/g' -e 's/510\.24 235\.28/288 432/g' \
    "$PPD" >"$DIR/etc/label-4x6.ppd"
}

# Adds every queue (the simulators listen on ports $@, in the order of QUEUES) and the default.
# cupsd 2.4.2 builds an IPP Everywhere PPD in a thread of its own and now and then crashes doing
# it, more so with two builds at once: the queues come one after the other, and a cupsd that died
# on the way is started again on its port with no queues and the queues are made again.
add_queues() {
  local ports=("$@") attempt i port made
  port=$(cat "$DIR/run/cupsd.port")
  for attempt in 1 2 3; do
    if [ "$attempt" -gt 1 ]; then
      echo "$(date +%T.%N) cupsd died while the queues were made; starting it again" >&2
      stop_pidfile "$DIR/run/cupsd.pid"
      rm -f "$DIR/etc/printers.conf" "$DIR"/etc/ppd/*.ppd
      launch_cupsd "$port" || return 1
    fi
    made=1
    for i in "${!QUEUES[@]}"; do
      add_queue "${QUEUES[$i]}" "${ports[$i]}" >&2 || { made=0; break; }
    done
    [ "$made" -eq 1 ] && admin -d "$DEFAULT_QUEUE" >&2 && return 0
    cupsd_alive && return 1
  done
  return 1
}

# Writes CUPS's own PPD for model $1 of sample.drv (cups-common) to $2.
write_sample_ppd() {
  local cached part
  [ -r "$SAMPLE_DRV" ] || { echo "no $SAMPLE_DRV (package cups-common)" >&2; return 1; }
  cached="$PPD_CACHE/$(stat -c %Y-%s "$SAMPLE_DRV")-$1"
  if [ ! -s "$cached" ]; then
    mkdir -p "$PPD_CACHE"
    part=$(mktemp "$PPD_CACHE/.part-XXXXXX")
    if ! "$DRIVERD" cat "drv:///sample.drv/$1" >"$part" 2>>"$DIR/log/cups-driverd.out" ||
      ! grep -q '^\*PPD-Adobe' "$part"; then
      rm -f "$part"
      echo "cups-driverd wrote no $1" >&2
      return 1
    fi
    chmod 0644 "$part"
    mv -f "$part" "$cached"  # whole or not at all, also for another start at the same time
  fi
  cp "$cached" "$2"
}

# Queues on CUPS's label printer drivers, their output in files. The 4-inch ZPL printer is the
# 8-inch driver with its widths limited to 4 inches, as the 4-inch models' PPDs have them.
add_driver_queues() {
  local ppds="$DIR/etc/driver-ppds" queue
  mkdir -p "$ppds"
  write_sample_ppd zebra.ppd "$ppds/zpl-8in.ppd" &
  write_sample_ppd zebraep2.ppd "$ppds/epl-4in.ppd" || { wait; return 1; }
  wait $! || return 1
  sed -e 's/^\*MaxMediaWidth: "576"/*MaxMediaWidth: "288"/' \
    -e 's/^\*ParamCustomPageSize Width: 1 points 36 576/*ParamCustomPageSize Width: 1 points 36 288/' \
    "$ppds/zpl-8in.ppd" >"$ppds/zpl-4in.ppd"
  grep -q '^\*MaxMediaWidth: "288"' "$ppds/zpl-4in.ppd" || { echo "zebra.ppd changed" >&2; return 1; }
  for queue in "${DRIVER_QUEUES[@]}"; do
    mkdir -p "$DIR/jobs/$queue"
    chmod 0777 "$DIR/jobs/$queue"
  done
  # lpadmin warns that drivers are deprecated; they still work in CUPS 2.4.
  admin -p Driver_ZPL_8in -E -v "file://$DIR/jobs/Driver_ZPL_8in/output" -P "$ppds/zpl-8in.ppd" \
    -o PageSize=Custom.510.24x235.28 || return 1
  admin -p Driver_ZPL_4in -E -v "file://$DIR/jobs/Driver_ZPL_4in/output" -P "$ppds/zpl-4in.ppd" \
    -o PageSize=w288h360 || return 1
  admin -p Driver_EPL_4in -E -v "file://$DIR/jobs/Driver_EPL_4in/output" -P "$ppds/epl-4in.ppd" \
    -o PageSize=w288h360 || return 1
}

# start_listener NAME FOLDER KEEP SOCAT_OPTION: a printer on a loopback port that runs the script
# KEEP for every connection (its bytes on standard input, FOLDER under jobs/ as $1); the port in
# run/NAME.port.
start_listener() {
  local name=$1 folder="$DIR/jobs/$2" keep=$3 option=$4 port pid attempt
  mkdir -p "$folder"
  for attempt in 1 2 3 4 5; do
    port=$(pick_port)
    socat "$option" "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" \
      "SYSTEM:sh $keep $folder" >>"$DIR/log/listener.out" 2>&1 </dev/null &
    pid=$!
    echo "$pid" >"$DIR/run/listener-$name.pid"
    if wait_listening "$pid" "$port"; then
      echo "$port" >"$DIR/run/$name.port"
      return 0
    fi
    stop_pidfile "$DIR/run/listener-$name.pid"
  done
  die "the listener for $name did not start (see $DIR/log)"
}

# The printer behind the raw queue: every connection's bytes become one file, named by the
# time it came in so that a listing sorts oldest first; .part until the connection closed.
start_raw_listener() {
  local keep="$DIR/run/keep-job.sh"
  # A connection that sends nothing (a probe whether the port is open) is no job.
  printf '%s\n' '#!/bin/sh' 'job="$1/$(date +%s%N)"' 'cat >"$job.part" && [ -s "$job.part" ] && mv "$job.part" "$job.raw"' \
    'rm -f "$job.part"' \
    >"$keep"
  start_listener "$RAW_QUEUE" "$RAW_QUEUE" "$keep" -u
}

# The label queues' network printers at PRINT_SECONDS a label. socat keeps the connection open
# until the script ends (up to -t seconds after the job's last byte), and the script says
# nothing back: the backend sees the connection close once the label is out.
start_paced_listeners() {
  local keep="$DIR/run/keep-paced-job.sh" queue
  printf '%s\n' '#!/bin/sh' 'job="$1/$(date +%s%N)"' 'cat >"$job.part" || exit 0' \
    '[ -s "$job.part" ] || { rm -f "$job.part"; exit 0; }' \
    "sleep $PRINT_SECONDS" 'mv "$job.part" "$job.prn"' >"$keep"
  for queue in "${QUEUES[@]}"; do
    start_listener "paced-$queue" "$queue" "$keep" -t60 || return 1
  done
}

# Points each label queue at its paced printer (after the queue took its simulator's driver).
use_paced_listeners() {
  local queue
  for queue in "${QUEUES[@]}"; do
    admin -p "$queue" -v "socket://127.0.0.1:$(cat "$DIR/run/paced-$queue.port")" || return 1
  done
}

# The simulator program: the one named by NETWORK_LABEL_PRINTER, this tree's build, or PATH's.
network_simulator() {
  local built="$HERE/../build/network-label-printer"
  if [ -n "${NETWORK_LABEL_PRINTER:-}" ]; then echo "$NETWORK_LABEL_PRINTER"
  elif [ -x "$built" ]; then echo "$built"
  else command -v network-label-printer || die "no network-label-printer: build it or set NETWORK_LABEL_PRINTER"
  fi
}

# start_network_printer NAME LANGUAGE: one simulated network label printer; its raw port in
# run/NAME.port, its control port in run/NAME.control-port.
start_network_printer() {
  local name=$1 language=$2 program port control pid attempt
  local folder="$DIR/jobs/$name"
  program=$(network_simulator)
  mkdir -p "$folder"
  for attempt in 1 2 3 4 5; do
    port=$(pick_port)
    control=$(pick_port)
    [ "$port" != "$control" ] || continue
    "$program" --language "$language" --listen "127.0.0.1:$port" --control "127.0.0.1:$control" \
      --dir "$folder" ${PRINT_SECONDS:+--seconds-per-label "$PRINT_SECONDS"} \
      >>"$DIR/log/network-$name.out" 2>&1 </dev/null &
    pid=$!
    echo "$pid" >"$DIR/run/network-$name.pid"
    if wait_listening "$pid" "$port" && wait_listening "$pid" "$control"; then
      echo "$port" >"$DIR/run/$name.port"
      echo "$control" >"$DIR/run/$name.control-port"
      return 0
    fi
    stop_pidfile "$DIR/run/network-$name.pid"
  done
  die "the network printer $name did not start (see $DIR/log/network-$name.out)"
}

start_network_printers() {
  local entry
  for entry in "${NETWORK_PRINTERS[@]}"; do
    start_network_printer "${entry%%:*}" "${entry#*:}" || return 1
  done
}

add_raw_queue() {
  # lpadmin warns that raw queues are deprecated; they still work in CUPS 2.4.
  admin -p "$RAW_QUEUE" -E -v "socket://127.0.0.1:$(cat "$DIR/run/$RAW_QUEUE.port")" -m raw
}

write_env() {
  local port
  port=$(cat "$DIR/run/cupsd.port")
  cat >"$DIR/env" <<EOF
export CUPS_SERVER=127.0.0.1:$port
export CUPS_SERVERROOT=$DIR/etc
export PRINTRELAY_JOBS_DIR=$DIR/jobs
export PRINTRELAY_QUEUES="${QUEUES[*]}"
EOF
  if [ "$WITH_DRIVERS" -eq 1 ]; then
    echo "export PRINTRELAY_DRIVER_QUEUES=\"${DRIVER_QUEUES[*]}\"" >>"$DIR/env"
  fi
  if [ "$WITH_RAW" -eq 1 ]; then echo "export PRINTRELAY_RAW_QUEUES=$RAW_QUEUE" >>"$DIR/env"; fi
  if [ "$WITH_FOUR_BY_SIX" -eq 1 ]; then
    echo "export PRINTRELAY_IPP_4X6_QUEUE=$FOUR_BY_SIX_QUEUE" >>"$DIR/env"
  fi
  if [ "$WITH_NETWORK" -eq 1 ]; then
    local entry name printers=() controls=()
    for entry in "${NETWORK_PRINTERS[@]}"; do
      name=${entry%%:*}
      printers+=("$name=127.0.0.1:$(cat "$DIR/run/$name.port")")
      controls+=("$name=127.0.0.1:$(cat "$DIR/run/$name.control-port")")
    done
    echo "export PRINTRELAY_NETWORK_PRINTERS=\"${printers[*]}\"" >>"$DIR/env"
    echo "export PRINTRELAY_NETWORK_CONTROLS=\"${controls[*]}\"" >>"$DIR/env"
  fi
}

cmd_start() {
  local queue ports=() i
  if [ -f "$DIR/run/cupsd.pid" ] && alive "$(cat "$DIR/run/cupsd.pid")"; then
    die "already running in $DIR"
  fi
  [ -r "$PPD" ] || die "missing $PPD"
  mkdir -p "$DIR"/{etc/ppd,spool/tmp,cache,state,log,run,jobs,bin}
  rm -f "$DIR/etc/printers.conf" "$DIR"/etc/ppd/*.ppd
  # cupsd runs its filters and backends as lp when started as root; they must reach DIR.
  if [ "$(id -u)" -eq 0 ]; then
    chmod 0755 "$DIR"
    # A folder lp cannot reach (inside /root or a 0700 mktemp folder) would let cupsd accept
    # every job and then fail it in its filters: refuse it here, where the reason is clear.
    if command -v runuser >/dev/null && ! runuser -u lp -- test -x "$DIR/spool"; then
      die "$DIR is not reachable by the lp user (a parent folder is closed); choose another folder"
    fi
  fi

  # The simulators and cupsd come up side by side: each takes a few tenths of a second.
  start_dbus
  local starters=() failed=0 pid
  for queue in "${QUEUES[@]}"; do
    start_simulator "$queue" &
    starters+=($!)
  done
  start_cupsd &
  starters+=($!)
  if [ "$WITH_RAW" -eq 1 ]; then
    start_raw_listener &
    starters+=($!)
  fi
  if [ -n "$PRINT_SECONDS" ]; then
    start_paced_listeners &
    starters+=($!)
  fi
  if [ "$WITH_NETWORK" -eq 1 ]; then
    start_network_printers &
    starters+=($!)
  fi
  if [ "$WITH_FOUR_BY_SIX" -eq 1 ]; then
    write_four_by_six_ppd
    start_simulator "$FOUR_BY_SIX_QUEUE" "$DIR/etc/label-4x6.ppd" &
    starters+=($!)
  fi
  for pid in "${starters[@]}"; do
    wait "$pid" || failed=1
  done
  [ "$failed" -eq 0 ] || { cmd_stop; exit 1; }
  for queue in "${QUEUES[@]}"; do
    ports+=("$(cat "$DIR/run/$queue.port")")
  done
  write_env
  # shellcheck disable=SC1091
  . "$DIR/env"
  if ! add_queues "${ports[@]}" 2>>"$DIR/log/lpadmin.out" ||
    { [ "$WITH_DRIVERS" -eq 1 ] && ! add_driver_queues >>"$DIR/log/lpadmin.out" 2>&1; } ||
    { [ "$WITH_RAW" -eq 1 ] && ! add_raw_queue >>"$DIR/log/lpadmin.out" 2>&1; } ||
    { [ -n "$PRINT_SECONDS" ] && ! use_paced_listeners >>"$DIR/log/lpadmin.out" 2>&1; } ||
    { [ "$WITH_FOUR_BY_SIX" -eq 1 ] &&
      ! add_queue "$FOUR_BY_SIX_QUEUE" "$(cat "$DIR/run/$FOUR_BY_SIX_QUEUE.port")" "" \
        >>"$DIR/log/lpadmin.out" 2>&1; }; then
    cat "$DIR/log/lpadmin.out" "$DIR/log/error_log" >&2 2>/dev/null || true
    cmd_stop
    die "lpadmin failed"
  fi

  echo "virtual label printers ${QUEUES[*]} (default $DEFAULT_QUEUE) on CUPS at $CUPS_SERVER"
  if [ -n "$PRINT_SECONDS" ]; then
    echo "each label takes $PRINT_SECONDS s at its printer and lands in $DIR/jobs/<queue>/ as <n>.prn"
  else
    echo "labels land in $DIR/jobs/<queue>/ as N-jobname.pdf"
  fi
  if [ "$WITH_DRIVERS" -eq 1 ]; then
    echo "driver queues ${DRIVER_QUEUES[*]}: the printer's bytes in $DIR/jobs/<queue>/output"
  fi
  if [ "$WITH_RAW" -eq 1 ]; then
    echo "raw queue $RAW_QUEUE: each job's bytes in $DIR/jobs/$RAW_QUEUE/<n>.raw"
  fi
  if [ "$WITH_NETWORK" -eq 1 ]; then
    echo "network label printers (no CUPS queue): $PRINTRELAY_NETWORK_PRINTERS;" \
      "control: $PRINTRELAY_NETWORK_CONTROLS; labels in $DIR/jobs/<name>/ as <n>.pbm"
  fi
  if [ "$WITH_FOUR_BY_SIX" -eq 1 ]; then
    echo "IPP Everywhere queue $FOUR_BY_SIX_QUEUE (4 x 6 in labels only): labels land in $DIR/jobs/$FOUR_BY_SIX_QUEUE/"
  fi
  echo "environment for clients: . $DIR/env"
}

cmd_stop() {
  local f
  stop_pidfile "$DIR/run/cupsd.pid"
  for f in "$DIR"/run/ippeveprinter-*.pid "$DIR"/run/listener-*.pid "$DIR"/run/network-*.pid; do
    stop_pidfile "$f"
  done
  stop_pidfile "$DIR/run/dbus.pid"
}

cmd_stop_cupsd() { stop_pidfile "$DIR/run/cupsd.pid"; }

cmd_start_cupsd() {
  [ -f "$DIR/run/cupsd.port" ] || die "nothing was started in $DIR"
  if [ -f "$DIR/run/cupsd.pid" ] && alive "$(cat "$DIR/run/cupsd.pid")"; then
    return 0
  fi
  launch_cupsd "$(cat "$DIR/run/cupsd.port")" || die "cupsd did not start again (see $DIR/log)"
}

[ $# -ge 2 ] || usage
[ $# -eq 2 ] || [ "$1" = start ] || usage
for option in "${@:3}"; do
  case "$option" in
    --drivers) WITH_DRIVERS=1 ;;
    --raw) WITH_RAW=1 ;;
    --ipp-4x6) WITH_FOUR_BY_SIX=1 ;;
    --network) WITH_NETWORK=1 ;;
    --label-queues=[2-9])
      QUEUES=()
      for ((i = 1; i <= ${option#*=}; i++)); do QUEUES+=("Label_Printer_$i"); done ;;
    --print-seconds=*)
      PRINT_SECONDS=${option#*=}
      [[ $PRINT_SECONDS =~ ^[0-9]+(\.[0-9]+)?$ ]] || usage ;;
    *) usage ;;
  esac
done
mkdir -p "$2"
DIR=$(cd "$2" && pwd)
case "$1" in
  start) cmd_start ;;
  stop) cmd_stop ;;
  env) [ -f "$DIR/env" ] || die "nothing was started in $DIR"; cat "$DIR/env" ;;
  stop-cupsd) cmd_stop_cupsd ;;
  start-cupsd) cmd_start_cupsd ;;
  *) usage ;;
esac
