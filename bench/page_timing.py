#!/usr/bin/python3
"""Times the operator's page in headless Chromium against velto-web on two stores (bench/page.sh).

For each page load: when the page first showed its figures (its "velto-filled" performance
mark, milliseconds from the start of navigation), a sort of the terminals table with the layout
it causes, and one refresh (both reads and the redraw). Prints the medians per store and the
ratios of the measured store against the anchor.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium.webdriver.support.ui import WebDriverWait

WEB = "http://127.0.0.1:8082/"

FILLED = "const m = performance.getEntriesByName('velto-filled'); return m.length ? m[0].startTime : null;"
SORT = """
const t0 = performance.now();
document.querySelector('#terminals thead th[data-key="punches_today"] button').click();
document.body.offsetHeight;  // the layout the new rows cause
return performance.now() - t0;
"""
REFRESH = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
refresh().then(() => { document.body.offsetHeight; done(performance.now() - t0); });
"""


def measure(a, start_browser, db, terminals, work):
    web = subprocess.Popen([os.path.join(a.build, "velto-web"), "--db", db,
                            "--static-dir", os.path.join(a.root, "web")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driver = None
    try:
        deadline = time.monotonic() + 600  # the first read of a large store takes seconds
        while True:
            try:
                urllib.request.urlopen(WEB + "api/v1/terminals", timeout=5).close()
                break
            except OSError:  # refused, or 503 while velto-web reads the store
                if time.monotonic() > deadline:
                    raise RuntimeError(f"velto-web did not read {db} within 600 s")
                time.sleep(0.05)
        driver = start_browser(work)
        driver.set_script_timeout(60)
        figures = {"filled": [], "sort": [], "refresh": []}
        for _ in range(a.runs):
            driver.get(WEB)
            WebDriverWait(driver, 60, poll_frequency=0.05).until(lambda d: d.execute_script(FILLED))
            shown = driver.execute_script("return document.getElementById('terminals').dataset.shown")
            if shown != str(terminals):
                raise RuntimeError(f"the page shows {shown} terminals, not {terminals}")
            figures["filled"].append(driver.execute_script(FILLED))
            figures["sort"].append(driver.execute_script(SORT))
            figures["refresh"].append(driver.execute_async_script(REFRESH))
        return {k: statistics.median(v) for k, v in figures.items()}
    finally:
        if driver is not None:
            driver.quit()
        web.terminate()
        web.wait()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--anchor", nargs=2, metavar=("DB", "TERMINALS"), required=True)
    p.add_argument("--measured", nargs=2, metavar=("DB", "TERMINALS"), required=True)
    a = p.parse_args()
    sys.path.insert(0, os.path.join(a.root, "tests", "browser"))
    from page_test import start_browser  # the browser test's flags and settings

    work = tempfile.mkdtemp(prefix="velto-page-bench-")
    anchor = measure(a, start_browser, a.anchor[0], int(a.anchor[1]), work)
    measured = measure(a, start_browser, a.measured[0], int(a.measured[1]), work)
    print(f"medians of {a.runs} page loads, milliseconds")
    print(f"{'figure':<34}{a.anchor[1] + ' terminals':>16}{a.measured[1] + ' terminals':>18}{'ratio':>9}")
    for name, what in (("filled", "page shows its figures"), ("sort", "sort of the table, layout included"),
                       ("refresh", "refresh: both reads and the redraw")):
        print(f"{what:<34}{anchor[name]:>16.1f}{measured[name]:>18.1f}{measured[name] / anchor[name]:>8.2f}x")


if __name__ == "__main__":
    main()
