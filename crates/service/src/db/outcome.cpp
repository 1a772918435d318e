/*
 * Appends the debug text of a versioned write's answer to a string the caller supplies; std::visit
 * picks the overload for the alternative held, so an alternative without one would fail to
 * compile.
 */
#include "outcome.hpp"
#include "../common/debug.hpp"

namespace service::db {
namespace {

struct OutcomeWriter {
  std::string& out;

  void operator()(const Updated& updated) const {
    out += "Updated { new_version: ";
    service::write_debug(out, updated.new_version);
    out += " }";
  }
  void operator()(const Conflict& conflict) const {
    out += "Conflict { expected: ";
    service::write_debug(out, conflict.expected);
    out += ", actual: ";
    service::write_debug(out, conflict.actual);
    out += " }";
  }
};

}  // namespace

void write_debug(std::string& out, const UpsertOutcome& outcome) {
  std::visit(OutcomeWriter{out}, outcome);
}

}  // namespace service::db
