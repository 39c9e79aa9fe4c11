// A ProxyServer wired to two loopback sockets, so a test can feed request
// texts to the dispatcher and read back the exact reply datagrams. Loopback
// delivery is synchronous, so replies are readable as soon as the call
// returns; nothing here waits on time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/bounded.h"
#include "core/commands.h"
#include "core/proxy_server.h"

inline int openLoopbackUdp(sockaddr_in* bound) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  if (bound != nullptr) *bound = addr;
  return fd;
}

class UiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ProxyServer>();
    memset(server_.get(), 0, sizeof(ProxyServer));
    config_ = std::make_unique<FabConfig>();
    initFabConfig(config_.get());
    server_->config = config_.get();
    server_->umpManager.socket = -1;
    server_->uiSocket = openLoopbackUdp(&server_->uiAddress);
    peerFd_ = openLoopbackUdp(&peerAddr_);
    server_->uiPeer = peerAddr_;
    server_->uiPeerLength = sizeof(sockaddr_in);
  }
  void TearDown() override {
    close(server_->uiSocket);
    close(peerFd_);
  }

  // Runs one request through the dispatcher (the text is copied: the
  // dispatcher splits it in place).
  void request(const std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    handleRequest(server_.get(), buf.data());
  }

  // Every reply datagram that arrived at the peer socket since the last call.
  std::vector<std::string> replies() { return drain(peerFd_); }

  static std::vector<std::string> drain(int fd) {
    std::vector<std::string> out;
    char buf[8192];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

  ProxyServer* server() { return server_.get(); }

  std::unique_ptr<ProxyServer> server_;
  std::unique_ptr<FabConfig> config_;
  int peerFd_ = -1;
  sockaddr_in peerAddr_{};
};

using Replies = std::vector<std::string>;
