/*
 * Checks the error stack of a handle: how records are pushed, joined into text, searched, traced
 * and freed, and what the calls return for an empty stack or a handle without the right magic. The
 * ErrorStackTest fixture starts a handle and empties its stack, so a test sees just the errors it
 * pushes itself. A new error goes in at the front of a doubly linked list, and text, search, walk
 * and trace run from newest to oldest. The tests free the texts that DadAraGetErrorText hands out.
 */
#include "errors.h"
#include "handle.h"
#include "configenv.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace errors_test {

ORVALT_ISOLATE_CONFIG("errtest");

class ErrorStackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char *failure = nullptr;
        ASSERT_EQ(DadAraInitialize(&h, 0, "errtest", nullptr, &failure), 1) << (failure ? failure : "");
        // Drops whatever start-up may have pushed, since the tests compare exact texts and one
        // expects an empty stack.
        DadAraClearErrors(h);
    }
    void TearDown() override { DadAraShutdown(h); }
    DadAraHandle *h = nullptr;
};

TEST_F(ErrorStackTest, TextsAreNewestFirst)
{
    SetError(h, "A", 5, "first");
    SetError(h, "B", 8, "second");
    SetError(h, "C", 13, "third");
    char *text = nullptr;
    // The second argument chooses between all messages (1) and just the newest one (0). A null
    // separator stands for "; ".
    ASSERT_EQ(DadAraGetErrorText(h, 1, nullptr, &text), 1);
    EXPECT_STREQ(text, "third; second; first");
    DadAraFreeErrorText(text);
    ASSERT_EQ(DadAraGetErrorText(h, 0, nullptr, &text), 1);
    EXPECT_STREQ(text, "third");
    DadAraFreeErrorText(text);
    ASSERT_EQ(DadAraGetErrorText(h, 1, " | ", &text), 1);
    EXPECT_STREQ(text, "third | second | first");
    DadAraFreeErrorText(text);
    ASSERT_EQ(DadAraGetErrorText(h, 1, "", &text), 1);
    EXPECT_STREQ(text, "thirdsecondfirst");
    DadAraFreeErrorText(text);
    EXPECT_EQ(DadAraGetError(h), 13u);
    EXPECT_EQ(DadAraInError(h), 1);

    // The links run both ways.
    ASSERT_NE(h->errors->older, nullptr);
    EXPECT_EQ(h->errors->older->newer, h->errors);
    // The newest record heads the list, so its newer link is null. A push therefore has to set two
    // links: older in the new record and newer in the previous head.
    EXPECT_EQ(h->errors->newer, nullptr);

    // Programs walk the same records from the public end of the stack.
    std::string walked;
    for (const DadAraError *e = DadAraGetErrorStack(h); e; e = e->older)
        walked += std::string(e->context) + ":" + std::to_string(e->code) + ":" + e->message + " ";
    EXPECT_EQ(walked, "C:13:third B:8:second A:5:first ");
}

TEST_F(ErrorStackTest, EmptyStack)
{
    // Starts as a non-null junk value, so the check below proves that the call itself stores null
    // when there is nothing to return.
    char *text = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(DadAraGetErrorText(h, 1, nullptr, &text), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(DadAraGetError(h), 0u);
    EXPECT_EQ(DadAraInError(h), 0);
    EXPECT_EQ(DadAraHasError(h, 5, nullptr), 0);
    EXPECT_EQ(DadAraGetErrorStack(h), nullptr);
}

TEST_F(ErrorStackTest, MissingMessageShowsNa)
{
    SetError(h, nullptr, 2, nullptr);
    char *text = nullptr;
    ASSERT_EQ(DadAraGetErrorText(h, 1, nullptr, &text), 1);
    EXPECT_STREQ(text, "n/a");  // a single error: no separator
    DadAraFreeErrorText(text);
    SetError(h, "X", 5, "bad");
    ASSERT_EQ(DadAraGetErrorText(h, 1, nullptr, &text), 1);
    EXPECT_STREQ(text, "bad; n/a");
    DadAraFreeErrorText(text);
}

TEST_F(ErrorStackTest, HasErrorFindsNewestOfCode)
{
    // Code 13 sits at both ends of the stack with 5 between them, so a search from the old end
    // would return "older 13" and be caught.
    SetError(h, "old", 13, "older 13");
    SetError(h, "mid", 5, "five");
    SetError(h, "new", 13, "newer 13");
    DadAraError *e = nullptr;
    ASSERT_EQ(DadAraHasError(h, 13, &e), 1);
    EXPECT_STREQ(e->message, "newer 13");
    EXPECT_EQ(DadAraHasError(h, 34, &e), 0);
}

TEST_F(ErrorStackTest, LongFormattedMessageIsCutAt2047)
{
    std::string big(5000, 'x');
    SetErrorArgs(h, "ctx", 8, "%s", big.c_str());
    // 2047 characters and the terminating null make 2048 bytes; the rest of the 5000 is dropped
    // and the error is still pushed.
    EXPECT_EQ(strlen(h->errors->message), 2047u);
    DadAraSetErrorArgs(h, 12, "REST call %s error", "api/sign");
    EXPECT_STREQ(h->errors->message, "REST call api/sign error");
    // DadAraSetErrorArgs has no context parameter, so code that reads the stack must expect a null
    // context.
    EXPECT_EQ(h->errors->context, nullptr);
}

TEST_F(ErrorStackTest, AddErrorPushesHandedOutError)
{
    DadAraError *e = CreateErrorArgs("DadAraConfLoadCreate", 24, "User configuration file '%s' does not exist", "/x");
    ASSERT_NE(e, nullptr);
    // The stack holds the record from here on and DadAraClearErrors removes it, so the test must
    // not free e itself.
    AddError(h, e);
    AddError(h, nullptr);
    EXPECT_EQ(DadAraGetError(h), 24u);
    EXPECT_EQ(DadAraClearErrors(h), 1);
    EXPECT_EQ(DadAraGetError(h), 0u);
    DadAraFreeError(nullptr);
    DadAraFreeErrorText(nullptr);
}

TEST_F(ErrorStackTest, TraceOfTwoErrors)
{
    testutil::TempDir dir;
    std::string prefix = dir.file("t");
    // Restart the trace with a file log for this handle.
    DadAraShutdown(h);
    // Has to be set before the handle starts again, because the handle from SetUp was started
    // without this trace file.
    testutil::ScopedEnv env("DADARATRACEFILE", prefix.c_str());
    char *failure = nullptr;
    ASSERT_EQ(DadAraInitialize(&h, 0, "errtest", nullptr, &failure), 1);
    DadAraClearErrors(h);
    EXPECT_EQ(TraceErrors(h, "Heading"), 0);  // empty stack: nothing
    SetError(h, "DadAraApiSign", 13, "REST call api/sign failed");
    SetError(h, "GetAccessTokenHeader", 17, "No access token stored");
    EXPECT_EQ(TraceErrors(h, "Heading"), 1);
    DadAraShutdown(h);
    // The log is read after shutdown. Clearing h keeps TearDown from shutting down the same handle
    // twice if an assertion below ends the test early.
    h = nullptr;
    std::string log = testutil::ReadFile(prefix + std::to_string(getpid()) + ".log");
    // Start-up traces its own lines first; the stack's lines end the log.
    const std::string expected = "Heading\r\n"
                                 "GetAccessTokenHeader Error 17: No access token stored\r\n"
                                 "   DadAraApiSign Error 13: REST call api/sign failed\r\n";
    // Guards the subtraction below: the sizes are unsigned, so a log shorter than the expected
    // text would wrap to a huge offset.
    ASSERT_GE(log.size(), expected.size());
    EXPECT_EQ(log.substr(log.size() - expected.size()), expected);
    ASSERT_EQ(DadAraInitialize(&h, 0, "errtest", nullptr, &failure), 1);
}

TEST(ErrorHandleChecks, ForeignAndNullHandles)
{
    EXPECT_EQ(DadAraGetError(nullptr), 0u);
    DadAraHandle fake;  // magic 0
    // The 9 is just the return value for a handle with the wrong magic. Nothing is pushed, which
    // is why fake.errors is still null further down.
    EXPECT_EQ(DadAraGetError(&fake), 9u);
    EXPECT_EQ(DadAraInError(&fake), 0);
    EXPECT_EQ(DadAraSetError(&fake, 5, "x"), 0);
    EXPECT_EQ(fake.errors, nullptr);
    char *text = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(DadAraGetErrorText(&fake, 1, nullptr, &text), 0);
    EXPECT_EQ(text, reinterpret_cast<char *>(0x1));  // untouched
    EXPECT_EQ(DadAraClearErrors(&fake), 0);
    // A foreign handle's stack is never read, whatever it holds.
    DadAraError stray{5, nullptr, nullptr, nullptr, nullptr};
    fake.errors = &stray;
    EXPECT_EQ(DadAraGetErrorStack(&fake), nullptr);
    EXPECT_EQ(DadAraGetErrorStack(nullptr), nullptr);
    fake.errors = nullptr;
}

}  // namespace errors_test
