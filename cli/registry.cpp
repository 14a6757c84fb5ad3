// The registry of commands, options and allowed values; the command-line
// parser, the dispatcher and the option lookups of handlers.
#include "cli_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char *kDefaultCommandCategory = "Common Commands:";

// Every argument of the registry, globals first.
template <class F>
void ForEachArgument(F f)
{
    for (CliArgument *a = cliState.globalHead; a; a = a->next)
        f(a);
    for (CliCommand *c = cliState.commandHead; c; c = c->next)
        for (CliArgument *a = c->argumentHead; a; a = a->next)
            f(a);
}

// Values point into the parse's copy of the argument vector: they go with
// it. Answers given at prompts are part of the parse too (no lookup finds
// them once it is gone), and may be passwords: they are wiped now rather
// than when the registry is freed.
void ResetValues()
{
    ForEachArgument([](CliArgument *a) {
        a->text = nullptr;
        a->number = 0;
        a->prompted.reset();
    });
}

// A decimal 32-bit integer that uses the whole text ("" reads as 0).
bool ReadInt32(const char *text, int32_t *out)
{
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// The best-scoring allowed value of the argument for text, as options are
// matched (the first that merely matches would take "keyid" for
// "key(type)"); null when none matches.
const CliAllowedValue *BestAllowedValue(const CliArgument *a, const char *text)
{
    const CliAllowedValue *best = nullptr;
    int bestScore = -1;
    for (const CliAllowedValue *v = a->allowedHead; v; v = v->next) {
        int score = cliMatchRule(text, -1, v->rule, nullptr);
        if (score >= 1 && (!best || score < bestScore)) {
            best = v;
            bestScore = score;
        }
    }
    return best;
}

// Options whose placeholder names a list ("env :type-list") take
// comma-separated items.
bool TakesList(const CliArgument *a)
{
    const char *placeholder = cliRulePlaceholder(a->rule);
    size_t length = placeholder ? strlen(placeholder) : 0;
    return length >= 4 && strcmp(placeholder + length - 4, "list") == 0;
}

// Whether every item of the list is an allowed value (blanks before an item
// and empty items are skipped, as the handlers do; a list without any item
// is refused). refused receives the item, or the whole text, that is not.
bool ListAllowed(const CliArgument *a, const char *list, std::string *refused)
{
    bool any = false;
    for (const char *item = list; *item;) {
        while (*item == ' ' || *item == '\t')
            ++item;
        size_t length = strcspn(item, ",");
        if (length > 0) {
            std::string text(item, length);
            if (!BestAllowedValue(a, text.c_str())) {
                *refused = std::move(text);
                return false;
            }
            any = true;
        }
        item += length;
        if (*item == ',')
            ++item;
    }
    if (!any)
        *refused = list;
    return any;
}

// Checks and stores the value of every matched option; returns the last error.
int StoreValues(CliMatch *words)
{
    int result = 0;
    for (CliMatch *m = words; m; m = m->nextWord) {
        CliArgument *a = m->argument;
        if (!a)
            continue;
        std::string name = cliRuleToName(a->rule, 1);
        const char *value = m->value;
        if (!value && (a->type == 'S' || a->type == 'I')) {
            CLIError(0, "The '--%s' argument requires a value\n", name.c_str());
            result = CLI_PARSE_VALUE_MISSING;
            continue;
        }
        if (value && a->allowedHead) {
            if (TakesList(a) && strchr(value, ',')) {
                // Each item must be allowed; the handler splits the list
                // itself, so it stays whole, as typed.
                std::string refused;
                if (!ListAllowed(a, value, &refused)) {
                    CLIError(0, "'%s' is not a valid value for '--%s='", refused.c_str(), name.c_str());
                    result = CLI_PARSE_NOT_ALLOWED;
                    continue;
                }
            } else {
                const CliAllowedValue *best = BestAllowedValue(a, value);
                if (!best) {
                    CLIError(0, "'%s' is not a valid value for '--%s='", value, name.c_str());
                    result = CLI_PARSE_NOT_ALLOWED;
                    continue;
                }
                if (best->canonical)
                    value = best->canonical;
            }
        }
        switch (a->type) {
        case 'B':
            if (!value) {
                if (a->number < INT32_MAX)
                    ++a->number;
            } else if (!ReadInt32(value, &a->number)) {
                CLIError(0, "The '--%s' argument does not expect a value\n", name.c_str());
                result = CLI_PARSE_NOT_NUMERIC;
            }
            break;
        case 'I':
            if (!ReadInt32(value, &a->number)) {
                CLIError(0, "A numeric argument was expected: %s\n", value);
                result = CLI_PARSE_NOT_NUMERIC;
            }
            break;
        case 'S':
        case 'R':
            a->text = value;
            break;
        default:
            if (value) {
                CLIError(0, "Argument does not take a value: %s\n", value);
                result = CLI_PARSE_NO_VALUE_TYPE;
            }
            break;
        }
    }
    return result;
}

// Decides whether the word whose chain starts at first takes a value; -1 for
// an ambiguity (reported).
int NeedsValue(CliMatch *first, const char *name)
{
    int needs = cliMatchNeedsValue(first);
    int decision = needs;
    for (CliMatch *alt = first->alternative; alt; alt = alt->alternative) {
        if (cliMatchNeedsValue(alt) == needs || alt->displayName == "*")
            continue;
        if (alt->score < first->score) {
            decision = !needs;
        } else if (alt->score == first->score) {
            CLIError(0, "Ambiguous option: %s; This may be one of:", name);
            for (CliMatch *m = first; m; m = m->alternative)
                CLIOutF(0, 0, 0, -1, "     %s\n", m->displayName.c_str());
            return -1;
        }
    }
    return decision;
}

// The console's own key diagnostic: a hidden command that gives way to any
// command of the program on the same line (a driver word beside it names
// the store, not a second command).
bool IsBuiltIn(const CliMatch *m)
{
    return m->command->handler == cliInputTest;
}

CliMatch *SelectCommand(CliMatch *words, int *result)
{
    CliMatch *selected = nullptr;
    for (CliMatch *m = words; m; m = m->nextWord) {
        if (m->argument || !m->command || !m->command->handler)
            continue;
        if (!selected) {
            selected = m;
        } else if (IsBuiltIn(m) != IsBuiltIn(selected)) {
            if (IsBuiltIn(selected))
                selected = m;
        } else if (cliMatchIsHelp(m)) {
            selected = m;
        } else if (cliMatchIsHelp(selected)) {
            // help stays selected: 'help sign' and 'sign help' both ask for help
        } else if (selected->position == 0 && m->position > 0) {
            selected = m;  // a real word beats the invoked name
        } else {
            CLIError(0, "Multiple commands specified: %s and %s", m->displayName.c_str(),
                     selected->displayName.c_str());
            *result = CLI_PARSE_MULTIPLE_COMMANDS;
        }
    }
    return selected;
}

bool IsAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A word of the line as it was matched, before the reduction dropped the
// meanings whose command is not on the line.
struct WordSeen {
    int position;
    std::string name;
    bool tookNextWord;  // the next word of the line was read as its value
    bool catchAll;  // matched a rule that takes any word ("*")
};

// When no command runs, a word that lost every meaning is what the user
// has to hear about: "grant get" with a typo, or an option (with the value
// it took) whose command is not on the line. Words swallowed by a catch-all
// rule are meant to be dropped. Reports the first such word; false if none.
bool ReportNotUnderstood(const std::vector<WordSeen> &seen, const CliMatch *words)
{
    // Both lists are in the line's order and the kept words are some of
    // the seen ones: one walk over each.
    const CliMatch *m = words;
    for (const WordSeen &w : seen) {
        while (m && m->position < w.position)
            m = m->nextWord;
        if (w.catchAll || (m && m->position == w.position))
            continue;
        // The value is not repeated: it may be a password.
        if (w.tookNextWord)
            CLIError(0, "'%s' was not understood (the word after it was read as its value); no command was run",
                     CLIVisibleText(w.name).c_str());
        else
            CLIError(0, "'%s' was not understood; no command was run", CLIVisibleText(w.name).c_str());
        return true;
    }
    return false;
}

// The best score among a word's meanings (1 best, 4 a guess); -1 for none.
int BestScore(const CliMatch *chain)
{
    int best = -1;
    for (const CliMatch *alt = chain; alt; alt = alt->alternative)
        if (alt->score >= 1 && (best < 0 || alt->score < best))
            best = alt->score;
    return best;
}

int Parse(int argc, const char *const *argv)
{
    std::vector<SecretString> copy;
    copy.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);  // no reallocation: values point into it
    for (int i = 0; i < argc; ++i)
        copy.emplace_back(argv && argv[i] ? argv[i] : "");

    CliMatch *words = nullptr;
    CliMatch *lastWord = nullptr;  // words are appended here, never by a walk down the list
    std::vector<WordSeen> seen;
    int result = 0;
    cliState.parseWork = 0;
    try {
        for (int i = 0; i < argc && result == 0; ++i) {
            char *raw = copy[i].str().data();
            char *name = raw;
            const char *inlineValue = nullptr;
            if (i == 0) {
                if (char *slash = strrchr(name, '/'))
                    name = slash + 1;
                if (strncasecmp(name, "orvalt", 6) == 0) {
                    name += 6;
                    if (*name)
                        ++name;
                }
                while (*name && !IsAlnum(*name))
                    ++name;
                if (!*name) {
                    CLIError(0, "Failed to parse: %s", raw);
                    result = CLI_PARSE_BAD_WORD;
                    break;
                }
            } else {
                if (*name == '/')
                    ++name;
                while (*name == '-')
                    ++name;
                if (char *sep = strpbrk(name, ":=")) {
                    *sep = '\0';
                    inlineValue = sep + 1;
                }
                if (!*name) {
                    CLIError(0, "Failed to parse: %s", raw);
                    result = CLI_PARSE_BAD_WORD;
                    break;
                }
            }
            CliMatch *chain = cliFind(name, i);
            if (!chain) {
                if (i == 0)
                    continue;  // an invoked name that names nothing is ignored
                // The word before, when it was only guessed at (its tail
                // diverged or ran on: "signature" read as "si(gn)") and took
                // no value, is the likelier slip: that guess is what left
                // this word without a meaning. Naming it also keeps a value
                // meant for it (a password) off the screen.
                const char *shown = name;
                if (!seen.empty() && seen.back().position == i - 1 && !seen.back().tookNextWord && lastWord &&
                    !lastWord->value && BestScore(lastWord) >= 3)
                    shown = seen.back().name.c_str();
                CLIError(0, "Unrecognized option '%s'", CLIVisibleText(shown).c_str());
                result = CLI_PARSE_BAD_WORD;
                break;
            }
            for (CliMatch *alt = chain; alt; alt = alt->alternative) {
                alt->position = i;
                alt->value = inlineValue;
            }
            if (lastWord)
                lastWord->nextWord = chain;
            else
                words = chain;
            lastWord = chain;
            ++cliState.parseWork;
            int needs = NeedsValue(chain, name);
            if (needs < 0) {
                result = CLI_PARSE_BAD_WORD;
                break;
            }
            const bool tookNextWord = needs && !inlineValue && i + 1 < argc;
            if (tookNextWord) {
                ++i;  // the next word is the value, as typed
                for (CliMatch *alt = chain; alt; alt = alt->alternative)
                    alt->value = copy[i].c_str();
            }
            bool catchAll = false;
            for (CliMatch *alt = chain; alt; alt = alt->alternative)
                catchAll = catchAll || alt->displayName == "*";
            if (chain->position > 0)  // the invoked name may name nothing
                seen.push_back({chain->position, name, tookNextWord, catchAll});
        }
        if (result == 0) {
            cliReduceMatches(&words);
            CliMatch *selected = SelectCommand(words, &result);
            if (!selected && result == 0 && ReportNotUnderstood(seen, words))
                result = CLI_PARSE_BAD_WORD;
            if (selected && result == 0)
                result = StoreValues(words);
            if (result == 0) {
                cliState.words = words;
                cliState.argCount = argc;
                cliState.argVector = std::move(copy);
                cliState.selected = selected;
                return 0;
            }
        }
    } catch (const std::bad_alloc &) {
        result = CLI_PARSE_BAD_WORD;
    }
    cliFreeMatches(words);
    ResetValues();
    return result;
}

template <class T>
void Append(T **head, T **tail, T *item)
{
    if (*tail)
        (*tail)->next = item;
    else
        *head = item;
    *tail = item;
}

}  // namespace

int CLICmdCategory(const char *category)
{
    cliState.commandCategory = category;
    return 1;
}

int CLIArgCategory(const char *category)
{
    cliState.argumentCategory = category;
    return 1;
}

int CLICmd(CliHandler handler, const char *rule, const char *summary, const char *description)
{
    std::unique_ptr<CliCommand> command;
    try {
        command = std::make_unique<CliCommand>();
    } catch (const std::bad_alloc &) {
        return 0;
    }
    command->rule = rule;
    command->category = cliState.commandCategory ? cliState.commandCategory : kDefaultCommandCategory;
    command->summary = summary;
    command->description = description;
    command->handler = handler;
    CliCommand *c = command.release();
    Append(&cliState.commandHead, &cliState.commandTail, c);
    cliState.currentCommand = c;
    return 1;
}

int CLIArg(int32_t type, const char *rule, const char *help)
{
    std::unique_ptr<CliArgument> argument;
    try {
        argument = std::make_unique<CliArgument>();
    } catch (const std::bad_alloc &) {
        return 0;
    }
    argument->type = type;
    argument->rule = rule;
    argument->category = cliState.argumentCategory;
    argument->help = help;
    CliArgument *a = argument.release();
    if (CliCommand *c = cliState.currentCommand)
        Append(&c->argumentHead, &c->argumentTail, a);
    else
        Append(&cliState.globalHead, &cliState.globalTail, a);
    cliState.lastArgument = a;
    return 1;
}

int CLIAllowValue(const char *rule, const char *canonical, const char *help)
{
    CliArgument *a = cliState.lastArgument;
    if (!a)
        return 0;
    std::unique_ptr<CliAllowedValue> value;
    try {
        value = std::make_unique<CliAllowedValue>();
    } catch (const std::bad_alloc &) {
        return 0;
    }
    value->rule = rule;
    value->canonical = canonical;
    value->help = help;
    Append(&a->allowedHead, &a->allowedTail, value.release());
    return 1;
}

int CLIParse(int argc, const char *const *argv)
{
    cliFreeParsedState();
    return Parse(argc, argv);
}

int CLIRun()
{
    int result;
    if (cliState.selected && cliState.selected->command && cliState.selected->command->handler)
        result = cliState.selected->command->handler();
    else
        result = CLIUsage();
    cliFreeParsedState();
    CLIFlush();
    return result;
}

CliArgument *cliFindMatchArg(const char *name)
{
    CliArgument *best = nullptr;
    int bestScore = -1;
    for (CliMatch *m = cliState.words; m; m = m->nextWord) {
        if (!m->argument)
            continue;
        int score = cliMatchRule(name, -1, m->argument->rule, nullptr);
        if (score >= 1 && (!best || score < bestScore)) {
            best = m->argument;
            bestScore = score;
        }
    }
    return best;
}

const char *CLIGetS(const char *name)
{
    CliArgument *a = cliFindMatchArg(name);
    if (!a)
        return nullptr;
    switch (a->type) {
    case 'S':
    case 'R':
        return a->text;
    case 'B':
        return a->number > 0 ? "true" : "false";
    default:
        return nullptr;
    }
}

int CLIHideValue(const char *name, int argc, char **argv)
{
    CliArgument *target = cliFindMatchArg(name);
    if (!target || !argv || argc != cliState.argCount)
        return 0;
    int hidden = 0;
    for (CliMatch *m = cliState.words; m; m = m->nextWord) {
        if (m->argument != target || !m->value)
            continue;
        // The value lies in the parse's copy of its own word (written into
        // it) or of the next one; the same place of the caller's word is it.
        for (int32_t k = m->position; k <= m->position + 1 && k < argc; ++k) {
            const SecretString &word = cliState.argVector[static_cast<size_t>(k)];
            const auto begin = reinterpret_cast<uintptr_t>(word.c_str());
            const auto value = reinterpret_cast<uintptr_t>(m->value);
            if (value < begin || value > begin + word.size() || !argv[k])
                continue;
            const size_t offset = static_cast<size_t>(value - begin);
            const size_t length = strlen(argv[k]);
            if (offset < length) {
                memset(argv[k] + offset, 'x', length - offset);
                ++hidden;
            }
            break;
        }
    }
    return hidden;
}

int CLIGetI(const char *name, int defaultValue)
{
    CliArgument *a = cliFindMatchArg(name);
    if (a && (a->type == 'B' || a->type == 'I'))
        return a->number;
    return defaultValue;
}

int CLIGetB(const char *name)
{
    return CLIGetI(name, 0);
}

CliCommand *cliFindCmd(const char *name)
{
    if (!name) {
        for (CliMatch *m = cliState.words; m; m = m->nextWord)
            if (!m->argument && m->command)
                return m->command;
        return nullptr;
    }
    for (CliCommand *c = cliState.commandHead; c; c = c->next)
        if (cliMatchRule(name, -1, c->rule, nullptr) >= 1)
            return c;
    return nullptr;
}

CliArgument *cliFindArg(CliCommand *command, const char *name)
{
    if (!command)
        command = cliFindCmd(nullptr);
    if (command)
        for (CliArgument *a = command->argumentHead; a; a = a->next)
            if (cliMatchRule(name, -1, a->rule, nullptr) >= 1)
                return a;
    for (CliArgument *a = cliState.globalHead; a; a = a->next)
        if (cliMatchRule(name, -1, a->rule, nullptr) >= 1)
            return a;
    return nullptr;
}

int cliMatchNeedsValue(const CliMatch *match)
{
    return match && match->argument && match->argument->type != 'B' && match->argument->type != 'R';
}

int cliMatchIsHelp(const CliMatch *match)
{
    return match && !match->argument && match->command &&
           cliMatchRule("help", -1, match->command->rule, nullptr) >= 1;
}

void cliFreeArg(CliArgument *argument)
{
    if (!argument)
        return;
    for (CliAllowedValue *v = argument->allowedHead; v;) {
        CliAllowedValue *next = v->next;
        std::unique_ptr<CliAllowedValue> owned(v);
        v = next;
    }
    std::unique_ptr<CliArgument> owned(argument);  // the prompted copy goes with it, wiped
}

void cliFreeCmd(CliCommand *command)
{
    if (!command)
        return;
    for (CliArgument *a = command->argumentHead; a;) {
        CliArgument *next = a->next;
        cliFreeArg(a);
        a = next;
    }
    std::unique_ptr<CliCommand> owned(command);
}

void cliFreeParsedState()
{
    cliFreeMatches(cliState.words);
    cliState.words = nullptr;
    cliState.selected = nullptr;
    cliState.argCount = 0;
    cliState.argVector.clear();
    cliState.argVector.shrink_to_fit();
    ResetValues();
}
