#pragma once
// Image and geometry steps of the two-stage deep alignment: similarity fits
// between point sets, 2 x 3 affine transforms (apply, invert, compose), crop
// normalisation, and the connection between the stages (second crop aligned to
// the first stage's points, heat map of those points, two-channel merge).
//
// Point sets are n x 2 CV_32FC1 matrices, one row (x, y) per point; transforms
// are 2 x 3 CV_32FC1 matrices [[a11, a12, tx], [a21, a22, ty]].

#include <opencv2/core/core_c.h>
#include <opencv2/core/types_c.h>

namespace OrlithSDK {

class ConnectionLayer {
public:
    // meanImage and stdDevImage are borrowed (imageSize x imageSize, CV_32FC1).
    ConnectionLayer(int imageSize, int patchSize, float shapeScale, CvMat* meanImage, CvMat* stdDevImage);
    virtual ~ConnectionLayer() = default;
    ConnectionLayer(const ConnectionLayer&) = delete;
    ConnectionLayer& operator=(const ConnectionLayer&) = delete;

    // A new matrix of m's element type with m's rows and columns (exchanged
    // when transposed); contents not set; the caller releases it.
    static CvMat* oqCreateMatLike(const CvMat* m, bool transposed);

    // dst = (src - mean image) / standard-deviation image, element by element.
    // false when the images are not all imageSize x imageSize one-channel float.
    bool normalizeImage(const IplImage* src, IplImage* dst) const;

    // Least-squares similarity (uniform scale, rotation, translation) mapping
    // from onto to (both n x 2). false, transform untouched, when the sets do
    // not match, from has no extent (zero denominator) or the result is not
    // finite.
    static bool doTransformEstimation(const CvMat* from, const CvMat* to, CvMat* transform);

    // out = T(points), T being transform or, with invert, its inverse; out may
    // be points. false, out untouched, on mismatched sizes, a singular
    // transform to invert or a transform that is not finite.
    static bool doLandmarkTransform(const CvMat* points, CvMat* out, const CvMat* transform, bool invert);

    // out = first o second (second applied first); out may be second or first.
    static bool combineTransformations(const CvMat* first, const CvMat* second, CvMat* out);

    // heatmap (imageSize x imageSize) receives, around each point, the value
    // 1 / (distance + 1) within the patch radius, the larger value where patches
    // overlap; points are clamped to keep their patch inside the map, and
    // points that are not finite are not drawn.
    bool doHeatmapGeneration(const CvMat* points, CvMat* heatmap) const;

    // out (two channels) receives a's pixel k as value 2k and b's as 2k + 1.
    static bool mergeImages(const IplImage* a, const IplImage* b, IplImage* out);

    // Between the stages: frame is the whole frame as one-channel float image,
    // points the first stage's points in pixels of the first crop, transform
    // the map from the frame to the first crop. Afterwards transform maps the
    // frame to the second crop, points are in the second crop's pixels and out
    // (imageSize x imageSize, two channels) holds the normalised second crop
    // and the heat map of the points, interleaved. false when the points give
    // no usable alignment; points and transform are then untouched.
    virtual bool connect(const IplImage* frame, const CvMat* initShape, CvMat* points, CvMat* transform,
                         IplImage* out);

    int imageSize() const { return m_imageSize; }
    int patchSize() const { return m_patchSize; }
    float shapeScale() const { return m_shapeScale; }

protected:
    int m_imageSize;
    int m_patchSize;
    float m_shapeScale;
    CvMat* m_meanImage;
    CvMat* m_stdDevImage;
};

}  // namespace OrlithSDK
