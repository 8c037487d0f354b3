// The calling thread's message pump: the flash library runs it while it waits on
// the line (before every serial write and at every synchronisation attempt), so
// that a front end's timer runs nested inside a blocking update.
// MessagePump_posix.cpp: no OS queue. MessagePump_win32.cpp: the thread's window
// messages.
#pragma once

namespace nimbra::platform {

// A pump registered for the calling thread (kept per thread); nullptr: the OS's own
// (DispatchSystemMessages).
using MessagePump = void (*)(void* context);
void SetThreadMessagePump(MessagePump pump, void* context);
// Runs the calling thread's pump once.
void DispatchThreadMessages();

// The messages waiting in the OS's queue of the calling thread, for all its windows:
// on Windows each is removed, translated and dispatched until none is left (a
// WM_QUIT is left for the loop that owns the thread); POSIX has no such queue.
void DispatchSystemMessages();

}  // namespace nimbra::platform
