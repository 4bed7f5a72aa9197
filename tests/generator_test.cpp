// purlwind seen from outside: the text it leaves, the arguments it refuses,
// the failures it reports.

#include "support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Compared with the program's error output character by character, so a change of wording there
// has to be made here too.
const std::string usage = "purlwind: usage: purlwind unroll-count\n";

// The reason comes first and the usage line after it, in the order in which the program writes
// them.
std::string refused(const std::string &argument)
{
    return "purlwind: bad unroll count '" + argument
           + "': a non-zero decimal integer from -2147483648 to 2147483647 is needed\n" + usage;
}

// The generated text, given its loop bound as written and its number of body lines.
std::string source(const std::string &bound, long body_lines)
{
    std::string text = "int main() {\n\tint i, j, unroll;\n\tfor (i = 0; i < " + bound + "; i++) {\n";
    // A body line is 7 bytes: two tabs, four characters and a newline. At 16777216 lines that is
    // 112 MiB, so reserving once avoids repeated growth and copying.
    text.reserve(text.size() + 7 * body_lines + 5);
    for (long line = 0; line < body_lines; ++line)
        text += "\t\tj++;\n";
    return text + "\t}\n}\n";
}

// GoogleTest builds a new fixture object for each test, so each one has its own directory and sees
// no tamsel.c from another.
class Generator : public testing::Test {
protected:
    // The arguments are taken by value, since the program's path is put in front of them.
    Outcome purlwind(std::vector<std::string> args)
    {
        args.insert(args.begin(), PURLWIND);
        return run(args, dir.path());
    }
    std::string output() const { return dir / "tamsel.c"; }
    // symlink_status does not follow links, so even a link that leads nowhere counts as something
    // left behind.
    bool output_exists() const { return std::filesystem::exists(std::filesystem::symlink_status(output())); }

    TempDir dir;
};

// 16777216 / -1 is -16777216, and a negative count writes no body lines, so the loop stays empty.
const char *const minus_one_text = "int main() {\n"
                                  "\tint i, j, unroll;\n"
                                  "\tfor (i = 0; i < -16777216; i++) {\n"
                                  "\t}\n"
                                  "}\n";

struct Literal {
    const char *name;
    const char *argument;
    const char *text;
};

void PrintTo(const Literal &l, std::ostream *os) { *os << l.name; }

// Whole files are spelled out here instead of being built by source(), so a mistake in that helper
// cannot hide the same mistake in the program.
const Literal literals[] = {
    {"One", "1",
     "int main() {\n"
     "\tint i, j, unroll;\n"
     "\tfor (i = 0; i < 16777216; i++) {\n"
     "\t\tj++;\n"
     "\t}\n"
     "}\n"},
    {"Three", "3",
     "int main() {\n"
     "\tint i, j, unroll;\n"
     "\tfor (i = 0; i < 5592405; i++) {\n"
     "\t\tj++;\n"
     "\t\tj++;\n"
     "\t\tj++;\n"
     "\t}\n"
     "}\n"},
    {"MinusOne", "-1", minus_one_text},
    {"TheMostNegative", "-2147483648",
     "int main() {\n"
     "\tint i, j, unroll;\n"
     "\tfor (i = 0; i < 0; i++) {\n"
     "\t}\n"
     "}\n"},
};

// The parameter comes in through WithParamInterface because Generator already derives from
// testing::Test.
class LiteralText : public Generator, public testing::WithParamInterface<Literal> {};

TEST_P(LiteralText, IsExactlyThis)
{
    Outcome r = purlwind({GetParam().argument});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(output()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Counts, LiteralText, testing::ValuesIn(literals),
                         RowName());

// The size follows from the parts: 63 bytes of fixed text, the digits and sign of the bound, and 7
// for each body line. For 3 that is 63 + 7 + 21 = 91. The file has five lines besides the body.
struct Count {
    const char *name;
    const char *argument;
    const char *bound;
    long body_lines;
    long file_lines;
    long file_bytes;
};

// Division truncates towards zero, so counts beyond 16777216 in either direction give a bound of
// 0. Above it the body is still written in full; below it there is none.
const Count counts[] = {
    {"OneGivesTheEightDigitBound", "1", "16777216", 1, 6, 78},
    {"ThreeDropsTheRemainder", "3", "5592405", 3, 8, 91},
    {"NorrowsCount", "131072", "128", 131072, 131077, 917570},
    {"VeskelsCount", "65536", "256", 65536, 65541, 458818},
    {"TwoToThe24GivesOnePass", "16777216", "1", 16777216, 16777221, 117440576},
    {"AboveTwoToThe24KeepsEveryLineWithBoundZero", "16777217", "0", 16777217, 16777222, 117440583},
    {"MinusOneGivesTheLongestBound", "-1", "-16777216", 0, 5, 72},
    {"MinusTwoToThe24GivesBoundMinusOne", "-16777216", "-1", 0, 5, 65},
    {"BelowMinusTwoToThe24GivesBoundZero", "-16777217", "0", 0, 5, 64},
    {"TheMostNegativeGivesTheSmallestFile", "-2147483648", "0", 0, 5, 64},
    // Read as atoi reads it.
    {"LeadingWhiteSpaceIsSkipped", " \t\n2", "8388608", 2, 7, 84},
    {"APlusSignIsAccepted", "+2", "8388608", 2, 7, 84},
    {"TrailingCharactersAreIgnored", "2abc", "8388608", 2, 7, 84},
    {"ADecimalPointEndsTheNumber", "2.9", "8388608", 2, 7, 84},
    {"ALeadingZeroIsStillDecimal", "010", "1677721", 10, 15, 140},
    {"ANegativeNumberBeforeOtherCharacters", "-3x", "-5592405", 0, 5, 71},
};

void PrintTo(const Count &c, std::ostream *os) { *os << c.name; }

class GeneratedText : public Generator, public testing::WithParamInterface<Count> {};

TEST_P(GeneratedText, IsExactAndTheRunSilent)
{
    const Count &c = GetParam();
    Outcome r = purlwind({c.argument});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    std::string text = read_file(output());
    // Size and line count are checked against literal numbers, independently of the text that
    // source() builds.
    EXPECT_EQ(static_cast<long>(text.size()), c.file_bytes);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.file_lines);
    std::string wrong = difference(text, source(c.bound, c.body_lines));
    EXPECT_TRUE(wrong.empty()) << wrong;
}

INSTANTIATE_TEST_SUITE_P(Counts, GeneratedText, testing::ValuesIn(counts),
                         RowName());

TEST_F(Generator, ASecondRunReplacesTheFirstWhole)
{
    ASSERT_EQ(purlwind({"131072"}).status, 0);
    ASSERT_EQ(purlwind({"65536"}).status, 0);
    std::string text = read_file(output());
    EXPECT_EQ(text.size(), 458818u);
    std::string wrong = difference(text, source("256", 65536));
    EXPECT_TRUE(wrong.empty()) << wrong;
}

// The earlier file has 1048576 bytes and the new text 72, so leftovers would show if the file were
// overwritten without being cut.
TEST_F(Generator, ALongerEarlierFileIsCutToTheNewText)
{
    write_file(output(), std::string(1 << 20, 'x'));
    ASSERT_EQ(purlwind({"-1"}).status, 0);
    EXPECT_EQ(read_file(output()), minus_one_text);
}

TEST_F(Generator, TheNewFileFollowsTheFileCreationMask)
{
    // The mask is inherited by the child process. It belongs to the whole test process, so it is
    // put back before the first assertion can leave the test.
    mode_t saved = umask(027);
    Outcome r = purlwind({"1"});
    umask(saved);
    ASSERT_EQ(r.status, 0);
    struct stat st {};
    ASSERT_EQ(stat(output().c_str(), &st), 0);
    // fopen creates files with mode 0666, and the mask 027 takes away group write and all access
    // for others, leaving 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Generator, MemoryStaysFlatInTheUnrollCount)
{
    // Against the smallest run rather than a fixed figure, which depends on
    // the libraries loaded: holding the text of 16777216 lines would cost 112 MiB.
    Outcome small = purlwind({"1"});
    Outcome large = purlwind({"16777216"});
    ASSERT_EQ(small.status, 0);
    ASSERT_EQ(large.status, 0);
    RecordProperty("peak_kib_at_1", std::to_string(small.peak_kib));
    RecordProperty("peak_kib_at_16777216", std::to_string(large.peak_kib));
    // The margin is 1 MiB, far less than the text of the larger run, so buffering the whole output
    // would fail here.
    EXPECT_LT(large.peak_kib, small.peak_kib + 1024)
        << "peak " << small.peak_kib << " KiB at 1, " << large.peak_kib << " KiB at 16777216";
}

struct Refusal {
    const char *name;
    std::vector<std::string> args;
    std::string message;
};

// "0x10" is read in base 10 as 0 and stops at the x; "+ 2" converts nothing and also gives 0.
// 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits. The twenty digits exceed 64 bits
// too, so strtol itself reports the range error.
const Refusal refusals[] = {
    {"NoArgument", {}, usage},
    {"TwoArguments", {"131072", "65536"}, usage},
    {"Zero", {"0"}, refused("0")},
    {"MinusZero", {"-0"}, refused("-0")},
    {"EmptyArgument", {""}, refused("")},
    {"AWord", {"ten"}, refused("ten")},
    {"AnOption", {"--help"}, refused("--help")},
    {"Hexadecimal", {"0x10"}, refused("0x10")},
    {"ASignBeforeABlank", {"+ 2"}, refused("+ 2")},
    {"JustAbove32Bits", {"2147483648"}, refused("2147483648")},
    {"JustBelow32Bits", {"-2147483649"}, refused("-2147483649")},
    {"WouldWrapToOne", {"4294967297"}, refused("4294967297")},
    {"TwentyDigits", {"12345678901234567890"}, refused("12345678901234567890")},
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

// The flag tells whether an earlier tamsel.c exists; each refusal is tried both ways.
class RefusedRun : public Generator, public testing::WithParamInterface<std::tuple<Refusal, bool>> {};

TEST_P(RefusedRun, ExitsTwoWithAMessageAndLeavesTheFileAlone)
{
    const auto &[refusal, earlier_file] = GetParam();
    // Opening for writing empties a file at once, so this text survives only if the argument is
    // refused before the file is opened.
    const std::string earlier = "an earlier tamsel.c\n";
    if (earlier_file)
        write_file(output(), earlier);

    Outcome r = purlwind(refusal.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal.message);
    if (earlier_file)
        EXPECT_EQ(read_file(output()), earlier);
    else
        EXPECT_FALSE(output_exists());
}

INSTANTIATE_TEST_SUITE_P(Arguments, RefusedRun, testing::Combine(testing::ValuesIn(refusals), testing::Bool()),
                         [](const auto &info) {
                             // The suffix keeps names unique, as each refusal occurs twice. Names
                             // may hold only letters, digits and underscores.
                             return std::string(std::get<0>(info.param).name)
                                    + (std::get<1>(info.param) ? "_KeepsAnEarlierFile" : "_CreatesNoFile");
                         });

struct Failure {
    const char *name;
    bool full_device; // else a directory stands where the file goes
    const char *argument;
    const char *message;
};

// The 78 bytes for a count of 1 fit in the stream's buffer, so the failure shows only at fclose.
// 131072 lines overflow the buffer and fail within the loop. The largest count ends quickly
// because the loop stops at the first failed write.
const Failure failures[] = {
    {"ADirectoryInTheFilesPlace", false, "1", "purlwind: tamsel.c: Is a directory\n"},
    {"AFullDeviceAtTheLastFlush", true, "1", "purlwind: tamsel.c: No space left on device\n"},
    {"AFullDeviceDuringTheBody", true, "131072", "purlwind: tamsel.c: No space left on device\n"},
    // Taken, not refused: the run gets as far as writing.
    {"AFullDeviceUnderTheLargestCount", true, "2147483647", "purlwind: tamsel.c: No space left on device\n"},
};

void PrintTo(const Failure &f, std::ostream *os) { *os << f.name; }

class FailedRun : public Generator, public testing::WithParamInterface<Failure> {};

TEST_P(FailedRun, ExitsOneWithTheSystemsReason)
{
    const Failure &f = GetParam();
    // Opening follows the link, and /dev/full accepts the open but fails each write for lack of
    // space. A directory already fails at the open, so the two cases reach different error paths.
    if (f.full_device)
        std::filesystem::create_symlink("/dev/full", output());
    else
        std::filesystem::create_directory(output());

    Outcome r = purlwind({f.argument});
    // Status 1 is for output that fails, while a refused argument gives 2.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, f.message);
}

INSTANTIATE_TEST_SUITE_P(Output, FailedRun, testing::ValuesIn(failures),
                         RowName());

} // namespace
