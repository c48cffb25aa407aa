// The forms in which a test's output may show a secret value besides its own bytes: each line
// of a multi-line value, the value as written inside a JSON string, its base64 encodings and
// its URL encodings. The masker hides them all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jelbo::testagent {

// The value itself followed by every other form of it worth masking, without repeats; nothing
// for a value too short to be masked (under 4 bytes).
//  - each line of a multi-line value, without surrounding blanks and carriage returns, when 4
//    bytes or more remain;
//  - the value inside a JSON string, as the common encoders write it: "/" escaped or not,
//    \r \b \f short or as \u00XX, <, > and & (and U+2028, U+2029) escaped or not, characters
//    beyond ASCII as they are or as \uXXXX;
//  - for values of 8 bytes or more, base64 of the value and of the value with a line feed
//    after it, standard and URL-safe, with and without padding, and the 76-column lines of
//    the standard padded ones longer than one such line;
//  - percent-encodings of the value: everything but the unreserved characters escaped, or also
//    !'()* kept, or / kept, or $&+:=@ kept, or every reserved character but % kept; a blank
//    as + or as %20.
std::vector<std::string> secretForms(std::string_view value);

}  // namespace jelbo::testagent
