// The JSON merge patch of RFC 7396, which PATCH and a batch's patch apply to
// the record stored.
#include "http/answers/writing.hpp"

namespace server::answers {

void merge_patch(boost::json::object& target, const boost::json::object& patch) {
  for (const auto& member : patch) {
    if (member.value().is_null()) {
      target.erase(member.key());
    } else if (member.value().is_object()) {
      boost::json::value& into = target[member.key()];
      if (!into.is_object()) into = boost::json::object();
      merge_patch(into.get_object(), member.value().get_object());
    } else {
      target[member.key()] = member.value();
    }
  }
}

}  // namespace server::answers
