#include "LineEscape.h"

// The bytes between escapes go out in one piece each.
void appendLineEscaped(std::string& out, std::string_view utf8, TabEscape tabs) {
    const bool escapeTabs = tabs == TabEscape::Escape;
    std::size_t pending = 0; // the first byte not yet written
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        const char* escape = c == '\\'                 ? "\\\\"
                             : c == '\n'               ? "\\n"
                             : c == '\r'               ? "\\r"
                             : c == '\t' && escapeTabs ? "\\t"
                                                       : nullptr;
        if (escape) {
            out.append(utf8.data() + pending, i - pending);
            out.append(escape, 2);
            pending = i + 1;
        }
    }
    out.append(utf8.data() + pending, utf8.size() - pending);
}
