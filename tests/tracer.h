// A tracer of the tool's system calls on the files of one folder: each such
// call is shown to the test as it begins, and the test answers with what is
// to happen to it.  What a fault is (which calls, which error) is the
// tests' own business; the tracer only carries it out.  While an EveryCall
// lives, it shows every system call instead, on any handle or path, from
// the first on the folder's files on.
//
// It reads and sets the registers of an x86-64 Linux process, so it runs
// where the test program is built for x86-64.  It traces the process it
// starts, whatever runs in it: a cross-built tool under qemu-user is seen
// through the emulator's calls, which hand the tool's own to this host.
#ifndef CMPCPY_TRACER_H
#define CMPCPY_TRACER_H

#include <sys/types.h>

#include <functional>
#include <string>

// In the test programs built with the Linux-only tests (CMPCPY_LINUX_TESTS),
// on x86-64.
#if defined(__x86_64__) && defined(CMPCPY_LINUX_TESTS)
#define CMPCPY_TRACE 1
#endif

// What a call of the tool does with one of the test's files, or with
// anything else: a file system's look (fstatfs), a handle's flags (fcntl),
// a folder's listing (getdents64), a signal's action (rt_sigaction), a
// limit (prlimit64, getrlimit); any other call is Other.
enum class Kind {
	Open, Stat, Read, Write, Seek, Close, Dup, Truncate,
	StatFs, Control, List, Signal, Limit, Other
};

// A call of the tool on one of the test's files, as the tracer sees it when
// the call begins.
struct Call {
	int index = 0;		      // its place among the tool's calls on the test's files
	long long serial = 0;	      // its place among all the system calls of the traced process
	long long number = -1;	      // the system call
	Kind kind = Kind::Open;
	std::string file;	      // the file's name in the work folder
	int flags = 0;		      // an open's flags, or those its handle was opened with
	unsigned long long count = 0; // the bytes a read, write or listing asks for
	long long handle = -1;	      // the descriptor it goes through, if any
	// With EveryCall: the name it is given, or what its handle reaches as
	// /proc shows it (empty: nothing).
	std::string target;
	// fcntl's command, rt_sigaction's signal, a limit's resource, the
	// offset of lseek, the length of ftruncate.
	long long argument = 0;
};

// What the tracer does with such a call: let it be, fail it with an error
// (it does not happen), have it return a count without doing anything,
// cut its count short, or kill the tool once it returns (or once some of
// its later system calls, of any kind, have returned too).
enum class Effect { None, Fail, Return, Shorten, Kill };

struct Action {
	Effect effect = Effect::None;
	int error = 0;		// with Fail
	long long result = 0;	// with Return
	unsigned long long count = 0; // with Shorten: the bytes it asks for instead; 0: half
	long long later = 0;	// with Kill: how many more system calls return first
};

// While one lives, trace() on this thread shows every system call the tool
// makes from its first on the folder's files on (the C library's start-up
// before it is left out), not only those on the folder's files.
class EveryCall {
public:
	EveryCall();
	~EveryCall();
	EveryCall(const EveryCall &) = delete;
	EveryCall &operator=(const EveryCall &) = delete;
};

// Where /proc cannot list them, the tool looks at every handle number below
// 2^20.  With EveryCall those looks (fstat, and musl's fcntl after it) pass
// unseen from a number past every handle the process can hold: that number,
// as the last trace() on this thread set it, or -1 where it could not (no
// seccomp filter) and every one is shown.
long long unseenfrom();

using OnEntry = std::function<Action(const Call &)>;
using OnExit = std::function<void(const Call &, long long result)>;

// Whether the tracer works in this build.
bool cantrace();

// Runs the child `pid`, a copy of this process stopped before it runs its
// program, to its end and returns its wait status.  Each call on a file of
// the folder `work` (by a name there, or through a handle open there; with
// EveryCall, each call from the first of those on) is shown to `onentry`,
// which says what to do with it, and once it returns to `onexit` with its
// result; either may be empty.  `injected` counts the calls whose action did
// something (a kill once it is carried out; the tool may end before).
int trace(pid_t pid, const std::string &work, const OnEntry &onentry, const OnExit &onexit,
	  int &injected);

#endif
