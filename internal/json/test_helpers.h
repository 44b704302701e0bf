// What the JSON tests share: a walk over a document's tokens, nested documents, and a thread
// with a small stack.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/json/json.h"

namespace json::jtest {

// The bytes of s spelled out, so a failing case shows invisible and invalid bytes.
inline std::string show(std::string_view s) { return base::Quote(s); }

// A whole document read token by token with Next: the syntax error, or the tokens spelled out
// one after another, each followed by a space (keys and strings quoted by show, numbers as
// written, brackets as they are), and the deepest nesting met.
struct Walk {
  base::Error err;
  std::string tokens;
  int depth = 0;
};

inline Walk walk(std::string_view doc) {
  Reader r(doc);
  Walk w;
  int open = 0;
  for (Token t = r.Next(); t != Token::kEnd && t != Token::kError; t = r.Next()) {
    switch (t) {
      case Token::kBeginObject:
      case Token::kBeginArray:
        w.tokens += t == Token::kBeginObject ? "{" : "[";
        w.depth = std::max(w.depth, ++open);
        break;
      case Token::kEndObject:
      case Token::kEndArray:
        w.tokens += t == Token::kEndObject ? "}" : "]";
        --open;
        break;
      case Token::kKey: w.tokens += show(r.text()) + ":"; break;
      case Token::kString: w.tokens += show(r.text()); break;
      case Token::kNumber: w.tokens += r.text(); break;
      case Token::kTrue: w.tokens += "true"; break;
      case Token::kFalse: w.tokens += "false"; break;
      case Token::kNull: w.tokens += "null"; break;
      case Token::kEnd:
      case Token::kError: break;
    }
    w.tokens += ' ';
  }
  w.err = r.Finish();
  return w;
}

inline std::string nested(size_t depth, std::string_view open, std::string_view inner,
                          std::string_view close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Runs fn on a thread with a 256 KiB stack (less than the 512 KiB macOS gives threads other
// than the main one), so that a call per nesting level would overflow it.
inline void onSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

}  // namespace json::jtest
