/*
 * Gives the fuzz targets a scratch directory of their own and helpers around it. The first call to
 * scratchDir creates the directory, under /dev/shm when that is a directory and under the temp
 * directory otherwise, and registers an exit handler that deletes it. writeInput and
 * enterScratchDir build on it, and any set-up failure aborts the process.
 */
#include "FuzzSupport.h"

#include <opencv2/core/utils/logger.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace fuzz {

namespace fs = std::filesystem;

namespace {

void removeScratch();

std::string makeScratch()
{
    std::error_code ec;
    // Passing the error code makes a failed check mean "not a directory" instead of throwing.
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "kelvane-fuzz-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
    // pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    // Registered only after the directory exists, so the handler always has a directory to remove.
    std::atexit(removeScratch);
    return std::string(buf.data()) + "/";
}

void removeScratch()
{
    std::error_code ec;
    // Failures are ignored, since the process is already exiting.
    fs::remove_all(scratchDir(), ec);
}

}  // namespace

const std::string& scratchDir()
{
    // Kept until the exit handler that removes the directory has run.
    static const std::string* dir = new std::string(makeScratch());
    return *dir;
}

std::string writeInput(const std::string& name, const uint8_t* data, size_t size)
{
    const fs::path path = fs::path(scratchDir()) / name;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    // An empty input still leaves an empty file behind.
    if (size > 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
    return path.string();
}

void require(bool condition, const char* what)
{
    if (condition)
        return;
    std::fprintf(stderr, "fuzz target set-up failed: %s\n", what);
    std::abort();
}

void quietOpenCv()
{
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
}

void enterScratchDir()
{
    if (chdir(scratchDir().c_str()) != 0)
        std::abort();
}

}  // namespace fuzz
