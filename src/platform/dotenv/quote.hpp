#pragma once
// Double-quoted text with escapes, the way error texts and trace lines show a value: control
// characters and invalid bytes become escapes, printable characters (Unicode included) stay raw.

#include <string>
#include <string_view>

namespace velto::dotenv {

// "a\"b\n" for a"b followed by a line feed; \a \b \f \n \r \t \v for those controls, \xNN for
// other ASCII controls and for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for
// non-printable code points.
std::string quote(std::string_view text);

}  // namespace velto::dotenv
