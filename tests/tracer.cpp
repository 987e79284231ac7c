#include "tracer.h"

#ifdef CMPCPY_TRACE
#include "proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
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
// for a file elsewhere) and the flags it was opened with.
struct Handle {
	std::string file;
	int flags = 0;
};

// The handles looked up since the process last made a call that may change
// them: a run of reads and writes, a byte at a time, looks each up once.
using Handles = std::map<unsigned long long, Handle>;

// The call beginning at these registers, when it is one on a file of the
// work folder.  Each C library has its own calls: musl opens with open,
// asks fstat and writes its standard output with writev, glibc opens with
// openat and asks newfstatat or statx.
std::optional<Call> callon(pid_t pid, const user_regs_struct &regs, const std::string &work,
			   Handles &known)
{
	Call call;
	call.number = static_cast<long long>(regs.orig_rax);
	if (call.number != SYS_read && call.number != SYS_write)
		known.clear();
	auto byhandle = [&](unsigned long long fd) {
		auto found = known.find(fd);
		if (found == known.end()) {
			Handle handle;
			std::string target = fdtarget(pid, fd);
			if (target.rfind(work + "/", 0) == 0) {
				handle.file = target.substr(work.size() + 1);
				handle.flags = fdflags(pid, fd);
			}
			found = known.emplace(fd, handle).first;
		}
		if (!found->second.file.empty()) {
			call.file = found->second.file;
			call.flags = found->second.flags;
			call.handle = static_cast<long long>(fd);
		}
	};
	auto byname = [&](unsigned long long address) {
		call.file = workname(work, peekstring(pid, address));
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
		break;
	case SYS_truncate:
		call.kind = Kind::Truncate;
		byname(regs.rdi);
		break;
	case SYS_fstat:
		call.kind = Kind::Stat;
		byhandle(regs.rdi);
		break;
	case SYS_fstatfs:
		// A look at the file system a handle's file is on.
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
	default:
		return std::nullopt;
	}
	if (call.file.empty())
		return std::nullopt;
	return call;
}

} // namespace

bool cantrace() { return true; }

int trace(pid_t pid, const std::string &work, const OnEntry &onentry, const OnExit &onexit,
	  int &injected)
{
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
		return status;
	ptrace(PTRACE_SETOPTIONS, pid, nullptr,
	       PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
	bool entering = true;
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
		ptrace(PTRACE_SYSCALL, pid, nullptr, signal);
		signal = 0;
		if (waitpid(pid, &status, 0) != pid)
			return -1;
		if (WIFEXITED(status) || WIFSIGNALED(status))
			return status;
		if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
			if (WSTOPSIG(status) != SIGTRAP)
				signal = WSTOPSIG(status);
			continue;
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
		current = callon(pid, regs, work, known);
		if (!current)
			continue;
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

int trace(pid_t, const std::string &, const OnEntry &, const OnExit &, int &)
{
	throw std::logic_error("no tracer in this build: it needs an x86-64 host");
}
#endif
