// purlwind: write "tamsel.c", a main whose loop body is N lines of j++
// and whose loop runs 16777216 / N times.

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char *argv[])
{
    const char *usage = "purlwind: usage: purlwind unroll-count\n";

    if (argc != 2) {
        std::fputs(usage, stderr);
        return 2;
    }

    // Read as atoi reads it, but refuse what atoi would wrap: a count
    // outside 32 bits must never become another, possibly huge, count.
    errno = 0;
    long value = std::strtol(argv[1], nullptr, 10);
    if (value == 0 || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        std::fprintf(stderr,
                     "purlwind: bad unroll count '%s': a non-zero decimal integer"
                     " from -2147483648 to 2147483647 is needed\n",
                     argv[1]);
        std::fputs(usage, stderr);
        return 2;
    }
    std::int32_t unroll = static_cast<std::int32_t>(value);

    std::FILE *out = std::fopen("tamsel.c", "w");
    if (out == nullptr) {
        std::fprintf(stderr, "purlwind: tamsel.c: %s\n", std::strerror(errno));
        return 1;
    }

    std::int32_t trips = 16777216 / unroll;
    char trip_text[10]; // "-16777216" and its terminating zero
    std::snprintf(trip_text, sizeof trip_text, "%" PRId32, trips);

    bool written = std::fputs("int main() {\n", out) != EOF
                   && std::fputs("\tint i, j, unroll;\n", out) != EOF
                   && std::fputs("\tfor (i = 0; i < ", out) != EOF
                   && std::fputs(trip_text, out) != EOF
                   && std::fputs("; i++) {\n", out) != EOF;
    for (std::int32_t line = 0; written && line < unroll; ++line)
        written = std::fputs("\t\tj++;\n", out) != EOF;
    written = written
              && std::fputs("\t}\n", out) != EOF
              && std::fputs("}\n", out) != EOF;

    // A full disk often shows only when fclose flushes the last buffer.
    int reason = errno;
    if (std::fclose(out) != 0 && written) {
        written = false;
        reason = errno;
    }
    if (!written) {
        std::fprintf(stderr, "purlwind: tamsel.c: %s\n", std::strerror(reason));
        return 1;
    }
    return 0;
}
