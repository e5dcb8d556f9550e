/*
 * Hashes a canvas by copying its pixels into one block of words and turning OpenSSL's SHA-256
 * digest of those bytes into lowercase hex.
 */
#include "DrawTestSupport.h"

#include <openssl/evp.h>

#include <cstdio>

namespace DrawTest
{
    std::string sha256Hex(const sdCanvas& iCanvas)
    {
        const std::vector<uint32_t> words = snapshot(iCanvas);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(words.data(), words.size() * sizeof(uint32_t), digest, &length, EVP_sha256(), nullptr);
        std::string hex;
        // Two digits and the terminating null.
        char two[3];
        for (unsigned int i = 0; i < length; ++i)
        {
            std::snprintf(two, sizeof(two), "%02x", digest[i]);
            hex += two;
        }
        return hex;
    }
}
