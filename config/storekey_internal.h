// The key files of storekey and the helpers that load and classify them;
// apart from the handler so that tests reach them.
#pragma once

#include "dadara/handle.h"

#include <cstddef>
#include <cstdint>
#include <string>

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
// a password, 0 otherwise (also when the file cannot be loaded).
int isFileEncrypted(KeyFile &file, DadAraHandle *handle);
// With the password: a key that now parses is put back as plain PEM (in a
// new buffer, the old one wiped) and both flags cleared; a wrong password
// sets both flags; any other failure leaves the file to be sent as it is
// with the password (needs password 1, encrypted 0). The data must be
// loaded.
void decryptFile(KeyFile &file, const char *password, DadAraHandle *handle);
// Random source for Mbed TLS: context is the library handle. 0 after
// filling the buffer, non-zero when the generator fails.
int DadAraRngGetInternal(void *context, unsigned char *buffer, size_t length);
