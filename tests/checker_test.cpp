// The checkers on small fixtures: main of the three-line source (unroll
// count 3, trip count 5592405) as gcc and clang give it unoptimised, the
// same with one line changed to plant one fault, and the counts a run of it
// leaves with one count changed.

#include "binary.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace {

// The loop is entered by a jump to the test at 1d, below the body. i is at -0x4 and j at -0x8, and
// the bound 0x555554 is 5592404, one less than the trip count, to go with jle. The tabs and the
// final blank line are part of the format that parse_main reads.
const std::string gcc = "0000000000000000 <main>:\n"
                        "   0:\t55                  \tpush   %rbp\n"
                        "   1:\t48 89 e5            \tmov    %rsp,%rbp\n"
                        "   4:\tc7 45 fc 00 00 00 00\tmovl   $0x0,-0x4(%rbp)\n"
                        "   b:\teb 10               \tjmp    1d <main+0x1d>\n"
                        "   d:\t83 45 f8 01         \taddl   $0x1,-0x8(%rbp)\n"
                        "  11:\t83 45 f8 01         \taddl   $0x1,-0x8(%rbp)\n"
                        "  15:\t83 45 f8 01         \taddl   $0x1,-0x8(%rbp)\n"
                        "  19:\t83 45 fc 01         \taddl   $0x1,-0x4(%rbp)\n"
                        "  1d:\t81 7d fc 54 55 55 00\tcmpl   $0x555554,-0x4(%rbp)\n"
                        "  24:\t7e e7               \tjle    d <main+0xd>\n"
                        "  26:\tb8 00 00 00 00      \tmov    $0x0,%eax\n"
                        "  2b:\t5d                  \tpop    %rbp\n"
                        "  2c:\tc3                  \tret\n"
                        "\n";

// Here the test stands above the body, with the full trip count 0x555555 and jge to leave, and jmp
// leads back to it. i is at -0x8 and j at -0xc. The zero stored at -0x4 is main's return value, so
// the check for the counter's start has to look at the slot and not just at the constant.
const std::string clang = "0000000000000000 <main>:\n"
                          "   0:\t55                  \tpush   %rbp\n"
                          "   1:\t48 89 e5            \tmov    %rsp,%rbp\n"
                          "   4:\tc7 45 fc 00 00 00 00\tmovl   $0x0,-0x4(%rbp)\n"
                          "   b:\tc7 45 f8 00 00 00 00\tmovl   $0x0,-0x8(%rbp)\n"
                          "  12:\t81 7d f8 55 55 55 00\tcmpl   $0x555555,-0x8(%rbp)\n"
                          "  19:\t0f 8d 29 00 00 00   \tjge    48 <main+0x48>\n"
                          "  1f:\t8b 45 f4            \tmov    -0xc(%rbp),%eax\n"
                          "  22:\t83 c0 01            \tadd    $0x1,%eax\n"
                          "  25:\t89 45 f4            \tmov    %eax,-0xc(%rbp)\n"
                          "  28:\t8b 45 f4            \tmov    -0xc(%rbp),%eax\n"
                          "  2b:\t83 c0 01            \tadd    $0x1,%eax\n"
                          "  2e:\t89 45 f4            \tmov    %eax,-0xc(%rbp)\n"
                          "  31:\t8b 45 f4            \tmov    -0xc(%rbp),%eax\n"
                          "  34:\t83 c0 01            \tadd    $0x1,%eax\n"
                          "  37:\t89 45 f4            \tmov    %eax,-0xc(%rbp)\n"
                          "  3a:\t8b 45 f8            \tmov    -0x8(%rbp),%eax\n"
                          "  3d:\t83 c0 01            \tadd    $0x1,%eax\n"
                          "  40:\t89 45 f8            \tmov    %eax,-0x8(%rbp)\n"
                          "  43:\te9 ca ff ff ff      \tjmp    12 <main+0x12>\n"
                          "  48:\t8b 45 fc            \tmov    -0x4(%rbp),%eax\n"
                          "  4b:\t5d                  \tpop    %rbp\n"
                          "  4c:\tc3                  \tret\n"
                          "\n";

// No fault when `part` is empty; otherwise a reason that says `part`.
void expect_fault(const std::string &fault, const std::string &part)
{
    // The empty case needs its own comparison, because searching for an empty string succeeds in
    // any text and would let a fault pass.
    if (part.empty())
        EXPECT_EQ(fault, "");
    else
        EXPECT_NE(fault.find(part), std::string::npos) << "the reason given: \"" << fault << '"';
}

// One row is a base listing with at most one piece of text exchanged. An empty replacement deletes
// the line, and a replacement may hold more than one line.
struct Listing {
    const char *name;
    const std::string *base;
    std::string line;        // a line of the base listing, or "" for none
    std::string replacement; // what stands there instead
    long unroll;
    std::string fault;       // part of the reason given, or "" for none
};

// GoogleTest finds this overload through the namespace of Listing, so the two must stay together.
// It prints the row's name instead of the object's bytes.
void PrintTo(const Listing &l, std::ostream *os) { *os << l.name; }

// shape_fault reports only the first fault it meets, so each planted change must pass all earlier
// checks to reach the one it is meant for. Addresses need not add up after a change: the inserted
// nop leaves a 4-byte instruction at 12 followed by one at 15, which is harmless because
// parse_main takes address and size as printed.
const Listing listings[] = {
    {"GccsUnoptimisedMain", &gcc, "", "", 3, ""},
    {"ClangsUnoptimisedMain", &clang, "", "", 3, ""},
    {"HeldToAnotherUnrollCount", &gcc, "", "", 4, "3 updates of one stack slot, not 4"},
    {"TwoIncrementsFolded",
     &gcc, "  15:\t83 45 f8 01         \taddl   $0x1,-0x8(%rbp)\n",
     "  15:\t83 45 f8 02         \taddl   $0x2,-0x8(%rbp)\n", 3, "2 updates of one stack slot, not 3"},
    {"JKeptInARegisterBetweenIncrements",
     &clang, "  28:\t8b 45 f4            \tmov    -0xc(%rbp),%eax\n", "", 3, "2 updates of one stack slot, not 3"},
    {"AnInstructionWithinTheBody",
     &gcc, "  11:\t83 45 f8 01         \taddl   $0x1,-0x8(%rbp)\n",
     "  11:\t90                  \tnop\n  12:\t83 45 f8 01         \taddl   $0x1,-0x8(%rbp)\n", 3,
     "the loop body is broken at 11: nop"},
    {"AnIncrementUnlikeTheOthers",
     &gcc, "  11:\t83 45 f8 01         \taddl   $0x1,-0x8(%rbp)\n",
     "  11:\t83 85 f8 ff ff ff 01\taddl   $0x1,-0x8(%rbp)\n", 3, "increment 1 differs from the first"},
    {"ACall",
     &gcc, "  26:\tb8 00 00 00 00      \tmov    $0x0,%eax\n",
     "  26:\te8 00 00 00 00      \tcall   2b <main+0x2b>\n", 3, "main calls out"},
    {"JReadAfterTheLoop",
     &gcc, "  26:\tb8 00 00 00 00      \tmov    $0x0,%eax\n",
     "  26:\t8b 45 f8            \tmov    -0x8(%rbp),%eax\n", 3, "j is used outside the loop body"},
    {"NoStepBehindTheBody",
     &gcc, "  19:\t83 45 fc 01         \taddl   $0x1,-0x4(%rbp)\n",
     "  19:\t83 45 fc 02         \taddl   $0x2,-0x4(%rbp)\n", 3, "does not run into the step of the pass counter"},
    {"APassCounterStartingAtOne",
     &gcc, "   4:\tc7 45 fc 00 00 00 00\tmovl   $0x0,-0x4(%rbp)\n",
     "   4:\tc7 45 fc 01 00 00 00\tmovl   $0x1,-0x4(%rbp)\n", 3, "not set to 0 exactly once"},
    {"ABoundOfTheTripCountWithLessOrEqual",
     &gcc, "  1d:\t81 7d fc 54 55 55 00\tcmpl   $0x555554,-0x4(%rbp)\n",
     "  1d:\t81 7d fc 55 55 55 00\tcmpl   $0x555555,-0x4(%rbp)\n", 3, "compares with 5592405 and branches by jle"},
    {"AnUnsignedLoopTest",
     &gcc, "  24:\t7e e7               \tjle    d <main+0xd>\n",
     "  24:\t76 e7               \tjbe    d <main+0xd>\n", 3, "branches by jbe"},
    {"ALoopTestOnAnotherSlot",
     &clang, "  12:\t81 7d f8 55 55 55 00\tcmpl   $0x555555,-0x8(%rbp)\n",
     "  12:\t81 7d fc 55 55 55 00\tcmpl   $0x555555,-0x4(%rbp)\n", 3, "does not compare the pass counter"},
    {"ABranchIntoTheBody",
     &gcc, "  24:\t7e e7               \tjle    d <main+0xd>\n",
     "  24:\t7e eb               \tjle    11 <main+0x11>\n", 3, "a branch leads into the loop body"},
    {"NoBranchBack",
     &gcc, "  24:\t7e e7               \tjle    d <main+0xd>\n",
     "  24:\t7e 00               \tjle    26 <main+0x26>\n", 3, "0 branches back, not one"},
    {"AThirdBranch",
     &gcc, "  26:\tb8 00 00 00 00      \tmov    $0x0,%eax\n",
     "  26:\teb 03               \tjmp    2b <main+0x2b>\n", 3, "3 branches, not the two"},
};

class ShapeChecker : public testing::TestWithParam<Listing> {};

TEST_P(ShapeChecker, GivesTheFaultOfTheListing)
{
    const Listing &l = GetParam();
    std::string text = *l.base;
    if (!l.line.empty()) {
        // Only the first occurrence is replaced. The assertion gives a clear message when a row no
        // longer matches its listing, where replace would throw an out-of-range exception.
        std::size_t at = text.find(l.line);
        ASSERT_NE(at, std::string::npos) << "the fixture line is not in the listing";
        text.replace(at, l.line.size(), l.replacement);
    }
    // 5592405 is 16777216 / 3 rounded down, the trip count that belongs to an unroll count of 3.
    // It stays fixed even in the row that asks for 4 increments.
    expect_fault(shape_fault(parse_main(text), l.unroll, 5592405), l.fault);
}

INSTANTIATE_TEST_SUITE_P(Listings, ShapeChecker, testing::ValuesIn(listings),
                         RowName());

// The parameterised tests above are registered as Listings/ShapeChecker, so this plain test can
// use the same name without a clash.
TEST(ShapeChecker, MeasuresTheBody)
{
    Body body;
    ASSERT_EQ(shape_fault(parse_main(clang), 3, 5592405, &body), "");
    // Six instructions precede the body: push, mov, two movl, cmpl and jge. Three increments of
    // three instructions follow, so the body covers indices 6 to 14 and its end is 15.
    EXPECT_EQ(body.first, 6u);
    EXPECT_EQ(body.end, 15u);
    EXPECT_EQ(body.per_increment, 3u);
    // Each load, add and store takes 3 bytes, which makes 9 per increment and 27 for three.
    EXPECT_EQ(body.bytes, 27u);
}

// The passes of one whole run, 16777216 / 3 rounded down.
constexpr std::uint64_t T = 5592405;

// How often each instruction of the gcc listing runs in one whole run.
const std::map<std::uint64_t, std::uint64_t> gcc_runs = {
    {0x0, 1},  {0x1, 1},  {0x4, 1},      {0xb, 1},      {0xd, T},  {0x11, T},  {0x15, T},
    {0x19, T}, {0x1d, T + 1}, {0x24, T + 1}, {0x26, 1}, {0x2b, 1}, {0x2c, 1},
};

// The test at 12 and 19 runs once more than the body, since the last test is the one that leaves.
// The body, the step and the jump back run T times, and the entry and exit code once.
const std::map<std::uint64_t, std::uint64_t> clang_runs = {
    {0x0, 1},  {0x1, 1},  {0x4, 1},  {0xb, 1},  {0x12, T + 1}, {0x19, T + 1}, {0x1f, T}, {0x22, T},
    {0x25, T}, {0x28, T}, {0x2b, T}, {0x2e, T}, {0x31, T},     {0x34, T},     {0x37, T}, {0x3a, T},
    {0x3d, T}, {0x40, T}, {0x43, T}, {0x48, 1}, {0x4b, 1},     {0x4c, 1},
};

// One row combines a listing, the counts of a faultless run of it, and the counts to change.
// `unroll` and `trips` are what the run is held to, so a row can also keep the counts and ask for
// the wrong numbers.
struct Counts {
    const char *name;
    const std::string *listing;
    const std::map<std::uint64_t, std::uint64_t> *runs;
    std::map<std::uint64_t, std::uint64_t> changed; // counts that differ from the run's
    long unroll;
    long trips;
    std::string fault; // part of the reason given, or "" for none
};

void PrintTo(const Counts &c, std::ostream *os) { *os << c.name; }

// The skipped store at 2e shows why whole increments are checked: the load before it still ran T
// times, so a total taken from first instructions would look right. Three increments over 5592405
// passes make 16777215, short of the 22369620 that a count of 4 asks for. With 9 * T compares,
// loop control comes to 11 * T + 8, above the limit of 8 * T + 16.
const Counts runs[] = {
    {"AGccRun", &gcc, &gcc_runs, {}, 3, T, ""},
    {"AClangRun", &clang, &clang_runs, {}, 3, T, ""},
    {"MainEnteredTwice", &gcc, &gcc_runs, {{0x0, 2}}, 3, T, "entered 2 times, not once"},
    {"AnIncrementSkippedInOnePass", &gcc, &gcc_runs, {{0x11, T - 1}}, 3, T, "an increment ran 5592404 times"},
    {"PartOfAnIncrementSkipped", &clang, &clang_runs, {{0x2e, T - 1}}, 3, T, "an increment ran 5592404 times"},
    {"HeldToAnotherTripCount", &gcc, &gcc_runs, {}, 3, T + 1, "an increment ran 5592405 times"},
    {"HeldToAnotherUnrollCount", &gcc, &gcc_runs, {}, 4, T, "ran 16777215 increments, not 5592405 x 4"},
    {"TooMuchLoopControl", &gcc, &gcc_runs, {{0x1d, 9 * T}}, 3, T, "instructions of loop control"},
};

class WorkChecker : public testing::TestWithParam<Counts> {};

TEST_P(WorkChecker, GivesTheFaultOfTheCounts)
{
    const Counts &c = GetParam();
    // The counts are copied before the change, because rows share the same base map and must not
    // see each other's edits.
    std::map<std::uint64_t, std::uint64_t> counts = *c.runs;
    for (const auto &[address, count] : c.changed)
        counts[address] = count;
    expect_fault(work_fault(parse_main(*c.listing), counts, c.unroll, c.trips), c.fault);
}

INSTANTIATE_TEST_SUITE_P(Counts, WorkChecker, testing::ValuesIn(runs),
                         RowName());

} // namespace
