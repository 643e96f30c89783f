// A message of the interface's catalogue: the back end names keys and values, never texts.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace lang {

struct Message {
  std::string ID;                                    // a catalogue key
  nlohmann::json Params = nlohmann::json::object();  // values of the key's placeholders
};
// {"id": …, "params": {…}}, params left out when empty.
void to_json(nlohmann::json& j, const Message& m);

}  // namespace lang
