#!/usr/bin/python3
"""The operator's page in headless Chromium against a running velto and velto-web.

Run by tests/browser/run.sh inside a network namespace of its own: everything listens on
127.0.0.1 there. Every figure the page shows is compared with adms.db read by SQLite
directly. Waits are for DOM conditions (WebDriverWait), never fixed sleeps. Prints one line
per check and ends with "N passed, N failed".
"""
import argparse
import base64
import csv
import io
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

VELTO = "http://127.0.0.1:8081"
WEB = "http://127.0.0.1:8082"
PREFIXED = "http://127.0.0.1:8090/web/"  # velto-web under a path, as the front publishes it
# Texts a terminal may send; the page must show them as text and run nothing.
HOSTILE_EMPLOYEE = "<img src=x onerror=alert(1)>"
HOSTILE_SERIAL = '"><svg onload=alert(2)>'
QUIET = "QUIET-0001"      # synced once, then its last_syncs row made three days old
TERMINAL = "SIM-0001"     # the terminal whose day the page shows
WAIT_S = 30               # the longest any DOM condition may take to come true
SIMULATED = 130           # terminals of velto-sim: the table shows them on two pages
PAGE_ROWS = 100           # rows of the table at a time (web/app.js)

# Before the page's own script: record what would show a script of the data running (a
# dialog) or markup of the data reaching the DOM (an inline handler the policy blocked).
WATCH = """
window.__seen = {dialogs: [], violations: []};
for (const name of ['alert', 'confirm', 'prompt']) {
  window[name] = (message) => { window.__seen.dialogs.push(name + ': ' + message); };
}
document.addEventListener('securitypolicyviolation',
    (e) => window.__seen.violations.push(e.violatedDirective + ' ' + e.blockedURI + ' ' + e.sample));
"""

passed = failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print("PASS " + name, flush=True)
    else:
        failed += 1
        print("FAIL " + name + (": " + str(detail) if detail != "" else ""), flush=True)


def wait_http(url, what):
    """Until something answers at url (any status), at most 10 s."""
    for _ in range(500):
        try:
            urllib.request.urlopen(url, timeout=2).close()
            return
        except urllib.error.HTTPError:
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"{what} does not answer at {url}")


def wait_ready(url, what):
    """Until url answers 200 (velto-web's /healthz once it has read the store), at most 30 s."""
    for _ in range(1500):
        try:
            with urllib.request.urlopen(url, timeout=2):
                return
        except OSError:  # refused, or an HTTP error status: not ready yet
            time.sleep(0.02)
    raise RuntimeError(f"{what} is not ready at {url}")


def post(url, body):
    request = urllib.request.Request(url, data=body.encode(), method="POST")
    with urllib.request.urlopen(request, timeout=10) as reply:
        return reply.read().decode()


def local_text(unix):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(unix))


def page_time(unix):
    """A time as the page writes it (local, the browser runs in the same zone)."""
    return "—" if unix is None else local_text(unix)


def day_start(date_text, days=0):
    t = time.strptime(date_text, "%Y-%m-%d")
    return int(time.mktime((t.tm_year, t.tm_mon, t.tm_mday + days, 0, 0, 0, 0, 0, -1)))


class Store:
    """adms.db as SQLite reads it: the reference for every figure on the page."""

    def __init__(self, path):
        self.db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)

    def rows(self, sql, *args):
        return self.db.execute(sql, args).fetchall()

    def serials(self):
        return sorted(r[0] for r in self.rows(
            "SELECT serial_number FROM last_syncs UNION "
            "SELECT serial_number FROM records WHERE deleted_at IS NULL"))

    def last_sync(self, sn):
        r = self.rows("SELECT last_sync_timestamp FROM last_syncs WHERE serial_number = ? "
                      "ORDER BY rowid LIMIT 1", sn)
        return r[0][0] if r else None

    def count(self, sn, start, end):
        return self.rows("SELECT count(*) FROM records WHERE deleted_at IS NULL AND "
                         "serial_number = ? AND record_unix_time >= ? AND record_unix_time < ?",
                         sn, start, end)[0][0]

    def hourly(self, date_text):
        start = day_start(date_text)
        counts = [0] * 24
        for (t,) in self.rows("SELECT record_unix_time FROM records WHERE deleted_at IS NULL AND "
                              "record_unix_time >= ? AND record_unix_time < ?",
                              start, day_start(date_text, 1)):
            counts[time.localtime(t).tm_hour] += 1
        return counts

    def day(self, column, value, date_text):
        """{employee: (first, last, count)} and the number of punches of one day."""
        rows = self.rows(
            f"SELECT record_employee_number, min(record_unix_time), max(record_unix_time), "
            f"count(*) FROM records WHERE deleted_at IS NULL AND {column} = ? AND "
            f"record_unix_time >= ? AND record_unix_time < ? GROUP BY record_employee_number",
            value, day_start(date_text), day_start(date_text, 1))
        return {r[0]: (r[1], r[2], r[3]) for r in rows}


class Processes:
    def __init__(self):
        self.running = []

    def start(self, argv, cwd, log):
        out = open(os.path.join(cwd, log), "ab")
        p = subprocess.Popen(argv, cwd=cwd, stdout=out, stderr=subprocess.STDOUT)
        self.running.append(p)
        return p

    def stop(self):
        for p in reversed(self.running):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def simulate(build, work, *args):
    run = subprocess.run([os.path.join(build, "velto-sim"), "--quiet", *args], cwd=work,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    check(f"velto-sim {' '.join(args)} exits 0", run.returncode == 0, run.stdout[-2000:])


def make_terminals(build, work, store_path):
    """Simulated terminals, more than one page of the table, one more made silent, and two
    uploads carrying markup."""
    simulate(build, work, "--terminals", str(SIMULATED), "--prefix", "SIM-", "--duration", "3",
             "--push-rate", "40", "--backlog", "4", "--poll-interval", "1", "--seed", "33",
             "--verify")
    # The quiet terminal starts up and polls once, as a terminal does; its next sync would be
    # due in 120 s, so once its row is in the file nothing writes it again and another
    # program may make it old.
    with urllib.request.urlopen(f"{VELTO}/iclock/cdata?SN={QUIET}&pushver=2.4.1", timeout=10):
        pass
    with urllib.request.urlopen(f"{VELTO}/iclock/getrequest?SN={QUIET}", timeout=10) as reply:
        command = reply.read().decode()
    check("the quiet terminal's first poll is answered with a sync command",
          command.startswith("C:"), command)
    writer = sqlite3.connect(store_path, timeout=5)
    for _ in range(500):
        if writer.execute("SELECT 1 FROM last_syncs WHERE serial_number = ?", (QUIET,)).fetchone():
            break
        time.sleep(0.02)
    old = int(time.time()) - 3 * 86400
    with writer:
        changed = writer.execute("UPDATE last_syncs SET last_sync_timestamp = ? "
                                 "WHERE serial_number = ?", (old, QUIET)).rowcount
    writer.close()
    check("the quiet terminal's last sync is made three days old", changed == 1, changed)

    now = int(time.time())
    today = time.strftime("%Y-%m-%d", time.localtime(now))
    when = local_text(max(now - 60, day_start(today)))
    sn = urllib.parse.quote(TERMINAL, safe="")
    reply = post(f"{VELTO}/iclock/cdata?SN={sn}&table=ATTLOG", f"{HOSTILE_EMPLOYEE}\t{when}\t0\t1\n")
    check("velto takes a punch whose employee number is markup", reply == "OK:1", reply)
    sn = urllib.parse.quote(HOSTILE_SERIAL, safe="")
    reply = post(f"{VELTO}/iclock/cdata?SN={sn}&table=ATTLOG", f"1001\t{when}\t0\t1\n")
    check("velto takes a punch whose serial number is markup", reply == "OK:1", reply)


class PrefixProxy(BaseHTTPRequestHandler):
    """/web/X to velto-web's /X, as the front's location /web/ does: the page must ask for
    everything by relative URLs to work there."""

    def do_GET(self):
        if not self.path.startswith("/web/"):
            self.send_error(404)
            return
        try:
            reply = urllib.request.urlopen(WEB + self.path[len("/web"):], timeout=30)
        except urllib.error.HTTPError as e:
            reply = e
        body = reply.read()
        self.send_response(reply.status)
        for name, value in reply.headers.items():
            if name.lower() not in ("connection", "transfer-encoding", "content-length", "date", "server"):
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def wait_filled(driver, rows, where):
    """Until the table holds its terminals and the chart its bars; on a timeout, says what the
    page said."""
    try:
        WebDriverWait(driver, WAIT_S).until(lambda d: d.execute_script(
            "return document.getElementById('terminals').dataset.shown === String(arguments[0]) "
            "&& document.querySelectorAll('#hourly-chart .bar').length === 24", rows))
    except TimeoutException:
        status = driver.find_element(By.ID, "status").text
        raise RuntimeError(f"the page at {where} did not fill in within {WAIT_S} s: {status!r}")


def check_prefixed(driver, rows):
    proxy = ThreadingHTTPServer(("127.0.0.1", 8090), PrefixProxy)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    try:
        driver.get(PREFIXED)
        wait_filled(driver, rows, PREFIXED)
        asked = driver.execute_script(
            "return performance.getEntriesByType('resource').map((e) => e.name)"
            ".concat([document.getElementById('csv-link').href]);")
        check("under a path prefix the page asks for everything below it",
              len(asked) >= 5 and all(u.startswith(PREFIXED) for u in asked), asked)
    finally:
        proxy.shutdown()
        proxy.server_close()


def start_browser(work):
    chromium = os.environ.get("VELTO_CHROMIUM") or shutil.which("chromium")
    driver_path = os.environ.get("VELTO_CHROMEDRIVER") or shutil.which("chromedriver")
    if not chromium or not driver_path:
        raise RuntimeError("chromium or chromedriver not found (PATH, VELTO_CHROMIUM, VELTO_CHROMEDRIVER)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 "--window-size=1280,1000", f"--user-data-dir={os.path.join(work, 'profile')}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path=driver_path, log_path=os.path.join(work, "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
    return driver


# The rows of the table's current page.
READ_ROWS = """
const read = () => [...document.querySelectorAll('#terminals tbody tr')].map((r) => ({
  serial: r.dataset.serial,
  cells: [...r.children].map((c) => c.textContent),
  silent: r.classList.contains('silent'),
  badge: r.querySelector('.badge') ? r.querySelector('.badge').textContent : null,
}));
"""
READ_TABLE = READ_ROWS + "return read();"
# Every row of the table, page by page, through the page's own buttons; back on the first.
READ_ALL = READ_ROWS + """
const previous = document.getElementById('terminals-previous');
const next = document.getElementById('terminals-next');
while (!previous.disabled) previous.click();
const rows = [];
for (;;) {
  rows.push(...read());
  if (next.disabled) break;
  next.click();
}
while (!previous.disabled) previous.click();
return rows;
"""
READ_SORT = """
const th = [...document.querySelectorAll('#terminals thead th')].find((t) => t.dataset.key === arguments[0]);
return th.getAttribute('aria-sort');
"""


def check_terminals(driver, store, today):
    rows = driver.execute_script(READ_ALL)
    serials = store.serials()
    check("the table lists every terminal of the store, by serial number",
          [r["serial"] for r in rows] == serials, f"{[r['serial'] for r in rows]} != {serials}")
    week = (day_start(today, -6), day_start(today, 1))
    wrong = []
    for r in rows:
        sn = r["serial"]
        last = store.rows("SELECT max(record_unix_time) FROM records WHERE deleted_at IS NULL "
                          "AND serial_number = ?", sn)[0][0]
        want = [sn, page_time(store.last_sync(sn)), page_time(last),
                str(store.count(sn, day_start(today), day_start(today, 1))),
                str(store.count(sn, *week))]
        if r["cells"][:5] != want:
            wrong.append(f"{r['cells'][:5]} != {want}")
    check("each row shows the store's last sync, last punch, punches today and in 7 days",
          rows != [] and wrong == [], wrong)
    silent = sorted(r["serial"] for r in rows if r["silent"])
    check("the silent terminals are flagged: the old sync and the one that never synced",
          silent == sorted([QUIET, HOSTILE_SERIAL]), silent)
    check("each flagged row carries the visible label 'silent', the others none",
          all((r["badge"] == "silent") == r["silent"] for r in rows),
          [r for r in rows if (r["badge"] == "silent") != r["silent"]])
    quiet = next((r for r in rows if r["serial"] == QUIET), None)
    check("the quiet terminal shows since when it is silent",
          quiet is not None and quiet["cells"][5].endswith(page_time(store.last_sync(QUIET))),
          quiet)
    first = driver.execute_script(READ_TABLE)
    driver.find_element(By.ID, "terminals-next").click()
    second = driver.execute_script(READ_TABLE)
    shown = driver.find_element(By.ID, "terminals-range").text
    driver.find_element(By.ID, "terminals-previous").click()
    check(f"the table shows {PAGE_ROWS} rows at a time, Next shows the rest",
          [r["serial"] for r in first] == serials[:PAGE_ROWS]
          and [r["serial"] for r in second] == serials[PAGE_ROWS:2 * PAGE_ROWS]
          and shown == f"{PAGE_ROWS + 1}–{min(2 * PAGE_ROWS, len(serials))} of {len(serials)}"
          and [r["serial"] for r in driver.execute_script(READ_TABLE)] == serials[:PAGE_ROWS],
          shown)


def click_sort(driver, key):
    driver.find_element(By.CSS_SELECTOR, f'#terminals thead th[data-key="{key}"] button').click()


def check_sorting(driver):
    before = sorted(r["serial"] for r in driver.execute_script(READ_ALL))
    click_sort(driver, "silent_since")
    rows = driver.execute_script(READ_ALL)
    flags = [r["silent"] for r in rows]
    check("sorted by silence, the silent terminals come first, the one never synced at the top",
          flags == sorted(flags, reverse=True) and rows[0]["serial"] == HOSTILE_SERIAL
          and driver.execute_script(READ_SORT, "silent_since") == "ascending", rows[:3])
    for direction, descending in (("ascending", False), ("descending", True)):
        click_sort(driver, "punches_7d")  # a second click on the same column turns it round
        rows = driver.execute_script(READ_ALL)
        counts = [int(r["cells"][4]) for r in rows]
        check(f"sorted by punches in 7 days, {direction}, across the pages",
              counts == sorted(counts, reverse=descending)
              and driver.execute_script(READ_SORT, "punches_7d") == direction
              and sorted(r["serial"] for r in rows) == before, counts)


def check_filter(driver):
    total = len(driver.execute_script(READ_ALL))
    box = driver.find_element(By.CSS_SELECTOR, '#terminals-filter input[name="silent"]')
    box.click()
    rows = driver.execute_script(READ_TABLE)
    check("'only the silent ones' shows the silent terminals alone",
          sorted(r["serial"] for r in rows) == sorted([QUIET, HOSTILE_SERIAL]), rows)
    box.click()
    serial = driver.find_element(By.CSS_SELECTOR, '#terminals-filter input[name="serial"]')
    serial.send_keys("<svg")
    rows = driver.execute_script(READ_TABLE)
    check("the serial number filter matches text, markup included",
          [r["serial"] for r in rows] == [HOSTILE_SERIAL], rows)
    serial.send_keys(Keys.BACKSPACE * len("<svg"))
    check("an emptied filter shows every terminal again",
          len(driver.execute_script(READ_ALL)) == total, total)


def check_chart(driver, store, dates):
    bars = driver.execute_script("""
      const chart = document.getElementById('hourly-chart');
      return {date: chart.dataset.date, bars: [...chart.querySelectorAll('.bar')].map((b) => ({
        hour: Number(b.dataset.hour), count: Number(b.dataset.count),
        title: b.querySelector('title').textContent}))};""")
    check("the chart is of today", bars["date"] in dates, f"{bars['date']} not in {dates}")
    want = store.hourly(bars["date"])
    got = [b["count"] for b in sorted(bars["bars"], key=lambda b: b["hour"])]
    check("the chart's 24 bars are the store's punches per hour", got == want, f"{got} != {want}")
    check("the chart has punches to show", sum(want) > 0, want)
    check("each bar's title gives its figure",
          all(b["title"].endswith(f": {b['count']} punch" + ("" if b["count"] == 1 else "es")) for b in bars["bars"]), bars["bars"])


READ_DAY = """
const rows = (id) => [...document.querySelectorAll('#' + id + ' tbody tr')]
    .map((r) => [...r.children].map((c) => c.textContent));
return {message: document.getElementById('day-message').textContent,
        employees: rows('day-employees'), punches: rows('day-punches')};
"""


def show_day(driver, kind, value, date_text):
    form = driver.find_element(By.ID, "day-form")
    driver.execute_script("arguments[0].value = arguments[1];",
                          form.find_element(By.NAME, "date"), date_text)
    Select(form.find_element(By.NAME, "kind")).select_by_value(kind)
    box = form.find_element(By.NAME, "value")
    box.clear()
    box.send_keys(value)
    form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    WebDriverWait(driver, WAIT_S).until(
        lambda d: value in d.find_element(By.ID, "day-message").text
        or "Could not" in d.find_element(By.ID, "day-message").text)
    return driver.execute_script(READ_DAY)


def check_day(driver, store, today):
    day = show_day(driver, "sn", TERMINAL, today)
    want = store.day("serial_number", TERMINAL, today)
    got = {e[0]: (e[1], e[2], e[3]) for e in day["employees"]}
    want_text = {k: (page_time(f), page_time(l), str(n)) for k, (f, l, n) in want.items()}
    check(f"the day of {TERMINAL}: each employee's first and last punch as in the store",
          got == want_text and [e[0] for e in day["employees"]] == sorted(want),
          f"{day} != {want_text}")
    check(f"the day of {TERMINAL}: every punch listed",
          len(day["punches"]) == sum(n for _, _, n in want.values())
          and all(p[2] == TERMINAL for p in day["punches"]), day)
    check("the employee number with markup is shown as its text",
          HOSTILE_EMPLOYEE in got and any(p[3] == HOSTILE_EMPLOYEE for p in day["punches"]), got)

    day = show_day(driver, "employee", HOSTILE_EMPLOYEE, today)
    want = store.day("record_employee_number", HOSTILE_EMPLOYEE, today)
    check("the day of the employee with markup for a number lists that employee's punches",
          [e[0] for e in day["employees"]] == [HOSTILE_EMPLOYEE]
          and len(day["punches"]) == want[HOSTILE_EMPLOYEE][2]
          and all(p[2] == TERMINAL and p[3] == HOSTILE_EMPLOYEE for p in day["punches"]),
          f"{day} vs {want}")


def check_csv(driver, store, today):
    href = driver.find_element(By.ID, "csv-link").get_property("href")
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(href).query)
    span = (day_start(today), day_start(today, 1))
    check("the CSV link asks for today's span by default",
          query.get("from") == [str(span[0])] and query.get("to") == [str(span[1])], href)
    with urllib.request.urlopen(href, timeout=30) as reply:
        rows = list(csv.reader(io.StringIO(reply.read().decode())))
    want = store.rows("SELECT count(*) FROM records WHERE deleted_at IS NULL AND "
                      "record_unix_time >= ? AND record_unix_time < ?", *span)[0][0]
    check("the CSV download holds every punch of the span",
          len(rows) - 1 == want and sum(HOSTILE_EMPLOYEE in r for r in rows) == 1,
          f"{len(rows) - 1} rows, {want} in the store")


def save_screenshot(driver, path):
    """The whole page, not only the window's height."""
    size = driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
    shot = driver.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    print(f"screenshot: {path}", flush=True)


def check_nothing_ran(driver):
    seen = driver.execute_script("""
      return {dialogs: window.__seen.dialogs, violations: window.__seen.violations,
              markup: document.querySelectorAll('img, [onerror], [onload]').length};""")
    check("no dialog was opened by text from a terminal", seen["dialogs"] == [], seen["dialogs"])
    check("no markup from a terminal reached the page (no img element, no handler attribute)",
          seen["markup"] == 0, seen)
    check("the page broke no rule of its Content-Security-Policy", seen["violations"] == [],
          seen["violations"])
    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    check("the browser's console shows no error", errors == [], errors)
    status = driver.find_element(By.ID, "status")
    check("the page reports no failed read", "error" not in (status.get_attribute("class") or ""),
          status.text)


def main():
    args = argparse.ArgumentParser()
    args.add_argument("--root", required=True)
    args.add_argument("--build", required=True)
    a = args.parse_args()
    work = tempfile.mkdtemp(prefix="velto-browser-")
    print(f"work directory: {work}", flush=True)
    shots = os.path.join(a.build, "browser")
    os.makedirs(shots, exist_ok=True)
    processes = Processes()
    driver = None
    try:
        store_path = os.path.join(work, "adms.db")
        processes.start([os.path.join(a.build, "velto")], work, "velto.log")
        wait_http(f"{VELTO}/iclock/devicecmd", "velto")
        make_terminals(a.build, work, store_path)
        processes.start([os.path.join(a.build, "velto-web"), "--db", store_path,
                         "--static-dir", os.path.join(a.root, "web")], work, "velto-web.log")
        wait_ready(f"{WEB}/healthz", "velto-web")

        store = Store(store_path)
        driver = start_browser(work)
        first_day = time.strftime("%Y-%m-%d")
        driver.get(f"{WEB}/")
        want_rows = len(store.serials())
        wait_filled(driver, want_rows, WEB)
        today = time.strftime("%Y-%m-%d")
        check_terminals(driver, store, today)
        check_chart(driver, store, {first_day, today})
        check_day(driver, store, today)
        check_csv(driver, store, today)
        check_sorting(driver)
        check_filter(driver)
        click_sort(driver, "silent_since")  # the silent ones on top for the picture
        save_screenshot(driver, os.path.join(shots, "page.png"))
        check_nothing_ran(driver)
        check_prefixed(driver, want_rows)
    except Exception as e:  # one failure for a run that could not go on, with its reason
        check("the run completes", False, repr(e))
    finally:
        if driver is not None:
            driver.quit()
        processes.stop()
        if not os.environ.get("VELTO_KEEP_WORK"):
            shutil.rmtree(work, ignore_errors=True)
    print(f"{passed} passed, {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
