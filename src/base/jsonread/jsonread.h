// Reading JSON of a known shape with nlohmann::json: a wrong shape throws with the decoder's own
// wording and the key's path, for the caller to catch at its parse boundary.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace jsonread {

using Json = nlohmann::json;

[[noreturn]] inline void Shape(const std::string& key, const char* want) {
  throw std::runtime_error("json: cannot unmarshal " + key + ": want " + want);
}
// null leaves the field as it is, as for keys that are absent.
inline const Json* Field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}
inline std::string Str(const Json& v, const std::string& key) {
  if (!v.is_string()) Shape(key, "string");
  return v.get<std::string>();
}
inline int64_t Int(const Json& v, const std::string& key) {
  if (!v.is_number_integer()) Shape(key, "integer");
  return v.get<int64_t>();
}
inline const Json& Obj(const Json& v, const std::string& key) {
  if (!v.is_object()) Shape(key, "object");
  return v;
}
inline const Json& Arr(const Json& v, const std::string& key) {
  if (!v.is_array()) Shape(key, "array");
  return v;
}

}  // namespace jsonread
