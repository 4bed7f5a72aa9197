// Running programs from outside and looking at what they leave.
#pragma once

#include <string>
#include <vector>

struct Outcome {
    int status = -1;    // the exit status, or 128 + the signal that ended it
    std::string out;    // standard output
    std::string err;    // standard error
    long peak_kib = 0;  // peak resident memory the kernel reports for the child
};

// Runs argv[0] (a path) with the arguments after it, in `dir`, with the test's
// environment or, when `env` is given, with exactly that environment.
Outcome run(const std::vector<std::string> &argv, const std::string &dir = ".",
        const std::vector<std::string> *env = nullptr);

// A fresh directory, removed with everything in it at the end of its scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);

// Names a parameterised test case after the `name` of its row.
struct RowName {
    template <class Info> std::string operator()(const Info &info) const { return info.param.name; }
};

// Empty when equal; otherwise where and how they part, short enough to print
// even for files of a hundred megabytes.
std::string difference(const std::string &actual, const std::string &expected);
