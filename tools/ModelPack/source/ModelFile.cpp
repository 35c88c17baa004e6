/*
 * Writes a model graph to PATH.bin, either as it is or encrypted with AES-128-CBC under a key
 * chosen by holder. holderFromName turns a name into a Holder, and holderKey builds that holder's
 * 16-byte key by XORing the table's two arrays. encipher XORs that key again with the engine mask,
 * zero-pads the data to whole blocks and encrypts it with the fixed engine IV. The Holder overload
 * of writeModelFile builds the key, passes it to the pointer overload and wipes it afterwards.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "ModelPack.h"
#include "kelvane/NetworkKeys.h"

namespace modelpack {

namespace {

struct HolderKeys {
    const char* name;
    Holder holder;
    const unsigned char* enc;
    const unsigned char* mask;
};

// The "none" entry has no arrays, so holderKey returns false for it; the Holder overload of
// writeModelFile handles None before asking for a key.
const HolderKeys kHolders[] = {
    {"none", Holder::None, nullptr, nullptr},
    {"pupil", Holder::Pupil, kelvane::keys::kPupilEncKey, kelvane::keys::kPupilEncXORKey},
    {"initshape", Holder::InitShape, kelvane::keys::kInitShapeEncKey, kelvane::keys::kInitShapeEncXORKey},
    {"facefinder", Holder::FaceFinder, kelvane::keys::kFaceFinderEncKey, kelvane::keys::kFaceFinderEncXORKey},
    {"deepalign", Holder::DeepAlign, kelvane::keys::kDeepAlignEncKey, kelvane::keys::kDeepAlignEncXORKey},
};

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool writeFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // An empty vector counts as written, which gives an empty file.
    const bool written = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    const bool closed = std::fclose(f) == 0;
    if (!(written && closed)) {
        // On a failed write or close the partial file is deleted, so failure leaves no file
        // behind.
        std::remove(path.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool holderFromName(const std::string& name, Holder* holder) {
    for (const HolderKeys& h : kHolders) {
        if (name == h.name) {
            // holder may be null, which only checks that the name is known.
            if (holder) *holder = h.holder;
            return true;
        }
    }
    return false;
}

bool holderKey(Holder holder, unsigned char key[16]) {
    for (const HolderKeys& h : kHolders) {
        if (h.holder != holder || !h.enc) continue;
        for (int i = 0; i < 16; ++i) key[i] = h.enc[i] ^ h.mask[i];
        return true;
    }
    return false;
}

bool encipher(const std::vector<uint8_t>& plain, const unsigned char holderKey[16], std::vector<uint8_t>* cipher) {
    // The size limit keeps the padded size within an int for EVP_EncryptUpdate, since 0x7FFFFFF0
    // is already a multiple of 16.
    if (!holderKey || !cipher || plain.empty() || plain.size() > 0x7FFFFFF0u) return false;
    std::vector<uint8_t> padded(plain);
    // The data is zero-padded up to a multiple of 16, for example 20 bytes become 32, the last 12
    // of them zero.
    padded.resize((plain.size() + 15) / 16 * 16, 0);

    unsigned char key[16];
    for (int i = 0; i < 16; ++i) key[i] = holderKey[i] ^ kelvane::keys::kEngineMask[i];

    std::vector<uint8_t> out(padded.size());
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
    int written = 0, last = 0;
    // Padding is off because the input is already block-aligned, so Final adds nothing and the
    // output must be exactly the padded size.
    const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, kelvane::keys::kEngineIV) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), out.data(), &written, padded.data(), int(padded.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &last) == 1 &&
                    size_t(written) + size_t(last) == out.size();
    // The key and the padded plaintext are wiped on both the success and the failure path.
    OPENSSL_cleanse(key, sizeof key);
    ctx.reset();  // the context holds the key schedule; freeing it wipes it
    OPENSSL_cleanse(padded.data(), padded.size());
    if (!ok) return false;
    cipher->swap(out);
    return true;
}

bool writeModelFile(const std::string& path, const std::vector<uint8_t>& graph, const unsigned char* holderKey) {
    if (!holderKey) return writeFile(path + ".bin", graph);
    std::vector<uint8_t> cipher;
    return encipher(graph, holderKey, &cipher) && writeFile(path + ".bin", cipher);
}

bool writeModelFile(const std::string& path, const std::vector<uint8_t>& graph, Holder holder) {
    // The cast selects the pointer overload, which writes the graph unencrypted.
    if (holder == Holder::None) return writeModelFile(path, graph, static_cast<const unsigned char*>(nullptr));
    unsigned char key[16];
    // A holder with no key returns false and writes no file.
    if (!holderKey(holder, key)) return false;
    const bool ok = writeModelFile(path, graph, key);
    OPENSSL_cleanse(key, sizeof key);
    return ok;
}

}  // namespace modelpack
