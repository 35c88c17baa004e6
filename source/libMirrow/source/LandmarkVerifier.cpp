/*
 * Scores how well each landmark sits in an image and folds those scores into one tracking quality.
 * Each verified landmark pairs a one-landmark LBF with a Predictor, loaded from a packed file or a
 * directory tree. The four member vectors stay parallel, and a load that fails after opening its
 * file empties all of them. estimate scores the listed landmarks and their mirrored partners,
 * derives the quality of unlisted points from kQualityMixes, then zeroes points outside the image.
 * calculateTrackingQuality averages the results by face region.
 */
#include "LandmarkVerifier.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "AlignmentRuntime.h"
#include "BinaryRead.h"

namespace OrlithSDK {

LandmarkVerifier::LandmarkVerifier(const std::string& path, bool packed, bool readThresholds)
{
    loaded = packed ? loadPacked(path, readThresholds) : load(path, readThresholds);
}

LandmarkVerifier::~LandmarkVerifier()
{
    clear();
}

void LandmarkVerifier::clear()
{
    for (LBF* l : m_lbfs)
        delete l;
    for (Predictor* p : m_predictors)
        delete p;
    m_lbfs.clear();
    m_predictors.clear();
    m_groupInds.clear();
    m_pointInds.clear();
}

// A model fits when its LBF has exactly one landmark, that landmark has a cascade, and one stage
// is consistent. The predictor's inputs must also cover the whole feature space and it must have a
// single output. estimateForLandmark relies on each of these.
bool LandmarkVerifier::modelFits(const LBF* lbf, const Predictor* predictor) const
{
    return lbf->groups.size() == 1 && lbf->cascades[0] && lbf->isConsistent(1) &&
           predictor->inputCount() >= lbf->getTotalNumOfFeatures() && predictor->outputCount() == 1;
}

// Layout: an 8-bit value of at most 31, passed to every predictor, then a 32-bit record count of
// at least 1. Each record is one packed landmark with a single ensemble and no means, followed by
// its predictor.
bool LandmarkVerifier::loadPacked(const std::string& path, bool readThresholds)
{
    using namespace BinaryRead;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::printf("%s, File: %s not found!\n", "loadPacked", path.c_str());
        return false;
    }
    clear();
    unsigned char bits = 0;
    int count = 0;
    // A record takes at least 32 bytes: landmark header, ensemble header, layer header.
    bool ok = readU8(f, bits) && readI32(f, count) && bits <= 31 && count >= 1 && holds(f, 32LL * count);
    for (int i = 0; ok && i < count; ++i) {
        // Each model is stored before it is loaded, so clear frees it if loading fails.
        LBF* lbf = new LBF;
        m_lbfs.push_back(lbf);
        ok = lbf->loadPacked(f, 1, nullptr, nullptr, true, readThresholds, false);
        if (!ok)
            break;
        m_groupInds.push_back(lbf->groups[0]);
        m_pointInds.push_back(lbf->points[0]);
        Predictor* p = new Predictor(1, 1, false);
        m_predictors.push_back(p);
        ok = p->load(f, bits) && modelFits(lbf, p);
    }
    if (!ok)
        clear();
    std::fclose(f);
    return ok;
}

// Each line of landmarks.txt names a landmark whose LBF and predictor live in the subdirectory
// lp<group>.<index>, as lp3.12 for 3.12. An empty list gives false.
bool LandmarkVerifier::load(const std::string& directory, bool readThresholds)
{
    const std::string listPath = directory + "/landmarks.txt";
    std::ifstream in(listPath);
    if (!in) {
        std::printf("%s, File: %s not found!\n", "load", listPath.c_str());
        return false;
    }
    clear();
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
            line.pop_back();
        if (line.empty())
            continue;
        const int group = LBF::getGroupIndFromName(line);
        const int index = LBF::getPointIndFromName(line);
        if (group < 0 || index < 0 || !FDP::FPIsValid(group, index)) {
            clear();
            return false;
        }
        const std::string dir = directory + "/lp" + std::to_string(group) + "." + std::to_string(index);
        LBF* lbf = new LBF;
        m_lbfs.push_back(lbf);
        Predictor* p = new Predictor(0, 1, false);
        m_predictors.push_back(p);
        if (!lbf->load(dir, true, readThresholds) || !p->load(dir) || !modelFits(lbf, p)) {
            clear();
            return false;
        }
        m_groupInds.push_back(group);
        m_pointInds.push_back(index);
    }
    return !m_lbfs.empty();
}

// Leaves point untouched when the image cannot be wrapped. Otherwise the normalised position is
// taken to pixels and stage-0 features are extracted. The predictor's score p becomes a quality by
// 1 / (1 + e^-p): p = 0 gives 0.5, and p = 2 gives about 0.88.
void LandmarkVerifier::estimateForLandmark(IplImage* image, const LBF* lbf, const Predictor* predictor,
                                           FeaturePoint& point, float size, bool mirrored) const
{
    ImageRegion region;
    if (!region.set(image))
        return;
    float row = point.pos[1] * float(image->height);
    float column = point.pos[0] * float(image->width);
    // A verifier landmark has fewer than 128 trees (checked when loading).
    int features[LBF::MAX_NUM_TREES];
    // A copy, since extractFeatures scales size in place.
    float z = size;
    lbf->extractFeatures(features, 0, &row, &column, &z, region.pixels, region.rows, region.columns, region.step,
                         mirrored);
    float p = 0.0f;
    predictor->predict(features, lbf->getSparseNumOfFeatures(), &p);
    point.quality = 1.0f / (1.0f + std::exp(-p));
}

void LandmarkVerifier::estimate(IplImage* image, FDP* points, float size) const
{
    assert(m_lbfs.size() > 0 && "m_lbfs.size() > 0");
    assert(m_lbfs.size() == m_predictors.size() && m_lbfs.size() == m_groupInds.size() &&
           m_lbfs.size() == m_pointInds.size() &&
           "m_lbfs.size() == m_predictors.size() && m_lbfs.size() == m_groupInds.size() && "
           "m_lbfs.size() == m_pointInds.size()");
    ImageRegion region;
    if (!points || m_lbfs.empty() || !region.set(image))
        return;
    for (size_t i = 0; i < m_lbfs.size(); ++i) {
        const int g = m_groupInds[i];
        const int idx = m_pointInds[i];
        FeaturePoint p = points->getFP(g, idx);
        estimateForLandmark(image, m_lbfs[i], m_predictors[i], p, size, false);
        points->setFP(g, idx, p);
        // Type-3 points also have their mirror partner scored with the same model, using mirrored
        // features.
        if (FDP::getPointType(g, idx) == 3) {
            const int mirror = FDP::getMirrorPointIndex(g, idx);
            FeaturePoint m = points->getFP(g, mirror);
            estimateForLandmark(image, m_lbfs[i], m_predictors[i], m, size, true);
            points->setFP(g, mirror, m);
        }
    }
    // Interpolation runs before the bounds check, so a derived quality is also zeroed when its
    // point lies outside the image.
    interpolateQualityValues(points);
    setOutOfBoundsQualityValues(points);
}

namespace {

// One weighted source point of a derived quality.
struct QualityTerm {
    float weight;
    int group;
    int index;
};

// target = scale x (sum of weight x quality), terms added in order.
struct QualityMix {
    int group;
    int index;
    float scale;
    // Number of entries of term in use, from 1 to 4.
    int terms;
    QualityTerm term[4];
};

const QualityMix kQualityMixes[] = {
    {8, 6, 1.0f, 2, {{0.6f, 8, 4}, {0.4f, 8, 1}}},
    {8, 9, 1.0f, 2, {{0.2f, 8, 4}, {0.8f, 8, 1}}},
    {8, 5, 1.0f, 2, {{0.6f, 8, 3}, {0.4f, 8, 1}}},
    {8, 10, 1.0f, 2, {{0.2f, 8, 3}, {0.8f, 8, 1}}},
    {8, 8, 1.0f, 2, {{0.5f, 8, 4}, {0.5f, 8, 2}}},
    {8, 7, 1.0f, 2, {{0.5f, 8, 3}, {0.5f, 8, 2}}},
    {2, 2, 1.0f, 1, {{1.0f, 8, 1}}},
    {2, 3, 1.0f, 1, {{1.0f, 8, 2}}},
    {2, 5, 1.0f, 1, {{1.0f, 8, 4}}},
    {2, 4, 1.0f, 1, {{1.0f, 8, 3}}},
    {2, 7, 1.0f, 2, {{0.5f, 2, 5}, {0.5f, 2, 2}}},
    {2, 6, 1.0f, 2, {{0.5f, 2, 4}, {0.5f, 2, 2}}},
    {2, 9, 1.0f, 2, {{0.5f, 2, 5}, {0.5f, 2, 3}}},
    {2, 8, 1.0f, 2, {{0.5f, 2, 4}, {0.5f, 2, 3}}},
    {9, 15, 1.0f, 3, {{0.3f, 9, 4}, {0.4f, 9, 3}, {0.3f, 9, 5}}},
    {14, 2, 1.0f, 2, {{0.5f, 4, 2}, {0.5f, 4, 4}}},
    {14, 4, 1.0f, 2, {{0.5f, 4, 6}, {0.5f, 4, 4}}},
    {14, 1, 1.0f, 2, {{0.5f, 4, 1}, {0.5f, 4, 3}}},
    {14, 3, 1.0f, 2, {{0.5f, 4, 5}, {0.5f, 4, 3}}},
    {3, 14, 1.0f, 1, {{1.0f, 3, 2}}},
    {3, 13, 1.0f, 1, {{1.0f, 3, 1}}},
    {3, 10, 1.0f, 1, {{1.0f, 3, 4}}},
    {3, 9, 1.0f, 1, {{1.0f, 3, 3}}},
    {12, 10, 1.0f, 2, {{0.5f, 3, 12}, {0.5f, 3, 2}}},
    {12, 6, 1.0f, 2, {{0.5f, 3, 8}, {0.5f, 3, 2}}},
    {12, 8, 1.0f, 2, {{0.5f, 3, 8}, {0.5f, 3, 10}}},
    {12, 12, 1.0f, 2, {{0.5f, 3, 12}, {0.5f, 3, 10}}},
    {12, 9, 1.0f, 2, {{0.5f, 3, 11}, {0.5f, 3, 1}}},
    {12, 5, 1.0f, 2, {{0.5f, 3, 7}, {0.5f, 3, 1}}},
    {12, 7, 1.0f, 2, {{0.5f, 3, 7}, {0.5f, 3, 9}}},
    {12, 11, 1.0f, 2, {{0.5f, 3, 11}, {0.5f, 3, 9}}},
    {14, 25, 0.25f, 4, {{1.0f, 4, 2}, {1.0f, 4, 1}, {1.0f, 3, 11}, {1.0f, 3, 8}}},
    {14, 24, 1.0f, 2, {{0.7f, 14, 25}, {0.3f, 9, 3}}},
    {14, 23, 1.0f, 2, {{0.5f, 14, 25}, {0.5f, 9, 3}}},
    {14, 22, 1.0f, 2, {{0.3f, 14, 25}, {0.7f, 9, 3}}},
};

}  // namespace

void LandmarkVerifier::interpolateQualityValues(FDP* points) const
{
    if (!points)
        return;
    for (const QualityMix& mix : kQualityMixes) {
        float q;
        // When scale is not 1, the weights are ignored and the plain sum is scaled. The one such
        // entry, 14.25, thus gets the mean of its four sources.
        if (mix.scale == 1.0f) {
            q = mix.term[0].weight * points->getFPQuality(mix.term[0].group, mix.term[0].index);
            for (int t = 1; t < mix.terms; ++t)
                q += mix.term[t].weight * points->getFPQuality(mix.term[t].group, mix.term[t].index);
        } else {
            float sum = points->getFPQuality(mix.term[0].group, mix.term[0].index);
            for (int t = 1; t < mix.terms; ++t)
                sum += points->getFPQuality(mix.term[t].group, mix.term[t].index);
            q = mix.scale * sum;
        }
        points->setFPQuality(mix.group, mix.index, q);
    }
}

// Groups 2 to 15 are checked. An undefined point, or one without a quality (-1), is skipped; one
// whose normalised position leaves 0..1 on either axis gets 0.
void LandmarkVerifier::setOutOfBoundsQualityValues(FDP* points) const
{
    if (!points)
        return;
    for (int g = 2; g <= 15; ++g) {
        for (int i = 1; i <= FDP::groupSize(g); ++i) {
            FeaturePoint& p = points->getFP(g, i);
            if (!p.defined || p.quality == -1.0f)
                continue;
            if (p.pos[0] < 0.0f || p.pos[0] > 1.0f || p.pos[1] < 0.0f || p.pos[1] > 1.0f)
                p.quality = 0.0f;
        }
    }
}

// Qualities fall into four sets: mouth (group 8), nose (group 9), and the odd and even indices of
// groups 3 and 4; other groups are ignored. Points with no quality are skipped, as are type 1
// below -20 degrees of yaw and type 3 above 20. The result is the mean of the non-empty set means:
// mouth 0.6 and nose 0.8 with the other sets empty give 0.7, and no counted point gives 0.
float LandmarkVerifier::calculateTrackingQuality(FDP* points, float yaw) const
{
    if (!points)
        return 0.0f;
    enum { MOUTH, NOSE, ODD, EVEN, ACCUMULATORS };
    float sum[ACCUMULATORS] = {0.0f, 0.0f, 0.0f, 0.0f};
    int count[ACCUMULATORS] = {0, 0, 0, 0};
    auto visit = [&](int g, int i) {
        const FeaturePoint& p = points->getFP(g, i);
        const int type = FDP::getPointType(g, i);
        if (!p.defined || p.quality < 0.0f || (type == 1 && yaw < -20.0f) || (type == 3 && yaw > 20.0f))
            return;
        int a;
        if (g == 8)
            a = MOUTH;
        else if (g == 9)
            a = NOSE;
        else if (g == 3 || g == 4)
            a = (i % 2) ? ODD : EVEN;
        else
            return;
        sum[a] += p.quality;
        ++count[a];
    };
    for (size_t k = 0; k < m_groupInds.size(); ++k) {
        const int g = m_groupInds[k];
        const int i = m_pointInds[k];
        visit(g, i);
        const int mirror = FDP::getMirrorPointIndex(g, i);
        // Each verified landmark's mirror partner is counted too, unless the point is of type 2 or
        // has no partner.
        if (FDP::getPointType(g, i) != 2 && mirror != -1)
            visit(g, mirror);
    }
    float mean[ACCUMULATORS];
    int c = 0;
    for (int a = 0; a < ACCUMULATORS; ++a) {
        mean[a] = count[a] ? sum[a] / float(count[a]) : 0.0f;
        c += count[a] != 0;
    }
    if (c == 0)
        return 0.0f;
    return (mean[NOSE] + mean[EVEN] + mean[ODD] + mean[MOUTH]) / float(c);
}

}  // namespace OrlithSDK
