# Shared by tests/shards/run.sh and bench/shards.sh: velto instances in network namespaces of
# their own, joined by veth pairs to a front namespace that runs nginx with
# deploy/nginx/velto-shards.conf and the terminal simulator. Source it; needs root.
#
# Addresses come from 198.18.0.0/15 (set aside for benchmarking): instance i is 198.18.i.2, the
# front's end of its link 198.18.i.1. Nothing listens outside these namespaces.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${VELTO_BUILD_DIR:-$ROOT/build}
NS=vsh$$            # namespace names: $NS-front, $NS-1, $NS-2, ...
FRONT=$NS-front
INSTANCES=0
declare -a INSTANCE_PID=() INSTANCE_DIR=()
NGINX_DIR=
NGINX_PID=
export TZ=UTC  # velto and the simulator must share the zone of the punch texts
source "$ROOT/tests/support/reply_heads.sh"

shards_setup() {
  "$ROOT/scripts/setup.sh" "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  "$ROOT/scripts/need.sh" nginx-light libnginx-mod-http-headers-more-filter iproute2 sqlite3 curl
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
}

instance_addr() { echo "198.18.$1.2"; }
in_front() { ip netns exec "$FRONT" "$@"; }

# shards_net N: the front namespace and N instance namespaces, each linked to the front.
shards_net() {
  INSTANCES=$1
  ip netns add "$FRONT"
  in_front ip link set lo up
  local i
  for i in $(seq 1 "$INSTANCES"); do
    ip netns add "$NS-$i"
    ip netns exec "$NS-$i" ip link set lo up
    ip link add "vf$i" netns "$FRONT" type veth peer name "vs$i" netns "$NS-$i"
    in_front ip addr add "198.18.$i.1/24" dev "vf$i"
    in_front ip link set "vf$i" up
    ip netns exec "$NS-$i" ip addr add "198.18.$i.2/24" dev "vs$i"
    ip netns exec "$NS-$i" ip link set "vs$i" up
  done
}

# wait_http URL: until something answers there (from the front), at most 10 s.
wait_http() {
  local _
  for _ in $(seq 1 500); do
    in_front curl -s -o /dev/null "$1" && return 0
    sleep 0.02
  done
  echo "nothing answers at $1" >&2
  return 1
}

# start_instance I DIR: velto in namespace I, working directory DIR (created), until it answers.
start_instance() {
  local i=$1 dir=$2
  mkdir -p "$dir"
  INSTANCE_DIR[$i]=$dir
  ip netns exec "$NS-$i" sh -c 'cd "$1" && exec "$2" >>console.log 2>>velto.log' sh "$dir" "$BUILD/velto" &
  INSTANCE_PID[$i]=$!
  wait_http "http://$(instance_addr "$i"):8081/iclock/devicecmd"
}

# kill_instance I [SIGNAL]
kill_instance() {
  local pid=${INSTANCE_PID[$1]:-}
  INSTANCE_PID[$1]=
  [ -n "$pid" ] || return 0
  kill "-${2:-TERM}" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# start_nginx DIR MAPFILE: nginx in the front namespace on 127.0.0.1:8081 with the shipped
# configuration, its connection settings (velto/main.conf, velto/events.conf) included as
# docs/scaling.md says; the instances of deploy/nginx/velto/upstreams.conf become ours
# (192.0.2.1N there is instance N here). Its prefix, logs and temporary files stay in DIR.
start_nginx() {
  NGINX_DIR=$1
  mkdir -p "$NGINX_DIR/tmp"
  cp -r "$ROOT/deploy/nginx/." "$NGINX_DIR/"
  sed -i -E 's/192\.0\.2\.1([0-9])/198.18.\1.2/' "$NGINX_DIR/velto/upstreams.conf"
  cp "$2" "$NGINX_DIR/velto/terminals.map"
  # The headers-more module as Debian's nginx.conf loads it (modules-enabled, its path relative
  # to nginx's prefix, here DIR).
  ln -sfn /usr/share/nginx/modules "$NGINX_DIR/modules"
  cat >"$NGINX_DIR/nginx.conf" <<CONF
include /etc/nginx/modules-enabled/50-mod-http-headers-more-filter.conf;
user root;
worker_processes 1;
include velto/main.conf;
daemon off;
pid $NGINX_DIR/nginx.pid;
error_log $NGINX_DIR/error.log;
events { include velto/events.conf; }
http {
  client_body_temp_path $NGINX_DIR/tmp/body;
  proxy_temp_path $NGINX_DIR/tmp/proxy;
  include velto-shards.conf;
  access_log $NGINX_DIR/access.log velto_shards;
}
CONF
  # Not through in_front: $! must be nginx itself.
  ip netns exec "$FRONT" nginx -p "$NGINX_DIR" -e "$NGINX_DIR/error.log" -c "$NGINX_DIR/nginx.conf" &
  NGINX_PID=$!
  wait_http "http://127.0.0.1:8081/iclock/devicecmd"
}
# The nginx command line for -t and -s reload of the running nginx.
nginx_cmd() { echo "nginx -p $NGINX_DIR -e $NGINX_DIR/error.log -c $NGINX_DIR/nginx.conf"; }

stop_nginx() {
  [ -n "$NGINX_PID" ] || return 0
  kill -QUIT "$NGINX_PID" 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=
}

# Ends every process started here and removes the namespaces; for the EXIT trap.
shards_down() {
  local i
  stop_nginx
  for i in "${!INSTANCE_PID[@]}"; do kill_instance "$i" KILL; done
  for i in $(seq 1 "$INSTANCES"); do ip netns del "$NS-$i" 2>/dev/null || true; done
  ip netns del "$FRONT" 2>/dev/null || true
}

# sim ARGS...: velto-sim in the front namespace.
sim() { in_front "$BUILD/velto-sim" "$@"; }
