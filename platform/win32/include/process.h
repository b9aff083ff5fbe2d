// C runtime threads of the Win32 stand-in.
#pragma once

#include "windows.h"

extern "C" {
typedef unsigned (*_beginthreadex_proc_type)(void*);
// Starts a thread registered with the machine; returns its handle (waitable,
// signalled when the thread has ended) or 0 with errno set.
std::uintptr_t _beginthreadex(void* security, unsigned stackSize, _beginthreadex_proc_type startAddress,
                              void* argList, unsigned initFlag, unsigned* threadId);
}
