#pragma once
// Facial feature points: a fixed set of 205 points in groups 2 to 15, each
// addressed by group and index (counted from 1) or by its name "g.i".

#include <memory>
#include <string>

namespace OrlithSDK {

// One feature point.
struct FeaturePoint {
    float pos[3] = {0.0f, 0.0f, 0.0f};  // x, y, z
    int defined = 0;                    // holds a position or a vertex reference
    int detected = 0;                   // found in the image by detection code
    float quality = -1.0f;              // -1: not estimated
    int vert = -1;                      // face-model vertex, -1 none
    std::string surf;                   // surface of vert, empty none
};

class FDP {
public:
    FDP();
    // Default set, then readFromFile(path); initialized only when that gives 1.
    explicit FDP(const char* path);
    FDP(const FDP& other);
    FDP& operator=(const FDP& other);
    ~FDP();

    // Clears position, definition and vertex of every point; keeps detected,
    // quality, the path and the initialized flag.
    void reset();
    bool isNormalized() const { return m_normalized; }
    bool isInitialized() const { return m_initialized; }
    const std::string& getPath() const { return m_path; }

    // Access by group and index. A pair that is not a feature point reads as a
    // default point; writes to it are dropped.
    FeaturePoint& getFP(int group, int index) const;
    float* getFPPos(int group, int index) const;
    void setFPPos(int group, int index, const float* xyz);
    void setFPPos(int group, int index, float x, float y, float z);
    float getFPQuality(int group, int index) const;
    void setFPQuality(int group, int index, float quality);
    // False (outputs untouched) when the point is not defined; else copies the
    // reference out and tells whether it names a vertex.
    bool getFPSurfVert(int group, int index, std::string& surf, int& vert) const;
    void setFPSurfVert(int group, int index, const std::string& surf, int vert);
    void setFP(int group, int index, const FeaturePoint& point);
    bool FPIsDefined(int group, int index) const;
    bool FPIsDetected(int group, int index) const;

    // The same by name ("3.5").
    FeaturePoint& getFP(const char* name) const;
    float* getFPPos(const char* name) const;
    void setFPPos(const char* name, const float* xyz);
    void setFPPos(const char* name, float x, float y, float z);
    float getFPQuality(const char* name) const;
    void setFPQuality(const char* name, float quality);
    bool getFPSurfVert(const char* name, std::string& surf, int& vert) const;
    void setFPSurfVert(const char* name, const std::string& surf, int vert);
    void setFP(const char* name, const FeaturePoint& point);
    bool FPIsDefined(const std::string& name) const;
    bool FPIsDetected(const std::string& name) const;

    // Feature-point file. readFromFile: 1 read, -1 read but a point line had no
    // surface reference, 0 not read (missing file, wrong version, bad line).
    int readFromFile(const char* path);
    void saveToFile() const;
    void saveToFile(const char* path);
    void createNewFile(const char* path);

    void print() const;

    // Number of points of group (2 to 15); 0 for any other group.
    static int groupSize(int group);
    static bool FPIsValid(int group, int index);
    static bool FPIsValid(const std::string& name);
    // Group before the first full stop, index after it. A name without a full
    // stop gives 0, 0.
    static void parseFPName(const std::string& name, int& group, int& index);
    static std::string getFPName(int group, int index);
    // 1 left, 3 right, 2 centre line, -1 unclassified or not a point.
    static int getPointType(int group, int index);
    // Index of the mirrored point in the same group: the partner for left and
    // right points, index itself on the centre line, -1 otherwise.
    static int getMirrorPointIndex(int group, int index);

private:
    FeaturePoint* point(int group, int index) const;

    std::string m_path;
    bool m_normalized = false;
    bool m_initialized = true;
    std::unique_ptr<FeaturePoint[]> m_groups[16];
    mutable FeaturePoint m_invalid;  // stands in for a pair that is not a point
};

// Text helpers: cut the next white-space separated token off text, copy what
// follows it into rest (a buffer of its own) and return the token (or its
// value). A token at the end of text leaves rest empty.
char* getNextNumberString(char* text, char* rest);
float getNextNumber(char* text, char* rest);

}  // namespace OrlithSDK
