// The usage: the command list by category, or the help of one command with
// its options.
#include "cli_internal.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

bool SameCategory(const char *a, const char *b)
{
    if (!a || !b)
        return a == b;
    return strcmp(a, b) == 0;
}

// Whether the help of this command would show anything: a description or an
// option with a help text.
bool HasHelp(const CliCommand *command)
{
    if (command->description)
        return true;
    for (const CliArgument *a = command->argumentHead; a; a = a->next)
        if (a->help)
            return true;
    return false;
}

void Bold(bool on)
{
    CLIAction(on ? CLI_ACTION_BOLD : CLI_ACTION_RESET, 0);
}

// The command that the line asks help for: the last one that a word names,
// itself or through one of its options, other than the help command. A
// word-only command ('grant' of 'get grant') only serves the command named
// beside it.
const CliCommand *DescribedCommand()
{
    const CliCommand *found = nullptr;
    for (const CliMatch *w = cliState.words; w; w = w->nextWord)
        for (const CliMatch *m = w; m; m = m->alternative)
            if (m->command && m->command->handler && !cliMatchIsHelp(m))
                found = m->command;
    // A word-only command, or one without a description or documented
    // options, has no help of its own to show: the command list stands in.
    if (found && (!found->handler || !HasHelp(found)))
        return nullptr;
    return found;
}

void CommandHelp(const CliCommand *command)
{
    std::string name = cliRuleToName(command->rule, 1);
    if (command->description) {
        Bold(true);
        CLIOutF(0, 0, 0, -1, "%s\n", name.empty() ? "Command" : name.c_str());
        Bold(false);
        CLISetMargin(5);
        CLIOutF(0, 0, 0, -1, "%s\n\n", command->description);
    }
    if (!command->argumentHead)
        return;
    Bold(true);
    CLIOut(0, 0, 0, -1, "Command options:\n");
    Bold(false);

    size_t widest = 0;
    for (const CliArgument *a = command->argumentHead; a; a = a->next) {
        if (!a->help)
            continue;
        size_t width = cliRuleToName(a->rule, 1).size();
        if (const char *placeholder = cliRulePlaceholder(a->rule))
            width += strlen(placeholder - 1) + 2;  // counted from the ':'
        widest = std::max(widest, width);
    }
    const int column = static_cast<int>(std::min<size_t>(widest, 10000)) + 11;

    bool printedCategory = false;
    const char *lastCategory = nullptr;
    for (const CliArgument *a = command->argumentHead; a; a = a->next) {
        if (!a->help)
            continue;
        if (printedCategory ? !SameCategory(a->category, lastCategory) : a->category != nullptr) {
            CLIOutF(0, 0, 0, -1, "\n  %s\n", a->category ? a->category : "");
            printedCategory = true;
            lastCategory = a->category;
        }
        std::string optionName = cliRuleToName(a->rule, 1);
        Bold(true);
        if (const char *placeholder = cliRulePlaceholder(a->rule))
            CLIOutF(0, column, 0, 0, "     --%s=<%s>", optionName.c_str(), placeholder);
        else
            CLIOutF(0, column, 0, 0, "     --%s", optionName.c_str());
        Bold(false);
        CLISetMargin(column);
        CLIOutF(0, 0, 0, -1, "%s\n", a->help);
        if (a->allowedHead) {
            std::string options = "(Options: ";
            for (const CliAllowedValue *v = a->allowedHead; v; v = v->next) {
                if (v != a->allowedHead)
                    options += ", ";
                options += cliRuleToName(v->rule, 1);
            }
            options += ")\n";
            CLISetMargin(column);
            CLIOut(0, 0, 0, -1, options.c_str());
        }
    }
}

void CommandList()
{
    if (cliState.title) {
        Bold(true);
        CLIOutF(0, 0, 0, -1, "%s\n", cliState.title);
        Bold(false);
    }
    size_t widest = 0;
    for (const CliCommand *c = cliState.commandHead; c; c = c->next)
        if (c->summary)
            widest = std::max(widest, cliRuleToName(c->rule, 1).size());
    const int column = static_cast<int>(std::min<size_t>(widest, 10000)) + 9;

    bool first = true;
    bool wordNames = false;
    const char *lastCategory = nullptr;
    for (const CliCommand *c = cliState.commandHead; c; c = c->next) {
        if (!c->summary)
            continue;
        if (first || !SameCategory(c->category, lastCategory))
            CLIOutF(0, 0, 0, -1, "\n  %s\n", c->category ? c->category : "");
        first = false;
        lastCategory = c->category;
        std::string name = cliRuleToName(c->rule, 1);
        if (name.empty() || name[0] != '-')
            wordNames = true;
        Bold(true);
        CLIOutF(0, column, 0, 0, "     %s", name.c_str());
        Bold(false);
        CLISetMargin(column);
        CLIOutF(0, 0, 0, -1, "%s\n", c->summary);
    }
    if (wordNames)
        CLIOut(0, 0, 0, -1,
               "\nRun with '--help <command>' for more details about a specific command, or '--envhelp' to see "
               "details about supported environment variables.\n");
}

}  // namespace

int CLIUsage()
{
    if (const CliCommand *command = DescribedCommand())
        CommandHelp(command);
    else
        CommandList();
    return 0;
}
