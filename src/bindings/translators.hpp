#pragma once

namespace duziv::detail {

// Exceptions of the native code whose default translation would lose
// something: the error number and path of a failed write, the message of a
// file-system error that holds a path in bytes that are not UTF-8.
void registerExceptionTranslators();

}  // namespace duziv::detail
