#pragma once
// A tracker core finds and follows one face and returns its feature points for
// one frame. The per-face tracker owns one core and drives it only through
// this interface.

#include <opencv2/core/types_c.h>

namespace OrlithSDK {

class Candide3Model;
class FDP;
class OrlithDetector;

class OrlithTrackerCore {
public:
    virtual ~OrlithTrackerCore() {}

    // Finds or follows the face in current (previous is the preceding frame's
    // image of the same face). On true, out holds the face's feature points
    // normalised to the image, y counted from the bottom edge.
    virtual bool getTrackingPoints(IplImage* current, IplImage* previous, FDP* out, bool additionalFace) = 0;
    // Forgets the face: the next call searches the whole image.
    virtual void resetTrackerState() = 0;
    // (Re)creates the ear refiner over the given model copies.
    virtual void resetEarsRefiner(OrlithDetector* detector, Candide3Model* pose, Candide3Model* au,
                                  Candide3Model* mesh) = 0;
    virtual float calculateTrackingQuality(FDP* points, float yawDegrees) const = 0;
    // Width in pixels of the current face box.
    virtual int getFaceScale() const = 0;
    virtual bool refineEars() const = 0;
};

}  // namespace OrlithSDK
