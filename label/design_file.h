#pragma once
// The label design file the station draws from: read at start, read again when it changes on
// disk. A change that cannot be used keeps the last good design. Any thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "design/design.h"
#include "label/design_label.h"

namespace printrelay {

// A design read from its file, with the pictures it names decoded.
struct LoadedDesign {
  std::shared_ptr<const design::Design> design;
  DesignPictures pictures;
  std::vector<std::string> fieldNames;  // design::MergeFieldNames
};

class DesignFile {
 public:
  // Reads the file and the pictures it names; throws design::DesignError naming it and what
  // cannot be drawn or read.
  explicit DesignFile(std::filesystem::path path);

  // The design to draw now. When the file changed since it was last read, it is read again
  // and `notice` is told once what came of it: "Label design …: read again after a change",
  // or "… changed but cannot be used (…); the last good design stays" (lastKept true).
  using Notice = std::function<void(const std::string& text, bool lastKept)>;
  std::shared_ptr<const LoadedDesign> Current(const Notice& notice);
  // Where pictures the design names by file are looked for.
  std::string Folder() const { return path_.parent_path().string(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  struct Stamp {
    std::filesystem::file_time_type time{};
    std::uintmax_t size = 0;
    bool present = false;
    bool operator==(const Stamp&) const = default;
  };
  Stamp StampNow() const;

  std::filesystem::path path_;
  std::mutex mutex_;
  std::shared_ptr<const LoadedDesign> design_;
  Stamp seen_;  // of the last reading, good or not
};

}  // namespace printrelay
