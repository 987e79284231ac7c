// The comparison each x86 processor gets: the tool run under qemu-user on
// processor models with and without AVX2, and with and without the
// system's saving of the wide registers (XSAVE, which shows as OSXSAVE).
// A tool that took the wide loop where the processor or the system lacks
// it dies of an illegal instruction; one that asked the system on a
// processor without XSAVE dies at that question.  Natively on x86 (with
// qemu-user installed), and in the tests of an x86 build under qemu-user.

#include <gtest/gtest.h>

#include "fixture.h"
#include "tables.h"

#include <string>
#include <vector>

namespace {

// The emulator that runs the tool on a processor model of the test's
// choice, or empty where there is none.  Under qemu-user, the test's own
// if it is x86's; natively, qemu-user for this machine's processor, from
// the PATH.
std::string x86emulator()
{
#if defined(CMPCPY_QEMU)
	const std::string emulator = CMPCPY_QEMU;
	const std::string program = emulator.substr(emulator.rfind('/') + 1);
	return program == "qemu-x86_64" || program == "qemu-i386" ? emulator : "";
#elif defined(__x86_64__) || defined(__i386__)
#if defined(__x86_64__)
	const std::string program = "qemu-x86_64";
#else
	const std::string program = "qemu-i386";
#endif
	return onpath(program);
#else
	return "";
#endif
}

// A processor model, as qemu's -cpu names it.  Models of real processors
// also drop the features that qemu's emulator does not have, which it would
// warn of on standard error.
struct ProcessorCase {
	const char *name;
	std::string cpu;
};

class Processors : public Cmpcpy, public ::testing::WithParamInterface<ProcessorCase> {};

TEST_P(Processors, CompareRight)
{
	const ProcessorCase &c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "a tool built with the sanitizers does not run under qemu-user";
#endif
	const std::string emulator = x86emulator();
	if (emulator.empty())
		GTEST_SKIP() << "the processor chooses the comparison on x86 alone, and it needs "
				"qemu-user for x86 (qemu-x86_64, qemu-i386)";
	std::string cpu = c.cpu;
	// A 64-bit model under the 32-bit emulator: without its 64-bit features.
	if (emulator.size() >= 9 && emulator.compare(emulator.size() - 9, 9, "qemu-i386") == 0)
		cpu += ",-lm,-syscall";
	const RunOptions options{.launcher = {emulator, "-cpu", cpu, CMPCPY_BINARY}};
	// Blocks of the same size are compared, up to the third, where they differ.
	const std::string src = randombytes(2000, 21);
	put("src", src);

	for (const auto &[dest, out] : {std::pair<std::string, std::string>{src, ""},
					{flipped(src, 1500), updated("dest")}}) {
		SCOPED_TRACE(out.empty() ? "equal" : "differing in the third block");
		Stamp before = putold("dest", dest);

		Result r = run({"src", "dest"}, options);

		EXPECT_EQ(r.status, 0) << streams(r);
		EXPECT_EQ(r.out, out);
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(get("dest") == src) << "destination is not an exact copy";
		EXPECT_TRUE(get("src") == src) << "source changed";
		if (out.empty()) {
			expectuntouched(before, stamp("dest"));
		}
	}
}

INSTANTIATE_TEST_SUITE_P(
	Table, Processors,
	::testing::Values(
		// No AVX, no XSAVE (2010).
		ProcessorCase{"WithoutAvx", "Westmere"},
		// AVX, but the system does not save the wide registers: the
		// question to the system faults.
		ProcessorCase{"AvxWithoutXsave", "SandyBridge,-xsave,-x2apic,-tsc-deadline"},
		ProcessorCase{"Avx2WithoutXsave", "max,-xsave"},
		ProcessorCase{"AvxWithoutAvx2", "max,-avx2"},
		// AVX2 shown, but not AVX, nor AVX's registers in XCR0.
		ProcessorCase{"Avx2WithoutAvx", "max,-avx"},
		// The wide loop (2013).
		ProcessorCase{"Avx2", "Haswell-noTSX,-pcid,-x2apic,-tsc-deadline,-invpcid"}),
	casename);

} // namespace
