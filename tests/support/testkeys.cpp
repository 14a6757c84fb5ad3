/*
 * Makes one private key file per row of a fixed table by running openssl genpkey. The name list
 * and the key maker walk the same table, so a new row shows up in both. Callers find the files by
 * name in the directory they passed.
 */
#include "testkeys.h"

#include "program.h"

namespace testutil {

namespace {

struct KeyKind {
    const char *name;
    std::vector<std::string> options;
};

const std::vector<KeyKind> &Kinds()
{
    static const std::vector<KeyKind> kinds = {
        {"rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}},
        {"p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}},
        {"p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}},
        {"p521", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"}},
        {"ed25519", {"-algorithm", "ED25519"}},
        {"ed448", {"-algorithm", "ED448"}},
    };
    return kinds;
}

}  // namespace

const std::vector<std::string> &TestKeyNames()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const KeyKind &k : Kinds())
            out.push_back(k.name);
        return out;
    }();
    return names;
}

bool MakeTestKeys(const std::string &dir, std::string &why)
{
    for (const KeyKind &k : Kinds()) {
        std::vector<std::string> argv{"openssl", "genpkey"};
        argv.insert(argv.end(), k.options.begin(), k.options.end());
        argv.insert(argv.end(), {"-out", dir + "/" + k.name + ".key"});
        // The first failure ends the run; key files made before it stay in dir.
        ProgramResult r = RunProgram(argv);
        if (r.status != 0) {
            why = std::string(k.name) + ": " + r.err;
            return false;
        }
    }
    return true;
}

}  // namespace testutil
