// Option values may be passwords and tokens: whatever the framework copied of
// them (the parse's copy of the command line, a prompt's buffers, a prompted
// answer) is wiped once it is freed or replaced. The tests look through the
// process's own writable memory for the secrets' bytes; the secrets stand in
// this file only masked, so nothing but the code under test holds them.
#include "capture.h"
#include "cli_internal.h"
#include "console_child.h"
#include "memscan.h"
#include "piped_stdin.h"
#include "pty_harness.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string_view>

namespace cli_secrets_test {

using testutil::CountInMemory;
using testutil::UnmaskSecret;

// A text masked at compile time: the plain form never reaches the binary.
template <size_t N>
struct MaskedText {
    std::array<char, N - 1> bytes{};
    constexpr explicit MaskedText(const char (&plain)[N])
    {
        for (size_t i = 0; i + 1 < N; ++i)
            bytes[i] = static_cast<char>(static_cast<unsigned char>(plain[i]) ^ testutil::kMemScanMask);
    }
    std::string_view view() const { return {bytes.data(), bytes.size()}; }
};

// Longer than the in-object buffer of a string: each lives on the heap.
constexpr MaskedText kGiven("gIvEn-on-the-line-7Qz4pW2x");
constexpr MaskedText kGivenWord("--password=gIvEn-on-the-line-7Qz4pW2x");
constexpr MaskedText kFirstAnswer("fIrSt-typed-answer-9Lk3vB8n");
constexpr MaskedText kSecondAnswer("sEcOnD-typed-answer-2Hd6tR1m");
constexpr MaskedText kRefused("rEfUsEd-long-line-5Jc8sN4q");
constexpr MaskedText kCleared("cLeArEd-by-ctrl-l-3Wf7yK6p");
constexpr MaskedText kEdited("eDiTeD-answer-kept-8Vb2gT5h");

class CliSecretsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cliResetState();
        input_ = std::make_unique<testutil::PipedStdin>();
        ASSERT_EQ(CLICmd(Handler, "getg(rant)", "summary", nullptr), 1);
        ASSERT_EQ(CLIArg('S', "pas(sword) :pass", "password"), 1);
        ASSERT_EQ(CLIArg('S', "tok(en) :token", "token"), 1);
    }
    void TearDown() override
    {
        input_.reset();
        cliResetState();
    }

    // Types a masked secret, with line ends as given, through a copy that
    // wipes itself.
    void TypeSecret(std::string_view masked, std::string_view before, std::string_view after)
    {
        SecretString plain = UnmaskSecret(masked);
        plain.str().insert(0, before.data(), before.size());
        plain.str().append(after.data(), after.size());
        input_->Type(plain.view());
    }

    // The handler: what the command line gave, then a masked token answered
    // twice (the second replaces the first) and a refused over-long line.
    static int Handler()
    {
        self->seenWhileHeld = CountInMemory(kGiven.view());
        const char *token = CLIPromptS("token", 0, "Token: ", 1, nullptr, nullptr);
        self->firstWhileHeld = CountInMemory(kFirstAnswer.view());
        if (!token)
            return 1;
        if (!CLIPromptS("token", 1, "Token: ", 1, nullptr, nullptr))
            return 2;
        self->firstAfterReplace = CountInMemory(kFirstAnswer.view());
        self->secondWhileHeld = CountInMemory(kSecondAnswer.view());
        if (CLIPromptS("token", 1, "Token: ", 1, nullptr, nullptr))
            return 3;  // the over-long line must be refused
        self->refusedAfterPrompt = CountInMemory(kRefused.view());
        return 0;
    }

    static inline CliSecretsTest *self = nullptr;
    long seenWhileHeld = -2, firstWhileHeld = -2, firstAfterReplace = -2, secondWhileHeld = -2,
         refusedAfterPrompt = -2;
    std::unique_ptr<testutil::PipedStdin> input_;
};

TEST_F(CliSecretsTest, GivenAndPromptedValuesAreWipedWhenFreedOrReplaced)
{
    testutil::StdoutCapture out;
    self = this;
    TypeSecret(kFirstAnswer.view(), "", "\n");
    TypeSecret(kSecondAnswer.view(), "", "\r\n");
    // The secret fills the buffer's start, the rest of the line no longer fits.
    TypeSecret(kRefused.view(), "", std::string(CLI_PROMPT_SIZE, 'x') + "\n");
    {
        SecretString word = UnmaskSecret(kGivenWord.view());
        const char *argv[] = {"prog", "getgrant", word.c_str()};
        ASSERT_EQ(CLIParse(3, argv), 0);
    }
    // The scan finds a secret where one is held: the zero counts below mean something.
    EXPECT_EQ(CountInMemory(kGiven.view()), 1);

    EXPECT_EQ(CLIRun(), 0);
    EXPECT_EQ(seenWhileHeld, 1);
    EXPECT_GE(firstWhileHeld, 1);
    EXPECT_EQ(firstAfterReplace, 0);  // a new answer wipes the one it replaces
    EXPECT_GE(secondWhileHeld, 1);
    EXPECT_EQ(refusedAfterPrompt, 0);  // a refused line is wiped at once

    // The run is over: its parse state held every value, and took them along.
    EXPECT_EQ(CountInMemory(kGiven.view()), 0);
    EXPECT_EQ(CountInMemory(kSecondAnswer.view()), 0);
    EXPECT_EQ(CLIGetS("token"), nullptr);
    EXPECT_EQ(CLIShutdown(), 1);
    for (auto masked : {kGiven.view(), kFirstAnswer.view(), kSecondAnswer.view(), kRefused.view()})
        EXPECT_EQ(CountInMemory(masked), 0);
    self = nullptr;
}

// On a terminal the line editor edits in place: text cleared with Ctrl+L and
// the answer itself are gone once the prompt's option is freed. The check
// runs in the pseudo-terminal child, which alone ever held the secrets.
TEST(CliSecretsEditor, MaskedAnswerAndClearedTextAreWiped)
{
    testutil::PtyHarness pty(testutil::PtyOptions{.cols = 60, .rows = 8});
    pty.Start([] {
        testutil::StartTestConsole();
        const char *got = CLIPromptS("password", 0, "Password: ", 1, nullptr, nullptr);
        CHILD_CHECK(got != nullptr);
        CHILD_CHECK(CountInMemory(kEdited.view()) >= 1);
        CHILD_CHECK(CountInMemory(kCleared.view()) == 0);
        cliFreeParsedState();
        CHILD_CHECK(CountInMemory(kEdited.view()) == 0);
        CLISetConsoleMode('B');
        cliResetState();
        return 0;
    });
    ASSERT_TRUE(pty.WaitForScreen("Password:")) << pty.Output();
    {
        SecretString cleared = UnmaskSecret(kCleared.view());
        pty.Send(cleared.view());
    }
    ASSERT_TRUE(pty.WaitForScreen("Password: ****")) << pty.Output();
    pty.Send("\f");  // Ctrl+L clears what was typed
    {
        SecretString edited = UnmaskSecret(kEdited.view());
        pty.Send(edited.view());
    }
    pty.Send("\r");
    EXPECT_EQ(pty.Wait(), 0) << pty.Output();
}

}  // namespace cli_secrets_test
