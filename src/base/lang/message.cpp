/*
 * Serialises a catalogue message to JSON, omitting params when null or empty.
 */
#include "base/lang/message.h"

namespace lang {

void to_json(nlohmann::json& j, const Message& m) {
  j = nlohmann::json{{"id", m.ID}};
  if (!m.Params.is_null() && !m.Params.empty()) j["params"] = m.Params;
}

}  // namespace lang
