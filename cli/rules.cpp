// Name rules: scoring a word against a rule, searching the registry for a
// word, the dependency check and the reduction of each word to one meaning.
#include "cli_internal.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Each word is scored against the white-space separated forms of a rule, 1 being the best score
// and -1 no match, and each hit becomes a match node. Nodes form a grid: nextWord links the words
// of a line, alternative links the possible meanings of one word. cliFind builds the meanings of
// one word, and cliAppendMatch can join such chains into a line. cliReduceMatches checks
// dependencies over the whole line before it frees any losing meaning, because one word's meaning
// may rest on another's. Callers own the nodes and release them with cliFreeMatch or
// cliFreeMatches.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Locale-independent: rules and option names are ASCII.
char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Deep dependency chains only come from hostile rules or lines; the real
// tables need three levels.
constexpr int kMaxVerifyDepth = 32;

// Scores the word against one form, the characters [form, end).
int ScoreForm(const char *word, const char *form, const char *end)
{
    const char *w = word;
    bool optional = false;
    int count = 0;
    for (const char *r = form; r < end; ++r) {
        char c = *r;
        switch (c) {
        case '(':
            optional = true;
            continue;
        case ')':
            optional = false;
            continue;
        case '*':
            // Swallows the rest of the word, so any character the form requires after the star
            // finds the word already ended.
            w += strlen(w);
            continue;
        case '-':
            // A dash in the form is optional in the word: it is skipped if typed and not missed
            // otherwise.
            if (*w == '-')
                ++w;
            continue;
        case '!':
            // The word must end here; the forms's remaining characters are still read, so an
            // optional part after it turns the result into 2.
            if (*w == '\0')
                continue;
            return optional ? 3 : -1;
        default:
            break;
        }
        if (IsSpace(c))
            continue;
        // Tested before the comparison, as the terminator would otherwise count as a differing
        // character and score 3 instead of 2.
        if (*w == '\0')  // the word ended early
            return optional ? 2 : -1;
        if (Lower(*w) == Lower(c)) {
            ++w;
            // Dashes and spaces matched by '_' are not counted, so they alone cannot earn the
            // score 4 below.
            ++count;
        } else if (c == '_' && IsSpace(*w)) {
            ++w;
        } else {
            return optional ? 3 : -1;
        }
    }
    if (*w == '\0')
        return 1;
    if (optional)
        return 3;
    return count == 0 ? -1 : 4;
}

const char *PartEnd(const char *part)
{
    while (*part && !IsSpace(*part))
        ++part;
    return part;
}

const char *SkipSpace(const char *p)
{
    while (*p && IsSpace(*p))
        ++p;
    return p;
}

enum class Forms { All, ProgramOnly };

// The lowest score among the forms wins, and the earlier form wins a tie. A form starting with '@'
// counts only for word 0, and a part starting with ':' ends the forms. A non-null dependency is
// always overwritten, and is left empty if nothing matched or the winning form needs nothing.
int MatchRule(const char *word, int wordIndex, const char *rule, std::string *dependency, Forms forms)
{
    ++cliState.parseWork;
    if (dependency)
        dependency->clear();
    if (!rule)
        return -1;
    if (!word)
        word = "";
    int best = -1;
    bool bestHasDependency = false;
    const char *bestDep = nullptr;
    size_t bestDepLength = 0;
    for (const char *part = SkipSpace(rule); part && *part; part = cliNextRulePart(part, 1)) {
        if (*part == ':')
            break;
        const char *end = PartEnd(part);
        bool program = *part == '@';
        if (program && wordIndex != 0)
            continue;
        if (!program && forms == Forms::ProgramOnly)
            continue;
        const char *form = program ? part + 1 : part;
        const char *gt = nullptr;
        // The last '>' divides the form: "a>b>cl(ear)" needs "a>b" and is scored as "cl(ear)".
        for (const char *p = form; p < end; ++p)
            if (*p == '>')
                gt = p;
        const char *dep = nullptr;
        size_t depLength = 0;
        if (gt) {
            dep = form;
            depLength = static_cast<size_t>(gt - form);
            form = gt + 1;
        }
        int score = ScoreForm(word, form, end);
        if (score < 1)
            continue;
        bool take = false;
        if (best == -1)
            take = true;
        else if (score < best)
            take = !(depLength > 0 && !bestHasDependency);  // never displaces a dependency-free match
        if (take) {
            best = score;
            bestHasDependency = depLength > 0;
            bestDep = dep;
            bestDepLength = depLength;
        }
        if (best == 1)
            break;
    }
    if (dependency && best >= 1 && bestDep)
        dependency->assign(bestDep, bestDepLength);
    return best;
}

const char *RuleOf(const CliMatch *match)
{
    // The argument goes first because a command's option carries both pointers, and its own rule
    // is the one that was matched.
    if (match->argument)
        return match->argument->rule;
    return match->command ? match->command->rule : nullptr;
}

// Adds at most one node, at the tail, so the chain keeps the order in which rules were tried; that
// order later settles ties. Failure to allocate is thrown, leaving the chain intact for the caller
// to free.
void AddAlternative(CliMatch **chain, const char *word, int wordIndex, const char *rule,
                    CliArgument *argument, CliCommand *command, Forms forms)
{
    std::string dependency;
    int score = MatchRule(word, wordIndex, rule, &dependency, forms);
    if (score < 1)
        return;
    std::string name = cliRuleToName(rule, 0);
    if (name.empty())
        name = word ? word : "";
    CliMatch *match = cliNewMatch(score, std::move(dependency), std::move(name), wordIndex, argument, command);
    if (!match)
        throw std::bad_alloc();
    cliAppendMatch(chain, match, 0);
}

// Who can vouch for a match: the matches of the line that could, in line
// order, found once per question instead of by a walk over the whole line
// for every match (which made a long line quadratic).
struct Candidates {
    std::vector<CliMatch *> list;
    size_t first = 0;              // the ones before it failed the check for good
    CliMatch *voucher = nullptr;   // one that passed: it answers every later question
};

// Holds plain pointers into the line, so it must not be asked anything once nodes have been freed.
// References to its map entries stay valid while a nested check adds new ones, which Vouched
// relies on as it recurses.
struct VerifyIndex {
    CliMatch *words = nullptr;
    // Command matches (not options) of each command.
    std::unordered_map<const CliCommand *, Candidates> commands;
    // Matches whose rule takes each needed word, made when first asked.
    std::unordered_map<std::string, Candidates> needed;
    // Matches under check: they never vouch, and must not be taken for
    // failed for good while their check runs.
    std::vector<const CliMatch *> checking;

    explicit VerifyIndex(CliMatch *line) : words(line)
    {
        for (CliMatch *word = words; word; word = word->nextWord)
            for (CliMatch *alt = word; alt; alt = alt->alternative) {
                ++cliState.parseWork;
                if (!alt->argument && alt->command)
                    commands[alt->command].list.push_back(alt);
            }
    }
    // A command absent from the line gets an empty list, so its options find no voucher and fail.
    Candidates &Owners(const CliCommand *command) { return commands[command]; }
    Candidates &Taking(const std::string &word)
    {
        auto found = needed.find(word);
        if (found != needed.end())
            return found->second;
        // The list is filled completely before it is returned, so a nested check never sees it
        // grow.
        Candidates &c = needed[word];
        std::unordered_map<const char *, bool> takes;  // per rule: the line repeats a few rules
        for (CliMatch *w = words; w; w = w->nextWord)
            for (CliMatch *alt = w; alt; alt = alt->alternative) {
                ++cliState.parseWork;
                const char *rule = RuleOf(alt);
                auto known = takes.find(rule);
                if (known == takes.end())
                    known = takes.emplace(rule, cliMatchRule(word.c_str(), -1, rule, nullptr) >= 1).first;
                if (known->second)
                    c.list.push_back(alt);
            }
        return c;
    }
    bool Checking(const CliMatch *m) const
    {
        for (const CliMatch *c : checking)
            if (c == m)
                return true;
        return false;
    }
};

int Verify(CliMatch *match, VerifyIndex &index, int depth);

// Some valid match of the line, other than those under check, that passes
// the dependency check itself, among the candidates.
bool Vouched(Candidates &c, VerifyIndex &index, int depth)
{
    if (c.voucher)
        return true;
    for (size_t i = c.first; i < c.list.size(); ++i) {
        ++cliState.parseWork;
        CliMatch *m = c.list[i];
        if (m->score >= 1 && Verify(m, index, depth + 1) >= 1) {
            c.voucher = m;
            return true;
        }
        // Only an unbroken run of failures at the front is skipped for later. With candidates A
        // and B, a failed A moves first to 1, but an A still under check has -1 only for the
        // moment and must stay in reach.
        if (i == c.first && m->score < 1 && !index.Checking(m))
            ++c.first;
    }
    return false;
}

// A command's option needs a valid match of its command, and every word in the dependency needs a
// valid match that takes it. The outcome is stored in the node: success sets verified, failure
// leaves the score at -1. Two matches that can only vouch for each other both fail, since the
// first is at -1 while the second is checked.
int Verify(CliMatch *match, VerifyIndex &index, int depth)
{
    if (match->score < 1)
        return -1;
    if (match->verified)
        return match->score;
    // Tested before the score is touched, so running too deep does not mark this match itself as
    // failed.
    if (depth > kMaxVerifyDepth)
        return -1;
    int score = match->score;
    match->score = -1;  // a match never vouches for itself
    index.checking.push_back(match);
    bool ok = true;
    if (match->argument && match->command)
        ok = Vouched(index.Owners(match->command), index, depth);
    const std::string &dep = match->dependency;
    size_t pos = 0;
    // For "a>b" the pieces are "a" with pos moving to 2, then "b" with pos moving to 4, past the
    // size 3. An empty dependency gives one empty piece, which is skipped and counts as met.
    while (ok && pos <= dep.size()) {
        size_t next = dep.find('>', pos);
        if (next == std::string::npos)
            next = dep.size();
        std::string piece = dep.substr(pos, next - pos);
        pos = next + 1;
        size_t a = 0, b = piece.size();
        while (a < b && IsSpace(piece[a]))
            ++a;
        while (b > a && IsSpace(piece[b - 1]))
            --b;
        if (a == b)
            continue;
        ok = Vouched(index.Taking(piece.substr(a, b - a)), index, depth);
    }
    index.checking.pop_back();
    if (!ok)
        return -1;  // the score stays -1 for good
    match->score = score;
    match->dependency.clear();
    match->verified = 1;
    return score;
}

}  // namespace

// Returns null when nothing but white space follows. Without skipSpace the result points at the
// white space after the part, not at the next part.
const char *cliNextRulePart(const char *position, int skipSpace)
{
    if (!position || !*position)
        return nullptr;
    const char *p = PartEnd(position);
    if (!*p)
        return nullptr;
    if (skipSpace) {
        p = SkipSpace(p);
        if (!*p)
            return nullptr;
    }
    return p;
}

int cliMatchRule(const char *word, int wordIndex, const char *rule, std::string *dependency)
{
    return MatchRule(word, wordIndex, rule, dependency, Forms::All);
}

// Only the first part of the rule is used. With clean set, "cl(ear)" becomes "clear"; without it
// the marks stay.
std::string cliRuleToName(const char *rule, int clean)
{
    std::string name;
    if (!rule)
        return name;
    const char *part = SkipSpace(rule);
    for (const char *p = part; p < PartEnd(part); ++p) {
        if (clean && (*p == '(' || *p == ')' || *p == '!' || *p == '*'))
            continue;
        name += *p;
    }
    return name;
}

// The result points into the rule and runs to its end, spaces included: " x :file name" gives
// "file name". It lives no longer than the rule.
const char *cliRulePlaceholder(const char *rule)
{
    for (const char *part = rule ? SkipSpace(rule) : nullptr; part && *part; part = cliNextRulePart(part, 1))
        if (*part == ':')
            return part + 1;
    return nullptr;
}

// Tries global options, then commands, then each command's options, which ranks equal scores in
// cliReduceMatches. The caller owns the chain; null means that no rule took the word.
CliMatch *cliFind(const char *word, int wordIndex)
{
    CliMatch *chain = nullptr;
    // The program's invoked name is only ever a command or an '@' form:
    // scored against options it could silently set one (such as "cl(ear)").
    Forms optionForms = wordIndex == 0 ? Forms::ProgramOnly : Forms::All;
    try {
        for (CliArgument *a = cliState.globalHead; a; a = a->next)
            AddAlternative(&chain, word, wordIndex, a->rule, a, nullptr, optionForms);
        for (CliCommand *c = cliState.commandHead; c; c = c->next)
            AddAlternative(&chain, word, wordIndex, c->rule, nullptr, c, Forms::All);
        for (CliCommand *c = cliState.commandHead; c; c = c->next)
            for (CliArgument *a = c->argumentHead; a; a = a->next)
                AddAlternative(&chain, word, wordIndex, a->rule, a, c, optionForms);
    } catch (const std::bad_alloc &) {
        cliFreeMatches(chain);
        throw;
    }
    return chain;
}

// Checking one match can also settle the scores of others on the line, because its vouchers are
// verified on the way. Each call walks the whole line to build its own index.
int cliVerifyMatch(CliMatch *match, CliMatch *words)
{
    if (!match)
        return -1;
    VerifyIndex index(words);
    return Verify(match, index, 0);
}

// Leaves at most one node per word, the one with the lowest score: scores 4, 2, 2 keep the second.
// The head becomes null if no word survives.
int cliReduceMatches(CliMatch **words)
{
    if (!words)
        return 0;
    VerifyIndex index(*words);
    // All words are verified before the loop below frees anything, since the index still points at
    // every alternative.
    for (CliMatch *word = *words; word; word = word->nextWord)
        for (CliMatch *alt = word; alt; alt = alt->alternative)
            if (alt->score >= 1)
                alt->score = Verify(alt, index, 0);

    CliMatch **link = words;
    while (CliMatch *word = *link) {
        // Read from the head of the alternatives, which may be freed below; the survivor needs not
        // be the head, so it is given this link afterwards.
        CliMatch *next = word->nextWord;
        CliMatch *keep = nullptr;
        for (CliMatch *alt = word; alt; alt = alt->alternative)
            if (alt->score >= 1 && (!keep || alt->score < keep->score))
                keep = alt;
        for (CliMatch *alt = word; alt;) {
            CliMatch *following = alt->alternative;
            if (alt != keep)
                cliFreeMatch(alt);
            alt = following;
        }
        if (keep) {
            keep->alternative = nullptr;
            keep->nextWord = next;
            *link = keep;
            link = &keep->nextWord;
        } else {
            *link = next;  // no meaning survived: dropped without a message
        }
    }
    return 0;
}

// Returns null instead of throwing when memory runs out; otherwise the caller owns the node, which
// is not yet linked anywhere.
CliMatch *cliNewMatch(int32_t score, std::string dependency, std::string displayName, int32_t position,
                      CliArgument *argument, CliCommand *command)
{
    try {
        auto match = std::make_unique<CliMatch>();
        match->score = score;
        match->dependency = std::move(dependency);
        match->displayName = std::move(displayName);
        match->position = position;
        match->argument = argument;
        match->command = command;
        return match.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Walks to the tail of the chosen link, the next word or the alternative, and takes any nodes
// already hanging from match along. A null head or match is ignored.
void cliAppendMatch(CliMatch **head, CliMatch *match, int asWord)
{
    if (!head || !match)
        return;
    CliMatch **link = head;
    while (*link) {
        ++cliState.parseWork;
        link = asWord ? &(*link)->nextWord : &(*link)->alternative;
    }
    *link = match;
}

// Frees this node alone; its neighbours must be unlinked or saved by the caller first.
void cliFreeMatch(CliMatch *match)
{
    std::unique_ptr<CliMatch> owned(match);
}

void cliFreeMatches(CliMatch *words)
{
    while (words) {
        // Only the first alternative's word link is followed, and it is read before that node is
        // freed.
        CliMatch *nextWord = words->nextWord;
        for (CliMatch *alt = words; alt;) {
            CliMatch *following = alt->alternative;
            cliFreeMatch(alt);
            alt = following;
        }
        words = nextWord;
    }
}
