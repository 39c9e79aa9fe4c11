// The load task: its request, writing exactly the device's bytes, and that a
// failed write leaves the station file as it was.
#include "runners/load_runner.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
  DIR* d = opendir(f.dir.c_str());
  int entries = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++entries;
  }
  closedir(d);
  EXPECT_EQ(1, entries);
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
