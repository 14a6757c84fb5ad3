// The key-file checks of storekey over any file a user may name: the PKCS#12
// recognition, the key parser without and with a password, and the PEM a
// decrypted key is written back as. Any input is handled without harm, and:
// - a file taken for PKCS#12 starts with a SEQUENCE;
// - a file that needs no password is never marked encrypted;
// - a key decrypted with the password comes back as zero-terminated PEM
//   whose size is its length, and needs no password any more;
// - the PKCS#8 reader (PBES2 decryption, Ed25519 keys) refuses a costly key
//   derivation before it starts, and hands out a key only when it says so.
#include "pkcs8.h"
#include "storekey_internal.h"

#include "fuzz_touch.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KeyFile file;
    file.path = "fuzz";
    file.data = static_cast<char *>(malloc(size + 1));
    if (!file.data)
        return 0;
    memcpy(file.data, data, size);
    file.data[size] = '\0';
    file.size = size;

    if (isPFX(file) && (size == 0 || data[0] != 0x30))
        abort();

    const pkcs8::Form form = pkcs8::Classify(file.data, file.size);
    const uint64_t iterations = pkcs8::Iterations(file.data, file.size);
    if (iterations != 0 && form != pkcs8::Form::Encrypted)
        abort();
    SecretBytes der;
    const pkcs8::Decrypted decrypted = pkcs8::Decrypt(file.data, file.size, "password", 8, der);
    if (decrypted == pkcs8::Decrypted::TooCostly && iterations <= pkcs8::kMaxIterations)
        abort();
    if ((decrypted == pkcs8::Decrypted::Ok) == der.empty())
        abort();
    fuzzcheck::Touch(der.data(), der.size());

    const int needs = isFileEncrypted(file, nullptr);
    if (needs != file.needsPassword || (!file.needsPassword && file.encrypted))
        abort();
    if (file.needsPassword && !file.encrypted) {
        const uint64_t before = file.size;
        decryptFile(file, "password", nullptr);
        if (!file.needsPassword && !file.encrypted) {
            if (!file.data || strlen(file.data) != file.size || strncmp(file.data, "-----BEGIN ", 11) != 0)
                abort();
        } else if (file.data && file.size != before) {
            abort();
        }
        fuzzcheck::Touch(reinterpret_cast<const unsigned char *>(file.data), file.size);
    }
    return 0;
}
