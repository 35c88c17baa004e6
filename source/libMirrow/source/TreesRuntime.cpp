/*
 * Loads binary decision-tree ensembles and runs them on 8-bit grayscale pixels. Each node's 32-bit
 * code packs four signed byte offsets that, scaled by a size s and a column factor g, locate two
 * pixels around a centre. The pixel difference against the node's byte threshold picks a child,
 * and the walk returns the index of the leaf reached. Centre decides once per query whether
 * clamping can be skipped. The loaders read cascade, then ensembles, then trees from a FILE, check
 * the byte count before allocating and free what they built on failure.
 */
#include "TreesRuntime.h"

#include <cstddef>
#include <new>

#include "BinaryRead.h"

namespace OrlithSDK {

namespace {

// Coordinates and sizes are kept within +-2^22 so that code byte x size
// products and the resulting pixel positions stay far inside 32-bit range.
const float kCoordinateLimit = 4194304.0f;

inline int clampIndex(int v, int hi)
{
    return v < 0 ? 0 : (v > hi ? hi : v);
}

// Byte k of code, counting from the lowest, as a signed value from -128 to 127: code 0x0000FF10
// gives 16 for byte 0 and -1 for byte 1.
inline int codeByte(int32_t code, int k)
{
    return static_cast<int8_t>(static_cast<uint32_t>(code) >> (8 * k));
}

template <bool Clamp>
inline int pixelDifference(int32_t code, int r, int c, int s, const unsigned char* pixels, int rows, int cols,
                           int step, int g)
{
    // Bytes 0 and 1 locate the first pixel and bytes 2 and 3 the second; each offset is byte * s /
    // 256 by arithmetic shift, rounding down, with columns also scaled by g. Byte -64 with s 100
    // gives -25, byte 64 gives 25.
    int r1 = r + ((codeByte(code, 0) * s) >> 8);
    int c1 = c + ((codeByte(code, 1) * g * s) >> 8);
    int r2 = r + ((codeByte(code, 2) * s) >> 8);
    int c2 = c + ((codeByte(code, 3) * g * s) >> 8);
    if (Clamp) {
        r1 = clampIndex(r1, rows - 1);
        c1 = clampIndex(c1, cols - 1);
        r2 = clampIndex(r2, rows - 1);
        c2 = clampIndex(c2, cols - 1);
    }
    // step is the number of bytes per image row.
    return int(pixels[std::ptrdiff_t(r1) * step + c1]) - int(pixels[std::ptrdiff_t(r2) * step + c2]);
}

template <bool Clamp>
inline int traverse(const Tree* tree, int r, int c, int s, const unsigned char* pixels, int rows, int cols, int step,
                    int g)
{
    // Nodes are in heap order: node n goes to 2n + 1 when the difference is at most its threshold
    // and to 2n + 2 when above. After depth steps n is on the last level, and subtracting 2^depth
    // - 1 gives a leaf from 0 to 2^depth - 1; at depth 2, nodes 3 to 6 are leaves 0 to 3.
    int n = 0;
    for (int d = 0; d < tree->depth; ++d) {
        int v = pixelDifference<Clamp>(tree->codes[n], r, c, s, pixels, rows, cols, step, g);
        n = v > int(tree->thresholds[n]) ? 2 * n + 2 : 2 * n + 1;
    }
    return n - ((1 << tree->depth) - 1);
}

}  // namespace

// NaN gives 0 and values beyond plus or minus 2^22 are held at the limit; the rest truncate toward
// zero.
int TreesRuntime::truncateCoordinate(float v)
{
    if (!(v == v))
        return 0;
    if (v > kCoordinateLimit)
        return int(kCoordinateLimit);
    if (v < -kCoordinateLimit)
        return -int(kCoordinateLimit);
    return static_cast<int>(v);
}

// Always clamps, since the caller's centre is not checked here.
int TreesRuntime::getFeature(int code, int r, int c, int s, const unsigned char* pixels, int rows, int cols,
                             int step, int g)
{
    return pixelDifference<true>(code, r, c, s, pixels, rows, cols, step, g);
}

namespace {

struct Centre {
    int r, c, s;
    bool inside;

    Centre(float row, float col, float size, int rows, int cols)
        : r(TreesRuntime::truncateCoordinate(row)),
          c(TreesRuntime::truncateCoordinate(col)),
          s(TreesRuntime::truncateCoordinate(size))
    {
        const float half = float(s) * 0.5f;
        // When the square of side s around the centre lies inside the image
        // no offset can leave it (offsets lie within -ceil(s/2) .. s/2).
        inside = s >= 0 && float(r) - half >= 0.0f && float(c) - half >= 0.0f && float(r) + half <= float(rows - 1) &&
                 float(c) + half <= float(cols - 1);
    }

    int leaf(const Tree* tree, const unsigned char* pixels, int rows, int cols, int step, int g) const
    {
        return inside ? traverse<false>(tree, r, c, s, pixels, rows, cols, step, g)
                      : traverse<true>(tree, r, c, s, pixels, rows, cols, step, g);
    }

    // Four trees of one depth walked side by side: their pixel reads do not
    // wait on each other.
    template <bool Clamp>
    void fourLeaves(int* out, const Tree* trees, const unsigned char* pixels, int rows, int cols, int step,
                    int g) const
    {
        // All four trees must share the first one's depth; ensembleOutput checks that before
        // calling.
        const int depth = trees[0].depth;
        int n[4] = {0, 0, 0, 0};
        for (int d = 0; d < depth; ++d) {
            for (int j = 0; j < 4; ++j) {
                const Tree& t = trees[j];
                const int v = pixelDifference<Clamp>(t.codes[n[j]], r, c, s, pixels, rows, cols, step, g);
                n[j] = v > int(t.thresholds[n[j]]) ? 2 * n[j] + 2 : 2 * n[j] + 1;
            }
        }
        for (int j = 0; j < 4; ++j)
            out[j] = n[j] - ((1 << depth) - 1);
    }
};

}  // namespace

int TreesRuntime::treeOutput(const Tree* tree, float row, float col, float size, const unsigned char* pixels,
                             int rows, int cols, int step, int g)
{
    return Centre(row, col, size, rows, cols).leaf(tree, pixels, rows, cols, step, g);
}

// When the tree has leaf values, copies the reached leaf's outputSize floats into out, which must
// hold that many; the leaf index is returned either way.
int TreesRuntime::treeOutput(float* out, const Tree* tree, float row, float col, float size,
                             const unsigned char* pixels, int rows, int cols, int step, int g)
{
    int leaf = treeOutput(tree, row, col, size, pixels, rows, cols, step, g);
    if (tree->leafValues && tree->outputSize > 0) {
        const float* src = tree->leafValues + std::ptrdiff_t(leaf) * tree->outputSize;
        for (int i = 0; i < tree->outputSize; ++i)
            out[i] = src[i];
    }
    return leaf;
}

// out needs room for numOfTrees ints. Trees go in groups of four of equal depth; the first group
// with mixed depths ends the grouping and the rest go one by one, so 10 trees of one depth make
// two groups and then 2 single walks.
void TreesRuntime::ensembleOutput(int* out, const Ensemble* ensemble, float row, float col, float size,
                                  const unsigned char* pixels, int rows, int cols, int step, int g)
{
    const Centre centre(row, col, size, rows, cols);
    const Tree* trees = ensemble->trees;
    int t = 0;
    for (; t + 4 <= ensemble->numOfTrees; t += 4) {
        const int depth = trees[t].depth;
        if (trees[t + 1].depth != depth || trees[t + 2].depth != depth || trees[t + 3].depth != depth)
            break;
        if (centre.inside)
            centre.fourLeaves<false>(out + t, trees + t, pixels, rows, cols, step, g);
        else
            centre.fourLeaves<true>(out + t, trees + t, pixels, rows, cols, step, g);
    }
    for (; t < ensemble->numOfTrees; ++t)
        out[t] = centre.leaf(&trees[t], pixels, rows, cols, step, g);
}

// Any arrays the tree already holds are freed first, so its fields must be null or valid. Both
// arrays get 2^depth zeroed entries; if either allocation fails the tree is cleared and false
// returned.
bool TreesRuntime::treeAllocate(Tree* tree, int depth, int outputSize)
{
    if (!tree || depth < 0 || depth > MAX_DEPTH || outputSize < 0)
        return false;
    treeDelete(tree);
    size_t n = size_t(1) << depth;
    tree->codes = new (std::nothrow) int32_t[n]();
    tree->thresholds = new (std::nothrow) unsigned char[n]();
    if (!tree->codes || !tree->thresholds) {
        treeDelete(tree);
        return false;
    }
    tree->leafValues = nullptr;
    tree->depth = depth;
    tree->outputSize = outputSize;
    return true;
}

// Reads an optional tag, the output size, the depth, 2^depth int32 codes and, with readThresholds,
// 2^depth threshold bytes; without them the thresholds stay zero.
bool TreesRuntime::treeLoad(Tree* tree, FILE* f, bool readThresholds)
{
    using namespace BinaryRead;
    int outputSize = 0;
    int depth = 0;
    if (!tree || !f || !readI32(f, outputSize))
        return false;
    // When the first int is a tag, the output size follows it.
    if (outputSize == TREE_TAG || outputSize == TREE_TAG_2) {
        if (!readI32(f, outputSize))
            return false;
    }
    if (!readI32(f, depth) || depth < 0 || depth > MAX_DEPTH || outputSize < 0)
        return false;
    long long nodes = 1LL << depth;
    // At depth 3 with thresholds, 8 * 4 + 8 = 40 bytes must remain before anything is allocated.
    if (!holds(f, nodes * 4 + (readThresholds ? nodes : 0)))
        return false;
    if (!treeAllocate(tree, depth, outputSize))
        return false;
    bool ok = true;
    for (long long n = 0; ok && n < nodes; ++n) {
        int code = 0;
        ok = readI32(f, code);
        tree->codes[n] = code;
    }
    if (ok && readThresholds)
        ok = readBytes(f, tree->thresholds, size_t(nodes));
    if (!ok)
        treeDelete(tree);
    return ok;
}

// Reads the reserved int, the tree count and a finite float factor, then each tree.
bool TreesRuntime::ensembleLoad(Ensemble* ensemble, FILE* f, bool readThresholds)
{
    using namespace BinaryRead;
    if (!ensemble || !f)
        return false;
    int reserved = 0;
    int numOfTrees = 0;
    float factor = 0.0f;
    // Every tree takes at least 8 bytes (output size and depth).
    if (!readI32(f, reserved) || !readI32(f, numOfTrees) || !readF32(f, factor) || numOfTrees < 0 ||
        !std::isfinite(factor) || !holds(f, 8LL * numOfTrees))
        return false;
    // One spare Tree is allocated so a count of zero still gives an array to store.
    Tree* trees = new (std::nothrow) Tree[size_t(numOfTrees) + 1];
    if (!trees)
        return false;
    for (int t = 0; t < numOfTrees; ++t) {
        // On failure every tree loaded so far is freed and the ensemble emptied; factor is left as
        // it was.
        if (!treeLoad(&trees[t], f, readThresholds)) {
            for (int u = 0; u < t; ++u)
                treeDelete(&trees[u]);
            delete[] trees;
            ensemble->trees = nullptr;
            ensemble->reserved = 0;
            ensemble->numOfTrees = 0;
            return false;
        }
    }
    ensemble->trees = trees;
    ensemble->reserved = reserved;
    ensemble->numOfTrees = numOfTrees;
    ensemble->factor = factor;
    return true;
}

bool TreesRuntime::cascadeLoad(Cascade* cascade, FILE* f, bool readThresholds)
{
    using namespace BinaryRead;
    if (!cascade || !f)
        return false;
    int numEnsembles = 0;
    // Every ensemble takes at least 12 bytes.
    if (!readI32(f, numEnsembles) || numEnsembles < 0 || !holds(f, 12LL * numEnsembles))
        return false;
    // One spare Ensemble is allocated for the same reason as the spare Tree.
    Ensemble* ensembles = new (std::nothrow) Ensemble[size_t(numEnsembles) + 1];
    if (!ensembles)
        return false;
    for (int e = 0; e < numEnsembles; ++e) {
        if (!ensembleLoad(&ensembles[e], f, readThresholds)) {
            for (int u = 0; u < e; ++u)
                ensembleDelete(&ensembles[u]);
            delete[] ensembles;
            cascade->ensembles = nullptr;
            cascade->numEnsembles = 0;
            return false;
        }
    }
    cascade->ensembles = ensembles;
    cascade->numEnsembles = numEnsembles;
    return true;
}

// The file is closed whether loading succeeds or fails.
bool TreesRuntime::cascadeLoad(Cascade* cascade, const std::string& path, bool readThresholds)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    bool ok = cascadeLoad(cascade, f, readThresholds);
    std::fclose(f);
    return ok;
}

// Every pointer is reset to null, so a second call only deletes null pointers.
void TreesRuntime::treeDelete(Tree* tree)
{
    if (!tree)
        return;
    delete[] tree->codes;
    delete[] tree->thresholds;
    delete[] tree->leafValues;
    tree->codes = nullptr;
    tree->thresholds = nullptr;
    tree->leafValues = nullptr;
    tree->outputSize = 0;
    tree->depth = 0;
}

void TreesRuntime::ensembleDelete(Ensemble* ensemble)
{
    if (!ensemble)
        return;
    // Trees are freed one by one before the array holding them.
    if (ensemble->trees) {
        for (int t = 0; t < ensemble->numOfTrees; ++t)
            treeDelete(&ensemble->trees[t]);
        delete[] ensemble->trees;
    }
    ensemble->trees = nullptr;
    ensemble->reserved = 0;
    ensemble->numOfTrees = 0;
}

void TreesRuntime::cascadeDelete(Cascade* cascade)
{
    if (!cascade)
        return;
    // Each ensemble frees its trees before the ensemble array is freed.
    if (cascade->ensembles) {
        for (int e = 0; e < cascade->numEnsembles; ++e)
            ensembleDelete(&cascade->ensembles[e]);
        delete[] cascade->ensembles;
    }
    cascade->ensembles = nullptr;
    cascade->numEnsembles = 0;
}

}  // namespace OrlithSDK
