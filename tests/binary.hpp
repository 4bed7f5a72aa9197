// Reading built programs: main's code as objdump gives it, the ELF tables as
// readelf gives them, and what callgrind counts for each instruction of main.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct Instruction {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::string mnemonic;
    std::string operands;
};

std::vector<Instruction> disassemble_main(const std::string &program);
// The same from objdump's text: `objdump -d --insn-width=16`.
std::vector<Instruction> parse_main(const std::string &objdump_text);

// Where the loop body lies in main, as instruction indices [first, end).
struct Body {
    std::size_t first = 0;
    std::size_t end = 0;
    std::size_t per_increment = 0; // instructions of one increment
    std::uint64_t bytes = 0;
};

// Why main is not N updates of one stack slot in one straight run, under a
// loop test against the trip count (or the trip count minus 1) and nothing
// else; empty when it is. `body` receives where the run lies.
std::string shape_fault(const std::vector<Instruction> &main, long unroll, long trips, Body *body = nullptr);

// How many times each instruction of main ran, by address.
std::map<std::uint64_t, std::uint64_t> executions_in_main(const std::string &program);

// Why a run with these counts is not `trips` passes of `unroll` increments,
// with a few instructions of loop control per pass; empty when it is.
std::string work_fault(const std::vector<Instruction> &main, const std::map<std::uint64_t, std::uint64_t> &runs,
                       long unroll, long trips);

struct Symbol {
    std::string type; // FUNC, OBJECT, ...
    std::string bind; // GLOBAL, LOCAL, WEAK
    std::uint64_t size = 0;
};

// The first entry named `name` in the program's symbol tables; empty type when none.
Symbol find_symbol(const std::string &program, const std::string &name);
std::vector<std::string> needed_libraries(const std::string &program);
std::vector<std::string> debug_sections(const std::string &program);
