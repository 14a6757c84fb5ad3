// The serial number of a signing environment's virtual OpenPGP card.
#include "dadara/cardserial.h"

#include "mbedtls_compat.h"

#include <cstring>

void DadAraCardSerial(const char *key_id, char serial[33])
{
    static const char kDigits[] = "0123456789ABCDEF";
    unsigned char digest[20] = {0};
    const char *text = key_id ? key_id : "";
    compat::Sha1(reinterpret_cast<const unsigned char *>(text), strlen(text), digest);
    if (digest[0] < 2)
        digest[0] |= 2;
    memcpy(serial, "D27600012401", 12);
    for (int i = 0; i < 10; ++i) {
        serial[12 + 2 * i] = kDigits[digest[i] >> 4];
        serial[13 + 2 * i] = kDigits[digest[i] & 15];
    }
    serial[32] = '\0';
}
