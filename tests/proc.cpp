#include "proc.h"

#include "fixture.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

std::string fdtarget(pid_t pid, unsigned long long fd)
{
	return linktarget("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
}

int fdflags(pid_t pid, unsigned long long fd)
{
	std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
	std::string key;
	while (info >> key)
		if (key == "flags:") {
			int flags = 0;
			info >> std::oct >> flags;
			return flags;
		}
	return -1;
}

bool ended(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string text;
	std::getline(stat, text);
	size_t name = text.rfind(')');
	return name == std::string::npos || name + 2 >= text.size() || text[name + 2] == 'Z' ||
	       text[name + 2] == 'X';
}

namespace {

// What /proc/PID/status tells of a process's sleep: its state, and how often
// it has left the processor, by its own call and by preemption.
struct Sleep {
	char state = 0;
	long long voluntary = -1, involuntary = -1;
	bool operator==(const Sleep &) const = default;
};

Sleep sleepof(pid_t pid)
{
	std::ifstream info("/proc/" + std::to_string(pid) + "/status");
	Sleep sleep;
	std::string key;
	while (info >> key) {
		if (key == "State:")
			info >> sleep.state;
		else if (key == "voluntary_ctxt_switches:")
			info >> sleep.voluntary;
		else if (key == "nonvoluntary_ctxt_switches:")
			info >> sleep.involuntary;
		info.ignore(4096, '\n');
	}
	return sleep;
}

// The system call the process is stopped in, as its number and arguments;
// empty while it runs.  The kernel shows them for a process off the
// processor, and so also for one preempted in a call or woken and not yet
// run again.
std::vector<unsigned long long> stoppedcall(pid_t pid)
{
	std::ifstream info("/proc/" + std::to_string(pid) + "/syscall");
	std::vector<unsigned long long> fields;
	std::string word;
	while (info >> word) {
		if (word == "running")
			return {};
		fields.push_back(std::stoull(word, nullptr, 0));
	}
	return fields;
}

// Whether the process sleeps (state S) in a system call that `is` takes for
// the awaited one, and slept on through the whole look: the same state and
// the same counts of switches before and after, so it neither ran nor was
// woken in between.  A process preempted in the call, or woken by an event
// and not yet run, is not asleep in it.
bool sleepsin(pid_t pid, const std::function<bool(const std::vector<unsigned long long> &)> &is)
{
	const Sleep before = sleepof(pid);
	if (before.state != 'S')
		return false;
	const std::vector<unsigned long long> call = stoppedcall(pid);
	return !call.empty() && is(call) && sleepof(pid) == before;
}

// The kernel function the process sleeps in, as /proc names it.
std::string sleepsat(pid_t pid)
{
	std::ifstream info("/proc/" + std::to_string(pid) + "/wchan");
	std::string name;
	info >> name;
	return name;
}

} // namespace

bool waitsinopenforwriting(pid_t pid)
{
	return sleepsin(pid, [&](const std::vector<unsigned long long> &call) {
		bool forwriting = false;
		if (call.size() >= 4) {
#ifdef SYS_open
			if (call[0] == SYS_open)
				forwriting = (call[2] & O_ACCMODE) == O_WRONLY;
#endif
			if (call[0] == SYS_openat)
				forwriting = (call[3] & O_ACCMODE) == O_WRONLY;
		}
		// An open sleeps on its way too, while a file system in user space
		// answers the lookup: only the FIFO's own wait is for a reader.
		const std::string at = forwriting ? sleepsat(pid) : "";
		return at == "wait_for_partner" || at == "fifo_open";
	});
}

bool waitsinread(pid_t pid, const std::string &target, unsigned long long count)
{
	return sleepsin(pid, [&](const std::vector<unsigned long long> &call) {
		return call.size() >= 4 && call[0] == SYS_read && call[3] == count &&
		       fdtarget(pid, call[1]) == target;
	});
}

bool waitsinwrite(pid_t pid, const std::string &target)
{
	return sleepsin(pid, [&](const std::vector<unsigned long long> &call) {
		return call.size() >= 2 && (call[0] == SYS_write || call[0] == SYS_writev) &&
		       fdtarget(pid, call[1]) == target;
	});
}

bool waituntil(pid_t pid, const std::function<bool()> &ready)
{
	for (int tries = 0; tries < 120000; tries++) {
		if (ready())
			return true;
		if (ended(pid))
			return ready();
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	throw std::runtime_error("the tool neither ended nor came to the awaited state");
}
