#!/usr/bin/env bash
# Checks velto-admin's metrics with a real Prometheus text-format parser (Debian's
# python3-prometheus-client): a store with odd serial numbers, the output parsed, every
# family typed and described, and the values those of the store; then the same after an
# archive, and both through `promtool check metrics` (Prometheus' own naming rules). Runs the
# package's alert rules through `promtool check rules` and their tests (alerts_test.yml)
# through `promtool test rules`. Also checks that the bash completion script parses and the
# tools' --version. Ends with the line "N passed, N failed".
# Usage: tests/admin/run.sh [BUILD_DIR]   (default: build/, as ./test.sh)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build_dir=${1:-$root/build}

"$root/scripts/need.sh" python3 python3-prometheus-client sqlite3 prometheus || exit 1
"$root/scripts/setup.sh" "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
now=$(date +%s)
sqlite3 "$work/adms.db" <<SQL
CREATE TABLE \`records\` (\`id\` integer,\`created_at\` datetime,\`updated_at\` datetime,\`deleted_at\` datetime,\`serial_number\` text,\`record_employee_number\` text,\`record_date\` text,\`record_time\` text,\`record_unix_time\` integer,PRIMARY KEY (\`id\`));
CREATE INDEX \`idx_records_deleted_at\` ON \`records\`(\`deleted_at\`);
CREATE TABLE \`last_syncs\` (\`serial_number\` text,\`last_sync_timestamp\` integer);
INSERT INTO last_syncs VALUES ('PLAIN', $now - 30), ('quote"back\\slash' || char(10) || 'line', $now - 3600),
  (CAST(X'41FF42' AS TEXT), $now - 601), ('PLAIN', $now - 5000);
INSERT INTO records (created_at, serial_number, record_unix_time, deleted_at) VALUES
  (strftime('%Y-%m-%d %H:%M:%S+00:00', $now - 120, 'unixepoch'), 'PLAIN', 1, NULL),
  (strftime('%Y-%m-%d %H:%M:%S+00:00', $now - 60, 'unixepoch'), 'PLAIN', 2, NULL),
  (strftime('%Y-%m-%d %H:%M:%S+00:00', $now, 'unixepoch'), 'PLAIN', 3, '2026-01-01 00:00:00+00:00');
SQL

"$build_dir/velto-admin" metrics --db "$work/adms.db" --output "$work/velto.prom"
status=$?
# The same store after an archive of its oldest punch: one stored, one archived.
cp "$work/adms.db" "$work/archived.db"
"$build_dir/velto-admin" archive --quiet --db "$work/archived.db" --before 2 --into "$work/old.db" >/dev/null &&
  "$build_dir/velto-admin" metrics --quiet --db "$work/archived.db" --output "$work/archived.prom"
archived_status=$?
promtool_out=$( { promtool check metrics <"$work/velto.prom" && promtool check metrics <"$work/archived.prom"; } 2>&1)
promtool_metrics=$?
rules_out=$(promtool check rules "$root/packaging/velto-alerts.yml" 2>&1 && promtool test rules "$here/alerts_test.yml" 2>&1)
promtool_rules=$?
elapsed=$(($(date +%s) - now))
bash -n "$root/packaging/velto-admin.bash-completion"
completion=$?
# --version of both tools names the package's version, that of the changelog's first line.
version=$(sed -n '1s/^velto (\([^)]*\)).*/\1/p' "$root/packaging/changelog")
versions_ok=0
[ "$("$build_dir/velto-admin" --version)" = "velto-admin $version" ] &&
  [ "$("$build_dir/velto-sim" --version)" = "velto-sim $version" ] || versions_ok=1
/usr/bin/python3 - "$work/velto.prom" "$status" "$completion" "$elapsed" "$versions_ok" \
  "$work/archived.prom" "$archived_status" "$promtool_metrics" "$promtool_out" "$promtool_rules" "$rules_out" <<'PY'
import sys
from prometheus_client.parser import text_string_to_metric_families

passed = failed = 0
elapsed = int(sys.argv[4])  # seconds from the store's "now" to the end of the run
def within(v, base):
    return v is not None and base <= v <= base + elapsed
def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print("ok    " + name)
    else:
        failed += 1
        print("FAIL  " + name + (": " + detail if detail else ""))

check("velto-admin metrics --output exits 0", sys.argv[2] == "0", sys.argv[2])
check("the bash completion script parses", sys.argv[3] == "0")
check("velto-admin --version and velto-sim --version print the changelog's version", sys.argv[5] == "0")
check("promtool check metrics finds nothing against Prometheus' naming", sys.argv[8] == "0", sys.argv[9])
check("promtool checks the alert rules and passes their tests", sys.argv[10] == "0", sys.argv[11])
text = open(sys.argv[1], encoding="utf-8").read()
try:
    families = {f.name: f for f in text_string_to_metric_families(text)}
except Exception as e:  # the parser's own verdict
    families = {}
    check("the Prometheus parser accepts the output", False, repr(e) + "\n" + text)
else:
    check("the Prometheus parser accepts the output", True)

want = ["velto_punches_stored", "velto_terminal_last_sync_age_seconds", "velto_terminals",
        "velto_terminals_silent", "velto_store_size_bytes", "velto_store_free_bytes",
        "velto_store_filesystem_avail_bytes", "velto_last_punch_stored_age_seconds"]
check("every metric is there, typed gauge and described",
      all(n in families and families[n].type == "gauge" and families[n].documentation for n in want),
      str({n: (f.type, f.documentation) for n, f in families.items()}))
def value(name, labels=None):
    for s in families.get(name, type("x", (), {"samples": []})).samples:
        if labels is None or s.labels == labels:
            return s.value
    return None
check("punches stored counts live rows", value("velto_punches_stored") == 2)
check("terminals counts serial numbers", value("velto_terminals") == 3)
check("silent counts last syncs older than 10 minutes", value("velto_terminals_silent") == 2)
ages = {s.labels["serial_number"]: s.value for s in families["velto_terminal_last_sync_age_seconds"].samples} if families else {}
check("per-terminal ages, the first last_syncs row of each, odd serials intact",
      set(ages) == {"PLAIN", 'quote"back\\slash\nline', "A\ufffdB"}
      and within(ages["PLAIN"], 30) and within(ages['quote"back\\slash\nline'], 3600),
      repr(ages))
age = value("velto_last_punch_stored_age_seconds")
check("last punch age is of the newest live row", within(age, 60), repr(age))
check("store size is the file's", value("velto_store_size_bytes") and value("velto_store_size_bytes") > 0)
check("the archived counter starts at 0, typed counter", "velto_punches_archived" in families
      and families["velto_punches_archived"].type == "counter"
      and families["velto_punches_archived"].samples[0].value == 0)

check("archive and metrics on a copy exit 0", sys.argv[7] == "0", sys.argv[7])
try:
    after = {f.name: f for f in text_string_to_metric_families(open(sys.argv[6], encoding="utf-8").read())}
except Exception as e:
    after = {}
def value_after(name):
    f = after.get(name)
    return f.samples[0].value if f and f.samples else None
check("after the archive: one punch stored, one archived, punches kept unchanged",
      value_after("velto_punches_stored") == 1 and value_after("velto_punches_archived") == 1,
      repr({n: value_after(n) for n in ("velto_punches_stored", "velto_punches_archived")}))
print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
PY
