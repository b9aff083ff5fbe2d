// Must not compile: user-mode package code cannot see the machine's side of
// the Win32 stand-in's channel.
#include <wnbase.h>
#include <win32sim/protocol.h>
