#pragma once
// Growing pixel-difference trees, shared by the landmark regressions and the
// verifier: complete trees of depth D whose split nodes send a site to the
// second child when the first pixel of their pair is strictly brighter than
// the second (threshold 0, as the models store none). Pixel pairs are drawn
// from a fixed set of positions around the site, in 1/256 of the site's
// size, and each node keeps the pair that most reduces the squared error of
// the sites' targets.

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "TreesRuntime.h"
#include "datafiles/LbfModelFile.h"

namespace trainers {

// Where a tree is evaluated: an image, a position (pixels) and the scaled size
// the codes are relative to.
struct PixelSite {
    const cv::Mat* image = nullptr;
    float row = 0.0f, column = 0.0f, size = 0.0f;
};

struct PixelTreeOptions {
    uint64_t seed = 1;
    int trees = 10;
    int depth = 4;
    int candidatePoints = 200;
    int candidates = 100;
    float treeShare = 0.5f;  // share of the valid sites each tree is grown on
};

// A grown tree in the runtime's record (the codes and zero thresholds are
// owned here); evaluate it with TreesRuntime::treeOutput through get().
class PixelTree {
public:
    explicit PixelTree(int depth);
    PixelTree(const PixelTree&) = delete;
    PixelTree& operator=(const PixelTree&) = delete;

    const OrlithSDK::Tree* get();
    std::vector<int32_t> codes;  // 2^depth, the last one unused
    datafiles::TreeDef def() const;

private:
    std::vector<unsigned char> m_thresholds;
    OrlithSDK::Tree m_tree;
};

// Grows options.trees trees for the sites; targets holds dims values per
// site, valid marks the sites that count. key separates the random streams of
// different forests.
std::vector<std::unique_ptr<PixelTree>> growPixelTrees(const std::vector<PixelSite>& sites,
                                                       const std::vector<float>& targets, int dims,
                                                       const std::vector<uint8_t>& valid,
                                                       const PixelTreeOptions& options, uint64_t key);

// The leaf the tree reaches for the site, as the runtime finds it.
int leafOf(PixelTree& tree, const PixelSite& site);

}  // namespace trainers
