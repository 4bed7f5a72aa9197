// norrow and veskel as built: the shape of main's code, the work a run does,
// what the program files carry, and how the programs run. Every check is also
// shown rejecting veskel's source built the wrong way.

#include "binary.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Build {
    const char *name;
    const char *path;
    long unroll;
    long trips;
    bool sound; // built as an instance must be
};

void PrintTo(const Build &b, std::ostream *os) { *os << b.name; }

const Build norrow{"Norrow", NORROW, 131072, 128, true};
const Build veskel{"Veskel", VESKEL, 65536, 256, true};
// veskel's own source, optimised, with debugging information, one library
// more and main made local.
const Build misbuilt{"MisbuiltVeskel", VESKEL_MISBUILT, 65536, 256, false};
// A sound program held to another row's counts.
const Build veskel_as_norrow{"VeskelHeldToNorrowsCounts", VESKEL, 131072, 128, false};

// A sound build gives no fault; a wrong one must give one.
void expect_verdict(const std::string &fault, bool sound)
{
    if (sound)
        EXPECT_EQ(fault, "");
    else
        EXPECT_NE(fault, "") << "the checker let a wrong build through";
    testing::Test::RecordProperty("fault", fault);
}

class Code : public testing::TestWithParam<Build> {};

TEST_P(Code, HoldsOneUpdatePerIncrementInOneStraightRunUnderTheLoopTest)
{
    const Build &b = GetParam();
    expect_verdict(shape_fault(disassemble_main(b.path), b.unroll, b.trips), b.sound);
}

INSTANTIATE_TEST_SUITE_P(Builds, Code, testing::Values(norrow, veskel, misbuilt, veskel_as_norrow), RowName());

class Work : public testing::TestWithParam<Build> {};

TEST_P(Work, RunsTheTripCountsPassesOfEveryIncrementWithLittleLoopControl)
{
    const Build &b = GetParam();
    expect_verdict(work_fault(disassemble_main(b.path), executions_in_main(b.path), b.unroll, b.trips), b.sound);
}

INSTANTIATE_TEST_SUITE_P(Builds, Work, testing::Values(norrow, veskel, misbuilt), RowName());

class ProgramFile : public testing::TestWithParam<Build> {};

TEST_P(ProgramFile, NeedsTheCLibraryAlone)
{
    std::vector<std::string> needed = needed_libraries(GetParam().path);
    if (GetParam().sound)
        EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});
    else
        EXPECT_NE(needed, std::vector<std::string>{"libc.so.6"});
}

TEST_P(ProgramFile, CarriesMainAsAGlobalFunction)
{
    Symbol main = find_symbol(GetParam().path, "main");
    bool global_function = main.type == "FUNC" && main.bind == "GLOBAL";
    EXPECT_EQ(global_function, GetParam().sound) << main.type << " " << main.bind;
}

TEST_P(ProgramFile, HasNoDebuggingInformation)
{
    std::vector<std::string> sections = debug_sections(GetParam().path);
    EXPECT_EQ(sections.empty(), GetParam().sound) << sections.size() << " debugging sections";
}

INSTANTIATE_TEST_SUITE_P(Builds, ProgramFile, testing::Values(norrow, veskel, misbuilt), RowName());

// What the README tells users one increment costs in code on this target.
struct Cost {
    const char *name;
    Build build;
    const char *compiler; // as CMake names it
    std::uint64_t body_bytes;
    std::uint64_t main_bytes;
};

void PrintTo(const Cost &c, std::ostream *os) { *os << c.name; }

const Cost costs[] = {
    {"NorrowWithGcc", norrow, "GNU", 524288, 524325},
    {"VeskelWithGcc", veskel, "GNU", 262144, 262184},
    {"NorrowWithClang", norrow, "Clang", 1179648, 1179698},
    {"VeskelWithClang", veskel, "Clang", 589824, 589874},
};

std::vector<Cost> costs_of_this_build()
{
    std::vector<Cost> of;
    for (const Cost &c : costs)
        if (std::string(c.compiler) == INSTANCE_COMPILER)
            of.push_back(c);
    return of;
}

class CodeSize : public testing::TestWithParam<Cost> {};
// No row for a compiler the README does not measure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CodeSize);

TEST_P(CodeSize, IsWhatTheReadmeGives)
{
    const Cost &c = GetParam();
    Body body;
    ASSERT_EQ(shape_fault(disassemble_main(c.build.path), c.build.unroll, c.build.trips, &body), "");
    EXPECT_EQ(body.bytes, c.body_bytes);
    EXPECT_EQ(find_symbol(c.build.path, "main").size, c.main_bytes);
}

INSTANTIATE_TEST_SUITE_P(Instances, CodeSize, testing::ValuesIn(costs_of_this_build()),
                         RowName());

// Any command line and any environment: no output, the same status.
struct Invocation {
    const char *name;
    std::vector<std::string> args;
    bool own_environment;
    std::vector<std::string> environment;
};

void PrintTo(const Invocation &i, std::ostream *os) { *os << i.name; }

const Invocation invocations[] = {
    {"Plain", {}, false, {}},
    {"WithArguments", {"131072", "--help", std::string(4096, 'x')}, false, {}},
    {"WithAnEmptyEnvironment", {}, true, {}},
    {"WithAnOddEnvironment", {}, true, {"LANG=C", "TAMSEL=1", "PATH=", std::string(4096, 'y') + "=z"}},
};

class Running : public testing::TestWithParam<std::tuple<Build, Invocation>> {};

TEST_P(Running, IsSilentAndEndsWithStatusZero)
{
    const auto &[build, invocation] = GetParam();
    std::vector<std::string> argv{build.path};
    argv.insert(argv.end(), invocation.args.begin(), invocation.args.end());
    Outcome r = run(argv, ".", invocation.own_environment ? &invocation.environment : nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Instances, Running, testing::Combine(testing::Values(norrow, veskel), testing::ValuesIn(invocations)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

} // namespace
