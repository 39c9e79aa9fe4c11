// The Debian package as CI builds it: made with cpack from this build tree
// into a private directory, then read with dpkg-deb (contents, control
// fields, conffiles), its programs run from an extracted copy, and its
// systemd unit checked with systemd-analyze.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Returns the file's bytes unchanged. A missing or unreadable file gives an empty string.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// status holds the shell's exit code, or -1 when the shell did not exit normally.
struct Shell {
  int status;
  std::string out;
  std::string err;
};

class DebPackage : public ::testing::Test {
 protected:
  // mkdtemp fills in the pattern, and dir_ keeps a copy of it. cpack builds from the build tree's
  // config into out/. The first .deb found is unpacked: its data into root/ and its control files
  // into control/.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/quorin-deb-XXXXXX";
    dir_ = mkdtemp(pattern);
    // The package is made once for all cases here.
    Shell made =
        run("cpack -G DEB --config '" + std::string(QUORIN_BUILD_DIR) + "/CPackConfig.cmake' -B '" + dir_ + "/out'");
    cpackLog_ = made.out + made.err;
    // Only the first line of the listing is kept. If no package was made, ls prints nothing, deb_
    // stays empty, and every test's SetUp fails with the cpack log.
    Shell found = run("ls '" + dir_ + "'/out/quorin_*.deb");
    deb_ = found.out.substr(0, found.out.find('\n'));
    if (!deb_.empty())
      run("dpkg-deb -x '" + deb_ + "' '" + dir_ + "/root' && dpkg-deb -e '" + deb_ + "' '" + dir_ + "/control'");
  }
  // The (void)! cast discards system's result without an unused-result warning.
  static void TearDownTestSuite() { (void)!system(("rm -rf '" + dir_ + "'").c_str()); }

  // The subshell makes the redirections cover a whole && chain. Output passes through files in
  // dir_, so each call overwrites the previous call's output and calls must not overlap.
  static Shell run(const std::string& command) {
    std::string cmd = "(" + command + ") >'" + dir_ + "/stdout' 2>'" + dir_ + "/stderr'";
    int st = system(cmd.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, readWhole(dir_ + "/stdout"), readWhole(dir_ + "/stderr")};
  }
  void SetUp() override { ASSERT_FALSE(deb_.empty()) << cpackLog_; }

  static std::string dir_;
  static std::string deb_;
  static std::string cpackLog_;
};

std::string DebPackage::dir_;
std::string DebPackage::deb_;
std::string DebPackage::cpackLog_;

// dpkg-deb -f prints the field's value followed by a newline, which is why the exact values end in
// one.
TEST_F(DebPackage, ControlFieldsNameTheEngineAndItsLibraries) {
  struct Field {
    const char* name;
    const char* expected;  // exact value, or null to check `contains`
    const char* contains;
  };
  const Field fields[] = {
      {"Package", "quorin\n", nullptr},
      {"Version", "9.du63175\n", nullptr},
      {"Architecture", "amd64\n", nullptr},
      {"Section", "misc\n", nullptr},
      {"Maintainer", nullptr, "@"},
      // Found by dpkg-shlibdeps from what the programs link.
      {"Depends", nullptr, "libsqlite3-0"},
      {"Depends", nullptr, "libcjson1"},
      {"Depends", nullptr, "libwolfssl"},
      {"Depends", nullptr, "liblxi1"},
      {"Depends", nullptr, "iputils-ping"},
      {"Depends", nullptr, "libjs-chart.js"},
      {"Depends", nullptr, "libcpp-httplib"},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    // Each Depends row reads the same field again and checks a different substring of it.
    Shell r = run("dpkg-deb -f '" + deb_ + "' " + f.name);
    ASSERT_EQ(r.status, 0) << r.err;
    if (f.expected != nullptr) {
      EXPECT_EQ(r.out, f.expected);
    }
    if (f.contains != nullptr) {
      EXPECT_NE(r.out.find(f.contains), std::string::npos) << r.out;
    }
  }
  // conffiles must list exactly these two paths, one per line, in this order.
  EXPECT_EQ(readWhole(dir_ + "/control/conffiles"),
            "/opt/tarnwelkin/quorin/cfg/fab.cfg\n/etc/default/quorin-station\n");
}

TEST_F(DebPackage, ContentsArePlacedForAStation) {
  // The full listing serves for the status check and the search for benchsim.
  Shell r = run("dpkg-deb -c '" + deb_ + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const char* entries[] = {
      "-rwxr-xr-x root/root ./usr/bin/quorin\n",
      "-rwxr-xr-x root/root ./usr/bin/quorin-ctl\n",
      "-rwxr-xr-x root/root ./usr/bin/quorin-results\n",
      "-rwxr-xr-x root/root ./usr/bin/quorin-station\n",
      "-rw-r--r-- root/root ./usr/share/quorin/sequences/demo.json\n",
      "-rw-r--r-- root/root ./usr/share/quorin/sequences/short.json\n",
      "-rw-r--r-- root/root ./usr/share/quorin/sequences/sequence.schema.json\n",
      "-rw-r--r-- root/root ./opt/tarnwelkin/quorin/cfg/fab.cfg\n",
      "drwxr-xr-x root/root ./opt/tarnwelkin/quorin/logs/\n",
      "-rw-r--r-- root/root ./usr/lib/systemd/system/quorin.service\n",
      "-rw-r--r-- root/root ./usr/lib/systemd/system/quorin-station.service\n",
      "-rw-r--r-- root/root ./etc/default/quorin-station\n",
      "-rw-r--r-- root/root ./usr/share/quorin/web/index.html\n",
      "-rw-r--r-- root/root ./usr/share/quorin/web/dashboard.html\n",
      "-rw-r--r-- root/root ./usr/share/quorin/web/panel.css\n",
      "-rw-r--r-- root/root ./usr/share/quorin/web/panel.js\n",
      "-rw-r--r-- root/root ./usr/share/quorin/web/dashboard.js\n",
  };
  // Mode, owner and path of each entry (sizes and dates vary).
  Shell listing = run("dpkg-deb -c '" + deb_ + "' | awk '{print $1, $2, $6}'");
  // awk keeps columns 1, 2 and 6: mode, owner and path. Each entry includes its newline, so
  // ./usr/bin/quorin cannot match inside ./usr/bin/quorin-ctl.
  for (const char* e : entries) EXPECT_NE(listing.out.find(e), std::string::npos) << e << listing.out;
  // The simulated bench is a development tool, not part of a station.
  EXPECT_EQ(r.out.find("benchsim"), std::string::npos) << r.out;
  // The packaged config must be byte-identical to the one in the source tree.
  EXPECT_EQ(readWhole(dir_ + "/root/opt/tarnwelkin/quorin/cfg/fab.cfg"),
            readWhole(std::string(QUORIN_SOURCE_DIR) + "/config/fab.cfg"));
}

TEST_F(DebPackage, PackagedProgramsRunFromAnExtractedCopy) {
  // Runs the binaries from the extracted tree, not from the build tree.
  Shell version = run("'" + dir_ + "/root/usr/bin/quorin' -v");
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "9.du63175\n");
  Shell help = run("'" + dir_ + "/root/usr/bin/quorin-results' --help");
  EXPECT_EQ(help.status, 0) << help.err;
  // rfind with position 0 returns 0 only when the output starts with the usage text.
  EXPECT_EQ(help.out.rfind("usage: quorin-results", 0), 0u) << help.out;
}

// The station from the package finds its pages beside itself and serves
// them, in a network namespace of its own so its port collides with nothing.
TEST_F(DebPackage, PackagedStationServesItsPages) {
  // A new network namespace starts with lo down, hence the first line. Python polls up to 100
  // times at 0.1 s intervals and prints the page without adding anything. The script's status is
  // that of wait, so the station must exit 0 after the kill's SIGTERM.
  std::ofstream(dir_ + "/serve.sh")
      << "ip link set lo up\n"
      << "'" << dir_ << "/root/usr/bin/quorin-station' serve --sequence '" << dir_
      << "/root/usr/share/quorin/sequences/short.json' --db '" << dir_
      << "/panel.db' --listen 127.0.0.1:8080 >/dev/null &\n"
      << "pid=$!\n"
      << "/usr/bin/python3 -c 'import time, urllib.request\n"
      << "for i in range(100):\n"
      << "    try:\n"
      << "        print(urllib.request.urlopen(\"http://127.0.0.1:8080/\").read().decode(), end=\"\"); break\n"
      << "    except OSError: time.sleep(0.1)'\n"
      << "kill $pid; wait $pid\n";
  Shell served = run("unshare -n sh '" + dir_ + "/serve.sh'");
  EXPECT_EQ(served.status, 0) << served.err;
  // The served page must equal the source index.html byte for byte. On failure, stderr is printed.
  EXPECT_EQ(served.out, readWhole(std::string(QUORIN_SOURCE_DIR) + "/tools/station/web/index.html")) << served.err;
}

// systemd-analyze checks the unit's syntax, directives and program. The
// program is the extracted copy, as the unit's own /usr/bin path does not
// exist on a build machine; any warning fails the check.
TEST_F(DebPackage, UnitPassesSystemdVerification) {
  // command -v succeeds only when the program is on PATH. Without it, the test is skipped rather
  // than failed.
  if (run("command -v systemd-analyze").status != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  std::string unit = readWhole(dir_ + "/root/usr/lib/systemd/system/quorin.service");
  const std::string exec = "ExecStart=/usr/bin/quorin\n";
  size_t at = unit.find(exec);
  ASSERT_NE(at, std::string::npos) << unit;
  // Only the program path in ExecStart changes, so the settings checked below are the packaged
  // ones.
  unit.replace(at, exec.size(), "ExecStart=" + dir_ + "/root/usr/bin/quorin\n");
  run("mkdir -p '" + dir_ + "/unit'");
  std::ofstream(dir_ + "/unit/quorin.service") << unit;
  Shell r = run("systemd-analyze verify '" + dir_ + "/unit/quorin.service'");
  EXPECT_EQ(r.status, 0) << r.err;
  // An empty stderr and stdout mean no warning was printed, and any warning fails the test.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  // The settings this service depends on.
  const char* settings[] = {"After=network-online.target\n", "Restart=on-failure\n",
                            "SuccessExitStatus=4\n",         "StandardOutput=journal\n",
                            "NoNewPrivileges=yes\n",         "CapabilityBoundingSet=CAP_NET_RAW\n",
                            "ProtectSystem=strict\n",        "ReadWritePaths=/opt/tarnwelkin/quorin/logs\n"};
  for (const char* s : settings) EXPECT_NE(unit.find(s), std::string::npos) << s;
}

// The uplink's program and unit: verified like the engine's, with no
// capability at all and no restart after a configuration it refuses.
TEST_F(DebPackage, UplinkUnitPassesSystemdVerification) {
  // The listing is checked before the skip, so the files are verified even on machines without
  // systemd-analyze.
  Shell listing = run("dpkg-deb -c '" + deb_ + "' | awk '{print $1, $2, $6}'");
  for (const char* e : {"-rwxr-xr-x root/root ./usr/bin/quorin-uplink\n",
                        "-rw-r--r-- root/root ./usr/lib/systemd/system/quorin-uplink.service\n"}) {
    EXPECT_NE(listing.out.find(e), std::string::npos) << e << listing.out;
  }
  if (run("command -v systemd-analyze").status != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  std::string unit = readWhole(dir_ + "/root/usr/lib/systemd/system/quorin-uplink.service");
  // The match includes the " run" argument and the newline, so the line must be exactly this.
  const std::string exec = "ExecStart=/usr/bin/quorin-uplink run\n";
  size_t at = unit.find(exec);
  ASSERT_NE(at, std::string::npos) << unit;
  unit.replace(at, exec.size(), "ExecStart=" + dir_ + "/root/usr/bin/quorin-uplink run\n");
  run("mkdir -p '" + dir_ + "/unit'");
  std::ofstream(dir_ + "/unit/quorin-uplink.service") << unit;
  Shell r = run("systemd-analyze verify '" + dir_ + "/unit/quorin-uplink.service'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const char* settings[] = {"After=network-online.target\n",
                            "Restart=on-failure\n",
                            "RestartPreventExitStatus=78\n",
                            "NoNewPrivileges=yes\n",
                            "CapabilityBoundingSet=\n",
                            "ProtectSystem=strict\n",
                            "ReadWritePaths=/opt/tarnwelkin/quorin/logs\n"};
  for (const char* s : settings) EXPECT_NE(unit.find(s), std::string::npos) << s;
}

TEST_F(DebPackage, StationUnitPassesSystemdVerification) {
  if (run("command -v systemd-analyze").status != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  std::string unit = readWhole(dir_ + "/root/usr/lib/systemd/system/quorin-station.service");
  // Both paths point into the extracted copy, so the unit refers only to files that exist on the
  // build machine.
  const std::pair<std::string, std::string> edits[] = {
      {"ExecStart=/usr/bin/quorin-station ", "ExecStart=" + dir_ + "/root/usr/bin/quorin-station "},
      {"EnvironmentFile=/etc/default/quorin-station\n",
       "EnvironmentFile=" + dir_ + "/root/etc/default/quorin-station\n"}};
  // Each edit replaces the first occurrence only. A missing line fails the test and prints the
  // unit.
  for (const auto& [from, to] : edits) {
    size_t at = unit.find(from);
    ASSERT_NE(at, std::string::npos) << from << unit;
    unit.replace(at, from.size(), to);
  }
  run("mkdir -p '" + dir_ + "/station-unit'");
  // The engine's unit beside it, so After= and Wants= name a real unit.
  std::ofstream(dir_ + "/station-unit/quorin-station.service") << unit;
  Shell r = run("systemd-analyze verify '" + dir_ + "/station-unit/quorin-station.service'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // These are matched as prefixes or fragments without a newline, because values or arguments
  // follow them on the same line.
  const char* settings[] = {
      "After=quorin.service",    "EnvironmentFile=",       "--sequence ${QUORIN_STATION_SEQUENCE}",
      "NoNewPrivileges=yes\n",   "ProtectSystem=strict\n", "ReadWritePaths=/opt/tarnwelkin/quorin/logs\n",
      "CapabilityBoundingSet=\n"};
  for (const char* s : settings) EXPECT_NE(unit.find(s), std::string::npos) << s;
  // The packaged defaults file must point the sequence variable into the installed sequences
  // directory.
  EXPECT_NE(readWhole(dir_ + "/root/etc/default/quorin-station").find("QUORIN_STATION_SEQUENCE=/usr/share/quorin/"),
            std::string::npos);
}

}  // namespace
