// Runs a piece of a test in a forked child inside a fresh network namespace
// (loopback up, nothing else), so multicast, veth links and fixed ports never
// touch the host's network or another test. The child's standard output is
// captured for the parent to check.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "support/private_network.h"

struct NetnsChildResult {
  int exitCode;
  std::string output;
};

inline NetnsChildResult runInNetns(const std::function<int()>& body) {
  char path[] = "/tmp/quorin-netns-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {-1, "mkstemp failed"};
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (!enterPrivateNetwork()) {
      printf("cannot make a network namespace\n");
      _exit(90);
    }
    int rc = body();
    fflush(stdout);
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::string output;
  lseek(fd, 0, SEEK_SET);
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof(chunk))) > 0) output.append(chunk, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return {code, output};
}
