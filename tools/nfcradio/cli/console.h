// Output to the console or to a pipe, from any thread. Text is UTF-8 inside the tool: a console
// gets it as UTF-16 (WriteConsoleW, whatever its code page), a pipe or file gets the UTF-8 bytes.
#pragma once
#include <string>
#include <string_view>

namespace nfcradio::console {

enum class stream { out, err };

// Writes text and a line end at once; lines from different threads never mix.
void line(stream to, std::string_view utf8);

inline void out(std::string_view utf8) { line(stream::out, utf8); }
inline void err(std::string_view utf8) { line(stream::err, utf8); }

// What a verdict word says, for its colour.
enum class tone { good, warning, bad, neutral };

// The text in the tone's colour when the stream shows colours: a console (with its escape
// sequences turned on), or any output when CLICOLOR_FORCE is set to other than 0; never when
// NO_COLOR is set and not empty. Otherwise the text as it is.
std::string painted(stream to, std::string_view text, tone t);

}  // namespace nfcradio::console
