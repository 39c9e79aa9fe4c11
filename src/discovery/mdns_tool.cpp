// PLACEHOLDER until mDNS discovery lands.
#include "discovery/mdns_tool.h"

bool isMdnsInSearch() { return false; }
void addMdnsListener(fd_set*, int*) {}
void checkMdnsReply(fd_set*, void*, MdnsFoundCallback) {}
