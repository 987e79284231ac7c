/*
 * SAMENAME NAME1 NAME2: opens both names for reading through the DOS host
 * layer and prints the canonical name it keeps for each handle, one per
 * line; the status is 0 when the two are one file by that name, 1 when not,
 * 2 when a name does not open.  The tests run it to see what the tool's
 * identity check sees, which has no other outward sign: two names of one
 * file compare equal anyway.
 */

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <truename.h>

int main(int argc, char *argv[])
{
	if (argc < 3)
		return 2;
	int first = open(argv[1], O_RDONLY);
	int second = open(argv[2], O_RDONLY);
	if (first == -1 || second == -1)
		return 2;
	const char *firstname = truename(first);
	const char *secondname = truename(second);
	printf("%s\n", firstname ? firstname : "(none)");
	printf("%s\n", secondname ? secondname : "(none)");
	return firstname && secondname && strcmp(firstname, secondname) == 0 ? 0 : 1;
}
