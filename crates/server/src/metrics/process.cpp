/*
 * Reads the kernel's /proc text files afresh on each call and turns clock ticks and pages into
 * seconds and bytes. CPU time, memory and start time come from the split fields of
 * /proc/self/stat, descriptors from a directory listing. A file that can't be read gives zeros,
 * not an error.
 */
#include "metrics/process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace server {
namespace {

// The fields of /proc/self/stat after the command name, which may itself
// hold spaces and parentheses: field 3 (the state) first.
std::vector<std::string> proc_stat_fields() {
  std::ifstream in("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last parenthesis ends the name: "7 (a) b) S 1" leaves "S 1".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// Field n of /proc/self/stat (as proc(5) numbers them), 0 when absent.
double proc_stat_field(const std::vector<std::string>& fields, std::size_t n) {
  // Field 14 is fields[11]; testing n first keeps n - 3 from wrapping.
  return n >= 3 && n - 3 < fields.size() ? std::strtod(fields[n - 3].c_str(), nullptr) : 0;
}

double boot_time_seconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

std::size_t open_fds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..".
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n > 0 ? n - 1 : 0;  // the directory's own descriptor
}

}  // namespace

ProcessFigures process_figures() {
  const auto fields = proc_stat_fields();
  const auto ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  ProcessFigures figures;
  // Both are in ticks: 250 + 50 at 100 a second is 3 s.
  figures.cpu_seconds = (proc_stat_field(fields, 14) + proc_stat_field(fields, 15)) / ticks;
  // Field 24 counts pages, whereas field 23 is already in bytes.
  figures.resident_bytes = proc_stat_field(fields, 24) * static_cast<double>(sysconf(_SC_PAGESIZE));
  figures.virtual_bytes = proc_stat_field(fields, 23);
  figures.open_fds = open_fds();
  rlimit limit{};
  figures.max_fds = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
  return figures;
}

double process_start_time_seconds() {
  const auto fields = proc_stat_fields();
  // Field 22 counts ticks since boot, hence the boot time added.
  return boot_time_seconds() +
         proc_stat_field(fields, 22) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace server
