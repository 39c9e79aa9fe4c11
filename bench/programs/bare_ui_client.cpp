// The bare client that the station's overhead is measured against: a
// program of its own, so that it pays for starting a process exactly as
// quorin-station does. It sends a file's requests one after another
// through the shared UI client library alone (request, acknowledge, polls,
// final line) - no sequence, no judging, no store, no console - and prints
// how long the requests took, from the first sending to the last final
// line:
//
//   bare_ui_client REQUESTS TAG_PREFIX
//
// REQUESTS holds one request a line: its time-out in seconds, a blank, the
// request without its tag. Exit 0 when every request ended OK, 1 when one
// did not, 64 on bad usage.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "uiclient/ui_client.h"

namespace {

struct Line {
  double timeoutSeconds;
  std::string command;
};

bool readRequests(const char* path, std::vector<Line>* lines) {
  std::ifstream in(path);
  if (!in) return false;
  std::string text;
  while (std::getline(in, text)) {
    size_t blank = text.find(' ');
    if (blank == std::string::npos) return false;
    lines->push_back({std::stod(text.substr(0, blank)), text.substr(blank + 1)});
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Line> lines;
  if (argc != 3 || !readRequests(argv[1], &lines)) {
    fprintf(stderr, "usage: bare_ui_client REQUESTS TAG_PREFIX\n");
    return 64;
  }
  sockaddr_in engine{};
  uiclient::resolveHost("127.0.0.1", uiclient::kDefaultUiPort, &engine);
  uiclient::Session session;
  std::string error;
  if (!session.open(engine, &error)) {
    fprintf(stderr, "bare client: %s\n", error.c_str());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < lines.size(); ++i) {
    uiclient::Request request = uiclient::makeRequest(argv[2] + std::to_string(i + 1),
                                                      uiclient::splitWords(lines[i].command), lines[i].timeoutSeconds);
    if (session.exchange(request, nullptr).outcome != uiclient::Outcome::Ok) {
      fprintf(stderr, "bare client: '%s' did not end OK\n", lines[i].command.c_str());
      return 1;
    }
  }
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  printf("requests %.0f us\n", us);
  return 0;
}
