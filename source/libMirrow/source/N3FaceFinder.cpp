// Tree-cascade face finder: cascade file, window classifier, adaptive scan,
// clustering, local re-detection and optical-flow box tracking.

#include "N3FaceFinder.h"

#include "AlignmentUtils.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace OrlithSDK {

// Cascade tables shared by every caller. They are all zero until loadCascadeData succeeds, which
// overwrites them together.
signed char N3FaceFinder::m_tcodes[N3FaceFinder::kTrees][N3FaceFinder::kNodes][N3FaceFinder::kCodesPerNode] = {};
float N3FaceFinder::m_lut[N3FaceFinder::kTrees][N3FaceFinder::kNodes] = {};
float N3FaceFinder::m_thresholds[N3FaceFinder::kTrees] = {};
bool N3FaceFinder::m_cascadeLoaded = false;
// Score threshold that clusterDetections gets from findFacesRASW when its caller passes a negative
// one; findFaces always uses it.
float N3FaceFinder::m_qc = 15.0f;
// Overlap above which clusterDetections joins two detections; it is also the union limit of its
// suppression step.
float N3FaceFinder::m_ol = 0.25f;
// A cluster must have more than m_k members to be kept, so 0 keeps any non-empty cluster.
int N3FaceFinder::m_k = 0;

namespace {

bool fitsInt(double v)
{
    // Checked before lrintToInt so that NaN, infinity or out-of-range values never reach the int
    // conversion.
    return std::isfinite(v) && v >= static_cast<double>(INT_MIN) && v <= static_cast<double>(INT_MAX);
}

// Rounds to nearest in the current rounding mode, which is ties to even by default.
int lrintToInt(double v) { return static_cast<int>(std::lrint(v)); }

// Reads n elements of size bytes; false on a short read.
bool readAll(FILE* f, void* dst, size_t size, size_t n) { return std::fread(dst, size, n, f) == n; }

bool isGrey8(const IplImage* image)
{
    // The image entry points need 8-bit, single-channel images with pixel data.
    return image && image->imageData && image->width > 0 && image->height > 0 && image->depth == IPL_DEPTH_8U &&
           image->nChannels == 1;
}

// The cascade on one window: 21 when every stage passes, -k when stage k
// rejects. branch(t, n) is 1 when node n of tree t goes to its second child
// (its first pixel is not brighter than its second). Trees are walked four at
// a time, so that their reads overlap, and summed in order: a rejection stops
// at the same tree as one walk at a time would (every node reads inside the
// window, so the walks past it read nothing out of bounds).
template <class Branch>
int runTrees(float* score, Branch branch)
{
    const int kLanes = 4;
    float sum = 0.0f;
    int stages = 0;
    for (int first = 0; first < N3FaceFinder::kTrees; first += kLanes) {
        const int lanes = std::min(kLanes, N3FaceFinder::kTrees - first);
        // Node indices form a heap starting at 1. After five levels n is in 32..63, and n − 32
        // picks the tree's leaf value.
        int n[kLanes] = {1, 1, 1, 1};
        for (int depth = 0; depth < 5; ++depth)
            for (int l = 0; l < kLanes; ++l)
                if (l < lanes)
                    n[l] = 2 * n[l] + branch(first + l, n[l]);
        for (int l = 0; l < lanes; ++l) {
            const int t = first + l;
            // Only trees whose threshold is a real stage end count as stages, so a rejection
            // reports how many stages were reached, the current one included.
            if (N3FaceFinder::m_thresholds[t] != N3FaceFinder::kNoStageEnd)
                ++stages;
            sum += N3FaceFinder::m_lut[t][n[l] - 32];
            if (sum <= N3FaceFinder::m_thresholds[t]) {
                if (score)
                    *score = sum;
                return -stages;
            }
        }
    }
    if (score)
        *score = sum - N3FaceFinder::m_thresholds[N3FaceFinder::kTrees - 1];
    return stages;
}

// x / 256 rounded down.
int floorDiv256(int x) { return x >= 0 ? x / 256 : -((255 - x) / 256); }

// runFaceFinder over many windows of one image, with the same results: the
// pixel offsets of a node from the window centre are worked out once per
// window size, when a window first reaches the node, instead of at every
// read. The table is the calling thread's; a stamp per node tells which
// window size its offsets are for.
class CascadeWindows {
public:
    CascadeWindows(unsigned char* pixels, int rows, int columns, int rowStep)
        : pixels(pixels), rows(rows), columns(columns), rowStep(rowStep), table(threadTable())
    {
        // The resize only grows the thread's table the first time; new nodes start at stamp 0,
        // which no live stamp uses.
        table.nodes.resize(size_t(N3FaceFinder::kTrees) * N3FaceFinder::kNodes);
        // Every construction takes a fresh stamp. Offsets depend on rowStep, so those left by an
        // earlier object in this thread must not be reused.
        newStamp();
    }

    int run(float* score, int r, int c, int s)
    {
        if (!pixels || s < 1)
            return -1;
        const int h = s / 2;
        // The same bounds as runFaceFinder, so both paths reject the same windows with −1.
        if (r - h < 0 || r + h >= rows || c - h < 0 || c + h >= columns)
            return -1;
        // Offsets take the quotient rounded down; runFaceFinder truncates. The
        // two differ only for a node above or left of the image (an odd side at
        // the first row or column of windows), which the direct path clamps.
        if (2 * r < s || 2 * c < s)
            return N3FaceFinder::runFaceFinder(score, r, c, s, pixels, rows, columns, rowStep);
        // With 2r ≥ s, 256r + code·s ≥ 256r − 128s ≥ 0, so truncation equals floor and the row is
        // r + floorDiv256(code·s); columns work the same way. A new window side invalidates every
        // stored offset.
        if (s != size) {
            size = s;
            newStamp();
        }
        const unsigned char* centre = pixels + ptrdiff_t(r) * rowStep + c;
        Node* nodes = table.nodes.data();
        const unsigned current = stamp;
        const int side = size, step = rowStep;
        // The lambda captures the centre pointer, the table, the stamp, the side and the row step
        // by value.
        return runTrees(score, [=](int t, int n) {
            Node& node = nodes[t * N3FaceFinder::kNodes + n];
            // A node's offsets are computed the first time any window of this size reaches it;
            // later windows reuse them relative to their own centre.
            if (node.stamp != current) {
                const signed char* code = N3FaceFinder::m_tcodes[t][n];
                node.first = floorDiv256(code[0] * side) * step + floorDiv256(code[1] * side);
                node.second = floorDiv256(code[2] * side) * step + floorDiv256(code[3] * side);
                node.stamp = current;
            }
            return centre[node.first] <= centre[node.second] ? 1 : 0;
        });
    }

private:
    struct Node {
        int first = 0, second = 0;  // offsets of the two pixels from the window centre
        // Equals CascadeWindows::stamp exactly when first and second hold offsets for the current
        // size.
        unsigned stamp = 0;
    };
    struct Table {
        std::vector<Node> nodes;  // per tree and node
        // The last stamp handed out in this thread, shared by every CascadeWindows the thread
        // creates.
        unsigned lastStamp = 0;
    };

    static Table& threadTable()
    {
        // One table per thread, so scans running in different threads keep separate offsets.
        thread_local Table t;
        return t;
    }

    void newStamp()
    {
        // On wraparound every node drops to 0 and counting restarts at 1, so a stamp from before
        // the wrap can never match.
        if (++table.lastStamp == 0) {
            for (Node& node : table.nodes)
                node.stamp = 0;
            table.lastStamp = 1;
        }
        stamp = table.lastStamp;
    }

    unsigned char* pixels;
    int rows, columns, rowStep;
    Table& table;
    int size = 0;        // window side of the current stamp
    unsigned stamp = 0;  // nodes with this stamp hold offsets for size
};

}  // namespace

bool N3FaceFinder::loadCascadeData(const char* path)
{
    // File layout, in host byte order: three int32 values that must equal kTrees, kNodes and
    // kCodesPerNode; the node codes as bytes in m_tcodes order; kTrees · kNodes leaf floats; then
    // kTrees thresholds. Bytes after the thresholds are ignored. Every failure returns false with
    // the previous tables and m_cascadeLoaded unchanged, and only a missing file prints a message.
    if (!path)
        return false;
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::printf("%s: File %s does not exists!", "loadCascadeData", path);
        std::fflush(stdout);
        return false;
    }
    int32_t header[3];
    if (!readAll(f, header, sizeof(int32_t), 3) || header[0] != kTrees || header[1] != kNodes ||
        header[2] != kCodesPerNode) {
        std::fclose(f);
        return false;
    }
    // Everything goes into temporaries first: a short or inconsistent file
    // leaves the cascade in use as it was.
    std::vector<signed char> codes(sizeof m_tcodes);
    std::vector<float> lut(kTrees * kNodes);
    std::vector<float> thresholds(kTrees);
    const bool complete = readAll(f, codes.data(), 1, codes.size()) &&
                          readAll(f, lut.data(), sizeof(float), lut.size()) &&
                          readAll(f, thresholds.data(), sizeof(float), thresholds.size());
    std::fclose(f);
    if (!complete)
        return false;
    // Values that are not finite decide every window alike (a score that is
    // not a number passes every stage).
    auto finite = [](float v) { return std::isfinite(v); };
    if (!std::all_of(lut.begin(), lut.end(), finite) || !std::all_of(thresholds.begin(), thresholds.end(), finite))
        return false;
    const long stageEnds = std::count_if(thresholds.begin(), thresholds.end(),
                                         [](float t) { return t != kNoStageEnd; });
    // The cascade must have exactly FF_NSTAGES stage ends, the last on the final tree, so a window
    // that passes every tree returns FF_NSTAGES.
    if (stageEnds != FF_NSTAGES || thresholds[kTrees - 1] == kNoStageEnd)
        return false;

    std::memcpy(m_tcodes, codes.data(), sizeof m_tcodes);
    std::memcpy(m_lut, lut.data(), sizeof m_lut);
    std::memcpy(m_thresholds, thresholds.data(), sizeof m_thresholds);
    m_cascadeLoaded = true;
    return true;
}

int N3FaceFinder::runFaceFinder(float* score, int r, int c, int s, unsigned char* pixels, int rows, int columns,
                                int rowStep)
{
    if (!pixels || s < 1)
        return -1;
    const int h = s / 2;
    if (r - h < 0 || r + h >= rows || c - h < 0 || c + h >= columns)
        return -1;

    // R and C are the centre in 1/256 pixel, and a code times s / 256 is the node's offset: code
    // 64 in a 40-pixel window is 10 pixels.
    const int R = 256 * r, C = 256 * c;
    // Recomputes both pixel positions at every node read; CascadeWindows caches the same positions
    // per window size.
    return runTrees(score, [&](int t, int n) {
        const signed char* code = m_tcodes[t][n];
        const int p1 = pixels[((R + code[0] * s) / 256) * rowStep + (C + code[1] * s) / 256];
        const int p2 = pixels[((R + code[2] * s) / 256) * rowStep + (C + code[3] * s) / 256];
        return p1 <= p2 ? 1 : 0;
    });
}

int N3FaceFinder::findObjectsRASW(float* rowsOut, float* columnsOut, float* sizesOut, float* scoresOut,
                                  int maxDetections, Classifier classifier, unsigned char* pixels, int rows,
                                  int columns, int rowStep, int minSize, int maxSize)
{
    // Adaptive scan from the largest window size down: windows that get deep into the cascade
    // tighten the column step, the next row step and the next size step. It returns the windows
    // that pass all FF_NSTAGES stages, in the order found, and stops at maxDetections.
    if (!rowsOut || !columnsOut || !sizesOut || !scoresOut || !classifier || maxDetections <= 0)
        return 0;
    // Sizes start at the smaller of maxSize and the short side minus 1. minSize is raised to at
    // least 10, or to s when s is below minSize. A 120 × 90 image with maxSize 200 and minSize 5
    // scans from 89 down to 10.
    int s = std::min(maxSize, std::min(rows, columns) - 1);
    if (s < minSize) {
        if (s < 10)
            return 0;
        minSize = s;
    } else if (minSize < 10) {
        if (s < 10)
            return 0;
        minSize = 10;
    }
    // Windows that exit after stage 17 count as near-faces.
    const int nearStage = lrintToInt(16.8);
    CascadeWindows cascade(pixels, rows, columns, rowStep);
    // Only the built-in classifier gets the cached path; CascadeWindows returns what runFaceFinder
    // would.
    const bool builtIn = classifier == runFaceFinder;
    int count = 0;
    while (s >= minSize) {
        const int h = s / 2;
        // The column step after a window that exits at stage e, e = 1 .. 21.
        int steps[FF_NSTAGES + 1];
        // The step falls linearly from about 0.145 · s at stage 1 to 0.05 · s at stage 21, with a
        // minimum of 1. For s = 40 that is 6 pixels and 2 pixels.
        for (int e = 1; e <= FF_NSTAGES; ++e)
            steps[e] = std::max(
                1, lrintToInt(((1.0f - static_cast<float>(e) / 21.0f) * 0.10000001f + 0.05f) * static_cast<float>(s)));
        int nearInSize = 0;
        for (int r = h; r < rows - h;) {
            int nearInRow = 0;
            for (int c = h; c < columns - h;) {
                float score = 0.0f;
                int e = builtIn ? cascade.run(&score, r, c, s)
                                : classifier(&score, r, c, s, pixels, rows, columns, rowStep);
                if (e == FF_NSTAGES) {
                    rowsOut[count] = static_cast<float>(r);
                    columnsOut[count] = static_cast<float>(c);
                    sizesOut[count] = static_cast<float>(s);
                    scoresOut[count] = score;
                    if (++count >= maxDetections)
                        return count;
                } else {
                    // Exit stages outside 1..21 only come from a classifier that
                    // breaks the stage rule; they count as the nearest valid one.
                    e = e < -FF_NSTAGES || e > FF_NSTAGES ? FF_NSTAGES : std::abs(e);
                    e = std::max(e, 1);
                }
                if (e > nearStage) {
                    ++nearInRow;
                    ++nearInSize;
                }
                c += steps[e];
            }
            // After a row with any near-face the row step is 0.05 · s, otherwise 0.1 · s, and
            // never less than 1.
            r += nearInRow > 0 ? std::max(1, lrintToInt(0.05 * s)) : std::max(1, lrintToInt(0.1 * s));
        }
        // Sizes shrink by 0.9 after a size with near-faces, otherwise by 0.8. Since s ≥ 10, each
        // shrink lowers s by at least 1, so the loop ends.
        s = nearInSize > 0 ? lrintToInt(0.9 * s) : lrintToInt(0.8 * s);
    }
    return count;
}

float N3FaceFinder::getOverlap(float r1, float c1, float s1, float r2, float c2, float s2)
{
    // Intersection over union of two axis-aligned squares given by centre and side: identical
    // squares give 1 and disjoint ones 0.
    const float dr = std::min(r1 + s1 / 2, r2 + s2 / 2) - std::max(r1 - s1 / 2, r2 - s2 / 2);
    const float dc = std::min(c1 + s1 / 2, c2 + s2 / 2) - std::max(c1 - s1 / 2, c2 - s2 / 2);
    const float inter = std::max(dr, 0.0f) * std::max(dc, 0.0f);
    return inter / (s1 * s1 + s2 * s2 - inter);
}

float N3FaceFinder::getIntersectionNorm(float r1, float c1, float s1, float r2, float c2, float s2)
{
    const float dr = std::min(r1 + s1 / 2, r2 + s2 / 2) - std::max(r1 - s1 / 2, r2 - s2 / 2);
    const float dc = std::min(c1 + s1 / 2, c2 + s2 / 2) - std::max(c1 - s1 / 2, c2 - s2 / 2);
    const float inter = std::max(dr, 0.0f) * std::max(dc, 0.0f);
    // The smaller side, not its square: kept as the suppression rule expects.
    return inter / std::min(s1, s2);
}

void N3FaceFinder::ccdfs(int* labels, int index, float* rowsArr, float* columnsArr, float* sizesArr, int count,
                         float overlap)
{
    // Depth-first search. Every unlabelled detection that overlaps index by more than overlap gets
    // index's label, and its own neighbours are then visited, so labels follow chains of overlaps.
    // Each call labels one new detection, so the recursion is at most count deep.
    for (int j = 0; j < count; ++j) {
        if (labels[j] == 0 &&
            getOverlap(rowsArr[index], columnsArr[index], sizesArr[index], rowsArr[j], columnsArr[j], sizesArr[j]) >
                overlap) {
            labels[j] = labels[index];
            ccdfs(labels, j, rowsArr, columnsArr, sizesArr, count, overlap);
        }
    }
}

int N3FaceFinder::findConnectedComponents(int* labels, float* rowsArr, float* columnsArr, float* sizesArr,
                                          int count, float overlap)
{
    if (!labels || count <= 0)
        return 0;
    // Labels run 1..components, numbered in order of each component's lowest index.
    std::fill(labels, labels + count, 0);
    int components = 0;
    for (int i = 0; i < count; ++i) {
        if (labels[i] == 0) {
            labels[i] = ++components;
            ccdfs(labels, i, rowsArr, columnsArr, sizesArr, count, overlap);
        }
    }
    return components;
}

int N3FaceFinder::clusterDetections(float* rowsArr, float* columnsArr, float* sizesArr, float* scoresArr, int count,
                                    float scoreThreshold)
{
    // Merges overlapping detections into one averaged box per component and keeps those with a
    // summed score ≥ scoreThreshold and more than m_k members. It then drops any cluster lying
    // mostly inside a larger one. Results overwrite the front of the input arrays, and the number
    // kept is returned.
    if (count <= 0)
        return 0;
    std::vector<int> labels(count);
    const int components = findConnectedComponents(labels.data(), rowsArr, columnsArr, sizesArr, count, m_ol);
    if (components == 0)
        return 0;

    int clusters = 0;
    for (int k = 1; k <= components; ++k) {
        int members = 0;
        float sumRow = 0, sumColumn = 0, sumSize = 0, sumScore = 0;
        for (int i = 0; i < count; ++i) {
            if (labels[i] == k) {
                ++members;
                sumRow += rowsArr[i];
                sumColumn += columnsArr[i];
                sumSize += sizesArr[i];
                sumScore += scoresArr[i];
            }
        }
        // The cluster score is the members' sum, not their mean.
        if (sumScore >= scoreThreshold && members > m_k) {
            // A component's members all lie at indices not below the front index.
            rowsArr[clusters] = sumRow / members;
            columnsArr[clusters] = sumColumn / members;
            sizesArr[clusters] = sumSize / members;
            scoresArr[clusters] = sumScore;
            ++clusters;
        }
    }

    // A cluster is dropped when some strictly larger cluster overlaps it by at most m_ol in union
    // terms yet scores above 0.8 on getIntersectionNorm. Because only the smaller cluster of a
    // pair is tested, a pair cannot drop each other.
    std::vector<char> keep(clusters, 1);
    for (int j = 0; j < clusters; ++j) {
        for (int l = 0; l < clusters; ++l) {
            if (l == j || !(sizesArr[l] > sizesArr[j]))
                continue;
            if (getOverlap(rowsArr[j], columnsArr[j], sizesArr[j], rowsArr[l], columnsArr[l], sizesArr[l]) <= m_ol &&
                getIntersectionNorm(rowsArr[j], columnsArr[j], sizesArr[j], rowsArr[l], columnsArr[l], sizesArr[l]) >
                    0.8f) {
                keep[j] = 0;
                break;
            }
        }
    }
    // Compaction keeps the clusters in their order.
    int kept = 0;
    for (int j = 0; j < clusters; ++j) {
        if (!keep[j])
            continue;
        rowsArr[kept] = rowsArr[j];
        columnsArr[kept] = columnsArr[j];
        sizesArr[kept] = sizesArr[j];
        scoresArr[kept] = scoresArr[j];
        ++kept;
    }
    return kept;
}

int N3FaceFinder::findFacesRASW(IplImage* image, CvRect* out, int maxFaces, float minScale, float maxScale,
                                float* scoresOut, float scoreThreshold)
{
    // Scales are fractions of the short side: minScale is clamped to [0.01, 1] and maxScale to
    // [minScale, 1], and a negative scoreThreshold selects m_qc. Output rectangles are squares in
    // the input's pixels, and scoresOut gets the summed cluster scores.
    if (!isGrey8(image) || !out || maxFaces <= 0)
        return 0;
    if (!(minScale >= 0.01f))
        minScale = 0.01f;
    if (minScale > 1.0f)
        minScale = 1.0f;
    if (!(maxScale >= minScale))
        maxScale = minScale;
    if (maxScale > 1.0f)
        maxScale = 1.0f;
    if (scoreThreshold < 0.0f)
        scoreThreshold = m_qc;

    const cv::Mat frame = cv::cvarrToMat(image);
    // Downscales so that the smallest face asked for becomes about 50 pixels, and never upscales.
    // A 640 × 480 frame with minScale 0.5 gives g = 50 / 240, a 133 × 100 image, and window sizes
    // from 50 up to maxScale · 100.
    float g = 50.0f / (static_cast<float>(std::min(frame.cols, frame.rows)) * minScale);
    if (g > 1.0f)
        g = 1.0f;
    const int smallWidth = lrintToInt(g * frame.cols), smallHeight = lrintToInt(g * frame.rows);
    if (smallWidth < 1 || smallHeight < 1)
        return 0;
    cv::Mat small;
    cv::resize(frame, small, cv::Size(smallWidth, smallHeight), 0, 0, cv::INTER_NEAREST);

    const int m = std::min(small.cols, small.rows);
    const int maxSize = static_cast<int>(maxScale * m);
    const int minSize = std::min(static_cast<int>(m * minScale), maxSize);

    std::vector<float> rows(kMaxDetections), columns(kMaxDetections), sizes(kMaxDetections), scores(kMaxDetections);
    const int n = findObjectsRASW(rows.data(), columns.data(), sizes.data(), scores.data(), kMaxDetections,
                                  runFaceFinder, small.data, small.rows, small.cols, static_cast<int>(small.step),
                                  minSize, maxSize);
    const int k = clusterDetections(rows.data(), columns.data(), sizes.data(), scores.data(), n, scoreThreshold);
    int count = std::min(maxFaces, k);
    for (int i = 0; i < count; ++i) {
        // Centre and side are mapped back by 1 / g and turned into a top-left rectangle.
        const float size = sizes[i] / g, row = rows[i] / g, column = columns[i] / g;
        out[i] = cvRect(lrintToInt(column - size / 2), lrintToInt(row - size / 2), lrintToInt(size),
                        lrintToInt(size));
        if (scoresOut)
            scoresOut[i] = scores[i];
    }
    return count;
}

int N3FaceFinder::findObjects(float* rowsArr, float* columnsArr, float* sizesArr, float* scoresArr,
                              int maxDetections, Classifier classifier, unsigned char* pixels, int rows,
                              int columns, int rowStep, float minSize, float maxSize, float scaleFactor,
                              float stride)
{
    // Exhaustive scan: sizes grow geometrically from minSize by scaleFactor up to maxSize, with a
    // step of stride times the size in both directions. Only a positive classifier result records
    // a window, and runFaceFinder gives one only when every stage passes.
    if (!classifier || maxDetections <= 0 || !(minSize >= 1.0f) || !(scaleFactor > 1.0f) || !std::isfinite(maxSize))
        return 0;
    int count = 0;
    for (float size = minSize; size <= maxSize; size *= scaleFactor) {
        const int s = static_cast<int>(size);
        const int step = std::max(1, lrintToInt(stride * size));
        // Centres run from s/2 + 1 to rows − (s/2 + 1), inside the classifier's own bounds.
        const int first = s / 2 + 1;
        for (int r = first; r <= rows - first; r += step) {
            for (int c = first; c <= columns - first; c += step) {
                float score = 0.0f;
                if (classifier(&score, r, c, s, pixels, rows, columns, rowStep) > 0) {
                    rowsArr[count] = static_cast<float>(r);
                    columnsArr[count] = static_cast<float>(c);
                    sizesArr[count] = static_cast<float>(s);
                    scoresArr[count] = score;
                    if (++count >= maxDetections)
                        return count;
                }
            }
        }
    }
    return count;
}

int N3FaceFinder::fullRangeDetection(IplImage* image, float* rowsArr, float* columnsArr, float* sizesArr,
                                     float* scoresArr, int maxDetections, Classifier classifier)
{
    // Builds a pyramid in factors of 1.7, each level resized from the one before, while the short
    // side at the next level stays above 90, up to 10 levels. A short side of 500 gives levels of
    // about 500, 294, 173 and 102.
    if (!isGrey8(image) || maxDetections <= 0)
        return 0;
    const cv::Mat level0 = cv::cvarrToMat(image);
    const double minSide = std::min(level0.cols, level0.rows);
    std::vector<cv::Mat> levels{level0};
    for (int i = 1; i < 10 && minSide / std::pow(1.7, i) > 90.0; ++i) {
        const double f = std::pow(1.7, i);
        const cv::Size size(lrintToInt(level0.cols / f), lrintToInt(level0.rows / f));
        cv::Mat next;
        cv::resize(levels.back(), next, size, 0, 0, cv::INTER_NEAREST);
        levels.push_back(next);
    }
    int count = 0;
    for (size_t level = 0; level < levels.size() && count < maxDetections; ++level) {
        cv::Mat& img = levels[level];
        // Each level scans windows of 90 to 160 pixels, and the last level up to its short side.
        // Since 160 / 90 exceeds 1.7, the size ranges of neighbouring levels overlap in full-image
        // terms.
        const float maxSize =
            level + 1 == levels.size() ? static_cast<float>(std::min(img.cols, img.rows)) : 160.0f;
        const int n = findObjects(rowsArr + count, columnsArr + count, sizesArr + count, scoresArr + count,
                                  maxDetections - count, classifier, img.data, img.rows, img.cols,
                                  static_cast<int>(img.step), 90.0f, maxSize, 1.2f, 0.1f);
        // Level coordinates times 1.7^level are level-0 coordinates.
        const float f = static_cast<float>(std::pow(1.7, static_cast<double>(level)));
        for (int i = count; i < count + n; ++i) {
            rowsArr[i] *= f;
            columnsArr[i] *= f;
            sizesArr[i] *= f;
        }
        count += n;
    }
    return count;
}

int N3FaceFinder::findFaces(IplImage* image, CvRect* out, int maxFaces, float sensitivity)
{
    if (!isGrey8(image) || !out || maxFaces <= 0)
        return 0;
    // sensitivity is the smallest face side as a fraction of the short side. 0 or a non-finite
    // value means 0.1, and the value is clamped to [0.05, 1].
    if (sensitivity == 0.0f || !std::isfinite(sensitivity))
        sensitivity = 0.1f;
    sensitivity = std::min(1.0f, std::max(0.05f, sensitivity));
    const cv::Mat frame = cv::cvarrToMat(image);
    // The frame is resized so that a 90-pixel window, the pyramid's smallest, matches that face
    // size. At 640 × 480 and 0.1, e is about 0.533, the image becomes 1200 × 900, and 90 pixels
    // there are 48 in the frame.
    const float e = sensitivity * static_cast<float>(std::min(frame.cols, frame.rows)) / 90.0f;
    const cv::Size size(lrintToInt(frame.cols / e), lrintToInt(frame.rows / e));
    if (size.width < 1 || size.height < 1)
        return 0;
    cv::Mat level0;
    cv::resize(frame, level0, size, 0, 0, cv::INTER_LINEAR);
    IplImage header = cvIplImage(level0);

    std::vector<float> rows(kMaxDetections), columns(kMaxDetections), sizes(kMaxDetections), scores(kMaxDetections);
    const int n = fullRangeDetection(&header, rows.data(), columns.data(), sizes.data(), scores.data(),
                                     kMaxDetections, runFaceFinder);
    // Clustering here always uses m_qc, and the scores are not returned.
    const int k = clusterDetections(rows.data(), columns.data(), sizes.data(), scores.data(), n, m_qc);
    const int count = std::min(maxFaces, k);
    for (int i = 0; i < count; ++i) {
        const float s = sizes[i] * e, r = rows[i] * e, c = columns[i] * e;
        out[i] = cvRect(lrintToInt(c - s / 2), lrintToInt(r - s / 2), lrintToInt(s), lrintToInt(s));
    }
    return count;
}

int N3FaceFinder::findObjects_fast(float* rowsArr, float* columnsArr, float* sizesArr, float* scoresArr,
                                   int maxDetections, Classifier classifier, unsigned char* pixels, int rows,
                                   int columns, int rowStep, int size)
{
    // Tests one window side on a grid with step 0.02 · size, but only where the row or the column
    // is at one end of its range; interior positions are skipped. Each test uses side size − 1,
    // while the recorded size is size.
    if (!classifier || maxDetections <= 0 || size < 1)
        return 0;
    const int step = std::max(1, lrintToInt(0.02 * size));
    const int h = size / 2;
    CascadeWindows cascade(pixels, rows, columns, rowStep);
    const bool builtIn = classifier == runFaceFinder;
    int count = 0;
    for (int r = h; r <= rows - h + 1; r += step) {
        for (int c = h; c <= columns - h + 1; c += step) {
            // Example: size 100 on a 100 × 100 image gives step 2 and r, c in {50, 51}. (51, 51)
            // is skipped, and the classifier's bounds reject every window reaching row or column
            // 100, so only (50, 50) is tested in full.
            if (r != h && r != rows - h && c != h && c != columns - h)
                continue;
            float score = 0.0f;
            const int result = builtIn ? cascade.run(&score, r, c, size - 1)
                                       : classifier(&score, r, c, size - 1, pixels, rows, columns, rowStep);
            // Once maxDetections is reached, later windows are still classified but not stored.
            if (result > 0 && count < maxDetections) {
                rowsArr[count] = static_cast<float>(r);
                columnsArr[count] = static_cast<float>(c);
                sizesArr[count] = static_cast<float>(size);
                scoresArr[count] = score;
                ++count;
            }
        }
    }
    return count;
}

int N3FaceFinder::fullRangeDetection_fast(IplImage* image, float* rowsArr, float* columnsArr, float* sizesArr,
                                          float* scoresArr, int size, int flip, Classifier classifier,
                                          int maxDetections)
{
    if (!isGrey8(image) || maxDetections <= 0)
        return 0;
    // With flip set, the image's own pixels are mirrored in place, because the Mat shares the
    // image data, and they stay mirrored on return. The columns found are mapped back as cols −
    // column.
    cv::Mat img = cv::cvarrToMat(image);
    if (flip)
        cv::flip(img, img, 1);
    const int n = findObjects_fast(rowsArr, columnsArr, sizesArr, scoresArr, maxDetections, classifier, img.data,
                                   img.rows, img.cols, static_cast<int>(img.step), size);
    if (flip) {
        for (int i = 0; i < n; ++i)
            columnsArr[i] = static_cast<float>(img.cols) - columnsArr[i];
    }
    return n;
}

bool N3FaceFinder::clusterDetections_new(float* rowsArr, float* columnsArr, float* sizesArr, float* scoresArr,
                                         int count, float threshold, float& bestRow, float& bestColumn,
                                         float& bestSize, float& bestScore)
{
    // Joins detections that overlap by more than 0.6 and, per component, averages those scoring
    // above 0.8 · threshold. bestScore is read as well as written: the caller's value is the bar a
    // component's summed score must pass, and the new best's mean replaces it. Returns whether the
    // best mean exceeds threshold.
    if (count <= 0)
        return false;
    std::vector<int> labels(count);
    const int components = findConnectedComponents(labels.data(), rowsArr, columnsArr, sizesArr, count, 0.6f);
    if (components == 0)
        return false;
    for (int k = 1; k <= components; ++k) {
        int members = 0;
        float sumRow = 0, sumColumn = 0, sumSize = 0, sumScore = 0;
        for (int i = 0; i < count; ++i) {
            if (labels[i] == k && scoresArr[i] > 0.8f * threshold) {
                ++members;
                sumRow += rowsArr[i];
                sumColumn += columnsArr[i];
                sumSize += sizesArr[i];
                sumScore += scoresArr[i];
            }
        }
        // The sum is compared with the mean kept so far.
        if (members > 0 && sumScore > bestScore) {
            bestScore = sumScore / members;
            bestRow = sumRow / members;
            bestColumn = sumColumn / members;
            bestSize = sumSize / members;
        }
    }
    return bestScore > threshold;
}

bool N3FaceFinder::findFaceFast(IplImage* image, CvRect* box)
{
    // Searches again around a known box and, on success, replaces it with a square centred on the
    // best cluster. Crops cycle through three variants of the box: as given, grown 10 % about its
    // centre, and shrunk 10 %. After each full cycle the crop widens by 10 % of the box height.
    // There are at most 15 crops, and the search stops after the first full cycle that found a
    // face.
    if (!isGrey8(image) || !box || box->width <= 0 || box->height <= 0)
        return false;
    const int W = image->width, H = image->height;
    // Every crop is made at full size before it is reduced: boxes far larger
    // than the frame are refused rather than copied.
    if (box->width > 4 * std::max(W, H) || box->height > 4 * std::max(W, H))
        return false;
    std::vector<float> rows(kMaxDetections, 0.0f), columns(kMaxDetections, 0.0f), sizes(kMaxDetections, 0.0f),
        scores(kMaxDetections, 0.0f);
    int detections = 0;
    int tries = 15;
    double e = 1.0;
    double margin = 0.0;
    int phase = 0;
    bool found = false;
    float bestScore = 0, bestRow = 0, bestColumn = 0, bestSize = 0;
    // Each variant is built from the caller's box, not from the previous crop.
    const CvRect given = *box;

    for (;;) {
        CvRect p = given;
        if (phase == 1) {
            p = cvRect(given.x - lrintToInt(0.05 * given.width), given.y - lrintToInt(0.05 * given.height),
                       lrintToInt(1.1 * given.width), lrintToInt(1.1 * given.height));
        } else if (phase == 2) {
            p = cvRect(given.x + lrintToInt(0.05 * given.width), given.y + lrintToInt(0.05 * given.height),
                       lrintToInt(0.9 * given.width), lrintToInt(0.9 * given.height));
        }
        // The crop is a square whose side is e times the variant's height, shifted up and left by
        // (e − 1) / 2 of that height. With e = 1.2 it reaches 10 % of the height beyond the
        // variant on each side vertically.
        const int side = lrintToInt(p.height * e);
        const int shift = lrintToInt(p.height * margin);
        CvRect crop = cvRect(p.x - shift, p.y - shift, side, side);
        // Stops once the crop is empty or lies wholly outside the frame; the 64-bit sums keep the
        // edge tests from overflowing int.
        if (side < 1 || static_cast<long long>(crop.x) + side <= 0 || crop.x >= W ||
            static_cast<long long>(crop.y) + side <= 0 || crop.y >= H)
            break;

        IplImage* cropImage = nullptr;
        if (!AlignmentUtils::getPaddedCrop(image, &cropImage, crop, 1))
            break;
        // The crop is reduced to 100 · e pixels, so 100 reduced pixels span the variant's height
        // and match the detector's fixed window size of 100.
        const int smallSide = lrintToInt(100.0 * e);
        cv::Mat small;
        cv::resize(cv::cvarrToMat(cropImage), small, cv::Size(smallSide, smallSide), 0, 0, cv::INTER_NEAREST);
        cvReleaseImage(&cropImage);
        IplImage smallHeader = cvIplImage(small);

        // Detections accumulate across tries, with each call writing after the earlier ones. At
        // kMaxDetections the remaining room is 0 and nothing is added.
        const int n = fullRangeDetection_fast(&smallHeader, rows.data() + detections, columns.data() + detections,
                                              sizes.data() + detections, scores.data() + detections, 100, 0,
                                              runFaceFinder, kMaxDetections - detections);
        for (int i = detections; i < detections + n; ++i) {
            // Reduced coordinates times height / 100, plus the crop origin, give frame
            // coordinates. The size is set to the variant's width rather than taken from the
            // window.
            columns[i] = crop.x + columns[i] * p.height / 100.0f;
            rows[i] = crop.y + rows[i] * p.height / 100.0f;
            sizes[i] = static_cast<float>(p.width);
        }
        detections += n;
        // All detections so far are clustered again on every try. bestScore carries over between
        // calls, so each new best must beat the last one's mean.
        const bool scored = clusterDetections_new(rows.data(), columns.data(), sizes.data(), scores.data(),
                                                  detections, 0.0f, bestRow, bestColumn, bestSize, bestScore);
        found = found || scored;

        // phase returns to 0 after three crops; only then does the crop widen and a found face end
        // the search.
        phase = (phase + 1) % 3;
        if (phase == 0) {
            e += 0.1;
            margin = (e - 1.0) * 0.5;
            if (found)
                break;
        }
        if (--tries == 0)
            break;
    }

    if (!found)
        return false;
    // The best cluster's centre and size become the top-left corner and side, range-checked before
    // rounding.
    const double x = bestColumn - 0.5 * bestSize, y = bestRow - 0.5 * bestSize;
    if (!fitsInt(x) || !fitsInt(y) || !fitsInt(bestSize))
        return false;
    *box = cvRect(lrintToInt(x), lrintToInt(y), lrintToInt(bestSize), lrintToInt(bestSize));
    return true;
}

bool N3FaceFinder::trackFace(IplImage* current, IplImage* previous, const CvPoint2D32f* points, int count,
                             CvRect& box)
{
    // Moves and scales box from previous to current by tracking points with Lucas–Kanade flow in
    // both directions; box becomes a square of side width · scale. It returns false and leaves box
    // as it was on bad input, when fewer than half the points are kept, or when the result is
    // outside int range.
    if (!isGrey8(current) || !isGrey8(previous) || !points || count < 1 || count > kMaxTrackedPoints ||
        box.width <= 0 || box.height <= 0)
        return false;
    const cv::Mat cur = cv::cvarrToMat(current), prev = cv::cvarrToMat(previous);
    if (cur.size() != prev.size())
        return false;

    std::vector<cv::Point2f> from(count);
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(points[i].x) || !std::isfinite(points[i].y))
            return false;
        from[i] = cv::Point2f(points[i].x, points[i].y);
    }
    // Up to 20 iterations or a change of 0.03, a 16 × 16 window and maxLevel 1, the same for both
    // passes.
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 0.03);
    const cv::Size window(16, 16);
    std::vector<cv::Point2f> to, back;
    std::vector<unsigned char> forwardStatus, backwardStatus;
    std::vector<float> error;
    cv::calcOpticalFlowPyrLK(prev, cur, from, to, forwardStatus, error, window, 1, criteria, 0);
    // Lost points may come back as anything; give the backward pass sane input.
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(to[i].x) || !std::isfinite(to[i].y)) {
            to[i] = from[i];
            forwardStatus[i] = 0;
        }
    }
    // Tracking back from current to previous gives each point a round-trip error.
    cv::calcOpticalFlowPyrLK(cur, prev, to, back, backwardStatus, error, window, 1, criteria, 0);

    // A point is kept when both passes found it and it returns within 5 % of the box width of
    // where it started; a width of 80 allows under 4 pixels.
    const double maxError = 0.05 * box.width;
    std::vector<cv::Point2f> p, q;
    for (int i = 0; i < count; ++i) {
        if (!forwardStatus[i] || !backwardStatus[i])
            continue;
        const double d = std::hypot(static_cast<double>(back[i].x) - from[i].x,
                                    static_cast<double>(back[i].y) - from[i].y);
        if (d < maxError) {
            p.push_back(from[i]);
            q.push_back(to[i]);
        }
    }
    const int K = static_cast<int>(p.size());
    if (K == 0 || K < 0.5 * count)
        return false;

    // Median of the distance ratios over all ordered pairs, the pairs of a
    // point with itself included (their ratio counts as 0).
    std::vector<double> ratios;
    ratios.reserve(static_cast<size_t>(K) * K);
    bool anyDistance = false;
    for (int i = 0; i < K; ++i) {
        for (int j = 0; j < K; ++j) {
            const double dp = std::hypot(static_cast<double>(p[i].x) - p[j].x, static_cast<double>(p[i].y) - p[j].y);
            const double dq = std::hypot(static_cast<double>(q[i].x) - q[j].x, static_cast<double>(q[i].y) - q[j].y);
            anyDistance = anyDistance || dp > 0;
            ratios.push_back(dp > 0 ? dq / dp : 0.0);
        }
    }
    double scale = 1.0;  // one kept point, or all at one place: no scale to measure
    if (anyDistance) {
        // With K points there are K² ratios, and the element at K² / 2 is taken, which is the
        // upper middle value for even counts.
        const size_t mid = ratios.size() / 2;
        std::nth_element(ratios.begin(), ratios.begin() + mid, ratios.end());
        scale = ratios[mid];
    }

    std::vector<double> dxs(K), dys(K);
    for (int i = 0; i < K; ++i) {
        dxs[i] = static_cast<double>(q[i].x) - p[i].x;
        dys[i] = static_cast<double>(q[i].y) - p[i].y;
    }
    // The median shift per axis, the upper middle one for even K, so a few outlying points do not
    // move the box.
    std::nth_element(dxs.begin(), dxs.begin() + K / 2, dxs.end());
    std::nth_element(dys.begin(), dys.begin() + K / 2, dys.end());
    const double dx = dxs[K / 2], dy = dys[K / 2];

    // Scaling is about the box centre. With x 100, width 80, dx 5 and scale 1.1, x becomes 100 + 5
    // − 4 = 101 and the side becomes 88.
    const double x = box.x + dx - 0.5 * box.width * (scale - 1.0);
    const double y = box.y + dy - 0.5 * box.height * (scale - 1.0);
    const double side = box.width * scale;
    if (!fitsInt(x) || !fitsInt(y) || !fitsInt(side))
        return false;
    box.x = lrintToInt(x);
    box.y = lrintToInt(y);
    // The height is also set from the width, so the result is square.
    box.width = box.height = lrintToInt(side);
    return true;
}

}  // namespace OrlithSDK
