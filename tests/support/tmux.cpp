/*
 * Drives a private tmux server by running one tmux client process per action, each naming the same
 * socket. The constructor starts the server with its single pane, input goes in with send-keys,
 * and the waits capture the pane again and again until the wanted text shows. Callers should look
 * at started() first, since the other calls do not report a failed client.
 */
#include "tmux.h"

#include "program.h"
#include "testutil.h"

#include <functional>

namespace testutil {

bool HaveTmux()
{
    return RunProgram({"tmux", "-V"}).status == 0;
}

Tmux::Tmux(const std::string &dir, const std::vector<std::string> &env, int columns, int rows)
    : socket_(dir + "/tmux.sock")
{
    // The empty configuration file keeps a user's tmux settings out, and env -i starts the shell
    // without the inherited environment.
    std::vector<std::string> args = {"tmux", "-S", socket_, "-f", "/dev/null", "new-session", "-d",
                                     "-x", std::to_string(columns), "-y", std::to_string(rows), "--", "env", "-i"};
    for (const std::string &e : env)
        args.push_back(e);
    // These follow the caller's entries, and env lets the later of two settings of one name win.
    for (const char *e : {"TERM=xterm", "PATH=/usr/bin:/bin", "PS1=sh> ", "HOME=/nonexistent"})
        args.push_back(e);
    for (const char *a : {"bash", "--norc", "--noprofile", "-i"})
        args.push_back(a);
    started_ = RunProgram(args).status == 0;
}

Tmux::~Tmux()
{
    RunProgram({"tmux", "-S", socket_, "kill-server"});
}

void Tmux::Keys(const std::string &keys)
{
    RunProgram({"tmux", "-S", socket_, "send-keys", "-t", "0", keys});
}

void Tmux::Text(const std::string &text)
{
    // With -l tmux types the text as it is; without it a word like "Enter" would be a key press.
    RunProgram({"tmux", "-S", socket_, "send-keys", "-t", "0", "-l", text});
}

std::string Tmux::Pane()
{
    // The start line "-" reaches back to the beginning of the scrollback.
    return RunProgram({"tmux", "-S", socket_, "capture-pane", "-p", "-S", "-", "-t", "0"}).out;
}

std::string Tmux::Screen()
{
    return RunProgram({"tmux", "-S", socket_, "capture-pane", "-p", "-t", "0"}).out;
}

namespace {

// Generous: every look is a capture by a tmux client process, and a loaded
// machine starts those slowly; looked at every 50 ms, not to add to the load.
constexpr int kTmuxWaitMs = 120000;
constexpr int kTmuxLookMs = 50;

}  // namespace

bool Tmux::WaitFor(const std::string &text, const std::string &after)
{
    return WaitUntil(
        [&] {
            std::string pane = Pane();
            // The search starts where after begins, not behind it, so text that is itself part of
            // after matches at once.
            size_t from = after.empty() ? 0 : pane.find(after);
            return from != std::string::npos && pane.find(text, from) != std::string::npos;
        },
        kTmuxWaitMs, kTmuxLookMs);
}

bool Tmux::WaitForScreen(const std::string &text)
{
    return WaitUntil([&] { return Screen().find(text) != std::string::npos; }, kTmuxWaitMs, kTmuxLookMs);
}

std::string Tmux::Format(const std::string &format)
{
    std::string out = RunProgram({"tmux", "-S", socket_, "display-message", "-p", "-t", "0", format}).out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

void Tmux::Resize(int columns, int rows)
{
    RunProgram({"tmux", "-S", socket_, "resize-window", "-t", "0", "-x", std::to_string(columns), "-y",
                std::to_string(rows)});
}

}  // namespace testutil
