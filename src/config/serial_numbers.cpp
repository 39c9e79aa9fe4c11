// Storage of the device-under-test serial numbers.
#include "config/serial_numbers.h"

char g_boardsn[kSerialNumberSize];
char g_devicesn[kSerialNumberSize];
