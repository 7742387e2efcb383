#pragma once
// Texts and lists that a record declares as always present, but that the wire may leave out
// or send as null. They are used as the text or list they hold (empty while null), and they
// remember that they never got a value, so that such a member is left out again when the
// record is written, and a null array element is written as null: a record read and written
// back is the text the server sent.
//
// A value is null only while it is empty and was never given one; any assignment, or any
// element added, makes it a value ("" and [] included).

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexil::json {

class Text : public std::string {
public:
  Text() = default;  // null
  Text(std::string s) : std::string(std::move(s)), null_(false) {}
  Text(const char* s) : std::string(s), null_(false) {}
  Text(std::string_view s) : std::string(s), null_(false) {}

  Text& operator=(std::string s) {
    std::string::operator=(std::move(s));
    null_ = false;
    return *this;
  }
  Text& operator=(const char* s) { return *this = std::string(s); }
  Text& operator=(std::string_view s) { return *this = std::string(s); }

  [[nodiscard]] bool IsNull() const noexcept { return null_ && empty(); }

private:
  bool null_ = true;
};

template <class T>
class List : public std::vector<T> {
public:
  List() = default;  // null
  List(std::vector<T> v) : std::vector<T>(std::move(v)), null_(false) {}
  List(std::initializer_list<T> v) : std::vector<T>(v), null_(false) {}

  List& operator=(std::vector<T> v) {
    std::vector<T>::operator=(std::move(v));
    null_ = false;
    return *this;
  }

  [[nodiscard]] bool IsNull() const noexcept { return null_ && this->empty(); }

private:
  bool null_ = true;
};

}  // namespace vexil::json
