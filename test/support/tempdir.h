// A private temporary folder, removed with everything in it at the end.
#pragma once

#include <string>

namespace rvxtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string &name) const;
  // Writes contents to name (created or replaced); returns the full path.
  std::string Write(const std::string &name, const std::string &contents) const;
  // Whole contents of a file ("" when it can't be read).
  static std::string Read(const std::string &path);

 private:
  std::string path_;
};

}  // namespace rvxtest
