// The serial number of a signing environment's virtual OpenPGP card.
#include "dadara/cardserial.h"

#include "mbedtls_compat.h"

#include <cstdio>
#include <cstring>

namespace {

// A null key id hashes like an empty one, so both get the same serial.
void Digest(const char *key_id, unsigned char digest[20])
{
    const char *text = key_id ? key_id : "";
    compat::Sha1(reinterpret_cast<const unsigned char *>(text), strlen(text), digest);
}

void HexInto(char *out, const unsigned char *bytes, size_t count)
{
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
}

}  // namespace

void DadAraCardSerial(const char *key_id, char serial[33])
{
    unsigned char digest[20] = {0};
    Digest(key_id, digest);
    // Sixteen fixed digits and four for the manufacturer fill 20 places. The zero written behind
    // them is overwritten by the 12 digits of six digest bytes, which end at 32.
    snprintf(serial, 21, "D276000124010304%04X", DADARA_CARD_MANUFACTURER);
    HexInto(serial + 20, digest, 6);
    serial[32] = '\0';
}

void DadAraFormerCardSerial(const char *key_id, char serial[33])
{
    unsigned char digest[20] = {0};
    Digest(key_id, digest);
    // A first byte of 0 becomes 2 and 1 becomes 3; larger ones stay.
    if (digest[0] < 2)
        digest[0] |= 2;
    memcpy(serial, "D27600012401", 12);
    HexInto(serial + 12, digest, 10);
    serial[32] = '\0';
}
