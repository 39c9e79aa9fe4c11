// The load task: its request, writing exactly the device's bytes, and that a
// failed write leaves the station file as it was.
#include "runners/load_runner.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "runner_link.h"

namespace {

Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int entriesIn(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  int entries = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++entries;
  }
  closedir(d);
  return entries;
}

struct LoadFixture {
  RunnerLink link;
  LoadRunner runner{};
  std::string dir;
  std::string path;
  LoadFixture() {
    char name[] = "/tmp/quorin-load-XXXXXX";
    dir = mkdtemp(name);
    path = dir + "/rssi.bin";
    initLoadRunner(&runner);
  }
  ~LoadFixture() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  void start(const char* name, const std::string& pcPath) {
    startLoadRunner(&runner, "l1", link.client, name, pcPath.c_str());
  }
  int32_t tick() { return runner.head.onTimer(runner.head.userData); }
  void answer(int type, const Bytes& data) {
    testing::internal::CaptureStdout();
    runner.head.onFileResponse(runner.head.userData, type, data.data(), static_cast<int>(data.size()));
    testing::internal::GetCapturedStdout();
  }
};

TEST(LoadRunner, WritesExactlyTheDevicesBytes) {
  LoadFixture f;
  f.start("tssi_200m_2tx", f.path);
  EXPECT_STREQ("load tssi_200m_2tx", f.runner.head.command);
  EXPECT_EQ(0, f.tick());
  SentRequest sent = f.link.next();
  EXPECT_EQ(TSP_FILE_LOAD, sent.type);
  const Bytes body = {0,   0,   0,   0,   0,   0, 0, 0, 't', 's', 's', 'i', '_', '2', '0', '0',
                      'm', '_', '2', 't', 'x', 0, 0, 0, 0,   0,   0,   0,   0,   0,   0,   0};
  EXPECT_EQ(body, sent.body);
  // Whatever the device returns is written, structure or not, zeros included.
  Bytes data = {0x00, 0xFF, 0x0D, 0x0A, 0x00, 0x1A, 0x80};
  f.answer(TSP_FILE_SAVE, Bytes{1, 2, 3});  // not the answer to the load
  EXPECT_EQ(0, f.tick());
  f.answer(TSP_FILE_LOAD, data);
  EXPECT_EQ(1, f.tick());
  EXPECT_STREQ("l1 OK 7", f.runner.head.reply);
  EXPECT_EQ(data, readAll(f.path));
}

TEST(LoadRunner, EmptyAnswerMakesAnEmptyFile) {
  LoadFixture f;
  f.start("rssi", f.path);
  f.tick();
  f.answer(TSP_FILE_LOAD, Bytes{});
  EXPECT_EQ(1, f.tick());
  EXPECT_STREQ("l1 OK 0", f.runner.head.reply);
  struct stat st {};
  ASSERT_EQ(0, stat(f.path.c_str(), &st));
  EXPECT_EQ(0, st.st_size);
}

// Bytes that cannot all be written (the file size limit stands in for a
// full disk) fail the task and leave the old file whole, with no temporary
// file beside it.
TEST(LoadRunner, FailedWriteLeavesTheOldFile) {
  LoadFixture f;
  {
    std::ofstream old(f.path, std::ios::binary);
    old << "old calibration";
  }
  f.start("rssi", f.path);
  f.tick();
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 10;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  f.answer(TSP_FILE_LOAD, Bytes(100, 0x55));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(-11, f.tick());
  EXPECT_STREQ("l1 ERR 无法打开要保存的文件", f.runner.head.reply);
  Bytes kept = readAll(f.path);
  EXPECT_EQ("old calibration", std::string(kept.begin(), kept.end()));
  EXPECT_EQ(1, entriesIn(f.dir));  // no temporary file left beside it
}

TEST(LoadRunner, UnwritableDirectoryFails) {
  EXPECT_FALSE(writeFileReplacing("/nonexistent-quorin-dir/x.bin", reinterpret_cast<const uint8_t*>("ab"), 2));
}

// A station path that names something other than a regular file (a device
// node, a pipe, a directory, or a link to one) is never replaced: the task
// fails and the thing stays what it was.
TEST(LoadRunner, OnlyARegularFileIsReplaced) {
  struct Case {
    const char* name;
    bool (*make)(const std::string& path);
    mode_t type;
  } cases[] = {
      {"pipe", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }, S_IFIFO},
      {"directory", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }, S_IFDIR},
      {"link to a character device", [](const std::string& p) { return symlink("/dev/null", p.c_str()) == 0; },
       S_IFCHR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadFixture f;
    ASSERT_TRUE(c.make(f.path));
    f.start("rssi", f.path);
    f.tick();
    f.answer(TSP_FILE_LOAD, Bytes(16, 0x55));
    EXPECT_EQ(-11, f.tick());
    EXPECT_STREQ("l1 ERR 无法打开要保存的文件", f.runner.head.reply);
    struct stat st {};
    ASSERT_EQ(0, stat(f.path.c_str(), &st));
    EXPECT_EQ(c.type, st.st_mode & S_IFMT);
    rmdir(f.path.c_str());
  }
  struct stat null {};
  ASSERT_EQ(0, stat("/dev/null", &null));
  EXPECT_TRUE(S_ISCHR(null.st_mode));
}

// A station path that is a link writes the regular file the link names and
// leaves the link in place, however the link is spelt; a link whose file
// does not exist yet creates that file.
TEST(LoadRunner, WritesThroughALinkToTheFileItNames) {
  struct Case {
    const char* name;
    const char* linkText;  // relative to the fixture's directory unless absolute
    bool fileExists;
    bool viaSecondLink;
  } cases[] = {
      {"relative link", "real.bin", true, false},
      {"absolute link", nullptr, true, false},
      {"link to a link", "second.bin", true, true},
      {"link to a file not there yet", "real.bin", false, false},
  };
  const Bytes data = {0x01, 0x02, 0x00, 0x03};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadFixture f;
    std::string real = f.dir + "/real.bin";
    std::string second = f.dir + "/second.bin";
    if (c.fileExists) std::ofstream(real, std::ios::binary) << "old calibration";
    if (c.viaSecondLink) {
      ASSERT_EQ(0, symlink("real.bin", second.c_str()));
    }
    std::string linkText = c.linkText != nullptr ? c.linkText : real;
    ASSERT_EQ(0, symlink(linkText.c_str(), f.path.c_str()));
    f.start("rssi", f.path);
    f.tick();
    f.answer(TSP_FILE_LOAD, data);
    EXPECT_EQ(1, f.tick());
    EXPECT_EQ(data, readAll(real));
    struct stat st {};
    ASSERT_EQ(0, lstat(f.path.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char target[256] = {};
    ASSERT_GT(readlink(f.path.c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(linkText, target);
    unlink(second.c_str());
    unlink(real.c_str());
  }
}

// Writes as a user who may write the file but not its directory: root may
// write anywhere, so a root test drops to "nobody" in a child first. The
// child's file size limit stands in for a full disk.
bool writeWithoutDirectoryRights(const std::string& path, const Bytes& data, rlim_t sizeLimit) {
  pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{sizeLimit, sizeLimit};
    if (sizeLimit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    _exit(writeFileReplacing(path.c_str(), data.data(), static_cast<int>(data.size())) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the child could not set itself up";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// No temporary file can be made beside the target: the file is written in
// place, and a write that cannot finish is reported, not passed off.
TEST(LoadRunner, FileInAnUnwritableDirectoryIsWrittenInPlace) {
  struct Case {
    const char* name;
    size_t bytes;  // the old file has 15
    rlim_t sizeLimit;
    bool ok;
  } cases[] = {
      {"all bytes down", 100, RLIM_INFINITY, true},
      {"shorter than the old file", 4, RLIM_INFINITY, true},
      {"disk full half way", 100, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data(c.bytes, 0x5A);
    LoadFixture f;
    std::ofstream(f.path, std::ios::binary) << "old calibration";
    ASSERT_EQ(0, chmod(f.path.c_str(), 0644));
    if (geteuid() == 0) {
      ASSERT_EQ(0, chown(f.path.c_str(), 65534, 65534));
    }
    ASSERT_EQ(0, chmod(f.dir.c_str(), 0555));
    EXPECT_EQ(c.ok, writeWithoutDirectoryRights(f.path, data, c.sizeLimit));
    ASSERT_EQ(0, chmod(f.dir.c_str(), 0700));
    if (c.ok) {
      EXPECT_EQ(data, readAll(f.path));
    }
    if (!c.ok) {
      EXPECT_NE(data, readAll(f.path));
    }
    EXPECT_EQ(1, entriesIn(f.dir));
  }
}

TEST(LoadRunner, NoAnswerTimesOutAfter300Ticks) {
  LoadFixture f;
  f.start("rssi", f.path);
  f.tick();
  for (int i = 0; i < 300; ++i) ASSERT_EQ(0, f.tick());
  EXPECT_EQ(-12, f.tick());
  EXPECT_STREQ("l1 ERR 读取文件超时", f.runner.head.reply);
  struct stat st {};
  EXPECT_NE(0, stat(f.path.c_str(), &st));
}

}  // namespace
