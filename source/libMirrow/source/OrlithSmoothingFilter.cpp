// Feature-point smoothing.

#include "OrlithSmoothingFilter.h"

#include <vector>

#include "FDP.h"

namespace OrlithSDK {

namespace {

// Each point adds its x and y as two channels, so one smooth call handles at most 1000 points; the
// same count sizes pointFilter.
constexpr int kPointChannels = 2000;
constexpr int kHistory = 31;
constexpr int kWindow = 310;

// Regions smoothed by do_smoothing: group, first index, last index, factor slot.
constexpr int kMainRows = 13;
// Each row names a group, an inclusive index range and a slot in the factor matrix. For example,
// {9, 15, 15, 4} smooths the single point 9.15 with the value in slot 4.
const int mainTable[kMainRows][4] = {
    {4, 1, 6, 0},    // eyebrows
    {14, 1, 4, 0},   // eyebrows
    {8, 1, 10, 1},   // outer lips
    {2, 2, 9, 1},    // inner lips
    {3, 5, 6, 2},    // pupils
    {3, 1, 4, 3},    // eyes
    {3, 7, 14, 3},   // eyes
    {12, 5, 12, 3},  // eyes
    {9, 3, 5, 4},    // nose
    {9, 15, 15, 4},  // nose
    {14, 22, 25, 4}, // nose
    {2, 1, 1, 5},    // point 2.1
    {13, 1, 17, 5},  // face contour
};

// Ears: group, first index, last index, factor slot.
const int earTable[1][4] = {{10, 1, 24, 7}};

// The contour ignores point quality.
constexpr int kContourGroup = 13;

}  // namespace

// The factor matrix is cloned, so the caller keeps ownership of its own matrix. The method
// argument is ignored. Points share one filter with kPointChannels channels, and each iris value
// gets its own single-channel filter.
OrlithSmoothingFilter::OrlithSmoothingFilter(CvMat* factors, SmoothingMethod /*method*/)
    : smoothingFactors(factors ? cvCloneMat(factors) : nullptr),
      pointFilter(new SmoothingFilter(kPointChannels, kHistory)),
      irisFilters{new SmoothingFilter(1, kHistory), new SmoothingFilter(1, kHistory)} {}

OrlithSmoothingFilter::~OrlithSmoothingFilter() {
    if (smoothingFactors) cvReleaseMat(&smoothingFactors);
    delete pointFilter;
    delete irisFilters[0];
    delete irisFilters[1];
}

// The old clone is released before the new one is taken. Passing null leaves no matrix, and factor
// then returns -1 for every slot.
void OrlithSmoothingFilter::setSmoothingFactors(CvMat* m) {
    if (smoothingFactors) cvReleaseMat(&smoothingFactors);
    smoothingFactors = m ? cvCloneMat(m) : nullptr;
}

// Returns -1 when there is no matrix, when the matrix is not single-channel float, or when the
// slot is outside its element count. For example, on an 8 x 1 matrix slot 3 gives row 3 and column
// 0, read at data + 3 * step.
float OrlithSmoothingFilter::factor(int slot) const {
    const CvMat* m = smoothingFactors;
    if (!m || CV_MAT_TYPE(m->type) != CV_32FC1 || slot < 0 || slot >= m->rows * m->cols) return -1.0f;
    // Stored row by row; an 8 x 1 column has one element per row.
    const int row = slot / m->cols;
    const int col = slot % m->cols;
    return reinterpret_cast<const float*>(m->data.ptr + static_cast<size_t>(row) * m->step)[col];
}

void OrlithSmoothingFilter::enable() {
    pointFilter->enabled = true;
    irisFilters[0]->enabled = true;
    irisFilters[1]->enabled = true;
}

void OrlithSmoothingFilter::disable() {
    pointFilter->enabled = false;
    irisFilters[0]->enabled = false;
    irisFilters[1]->enabled = false;
}

void OrlithSmoothingFilter::startFrame() {
    pointFilter->startFrame();
    irisFilters[0]->startFrame();
    irisFilters[1]->startFrame();
}

void OrlithSmoothingFilter::reset() {
    pointFilter->reset();
    irisFilters[0]->reset();
    irisFilters[1]->reset();
}

// Factors are looked up on every call, so a matrix set by setSmoothingFactors applies from the
// next frame.
void OrlithSmoothingFilter::do_smoothing(FDP* points, long time) {
    float rows[kMainRows][4];
    for (int r = 0; r < kMainRows; ++r) {
        for (int c = 0; c < 3; ++c) rows[r][c] = static_cast<float>(mainTable[r][c]);
        rows[r][3] = factor(mainTable[r][3]);
    }
    smooth(points, time, rows, kMainRows);
}

void OrlithSmoothingFilter::do_smoothingEars(FDP* points, long time) {
    float rows[1][4];
    for (int c = 0; c < 3; ++c) rows[0][c] = static_cast<float>(earTable[0][c]);
    rows[0][3] = factor(earTable[0][3]);
    smooth(points, time, rows, 1);
}

void OrlithSmoothingFilter::smooth(FDP* points, long time, const float rows[][4], int rowCount) {
    if (!points || !rows) return;

    std::vector<float*> values;
    std::vector<float> factors;
    values.reserve(kPointChannels);
    factors.reserve(kPointChannels);
    for (int r = 0; r < rowCount; ++r) {
        const int g = static_cast<int>(rows[r][0]);
        const int a = static_cast<int>(rows[r][1]);
        const int b = static_cast<int>(rows[r][2]);
        const float F = rows[r][3];
        for (int i = a; i <= b; ++i) {
            if (!FDP::FPIsValid(g, i)) continue;
            // Once another pair would pass kPointChannels, the current row stops adding points.
            // The break leaves only the inner loop, so each later row stops at its first valid
            // point.
            if (values.size() + 2 > static_cast<size_t>(kPointChannels)) break;
            FeaturePoint& p = points->getFP(g, i);
            const float f = (g == kContourGroup) ? F : F + 0.2f * (1.0f - p.quality);
            values.push_back(&p.pos[0]);
            factors.push_back(f);
            values.push_back(&p.pos[1]);
            factors.push_back(f);
        }
    }
    if (!values.empty())
        pointFilter->smooth_w_time_SG(values.data(), static_cast<int>(values.size()), time, kWindow,
                                      factors.data());

    // Each defined point of groups 2 to 15 with a non-negative quality has its quality smoothed
    // alone, through the same pointFilter.
    for (int g = 2; g <= 15; ++g) {
        for (int i = 1; i <= FDP::groupSize(g); ++i) {
            FeaturePoint& p = points->getFP(g, i);
            if (p.defined && p.quality >= 0.0f)
                pointFilter->smooth_w_time(&p.quality, 1, time, kWindow, 0.5f, 0.05f, 1.0f, 0.5f, 1.0f, -1);
        }
    }
}

// A value of -1 means no measurement: it clears the base so that the next real value restarts the
// filter. Times are passed relative to the base. For example, with base -1 and now 5000 the base
// becomes 5000 and the time is 0; a later now of 5033 gives a time of 33.
void OrlithSmoothingFilter::smoothIrisValue(SmoothingFilter* filter, float* value, long* base, long now) {
    if (!filter || !value || !base) return;
    if (*value == -1.0f) {
        *base = -1;
        return;
    }
    if (*base == -1) {
        *base = now;
        filter->reset();
    }
    filter->smooth_w_time(value, 1, now - *base, kWindow, 0.1f, 0.0f, 1000000.0f, 0.0f, 1.0f, -1);
}

// Each eye value has its own filter and base. The caller keeps both bases between calls.
void OrlithSmoothingFilter::do_smoothingIris(float* iris, long* base0, long* base1, long now) {
    if (!iris) return;
    smoothIrisValue(irisFilters[0], &iris[0], base0, now);
    smoothIrisValue(irisFilters[1], &iris[1], base1, now);
}

}  // namespace OrlithSDK
