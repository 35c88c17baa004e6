/*
 * Runs a cascade of stage regressors that refines landmark positions on an 8-bit grey image. A
 * model comes either from one packed binary file or from a directory holding misc.txt and
 * per-stage files. It is loaded into the feature extractor lbf and one Predictor per stage; any
 * load failure calls clear(), so the object ends empty and loaded is false. Each stage extracts
 * sparse features around the current shape, predicts increments and adds them scaled by the face
 * size. findLandmarkPoints averages several randomly perturbed starts, optionally shared across
 * pthreads through one job counter; the other finders start from the mean shape, a given shape or
 * a prior detection.
 */
#include "AlignmentRuntime.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <fstream>
#include <new>

#include "BinaryRead.h"
#include "Scratch.h"
#include "MathUtils.h"

namespace OrlithSDK {

bool ImageRegion::set(const IplImage* image)
{
    // Accepts only 8-bit single-channel images whose stride is at least the width.
    if (!image || !image->imageData || image->depth != IPL_DEPTH_8U || image->nChannels != 1 ||
        image->widthStep < image->width)
        return false;
    int x = 0;
    int y = 0;
    int w = image->width;
    int h = image->height;
    if (image->roi) {
        x = image->roi->xOffset;
        y = image->roi->yOffset;
        w = image->roi->width;
        h = image->roi->height;
        // An ROI must lie wholly inside the image.
        if (x < 0 || y < 0 || w > image->width - x || h > image->height - y)
            return false;
    }
    if (w < 1 || h < 1)
        return false;
    // pixels points at the region's top-left corner but keeps the full-row stride. Example: ROI
    // (10, 20, 50, 40) with stride 640 starts 20 * 640 + 10 = 12810 bytes in.
    pixels = reinterpret_cast<const unsigned char*>(image->imageData) + std::ptrdiff_t(y) * image->widthStep + x;
    rows = h;
    columns = w;
    step = image->widthStep;
    return true;
}

// A bad model does not throw; loaded records whether loading succeeded.
AlignmentRuntime::AlignmentRuntime(const std::string& path, bool packed, bool readThresholds) : lbf(new LBF)
{
    loaded = packed ? loadPacked(path, readThresholds) : load(path, readThresholds);
}

bool AlignmentRuntime::usable(const IplImage* image, bool mirrored, ImageRegion& region) const
{
    // Fills region as a side effect. Mirrored use also requires the loaded model to have mirror
    // partners.
    return !m_stagePredictors.empty() && (!mirrored || mirrorable) && region.set(image);
}

AlignmentRuntime::~AlignmentRuntime()
{
    clear();
    delete lbf;
}

// Returns to the empty state. The arrays are nulled after delete, so clear can run again, for
// example from the destructor after a failed load.
void AlignmentRuntime::clear()
{
    for (Predictor* p : m_stagePredictors)
        delete p;
    m_stagePredictors.clear();
    lbf->clear();
    mirrorable = false;
    delete[] meanRows;
    delete[] meanColumns;
    meanRows = nullptr;
    meanColumns = nullptr;
    stageCount = 0;
    landmarkCount = 0;
}

void AlignmentRuntime::setStageModifier(int m)
{
    // stageModifier is the number of trailing stages skipped in prediction. Values out of range
    // fall back to 0, meaning every stage runs. Example: with stageCount 5 and m 2, three stages
    // run.
    stageModifier = (m >= 0 && m < stageCount) ? m : 0;
}

bool AlignmentRuntime::predictorFits(const Predictor* p) const
{
    // A stage must accept at least every feature lbf produces, and it must output one row
    // increment and one column increment per landmark.
    return p->inputCount() >= lbf->getTotalNumOfFeatures() && p->outputCount() == 2 * landmarkCount;
}

bool AlignmentRuntime::loadPackedPredictors(FILE* f, int layerCount, int bits)
{
    for (int stage = 1; stage <= stageCount; ++stage) {
        Predictor* p = new Predictor(stage, layerCount, true);
        // The predictor is stored before loading so that a failed load is still freed by the
        // caller's clear().
        m_stagePredictors.push_back(p);
        if (!p->load(f, bits) || !predictorFits(p))
            return false;
    }
    return true;
}

bool AlignmentRuntime::loadPacked(const std::string& path, bool readThresholds)
{
    using namespace BinaryRead;
    // The header is read in this order: bits byte, landmark count, stage count, layer count. Then
    // lbf reads the mean shape and feature tables, and the stage predictors follow.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    clear();
    unsigned char bits = 0;
    int count = 0;
    int stages = 0;
    int layerCount = 0;
    // Each landmark record takes at least 20 bytes, each stage regressor at
    // least one 8-byte layer header per layer.
    bool ok = readU8(f, bits) && readI32(f, count) && readI32(f, stages) && readI32(f, layerCount) &&
              bits <= 31 && count >= 1 && stages >= 1 && layerCount >= 1 && holds(f, 20LL * count) &&
              holds(f, 8LL * stages) && layerCount <= bytesLeft(f) / (8LL * stages);
    if (ok) {
        landmarkCount = count;
        stageCount = stages;
        // nothrow new turns an allocation that cannot be met into a null pointer and a false
        // return rather than an exception.
        meanRows = new (std::nothrow) float[size_t(count)]();
        meanColumns = new (std::nothrow) float[size_t(count)]();
        ok = meanRows && meanColumns &&
             lbf->loadPacked(f, landmarkCount, meanRows, meanColumns, false, readThresholds, true) &&
             lbf->isConsistent(stageCount) && loadPackedPredictors(f, layerCount, bits);
    }
    if (!ok)
        clear();
    // mirrorable can be true only after a full successful load.
    mirrorable = ok && lbf->hasMirrorPartners();
    std::fclose(f);
    return ok;
}

bool AlignmentRuntime::loadMisc(const std::string& directory, int& layerCount)
{
    std::ifstream in(directory + "/misc.txt");
    if (!in)
        return false;
    int count = 0;
    int stages = 0;
    // Reads landmark count, stage count and layer count, then one mean row and one mean column per
    // landmark. The count is capped at 1 << 20. On a short file, the arrays already allocated are
    // left for the caller's clear().
    if (!(in >> count >> stages >> layerCount) || count < 1 || count > (1 << 20) || stages < 1 || layerCount < 1)
        return false;
    landmarkCount = count;
    stageCount = stages;
    meanRows = new float[size_t(count)]();
    meanColumns = new float[size_t(count)]();
    for (int i = 0; i < count; ++i) {
        if (!(in >> meanRows[i] >> meanColumns[i]))
            return false;
    }
    return true;
}

bool AlignmentRuntime::loadPredictors(const std::string& directory, int layerCount)
{
    for (int stage = 1; stage <= stageCount; ++stage) {
        Predictor* p = new Predictor(stage, layerCount, true);
        m_stagePredictors.push_back(p);
        if (!p->load(directory) || !predictorFits(p))
            return false;
    }
    return true;
}

bool AlignmentRuntime::load(const std::string& directory, bool readThresholds)
{
    clear();
    int layerCount = 0;
    // For a directory model, lbf must also hold exactly one group per landmark.
    bool ok = loadMisc(directory, layerCount) && lbf->load(directory, false, readThresholds) &&
              int(lbf->groups.size()) == landmarkCount && lbf->isConsistent(stageCount) &&
              loadPredictors(directory, layerCount);
    if (!ok)
        clear();
    mirrorable = ok && lbf->hasMirrorPartners();
    return ok;
}

// Callers supply features and increments, so each thread can work in its own slices. z is passed
// by address but is reset to size at each stage, so any change extractFeatures makes lasts only
// that stage. When mirrored, column increments are negated.
void AlignmentRuntime::predictWithScratch(float* rows, float* columns, float size, const ImageRegion& image,
                                          bool mirrored, int* features, float* increments) const
{
    const int count = lbf->getSparseNumOfFeatures();
    const float sign = mirrored ? -1.0f : 1.0f;
    // Runs stageCount - stageModifier stages.
    for (int s = 0; s < stageCount - stageModifier; ++s) {
        float z = size;
        lbf->extractFeatures(features, s, rows, columns, &z, image.pixels, image.rows, image.columns, image.step,
                             mirrored);
        m_stagePredictors[s]->predict(features, count, increments);
        for (int j = 0; j < landmarkCount; ++j) {
            rows[j] += z * increments[2 * j];
            columns[j] += z * (sign * increments[2 * j + 1]);
        }
    }
}

void AlignmentRuntime::predict(float* rows, float* columns, float size, const unsigned char* pixels,
                               int imageRows, int imageColumns, int step, bool mirrored) const
{
    // The assert stops debug builds; otherwise the check below returns and leaves rows and columns
    // unchanged.
    assert(m_stagePredictors.size() > 0 && "m_stagePredictors.size() > 0");
    if (m_stagePredictors.empty() || !pixels || imageRows < 1 || imageColumns < 1)
        return;
    ImageRegion image;
    image.pixels = pixels;
    image.rows = imageRows;
    image.columns = imageColumns;
    image.step = step;
    Scratch<int, 2048> features(size_t(lbf->getSparseNumOfFeatures()));
    Scratch<float, 512> increments(size_t(2 * landmarkCount));
    predictWithScratch(rows, columns, size, image, mirrored, features.get(), increments.get());
}

namespace {

// One job is shared by every thread. Only next is written concurrently, and only under mutex when
// there is one. Run k writes only the k-th slices of the per-run arrays.
struct PerturbationJob {
    const AlignmentRuntime* model;
    ImageRegion image;
    bool mirrored;
    int runs;
    int landmarks;
    int featureCount;
    float* runRows;     // runs x landmarks
    float* runColumns;  // runs x landmarks
    float* runSizes;    // runs
    int* features;      // runs x featureCount
    float* increments;  // runs x 2 landmarks
    pthread_mutex_t* mutex;
    int next;
};

void runPerturbations(PerturbationJob* job)
{
    // Claims the next run index under the lock, then predicts outside it. The loop returns once
    // every run has been claimed. With a null mutex it runs on one thread.
    for (;;) {
        if (job->mutex)
            pthread_mutex_lock(job->mutex);
        const int k = job->next;
        if (k < job->runs)
            ++job->next;
        if (job->mutex)
            pthread_mutex_unlock(job->mutex);
        if (k >= job->runs)
            return;
        const size_t L = size_t(job->landmarks);
        job->model->predictWithScratch(job->runRows + k * L, job->runColumns + k * L, job->runSizes[k], job->image,
                                       job->mirrored, job->features + size_t(k) * job->featureCount,
                                       job->increments + k * 2 * L);
    }
}

void* perturbationWorker(void* arg)
{
    runPerturbations(static_cast<PerturbationJob*>(arg));
    return nullptr;
}

}  // namespace

// rows and columns come in as a normalised shape and go out as the mean of the refined absolute
// shapes. Run 0 uses the given centre and size unchanged.
bool AlignmentRuntime::findLandmarkPoints(IplImage* image, float centreRow, float centreColumn, float size,
                                          float* rows, float* columns, float*, float*, float*, int runs,
                                          bool mirrored, int threads)
{
    ImageRegion region;
    if (!usable(image, mirrored, region))
        return false;
    // runs is clamped to [1, kMostPerturbationRuns].
    const int N = std::clamp(runs, 1, kMostPerturbationRuns);
    const size_t L = size_t(landmarkCount);
    const int F = lbf->getSparseNumOfFeatures();
    // One buffer holds N * L rows, N * L columns, N sizes and N * 2L increments, carved in that
    // order. Example: N 3 and L 68 give 204 + 204 + 3 + 408 = 819 floats.
    std::vector<float> shapes(2 * N * L + N + size_t(N) * 2 * L);
    std::vector<int> features(size_t(N) * F);
    float* runRows = shapes.data();
    float* runColumns = runRows + N * L;
    float* runSizes = runColumns + N * L;
    float* increments = runSizes + N;

    // Every random draw happens here, on the calling thread, in run order.
    const float sign = mirrored ? -1.0f : 1.0f;
    // Because the workers draw nothing, the starting shapes do not depend on the thread count or
    // on scheduling.
    for (int k = 0; k < N; ++k) {
        float r = centreRow;
        float c = centreColumn;
        float s = size;
        if (k > 0)
            MathUtils::doPerturbation(0.95f, 0.1f, 0.1f, r, c, s);
        runSizes[k] = s;
        for (size_t j = 0; j < L; ++j) {
            // Each start places the normalised shape at scale s around (r, c). When mirrored,
            // columns are negated before scaling.
            runRows[k * L + j] = rows[j] * s + r;
            runColumns[k * L + j] = (sign * columns[j]) * s + c;
        }
    }

    PerturbationJob job;
    job.model = this;
    job.image = region;
    job.mirrored = mirrored;
    job.runs = N;
    job.landmarks = landmarkCount;
    job.featureCount = F;
    job.runRows = runRows;
    job.runColumns = runColumns;
    job.runSizes = runSizes;
    job.features = features.data();
    job.increments = increments;
    job.next = 0;

    // Counts threads beyond the caller, at most N - 1. Example: threads 4 and N 2 give one worker.
    // If the mutex cannot be set up, everything runs on the calling thread.
    int workers = std::min(threads < 1 ? 1 : threads, N) - 1;
    pthread_mutex_t mutex;
    job.mutex = nullptr;
    if (workers > 0) {
        if (pthread_mutex_init(&mutex, nullptr) == 0)
            job.mutex = &mutex;
        else
            workers = 0;
    }
    std::vector<pthread_t> started;
    started.reserve(size_t(workers));
    for (int w = 0; w < workers; ++w) {
        pthread_t t;
        // A worker that cannot be started leaves its runs to the others.
        if (pthread_create(&t, nullptr, perturbationWorker, &job) != 0)
            break;
        started.push_back(t);
    }
    // The calling thread works through runs too, then waits for every started worker before the
    // buffers go out of scope.
    runPerturbations(&job);
    for (pthread_t t : started)
        pthread_join(t, nullptr);
    if (job.mutex)
        pthread_mutex_destroy(&mutex);

    for (size_t j = 0; j < L; ++j) {
        rows[j] = 0.0f;
        columns[j] = 0.0f;
    }
    // Each term is divided by N, giving a plain mean of the final run shapes.
    for (int k = 0; k < N; ++k) {
        for (size_t j = 0; j < L; ++j) {
            rows[j] += runRows[k * L + j] / float(N);
            columns[j] += runColumns[k * L + j] / float(N);
        }
    }
    return true;
}

bool AlignmentRuntime::findLandmarkPoints_noPert(IplImage* image, float* rows, float* columns, float size,
                                                 bool mirrored)
{
    ImageRegion region;
    if (!usable(image, mirrored, region))
        return false;
    // Works on copies of the first landmarkCount entries and writes the refined values back.
    std::vector<float> r(rows, rows + landmarkCount);
    std::vector<float> c(columns, columns + landmarkCount);
    predict(r.data(), c.data(), size, region.pixels, region.rows, region.columns, region.step, mirrored);
    std::copy(r.begin(), r.end(), rows);
    std::copy(c.begin(), c.end(), columns);
    return true;
}

bool AlignmentRuntime::findLandmarkPoints_clean(IplImage* image, float* rows, float* columns, CvRect box,
                                                bool mirrored)
{
    ImageRegion region;
    if (!usable(image, mirrored, region))
        return false;
    const float w = float(box.width);
    const float sign = mirrored ? -1.0f : 1.0f;
    for (int j = 0; j < landmarkCount; ++j) {
        // The mean shape is scaled by the box width on both axes and centred at (box.x + w/2,
        // box.y + w/2). Example: box (100, 50, 80, 60) with mean row 0.1 gives 8 + 90 = 98.
        rows[j] = w * meanRows[j] + (float(box.y) + w * 0.5f);
        columns[j] = w * (sign * meanColumns[j]) + (float(box.x) + w * 0.5f);
    }
    predict(rows, columns, w, region.pixels, region.rows, region.columns, region.step, mirrored);
    return true;
}

bool AlignmentRuntime::findLandmarkPoints_prevDet(IplImage* image, float* rows, float* columns, float size)
{
    ImageRegion region;
    // Never mirrored, so there is no mirror check here.
    if (m_stagePredictors.empty() || !region.set(image))
        return false;
    for (int j = 0; j < landmarkCount; ++j) {
        // The incoming shape is normalised to the region: rows are scaled by its height and
        // columns by its width.
        rows[j] *= float(region.rows);
        columns[j] *= float(region.columns);
    }
    predict(rows, columns, size, region.pixels, region.rows, region.columns, region.step, false);
    return true;
}

namespace {

// Three-way float comparison for qsort; a NaN compares equal to every value.
int floatcmp(const void* a, const void* b)
{
    const float x = *static_cast<const float*>(a);
    const float y = *static_cast<const float*>(b);
    if (x < y)
        return -1;
    if (x > y)
        return 1;
    return 0;
}

}  // namespace

bool AlignmentRuntime::findPupil(IplImage* image, float& row, float& column, float size)
{
    ImageRegion region;
    // Only for one-landmark models.
    if (m_stagePredictors.empty() || landmarkCount != 1 || !region.set(image))
        return false;
    // The offset is 5% of size, but at least one pixel. Example: size 60 gives d 3.
    const float d = std::max(1.0f, 0.05f * size);
    const float startRow = row + meanRows[0] * size;
    const float startColumn = column + meanColumns[0] * size;
    const float dr[5] = {0.0f, -d, d, 0.0f, 0.0f};
    const float dc[5] = {0.0f, 0.0f, 0.0f, -d, d};
    float rs[5];
    float cs[5];
    // Five starts: the mean position plus four offsets of d up, down, left and right.
    for (int k = 0; k < 5; ++k) {
        rs[k] = startRow + dr[k];
        cs[k] = startColumn + dc[k];
        predict(&rs[k], &cs[k], size, region.pixels, region.rows, region.columns, region.step, false);
    }
    // Rows and columns are sorted separately and the middle value of five is taken, so the result
    // can mix different runs.
    std::qsort(rs, 5, sizeof(float), floatcmp);
    std::qsort(cs, 5, sizeof(float), floatcmp);
    row = rs[2];
    column = cs[2];
    return true;
}

}  // namespace OrlithSDK
