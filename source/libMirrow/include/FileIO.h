#pragma once
// Text-file helpers of the tracker configuration reader. A key's value is the
// token (or tokens) after the first occurrence of the key's text anywhere in
// the text; the readers return true whenever the key was found.

#include <opencv2/core/core_c.h>

#include <string>

namespace OrlithSDK {

class FileIO {
public:
    // Longest text read from a configuration file.
    static constexpr size_t MAX_TEXT_LENGTH = 32766;

    // Text of dir + name, at most MAX_TEXT_LENGTH characters, cut at its first
    // NUL byte; "" when the file does not open or a read fails.
    static std::string read_file(const std::string& name, const char* dir);
    static void write_file(const std::string& text, const std::string& path);

    static bool read_setting(const std::string& text, std::string key, unsigned& value);
    static bool read_setting(const std::string& text, std::string key, float& value);
    static bool read_setting(const std::string& text, std::string key, std::string& value);

    // As many values as the N x 1 list has rows.
    static bool read_settings_list_iu32(const std::string& text, std::string key, CvMat* list);
    static bool read_settings_list_f32(const std::string& text, std::string key, CvMat* list);
    static bool read_settings_list_string(const std::string& text, std::string key, int count, std::string* names);

    // Indexed keys key[0], key[1], ...: a missing entry repeats entry 0 (entry 0 itself becomes 0).
    static void read_setting_array(const std::string& text, std::string key, unsigned count, int* out);
    // Groups of `count` floats after key[i] into out[i * count ...]; a missing
    // group becomes zeros, or a copy of group 0 when repeatFirst.
    static void read_setting_array(const std::string& text, std::string key, unsigned n, unsigned count, float* out,
                                   bool repeatFirst);
};

}  // namespace OrlithSDK
