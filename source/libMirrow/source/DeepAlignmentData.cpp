// Deep-alignment data: normalisation images, point list, initial shape and the
// stage networks; tracking quality from the points' confidences.

#include "DeepAlignmentData.h"

#include "Common.h"
#include "FDP.h"
#include "Oruna/IInfergate.h"
#include "Oruna/INNModel.h"
#include "Oruna/OrunaSelector.h"
#include "kelvane/NetworkKeys.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace OrlithSDK {

namespace {

// The two halves of the network key; the key is their byte-wise exclusive or.
const unsigned char* const encKey = kelvane::keys::kDeepAlignEncKey;
const unsigned char* const encXORKey = kelvane::keys::kDeepAlignEncXORKey;

// Owns a FILE opened for binary reading and closes it when the object goes out of scope. Copying
// is deleted, so two objects never close the same handle.
class File {
public:
    explicit File(const std::string& path) : m_file(std::fopen(path.c_str(), "rb")) {}
    ~File()
    {
        if (m_file)
            std::fclose(m_file);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool isOpen() const { return m_file != nullptr; }
    // True only when all n items were read; a short file counts as a failure.
    bool read(void* dst, size_t size, size_t n) { return std::fread(dst, size, n, m_file) == n; }
    bool readInt(int32_t& v) { return read(&v, sizeof v, 1); }
    // Bytes from the read position to the end; -1 when unknown.
    long remaining()
    {
        // Measures the file by seeking to its end, then restores the read position before
        // returning the count.
        const long here = std::ftell(m_file);
        if (here < 0 || std::fseek(m_file, 0, SEEK_END) != 0)
            return -1;
        const long end = std::ftell(m_file);
        if (end < 0 || std::fseek(m_file, here, SEEK_SET) != 0)
            return -1;
        return end - here;
    }

private:
    FILE* m_file;
};

// Whether the model reports loaded and its first output holds at least values floats.
bool usable(ONN::IInfergate* frontend, int values)
{
    return frontend && values > 0 && Common::firstOutputHolds(frontend->GetModel(), values);
}

}  // namespace

// Loads the mean and positive deviation images, the landmark list and the initial shape, in that
// order. loadInitShape compares its count with m_numLandmarks, which loadBinLandmarks sets first.
// Because && short-circuits, the first failure skips the later loads and leaves m_loaded false,
// and the runtime then creates no runners.
DeepAlignmentData::DeepAlignmentData(const std::string& directory, bool useRefinementStage)
    : m_useRefinementStage(useRefinementStage)
{
    const std::string base = directory + "/NN/onn/";
    m_loaded = loadBinImage(base + "mean_image.bin", m_imageSize, &m_meanImage) &&
               loadBinImage(base + "std_dev_image.bin", m_imageSize, &m_stdDevImage, true) &&
               loadBinLandmarks(base + "landmarks.bin") && loadInitShape(base + "init_shape.bin", &m_initShape);

    // The key buffer is wiped with OPENSSL_cleanse before each error call and again at the end.
    unsigned char key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<unsigned char>(encKey[i] ^ encXORKey[i]);

    ONN::OrunaSelector selector;
    const std::string stage1Path = base + "d1qy";
    m_stage1 = selector.Create(stage1Path.c_str(), key, 16);
    if (!m_stage1) {
        OPENSSL_cleanse(key, sizeof key);
        Common::displayErrorMessageAndExit(&selector, stage1Path);
    }
    // The decoders read 3n + 1 and 2n output values.
    m_loaded = m_loaded && usable(m_stage1, stage1OutputValues(m_numLandmarks));

    if (m_useRefinementStage) {
        const std::string stage2Path = base + "d2";
        m_stage2 = selector.Create(stage2Path.c_str(), key, 16);
        if (!m_stage2) {
            OPENSSL_cleanse(key, sizeof key);
            Common::displayErrorMessageAndExit(&selector, stage2Path);
        }
        m_loaded = m_loaded && usable(m_stage2, stage2OutputValues(m_numLandmarks));
    }
    OPENSSL_cleanse(key, sizeof key);
}

DeepAlignmentData::~DeepAlignmentData()
{
    cvReleaseMat(&m_meanImage);
    cvReleaseMat(&m_stdDevImage);
    cvReleaseMat(&m_initShape);
    delete m_stage1;
    delete m_stage2;
}

// Creates a new runner from the requested network on each call. Stage 2 is served only when
// refinement is enabled; any other request yields null.
ONN::INNRunner* DeepAlignmentData::getRunner(DanModelIdentifier id)
{
    if (id == DAN_STAGE1)
        return m_stage1 ? m_stage1->CreateRunner() : nullptr;
    if (id == DAN_STAGE2 && m_useRefinementStage)
        return m_stage2 ? m_stage2->CreateRunner() : nullptr;
    return nullptr;
}

// Reads size·size raw floats, with no header, row by row into a fresh matrix. Any previous *out is
// released first, so after a failure *out is null. Rows are addressed through step, so matrix
// padding is respected.
bool DeepAlignmentData::loadBinImage(const std::string& path, int size, CvMat** out, bool positive)
{
    if (!out)
        return false;
    cvReleaseMat(out);
    File file(path);
    if (!file.isOpen() || size <= 0) {
        std::puts("error while reading file");
        return false;
    }
    CvMat* image = cvCreateMat(size, size, CV_32FC1);
    for (int row = 0; row < size; ++row) {
        const auto values = reinterpret_cast<float*>(image->data.ptr + static_cast<size_t>(row) * image->step);
        // The crop is normalised by these images: every value must be finite,
        // and a divisor above 0.
        const bool ok = file.read(values, sizeof(float), static_cast<size_t>(size)) &&
                        std::all_of(values, values + size, [positive](float v) {
                            return std::isfinite(v) && (!positive || v > 0.0f);
                        });
        if (!ok) {
            cvReleaseMat(&image);
            std::puts("error while reading file");
            return false;
        }
    }
    *out = image;
    return true;
}

// The file holds an int32 count followed by count (group, index) int32 pairs. Each pair must pass
// FDP::FPIsValid. On any failure both lists are cleared and the count stays 0.
bool DeepAlignmentData::loadBinLandmarks(const std::string& path)
{
    m_numLandmarks = 0;
    m_landmarkGroups.clear();
    m_landmarkIndices.clear();
    File file(path);
    if (!file.isOpen()) {
        std::puts("error while reading landmarks file");
        return false;
    }
    int32_t n = 0;
    bool ok = file.readInt(n) && n > 0;
    // Each point is two int32 values; the count must fit the file.
    const long bytes = ok ? file.remaining() : -1;
    // Checks that the count fits the remaining bytes before reserving memory, so a corrupt count
    // cannot trigger a huge reservation. Example: n = 3 needs 24 bytes after the count.
    ok = ok && bytes >= 0 && static_cast<long long>(n) * 8 <= bytes;
    if (ok) {
        m_landmarkGroups.reserve(static_cast<size_t>(n));
        m_landmarkIndices.reserve(static_cast<size_t>(n));
    }
    for (int32_t k = 0; ok && k < n; ++k) {
        int32_t pair[2];
        ok = file.read(pair, sizeof(int32_t), 2) && FDP::FPIsValid(pair[0], pair[1]);
        if (ok) {
            m_landmarkGroups.push_back(pair[0]);
            m_landmarkIndices.push_back(pair[1]);
        }
    }
    if (!ok) {
        m_landmarkGroups.clear();
        m_landmarkIndices.clear();
        std::puts("error while reading landmarks file");
        return false;
    }
    m_numLandmarks = n;
    return true;
}

// The file holds an int32 count, an int32 dimension, then count interleaved x, y floats. *out is
// released first and set only when every check passes.
bool DeepAlignmentData::loadInitShape(const std::string& path, CvMat** out)
{
    if (!out)
        return false;
    cvReleaseMat(out);
    File file(path);
    if (!file.isOpen()) {
        std::puts("error while reading init shape file");
        return false;
    }
    int32_t count = 0, dimension = 0;
    if (!file.readInt(count) || !file.readInt(dimension)) {
        std::puts("error while reading init shape file");
        return false;
    }
    if (dimension != 2) {
        std::printf("expected 2D init shapes, got %d!\n", dimension);
        return false;
    }
    // One (x, y) per point of the landmark list, every value finite.
    if (count <= 0 || count != m_numLandmarks) {
        std::puts("error while reading init shape file");
        return false;
    }
    std::vector<float> values(static_cast<size_t>(count) * 2);
    bool ok = file.read(values.data(), sizeof(float), values.size());
    for (size_t i = 0; ok && i < values.size(); ++i)
        ok = std::isfinite(values[i]);
    if (!ok) {
        std::puts("error while reading init shape file");
        return false;
    }
    CvMat* shape = cvCreateMat(count, 2, CV_32FC1);
    for (int32_t k = 0; k < count; ++k) {
        CV_MAT_ELEM(*shape, float, k, 0) = values[2 * static_cast<size_t>(k)];
        CV_MAT_ELEM(*shape, float, k, 1) = values[2 * static_cast<size_t>(k) + 1];
    }
    *out = shape;
    return true;
}

// Averages point quality within four buckets, then averages the bucket means, so each non-empty
// bucket weighs equally whatever its point count. Example: mouth 0.8, nose 0.6 and empty eye
// buckets give 0.7. The result is NaN when no bucket has a point, including when points is null.
float DeepAlignmentData::calculateTrackingQuality(FDP* points, float yaw) const
{
    // Mouth, nose, eye points with odd index, eye points with even index.
    float sums[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int counts[4] = {0, 0, 0, 0};
    const size_t n = std::min(m_landmarkGroups.size(), m_landmarkIndices.size());
    for (size_t k = 0; points && k < n; ++k) {
        const int g = m_landmarkGroups[k], i = m_landmarkIndices[k];
        const FeaturePoint& p = points->getFP(g, i);
        // The form !(q >= 0) also rejects a NaN quality.
        if (!p.defined || !(p.quality >= 0.0f))
            continue;
        const int type = FDP::getPointType(g, i);
        // Points of type 1 are dropped when yaw < -20 and points of type 3 when yaw > 20.
        if ((type == 1 && yaw < -20.0f) || (type == 3 && yaw > 20.0f))
            continue;
        int slot = -1;
        if (g == 8)
            slot = 0;
        else if (g == 9)
            slot = 1;
        else if (g == 3 || g == 4)
            slot = (i % 2 == 1) ? 2 : 3;
        if (slot < 0)
            continue;
        sums[slot] += p.quality;
        ++counts[slot];
    }
    float total = 0.0f;
    int groups = 0;
    for (int s = 0; s < 4; ++s) {
        if (counts[s] > 0) {
            total += sums[s] / static_cast<float>(counts[s]);
            ++groups;
        }
    }
    return groups > 0 ? total / static_cast<float>(groups) : std::nanf("");
}

}  // namespace OrlithSDK
