/*
 * The constructor makes a uniquely named folder and the destructor deletes it, so a TempDir must
 * outlive whatever uses its files.
 */
#pragma once
// A private temporary folder for test databases, removed with everything in it.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tekamo::testing {

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tekamo-store-XXXXXX");
        // mkdtemp replaces the X characters in place, so the pattern holds the real name only
        // afterwards.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        path_ = pattern;
    }
    ~TempDir() {
        // Taking an error code keeps remove_all from throwing inside a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const char* name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

}  // namespace tekamo::testing
