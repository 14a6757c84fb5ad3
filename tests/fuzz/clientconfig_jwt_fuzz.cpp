// The token readers of jwtverify over any file content, and the DER form of
// any ECDSA signature the server may return. Any input is handled without
// harm, and:
// - a split token's signing input is the text before its second "." and the
//   signature part everything after it;
// - a DER signature is one SEQUENCE spanning its bytes.
#include "signing.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string token(reinterpret_cast<const char *>(data), size);
    char *input = nullptr, *signature = nullptr;
    size_t inputLength = 0, signatureLength = 0;
    BreakupSignedJWT(token.c_str(), &input, &inputLength, &signature, &signatureLength);
    if (input) {
        const char *text = token.c_str();
        if (strncmp(text, input, inputLength) != 0 || text[inputLength] != '.' || input[inputLength] != '\0')
            abort();
        if (signatureLength != strlen(text + inputLength + 1) ||
            (signatureLength && memcmp(signature, text + inputLength + 1, signatureLength) != 0))
            abort();
        (void)JwtHeaderAlgorithm(input, inputLength);
    } else if (signature || inputLength || signatureLength) {
        abort();
    }
    free(input);
    free(signature);
    (void)JwtHeaderAlgorithm(token.c_str(), size);

    std::vector<unsigned char> der;
    if (EcSignatureToDer(data, size, der)) {
        if (der.size() < 2 || der[0] != 0x30)
            abort();
        size_t length = der[1], header = 2;
        if (length & 0x80) {
            const size_t digits = length & 0x7F;
            length = 0;
            for (size_t i = 0; i < digits; ++i)
                length = (length << 8) | der[2 + i];
            header += digits;
        }
        if (header + length != der.size())
            abort();
    } else if (size != 0 && size % 2 == 0) {
        abort();
    }
    return 0;
}
