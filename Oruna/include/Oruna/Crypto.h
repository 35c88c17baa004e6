#pragma once

#include <vector>

namespace ONN {
namespace Crypto {

// AES-128-CBC decryption of dataLength bytes with padding off; the cipher
// reads 16 key bytes and 16 IV bytes. Returns dataLength bytes of plaintext,
// or, when the cipher library fails (for instance on a length that is not a
// multiple of 16), prints its error queue to standard error and returns an
// empty vector.
std::vector<unsigned char> decryptBuffer(unsigned char* data, int dataLength, unsigned char* iv, int ivLength,
                                         unsigned char* key, int keyLength);

}  // namespace Crypto
}  // namespace ONN
