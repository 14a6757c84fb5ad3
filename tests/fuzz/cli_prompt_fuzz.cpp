// The line editor and the plain-line prompt and question over arbitrary
// typed input: editing keys, multi-byte and broken UTF-8, candidates and a
// callback that rewrites the text, small and full-size buffers.
#include "cli_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Candidates {
    long result = 1;
    bool rewrite = false;
};

const char *const kWords[] = {"alpha1", "Alpha2", "x\xc3\xa9" "1", "x\xc3\xa8" "2", "\xc3", "", "beta/", "\xe2\x80\xa6"};

long Complete(char *text, size_t size, CliTable **table, void *data)
{
    auto *c = static_cast<Candidates *>(data);
    if (!text) {
        CLITableClose(table);
        return 0;
    }
    if (strnlen(text, size) >= size)
        abort();  // the editor handed over an unterminated text
    if (c->rewrite && text[0] == '~') {
        // As the file completion does with "~/": the text grows in place.
        memset(text, 'h', size - 1);
        text[size - 1] = '\0';
    }
    if (!*table) {
        *table = CLITableOpen(1);
        CLITableAdd(*table, "Label", nullptr);
        for (const char *w : kWords) {
            CLITableAddRow(*table);
            CLITableAdd(*table, w, nullptr);
        }
    }
    size_t n = strlen(text);
    for (int row = 0; row < (*table)->rows; ++row) {
        CliCell *cell = CLITableGetCell(*table, 0, row, 0);
        CLITableGetCell(*table, -1, row, 0)->hidden = cell && strncasecmp(cell->text.c_str(), text, n) == 0 ? 0 : 1;
    }
    return c->result;
}

void FeedStdin(const uint8_t *data, size_t size)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        abort();
    if (write(fds[1], data, size) != static_cast<ssize_t>(size))
        abort();
    close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    cliState.interactive = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 4096)  // stays within one pipe buffer
        return 0;
    const uint8_t mode = data[0];
    const uint8_t sizes[] = {1, 13, 14, 20, 64};
    const bool full = (mode & 7) == 7;
    std::vector<char> buffer(full ? CLI_PROMPT_SIZE : sizes[(mode & 7) % 5], '\0');
    // A default text from the input, as a forced prompt starts with one.
    const size_t preset = (mode >> 6) & 3;
    for (size_t i = 0; i < preset && i + 2 < size && i + 1 < buffer.size(); ++i)
        buffer[i] = static_cast<char>(data[2 + i]);
    Candidates candidates{(mode & 8) ? 1 : 0, (mode & 16) != 0};
    const bool masked = (data[1] & 1) != 0;
    const bool callback = (data[1] & 2) != 0;

    // The editor (console mode 'A').
    FeedStdin(data + 2, size - 2);
    cliState.consoleMode = 'A';
    const char *got = CLIPrompt("P: ", masked, buffer.data(), buffer.size(), callback ? Complete : nullptr,
                                &candidates);
    if (got && (got != buffer.data() || strnlen(got, buffer.size()) >= buffer.size()))
        abort();
    // What the editor itself puts in keeps 12 bytes free (a default text or
    // the callback's own text may be longer).
    const size_t keep = buffer.size() > 13 ? buffer.size() - 13 : 0;
    if (got && preset == 0 && !candidates.rewrite && strlen(got) > keep)
        abort();

    // Plain lines (console mode 'B'), then a question from what is left.
    FeedStdin(data + 2, size - 2);
    cliState.consoleMode = 'B';
    got = CLIPrompt("P: ", masked, buffer.data(), buffer.size(), nullptr, nullptr);
    if (got && strnlen(got, buffer.size()) >= buffer.size())
        abort();
    if (CLIAsk("Q?", (data[1] & 4) ? "yN" : "Yn") < 0)
        abort();
    return 0;
}
