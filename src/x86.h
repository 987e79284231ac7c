/*
 * Which comparison of blocks the processor gets: the loop built for its
 * widest vectors, or the architecture's baseline.
 */
#ifndef CMPCPY_X86_H
#define CMPCPY_X86_H

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(__MSDOS__)
/*
 * x86 processors since 2013 (AVX2) take 32 bytes at a step, twice the
 * architecture's baseline: the same loop is built for both, and the
 * processor picks.  A DOS program runs in 16-bit mode and keeps to the
 * plain loop.
 */
#define WIDE __attribute__((target("avx2")))

#include <cpuid.h>

/*
 * The processor is asked itself: the compiler's own check needs a run-time
 * symbol that not every system's libraries have (macOS).  AVX2 counts where
 * the processor has it and the system saves the wide registers when it
 * switches tasks (OSXSAVE, then the SSE and AVX bits of XCR0).
 */
static inline bool haswidewords()
{
	unsigned int eax, ebx, ecx, edx, xcr0, high;

	if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE) || !(ecx & bit_AVX))
		return false;
	/* volatile: moved above the check, it faults where OSXSAVE is off. */
	__asm__ __volatile__("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
	return (xcr0 & 6) == 6 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) &&
	       (ebx & bit_AVX2);
}

/* Asked once per run, as it starts: each block then costs one test. */
static const bool widevectors = haswidewords();
static inline bool widewords() { return widevectors; }
#else
/* One form only, kept out of line: inlined into main, GCC 12 no longer unrolled it. */
#define WIDE __attribute__((noinline))
static inline bool widewords() { return true; }
#endif

#endif
