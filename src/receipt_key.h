// Receipt keys: the 16 bytes that name one received reading for good (see
// ReceiptKey in readings.h). Any thread.
#pragma once

#include "readings.h"

// A key no other reading has: 8 random bytes drawn at start-up, then a
// big-endian counter, so one process's keys grow.
ReceiptKey NewReceiptKey();
