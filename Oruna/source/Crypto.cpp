/*
 * Deciphers AES-128-CBC data with OpenSSL's EVP interface into a buffer of the input's size. Every
 * error path goes through fail, which prints and flushes OpenSSL's error queue. It also frees the
 * context if one exists and wipes any partial plaintext before returning an empty vector.
 */
#include "Oruna/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>

namespace ONN {
namespace Crypto {

namespace {

std::vector<unsigned char> fail(EVP_CIPHER_CTX* ctx, std::vector<unsigned char>& out)
{
    ERR_print_errors_fp(stderr);
    std::fflush(stderr);
    if (ctx)
        EVP_CIPHER_CTX_free(ctx);
    if (!out.empty())
        OPENSSL_cleanse(out.data(), out.size());
    return {};
}

}  // namespace

std::vector<unsigned char> decryptBuffer(unsigned char* data, int dataLength, unsigned char* iv, int /*ivLength*/,
                                         unsigned char* key, int /*keyLength*/)
{
    std::vector<unsigned char> out;
    if (!data || !iv || !key || dataLength <= 0)
        return fail(nullptr, out);
    out.resize(static_cast<size_t>(dataLength));

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return fail(nullptr, out);
    // The cipher reads 16 bytes from key and 16 from iv, and the length arguments are never
    // checked against that.
    if (EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) != 1)
        return fail(ctx, out);
    // With padding off, the output length equals the input length, and EVP_DecryptFinal_ex fails
    // for a length that is not a multiple of 16.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int written = 0;
    if (EVP_DecryptUpdate(ctx, out.data(), &written, data, dataLength) != 1)
        return fail(ctx, out);
    int finalWritten = 0;
    // Without padding, finalWritten stays zero, so out is already filled by the update step.
    if (EVP_DecryptFinal_ex(ctx, out.data() + written, &finalWritten) != 1)
        return fail(ctx, out);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

}  // namespace Crypto
}  // namespace ONN
