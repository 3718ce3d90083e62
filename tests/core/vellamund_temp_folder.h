// Test helper: a temporary folder, removed with everything in it.
#ifndef VELLAMUND_TEMP_FOLDER_H
#define VELLAMUND_TEMP_FOLDER_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class vellamund_temp_folder {
public:
    vellamund_temp_folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vellamund_XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~vellamund_temp_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Writes `content` to a file of that name in the folder; returns its path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    std::string path(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

#endif  // VELLAMUND_TEMP_FOLDER_H
