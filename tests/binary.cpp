/*
 * Turns the text output of objdump, readelf and callgrind into data, and judges from it whether a
 * program's main is the expected counting loop. A disassembly becomes a list of instructions, in
 * which shape_fault looks for updates of stack slots by 1 and checks everything around them.
 * work_fault finds the same updates again and joins them, by address, with the counts that
 * executions_in_main collects. Both checks stop at the first fault and return it as text, with an
 * empty string for none, while a tool that fails is reported by an exception. The positions passed
 * between the helpers are indices into the instruction list, not addresses.
 */
#include "binary.hpp"

#include "support.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace {

// Gives a tool's standard output, or throws with its error text when the exit status is not 0.
// Error text printed by a successful run is dropped. argv must hold at least the program's name.
std::string tool_output(const std::vector<std::string> &argv)
{
    Outcome r = run(argv);
    if (r.status != 0)
        throw std::runtime_error(argv[0] + " failed: " + r.err);
    return r.out;
}

// A blank line within the text stays as an empty string, which parse_main needs to see where main
// ends. A final newline adds no extra line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Runs of blanks and tabs count as one separator, so column padding leaves no empty fields, and a
// blank line gives an empty list.
std::vector<std::string> fields_of(const std::string &line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

// compare clamps the length to what s holds, so a string shorter than the prefix gives false
// rather than an exception.
bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string hex(std::uint64_t value)
{
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

std::string show(const Instruction &insn)
{
    return hex(insn.address) + ": " + insn.mnemonic + (insn.operands.empty() ? "" : " " + insn.operands);
}

// A 32-bit slot in the stack frame, as objdump writes it: -0x8(%rbp).
bool is_frame_slot(const std::string &operand)
{
    // "-0x" and "(%rbp)" take 9 characters, so more than 9 means that something stands between
    // them; "-0x8(%rbp)" has 10. The length test must come before the compare, because size() - 6
    // would wrap on a shorter operand.
    return starts_with(operand, "-0x") && operand.size() > 9 && operand.compare(operand.size() - 6, 6, "(%rbp)") == 0;
}

// AT&T syntax adds the size suffix when no register tells the width: "addl $0x1,-0x8(%rbp)" but
// "add $0x1,%eax". Both spellings have to match, here and for mov.
bool is_add(const Instruction &i) { return i.mnemonic == "add" || i.mnemonic == "addl"; }
bool is_mov(const Instruction &i) { return i.mnemonic == "mov" || i.mnemonic == "movl"; }

// One update of a frame slot by 1, in memory: gcc's single add to memory, or
// clang's load, add and store through one register.
struct Update {
    std::size_t first;
    std::size_t length;
    std::string slot;
};

// Tests whether an update starts exactly at index k. `update` is written only on a match, so
// callers must not read it after false.
bool update_at(const std::vector<Instruction> &code, std::size_t k, Update &update)
{
    const std::string one = "$0x1,";
    // The comma belongs to the prefix, so that "$0x1," does not also accept "$0x10,".
    if (is_add(code[k]) && starts_with(code[k].operands, one)) {
        std::string target = code[k].operands.substr(one.size());
        if (is_frame_slot(target)) {
            update = {k, 1, target};
            return true;
        }
    }
    // The three-instruction form, such as "mov -0xc(%rbp),%eax", "add $0x1,%eax", "mov
    // %eax,-0xc(%rbp)". The bound on k + 2 keeps the look ahead inside the list.
    if (k + 2 < code.size() && is_mov(code[k]) && is_add(code[k + 1]) && is_mov(code[k + 2])) {
        std::size_t comma = code[k].operands.find(',');
        std::string slot = code[k].operands.substr(0, comma);
        std::string reg = comma == std::string::npos ? "" : code[k].operands.substr(comma + 1);
        // Slot and register must be the same in all three instructions; a store to another slot
        // would be a copy plus 1, not an update.
        if (is_frame_slot(slot) && starts_with(reg, "%") && code[k + 1].operands == one + reg
            && code[k + 2].operands == reg + "," + slot) {
            update = {k, 3, slot};
            return true;
        }
    }
    return false;
}

// Every update in main, in address order, never overlapping.
std::vector<Update> updates_in(const std::vector<Instruction> &code)
{
    std::vector<Update> found;
    for (std::size_t k = 0; k < code.size();) {
        Update u;
        if (update_at(code, k, u)) {
            found.push_back(u);
            k += u.length;
        } else {
            ++k;
        }
    }
    return found;
}

// The slot updated most often: j's, when main keeps its shape.
std::string busiest_slot(const std::vector<Update> &updates)
{
    // With no updates the result is an empty string, which matches no slot, so increments_in then
    // returns an empty list.
    std::map<std::string, std::size_t> per_slot;
    for (const Update &u : updates)
        ++per_slot[u.slot];
    std::string busiest;
    std::size_t most = 0;
    for (const auto &[slot, count] : per_slot)
        if (count > most) {
            busiest = slot;
            most = count;
        }
    return busiest;
}

std::vector<Update> updates_of(const std::vector<Update> &updates, const std::string &slot)
{
    std::vector<Update> of;
    std::copy_if(updates.begin(), updates.end(), std::back_inserter(of),
                 [&](const Update &u) { return u.slot == slot; });
    return of;
}

// The increments: the updates of the busiest slot.
std::vector<Update> increments_in(const std::vector<Update> &updates)
{
    return updates_of(updates, busiest_slot(updates));
}

bool is_jump(const Instruction &i) { return i.mnemonic[0] == 'j'; }

// The operand is a bare hexadecimal address such as "1d"; parse_main has already dropped the
// "<main+0x1d>" behind it.
std::uint64_t jump_target(const Instruction &i) { return std::stoull(i.operands, nullptr, 16); }

// Returns code.size() when no instruction starts at the address, so callers must compare with that
// before indexing.
std::size_t index_at(const std::vector<Instruction> &code, std::uint64_t address)
{
    for (std::size_t k = 0; k < code.size(); ++k)
        if (code[k].address == address)
            return k;
    return code.size();
}

// The loop test: a compare of i, in its slot or just loaded from it, with
// the trip count or one less, and the signed branch that fits that bound.
std::string loop_test_fault(const std::vector<Instruction> &code, const std::string &i_slot, long trips,
                            std::size_t &test_first)
{
    // Compares are collected over all of main, not just near the body, so a second condition
    // anywhere is a fault.
    std::vector<std::size_t> compares;
    for (std::size_t k = 0; k < code.size(); ++k)
        if (starts_with(code[k].mnemonic, "cmp"))
            compares.push_back(k);
    if (compares.size() != 1)
        return "main holds " + std::to_string(compares.size()) + " compares, not one loop test";
    std::size_t k = compares[0];
    const Instruction &cmp = code[k];
    std::size_t comma = cmp.operands.find(',');
    if (!starts_with(cmp.operands, "$0x") || comma == std::string::npos)
        return "the loop test does not compare with a constant: " + show(cmp);
    // Skips the "$" and reads the constant as 32 bits, then as signed, since objdump writes
    // negative immediates as large hexadecimal numbers: 0xff000000 becomes -16777216.
    long bound = static_cast<std::int32_t>(std::stoul(cmp.operands.substr(1, comma - 1), nullptr, 16));
    std::string compared = cmp.operands.substr(comma + 1);
    // shape_fault accepts a branch back to this index. If the counter is first loaded into a
    // register, the test starts at that load, because a branch to the compare alone would test a
    // stale value.
    test_first = k;
    if (compared != i_slot) {
        if (k == 0 || !is_mov(code[k - 1]) || code[k - 1].operands != i_slot + "," + compared)
            return "the loop test does not compare the pass counter: " + show(cmp);
        test_first = k - 1;
    }
    if (k + 1 == code.size())
        return "no branch follows the loop test";
    const std::string &branch = code[k + 1].mnemonic;
    // For integers i < trips and i <= trips - 1 are the same test. With 5592405 trips, 0x555554
    // goes with jle or jg, and 0x555555 with jl or jge. The two branches of a pair are opposites,
    // as one keeps looping and the other leaves.
    bool fits = (bound == trips - 1 && (branch == "jle" || branch == "jg"))
                || (bound == trips && (branch == "jl" || branch == "jge"));
    if (!fits)
        return "the loop test compares with " + std::to_string(bound) + " and branches by " + branch
               + ", not a signed test against " + std::to_string(trips) + " or " + std::to_string(trips - 1);
    return "";
}

} // namespace

// An x86 instruction is at most 15 bytes long, so a width of 16 keeps its bytes on one line.
// parse_main counts those bytes and would take a continuation line for the end of main.
std::vector<Instruction> disassemble_main(const std::string &program)
{
    // One line per instruction, its bytes included, so sizes are exact.
    std::vector<Instruction> code =
        parse_main(tool_output({OBJDUMP, "-d", "--insn-width=16", "--disassemble=main", program}));
    // Throwing here lets callers rely on at least one instruction; work_fault reads main.front()
    // without a check.
    if (code.empty())
        throw std::runtime_error("objdump shows no main in " + program);
    return code;
}

// Skips to main's header, then splits each line at its two tabs into address, bytes and
// instruction text, and stops at the first line without two tabs. Without a header the result is
// empty.
std::vector<Instruction> parse_main(const std::string &text)
{
    std::vector<Instruction> code;
    bool in_main = false;
    for (const std::string &line : lines_of(text)) {
        // The "<" is part of the match, so a function whose name merely ends in main is not taken
        // for it.
        if (line.size() > 7 && line.compare(line.size() - 7, 7, "<main>:") == 0) {
            in_main = true;
            continue;
        }
        if (!in_main)
            continue;
        std::size_t tab1 = line.find('\t');
        std::size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos)
            break; // the blank line after main
        Instruction insn;
        // stoull skips the leading blanks and stops at the colon: "   d:" gives 0xd.
        insn.address = std::stoull(line.substr(0, tab1), nullptr, 16);
        // The size is the number of byte pairs printed, so "83 45 f8 01" gives 4.
        insn.size = fields_of(line.substr(tab1 + 1, tab2 - tab1 - 1)).size();
        std::vector<std::string> words = fields_of(line.substr(tab2 + 1));
        if (words.empty())
            continue;
        // Only the first word after the mnemonic is kept as operands. That drops objdump's symbol
        // notes, and an instruction without operands, such as ret, keeps an empty string.
        insn.mnemonic = words[0];
        if (words.size() > 1)
            insn.operands = words[1];
        code.push_back(insn);
    }
    return code;
}

// Takes the busiest slot for j and works outwards from it: the run of increments, the step of the
// counter behind it, the loop test, then the branches. Later checks build on what earlier ones
// proved, so their order matters. unroll must be at least 1.
std::string shape_fault(const std::vector<Instruction> &main, long unroll, long trips, Body *body)
{
    for (const Instruction &insn : main)
        if (starts_with(insn.mnemonic, "call"))
            return "main calls out: " + show(insn);

    std::vector<Update> all = updates_in(main);
    std::vector<Update> js = increments_in(all);
    if (static_cast<long>(js.size()) != unroll)
        return "main holds " + std::to_string(js.size()) + " updates of one stack slot, not " + std::to_string(unroll);
    // The count just checked equals unroll, so js is not empty and front() and back() are valid.
    const std::string j_slot = js.front().slot;

    Body run{js.front().first, js.back().first + js.back().length, js.front().length, 0};
    for (std::size_t n = 0; n < js.size(); ++n) {
        // Increment n must start n lengths after the first. A nop between the first two
        // single-instruction increments moves the second from index 5 to 6, and the report then
        // shows the nop at 5.
        std::size_t expected = run.first + n * run.per_increment;
        if (js[n].first != expected)
            return "the loop body is broken at " + show(main[expected]);
        for (std::size_t k = 0; k < run.per_increment; ++k) {
            const Instruction &a = main[run.first + k];
            const Instruction &b = main[expected + k];
            // Comparing the size as well catches two encodings of the same text: "addl
            // $0x1,-0x8(%rbp)" can take 4 bytes or 7.
            if (a.mnemonic != b.mnemonic || a.operands != b.operands || a.size != b.size)
                return "increment " + std::to_string(n) + " differs from the first: " + show(b);
        }
    }
    for (std::size_t k = run.first; k < run.end; ++k)
        run.bytes += main[k].size;
    // A text search finds j in operands of either direction, loads and stores alike. The leading
    // "-0x" in the slot's name keeps -0x8 from matching inside -0x18.
    for (std::size_t k = 0; k < main.size(); ++k)
        if ((k < run.first || k >= run.end) && main[k].operands.find(j_slot) != std::string::npos)
            return "j is used outside the loop body: " + show(main[k]);

    // The pass counter: set to 0 once, stepped once, right behind the body.
    Update step;
    if (!update_at(main, run.end, step) || step.slot == j_slot)
        return "the loop body does not run into the step of the pass counter";
    const std::string i_slot = step.slot;
    if (updates_of(all, i_slot).size() != 1)
        return "the pass counter is stepped more than once";
    if (std::count_if(main.begin(), main.end(), [&](const Instruction &insn) {
            return is_mov(insn) && insn.operands == "$0x0," + i_slot;
        }) != 1)
        return "the pass counter is not set to 0 exactly once";

    std::size_t test_first = 0;
    std::string fault = loop_test_fault(main, i_slot, trips, test_first);
    if (!fault.empty())
        return fault;

    // Two branches close the loop; one leads back, to the body or the test,
    // and none leads into the body past its first update.
    std::vector<const Instruction *> jumps;
    for (const Instruction &insn : main)
        if (is_jump(insn))
            jumps.push_back(&insn);
    if (jumps.size() != 2)
        return "main holds " + std::to_string(jumps.size()) + " branches, not the two that close the loop";
    int backward = 0;
    for (const Instruction *jump : jumps) {
        // A target in the middle of an instruction is not found either, and is reported like one
        // outside main.
        std::size_t to = index_at(main, jump_target(*jump));
        if (to == main.size())
            return "a branch leaves main: " + show(*jump);
        // The first update itself is a valid target, being where a loop with its test at the
        // bottom starts again.
        if (to > run.first && to < run.end)
            return "a branch leads into the loop body: " + show(*jump);
        if (jump->address >= main[to].address) {
            ++backward;
            if (to != run.first && to != test_first)
                return "the branch back leads neither to the loop test nor to the body: " + show(*jump);
        }
    }
    if (backward != 1)
        return "main has " + std::to_string(backward) + " branches back, not one";

    // Written only once every check has passed; after a fault the caller's Body is unchanged.
    if (body)
        *body = run;
    return "";
}

std::map<std::uint64_t, std::uint64_t> executions_in_main(const std::string &program)
{
    TempDir dir;
    std::string out = dir / "callgrind.out";
    // Uncompressed positions give each cost line a full address instead of an offset from the line
    // before, and uncompressed strings repeat the function's name in full, which the comparison
    // with "fn=main" needs.
    Outcome r = run({VALGRIND, "--tool=callgrind", "--dump-instr=yes", "--compress-pos=no", "--compress-strings=no",
                     "--callgrind-out-file=" + out, program});
    if (r.status != 0)
        throw std::runtime_error("callgrind failed: " + r.err);

    // Cost lines read "address line count"; the one after calls= is a
    // callee's inclusive cost, not main's own.
    std::map<std::uint64_t, std::uint64_t> runs;
    bool in_main = false, callee_cost = false;
    for (const std::string &line : lines_of(read_file(out))) {
        if (starts_with(line, "fn="))
            in_main = line == "fn=main";
        else if (starts_with(line, "calls="))
            callee_cost = true;
        else if (starts_with(line, "0x")) {
            std::vector<std::string> f = fields_of(line);
            // Costs are added up because one address can appear on several lines. Other functions'
            // lines and callee costs are left out.
            if (in_main && !callee_cost && f.size() == 3)
                runs[std::stoull(f[0], nullptr, 16)] += std::stoull(f[2]);
            callee_cost = false;
        }
    }
    return runs;
}

// Checks counts only, not the shape of the code, and needs a non-empty main. An address absent
// from `runs` counts as never executed.
std::string work_fault(const std::vector<Instruction> &main, const std::map<std::uint64_t, std::uint64_t> &runs,
                       long unroll, long trips)
{
    auto count = [&](const Instruction &insn) {
        auto found = runs.find(insn.address);
        return found == runs.end() ? std::uint64_t{0} : found->second;
    };
    if (count(main.front()) != 1)
        return "main was entered " + std::to_string(count(main.front())) + " times, not once";

    std::vector<Update> js = increments_in(updates_in(main));
    std::uint64_t increments = 0;
    std::vector<bool> in_body(main.size(), false);
    for (const Update &u : js) {
        // Each instruction of an increment is checked, so a load that ran without its store is
        // noticed.
        for (std::size_t k = u.first; k < u.first + u.length; ++k) {
            in_body[k] = true;
            if (count(main[k]) != static_cast<std::uint64_t>(trips))
                return "an increment ran " + std::to_string(count(main[k])) + " times, not once per pass: "
                       + show(main[k]);
        }
        // One instruction stands for the whole increment, since all of its instructions were just
        // found to have run equally often.
        increments += count(main[u.first]);
    }
    if (increments != static_cast<std::uint64_t>(trips) * unroll)
        return "main ran " + std::to_string(increments) + " increments, not " + std::to_string(trips) + " x "
               + std::to_string(unroll);

    // What is left is loop control. The gcc listing in the checker tests needs 3 instructions per
    // pass plus 9, the clang listing 6 per pass plus 9, both within the limit of 8 per pass plus
    // 16.
    std::uint64_t control = 0;
    for (std::size_t k = 0; k < main.size(); ++k)
        if (!in_body[k])
            control += count(main[k]);
    // A handful per pass, and a few more once for entry, last test and exit.
    if (control > 8 * static_cast<std::uint64_t>(trips) + 16)
        return "main ran " + std::to_string(control) + " instructions of loop control over " + std::to_string(trips)
               + " passes";
    return "";
}

Symbol find_symbol(const std::string &program, const std::string &name)
{
    // Num: Value Size Type Bind Vis Ndx Name
    for (const std::string &line : lines_of(tool_output({READELF, "-sW", program}))) {
        std::vector<std::string> f = fields_of(line);
        // Base 0 reads the size whether it is printed in decimal or with a 0x prefix. Only lines
        // with all eight columns are considered.
        if (f.size() == 8 && f[7] == name)
            return {f[3], f[4], std::stoull(f[2], nullptr, 0)};
    }
    return {};
}

std::vector<std::string> needed_libraries(const std::string &program)
{
    std::vector<std::string> needed;
    for (const std::string &line : lines_of(tool_output({READELF, "-dW", program}))) {
        std::size_t open = line.find("(NEEDED)");
        if (open == std::string::npos)
            continue;
        // The library's name stands between the brackets: "Shared library: [libc.so.6]" gives
        // "libc.so.6".
        std::size_t from = line.find('[', open), to = line.find(']', open);
        needed.push_back(line.substr(from + 1, to - from - 1));
    }
    return needed;
}

std::vector<std::string> debug_sections(const std::string &program)
{
    std::vector<std::string> sections;
    for (const std::string &line : lines_of(tool_output({READELF, "-SW", program}))) {
        // The index is printed padded, as in "[ 1]", so splitting the whole line would give a
        // varying number of fields. Starting behind the bracket puts the name first.
        std::size_t close = line.find("] ");
        if (close == std::string::npos)
            continue;
        std::vector<std::string> f = fields_of(line.substr(close + 2));
        if (!f.empty() && (starts_with(f[0], ".debug") || starts_with(f[0], ".zdebug")))
            sections.push_back(f[0]);
    }
    return sections;
}
