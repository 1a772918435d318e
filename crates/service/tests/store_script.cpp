/*
 * Turns bytes into write and lookup steps and runs them side by side on a Repository, a model
 * built on plain maps and, when one is passed, another store. Decoding fixes the ids and contents
 * up front, while the expected version is picked during the replay from what the model holds just
 * before the write. Each side gets the same record and version, then the outcomes and the bundles
 * of all script ids are compared. The first difference ends the replay with a text that names the
 * step.
 */
#include "store_script.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "common/debug.hpp"
#include "db/repository.hpp"
#include "repository_access.hpp"
#include "test_records.hpp"

namespace service::test_support {
namespace {

using db::Item;
using db::Package;
using db::Recipient;
using db::RecipientBundle;
using db::UpsertOutcome;
using db::Version;

// The id with the NUL needs its length spelled out: built from the bare literal it would stop at
// the NUL and be a second "a".
const std::array<std::string, 5> kIds = {"a", "A", "", std::string("a\0", 2), "b"};

// The store as its data model states it: ordered maps, whole-record writes
// under the version check, and the lookup as a walk over everything.
class ReferenceModel {
 public:
  UpsertOutcome write(Recipient r, Version expected) {
    return write(recipients_, std::move(r), expected);
  }
  UpsertOutcome write(Package p, Version expected) {
    return write(packages_, std::move(p), expected);
  }
  UpsertOutcome write(Item i, Version expected) { return write(items_, std::move(i), expected); }

  std::optional<RecipientBundle> bundle(const std::string& id) const {
    const auto recipient = recipients_.find(id);
    if (recipient == recipients_.end()) return std::nullopt;
    RecipientBundle bundle{.recipient = recipient->second, .packages = {}, .items = {}};
    for (const auto& [package_id, package] : packages_) {
      if (package.recipient_id == id) bundle.packages.push_back(package);
    }
    // An item reaches a recipient only through its package, looked up now and not when the item
    // was written. So a package that moves takes its items along, and an item whose package is not
    // stored stays out until that package is written.
    for (const auto& [item_id, item] : items_) {
      const auto parent = packages_.find(item.package_id);
      if (item.active && parent != packages_.end() && parent->second.recipient_id == id) {
        bundle.items.push_back(item);
      }
    }
    return bundle;
  }

  // The version stored under `id` in the map of `Record`, 0 when none.
  template <class Record>
  Version version_of(const std::string& id) const {
    const auto& map = map_of<Record>();
    const auto it = map.find(id);
    return it == map.end() ? 0 : it->second.version;
  }

 private:
  // A new id is stored at version 1 whatever `expected` says; a known id needs an exact match.
  // With version 3 stored, expected 3 stores the record as version 4, while expected 2 answers
  // Conflict{2, 3} and changes nothing. The version the incoming record carries is overwritten.
  template <class Record>
  static UpsertOutcome write(std::map<std::string, Record>& map, Record record, Version expected) {
    const auto it = map.find(record.id);
    if (it == map.end()) {
      record.version = 1;
      // Copied out first, because the record that holds the id is moved in the same call.
      const std::string key = record.id;
      map.emplace(key, std::move(record));
      return db::Updated{1};
    }
    if (it->second.version != expected) return db::Conflict{expected, it->second.version};
    record.version = expected + 1;
    it->second = std::move(record);
    return db::Updated{expected + 1};
  }

  template <class Record>
  const std::map<std::string, Record>& map_of() const {
    // The order in std::tie must match db::kind_index, which serves as the position here. The
    // tuple holds references, so the result refers to the member map and not to the temporary
    // tuple.
    return std::get<db::kind_index<Record>>(std::tie(recipients_, packages_, items_));
  }

  std::map<std::string, Recipient> recipients_;
  std::map<std::string, Package> packages_;
  std::map<std::string, Item> items_;
};

// Reads the script a byte at a time; past the end every byte is 0.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  [[nodiscard]] bool done() const { return at_ >= bytes_.size(); }
  // The position stays put at the end, so a step cut short can still be read in full.
  std::uint8_t next() { return done() ? 0 : bytes_[at_++]; }
  // Any byte names an id: 7 % 5 = 2 picks the third.
  const std::string& id() { return kIds[next() % kIds.size()]; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Lists ids sorted, to suit the comparison that ignores order; describe_in_order serves the exact
// one.
std::string describe(const std::optional<RecipientBundle>& bundle) {
  if (!bundle) return "no bundle";
  std::string out = "recipient " + debug_string(bundle->recipient.id) + " packages ";
  out += debug_string(ids_of(bundle->packages)) + " items " + debug_string(ids_of(bundle->items));
  return out;
}

// The ids as the bundle lists them, in its order.
std::string describe_in_order(const std::optional<RecipientBundle>& bundle) {
  if (!bundle) return "no bundle";
  std::vector<std::string> packages, items;
  for (const auto& p : bundle->packages) packages.push_back(p.id);
  for (const auto& i : bundle->items) items.push_back(i.id);
  return "recipient " + debug_string(bundle->recipient.id) + " packages " + debug_string(packages) +
         " items " + debug_string(items);
}

bool in_same_order(const std::optional<RecipientBundle>& a,
                   const std::optional<RecipientBundle>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->recipient == b->recipient && a->packages == b->packages && a->items == b->items);
}

bool same(const std::optional<RecipientBundle>& a, const std::optional<RecipientBundle>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_bundle(*a, *b);
}

}  // namespace

const std::array<std::string, 5>& script_ids() { return kIds; }

Version ScriptStep::expected(Version stored) const {
  switch (detail % 4) {
    case 0:
    case 1:
      return stored;
    case 2:
      return stored + 1;
    case 3:
      break;
  }
  // Remainder 3 takes a version unrelated to the stored one: detail 35 gives 8 - 8 = 0, and 255
  // gives 63 - 8 = 55. It can still match by chance, as 39 gives 1, so whether the write conflicts
  // is left to the model.
  return static_cast<Version>(detail / 4) - 8;
}

// For example, the bytes 2, 0, 4, 16 write item "a" into package "b" with the name "16". Bit 0x10
// of the last byte makes it active, and 16 % 4 = 0 makes the replay send the stored version.
std::vector<ScriptStep> decode_store_script(std::span<const std::uint8_t> bytes) {
  std::vector<ScriptStep> steps;
  ByteReader in(bytes);
  while (!in.done()) {
    const std::uint8_t op = in.next();
    const std::string& id = in.id();
    // Read even when the step has no use for a parent, so that every kind of step takes four bytes
    // and the next one starts in the right place.
    const std::string& parent = in.id();
    ScriptStep step;
    step.detail = in.next();
    const std::uint8_t detail = step.detail;
    const std::string text = std::to_string(detail);
    const db::OptionalText maybe = detail & 0x10 ? db::OptionalText(text) : std::nullopt;
    switch (op % 4) {
      case 0:
        step.write = recipient(id, maybe, detail & 0x20 ? db::TextList{"stale"} : db::TextList{});
        break;
      case 1:
        step.write = package(id, parent, maybe);
        break;
      case 2:
        step.write = item(id, parent, text, (detail & 0x30) != 0);
        break;
      case 3:
        break;  // a lookup only
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

std::optional<std::string> replay_store_script(std::span<const std::uint8_t> bytes,
                                               db::Store* also) {
  db::Repository repository;
  ReferenceModel model;
  const std::vector<ScriptStep> steps = decode_store_script(bytes);
  for (std::size_t step = 0; step < steps.size(); ++step) {
    std::optional<UpsertOutcome> got, want;
    std::optional<db::StoreResult<UpsertOutcome>> other;
    std::visit(
        [&]<class W>(const W& w) {
          if constexpr (!std::is_same_v<W, std::monostate>) {
            // Must come before model.write, which raises the stored version. An id not stored yet
            // counts as version 0.
            const Version e = steps[step].expected(model.version_of<W>(w.id));
            want = model.write(w, e);
            if (also) other = also->upsert(w, e);
            if constexpr (std::is_same_v<W, Recipient>) got = repository.upsert_recipient(w, e);
            if constexpr (std::is_same_v<W, Package>) got = repository.upsert_package(w, e);
            if constexpr (std::is_same_v<W, Item>) got = repository.upsert_item(w, e);
          }
        },
        steps[step].write);
    const std::string where = "step " + std::to_string(step) + ": ";
    // A lookup step leaves both empty, which compares equal. A write sets both, so the message can
    // dereference them.
    if (got != want) {
      return where + "outcome " + debug_string(*got) + ", model " + debug_string(*want);
    }
    if (other && !*other) return where + "the other store failed: " + other->error().message;
    if (other && **other != *want) {
      return where + "the other store's outcome " + debug_string(**other) + ", model " +
             debug_string(*want);
    }
    // Every id is checked, not just the written one, since moving a package changes the bundles of
    // two recipients.
    for (const std::string& recipient_id : kIds) {
      const auto indexed = repository.recipient_bundle(recipient_id);
      const auto walked = full_walk_bundle(repository, recipient_id);
      const auto modelled = model.bundle(recipient_id);
      if (!same(indexed, modelled) || !same(indexed, walked)) {
        return where + "bundle of " + debug_string(recipient_id) + ": " + describe(indexed) +
               "; full walk " + describe(walked) + "; model " + describe(modelled);
      }
      if (!also) continue;
      const auto theirs = also->recipient_bundle(recipient_id);
      if (!theirs) return where + "the other store failed: " + theirs.error().message;
      // Compared with the Repository's bundle, because the model's lists follow its maps' order
      // and could only be matched without regard to order.
      if (!in_same_order(*theirs, indexed)) {
        return where + "the other store's bundle of " + debug_string(recipient_id) + ": " +
               describe_in_order(*theirs) + "; the repository's " + describe_in_order(indexed);
      }
    }
  }
  return std::nullopt;
}

// Throws when the corpus folder cannot be opened.
std::vector<std::vector<std::uint8_t>> corpus_and_random_scripts(std::uint32_t first_seed) {
  std::vector<std::vector<std::uint8_t>> scripts;
  for (const auto& entry : std::filesystem::directory_iterator(QUORBEL_STORE_CORPUS)) {
    std::ifstream file(entry.path(), std::ios::binary);
    scripts.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  for (std::uint32_t seed = first_seed; seed < first_seed + 40; ++seed) {
    std::mt19937 random(seed);
    // The length is a multiple of four, from 120 to 356 bytes, which makes 30 to 89 whole steps.
    // It is drawn before the contents from the same generator, so a seed always gives the same
    // script.
    auto& script = scripts.emplace_back(4 * (30 + random() % 60));
    for (auto& byte : script) byte = static_cast<std::uint8_t>(random());
  }
  return scripts;
}

}  // namespace service::test_support
