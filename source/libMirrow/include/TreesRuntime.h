#pragma once
// Forests of complete binary decision trees whose split tests compare the
// intensities of two pixels placed around a landmark, with their loaders.

#include <cstdint>
#include <cstdio>
#include <string>

namespace OrlithSDK {

// One complete tree of depth D: split nodes 0 .. 2^D - 2 numbered breadth-first
// (children 2n+1 and 2n+2), then 2^D leaves.
struct Tree {
    int outputSize = 0;
    int depth = 0;
    int32_t* codes = nullptr;             // 2^D pixel-pair codes, b0 in the lowest byte
    unsigned char* thresholds = nullptr;  // 2^D thresholds
    float* leafValues = nullptr;          // outputSize floats per leaf; empty after loading
};

// The trees of one landmark at one regression stage.
struct Ensemble {
    float factor = 0.0f;
    int reserved = 0;
    int numOfTrees = 0;
    Tree* trees = nullptr;
};

// The ensembles of one landmark, one per stage.
struct Cascade {
    int numEnsembles = 0;
    Ensemble* ensembles = nullptr;
};

class TreesRuntime {
public:
    // Tags that may precede a tree's output size in a file.
    static const int TREE_TAG = 721077;
    static const int TREE_TAG_2 = 786613;
    static const int MAX_DEPTH = 30;

    // Intensity difference of the two pixels of a code around (r, c), for box
    // size s and column sign g; pixel coordinates are clamped to the image.
    static int getFeature(int code, int r, int c, int s, const unsigned char* pixels, int rows, int cols,
                          int step, int g);

    // Leaf reached by the tree, 0 .. 2^D - 1.
    static int treeOutput(const Tree* tree, float row, float col, float size, const unsigned char* pixels,
                          int rows, int cols, int step, int g);
    // The same traversal; copies the reached leaf's outputSize values from
    // leafValues into out when the tree has them. Returns the leaf.
    static int treeOutput(float* out, const Tree* tree, float row, float col, float size,
                          const unsigned char* pixels, int rows, int cols, int step, int g);
    // out[t] = leaf of tree t.
    static void ensembleOutput(int* out, const Ensemble* ensemble, float row, float col, float size,
                               const unsigned char* pixels, int rows, int cols, int step, int g);

    static bool treeAllocate(Tree* tree, int depth, int outputSize);
    static bool treeLoad(Tree* tree, FILE* f, bool readThresholds);
    static bool ensembleLoad(Ensemble* ensemble, FILE* f, bool readThresholds);
    static bool cascadeLoad(Cascade* cascade, FILE* f, bool readThresholds);
    static bool cascadeLoad(Cascade* cascade, const std::string& path, bool readThresholds);

    static void treeDelete(Tree* tree);
    static void ensembleDelete(Ensemble* ensemble);
    static void cascadeDelete(Cascade* cascade);

    // Float coordinate to int by truncation toward zero; values that are not
    // finite or lie far outside any image are pinned so that the pixel
    // arithmetic cannot overflow.
    static int truncateCoordinate(float v);
};

}  // namespace OrlithSDK
