/*
 * Grows random binary pixel-comparison trees over image sites and packs them for the runtime.
 * growPixelTrees draws candidate offsets inside a disc and caches every valid site's intensities
 * at them once. Each tree then splits a random subset of sites level by level, keeping per node
 * the offset pair whose brighter-than test best separates the summed targets. PixelTree keeps the
 * per-node codes that get() exposes as a runtime tree, leafOf evaluates and def() unpacks.
 */
#include "trainers/PixelTrees.h"

#include <algorithm>
#include <memory>

#include "trainers/Random.h"

namespace trainers {

namespace {

// An offset in 1/256ths of a site's size, each part in -127..127 as drawn below.
struct Offset {
    int8_t row, column;
};

// The pixel a tree reads for an offset around (r, c) at integer size s:
// offsets are (b * s) >> 8, coordinates clamped to the image.
inline int pixelAt(const cv::Mat& m, int r, int c, int s, Offset o)
{
    // Example: row offset 64 at size 40 gives 64 * 40 >> 8 = 10 pixels; positions past an edge
    // read the edge pixel.
    const int rr = std::clamp(r + ((int(o.row) * s) >> 8), 0, m.rows - 1);
    const int cc = std::clamp(c + ((int(o.column) * s) >> 8), 0, m.cols - 1);
    return m.ptr<uint8_t>(rr)[cc];
}

// Byte 0 holds a.row, byte 1 a.column, byte 2 b.row and byte 3 b.column; def() splits them back in
// that order.
int32_t packCode(Offset a, Offset b)
{
    return int32_t(uint32_t(uint8_t(a.row)) | (uint32_t(uint8_t(a.column)) << 8) | (uint32_t(uint8_t(b.row)) << 16) |
                   (uint32_t(uint8_t(b.column)) << 24));
}

}  // namespace

// Levels 0..depth-1 fill indices up to 2^depth - 2, so the last code stays 0; growPixelTrees
// leaves every threshold at 0.
PixelTree::PixelTree(int depth) : codes(size_t(1) << depth, 0), m_thresholds(size_t(1) << depth, 0)
{
    m_tree.depth = depth;
    m_tree.outputSize = 0;
}

const OrlithSDK::Tree* PixelTree::get()
{
    // Pointers are refreshed on each call because the vectors own the storage; the returned tree
    // is only valid while this object lives.
    m_tree.codes = codes.data();
    m_tree.thresholds = m_thresholds.data();
    m_tree.leafValues = nullptr;
    return &m_tree;
}

datafiles::TreeDef PixelTree::def() const
{
    datafiles::TreeDef d;
    d.depth = m_tree.depth;
    // Only depth and codes are saved; the thresholds are not part of the definition.
    for (int32_t code : codes) {
        const uint32_t u = uint32_t(code);
        datafiles::PixelCode p;
        p.b0 = int8_t(u & 0xFF);
        p.b1 = int8_t((u >> 8) & 0xFF);
        p.b2 = int8_t((u >> 16) & 0xFF);
        p.b3 = int8_t((u >> 24) & 0xFF);
        d.codes.push_back(p);
    }
    return d;
}

int leafOf(PixelTree& tree, const PixelSite& site)
{
    const cv::Mat& m = *site.image;
    // The image goes in as its first row, size and row stride in bytes; callers use the result as
    // a leaf index.
    return OrlithSDK::TreesRuntime::treeOutput(tree.get(), site.row, site.column, site.size, m.ptr<uint8_t>(0), m.rows,
                                               m.cols, int(m.step[0]), 1);
}

std::vector<std::unique_ptr<PixelTree>> growPixelTrees(const std::vector<PixelSite>& sites,
                                                       const std::vector<float>& targets, int dims,
                                                       const std::vector<uint8_t>& valid,
                                                       const PixelTreeOptions& o, uint64_t key)
{
    const size_t n = sites.size();
    // At least two points, so two distinct ones can always be drawn.
    const int points = std::max(2, o.candidatePoints);
    Rng pointRng(streamSeed(o.seed, 0x505453u, key));
    std::vector<Offset> offsets;
    while (int(offsets.size()) < points) {
        const int a = pointRng.range(-127, 127), b = pointRng.range(-127, 127);
        // Rejection keeps offsets inside the radius-127 disc: (100, 90) is dropped because 10000 +
        // 8100 > 16129.
        if (a * a + b * b <= 127 * 127)
            offsets.push_back({int8_t(a), int8_t(b)});
    }
    // Intensities at the candidate positions, read as the trees read them.
    std::vector<uint8_t> table(n * size_t(points));
    for (size_t i = 0; i < n; ++i) {
        if (!valid[i])
            continue;
        const PixelSite& s = sites[i];
        const int r = OrlithSDK::TreesRuntime::truncateCoordinate(s.row);
        const int c = OrlithSDK::TreesRuntime::truncateCoordinate(s.column);
        const int z = OrlithSDK::TreesRuntime::truncateCoordinate(s.size);
        for (int k = 0; k < points; ++k)
            table[i * size_t(points) + size_t(k)] = uint8_t(pixelAt(*s.image, r, c, z, offsets[size_t(k)]));
    }
    std::vector<std::unique_ptr<PixelTree>> out;
    const size_t d = size_t(dims);
    std::vector<double> total(d), right(d);
    for (int t = 0; t < o.trees; ++t) {
        // Each tree has its own stream from seed, key and tree index.
        Rng rng(streamSeed(o.seed, 0x54524545u, key, uint64_t(t)));
        auto tree = std::make_unique<PixelTree>(o.depth);
        std::vector<size_t> members;
        for (size_t i = 0; i < n; ++i)
            if (valid[i] && rng.uniform() < o.treeShare)
                members.push_back(i);
        // Nodes are numbered heap style: root 0, children of i at 2i + 1 (left) and 2i + 2
        // (right), so a level starts at 2^depth - 1.
        std::vector<int> node(members.size(), 0);
        for (int depth = 0; depth < o.depth; ++depth) {
            const int first = (1 << depth) - 1, count = 1 << depth;
            std::vector<std::vector<size_t>> at(static_cast<size_t>(count));
            for (size_t m = 0; m < members.size(); ++m)
                at[size_t(node[m] - first)].push_back(m);
            for (int k = 0; k < count; ++k) {
                const std::vector<size_t>& list = at[size_t(k)];
                std::fill(total.begin(), total.end(), 0.0);
                for (size_t m : list)
                    for (size_t q = 0; q < d; ++q)
                        total[q] += targets[members[m] * d + q];
                // A node with fewer than two members keeps the pair (0, 1).
                double bestGain = -1.0;
                int bestA = 0, bestB = 1;
                for (int j = 0; j < std::max(1, o.candidates); ++j) {
                    const int a = rng.range(0, points - 1);
                    int b = rng.range(0, points - 2);
                    b += b >= a ? 1 : 0;
                    // The pair is drawn before this check, so each node uses the same number of
                    // draws whatever its size.
                    if (list.size() < 2)
                        continue;
                    std::fill(right.begin(), right.end(), 0.0);
                    size_t nr = 0;
                    for (size_t m : list) {
                        const uint8_t* row = &table[members[m] * size_t(points)];
                        if (int(row[a]) - int(row[b]) > 0) {
                            for (size_t q = 0; q < d; ++q)
                                right[q] += targets[members[m] * d + q];
                            ++nr;
                        }
                    }
                    const size_t nl = list.size() - nr;
                    double gr = 0, gl = 0;
                    for (size_t q = 0; q < d; ++q) {
                        gr += right[q] * right[q];
                        gl += (total[q] - right[q]) * (total[q] - right[q]);
                    }
                    // Sum of squared side sums over side counts, larger when the sides are purer.
                    // With one target, values 1, 1, 0, 0 split cleanly give 4/2 + 0 = 2; one of
                    // each per side gives 1/2 + 1/2 = 1.
                    const double gain = (nr ? gr / double(nr) : 0.0) + (nl ? gl / double(nl) : 0.0);
                    if (gain > bestGain) {
                        bestGain = gain;
                        bestA = a;
                        bestB = b;
                    }
                }
                tree->codes[size_t(first + k)] = packCode(offsets[size_t(bestA)], offsets[size_t(bestB)]);
                for (size_t m : list) {
                    const uint8_t* row = &table[members[m] * size_t(points)];
                    // A strictly brighter first point goes right and ties go left, the same test
                    // that scored the pair.
                    node[m] = 2 * node[m] + (int(row[bestA]) - int(row[bestB]) > 0 ? 2 : 1);
                }
            }
        }
        out.push_back(std::move(tree));
    }
    return out;
}

}  // namespace trainers
