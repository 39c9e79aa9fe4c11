// The service loop and the ProxyServer record: UI socket, tick, deposit,
// reply operations and the event entry points that fan device and discovery
// events out to the current task.
#include "core/proxy_server.h"

#include <arpa/inet.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "config/bounded.h"
#include "config/clock.h"
#include "config/console.h"
#include "core/commands.h"

ProxyServer gProxyServer;

namespace {
// Set from a signal handler. A stop signal that lands while the loop is not
// inside select (formatting a reply, say) would not interrupt select, so
// every pass also looks at this flag.
volatile sig_atomic_t gStopRequested = 0;
}  // namespace

void requestProxyStop() { gStopRequested = 1; }

const char* getAppVersion() { return "9.du63175"; }

void initProxyServer(ProxyServer* server, FabConfig* config) {
  memset(server, 0, sizeof(*server));
  server->curRunner = nullptr;
  server->config = config;
  initUmpManager(&server->umpManager, "user", server, onFabResponse, onFileResponse, onTestResponse,
                 onFacSipTestResponse, onDevicePacket);
  initGenerator(&server->generator);
  initAnalyzer(&server->analyzer);
  // Runner records are initialised here, in the order of the task table.
  initSearchRunner(&server->searchRunner, &server->umpManager);
  initCpuidRunner(&server->cpuidRunner);
  initBoardRegRunner(&server->boardRegRunner, config);
  initFacSipTestRunner(&server->facSipTestRunner);
  initRssiRunner(&server->rssiRunner, &server->generator, config);
  initSenseRunner(&server->senseRunner, &server->generator, config);
  initPrepareRunner(&server->prepareRunner);
  initRadioOffRunner(&server->radioOffRunner);
  initTxToneRunner(&server->txToneRunner, &server->analyzer, config);
  initTxSpectrumRunner(&server->txSpectrumRunner, &server->analyzer, config);
  initPhaseNoiseRunner(&server->phaseNoiseRunner, &server->analyzer, config);
  initAgingRunner(&server->agingRunner, config);
  initTssiRunner(&server->tssiARunner, &server->analyzer, config);
  initTssiRunner(&server->tssiBRunner, &server->analyzer, config);
  initTssiChPRunner(&server->tssiChPARunner, &server->analyzer, config);
  initTssiChPRunner(&server->tssiChPBRunner, &server->analyzer, config);
  initGetPropRunner(&server->getPropRunner);
  initSetPropRunner(&server->setPropRunner);
  initSaveRunner(&server->saveRunner);
  initLoadRunner(&server->loadRunner);
  initUpgradeRunner(&server->upgradeRunner, config);
  initReboorRunner(&server->rebootRunner);
  initButtonRunner(&server->buttonRunner);
  initLedRunner(&server->ledRunner);
  initCleanRunner(&server->cleanRunner);
  initClearDeviceRunner(&server->clearDeviceRunner);
  initTestPortRunner(&server->testPortRunner);
  initMeshRunner(&server->meshRunner);

  server->uiSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(server->uiSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  setsockopt(server->uiSocket, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
  server->uiAddress.sin_family = AF_INET;
  server->uiAddress.sin_addr.s_addr = htonl(INADDR_ANY);
  server->uiAddress.sin_port = htons(kUiPort);
}

// select() cannot watch descriptors at or above FD_SETSIZE; such a socket is
// left out rather than written past the set.
static void watchFd(int fd, fd_set* set, int* highest) {
  if (fd < 0 || fd >= FD_SETSIZE) return;
  FD_SET(fd, set);
  if (fd + 1 > *highest) *highest = fd + 1;
}

static bool isReadable(int fd, fd_set* set) { return fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, set); }

int32_t runProxyService(ProxyServer* server) {
  if (bind(server->uiSocket, reinterpret_cast<sockaddr*>(&server->uiAddress), sizeof(server->uiAddress)) != 0) {
    consoleLine("  ERR: fail to bind service socket");
    fflush(stdout);
    return -101;
  }
  for (;;) {
    int32_t rc = gStopRequested ? EINTR : runProxyPass(server, proxyWaitMicros(server));
    if (rc != 0) return rc;
  }
}

long proxyWaitMicros(const ProxyServer* server) {
  // A tick with no task, no search and no connection to advance does
  // nothing, so an idle engine need not wake every 10 ms: it waits longer
  // (anything that changes that arrives on a socket and ends the wait). This
  // keeps an idle station PC's CPU, and a virtual machine's timer load, low.
  bool idle = server->curRunner == nullptr && !isMdnsInSearch() && !umpClientsNeedPoll(&server->umpManager);
  return idle ? kIdleWaitMicros : kTickMicros;
}

long selectWaitMicros(long timeoutMicros, int64_t lastTickMicros, int64_t nowMicros) {
  // Only a wait of a tick or less means something needs ticks; the idle wait
  // is kept whole, or the engine would wake every 10 ms with nothing to do
  // (and a request would pay a cross-core wake-up for it).
  if (timeoutMicros > kTickMicros) return timeoutMicros;
  int64_t untilTick = lastTickMicros + kTickMicros - nowMicros;
  if (untilTick < 0) untilTick = 0;
  return untilTick < timeoutMicros ? static_cast<long>(untilTick) : timeoutMicros;
}

int32_t runProxyPass(ProxyServer* server, long timeoutMicros) {
  timeoutMicros = selectWaitMicros(timeoutMicros, server->lastTickMicros, monotonicMicros());
  struct timeval timeout {
    timeoutMicros / 1000000, timeoutMicros % 1000000
  };
  fd_set readSet;
  FD_ZERO(&readSet);
  int highest = 0;
  watchFd(server->uiSocket, &readSet, &highest);
  watchFd(server->umpManager.socket, &readSet, &highest);
  if (isMdnsInSearch()) addMdnsListener(&readSet, &highest);
  int ready = select(highest, &readSet, nullptr, nullptr, &timeout);
  if (ready < 0) {
    int err = errno;
    if (err == EINTR) return err;
    consoleLine("  ERR: got select error %d - %s\n", err, strerror(err));
  } else if (ready > 0) {
    if (isReadable(server->uiSocket, &readSet)) onUiPacket(server);
    if (isReadable(server->umpManager.socket, &readSet)) {
      consoleLine("MDNS Debug: Received packet on UMP manager socket");
      processUmpPacket(&server->umpManager);
    }
    if (isMdnsInSearch()) checkMdnsReply(&readSet, server, onMdnsFound);
  }
  int64_t now = monotonicMicros();
  if (now - server->lastTickMicros >= kTickMicros) {
    server->lastTickMicros = now;
    proxyServerOnTimer(server);
    pollUmpClients(&server->umpManager);
  }
  return 0;
}

// A datagram from a sender outside "uiAllow" is dropped unanswered. The
// console names the sender once a minute at most, so a flood cannot fill
// the journal; the oldest entry makes room for a new sender.
static void reportRefusedSender(ProxyServer* server, const sockaddr_in& from) {
  int64_t now = monotonicMicros();
  UiRefusedSender* slot = &server->refusedSenders[0];
  for (UiRefusedSender& entry : server->refusedSenders) {
    if (entry.address == from.sin_addr.s_addr) {
      slot = &entry;
      break;
    }
    if (entry.loggedMicros < slot->loggedMicros) slot = &entry;
  }
  if (slot->address == from.sin_addr.s_addr && now - slot->loggedMicros < kUiRefusalLogMicros) return;
  slot->address = from.sin_addr.s_addr;
  slot->loggedMicros = now;
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, address, sizeof(address));
  consoleLine("  ERR: ui request from %s dropped: sender not in uiAllow", address);
}

void onUiPacket(ProxyServer* server) {
  char control[256];
  struct iovec iov {
    server->uiBuffer, sizeof(server->uiBuffer) - 1
  };
  // The sender becomes the peer of every later reply only once it is known
  // to be allowed; a refused datagram must not redirect a task's answer.
  sockaddr_in from{};
  struct msghdr msg {};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof(from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t length = recvmsg(server->uiSocket, &msg, 0);
  if (length >= 0 && !isUiSenderAllowed(server->config, from.sin_addr.s_addr)) {
    reportRefusedSender(server, from);
    return;
  }
  if (length >= 0) server->uiPeer = from;
  if (length > 0) {
    server->uiPeerLength = sizeof(sockaddr_in);
    server->uiBuffer[length] = '\0';
    handleRequest(server, server->uiBuffer);
  } else if (length < 0) {
    consoleLine("  ERR: recvmsg failed - %d\n", static_cast<int>(length));
  }
}

void proxyServerOnTimer(ProxyServer* server) {
  RunnerHead* task = server->curRunner;
  if (task == nullptr) return;
  // An empty deposit session means nothing can be fetched (a progress query
  // and the final line both need the session to match), so there is nothing
  // to clear; this runs on every tick.
  if (server->deposit.session[0] != '\0' && strcmp(task->session, server->deposit.session) != 0) {
    clearProxyDeposit(server);
  }
  int32_t code = -999;
  if (task->onTimer != nullptr) {
    code = task->onTimer(task->userData);
    if (code == 0) {
      setProxyDeposit(server);
      return;
    }
  }
  // The run log is complete before the UI hears the outcome, so a station
  // that reads it on the final line finds every line in it.
  bool hadRunLog = task->logFile != nullptr;
  closeRunnerLog(task);
  if (task->onTimer != nullptr) {
    if (task->replyDirect) {
      sendUiResponse(server, task->wideReply != nullptr ? task->wideReply : task->reply);
    } else {
      setProxyDeposit(server);
    }
  }
  server->curRunner = nullptr;
  consoleLine("%ld: task finished with code %d and reply %s\n\n", consoleTimestamp(), code, task->reply);
  // The line the UI got (or will fetch from the deposit) goes on record.
  const char* finalLine = task->wideReply != nullptr ? task->wideReply
                          : task->replyDirect || strcmp(server->deposit.session, task->session) != 0
                              ? task->reply
                              : server->deposit.reply;
  recordFinishedTask(server, task, code, finalLine, hadRunLog);
}

void setProxyDeposit(ProxyServer* server) {
  RunnerHead* task = server->curRunner;
  if (task == nullptr || task->reply[0] == '\0') return;
  clearProxyDeposit(server);
  copyText(server->deposit.command, task->command);
  copyText(server->deposit.session, task->session);
  copyText(server->deposit.reply, task->reply);
  memset(task->reply, 0, sizeof(task->reply));
}

void clearProxyDeposit(ProxyServer* server) { memset(&server->deposit, 0, sizeof(server->deposit)); }

void sendUiResponse(ProxyServer* server, const char* text) {
  sendto(server->uiSocket, text, strlen(text), 0, reinterpret_cast<const sockaddr*>(&server->uiPeer),
         sizeof(server->uiPeer));
}

void sendUiAck(ProxyServer* server) {
  formatText(server->replyLine, sizeof(server->replyLine), "%s ACK", server->requestSession);
  sendUiResponse(server, server->replyLine);
}

void reportUiOk(ProxyServer* server, const char* text) {
  formatText(server->replyLine, sizeof(server->replyLine), "%s OK %s", server->requestSession, text);
  sendUiResponse(server, server->replyLine);
}

void reportUiError(ProxyServer* server, const char* text) {
  formatText(server->replyLine, sizeof(server->replyLine), "%s ERR %s", server->requestSession, text);
  sendUiResponse(server, server->replyLine);
}

void reportUiNak(ProxyServer* server) {
  formatText(server->replyLine, sizeof(server->replyLine), "%s NAK unknown command '%s'", server->requestSession,
             server->requestCommand);
  sendUiResponse(server, server->replyLine);
}

static RunnerHead* currentTask(void* server) { return static_cast<ProxyServer*>(server)->curRunner; }

void onFabResponse(void* server, int, const char* text) {
  RunnerHead* task = currentTask(server);
  if (task != nullptr && task->onFabResponse != nullptr) task->onFabResponse(task->userData, text);
}

void onFileResponse(void* server, int msgType, const uint8_t* data, int length) {
  RunnerHead* task = currentTask(server);
  if (task != nullptr && task->onFileResponse != nullptr) task->onFileResponse(task->userData, msgType, data, length);
}

void onTestResponse(void* server, int, const char* text) {
  RunnerHead* task = currentTask(server);
  if (task != nullptr && task->onTestResponse != nullptr) task->onTestResponse(task->userData, text);
}

void onFacSipTestResponse(void* server, int, const char* text) {
  RunnerHead* task = currentTask(server);
  if (task != nullptr && task->onFacSipTestResponse != nullptr) task->onFacSipTestResponse(task->userData, text);
}

void onDevicePacket(void* server, const uint8_t* frame, int length) {
  RunnerHead* task = currentTask(server);
  if (task != nullptr && task->onDevicePacket != nullptr) task->onDevicePacket(task->userData, frame, length);
}

void onMdnsFound(void* server, const DnsFound* found) {
  consoleLine("MDNS Debug: Found device - PTR=%s IP=%s\n", found->ptr, found->ip);
  RunnerHead* task = currentTask(server);
  if (task != nullptr && task->onDeviceFound != nullptr) {
    consoleLine("MDNS Debug: Calling onDeviceFound handler");
    task->onDeviceFound(task->userData, found);
  } else {
    consoleLine("MDNS Debug: No handler available - curRunner=%p\n", static_cast<void*>(task));
  }
}
