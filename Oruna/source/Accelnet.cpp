/*
 * Loads a model file into accelerator device memory and answers questions about its outputs. The
 * constructor reads "<path>.bin" through TavxCV_UtilityBufferLoad. That call unmasks the caller's
 * key with the engine mask, deciphers the file when a key is given and copies the bytes into a
 * device block. The constructor then opens the graph once to check it, records each output's float
 * count and closes it again. m_state records whether the block is held and whether the model
 * counts as loaded, and the destructor frees the block only when it is held.
 */
#include "Oruna/Accelnet.h"

#include "Oruna/Crypto.h"
#include "Oruna/ZelkorRunner.h"

#include <kelvane/NetworkKeys.h>
#include <openssl/crypto.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ONN {

namespace {

// The engine's key mask and the cipher's initialisation vector.
const unsigned char* const encXORKey = kelvane::keys::kEngineMask;
const unsigned char* const rgbIV = kelvane::keys::kEngineIV;

constexpr int kKeyLength = 16;
constexpr uint64_t kPage = 4096;
// Largest device block the 31-bit size field records.
constexpr uint64_t kMaxBlock = 0x7FFFFFFFu & ~(kPage - 1);

// Rounds value up to the next multiple of step, which must be non-zero: roundUp(1000, 128) gives
// 1024, and roundUp(4096, 4096) stays 4096.
uint64_t roundUp(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

// Reads the whole file; false when it cannot be opened or read, is empty, or
// is larger than a device block can be.
bool readFile(const std::string& fileName, std::vector<unsigned char>& out)
{
    FILE* f = std::fopen(fileName.c_str(), "rb");
    if (!f)
        return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(f) : -1;
    // The size limit keeps the later 4096-byte rounding within the 32-bit allocation size. An
    // empty file is refused here, so later code never sees zero bytes.
    ok = ok && size > 0 && static_cast<uint64_t>(size) <= kMaxBlock && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        out.resize(static_cast<size_t>(size));
        ok = std::fread(out.data(), 1, out.size(), f) == out.size();
    }
    std::fclose(f);
    if (!ok) {
        // Wipes whatever was read before dropping it, so a failed read always leaves out empty.
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
    }
    return ok;
}

// Copies bytes into a new cacheable device block of their size rounded up to 4096.
int copyToDevice(const std::vector<unsigned char>& bytes, grevlin_memblk_t* block)
{
    // For example, 5000 bytes take an 8192-byte block, and the tail past bytes.size() is not
    // written here.
    const uint64_t size = roundUp(bytes.size(), kPage);
    grevlin_memblk_t fresh{};
    const int rc = TavxCV_UtilityCmaMemAlloc(static_cast<uint32_t>(size), 1, &fresh);
    if (rc != 0)
        return rc;
    // A block that comes back without a buffer, or smaller than the bytes, is given back and
    // reported as TAVXCV_E_NOMEM, leaving *block untouched.
    if (!fresh.pBuffer || fresh.buffer_size < bytes.size()) {
        TavxCV_UtilityCmaMemFree(&fresh);
        return TAVXCV_E_NOMEM;
    }
    std::memcpy(fresh.pBuffer, bytes.data(), bytes.size());
    *block = fresh;
    return 0;
}

}  // namespace

void InitializeZelkor()
{
    grevlin_schdr_config_t config{};
    config.cpu_map = 13;
    config.verbosity = 5;
    TavxCV_GrevlinSchdrStart(&config);
}

INNModel* CreateModel(ModelParams params) { return new Accelnet(params); }

Accelnet::Accelnet(ModelParams params) : m_state(new ZelkorStateWrapper())
{
    unsigned int size = 0;
    // On failure the graph block stays empty and graphAllocated stays false, so IsLoaded is false
    // and the destructor frees nothing.
    if (TavxCV_UtilityBufferLoad(params, &m_graph, &size) != 0)
        return;
    m_state->graphAllocated = true;

    // A graph the runtime cannot open (a wrong key gives one) is not a loaded model.
    grevlin_handle_t probe{};
    if (TavxCV_GrevlinOpen(&m_graph, &probe) != 0) {
        TavxCV_UtilityCmaMemFree(&m_graph);
        m_graph = grevlin_memblk_t{};
        m_state->graphAllocated = false;
        return;
    }
    // Output counts above GREVLIN_MAX_OUTPUTS are cut to that limit. Each output_size is in bytes,
    // so 16 bytes give 4 floats, with any remainder dropped.
    const uint32_t outputs = probe.output_count < GREVLIN_MAX_OUTPUTS ? probe.output_count : GREVLIN_MAX_OUTPUTS;
    for (uint32_t i = 0; i < outputs; ++i)
        m_outputElements.push_back(probe.output_size[i] / sizeof(float));
    TavxCV_GrevlinClose(&probe);
    m_state->loaded = true;
}

Accelnet::~Accelnet()
{
    if (m_state && m_state->graphAllocated)
        TavxCV_UtilityCmaMemFree(&m_graph);
    m_state.reset();
}

int Accelnet::TavxCV_UtilityBufferLoad(ModelParams& params, grevlin_memblk_t* block, unsigned int* size)
{
    if (!params.path || !block)
        return -1;
    // Only a 16-byte key is accepted, and a non-null key of any other length fails before the file
    // is read. A null key means a plain file, whatever keyLength says.
    if (params.key && params.keyLength != kKeyLength)
        return -1;

    std::vector<unsigned char> file;
    if (!readFile(std::string(params.path) + ".bin", file))
        return -1;

    int rc;
    if (params.key) {
        unsigned char key[kKeyLength];
        for (int i = 0; i < kKeyLength; ++i)
            key[i] = params.key[i] ^ encXORKey[i];
        unsigned char iv[kKeyLength];
        std::memcpy(iv, rgbIV, sizeof iv);
        std::vector<unsigned char> plain =
            Crypto::decryptBuffer(file.data(), static_cast<int>(file.size()), iv, kKeyLength, key, kKeyLength);
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
        // With padding off, decryption returns exactly the ciphertext length or nothing. A shorter
        // result, such as the empty vector for a file whose length is not a multiple of 16,
        // therefore counts as an unusable file (-1).
        rc = plain.size() == file.size() ? copyToDevice(plain, block) : -1;
        if (!plain.empty())
            OPENSSL_cleanse(plain.data(), plain.size());
    } else {
        rc = copyToDevice(file, block);
    }
    OPENSSL_cleanse(file.data(), file.size());
    if (rc == 0 && size)
        *size = static_cast<unsigned int>(roundUp(file.size(), 128));
    return rc;
}

// The runner receives the address of m_graph rather than a copy, so freeing the graph in ~Accelnet
// affects every runner made here.
INNRunner* Accelnet::CreateRunner() { return new ZelkorRunner(&m_graph, m_name); }

bool Accelnet::IsLoaded() const { return m_state && m_state->loaded; }

int Accelnet::GetOutputSize()
{
    if (!IsLoaded())
        return 0;
    grevlin_handle_t handle{};
    // Each call opens a fresh handle on the graph and closes it before returning, so the result
    // comes from the runtime, not from m_outputElements.
    if (TavxCV_GrevlinOpen(&m_graph, &handle) != 0)
        return 0;
    uint64_t product = 1;
    const uint32_t count = handle.output_count < GREVLIN_MAX_OUTPUTS ? handle.output_count : GREVLIN_MAX_OUTPUTS;
    for (uint32_t i = 0; i < count; ++i) {
        product *= handle.output_size[i];
        // Pinning the product at INT_MAX + 1 once it passes INT_MAX keeps the running product
        // bounded between steps, and the final check turns it into INT_MAX.
        if (product > static_cast<uint64_t>(INT_MAX))
            product = static_cast<uint64_t>(INT_MAX) + 1;
    }
    TavxCV_GrevlinClose(&handle);
    return product > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(product);
}

int Accelnet::GetOutputCount() const { return IsLoaded() ? static_cast<int>(m_outputElements.size()) : 0; }

int Accelnet::GetOutputElementCount(int index) const
{
    if (!IsLoaded() || index < 0 || static_cast<size_t>(index) >= m_outputElements.size())
        return 0;
    const uint32_t n = m_outputElements[static_cast<size_t>(index)];
    return n > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

}  // namespace ONN
