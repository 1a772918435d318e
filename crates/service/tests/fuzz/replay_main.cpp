// Replays every file of the given corpus folders through the fuzz target it
// is linked with, for builds without libFuzzer. Fails when a folder holds
// no input, so that a replay never passes having run nothing.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  for (int a = 1; a < argc; ++a) {
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(argv[a])) {
      if (!entry.is_regular_file()) continue;
      std::ifstream file(entry.path(), std::ios::binary);
      const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(file), {});
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++replayed;
    }
    std::printf("%s: replayed %zu inputs\n", argv[a], replayed);
    if (replayed == 0) return 1;
  }
  return argc > 1 ? 0 : 1;
}
