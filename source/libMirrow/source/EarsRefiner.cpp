#include "EarsRefiner.h"

namespace OrlithSDK {

EarsRefiner::EarsRefiner(AlignmentRuntime* frontal, AlignmentRuntime* profile, Candide3Model*, Candide3Model*,
                         Candide3Model*, FittingMethod)
    : frontalEarAligner(frontal), profileEarAligner(profile)
{
}
EarsRefiner::~EarsRefiner() {}
void EarsRefiner::initTrackingData(float) {}
void EarsRefiner::reset() {}
bool EarsRefiner::refine(IplImage*, FDP*, float, float) { return false; }
bool EarsRefiner::detectEarPoints(IplImage*, FDP*, float, float) { return false; }

}  // namespace OrlithSDK
