#include "store_script.hpp"

#include <array>
#include <map>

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

// Ids that differ only in case, are empty, or hold a NUL byte.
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
  template <class Record>
  static UpsertOutcome write(std::map<std::string, Record>& map, Record record, Version expected) {
    const auto it = map.find(record.id);
    if (it == map.end()) {
      record.version = 1;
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
    if constexpr (std::is_same_v<Record, Recipient>)
      return recipients_;
    else if constexpr (std::is_same_v<Record, Package>)
      return packages_;
    else
      return items_;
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
  std::uint8_t next() { return done() ? 0 : bytes_[at_++]; }
  const std::string& id() { return kIds[next() % kIds.size()]; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

std::string describe(const std::optional<RecipientBundle>& bundle) {
  if (!bundle) return "no bundle";
  std::string out = "recipient " + debug_string(bundle->recipient.id) + " packages ";
  out += debug_string(ids_of(bundle->packages)) + " items " + debug_string(ids_of(bundle->items));
  return out;
}

bool same(const std::optional<RecipientBundle>& a, const std::optional<RecipientBundle>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_bundle(*a, *b);
}

}  // namespace

std::optional<std::string> replay_store_script(std::span<const std::uint8_t> bytes,
                                               ScriptStore* also) {
  if (also) {
    if (auto reset = also->reset(); !reset) return "reset: " + reset.error();
  }
  db::Repository repository;
  ReferenceModel model;
  ByteReader in(bytes);
  for (int step = 0; !in.done(); ++step) {
    const std::uint8_t op = in.next();
    const std::string& id = in.id();
    const std::string& parent = in.id();
    const std::uint8_t detail = in.next();
    // The expected version: mostly the stored one, else something stale.
    const auto expected = [&](Version stored) -> Version {
      switch (detail % 4) {
        case 0:
        case 1:
          return stored;
        case 2:
          return stored + 1;
        default:
          return static_cast<Version>(detail / 4) - 8;
      }
    };
    const std::string text = std::to_string(detail);

    std::optional<UpsertOutcome> got, want;
    std::optional<std::expected<UpsertOutcome, std::string>> other;
    switch (op % 4) {
      case 0: {
        Recipient r = recipient(id, detail & 0x10 ? std::optional<std::string>(text) : std::nullopt,
                                detail & 0x20 ? db::TextList{"stale"} : db::TextList{});
        const Version e = expected(model.version_of<Recipient>(id));
        want = model.write(r, e);
        if (also) other = also->upsert(r, e);
        got = repository.upsert_recipient(std::move(r), e);
        break;
      }
      case 1: {
        Package p =
            package(id, parent, detail & 0x10 ? std::optional<std::string>(text) : std::nullopt);
        const Version e = expected(model.version_of<Package>(id));
        want = model.write(p, e);
        if (also) other = also->upsert(p, e);
        got = repository.upsert_package(std::move(p), e);
        break;
      }
      case 2: {
        Item i = item(id, parent, text, (detail & 0x30) != 0);
        const Version e = expected(model.version_of<Item>(id));
        want = model.write(i, e);
        if (also) other = also->upsert(i, e);
        got = repository.upsert_item(std::move(i), e);
        break;
      }
      default:
        break;  // a lookup only: the checks below
    }
    const std::string where = "step " + std::to_string(step) + ": ";
    if (got != want) {
      return where + "outcome " + debug_string(*got) + ", model " + debug_string(*want);
    }
    if (other && !*other) return where + "the other store failed: " + other->error();
    if (other && **other != *want) {
      return where + "the other store's outcome " + debug_string(**other) + ", model " +
             debug_string(*want);
    }
    for (const std::string& recipient_id : kIds) {
      const auto indexed = repository.recipient_bundle(recipient_id);
      const auto walked = full_walk_bundle(repository, recipient_id);
      const auto modelled = model.bundle(recipient_id);
      if (!same(indexed, modelled) || !same(indexed, walked)) {
        return where + "bundle of " + debug_string(recipient_id) + ": " + describe(indexed) +
               "; full walk " + describe(walked) + "; model " + describe(modelled);
      }
      if (!also) continue;
      const auto theirs = also->bundle(recipient_id);
      if (!theirs) return where + "the other store failed: " + theirs.error();
      if (!same(*theirs, modelled)) {
        return where + "the other store's bundle of " + debug_string(recipient_id) + ": " +
               describe(*theirs) + "; model " + describe(modelled);
      }
    }
  }
  return std::nullopt;
}

}  // namespace service::test_support
