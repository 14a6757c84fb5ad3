// The allocation tracker, called directly with explicit file names and lines.
// Every test starts from an empty table; the counters run on for the whole
// program, so tests compare them before and after.
#include "allocwatch.h"

#include "capture.h"
#include "testutil.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro and Clang through __has_feature. The second
// test is nested because a compiler without __has_feature could not parse it within the same
// condition.
#define ALLOCWATCH_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ALLOCWATCH_TEST_ASAN 1
#endif
#endif

#ifdef ALLOCWATCH_TEST_ASAN
// A failed reallocation is one of the cases: let it fail instead of aborting.
extern "C" const char *__asan_default_options()
{
    // The sanitizer runtime calls this hook at start-up, before any test runs.
    return "allocator_may_return_null=1";
}
#endif

namespace {

// One report of the tracker, taken apart for comparison. The directory is held by a shared pointer
// because TempDir cannot be copied, while reports are returned and assigned; the file lives until
// the last copy is gone.
struct Report {
    std::shared_ptr<testutil::TempDir> dir;  // holds the report file
    std::string path;
    std::string text;
    long leaks = 0, frees = 0, reallocs = 0, overwrites = 0;
    std::vector<std::string> records;  // the lines between the header and the summary

    // Reads the number behind a summary label, which must be given with its padding up to the
    // colon, as in "Malloc's executed    ". The search runs from the end of the text, so a record
    // that happens to hold the label does not get in the way. A missing label gives -1.
    long Summary(const std::string &label) const
    {
        size_t at = text.rfind(label + ":");
        return at == std::string::npos ? -1 : strtol(text.c_str() + at + label.size() + 1, nullptr, 10);
    }
};

// Writes the report to a fresh file and reads it back. Taking a report also empties the tracker's
// table, so a test can call this in its middle to begin a new section; blocks still live at that
// point become unknown to the tracker.
Report TakeReport()
{
    Report r;
    r.dir = std::make_shared<testutil::TempDir>();
    r.path = r.dir->file("report");
    ShutMemDownDetails(r.path.c_str(), 0, &r.leaks, &r.frees, &r.reallocs, &r.overwrites);
    r.text = testutil::ReadFile(r.path);
    size_t start = r.text.find("]:\n");
    size_t end = r.text.find("\nLeaks ");
    // The three characters skipped are "]:" and its line feed. With no records the summary follows
    // at once, start + 3 equals end, and the body is empty.
    if (start != std::string::npos && end != std::string::npos && start + 3 <= end) {
        std::string body = r.text.substr(start + 3, end - start - 3);
        size_t from = 0;
        // Each record ends with a line feed of its own; the blank line before the summary belongs
        // to the end marker.
        for (size_t nl; (nl = body.find('\n', from)) != std::string::npos; from = nl + 1)
            r.records.push_back(body.substr(from, nl - from));
    }
    return r;
}

// Formats an address with %p, the form the expected records need. It takes the pointer's value
// only, so it also serves for blocks already released.
std::string Ptr(const void *p)
{
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

class AllocWatch : public ::testing::Test {
protected:
    // The report is thrown away; what counts is that it clears whatever earlier tests left in the
    // table.
    void SetUp() override { TakeReport(); }
};

TEST_F(AllocWatch, ReportListsEveryKindOfRecordInTableOrder)
{
    char stack[32];
    testutil::StdoutCapture out;
    void *p = Malloc_Internal(24, "/src/lib/leaky.cpp", 12);
    Dict *d = DictCreate_Internal("dicts.cpp", 3);
    Free_Internal(stack, "frees.cpp", 40);
    // Allocated behind the tracker's back, so that the reallocation below meets a block it does
    // not know.
    void *u = Unchecked_malloc(8);
    void *r = Realloc_Internal(u, 16, "re.cpp", 7);
    Memcpy_Internal(stack, "abcd", 4, "cp.cpp", 5);
    Memset_Internal(stack, 0, 6, "set.cpp", 6);
    DictDestroy_Internal(reinterpret_cast<Dict *>(stack), "dd.cpp", 9);
    Reassign_Internal(stack, "ra.cpp", 1);
    ASSERT_TRUE(p && d && r);
    // The unknown copy and fill print nothing. The unknown reassign is the reverse case: it prints
    // its message but leaves no record in the report.
    EXPECT_EQ(out.Text(), "Illegal free!\nRealloc of unknown block!\nIllegal dict free!\nReassign of unknown block!\n");

    Report rep = TakeReport();
    const std::string s = Ptr(stack);
    // The unknown reallocation takes two records, one for the error and one for the new block,
    // which is tracked from then on and counts as a leak.
    EXPECT_EQ(rep.records, (std::vector<std::string>{
                               "Leak in         :    leaky.cpp, line    12. Size: 24 (ptr: " + Ptr(p) + ")",
                               "Dict Leak in    :    dicts.cpp, line     3. Size: 0",
                               "Illegal free    :    frees.cpp, line    40. ptr: " + s + " (Block never allocated)",
                               "Illegal realloc :       re.cpp, line     7. ptr: " + Ptr(u) +
                                   " , Size: 16 (Block never allocated)",
                               "Leak in         :       re.cpp, line     7. Size: 16 (ptr: " + Ptr(r) + ")",
                               "Dest. unknown   :       cp.cpp, line     5. ptr: " + s + " , Size: 4 (memcpy)",
                               "Dest. unknown   :      set.cpp, line     6. ptr: " + s + " , Size: 6 (memset)",
                               "Bad DictDestroy :       dd.cpp, line     9. ptr: " + s + " (Block never allocated)",
                           }));
    // The leaks are the 24-byte block, the dictionary and the reallocated block. The bad
    // dictionary destroy is counted with the illegal frees, which makes 2.
    EXPECT_EQ(rep.leaks, 3);
    EXPECT_EQ(rep.frees, 2);
    EXPECT_EQ(rep.reallocs, 1);
    EXPECT_EQ(rep.overwrites, 2);
    EXPECT_NE(rep.text.find("\nLeaks                :         3\nIllegal Free's       :         2\n"
                            "Illegal Realloc's    :         1\nMemory overwrites    :         2\n"),
              std::string::npos)
        << rep.text;

    // The report forgot them; they are released untracked.
    Unchecked_free(p);
    Unchecked_free(r);
    DictDestroy(d);
}

TEST_F(AllocWatch, ReportFileLayoutAndPeakWhenEverythingWasFreed)
{
    // 8 MiB, or 8388608 bytes, to be seen again as the least possible peak in the report.
    const size_t big = 8u << 20;
    void *p = Malloc_Internal(big, "peak.cpp", 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(MuxxerInternGetMemory(), big);
    Free_Internal(p, "peak.cpp", 2);
    EXPECT_EQ(MuxxerInternGetMemory(), 0u);

    Report rep = TakeReport();
    // The expression must match the whole file, so it also proves that no record stands between
    // the header and the summary. The counters are matched as any number because they depend on
    // the tests that ran before.
    static const std::regex layout(
        "\n==============\n(.*) Results \\[\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d\\]:\n"
        "\nLeaks                :         0\n"
        "Illegal Free's       :         0\n"
        "Illegal Realloc's    :         0\n"
        "Memory overwrites    :         0\n"
        "Peak memory allocated: *(\\d+)\n"
        "Malloc's executed    : *\\d+\n"
        "Realloc's executed   : *\\d+\n"
        "Strdup's executed    : *\\d+\n"
        "Dictionaries created : *\\d+\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rep.text, m, layout)) << rep.text;
    EXPECT_EQ(m[1].str(), rep.path);
    // At least, not exactly: the peak covers the whole program, and an earlier test may have gone
    // higher.
    EXPECT_GE(std::stoull(m[2].str()), big);

    // A second report appends; a new report file is private.
    ShutMemDownDetails(rep.path.c_str(), 0, nullptr, nullptr, nullptr, nullptr);
    std::string twice = testutil::ReadFile(rep.path);
    // The first report must still stand unchanged at the start of the file.
    EXPECT_EQ(twice.find(rep.text), 0u);
    EXPECT_GT(twice.size(), rep.text.size());
    struct stat st;
    ASSERT_EQ(stat(rep.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AllocWatch, CopiesAndFillsAreCheckedAgainstLiveBlocksOnly)
{
    auto *p = static_cast<char *>(Malloc_Internal(16, "range.cpp", 1));
    auto *q = static_cast<char *>(Malloc_Internal(16, "range.cpp", 2));
    ASSERT_TRUE(p && q);
    // The freed block's address stays in q and serves below as a destination that is no longer
    // live.
    Free_Internal(q, "range.cpp", 3);
    char stack[16];
    const char source[32] = "0123456789abcdefghijklmnopqrstu";

    // What a case should leave in the report: no record, an unknown destination, or a write that
    // starts inside a live block and runs over its end.
    enum Expect { kNothing, kUnknown, kOverEnd };
    struct Case {
        const char *what;
        char *destination;
        size_t length;
        Expect expect;
    };
    // The end of p and the freed block are tried with length 0, so the address is checked but no
    // byte is written there. In the last case offset 8 plus 10 bytes makes 18, which is 2 more
    // than the block's 16.
    const Case cases[] = {
        {"the whole block", p, 16, kNothing},
        {"the last half", p + 8, 8, kNothing},
        {"nothing at its end, which is outside it", p + 16, 0, kUnknown},
        {"a freed block", q, 0, kUnknown},
        {"the stack", stack, 4, kUnknown},
#ifndef ALLOCWATCH_TEST_ASAN
        // Really writes past the end, which the sanitizer build would stop.
        {"10 bytes at offset 8", p + 8, 10, kOverEnd},
#endif
    };
    std::vector<std::string> expected;
    // Adds the record a call should leave, in the order of the calls, so the list can be compared
    // with the report as a whole.
    auto expect = [&](const Case &c, int line, const char *call) {
        if (c.expect == kNothing)
            return;
        const std::string where = ":    range.cpp, line   " + std::to_string(line) + ". ptr: " + Ptr(c.destination) +
                                  " , Size: " + std::to_string(c.length);
        if (c.expect == kUnknown)
            expected.push_back("Dest. unknown   " + where + " (" + call + ")");
        else
            expected.push_back("Overwrite       " + where + " (" + call + " writes over end)");
    };
    // Counting from 100 keeps the line numbers at three digits, which the fixed padding in the
    // expected text relies on. The first case uses 101 for the copy and 102 for the fill.
    int line = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Memcpy_Internal(c.destination, source, c.length, "range.cpp", ++line), c.destination);
        // A recorded error does not stop the call: the bytes must have been copied in every case,
        // and the same goes for the fill below.
        EXPECT_EQ(memcmp(c.destination, source, c.length), 0);
        expect(c, line, "memcpy");
        EXPECT_EQ(Memset_Internal(c.destination, 'z', c.length, "range.cpp", ++line), c.destination);
        EXPECT_EQ(std::string(c.destination, c.length), std::string(c.length, 'z'));
        expect(c, line, "memset");
    }
    Free_Internal(p, "range.cpp", 4);
    Report rep = TakeReport();
    EXPECT_EQ(rep.records, expected);
    EXPECT_EQ(rep.leaks, 0);
    // Unknown destinations and overruns share one counter. Three unknown cases with two calls each
    // give 6, and the overrun adds 2 where it is built in.
    EXPECT_EQ(rep.overwrites, static_cast<long>(expected.size()));
}

TEST_F(AllocWatch, Reallocation)
{
    testutil::StdoutCapture out;

    // A null block is an allocation, counted as one.
    Report before = TakeReport();
    void *p = Realloc_Internal(nullptr, 10, "re.cpp", 1);
    ASSERT_NE(p, nullptr);
    Report rep = TakeReport();
    EXPECT_EQ(rep.Summary("Malloc's executed    "), before.Summary("Malloc's executed    ") + 1);
    EXPECT_EQ(rep.Summary("Realloc's executed   "), before.Summary("Realloc's executed   "));
    EXPECT_EQ(rep.records, std::vector<std::string>{"Leak in         :       re.cpp, line     1. Size: 10 (ptr: " +
                                                    Ptr(p) + ")"});
    Unchecked_free(p);

    // Growing a known block moves its record with it.
    p = Malloc_Internal(10, "re.cpp", 2);
    void *grown = Realloc_Internal(p, 4000, "grow.cpp", 3);
    ASSERT_NE(grown, nullptr);
    // The old 10 bytes are no longer counted, so the total is the new size alone and not 4010.
    EXPECT_EQ(MuxxerInternGetMemory(), 4000u);
    // A failed reallocation changes nothing.
    EXPECT_EQ(Realloc_Internal(grown, SIZE_MAX / 2, "fail.cpp", 4), nullptr);
    rep = TakeReport();
    // Growing the block and the failed attempt both count as executed; the call with a null block
    // did not.
    EXPECT_EQ(rep.Summary("Realloc's executed   "), before.Summary("Realloc's executed   ") + 2);
    // The record names the place that grew the block. Neither the original place nor the failed
    // call shows up.
    EXPECT_EQ(rep.records, std::vector<std::string>{"Leak in         :     grow.cpp, line     3. Size: 4000 (ptr: " +
                                                    Ptr(grown) + ")"});
    Unchecked_free(grown);

    // A size of 0 frees a known block: no leak, and a later free of the same
    // pointer is an illegal free, never a second release.
    p = Malloc_Internal(32, "zero.cpp", 5);
    EXPECT_EQ(Realloc_Internal(p, 0, "zero.cpp", 6), nullptr);
    EXPECT_EQ(MuxxerInternGetMemory(), 0u);
    Free_Internal(p, "zero.cpp", 7);
    rep = TakeReport();
    EXPECT_EQ(rep.records, std::vector<std::string>{"Illegal free    :     zero.cpp, line     7. ptr: " + Ptr(p) +
                                                    " (Block never allocated)"});
    EXPECT_EQ(rep.leaks, 0);
    // Only the late free prints anything; the null block, the failed attempt and the size of 0
    // pass without a message.
    EXPECT_EQ(out.Text(), "Illegal free!\n");
}

// Freed records are reused lowest first, and the report lists exactly the
// blocks still live, each once, in table order: a model of the table follows
// a random run of allocations and frees.
TEST_F(AllocWatch, FreedRecordsAreReusedLowestFirst)
{
    // A fixed seed makes every run take the same sequence of steps.
    std::mt19937 rng(20240611);
    // The model of one table record: a null pointer marks it as free, and the line tells which
    // step made the block.
    struct Slot {
        void *p = nullptr;
        int line = 0;
    };
    std::vector<Slot> table;
    std::vector<size_t> live;  // slots in use
    for (int line = 1; line <= 4500; ++line) {
        // Two steps in three allocate, so 4500 steps make about 3000 allocations and 1500 frees,
        // leaving roughly 1500 blocks live. An empty list forces an allocation, as there is
        // nothing to free.
        if (live.empty() || rng() % 3 < 2) {
            void *p = Malloc_Internal(1 + rng() % 64, "reuse.cpp", line);
            ASSERT_NE(p, nullptr);
            // Takes the first free slot from the front, or a new one at the end, which is the rule
            // the tracker is expected to follow.
            size_t slot = 0;
            while (slot < table.size() && table[slot].p)
                ++slot;
            if (slot == table.size())
                table.emplace_back();
            table[slot] = {p, line};
            live.push_back(slot);
        } else {
            size_t pick = rng() % live.size();
            Free_Internal(table[live[pick]].p, "reuse.cpp", line);
            // Only the slot is emptied. It stays in the model's table so that a later allocation
            // can take it again.
            table[live[pick]] = {};
            live.erase(live.begin() + static_cast<long>(pick));
        }
    }
    ASSERT_GT(table.size(), 1000u);  // the table grew past its first 1000 records

    std::vector<int> expected;
    std::vector<void *> pointers;
    for (const Slot &s : table) {
        if (s.p) {
            expected.push_back(s.line);
            pointers.push_back(s.p);
        }
    }
    std::vector<int> reported;
    Report rep = TakeReport();
    for (const std::string &record : rep.records) {
        int line = 0;
        // The step number in the record identifies the block, since each allocation had its own
        // line. Blanks in the format match any run of blanks, so the padding does not matter here.
        ASSERT_EQ(sscanf(record.c_str(), "Leak in         :    reuse.cpp, line %d.", &line), 1) << record;
        reported.push_back(line);
    }
    // Comparing the whole sequence checks the order as well as missing and repeated records.
    EXPECT_EQ(reported, expected);
    // The report dropped these blocks from the table, so they are released past the tracker.
    for (void *p : pointers)
        Unchecked_free(p);
}

// An error record that holds the same address as a live block, ahead of it
// in the table, never stands in for it: free, realloc and reassign find the
// live block.
TEST_F(AllocWatch, LiveBlocksAreFoundBeforeErrorRecords)
{
    testutil::StdoutCapture out;
    void *a = Malloc_Internal(40, "first.cpp", 1);
    Free_Internal(a, "first.cpp", 2);
    Free_Internal(a, "first.cpp", 3);  // a double free, recorded in the freed record
    void *b = Malloc_Internal(40, "second.cpp", 4);
    ASSERT_NE(b, nullptr);
    // The case needs the allocator to give the same address twice, which it need not do; the
    // address sanitizer, for one, holds freed memory back for a while. Then the second block is
    // freed and the test skipped.
    if (b != a) {
        Free_Internal(b, "second.cpp", 5);
        GTEST_SKIP() << "the allocator did not hand the same address out again";
    }
    // From here the address stands in two records, the error first and the live block behind it. A
    // search that stopped at the first match would report these calls as errors.
    Reassign_Internal(b, "third.cpp", 5);
    void *c = Realloc_Internal(b, 4000, "fourth.cpp", 6);
    ASSERT_NE(c, nullptr);
    Free_Internal(c, "fourth.cpp", 7);

    Report rep = TakeReport();
    // The double free is the only record left, which shows that reassign, realloc and the last
    // free all reached the live block.
    EXPECT_EQ(rep.records, std::vector<std::string>{"Illegal free    :    first.cpp, line     3. ptr: " + Ptr(a) +
                                                    " (Block never allocated)"});
    EXPECT_EQ(rep.leaks, 0);
    EXPECT_EQ(rep.reallocs, 0);
    EXPECT_EQ(out.Text(), "Illegal free!\n");

    // A third free of the address meets the error record alone.
    void *d = Unchecked_malloc(8);
    Free_Internal(d, "x.cpp", 1);
    Free_Internal(d, "x.cpp", 2);
    // The first free of the untracked block leaves an error record; the second finds that record
    // and prints a different message. The captured text still begins with the message from the
    // double free above.
    EXPECT_EQ(out.Text(), "Illegal free!\nIllegal free!\nFreeing known memory not allocated by us!\n");
    // The second free added no record of its own, so the count is 1 and not 2.
    EXPECT_EQ(TakeReport().frees, 1);
    // Neither tracked free released the memory, so it is still the test's to free.
    Unchecked_free(d);
}

TEST_F(AllocWatch, Dictionaries)
{
    testutil::StdoutCapture out;
    Report before = TakeReport();
    static int value = 1;

    Dict *d = DictCreate_Internal("dict.cpp", 1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(DictInsert(d, "k", 1, &value), 1);
    DictDestroy_Internal(d, "dict.cpp", 2);

    // One the tracker never saw is left alone the first time.
    Dict *untracked = internalDictCreate(8);
    ASSERT_NE(untracked, nullptr);
    DictDestroy_Internal(untracked, "dict.cpp", 3);
    // The insert shows that the refused destroy left the dictionary usable.
    EXPECT_EQ(DictInsert(untracked, "k", 1, &value), 1);
    DictDestroy_Internal(untracked, "dict.cpp", 4);

    Dict *leaked = DictCreate_Internal("dict.cpp", 5);
    ASSERT_NE(leaked, nullptr);
    Report rep = TakeReport();
    // One message for each of the two destroys of the untracked dictionary; only the first of them
    // also leaves a record.
    EXPECT_EQ(out.Text(), "Illegal dict free!\nStrange dict free!\n");
    EXPECT_EQ(rep.records, (std::vector<std::string>{
                               "Bad DictDestroy :     dict.cpp, line     3. ptr: " + Ptr(untracked) +
                                   " (Block never allocated)",
                               "Dict Leak in    :     dict.cpp, line     5. Size: 0",
                           }));
    EXPECT_EQ(rep.leaks, 1);
    EXPECT_EQ(rep.frees, 1);
    // Two tracked creations, the destroyed one and the leaked one; the untracked one is not
    // counted.
    EXPECT_EQ(rep.Summary("Dictionaries created "), before.Summary("Dictionaries created ") + 2);
    DictDestroy(leaked);
}

TEST_F(AllocWatch, StrdupAndLongFileNames)
{
    testutil::StdoutCapture out;
    Report before = TakeReport();
    // A null string gives null and a message, and is not counted as an executed strdup, as the
    // total at the end shows.
    EXPECT_EQ(Strdup_Internal(nullptr, "dup.cpp", 1), nullptr);
    EXPECT_EQ(out.Text(), "NULL Strdup!\n");

    // One name is a path with a very long last part, the other has no directory at all.
    const std::string deep = "/" + std::string(300, 'x');
    const std::string flat(300, 'y');
    char *copy = Strdup_Internal("seven!", deep.c_str(), 2);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "seven!");
    void *p = Malloc_Internal(1, flat.c_str(), 3);
    Report rep = TakeReport();
    // The path comes out as 254 characters and the flat name as 255. That fits a cut to 255 made
    // before the directory is dropped, where the slash takes one place. The size of 7 is the six
    // characters of "seven!" and the terminator.
    EXPECT_EQ(rep.records, (std::vector<std::string>{
                               "Leak in         : " + std::string(254, 'x') + ", line     2. Size: 7 (ptr: " +
                                   Ptr(copy) + ")",
                               "Leak in         : " + std::string(255, 'y') + ", line     3. Size: 1 (ptr: " + Ptr(p) +
                                   ")",
                           }));
    EXPECT_EQ(rep.Summary("Strdup's executed    "), before.Summary("Strdup's executed    ") + 1);
    Unchecked_free(copy);
    Unchecked_free(p);
}

TEST_F(AllocWatch, ReportInTheMiddleOfARun)
{
    testutil::StdoutCapture out;
    void *a = Malloc_Internal(24, "mid.cpp", 1);
    ASSERT_NE(a, nullptr);

    // A report that cannot be written leaves the table as it is.
    long counts[4] = {0, 0, 0, 0};
    // The path lies in a directory that does not exist, so the report file cannot be opened.
    ShutMemDownDetails("/nonexistent-directory/report", 1, &counts[0], &counts[1], &counts[2], &counts[3]);
    // Each count gets its own negative value on failure, so the test would also notice two of them
    // being swapped.
    EXPECT_EQ(std::vector<long>(counts, counts + 4), (std::vector<long>{-1, -2, -3, -4}));
    EXPECT_EQ(out.Text(), "");

    Report first = TakeReport();
    // The block is still listed, which proves that the failed report did not clear the table.
    EXPECT_EQ(first.leaks, 1);
    // Tracking starts afresh: the block is now unknown and left alone.
    Free_Internal(a, "mid.cpp", 2);
    Report second = TakeReport();
    EXPECT_EQ(second.records, std::vector<std::string>{"Illegal free    :      mid.cpp, line     2. ptr: " + Ptr(a) +
                                                       " (Block never allocated)"});
    EXPECT_EQ(second.leaks, 0);
    // A report clears the records but not the counters or the peak. Nothing was allocated through
    // the tracker between the two, so both values must be equal.
    EXPECT_EQ(second.Summary("Malloc's executed    "), first.Summary("Malloc's executed    "));
    EXPECT_EQ(second.Summary("Peak memory allocated"), first.Summary("Peak memory allocated"));
    // The illegal free above did not release the block, so this is its only release.
    Unchecked_free(a);
}

TEST_F(AllocWatch, ShutMemDownPrintsTheSummaryAndThePath)
{
    testutil::TempDir dir;
    const std::string path = dir.file("report");
    testutil::StdoutCapture out;
    void *p = Malloc_Internal(5, "sum.cpp", 1);
    ShutMemDown(path.c_str());
    const std::string text = out.Text();
    // The match covers all that was printed. The last group cannot hold a line feed, so the output
    // has to end right after the path.
    static const std::regex printed(
        "\nLeaks                :         1\nIllegal Free's       :         0\n"
        "Illegal Realloc's    :         0\nMemory overwrites    :         0\n"
        "Peak memory allocated: *\\d+\nMalloc's executed    : *\\d+\nRealloc's executed   : *\\d+\n"
        "Strdup's executed    : *\\d+\nDictionaries created : *\\d+\nError details in     : (.*)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, printed)) << text;
    EXPECT_EQ(m[1].str(), path);
    // The details go to the file only; the printed text holds just the summary.
    EXPECT_NE(testutil::ReadFile(path).find("Leak in         :      sum.cpp, line     1. Size: 5"), std::string::npos);
    Unchecked_free(p);
}

// A child forked while another thread is inside the tracker can still
// allocate: the lock is never inherited held.
TEST(AllocWatchFork, ChildOfAThreadedProgramCanAllocate)
{
    std::atomic<bool> stop{false};
    // Keeps the tracker's lock busy, so that some of the forks below are likely to fall inside a
    // call.
    std::thread busy([&] {
        while (!stop)
            Free_Internal(Malloc_Internal(16, "busy.cpp", 1), "busy.cpp", 2);
    });
    int hung = 0;
    // Whether one fork hits the bad moment is a matter of chance, hence 50 tries. One hung child
    // is enough to fail, and the loop then ends instead of waiting a minute for each further one.
    for (int i = 0; i < 50 && !hung; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Free_Internal(Malloc_Internal(8, "child.cpp", 1), "child.cpp", 2);
            // Leaves without running exit handlers or the rest of the test program in the child.
            _exit(0);
        }
        int status = 0;
        // Generous: a loaded machine may leave a child waiting for a while;
        // a child that deadlocked never ends.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // With WNOHANG the result is 0 as long as the child runs, which lets the loop watch the
        // clock as well.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                // Collects the killed child, so that no zombie is left behind.
                waitpid(pid, &status, 0);
                ++hung;
                break;
            }
            std::this_thread::yield();
        }
    }
    stop = true;
    busy.join();
    EXPECT_EQ(hung, 0);
    // This test has no fixture, so it clears the table itself.
    TakeReport();
}

TEST(AllocWatchTempFile, CreatesAPrivateFileOrRefusesANameThatDoesNotFit)
{
    // The random part keeps files left by other runs from taking the number 0 that the test
    // expects.
    const std::string prefix = "allocwatch-test-" + std::to_string(std::random_device{}());
    const std::string base = "/tmp/" + prefix + "-" + std::to_string(getpid());
    char name[128];
    ASSERT_EQ(GetTempFileBuf(prefix.c_str(), name, sizeof name), name);
    EXPECT_EQ(std::string(name), base + "0");
    struct stat st;
    // lstat does not follow links, so a symbolic link under this name would fail the check for a
    // regular file.
    ASSERT_EQ(lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char next[128];
    ASSERT_NE(GetTempFileBuf(prefix.c_str(), next, sizeof next), nullptr);
    // The first file still exists, so its number is taken and the next one is used.
    EXPECT_EQ(std::string(next), base + "1");
    unlink(name);
    unlink(next);

    // One character short: no name, and no file made under a cut name.
    char small[64];
    const size_t exact = base.size() + 2;  // "...0" and its terminator
    ASSERT_LE(exact, sizeof small);
    // The buffer has room for the base and a terminator but not for the digit, so the call must
    // refuse it.
    EXPECT_EQ(GetTempFileBuf(prefix.c_str(), small, exact - 1), nullptr);
    // A name cut to fit would be exactly the base without its number, so that is where a stray
    // file would stand.
    EXPECT_EQ(access(base.substr(0, exact - 2).c_str(), F_OK), -1);
    // With one more byte the name just fits, and number 0 is free again because the first file was
    // removed.
    ASSERT_EQ(GetTempFileBuf(prefix.c_str(), small, exact), small);
    EXPECT_EQ(std::string(small), base + "0");
    unlink(small);
    EXPECT_EQ(GetTempFileBuf(prefix.c_str(), nullptr, 10), nullptr);
}

}  // namespace
