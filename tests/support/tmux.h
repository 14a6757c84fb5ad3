// A tmux server of a test's own (socket in a private directory) with one
// pane running an interactive bash with job control, read as the user sees
// it: the real-terminal checks of whole programs.
#pragma once

#include <string>
#include <vector>

namespace testutil {

bool HaveTmux();

class Tmux {
public:
    // env: the pane's whole environment besides TERM, PATH, PS1 and HOME.
    Tmux(const std::string &dir, const std::vector<std::string> &env, int columns = 120, int rows = 40);
    ~Tmux();  // stops the server
    Tmux(const Tmux &) = delete;
    Tmux &operator=(const Tmux &) = delete;

    bool started() const { return started_; }
    // Keys as tmux names them ("Enter", "C-z", "Space"), or literal text.
    void Keys(const std::string &keys);
    void Text(const std::string &text);
    // The pane with all its scrollback, or only what is on the screen.
    std::string Pane();
    std::string Screen();
    // Waits (up to 120 s) until the pane holds text after the first
    // occurrence of after.
    bool WaitFor(const std::string &text, const std::string &after = "");
    // Waits until the screen (no scrollback) satisfies the check.
    bool WaitForScreen(const std::string &text);
    void Resize(int columns, int rows);
    // A tmux format of the pane ("#{cursor_flag}": 1 while the cursor shows).
    std::string Format(const std::string &format);

private:
    std::string socket_;
    bool started_ = false;
};

}  // namespace testutil
