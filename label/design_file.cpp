/*
 * Holds a label design with its decoded pictures and reloads both when the design file's time,
 * size or presence differs from the last reading. Each reading builds a new LoadedDesign, so
 * callers still drawing from the earlier one keep it intact. A failed reading throws from the
 * constructor, but Current reports it and returns the design it had.
 */
#include "label/design_file.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "design/design_reader.h"

namespace printrelay {
namespace {

std::shared_ptr<const LoadedDesign> ReadDesignFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw design::DesignError(path.string() + ": it cannot be read");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw design::DesignError(path.string() + ": it cannot be read");
  auto loaded = std::make_shared<LoadedDesign>();
  loaded->design =
      std::make_shared<const design::Design>(design::ReadDesign(bytes.str(), path.string()));
  loaded->fieldNames = design::MergeFieldNames(*loaded->design);
  try {
    loaded->pictures = LoadDesignPictures(*loaded->design, path.parent_path().string());
  } catch (const DesignFillError& error) {
    // Rethrown as DesignError, the only type Current catches to keep the old design.
    throw design::DesignError(path.string() + ": " + error.what());
  }
  return loaded;
}

}  // namespace

DesignFile::DesignFile(std::filesystem::path path) : path_(std::move(path)) {
  // Stamped before reading, so a write made meanwhile differs at the next Current.
  seen_ = StampNow();
  design_ = ReadDesignFile(path_);
}

DesignFile::Stamp DesignFile::StampNow() const {
  std::error_code error;
  Stamp stamp;
  stamp.time = std::filesystem::last_write_time(path_, error);
  // A missing file gives equal empty stamps, so its absence is reported once.
  if (error) return {};
  stamp.size = std::filesystem::file_size(path_, error);
  stamp.present = !error;
  return stamp;
}

std::shared_ptr<const LoadedDesign> DesignFile::Current(const Notice& notice) {
  const std::lock_guard lock(mutex_);
  const Stamp now = StampNow();
  if (now == seen_) return design_;
  // Set even if the reading fails: a bad file is not retried until its stamp changes.
  seen_ = now;
  try {
    design_ = ReadDesignFile(path_);
    // Called with mutex_ held, so the notice must not call Current.
    notice("Label design " + path_.string() + ": read again after a change", false);
  } catch (const design::DesignError& error) {
    notice("Label design " + path_.string() + " changed but cannot be used (" + error.what() +
               "); the last good design stays",
           true);
  }
  return design_;
}

}  // namespace printrelay
