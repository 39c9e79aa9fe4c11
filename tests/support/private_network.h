// A private network namespace for a test: fixed ports (6062, 5656, 111,
// 5353), multicast and raw frames stay inside it and never touch the host's
// network or another test. Needs root.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/bounded.h"

inline bool bringInterfaceUp(const char* name) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  copyText(request.ifr_name, sizeof(request.ifr_name), name);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

// Moves the calling process into a fresh network namespace with loopback up.
inline bool enterPrivateNetwork() { return unshare(CLONE_NEWNET) == 0 && bringInterfaceUp("lo"); }

// A veth pair whose both ends stay in the namespace, with an address on each
// and both up (these kernels have no dummy link type; veth ends can multicast).
inline bool addVethPair(const char* a, const char* addressA, const char* b, const char* addressB) {
  std::string cmd = std::string("ip link add ") + a + " type veth peer name " + b + " && ip addr add " + addressA +
                    " dev " + a + " && ip addr add " + addressB + " dev " + b + " && ip link set " + a +
                    " up && ip link set " + b + " up";
  return system(cmd.c_str()) == 0;
}
