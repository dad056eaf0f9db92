// SPDX-License-Identifier: GPL-2.0-or-later
// The small values of a machine file as RapidJSON holds them: a trace's event as the reader hands
// it over, and a history's entry, checked as it was read, read again from its text in place, from
// a copy of its own on the stack.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tool {

// A value of such a text, asked for its members by name.
class TextView {
 public:
  explicit TextView(const rapidjson::Value& v) : v_(&v) {}
  bool is_object() const { return v_->IsObject(); }
  std::size_t size() const { return is_object() ? v_->MemberCount() : v_->Size(); }
  bool contains(const char* key) const { return find(key) != nullptr; }
  std::optional<std::string_view> string(const char* key) const {
    const rapidjson::Value* v = find(key);
    if (v == nullptr || !v->IsString()) return std::nullopt;
    return std::string_view(v->GetString(), v->GetStringLength());
  }
  bool object(const char* key) const {
    const rapidjson::Value* v = find(key);
    return v != nullptr && v->IsObject();
  }
  TextView member(const char* key) const { return TextView(*find(key)); }  // only where object(key)
  // A number as the library converts it to an int.
  std::optional<int> number(const char* key) const {
    const rapidjson::Value* v = find(key);
    if (v == nullptr || !v->IsNumber()) return std::nullopt;
    if (v->IsUint64()) return static_cast<int>(v->GetUint64());
    if (v->IsInt64()) return static_cast<int>(v->GetInt64());
    return static_cast<int>(v->GetDouble());
  }
  // A number without a sign.
  std::optional<std::uint64_t> unsigned_number(const char* key) const {
    const rapidjson::Value* v = find(key);
    if (v == nullptr || !v->IsUint64()) return std::nullopt;
    return v->GetUint64();
  }
  std::optional<bool> boolean(const char* key) const {
    const rapidjson::Value* v = find(key);
    if (v == nullptr || !v->IsBool()) return std::nullopt;
    return v->GetBool();
  }
  // The strings of the array `key`, each given to `f`; false when it is no array of strings.
  template <typename F>
  bool each_string(const char* key, F f) const {
    const rapidjson::Value* v = find(key);
    if (v == nullptr || !v->IsArray()) return false;
    for (const rapidjson::Value& s : v->GetArray()) {
      if (!s.IsString()) return false;
    }
    for (const rapidjson::Value& s : v->GetArray()) f(std::string_view(s.GetString(), s.GetStringLength()));
    return true;
  }

 private:
  // A key given more than once has its last value, as the machine file's document keeps it.
  const rapidjson::Value* find(const char* key) const {
    if (!is_object()) return nullptr;
    const std::size_t size = std::strlen(key);
    const rapidjson::Value* found = nullptr;
    for (const auto& m : v_->GetObject()) {
      // Names of a few letters, compared here rather than by a call for each.
      if (m.name.GetStringLength() != size) continue;
      const char* name = m.name.GetString();
      std::size_t k = 0;
      while (k < size && name[k] == key[k]) ++k;
      if (k == size) found = &m.value;
    }
    return found;
  }
  const rapidjson::Value* v_;
};

// One such text, read; its values live as long as it does. A history holds thousands of small
// entries: their values live in a pool on the stack, and their strings in the copy, read in place.
class JsonText {
 public:
  explicit JsonText(std::string_view text) : allocator_(pool_, sizeof pool_), doc_(&allocator_) {
    char* copy = small_;
    if (text.size() < sizeof small_) {
      std::memcpy(small_, text.data(), text.size());
      small_[text.size()] = '\0';
    } else {
      large_.assign(text);
      copy = large_.data();
    }
    doc_.ParseInsitu(copy);
  }
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;

  bool ok() const { return !doc_.HasParseError(); }
  TextView root() const { return TextView(doc_); }

 private:
  char pool_[4096];
  rapidjson::MemoryPoolAllocator<> allocator_;
  rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>> doc_;
  char small_[1024];
  std::string large_;
};

}  // namespace tool
