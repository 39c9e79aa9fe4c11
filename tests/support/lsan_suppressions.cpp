// Linked only into sanitizer builds (the tests, and the programs they run).
// The LXI client library and the RPC library under it keep a few small
// blocks per session that they never free. They are not ours, so the leak
// check leaves them out.
extern "C" const char* __lsan_default_suppressions() { return "leak:liblxi.so\nleak:libtirpc.so\n"; }
