// What a running tool is doing, as /proc shows it: the files its handles
// reach, the call it waits in.  The tests wait on these, never on a clock.
#ifndef CMPCPY_PROC_H
#define CMPCPY_PROC_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// The file the process's descriptor `fd` reaches; empty if none.
std::string fdtarget(pid_t pid, unsigned long long fd);

// The flags the descriptor was opened with, or -1.
int fdflags(pid_t pid, unsigned long long fd);

// Whether the process has ended (its parent has not yet collected it).
bool ended(pid_t pid);

// Whether the process waits in a call: asleep in it (state S) with the
// call and its arguments as named, and still in that one sleep once the
// look is done, so that it neither ran nor was woken meanwhile.  Being in
// the call is not enough: a process preempted inside it, or woken by an
// event and not yet run, is not waiting.  The kernel wakes a sleeper as
// the event happens (a pipe's writer by the close of its last reader,
// before the close returns), so one that still sleeps after every event
// that could wake it waits for ever.

// Whether the process waits in an open of a FIFO for writing, for a reader
// (not for a file system in user space to answer the lookup of its name).
bool waitsinopenforwriting(pid_t pid);

// Whether the process waits in a read of `count` bytes from the file at `target`.
bool waitsinread(pid_t pid, const std::string &target, unsigned long long count);

// Whether the process waits in a write into the file at `target`.
bool waitsinwrite(pid_t pid, const std::string &target);

// Waits until `ready` holds or the process has ended, and says which.  This
// looks at the process's state, which changes only when it acts: no guess of
// how long anything takes.
bool waituntil(pid_t pid, const std::function<bool()> &ready);

#endif
