/*
 * Starts a program as a child process, waits for it and hands back its status, its output and its
 * peak memory, with file helpers for preparing and comparing what programs leave. The child writes
 * into two temporary files, which the parent reads only after the wait has returned. Failed system
 * calls in the parent throw, while a child that can't be set up or started reports that through
 * its exit status.
 */
#include "support.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace {

// Takes ownership of the file and closes it. The rewind is needed because the child's writes moved
// the offset that both processes share.
std::string drain(std::FILE *file)
{
    std::string text;
    std::rewind(file);
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

// The result borrows each string's storage, so the strings must outlive it unchanged. The closing
// null is how the exec calls find the end.
std::vector<char *> pointers(const std::vector<std::string> &strings)
{
    std::vector<char *> result;
    for (const std::string &s : strings)
        result.push_back(const_cast<char *>(s.c_str()));
    result.push_back(nullptr);
    return result;
}

} // namespace

Outcome run(const std::vector<std::string> &argv, const std::string &dir,
        const std::vector<std::string> *env)
{
    // Files rather than pipes, so a chatty child can never block on us.
    std::FILE *out = std::tmpfile();
    std::FILE *err = std::tmpfile();
    if (out == nullptr || err == nullptr)
        throw std::system_error(errno, std::generic_category(), "tmpfile");
    std::vector<char *> args = pointers(argv);
    std::vector<char *> envp = env ? pointers(*env) : std::vector<char *>{};

    pid_t pid = fork();
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        // A generator that mistook its count could write gigabytes; stop it
        // well past the largest file a test expects (112 MiB).
        rlimit file_size{256L << 20, 256L << 20};
        // The directory changes before the exec, so a relative argv[0] is looked up from `dir`.
        // Status 126 means this setup failed, 127 that the exec did.
        if (setrlimit(RLIMIT_FSIZE, &file_size) != 0 || chdir(dir.c_str()) != 0 || dup2(fileno(out), 1) < 0
            || dup2(fileno(err), 2) < 0)
            _exit(126);
        if (env)
            execve(args[0], args.data(), envp.data());
        else
            execv(args[0], args.data());
        _exit(127);
    }

    int wstatus = 0;
    rusage usage{};
    if (wait4(pid, &wstatus, 0, &usage) != pid)
        throw std::system_error(errno, std::generic_category(), "wait4");
    Outcome result;
    // A child killed by signal 11 gives 139, as a shell would report it.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = drain(out);
    result.err = drain(err);
    result.peak_kib = usage.ru_maxrss;
    return result;
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "purlwind-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error code passed in, a failed removal is not thrown out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing here brings out a failed write of buffered data, which the destructor would
    // swallow.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

std::string difference(const std::string &actual, const std::string &expected)
{
    if (actual == expected)
        return "";
    std::size_t at = 0;
    // If one text is a prefix of the other, this stops at the shorter length: "abc" against "abcd"
    // gives 3.
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    auto around = [at](const std::string &s) {
        // A difference at byte 100 shows bytes 60 to 139. The start never passes the end of either
        // string, so substr can't throw.
        std::size_t from = at < 40 ? 0 : at - 40;
        std::ostringstream shown;
        shown << '"';
        for (char c : s.substr(from, 80)) {
            if (c == '\n')
                shown << "\\n";
            else if (c == '\t')
                shown << "\\t";
            else
                shown << c;
        }
        shown << '"';
        return shown.str();
    };
    std::ostringstream text;
    text << "sizes " << actual.size() << " and " << expected.size() << " expected; first difference at byte "
         << at << "\n  actual:   " << around(actual) << "\n  expected: " << around(expected);
    return text.str();
}
