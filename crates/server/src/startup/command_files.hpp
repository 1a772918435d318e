// The files of the operator's commands: an output written under a
// temporary name in its folder and renamed into place only when it is
// whole and synced (so that a run that fails or is stopped leaves no file),
// and a folder of the command's own under TMPDIR for its intermediate
// files.
//
// Each object owns its file or folder, and removes it when it ends unless
// it was committed; used by one thread (the command's main thread).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "startup/command_run.hpp"

namespace server::startup::commands {

// A file written under a temporary name in its folder and renamed into
// place by commit(); removed unless committed.
class AtomicFile {
 public:
  // Refuses a target that exists (with `sidecars`, TARGET-wal and
  // TARGET-shm too) or whose folder cannot be written; else the temporary
  // file, made empty.
  [[nodiscard]] static Outcome<std::unique_ptr<AtomicFile>> make(const std::string& target,
                                                                 bool sidecars);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] const std::string& temp() const noexcept { return temp_; }

  // Syncs the file, renames it to the target (never over a file that
  // appeared meanwhile), then syncs the folder.
  [[nodiscard]] Outcome<void> commit();

 private:
  AtomicFile(std::string target, std::string folder)
      : target_(std::move(target)), folder_(std::move(folder)) {}
  std::string target_;
  std::string folder_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// A folder of our own under TMPDIR, removed with all it holds.
class TempFolder {
 public:
  [[nodiscard]] static Outcome<std::unique_ptr<TempFolder>> make();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace server::startup::commands
