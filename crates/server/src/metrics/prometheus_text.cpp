/*
 * Appends exposition lines to the string a TextWriter borrows, taking names, types and help texts
 * from kFamilies by the family's value. Both sample() overloads write the name and labels through
 * name(), then the number and a newline.
 */
#include "metrics/prometheus_text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace server {
namespace {

// The shortest text that reads back as `value`.
void append_number(std::string& out, double value) {
  char text[32];
  int n = 0;
  // Fifteen digits keep 0.1 as "0.1", and seventeen are enough for any finite double to read back
  // exactly.
  for (int digits = 15; digits <= 17; ++digits) {
    n = std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  out.append(text, static_cast<std::size_t>(std::max(n, 0)));
}

// Kept apart from the double overload so that counts above 2^53 stay exact.
void append_number(std::string& out, std::uint64_t value) { out += std::to_string(value); }

}  // namespace

std::string number_text(double value) {
  std::string out;
  append_number(out, value);
  return out;
}

std::string label(std::string_view key, std::string_view value) {
  std::string out(key);
  out += "=\"";
  out += value;
  out += '"';
  return out;
}

void TextWriter::header(Family family) {
  const MetricFamily& f = kFamilies[static_cast<std::size_t>(family)];
  out_ += "# HELP ";
  out_ += f.name;
  out_ += ' ';
  out_ += f.help;
  out_ += "\n# TYPE ";
  out_ += f.name;
  out_ += ' ';
  out_ += f.type;
  out_ += '\n';
}

// Writes a sample up to its value, such as name_bucket{le="0.5"} and a space; without labels the
// braces go too.
void TextWriter::name(Family family, std::string_view suffix, std::string_view labels) {
  out_ += kFamilies[static_cast<std::size_t>(family)].name;
  out_ += suffix;
  if (!labels.empty()) {
    out_ += '{';
    out_ += labels;
    out_ += '}';
  }
  out_ += ' ';
}

void TextWriter::sample(Family family, std::string_view labels, std::uint64_t value,
                        std::string_view suffix) {
  name(family, suffix, labels);
  append_number(out_, value);
  out_ += '\n';
}

void TextWriter::sample(Family family, std::string_view labels, double value,
                        std::string_view suffix) {
  name(family, suffix, labels);
  append_number(out_, value);
  out_ += '\n';
}

}  // namespace server
