// Keys made by openssl for tests that check what the code writes against
// openssl's own encoding of the same keys.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// The names of the keys MakeTestKeys makes: "rsa" (2048 bits), "p256",
// "p384", "p521", "ed25519", "ed448".
const std::vector<std::string> &TestKeyNames();

// Makes each key as dir/<name>.key (PEM private key) with openssl; false,
// with the key that failed in why, when openssl fails.
bool MakeTestKeys(const std::string &dir, std::string &why);

}  // namespace testutil
