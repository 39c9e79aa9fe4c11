"""The operator panel and the line dashboard in headless Chromium against
the real engine and the simulated bench: what an operator does with a
barcode scanner (type, Enter), what they see, and what a quality engineer's
dashboard draws. Each case saves a screenshot under build/screenshots/.

The cases run in order on one bench: the device's first RSSI run reads 9 dB
high (a unit that fails a limit), the next ones are sound; the last case
stops the engine."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station_bench import StationBench, chromium, close_chromium  # noqa: E402

from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

BUILD = os.environ["QUORIN_BUILD_DIR"]
SOURCE = os.environ["QUORIN_SOURCE_DIR"]
SHOTS = os.environ.get("QUORIN_SCREENSHOT_DIR", os.path.join(BUILD, "screenshots"))
SN = "QB-A100-0001"  # the simulated device's board serial number
HOSTILE_SN = "<img/src=x/onerror=alert(1)>"
# Limits that only end a broken run: a demo unit takes about a minute.
UNIT_LIMIT_S = 400


def scenario():
    with open(os.path.join(SOURCE, "tools", "benchsim", "scenarios", "demo.json")) as f:
        s = json.load(f)
    s["devices"] = s["devices"][:1]
    # The demo sequence's receiver runs use cables A, B, A, B; the first run
    # of all reads path A 9 dB high.
    s["devices"][0]["rxRuns"] = [{"cable": "A", "rssiErrorA": -9}, {"cable": "A"}, {"cable": "B"}, {"cable": "A"},
                                 {"cable": "B"}]
    return s


def calibration_record(path):
    # 32-byte head (data length 16 at offset 4, name "rssi" at offset 8),
    # then 16 data bytes, as the demo saves and loads it.
    head = bytes([1, 0, 0, 0, 16, 0, 0, 0]) + b"rssi" + bytes(20)
    with open(path, "wb") as f:
        f.write(head + bytes(range(16)))


class PanelInTheBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(SHOTS, exist_ok=True)
        cls.work = os.path.join(BUILD, "browser-work")
        os.makedirs(cls.work, exist_ok=True)
        cal = os.path.join(cls.work, "rssi.cal")
        calibration_record(cal)
        cls.bench = StationBench(BUILD, SOURCE, scenario(), os.path.join(SOURCE, "config", "sequences", "demo.json"),
                                 ["--var", "calFile=" + cal, "--var", "loadedFile=" + os.path.join(cls.work, "loaded")])
        try:
            cls.driver = chromium(1366, 768)
        except Exception:
            cls.bench.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        close_chromium(cls.driver)
        status, console = cls.bench.stop()
        # SIGTERM ends the server cleanly; a sanitizer's report would show
        # here as a failed exit.
        if status != 0 or "Sanitizer" in console or "runtime error" in console:
            raise AssertionError("the station ended with %s:\n%s" % (status, console[-4000:]))

    # ---- helpers

    def viewport(self, width, height):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(SHOTS, "panel-" + name + ".png"))

    def console_errors(self):
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    def open_panel(self):
        self.viewport(1366, 768)
        self.driver.get(self.bench.url + "/")
        WebDriverWait(self.driver, 30).until(lambda d: d.find_element(By.ID, "sequence-name").text == "demo unit test")
        WebDriverWait(self.driver, 30).until(
            lambda d: d.execute_script("return document.activeElement && document.activeElement.id") == "sn")

    def scan(self, sn):
        # A barcode scanner types into the focused field and ends with Enter.
        self.driver.switch_to.active_element.send_keys(sn + Keys.ENTER)

    def verdict(self):
        return self.driver.find_element(By.ID, "verdict-word").text

    def wait_verdict(self, words):
        WebDriverWait(self.driver, UNIT_LIMIT_S, poll_frequency=0.2).until(lambda d: self.verdict() in words)
        return self.verdict()

    # Rows are made anew when a unit starts, so a row is read in one script
    # call rather than held as an element that may go stale.
    ROW_SCRIPT = """
        for (const tr of document.querySelectorAll('#steps tbody tr')) {
          const name = tr.querySelector('td.step-name').firstChild.textContent;
          if (name === arguments[0]) return {
            running: tr.classList.contains('running'),
            outcome: tr.querySelector('.outcome').textContent,
            values: tr.querySelector('td.values').textContent};
        }
        return null;"""

    def row(self, name):
        state = self.driver.execute_script(self.ROW_SCRIPT, name)
        if state is None:
            raise AssertionError("no row " + name)
        return state

    def outcome(self, name):
        return self.row(name)["outcome"]

    def assert_ready_for_next_unit(self):
        self.assertEqual(self.driver.execute_script("return document.activeElement.id"), "sn")
        self.assertEqual(self.driver.find_element(By.ID, "sn").get_attribute("value"), "")

    # ---- cases, in order

    def test_1_empty_store_gives_an_empty_dashboard(self):
        self.viewport(1366, 768)
        self.driver.get(self.bench.url + "/dashboard")
        WebDriverWait(self.driver, 30).until(lambda d: "No units recorded yet" in d.find_element(By.ID, "status").text)
        self.assertTrue(self.driver.find_element(By.ID, "yield-empty").is_displayed())
        self.assertTrue(self.driver.find_element(By.ID, "pareto-empty").is_displayed())
        WebDriverWait(self.driver, 30).until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#spc canvas")) > 0)
        self.shot("dashboard-empty")
        self.assertEqual(self.console_errors(), [])

    def test_2_a_unit_out_of_a_limit_fails_at_its_step(self):
        self.open_panel()
        self.scan(SN)
        self.assertEqual(self.wait_verdict(["FAIL", "PASS", "ERROR", "ABORTED"]), "FAIL")
        detail = self.driver.find_element(By.ID, "verdict-detail").text
        self.assertIn(SN + ' at "rssi A": rssiOffset = ', detail)
        self.assertIn("outside [-6, 6]", detail)
        self.assertEqual(self.outcome("rssi A"), "FAIL")
        self.assertEqual(self.outcome("rssi B"), "SKIPPED")
        self.assertEqual(self.outcome("radio off"), "PASS")
        self.assertEqual(self.driver.find_element(By.ID, "verdict").get_attribute("role"), "status")
        self.assert_ready_for_next_unit()
        self.shot("unit-fail")
        self.assertEqual(self.console_errors(), [])

    def test_3_a_good_unit_turns_its_steps_pass_live_and_passes(self):
        self.open_panel()
        self.scan(SN)
        # Steps turn PASS while the unit still runs.
        WebDriverWait(self.driver, UNIT_LIMIT_S, poll_frequency=0.2).until(
            lambda d: self.verdict() == "RUNNING" and self.outcome("connect") == "PASS")
        self.shot("unit-running")
        self.assertEqual(self.wait_verdict(["FAIL", "PASS", "ERROR", "ABORTED"]), "PASS",
                         self.driver.find_element(By.ID, "verdict-detail").text)
        outcomes = self.driver.execute_script(
            "return [...document.querySelectorAll('#steps tbody tr .outcome')].map((e) => e.textContent)")
        self.assertEqual(set(outcomes), {"PASS"})
        self.assertEqual(len(outcomes), 38)  # 4 setup, 33 unit and 1 cleanup steps
        self.assertIn("rssiOffset = ", self.row("rssi A")["values"])
        recent = self.driver.find_elements(By.CSS_SELECTOR, "#recent li")
        self.assertEqual(len(recent), 2)
        self.assertIn("PASS", recent[0].text)
        self.assert_ready_for_next_unit()
        self.shot("unit-pass")
        # The latest unit's traveller opens from the list.
        recent[0].find_element(By.TAG_NAME, "button").click()
        WebDriverWait(self.driver, 10).until(lambda d: d.find_element(By.ID, "traveller").is_displayed())
        self.assertIn(SN, self.driver.find_element(By.ID, "traveller-title").text)
        self.shot("traveller")
        self.driver.find_element(By.CSS_SELECTOR, "#traveller button.close").click()
        self.assertEqual(self.console_errors(), [])

    def test_4_abort_during_a_calibration_runs_the_cleanup(self):
        self.open_panel()
        self.scan(SN)
        WebDriverWait(self.driver, UNIT_LIMIT_S, poll_frequency=0.2).until(
            lambda d: self.row("rssi A")["running"])
        self.driver.find_element(By.ID, "abort").click()
        self.assertEqual(self.wait_verdict(["FAIL", "PASS", "ERROR", "ABORTED"]), "ABORTED")
        self.assertEqual(self.outcome("radio off"), "PASS")
        self.assertEqual(self.outcome("rssi B"), "SKIPPED")
        self.shot("unit-aborted")
        units = self.bench.results("units", "--limit", "1", "--format", "jsonl")
        unit_id = json.loads(units.stdout.splitlines()[0])["id"]
        traveller = json.loads(self.bench.results("unit", str(unit_id), "--format", "json").stdout)
        self.assertEqual(traveller["verdict"], "ABORTED")
        self.assertEqual([(s["phase"], s["outcome"]) for s in traveller["steps"] if s["phase"] == "cleanup"],
                         [("cleanup", "PASS")])
        self.assertEqual(self.console_errors(), [])

    def test_5_a_hostile_serial_number_shows_as_text(self):
        self.open_panel()
        self.scan(HOSTILE_SN)
        # The device reports its own serial number, so the unit fails at it.
        self.assertEqual(self.wait_verdict(["FAIL", "PASS", "ERROR", "ABORTED"]), "FAIL")
        self.assertEqual(self.driver.find_element(By.ID, "unit-sn").text, HOSTILE_SN)
        self.assertTrue(self.driver.find_element(By.ID, "verdict-detail").text.startswith(HOSTILE_SN + " at "))
        self.assertIn(HOSTILE_SN, self.driver.find_element(By.ID, "recent").text)
        self.assertEqual(self.driver.find_elements(By.TAG_NAME, "img"), [])
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text
        self.shot("hostile-serial")

    def test_6_the_dashboard_draws_its_charts(self):
        self.viewport(1366, 768)
        self.driver.get(self.bench.url + "/dashboard")
        WebDriverWait(self.driver, 60).until(
            lambda d: len(d.find_elements(By.CSS_SELECTOR, "#spc canvas")) >= 10 and
            len(d.find_elements(By.CSS_SELECTOR, "#drift li")) > 0)
        blank = self.driver.execute_script("""
            const painted = (c) => {
              const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
              for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return true;
              return false;
            };
            return [...document.querySelectorAll('canvas')].filter((c) => !painted(c)).map((c) => c.id || c.getAttribute('aria-label'));
        """)
        self.assertEqual(blank, [])
        rows = self.driver.find_elements(By.CSS_SELECTOR, "#yield-table tbody tr")
        self.assertEqual(len(rows), 1)
        # Two units (the hostile serial is one, tested once): the demo serial
        # failed first and passed last.
        self.assertIn("2", rows[0].text)
        height = self.driver.execute_script("return document.documentElement.scrollHeight")
        self.viewport(1366, height)
        self.shot("dashboard")
        self.assertEqual(self.console_errors(), [])

    def test_7_the_panel_fits_small_and_touch_screens(self):
        for width, height in ((1366, 768), (1280, 800), (1024, 600)):
            self.viewport(width, height)
            self.driver.get(self.bench.url + "/")
            WebDriverWait(self.driver, 30).until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#recent li")) > 0)
            overflow = self.driver.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
            self.assertLessEqual(overflow, 0, "%dx%d scrolls sideways" % (width, height))
            for element_id in ("sn", "start", "abort", "verdict"):
                box = self.driver.find_element(By.ID, element_id).rect
                self.assertGreaterEqual(box["height"], 44, element_id)  # a finger's touch target
                self.assertLessEqual(box["x"] + box["width"], width, element_id)
                self.assertLessEqual(box["y"] + box["height"], height, "%s off screen at %dx%d" % (element_id, width, height))
            self.shot("layout-%dx%d" % (width, height))
        self.assertEqual(self.console_errors(), [])

    def test_8_the_engine_stopping_mid_unit_shows_error_and_the_station_goes_on(self):
        self.open_panel()
        self.scan(SN)
        WebDriverWait(self.driver, UNIT_LIMIT_S, poll_frequency=0.2).until(
            lambda d: self.row("phase noise")["running"])
        self.bench.engine.terminate()
        self.bench.engine.wait(timeout=60)
        self.assertEqual(self.wait_verdict(["FAIL", "PASS", "ERROR", "ABORTED"]), "ERROR")
        detail = self.driver.find_element(By.ID, "verdict-detail").text
        self.assertTrue(detail.startswith(SN + ' at "phase noise": '), detail)
        self.assertTrue(detail.endswith("engine not answering") or "no final line" in detail, detail)
        self.assertEqual(self.outcome("phase noise"), "ERROR")
        self.shot("engine-stopped")
        # The station still serves: the page loads again with its units.
        self.open_panel()
        WebDriverWait(self.driver, 30).until(lambda d: "ERROR" in d.find_element(By.ID, "recent").text)
        self.assertEqual(self.console_errors(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
