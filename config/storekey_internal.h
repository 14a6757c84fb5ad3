// The key files of storekey and the helpers that load and classify them,
// apart from the handler so that tests reach them; and what the handler
// (storekey.cpp) shares with the GnuPG key move (storekey_gpg.cpp).
#pragma once

#include "dadara/handle.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct HsmObject;

// One key file of the upload: the private key, or the public key or
// certificate. The data holds key material: it is wiped when unloaded.
struct KeyFile {
    // The file name. A copy: the prompt may replace the option's text.
    std::string path;
    char *data = nullptr;  // the whole file, zero-terminated; null before loading
    uint64_t size = 0;     // without the terminating zero
    // Set when the key could not be read without a password (PKCS#12, a
    // protected key, or a file that does not parse as a key).
    int32_t needsPassword = 0;
    // Set while a password is missing or wrong, or when a decrypted key
    // could not be written back.
    int32_t encrypted = 0;

    KeyFile() = default;
    KeyFile(const KeyFile &) = delete;
    KeyFile &operator=(const KeyFile &) = delete;
    ~KeyFile();
};

// 1 when the data is (already) loaded; else reads the file quietly,
// untrimmed.
int loadFile(KeyFile &file);
// Wipes and frees the data; size and both flags to 0; the path stays.
void unloadFile(KeyFile &file);
// Loads the file; 1 when it is a PKCS#12 bundle (PFX version 3 with
// pkcs7-data content).
int isPFX(KeyFile &file);
// Loads the file and sets both flags; 1 when the key cannot be read without
// a password, 0 otherwise (also when the file cannot be loaded). A plain
// Ed25519 key needs none; an encrypted PKCS#8 key, PEM or DER, is marked
// encrypted.
int isFileEncrypted(KeyFile &file, DadAraHandle *handle);
// With the password: a key that now parses is put back as plain PEM (in a
// new buffer, the old one wiped) and both flags cleared (an Ed25519 key as
// PKCS#8 "PRIVATE KEY", others as Mbed TLS labels them); a wrong password,
// or a key derivation of more than pkcs8::kMaxIterations, sets both flags;
// any other failure leaves the file to be sent as it is with the password
// (needs password 1, encrypted 0). The data must be loaded.
void decryptFile(KeyFile &file, const char *password, DadAraHandle *handle);
// Random source for Mbed TLS: context is the library handle. 0 after
// filling the buffer, non-zero when the generator fails.
int DadAraRngGetInternal(void *context, unsigned char *buffer, size_t length);


// The GnuPG end of "storekey": moves the secret key that userId names from
// the keyring onto the virtual card of the environment (gpg's own key editor,
// "keytocard", on the console: the user answers gpg's prompts), deletes the
// key the card held before from the keyring, then synchronises (DoGpgSync,
// whose result it returns). -1 with the usage for a missing user ID or
// environment; 1 for every other failure, and when the user declines.
int DoGpgStoreKey(const char *userId, const HsmObject *environment);

// The rest of the first line of the file (lines read up to 4095 characters;
// the rest of a longer line is never read as a line of its own) that begins
// with prefix, compared without case, followed by white space; trimmed of
// white space at both ends. Nothing for a null or empty prefix, a file that
// cannot be opened, or when no line matches.
std::optional<std::string> valueInFile(const char *prefix, const char *path);
