// The plainest form of the equal-file comparison: one 512-byte read on each
// side and one comparison per block, nothing else.  Exits 0 when equal.
#include <string.h>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
	char srcblock[512], destblock[512];

	if (argc < 3)
		return 2;
	int srcfd = open(argv[1], O_RDONLY);
	int destfd = open(argv[2], O_RDONLY);
	for (;;) {
		ssize_t srccount = read(srcfd, srcblock, sizeof srcblock);
		ssize_t destcount = read(destfd, destblock, sizeof destblock);
		if (srccount != destcount || srccount < 0 ||
		    memcmp(srcblock, destblock, (size_t)srccount) != 0)
			return 1;
		if (srccount == 0)
			return 0;
	}
}
