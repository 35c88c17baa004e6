#pragma once
// Tree-cascade face finder of the classical path: pixel-comparison trees read
// from FF/ff.dat, the adaptive full-frame window scan with clustering, the
// local re-detection near a known box and the optical-flow box tracking.

#include <opencv2/core/core_c.h>
#include <opencv2/core/types_c.h>

namespace OrlithSDK {

// Number of cascade stages; a window that passes them all reports this.
constexpr int FF_NSTAGES = 21;

class N3FaceFinder {
public:
    // One window of an 8-bit image: score out, centre row and column, window
    // side, pixels, rows, columns, row step in bytes.
    typedef int (*Classifier)(float* score, int row, int column, int size, unsigned char* pixels, int rows,
                              int columns, int rowStep);

    static const int kTrees = 799;
    static const int kNodes = 32;
    static const int kCodesPerNode = 4;
    static const int kMaxDetections = 2048;
    static const int kMaxTrackedPoints = 512;
    static constexpr float kNoStageEnd = -1337.0f;

    static signed char m_tcodes[kTrees][kNodes][kCodesPerNode];
    static float m_lut[kTrees][kNodes];
    static float m_thresholds[kTrees];
    static bool m_cascadeLoaded;
    static float m_qc;
    static float m_ol;
    static int m_k;

    // Reads the cascade file. Returns true when it was loaded; on any failure
    // the tables and m_cascadeLoaded keep their previous contents.
    static bool loadCascadeData(const char* path);

    // 21 for a face, -k for a window rejected in stage k, -1 for a window
    // that does not fit the image.
    static int runFaceFinder(float* score, int row, int column, int size, unsigned char* pixels, int rows,
                             int columns, int rowStep);

    static int findObjectsRASW(float* rowsOut, float* columnsOut, float* sizesOut, float* scoresOut,
                               int maxDetections, Classifier classifier, unsigned char* pixels, int rows,
                               int columns, int rowStep, int minSize, int maxSize);

    static int clusterDetections(float* rowsArr, float* columnsArr, float* sizesArr, float* scoresArr, int count,
                                 float scoreThreshold);
    static int findConnectedComponents(int* labels, float* rowsArr, float* columnsArr, float* sizesArr, int count,
                                       float overlap);
    static void ccdfs(int* labels, int index, float* rowsArr, float* columnsArr, float* sizesArr, int count,
                      float overlap);
    static float getOverlap(float row1, float column1, float size1, float row2, float column2, float size2);
    static float getIntersectionNorm(float row1, float column1, float size1, float row2, float column2,
                                     float size2);

    // Full-frame search on an 8-bit grey frame; returns the number of boxes
    // written to out (at most maxFaces).
    static int findFacesRASW(IplImage* image, CvRect* out, int maxFaces, float minScale, float maxScale,
                             float* scoresOut, float scoreThreshold);

    // Image-pyramid search; writes at most maxFaces boxes.
    static int findFaces(IplImage* image, CvRect* out, int maxFaces, float sensitivity);
    static int fullRangeDetection(IplImage* image, float* rowsArr, float* columnsArr, float* sizesArr,
                                  float* scoresArr, int maxDetections, Classifier classifier);
    static int findObjects(float* rowsArr, float* columnsArr, float* sizesArr, float* scoresArr, int maxDetections,
                           Classifier classifier, unsigned char* pixels, int rows, int columns, int rowStep,
                           float minSize, float maxSize, float scaleFactor, float stride);

    // Looks for the face again near its last box; on success the box is
    // replaced.
    static bool findFaceFast(IplImage* image, CvRect* box);
    static int fullRangeDetection_fast(IplImage* image, float* rowsArr, float* columnsArr, float* sizesArr,
                                       float* scoresArr, int size, int flip, Classifier classifier,
                                       int maxDetections = kMaxDetections);
    static int findObjects_fast(float* rowsArr, float* columnsArr, float* sizesArr, float* scoresArr,
                                int maxDetections, Classifier classifier, unsigned char* pixels, int rows,
                                int columns, int rowStep, int size);
    static bool clusterDetections_new(float* rowsArr, float* columnsArr, float* sizesArr, float* scoresArr,
                                      int count, float threshold, float& bestRow, float& bestColumn,
                                      float& bestSize, float& bestScore);

    // Moves and scales box by the median flow of points (pixels of previous)
    // from previous to current.
    static bool trackFace(IplImage* current, IplImage* previous, const CvPoint2D32f* points, int count,
                          CvRect& box);
};

}  // namespace OrlithSDK
