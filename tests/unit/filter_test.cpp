// Listing filters: values kept once in the order added, the ten-value
// limit, flag arithmetic, KeyId and KeyContext copies, reset and the errors
// handed out through the out-parameter.
#include "errors.h"
#include "dadara/filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace filter_test {

// Lets FilterPtr release a filter through the library's own free call, also when an ASSERT leaves
// the test early.
struct FilterDeleter {
    void operator()(DadAraFilterHandle *f) const { DadAraFilterFree(f); }
};
using FilterPtr = std::unique_ptr<DadAraFilterHandle, FilterDeleter>;

// Creates a filter that frees itself. The checks are EXPECTs because an ASSERT can only return
// from a void function; after a failed create the result may therefore hold null.
FilterPtr NewFilter()
{
    DadAraFilterHandle *f = nullptr;
    DadAraError *e = nullptr;
    EXPECT_EQ(DadAraFilterCreate(&f, &e), 1);
    EXPECT_EQ(e, nullptr);
    return FilterPtr(f);
}

// Holds copies of an error's fields, so they can still be compared after the record is freed. A
// code of 0 means that no error was handed out.
struct ErrorSeen {
    uint32_t code = 0;
    std::string message;
    std::string context;
};

// Takes (and frees) an error handed out by a filter call.
ErrorSeen Take(DadAraError *e)
{
    ErrorSeen out;
    if (e) {
        out.code = e->code;
        // A std::string cannot be built from a null pointer, so a missing message or context
        // becomes an empty string.
        out.message = e->message ? e->message : "";
        out.context = e->context ? e->context : "";
        DadAraFreeError(e);
    }
    return out;
}

std::vector<int32_t> Values(const int32_t *values, int32_t count)
{
    // The list pointer is null until a first value is added, as NewFilterIsEmpty shows, so null is
    // read as an empty list.
    return values ? std::vector<int32_t>(values, values + count) : std::vector<int32_t>{};
}

TEST(Filter, NewFilterIsEmpty)
{
    FilterPtr f = NewFilter();
    EXPECT_EQ(f->KeyId, nullptr);
    EXPECT_EQ(f->KeyContext, nullptr);
    EXPECT_EQ(f->ObjectTypes, nullptr);
    EXPECT_EQ(f->EnvironmentTypes, nullptr);
    EXPECT_EQ(f->ObjectTypeCount, 0);
    EXPECT_EQ(f->EnvironmentTypeCount, 0);
    EXPECT_EQ(f->Flags, 0u);
}

// Both lists: duplicates kept once, order of first addition kept, the
// eleventh distinct value refused with 5 while a repeat of a kept one still
// succeeds.
TEST(Filter, TypeListsKeepDistinctValuesUpToTen)
{
    using AddFn = int (*)(DadAraFilterHandle *, int, DadAraError **);
    // Pointers to members let one loop run the same steps on both lists; only the add function,
    // the two fields and the context text differ.
    struct Case {
        const char *name;
        AddFn add;
        int32_t *DadAraFilterHandle::*values;
        int32_t DadAraFilterHandle::*count;
        const char *context;
    };
    const Case cases[] = {
        {"object", DadAraFilterAddObjectType, &DadAraFilterHandle::ObjectTypes, &DadAraFilterHandle::ObjectTypeCount,
         "DadAraFilterAddObjectType"},
        {"environment", DadAraFilterAddEnvironmentType, &DadAraFilterHandle::EnvironmentTypes,
         &DadAraFilterHandle::EnvironmentTypeCount, "DadAraFilterAddEnvironmentType"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FilterPtr f = NewFilter();
        DadAraError *e = nullptr;
        for (int v : {4, 4})
            ASSERT_EQ(c.add(f.get(), v, &e), 1);
        EXPECT_EQ(Values((*f).*c.values, (*f).*c.count), (std::vector<int32_t>{4}));
        for (int v : {1, 4, 1})
            ASSERT_EQ(c.add(f.get(), v, &e), 1);
        EXPECT_EQ(Values((*f).*c.values, (*f).*c.count), (std::vector<int32_t>{4, 1}));

        // Any 32-bit value fits; fill up to ten.
        for (int v : {-1, INT32_MIN, INT32_MAX, 0, 5, 6, 7, 8})
            ASSERT_EQ(c.add(f.get(), v, &e), 1);
        // The kept 4 and 1 and the eight new values make exactly ten, so the next distinct value
        // is the first over the limit.
        ASSERT_EQ((*f).*c.count, 10);
        EXPECT_EQ(c.add(f.get(), 9, &e), 0);
        ErrorSeen seen = Take(e);
        // Take has freed the record but e still points to it. Clearing e keeps a stale pointer
        // from reaching the calls that follow.
        e = nullptr;
        EXPECT_EQ(seen.code, 5u);
        EXPECT_EQ(seen.context, c.context);
        EXPECT_EQ((*f).*c.count, 10);
        // The search for a duplicate has to come before the limit check, otherwise a full list
        // would refuse a value it already holds.
        EXPECT_EQ(c.add(f.get(), INT32_MIN, &e), 1);  // already there
        EXPECT_EQ((*f).*c.count, 10);

        EXPECT_EQ(c.add(nullptr, 1, &e), 0);
        seen = Take(e);
        EXPECT_EQ(seen.code, 3u);
        EXPECT_EQ(seen.message, "handle cannot be NULL");
        EXPECT_EQ(c.add(nullptr, 1, nullptr), 0);  // no out-parameter: nothing handed out
    }
}

TEST(Filter, FlagsSetThenClear)
{
    struct Case {
        uint32_t before;
        int set, clear;
        uint32_t after;
    };
    const Case cases[] = {
        {0, 1, 0, 1},
        {1, 0, 1, 0},
        {0, 1, 1, 0},  // clear wins
        {6, 1, 2, 5},
        {1, 0, 0, 1},
    };
    for (const Case &c : cases) {
        FilterPtr f = NewFilter();
        // Writes the field directly to set the starting value. Bits are set first and cleared
        // second: 6 with set 1 and clear 2 goes to 7 and then to 5.
        f->Flags = c.before;
        EXPECT_EQ(DadAraFilterSetFlags(f.get(), c.set, c.clear, nullptr), 1);
        EXPECT_EQ(f->Flags, c.after) << c.before << " +" << c.set << " -" << c.clear;
    }
    DadAraError *e = nullptr;
    EXPECT_EQ(DadAraFilterSetFlags(nullptr, 1, 0, &e), 0);
    EXPECT_EQ(Take(e).context, "DadAraFilterSetFlags");
}

TEST(Filter, KeyIdAndKeyContextCopies)
{
    FilterPtr f = NewFilter();
    HsmObject o{};
    // The names live in local arrays, so the pointer comparison below can tell a copy from a
    // borrowed pointer.
    char key_id[] = "k-1";
    char context[] = "prod";
    o.KeyId = key_id;
    o.KeyContext = context;
    ASSERT_EQ(DadAraFilterAddKeyId(f.get(), &o, nullptr), 1);
    ASSERT_EQ(DadAraFilterAddKeyContext(f.get(), &o, nullptr), 1);
    ASSERT_NE(f->KeyId, key_id);  // a copy of its own
    EXPECT_STREQ(f->KeyId, "k-1");
    EXPECT_STREQ(f->KeyContext, "prod");

    // A second object replaces the KeyId; one without a KeyContext keeps it.
    HsmObject other{};
    char other_id[] = "k-2";
    other.KeyId = other_id;
    ASSERT_EQ(DadAraFilterAddKeyId(f.get(), &other, nullptr), 1);
    // A missing KeyContext counts as success and leaves the old one in place, whereas a missing
    // KeyId is refused with code 5 further down.
    EXPECT_EQ(DadAraFilterAddKeyContext(f.get(), &other, nullptr), 1);
    EXPECT_STREQ(f->KeyId, "k-2");
    EXPECT_STREQ(f->KeyContext, "prod");

    struct Refusal {
        int result;
        ErrorSeen error;
    };
    // Generic, so that it takes both add functions. It starts each call with a null error and lets
    // Take free the result, so no record carries over to the next check.
    auto refuse = [](auto fn, DadAraFilterHandle *filter, const HsmObject *object) {
        DadAraError *e = nullptr;
        int result = fn(filter, object, &e);
        return Refusal{result, Take(e)};
    };
    // Value initialisation leaves KeyId null, which is what makes this object invalid for
    // DadAraFilterAddKeyId.
    HsmObject no_id{};
    Refusal r = refuse(DadAraFilterAddKeyId, f.get(), &no_id);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.error.code, 5u);
    EXPECT_EQ(r.error.message, "object is not valid");
    EXPECT_STREQ(f->KeyId, "k-2");  // unchanged
    r = refuse(DadAraFilterAddKeyId, f.get(), nullptr);
    EXPECT_EQ(r.error.code, 3u);
    EXPECT_EQ(r.error.message, "object cannot be NULL");
    r = refuse(DadAraFilterAddKeyContext, nullptr, &o);
    EXPECT_EQ(r.error.message, "handle cannot be NULL");
    EXPECT_EQ(r.error.context, "DadAraFilterAddKeyContext");
}

TEST(Filter, ResetKeepsBuffersAndCreateRefusesNull)
{
    FilterPtr f = NewFilter();
    HsmObject o{};
    char key_id[] = "k";
    o.KeyId = key_id;
    DadAraFilterAddKeyId(f.get(), &o, nullptr);
    DadAraFilterAddObjectType(f.get(), 3, nullptr);
    DadAraFilterAddEnvironmentType(f.get(), 1, nullptr);
    // Remembered to show that a reset keeps the list's memory and only sets the count to zero,
    // while KeyId goes back to null.
    int32_t *object_buffer = f->ObjectTypes;
    ASSERT_EQ(DadAraFilterReset(f.get()), 1);
    EXPECT_EQ(f->KeyId, nullptr);
    EXPECT_EQ(f->ObjectTypeCount, 0);
    EXPECT_EQ(f->EnvironmentTypeCount, 0);
    EXPECT_EQ(f->ObjectTypes, object_buffer);
    DadAraFilterAddObjectType(f.get(), 2, nullptr);
    // The new value stands alone at the front: the 3 from before the reset may not show through or
    // count as an entry.
    EXPECT_EQ(Values(f->ObjectTypes, f->ObjectTypeCount), (std::vector<int32_t>{2}));

    EXPECT_EQ(DadAraFilterReset(nullptr), 0);
    EXPECT_EQ(DadAraFilterFree(nullptr), 0);
    DadAraError *e = nullptr;
    EXPECT_EQ(DadAraFilterCreate(nullptr, &e), 0);
    ErrorSeen seen = Take(e);
    EXPECT_EQ(seen.code, 3u);
    EXPECT_EQ(seen.message, "handle pointer cannot be NULL");
    // This context differs from the name of the called function, unlike that of
    // DadAraFilterSetFlags, so code that compares contexts has to use this text.
    EXPECT_EQ(seen.context, "DadAraCreateFilterObjectHandle");
}

}  // namespace filter_test
