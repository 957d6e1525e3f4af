// The body of a decoded message in a test, checked: a message of another kind fails the one
// test that asked (naming both kinds) instead of dereferencing a null pointer, which would
// stop the whole test binary on a decode regression.
#pragma once

#include <gtest/gtest.h>

#include "wire/message.h"

namespace qmar::test {

// A copy of the message's T body; a default T, after failing the test, for any other kind.
template <class T>
T body_as(const Message& m) {
  if (const T* body = m.get_if<T>()) return *body;
  ADD_FAILURE() << "expected a " << message_kind_name(Message(T{}).kind()) << " message, got a "
                << message_kind_name(m.kind());
  return T{};
}

}  // namespace qmar::test
