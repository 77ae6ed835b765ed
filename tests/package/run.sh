#!/usr/bin/env bash
# Builds the Debian package, lints it, and installs it into a throwaway Debian 12 root made
# from Debian's packages (mmdebstrap) that boots systemd in a container (systemd-nspawn,
# private network). There the package must create the user, enable and start the unit,
# answer a terminal exchange and a download, survive a crash of velto, keep adms.db on
# remove and delete it on purge. Needs root. Ends with the line
# "N passed, N failed, N skipped".
# Usage: tests/package/run.sh [BUILD_DIR]   (default: build/, as ./test.sh)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${1:-$root/build}

"$root/scripts/need.sh" mmdebstrap systemd-container lintian jq procps || exit 1
deb=$("$root/scripts/package.sh" "$build_dir") || exit 1
deb_name=$(basename "$deb")

passed=0
failed=0
skipped=0
pass() { passed=$((passed + 1)); echo "ok    $1"; }
fail() { failed=$((failed + 1)); echo "FAIL  $1${2:+: $2}"; }
skip() { skipped=$((skipped + 1)); echo "skip  $1${2:+: $2}"; }
# check NAME COMMAND...: one check, passed when COMMAND succeeds.
# Gives COMMAND's status, so that a failure can be followed by its details.
check() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; return 1; fi
}
finish() {
  echo "$passed passed, $failed failed, $skipped skipped"
  [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
  exit
}

# --- The package itself -----------------------------------------------------------------
lintian_out=$(lintian --pedantic --fail-on error "$deb" 2>/dev/null)
check "lintian reports no errors" [ $? -eq 0 ]
[ -n "$lintian_out" ] && printf 'lintian:\n%s\n' "$lintian_out"
depends=$(dpkg-deb -f "$deb" Depends)
check "dependencies include the libraries found in the binaries" \
  grep -q 'libsqlite3-0 (>=' <<<"$depends"

# --- The throwaway root -----------------------------------------------------------------
# The base system is kept in the build directory as a tar file and unpacked afresh for each
# run; its name carries the package list, so a changed list builds a new one.
work=$build_dir/package-test
base_packages=systemd,systemd-sysv,dbus,curl,sqlite3,man-db
base_tar=$work/base-$(echo "$base_packages" | md5sum | cut -c1-8).tar
machine=$work/root
mkdir -p "$work"
if [ ! -s "$base_tar" ]; then
  echo "building the Debian 12 base system (mmdebstrap)..." >&2
  if ! mmdebstrap --variant=minbase --include="$base_packages" --skip=cleanup/apt/lists \
      bookworm "${base_tar%.tar}.part.tar" >"$work/mmdebstrap.log" 2>&1; then
    fail "mmdebstrap builds a Debian 12 root" "see $work/mmdebstrap.log"
    finish
  fi
  mv "${base_tar%.tar}.part.tar" "$base_tar"
fi
rm -rf "$machine"
mkdir -p "$machine"
tar -C "$machine" -xf "$base_tar" || { fail "unpack the base system"; finish; }
cp "$deb" "$machine/root/"

nspawn=(systemd-nspawn --quiet --register=no --keep-unit -D "$machine")
# Fetch velto's dependencies with the host's network, so that the install itself can run
# inside the container, which has no network but loopback.
check "apt resolves the package's dependencies" \
  "${nspawn[@]}" --pipe --chdir=/root \
  apt-get install -y -qq --download-only "./$deb_name" >"$work/download.log" 2>&1

# Booted as a Debian 12 host boots (the unified cgroup hierarchy, whatever the build machine
# uses) and without nspawn's system call filter, which refuses the kernel programs that
# systemd attaches for the unit's address filter (IPAddressDeny=).
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 SYSTEMD_SECCOMP=0 \
  "${nspawn[@]}" --boot --private-network >"$work/boot.log" 2>&1 &
nspawn_pid=$!
leader=
cleanup() {
  [ -n "$leader" ] && kill -RTMIN+4 "$leader" 2>/dev/null  # orderly power-off
  for _ in $(seq 50); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
  kill "$nspawn_pid" 2>/dev/null
  wait "$nspawn_pid" 2>/dev/null
  rm -rf "$machine"
}
trap cleanup EXIT

# in_root COMMAND...: runs COMMAND inside the booted container.
in_root() {
  nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root "$@"
}
absent() { ! in_root test -e "$1"; }
for _ in $(seq 300); do
  leader=$(pgrep -P "$nspawn_pid" | head -n 1)
  if [ -n "$leader" ]; then
    state=$(in_root systemctl is-system-running 2>/dev/null)
    case $state in running | degraded) break ;; esac
  fi
  sleep 0.2
done
if [ -z "$leader" ] || { [ "${state:-}" != running ] && [ "${state:-}" != degraded ]; }; then
  fail "the container boots systemd" "state '${state:-}', see $work/boot.log"
  finish
fi
pass "the container boots systemd"

# --- Install, as the README says ---------------------------------------------------------
install_out=$(in_root sh -c "cd /root && apt-get install -y ./$deb_name" 2>&1)
check "apt-get install ./$deb_name succeeds" [ $? -eq 0 ] || echo "$install_out"

files=(/usr/bin/velto /usr/bin/velto-sim /usr/bin/velto-admin /lib/systemd/system/velto.service
  /lib/systemd/system/velto-metrics.service /lib/systemd/system/velto-metrics.timer
  /lib/systemd/system/velto-retention.service /lib/systemd/system/velto-retention.timer
  /usr/share/velto/velto-alerts.yml
  /usr/share/man/man1/velto-admin.1.gz /usr/share/bash-completion/completions/velto-admin
  /usr/share/velto/local-only.conf /usr/share/velto/nginx/velto-front.conf
  /usr/share/doc/velto/README.md /usr/share/doc/velto/operations.md
  /usr/share/doc/velto/openapi.yaml /usr/share/doc/velto/copyright
  /usr/share/man/man8/velto.8.gz
  /usr/bin/velto-web /lib/systemd/system/velto-web.service /usr/share/man/man1/velto-web.1.gz
  /usr/share/velto-web/index.html /usr/share/velto-web/app.js /usr/share/velto-web/style.css
  /usr/share/velto/nginx/velto/web.conf)
missing=$(for f in "${files[@]}"; do in_root test -e "$f" || echo "$f"; done)
check "the package's files are installed${missing:+ (missing: $missing)}" [ -z "$missing" ]

IFS=: read -r _ _ uid _ _ home shell <<<"$(in_root getent passwd velto)"
is_system_user=false
[ -n "$uid" ] && [ "$uid" -lt 1000 ] && [ "$home" = /var/lib/velto ] &&
  [ "$shell" = /usr/sbin/nologin ] && is_system_user=true
check "velto is a system user with home /var/lib/velto and no login shell" $is_system_user

verify_out=$(in_root systemd-analyze verify velto.service 2>&1)
check "systemd-analyze verify is clean${verify_out:+: $verify_out}" [ -z "$verify_out" ]
rating=$(in_root systemd-analyze security velto.service 2>/dev/null | grep -o 'Overall exposure level.*')
echo "$rating"
check "systemd-analyze security rates the unit OK or better" grep -qE ' (OK|SAFE|PERFECT) ' <<<"$rating"

check "the unit is enabled" [ "$(in_root systemctl is-enabled velto.service)" = enabled ]
check "the unit is started on install" [ "$(in_root systemctl is-active velto.service)" = active ]
pid=$(in_root systemctl show -P MainPID velto.service)
check "velto runs as the user velto" [ "$(in_root stat -c %U "/proc/$pid")" = velto ]
check "velto runs in /var/lib/velto" [ "$(in_root readlink "/proc/$pid/cwd")" = /var/lib/velto ]
check "the unit asks for 65536 descriptors" \
  [ "$(in_root systemctl show -P LimitNOFILE velto.service)" = 65536 ]
# systemd can hand on no more than its own hard limit, which it inherits from the container's
# start: on a booted host that is at least 524288, but some build machines cap it lower.
manager_limit=$(in_root awk '/^Max open files/ { print $5 }' /proc/1/limits)
if [ "$manager_limit" = unlimited ] || [ "$manager_limit" -ge 65536 ]; then
  check "velto may open 65536 descriptors" \
    in_root grep -qE '^Max open files +65536 +65536 ' "/proc/$pid/limits"
else
  skip "velto may open 65536 descriptors" "systemd itself may open only $manager_limit here"
fi

# --- A terminal exchange and a download ---------------------------------------------------
# http PATH [curl options...]: the reply body of a request to velto in the container.
http() {
  local path=$1
  shift
  in_root curl -sS --retry 20 --retry-connrefused --retry-delay 1 "$@" "http://127.0.0.1:8081$path"
}
sn=PKGTEST1
handshake=$(http "/iclock/cdata?SN=$sn&pushver=2.4.1")
check "handshake answers the options document" grep -qx "GET OPTION FROM: $sn" <<<"$handshake"
poll=$(http "/iclock/getrequest?SN=$sn")
check "first poll asks for all records" grep -q '^C:1:DATA QUERY ATTLOG StartTime=' <<<"$poll"
upload=$(http "/iclock/cdata?SN=$sn&table=ATTLOG" --data-binary \
  $'1001\t2026-12-14 08:00:00\t0\t1\n1002\t2026-12-14 08:01:30\t0\t1\n')
check "upload of two punches is acknowledged OK:2" [ "$upload" = OK:2 ]
check "command result is acknowledged OK" [ "$(http /iclock/devicecmd --data-binary 'ID=1&Return=0')" = OK ]
records() { http "/records?sn=$sn&from=0&to=4102444800" | jq -c '[.[].RecordEmployeeNumber]'; }
check "the download returns both punches" [ "$(records)" = '["1001","1002"]' ]
check "adms.db is in /var/lib/velto, owned by velto" \
  [ "$(in_root stat -c %U /var/lib/velto/adms.db)" = velto ]
check "velto's log lines are in the journal" \
  in_root sh -c 'journalctl -u velto.service -o cat | grep -qF "[system] Ready on :8081"'

# --- velto-admin on the installed store ----------------------------------------------------
check "velto-admin lists the terminal from /var/lib/velto/adms.db by default" \
  in_root sh -c 'cd /root && velto-admin terminals --format csv | grep -q "^PKGTEST1,[0-9]*,[0-9]*,[0-9]*,[0-9]*,[0-9]*,2,false"'
check "velto-admin exports both punches" \
  [ "$(in_root velto-admin export --from 2026-12-14 --to 2026-12-15 | tr -d '\r' | cut -d, -f2 | tail -n +2 | tr '\n' ' ')" = "1001 1002 " ]
check "the metrics timer is installed but not enabled" \
  [ "$(in_root systemctl is-enabled velto-metrics.timer)" = disabled ]
verify_out=$(in_root systemd-analyze verify velto-metrics.service velto-metrics.timer 2>&1)
check "systemd-analyze verify is clean for the metrics units${verify_out:+: $verify_out}" [ -z "$verify_out" ]
in_root install -d /var/lib/prometheus/node-exporter
in_root systemctl start velto-metrics.service
check "the metrics service writes velto.prom for the textfile collector" \
  in_root grep -qx 'velto_punches_stored 2' /var/lib/prometheus/node-exporter/velto.prom

# --- Backup while running, and a crash ----------------------------------------------------
in_root sqlite3 /var/lib/velto/adms.db ".backup /root/adms-backup.db"
check "an online backup holds both punches" \
  [ "$(in_root sqlite3 /root/adms-backup.db 'SELECT count(*) FROM records')" = 2 ]
in_root sh -c 'kill -KILL "$1"' sh "$pid"
for _ in $(seq 50); do
  new_pid=$(in_root systemctl show -P MainPID velto.service)
  [ "$new_pid" != 0 ] && [ "$new_pid" != "$pid" ] && break
  sleep 0.2
done
restarted=false
[ "$new_pid" != 0 ] && [ "$new_pid" != "$pid" ] && restarted=true
check "systemd restarts velto after a crash" $restarted
check "the punches are still served after the restart" [ "$(records)" = '["1001","1002"]' ]

# Restore as docs/operations.md says: stop velto, restore the backup in place, start it.
http "/iclock/cdata?SN=$sn&table=ATTLOG" --data-binary $'1003\t2026-12-14 09:00:00\n' >/dev/null
in_root systemctl stop velto.service
in_root sqlite3 /var/lib/velto/adms.db ".restore /root/adms-backup.db"
in_root systemctl start velto.service
check "a restored backup is served as it was taken" [ "$(records)" = '["1001","1002"]' ]

# An upgrade runs the same scripts as a reinstall: velto keeps running, then restarts once.
pid=$(in_root systemctl show -P MainPID velto.service)
reinstall_out=$(in_root sh -c "cd /root && apt-get install -y --reinstall ./$deb_name" 2>&1)
check "apt-get install --reinstall succeeds" [ $? -eq 0 ] || echo "$reinstall_out"
new_pid=$(in_root systemctl show -P MainPID velto.service)
restarted=false
[ "$new_pid" != 0 ] && [ "$new_pid" != "$pid" ] && restarted=true
check "a reinstall restarts velto" $restarted
check "the punches are served after the reinstall" [ "$(records)" = '["1001","1002"]' ]

# --- The drop-in that lets only this machine in ---------------------------------------------
# A second address on the container's loopback stands for another machine: a connection
# from it reaches velto until the drop-in is enabled as docs/security.md says, and then no
# longer, while 127.0.0.1 (where nginx connects from) still does. The host's ip and curl run
# in the container's network namespace.
in_net() { nsenter -t "$leader" -n "$@"; }
other=198.18.0.1
in_net ip addr add "$other/32" dev lo
from_other() { in_net curl -s -m 3 --interface "$other" -o /dev/null "http://$other:8081/iclock/devicecmd"; }
check "without the drop-in another address reaches velto" from_other
in_root mkdir -p /etc/systemd/system/velto.service.d /run/systemd/system/velto.service.d
in_root ln -s /usr/share/velto/local-only.conf /etc/systemd/system/velto.service.d/
# IP accounting uses the same kind of kernel program as the address filter: when it counts
# nothing, systemd could not attach one here (some container hosts), and says so nowhere.
in_root sh -c 'printf "[Service]\nIPAccounting=yes\n" >/run/systemd/system/velto.service.d/probe.conf'
in_root systemctl daemon-reload
in_root systemctl restart velto.service
check "with the drop-in 127.0.0.1 gets through" [ "$(http /iclock/devicecmd)" = OK ]
if [ "$(in_root systemctl show -P IPIngressBytes velto.service)" = "[no data]" ]; then
  skip "with the drop-in another address is refused" "systemd cannot attach address filters in this container"
else
  refused_from_other() { ! from_other; }
  check "with the drop-in another address is refused" refused_from_other
fi
in_root rm /etc/systemd/system/velto.service.d/local-only.conf /run/systemd/system/velto.service.d/probe.conf
in_root systemctl daemon-reload
in_root systemctl restart velto.service

# --- Retention, set as docs/operations.md says -----------------------------------------------
check "the retention timer is installed but not enabled" \
  [ "$(in_root systemctl is-enabled velto-retention.timer)" = disabled ]
verify_out=$(in_root systemd-analyze verify velto-retention.service velto-retention.timer 2>&1)
check "systemd-analyze verify is clean for the retention units${verify_out:+: $verify_out}" [ -z "$verify_out" ]
in_root mkdir -p /etc/systemd/system/velto-retention.service.d
in_root sh -c 'printf "[Service]\nEnvironment=VELTO_RETENTION_AGE=1d\n" >/etc/systemd/system/velto-retention.service.d/age.conf'
in_root systemctl daemon-reload
retention_out=$(in_root systemctl start velto-retention.service 2>&1)
check "the retention service runs${retention_out:+: $retention_out}" [ -z "$retention_out" ]
archive_file=/var/lib/velto/archive/punches-$(in_root date +%Y-%m).db
check "it moves the punches older than the age set into this month's archive" \
  [ "$(in_root sqlite3 "$archive_file" 'SELECT group_concat(record_employee_number) FROM records')" = 1001,1002 ]
check "the archive belongs to velto with mode 0600" [ "$(in_root stat -c %U:%a "$archive_file")" = velto:600 ]
check "velto serves the store as the archive left it" [ "$(records)" = '[]' ]
in_root systemctl start velto-metrics.service
check "the metrics count the archived punches" \
  in_root grep -qx 'velto_punches_archived_total 2' /var/lib/prometheus/node-exporter/velto.prom

# --- velto-web, enabled as docs/web.md says ------------------------------------------------------
check "velto-web is installed but not enabled" [ "$(in_root systemctl is-enabled velto-web.service)" = disabled ]
verify_out=$(in_root systemd-analyze verify velto-web.service 2>&1)
check "systemd-analyze verify is clean for velto-web${verify_out:+: $verify_out}" [ -z "$verify_out" ]
rating=$(in_root systemd-analyze security velto-web.service 2>/dev/null | grep -o 'Overall exposure level.*')
echo "velto-web: $rating"
check "systemd-analyze security rates velto-web OK or better" grep -qE ' (OK|SAFE|PERFECT) ' <<<"$rating"
in_root systemctl enable --now velto-web.service >/dev/null 2>&1
web() { in_root curl -sS --retry 20 --retry-connrefused --retry-delay 1 "http://127.0.0.1:8082$1"; }
web_page() { web / | grep -qi '<html'; }
# Until its first read of the store is done it answers 503.
web_terminal() {
  for _ in $(seq 20); do
    web /api/v1/terminals | grep -qF "\"serial_number\":\"$sn\"" && return 0
    sleep 1
  done
  return 1
}
check "velto-web serves the page" web_page
check "velto-web lists the installed store's terminal" web_terminal
check "velto-web's store is read-only to it" \
  [ "$(in_root systemctl show -P ReadOnlyPaths velto-web.service)" = /var/lib/velto ]
in_root systemctl disable --now velto-web.service >/dev/null 2>&1

# --- Remove keeps the data, purge deletes it ------------------------------------------------
remove_out=$(in_root apt-get remove -y velto 2>&1)
check "apt-get remove succeeds" [ $? -eq 0 ] || echo "$remove_out"
check "remove stops velto" [ "$(in_root systemctl is-active velto.service)" != active ]
check "remove deletes /usr/bin/velto" absent /usr/bin/velto
check "remove keeps /var/lib/velto/adms.db" in_root test -s /var/lib/velto/adms.db
purge_out=$(in_root apt-get purge -y velto 2>&1)
check "apt-get purge succeeds" [ $? -eq 0 ] || echo "$purge_out"
check "purge says that it deletes the stored punches" grep -qF "deletes /var/lib/velto" <<<"$purge_out"
check "purge deletes /var/lib/velto" absent /var/lib/velto

finish
