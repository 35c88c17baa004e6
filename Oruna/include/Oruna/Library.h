#pragma once
// Shared libraries found by name at run time: one record per library name,
// shared by every handle for that name, kept in a process-wide registry.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ONN {

class library_private {
public:
    explicit library_private(std::string name);
    library_private(const library_private&) = delete;
    library_private& operator=(const library_private&) = delete;

    bool load();
    bool unload();
    bool is_loaded() const { return m_handle != nullptr; }
    std::string get_error_string() const { return m_error; }
    std::string get_file_name() const { return m_name; }
    std::string get_qualified_filename() const { return m_qualifiedFileName; }
    int get_load_count() const { return m_loadCount.load(); }
    void set_load_count(int count) { m_loadCount.store(count); }
    const void* get_method(const std::string& symbol) const;

    // POSIX back end.
    bool load_native();
    bool unload_native();

private:
    std::string m_name;
    std::string m_version;
    std::string m_qualifiedFileName;
    std::string m_error;
    std::atomic<int> m_loadCount{0};
    void* m_handle = nullptr;
};

class library_manager {
public:
    static library_manager& get_instance();
    std::shared_ptr<library_private> create_or_find_library(const std::string& name);
    void remove_item(const std::shared_ptr<library_private>& record);
    // Closes the libraries that only the manager still holds.
    void clean_all_libs();

    ~library_manager();

private:
    library_manager() = default;
    std::map<std::string, std::shared_ptr<library_private>> m_libraries;
    std::mutex m_mutex;
};

// A handle on a library record.
class Library {
public:
    explicit Library(std::string name);
    // Forgets an unused record; never unloads the library.
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool load();
    bool unload();
    bool is_loaded() const;
    // The file actually opened when there is one, else the name.
    std::string get_file_name() const;
    std::string get_error_string() const;
    const void* get_method(const std::string& symbol) const;

private:
    std::shared_ptr<library_private> m_private;
    bool m_loaded = false;
};

namespace Utility {
// Loads the library; on failure prints "Oruna: Cannot load <file>. <error>".
// The directory is not used.
bool LoadLibrary(const char* directory, Library& library);
}  // namespace Utility

}  // namespace ONN
