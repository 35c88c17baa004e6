#include "EyeMeasures.h"

namespace OrlithSDK {

void GetPupilCoords(FDP*, CvMat*, int, int) {}
void processEyesClosure(IplImage*, FDP*, float*, float*, float*) {}
void eyeClosureEstimates(const FDP*, int, int, const float*, const float*, float*) {}
float eyeOpenValue() { return 1.08f; }
bool eyeIsOpen(float estimate) { return estimate > 0.08f; }

}  // namespace OrlithSDK
