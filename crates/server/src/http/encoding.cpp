/*
 * Reads the client's Accept-Encoding into ratings, picks the coding an answer goes in, and matches
 * entity tags across codings. accepted_codings reduces the field to an Accepted, which coding_for
 * weighs against the body's size. coded_tag puts a coding's name into a tag, and
 * names_representation_of recognises such a tag, so a suffix changed in one must change in the
 * other. A Coding's value is its index in kCodingNames and in the ratings, with identity at 0.
 */
#include "http/encoding.hpp"

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

namespace server {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A q-value in thousandths ("1", "1.0", "0.5", "0.125"); none when
// malformed.
std::optional<int> thousandths(std::string_view q) {
  // Five characters are a digit, the point and three decimals, which also keeps `scale` from
  // reaching 0 below.
  if (q.empty() || q.size() > 5 || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  int value = (q[0] - '0') * 1000;
  if (q.size() == 1) return value;
  if (q[1] != '.') return std::nullopt;
  // "0.125" adds 100, 20 and 5 to 0, giving 125.
  int scale = 100;
  for (std::size_t i = 2; i < q.size(); ++i, scale /= 10) {
    if (q[i] < '0' || q[i] > '9') return std::nullopt;
    value += (q[i] - '0') * scale;
  }
  // The first digit may be 1 with decimals after it: "1.001" comes to 1001 and is refused.
  if (value > 1000) return std::nullopt;
  return value;
}

}  // namespace

Accepted accepted_codings(const RequestHead& request) {
  // A field sent several times is read as one list; of a coding named twice, the last rating
  // stands.
  const auto [first, last] = request.equal_range(http::field::accept_encoding);
  // Each coding's rating in thousandths, and "*"'s: -1 when not named.
  std::array<int, kCodings> rated{};
  rated.fill(-1);
  int any = -1;
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view member = trimmed(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (member.empty()) continue;
      const std::size_t semicolon = member.find(';');
      const std::string_view name = trimmed(member.substr(0, semicolon));
      int q = 1000;
      if (semicolon != std::string_view::npos) {
        const std::string_view parameter = trimmed(member.substr(semicolon + 1));
        const std::size_t equals = parameter.find('=');
        const std::string_view key = trimmed(parameter.substr(0, equals));
        // A parameter other than q, or a q without a value, rates the coding 0 rather than the
        // full 1000.
        q = (key == "q" || key == "Q") && equals != std::string_view::npos
                ? thousandths(trimmed(parameter.substr(equals + 1))).value_or(0)
                : 0;
      }
      // Kept apart until the whole list is read, so that "*" never overrides a coding named before
      // or after it.
      if (name == "*") {
        any = q;
        continue;
      }
      for (std::size_t c = 0; c < kCodings; ++c) {
        if (boost::beast::iequals(name, kCodingNames[c])) rated[c] = q;
      }
    }
  }
  Accepted out;
  const int identity = rated[0] >= 0 ? rated[0] : (any == 0 ? 0 : -1);
  out.identity = identity != 0;
  int best = 0;
  for (const Coding coding : {Coding::zstd, Coding::gzip}) {
    const int named = rated[static_cast<std::size_t>(coding)];
    const int q = named >= 0 ? named : (any >= 0 ? any : 0);
    // The strict comparison leaves a tie to zstd, tried first, and a rating of 0 is never
    // preferred. With "gzip;q=0.8, *;q=0.5" zstd takes 500 from "*", then gzip wins with 800.
    if (q > best) {
      best = q;
      out.preferred = coding;
    }
  }
  // Identity named and rated above every coding is preferred to them.
  if (identity > best) out.preferred.reset();
  return out;
}

std::optional<Coding> coding_for(const Accepted& accepted, std::size_t bytes,
                                 const Compression& compression) {
  // Size no longer counts here. "identity;q=0" alone leaves no preferred coding either, so the
  // result is none.
  if (!accepted.identity) return accepted.preferred;
  if (accepted.preferred && compression.min_bytes > 0 && bytes >= compression.min_bytes) {
    return accepted.preferred;
  }
  return Coding::identity;
}

std::string coded_tag(std::string_view identity_tag, Coding coding) {
  if (coding == Coding::identity || identity_tag.size() < 2 || identity_tag.back() != '"') {
    return std::string(identity_tag);
  }
  std::string tag(identity_tag.substr(0, identity_tag.size() - 1));
  tag.append("-").append(kCodingNames[static_cast<std::size_t>(coding)]).append("\"");
  return tag;
}

bool names_representation_of(std::string_view given, std::string_view identity_tag) {
  if (given == identity_tag) return true;
  if (identity_tag.size() < 2 || identity_tag.back() != '"' ||
      given.size() <= identity_tag.size() || given.back() != '"' ||
      !given.starts_with(identity_tag.substr(0, identity_tag.size() - 1))) {
    return false;
  }
  // Both closing quotes are left out: for "a.1" and "a.1-gzip", quotes included, this takes 5
  // characters from index 4, "-gzip".
  const std::string_view suffix =
      given.substr(identity_tag.size() - 1, given.size() - identity_tag.size());
  return suffix == "-gzip" || suffix == "-zstd";
}

bool if_match_holds(std::string_view given, std::string_view tag, bool exists, TagForms forms) {
  if (given == "*") return exists;
  // Without this, an empty `given` would equal the empty tag of a record that is not stored.
  if (tag.empty()) return false;
  // A tag given without its quotes is read as the quoted tag.
  std::string quoted;
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (forms.bare && (given.size() < 2 || given.front() != '"' || given.back() != '"')) {
    quoted.append("\"").append(given).append("\"");
    // `given` now views `quoted`, which is therefore declared outside this block.
    given = quoted;
  }
  return forms.codings ? names_representation_of(given, tag) : given == tag;
}

std::optional<Coding> body_coding(const RequestHead& request) {
  const auto [first, last] = request.equal_range(http::field::content_encoding);
  if (first == last) return Coding::identity;
  if (std::next(first) != last) return std::nullopt;
  const std::string_view name = trimmed(first->value());
  for (std::size_t c = 0; c < kCodings; ++c) {
    // The whole value is compared, so a list such as "gzip, zstd" matches no name and ends as
    // none.
    if (boost::beast::iequals(name, kCodingNames[c])) return static_cast<Coding>(c);
  }
  return std::nullopt;
}

}  // namespace server
