#pragma once
// Shared pieces of the fuzz targets: a scratch directory of the process's own
// for the files the readers open, and a few helpers the targets share.

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// A fresh directory (ending in '/') under /dev/shm, or the temp directory when
// there is none, made on first use and removed at exit.
const std::string& scratchDir();

// Writes size bytes to scratchDir() + name (parent directories made) and
// returns the full path.
std::string writeInput(const std::string& name, const uint8_t* data, size_t size);
inline std::string writeInput(const std::string& name, const std::string& text)
{
    return writeInput(name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Splits off the first byte of an input, the mode of the targets that take
// one; false for an empty input.
inline bool takeMode(const uint8_t*& data, size_t& size, uint8_t& mode)
{
    if (size < 1)
        return false;
    mode = data[0];
    ++data;
    --size;
    return true;
}

// Ends the process with a message when a target's own set-up fails.
void require(bool condition, const char* what);

// Keeps OpenCV from logging every refused network.
void quietOpenCv();

// Makes scratchDir() the working directory: files a reader creates relative
// to it land there. Seed and corpus paths given to the fuzzer must be absolute.
void enterScratchDir();

}  // namespace fuzz
