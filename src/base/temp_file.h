// Temporary files that leave no name behind.
#pragma once

namespace velto::base {

// A new, empty file open for reading and writing in the system's temporary directory (/tmp
// when none is known), with no name: it disappears with its last descriptor, also when the
// process dies. Falls back to a named file unlinked at once where O_TMPFILE is not supported;
// `prefix` names that file while it exists. Gives -1 (errno set) when neither works.
int openUnnamedTempFile(const char* prefix);

}  // namespace velto::base
