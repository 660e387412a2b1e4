// Text for the terminal. File names, the phone's name and the phone's
// answers come from outside and may hold control characters: printed as they
// are, an escape sequence could rewrite the screen or a line feed could fake
// a line of the program's own ("result: ..."). Every console line shows such
// text through these functions; files the program writes (the manifest, the
// journal, logs) keep the real bytes.
#pragma once

#include <string>
#include <string_view>

namespace lumen {

// `s` with every control character shown escaped: C0 controls and DEL as
// \t, \n, \r or \xNN, C1 controls (U+0080 to U+009F) as \u00NN, and each
// byte that is not part of well-formed UTF-8 as \xNN. Everything else, the
// backslash included, stays as it is, so escaping twice changes nothing more.
std::string consoleSafe(std::string_view s);

// consoleSafe for a message of the program's own that may span lines: a line
// feed that starts one of its indented further lines (a line feed followed by
// two spaces, as its "  · " guidance lines are) stays a line break, every
// other control character is escaped. Outside text inside the message can so
// never begin a line of its own at the left margin.
std::string consoleSafeMessage(std::string_view s);

}  // namespace lumen
