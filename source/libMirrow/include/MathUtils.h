#pragma once
// Numeric helpers: the process-wide random generator, perturbations of a
// shape's placement, codebook unpacking, shape statistics, and small 3-vector,
// 4x4 matrix and quaternion functions.

namespace OrlithSDK {

class MathUtils {
public:
    // 3.14159 in single precision (not pi rounded to float).
    static const float PI;

    // The generator has no lock: never advance it from two threads at once.
    static void smwcrand(unsigned w, unsigned z);
    static unsigned mwcrand();

    static float randFloat(float a, float b);
    static void doRandInRange(float base, float range, float& out);
    // Three draws: scale factor in [scaleBase, scaleBase + scaleRange), then a
    // shift of dx and dy by up to +-shiftRange/2 of the incoming scale.
    static void doPerturbation(float scaleBase, float scaleRange, float shiftRange, float& dx, float& dy, float& scale);

    // out[i] = codebook[code i], codes of `bits` bits (1..32) packed lowest bit
    // first into little-endian 32-bit words. Whole words are read.
    static void dequantize(float* out, unsigned char* packed, float* codebook, int count, int bits);

    // y = c + A x for a row-major rows x cols matrix A; y may be c, not x.
    // Each output is summed in column order, starting from c, so the result
    // is the same as the plain loop's; rows are taken four at a time.
    static void addMatVec(float* y, const float* c, const float* A, const float* x, int rows, int cols);

    static void calculateSTDs(float meanX, float meanY, float* xs, float* ys, int count, float* variance, float* stdX,
                              float* stdY);
    static float calculateVectorVariance(float* meanX, float* meanY, float** xs, float** ys, int count, int n);
    static float computeEuclidDistance(float* x1, float* y1, float* x2, float* y2, int count, bool mean);
    static float computeEuclidDistanceSquared(float* x1, float* y1, float* x2, float* y2, int count);
    // Index of the shape with the smallest summed squared distance to all
    // shapes; a later shape wins a tie. -1 when count <= 0.
    static int getVectorMedian(float** xs, float** ys, int count, int n);
};

// 3-vectors. Matrices are row-vector style (v x M, translation in row 3);
// quaternions are (x, y, z, w).
int normalize(float* v);
void cross(float* out, float* a, float* b);
void vect3Diff(float* out, float* a, float* b);
float vect3Dist(float* v);
float vect3Dist(float* a, float* b);

void multVectMat(float* out, float* v, float M[4][4]);
void multVect3Mat(float* v, float M[4][4]);
void multVect3Mat(float* out, float* v, float M[4][4]);
void multVect3Mat3(float* out, float* v, float M[4][4]);
void multMat(float out[4][4], float A[4][4], float B[4][4]);
void copyMat(float out[4][4], float M[4][4]);
void identityMat(float M[4][4]);

float m3_det(float M[4][4]);
void m4_submat(float M[4][4], float out[4][4], int i, int j);
float m4_det(float M[4][4]);
int invMat(float out[4][4], float M[4][4]);
int invMat3(float out[4][4], float M[4][4]);

void quatFromRotMat(float* q, float M[4][4]);
void rotMatFromQuat(float M[4][4], float* q);
void aa2quat(float* q, float* axis, float angle);
float quat2aa(float* q, float* axis);

float myfabs(float v);
bool fdiff(float a, float b);

}  // namespace OrlithSDK
