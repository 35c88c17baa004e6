#pragma once
// Face-finder cascade file (FF/ff.dat): 799 depth-5 pixel-comparison trees
// (32 nodes of four offset codes each), 32 leaf values per tree and one
// threshold per tree, -1337 for a tree that does not end a stage.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "datafiles/BinaryWriter.h"

namespace datafiles {

struct FaceFinderCascade {
    static constexpr int kTrees = 799;
    static constexpr int kNodes = 32;
    static constexpr int kStages = 21;
    static constexpr float kNoStageEnd = -1337.0f;

    // Header fields as written; change them to write a bad header.
    int32_t treeCount = kTrees;
    int32_t nodesPerTree = kNodes;
    int32_t bytesPerNode = 4;

    std::vector<int8_t> codes = std::vector<int8_t>(kTrees * kNodes * 4, 0);  // tree, node, 4 codes
    std::vector<float> leaves = std::vector<float>(kTrees * kNodes, 0.0f);   // tree, leaf
    std::vector<float> thresholds = std::vector<float>(kTrees, kNoStageEnd);

    int8_t* code(int tree, int node) { return &codes[size_t(tree * kNodes + node) * 4]; }
    const int8_t* code(int tree, int node) const { return &codes[size_t(tree * kNodes + node) * 4]; }
    float& leaf(int tree, int index) { return leaves[size_t(tree * kNodes + index)]; }
    float leaf(int tree, int index) const { return leaves[size_t(tree * kNodes + index)]; }

    // The file's bytes.
    BinaryWriter serialize() const;
    // Writes the file, less its last truncateBy bytes.
    bool save(const std::string& path, size_t truncateBy = 0) const;
};

}  // namespace datafiles
