// Reading object-list replies into object records: list order, display
// names, value kinds, nested and malformed members, chain parts.
#include "hsmapi.h"
#include "hsmapi_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace objects_test {

// A reply read into a response record that frees itself.
struct Reply {
    // The parser's return value is dropped, so the tests judge a reply only by what ended up in r,
    // also for broken bodies.
    explicit Reply(const std::string &body) { ParseHsmObjectsReply(body.data(), body.size(), &r); }
    ~Reply() { FreeHsmApiResponse(&r); }
    // A copy would hold the same pointers as the original, and both destructors would free them.
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;

    // Walks the Next links from the head and checks on the way that Previous points back to the
    // record just left, null for the first. A test that calls this or labels() therefore checks
    // the links in both directions. The pointers belong to r and are valid only while this Reply
    // lives.
    std::vector<const HsmObject *> list() const
    {
        std::vector<const HsmObject *> out;
        const HsmObject *prev = nullptr;
        for (const HsmObject *o = r.Objects; o; o = o->Next) {
            EXPECT_EQ(o->Previous, prev);
            prev = o;
            out.push_back(o);
        }
        return out;
    }
    std::vector<std::string> labels() const
    {
        std::vector<std::string> out;
        // A null Label becomes "(none)", since a std::string must not be built from a null
        // pointer; expected lists use the same text.
        for (const HsmObject *o : list())
            out.push_back(o->Label ? o->Label : "(none)");
        return out;
    }
    // Zeroed before the constructor body runs, so the parser starts from an empty record and the
    // destructor has defined pointers to free even if nothing was read.
    HsmApiResponse r{};
};

// Takes the length along so that zero bytes survive the comparison, as in the modulus 00 FF. A
// null pointer gives an empty string, so null and zero length look the same here.
std::string Bytes(const unsigned char *p, uint64_t n)
{
    return p ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
}

TEST(ObjectReply, ListHoldsTheObjectsInReverseOrder)
{
    // Objects are put in at the head as they are read: c1, c2, p1, s1 in the reply come out as s1,
    // p1, c2, c1. The empty PrivateKeys array adds nothing and does not stop the reading of
    // SecretKeys.
    Reply reply(R"({"Success": true,
        "Certificates": [{"Label": "c1", "ObjectType": 1}, {"Label": "c2", "ObjectType": 1}],
        "PublicKeys": [{"Label": "p1", "ObjectType": 2}],
        "PrivateKeys": [], "SecretKeys": [{"Label": "s1", "ObjectType": 4}]})");
    EXPECT_EQ(reply.r.Success, 1u);
    EXPECT_EQ(reply.labels(), (std::vector<std::string>{"s1", "p1", "c2", "c1"}));

    Reply empty(R"({"Success": true})");
    EXPECT_EQ(empty.r.Success, 1u);
    EXPECT_EQ(empty.r.Objects, nullptr);
}

TEST(ObjectReply, DisplayNames)
{
    // The part after the last dash is dropped if it equals KeyContext, ignoring case: "a-b-prod"
    // with "PROD" gives "a-b". With another context, or no dash, the whole label is kept, but as a
    // copy. Without a KeyContext the name shares the Label's pointer.
    const struct {
        const char *members;
        const char *display;  // null: none
        bool is_label;        // the Label itself, not a copy
    } cases[] = {
        {R"("Label": "Build-Prod", "KeyContext": "prod")", "Build", false},
        {R"("Label": "Build-Prod", "KeyContext": "test")", "Build-Prod", false},
        {R"("Label": "a-b-prod", "KeyContext": "PROD")", "a-b", false},
        {R"("Label": "noDash", "KeyContext": "noDash")", "noDash", false},
        {R"("Label": "Build-Prod")", "Build-Prod", true},
        {R"("KeyContext": "prod")", nullptr, true},
        {R"("Label": null, "KeyContext": null)", nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.members);
        Reply reply(std::string(R"({"PublicKeys": [{)") + c.members + "}]}");
        auto list = reply.list();
        // Fatal on purpose: list[0] below would read outside an empty vector.
        ASSERT_EQ(list.size(), 1u);
        if (c.display)
            EXPECT_STREQ(list[0]->DisplayName, c.display);
        else
            EXPECT_EQ(list[0]->DisplayName, nullptr);
        // Compares pointers, not texts: a shared name must be freed once, a copy separately from
        // the Label. With no Label both are null, which also counts as equal.
        EXPECT_EQ(list[0]->DisplayName == list[0]->Label, c.is_label);
    }
}

TEST(ObjectReply, CommonAndKeyMembers)
{
    // The backslashes in this raw string are JSON escapes, so the reader has to resolve them: the
    // Id holds a line break inside its base64 text and must still decode to the bytes 01 02 03.
    Reply reply(R"({"PublicKeys": [{
        "Handle": 18446744073709551615, "ObjectType": 2, "EnvironmentType": 4, "KeyId": "k\"1\u00e9",
        "Label": "L", "KeyContext": "ctx", "CreatedOn": "2024", "Id": "AQI\r\nD",
        "Authentication": true, "Signing": "true", "Encipherment": 1, "Token": true, "Private": false,
        "Modifiable": true, "Copyable": true, "Pending": true,
        "KeyType": 3, "Bits": -256, "Curve": "P256", "ECPoint": "BAEC", "Params": "BggqhkjOPQMBBw==",
        "Modulus": "AP8=", "Exponent": "AQAB", "Value": null, "ParameterSet": -9000000000,
        "Derive": true, "Local": true, "Encrypt": false, "Verify": true, "VerifyRecover": true, "Wrap": true,
        "Unknown": "x"}]})");
    auto list = reply.list();
    ASSERT_EQ(list.size(), 1u);
    const HsmObject &o = *list[0];
    // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value; reading it through a
    // signed type or a double would lose it. The one member fills both Handle and ServerHandle.
    EXPECT_EQ(o.Handle, UINT64_MAX);
    EXPECT_EQ(o.ServerHandle, UINT64_MAX);
    EXPECT_EQ(o.ObjectType, 2u);
    EXPECT_EQ(o.EnvironmentType, 4u);
    EXPECT_STREQ(o.KeyId, "k\"1\xC3\xA9");
    EXPECT_STREQ(o.KeyContext, "ctx");
    EXPECT_STREQ(o.CreatedOn, "2024");
    EXPECT_EQ(Bytes(o.Id, o.IdLength), std::string("\x01\x02\x03", 3));
    // Flags are set only by an exact true.
    EXPECT_EQ(o.Authentication, 1u);
    EXPECT_EQ(o.Signing, 0u);
    EXPECT_EQ(o.Encipherment, 0u);
    // Flags are 0 or 1, so the sum reaches 4 only if all four are set. The sums further down work
    // the same way.
    EXPECT_EQ(o.Token + o.Modifiable + o.Copyable + o.Pending, 4u);
    EXPECT_EQ(o.Private, 0u);
    const HsmPublicKeyPart &k = o.PublicKey;
    EXPECT_EQ(k.KeyType, 3u);
    EXPECT_EQ(k.Bits, -256);
    EXPECT_STREQ(k.Curve, "P256");
    EXPECT_EQ(Bytes(k.ECPoint, k.ECPointLength), std::string("\x04\x01\x02", 3));
    // 16 base64 characters stand for 12 bytes, less 2 for the two padding signs.
    EXPECT_EQ(k.ParamsLength, 10u);
    EXPECT_EQ(Bytes(k.Modulus, k.ModulusLength), std::string("\x00\xFF", 2));
    EXPECT_EQ(Bytes(k.Exponent, k.ExponentLength), std::string("\x01\x00\x01", 3));
    EXPECT_EQ(k.Value, nullptr);
    // Too large for 32 bits, so a narrower field or conversion would show here.
    EXPECT_EQ(k.ParameterSet, -9000000000);
    EXPECT_EQ(k.Derive + k.Local + k.Verify + k.VerifyRecover + k.Wrap, 5u);
    EXPECT_EQ(k.Encrypt, 0u);
    // Nothing landed in the parts of other classes.
    EXPECT_EQ(o.Certificate.Value, nullptr);
    EXPECT_EQ(o.PrivateKey.Modulus, nullptr);
}

TEST(ObjectReply, PrivateAndSecretKeyMembers)
{
    // The list is reversed here too: "plain" is at 0, "blank" at 1 and the private key, read
    // first, at 2.
    Reply reply(R"({"PrivateKeys": [{"KeyType": 0, "Bits": 2048, "Modulus": "AQ==", "Exponent": "Ag==",
            "Sign": true, "Decrypt": true, "Sensitive": true, "SignRecover": true, "Unwrap": true,
            "Extractable": true, "AlwaysSensitive": true, "NeverExtractable": true, "Derive": true, "Local": true,
            "Curve": "c", "ParameterSet": 2}],
        "SecretKeys": [{"Label": "blank", "KeyType": 31, "WrapWithTrusted ": true, "Encrypt": true},
                       {"Label": "plain", "WrapWithTrusted": true}]})");
    auto list = reply.list();
    ASSERT_EQ(list.size(), 3u);
    // The server spells the member with a trailing blank; without it the
    // flag stays clear.
    EXPECT_STREQ(list[0]->Label, "plain");
    EXPECT_EQ(list[0]->SecretKey.WrapWithTrusted, 0u);
    EXPECT_EQ(list[1]->SecretKey.WrapWithTrusted, 1u);
    EXPECT_EQ(list[1]->SecretKey.KeyType, 31u);
    EXPECT_EQ(list[1]->SecretKey.Encrypt, 1u);
    const HsmPrivateKeyPart &p = list[2]->PrivateKey;
    EXPECT_EQ(list[2]->ObjectType, 3u);  // from its list, as none was sent
    EXPECT_EQ(p.Bits, 2048);
    EXPECT_EQ(Bytes(p.Modulus, p.ModulusLength), "\x01");
    EXPECT_EQ(p.Sign + p.Decrypt + p.Sensitive + p.SignRecover + p.Unwrap + p.Extractable + p.AlwaysSensitive +
                  p.NeverExtractable + p.Derive + p.Local,
              10u);
    EXPECT_STREQ(p.Curve, "c");
    EXPECT_EQ(p.ParameterSet, 2);
}

TEST(ObjectReply, CertificateWithChainParts)
{
    // The text among the Intermediates is passed over and B after it is still read. That differs
    // from the lists at the top level, where an element that is no object ends the reading.
    Reply reply(R"({"Certificates": [{"Label": "leaf", "CACert": true, "Trusted": true, "Value": "MAA=",
        "CheckValue": "AQID", "StartDate": null, "EndDate": 20251231, "Subject": "MQ==", "Issuer": "Mg==",
        "TargetStore": "My",
        "Intermediates": [{"Label": "A", "Value": "QQ=="}, "not an object", {"Label": "B"}],
        "Root": {"Label": "R", "Root": {"Label": "RR"}}}]})");
    auto list = reply.list();
    ASSERT_EQ(list.size(), 1u);
    const HsmCertificatePart &c = list[0]->Certificate;
    EXPECT_EQ(c.CACert + c.Trusted, 2u);
    EXPECT_EQ(Bytes(c.Value, c.ValueLength), std::string("\x30\x00", 2));
    EXPECT_EQ(c.CheckValueLength, 3u);
    // Dates are taken as text whatever their kind.
    EXPECT_STREQ(c.StartDate, "null");
    EXPECT_STREQ(c.EndDate, "20251231");
    EXPECT_EQ(Bytes(c.Subject, c.SubjectLength), "1");
    EXPECT_EQ(Bytes(c.Issuer, c.IssuerLength), "2");
    EXPECT_STREQ(c.TargetStore, "My");
    // Intermediates A then B are held B first.
    ASSERT_NE(c.Intermediates, nullptr);
    EXPECT_STREQ(c.Intermediates->Label, "B");
    ASSERT_NE(c.Intermediates->Next, nullptr);
    EXPECT_STREQ(c.Intermediates->Next->Label, "A");
    EXPECT_EQ(c.Intermediates->Next->Previous, c.Intermediates);
    EXPECT_EQ(c.Intermediates->Next->Next, nullptr);
    // Neither part sent an ObjectType: chain parts get the certificate class from where they
    // stand. They get no display name, even though a Label is there.
    EXPECT_EQ(c.Intermediates->Next->ObjectType, 1u);
    EXPECT_EQ(c.Intermediates->Next->DisplayName, nullptr);
    ASSERT_NE(c.Root, nullptr);
    EXPECT_STREQ(c.Root->Label, "R");
    ASSERT_NE(c.Root->Certificate.Root, nullptr);
    EXPECT_STREQ(c.Root->Certificate.Root->Label, "RR");
}

// Roots nested inside roots: eight levels are read, deeper ones dropped.
TEST(ObjectReply, CertificateNestingIsCapped)
{
    // Built from the inside out. Each round puts the text so far in twice, as Root and as an
    // intermediate, so the text roughly doubles per level and L12 occurs 2^11 = 2048 times. Adding
    // levels makes the body grow very quickly.
    std::string cert = R"({"Label": "L12"})";
    for (int level = 11; level >= 1; --level)
        cert = "{\"Label\": \"L" + std::to_string(level) + "\", \"Root\": " + cert +
               ", \"Intermediates\": [" + cert + "]}";
    Reply reply("{\"Certificates\": [" + cert + "]}");
    auto list = reply.list();
    ASSERT_EQ(list.size(), 1u);
    int depth = 0;
    for (const HsmObject *o = list[0]; o; o = o->Certificate.Root) {
        ++depth;
        EXPECT_EQ(o->Label, "L" + std::to_string(depth));
        // The cap holds for both ways down: the record at the last permitted depth has neither a
        // Root, which ends this loop, nor Intermediates.
        EXPECT_EQ(o->Certificate.Intermediates != nullptr, depth < HSM_MAX_CERTIFICATE_DEPTH);
    }
    EXPECT_EQ(depth, HSM_MAX_CERTIFICATE_DEPTH);
}

// Members the reader does not know are skipped with their whole value, so
// nothing inside them is taken for a member of the level above.
TEST(ObjectReply, NestedValuesAreSkippedWhole)
{
    // The bodies hide known member names one level too deep, or use them as plain text values, as
    // in "Y": "Success". A reader that merely searched for names would take the wrong one. Values
    // of the wrong kind, such as an object for Error or Label, leave the field null, and the
    // members after them still count.
    const struct {
        const char *body;
        uint32_t success;
        std::vector<std::string> labels;
    } cases[] = {
        {R"({"X": {"Success": true}, "Success": false})", 0, {}},
        {R"({"X": [{"Success": true}, "Success", true], "Y": "Success"})", 0, {}},
        {R"({"X": {"PublicKeys": [{"Label": "inner"}]}, "Success": true, "PublicKeys": [{"Label": "outer"}]})",
         1, {"outer"}},
        {R"({"Error": {"a": 1}, "Success": true})", 1, {}},
        {R"({"PublicKeys": [{"Label": {"Label": "x"}, "Bits": [1, {"Label": "y"}], "Handle": 7,
             "Z": {"Label": "z"}, "KeyType": 3}], "Success": true})", 1, {"(none)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        Reply reply(c.body);
        EXPECT_EQ(reply.r.Success, c.success);
        EXPECT_EQ(reply.labels(), c.labels);
        EXPECT_EQ(reply.r.Error, nullptr);
    }
    // Handle and KeyType come after the values of the wrong kind, so they are right only if those
    // were skipped to their exact end. Bits keeps its zero.
    Reply keys(R"({"PublicKeys": [{"Label": {"Label": "x"}, "Bits": [1], "Handle": 7, "KeyType": 3}]})");
    ASSERT_EQ(keys.list().size(), 1u);
    EXPECT_EQ(keys.list()[0]->Handle, 7u);
    EXPECT_EQ(keys.list()[0]->PublicKey.KeyType, 3u);
    EXPECT_EQ(keys.list()[0]->PublicKey.Bits, 0);
}

// A record whose ObjectType names another class is read and kept as the
// class of its list.
TEST(ObjectReply, ObjectTypeOfTheListWins)
{
    // The list also decides which members are known: Value goes to the public key part, while Root
    // and CACert mean nothing there and are dropped. The same holds for Modulus in the
    // certificate.
    Reply reply(R"({"PublicKeys": [{"ObjectType": 1, "Label": "pk", "Value": "AQ==", "Root": {"Label": "r"},
                                    "CACert": true}],
                    "Certificates": [{"ObjectType": 3, "Label": "cert", "Modulus": "AQ==", "Value": "Ag=="}]})");
    auto list = reply.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->ObjectType, 1u);
    EXPECT_EQ(Bytes(list[0]->Certificate.Value, list[0]->Certificate.ValueLength), "\x02");
    EXPECT_EQ(list[0]->PrivateKey.Modulus, nullptr);
    EXPECT_EQ(list[1]->ObjectType, 2u);
    EXPECT_EQ(Bytes(list[1]->PublicKey.Value, list[1]->PublicKey.ValueLength), "\x01");
    EXPECT_EQ(list[1]->Certificate.Root, nullptr);
    EXPECT_EQ(list[1]->Certificate.CACert, 0u);
}

// The last of duplicate members counts; the earlier values are freed (the
// sanitizer build finds a leak otherwise).
TEST(ObjectReply, DuplicateMembers)
{
    // The grant reply reader does the opposite and keeps the first occurrence. "AQ==" is one byte
    // and "AgI=" two, so the length checked below shows that it was replaced along with the value.
    // For Root, a whole record is replaced.
    Reply reply(R"({"Error": "first", "Error": "second",
        "Certificates": [{"Label": "a", "Label": "b", "Value": "AQ==", "Value": "AgI=",
                          "Root": {"Label": "r1"}, "Root": {"Label": "r2"}}]})");
    EXPECT_STREQ(reply.r.Error, "second");
    auto list = reply.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_STREQ(list[0]->Label, "b");
    EXPECT_EQ(list[0]->Certificate.ValueLength, 2u);
    EXPECT_STREQ(list[0]->Certificate.Root->Label, "r2");
}

TEST(ObjectReply, RootMembersAndEarlyEnd)
{
    // Pending in the reply is kept as TryLater in the record. The unknown member Other is skipped.
    Reply flags(R"({"Success": true, "Pending": true, "Truncated": true, "Error": "a\nb\u0041", "Other": 5})");
    EXPECT_EQ(flags.r.Success, 1u);
    EXPECT_EQ(flags.r.TryLater, 1u);
    EXPECT_EQ(flags.r.Truncated, 1u);
    EXPECT_STREQ(flags.r.Error, "a\nbA");

    Reply not_true(R"({"Success": "true", "Pending": 1, "Truncated": null})");
    EXPECT_EQ(not_true.r.Success + not_true.r.TryLater + not_true.r.Truncated, 0u);

    // A list that is not an array, or an element that is not an object,
    // ends the reading; what was read before stays.
    Reply bad_list(R"({"Success": true, "PublicKeys": [{"Label": "a"}], "Certificates": {"Label": "x"},
                       "Truncated": true})");
    EXPECT_EQ(bad_list.r.Success, 1u);
    EXPECT_EQ(bad_list.labels(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(bad_list.r.Truncated, 0u);
    // The first object was already linked in when the 5 was met, so it stays. Neither "b" nor the
    // Success behind the list is read, which is why the order of members matters in a malformed
    // reply.
    Reply bad_element(R"({"PublicKeys": [{"Label": "a"}, 5, {"Label": "b"}], "Success": true})");
    EXPECT_EQ(bad_element.labels(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(bad_element.r.Success, 0u);

    // An object that is never closed yields nothing, even though its Success member is complete,
    // and neither does a name without a value. Empty input is passed with length 0.
    for (const char *body : {"", "not json", "[1, 2]", "{}", "\"Success\"", "{\"Success\": true", "{\"Success\"}"}) {
        Reply r(body);
        EXPECT_EQ(r.r.Success, 0u) << body;
        EXPECT_EQ(r.r.Objects, nullptr) << body;
    }
}

}  // namespace objects_test
