#pragma once
// Once-per-process start-up of the inference engine.

#include <mutex>
#include <string>

namespace OrlithSDK {

// Held for the whole of every ONNInit call.
extern std::mutex ONNInitLock;
// True once a call has completed the start-up.
extern bool isConfigRead;

// Reads directory + "NeuralNet.cfg" into the engine's configuration (or keeps
// the presets when it is missing) and initialises the engine, once per
// process; later calls do nothing. directory is a prefix: empty or ending in
// a path separator.
void ONNInit(std::string directory);

}  // namespace OrlithSDK
