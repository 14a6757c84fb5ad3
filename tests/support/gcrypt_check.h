// libgcrypt as the independent checker of the daemon's keys: canonical
// S-expressions of its own keys and the keygrips it computes. The programs
// that include it link orvalt_testsupport_gcrypt (libgcrypt, and the leak
// checker's suppression of its random pool).
#pragma once

#include <gcrypt.h>

#include <cctype>
#include <sstream>
#include <string>

namespace testutil {

// Starts libgcrypt (once per process).
inline bool GcryptStart()
{
    if (!gcry_check_version(nullptr))
        return false;
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
}

// The canonical form of an S-expression.
inline std::string GcryCanonical(gcry_sexp_t s)
{
    size_t n = gcry_sexp_sprint(s, GCRYSEXP_FMT_CANON, nullptr, 0);
    std::string out(n, '\0');
    gcry_sexp_sprint(s, GCRYSEXP_FMT_CANON, out.data(), n);
    out.resize(gcry_sexp_canon_len(reinterpret_cast<const unsigned char *>(out.data()), out.size(), nullptr, nullptr));
    return out;
}

// The keygrip libgcrypt computes for a key in canonical form, as 40
// upper-case hex digits; empty when it computes none.
inline std::string GcryGrip(const std::string &canonical)
{
    gcry_sexp_t s = nullptr;
    if (gcry_sexp_new(&s, canonical.data(), canonical.size(), 0) != 0)
        return "";
    unsigned char grip[20];
    bool ok = gcry_pk_get_keygrip(s, grip) != nullptr;
    gcry_sexp_release(s);
    if (!ok)
        return "";
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char b : grip) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

// The serial number of the virtual card of a KeyId: the OpenPGP card
// application "D27600012401", version 3.4, manufacturer FF4F, then the first
// 6 bytes of the KeyId's SHA-1 in upper-case hex.
inline std::string GcryCardSerial(const std::string &keyId)
{
    unsigned char digest[20];
    gcry_md_hash_buffer(GCRY_MD_SHA1, digest, keyId.data(), keyId.size());
    static const char kDigits[] = "0123456789ABCDEF";
    std::string serial = "D276000124010304FF4F";
    for (int i = 0; i < 6; ++i) {
        serial += kDigits[digest[i] >> 4];
        serial += kDigits[digest[i] & 15];
    }
    return serial;
}

// The private key of an agent key file's text in canonical form, as the
// agent sends it: the "Key:" item of the extended format (GnuPG's advanced
// notation, read by libgcrypt), or the whole text when it is canonical
// already. Empty when libgcrypt cannot read it.
inline std::string GcryAgentKey(const std::string &fileText)
{
    std::stringstream in(fileText);
    std::string line, text;
    bool inKey = false;
    while (std::getline(in, line)) {
        if (line.rfind("Key:", 0) == 0) {
            inKey = true;
            text = line.substr(4);
        } else if (inKey && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            text += "\n" + line;
        } else {
            inKey = false;
        }
    }
    if (text.empty())
        return fileText;
    gcry_sexp_t s = nullptr;
    size_t offset = 0;
    if (gcry_sexp_sscan(&s, &offset, text.data(), text.size()) != 0)
        return "";
    std::string out = GcryCanonical(s);
    gcry_sexp_release(s);
    return out;
}

}  // namespace testutil
