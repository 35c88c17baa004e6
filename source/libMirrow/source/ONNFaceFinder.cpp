// Neural face finder: network holder, letterbox, priors, decoding, overlap
// suppression and the size and region filters.

#include "ONNFaceFinder.h"

#include "Common.h"
#include "Oruna/ForwardParams.h"
#include "Oruna/IInfergate.h"
#include "Oruna/INNModel.h"
#include "Oruna/INNRunner.h"
#include "Oruna/OrunaSelector.h"
#include "kelvane/NetworkKeys.h"

#include <openssl/crypto.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace OrlithSDK {

namespace {

// The two halves of the network key; the key is their byte-wise exclusive or.
const unsigned char* const encKey = kelvane::keys::kFaceFinderEncKey;
const unsigned char* const encXORKey = kelvane::keys::kFaceFinderEncXORKey;

// One feature-map level of the prior grid: its stride and up to three anchor sides, both in input
// pixels; only the first anchorCount entries of anchors are read.
struct Level {
    int stride;
    int anchorCount;
    int anchors[3];
};
// The levels are listed in the order the priors are generated, which is the order of the network's
// output rows. For a 256-pixel input the counts are 32*32*3 + 16*16*2 + 8*8*2 + 4*4*3 = 3760.
const Level kLevels[4] = {{8, 3, {10, 16, 24}}, {16, 2, {32, 48, 0}}, {32, 2, {64, 96, 0}}, {64, 3, {128, 192, 256}}};

// Accepts only single-channel 8-bit images with pixel data and a positive size; every other layout
// is rejected before any conversion.
bool isGrey8(const IplImage* image)
{
    return image && image->imageData && image->width > 0 && image->height > 0 && image->depth == IPL_DEPTH_8U &&
           image->nChannels == 1;
}

// Truncation toward zero of a value that may be out of range or not finite.
int truncated(float v)
{
    // NaN and infinities map to 0. Finite values are clamped to plus or minus one billion so the
    // cast to int stays in range.
    if (!std::isfinite(v))
        return 0;
    const float limit = 1.0e9f;
    return static_cast<int>(std::min(std::max(v, -limit), limit));
}

}  // namespace

ONNFaceFinderData::ONNFaceFinderData(const std::string& modelPath)
{
    ONN::OrunaSelector selector;
    // The key is put together in a local buffer and passed with its length to Create, then wiped
    // with OPENSSL_cleanse so it does not stay on the stack after the constructor.
    unsigned char key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<unsigned char>(encKey[i] ^ encXORKey[i]);
    frontend = selector.Create(modelPath.c_str(), key, 16);
    OPENSSL_cleanse(key, sizeof key);
    // A null frontend is handed to the common error handler together with the selector and the
    // model path.
    if (!frontend)
        Common::displayErrorMessageAndExit(&selector, modelPath);
    // The decoder reads 16 values for each of the 3760 priors from the first output.
    loaded = Common::firstOutputHolds(frontend->GetModel(), ONNFaceFinder::kOutputValues);
}

// The holder owns the frontend and deletes it here.
ONNFaceFinderData::~ONNFaceFinderData() { delete frontend; }

ONN::INNModel* ONNFaceFinderData::getModel() { return frontend ? frontend->GetModel() : nullptr; }

ONN::INNRunner* ONNFaceFinderData::createRunner() { return frontend ? frontend->CreateRunner() : nullptr; }

// A null holder or a refused network leaves m_ready false, so findFaces returns 0 without running
// anything. model is still taken from a network the holder refused.
ONNFaceFinder::ONNFaceFinder(ONNFaceFinderData* data)
{
    if (!data)
        return;
    model = data->getModel();
    // No runner on a network the holder refused.
    if (!data->loaded)
        return;
    runner = data->createRunner();
    // m_ready needs both a runner and its successful initialisation; apart from the image format,
    // it is the only gate findFaces checks before running the network.
    m_ready = runner && runner->IsInitialized();
}

std::vector<ONNFaceFinder::CenteredBox> ONNFaceFinder::generatePriors()
{
    // Centres and sides are fractions of the input side S. The loops run level, row, column,
    // anchor, so cx comes from column j and cy from row i. For example, stride 8, i=0, j=1 gives
    // the centre (12/S, 4/S) with anchor sides 10/S, 16/S and 24/S.
    std::vector<CenteredBox> priors;
    priors.reserve(kPriorCount);
    const float side = static_cast<float>(kInputSize);
    for (const Level& level : kLevels) {
        const int cells = kInputSize / level.stride;
        const float stride = static_cast<float>(level.stride);
        for (int i = 0; i < cells; ++i)
            for (int j = 0; j < cells; ++j)
                for (int a = 0; a < level.anchorCount; ++a) {
                    const float s = static_cast<float>(level.anchors[a]) / side;
                    priors.push_back({(static_cast<float>(j) + 0.5f) * stride / side,
                                      (static_cast<float>(i) + 0.5f) * stride / side, s, s});
                }
    }
    return priors;
}

// Maps sensitivity to a minimum face score. A sensitivity of 0.75 gives 0.25, and 1 or more is
// floored at 0.02. A negative or NaN sensitivity gives 1.0, which rejects every score up to 1
// because the test is strictly greater.
float ONNFaceFinder::scoreThreshold(float sensitivity)
{
    const float t = 1.0f - sensitivity;
    if (!(t <= 1.0f))
        return 1.0f;
    return t < 0.02f ? 0.02f : t;
}

// Fits the image into the square input while keeping its aspect ratio, and centres it along the
// short axis; scale turns input pixels back into image pixels. A 640x480 image on a 256 input
// gives content 256x192, offsetY 32 and scale 2.5. A non-positive size returns the default
// geometry.
ONNFaceFinder::Letterbox ONNFaceFinder::computeLetterbox(int width, int height)
{
    Letterbox g;
    if (width <= 0 || height <= 0)
        return g;
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    const float side = static_cast<float>(kInputSize);
    // A very long image still keeps one row or column of content.
    auto content = [](long v) { return static_cast<int>(std::min<long>(std::max<long>(v, 1), kInputSize)); };
    // A square image takes the else branch, which gives full content with zero offsets and scale h
    // / side.
    if (w / h > 1.0f) {
        g.contentWidth = kInputSize;
        g.contentHeight = content(std::lrint(side / (w / h)));
        g.offsetY = (kInputSize - g.contentHeight) / 2;
        g.scale = w / side;
    } else {
        g.contentWidth = content(std::lrint(side / (h / w)));
        g.contentHeight = kInputSize;
        g.offsetX = (kInputSize - g.contentWidth) / 2;
        g.scale = h / side;
    }
    return g;
}

bool ONNFaceFinder::letterbox(const IplImage* image, cv::Mat& input, Letterbox& geometry)
{
    if (!isGrey8(image))
        return false;
    const cv::Mat frame = cv::cvarrToMat(image);
    if (frame.empty())
        return false;
    geometry = computeLetterbox(frame.cols, frame.rows);
    // The padding stays zero, and only the content rectangle receives the resized image.
    input = cv::Mat::zeros(kInputSize, kInputSize, CV_8UC1);
    cv::Mat content =
        input(cv::Rect(geometry.offsetX, geometry.offsetY, geometry.contentWidth, geometry.contentHeight));
    // Resizing into a view of input writes straight into its pixels, because content already has
    // the requested size and type.
    cv::resize(frame, content, content.size(), 0.0, 0.0, cv::INTER_LINEAR);
    return true;
}

int ONNFaceFinder::findFaces(const IplImage* image, std::vector<Detection>& out, float sensitivity, float minScale,
                             float maxScale, const CvRect* region)
{
    // out is cleared first, so every early return leaves it empty with a count of 0.
    out.clear();
    if (!m_ready || !isGrey8(image))
        return 0;

    Letterbox box;
    cv::Mat input;
    if (!letterbox(image, input, box))
        return 0;
    const cv::Mat frame = cv::cvarrToMat(image);
    const float smaller = static_cast<float>(std::min(frame.cols, frame.rows));

    float minSide, maxSide;
    // These are size limits on the face square in image pixels, relative to the smaller image
    // side. With minScale 0.15, maxScale 1.0 and a 480-pixel side, a face must be longer than 72
    // and shorter than 480 pixels. A minScale above 1 instead allows sides from the smaller side
    // up to minScale times it.
    if (minScale <= 1.0f) {
        minSide = smaller * std::max(minScale, 0.0f);
        maxSide = smaller * std::max(minScale, std::min(maxScale, 1.0f));
    } else {
        minSide = smaller;
        maxSide = smaller * minScale;
    }
    const float threshold = scoreThreshold(sensitivity);

    // Priors are built once on first use and cached for every later call.
    if (m_priors.empty())
        m_priors = generatePriors();
    const float* output = static_cast<const float*>(runner->Forward(ONN::ForwardParams<unsigned char>(
        input.data, kInputSize, kInputSize, 1, ONN::ImageUtils::INTERLEAVED)));
    if (!output)
        return 0;

    // The output is read as three consecutive blocks: 4 box offsets per prior, then 2 class values
    // per prior with the second taken as the face score, then 10 landmark values per prior.
    const size_t count = m_priors.size();
    const float* boxes = output;
    const float* classes = output + 4 * count;
    const float* marks = output + 6 * count;
    const float side = static_cast<float>(kInputSize);

    std::vector<Detection> candidates;
    for (size_t k = 0; k < count; ++k) {
        const float score = classes[2 * k + 1];
        if (!(score > threshold))
            continue;
        const CenteredBox& p = m_priors[k];
        const float* l = boxes + 4 * k;
        // Offsets are decoded against the prior. A centre moves by the offset times 0.1 times the
        // prior side, and a side is multiplied by exp(offset times 0.2), so all-zero offsets
        // return the prior itself.
        const float cx = p.cx + l[0] * 0.1f * p.w;
        const float cy = p.cy + l[1] * 0.1f * p.h;
        const float w = p.w * std::exp(l[2] * 0.2f);
        const float h = p.h * std::exp(l[3] * 0.2f);
        // Box values that decode to no finite box.
        if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(w) || !std::isfinite(h))
            continue;
        Detection d;
        // Corners are converted to input pixels and clipped to [0, side].
        d.x1 = std::max((cx - w / 2.0f) * side, 0.0f);
        d.y1 = std::max((cy - h / 2.0f) * side, 0.0f);
        d.x2 = std::min((cx + w / 2.0f) * side, side);
        d.y2 = std::min((cy + h / 2.0f) * side, side);
        // A box that lies wholly outside the input.
        if (!std::isfinite(d.x1) || !std::isfinite(d.y1) || !std::isfinite(d.x2) || !std::isfinite(d.y2) ||
            d.x2 < d.x1 || d.y2 < d.y1)
            continue;
        d.score = score;
        const float* m = marks + 10 * k;
        // There are five landmark points, decoded like the centres and truncated to int input
        // pixels.
        for (int i = 0; i < 5; ++i) {
            d.landmarks[2 * i] = truncated((p.cx + m[2 * i] * 0.1f * p.w) * side);
            d.landmarks[2 * i + 1] = truncated((p.cy + m[2 * i + 1] * 0.1f * p.h) * side);
        }
        candidates.push_back(d);
    }

    // Highest score first; equal scores keep the prior order.
    std::stable_sort(candidates.begin(), candidates.end(), Detection::greaterConfidence);
    // Areas and overlaps count corners as inclusive pixels, hence the +1.
    auto area = [](const Detection& d) { return (d.x2 - d.x1 + 1.0f) * (d.y2 - d.y1 + 1.0f); };
    // Greedy suppression: each surviving candidate, visited in score order, removes every later
    // one whose overlap with it is 0.4 or more.
    std::vector<char> removed(candidates.size(), 0);
    std::vector<Detection> kept;
    for (size_t j = 0; j < candidates.size(); ++j) {
        if (removed[j])
            continue;
        const Detection& a = candidates[j];
        kept.push_back(a);
        for (size_t k = j + 1; k < candidates.size(); ++k) {
            if (removed[k])
                continue;
            const Detection& b = candidates[k];
            const float iw = std::max(0.0f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1.0f);
            const float ih = std::max(0.0f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1.0f);
            const float inter = iw * ih;
            if (inter / (area(a) + area(b) - inter) >= 0.4f)
                removed[k] = 1;
        }
    }
    // Survivors are reordered with greaterSize, and the filters below keep that order in out.
    std::stable_sort(kept.begin(), kept.end(), Detection::greaterSize);

    for (Detection d : kept) {
        // Undoes the letterbox: the padding offset is subtracted, then the value is multiplied by
        // scale to reach image pixels.
        const float x1 = (d.x1 - static_cast<float>(box.offsetX)) * box.scale;
        const float x2 = (d.x2 - static_cast<float>(box.offsetX)) * box.scale;
        const float y1 = (d.y1 - static_cast<float>(box.offsetY)) * box.scale;
        const float y2 = (d.y2 - static_cast<float>(box.offsetY)) * box.scale;
        const long mx = std::lrint((x1 + x2) / 2.0f);
        const long my = std::lrint((y1 + y2) / 2.0f);
        // Each box becomes a square on its centre, with a half-side equal to the rounded mean of
        // width and height divided by 2. For example, corners (100,50)-(200,170) have width 100
        // and height 120, giving half 55, side 110 and centre (150,110), so the square is
        // (95,55)-(205,165).
        const long half = std::lrint(((x2 - x1) + (y2 - y1)) / 4.0f);
        const long sideLength = 2 * half;
        // Both size bounds are strict, so a side equal to minSide or maxSide is dropped.
        if (!(minSide < static_cast<float>(sideLength) && static_cast<float>(sideLength) < maxSide))
            continue;
        d.x1 = static_cast<float>(mx - half);
        d.y1 = static_cast<float>(my - half);
        d.x2 = static_cast<float>(mx - half + sideLength);
        d.y2 = static_cast<float>(my - half + sideLength);
        // With a region, only squares whose rounded centre lies strictly inside it are kept; a
        // centre on the region's edge is dropped.
        if (region) {
            const long cx = std::lrint((d.x1 + d.x2) / 2.0f), cy = std::lrint((d.y1 + d.y2) / 2.0f);
            const long rx = region->x, ry = region->y;
            if (!(rx < cx && cx < rx + region->width && ry < cy && cy < ry + region->height))
                continue;
        }
        out.push_back(d);
    }
    return static_cast<int>(out.size());
}

}  // namespace OrlithSDK
