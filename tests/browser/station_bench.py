"""The simulated bench, the engine and `quorin-station serve` for the
browser tests, all in the caller's network namespace (the ctest command
runs the tests under `unshare -n` with only loopback up), each with its
console in the test's own directory."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time


def wait_until(predicate, limit_s, what):
    # The limit only ends a broken run; nothing here is timed.
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise RuntimeError("gave up waiting for " + what)


def _udp_port_bound(port):
    with open("/proc/net/udp") as f:
        next(f)
        return any(line.split()[1].endswith(":%04X" % port) for line in f)


class StationBench:
    def __init__(self, build_dir, source_dir, scenario, sequence, extra_args=()):
        self.build = build_dir
        self.source = source_dir
        self.dir = tempfile.mkdtemp(prefix="quorin-browser-")
        self.logs = os.path.join(self.dir, "logs")
        os.makedirs(self.logs)
        self.procs = []
        self.port = 8080
        self.url = "http://127.0.0.1:%d" % self.port
        self._start(scenario, sequence, list(extra_args))

    def _spawn(self, name, argv):
        out = open(os.path.join(self.dir, name + ".out"), "wb")
        proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, cwd=self.dir)
        self.procs.append(proc)
        return proc

    def console(self, name):
        with open(os.path.join(self.dir, name + ".out"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def _start(self, scenario, sequence, extra_args):
        scenario_path = os.path.join(self.dir, "scenario.json")
        with open(scenario_path, "w") as f:
            json.dump(scenario, f)
        self._spawn("bench", [os.path.join(self.build, "quorin-benchsim"), scenario_path])
        wait_until(lambda: "benchsim: ready" in self.console("bench"), 30, "the simulated bench")

        with open(os.path.join(self.source, "config", "fab.cfg")) as f:
            config = f.read()
        for old, new in (('"logDir": "../logs"', '"logDir": "%s"' % self.logs),
                         ('"resultsDb": "../logs/results.db"', '"resultsDb": "%s/results.db"' % self.logs)):
            if old not in config:
                raise RuntimeError("the bundled configuration no longer holds " + old)
            config = config.replace(old, new)
        self.config = os.path.join(self.dir, "fab.cfg")
        with open(self.config, "w") as f:
            f.write(config)
        self.engine = self._spawn("engine", [os.path.join(self.build, "quorin"), self.config])
        wait_until(lambda: _udp_port_bound(6062) or self.engine.poll() is not None, 30, "the engine's UI port")
        if self.engine.poll() is not None:
            raise RuntimeError("the engine stopped: " + self.console("engine"))

        self.sequence = sequence
        self.station = self._spawn("station", [
            os.path.join(self.build, "quorin-station"), "serve", "--sequence", sequence, "--config", self.config,
            "--listen", "127.0.0.1:%d" % self.port, "--operator", "操作员 李"] + extra_args)
        wait_until(lambda: "serving" in self.console("station") or self.station.poll() is not None, 30, "the station")
        if self.station.poll() is not None:
            raise RuntimeError("the station stopped: " + self.console("station"))

    def results(self, *args):
        return subprocess.run([os.path.join(self.build, "quorin-results"), "--config", self.config] + list(args),
                              capture_output=True, text=True)

    def stop(self):
        """Stops everything; returns the station's exit status and console
        (a sanitizer build reports there)."""
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        station = getattr(self, "station", None)
        status = station.returncode if station is not None else None
        station_console = self.console("station") if station is not None else ""
        shutil.rmtree(self.dir, ignore_errors=True)
        return status, station_console


def chromium(width, height):
    """Headless Chromium through Debian's chromedriver, with a profile of its
    own and nothing that reaches beyond this machine."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="quorin-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--user-data-dir=" + profile, "--window-size=%d,%d" % (width, height),
                "--lang=en-US"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.quorin_profile = profile
    return driver


def close_chromium(driver):
    profile = getattr(driver, "quorin_profile", None)
    driver.quit()
    if profile:
        shutil.rmtree(profile, ignore_errors=True)
