#!/usr/bin/env bash
# Starts and stops the local cloud that the tests share: the identity emulator
# of firebase-tools and the document-store emulator jar, each on free loopback
# ports, all state under <dir>.
#
# Usage: local_cloud.sh start <dir>   writes <dir>/env once both answer
#        local_cloud.sh stop <dir>    stops what <dir>'s pid files name
#
# <dir>/env holds FIREBASE_AUTH_EMULATOR_HOST=127.0.0.1:<port> and
# FIRESTORE_EMULATOR_HOST=127.0.0.1:<port>, one a line.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
firebase_js="$root/tests/peers/node_modules/firebase-tools/lib/bin/firebase.js"
firestore_jar=/usr/lib/google-cloud-sdk/platform/cloud-firestore-emulator/cloud-firestore-emulator.jar
project=demo-test
ready_timeout=${QUARVO_LOCAL_CLOUD_READY_TIMEOUT:-120}

die() {
  echo "local_cloud: $*" >&2
  exit 1
}

# The pid stored in <dir>/<name>.pid when that process still runs with <dir>
# on its command line (a recycled pid belongs to someone else).
live_pid() {
  local file="$dir/$1.pid" pid
  [[ -s "$file" ]] || return 1
  pid=$(<"$file")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [[ -r "/proc/$pid/cmdline" ]] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$dir" || return 1
  echo "$pid"
}

# Whether a process runs (a zombie has ended).
running() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n "$state" && "$state" != Z ]]
}

# Signals one peer and waits for it to go; SIGKILL after 15 s.
stop_peer() {
  local name=$1 signal=$2 pid i
  if pid=$(live_pid "$name"); then
    kill "-$signal" "$pid" 2>/dev/null || true
    for ((i = 0; i < 150; i++)); do
      running "$pid" || break
      sleep 0.1
    done
    if running "$pid"; then
      echo "local_cloud: $name (pid $pid) ignored SIG$signal; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      for ((i = 0; i < 50; i++)); do
        running "$pid" || break
        sleep 0.1
      done
      running "$pid" && die "$name (pid $pid) did not stop"
    fi
  fi
  rm -f "$dir/$name.pid"
}

stop_all() {
  rm -f "$dir/env"
  stop_peer auth INT
  stop_peer firestore TERM
}

# Prints <count> distinct loopback ports that are free right now.
free_ports() {
  node -e '
    const net = require("net");
    const n = Number(process.argv[1]);
    const servers = [];
    let bound = 0;
    for (let i = 0; i < n; i++) {
      const s = net.createServer();
      servers.push(s);
      s.listen(0, "127.0.0.1", () => {
        if (++bound < n) return;
        console.log(servers.map((x) => x.address().port).join(" "));
        servers.forEach((x) => x.close());
      });
    }' "$1"
}

# The last lines of a peer's log, indented, for a failure message.
log_tail() {
  echo "--- last lines of $1:"
  tail -n 30 "$1" 2>/dev/null | sed 's/^/    /'
}

# Each peer picks its own free ports: auth_port (with hub and logging ports
# beside it) and firestore_port.
start_auth() {
  local hub logging
  read -r auth_port hub logging <<<"$(free_ports 3)"
  cat >"$dir/firebase.json" <<EOF
{
  "emulators": {
    "auth": {"host": "127.0.0.1", "port": $auth_port},
    "hub": {"host": "127.0.0.1", "port": $hub},
    "logging": {"host": "127.0.0.1", "port": $logging},
    "ui": {"enabled": false},
    "singleProjectMode": true
  }
}
EOF
  # A throwaway HOME whose cached message of the day keeps the CLI off the
  # network; a private TMPDIR keeps its hub locator apart from other runs.
  mkdir -p "$dir/home/.config/configstore" "$dir/tmp"
  echo "{\"motd\":{\"fetched\":$(date +%s%3N)}}" >"$dir/home/.config/configstore/firebase-tools.json"
  (
    cd "$dir"
    exec env -u XDG_CONFIG_HOME -u FIREBASE_AUTH_EMULATOR_HOST -u FIRESTORE_EMULATOR_HOST \
      -u FUNCTIONS_EMULATOR_HOST -u GOOGLE_APPLICATION_CREDENTIALS -u GCLOUD_PROJECT \
      HOME="$dir/home" TMPDIR="$dir/tmp" NO_UPDATE_NOTIFIER=1 METADATA_SERVER_DETECTION=none \
      node "$firebase_js" emulators:start --only auth --project "$project" --config "$dir/firebase.json"
  ) </dev/null >"$dir/auth.log" 2>&1 &
  echo $! >"$dir/auth.pid"
}

start_firestore() {
  local websocket
  read -r firestore_port websocket <<<"$(free_ports 2)"
  (
    cd "$dir"
    exec java -Duser.language=en "-Dquarvo.local_cloud=$dir" -cp "$firestore_jar" \
      com.google.cloud.datastore.emulator.firestore.CloudFirestore \
      --host=127.0.0.1 "--port=$firestore_port" "--project_id=$project" "--websocket_port=$websocket"
  ) </dev/null >"$dir/firestore.log" 2>&1 &
  echo $! >"$dir/firestore.pid"
}

auth_ready() {
  curl -sf --noproxy '*' --max-time 2 "http://127.0.0.1:$auth_port/" 2>/dev/null | grep -qE '"ready": *true'
}

firestore_ready() {
  [[ "$(curl -sf --noproxy '*' --max-time 2 "http://127.0.0.1:$firestore_port/" 2>/dev/null)" == Ok* ]]
}

# The Auth emulator tells a lost port in its debug log only.
port_lost() {
  grep -qiE 'port taken|address already in use|BindException|EADDRINUSE' "$@" 2>/dev/null
}

# Whether a peer answers (status 0) or is still starting (1). One that died
# because another process took a port between our probe and its bind starts
# again on new ports (twice at most); one that died otherwise ends the start.
poll_peer() {
  local name=$1 title=$2 tries="${1}_tries"
  "${name}_ready" && return 0
  live_pid "$name" >/dev/null && return 1
  local logs=("$dir/$name.log")
  [[ $name == auth ]] && logs+=("$dir/firebase-debug.log")
  if port_lost "${logs[@]}" && ((${!tries} < 3)); then
    rm -f "$dir/firebase-debug.log"
    printf -v "$tries" '%d' $((${!tries} + 1))
    "start_$name"
    return 1
  fi
  stop_all
  local tails=""
  for log in "${logs[@]}"; do tails+="
$(log_tail "$log")"; done
  die "the $title exited before it was ready$tails"
}

start() {
  [[ -f "$firebase_js" ]] || die "firebase-tools is not installed in tests/peers (run scripts/setup.sh --tests)"
  [[ -f "$firestore_jar" ]] || die "the Firestore emulator jar $firestore_jar is missing"
  command -v java >/dev/null || die "java is not installed"
  command -v node >/dev/null || die "node is not installed"
  command -v curl >/dev/null || die "curl is not installed"

  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  stop_all

  auth_port="" firestore_port="" auth_tries=1 firestore_tries=1
  start_auth
  start_firestore
  local auth_up=0 firestore_up=0 deadline=$((SECONDS + ready_timeout))
  while ((SECONDS < deadline)); do
    if ((!auth_up)) && poll_peer auth "Auth emulator"; then auth_up=1; fi
    if ((!firestore_up)) && poll_peer firestore "Firestore emulator"; then firestore_up=1; fi
    if ((auth_up && firestore_up)); then
      printf 'FIREBASE_AUTH_EMULATOR_HOST=127.0.0.1:%s\nFIRESTORE_EMULATOR_HOST=127.0.0.1:%s\n' \
        "$auth_port" "$firestore_port" >"$dir/env.tmp"
      mv "$dir/env.tmp" "$dir/env"
      echo "local_cloud: Auth emulator on 127.0.0.1:$auth_port, Firestore emulator on 127.0.0.1:$firestore_port"
      return 0
    fi
    sleep 0.2
  done
  local report=""
  ((auth_up)) || report+="
the Auth emulator did not answer on 127.0.0.1:$auth_port
$(log_tail "$dir/auth.log")"
  ((firestore_up)) || report+="
the Firestore emulator did not answer on 127.0.0.1:$firestore_port
$(log_tail "$dir/firestore.log")"
  stop_all
  die "not ready after ${ready_timeout} s:$report"
}

(($# == 2)) || die "usage: local_cloud.sh start|stop <dir>"
dir=$2
case "$1" in
  start) start ;;
  stop)
    if [[ -d "$dir" ]]; then
      dir=$(cd "$dir" && pwd)
      stop_all
    fi
    ;;
  *) die "usage: local_cloud.sh start|stop <dir>" ;;
esac
