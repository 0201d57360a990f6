/*
 * Builds JSON text in Out, keeping one flag in Fresh for each open bracket. Every key or value
 * first consults Fresh and AfterKey to see whether a comma and a new line are due. The caller must
 * match each End to a Begin and give each Key one value, as nothing here checks it.
 */
#pragma once
// Writes JSON one value at a time, with the commas and two-blank
// indentation; strings are escaped, control characters as \u00XX.

#include <cstdio>
#include <string>
#include <vector>

class JsonWriter {
 public:
  void Begin(wchar_t bracket) {
    // Must run before the push, so the comma and indentation belong to the surrounding level.
    Value();
    Out += bracket;
    Fresh.push_back(true);
  }
  void End(wchar_t bracket) {
    const bool empty = Fresh.back();
    // Popped before the new line so the closing bracket is indented like its opening line; an
    // empty pair stays together, as in [].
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
