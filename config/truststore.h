// The trust store files as text: the PEM certificate blocks in them, adding
// and removing blocks without touching the rest of the text, and replacing
// a store file atomically under a lock. Used by the trust command; apart
// from it only the tests need these.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Store files larger than this are refused, as the client library ignores them.
inline constexpr size_t kTrustStoreMaxBytes = 16 * 1024 * 1024;

// One "CERTIFICATE" block of a PEM text.
struct PemCertificate {
    size_t begin = 0;  // offset of the BEGIN line
    size_t end = 0;    // offset behind the END line and its line break
    std::string der;   // the decoded bytes; empty when the block does not decode
};

// The certificate blocks of a text in order, found as the client library
// finds them; a block without an END line ends the search.
std::vector<PemCertificate> FindPemCertificates(std::string_view text);

// A certificate as one PEM block ending in a line feed. 0, or Mbed TLS's
// code when it cannot be encoded.
int PemCertificateText(std::string_view der, std::string *pem);

// *out becomes the text with a block appended for each certificate it does
// not hold yet (compared by their DER bytes, repeats counted once); the old
// text stays as it is, followed by a line feed when it lacks one. *added
// counts the blocks appended. 0; kTrustStoreIncompleteBlock when the text
// ends in a BEGIN line without its END line (a block appended behind it
// would be swallowed by it); or Mbed TLS's code when a certificate cannot be
// encoded. *out is unchanged unless the result is 0.
inline constexpr int kTrustStoreIncompleteBlock = 1;
int AddCertificatesToText(std::string_view text, const std::vector<std::string> &ders, std::string *out,
                          size_t *added);

// The text without the blocks whose DER bytes are among ders; everything
// else, blocks that do not decode included, stays. *removed counts them.
std::string RemoveCertificatesFromText(std::string_view text, const std::vector<std::string> &ders, size_t *removed);

// Reads a whole store file (a regular file of at most kTrustStoreMaxBytes).
enum class StoreRead { Ok, Missing, Failed };
StoreRead ReadStoreFile(const std::string &path, std::string *bytes, int *error);

// Replaces a store file with what edit makes of its current bytes (empty
// for a missing file; an edit that returns false stops the change and has
// said why itself, *message is then empty), under an exclusive lock, through a temporary file in
// the same directory (the old file's mode, 0644 for a new one) that is
// synced and renamed over it; the directory is synced too. Nothing is
// written when the text does not change, and a missing file is not created
// for an empty text. On failure the old file is left as it was and *message
// says why. A symbolic link is followed: its target is replaced.
using StoreEdit = std::function<bool(const std::string &current, std::string *updated)>;
bool EditStoreFile(const std::string &path, const StoreEdit &edit, std::string *message);
