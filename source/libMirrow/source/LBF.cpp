/*
 * Holds, for a list of landmarks, each landmark's group and point and an optional tree cascade,
 * and turns an image and landmark positions into sparse feature indices. Cascades come either from
 * a landmarks.txt list with one cascade file per landmark (load) or from one packed stream
 * (loadPacked). Both clear the list and clear it again on any later failure, so the three vectors
 * keep equal length and slots without a cascade hold null. isConsistent checks the rules that
 * extractFeatures and the feature counts rely on: one tree depth, the same tree count in every
 * stage, and an index space that fits an int.
 */
#include "LBF.h"

#include <cassert>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <new>

#include "BinaryRead.h"
#include "FDP.h"

namespace OrlithSDK {

const char* const LBF::LANDMARKS_FILE_NAME = "landmarks.txt";
const char* const LBF::CASCADE_EXTENSION = "bdf";

LBF::LBF() = default;

LBF::~LBF()
{
    clear();
}

// Frees each cascade's contents through TreesRuntime before deleting the cascade itself.
void LBF::clear()
{
    for (Cascade* c : cascades) {
        if (c) {
            TreesRuntime::cascadeDelete(c);
            delete c;
        }
    }
    cascades.clear();
    groups.clear();
    points.clear();
}

const Cascade* LBF::firstCascade() const
{
    for (const Cascade* c : cascades) {
        if (c)
            return c;
    }
    return nullptr;
}

// Writes one leaf index per tree into out, offset so that every tree of every cascade owns its own
// block of 2^depth indices. With depth 3 (8 leaves), a first cascade of 2 trees and a second of 3,
// leaf 5 of the first cascade's tree 1 becomes 8 + 5 = 13. Leaf 2 of the second cascade's tree 0
// becomes 16 + 2 = 18. rows and columns are indexed by landmark slot, null slots included, and out
// must hold getSparseNumOfFeatures entries.
void LBF::extractFeatures(int* out, int stage, const float* rows, const float* columns, float* size,
                          const unsigned char* pixels, int imageRows, int imageColumns, int step,
                          bool mirrored) const
{
    const Cascade* c0 = firstCascade();
    if (!c0)
        return;
    // Depth and the size factor come from the first cascade only, which isConsistent makes valid
    // for the others. size is scaled in place by that factor for this stage, so the caller sees
    // the new value.
    const int depth = c0->ensembles[0].trees[0].depth;
    *size = *size * c0->ensembles[stage].factor;
    // Mirrored extraction passes -1 to ensembleOutput in place of 1.
    const int g = mirrored ? -1 : 1;
    const int leaves = 1 << depth;
    int k = 0;
    int base = 0;
    for (size_t i = 0; i < cascades.size(); ++i) {
        const Cascade* c = cascades[i];
        if (!c)
            continue;
        const Ensemble& e = c->ensembles[stage];
        const int n = e.numOfTrees;
        assert(n < MAX_NUM_TREES && "numOfTrees < MAX_NUM_TREES");
        TreesRuntime::ensembleOutput(out + k, &e, rows[i], columns[i], *size, pixels, imageRows, imageColumns,
                                     step, g);
        for (int t = 0; t < n; ++t)
            out[k + t] += base + t * leaves;
        k += n;
        base += n * leaves;
    }
}

// One active feature per tree of stage 0, summed over all cascades.
int LBF::getSparseNumOfFeatures() const
{
    int n = 0;
    for (const Cascade* c : cascades) {
        if (c && c->numEnsembles > 0)
            n += c->ensembles[0].numOfTrees;
    }
    return n;
}

// Size of the whole index space: trees times 2^depth per cascade, summed in 64 bits and capped at
// INT_MAX.
int LBF::getTotalNumOfFeatures() const
{
    long long n = 0;
    for (const Cascade* c : cascades) {
        if (c && c->numEnsembles > 0 && c->ensembles[0].numOfTrees > 0)
            n += static_cast<long long>(c->ensembles[0].numOfTrees) << c->ensembles[0].trees[0].depth;
    }
    return n > INT_MAX ? INT_MAX : int(n);
}

int LBF::getFeatureLandmarksCnt() const
{
    int n = 0;
    for (const Cascade* c : cascades) {
        if (c)
            ++n;
    }
    return n;
}

// Trees are counted from stage 0 of each cascade and must number from 1 to MAX_NUM_TREES - 1.
// Every stage below stageCount must match that count, and every tree must have the first tree's
// depth. Returns false when no cascade exists, when stageCount is below 1, or when the space
// passes INT_MAX.
bool LBF::isConsistent(int stageCount) const
{
    const Cascade* c0 = firstCascade();
    if (!c0 || stageCount < 1)
        return false;
    if (c0->numEnsembles < 1 || c0->ensembles[0].numOfTrees < 1)
        return false;
    const int depth = c0->ensembles[0].trees[0].depth;
    long long space = 0;
    for (const Cascade* c : cascades) {
        if (!c)
            continue;
        if (c->numEnsembles < stageCount)
            return false;
        const int n = c->ensembles[0].numOfTrees;
        if (n < 1 || n >= MAX_NUM_TREES)
            return false;
        for (int s = 0; s < stageCount; ++s) {
            const Ensemble& e = c->ensembles[s];
            if (e.numOfTrees != n)
                return false;
            for (int t = 0; t < n; ++t) {
                if (e.trees[t].depth != depth)
                    return false;
            }
        }
        space += static_cast<long long>(n) << depth;
        if (space > INT_MAX)
            return false;
    }
    return true;
}

// True only when every landmark has a mirror partner in FDP; an empty list gives true.
bool LBF::hasMirrorPartners() const
{
    for (size_t i = 0; i < groups.size(); ++i) {
        if (FDP::getMirrorPointIndex(groups[i], points[i]) == -1)
            return false;
    }
    return true;
}

// With singleEnsemble the stream holds one bare ensemble, which becomes a one-stage cascade;
// otherwise the cascade reader takes the stream. On failure the ensemble is freed and cascade is
// left as it was.
bool LBF::loadPackedCascade(Cascade* cascade, FILE* f, bool singleEnsemble, bool readThresholds) const
{
    if (!singleEnsemble)
        return TreesRuntime::cascadeLoad(cascade, f, readThresholds);
    Ensemble* e = new (std::nothrow) Ensemble[1];
    if (!e)
        return false;
    if (!TreesRuntime::ensembleLoad(e, f, readThresholds)) {
        delete[] e;
        return false;
    }
    cascade->ensembles = e;
    cascade->numEnsembles = 1;
    return true;
}

bool LBF::loadCascade(Cascade* cascade, const std::string& path, bool singleEnsemble, bool readThresholds) const
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    bool ok = loadPackedCascade(cascade, f, singleEnsemble, readThresholds);
    std::fclose(f);
    return ok;
}

// Reads landmarkCount records. Each holds group, point and a cascade flag as 32-bit integers, then
// two finite floats when readMeans is set, stored at slot i of meanRows and meanColumns if given.
// A cascade follows when the flag is non-zero.
bool LBF::loadPacked(FILE* f, int landmarkCount, float* meanRows, float* meanColumns, bool singleEnsemble,
                     bool readThresholds, bool readMeans)
{
    using namespace BinaryRead;
    clear();
    // A record holds at least group, point and the cascade flag (and the means).
    if (!f || landmarkCount < 0 || !holds(f, (readMeans ? 20LL : 12LL) * landmarkCount))
        return false;
    for (int i = 0; i < landmarkCount; ++i) {
        int group = 0;
        int point = 0;
        int hasCascade = 0;
        bool ok = readI32(f, group) && readI32(f, point) && readI32(f, hasCascade) && FDP::FPIsValid(group, point);
        if (ok && readMeans) {
            float mr = 0.0f;
            float mc = 0.0f;
            ok = readFiniteF32s(f, &mr, 1) && readFiniteF32s(f, &mc, 1);
            if (meanRows)
                meanRows[i] = mr;
            if (meanColumns)
                meanColumns[i] = mc;
        }
        Cascade* cascade = nullptr;
        if (ok && hasCascade != 0) {
            cascade = new (std::nothrow) Cascade;
            ok = cascade && loadPackedCascade(cascade, f, singleEnsemble, readThresholds);
            if (!ok)
                delete cascade;
        }
        if (!ok) {
            clear();
            return false;
        }
        groups.push_back(group);
        points.push_back(point);
        cascades.push_back(cascade);
    }
    return true;
}

namespace {

// Returns the leading decimal number when it lies from lo to hi, else -1. Text after the digits is
// not checked, so "12x" gives 12.
int parseRanged(const std::string& text, int lo, int hi)
{
    if (text.empty())
        return -1;
    const char* s = text.c_str();
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (end == s || v < lo || v > hi)
        return -1;
    return int(v);
}

}  // namespace

// "3.12" gives group 3; a name without a dot is parsed whole. Groups run from 1 to 15.
int LBF::getGroupIndFromName(const std::string& name)
{
    size_t dot = name.find('.');
    return parseRanged(dot == std::string::npos ? name : name.substr(0, dot), 1, 15);
}

// "3.12" gives point 12; a name without a dot gives -1. Points run from 1 to 17.
int LBF::getPointIndFromName(const std::string& name)
{
    size_t dot = name.find('.');
    if (dot == std::string::npos)
        return -1;
    return parseRanged(name.substr(dot + 1), 1, 17);
}

// The list file is opened before clearing, so a missing list returns false and keeps the earlier
// contents.
bool LBF::load(const std::string& directory, bool singleEnsemble, bool readThresholds)
{
    std::ifstream in(directory + "/" + LANDMARKS_FILE_NAME);
    if (!in)
        return false;
    clear();
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
            line.pop_back();
        if (line.empty())
            continue;
        bool hasCascade = true;
        size_t dots = 0;
        for (char ch : line)
            dots += ch == '.';
        // A name with two or more dots carries a flag in its last character: "3.12.0" becomes
        // "3.12" with no cascade, and "3.12.1" becomes "3.12" with one. The last two characters
        // are removed whatever they are.
        if (dots > 1) {
            hasCascade = line.back() != '0';
            line.resize(line.size() >= 2 ? line.size() - 2 : 0);
        }
        // A trailing m is dropped before parsing, as in "3.12m".
        if (!line.empty() && line.back() == 'm')
            line.pop_back();
        int group = getGroupIndFromName(line);
        int point = getPointIndFromName(line);
        if (group < 0 || point < 0 || !FDP::FPIsValid(group, point)) {
            clear();
            return false;
        }
        Cascade* cascade = nullptr;
        if (hasCascade) {
            cascade = new (std::nothrow) Cascade;
            // Group and point are joined with no separator, so landmark 3.12 reads lp312.bdf in
            // the directory.
            std::string path = directory + "/lp" + std::to_string(group) + std::to_string(point) + "." +
                               CASCADE_EXTENSION;
            if (!cascade || !loadCascade(cascade, path, singleEnsemble, readThresholds)) {
                delete cascade;
                clear();
                return false;
            }
        }
        groups.push_back(group);
        points.push_back(point);
        cascades.push_back(cascade);
    }
    return true;
}

}  // namespace OrlithSDK
