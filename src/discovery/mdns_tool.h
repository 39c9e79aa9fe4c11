// PLACEHOLDER until mDNS discovery lands; the discovery code replaces this
// file keeping these names and signatures.
#pragma once

#include <cstdint>
#include <sys/select.h>

struct DnsFound {
  char ptr[64];
  char ip[32];
  int32_t txtCount;
  char txtKeys[8][16];
  char txtValues[8][32];
};

using MdnsFoundCallback = void (*)(void* owner, const DnsFound* found);

bool isMdnsInSearch();
void addMdnsListener(fd_set* readSet, int* highestFd);
void checkMdnsReply(fd_set* readSet, void* owner, MdnsFoundCallback found);
