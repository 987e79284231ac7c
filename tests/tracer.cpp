#include "tracer.h"

#ifdef CMPCPY_TRACE
#include "proc.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace fs = std::filesystem;

namespace {

unsigned long long peekword(pid_t pid, unsigned long long address)
{
	errno = 0;
	long word = ptrace(PTRACE_PEEKDATA, pid, address, nullptr);
	return errno == 0 ? static_cast<unsigned long long>(word) : 0;
}

// The length of the piece `piece` of a gathered write (struct iovec: base, length).
unsigned long long piecelength(pid_t pid, const user_regs_struct &regs, unsigned long long piece)
{
	return peekword(pid, regs.rsi + 16 * piece + 8);
}

std::string peekstring(pid_t pid, unsigned long long address)
{
	std::string text;
	while (text.size() < 4096) {
		errno = 0;
		long word = ptrace(PTRACE_PEEKDATA, pid, address + text.size(), nullptr);
		if (errno != 0)
			break;
		const char *bytes = reinterpret_cast<const char *>(&word);
		for (size_t i = 0; i < sizeof word; i++) {
			if (bytes[i] == '\0')
				return text;
			text += bytes[i];
		}
	}
	return text;
}

// The name in the work folder that `name`, opened from the work folder,
// reaches; empty for a file elsewhere.
std::string workname(const std::string &work, const std::string &name)
{
	fs::path full = name.rfind('/', 0) == 0 ? fs::path(name) : fs::path(work) / name;
	std::string normal = full.lexically_normal().string();
	return normal.rfind(work + "/", 0) == 0 ? normal.substr(work.size() + 1) : "";
}

// What a handle of the process reaches: the name in the work folder (empty
// for a file elsewhere), what /proc shows of it (empty: no such handle) and
// the flags it was opened with.
struct Handle {
	std::string file, target;
	int flags = 0;
};

// Whether an EveryCall lives on this thread, and from which handle number
// the last trace() let the scan of every number through unseen.
thread_local int everycall = 0;
thread_local long long unseen = -1;

// The handles looked up since the process last made a call that may change
// them: a run of reads and writes, a byte at a time, looks each up once.
using Handles = std::map<unsigned long long, Handle>;

// The call beginning at these registers, when it is one on a file of the
// work folder, or with `every` any call.  Each C library has its own calls:
// musl opens with open, asks fstat and writes its standard output with
// writev, glibc opens with openat and asks newfstatat or statx.
std::optional<Call> callon(pid_t pid, const user_regs_struct &regs, const std::string &work,
			   Handles &known, bool every)
{
	Call call;
	call.number = static_cast<long long>(regs.orig_rax);
	if (call.number != SYS_read && call.number != SYS_write)
		known.clear();
	auto byhandle = [&](unsigned long long fd) {
		auto found = known.find(fd);
		if (found == known.end()) {
			Handle handle;
			handle.target = fdtarget(pid, fd);
			if (handle.target.rfind(work + "/", 0) == 0) {
				handle.file = handle.target.substr(work.size() + 1);
				handle.flags = fdflags(pid, fd);
			} else if (every && !handle.target.empty()) {
				handle.flags = fdflags(pid, fd);
			}
			found = known.emplace(fd, handle).first;
		}
		if (!found->second.file.empty() || every) {
			call.file = found->second.file;
			call.target = found->second.target;
			call.flags = found->second.flags;
			call.handle = static_cast<long long>(fd);
		}
	};
	auto byname = [&](unsigned long long address) {
		call.target = peekstring(pid, address);
		call.file = workname(work, call.target);
	};
	switch (call.number) {
#ifdef SYS_open
	case SYS_open:
		call.kind = Kind::Open;
		byname(regs.rdi);
		call.flags = static_cast<int>(regs.rsi);
		break;
#endif
	case SYS_openat:
		call.kind = Kind::Open;
		byname(regs.rsi);
		call.flags = static_cast<int>(regs.rdx);
		break;
	case SYS_read:
	case SYS_write:
		call.kind = call.number == SYS_read ? Kind::Read : Kind::Write;
		byhandle(regs.rdi);
		call.count = regs.rdx;
		break;
	case SYS_writev:
		// A gathered write (musl's standard output) asks for all its pieces.
		call.kind = Kind::Write;
		byhandle(regs.rdi);
		for (unsigned long long piece = 0; piece < regs.rdx && piece < 1024; piece++)
			call.count += piecelength(pid, regs, piece);
		break;
	case SYS_close:
		call.kind = Kind::Close;
		byhandle(regs.rdi);
		break;
	case SYS_lseek:
		call.kind = Kind::Seek;
		byhandle(regs.rdi);
		call.argument = static_cast<long long>(regs.rsi);
		break;
	case SYS_dup:
	case SYS_dup2:
	case SYS_dup3:
		call.kind = Kind::Dup;
		byhandle(regs.rdi);
		break;
	case SYS_ftruncate:
		call.kind = Kind::Truncate;
		byhandle(regs.rdi);
		call.argument = static_cast<long long>(regs.rsi);
		break;
	case SYS_truncate:
		call.kind = Kind::Truncate;
		byname(regs.rdi);
		break;
	case SYS_fstat:
		call.kind = Kind::Stat;
		byhandle(regs.rdi);
		break;
	case SYS_newfstatat:
#ifdef SYS_statx
	case SYS_statx:
#endif
		// An empty name asks about the handle itself.
		call.kind = Kind::Stat;
		if (peekstring(pid, regs.rsi).empty())
			byhandle(regs.rdi);
		else
			byname(regs.rsi);
		break;
	case SYS_fstatfs:
		call.kind = Kind::StatFs;
		byhandle(regs.rdi);
		break;
	case SYS_statfs:
		call.kind = Kind::StatFs;
		byname(regs.rdi);
		break;
	case SYS_fcntl:
		call.kind = Kind::Control;
		byhandle(regs.rdi);
		call.argument = static_cast<long long>(regs.rsi);
		break;
	case SYS_getdents64:
	case SYS_getdents:
		call.kind = Kind::List;
		byhandle(regs.rdi);
		call.count = regs.rdx;
		break;
	case SYS_rt_sigaction:
		call.kind = Kind::Signal;
		call.argument = static_cast<long long>(regs.rdi);
		break;
	case SYS_getrlimit:
		call.kind = Kind::Limit;
		call.argument = static_cast<long long>(regs.rdi);
		break;
	case SYS_prlimit64:
		call.kind = Kind::Limit;
		call.argument = static_cast<long long>(regs.rsi);
		break;
	default:
		call.kind = Kind::Other;
		break;
	}
	if (call.file.empty() && !every)
		return std::nullopt;
	return call;
}

// Where /proc cannot list a process's handles, the tool looks at every
// handle number below 2^20 (fstat, and musl's fcntl after each that fails):
// two million calls, minutes when each stops for the tracer.  A seccomp
// filter lets those looks at numbers from `first` on, past any handle the
// process can hold, through unseen; every other call stops for the tracer as
// before.  Run in the child, a copy of this process stopped before it runs
// its program: it installs the filter and stops again.
[[noreturn]] void letscanthrough(unsigned long long first)
{
	const unsigned int low = static_cast<unsigned int>(first);
	sock_filter filter[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 9),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fstat, 3, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_newfstatat, 2, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_statx, 1, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, 4),
		// The handle: a number from `first` on, its upper half zero (not AT_FDCWD).
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
		BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, low, 0, 2),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]) + 4),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
	if (syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
		syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program);
	syscall(SYS_kill, syscall(SYS_getpid), SIGSTOP);
	for (;;)
		syscall(SYS_pause);
}

// Whether the process runs under a seccomp filter, as /proc shows it.
bool filtered(pid_t pid)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	for (std::string line; std::getline(status, line);)
		if (line.rfind("Seccomp:", 0) == 0)
			return line.find('2') != std::string::npos;
	return false;
}

// Has the stopped child install the filter of letscanthrough(), past the
// highest handle it holds by 16 (the tool opens a few of its own), and says
// whether it did.  The child goes on from where it stopped.
bool filterscan(pid_t pid)
{
	unsigned long long highest = 0;
	std::error_code error;
	for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
		highest = std::max(highest, std::stoull(entry.path().filename().string()));
	user_regs_struct saved, regs;
	if (ptrace(PTRACE_GETREGS, pid, nullptr, &saved) != 0)
		return false;
	regs = saved;
	regs.rip = reinterpret_cast<unsigned long long>(&letscanthrough);
	regs.rdi = std::max(highest + 16, 64ull);
	unseen = static_cast<long long>(regs.rdi);
	// Below the red zone, aligned as at a function's entry.
	regs.rsp = ((saved.rsp - 4096) & ~15ull) - 8;
	ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
	int status;
	for (int signal = 0;;) {
		ptrace(PTRACE_CONT, pid, nullptr, signal);
		signal = 0;
		if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
			return false;
		if (WSTOPSIG(status) == SIGSTOP)
			break;
		if (WSTOPSIG(status) != SIGTRAP)
			signal = WSTOPSIG(status);
	}
	ptrace(PTRACE_SETREGS, pid, nullptr, &saved);
	return filtered(pid);
}

} // namespace

bool cantrace() { return true; }

EveryCall::EveryCall() { everycall++; }
EveryCall::~EveryCall() { everycall--; }
long long unseenfrom() { return unseen; }

int trace(pid_t pid, const std::string &work, const OnEntry &onentry, const OnExit &onexit,
	  int &injected)
{
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
		return status;
	// With EveryCall, calls are shown from the first on the folder's files
	// on, and the scan of every handle number goes through unseen past
	// those the process can hold: each call stops at its seccomp check, is
	// let go to its return, and the process then runs to its next.
	const bool every = everycall > 0;
	ptrace(PTRACE_SETOPTIONS, pid, nullptr,
	       PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL |
		       (every ? PTRACE_O_TRACESECCOMP | PTRACE_O_TRACECLONE : 0));
	const bool quiet = every && filterscan(pid);
	if (!quiet)
		unseen = -1;
	bool entering = true;
	bool started = false;
	__ptrace_request resume = quiet ? PTRACE_CONT : PTRACE_SYSCALL;
	int signal = 0, index = 0;
	long long serial = 0;
	long long killafter = -1; // the calls still to return before a kill
	std::optional<Call> current;
	Handles known;
	Action action;
	// A word of the process's memory that a cut lowered (its address, 0 for
	// none), put back once the call returns.
	unsigned long long loweredat = 0, lowered = 0;
	for (;;) {
		ptrace(resume, pid, nullptr, signal);
		signal = 0;
		if (!every && waitpid(pid, &status, 0) != pid)
			return -1;
		// The process's other threads (an emulator's) inherit the filter,
		// whose calls would fail where no tracer lets them go: each is
		// traced from its start, and let go at each stop.
		for (pid_t thread; every && (thread = waitpid(-1, &status, __WALL)) != pid;) {
			if (thread == -1)
				return -1;
			if (WIFSTOPPED(status)) {
				const int stop = WSTOPSIG(status);
				const bool own = stop == SIGTRAP || stop == SIGSTOP || status >> 16 != 0;
				ptrace(PTRACE_CONT, thread, nullptr, own ? 0 : stop);
			}
		}
		if (WIFEXITED(status) || WIFSIGNALED(status))
			return status;
		const bool filterstop = quiet && status >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8));
		if (WSTOPSIG(status) != (SIGTRAP | 0x80) && !filterstop) {
			if (WSTOPSIG(status) != SIGTRAP)
				signal = WSTOPSIG(status);
			continue;
		}
		if (quiet) {
			// Stopped by the filter as a call begins, and by PTRACE_SYSCALL
			// as it returns.
			entering = filterstop;
			resume = filterstop ? PTRACE_SYSCALL : PTRACE_CONT;
		}
		user_regs_struct regs;
		ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
		if (!entering) {
			entering = true;
			if (loweredat != 0) {
				ptrace(PTRACE_POKEDATA, pid, loweredat, reinterpret_cast<void *>(lowered));
				loweredat = 0;
			}
			if (current) {
				long long result = static_cast<long long>(regs.rax);
				if (action.effect == Effect::Fail || action.effect == Effect::Return) {
					result = action.effect == Effect::Fail ? -action.error : action.result;
					regs.rax = static_cast<unsigned long long>(result);
					ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
				}
				if (onexit)
					onexit(*current, result);
				current.reset();
			}
			if (killafter >= 0 && killafter-- == 0) {
				kill(pid, SIGKILL);
				injected++;
			}
			continue;
		}
		entering = false;
		serial++;
		current = callon(pid, regs, work, known, every);
		if (current && !started && current->file.empty())
			current.reset();
		if (!current) {
			// Its return matters only to a kill that counts returns.
			if (quiet && killafter < 0)
				resume = PTRACE_CONT;
			continue;
		}
		started = true;
		current->index = index++;
		current->serial = serial;
		action = onentry ? onentry(*current) : Action{};
		// A failed close has still released the handle (so Linux does);
		// other failed calls do not happen, nor do those given a result.
		if ((action.effect == Effect::Fail && current->kind != Kind::Close) ||
		    action.effect == Effect::Return) {
			regs.orig_rax = static_cast<unsigned long long>(-1); // skip the call
			ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
		} else if (action.effect == Effect::Shorten) {
			const unsigned long long cut = action.count != 0 ? action.count : current->count / 2;
			if (cut == 0 || cut >= current->count) {
				action = {};
			} else if (current->number == SYS_writev) {
				// A gathered write ends with the piece that holds the
				// cut, that piece's length lowered until it returns.
				unsigned long long taken = 0, piece = 0;
				while (taken + piecelength(pid, regs, piece) < cut)
					taken += piecelength(pid, regs, piece++);
				loweredat = regs.rsi + 16 * piece + 8;
				lowered = piecelength(pid, regs, piece);
				ptrace(PTRACE_POKEDATA, pid, loweredat, reinterpret_cast<void *>(cut - taken));
				regs.rdx = piece + 1;
				ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
			} else {
				regs.rdx = cut;
				ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
			}
		} else if (action.effect == Effect::Kill) {
			killafter = action.later; // counted once carried out
		}
		if (action.effect != Effect::None && action.effect != Effect::Kill)
			injected++;
	}
}
#else
#include <stdexcept>

bool cantrace() { return false; }

EveryCall::EveryCall() {}
EveryCall::~EveryCall() {}
long long unseenfrom() { return -1; }

int trace(pid_t, const std::string &, const OnEntry &, const OnExit &, int &)
{
	throw std::logic_error("no tracer in this build: it needs an x86-64 host");
}
#endif
