// Small text helpers shared by every package: printf-style formatting into a std::string,
// quoting in the style the messages use for paths ("file \"a b\": ..."), white-space trimming
// and UTF-8 decoding. Nothing here touches the file system or the network.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace base {

// printf into a std::string. Arguments are checked against the format by the compiler.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same with the arguments of a variadic caller.
std::string VFormat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// One argument of Sprintf: a text, kept whole with any NUL bytes in it, or an integer.
class FormatArg {
 public:
  FormatArg(std::string_view text) : text_(text) {}
  FormatArg(const std::string& text) : text_(text) {}
  FormatArg(const char* text) : text_(text) {}
  template <typename T>
  requires std::is_integral_v<T> FormatArg(T value)
      : number_(std::to_string(value)), is_number_(true) {}

  std::string_view text() const { return is_number_ ? std::string_view(number_) : text_; }

 private:
  std::string_view text_;
  std::string number_;
  bool is_number_ = false;
};

// printf-style formatting of the console and progress lines, where every text is written
// whole, byte for byte: "%%" is a "%", and any other conversion (%s, %d, %lld, %zu, ...; length
// modifiers are read and ignored, widths and precisions are not supported) takes the next
// argument as it is. A conversion without an argument reads "%!<verb>(MISSING)".
std::string Sprintf(std::string_view format, std::initializer_list<FormatArg> args);

// The text in double quotes with Go-style escapes: \" \\ \a \b \f \n \r \t \v, other control
// and non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN.
// Printable non-ASCII characters are kept as they are.
std::string Quote(std::string_view s);

// A time in seconds since 1970-01-01 00:00:00 UTC as "YYYY-MM-DDTHH:MM:SSZ".
std::string UTCText(int64_t seconds);

// s without white space at either end: ASCII space, \t, \n, \v, \f, \r and the other
// characters with the Unicode White_Space property (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// One UTF-8 sequence at the start of s, decoded the way Go's utf8.DecodeRune does it:
// {rune, size}; an invalid or truncated sequence gives {0xFFFD, 1} and empty input {0xFFFD, 0}.
// Overlong forms and surrogate code points are invalid.
struct DecodedRune {
  char32_t rune;
  int size;
};
DecodedRune DecodeRune(std::string_view s);

// How FormatSize rounds to its one decimal.
enum class Rounding { kNearest, kUp, kDown };

// A byte count as a player reads it, in decimal units as the Finder counts them (1 KB = 1000
// bytes): "950 bayt" below a kilobyte, otherwise one decimal with a comma and the largest unit
// that keeps the number below 1000: "1,5 KB", "120,0 MB", "2,1 GB", "3,0 TB". A negative count
// is shown as 0.
std::string FormatSize(int64_t bytes, Rounding rounding = Rounding::kNearest);

// Appends the UTF-8 encoding of r (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t r);

}  // namespace base
