/*
 * Writes a face-finder cascade as its three header fields as set, then the codes as raw bytes,
 * then leaves and thresholds.
 */
#include "datafiles/FaceFinderCascadeFile.h"

namespace datafiles {

BinaryWriter FaceFinderCascade::serialize() const
{
    BinaryWriter w;
    w.i32(treeCount).i32(nodesPerTree).i32(bytesPerNode);
    w.bytes(codes.data(), codes.size());
    w.f32s(leaves);
    w.f32s(thresholds);
    return w;
}

bool FaceFinderCascade::save(const std::string& path, size_t truncateBy) const
{
    BinaryWriter w = serialize();
    // Cuts the end before saving, which makes truncated files.
    w.truncate(truncateBy);
    return w.save(path);
}

}  // namespace datafiles
