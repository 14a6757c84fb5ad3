// The update metadata reader, the order of packages, download URLs and the
// file names packages are saved under.
#include "update.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace clientconfig_update_test {

// "maj.min.patch path filename format arch" per package, "-" for a null text.
std::vector<std::string> Read(const std::string &json, bool sort = false)
{
    // Each case runs through parsing, optional sorting, walking the list and freeing it. The
    // length is passed along, so an empty text is valid input and gives an empty list.
    UpdatePackage *list = ParseUpdateMetadata(json.data(), json.size());
    if (sort)
        SortUpdatePackages(&list);
    // The texts are copied into strings here because the list that owns them is freed before the
    // function returns.
    std::vector<std::string> out;
    auto text = [](const char *t) { return std::string(t ? t : "-"); };
    for (UpdatePackage *p = list; p; p = p->next)
        out.push_back(std::to_string(p->major) + "." + std::to_string(p->minor) + "." + std::to_string(p->patch) +
                      " " + text(p->path) + " " + text(p->filename) + " " + text(p->format) + " " + text(p->arch));
    FreeUpdatePkgList(&list);
    // Freeing takes the address of the head and must clear it, so that no caller keeps a pointer
    // to freed packages.
    EXPECT_EQ(list, nullptr);
    return out;
}

using V = std::vector<std::string>;

TEST(UpdateMetadata, ReadsPackagesAndStopsAtTheFirstTokenThatDoesNotFit)
{
    struct Case {
        const char *what;
        std::string json;
        V want;
    };
    // Reading ends at the first misfit and keeps what was complete. In the case with paths "a", 7
    // and "c", the 7 is no string, so its package is dropped and "c" is never reached. Unreadable
    // JSON gives nothing, even if a package came before the break. 99999999999 is held at
    // 2147483647 rather than wrapped.
    const Case cases[] = {
        {"full package, escapes decoded, other keys passed over",
         R"({"v": 1, "packages": [{"version": [24, 5, 1, "x", [9]], "path": "a\/b c.rpm", "filename": "b\u00e9.rpm",
             "format": "rpm", "arch": "x86_64", "sha": "ignored"}], "n": null})",
         {"24.5.1 a/b c.rpm bé.rpm rpm x86_64"}},
        {"empty package object", R"({"packages": [{}]})", {"0.0.0 - - - -"}},
        {"first occurrence of a key counts", R"({"packages": [{"path": "a", "path": "b", "version": [1,2,3],
             "version": [4,5,6]}]})", {"1.2.3 a - - -"}},
        {"keys compared with case", R"({"packages": [{"Path": "a", "VERSION": 1}]})", {"0.0.0 - - - -"}},
        {"a nested value elsewhere ends reading", R"({"packages": [{"path": "a"}], "more": {"x": 1},
             "packages": [{"path": "b"}]})", {"0.0.0 a - - -"}},
        {"a package that does not fit is dropped, earlier ones stay",
         R"({"packages": [{"path": "a"}, {"path": 7}, {"path": "c"}]})", {"0.0.0 a - - -"}},
        {"version not an array", R"({"packages": [{"version": "24.5.1"}]})", {}},
        {"packages not an array", R"({"packages": {"path": "a"}})", {}},
        {"not an object", R"([{"packages": []}])", {}},
        {"unreadable", R"({"packages": [{"path": "a"})", {}},
        {"empty", "", {}},
        {"refused escape", R"({"packages": [{"path": "a\u0000b"}]})", {}},
        {"large and negative numbers are held in 32 bits",
         R"({"packages": [{"version": [99999999999, -5, 7]}]})", {"2147483647.-5.7 - - - -"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Read(c.json), c.want) << c.what;
}

TEST(UpdateMetadata, ManyPackagesNeedMoreTokenRoom)
{
    std::string json = R"({"packages": [)";
    // Each package brings eight tokens: the object, two keys, the array, its three numbers and the
    // path. 300 of them make 2400, plus three for the outer frame.
    for (int i = 0; i < 300; ++i)
        json += (i ? "," : "") + std::string(R"({"version": [1, 0, )") + std::to_string(i) + R"(], "path": "p"})";
    json += "]}";
    V got = Read(json, true);
    ASSERT_EQ(got.size(), 300u);
    // The packages are written with rising patch numbers, so newest first puts the last one, 299,
    // at the front.
    EXPECT_EQ(got.front(), "1.0.299 p - - -");
}

TEST(UpdateMetadata, SortsNewestFirstAndLaterOfEqualVersionsFirst)
{
    // "a" and "d" share version 24.4.0; "d" comes later in the input and must come out before "a".
    V got = Read(R"({"packages": [{"version": [24,4,0], "path": "a"}, {"version": [24,3,0], "path": "b"},
        {"version": [24,5,1], "path": "c"}, {"version": [24,4,0], "path": "d"},
        {"version": [2147483647,0,0], "path": "e"}, {"version": [0,9,0], "path": "f"}]})",
                 true);
    V want = {"2147483647.0.0 e - - -", "24.5.1 c - - -", "24.4.0 d - - -", "24.4.0 a - - -",
              "24.3.0 b - - -", "0.9.0 f - - -"};
    EXPECT_EQ(got, want);
}

TEST(UpdateMetadata, VersionNumbersDoNotOverflow)
{
    UpdatePackage p;
    p.major = 2147483647;
    p.minor = 999;
    p.patch = 999;
    // The number is major times 1000000 plus minor times 1000 plus patch, here 999 * 1000 + 999 =
    // 999999 for the lower part. The product needs 64 bits, in the expected value as well.
    EXPECT_EQ(NormalizeVersionUpdatePkg(&p), int64_t{2147483647} * 1000000 + 999999);
    EXPECT_EQ(NormalizeVersionUpdatePkg(nullptr), 0);
    UpdatePackage *none = nullptr;
    FreeUpdatePkgStruct(&none);
    FreeUpdatePkgStruct(nullptr);
}

TEST(UpdateMetadata, DownloadUrls)
{
    struct Case {
        const char *path;
        const char *want;
    };
    const Case cases[] = {
        {"pkg-1.0_x86.rpm", "https://h/lrx/clients/pkg-1.0_x86.rpm"},
        {"sub dir/a+b?.rpm", "https://h/lrx/clients/sub%20dir%2Fa%2Bb%3F.rpm"},
        {"https://elsewhere/x.rpm", "https://elsewhere/x.rpm"},
        {nullptr, nullptr},
    };
    for (const Case &c : cases) {
        UpdatePackage p;
        // The path is a heap copy because a package holds allocated text. The package itself is on
        // the stack, so only the path is freed, below.
        p.path = c.path ? strdup(c.path) : nullptr;
        char *url = UpdatePkgUrl(&p, "https://h/lrx/");
        // EXPECT_STREQ takes two null pointers as equal, which covers the package without a path.
        // A '/' inside a relative path is encoded too, as %2F, while a complete URL is returned as
        // it is.
        EXPECT_STREQ(url, c.want) << (c.path ? c.path : "null");
        free(url);
        free(p.path);
    }
}

// The server's file name becomes a plain, visible name in the destination
// directory: never a hidden file such as the user's configuration.
TEST(UpdateMetadata, FileNamesArePlainNames)
{
    struct Case {
        const char *given;
        const char *name;
    };
    // Only the part behind the last '/' counts, and its leading dots are then removed:
    // "dir/...bashrc" gives "...bashrc" and then "bashrc". Dots further inside stay. An empty
    // result means that no usable name is left.
    const Case cases[] = {
        {"a.rpm", "a.rpm"},
        {"../../etc/a.rpm", "a.rpm"},
        {"..a", "a"},
        {".orvaltpkcs11config", "orvaltpkcs11config"},
        {"dir/...bashrc", "bashrc"},
        {"a b.rpm", "a b.rpm"},
        {"a..b.rpm", "a..b.rpm"},
        // Nothing left, or characters that are no printable ASCII.
        {"", ""}, {".", ""}, {"..", ""}, {"x/", ""}, {"x/..", ""}, {"/.", ""},
        {"a\nb.rpm", ""}, {"a\x1b[2Jb.rpm", ""}, {"a\x7f.rpm", ""}, {"caf\xc3\xa9.rpm", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(UpdatePkgFileName(c.given), c.name) << c.given;
    EXPECT_EQ(UpdatePkgFileName(nullptr), "");
}

}  // namespace clientconfig_update_test
