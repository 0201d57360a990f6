#pragma once
// Writes JSON one value at a time, with the commas and two-blank
// indentation; strings are escaped, control characters as \u00XX.

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

class JsonWriter {
 public:
  void Begin(wchar_t bracket) {
    Value();
    Out += bracket;
    Fresh.push_back(true);
  }
  void End(wchar_t bracket) {
    const bool empty = Fresh.back();
    Fresh.pop_back();
    if (!empty) NewLine();
    Out += bracket;
  }
  void Key(const wchar_t* name) {
    Separate();
    Quoted(name);
    Out += L": ";
    AfterKey = true;
  }
  void String(const std::wstring& text) {
    Value();
    Quoted(text);
  }
  void Number(long long value) {
    Value();
    Out += std::to_wstring(value);
  }
  void Bool(bool value) {
    Value();
    Out += value ? L"true" : L"false";
  }
  void Null() {
    Value();
    Out += L"null";
  }

  // One member, its key and its value, so that a renderer reads as the
  // schema. A value that is not known is null: std::nullopt, or nullptr.
  void Field(const wchar_t* key, const std::wstring& text) {
    Key(key);
    String(text);
  }
  void Field(const wchar_t* key, const wchar_t* text) {
    Key(key);
    String(text);
  }
  void Field(const wchar_t* key, bool value) {
    Key(key);
    Bool(value);
  }
  template <typename Integer, typename = std::enable_if_t<std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>>>
  void Field(const wchar_t* key, Integer value) {
    Key(key);
    Number(static_cast<long long>(value));
  }
  template <typename T>
  void Field(const wchar_t* key, const std::optional<T>& value) {
    if (value) {
      Field(key, *value);
    } else {
      Field(key, nullptr);
    }
  }
  void Field(const wchar_t* key, std::nullptr_t) {
    Key(key);
    Null();
  }
  // A member whose value is an object or an array, opened here.
  void Begin(const wchar_t* key, wchar_t bracket) {
    Key(key);
    Begin(bracket);
  }

  std::wstring Out;

 private:
  void Separate() {
    if (!Fresh.empty()) {
      if (!Fresh.back()) Out += L',';
      Fresh.back() = false;
      NewLine();
    }
  }
  void Value() {
    if (AfterKey) {
      // The value stays on its key's line, where Key has already done the separating.
      AfterKey = false;
      return;
    }
    Separate();
  }
  void NewLine() {
    Out += L'\n';
    Out.append(Fresh.size() * 2, L' ');
  }
  void Quoted(const std::wstring& text) {
    Out += L'"';
    for (wchar_t c : text) {
      switch (c) {
        case L'"': Out += L"\\\""; break;
        case L'\\': Out += L"\\\\"; break;
        case L'\n': Out += L"\\n"; break;
        case L'\r': Out += L"\\r"; break;
        case L'\t': Out += L"\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            wchar_t escape[8];
            swprintf(escape, 8, L"\\u%04x", static_cast<unsigned>(c));
            Out += escape;
          } else {
            Out += c;
          }
      }
    }
    Out += L'"';
  }
  std::vector<bool> Fresh;  // per open bracket: nothing written in it yet
  bool AfterKey = false;
};
