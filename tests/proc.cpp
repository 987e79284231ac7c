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

std::vector<unsigned long long> waitingcall(pid_t pid)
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

bool waitsinopenforwriting(pid_t pid)
{
	std::vector<unsigned long long> call = waitingcall(pid);
	if (call.size() < 4)
		return false;
#ifdef SYS_open
	if (call[0] == SYS_open)
		return (call[2] & O_ACCMODE) == O_WRONLY;
#endif
	return call[0] == SYS_openat && (call[3] & O_ACCMODE) == O_WRONLY;
}

bool waitsinread(pid_t pid, const std::string &target, unsigned long long count)
{
	std::vector<unsigned long long> call = waitingcall(pid);
	return call.size() >= 4 && call[0] == SYS_read && call[3] == count &&
	       fdtarget(pid, call[1]) == target;
}

bool waitsinwrite(pid_t pid, const std::string &target)
{
	std::vector<unsigned long long> call = waitingcall(pid);
	return call.size() >= 2 && (call[0] == SYS_write || call[0] == SYS_writev) &&
	       fdtarget(pid, call[1]) == target;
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
