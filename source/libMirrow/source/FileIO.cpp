// Text-file helpers of the configuration reader.
#include "FileIO.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

namespace OrlithSDK {

namespace {

// Positions a stream on the text that follows the first occurrence of key.
bool seekValue(const std::string& text, const std::string& key, std::istringstream& in)
{
    const size_t pos = text.find(key);
    if (pos == std::string::npos)
        return false;
    in.str(text.substr(pos + key.size()));
    return true;
}

// Reads one number into value. A token that is not a number stores 0 and
// fails; at the end of the text value keeps what it held. Returns false when
// reading should stop.
template <typename T>
bool readNumber(std::istringstream& in, T& value)
{
    in >> value;
    return !in.fail();
}

std::string indexedKey(const std::string& key, unsigned i)
{
    return key + "[" + std::to_string(i) + "]";
}

}  // namespace

std::string FileIO::read_file(const std::string& name, const char* dir)
{
    const std::string path = std::string(dir ? dir : "") + name;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::printf("Error opening file %s.\n", name.c_str());
        return "";
    }
    std::vector<char> buf(MAX_TEXT_LENGTH);
    size_t got = 0;
    while (got < buf.size()) {
        const size_t n = std::fread(buf.data() + got, 1, buf.size() - got, f);
        if (n == 0)
            break;
        got += n;
    }
    // A file that opens but does not read (a directory, an I/O error) is
    // reported like one that does not open: no part of its text is used.
    const bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError) {
        std::printf("Error opening file %s.\n", name.c_str());
        return "";
    }
    const void* nul = std::memchr(buf.data(), '\0', got);
    if (nul)
        got = size_t(static_cast<const char*>(nul) - buf.data());
    return std::string(buf.data(), got);
}

void FileIO::write_file(const std::string& text, const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return;
    if (!text.empty())
        std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

bool FileIO::read_setting(const std::string& text, std::string key, unsigned& value)
{
    std::istringstream in;
    if (!seekValue(text, key, in))
        return false;
    readNumber(in, value);
    return true;
}

bool FileIO::read_setting(const std::string& text, std::string key, float& value)
{
    std::istringstream in;
    if (!seekValue(text, key, in))
        return false;
    readNumber(in, value);
    return true;
}

bool FileIO::read_setting(const std::string& text, std::string key, std::string& value)
{
    std::istringstream in;
    if (!seekValue(text, key, in))
        return false;
    in >> value;  // keeps value at the end of the text
    return true;
}

bool FileIO::read_settings_list_iu32(const std::string& text, std::string key, CvMat* list)
{
    std::istringstream in;
    if (!seekValue(text, key, in))
        return false;
    if (!list || CV_MAT_TYPE(list->type) != CV_32SC1)
        return true;
    for (int i = 0; i < list->rows; ++i) {
        unsigned v = unsigned(CV_MAT_ELEM(*list, int, i, 0));
        const bool ok = readNumber(in, v);
        CV_MAT_ELEM(*list, int, i, 0) = int(v);
        if (!ok)
            break;
    }
    return true;
}

bool FileIO::read_settings_list_f32(const std::string& text, std::string key, CvMat* list)
{
    std::istringstream in;
    if (!seekValue(text, key, in))
        return false;
    if (!list || CV_MAT_TYPE(list->type) != CV_32FC1)
        return true;
    for (int i = 0; i < list->rows; ++i) {
        float v = CV_MAT_ELEM(*list, float, i, 0);
        const bool ok = readNumber(in, v);
        CV_MAT_ELEM(*list, float, i, 0) = v;
        if (!ok)
            break;
    }
    return true;
}

bool FileIO::read_settings_list_string(const std::string& text, std::string key, int count, std::string* names)
{
    std::istringstream in;
    if (!seekValue(text, key, in))
        return false;
    if (!names)
        return true;
    // One reused word: once the words run out the last one repeats.
    std::string word;
    for (int i = 0; i < count; ++i) {
        in >> word;
        names[i] = word;
    }
    return true;
}

void FileIO::read_setting_array(const std::string& text, std::string key, unsigned count, int* out)
{
    const unsigned missing = unsigned(-1000);
    for (unsigned i = 0; i < count; ++i) {
        unsigned v = missing;
        read_setting(text, indexedKey(key, i), v);
        if (v == missing)
            out[i] = i > 0 ? out[0] : 0;
        else
            out[i] = int(v);
    }
}

void FileIO::read_setting_array(const std::string& text, std::string key, unsigned n, unsigned count, float* out,
                                bool repeatFirst)
{
    if (count == 0)
        return;
    CvMat* group = cvCreateMat(int(count), 1, CV_32FC1);
    for (unsigned i = 0; i < n; ++i) {
        cvSetZero(group);
        float* g = group->data.fl;
        g[0] = -1000.0f;
        const std::string k = indexedKey(key, i);
        if (count == 1)
            read_setting(text, k, g[0]);
        else
            read_settings_list_f32(text, k, group);
        const bool found = g[0] != -1000.0f;
        float* dst = out + size_t(i) * count;
        for (unsigned j = 0; j < count; ++j) {
            if (found)
                dst[j] = g[j];
            else if (repeatFirst && i > 0)
                dst[j] = out[j];
            else
                dst[j] = 0.0f;
        }
    }
    cvReleaseMat(&group);
}

}  // namespace OrlithSDK
