// Test helpers: a temporary folder, and a registry file of the test's own for its duration.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kestiv::test {

// A new empty folder under the system's temporary folder, removed with all it holds.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestiv-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Points the registry (KESTIV_REGISTRY) at a new file in a folder of its own until destroyed.
class TempRegistry {
public:
    TempRegistry() : file_(dir_.file("registry")) { ::setenv("KESTIV_REGISTRY", file_.c_str(), 1); }
    ~TempRegistry() { ::unsetenv("KESTIV_REGISTRY"); }
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    const std::string& file() const { return file_; }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::string file_;
};

}  // namespace kestiv::test
