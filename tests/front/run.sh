#!/usr/bin/env bash
# velto behind the shipped front (deploy/nginx/velto-front.conf), in network namespaces: nginx
# on the server's address 198.18.1.1, velto on a link of its own that only nginx can reach,
# clients (terminals, a payroll system, a flooder) on 198.18.1.0/24. Checks TLS with a chain
# from a CA made here, the credentials of /records, known and unknown terminals, replies as
# velto sends them (byte for byte but for what nginx cannot keep), 100 simulated terminals with
# every punch stored once across a reload of nginx, targets that nginx and velto would read apart
# refused, HTTP/1.0 without Host, a flood from one address limited while the terminals' polls stay
# fast and its refusals logged at a bounded rate with the count of those left out, a head trickled
# past the timeout, and 10,000 held terminal connections. Needs root; installs what it needs.
# Ends with the line "N passed, N failed"; exit status 1 when a check failed.
# usage: tests/front/run.sh [SECONDS]   (each run of the simulated terminals; default 15)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${VELTO_BUILD_DIR:-$ROOT/build}
seconds=${1:-12}
export TZ=UTC  # velto and the simulator must share the zone of the punch texts

NS=vfr$$
SRV=$NS-srv VEL=$NS-velto CL=$NS-cl
FRONT=198.18.1.1 VELTO=198.18.0.2
FLOODER=198.18.1.200
TABLE_CLIENT=198.18.1.3 TRICKLER=198.18.1.4  # addresses of their own, to find their log lines
TERMINAL_ADDRS=$(seq -s, -f '198.18.1.%g' 10 109)  # one address per simulated terminal
work=$(mktemp -d)
echo "work directory: $work"
VELTO_PID= NGINX_PID=
passed=0 failed=0 finished=no

down() {
  [ -z "$NGINX_PID" ] || { kill -QUIT "$NGINX_PID" 2>/dev/null; wait "$NGINX_PID" 2>/dev/null; } || true
  [ -z "$VELTO_PID" ] || { kill -KILL "$VELTO_PID" 2>/dev/null; wait "$VELTO_PID" 2>/dev/null; } || true
  local n
  for n in "$SRV" "$VEL" "$CL"; do ip netns del "$n" 2>/dev/null || true; done
}
stopped() { [ "$finished" = yes ] || { echo "stopped early"; echo "$passed passed, $((failed + 1)) failed"; }; }
trap 'stopped; down; [ -n "${VELTO_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT  # VELTO_KEEP_WORK=1 keeps it
trap 'exit 1' INT TERM

"$ROOT/scripts/setup.sh" "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
"$ROOT/scripts/need.sh" nginx-light libnginx-mod-http-headers-more-filter libnginx-mod-http-lua apache2-utils \
  openssl iproute2 curl sqlite3 python3
source "$ROOT/tests/support/reply_heads.sh"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

check() {  # check NAME COMMAND...: one property
  if "${@:2}"; then echo "PASS $1"; passed=$((passed + 1)); else echo "FAIL $1"; failed=$((failed + 1)); fi
}
in_srv() { ip netns exec "$SRV" "$@"; }
in_cl() { ip netns exec "$CL" "$@"; }
sim() { in_cl "$BUILD/velto-sim" "$@"; }

# --- The network ------------------------------------------------------------------------
# velto's link ends in the server namespace, which forwards nothing: from the clients' side
# only nginx is there, as with velto accepting only 127.0.0.1 on the same machine. The drop-in
# that does this for the packaged service needs systemd; tests/package/run.sh tries it.
for n in "$SRV" "$VEL" "$CL"; do ip netns add "$n"; ip netns exec "$n" ip link set lo up; done
in_srv sysctl -qw net.ipv4.ip_forward=0
ip link add fv netns "$SRV" type veth peer name vv netns "$VEL"
ip link add fc netns "$SRV" type veth peer name vc netns "$CL"
in_srv ip addr add 198.18.0.1/24 dev fv
in_srv ip addr add "$FRONT/24" dev fc
ip netns exec "$VEL" ip addr add "$VELTO/24" dev vv
in_cl ip addr add 198.18.1.2/24 dev vc
for a in ${TERMINAL_ADDRS//,/ } "$FLOODER" "$TABLE_CLIENT" "$TRICKLER"; do in_cl ip addr add "$a/24" dev vc; done
for l in "$SRV fv" "$SRV fc" "$VEL vv" "$CL vc"; do ip netns exec ${l% *} ip link set ${l#* } up; done
# The clients know where velto is, so only the missing forwarding keeps them out.
in_cl ip route add 198.18.0.0/24 via "$FRONT"

wait_for() {  # wait_for COMMAND...: until it succeeds, at most 10 s
  local _
  for _ in $(seq 1 500); do "$@" >/dev/null 2>&1 && return 0; sleep 0.02; done
  echo "gave up waiting for: $*" >&2
  return 1
}

mkdir -p "$work/velto"
ip netns exec "$VEL" sh -c 'cd "$1" && exec "$2" >>console.log 2>>velto.log' sh "$work/velto" "$BUILD/velto" &
VELTO_PID=$!
wait_for in_srv curl -sf "http://$VELTO:8081/iclock/devicecmd"

# --- Test CA, server certificate, credentials ----------------------------------------------
# A root CA, an intermediate CA that signs the server's certificate, and the chain file that
# nginx sends; the clients trust only the root.
tls=$work/tls
mkdir -p "$tls"
(
  cd "$tls"
  key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
  key root.key; key inter.key; key server.key; key other.key
  openssl req -x509 -new -key root.key -subj "/CN=velto test root" -days 2 -out root.crt \
    -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -x509 -new -key other.key -subj "/CN=unrelated root" -days 2 -out other.crt
  openssl req -new -key inter.key -subj "/CN=velto test intermediate" -out inter.csr
  printf 'basicConstraints=critical,CA:true,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' >inter.ext
  openssl x509 -req -in inter.csr -CA root.crt -CAkey root.key -CAcreateserial -days 2 \
    -extfile inter.ext -out inter.crt 2>/dev/null
  openssl req -new -key server.key -subj "/CN=velto.test" -out server.csr
  printf 'subjectAltName=DNS:velto.test,IP:%s\nextendedKeyUsage=serverAuth\n' "$FRONT" >server.ext
  openssl x509 -req -in server.csr -CA inter.crt -CAkey inter.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.leaf.crt 2>/dev/null
  cat server.leaf.crt inter.crt >server.crt
)
PASSWORD=$(openssl rand -hex 16)
htpasswd -B -b -c "$work/records.htpasswd" payroll "$PASSWORD" 2>/dev/null

# --- nginx with the shipped configuration ------------------------------------------------
# The shipped files, with /etc/nginx and /var/log/nginx moved into the work directory and
# velto's address 127.0.0.1 replaced by its address here.
conf=$work/nginx
mkdir -p "$conf/log" "$conf/tmp"
cp -r "$ROOT/deploy/nginx/." "$conf/"
sed -i -e "s|/etc/nginx/|$conf/|g" -e "s|/var/log/nginx/|$conf/log/|g" "$conf/velto-front.conf" "$conf"/velto/*.conf
sed -i "s|127\.0\.0\.1:8081|$VELTO:8081|" "$conf/velto/backend.conf"
mkdir -p "$conf/velto/tls"
cp "$tls/server.crt" "$tls/server.key" "$conf/velto/tls/"
cp "$work/records.htpasswd" "$conf/velto/records.htpasswd"
{
  for s in K-1 K-2 FLOOD-1; do echo "$s $s;"; done
  for n in $(seq 1 100); do s=$(printf 'T-%04d' "$n"); echo "$s $s;"; done
  for n in $(seq 1 10000); do echo "HOLD-$n HOLD-$n;"; done
} >>"$conf/velto/known-terminals.map"
# A payroll system's side for velto-sim, which speaks neither TLS nor Basic authentication:
# a local listener of the server namespace that forwards to the front's TLS server with the
# credentials and checks the front's certificate against the root CA. Not part of the front.
cat >"$conf/verify-client.conf" <<CONF
server {
  listen 127.0.0.1:8082;
  access_log off;
  location / {
    proxy_pass https://$FRONT;
    proxy_ssl_trusted_certificate $tls/root.crt;
    proxy_ssl_verify on;
    proxy_ssl_name velto.test;
    proxy_set_header Authorization "Basic $(printf 'payroll:%s' "$PASSWORD" | base64 -w0)";
  }
}
CONF
# The headers-more and Lua modules as Debian's nginx.conf loads them (modules-enabled, their
# paths relative to nginx's prefix, here the work directory).
ln -s /usr/share/nginx/modules "$conf/modules"
cat >"$conf/nginx.conf" <<CONF
include /etc/nginx/modules-enabled/50-mod-http-headers-more-filter.conf;
include /etc/nginx/modules-enabled/10-mod-http-ndk.conf;
include /etc/nginx/modules-enabled/50-mod-http-lua.conf;
user root;
worker_processes 2;
include velto/main.conf;
daemon off;
pid $conf/nginx.pid;
error_log $conf/log/error.log;
events { include velto/events.conf; }
http {
  client_body_temp_path $conf/tmp/body;
  proxy_temp_path $conf/tmp/proxy;
  include velto-front.conf;
  include verify-client.conf;
}
CONF
nginx_cmd=(nginx -p "$conf" -e "$conf/log/error.log" -c "$conf/nginx.conf")
in_srv "${nginx_cmd[@]}" -t -q
ip netns exec "$SRV" "${nginx_cmd[@]}" &
NGINX_PID=$!
wait_for in_cl curl -s -o /dev/null "http://$FRONT/"

# A client that sends part of a request's head and then nothing: nginx gives a head 15 s
# (client_header_timeout). Checked near the end, when it has long been over.
in_cl python3 - "$TRICKLER" "$FRONT" >"$work/trickle.txt" 2>&1 <<'PY' &
import socket, sys, time
s = socket.create_connection((sys.argv[2], 80), timeout=60, source_address=(sys.argv[1], 0))
s.sendall(b"GET /iclock/getrequest?SN=K-1 HTTP/1.1\r\nHost: velto.test\r\n")
started, received = time.monotonic(), b""
try:
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        received += chunk
    print("closed after %.0f s, %d bytes received" % (time.monotonic() - started, len(received)))
except socket.timeout:
    print("still open after 60 s")
PY
TRICKLE_PID=$!

# The same front before several instances: velto/backend.conf naming velto/routing.conf.
together() {
  local alt=$work/together
  cp -r "$conf" "$alt"
  sed -i "s|$conf/|$alt/|g" "$alt/nginx.conf" "$alt/velto-front.conf" "$alt"/velto/*.conf
  echo 'include velto/routing.conf;' >"$alt/velto/backend.conf"
  nginx -p "$alt" -e "$alt/log/error.log" -c "$alt/nginx.conf" -t -q || return 1
  # and client certificates in place of passwords, as docs/security.md says
  cp "$tls/root.crt" "$alt/velto/tls/clients-ca.crt"
  sed -i -e 's|^#   ssl_client_certificate|ssl_client_certificate|' -e 's|^#   ssl_verify_client|ssl_verify_client|' "$alt/velto/tls.conf"
  sed -i 's|include velto/records-auth.conf;|include velto/records-auth-cert.conf;|' "$alt/velto-front.conf"
  grep -q '^ssl_verify_client optional;' "$alt/velto/tls.conf" && grep -q 'records-auth-cert' "$alt/velto-front.conf" &&
    nginx -p "$alt" -e "$alt/log/error.log" -c "$alt/nginx.conf" -t -q
}
check "the front's configuration takes the several-instance routing and client certificates" together

front() { echo "http://$FRONT$1"; }
front_tls() { echo "https://$FRONT$1"; }
direct() { echo "http://$VELTO:8081$1"; }
tls_curl() { in_cl curl -s --cacert "$tls/root.crt" "$@"; }
status_of() { in_cl curl -s -o /dev/null -w '%{http_code}' "$@"; }

# --- velto reachable only through the front -------------------------------------------
unreachable() {
  local a
  for a in "$VELTO:8081" "$FRONT:8081"; do
    ! in_cl curl -s -m 3 -o /dev/null "http://$a/iclock/devicecmd" || { echo "  $a answers a client"; return 1; }
  done
  [ "$(in_cl curl -s "$(front /iclock/devicecmd?SN=K-1)")" = OK ]
}
check "a client reaches velto through the front only" unreachable

# --- TLS ------------------------------------------------------------------------------
tls_chain() {
  local out
  out=$(in_cl openssl s_client -connect "$FRONT:443" -servername velto.test -CAfile "$tls/root.crt" \
    -verify_return_error </dev/null 2>&1) || { echo "$out" | tail -5; return 1; }
  grep -q 'Verify return code: 0 (ok)' <<<"$out" &&
    # a client trusting another CA refuses the front
    ! in_cl curl -s -o /dev/null --cacert "$tls/other.crt" "$(front_tls /iclock/devicecmd?SN=K-1)" &&
    [ "$(tls_curl --tlsv1.2 --tls-max 1.2 "$(front_tls /iclock/devicecmd?SN=K-1)")" = OK ] &&
    [ "$(tls_curl --tlsv1.3 "$(front_tls /iclock/devicecmd?SN=K-1)")" = OK ]
}
check "the certificate chain verifies against the test CA (TLS 1.2 and 1.3)" tls_chain

# --- Replies as velto sends them ----------------------------------------------------------
# reply_of FILE CURL_ARGS...: the reply's head as sent in FILE.h, its body in FILE.b.
reply_of() {
  local out=$1
  shift
  "$@" -s -D "$out.h" -o "$out.b" || true
  [[ " $* " != *" -I "* ]] || : >"$out.b"  # curl writes the headers of a HEAD reply as its body
}
# same_as_velto NAME: NAME's reply through the front against velto's own ($work/direct), head
# byte for byte but for what nginx cannot keep (tests/support/reply_heads.sh), body byte for byte.
same_as_velto() {
  local ok=0
  same_head "$work/direct.h" "$work/$1.h" || ok=1
  cmp -s "$work/direct.b" "$work/$1.b" ||
    { diff <(od -c "$work/direct.b") <(od -c "$work/$1.b") | head -10 | sed 's/^/    /'; ok=1; }
  return $ok
}
same_reply() {  # same_reply TARGET [CURL_ARGS...]: direct from nginx's side, and both fronts
  local t=$1 via ok=0
  shift
  reply_of "$work/direct" in_srv curl "$@" "$(direct "$t")"
  for via in plain tls; do
    if [ $via = plain ]; then reply_of "$work/$via" in_cl curl "$@" "$(front "$t")"
    else reply_of "$work/$via" tls_curl "$@" "$(front_tls "$t")"; fi
    same_as_velto $via || { echo "  $t differs through the front ($via)"; ok=1; }
  done
  return $ok
}
# same_reply_http10 TARGET [CURL_ARGS...]: the same for a request of HTTP/1.0 without Host,
# which velto answers with HTTP/1.0 in its status line and nginx with HTTP/1.1 and
# "Connection: close" (docs/security.md); both are put back as velto sent them before comparing.
same_reply_http10() {
  local t=$1 via ok=0
  shift
  reply_of "$work/direct" in_srv curl --http1.0 -H 'Host:' "$@" "$(direct "$t")"
  head -1 "$work/direct.h" | grep -q '^HTTP/1\.0 ' || { echo "  velto answered $t with $(head -1 "$work/direct.h")"; return 1; }
  for via in plain tls; do
    if [ $via = plain ]; then reply_of "$work/$via" in_cl curl --http1.0 -H 'Host:' "$@" "$(front "$t")"
    else reply_of "$work/$via" tls_curl --http1.0 -H 'Host:' "$@" "$(front_tls "$t")"; fi
    sed -i '1s|^HTTP/1\.1 |HTTP/1.0 |' "$work/$via.h"
    grep -q -i '^connection:' "$work/direct.h" || sed -i '/^Connection: close\r$/d' "$work/$via.h"
    same_as_velto $via || { echo "  $t differs through the front ($via, HTTP/1.0 without Host)"; ok=1; }
  done
  return $ok
}
punch=$'5\t2024-01-02 08:00:00\t1\t0\n'
in_cl curl -s "$(front /iclock/getrequest?SN=K-1)" >/dev/null  # later polls answer OK
in_cl curl -s --data-binary "$punch" "$(front '/iclock/cdata?SN=K-1&table=ATTLOG')" >/dev/null
known_passes() {
  local ok=0
  same_reply '/iclock/cdata?SN=K-1&pushver=2.4.1' || ok=1
  same_reply '/iclock/cdata?SN=K-1&pushver=2.0.0' || ok=1
  same_reply '/iclock/getrequest?SN=K-1' || ok=1
  same_reply '/iclock/devicecmd?SN=K-1' --data-binary 'ID=1&Return=0&CMD=DATA' || ok=1
  same_reply '/iclock/cdata?SN=K-1&table=ATTLOG' --data-binary "$punch" || ok=1  # a duplicate
  same_reply '/iclock/cdata?SN=K-1&table=OPERLOG' --data-binary 'x' || ok=1
  same_reply '/iclock/cdata?SN=K-1&pushver=2.4.1' -I || ok=1
  return $ok
}
check "a known terminal's replies pass as velto sends them (but for nginx's Connection and header order), over HTTP and TLS" known_passes

http10_passes() {  # nginx speaks HTTP/1.1 to velto, where a request needs a Host
  local ok=0
  same_reply_http10 '/iclock/cdata?SN=K-1&pushver=2.4.1' || ok=1
  same_reply_http10 '/iclock/getrequest?SN=K-1' || ok=1
  same_reply_http10 '/iclock/cdata?SN=K-1&table=ATTLOG' --data-binary "$punch" || ok=1
  same_reply_http10 '/iclock/devicecmd?SN=K-1' --data-binary 'ID=1&Return=0&CMD=DATA' || ok=1
  return $ok
}
check "HTTP/1.0 without Host: handshake, poll, upload and command result answered as velto answers them, over HTTP and TLS" http10_passes

unknown_refused() {
  local ok=0 c q want
  # query | what nginx must read as the serial
  for c in 'SN=U-1|U-1' 'sn=K-1|' 'SN=k-1|k-1' 'SN=|' 'table=ATTLOG|' 'SN&SN=K-1|' 'SN=K-1;x|' \
    'SN=U-2&SN=K-1|U-2'; do
    q=${c%|*} want=${c#*|}
    for path in /iclock/cdata /iclock/getrequest /iclock/devicecmd; do
      [ "$(status_of --data-binary "$punch" "$(front "$path?$q")")" = 403 ] ||
        { echo "  $path?$q was let in"; ok=1; }
    done
    grep -F "198.18.1.2 \"$want\" 403 " "$conf/log/velto-refused.log" |
      grep -q -F "\"POST /iclock/devicecmd?$q\"" ||
      { echo "  no refusal of '$want' from 198.18.1.2 in velto-refused.log"; ok=1; }
  done
  grep -q -E '\[(U-1|U-2|k-1|K%2D1)\]' "$work/velto/velto.log" && { echo "  an unknown serial reached velto"; ok=1; }
  [ -z "$(sqlite3 "$work/velto/adms.db" "SELECT 1 FROM records WHERE serial_number != 'K-1' LIMIT 1")" ] ||
    { echo "  punches of unknown terminals were stored"; ok=1; }
  return $ok
}
check "unknown, empty, missing and differently spelt serials are refused with 403 and logged" unknown_refused

# Targets that nginx and velto could read apart, and some where they agree. Each uploads (or
# polls) for employee 700 + its number from an address of its own, as terminal K-2 (whose limit
# these requests alone draw on); what velto stored is then compared with what the front let
# through. method | target | status | serial stored ("" none)
unclear_cases=(
  "POST|/iclock/cdata?SN=K-2#;&SN=EVIL-1&table=ATTLOG&Stamp=9999|400|"  # nginx's query ends at #
  "POST|/iclock/cdata?SN=K-2#%zz&SN=EVIL-2&table=ATTLOG|400|"
  "POST|/iclock/cdata?table=ATTLOG&SN=K-2#frag|400|"                    # velto: K-2#frag
  "POST|/iclock/cdata#?SN=EVIL-4&table=ATTLOG|400|"
  "POST|/iclock/cdata?SN=K-2&table=ATTLOG#&SN=EVIL-5|400|"              # any #, even harmless
  "POST|/iclock/cdata?SN=K%2D2&table=ATTLOG|400|"                       # velto decodes the serial
  "POST|/iclock/cdata?SN=K-2%23x&table=ATTLOG|400|"
  "POST|/iclock/cdata?SN=K+2&table=ATTLOG|400|"
  "POST|http://$FRONT/iclock/cdata?SN=K-2#;&SN=EVIL-9&table=ATTLOG|400|"  # absolute form
  "GET|/iclock/getrequest?SN=K-2#;&SN=EVIL-10|400|"
  "POST|/iclock/devicecmd?SN=K-2#;&SN=EVIL-11|400|"
  "GET|/records?sn=K-2#;&sn=EVIL-12&from=0&to=2000000000|400|"
  "POST|/iclock/cdata%00?SN=K-2&table=ATTLOG|400|"                      # nginx cannot decode it
  "POST|/iclock/cdata?%53N=K-2&table=ATTLOG|200|K-2"                    # readings that agree
  "POST|/iclock/cdata?SN=EVIL-15;x&SN=K-2&table=ATTLOG|200|K-2"
  "POST|/iclock/cdata?SN=EVIL-16%zz&SN=K-2&table=ATTLOG|200|K-2"
  "POST|/iclock/cdata?sn=EVIL-17&SN=K-2&SN=EVIL-17&table=ATTLOG|200|K-2"
)
# Serials that velto stored, in records or last_syncs, that the map does not let in.
outside_map() {
  sqlite3 "$work/velto/adms.db" "SELECT serial_number FROM records UNION SELECT serial_number FROM last_syncs" |
    while IFS= read -r s; do
      awk -v s="$s" '$1 == s && $2 == s ";" { found = 1 } END { exit !found }' "$conf/velto/known-terminals.map" ||
        echo "$s"
    done
}
unclear_refused() {
  local ok=0 n=0 c method target want serial emp via url got stored refusals=0 logged body
  for via in plain tls; do
    for c in "${unclear_cases[@]}"; do
      IFS='|' read -r method target want serial <<<"$c"
      n=$((n + 1)); emp=$((700 + n))
      if [ $via = plain ]; then url=$(front /); else url=$(front_tls /); fi
      body=()
      [ "$method" = GET ] || body=(--data-binary "$emp"$'\t2024-01-03 08:00:00\t1\t0\n')
      got=$(in_cl curl -s -o /dev/null -w '%{http_code}' --cacert "$tls/root.crt" -u "payroll:$PASSWORD" \
        --interface "$TABLE_CLIENT" -X "$method" --request-target "$target" "${body[@]}" "$url")
      stored=$(sqlite3 "$work/velto/adms.db" "SELECT group_concat(serial_number, ',') FROM records WHERE record_employee_number = '$emp'")
      [ "$got" = "$want" ] && [ "$stored" = "$serial" ] ||
        { echo "  $via $method $target: status $got (want $want), stored under '$stored' (want '$serial')"; ok=1; }
      [ "$want" != 400 ] || refusals=$((refusals + 1))
    done
  done
  logged=$(grep -c "^[^ ]* $TABLE_CLIENT \"[^\"]*\" 400 " "$conf/log/velto-front.log" || true)
  [ "$logged" = "$refusals" ] || { echo "  $refusals refused with 400, $logged of them in velto-front.log"; ok=1; }
  grep -q -F "\"POST /iclock/cdata?SN=K-2#;&SN=EVIL-1&table=ATTLOG&Stamp=9999\"" "$conf/log/velto-refused.log" ||
    { echo "  the refusal of a target with # is not in velto-refused.log"; ok=1; }
  grep -q '\[EVIL' "$work/velto/velto.log" && { echo "  a serial the front refused reached velto"; ok=1; }
  got=$(outside_map | tr '\n' ' ')
  [ -z "$got" ] || { echo "  adms.db holds serials outside the map: $got"; ok=1; }
  return $ok
}
check "targets that nginx and velto would read apart are refused with a logged 400, over HTTP and TLS; adms.db holds no serial outside the map" unclear_refused

other_paths() {
  local ok=0 t
  for t in / /records/ /iclock/ /iclock/cdata/ /ICLOCK/CDATA '//records?sn=K-1&from=0&to=1' \
    '/iclock/./getrequest?SN=K-1' '/iclock/%63data?SN=K-1' '/iclock/../records?sn=K-1&from=0&to=1' \
    '/iclock/getrequest/../../records?sn=K-1&from=0&to=1' '/metrics'; do
    for url in "$(front "$t")" "$(front_tls "$t")"; do
      [ "$(status_of -k --path-as-is -u "payroll:$PASSWORD" "$url")" = 404 ] || { echo "  $url not refused"; ok=1; }
    done
  done
  ! grep -q 'Download request' "$work/velto/velto.log" || { echo "  a refused path reached /records"; ok=1; }
  return $ok
}
check "every other path is refused at the front" other_paths

# --- /records: TLS and credentials ---------------------------------------------------------
records='/records?sn=K-1&from=0&to=2000000000'
records_guarded() {
  local ok=0 s
  s=$(status_of "$(front "$records")") && [ "$s" = 403 ] || { echo "  plain HTTP: $s"; ok=1; }
  s=$(status_of -u "payroll:$PASSWORD" "$(front "$records")") && [ "$s" = 403 ] || { echo "  plain HTTP with credentials: $s"; ok=1; }
  s=$(status_of --cacert "$tls/root.crt" "$(front_tls "$records")") && [ "$s" = 401 ] || { echo "  no credentials: $s"; ok=1; }
  s=$(status_of --cacert "$tls/root.crt" -u "payroll:wrong" "$(front_tls "$records")") && [ "$s" = 401 ] || { echo "  wrong password: $s"; ok=1; }
  s=$(status_of --cacert "$tls/root.crt" -u "nobody:$PASSWORD" "$(front_tls "$records")") && [ "$s" = 401 ] || { echo "  unknown user: $s"; ok=1; }
  ! grep -q 'Download request' "$work/velto/velto.log" || { echo "  a refused download reached velto"; ok=1; }
  return $ok
}
check "/records without, with wrong credentials, or over plain HTTP is refused" records_guarded
# velto-web at /web/ (velto/web.conf): the same credentials, over TLS only.
web_guarded() {
  local ok=0 s
  s=$(status_of "$(front /web/)") && [ "$s" = 404 ] || { echo "  plain HTTP: $s"; ok=1; }
  s=$(status_of --cacert "$tls/root.crt" "$(front_tls /web/api/v1/punches)") && [ "$s" = 401 ] || { echo "  no credentials: $s"; ok=1; }
  s=$(status_of --cacert "$tls/root.crt" -u "payroll:wrong" "$(front_tls /web/)") && [ "$s" = 401 ] || { echo "  wrong password: $s"; ok=1; }
  return $ok
}
check "/web/ without or with wrong credentials, or over plain HTTP, is refused" web_guarded

records_pass() {
  local ok=0 t
  for t in "$records" '/records?sn=K-1&from=x' '/records?sn=NONE&from=0&to=1' '/records?from=0&to=1'; do
    reply_of "$work/direct" in_srv curl "$(direct "$t")"
    reply_of "$work/tls" tls_curl -u "payroll:$PASSWORD" "$(front_tls "$t")"
    same_as_velto tls || { echo "  $t differs through the front"; ok=1; }
  done
  grep -q '"RecordEmployeeNumber":"5"' <(tls_curl -u "payroll:$PASSWORD" "$(front_tls "$records")") || ok=1
  return $ok
}
check "/records with the right credentials returns velto's bytes" records_pass

# --- 100 terminals through the front, and a flood -------------------------------------------
# run_terminals NAME: 100 simulated terminals, each from an address of its own, over plain
# HTTP through the front, for $seconds; the summary in $work/NAME.txt.
run_terminals() {
  sim --terminals 100 --prefix T- --poll-interval 1 --duration "$seconds" --drain 10 --quiet \
    --source "$TERMINAL_ADDRS" --host "$FRONT" --port 80 --save "$work/$1.punches" >"$work/$1.txt"
}
poll_p99() { awk '$1 == "poll" { print $6 }' "$work/$1.txt"; }
errors_of() { awk '$1 == "errors:" { for (i = 2; i <= NF; i++) { split($i, a, "="); n += a[2] } print n + 0 }' "$work/$1.txt"; }

baseline_status=0
run_terminals baseline &
sim_pid=$!
sleep $((seconds / 2))
in_srv "${nginx_cmd[@]}" -s reload  # closes every idle terminal connection
wait "$sim_pid" || baseline_status=$?
cat "$work/baseline.txt"
# The payroll side fetches every terminal's punches through the front's TLS server.
verify_status=0
in_srv "$BUILD/velto-sim" --verify-only "$work/baseline.punches" --host 127.0.0.1 --port 8082 \
  >"$work/verify.txt" 2>&1 || verify_status=$?
terminals_through() {
  local errors
  errors=$(errors_of baseline)
  grep -q 'verify: terminals=100 ' "$work/verify.txt" && grep -q 'result=OK' "$work/verify.txt" &&
    [ "$baseline_status" = 0 ] && [ "$verify_status" = 0 ] && [ "$errors" = 0 ] || {
    echo "  velto-sim exit status $baseline_status, its errors $errors (a reload of nginx in between); verification:"
    sed 's/^/    /' "$work/verify.txt"; return 1; }
  grep 'verify:' "$work/verify.txt" | sed 's/^/  /'
}
check "100 terminals through the front: handshake, polls, uploads, every punch stored once, across a reload" terminals_through

limits_unmet() {  # no request of a simulated terminal met a limit
  ! grep -E '"T-[0-9]+" (429|503) ' "$conf/log/velto-front.log" | head -3 | grep . 
}
check "the limits leave real terminals alone" limits_unmet

# The flood: polls of a known terminal from one address, 4 keep-alive connections each
# sending up to 1,000 a second, 200 times the address's limit and 2,000 times the terminal's.
# Its rate is bounded, and its senders run at the lowest priority, so that on a test machine of
# two cores the load generator does not take the CPU the terminals need: what is measured is
# what the front lets through to velto. The terminals run seven times in turn, without the
# flood and with it alternately; the medians of the two kinds are compared, so that a burst of
# load from elsewhere on a shared machine during one run decides nothing.
flood() {  # flood NAME: for $seconds + 4 s
  local i n=$((1000 * (seconds + 4)))
  date +%s.%N >"$work/$1.start"
  for i in 1 2 3 4; do
    nice -n 19 ip netns exec "$CL" curl -s -o /dev/null -w '%{http_code}\n' --interface "$FLOODER" --rate 1000/s \
      "$(front "/iclock/getrequest?SN=FLOOD-1&n=[1-$n]")" >"$work/$1.codes$i" &
  done
  wait
  date +%s.%N >"$work/$1.end"
}
flood_status=0
for phase in quiet1 flood1 quiet2 flood2 quiet3 flood3 quiet4; do
  if [[ $phase == flood* ]]; then
    flood "$phase" &
    flood_pid=$!
    sleep 2
    run_terminals "$phase" || flood_status=$?
    wait "$flood_pid" || true
  else
    run_terminals "$phase" || true
  fi
done
cat "$work/flood1.txt"
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
flood_limited() {
  local total refused passed_through took=0 f quiet flooded q_med f_med
  for f in flood1 flood2 flood3; do
    took=$((took + $(awk -v a="$(cat "$work/$f.start")" -v b="$(cat "$work/$f.end")" 'BEGIN { printf "%d", b - a + 1 }')))
  done
  total=$(cat "$work"/flood?.codes? | wc -l)
  refused=$(cat "$work"/flood?.codes? | grep -c '^429$' || true)
  passed_through=$(grep -c '"FLOOD-1" 200 ' "$conf/log/velto-front.log" || true)
  quiet=$(for f in quiet1 quiet2 quiet3 quiet4; do poll_p99 $f; done | tr '\n' ' ')
  flooded=$(for f in flood1 flood2 flood3; do poll_p99 $f; done | tr '\n' ' ')
  q_med=$(tr ' ' '\n' <<<"$quiet" | grep . | median) f_med=$(tr ' ' '\n' <<<"$flooded" | grep . | median)
  echo "  flood: $total requests in $took s, $refused refused with 429, $passed_through reached velto"
  echo "  terminals' poll p99 (ms): without the flood $quiet(median $q_med), with it $flooded(median $f_med)"
  # At least 1,000 a second on average; allowed through: 2 a second for the terminal and a
  # burst of 40 in each flood.
  [ "$total" -ge $((3 * 1000 * seconds)) ] && [ "$passed_through" -le $((2 * took + 3 * 40)) ] &&
    [ "$flood_status" = 0 ] && [ "$(errors_of flood1)$(errors_of flood2)$(errors_of flood3)" = 000 ] || return 1
  awk -v f="$f_med" -v q="$q_med" 'BEGIN { exit !(f <= 3 * q) }'
}
check "a flood from one address is limited, and 100 terminals keep their poll p99 within 3x" flood_limited

# What the flood's refusals wrote: their lines in the access logs, and the error log's counts
# of those left out, which once every window is reported must add up to the refusals the
# flooder was sent. The anchor: one line in velto-front.log for each refusal, as before.
flood_log_lines() { grep -h "^[^ ]* $FLOODER \"FLOOD-1\" 429 " "$conf/log/velto-front.log" "$conf/log/velto-refused.log" || true; }
left_out_counts() { grep -h "velto refusals: [0-9]* more from $FLOODER in " "$conf/log/error.log" || true; }
accounted() {  # lines of velto-front.log and counts of the error log, against the 429s sent
  local lines counted
  lines=$(grep -c "^[^ ]* $FLOODER \"FLOOD-1\" 429 " "$conf/log/velto-front.log" || true)
  counted=$(left_out_counts | grep -oE '(\(|, )429: [0-9]+' | awk '{ n += $NF } END { print n + 0 }')
  [ $((lines + counted)) = "$(cat "$work"/flood?.codes? | grep -c '^429$')" ]
}
flood_logged() {
  local refused took=0 f lines bytes summaries per_s anchor
  for f in flood1 flood2 flood3; do
    took=$((took + $(awk -v a="$(cat "$work/$f.start")" -v b="$(cat "$work/$f.end")" 'BEGIN { printf "%d", b - a + 1 }')))
  done
  refused=$(cat "$work"/flood?.codes? | grep -c '^429$' || true)
  # the summary of a window comes within a few seconds of its end
  wait_for accounted || true
  lines=$(flood_log_lines | wc -l) summaries=$(left_out_counts | wc -l)
  bytes=$(( $(flood_log_lines | wc -c) + $(left_out_counts | wc -c) ))
  per_s=$((bytes / took))
  anchor=$(flood_log_lines | awk -v n="$refused" '{ b += length($0) + 1 } END { printf "%d", NR ? b / NR * n : 0 }')
  echo "  flood logs: $refused refusals in $took s wrote $lines lines and $summaries counts, $bytes bytes ($per_s bytes/s,"
  echo "  $((per_s * 20)) bytes per 20 s); one line per refusal: $anchor bytes; ratio $(awk -v a="$bytes" -v b="$anchor" 'BEGIN { printf "%.5f", b ? a / b : 0 }')"
  accounted || { echo "  the lines and counts do not add up to the $refused refusals"; return 1; }
  ! grep -q 'limiting requests' "$conf/log/error.log" || { echo "  the error log has a line per refusal"; return 1; }
  # at most 100 lines and one count per 10 s: some 20 KB; a few MB per 20 s would be 100 KB/s
  [ "$per_s" -le 100000 ]
}
check "a flood's refusals are logged at a bounded rate, with the count of those left out" flood_logged

# --- 10,000 terminal connections ------------------------------------------------------------
holds() {
  local held count
  # Held for 10 s once all are open; counted on nginx's side meanwhile.
  sim --hold 10000 --parallel 64 --seconds 10 --timeout 30 --source "$TERMINAL_ADDRS" \
    --host "$FRONT" --port 80 --path '/iclock/devicecmd?SN=HOLD-%d' >"$work/hold.txt" 2>&1 &
  local hold_pid=$! _
  for _ in $(seq 1 1500); do grep -q '^established' "$work/hold.txt" && break; sleep 0.2; done
  sleep 1
  held=$(in_srv ss -Htn state established "( sport = :80 )" | wc -l)
  wait "$hold_pid" || true
  count=$(awk '$1 == "established" { print $2 }' "$work/hold.txt")
  echo "  velto-sim established ${count:-none}; nginx holds $held connections on port 80"
  [ "${count:-0}" = 10000 ] && [ "$held" -ge 10000 ] && ! grep -q 'worker_connections are not enough' "$conf/log/error.log"
}
check "the front holds 10,000 terminal connections" holds

trickle_closed() {  # closed with no reply (nginx answers no 408 to a head it never got), logged
  wait "$TRICKLE_PID" || true
  cat "$work/trickle.txt" | sed 's/^/  /'
  grep -q '^closed after [0-9]* s, 0 bytes received$' "$work/trickle.txt" &&
    grep -q "^[^ ]* $TRICKLER \"[^\"]*\" 408 " "$conf/log/velto-front.log"
}
check "a head trickled past 15 s: the connection closed without a reply, logged as 408" trickle_closed

finished=yes
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
