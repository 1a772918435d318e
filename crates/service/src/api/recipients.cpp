/*
 * Condenses one recipient's bundle into a snapshot. Both a lookup by id and a bundle delivered by
 * the caller end in detail::assemble_snapshot, so equal bundles give equal snapshots. The bundle
 * is passed by value and moved along; assembly first derives what it needs from the packages,
 * items and recipient, and only then moves the recipient's fields out.
 */
#include "recipients.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "assemble.hpp"
#include "quality.hpp"

namespace service::api {
namespace {

// The result points into `packages`, which must outlive it unchanged. A status that is present but
// empty still counts: for statuses {none, "", "sent"} the second package is chosen, for {none,
// none} the first.
const db::Package* current_package(const std::vector<db::Package>& packages) noexcept {
  const auto with_status = std::ranges::find_if(
      packages, [](const db::Package& p) { return p.shipping_status.has_value(); });
  if (with_status != packages.end()) return &*with_status;
  return packages.empty() ? nullptr : &packages.front();
}

// Searches independently of current_package, so the note may belong to another package than the
// status does. A present but empty note also ends the search.
std::vector<SnapshotNote> first_note(const std::vector<db::Package>& packages) {
  for (const db::Package& package : packages) {
    if (package.note) return {SnapshotNote{.code = {}, .message = *package.note, .detail = {}}};
  }
  return {};
}

}  // namespace

std::expected<RecipientSnapshot, ApiError> recipient_snapshot(const db::Repository& repository,
                                                              std::string_view recipient_id) {
  std::optional<db::RecipientBundle> found = repository.recipient_bundle(recipient_id);
  if (!found) return std::unexpected(NotFound{not_found_message(recipient_id)});
  return detail::assemble_snapshot(std::move(*found));
}

std::string not_found_message(std::string_view recipient_id) {
  std::string message = "recipient ";
  message += recipient_id;
  message += " not found";
  return message;
}

RecipientSnapshot snapshot_of_bundle(db::RecipientBundle bundle) {
  return detail::assemble_snapshot(std::move(bundle));
}

RecipientSnapshot detail::assemble_snapshot(db::RecipientBundle bundle) {
  db::Recipient& recipient = bundle.recipient;
  const std::vector<db::Package>& packages = bundle.packages;
  const std::vector<db::Item>& items = bundle.items;

  TextList item_names;
  item_names.reserve(items.size());
  for (const db::Item& item : items) item_names.push_back(item.name);

  const db::Package* current = current_package(packages);
  OptionalText shipping_status = current ? current->shipping_status : std::nullopt;
  OptionalText status_package_id;
  TextList current_package_items;
  if (current != nullptr) {
    // A package chosen only for being first has no status, so its id stays absent although its
    // items are still listed.
    if (current->shipping_status) status_package_id = current->id;
    // The bundle's items span all of its packages, hence the filter by package_id.
    for (const db::Item& item : items) {
      if (item.package_id == current->id) current_package_items.push_back(item.name);
    }
  }

  // Copied rather than moved, because display_name and id are each moved into their own snapshot
  // members below.
  Text recipient_name = recipient.display_name ? *recipient.display_name : recipient.id;
  // Both verdicts must be reached before quality_flags is moved into the snapshot.
  const bool stale = detail::is_stale(recipient.quality_flags);
  const bool partial_data = detail::has_partial_data(recipient.quality_flags);

  // Designated initializers are evaluated in the order written, which must match the struct's
  // member order. So shipping_status and item_names are copied first, and the same locals are
  // moved into current_package_status and items afterwards.
  return RecipientSnapshot{
      .recipient_id = std::move(recipient.id),
      .recipient_name = std::move(recipient_name),
      .display_name = std::move(recipient.display_name),
      .short_code = std::move(recipient.short_code),
      .detail_1 = std::move(recipient.detail_1),
      .detail_2 = std::move(recipient.detail_2),
      .reserved_text_1 = std::nullopt,
      .shipping_status = shipping_status,
      .reserved_text_2 = std::nullopt,
      .notes = first_note(packages),
      .item_names = item_names,
      .stale = stale,
      .marked = recipient.marked_detail.marked,
      .marked_text = std::move(recipient.marked_detail.text),
      .partial_data = partial_data,
      .package_count = packages.size(),
      .item_count = items.size(),
      .quality_flags = std::move(recipient.quality_flags),
      .items = std::move(item_names),
      .status_package_id = std::move(status_package_id),
      .current_package_items = std::move(current_package_items),
      .current_package_status = std::move(shipping_status),
  };
}

}  // namespace service::api
