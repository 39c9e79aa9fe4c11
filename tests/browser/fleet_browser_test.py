"""The line's dashboard (`quorin-station serve --fleet`) in headless Chromium:
two stations' units shipped by the real uplink into a throw-away PostgreSQL,
then what a quality engineer does with the page: pick a station, compare
the stations value by value, share a link, and see the central database go
away. Each case saves a screenshot under build/screenshots/.

No engine and no bench: the units are written into the stations' stores
directly, so the test stays short (it also runs under the sanitizers)."""

import glob
import os
import pwd
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station_bench import chromium, close_chromium, wait_until  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

BUILD = os.environ["QUORIN_BUILD_DIR"]
SOURCE = os.environ["QUORIN_SOURCE_DIR"]
SHOTS = os.environ.get("QUORIN_SCREENSHOT_DIR", os.path.join(BUILD, "screenshots"))
HOUR_MS = 3600 * 1000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Postgres:
    """initdb into a temporary directory (as postgres when run as root) and
    pg_ctl on a loopback port; removed by destroy()."""

    def __init__(self, directory):
        found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"))
        if not found:
            raise RuntimeError("no PostgreSQL server programs (scripts/setup-deps installs them)")
        self.bin = os.path.dirname(found[-1])
        self.dir = directory
        self.port = free_port()
        self.as_user = []
        if os.geteuid() == 0:
            pw = pwd.getpwnam("postgres")
            os.chown(self.dir, pw.pw_uid, pw.pw_gid)
            self.as_user = ["runuser", "-u", "postgres", "--"]
        self._run("initdb", "-D", self.dir + "/data", "-E", "UTF8", "--locale=C", "-A", "trust", "-U", "postgres")
        self.start()

    def _run(self, program, *args):
        subprocess.run(self.as_user + [os.path.join(self.bin, program)] + list(args), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self):
        self._run("pg_ctl", "-D", self.dir + "/data", "-l", self.dir + "/server.log", "-w", "-t", "300", "-o",
                  "-p %d -k %s -c listen_addresses=127.0.0.1 -c fsync=off" % (self.port, self.dir), "start")

    def stop(self):
        self._run("pg_ctl", "-D", self.dir + "/data", "-m", "fast", "-w", "-t", "300", "stop")

    def destroy(self):
        try:
            self._run("pg_ctl", "-D", self.dir + "/data", "-m", "immediate", "-w", "stop")
        except subprocess.CalledProcessError:
            pass

    def conninfo(self):
        return "host=127.0.0.1 port=%d user=postgres dbname=postgres" % self.port


# Per station: rssiOffset (limits [-6, 6] dB) and snr (no limits) of each
# unit, in the order measured. st01 scatters (its Cpk falls below 1.33),
# st02 holds steady; st01's fourth unit failed.
STATIONS = {
    "line1-st01": [(1.0, 20.0), (3.0, 21.0), (-1.0, 19.5), (4.5, 22.0), (0.0, 20.5), (5.0, 21.5)],
    "line1-st02": [(0.1, 24.0), (0.2, 24.5), (0.0, 23.5), (0.1, 24.0), (0.15, 24.2)],
}


def write_units(store, station, values, now_ms):
    db = sqlite3.connect(store)
    with db:
        for i, (rssi, snr) in enumerate(values):
            started = now_ms - (len(values) - i) * HOUR_MS
            verdict = "FAIL" if station == "line1-st01" and i == 3 else "PASS"
            unit = db.execute(
                "INSERT INTO units (sn, station, sequence, sequence_version, sequence_sha256, operator, started_ms,"
                " ended_ms, verdict, failed_step, failed_reason) VALUES (?, ?, 'demo', '1', 'ab12', '李工', ?, ?, ?, ?, ?)",
                ("QB-%s-%04d" % (station[-2:], i + 1), station, started, started + 5000, verdict,
                 "rssi A" if verdict == "FAIL" else None, "rssiOffset out of limits" if verdict == "FAIL" else None),
            ).lastrowid
            step = db.execute(
                "INSERT INTO unit_steps (unit_id, phase, step_index, name, request, reply, outcome, reason, attempt,"
                " started_ms, ended_ms, session) VALUES (?, 'unit', 1, 'rssi A', 'measure rssiA 5180', 'OK', ?, '', 1,"
                " ?, ?, ?)",
                (unit, verdict, started, started + 900, "qs%d" % unit),
            ).lastrowid
            db.execute("INSERT INTO unit_values (step_id, position, name, value, unit, low, high, pass)"
                       " VALUES (?, 0, 'rssiOffset', ?, 'dB', -6, 6, 1)", (step, rssi))
            db.execute("INSERT INTO unit_values (step_id, position, name, value, unit, low, high, pass)"
                       " VALUES (?, 1, 'snr', ?, NULL, NULL, NULL, 1)", (step, snr))
    db.close()


class FleetDashboardInTheBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(SHOTS, exist_ok=True)
        cls.dir = tempfile.mkdtemp(prefix="quorin-fleet-browser-")
        cls.pg = Postgres(tempfile.mkdtemp(prefix="quorin-fleet-pg-"))
        cls.station = None
        cls.driver = None
        try:
            cls.ship_stations()
            cls.serve()
            cls.driver = chromium(1366, 768)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.driver is not None:
            close_chromium(cls.driver)
        status, console = None, ""
        if cls.station is not None:
            cls.station.terminate()
            status = cls.station.wait(timeout=60)
            console = cls.console()
        cls.pg.destroy()
        shutil.rmtree(cls.pg.dir, ignore_errors=True)
        shutil.rmtree(cls.dir, ignore_errors=True)
        # SIGTERM ends the server cleanly; a sanitizer's report would show
        # here as a failed exit.
        if cls.station is not None and (status != 0 or "Sanitizer" in console or "runtime error" in console):
            raise AssertionError("the station ended with %s:\n%s" % (status, console[-4000:]))

    @classmethod
    def ship_stations(cls):
        with open(os.path.join(SOURCE, "config", "fab.cfg")) as f:
            bundled = f.read()
        now_ms = int(time.time() * 1000)
        uplink = os.path.join(BUILD, "quorin-uplink")
        for station, values in STATIONS.items():
            store = os.path.join(cls.dir, station + ".db")
            config = bundled
            for old, new in (('"logDir": "../logs"', '"logDir": "%s"' % cls.dir),
                             ('"resultsDb": "../logs/results.db"', '"resultsDb": "%s"' % store),
                             ('"fleetDb": ""', '"fleetDb": "%s"' % cls.pg.conninfo()),
                             ('"stationId": ""', '"stationId": "%s"' % station)):
                if old not in config:
                    raise RuntimeError("the bundled configuration no longer holds " + old)
                config = config.replace(old, new)
            path = os.path.join(cls.dir, station + ".cfg")
            with open(path, "w") as f:
                f.write(config)
            # status makes the store (and the central tables); the units go
            # in as the station writes them, and once ships them.
            subprocess.run([uplink, "status", "--config", path], check=False, capture_output=True)
            write_units(store, station, values, now_ms)
            shipped = subprocess.run([uplink, "once", "--config", path], capture_output=True, text=True)
            if shipped.returncode != 0:
                raise RuntimeError("the uplink did not ship %s: %s" % (station, shipped.stdout + shipped.stderr))

    @classmethod
    def console(cls):
        with open(os.path.join(cls.dir, "station.out"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    @classmethod
    def serve(cls):
        port = free_port()
        cls.url = "http://127.0.0.1:%d" % port
        with open(os.path.join(cls.dir, "station.out"), "wb") as out:
            cls.station = subprocess.Popen([os.path.join(BUILD, "quorin-station"), "serve", "--fleet",
                                            cls.pg.conninfo(), "--listen", "127.0.0.1:%d" % port],
                                           stdout=out, stderr=subprocess.STDOUT)
        wait_until(lambda: "serving" in cls.console() or cls.station.poll() is not None, 60, "the station")
        if cls.station.poll() is not None:
            raise RuntimeError("the station stopped: " + cls.console())

    # ---- helpers

    def viewport(self, width, height):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def shot(self, name):
        height = self.driver.execute_script("return document.documentElement.scrollHeight")
        self.viewport(1366, height)
        self.driver.save_screenshot(os.path.join(SHOTS, "fleet-" + name + ".png"))
        self.viewport(1366, 768)

    def console_errors(self):
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    def compare_rows(self):
        return self.driver.execute_script("""
            return [...document.querySelectorAll('#compare-table tbody tr')].map((tr) => ({
              station: tr.querySelector('th').textContent,
              cells: [...tr.querySelectorAll('td')].map((td) => td.textContent),
              flagged: tr.classList.contains('flagged')}));""")

    def open_dashboard(self, query=""):
        self.viewport(1366, 768)
        self.driver.get(self.url + "/" + query)
        WebDriverWait(self.driver, 60).until(lambda d: len(self.compare_rows()) > 0 and
                                             len(d.find_elements(By.CSS_SELECTOR, "#spc canvas")) >= 2)

    def query(self):
        return urllib.parse.parse_qs(urllib.parse.urlparse(self.driver.current_url).query)

    # ---- cases, in order

    def test_1_the_whole_line_compares_its_stations(self):
        self.open_dashboard()
        # The root leads to the dashboard, which says where its numbers are from.
        self.assertTrue(self.driver.current_url.split("?")[0].endswith("/dashboard"))
        self.assertIn("whole line", self.driver.find_element(By.ID, "title").text)
        self.assertIn("from the central database", self.driver.find_element(By.ID, "fleet-state").text)
        stations = [o.text for o in Select(self.driver.find_element(By.ID, "f-station")).options]
        self.assertEqual(stations, ["All stations", "line1-st01", "line1-st02"])
        rows = {r["station"]: r for r in self.compare_rows()}
        self.assertEqual(set(rows), {"line1-st01", "line1-st02", "All stations"})
        self.assertEqual(rows["line1-st01"]["cells"][0], "6")
        self.assertEqual(rows["line1-st02"]["cells"][0], "5")
        # The scattered station is marked, in words; the steady one is not.
        self.assertTrue(rows["line1-st01"]["flagged"])
        self.assertIn("Cpk below 1.33", rows["line1-st01"]["cells"][-1])
        self.assertFalse(rows["line1-st02"]["flagged"])
        yield_units = sum(int(tr.find_elements(By.TAG_NAME, "td")[1].text)
                          for tr in self.driver.find_elements(By.CSS_SELECTOR, "#yield-table tbody tr"))
        self.assertEqual(yield_units, 11)
        self.shot("dashboard")
        self.assertEqual(self.console_errors(), [])

    def test_2_a_station_picked_filters_and_its_link_is_shared(self):
        self.open_dashboard()
        Select(self.driver.find_element(By.ID, "f-station")).select_by_visible_text("line1-st02")
        WebDriverWait(self.driver, 30).until(lambda d: [r["station"] for r in self.compare_rows()] == ["line1-st02"])
        self.assertEqual(self.query().get("station"), ["line1-st02"])
        rows = self.driver.find_elements(By.CSS_SELECTOR, "#yield-table tbody tr")
        self.assertEqual(sum(int(tr.find_elements(By.TAG_NAME, "td")[1].text) for tr in rows), 5)
        self.assertEqual(self.driver.find_element(By.ID, "pareto-empty").is_displayed(), True)
        Select(self.driver.find_element(By.ID, "compare-value")).select_by_visible_text("snr")
        WebDriverWait(self.driver, 30).until(lambda d: self.query().get("value") == ["snr"])
        shared = self.driver.current_url
        self.shot("station")

        # The same link in a fresh page shows the same view.
        self.driver.get("about:blank")
        self.driver.get(shared)
        WebDriverWait(self.driver, 60).until(lambda d: [r["station"] for r in self.compare_rows()] == ["line1-st02"])
        self.assertEqual(Select(self.driver.find_element(By.ID, "f-station")).first_selected_option.text, "line1-st02")
        self.assertEqual(Select(self.driver.find_element(By.ID, "compare-value")).first_selected_option.text, "snr")
        # snr has no limits: no Cpk, shown as absent.
        self.assertEqual(self.compare_rows()[0]["cells"][3], "–")
        self.assertEqual(self.console_errors(), [])

    def test_3_the_central_database_going_away_is_said_and_the_copy_stays(self):
        self.open_dashboard()
        self.pg.stop()
        try:
            WebDriverWait(self.driver, 60).until(
                lambda d: "Central database unreachable since" in d.find_element(By.ID, "fleet-state").text)
            self.assertIn("Showing the copy of", self.driver.find_element(By.ID, "fleet-state").text)
            self.assertEqual(len(self.compare_rows()), 3)
            self.shot("unreachable")
        finally:
            self.pg.start()
        # Failed loads of the state would be errors; the page only says it.
        self.assertEqual(self.console_errors(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
